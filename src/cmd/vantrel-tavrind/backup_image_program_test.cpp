// Server backups and offline images on the running program over loopback
// HTTPS with curl and an administrator signed in through the login route: a
// backup made, polled, downloaded and restored (the process ends with
// status 2 and the restarted server has the archive's state); an image
// uploaded with a multipart PUT and downloaded byte for byte, and refused
// on a full disk.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/hash.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "offlineupdates/testsupport/images.h"
#include "testing/archives.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// curl writing the body to a file: the status and the reply headers.
struct Download {
  int status = 0;
  std::string headers;
};
Download CurlToFile(const Site& s, const std::string& method, const std::string& path, const std::string& token,
                    const fs::path& out) {
  const fs::path head = out.string() + ".headers";
  testing::ChildProcess p({.args = {"curl", "-sS", "--cacert", s.web.cert.string(), "-X", method, "-H",
                                    "Authorization: Bearer " + token, "-D", head.string(), "-o", out.string(), "-w",
                                    "%{http_code}",
                                    util::Sprintf("https://127.0.0.1:%d/tavrin/v1%s", s.port, path)}});
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  return {std::atoi(p.Stdout().c_str()), fs::exists(head) ? testing::ReadFile(head) : ""};
}

std::string Sha256Of(const fs::path& p) {
  auto f = fileapi::Default()->Open(p.string());
  EXPECT_TRUE(f);
  if (!f) return "";
  auto h = fileapi::HexSHA256(f->get());
  (void)(*f)->Close();
  return h.value_or("");
}

class BackupImageProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("curl");
    s_.Write();
    MakeRoot(s_, "Root-pass-1");
    Start();
  }
  void Start() {
    srv_ = std::make_unique<Server>(s_);
    ASSERT_TRUE(srv_->p.WaitForPort(s_.port, 90s)) << srv_->p.Describe();
    admin_ = Login(s_, "root", "Root-pass-1");
    ASSERT_FALSE(admin_.empty());
  }
  std::vector<std::string> Tags() {
    std::vector<std::string> names;
    auto r = Curl(s_, "GET", "/sensor/tag/list", admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    if (const auto* a = r.json.array_if())
      for (const auto& t : *a) names.push_back(t.object_if()->AsString("name"));
    return names;
  }

  Site s_;
  std::unique_ptr<Server> srv_;
  std::string admin_;
};

