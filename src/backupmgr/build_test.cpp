/*
 * Tests building a backup against a real server state on disk, and the checks and defaults of the
 * configuration. The build tests run a Worker on the fixture's configuration, then read the
 * archive back through libzip or look at what is left in the backup directory. Failures are
 * provoked by removing a directory, closing a database, using a PostgreSQL one or swapping the
 * global filer. The clock and the filer are process-wide, so the fixture puts both back after each
 * test.
 */
#include <stdlib.h>
#include <time.h>
#include <zip.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backupmgr/backupmgr.h"
#include "backupmgr/testsupport/server.h"
#include "lib/fileapi/fileapi.h"
#include "lib/sql/testsupport/postgres.h"
#include "sensordb/sensordb.h"
#include "testing/testing.h"

namespace tavrin::backupmgr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ZipEntry {
  std::string name;
  int method = -1;
  uint8_t opsys = 0xff;
  uint32_t attr = 0;
  int extra_fields = 0;
  std::string content;
};

// The entries through libzip, in archive order.
std::vector<ZipEntry> ReadZip(const fs::path& p) {
  std::vector<ZipEntry> out;
  int err = 0;
  // ZIP_CHECKCONS makes libzip compare the local headers with the central directory and refuse an
  // archive where they disagree. A refused archive fails the test and gives an empty list.
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "libzip error " << err;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    zip_file_get_external_attributes(z, i, 0, &e.opsys, &e.attr);
    // Extra fields are stored separately in the central directory and in the local header, so both
    // places are counted.
    e.extra_fields =
        zip_file_extra_fields_count(z, i, ZIP_FL_CENTRAL) + zip_file_extra_fields_count(z, i, ZIP_FL_LOCAL);
    e.content.resize(st.size);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    // Directory entries and empty files have nothing to read.
    if (st.size > 0) {
      EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size));
    }
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> n;
  for (const auto& e : entries) n.push_back(e.name);
  return n;
}

// The local zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A variable that was not set before is removed rather than set to an empty string, which would
  // select a zone of its own. tzset is needed for the C library to notice the change.
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The 700 ms are there to show that the build drops fractions of a second.
util::TimePoint FixedNow() {
  // 01:00:00.7 UTC on 2026-12-17.
  return util::TimePoint(std::chrono::seconds(1797469200)) + std::chrono::milliseconds(700);
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_now_ = timeNow; }
  void TearDown() override {
    timeNow = saved_now_;
    // Needed when a test leaves early: filer could otherwise go on pointing at an object that died
    // with the test.
    filer = fileapi::Default();
  }
  // Directory order is unspecified, so this suits checks that expect one name or none.
  std::vector<std::string> BackupDirNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config_.BackupPath)) names.push_back(e.path().filename().string());
    return names;
  }

  testsupport::ServerState state_;
  // Initialised from state_, so it must stay declared after it.
  Config config_ = state_.config();
  util::TimePoint (*saved_now_)() = nullptr;
};

TEST_F(BuildTest, FreshServerArchiveHoldsTheFourEntriesAndTheMetricsTree) {
  // POSIX zone names of this form have the sign reversed: GMT-1 is UTC+1. The clock's 01:00:00.7
  // UTC therefore appears as 02:00:00+01:00 in the info entry checked below.
  ScopedTZ tz("Etc/GMT-1");  // one hour east of UTC
  timeNow = FixedNow;
  Worker w(config_);
  auto md = w.BuildBackup();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_THAT(md->FileName, StartsWith("tmp_backup_"));
  EXPECT_TRUE(md->FileName.ends_with(".zip"));
  const fs::path archive = fs::path(config_.BackupPath) / md->FileName;
  EXPECT_EQ(md->BackupSize, static_cast<int64_t>(fs::file_size(archive)));
  EXPECT_EQ(md->CreationDate, std::chrono::floor<std::chrono::seconds>(FixedNow()));
  // Only the archive remains: the database copies are gone.
  EXPECT_THAT(BackupDirNames(), ElementsAre(md->FileName));

  auto entries = ReadZip(archive);
  EXPECT_THAT(Names(entries), ElementsAre("info.json", "admin", "secrets", "sensor-catalog", "metrics/data/",
                                          "metrics/data/_series/", "metrics/data/_series/00/",
                                          "metrics/data/_series/00/0000", "metrics/meta/", "metrics/meta/meta.db"));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // Directories are stored and files deflated. The checks below want DOS as the host system with
    // attributes of zero, so no Unix file modes enter the archive.
    EXPECT_EQ(e.method, e.name.ends_with("/") ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
    EXPECT_EQ(e.opsys, ZIP_OPSYS_DOS);
    EXPECT_EQ(e.attr, 0u);
    EXPECT_EQ(e.extra_fields, 0);
    if (e.name.ends_with("/")) {
      EXPECT_EQ(e.content, "");
    }
  }
  // Counted the same way as in the build, so the expected text follows when a migration is added.
  const int64_t steps =
      static_cast<int64_t>(sensordb::DBMigrations(state_.sensor_db().GetCrypter(), state_.sensor_db().Config()).size());
  EXPECT_EQ(entries[0].content, "{\n    \"backup-version\": 0,\n    \"sensor-schema\": " + std::to_string(steps) +
                                    ",\n    \"creation-date\": \"2026-12-17T02:00:00+01:00\"\n}\n");
  EXPECT_EQ(entries[2].content, testing::ReadFile(config_.SecretsPath));
  // Entry 7 is metrics/data/_series/00/0000 in the order checked above; a new entry before it
  // shifts the index.
  EXPECT_EQ(entries[7].content, "series");

  // The database entries are whole SQLite databases holding the live rows.
  state_.dir().Write("out/admin", entries[1].content);
  EXPECT_THAT(testsupport::ServerState::Texts((state_.dir() / "out/admin").string(), "SELECT name FROM users"),
              ElementsAre("alice"));
  EXPECT_THAT(testsupport::ServerState::Texts((state_.dir() / "out/admin").string(), "PRAGMA integrity_check"),
              ElementsAre("ok"));
  state_.dir().Write("out/sensor", entries[3].content);
  EXPECT_THAT(testsupport::ServerState::Texts((state_.dir() / "out/sensor").string(), "PRAGMA integrity_check"),
              ElementsAre("ok"));

  const std::string info = testing::Shell("zipinfo -v '" + archive.string() + "'");
  EXPECT_THAT(info, ::testing::Not(HasSubstr("extra field contains")));
  EXPECT_THAT(info, ::testing::Not(HasSubstr("Unix file attributes")));
}

