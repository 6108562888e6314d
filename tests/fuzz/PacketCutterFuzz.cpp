// Arbitrary byte streams, cut in arbitrary pieces, through both channels' packet cutters: no read
// outside the buffer, images exactly as long as announced, and the verdict independent of chunking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "middleware/formats/PacketFraming.h"

namespace {

struct TOutcome {
  std::vector<std::string> Images;
  bool Invalid = false;
};

TOutcome Cut(ferrolin::TPacketLimits limits, const std::string& stream, std::size_t piece) {
  ferrolin::TPacketCutter cutter(limits);
  TOutcome outcome;
  std::string image;
  for (std::size_t at = 0; at < stream.size() && !outcome.Invalid; at += piece) {
    cutter.Feed(std::string_view(stream).substr(at, piece));
    for (;;) {
      const auto result = cutter.Next(image);
      if (result == ferrolin::TPacketCutter::TCutResult::Packet) {
        outcome.Images.push_back(image);
      } else {
        outcome.Invalid = result == ferrolin::TPacketCutter::TCutResult::Invalid;
        break;
      }
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The task channel keeps one packet per exchange, so only the message channel is compared whole.
  const TOutcome whole = Cut(ferrolin::kMessageChannelLimits, stream, stream.size() + 1);
  const TOutcome pieces = Cut(ferrolin::kMessageChannelLimits, stream, piece);
  if (whole.Invalid != pieces.Invalid || whole.Images != pieces.Images) std::abort();
  Cut(ferrolin::kTaskChannelLimits, stream, piece);
  return 0;
}
