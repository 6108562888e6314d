// TPollLoop: the node's one event-loop thread, an epoll set of non-blocking descriptors with a
// handler each, a once-a-second tick, and work posted from other threads (task workers hand their
// answers back this way).
//
// Thread contract: Post() and Quit() from any thread; everything else on the loop's thread: the
// one that runs it, and until then the one that made it. Debug builds check this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/ThreadOwner.h"

namespace ferrolin {

class TPollLoop {
 public:
  // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, ...).
  using TFdHandler = std::function<void(std::uint32_t events)>;
  using TTask = std::function<void()>;

  TPollLoop();
  ~TPollLoop();
  TPollLoop(const TPollLoop&) = delete;
  TPollLoop& operator=(const TPollLoop&) = delete;

  bool Ok() const { return epoll_ >= 0 && wake_ >= 0 && tick_ >= 0; }

  // Watches `fd` for `events`; the handler may remove any descriptor, its own included.
  void Add(int fd, std::uint32_t events, TFdHandler handler);
  void Modify(int fd, std::uint32_t events);
  void Remove(int fd);

  // Called once a second on the loop thread.
  void SetTick(TTask tick) {
    owner_.AssertOwner("TPollLoop::SetTick");
    onTick_ = std::move(tick);
  }

  void Post(TTask task);
  // Runs until Quit(); the calling thread becomes the loop's thread. May be run again.
  void Run();
  void Quit();

 private:
  void RunPosted();

  int epoll_ = -1;
  int wake_ = -1;  // eventfd: posted work or quit
  int tick_ = -1;  // timerfd: one-second tick
  std::unordered_map<int, std::shared_ptr<TFdHandler>> handlers_;
  TTask onTick_;
  std::mutex mutex_;
  std::vector<TTask> posted_;
  bool quit_ = false;
  TThreadOwner owner_;
};

}  // namespace ferrolin
