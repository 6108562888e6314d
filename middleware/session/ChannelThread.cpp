/*
 * Runs a channel's worker thread that any thread can wake through an eventfd counter. Wake and
 * Terminate write to the counter; WaitForWake polls it and reads it back, which resets it so the
 * next wait blocks again.
 */
#include "middleware/session/ChannelThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace ferrolin {

void SignalWakeHandle(int wake_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd, &one, sizeof(one));
}

TChannelThread::TChannelThread() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TChannelThread::~TChannelThread() {
  Terminate();
  Join();
  close(wake_fd_);
}

void TChannelThread::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TChannelThread::Terminate() {
  terminated_ = true;
  Wake();
}

void TChannelThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TChannelThread::Wake() {
  SignalWakeHandle(wake_fd_);
}

void TChannelThread::WaitForWake() {
  pollfd fd{wake_fd_, POLLIN, 0};
  // A Terminate that slips past this check still ends the wait, because its Wake leaves the
  // counter readable.
  if (terminated_) return;
  poll(&fd, 1, -1);
  std::uint64_t value;
  [[maybe_unused]] auto n = read(wake_fd_, &value, sizeof(value));
}

}  // namespace ferrolin