TEST_F(BuildTest, SubdirectoryEntryComesBeforeItsFiles) {
  // Write takes its path relative to the state directory, so the configured path is converted
  // first.
  state_.dir().Write(fs::relative(fs::path(config_.BundlesPath) / "sub/b.tar.gz", state_.dir().path()).string(),
                     "bundle");
  state_.dir().Write(fs::relative(fs::path(config_.FileContentPath) / "abc", state_.dir().path()).string(), "blob");
  Worker w(config_);
  auto md = w.BuildBackup();
  ASSERT_TRUE(md) << md.error().Message();
  auto names = Names(ReadZip(fs::path(config_.BackupPath) / md->FileName));
  // Bundles and file content are zipped last, so their entries end the list. The root directories
  // get no entry of their own: "bundle-files/sub/" appears but "bundle-files/" does not.
  std::vector<std::string> tail(names.end() - 3, names.end());
  EXPECT_THAT(tail, ElementsAre("bundle-files/sub/", "bundle-files/sub/b.tar.gz", "file-content/abc"));
}

// The metrics tree is zipped after the info entry, both databases and the secrets, so the empty
// directory at the end shows that a partly filled archive and the database copies are all gone.
TEST_F(BuildTest, MissingMetricsDirectoryFailsAndLeavesNoArchive) {
  fs::remove_all(config_.MetricsPath);
  Worker w(config_);
  auto md = w.BuildBackup();
  ASSERT_FALSE(md);
  EXPECT_THAT(md.error().Message(), StartsWith("failed to backup " + config_.MetricsPath + ": "));
  EXPECT_THAT(BackupDirNames(), ::testing::IsEmpty());
}

// Files of the build that refuse the zip's central directory (the writes of
// its close), or their own close.
class FailingFiler : public fileapi::StdLib {
 public:
  enum class Fault { kCentralDirectory, kClose };
  explicit FailingFiler(Fault f) : fault_(f) {}
  // Only the archive itself is wrapped. The temporary database copies, created under the names
  // "admin" and "sensor-catalog", keep working, so the build gets as far as the fault under test.
  util::Result<std::unique_ptr<fileapi::File>> CreateTemp(const std::string& dir, const std::string& pattern) override {
    auto f = StdLib::CreateTemp(dir, pattern);
    if (!f || !pattern.starts_with("tmp_backup_")) return f;
    return std::unique_ptr<fileapi::File>(new Faulty(std::move(*f), fault_));
  }

 private:
  class Faulty : public fileapi::File {
   public:
    Faulty(std::unique_ptr<fileapi::File> f, Fault fault) : f_(std::move(f)), fault_(fault) {}
    util::Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
    util::Result<size_t> Write(std::string_view d) override {
      // These four bytes are the signature of a central directory header in the zip format. The
      // fault triggers only if the writer begins a Write call with such a header, so it depends on
      // how the zip writer splits its output.
      if (fault_ == Fault::kCentralDirectory && d.starts_with(std::string_view("PK\x01\x02", 4)))
        return util::Fail("no space left on device");
      return f_->Write(d);
    }
    util::Status Close() override {
      // The real file is closed even when an error is to be reported, so the descriptor is not
      // leaked.
      auto st = f_->Close();
      if (fault_ == Fault::kClose) return util::Fail("input/output error");
      return st;
    }
    util::Result<fileapi::FileStat> Stat() override { return f_->Stat(); }
    const std::string& Name() const override { return f_->Name(); }
    util::Result<size_t> ReadAt(std::span<char> b, int64_t o) override { return f_->ReadAt(b, o); }

