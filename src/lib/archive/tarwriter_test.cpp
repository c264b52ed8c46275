// The tar writer read back with libarchive's reader: header fields, a name
// too long for ustar, and entries whose content does not match their size.
#include "lib/archive/tarwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/archives.h"

namespace tavrin::archive {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

// Keeps the whole archive in memory so that it can be parsed again.
struct StringSink final : fileapi::Writer {
  std::string data;
  util::Result<size_t> Write(std::string_view d) override {
    data.append(d);
    return d.size();
  }
};
struct FailingSink final : fileapi::Writer {
  util::Result<size_t> Write(std::string_view) override { return util::Fail(util::Error("disk full")); }
};

TEST(TarWriter, EntriesReadBackWithTheirHeaders) {
  StringSink sink;
  auto w = TarWriter::New(sink);
  ASSERT_TRUE(w) << w.error().Message();
  // 150 characters exceed ustar's 100-byte name field, and without a slash the name cannot be
  // split into its prefix field.
  const std::string longName(150, 'n');
  ASSERT_TRUE((*w)->WriteHeader({"suricata.yaml", 5, 0600, 1767225600, 0, 0}));
  // Two writes of 2 and 3 bytes together meet the announced 5.
  ASSERT_TRUE((*w)->Write("ab"));
  ASSERT_TRUE((*w)->Write("cde"));
  ASSERT_TRUE((*w)->WriteHeader({longName, 0, 0644, 0, 7, 8}));
  ASSERT_TRUE((*w)->Close());
  // Tar is made of 512-byte records, so headers, padded content and end blocks must add up to a
  // multiple.
  EXPECT_EQ(sink.data.size() % 512, 0u);

  auto members = testing::ReadTar(sink.data);
  ASSERT_TRUE(members);
  ASSERT_THAT(*members, SizeIs(2));
  const auto& a = (*members)[0];
  EXPECT_EQ(a.name, "suricata.yaml");
  EXPECT_EQ(a.content, "abcde");
  EXPECT_EQ(a.mode, 0600u);
  EXPECT_EQ(a.mtime, 1767225600);
  EXPECT_EQ(a.uid, 0);
  EXPECT_EQ(a.gid, 0);
  EXPECT_EQ(a.uname, "");
  EXPECT_EQ(a.gname, "");
  EXPECT_EQ((*members)[1].name, longName) << "a PAX header carries what ustar cannot";
  EXPECT_EQ((*members)[1].uid, 7);
  EXPECT_NE(sink.data.substr(0, 512).find("suricata.yaml"), std::string::npos) << "the first entry is plain ustar";
}

TEST(TarWriter, ContentMustMatchTheAnnouncedSize) {
  {
    StringSink sink;
    auto w = TarWriter::New(sink);
    // Fields left out take TarEntry's defaults: mode 0600, time 0 and owner 0.
    ASSERT_TRUE((*w)->WriteHeader({"a", 3}));
    auto n = (*w)->Write("abcd");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "tar entry \"a\" is longer than its 3 bytes");
  }
  {
    StringSink sink;
    auto w = TarWriter::New(sink);
    ASSERT_TRUE((*w)->WriteHeader({"a", 3}));
    ASSERT_TRUE((*w)->Write("ab"));
    auto st = (*w)->WriteHeader({"b", 1});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "tar entry \"a\" holds 2 of its 3 bytes");
    // The refused header left "a" as the current entry, still one byte short, so Close fails for
    // the same reason.
    st = (*w)->Close();
    ASSERT_FALSE(st) << "closing does not pad the short entry into a good archive";
  }
  {
    StringSink sink;
    auto w = TarWriter::New(sink);
    EXPECT_FALSE((*w)->Write("x")) << "content before any header";
  }
}

TEST(TarWriter, SinkFailuresAreReturned) {
  FailingSink sink;
  auto w = TarWriter::New(sink);
  ASSERT_TRUE(w);
  util::Status st = (*w)->WriteHeader({"a", 1});
  // libarchive may hold output back, so the sink's failure can show up at the header or only
  // later. Write's result is dropped because the stored sink error comes back from Close.
  if (st) {
    (void)(*w)->Write("x");
    st = (*w)->Close();
  }
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("disk full"));
}

}  // namespace
}  // namespace tavrin::archive
