#include "backupmgr/imp/manager.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backupmgr/testsupport/server.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/archive/zip.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/util/gofmt.h"
#include "lib/webctx/identity.h"
#include "security/audit/record.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::backupmgr::imp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::ServerState;

// Keeps each notification as one "type/severity/message" text, so that a test can compare a whole
// sequence in order, such as "backup_started/info/Backup started".
class Notifications : public domain::NotificationRepo {
 public:
  util::Status CreateNotification(const domain::Notification& n) override {
    // A build adds entries from its own thread while the test may call Got, so both take the lock.
    std::lock_guard g(mu_);
    // A UUID in its usual text form has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(n.UUID.size(), 36u);
    got_.push_back(n.Type + "/" + n.Severity + "/" + n.Message);
    return util::Ok();
  }
  util::Status DismissNotifications(const std::vector<std::string>&) override { return util::Ok(); }
  util::Result<domain::Notification> GetNotification(const std::string&) override { return util::Fail("none"); }
  util::Result<std::vector<domain::Notification>> GetNotifications(std::optional<bool>) override { return {}; }
  std::vector<std::string> Got() {
    std::lock_guard g(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// The parts of an audit record that the tests compare. The defaulted comparison covers the four
// fields, so a wrong actor fails a test just as a wrong text does.
struct AuditLine {
  std::string type, actor, description;
  bool success;
  bool operator==(const AuditLine&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AuditLine. Without it a failed comparison would show raw bytes instead of the fields.
void PrintTo(const AuditLine& a, std::ostream* os) {
  *os << a.type << " " << a.actor << " [" << a.description << "] " << a.success;
}

// An identity in which just the name varies. That name is the actor the tests expect in the audit
// line; work begun with a null identity is audited as "TAVRIND" instead.
class User : public webctx::Identity {
 public:
  explicit User(std::string name) : name_(std::move(name)) {}
  std::string AddressForwardingChain() const override { return ""; }
  std::string Authenticator() const override { return "local"; }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }
  std::string Username() const override { return name_; }

 private:
  std::string name_;
};

// Records the order of stop and resume calls around a restore. The list has no lock, so read it
// after the restore has reported its end through the audit or the exit callback.
class Hook : public RestoreHook {
 public:
  util::Status StopForRestore() override {
    calls.push_back("stop");
    // The call is recorded before it fails, so a refused stop still shows up in calls.
    if (fail_stop) return util::Fail("no such process");
    return util::Ok();
  }
  util::Status ResumeAfterFailedRestore() override {
    calls.push_back("resume");
    return util::Ok();
  }
  std::vector<std::string> calls;
  bool fail_stop = false;
};

// A host name of the test's choosing.
class NamedHost : public fileapi::StdLib {
 public:
  explicit NamedHost(std::string name) : name_(std::move(name)) {}
  util::Result<std::string> Hostname() override { return name_; }
  // Both faults are checked before the real rename, so a refused one leaves the disk as it was.
  util::Status Rename(const std::string& from, const std::string& to) override {
    // Matches the target's file name, not its directory. The step that gives a finished archive
    // its "tavrin_backup_" name fails, while renames to other names, such as a live file's
    // ".save", go through.
    if (fail_renames_to && fs::path(to).filename().string().starts_with("tavrin_backup_"))
      return util::Fail("read-only file system");
    // Both ends must match: setting the path aside still works, and just the way back from ".save"
    // is blocked. That is what turns a failed restore into a failed put-back.
    if (!stuck_live.empty() && to == stuck_live && from == stuck_live + ".save")
      return util::Fail("input/output error");
    return StdLib::Rename(from, to);
  }
  util::Status Remove(const std::string& path) override {
    if (!fail_remove.empty() && path == fail_remove) return util::Fail("operation not permitted");
    return StdLib::Remove(path);
  }
  bool fail_renames_to = false;
  std::string fail_remove;  // the one path whose removal fails
  std::string stuck_live;   // the live path its set-aside copy cannot return to

 private:
  std::string name_;
};

// The parse result is dereferenced unchecked, so pass valid RFC 3339 literals.
util::TimePoint At(const char* text) { return *util::ParseRFC3339(text); }

// Holds the timeNow that was in place before SetUp, for TearDown to put back.
util::TimePoint (*g_now)() = nullptr;
util::TimePoint g_build_time;
// timeNow is a plain function pointer and cannot carry captured state, so the time to return lives
// in a global. The tests change that global between builds, not during one.
util::TimePoint BuildTime() { return g_build_time; }

// Owns the server state, the fakes and the manager under test. The callbacks handed to the manager
// write into the fixture, which therefore has to outlive it.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Archive names contain a time and are compared letter by letter. A fixed zone keeps any
    // local-time formatting the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    g_now = timeNow;
    g_build_time = At("2026-12-17T10:00:00Z");
    timeNow = BuildTime;
    filer = &host_;
  }
  void TearDown() override {
    // The manager goes before the process-wide pointers are put back, so it does not live to see
    // them change.
    m_.reset();
    timeNow = g_now;
    filer = fileapi::Default();
    // Some tests point zipper or filer at an object local to the test body. That object is gone by
    // now, so the pointers must be reset before the next test uses them.
    zipper = &archive::DefaultZipper();
  }
  Options MakeOptions() {
    Options o;
    o.clock = clock_;
    o.notifications = &notes_;
    // Runs on the manager's side, so it appends under the lock and then wakes WaitForAudit.
    o.audit = [this](security::audit::Record& r) {
      std::lock_guard g(audit_mu_);
      audit_.push_back({security::audit::String(r.Action.Type), r.Action.User, r.Action.Description, r.Action.Success});
      audit_cv_.notify_all();
    };
    o.restore_hook = hook_;
    // Records the status instead of ending the process. Since the call returns here, whatever the
    // restart path still holds, such as the store's write lock, stays held until the test releases
    // it.
    o.exit = [this](int code) {
      std::lock_guard g(audit_mu_);
      exit_codes_.push_back(code);
      audit_cv_.notify_all();
    };
    o.restart_delay = std::chrono::nanoseconds(0);
    // With no addresses to offer, the host part of the archive name has to come from NamedHost.
    // One test replaces this function to try the fallbacks.
    o.interface_addresses = [] { return util::Result<std::vector<std::string>>(std::vector<std::string>{}); };
    return o;
  }
  // A new manager is made before the old one in m_ is replaced. Tests that restart call m_.reset()
  // first, so that two managers do not share the same directories. The ASSERT leaves just this
  // helper, not the calling test.
  void Start() {
    auto m = manager::New(config_, MakeOptions());
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
  }
  // Bounded waits that only a hang reaches.
  bool WaitForAudit(size_t n) {
    std::unique_lock l(audit_mu_);
    // Counts audit lines since the fixture began, not since the last wait. After one build and one
    // restore the number to wait for is 2.
    return audit_cv_.wait_for(l, std::chrono::seconds(20), [&] { return audit_.size() >= n; });
  }
  bool WaitForExit() {
    std::unique_lock l(audit_mu_);
    // True at once if a status is already recorded, so a test that waits twice has to clear
    // exit_codes_ in between.
    return audit_cv_.wait_for(l, std::chrono::seconds(20), [&] { return !exit_codes_.empty(); });
  }
  std::vector<int> ExitCodes() {
    std::lock_guard g(audit_mu_);
    return exit_codes_;
  }
  std::vector<AuditLine> Audit() {
    std::lock_guard g(audit_mu_);
    return audit_;
  }
  std::vector<std::string> Dir(const std::string& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before ElementsAre
    // compares them.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Generate just starts the build, and the wait reports that it ended, not that it succeeded.
  // Tests with a failing build use this helper too and read the outcome from Status.
  void Build() {
    ASSERT_TRUE(m_->Generate(nullptr));
    ASSERT_TRUE(m_->WaitForAsyncOperations());
  }

  ServerState state_;
  // Initialised from state_, so it has to be declared after it.
  Config config_ = state_.config();
  NamedHost host_{"sensorhub"};
  // This clock drives the schedule, while g_build_time names the archives. They differ on purpose,
  // 10:30 against 10:00, so a name taken from the wrong one would fail the comparison.
  std::shared_ptr<timeapi::testsupport::FakeClock> clock_ =
      std::make_shared<timeapi::testsupport::FakeClock>(At("2026-12-17T10:30:00Z"));
  Notifications notes_;
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
  std::mutex audit_mu_;
  std::condition_variable audit_cv_;
  std::vector<AuditLine> audit_;
  std::vector<int> exit_codes_;
  // Declared last and so destroyed first, before the fakes and the lock that its callbacks use.
  std::unique_ptr<manager> m_;
};

// Follows one archive through its life: none yet, built, replaced by a later one, replaced by one
// of the same name, found after a restart, deleted.
TEST_F(ManagerTest, BuildStatusReplaceAndDelete) {
  Start();
  auto st = m_->Status();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotFound));

  Build();
  auto md = m_->Status();
  ASSERT_TRUE(md) << md.error().Message();
  // The time part is g_build_time, 10:00:00, with hyphens for the colons.
  EXPECT_EQ(md->FileName, "tavrin_backup_sensorhub_2026-12-17-10-00-00.zip");
  EXPECT_THAT(Dir(config_.BackupPath), ElementsAre(md->FileName));

  g_build_time = At("2026-12-17T11:05:09Z");
  Build();
  md = m_->Status();
  ASSERT_TRUE(md);
  EXPECT_EQ(md->FileName, "tavrin_backup_sensorhub_2026-12-17-11-05-09.zip");
  // One name in the directory means that the 10:00 archive was removed when the 11:05:09 one took
  // over.
  EXPECT_THAT(Dir(config_.BackupPath), ElementsAre(md->FileName));
  // A build within the same second takes the same name: the rename replaces
  // the previous archive, which must then not be removed.
  Build();
  ASSERT_TRUE(m_->Status());
  EXPECT_THAT(Dir(config_.BackupPath), ElementsAre(md->FileName));
  auto dl = m_->GetBackup();
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->metadata.FileName, md->FileName);
  // The bytes handed out for download must be as many as the metadata promises.
  EXPECT_EQ(fileapi::ReadAll(*dl->file)->size(), static_cast<size_t>(md->BackupSize));
  (void)dl->file->Close();

