// OstrelStats in a graph beside the flow element "agg": configuration,
// flow records from the element's own flows and from records the test
// fills, firewall records of refused packets, the send rules and the frames
// on the IPC channel. The framework clock is the test's.
#include "ostgraphsvc/graph/elements/analysis/ostrel_stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ndpi/ndpi_api.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/lib/cxcom2/CXCom2.h"
#include "client/lib/cxcom2/CXCom2RecordingListener.h"
#include "client/lib/cxcom2/CXComWire.h"
#include "graph/confparse.h"
#include "graph/json.h"
#include "graph/packet.h"
#include "graph/router.h"
#include "ostgraphsvc/graph/elements/analysis/analysis_test_support.h"
#include "ostgraphsvc/graph/elements/local/capture_record.h"
#include "ostgraphsvc/graph/elements/local/fromdevice.h"
#include "ostgraphsvc/graph/elements/policy/app_tables.h"
#include "ostgraphsvc/graph/elements/policy/ost_policy.h"
#include "ostgraphsvc/tarnipc/tarnipc.h"
#include "platform/fs/paths.h"
#include "tests/support/fake_proc.h"
#include "tests/support/graph_harness.h"
#include "tests/support/started_log.h"
#include "tests/support/temp_root.h"

namespace {

using analysis_test::Shape;
using testing_support::BuildIPv4;
using testing_support::GraphHarness;
using testing_support::MakePacket;
using testing_support::PacketSpec;
using testing_support::WriteFile;
using Flow = AggregateIPFlows::StatFlowInfo;
using FlowRecord = OstrelStats::FlowRecord;
using FwRecord = OstrelStats::FwRecord;

// Unit tests of OstrelStats in a graph beside an AggregateIPFlows element, with the framework
// clock fixed at kStartMsec and sends captured by RecordingEndpoint rather than the IPC server.
// The StatsTest fixture writes category and policy files, forgets the process-wide refused-record
// time, loads the graph and points the element at the recording endpoint. Its helpers build a
// typical flow, deliver events and read back pending or sent records. The tests check the pending
// container, the frames and the log lines. The last two tests start the real IPC server and check
// what socket clients receive.
constexpr int64_t kStartMsec = 1700000000000;
// The destination of every test flow and packet. Records carry its network-order bytes read as a
// host integer, which gives 0x096433C6.
constexpr char kServer[] = "198.51.100.9";

// Parses dotted text with the framework parser. If the text does not parse, the test fails and a
// default address is returned.
IPAddress Addr(const char* text) {
  IPAddress a;
  EXPECT_TRUE(cp_parse_ip_address(String(text), &a)) << text;
  return a;
}

// Every send, as the IPC endpoint would have been handed it.
class RecordingEndpoint : public CCXCom2 {
 public:
  // Keeps every frame with its client name in send order and returns `answer` as the send's
  // result.
  bool SendMsg(const std::string& text, const std::string& client) override {
    frames.push_back(text);
    clients.push_back(client);
    return answer;
  }
  // The container of frame `i`, checked against its 2-byte length.
  OstrelStats::Container Container(size_t i) const {
    OstrelStats::Container c;
    const std::string& f = frames.at(i);
    EXPECT_GE(f.size(), 2u);
    // The 2-byte prefix is big-endian and must equal the rest of the frame's size. For example,
    // 0x80 0x00 stands for 32768 bytes.
    EXPECT_EQ(f.size() - 2, size_t{static_cast<uint8_t>(f[0])} << 8 | static_cast<uint8_t>(f[1]));
    EXPECT_TRUE(c.ParseFromString(f.substr(2)));
    return c;
  }
  std::vector<std::string> frames;
  std::vector<std::string> clients;
  bool answer = true;
};

class StatsTest : public ::testing::Test {
 protected:
  // The work directory is created first so that the category file is written before any graph
  // loads. Category 9 has an empty name to exercise the case where catname is absent.
  StatsTest() : work_(analysis_test::FlowWorkDirectory()) {
    WriteFile(work_ + "category_id.json",
              R"([{"Id": 7, "CategoryName": "Streaming"}, {"Id": 9, "CategoryName": ""}])");
    // Marked-refusal pacing is process-wide, so a record made by an earlier test could otherwise
    // suppress this test's record.
    OstrelStats::reset_refused_time();
  }
  ~StatsTest() override { set_config_directory(nullptr); }

