// HttpGet: one plain-HTTP GET whose body comes back as text, for the few small web services the
// client asks (the IP geolocation service). It is not a browser: no redirects, no proxies, no TLS,
// no keep-alive.
//
// The whole exchange (name lookup aside, connect, request and reply) must finish within the
// time-out, and the reply on the wire may not exceed a byte cap, so a dead or chatty server costs
// the caller a bounded wait and bounded memory. The body may be framed by Content-Length, chunked
// or end at the close. It is decoded by the charset of Content-Type; UTF-8 when there is none or
// it is unknown.
//
// Any thread; no shared state; needs no event loop (it waits in poll()).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolin {

// GETs `url` ("http://host[:port]/path"). True with the decoded body for a 2xx status; false with
// an English sentence in `error` for anything else (bad address, no connection, time-out, an
// error status, a malformed or over-long reply). `body` is left alone on failure.
bool HttpGetText(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBytes,
                 std::u16string& body, std::string& error);

// The code page of a charset name as Content-Type carries it ("utf-8", "GB2312", ...); 0 when the
// name is unknown.
unsigned CharsetCodePage(std::string_view charset);

// Takes one reply to a GET apart as its bytes arrive: the head (interim 1xx heads skipped), the
// status (anything but 2xx fails), the framing and the charset. Bytes past the reply's end are
// ignored. It holds what it was given until the reply is whole; the caller caps that.
class THttpReplyReader {
 public:
  enum class TState { NeedMore, Done, Failed };

  // Adds the bytes that arrived; `closed` says that the peer closed the connection after them.
  TState Add(std::string_view bytes, bool closed);

  // Once Done: the body as it came (not decoded) and the charset that Content-Type named.
  const std::string& Body() const { return body_; }
  const std::string& Charset() const { return charset_; }
  // Once Failed: what was wrong, as an English sentence.
  const std::string& Error() const { return error_; }

 private:
  struct THead {
    int Status = 0;
    std::optional<std::size_t> ContentLength;
    bool Chunked = false;
  };

  TState Step(bool closed);
  bool TakeHead(std::string_view head);
  TState TakeBody(bool closed);
  TState Fail(std::string error);

  std::string pending_;  // bytes after the last head taken
  std::optional<THead> head_;
  std::string body_;
  std::string charset_;
  std::string error_;
  TState state_ = TState::NeedMore;
};

}  // namespace ferrolin