  // Found again by a new manager.
  m_.reset();
  Start();
  md = m_->Status();
  ASSERT_TRUE(md);
  EXPECT_EQ(md->FileName, "tavrin_backup_sensorhub_2026-12-17-11-05-09.zip");

  ASSERT_TRUE(m_->Delete());
  EXPECT_THAT(Dir(config_.BackupPath), IsEmpty());
  EXPECT_TRUE(m_->Status().error().Is(ErrNotFound));
  // A second delete finds nothing and says so. It adds no notification either, as the list below
  // shows.
  auto again = m_->Delete();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotFound));
  EXPECT_TRUE(m_->GetBackup().error().Is(ErrNotFound));

  // Three builds with two entries each and one successful delete make seven.
  EXPECT_THAT(notes_.Got(), ElementsAre("backup_started/info/Backup started", "backup_completed/info/Backup completed",
                                        "backup_started/info/Backup started", "backup_completed/info/Backup completed",
                                        "backup_started/info/Backup started", "backup_completed/info/Backup completed",
                                        "backup_deleted/info/Backup deleted"));
  const std::string second = "Completed server backup tavrin_backup_sensorhub_2026-12-17-11-05-09.zip";
  // The deletion leaves no audit line, just the three builds. The last two carry the same text,
  // since both builds had the same second in their name.
  EXPECT_THAT(Audit(),
              ElementsAre(AuditLine{"backup_complete", "TAVRIND",
                                    "Completed server backup tavrin_backup_sensorhub_2026-12-17-10-00-00.zip", true},
                          AuditLine{"backup_complete", "TAVRIND", second, true},
                          AuditLine{"backup_complete", "TAVRIND", second, true}));
}

