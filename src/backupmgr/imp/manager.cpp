/*
 * Runs backup builds, restores, clones and the recurring schedule on threads of their own, and
 * keeps the record of the one current archive. Generate starts a build thread, which renames the
 * finished archive, removes the previous one and only then updates the metadata that Status,
 * GetBackup and Delete read under mutex_. Restore and Clone copy the upload first, then leave the
 * replacement of live files to a task that ends the process on success. The periodic task sleeps
 * until the next occurrence and calls Generate. Where locks nest, mutex_ is taken before tasks_mu_
 * or events_mu_, never after.
 */
#include "backupmgr/imp/manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "backupmgr/detail.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/config/rrule.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sqlite.h"
#include "lib/timeapi/clock.h"
#include "lib/util/duration.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/identity.h"
#include "security/audit/builder.h"
#include "security/audit/logger.h"
#include "sensordb/sensordb.h"

namespace tavrin::backupmgr::imp {

namespace {

constexpr std::string_view kScheduleName = "backupmgr.periodicSchedule";
constexpr std::string_view kNameMarker = "%s";

// A null context, as the periodic task passes, or one without a user name is recorded as the
// server's own actor.
std::string ActorOf(const RequestContext& ctx) {
  std::string user = ctx ? ctx->Username() : "";
  return user.empty() ? std::string(security::audit::kActorTavrind) : user;
}

// The uploaded file's own name: its last element, and never one that names
// a directory or holds a NUL.
util::Result<std::string> UploadName(const std::string& file_name) {
  // A client path is cut to its last element: "../../x.zip" becomes "x.zip", while "dir/" leaves
  // an empty name and is refused.
  const std::string base = detail::BaseName(file_name);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos)
    return util::Fail(util::Errorf("invalid backup file name %q: %w", file_name, ErrInvalidBackup));
  return base;
}

util::Result<std::vector<std::string>> SystemAddresses() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::Fail(util::Sprintf("getifaddrs: %s", std::strerror(errno)));
  std::vector<std::string> out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, which the family test below would
    // dereference.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

bool IsLoopback(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsIP(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, ip.c_str(), &v4) == 1 || inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
}

struct NotificationText {
  std::string_view type, message, severity;
};
constexpr NotificationText kNotifications[] = {
    {"backup_started", "Backup started", "info"},
    {"backup_completed", "Backup completed", "info"},
    {"backup_failed", "Backup failed", "failed"},
    {"backup_deleted", "Backup deleted", "info"},
};

}  // namespace

// config_ takes a copy and worker_ takes the moved original, so worker_ must stay declared after
// config_, since members are initialised in declaration order. Past this point only config_ may be
// read, not the parameter.
manager::manager(Config config, Options options)
    : config_(config), options_(std::move(options)), worker_(std::move(config)) {
  if (!options_.clock) options_.clock = timeapi::SystemClock();
  if (!options_.notifications) options_.notifications = config_.SensorDB;
  if (!options_.audit) options_.audit = [](security::audit::Record& r) { security::audit::WriteShared(r); };
  if (!options_.exit) options_.exit = [](int code) { filer->Exit(code); };
  if (!options_.interface_addresses) options_.interface_addresses = SystemAddresses;
  backup_file_dir_ = config_.BackupPath;
}

// Validate comes first because the steps after it dereference SensorDB and use the backup
// directory. Unfinished archives are removed before FindBackup looks for the current one. No
// thread is started here; the stored schedule only takes effect with StartBackups.
util::Result<std::unique_ptr<manager>> manager::New(Config config, Options options) {
  if (auto st = config.Validate(); !st) return util::Fail(st.error());
  std::unique_ptr<manager> m(new manager(std::move(config), std::move(options)));
  m->backup_file_format_string_ = m->computeBackupFormatString();
  m->removeUnfinishedArchives();
  auto found = FindBackup(m->config_.BackupPath, *m->config_.SensorDB);
  if (!found) return util::Fail(found.error());
  m->curr_metadata_ = *found;
  vxjson::JSONValue stored;
  if (auto st = m->config_.SensorDB->UnmarshalGlobal(std::string(kScheduleName), stored); !st) {
    // No stored row means that no schedule was ever saved, so the default stays; another error
    // fails the construction.
    if (!st.error().Is(sql::ErrNoRows)) {
      logctl::Errorf("error loading backup schedule: %v", st.error());
      return util::Fail(st.error());
    }
  } else if (const vxjson::JSONObject* o = stored.object_if()) {
    m->curr_schedule_.Enable = o->AsBoolean("enable");
    m->curr_schedule_.ICalSpec = o->AsString("schedule");
  }
  return m;
}

