/*
 * Checks text rendering and the error type against literal expected results. Format calls turn
 * their arguments into FmtArg values before rendering, so the table covers both the choice of form
 * by type and the verbs. The error tests check the message and the cause chain separately, since
 * two errors can read alike and still not match.
 */
#include "lib/util/gofmt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace tavrin::util {
namespace {

// Takes the String() branch of MakeFmtArg; without that member the call would fail to compile at
// its static_assert.
struct Named {
  std::string String() const { return "named!"; }
};

TEST(Sprintf, VerbsAndFlags) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list{"a", "b"};
  // Iterates as a, b whatever the insertion order, because std::map keeps its keys sorted.
  const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  const std::vector<Case> cases = {
      {Sprintf("%v %s %d", 1, "x", -7), "1 x -7"},
      {Sprintf("%03d|%5d|%-5d|%+d", 7, 42, 42, 3), "007|   42|42   |+3"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", std::optional<int>{}), "<nil>"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%v", Named{}), "named!"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%.2f %v %v %v", 3.14159, 1.5, 1e6, 100000.0), "3.14 1.5 1e+06 100000"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%T %T", "s", 1), "string int"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("%5s|%-5s|%.2s", "ab", "ab", "abc"), "   ab|ab   |ab"},
      {Sprintf("%c", 'A'), "A"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
      // A path is a range of paths: written as its text, not walked for ever.
      {Sprintf("%v|%q", std::filesystem::path("/tmp/a b"), std::filesystem::path("x")), "/tmp/a b|\"x\""},
  };
  // All rows are already rendered here; EXPECT_EQ lets the remaining rows be compared after a
  // mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsWithPercentW) {
  Error root("disk full");
  Error e = Errorf("writing %s: %w", "f.txt", root);
  EXPECT_EQ(e.Message(), "writing f.txt: disk full");
  EXPECT_TRUE(e.Is(root));
  // Same root, but %v copies only its text, so no cause is linked.
  Error plain = Errorf("writing: %v", root);
  EXPECT_FALSE(plain.Is(root));
}

TEST(Error, WrapJoinIsAs) {
  struct Code {
    int value;
  };
  const Error sentinel = Error::Sentinel("not found");
  Error typed = Error::WithPayload("typed", Code{7});
  // Is and As must search both branches: the sentinel sits under a wrap in the first, the payload
  // in the second.
  Error joined = Error::Join({Error::Wrap(sentinel, "lookup"), typed});
  EXPECT_EQ(joined.Message(), "lookup: not found; typed");
  EXPECT_TRUE(joined.Is(sentinel));
  // ASSERT ends the test on null, before the next line dereferences the pointer.
  ASSERT_NE(joined.As<Code>(), nullptr);
  EXPECT_EQ(joined.As<Code>()->value, 7);
  EXPECT_FALSE(Error("not found").Is(sentinel)) << "sentinels compare by identity, not text";
}

}  // namespace
}  // namespace tavrin::util