  void Rows(const std::string& rows) {
    // Writes one activated policy whose QoS rows are `rows`, a comma-separated list of JSON
    // objects.
    WriteFile(work_ + "policy.json",
              R"({"activated_policies":[{"policy_config":{"pcfg_qos_policies":[)" + rows + "]}}]}");
  }
  // The flow element's neighbours, the element under test as `stats`, and
  // `more` (declarations) in front.
  bool Load(const std::string& stats_conf = "NOTIFIER agg", const std::string& flows = "agg",
            const std::string& more = "") {
    // With the defaults this builds "src -> agg :: AggregateIPFlows; agg[0] -> [0]sink; agg[1] ->
    // [1]sink; stats :: OstrelStats(NOTIFIER agg);" behind the neighbours. Giving the flow element
    // another name exercises the path where there is no aggregator.
    const bool ok = h_.Load(more + analysis_test::kFlowNeighbours + "src :: TestSource; " +
                            "sink :: TestSink; src -> " + flows + " :: AggregateIPFlows; " + flows +
                            "[0] -> [0]sink; " + flows + "[1] -> [1]sink; stats :: OstrelStats(" +
                            stats_conf + ");");
    stats_ = static_cast<OstrelStats*>(h_.Find("stats"));
    // stats_ is null when no element was built. Otherwise sends go to endpoint_ and not to the IPC
    // server.
    if (stats_ != nullptr) stats_->set_endpoint(&endpoint_);
    return ok;
  }
  OstPolicy* Policy() const { return static_cast<OstPolicy*>(h_.Find("ostpolicy")); }
  // Custom application names as the policy element's files give them: ids
  // from 400 from the first-packet apps, negative ones from the custom apps.
  void CustomApps(const std::string& fpd_apps, const std::string& custom_apps = "") {
    Json doc;
    ASSERT_TRUE(policy_parse_document(String(fpd_apps.c_str()), &doc));
    // The first-packet apps are always parsed. The custom-apps document is parsed into the same
    // tables only when one is given.
    Policy()->app_tables().parse_fapp_config_json(doc, "fpdapps.json");
    if (custom_apps.empty()) return;
    ASSERT_TRUE(policy_parse_document(String(custom_apps.c_str()), &doc));
    Policy()->app_tables().parse_capp_config_json(doc, "fapps.json");
  }
  // Every firewall record made so far, sent or pending, in order.
  std::vector<FwRecord> FwRecords() const {
    std::vector<FwRecord> all;
    for (size_t i = 0; i < endpoint_.frames.size(); ++i) {
      const OstrelStats::Container sent = endpoint_.Container(i);
      for (const FwRecord& r : sent.fwstatsmsg()) all.push_back(r);
    }
    // Sent frames come first in send order, then the pending records, so the vector follows the
    // order in which the records were made.
    for (const FwRecord& r : Pending().fwstatsmsg()) all.push_back(r);
    return all;
  }
  const OstrelStats::Container& Pending() const { return stats_->pending(); }

  // A flow as the flow element would hold it after a few packets.
  std::unique_ptr<Flow> MakeFlow() {
    // Each value can be told apart in a record: 3/4 packets and 300/700 bytes per direction, first
    // and last times 5 s and 1 s before the clock, and app id 7.
    auto f = std::make_unique<Flow>();
    f->protocol = 6;
    f->src_addr = Addr("10.0.0.1");
    f->dst_addr = Addr(kServer);
    // The records built from this flow carry 50000 as srcport and 443 as dstport.
    f->ports = htonl(443u << 16 | 50000u);  // key orientation: the server's port first
    f->reverse = 1;
    f->first_direction = 2;
    f->first_time = Timestamp::make_msec(kStartMsec - 5000);
    f->last_time = Timestamp::make_msec(kStartMsec - 1000);
    f->packets[0] = 3;
    f->packets[1] = 4;
    f->bytes[0] = 300;
    f->bytes[1] = 700;
    f->detection.app_id = 7;
    f->policy_index = 4;  // the built-in "allow-all"
    std::memcpy(f->rx_if, "LAN", 4);
    return f;
  }
  void Event(AggregateEvent event, Flow* f, uint32_t id = 11, const Packet* p = nullptr) {
    // Calls the listener directly, the way the flow element does. The id defaults to 11 and the
    // packet to none.
    stats_->notify_flow_event(id, event, f, p);
  }
  const FlowRecord& LastRecord() const {
    // Callers must have at least one pending flow record, because index -1 is not valid.
    return Pending().flowstatsmsgs(Pending().flowstatsmsgs_size() - 1);
  }

