// The flow statistics schema as the generated classes carry it: the whole
// file descriptor against a table of every message, field and enum, and the
// wire form of a few small records both ways.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flowstatsmsg.pb.h"

namespace {

using google::protobuf::DescriptorProto;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;
using google::protobuf::util::MessageDifferencer;
using Record = OstrelGraph2OsthostdFlowStatsMessage;

// Short names for the three labels so that each table row fits on one line.
constexpr auto kOpt = FieldDescriptorProto::LABEL_OPTIONAL;
constexpr auto kReq = FieldDescriptorProto::LABEL_REQUIRED;
constexpr auto kRep = FieldDescriptorProto::LABEL_REPEATED;

// One field of the expected schema; ExpectedFile turns it into a FieldDescriptorProto.
struct Field {
  const char* name;
  int number;
  FieldDescriptorProto::Label label;
  // A scalar type name ("uint64", "bytes", ...), or ".Message" / ".Enum".
  const char* type;
  // Null leaves the descriptor without a default; otherwise it is the text the descriptor stores,
  // such as an enum value name ("UPDATE_FLOW") or a number ("0").
  const char* default_value = nullptr;
};

// One message of the expected schema, with its fields in declaration order.
struct Message {
  const char* name;
  std::vector<Field> fields;
};

// The schema in declaration order; the descriptor comparison matches repeated fields as lists, so
// reordering rows here without the same change in the schema fails the test. Names starting with
// '.' are fully qualified types.
const std::vector<Message>& Messages() {
  static const std::vector<Message> messages = {
      {"OstrelGraph2OsthostdMessages",
       {{"flowstatsmsgs", 1, kRep, ".OstrelGraph2OsthostdFlowStatsMessage"},
        {"linkmonstatsmsgs", 2, kRep, ".OstrelLinkmon2OsthostdMessage"},
        {"ohstatsmsgs", 3, kRep, ".OstrelGraph2OstohostdOverheadStatsMessage"},
        {"graphstartmsg", 4, kOpt, ".OstrelGraph2OsthostdStartMessage"},
        {"fwstatsmsg", 5, kRep, ".OstFwToOsthostdFwStatsMessage"},
        {"dhcppacket", 6, kOpt, ".OstrelGraph2OsthostdDhcpPacket"}}},
      {"OstrelGraph2OsthostdDhcpPacket", {{"dhcpRawData", 1, kOpt, "bytes"}}},
      {"OstrelOsthostd2Linkmon",
       {{"isWifiSignalStrengthweak", 1, kOpt, "bool"}, {"interfacename", 2, kOpt, "string"}}},
      {"OstrelGraph2OsthostdFlowStatsMessage",
       {{"flowid", 1, kReq, "uint64"},
        {"fmsgtype", 2, kOpt, ".OstrelGraph2OsthostdFlowStatsMessage.flowmsgtype", "UPDATE_FLOW"},
        {"srcmac", 3, kOpt, "bytes"},
        {"dstmac", 4, kOpt, "bytes"},
        {"linkid", 5, kOpt, "uint32"},
        {"pathid", 6, kOpt, "uint32"},
        {"srcip4", 7, kOpt, "uint32"},
        {"dstip4", 8, kOpt, "uint32"},
        {"srcport", 9, kOpt, "uint32"},
        {"dstport", 10, kOpt, "uint32"},
        {"in_intf", 11, kOpt, "uint32"},
        {"out_intf", 12, kOpt, "uint32"},
        {"proto", 13, kOpt, "uint32"},
        {"appid", 14, kOpt, "uint32"},
        {"isoverlay", 15, kOpt, "bool"},
        {"priority", 16, kOpt, "uint32"},
        {"traffic_class", 17, kOpt, "uint32"},
        {"catid", 18, kOpt, "uint32"},
        {"hostname", 19, kOpt, "string"},
        {"linkname", 20, kOpt, "string"},
        {"txpkts", 21, kOpt, "uint64"},
        {"rxpkts", 22, kOpt, "uint64"},
        {"txduppkts", 23, kOpt, "uint64"},
        {"txdupbytes", 24, kOpt, "uint64"},
        {"txbytes", 25, kOpt, "uint64"},
        {"rxbytes", 26, kOpt, "uint64"},
        {"tcpsynts", 27, kOpt, "uint64"},
        {"tcpsynackts", 28, kOpt, "uint64"},
        {"tcpackts", 29, kOpt, "uint64"},
        {"tcpfints", 30, kOpt, "uint64"},
        {"tcprstts", 31, kOpt, "uint64"},
        {"tcppushts", 32, kOpt, "uint64"},
        {"evttime", 33, kOpt, "uint64"},
        {"duration", 34, kOpt, "uint32"},
        {"direction", 35, kOpt, "uint32"},
        {"tsfirstpkt", 36, kOpt, "uint64"},
        {"tslastpkt", 37, kOpt, "uint64"},
        {"overlayiprx", 38, kOpt, "uint32"},
        {"overlayiptx", 39, kOpt, "uint32"},
        {"iftx", 40, kOpt, "string"},
        {"ifrx", 41, kOpt, "string"},
        {"appname", 42, kOpt, "string"},
        {"catname", 43, kOpt, "string"},
        {"class", 44, kOpt, "string"},
        {"policy", 45, kOpt, "string"},
        {"queue", 46, kOpt, "string"},
        {"vpn_natip", 47, kOpt, "uint32"},
        {"vpn_natport", 48, kOpt, "uint32"},
        {"fpeertype", 49, kOpt, ".OstrelGraph2OsthostdFlowStatsMessage.flowpeertype",
         "PEER_TYPE_NONE"},
        {"tcp_late_resp", 50, kOpt, "uint32"},
        {"tcp_cl_rt_pkts", 51, kOpt, "uint32"},
        {"tcp_cl_rt_bytes", 52, kOpt, "uint32"},
        {"tcp_sr_rt_pkts", 53, kOpt, "uint32"},
        {"tcp_sr_rt_bytes", 54, kOpt, "uint32"},
        {"tcpfirstts", 55, kOpt, "uint64"},
        {"napp_id", 56, kOpt, "uint32"},
        {"cci", 57, kOpt, "int32"},
        {"vedororore_procname", 59, kOpt, "string"}}},
      {"OstrelLinkmon2OsthostdMessage",
       {{"name", 1, kOpt, "string"},
        {"txbytes", 2, kOpt, "uint64"},
        {"txup", 3, kOpt, "bool"},
        {"rxup", 4, kOpt, "bool"},
        {"IPv4", 5, kOpt, "uint32"},
        {"NATMapping", 6, kOpt, "int32", "0"}}},
      {"OstrelGraph2OstohostdOverheadStatsMessage",
       {{"name", 1, kOpt, "string"}, {"txbytes", 2, kOpt, "uint64"}}},
      {"OstrelGraph2OsthostdStartMessage", {{"starttime", 1, kReq, "uint64"}}},
      {"OstFilter2OsthostdMessages",
       {{"urlstatsmsgs", 1, kRep, ".OstURLFilter2OsthostdURLStatsMessage"},
        {"urleventmsgs", 2, kOpt, ".OstURLFilter2OsthostdURLEventMessage"}}},
      {"OstURLFilter2OsthostdURLEventMessage", {{"url_server_status", 1, kOpt, "bool"}}},
      {"OstURLFilter2OsthostdURLStatsMessage",
       {{"urlname", 1, kReq, "string"},
        {"urlcategory", 2, kReq, "uint32"},
        {"urlreputation", 3, kReq, "string"},
        {"policyaction", 4, kReq, "string"},
        {"policyapplied", 5, kReq, "string"},
        {"clientip", 6, kReq, "string"},
        {"eventtime", 7, kReq, "uint64"},
        {"cachesize", 8, kOpt, "uint32"},
        {"cachehits", 9, kOpt, "uint32"},
        {"nwhits", 10, kOpt, "uint32"},
        {"totalreqs", 11, kOpt, "uint32"},
        {"nwerr", 12, kOpt, "uint32"},
        {"httperr", 13, kOpt, "uint32"},
        {"protoerr", 14, kOpt, "uint32"}}},
      {"OstFwToOsthostdFwStatsMessage",
       {{"eventtime", 1, kReq, "uint64"},    {"fw_rule_name", 2, kReq, "string"},
        {"policyaction", 3, kReq, "string"}, {"log", 4, kReq, "bool"},
        {"hits", 5, kOpt, "uint64"},         {"srcmac", 6, kOpt, "bytes"},
        {"dstmac", 7, kOpt, "bytes"},        {"srcip4", 8, kOpt, "uint32"},
        {"dstip4", 9, kOpt, "uint32"},       {"srcport", 10, kOpt, "uint32"},
        {"dstport", 11, kOpt, "uint32"},     {"srcvlan", 12, kOpt, "uint32"},
        {"dstvlan", 13, kOpt, "uint32"},     {"proto", 14, kOpt, "uint32"},
        {"direction", 15, kOpt, "uint32"},   {"iftx", 16, kOpt, "string"},
        {"ifrx", 17, kOpt, "string"},        {"appname", 18, kOpt, "string"},
        {"catname", 19, kOpt, "string"},     {"extra1", 20, kOpt, "uint32"}}},
  };
  return messages;
}

// Maps the table's scalar type text to the descriptor type; an unknown name records a failure and
// falls back to TYPE_INT32, so that the expected file is still built and the comparison reports
// the rest.
FieldDescriptorProto::Type ScalarType(const std::string& name) {
  static const std::pair<const char*, FieldDescriptorProto::Type> kTypes[] = {
      {"uint64", FieldDescriptorProto::TYPE_UINT64}, {"uint32", FieldDescriptorProto::TYPE_UINT32},
      {"int32", FieldDescriptorProto::TYPE_INT32},   {"bool", FieldDescriptorProto::TYPE_BOOL},
      {"string", FieldDescriptorProto::TYPE_STRING}, {"bytes", FieldDescriptorProto::TYPE_BYTES},
  };
  for (const auto& [text, type] : kTypes)
    if (name == text) return type;
  ADD_FAILURE() << "no scalar type " << name;
  return FieldDescriptorProto::TYPE_INT32;
}

// Appends a nested enum to message with its values in the given order.
void AddEnum(DescriptorProto* message, const char* name,
             const std::vector<std::pair<const char*, int>>& values) {
  auto* e = message->add_enum_type();
  e->set_name(name);
  for (const auto& [value, number] : values) {
    auto* v = e->add_value();
    v->set_name(value);
    v->set_number(number);
  }
}

// Builds from the table the FileDescriptorProto that the generated code should copy out, field by
// field.
FileDescriptorProto ExpectedFile() {
  FileDescriptorProto file;
  file.set_name("flowstatsmsg.proto");
  // The file's one option; no package or imports are set, and the comparison checks that the real
  // file has none either.
  file.mutable_options()->set_go_package("./ostflowstats");
  for (const Message& m : Messages()) {
    DescriptorProto* message = file.add_message_type();
    message->set_name(m.name);
    for (const Field& f : m.fields) {
      FieldDescriptorProto* field = message->add_field();
      field->set_name(f.name);
      field->set_number(f.number);
      field->set_label(f.label);
      const std::string type = f.type;
      // Only the nested enum names contain ".flow" in lower case:
      // ".OstrelGraph2OsthostdFlowStatsMessage" has a capital F, so message types never match
      // here.
      if (type.find(".flow") != std::string::npos) {
        field->set_type(FieldDescriptorProto::TYPE_ENUM);
        field->set_type_name(type);
      } else if (type[0] == '.') {
        field->set_type(FieldDescriptorProto::TYPE_MESSAGE);
        field->set_type_name(type);
      } else {
        field->set_type(ScalarType(type));
      }
      // Only the two enum fields and NATMapping carry a default; every other field leaves it
      // unset.
      if (f.default_value != nullptr) field->set_default_value(f.default_value);
    }
    // Both enums are nested in the flow statistics message only; they go into its enum_type list,
    // apart from its fields.
    if (std::string(m.name) == "OstrelGraph2OsthostdFlowStatsMessage") {
      AddEnum(message, "flowmsgtype", {{"NEW_FLOW", 1}, {"UPDATE_FLOW", 2}, {"DELETE_FLOW", 3}});
      AddEnum(message, "flowpeertype",
              {{"PEER_TYPE_NONE", 0},
               {"PEER_TYPE_OSTREL", 1},
               {"PEER_TYPE_CORVEX_SWG", 2},
               {"PEER_TYPE_OTHER", 3}});
    }
  }
  return file;
}

// The descriptor is exactly the table: eleven messages in order, every
// field's name, number, label, type and default, the two nested enums, no
// package, no imports and the one option.
TEST(FlowStatsSchema, DescriptorIsTheTable) {
  FileDescriptorProto actual;
  // Copies the generated file descriptor into proto form, so it can be compared with the table
  // field by field.
  OstrelGraph2OsthostdMessages::descriptor()->file()->CopyTo(&actual);
  std::string differences;
  MessageDifferencer differ;
  // On a mismatch the differences are written to this string and printed with the failure.
  differ.ReportDifferencesToString(&differences);
  EXPECT_TRUE(differ.Compare(ExpectedFile(), actual)) << differences;
  // The registered pool holds the same file, ready before main.
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                "OstrelGraph2OstohostdOverheadStatsMessage"),
            nullptr);
  // Number 58 is not used: cci is 57 and the next field is 59.
  EXPECT_EQ(Record::descriptor()->FindFieldByNumber(58), nullptr);
}