// Two builds fail for different reasons, one at the final rename and one while collecting the
// data. After both, the first archive must still be the single one and still be served.
TEST_F(ManagerTest, FailedBuildsKeepThePreviousArchive) {
  Start();
  Build();
  const std::string first = m_->Status()->FileName;
  g_build_time = At("2026-12-17T12:00:00Z");

  // The new archive cannot take its name: the previous one stays.
  host_.fail_renames_to = true;
  // Built in the name of a user, so that the failed build's audit line can be told from the others
  // by its actor.
  ASSERT_TRUE(m_->Generate(std::make_shared<User>("alice")));
  ASSERT_TRUE(m_->WaitForAsyncOperations());
  // Lifted again, so that the next failure can come from the missing metrics directory alone.
  host_.fail_renames_to = false;
  auto st = m_->Status();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("failed to rename new backup tavrin_backup_sensorhub_2026-12-17-12-00-00.zip: "));
  EXPECT_THAT(Dir(config_.BackupPath), ElementsAre(first));
  // Status reports the error of the latest build, while GetBackup goes on serving the archive from
  // the earlier good one.
  auto dl = m_->GetBackup();
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->metadata.FileName, first);
  (void)dl->file->Close();

  // A build that fails on its own.
  fs::remove_all(config_.MetricsPath);
  Build();
  st = m_->Status();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("failed to backup " + config_.MetricsPath));
  EXPECT_THAT(Dir(config_.BackupPath), ElementsAre(first));
  auto audit = Audit();
  // One line for the good build and one for each failed one, so the indexes below are 0 for the
  // first, 1 for alice and 2 for the missing metrics.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[1].actor, "alice");
  EXPECT_FALSE(audit[1].success);
  EXPECT_THAT(audit[2].description, StartsWith("Server backup failed with error failed to backup "));
  EXPECT_EQ(notes_.Got().back(), "backup_failed/failed/Backup failed");
}

