// TMetricsEndpoint: the node's HTTP port for monitoring, served on the node's own loop: GET (or
// HEAD) /metrics in Prometheus's text format 0.0.4, /healthz (the loop turns: whoever is answered
// knows it) and /readyz (listening, database reachable). One request per connection, answered
// with "Connection: close"; whatever follows the request head is not read.
//
// Like the node's other ports it caps what a peer can hold: the request head (kMaxHead bytes), the
// time a connection may live (the node's packet deadline, which ends trickled requests and answers
// left unread) and the connections open at once (kMaxConnections; more are closed as they come,
// counted as refusals for caps).
//
// Thread contract: the loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "node/core/PollLoop.h"

namespace ferrolin {

struct THttpRequest {
  std::string Method;
  std::string Path;  // without a query
};

enum class THttpParse { NeedMore, Done, Bad, TooLarge };

// Reads the request head at the start of `bytes` (request line, header lines, an empty line);
// TooLarge once more than `maxHead` bytes hold no complete head.
THttpParse ParseHttpRequest(std::string_view bytes, std::size_t maxHead, THttpRequest& request);

class TMetricsEndpoint {
 public:
  static constexpr std::size_t kMaxHead = 8192;
  static constexpr std::size_t kMaxConnections = 256;

  struct TSources {
    std::function<void(std::string& out)> Render;  // the exposition text
    std::function<bool()> Ready;
  };

  TMetricsEndpoint(TPollLoop& loop, TSources sources, std::chrono::seconds deadline);
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // Binds `address`:`port` (0: a free port). Returns an error text, or empty.
  std::string Listen(const std::string& address, int port);
  int BoundPort() const { return port_; }
  std::size_t Connections() const { return conns_.size(); }

  // The whole response to one request.
  std::string Respond(const THttpRequest& request) const;

 private:
  struct TConn {
    std::string In;
    std::string Out;
    std::size_t OutPos = 0;
    bool Answered = false;  // the response is queued; input is only drained now
    std::chrono::steady_clock::time_point Since;
  };

  void Accept();
  void OnEvents(int fd, std::uint32_t events);
  void Read(int fd, TConn& conn);
  void Answer(int fd, TConn& conn, std::string response);
  void Flush(int fd, TConn& conn);
  void Close(int fd);
  // Once a second: ends connections past the deadline, resumes accepting.
  void DropLate();

  TPollLoop& loop_;
  TSources sources_;
  std::chrono::seconds deadline_;
  int listenFd_ = -1;
  int timerFd_ = -1;
  int port_ = 0;
  bool paused_ = false;  // accepting waits for the next second (out of descriptors)
  std::unordered_map<int, TConn> conns_;
};

}  // namespace ferrolin
