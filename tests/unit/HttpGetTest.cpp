// The plain-HTTP GET against a canned server on loopback: framing, charsets and refusals that the
// geolocation lookup's own tests do not reach.
#include <gtest/gtest.h>

#include "platform/HttpGet.h"
#include "tests/unit/CannedHttpServer.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

// The body limit passed on every request: 64 * 1024 = 65,536 bytes.
constexpr std::size_t kLimit = 64 * 1024;

// Each case gets its own server with a canned reply. The body starts as "unset", so even the empty
// 204 body proves that the call overwrote it.
TEST(HttpGetTest, FramesAndDecodesTheBody) {
  const struct {
    const char* name;
    std::string reply;
    std::u16string expected;
  } cases[] = {
      {"an interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", u"ok"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", u""},
      {"bytes after Content-Length are not body",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokXX", u"ok"},
      {"windows-1252",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1252\r\n"
       "Content-Length: 4\r\n\r\ncaf\xE9",
       u"caf\u00E9"},
      {"unknown charset reads as UTF-8",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=x-unknown\r\n"
       "Content-Length: 3\r\n\r\n\xE5\xB8\x82",
       u"\u5E02"},
      {"UTF-8 byte-order mark dropped",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n\xEF\xBB\xBFok", u"ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCannedHttpServer server(c.reply);
    std::u16string body = u"unset";
    std::string error;
    // A three-second timeout; if the call fails, its error text is printed.
    EXPECT_TRUE(HttpGetText("http://" + server.Host() + "/", 3s, kLimit, body, error)) << error;
    EXPECT_EQ(body, c.expected);
  }
}

// Each reply is malformed in its framing or its status line. A failed call must leave the caller's
// body untouched and fill in a non-empty error.
TEST(HttpGetTest, MalformedRepliesFailAndLeaveTheBodyAlone) {
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"two Content-Lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
      {"Content-Length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nok"},
      {"compressed transfer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nok"},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n"},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nok\r\n0\r\n\r\n"},
      {"status line garbled", "HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCannedHttpServer server(c.reply, true);
    std::u16string body = u"unset";
    std::string error;
    EXPECT_FALSE(HttpGetText("http://" + server.Host() + "/", 3s, kLimit, body, error));
    EXPECT_EQ(body, u"unset");
    EXPECT_FALSE(error.empty());
  }
}

// As the second pair shows, the fragment is dropped from the request line and the query is kept.
TEST(HttpGetTest, SendsOneRequestLineForTheAddressAndRefusesOtherAddresses) {
  for (const auto& [suffix, requestLine] :
       {std::pair{"", "GET / HTTP/1.1\r\n"}, std::pair{"?q=1#part", "GET /?q=1 HTTP/1.1\r\n"},
        std::pair{"/ipJson.jsp", "GET /ipJson.jsp HTTP/1.1\r\n"}}) {
    TCannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::u16string body;
    std::string error;
    ASSERT_TRUE(HttpGetText("http://" + server.Host() + suffix, 3s, kLimit, body, error)) << error;
    EXPECT_TRUE(server.Request().starts_with(requestLine)) << server.Request();
  }
  // The refused forms are a non-http scheme, user info, a space or line break in the path, an
  // empty host, a port above 65535 and an unclosed IPv6 bracket.
  for (const char* url : {"https://127.0.0.1:1/", "ftp://127.0.0.1:1/", "http://user@127.0.0.1:1/",
                          "http://127.0.0.1:1/a b", "http://127.0.0.1:1/\r\nX-Injected: 1",
                          "http://:80/", "http://127.0.0.1:70000/", "http://[::1/"}) {
    SCOPED_TRACE(url);
    std::u16string body;
    std::string error;
    EXPECT_FALSE(HttpGetText(url, 3s, kLimit, body, error));
    // The message prefix shows the address was refused for its form, not for a failed connection
    // to port 1.
    EXPECT_TRUE(error.starts_with("Not a plain HTTP address")) << error;
  }
}

}  // namespace
}  // namespace ferrolin