// The previous archive cannot be removed: the build fails rather than leave
// two archives (with their secrets) behind, and the new one goes instead.
TEST_F(ManagerTest, APreviousArchiveThatCannotBeRemovedFailsTheBuild) {
  Start();
  Build();
  const std::string first = m_->Status()->FileName;
  const std::string first_path = config_.BackupPath + "/" + first;
  g_build_time = At("2026-12-17T12:00:00Z");
  // Blocks the removal of this one path. The new archive has another name, so it can still be
  // removed.
  host_.fail_remove = first_path;
  Build();
  auto st = m_->Status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to remove previous backup " + first_path + ": operation not permitted");
  // One entry, and it is the old name: the noon archive was taken away again after the removal
  // failed.
  EXPECT_THAT(Dir(config_.BackupPath), ElementsAre(first));
  auto dl = m_->GetBackup();
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->metadata.FileName, first) << "the previous archive stays current";
  (void)dl->file->Close();
  EXPECT_FALSE(Audit().back().success);
  EXPECT_EQ(notes_.Got().back(), "backup_failed/failed/Backup failed");

  // Once it can go, the next build replaces it.
  host_.fail_remove.clear();
  Build();
  ASSERT_TRUE(m_->Status());
  // The build time is still noon, so the retry takes the name that the failed build had to give
  // up.
  EXPECT_THAT(Dir(config_.BackupPath), ElementsAre("tavrin_backup_sensorhub_2026-12-17-12-00-00.zip"));
}

// An archive left by a build the process did not live to finish is never
// the current backup, and a start removes it.
TEST_F(ManagerTest, AnUnfinishedArchiveIsNeitherCurrentNorKept) {
  Start();
  Build();
  const std::string built = config_.BackupPath + "/" + m_->Status()->FileName;
  m_.reset();
  // The archive is complete and valid, and just its name marks it as unfinished. This shows that
  // the name decides, not the contents.
  fs::rename(built, config_.BackupPath + "/tmp_backup_4711.zip");
  // Set up before Start, because the removal is logged while the new manager starts.
  testing::LogCapture logs;
  Start();
  EXPECT_TRUE(m_->Status().error().Is(ErrNotFound));
  EXPECT_THAT(Dir(config_.BackupPath), IsEmpty());
  EXPECT_EQ(logs.Matching("removed the unfinished backup " + config_.BackupPath + "/tmp_backup_4711.zip").size(), 1u);
}

// Holds the build in its first tree until the test lets it go.
class HeldZipper : public archive::zipper {
 public:
  util::Status ZipDir(archive::ZipWriter& w, const std::string& src, const std::string& entry) override {
    // entered tells the test that the build is under way, and release holds it there. The test has
    // to fire release before it waits for the build, or both would wait for each other.
    entered.Fire();
    release.Wait();
    return archive::zipper::ZipDir(w, src, entry);
  }
  vxsync::OneShot entered, release;
};

