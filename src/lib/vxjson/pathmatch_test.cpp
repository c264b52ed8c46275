/*
 * Runs PathMatch over a table of patterns and names with the wanted answers, then over malformed
 * patterns that must give ErrBadPattern. Two questions stay apart: the result itself tells whether
 * the pattern is well formed, and the bool inside it whether the name matches.
 */
#include "lib/vxjson/pathmatch.h"

#include <gtest/gtest.h>

namespace tavrin::vxjson {
namespace {

// The last row wants a b where the name holds only a's, which would send a backtracking matcher
// through a huge number of splits; PathMatch makes one pass over the name per token.
TEST(PathMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"a*", "a", true},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"bro.exporters.*.password", "bro.exporters.kafka.password", true},
      {"bro.exporters.*.password", "bro.exporters.kafka.user", false},
      {"bro.exporters.*.password", "bro.exporters..password", true},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "\xc3\xa4", true},  // one character, two bytes
      {"??", "\xc3\xa4", false},
      {"a?c", "abc", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[a-\\z]", "m", true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa4", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"*x", "xxx", true},
      {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    auto got = PathMatch(c.pattern, c.name);
    // Reading *got needs a value, so an unexpected error ends the test here.
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.want) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(PathMatch, MalformedPatterns) {
  // Reported whatever the name, also when the name fails before the fault.
  for (const char* p :
       {"[", "[a", "[]", "[^]", "[]a]", "[-]", "[a-]", "[x-]", "\\", "a\\", "[\\", "[a-\\", "x*[", "*[a", "b[", "[^"}) {
    // PathMatch compiles the whole pattern before it looks at the name, so "b[" is an error even
    // for "x", which the b already fails to match.
    for (const char* name : {"x", "", "abc"}) {
      auto got = PathMatch(p, name);
      ASSERT_FALSE(got) << p << " / " << name;
      EXPECT_TRUE(got.error().Is(ErrBadPattern)) << p;
    }
  }
}

}  // namespace
}  // namespace tavrin::vxjson
