// TFigureReporter: Google Benchmark's console table, keeping each run's time per iteration and its
// counters, so that a benchmark program can print its figures (ratios to yardsticks measured in the
// same run) after the table. With --benchmark_repetitions the median stands for the run.
//
// Runs are named as the table names them without an aggregate suffix, e.g. "Download/Workers16/
// iterations:3/real_time".
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ferrolin {

class TFigureReporter : public benchmark::ConsoleReporter {
 public:
  // CPU time suits code that computes (wall time on a shared machine mostly measures the
  // neighbours); real time suits code that waits on sockets or other processes.
  enum class TClock { Cpu, Real };

  explicit TFigureReporter(TClock clock) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override;

  // The run's time per iteration in nanoseconds, if it ran without error.
  std::optional<double> Time(const std::string& run) const;
  // The value of the run's user counter, if it ran without error.
  std::optional<double> Counter(const std::string& run, const std::string& counter) const;
  // Prints "  ours vs yardstick: <time ratio>" when both ran.
  void PrintRatio(const std::string& ours, const std::string& yardstick) const;

 private:
  void Keep(const Run& run);

  TClock clock_;
  std::map<std::string, double> times_;
  std::map<std::pair<std::string, std::string>, double> counters_;
  std::set<std::string> medians_;
};

// Runs the benchmarks the command line selects through `reporter`, then `printFigures`. Returns the
// exit status for main.
int RunBenchmarks(int argc, char** argv, TFigureReporter& reporter,
                  const std::function<void()>& printFigures);

}  // namespace ferrolin
