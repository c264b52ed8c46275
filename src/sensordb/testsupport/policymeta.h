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

}  // namespace tavrin::sensordb::testsupport
