// TIniFile: a settings file read and written with the semantics of Windows profile (INI) functions.
//
// Like the profile functions, nothing is cached: every read parses the file and every write
// rewrites it, so two objects on the same file, or another program editing it, see each other's
// changes. Section and key names match case-insensitively; blanks around names and values are
// ignored; a value enclosed in a matching pair of quotes is read without them. A write keeps every
// other line as it was, replaces the key's first line in place or adds the key at the end of its
// section, and creates the section and the file when they are missing. Lines are written with CR
// LF. Texts are 8-bit (UTF-8).
//
// Thread contract: an object may be used from any thread, but concurrent writers to one file race
// as they do with the profile functions.
#pragma once

#include <string>
#include <string_view>

namespace ferrolin {

class TIniFile {
 public:
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return FFileName; }

  // The value of `key` in `section`, or `defaultValue` when the file, section or key is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  // Sets `key` in `section` to `value`. False when the file cannot be written.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);

 private:
  std::string FFileName;
};

}  // namespace ferrolin
