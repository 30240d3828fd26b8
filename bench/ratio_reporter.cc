/*
 * RatioReporter sits in front of the console reporter. For each benchmark name it keeps the real
 * nanoseconds per iteration of the fastest repetition, then passes every run on to be printed as
 * usual. RunWithRatios reads the colour choice from the raw arguments before benchmark::Initialize
 * removes the flags it knows. It then runs every registered benchmark through this reporter and
 * hands the figures to the caller. Last, it prints one row for each comparison whose two names
 * were both measured.
 */
#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string_view>

namespace bench {
namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as mean or median are skipped, and so is any run with no iterations,
      // which would otherwise divide by zero.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // Repetitions of one benchmark share its name: keep the fastest.
      const double nanos = run.real_accumulated_time * 1e9 / run.iterations;
      auto [at, fresh] = nanos_.emplace(run.benchmark_name(), nanos);
      if (!fresh && nanos < at->second) at->second = nanos;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& nanos() const { return nanos_; }

 private:
  std::map<std::string, double> nanos_;
};

}  // namespace

benchmark::ConsoleReporter::OutputOptions ConsoleOptions(int argc, char** argv) {
  bool color = isatty(STDOUT_FILENO) == 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view kFlag = "--benchmark_color=";
    if (arg.substr(0, kFlag.size()) != kFlag) continue;
    const std::string_view value = arg.substr(kFlag.size());
    // Only an explicit false, no or 0 turns colour off; any other value keeps what the terminal
    // check decided.
    if (value == "false" || value == "no" || value == "0") color = false;
  }
  return color ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular;
}

int RunWithRatios(int argc, char** argv, const std::vector<Comparison>& comparisons,
                  std::map<std::string, double>* nanos) {
  const auto options = ConsoleOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the program before anything is run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (nanos != nullptr) *nanos = reporter.nanos();

  std::printf("\n%-40s %-40s %10s %12s\n", "ours", "baseline", "ratio", "diff (ns)");
  for (const Comparison& c : comparisons) {
    auto ours = reporter.nanos().find(c.ours);
    auto base = reporter.nanos().find(c.baseline);
    // A comparison naming a benchmark that did not run, for instance one left out by a filter,
    // prints no row.
    if (ours == reporter.nanos().end() || base == reporter.nanos().end()) continue;
    std::printf("%-40s %-40s %10.2f %12.2f\n", c.ours.c_str(), c.baseline.c_str(),
                base->second > 0 ? ours->second / base->second : 0.0, ours->second - base->second);
  }
  // The result is 0 even when benchmarks were skipped with errors.
  return 0;
}

}  // namespace bench
