/*
 * Pins the enum's conversions, mostly through tables of input and expected text. Outcome flattens
 * a result to its value or to "error: " plus the message, so accepted and refused inputs share one
 * column and the exact error wording is tested too.
 */
#include "graph/public/model/filesourcetype.h"

#include <gtest/gtest.h>

namespace tavrin::graph::publicmodel {
namespace {

std::string Outcome(const util::Result<domain::FileStoreName>& r) { return r ? *r : "error: " + r.error().Message(); }
std::string Outcome(const util::Result<FileSourceType>& r) { return r ? r->value : "error: " + r.error().Message(); }

TEST(FileSourceType, ToTheStoreAndBack) {
  struct Case {
    // Optional so that an absent type and an empty one stay apart: std::nullopt gives the nil
    // error, while "" is looked up as a name and leaves two spaces in the message.
    std::optional<std::string> value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SURICATA_CONFIGURATION_FILES", "suricata-configuration-files"},
      {"GCS_KEY", "gcs-key"},
      {"ZORPAPCAP", "zorpapcap"},
      {"CA_BUNDLES", "ca-bundles"},
      {"INTEL", "intel"},
      // The server's own stores map, though no enum value names them.
      {"EXPORTER_ICON", "exporter-icon"},
      {"sensor_metadata", "sensor-metadata"},
      {"NOPE", "error: NOPE is not a valid FileSourceType"},
      {"", "error:  is not a valid FileSourceType"},
      {std::nullopt, "error: file source type is nil"},
  };
  for (const auto& k : cases) {
    std::optional<FileSourceType> t;
    // t stays empty for the absent case, which is what ToFileStore reports as nil.
    if (k.value) t = FileSourceType{*k.value};
    EXPECT_EQ(Outcome(ToFileStore(t)), k.want) << k.value.value_or("<absent>");
  }
  EXPECT_EQ(FromFileStore("gcs-key"), "GCS_KEY");
  EXPECT_EQ(FromFileStore("suricata-yaml"), "SURICATA_YAML");
  EXPECT_EQ(FromFileStore("exporter-icon"), "EXPORTER_ICON");  // unchecked
}

TEST(FileSourceType, InputValues) {
  struct Case {
    vxjson::JSONValue v;
    std::string want;
  };
  // The enum list decides here, compared letter for letter, so EXPORTER_ICON is refused although
  // ToFileStore maps it. Numbers, booleans and the default value fail earlier, for not being
  // strings.
  const std::vector<Case> cases = {
      {vxjson::JSONValue("YARA"), "YARA"},
      {vxjson::JSONValue("ca_bundles"), "error: ca_bundles is not a valid FileSourceType"},
      {vxjson::JSONValue("EXPORTER_ICON"), "error: EXPORTER_ICON is not a valid FileSourceType"},
      {vxjson::JSONValue(int64_t{3}), "error: enums must be strings"},
      {vxjson::JSONValue(true), "error: enums must be strings"},
      {vxjson::JSONValue(), "error: enums must be strings"},
  };
  for (const auto& k : cases) EXPECT_EQ(Outcome(FileSourceType::UnmarshalGQL(k.v)), k.want) << k.want;
}

TEST(FileSourceType, JSONForm) {
  const std::string yara = FileSourceType{"YARA"}.MarshalJSON();
  EXPECT_EQ(yara, "\"YARA\"");
  // Four letters and the two quotes.
  EXPECT_EQ(yara.size(), 6u);
  EXPECT_EQ(Outcome(FileSourceType::UnmarshalJSON(yara)), "YARA");
  // An unquoted text fails before any enum check, even when its letters name a value; the quoted
  // "yara" below gets past the syntax and fails on its case.
  EXPECT_EQ(Outcome(FileSourceType::UnmarshalJSON("YARA")), "error: invalid syntax");
  EXPECT_EQ(Outcome(FileSourceType::UnmarshalJSON("3")), "error: invalid syntax");
  EXPECT_EQ(Outcome(FileSourceType::UnmarshalJSON("\"yara\"")), "error: yara is not a valid FileSourceType");
}

}  // namespace
}  // namespace tavrin::graph::publicmodel
