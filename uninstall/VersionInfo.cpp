/*
 * Builds and reads the version resource as a tree of blocks. Each block is a 6-byte header (total
 * length, value length, type), a zero-terminated UTF-16LE key, padding to a 4-byte boundary, the
 * value, and child blocks each aligned to 4. BuildVersionInfo assembles blocks bottom-up, so every
 * length is known when its header is filled. ProductNameFromVersionInfo walks the same layout
 * through ReadNode and Children, clamping every field to its block's end. ReadElfSection pulls the
 * resource out of a 64-bit little-endian ELF file, and ReadProductName joins the two.
 */
#include "uninstall/VersionInfo.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "platform/CodePage.h"

namespace ferrolin {
namespace {

constexpr std::uint32_t kFixedSignature = 0xfeef04bd;
constexpr std::size_t kFixedSize = 52;  // 13 double words
// The type sets the unit of a block's value length: text counts UTF-16 units (2 bytes each), and
// binary counts bytes.
enum : std::uint16_t { kBinary = 0, kText = 1 };

// ---- writing ----

void PutWord(std::string& out, std::uint16_t value) {
  // Little-endian: 0x1234 is written as 0x34 then 0x12.
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

void PutDword(std::string& out, std::uint32_t value) {
  PutWord(out, static_cast<std::uint16_t>(value & 0xffff));
  PutWord(out, static_cast<std::uint16_t>(value >> 16));
}

void PutText(std::string& out, const std::u16string& text) {
  for (char16_t unit : text) PutWord(out, unit);
  PutWord(out, 0);
}

void Align(std::string& out) {
  while (out.size() % 4 != 0) out += '\0';
}

// One block; `value` is already encoded, `valueLength` is in the unit the block type uses.
std::string Block(const std::string& key, std::uint16_t type, const std::string& value,
                  std::uint16_t valueLength, const std::vector<std::string>& children) {
  // The header starts as six zero bytes and is filled in once the block is complete. Only the low
  // byte of the type is written, and the length is kept in 16 bits. Example: key "Translation"
  // takes 6 + 24 = 30 bytes, aligns to 32, then adds a 4-byte value, for a length of 36.
  std::string block(6, '\0');
  PutText(block, Utf8ToWide(key));
  Align(block);
  block += value;
  for (const std::string& child : children) {
    // Padding goes before each child, not after the last one, so the length excludes trailing
    // padding.
    Align(block);
    block += child;
  }
  const auto length = static_cast<std::uint16_t>(block.size());
  block[0] = static_cast<char>(length & 0xff);
  block[1] = static_cast<char>(length >> 8);
  block[2] = static_cast<char>(valueLength & 0xff);
  block[3] = static_cast<char>(valueLength >> 8);
  block[4] = static_cast<char>(type);
  return block;
}

std::string FixedPart(const TVersionFields& fields) {
  std::string fixed;
  // Version "2.32" gives high 0x00020020 and low 0; the pair appears twice among the 13 double
  // words, 52 bytes in all.
  const std::uint32_t high = (std::uint32_t{fields.Major} << 16) | fields.Minor;
  const std::uint32_t low = (std::uint32_t{fields.Release} << 16) | fields.Build;
  for (std::uint32_t value :
       {kFixedSignature, 0x00010000u, high, low, high, low, 0x3fu, 0u, 0x40004u, 1u, 0u, 0u, 0u}) {
    PutDword(fixed, value);
  }
  return fixed;
}

// ---- reading ----

struct Node {
  std::u16string Key;
  std::uint16_t Type = 0;
  // All offsets are absolute positions in the resource, and ValueLength is already converted to
  // bytes.
  std::size_t ValueStart = 0, ValueLength = 0;  // bytes
  std::size_t ChildrenStart = 0, End = 0;
};

std::uint16_t Word(const std::string& data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) |
                                    (static_cast<unsigned char>(data[at + 1]) << 8));
}

std::size_t Aligned(std::size_t offset) {
  return (offset + 3) & ~std::size_t{3};
}

// The block at `at`, which must end by `limit`.
std::optional<Node> ReadNode(const std::string& data, std::size_t at, std::size_t limit) {
  if (at + 6 > limit) return std::nullopt;
  Node node;
  const std::size_t length = Word(data, at);
  if (length < 6 || at + length > limit) return std::nullopt;
  node.End = at + length;
  node.Type = Word(data, at + 4);
  std::size_t pos = at + 6;
  for (;; pos += 2) {
    // A key without its zero terminator inside the block makes the block malformed.
    if (pos + 2 > node.End) return std::nullopt;
    const char16_t unit = Word(data, pos);
    if (unit == 0) break;
    node.Key += unit;
  }
  node.ValueStart = std::min(Aligned(pos + 2), node.End);
  // A text length counts UTF-16 units: "MyTool" plus its terminator is stored as 7 and read as 14
  // bytes, clamped to what the block holds.
  const std::size_t valueLength = Word(data, at + 2) * std::size_t{node.Type == kText ? 2u : 1u};
  node.ValueLength = std::min(valueLength, node.End - node.ValueStart);
  node.ChildrenStart = std::min(Aligned(node.ValueStart + node.ValueLength), node.End);
  return node;
}

// Reading stops at the first malformed child, and earlier children are kept. Each next child
// starts at the aligned end of the previous one.
std::vector<Node> Children(const std::string& data, const Node& parent) {
  std::vector<Node> children;
  std::size_t at = parent.ChildrenStart;
  while (at < parent.End) {
    std::optional<Node> child = ReadNode(data, at, parent.End);
    if (!child) break;
    children.push_back(*child);
    at = Aligned(child->End);
  }
  return children;
}

std::u16string TextValue(const std::string& data, const Node& node) {
  std::u16string text;
  const std::size_t end = node.ValueStart + node.ValueLength;
  // The text ends at the first zero unit or at the end of the value, whichever comes first.
  for (std::size_t pos = node.ValueStart; pos + 2 <= end; pos += 2) {
    const char16_t unit = Word(data, pos);
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

template <typename T>
bool ReadAt(std::ifstream& file, std::uint64_t offset, T& value) {
  file.seekg(static_cast<std::streamoff>(offset));
  // Reads sizeof(T) raw bytes at `offset`; the result is false when the file is shorter.
  return static_cast<bool>(file.read(reinterpret_cast<char*>(&value), sizeof value));
}

std::string ReadRange(std::ifstream& file, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(size, '\0');
  file.seekg(static_cast<std::streamoff>(offset));
  // A short read gives an empty string, not a partial range.
  if (!file.read(bytes.data(), static_cast<std::streamsize>(size))) return {};
  return bytes;
}

}  // namespace

std::string BuildVersionInfo(const std::vector<TVersionFields>& tables) {
  std::vector<std::string> stringTables;
  for (const TVersionFields& table : tables) {
    std::vector<std::string> strings;
    for (const auto& [key, value] : table.Strings) {
      const std::u16string wide = Utf8ToWide(value);
      std::string encoded;
      PutText(encoded, wide);
      // The value length counts the terminator as well: wide.size() + 1 units.
      strings.push_back(
          Block(key, kText, encoded, static_cast<std::uint16_t>(wide.size() + 1), {}));
    }
    stringTables.push_back(Block(table.TableKey, kText, {}, 0, strings));
  }
  // The fixed part takes its version from the first table; with no tables, all version numbers are
  // 0.
  const TVersionFields first = tables.empty() ? TVersionFields() : tables.front();
  std::string translation;
  PutDword(translation, 0x04b00804);
  const std::string varInfo =
      Block("VarFileInfo", kText, {}, 0, {Block("Translation", kBinary, translation, 4, {})});
  return Block("VS_VERSION_INFO", kBinary, FixedPart(first), kFixedSize,
               {Block("StringFileInfo", kText, {}, 0, stringTables), varInfo});
}

std::string ProductNameFromVersionInfo(const std::string& resource) {
  const std::optional<Node> root = ReadNode(resource, 0, resource.size());
  if (!root || root->Key != u"VS_VERSION_INFO" || root->ValueLength < kFixedSize) return {};
  std::uint32_t signature = 0;
  // The signature is read as a little-endian double word from the first four bytes of the fixed
  // part.
  for (int i = 3; i >= 0; --i)
    signature = (signature << 8) | static_cast<unsigned char>(resource[root->ValueStart + i]);
  if (signature != kFixedSignature) return {};
  std::u16string product;
  for (const Node& info : Children(resource, *root)) {
    if (info.Key != u"StringFileInfo") continue;
    for (const Node& table : Children(resource, info)) {
      // Clearing the name for each table makes the last table decide, even when that table has no
      // ProductName. Within one table, the last ProductName entry wins.
      product.clear();
      for (const Node& entry : Children(resource, table)) {
        if (entry.Key == u"ProductName") product = TextValue(resource, entry);
      }
    }
  }
  return WideToUtf8(product);
}

std::string ReadElfSection(const std::string& path, const std::string& name) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  // Only 64-bit little-endian files are accepted, and the section-name table index must name an
  // existing section header.
  if (!ReadAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
    return {};
  }
  Elf64_Shdr names{};
  if (!ReadAt(file, header.e_shoff + std::uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), names))
    return {};
  // The name table is capped at 16 MiB and a matching section at 1 MiB; a SHT_NOBITS section has
  // no bytes in the file.
  if (names.sh_size > (1u << 24)) return {};
  const std::string nameTable = ReadRange(file, names.sh_offset, names.sh_size);
  for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    if (!ReadAt(file, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), section)) return {};
    // The name table entry is compared as a C string, up to its first zero byte. The first
    // matching section decides, so an oversized match ends the search with an empty result.
    if (section.sh_name >= nameTable.size() || nameTable.c_str() + section.sh_name != name)
      continue;
    if (section.sh_type == SHT_NOBITS || section.sh_size > (1u << 20)) return {};
    return ReadRange(file, section.sh_offset, section.sh_size);
  }
  return {};
}

std::string ReadProductName(const std::string& path) {
  return ProductNameFromVersionInfo(ReadElfSection(path, kVersionInfoSection));
}

}  // namespace ferrolin
