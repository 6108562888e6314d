/*
 * Chooses a codec by mode name: exactly "LZO" goes to the LZO codec, which already reports failure
 * as false. Every other mode goes to gzip, whose failures are caught and turned into false.
 */
#include "middleware/formats/PackStream.h"

#include <exception>

#include "middleware/formats/GzipStream.h"
#include "middleware/formats/LzoStream.h"

namespace ferrolin {
namespace {

bool IsLzo(const std::string& mode) {
  return mode == "LZO";
}

// The gzip calls return nothing and report failure by throwing, so true means the call returned
// normally. Anything not derived from std::exception still propagates.
template <typename Gzip>
bool RunGzip(Gzip gzip, TMemoryStream& source, TMemoryStream& dest) {
  try {
    gzip(source, dest);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool PackStream(const std::string& mode, TMemoryStream& source, TMemoryStream& dest) {
  if (IsLzo(mode)) return LzoPackStream(source, dest);
  return RunGzip(GzipPackStream, source, dest);
}

bool UnpackStream(const std::string& mode, TMemoryStream& source, TMemoryStream& dest,
                  std::size_t maxOutput) {
  if (IsLzo(mode)) return LzoUnpackStream(source, dest, maxOutput);
  return RunGzip(
      [maxOutput](TMemoryStream& s, TMemoryStream& d) { GzipUnpackStream(s, d, maxOutput); },
      source, dest);
}

}  // namespace ferrolin
