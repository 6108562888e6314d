// Figures that a benchmark program measures itself (latency samples, memory per session) and
// prints as ratios to its yardsticks after the table, and the descriptor limit that benchmarks
// holding many sockets raise.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ferrolin {

// The sample at `percent` (50 the median, 99 the p99) of `samples`, which must not be empty.
double Percentile(std::vector<double> samples, int percent);

class TLatencyFigures {
 public:
  // Keeps "<name> median us" and "<name> p99 us" and shows both as the run's counters.
  void Report(benchmark::State& state, const std::string& name, const std::vector<double>& samples);
  void Set(const std::string& figure, double value) { figures_[figure] = value; }
  // Prints "figure: value (yardstick value, ratio r)" when both were measured.
  void PrintRatio(const std::string& figure, const std::string& yardstick) const;

 private:
  std::map<std::string, double> figures_;
};

// The soft descriptor limit raised to the hard one; returns the descriptors a process may hold.
int RaiseDescriptorLimit();

// A latency benchmark program's main: SIGPIPE ignored (peers go away in the middle of writes), the
// descriptor limit raised, the benchmarks named on the command line run, then each (figure,
// yardstick) ratio printed. 1 on an argument the benchmark library does not know.
int RunLatencyBenchmarks(int argc, char** argv, const TLatencyFigures& figures,
                         const std::vector<std::pair<std::string, std::string>>& ratios);

}  // namespace ferrolin
