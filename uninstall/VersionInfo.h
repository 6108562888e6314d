// VersionInfo: the program's version information, kept in the layout its original platform used (a
// VS_VERSIONINFO resource: a fixed part, then StringFileInfo with string tables keyed by language
// and code page, then VarFileInfo), and embedded at build time in the ELF section
// kVersionInfoSection.
//
// Any thread; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ferrolin {

inline constexpr const char* kVersionInfoSection = ".ferrolin_versioninfo";

struct TVersionFields {
  std::uint16_t Major = 0, Minor = 0, Release = 0, Build = 0;
  std::string TableKey = "080404b0";  // language and code page of the string table
  std::vector<std::pair<std::string, std::string>> Strings;  // UTF-8 key and value, in order
};

// A resource holding one string table per element of `tables`.
std::string BuildVersionInfo(const std::vector<TVersionFields>& tables);

// The "ProductName" value of a resource (UTF-8; keys compared exactly). With several string tables
// the last one counts. Empty when absent, or when the resource is malformed or its fixed part lacks
// the signature.
std::string ProductNameFromVersionInfo(const std::string& resource);

// The contents of section `name` of the ELF executable at `path`; empty when it has none.
std::string ReadElfSection(const std::string& path, const std::string& name);

// The product name of the executable at `path`, from its embedded version information.
std::string ReadProductName(const std::string& path);

}  // namespace ferrolin
