// Hostile LZO streams must fail cleanly; whatever unpacks must pack and unpack back to itself, and
// any input must survive a pack/unpack round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "middleware/formats/LzoStream.h"

using ferrolin::TMemoryStream;

static void RoundTrip(const std::string& bytes) {
  TMemoryStream source(bytes), packed, back;
  if (!ferrolin::LzoPackStream(source, packed) || !ferrolin::LzoUnpackStream(packed, back) ||
      back.Bytes() != bytes)
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TMemoryStream source(input), dest;
  if (ferrolin::LzoUnpackStream(source, dest)) RoundTrip(dest.Bytes());
  RoundTrip(input);
  return 0;
}
