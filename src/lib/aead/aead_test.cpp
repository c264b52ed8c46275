#include "lib/aead/aead.h"

#include <gtest/gtest.h>

#include "lib/util/hex.h"
#include "lib/util/random.h"

namespace tavrin::aead {
namespace {

// Keys 1, 2, ... n; nonces counting up from 0x40.
std::string Key(size_t n) {
  std::string k(n, '\0');
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<char>(i + 1);
  return k;
}

// Carries over from one CountingRandom call to the next, so it has to be set before a Seal whose
// nonce is compared. From 0x40, twelve draws give 40 to 4b, the first 24 hex digits of each
// expected value.
uint8_t g_next_nonce_byte = 0;
util::Status CountingRandom(std::span<uint8_t> out) {
  for (auto& b : out) b = g_next_nonce_byte++;
  return util::Ok();
}

// The bytes of an independent AES-GCM implementation for these inputs.
TEST(AEAD, SealsTheStandardBytesAndOpensThem) {
  const struct {
    size_t key_size;
    std::string aad, sealed_hex;
  } cases[] = {
      {16, "", "404142434445464748494a4b96803f8e56b424f91b6ee69117b6d0466b9d5176b58fc9c85b6b"},
      {24, "", "404142434445464748494a4b3bc9297cc487f26a9bc245f284434eb5a6b3afa3892edf4c6136"},
      {32, "aad", "404142434445464748494a4bb9f8b9101d6f78fbc4e97f72caebfb48844624d1db4aa9ccc472"},
  };
  for (const auto& c : cases) {
    const std::string key = Key(c.key_size), sealed = util::HexDecode(c.sealed_hex).value();
    // Opening the fixed bytes, not Seal's output, keeps a mistake shared by both functions from
    // cancelling out.
    EXPECT_EQ(Open(key, sealed, c.aad).value(), "clear text") << c.key_size;
    g_next_nonce_byte = 0x40;
    auto prev = util::SetRandomSourceForTesting(CountingRandom);
    auto again = Seal(key, "clear text", c.aad);
    util::SetRandomSourceForTesting(prev);
    EXPECT_EQ(util::HexEncode(again.value()), c.sealed_hex) << c.key_size;
  }
  // Fresh nonces: two sealings differ and both open; an empty text keeps
  // nonce and tag.
  auto a = Seal(Key(32), "x", "k"), b = Seal(Key(32), "x", "k");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Open(Key(32), *b, "k").value(), "x");
  auto empty = Seal(Key(32), "");
  ASSERT_TRUE(empty);
  // 12 bytes of nonce, no cipher text and 16 bytes of tag make 28.
  EXPECT_EQ(empty->size(), kOverhead);
  EXPECT_EQ(Open(Key(32), *empty).value(), "");
}

TEST(AEAD, RefusesWhatDoesNotAgree) {
  const std::string key = Key(32);
  const std::string sealed = Seal(key, "secret", "passcode_2fa").value();
  std::string flipped = sealed;
  // Index 14 is the third byte of cipher text: the nonce ends at 12 and the six bytes of "secret"
  // at 18, where the tag starts.
  flipped[kNonceSize + 2] ^= 1;
  std::string other_key = key;
  other_key[0] ^= 1;
  struct Case {
    const char* name;
    std::string key, sealed, aad;
    const util::Error& sentinel;
    const char* message;
  };
  // The length check and the authentication are told apart by size: the shortened tag leaves 12 +
  // 6 + 15 = 33 bytes, enough to pass the 28-byte minimum and fail authentication, while 20 bytes
  // fail before it.
  const Case cases[] = {
      {"other associated data", key, sealed, "banner_text", ErrNotAuthentic, "message authentication failed"},
      {"no associated data", key, sealed, "", ErrNotAuthentic, "message authentication failed"},
      {"other key", other_key, sealed, "passcode_2fa", ErrNotAuthentic, "message authentication failed"},
      {"altered text", key, flipped, "passcode_2fa", ErrNotAuthentic, "message authentication failed"},
      {"tag cut short", key, sealed.substr(0, sealed.size() - 1), "passcode_2fa", ErrNotAuthentic,
       "message authentication failed"},
      {"nonce and part of a tag", key, sealed.substr(0, 20), "passcode_2fa", ErrTooShort,
       "20 bytes is shorter than nonce and tag (28 bytes)"},
      {"empty", key, "", "", ErrTooShort, "0 bytes is shorter than nonce and tag (28 bytes)"},
      {"bad key size", Key(7), sealed, "passcode_2fa", ErrKeySize, "invalid key size 7"},
  };
  for (const auto& c : cases) {
    auto r = Open(c.key, c.sealed, c.aad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.sentinel)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  auto bad_key = Seal(Key(31), "x");
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().Is(ErrKeySize));
}

TEST(AEAD, RandomSourceFailureIsReported) {
  auto prev =
      util::SetRandomSourceForTesting([](std::span<uint8_t>) -> util::Status { return util::Fail("no entropy"); });
  auto r = Seal(Key(16), "x");
  util::SetRandomSourceForTesting(prev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "generating random: no entropy");
}

}  // namespace
}  // namespace tavrin::aead
