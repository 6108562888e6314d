// A listening socket on a free loopback port for tests (or on a given one, to stand where an
// earlier listener stood). It accepts only when asked, so the kernel completes connects on its own
// while the backlog has room.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ferrolin {

class TLoopbackListener {
 public:
  explicit TLoopbackListener(int backlog = 16, int port = 0)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Connections it accepted linger in TIME_WAIT after it is gone: a later listener may still take
    // the port (both need the option).
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port));
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, backlog);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TLoopbackListener() { close(fd_); }
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  // The next connection, or -1 when none arrives within two seconds.
  int Accept() {
    pollfd ready{fd_, POLLIN, 0};
    return poll(&ready, 1, 2000) == 1 ? accept(fd_, nullptr, nullptr) : -1;
  }

 private:
  int fd_;
  int port_;
};

}  // namespace ferrolin
