#include "offlineupdates/imp/mgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/util/gofmt.h"
#include "offlineupdates/testsupport/images.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::offlineupdates::imp {
namespace {

namespace fs = std::filesystem;
namespace images = offlineupdates::testsupport;
using namespace std::chrono_literals;
using timeapi::testsupport::FakeClock;

const util::TimePoint kTen = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 10h;

// Where "/v1/repository/a.der" lives in an image.
constexpr std::string_view kHashed = "B/D7/7C05208B8AFA635F44FF52708C.DAT";

std::string Drain(fileapi::Reader& r) {
  std::string out;
  char buf[3000];  // not a divisor of the block size
  while (true) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n) << (n ? "" : n.error().Message());
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string Metadata(std::string_view name_key = "") {
  std::string m = R"({"os.name":"sensor-os","os.version":"4.2","creation_date":"2026-01-05T08:00:00Z",)"
                  R"("supported.versions":["4.0","4.1"],"unknown":1)";
  if (!name_key.empty()) m += util::Sprintf(R"(,"name":%q)", name_key);
  return m + "}";
}

// A reader that gives `good` bytes and then fails.
class BrokenReader : public fileapi::Reader {
 public:
  explicit BrokenReader(std::string good) : good_(std::move(good)) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= good_.size()) return util::Fail("connection reset");
    size_t n = std::min(buf.size(), good_.size() - pos_);
    std::copy_n(good_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string good_;
  size_t pos_ = 0;
};

class ImageMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("xorriso");
    payload_.resize(200000);
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>((i * 7919) % 251);
    fs::create_directory(tmp_ / "data");
  }

  // Makes an ISO image of the files (path -> content) outside the data
  // directory and returns its path.
  fs::path MakeImage(const std::string& file, const std::map<std::string, std::string>& files) {
    auto out = images::MakeImage(tmp_, file, files);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : tmp_ / file;
  }
  fs::path ValidImage(const std::string& file, std::string_view name_key = "") {
    return MakeImage(file, {{std::string(kMetadataFile), Metadata(name_key)}, {std::string(kHashed), payload_}});
  }
  // Puts an image straight into the manager's directory.
  void Place(const fs::path& image, const std::string& name) {
    fs::copy_file(image, fs::path(mgr_->Dir()) / name, fs::copy_options::overwrite_existing);
  }
  // Tests that run the idle check themselves keep the thread's check out
  // of the hours they move the clock through.
  void NewMgr(std::chrono::seconds check = std::chrono::hours(1000)) {
    Config c;
    c.DataPath = (tmp_ / "data").string();
    c.Clock = clock_;
    c.FileCheckDuration = check;
    auto m = Mgr::New(c);
    ASSERT_TRUE(m) << m.error().Message();
    mgr_ = *m;
  }
  std::set<std::string> Listing() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(mgr_->Dir())) out.insert(e.path().filename().string());
    return out;
  }

  testing::TempDir tmp_;
  std::string payload_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kTen);
  std::shared_ptr<Mgr> mgr_;
};

TEST_F(ImageMgrTest, ConstructionRefusesBadDataPaths) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "data directory not specified"},
      {(tmp_ / "missing").string(), "data directory does not exist: " + (tmp_ / "missing").string()},
      {tmp_.Write("plain", "x").string(), "data directory does not exist: " + (tmp_ / "plain").string()},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.DataPath = c.path;
    auto m = Mgr::New(cfg);
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error().Message(), c.want);
  }
  NewMgr();
  EXPECT_TRUE(fs::is_directory(tmp_ / "data" / "offline-updates"));
  EXPECT_EQ(fs::status(tmp_ / "data" / "offline-updates").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST_F(ImageMgrTest, BadNamesAreRefusedEverywhere) {
  NewMgr();
  fileapi::StringReader body("x");
  for (std::string name : {"", ".", "..", "../data", "a/b", "/etc"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(mgr_->Delete(name).error().Is(ErrNoImage));
    EXPECT_TRUE(mgr_->Download(name).error().Is(ErrNoImage));
    EXPECT_TRUE(mgr_->GetFileContent(name, kHashed).error().Is(ErrNoImage));
    EXPECT_TRUE(mgr_->Upload(name, body).error().Is(ErrNoImage));
  }
  EXPECT_TRUE(Listing().empty());
}

TEST_F(ImageMgrTest, ServesFilesInsideTheImage) {
  NewMgr();
  Place(ValidImage("a.iso"), "a.iso");
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {std::string(kHashed), true},
      {"/" + std::string(kHashed), true},
      {"b/d7/7c05208b8afa635f44ff52708c.dat", true},  // identifiers are upper case
      {"B/D7/../D7/7C05208B8AFA635F44FF52708C.DAT", true},
      {"B/D7/7C05208B8AFA635F44FF52708D.DAT", false},
      {"B/D7", false},  // a directory is not a file
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = mgr_->GetFileContent("a.iso", c.path);
    if (!c.found) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrNotFound)) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(Drain(**s), payload_);
  }
  auto meta = mgr_->GetFileContent("a.iso", kMetadataFile);
  ASSERT_TRUE(meta);
  EXPECT_EQ(Drain(**meta), Metadata());
  EXPECT_TRUE(mgr_->GetFileContent("b.iso", kHashed).error().Is(ErrNoImage));

  // The whole image as stored.
  auto whole = mgr_->Download("a.iso");
  ASSERT_TRUE(whole);
  EXPECT_EQ(Drain(**whole), testing::ReadFile(tmp_ / "a.iso"));
  EXPECT_TRUE((*whole)->Close());
}