TEST_F(ManagerTest, GenerateDuringABuildStartsNothing) {
  Start();
  HeldZipper z;
  // The zipper is local to this test, so the build has to end before the test returns.
  zipper = &z;
  ASSERT_TRUE(m_->Generate(nullptr));
  // Without this wait Status could be asked before the build had reached its trees.
  z.entered.Wait();
  EXPECT_TRUE(m_->Status().error().Is(ErrBackupPending));
  // A second request during a build is accepted, not refused, yet starts nothing: the
  // notifications show one start and one completion.
  ASSERT_TRUE(m_->Generate(nullptr));
  z.release.Fire();
  ASSERT_TRUE(m_->WaitForAsyncOperations());
  EXPECT_TRUE(m_->Status());
  EXPECT_THAT(notes_.Got(),
              ElementsAre("backup_started/info/Backup started", "backup_completed/info/Backup completed"));
}

TEST_F(ManagerTest, HostPartFallsBackToAnAddressThenUnknown) {
  const struct {
    std::vector<std::string> addresses;
    std::string host;
  } cases[] = {
      {{"127.0.0.1", "::1", "10.1.2.3", "10.9.9.9"}, "10.1.2.3"},
      {{"127.0.0.1", "::1"}, "unknown_server"},
      {{}, "unknown_server"},
  };
  // An empty host name is what sends the manager to the interface addresses.
  NamedHost nameless("");
  filer = &nameless;
  for (const auto& c : cases) {
    Options o = MakeOptions();
    // Captures the loop's case by reference. The manager that may call it dies at the end of the
    // same round.
    o.interface_addresses = [&] { return util::Result<std::vector<std::string>>(c.addresses); };
    auto m = manager::New(config_, o);
    ASSERT_TRUE(m);
    // The %s stays in the format; the build time goes there when an archive is named.
    EXPECT_EQ((*m)->backupFileFormatString(), "tavrin_backup_" + c.host + "_%s.zip");
  }
}

// A schedule's text is checked just when it is enabled. Nonsense can be stored while disabled, but
// switching it on is refused, and a refused update leaves the stored one as it was.
TEST_F(ManagerTest, ScheduleIsCheckedStoredAndReadBack) {
  Start();
  EXPECT_EQ(*m_->GetSchedule(), ScheduleConfig{});
  ASSERT_TRUE(m_->UpdateSchedule(ScheduleConfig{.Enable = false, .ICalSpec = "not a schedule"}));
  auto refused = m_->UpdateSchedule(ScheduleConfig{.Enable = true, .ICalSpec = "not a schedule"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidScheduleConfig));
  EXPECT_TRUE(m_->UpdateSchedule(std::nullopt).error().Is(ErrInvalidScheduleConfig));
  EXPECT_EQ(m_->GetSchedule()->ICalSpec, "not a schedule");
  m_.reset();
  Start();
  EXPECT_EQ(*m_->GetSchedule(), (ScheduleConfig{.Enable = false, .ICalSpec = "not a schedule"}));
}

TEST_F(ManagerTest, PeriodicTaskBuildsAtEachOccurrence) {
  // Written into the store before Start, so that the manager finds an enabled schedule there and
  // not through an update.
  ASSERT_TRUE(state_.sensor_db().MarshalGlobal(
      "backupmgr.periodicSchedule",
      *vxjson::Parse(R"({"enable": true, "schedule": "DTSTART:20261217T000000Z\nRRULE:FREQ=HOURLY"})")));
  Start();
  m_->StartBackups();
  // The clock stands at 10:30 and the schedule runs hourly from midnight, so the task must sleep
  // until 11:00.
  ASSERT_TRUE(clock_->WaitForSleeper(At("2026-12-17T11:00:00Z")));
  auto s = m_->Command(1);
  EXPECT_TRUE(s.armed);
  // A schedule read from the store at the start is not counted; just later updates raise
  // configCount.
  EXPECT_EQ(s.configCount, 0);
  EXPECT_EQ(s.backupCount, 0);

  clock_->Set(At("2026-12-17T11:00:00Z"));
  // A sleeper for 12:00 means that the 11:00 occurrence was handled and the task armed again.
  // After that, waiting for the build is sure to find it started.
  ASSERT_TRUE(clock_->WaitForSleeper(At("2026-12-17T12:00:00Z")));
  ASSERT_TRUE(m_->WaitForAsyncOperations());
  s = m_->Command(1);
  EXPECT_TRUE(s.armed);
  EXPECT_EQ(s.backupCount, 1);
  EXPECT_TRUE(m_->Status());
  ASSERT_EQ(Audit().size(), 1u);
  // A scheduled build has no user behind it and is audited under the server's own name.
  EXPECT_EQ(Audit()[0].actor, "TAVRIND");

  // A schedule whose only occurrence has passed disarms the task.
  testing::LogCapture logs;
  // COUNT=1 allows one occurrence, on 1 December, and the clock stands at 17 December.
  const std::string past = "DTSTART:20261201T000000Z\nRRULE:FREQ=DAILY;COUNT=1";
  ASSERT_TRUE(m_->UpdateSchedule(ScheduleConfig{.Enable = true, .ICalSpec = past}));
  // The schedule's line break is written escaped: one message, one log line.
  ASSERT_TRUE(logs.WaitFor(
      "periodic backup schedule complete; disabling until schedule update: DTSTART:20261201T000000Z\\nRRULE:FREQ=DAILY;"
      "COUNT=1",
      1));
  // Asked after the log line, so the update has been taken in: one configuration and still one
  // backup.
  s = m_->Command(1);
  EXPECT_FALSE(s.armed);
  EXPECT_EQ(s.configCount, 1);
  EXPECT_EQ(s.backupCount, 1);

  // Disabled: nothing is armed either.
  ASSERT_TRUE(
      m_->UpdateSchedule(ScheduleConfig{.Enable = false, .ICalSpec = "DTSTART:20261217T000000Z\nRRULE:FREQ=HOURLY"}));
  s = m_->Command(1);
  EXPECT_FALSE(s.armed);
  // Disabling counts as an update like any other, hence 2.
  EXPECT_EQ(s.configCount, 2);
}