  testing_support::StartedLog log_{0};
  // The fake clock drives Timestamp::now() for the element, which fixes the send intervals and
  // report times exactly.
  testing_support::FakeClock clock_{kStartMsec};
  GraphHarness h_;
  std::string work_;
  RecordingEndpoint endpoint_;
  OstrelStats* stats_ = nullptr;
};

// ---- Configuration.

TEST_F(StatsTest, ConfigureFindsItsPeersAndReportsWhatIsMissing) {
  struct Case {
    const char* what;
    std::string conf;
    std::string flows;  // name of the flow element
    std::string more;
    bool live;
    const char* message;  // expected among the messages; "" none
  };
  // A bad notifier or an unknown argument stops the graph from going live. A missing or wrongly
  // typed agg is only logged, and the -1 or -2 suffix shows which case occurred.
  const Case cases[] = {
      {"notifier and agg", "NOTIFIER agg", "agg", "", true, ""},
      {"no notifier", "", "agg", "", true, ""},
      {"notifier names nothing", "NOTIFIER nothere", "agg", "", false,
       "NOTIFIER does not name an element"},
      {"notifier of another kind", "NOTIFIER rt", "agg", "", false,
       "rt is not an AggregateNotifier"},
      {"unknown argument", "NOTIFIER agg, SPEED 3", "agg", "", false, ""},
      {"no agg", "NOTIFIER flows", "flows", "", true, "AggregatorIP element not found-1"},
      {"agg of another kind", "NOTIFIER flows", "flows", "agg :: TestSink; ", true,
       "agg element not found-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.conf, c.flows, c.more);
    EXPECT_EQ(h_.router() != nullptr && h_.router()->state() == Router::kLive, c.live)
        << h_.messages();
    if (c.message[0] != '\0') {
      EXPECT_NE(h_.messages().find(c.message), std::string::npos);
    }
  }
  // Subscribed once, to the named notifier.
  Load("NOTIFIER agg");
  auto* agg = static_cast<AggregateIPFlows*>(h_.Find("agg"));
  // A duplicate subscription would show up here as a second listener.
  ASSERT_EQ(agg->listeners().size(), 1);
  EXPECT_EQ(agg->listeners()[0], static_cast<AggregateListener*>(stats_));
  EXPECT_EQ(stats_->aggregator(), agg);
  // last_send_ starts at load time, so the 50-second interval counts from startup and not from
  // zero.
  EXPECT_EQ(stats_->last_send_time(), Timestamp::make_msec(kStartMsec));
  // No overlay element in these graphs.
  EXPECT_NE(log_.text().find("OstrelStats::configure Unable to get overlay element"),
            std::string::npos);
}

// Without "agg" flow records cannot be filled: they are dropped with one
// line, firewall records still go, and the listener stays.
TEST_F(StatsTest, WithoutTheFlowElementFlowRecordsAreDropped) {
  // The flow element is named flows, so there is no element called agg while the notifier still
  // resolves.
  Load("NOTIFIER flows", "flows");
  auto* flows = static_cast<AggregateIPFlows*>(h_.Find("flows"));
  ASSERT_EQ(flows->listeners().size(), 1);
  auto f = MakeFlow();
  Event(NEW_AGG, f.get());
  Event(DELETE_AGG, f.get());
  EXPECT_EQ(Pending().flowstatsmsgs_size(), 0);
  // A dropped record leaves the flow's counters as they were.
  EXPECT_EQ(f->packets[0], 3u);  // untouched
  const std::string log = log_.text();
  const std::string line = "OstrelStats: no flow aggregator, records dropped";
  ASSERT_NE(log.find(line), std::string::npos);
  // A second search from just past the first match must fail, because one line covers both events.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
  Packet* p = MakePacket(BuildIPv4(Shape(6, "10.0.0.1", 1, kServer, 2, 0x02)));
  Event(UPDATE_FW, nullptr, 0, p);
  p->release();
  EXPECT_EQ(Pending().fwstatsmsg_size(), 1);
  EXPECT_EQ(flows->listeners().size(), 1);
}

// ---- Flow records.

// The flow element's own flow: its first packet gives an update record
// (nothing counted yet), the drain's NEW_AGG the record that counts it.
TEST_F(StatsTest, NewFlowGivesAnUpdateRecordThenItsNewRecord) {
  ASSERT_TRUE(Load()) << h_.messages();
  std::vector<uint8_t> bytes = BuildIPv4(Shape(6, "10.0.0.1", 40000, kServer, 443, 0x02));
  Packet* p = MakePacket(bytes);
  // msgtype 1 and an outbound capture record make the packet look captured locally. The records'
  // direction 2 comes from this.
  p->set_msgtype(1);
  p->set_timestamp(Timestamp::make_msec(kStartMsec));
  WINDIVERT_ADDRESS record{};
  record.Flags = WINDIVERT_ADDRESS_OUTBOUND;
  set_capture_record(p, record);
  h_.Push("src", p);
  Packet* out = h_.Take("sink", 0);
  ASSERT_NE(out, nullptr);
  // The 3 ms step separates the event time from the packet time, so the report-time check at the
  // end shows which of the two is stamped.
  clock_.advance_msec(3);
  FromDevice::reportFlow(out);
  auto* agg = static_cast<AggregateIPFlows*>(h_.Find("agg"));
  Flow* flow = agg->record(out->flow_index_anno());
  const uint32_t id = out->aggregate_anno();
  out->release();

  ASSERT_EQ(Pending().flowstatsmsgs_size(), 2);
  const FlowRecord& update = Pending().flowstatsmsgs(0);
  const FlowRecord& created = Pending().flowstatsmsgs(1);
  EXPECT_FALSE(update.has_fmsgtype());
  // The update record leaves fmsgtype unset. Reading it gives the enum default, UPDATE_FLOW.
  EXPECT_EQ(update.fmsgtype(), FlowRecord::UPDATE_FLOW);
  EXPECT_EQ(created.fmsgtype(), FlowRecord::NEW_FLOW);
  for (const FlowRecord* r : {&update, &created}) {
    EXPECT_EQ(r->flowid(), id);
    EXPECT_EQ(r->srcip4(), 16777226u);  // 10.0.0.1
    EXPECT_EQ(r->srcport(), 40000u);
    EXPECT_EQ(r->dstport(), 443u);
    EXPECT_EQ(r->direction(), 2u);  // captured outbound
    EXPECT_EQ(r->appname(), "https");
    EXPECT_EQ(r->tsfirstpkt(), static_cast<uint64_t>(kStartMsec));
  }
  // Nothing had been counted before the drain, so the update's counters and tslastpkt are zero,
  // while NEW_FLOW carries the one packet.
  EXPECT_EQ(update.txpkts() + update.rxpkts() + update.txbytes() + update.rxbytes(), 0u);
  EXPECT_EQ(update.tslastpkt(), 0u);
  EXPECT_EQ(created.txpkts(), 1u);
  EXPECT_EQ(created.txbytes(), bytes.size());
  EXPECT_EQ(created.tslastpkt(), static_cast<uint64_t>(kStartMsec));
  EXPECT_EQ(created.iftx(), "WAN");
  EXPECT_EQ(flow->packets[0] + flow->bytes[0], 0u);
  // The element's next update for the flow is due 50 s after this.
  EXPECT_EQ(flow->last_report_time, Timestamp::make_msec(kStartMsec + 3));
}

TEST_F(StatsTest, UpdateRecordsCoverAtLeastTwentySeconds) {
  ASSERT_TRUE(Load()) << h_.messages();
  auto f = MakeFlow();
  f->last_report_time = Timestamp::make_msec(kStartMsec);
  clock_.advance_msec(19999);
  // At 19999 ms since the last report, no record is made and neither the counters nor the report
  // time change. The event 1 ms later, at exactly 20000 ms, makes one.
  Event(UPDATE_AGG, f.get());
  EXPECT_EQ(Pending().flowstatsmsgs_size(), 0);
  EXPECT_EQ(f->packets[0], 3u);
  EXPECT_EQ(f->last_report_time, Timestamp::make_msec(kStartMsec));
  f->packets[0] += 2;
  f->bytes[0] += 200;
  clock_.advance_msec(1);
  Event(UPDATE_AGG, f.get());
  ASSERT_EQ(Pending().flowstatsmsgs_size(), 1);
  EXPECT_FALSE(LastRecord().has_fmsgtype());
  // The record reports the accumulated 3+2 packets and 300+200 bytes, then zeroes the counters.
  EXPECT_EQ(LastRecord().txpkts(), 5u);
  EXPECT_EQ(LastRecord().txbytes(), 500u);
  EXPECT_EQ(LastRecord().rxbytes(), 700u);
  EXPECT_EQ(f->packets[0] + f->packets[1] + f->bytes[0] + f->bytes[1], 0u);
  EXPECT_EQ(f->last_report_time, Timestamp::now());
  // A report time ahead of the clock is not positive: no record.
  f->last_report_time = Timestamp::now() + Timestamp::make_sec(30);
  Event(UPDATE_AGG, f.get());
  EXPECT_EQ(Pending().flowstatsmsgs_size(), 1);
}

TEST_F(StatsTest, DeleteAlwaysMakesARecordAndItsFlowEventLine) {
  ASSERT_TRUE(Load()) << h_.messages();
  auto f = MakeFlow();
  // A newline in the process name shows that the log line escapes it as backslash-n.
  std::memcpy(f->process_name, "cu\nrl", 6);
  // This update zeroes the counters, which is why the DELETE line shows txbytes:0 rxbytes:0.
  Event(UPDATE_AGG, f.get());
  log_.fresh();
  Event(DELETE_AGG, f.get(), 12);
  ASSERT_EQ(Pending().flowstatsmsgs_size(), 2);
  EXPECT_EQ(LastRecord().fmsgtype(), FlowRecord::DELETE_FLOW);
  EXPECT_EQ(LastRecord().flowid(), 12u);
  EXPECT_NE(log_.fresh().find("OstrelStats::fill_flow_stats FLOW_EVENT_cu\\nrl: type:DELETE_AGG "
                              "10.0.0.1:50000=>198.51.100.9:443 txbytes:0 rxbytes:0 "
                              "flow_start:1699999995000 flow_last:1699999999000 nh:0.0.0.0 "
                              "enctype: interface index:-1 policy:ost-control-allow-all(app:)"),
            std::string::npos)
      << log_.text();
  // The application of the line: "NA" for the id 0xFFFFFFFF, else the
  // policy element's custom name whatever the id.
  CustomApps(R"([{"fpd_app": "web", "fpd_app_id": 400, "fpd_protocol": "tcp"}])");
  f->detection.app_id = 400;
  Event(NEW_AGG, f.get());
  f->detection.app_id = -1;
  Event(NEW_AGG, f.get());
  const std::string lines = log_.fresh();
  EXPECT_NE(lines.find("type:NEW_AGG "), std::string::npos);
  EXPECT_NE(lines.find("policy:ost-control-allow-all(app:web)"), std::string::npos);
  EXPECT_NE(lines.find("policy:ost-control-allow-all(app:NA)"), std::string::npos);
  // Index 2 is the first NEW_AGG, after the UPDATE and DELETE records.
  EXPECT_EQ(Pending().flowstatsmsgs(2).fmsgtype(), FlowRecord::NEW_FLOW);
}

// Every field of a record, in the order given, and those never set.
TEST_F(StatsTest, RecordCarriesTheFlowsFields) {
  // A 300-byte class-map name checks that the policy text is cut to kMaxText, 255 bytes.
  Rows(R"({"qos_match":{"cmap_name":")" + std::string(300, 'p') +
       R"(","cmap_match_criteria":{}},"qos_action":{}})");
  ASSERT_TRUE(Load()) << h_.messages();
  auto f = MakeFlow();
  f->dest_type = 2;
  f->path_id = 0x10002;
  f->priority = 1;
  f->traffic_class = 2;
  f->detection.category = 7;
  f->syn_time = Timestamp::make_nsec(11);
  f->synack_time = Timestamp::make_nsec(12);
  f->ack_time = Timestamp::make_nsec(13);
  f->fin_time = Timestamp::make_nsec(14);
  f->rst_time = Timestamp::make_nsec(15);
  f->tx_overlay_addr = Addr("100.64.0.1");
  f->rx_overlay_addr = Addr("100.64.0.10");
  std::memset(f->tx_if, 'w', sizeof f->tx_if);  // no NUL: cut at 31
  f->detection.second_name = String(std::string(300, 'h').c_str());
  // Fills all but the last byte, so the name stays NUL-terminated and is still cut to 255 bytes.
  std::memset(f->process_name, 'c', sizeof f->process_name - 1);
  // Row 0 is the 300-byte row written above.
  f->policy_index = 0;
  // 1.5 s past kStartMsec gives evttime kStartMsec/1000 + 1, in whole seconds.
  clock_.advance_msec(1500);
  Event(UPDATE_AGG, f.get(), 77);
  const FlowRecord& r = LastRecord();

  FlowRecord expected;
  expected.set_flowid(77);
  expected.set_proto(6);
  // MAC fields go out as six zero bytes.
  expected.set_srcmac(std::string(6, '\0'));
  expected.set_dstmac(std::string(6, '\0'));
  expected.set_srcip4(16777226);
  expected.set_dstip4(0x096433C6);  // 198.51.100.9
  expected.set_srcport(50000);
  expected.set_dstport(443);
  expected.set_isoverlay(true);
  // The flow's path_id fills both linkid and pathid.
  expected.set_linkid(0x10002);
  expected.set_pathid(0x10002);
  expected.set_priority(1);
  expected.set_traffic_class(2);
  expected.set_appid(7);
  expected.set_catid(7);
  expected.set_direction(2);
  expected.set_txpkts(3);
  expected.set_rxpkts(4);
  expected.set_txbytes(300);
  expected.set_rxbytes(700);
  expected.set_txduppkts(0);
  expected.set_txdupbytes(0);
  // The TCP event times come out as the raw values 11 to 15 that the flow holds.
  expected.set_tcpsynts(11);
  expected.set_tcpsynackts(12);
  expected.set_tcpackts(13);
  expected.set_tcpfints(14);
  expected.set_tcprstts(15);
  expected.set_tcppushts(0);
  expected.set_evttime(kStartMsec / 1000 + 1);
  expected.set_tsfirstpkt(kStartMsec - 5000);
  expected.set_tslastpkt(kStartMsec - 1000);
  expected.set_iftx(std::string(31, 'w'));
  expected.set_ifrx("LAN");
  expected.set_overlayiptx(0x01004064);
  expected.set_overlayiprx(0x0A004064);
  expected.set_hostname(std::string(255, 'h'));
  // The detection library names app id 7 "HTTP".
  expected.set_appname("HTTP");
  expected.set_catname("Streaming");
  expected.set_class_("video");
  expected.set_queue("high");
  expected.set_policy(std::string(255, 'p'));
  expected.set_vedororore_procname(std::string(255, 'c'));
  // Comparing DebugString first gives a readable diff that names the field that differs.
  EXPECT_EQ(r.DebugString(), expected.DebugString());
  // The wire order is the field numbers', whatever the order of filling.
  EXPECT_EQ(r.SerializeAsString(), expected.SerializeAsString());
}

