/*
 * Loads the embedded JSON resources and derives from them the release metadata, the policy
 * metadata sets and the default configurations. InitDefaultMeta does the work in a fixed order:
 * device-specific overrides, then server settings, then the split into policy sets, then the
 * defaults filtered through those sets; each step reads flags or values left by the ones before.
 * The result lands in one static object that the accessors hand out by reference. Nothing here
 * takes a lock, so initialisation must be finished before other threads read.
 */
#include "domain/defaultmeta.h"

#include "domain/suricata.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "serversettings/serversettings.h"

namespace tavrin::domain {
namespace {

constexpr std::string_view kResourceDir = "resources/sensorapi/";

// A function-local static is built on first use, so an accessor called before InitDefaultMeta
// finds a default-constructed object.
DefaultMeta& Mutable() {
  static DefaultMeta meta;
  return meta;
}

// Logs its own failure, as the loaders below do with decode errors, so callers just pass the error
// on.
util::Result<std::string_view> ReadResource(std::string_view name) {
  auto bytes = util::resources::Get(std::string(kResourceDir) + std::string(name));
  if (!bytes) {
    auto err = util::Errorf("no such file %v: %w", name, util::Error("not embedded in the program"));
    logctl::Errorf("%v", err);
    return std::unexpected(err);
  }
  return *bytes;
}

// Reads one embedded resource into any decodable target.
template <class T>
util::Status loadJSONResource(std::string_view name, T& target) {
  auto bytes = ReadResource(name);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto st = vxjson::Decode(*bytes, target); !st) {
    auto err = util::Errorf("failed to decode %v: %w", name, st.error());
    logctl::Errorf("%v", err);
    return std::unexpected(err);
  }
  return util::Ok();
}

util::Result<metadata::ConfigMetadataPtr> loadMetadataResource(std::string_view name) {
  auto bytes = ReadResource(name);
  if (!bytes) return std::unexpected(bytes.error());
  auto md = metadata::ConfigMetadata::Decode(*bytes);
  if (!md) {
    auto err = util::Errorf("failed to decode %v: %w", name, md.error());
    logctl::Errorf("%v", err);
    return std::unexpected(err);
  }
  return *md;
}

// Glob of the override table: "?" any one character, "*" one or more,
// everything else literal; the whole key must match.
bool OverrideMatch(std::string_view pat, std::string_view key) {
  if (pat.empty()) return key.empty();
  if (pat[0] == '*') {
    // Tries each length the star could take, from one character up, and matches the rest after it.
    // "a.*.c" matches "a.b.c" with n = 1, while "a.*" does not match "a." because no character is
    // left. A star also runs across dots.
    for (size_t n = 1; n <= key.size(); ++n)
      if (OverrideMatch(pat.substr(1), key.substr(n))) return true;
    return false;
  }
  // Pattern is left but the key is used up; this must come before key[0] is read.
  if (key.empty()) return false;
  if (pat[0] != '?' && pat[0] != key[0]) return false;
  return OverrideMatch(pat.substr(1), key.substr(1));
}

// The scheme-and-host part of a URL replaced by scheme://host.
std::string WithHost(const std::string& url, const std::string& host) {
  // An empty host means no replacement is wanted.
  if (host.empty()) return url;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  auto path = url.find('/', scheme_end + 3);
  return url.substr(0, scheme_end + 3) + host + (path == std::string::npos ? "" : url.substr(path));
}

// Clears controllers that name a property the same set does not hold. Call it once the set is
// full, or a controller whose target has yet to be added is lost.
void RemoveDanglingControllers(metadata::ConfigMetadata& md) {
  for (auto& [key, p] : md.Properties) {
    const std::string& field = p->Controller.PropName();
    if (field.empty() || md.Properties.contains(field)) continue;
    logctl::Debugf("Removing device-specific controller from policy property %v", key);
    p->Controller = {};
  }
}

metadata::ConfigMetadataPtr NewPolicyMetadata(std::string description) {
  auto md = metadata::ConfigMetadata::New();
  md->Type = "object";
  md->Description = std::move(description);
  return md;
}

// Splits the release metadata into policy sets, each property going to one set at most. It relies
// on the DeviceSpecific and SystemSetting flags being final, because flagged properties are left
// out of all of them.
void initPolicyMetadata(DefaultMeta& d) {
  d.PolicyMetadata = NewPolicyMetadata("Policy Metadata");
  d.CABundlePolicyMetadata = NewPolicyMetadata("CA Bundle Collection Metadata");
  d.InputPolicyMetadata = NewPolicyMetadata("Input File Collection Metadata");
  d.ResourceCollectionMetadata = NewPolicyMetadata("Resource Collection Metadata");
  d.SuricataPolicyMetadata = NewPolicyMetadata("Suricata Policy Metadata");
  d.YaraPolicyMetadata =
      NewPolicyMetadata("Tracks a yara resource relationship for a policy via a `yara-file-id` property");
  const vxjson::BoolMap& server = serversettings::SensorSettings();
  for (const auto& [key, p] : d.CurrentReleaseMetadata->Properties) {
    if (p->DeviceSpecific || p->SystemSetting || server.Contains(key)) continue;
    metadata::ConfigMetadata* to = d.PolicyMetadata.get();
    // These names are compared literally: the ".*" is part of the property's name here, not a
    // glob. A key that fits no branch stays in the general set, and so does "suricata.enable".
    if (key == "ca-bundle-file-id.*")
      to = d.CABundlePolicyMetadata.get();
    else if (key == "input-file-id.*")
      to = d.InputPolicyMetadata.get();
    else if (key == "resource-file-id.*")
      to = d.ResourceCollectionMetadata.get();
    else if (key.starts_with("suricata") && key != "suricata.enable")
      to = d.SuricataPolicyMetadata.get();
    else if (key == "yara-file-id")
      to = d.YaraPolicyMetadata.get();
    // A clone, so that clearing a controller in a policy set leaves the release metadata as it
    // was.
    to->Properties.emplace(key, p->Clone());
  }
  // A controller that went to a different set counts as missing too: a property in the Suricata
  // set controlled by "suricata.enable" loses its controller, since that key stays in the general
  // set.
  for (auto* md : {d.CABundlePolicyMetadata.get(), d.InputPolicyMetadata.get(), d.PolicyMetadata.get(),
                   d.SuricataPolicyMetadata.get(), d.YaraPolicyMetadata.get()})
    RemoveDanglingControllers(*md);
  d.PolicyMetadata->Migrate();
}

}  // namespace

