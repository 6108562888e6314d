/*
 * Tests TBlowCore, an eight-byte block cipher, against published ECB vectors in both directions
 * and for key lengths 1 to 24, and checks that multi-block runs equal block-by-block work. TKvFish
 * is tested on top of it: strings are padded to whole blocks, enciphered and written as text over
 * a 64-character alphabet, so known keys give fixed texts and lengths. Further tests cover the 1
 * to 56 byte key range, three error types with their messages, the old key surviving a failed
 * SetKey, remembered schedules staying tied to their keys, and the rejection of a partial last
 * block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "middleware/formats/KvFish.h"

namespace ferrolin {
namespace {

// The same pairwise hex reading as the gzip helpers: an odd trailing digit is dropped.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A fresh core per call, keyed with the decoded bytes, enciphers one eight-byte block in place.
std::string EncryptBlock(std::string_view keyHex, std::string_view plainHex) {
  TBlowCore core;
  core.SetKey(FromHex(keyHex));
  std::string block = FromHex(plainHex);
  core.EncryptBlocks(reinterpret_cast<std::uint8_t*>(block.data()), 1);
  return block;
}

// Key, plain block and cipher block, each as 16 hex digits, that is, eight bytes.
struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Eric Young's published Blowfish ECB test set.
constexpr EcbVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// A second core, keyed on its own, does the decryption, so the key schedule alone must undo the
// encryption.
TEST(BlowCoreTest, EncryptsThePublishedEcbVectorsAndDecryptsThemBack) {
  for (const auto& v : kEcbVectors) {
    SCOPED_TRACE(v.key);
    EXPECT_EQ(EncryptBlock(v.key, v.plain), FromHex(v.cipher));
    TBlowCore core;
    core.SetKey(FromHex(v.key));
    std::string block = FromHex(v.cipher);
    core.DecryptBlocks(reinterpret_cast<std::uint8_t*>(block.data()), 1);
    EXPECT_EQ(block, FromHex(v.plain));
  }
}

// The same set's variable key lengths: prefixes of one 24-byte key, one plain block.
TEST(BlowCoreTest, KeysOfEveryLengthFromOneTo24MatchThePublishedSet) {
  // The 48 hex digits make 24 bytes; length n uses the first 2n digits, so length 3 keys with
  // F0E1D2.
  constexpr const char* kKey = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
  constexpr const char* kCipher[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (std::size_t length = 1; length <= 24; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(EncryptBlock(std::string_view(kKey, 2 * length), "FEDCBA9876543210"),
              FromHex(kCipher[length - 1]));
  }
}

// Multi-block runs take a two-block path; every block must match the single-block result.
TEST(BlowCoreTest, MultiBlockRunsMatchBlockByBlock) {
  // Five blocks is an odd count, so the run cannot split evenly into pairs.
  TBlowCore core;
  core.SetKey("run key");
  std::string data;
  // i * 37 makes all 40 bytes differ from their neighbours.
  for (int i = 0; i < 5 * 8; ++i) data.push_back(static_cast<char>(i * 37));
  std::string run = data;
  core.EncryptBlocks(reinterpret_cast<std::uint8_t*>(run.data()), 5);
  for (int b = 0; b < 5; ++b) {
    std::string block = data.substr(8 * b, 8);
    core.EncryptBlocks(reinterpret_cast<std::uint8_t*>(block.data()), 1);
    EXPECT_EQ(run.substr(8 * b, 8), block) << "block " << b;
  }
  // Decrypting the whole run must restore the original bytes.
  core.DecryptBlocks(reinterpret_cast<std::uint8_t*>(run.data()), 5);
  EXPECT_EQ(run, data);
}

TEST(KvFishTest, CipherTextOfKnownInputs) {
  // Padded, enciphered with a standard Blowfish and encoded over the "+-0-9A-Za-z" alphabet.
  TKvFish fish;
  fish.SetKey("Rv8#pQ2m!Lx7@nW4^tZ9&bK1*hY6$dJ3");
  // "admin" is 5 bytes, padded to one 8-byte block, which encodes to (8 * 4 + 2) / 3 = 11
  // characters.
  EXPECT_EQ(fish.EncryptString("admin"), "z5Xd2L1ufoY");
  fish.SetKey("1234567890123");
  // "password01" is 10 bytes, padded to 16, which gives (16 * 4 + 2) / 3 = 22 characters.
  // Decryption returns the original exactly, with the padding removed.
  EXPECT_EQ(fish.EncryptString("password01"), "06d06Qb88QmHdHeUGH74fI");
  EXPECT_EQ(fish.DecryptString("06d06Qb88QmHdHeUGH74fI"), "password01");
}

TEST(KvFishTest, CipherTextLengthFollowsThePaddedBlockCount) {
  TKvFish fish;
  fish.SetKey("k");
  // Empty input gives empty text, with no padding block.
  EXPECT_EQ(fish.EncryptString(""), "");
  for (std::size_t n = 1; n <= 24; ++n) {
    // A whole extra block is added when n is a multiple of 8: n = 7 gives 1 block and 11
    // characters, while n = 8 gives 2 blocks and 22.
    const std::size_t blocks = n / 8 + 1;
    EXPECT_EQ(fish.EncryptString(std::string(n, 'x')).size(), (blocks * 8 * 4 + 2) / 3) << n;
  }
}

TEST(KvFishTest, RoundTripsEveryLengthWithShortestAndLongestKeys) {
  // 1 and 56 bytes are the shortest and longest keys that SetKey accepts.
  for (const std::string& key : {std::string("K"), std::string(56, '\xA5')}) {
    TKvFish fish;
    fish.SetKey(key);
    std::string plain;
    for (int n = 0; n <= 64; ++n) {
      const std::string cipher = fish.EncryptString(plain);
      // The text must stay inside the 64-character alphabet, with no '/' or '='.
      EXPECT_EQ(cipher.find_first_not_of(
                    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                std::string::npos);
      EXPECT_EQ(fish.DecryptString(cipher), plain) << "length " << n;
      // n * 7 + 1 climbs past 255 and wraps, so the plaintexts hold control bytes and high bytes.
      plain.push_back(static_cast<char>(n * 7 + 1));  // also control and high bytes
    }
  }
}

// SetKey is never called on the unkeyed object. The three catch blocks cover EKeyError,
// EConvertError and EInputError; any other type escapes and fails the test.
TEST(KvFishTest, RaisesTheFourErrorsWithTheirMessages) {
  TKvFish unkeyed;
  TKvFish fish;
  fish.SetKey("key");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // The key errors come from lengths 0 and 57. '/' and '=' are outside the text alphabet. Ten
  // characters decode to 7 bytes, which is less than one block.
  const Case cases[] = {
      {"empty key", [&] { fish.SetKey(""); }, "Blowfish: Key must be between 1 and 56 bytes"},
      {"57-byte key", [&] { fish.SetKey(std::string(57, 'k')); },
       "Blowfish: Key must be between 1 and 56 bytes"},
      {"encrypt unkeyed", [&] { unkeyed.EncryptString("x"); }, "Blowfish: Key not set"},
      {"decrypt unkeyed", [&] { unkeyed.DecryptString("x"); }, "Blowfish: Key not set"},
      {"slash", [&] { fish.DecryptString("Z5Xd2L1u/oY"); },
       "Blowfish: Error converting from Base64 - invalid character"},
      {"equals sign", [&] { fish.DecryptString("z5Xd2L1ufoY="); },
       "Blowfish: Error converting from Base64 - invalid character"},
      {"7 bytes", [&] { fish.DecryptString("Z5Xd2L1ufo"); },
       "Blowfish: Input not valid - too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const EKeyError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const EInputError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// The rejected 57-byte key must leave the earlier schedule in place, so the known "admin" text
// still comes out.
TEST(KvFishTest, FailedSetKeyKeepsThePreviousKey) {
  TKvFish fish;
  fish.SetKey("Rv8#pQ2m!Lx7@nW4^tZ9&bK1*hY6$dJ3");
  EXPECT_THROW(fish.SetKey(std::string(57, 'x')), EKeyError);
  EXPECT_EQ(fish.EncryptString("admin"), "z5Xd2L1ufoY");
}

TEST(KvFishTest, RememberedSchedulesAndCipherTextsFollowTheKey) {
  // A thread keeps a few key schedules and short cipher texts; going through more keys than it
  // keeps, and back, still gives every key its own text.
  TKvFish first;
  first.SetKey("Rv8#pQ2m!Lx7@nW4^tZ9&bK1*hY6$dJ3");
  TKvFish second;
  second.SetKey("1234567890123");
  TKvFish other;
  // Three rounds, each running ten throwaway keys on one object between uses of the first two
  // keys.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(first.EncryptString("admin"), "z5Xd2L1ufoY");
    EXPECT_EQ(second.EncryptString("password01"), "06d06Qb88QmHdHeUGH74fI");
    // The same plaintext under a different key must give a different text.
    EXPECT_NE(second.EncryptString("admin"), "z5Xd2L1ufoY");
    EXPECT_EQ(second.DecryptString(second.EncryptString("admin")), "admin");
    for (int k = 0; k < 10; ++k) {
      other.SetKey("key " + std::to_string(k));
      EXPECT_EQ(other.DecryptString(other.EncryptString("admin")), "admin");
    }
  }
  // The object that held the first key must now give the second key's text.
  first.SetKey("1234567890123");  // re-keyed in place
  EXPECT_EQ(first.EncryptString("password01"), "06d06Qb88QmHdHeUGH74fI");
}

TEST(KvFishTest, WrongKeyGivesUnreadableBytesWithoutAnError) {
  TKvFish a;
  a.SetKey("first key");
  TKvFish b;
  b.SetKey("second key");
  // These 15 bytes pad to 16, so the cipher text is two blocks.
  const std::string plain = "the system flag";
  std::string garbled;
  // Decrypting with the wrong key raises nothing and returns different bytes.
  EXPECT_NO_THROW(garbled = b.DecryptString(a.EncryptString(plain)));
  EXPECT_NE(garbled, plain);
  EXPECT_GE(garbled.size(), 8u);  // two blocks less at most 8 bytes of "padding"
}

TEST(KvFishTest, PartialLastBlockIsRejectedNotOverread) {
  TKvFish fish;
  fish.SetKey("key");
  const std::string plain = "twenty-one plain byte";
  const std::string cipher = fish.EncryptString(plain);  // 24 bytes, 32 characters
  ASSERT_EQ(cipher.size(), 32u);
  // 12 bytes decode from 16 characters: one whole block and a partial one.
  EXPECT_THROW(fish.DecryptString(cipher.substr(0, 16)), EInputError);
  // A single trailing character decodes to nothing and is ignored.
  EXPECT_EQ(fish.DecryptString(cipher + "A"), plain);
}

}  // namespace
}  // namespace ferrolin
