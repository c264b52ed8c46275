/*
 * Holds process-wide settings behind getter and setter pairs. The switches are independent
 * atomics, while the cloud environment and the block list share one mutex and are handed out as
 * copies.
 */
#include "lib/globals/process.h"

#include <mutex>

namespace tavrin::globals {

namespace {

// Relaxed access suffices for a flag that stands alone; reading one new value says nothing about
// whether another setting is visible yet.
std::atomic<bool> single_sensor_mode{false};
std::atomic<bool> suricata_rules_mgmt{true};
std::atomic<bool> suricata_vlan{false};
std::atomic<bool> fedramp_mode{false};

// The texts are written once at start; the mutex only keeps a reader that
// races a test's second write from seeing a torn string.
std::mutex text_mu;
// The string is built on first use, so a call during static initialization finds it ready. Callers
// hold text_mu while they use the reference.
std::string& CloudEnv() {
  static std::string env = "prod";
  return env;
}
std::vector<std::string>& BlockList() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

bool SingleSensorMode() { return single_sensor_mode.load(std::memory_order_relaxed); }
void SetSingleSensorMode(bool on) { single_sensor_mode.store(on, std::memory_order_relaxed); }

std::string VantrelCloudEnv() {
  std::lock_guard lk(text_mu);
  return CloudEnv();
}
void SetVantrelCloudEnv(std::string env) {
  std::lock_guard lk(text_mu);
  CloudEnv() = std::move(env);
}

bool SuricataRulesMgmtEnable() { return suricata_rules_mgmt.load(std::memory_order_relaxed); }
void SetSuricataRulesMgmtEnable(bool on) { suricata_rules_mgmt.store(on, std::memory_order_relaxed); }
bool SuricataVLANEnable() { return suricata_vlan.load(std::memory_order_relaxed); }
void SetSuricataVLANEnable(bool on) { suricata_vlan.store(on, std::memory_order_relaxed); }

bool FedRAMPMode() { return fedramp_mode.load(std::memory_order_relaxed); }
void SetFedRAMPMode(bool on) { fedramp_mode.store(on, std::memory_order_relaxed); }

// The copy is made before the lock is released, so later additions don't disturb a caller's loop.
std::vector<std::string> TavrinBlockList() {
  std::lock_guard lk(text_mu);
  return BlockList();
}
void AddTavrinBlockList(std::string key) {
  std::lock_guard lk(text_mu);
  BlockList().push_back(std::move(key));
}
void ClearTavrinBlockList() {
  std::lock_guard lk(text_mu);
  BlockList().clear();
}

}  // namespace tavrin::globals
