#include "connectors/ui/models/forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"

namespace tavrin::connectors::ui::models {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Enums, ValidityIsExactAndGraphQLFormsAreStrings) {
  for (auto v : UIDynamicFieldType::Values()) EXPECT_TRUE(UIDynamicFieldType(v).IsValid()) << v;
  EXPECT_EQ(UIDynamicFieldType::Values().size(), 13u);
  EXPECT_FALSE(UIDynamicFieldType("password").IsValid());
  EXPECT_TRUE(AppConnectorFeature("SURICATA_RULES").IsValid());

  std::string out;
  UIDynamicConditionOperator("WHATEVER").MarshalGQL(out);
  EXPECT_EQ(out, "\"WHATEVER\"");

  AppConnectorTag tag;
  EXPECT_EQ(tag.UnmarshalGQL(vxjson::JSONValue(int64_t{3})).error().Message(), "enums must be strings");
  EXPECT_EQ(tag.UnmarshalGQL(vxjson::JSONValue("HOST")).error().Message(), "HOST is not a valid AppConnectorTag");
  UIDefaultValueType t;
  EXPECT_EQ(t.UnmarshalGQL(vxjson::JSONValue("FLOAT")).error().Message(), "FLOAT is not a valid UIDefaultValueType");
  ASSERT_TRUE(tag.UnmarshalGQL(vxjson::JSONValue("CVE_ENRICHMENT")));
  EXPECT_EQ(tag, tags::CVEEnrichment);
  EXPECT_EQ(AppConnectorTagLabels.at("CVE_ENRICHMENT"), "CVE Enrichment");
  EXPECT_EQ(fieldtypes::Password.ToPtr().value(), fieldtypes::Password);
}

TEST(DefaultValue, TypeIsCheckedValueIsNot) {
  try {
    NewUIDefaultValue("");
    FAIL() << "no error";
  } catch (const util::Error& e) {
    EXPECT_EQ(e.Message(), "valueType is required");
  }
  try {
    NewUIDefaultValue("FLOAT", "1.5");
    FAIL() << "no error";
  } catch (const util::Error& e) {
    EXPECT_EQ(e.Message(), "valueType FLOAT is invalid");
  }
  EXPECT_EQ(NewUIDefaultValue("INT", "abc").Value, "abc");
}