// Optional texts: absent when the flow has none; the policy row's name is
// present and empty past the table's end.
TEST_F(StatsTest, OptionalTextsAreLeftOutWhenEmpty) {
  ASSERT_TRUE(Load()) << h_.messages();
  auto f = MakeFlow();
  f->detection.category = 9;  // a category without a name
  // One row past the end of the active table.
  f->policy_index = Policy()->active_table().count;
  std::memset(f->rx_if, 0, sizeof f->rx_if);
  Event(UPDATE_AGG, f.get());
  FlowRecord r = LastRecord();
  EXPECT_FALSE(r.has_iftx() || r.has_ifrx() || r.has_hostname() || r.has_catname());
  EXPECT_FALSE(r.has_overlayiptx() || r.has_overlayiprx());
  EXPECT_TRUE(r.has_policy());
  EXPECT_EQ(r.policy(), "");
  // The process name is present even though the flow's name is empty.
  EXPECT_TRUE(r.has_vedororore_procname());
  EXPECT_FALSE(r.has_in_intf() || r.has_out_intf() || r.has_linkname() || r.has_duration() ||
               r.has_vpn_natip() || r.has_vpn_natport() || r.has_fpeertype() ||
               r.has_tcp_late_resp() || r.has_tcp_cl_rt_pkts() || r.has_tcp_cl_rt_bytes() ||
               r.has_tcp_sr_rt_pkts() || r.has_tcp_sr_rt_bytes() || r.has_tcpfirstts() ||
               r.has_napp_id() || r.has_cci());
  f->detection.category = 0;
  // Resetting the report time lets the second UPDATE_AGG pass the 20-second rule and make a
  // record.
  f->last_report_time = Timestamp();
  f->detection.first_name = "first.example";
  f->detection.second_name = "second.example";
  Event(UPDATE_AGG, f.get());
  EXPECT_FALSE(LastRecord().has_catname());
  // With both names set, first_name is used for hostname.
  EXPECT_EQ(LastRecord().hostname(), "first.example");
}

