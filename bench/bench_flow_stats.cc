// The flow statistics send path: a container of about 16 KB (80 flow
// records shaped as the statistics element fills them) sized, serialised and
// framed into the element's own 32,770-byte buffer (OstrelStats::frame),
// against SerializeToString of the same container into a new std::string,
// in the same run. Each figure is the fastest of five repetitions. Ends
// with the targets: at most 1.0x the baseline, at most 50 us, and no
// allocation per frame once warm.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/counting_new.h"
#include "bench/ratio_reporter.h"
#include "ostgraphsvc/graph/elements/analysis/ostrel_stats.h"

namespace {

// The fastest of these repetitions is the one the reporter keeps, and main builds the "/repeats:5"
// names it files them under.
constexpr int kRepetitions = 5;

// Records are appended until the container's serialised size first reaches kSendThreshold.
// ByteSizeLong is recomputed on every pass, so the number of records is whatever that takes, and
// main prints it.
OstrelStats::Container FilledContainer() {
  OstrelStats::Container c;
  for (uint32_t i = 0; c.ByteSizeLong() < OstrelStats::kSendThreshold; ++i) {
    OstrelStats::FlowRecord* r = c.add_flowstatsmsgs();
    r->set_flowid(100000 + i);
    // Every third record (i = 1, 4, 7, …) is a delete message; the others keep the default type.
    if (i % 3 == 1) r->set_fmsgtype(OstrelStats::FlowRecord::DELETE_FLOW);
    // Even i gives a TCP record (protocol 6, overlay set, handshake times). Odd i gives UDP
    // (protocol 17) with zero handshake times.
    const bool tcp = i % 2 == 0;
    r->set_proto(tcp ? 6 : 17);
    r->set_srcmac(std::string(6, '\0'));
    r->set_dstmac(std::string(6, '\0'));
    r->set_srcip4(0x0100000Au + (i << 24));
    r->set_dstip4(0x096433C6u);
    r->set_srcport(40000 + i);
    r->set_dstport(443);
    r->set_isoverlay(i % 2 == 0);
    r->set_linkid(0x10002);
    r->set_pathid(0x10002);
    r->set_priority(2);
    r->set_traffic_class(4);
    r->set_appid(91);
    r->set_catid(5);
    r->set_direction(2);
    r->set_txpkts(12 + i);
    r->set_rxpkts(20 + i);
    r->set_txbytes(1500 * (12 + i));
    r->set_rxbytes(9000 * (20 + i));
    r->set_txduppkts(0);
    r->set_txdupbytes(0);
    // TCP flows carry their handshake times, the others zeros.
    r->set_tcpsynts(tcp ? 1700000000123456789ull : 0);
    r->set_tcpsynackts(tcp ? 1700000000133456789ull : 0);
    r->set_tcpackts(tcp ? 1700000000143456789ull : 0);
    r->set_tcpfints(0);
    r->set_tcprstts(0);
    r->set_tcppushts(0);
    r->set_evttime(1700000050);
    r->set_tsfirstpkt(1700000000123ull);
    r->set_tslastpkt(1700000049876ull);
    r->set_iftx("WAN");
    r->set_ifrx("LAN");
    r->set_overlayiptx(0x01004064);
    r->set_overlayiprx(0x0A004064);
    // Host names differ per record ("cdn0.example.com", "cdn1.example.com", …), so their lengths
    // grow with the digits of i.
    r->set_hostname("cdn" + std::to_string(i) + ".example.com");
    r->set_appname(tcp ? "TLS" : "QUIC");
    r->set_catname("Web");
    r->set_class_("bulk");
    r->set_queue("medium");
    r->set_policy("allow-http-https");
    r->set_vedororore_procname("browser");
  }
  return c;
}

// The container is built once, on first call, and shared by both benchmarks and by main's
// printout, so building it is never part of a timed loop.
const OstrelStats::Container& Container() {
  static const OstrelStats::Container c = FilledContainer();
  return c;
}

// This is -1 until the frame benchmark runs, then the highest allocations per frame over its
// repetitions. Any value other than 0, -1 included, reports the target as missed.
double g_frame_allocations = -1;

void BM_FrameIntoElementBuffer(benchmark::State& state) {
  const OstrelStats::Container& c = Container();
  std::string buffer;
  // Reserving the largest frame up front means the buffer never has to grow inside the loop.
  buffer.reserve(OstrelStats::kMaxFrame);
  // This untimed call happens before the allocation count is read, so any first-use allocations
  // are not charged to the loop.
  OstrelStats::frame(c, c.ByteSizeLong(), &buffer);  // warm
  const long before = bench_heap_allocations();
  for (auto _ : state) {
    OstrelStats::frame(c, c.ByteSizeLong(), &buffer);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  // This is an average: for example, 3 allocations over 1,000 iterations gives 0.003, which main
  // prints with three decimals.
  const double per = static_cast<double>(bench_heap_allocations() - before) /
                     static_cast<double>(state.iterations());
  state.counters["allocs/iter"] = per;
  state.counters["records"] = c.flowstatsmsgs_size();
  state.counters["bytes"] = static_cast<double>(buffer.size());
  // Keeping the maximum across repetitions means a single repetition that allocates is enough to
  // miss the target.
  if (g_frame_allocations < 0 || per > g_frame_allocations) g_frame_allocations = per;
}
BENCHMARK(BM_FrameIntoElementBuffer)->Repetitions(kRepetitions);

void BM_SerializeToNewString(benchmark::State& state) {
  const OstrelStats::Container& c = Container();
  for (auto _ : state) {
    // A fresh string each iteration makes the baseline pay its allocation every time.
    std::string out;
    c.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SerializeToNewString)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  // For example, this yields "BM_FrameIntoElementBuffer/repeats:5", the name under which a
  // benchmark with Repetitions(5) is reported.
  const std::string suffix = "/repeats:" + std::to_string(kRepetitions);
  const std::string ours = "BM_FrameIntoElementBuffer" + suffix;
  const std::string baseline = "BM_SerializeToNewString" + suffix;
  std::map<std::string, double> nanos;
  const int rc = bench::RunWithRatios(argc, argv, {{ours, baseline}}, &nanos);
  // If either figure is missing, for example because a filter left one benchmark out, no targets
  // are printed.
  if (rc != 0 || nanos.count(ours) == 0 || nanos.count(baseline) == 0) return rc;
  // For example, 12,000 ns against 15,000 ns gives 0.80x, which is met.
  const double ratio = nanos[ours] / nanos[baseline];
  // For example, 12,000 ns becomes 12.00 us.
  const double micros = nanos[ours] / 1000;
  auto verdict = [](bool met) { return met ? "met" : "missed"; };
  std::printf("\ncontainer: %d records, %zu bytes\n", Container().flowstatsmsgs_size(),
              Container().ByteSizeLong());
  std::printf("target: flow statistics frame at most 1.0x SerializeToString: %.2fx %s\n", ratio,
              verdict(ratio <= 1.0));
  std::printf("target: flow statistics frame of 16 KB at most 50 us: %.2f us %s\n", micros,
              verdict(micros <= 50));
  std::printf("target: flow statistics frame allocates nothing once warm: %.3f per frame %s\n",
              g_frame_allocations, verdict(g_frame_allocations == 0));
  return 0;
}
