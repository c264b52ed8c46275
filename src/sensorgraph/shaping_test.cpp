/*
 * Takes connector settings through a full round trip: input, validation, a real sensor database,
 * and back out opened, masked or in display shape. The fixture chains the shaping calls with the
 * forms' validator and the store, and that order matters, because the validator fills the flat map
 * from which the stored objects are then built. Tests judge the outcome by the opened secrets, the
 * masked read or the raw column text. The conversion tests at the end need no database and compare
 * single values.
 */
#include "sensorgraph/shaping.h"

#include <gtest/gtest.h>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/ui/validation/validation.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensorgraph::shaping {
namespace {

namespace mdl = connectors::ui::models;
using domain::TavrinConnector;

// Text that is not a JSON object is recorded as a failure, yet an empty object comes back, so the
// calling test runs on instead of dereferencing nothing.
JSONObject O(std::string_view text) {
  auto v = vxjson::ParseWhole(text);
  EXPECT_TRUE(v && v->object_if()) << text;
  return v && v->object_if() ? *v->object_if() : JSONObject::New();
}

// Drops the trailing newline so that the result can be compared with a literal. Such comparisons
// cover the whole text, key order included.
std::string Text(const JSONValue& v) {
  vxjson::EncodeOptions o;
  o.trailing_newline = false;
  return *vxjson::Encode(v, o);
}

// Checks the shape alone: at least 2 * (12 + 16) = 56 characters, all lowercase hex digits.
// "tok-1" fails on both counts. That the value can be opened again is shown by the tests that call
// Opened.
bool IsStoredForm(const std::string& s) {
  return s.size() >= 2 * (12 + 16) && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A connector of the shared form pieces: a settings form with a secret the
// forms check by pattern and a numeric default, token authentication, and
// the client and transport settings every connector has.
mdl::AppConnector Shaped() {
  mdl::AppConnector c;
  c.ID = "shaping-v1";
  c.Name = "Shaping";
  mdl::UIDynamicFieldSet settings;
  settings.Label = "Settings";
  mdl::UIDynamicField url;
  url.FieldName = "fileUrl";
  url.Required = true;
  url.DefaultValue = mdl::NewUIDefaultValue("STRING");
  mdl::UIDynamicField secret;
  secret.FieldName = "apiSecret";
  secret.Encrypt = true;
  secret.DefaultValue = mdl::NewUIDefaultValue("STRING");
  // The pattern refuses "**REDACTED**" for its asterisks and capitals, so an update carrying the
  // marker passes only if the opened secret took its place in the validated map. A sealed value in
  // lowercase hex would match, so validation cannot tell that one from a new secret.
  secret.Validators = {mdl::UIRegexValidator{"letters, digits and dashes only", "^[a-z0-9-]+$"}};
  mdl::UIDynamicField page;
  page.FieldName = "pageSize";
  // The default is given as the text "100" but typed INT; the tests expect the number 100 in the
  // stored config.
  page.DefaultValue = mdl::NewUIDefaultValue("INT", "100");
  settings.Fields = {url, secret, page};
  c.Config = {settings};
  c.Auth = connectors::auth::sdui::BuildAuth({connectors::auth::models::authtypes::Token});
  c.Client = {connectors::auth::sdui::ClientSettings()};
  c.Transport = {connectors::auth::sdui::Transport()};
  return c;
}

// The settings of instances as the connector resolvers will shape them,
// stored in a real sensor database that seals by the registry's secret
// names.
class ShapingTest : public sensordb::testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function only, so the store is
    // checked again before it is used here.
    ASSERT_NE(db_, nullptr);
    registry_ = std::make_unique<Registry>(std::vector<Registry::Method>{
        {"connectorShaping", "Shaping", [](const mdl::Context&) -> util::Result<mdl::AppConnector> { return Shaped(); }}});
    ASSERT_TRUE(registry_->PreloadAllConnectors(mdl::Context::Background()));
    // Must be set before the first AddConnector, since the store learns from it which answers to
    // seal. The lambda holds a raw pointer, so it may run only while registry_ is alive.
    db_->SetSensitiveFieldsFunc([r = registry_.get()](const std::string& kind) -> util::Result<sensordb::SensitiveFields> {
      auto n = r->ResolveSensitiveFields(kind);
      if (!n) return util::Fail(n.error());
      return sensordb::SensitiveFields{n->Auth, n->Config};
    });
    // A second copy of the connector the registry built from Shaped(). Both must have the same ID
    // and fields, because Add validates against this one while sealing and masking take their
    // names from the registry.
    connector_ = Shaped();
    names_ = FieldNames::Of(connector_);
  }

