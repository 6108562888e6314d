// RegistryStore: the typed key/value store that stands where the Windows registry stood.
//
// Two hives, each a directory tree:
//   - CurrentUser  (per user):     $FERROLIN_REGISTRY_ROOT/HKEY_CURRENT_USER when that variable is
//   set,
//                                  else $XDG_DATA_HOME/ferrolin/registry (~/.local/share/... by
//                                  default);
//   - LocalMachine (machine-wide): $FERROLIN_REGISTRY_ROOT/HKEY_LOCAL_MACHINE when that variable is
//   set,
//                                  else /var/lib/ferrolin/registry.
// A key path such as "Software\kbr" or "\SOFTWARE\Microsoft\..." is split at backslashes (empty
// parts are ignored) and compared case-insensitively (ASCII letters), as on Windows. Every key is a
// directory named after its lower-cased part ('/', '%', control characters and a leading '.' are
// written as %XX); its values sit in the file ".values" inside it, in the text form of a .reg file,
// one value a line:
//     "id"="a\"b\\c"          string (UTF-8; \\ \" \n \r and \xHH escapes)
//     "n"=dword:0000002a      32-bit integer
//     "b"=hex:01,ff           binary
//     @="..."                 the key's default value (empty name)
// Writers replace .values atomically (temporary file + rename) under an flock of the key's
// directory, so readers never see a half-written file and concurrent writers of one key do not lose
// values.
//
// Thread contract: RegistryStore and RegistryKey hold no mutable shared state; any thread may use
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolin {

enum class RegistryHive { CurrentUser, LocalMachine };

enum class RegistryValueType { String, Integer, Binary };

// The outcome of a typed read.
enum class RegistryStatus {
  Ok,
  NotFound,   // no such value
  WrongType,  // the value exists with another type
  Unreadable  // the key's value file cannot be read or is malformed
};

struct RegistryRoots {
  std::filesystem::path CurrentUser;
  std::filesystem::path LocalMachine;

  // The roots described at the top of this header.
  static RegistryRoots FromEnvironment();
};

// An open key: the values of one key, and the names of its subkeys.
class RegistryKey {
 public:
  // Typed reads; `out` is changed only on Ok.
  RegistryStatus ReadString(std::string_view name, std::string& out) const;
  RegistryStatus ReadInteger(std::string_view name, std::int32_t& out) const;
  RegistryStatus ReadBinary(std::string_view name, std::string& out) const;
  // The type of a value, or nothing when it does not exist (or the key cannot be read).
  std::optional<RegistryValueType> ValueType(std::string_view name) const;

  // Writes replace a value of any type under the same name; false when the file cannot be written.
  bool WriteString(std::string_view name, std::string_view value);
  bool WriteInteger(std::string_view name, std::int32_t value);
  bool WriteBinary(std::string_view name, std::string_view bytes);
  // False when the value does not exist or the file cannot be written.
  bool DeleteValue(std::string_view name);

  std::vector<std::string> ValueNames() const;
  // Stored (lower-cased) names of the direct subkeys.
  std::vector<std::string> SubkeyNames() const;

  const std::filesystem::path& Directory() const { return directory_; }

 private:
  friend class RegistryStore;
  explicit RegistryKey(std::filesystem::path directory) : directory_(std::move(directory)) {}

  struct Value {
    std::string Name;
    RegistryValueType Type;
    std::string Data;  // UTF-8 text, 4 little-endian bytes, or raw bytes
  };
  bool Load(std::vector<Value>& values) const;
  bool Store(const std::vector<Value>& values) const;
  bool Put(Value value);
  RegistryStatus Read(std::string_view name, RegistryValueType type, std::string& data) const;

  std::filesystem::path directory_;
};

class RegistryStore {
 public:
  explicit RegistryStore(RegistryRoots roots = RegistryRoots::FromEnvironment());

  // Opens `key`; with `canCreate` the key and its missing parents are created. Nothing when the key
  // does not exist (without `canCreate`), or cannot be created, or the path names no key (the
  // hive).
  std::optional<RegistryKey> OpenKey(RegistryHive hive, std::string_view key, bool canCreate) const;
  bool KeyExists(RegistryHive hive, std::string_view key) const;
  // Deletes `key` with all its values and subkeys. False when it does not exist, cannot be removed
  // completely, or the path names the hive itself.
  bool DeleteKey(RegistryHive hive, std::string_view key) const;

  // The directory that holds `key` (whether or not it exists); empty for a path that names no key.
  std::filesystem::path KeyDirectory(RegistryHive hive, std::string_view key) const;

 private:
  RegistryRoots roots_;
};

}  // namespace ferrolin
