/*
 * Carries the rule-set builds of the updater from its output channel into the store and on to the
 * sensors. RunUpdateManager needs a manager set beforehand; it starts the manager and a monitor
 * thread, then hands over the stored policies. The monitor queues each build in a lane for its
 * policy, and pool workers drain the lanes, so builds of one policy are handled one at a time
 * while different policies can run in parallel. Policy ids that could not be sent are kept in
 * memory for that policy's next build.
 */
#include "sensorapi/app/updaterloop.h"

#include <array>
#include <set>

#include "domain/builtcontent.h"
#include "domain/filestores.h"
#include "domain/repo.h"
#include "lib/filemgr/filemgr.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/pool.h"
#include "config/blocks.h"
#include "sensorapi/app/app.h"
#include "sensorapi/app/contentstore.h"
#include "sensorapi/app/processors.h"
#include "updater/manager.h"
#include "updater/storage/policy.h"

namespace tavrin::sensorapi::app {

namespace {

// A request below 1 means one worker per hardware thread; hardware_concurrency may return 0 when
// the number is unknown, which gives 1.
int WorkerCount(int requested) {
  if (requested >= 1) return requested;
  const unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 1;
}

}  // namespace

// Reads the stream until its end or the first read error and discards the data, then closes it; a
// failed close is only logged.
void ReleaseRuleFile(int64_t policy_id, updater::RuleFileStream& stream) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = stream.Read(buf);
    if (!n || *n == 0) break;
  }
  if (auto st = stream.Close(); !st) logctl::Errorf("closing Suricata file for policy %d: %v", policy_id, st.error());
}

UpdaterLoop::UpdaterLoop(Options o) : o_(std::move(o)) {}

// The threads capture this, so they must have ended before the members go away.
UpdaterLoop::~UpdaterLoop() { Join(); }

void UpdaterLoop::SetUpdateManager(updater::Manager* m) {
  std::lock_guard g(mu_);
  manager_ = m;
}

updater::Manager* UpdaterLoop::getUpdateManager() const {
  std::lock_guard g(mu_);
  return manager_;
}

// The caller keeps ownership of the channel, which must stay alive until the monitor thread has
// ended.
util::Status UpdaterLoop::MonitorUpdaterOutput(vxsync::Channel<updater::Output>* ch) {
  if (!ch) return util::Fail("updater channel is nil");
  if (monitor_.joinable()) return util::Fail("updater output already monitored");
  if (!workers_)
    workers_ = std::make_unique<vxsync::BlockingPool>(static_cast<size_t>(WorkerCount(o_.Workers)), 1 << 12,
                                                      "update-manager-workers");
  monitor_ = std::thread([this, ch] {
    while (auto o = ch->Receive()) Take(std::move(*o));
    logctl::Debugf("updater output channel closed");
  });
  return util::Ok();
}

void UpdaterLoop::Take(updater::Output o) {
  const int64_t id = o.PolicyID;
  {
    std::lock_guard g(lanes_mu_);
    auto& lane = lanes_[id];
    lane.waiting.push_back(std::move(o));
    // A busy lane already has a Drain posted or running that will reach this output; a second one
    // would let two builds of the same policy overlap.
    if (lane.busy) return;
    lane.busy = true;
  }
  if (workers_->Post([this, id] { Drain(id); })) return;
  // The pool has stopped: nothing will handle the lane any more.
  std::deque<updater::Output> left;
  {
    // The lock was free during Post, so further outputs may have joined the lane; the swap takes
    // them all, and their streams are read outside the lock.
    std::lock_guard g(lanes_mu_);
    auto& lane = lanes_[id];
    left.swap(lane.waiting);
    lane.busy = false;
  }
  for (auto& r : left)
    if (r.Suricata) ReleaseRuleFile(id, *r.Suricata);
}

void UpdaterLoop::Drain(int64_t policy_id) {
  for (;;) {
    updater::Output o;
    bool older = false;
    {
      std::lock_guard g(lanes_mu_);
      auto& lane = lanes_[policy_id];
      // Emptiness is tested and busy cleared under the lock Take pushes under, so an output is
      // either seen here or makes Take post a new Drain.
      if (lane.waiting.empty()) {
        lane.busy = false;
        return;
      }
      o = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      // Only a strictly earlier start counts as older: after a build started at 10:05, one from
      // 10:00 is dropped and last_start stays 10:05, while another from 10:05 is processed.
      older = lane.last_start && o.StartUTC < *lane.last_start;
      if (!older) lane.last_start = o.StartUTC;
    }
    if (older) {
      logctl::Infof("dropping an older build of suricata policy %d", policy_id);
      if (o.Suricata) ReleaseRuleFile(policy_id, *o.Suricata);
      continue;
    }
    processUpdaterOutput(std::move(o));
  }
}

