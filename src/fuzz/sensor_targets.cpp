// Reply bodies of the sensors as both drivers decode them into the records
// their callers hold, and the software sensor's rewrites of its replies.
#include <string>
#include <vector>

#include "domain/defaultmeta.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/metadata/apirecords.h"
#include "lib/vxjson/value.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"
#include "sensorapi/configuration/sensordriver/softsensor/driver.h"

namespace tavrin::fuzz {

namespace sd = sensorapi::configuration::sensordriver;

namespace {

// A rewrite either succeeds or leaves the body as it came.
template <class F>
void Rewrite(std::string_view body, F rewrite, std::string_view what) {
  std::string copy(body);
  if (!rewrite(copy)) Check(copy == body, std::string(what) + " changed a body it refused");
}

}  // namespace

int FuzzSensorReply(const uint8_t* data, size_t size) {
  // "<status and type byte><body>": the low two bits pick the status, the
  // next one a JSON or a text content type.
  QuietLogs();
  if (size < 1) return 0;
  static constexpr int kStatus[] = {200, 204, 404, 500};
  sd::HTTPResponse r;
  r.StatusCode = kStatus[data[0] & 3];
  r.Headers["Content-Type"] = {(data[0] & 4) ? "text/plain" : "application/json; charset=utf-8"};
  r.Body.assign(AsText(data + 1, size - 1));

  vxjson::JSONValue values, failure;
  (void)sd::DecodeInto(&r, sd::Into(sd::Target(values), sd::Target(failure)));
  std::vector<metadata::BroInput> inputs;
  (void)sd::DecodeInto(&r, sd::Into(sd::Target(inputs)));
  sd::DownloadBroBundleResponse bundle;
  (void)sd::DecodeInto(&r, sd::Into(sd::Target(bundle)));
  sd::ResourceFileInfoResponse files;
  (void)sd::DecodeInto(&r, sd::Into(sd::Target(files)));
  vxjson::JSONArray records;
  (void)sd::DecodeInto(&r, sd::IntoOnError(sd::Target(records)));
  vxjson::JSONObject config;
  if (sd::DecodeInto(&r, sd::Into(sd::Target(config))) && !config.empty()) {
    const auto& meta = domain::Defaults().ConfigMetadataVxx;
    if (meta) (void)sd::softsensor::ConvertConfiguration(config, *meta, nullptr);
  }

  namespace ss = sd::softsensor;
  const std::string_view body = r.Body;
  Rewrite(
      body, [](std::string& b) { return ss::fixConfigurationMeta(b); }, "fixConfigurationMeta");
  const sd::URL caller{"/api/metrics/", "prefix=bro."};
  Rewrite(
      body, [&](std::string& b) { return ss::pruneCurrentMetrics(caller, b); }, "pruneCurrentMetrics");
  Rewrite(
      body, [&](std::string& b) { return ss::pruneHistoricMetrics(caller, b); }, "pruneHistoricMetrics");
  Rewrite(
      body, [](std::string& b) { return ss::fillName("sensor-1", b); }, "fillName");
  return 0;
}

}  // namespace tavrin::fuzz
