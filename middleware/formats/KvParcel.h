// TKvParcel: the container every middleware request and response is made of. At most 128 named,
// typed values ("goods") live in one memory block of 8192-byte units: a table of 40-byte records
// that fills downward in front of the data area, so that the used records and the data form one
// span which is the parcel's binary image after its 8-byte header. Saving, loading and packet
// building copy that span in one go; PreparePacket writes the packet prefix into the free space in
// front of it and copies nothing.
//
// Image: goods count (u32 LE), data length L (u32 LE), the records newest first, then L data bytes.
// Record: 30-byte space-padded name, attribute byte (1), type code, value offset and size (u32 LE).
// Packet: the image length in decimal, a carriage return, the image.
//
// Puts raise EParcelError on a 129th goods or a failed allocation (PutBinaryGoods and
// PutStreamGoods return false instead); gets never raise; loads return false and leave the parcel
// empty. Images from elsewhere are untrusted: whatever their records claim, nothing is read or
// written outside the block.
//
// Not thread-safe: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "middleware/formats/KvFish.h"
#include "middleware/formats/MemoryStream.h"

namespace ferrolin {

enum TGoodsType : std::uint8_t {
  gtInteger = 6,      // int32 LE
  gtInt64 = 7,        // int64 LE
  gtBoolean = 11,     // one byte, nonzero is true
  gtString = 32,      // 8-bit text (also cipher text)
  gtWideString = 34,  // a wide-string envelope
  gtBinary = 41,      // raw bytes
};

// One goods as listing tools see it: the stored name (trimmed), the type code and the value bytes.
struct TGoodsEntry {
  std::string Name;
  int Type = -1;
  std::string Value;
};

class EParcelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TKvParcel {
 public:
  static constexpr std::uint32_t kMaxGoods = 128;
  static constexpr std::size_t kNameSize = 30;
  static constexpr std::size_t kMaxNameLength = 29;
  static constexpr const char* kDefaultCipherKey = "Rv8#pQ2m!Lx7@nW4^tZ9&bK1*hY6$dJ3";

  TKvParcel();
  ~TKvParcel();
  TKvParcel(const TKvParcel&) = delete;
  TKvParcel& operator=(const TKvParcel&) = delete;

  // Drops every goods, the memory block and the cipher; keeps CipherKey and CodePage.
  void Clear();

  // The key of enciphered goods. A key of 1 to 56 bytes is taken; others are ignored. The cipher is
  // keyed when first used, so a change takes effect after the next Clear.
  const std::string& CipherKey() const { return cipher_key_; }
  void SetCipherKey(std::string_view key);

  // Code page written into wide-string envelopes; 0 means the system's ANSI code page.
  std::uint16_t CodePage() const { return code_page_; }
  void SetCodePage(std::uint16_t codePage) { code_page_ = codePage; }

  std::uint32_t GoodsCount() const { return count_; }
  // Length of the packet last laid out by PreparePacket.
  std::uint32_t PacketSize() const { return packet_size_; }

  // Puts: create the goods, or replace its value when it exists with the same type; a goods of
  // another type is left alone.
  void PutIntegerGoods(std::string_view name, std::int32_t value);
  void PutInt64Goods(std::string_view name, std::int64_t value);
  void PutBooleanGoods(std::string_view name, bool value);
  void PutStringGoods(std::string_view name, std::string_view value);
  void PutWideStringGoods(std::string_view name, std::u16string_view value);
  // Stores the cipher text of `plainText` as a string goods; a cipher failure stores an empty
  // value.
  void PutEncryptedGoods(std::string_view name, std::string_view plainText);
  // False when the name holds another type or the put failed.
  bool PutBinaryGoods(std::string_view name, std::string_view value);
  // Stores the stream's whole content (null: empty) and leaves it at position 0; false on a
  // failure.
  bool PutStreamGoods(std::string_view name, TMemoryStream* stream);

  // Gets: an absent goods gives 0, false or empty.
  std::int32_t GetIntegerGoods(std::string_view name) const;
  std::int64_t GetInt64Goods(std::string_view name) const;
  bool GetBooleanGoods(std::string_view name) const;
  std::string GetStringGoods(std::string_view name) const;
  std::string GetBinaryGoods(std::string_view name) const;
  std::u16string GetWideStringGoods(std::string_view name) const;
  // The deciphered value; empty when absent, empty, or not deciphered.
  std::string GetDecryptedGoods(std::string_view name) const;
  // Replaces the stream's content with the value, position 0; true even for an absent goods.
  bool GetStreamGoods(std::string_view name, TMemoryStream& stream) const;
  // Loads the value as a parcel image into `target`; false when absent or not an image.
  bool GetParcelGoods(std::string_view name, TKvParcel& target) const;

  // The goods with `index` (0 = the first put), for listing a parcel whose names are not known;
  // an empty entry with type -1 when out of range.
  TGoodsEntry GoodsAt(std::uint32_t index) const;

  bool GoodsExists(std::string_view name) const;
  // The type code, -1 when absent.
  int GoodsType(std::string_view name) const;

  bool SaveToStream(TMemoryStream& stream) const;
  bool LoadFromStream(const TMemoryStream* stream);
  bool SaveToPacket(std::string& packet) const;
  bool LoadFromBuffer(std::string_view image);

  // Lays the packet out in the parcel's own memory and returns its first byte; PacketSize() bytes
  // are valid until the parcel next changes.
  const char* PreparePacket();

 private:
  int Find(std::string_view name) const;
  char* SlotAt(std::uint32_t index) const;
  // The value of goods `index`, clamped to the data area.
  std::string_view ValueOf(std::uint32_t index) const;
  std::string_view ValueOf(std::string_view name) const;
  std::uint64_t GetFixed(std::string_view name, std::size_t width) const;
  void PutFixed(std::string_view name, TGoodsType type, std::uint64_t value, std::uint32_t width);
  // False when the name holds another type.
  bool PutVariable(std::string_view name, TGoodsType type, std::string_view value);
  void AppendGoods(std::string_view name, TGoodsType type, std::string_view value);
  void ReplaceValue(std::uint32_t index, std::string_view value);
  void EnsureBlock(std::uint64_t bytes);
  // Frees the block (or keeps it as this thread's spare).
  void ReleaseBlock();
  bool LoadImage(std::string_view image);
  void WriteHeader(char* at) const;
  std::string_view Span() const;
  TKvFish& Cipher() const;

  std::string cipher_key_ = kDefaultCipherKey;
  std::uint32_t count_ = 0;
  // The NameMark of every stored name, or all bits once loaded.
  std::uint64_t name_marks_ = 0;
  std::uint32_t data_length_ = 0;
  char* block_ = nullptr;
  std::uint32_t block_units_ = 0;
  std::uint16_t code_page_ = 0;
  mutable std::optional<TKvFish> cipher_;
  std::uint32_t packet_size_ = 0;
};

// The wide-string envelope: code page and unit count as ASCII hex, the UTF-16LE units, a check
// field. Counts of 32768 units or more are written as 8 packed BCD digits. `codePage` 0 is the
// system's ANSI code page.
std::string EncodeWideEnvelope(std::u16string_view text, std::uint16_t codePage);
// Reads the UTF-16 form, or the 8-bit form (payload of k bytes in the envelope's code page); any
// fault gives empty text.
std::u16string DecodeWideEnvelope(std::string_view bytes);

}  // namespace ferrolin