util::Result<std::unique_ptr<Manager>> New(Config config, Options options) {
  auto m = manager::New(std::move(config), std::move(options));
  if (!m) return util::Fail(m.error());
  return std::unique_ptr<Manager>(std::move(*m));
}

// The periodic task ends first, since it can call Generate and replace build_ while that is being
// joined. Then the last build is awaited, then the restore tasks, whose restart delay is waited
// out too.
manager::~manager() {
  if (periodic_.joinable()) (void)Command(0);
  if (build_.joinable()) build_.join();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard g(tasks_mu_);
    // The list is moved out so that the joins happen without tasks_mu_: restoreTask takes that
    // lock before it ends, and joining under it would deadlock.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void manager::removeUnfinishedArchives() {
  // A build the process did not live to finish leaves its archive, secrets
  // and all, under its temporary name; it is never the current backup.
  auto listed = filer->ReadDir(config_.BackupPath);
  // A directory that can't be listed only skips the cleanup; it does not stop the manager from
  // starting.
  if (!listed) return;
  for (const fileapi::DirEntry& e : *listed) {
    if (e.IsDir() || !e.Name.starts_with(kTempArchivePrefix) || !e.Name.ends_with(".zip")) continue;
    const std::string path = config_.BackupPath + "/" + e.Name;
    if (auto st = filer->Remove(path); !st)
      logctl::Warnf("failed to remove the unfinished backup %s: %v", path, st.error());
    else
      logctl::Infof("removed the unfinished backup %s", path);
  }
}

std::string manager::getIPAddr() {
  auto addrs = options_.interface_addresses();
  if (!addrs) {
    logctl::Warnf("backup manager failed to get IP address: %v", addrs.error());
    return "";
  }
  // The first address in the given order that is not loopback wins, so the order of
  // interface_addresses decides the name.
  for (const std::string& a : *addrs)
    if (IsIP(a) && !IsLoopback(a)) return a;
  return "";
}

// The host name is preferred, then an address, then a fixed word, so the name is never left
// without a host part. A host "db1" gives "tavrin_backup_db1_%s.zip", and generateBackupName fills
// the marker later.
std::string manager::computeBackupFormatString() {
  std::string host;
  if (auto h = filer->Hostname(); h) {
    host = *h;
  } else {
    logctl::Warnf("backup manager failed to get host name: %v", h.error());
  }
  if (host.empty()) host = getIPAddr();
  if (host.empty()) host = "unknown_server";
  return "tavrin_backup_" + host + "_%s.zip";
}

// Uses local time to the second, as in 2024-03-05-07-08-09. Two builds in the same second
// therefore get the same name, a case removePrevious allows for.
std::string manager::generateBackupName(util::TimePoint creation) const {
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(creation));
  struct tm tm {};
  localtime_r(&secs, &tm);
  const std::string when = util::Sprintf("%04d-%02d-%02d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                         tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The host part is text, never a pattern: only the last marker is filled.
  std::string name = backup_file_format_string_;
  // With a host named "a%s" the pattern holds two markers; searching from the end leaves the
  // host's own untouched.
  const size_t at = name.rfind(kNameMarker);
  if (at != std::string::npos) name.replace(at, kNameMarker.size(), when);
  return name;
}

// The caller holds mutex_. An empty result means that there is no current backup, which
// removePrevious takes as nothing to remove.
std::string manager::backupFilePath() const {
  if (!curr_metadata_) return "";
  return backup_file_dir_ + "/" + curr_metadata_->FileName;
}

