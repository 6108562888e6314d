// TSqlJobQueue: the SQL tasks that wait for a worker, first come first served. A task is let in
// while the queue holds fewer than `maxJobs` and the oldest task in it has waited less than
// `maxWait`: a storm's tasks wait briefly for the workers instead of being answered "busy" and
// coming back after the client's poll, and once the workers fall that far behind, new tasks are
// refused at once rather than kept waiting for longer than a retry would take.
//
// Thread contract: none of its own; the caller locks. Times are passed in, so that tests need no
// clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace ferrolin {

template <typename TJob>
class TSqlJobQueue {
 public:
  using TClock = std::chrono::steady_clock;

  TSqlJobQueue(std::size_t maxJobs, TClock::duration maxWait)
      : max_jobs_(maxJobs), max_wait_(maxWait) {}

  // Whether a task arriving at `now` may wait here.
  bool Admits(TClock::time_point now) const {
    return jobs_.size() < max_jobs_ && (jobs_.empty() || now - jobs_.front().Queued < max_wait_);
  }
  // Only when Admits(now).
  void Push(TJob job, TClock::time_point now) { jobs_.push_back({std::move(job), now}); }
  // The oldest job, or nullopt when there is none.
  std::optional<TJob> Take() {
    if (jobs_.empty()) return std::nullopt;
    TJob job = std::move(jobs_.front().Job);
    jobs_.pop_front();
    return job;
  }

  bool Empty() const { return jobs_.empty(); }

 private:
  struct TQueued {
    TJob Job;
    TClock::time_point Queued;
  };

  std::size_t max_jobs_;
  TClock::duration max_wait_;
  std::deque<TQueued> jobs_;
};

}  // namespace ferrolin
