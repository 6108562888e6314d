// TSignalWatch: one thread that takes the given signals and hands each to a handler, so that
// programs end on SIGINT or SIGTERM without doing anything in a signal handler.
//
// The caller blocks the signals in every thread (pthread_sigmask before any thread starts); the
// watch receives them through a signalfd. Destroying the watch wakes and joins its thread, so the
// handler may refer to objects that outlive the watch.
//
// Thread contract: construct and destroy on one thread; the handler runs on the watch's thread.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace ferrolin {

class TSignalWatch {
 public:
  using THandler = std::function<void(int signal)>;

  TSignalWatch(const sigset_t& signals, THandler handler);
  ~TSignalWatch();
  TSignalWatch(const TSignalWatch&) = delete;
  TSignalWatch& operator=(const TSignalWatch&) = delete;

 private:
  void Watch();

  const THandler handler_;
  const int signal_fd_;
  const int stop_fd_;
  std::thread thread_;
};

}  // namespace ferrolin
