#include "lib/archive/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A zip file on disk written through ZipWriter.
class ZipOnDisk : public fileapi::Writer {
 public:
  explicit ZipOnDisk(fs::path p) : path_(std::move(p)), out_(path_, std::ios::binary) {}
  util::Result<size_t> Write(std::string_view d) override {
    out_.write(d.data(), static_cast<std::streamsize>(d.size()));
    return d.size();
  }
  void Finish() { out_.close(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::ofstream out_;
};

// Writes entries (name, content; names ending in "/" are directories).
fs::path MakeZip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipOnDisk sink(p);
  ZipWriter w(sink);
  for (const auto& [name, content] : entries) {
    auto e = w.Create(name);
    EXPECT_TRUE(e) << e.error().Message();
    if (e && !content.empty()) {
      EXPECT_TRUE((*e)->Write(content));
    }
  }
  EXPECT_TRUE(w.Close());
  sink.Finish();
  return p;
}

std::vector<std::string> Names(ZipArchive& a) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < a.NumEntries(); ++i) out.push_back(a.EntryName(i));
  return out;
}

using testing::Shell;

// The entry names `unzip -l` lists, in its order.
std::vector<std::string> UnzipListing(const fs::path& zip) {
  std::vector<std::string> names;
  std::istringstream in(Shell("unzip -l '" + zip.string() + "'"));
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (line.starts_with("---------")) {
      if (body) break;
      body = true;
      continue;
    }
    if (!body) continue;
    std::istringstream f(line);
    std::string size, date, time, name;
    f >> size >> date >> time;
    std::getline(f, name);
    names.push_back(name.substr(name.find_first_not_of(' ')));
  }
  return names;
}

TEST(ZipDir, WritesTreeDepthFirstInNameOrder) {
  TAVRIN_REQUIRE_PROGRAM("unzip");
  testing::TempDir tmp;
  tmp.Write("src/b.txt", "bee");
  tmp.Write("src/a/c.txt", "sea");
  fs::create_directories(tmp / "src/e");
  ZipOnDisk sink(tmp / "out.zip");
  ZipWriter w(sink);
  ASSERT_TRUE(ZipDir(w, (tmp / "src").string(), "x"));
  ASSERT_TRUE(w.Close());
  sink.Finish();

  const std::vector<std::string> want = {"x/a/", "x/a/c.txt", "x/b.txt", "x/e/"};
  EXPECT_EQ(UnzipListing(sink.path()), want);
  auto a = ZipArchive::Open(sink.path().string());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Names(**a), want);
  EXPECT_TRUE((*a)->EntryIsDir(0));
  EXPECT_FALSE((*a)->EntryIsDir(1));
  // Contents are deflated and come back whole.
  EXPECT_EQ(Shell("unzip -p '" + sink.path().string() + "' x/a/c.txt"), "sea");
  EXPECT_THAT(Shell("unzip -v '" + sink.path().string() + "'"), HasSubstr("Defl"));
}

TEST(ZipDir, EmptyAndMissingDirectories) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "empty");
  ZipOnDisk sink(tmp / "out.zip");
  ZipWriter w(sink);
  EXPECT_TRUE(ZipDir(w, (tmp / "empty").string(), "x"));
  auto st = ZipDir(w, (tmp / "missing").string(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to read directory " + (tmp / "missing").string() + ": open " +
                                      (tmp / "missing").string() + ": no such file or directory");
  ASSERT_TRUE(w.Close());
  sink.Finish();
  auto a = ZipArchive::Open(sink.path().string());
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->NumEntries(), 0);
}

TEST(ZipFile, RoundTripAndMissingSource) {
  testing::TempDir tmp;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  tmp.Write("users.db", big);
  ZipOnDisk sink(tmp / "out.zip");
  ZipWriter w(sink);
  ASSERT_TRUE(ZipFile(w, (tmp / "users.db").string(), "users.db"));
  auto st = ZipFile(w, (tmp / "nope").string(), "nope");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("no such file or directory"));
  ASSERT_TRUE(w.Close());
  sink.Finish();

  auto a = ZipArchive::Open(sink.path().string());
  ASSERT_TRUE(a);
  // The failed source leaves its (empty) entry behind; the caller discards the archive.
  EXPECT_THAT(Names(**a), ElementsAre("users.db", "nope"));
  ASSERT_TRUE(UnzipFile(**a, "users.db", (tmp / "restored.db").string()));
  EXPECT_EQ(testing::ReadFile(tmp / "restored.db"), big);
}

