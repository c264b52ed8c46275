// The server's own description of sensor configuration: the embedded
// parameter metadata, defaults and package lists, loaded once when the
// sensor database opens, and what is derived from them (the release
// metadata with the server-owned parameters marked, the metadata of what a
// policy may set per content kind, the default policy configuration and
// Suricata policy, the default package switches). Written once by
// InitDefaultMeta before any reader runs; read without locks afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/metadata/apirecords.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/error.h"
#include "lib/vxjson/schema.h"
#include "lib/vxjson/value.h"

namespace tavrin::domain {

struct SuricataDefaults;

// Deployment settings of the defaults: the host parts (with optional port)
// of the two default rule feeds of new Suricata policies; empty keeps the
// host the embedded defaults name.
struct DefaultMetaOptions {
  std::string VantrelFeedHost;
  std::string ETOpenHost;
};

struct DefaultMeta {
  metadata::ConfigMetadataPtr ConfigMetadataVxx;
  metadata::ConfigMetadataPtr CurrentReleaseMetadata;
  vxjson::JSONObject DeviceSpecificOverrides;
  vxjson::JSONObject DefaultSensorConfig;
  metadata::ConfigMetadataPtr PolicyMetadata;
  metadata::ConfigMetadataPtr CABundlePolicyMetadata;
  metadata::ConfigMetadataPtr InputPolicyMetadata;
  metadata::ConfigMetadataPtr ResourceCollectionMetadata;
  metadata::ConfigMetadataPtr SuricataPolicyMetadata;
  metadata::ConfigMetadataPtr YaraPolicyMetadata;
  vxjson::JSONObject DefaultPolicyConfig;
  std::shared_ptr<const SuricataDefaults> DefaultSuricataPolicySettings;
  vxjson::BoolMap DefaultPolicyPackages;
  vxjson::Schema ZpcapJSONSchema;
  vxjson::JSONArray BroInputFilesMetadata;
  std::vector<std::string> BroLogNames;
  std::vector<std::string> DeprecatedLogNames;
  metadata::PackagesMeta PolicyPackagesMeta;
};

// Loads the nine embedded resources and derives everything; a resource that
// is missing or does not decode is a broken build ("no such file %v: %w",
// "failed to decode %v: %w", logged) and fails start-up.
util::Status InitDefaultMeta(const DefaultMetaOptions& options = {});

// The values InitDefaultMeta made; all empty before it ran.
const DefaultMeta& Defaults();
const metadata::ConfigMetadataPtr& CurrentReleaseMetadata();
const metadata::ConfigMetadataPtr& SuricataPolicyMetadata();
const SuricataDefaults& DefaultSuricataPolicySettings();

// Marks the parameters the server owns as system settings: the server
// settings of the group "sensor" (their controllers cleared), device-specific
// "tavrin." keys and "updates.auto_update_self".
void IdentifyServerSettings(metadata::ConfigMetadata& md);

// Sets the device-specific mark of a key, or of every key a pattern matches
// ("?" one character, "*" one or more, anchored); the number changed.
int patchOneDeviceSpecific(metadata::ConfigMetadata& md, std::string_view pattern, bool flag);

}  // namespace tavrin::domain
