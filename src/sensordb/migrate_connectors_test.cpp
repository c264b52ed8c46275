/*
 * Checks the connector steps in two ways: the function that picks an environment from a token is
 * called directly, and the steps themselves run on a small database. For the latter, AddConnector
 * queues rows, BuildBefore creates the database as it stood just before a version and inserts
 * them, and MustOpen opens the store, which runs the steps from that version on. The calls must
 * come in that order. Most checks compare raw column text, so they also pin key order, number
 * spelling and the rows that must not be rewritten.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/shared-libs/encryption/encryption.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "sensordb/datamigrations.h"
#include "sensordb/helpers.h"
#include "sensordb/testsupport/legacy.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace connectors_migration_test {  // named: the test sources share unity batches

namespace encryption = connectors::shared_libs::encryption;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A token with the payload, in the three-part form (the signature is junk).
std::string Token(std::string_view payload) {
  // The reverse of DecodeRawURLBase64: the standard encoding is moved to the URL alphabet and its
  // padding dropped, as that function refuses "+", "/" and "=".
  std::string p = util::Base64Encode(payload);
  for (char& c : p) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!p.empty() && p.back() == '=') p.pop_back();
  // The first and last parts are fixed, since the code under test looks only at what lies between
  // the two dots.
  return "eyJhbGciOiJIUzI1NiJ9." + p + ".c2ln";
}

// CLOUD is the answer for whatever cannot be read, so the cases go through the ways out: fewer
// than three parts, a payload that is not base64, not JSON or not an object, and an audience that
// is missing or of the wrong type. The label counts in "aud" alone: {"sub":"govcloud"} gives
// CLOUD.
TEST(QVSEnvironmentTest, AudienceOfTheToken) {
  struct Case {
    std::string token, want;
  };
  const std::vector<Case> cases = {
      {"", "CLOUD"},
      {"   ", "CLOUD"},
      {"opaque-token", "CLOUD"},
      {"two.parts", "CLOUD"},
      {Token(R"({"aud":"https://api.govcloud.vantrel.example"})"), "GOVCLOUD"},
      {"  " + Token(R"({"aud":"https://api.govcloud.vantrel.example"})") + "\n", "GOVCLOUD"},
      {Token(R"({"aud":["other",7,"api.govcloud.vantrel.example"]})"), "GOVCLOUD"},
      {Token(R"({"aud":"https://api.vantrel.example"})"), "CLOUD"},
      {Token(R"({"aud":["other","api.vantrel.example"]})"), "CLOUD"},
      {Token(R"({"aud":42})"), "CLOUD"},
      {Token(R"({"sub":"govcloud"})"), "CLOUD"},
      {Token(R"(["govcloud"])"), "CLOUD"},
      {Token("not json govcloud"), "CLOUD"},
      {"h.!!notbase64!!.s", "CLOUD"},
  };
  for (const auto& c : cases) EXPECT_EQ(QVSEnvironmentFromVantrelAuthToken(c.token), c.want) << c.token;
}

class ConnectorMigrationTest : public testsupport::LegacyStoreTest {
 protected:
  // Just remembers the row; nothing reaches a database until BuildBefore. nullopt is stored as
  // NULL and "" as an empty text, two cases that the steps both have to take as a column without
  // content.
  void AddConnector(int64_t id, std::string_view kind, std::optional<std::string> auth,
                    std::optional<std::string> config) {
    rows_.push_back({id, std::string(kind), std::move(auth), std::move(config)});
  }
  // The connectors inserted into a database left just before `version`.
  void BuildBefore(std::string_view version) {
    BuildAt(Before(version), "");
    // The rows go in through a plain SQLite connection, because opening the store would already
    // run the steps before the rows are there.
    auto db = sql::OpenSQLite(Config().DatabasePath);
    ASSERT_TRUE(db);
    for (const auto& r : rows_) {
      sql::Value auth = r.auth ? sql::Value(*r.auth) : sql::Value();
      sql::Value conf = r.config ? sql::Value(*r.config) : sql::Value();
      auto ins = (*db)->ExecRC("INSERT INTO Connectors (ID, AppConnectorID, Name, Auth, Config) VALUES (?, ?, ?, ?, ?)",
                               {r.id, r.kind, util::Sprintf("c%d", r.id), auth, conf});
      ASSERT_TRUE(ins) << ins.error().Message();
    }
    (*db)->Close();
  }
  std::string Column(sql::DBAccess& db, std::string_view column, int64_t id) {
    auto v = testsupport::Texts(db, util::Sprintf("SELECT coalesce(%s, '<null>') FROM Connectors WHERE ID = ?", column),
                                {id});
    return v.empty() ? "<none>" : v.front();
  }
  vxjson::JSONObject Object(std::string_view text) {
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(text, o)) << text;
    return o;
  }
  // The value of a sealed field, as the connector store reads it.
  vxjson::JSONValue Opened(const vxjson::JSONObject& o, std::string_view key) {
    auto value = OpenConnectorSecret(key_, o.AsString(key));
    EXPECT_TRUE(value) << key << ": " << o.AsString(key);
    return value.value_or(vxjson::JSONValue());
  }

  struct Row {
    int64_t id;
    std::string kind;
    std::optional<std::string> auth, config;
  };
  std::vector<Row> rows_;
};

TEST_F(ConnectorMigrationTest, SecretFieldsStoredInClearAreSealed) {
  // Sealed bare, as older versions did.
  const std::string sealed_password = *encryption::EncryptToHex(key_, "pw");
  // Digits matter here: once opened, this text parses as a JSON number, so a step that took any
  // parsable JSON for the current form would pass over it.
  const std::string sealed_digits = *encryption::EncryptToHex(key_, "123456");
  // Already in the current form.
  const std::string sealed_json = *encryption::EncryptJSONValue(key_, vxjson::JSONValue("pw9"));
  AddConnector(1, "GenericHTTP-v1", R"({"type":"TOKEN","authToken":"tok","authTokenHeader":"X<&>"})",
               R"({"tenantID":"t1","n":1.50,"m":100,"e":2E3})");
  AddConnector(2, "GenericHTTP-v1", R"({"authToken":"","type":"TOKEN"})", R"({"tenantID":7})");
  // Rows 3 and 4 pair a good column that has something to seal with one that does not parse. The
  // good column has to stay as it was too, since the step skips the whole connector.
  AddConnector(3, "GenericHTTP-v1", R"({"authToken":"tok3"})", "not json");
  AddConnector(4, "GenericHTTP-v1", "{not json", R"({"tenantID":"t4"})");
  AddConnector(5, "crowdstrike-v1", R"({"type":"OAUTH2","clientID":"id","clientSecret":"older-form"})", "{}");
  AddConnector(6, "GenericHTTP-v1", R"({"type":"BASIC","username":"u","password":")" + sealed_password + "\"}", "");
  AddConnector(7, "GenericHTTP-v1", std::nullopt, std::nullopt);
  AddConnector(8, "crowdstrike-v1", R"({"clientSecret":")" + sealed_digits + "\"}", "{}");
  AddConnector(9, "GenericHTTP-v1", R"({"password":")" + sealed_json + "\"}", "");
  // A secret in clear that looks like a number; it does not open under the key, so it is sealed as
  // the JSON string "123".
  AddConnector(10, "GenericHTTP-v1", R"({"authToken":"123"})", "");
  BuildBefore("141.0.0");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();

  // Other keys kept, rewritten in key order with "<", ">", "&" escaped and
  // numbers through double precision.
  auto auth1 = Object(Column(db, "Auth", 1));
  EXPECT_EQ(Opened(auth1, "authToken"), "tok");
  // The sealed text is read back from the row and put into the expected value, so the comparison
  // pins the bytes around it without having to foresee the ciphertext.
  EXPECT_EQ(Column(db, "Auth", 1), R"({"authToken":")" + auth1.AsString("authToken") +
                                       R"(","authTokenHeader":"X\u003c\u0026\u003e","type":"TOKEN"})");
  auto conf1 = Object(Column(db, "Config", 1));
  EXPECT_EQ(Opened(conf1, "tenantID"), "t1");
  EXPECT_EQ(Column(db, "Config", 1), R"({"e":2000,"m":100,"n":1.5,"tenantID":")" + conf1.AsString("tenantID") + "\"}");

  // Nothing to seal, or a connector whose other column is not JSON: not written.
  EXPECT_EQ(Column(db, "Auth", 2), R"({"authToken":"","type":"TOKEN"})");
  EXPECT_EQ(Column(db, "Config", 2), R"({"tenantID":7})");
  EXPECT_EQ(Column(db, "Auth", 3), R"({"authToken":"tok3"})");
  EXPECT_EQ(Column(db, "Config", 3), "not json");
  EXPECT_EQ(Column(db, "Auth", 4), "{not json");
  EXPECT_EQ(Column(db, "Config", 4), R"({"tenantID":"t4"})");

  // A client secret in its older form (any text that does not open under the
  // key) is sealed as it stands; one sealed bare is sealed again in the
  // current form, so a secret of digits stays a text; one already in the
  // current form stays as it is.
  auto auth5 = Object(Column(db, "Auth", 5));
  EXPECT_EQ(Opened(auth5, "clientSecret"), vxjson::JSONValue("older-form"));
  EXPECT_EQ(auth5.AsString("clientID"), "id");
  auto auth6 = Object(Column(db, "Auth", 6));
  // Shows that the bare form was replaced and not merely still readable; the next line then checks
  // that the secret survived.
  EXPECT_NE(auth6.AsString("password"), sealed_password);
  EXPECT_EQ(Opened(auth6, "password"), vxjson::JSONValue("pw"));
  EXPECT_EQ(Opened(Object(Column(db, "Auth", 8)), "clientSecret"), vxjson::JSONValue("123456"));
  // Compared as raw text, because a field sealed a second time would still open to the same secret
  // and go unnoticed.
  EXPECT_EQ(Column(db, "Auth", 9), R"({"password":")" + sealed_json + "\"}");
  EXPECT_EQ(Column(db, "Auth", 7), "<null>");
  // A secret that reads as another JSON value stays a text.
  EXPECT_EQ(Opened(Object(Column(db, "Auth", 10)), "authToken"), vxjson::JSONValue("123"));

  // The store's decrypting read opens what the step wrote.
  store->SetSensitiveFieldsFunc([](const std::string&) {
    // The first list names fields of Auth and the second fields of Config, the same four that the
    // step seals.
    return SensitiveFields{{"authToken", "clientSecret", "password"}, {"tenantID"}};
  });
  struct Want {
    int64_t id;
    std::string auth, config;
  };
  const Want wants[] = {
      {1, R"({"authToken":"tok","authTokenHeader":"X<&>","type":"TOKEN"})", R"({"e":2000,"m":100,"n":1.5,"tenantID":"t1"})"},
      {6, R"({"password":"pw","type":"BASIC","username":"u"})", ""},
      {8, R"({"clientSecret":"123456"})", "{}"},
  };
  for (const auto& w : wants) {
    ASSERT_TRUE(db.ExecRC("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('connector', ?, '')",
                          {std::to_string(w.id)}));
    auto c = store->GetDecryptedConnector(w.id);
    ASSERT_TRUE(c) << c.error().Message();
    // MustEncode ends its text with a newline and, as "X<&>" shows, does not escape HTML
    // characters, unlike the form the step stores.
    EXPECT_EQ(vxjson::MustEncode(c->Auth), w.auth + "\n") << w.id;
    EXPECT_EQ(c->Config.IsNull() ? "" : vxjson::MustEncode(c->Config), w.config.empty() ? "" : w.config + "\n") << w.id;
  }
}

TEST_F(ConnectorMigrationTest, ContentServiceConnectorsGetTheirEnvironment) {
  const std::string gov = Token(R"({"aud":["x","https://api.govcloud.vantrel.example"]})");
  const std::string cloud = Token(R"({"aud":"https://api.vantrel.example"})");
  AddConnector(10, "vantrel-v1", R"({"authToken":")" + gov + "\"}", std::nullopt);
  AddConnector(11, "vantrel-v1", R"({"authToken":"opaque"})", R"({"a":1})");
  // The spaces around the key would reveal a rewrite: the value is already right, so the text has
  // to come through unchanged.
  AddConnector(12, "vantrel-v1", std::nullopt, R"({ "qvsEnvironment" : "CLOUD" })");
  AddConnector(13, "vantrel-v1", R"({"authToken":")" + cloud + "\"}", R"({"qvsEnvironment":"GOVCLOUD"})");
  // Carries a GOVCLOUD token but another AppConnectorID, so the query passes over it and Config
  // stays {}.
  AddConnector(14, "crowdstrike-v1", R"({"authToken":")" + gov + "\"}", "{}");
  // An unreadable Auth still ends in CLOUD, while in the next row the broken Config keeps the step
  // from writing.
  AddConnector(15, "vantrel-v1", "not json", "");
  AddConnector(16, "vantrel-v1", R"({"authToken":5})", "broken");
  // The token is sealed by the step before and opened again to read it.
  BuildBefore("141.0.0");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  EXPECT_EQ(Opened(Object(Column(db, "Auth", 10)), "authToken"), vxjson::JSONValue(gov));
  EXPECT_EQ(Column(db, "Config", 10), R"({"qvsEnvironment":"GOVCLOUD"})");
  EXPECT_EQ(Column(db, "Config", 11), R"({"a":1,"qvsEnvironment":"CLOUD"})");
  EXPECT_EQ(Column(db, "Config", 12), R"({ "qvsEnvironment" : "CLOUD" })");
  EXPECT_EQ(Column(db, "Config", 13), R"({"qvsEnvironment":"CLOUD"})");
  EXPECT_EQ(Column(db, "Config", 14), "{}");
  EXPECT_EQ(Column(db, "Config", 15), R"({"qvsEnvironment":"CLOUD"})");
  EXPECT_EQ(Column(db, "Config", 16), "broken");
}

// A token still in clear when the step runs (it does not open under the
// key) is read as it stands.
TEST_F(ConnectorMigrationTest, TokenInClearIsReadAsItStands) {
  // Starting just before 143.0.0 leaves out the sealing step, so the token reaches the environment
  // step in clear.
  AddConnector(20, "vantrel-v1", R"({"authToken":")" + Token(R"({"aud":"govcloud"})") + "\"}", "{}");
  // A token sealed as its bare text opens as well.
  AddConnector(21, "vantrel-v1",
               R"({"authToken":")" + *encryption::EncryptToHex(key_, Token(R"({"aud":"govcloud"})")) + "\"}", "{}");
  BuildBefore("143.0.0");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Column(store->DB(), "Config", 20), R"({"qvsEnvironment":"GOVCLOUD"})");
  EXPECT_EQ(Column(store->DB(), "Config", 21), R"({"qvsEnvironment":"GOVCLOUD"})");
}

TEST_F(ConnectorMigrationTest, ProxyOfTheTextOneIsCleared) {
  AddConnector(30, "GenericHTTP-v1", std::nullopt, R"({"transport":{"proxy":"1","timeout":5}})");
  AddConnector(31, "GenericHTTP-v1", std::nullopt, R"({"transport":{"proxy":1}})");
  AddConnector(32, "GenericHTTP-v1", std::nullopt, R"({"transport":{"proxy":"http://proxy:3128"}})");
  AddConnector(33, "GenericHTTP-v1", std::nullopt, "not json");
  AddConnector(34, "GenericHTTP-v1", std::nullopt, std::nullopt);
  BuildBefore("144.0.0");
  // Set up before the store opens, since the step logs during MustOpen.
  testing::LogCapture log;
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  EXPECT_EQ(Column(db, "Config", 30), R"({"transport":{"proxy":"","timeout":5}})");
  EXPECT_EQ(Column(db, "Config", 31), R"({"transport":{"proxy":1}})");
  EXPECT_EQ(Column(db, "Config", 32), R"({"transport":{"proxy":"http://proxy:3128"}})");
  EXPECT_EQ(Column(db, "Config", 33), "not json");
  EXPECT_EQ(Column(db, "Config", 34), "<null>");
  // One of the five rows holds the text "1", and the count in the message must agree.
  EXPECT_THAT(log.Matching("cleared invalid transport.proxy on 1 connector(s)"), SizeIs(1));
}

// The step runs but changes no row, and its message depends on a count above zero.
TEST_F(ConnectorMigrationTest, NoProxyToClearLogsNothing) {
  AddConnector(40, "GenericHTTP-v1", std::nullopt, R"({"transport":{"proxy":""}})");
  BuildBefore("144.0.0");
  testing::LogCapture log;
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(log.Matching("cleared invalid transport.proxy"), IsEmpty());
}

}  // namespace connectors_migration_test
}  // namespace tavrin::sensordb
