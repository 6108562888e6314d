// TWorkerThread: a worker-thread component. Start runs the OnExecute handler on the component's own
// thread, which has its own MessageLoop: the thread is made at the first Start and keeps turning
// its loop between runs, so work the handler leaves on that loop (a socket's notifications, posted
// tasks) keeps being served after the handler returns.
//
// A run is asked to end with Terminate(): Terminated() turns true and the loop's waits are woken;
// the handler is expected to look at Terminated() between its steps and to have its blocking calls
// woken by whoever owns them. Stop() also ends the loop and joins the thread; the component does
// not start again after either.
//
// Thread contract: Start, Stop and the destructor on the owner's thread; Runing and Terminated from
// any thread; OnExecute is set before the first Start.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/MessageLoop.h"

namespace ferrolin {

class TWorkerThread {
 public:
  using TExecuteEvent = std::function<void(TWorkerThread& sender)>;

  TWorkerThread() = default;
  ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  TExecuteEvent OnExecute;

  // Runs OnExecute once on the worker thread. False while a run is still going on, or after Stop.
  bool Start();
  // Asks the current run to end (see above); returns at once.
  void Terminate();
  // Terminate, then ends the loop and the thread; waits for the thread.
  void Stop();
  // True from Start until the handler has returned.
  bool Runing() const { return runing_; }
  // True once Terminate or Stop has been asked for.
  bool Terminated() const { return terminated_; }

 private:
  void ThreadMain(std::promise<std::shared_ptr<MessageLoop>>& ready);
  void Execute();

  std::thread thread_;
  std::shared_ptr<MessageLoop> loop_;  // the worker thread's loop, once the thread runs
  std::atomic<bool> runing_ = false;
  std::atomic<bool> terminated_ = false;
};

}  // namespace ferrolin