  // Creates an instance and returns its id, which is read from `t` after AddConnector. A validator
  // or store error is handed back rather than asserted, so a test can expect the refusal.
  util::Result<int64_t> Add(std::string_view config, std::string_view auth) {
    JSONObject c = O(config), a = O(auth);
    JSONObject m = ValidationMapForNew(c, a);
    // Validation works on the flat map and adds the defaults there; `c` and `a` stay as sent.
    // StoredForNew needs both sides, to tell what was sent from what the map gained.
    if (auto st = connectors::ui::validation::ValidateConnectorInput(m, connector_); !st) return util::Fail(st.error());
    StoredSettings s = StoredForNew(c, a, m, names_);
    TavrinConnector t;
    t.AppConnectorID = connector_.ID;
    // The counter gives each instance of a test its own name, as some tests add several to one
    // store.
    t.Name = "feed-" + std::to_string(++instances_);
    t.TenantID = "acme";
    t.Config = JSONValue(std::move(s.Config));
    t.Auth = JSONValue(std::move(s.Auth));
    if (auto st = db_->AddConnector(t); !st) return util::Fail(st.error());
    return t.ID;
  }
  // Changes an instance as an update request would. The row is read twice: opened, to supply the
  // real secrets to the merge and the validator, and sealed, to recognise a stored form that was
  // sent back.
  util::Status Update(int64_t id, std::string_view config, std::string_view auth) {
    auto opened = db_->GetDecryptedConnector(id);
    if (!opened) return util::Fail(opened.error());
    auto sealed = db_->GetConnector(id);
    if (!sealed) return util::Fail(sealed.error());
    JSONObject c = O(config), a = O(auth);
    InputMap in = BuildConnectorInputMap(*opened, &*sealed, c, a);
    if (!in.M.empty())
      if (auto st = connectors::ui::validation::ValidateConnectorInput(in.M, connector_); !st) return util::Fail(st.error());
    TavrinConnector t;
    t.ID = id;
    t.Name = opened->Name;
    // Empty auth input leaves t.Auth unset, and the "auth left out" case relies on the store
    // keeping the old answers then. Otherwise the merge starts from `a`, so a marker reaches
    // UpdateConnector as it was sent and is resolved there.
    if (!a.empty())
      t.Auth = JSONValue(MergeConnectorFieldWithDefaults(a, in.StoredAuth ? &*in.StoredAuth : nullptr, in.M, names_.Auth));
    // Unlike Auth, Config is written on every update, even for an empty input; the stored config
    // passed in tells the merge which keys must not be given a default.
    t.Config = JSONValue(
        MergeConfigWithClientTransportDefaults(c, in.StoredConfig ? &*in.StoredConfig : nullptr, in.M, names_));
    return db_->UpdateConnector(t);
  }
  // What a GraphQL read shows.
  TavrinConnector Read(int64_t id) {
    // A failed read is recorded and an empty connector is masked and returned, so the caller's own
    // expectations fail as well.
    auto c = db_->GetConnector(id);
    EXPECT_TRUE(c) << c.error().Message();
    auto names = registry_->ResolveSensitiveFields(connector_.ID);
    EXPECT_TRUE(names);
    TavrinConnector shown = c.value_or(TavrinConnector{});
    MaskSecrets(shown, names.value_or(Registry::SecretFields{}));
    return shown;
  }
  TavrinConnector Opened(int64_t id) {
    auto c = db_->GetDecryptedConnector(id);
    EXPECT_TRUE(c) << c.error().Message();
    return c.value_or(TavrinConnector{});
  }
  // Reads a column as stored, bypassing the store's own connector reads. A column name cannot be a
  // bound parameter, so it is formatted into the statement; callers pass literals. An absent row
  // gives "".
  std::string Column(int64_t id, std::string_view column) {
    auto v = sensordb::testsupport::Texts(*db_, util::Sprintf("SELECT %s FROM Connectors WHERE ID = ?", column), {id});
    return v.empty() ? "" : v.front();
  }

  std::unique_ptr<Registry> registry_;
  mdl::AppConnector connector_;
  FieldNames names_;
  int instances_ = 0;
};