// Serves an archive held in memory as if a client were uploading it.
class Upload : public fileapi::ReadCloser {
 public:
  explicit Upload(std::string data) : r_(std::move(data)) {}
  util::Result<size_t> Read(std::span<char> b) override { return r_.Read(b); }
  util::Status Close() override { return util::Ok(); }

 private:
  fileapi::StringReader r_;
};

// Fails the unpacking of the time-series tree.
class FailingMetricsUnzip : public archive::zipper {
 public:
  util::Status UnzipDir(archive::ZipArchive& a, const std::string& entry, const std::string& dest) override {
    // The metrics tree is the last one Worker::unpack takes. The databases and the other trees are
    // already in place when this fails, so the rollback has real work to undo.
    if (entry == "metrics") return util::Fail("device full");
    return archive::zipper::UnzipDir(a, entry, dest);
  }
};

class RestoreManagerTest : public ManagerTest {
 protected:
  // Returns the bytes of a fresh archive and leaves the manager running. The build leaves one
  // audit line behind, which the counts given to WaitForAudit include.
  std::string Archive() {
    Start();
    Build();
    const std::string path = config_.BackupPath + "/" + m_->Status()->FileName;
    return testing::ReadFile(path);
  }
  // The sensor database's lock. Its writer flag tells whether a restore still keeps changes out.
  sensordb::StoreLock& StoreLock() { return state_.sensor_db().DataConsistencyMutex(); }
};

TEST_F(RestoreManagerTest, SuccessfulRestoreAndCloneAreAuditedThenRestart) {
  const std::string archive = Archive();
  testing::LogCapture logs;
  // Both rounds use one manager, which works because the exit is faked and the process goes on.
  for (bool clone : {false, true}) {
    SCOPED_TRACE(clone ? "clone" : "restore");
    auto done = std::make_shared<vxsync::OneShot>();
    auto user = std::make_shared<User>("alice");
    auto content = std::make_unique<Upload>(archive);
    // Only the last element of the given name is used.
    auto st = clone ? m_->Clone(user, "../../elsewhere/up.zip", std::move(content), {done})
                    : m_->Restore(user, "../../elsewhere/up.zip", std::move(content), {done});
    ASSERT_TRUE(st) << st.error().Message();
    // done fires when the restore has ended, and the exit follows it, so the test waits for the
    // two in this order.
    done->Wait();
    ASSERT_TRUE(WaitForExit());
    EXPECT_THAT(ExitCodes(), ElementsAre(2));
    // restart keeps the store's write lock until the process ends.
    EXPECT_TRUE(StoreLock().state().writer);
    // Released by hand, as a real process would have ended here. The clone in the next round needs
    // the lock itself.
    StoreLock().unlock();
    const std::string path = (clone ? config_.ClonePath : config_.RestorePath) + "/up.zip";
    const AuditLine want{clone ? "backup_clone_complete" : "backup_restore_complete", "alice",
                         std::string(clone ? "Completed clone from " : "Completed restore from ") + path, true};
    EXPECT_EQ(Audit().back(), want);
    std::lock_guard g(audit_mu_);
    // Otherwise the second round's WaitForExit would return at once on the status of the first.
    exit_codes_.clear();
  }
  // Each restore and its exit are in the log.
  EXPECT_EQ(logs.Matching("restore from " + config_.RestorePath + "/up.zip completed; the server exits with status 2")
                .size(),
            1u);
  EXPECT_EQ(logs.Matching("clone from " + config_.ClonePath + "/up.zip completed").size(), 1u);
  EXPECT_EQ(logs.Matching("exiting with status 2 to start again on the restored files").size(), 2u);
  // One stop for each operation and no resume: after a success the metrics store is left for the
  // restarted server.
  EXPECT_THAT(hook_->calls, ElementsAre("stop", "stop"));
  EXPECT_THAT(ServerState::Texts(config_.AdminPath, "SELECT name FROM users"), ElementsAre("alice"));
}

