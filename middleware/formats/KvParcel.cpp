/*
 * Packs named, typed values ("goods") into one heap block and turns that block into and out of a
 * byte image. Fixed 40-byte records grow downward from a fixed point and the values grow upward
 * from it, so records and data form one contiguous span. Saving copies that span after an 8-byte
 * count/length header, and loading copies it back in place. A put finds an existing record by a
 * trimmed, ASCII-case-insensitive name, checking a 64-bit mark set first, then appends a record,
 * overwrites a fixed-width value in place, or splices in a variable value and renumbers later
 * offsets. One-unit blocks are recycled through a per-thread pool, strings may pass through a
 * lazily built cipher, and wide text travels in a code-page envelope with a check field.
 */
#include "middleware/formats/KvParcel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "middleware/formats/KvFish.h"
#include "platform/CodePage.h"

namespace ferrolin {
namespace {

// Block layout: 32 bytes of slack, 128 records of 40 bytes filling downward, then the data area.
constexpr std::uint64_t kUnit = 8192;
constexpr std::uint32_t kSlotSize = 40;
// 32 + 128 * 40, so the records end exactly where the data begins.
constexpr std::uint32_t kDataStart = 5152;
// The image header holds the record count, then the data length, each a little-endian 32-bit word.
constexpr std::uint32_t kHeaderSize = 8;

// Record fields.
constexpr std::size_t kAttributeAt = 30;
constexpr std::size_t kTypeAt = 31;
// Relative to the data area, not the block; offset and size are little-endian 32-bit words.
constexpr std::size_t kOffsetAt = 32;
constexpr std::size_t kSizeAt = 36;

// Whole 8192-byte units: 5252 bytes becomes 8192, and 9000 becomes 16384.
std::uint64_t RoundUp(std::uint64_t bytes) {
  return (bytes + kUnit - 1) / kUnit * kUnit;
}

// Little-endian whatever the host order, so an image reads the same on any machine.
std::uint32_t ReadU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

void WriteU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Codes 0-32, blanks and control codes; bytes of 128 and above count as text because the char is
// taken unsigned.
bool IsTrimmed(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gives the whole view when there is no NUL, since substr clamps npos.
std::string_view UpToNul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

// Up to the first NUL, with codes 0-32 trimmed at both ends.
std::string_view TrimmedName(std::string_view name) {
  name = UpToNul(name);
  while (!name.empty() && IsTrimmed(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsTrimmed(name.back())) name.remove_suffix(1);
  return name;
}

// A name field's name.
std::string_view StoredName(const char* field) {
  return TrimmedName(std::string_view(field, TKvParcel::kNameSize));
}

// A name's bit in a parcel's name marks: its first letter in either case and its length. A put of
// a name that no stored name shares a mark with needs no search.
std::uint64_t NameMark(std::string_view name) {
  // For "id", 'i' is 105: 105 * 7 + 2 = 737, and 737 & 63 gives bit 33; an empty name takes bit 0.
  // Different names may share a bit, so a set bit only means a search is worth doing.
  const unsigned first = name.empty() ? 0 : static_cast<unsigned char>(AsciiLower(name.front()));
  return std::uint64_t{1} << ((first * 7 + name.size()) & 63);
}

// Stored name against a given name cut at its first NUL, which neither starts nor ends with a code
// of 32 or less; ASCII letters match in either case. The same as comparing the trimmed stored name,
// without building it: most records differ in their first letter.
bool NameMatches(const char* field, std::string_view name) {
  const char* end = field + TKvParcel::kNameSize;
  const char* at = field;
  while (at < end && *at != '\0' && IsTrimmed(*at)) ++at;
  if (!name.empty()) {
    // A field with fewer bytes left than the name has cannot match.
    if (static_cast<std::size_t>(end - at) < name.size()) return false;
    for (const char c : name) {
      if (AsciiLower(*at) != AsciiLower(c)) return false;  // a NUL in the field never matches
      ++at;
    }
  }
  // After the name, only blanks may remain up to a NUL or the field end: field "  Key  " matches
  // "key", field "Keys" does not.
  for (; at < end && *at != '\0'; ++at) {
    if (!IsTrimmed(*at)) return false;
  }
  return true;
}

// Each thread keeps two spare blocks of a single unit, which is what nearly every parcel needs, so
// that a request and its answer do not go to the allocator every time.
class TSpareBlocks {
 public:
  // Runs at thread exit.
  ~TSpareBlocks() {
    for (char*& block : blocks_) std::free(std::exchange(block, nullptr));
    ended_ = true;  // a parcel that outlives the thread's objects frees its own block
  }
  // Pops the last held block; null when none is held sends the caller to malloc.
  char* Take() { return held_ > 0 ? std::exchange(blocks_[--held_], nullptr) : nullptr; }
  // Keeps `block` when there is room; frees it otherwise.
  void Give(char* block) {
    if (held_ < blocks_.size() && !ended_) {
      blocks_[held_++] = block;
    } else {
      std::free(block);
    }
  }

 private:
  std::array<char*, 2> blocks_{};
  std::size_t held_ = 0;
  bool ended_ = false;
};

// thread_local, so each thread has its own pool and Take and Give need no lock.
thread_local TSpareBlocks spare_blocks;

// Reads up to four hex digits in either case; any other character gives nullopt, and a shorter
// input reads as a shorter number.
std::optional<std::uint32_t> ParseHex4(std::string_view s) {
  std::uint32_t value = 0;
  for (const char c : s.substr(0, 4)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Four packed-BCD bytes, two decimal digits each, high nibble first: 00 01 23 45 gives 0, 1, 123
// and then 12345. A nibble above 9 gives nullopt.
std::optional<std::uint32_t> ParseBcd4(std::string_view s) {
  std::uint32_t value = 0;
  for (const char c : s.substr(0, 4)) {
    const unsigned high = static_cast<unsigned char>(c) >> 4;
    const unsigned low = static_cast<unsigned char>(c) & 0x0F;
    if (high > 9 || low > 9) return std::nullopt;
    value = value * 100 + high * 10 + low;
  }
  return value;
}

// Writes the low 16 bits as four uppercase hex digits.
void AppendHex4(std::string& out, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

// The lowest two decimal digits go into the last byte: 40000 gives 00 04 00 00.
void AppendBcd4(std::string& out, std::uint32_t value) {
  char packed[4];
  for (int i = 3; i >= 0; --i) {
    const unsigned pair = value % 100;
    value /= 100;
    packed[i] = static_cast<char>((pair / 10) << 4 | (pair % 10));
  }
  out.append(packed, 4);
}

}  // namespace

TKvParcel::TKvParcel() = default;

TKvParcel::~TKvParcel() {
  ReleaseBlock();
}

// Keeps cipher_key_, so the next Cipher() call rebuilds the cipher from the same key.
void TKvParcel::Clear() {
  count_ = 0;
  name_marks_ = 0;
  data_length_ = 0;
  ReleaseBlock();
  cipher_.reset();
}

void TKvParcel::ReleaseBlock() {
  if (block_ == nullptr) return;
  // Only single-unit blocks go back to the thread's pool, matching what EnsureBlock takes from it.
  if (block_units_ == 1) {
    spare_blocks.Give(block_);
  } else {
    std::free(block_);
  }
  block_ = nullptr;
  block_units_ = 0;
}

void TKvParcel::SetCipherKey(std::string_view key) {
  // Ignores empty keys, keys over 56 bytes and the current key. Only the stored key changes here;
  // Cipher() builds the cipher from it when none exists.
  if (key.empty() || key.size() > 56 || key == cipher_key_) return;
  cipher_key_ = key;
}

// ---- lookup and access

char* TKvParcel::SlotAt(std::uint32_t index) const {
  // Records fill downward below the data area: slot 0 at 5112, slot 1 at 5072, slot 127 at 32.
  return block_ + (kDataStart - kSlotSize) - kSlotSize * index;
}

int TKvParcel::Find(std::string_view name) const {
  if (block_ == nullptr) return -1;
  // Only the part before a NUL takes part, as with stored names.
  name = UpToNul(name);
  // A stored name is trimmed: it never starts or ends with a code of 32 or less.
  if (!name.empty() && (IsTrimmed(name.front()) || IsTrimmed(name.back()))) return -1;
  // No stored name shares this name's mark bit, so no record can match.
  if ((name_marks_ & NameMark(name)) == 0) return -1;
  const char first = name.empty() ? '\0' : AsciiLower(name.front());
  for (std::uint32_t i = 0; i < count_; ++i) {
    const char* field = SlotAt(i);
    // Most stored names start without blanks and differ from `name` in their first letter.
    if (first != '\0' && !IsTrimmed(field[0]) && AsciiLower(field[0]) != first) continue;
    if (NameMatches(field, name)) return static_cast<int>(i);
  }
  return -1;
}

// A loaded record whose offset lies past the data area gives an empty view, and a size reaching
// past the data end is cut there. The view points into the block and is stale after any put or
// load that moves or frees it.
std::string_view TKvParcel::ValueOf(std::uint32_t index) const {
  const char* slot = SlotAt(index);
  const std::uint32_t offset = ReadU32(slot + kOffsetAt);
  if (offset > data_length_) return {};
  const std::uint32_t size = std::min(ReadU32(slot + kSizeAt), data_length_ - offset);
  return {block_ + kDataStart + offset, size};
}

std::string_view TKvParcel::ValueOf(std::string_view name) const {
  const int index = Find(name);
  return index < 0 ? std::string_view() : ValueOf(static_cast<std::uint32_t>(index));
}

// Copies the name, type byte and value, so the entry outlives later changes to the parcel.
TGoodsEntry TKvParcel::GoodsAt(std::uint32_t index) const {
  if (index >= count_) return {};
  const char* slot = SlotAt(index);
  return {std::string(StoredName(slot)), static_cast<unsigned char>(slot[kTypeAt]),
          std::string(ValueOf(index))};
}

bool TKvParcel::GoodsExists(std::string_view name) const {
  return Find(name) >= 0;
}

int TKvParcel::GoodsType(std::string_view name) const {
  const int index = Find(name);
  // Gives -1 for a missing name, otherwise the type byte as 0-255.
  return index < 0 ? -1
                   : static_cast<unsigned char>(SlotAt(static_cast<std::uint32_t>(index))[kTypeAt]);
}

// ---- memory

void TKvParcel::EnsureBlock(std::uint64_t bytes) {
  // The data length must fit in 32 bits on top of the fixed record area; the message tells a first
  // allocation from a growth.
  if (bytes > std::numeric_limits<std::uint32_t>::max() + std::uint64_t{kDataStart}) {
    throw EParcelError(block_ == nullptr ? "Out of memory!" : "Reallocate memory block failed!");
  }
  const std::uint64_t size = RoundUp(bytes);
  if (block_ == nullptr) {
    // Only an exact one-unit size can come from the thread's pool; larger sizes and an empty pool
    // use malloc.
    block_ = size == kUnit ? spare_blocks.Take() : nullptr;
    if (block_ == nullptr) block_ = static_cast<char*>(std::malloc(size));
    if (block_ == nullptr) throw EParcelError("Out of memory!");
    block_units_ = static_cast<std::uint32_t>(size / kUnit);
  } else if (block_units_ * kUnit < bytes) {
    // Never shrinks a block. realloc keeps records and data at the same offsets from the block
    // start, but every pointer into the old block is stale afterwards.
    char* grown = static_cast<char*>(std::realloc(block_, size));
    if (grown == nullptr) throw EParcelError("Reallocate memory block failed!");
    block_ = grown;
    block_units_ = static_cast<std::uint32_t>(size / kUnit);
  }
}

// ---- puts

void TKvParcel::AppendGoods(std::string_view name, TGoodsType type, std::string_view value) {
  // Checked before any memory is touched, so a full parcel stays as it was.
  if (count_ >= kMaxGoods) throw EParcelError("Goods count out of limit(128).");
  // Ensured before SlotAt, since the block may be created or moved here.
  EnsureBlock(kDataStart + std::uint64_t{data_length_} + value.size());
  char* slot = SlotAt(count_);
  // The name field is padded with spaces, and names longer than kMaxNameLength are cut.
  std::memset(slot, ' ', kNameSize);
  std::memcpy(slot, name.data(), std::min(name.size(), kMaxNameLength));
  slot[kAttributeAt] = 1;
  slot[kTypeAt] = static_cast<char>(type);
  // Each new value starts at the current data end, so appended goods lie in record order.
  WriteU32(slot + kOffsetAt, data_length_);
  WriteU32(slot + kSizeAt, static_cast<std::uint32_t>(value.size()));
  if (!value.empty()) std::memcpy(block_ + kDataStart + data_length_, value.data(), value.size());
  data_length_ += static_cast<std::uint32_t>(value.size());
  // What StoredName(slot) gives, without reading the padding.
  name_marks_ |= NameMark(TrimmedName(name.substr(0, kMaxNameLength)));
  ++count_;
}

void TKvParcel::PutFixed(std::string_view name, TGoodsType type, std::uint64_t value,
                         std::uint32_t width) {
  // The low `width` bytes, least significant first; width is at most 8.
  char bytes[8];
  for (std::uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  const int index = Find(name);
  if (index < 0) {
    AppendGoods(name, type, std::string_view(bytes, width));
    return;
  }
  // A record of another type is left unchanged and the put is dropped without notice.
  if (static_cast<unsigned char>(SlotAt(index)[kTypeAt]) != type) return;
  // In place; a loaded record may claim less room than the width, and only that room is written.
  const std::string_view old = ValueOf(static_cast<std::uint32_t>(index));
  if (!old.empty()) {
    std::memcpy(const_cast<char*>(old.data()), bytes, std::min<std::size_t>(width, old.size()));
  }
}

bool TKvParcel::PutVariable(std::string_view name, TGoodsType type, std::string_view value) {
  // The value may be a view into this parcel's own block, which a put can move.
  std::string copy;
  // std::less and std::greater_equal give a total order on pointers, so the test is defined even
  // for a view into unrelated memory.
  if (block_ != nullptr && !value.empty() &&
      std::greater_equal<const char*>()(value.data(), block_) &&
      std::less<const char*>()(value.data(), block_ + block_units_ * kUnit)) {
    copy.assign(value);
    value = copy;
  }
  const int index = Find(name);
  if (index < 0) {
    AppendGoods(name, type, value);
    return true;
  }
  // A name stored with another type keeps its value, and the false tells the caller.
  if (static_cast<unsigned char>(SlotAt(index)[kTypeAt]) != type) return false;
  ReplaceValue(static_cast<std::uint32_t>(index), value);
  return true;
}

// Cuts the old value out, opens a gap of the new size at the same place and renumbers the offsets
// of the later goods. A loaded record's offset and size are first clamped to the data area.
void TKvParcel::ReplaceValue(std::uint32_t index, std::string_view value) {
  char* slot = SlotAt(index);
  const std::uint32_t offset = std::min(ReadU32(slot + kOffsetAt), data_length_);
  const std::uint32_t oldSize = std::min(ReadU32(slot + kSizeAt), data_length_ - offset);
  const std::uint32_t newSize = static_cast<std::uint32_t>(value.size());
  // Nothing moves when the size and offset already agree; a loaded record whose offset was clamped
  // is rewritten as well.
  if (newSize != oldSize || ReadU32(slot + kOffsetAt) != offset) {
    // Ensured before the memmove, so a growing value has room for the moved tail.
    EnsureBlock(kDataStart + std::uint64_t{data_length_} - oldSize + newSize);
    slot = SlotAt(index);  // the block may have moved
    char* data = block_ + kDataStart;
    std::memmove(data + offset + newSize, data + offset + oldSize, data_length_ - offset - oldSize);
    data_length_ = data_length_ - oldSize + newSize;
    WriteU32(slot + kOffsetAt, offset);
    WriteU32(slot + kSizeAt, newSize);
    // Example: sizes 4, 10 and 6 at offsets 0, 4 and 14, with record 1 replaced by 3 bytes. The
    // last 6 bytes move from 14 to 7, the data length becomes 13 and record 2 gets offset 7.
    std::uint32_t next = offset + newSize;
    for (std::uint32_t i = index + 1; i < count_; ++i) {
      char* later = SlotAt(i);
      WriteU32(later + kOffsetAt, next);
      next += ReadU32(later + kSizeAt);
    }
  }
  // Written after the move, into a gap of exactly newSize bytes.
  if (newSize > 0) std::memcpy(block_ + kDataStart + offset, value.data(), newSize);
}

void TKvParcel::PutIntegerGoods(std::string_view name, std::int32_t value) {
  // The unsigned cast keeps the two's complement bits, which GetIntegerGoods turns back.
  PutFixed(name, gtInteger, static_cast<std::uint32_t>(value), 4);
}

void TKvParcel::PutInt64Goods(std::string_view name, std::int64_t value) {
  PutFixed(name, gtInt64, static_cast<std::uint64_t>(value), 8);
}

void TKvParcel::PutBooleanGoods(std::string_view name, bool value) {
  PutFixed(name, gtBoolean, value ? 1 : 0, 1);
}

void TKvParcel::PutStringGoods(std::string_view name, std::string_view value) {
  PutVariable(name, gtString, value);
}

void TKvParcel::PutWideStringGoods(std::string_view name, std::u16string_view value) {
  // Stored as envelope bytes typed gtWideString; a zero code_page_ means the system code page.
  PutVariable(name, gtWideString, EncodeWideEnvelope(value, code_page_));
}

void TKvParcel::PutEncryptedGoods(std::string_view name, std::string_view plainText) {
  // Every request carries a few of these: the cipher text goes through one buffer per thread.
  thread_local std::string cipherText;
  // Cleared first, so a skipped or failed encryption stores an empty string under the name.
  cipherText.clear();
  if (!plainText.empty()) {
    try {
      Cipher().EncryptString(plainText, cipherText);
    } catch (const std::exception&) {
      cipherText.clear();
    }
  }
  PutStringGoods(name, cipherText);
}

bool TKvParcel::PutBinaryGoods(std::string_view name, std::string_view value) {
  try {
    // False on a type clash or on any exception, such as a failed allocation.
    return PutVariable(name, gtBinary, value);
  } catch (const std::exception&) {
    return false;
  }
}

bool TKvParcel::PutStreamGoods(std::string_view name, TMemoryStream* stream) {
  try {
    std::string_view content;
    if (stream != nullptr) {
      // Rewound before reading; a null stream stores an empty value.
      stream->Seek(0);
      content = stream->Bytes();
    }
    PutVariable(name, gtBinary, content);  // a type clash still counts as done
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- gets

std::uint64_t TKvParcel::GetFixed(std::string_view name, std::size_t width) const {
  // A missing name gives an empty view and so 0. A shorter value fills only the low bytes: bytes
  // 34 12 read with width 4 give 0x1234.
  const std::string_view value = ValueOf(name);
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < std::min(width, value.size()); ++i) {
    result |= std::uint64_t{static_cast<unsigned char>(value[i])} << (8 * i);
  }
  return result;
}

std::int32_t TKvParcel::GetIntegerGoods(std::string_view name) const {
  // Goes through uint32 so that bit 31 becomes the sign.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetFixed(name, 4)));
}

std::int64_t TKvParcel::GetInt64Goods(std::string_view name) const {
  return static_cast<std::int64_t>(GetFixed(name, 8));
}

bool TKvParcel::GetBooleanGoods(std::string_view name) const {
  // Only the first byte counts.
  return GetFixed(name, 1) != 0;
}

std::string TKvParcel::GetStringGoods(std::string_view name) const {
  return std::string(ValueOf(name));
}

std::string TKvParcel::GetBinaryGoods(std::string_view name) const {
  return std::string(ValueOf(name));
}

std::u16string TKvParcel::GetWideStringGoods(std::string_view name) const {
  return DecodeWideEnvelope(ValueOf(name));
}

std::string TKvParcel::GetDecryptedGoods(std::string_view name) const {
  const std::string_view cipherText = ValueOf(name);
  // A missing or empty value returns early without building the cipher; a failed decryption also
  // gives an empty string.
  if (cipherText.empty()) return {};
  try {
    return Cipher().DecryptString(cipherText);
  } catch (const std::exception&) {
    return {};
  }
}

bool TKvParcel::GetStreamGoods(std::string_view name, TMemoryStream& stream) const {
  // Always returns true; a missing name leaves the stream empty.
  stream.Clear();
  stream.Write(ValueOf(name));
  stream.Seek(0);
  return true;
}

bool TKvParcel::GetParcelGoods(std::string_view name, TKvParcel& target) const {
  // Copied before Clear, because target may be this parcel, whose block Clear releases.
  const std::string image(ValueOf(name));
  target.Clear();
  return target.LoadFromBuffer(image);
}

TKvFish& TKvParcel::Cipher() const {
  // Built on first use from the current key; Clear drops it.
  if (!cipher_) cipher_.emplace().SetKey(cipher_key_);
  return *cipher_;
}

// ---- serialisation

std::string_view TKvParcel::Span() const {
  // With records, the span runs from the last record up to the data end: records in reverse slot
  // order, then the values.
  if (count_ == 0) return {};
  return {block_ + kDataStart - kSlotSize * count_, kSlotSize * count_ + std::size_t{data_length_}};
}

void TKvParcel::WriteHeader(char* at) const {
  WriteU32(at, count_);
  WriteU32(at + 4, data_length_);
}

bool TKvParcel::SaveToStream(TMemoryStream& stream) const {
  try {
    stream.Clear();
    char header[kHeaderSize];
    WriteHeader(header);
    stream.Write(std::string_view(header, kHeaderSize));
    stream.Write(Span());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// One good with a 4-byte value gives span 44 and length 52, so the packet is "52\r", the 8-byte
// header and 44 bytes, 55 in all.
bool TKvParcel::SaveToPacket(std::string& packet) const {
  try {
    const std::string_view span = Span();
    char length[16];
    // The decimal length of header plus span; sixteen characters hold any size_t.
    const auto digits = std::to_chars(length, length + sizeof(length), kHeaderSize + span.size());
    packet.clear();
    packet.reserve(static_cast<std::size_t>(digits.ptr - length) + 1 + kHeaderSize + span.size());
    packet.append(length, digits.ptr);
    packet.push_back('\r');
    char header[kHeaderSize];
    WriteHeader(header);
    packet.append(header, kHeaderSize);
    packet.append(span);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKvParcel::LoadFromStream(const TMemoryStream* stream) {
  if (stream == nullptr) {
    Clear();
    return false;
  }
  // The stream's bytes are taken as one image.
  return LoadImage(stream->Bytes());
}

bool TKvParcel::LoadFromBuffer(std::string_view image) {
  // The image may be a view into this parcel's own block, which the load can move.
  if (block_ != nullptr && !image.empty() &&
      std::greater_equal<const char*>()(image.data(), block_) &&
      std::less<const char*>()(image.data(), block_ + block_units_ * kUnit)) {
    // Copies first, since EnsureBlock may move the block under the view.
    return LoadImage(std::string(image));
  }
  return LoadImage(image);
}

bool TKvParcel::LoadImage(std::string_view image) {
  if (image.size() < kHeaderSize) {
    Clear();
    return false;
  }
  const std::uint32_t count = ReadU32(image.data());
  const std::uint32_t dataLength = ReadU32(image.data() + 4);
  // An empty image keeps any block already held, unlike the failure paths, which call Clear.
  if (count == 0 && dataLength == 0) {
    count_ = 0;
    name_marks_ = 0;
    data_length_ = 0;
    return true;
  }
  // Computed in 64 bits, so a count and length read from the image cannot overflow the size check.
  const std::uint64_t span = std::uint64_t{kSlotSize} * count + dataLength;
  // Bytes beyond the span are ignored.
  if (count == 0 || count > kMaxGoods || image.size() - kHeaderSize < span) {
    Clear();
    return false;
  }
  try {
    // An allocation failure, including a length beyond 32 bits, fails the load instead of
    // throwing.
    EnsureBlock(kDataStart + std::uint64_t{dataLength});
  } catch (const std::exception&) {
    Clear();
    return false;
  }
  // Records go back below kDataStart in the order they were saved, so slot indices keep their
  // meaning.
  std::memcpy(block_ + kDataStart - kSlotSize * count, image.data() + kHeaderSize, span);
  count_ = count;
  // With every mark bit set, Find never skips the search for a loaded name.
  name_marks_ = ~std::uint64_t{0};  // loaded names are not looked at until asked for
  data_length_ = dataLength;
  return true;
}

const char* TKvParcel::PreparePacket() {
  // Even an empty parcel needs a block to write the header into.
  if (block_ == nullptr) EnsureBlock(kDataStart);
  // Header and length prefix go into the slack below the last record, so the packet is one
  // contiguous run ending at the data end.
  char* header = block_ + kDataStart - kSlotSize * count_ - kHeaderSize;
  WriteHeader(header);
  std::string prefix = std::to_string(kHeaderSize + Span().size());
  prefix.push_back('\r');
  char* first = header - prefix.size();
  std::memcpy(first, prefix.data(), prefix.size());
  // Prefix, header and span: the byte count that starts at the returned pointer.
  packet_size_ = static_cast<std::uint32_t>(prefix.size() + kHeaderSize + Span().size());
  return first;
}

// ---- wide-string envelope

std::string EncodeWideEnvelope(std::u16string_view text, std::uint16_t codePage) {
  constexpr std::size_t kMaxUnits = 99'999'999;  // eight BCD digits
  if (text.size() > kMaxUnits) throw EParcelError("Wide text too long for an envelope");
  // Zero selects the system ANSI code page, whose number then goes into the envelope.
  const std::uint32_t cp = codePage != 0 ? codePage : SystemAnsiCodePage();
  const auto units = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.reserve(2 * text.size() + 12);
  AppendHex4(out, cp);
  // Counts below 0x8000 are written in hex, larger ones in packed BCD. The decoder chooses by
  // payload size, since a count of 0x8000 or more always means more than 65535 payload bytes.
  if (units < 0x8000) {
    AppendHex4(out, units);
  } else {
    AppendBcd4(out, units);
  }
  // Each UTF-16 unit is stored low byte first.
  for (const char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  // Example: code page 0x0123 and "hi" give "0123", "0002", the bytes h 0 i 0, then 0x0123 ^ 2 =
  // 0x0121 as "0121".
  AppendHex4(out, (cp ^ units) & 0xFFFF);
  return out;
}

std::u16string DecodeWideEnvelope(std::string_view bytes) {
  // Needs at least four code-page characters, four count characters and four check characters.
  if (bytes.size() < 12) return {};
  const std::uint32_t cp = ParseHex4(bytes.substr(0, 4)).value_or(0);
  const std::size_t payload = bytes.size() - 12;
  const std::uint32_t units =
      (payload > 65535 ? ParseBcd4(bytes.substr(4, 4)) : ParseHex4(bytes.substr(4, 4))).value_or(0);
  // A payload that is not a whole multiple of the count is rejected; equal sizes mean one byte per
  // unit, otherwise two bytes per unit.
  if (cp == 0 || units == 0 || payload < units || payload % units != 0) return {};
  const auto check = ParseHex4(bytes.substr(bytes.size() - 4));
  if (!check || (*check & 0xFFFF) != ((cp ^ units) & 0xFFFF)) return {};
  const std::string_view body = bytes.substr(8, payload);
  // One byte per unit: the body is text in that code page, cut at its first NUL, and a failed
  // conversion gives an empty string.
  if (payload == units) {
    return MultiByteToWide(cp, UpToNul(body)).value_or(std::u16string());
  }
  std::u16string text(units, u'\0');
  // Two bytes per unit, low byte first; only the first 2 * units bytes are read.
  for (std::uint32_t i = 0; i < units; ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(body[2 * i]) |
                                    static_cast<unsigned char>(body[2 * i + 1]) << 8);
  }
  return text;
}

}  // namespace ferrolin
