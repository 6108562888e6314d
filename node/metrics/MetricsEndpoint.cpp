#include "node/metrics/MetricsEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "node/metrics/NodeMetrics.h"

namespace ferrolin {
namespace {

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' ||
         c == '\'' || c == '*' || c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
}

// "METHOD /target HTTP/1.x" (without its line end).
bool ParseRequestLine(std::string_view line, THttpRequest& request) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  for (const char c : method) {
    if (!IsTokenChar(c)) return false;
  }
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    if (c <= ' ' || c > '~') return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request.Method = std::string(method);
  request.Path = std::string(target.substr(0, target.find('?')));
  return true;
}

// "Name: value"; only its shape matters here.
bool IsHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsTokenChar(line[i])) return false;
  }
  for (const char c : line.substr(colon + 1)) {
    if ((c < ' ' && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string Response(int status, const char* reason, const std::string& type,
                     const std::string& body, bool withBody, const char* extra = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extra + "\r\n";
  if (withBody) out += body;
  return out;
}

std::string PlainResponse(int status, const char* reason, const std::string& body,
                          const char* extra = "") {
  return Response(status, reason, "text/plain; charset=utf-8", body, true, extra);
}

}  // namespace

THttpParse ParseHttpRequest(std::string_view bytes, std::size_t maxHead, THttpRequest& request) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < bytes.size() && pos <= maxHead) {
    const std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos || end >= maxHead) break;
    std::string_view line = bytes.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (first) {
      if (!ParseRequestLine(line, request)) return THttpParse::Bad;
      first = false;
      continue;
    }
    if (line.empty()) return THttpParse::Done;
    if (!IsHeaderLine(line)) return THttpParse::Bad;
  }
  return bytes.size() >= maxHead ? THttpParse::TooLarge : THttpParse::NeedMore;
}

TMetricsEndpoint::TMetricsEndpoint(TPollLoop& loop, TSources sources, std::chrono::seconds deadline)
    : loop_(loop), sources_(std::move(sources)), deadline_(deadline) {}

TMetricsEndpoint::~TMetricsEndpoint() {
  std::vector<int> fds;
  for (const auto& [fd, conn] : conns_) fds.push_back(fd);
  for (const int fd : fds) Close(fd);
  for (const int fd : {listenFd_, timerFd_}) {
    if (fd < 0) continue;
    loop_.Remove(fd);  // also when it is not watched (paused, or a failed Listen)
    close(fd);
  }
}

std::string TMetricsEndpoint::Listen(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return "not an IPv4 address for the metrics port: " + address;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::string("socket: ") + std::strerror(errno);
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A scraper sends its request at once; the loop hears of the connection with the request there.
  const int seconds = static_cast<int>(deadline_.count());
  setsockopt(listenFd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 1024) != 0) {
    return "cannot listen on " + address + ":" + std::to_string(port) +
           " (metrics port): " + std::strerror(errno);
  }
  socklen_t length = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ < 0) return std::string("timerfd: ") + std::strerror(errno);
  itimerspec second{};
  second.it_interval.tv_sec = 1;
  second.it_value.tv_sec = 1;
  timerfd_settime(timerFd_, 0, &second, nullptr);
  loop_.Add(listenFd_, EPOLLIN, [this](std::uint32_t) { Accept(); });
  loop_.Add(timerFd_, EPOLLIN, [this](std::uint32_t) {
    std::uint64_t n;
    while (read(timerFd_, &n, sizeof n) > 0) {
    }
    DropLate();
  });
  return {};
}

std::string TMetricsEndpoint::Respond(const THttpRequest& request) const {
  const bool head = request.Method == "HEAD";
  if (request.Method != "GET" && !head) {
    return PlainResponse(405, "Method Not Allowed", "only GET and HEAD\n", "Allow: GET, HEAD\r\n");
  }
  if (request.Path == "/metrics") {
    std::string body;
    sources_.Render(body);
    return Response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body, !head);
  }
  if (request.Path == "/healthz") {
    return Response(200, "OK", "text/plain; charset=utf-8", "ok\n", !head);
  }
  if (request.Path == "/readyz") {
    if (sources_.Ready()) return Response(200, "OK", "text/plain; charset=utf-8", "ready\n", !head);
    return Response(503, "Service Unavailable", "text/plain; charset=utf-8", "not ready\n", !head);
  }
  return PlainResponse(404, "Not Found", "not found\n");
}

