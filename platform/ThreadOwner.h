// TThreadOwner: the check behind a "this thread only" contract, in the way an event loop asserts
// that it runs in its loop's thread. An object holds one, bound to the thread that creates it, and
// calls AssertOwner() at the top of each member that only its owner may call. A call from another
// thread prints what was called, by which thread, and aborts. Builds with NDEBUG check nothing.
//
// Thread contract: IsOwner() and AssertOwner() from any thread; Rebind() by the new owner, at a
// point where the old owner has handed the object over (no check runs concurrently with it).
#pragma once

#include <atomic>
#include <thread>

namespace ferrolin {

class TThreadOwner {
 public:
  TThreadOwner() = default;
  TThreadOwner(const TThreadOwner&) = delete;
  TThreadOwner& operator=(const TThreadOwner&) = delete;

  bool IsOwner() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // Makes the calling thread the owner.
  void Rebind() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

  // `operation` names the member, for the message ("TReconnector::Start").
  void AssertOwner([[maybe_unused]] const char* operation) const {
#ifndef NDEBUG
    if (!IsOwner()) AbortNotOwner(operation);
#endif
  }

 private:
  [[noreturn]] void AbortNotOwner(const char* operation) const;

  std::atomic<std::thread::id> owner_{std::this_thread::get_id()};
};

}  // namespace ferrolin
