/*
 * Saves contents into temporary directories and judges each call by its result and by what the
 * directory then holds. Contents come either from PatternReader, which can produce megabytes and
 * fail partway, or from short strings. The fixture puts a FaultFiler behind the global
 * package_filer, so a test can make status calls fail and can count temporary files. Most
 * expectations come down to the list of names in the directory, where a leftover temporary file
 * would show up as surely as a missing blob.
 */
#include "lib/filemgr/filemgr.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::filemgr {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Sorted, because directory_iterator promises no order and callers compare the result with exact
// vectors. Every entry is listed, temporary files included.
std::vector<std::string> DirNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Hashes the string apart from the saving code, giving a second opinion on the hash that
// SaveFileIfNotExist computes while it reads.
std::string Sha256Hex(const std::string& s) {
  fileapi::StringReader r(s);
  return *fileapi::HexSHA256(&r);
}

// A reader of `size` patterned bytes that fails after `fail_after` bytes
// when asked to.
class PatternReader : public fileapi::Reader {
 public:
  // The default of -1 turns failing off, since Read looks at fail_after only when it is not
  // negative.
  explicit PatternReader(int64_t size, int64_t fail_after = -1) : size_(size), fail_after_(fail_after) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    // Checked only when a Read starts, so the failure may come later than fail_after: with 100 and
    // a 4096-byte buffer, the first Read delivers 4096 bytes and the second one fails.
    if (fail_after_ >= 0 && pos_ >= fail_after_) return util::Fail("disk on fire");
    // Becomes 0 once pos_ reaches size_, which is how a reader reports the end of its content.
    size_t n = std::min<int64_t>(buf.size(), size_ - pos_);
    // Each byte depends on its position alone, so the content is the same however the reads are
    // split. The pattern repeats every 251 bytes, which does not divide a power-of-two buffer
    // size, so a lost or swapped block would change the hash.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos_ + i) * 7 % 251);
    pos_ += n;
    return n;
  }

 private:
  int64_t size_, fail_after_, pos_ = 0;
};

std::string Pattern(int64_t size) {
  PatternReader r(size);
  return *fileapi::ReadAll(r);
}

// The operating system's filer, with injected status failures and a count
// of temporary files.
class FaultFiler : public fileapi::StdLib {
 public:
  // While nonzero, every Stat fails with this errno in a PathError payload, the form from which a
  // caller can tell absence from other failures. Zero passes calls through.
  int stat_errno = 0;
  // Counts CreateTemp calls, including those that then fail. Nothing resets it between saves, so a
  // test sets it to 0 just before the call it measures.
  int temps = 0;
  util::Result<fileapi::FileStat> Stat(const std::string& path) override {
    if (stat_errno)
      return util::Fail(
          util::Error::WithPayload("stat " + path + ": injected", fileapi::PathError{"stat", path, stat_errno}));
    return StdLib::Stat(path);
  }
  util::Result<std::unique_ptr<fileapi::File>> CreateTemp(const std::string& dir, const std::string& pattern) override {
    ++temps;
    return StdLib::CreateTemp(dir, pattern);
  }
};

class FileMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { package_filer = &filer_; }
  // package_filer is a global and filer_ dies with the fixture, so without this the pointer would
  // dangle after each test.
  void TearDown() override { package_filer = fileapi::Default(); }
  std::string dir() const { return tmp_.path().string(); }
  testing::TempDir tmp_;
  FaultFiler filer_;
};

