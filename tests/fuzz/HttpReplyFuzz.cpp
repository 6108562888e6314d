// Any reply bytes, cut anywhere: the reader never reads out of bounds, and how the bytes were cut
// into arrivals changes neither its verdict nor the body. The first input byte picks the cut.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/HttpGet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ferrolin::THttpReplyReader;
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = reply.size() * data[0] / 255;

  THttpReplyReader whole;
  const auto wholeState = whole.Add(reply, true);
  THttpReplyReader parts;
  auto partsState = parts.Add(reply.substr(0, cut), false);
  if (partsState == THttpReplyReader::TState::NeedMore) {
    partsState = parts.Add(reply.substr(cut), true);
  }
  if (partsState != wholeState ||
      (wholeState == THttpReplyReader::TState::Done &&
       (parts.Body() != whole.Body() || parts.Charset() != whole.Charset()))) {
    std::abort();
  }
  return 0;
}
