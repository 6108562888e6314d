#include "middleware/formats/KvFish.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ferrolin {
namespace {

constexpr char kAlphabet[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kBlockSize = 8;
constexpr std::size_t kMaxKeyLength = 56;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecodeTable = MakeDecodeTable();

// Every 3 bytes give 4 characters, most significant bits first; a final 1 or 2 bytes give 2 or 3.
std::string Encode(const std::uint8_t* bytes, std::size_t size) {
  std::string text((size * 4 + 2) / 3, '\0');
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (const std::size_t rest = size - i; rest > 0) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *out++ = kAlphabet[(v >> 6) & 63];
  }
  return text;
}

// The inverse of Encode; a single trailing character gives nothing.
std::string Decode(std::string_view text) {
  std::string bytes;
  bytes.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  std::uint32_t v = 0;
  int pending = 0;
  std::size_t out = 0;
  for (const char c : text) {
    const int value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value < 0)
      throw EConvertError("Blowfish: Error converting from Base64 - invalid character");
    v = v << 6 | static_cast<std::uint32_t>(value);
    if (++pending == 4) {
      bytes[out++] = static_cast<char>(v >> 16);
      bytes[out++] = static_cast<char>(v >> 8);
      bytes[out++] = static_cast<char>(v);
      v = 0;
      pending = 0;
    }
  }
  if (pending == 2) {
    bytes[out++] = static_cast<char>(v >> 4);
  } else if (pending == 3) {
    bytes[out++] = static_cast<char>(v >> 10);
    bytes[out++] = static_cast<char>(v >> 2);
  }
  return bytes;
}

// Every parcel keys a fresh cipher with the session's transfer key, and the key schedule (521 block
// encryptions) would dominate its cost; each thread keeps the last few schedules, shared with the
// ciphers keyed from them so that keying copies nothing.
std::shared_ptr<const TBlowCore> ScheduledCore(std::string_view key) {
  struct Entry {
    std::string key;
    std::shared_ptr<const TBlowCore> core;
  };
  constexpr std::size_t kEntries = 4;
  thread_local std::array<Entry, kEntries> cache;
  thread_local std::size_t next = 0;
  for (const auto& entry : cache) {
    if (entry.core && entry.key == key) return entry.core;
  }
  auto core = std::make_shared<TBlowCore>();
  core->SetKey(key);
  Entry& entry = cache[next];
  next = (next + 1) % kEntries;
  entry.key = key;
  entry.core = std::move(core);
  return entry.core;
}

std::uint8_t* AsBytes(std::string& s) {
  return reinterpret_cast<std::uint8_t*>(s.data());
}

std::string Encipher(const TBlowCore& core, std::string_view plain) {
  // Short texts are padded on the stack: only the result allocates.
  const std::size_t padded = plain.size() / kBlockSize * kBlockSize + kBlockSize;
  std::array<std::uint8_t, 256> small;
  std::string large;
  std::uint8_t* buffer = small.data();
  if (padded > small.size()) {
    large.resize(padded);
    buffer = AsBytes(large);
  }
  std::memcpy(buffer, plain.data(), plain.size());
  const std::size_t pad = padded - plain.size();
  std::memset(buffer + plain.size(), static_cast<int>(pad), pad);
  core.EncryptBlocks(buffer, padded / kBlockSize);
  return Encode(buffer, padded);
}

// A session's requests encipher the same few short texts (the request flag, the user ids, the
// password) with the same key over and over; each thread remembers its last few cipher texts. The
// entries hold their schedules, so a schedule's address names one key for as long as it is here.
struct TRememberedText {
  std::shared_ptr<const TBlowCore> core;
  std::string plain;
  std::string cipher;
};
constexpr std::size_t kRememberedLength = 64;
thread_local std::array<TRememberedText, 8> remembered_texts;
thread_local std::size_t next_remembered = 0;

}  // namespace

TKvFish::TKvFish() = default;

TKvFish::~TKvFish() = default;

void TKvFish::SetKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) {
    throw EKeyError("Blowfish: Key must be between 1 and 56 bytes");
  }
  core_ = ScheduledCore(key);
}

std::string TKvFish::EncryptString(std::string_view plain) const {
  std::string cipherText;
  EncryptString(plain, cipherText);
  return cipherText;
}

void TKvFish::EncryptString(std::string_view plain, std::string& cipherText) const {
  RequireKey();
  if (plain.empty()) return cipherText.clear();
  if (plain.size() > kRememberedLength) {
    cipherText = Encipher(*core_, plain);
    return;
  }
  for (const auto& entry : remembered_texts) {
    if (entry.core == core_ && entry.plain == plain) {
      cipherText = entry.cipher;
      return;
    }
  }
  TRememberedText& entry = remembered_texts[next_remembered];
  next_remembered = (next_remembered + 1) % remembered_texts.size();
  entry.core = core_;
  entry.plain = plain;
  entry.cipher = Encipher(*core_, plain);
  cipherText = entry.cipher;
}

std::string TKvFish::DecryptString(std::string_view cipherText) const {
  RequireKey();
  if (cipherText.empty()) return {};
  std::string bytes = Decode(cipherText);
  if (bytes.size() < kBlockSize) throw EInputError("Blowfish: Input not valid - too short");
  // A partial last block cannot have come from EncryptString.
  if (bytes.size() % kBlockSize != 0) {
    throw EInputError("Blowfish: Input not valid - not a whole number of blocks");
  }
  core_->DecryptBlocks(AsBytes(bytes), bytes.size() / kBlockSize);
  const std::uint8_t last = static_cast<std::uint8_t>(bytes.back());
  bytes.resize(bytes.size() - (last >= 1 && last <= kBlockSize ? last : 1));
  return bytes;
}

void TKvFish::RequireKey() const {
  if (!core_) throw EKeyError("Blowfish: Key not set");
}

}  // namespace ferrolin
