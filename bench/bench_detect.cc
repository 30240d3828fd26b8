// The flow element with application detection on every packet of a capture
// file (bench/detect_bench.sh makes one with tools/pcapgen and names it in
// BENCH_DETECT_PCAP): a fresh element per run, no policy rows, packets made
// from the file's bytes as the capture makes them from a batch. Reports
// packets per second and ns per packet; the baseline, the reference
// classifier reading the same file, runs in the script, which prints the
// ratio.
//
// With BENCH_DETECT_FLOWS set, the flows' application ids after the last
// run go to that file, one "PROTO A:PORT B:PORT APP_ID" line per flow
// (endpoints in the order of the flow's first packet), for the script's
// agreement count.
//
// The owner lookup is a no-op here: it reads /proc once per flow and is
// measured on its own (bench_flow_owner).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graph/confparse.h"
#include "graph/packet.h"
#include "graph/timestamp.h"
#include "ostgraphsvc/failclose/fail_close_mgr.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/analysis/analysis_test_support.h"
#include "platform/fs/paths.h"
#include "tests/support/graph_harness.h"
#include "tests/support/temp_root.h"
#include "tools/pcapgen/pcap_file.h"

namespace {

uint32_t NoRoute(uint32_t, platform::BestRoute*) { return 1168; }
bool NoOwner(const sockaddr*, uint8_t, std::string*, uint32_t*, bool) { return false; }

std::string g_pcap;

std::string Endpoint(const IPAddress& a, uint16_t port) {
  return a.to_string().c_str() + std::string(":") + std::to_string(port);
}

void WriteFlows(AggregateIPFlows* agg, const char* path) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "bench_detect: cannot write %s\n", path);
    return;
  }
  agg->for_each_flow([f](AggregateIPFlows::StatFlowInfo* fi) {
    const char* proto = fi->protocol == 6 ? "tcp" : fi->protocol == 17 ? "udp" : "other";
    std::fprintf(f, "%s %s %s %d\n", proto, Endpoint(fi->src_addr, fi->src_port).c_str(),
                 Endpoint(fi->dst_addr, fi->dst_port).c_str(), fi->detection.app_id);
  });
  std::fclose(f);
}

void BM_DetectCapture(benchmark::State& state) {
  pcapfile::Reader reader;
  std::string error;
  if (!reader.Open(g_pcap, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<pcapfile::Record> records;
  pcapfile::Record rec;
  while (reader.Next(&rec, &error)) records.push_back(rec);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  testing_support::TempRoot root;
  analysis_test::FlowWorkDirectory();

  uint64_t packets = 0;
  double seconds = 0;
  for (auto _ : state) {
    testing_support::GraphHarness h;
    if (!h.Load(std::string(analysis_test::kFlowNeighbours) +
                "src :: TestSource; "
                "src -> agg :: AggregateIPFlows(REAP 7200); agg[0] -> Discard; "
                "agg[1] -> Discard;")) {
      state.SkipWithError(h.messages().c_str());
      break;
    }
    auto* agg = static_cast<AggregateIPFlows*>(h.Find("agg"));
    agg->set_best_route_lookup(NoRoute);
    agg->set_flow_owner_lookup(NoOwner);
    const auto start = std::chrono::steady_clock::now();
    for (const pcapfile::Record& r : records) {
      Packet* p = Packet::make(0, r.ip, r.length);
      p->set_network_header(p->data(), (r.ip[0] & 0x0Fu) * 4);
      p->set_msgtype(1);
      p->set_timestamp(Timestamp::make_nsec(r.usec * 1000));
      agg->push(0, p);
    }
    const auto end = std::chrono::steady_clock::now();
    const double run = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(run);
    seconds += run;
    packets += records.size();
    if (const char* out = std::getenv("BENCH_DETECT_FLOWS"); out != nullptr && *out != '\0')
      WriteFlows(agg, out);
  }
  set_config_directory(nullptr);
  state.counters["packets"] = static_cast<double>(records.size());
  state.counters["pps"] = seconds > 0 ? static_cast<double>(packets) / seconds : 0;
  state.counters["ns_per_packet"] = packets > 0 ? seconds * 1e9 / static_cast<double>(packets) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* pcap = std::getenv("BENCH_DETECT_PCAP");
  if (pcap == nullptr || *pcap == '\0') {
    std::printf(
        "bench_detect: no capture named (BENCH_DETECT_PCAP); bench/detect_bench.sh makes "
        "one and runs this\n");
    return 0;
  }
  g_pcap = pcap;
  benchmark::RegisterBenchmark("BM_DetectCapture", BM_DetectCapture)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
