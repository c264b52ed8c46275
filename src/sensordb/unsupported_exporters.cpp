// Exporter instances that a sensor (or, for policies, any sensor) cannot
// run: a policy may list an instance of an exporter type that the sensor's
// software does not offer, and pushing its keys would only make the sensor
// refuse the whole configuration.

#include <algorithm>

#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/metadata/exporter.h"
#include "lib/util/gofmt.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string> SplitInstanceList(std::string_view list) {
  std::string compact;
  compact.reserve(list.size());
  for (char c : list)
    if (!IsBlank(c)) compact.push_back(c);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = compact.find(',', start);
    out.push_back(compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void SensorDB::excludeUnsupportedDynamicExporters(sql::DBAccess& access, int64_t sensor_id,
                                                  vxjson::JSONObject& config) {
  const vxjson::JSONValue* list = config.Find("bro.exporters.instances");
  if (!list) return;
  const std::string* text = list->string_if();
  if (!text) sql::RaiseError(util::Errorf("\"bro.exporters.instances\" is not text: %w", domain::ErrBadRequest));
  if (std::all_of(text->begin(), text->end(), IsBlank)) return;
  const std::vector<std::string> names = SplitInstanceList(*text);

  // The types on offer: the sensor's own, or for a policy the union of what
  // the sensors published.
  domain::ExporterMetadataPtr sensor_types;
  std::shared_ptr<const metadata::ExporterMetadata> union_types;
  const metadata::ExporterMetadata* offered = nullptr;
  if (sensor_id == 0) {
    union_types = policyExporterMeta();
    offered = union_types.get();
  } else {
    auto read = getSensorExporterMetaByColumn(access, SensorColumn::ID, sensor_id);
    if (!read) sql::RaiseError(read.error());
    sensor_types = *std::move(read);
    offered = sensor_types.get();
  }

  std::vector<std::string> kept;
  bool dropped = false;
  for (const auto& name : names) {
    const std::string type = config.AsString(util::Sprintf("bro.exporters.%v.type", name));
    if (offered && offered->Types.contains(type)) {
      kept.push_back(name);
      continue;
    }
    dropped = true;
    logctl::Debugf("excluding exporter instance %q of unsupported type %q for sensor ID %d", name, type, sensor_id);
    const std::string prefix = util::Sprintf("bro.exporters.%v.", name);
    std::vector<std::string> keys;
    for (const auto& [key, value] : config)
      if (key.starts_with(prefix)) keys.push_back(key);
    for (const auto& key : keys) config.Remove(key);
  }
  if (!dropped) return;
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += ',';
    joined += kept[i];
  }
  config.Set("bro.exporters.instances", std::move(joined));
}

}  // namespace tavrin::sensordb
