/*
 * Keeps each thread's loop and implements the default loop with one mutex, a condition variable, a
 * FIFO task deque and a timer list. Post, Wake and Quit only change that state under the mutex and
 * signal the variable. The loop thread takes the work in ProcessPending, posted tasks first and
 * then due timers. WaitUntil alternates between such passes and blocking on the variable until its
 * condition holds or the deadline passes.
 */
#include "platform/MessageLoop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace ferrolin {
namespace {

// The loop is created by the first Current() call or set by InstallForCurrentThread, and it lives
// until the thread ends or another loop replaces it.
thread_local std::shared_ptr<MessageLoop> t_loop;

class DefaultMessageLoop final : public MessageLoop {
 public:
  void Post(Task task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }

  TimerId StartTimer(std::chrono::milliseconds interval, Task task) override {
    AssertInLoopThread("MessageLoop::StartTimer");
    // A zero or negative interval would leave the timer always due, so WaitUntil would never
    // block.
    interval = std::max(interval, std::chrono::milliseconds(1));
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only increase, so the id of a stopped timer is not handed out again.
    const TimerId id = ++last_timer_id_;
    timers_.push_back(
        {id, interval, Clock::now() + interval, std::make_shared<Task>(std::move(task))});
    return id;
  }

  void StopTimer(TimerId id) override {
    AssertInLoopThread("MessageLoop::StopTimer");
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
  }

  void ProcessPending() override {
    AssertInLoopThread("MessageLoop::ProcessPending");
    RunPostedTasks();
    RunDueTimers();
  }

  bool WaitUntil(Clock::time_point deadline, const std::function<bool()>& done) override {
    AssertInLoopThread("MessageLoop::WaitUntil");
    for (;;) {
      ProcessPending();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // Posted work or a Wake() that arrived after ProcessPending is seen here under the lock, so
      // it cannot be lost before the wait; the loop then runs another pass instead of blocking.
      if (!tasks_.empty() || woken_) {
        woken_ = false;
        continue;
      }
      // The wait ends on posted work, Wake(), Quit(), the earliest timer or the deadline,
      // whichever comes first. A timer that is already due makes it return at once.
      wake_.wait_until(lock, std::min(deadline, NextTimerDue()));
      woken_ = false;
    }
  }

  void Wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wake_.notify_all();
  }

  void Run() override {
    AssertInLoopThread("MessageLoop::Run");
    WaitUntil(Clock::time_point::max(), [this] {
      std::lock_guard lock(mutex_);
      return quit_;
    });
    RunPostedTasks();  // work posted before Quit() may have arrived after the last pass
  }

  void Quit() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    Wake();
  }

 private:
  struct Timer {
    TimerId id;
    std::chrono::milliseconds interval;
    Clock::time_point due;
    std::shared_ptr<Task> task;  // shared: the task may stop its own timer while running
  };

  // One task at a time, so that a task which waits (and so runs the queue itself) keeps the order.
  // Work posted meanwhile waits for the next pass, which keeps timers from starving.
  void RunPostedTasks() {
    // Example: with three tasks queued, if the first posts two more, this pass runs only the
    // original three. If a task's own wait already ran the rest, the emptiness check ends the pass
    // early.
    std::size_t count;
    {
      std::lock_guard lock(mutex_);
      count = tasks_.size();
    }
    while (count-- > 0) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  void RunDueTimers() {
    std::vector<std::pair<TimerId, std::shared_ptr<Task>>> due;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (auto& t : timers_) {
        // The next due time is counted from now, not from the old due time, so a 10 ms timer
        // checked 35 ms late fires once, not three times.
        if (t.due > now) continue;
        due.emplace_back(t.id, t.task);
        t.due = now + t.interval;
      }
    }
    for (auto& [id, task] : due) {
      // This skips a timer that an earlier task of this same pass has stopped.
      if (TimerAlive(id)) (*task)();
    }
  }

  bool TimerAlive(TimerId id) {
    std::lock_guard lock(mutex_);
    return std::any_of(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
  }

  // Caller holds mutex_.
  Clock::time_point NextTimerDue() const {
    auto next = Clock::time_point::max();
    for (const auto& t : timers_) next = std::min(next, t.due);
    return next;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::vector<Timer> timers_;
  TimerId last_timer_id_ = 0;
  bool woken_ = false;
  bool quit_ = false;
};

}  // namespace

std::shared_ptr<MessageLoop> MessageLoop::Current() {
  if (!t_loop) t_loop = NewDefaultMessageLoop();
  return t_loop;
}

void MessageLoop::InstallForCurrentThread(std::shared_ptr<MessageLoop> loop) {
  // The loop's owner is rebound so that loop-thread-only calls are accepted from the installing
  // thread.
  if (loop) loop->owner_.Rebind();
  t_loop = std::move(loop);
}

std::shared_ptr<MessageLoop> NewDefaultMessageLoop() {
  return std::make_shared<DefaultMessageLoop>();
}

void WaitMilliseconds(std::uint32_t ms) {
  const auto loop = MessageLoop::Current();
  if (ms == 0) {
    loop->ProcessPending();
    return;
  }
  // A condition that is never true keeps the wait going until the deadline while the loop's work
  // still runs.
  loop->WaitFor(std::chrono::milliseconds(ms), [] { return false; });
}

}  // namespace ferrolin
