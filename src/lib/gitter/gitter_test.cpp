/*
 * Feeds the readers input built in memory: packed-refs text as it stands, and loose objects
 * compressed by Deflate. Successful results are compared whole, and failures by their message or
 * by the type they carry. One tag object goes through both ReadObject and ResolveTag, the way a
 * caller would chain them.
 */
#include "lib/gitter/gitter.h"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::gitter {
namespace {

using ::testing::HasSubstr;

// Produces the zlib format that ReadObject inflates. compressBound gives the worst-case size;
// compress then sets n to the length really written, and resize cuts off the rest.
std::string Deflate(std::string_view raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  out.resize(n);
  return out;
}

// The tag rel-2 (2222...) comes before the branch rel-2 (5555...), so the branch wins their shared
// key. The other lines cover a CRLF ending, a comment, a peeled line, a remote, a hash that is not
// hex, and a last line without a newline.
TEST(ParsePackedRefs, BranchesAndTagsShareOneMap) {
  fileapi::StringReader r(
      "# pack-refs with: peeled fully-peeled sorted \n"
      "1111111111111111111111111111111111111111 refs/heads/main\r\n"
      "2222222222222222222222222222222222222222 refs/tags/rel-2\n"
      "^3333333333333333333333333333333333333333\n"
      "4444444444444444444444444444444444444444 refs/remotes/origin/main\n"
      "5555555555555555555555555555555555555555 refs/heads/rel-2\n"
      "zzzz refs/heads/bad\n"
      "6666666666666666666666666666666666666666 refs/heads/feature/x");
  auto refs = ParsePackedRefs(r);
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(*refs, (RefMap{{"main", "1111111111111111111111111111111111111111"},
                           {"rel-2", "5555555555555555555555555555555555555555"},
                           {"feature/x", "6666666666666666666666666666666666666666"}}));

  // One byte over the limit: the error comes at the 65537th "a", before the newline is reached.
  fileapi::StringReader longline(std::string(kMaxPackedRefsLine + 1, 'a') + "\n");
  auto bad = ParsePackedRefs(longline);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ParsePackedRefs scanner error: token too long");
}

TEST(ReadObject, LooseObjects) {
  const std::string tag =
      "object 0123456789abcdef0123456789abcdef01234567\ntype commit\ntag rel-2\ntagger T <t@x> 0 +0000\n\nmsg\n";
  // The NUL is added as a one-character string, because a "\0" inside a literal would end its
  // conversion to std::string.
  fileapi::StringReader r(Deflate("tag " + std::to_string(tag.size()) + std::string(1, '\0') + tag));
  auto obj = ReadObject(r);
  ASSERT_TRUE(obj) << obj.error().Message();
  EXPECT_EQ(obj->Type, "tag");
  EXPECT_EQ(obj->Content, tag);
  auto target = ResolveTag(obj->Content);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "0123456789abcdef0123456789abcdef01234567");

  // A large blob spanning many inflate rounds comes back whole.
  std::string blob(200000, 'b');
  // 200000 bytes need at least 25 rounds of the 8192-byte output buffer, though a run of one
  // letter compresses to very little input.
  fileapi::StringReader rb(Deflate("blob 200000" + std::string(1, '\0') + blob));
  auto b = ReadObject(rb, 1 << 20);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Content, blob);

  struct Case {
    std::string name, stored, error;
    // Only the "over the limit" case sets its own limit, 100, so that a declared size of 2000 is
    // refused.
    size_t limit = kDefaultMaxObjectSize;
  };
  // In "no header end" 2000 bytes arrive without a NUL, past the 1024 allowed; in "short content"
  // the stream ends after 3 of the 10 declared bytes.
  const std::vector<Case> cases = {
      {"no header end", Deflate(std::string(2000, 'x')), "git object header not found in the first 1024 bytes"},
      {"no blank", Deflate("tag" + std::string(1, '\0')), "malformed git object header"},
      {"short content", Deflate("blob 10" + std::string(1, '\0') + "abc"), "unexpected EOF"},
      {"over the limit", Deflate("blob 2000" + std::string(1, '\0') + std::string(2000, 'x')),
       "git blob object of 2000 bytes exceeds the limit of 100 bytes", 100},
      {"not zlib", "plain text, not deflated", "zlib: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileapi::StringReader in(c.stored);
    auto o = ReadObject(in, c.limit);
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error().Message(), HasSubstr(c.error));
  }
  // The type is known once the header was read.
  fileapi::StringReader cut(Deflate("commit 99" + std::string(1, '\0') + "x"));
  auto o = ReadObject(cut);
  ASSERT_FALSE(o);
  // A missing payload gives a null pointer, so this must hold before the type is read through it.
  ASSERT_NE(o.error().As<ObjectType>(), nullptr);
  EXPECT_EQ(o.error().As<ObjectType>()->Type, "commit");
}

TEST(ResolveTag, RequiresTheObjectLine) {
  // "object short\n" has the right prefix but only 13 of the 47 bytes needed, and gets the same
  // message as a wrong prefix.
  for (const std::string content : {"tree 0123\n", "", "object short\n"}) {
    auto r = ResolveTag(content);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().Message(), "not a tag object, it doesn't start with 'object '");
  }
}

}  // namespace
}  // namespace tavrin::gitter