// Most values here exercise a conversion: " 4 " becomes 4, 7.9 becomes 7, and "a, b" becomes two
// header values. The headers mix the form shape with the stored one. pageSize is left out to show
// its default being added.
constexpr std::string_view kConfig = R"({"fileUrl":"https://feeds.example/list","apiSecret":"s3cret-1",
  "client":{"maxRetries":" 4 ","headers":[{"name":"X-Trace","value":"a, b"},
                                          {"key":"X-Api-Key","values":["k1"],"encrypt":true}]},
  "transport":{"dialTimeout":7.9,"proxy":""}})";
constexpr std::string_view kAuth = R"({"type":"TOKEN","authToken":"tok-1"})";

TEST_F(ShapingTest, ANewInstanceIsStoredInItsStoredShapeWithItsSecretsSealed) {
  auto id = Add(kConfig, kAuth);
  ASSERT_TRUE(id) << id.error().Message();
  const TavrinConnector opened = Opened(*id);
  const JSONObject config = *opened.Config.object_if();
  EXPECT_EQ(config.AsString("fileUrl"), "https://feeds.example/list");
  EXPECT_EQ(Text(config.Get("pageSize")), "100");  // the form's default reached the stored config
  const JSONObject client = config.AsObject("client");
  EXPECT_EQ(Text(client.Get("maxRetries")), "4");
  EXPECT_EQ(Text(client.Get("headers")),
            R"([{"key":"X-Trace","values":["a","b"]},{"encrypt":true,"key":"X-Api-Key","values":["k1"]}])");
  const JSONObject transport = config.AsObject("transport");
  EXPECT_EQ(Text(transport.Get("dialTimeout")), "7");
  // tlsHandshakeTimeout was not sent, so this value comes from the transport form's default, as
  // authTokenHeader below comes from the token form's.
  EXPECT_EQ(Text(transport.Get("tlsHandshakeTimeout")), "10");
  EXPECT_EQ(transport.AsString("proxy"), "");
  EXPECT_EQ(opened.Auth.object_if()->AsString("authToken"), "tok-1");
  EXPECT_EQ(opened.Auth.object_if()->AsString("authTokenHeader"), "Authorization");

  // At rest: the listed answers and the secret header sealed.
  const JSONObject auth_column = O(Column(*id, "Auth"));
  // The column still parses as an object, which shows that single answers are sealed and not the
  // column as a whole.
  EXPECT_TRUE(IsStoredForm(auth_column.AsString("authToken")));
  const std::string config_column = Column(*id, "Config");
  // Searching the whole text also catches a plain copy of the secret left under another key.
  EXPECT_EQ(config_column.find("s3cret-1"), std::string::npos);
  EXPECT_EQ(config_column.find("\"k1\""), std::string::npos);
}

TEST_F(ShapingTest, EveryReadShowsSecretsMasked) {
  auto id = Add(kConfig, kAuth);
  ASSERT_TRUE(id) << id.error().Message();
  const TavrinConnector shown = Read(*id);
  EXPECT_EQ(shown.Auth.object_if()->AsString("authToken"), "**REDACTED**");
  // An answer not marked as secret stays readable next to the masked one.
  EXPECT_EQ(shown.Auth.object_if()->AsString("authTokenHeader"), "Authorization");
  EXPECT_EQ(shown.Config.object_if()->AsString("apiSecret"), "**REDACTED**");
  EXPECT_EQ(Text(shown.Config.object_if()->AsObject("client").Get("headers")),
            R"([{"key":"X-Trace","values":["a","b"]},{"encrypt":true,"key":"X-Api-Key","values":["**REDACTED**"]}])");
  // Display shape is built from the already masked config, so the marker goes through the same
  // joining as an ordinary header value.
  EXPECT_EQ(Text(ConfigToClientConfig(shown.Config).object_if()->Get("headers")),
            R"([{"name":"X-Trace","value":"a, b"},{"encrypt":true,"name":"X-Api-Key","value":"**REDACTED**"}])");
  // The stored form never leaves either.
  const TavrinConnector stored = *db_->GetConnector(*id);
  // Here the row has not been masked first, so the conversion itself has to keep the sealed key
  // out of its result.
  EXPECT_EQ(Text(ConfigToClientConfig(stored.Config)).find("valuesEncrypted"), std::string::npos);
  EXPECT_TRUE(ConfigToClientConfig(JSONValue(O(R"({"fileUrl":"x"})"))).IsNull());
}