TEST(UnzipDir, ExtractsOnlyEntriesBelowThePrefix) {
  testing::TempDir tmp;
  auto zip = MakeZip(tmp / "b.zip", {{"bundle-files/", ""},
                                     {"bundle-files/p/", ""},
                                     {"bundle-files/p/q", "qq"},
                                     {"bundle-filesX/q", "x"},
                                     {"other/q", "o"}});
  auto a = ZipArchive::Open(zip.string());
  ASSERT_TRUE(a);
  const fs::path dest = tmp / "dest";
  ASSERT_TRUE(UnzipDir(**a, "bundle-files", dest.string()));
  EXPECT_EQ(testing::ReadFile(dest / "p/q"), "qq");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dest)) found.push_back(fs::relative(e.path(), dest).string());
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ElementsAre("p", "p/q"));

  // The directory entry alone only makes sure the destination exists.
  auto only = MakeZip(tmp / "only.zip", {{"bundle-files/", ""}});
  auto b = ZipArchive::Open(only.string());
  ASSERT_TRUE(b);
  ASSERT_TRUE(UnzipDir(**b, "bundle-files", (tmp / "fresh").string()));
  EXPECT_TRUE(fs::is_directory(tmp / "fresh"));
  EXPECT_TRUE(fs::is_empty(tmp / "fresh"));
}

TEST(UnzipDir, RefusesEntriesThatLeaveTheDestination) {
  TAVRIN_REQUIRE_PROGRAM("unzip");
  testing::TempDir tmp;
  for (const std::string evil : {"bundle-files/../../q", "bundle-files/p/../../../q"}) {
    SCOPED_TRACE(evil);
    auto zip = MakeZip(tmp / "evil.zip", {{"bundle-files/ok", "fine"}, {evil, "owned"}});
    // The name is stored as given: the writer does not tidy it.
    EXPECT_THAT(UnzipListing(zip), ElementsAre("bundle-files/ok", evil));
    auto a = ZipArchive::Open(zip.string());
    ASSERT_TRUE(a);
    const fs::path dest = tmp / "a/b/dest";
    auto st = UnzipDir(**a, "bundle-files", dest.string());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(evil));
    EXPECT_FALSE(fs::exists(tmp / "a/q"));
    EXPECT_FALSE(fs::exists(tmp / "a/b/q"));
    EXPECT_FALSE(fs::exists(tmp / "q"));
    EXPECT_EQ(testing::ReadFile(dest / "ok"), "fine");  // extracted before the refusal, stays
    fs::remove_all(tmp / "a");
  }
}

