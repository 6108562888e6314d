// The gzip codec of compressed goods: one RFC 1952 member around zlib's raw deflate.
//
// GzipPackStream writes a member with a zeroed header (FLG, MTIME, XFL and OS all 0), default
// level; an empty input gives 20 bytes. GzipUnpackStream reads the first member (FEXTRA, FNAME,
// FCOMMENT and FHCRC are skipped) and ignores whatever follows its trailer.
//
// Both read `source` from its position to its end and append to `dest` at its position, leaving
// both positions after what they read or wrote. Failures throw EZCompressionError or
// EZDecompressionError; unpacking more than `maxOutput` bytes fails with Z_BUF_ERROR before more
// memory is taken. Any thread.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "middleware/formats/MemoryStream.h"

namespace ferrolin {

// A zlib failure; Code() is zlib's return code and what() its fixed English text.
class EZLibError : public std::runtime_error {
 public:
  explicit EZLibError(int code);
  int Code() const { return code_; }

 private:
  int code_;
};

class EZCompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};

class EZDecompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};

// "Need dictionary", "Stream end", "OK", "File error", ... for zlib codes 2 down to -6.
const char* ZLibErrorText(int code);

void GzipPackStream(TMemoryStream& source, TMemoryStream& dest);
void GzipUnpackStream(TMemoryStream& source, TMemoryStream& dest, std::size_t maxOutput = SIZE_MAX);

}  // namespace ferrolin