void manager::postBackupManagerStatusNotifications(std::string_view type) {
  const NotificationText* text = nullptr;
  for (const auto& n : kNotifications)
    if (n.type == type) text = &n;
  // An unknown type is dropped without a word, so a new type needs a row in kNotifications.
  if (!text || !options_.notifications) return;
  domain::Notification n;
  n.UUID = security::audit::NewUUID();
  n.Type = std::string(text->type);
  n.Severity = std::string(text->severity);
  n.TimeStamp = options_.clock->Now();
  n.Message = std::string(text->message);
  logctl::Infof("Posting backup manager notification on %v", util::FormatRFC3339Nano(n.TimeStamp));
  if (auto st = options_.notifications->CreateNotification(n); !st)
    logctl::Errorf("Failed to create notification: %v", st.error());
}

// A request during a running build succeeds without starting another, and its user is not
// recorded: the audit record names whoever started the build.
util::Status manager::Generate(RequestContext ctx) {
  std::lock_guard g(mutex_);
  if (generating_) return util::Ok();
  if (build_.joinable()) build_.join();  // the last build has released the lock for good
  // Set before the thread starts and under mutex_, so Status reports the build as pending at once.
  // The lock also keeps the build's closing notification behind "backup_started", because generate
  // needs it to finish.
  generating_ = true;
  build_ = std::jthread([this, actor = ActorOf(ctx)] { generate(actor); });
  postBackupManagerStatusNotifications("backup_started");
  return util::Ok();
}

void manager::generate(std::string actor) {
  // The long part runs without mutex_, so downloads, deletes and status requests are answered
  // meanwhile. The previous archive must therefore be looked up after the lock is taken, as a
  // Delete may have removed it during the build.
  auto built = worker_.BuildBackup();
  std::unique_lock l(mutex_);
  last_gen_err_.reset();
  if (!built) {
    last_gen_err_ = built.error();
  } else {
    const std::string temp = config_.BackupPath + "/" + built->FileName;
    const std::string name = generateBackupName(built->CreationDate);
    const std::string path = backup_file_dir_ + "/" + name;
    const std::string previous = backupFilePath();
    // The new archive takes its name first, so that a failure keeps the
    // previous one current and in place. Then the previous one goes: the
    // directory keeps one archive, and a previous one that cannot be
    // removed fails the build (the new one goes instead), or archives, with
    // their secrets, would pile up there.
    if (auto st = filer->Rename(temp, path); !st) {
      last_gen_err_ = util::Errorf("failed to rename new backup %s: %w", name, st.error());
      if (auto rm = filer->Remove(temp); !rm) logctl::Errorf("also failed to remove new backup file: %v", rm.error());
    } else if (auto rm = removePrevious(previous, path); !rm) {
      last_gen_err_ = util::Errorf("failed to remove previous backup %s: %w", previous, rm.error());
      if (auto again = filer->Remove(path); !again)
        logctl::Errorf("also failed to remove new backup file: %v", again.error());
    } else {
      // The worker's temporary name is replaced before the metadata is published, since
      // backupFilePath builds the path from FileName.
      built->FileName = name;
      curr_metadata_ = *built;
    }
  }
  security::audit::RecordBuilder b;
  b.ActionType(security::audit::ActionType::BackupComplete).Actor(actor);
  // Exactly one of two states holds here: an error is set, or curr_metadata_ was just filled, so
  // the dereference in the other branch has a value.
  if (last_gen_err_) {
    b.ActionDescriptionf("Server backup failed with error %v", *last_gen_err_).Success(false);
  } else {
    b.ActionDescriptionf("Completed server backup %v", curr_metadata_->FileName).Success(true);
  }
  options_.audit(b.Build());
  postBackupManagerStatusNotifications(last_gen_err_ ? "backup_failed" : "backup_completed");
  // Cleared last, so that whoever WaitForAsyncOperations releases finds the audit record and the
  // notification already handed over.
  generating_ = false;
  build_done_.notify_all();
}

