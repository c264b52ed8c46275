// The update manager: the scheduler of the rule-set builder. It holds the
// rule-set policies, runs one periodic updater per policy, keeps a fixed pool
// of workers that build one merged rule file per job, tells which policy is
// being built, and hands every build result to its caller on one queue.
//
// Builds of one policy never overlap: a job that arrives while its policy is
// being built is kept (the newest one) and built once right after, by the
// same worker, so results of a policy come out in the order they were built.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxsync/channel.h"
#include "updater/context/context.h"
#include "updater/job.h"
#include "updater/logger/logger.h"
#include "updater/sourcemanager.h"
#include "updater/storage/policy.h"

namespace tavrin::updater {

struct JobStatus {
  storage::PolicyPtr Policy;
  std::chrono::system_clock::time_point StartUTC;
};

// What the server's content layer sees of the manager.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual util::Status Remove(int64_t id) = 0;
  virtual util::Status Run(int workers, vxsync::Channel<Output>& out) = 0;
  virtual util::Status Set(storage::PolicyPtr policy) = 0;
  virtual std::optional<JobStatus> Status(const Context& ctx, int64_t id) = 0;
  virtual util::Status Update(const Context& ctx, int64_t id) = 0;
};

class UpdateManager;
using UpdateManagerOption = std::function<void(UpdateManager&)>;

// The logger becomes a child named "update-manager" (of New()'s when none).
UpdateManagerOption LoggerUM(std::optional<logger::Logger> log);
// Empty: $TMPDIR/output.
UpdateManagerOption OutputDir(std::filesystem::path dir);
// Empty: $TMPDIR.
UpdateManagerOption WorkDir(std::filesystem::path dir);
UpdateManagerOption MemoryPolicyStorer();
UpdateManagerOption PolicyStore(std::shared_ptr<storage::PolicyStorer> store);
util::Result<UpdateManagerOption> SourceManagerer(std::vector<SourceManagerOption> options);
UpdateManagerOption Retriever(std::shared_ptr<SourceRetriever> retriever);
// The clock of the schedules (the system clock by default).
UpdateManagerOption ClockUM(context::Clock* clock);
UpdateManagerOption ArchiveLimitsUM(ArchiveLimits limits);

util::Result<std::unique_ptr<UpdateManager>> NewUpdateManager(const Context& ctx,
                                                              std::vector<UpdateManagerOption> options = {});

class UpdateManager final : public Manager {
 public:
  ~UpdateManager() override;
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Runs the workers and the policies' updaters until the manager's context
  // ends; returns after the last worker has ended. One Run at a time.
  util::Status Run(int workers, vxsync::Channel<Output>& out) override;
  // Validates and stores the policy and (re)starts its updater.
  util::Status Set(storage::PolicyPtr policy) override;
  util::Status Remove(int64_t id) override;
  // Asks for a priority build; returns once the policy's updater took it.
  util::Status Update(const Context& ctx, int64_t id) override;
  std::optional<JobStatus> Status(const Context& ctx, int64_t id) override;

  const std::filesystem::path& output_dir() const { return output_dir_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }

  // Jobs between the updaters and the workers; public for the updater task.
  struct Job {
    Context ctx;
    storage::PolicyPtr policy;
    bool priority = false;
  };
  class JobQueues;
  struct UpdateQueue;

 private:
  friend UpdateManagerOption LoggerUM(std::optional<logger::Logger>);
  friend UpdateManagerOption OutputDir(std::filesystem::path);
  friend UpdateManagerOption WorkDir(std::filesystem::path);
  friend UpdateManagerOption MemoryPolicyStorer();
  friend UpdateManagerOption PolicyStore(std::shared_ptr<storage::PolicyStorer>);
  friend util::Result<UpdateManagerOption> SourceManagerer(std::vector<SourceManagerOption>);
  friend UpdateManagerOption Retriever(std::shared_ptr<SourceRetriever>);
  friend UpdateManagerOption ClockUM(context::Clock*);
  friend UpdateManagerOption ArchiveLimitsUM(ArchiveLimits);
  friend util::Result<std::unique_ptr<UpdateManager>> NewUpdateManager(const Context&,
                                                                       std::vector<UpdateManagerOption>);
  explicit UpdateManager(const Context& ctx);

  util::Status WaitReady(const Context& c);
  void StartUpdater(const Context& ctx, storage::PolicyPtr policy);
  void StopUpdater(int64_t id);
  void StopAllUpdaters();
  void Worker(int id, const Context& run, vxsync::Channel<Output>& out);

  struct UpdaterEntry {
    context::CancelFunc cancel;
    std::shared_ptr<UpdateQueue> queue;
    std::jthread thread;
  };

  Context ctx_;
  logger::Logger log_;
  std::unique_ptr<JobQueues> jobs_;
  std::atomic<uint32_t> running_{0};
  std::filesystem::path output_dir_;
  std::filesystem::path work_dir_;
  std::shared_ptr<storage::PolicyStorer> policy_store_;
  std::shared_ptr<SourceRetriever> source_manager_;
  context::Clock* clock_;
  ArchiveLimits limits_;

  std::mutex ready_mu_;
  std::condition_variable_any ready_cv_;
  bool ready_ = false;

  // Set and Remove of policies one at a time.
  std::mutex set_mu_;
  std::shared_mutex mu_policy_updater_;
  std::map<int64_t, UpdaterEntry> policy_updaters_;
  std::map<int64_t, std::shared_ptr<UpdateQueue>> policy_updater_channels_;

  std::mutex mu_processing_;
  std::map<int64_t, JobStatus> processing_policy_jobs_;
  // Policies being built, and the one job of each waiting for that build.
  std::set<int64_t> building_;
  std::map<int64_t, Job> pending_;
};

// The policy updater: waits its start-up jitter, submits a first build, then
// one every interval and a priority one for every request on its queue.
void RunPolicyUpdate(const Context& ctx, storage::PolicyPtr policy, UpdateManager::UpdateQueue& updates,
                     UpdateManager::JobQueues& jobs, const logger::Logger& manager_log, context::Clock& clock);

}  // namespace tavrin::updater
