// The server backup routes over the real backup manager: its state in a
// temporary directory (user store, sensor database, secrets, time-series,
// bundle and file-content trees), served in process with the server's chain.
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backupmgr/imp/manager.h"
#include "backupmgr/testsupport/server.h"
#include "lib/archive/zip.h"
#include "lib/fileapi/fileapi.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/record.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/fulldisk.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::app {
namespace {

namespace fs = std::filesystem;
namespace bm = backupmgr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::FormPart;
using testsupport::FullDisk;

// Holds every archive build at its first directory until released.
class GatedZipper : public archive::zipper {
 public:
  // Counts the entry and wakes WaitEntered before blocking. The wait gives up mu_, so Open and
  // WaitEntered can take it while a build is held here; the real work is then left to the base
  // class.
  util::Status ZipDir(archive::ZipWriter& w, const std::string& dir, const std::string& entry) override {
    std::unique_lock l(mu_);
    ++entered_;
    // Both sides share cv_ but wait for different conditions, so each change notifies all and
    // every waiter checks its own.
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    return archive::zipper::ZipDir(w, dir, entry);
  }
  // The gate opens once and for good: open_ is not reset, so later directories pass without
  // waiting.
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Tests a count rather than a signal, so a build that got here before the call is seen too.
  // False after 20 seconds, so a build that never starts fails the test instead of hanging it.
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return entered_ > 0; });
  }

 private:
  // Guards entered_ and open_, which the build and the test change from different threads.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// A file whose writes fail as on a full disk.

class BackupRoutes : public ::testing::Test {
 protected:
  // Builds the real manager over the temporary state with its outward effects replaced by
  // recorders. It throws on failure because gtest's ASSERT macros return from the function and so
  // cannot be used in a constructor.
  BackupRoutes() {
    bm::imp::Options o;
    // Receives the records the manager writes itself, such as "backup_complete"; those of the
    // requests go to the server and are read by AuditKeys. The manager may call this from a
    // background task, hence the lock and the wake-up for WaitFor.
    o.audit = [this](security::audit::Record& r) {
      std::lock_guard g(mu_);
      completions_.push_back(security::audit::String(r.Action.Type));
      cv_.notify_all();
    };
    // Stands in for ending the process: the code is kept and the call returns, so whatever the
    // manager held at that point stays held in the test process.
    o.exit = [this](int code) {
      std::lock_guard g(mu_);
      exits_.push_back(code);
      cv_.notify_all();
    };
    o.restart_delay = std::chrono::nanoseconds(0);
    // An empty list keeps the outcome independent of the network interfaces of the machine running
    // the test.
    o.interface_addresses = [] { return util::Result<std::vector<std::string>>(std::vector<std::string>{}); };
    auto m = bm::imp::manager::New(state_.config(), std::move(o));
    if (!m) throw std::runtime_error(m.error().Message());
    mgr_ = std::move(*m);
  }
  // Both are globals of the backup manager, and tests point them at objects on their own stack.
  // Those objects are gone by now, so the defaults must be back before anything else builds or
  // writes through them.
  ~BackupRoutes() override {
    bm::zipper = &archive::DefaultZipper();
    bm::filer = fileapi::Default();
  }

