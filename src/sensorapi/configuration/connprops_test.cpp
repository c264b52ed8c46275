#include "sensorapi/configuration/connprops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NewConnectionProps, FreshRecord) {
  auto a = NewConnectionProps(nullptr);
  auto b = NewConnectionProps(nullptr);
  EXPECT_EQ(b->serverConnectionSeqNum, a->serverConnectionSeqNum + 1);
  EXPECT_GE(a->serverConnectionSeqNum, 1);
  EXPECT_EQ(a->ApplyStatusProperties->ConfigurationApplyStatus, "unknown");
  EXPECT_THAT(a->ApplyStatusProperties->GetFailedFields(), IsEmpty());
  EXPECT_EQ(a->ServicesStatus->OverallHealth, "unknown");
  EXPECT_THAT(a->ServicesStatus->Services, IsEmpty());
  EXPECT_EQ(a->NonServiceHealth, "unknown");
  EXPECT_FALSE(a->LiveConfiguration.IsAbsent());
  EXPECT_FALSE(a->Information.IsAbsent());
  EXPECT_TRUE(a->LivePkgInfo && a->LivePkgInfo->empty());
  EXPECT_TRUE(a->exporterMetaNeeded && a->metadataNeeded && a->packagesMetaNeeded && a->zpcapSchemaNeeded &&
              a->reconcileMetadata);
  EXPECT_FALSE(a->APIPaths);
  EXPECT_FALSE(a->LiveConfigurationQueryStatus);
  EXPECT_EQ(a->SensorDatabaseID, 0);
}

TEST(ConnectionProperties, InfoString) {
  auto c = NewConnectionProps(nullptr);
  c->Information.Set("os.version", "18.2");
  c->Information.Set("cores", 8);
  testing::LogCapture log;
  EXPECT_EQ(c->infoString("os.version"), "18.2");
  EXPECT_EQ(c->infoString("cores"), "8");
  EXPECT_EQ(c->infoString("absent", std::string("fallback")), "fallback");
  EXPECT_EQ(c->infoString("absent"), "NULL");
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(ConnectionProperties, LivePackages) {
  auto c = NewConnectionProps(nullptr);
  metadata::MorskApidPackageInfo a;
  a.PackageName = "bro.pkgs.a";
  a.Loaded = true;
  metadata::MorskApidPackageInfo again = a;
  again.Loaded = false;
  c->LivePkgInfo = std::vector{a, again};
  c->computeLivePkgs();
  EXPECT_TRUE(c->LivePkgs().empty());  // the read failed
  c->LivePackagesQueryStatus = true;
  c->computeLivePkgs();
  EXPECT_EQ(c->LivePkgs(), (BoolMap{{"bro.pkgs.a", false}}));  // the later entry wins
}

TEST(SensorErrorResponse, Forms) {
  SensorErrorResponse empty;
  EXPECT_EQ(vxjson::MustEncode(vxjson::ToJSON(empty).value()), "{}\n");
  EXPECT_EQ(String(&empty), "");
  EXPECT_EQ(String(nullptr), "nil");
  EXPECT_EQ(PlainForm(empty), "{   map[]}");

  SensorErrorResponse r;
  r.Description = "bad";
  r.Fields = {{"k", "say \"no\""}};
  EXPECT_EQ(String(&r), "bad - fields:map[\"k\":\"say \\\"no\\\"\"]");
  EXPECT_EQ(PlainForm(r), "{ bad  map[k:say \"no\"]}");

  SensorErrorResponse decoded;
  ASSERT_TRUE(vxjson::Decode(R"({"title":"T","fields":{"a":"x"}})", decoded));
  EXPECT_EQ(decoded.Title, "T");
  EXPECT_EQ(decoded.Fields.at("a"), "x");
}

TEST(ApplyStatusProps, FieldsTextAndFailures) {
  ApplyStatusProps s;
  s.AddFailedFields({{"c", "x"}});
  s.AddFailedFields({{"b", "x"}, {"a", "y"}});
  EXPECT_THAT(s.GetFailedFields(), ElementsAre("a", "b", "c"));
  s.ConfigurationApplyStatus = "failed";
  s.ConfigurationErrorMessage = "m";
  EXPECT_EQ(s.String(), "apply status:failed - m - fields:[\"a\" \"b\" \"c\"]");
  EXPECT_EQ(ApplyStatusProps().String(), "apply status:unknown");

  struct Case {
    std::optional<SensorErrorResponse> reply;
    std::string message, diagnostics;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "detail", ""},
           {SensorErrorResponse{"T", "D", "diag", {}}, "pre: T. D.", "diag"},
           {SensorErrorResponse{"T", "", "", {}}, "pre: T.", ""},
           {SensorErrorResponse{"", "D", "", {}}, "pre: D.", ""},
           {SensorErrorResponse{"", "", "only", {}}, "detail", "only"},
       }) {
    ApplyStatusProps st;
    st.ConfigurationDiagnostics = "old";
    st.setFailedWithResponse(c.reply ? &*c.reply : nullptr, "pre", "detail");
    EXPECT_EQ(st.ConfigurationApplyStatus, "failed");
    EXPECT_EQ(st.ConfigurationErrorMessage, c.message);
    EXPECT_EQ(st.ConfigurationDiagnostics, c.diagnostics);
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
