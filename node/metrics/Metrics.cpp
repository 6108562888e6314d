#include "node/metrics/Metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ferrolin {
namespace {

std::string NumberText(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

}  // namespace

THistogram::THistogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i] = 0;
}

void THistogram::Observe(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::llround(seconds * 1e9)),
                      std::memory_order_relaxed);
}

std::vector<std::uint64_t> THistogram::Cumulative() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    out[i] = running;
  }
  return out;
}

double THistogram::Sum() const {
  return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
}

const std::vector<double>& DurationBuckets() {
  static const std::vector<double> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                           0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return kBounds;
}

void TMetricsWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  for (const char c : help) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TMetricsWriter::Name(std::string_view name, const TLabels& labels) {
  out_ += name;
  if (labels.empty()) return;
  out_ += '{';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out_ += ',';
    out_ += labels[i].first;
    out_ += "=\"";
    for (const char c : labels[i].second) {
      if (c == '\\' || c == '"') {
        out_ += '\\';
        out_ += c;
      } else if (c == '\n') {
        out_ += "\\n";
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }
  out_ += '}';
}

void TMetricsWriter::Sample(std::string_view name, const TLabels& labels, double value) {
  Name(name, labels);
  out_ += ' ';
  out_ += NumberText(value);
  out_ += '\n';
}

void TMetricsWriter::Sample(std::string_view name, const TLabels& labels, std::uint64_t value) {
  Name(name, labels);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

void TMetricsWriter::Sample(std::string_view name, const TLabels& labels, std::int64_t value) {
  Name(name, labels);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string BoundedLabelValue(std::string_view value) {
  if (value.empty() || value.size() > 64) return "other";
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t length = Utf8SequenceLength(value.substr(i));
      if (length == 0) return "other";
      i += length;
      continue;
    }
    if (c < ' ' || c == 0x7F || c == '"' || c == '\\') return "other";
    ++i;
  }
  return std::string(value);
}

namespace {

template <class TSeries>
std::unique_ptr<TSeries> MakeSeries(const std::vector<double>& bounds) {
  if constexpr (std::is_same_v<TSeries, THistogram>) {
    return std::make_unique<THistogram>(bounds.empty() ? DurationBuckets() : bounds);
  } else {
    return std::make_unique<TSeries>();
  }
}

TMetricsWriter::TLabels LabelsOf(const std::vector<std::string>& names,
                                 const std::vector<std::string>& values) {
  TMetricsWriter::TLabels labels;
  for (std::size_t i = 0; i < names.size(); ++i) labels.emplace_back(names[i], values[i]);
  return labels;
}

void WriteSeries(TMetricsWriter& writer, const std::string& name,
                 const TMetricsWriter::TLabels& labels, const TCounter& series) {
  writer.Sample(name, labels, series.Value());
}

void WriteSeries(TMetricsWriter& writer, const std::string& name,
                 const TMetricsWriter::TLabels& labels, const TGauge& series) {
  writer.Sample(name, labels, series.Value());
}

void WriteSeries(TMetricsWriter& writer, const std::string& name,
                 const TMetricsWriter::TLabels& labels, const THistogram& series) {
  const std::vector<std::uint64_t> counts = series.Cumulative();
  const std::vector<double>& bounds = series.Bounds();
  const std::string bucket = name + "_bucket";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    TMetricsWriter::TLabels withLe = labels;
    const std::string le = i < bounds.size() ? NumberText(bounds[i]) : NumberText(HUGE_VAL);
    withLe.emplace_back("le", le);
    writer.Sample(bucket, withLe, counts[i]);
  }
  writer.Sample(name + "_sum", labels, series.Sum());
  writer.Sample(name + "_count", labels, counts.back());
}

template <class TSeries>
const char* TypeName() {
  if constexpr (std::is_same_v<TSeries, TCounter>) {
    return "counter";
  } else if constexpr (std::is_same_v<TSeries, TGauge>) {
    return "gauge";
  } else {
    return "histogram";
  }
}

}  // namespace

template <class TSeries>
TSeries& TMetricFamily<TSeries>::With(const std::vector<std::string>& values) {
  std::vector<std::string> key;
  key.reserve(labelNames_.size());
  for (std::size_t i = 0; i < labelNames_.size(); ++i) {
    key.push_back(BoundedLabelValue(i < values.size() ? values[i] : std::string_view()));
  }
  std::lock_guard lock(mutex_);
  auto it = series_.find(key);
  if (it != series_.end()) return *it->second;
  if (series_.size() >= kMaxSeries) {
    std::fill(key.begin(), key.end(), "other");
    it = series_.find(key);
    if (it != series_.end()) return *it->second;
  }
  return *series_.emplace(std::move(key), MakeSeries<TSeries>(bounds_)).first->second;
}

template <class TSeries>
void TMetricFamily<TSeries>::Write(TMetricsWriter& writer) const {
  writer.Family(name_, help_, TypeName<TSeries>());
  std::lock_guard lock(mutex_);
  for (const auto& [values, series] : series_) {
    WriteSeries(writer, name_, LabelsOf(labelNames_, values), *series);
  }
}

template class TMetricFamily<TCounter>;
template class TMetricFamily<TGauge>;
template class TMetricFamily<THistogram>;

}  // namespace ferrolin