  // Must run before Do or AuditKeys, which use server_ unchecked. The server gets only a raw
  // pointer to the manager; the fixture keeps ownership.
  APIServer& Serve(bool single_sensor = false) {
    server_ = std::make_unique<APIServer>([&](Services& s) { s.SingleSensorMode = single_sensor; }, nullptr,
                                          [this](SensorAPI& api) { api.SetBackupMgr(mgr_.get()); });
    editor_ = server_->Mint({.actions = "list_backups,edit_backups"});
    return *server_;
  }
  // Sends as the editor, who holds both backup actions; a test of another role calls the server's
  // own Do with that role's token.
  web::ClientResponse Do(std::string_view method, std::string_view path, std::string body = {}) {
    return server_->Do(method, path, editor_, std::move(body));
  }
  // Builds an archive through the routes and waits until it is there.
  web::ClientResponse MakeBackup() {
    EXPECT_EQ(Do("POST", "/server/backup").status, 202);
    // Polls up to 2000 times with 10 ms between, so at least 20 seconds before giving up. Any
    // status but 202 ends the loop, a failed build's 507 included, so callers must check what they
    // get.
    for (int i = 0; i < 2000; ++i) {
      auto r = Do("GET", "/server/backup/status");
      if (r.status != 202) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the backup never finished";
    return {};
  }
  // The condition runs with mu_ held, so it may read completions_ and exits_ directly but must not
  // call Completions, which would lock the same mutex again.
  bool WaitFor(const std::function<bool()>& cond) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), cond);
  }
  std::vector<std::string> Completions() {
    // Copies under the lock, as a background task may append while the caller compares.
    std::lock_guard g(mu_);
    return completions_;
  }
  // Lists one level only, in no defined order, so callers compare the size or emptiness. A
  // directory that does not exist throws, so an empty result also shows that it is there.
  std::vector<std::string> Dir(const std::string& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  }
  // The audit keys of the records written so far.
  std::vector<std::string> AuditKeys() {
    std::vector<std::string> keys;
    for (const auto& rec : server_->AuditRecords()) keys.push_back(rec.AsString("key"));
    return keys;
  }

  // Members are destroyed from the last to the first, and the order matters: the server goes
  // before the manager it points to, and the manager before the lists, mutex and state its hooks
  // and tasks use.
  bm::testsupport::ServerState state_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> completions_;
  std::vector<int> exits_;
  std::unique_ptr<bm::imp::manager> mgr_;
  std::unique_ptr<APIServer> server_;
  std::string editor_;
};

TEST_F(BackupRoutes, NoBackupYet) {
  Serve();
  EXPECT_EQ(Do("GET", "/server/backup/status").body, ErrorBody("no backup file present"));
  for (std::string_view method : {"GET", "HEAD"}) {
    auto r = Do(method, "/server/backup");
    EXPECT_EQ(r.status, 404) << method;
    // A HEAD reply carries no body even when refused, so only GET shows the error text.
    EXPECT_EQ(r.body, method == "GET" ? ErrorBody("no backup file present") : "") << method;
  }
  // Deleting nothing succeeds: the handler treats the manager's "not found" as done, which makes a
  // repeated DELETE harmless.
  auto del = Do("DELETE", "/server/backup");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
}

TEST_F(BackupRoutes, MadePolledDownloadedAndDeleted) {
  Serve();
  auto status = MakeBackup();
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body, "");
  auto md = mgr_->Status();
  ASSERT_TRUE(md) << md.error().Message();
  const std::string path = state_.config().BackupPath + "/" + md->FileName;
  // Read straight from the disk, so the size header and the download are checked against the file
  // and not against each other.
  const std::string bytes = testing::ReadFile(path);
  EXPECT_EQ(status.headers.Get("File-Name").value_or(""), md->FileName);
  EXPECT_EQ(status.headers.Get("Backup-Size").value_or(""), std::to_string(bytes.size()));
  // Parsed back and compared as a time, which shows that the header keeps the full precision of
  // the manager's own date.
  auto date = util::ParseRFC3339(status.headers.Get("Creation-Date").value_or(""));
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, md->CreationDate);

  auto get = Do("GET", "/server/backup");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.Get("Content-Type").value_or(""), "application/zip");
  EXPECT_EQ(get.body, bytes) << "the download is the archive";
  auto head = Do("HEAD", "/server/backup");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* h : {"File-Name", "Backup-Size", "Creation-Date"})
    EXPECT_EQ(head.headers.Get(h), status.headers.Get(h)) << h;

  EXPECT_EQ(Do("DELETE", "/server/backup").status, 204);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Do("GET", "/server/backup/status").body, ErrorBody("no backup file present"));
  // Only the two changing requests leave a record; the polls, the download and the HEAD add none.
  EXPECT_THAT(AuditKeys(), ElementsAre("BackupStartSucceeded", "BackupDeleteSucceeded"));
}

