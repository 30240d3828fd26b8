// Captured DNS, HTTP and TLS exchanges and generated RTP streams
// (tests/data/pcap, made by make_pcaps.sh there) replayed through the flow
// element with detection: each flow's application and host name equal what
// the reference classifier reported for the same file (expected.txt), the
// flow's host is the server name for all but DNS, and nothing enters the
// host cache (DNS, HTTP and TLS are never cached; RTP names no host).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "graph/confparse.h"
#include "graph/packet.h"
#include "ostgraphsvc/failclose/fail_close_mgr.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/analysis/analysis_test_support.h"
#include "ostgraphsvc/graph/elements/local/capture_record.h"
#include "ostgraphsvc/graph/elements/policy/ost_policy.h"
#include "platform/fs/paths.h"
#include "tests/support/graph_harness.h"
#include "tests/support/started_log.h"
#include "tests/support/temp_root.h"
#include "tools/pcapgen/pcap_file.h"

namespace {

using Flow = AggregateIPFlows::StatFlowInfo;

const std::string kPcapDir = std::string(DOVADOD_TEST_DATA) + "/pcap/";

uint32_t NoRoute(uint32_t, platform::BestRoute*) { return 1168; }
bool NoOwner(const sockaddr*, uint8_t, std::string*, uint32_t*, bool) { return false; }

struct Expected {
  int32_t app_id = 0;
  std::string host;
};

// "PROTO CLIENT:PORT SERVER:PORT" -> the reference's answer, for one file.
std::map<std::string, Expected> ExpectedFlows(const std::string& file) {
  std::map<std::string, Expected> out;
  std::ifstream in(kPcapDir + "expected.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, proto, client, server, host;
    Expected e;
    if (!(fields >> name >> proto >> client >> server >> e.app_id >> host)) {
      ADD_FAILURE() << "bad line: " << line;
      continue;
    }
    if (name != file) continue;
    e.host = host == "-" ? "" : host;
    out[proto + " " + client + " " + server] = e;
  }
  return out;
}

std::string Endpoint(const uint8_t* address, const uint8_t* port) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port[0] << 8 | port[1]);
}

class ReplayTest : public ::testing::TestWithParam<const char*> {
 protected:
  ReplayTest() : work_(analysis_test::FlowWorkDirectory()) {}
  ~ReplayTest() override { set_config_directory(nullptr); }

  testing_support::StartedLog log_{0};
  testing_support::FakeClock clock_;
  testing_support::GraphHarness h_;
  std::string work_;
};

TEST_P(ReplayTest, FlowsAreDetectedAsTheReferenceDetectsThem) {
  const std::string file = GetParam();
  const std::map<std::string, Expected> expected = ExpectedFlows(file);
  ASSERT_FALSE(expected.empty()) << "no flow of " << file << " in expected.txt";
  ASSERT_TRUE(
      h_.Load(std::string(analysis_test::kFlowNeighbours) +
              "src :: TestSource; sink :: TestSink; src -> agg :: AggregateIPFlows(REAP 7200); "
              "agg[0] -> [0]sink; agg[1] -> [1]sink;"))
      << h_.messages();
  auto* agg = static_cast<AggregateIPFlows*>(h_.Find("agg"));
  ASSERT_NE(agg, nullptr);
  agg->set_best_route_lookup(NoRoute);
  agg->set_flow_owner_lookup(NoOwner);
  static_cast<OstPolicy*>(h_.Find("ostpolicy"))->set_tunnel_started(true);

  pcapfile::Reader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(kPcapDir + file, &error)) << error;
  pcapfile::Record rec;
  // The capturing host is the first packet's sender: its packets go out.
  uint32_t local = 0;
  bool first = true;
  // Each flow by its first packet's "PROTO SRC:PORT DST:PORT", and by
  // either direction's tuple to find that name again.
  std::map<std::string, std::string> names;
  std::map<std::string, Flow*> flows;
  while (reader.Next(&rec, &error)) {
    const uint8_t* ip = rec.ip;
    const size_t hl = size_t{ip[0] & 0x0Fu} * 4;
    ASSERT_GE(rec.length, hl + 4);
    uint32_t src;
    std::memcpy(&src, ip + 12, 4);
    if (first) local = src;
    first = false;
    const std::string proto = ip[9] == 6 ? "tcp" : ip[9] == 17 ? "udp" : std::to_string(ip[9]);
    const std::string a = Endpoint(ip + 12, ip + hl), b = Endpoint(ip + 16, ip + hl + 2);
    const std::string name =
        names.emplace(proto + " " + a + " " + b, proto + " " + a + " " + b).first->second;
    names.emplace(proto + " " + b + " " + a, name);

    Packet* p = testing_support::MakePacket(std::vector<uint8_t>(ip, ip + rec.length));
    p->set_msgtype(1);
    p->set_timestamp(Timestamp::make_nsec(rec.usec * 1000));
    clock_.set_msec(rec.usec / 1000);
    WINDIVERT_ADDRESS record{};
    record.Flags = src == local ? WINDIVERT_ADDRESS_OUTBOUND : 0;
    set_capture_record(p, record);
    h_.Push("src", p);
    for (int port = 0; port < 2; ++port) {
      while (Packet* out = h_.Take("sink", port)) {
        Flow* f = agg->record(out->flow_index_anno());
        if (f != nullptr) flows[name] = f;
        out->release();
      }
    }
  }
  ASSERT_EQ(error, "");

  ASSERT_EQ(flows.size(), expected.size());
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(flows.count(name), 1u);
    const Flow* f = flows[name];
    EXPECT_EQ(f->detection.app_id, want.app_id);
    EXPECT_EQ(std::string(f->detection.first_name_text().c_str()), want.host);
    // The flow's host: the server name, but never a DNS question's.
    const std::string host(f->host.data(), f->host.length());
    EXPECT_EQ(host, want.app_id == 5 ? "" : want.host);
  }
  // The generated streams: payload type 0 is audio at any size, 96 is
  // audio at 200 bytes and video at 1200.
  const std::map<std::string, int32_t> rtp_subcategories = {
      {"udp 10.199.0.1:40000 10.199.0.2:16384", 1},
      {"udp 10.199.0.1:40002 10.199.0.2:16386", 2},
      {"udp 10.199.0.1:40004 10.199.0.2:16388", 1},
      {"udp 10.199.0.1:40006 10.199.0.2:16390", 1},
  };
  if (file == "rtp.pcap") {
    for (const auto& [name, subcategory] : rtp_subcategories)
      EXPECT_EQ(flows[name]->detection.subcategory, subcategory) << name;
  }
  EXPECT_EQ(agg->dns_cache().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pcaps, ReplayTest,
                         ::testing::Values("dns.pcap", "http.pcap", "tls.pcap", "rtp.pcap"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string n = param.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