util::Status manager::removePrevious(const std::string& previous, const std::string& replaced_by) {
  // None, gone already, or of the same name (the rename has replaced it).
  if (previous.empty() || previous == replaced_by || !filer->Lstat(previous)) return util::Ok();
  return filer->Remove(previous);
}

util::Status manager::WaitForAsyncOperations() {
  std::unique_lock l(mutex_);
  // The wait gives up mutex_ while it sleeps, which the build needs to finish. With no build
  // running it returns at once; after 30 seconds it fails, but the build goes on.
  if (!build_done_.wait_for(l, std::chrono::seconds(30), [&] { return !generating_; }))
    return util::Fail("WaitForAsyncOperations timed out after 30 seconds - async operation may be hung");
  return util::Ok();
}

util::Status manager::Delete() {
  std::lock_guard g(mutex_);
  if (!curr_metadata_) return util::Fail(ErrNotFound);
  const std::string path = backupFilePath();
  if (auto st = filer->Remove(path); !st) return util::Fail(util::Errorf("failed to remove %s: %v", path, st.error()));
  // Forgotten only once the file is gone, so a failed removal leaves the backup current and Delete
  // can be tried again.
  curr_metadata_.reset();
  postBackupManagerStatusNotifications("backup_deleted");
  return util::Ok();
}

// The order matters: a running build hides everything else, and the last build's error hides an
// older archive that GetBackup would still hand out. The error stays until the next build ends.
util::Result<Metadata> manager::Status() {
  std::lock_guard g(mutex_);
  if (generating_) return util::Fail(ErrBackupPending);
  if (last_gen_err_) return util::Fail(*last_gen_err_);
  if (!curr_metadata_) return util::Fail(ErrNotFound);
  return *curr_metadata_;
}

util::Result<Manager::Download> manager::GetBackup() {
  std::lock_guard g(mutex_);
  if (!curr_metadata_) return util::Fail(ErrNotFound);
  // Opened under mutex_, so the metadata and the file belong to the same archive even if a build
  // is about to replace it.
  auto f = filer->Open(backupFilePath());
  if (!f) return util::Fail(f.error());
  return Download{*curr_metadata_, std::move(*f)};
}

util::Result<ScheduleConfig> manager::GetSchedule() {
  std::lock_guard g(mutex_);
  return curr_schedule_;
}

util::Status manager::Restore(RequestContext ctx, const std::string& file_name,
                              std::unique_ptr<fileapi::ReadCloser> content, std::vector<CompletionSignal> done) {
  return startRestore(std::move(ctx), file_name, std::move(content), std::move(done), false);
}

util::Status manager::Clone(RequestContext ctx, const std::string& file_name,
                            std::unique_ptr<fileapi::ReadCloser> content, std::vector<CompletionSignal> done) {
  return startRestore(std::move(ctx), file_name, std::move(content), std::move(done), true);
}

// The upload is copied while mutex_ is held, so other calls that need the lock wait for it. Errors
// up to that point go back to the caller; later ones reach only the log and the audit trail,
// because the restore itself runs in a task.
util::Status manager::startRestore(RequestContext ctx, const std::string& file_name,
                                   std::unique_ptr<fileapi::ReadCloser> content, std::vector<CompletionSignal> done,
                                   bool clone) {
  std::lock_guard g(mutex_);
  auto name = UploadName(file_name);
  if (!name) {
    // UploadBackup, which takes over the content, is not reached on this path, so it is closed
    // here.
    if (content)
      if (auto st = content->Close(); !st) logctl::Warnf("failed to close restore content: %v", st.error());
    return util::Fail(name.error());
  }
  const std::string dest = (clone ? config_.ClonePath : config_.RestorePath) + "/" + *name;
  if (auto st = worker_.UploadBackup(std::move(content), dest, *config_.SensorDB); !st) return st;
  // A token for a restore in progress, which restoreTask takes back at its end; clones put none
  // in.
  if (!clone) restoring_.Send(true);
  std::lock_guard t(tasks_mu_);
  tasks_.emplace_back([this, ctx = std::move(ctx), dest, done = std::move(done), clone]() mutable {
    restoreTask(std::move(ctx), dest, std::move(done), clone);
  });
  return util::Ok();
}