TEST_F(BackupImageProgram, BackupMadeDownloadedAndRestored) {
  EXPECT_EQ(Curl(s_, "GET", "/server/backup/status", admin_).body, Error("no backup file present"));
  auto posted = Curl(s_, "POST", "/server/backup", admin_);
  ASSERT_EQ(posted.status, 202) << posted.body;
  CurlReply status;
  for (int i = 0; i < 600; ++i) {
    status = Curl(s_, "GET", "/server/backup/status", admin_);
    if (status.status != 202) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status.status, 200) << status.body;

  const fs::path archive = s_.dir / "backup.zip";
  auto got = CurlToFile(s_, "GET", "/server/backup", admin_, archive);
  ASSERT_EQ(got.status, 200);
  EXPECT_THAT(got.headers, HasSubstr("Content-Type: application/zip"));
  EXPECT_THAT(got.headers, HasSubstr(util::Sprintf("Backup-Size: %d", fs::file_size(archive))));
  EXPECT_EQ(testing::ReadFile(archive).substr(0, 2), "PK");

  // A tag made after the backup is gone once the archive is restored.
  auto tag = Curl(s_, "POST", "/sensor/tag", admin_, R"({"name":"after-backup","color-code":"#A0b1C2"})");
  ASSERT_EQ(tag.status, 200) << tag.body;
  EXPECT_THAT(Tags(), ::testing::Contains("after-backup"));

  auto restored = Curl(s_, "POST", "/server/backup/restore", admin_, "", {"file=@" + archive.string()});
  ASSERT_EQ(restored.status, 200) << restored.body;
  for (int i = 0; i < 1200 && srv_->p.Running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(srv_->p.Running()) << "the server did not end";
  EXPECT_EQ(srv_->p.ExitStatus(), std::optional<int>(2)) << srv_->p.Describe();
  // The restore and the exit are in the log.
  const auto messages = LogMessages(srv_->p.Stderr());
  const std::string pending = s_.data + "/restore/backup.zip";
  for (const std::string& line :
       {"restore from " + pending + " started",
        "restore from " + pending + " completed; the server exits with status 2 in 5s to start again on the restored "
                                    "files",
        std::string("exiting with status 2 to start again on the restored files")})
    EXPECT_THAT(messages, ::testing::Contains(line)) << srv_->p.Describe();

  // What a service wrapper does on status 2.
  Start();
  EXPECT_THAT(Tags(), ::testing::Not(::testing::Contains("after-backup")));
  EXPECT_EQ(srv_->Stop(), 0);
}

// Polls the backup status until no build is running.
CurlReply SettledStatus(const Site& s, const std::string& token) {
  CurlReply status;
  for (int i = 0; i < 600; ++i) {
    status = Curl(s, "GET", "/server/backup/status", token);
    if (status.status != 202) break;
    std::this_thread::sleep_for(100ms);
  }
  return status;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The backup directory keeps one archive: a previous archive that cannot
// be removed (here a directory with something in it has taken its place)
// fails the build, the status route reports the failure, and the new
// archive is gone again. A build that never finished is removed at the
// next start and is never the current backup.
TEST_F(BackupImageProgram, ThePreviousArchiveMustGoAndUnfinishedOnesAreNoBackup) {
  ASSERT_EQ(Curl(s_, "POST", "/server/backup", admin_).status, 202);
  ASSERT_EQ(SettledStatus(s_, admin_).status, 200);
  const fs::path dir = fs::path(s_.data) / "backup";
  const auto first = Names(dir);
  ASSERT_EQ(first.size(), 1u);
  const fs::path previous = dir / first[0];
  const std::string archive = testing::ReadFile(previous);
  fs::remove(previous);
  fs::create_directories(previous / "held");
  std::this_thread::sleep_for(1100ms);  // the next archive's name is of a later second

  ASSERT_EQ(Curl(s_, "POST", "/server/backup", admin_).status, 202);
  auto failed = SettledStatus(s_, admin_);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Error("An error occurred. Check the application logs for details."));
  EXPECT_EQ(Names(dir), first) << "no second archive";
  EXPECT_THAT(LogMessages(srv_->p.Stderr()),
              ::testing::Contains(::testing::StartsWith("getServerBackup: failed to remove previous backup " +
                                                        previous.string() + ": ")));

  // An unfinished build's archive, valid as it is, left behind by a process
  // that ended during the build.
  EXPECT_EQ(srv_->Stop(), 0);
  fs::remove_all(previous);
  s_.dir.Write("data/backup/tmp_backup_4711.zip", archive);
  Start();
  EXPECT_EQ(Curl(s_, "GET", "/server/backup/status", admin_).body, Error("no backup file present"));
  EXPECT_TRUE(Names(dir).empty());
  EXPECT_EQ(srv_->Stop(), 0);
}

// A restore that fails and cannot put the previous files back: the time
// series directory is kept inside the file-content directory, so the
// rename that would put it back finds its parent set aside (and the
// archive's metrics tree reaches outside its directory, which fails the
// unpacking). The server ends with status 1 naming what stays set aside,
// rather than go on serving a mix of both states.
TEST_F(BackupImageProgram, ARestoreThatCannotPutThePreviousFilesBackStopsTheServer) {
  EXPECT_EQ(srv_->Stop(), 0);
  const std::string metrics = s_.data + "/file-content/metrics";
  fs::create_directories(metrics);
  s_.extra.Set("metrics-config", vxjson::JSONValue(vxjson::JSONObject{
                                     {"storage-disabled", vxjson::JSONValue(true)},
                                     {"metrics-path", vxjson::JSONValue(metrics)}}));
  s_.Write();
  Start();
  const fs::path archive = s_.dir.Write(
      "mixed.zip", testing::Zip({{"info.json", R"({"backup-version": 0, "sensor-schema": 1})"},
                                 {"admin", "x"},
                                 {"secrets", "x"},
                                 {"sensor-catalog", "x"},
                                 {"metrics/../../outside", "x"}}));
  auto restored = Curl(s_, "POST", "/server/backup/restore", admin_, "", {"file=@" + archive.string()});
  ASSERT_EQ(restored.status, 200) << restored.body;
  for (int i = 0; i < 1200 && srv_->p.Running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(srv_->p.Running()) << "the server did not end";
  EXPECT_EQ(srv_->p.ExitStatus(), std::optional<int>(1)) << srv_->p.Describe();
  const std::string stranded = metrics + ".save";
  EXPECT_THAT(LogMessages(srv_->p.Stderr()),
              ::testing::Contains(::testing::AllOf(
                  ::testing::HasSubstr("the server stops with status 1 rather than run on a mixed data directory"),
                  ::testing::HasSubstr(stranded + " stay set aside"))))
      << srv_->p.Describe();
  EXPECT_TRUE(fs::exists(stranded));
}

// A clone takes the archive's settings and leaves its sensors out: a tag
// of the archive stays, its registered sensor is gone.
TEST_F(BackupImageProgram, CloneRestoresTheSettingsOnly) {
  auto tag = Curl(s_, "POST", "/sensor/tag", admin_, R"({"name":"in-archive","color-code":"#A0b1C2"})");
  ASSERT_EQ(tag.status, 200) << tag.body;
  auto sensor = Curl(s_, "POST", "/sensor/catalog", admin_, R"({"name":"edge-1","provider":"TETHERED"})");
  ASSERT_EQ(sensor.status, 200) << sensor.body;
  auto sensors = [&] { return Curl(s_, "GET", "/sensor/catalog", admin_).body; };
  ASSERT_THAT(sensors(), HasSubstr("edge-1"));
  ASSERT_EQ(Curl(s_, "POST", "/server/backup", admin_).status, 202);
  for (int i = 0; i < 600 && Curl(s_, "GET", "/server/backup/status", admin_).status == 202; ++i)
    std::this_thread::sleep_for(100ms);
  const fs::path archive = s_.dir / "clone.zip";
  ASSERT_EQ(CurlToFile(s_, "GET", "/server/backup", admin_, archive).status, 200);

  auto cloned = Curl(s_, "POST", "/server/backup/clone", admin_, "", {"file=@" + archive.string()});
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  for (int i = 0; i < 1200 && srv_->p.Running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(srv_->p.Running()) << "the server did not end";
  EXPECT_EQ(srv_->p.ExitStatus(), std::optional<int>(2)) << srv_->p.Describe();
  Start();
  EXPECT_THAT(Tags(), ::testing::Contains("in-archive"));
  EXPECT_THAT(sensors(), ::testing::Not(HasSubstr("edge-1")));
  EXPECT_EQ(srv_->Stop(), 0);
}

TEST_F(BackupImageProgram, ImageUploadedAndDownloadedWhole) {
  TAVRIN_REQUIRE_PROGRAM("xorriso");
  // An image of some size, its payload not compressible.
  std::string payload(48 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= payload.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(payload.data() + i, &x, 8);
  }
  auto made = offlineupdates::testsupport::MakeImage(
      s_.dir, "big.iso",
      {{"offline_update_metadata.json", offlineupdates::testsupport::Metadata("4.2")}, {"payload.bin", payload}});
  ASSERT_TRUE(made) << made.error().Message();
  payload.clear();
  payload.shrink_to_fit();

  auto up = Curl(s_, "PUT", "/sensor-update/images", admin_, "", {"note=first a text part", "file=@" + made->string()});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.Text("name"), "big.iso");
  EXPECT_EQ(up.Text("sha256"), Sha256Of(*made));

  const fs::path back = s_.dir / "back.iso";
  auto got = CurlToFile(s_, "GET", "/sensor-update/images/big.iso", admin_, back);
  ASSERT_EQ(got.status, 200);
  EXPECT_THAT(got.headers, HasSubstr("Content-Type: application/x-iso9660-image"));
  EXPECT_EQ(fs::file_size(back), fs::file_size(*made));
  EXPECT_EQ(Sha256Of(back), Sha256Of(*made));

  auto on = Curl(s_, "PATCH", "/sensor-update/images/big.iso/activate", admin_);
  EXPECT_EQ(on.status, 200) << on.body;
  auto list = Curl(s_, "GET", "/sensor-update/images/metadata", admin_);
  EXPECT_THAT(list.type, HasSubstr("schema=collection"));
  EXPECT_THAT(list.body, HasSubstr("\"enabled\":true"));
  EXPECT_EQ(Curl(s_, "DELETE", "/sensor-update/images/big.iso", admin_).status, 200);
  EXPECT_EQ(srv_->Stop(), 0);
}

// An image whose metadata names no creation date is listed with the time
// of its upload; a stored date that does not read is reported and hides
// neither that image nor the others, nor the enabled image's reads.
TEST_F(BackupImageProgram, UndatedImagesAndUnreadableDates) {
  TAVRIN_REQUIRE_PROGRAM("xorriso");
  const auto made = [&](const std::string& name, const std::string& metadata) {
    auto image = offlineupdates::testsupport::MakeImage(s_.dir, name, {{"offline_update_metadata.json", metadata}});
    EXPECT_TRUE(image) << image.error().Message();
    return image ? image->string() : std::string();
  };
  const auto before = std::chrono::system_clock::now() - 1s;
  auto dated = Curl(s_, "PUT", "/sensor-update/images", admin_, "",
                    {"file=@" + made("dated.iso", offlineupdates::testsupport::Metadata("4.2"))});
  ASSERT_EQ(dated.status, 200) << dated.body;
  EXPECT_EQ(dated.Text("creation_date"), "2026-01-05T08:00:00Z");
  auto undated = Curl(s_, "PUT", "/sensor-update/images", admin_, "",
                      {"file=@" + made("undated.iso", R"({"os.name":"sensor-os","os.version":"4.3"})")});
  ASSERT_EQ(undated.status, 200) << undated.body;
  auto taken = util::ParseRFC3339(undated.Text("creation_date"));
  ASSERT_TRUE(taken) << undated.body;
  EXPECT_GE(*taken, before) << "the upload time, not the zero time";
  EXPECT_LE(*taken, std::chrono::system_clock::now() + 1s);
  EXPECT_TRUE(srv_->p.WaitForOutput("offline image undated.iso names no creation_date", 10s)) << srv_->p.Describe();
  ASSERT_EQ(Curl(s_, "PATCH", "/sensor-update/images/undated.iso/activate", admin_).status, 200);
  EXPECT_EQ(srv_->Stop(), 0);

  // A date the store cannot read back (written by another tool, or an old
  // release): the list and the enabled image still answer.
  Exec(s_.data + "/sensor-catalog", "UPDATE OfflineImage SET CreationDate = 'some day' WHERE Name = 'undated.iso'");
  Start();
  auto list = Curl(s_, "GET", "/sensor-update/images/metadata", admin_);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_NE(list.json.array_if(), nullptr) << list.body;
  std::map<std::string, std::string> dates;
  for (const auto& image : *list.json.array_if())
    dates[image.object_if()->AsString("name")] = image.object_if()->AsString("creation_date");
  EXPECT_EQ(dates.size(), 2u) << list.body;
  EXPECT_EQ(dates["dated.iso"], "2026-01-05T08:00:00Z");
  EXPECT_TRUE(dates.contains("undated.iso")) << list.body;
  EXPECT_EQ(Curl(s_, "GET", "/sensor-update/images/metadata", admin_).status, 200);
  EXPECT_EQ(Curl(s_, "PATCH", "/sensor-update/images/undated.iso/activate", admin_).status, 200)
      << "the enabled image is read again";
  EXPECT_EQ(srv_->Stop(), 0);
  size_t told = 0;
  for (const auto& line : LogMessages(srv_->p.Stderr()))
    if (line.find("offline image undated.iso: its creation date \"some day\" does not read") != std::string::npos) ++told;
  EXPECT_EQ(told, 1u) << "reported once, however often it is read";
}

// The server's resident size in KiB: now (VmRSS) or its peak (VmHWM).
int64_t StatusKiB(pid_t pid, std::string_view field) {
  const std::string status = testing::ReadFile(util::Sprintf("/proc/%d/status", pid));
  const size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + field.size() + 1);
}

// A multi-gigabyte image streamed in and out of the program without its
// memory growing. Run by hand with TAVRIN_LARGE_IMAGE_MB (4096 for the
// release check); it needs about twice that much free disk.
class LargeImageProgram : public BackupImageProgram {
 protected:
  void SetUp() override {
    const char* mb = std::getenv("TAVRIN_LARGE_IMAGE_MB");
    if (!mb || std::atoll(mb) <= 0) GTEST_SKIP() << "set TAVRIN_LARGE_IMAGE_MB to run it";
    TAVRIN_REQUIRE_PROGRAM("xorriso");
    bytes_ = static_cast<uint64_t>(std::atoll(mb)) << 20;
    BackupImageProgram::SetUp();
  }
  uint64_t bytes_ = 0;
};

TEST_F(LargeImageProgram, StreamedBothWaysInFlatMemory) {
  const uint64_t bytes = bytes_;
  const fs::path src = s_.dir / "src-large";
  fs::create_directories(src);
  s_.dir.Write("src-large/offline_update_metadata.json", offlineupdates::testsupport::Metadata("4.2"));
  {
    std::ofstream out(src / "payload.bin", std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 88172645463325252ull;
    for (uint64_t done = 0; done < bytes; done += block.size() * 8) {
      for (auto& v : block) x ^= x << 13, x ^= x >> 7, x ^= x << 17, v = x;
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, bytes - done)));
    }
    ASSERT_TRUE(out.good());
  }
  const fs::path image = s_.dir / "large.iso";
  ASSERT_EQ(offlineupdates::testsupport::MakeImageFromDir(src, image), "");
  fs::remove_all(src);
  const std::string want = Sha256Of(image);

  // The peak is measured from here: start-up's own is not the upload's.
  const pid_t pid = srv_->p.pid();
  std::ofstream(util::Sprintf("/proc/%d/clear_refs", pid)) << "5";
  const int64_t idle = StatusKiB(pid, "VmRSS");
  auto up = Curl(s_, "PUT", "/sensor-update/images", admin_, "", {"file=@" + image.string()});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.Text("sha256"), want);
  const int64_t peak = StatusKiB(pid, "VmHWM");
  EXPECT_LE(peak - idle, 64 << 10) << "idle " << idle << " KiB, peak " << peak << " KiB";
  fs::remove(image);

  const fs::path back = s_.dir / "large-back.iso";
  auto got = CurlToFile(s_, "GET", "/sensor-update/images/large.iso", admin_, back);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Sha256Of(back), want);
  fs::remove(back);
  EXPECT_EQ(Curl(s_, "DELETE", "/sensor-update/images/large.iso", admin_).status, 200);
  EXPECT_EQ(srv_->Stop(), 0);
}

