/*
 * Stands in for the configuration manager's store with plain maps in one State, guarded by a
 * single mutex. Tests fill and inspect that state through With, while the code under test uses the
 * repository methods, which lock, usually report their name to Call, and then read or change the
 * maps. Some maps are keyed by sensor id and others by sensor UID, so several methods go through
 * the sensors map to get from one to the other. A missing entry is either an ErrNotFound or an
 * empty default, depending on the method, and a taken bundle name is an ErrConflict.
 */
#include "domain/fake/configmanager.h"

#include <chrono>

#include "domain/errors.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/schema.h"

namespace tavrin::domain::fake {

namespace {
// Returns a copy of the mapped value, or nullopt. It searches with find, so asking for a missing
// key does not create an entry as operator[] would.
template <class M>
auto Lookup(const M& m, const typename M::key_type& k) -> std::optional<typename M::mapped_type> {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}
// Gives texts such as "bundle 7: not found". The %w keeps ErrNotFound inside, so callers can still
// test for it with Error::Is.
util::Error NotFoundID(std::string_view what, int64_t id) { return util::Errorf("%s %d: %w", what, id, ErrNotFound); }
}  // namespace

// The callback runs while mu_ is held. It must not call other methods of this repository, which
// would lock the mutex again on the same thread, nor keep the reference for use after it returns.
void FakeConfigManagerRepo::With(const std::function<void(State&)>& f) {
  std::lock_guard g(mu_);
  f(state_);
}

// The flag is kept by UID while the caller has the id, so the sensor must exist. Storing false
// reads the same as having no entry, since IsBundleExplicitlyTavrinControlled falls back to false.
util::Status FakeConfigManagerRepo::ClearBundleIsExplicitlyTavrinControlled(int64_t sensor_id) {
  std::lock_guard g(mu_);
  Call("ClearBundleIsExplicitlyTavrinControlled");
  auto s = Lookup(state_.sensors, sensor_id);
  if (!s) return util::Fail(NotFoundID("sensor", sensor_id));
  state_.explicitly_controlled[s->UID] = false;
  return util::Ok();
}

util::Result<BundleCopy> FakeConfigManagerRepo::CopyBundle(const CopyParams& params) {
  std::lock_guard g(mu_);
  Call("CopyBundle");
  auto src = Lookup(state_.bundles, params.PrimaryKey);
  if (!src) return util::Fail(NotFoundID("bundle", params.PrimaryKey));
  // The new name must be free among the bundles of every tenant. The check comes before an id is
  // drawn, so a refused copy uses up no number.
  for (const auto& [id, b] : state_.bundles)
    if (b.Name == params.NewName) return util::Fail(util::Errorf("%s already exists: %w", b.Name, ErrConflict));
  // Starts from the whole source bundle, so any field not set below carries over unchanged, then
  // replaces identity, owner and times.
  Bundle copy = *src;
  copy.ID = state_.next_bundle_id++;
  copy.Name = params.NewName;
  copy.TenantID = params.TenantID;
  copy.CreatedBy = copy.UpdatedBy = params.User;
  copy.CreatedAt = copy.UpdatedAt = std::chrono::system_clock::now();
  state_.bundles[copy.ID] = copy;
  return BundleCopy{copy.ID, copy.CreatedAt};
}

// On success the caller's bundle receives the new id and times, and any id it came with is
// overwritten. On a name conflict it is left untouched.
util::Status FakeConfigManagerRepo::CreateBundle(Bundle& bundle) {
  std::lock_guard g(mu_);
  Call("CreateBundle");
  for (const auto& [id, b] : state_.bundles)
    if (b.Name == bundle.Name) return util::Fail(util::Errorf("%s already exists: %w", b.Name, ErrConflict));
  bundle.ID = state_.next_bundle_id++;
  bundle.CreatedAt = bundle.UpdatedAt = std::chrono::system_clock::now();
  state_.bundles[bundle.ID] = bundle;
  return util::Ok();
}

util::Status FakeConfigManagerRepo::DeleteBundle(int64_t id) {
  std::lock_guard g(mu_);
  Call("DeleteBundle");
  // erase returns the number of entries removed, so zero means the id was unknown.
  if (!state_.bundles.erase(id)) return util::Fail(NotFoundID("bundle", id));
  return util::Ok();
}

util::Result<std::vector<Bundle>> FakeConfigManagerRepo::GetBundles(const TenantFilter& tenant) {
  std::lock_guard g(mu_);
  Call("GetBundles");
  std::vector<Bundle> out;
  // Without a filter every bundle is returned. With "acme" the result holds the bundles of "acme"
  // and of "shared", and a bundle that has no tenant is left out.
  for (const auto& [id, b] : state_.bundles)
    if (!tenant || (b.TenantID && (*b.TenantID == *tenant || *b.TenantID == "shared"))) out.push_back(b);
  return out;
}

std::optional<int64_t> FakeConfigManagerRepo::GetPolicyBundleID(int64_t policy_id) {
  std::lock_guard g(mu_);
  Call("GetPolicyBundleID");
  return Lookup(state_.policy_bundles, policy_id);
}

std::optional<int64_t> FakeConfigManagerRepo::GetSensorBundleID(const std::string& uid) {
  std::lock_guard g(mu_);
  Call("GetSensorBundleID");
  return Lookup(state_.sensor_bundles, uid);
}

// No direct bundle is reported as 0, unlike the two lookups above, which return nullopt.
int64_t FakeConfigManagerRepo::GetSensorDirectBundleID(int64_t sensor_id) {
  std::lock_guard g(mu_);
  Call("GetSensorDirectBundleID");
  return Lookup(state_.direct_bundles, sensor_id).value_or(0);
}

bool FakeConfigManagerRepo::IsBundleExplicitlyTavrinControlled(const std::string& uid) {
  std::lock_guard g(mu_);
  Call("IsBundleExplicitlyTavrinControlled");
  return Lookup(state_.explicitly_controlled, uid).value_or(false);
}

util::Status FakeConfigManagerRepo::SetBundleIsExplicitlyTavrinControlled(int64_t sensor_id) {
  std::lock_guard g(mu_);
  Call("SetBundleIsExplicitlyTavrinControlled");
  auto s = Lookup(state_.sensors, sensor_id);
  if (!s) return util::Fail(NotFoundID("sensor", sensor_id));
  state_.explicitly_controlled[s->UID] = true;
  return util::Ok();
}

util::Status FakeConfigManagerRepo::UpdateSensorZPCAPSchema(const std::string& uid, const vxjson::Schema& schema) {
  std::lock_guard g(mu_);
  Call("UpdateSensorZPCAPSchema");
  // The schema is turned into JSON before the map is touched, so a failure keeps the document
  // stored earlier. The UID is not checked against the known sensors.
  auto doc = schema.MarshalJSON();
  if (!doc) return util::Fail(doc.error());
  state_.zpcap_schemas[uid] = std::move(*doc);
  return util::Ok();
}

util::Status FakeConfigManagerRepo::UnconfigureSensorDirectBundleByUID(const std::string& uid) {
  std::lock_guard g(mu_);
  Call("UnconfigureSensorDirectBundleByUID");
  // Direct bundles are keyed by sensor id, so the UID is searched for among the sensors first. A
  // known sensor without a direct bundle still succeeds; only an unknown UID fails.
  for (const auto& [id, s] : state_.sensors) {
    if (s.UID != uid) continue;
    state_.direct_bundles.erase(id);
    return util::Ok();
  }
  return util::Fail(util::Errorf("sensor %s: %w", uid, ErrNotFound));
}

util::Status FakeConfigManagerRepo::UpdateBundle(const Bundle& bundle) {
  std::lock_guard g(mu_);
  Call("UpdateBundle");
  auto it = state_.bundles.find(bundle.ID);
  if (it == state_.bundles.end()) return util::Fail(NotFoundID("bundle", bundle.ID));
  // The bundle's own entry is skipped, otherwise saving it under an unchanged name would count as
  // a conflict.
  for (const auto& [id, b] : state_.bundles)
    if (id != bundle.ID && b.Name == bundle.Name)
      return util::Fail(util::Errorf("%s already exists: %w", b.Name, ErrConflict));
  // An absent Metadata or TenantID, or an empty Filename, means keep the stored one, so an update
  // cannot clear these three. The creation time also stays as stored, and the remaining fields,
  // apart from UpdatedAt, come from the caller.
  Bundle next = bundle;
  if (!next.Metadata) next.Metadata = it->second.Metadata;
  if (next.Filename.empty()) next.Filename = it->second.Filename;
  if (!next.TenantID) next.TenantID = it->second.TenantID;
  next.CreatedAt = it->second.CreatedAt;
  next.UpdatedAt = std::chrono::system_clock::now();
  it->second = std::move(next);
  return util::Ok();
}

util::Result<vxjson::JSONObject> FakeConfigManagerRepo::AddSensorConfigByUID(const std::string& uid,
                                                                              const std::string&,
                                                                              const vxjson::JSONObject& exceptions) {
  std::lock_guard g(mu_);
  Call("AddSensorConfigByUID");
  // operator[] creates an entry for a UID seen for the first time. That entry may be an absent
  // value, so it is made a real object before keys are set in it.
  vxjson::JSONObject& stored = state_.exceptions[uid];
  if (stored.IsAbsent()) stored = vxjson::JSONObject::New();
  // Merges key by key: stored exceptions not named in this call stay. The return value is the
  // caller's own set, not the merged one.
  for (const auto& [k, v] : exceptions) stored.Set(k, v);
  return exceptions;
}

// Makes no Call, so this lookup is not reported like the others. A package without an entry gives
// an empty string.
std::string FakeConfigManagerRepo::GetConfigForPackage(const std::string& package) {
  std::lock_guard g(mu_);
  return Lookup(state_.package_config_keys, package).value_or("");
}

util::Result<vxjson::BoolMap> FakeConfigManagerRepo::GetLastKnownPkgs(int64_t sensor_id) {
  std::lock_guard g(mu_);
  Call("GetLastKnownPkgs");
  return Lookup(state_.last_known_pkgs, sensor_id).value_or(vxjson::BoolMap{});
}

util::Result<SensorCatalogItem> FakeConfigManagerRepo::GetSensorByID(int64_t id) {
  std::lock_guard g(mu_);
  Call("GetSensorByID");
  auto s = Lookup(state_.sensors, id);
  if (!s) return util::Fail(NotFoundID("sensor", id));
  return *s;
}

// An unknown sensor gives an empty object here, not ErrNotFound as in GetSensorByID.
util::Result<vxjson::JSONObject> FakeConfigManagerRepo::GetSensorConfigurationBySensorID(int64_t id) {
  std::lock_guard g(mu_);
  Call("GetSensorConfigurationBySensorID");
  return Lookup(state_.last_known, id).value_or(vxjson::JSONObject::New());
}

util::Result<vxjson::JSONObject> FakeConfigManagerRepo::GetSensorDesiredConfig(int64_t id) {
  std::lock_guard g(mu_);
  Call("GetSensorDesiredConfig");
  // The desired values are laid over the last known ones: {a:1, b:2} with desired {b:3} gives
  // {a:1, b:3}. The overlay is written into a Copy, so the stored last known configuration keeps
  // its values.
  vxjson::JSONObject out = Lookup(state_.last_known, id).value_or(vxjson::JSONObject::New()).Copy();
  for (const auto& [k, v] : Lookup(state_.desired, id).value_or(vxjson::JSONObject::New())) out.Set(k, v);
  return out;
}

util::Status FakeConfigManagerRepo::GetSensorDesiredAndLastKnownConfig(int64_t id, vxjson::JSONObject& desired,
                                                                       vxjson::JSONObject& lastKnown,
                                                                       vxjson::JSONObject& stored) {
  // Both methods lock mu_ themselves, so the lock is taken here only after they have returned;
  // holding it across them would lock it twice on one thread. The output arguments are assigned
  // once both reads have succeeded.
  auto made = GetSensorDesiredConfig(id);
  if (!made) return util::Fail(made.error());
  auto known = GetSensorConfigurationBySensorID(id);
  if (!known) return util::Fail(known.error());
  desired = std::move(*made);
  lastKnown = std::move(*known);
  std::lock_guard g(mu_);
  // This is the desired entry alone, without the last known values that are mixed into the first
  // output.
  stored = Lookup(state_.desired, id).value_or(vxjson::JSONObject::New());
  return util::Ok();
}

util::Result<vxjson::BoolMap> FakeConfigManagerRepo::GetSensorDesiredPkgs(int64_t sensor_id) {
  std::lock_guard g(mu_);
  Call("GetSensorDesiredPkgs");
  vxjson::BoolMap out = Lookup(state_.last_known_pkgs, sensor_id).value_or(vxjson::BoolMap{});
  // A desired false also wins: a package last known as enabled but desired as disabled comes out
  // false.
  for (const auto& [k, v] : Lookup(state_.desired_pkgs, sensor_id).value_or(vxjson::BoolMap{})) out.Set(k, v);
  return out;
}

SensorPolicyIDs FakeConfigManagerRepo::GetSensorPolicyIDs(const std::string& uid) {
  std::lock_guard g(mu_);
  Call("GetSensorPolicyIDs");
  return Lookup(state_.policy_ids, uid).value_or(SensorPolicyIDs{});
}

util::Status FakeConfigManagerRepo::PatchPkgExceptions(int64_t sensor_id, const std::string&,
                                                       const vxjson::BoolMap& packages) {
  std::lock_guard g(mu_);
  Call("PatchPkgExceptions");
  // The entry is created inside the loop, so an empty set of packages adds none.
  for (const auto& [k, v] : packages) state_.pkg_exceptions[sensor_id].Set(k, v);
  return util::Ok();
}

util::Status FakeConfigManagerRepo::ReplaceSensorConfigurationByID(int64_t id, const std::string&,
                                                                   const vxjson::JSONObject& config,
                                                                   const vxjson::BoolMap& packages) {
  std::lock_guard g(mu_);
  Call("ReplaceSensorConfigurationByID");
  // Replaces both last known maps outright, so keys missing from the new values are gone. The
  // desired state is not touched.
  state_.last_known[id] = config;
  state_.last_known_pkgs[id] = packages;
  return util::Ok();
}

util::Status FakeConfigManagerRepo::SyncSensorDesiredState(int64_t id, const std::string& user,
                                                          const vxjson::JSONObject& config,
                                                          const vxjson::BoolMap& packages,
                                                          const vxjson::JSONObject* read, const vxjson::JSONObject*,
                                                          uint64_t) {
  // The two extra arguments are ignored. Neither the lock nor Call is used here, because the
  // overload below does both, and the operation is reported once.
  return SyncSensorDesiredState(id, user, config, packages, read);
}

util::Status FakeConfigManagerRepo::SyncSensorDesiredState(int64_t id, const std::string&,
                                                          const vxjson::JSONObject& config,
                                                          const vxjson::BoolMap& packages,
                                                          const vxjson::JSONObject* read) {
  std::lock_guard g(mu_);
  Call("SyncSensorDesiredState");
  if (!Lookup(state_.sensors, id)) return util::Fail(NotFoundID("sensor", id));
  auto stored = state_.desired.find(id);
  // Merging is needed only if the stored configuration has moved on since the caller read it. With
  // read {a:1, b:2}, config {a:3, b:2} and stored {a:1, b:5}, only a was changed by the caller, so
  // the result is {a:3, b:5}. With no read, nothing stored, or a stored value equal to the read
  // one, the configuration is simply replaced.
  if (read && stored != state_.desired.end() && !stored->second.Equals(*read)) {
    // Only the caller's own changes from what it read, as the store does.
    auto [added, changed, removed] = read->Delta3(config);
    for (const auto& [k, v] : added) stored->second.Set(k, v);
    for (const auto& [k, v] : changed) stored->second.Set(k, v);
    for (const auto& [k, v] : removed) stored->second.Remove(k);
  } else {
    state_.desired[id] = config.Copy();
  }
  // Packages are replaced as a whole even when the configuration was merged.
  state_.desired_pkgs[id] = packages;
  return util::Ok();
}

// Changes nothing: it finds the sensor's UID and returns the exceptions stored under it, or an
// empty object if there are none. Only an unknown sensor is an error.
util::Result<vxjson::JSONObject> FakeConfigManagerRepo::SyncExceptionsByID(int64_t id, const std::string&) {
  std::lock_guard g(mu_);
  Call("SyncExceptionsByID");
  auto s = Lookup(state_.sensors, id);
  if (!s) return util::Fail(NotFoundID("sensor", id));
  return Lookup(state_.exceptions, s->UID).value_or(vxjson::JSONObject::New());
}

util::Result<vxjson::JSONObject> FakeConfigManagerRepo::GetGroupConfigByID(int64_t id) {
  std::lock_guard g(mu_);
  Call("GetGroupConfigByID");
  // A group without a configuration is an error here, with no empty fallback.
  // GetPolicyConfigurationByID follows the same rule for policies.
  auto c = Lookup(state_.group_configs, id);
  if (!c) return util::Fail(NotFoundID("group", id));
  return *c;
}

util::Result<vxjson::JSONObject> FakeConfigManagerRepo::GetPolicyConfigurationByID(int64_t id) {
  std::lock_guard g(mu_);
  Call("GetPolicyConfigurationByID");
  auto c = Lookup(state_.policy_configs, id);
  if (!c) return util::Fail(NotFoundID("policy", id));
  return *c;
}

ExporterMetadataPtr FakeConfigManagerRepo::GetPolicyExporterMeta() {
  std::lock_guard g(mu_);
  return state_.policy_exporters;
}

// The loaders are ignored, and a policy without tenants, or one that is unknown, gives an empty
// list instead of an error.
util::Result<std::vector<SuricataTenant>> FakeConfigManagerRepo::GetSuricataTenantsByPolicyID(
    int64_t policy_id, const std::vector<Loader>&) {
  std::lock_guard g(mu_);
  Call("GetSuricataTenantsByPolicyID");
  return Lookup(state_.tenants, policy_id).value_or(std::vector<SuricataTenant>{});
}

util::Result<TenantBag> FakeConfigManagerRepo::ToTenantBag(const std::vector<SuricataTenant>& tenants) {
  std::lock_guard g(mu_);
  Call("ToTenantBag");
  // The bag of the ids alone: what the delta compares is the generator id.
  TenantBag bag;
  for (const auto& t : tenants) {
    Tenant out;
    out.ID = t.ID;
    bag.Tenants.push_back(std::move(out));
  }
  // The JSON text itself is not kept; the step makes the call fail for a bag that cannot be
  // written as JSON.
  auto text = bag.MarshalJSON();
  if (!text) return util::Fail(text.error());
  return bag;
}

}  // namespace tavrin::domain::fake