// Holds off writers, lets the worker replace the files, then ends in one of three ways: success
// exits with status 2, a failed rollback exits with status 1, and a plain failure releases
// everything and lets the server go on.
void manager::restoreTask(RequestContext ctx, std::string archive_path, std::vector<CompletionSignal> done,
                          bool clone) {
  // No change to the sensor database may begin, and the time-series store's
  // process must be down, while their files are replaced.
  sensordb::StoreLock& store_lock = config_.SensorDB->DataConsistencyMutex();
  store_lock.lock();
  // Starts as true so that each preparation step can turn it into a failure, which skips the later
  // steps and the worker but still reaches the signal and the audit below.
  util::Result<bool> restored = true;
  // The user store has no lock of its own: its writes are refused, so that
  // none lands in the file about to be replaced and is lost with it.
  std::shared_ptr<void> user_store_hold;
  // Only a SQLiteDB offers the refusal; with another kind of store the cast gives null and this
  // step is skipped.
  if (auto* users = dynamic_cast<sql::SQLiteDB*>(config_.AdminDB)) {
    auto held = users->RefuseWrites(util::Error("the user store is being restored; the server restarts when it is done"));
    if (held) {
      user_store_hold = std::move(*held);
    } else {
      restored = util::Fail(util::Errorf("failed to hold the user store's writes: %v", held.error()));
      logctl::Errorf("restore from %s not started: %v", archive_path, restored.error());
      SetAsideFailedArchive(archive_path);
    }
  }
  // Remembers that the store really was stopped, so that a failure before or during the stop does
  // not resume it below.
  bool hook_stopped = false;
  if (restored && options_.restore_hook) {
    if (auto st = options_.restore_hook->StopForRestore(); !st) {
      restored = util::Fail(util::Errorf("failed to stop the metrics store: %v", st.error()));
      logctl::Errorf("restore from %s not started: %v", archive_path, restored.error());
      SetAsideFailedArchive(archive_path);
    } else {
      hook_stopped = true;
    }
  }
  const char* what = clone ? "clone" : "restore";
  if (restored) {
    logctl::Infof("%s from %s started", what, archive_path);
    restored = worker_.Restore(archive_path, clone);
  }
  // Fires on success and failure alike, before the restart delay, so a waiter learns of the end
  // without sitting it out. An empty list or a null first signal is skipped.
  if (!done.empty() && done.front()) done.front()->Fire();
  if (restored) {
    AuditRestoreSuccess(ctx, archive_path, clone);
    {
      std::lock_guard t(tasks_mu_);
      // Moved into a member because the local would drop the refusal when this function returns,
      // which it does if the exit function returns.
      restore_holds_.push_back(std::move(user_store_hold));
    }
    logctl::Infof("%s from %s completed; the server exits with status 2 in %v to start again on the restored files",
                  what, archive_path, util::Duration(options_.restart_delay).String());
    restart();  // keeps the store lock and the user store's refusal
  } else if (restored.error().Is(ErrRollbackFailed)) {
    // Neither the previous state nor the archive's is in place: no write may
    // land on that mix, and the server must not go on serving it. The store
    // lock, the user store's refusal and the stopped metrics store are kept
    // until the process is gone.
    AuditRestoreFailure(ctx, archive_path, clone, restored.error());
    {
      std::lock_guard t(tasks_mu_);
      restore_holds_.push_back(std::move(user_store_hold));
    }
    logctl::Errorf("%s from %s failed and the previous files were not all put back; the server stops with status 1 "
                   "rather than run on a mixed data directory: %v",
                   what, archive_path, restored.error());
    exitAfterDelay(1, "");
  } else {
    // Undone in reverse order of taking: the metrics store resumes, the user store accepts writes
    // again, and the sensor database is unlocked last.
    if (hook_stopped)
      if (auto st = options_.restore_hook->ResumeAfterFailedRestore(); !st)
        logctl::Errorf("failed to restart the metrics store after a failed restore: %v", st.error());
    user_store_hold.reset();
    store_lock.unlock();
    AuditRestoreFailure(ctx, archive_path, clone, restored.error());
  }
  if (!clone) (void)restoring_.TryReceive();
}

