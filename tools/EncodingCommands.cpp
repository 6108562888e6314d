// ferrolin-kv's encoding subcommands: the text cipher, the two codecs, parcel images and packets as
// JSON, and the module-list check. Each reads all of standard input and writes raw bytes (or JSON
// text) to standard output.
#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>

#include "middleware/formats/GzipStream.h"
#include "middleware/formats/KvFish.h"
#include "middleware/formats/KvJSon.h"
#include "middleware/formats/KvParcel.h"
#include "middleware/formats/LzoStream.h"
#include "platform/CodePage.h"
#include "tools/CommandLine.h"
#include "tools/StrictJson.h"

namespace ferrolin::kv {
namespace {

// Marks a JSON string as raw bytes in hex rather than text; parcel-build reads it in names and
// values, and parcel-dump writes it.
constexpr std::string_view kHexPrefix = "hex:";

// Writes lowercase hex, two digits per byte with the high nibble first, so the bytes 0x4A 0x0F
// give "4a0f" and empty input gives an empty string.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // The cast to unsigned char keeps bytes above 0x7F at digit indexes 8 to 15 instead of a
    // negative index.
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return hex;
}

// Reverses ToHex and accepts either case of digit. An odd length or any pair that is not two hex
// digits gives nullopt, e.g. "4a0" or "4g". An empty text gives zero bytes.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // from_chars stops at the first non-digit, so "4g" parses as 4 with end one short; the end
    // test rejects it instead of storing 0x04.
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// A high surrogate (D800–DBFF) followed by a low one (DC00–DFFF) is one character and is stepped
// over as a pair. Any other surrogate unit is lone: a high at the end, a high followed by a
// non-low, or a low with no high before it.
bool HasLoneSurrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Skips the low half so the next pass does not test it again as a lone low surrogate.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// 8-bit bytes from a JSON string: "hex:..." gives the bytes, anything else its UTF-8 form.
std::optional<std::string> BytesOf(std::u16string_view text) {
  // The prefix is tested on the UTF-8 form. Hex text cannot hold surrogates, so the surrogate test
  // only guards plain text, which has no UTF-8 form if a surrogate is unpaired.
  const std::string utf8 = WideToUtf8(text);
  if (utf8.starts_with(kHexPrefix))
    return FromHex(std::string_view(utf8).substr(kHexPrefix.size()));
  if (HasLoneSurrogate(text)) return std::nullopt;
  return utf8;
}

// Bytes count as UTF-8 only if decoding yields no U+FFFD and encoding again returns the same
// bytes. A name that really contains U+FFFD therefore fails too and is dumped in hex form.
bool IsUtf8(std::string_view bytes) {
  return Utf8ToWide(bytes).find(u'\uFFFD') == std::u16string::npos &&
         WideToUtf8(Utf8ToWide(bytes)) == bytes;
}

template <typename T>
std::optional<T> IntegerOf(const TJsonValue& value) {
  // A Number member keeps its literal text, so both kinds share one parse. A digit string such as
  // "42" is accepted as well, which the help promises for int64.
  const std::string& text =
      value.Kind == TJsonValue::TKind::String ? WideToUtf8(value.String) : value.Number;
  if (value.Kind != TJsonValue::TKind::Number && value.Kind != TJsonValue::TKind::String) {
    return std::nullopt;
  }
  T result{};
  // Parses base 10 with an optional leading minus. "1.5" and "1e3" leave characters unconsumed,
  // "+7" is invalid, and values outside T give result_out_of_range, e.g. "2147483648" for int32 or
  // "65536" for uint16. "-1" fails for unsigned T.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return result;
}

// ---- cipher

constexpr std::string_view kEncryptHelp =
    "Usage: ferrolin-kv encrypt [--key KEY]\n"
    "Enciphers the bytes on standard input with the Blowfish text cipher and writes the cipher\n"
    "text (no newline added). KEY is 1 to 56 bytes; without it the parcel's default key is used.\n";

constexpr std::string_view kDecryptHelp =
    "Usage: ferrolin-kv decrypt [--key KEY]\n"
    "Deciphers the cipher text on standard input (trailing blanks and line ends are ignored) and\n"
    "writes the plain bytes. KEY as for encrypt.\n";

// Backs both encrypt and decrypt. A key that SetKey refuses is the user's input, so it becomes a
// usage error. An exception from the cipher itself is a failure, and nothing is written then.
int RunCipher(const TArgs& args, std::string_view command, std::string_view help, bool encrypt) {
  const TOptions options(args, {"--key"}, {});
  if (const auto done = CheckOptions(options, command, help)) return *done;
  TKvFish fish;
  try {
    fish.SetKey(options.Value("--key").value_or(TKvParcel::kDefaultCipherKey));
  } catch (const std::exception& e) {
    return UsageError(command, e.what());
  }
  std::string input = ReadStandardInput();
  std::string output;
  try {
    if (encrypt) {
      output = fish.EncryptString(input);
    } else {
      while (!input.empty() && static_cast<unsigned char>(input.back()) <= 32) input.pop_back();
      output = fish.DecryptString(input);
    }
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return WriteStandardOutput(output) ? 0 : Failure(command, "cannot write standard output");
}

// ---- codecs

// A codec fills `dest` from `source` and returns an error text, empty when done.
using TCodec = std::string (*)(TMemoryStream& source, TMemoryStream& dest);

// Backs the four codec commands. All of standard input becomes the source stream, and the
// destination is written out only when the codec returns an empty error text.
int RunCodec(const TArgs& args, std::string_view command, std::string_view help, TCodec codec) {
  const TOptions options(args, {}, {});
  if (const auto done = CheckOptions(options, command, help)) return *done;
  TMemoryStream source(ReadStandardInput());
  TMemoryStream dest;
  if (const std::string error = codec(source, dest); !error.empty()) return Failure(command, error);
  return WriteStandardOutput(dest.Bytes()) ? 0 : Failure(command, "cannot write standard output");
}

// The LZO functions report through a bool, turned here into the error-text shape that RunCodec
// expects.
std::string LzoPack(TMemoryStream& source, TMemoryStream& dest) {
  return LzoPackStream(source, dest) ? "" : "LZO compression failed";
}

std::string LzoUnpack(TMemoryStream& source, TMemoryStream& dest) {
  return LzoUnpackStream(source, dest) ? "" : "not a valid LZO stream";
}

// The gzip functions throw EZLibError instead; the exception is caught and zlib's message is kept
// inside the error text, so RunCodec sees one shape from both codecs.
std::string GzipPack(TMemoryStream& source, TMemoryStream& dest) {
  try {
    GzipPackStream(source, dest);
    return "";
  } catch (const EZLibError& e) {
    return std::string("gzip compression failed (zlib: ") + e.what() + ")";
  }
}

std::string GzipUnpack(TMemoryStream& source, TMemoryStream& dest) {
  try {
    GzipUnpackStream(source, dest);
    return "";
  } catch (const EZLibError& e) {
    return std::string("not a valid gzip stream (zlib: ") + e.what() + ")";
  }
}

// ---- parcels

constexpr std::string_view kParcelBuildHelp =
    "Usage: ferrolin-kv parcel-build [--key KEY] [--packet]\n"
    "Reads a JSON array of goods and writes the parcel's binary image, or with --packet the\n"
    "packet (decimal length, carriage return, image). Each goods is an object\n"
    "  {\"name\": N, \"type\": T, \"value\": V}\n"
    "with T one of integer, int64, boolean, string, widestring, binary, encrypted:\n"
    "  integer, int64   a JSON integer (int64 also as a string of digits)\n"
    "  boolean          true or false\n"
    "  string           UTF-8 text, or \"hex:...\" for any bytes\n"
    "  encrypted        as string; stored as cipher text under KEY (default: the parcel's key)\n"
    "  widestring       a JSON string; an optional \"codepage\" sets the envelope's code page\n"
    "  binary           \"hex:...\"\n"
    "Names are UTF-8 (or \"hex:...\") of at most 29 bytes and must differ.\n";

constexpr std::string_view kParcelDumpHelp =
    "Usage: ferrolin-kv parcel-dump [--key KEY] [--decrypt NAME,...]\n"
    "Reads a parcel image or packet and writes its goods as the JSON that parcel-build reads:\n"
    "string and binary values as \"hex:...\", the goods named by --decrypt deciphered with KEY\n"
    "(default: the parcel's key) and listed as encrypted. Goods whose value does not fit its type\n"
    "(or whose type is unknown) are listed as {\"type\": \"raw\", \"code\": C, \"value\": "
    "\"hex:...\"}.\n";

// Puts one goods described by `goods`; returns an error text, empty when done.
std::string PutGoods(TKvParcel& parcel, const TJsonValue& goods) {
  using K = TJsonValue::TKind;
  // The checks run in order: shape first, then name decoding, so every later message can quote the
  // decoded name.
  if (goods.Kind != K::Object) return "a goods must be an object";
  const TJsonValue* name = goods.Member(u"name");
  const TJsonValue* type = goods.Member(u"type");
  const TJsonValue* value = goods.Member(u"value");
  if (name == nullptr || name->Kind != K::String) return "a goods needs a string \"name\"";
  if (type == nullptr || type->Kind != K::String) return "a goods needs a string \"type\"";
  if (value == nullptr) return "a goods needs a \"value\"";
  const auto nameBytes = BytesOf(name->String);
  if (!nameBytes) return "a goods name is neither UTF-8 text nor \"hex:\" bytes";
  const std::string& n = *nameBytes;
  // The prefix quotes the decoded bytes, so a name given as "hex:..." appears as its raw bytes in
  // messages.
  const std::string where = "goods \"" + n + "\": ";
  // The limit counts bytes after decoding: 20 characters of two-byte UTF-8 are 40 bytes and are
  // refused.
  if (n.size() > TKvParcel::kMaxNameLength) return where + "name longer than 29 bytes";
  // Duplicates are found against goods already put by earlier array items. The first item with a
  // name is kept and the second aborts the whole build.
  if (parcel.GoodsExists(n)) return where + "name used twice";
  const std::string t = WideToUtf8(type->String);
  // "codepage" is allowed only when the type is widestring. Any other extra member, including
  // codepage on another type, aborts with its name.
  for (const auto& [key, member] : goods.Members) {
    if (key != u"name" && key != u"type" && key != u"value" &&
        !(key == u"codepage" && t == "widestring")) {
      return where + "unknown member \"" + WideToUtf8(key) + "\"";
    }
  }

  if (t == "integer") {
    const auto v = IntegerOf<std::int32_t>(*value);
    if (!v) return where + "value is not a 32-bit integer";
    parcel.PutIntegerGoods(n, *v);
  } else if (t == "int64") {
    const auto v = IntegerOf<std::int64_t>(*value);
    if (!v) return where + "value is not a 64-bit integer";
    parcel.PutInt64Goods(n, *v);
  } else if (t == "boolean") {
    if (value->Kind != K::Boolean) return where + "value is not true or false";
    parcel.PutBooleanGoods(n, value->Boolean);
  } else if (t == "string" || t == "encrypted" || t == "binary") {
    // A non-string value for these three types leaves bytes empty, so it falls into the error
    // below.
    const auto bytes = value->Kind == K::String ? BytesOf(value->String) : std::nullopt;
    // binary must use the hex prefix; string and encrypted also take plain UTF-8 text.
    if (!bytes || (t == "binary" && !WideToUtf8(value->String).starts_with(kHexPrefix))) {
      return where + (t == "binary" ? "value is not \"hex:\" bytes"
                                    : "value is not text or \"hex:\" bytes");
    }
    if (t == "string") parcel.PutStringGoods(n, *bytes);
    if (t == "encrypted") parcel.PutEncryptedGoods(n, *bytes);
    // Of these puts, only PutBinaryGoods reports a failure.
    if (t == "binary" && !parcel.PutBinaryGoods(n, *bytes)) return where + "cannot be stored";
  } else if (t == "widestring") {
    if (value->Kind != K::String) return where + "value is not a string";
    const TJsonValue* codePage = goods.Member(u"codepage");
    // An absent codepage means 0. A present one must parse as 0 to 65535, given either as a JSON
    // number or as a digit string.
    const auto cp = codePage != nullptr ? IntegerOf<std::uint16_t>(*codePage) : std::uint16_t{0};
    if (!cp) return where + "codepage is not a number from 0 to 65535";
    // The code page is set just before this goods is put, with the goods' own value.
    parcel.SetCodePage(*cp);
    parcel.PutWideStringGoods(n, value->String);
  } else if (t == "raw") {
    // "raw" is what parcel-dump writes for goods it cannot render. It is refused by name so the
    // message says why.
    return where + "raw goods (unknown type codes or malformed values) cannot be built";
  } else {
    return where + "unknown type \"" + t + "\"";
  }
  return {};
}

// Names that are not exact UTF-8 are written as hex. So is a name that itself starts with "hex:",
// since parcel-build would otherwise read it back as hex bytes.
std::string NameJson(const std::string& name) {
  return JsonQuote(Utf8ToWide(IsUtf8(name) && !name.starts_with(kHexPrefix)
                                  ? name
                                  : std::string(kHexPrefix) + ToHex(name)));
}

// Writes the bytes as hex even when they are readable text, so the dump rebuilds byte for byte
// through parcel-build.
std::string HexJson(std::string_view bytes) {
  return "\"" + std::string(kHexPrefix) + ToHex(bytes) + "\"";
}

// Keeps the numeric type code and the stored bytes, so nothing is lost for goods that GoodsJson
// cannot render.
std::string RawJson(const TGoodsEntry& goods) {
  return "\"type\": \"raw\", \"code\": " + std::to_string(goods.Type) +
         ", \"value\": " + HexJson(goods.Value);
}

// Reads little-endian, walking from the last byte to the first: the bytes 01 02 03 04 give
// 0x04030201.
std::uint32_t ReadLe(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[i]);
  return static_cast<std::uint32_t>(v);
}

// The type and value members of one goods as parcel-build would read them back.
std::string GoodsJson(const TKvParcel& parcel, const TGoodsEntry& goods) {
  // Each case breaks out to RawJson when the stored bytes do not fit the type's layout; unknown
  // type codes go there too.
  const std::string& v = goods.Value;
  switch (goods.Type) {
    case gtInteger:
      if (v.size() != 4) break;
      // The unsigned value is cast to int32, so ff ff ff ff gives -1 rather than 4294967295.
      return "\"type\": \"integer\", \"value\": " +
             std::to_string(static_cast<std::int32_t>(ReadLe(v)));
    case gtInt64:
      if (v.size() != 8) break;
      // The high word comes from bytes 4–7 and the low word from bytes 0–3. 01 then seven zero
      // bytes give 1; four zero bytes then 01 00 00 00 give 4294967296.
      return "\"type\": \"int64\", \"value\": " +
             std::to_string(static_cast<std::int64_t>(std::uint64_t{ReadLe(v.substr(4))} << 32 |
                                                      ReadLe(v.substr(0, 4))));
    case gtBoolean:
      // Only a single byte of 0 or 1 is a Boolean; any other size or value is dumped raw.
      if (v.size() != 1 || static_cast<unsigned char>(v[0]) > 1) break;
      return std::string("\"type\": \"boolean\", \"value\": ") + (v[0] != 0 ? "true" : "false");
    case gtString:
      return "\"type\": \"string\", \"value\": " + HexJson(v);
    case gtBinary:
      return "\"type\": \"binary\", \"value\": " + HexJson(v);
    case gtWideString: {
      const std::u16string text = parcel.GetWideStringGoods(goods.Name);
      // The first four bytes of the stored envelope, read as hex digits, give its code page. A
      // value shorter than four bytes uses 0.
      const std::uint32_t cp = v.size() >= 4 ? std::stoul(v.substr(0, 4), nullptr, 16) : 0;
      // The decoded text, encoded again under that code page, must reproduce the stored bytes
      // exactly. Otherwise, or when the text is empty, the goods is dumped raw, so parcel-build
      // never gets a widestring entry that would build different bytes.
      if (text.empty() || EncodeWideEnvelope(text, static_cast<std::uint16_t>(cp)) != v) break;
      std::string json = "\"type\": \"widestring\", \"value\": " + JsonQuote(text);
      // The codepage member is written only when it differs from SystemAnsiCodePage().
      if (cp != SystemAnsiCodePage()) json += ", \"codepage\": " + std::to_string(cp);
      return json;
    }
    default:
      break;
  }
  return RawJson(goods);
}

// Splits on every comma and keeps empty pieces: "a,,b" gives "a", "", "b", and an empty list gives
// one empty name. The last piece uses npos - start as its length, which substr clamps to the end.
std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    names.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

// A packet is decimal digits and a carriage return in front of the image; an image starts with a
// goods count below 129, whose second byte is zero.
std::optional<std::string_view> ImageOf(std::string_view input, std::string& error) {
  // Input is read as a packet only when it starts with a digit, its second byte is not zero, and
  // it contains a CR. Anything else is returned unchanged as an image. An image with a count of 53
  // starts 0x35 0x00 and so is not mistaken for a packet.
  const std::size_t cr = input.find('\r');
  if (input.size() < 2 || input[0] < '0' || input[0] > '9' || input[1] == '\0' ||
      cr == std::string::npos) {
    return input;
  }
  std::uint64_t length = 0;
  // Every byte before the CR must be a digit, so "12x\r..." is refused instead of being read as an
  // image.
  const auto [end, ec] = std::from_chars(input.data(), input.data() + cr, length);
  if (ec != std::errc() || end != input.data() + cr) {
    error = "neither a parcel image nor a packet";
    return std::nullopt;
  }
  const std::string_view image = input.substr(cr + 1);
  // The declared length must equal the bytes after the CR exactly: "5\rabcde" passes, while
  // "5\rabcd" or trailing bytes fail.
  if (length != image.size()) {
    error = "packet length " + std::to_string(length) + " does not match its " +
            std::to_string(image.size()) + " bytes";
    return std::nullopt;
  }
  return image;
}

}  // namespace