TEST_F(FileMgrTest, SameContentIsStoredOnce) {
  // The sizes cover empty content, a short one, both sides of the 1048576-byte memory limit, and 3
  // MiB, which is well into streaming.
  for (int64_t size :
       {int64_t{0}, int64_t{5}, int64_t{kInMemoryLimit}, int64_t{kInMemoryLimit} + 1, int64_t{3} << 20}) {
    SCOPED_TRACE(size);
    // A fresh directory for each size, so that the listing below can demand exactly one name.
    testing::TempDir d;
    std::string content = Pattern(size);
    PatternReader first(size);
    auto a = SaveFileIfNotExist(d.path().string(), first);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_TRUE(a->created);
    EXPECT_EQ(a->content.SizeBytes, size);
    EXPECT_EQ(a->content.Hash, Sha256Hex(content));
    EXPECT_EQ(a->content.ID, 0);

    // The first reader is spent, so the same bytes need a new one. This save must find the blob
    // and still report the full size and hash.
    PatternReader second(size);
    auto b = SaveFileIfNotExist(d.path().string(), second);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_FALSE(b->created);
    EXPECT_EQ(b->content.Hash, a->content.Hash);
    EXPECT_EQ(b->content.SizeBytes, size);

    // One blob under its hash, mode 0600, no temporary file left.
    EXPECT_EQ(DirNames(d.path()), std::vector<std::string>{a->content.Hash});
    EXPECT_EQ(testing::ReadFile(d / a->content.Hash), content);
    struct stat st {};
    // Asks the operating system directly rather than through package_filer. The 0777 mask drops
    // the file type bits from st_mode.
    ASSERT_EQ(::stat((d / a->content.Hash).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A fixed digest anchors Sha256Hex itself; the comparisons above would not notice an error
  // shared by the helper and the saving code.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FileMgrTest, TheMemoryLimitBoundary) {
  fileapi::DiscardWriter discard;
  // The one byte read beyond the limit is what reveals a longer content: 1048576 bytes give more =
  // false, 1048577 give more = true, and in both cases the head holds everything.
  for (auto [size, more] : {std::pair{kInMemoryLimit, false}, std::pair{kInMemoryLimit + 1, true}}) {
    fileapi::HashWriter h(discard);
    PatternReader r(size);
    auto head = ReadUntilLimit(r, h, kInMemoryLimit);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->more, more) << size;
    EXPECT_EQ(head->head.size(), size);
  }
  // A content of exactly the limit that is already stored is known from
  // memory: no temporary file. One byte more streams to a temporary file
  // before its hash is known; the file is discarded.
  for (auto [size, temps] : {std::pair{kInMemoryLimit, 0}, std::pair{kInMemoryLimit + 1, 1}}) {
    PatternReader first(size);
    ASSERT_TRUE(SaveFileIfNotExist(dir(), first).has_value());
    // Forgets the temporary file of the first save, so only the repeated one is counted.
    filer_.temps = 0;
    PatternReader again(size);
    auto r = SaveFileIfNotExist(dir(), again);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->created);
    EXPECT_EQ(filer_.temps, temps) << size;
  }
  // Both sizes were saved into the fixture's one directory, leaving one blob each although each
  // was saved twice.
  EXPECT_EQ(DirNames(tmp_.path()).size(), 2u);
}

TEST_F(FileMgrTest, FailuresLeaveNothingBehind) {
  // A status failure other than absence is an error: the content is not
  // reported stored.
  for (int err : {EACCES, EIO}) {
    filer_.stat_errno = err;
    // 10 bytes take the in-memory path and 2 MiB the streaming one, where a temporary file has to
    // be cleaned up after the failure.
    for (int64_t size : {int64_t{10}, int64_t{2} << 20}) {
      PatternReader r(size);
      auto saved = SaveFileIfNotExist(dir(), r);
      ASSERT_FALSE(saved.has_value()) << size;
      EXPECT_THAT(saved.error().Message(), HasSubstr("injected"));
    }
  }
  // Status calls work again, so the failures below come from the reader.
  filer_.stat_errno = 0;
  // A read failure in the head or in the streamed rest.
  for (int64_t at : {int64_t{100}, int64_t{3} << 20}) {
    PatternReader r(int64_t{8} << 20, at);
    auto saved = SaveFileIfNotExist(dir(), r);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Message(), "disk on fire");
  }
  // One check for all the failures above, since they share this directory.
  EXPECT_TRUE(DirNames(tmp_.path()).empty());
  // A directory that does not exist.
  fileapi::StringReader r("x");
  EXPECT_FALSE(SaveFileIfNotExist(dir() + "/missing", r).has_value());
}

