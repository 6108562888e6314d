/*
 * Maps registry keys onto directories and their values onto a one-line-per-value .values text
 * file. RegistryStore turns a backslash key path into a directory under one of two roots and hands
 * out RegistryKey objects for directories that exist or were just created. Every RegistryKey read
 * parses .values afresh through Load. Every write goes through Put or DeleteValue: these take an
 * flock on the key directory, load all values, change the list and write it back through Store.
 * Key parts are case-folded by lower-casing them on encoding, and value names by comparing them
 * with SameName.
 */
#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ferrolin {
namespace fs = std::filesystem;

namespace {

// EncodePart escapes a leading '.', so no subkey directory can ever share this name.
constexpr const char* kValuesFile = ".values";

// Only A-Z are folded; bytes of UTF-8 sequences and all other characters compare exactly.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// The result is two lower-case hex digits, high nibble first: 0x2f gives "2f".
std::string HexByte(unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  return {kDigits[byte >> 4], kDigits[byte & 15]};
}

// Either case is accepted; any non-hex character gives -1, which every caller checks.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One key part as a directory name: lower-cased, and never "/", "." or ".." or the values file.
std::string EncodePart(std::string_view part) {
  // Example: "A/b" becomes "a%2fb" and ".." becomes "%2e.". A '%' is itself escaped as %25, so
  // SubkeyNames can decode every %XX without ambiguity.
  std::string name;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto byte = static_cast<unsigned char>(part[i]);
    if (byte == '/' || byte == '%' || byte < 0x20 || byte == 0x7f || (i == 0 && byte == '.')) {
      name += '%' + HexByte(byte);
    } else {
      name += LowerAscii(part[i]);
    }
  }
  return name;
}

// Backslash, quote, CR and LF get named escapes and other control bytes become \xHH, so a tab
// becomes \x09. The quoted text therefore never spans lines, and Unquote reads it back byte for
// byte. Bytes 0x80 and above pass through unchanged.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += "\\x" + HexByte(byte);
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

// Reads a quoted text at `pos`; leaves `pos` after the closing quote.
bool Unquote(std::string_view line, std::size_t& pos, std::string& out) {
  // Unquote fails on a missing opening or closing quote, a backslash at the end, an unknown
  // escape, or \x without two hex digits. On failure, out may hold a partial text.
  if (pos >= line.size() || line[pos] != '"') return false;
  out.clear();
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++pos >= line.size()) return false;
    switch (line[pos]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        // With the x at pos, the two digits sit at pos+1 and pos+2, so pos+2 must still be a valid
        // index.
        if (pos + 2 >= line.size()) return false;
        const int high = HexDigit(line[pos + 1]), low = HexDigit(line[pos + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        // This skips the two digits; the loop's ++pos then moves past the second one.
        pos += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// The text must be pairs of hex digits separated by single commas. "01,ff" gives the bytes 0x01
// 0xff and an empty text gives no bytes, while "01,", "1" or "01ff" fail.
bool ParseHexList(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 2 > text.size()) return false;
    const int high = HexDigit(text[pos]), low = HexDigit(text[pos + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    pos += 2;
    if (pos < text.size() && text[pos++] != ',') return false;
    // Without this check, a comma that ends the text would end the loop and be accepted.
    if (pos == text.size() && text.back() == ',') return false;
  }
  return true;
}

// The bytes are little-endian: 42 gives 2a 00 00 00 and -1 gives ff ff ff ff.
std::string IntegerBytes(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
          static_cast<char>((bits >> 16) & 0xff), static_cast<char>(bits >> 24)};
}

std::int32_t IntegerFromBytes(const std::string& bytes) {
  std::uint32_t bits = 0;
  // This needs at least four bytes, which IntegerBytes and the dword branch of Load always
  // produce. The loop reads from the last byte down, undoing IntegerBytes.
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<std::int32_t>(bits);
}

// Holds an exclusive flock on a key's directory while a writer reads, changes and replaces .values.
class DirectoryLock {
 public:
  // flock waits until no other holder has the lock, and closing the descriptor releases it. When
  // the directory cannot be opened, no lock is taken and Held() is false, which Put and
  // DeleteValue treat as failure.
  explicit DirectoryLock(const fs::path& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

fs::path DataHome() {
  // XDG_DATA_HOME counts only when it is an absolute path. Otherwise the base is
  // HOME/.local/share, or /.local/share when HOME is unset or empty.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/") / ".local/share";
}

}  // namespace

RegistryRoots RegistryRoots::FromEnvironment() {
  // When this variable is set and non-empty, both hives become sibling directories under it.
  if (const char* root = std::getenv("FERROLIN_REGISTRY_ROOT"); root != nullptr && *root != '\0') {
    return {fs::path(root) / "HKEY_CURRENT_USER", fs::path(root) / "HKEY_LOCAL_MACHINE"};
  }
  return {DataHome() / "ferrolin/registry", "/var/lib/ferrolin/registry"};
}

// ---- RegistryKey
// ----------------------------------------------------------------------------------

bool RegistryKey::Load(std::vector<Value>& values) const {
  // Load clears the list first; on failure the list holds only the values parsed before the bad
  // line.
  values.clear();
  std::ifstream file(directory_ / kValuesFile, std::ios::binary);
  // A missing .values file is a key without values, not an error. Only a file that exists but
  // cannot be opened, or a failed existence check, makes Load fail.
  if (!file) {
    std::error_code error;
    return !fs::exists(directory_ / kValuesFile, error) && !error;
  }
  std::string line;
  while (std::getline(file, line)) {
    // Blank lines are skipped. Any other line must be a quoted name or @, then =, then one typed
    // value, or the whole load fails.
    if (line.empty()) continue;
    Value value;
    std::size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!Unquote(line, pos, value.Name)) {
      return false;
    }
    if (pos >= line.size() || line[pos++] != '=') return false;
    const std::string_view rest = std::string_view(line).substr(pos);
    if (rest.starts_with("\"")) {
      std::size_t textPos = pos;
      // The closing quote must be the last character; any text after a string value makes the line
      // malformed.
      if (!Unquote(line, textPos, value.Data) || textPos != line.size()) return false;
      value.Type = RegistryValueType::String;
    } else if (rest.starts_with("dword:")) {
      // Exactly eight hex digits are required, so stoul cannot throw. The 32-bit pattern is kept
      // as it is, so ffffffff reads as -1.
      const std::string digits(rest.substr(6));
      if (digits.size() != 8 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigit(c) >= 0; })) {
        return false;
      }
      value.Type = RegistryValueType::Integer;
      value.Data = IntegerBytes(static_cast<std::int32_t>(std::stoul(digits, nullptr, 16)));
    } else if (rest.starts_with("hex:")) {
      if (!ParseHexList(rest.substr(4), value.Data)) return false;
      value.Type = RegistryValueType::Binary;
    } else {
      return false;
    }
    values.push_back(std::move(value));
  }
  // getline stops at end of file or on a read error; only reaching end of file counts as a
  // complete load.
  return file.eof();
}

