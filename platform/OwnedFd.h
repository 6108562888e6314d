// TOwnedFd: a file descriptor that is closed when its owner goes (-1: none).
#pragma once

#include <unistd.h>

namespace ferrolin {

class TOwnedFd {
 public:
  explicit TOwnedFd(int fd) : fd_(fd) {}
  ~TOwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;

  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ferrolin