TEST_F(ImageMgrTest, ReadersAreCountedPerStreamAndOnce) {
  NewMgr();
  Place(ValidImage("a.iso"), "a.iso");
  auto s1 = mgr_->GetFileContent("a.iso", kHashed);
  auto s2 = mgr_->GetFileContent("a.iso", kMetadataFile);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(mgr_->Readers("a.iso"), 2);
  EXPECT_TRUE((*s1)->Close());
  EXPECT_TRUE((*s1)->Close());
  EXPECT_EQ(mgr_->Readers("a.iso"), 1);
  EXPECT_FALSE((*s1)->Read(std::span<char>(payload_.data(), 10)));
  s2->reset();  // a stream dropped without Close still releases its reader
  EXPECT_EQ(mgr_->Readers("a.iso"), 0);
  EXPECT_TRUE(mgr_->IsOpen("a.iso"));
}

TEST_F(ImageMgrTest, IdleImagesCloseAfterTheReleaseOrForceTime) {
  NewMgr();
  Place(ValidImage("a.iso"), "a.iso");
  // No readers left: closed by the first check after 10:30.
  ASSERT_TRUE(mgr_->GetFileContent("a.iso", kHashed));  // the stream goes at once
  clock_->Set(kTen + 30min);
  mgr_->CheckIdle();
  EXPECT_TRUE(mgr_->IsOpen("a.iso"));
  clock_->Set(kTen + 31min);
  mgr_->CheckIdle();
  EXPECT_FALSE(mgr_->IsOpen("a.iso"));

  // A reader never read from again: closed by the first check after the
  // force time from its open.
  clock_->Set(kTen);
  auto idle = mgr_->GetFileContent("a.iso", kHashed);
  ASSERT_TRUE(idle);
  clock_->Set(kTen + 90min);
  mgr_->CheckIdle();
  EXPECT_TRUE(mgr_->IsOpen("a.iso"));
  clock_->Set(kTen + 91min);
  mgr_->CheckIdle();
  EXPECT_FALSE(mgr_->IsOpen("a.iso"));

  // The stale stream still reads its own image, and its close does not
  // lower the count of the newer open of that name.
  auto fresh = mgr_->GetFileContent("a.iso", kHashed);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Drain(**idle), payload_);
  EXPECT_TRUE((*idle)->Close());
  EXPECT_EQ(mgr_->Readers("a.iso"), 1);

  // A reader still reading keeps its image open past the force time from
  // the open.
  char buf[100];
  clock_->Set(kTen + 91min + 80min);
  ASSERT_TRUE((*fresh)->Read(buf));
  clock_->Set(kTen + 91min + 120min);
  mgr_->CheckIdle();
  EXPECT_TRUE(mgr_->IsOpen("a.iso"));
  clock_->Set(kTen + 91min + 80min + 91min);
  mgr_->CheckIdle();
  EXPECT_FALSE(mgr_->IsOpen("a.iso"));
}