TEST(Forms, EncodeToTheirExactJSON) {
  UIDynamicFieldSet set;
  set.Columns = 1;
  set.Label = "Client Settings";
  set.Advanced = true;
  UIDynamicField retries;
  retries.Type = fieldtypes::Input;
  retries.Description = "How often";
  retries.Label = "Max Retries";
  retries.FieldName = "maxRetries";
  retries.Advanced = true;
  retries.DefaultValue = NewUIDefaultValue("INT", "3");
  retries.Validators = {UIRangeValidator{"Max retries must be between 0 and 10", 0, 10}};
  UIDynamicField url;
  url.ID = 7;
  url.Label = "Proxy";
  url.Placeholder = "";
  url.FieldName = "proxy";
  url.Encrypt = true;
  url.DefaultValue = NewUIDefaultValue("STRING");
  url.Validators = {UIURLValidator{.Message = "bad", .Protocols = {"http", "socks5"}}, UIRegexValidator{"m", "^h"}};
  url.Options = {{"Label", NewUIDefaultValue("STRING", "v")}};
  set.Fields = {retries, url};
  set.Conditions = {{"type", operators::EQ, NewUIDefaultValue("STRING", "BASIC")}};

  EXPECT_EQ(
      vxjson::MustEncode(set),
      R"({"columns":1,"label":"Client Settings","advanced":true,"fields":[)"
      R"({"type":"INPUT","description":"How often","label":"Max Retries","encrypt":false,"fieldName":"maxRetries",)"
      R"("required":false,"disabled":false,"advanced":true,"hidden":false,"defaultValue":{"valueType":"INT","value":"3"},)"
      R"("validators":[{"message":"Max retries must be between 0 and 10","min":0,"max":10}],"options":[]},)"
      R"({"id":7,"label":"Proxy","placeholder":"","encrypt":true,"fieldName":"proxy","required":false,"disabled":false,)"
      R"("advanced":false,"hidden":false,"defaultValue":{"valueType":"STRING"},"validators":[)"
      R"({"message":"bad","protocols":["http","socks5"],"trailingSlash":null,"fileExtensions":[],"requireTLD":false,)"
      R"("allowedTLDs":[],"allowedSLDs":[]},{"message":"m","pattern":"^h"}],"options":[{"label":"Label",)"
      R"("value":{"valueType":"STRING","value":"v"}}]}],"conditions":[{"fieldName":"type","operator":"EQ",)"
      R"("expectedValue":{"valueType":"STRING","value":"BASIC"}}]})"
      "\n");

  AppConnector c;
  c.ID = "generic-http:1";
  c.Name = "HTTP";
  c.Tags = {tags::HostEnrichment};
  c.Capabilities = {{features::Input, "Files", {}, "genericHttpFetch", ""}};
  c.Config = {set};
  EXPECT_THAT(
      vxjson::MustEncode(c),
      StartsWith(
          R"({"id":"generic-http:1","name":"HTTP","description":"","logo":{"id":"","url":"","alt":""},"readme":"",)"
          R"("docURL":"","tags":["HOST_ENRICHMENT"],"config":[{"columns":1,"label":"Client Settings","advanced":true,"fie)"));
  EXPECT_THAT(
      vxjson::MustEncode(c),
      HasSubstr(R"("auth":[],"client":[],"transport":[],"capabilities":[{"feature":"INPUT","description":"Files",)"
                R"("fieldSets":[],"fetch":"genericHttpFetch","validate":""}]})"));

  // Read back, validators picked by their keys.
  AppConnector back;
  ASSERT_TRUE(vxjson::Decode(vxjson::MustEncode(c), back));
  EXPECT_EQ(back, c);
}

TEST(TextChecks, FirstFailingCheckIsReported) {
  struct Case {
    ConnectorText text;
    std::string want;
  };
  const Case cases[] = {
      {{"", "", "", ""}, "connectors requires a name text"},
      {{"n", "", "", ""}, "connectors requires a description text"},
      {{"n", "d", "", ""}, "connectors requires a url text"},
      {{"n", "d", "https://example.com/%zz", "1"}, "connector requires a valid url"},
      {{"n", "d", "https://example.com/\x01", "1"}, "connector requires a valid url"},
      {{"n", "d", "https://example.com/docs", ""}, "connectors requires a version text"},
      {{"n", "d", "https://example.com/docs", "1"}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.text.IsValid();
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
  EXPECT_EQ((ConnectorFieldSetText{"", ""}.IsValid().error().Message()), "connector fieldset requires a label");
  EXPECT_EQ((ConnectorFieldSetText{"l", ""}.IsValid().error().Message()), "connector fieldset requires a description");
  EXPECT_EQ((ConnectorFieldText{"", "", "", {}}.IsValid().error().Message()), "connector field requires a label");
  EXPECT_EQ((ConnectorFieldText{"l", "", "", {}}.IsValid().error().Message()),
            "connector field requires a description");
  EXPECT_TRUE((ConnectorFieldText{"l", "d", "", {}}.IsValid()));
  EXPECT_EQ((ConnectorCapabilityText{""}.IsValid().error().Message()), "connector capability requires a description");
}

struct Config {
  static constexpr std::string_view kJSONName = "generichttp.Config";
  std::string FileURL;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("fileUrl", &Config::FileURL)); }
};

TEST(JSONScalar, GraphQLFormsAndExtraction) {
  std::string out;
  MarshalGQL(JSON{{"b", 1}, {"a", "<x>&"}}, out);
  EXPECT_EQ(out, R"({"a":"\u003cx\u003e\u0026","b":1})");

  JSON target = JSON{{"old", 1}};
  ASSERT_TRUE(UnmarshalGQL(vxjson::JSONValue(), target));
  EXPECT_TRUE(target.IsAbsent());
  auto bad = UnmarshalGQL(vxjson::JSONValue(vxjson::JSONArray{1}), target);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to unmarshal gql byte data "));
  ASSERT_TRUE(UnmarshalGQL(vxjson::JSONValue(JSON{{"k", "v"}}), target));
  EXPECT_EQ(target.AsString("k"), "v");

  auto c = ExtractData<Config>(JSON{{"FILEURL", "https://x/y"}, {"other", true}});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->FileURL, "https://x/y");
  auto wrong = ExtractData<Config>(JSON{{"fileUrl", 3}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Message(), StartsWith("extracting generichttp.Config data: json: cannot unmarshal number"));
}

TEST(RuntimeRecords, OutputErrorTravelsAsText) {
  AppConnectorOutputError e{"12", features::Intel, util::Error("feed down")};
  EXPECT_EQ(vxjson::MustEncode(e), R"({"entityID":"12","feature":"INTEL","error":"feed down"})"
                                   "\n");
  AppConnectorOutputError back;
  ASSERT_TRUE(vxjson::Decode(vxjson::MustEncode(e), back));
  EXPECT_EQ(back.Error->Message(), "feed down");

  AppConnectorInput in;
  ASSERT_TRUE(vxjson::Decode(R"({"entityID":"3","feature":"INPUT","connector":{"a":1},
      "transportConfig":{"tlsHandshakeTimeout":10,"proxy":"http://p:1"},
      "clientConfig":{"headers":{},"maxRetries":2}})",
                             in));
  EXPECT_EQ(in.TransportConfig->TlsHandshakeTimeout, 10);
  EXPECT_EQ(in.ClientConfig->MaxRetries, 2);
  EXPECT_TRUE(in.ClientConfig->Headers.empty());
  EXPECT_EQ(*in.Connector.Get("a").number_if(), "1");
}

}  // namespace
}  // namespace tavrin::connectors::ui::models
