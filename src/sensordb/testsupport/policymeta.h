// Test support for the policy side: parameter metadata and exporter
// metadata written as the sensors publish them, so that a test states the
// few parameters it is about.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/testsupport/testsupport.h"

#include <gtest/gtest.h>

namespace tavrin::sensordb::testsupport {

// The metadata document whose "properties" member is the given JSON object.
inline std::string MetaJSON(std::string_view properties) {
  return util::Sprintf(R"({"type":"object","properties":%s})", properties);
}

inline metadata::ConfigMetadataPtr Meta(std::string_view properties) {
  auto md = metadata::ConfigMetadata::Decode(MetaJSON(properties));
  EXPECT_TRUE(md) << properties << ": " << md.error().Message();
  return md ? *md : metadata::ConfigMetadata::New();
}

// Exporter metadata offering the named types, each with the fields "type"
// and "host".
inline std::string ExporterTypesJSON(std::initializer_list<std::string_view> names) {
  std::string out = "{";
  for (std::string_view n : names) {
    if (out.size() > 1) out += ",";
    out += util::Sprintf(
        R"("%s":{"deployment":{},"description":"","icons":{},"name":"%s","type":"%s","version":"1.0.0",)"
        R"("elements":[{"type":"field","fieldProperties":{"type":"text","name":"Type","fieldName":"type",)"
        R"("defaultValue":""}},{"type":"field","fieldProperties":{"type":"text","name":"Host",)"
        R"("fieldName":"host","defaultValue":""}}]})",
        n, n, n);
  }
  return out + "}";
}

// A fresh store whose tests read and seed the typed parameter and package
// tables directly.
class ParameterTablesTest : public FreshStoreTest {
 protected:
  vxjson::JSONObject Params(ParameterTable table, int64_t parent) {
    return getJSONParametersByID(*db_, *db_->GetCrypter(), table, parent);
  }
  vxjson::BoolMap Bools(BoolTable table, int64_t parent) { return getBoolParametersByID(*db_, table, parent); }
  // The parent's rows become exactly these.
  void Put(ParameterTable table, int64_t parent, const vxjson::JSONObject& values) {
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
      reconcileJSONParametersByID(tx, *db_->GetCrypter(), table, parent, "setup", values);
    }));
  }
  void Put(BoolTable table, int64_t parent, const vxjson::BoolMap& switches) {
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { reconcileBoolParametersByID(tx, table, parent, "setup", switches); }));
  }
  static std::string Text(const vxjson::JSONObject& o) { return vxjson::MustEncode(o); }
  // The sensor publishes exporter metadata offering the named types (which
  // also join the policies' union).
  void PublishExporters(const std::string& uid, std::initializer_list<std::string_view> types) {
    const std::string json = ExporterTypesJSON(types);
    auto md = metadata::ExporterMetadata::Decode(json);
    ASSERT_TRUE(md) << md.error().Message();
    ASSERT_TRUE(db_->UpdateSensorExporterMeta(uid, *md, Blob(json)));
  }
};

}  // namespace tavrin::sensordb::testsupport
