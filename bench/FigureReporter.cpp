/*
 * Extends the console reporter so a benchmark program can, after all runs, look up each run's
 * per-iteration time and counters by run name and print ratios between runs. ReportRuns prints as
 * usual and hands runs to Keep; Time, Counter and PrintRatio only read what Keep stored, so they
 * have results only after RunSpecifiedBenchmarks returns.
 */
#include "bench/FigureReporter.h"

#include <iostream>

namespace ferrolin {

void TFigureReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    // With repetitions the median aggregate wins: it overwrites the iteration time kept earlier
    // under the same name and marks the name so later single runs are ignored.
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (median) {
      medians_.insert(run.run_name.str());
      Keep(run);
    } else if (run.run_type == Run::RT_Iteration && !medians_.contains(run.run_name.str())) {
      Keep(run);
    }
  }
}

void TFigureReporter::Keep(const Run& run) {
  const std::string name = run.run_name.str();
  // Adjusted times are per iteration, in the run's time unit.
  times_[name] = clock_ == TClock::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
  for (const auto& [counter, value] : run.counters) counters_[{name, counter}] = value;
}

std::optional<double> TFigureReporter::Time(const std::string& run) const {
  const auto found = times_.find(run);
  if (found == times_.end()) return std::nullopt;
  return found->second;
}

std::optional<double> TFigureReporter::Counter(const std::string& run,
                                               const std::string& counter) const {
  const auto found = counters_.find({run, counter});
  if (found == counters_.end()) return std::nullopt;
  return found->second;
}

void TFigureReporter::PrintRatio(const std::string& ours, const std::string& yardstick) const {
  const auto a = Time(ours);
  const auto b = Time(yardstick);
  // Nothing prints when either run is missing or the yardstick took zero time.
  if (!a || !b || *b == 0) return;
  std::cout << "  " << ours << " vs " << yardstick << ": " << *a / *b << "\n";
}

int RunBenchmarks(int argc, char** argv, TFigureReporter& reporter,
                  const std::function<void()>& printFigures) {
  benchmark::Initialize(&argc, argv);
  // Unknown arguments end the program with 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after every benchmark, while the reporter holds all figures.
  printFigures();
  benchmark::Shutdown();
  return 0;
}

}  // namespace ferrolin