void manager::restart() { exitAfterDelay(2, "exiting with status 2 to start again on the restored files"); }

void manager::exitAfterDelay(int status, std::string_view last_words) {
  // The upload that started the restore is answered after its handler
  // returned, which may be after this task began: the delay lets that reply
  // go out before the process ends. The caller holds the sensor database's
  // write lock, so no change to it can begin meanwhile.
  std::this_thread::sleep_for(options_.restart_delay);
  // Empty words log nothing; the failed rollback has already logged its reason.
  if (!last_words.empty()) logctl::Infof("%v", last_words);
  options_.exit(status);
}

void manager::AuditRestoreSuccess(const RequestContext& ctx, const std::string& archive_path, bool clone) {
  security::audit::RecordBuilder b;
  b.ActionType(clone ? security::audit::ActionType::BackupCloneComplete
                     : security::audit::ActionType::BackupRestoreComplete)
      .Actor(ActorOf(ctx))
      .Success(true);
  if (clone)
    b.ActionDescriptionf("Completed clone from %v", archive_path);
  else
    b.ActionDescriptionf("Completed restore from %v", archive_path);
  options_.audit(b.Build());
}

void manager::AuditRestoreFailure(const RequestContext& ctx, const std::string& archive_path, bool clone,
                                  const util::Error& failure) {
  (void)archive_path;
  security::audit::RecordBuilder b;
  // A failure carries the same "complete" action type as a success; only the success flag and the
  // description tell them apart.
  b.ActionType(clone ? security::audit::ActionType::BackupCloneComplete
                     : security::audit::ActionType::BackupRestoreComplete)
      .Actor(ActorOf(ctx))
      .ActionDescriptionf("Operation failed with error %v", failure)
      .Success(false);
  options_.audit(b.Build());
}

// The rule text is parsed only when the schedule is enabled, so a disabled one is stored as given.
// A missing schedule is refused.
util::Status manager::UpdateSchedule(const std::optional<ScheduleConfig>& schedule) {
  std::lock_guard g(mutex_);
  if (!schedule) return util::Fail(ErrInvalidScheduleConfig);
  if (schedule->Enable) {
    if (auto set = config::RecurrenceSet::Parse(schedule->ICalSpec); !set) {
      logctl::Warnf("StrToRRuleSet: %v", set.error());
      return util::Fail(ErrInvalidScheduleConfig);
    }
  }
  vxjson::JSONObject stored;
  stored.Set("enable", schedule->Enable);
  stored.Set("schedule", schedule->ICalSpec);
  // Saved before it takes effect: if saving fails, both the schedule in memory and the one the
  // periodic task follows stay as they were.
  if (auto st = config_.SensorDB->MarshalGlobal(std::string(kScheduleName), stored); !st)
    return util::Fail(util::Errorf("failed to persist schedule: %v", st.error()));
  curr_schedule_ = *schedule;
  // Still under mutex_, so concurrent updates reach the task in the order in which they were
  // saved.
  hand(*schedule);
  return util::Ok();
}

void manager::hand(ScheduleConfig schedule) {
  std::lock_guard g(events_mu_);
  if (!task_running_) return;  // StartBackups hands the schedule in force
  events_.push_back(Event{.schedule = std::move(schedule)});
  // The task may be asleep on the clock or waiting on the condition variable, so both are woken.
  // With events_mu_ held no wake-up is lost: the task either finds the event in the queue or has
  // already set up the stop source used here.
  sleep_stop_.request_stop();
  events_cv_.notify_all();
}

// Copies the schedule and lets go of mutex_ before taking events_mu_. A second call while the task
// runs does nothing.
void manager::StartBackups() {
  ScheduleConfig current;
  {
    std::lock_guard g(mutex_);
    current = curr_schedule_;
  }
  {
    std::lock_guard g(events_mu_);
    if (task_running_) return;
    // Set before the first schedule is handed over, because hand drops schedules while no task is
    // running.
    task_running_ = true;
  }
  periodic_ = std::jthread([this] { periodicBackupTask(); });
  hand(std::move(current));
}

