// TSqlJobQueue: the SQL tasks that wait for a worker, first come first served. It holds at most
// `maxJobs`, and a task that has waited longer than `maxWait` by the time a worker takes it is
// handed out as late, to be answered "busy" without running: its client has waited as long as a
// refused one waits before it tries again, and the workers catch up on the tasks behind it.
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

  bool Full() const { return jobs_.size() >= max_jobs_; }
  // Only when not Full().
  void Push(TJob job, TClock::time_point now) { jobs_.push_back({std::move(job), now}); }

  struct TTaken {
    TJob Job;
    bool Late = false;
  };
  // The oldest job, or nullopt when there is none.
  std::optional<TTaken> Take(TClock::time_point now) {
    if (jobs_.empty()) return std::nullopt;
    TTaken taken{std::move(jobs_.front().Job), now - jobs_.front().Queued > max_wait_};
    jobs_.pop_front();
    return taken;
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
