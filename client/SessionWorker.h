// TSessionWorker: a thread of the client for the middleware calls that block until the node has
// answered (a remote INI read, a statement, a download), so that the main thread never waits for
// one inside its event loop. Work runs one item at a time, in the order it was handed over; each
// item's result goes back to the main thread as a continuation, which is dropped when its context
// object is gone by then.
//
// An item's calls wait in the worker's own message loop; the next item never starts inside such a
// wait, so statements reach the node in the order they were handed over. Each blocking call keeps
// its own deadline (its task time-out), so the worker is never held for good; Stop waits for the
// items handed over, which an owner that is ending cuts short by failing the session's channel.
//
// Thread contract: Run, Stop and the destructor on the main thread; the work on the worker's
// thread, which has a message loop of its own (the calls wait in that loop); continuations on the
// context object's thread.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/MessageLoop.h"

namespace ferrolin {

class TSessionWorker {
 public:
  TSessionWorker();
  ~TSessionWorker();
  TSessionWorker(const TSessionWorker&) = delete;
  TSessionWorker& operator=(const TSessionWorker&) = delete;

  // Runs `work` on the worker, then `then(result)` (or `then()` for work without a result) on the
  // main thread unless `context` is gone.
  template <typename Work, typename Then>
  void Run(QObject* context, Work work, Then then) {
    Post([this, guard = QPointer<QObject>(context), work = std::move(work),
          then = std::move(then)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
        work();
        ToMain([guard, then = std::move(then)]() mutable {
          if (guard) then();
        });
      } else {
        auto result = work();
        ToMain([guard, then = std::move(then), result = std::move(result)]() mutable {
          if (guard) then(result);
        });
      }
    });
  }
  // Ends the thread once the items handed over have run; their continuations are dropped.
  void Stop();

 private:
  void Post(std::function<void()> item);
  void ToMain(std::function<void()> continuation);
  // Worker thread: runs the queued items, one after the other.
  void Drain();

  std::mutex FMutex;
  std::deque<std::function<void()>> FQueue;  // under FMutex
  bool FDraining = false;                    // worker thread only
  std::unique_ptr<QObject> FReceiver;        // the continuations' target, on the main thread
  std::shared_ptr<MessageLoop> FLoop;
  std::thread FThread;
};

}  // namespace ferrolin
