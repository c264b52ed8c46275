// The Vantrel connector end to end: its self-description against the
// golden form, the fetch's refusals in order, the time limits, and runs
// against the loopback QVS service through the content cache (the intel
// file without a desired name, the catalogue with its service name, a
// failure reported once, fetches of many file sources sharing one download).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connectors/integrations/filedownload/testsupport/downloadsupport.h"
#include "connectors/integrations/vantrel/cache.h"
#include "connectors/integrations/vantrel/models/models.h"
#include "connectors/integrations/vantrel/resolvers/resolvers.h"
#include "connectors/integrations/vantrel/testsupport/qvssim.h"
#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/gofmt.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::connectors::integrations::vantrel::resolvers {
namespace {

namespace fs = std::filesystem;
using runs::testsupport::Obj;
using testsupport::QVSSim;
using ui::models::AppConnectorInput;

// Compares the whole description with a stored golden file, so an edit to wording, defaults or
// field order in the forms has to be matched there. The capabilities and tags are also checked one
// by one, in order.
TEST(VantrelDescription, MatchesTheGoldenForm) {
  ASSERT_TRUE(models::Text.IsValid());
  ASSERT_TRUE(models::CheckTexts());
  auto d = ConnectorVantrel(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  filedownload::testsupport::ExpectGoldenDescription(
      *d, "src/connectors/integrations/vantrel/resolvers/testdata/connector.json", models::kLogoPath);
  ASSERT_EQ(d->Capabilities.size(), 2u);
  EXPECT_EQ(d->Capabilities[0].Feature, ui::models::features::AssetClassification);
  EXPECT_EQ(d->Capabilities[1].Feature, ui::models::features::Intel);
  EXPECT_EQ(d->Tags, (std::vector<ui::models::AppConnectorTag>{ui::models::tags::AssetClassification,
                                                               ui::models::tags::HostEnrichment}));
  filedownload::testsupport::ExpectSchemaQueries(kSchemaPath, "connectorVantrel", "vantrelFetchIntel");
  filedownload::testsupport::ExpectSchemaQueries(kSchemaPath, "connectorVantrel", "vantrelFetchAssetClassification");

  // A path that is not embedded exercises both layers of the error: the logo's message and the
  // prefix DescribeWithLogo puts before it.
  auto missing = DescribeWithLogo(models::GetVantrelLogo("no/such/logo.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to fetch Vantrel logo: vantrel logo not embedded");
}

// Two tables without any network: the environment check with its endpoint choice, and the limits
// of both capabilities.
TEST(VantrelModels, EnvironmentAndTimeLimits) {
  const models::Endpoints ends{.Cloud = "https://c.example", .GovCloud = "https://g.example"};
  struct Env {
    std::string value;
    bool valid;
    std::string url;
  };
  // The invalid rows expect a URL as well: QVSServerURL gives the commercial endpoint for "cloud"
  // and for an empty value, although Valid refuses both.
  for (const Env& c : std::vector<Env>{{"CLOUD", true, "https://c.example"},
                                       {"GOVCLOUD", true, "https://g.example"},
                                       {"cloud", false, "https://c.example"},
                                       {"", false, "https://c.example"}}) {
    models::Config config{.QVSEnvironment = c.value};
    auto st = config.Valid();
    EXPECT_EQ(static_cast<bool>(st), c.valid) << c.value;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "qvsEnvironment must be 'CLOUD' or 'GOVCLOUD', got: " + c.value);
    }
    EXPECT_EQ(config.QVSServerURL(ends), c.url);
  }
  struct Limit {
    const models::Capability* cap;
    int64_t minutes;
    int64_t want;
  };
  // Each capability gets zero, a negative value, one within its range and one above it. 91 is just
  // past the catalogue's top and comes back as 90, while 45 passes unchanged.
  for (const Limit& c : std::vector<Limit>{{&models::Intel, 0, 10},
                                           {&models::Intel, -5, 10},
                                           {&models::Intel, 7, 7},
                                           {&models::Intel, 500, 60},
                                           {&models::AssetClassification, 0, 30},
                                           {&models::AssetClassification, -1, 30},
                                           {&models::AssetClassification, 45, 45},
                                           {&models::AssetClassification, 91, 90}})
    EXPECT_EQ(models::TimeLimit(*c.cap, c.minutes).count(), c.want) << c.cap->FetchName << " " << c.minutes;
}

// One persistent folder for the whole program: the process's caches are
// keyed by entitlement and feed alone and keep the folder they were made in.
const fs::path& Persist() {
  // Made at the first call and kept until the program ends, unlike the fixture's own folder, which
  // is new for each test.
  static testing::TempDir dir;
  return dir.path();
}

// Gives each test its own simulated service, recorder and runner. The content cache is the
// exception: it belongs to the process, so what one test has fetched may still be there in the
// next.
class VantrelFetch : public ::testing::Test {
 protected:
  VantrelFetch() : runner(4, 64) {}
  // The runner is stopped before any member is destroyed, because its runs use the recorder and
  // the service.
  ~VantrelFetch() override { runner.Shutdown(); }

