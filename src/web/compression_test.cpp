// Replies kept compressed by their handler: when the server would compress
// them, and the gzip bytes they answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/webctx/testsupport/memorycontext.h"
#include "testing/testing.h"
#include "web/middleware.h"

namespace tavrin::web {
namespace {

using webctx::testsupport::MemoryContext;

TEST(KeptCompression, FollowsTheServersDecision) {
  struct Case {
    const char* name;
    std::string accept;
    std::string type;
    size_t size;
    bool compressed;
  };
  const std::string json = "application/json; schema=collection; version=1";
  const std::vector<Case> cases = {
      {"accepted", "gzip, deflate", json, 31504, true},
      {"below the least size", "gzip", json, 100, false},
      {"a type not compressed", "gzip", "image/png", 31504, false},
      {"not accepted", "", json, 31504, false},
      {"refused by weight", "gzip;q=0", json, 31504, false},
  };
  for (const auto& k : cases) {
    MemoryContext c(MemoryContext::Request{
        .method = "GET", .target = "/zones", .headers = {{"Accept-Encoding", k.accept}}});
    const CompressionPolicy* got = nullptr;
    auto st = Gzip({.level = 3, .min_size = 1024})([&](Context& ctx) {
      got = CompressionFor(ctx, k.type, k.size);
      return util::Ok();
    })(c);
    ASSERT_TRUE(st);
    EXPECT_EQ(got != nullptr, k.compressed) << k.name;
    if (got) {
      EXPECT_EQ(got->level, 3) << k.name;
    }
  }
  MemoryContext bare("GET", "/zones");
  EXPECT_EQ(CompressionFor(bare, json, 31504), nullptr) << "no Gzip middleware";
}

TEST(KeptCompression, GzipBytesAtEachLevel) {
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "{\"City\":\"UTC+" + std::to_string(i % 27) + "\"},";
  for (int level : {-1, 0, 1, 9}) {
    auto z = GzipBytes(data, level);
    ASSERT_TRUE(z) << level << ": " << z.error().Message();
    EXPECT_EQ(testing::Gunzip(*z), data) << level;
    if (level != 0) {
      EXPECT_LT(z->size(), data.size() / 4) << level;
    }
  }
  auto empty = GzipBytes("", -1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(testing::Gunzip(*empty), "");
  auto bad = GzipBytes(data, 12);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "gzip: invalid compression level: 12");
}

}  // namespace
}  // namespace tavrin::web
