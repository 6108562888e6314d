/*
 * Turns latency samples into median and p99 figures, keeps them by name beside the benchmark
 * library's counters, and prints chosen pairs as ratios once every benchmark has run. All figures
 * live in one map, so a ratio shows only after Report or Set has filled both of its names.
 */
#include "bench/LatencyFigures.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>

namespace ferrolin {

// Sorts its own copy, then picks index size * percent / 100, held below size: of 10 samples, 50
// picks the sixth and 99 (990 / 100 = 9) the last.
double Percentile(std::vector<double> samples, int percent) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * percent / 100)];
}

void TLatencyFigures::Report(benchmark::State& state, const std::string& name,
                             const std::vector<double>& samples) {
  const double median = Percentile(samples, 50);
  const double p99 = Percentile(samples, 99);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  figures_[name + " median us"] = median;
  figures_[name + " p99 us"] = p99;
}

void TLatencyFigures::PrintRatio(const std::string& figure, const std::string& yardstick) const {
  const auto ours = figures_.find(figure);
  const auto theirs = figures_.find(yardstick);
  if (ours == figures_.end() || theirs == figures_.end()) return;
  std::cout << figure << ": " << ours->second << " (" << yardstick << " " << theirs->second
            << ", ratio " << ours->second / theirs->second << ")\n";
}

int RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Clamped to 2^30 so an unlimited or very large hard limit still fits in an int.
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
}

int RunLatencyBenchmarks(int argc, char** argv, const TLatencyFigures& figures,
                         const std::vector<std::pair<std::string, std::string>>& ratios) {
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [figure, yardstick] : ratios) figures.PrintRatio(figure, yardstick);
  return 0;
}

}  // namespace ferrolin