// The process keeps the user store's file open while a restore replaces
// it: from the restore's start to the restart every write to it fails with
// a clear error instead of landing in the old file and being lost with it,
// and the restored file holds only the archive's rows.
TEST_F(RestoreManagerTest, UserStoreWritesAreRefusedFromTheRestoreToTheRestart) {
  const std::string archive = Archive();
  struct Attempt {
    bool ok;
    std::string error;
  };
  std::mutex mu;
  std::vector<Attempt> attempts;
  std::atomic<bool> exited{false}, stop{false};
  std::atomic<int> refused_after_exit{0};
  // Writes without pause through the whole restore, so that attempts fall before, during and after
  // the replacement of the file.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Read before the write begins. A refusal counts as after the exit just when its whole
      // attempt came after it.
      const bool after_exit = exited;
      auto r = state_.admin().ExecRC("INSERT INTO users VALUES (?)", {util::Sprintf("w%d", i)});
      std::lock_guard g(mu);
      attempts.push_back({bool(r), r ? "" : r.error().Message()});
      if (!r && after_exit) ++refused_after_exit;
      if (refused_after_exit >= 3) break;
    }
  });
  auto done = std::make_shared<vxsync::OneShot>();
  ASSERT_TRUE(m_->Restore(nullptr, "up.zip", std::make_unique<Upload>(archive), {done}));
  done->Wait();
  // Kept in a variable and asserted after the join: an ASSERT here would return while the thread
  // is joinable, and destroying such a std::thread ends the process.
  const bool restarted = WaitForExit();
  exited = true;
  // Gives the writer up to 2000 times 5 ms, about 10 seconds, to collect three refusals.
  for (int i = 0; i < 2000 && refused_after_exit < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  writer.join();
  ASSERT_TRUE(restarted);
  EXPECT_GE(refused_after_exit.load(), 3) << "writes after the restart's call still land";
  // Once refused, never accepted again, and every refusal says why.
  bool refused = false;
  for (const auto& a : attempts) {
    if (!a.ok) {
      refused = true;
      EXPECT_EQ(a.error, "the user store is being restored; the server restarts when it is done");
    }
    EXPECT_FALSE(refused && a.ok) << "a write was accepted after the restore began";
  }
  StoreLock().unlock();
  // The rows that the writer got in before the restore went away with the old file.
  EXPECT_THAT(ServerState::Texts(config_.AdminPath, "SELECT name FROM users"), ElementsAre("alice"));
}

