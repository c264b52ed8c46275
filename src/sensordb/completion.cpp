// The batched readers of a sensor list's exception, filter and package
// tables: one statement per table for a whole page of sensors, beside the
// single readers of sensorconfig.cpp and exporterfilter.cpp with the same
// results. (The batched metadata readers are in metadatafiles.cpp, the
// desired configuration in sensorconfig.cpp.)

#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

util::Result<std::map<int64_t, vxjson::JSONObject>> SensorDB::GetSensorsExceptions(const domain::IDList& ids) {
  return ReadOnPool<std::map<int64_t, vxjson::JSONObject>>(
      [&] { return getJSONParametersByIDs(*this, *crypter_, ParameterTable::SensorConfigExceptions, ids); });
}

util::Result<std::map<int64_t, std::map<std::string, domain::ExceptionsData>>> SensorDB::GetSensorsExceptionsData(
    const domain::IDList& ids) {
  ReadHold hold(lock_);
  return getSensorExceptionsDataByIDs(*this, ExceptionTable::SensorConfigExceptions, ids);
}

util::Result<std::map<int64_t, vxjson::JSONObject>> SensorDB::GetSensorsExporterFilterExceptions(
    const domain::IDList& ids) {
  return ReadOnPool<std::map<int64_t, vxjson::JSONObject>>(
      [&] { return getJSONExporterFiltersByIDs(*this, FilterTable::SensorExporterFilterExceptions, ids); });
}

util::Result<std::map<int64_t, vxjson::BoolMap>> SensorDB::GetSensorsPkgExceptions(const domain::IDList& ids) {
  return ReadOnPool<std::map<int64_t, vxjson::BoolMap>>(
      [&] { return getBoolParametersByIDs(*this, BoolTable::SensorPkgExceptions, ids); });
}

util::Result<std::map<int64_t, std::map<std::string, domain::ExceptionsData>>> SensorDB::GetSensorsPkgExceptionsData(
    const domain::IDList& ids) {
  ReadHold hold(lock_);
  return getSensorExceptionsDataByIDs(*this, ExceptionTable::SensorPkgExceptions, ids);
}

}  // namespace tavrin::sensordb
