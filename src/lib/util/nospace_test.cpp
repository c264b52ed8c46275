#include "lib/util/nospace.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrin::util {
namespace {

struct Payload {
  int n = 0;
};

// A marked failure keeps its text and payload, carries the sentinel and is
// counted once; other errno values leave the error as it was.
TEST(NoSpace, MarkedFailuresKeepTheirTextAndAreCounted) {
  const uint64_t before = NoSpaceCount();
  const Error plain = Error::WithPayload(std::string("write /d/f: no space left on device"), Payload{7});
  for (int err : {ENOSPC, EDQUOT}) {
    Error marked = MarkIfNoSpace(plain, err);
    EXPECT_TRUE(marked.Is(ErrNoSpace)) << err;
    EXPECT_EQ(marked.Message(), plain.Message());
    ASSERT_NE(marked.As<Payload>(), nullptr);
    EXPECT_EQ(marked.As<Payload>()->n, 7);
    // Marked once more (a caller that marks what it was given): the same
    // error, counted once.
    EXPECT_TRUE(MarkNoSpace(marked).SameAs(marked));
  }
  EXPECT_EQ(NoSpaceCount(), before + 2);
  for (int err : {0, EIO, EACCES, EROFS}) {
    Error same = MarkIfNoSpace(plain, err);
    EXPECT_FALSE(same.Is(ErrNoSpace)) << err;
    EXPECT_TRUE(same.SameAs(plain)) << err;
  }
  EXPECT_EQ(NoSpaceCount(), before + 2);
  // Wrapped further, the mark is still found.
  EXPECT_TRUE(Error::Wrap(MarkNoSpace(plain), "saving").Is(ErrNoSpace));
}

}  // namespace
}  // namespace tavrin::util
