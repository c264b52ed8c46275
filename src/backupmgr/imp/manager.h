// The backup manager: the one owner of the current backup archive, its
// builds on request and on a recurring schedule, downloads, deletes, and the
// full restores and clones that end the process once the state is replaced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backupmgr/backupmgr.h"
#include "lib/vxsync/channel.h"

namespace tavrin::domain {
class NotificationRepo;
struct Notification;
}  // namespace tavrin::domain
namespace tavrin::security::audit {
class Record;
}
namespace tavrin::timeapi {
class Clock;
}

namespace tavrin::backupmgr::imp {

// What the manager reaches besides its configuration; the defaults are the
// server's own.
struct Options {
  // The schedule's clock; unset: the system clock.
  std::shared_ptr<timeapi::Clock> clock;
  // Where notifications go; unset: the sensor database (which hands them to
  // the notifier).
  domain::NotificationRepo* notifications = nullptr;
  // Where audit records go; unset: the shared audit logger.
  std::function<void(security::audit::Record&)> audit;
  // Stopped before a restore replaces the live files; may be absent.
  std::shared_ptr<RestoreHook> restore_hook;
  // Ends the process after a restore, restart_delay after it ended (status
  // 2 on success, 1 when the previous files could not be put back); unset:
  // the file-system facade's Exit. A test's stand-in returns.
  std::function<void(int)> exit;
  std::chrono::nanoseconds restart_delay = std::chrono::seconds(5);
  // The machine's interface addresses as text, in the system's order;
  // unset: getifaddrs.
  std::function<util::Result<std::vector<std::string>>()> interface_addresses;
};

struct periodicStats {
  bool armed = false;    // waiting for the next occurrence
  int configCount = -1;  // schedules received by the periodic task, less one
  int backupCount = 0;   // occurrences that asked for a build
};

class manager : public Manager {
 public:
  static util::Result<std::unique_ptr<manager>> New(Config config, Options options = {});
  ~manager() override;

  util::Status Clone(RequestContext ctx, const std::string& file_name, std::unique_ptr<fileapi::ReadCloser> content,
                     std::vector<CompletionSignal> done = {}) override;
  util::Status Delete() override;
  util::Status Generate(RequestContext ctx) override;
  util::Result<Download> GetBackup() override;
  util::Result<ScheduleConfig> GetSchedule() override;
  util::Status Restore(RequestContext ctx, const std::string& file_name, std::unique_ptr<fileapi::ReadCloser> content,
                       std::vector<CompletionSignal> done = {}) override;
  void StartBackups() override;
  util::Result<Metadata> Status() override;
  util::Status UpdateSchedule(const std::optional<ScheduleConfig>& schedule) override;

  // Waits until a running build has ended (at most 30 seconds).
  util::Status WaitForAsyncOperations();
  void AuditRestoreSuccess(const RequestContext& ctx, const std::string& archive_path, bool clone);
  void AuditRestoreFailure(const RequestContext& ctx, const std::string& archive_path, bool clone,
                           const util::Error& failure);
  // A command to the periodic task and its answer; command 0 also ends the
  // task.
  periodicStats Command(int cmd);

  // The archive's file name for a creation time.
  std::string generateBackupName(util::TimePoint creation) const;
  const std::string& backupFileFormatString() const { return backup_file_format_string_; }

 private:
  manager(Config config, Options options);
  std::string computeBackupFormatString();
  std::string getIPAddr();
  std::string backupFilePath() const;
  void removeUnfinishedArchives();
  util::Status removePrevious(const std::string& previous, const std::string& replaced_by);
  void postBackupManagerStatusNotifications(std::string_view type);
  void generate(std::string actor);
  util::Status startRestore(RequestContext ctx, const std::string& file_name,
                            std::unique_ptr<fileapi::ReadCloser> content, std::vector<CompletionSignal> done,
                            bool clone);
  void restoreTask(RequestContext ctx, std::string archive_path, std::vector<CompletionSignal> done, bool clone);
  void restart();
  void exitAfterDelay(int status, std::string_view last_words);
  void periodicBackupTask();
  void hand(ScheduleConfig schedule);

  Config config_;
  Options options_;
  Worker worker_;

  std::mutex mutex_;
  std::condition_variable build_done_;
  bool generating_ = false;
  std::string backup_file_format_string_;
  std::string backup_file_dir_;
  std::optional<util::Error> last_gen_err_;
  std::optional<Metadata> curr_metadata_;
  ScheduleConfig curr_schedule_;
  vxsync::Channel<bool> restoring_{1};
  std::jthread build_;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  // What a successful restore keeps held out until the process ends.
  std::vector<std::shared_ptr<void>> restore_holds_;

  // The periodic task's inbox: schedules and commands in the order given.
  struct Event {
    std::optional<ScheduleConfig> schedule;
    int cmd = 0;
    std::shared_ptr<std::promise<periodicStats>> reply;
  };
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::deque<Event> events_;
  std::stop_source sleep_stop_;
  bool task_running_ = false;
  std::jthread periodic_;
};

// The manager behind the interface.
util::Result<std::unique_ptr<Manager>> New(Config config, Options options = {});

}  // namespace tavrin::backupmgr::imp