// Waits until the task has handled the events queued earlier, so the numbers include each schedule
// handed over before the call. Without a running task it returns default values at once.
periodicStats manager::Command(int cmd) {
  auto reply = std::make_shared<std::promise<periodicStats>>();
  auto answer = reply->get_future();
  {
    std::lock_guard g(events_mu_);
    if (!task_running_) return {};
    events_.push_back(Event{.cmd = cmd, .reply = reply});
    sleep_stop_.request_stop();
    events_cv_.notify_all();
  }
  // Waited for without events_mu_, which the task needs to take the event and answer it.
  periodicStats s = answer.get();
  // The answer comes just before the task returns; the join makes sure its thread has ended as
  // well.
  if (cmd == 0 && periodic_.joinable()) periodic_.join();
  return s;
}

// Holds events_mu_ except while it sleeps or calls Generate. Each round empties the inbox, then
// either sleeps until the next occurrence or waits for an event. The schedule, the parsed set and
// the counts are locals, so no other thread touches them.
void manager::periodicBackupTask() {
  periodicStats stats;
  ScheduleConfig copy;
  std::optional<config::RecurrenceSet> set;
  std::optional<util::TimePoint> next;
  auto compute_next = [&](util::TimePoint from) {
    next = set->NextAfter(from);
    // A recurrence with an end runs out at some point; dropping the set sends the loop to the idle
    // wait until a new schedule arrives.
    if (!next) {
      logctl::Infof("periodic backup schedule complete; disabling until schedule update: %s", copy.ICalSpec);
      set.reset();
    }
  };
  std::unique_lock l(events_mu_);
  while (true) {
    while (!events_.empty()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      if (e.schedule) {
        copy = *e.schedule;
        // Counting starts at -1, so the schedule handed over by StartBackups gives 0 and the first
        // later update gives 1.
        ++stats.configCount;
        // The old recurrence is dropped before parsing, so a disabled or unreadable schedule
        // leaves nothing armed.
        set.reset();
        next.reset();
        stats.armed = false;
        if (copy.Enable) {
          auto parsed = config::RecurrenceSet::Parse(copy.ICalSpec);
          if (!parsed) {
            logctl::Errorf("periodic backup failed to parse %s: %v", copy.ICalSpec, parsed.error());
          } else {
            set = std::move(*parsed);
            compute_next(options_.clock->Now());
          }
        }
        continue;
      }
      e.reply->set_value(stats);
      if (e.cmd == 0) {
        // Changed under the lock, so later calls to hand and Command see that nobody would read
        // their events.
        task_running_ = false;
        return;
      }
    }
    if (copy.Enable && set && next) {
      stats.armed = true;
      // A stop request can't be withdrawn, so each sleep needs a fresh source; the old one would
      // end it immediately.
      sleep_stop_ = std::stop_source();
      std::stop_token token = sleep_stop_.get_token();
      const util::TimePoint deadline = *next;
      l.unlock();
      const bool reached = options_.clock->SleepUntil(deadline, token);
      l.lock();
      // If the event was only a command, next is unchanged and the loop arms the same deadline
      // again.
      if (!reached) continue;  // an event came first
      stats.armed = false;
      // Generate takes mutex_, and UpdateSchedule calls hand with mutex_ held; keeping events_mu_
      // here could deadlock the two.
      l.unlock();
      if (auto st = Generate(nullptr); !st) logctl::Errorf("periodic backup failed to start a backup: %v", st.error());
      l.lock();
      ++stats.backupCount;
      // Counted from the present, not from the deadline, so occurrences that passed while the task
      // was held up are skipped instead of being built one after another.
      compute_next(options_.clock->Now());
      continue;
    }
    stats.armed = false;
    // Reached when the schedule is disabled, unreadable or used up. The condition guards against
    // spurious wake-ups and returns at once if an event is already queued.
    events_cv_.wait(l, [&] { return !events_.empty(); });
  }
}

}  // namespace tavrin::backupmgr::imp
