/*
 * Checks the sealed form and the value codec from outside, through the public functions. The
 * crypter tests fix the exact lengths, the nonce byte and the error texts, so a change to the
 * stored layout or to the order of the checks shows up here. The codec test builds its own small
 * metadata and passes it in, so it needs no loaded defaults.
 */
#include "domain/crypt.h"

#include <gtest/gtest.h>

#include "lib/aead/aead.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/base64.h"
#include "lib/vxjson/redact.h"

namespace tavrin::domain {
namespace {

// Builds the key the way a server does, from base64 through NewCrypterWithKey. EXPECT does not
// stop the test, so on failure a null pointer reaches the caller.
std::unique_ptr<StringCrypter> MakeCrypter(size_t key_len = 32, char fill = 'k') {
  auto c = NewCrypterWithKey(util::Base64Encode(std::string(key_len, fill)));
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

TEST(LocalCrypt, RoundTripsAnyTextUnderEveryAcceptedKeyLength) {
  // The explicit length 8 keeps the text behind the embedded NUL, which a plain C string would cut
  // off at 3.
  const std::string texts[] = {"", "secret", "pässwörd ✓", std::string(5000, 'x'), std::string("nul\0byte", 8)};
  for (size_t key_len : {16, 24, 32}) {
    auto c = MakeCrypter(key_len);
    ASSERT_TRUE(c);
    for (const auto& t : texts) {
      auto stored = c->EncryptString(t);
      ASSERT_TRUE(stored) << key_len;
      // The 29 below is 1 length byte + 12 nonce + 16 tag. For "secret", 29 + 6 = 35 bytes make 12
      // base64 groups, so 7 + 48 = 55 characters.
      EXPECT_TRUE(stored->starts_with("aes256:"));
      // 7 + 4 * ceil((29 + k) / 3)
      EXPECT_EQ(stored->size(), 7 + 4 * ((29 + t.size() + 2) / 3)) << key_len;
      auto back = c->DecryptString(*stored);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(LocalCrypt, FreshNonceEveryTimeAndStandardLayout) {
  auto c = MakeCrypter();
  auto a = c->EncryptString("same"), b = c->EncryptString("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto empty = c->EncryptString("");
  ASSERT_TRUE(empty);
  // An empty text still carries the 29 bytes of framing: 10 base64 groups, 40 characters with
  // padding.
  EXPECT_EQ(empty->size(), 7u + 40u);
  auto raw = util::Base64Decode(empty->substr(7));
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 29u);
  EXPECT_EQ((*raw)[0], 12);
}

TEST(LocalCrypt, MalformedStoredTextsAreRefusedWithTheirMessages) {
  auto c = MakeCrypter();
  auto good = c->EncryptString("x");
  ASSERT_TRUE(good);
  // Each case gets past the checks before its own. The last has 17 bytes and a nonce length of 0,
  // so it is long enough and fails only on the nonce size.
  struct Case {
    std::string stored, want;
  } cases[] = {
      {good->substr(7), "invalid string provided - no prefix"},
      {"aes256:" + util::Base64Encode(std::string(1, '\x0c')), "crypted data too short. len=1 nonceSize=12"},
      {"aes256:", "crypted data too short. len=0 expected >1"},
      {"aes256:" + util::Base64Encode(std::string(1, '\0') + std::string(16, 'a')), "cipher: unsupported nonce size 0"},
  };
  for (const auto& cs : cases) {
    auto r = c->DecryptString(cs.stored);
    ASSERT_FALSE(r) << cs.stored;
    EXPECT_EQ(r.error().Message(), cs.want);
  }
  // Only failure is asked for, as the message comes from the base64 decoder.
  EXPECT_FALSE(c->DecryptString("aes256:!!notbase64"));
}

TEST(LocalCrypt, AnyChangedByteOrAnotherKeyFailsAuthentication) {
  auto c = MakeCrypter();
  auto stored = c->EncryptString("the secret");
  ASSERT_TRUE(stored);
  auto raw = *util::Base64Decode(stored->substr(7));
  // Starts at 1 because byte 0 is the nonce length, which lies outside what the tag covers. With
  // this 10-byte text the loop flips one bit in each byte of the nonce (1 to 12), the ciphertext
  // (13 to 22) and the tag (23 to 38).
  for (size_t i = 1; i < raw.size(); ++i) {
    std::string bad = raw;
    bad[i] ^= 0x01;
    auto r = c->DecryptString("aes256:" + util::Base64Encode(bad));
    EXPECT_FALSE(r) << "byte " << i;
  }
  // Cuts off the last tag byte.
  EXPECT_FALSE(c->DecryptString("aes256:" + util::Base64Encode(raw.substr(0, raw.size() - 1))));
  auto other = MakeCrypter(32, 'o');
  auto r = other->DecryptString(*stored);
  ASSERT_FALSE(r);
  // Compares the error's identity, so the wording may change but a wrong key must still count as
  // an authentication failure.
  EXPECT_TRUE(r.error().Is(aead::ErrNotAuthentic)) << r.error().Message();
  // A 16-byte key is not a prefix of a 32-byte one.
  EXPECT_FALSE(MakeCrypter(16)->DecryptString(*stored));
}

TEST(NewCrypterWithKey, RefusesKeysAESCannotUseAndUndecodableOnes) {
  // 31 and 33 sit on either side of a valid size, so a check that merely set a minimum or maximum
  // would be caught.
  for (size_t n : {0, 8, 15, 31, 33, 64}) {
    auto c = NewCrypterWithKey(util::Base64Encode(std::string(n, 'k')));
    EXPECT_FALSE(c) << n;
  }
  auto bad = NewCrypterWithKey("***");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Failed to decode key: ")) << bad.error().Message();
}

TEST(GenerateAES256Key, ThirtyTwoFreshBytes) {
  auto a = GenerateAES256Key(), b = GenerateAES256Key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 44u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(util::Base64Decode(*a)->size(), 32u);
  EXPECT_TRUE(NewCrypterWithKey(*a));
}

TEST(ValueCodec, EncryptsPasswordsByMetadataAndByTheRegistry) {
  auto c = MakeCrypter();
  auto md = metadata::ConfigMetadata::New();
  auto pw = std::make_shared<metadata::ParamMetadata>();
  pw->CoreType = "Password";
  md->Properties["network.management.proxy.password"] = pw;
  auto text = std::make_shared<metadata::ParamMetadata>();
  text->CoreType = "Text";
  md->Properties["system.hostname"] = text;
  // The registry is shared by the whole process, so the pattern may be there already; a key that
  // already matches is just as good.
  ASSERT_TRUE(vxjson::AddSplatPassword("bro.exporters.*.sasl_password") ||
              vxjson::IsSecretKey("bro.exporters.k1.sasl_password"));

  struct Case {
    std::string key;
    ValueEncoding want;
  } cases[] = {
      {"network.management.proxy.password", ValueEncodingAES256},
      {"bro.exporters.k1.sasl_password", ValueEncodingAES256},
      {"system.hostname", ValueEncodingPlain},
      {"not.described", ValueEncodingPlain},
  };
  for (const auto& cs : cases) {
    auto enc = EncodeValue(*c, cs.key, "v4lue", md.get());
    ASSERT_TRUE(enc) << cs.key;
    EXPECT_EQ(enc->second, cs.want) << cs.key;
    // Only plain text can be compared with a fixed value, since the encrypted form differs on each
    // run through its nonce.
    if (cs.want == ValueEncodingPlain) {
      EXPECT_EQ(enc->first, "v4lue");
    }
    auto dec = DecodeValue(*c, cs.key, enc->second, enc->first);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, "v4lue");
    auto owned = DecodeOwnedValue(*c, cs.key, enc->second, enc->first);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, "v4lue");
  }
  // Both decoders must give the same error, as the owned one handles just the plain encoding
  // itself.
  for (const auto& bad : {DecodeValue(*c, "k", 2, "abc"), DecodeOwnedValue(*c, "k", 2, "abc")}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid value encoding 2 data len: 3");
  }
}

}  // namespace
}  // namespace tavrin::domain
