// The configuration a sensor should run, computed from what is stored: its
// own desired values, the server's sensor settings, the policy defaults, its
// group and the global policy with the content they reference, its
// exceptions, the exporter filters of all these layers, and templates in
// text values expanded with the sensor's own device-specific values. The
// caller stores the result as the sensor's desired state; nothing here
// writes.

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <ranges>
#include <string>
#include <vector>

#include "domain/defaultmeta.h"
#include "domain/suricata.h"
#include "domain/tenant.h"
#include "domain/yara.h"
#include "lib/jinja/jinja.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "pkg/zeek/collections.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensordb {

namespace {

using vxjson::JSONObject;
using vxjson::JSONValue;

constexpr std::string_view kAutoUpdateSelf = "updates.auto_update_self";
constexpr std::string_view kInstances = "bro.exporters.instances";
constexpr std::string_view kDisabled = "bro.exporters.disabled";
constexpr std::string_view kZpcapFile = "zorpapcap-file-id";
constexpr std::string_view kTenantRulesPrefix = "suricata-tenant-rules-file-id.";
constexpr std::string_view kSuricataFileParams[] = {"suricata-classification-file-id", "suricata-yaml-file-id",
                                                    "suricata-reference-file-id", "suricata-file-id",
                                                    "suricata-threshold-file-id"};
// The order in which the collection types reach the configuration.
constexpr std::string_view kCollectionTypes[] = {domain::CollectionCABundles, domain::CollectionInput,
                                                 domain::CollectionIntel, domain::CollectionResource};

// Operator text is expanded under the store's write lock: every template is
// bounded in size, output, nesting and loop turns.
constexpr jinja::Limits kTemplateLimits{
    .max_template_bytes = 64 * 1024, .max_output_bytes = 64 * 1024, .max_depth = 16, .max_loop_turns = 10000};

// The stored file a file parameter names: a number or its decimal text (file
// parameters are stored as text); 0 for none or anything else.
int64_t FileIDOf(const JSONValue* v) {
  if (!v) return 0;
  if (const int64_t* i = v->int64_if()) return *i;
  const std::string* text = v->string_if();
  if (!text) text = v->number_if();
  return text ? DecimalID(*text).value_or(0) : 0;
}

}  // namespace

// The keys of a configuration that can reach a template's context, as the
// release metadata tells them: its device-specific parameters that are not
// passwords, and the prefixes of the file families whose device-specific
// entry stands for every key of the family. Finding them walks the whole
// metadata, so it is done once per set of snapshots, not per sensor.
struct PolicySnapshots::ReleaseKeys {
  metadata::ConfigMetadataPtr held;  // what `release` points into, kept alive
  const metadata::ConfigMetadata* release = nullptr;
  std::vector<std::string> exact;     // in key order
  std::vector<std::string> families;  // "input-file-id." for the entry "input-file-id.*"
};

