#include <gtest/gtest.h>

#include "middleware/formats/ReleaseSignature.h"

namespace ferrolin {
namespace {

TEST(ReleaseSignatureTest, OnlyTheExactBytesUnderTheTrustedKeyVerify) {
  TReleaseKeyPair pair, other;
  std::string error;
  ASSERT_TRUE(MakeReleaseKeyPair(pair, error)) << error;
  ASSERT_TRUE(MakeReleaseKeyPair(other, error)) << error;
  EXPECT_EQ(pair.PublicKeyBase64.size(), 44u);
  EXPECT_TRUE(IsReleaseKey(pair.PublicKeyBase64));
  EXPECT_NE(pair.PrivatePem.find("BEGIN PRIVATE KEY"), std::string::npos);

  const std::string list = "{\"ModuleList\":[]}\r\n";
  std::string signature;
  ASSERT_TRUE(SignRelease(pair.PrivatePem, list, signature, error)) << error;
  EXPECT_EQ(signature.size(), 88u);
  std::string flipped = signature;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const struct {
    std::string key, data, signature, error;
  } cases[] = {
      {pair.PublicKeyBase64, list, signature, ""},
      {pair.PublicKeyBase64, list, " " + signature + "\r\n", ""},
      {pair.PublicKeyBase64, list + " ", signature, "The release signature does not verify."},
      {other.PublicKeyBase64, list, signature, "The release signature does not verify."},
      {pair.PublicKeyBase64, list, flipped, "The release signature does not verify."},
      {pair.PublicKeyBase64, list, "", "The release signature is not 64 bytes of base64."},
      {pair.PublicKeyBase64, list, signature.substr(4),
       "The release signature is not 64 bytes of base64."},
      {"", list, signature, "The trusted release key is not 32 bytes of base64."},
      {pair.PublicKeyBase64.substr(0, 40) + "!!!=", list, signature,
       "The trusted release key is not 32 bytes of base64."},
  };
  for (const auto& c : cases) {
    std::string reason = "stale";
    EXPECT_EQ(VerifyRelease(c.key, c.data, c.signature, reason), c.error.empty()) << c.error;
    EXPECT_EQ(reason, c.error);
  }
  EXPECT_FALSE(SignRelease("not a key", list, signature, error));
  EXPECT_EQ(error, "The key is no Ed25519 private key in PEM.");
}

}  // namespace
}  // namespace ferrolin
