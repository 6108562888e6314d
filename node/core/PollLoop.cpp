/*
 * Runs one epoll loop over registered descriptors, each mapped in handlers_ to a shared handler,
 * plus two descriptors of its own: an eventfd that Post writes to so queued tasks run on the loop
 * thread, and a one-second timerfd that calls the tick callback. Add, Modify, Remove and SetTick
 * check that they run on the owning thread, which Run rebinds to its caller; Post and Quit only
 * lock mutex_ and may come from any thread. Quit is itself a posted task, so it takes effect after
 * work posted before it.
 */
#include "node/core/PollLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace ferrolin {

TPollLoop::TPollLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  tick_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // If any of the three descriptors could not be made, nothing more is set up and Ok() reports
  // false.
  if (!Ok()) return;
  itimerspec second{};
  second.it_interval.tv_sec = 1;
  second.it_value.tv_sec = 1;
  timerfd_settime(tick_, 0, &second, nullptr);
  Add(wake_, EPOLLIN, [this](std::uint32_t) {
    std::uint64_t n;
    // Both descriptors are non-blocking, so this drains the counter until read fails; a counter
    // left readable would make level-triggered epoll report it again at once.
    while (read(wake_, &n, sizeof n) > 0) {
    }
    RunPosted();
  });
  Add(tick_, EPOLLIN, [this](std::uint32_t) {
    std::uint64_t n;
    while (read(tick_, &n, sizeof n) > 0) {
    }
    if (onTick_) onTick_();
  });
}

TPollLoop::~TPollLoop() {
  for (int fd : {epoll_, wake_, tick_}) {
    if (fd >= 0) close(fd);
  }
}

void TPollLoop::Add(int fd, std::uint32_t events, TFdHandler handler) {
  owner_.AssertOwner("TPollLoop::Add");
  handlers_[fd] = std::make_shared<TFdHandler>(std::move(handler));
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void TPollLoop::Modify(int fd, std::uint32_t events) {
  owner_.AssertOwner("TPollLoop::Modify");
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void TPollLoop::Remove(int fd) {
  owner_.AssertOwner("TPollLoop::Remove");
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  handlers_.erase(fd);
}

void TPollLoop::Post(TTask task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

void TPollLoop::Quit() {
  Post([this] { quit_ = true; });
}

void TPollLoop::RunPosted() {
  std::vector<TTask> tasks;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock lets the tasks run unlocked, so a task may Post again; that task
    // lands in the fresh queue and runs on a later wakeup, because its write makes the eventfd
    // readable again.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void TPollLoop::Run() {
  owner_.Rebind();
  // A loop may run again after a Quit(); one asked before this run still ends it (posted).
  quit_ = false;
  std::vector<epoll_event> events(256);
  while (!quit_) {
    // A timeout of -1 blocks until a descriptor is ready; the timerfd still wakes the loop each
    // second.
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checking quit_ per event means that a Quit run by a posted task stops the rest of this batch
    // too.
    for (int i = 0; i < n && !quit_; ++i) {
      // A handler earlier in this batch may have removed (and closed, even reused) this descriptor;
      // holding the handler keeps it alive while it runs.
      const auto it = handlers_.find(events[i].data.fd);
      if (it == handlers_.end()) continue;
      const std::shared_ptr<TFdHandler> handler = it->second;
      (*handler)(events[i].events);
    }
  }
}

}  // namespace ferrolin