TEST_F(ImageMgrTest, TheIdleCheckRunsOnTheClock) {
  NewMgr(std::chrono::seconds(0));  // the default, 10 minutes
  Place(ValidImage("a.iso"), "a.iso");
  ASSERT_TRUE(mgr_->GetFileContent("a.iso", kHashed));
  // Checks at 10:10, 10:20, 10:30 keep it (not more than 30 minutes idle),
  // the one at 10:40 closes it.
  for (auto at : {10min, 20min, 30min}) {
    ASSERT_TRUE(clock_->WaitForSleeper(kTen + at));
    clock_->Set(kTen + at);
    ASSERT_TRUE(clock_->WaitForSleeper(kTen + at + 10min));
    EXPECT_TRUE(mgr_->IsOpen("a.iso"));
  }
  clock_->Set(kTen + 40min);
  ASSERT_TRUE(clock_->WaitForSleeper(kTen + 50min));
  EXPECT_FALSE(mgr_->IsOpen("a.iso"));
}

TEST_F(ImageMgrTest, UploadStoresTheImageUnderItsName) {
  NewMgr();
  const fs::path image = ValidImage("up.iso", "other.iso");
  const std::string bytes = testing::ReadFile(image);
  fileapi::StringReader body(bytes);
  auto meta = mgr_->Upload("new.iso", body);
  ASSERT_TRUE(meta) << meta.error().Message();
  // The record names the stored file, whatever the image's "name" says.
  EXPECT_EQ(meta->Name, "new.iso");
  EXPECT_EQ(meta->OSName, "sensor-os");
  EXPECT_EQ(meta->OSVersion, "4.2");
  EXPECT_EQ(meta->SupportedVersions, (std::vector<std::string>{"4.0", "4.1"}));
  EXPECT_FALSE(meta->Enabled);
  EXPECT_EQ(meta->SHA256, testing::Shell("sha256sum '" + image.string() + "' | cut -c1-64 | tr -d '\\n'"));
  EXPECT_EQ(Listing(), std::set<std::string>{"new.iso"});
  EXPECT_EQ(testing::ReadFile(fs::path(mgr_->Dir()) / "new.iso"), bytes);

  // The name is taken: refused before anything is written.
  fileapi::StringReader other(testing::ReadFile(ValidImage("second.iso")));
  auto again = mgr_->Upload("new.iso", other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "offline image \"new.iso\" already exists");
  EXPECT_TRUE(again.error().Is(ErrImageExists));
  EXPECT_EQ(testing::ReadFile(fs::path(mgr_->Dir()) / "new.iso"), bytes);
}