bool RegistryKey::Store(const std::vector<Value>& values) const {
  std::string text;
  for (const Value& value : values) {
    // These are the forms Load parses: the empty name as @, integers as eight lower-case hex
    // digits, and binary as comma-separated bytes, where an empty value gives "hex:".
    text += value.Name.empty() ? std::string("@") : Quote(value.Name);
    text += '=';
    switch (value.Type) {
      case RegistryValueType::String:
        text += Quote(value.Data);
        break;
      case RegistryValueType::Integer: {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x",
                      static_cast<std::uint32_t>(IntegerFromBytes(value.Data)));
        text += "dword:";
        text += digits;
        break;
      }
      case RegistryValueType::Binary:
        text += "hex:";
        for (std::size_t i = 0; i < value.Data.size(); ++i) {
          if (i > 0) text += ',';
          text += HexByte(static_cast<unsigned char>(value.Data[i]));
        }
        break;
    }
    text += '\n';
  }
  const fs::path target = directory_ / kValuesFile;
  const fs::path temporary = directory_ / (std::string(kValuesFile) + ".new");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    // If writing the temporary file fails, .values is left untouched and Store returns false.
    if (!file.write(text.data(), static_cast<std::streamsize>(text.size())) || !file.flush())
      return false;
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  return !error;
}

bool RegistryKey::Put(Value value) {
  // Load, change and Store all happen inside the lock. A value whose name matches in any case is
  // replaced at its position in the file, and a new name goes at the end.
  DirectoryLock lock(directory_);
  std::vector<Value> values;
  if (!lock.Held() || !Load(values)) return false;
  auto existing = std::find_if(values.begin(), values.end(),
                               [&](const Value& v) { return SameName(v.Name, value.Name); });
  if (existing != values.end()) {
    value.Name = existing->Name;  // keeps the spelling it was created with
    *existing = std::move(value);
  } else {
    values.push_back(std::move(value));
  }
  return Store(values);
}

RegistryStatus RegistryKey::Read(std::string_view name, RegistryValueType type,
                                 std::string& data) const {
  std::vector<Value> values;
  // A malformed file gives Unreadable before any lookup. Only the first matching name counts: a
  // match of another type gives WrongType without searching further.
  if (!Load(values)) return RegistryStatus::Unreadable;
  for (const Value& value : values) {
    if (!SameName(value.Name, name)) continue;
    if (value.Type != type) return RegistryStatus::WrongType;
    data = value.Data;
    return RegistryStatus::Ok;
  }
  return RegistryStatus::NotFound;
}

RegistryStatus RegistryKey::ReadString(std::string_view name, std::string& out) const {
  return Read(name, RegistryValueType::String, out);
}

RegistryStatus RegistryKey::ReadInteger(std::string_view name, std::int32_t& out) const {
  std::string bytes;
  const RegistryStatus status = Read(name, RegistryValueType::Integer, bytes);
  if (status == RegistryStatus::Ok) out = IntegerFromBytes(bytes);
  return status;
}

