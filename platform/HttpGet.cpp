/*
 * Performs one HTTP/1.1 GET. The URL is split into host, port, authority and path; a non-blocking
 * socket is connected to each resolved address in turn; the request is sent; and received bytes go
 * to THttpReplyReader until it reports Done or Failed. One steady-clock deadline, set at the
 * start, bounds every poll during connect, send and receive. The reader keeps unconsumed bytes in
 * pending_, drops interim 1xx heads, and frames the body by status 204, chunking, Content-Length
 * or the close. The raw body is then decoded by its Content-Type charset.
 */
#include "platform/HttpGet.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "platform/AsciiText.h"
#include "platform/CodePage.h"

namespace ferrolin {
namespace {

using Clock = std::chrono::steady_clock;

// Port and Path keep their defaults, 80 and "/", when the URL names neither. Authority keeps the
// host and port as written, for the Host header and error messages.
struct TTarget {
  std::string Host;
  std::string Port = "80";
  std::string Authority;  // the Host header
  std::string Path = "/";
};

using TState = THttpReplyReader::TState;

// Owns at most one descriptor. Reset closes the current one before taking the next, so Connect can
// try several addresses without leaking, and the destructor closes whatever is left.
class TSocket {
 public:
  TSocket() = default;
  ~TSocket() { Reset(); }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  int Fd() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Succeeds only when the text is non-empty, from_chars consumes all of it, and the value fits
// `Number`: "12a", "" and an overflowing value all fail.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value, int base = 10) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Blanks and control characters would let an address smuggle lines into the request.
bool IsSafeUrlText(std::string_view url) {
  // c <= ' ' covers the space and every C0 control character, including CR and LF; 127 is DEL.
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 127; });
}

bool ParseUrl(const std::string& url, TTarget& target) {
  constexpr std::string_view kScheme = "http://";
  if (!IsSafeUrlText(url) || url.size() <= kScheme.size() ||
      !EqualsNoCase(std::string_view(url).substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  // find_first_of returns npos when there is no path; min clamps that to the size, so the
  // authority is the whole rest.
  const std::size_t pathStart = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, pathStart);
  std::string_view path = rest.substr(pathStart);
  path = path.substr(0, path.find('#'));
  if (!path.empty())
    target.Path = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  if (authority.find('@') != std::string_view::npos) return false;
  target.Authority = authority;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {  // an IPv6 literal
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  unsigned portNumber = 0;
  if (!port.empty() && (!ParseNumber(port, portNumber) || portNumber == 0 || portNumber > 65535)) {
    return false;
  }
  if (host.empty()) return false;
  target.Host = host;
  if (!port.empty()) target.Port = port;
  return true;
}

// Rounds up, so 0.3 ms left gives 1 rather than a 0 that would make poll return at once; a passed
// deadline gives 0 and very long waits clamp to INT_MAX.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// True when `events` arrived on `fd` before the deadline.
bool WaitForSocket(int fd, short events, Clock::time_point deadline) {
  // EINTR retries with the remaining time recomputed. Any revents, including errors and hang-ups,
  // counts as ready; the caller learns of an error from its next call.
  for (;;) {
    pollfd ready{fd, events, 0};
    const int n = poll(&ready, 1, MillisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Tries each resolved address in turn, and `error` keeps the message of the last failure. A
// non-blocking connect that reports EINPROGRESS is waited on until writable, then checked with
// SO_ERROR. A timeout stops all further tries, because the deadline is shared.
bool Connect(const TTarget& target, Clock::time_point deadline, TSocket& socket,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(target.Host.c_str(), target.Port.c_str(), &hints, &list)) {
    error = "Cannot resolve " + target.Host + ": " + gai_strerror(rc) + ".";
    return false;
  }
  // This message remains only when no socket could be created for any address.
  error = "No address of " + target.Host + " to connect to.";
  for (const addrinfo* it = list; it; it = it->ai_next) {
    // Non-blocking so that connect, send and recv can be bounded by poll; close-on-exec keeps the
    // socket out of programs spawned meanwhile.
    socket.Reset(::socket(it->ai_family, it->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Fd() < 0) continue;
    if (connect(socket.Fd(), it->ai_addr, it->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = "Cannot connect to " + target.Authority + ": " + std::strerror(errno) + ".";
        continue;
      }
      if (!WaitForSocket(socket.Fd(), POLLOUT, deadline)) {
        error = "Timed out connecting to " + target.Authority + ".";
        break;
      }
      int status = 0;
      socklen_t length = sizeof(status);
      // Once the socket is writable, SO_ERROR holds the outcome of the pending connect; 0 means
      // connected.
      getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &status, &length);
      if (status != 0) {
        error = "Cannot connect to " + target.Authority + ": " + std::strerror(status) + ".";
        continue;
      }
    }
    freeaddrinfo(list);
    return true;
  }
  freeaddrinfo(list);
  socket.Reset();
  return false;
}

// Partial sends advance the view. EAGAIN, EINTR and a zero return wait for writability under the
// deadline. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
bool SendAll(int fd, std::string_view data, Clock::time_point deadline, std::string& error) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::string("Cannot send the request: ") + std::strerror(errno) + ".";
      return false;
    } else if (!WaitForSocket(fd, POLLOUT, deadline)) {
      error = "Timed out sending the request.";
      return false;
    }
  }
  return true;
}

// Returns the first charset parameter with surrounding quotes and blanks removed: "text/html;
// Charset = \"GBK\" ; x=1" gives "GBK". Returns empty when there is none.
std::string CharsetOf(std::string_view contentType) {
  std::size_t pos = 0;
  while ((pos = contentType.find(';', pos)) != std::string_view::npos) {
    // ++pos skips the ';' and also moves the next search past it, so the loop always advances.
    std::string_view parameter = contentType.substr(++pos);
    parameter = TrimBlanks(parameter.substr(0, parameter.find(';')));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !EqualsNoCase(TrimBlanks(parameter.substr(0, equals)), "charset")) {
      continue;
    }
    std::string_view value = TrimBlanks(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

// Takes a chunked body out of `in` into `body`.
TState DecodeChunked(std::string_view in, std::string& body, std::string& error) {
  body.clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return TState::NeedMore;
    std::string_view sizeText = in.substr(pos, eol - pos);
    // Chunk extensions are cut off and the size is read as hex: "1a;x=y" gives 26.
    sizeText = TrimBlanks(sizeText.substr(0, sizeText.find(';')));  // chunk extensions
    std::size_t size = 0;
    if (!ParseNumber(sizeText, size, 16)) {
      error = "The reply has a malformed chunk.";
      return TState::Failed;
    }
    pos = eol + 2;
    // After the zero-size chunk, trailer lines are skipped up to the empty line that ends the
    // body.
    if (size == 0) {  // trailer lines up to an empty line
      while ((eol = in.find("\r\n", pos)) != std::string_view::npos) {
        if (eol == pos) return TState::Done;
        pos = eol + 2;
      }
      return TState::NeedMore;
    }
    // The checks are written as subtractions so that a huge hex size cannot overflow pos + size;
    // the chunk's data and its CRLF must both be present.
    if (in.size() - pos < size || in.size() - pos - size < 2) return TState::NeedMore;
    body.append(in.substr(pos, size));
    pos += size;
    if (in.substr(pos, 2) != "\r\n") {
      error = "The reply has a malformed chunk.";
      return TState::Failed;
    }
    pos += 2;
  }
}

// An empty or unknown charset is decoded as UTF-8, and only on that path is a leading byte order
// mark dropped. Other code pages go through MultiByteToWide, which fails only for a code page it
// does not know. `text` is written only on success.
bool Decode(std::string_view bytes, const std::string& charset, std::u16string& text,
            std::string& error) {
  const unsigned codePage = charset.empty() ? 65001 : CharsetCodePage(charset);
  if (codePage == 0 || codePage == 65001) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    text = Utf8ToWide(bytes);
    return true;
  }
  auto decoded = MultiByteToWide(codePage, bytes);
  if (!decoded) {
    error = "Cannot decode the reply's charset " + charset + ".";
    return false;
  }
  text = std::move(*decoded);
  return true;
}

}  // namespace

// Matches the name without case, after trimming blanks, against a fixed table; several aliases map
// to one code page.
unsigned CharsetCodePage(std::string_view charset) {
  static constexpr struct {
    std::string_view Name;
    unsigned CodePage;
  } kCharsets[] = {
      {"utf-8", 65001},       {"utf8", 65001},        {"gbk", 936},         {"gb2312", 936},
      {"x-gbk", 936},         {"cp936", 936},         {"windows-936", 936}, {"euc-cn", 936},
      {"gb18030", 54936},     {"big5", 950},          {"shift_jis", 932},   {"euc-kr", 949},
      {"iso-8859-1", 1252},   {"latin1", 1252},       {"us-ascii", 1252},   {"windows-1250", 1250},
      {"windows-1251", 1251}, {"windows-1252", 1252}, {"utf-16le", 1200},   {"utf-16be", 1201},
  };
  charset = TrimBlanks(charset);
  for (const auto& known : kCharsets) {
    if (EqualsNoCase(charset, known.Name)) return known.CodePage;
  }
  return 0;
}

// After Done or Failed, further bytes are ignored and the same state is returned; this is how
// bytes past the end of the reply are dropped. Step's result is stored in state_.
THttpReplyReader::TState THttpReplyReader::Add(std::string_view bytes, bool closed) {
  if (state_ != TState::NeedMore) return state_;
  pending_.append(bytes);
  return state_ = Step(closed);
}

// Loops over heads so that an interim answer and the real one can arrive in the same bytes:
// "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n" drops the first head and keeps the
// second. Redirects and error statuses fail here.
THttpReplyReader::TState THttpReplyReader::Step(bool closed) {
  while (!head_) {
    const std::size_t headEnd = pending_.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      return closed ? Fail("The connection closed before the reply's head arrived.")
                    : TState::NeedMore;
    }
    // TakeHead has already recorded the failure through Fail.
    if (!TakeHead(std::string_view(pending_).substr(0, headEnd))) return TState::Failed;
    pending_.erase(0, headEnd + 4);
    if (head_->Status >= 100 && head_->Status < 200) {
      head_.reset();  // an interim answer: the real one follows
    } else if (head_->Status < 200 || head_->Status > 299) {
      return Fail("The server answered with status " + std::to_string(head_->Status) + ".");
    }
  }
  return TakeBody(closed);
}