namespace {

using ReleaseKeys = PolicySnapshots::ReleaseKeys;

bool InContext(const metadata::ParamMetadata* param) {
  return param && param->DeviceSpecific && !param->IsPassword();
}

ReleaseKeys ReleaseKeysOf(const metadata::ConfigMetadata* release) {
  ReleaseKeys keys;
  keys.release = release;
  if (!release) return keys;
  for (const auto& [key, param] : release->Properties) {
    if (!InContext(param.get())) continue;
    keys.exact.push_back(key);
    if (key.ends_with(".*")) keys.families.push_back(key.substr(0, key.size() - 1));
  }
  return keys;
}

JSONObject DedottedUnion(const ReleaseKeys& keys, const JSONObject& under, const JSONObject& over);

// The layers merged in one pass, a later layer's value winning on a shared
// key: what a chain of Merge calls gives, without an object per step. Each
// step compares every other layer's next key with the least one once (the
// keys share long dotted prefixes, so a comparison is not free), and once
// one layer is left its rest is copied whole.
JSONObject MergeLayers(std::initializer_list<const JSONObject*> layers) {
  struct Head {
    const JSONObject::Entry* at;
    const JSONObject::Entry* end;
  };
  std::vector<Head> heads;
  heads.reserve(layers.size());
  size_t total = 0;
  for (const JSONObject* layer : layers) {
    if (layer->begin() != layer->end()) heads.push_back({layer->begin(), layer->end()});
    total += layer->size();
  }
  JSONObject::Rep out;
  out.reserve(total);
  // The heads that stand on the least key, the last of them the winner.
  std::vector<size_t> at_least;
  at_least.reserve(heads.size());
  while (heads.size() > 1) {
    at_least.assign(1, 0);
    for (size_t i = 1; i < heads.size(); ++i) {
      const int c = heads[i].at->first.compare(heads[at_least.front()].at->first);
      if (c < 0)
        at_least.assign(1, i);
      else if (c == 0)
        at_least.push_back(i);
    }
    out.push_back(*heads[at_least.back()].at);
    for (size_t i : at_least) ++heads[i].at;
    // Layers run out in place: the order of those left is kept, as a later
    // layer must still win.
    std::erase_if(heads, [](const Head& h) { return h.at == h.end; });
  }
  if (!heads.empty()) out.insert(out.end(), heads.front().at, heads.front().end);
  return JSONObject::FromEntries(std::move(out));
}

// `over` merged into `config` in place: a few values are set where they
// belong instead of the whole object being copied.
void MergeInto(JSONObject& config, const JSONObject& over) {
  constexpr size_t kSetEach = 64;
  if (over.size() > kSetEach) {
    config = config.Merge(over);
    return;
  }
  if (config.IsAbsent()) config = JSONObject::New();
  for (const auto& [key, value] : over) config.Set(key, value);
}

// Keeps the entries of `map` whose keys `config` holds.
JSONObject RestrictTo(const JSONObject& map, const JSONObject& config) {
  JSONObject::Rep kept;
  for (const auto& e : map)
    if (config.Contains(e.first)) kept.push_back(e);
  return JSONObject::FromEntries(std::move(kept));
}

// The entries of `a` whose keys start with `prefix`: one run of its sorted
// keys.
std::pair<const JSONObject::Entry*, const JSONObject::Entry*> Run(const JSONObject& a, std::string_view prefix) {
  const JSONObject::Entry* from =
      std::lower_bound(a.begin(), a.end(), prefix,
                       [](const JSONObject::Entry& entry, std::string_view p) { return entry.first < p; });
  const JSONObject::Entry* to = from;
  while (to != a.end() && to->first.starts_with(prefix)) ++to;
  return {from, to};
}

// One collection type merged into the configuration (or, without a
// collection, that type's file parameters cleared). The merge works on the
// texts of the type's parameters only.
util::Status MergeCollection(sql::DBAccess& access, SensorDB& db, const domain::FileCollection* collection,
                             std::string_view type, JSONObject& config) {
  const std::string prefix = pkg::zeek::ToPropPrefix(type);
  std::map<std::string, std::string> props;
  for (auto [e, end] = Run(config, prefix); e != end; ++e)
    props[e->first] = e->second.string_if() ? *e->second.string_if() : config.MustValueAsString(e->first).first;
  // A policy without a collection of the type delivers none of its files,
  // whatever earlier layers carried (the merge alone keeps them for the
  // simple and dynamic kinds).
  if (!collection)
    for (auto& [key, value] : props) value.clear();
  const auto merge = pkg::zeek::NewCollectionMerge(collection, &access, &db, std::string(type));
  auto st = merge.Merge(props);
  for (auto& [key, value] : props) config.Set(key, JSONValue(std::move(value)));
  return st;
}

}  // namespace

vxjson::JSONObject SensorDB::sensorSettings() const {
  if (options_.sensor_settings) return options_.sensor_settings();
  return serversettings::GetProperties(serversettings::SensorSettingsFilter.Name());
}

void SensorDB::excludeIncompatibleZPCAPRules(sql::DBAccess& access, int64_t sensor_id, vxjson::JSONObject& config) {
  if (FileIDOf(config.Find(kZpcapFile)) == 0) return;
  auto schema = getSensorZPCAPSchema(access, "", sensor_id);
  if (!schema) sql::RaiseError(schema.error());
  if (!schema->Schema || schema->Incompatible) config.Remove(kZpcapFile);
}