  // Builds a resolver whose two endpoints both lead to the simulated service, the government one
  // below an extra "/gov" path. The service's own certificate authority is trusted and loopback is
  // let through, as the destination guard stays on in Fetch. The sleeper returns at once, so waits
  // that go through it cost the test no time.
  Resolver Make() {
    Resolver r;
    r.Base = runs::Resolver{.Tmp = (dir.path() / "tmp").string(), .Persist = Persist().string(), .DataProcessor = &rec};
    r.Runs = &runner;
    r.Endpoints = {.Cloud = sim.url(), .GovCloud = sim.url() + "/gov"};
    r.Client.ca_file = sim.ca().string();
    r.Client.guard_allow_loopback = true;
    r.Client.sleeper = [](const ui::models::Context&, ui::models::Clock::duration) { return true; };
    return r;
  }
  // The defaults make an input that passes every check, so a test replaces only the answer it is
  // about. Feature is Intel even when the catalogue is fetched, which lets the tests see that
  // Fetch puts the capability's own feature in its place.
  static AppConnectorInput In(std::string entity, const std::string& connector = R"({"qvsEnvironment":"CLOUD"})",
                              const std::string& auth = util::Sprintf(R"({"type":"TOKEN","authToken":%q})",
                                                                      std::string(testsupport::kToken)),
                              const std::string& data = "{}") {
    AppConnectorInput in;
    in.EntityID = std::move(entity);
    in.Feature = ui::models::features::Intel;
    in.ConnectorID = "vantrel-v1";
    in.Connector = Obj(connector);
    in.Auth = Obj(auth);
    in.Data = Obj(data);
    return in;
  }

  // The order matters: the service is built from the folder's path, and the runner comes last so
  // that it is destroyed first, ahead of the recorder and service its runs use.
  testing::TempDir dir;
  QVSSim sim{dir.path()};
  runs::testsupport::Recorder rec;
  runs::Runner runner;
};

// Each row spoils one answer and keeps those checked before it good, so the message shows which
// step refused. Both fetch methods go through the same rows.
TEST_F(VantrelFetch, RefusalsComeInOrderWithTheCapabilitysFeature) {
  struct Case {
    AppConnectorInput in;
    std::string want;
  };
  const std::string token = util::Sprintf(R"({"type":"TOKEN","authToken":%q})", std::string(testsupport::kToken));
  // Wrong JSON types (5, "ten", 7) fail while decoding, whereas a string of the right type but a
  // wrong value gets as far as the check behind it. The decoding rows give only the start of the
  // message, since the decoder's own detail follows it.
  const std::vector<Case> cases = {
      {In("e1", "{}"), "invalid connector config: qvsEnvironment must be 'CLOUD' or 'GOVCLOUD', got: "},
      {In("e2", R"({"qvsEnvironment":"cloud"})"),
       "invalid connector config: qvsEnvironment must be 'CLOUD' or 'GOVCLOUD', got: cloud"},
      {In("e3", R"({"qvsEnvironment":5})"), "failed to extract connector config: "},
      {In("e4", R"({"qvsEnvironment":"CLOUD"})", token, R"({"downloadTimeoutMinutes":"ten"})"),
       "failed to extract SDUI data: "},
      {In("e5", R"({"qvsEnvironment":"CLOUD"})", R"({"type":"TOKEN","authToken":""})"),
       "QVS authentication token is required"},
      {In("e6", R"({"qvsEnvironment":"CLOUD"})", R"({"type":"TOKEN","authToken":7})"),
       "failed to extract auth profiles: "},
  };
  auto r = Make();
  for (const auto& c : cases) {
    for (bool asset : {false, true}) {
      auto a = asset ? r.VantrelFetchAssetClassification({}, c.in) : r.VantrelFetchIntel({}, c.in);
      EXPECT_FALSE(a.Ack.Success) << c.in.EntityID;
      EXPECT_EQ(a.Ack.EntityID, c.in.EntityID);
      EXPECT_EQ(a.Ack.Feature, asset ? ui::models::features::AssetClassification : ui::models::features::Intel);
      // Err is a status that is true on success, so false here means that it holds the refusal
      // read in the next step.
      ASSERT_FALSE(a.Err) << c.in.EntityID;
      EXPECT_TRUE(a.Err.error().Message().starts_with(c.want)) << a.Err.error().Message();
    }
  }
  // Twelve refused calls, six rows by two methods, and none of them may have sent a request.
  EXPECT_TRUE(sim.requests().empty());
}

// Runs both capabilities against the service and checks what arrives: path, feature, name and
// content. It also follows the token, which has to be in each request and in no log line.
TEST_F(VantrelFetch, IntelAndCatalogueReachTheProcessorFromTheCache) {
  // Capturing starts before the first fetch so that the search for the token at the end covers
  // both runs.
  testing::LogCapture logs;
  sim.Publish("vantrel-intel", "standard", 3, "#fields indicator\n203.0.113.66\n",
              R"(attachment; filename="vantrel_intel.dat")");
  // Published with an empty last argument, where the intel file has an attachment name. The
  // catalogue is still expected to arrive with a name of its own.
  sim.Publish("asset-classification", "standard", 8, "enciphered-catalogue", "");
  auto r = Make();
  // No header or scheme answers: "Authorization: Bearer <token>" all the same.
  auto intel = r.VantrelFetchIntel({}, In("src-intel"));
  auto asset = r.VantrelFetchAssetClassification({}, In("src-asset"));
  ASSERT_TRUE(intel.Ack.Success && asset.Ack.Success);
  EXPECT_EQ(asset.Ack.Feature, ui::models::features::AssetClassification);
  // A successful acknowledgement only says that the run was accepted, so the test waits for both
  // hand-overs before reading the recorder.
  ASSERT_TRUE(rec.WaitFor(2));
  ASSERT_TRUE(rec.errors.empty()) << rec.Error();
  ASSERT_EQ(rec.outputs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& out = rec.outputs[i];
    EXPECT_TRUE(fs::exists(out.Filepath)) << "the cached file stays";
    EXPECT_TRUE(out.Filepath.starts_with((Persist() / "vantrel-content").string())) << out.Filepath;
    // The two runs are independent and may finish in either order, so the entity tells which
    // expectations apply. The recorder's contents at the same index belong to the same output.
    if (out.EntityID == "src-intel") {
      EXPECT_EQ(out.Feature, ui::models::features::Intel);
      // Empty although the service gave the file a name, because Intel has DesiredName false.
      EXPECT_EQ(out.CustomFilename, "");
      EXPECT_EQ(rec.contents[i], "#fields indicator\n203.0.113.66\n");
    } else {
      EXPECT_EQ(out.Feature, ui::models::features::AssetClassification);
      EXPECT_EQ(out.CustomFilename, "asset-catalog.tar.enc");
      EXPECT_EQ(rec.contents[i], "enciphered-catalogue");
    }
  }
  for (const auto& q : sim.requests())
    EXPECT_EQ(q.Header("Authorization"), "Bearer " + std::string(testsupport::kToken)) << q.target;
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(testsupport::kToken), std::string::npos) << line;
}