// Reads "HTTP/1.x NNN" with an optional space and reason phrase. Header lines without a colon are
// skipped. Repeated Content-Length headers must agree, Transfer-Encoding accepts only chunked or
// identity (the last one wins), and Content-Type sets charset_.
bool THttpReplyReader::TakeHead(std::string_view head) {
  const std::size_t firstEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, firstEnd);
  THead parsed;
  // "HTTP/1.x NNN reason"
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.") || statusLine[8] != ' ' ||
      !ParseNumber(statusLine.substr(9, 3), parsed.Status) ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    Fail("The reply is not HTTP.");
    return false;
  }
  // A head made only of the status line has no header lines.
  std::string_view rest = firstEnd == std::string_view::npos ? "" : head.substr(firstEnd + 2);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find("\r\n"), rest.size());
    const std::string_view line = rest.substr(0, end);
    // min keeps remove_prefix inside the view when the last line has no CRLF.
    rest.remove_prefix(std::min(end + 2, rest.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      std::size_t length = 0;
      if (!ParseNumber(value, length) ||
          (parsed.ContentLength && *parsed.ContentLength != length)) {
        Fail("The reply's Content-Length is not valid.");
        return false;
      }
      parsed.ContentLength = length;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      if (!EqualsNoCase(value, "chunked") && !EqualsNoCase(value, "identity")) {
        Fail("The reply's transfer encoding " + std::string(value) + " is not supported.");
        return false;
      }
      parsed.Chunked = EqualsNoCase(value, "chunked");
    } else if (EqualsNoCase(name, "Content-Type")) {
      charset_ = CharsetOf(value);
    }
  }
  head_ = parsed;
  return true;
}