TEST_F(BackupRoutes, SecondPostWhileGeneratingStartsNothing) {
  GatedZipper gate;
  // Set before the first POST, so that the build it starts already meets the gate.
  bm::zipper = &gate;
  auto& s = Serve();
  auto first = Do("POST", "/server/backup");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.headers.Get("Location").value_or(""), s.Base() + "/server/backup/status");
  // Past this point the build is surely under way and held, so the next two requests meet a
  // pending backup however fast the machine is.
  ASSERT_TRUE(gate.WaitEntered());
  auto second = Do("POST", "/server/backup");
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.headers.Get("Location"), first.headers.Get("Location"));
  auto polled = Do("GET", "/server/backup/status");
  EXPECT_EQ(polled.status, 202);
  EXPECT_EQ(polled.headers.Get("Location"), first.headers.Get("Location"));
  gate.Open();
  // The build must be over before the checks below, and before the gate it uses goes out of scope.
  ASSERT_TRUE(mgr_->WaitForAsyncOperations());
  EXPECT_EQ(Do("GET", "/server/backup/status").status, 200);
  EXPECT_THAT(Completions(), ElementsAre("backup_complete")) << "one build for two requests";
  EXPECT_EQ(Dir(state_.config().BackupPath).size(), 1u);
}

TEST_F(BackupRoutes, BackupHeaders) {
  using std::chrono::nanoseconds;
  const auto base = *util::ParseRFC3339("2026-12-17T10:00:00Z");
  struct Case {
    util::TimePoint at;
    int64_t size;
    std::string date;
  };
  // The fraction loses its trailing zeros: 500000000 ns gives ".5", 123456780 ns gives
  // ".12345678", 1 ns needs all nine digits, and a whole second has no fraction at all.
  const std::vector<Case> cases = {
      {base, 1048576, "2026-12-17T10:00:00Z"},
      {base + nanoseconds(500000000), 1, "2026-12-17T10:00:00.5Z"},
      {base + nanoseconds(1), 0, "2026-12-17T10:00:00.000000001Z"},
      {base + nanoseconds(123456780), 7, "2026-12-17T10:00:00.12345678Z"},
  };
  for (const auto& tc : cases) {
    webctx::testsupport::MemoryContext c("GET", "/tavrin/v1/server/backup");
    addBackupFileHeaders(c, bm::Metadata{.FileName = "b.zip", .BackupSize = tc.size, .CreationDate = tc.at});
    EXPECT_EQ(c.ResponseHeaders().Get("File-Name").value_or(""), "b.zip");
    EXPECT_EQ(c.ResponseHeaders().Get("Backup-Size").value_or(""), std::to_string(tc.size));
    EXPECT_EQ(c.ResponseHeaders().Get("Creation-Date").value_or(""), tc.date);
  }
}

TEST_F(BackupRoutes, DownloadNeedsTheEditingAction) {
  auto& s = Serve();
  ASSERT_EQ(MakeBackup().status, 200);
  const std::string reader = s.Mint({.actions = "list_backups", .user = "reader"});
  EXPECT_EQ(s.Do("GET", "/server/backup", reader).status, 403) << "a read-only role takes every secret";
  // HEAD shows the metadata of the same archive without its content, so the listing action is
  // enough for it.
  EXPECT_EQ(s.Do("HEAD", "/server/backup", reader).status, 200);
  EXPECT_EQ(s.Do("GET", "/server/backup/status", reader).status, 200);
  EXPECT_EQ(s.Do("GET", "/server/backup/schedule", reader).status, 200);
  EXPECT_EQ(s.Do("DELETE", "/server/backup", reader).status, 403);
}

