#include "platform/SignalWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ferrolin {

TSignalWatch::TSignalWatch(const sigset_t& signals, THandler handler)
    : handler_(std::move(handler)),
      signal_fd_(signalfd(-1, &signals, SFD_CLOEXEC)),
      stop_fd_(eventfd(0, EFD_CLOEXEC)),
      thread_([this] { Watch(); }) {}

TSignalWatch::~TSignalWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(signal_fd_);
  close(stop_fd_);
}

// Every signal goes to the handler until the destructor asks the thread to end.
void TSignalWatch::Watch() {
  pollfd fds[] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(signal_fd_, &info, sizeof info) == sizeof info)
      handler_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace ferrolin