// The creation date an image names is kept; one that names none takes the
// time the image arrived (logged), never the zero time.
TEST_F(ImageMgrTest, AnUndatedImageTakesItsUploadTime) {
  NewMgr();
  const std::string undated =
      R"({"os.name":"sensor-os","os.version":"4.2","supported.versions":["4.0"]})";
  struct Case {
    std::string what, metadata;
    util::TimePoint want;
  } cases[] = {
      {"dated", Metadata(), std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + std::chrono::hours(8)},
      {"undated", undated, clock_->Now()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    fileapi::StringReader body(testing::ReadFile(MakeImage(c.what + ".src.iso", {{std::string(kMetadataFile), c.metadata}})));
    auto meta = mgr_->Upload(c.what + ".iso", body);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(meta->CreationDate, c.want);
    EXPECT_EQ(log.Matching("names no creation_date").size(), c.what == "undated" ? 1u : 0u);
  }
  // An image put in the directory by hand takes its file's time.
  fs::remove(fs::path(mgr_->Dir()) / "dated.iso");
  fs::remove(fs::path(mgr_->Dir()) / "undated.iso");
  Place(MakeImage("legacy.src.iso", {{std::string(kMetadataFile), undated}}), "legacy.iso");
  const auto written = fs::last_write_time(fs::path(mgr_->Dir()) / "legacy.iso");
  auto legacy = mgr_->GetLegacyMetadata();
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_NE(legacy->CreationDate, util::TimePoint{});
  EXPECT_EQ(legacy->CreationDate, std::chrono::time_point_cast<util::TimePoint::duration>(std::chrono::file_clock::to_sys(written)));
}

TEST_F(ImageMgrTest, FailedUploadsLeaveTheDirectoryAsItWas) {
  NewMgr();
  Place(ValidImage("a.iso"), "a.iso");
  const std::string before = testing::ReadFile(fs::path(mgr_->Dir()) / "a.iso");
  const std::string image = testing::ReadFile(ValidImage("b.iso"));
  struct Case {
    std::string what;
    std::unique_ptr<fileapi::Reader> body;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"broken stream", std::make_unique<BrokenReader>(image.substr(0, 70000)), "connection reset"});
  cases.push_back({"not an image", std::make_unique<fileapi::StringReader>("plain text"), "error parsing ISO file"});
  cases.push_back({"no metadata",
                   std::make_unique<fileapi::StringReader>(
                       testing::ReadFile(MakeImage("nometa.iso", {{"readme.txt", "no metadata"}}))),
                   "metadata.json file missing in"});
  cases.push_back({"bad metadata",
                   std::make_unique<fileapi::StringReader>(
                       testing::ReadFile(MakeImage("badmeta.iso", {{std::string(kMetadataFile), "{\"os.name\":"}}))),
                   "malformed metadata opening"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = mgr_->Upload("b.iso", *c.body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    // What the client sent is told from a failure of the server.
    EXPECT_EQ(r.error().Is(ErrNotAnImage), c.what != "broken stream");
    EXPECT_EQ(Listing(), std::set<std::string>{"a.iso"});
  }
  EXPECT_EQ(testing::ReadFile(fs::path(mgr_->Dir()) / "a.iso"), before);
  // The name is free again after a failed upload.
  fileapi::StringReader good(image);
  EXPECT_TRUE(mgr_->Upload("b.iso", good));
}

TEST_F(ImageMgrTest, DeleteDropsTheOpenImage) {
  NewMgr();
  Place(ValidImage("a.iso"), "a.iso");
  auto before = mgr_->GetFileContent("a.iso", kHashed);
  ASSERT_TRUE(before);
  ASSERT_TRUE(mgr_->Delete("a.iso"));
  EXPECT_FALSE(mgr_->IsOpen("a.iso"));
  EXPECT_TRUE(mgr_->GetFileContent("a.iso", kHashed).error().Is(ErrNoImage));
  EXPECT_FALSE(mgr_->Delete("a.iso"));

  // New content under the old name is served, not the deleted file's.
  payload_ = "second image's content";
  fileapi::StringReader body(testing::ReadFile(ValidImage("a2.iso")));
  ASSERT_TRUE(mgr_->Upload("a.iso", body));
  auto after = mgr_->GetFileContent("a.iso", kHashed);
  ASSERT_TRUE(after);
  EXPECT_EQ(Drain(**after), "second image's content");
  EXPECT_EQ(Drain(**before).size(), 200000u);  // the old stream finishes on its own file
}

TEST_F(ImageMgrTest, NewestValidImageAndGoneFiles) {
  NewMgr();
  EXPECT_TRUE(mgr_->GetLegacyMetadata().error().Is(ErrNoImage));
  const fs::path dir = mgr_->Dir();
  const auto t0 = fs::file_time_type::clock::now() - 10h;
  auto place = [&](const fs::path& image, const std::string& name, std::chrono::hours age) {
    Place(image, name);
    fs::last_write_time(dir / name, t0 - age);
  };
  tmp_.Write("junk", "not an image");
  place(tmp_ / "junk", "z-junk", 0h);                                     // newest, but not an image
  place(MakeImage("nometa.iso", {{"readme.txt", "x"}}), "y-nometa", 0h);  // newest, but no metadata
  place(ValidImage("c.iso"), "c.iso", 2h);
  place(ValidImage("d.iso"), "d.iso", 1h);
  place(ValidImage("e.iso"), "e.iso", 1h);  // as new as d.iso: the first name wins
  fs::create_directory(dir / "sub");
  auto meta = mgr_->GetLegacyMetadata();
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Name, "d.iso");
  EXPECT_TRUE(meta->Enabled);
  EXPECT_EQ(meta->SHA256.size(), 64u);

  std::vector<domain::ImageMetadata> records(4);
  records[0].Name = "gone-1.iso";
  records[1].Name = "c.iso";
  records[2].Name = "../c.iso";
  records[3].Name = "gone-2.iso";
  EXPECT_EQ(mgr_->GetFilesNoLongerExists(records), (std::vector<std::string>{"gone-1.iso", "../c.iso", "gone-2.iso"}));
}

}  // namespace
}  // namespace tavrin::offlineupdates::imp