// What a pair of policies gives every sensor that has them, read once.
struct PolicySnapshots::Layer {
  JSONObject policy;          // the policy layer before the sensor's own exclusions
  JSONObject policy_filters;  // its exporter filters
  util::Result<int64_t> schedule{int64_t{0}};
  util::Result<domain::SuricataPolicy> suricata{domain::SuricataPolicy{}};
  // The VLAN tenants' rules-file properties as read: `ok` once the tenants
  // themselves were read (the stale properties then go), the properties of
  // the tenants read before any failure, and that failure.
  struct TenantRules {
    bool ok = false;
    std::vector<std::pair<std::string, std::string>> props;
    std::optional<util::Error> error;
  };
  TenantRules tenants;
  struct Collection {
    util::Result<int64_t> id{int64_t{0}};
    std::optional<util::Result<domain::FileCollection>> collection;
  };
  std::vector<Collection> collections;  // in kCollectionTypes order
  util::Result<domain::YaraRuleset> yara{domain::YaraRuleset{}};
};

namespace {

using TenantRules = PolicySnapshots::Layer::TenantRules;

void ApplyTenantRules(const TenantRules& rules, JSONObject& config) {
  if (!rules.ok) return;
  // The keys are in order: the stale properties are one run of them.
  std::vector<std::string> stale;
  const JSONObject::Entry* e = std::lower_bound(
      config.begin(), config.end(), kTenantRulesPrefix,
      [](const JSONObject::Entry& entry, std::string_view prefix) { return entry.first < prefix; });
  for (; e != config.end() && e->first.starts_with(kTenantRulesPrefix); ++e) stale.push_back(e->first);
  for (const std::string& key : stale) config.Remove(key);
  for (const auto& [key, value] : rules.props) config.Set(key, JSONValue(value));
}

util::Status TenantRulesStatus(const TenantRules& rules) {
  if (rules.error) return util::Fail(*rules.error);
  return util::Ok();
}

}  // namespace

// What a computation of intended configurations read of the policies,
// kept between computations: one sensor's computation reads no policy a
// computation before it read of the same state of the database.
//
// Kept per connection of the database, with the connection's stamp of the
// state it was read from (sql::StateStamp): the stamp moves with every
// commit the connection makes or finds made by another, and a transaction
// that has written anything itself has none, so a layer is only ever
// handed to a transaction that sees exactly the rows it was read from,
// whoever changed them and through whatever path. What a layer takes from
// outside the database (the policy defaults, the metadata of the policy
// parameters, the exporter metadata the store holds) is part of the key.
// Only reads that all succeeded (or found no row) are kept: a failure may
// be gone at the next read.
class PolicyLayerCache {
 public:
  using Layer = PolicySnapshots::Layer;
  using Pair = std::pair<int64_t, int64_t>;
  // What a layer takes from outside the database; the pointers are held so
  // that no other object can take their place at the same address.
  struct Inputs {
    const domain::DefaultMeta* defaults = nullptr;
    metadata::ConfigMetadataPtr policy_md;
    std::shared_ptr<const metadata::ExporterMetadata> exporter;
    bool operator==(const Inputs& o) const {
      return defaults == o.defaults && policy_md == o.policy_md && exporter == o.exporter;
    }
  };

  std::shared_ptr<const Layer> Find(const sql::StateStamp& stamp, const Inputs& inputs, Pair pair) {
    std::lock_guard g(mu_);
    const Entry* e = EntryOf(stamp.connection);
    if (!e || e->stamp != stamp || !(e->inputs == inputs)) return nullptr;
    auto it = e->layers.find(pair);
    return it == e->layers.end() ? nullptr : it->second;
  }

