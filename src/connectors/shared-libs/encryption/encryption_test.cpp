/*
 * Checks that text sealed under a base64 key opens again, that each kind of bad input is reported
 * with the prefix of the step that refused it, and that the stored form stays the same to the
 * byte. Sealed text is hexadecimal: a 12-byte nonce, then cipher text and a 16-byte tag. Tests
 * that need a known or failing nonce swap the shared random source, seal once and put the former
 * source back.
 */
#include "connectors/shared-libs/encryption/encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/random.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::shared_libs::encryption {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The key is n copies of one byte, so size and fill settle it. Any n encodes well, which lets
// sizes such as 7 or 10 pass the base64 step and fail at the cipher.
std::string Key(size_t n, uint8_t fill = 7) {
  std::vector<uint8_t> k(n, fill);
  return util::Base64Encode(k);
}

TEST(Encryption, SealsWithFreshNonceAndOpensAgain) {
  for (size_t size : {16u, 24u, 32u}) {
    const std::string key = Key(size);
    auto a = EncryptToHex(key, "abc");
    auto b = EncryptToHex(key, "abc");
    ASSERT_TRUE(a && b);
    // Two digits a byte: 12 + 3 + 16 = 31 bytes give 62 digits.
    EXPECT_EQ(a->size(), 2u * (12 + 3 + 16));
    // Equal texts under one key must differ once sealed, because each call draws its own nonce.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Decrypt(key, *a).value(), "abc");
    EXPECT_EQ(Decrypt(key, *b).value(), "abc");
  }
  // An empty clear text still carries nonce and tag.
  auto empty = EncryptToHex(Key(32), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 2u * 28);
  EXPECT_EQ(Decrypt(Key(32), *empty).value(), "");
  // Upper-case hexadecimal reads as well.
  std::string upper = *empty;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Decrypt(Key(32), upper).has_value());
}

TEST(Encryption, FailuresNameTheirStep) {
  const std::string key = Key(32);
  const std::string stored = EncryptToHex(key, "secret").value();
  std::string altered = stored;
  // Digit 30 lies past the nonce's 24 digits, so the sealed part is what changes; the choice
  // between '0' and '1' makes sure that the digit really differs.
  altered[30] = altered[30] == '0' ? '1' : '0';

  struct Case {
    std::string name, key, stored, prefix;
  };
  // Each case spoils one input and leaves the other good, so the prefix shows which step stopped.
  // In the last one, 20 bytes leave 8 after the nonce where the tag alone needs 16.
  const Case cases[] = {
      {"empty stored text", key, "", "unable to decrypt secure value"},
      {"key not base64", "not*base64", stored, "decoding key: illegal base64 data at input byte 3"},
      {"stored text not hex", key, "zz", "decoding secure: invalid byte \"z\" at offset 0"},
      {"odd hex length", key, "abc", "decoding secure: odd length hex string"},
      {"bad key size", Key(7), stored, "creating new cipher: invalid key size 7"},
      {"wrong key", Key(32, 9), stored, "opening cipher: "},
      {"one digit changed", key, altered, "opening cipher: "},
      {"shorter than the nonce", key, "0011", "unable to decrypt secure value: 2 bytes is shorter"},
      {"nonce but no full tag", key, std::string(2 * 20, 'a'), "unable to decrypt secure value: 20 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.key, c.stored);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), StartsWith(c.prefix)) << c.name;
  }
  // Callers can match this failure by its sentinel, without reading the message.
  EXPECT_TRUE(Decrypt(key, "0011").error().Is(ErrSecureValueTooShort));

  EXPECT_THAT(Encrypt("%%%", "x").error().Message(), StartsWith("decoding key: "));
  EXPECT_EQ(Encrypt(Key(10), "x").error().Message(), "creating new cipher: invalid key size 10");
}

TEST(Encryption, RandomSourceFailureIsReported) {
  auto prev =
      util::SetRandomSourceForTesting([](std::span<uint8_t>) -> util::Status { return util::Fail("no entropy"); });
  auto r = Encrypt(Key(16), "x");
  // Restored before the assertions: a failing ASSERT leaves the test at once and would keep the
  // broken source for later tests.
  util::SetRandomSourceForTesting(prev);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "generating random: no entropy");
}

TEST(Encryption, JSONValuesRoundTrip) {
  const std::string key = Key(32);
  vxjson::JSONValue headers(
      vxjson::JSONArray{vxjson::JSONObject{{"key", "X-Api-Key"}, {"values", vxjson::JSONArray{"s3cr3t"}}}});
  auto stored = EncryptJSONValue(key, headers);
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, ::testing::Not(HasSubstr("s3cr3t")));
  auto back = DecryptJSONValue(key, *stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(vxjson::MustEncode(*back), "[{\"key\":\"X-Api-Key\",\"values\":[\"s3cr3t\"]}]\n");
}

// Answers stored before this build (keys of 7s, nonces counting up from the
// key's size): a change of the stored form would lose every stored answer.
uint8_t g_next_nonce_byte = 0;
// Goes on from where the last call stopped, so a test must set the first byte before it seals.
util::Status CountingRandom(std::span<uint8_t> out) {
  for (auto& b : out) b = g_next_nonce_byte++;
  return util::Ok();
}

// Works both ways: the stored text must still open, and sealing the same text with the same nonce
// must give the same digits again.
TEST(Encryption, StoredFormIsStable) {
  const struct {
    size_t key_size;
    std::string stored;
  } cases[] = {
      {16, "101112131415161718191a1b4655278334943cd81ac528879ac8504a8ca00c8ebd3b02f934f9096f09"},
      {24, "18191a1b1c1d1e1f20212223ad1611d219b36bbd78ade453303f4a425793e30beb72e7c951867784fa"},
      {32, "202122232425262728292a2b1f427bced99a1aba8c9738144b761d055ed96fb6caeadd8514d1fed977"},
  };
  for (const auto& c : cases) {
    const std::string key = Key(c.key_size);
    EXPECT_EQ(Decrypt(key, c.stored).value(), "s3cr3t answer") << c.key_size;
    // Key size 16 is 0x10, so that nonce runs 10, 11, up to 1b, as the first 24 digits of its
    // stored text show.
    g_next_nonce_byte = static_cast<uint8_t>(c.key_size);
    auto prev = util::SetRandomSourceForTesting(CountingRandom);
    auto stored = EncryptToHex(key, "s3cr3t answer");
    util::SetRandomSourceForTesting(prev);
    EXPECT_EQ(stored.value(), c.stored) << c.key_size;
  }
}

}  // namespace
}  // namespace tavrin::connectors::shared_libs::encryption