// Builds a byte string; values above 127, such as 0xDA, keep their low 8 bits in the char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Small containers against their exact bytes, and back.
TEST(FlowStatsSchema, ContainersHaveTheirExactBytes) {
  struct Case {
    const char* what;
    void (*fill)(Record* r);
    std::string wire;
  };
  // Each wire starts with 0x0A, the key of container field 1 (1*8+2, length-delimited), then the
  // record's length and flowid as 0x08 0x01. Field 2 set to DELETE_FLOW adds 0x10 0x03. Field 59
  // has key 59*8+2 = 474, a varint of 0xDA 0x03, and an empty string still shows up with length
  // 0x00. Field 44 has key 354, or 0xE2 0x02, and is set through class_, since class is a C++
  // keyword.
  const Case cases[] = {
      {"flowid alone", [](Record*) {}, Bytes({0x0A, 0x02, 0x08, 0x01})},
      {"delete", [](Record* r) { r->set_fmsgtype(Record::DELETE_FLOW); },
       Bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x03})},
      {"empty process name", [](Record* r) { r->set_vedororore_procname(""); },
       Bytes({0x0A, 0x05, 0x08, 0x01, 0xDA, 0x03, 0x00})},
      {"class by its accessor", [](Record* r) { r->set_class_("bulk"); },
       Bytes({0x0A, 0x09, 0x08, 0x01, 0xE2, 0x02, 0x04, 'b', 'u', 'l', 'k'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OstrelGraph2OsthostdMessages container;
    Record* r = container.add_flowstatsmsgs();
    r->set_flowid(1);
    c.fill(r);
    EXPECT_EQ(container.SerializeAsString(), c.wire);
    OstrelGraph2OsthostdMessages back;
    ASSERT_TRUE(back.ParseFromString(c.wire));
    // Parsing the expected bytes must give back a container equal to the one that was filled.
    EXPECT_TRUE(MessageDifferencer::Equals(back, container));
  }
}

// Readers see the defaults of absent enums, and an enum number outside the
// declared values stays among the unknown fields (and goes out again).
TEST(FlowStatsSchema, AbsentAndUnknownEnumsReadTheirDefaults) {
  Record absent;
  // Only flowid is present (0x08 0x01), so neither enum field is set.
  ASSERT_TRUE(absent.ParseFromString(Bytes({0x08, 0x01})));
  EXPECT_FALSE(absent.has_fmsgtype());
  // The absent enums read as their schema defaults, UPDATE_FLOW and PEER_TYPE_NONE, not as value
  // 0.
  EXPECT_EQ(absent.fmsgtype(), Record::UPDATE_FLOW);
  EXPECT_EQ(absent.fpeertype(), Record::PEER_TYPE_NONE);

  // Field 2 with varint 9, a number flowmsgtype does not declare.
  const std::string nine = Bytes({0x08, 0x01, 0x10, 0x09});
  Record unknown;
  ASSERT_TRUE(unknown.ParseFromString(nine));
  // The closed enum refuses 9: the field stays unset, reads its default and the raw value goes to
  // the unknown fields.
  EXPECT_FALSE(unknown.has_fmsgtype());
  EXPECT_EQ(unknown.fmsgtype(), Record::UPDATE_FLOW);
  const auto& fields = unknown.GetReflection()->GetUnknownFields(unknown);
  ASSERT_EQ(fields.field_count(), 1);
  EXPECT_EQ(fields.field(0).number(), 2);
  EXPECT_EQ(fields.field(0).varint(), 9u);
  // Serializing writes the unknown field out again, so the bytes come back exactly as they went
  // in.
  EXPECT_EQ(unknown.SerializeAsString(), nine);

  OstrelLinkmon2OsthostdMessage link;
  EXPECT_FALSE(link.has_natmapping());
  // NATMapping is read through natmapping() and, when absent, returns its declared default of 0.
  EXPECT_EQ(link.natmapping(), 0);
}

}  // namespace