  void Keep(const sql::StateStamp& stamp, const Inputs& inputs, Pair pair, std::shared_ptr<const Layer> layer) {
    std::lock_guard g(mu_);
    Entry* e = EntryOf(stamp.connection);
    if (!e) {
      if (entries_.size() >= kConnections) entries_.erase(entries_.begin());
      e = &entries_.emplace_back();
    }
    if (e->stamp != stamp || !(e->inputs == inputs)) *e = Entry{stamp, inputs, {}};
    if (e->layers.size() >= kPairs && !e->layers.contains(pair)) return;
    e->layers.insert_or_assign(pair, std::move(layer));
  }

  // The release metadata's keys, taken from it once for all computations.
  std::shared_ptr<const PolicySnapshots::ReleaseKeys> ReleaseKeysFor(const metadata::ConfigMetadataPtr& release);

 private:
  // Connections of the database that compute at once (the writer and the
  // readers), and pairs of policies kept per connection: beyond them a
  // layer is read afresh.
  static constexpr size_t kConnections = 8;
  static constexpr size_t kPairs = 256;
  struct Entry {
    sql::StateStamp stamp;
    Inputs inputs;
    std::map<Pair, std::shared_ptr<const Layer>> layers;
  };
  Entry* EntryOf(uint64_t connection) {
    for (Entry& e : entries_)
      if (e.stamp.connection == connection) return &e;
    return nullptr;
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
  std::shared_ptr<const PolicySnapshots::ReleaseKeys> release_keys_;
};

std::shared_ptr<const PolicySnapshots::ReleaseKeys> PolicyLayerCache::ReleaseKeysFor(
    const metadata::ConfigMetadataPtr& release) {
  {
    std::lock_guard g(mu_);
    if (release_keys_ && release_keys_->held == release) return release_keys_;
  }
  auto keys = std::make_shared<ReleaseKeys>(ReleaseKeysOf(release.get()));
  keys->held = release;
  std::lock_guard g(mu_);
  release_keys_ = keys;
  return keys;
}

std::shared_ptr<PolicyLayerCache> NewPolicyLayerCache() { return std::make_shared<PolicyLayerCache>(); }

PolicySnapshots::PolicySnapshots() = default;
PolicySnapshots::~PolicySnapshots() = default;
void PolicySnapshots::Clear() {
  layers_.clear();
  release_keys_.reset();
}

namespace {

TenantRules ReadTenantRules(SensorDB& db, sql::DBAccess& access, int64_t global_policy_id, int64_t group_policy_id) {
  TenantRules out;
  std::vector<domain::SuricataTenant> tenants;
  if (global_policy_id != 0) {
    auto got = db.getSuricataTenantsByPolicyID(access, global_policy_id);
    if (!got) {
      out.error = got.error();
      return out;
    }
    tenants = std::move(*got);
  }
  if (tenants.empty() && group_policy_id != 0) {
    auto got = db.getSuricataTenantsByPolicyID(access, group_policy_id);
    if (!got) {
      out.error = got.error();
      return out;
    }
    tenants = std::move(*got);
  }
  out.ok = true;
  for (const auto& tenant : tenants) {
    auto policy = db.getSuricataPolicy(access, tenant.SuricataPolicyID);
    if (!policy) {
      out.error = policy.error();
      return out;
    }
    if (policy->RulesFileID.value_or(0) == 0) continue;
    out.props.emplace_back(util::Sprintf("%stenant-%d.rules", kTenantRulesPrefix, tenant.ID),
                           std::to_string(*policy->RulesFileID));
  }
  return out;
}

}  // namespace

util::Status SensorDB::replaceDynamicSuricataRuleProps(sql::DBAccess& access, int64_t global_policy_id,
                                                       int64_t group_policy_id, vxjson::JSONObject& config) {
  const TenantRules rules = ReadTenantRules(*this, access, global_policy_id, group_policy_id);
  ApplyTenantRules(rules, config);
  return TenantRulesStatus(rules);
}

IntendedConfig SensorDB::getIntendedConfig(sql::DBAccess& access, int64_t sensor_id) {
  PolicySnapshots alone;
  return getIntendedConfig(access, sensor_id, alone);
}

IntendedConfig SensorDB::getIntendedConfig(sql::DBAccess& access, int64_t sensor_id, PolicySnapshots& shared) {
  const domain::DefaultMeta& defaults = policyDefaults();
  const metadata::ConfigMetadata& policy_md = MetadataOrEmpty(defaults.PolicyMetadata);

  // 1. The sensor layer.
  // The sensor layer is its stored values under the settings and the
  // self-update switch (`over`); it is merged with the policy layer in one
  // pass below, not built on its own.
  JSONObject stored = getJSONParametersByID(access, *crypter_, ParameterTable::SensorDesiredConfig, sensor_id);
  JSONObject over = sensorSettings().Copy();
  // Beside its one sensor the server leaves self-updating to the sensor's
  // own setting.
  if (!singleSensorMode()) over.Set(std::string(kAutoUpdateSelf), true);
  const JSONObject desired_filters =
      getJSONExporterFilters(access, FilterTable::SensorDesiredExporterFilter, sensor_id);

  // 2. Without any policy only the sensor layer applies.
  const domain::SensorPolicyIDs ids = getSensorPolicyIDsByColumn(access, SensorColumn::ID, sensor_id);
  const int64_t group = ids.GroupPolicyID;
  const int64_t global = ids.GlobalPolicyID;
  if (group == 0 && global == 0) return IntendedConfig{MergeLayers({&stored, &over}), desired_filters, std::move(stored)};

  std::shared_ptr<const PolicySnapshots::Layer>& slot = shared.layers_[{group, global}];
  if (!slot) slot = policyLayer(access, group, global);
  const PolicySnapshots::Layer& layer = *slot;

  // 4. A scheduled upgrade replaces self-updating.
  if (!layer.schedule) {
    if (!layer.schedule.error().Is(sql::ErrNoRows)) sql::RaiseError(layer.schedule.error());
  } else if (*layer.schedule != 0) {
    over.Set(std::string(kAutoUpdateSelf), false);
  }

  // 6.-8. What this sensor cannot run leaves the policy layer, and the
  // filters of keys the layer no longer holds go with it.
  JSONObject policy = layer.policy.Copy();
  excludeIncompatibleZPCAPRules(access, sensor_id, policy);
  excludeUnsupportedDynamicExporters(access, sensor_id, policy);
  const JSONObject policy_filters = RestrictTo(layer.policy_filters, policy);

  // 9. The working configuration.
  JSONObject config = MergeLayers({&stored, &over, &policy});

  // 10. Suricata.
  if (const auto& suricata = layer.suricata; !suricata) {
    if (!suricata.error().Is(sql::ErrNoRows)) {
      logctl::Debugf("retrieving suricata policy for sensor ID %d: %v", sensor_id, suricata.error());
    } else if (policy.AsBoolean("suricata.enable")) {
      if (defaults.DefaultSuricataPolicySettings)
        config = config.Merge(defaults.DefaultSuricataPolicySettings->Settings);
      for (std::string_view key : kSuricataFileParams) config.Set(std::string(key), JSONValue(std::string()));
    }
  } else if (auto st = suricata->Merge(config); !st) {
    logctl::Errorf("merging suricata settings into policy configuration: %v", st.error());
  }

  // 11. The rules files of the VLAN tenants.
  ApplyTenantRules(layer.tenants, config);
  if (auto st = TenantRulesStatus(layer.tenants); !st)
    logctl::Debugf("retrieving suricata tenants for sensor ID %d: %v", sensor_id, st.error());

  // 12. File collections.
  for (size_t i = 0; i < std::size(kCollectionTypes); ++i) {
    const std::string_view type = kCollectionTypes[i];
    const PolicySnapshots::Layer::Collection& read = layer.collections[i];
    logctl::Debugf("attempting to process intendedConfig for %s sensor ID %d policyID %d globalPolicyID %d", type,
                   sensor_id, group, global);
    if (!read.id) {
      if (!read.id.error().Is(sql::ErrNoRows)) {
        logctl::Errorf("was unable to process collection type %s for sensor ID %d policyID %d globalPolicyID %d: %v",
                       type, sensor_id, group, global, read.id.error());
        continue;
      }
      if (auto st = MergeCollection(access, *this, nullptr, type, config); !st)
        logctl::Errorf("unable to clear merge props for %s sensor ID %d policyID %d globalPolicyID %d: %v", type,
                       sensor_id, group, global, st.error());
      else
        logctl::Debugf("successfully cleared out merge props for %s sensor ID %d policyID %d globalPolicyID %d", type,
                       sensor_id, group, global);
      continue;
    }
    const auto& collection = *read.collection;
    if (!collection) logctl::Errorf("unable to get file collection %d: %v", *read.id, collection.error());
    if (auto st = MergeCollection(access, *this, collection ? &*collection : nullptr, type, config); !st)
      logctl::Errorf("error merging collection %s for sensor ID %d: %v", type, sensor_id, st.error());
  }

  // 13. YARA.
  if (const auto& ruleset = layer.yara; ruleset) {
    ruleset->Merge(config);
  } else if (ruleset.error().Is(sql::ErrNoRows)) {
    logctl::Debugf("no yara ruleset found for sensor ID %d", sensor_id);
    domain::YaraRuleset{}.Merge(config);
  } else {
    logctl::Debugf("retrieving yara ruleset for sensor ID %d: %v", sensor_id, ruleset.error());
  }

  // 14. The sensor's exceptions beat every layer; exporter keys of
  // instances the result does not list go.
  const JSONObject exceptions =
      getJSONParametersByID(access, *crypter_, ParameterTable::SensorConfigExceptions, sensor_id);
  MergeInto(config, exceptions);
  if (const JSONValue* list = config.Find(kInstances); list && !list->IsString())
    sql::RaiseError(util::Errorf("%s of sensor %d is not a text", kInstances, sensor_id));
  config = metadata::FilterInstances(&policy_md, JSONObject::New(), config).first;

  // 15. The exporter-filter map: every desired key unassigned unless a
  // layer assigns it; a configuration exception keeps its key out of the
  // policies' reach, a filter exception wins.
  JSONObject::Rep unassigned;
  for (const auto& [key, id] : desired_filters) unassigned.emplace_back(key, JSONValue(int64_t{0}));
  JSONObject filters = JSONObject::FromEntries(std::move(unassigned));
  JSONObject::Rep from_policies;
  for (const auto& e : policy_filters)
    if (!exceptions.Contains(e.first)) from_policies.push_back(e);
  filters = filters.Merge(JSONObject::FromEntries(std::move(from_policies)));
  const JSONObject filter_exceptions =
      getJSONExporterFilters(access, FilterTable::SensorExporterFilterExceptions, sensor_id);
  filters = filters.Merge(metadata::FilterInstances(&policy_md, config, filter_exceptions).first);

  // 16. Templates.
  expandTemplates(access, sensor_id, config, shared);
  return IntendedConfig{std::move(config), std::move(filters), std::move(stored)};
}

namespace {

// Whether every read of the layer succeeded or found no row.
bool AllRead(const PolicySnapshots::Layer& layer) {
  auto fine = [](const auto& result) { return result.has_value() || result.error().Is(sql::ErrNoRows); };
  if (!fine(layer.schedule) || !fine(layer.suricata) || !fine(layer.yara)) return false;
  if (!layer.tenants.ok || layer.tenants.error) return false;
  for (const auto& c : layer.collections) {
    if (!fine(c.id)) return false;
    if (c.collection && !c.collection->has_value()) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const PolicySnapshots::Layer> SensorDB::policyLayer(sql::DBAccess& access, int64_t group,
                                                                    int64_t global) {
  const domain::DefaultMeta& defaults = policyDefaults();
  // Taken once: a writer may swap the exporter union meanwhile, and the
  // layer must be kept under the union it was computed with.
  const PolicyLayerCache::Inputs inputs{&defaults, defaults.PolicyMetadata, policyExporterMeta()};
  const std::pair<int64_t, int64_t> pair{group, global};
  const std::optional<sql::StateStamp> stamp = access.Stamp();
  if (stamp)
    if (auto kept = policy_cache_->Find(*stamp, inputs, pair)) return kept;
  auto layer = std::make_shared<const PolicySnapshots::Layer>(readPolicyLayer(access, group, global, *inputs.exporter));
  // Kept only if the reads found the state the stamp was taken of.
  if (stamp && AllRead(*layer) && access.Stamp() == stamp) policy_cache_->Keep(*stamp, inputs, pair, layer);
  return layer;
}

PolicySnapshots::Layer SensorDB::readPolicyLayer(sql::DBAccess& access, int64_t group, int64_t global,
                                                 const metadata::ExporterMetadata& exporter_meta) {
  const domain::DefaultMeta& defaults = policyDefaults();
  const metadata::ConfigMetadata& policy_md = MetadataOrEmpty(defaults.PolicyMetadata);
  PolicySnapshots::Layer layer;

  // 3. The group layer.
  layer.policy = defaults.DefaultPolicyConfig.Copy();
  layer.policy_filters = JSONObject::New();
  if (group != 0) {
    layer.policy =
        layer.policy.Merge(getJSONParametersByID(access, *crypter_, ParameterTable::PolicyConfig, group));
    layer.policy_filters = getJSONExporterFilters(access, FilterTable::PolicyExporterFilter, group);
  }
  layer.schedule = getUpgradeScheduleIDFromPolicy(access, global, group);

  // 5. The global policy wins over the group's.
  if (global != 0) {
    const std::string instances = layer.policy.AsString(kInstances);
    const std::string disabled = layer.policy.AsString(kDisabled);
    JSONObject values = getJSONParametersByID(access, *crypter_, ParameterTable::PolicyConfig, global);
    // A global value whose switch the global policy has off leaves the
    // group's value alone.
    if (group != 0)
      values = metadata::FilterByControllers(policy_md, &exporter_meta, values, JSONObject::New());
    layer.policy = layer.policy.Merge(values);
    metadata::AddInstances(layer.policy, instances, disabled);
    layer.policy_filters =
        layer.policy_filters.Merge(getJSONExporterFilters(access, FilterTable::PolicyExporterFilter, global));
  }

  // The content the policies reference.
  layer.suricata = getSuricataPolicyFromPolicy(access, global, group);
  layer.tenants = ReadTenantRules(*this, access, global, group);
  for (std::string_view type : kCollectionTypes) {
    PolicySnapshots::Layer::Collection read;
    read.id = getCollectionIDFromPolicy(access, std::string(type), global, group);
    if (read.id) {
      read.collection = getFileCollection(access, *read.id);
    }
    layer.collections.push_back(std::move(read));
  }
  layer.yara = getYaraRulesetFromPolicy(access, global, group);
  return layer;
}

void SensorDB::expandTemplates(sql::DBAccess& access, int64_t sensor_id, vxjson::JSONObject& config,
                               PolicySnapshots& shared) {
  const domain::DefaultMeta& defaults = policyDefaults();
  if (!defaults.PolicyMetadata) return;
  std::optional<JSONObject> context;
  std::vector<std::pair<std::string, std::string>> expanded;
  for (const auto& [key, value] : config) {
    const std::string* text = value.string_if();
    if (!text || text->find("{{") == std::string::npos || text->find("}}") == std::string::npos) continue;
    const metadata::ParamMetadata* param = defaults.PolicyMetadata->Find(key);
    if (!param || param->CoreType != metadata::CoreTypeText) continue;
    auto tmpl = jinja::Template::Parse(*text, kTemplateLimits);
    if (!tmpl) {
      logctl::Warnf("invalid template value %s for %s on sensor %v: %v", *text, key, sensor_id, tmpl.error());
      continue;
    }
    // One context for the whole computation, from the reported values with
    // the intended ones over them, before any expansion.
    if (!context) {
      std::shared_ptr<const ReleaseKeys>& keys = shared.release_keys_;
      if (!keys || keys->held != defaults.CurrentReleaseMetadata)
        keys = policy_cache_->ReleaseKeysFor(defaults.CurrentReleaseMetadata);
      context = DedottedUnion(
          *keys, getJSONParametersByID(access, *crypter_, ParameterTable::SensorLastKnownConfig, sensor_id), config);
    }
    auto out = tmpl->Render(*context);
    if (!out) {
      logctl::Warnf("failed to expand template value %s for %s on sensor %v: %v", *text, key, sensor_id, out.error());
      continue;
    }
    expanded.emplace_back(key, std::move(*out));
  }
  for (auto& [key, text] : expanded) config.Set(std::move(key), JSONValue(std::move(text)));
}

vxjson::JSONObject dedotted(const metadata::ConfigMetadata* release, const vxjson::JSONObject& config) {
  return DedottedUnion(ReleaseKeysOf(release), JSONObject::New(), config);
}

namespace {

// dedotted of `under.Merge(over)`: only the keys the release metadata can
// let into the context are looked up in the two objects, instead of every
// key of both being matched against the whole metadata.
JSONObject DedottedUnion(const ReleaseKeys& keys, const JSONObject& under, const JSONObject& over) {
  JSONObject out = JSONObject::New();
  const metadata::ConfigMetadata* release = keys.release;
  if (!release) return out;
  // The candidates with the value that wins (over's); a family's keys are
  // checked against the metadata below, as an exact entry beats a family.
  std::vector<std::pair<std::string_view, const JSONValue*>> picked;
  for (const std::string& key : keys.exact) {
    const JSONValue* value = over.Find(key);
    if (!value) value = under.Find(key);
    if (value) picked.emplace_back(key, value);
  }
  for (const std::string& prefix : keys.families) {
    auto [o, o_end] = Run(over, prefix);
    auto [u, u_end] = Run(under, prefix);
    for (; o != o_end; ++o) picked.emplace_back(o->first, &o->second);
    for (; u != u_end; ++u)
      if (!over.Contains(u->first)) picked.emplace_back(u->first, &u->second);
  }
  // In key order, as the merged object would give them: where two keys
  // collide in the nesting, the first one placed wins.
  std::sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  picked.erase(std::unique(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               picked.end());
  for (const auto& [key, value] : picked) {
    if (!InContext(release->Find(key))) continue;
    std::vector<std::string> segments;
    for (auto part : std::views::split(key, '.')) segments.emplace_back(part.begin(), part.end());
    JSONObject* level = &out;
    bool placed = true;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      const JSONValue* next = level->Find(segments[i]);
      if (next && !next->IsObject()) {
        placed = false;
        break;
      }
      if (!next) level->Set(segments[i], JSONObject::New());
      level = level->At(segments[i]).object_if();
    }
    if (!placed) {
      logctl::Warnf("dedotted: %s could not be added to the template map", key);
      continue;
    }
    level->Set(segments.back(), *value);
  }
  return out;
}

}  // namespace

// ---- the store's own policy side

namespace {

class StoreConfigSide : public SensorConfigSide {
 public:
  IntendedConfig getIntendedConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id) override {
    return db.getIntendedConfig(access, sensor_id);
  }
  IntendedConfig getIntendedConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id,
                                   PolicySnapshots& shared) override {
    return db.getIntendedConfig(access, sensor_id, shared);
  }
  vxjson::BoolMap getIntendedPkgs(SensorDB& db, sql::DBAccess& access, int64_t sensor_id) override {
    return db.getIntendedPkgs(access, sensor_id);
  }
  void updateSensorPkgs(SensorDB& db, sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                        const vxjson::BoolMap& switches) override {
    db.updateSensorPkgs(access, sensor_id, user, switches);
  }
  vxjson::JSONObject updateSensorConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id,
                                        const std::string& user, const vxjson::JSONObject& values) override {
    return db.updateSensorConfig(access, sensor_id, user, values);
  }
  void updateSensorExporterFilters(SensorDB& db, sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                   const vxjson::JSONObject& filters) override {
    db.updateSensorExporterFilters(access, sensor_id, user, filters);
  }
};

}  // namespace

std::shared_ptr<SensorConfigSide> NewStoreConfigSide() { return std::make_shared<StoreConfigSide>(); }

}  // namespace tavrin::sensordb