// A rollback that works leaves the server usable: the lock is free, the user store writable, the
// hook resumed and no exit requested.
TEST_F(RestoreManagerTest, FailedRestoreReleasesEverythingAndTheServerGoesOn) {
  const std::string archive = Archive();
  FailingMetricsUnzip z;
  zipper = &z;
  for (int round = 0; round < 2; ++round) {  // the token and the pending directory are free again
    SCOPED_TRACE(round);
    auto done = std::make_shared<vxsync::OneShot>();
    ASSERT_TRUE(m_->Restore(nullptr, "up.zip", std::make_unique<Upload>(archive), {done}));
    done->Wait();
    // The build wrote the first line, so the first failed restore makes it 2 and the second 3.
    ASSERT_TRUE(WaitForAudit(2 + round));
    EXPECT_FALSE(StoreLock().state().writer);
    const AuditLine last = Audit().back();
    EXPECT_EQ(last.type, "backup_restore_complete");
    EXPECT_EQ(last.actor, "TAVRIND");
    EXPECT_FALSE(last.success);
    EXPECT_EQ(last.description, "Operation failed with error failed to unpack metrics: device full");
  }
  EXPECT_THAT(ExitCodes(), IsEmpty());
  EXPECT_TRUE(state_.admin().ExecRC("INSERT INTO users VALUES ('after a failed restore')"))
      << "the user store stays refused after a failed restore";
  EXPECT_THAT(hook_->calls, ElementsAre("stop", "resume", "stop", "resume"));
  // The failed archive was moved out of the upload directory. Left there, it would count as a
  // pending restore and block the second round.
  EXPECT_THAT(Dir(config_.RestorePath), IsEmpty());
}

// A failed restore that could not put the previous files back leaves a
// mix of both states: the server refuses every write and ends with status
// 1, naming what stays set aside, rather than go on serving the mix.
TEST_F(RestoreManagerTest, AFailedPutBackStopsTheServerWithTheWritesRefused) {
  const std::string archive = Archive();
  FailingMetricsUnzip z;
  zipper = &z;
  // Unpacking fails at the metrics, and then the bundles' ".save" copy cannot be renamed back. The
  // other paths do return, so the bundles are what the messages name.
  host_.stuck_live = config_.BundlesPath;
  testing::LogCapture logs;
  auto done = std::make_shared<vxsync::OneShot>();
  ASSERT_TRUE(m_->Restore(std::make_shared<User>("alice"), "up.zip", std::make_unique<Upload>(archive), {done}));
  done->Wait();
  ASSERT_TRUE(WaitForExit());
  // Status 1 tells this stop from the 2 that follows a successful restore.
  EXPECT_THAT(ExitCodes(), ElementsAre(1));
  EXPECT_TRUE(StoreLock().state().writer) << "no change to the sensor database may begin";
  auto refused = state_.admin().ExecRC("INSERT INTO users VALUES ('after the failed put-back')");
  EXPECT_FALSE(refused) << "the user store refuses writes";
  EXPECT_THAT(hook_->calls, ElementsAre("stop")) << "the metrics store is not started on the mix";
  const AuditLine last = Audit().back();
  EXPECT_EQ(last.type, "backup_restore_complete");
  EXPECT_FALSE(last.success);
  EXPECT_THAT(last.description, HasSubstr(config_.BundlesPath + ".save stay set aside"));
  const auto stopped = logs.Matching("the server stops with status 1 rather than run on a mixed data directory");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_THAT(stopped[0], HasSubstr(config_.BundlesPath + ".save stay set aside"));
  StoreLock().unlock();
}

TEST_F(RestoreManagerTest, HookThatCannotStopFailsTheRestoreBeforeAnyFileMoves) {
  const std::string archive = Archive();
  // The hook is asked before the first rename, so its refusal must leave no ".save" file and no
  // upload behind.
  hook_->fail_stop = true;
  auto done = std::make_shared<vxsync::OneShot>();
  ASSERT_TRUE(m_->Clone(nullptr, "up.zip", std::make_unique<Upload>(archive), {done}));
  done->Wait();
  ASSERT_TRUE(WaitForAudit(2));
  EXPECT_THAT(Audit().back().description, HasSubstr("no such process"));
  EXPECT_FALSE(StoreLock().state().writer);
  EXPECT_FALSE(fs::exists(config_.AdminPath + ".save"));
  EXPECT_THAT(Dir(config_.ClonePath), IsEmpty());
}

TEST_F(RestoreManagerTest, UploadNamesThatAreNoFileAreRefused) {
  Start();
  // "dir/" has nothing after its last slash. The name with a NUL is built with its length, 3,
  // since a plain literal would end at the "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "dir/", std::string("a\0b", 3)}) {
    auto st = m_->Restore(nullptr, name, std::make_unique<Upload>("x"));
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrInvalidBackup));
  }
  EXPECT_THAT(Dir(config_.RestorePath), IsEmpty());
}

}  // namespace
}  // namespace tavrin::backupmgr::imp
