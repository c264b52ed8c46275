// An in-memory stand-in for the sensor database as the configuration
// manager holds it (ConfigManagerRepo), for tests of the bundle store and
// the apply steps that need no SQL: it stores what it is given and answers
// it back. Bundle names are unique ("%s already exists"); unknown ids give
// ErrNotFound; the sensors, their policy ids and bundles, configurations
// and switches are seeded by the test through With(). Every call is
// recorded by name. Thread-safe: one lock around the state.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "domain/records.h"
#include "domain/repo.h"
#include "domain/tenant.h"

namespace tavrin::domain::fake {

class FakeConfigManagerRepo : public ConfigManagerRepo {
 public:
  struct State {
    std::map<int64_t, Bundle> bundles;
    int64_t next_bundle_id = 1;
    std::map<int64_t, SensorCatalogItem> sensors;  // by id; UID set
    std::map<std::string, SensorPolicyIDs> policy_ids;
    std::map<int64_t, int64_t> policy_bundles;
    std::map<std::string, int64_t> sensor_bundles;  // the policies' bundle by UID
    std::map<int64_t, int64_t> direct_bundles;      // by sensor id
    std::map<std::string, bool> explicitly_controlled;
    std::map<std::string, std::string> zpcap_schemas;  // by UID, the document
    std::map<int64_t, vxjson::JSONObject> last_known, desired;
    std::map<int64_t, vxjson::BoolMap> last_known_pkgs, desired_pkgs, pkg_exceptions;
    std::map<std::string, vxjson::JSONObject> exceptions;  // by UID
    std::map<std::string, std::string> package_config_keys;
    std::map<int64_t, vxjson::JSONObject> policy_configs, group_configs;
    std::map<int64_t, std::vector<SuricataTenant>> tenants;
    ExporterMetadataPtr policy_exporters;
    std::vector<std::string> calls;
  };
  // Runs f on the state under the lock.
  void With(const std::function<void(State&)>& f);

  util::Status ClearBundleIsExplicitlyTavrinControlled(int64_t sensor_id) override;
  util::Result<BundleCopy> CopyBundle(const CopyParams& params) override;
  util::Status CreateBundle(Bundle& bundle) override;
  util::Status DeleteBundle(int64_t id) override;
  util::Result<std::vector<Bundle>> GetBundles(const TenantFilter& tenant) override;
  std::optional<int64_t> GetPolicyBundleID(int64_t policy_id) override;
  std::optional<int64_t> GetSensorBundleID(const std::string& uid) override;
  int64_t GetSensorDirectBundleID(int64_t sensor_id) override;
  bool IsBundleExplicitlyTavrinControlled(const std::string& uid) override;
  util::Status SetBundleIsExplicitlyTavrinControlled(int64_t sensor_id) override;
  // Keeps the schema's document under the UID (State::zpcap_schemas).
  util::Status UpdateSensorZPCAPSchema(const std::string& uid, const vxjson::Schema& schema) override;
  util::Status UnconfigureSensorDirectBundleByUID(const std::string& uid) override;
  util::Status UpdateBundle(const Bundle& bundle) override;
  util::Result<vxjson::JSONObject> AddSensorConfigByUID(const std::string& uid, const std::string& user,
                                                        const vxjson::JSONObject& exceptions) override;
  std::string GetConfigForPackage(const std::string& package) override;
  util::Result<vxjson::BoolMap> GetLastKnownPkgs(int64_t sensor_id) override;
  util::Result<SensorCatalogItem> GetSensorByID(int64_t id) override;
  util::Result<vxjson::JSONObject> GetSensorConfigurationBySensorID(int64_t id) override;
  util::Result<vxjson::JSONObject> GetSensorDesiredConfig(int64_t id) override;
  util::Status GetSensorDesiredAndLastKnownConfig(int64_t id, vxjson::JSONObject& desired,
                                                  vxjson::JSONObject& lastKnown, vxjson::JSONObject& stored) override;
  util::Result<vxjson::BoolMap> GetSensorDesiredPkgs(int64_t sensor_id) override;
  SensorPolicyIDs GetSensorPolicyIDs(const std::string& uid) override;
  util::Status PatchPkgExceptions(int64_t sensor_id, const std::string& user,
                                  const vxjson::BoolMap& packages) override;
  util::Status ReplaceSensorConfigurationByID(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                              const vxjson::BoolMap& packages) override;
  util::Result<vxjson::JSONObject> SyncExceptionsByID(int64_t id, const std::string& user) override;
  util::Status SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                      const vxjson::BoolMap& packages,
                                      const vxjson::JSONObject* read = nullptr) override;
  // The fake keeps no rows to spare a read of: `stored` changes nothing.
  util::Status SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                      const vxjson::BoolMap& packages, const vxjson::JSONObject* read,
                                      const vxjson::JSONObject* stored, uint64_t storedAt) override;
  util::Result<vxjson::JSONObject> GetGroupConfigByID(int64_t id) override;
  util::Result<vxjson::JSONObject> GetPolicyConfigurationByID(int64_t id) override;
  ExporterMetadataPtr GetPolicyExporterMeta() override;
  util::Result<std::vector<SuricataTenant>> GetSuricataTenantsByPolicyID(int64_t policy_id,
                                                                        const std::vector<Loader>& loaders) override;
  util::Result<TenantBag> ToTenantBag(const std::vector<SuricataTenant>& tenants) override;

 private:
  void Call(std::string name) { state_.calls.push_back(std::move(name)); }
  std::mutex mu_;
  State state_;
};

}  // namespace tavrin::domain::fake
