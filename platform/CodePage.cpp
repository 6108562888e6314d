/*
 * Converts text between the encodings that Windows code page numbers name and UTF-16 or UTF-8,
 * with code page 0 meaning the system ANSI code page read from the environment. Well-formed UTF-8
 * is converted by hand. Everything else goes through a per-thread cache of iconv converters, with
 * UTF-16LE bytes as the go-between. Bytes that cannot be decoded become U+FFFD, and units that
 * cannot be encoded become '?', so a conversion fails only when no converter can be opened.
 */
#include "platform/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

namespace ferrolin {
namespace {

// Returned whenever the environment variable is absent or unreadable.
constexpr std::uint16_t kDefaultAnsiCodePage = 936;  // the product is Chinese
constexpr char16_t kReplacementCharacter = u'\uFFFD';
constexpr char kDefaultChar = '?';

// Windows numbers whose iconv name is not simply "CP<number>".
std::optional<std::string> KnownCharsetName(unsigned codePage) {
  switch (codePage) {
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    case 12001:
      return "UTF-32BE";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
    case 51932:
      return "EUC-JP";
    case 20936:
      return "GB2312";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 65000:
      return "UTF-7";
    case 65001:
      return "UTF-8";
    case 10000:
      return "MACINTOSH";
    default:
      break;
  }
  // Code pages 28591 through 28606 map onto the ISO-8859 parts by offset: 28595 gives ISO-8859-5.
  if (codePage >= 28591 && codePage <= 28606) {
    return "ISO-8859-" + std::to_string(codePage - 28590);
  }
  return std::nullopt;
}

// iconv_open reports failure with this value, and CachedConverter returns the same value when no
// converter is available.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Owns one iconv descriptor and closes it only if it opened. It cannot be copied, so the cache
// constructs it in place.
class IconvHandle {
 public:
  IconvHandle(const std::string& to, const std::string& from)
      : handle_(iconv_open(to.c_str(), from.c_str())) {}
  ~IconvHandle() {
    if (valid()) iconv_close(handle_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool valid() const { return handle_ != kNoConverter; }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

// Opening a converter costs microseconds (iconv looks it up by name) and every wide text of a
// parcel converts, so each thread keeps the converters it opened; a converter is back in its
// initial state after every conversion. Few pairs are ever used; more start the cache afresh.
iconv_t CachedConverter(const std::string& to, const std::string& from) {
  constexpr std::size_t kMostConverters = 16;
  thread_local std::map<std::pair<std::string, std::string>, IconvHandle> converters;
  auto found = converters.find({to, from});
  if (found == converters.end()) {
    // A failed open is cached as well, so a charset iconv lacks is not looked up again until the
    // cache is cleared.
    if (converters.size() >= kMostConverters) converters.clear();
    found = converters
                .emplace(std::piecewise_construct, std::forward_as_tuple(to, from),
                         std::forward_as_tuple(to, from))
                .first;
  }
  return found->second.valid() ? found->second.get() : kNoConverter;
}

// Runs `in` through `cd` into `out`. On an invalid or unmappable sequence calls
// onInvalid(remaining input), which appends a replacement and returns how many bytes to skip.
template <typename OnInvalid>
void Convert(iconv_t cd, std::string_view in, std::string& out, OnInvalid onInvalid) {
  // iconv takes its input as char** but only reads through it.
  char* inPtr = const_cast<char*>(in.data());
  std::size_t inLeft = in.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, outPtr - buffer);
    const int error = errno;
    // E2BIG only means the buffer filled; its contents are already appended, so the loop goes
    // round with an empty buffer.
    if (rc != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    // EILSEQ (bad or unmappable sequence) or EINVAL (a sequence cut off at the end).
    const std::size_t skipped = onInvalid(std::string_view(inPtr, inLeft));
    // A sequence cut off at the end can never complete, so one replacement stands for all of the
    // remaining input, and the loop ends.
    const std::size_t skip = error == EINVAL ? inLeft : skipped;
    inPtr += skip;
    inLeft -= skip;
  }
  char* outPtr = buffer;
  std::size_t outLeft = sizeof buffer;
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);  // flush any shift state
  out.append(buffer, outPtr - buffer);
}

// UTF-8 both ways without iconv for well-formed text, which nearly every text is; ill-formed text
// goes through iconv, which replaces what it cannot read. Well-formed: shortest forms only, no
// surrogate code points, nothing past U+10FFFF.
constexpr unsigned kUtf8CodePage = 65001;

// Returns false at the first sequence ReadUtf8 rejects; the caller then discards the partial
// output and falls back to iconv.
bool DecodeUtf8(std::string_view in, std::u16string& out) {
  // Each UTF-8 sequence yields no more UTF-16 units than it has bytes, so this is an upper bound.
  out.reserve(in.size());
  char32_t point;
  for (std::size_t i = 0, length; i < in.size(); i += length) {
    if ((length = ReadUtf8(in.substr(i), point)) == 0) return false;
    AppendUtf16(out, point);
  }
  return true;
}

bool EncodeUtf8(std::u16string_view in, std::string& out) {
  // One unit yields at most three bytes, and a surrogate pair yields four from two units.
  out.reserve(in.size() * 3);
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t point = in[i];
    if (point >= 0xD800 && point <= 0xDFFF) {
      const bool pair =
          point <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF;
      if (!pair) return false;
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone or reversed
      // surrogate returns false instead.
      point = 0x10000 + ((point - 0xD800) << 10) + (in[++i] - 0xDC00);
    }
    AppendUtf8(out, point);
  }
  return true;
}

unsigned ResolvedCodePage(unsigned codePage) {
  return codePage == 0 ? SystemAnsiCodePage() : codePage;
}

// Low byte first, the order UTF-16LE requires.
void AppendUtf16Le(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::uint16_t SystemAnsiCodePage() {
  const char* text = std::getenv("FERROLIN_ANSI_CODEPAGE");
  if (text == nullptr) return kDefaultAnsiCodePage;
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  // The whole text must be a decimal number from 1 to 65535, so "936x", "0" and "70000" all fall
  // back to the default.
  if (ec != std::errc() || ptr != end || value == 0 || value > 0xFFFF) return kDefaultAnsiCodePage;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> CodePageCharsetName(unsigned codePage) {
  codePage = ResolvedCodePage(codePage);
  // A number without a known name becomes CP followed by the number, as in CP1252. The name is
  // returned only if iconv can open a converter from it to UTF-16LE.
  std::string name = KnownCharsetName(codePage).value_or("CP" + std::to_string(codePage));
  if (CachedConverter("UTF-16LE", name) == kNoConverter) return std::nullopt;
  return name;
}

std::optional<std::u16string> MultiByteToWide(unsigned codePage, std::string_view bytes) {
  if (ResolvedCodePage(codePage) == kUtf8CodePage) {
    std::u16string text;
    if (DecodeUtf8(bytes, text)) return text;
  }
  // Reached for any other code page, and also for UTF-8 that the hand decoder rejected; iconv then
  // inserts one U+FFFD per skipped byte.
  const auto charset = CodePageCharsetName(codePage);
  if (!charset) return std::nullopt;
  const iconv_t cd = CachedConverter("UTF-16LE", *charset);
  if (cd == kNoConverter) return std::nullopt;
  std::string utf16;
  utf16.reserve(bytes.size() * 2);
  Convert(cd, bytes, utf16, [&utf16](std::string_view) -> std::size_t {
    AppendUtf16Le(utf16, kReplacementCharacter);
    return 1;
  });
  // Joins each two bytes into one unit, low byte first, matching the UTF-16LE output.
  std::u16string text(utf16.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(utf16[2 * i]) |
                                    static_cast<unsigned char>(utf16[2 * i + 1]) << 8);
  }
  return text;
}

std::optional<std::string> WideToMultiByte(unsigned codePage, std::u16string_view text) {
  if (ResolvedCodePage(codePage) == kUtf8CodePage) {
    std::string bytes;
    if (EncodeUtf8(text, bytes)) return bytes;
  }
  const auto charset = CodePageCharsetName(codePage);
  if (!charset) return std::nullopt;
  const iconv_t cd = CachedConverter(*charset, "UTF-16LE");
  if (cd == kNoConverter) return std::nullopt;
  std::string utf16;
  utf16.reserve(text.size() * 2);
  for (char16_t unit : text) AppendUtf16Le(utf16, unit);
  std::string out;
  out.reserve(text.size());
  Convert(cd, utf16, out, [&out](std::string_view rest) -> std::size_t {
    out.push_back(kDefaultChar);
    // Skip one whole code point: a surrogate pair is four bytes.
    const bool pair = rest.size() >= 4 && (static_cast<unsigned char>(rest[1]) & 0xFC) == 0xD8 &&
                      (static_cast<unsigned char>(rest[3]) & 0xFC) == 0xDC;
    // The min keeps the skip within a truncated unit at the end of the input.
    return std::min<std::size_t>(pair ? 4 : 2, rest.size());
  });
  return out;
}

// Returns the length of the well-formed sequence at the start of `bytes`. It returns 0 for empty
// input, a bad lead byte, a short sequence, a bad continuation byte, an overlong form, a surrogate
// or a value past U+10FFFF; `point` means nothing then.
std::size_t ReadUtf8(std::string_view bytes, char32_t& point) {
  if (bytes.empty()) return 0;
  const unsigned char lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  char32_t least;
  if (lead < 0x80) {
    point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(bytes[k]);
    if ((next & 0xC0) != 0x80) return 0;
    point = point << 6 | (next & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, which is below the least value of 0x80 for two
  // bytes.
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

void AppendUtf16(std::u16string& out, char32_t point) {
  if (point < 0x10000) {
    out.push_back(static_cast<char16_t>(point));
    return;
  }
  // 0x1F600 becomes 0xF600, whose top ten bits 0x3D give D83D and whose low ten bits 0x200 give
  // DE00.
  point -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
}

void AppendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | point >> 6));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    // For 0x4E2D this writes E4, then 0x80 | 0x38 = B8, then 0x80 | 0x2D = AD.
    out.push_back(static_cast<char>(0xE0 | point >> 12));
    out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | point >> 18));
    out.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// Ill-formed bytes come back with replacements; the result is empty only when no UTF-8 converter
// can be opened.
std::u16string Utf8ToWide(std::string_view bytes) {
  return MultiByteToWide(65001, bytes).value_or(std::u16string());
}

// Unpaired surrogates fail the hand encoder, and in the iconv pass each becomes '?'.
std::string WideToUtf8(std::u16string_view text) {
  return WideToMultiByte(65001, text).value_or(std::string());
}

}  // namespace ferrolin