// What a client sends back decides what stays: the marker, the stored form
// or nothing keep a secret; a new value replaces it.
TEST_F(ShapingTest, UpdatesKeepOrReplaceSecrets) {
  struct Case {
    std::string name, config, auth;
    std::string token, secret, header;  // the opened values afterwards
  };
  // "$config" and "$auth" are placeholders: the sealed text exists only once the instance is
  // stored, so the loop below fills them in. The first case also leaves out apiSecret and the
  // client object, covering secrets missing from the input.
  const std::vector<Case> cases = {
      {"auth left out", R"({"fileUrl":"https://feeds.example/2"})", "{}", "tok-1", "s3cret-1", R"(["k1"])"},
      {"markers sent back", R"({"apiSecret":"**REDACTED**"})", R"({"authToken":"**REDACTED**"})", "tok-1",
       "s3cret-1", R"(["k1"])"},
      {"new values", R"({"apiSecret":"s3cret-2","client":{"headers":[{"name":"X-Api-Key","value":"k2","encrypt":true}]}})",
       R"({"authToken":"tok-2"})", "tok-2", "s3cret-2", R"(["k2"])"},
      {"stored form sent back", "$config", "$auth", "tok-1", "s3cret-1", R"(["k1"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh instance, so a secret replaced by one case cannot affect the next.
    auto id = Add(kConfig, kAuth);
    ASSERT_TRUE(id) << id.error().Message();
    std::string config = c.config, auth = c.auth;
    if (config == "$config")
      config = util::Sprintf(R"({"apiSecret":"%s"})", db_->GetConnector(*id)->Config.object_if()->AsString("apiSecret"));
    if (auth == "$auth")
      auth = util::Sprintf(R"({"authToken":"%s"})", db_->GetConnector(*id)->Auth.object_if()->AsString("authToken"));
    ASSERT_TRUE(Update(*id, config, auth));
    const TavrinConnector opened = Opened(*id);
    EXPECT_EQ(opened.Auth.object_if()->AsString("authToken"), c.token);
    EXPECT_EQ(opened.Config.object_if()->AsString("apiSecret"), c.secret);
    const JSONArray headers = opened.Config.object_if()->AsObject("client").AsArray("headers");
    // Stays empty if the header is gone, and then differs from every expected value, so a lost
    // header fails the case too.
    std::string key_values;
    for (const JSONValue& h : headers)
      if (h.object_if()->AsString("key") == "X-Api-Key") key_values = Text(h.object_if()->Get("values"));
    EXPECT_EQ(key_values, c.header);
  }
}

// A UI that sends a read form back unchanged changes nothing: the masked
// secrets pass the forms' checks (they are checked as stored) and keep their
// values, and the headers come back as they were stored.
TEST_F(ShapingTest, AReadFormSentBackUnchangedKeepsEverything) {
  auto id = Add(kConfig, kAuth);
  ASSERT_TRUE(id) << id.error().Message();
  const TavrinConnector before = Opened(*id);
  const TavrinConnector shown = Read(*id);
  JSONObject config = shown.Config.object_if()->Copy();
  // Headers go back as name/value pairs, while transport and the other keys go back in stored
  // shape; the update has to accept both.
  JSONObject client = ConfigToClientConfig(shown.Config).object_if()->Copy();
  config.Set("client", JSONValue(std::move(client)));
  ASSERT_TRUE(Update(*id, Text(JSONValue(config)), Text(shown.Auth)));
  const TavrinConnector after = Opened(*id);
  // Comparing the opened texts as a whole also catches a default added twice, a changed number or
  // reordered headers.
  EXPECT_EQ(Text(after.Auth), Text(before.Auth));
  EXPECT_EQ(Text(after.Config), Text(before.Config));
}

TEST_F(ShapingTest, SettingsOfTheWrongKindAreLeftToTheDefaults) {
  struct Case {
    std::string name, client, transport, want_client, want_proxy, want_ca;
  };
  // want_client is a fragment looked for in the stored client object. "many" holds no integer, so
  // the default 3 applies, while 2.7 is cut to 2. A caFile of 7 is not a text and is dropped. The
  // single value "x, y" ends up as two, because values are joined and split at the same ", ".
  const std::vector<Case> cases = {
      {"retries in letters", R"({"maxRetries":"many"})", "{}", R"("maxRetries":3)", "", ""},
      {"retries as a number", R"({"maxRetries":2.7})", "{}", R"("maxRetries":2)", "", ""},
      {"a proxy", "{}", R"({"proxy":"http://proxy.example:3128"})", R"("maxRetries":3)", "http://proxy.example:3128",
       ""},
      {"a CA file", "{}", R"({"caFile":"/etc/tavrin/peers-ca.pem"})", R"("maxRetries":3)", "",
       "/etc/tavrin/peers-ca.pem"},
      {"a CA file of the wrong kind", "{}", R"({"caFile":7})", R"("maxRetries":3)", "", ""},
      {"a header of one value holding the separator", R"({"headers":[{"key":"X-List","values":["x, y"]}]})", "{}",
       R"({"key":"X-List","values":["x","y"]})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = Add(util::Sprintf(R"({"fileUrl":"https://f.example/a","client":%s,"transport":%s})", c.client, c.transport),
                  R"({"type":"TOKEN","authToken":"t"})");
    ASSERT_TRUE(id) << id.error().Message();
    const JSONObject config = *Opened(*id).Config.object_if();
    EXPECT_NE(Text(config.Get("client")).find(c.want_client), std::string::npos) << Text(config.Get("client"));
    EXPECT_EQ(config.AsObject("transport").AsString("proxy"), c.want_proxy);
    EXPECT_EQ(config.AsObject("transport").AsString("caFile"), c.want_ca);
  }
}

// Only the map the forms validate holds the opened secret: a marker with
// no stored secret behind it (a new instance) is checked as it is.
TEST_F(ShapingTest, AMarkerWithoutAStoredSecretIsValidatedAsSent) {
  auto id = Add(R"({"fileUrl":"https://f.example/a","apiSecret":"**REDACTED**"})", R"({"type":"TOKEN","authToken":"t"})");
  // The rest of the input is valid, so the refusal has to come from the secret; matching the
  // validator's message rules out an unrelated error.
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().Message().find("letters, digits and dashes only"), std::string::npos) << id.error().Message();
}

// A secret that reads as JSON (digits only) stays a text through sealing
// and opening: the connector reads its answers as the texts they were.
TEST_F(ShapingTest, ASecretOfDigitsStaysAText) {
  auto id = Add(R"({"fileUrl":"https://f.example/a","apiSecret":"123456"})", R"({"type":"TOKEN","authToken":"007"})");
  ASSERT_TRUE(id) << id.error().Message();
  const TavrinConnector opened = Opened(*id);
  // The quotes in the expected text are the point: they tell "123456" from the number 123456. As a
  // number, "007" would also lose its zeros.
  EXPECT_EQ(Text(opened.Config.object_if()->Get("apiSecret")), R"("123456")");
  EXPECT_EQ(Text(opened.Auth.object_if()->Get("authToken")), R"("007")");
}

TEST(ShapingConversions, ToIntFromJSON) {
  struct Case {
    std::string json;
    std::optional<int64_t> want;
  };
  // -7.9 gives -7, as the cut goes towards zero and not down. A text must be an integer as a
  // whole, so "12abc" gives nothing rather than 12. 1e300 lies outside the int64 range and is
  // refused instead of being clamped.
  const std::vector<Case> cases = {
      {"7", 7}, {"-7.9", -7}, {"1e3", 1000}, {R"(" 12 ")", 12}, {R"("12abc")", std::nullopt},
      {R"("")", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}, {"1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = vxjson::ParseWhole(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(ToIntFromJSON(&*v), c.want);
  }
  // A null pointer stands for a key that is absent, so a lookup result can be passed on unchecked.
  EXPECT_EQ(ToIntFromJSON(nullptr), std::nullopt);
}

TEST(ShapingConversions, HeadersToValidationFormat) {
  struct Case {
    std::string json, want;
  };
  // In the first list the entry 7 is skipped, the empty text between "2" and "3" is dropped, and
  // an empty "name" gives way to "key". A header without values is kept with "". An empty list is
  // still a list, so it gives [] and not nullopt.
  const std::vector<Case> cases = {
      {R"([{"name":"A","value":"1"},{"key":"B","values":["2","","3"]},7,{"name":"","key":"C"}])",
       R"([{"name":"A","value":"1"},{"name":"B","value":"2, 3"},{"name":"C","value":""}])"},
      {R"({"headers":[{"key":"A","values":["1","2"],"encrypt":true}]})", R"([{"encrypt":true,"name":"A","value":"1, 2"}])"},
      {"[]", "[]"},
      {R"({"A":"1"})", "<none>"},
      {R"("A: 1")", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = vxjson::ParseWhole(c.json);
    ASSERT_TRUE(v);
    auto got = HeadersToValidationFormat(*v);
    EXPECT_EQ(got ? Text(JSONValue(*got)) : "<none>", c.want);
  }
}

}  // namespace
}  // namespace tavrin::sensorgraph::shaping
