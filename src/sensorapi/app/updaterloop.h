// The sensor API's side of the Suricata rule updater: the one-time hand-over
// of every stored Suricata policy at start-up, and the output loop that
// turns each finished build into the policy's stored rule file and a policy
// update for the sensors.
//
// Threads: the updater's Run on a thread of its own; the output loop on
// another, which hands each result to a pool of "update-manager-workers"
// threads. Results of one policy are handled one after another in the order
// they arrive, and a result whose build began before the last one handled is
// dropped, so an older build never replaces a newer rule file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxsync/channel.h"
#include "updater/job.h"

namespace tavrin::domain {
class DBRepo;
class Queue;
}  // namespace tavrin::domain
namespace tavrin::updater {
class Manager;
}
namespace tavrin::vxsync {
class BlockingPool;
}

namespace tavrin::sensorapi::app {

class UpdaterLoop {
 public:
  struct Options {
    domain::DBRepo* DB = nullptr;     // required
    domain::Queue* Queue = nullptr;   // none: policy updates are applied at once through Direct
    std::function<util::Status(const std::vector<int64_t>& policy_ids)> Direct;
    int Workers = 0;                  // "update-manager-workers"; below 1: the number of processors
    // "suricata-update-interval": the build interval of a policy whose
    // record has none (the updater refuses a zero interval).
    std::chrono::nanoseconds DefaultInterval{std::chrono::hours(1)};
  };
  explicit UpdaterLoop(Options o);
  ~UpdaterLoop();  // Join()
  UpdaterLoop(const UpdaterLoop&) = delete;
  UpdaterLoop& operator=(const UpdaterLoop&) = delete;

  void SetUpdateManager(updater::Manager* m);
  updater::Manager* getUpdateManager() const;
  std::chrono::nanoseconds DefaultInterval() const { return o_.DefaultInterval; }

  // Starts the output loop and the updater's Run, then hands every stored
  // Suricata policy with sources to the updater. Once.
  util::Status RunUpdateManager();
  // Starts the output loop over `ch` (read until it is closed).
  util::Status MonitorUpdaterOutput(vxsync::Channel<updater::Output>* ch);
  // Handles one build result; failures are logged.
  void processUpdaterOutput(updater::Output o);

  // Waits until the updater's Run has returned (its context must end), the
  // output loop has ended and every result taken has been handled.
  void Join();

 private:
  struct Lane {
    std::deque<updater::Output> waiting;
    bool busy = false;
    std::optional<std::chrono::system_clock::time_point> last_start;
  };
  void Take(updater::Output o);
  void Drain(int64_t policy_id);

  Options o_;
  mutable std::mutex mu_;  // over manager_; never held across a call into it
  updater::Manager* manager_ = nullptr;

  std::unique_ptr<vxsync::Channel<updater::Output>> channel_;
  std::unique_ptr<vxsync::BlockingPool> workers_;
  std::mutex lanes_mu_;
  std::map<int64_t, Lane> lanes_;
  std::thread run_;
  std::thread monitor_;
  // Per Suricata policy, the sensor policies whose update a build could not
  // send; the policy's next build sends them.
  std::mutex owed_mu_;
  std::map<int64_t, std::set<int64_t>> owed_;
};

// The policy as the updater takes it: a zero interval becomes `def` (the
// updater refuses a zero interval).
updater::storage::PolicyPtr WithDefaultInterval(updater::storage::PolicyPtr policy, std::chrono::nanoseconds def);

// Reads the rest of a build's rule file and closes it.
void ReleaseRuleFile(int64_t policy_id, updater::RuleFileStream& stream);

}  // namespace tavrin::sensorapi::app
