// Any bytes on the metrics port, cut anywhere: the request parser never reads out of bounds, a
// prefix never gives a verdict the whole would not (so arrivals cannot change the outcome), a read
// request has a sane path, and every request read gets a whole HTTP response. The first input
// byte picks the cut, the second the cap on the head.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/metrics/MetricsEndpoint.h"

namespace {

using namespace ferrolin;

const TMetricsEndpoint& Endpoint() {
  static TPollLoop loop;
  static const TMetricsEndpoint endpoint(
      loop, {[](std::string& out) { out = "# TYPE x gauge\nx 1\n"; }, [] { return true; }},
      std::chrono::seconds(1));
  return endpoint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = bytes.size() * data[0] / 255;
  const std::size_t maxHead = 16 + data[1] * 32;

  THttpRequest whole, part;
  const THttpParse verdict = ParseHttpRequest(bytes, maxHead, whole);
  const THttpParse early = ParseHttpRequest(bytes.substr(0, cut), maxHead, part);
  if (early != THttpParse::NeedMore &&
      (early != verdict || (early == THttpParse::Done && part.Path != whole.Path))) {
    std::abort();
  }
  if (verdict != THttpParse::Done) return 0;
  if (whole.Path.empty() || whole.Path.front() != '/' ||
      whole.Path.find_first_of(" \r\n?") != std::string::npos) {
    std::abort();
  }
  const std::string response = Endpoint().Respond(whole);
  if (!response.starts_with("HTTP/1.1 ") || response.find("\r\n\r\n") == std::string::npos) {
    std::abort();
  }
  return 0;
}