RegistryStatus RegistryKey::ReadBinary(std::string_view name, std::string& out) const {
  return Read(name, RegistryValueType::Binary, out);
}

std::optional<RegistryValueType> RegistryKey::ValueType(std::string_view name) const {
  std::vector<Value> values;
  if (!Load(values)) return std::nullopt;
  for (const Value& value : values) {
    if (SameName(value.Name, name)) return value.Type;
  }
  return std::nullopt;
}

bool RegistryKey::WriteString(std::string_view name, std::string_view value) {
  // Each typed write replaces whatever type the name had, so WriteString on an existing dword
  // turns it into a string.
  return Put({std::string(name), RegistryValueType::String, std::string(value)});
}

bool RegistryKey::WriteInteger(std::string_view name, std::int32_t value) {
  return Put({std::string(name), RegistryValueType::Integer, IntegerBytes(value)});
}

bool RegistryKey::WriteBinary(std::string_view name, std::string_view bytes) {
  return Put({std::string(name), RegistryValueType::Binary, std::string(bytes)});
}

bool RegistryKey::DeleteValue(std::string_view name) {
  // Every value whose name matches in any case is removed. When none matched, DeleteValue returns
  // false without rewriting the file.
  DirectoryLock lock(directory_);
  std::vector<Value> values;
  if (!lock.Held() || !Load(values)) return false;
  const auto kept = std::remove_if(values.begin(), values.end(),
                                   [&](const Value& v) { return SameName(v.Name, name); });
  if (kept == values.end()) return false;
  values.erase(kept, values.end());
  return Store(values);
}

std::vector<std::string> RegistryKey::ValueNames() const {
  std::vector<Value> values;
  std::vector<std::string> names;
  // Names come in file order with their stored spelling. An unreadable file gives an empty list,
  // the same as a key without values.
  if (Load(values)) {
    for (const Value& value : values) names.push_back(value.Name);
  }
  return names;
}

std::vector<std::string> RegistryKey::SubkeyNames() const {
  std::vector<std::string> names;
  std::error_code error;
  // Only directories are listed, so .values and its temporary file are skipped, and a directory
  // that cannot be listed gives an empty list. Each %XX is decoded, letters stay lower-cased, and
  // the result is sorted by byte value.
  for (const auto& entry : fs::directory_iterator(directory_, error)) {
    if (!entry.is_directory(error)) continue;
    const std::string stored = entry.path().filename().string();
    std::string name;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // A '%' that is not followed by two hex digits is kept as it is.
      if (stored[i] == '%' && i + 2 < stored.size() && HexDigit(stored[i + 1]) >= 0 &&
          HexDigit(stored[i + 2]) >= 0) {
        name += static_cast<char>(HexDigit(stored[i + 1]) * 16 + HexDigit(stored[i + 2]));
        i += 2;
      } else {
        name += stored[i];
      }
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- RegistryStore
// --------------------------------------------------------------------------------

RegistryStore::RegistryStore(RegistryRoots roots) : roots_(std::move(roots)) {}

fs::path RegistryStore::KeyDirectory(RegistryHive hive, std::string_view key) const {
  // Empty parts from a leading, trailing or doubled backslash are skipped. For example,
  // "\Software\\Kbr" gives root/software/kbr, while "" or "\" names no key and gives an empty
  // path.
  fs::path directory = hive == RegistryHive::CurrentUser ? roots_.CurrentUser : roots_.LocalMachine;
  bool namesKey = false;
  std::size_t start = 0;
  // The last round has end at key.size(), so the final part is taken even without a trailing
  // backslash; start then passes the size, which ends the loop.
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('\\', start), key.size());
    if (end > start) {
      directory /= EncodePart(key.substr(start, end - start));
      namesKey = true;
    }
    start = end + 1;
  }
  return namesKey ? directory : fs::path();
}

std::optional<RegistryKey> RegistryStore::OpenKey(RegistryHive hive, std::string_view key,
                                                  bool canCreate) const {
  const fs::path directory = KeyDirectory(hive, key);
  if (directory.empty()) return std::nullopt;
  std::error_code error;
  // A failed create_directories shows only as the directory still missing, in which case OpenKey
  // returns nothing.
  if (canCreate) fs::create_directories(directory, error);
  if (!fs::is_directory(directory, error)) return std::nullopt;
  return RegistryKey(directory);
}

bool RegistryStore::KeyExists(RegistryHive hive, std::string_view key) const {
  const fs::path directory = KeyDirectory(hive, key);
  std::error_code error;
  return !directory.empty() && fs::is_directory(directory, error);
}

bool RegistryStore::DeleteKey(RegistryHive hive, std::string_view key) const {
  // The existence check keeps a missing key from counting as deleted. remove_all then takes the
  // directory with its .values and every subkey directory.
  if (!KeyExists(hive, key)) return false;
  std::error_code error;
  fs::remove_all(KeyDirectory(hive, key), error);
  return !error;
}

}  // namespace ferrolin
