// What one poll's requests to a sensor found (fetchData): for each request
// the reply, the failure and the decoded data. The manager's fetcher fills
// it once per poll; the capability polls, the file handlers, the digester
// and the update check read it.
#pragma once

#include <chrono>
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
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"

namespace tavrin::sensorapi::configuration {

// The sensor's pre-login banner reply.
struct BannerFile {
  std::string Name;
  std::string Content;  // standard base64, as the sensor sends it
  template <class R = BannerFile>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &R::Name), Field("content", &R::Content));
  }
};
struct BannerDownloadResponse {
  BannerFile File;
  int64_t LastModified = 0;
  template <class R = BannerDownloadResponse>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("file", &R::File), Field("last-modified", &R::LastModified));
  }
};

struct fetchData {
  using Reply = std::optional<httpforwarder::HTTPResponse>;
  using Failure = std::optional<util::Error>;

  // When the poll sent its first request (none: not known). The update
  // check compares it with the progress read's last write: replies read
  // before that write describe the sensor as it was before it.
  std::optional<std::chrono::steady_clock::time_point> begun;

  // GET "/api/updates" and "/api/updates/updating".
  Reply updatesResp;
  Failure updatesErr;
  metadata::MorskUpdatesResp updates;
  Reply updatingResp;
  Failure updatingErr;
  metadata::MorskUpdatingResp updating;

  // The sensor's current configuration; absent when it was not read.
  std::optional<vxjson::JSONObject> cfgData;
  Failure cfgErr;

  // The pre-login banner.
  Reply bannerResp;
  Failure bannerErr;
  BannerDownloadResponse resp;

  Reply capResp;
  Failure capErr;
  domain::SensorCapabilities capabilities;

  // The sensor's system information.
  vxjson::JSONObject infData;
  Failure infErr;

  Reply broInputsResp;
  Failure broInputsErr;
  std::vector<metadata::BroInput> broInputs;

  Reply broLogsResp;
  Failure broLogsErr;
  std::vector<metadata::BroLog> broLogs;

  Reply caBundlesResp;
  Failure caBundlesErr;
  std::vector<metadata::CABundle> caBundles;

  Reply resourceServicesResp;
  Failure resourceServicesErr;
  sensordriver::ResourceFileInfoResponse resourceServices;

  // Written by PollSuricataTenants: the tenant bag (a 404 is kept as 200)
  // and the tenants' rule files, with what their bodies decoded to.
  Failure suricataTenantsErr;
  Reply suricataTenantsRsp;
  vxjson::JSONObject suricataTenants;
  Failure suricataTenantsRulesErr;
  Reply suricataTenantsRulesRsp;
  std::vector<vxjson::JSONObject> suricataTenantsRules;

  Reply svcRsp;
  Failure svcErr;
  std::vector<domain::ServiceStatus> svcData;
  // Whether the "sensor_implementation" service says "Migrating ...", and
  // its name then.
  bool migrating = false;
  std::string migrationState;

  Reply metRsp;
  Failure metErr;
  std::map<std::string, double> metData;
  // The pass after an apply takes the pushing pass's metrics reading,
  // which that pass recorded: metData is then left empty, not a copy of
  // the sensor's 1,600-odd names made and dropped for nothing.
  bool metricsOfApplied = false;

  Reply pkgRsp;
  Failure pkgErr;
  std::vector<metadata::MorskApidPackageInfo> pkgData;

  // The parameter and exporter metadata, when this poll read them.
  Reply metaRsp;
  Failure metaErr;
  std::shared_ptr<metadata::ConfigMetadata> configMeta;
  Reply expRsp;
  Failure expErr;
  std::shared_ptr<metadata::ExporterMetadata> expMeta;
};

}  // namespace tavrin::sensorapi::configuration
