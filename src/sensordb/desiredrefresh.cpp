// A sensor's desired state recomputed when one of its own inputs may have
// changed, as a sensor's schema does at each connect. Nearly always the
// result is what is stored, and a write would keep every reader of the
// store waiting behind it for nothing: the computation runs under a read
// hold, and only a different result goes through the writing recompute.

#include "lib/logctl/logctl.h"
#include "lib/metadata/exporter.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

util::Result<bool> SensorDB::RefreshSensorDesiredState(const std::string& uid, const std::string& user) {
  bool stored = false;
  auto read = ViewOnPool([&] {
    SensorConfigSide& side = configSide("recomputing a sensor's desired state");
    const int64_t id = getSensorID(*this, uid);
    const IntendedConfig intended = side.getIntendedConfig(*this, *this, id);
    const vxjson::BoolMap pkgs = side.getIntendedPkgs(*this, *this, id);
    const vxjson::JSONObject desired =
        intended.stored_desired ? *intended.stored_desired
                                : getJSONParametersByID(*this, *crypter_, ParameterTable::SensorDesiredConfig, id);
    // Keys the sensor's schema does not know (the "sensor" settings a
    // simple sensor lacks, say) leave the desired state again in the poll's
    // own sync right after this: written here, they would cost two writes
    // at every connect and change nothing. So only the known keys count.
    bool config = false;
    const domain::ConfigMetadataPtr md = getSensorMetadataByID(*this, id, true);
    auto exporters = md ? getSensorExporterMetaByColumn(*this, SensorColumn::ID, id)
                        : util::Result<domain::ExporterMetadataPtr>(nullptr);
    if (md && exporters) {
      const vxjson::JSONObject none = vxjson::JSONObject::New();
      config = jsonParametersMatch(metadata::Filter(*md, exporters->get(), none, desired).first,
                                   metadata::Filter(*md, exporters->get(), none, intended.config).first);
    } else {
      config = jsonParametersMatch(desired, intended.config);
    }
    // The rest of what storeSensorDesiredStateByID would change.
    stored = config && exporterFiltersMatch(*this, FilterTable::SensorDesiredExporterFilter, id, intended.filters) &&
             unlistedExporterFilterKeys(*this, id, intended.config).empty() &&
             unlistedDynamicExporterExceptionKeys(*this, id, intended.config).empty() &&
             boolParametersMatch(*this, BoolTable::SensorDesiredPkgs, id, pkgs);
  });
  // A failed read (an unknown sensor among them) is left to the writing
  // recompute, whose failure is the one to report.
  if (!read) logctl::Debugf("recomputing the desired state of sensor %v under a read hold: %v", uid, read.error());
  if (read && stored) return false;
  if (auto st = UpdateSensorDesiredState(uid, user); !st) return util::Fail(st.error());
  return true;
}

}  // namespace tavrin::sensordb