TEST_F(BackupRoutes, RestoreRefusals) {
  auto& s = Serve();
  ASSERT_EQ(MakeBackup().status, 200);
  const std::string archive = Do("GET", "/server/backup").body;
  ASSERT_FALSE(archive.empty());

  struct Case {
    std::string name;
    std::vector<FormPart> parts;
  };
  // The upload handler takes only a form part named "file" that has a filename. The first case
  // holds a good archive under another name, the second the right name without a filename; both
  // run to the end of the form and are answered like an empty one.
  for (const auto& tc : std::vector<Case>{
           {"another field", {{"upload", archive, "b.zip"}}},
           {"a value named file", {{"file", "not a file part", ""}}},
           {"no parts", {}},
       })
    for (std::string_view path : {"/server/backup/restore", "/server/backup/clone"}) {
      auto r = s.Upload(path, editor_, tc.parts);
      EXPECT_EQ(r.status, 400) << tc.name << " " << path;
      EXPECT_EQ(r.body, ErrorBody("file content missing")) << tc.name;
    }
  // A JSON body fails earlier, when the multipart reader is made, yet gets the same answer.
  auto plain = Do("POST", "/server/backup/restore", R"({"file":"b.zip"})");
  EXPECT_EQ(plain.body, ErrorBody("file content missing"));

  // A broken archive is refused and leaves nothing pending.
  auto broken = s.Upload("/server/backup/restore", editor_, {{"file", "PK not really", "b.zip"}});
  // The manager's error is none of the named ones the handler maps to a status, so it becomes the
  // general 500.
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, ErrorBody("An error occurred. Check the application logs for details."));
  EXPECT_THAT(Dir(state_.config().RestorePath), IsEmpty());

  // A restore's archive still pending refuses both uploads.
  state_.dir().Write("restore/pending.zip", archive);
  for (std::string_view path : {"/server/backup/restore", "/server/backup/clone"}) {
    auto r = s.Upload(path, editor_, {{"file", archive, "b.zip"}});
    EXPECT_EQ(r.status, 409) << path;
    // The clone is refused with the restore's text too, since the pending restore is what stands
    // in its way.
    EXPECT_EQ(r.body, ErrorBody("full restore is already started")) << path;
  }
  EXPECT_THAT(Dir(state_.config().ClonePath), IsEmpty());
}

TEST_F(BackupRoutes, FullDiskIsInsufficientStorageAndLeavesNoFile) {
  auto& s = Serve();
  ASSERT_EQ(MakeBackup().status, 200);
  // Fetched before the disk is made full, since building the archive needs working writes.
  const std::string archive = Do("GET", "/server/backup").body;
  FullDisk full;
  bm::filer = &full;
  for (std::string_view path : {"/server/backup/restore", "/server/backup/clone"}) {
    auto r = s.Upload(path, editor_, {{"file", archive, "b.zip"}});
    EXPECT_EQ(r.status, 507) << path;
    EXPECT_EQ(r.body, ErrorBody("insufficient storage")) << path;
  }
  EXPECT_THAT(Dir(state_.config().RestorePath), IsEmpty());
  EXPECT_THAT(Dir(state_.config().ClonePath), IsEmpty());

  // A build that meets the full disk: its status says so, and the archive
  // made before stays the current one.
  auto failed = MakeBackup();
  // The POST inside MakeBackup is still answered 202, because the build fails later in the
  // background; the 507 comes from the status poll.
  EXPECT_EQ(failed.status, 507);
  EXPECT_EQ(failed.body, ErrorBody("insufficient storage"));
  EXPECT_EQ(Dir(state_.config().BackupPath).size(), 1u);
}