// Sets the flag on the matching properties and returns how many really changed. With "a.*" and
// true, where a.b is already true and a.c is false, the result is 1. A pattern without wildcards
// is a direct lookup, and an unknown key gives 0.
int patchOneDeviceSpecific(metadata::ConfigMetadata& md, std::string_view pattern, bool flag) {
  if (pattern.find_first_of("*?") == std::string_view::npos) {
    auto it = md.Properties.find(pattern);
    if (it == md.Properties.end() || it->second->DeviceSpecific == flag) return 0;
    it->second->DeviceSpecific = flag;
    return 1;
  }
  int changed = 0;
  for (auto& [key, p] : md.Properties) {
    // The flag is compared first, which spares the recursive match for properties that would not
    // change.
    if (p->DeviceSpecific == flag || !OverrideMatch(pattern, key)) continue;
    p->DeviceSpecific = flag;
    ++changed;
  }
  return changed;
}

// Must follow the device-specific overrides, because the "tavrin." rule reads that flag. Keys in
// the server's own settings lose their controller as well; those marked by the second rule keep
// theirs.
void IdentifyServerSettings(metadata::ConfigMetadata& md) {
  const vxjson::BoolMap& server = serversettings::SensorSettings();
  for (auto& [key, p] : md.Properties) {
    if (server.Contains(key)) {
      p->SystemSetting = true;
      p->Controller = {};
    } else if ((key.starts_with("tavrin.") && p->DeviceSpecific) || key == "updates.auto_update_self") {
      p->SystemSetting = true;
    }
  }
}

