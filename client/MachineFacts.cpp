/*
 * Gathers facts about the computer from the system: host name, an OS text from the kernel release
 * and the os-release PRETTY_NAME, the first non-loopback interface's hardware address, and public
 * IP, province and city from an HTTP geolocation service. The geolocation reply loses its script
 * callback wrapper, is converted to the ANSI code page and parsed as JSON. Nothing is kept between
 * calls.
 */
#include "client/MachineFacts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <vector>

#include "middleware/formats/KvJSon.h"
#include "platform/CodePage.h"
#include "platform/HttpGet.h"
#include "platform/TempPath.h"

namespace ferrolin {
namespace {

constexpr unsigned kIffLoopback = 0x8;  // IFF_LOOPBACK, as /sys/class/net/*/flags shows it

// A missing or unreadable file gives an empty line, since getline on a failed stream leaves it
// empty.
std::string ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The value of PRETTY_NAME in an os-release file, unquoted; empty when there is none.
std::string PrettyName(const std::string& osReleasePath) {
  std::ifstream file(osReleasePath);
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with(kKey)) continue;
    std::string_view value = std::string_view(line).substr(kKey.size());
    // Quotes go only when both ends match: "Debian 12" in double quotes becomes Debian 12, while a
    // lone leading quote stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string text;  // shell-style backslash escapes
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the next character kept literally; a trailing lone backslash
      // stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      text += value[i];
    }
    return text;
  }
  return {};
}

// The leading "major.minor.patch" numbers of a kernel release; missing parts are 0.
std::vector<int> ReleaseNumbers(std::string_view release) {
  std::vector<int> numbers;
  const char* it = release.data();
  const char* end = it + release.size();
  // "6.1.0-18-amd64" gives 6, 1, 0, stopping at the third number; "6.1" gives 6, 1 and then 0 from
  // padding; text with no leading digit gives 0, 0, 0.
  while (numbers.size() < 3) {
    int number = 0;
    const auto [next, ec] = std::from_chars(it, end, number);
    if (ec != std::errc()) break;
    numbers.push_back(number);
    if (next == end || *next != '.') break;
    it = next + 1;
  }
  numbers.resize(3, 0);
  return numbers;
}

// "52:54:00:12:34:56" as six bytes; false for any other form or an all-zero address.
bool ParseHardwareAddress(std::string_view text, unsigned char (&bytes)[6]) {
  if (text.size() != 17) return false;
  unsigned char any = 0;
  for (int i = 0; i < 6; ++i) {
    const char* first = text.data() + i * 3;
    if (i < 5 && first[2] != ':') return false;
    // Each pair must parse as exactly two hex digits: "5g" stops after one and fails.
    if (std::from_chars(first, first + 2, bytes[i], 16).ptr != first + 2) return false;
    any |= bytes[i];
  }
  // any gathers every set bit of all six bytes, so it is zero only for an all-zero address.
  return any != 0;
}

bool IsLoopback(const std::filesystem::path& interface) {
  const std::string flags = ReadFirstLine(interface / "flags");
  unsigned value = 0;
  // The flags are hex, with or without 0x; a missing or unparsable file leaves value 0, so that
  // interface counts as not loopback.
  const char* begin = flags.data() + (flags.starts_with("0x") ? 2 : 0);
  std::from_chars(begin, flags.data() + flags.size(), value, 16);
  return (value & kIffLoopback) != 0;
}

// Blanks and control characters at both ends go.
QString TrimControls(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text[begin].unicode() <= u' ') ++begin;
  while (end > begin && text[end - 1].unicode() <= u' ') --end;
  return text.mid(begin, end - begin);
}

// The JSON object that the service wraps in its callback.
QString UnwrapCallback(const QString& reply) {
  QString text = TrimControls(reply);
  const QString prefix = QStringLiteral("if(window.IPCallBack) {IPCallBack(");
  const QString suffix = QStringLiteral(");}");
  // Prefix and suffix are each removed at their first occurrence; a reply without the wrapper
  // passes through apart from trimming.
  if (const qsizetype at = text.indexOf(prefix); at >= 0) text.remove(at, prefix.size());
  if (const qsizetype at = text.indexOf(suffix); at >= 0) text.remove(at, suffix.size());
  return TrimControls(text);
}