// Framing precedence is: 204 means an empty body, then chunked, then Content-Length (extra bytes
// ignored), then data up to the close. If the peer closed and the body is still incomplete, the
// read fails.
THttpReplyReader::TState THttpReplyReader::TakeBody(bool closed) {
  TState state = TState::NeedMore;
  if (head_->Status == 204) {
    body_.clear();
    state = TState::Done;
  } else if (head_->Chunked) {
    // A whole chunked body ends in an empty line; decode only when that may be the case.
    if (closed || pending_.ends_with("\r\n\r\n")) state = DecodeChunked(pending_, body_, error_);
  } else if (head_->ContentLength) {
    if (pending_.size() >= *head_->ContentLength) {
      body_.assign(pending_, 0, *head_->ContentLength);
      state = TState::Done;
    }
  } else if (closed) {
    body_ = pending_;
    state = TState::Done;
  }
  if (state == TState::NeedMore && closed) {
    return Fail("The connection closed before the whole reply arrived.");
  }
  return state;
}

THttpReplyReader::TState THttpReplyReader::Fail(std::string error) {
  error_ = std::move(error);
  return state_ = TState::Failed;
}

// maxBytes counts every received byte, head included, and a reply of exactly maxBytes is accepted.
// `body` is assigned only by a successful Decode.
bool HttpGetText(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBytes,
                 std::u16string& body, std::string& error) {
  const Clock::time_point deadline = Clock::now() + timeout;
  TTarget target;
  if (!ParseUrl(url, target)) {
    error = "Not a plain HTTP address: " + url;
    return false;
  }
  TSocket socket;
  if (!Connect(target, deadline, socket, error)) return false;
  const std::string request = "GET " + target.Path + " HTTP/1.1\r\nHost: " + target.Authority +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (!SendAll(socket.Fd(), request, deadline, error)) return false;

  THttpReplyReader reader;
  std::size_t received = 0;
  TState state = TState::NeedMore;
  while (state == TState::NeedMore) {
    if (!WaitForSocket(socket.Fd(), POLLIN, deadline)) {
      error = "Timed out waiting for the reply from " + target.Authority + ".";
      return false;
    }
    char buffer[16384];
    // A return of 0 is an orderly close; it reaches the reader as `closed`, which either completes
    // a close-framed body or fails an unfinished reply.
    const ssize_t n = recv(socket.Fd(), buffer, sizeof(buffer), 0);
    // Interrupted or spurious wake-ups go back to waiting under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      error = std::string("Cannot read the reply: ") + std::strerror(errno) + ".";
      return false;
    }
    received += static_cast<std::size_t>(n);
    if (received > maxBytes) {
      error = "The reply is longer than " + std::to_string(maxBytes) + " bytes.";
      return false;
    }
    state = reader.Add(std::string_view(buffer, static_cast<std::size_t>(n)), n == 0);
  }
  if (state == TState::Failed) {
    error = reader.Error();
    return false;
  }
  return Decode(reader.Body(), reader.Charset(), body, error);
}

}  // namespace ferrolin
