// MessageLoop: the per-thread message queue that stands where the window-message queue stood.
//
// Every thread has at most one loop; MessageLoop::Current() gives the calling thread's loop and
// creates the default one on first use. Work posted from any thread runs on the loop's thread,
// timers fire on it, and a thread that must wait for something (a connection notice, a task answer,
// a delay) waits inside WaitUntil(), which runs the pending work of its own loop meanwhile and
// wakes as soon as posted work or a Wake() arrives — never by polling.
//
// The client's main thread runs Qt's event loop; it installs a bridge (a subclass that maps these
// operations onto Qt) with InstallForCurrentThread() before any middleware object is created.
//
// Thread contract: Post(), Wake() and Quit() may be called from any thread; everything else only
// from the loop's own thread (the one it was created on or installed for), which debug builds
// check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ThreadOwner.h"

namespace ferrolin {

class MessageLoop {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  virtual ~MessageLoop() = default;

  // The calling thread's loop (the default implementation unless a bridge was installed). Shared,
  // so that a thread holding it may still post after the owning thread has ended (the work then
  // never runs).
  static std::shared_ptr<MessageLoop> Current();
  // Makes `loop` the calling thread's loop; replaces any loop the thread had.
  static void InstallForCurrentThread(std::shared_ptr<MessageLoop> loop);

  // Queues `task` to run on the loop's thread, after the tasks posted before it. Any thread.
  virtual void Post(Task task) = 0;
  // Starts a repeating timer whose `task` runs on the loop's thread every `interval` (at least 1
  // ms).
  virtual TimerId StartTimer(std::chrono::milliseconds interval, Task task) = 0;
  // Stops a timer; unknown ids are ignored. Safe from inside the timer's own task.
  virtual void StopTimer(TimerId id) = 0;

  // Runs the work that is due now (posted tasks, expired timers) once, without blocking.
  virtual void ProcessPending() = 0;
  // Runs due work and blocks between work items until `done()` is true (checked before each block
  // and after each work item or Wake()) or `deadline` passes. Returns done()'s last value.
  virtual bool WaitUntil(Clock::time_point deadline, const std::function<bool()>& done) = 0;
  // Makes a thread blocked in WaitUntil() or Run() re-check its condition. Any thread.
  virtual void Wake() = 0;

  // Runs work until Quit() has been called (a loop that was quit does not run again); work posted
  // before Quit() still runs. Any thread may call Quit().
  virtual void Run() = 0;
  virtual void Quit() = 0;

  // Convenience: WaitUntil(now + timeout, done).
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    return WaitUntil(Clock::now() + timeout, done);
  }

 protected:
  // Implementations call it at the top of every loop-thread-only operation.
  void AssertInLoopThread(const char* operation) const { owner_.AssertOwner(operation); }

 private:
  TThreadOwner owner_;
};

// The default loop: a task queue and a timer list guarded by a mutex, woken by a condition
// variable.
std::shared_ptr<MessageLoop> NewDefaultMessageLoop();

// Waits `ms` milliseconds while the calling thread's message loop runs its work; 0 runs one pass.
void WaitMilliseconds(std::uint32_t ms);

}  // namespace ferrolin
