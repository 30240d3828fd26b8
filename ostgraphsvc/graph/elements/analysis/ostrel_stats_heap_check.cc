// OstrelStats allocates nothing per event once warm: 10,000 flow and
// firewall events, with sends along the way, after a warm-up of the same
// mix. A program of its own, since it counts every allocation of the
// process (bench/counting_new.cc replaces the global operator new).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/counting_new.h"
#include "client/lib/cxcom2/CXCom2.h"
#include "graph/confparse.h"
#include "graph/packet.h"
#include "ostgraphsvc/graph/elements/analysis/analysis_test_support.h"
#include "ostgraphsvc/graph/elements/analysis/ostrel_stats.h"
#include "platform/fs/paths.h"
#include "tests/support/graph_harness.h"
#include "tests/support/started_log.h"
#include "tests/support/temp_root.h"

namespace {

using Flow = AggregateIPFlows::StatFlowInfo;

// Counts what it is handed and checks the frame's length; keeps nothing.
class CountingEndpoint : public CCXCom2 {
 public:
  bool SendMsg(const std::string& text, const std::string&) override {
    ++frames;
    const size_t m = size_t{static_cast<uint8_t>(text[0])} << 8 | static_cast<uint8_t>(text[1]);
    if (m + 2 != text.size()) ++bad;
    return true;
  }
  long frames = 0;
  long bad = 0;
};

TEST(OstrelStatsHeap, TenThousandEventsAllocateNothingOnceWarm) {
  testing_support::StartedLog log(0);  // lines are written, as in service
  testing_support::FakeClock clock(1700000000000);
  testing_support::GraphHarness h;
  const std::string work = analysis_test::FlowWorkDirectory();
  testing_support::WriteFile(work + "category_id.json", R"([{"Id": 7, "CategoryName": "News"}])");
  ASSERT_TRUE(h.Load(std::string(analysis_test::kFlowNeighbours) +
                     "src :: TestSource; sink :: TestSink; src -> agg :: AggregateIPFlows -> sink; "
                     "stats :: OstrelStats(NOTIFIER agg);"))
      << h.messages();
  auto* stats = static_cast<OstrelStats*>(h.Find("stats"));
  CountingEndpoint endpoint;
  stats->set_endpoint(&endpoint);

  // Flows of every shape the records take: names of every length up to the
  // cut, overlay addresses, interface names, categories, custom apps.
  std::vector<std::unique_ptr<Flow>> flows;
  for (int i = 0; i < 64; ++i) {
    auto f = std::make_unique<Flow>();
    f->protocol = i % 3 == 0 ? 17 : 6;
    f->src_addr = IPAddress(htonl(0x0A000001u + i));
    f->dst_addr = IPAddress(htonl(0xC6336409u));
    f->ports = htonl(443u << 16 | (40000u + i));
    f->detection.app_id = i % 4 == 0 ? 502 : i % 4 == 1 ? 7 : i % 4 == 2 ? 450 : 399;
    f->detection.category = i % 2 == 0 ? 7 : 0;
    f->detection.first_name = String(std::string(i * 4 + 3, 'h').c_str());
    std::memset(f->process_name, 'p', static_cast<size_t>(i * 4));
    std::memcpy(f->tx_if, "WAN", 4);
    std::memcpy(f->rx_if, "LAN", 4);
    if (i % 5 == 0) f->tx_overlay_addr = IPAddress(htonl(0x64400001u));
    f->policy_index = static_cast<uint16_t>(i % 8);
    flows.push_back(std::move(f));
  }
  std::vector<Packet*> refused;
  for (uint8_t protocol : {1, 6, 17}) {
    testing_support::PacketSpec s;
    s.protocol = protocol;
    refused.push_back(testing_support::MakePacket(testing_support::BuildIPv4(s)));
  }

  auto run = [&](int events) {
    for (int i = 0; i < events; ++i) {
      Flow* f = flows[static_cast<size_t>(i) % flows.size()].get();
      f->packets[0] += 2;
      f->bytes[0] += 1400;
      switch (i % 4) {
        case 0:
          f->last_report_time = Timestamp();
          stats->notify_flow_event(static_cast<uint32_t>(i), UPDATE_AGG, f, nullptr);
          break;
        case 1:
          stats->notify_flow_event(static_cast<uint32_t>(i), NEW_AGG, f, nullptr);
          break;
        case 2:
          stats->notify_flow_event(static_cast<uint32_t>(i), DELETE_AGG, f, nullptr);
          break;
        default:
          stats->notify_flow_event(0, UPDATE_FW, nullptr, refused[static_cast<size_t>(i) % 3]);
          break;
      }
      if (i % 1000 == 999) clock.advance_sec(51);  // the interval rule too
    }
  };
  run(30000);
  const long frames_before = endpoint.frames;
  const long before = bench_heap_allocations();
  run(10000);
  const long allocations = bench_heap_allocations() - before;
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(endpoint.frames - frames_before, 10);
  EXPECT_EQ(endpoint.bad, 0);
  for (Packet* p : refused) p->release();
  set_config_directory(nullptr);
}

}  // namespace
