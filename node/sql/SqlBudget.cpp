/*
 * Take and Wrote both find a key's window through WindowOf under the one mutex; Take refuses once
 * rows or tasks reach their cap and otherwise counts one task, and Wrote adds rows afterwards.
 */
#include "node/sql/SqlBudget.h"

#include <iterator>

namespace ferrolin {

TSqlBudget::TWindow& TSqlBudget::WindowOf(const std::string& key, TClock::time_point now) {
  // A new key on a full map first drops every window that has run its full minute.
  if (windows_.size() >= kMaxKeys && !windows_.contains(key)) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.Start >= kWindow; });
    // Every key busy within the minute: one of them is forgotten.
    if (windows_.size() >= kMaxKeys) windows_.erase(windows_.begin());
  }
  TWindow& window = windows_[key];
  if (window.Tasks == 0 && window.Rows == 0) window.Start = now;
  // A window past its minute starts over: a window begun at 0s is reset by a task at 61s to start
  // at 61s with no counts.
  if (now - window.Start >= kWindow) window = {now, 0, 0};
  return window;
}

std::string TSqlBudget::Take(const std::string& key, TClock::time_point now) {
  std::lock_guard lock(mutex_);
  TWindow& window = WindowOf(key, now);
  if (window.Rows >= rows_per_minute_) {
    return "Too many rows written: at most " + std::to_string(rows_per_minute_) +
           " a minute per session.";
  }
  if (window.Tasks >= tasks_per_minute_) {
    return "Too many SQL tasks: at most " + std::to_string(tasks_per_minute_) +
           " a minute per session.";
  }
  ++window.Tasks;
  return {};
}

void TSqlBudget::Wrote(const std::string& key, std::int64_t rows, TClock::time_point now) {
  if (rows <= 0) return;
  std::lock_guard lock(mutex_);
  WindowOf(key, now).Rows += rows;
}

}  // namespace ferrolin