int EncryptCommand(const TArgs& args) {
  return RunCipher(args, "encrypt", kEncryptHelp, true);
}

int DecryptCommand(const TArgs& args) {
  return RunCipher(args, "decrypt", kDecryptHelp, false);
}

int LzoPackCommand(const TArgs& args) {
  return RunCodec(args, "lzo-pack",
                  "Usage: ferrolin-kv lzo-pack\n"
                  "Compresses standard input with the LZO codec of compressed goods.\n",
                  LzoPack);
}

int LzoUnpackCommand(const TArgs& args) {
  return RunCodec(args, "lzo-unpack",
                  "Usage: ferrolin-kv lzo-unpack\n"
                  "Decompresses an LZO stream (as lzo-pack writes it) from standard input.\n",
                  LzoUnpack);
}

int GzipPackCommand(const TArgs& args) {
  return RunCodec(args, "gzip-pack",
                  "Usage: ferrolin-kv gzip-pack\n"
                  "Compresses standard input into one gzip member.\n",
                  GzipPack);
}

int GzipUnpackCommand(const TArgs& args) {
  return RunCodec(args, "gzip-unpack",
                  "Usage: ferrolin-kv gzip-unpack\n"
                  "Decompresses the first gzip member on standard input.\n",
                  GzipUnpack);
}