TEST_F(FileMgrTest, ContentChecksByStoreAndName) {
  testing::TempDir certs;
  auto ca = testing::MakeCA(certs.path());
  std::string cert = testing::ReadFile(ca.cert);
  std::string key = testing::ReadFile(ca.key);
  const std::string gcs_ok = R"({"type":"service_account","project_id":"p","private_key":"k","client_email":"a@b"})";
  // The content "* sid:1" is refused under x.MODIFIERS but accepted within notes.txt, so it is the
  // name that selects the check. Names in mixed case, and one with a directory part, must still be
  // recognised.
  struct Case {
    std::string store, name, content;
    std::string error;  // "" when accepted
  } cases[] = {
      {"ca-bundles", "bundle.pem", cert + "# trailing comment\n", ""},
      {"ca-bundles", "bundle.pem", "intro text\n" + cert + cert, ""},
      {"ca-bundles", "bundle.pem", cert + key, "unsupported block type in the CA Bundle: "},
      {"ca-bundles", "bundle.pem", "just text\n", "no certificates in the CA Bundle"},
      {"ca-bundles", "bundle.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "x509: malformed certificate"},
      {"gcs-key", "key.json", gcs_ok, ""},
      {"gcs-key", "key", R"({"type":"service_account","project_id":"p","private_key":"  ","client_email":"a"})",
       "invalid GCS credentials: credentials JSON required field private_key is empty"},
      {"gcs-key", "key", R"({"type":"user"})",
       "invalid GCS credentials: credentials JSON is not a valid service account"},
      {"input", "rules.JSON", "{\"a\": [1, 2.50", "Failed to deserialize object from JSON."},
      {"input", "rules.JSON", "{\"a\": 1} what follows is not read", ""},
      {"input", "dir/Modify.Conf", "~ sid:5\n", "unexpected new line; expected a change key"},
      {"input", "Modify.Conf", "~ sid:5 action:drop\n", ""},
      {"input", "x.MODIFIERS", "* sid:1\n", "expected prefix [-, +, ~]"},
      {"input", "notes.txt", "* sid:1 {not json", ""},
      {"suricata", "anything", "this is not a rule\n", ""},
      {"input", "local.rules", "alert nonsense\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store + " " + c.name);
    testing::TempDir d;
    fileapi::StringReader r(c.content);
    // The blob is named by its hash, so store and name influence only which check runs.
    auto saved = SaveAndValidate(d.path().string(), r, c.store, c.name, true);
    if (c.error.empty()) {
      ASSERT_TRUE(saved.has_value()) << saved.error().Message();
      EXPECT_EQ(saved->Hash, Sha256Hex(c.content));
      EXPECT_EQ(DirNames(d.path()).size(), 1u);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_THAT(saved.error().Message(), HasSubstr(c.error));
      // The joined error puts the specific cause first and the validation error on a line of its
      // own, while Is still finds ErrValidation inside.
      EXPECT_THAT(saved.error().Message(), EndsWith("\nvalidation error"));
      EXPECT_TRUE(saved.error().Is(domain::ErrValidation));
      // A refused new content leaves no blob.
      EXPECT_TRUE(DirNames(d.path()).empty());
    }
  }
}

// The broken JSON is first stored with validation off. The checked save then finds that blob, did
// not create it, and so must refuse without deleting what an earlier caller relies on.
TEST_F(FileMgrTest, RefusalKeepsABlobThatExistedBefore) {
  fileapi::StringReader unchecked("{broken");
  auto first = SaveAndValidate(dir(), unchecked, "input", "x.json", false);
  ASSERT_TRUE(first.has_value());
  fileapi::StringReader checked("{broken");
  auto second = SaveAndValidate(dir(), checked, "input", "x.json", true);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(domain::ErrValidation));
  EXPECT_EQ(DirNames(tmp_.path()), std::vector<std::string>{first->Hash});
}

struct Sample {
  std::string name;
  int64_t count = 0;
  // The expected bytes in JSONValuesAreStoredOnce follow the order of the fields given here.
  template <class S = Sample>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("name", &S::name), vxjson::Field("count", &S::count));
  }
};

TEST_F(FileMgrTest, JSONValuesAreStoredOnce) {
  Sample s{"a<b", 3};
  auto a = JSONAndSave(dir(), s, "input", "sample.json", true);
  auto b = JSONAndSave(dir(), s, "input", "sample.json", true);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->Hash, b->Hash);
  EXPECT_EQ(testing::ReadFile(tmp_ / a->Hash), "{\"name\":\"a\\u003cb\",\"count\":3}");
  EXPECT_EQ(DirNames(tmp_.path()).size(), 1u);
}

}  // namespace
}  // namespace tavrin::filemgr