// Parents are made only by directory entries: a file entry whose directory
// has no entry before it cannot be created.
TEST(UnzipDir, FileWithoutParentDirectoryEntryFails) {
  testing::TempDir tmp;
  auto zip = MakeZip(tmp / "b.zip", {{"bundle-files/p/q", "qq"}});
  auto a = ZipArchive::Open(zip.string());
  ASSERT_TRUE(a);
  auto st = UnzipDir(**a, "bundle-files", (tmp / "dest").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to create file " + (tmp / "dest/p/q").string()));
}

TEST(UnzipFile, WritesPrivateFileAndLeavesNothingOnFailure) {
  testing::TempDir tmp;
  auto zip = MakeZip(tmp / "b.zip", {{"secrets.json", "{\"k\":\"v\"}"}, {"dir/", ""}});
  auto a = ZipArchive::Open(zip.string());
  ASSERT_TRUE(a);
  const fs::path out = tmp / "restore";
  fs::create_directories(out);

  // Success: complete content, private mode whatever the umask.
  const mode_t old = umask(0);
  auto st = UnzipFile(**a, "secrets.json", (out / "secrets.json").string());
  umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testing::ReadFile(out / "secrets.json"), "{\"k\":\"v\"}");
  struct stat sb {};
  ASSERT_EQ(stat((out / "secrets.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Names the archive's view does not have.
  for (const std::string name : {"missing.json", "/secrets.json", "./secrets.json", "x/../secrets.json", "dir"}) {
    SCOPED_TRACE(name);
    auto bad = UnzipFile(**a, name, (out / "other").string());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "file not in archive " + name + ": open " + name + ": file does not exist");
    EXPECT_FALSE(fs::exists(out / "other"));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("secrets.json"));  // no temporary file stays behind
}

// A Filer whose files fail to take more than `limit` bytes.
class ShortDiskFiler : public fileapi::StdLib {
 public:
  class File : public fileapi::File {
   public:
    File(std::unique_ptr<fileapi::File> f, size_t limit) : f_(std::move(f)), left_(limit) {}
    util::Result<size_t> Write(std::string_view d) override {
      if (d.size() > left_) return util::Fail("write " + f_->Name() + ": no space left on device");
      left_ -= d.size();
      return f_->Write(d);
    }
    util::Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
    util::Result<size_t> ReadAt(std::span<char> b, int64_t o) override { return f_->ReadAt(b, o); }
    util::Result<fileapi::FileStat> Stat() override { return f_->Stat(); }
    util::Status Close() override { return f_->Close(); }
    const std::string& Name() const override { return f_->Name(); }

   private:
    std::unique_ptr<fileapi::File> f_;
    size_t left_;
  };
  util::Result<std::unique_ptr<fileapi::File>> Create(const std::string& p) override {
    auto f = StdLib::Create(p);
    if (!f) return f;
    return std::unique_ptr<fileapi::File>(new File(std::move(*f), 10));
  }
  util::Result<std::unique_ptr<fileapi::File>> CreateTemp(const std::string& d, const std::string& p) override {
    auto f = StdLib::CreateTemp(d, p);
    if (!f) return f;
    return std::unique_ptr<fileapi::File>(new File(std::move(*f), 10));
  }
};

TEST(Unzip, WriteFailureRemovesThePartialFile) {
  testing::TempDir tmp;
  auto zip = MakeZip(tmp / "b.zip", {{"users.db", std::string(5000, 'u')},
                                     {"bundle-files/", ""},
                                     {"bundle-files/small", "tiny"},
                                     {"bundle-files/large", std::string(5000, 'l')}});
  auto a = ZipArchive::Open(zip.string());
  ASSERT_TRUE(a);
  ShortDiskFiler faulty;
  fileapi::Filer* saved = package_filer;
  package_filer = &faulty;
  const fs::path out = tmp / "out";
  fs::create_directories(out);
  // An existing destination is kept as it was when the restore fails.
  tmp.Write("out/users.db", "old");
  auto st = UnzipFile(**a, "users.db", (out / "users.db").string());
  auto dir = UnzipDir(**a, "bundle-files", (out / "files").string());
  package_filer = saved;

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to write " + (out / "users.db").string()));
  EXPECT_THAT(st.error().Message(), HasSubstr("no space left on device"));
  EXPECT_EQ(testing::ReadFile(out / "users.db"), "old");
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Message(), HasSubstr("failed to write " + (out / "files/large").string()));
  EXPECT_EQ(testing::ReadFile(out / "files/small"), "tiny");
  EXPECT_FALSE(fs::exists(out / "files/large"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("files", "users.db"));
}

TEST(Zipper, DefaultForwardsToTheFunctions) {
  testing::TempDir tmp;
  tmp.Write("src/f", "data");
  ZipOnDisk sink(tmp / "out.zip");
  ZipWriter w(sink);
  Zipper& z = DefaultZipper();
  ASSERT_TRUE(z.ZipDir(w, (tmp / "src").string(), "d"));
  ASSERT_TRUE(z.ZipFile(w, (tmp / "src/f").string(), "single"));
  ASSERT_TRUE(w.Close());
  sink.Finish();
  auto a = ZipArchive::Open(sink.path().string());
  ASSERT_TRUE(a);
  ASSERT_TRUE(z.UnzipDir(**a, "d", (tmp / "x").string()));
  ASSERT_TRUE(z.UnzipFile(**a, "single", (tmp / "y").string()));
  EXPECT_EQ(testing::ReadFile(tmp / "x/f"), "data");
  EXPECT_EQ(testing::ReadFile(tmp / "y"), "data");
}

// What the plain style promises: deflated files, stored directories, and no
// time, extra field or attribute anywhere, as libzip and zipinfo see them.
TEST(ZipWriterPlain, EntriesCarryNoTimeExtraFieldsOrPermissions) {
  testing::TempDir tmp;
  const std::string big(300000, 'x');
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"info.json", "{}\n"}, {"d/", ""}, {"d/empty", ""}, {"d/big", big}, {"d/caf\xc3\xa9", "utf-8 name"}};
  ZipOnDisk sink(tmp / "plain.zip");
  {
    ZipWriter w(sink, ZipStyle::kPlain);
    for (const auto& [name, content] : entries) {
      auto e = w.Create(name, {.mtime = std::chrono::system_clock::now(), .perm = 0777});
      ASSERT_TRUE(e) << e.error().Message();
      if (!content.empty()) {
        ASSERT_TRUE((*e)->Write(content));
      }
    }
    ASSERT_TRUE(w.Close());
  }
  sink.Finish();

  int err = 0;
  zip_t* z = zip_open(sink.path().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  ASSERT_EQ(zip_get_num_entries(z, 0), static_cast<zip_int64_t>(entries.size()));
  for (zip_uint64_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].first);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_EQ(st.name, entries[i].first);
    const bool dir = entries[i].first.ends_with("/");
    EXPECT_EQ(st.comp_method, dir ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
    EXPECT_EQ(st.size, entries[i].second.size());
    if (dir) {
      EXPECT_EQ(st.comp_size, 0u);
    }
    zip_uint8_t opsys = 0xff;
    zip_uint32_t attr = 1;
    ASSERT_EQ(zip_file_get_external_attributes(z, i, 0, &opsys, &attr), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_DOS);
    EXPECT_EQ(attr, 0u);
    EXPECT_EQ(zip_file_extra_fields_count(z, i, ZIP_FL_CENTRAL), 0);
    EXPECT_EQ(zip_file_extra_fields_count(z, i, ZIP_FL_LOCAL), 0);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    EXPECT_EQ(content, entries[i].second);
  }
  zip_close(z);

  const std::string info = Shell("zipinfo -v '" + sink.path().string() + "'");
  EXPECT_THAT(info, Not(HasSubstr("extra field contains")));
  EXPECT_THAT(info, Not(HasSubstr("Unix file attributes")));
  // zipinfo shows the raw zero date and time as month 0, day 0 of 1980.
  size_t zero_times = 0;
  for (size_t at = info.find("(DOS date/time):          1980 000 0 00:00:00"); at != std::string::npos;
       at = info.find("(DOS date/time):          1980 000 0 00:00:00", at + 1))
    ++zero_times;
  EXPECT_EQ(zero_times, entries.size());
  EXPECT_THAT(info, HasSubstr("length of extra field:                          0 bytes"));
  EXPECT_EQ(Shell("unzip -tq '" + sink.path().string() + "'").find("No errors"), 0u);
}

// A sink that refuses the central directory makes Close fail, so a caller
// never keeps a truncated archive.
TEST(ZipWriterPlain, SinkFailureFailsClose) {
  class Refusing : public fileapi::Writer {
   public:
    util::Result<size_t> Write(std::string_view d) override {
      if (refuse) return util::Fail("disk full");
      return d.size();
    }
    bool refuse = false;
  } sink;
  ZipWriter w(sink, ZipStyle::kPlain);
  auto e = w.Create("f");
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->Write("data"));
  sink.refuse = true;
  auto st = w.Close();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("disk full"));
}

}  // namespace
}  // namespace tavrin::archive