void TMetricsEndpoint::Accept() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // Out of descriptors: the backlog waits for the next second instead of spinning the loop.
      loop_.Remove(listenFd_);
      paused_ = true;
    }
    if (fd < 0) return;
    if (conns_.size() >= kMaxConnections) {
      NodeMetrics().Refuse(TRefusal::Caps);
      close(fd);
      continue;
    }
    TConn& conn = conns_[fd];
    conn.Since = std::chrono::steady_clock::now();
    loop_.Add(fd, EPOLLIN | EPOLLRDHUP, [this, fd](std::uint32_t events) { OnEvents(fd, events); });
    Read(fd, conn);  // the request is usually there already
  }
}

void TMetricsEndpoint::OnEvents(int fd, std::uint32_t events) {
  const auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (events & EPOLLOUT) {
    Flush(fd, it->second);
    if (!conns_.contains(fd)) return;
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) Read(fd, it->second);
}

void TMetricsEndpoint::Read(int fd, TConn& conn) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The peer is gone, or has sent all it will: an answer still being written is lost to it.
      Close(fd);
      return;
    }
    NodeMetrics().ReceivedBytes(TMetricsPort::Metrics).Add(static_cast<std::uint64_t>(n));
    if (conn.Answered) continue;  // drained until the peer closes
    conn.In.append(buffer, static_cast<std::size_t>(n));
    THttpRequest request;
    switch (ParseHttpRequest(conn.In, kMaxHead, request)) {
      case THttpParse::NeedMore:
        continue;
      case THttpParse::Done:
        return Answer(fd, conn, Respond(request));
      case THttpParse::Bad:
        return Answer(fd, conn, PlainResponse(400, "Bad Request", "bad request\n"));
      case THttpParse::TooLarge:
        return Answer(fd, conn,
                      PlainResponse(431, "Request Header Fields Too Large", "request too large\n"));
    }
  }
}

void TMetricsEndpoint::Answer(int fd, TConn& conn, std::string response) {
  conn.Answered = true;
  conn.In.clear();
  conn.In.shrink_to_fit();
  conn.Out = std::move(response);
  Flush(fd, conn);
}

void TMetricsEndpoint::Flush(int fd, TConn& conn) {
  while (conn.OutPos < conn.Out.size()) {
    const ssize_t n =
        send(fd, conn.Out.data() + conn.OutPos, conn.Out.size() - conn.OutPos, MSG_NOSIGNAL);
    if (n > 0) {
      conn.OutPos += static_cast<std::size_t>(n);
      NodeMetrics().SentBytes(TMetricsPort::Metrics).Add(static_cast<std::uint64_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      loop_.Modify(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
      return;
    }
    Close(fd);
    return;
  }
  // All written: the peer reads it and closes; closing first could reset the connection under
  // an answer not yet read when the peer sent more than its request.
  shutdown(fd, SHUT_WR);
  loop_.Modify(fd, EPOLLIN | EPOLLRDHUP);
}

void TMetricsEndpoint::Close(int fd) {
  if (conns_.erase(fd) == 0) return;
  loop_.Remove(fd);
  close(fd);
}

void TMetricsEndpoint::DropLate() {
  if (paused_) {
    paused_ = false;
    loop_.Add(listenFd_, EPOLLIN, [this](std::uint32_t) { Accept(); });
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> late;
  for (const auto& [fd, conn] : conns_) {
    if (now - conn.Since >= deadline_) late.push_back(fd);
  }
  for (const int fd : late) Close(fd);
}

}  // namespace ferrolin
