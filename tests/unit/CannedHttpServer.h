// A one-shot HTTP server on loopback for tests of the client's plain-HTTP GET: it answers the
// first request with canned bytes.
#pragma once

#include <poll.h>

#include <string>
#include <thread>

#include "tests/integration/LoopbackListener.h"

namespace ferrolin {

// Accepts one connection, reads the request head, writes `reply`. It then waits for the client to
// close first, so a body that does not end at the close must be recognised by its framing; unless
// `closeAfterReply`, which ends close-delimited bodies.
class TCannedHttpServer {
 public:
  explicit TCannedHttpServer(std::string reply, bool closeAfterReply = false)
      : reply_(std::move(reply)), closeAfterReply_(closeAfterReply), thread_([this] { Serve(); }) {}
  ~TCannedHttpServer() {
    if (thread_.joinable()) thread_.join();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
  // The request head, once the client has closed the connection.
  const std::string& Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  bool Readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 5000) == 1;
  }

  void Serve() {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    char buffer[4096];
    while (request_.find("\r\n\r\n") == std::string::npos && Readable(fd)) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      request_.append(buffer, n);
    }
    for (std::size_t sent = 0; sent < reply_.size();) {
      const ssize_t n = send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    while (!closeAfterReply_ && Readable(fd) && recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    close(fd);
  }

  TLoopbackListener listener_;
  std::string reply_;
  bool closeAfterReply_;
  std::string request_;
  std::thread thread_;
};

}  // namespace ferrolin