TEST_F(StatsTest, AppNameFromTheIdAndTheTransportWhenThereIsNone) {
  ASSERT_TRUE(Load()) << h_.messages();
  auto* agg = static_cast<AggregateIPFlows*>(h_.Find("agg"));
  ASSERT_NE(agg->ndpi_module(), nullptr);
  // Confirms that the library has no protocol 399, so that case falls through to the transport
  // name.
  ASSERT_EQ(ndpi_get_proto_by_id(agg->ndpi_module(), 399), nullptr);
  CustomApps(R"([{"fpd_app": "web", "fpd_app_id": 400, "fpd_protocol": "tcp"},
                 {"fpd_app": "", "fpd_app_id": 450, "fpd_protocol": "udp"}])",
             R"([{"app": "dns", "appid": -5, "protocol": "udp", "ipv4": "192.0.2.1"}])");
  struct Case {
    int32_t app_id;
    uint8_t protocol;
    std::string name;
  };
  // Order of lookup: custom names for ids from 400 and for negative ids, otherwise the detection
  // library's name, otherwise the transport's name, and "unknown" for any other protocol.
  const Case cases[] = {
      {502, 6, "https"},    {400, 6, "web"}, {7, 17, "HTTP"},  // the detection library's name
      {399, 6, "tcp"},                                         // the library has no name for it
      {450, 17, "udp"},                                        // an empty custom name
      {401, 1, "icmp"},                                        // no custom name
      {399, 47, "unknown"},                                    // another protocol
      {-5, 6, "dns"},                                          // negative ids are custom too
  };
  auto f = MakeFlow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_id);
    f->detection.app_id = c.app_id;
    f->protocol = c.protocol;
    // Each UPDATE_AGG needs an old report time to make a record.
    f->last_report_time = Timestamp();
    Event(UPDATE_AGG, f.get());
    EXPECT_EQ(LastRecord().appname(), c.name);
  }
}