// Restore uploads stay under the request-body limit, image uploads are
// exempt from it.
TEST(BackupImageLimits, RestoreOverTheBodyLimitImageUploadExempt) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  TAVRIN_REQUIRE_PROGRAM("xorriso");
  Site s;
  s.extra = vxjson::JSONObject::New();
  s.extra.Set("web-req-size-limit", vxjson::JSONValue(int64_t{1} << 20));
  s.Write();
  MakeRoot(s, "Root-pass-1");
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  const std::string admin = Login(s, "root", "Root-pass-1");
  const fs::path big = s.dir.Write("big.zip", std::string(3 << 20, 'z'));
  auto refused = Curl(s, "POST", "/server/backup/restore", admin, "", {"file=@" + big.string()});
  EXPECT_EQ(refused.status, 413) << refused.body;
  EXPECT_TRUE(fs::is_empty(fs::path(s.data) / "restore")) << "a refused upload left a file";
  auto image = offlineupdates::testsupport::MakeImage(
      s.dir, "img.iso", {{"offline_update_metadata.json", offlineupdates::testsupport::Metadata("4.2")},
                         {"payload.bin", std::string(3 << 20, 'p')}});
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(Curl(s, "PUT", "/sensor-update/images", admin, "", {"file=@" + image->string()}).status, 200);
  EXPECT_EQ(srv.Stop(), 0);
}

