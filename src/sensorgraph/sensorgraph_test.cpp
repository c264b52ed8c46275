/*
 * Tests the registry's preload and lookups, the path of a file source into its connector's fetch
 * method, the conversion of stored settings, and the folders made by Setup. The connectors are
 * built in memory from a roster, and single tests swap in describes that fail, hang or carry
 * forms. The Invocation fixture goes further: it sets up a whole runtime over a temporary folder
 * and a fake store, preloads it, and records what the fetch method receives. Error texts are
 * compared word for word or by their beginning, so a changed message breaks tests here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include "domain/fake/fake.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"
#include "sensorgraph/invoke.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/runtime.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::sensorgraph {
namespace {

namespace fs = std::filesystem;
using connectors::runs::ConnectorEntry;
using connectors::runs::FetchAnswer;

// The roster's twelve connectors as test connectors: describe names,
// folders and IDs as the server's would be.
struct Row {
  // The member serves as the folder and, behind "Connector", as the describe name. {"Gitlab",
  // "GitLab-v1"} gives folder "Gitlab", describe name "ConnectorGitlab" and key "connectorGitlab".
  std::string member, id;
};
// Order matters: tests below pick entries by position, 4 for Gitlab, 7 for SentinelOne and 9 for
// GenericHTTP, and the folder test expects Axonius to be logged first.
const std::vector<Row> kRoster = {{"Axonius", "axonius-v1"},         {"CrowdStrike", "crowdstrike-v1"},
                                  {"Vantrel", "vantrel-v1"},         {"TorExitNodeRelay", "torexitnoderelay-v1"},
                                  {"Gitlab", "GitLab-v1"},           {"Unifi", "unifi-v1"},
                                  {"MSDefender", "msdefender-v1"},   {"SentinelOne", "sentinelone-v1"},
                                  {"Github", "github-v1"},           {"GenericHTTP", "GenericHTTP-v1"},
                                  {"StixTaxii", "STIX/TAXII-v1"},    {"Tenable", "tenable-v1"}};

// Carries no forms and no capabilities; tests that need them add them to the result.
models::AppConnector Description(const std::string& id) {
  models::AppConnector c;
  c.ID = id;
  c.Name = id;
  return c;
}

ConnectorEntry Entry(const Row& row, ConnectorEntry::Describe describe = {}) {
  ConnectorEntry e;
  e.ID = row.id;
  e.Folder = row.member;
  e.DescribeName = "Connector" + row.member;
  // Without a describe of its own the entry gets one that succeeds. The ID is captured by value
  // because the row may be a temporary that is gone when the describe runs.
  e.Description = describe ? std::move(describe) : [id = row.id](const models::Context&)
      -> util::Result<models::AppConnector> { return Description(id); };
  return e;
}

std::vector<ConnectorEntry> Roster() {
  std::vector<ConnectorEntry> out;
  for (const auto& r : kRoster) out.push_back(Entry(r));
  return out;
}

// The JSON text without the writer's trailing newline.
std::string Compact(const vxjson::JSONObject& o) {
  // The writer puts object keys in sorted order, so expected texts list them alphabetically
  // whatever the order of the input.
  std::string text = vxjson::MustEncode(vxjson::JSONValue(o));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

ConnectorEntry::Describe Failing(std::string why) {
  return [why](const models::Context&) -> util::Result<models::AppConnector> { return util::Fail(why); };
}

// Each case runs the preload over a changed roster and checks the message, the number of
// descriptions kept and, for some cases, the log lines.
TEST(Preload, OutcomesOfTheDescribeCalls) {
  struct Case {
    std::string name;
    std::vector<ConnectorEntry> entries;
    // The "all fail" case leaves this empty too, yet expects a failure; it is recognised by its
    // name in the loop below.
    std::string error;  // empty: success
    size_t kept;
  };
  std::vector<Case> cases;
  cases.push_back({"all twelve", Roster(), "", 12});
  {
    auto entries = Roster();
    // One failure makes the whole status an error, but the other 12 - 1 = 11 descriptions are
    // still kept.
    entries[4].Description = Failing("bad token");
    cases.push_back({"Gitlab fails", std::move(entries),
                     "1 of 12 connectors failed to load: [Failed to preload connector connectorGitlab: connector "
                     "connectorGitlab returned error: bad token]",
                     11});
  }
  {
    auto entries = Roster();
    for (auto& e : entries) e.Description = Failing("down");
    cases.push_back({"all fail", std::move(entries), "", 0});
  }
  // Having no methods at all is reported as an error, not as a preload that succeeded with
  // nothing.
  cases.push_back({"empty", {}, "no connector methods discovered: check connector library integration", 0});
  {
    auto entries = Roster();
    // Both names have eight characters, one short of the minimum, and "Describe" lacks the prefix
    // as well. Such entries are left out before the preload and do not count as failures, so it
    // succeeds with 12 - 2 = 10.
    entries[0].DescribeName = "Describe";  // does not qualify
    entries[1].DescribeName = "Connecto";  // too short
    cases.push_back({"unqualified names", std::move(entries), "", 10});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the preload so that the lines it logs are captured.
    testing::LogCapture logs;
    Registry r(Registry::FromEntries(c.entries));
    auto st = r.PreloadAllConnectors(models::Context::Background());
    EXPECT_EQ(r.Preloaded().size(), c.kept);
    if (c.name == "all fail") {
      // Only the beginning is compared, since the describes run concurrently and the test does not
      // fix which failure is listed first.
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with("all 12 connectors failed to load: [Failed to preload connector "))
          << st.error().Message();
      EXPECT_EQ(logs.Matching("Connector discovery failed for method ").size(), 12u);
    } else if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    if (c.name == "all twelve")
      for (const auto& row : kRoster) {
        // The log names the key, which is the describe name with a lower-case first letter, and
        // not the connector's ID.
        EXPECT_EQ(logs.Matching("Discovering connector: connector" + row.member).size(), 1u) << row.member;
        EXPECT_EQ(logs.Matching("Successfully loaded connector: connector" + row.member).size(), 1u) << row.member;
      }
  }
}

// A describe that ignores its deadline is abandoned: the preload reports the
// time-out with what it kept and never waits for that describe.
TEST(Preload, AHungDescribeIsAbandonedAtTheDeadline) {
  // The describe holds its own copy of the shared future, so it can go on waiting after the
  // registry and this scope's entries are done with.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto entries = Roster();
  // Ignores its context and blocks until the promise is set, standing for a describe that does not
  // react to its deadline.
  entries[7].Description = [released](const models::Context&) -> util::Result<models::AppConnector> {
    released.wait();
    return Description("late");
  };
  {
    // The registry is destroyed at the end of this block, before the promise is set. If the
    // preload or the destructor waited for the hung describe, the test would never get to
    // set_value.
    Registry r(Registry::FromEntries(entries));
    // A short deadline in place of the ten-second default; the other eleven describes return at
    // once and are expected to arrive well within it.
    auto st = r.PreloadAllConnectors(models::Context::Background(), std::chrono::milliseconds(300));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "connector discovery timed out - 11 of 12 connectors loaded");
    EXPECT_EQ(r.Preloaded().size(), 11u);
  }
  // Lets the blocked task finish; without this its thread would stay stuck in the wait.
  release->set_value();  // the abandoned describe ends after its registry
}

TEST(Registry, SecretFieldsComeFromTheForms) {
  auto entries = Roster();
  // Position 9 is GenericHTTP. Its describe is replaced by one with a form on each side,
  // authentication and configuration.
  entries[9].Description = [](const models::Context&) -> util::Result<models::AppConnector> {
    models::AppConnector c = Description("GenericHTTP-v1");
    models::UIDynamicField password, user, token;
    password.FieldName = "password";
    password.Encrypt = true;
    // The user name leaves Encrypt at its default, so it must not show up among the secret fields.
    user.FieldName = "username";
    token.FieldName = "apiToken";
    token.Encrypt = true;
    c.Auth = {models::UIDynamicFieldSet{.Fields = {user, password}}};
    c.Config = {models::UIDynamicFieldSet{.Fields = {token}}};
    return c;
  };
  Registry r(Registry::FromEntries(entries));
  // Secret fields are read from the kept descriptions, so the preload has to succeed first.
  ASSERT_TRUE(r.PreloadAllConnectors(models::Context::Background()));
  auto names = r.ResolveSensitiveFields("GenericHTTP-v1");
  ASSERT_TRUE(names) << names.error().Message();
  // The auth form lists username and password, and only the encrypted one is named. Each form's
  // fields are reported in a list of their own.
  EXPECT_EQ(names->Auth, std::vector<std::string>{"password"});
  EXPECT_EQ(names->Config, std::vector<std::string>{"apiToken"});
  // Wherever a request body carries them (an audit record), they are
  // redacted; the other fields stay.
  vxjson::JSONObject body;
  ASSERT_TRUE(vxjson::Decode(R"({"in":{"auth":{"username":"u","apiToken":"t0k"},"name":"n"}})", body));
  // The value "t0k" is replaced two levels deep inside "in", while username and name come through
  // unchanged. The keys of auth come out sorted, and the encoder's text ends in a newline.
  EXPECT_EQ(vxjson::MustEncode(vxjson::JSONValue(vxjson::FilterBodyObj(body))),
            R"({"in":{"auth":{"apiToken":"**REDACTED**","username":"u"},"name":"n"}})"
            "\n");
  // An ID no loaded connector carries (letter case counts) fails closed.
  auto unknown = r.ResolveSensitiveFields("generichttp-v1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "connector \"generichttp-v1\" is not loaded; its settings cannot be stored");
}

// Covers the two kinds of lookup: by description ID, which reads the kept descriptions, and by
// method key, which calls the describe.
TEST(Registry, LookupsCompareIDsExactly) {
  Registry r(Registry::FromEntries(Roster()));
  ASSERT_TRUE(r.PreloadAllConnectors(models::Context::Background()));
  auto found = r.GetAppConnectorByID("github-v1");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->ID, "github-v1");
  // Differs from "github-v1" in letter case alone, and the message repeats the ID as it was asked
  // for.
  auto other_case = r.GetAppConnectorByID("GitHub-v1");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().Message(), "no AppConnector found with ID GitHub-v1");
  auto missing = r.CallConnectorDynamically(models::Context::Background(), "connectorNone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no connector found for method: connectorNone");
}

// ---- invocation

models::AppConnectorCapability Capability(models::AppConnectorFeature feature, std::string fetch) {
  models::AppConnectorCapability c;
  c.Feature = std::move(feature);
  c.Fetch = std::move(fetch);
  // The fields are numeric in two ways: port and depth through an INT default, ratio through a
  // range validator. The test of the stored answers relies on all three turning into numbers,
  // while names outside this set keep their text.
  models::UIDynamicFieldSet set;
  models::UIDynamicField port;
  port.FieldName = "port";
  port.DefaultValue = models::NewUIDefaultValue("INT", "443");
  models::UIDynamicField ratio;
  ratio.FieldName = "ratio";
  ratio.Validators = {models::UIRangeValidator{"0..1", 0, 1}};
  models::UIDynamicField inner;
  inner.FieldName = "depth";
  inner.DefaultValue = models::NewUIDefaultValue("INT", "1");
  set.Fields = {port, ratio, inner};
  c.FieldSets = {set};
  return c;
}

// Runs a file source through a real Runtime with three connectors: one whose fetch records its
// input, one whose fetch fails or throws, and one whose description matches no resolver. Tests
// call Instance to store a connector instance and then Invoke with its ID.
class Invocation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ConnectorEntry> entries;
    // A fetch method records its input and acknowledges.
    ConnectorEntry http = Entry({"GenericHTTP", "GenericHTTP-v1"}, [](const models::Context&) {
      models::AppConnector c = Description("GenericHTTP-v1");
      // Each capability leads to a different outcome: the first Input one succeeds, Intel names
      // the describe method in place of a fetch, Yara names no method, and SuricataRules names one
      // that is not registered. The second Input entry has no registered method either, so picking
      // it would show up as a failure.
      c.Capabilities = {Capability(models::features::Input, "genericHttpFetch"),
                        Capability(models::features::Input, "secondFetch"),
                        Capability(models::features::Intel, "ConnectorGenericHTTP"),
                        Capability(models::features::Yara, ""),
                        Capability(models::features::SuricataRules, "missingFetch")};
      return util::Result<models::AppConnector>(c);
    });
    // Registered as "GenericHTTPFetch" while the capability says "genericHttpFetch", so the
    // invocation has to match names without regard to letter case.
    http.FetchMethods["GenericHTTPFetch"] = [this](const connectors::runs::Resolver& base, connectors::runs::Runner&,
                                                   const models::Context&, const models::AppConnectorInput& in) {
      // Written during the call itself, without a task on the runner, so the tests can read both
      // values as soon as Invoke returns.
      seen = in;
      seen_tmp = base.Tmp;
      FetchAnswer a;
      a.Ack.EntityID = in.EntityID;
      a.Ack.Feature = in.Feature;
      a.Ack.Success = true;
      return a;
    };
    entries.push_back(std::move(http));
    ConnectorEntry github = Entry({"Github", "github-v1"}, [](const models::Context&) {
      models::AppConnector c = Description("github-v1");
      // Both features share one fetch method, which tells them apart by the feature in its input.
      c.Capabilities = {Capability(models::features::Input, "githubFetch"),
                        Capability(models::features::Intel, "githubFetch")};
      return util::Result<models::AppConnector>(c);
    });
    github.FetchMethods["GithubFetch"] = [](const connectors::runs::Resolver&, connectors::runs::Runner&,
                                            const models::Context&, const models::AppConnectorInput& in) -> FetchAnswer {
      // The exception has to come back as an error of the invocation and not escape into the test.
      if (in.Feature == models::features::Intel) throw std::runtime_error("index out of range");
      // A refusal is returned as the answer's error next to an empty acknowledgement.
      return FetchAnswer{{}, util::Fail("rate limited")};
    };
    entries.push_back(std::move(github));
    // A description whose ID no resolver carries.
    entries.push_back(Entry({"StixTaxii", "stixtaxii-v1"}, [](const models::Context&) {
      // The entry's ID is "stixtaxii-v1" but the description says "STIX/TAXII-v9". The registry
      // finds the description by its own ID, while the resolver search compares entry IDs and
      // returns null.
      models::AppConnector c = Description("STIX/TAXII-v9");
      c.Capabilities = {Capability(models::features::Intel, "stixTaxiiFetch")};
      return util::Result<models::AppConnector>(c);
    }));
    runtime = std::make_unique<Runtime>(std::move(entries));
    RuntimeOptions o;
    o.TmpPath = (dir / "tmp").string();
    o.PersistPath = (dir / "persist").string();
    // Null processor pointers are enough here because no fetch in this fixture hands over any
    // output.
    ASSERT_TRUE(runtime->Setup(o, nullptr, nullptr));
    // Invocations look descriptions up among the preloaded ones, so without this step each lookup
    // would fail.
    ASSERT_TRUE(runtime->registry().PreloadAllConnectors(models::Context::Background()));
  }

  // Stores an instance of the connector with the given ID and returns the instance's own ID, which
  // is read from c after the store has added it. The config is raw JSON text, so a test can store
  // one that is not an object.
  int64_t Instance(const std::string& app_connector, const std::string& config = R"({})") {
    domain::TavrinConnector c;
    c.AppConnectorID = app_connector;
    c.Name = util::Sprintf("instance %d", ++instances);
    c.Config = *vxjson::ParseWhole(config);
    c.Auth = *vxjson::ParseWhole(R"({"type":"NO_AUTH"})");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(store.AddConnector(c));
    return c.ID;
  }

  // Builds the source and its data record on the spot and passes them straight in; neither is
  // saved in the store. A null instance makes a source that is bound to no connector.
  util::Result<models::AppConnectorAcknowledgement> Invoke(std::optional<int64_t> instance, const std::string& type,
                                                           const std::string& data = R"({})") {
    domain::FileSource source;
    // Shows up again as "FileSource 41" in error texts and as the EntityID "41" in the input.
    source.ID = 41;
    source.Type = type;
    source.ConnectorID = instance;
    domain::FileSourceData d;
    d.FileSourceID = source.ID;
    d.Data = *vxjson::ParseWhole(data);
    return runtime->InvokeFileSourceConnector(models::Context::Background(), source, d, store);
  }

  // Members are destroyed in reverse order, so the runtime shuts down before the store and the
  // temporary folder go away.
  testing::TempDir dir;
  domain::fake::FakeStore store;
  std::unique_ptr<Runtime> runtime;
  std::optional<models::AppConnectorInput> seen;
  std::string seen_tmp;
  int instances = 0;
};

TEST_F(Invocation, FailuresAreWholeChains) {
  struct Case {
    std::string name;
    std::optional<int64_t> instance;
    std::string type;
    // The expected beginning of the message, not the whole of it.
    std::string error;
  };
  const int64_t http = Instance("GenericHTTP-v1");
  const int64_t github = Instance("github-v1");
  const int64_t stix = Instance("STIX/TAXII-v9");
  const int64_t unknown = Instance("nothing-v1");
  // The value is valid JSON but a string, so storing and lookup succeed and the failure comes only
  // when the input is built.
  const int64_t bad_config = Instance("GenericHTTP-v1", R"("text")");
  // The cases follow the steps of an invocation: lookup, capability, input, and then the call of
  // the fetch method. Each message carries the prefix of the step that failed, followed by the
  // cause. In the "fault" case the thrown "index out of range" ends up behind the name of the
  // fetch method.
  const std::vector<Case> cases = {
      {"no connector", std::nullopt, "input", "failed to lookup AppConnector: FileSource 41 has no ConnectorID"},
      {"instance gone", 999, "input", "failed to lookup AppConnector: failed to get TavrinConnector 999: "},
      {"description gone", unknown, "input",
       "failed to lookup AppConnector: no AppConnector found with ID nothing-v1 for FileSource 41"},
      {"type", http, "pcap", "failed to identify capability: unsupported FileSource type: pcap"},
      {"feature", http, "resource",
       "failed to identify capability: AppConnector GenericHTTP-v1 does not support feature ASSET_CLASSIFICATION"},
      {"config", bad_config, "input",
       "failed to build AppConnectorInput: failed to unmarshal connector config: the stored value is not a JSON "
       "object: text"},
      {"no fetch name", http, "yara",
       "failed to invoke connector capability: capability for feature YARA has no fetch method defined"},
      {"no resolver", stix, "intel", "failed to invoke connector capability: resolver is invalid (nil)"},
      {"no method", http, "suricata",
       "failed to invoke connector capability: no resolver method found for \"missingFetch\" on GenericHTTP"},
      {"describe named", http, "intel",
       "failed to invoke connector capability: invalid method signature for \"ConnectorGenericHTTP\" on GenericHTTP "
       "(in:1 out:2)"},
      {"refused", github, "input",
       "failed to invoke connector capability: fetch method githubFetch returned error: rate limited"},
      {"fault", github, "intel",
       "failed to invoke connector capability: panic during connector capability githubFetch: index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ack = Invoke(c.instance, c.type);
    ASSERT_FALSE(ack);
    // A prefix is enough since the "instance gone" text goes on with the store's own error after
    // "999: ".
    EXPECT_TRUE(ack.error().Message().starts_with(c.error)) << ack.error().Message();
  }
}

TEST_F(Invocation, TheFirstCapabilityOfTheTypeGetsTheStoredAnswers) {
  // The keys differ in letter case from the usual spelling, "SSLSKIPVERIFY" for one, and must
  // still reach their settings.
  const int64_t http = Instance(
      "GenericHTTP-v1",
      R"({"client": {"SSLSKIPVERIFY": true, "maxRetries": 2}, "transport": {"tlsHandshakeTimeout": 7}})");
  // The answers are stored as text. Only port, ratio and depth belong to numeric fields, so "2024"
  // and "007" must stay strings, and depth has to be found inside the nested object.
  auto ack = Invoke(http, "input",
                    R"({"port": "8080", "ratio": "0.5", "name": "abc", "repo": "2024",
                        "nested": {"depth": "7", "ref": "007"}, "list": ["1"]})");
  ASSERT_TRUE(ack) << ack.error().Message();
  // Success is set by the recording fetch alone, which shows that the first of the two Input
  // capabilities was chosen.
  EXPECT_TRUE(ack->Success);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->EntityID, "41");
  EXPECT_EQ(seen->ConnectorID, std::to_string(http));
  EXPECT_EQ(seen->Feature, models::features::Input);
  // "8080", "0.5" and the nested "7" have become numbers; the list element "1" is still text.
  EXPECT_EQ(Compact(seen->Data),
            R"({"list":["1"],"name":"abc","nested":{"depth":7,"ref":"007"},"port":8080,"ratio":0.5,"repo":"2024"})");
  ASSERT_TRUE(seen->ClientConfig);
  EXPECT_TRUE(seen->ClientConfig->SslSkipVerify);
  EXPECT_EQ(seen->ClientConfig->MaxRetries, 2);
  ASSERT_TRUE(seen->TransportConfig);
  EXPECT_EQ(seen->TransportConfig->TlsHandshakeTimeout, 7);
  // The method is handed the settings of its own connector, whose scratch folder is the tmp root
  // plus the connector's folder name.
  EXPECT_EQ(seen_tmp, (dir / "tmp" / "GenericHTTP").string());
}

// Conversion depends on the field's name and on the text being a plain finite decimal number;
// whatever fails either test is left as it was.
TEST(Coercion, OnlyNumericFieldsBecomeFiniteNumbers) {
  struct Case {
    std::string in, out;
  };
  // Only "n" counts as numeric, so "2024" under "other" stays text.
  const std::set<std::string> numeric = {"n"};
  // "1e3" becomes 1000, but "nan", "Infinity" and the hexadecimal "0x1p3" stay text although
  // common number parsers accept them. "1e999" is too large for a double and stays text too. A
  // name is matched inside nested objects, while the elements of an array are left alone even
  // under "n".
  const std::vector<Case> cases = {
      {R"({"n":"8080"})", R"({"n":8080})"},
      {R"({"n":"-12"})", R"({"n":-12})"},
      {R"({"n":"0.5"})", R"({"n":0.5})"},
      {R"({"n":"1e3"})", R"({"n":1000})"},
      {R"({"n":"abc"})", R"({"n":"abc"})"},
      {R"({"n":"nan"})", R"({"n":"nan"})"},
      {R"({"n":"Infinity"})", R"({"n":"Infinity"})"},
      {R"({"n":"0x1p3"})", R"({"n":"0x1p3"})"},
      {R"({"n":"1e999"})", R"({"n":"1e999"})"},
      {R"({"n":""})", R"({"n":""})"},
      {R"({"other":"2024"})", R"({"other":"2024"})"},
      {R"({"deep":{"n":"7"}})", R"({"deep":{"n":7}})"},
      {R"({"n":["1"]})", R"({"n":["1"]})"},
  };
  for (const auto& c : cases) {
    vxjson::JSONObject o;
    ASSERT_TRUE(vxjson::Decode(c.in, o)) << c.in;
    // Changes the object in place, which is why each case decodes a fresh one.
    CoerceJSONNumbers(o, numeric);
    EXPECT_EQ(Compact(o), c.out) << c.in;
  }
}

TEST(Settings, ClientAndTransportKeepDefaultsForWhatTheyCannotRead) {
  {
    // With neither section present, the result equals the default values.
    vxjson::JSONObject none = vxjson::JSONObject::New();
    EXPECT_EQ(ExtractClientConfig(none), models::ClientConfigInput{});
    EXPECT_EQ(ExtractTransportConfig(none), models::TransportConfigInput{});
  }
  // Capture begins after the empty settings were read, so the count below covers only the calls
  // that follow.
  testing::LogCapture logs;
  vxjson::JSONObject settings;
  ASSERT_TRUE(vxjson::Decode(
      R"({"transport": {"dialTimeout": 2.5, "proxy": "http://proxy.example:3128", "tlsHandShakeTimeout": 3},
          "client": "not an object"})",
      settings));
  auto t = ExtractTransportConfig(settings);
  // 2.5 is not a whole number, so dialTimeout keeps 0. The fields after it are still read, among
  // them the oddly cased "tlsHandShakeTimeout", and the problem is logged once.
  EXPECT_EQ(t.DialTimeout, 0);
  EXPECT_EQ(t.TlsHandshakeTimeout, 3);
  EXPECT_EQ(t.Proxy, "http://proxy.example:3128");
  EXPECT_EQ(logs.Matching("Failed to unmarshal transport config: ").size(), 1u);
  // A client section that is a string is treated like a missing one and gives the defaults.
  EXPECT_EQ(ExtractClientConfig(settings), models::ClientConfigInput{});
}

// ---- folders

TEST(Folders, EveryConnectorGetsPrivateFoldersAndAnUnusablePathStops) {
  testing::TempDir dir;
  {
    testing::LogCapture logs;
    Runtime runtime(Roster());
    RuntimeOptions o;
    // Neither "connectors" nor "tmp" exists yet, so Setup has to make the parent directories as
    // well.
    o.TmpPath = (dir / "connectors" / "tmp").string();
    o.PersistPath = (dir / "connectors" / "persist").string();
    ASSERT_TRUE(runtime.Setup(o, nullptr, nullptr));
    for (const auto& row : kRoster)
      for (const char* kind : {"tmp", "persist"}) {
        const fs::path p = dir / "connectors" / kind / row.member;
        // All permission bits are compared, so the folder must give its owner full access and
        // group and others none.
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
      }
    auto lines = logs.Matching("Creating connector ");
    // Twelve connectors with two folders each make 24 lines. They come in roster order, tmp before
    // persist, which is why the first one names the tmp folder of Axonius.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_NE(lines[0].find(util::Sprintf("Creating connector \"Axonius\" tmp folder: %q",
                                          (dir / "connectors" / "tmp" / "Axonius").string())),
              std::string::npos)
        << lines[0];
    // The roster has "tenable-v1"; unlike the registry's lookup, this one ignores letter case.
    const ConnectorResolver* tenable = runtime.ResolverFor("TENABLE-v1");
    ASSERT_NE(tenable, nullptr);
    // Only IDs beginning with "tenable" get a DBPath, and it equals their tmp folder.
    EXPECT_EQ(tenable->Base.DBPath, (dir / "connectors" / "tmp" / "Tenable").string());
    EXPECT_EQ(tenable->Base.Build.Application, "tavrin-api");
  }
  // A data path where a file stands in the way of the folders (root ignores
  // permission bits, so a read-only directory would not stop it).
  const fs::path blocked = dir.Write("blocked", "a file");
  // A second runtime is needed because the first has already been set up.
  Runtime runtime(Roster());
  RuntimeOptions o;
  o.TmpPath = (blocked / "tmp").string();
  o.PersistPath = (blocked / "persist").string();
  auto st = runtime.Setup(o, nullptr, nullptr);
  ASSERT_FALSE(st);
  // Making "blocked" itself gives EEXIST, which is let through; the next step, "blocked/tmp",
  // fails because its parent is a file. The tmp folder is tried before persist, so the message
  // names tmp.
  EXPECT_TRUE(st.error().Message().starts_with("unable to create connector tmp folder: mkdir ")) << st.error().Message();
}

}  // namespace
}  // namespace tavrin::sensorgraph
