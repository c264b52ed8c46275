// The configuration delta of one poll: what has to change on a sensor
// (values, bundle, package switches, login banner, Suricata tenant bag),
// computed from the connection's fresh state and the desired state the
// sensor database holds; and the previews the REST handlers show. Nothing
// here calls the sensor or writes the database except the single-sensor
// clearing of a direct bundle the sensor no longer runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/repo.h"
#include "domain/tenant.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/connprops.h"

namespace tavrin::sensorapi::configuration {

// The input file of one built-in sensor package, never pushed from the
// server's side.
inline constexpr std::string_view kExcludedInputFileParam = "input-file-id.vantrel-known-services.txt";

struct SensorDelta {
  JSONObject configChanges = JSONObject::New();
  JSONObject configAdditions = JSONObject::New();
  std::optional<domain::Bundle> bundleToSync;
  BoolMap pkgsDelta;
  bool deleteCurrentBundle = false;
  bool fetchCustomerBundle = false;
  bool shouldSyncBanner = false;
  std::string loginBannerText;
};

// The server settings "banner_text" (absent: its default) and
// "banner.enable".
struct BannerSettings {
  std::optional<std::string> text;
  bool enable = false;
};
inline constexpr std::string_view kDefaultBannerText = "Default banner text";

// What the delta reads besides the connection.
struct DeltaSources {
  domain::ConfigManagerRepo* db = nullptr;
  const brobundle::Manager* bundles = nullptr;
  BannerSettings banner;
};

// The sensor's desired configuration, or none (logged) when it cannot be
// read.
std::optional<JSONObject> getDesiredStateForSensor(domain::ConfigManagerRepo& db, int64_t sensor_id);

// The delta for the connection (its lock held by the caller); fails when
// the desired packages cannot be read or the desired instance list of
// exporters is not a text.
util::Result<SensorDelta> calculateConfigurationDelta(const DeltaSources& s, ConnectionProperties& c);

// The tenant bag the sensor must get, none when nothing is to do; an
// empty bag (no generator id) removes the sensor's.
util::Result<std::optional<domain::TenantBag>> calculateTenantBagDelta(domain::ConfigManagerRepo& db,
                                                                        const ConnectionProperties& c);

// The desired packages that are in the live set and are not switched
// through a configuration key.
BoolMap FilterPkgsToSendToSensor(domain::ConfigManagerRepo& db, const BoolMap& live, const BoolMap& desired);

// Previews: what an apply would push to a sensor with this live
// configuration; what a group would get from a policy; what a new policy
// configuration changes and which keys it sets to null.
JSONObject CalculateDeltaForSensor(domain::ConfigManagerRepo& db, int64_t sensor_id, const JSONObject& live);
JSONObject CalculateDeltaForGroup(domain::ConfigManagerRepo& db, int64_t group_id, std::optional<int64_t> policy_id);
std::pair<JSONObject, std::vector<std::string>> CalculateDeltaForPolicy(domain::ConfigManagerRepo& db,
                                                                         int64_t policy_id, const JSONObject& config);

}  // namespace tavrin::sensorapi::configuration
