// The LZO codec of compressed goods: LZO1X-1 data behind a small length header of our own.
//
// Stream layout: the uncompressed length n (2 bytes little-endian when n < 32768; otherwise
// (n & 0x7FFF) | 0x8000 followed by n >> 15, both 16-bit little-endian), then the LZO1X-1 body
// without the library's 3-byte end instruction. Lengths up to 2^31 - 1.
//
// Both operations use the whole content of `source`, replace the content of `dest` and leave its
// position at its end. They never throw: any failure (short or corrupt input, no memory) is false.
// Unpacking a stream whose length exceeds `maxOutput` fails before its output is allocated.
// Any thread; no shared state besides the library's one-time initialisation.
#pragma once

#include <cstdint>

#include "middleware/formats/MemoryStream.h"

namespace ferrolin {

bool LzoPackStream(TMemoryStream& source, TMemoryStream& dest);
bool LzoUnpackStream(TMemoryStream& source, TMemoryStream& dest, std::size_t maxOutput = SIZE_MAX);

}  // namespace ferrolin
