#include "middleware/formats/KvCommon.h"

#include <cerrno>
#include <cstring>

#include "platform/CodePage.h"

namespace ferrolin {
namespace {

bool IsTrimmed(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A pair of hex digits (or the one digit a short pair has); anything else is a conversion error.
unsigned HexPair(std::string_view pair) {
  if (pair.empty() || pair.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos) {
    throw EConvertError("'$" + std::string(pair) + "' is not a valid integer value");
  }
  unsigned value = 0;
  for (const char c : pair) value = value << 4 | static_cast<unsigned>(HexDigit(c));
  return value;
}

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
[[maybe_unused]] const char* ErrorText(const char* gnu, const char*) {
  return gnu;
}
[[maybe_unused]] const char* ErrorText(int posix, const char* buffer) {
  return posix == 0 ? buffer : "";
}

}  // namespace

std::string TrimText(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string DecodeKeyedHex(std::string_view data, std::string_view key) {
  if (data.empty()) return {};
  unsigned previous = HexPair(data.substr(0, 2));
  std::string out;
  std::size_t keyIndex = 0;
  // The first pair after the seed is always read, even when it is short or empty.
  for (std::size_t at = 2; at == 2 || at + 2 <= data.size(); at += 2) {
    const unsigned pair = HexPair(data.substr(std::min(at, data.size()), 2));
    const unsigned k = key.empty() ? 0 : static_cast<unsigned char>(key[keyIndex++ % key.size()]);
    const unsigned v = pair ^ k;
    out.push_back(static_cast<char>(v > previous ? v - previous : v + 255 - previous));
    previous = pair;
  }
  return out;
}

// Accepted: 7 to 15 characters, not "0.0.0.0", digits and dots only, runs of at most 3 digits, at
// most 3 dots each after a digit, and every run before a dot below 256. The last run is not
// range-checked and fewer than three dots pass, as the connection settings always allowed.
bool IsIPv4Text(std::string_view text) {
  if (text.size() < 7 || text.size() > 15 || text == "0.0.0.0") return false;
  int dots = 0;
  int runLength = 0;
  unsigned runValue = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (++runLength > 3) return false;
      runValue = runValue * 10 + static_cast<unsigned>(c - '0');
    } else if (c == '.') {
      if (runLength == 0 || ++dots > 3 || runValue > 255) return false;
      runLength = 0;
      runValue = 0;
    } else {
      return false;
    }
  }
  return true;
}

std::u16string SystemErrorText() {
  const int error = errno;
  char buffer[512] = {};
  return Utf8ToWide(ErrorText(strerror_r(error, buffer, sizeof buffer), buffer));
}

}  // namespace ferrolin
