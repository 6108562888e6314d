// The compress-mode dispatch that the services call: the mode name "LZO" (exactly, case-sensitive)
// selects the LZO codec, every other name the gzip codec.
//
// Callers pass a fresh `dest`, put `source` at position 0 beforehand and rewind `dest` afterwards.
// Both return false on any codec failure and never throw. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "middleware/formats/MemoryStream.h"

namespace ferrolin {

bool PackStream(const std::string& mode, TMemoryStream& source, TMemoryStream& dest);
// Unpacking fails when the output would exceed `maxOutput` bytes (data from peers is always
// unpacked with a cap).
bool UnpackStream(const std::string& mode, TMemoryStream& source, TMemoryStream& dest,
                  std::size_t maxOutput = SIZE_MAX);

}  // namespace ferrolin