// A non-empty text member; false for a missing member or any other kind of value.
bool TextMember(const TKvJSon& object, const char* name, QString& text) {
  try {
    // A number, object or other kind of value casts to null and is refused; any exception from the
    // lookup becomes false below.
    const auto* value = dynamic_cast<const TKvJSonString*>(&object.MemberValue(name));
    if (!value) return false;
    // The reader keeps texts in the ANSI code page, which is what it was handed below.
    text = QString::fromStdU16String(MultiByteToWide(0, value->Text()).value_or(u""));
    return !text.isEmpty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

QString GetComputerNameText() {
  char name[256] = {};
  // One byte is held back so the name stays NUL-terminated even when the host name fills the
  // buffer.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return QString::fromUtf8(name);
}

QString GetOsVersionText() {
  utsname system{};
  if (uname(&system) != 0) return {};
  const char* osRelease =
      std::filesystem::exists("/etc/os-release") ? "/etc/os-release" : "/usr/lib/os-release";
  return GetOsVersionText(system.release, osRelease);
}

QString GetOsVersionText(const std::string& kernelRelease, const std::string& osReleasePath) {
  const std::vector<int> n = ReleaseNumbers(kernelRelease);
  const QString pretty = QString::fromUtf8(PrettyName(osReleasePath));
  if (pretty.trimmed().isEmpty()) {
    return QStringLiteral("Linux %1.%2 (Build %3)").arg(n[0]).arg(n[1]).arg(n[2]);
  }
  return QStringLiteral("Linux %1.%2 (Build %3: %4)").arg(n[0]).arg(n[1]).arg(n[2]).arg(pretty);
}

QString GetMacAddress(const std::string& netRoot) {
  std::error_code error;
  std::vector<std::filesystem::path> interfaces;
  // The error_code overload makes a missing netRoot end the loop empty instead of throwing, so the
  // result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(netRoot, error)) {
    interfaces.push_back(entry.path());
  }
  // Directory iteration order is unspecified; sorting makes the chosen interface the same on every
  // call.
  std::sort(interfaces.begin(), interfaces.end());
  for (const auto& interface : interfaces) {
    unsigned char bytes[6];
    if (IsLoopback(interface) ||
        !ParseHardwareAddress(ReadFirstLine(interface / "address"), bytes)) {
      continue;
    }
    QString text;
    for (unsigned char byte : bytes) {
      if (!text.isEmpty()) text += QLatin1Char('-');
      // Each byte becomes two upper-case hex digits with a leading zero, 0x0a giving 0A.
      text += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
  }
  return {};
}

QString GetTempFolder() {
  return QString::fromStdString(TempPath());
}

bool LookupIpLocation(const QString& geoHost, QString& ip, QString& province, QString& city,
                      std::chrono::milliseconds timeout) {
  std::u16string reply;
  std::string error;
  const std::string url = "http://" + geoHost.toStdString() + "/ipJson.jsp";
  if (!HttpGetText(url, timeout, kGeoReplyLimit, reply, error)) return false;
  const QString json = UnwrapCallback(QString::fromStdU16String(reply));
  if (json.isEmpty()) return false;
  // A reply that cannot be converted to the ANSI code page fails the lookup.
  const auto ansi = WideToMultiByte(0, json.toStdU16String());
  if (!ansi) return false;
  QString newIp, newProvince, newCity;
  try {
    const TKvJSon object = TKvJSon::FromText(*ansi);
    if (!TextMember(object, "ip", newIp) || !TextMember(object, "pro", newProvince) ||
        !TextMember(object, "city", newCity)) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  ip = newIp;
  province = newProvince;
  city = newCity;
  return true;
}

}  // namespace ferrolin
