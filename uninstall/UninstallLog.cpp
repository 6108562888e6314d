/*
 * Reads the uninstall log file whole and turns its bytes into UTF-8 lines, choosing the decoding
 * from a leading byte-order mark.
 */
#include "uninstall/UninstallLog.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/CodePage.h"

namespace ferrolin {
namespace {

// An odd last byte is dropped.
std::u16string Utf16Units(const std::string& bytes, bool bigEndian) {
  std::u16string units;
  // Starts at byte 2 to skip the mark, so FF FE 41 00 gives the single unit 'A'.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]),
               second = static_cast<unsigned char>(bytes[i + 1]);
    units += static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
  }
  return units;
}

// CR, LF and CRLF each end a line. Empty lines are kept and a final terminator adds no empty line,
// so "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string> DecodeLogText(const std::string& bytes) {
  if (bytes.starts_with("\xef\xbb\xbf")) return SplitLines(bytes.substr(3));
  if (bytes.starts_with("\xff\xfe")) return SplitLines(WideToUtf8(Utf16Units(bytes, false)));
  if (bytes.starts_with("\xfe\xff")) return SplitLines(WideToUtf8(Utf16Units(bytes, true)));
  // Without a mark, the bytes go through MultiByteToWide with code page 0; a failed conversion
  // yields no lines.
  return SplitLines(WideToUtf8(MultiByteToWide(0, bytes).value_or(std::u16string())));
}

bool LoadLogLines(const std::string& path, std::vector<std::string>& lines, std::string& error) {
  // Cleared so the message below reflects this open; EIO is used when nothing set errno. A
  // directory also fails with this message.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  std::string bytes;
  if (file && !std::filesystem::is_directory(path)) {
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file.bad()) {
      lines = DecodeLogText(bytes);
      return true;
    }
  }
  error = "Cannot open file \"" + path + "\". " + std::strerror(errno != 0 ? errno : EIO);
  return false;
}

}  // namespace ferrolin