void UpdaterLoop::processUpdaterOutput(updater::Output o) {
  const int64_t id = o.PolicyID;
  logctl::Infof("processing updater output for suricata policy %d", id);
  domain::FileMgrContent content;
  if (o.Suricata) {
    // Releases the stream on leaving this block, after a failed save as well as a good one, and
    // before the store is updated.
    struct Release {
      int64_t id;
      updater::RuleFileStream& s;
      ~Release() { ReleaseRuleFile(id, s); }
    } release{id, *o.Suricata};
    const auto cfg = o_.DB->Config();
    const auto store = domain::GetStoreInfo("suricata-file-id");
    auto saved = filemgr::SaveAndValidate(cfg.FileContentPath, *o.Suricata, store.StoreName, "suricata.rules", true);
    if (!saved) {
      logctl::Errorf("processing updater output: %v", saved.error());
      return;
    }
    content = *saved;
  }
  StoredContent db(*o_.DB);
  StoredSuricataPolicy policy(*o_.DB);
  auto ids = domain::ProcessSuricataOutput(db, policy, o, content);
  if (!ids) {
    logctl::Errorf("processing updater output: %v", ids.error());
    return;
  }
  // What an earlier build of this policy could not send goes with this one,
  // changed or not.
  std::set<int64_t> due(ids->begin(), ids->end());
  {
    std::lock_guard g(owed_mu_);
    // Owed ids are taken out before the send and put back if it fails. With ids {7} and owed {3,
    // 7}, the set sends 3 and 7 once each.
    if (auto it = owed_.find(id); it != owed_.end()) {
      due.insert(it->second.begin(), it->second.end());
      owed_.erase(it);
    }
  }
  if (due.empty()) return;
  const std::vector<int64_t> list(due.begin(), due.end());
  if (auto st = SendPolicyUpdate(o_.Queue, o_.Direct, list); !st) {
    logctl::Errorf("syncing policy change by suricata event: %v", st.error());
    {
      std::lock_guard g(owed_mu_);
      owed_[id].insert(due.begin(), due.end());
    }
    // The rule file is stored but no sensor has it: the policy's status
    // says so until a later build sends it.
    auto errors = o.SuricataErrs;
    errors.push_back(util::Errorf("unable to send the rule set to the sensors: %v", st.error()));
    if (auto kept = o_.DB->ReplaceSuricataErrors(id, o.ModifierErrs, o.SourceErrs, errors); !kept)
      logctl::Errorf("updating suricata policy %d's errors: %v", id, kept.error());
  }
}

util::Status UpdaterLoop::RunUpdateManager() {
  auto* m = getUpdateManager();
  if (!m) return util::Fail("update manager not initialized");
  if (channel_) return util::Fail("update manager already running");
  channel_ = std::make_unique<vxsync::Channel<updater::Output>>(0);
  // The monitor starts before the manager runs, so its outputs have a receiver from the start.
  if (auto st = MonitorUpdaterOutput(channel_.get()); !st)
    return util::Fail(util::Errorf("monitoring updater output channel: %w", st.error()));
  run_ = std::thread([this, m, ch = channel_.get()] {
    if (auto st = m->Run(WorkerCount(o_.Workers), *ch); !st) logctl::Errorf("%v", st.error());
    // Closing the channel once Run has returned, with or without an error, ends the monitor's
    // loop; Join would otherwise wait for ever.
    ch->Close();
  });

  auto policies = o_.DB->GetSuricataUpdaterPolicies(std::nullopt);
  // On a failure from here on the threads keep running, and channel_ stays set, so a second call
  // is refused.
  if (!policies) return util::Fail(util::Errorf("retrieving policies: %w", policies.error()));
  for (const auto& p : *policies) {
    if (p->Sources.empty()) {
      logctl::Debugf("suricata policy %d has no sources", p->ID);
      continue;
    }
    logctl::Infof("sending suricata policy %d to the updater", p->ID);
    if (auto st = m->Set(WithDefaultInterval(p, o_.DefaultInterval)); !st)
      return util::Fail(util::Errorf("sending suricata policy %d to the updater: %w", p->ID, st.error()));
  }
  return util::Ok();
}

// A null policy or one with a positive interval is returned as it is. Otherwise the default goes
// into a copy, leaving the object other holders share untouched.
updater::storage::PolicyPtr WithDefaultInterval(updater::storage::PolicyPtr policy, std::chrono::nanoseconds def) {
  if (!policy || policy->UpdateInterval > std::chrono::nanoseconds::zero()) return policy;
  auto copy = std::make_shared<updater::storage::Policy>(*policy);
  copy->UpdateInterval = def;
  return copy;
}

// The order matters: the end of run_ closes the channel, which ends monitor_, which feeds the
// workers stopped last. The joinable checks allow repeated calls and a loop that never ran.
void UpdaterLoop::Join() {
  if (run_.joinable()) run_.join();
  if (monitor_.joinable()) monitor_.join();
  if (workers_) workers_->Stop();
}


// ---- the sensor API object's updater

namespace {
UpdaterLoop::Options LoopOptions(const Services& s) {
  UpdaterLoop::Options o;
  o.DB = s.DB;
  o.Queue = s.Queue;
  o.Workers = static_cast<int>(s.Config->UpdateManagerWorkers);
  // A zero or negative configured interval leaves the default that Options itself carries.
  if (const auto d = s.Config->SuricataUpdateInterval.value(); d > std::chrono::nanoseconds::zero())
    o.DefaultInterval = d;
  return o;
}
}  // namespace

// The first call builds the loop from the services; later calls only replace the manager, and a
// run already started keeps the one it began with.
void SensorAPI::SetUpdateManager(updater::Manager* m) {
  if (!updater_) {
    auto o = LoopOptions(services_);
    o.Direct = systemDirectUpdate();
    updater_ = std::make_unique<UpdaterLoop>(std::move(o));
  }
  updater_->SetUpdateManager(m);
}

updater::Manager* SensorAPI::getUpdateManager() { return updater_ ? updater_->getUpdateManager() : nullptr; }

util::Status SensorAPI::RunUpdateManager() {
  if (!updater_) return util::Fail("update manager not initialized");
  return updater_->RunUpdateManager();
}

void SensorAPI::JoinUpdateManager() {
  if (updater_) updater_->Join();
}

}  // namespace tavrin::sensorapi::app