// Parses the whole input as strict JSON, puts each array item in order, and writes either the
// image or the packet form. Any bad item stops the build before anything is written.
int ParcelBuildCommand(const TArgs& args) {
  constexpr std::string_view command = "parcel-build";
  const TOptions options(args, {"--key"}, {"--packet"});
  if (const auto done = CheckOptions(options, command, kParcelBuildHelp)) return *done;
  std::string error;
  const auto document = ParseStrictJson(ReadStandardInput(), error);
  if (!document) return Failure(command, "input is not JSON: " + error);
  if (document->Kind != TJsonValue::TKind::Array)
    return Failure(command, "input must be a JSON array of goods");
  TKvParcel parcel;
  if (const auto key = options.Value("--key")) {
    // The 1 to 56 byte rule is checked here so a bad key is a usage error rather than an exception
    // from the parcel.
    if (key->empty() || key->size() > 56) return UsageError(command, "a key has 1 to 56 bytes");
    parcel.SetCipherKey(*key);
  }
  // Exceptions thrown by the parcel's Put methods end the build with their message.
  try {
    for (const auto& goods : document->Items) {
      error = PutGoods(parcel, goods);
      if (!error.empty()) return Failure(command, error);
    }
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  std::string output;
  if (options.Flag("--packet")) {
    parcel.SaveToPacket(output);
  } else {
    TMemoryStream stream;
    parcel.SaveToStream(stream);
    output = stream.Bytes();
  }
  return WriteStandardOutput(output) ? 0 : Failure(command, "cannot write standard output");
}

// Sets up the cipher, loads the image or packet, checks the --decrypt names, then builds the whole
// JSON in memory. Any failure exits before anything is printed.
int ParcelDumpCommand(const TArgs& args) {
  constexpr std::string_view command = "parcel-dump";
  const TOptions options(args, {"--key", "--decrypt"}, {});
  if (const auto done = CheckOptions(options, command, kParcelDumpHelp)) return *done;
  TKvFish fish;
  try {
    fish.SetKey(options.Value("--key").value_or(TKvParcel::kDefaultCipherKey));
  } catch (const std::exception& e) {
    return UsageError(command, e.what());
  }
  std::vector<std::string> decrypt;
  if (const auto list = options.Value("--decrypt")) decrypt = SplitNames(*list);

  const std::string input = ReadStandardInput();
  std::string error;
  const auto image = ImageOf(input, error);
  if (!image) return Failure(command, error);
  TKvParcel parcel;
  if (!parcel.LoadFromBuffer(*image)) return Failure(command, "not a valid parcel image");
  // Every name given to --decrypt must exist, so a misspelt name fails instead of silently dumping
  // that goods as a plain string.
  for (const auto& name : decrypt) {
    if (!parcel.GoodsExists(name)) return Failure(command, "no goods \"" + name + "\" to decipher");
  }

  std::string json = "[";
  for (std::uint32_t i = 0; i < parcel.GoodsCount(); ++i) {
    const TGoodsEntry goods = parcel.GoodsAt(i);
    std::string members;
    // Listed goods must be of string type. An empty value is written as empty without calling the
    // cipher.
    if (std::find(decrypt.begin(), decrypt.end(), goods.Name) != decrypt.end()) {
      if (goods.Type != gtString)
        return Failure(command, "goods \"" + goods.Name + "\" is not a string");
      try {
        members = "\"type\": \"encrypted\", \"value\": " +
                  HexJson(goods.Value.empty() ? "" : fish.DecryptString(goods.Value));
      } catch (const std::exception& e) {
        return Failure(command, "goods \"" + goods.Name + "\": " + e.what());
      }
    } else {
      members = GoodsJson(parcel, goods);
    }
    // Each goods goes on its own line, indented two spaces, with name first, then the members from
    // GoodsCount order.
    json += (i == 0 ? "\n  " : ",\n  ") + std::string("{\"name\": ") + NameJson(goods.Name) + ", " +
            members + "}";
  }
  // An empty parcel gives "[]" and a newline; otherwise the closing bracket stands on its own
  // line.
  json += parcel.GoodsCount() == 0 ? "]\n" : "\n]\n";
  return WriteStandardOutput(json) ? 0 : Failure(command, "cannot write standard output");
}

int JsonCheckCommand(const TArgs& args) {
  constexpr std::string_view command = "json-check";
  constexpr std::string_view help =
      "Usage: ferrolin-kv json-check FILE\n"
      "Reads a module list (the upgrade's JSON file) the way the client does and prints its\n"
      "modules, or the reader's error.\n";
  const TOptions options(args, {}, {});
  // The trailing 1 has CheckOptions require one positional argument, the file.
  if (const auto done = CheckOptions(options, command, help, 1)) return *done;
  const std::string& file = options.Positional().front();
  std::ifstream in(file, std::ios::binary);
  if (!in) return Failure(command, file + ": File not found!");
  // Opening a directory as a stream can succeed, so it is caught here and reported as a read
  // error.
  if (std::filesystem::is_directory(file))
    return Failure(command, file + ": Read from file error!");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() alone marks a read failure; reaching end of file only sets eof and fail.
  if (in.bad()) return Failure(command, file + ": Read from file error!");
  try {
    const TKvJSon document = TKvJSon::FromText(text);
    // A missing ModuleList, a wrong member type or bad module entries are reported through the
    // general exception branch below.
    const TKvJSonArray& modules = document.MemberArray("ModuleList");
    std::cout << modules.ElementCount() << " module(s)\n";
    for (int i = 0; i < modules.ElementCount(); ++i) {
      const TKvJSon& module = modules.ElementObject(i);
      std::cout << i + 1 << ": FileName=" << module.MemberText("FileName")
                << " FileType=" << module.MemberText("FileType")
                << " FileVersion=" << module.MemberText("FileVersion") << "\n";
    }
  } catch (const ParseException& e) {
    // Parse errors carry the offset where reading stopped, which is added to the message.
    return Failure(command,
                   file + ": " + e.what() + " (position " + std::to_string(e.Position()) + ")");
  } catch (const std::exception& e) {
    return Failure(command, file + ": " + e.what());
  }
  return 0;
}

}  // namespace ferrolin::kv