// The request is accepted and fails only in the run, so the error has to come through the
// processor and not through the answer.
TEST_F(VantrelFetch, ServiceFailureIsReportedOnce) {
  // The government endpoint of this resolver is a path the service does not know.
  auto r = Make();
  auto a = r.VantrelFetchIntel({}, In("src-gov", R"({"qvsEnvironment":"GOVCLOUD"})"));
  ASSERT_TRUE(a.Ack.Success);
  ASSERT_TRUE(rec.WaitFor(1));
  // The runner is stopped before the lists are read, as the test is about final counts: one error
  // and no output.
  runner.Shutdown();
  EXPECT_TRUE(rec.outputs.empty());
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_TRUE(rec.Error().starts_with("QVS metadata API [vantrel-intel/standard]: unexpected status 404 from " +
                                      sim.url() + "/gov/v1/content/entitlements/vantrel-intel/feeds/standard"))
      << rec.Error();
  EXPECT_EQ(rec.errors[0].Feature, ui::models::features::Intel);
}

// Eight file sources ask for the same entitlement and feed. All eight must get an output, yet the
// service may count one download.
TEST_F(VantrelFetch, ManyFileSourcesShareOneDownload) {
  // The process's cache outlives the test: a version it has not seen.
  static int64_t version = 40;
  // The counter is static, so repeating the test in one process publishes a higher version each
  // time: 41 first, then 42. Otherwise the cache might already hold the content and the count
  // would not be 1. The body is 256 << 10, or 262144, bytes.
  sim.Publish("vantrel-intel", "standard", ++version, std::string(256 << 10, 'i'), R"(attachment; filename="intel.dat")");
  auto r = Make();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(r.VantrelFetchIntel({}, In("many-" + std::to_string(i))).Ack.Success);
  ASSERT_TRUE(rec.WaitFor(8));
  runner.Shutdown();
  ASSERT_TRUE(rec.errors.empty()) << rec.Error();
  EXPECT_EQ(sim.Downloads(), 1);
  // Equal paths show that the outputs refer to one cached file and not to a copy for each source.
  for (const auto& out : rec.outputs) EXPECT_EQ(out.Filepath, rec.outputs[0].Filepath);
}

}  // namespace
}  // namespace tavrin::connectors::integrations::vantrel::resolvers
