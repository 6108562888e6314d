// Metrics: counters, gauges and histograms with bounded label values, written in Prometheus's text
// exposition format (version 0.0.4).
//
// A family holds one series per combination of label values. Past its cap on series, further
// combinations are counted under the value "other", so whoever chooses a label value cannot grow
// the node's memory or its scrapes. Series are never removed: a reference to one stays valid and
// may be kept by a hot path.
//
// Thread contract: any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolin {

class TCounter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class TGauge {
 public:
  void Set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in seconds, counted into fixed buckets (upper bounds, ascending).
class THistogram {
 public:
  explicit THistogram(const std::vector<double>& bounds);
  void Observe(double seconds);

  const std::vector<double>& Bounds() const { return bounds_; }
  // Observations at or below each bound, then the total count (the "+Inf" bucket).
  std::vector<std::uint64_t> Cumulative() const;
  double Sum() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, the last one +Inf
  std::atomic<std::uint64_t> sumNanos_{0};
};

// The default buckets for durations: half a millisecond to ten seconds.
const std::vector<double>& DurationBuckets();

// Writes families and samples as exposition text. Samples of one family must follow its header.
class TMetricsWriter {
 public:
  using TLabels = std::vector<std::pair<std::string_view, std::string_view>>;

  explicit TMetricsWriter(std::string& out) : out_(out) {}
  // "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, const TLabels& labels, double value);
  void Sample(std::string_view name, const TLabels& labels, std::uint64_t value);
  void Sample(std::string_view name, const TLabels& labels, std::int64_t value);

 private:
  void Name(std::string_view name, const TLabels& labels);
  std::string& out_;
};

// A label value as it may be shown: well-formed UTF-8 without control characters, quotes or
// backslashes (a province's name is Chinese), at most 64 bytes; anything else (or nothing) is
// "other".
std::string BoundedLabelValue(std::string_view value);

// One named family of series of type TSeries (TCounter, TGauge or THistogram).
template <class TSeries>
class TMetricFamily {
 public:
  static constexpr std::size_t kMaxSeries = 64;

  TMetricFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                std::vector<double> bounds = {})
      : name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        bounds_(std::move(bounds)) {}

  // The series of these label values (one per label name, in order).
  TSeries& With(const std::vector<std::string>& values);
  void Write(TMetricsWriter& writer) const;

 private:
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  std::vector<double> bounds_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<TSeries>> series_;
};

using TCounterFamily = TMetricFamily<TCounter>;
using TGaugeFamily = TMetricFamily<TGauge>;
using THistogramFamily = TMetricFamily<THistogram>;

}  // namespace ferrolin
