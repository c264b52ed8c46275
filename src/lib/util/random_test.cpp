/*
 * Checks the shape of random tokens, what happens when the random source fails, and the base64
 * encoding behind RandStr. The failure test swaps the source for the whole process, so it must be
 * put back before other tests draw bytes.
 */
#include "lib/util/random.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrin::util {
namespace {

Status FailingSource(std::span<uint8_t>) { return Fail("entropy exhausted"); }

// Installs a failing random source for one scope.
struct FailingRandom {
  FailingRandom() { SetRandomSourceForTesting(&FailingSource); }
  // Runs even when an ASSERT leaves the test early, so the system source returns in any case.
  ~FailingRandom() { SetRandomSourceForTesting(nullptr); }
};

TEST(RandHex, LowerCaseHexOfNBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto h = RandHex(16);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 32u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
    seen.insert(*h);
  }
  // With 128 random bits in each token, a repeat among twenty would point to a broken source.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(RandHex(0).value(), "");
}

TEST(RandStr, Base64AlphabetCutToN) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (size_t n : {0u, 1u, 2u, 3u, 8u, 33u}) {
    std::string s = RandStr(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
  }
}

TEST(RandomSource, FailureIsNeverWeakOutput) {
  FailingRandom failing;
  auto h = RandHex(16);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "entropy exhausted");
  try {
    (void)RandStr(8);
    // Reached only when RandStr did not throw.
    FAIL() << "RandStr returned text from a failed random source";
  } catch (const RandomSourceError& e) {
    EXPECT_STREQ(e.what(), "secure random source failed: entropy exhausted");
  }
}

// The inputs cover all three remainders of the length modulo 3, hence two, one or no padding
// characters.
TEST(Base64Encode, KnownVectors) {
  auto enc = [](std::string_view s) { return Base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
  EXPECT_EQ(enc("\xff\xfe"), "//4=");
}

}  // namespace
}  // namespace tavrin::util
