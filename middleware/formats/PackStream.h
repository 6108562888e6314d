// The compress-mode dispatch that the services call: the mode name "LZO" (exactly, case-sensitive)
// selects the LZO codec, every other name the gzip codec.
//
// Callers pass a fresh `dest`, put `source` at position 0 beforehand and rewind `dest` afterwards.
// Both return false on any codec failure and never throw. Any thread.
#pragma once

#include <string>

#include "middleware/formats/MemoryStream.h"

namespace ferrolin {

bool PackStream(const std::string& mode, TMemoryStream& source, TMemoryStream& dest);
bool UnpackStream(const std::string& mode, TMemoryStream& source, TMemoryStream& dest);

}  // namespace ferrolin
