// TChannelThread: the base of a message channel's send and receive threads.
//
// The thread blocks in poll() on its socket and on its own wake-up (an eventfd), never in a sleep
// loop: whoever changes what the thread waits for (a queued request, a lost socket, termination)
// calls Wake().
//
// Thread contract: Start, Terminate and Join from the owning thread; Wake and Terminated from any.
#pragma once

#include <atomic>
#include <thread>

namespace ferrolin {

// Signals an eventfd wake-up handle. Any thread.
void SignalWakeHandle(int wake_fd);

class TChannelThread {
 public:
  TChannelThread();
  virtual ~TChannelThread();
  TChannelThread(const TChannelThread&) = delete;
  TChannelThread& operator=(const TChannelThread&) = delete;

  void Start();
  // Asks the thread to end and wakes it; Join waits for the end.
  void Terminate();
  void Join();
  bool Terminated() const { return terminated_; }
  void Wake();

 protected:
  virtual void Execute() = 0;
  int WakeHandle() const { return wake_fd_; }
  // Blocks until Wake() or Terminate().
  void WaitForWake();

 private:
  int wake_fd_;
  std::atomic<bool> terminated_ = false;
  std::thread thread_;
};

}  // namespace ferrolin
