// Stand-ins for the sensor database and the configuration manager as the
// queued events see them. Both record what they were asked, thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "lib/apidclient/usercontext.h"
#include "lib/util/gofmt.h"

namespace tavrin::pkg::queue::testsupport {

class FakeSensors final : public domain::QueueEventRepo {
 public:
  // Policy id -> its sensors; the global group's sensors.
  std::map<int64_t, std::vector<std::string>> by_policy;
  std::vector<std::string> global;
  std::set<std::string> broken;  // recomputing fails
  std::set<std::string> gone;    // deleted: not found
  bool list_fails = false;
  // Each sensor's status told as soon as it is recomputed, as a store that
  // commits one sensor at a time would; else all at the end.
  bool tells_each = false;
  // Called before each recomputation.
  std::function<void(const std::string& uid)> before_recompute;

  util::Result<domain::UIDList> GetSensorUIDsForGlobalGroup() override {
    if (list_fails) return util::Fail("database is locked");
    return global;
  }
  util::Result<domain::UIDList> GetSensorUIDsByPolicyID(int64_t policy_id) override {
    if (list_fails) return util::Fail("database is locked");
    auto it = by_policy.find(policy_id);
    return it == by_policy.end() ? domain::UIDList{} : it->second;
  }
  void UpdateSensorsDesiredStateEach(const std::vector<std::string>& uids, const std::string& user,
                                     const StoredFn& stored) override {
    if (!tells_each) return QueueEventRepo::UpdateSensorsDesiredStateEach(uids, user, stored);
    for (size_t i = 0; i < uids.size(); ++i) stored(i, UpdateSensorDesiredState(uids[i], user));
  }
  util::Status UpdateSensorDesiredState(const std::string& uid, const std::string& user) override {
    if (before_recompute) before_recompute(uid);
    std::lock_guard g(mu_);
    recomputed_.emplace_back(uid, user);
    if (gone.count(uid)) return util::Fail(util::Errorf("sensor %s: %w", uid, domain::ErrNotFound));
    if (broken.count(uid)) return util::Fail(util::Errorf("recomputing %s failed", uid));
    return util::Ok();
  }
  // (uid, user) of each recomputation, in call order.
  std::vector<std::pair<std::string, std::string>> Recomputed() {
    std::lock_guard g(mu_);
    return recomputed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> recomputed_;
};

class FakeApplier final : public domain::ConfigurationManagerApplier {
 public:
  std::set<std::string> failing;   // the apply fails
  std::set<std::string> gone;      // "sensor %s not found"
  std::set<std::string> throwing;  // the apply throws
  bool all_fails = false;          // the apply to every sensor fails

  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext& user,
                                                                            const std::string& uid) override {
    std::unique_lock l(mu_);
    calls_.push_back({uid, apidclient::SimpleRemoteUserContext::From(user)});
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    --running_;
    if (throwing.count(uid)) throw std::runtime_error("applier exploded for " + uid);
    if (gone.count(uid)) return util::Fail(util::Errorf("sensor %s not found: %w", uid, domain::ErrNotFound));
    if (failing.count(uid)) return util::Fail(util::Errorf("sensor %s refused the configuration", uid));
    return domain::ConfigurationApplyStatus("inprogress");
  }
  // Recorded with the uid "*" (the settings hooks use it).
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext& user) override {
    std::lock_guard l(mu_);
    calls_.push_back({"*", apidclient::SimpleRemoteUserContext::From(user)});
    if (all_fails) return util::Fail("no sensor reachable");
    return domain::ConfigurationApplyStatus("inprogress");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(
      const apidclient::RemoteUserContext&, int64_t) override {
    return util::Fail("not used by queued events");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext&,
                                                                           int64_t) override {
    return util::Fail("not used by queued events");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext&,
                                                                            int64_t) override {
    return util::Fail("not used by queued events");
  }

  struct Call {
    std::string uid;
    apidclient::SimpleRemoteUserContext user;
  };
  std::vector<Call> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  size_t CallCount() {
    std::lock_guard g(mu_);
    return calls_.size();
  }
  size_t CallsFor(const std::string& uid) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (auto& c : calls_) n += c.uid == uid;
    return n;
  }
  // While held, every apply waits inside the call.
  void Hold() {
    std::lock_guard g(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard g(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until `n` applies are inside the call at once; false after a
  // bound that only a hang reaches.
  bool WaitRunning(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return running_ >= n; });
  }
  int Running() {
    std::lock_guard g(mu_);
    return running_;
  }
  int MaxRunning() {
    std::lock_guard g(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool held_ = false;
  int running_ = 0, max_running_ = 0;
};

}  // namespace tavrin::pkg::queue::testsupport