// The archive after a text field is taken, stored under its base name,
// and the restore restarts the process.
TEST_F(BackupRoutes, RestoreStartsAndRestarts) {
  auto& s = Serve();
  ASSERT_EQ(MakeBackup().status, 200);
  const std::string archive = Do("GET", "/server/backup").body;
  auto r = s.Upload("/server/backup/restore", editor_,
                    {{"note", "before the file", ""}, {"file", archive, "../dir/restore-me.zip"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  // The upload is answered before the restart, so the exit has to be waited for.
  ASSERT_TRUE(WaitFor([&] { return !exits_.empty(); }));
  EXPECT_THAT(exits_, ElementsAre(2));
  // The process would be gone; the test lets the store go itself.
  state_.sensor_db().DataConsistencyMutex().unlock();
  bool seen = false;
  for (const auto& rec : s.AuditRecords()) {
    // Matched by prefix because the key ends with the outcome, as in "BackupStartSucceeded".
    if (!rec.AsString("key").starts_with("BackupRestoreStart")) continue;
    seen = true;
    // The handler records the filename as the multipart reader gives it, so
    // "../dir/restore-me.zip" has already lost its directories there.
    EXPECT_EQ(rec.AsObject("audit_event").AsObject("form_data").AsString("file"), "restore-me.zip");
  }
  EXPECT_TRUE(seen) << "no backup_restore_start record";
  EXPECT_THAT(Completions(), ElementsAre("backup_complete", "backup_restore_complete"));
}

TEST_F(BackupRoutes, CloneIsAudited) {
  auto& s = Serve();
  ASSERT_EQ(MakeBackup().status, 200);
  const std::string archive = Do("GET", "/server/backup").body;
  auto r = s.Upload("/server/backup/clone", editor_, {{"file", archive, "c.zip"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitFor([&] { return !exits_.empty(); }));
  // As after a restore, the store's lock is still held when the exit hook returns, and the test
  // has to release it.
  state_.sensor_db().DataConsistencyMutex().unlock();
  EXPECT_THAT(AuditKeys(), ElementsAre("BackupStartSucceeded", "BackupCloneStartSucceeded"));
}

TEST_F(BackupRoutes, Schedule) {
  Serve();
  auto initial = Do("GET", "/server/backup/schedule");
  EXPECT_EQ(initial.status, 200);
  EXPECT_EQ(initial.body, "{\"enable\":false,\"schedule\":\"\"}\n");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The cases run in order against one manager. An empty rule passes while disabled; "every day at
  // noon" is sound JSON that the manager refuses; the next two fail while the body is read. The
  // valid schedule comes last so that the GET below finds it.
  const std::vector<Case> cases = {
      {R"({"enable":false,"schedule":""})", 200, ""},
      {R"({"enable":true,"schedule":"every day at noon"})", 400, ErrorBody("invalid backup schedule")},
      {R"({"enable":"yes"})", 400, ErrorBody("Unable to deserialize request data")},
      {"not json", 400, ErrorBody("Unable to deserialize request data")},
      {R"({"enable":true,"schedule":"DTSTART:20261217T030000Z\nRRULE:FREQ=DAILY"})", 200, ""},
  };
  for (const auto& tc : cases) {
    auto r = Do("PUT", "/server/backup/schedule", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.body, tc.reply) << tc.body;
  }
  // The rule's line break travels as the JSON escape \n in both directions, so the reply repeats
  // the text that was put.
  EXPECT_EQ(Do("GET", "/server/backup/schedule").body,
            "{\"enable\":true,\"schedule\":\"DTSTART:20261217T030000Z\\nRRULE:FREQ=DAILY\"}\n");
  // Compared by prefix, since some of the PUTs are refused and end in another outcome. The two
  // GETs must add no key of their own.
  for (const auto& key : AuditKeys()) EXPECT_TRUE(key.starts_with("BackupScheduleUpdate")) << key;
}

TEST_F(BackupRoutes, AbsentInSingleSensorMode) {
  auto& s = Serve(/*single_sensor=*/true);
  // The yardstick: a backup route in this mode must answer just like a path that was never routed,
  // not with a refusal of its own.
  const auto unknown = Do("GET", "/server/no-such-route");
  ASSERT_EQ(unknown.status, 404);
  const std::vector<std::pair<std::string_view, std::string_view>> routes = {
      {"GET", "/server/backup"},         {"HEAD", "/server/backup"},          {"DELETE", "/server/backup"},
      {"POST", "/server/backup"},        {"GET", "/server/backup/status"},    {"POST", "/server/backup/restore"},
      {"POST", "/server/backup/clone"},  {"GET", "/server/backup/schedule"}, {"PUT", "/server/backup/schedule"},
  };
  for (const auto& [method, path] : routes) {
    auto r = s.Do(method, path, editor_);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    if (method != "HEAD") {
      EXPECT_EQ(r.body, unknown.body) << method << " " << path;
    }
  }
  // The POST among the routes must not have started a build either.
  EXPECT_THAT(Dir(state_.config().BackupPath), IsEmpty());
}

}  // namespace
}  // namespace tavrin::sensorapi::app
