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

}  // namespace ferrolin
