// Hostile gzip members must raise EZDecompressionError and nothing else; whatever unpacks must
// pack and unpack back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "middleware/formats/GzipStream.h"

using ferrolin::TMemoryStream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMemoryStream source(std::string(reinterpret_cast<const char*>(data), size)), dest;
  try {
    ferrolin::GzipUnpackStream(source, dest);
  } catch (const ferrolin::EZDecompressionError&) {
    return 0;
  }
  TMemoryStream again(dest.Bytes()), packed, back;
  ferrolin::GzipPackStream(again, packed);
  packed.Seek(0);
  ferrolin::GzipUnpackStream(packed, back);
  if (back.Bytes() != dest.Bytes()) std::abort();
  return 0;
}
