#include "lib/libc/crypthook.h"

#include <gtest/gtest.h>

#include "lib/libc/crypt.h"
#include "lib/vxjson/algebra.h"
#include "lib/vxjson/value.h"

namespace tavrin::libc {
namespace {

TEST(CryptComparison, HashesEqualTheirClearText) {
  InstallCryptComparison();
  auto sha = Crypt("s3cret", "$6$abcdefgh$");
  auto bcrypt = BcryptHash("s3cret", 4);
  ASSERT_TRUE(sha && bcrypt);
  for (const std::string& hash : {*sha, *bcrypt}) {
    vxjson::JSONObject stored{{"auth.password", hash}, {"n", int64_t{1}}};
    vxjson::JSONObject clear{{"auth.password", "s3cret"}, {"n", int64_t{1}}};
    vxjson::JSONObject wrong{{"auth.password", "s3cret!"}, {"n", int64_t{1}}};
    EXPECT_TRUE(stored.Equals(clear)) << hash;
    EXPECT_TRUE(clear.Equals(stored)) << hash;
    EXPECT_FALSE(stored.Equals(wrong)) << hash;
    auto [added, changed, removed] = stored.Delta3(clear);
    EXPECT_TRUE(added.empty() && changed.empty() && removed.empty()) << hash;
    auto [added_b, changed_b, removed_b] = stored.Delta3Basic(clear);
    EXPECT_EQ(changed_b.size(), 1u) << "the basic comparison sees texts only";
    EXPECT_EQ(stored.Intersect(clear).AsString("auth.password"), "s3cret") << "the clear text is kept";
    EXPECT_TRUE(stored.Delta(clear).empty());
    EXPECT_TRUE(vxjson::EqualsCryptStrategy("s3cret", hash));
    EXPECT_FALSE(vxjson::EqualsCryptStrategy("other", hash));
  }
  // A hash in a scheme that is not supported counts as different.
  EXPECT_FALSE(vxjson::EqualsCryptStrategy("s3cret", "$1$abc$def"));
}

}  // namespace
}  // namespace tavrin::libc

namespace tavrin::libc {
namespace {

TEST(CachedCrypt, OneHashRunPerStoredHashAndClearText) {
  InstallCryptComparison();
  ResetCryptCache();
  auto sha = Sha512Crypt("s3cret");
  ASSERT_TRUE(sha);
  const vxjson::JSONObject stored{{"auth.password", *sha}};
  const vxjson::JSONObject clear{{"auth.password", "s3cret"}};
  const vxjson::JSONObject wrong{{"auth.password", "s3cret!"}};
  const uint64_t before = CryptCalls();
  EXPECT_TRUE(stored.Equals(clear));
  const uint64_t first = CryptCalls();
  EXPECT_GT(first, before);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(stored.Equals(clear));
  EXPECT_FALSE(stored.Equals(wrong));
  const uint64_t after_wrong = CryptCalls();
  EXPECT_GT(after_wrong, first);  // another clear text is another run
  EXPECT_FALSE(stored.Equals(wrong));
  EXPECT_TRUE(stored.Equals(clear));
  EXPECT_EQ(CryptCalls(), after_wrong);  // both answered from the kept results
  // A result of the cache is the same as the hash run's.
  EXPECT_EQ(*CachedCrypt("s3cret", *sha), *Crypt("s3cret", *sha));
  EXPECT_FALSE(CachedCrypt("x", "no-hash"));
}

// The polls of many sensors, each with its own salted hashes, go round all
// of them before any comes again: a second round is answered from the
// kept results whole.
TEST(CachedCrypt, ARoundOfManySensorsPasswordsIsHashedOnce) {
  ResetCryptCache();
  constexpr int kSensorPasswords = 5000;  // more than a small cache would hold
  auto stored = [](int i) { return "$6$rounds=1000$s" + std::to_string(i) + "$"; };
  const uint64_t before = CryptCalls();
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kSensorPasswords; ++i) ASSERT_TRUE(CachedCrypt("s3cret", stored(i))) << i;
  EXPECT_EQ(CryptCalls() - before, static_cast<uint64_t>(kSensorPasswords));
  ResetCryptCache();
}

TEST(DigestClearText, SameTextSameDigest) {
  EXPECT_EQ(DigestClearText("a"), DigestClearText("a"));
  EXPECT_NE(DigestClearText("a"), DigestClearText("b"));
  EXPECT_NE(DigestClearText(""), DigestClearText(std::string(1, '\0')));
}

}  // namespace
}  // namespace tavrin::libc
