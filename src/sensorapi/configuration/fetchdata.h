// What one poll's requests to a sensor found (fetchData): for each request
// the reply, the failure and the decoded data. The manager's fetcher fills
// it once per poll; the capability polls, the file handlers, the digester
// and the update check read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "lib/httpforwarder/records.h"
#include "lib/metadata/apirecords.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"

namespace tavrin::sensorapi::configuration {

struct fetchData {
  using Reply = std::optional<httpforwarder::HTTPResponse>;
  using Failure = std::optional<util::Error>;

  // GET "/api/updates" and "/api/updates/updating".
  Reply updatesResp;
  Failure updatesErr;
  metadata::MorskUpdatesResp updates;
  Reply updatingResp;
  Failure updatingErr;
  metadata::MorskUpdatingResp updating;

  // The sensor's current configuration; absent when it was not read.
  Reply cfgResp;
  std::optional<vxjson::JSONObject> cfgData;
  Failure cfgErr;

  Reply bannerResp;
  Failure bannerErr;
  std::string banner;

  Reply capResp;
  Failure capErr;
  domain::SensorCapabilities capabilities;

  // The sensor's system information.
  Reply infResp;
  Failure infErr;
  vxjson::JSONObject infData;

  Reply broInputsResp;
  Failure broInputsErr;
  std::vector<metadata::BroInput> broInputs;

  Reply logsResp;
  Failure logsErr;
  std::vector<metadata::BroLog> logs;

  Reply caBundlesResp;
  Failure caBundlesErr;
  std::vector<metadata::CABundle> caBundles;

  Reply resourceServicesResp;
  Failure resourceServicesErr;
  sensordriver::ResourceFileInfoResponse resourceServices;

  // Written by PollSuricataTenants: the tenant bag (a 404 is kept as 200)
  // and the tenants' rule files.
  Reply suricataTenantsResp;
  Failure suricataTenantsErr;
  vxjson::JSONObject suricataTenants;
  Reply suricataTenantRulesResp;
  Failure suricataTenantRulesErr;
  std::vector<vxjson::JSONObject> suricataTenantRules;

  Reply servicesResp;
  Failure servicesErr;
  std::vector<domain::ServiceStatus> services;

  Reply metricsResp;
  Failure metricsErr;
  std::map<std::string, double> metrics;

  Reply pkgsResp;
  Failure pkgsErr;
  std::vector<metadata::MorskApidPackageInfo> pkgs;

  // The parameter and exporter metadata, when this poll read them.
  Reply metadataResp;
  Failure metadataErr;
  std::shared_ptr<metadata::ConfigMetadata> metadata;
  Reply exporterMetaResp;
  Failure exporterMetaErr;
  std::shared_ptr<metadata::ExporterMetadata> exporterMeta;
};

}  // namespace tavrin::sensorapi::configuration