   private:
    std::unique_ptr<fileapi::File> f_;
    Fault fault_;
  };
  Fault fault_;
};

TEST_F(BuildTest, FailedFinishOrCloseFailsTheBuildAndRemovesTheArchive) {
  const struct {
    FailingFiler::Fault fault;
    std::string message;
  } cases[] = {
      {FailingFiler::Fault::kCentralDirectory, "no space left on device"},
      {FailingFiler::Fault::kClose, "input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FailingFiler f(c.fault);
    filer = &f;
    Worker w(config_);
    auto md = w.BuildBackup();
    // Put back before the assertions, since ASSERT_FALSE may leave the test while f, which filer
    // points to, goes out of scope.
    filer = fileapi::Default();
    ASSERT_FALSE(md);
    EXPECT_THAT(md.error().Message(), HasSubstr(c.message));
    EXPECT_THAT(BackupDirNames(), ::testing::IsEmpty());
  }
}

// The info entry is already written when the copy of the admin database fails, so an archive with
// one entry has to be removed.
TEST_F(BuildTest, ClosedAdminDatabaseFailsTheAdminEntry) {
  state_.admin().Close();
  Worker w(config_);
  auto md = w.BuildBackup();
  ASSERT_FALSE(md);
  EXPECT_THAT(md.error().Message(), StartsWith("failed to backup admin: "));
  EXPECT_THAT(BackupDirNames(), ::testing::IsEmpty());
}

// The online copy needs SQLite connections: a user store in PostgreSQL
// fails every build at its entry.
TEST_F(BuildTest, UserStoreInPostgreSQLFailsTheAdminEntry) {
  sql::testsupport::PostgresPeer pg;
  TAVRIN_START_PEER(pg);
  auto users = pg.NewDatabase("users");
  ASSERT_TRUE(users) << users.error().Message();
  // The configuration holds a plain pointer, so users must outlive the build.
  config_.AdminDB = users->get();
  Worker w(config_);
  auto md = w.BuildBackup();
  ASSERT_FALSE(md);
  EXPECT_THAT(md.error().Message(), StartsWith("failed to backup admin: "));
  EXPECT_THAT(BackupDirNames(), ::testing::IsEmpty());
  (*users)->Close();
}

// Each case changes one field of a fresh copy of a valid configuration, so the message can come
// only from that change. In the last case a regular file stands where a parent directory is
// needed, so creating the directory fails.
TEST_F(BuildTest, ValidateNamesTheMissingPiece) {
  state_.dir().Write("plainfile", "x");
  const struct {
    std::string name;
    std::function<void(Config&)> change;
    std::string message;
  } cases[] = {
      {"secrets", [](Config& c) { c.SecretsPath.clear(); }, "secrets file location not specified"},
      {"metrics", [](Config& c) { c.MetricsPath.clear(); }, "metrics path location not specified"},
      {"sensor db", [](Config& c) { c.SensorDB = nullptr; }, "sensor-catalog database not specified"},
      {"admin db", [](Config& c) { c.AdminDB = nullptr; }, "admin database not specified"},
      {"backup dir", [&](Config& c) { c.BackupPath = (state_.dir() / "plainfile/backup").string(); },
       "failed to create " + (state_.dir() / "plainfile/backup").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config_;
    c.change(cfg);
    auto st = cfg.Validate();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.message));
  }
  // A backup directory that does not exist yet is no error: Validate creates it, with its missing
  // parent, and tests writing with a file it removes again.
  Config fresh = config_;
  fresh.BackupPath = (state_.dir() / "new/backup").string();
  ASSERT_TRUE(fresh.Validate());
  EXPECT_TRUE(fs::is_directory(fresh.BackupPath));
  EXPECT_TRUE(fs::is_empty(fresh.BackupPath));  // the probe file is gone
}

TEST(ConfigTest, SetDefaultPathFillsOnlyEmptyPaths) {
  Config c;
  c.RestorePath = "/keep";
  // The doubled and trailing slashes of the data directory are cleaned up, so "/data//x/" gives
  // "/data/x/backup". RestorePath was set beforehand and stays as it is.
  c.SetDefaultPath("/data//x/");
  EXPECT_EQ(c.BackupPath, "/data/x/backup");
  EXPECT_EQ(c.RestorePath, "/keep");
  EXPECT_EQ(c.ClonePath, "/data/x/clone");
}

}  // namespace
}  // namespace tavrin::backupmgr
