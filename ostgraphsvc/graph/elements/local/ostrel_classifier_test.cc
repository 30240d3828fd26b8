/*
 * Tests push one crafted IPv4 packet at a time from a test source, with a message type, a decap
 * mark annotation and an optional capture record. Each check reads which input of a seven-input
 * test sink received the packet, and -1 means it was dropped. Every check also requires the sink
 * to be empty afterwards, so a duplicate or stray packet fails. A last test loads the shipped
 * example work directory's graph and checks its elements, its application maps and its log.
 */
#include "ostgraphsvc/graph/elements/local/ostrel_classifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "graph/confparse.h"
#include "graph/packet.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/local/capture_record.h"
#include "platform/divert/divert.h"
#include "tests/support/graph_harness.h"
#include "tests/support/registry_values.h"
#include "tests/support/started_log.h"

namespace {

using testing_support::BuildIPv4;
using testing_support::GraphHarness;
using testing_support::MakePacket;
using testing_support::PacketSpec;

using Bytes = std::vector<uint8_t>;

// Which capture record a test packet gets: none, inbound (flags 0) or outbound.
enum Where { kNone, kIn, kOut };

// `options` adds that many option bytes, so 4 gives the 24-byte header that later cases use.
Bytes Shape(uint8_t protocol, const char* src, const char* dst, uint16_t dport = 80,
            size_t options = 0) {
  PacketSpec shape;
  shape.protocol = protocol;
  shape.src = src;
  shape.dst = dst;
  shape.dport = dport;
  shape.ip_options = options;
  return BuildIPv4(shape);
}

// Cuts the datagram to `total` bytes, total length field included.
Bytes Cut(Bytes b, size_t total) {
  b.resize(total);
  // Total length is big-endian at bytes 2 and 3: cutting to 28 writes 0x00 and 0x1C.
  b[2] = static_cast<uint8_t>(total >> 8);
  b[3] = static_cast<uint8_t>(total);
  return b;
}

Bytes With(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

// Classifier output i feeds sink input i, so the sink input holding a packet names the output it
// left on.
constexpr char kGraph[] =
    "src :: TestSource; sink :: TestSink; src -> cls :: OstrelL3Classifier;\n"
    "cls[0] -> [0]sink; cls[1] -> [1]sink; cls[2] -> [2]sink; cls[3] -> [3]sink;\n"
    "cls[4] -> [4]sink; cls[5] -> [5]sink; cls[6] -> [6]sink;\n";

// The output a packet left on, or -1 when none holds it.
int Sorted(GraphHarness& h, int ports) {
  // Stops at the first input holding a packet and frees it; callers then check that the sink is
  // empty, which catches a packet sent out twice.
  for (int port = 0; port < ports; ++port) {
    if (Packet* p = h.Take("sink", port)) {
      p->release();
      return port;
    }
  }
  return -1;
}

// With kIn or kOut the packet also gets a capture record on interface index 3, and only the
// outbound flag tells the two apart.
Packet* Make(const Bytes& bytes, uint8_t type, Where where, uint32_t mark = 0) {
  Packet* p = MakePacket(bytes);
  p->set_msgtype(type);
  p->set_decap_mark_anno(mark);
  if (where != kNone) {
    WINDIVERT_ADDRESS record{};
    record.Flags = where == kOut ? WINDIVERT_ADDRESS_OUTBOUND : 0;
    record.IfIdx = 3;
    set_capture_record(p, record);
  }
  return p;
}

TEST(OstrelL3ClassifierTest, SortsByTypeMarkAndHeader) {
  GraphHarness h;
  ASSERT_TRUE(h.Load(kGraph)) << h.messages();
  const Bytes tcp = Shape(6, "192.168.1.10", "192.0.2.1");
  const Bytes udp = Shape(17, "192.168.1.10", "192.0.2.1", 53);
  // DHCP behind a 24-byte IPv4 header (four NOP options).
  Bytes dhcp24 = Shape(17, "192.168.1.1", "192.168.1.10", 68, 4);
  // Options that read like a UDP header to port 68 at offset 20, before a
  // real one to port 53 whose source port would pass for a UDP length there.
  Bytes fake_dhcp24 = Shape(17, "192.168.1.10", "192.0.2.1", 53, 4);
  // Bytes 20-23 become ports 0x0044 and 0x0044 (68, 68) and bytes 24-25 (the real source port)
  // become 8. Read at offset 20, they would look like DHCP with UDP length 8. Only a classifier
  // that locates the header by the IHL finds the real one at 24, to port 53.
  fake_dhcp24[20] = 0x00, fake_dhcp24[21] = 0x44, fake_dhcp24[22] = 0x00, fake_dhcp24[23] = 0x44;
  fake_dhcp24[24] = 0x00, fake_dhcp24[25] = 0x08;
  // A later fragment: its first bytes are data, not a UDP header.
  Bytes tail_fragment = Cut(Shape(17, "192.168.1.10", "192.0.2.1", 68), 24);
  // Bytes 6-7 hold flags and fragment offset, and 0x00B9 makes the offset nonzero. With only four
  // bytes after a 20-byte header, the datagram is too short for a UDP header, yet it must still
  // pass.
  tail_fragment[6] = 0x00, tail_fragment[7] = 0xB9;
  // Port 68 would make this local DHCP, but its UDP length disagrees with the datagram, so the
  // case expects the inbound output 1 rather than 0.
  Bytes long_udp_length = Shape(17, "192.0.2.1", "192.168.1.10", 68);
  long_udp_length[24] = 0x01;  // UDP length 256 + 8, past the datagram
  struct Case {
    const char* name;
    Bytes bytes;
    uint8_t type;
    Where where;
    uint32_t mark;
    int output;
  };
  // Outputs as these cases assign them: 0 local (DHCP, IGMP, multicast, limited broadcast), 1
  // inbound, 2 overlay, 3 outbound, 4 commands, 5 state ticks, and 6 types 1 and 2 with the decap
  // mark. Command types win over the mark.
  const Case cases[] = {
      {"stop command with the mark", tcp, 6, kNone, kDecapMark, 4},
      {"reconfigure command", tcp, 4, kNone, 0, 4},
      {"start command", tcp, 5, kIn, 0, 4},
      {"set fail open", tcp, 17, kNone, 0, 4},
      {"set dc unmanaged", tcp, 22, kNone, 0, 4},
      {"decapsulated overlay packet", tcp, 2, kNone, kDecapMark, 6},
      {"decapsulated captured packet", tcp, 1, kOut, kDecapMark, 6},
      {"overlay packet", tcp, 2, kNone, 0, 2},
      {"state tick", Bytes{'i', 'o', 'm', 0}, 3, kNone, 0, 5},
      {"made in the graph, no record", tcp, 0, kNone, 0, -1},
      {"type 23 is not a command", tcp, 23, kNone, 0, -1},
      {"outbound tcp", tcp, 1, kOut, 0, 3},
      {"inbound tcp", Shape(6, "192.0.2.1", "192.168.1.10"), 1, kIn, 0, 1},
      {"dhcp reply in", Shape(17, "192.168.1.1", "192.168.1.10", 68), 1, kIn, 0, 0},
      {"dhcp request out", Shape(17, "192.168.1.10", "192.168.1.1", 67), 1, kOut, 0, 0},
      {"dhcp behind a 24-byte header", dhcp24, 1, kIn, 0, 0},
      {"options are not the udp header", fake_dhcp24, 1, kOut, 0, 3},
      {"udp length past the datagram", long_udp_length, 1, kIn, 0, 1},
      {"udp of 28 bytes", Cut(udp, 28), 1, kOut, 0, 3},
      {"udp of 27 bytes", Cut(udp, 27), 1, kOut, 0, -1},
      {"udp of 31 bytes, 24-byte header", Cut(Shape(17, "192.168.1.10", "192.0.2.1", 68, 4), 31), 1,
       kOut, 0, -1},
      {"udp of 32 bytes, 24-byte header", Cut(Shape(17, "192.168.1.10", "192.0.2.1", 53, 4), 32), 1,
       kOut, 0, 3},
      {"short later fragment is kept", tail_fragment, 1, kOut, 0, 3},
      {"igmp", Shape(2, "192.168.1.10", "224.0.0.22"), 1, kOut, 0, 0},
      {"echo to a unicast address", Shape(1, "192.168.1.10", "192.0.2.1"), 1, kOut, 0, 3},
      {"echo to 224.0.0.1", Shape(1, "192.168.1.10", "224.0.0.1"), 1, kOut, 0, 0},
      {"multicast source", Shape(6, "239.1.2.3", "192.168.1.10"), 1, kIn, 0, 0},
      {"limited broadcast", Shape(17, "192.168.1.10", "255.255.255.255", 9), 1, kOut, 0, 0},
      {"under 20 bytes", Bytes(tcp.begin(), tcp.begin() + 19), 1, kOut, 0, -1},
      {"version 6", With(tcp, 0, 0x65), 1, kOut, 0, -1},
      {"header length 16", With(tcp, 0, 0x44), 1, kOut, 0, -1},
      {"total length past the data", With(tcp, 3, static_cast<uint8_t>(tcp[3] + 1)), 1, kOut, 0,
       -1},
      {"total length under the header", With(With(tcp, 2, 0), 3, 19), 1, kOut, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The UDP size cases pin the minimum at header plus 8: 20 + 8 = 28 passes and 27 drops, while
    // 24 + 8 = 32 passes and 31 drops. Header cases drop version 6, an IHL of 4 words (0x44, 16
    // bytes), and a total length above the buffer or under 20.
    h.Push("src", Make(c.bytes, c.type, c.where, c.mark));
    EXPECT_EQ(Sorted(h, 7), c.output);
    EXPECT_EQ(h.Count("sink"), 0u);
  }
}

// The command packet carries the same echo bytes as the first push, so a count of exactly two
// "ICMP from" lines shows it was not logged.
TEST(OstrelL3ClassifierTest, LogsIcmpWithAddressesAndLength) {
  testing_support::StartedLog log(0);
  GraphHarness h;
  ASSERT_TRUE(h.Load(kGraph)) << h.messages();
  const Bytes echo = Shape(1, "192.168.1.10", "192.0.2.1");
  h.Push("src", Make(echo, 1, kOut));
  EXPECT_EQ(Sorted(h, 7), 3);
  h.Push("src", Make(Shape(1, "192.168.1.10", "224.0.0.1"), 1, kOut));
  EXPECT_EQ(Sorted(h, 7), 0);
  // Sorted before the log line: commands and local-only IGMP are not logged.
  h.Push("src", Make(echo, 4, kOut));
  EXPECT_EQ(Sorted(h, 7), 4);
  const std::string text = log.text();
  EXPECT_NE(text.find("OstrelL3Classifier ICMP from 192.168.1.10 ==> 192.0.2.1, len " +
                      std::to_string(echo.size())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("OstrelL3Classifier ICMP from 192.168.1.10 ==> 224.0.0.1"),
            std::string::npos);
  size_t lines = 0;
  // Each search resumes one byte past the last hit, so every occurrence counts once.
  for (size_t at = text.find("ICMP from"); at != std::string::npos;
       at = text.find("ICMP from", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
}

// A graph may leave later outputs unconnected; what would go there is freed.
TEST(OstrelL3ClassifierTest, FreesPacketsForUnconnectedOutputs) {
  GraphHarness h;
  ASSERT_TRUE(
      h.Load("src :: TestSource; sink :: TestSink; src -> cls :: OstrelL3Classifier;\n"
             "cls[0] -> [0]sink; cls[1] -> [1]sink;\n"))
      << h.messages();
  const Bytes tcp = Shape(6, "192.168.1.10", "192.0.2.1");
  // The type 6 command (output 4) and the outbound TCP (output 3) both go to unconnected outputs
  // and are freed; only the inbound packet reaches sink input 1.
  h.Push("src", Make(tcp, 6, kNone));
  h.Push("src", Make(tcp, 1, kOut));
  h.Push("src", Make(tcp, 1, kIn));
  EXPECT_EQ(Sorted(h, 2), 1);
  EXPECT_EQ(h.Count("sink"), 0u);
}

// Outbound captured packets go to output 0 and inbound ones to 1, and a packet without a capture
// record is freed; loading accepts the argument the graph passes.
TEST(OstDirMuxTest, SplitsByDirectionAndFreesPacketsWithoutRecord) {
  GraphHarness h;
  ASSERT_TRUE(
      h.Load("src :: TestSource; sink :: TestSink; src -> mux :: OstDirMux(ignored);\n"
             "mux[0] -> [0]sink; mux[1] -> [1]sink;\n"))
      << h.messages();
  const Bytes tcp = Shape(6, "192.168.1.10", "192.0.2.1");
  struct Case {
    const char* name;
    Where where;
    int output;
  };
  const Case cases[] = {{"outbound", kOut, 0}, {"inbound", kIn, 1}, {"no record", kNone, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.Push("src", Make(tcp, 1, c.where));
    EXPECT_EQ(Sorted(h, 2), c.output);
    EXPECT_EQ(h.Count("sink"), 0u);
  }
}

// The shipped work directory's graph loads through the framework with no
// warning or error, from either the graph reader or the elements.
TEST(ExampleWorkDirTest, GraphLoadsCleanly) {
  // Canonical: work files are opened without following links or "..".
  const std::string workdir =
      std::filesystem::canonical(std::string(DOVADOD_TEST_DATA) + "/../../examples/workdir");
  testing_support::StartedLog log(CXLOG_FMT_LEVEL_NUMBER);
  // Set before the harness is built and cleared after its scope, so the graph's work files resolve
  // under the example directory while it loads.
  set_config_directory(workdir.c_str());
  {
    GraphHarness h;  // its own root, so the setting goes in after it
    testing_support::SetRegText("SOFTWARE\\Corvex\\tarn", "workdir", workdir);
    EXPECT_TRUE(h.LoadFile(workdir + "/ostrel.graph"));
    EXPECT_EQ(h.messages(), "");
    ASSERT_NE(h.Find("fromdevice"), nullptr);
    ASSERT_NE(h.Find("classifier"), nullptr);
    // Seven outputs, the same count the first test exercises through kGraph.
    EXPECT_EQ(h.Find("classifier")->noutputs(), 7);
    for (const char* name :
         {"ostOverlay", "ostOverlayMsg", "ostpolicy", "ostFirewall", "rt", "snatmap", "snatdemux",
          "nat/iprw", "nat/icmprw", "icmperr", "ctl", "reconf", "console", "user", "stats"}) {
      EXPECT_NE(h.Find(name), nullptr) << name;
    }
    // The flow element names applications from the shipped maps.
    auto* agg = static_cast<AggregateIPFlows*>(h.Find("agg")->cast("AggregateIPFlows"));
    ASSERT_NE(agg, nullptr);
    ASSERT_NE(agg->app_category_map(), nullptr);
    EXPECT_STREQ(agg->category_name(agg->app_category(agg->web_app_id())), "Web");
    EXPECT_STREQ(agg->category_name(agg->app_category(agg->unclassified_app_id())), "Unspecified");
    EXPECT_NE(agg->unclassified_app_id(), 0);
    EXPECT_STREQ(agg->category_name(agg->app_category(7)), "Web");  // HTTP
  }
  // Cleared so that later tests don't resolve work files under the example directory.
  set_config_directory(nullptr);
  // Entries read " <process tag> <level> ...": critical 1, error 2, warning
  // 3; a message of several lines (the policy rows) goes on in lines without
  // the tag. The overlay file names no hub, which the overlay reports once.
  std::istringstream in(log.text());
  int entries = 0;
  int no_hubs = 0;
  // The hub message is counted on its own. Other lines are parsed as tag then level, and lines
  // without the process tag, which are continuations of multi-line messages, are skipped.
  for (std::string line; std::getline(in, line);) {
    if (line.find("no hubs available to connect") != std::string::npos) {
      ++no_hubs;
      continue;
    }
    std::istringstream fields(line);
    std::string tag;
    int level = 0;
    fields >> tag >> level;
    if (tag != "vedororore") continue;
    ++entries;
    EXPECT_GE(level, CXLOG_INFO) << line;
  }
  // At least one tagged entry must appear, so an empty or misformatted log can't pass vacuously.
  EXPECT_GT(entries, 0);
  EXPECT_EQ(no_hubs, 1);
}

}  // namespace