util::Status InitDefaultMeta(const DefaultMetaOptions& options) {
  // Everything is built in this local object, so a failed step returns with the shared defaults
  // still as they were.
  DefaultMeta d;
#define TAVRIN_TRY(expr) \
  if (auto st = (expr); !st) return std::unexpected(st.error())

  TAVRIN_TRY(loadJSONResource("devicespecificoverrides.json", d.DeviceSpecificOverrides));
  auto vxx = loadMetadataResource("configuration-metadata-tavrin.json");
  if (!vxx) return std::unexpected(vxx.error());
  d.ConfigMetadataVxx = *vxx;
  TAVRIN_TRY(loadJSONResource("bro-input-files-metadata.json", d.BroInputFilesMetadata));
  TAVRIN_TRY(loadJSONResource("default-log-names.json", d.BroLogNames));
  TAVRIN_TRY(loadJSONResource("deprecated-log-names.json", d.DeprecatedLogNames));

  d.CurrentReleaseMetadata = d.ConfigMetadataVxx->InjectVirtualProps();
  // When several patterns match one key, the last one in iteration order decides its flag.
  for (const auto& [pattern, flag] : d.DeviceSpecificOverrides) {
    auto b = vxjson::Boolean(flag);
    if (!b) return util::Fail(util::Errorf("failed to decode %v: %w", "devicespecificoverrides.json", b.error()));
    patchOneDeviceSpecific(*d.CurrentReleaseMetadata, pattern, *b);
  }
  IdentifyServerSettings(*d.CurrentReleaseMetadata);

  d.DefaultSensorConfig = vxjson::JSONObject::New();
  TAVRIN_TRY(loadJSONResource("defaultsensorconfig.json", d.DefaultSensorConfig));
  TAVRIN_TRY(loadJSONResource("defaultvirtualconfig.json", d.DefaultSensorConfig));
  // Keys are collected first and removed afterwards, so the object is not changed while it is
  // being walked. Password defaults have to go before the filters below read this configuration.
  std::vector<std::string> passwords;
  for (const auto& [key, v] : d.DefaultSensorConfig) {
    const auto* p = d.CurrentReleaseMetadata->Find(key);
    if (p && p->IsPassword()) passwords.push_back(key);
  }
  for (const auto& key : passwords) d.DefaultSensorConfig.Remove(key);

  initPolicyMetadata(d);
  d.DefaultPolicyConfig =
      metadata::Filter(*d.PolicyMetadata, nullptr, vxjson::JSONObject::New(), d.DefaultSensorConfig).first;

  auto suricata = std::make_shared<SuricataDefaults>();
  suricata->Settings =
      metadata::Filter(*d.SuricataPolicyMetadata, nullptr, vxjson::JSONObject::New(), d.DefaultSensorConfig).first;
  // File id settings are dropped from the Suricata defaults, again in two passes.
  std::vector<std::string> file_ids;
  for (const auto& [key, v] : suricata->Settings)
    if (key.ends_with("-file-id")) file_ids.push_back(key);
  for (const auto& key : file_ids) suricata->Settings.Remove(key);
  // Set before the resource is decoded into the same object; done later, it would overwrite values
  // the resource supplies.
  suricata->Config = {.EnableFlowbits = false, .DeleteDisabledRules = false};
  TAVRIN_TRY(loadJSONResource("policy-suricata-defaults.json", *suricata));
  for (auto& s : suricata->Sources) {
    if (s.Name == "Vantrel Feed") s.URL = WithHost(s.URL, options.VantrelFeedHost);
    if (s.Name == "ET Open") s.URL = WithHost(s.URL, options.ETOpenHost);
  }
  d.DefaultSuricataPolicySettings = std::move(suricata);

  // The schema parses itself from raw JSON, so it bypasses loadJSONResource and repeats that
  // function's error wording and logging.
  auto schema = ReadResource("zorpapcap-rule-schema.json");
  if (!schema) return std::unexpected(schema.error());
  if (auto st = d.ZpcapJSONSchema.UnmarshalJSON(*schema); !st) {
    auto err = util::Errorf("failed to decode %v: %w", "zorpapcap-rule-schema.json", st.error());
    logctl::Errorf("%v", err);
    return std::unexpected(err);
  }
  auto pkgs = ReadResource("packages-metadata.json");
  if (!pkgs) return std::unexpected(pkgs.error());
  auto decoded = metadata::PackagesMeta::Decode(*pkgs);
  if (!decoded) {
    auto err = util::Errorf("failed to decode %v: %w", "packages-metadata.json", decoded.error());
    logctl::Errorf("%v", err);
    return std::unexpected(err);
  }
  d.PolicyPackagesMeta = std::move(*decoded);
  // A package is on by default only if the default configuration holds a boolean true under its
  // key. A missing key or a value of another type counts as off, and the package is still listed.
  for (const auto& pkg : d.PolicyPackagesMeta.Packages) {
    const vxjson::JSONValue* v = d.DefaultSensorConfig.Find(pkg->Metadata.Key);
    const bool* b = v ? v->bool_if() : nullptr;
    d.DefaultPolicyPackages.Set(pkg->Name, b && *b);
  }
#undef TAVRIN_TRY
  // The static object keeps its address and only its contents are replaced, which is why this
  // comes last, after each step that can fail.
  Mutable() = std::move(d);
  return util::Ok();
}

const DefaultMeta& Defaults() { return Mutable(); }
const metadata::ConfigMetadataPtr& CurrentReleaseMetadata() { return Mutable().CurrentReleaseMetadata; }
const metadata::ConfigMetadataPtr& SuricataPolicyMetadata() { return Mutable().SuricataPolicyMetadata; }
// Falls back to an empty static object while no defaults are loaded, so the returned reference is
// valid even before initialisation.
const SuricataDefaults& DefaultSuricataPolicySettings() {
  static const SuricataDefaults kEmpty;
  const auto& p = Mutable().DefaultSuricataPolicySettings;
  return p ? *p : kEmpty;
}

}  // namespace tavrin::domain
