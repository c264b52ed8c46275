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