// The image directory on a 64 MB file system of its own (a tmpfs mounted in
// the server's private mount namespace, gone with it): an image larger than
// that is refused 507 and leaves nothing behind.
TEST(BackupImageFullDisk, ImageUploadOnAFullDisk) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  TAVRIN_REQUIRE_PROGRAM("xorriso");
  TAVRIN_REQUIRE_PROGRAM("unshare");
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the 64 MB image directory needs root";
  Site s;
  s.Write();
  MakeRoot(s, "Root-pass-1");
  const fs::path images = fs::path(s.data) / "offline-updates";
  fs::create_directories(images);
  auto made = offlineupdates::testsupport::MakeImage(
      s.dir, "big.iso",
      {{"offline_update_metadata.json", offlineupdates::testsupport::Metadata("4.2")},
       {"payload.bin", std::string(80 << 20, 'p')}});
  ASSERT_TRUE(made) << made.error().Message();
  testing::ChildProcess srv({.args = {"unshare", "--mount", "sh", "-c",
                                      "mount -t tmpfs -o size=64m tmpfs '" + images.string() + "' && exec '" +
                                          Program() + "' -c '" + s.conf + "' service-process-exec"}});
  ASSERT_TRUE(srv.WaitForPort(s.port, 90s)) << srv.Describe();
  const std::string admin = Login(s, "root", "Root-pass-1");
  auto up = Curl(s, "PUT", "/sensor-update/images", admin, "", {"file=@" + made->string()});
  EXPECT_EQ(up.status, 507) << up.body;
  EXPECT_EQ(up.body, Error("disk out of space"));
  auto list = Curl(s, "GET", "/sensor-update/images/metadata", admin);
  EXPECT_EQ(list.body, "[]\n");
  // A small image still fits afterwards: the failed one left no file.
  auto small = offlineupdates::testsupport::MakeImage(
      s.dir, "small.iso", {{"offline_update_metadata.json", offlineupdates::testsupport::Metadata("4.3")},
                           {"payload.bin", std::string(40 << 20, 's')}});
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(Curl(s, "PUT", "/sensor-update/images", admin, "", {"file=@" + small->string()}).status, 200);
  ::kill(srv.pid(), SIGTERM);
  EXPECT_EQ(srv.Wait(), 0) << srv.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