// ---- Firewall records.

TEST_F(StatsTest, FirewallRecordsFromRefusedPackets) {
  ASSERT_TRUE(Load()) << h_.messages();
  PacketSpec icmp = Shape(1, "10.0.0.1", 0, kServer, 0);
  icmp.icmp_type = 8;
  icmp.icmp_id = 0x1234;
  PacketSpec later = Shape(6, "10.0.0.1", 1, kServer, 2);
  later.fragment_offset = 10;
  PacketSpec cut = Shape(6, "10.0.0.1", 1, kServer, 2, 0x02);
  // 20 IP bytes plus 13 TCP bytes ends just before the flags byte at TCP offset 13.
  cut.truncate = 20 + 13;
  PacketSpec cut_udp = Shape(17, "10.0.0.1", 1, kServer, 2);
  // Only 7 of the UDP header's 8 bytes are kept.
  cut_udp.truncate = 20 + 7;
  struct Case {
    const char* what;
    PacketSpec shape;
    bool record;
    uint32_t sport, dport, extra1;
    const char* app;  // null: no ports and no appname
  };
  // extra1 carries the TCP flags (0x12 here) or the ICMP type. For ICMP the identifier is reported
  // as dport.
  const Case cases[] = {
      {"tcp", Shape(6, "10.0.0.1", 40000, kServer, 443, 0x12), true, 40000, 443, 0x12, "tcp"},
      {"udp", Shape(17, "10.0.0.1", 5353, kServer, 53), true, 5353, 53, 0, "udp"},
      {"icmp", icmp, true, 0, 0x3412, 8, "icmp"},  // identifier bytes read little-endian
      {"gre", Shape(47, "10.0.0.1", 0, kServer, 0), true, 0, 0, 0, "unknown"},
      {"later fragment", later, true, 0, 0, 0, nullptr},
      {"tcp too short for its flags", cut, false, 0, 0, 0, nullptr},
      {"udp too short", cut_udp, false, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = Pending().fwstatsmsg_size();
    Packet* p = MakePacket(BuildIPv4(c.shape));
    Event(UPDATE_FW, nullptr, 0, p);
    p->release();
    ASSERT_EQ(Pending().fwstatsmsg_size(), before + (c.record ? 1 : 0));
    if (!c.record) continue;
    const FwRecord& r = Pending().fwstatsmsg(before);
    EXPECT_EQ(r.fw_rule_name(), "Internal_Stateful");
    EXPECT_EQ(r.policyaction(), "DROP");
    EXPECT_TRUE(r.log());
    // eventtime is counted in whole seconds.
    EXPECT_EQ(r.eventtime(), static_cast<uint64_t>(kStartMsec / 1000));
    EXPECT_EQ(r.proto(), c.shape.protocol);
    EXPECT_EQ(r.srcip4(), 16777226u);
    EXPECT_EQ(r.dstip4(), 0x096433C6u);
    // Every refused-packet record shown here has direction 1.
    EXPECT_EQ(r.direction(), 1u);
    EXPECT_EQ(r.extra1(), c.extra1);
    EXPECT_EQ(r.has_srcport(), c.app != nullptr);
    EXPECT_EQ(r.has_appname(), c.app != nullptr);
    if (c.app != nullptr) {
      EXPECT_EQ(r.srcport(), c.sport);
      EXPECT_EQ(r.dstport(), c.dport);
      EXPECT_EQ(r.appname(), c.app);
    }
    EXPECT_FALSE(r.has_hits() || r.has_srcmac() || r.has_iftx() || r.has_catname());
  }
  // No case reached the size threshold or the time interval, so nothing was sent.
  EXPECT_TRUE(endpoint_.frames.empty());
}

// Packets marked 2 in annotation byte 94 give at most one record per 300 s,
// process-wide, and that record carries the mark in extra1.
TEST_F(StatsTest, MarkedRefusalsAreRecordedOncePerFiveMinutes) {
  ASSERT_TRUE(Load()) << h_.messages();
  struct Step {
    int64_t at_sec;
    bool record;
  };
  // A marked record at 0 s blocks marked records up to and including 300 s. The one at 301 s is
  // recorded and restarts the window, so 400 s is blocked again.
  const Step steps[] = {{0, true}, {300, false}, {301, true}, {400, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_sec);
    clock_.set_msec(kStartMsec + s.at_sec * 1000);
    // FwRecords counts sent frames too, so the check still holds when the clock jumps past 50 s
    // and a step causes a send.
    const size_t before = FwRecords().size();
    Packet* p = MakePacket(BuildIPv4(Shape(6, "10.0.0.1", 40000, kServer, 443, 0x02)));
    // Puts the mark 2 into the flow byte annotation.
    p->set_flow_byte_anno(2);
    Event(UPDATE_FW, nullptr, 0, p);
    p->release();
    const std::vector<FwRecord> all = FwRecords();
    ASSERT_EQ(all.size(), before + (s.record ? 1 : 0));
    if (s.record) {
      // The mark is ORed over the TCP flags, 0x02 here.
      EXPECT_EQ(all.back().extra1(), 0x10000000u | 0x02u);
      EXPECT_EQ(all.back().eventtime(), static_cast<uint64_t>(kStartMsec / 1000 + s.at_sec));
    }
  }
  // Unmarked refusals are not paced.
  Packet* p = MakePacket(BuildIPv4(Shape(6, "10.0.0.1", 40000, kServer, 443, 0x02)));
  Event(UPDATE_FW, nullptr, 0, p);
  p->release();
  // Three records: the marked ones at 0 s and 301 s plus this unmarked one.
  ASSERT_EQ(FwRecords().size(), 3u);
  EXPECT_EQ(FwRecords().back().extra1(), 0x02u);
}

// ---- Sending.

TEST_F(StatsTest, ContainerGoesOutOnceItReachesTheThreshold) {
  ASSERT_TRUE(Load()) << h_.messages();
  auto f = MakeFlow();
  // A 200-byte name makes each record large, so the threshold is crossed within a few dozen
  // events.
  f->detection.second_name = String(std::string(200, 'h').c_str());
  int events = 0;
  size_t before = 0;
  while (endpoint_.frames.empty() && events < 1000) {
    // `before` is taken just before the last event, so the checks below show that this event's
    // record crossed the threshold.
    before = Pending().ByteSizeLong();
    f->last_report_time = Timestamp();
    Event(UPDATE_AGG, f.get(), static_cast<uint32_t>(++events));
  }
  ASSERT_EQ(endpoint_.frames.size(), 1u);
  EXPECT_LT(before, OstrelStats::kSendThreshold);
  const std::string& frame = endpoint_.frames[0];
  EXPECT_GE(frame.size() - 2, OstrelStats::kSendThreshold);
  EXPECT_EQ(endpoint_.clients[0], "OstStats");
  const OstrelStats::Container sent = endpoint_.Container(0);
  ASSERT_EQ(sent.flowstatsmsgs_size(), events);
  EXPECT_EQ(sent.flowstatsmsgs(events - 1).flowid(), static_cast<uint32_t>(events));
  EXPECT_EQ(Pending().flowstatsmsgs_size(), 0);
  EXPECT_EQ(stats_->last_send_time(), Timestamp::now());
  const size_t m = frame.size() - 2;
  char line[128];
  // The line logs the whole frame length and the 2-byte prefix read as a little-endian short in
  // hex. For m = 0x4010 that is 0x1040.
  std::snprintf(line, sizeof line, "Oststats: sent stats - ret 1 len:%zu ns:%zx", m + 2,
                (m & 0xFF) << 8 | m >> 8);
  EXPECT_NE(log_.text().find(line), std::string::npos) << line;
}

// Past 50 s without a send the next event sends, taking the older records
// along; nothing goes out without an event.
TEST_F(StatsTest, EventsPastFiftySecondsSendWhatIsPending) {
  ASSERT_TRUE(Load()) << h_.messages();
  auto f = MakeFlow();
  Event(UPDATE_AGG, f.get(), 1);
  clock_.advance_sec(50);
  Event(DELETE_AGG, f.get(), 2);
  EXPECT_TRUE(endpoint_.frames.empty());
  // Elapsed time counts in whole seconds: 50.999 s still counts as 50, so the first send comes at
  // 51 s.
  clock_.advance_msec(999);
  Event(DELETE_AGG, f.get(), 3);
  EXPECT_TRUE(endpoint_.frames.empty());
  clock_.advance_msec(1);
  Event(DELETE_AGG, f.get(), 4);
  ASSERT_EQ(endpoint_.frames.size(), 1u);
  const OstrelStats::Container sent = endpoint_.Container(0);
  ASSERT_EQ(sent.flowstatsmsgs_size(), 4);
  EXPECT_EQ(sent.flowstatsmsgs(0).flowid(), 1u);
  EXPECT_EQ(sent.flowstatsmsgs(3).flowid(), 4u);
  // The interval starts again from this send.
  clock_.advance_sec(50);
  // Only 50 s have passed since the send, which is not past the interval, so nothing new goes out.
  Event(DELETE_AGG, f.get(), 5);
  EXPECT_EQ(endpoint_.frames.size(), 1u);
}

// A container of exactly 32768 bytes goes out as a 32770-byte payload; one
// byte more is dropped whole with a line. Firewall records alone are framed
// like any other container.
TEST_F(StatsTest, FramesHoldTheContainerBehindItsLength) {
  ASSERT_TRUE(Load()) << h_.messages();
  auto fill_to = [&](size_t size) {
    OstrelStats::Container* c = stats_->mutable_pending();
    c->Clear();
    FlowRecord* r = c->add_flowstatsmsgs();
    r->set_flowid(1);
    // Shrinks the hostname one byte at a time from `size` until the encoded container is exactly
    // `size` bytes. Each step also shortens the length fields, so equality is reached a little
    // below `size`.
    for (size_t text = size; c->ByteSizeLong() != size; --text) {
      ASSERT_GT(text, 0u);
      r->set_hostname(std::string(text, 'h'));
    }
  };
  fill_to(32768);
  const std::string wire = stats_->pending().SerializeAsString();
  stats_->send_flow_stats_messages();
  ASSERT_EQ(endpoint_.frames.size(), 1u);
  EXPECT_EQ(endpoint_.frames[0].size(), 32770u);
  // 32768 is 0x8000, written big-endian in the prefix.
  EXPECT_EQ(endpoint_.frames[0].substr(0, 2), std::string("\x80\x00", 2));
  EXPECT_EQ(endpoint_.frames[0].substr(2), wire);

  fill_to(32769);
  stats_->send_flow_stats_messages();
  // The oversized container is dropped rather than split, and it is still cleared.
  EXPECT_EQ(endpoint_.frames.size(), 1u);
  EXPECT_EQ(stats_->pending().flowstatsmsgs_size(), 0);
  EXPECT_NE(log_.text().find("OstrelStats::send_flow_stats_messages flowstats message too big: "
                             "32769"),
            std::string::npos);

  Packet* p = MakePacket(BuildIPv4(Shape(17, "10.0.0.1", 5353, kServer, 53)));
  Event(UPDATE_FW, nullptr, 0, p);
  p->release();
  stats_->send_flow_stats_messages();
  ASSERT_EQ(endpoint_.frames.size(), 2u);
  const OstrelStats::Container fw = endpoint_.Container(1);
  // A container holding only firewall records is framed the same way.
  EXPECT_EQ(fw.flowstatsmsgs_size(), 0);
  ASSERT_EQ(fw.fwstatsmsg_size(), 1);
  EXPECT_EQ(fw.fwstatsmsg(0).dstport(), 53u);
}

// A send that reaches no client still clears the container and counts as
// a send.
TEST_F(StatsTest, WithoutAClientRecordsAreSerialisedAndCleared) {
  ASSERT_TRUE(Load()) << h_.messages();
  stats_->set_endpoint(nullptr);  // the IPC server's, which is not running
  ASSERT_FALSE(TarnIPCServer::GetInstance().endpoint().isRunning());
  auto f = MakeFlow();
  Event(UPDATE_AGG, f.get());
  // 60 s past load makes DELETE_AGG send. The failed send still clears the container and moves
  // last_send_.
  clock_.advance_sec(60);
  Event(DELETE_AGG, f.get());
  EXPECT_EQ(Pending().flowstatsmsgs_size(), 0);
  EXPECT_EQ(stats_->last_send_time(), Timestamp::now());
  // ret 0 is the endpoint's result for a send that reached no client.
  EXPECT_NE(log_.text().find("Oststats: sent stats - ret 0 len:"), std::string::npos);
}

// A client of the IPC endpoint, registered under `name`.
class StatsClient {
 public:
  StatsClient(uint16_t port, const std::string& name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If connect fails, joined_ stays false and the socket is closed by the destructor.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    // A text behind the handshake reaches the listener only once the client
    // is registered under its name.
    std::string hello = cxComBuildClientHandshake(0, cxComTlv(kCxComTlvClientName, name));
    // The text queued behind the handshake lets the test wait for the listener's message event as
    // a sign that the client is registered.
    cxComAppendFramedText(&hello, "hello");
    if (::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
      return;
    const std::string ack = Read(kCxComHandshakeAck.size(), 5000);
    // The client counts as joined only if the ack arrives in full within 5 s and matches byte for
    // byte.
    joined_ = ack.size() == kCxComHandshakeAck.size() &&
              std::memcmp(ack.data(), kCxComHandshakeAck.data(), ack.size()) == 0;
  }
  ~StatsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool joined() const { return joined_; }
  // Exactly `size` bytes, or what came within `wait_ms`.
  std::string Read(size_t size, int wait_ms) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (out.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buffer[4096];
      // Never reads past `size`, so the bytes of a following frame stay in the socket.
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool joined_ = false;
};

// Only the client registered as "OstStats" gets the frames, whole: the
// endpoint's 4-byte length, the 2-byte length and the container.
TEST_F(StatsTest, OnlyTheStatisticsClientGetsTheFrames) {
  ASSERT_TRUE(Load()) << h_.messages();
  stats_->set_endpoint(nullptr);
  // The endpoint admits clients by the program /proc says holds them.
  testing_support::PlantProcess(platform::sysroot(), ::getpid(),
                                testing_support::BesideThisProgram("zevudi"));
  CXCom2RecordingListener listener;
  CCXCom2& endpoint = TarnIPCServer::GetInstance().endpoint();
  ASSERT_TRUE(endpoint.startServer("127.0.0.1", 0, &listener));
  // Stops the endpoint on every exit from the test, including a failed ASSERT.
  struct Stop {
    CCXCom2& e;
    ~Stop() { e.stop(); }
  } stop{endpoint};
  while (endpoint.boundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  StatsClient other(endpoint.boundPort(), "OstStatsX");
  StatsClient client(endpoint.boundPort(), "OstStats");
  ASSERT_TRUE(other.joined() && client.joined());
  // Waits for the message event so that registration has finished before anything is sent.
  ASSERT_TRUE(listener.waitFor(CXCom2Event::kMessage, 2));

  // A container with a single flow record whose flowid is 1 encodes to 4 bytes.
  stats_->mutable_pending()->add_flowstatsmsgs()->set_flowid(1);
  stats_->send_flow_stats_messages();
  // Endpoint length 6, element length 4, then the 4 container bytes: 10 bytes in all.
  EXPECT_EQ(client.Read(10, 5000), std::string("\x00\x00\x00\x06\x00\x04\x0A\x02\x08\x01", 10));
  EXPECT_NE(log_.text().find("Oststats: sent stats - ret 1 len:6 ns:400"), std::string::npos);
  // The send wrote to every matching client before it returned.
  EXPECT_EQ(other.Read(1, 100), "");
}

}  // namespace
