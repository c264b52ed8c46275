/*
 * Runs backup validation, discovery, upload, restore and sensor pruning against real files and
 * SQLite databases held by a ServerState. Archives come from two sources: small hand-made zips for
 * the checks that look at entry names and info.json, and Worker::BuildBackup for the tests that
 * unpack. The restore tests follow one order: build the archive, change the live state, run
 * Restore, then tell old from new by the markers left behind. Failures are injected by pointing
 * the shared filer and zipper at objects local to a test, and the base fixture sets both back
 * afterwards.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backupmgr/backupmgr.h"
#include "backupmgr/testsupport/server.h"
#include "lib/archive/zip.h"
#include "sensordb/sensordb.h"
#include "testing/archives.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::backupmgr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::ServerState;

// A missing directory yields the same empty list as an empty one, so IsEmpty on the result does
// not prove that the directory exists. The names are sorted because directory_iterator gives no
// order, and ElementsAre compares by position.
std::vector<std::string> DirNames(const fs::path& d) {
  std::vector<std::string> names;
  if (!fs::exists(d)) return names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RestoreTest : public ::testing::Test {
 protected:
  // filer and zipper outlive a single test, and some tests aim them at objects on their own stack.
  // GoogleTest runs TearDown even after a failed ASSERT has left the test body early, so the next
  // test does not start with a dangling pointer.
  void TearDown() override {
    filer = fileapi::Default();
    zipper = &archive::DefaultZipper();
  }

  // The number of migrations serves as the current schema number: an archive with this value is
  // accepted and one with a value higher by one is refused. Reading it from the migration list
  // keeps the tests valid when a migration is added.
  int64_t Steps() {
    return static_cast<int64_t>(
        sensordb::DBMigrations(state_.sensor_db().GetCrypter(), state_.sensor_db().Config()).size());
  }
  // An archive with the three single entries and the given "info.json"
  // (none when empty), without some entry when named.
  fs::path MakeArchive(const std::string& name, const std::string& info, const std::string& without = "") {
    // The entries hold just "x", which is no database, so these archives suit checks on entry
    // names and info.json but not a test that opens what it unpacked. The name may contain a
    // subdirectory, as in "found/a.zip".
    std::vector<testing::ArchiveMember> members;
    if (!info.empty()) members.push_back({"info.json", info});
    for (const char* e : {"admin", "secrets", "sensor-catalog"})
      if (e != without) members.push_back({e, "x"});
    return state_.dir().Write(name, testing::Zip(members));
  }
  // The text is joined without escaping, so the date must not contain quotes or backslashes.
  // InfoWith(0, 3) gives {"backup-version": 0, "sensor-schema": 3, "creation-date":
  // "2026-12-17T10:00:00Z"}.
  std::string InfoWith(int64_t version, int64_t schema, const std::string& date = "2026-12-17T10:00:00Z") {
    return "{\"backup-version\": " + std::to_string(version) + ", \"sensor-schema\": " + std::to_string(schema) +
           ", \"creation-date\": \"" + date + "\"}";
  }
  // A real archive of the state as it is now.
  fs::path BuildArchive() {
    // The archive lands in BackupPath. Tests copy it into RestorePath or ClonePath before calling
    // Restore, because a restore empties the directory its input came from.
    Worker w(config_);
    auto md = w.BuildBackup();
    EXPECT_TRUE(md) << md.error().Message();
    return fs::path(config_.BackupPath) / md->FileName;
  }

  ServerState state_;
  // Initialised from state_, so it has to be declared after it: members are constructed in
  // declaration order.
  Config config_ = state_.config();
};

// The accepted rows set the limits: an older schema passes, and so does an info.json without a
// backup-version key, while version 1 and a schema one step ahead are refused. The refused rows
// pin the exact message, so rewording an error in validateBackup breaks this table.
TEST_F(RestoreTest, ValidateBackupCases) {
  const int64_t steps = Steps();
  const struct {
    std::string name;
    std::string info;
    std::string without;
    std::string error;  // "" accepted
  } cases[] = {
      {"current", InfoWith(0, steps), "", ""},
      {"older schema", InfoWith(0, steps - 5), "", ""},
      {"no version key", "{\"sensor-schema\": 3}", "", ""},
      {"newer schema", InfoWith(0, steps + 1), "", ErrIncorrectSchema.Message()},
      {"version 1", InfoWith(1, steps), "", ErrIncorrectVersion.Message()},
      {"no secrets", InfoWith(0, steps), "secrets", "secrets missing in backup file %p"},
      {"no admin", InfoWith(0, steps), "admin", "admin missing in backup file %p"},
      {"no info", "", "", "%p missing info.json"},
      {"broken info", "{\"backup-version\": ", "", "%p contains invalid info.json"},
      {"info not an object", "[1]", "", "%p contains invalid info.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = MakeArchive("v.zip", c.info, c.without);
    auto info = validateBackup(p.string(), state_.sensor_db());
    if (c.error.empty()) {
      EXPECT_TRUE(info) << info.error().Message();
      // An accepted result carries no error, so the checks below, which read info.error(), must
      // not be reached.
      continue;
    }
    ASSERT_FALSE(info);
    std::string want = c.error;
    // "%p" stands for the archive path, which is not known when the table is built. For the row
    // without secrets, the two characters at the end of "secrets missing in backup file %p" are
    // replaced by the full path of v.zip. The rows that use a shared error's message have no "%p"
    // and stay as they are.
    if (auto at = want.find("%p"); at != std::string::npos) want.replace(at, 2, p.string());
    EXPECT_EQ(info.error().Message(), want);
  }
  state_.dir().Write("notzip.zip", "plain text");
  auto bad = validateBackup((state_.dir() / "notzip.zip").string(), state_.sensor_db());
  ASSERT_FALSE(bad);
  // Just the start of the message is compared; the text after the path is left open.
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("failed to open " + (state_.dir() / "notzip.zip").string()));
}

TEST_F(RestoreTest, FindBackupKeepsTheNewestValidArchive) {
  const fs::path dir = state_.dir() / "found";
  // This creates the search directory and, inside it, a directory whose name ends in ".zip". The
  // search must pass over it rather than fail or pick it.
  fs::create_directories(dir / "dir.zip");
  const int64_t steps = Steps();
  MakeArchive("found/a.zip", InfoWith(0, steps, "2026-01-01T00:00:00Z"));
  MakeArchive("found/b.zip", InfoWith(0, steps, "2026-01-01T00:00:00Z"));      // same date: a.zip stays best
  MakeArchive("found/c.ZIP", InfoWith(0, steps, "2027-01-01T00:00:00Z"));      // not ".zip"
  MakeArchive("found/d.zip", InfoWith(0, steps + 1, "2028-01-01T00:00:00Z"));  // invalid
  // Has to exist before FindBackup runs, or the message about d.zip would not be captured.
  testing::LogCapture logs;
  auto md = FindBackup(dir.string(), state_.sensor_db());
  ASSERT_TRUE(md) << md.error().Message();
  ASSERT_TRUE(md->has_value());
  EXPECT_EQ((*md)->FileName, "a.zip");
  EXPECT_EQ((*md)->BackupSize, static_cast<int64_t>(fs::file_size(dir / "a.zip")));
  EXPECT_EQ(logs.Matching("failed to validate existing backup file d.zip").size(), 1u);

  MakeArchive("found/e.zip", InfoWith(0, steps, "2026-06-01T00:00:00Z"));
  // A build that never finished: valid and newest, yet no backup.
  MakeArchive("found/tmp_backup_123.zip", InfoWith(0, steps, "2029-01-01T00:00:00Z"));
  // Among the candidates, e.zip from June 2026 beats a.zip from January 2026. The files c.ZIP
  // (2027), d.zip (2028) and tmp_backup_123.zip (2029) carry later dates, so picking one of them
  // would mean that its exclusion rule no longer works.
  md = FindBackup(dir.string(), state_.sensor_db());
  ASSERT_TRUE(md && md->has_value());
  EXPECT_EQ((*md)->FileName, "e.zip");

  // The result has two layers: a readable directory without a backup is a success holding an empty
  // optional, whereas a directory that cannot be read is an error. Callers must check both before
  // using the metadata.
  auto none = FindBackup(config_.BackupPath, state_.sensor_db());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto missing = FindBackup((state_.dir() / "nowhere").string(), state_.sensor_db());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to access backup directory");
}

// An upload stream that tells whether it was closed.
class Upload : public fileapi::ReadCloser {
 public:
  // The flag is borrowed and must outlive the stream. It belongs to the test because the stream
  // itself is handed over to UploadBackup, so the test cannot ask it afterwards. Close only ever
  // sets the flag, so a test that reuses it has to reset it first.
  Upload(std::string data, bool* closed) : r_(std::move(data)), closed_(closed) {}
  util::Result<size_t> Read(std::span<char> b) override { return r_.Read(b); }
  util::Status Close() override {
    *closed_ = true;
    return util::Ok();
  }

 private:
  fileapi::StringReader r_;
  bool* closed_;
};

// UploadBackup must close the stream on success and on refusal alike, and a refused upload must
// leave nothing at its destination.
TEST_F(RestoreTest, UploadBackupStoresValidArchivesAndRefusesTheRest) {
  const std::string good = testing::ReadFile(MakeArchive("good.zip", InfoWith(0, Steps())));
  const std::string newer = testing::ReadFile(MakeArchive("newer.zip", InfoWith(0, Steps() + 1)));
  const std::string no_secrets = testing::ReadFile(MakeArchive("nos.zip", InfoWith(0, Steps()), "secrets"));
  const std::string dest = config_.ClonePath + "/up.zip";
  const struct {
    std::string name;
    std::string content;
    const util::Error* error;
  } cases[] = {
      {"schema", newer, &ErrIncorrectSchema},
      {"missing entry", no_secrets, &ErrInvalidBackup},
      {"not a zip", "garbage", &ErrInvalidBackup},
  };
  Worker w(config_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    auto st = w.UploadBackup(std::make_unique<Upload>(c.content, &closed), dest, state_.sensor_db());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.error)) << st.error().Message();
    EXPECT_TRUE(closed);
    // This matters beyond tidiness: a file left here would count as a pending clone, and the next
    // row would fail with ErrClonePending instead of its own error.
    EXPECT_FALSE(fs::exists(dest));
  }
  bool closed = false;
  ASSERT_TRUE(w.UploadBackup(std::make_unique<Upload>(good, &closed), dest, state_.sensor_db()));
  EXPECT_TRUE(closed);
  EXPECT_EQ(testing::ReadFile(dest), good);

  // The clone directory now holds an archive: every upload is refused, and
  // a file in the restore directory takes precedence.
  const struct {
    std::string to;
    // The first target lies in the restore directory, yet the expected error is still
    // ErrClonePending. What decides is which directory already holds a file, not where the upload
    // is headed.
    const util::Error* error;
  } pending[] = {{config_.RestorePath + "/r.zip", &ErrClonePending}, {config_.ClonePath + "/c.zip", &ErrClonePending}};
  for (const auto& p : pending) {
    closed = false;
    auto st = w.UploadBackup(std::make_unique<Upload>(good, &closed), p.to, state_.sensor_db());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*p.error));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(fs::exists(p.to));
  }
  // Write takes a path relative to the state directory, hence the conversion. An empty file named
  // "x" is enough to count as a pending restore; it need not be an archive.
  state_.dir().Write(fs::relative(fs::path(config_.RestorePath) / "x", state_.dir().path()).string(), "");
  auto st = w.UploadBackup(std::make_unique<Upload>(good, &closed), config_.ClonePath + "/c.zip", state_.sensor_db());
  ASSERT_FALSE(st);
  // up.zip still sits in the clone directory, so both conditions hold here, and this pins which of
  // the two errors is reported.
  EXPECT_TRUE(st.error().Is(ErrRestorePending));
}

// Adds edits whose traces tell live state from archived state: a second user "mallory", the series
// content "changed", and the extra files metrics/new and late.tar.gz. They work as markers only
// when BuildArchive ran first; otherwise the archive would contain them too.
class RestoreRoundTrip : public RestoreTest {
 protected:
  // Changes every live path after the archive was built.
  void ChangeLiveState() {
    ServerState::Exec(state_.admin(), "INSERT INTO users VALUES ('mallory')");
    state_.dir().Write("metrics/data/_series/00/0000", "changed");
    state_.dir().Write("metrics/new", "new");
    state_.dir().Write(fs::relative(fs::path(config_.BundlesPath) / "late.tar.gz", state_.dir().path()).string(),
                       "late");
  }
  std::string Secrets() { return testing::ReadFile(config_.SecretsPath); }
};

TEST_F(RestoreRoundTrip, FullRestorePutsTheArchivedStateInPlaceAndKeepsTheOldAside) {
  // Written before the archive is built, so the restore has to bring it back, unlike late.tar.gz,
  // which arrives later and must be gone.
  state_.dir().Write(fs::relative(fs::path(config_.BundlesPath) / "b/one.tar.gz", state_.dir().path()).string(), "one");
  const fs::path built = BuildArchive();
  const fs::path pending = fs::path(config_.RestorePath) / "upload.zip";
  fs::copy_file(built, pending);
  ChangeLiveState();
  // A stale log of the running user store beside it must not meet the
  // restored database.
  state_.dir().Write("admin.db-journal", "stale");

  Worker w(config_);
  // The second argument selects a clone restore. With false the sensors are kept; PruneTest passes
  // true and expects them to be removed.
  auto restored = w.Restore(pending.string(), false);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_TRUE(*restored);
  EXPECT_THAT(ServerState::Texts(config_.AdminPath, "SELECT name FROM users"), ElementsAre("alice"));
  EXPECT_THAT(ServerState::Texts(config_.AdminPath, "PRAGMA integrity_check"), ElementsAre("ok"));
  EXPECT_THAT(ServerState::Texts(config_.SensorCatalogPath, "PRAGMA integrity_check"), ElementsAre("ok"));
  EXPECT_EQ(testing::ReadFile(fs::path(config_.MetricsPath) / "data/_series/00/0000"), "series");
  EXPECT_FALSE(fs::exists(fs::path(config_.MetricsPath) / "new"));
  EXPECT_EQ(testing::ReadFile(fs::path(config_.BundlesPath) / "b/one.tar.gz"), "one");
  EXPECT_FALSE(fs::exists(fs::path(config_.BundlesPath) / "late.tar.gz"));
  EXPECT_TRUE(fs::is_directory(config_.FileContentPath));  // no entries: an empty directory
  EXPECT_FALSE(fs::exists(config_.AdminPath + "-journal"));
  // The journal moves aside together with its database and follows the new name: admin.db-journal
  // becomes admin.db.save-journal. SQLite finds a journal by the database's file name, so the pair
  // has to stay matched.
  EXPECT_EQ(testing::ReadFile(config_.AdminPath + ".save-journal"), "stale");
  fs::remove(config_.AdminPath + ".save-journal");  // not a real journal: SQLite would refuse the database
  // The consumed archive must leave the directory, since a file remaining there makes later
  // uploads fail with ErrRestorePending.
  EXPECT_THAT(DirNames(config_.RestorePath), IsEmpty());
  // The previous state stays aside until the next restore.
  EXPECT_THAT(ServerState::Texts(config_.AdminPath + ".save", "SELECT name FROM users ORDER BY name"),
              ElementsAre("alice", "mallory"));
  EXPECT_EQ(testing::ReadFile(config_.MetricsPath + ".save/new"), "new");
}

// Fails one unpacking step.
class FailingZipper : public archive::zipper {
 public:
  explicit FailingZipper(std::string entry) : entry_(std::move(entry)) {}
  util::Status UnzipDir(archive::ZipArchive& a, const std::string& entry_dir, const std::string& dest) override {
    if (entry_dir == entry_) return util::Fail("device full");
    return archive::zipper::UnzipDir(a, entry_dir, dest);
  }
  util::Status UnzipFile(archive::ZipArchive& a, const std::string& entry, const std::string& dest) override {
    if (entry == entry_) return util::Fail("device full");
    return archive::zipper::UnzipFile(a, entry, dest);
  }

 private:
  std::string entry_;
};

TEST_F(RestoreRoundTrip, FailedUnpackPutsTheOldFilesBack) {
  const fs::path built = BuildArchive();
  ChangeLiveState();
  const std::string secrets = Secrets();
  // One single entry and one directory are made to fail in turn. The second pass starts from the
  // state the first one put back, so an incomplete rollback in the first pass can also show up in
  // the second.
  for (const char* step : {"sensor-catalog", "metrics"}) {
    SCOPED_TRACE(step);
    const fs::path pending = fs::path(config_.RestorePath) / "upload.zip";
    fs::copy_file(built, pending, fs::copy_options::overwrite_existing);
    FailingZipper z(step);
    zipper = &z;
    testing::LogCapture logs;
    Worker w(config_);
    auto restored = w.Restore(pending.string(), false);
    // Reset straight after Restore, because z dies at the end of this pass and an ASSERT below may
    // leave the test early.
    zipper = &archive::DefaultZipper();
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Message(), std::string("failed to unpack ") + step + ": device full");
    EXPECT_EQ(logs.Matching("attempting to put things back where we found them").size(), 1u);
    // Finding mallory shows that the live database came back, not the archived one, which knows
    // just alice.
    EXPECT_THAT(ServerState::Texts(config_.AdminPath, "SELECT name FROM users ORDER BY name"),
                ElementsAre("alice", "mallory"));
    EXPECT_EQ(Secrets(), secrets);
    EXPECT_EQ(testing::ReadFile(fs::path(config_.MetricsPath) / "data/_series/00/0000"), "changed");
    EXPECT_TRUE(fs::exists(fs::path(config_.BundlesPath) / "late.tar.gz"));
    // SaveList names the paths that a restore sets aside. A ".save" left over here would mean that
    // a path was copied or forgotten rather than moved back.
    for (const std::string& p : config_.SaveList()) EXPECT_FALSE(fs::exists(p + ".save")) << p;
    // The refused archive no longer blocks uploads, and is not taken for a
    // backup.
    EXPECT_THAT(DirNames(config_.RestorePath), IsEmpty());
    // Both passes expect exactly one file, so the second refused upload.zip takes the place of the
    // first instead of failing or getting another name.
    EXPECT_THAT(DirNames(config_.RestorePath + "-failed"), ElementsAre("upload.zip"));
    EXPECT_THAT(DirNames(config_.BackupPath), ElementsAre(built.filename().string()));
  }
}

// Refuses to move one set-aside path back to its live name.
class StuckSetAside : public fileapi::StdLib {
 public:
  explicit StuckSetAside(std::string live) : live_(std::move(live)) {}
  util::Status Rename(const std::string& from, const std::string& to) override {
    if (to == live_ && from == live_ + ".save") return util::Fail("input/output error");
    return StdLib::Rename(from, to);
  }

 private:
  std::string live_;
};

// A failed restore that cannot put everything back says so, naming what
// stays set aside, instead of reporting only the failure that started it.
TEST_F(RestoreRoundTrip, AFailedPutBackIsReportedWithWhatStaysSetAside) {
  const fs::path built = BuildArchive();
  const fs::path pending = fs::path(config_.RestorePath) / "upload.zip";
  fs::copy_file(built, pending);
  FailingZipper z("metrics");
  zipper = &z;
  StuckSetAside stuck(config_.BundlesPath);
  filer = &stuck;
  testing::LogCapture logs;
  Worker w(config_);
  auto restored = w.Restore(pending.string(), false);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().Is(ErrRollbackFailed));
  EXPECT_EQ(restored.error().Message(),
            "failed to unpack metrics: device full; the previous files could not be put back: " + config_.BundlesPath +
                ".save stay set aside");
  EXPECT_EQ(logs.Matching("could not put back " + config_.BundlesPath + ".save").size(), 1u);
  EXPECT_TRUE(fs::exists(config_.BundlesPath + ".save"));
  // The live name must stay empty rather than hold partly restored bundles, with the previous
  // files intact under ".save".
  EXPECT_FALSE(fs::exists(config_.BundlesPath));
  // One path that cannot be put back must not stop the rollback for the others.
  for (const std::string& p : {config_.AdminPath, config_.MetricsPath, config_.SecretsPath}) {
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(p + ".save")) << p;
  }
}

TEST_F(RestoreRoundTrip, MissingLivePathFailsBeforeAnythingIsReplaced) {
  const fs::path built = BuildArchive();
  const fs::path pending = fs::path(config_.RestorePath) / "upload.zip";
  fs::copy_file(built, pending);
  // Removed after the archive was built, so the archive is complete and the failure comes from
  // setting the live paths aside. Paths already renamed by then must return to their live names,
  // which the loop below checks.
  fs::remove_all(config_.BundlesPath);
  Worker w(config_);
  auto restored = w.Restore(pending.string(), false);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().Message(), HasSubstr("renameFiles failed to rename " + config_.BundlesPath));
  for (const std::string& p :
       {config_.AdminPath, config_.MetricsPath, config_.SecretsPath, config_.SensorCatalogPath}) {
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(p + ".save")) << p;
  }
}

}  // namespace
}  // namespace tavrin::backupmgr

namespace tavrin::backupmgr {
namespace {

// Seeds two sensors and three bundles: one imported, one the user's own, and one imported row
// whose file name leads out of the bundle directory. Pruning has to tell them apart by the
// "imported:" prefix of the name.
class PruneTest : public RestoreTest {
 protected:
  void SetUp() override {
    sql::Database& db = state_.sensor_db().DB();
    // The order matters. The exceptions are selected from Sensor, and the tenancy rows look up
    // bundle IDs, so both need the earlier rows. The literals '1' and '2' match the sensors when
    // the table starts empty and hands out those IDs. The policy also has ID 1, so deleting
    // tenancy by number without checking the type would be noticed.
    for (const std::string& s : {
             std::string("INSERT INTO Sensor (UID, Name) VALUES ('s1', 'one'), ('s2', 'two')"),
             std::string("INSERT INTO SensorConfigExceptions (ParentID, Key, Value, ValueType) SELECT ID, 'k', 'v', "
                         "'string' FROM Sensor"),
             std::string("INSERT INTO BroBundle (Name, Filename) VALUES ('imported:s1', 'imp.tar.gz'), "
                         "('mine', 'mine.tar.gz'), ('imported:evil', '../outside.txt')"),
             std::string("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES "
                         "('sensor', '1', 't'), ('sensor', '2', 't'), ('policy', '1', 't'), "
                         "('bundle', (SELECT ID FROM BroBundle WHERE Name = 'imported:s1'), 't'), "
                         "('bundle', (SELECT ID FROM BroBundle WHERE Name = 'mine'), 't')"),
         })
      ServerState::Exec(db, s);
    bundle_dir_ = fs::path(config_.BundlesPath);
    state_.dir().Write(fs::relative(bundle_dir_ / "imp.tar.gz", state_.dir().path()).string(), "imp");
    state_.dir().Write(fs::relative(bundle_dir_ / "mine.tar.gz", state_.dir().path()).string(), "mine");
    state_.dir().Write("outside.txt", "must stay");
  }
  // A copy of the sensor database to prune.
  std::string Copy(const std::string& name) {
    // Taking the copy out of a built archive gives pruneSensors the same kind of file that a
    // restore unpacks, and leaves the running server's database alone. The archive is removed
    // afterwards, so BackupPath does not keep it.
    const fs::path built = BuildArchive();
    auto a = archive::ZipArchive::Open(built.string());
    EXPECT_TRUE(a);
    const std::string dest = (state_.dir() / name).string();
    EXPECT_TRUE(archive::UnzipFile(**a, "sensor-catalog", dest));
    fs::remove(built);
    return dest;
  }
  // COUNT(*) returns one row even for an empty table, so -1 means that no row came back and cannot
  // be mistaken for a count of zero.
  int64_t Count(const std::string& db, const std::string& query) {
    auto t = ServerState::Texts(db, query);
    return t.empty() ? -1 : std::stoll(t[0]);
  }

  fs::path bundle_dir_;
};

TEST_F(PruneTest, CloneRemovesSensorsTheirTenancyAndImportedBundles) {
  const fs::path built = BuildArchive();
  const fs::path pending = fs::path(config_.ClonePath) / "clone.zip";
  fs::copy_file(built, pending);
  Worker w(config_);
  auto restored = w.Restore(pending.string(), true);
  ASSERT_TRUE(restored) << restored.error().Message();
  const std::string db = config_.SensorCatalogPath;
  for (const char* t : {"Sensor", "SensorConfigExceptions", "SensorDesiredConfig", "SensorUpdate"})
    EXPECT_EQ(Count(db, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  // The rows for sensors 1 and 2 and for the imported bundle are gone, while policy:1 survives
  // despite sharing its number with a sensor. SetUp does not insert sensor_group:0; it must
  // survive as well. The ID of "mine" is looked up because it is not fixed here.
  EXPECT_THAT(
      ServerState::Texts(db, "SELECT ResourceType || ':' || ResourceID FROM ResourceTenant"),
      UnorderedElementsAre("policy:1", "sensor_group:0",
                           "bundle:" + ServerState::Texts(db, "SELECT ID FROM BroBundle WHERE Name = 'mine'")[0]));
  // The row "imported:evil" is deleted like the other imported one, although the file it names
  // must be left alone.
  EXPECT_THAT(ServerState::Texts(db, "SELECT Name FROM BroBundle"), ElementsAre("mine"));
  EXPECT_FALSE(fs::exists(bundle_dir_ / "imp.tar.gz"));
  EXPECT_TRUE(fs::exists(bundle_dir_ / "mine.tar.gz"));
  // A stored name that points out of the bundle directory removes nothing.
  EXPECT_EQ(testing::ReadFile(state_.dir() / "outside.txt"), "must stay");
  EXPECT_THAT(ServerState::Texts(db, "PRAGMA integrity_check"), ElementsAre("ok"));
  EXPECT_THAT(ServerState::Texts(config_.AdminPath, "SELECT name FROM users"), ElementsAre("alice"));
  EXPECT_THAT(DirNames(config_.ClonePath), IsEmpty());
}

TEST_F(PruneTest, FailedPruneRollsBackAndKeepsEveryBundleFile) {
  // Created before Copy runs, so the trigger travels into the archived database. It aborts the
  // delete of a bundle's tenancy row, which makes the prune fail inside SQLite.
  ServerState::Exec(state_.sensor_db().DB(),
                    "CREATE TRIGGER keep_mine BEFORE DELETE ON ResourceTenant WHEN OLD.ResourceType = 'bundle' "
                    "BEGIN SELECT RAISE(ABORT, 'bundle tenancy is pinned'); END");
  const std::string db = Copy("prune.db");
  auto st = pruneSensors(db, bundle_dir_.string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("bundle tenancy is pinned"));
  // Both sensors and all three bundles are still counted, so the deletes must share one
  // transaction. Deleting a file cannot be rolled back, so bundle files may go only once the
  // database change is certain; the check on imp.tar.gz guards that order.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM Sensor"), 2);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM BroBundle"), 3);
  EXPECT_TRUE(fs::exists(bundle_dir_ / "imp.tar.gz"));
}

TEST_F(PruneTest, MissingPerSensorTableIsSkipped) {
  const std::string db = Copy("old.db");
  {
    // The inner block closes this handle before pruneSensors opens the same file, so that no
    // second connection is in the way.
    auto h = sql::OpenSQLite(db);
    ASSERT_TRUE(h);
    ServerState::Exec(**h, "DROP TABLE SensorPropHistory");
    (*h)->Close();
  }
  testing::LogCapture logs;
  ASSERT_TRUE(pruneSensors(db, bundle_dir_.string()));
  // A database with an older schema can lack this table. The prune has to log that once and carry
  // on, which the empty Sensor table below confirms.
  EXPECT_EQ(logs.Matching("table \"SensorPropHistory\" does not exist yet, skipping").size(), 1u);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM Sensor"), 0);
}

}  // namespace
}  // namespace tavrin::backupmgr
