// The sensor's descriptive columns folded into its information object, and
// the exporter form fields of type "interfaceRoute" removed with the
// parameters that held their values.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/metadata/exporter.h"
#include "lib/vxjson/codec.h"
#include "sensordb/datamigrations.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace sensorinfo_steps {

using sql::DBAccess;

// Old Sensor column and its key in Information, in the order read.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kInformationColumns = {{
    {"LastIPv4Address", "network.address.v4"},
    {"LastIPv6Address", "network.address.v6"},
    {"MacAddress", "network.address.mac"},
    {"LastKnownOSName", "os.name"},
    {"LastKnownDeviceVersion", "os.version"},
    {"DeviceType", "platform"},
    {"PlatformType", "platform.type"},
}};

// Returns the elements with the interface-route fields taken out and deletes the stored values of
// each removed field on the way. It calls itself for field sets, so a field nested at whatever
// depth is found. MigrateInterfaceRouteFields calls it once per exporter type and writes the
// returned form back.
util::Result<std::vector<metadata::ExporterTypeElement>> RemoveInterfaceRouteFields(
    DBAccess& tx, const std::string& type, std::vector<metadata::ExporterTypeElement> elements) {
  std::vector<metadata::ExporterTypeElement> kept;
  for (auto& e : elements) {
    if (e.Type == "field" && e.FieldProperties && e.FieldProperties->Type == "interfaceRoute") {
      // The instances of the type that policies configure.
      auto rows = tx.QueryRC("SELECT Key FROM PolicyConfig where Value=? AND Key LIKE 'bro.exporters.%.type'", {type});
      if (!rows) return util::Fail(rows.error());
      // The cursor runs to its end before the deletes below change the table it reads.
      std::vector<std::string> keys;
      while (rows->Next()) {
        std::string key;
        if (auto st = rows->Scan(key); !st)
          return util::Fail(util::Errorf("removeInterfaceRouteFields: %w", st.error()));
        // Turns the key of the instance's type into the key of the field by cutting the four
        // letters of "type" and keeping the dot. With FieldName "route", 'bro.exporters.k1.type'
        // becomes 'bro.exporters.k1.' and then 'bro.exporters.k1.route'.
        if (key.size() > 3 && key.ends_with("type")) key.resize(key.size() - 4);
        keys.push_back(key + e.FieldProperties->FieldName);
      }
      if (auto st = rows->Err(); !st) return util::Fail(st.error());
      // The deletes match on Key alone, without regard to the policy or sensor that holds the row.
      for (const auto& key : keys) {
        if (auto st = StepExec(tx, "DELETE FROM PolicyConfig WHERE Key=?", {key}); !st) return util::Fail(st.error());
        if (auto st = StepExec(tx, "DELETE FROM SensorConfigExceptions WHERE Key=?", {key}); !st)
          return util::Fail(st.error());
      }
      // Skipping the push_back below is what removes the field from the form.
      continue;
    }
    // A field set stays even when its last element was removed. Its elements are moved out for the
    // call, so the result has to be assigned back.
    if (e.Type == "fieldSet" && e.FieldSetProperties) {
      auto nested = RemoveInterfaceRouteFields(tx, type, std::move(e.FieldSetProperties->Elements));
      if (!nested) return util::Fail(nested.error());
      e.FieldSetProperties->Elements = std::move(*nested);
    }
    kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace sensorinfo_steps

using namespace sensorinfo_steps;

// Adds the new column, copies the seven old columns into it and drops them last, because the copy
// still reads them.
util::Status MigrateInformationProperties(DBAccess& tx) {
  // SQLite accepts a new NOT NULL column on an existing table only with a default that is not
  // NULL.
  if (auto st = StepExec(tx, "ALTER TABLE Sensor ADD COLUMN Information TEXT NOT NULL DEFAULT '{}'"); !st) return st;
  std::string select = "SELECT ID";
  for (const auto& [column, key] : kInformationColumns) select += util::Sprintf(", %s", column);
  select += " FROM Sensor";
  struct Sensor {
    int64_t id = 0;
    std::array<std::optional<std::string>, 7> columns;
  };
  // Sensors are read in full and the cursor is closed at the end of the block, so no read of
  // Sensor is open while the table is updated and altered.
  std::vector<Sensor> sensors;
  {
    auto rows = tx.QueryRC(select);
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      Sensor s;
      auto& c = s.columns;
      // The targets follow the select list: the ID, then c[0] to c[6] in the order of
      // kInformationColumns. A column added there needs a larger array and one more target here.
      if (auto st = rows->Scan(s.id, c[0], c[1], c[2], c[3], c[4], c[5], c[6]); !st) return st;
      sensors.push_back(std::move(s));
    }
    if (auto st = rows->Err(); !st) return st;
  }
  for (const auto& s : sensors) {
    vxjson::JSONObject info = vxjson::JSONObject::New();
    // A NULL column is stored as an empty string, so each object has all seven keys.
    for (size_t i = 0; i < kInformationColumns.size(); ++i)
      info.Set(std::string(kInformationColumns[i].second), vxjson::JSONValue(s.columns[i].value_or("")));
    auto text = EncodeStoredObject(info);
    if (!text) return util::Fail(text.error());
    // Bound as text, as the sensor writers store the column, so SQLite's
    // JSON functions read it as JSON text.
    if (auto st = StepExec(tx, "UPDATE Sensor SET Information = ? WHERE ID = ?", {*text, s.id}); !st)
      return util::Fail(util::Errorf("updating Sensor %d to populate Information => %w", s.id, st.error()));
  }
  // The same seven names as in kInformationColumns. One missing here would stay in the table
  // beside its copy.
  for (std::string_view column : {"LastKnownOSName", "LastKnownDeviceVersion", "DeviceType", "LastIPv4Address",
                                  "LastIPv6Address", "MacAddress", "PlatformType"})
    if (auto st = StepExec(tx, util::Sprintf("ALTER TABLE Sensor DROP COLUMN %s", column)); !st) return st;
  return util::Ok();
}

// Does nothing when the form is absent or empty. A form that does not decode fails the step, and
// the stored text is left as it was.
util::Status MigrateInterfaceRouteFields(DBAccess& tx) {
  std::string value;
  if (auto st =
          tx.QueryRow("SELECT Value FROM GlobalStorage WHERE Name=?", {std::string("policyExporterMeta")}).Scan(value);
      !st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Ok();
    return st;
  }
  if (value.empty()) return util::Ok();
  auto md = metadata::ExporterMetadata::Decode(value);
  if (!md) return util::Fail(md.error());
  // The map key, such as "kafka", is what the '.type' parameters of the instances hold as their
  // value.
  for (auto& [type, meta] : md->Types) {
    auto kept = RemoveInterfaceRouteFields(tx, type, std::move(meta.Elements));
    if (!kept) return util::Fail(kept.error());
    meta.Elements = std::move(*kept);
  }
  auto text = md->Encode();
  if (!text) return util::Fail(text.error());
  // Written even when no field was removed, so the stored text takes the encoder's form.
  return StepExec(tx, "INSERT OR REPLACE INTO GlobalStorage (Name, Value, UpdatedAt) VALUES (?, ?, CURRENT_TIMESTAMP)",
                  {std::string("policyExporterMeta"), *text});
}

// The fill comes before the drop, and the drop before the rename, which needs the old name to be
// free. Rows with NULL are not updated and so take the default ''. A '6.0' that the old column had
// stored as the number 6 is cast to '6'.
util::Status MigrateImageUpdateVersionText(DBAccess& tx) {
  // A new column, filled, then put in the old one's place: SQLite cannot
  // change a column's declared type in place.
  return sql::ExecStatementsFromString(tx, R"sql(
ALTER TABLE Sensor ADD COLUMN ImageUpdateVersionText TEXT DEFAULT '';
UPDATE Sensor SET ImageUpdateVersionText = CAST(ImageUpdateVersion AS TEXT) WHERE ImageUpdateVersion IS NOT NULL;
ALTER TABLE Sensor DROP COLUMN ImageUpdateVersion;
ALTER TABLE Sensor RENAME COLUMN ImageUpdateVersionText TO ImageUpdateVersion;
)sql");
}

}  // namespace tavrin::sensordb
