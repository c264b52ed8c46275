/*
 * Checks how intel policies, API connectors and intel sources in an older database turn into file
 * collections, connectors and file sources when the store is upgraded. The fixture fills a
 * database stopped ahead of the conversion. A test then either opens the store, which runs the
 * remaining upgrade steps, or stops right after the conversion and reads the tables through a raw
 * handle. Secrets are sealed under the fixture's key, so the helpers open them before comparing.
 * The legacy rows must be in place before the upgrade starts, because the conversion reads them
 * once and then drops their tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connectors/shared-libs/encryption/encryption.h"
#include "lib/vxjson/codec.h"
#include "sensordb/datamigrations.h"
#include "sensordb/testsupport/legacy.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace intel_migration_test {  // named: the test sources share unity batches

namespace encryption = connectors::shared_libs::encryption;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

TEST(CrowdStrikeRegionTest, BaseURLOfTheRegion) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "https://api.crowdstrike.com"},
      {"  ", "https://api.crowdstrike.com"},
      {"US1", "https://api.crowdstrike.com"},
      {"us2", "https://api.us-2.crowdstrike.com"},
      {" eU1\t", "https://api.eu-1.crowdstrike.com"},
      {"usgov1", "https://api.laggar.gcw.crowdstrike.com"},
      {"USGOV2", "https://api.us-gov-2.crowdstrike.mil"},
      {" https://falcon.example/api ", "https://falcon.example/api"},
      {"http://proxy.example", "http://proxy.example"},
      {"HTTPS://upper.example", "https://api.crowdstrike.com"},
      {"mars", "https://api.crowdstrike.com"},
  };
  for (const auto& [region, want] : cases) EXPECT_EQ(CrowdStrikeRegionToBaseURL(region), want) << region;
}

// Intel policies, API connectors and intel sources as an older server left
// them, just before the step that turns the policies into collections.
class IntelMigrationTest : public testsupport::LegacyStoreTest {
 protected:
  // Builds the store at a version ahead of 133.0.0 and adds the rows the tests share: files 1 and
  // 2 in the intel file store, policy p1 with 40 indicators and p2 with none. The caller's
  // statements run after these, so they can refer to those IDs and must not insert them again. The
  // StoreID is looked up by name, so a store without an 'intel' row would get no files, and no
  // error either.
  void BuildLegacy(std::string_view statements) {
    BuildAt(Before("133.0.0"), std::string(R"sql(
INSERT INTO File (ID, StoreID, Name, Desc) SELECT 1, ID, 'feed-1', '' FROM FileStore WHERE Name = 'intel';
INSERT INTO File (ID, StoreID, Name, Desc) SELECT 2, ID, 'feed-2', '' FROM FileStore WHERE Name = 'intel';
INSERT INTO IntelPolicy (ID, Name, NumberOfIndicators, CreatedBy, UpdatedBy) VALUES (1, 'p1', 40, 'u', 'u'),
  (2, 'p2', 0, 'u', 'u');
)sql") + std::string(statements));
  }
  // Through the conversion only, so that what it wrote is seen before the
  // later connector steps.
  std::unique_ptr<sql::SQLiteDB> ThroughConversion() {
    // The bound 135.0.0 lets the conversion run, which is step 134.0.0, and holds back what
    // follows it. The empty statement text adds no rows; this call just moves the store from
    // BuildLegacy forward, so BuildLegacy has to come first.
    BuildAt(Before("135.0.0"), "");
    return Raw();
  }

  std::vector<std::string> Texts(sql::DBAccess& db, std::string_view q, const sql::Args& args = {}) {
    // The qualifier is needed: inside the class a bare Texts finds this member first and would
    // call itself without end.
    return testsupport::Texts(db, q, args);
  }
  std::string Text(sql::DBAccess& db, std::string_view q, const sql::Args& args = {}) {
    // For queries that should give one row. Another row count comes back as a text such as "<0
    // rows>", so the comparison in the test fails with a readable value instead of reading a
    // missing element.
    auto v = Texts(db, q, args);
    return v.size() == 1 ? v.front() : "<" + std::to_string(v.size()) + " rows>";
  }
  // The secret a stored field holds; it must be in the secret-field form.
  std::string Opened(const std::string& stored) {
    // Decrypts the field as a sealed JSON value and accepts nothing but a string inside. A secret
    // stored in the clear, or sealed as a number, fails the expectation and also yields "<not
    // sealed>", so the caller's comparison fails too.
    auto v = encryption::DecryptJSONValue(key_, stored);
    EXPECT_TRUE(v && v->string_if()) << stored;
    return v && v->string_if() ? *v->string_if() : "<not sealed>";
  }
  // The Auth of the connector that feeds the source of that alias, with
  // every secret field opened.
  std::string OpenedAuth(sql::DBAccess& db, std::string_view alias) {
    vxjson::JSONObject auth;
    // The alias is the way in because the connectors get new IDs and names in the conversion,
    // while the tests know which alias each source ends up with.
    const std::string text = Text(db, "SELECT c.Auth FROM Connectors c JOIN FileSource s ON s.ConnectorID = c.ID "
                                      "WHERE s.Alias = ?",
                                  {std::string(alias)});
    EXPECT_TRUE(vxjson::Decode(text, auth)) << text;
    // These are the secret keys that the connector kinds in these tests use. A kind that keeps a
    // secret under another key needs it added here, or the comparison would see the sealed text.
    // Missing and empty fields are left as they are, so an absent token stays visible as absent.
    for (const char* field : {"authToken", "clientSecret", "password"})
      if (const auto* v = auth.Find(field); v && v->string_if() && !v->string_if()->empty())
        auth.Set(field, vxjson::JSONValue(Opened(*v->string_if())));
    // The object is encoded again after opening, so callers compare against compact JSON, not
    // against the bytes in the table.
    return EncodeStoredObject(auth).value_or("<unencodable>");
  }
};

// Takes one mixed set of sources through the whole upgrade: 10 and 11 share a connector, 12 has
// its own, 20 and 21 are uploads of one file, and 22 has neither. Because the store is opened
// fully, the values checked here have also passed the steps that come after the conversion.
TEST_F(IntelMigrationTest, SourcesBecomeFileSourcesOfTheirPolicysCollection) {
  // The directory holds a file, so the check at the end also proves that the removal copes with a
  // directory that is not empty.
  const std::filesystem::path legacy_dir = dir_ / "file-processor" / "zeek" / "intel";
  std::filesystem::create_directories(legacy_dir);
  std::ofstream(legacy_dir / "old.dat") << "x";
  BuildLegacy(R"sql(
INSERT INTO APIConnectors (ID, Name, Description, Type, Config, CreatedBy, UpdatedBy) VALUES
  (1, 'falcon', 'the falcon feed', 'CROWDSTRIKE', '{"crowdStrike":{}}', 'u', 'u'),
  (2, 'portal', NULL, 'VANTREL', '{"vantrel":{}}', 'u', 'u');
INSERT INTO Intel (ID, IntelPolicyID, Name, Description, Enabled, NumberOfIndicators, ConnectionID, Interval, FileID,
                   CreatedBy, UpdatedBy) VALUES
  (10, 1, 'feeds', 'first', 1, 12, 1, 3600, 1, 'alice', 'bob'),
  (11, 2, 'feeds', '', 0, 0, 1, NULL, NULL, 'carol', 'carol'),
  (12, 1, '', '', 1, 0, 2, NULL, NULL, 'u', 'u'),
  (20, 1, 'up', 'uploaded', 1, 5, NULL, NULL, 2, 'dave', 'dave'),
  (21, 2, '', '', 0, 0, NULL, NULL, 2, 'u', 'u'),
  (22, 1, 'idle', '', 0, 0, NULL, NULL, NULL, 'u', 'u');
INSERT INTO IntelErrors (IntelID, Error) VALUES (10, 'older'), (10, 'latest'), (20, 'upload failed');
INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('intel', '10', 't1'), ('intel', '11', 't2'),
  ('intel', '20', 't1'), ('intel_policy', '1', 't1'), ('intel_policy', '2', ''), ('api_connector', '1', ''), ('api_connector', '2', '');
)sql");
  // Must exist before the store is opened, since the message about source 22 is logged during the
  // upgrade.
  testing::LogCapture log;
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();

  // The two sources of one old connector share one new connector, numbered
  // per application; the connector takes its first source's tenant, which
  // the old connectors' tenancy rows (same numbers) do not displace.
  EXPECT_THAT(Texts(db, "SELECT ID || ':' || AppConnectorID || ':' || Name || ':' || coalesce(Description, '<null>') || "
                        "':' || CreatedBy FROM Connectors ORDER BY ID"),
              ElementsAre("1:crowdstrike-v1:CrowdStrike 1 (Migrated):the falcon feed:alice",
                          "2:vantrel-v1:Vantrel 1 (Migrated):<null>:u"));
  // Connector 1 gets t1 from source 10, although source 11, which shares it, belongs to t2. Source
  // 12 has no tenancy row, so connector 2 ends up with the empty tenant.
  EXPECT_THAT(Texts(db, "SELECT ResourceID || ':' || TenantID FROM ResourceTenant WHERE ResourceType = 'connector' "
                        "ORDER BY ResourceID"),
              ElementsAre("1:t1", "2:"));

  // Aliases: the name, the name and the ID once it is taken, "Intel <ID>"
  // for a nameless connector-fed source; uploads always carry their ID.
  EXPECT_THAT(Texts(db, "SELECT s.Alias || '|' || s.Name || '|' || s.Type || '|' || s.Description || '|' || s.Enabled "
                        "|| '|' || coalesce(s.ConnectorID, '-') || '|' || coalesce(s.Interval, '-') || '|' || "
                        "coalesce(s.FileID, '-') || '|' || coalesce(s.Metadata, '-') || '|' || s.CreatedBy || '|' || "
                        "s.UpdatedBy || '|' || c.Name || '|' || t.TenantID FROM FileSource s JOIN "
                        "FileCollection_FileSource l ON l.FileSourceID = s.ID JOIN FileCollection c ON c.ID = "
                        "l.FileCollectionID JOIN ResourceTenant t ON t.ResourceType = 'file_source' AND t.ResourceID "
                        "= CAST(s.ID AS TEXT) ORDER BY s.ID"),
              ElementsAre(R"(feeds|bro_intel.dat|intel|first|1|1|3600|1|{"numberOfIndicators":12}|alice|bob|p1|t1)",
                          "feeds_11|bro_intel.dat|intel||0|1|-|-|-|carol|carol|p2|t2",
                          "Intel 12|bro_intel.dat|intel||1|2|-|-|-|u|u|p1|",
                          R"(up_20|bro_intel.dat|intel|uploaded|1|-|-|2|{"numberOfIndicators":5}|dave|dave|p1|t1)",
                          "Intel_21|bro_intel.dat|intel||0|-|-|2|-|u|u|p2|"));
  // The connector data row exists even where there is nothing to configure: a Vantrel source and
  // an upload both get an empty object.
  EXPECT_THAT(Texts(db, "SELECT s.Alias || ':' || d.Data FROM FileSourceData d JOIN FileSource s ON s.ID = "
                        "d.FileSourceID WHERE s.Alias IN ('Intel 12', 'up_20') ORDER BY s.ID"),
              ElementsAre("Intel 12:{}", "up_20:{}"));
  // The latest error of each source comes along.
  EXPECT_THAT(Texts(db, "SELECT s.Alias || ':' || e.Message FROM FileSourceErrors e JOIN FileSource s ON s.ID = "
                        "e.FileSourceID ORDER BY s.ID"),
              ElementsAre("feeds:latest", "up_20:upload failed"));
  // A collection gets the largest count of the intel policies it came from.
  EXPECT_THAT(Texts(db, "SELECT Name || ':' || coalesce(Metadata, '-') FROM FileCollection ORDER BY Name"),
              ElementsAre(R"(p1:{"numberOfIndicators":40})", "p2:-"));
  // A source with neither a connector nor a file has nothing to become.
  EXPECT_THAT(log.Matching("Intel 22 \"idle\" has neither"), SizeIs(1));

  // The legacy tables, their tenancy rows and the old intel directory go.
  EXPECT_THAT(Texts(db, "SELECT name FROM sqlite_master WHERE name IN ('Intel', 'IntelPolicy', 'IntelErrors', "
                        "'IntelPolicyErrors', 'APIConnectors')"),
              IsEmpty());
  // Connector tenancy rows are stored under 'connector', so the removal of the old types has to go
  // by type; the numbers overlap, as with api_connector 1 and connector 1.
  EXPECT_THAT(Texts(db, "SELECT ResourceType FROM ResourceTenant WHERE ResourceType IN ('intel', 'intel_policy', "
                        "'api_connector')"),
              IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(legacy_dir));
}

// What each old connector kind becomes: the connector's configuration and
// authentication and the source's connector data.
TEST_F(IntelMigrationTest, OldConnectorKindsBecomeConnectorInstances) {
  // Sealed as bare text in hex, the form the connector framework uses, so that s4 shows the secret
  // being opened and sealed anew as a JSON value.
  const std::string cs_secret = *encryption::EncryptToHex(key_, "cs-secret");
  // Source N uses connector N and is named sN, so each alias below stands for exactly one old
  // configuration. Nothing is shared, and a wrong result points at its own kind.
  BuildLegacy(util::Sprintf(R"sql(
INSERT INTO APIConnectors (ID, Name, Type, Config, CreatedBy, UpdatedBy) VALUES
  (1, 'v-bearer', 'VANTREL', '{"vantrel":{"headers":[{"key":"X","values":["y"]},
    {"key":"Authorization","values":["Bearer tok-1"]},{"key":"Authorization","values":["Bearer second"]}]}}', 'u', 'u'),
  (2, 'v-raw', 'VANTREL', '{"vantrel":{"headers":[{"key":"Authorization","values":["raw-token"]}]}}', 'u', 'u'),
  (3, 'v-none', 'VANTREL', '{"vantrel":{"headers":[{"key":"Authorization","values":[7]},{"key":"Authorization",
    "values":["Bearer late"]}]}}', 'u', 'u'),
  (4, 'cs-eu', 'CROWDSTRIKE', '{"crowdStrike":{"region":" eu1 ","threatType":["a",5,"b"],
    "auth":{"clientID":"cid","clientSecretEncrypted":"%s","endpoint":""}}}', 'u', 'u'),
  (5, 'cs-url', 'CROWDSTRIKE', '{"crowdStrike":{"region":"https://falcon.example","include3DayFileHash":false,
    "threatType":"all"}}', 'u', 'u'),
  (6, 'web-both', 'WEB', '{"web":{"url":"https://feed.example/x?a=1&b=2","method":"GET","headers":{"H":"v"},
    "auth":{"basic":{"username":"wu","encrypted":"pw"},"oauth2":{"clientID":"o","clientSecretEncrypted":"s",
    "endpoint":"https://t.example"}}}}', 'u', 'u'),
  (7, 'web-plain', 'WEB', '{"web":{"url":"https://feed.example/y"}}', 'u', 'u'),
  (8, 'web-empty-auth', 'WEB', '{"web":{"method":"POST","auth":{}}}', 'u', 'u');
INSERT INTO Intel (ID, IntelPolicyID, Name, ConnectionID, CreatedBy, UpdatedBy) VALUES
  (1, 1, 's1', 1, 'u', 'u'), (2, 1, 's2', 2, 'u', 'u'), (3, 1, 's3', 3, 'u', 'u'), (4, 1, 's4', 4, 'u', 'u'),
  (5, 1, 's5', 5, 'u', 'u'), (6, 1, 's6', 6, 'u', 'u'), (7, 1, 's7', 7, 'u', 'u'), (8, 1, 's8', 8, 'u', 'u');
)sql",
                            cs_secret));
  auto raw = ThroughConversion();
  ASSERT_NE(raw, nullptr);
  sql::Database& db = *raw;
  // The part of the token login that does not depend on the header. It has no braces, so a case
  // can put an authToken in front of it, or leave it out as s3 does.
  const std::string token = R"("authTokenHeader":"Authorization","authTokenScheme":"Bearer","type":"TOKEN")";
  // The source data of a CrowdStrike connector, with two slots: first hash_md5, then threat_types.
  // The other values are the same for s4 and s5, which set none of them.
  const std::string cs_data =
      R"({"actors":[],"domain":true,"email_address":true,"filename":true,"hash_md5":%s,"hash_sha256":false,)"
      R"("intelFields":["meta.url","meta.do_notice","meta.confidence","meta.kill_chain","meta.reports"],)"
      R"("ip_address":true,"ip_address_block":true,"malware_families":"","maxDays":90,"publishedDays":30,)"
      R"("targets":[],"threat_types":%s,"url":true,"username":true,"x509_subject":false})";
  // Config and data are compared as exact stored text, so key order and escapes count. Auth is
  // compared after its secrets are opened, except for the marker "<NO_AUTH>", which the loop
  // handles on its own.
  struct Case {
    std::string alias, app, config, auth, data;
  };
  // In s3 the first Authorization value is the number 7, so there is no token, and the later
  // "Bearer late" is not used instead. In s4 " eu1 " is trimmed, the 5 drops out of ["a",5,"b"],
  // and the empty endpoint becomes "/oauth2/token". In s5 include3DayFileHash false turns hash_md5
  // off, and a threatType that is no list gives an empty one. For web connectors a missing url or
  // method is written as null, and an empty auth object counts as no login.
  const Case cases[] = {
      // The first "Authorization" header decides, without its scheme.
      {"s1", "vantrel-v1", "{}", R"({"authToken":"tok-1",)" + token + "}", "{}"},
      {"s2", "vantrel-v1", "{}", R"({"authToken":"raw-token",)" + token + "}", "{}"},
      {"s3", "vantrel-v1", "{}", "{" + token + "}", "{}"},
      {"s4", "crowdstrike-v1", R"({"baseURL":"https://api.eu-1.crowdstrike.com"})",
       R"({"clientID":"cid","clientSecret":"cs-secret","grantTypes":[],"scopes":[],"tokenURL":"/oauth2/token",)"
       R"("type":"OAUTH2"})",
       util::Sprintf(cs_data, "true", R"(["a","b"])")},
      {"s5", "crowdstrike-v1", R"({"baseURL":"https://falcon.example"})", "{}",
       util::Sprintf(cs_data, "false", "[]")},
      // Both logins: both sets of keys, the type of the second.
      {"s6", "GenericHTTP-v1",
       R"({"client":{"headers":{"H":"v"}},"fileUrl":"https://feed.example/x?a=1\u0026b=2","method":"GET"})",
       R"({"clientID":"o","clientSecret":"s","grantTypes":[],"password":"pw","scopes":[],)"
       R"("tokenURL":"https://t.example","type":"OAUTH2","username":"wu"})",
       R"({"fileUrl":"https://feed.example/x?a=1\u0026b=2","headers":{"H":"v"},"method":"GET"})"},
      {"s7", "GenericHTTP-v1", R"({"fileUrl":"https://feed.example/y","method":null})", "<NO_AUTH>",
       R"({"fileUrl":"https://feed.example/y","method":null})"},
      {"s8", "GenericHTTP-v1", R"({"fileUrl":null,"method":"POST"})", "<NO_AUTH>",
       R"({"fileUrl":null,"method":"POST"})"},
  };
  for (const auto& c : cases) {
    // Names the alias in each failure, as the same checks run for all eight cases.
    SCOPED_TRACE(c.alias);
    const sql::Args alias = {c.alias};
    EXPECT_EQ(Text(db, "SELECT c.AppConnectorID FROM Connectors c JOIN FileSource s ON s.ConnectorID = c.ID WHERE "
                       "s.Alias = ?",
                   alias),
              c.app);
    EXPECT_EQ(Text(db, "SELECT c.Config FROM Connectors c JOIN FileSource s ON s.ConnectorID = c.ID WHERE s.Alias = ?",
                   alias),
              c.config);
    // This text is compared as stored, with the space after its colon. OpenedAuth would encode it
    // again in compact form and lose that space.
    if (c.auth == "<NO_AUTH>")
      EXPECT_EQ(Text(db, "SELECT c.Auth FROM Connectors c JOIN FileSource s ON s.ConnectorID = c.ID WHERE s.Alias = ?",
                     alias),
                R"({"type": "NO_AUTH"})");
    else
      EXPECT_EQ(OpenedAuth(db, c.alias), c.auth);
    EXPECT_EQ(Text(db, "SELECT d.Data FROM FileSourceData d JOIN FileSource s ON s.ID = d.FileSourceID WHERE s.Alias = ?",
                   alias),
              c.data);
  }
}

// The copied client secrets and passwords, and the token, are stored in the
// secret-field form from the first write on, and the later encryption step
// leaves them as they are.
TEST_F(IntelMigrationTest, CopiedSecretsAreSealedFromTheFirstWrite) {
  // The connector framework seals its "...Encrypted" fields as the bare text
  // under the secrets key; a value in the current form stays byte for byte;
  // anything else is taken as the secret itself.
  const std::string bare = *encryption::EncryptToHex(key_, "123");
  // This one is already in the form the connectors use, so the conversion has to copy it
  // unchanged. Sealing it a second time would leave a secret that opens to another sealed text.
  const std::string current = *encryption::EncryptJSONValue(key_, vxjson::JSONValue("web-secret"));
  BuildLegacy(util::Sprintf(R"sql(
INSERT INTO APIConnectors (ID, Name, Type, Config, CreatedBy, UpdatedBy) VALUES
  (1, 'cs', 'CROWDSTRIKE', '{"crowdStrike":{"auth":{"clientID":"cid","clientSecretEncrypted":"%s"}}}', 'u', 'u'),
  (2, 'web', 'WEB', '{"web":{"url":"u","auth":{"basic":{"username":"wu","encrypted":"in-clear"},
    "oauth2":{"clientID":"o","clientSecretEncrypted":"%s"}}}}', 'u', 'u'),
  (3, 'portal', 'VANTREL', '{"vantrel":{"headers":[{"key":"Authorization","values":["Bearer tok-secret"]}]}}', 'u',
   'u');
INSERT INTO Intel (ID, IntelPolicyID, Name, ConnectionID, CreatedBy, UpdatedBy) VALUES
  (1, 1, 'cs', 1, 'u', 'u'), (2, 1, 'web', 2, 'u', 'u'), (3, 1, 'portal', 3, 'u', 'u');
)sql",
                            bare, current));
  // Kept outside the block so that the stored texts outlive the raw handle and can be compared
  // after the rest of the upgrade.
  std::vector<std::string> auths;
  {
    auto raw = ThroughConversion();
    ASSERT_NE(raw, nullptr);
    auths = Texts(*raw, "SELECT Auth FROM Connectors ORDER BY ID");
    ASSERT_THAT(auths, SizeIs(3));
    // Looks at the stored text before anything is opened: the password and the token were in the
    // clear in the old rows and must not reach the new table that way.
    for (const auto& a : auths) {
      EXPECT_THAT(a, ::testing::Not(HasSubstr("in-clear")));
      EXPECT_THAT(a, ::testing::Not(HasSubstr("tok-secret")));
    }
    // The secret "123" would also read as a JSON number. It has to come back as the string "123",
    // which shows that the bare text is wrapped as a string and not parsed.
    EXPECT_EQ(OpenedAuth(*raw, "cs"),
              R"({"clientID":"cid","clientSecret":"123","grantTypes":[],"scopes":[],"tokenURL":"/oauth2/token",)"
              R"("type":"OAUTH2"})");
    EXPECT_THAT(OpenedAuth(*raw, "web"), HasSubstr(R"("clientSecret":"web-secret")"));
    EXPECT_THAT(OpenedAuth(*raw, "web"), HasSubstr(R"("password":"in-clear")"));
    EXPECT_THAT(OpenedAuth(*raw, "portal"), HasSubstr(R"("authToken":"tok-secret")"));
    // Connector 2 is the web one, at index 1 in ID order. Its sealed secret must appear with the
    // same bytes, not merely open to the same value.
    EXPECT_THAT(auths[1], HasSubstr(current));
    // The raw handle is closed before the store is opened again on the same database.
    raw->Close();
  }
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  // Compares the sealed texts, not the opened secrets, so a later step that seals a value again
  // and changes its text is caught even if the secret stays the same.
  EXPECT_EQ(Texts(store->DB(), "SELECT Auth FROM Connectors ORDER BY ID"), auths);
}

// Taken aliases and connector names are made unique rather than failing
// the insert and losing the source.
TEST_F(IntelMigrationTest, TakenAliasesAndConnectorNamesAreAvoided) {
  // Each first choice is blocked, and one second choice as well. For source 11 both "feeds" and
  // "feeds_11" are taken, which leads to "feeds_11_2"; upload 20 finds "up_20" taken and becomes
  // "up_20_20". The connector already there differs from the generated name in case alone, yet
  // number 1 counts as used, so the new one gets 2.
  BuildLegacy(R"sql(
INSERT INTO Connectors (ID, AppConnectorID, Name) VALUES (50, 'crowdstrike-v1', 'crowdstrike 1 (migrated)');
INSERT INTO FileSource (ID, Alias, Name, Type, CreatedBy, UpdatedBy) VALUES (60, 'feeds', 'n', 'input', 'u', 'u'),
  (61, 'feeds_11', 'n', 'input', 'u', 'u'), (62, 'up_20', 'n', 'input', 'u', 'u');
INSERT INTO APIConnectors (ID, Name, Type, Config, CreatedBy, UpdatedBy) VALUES
  (1, 'falcon', 'CROWDSTRIKE', '{"crowdStrike":{}}', 'u', 'u');
INSERT INTO Intel (ID, IntelPolicyID, Name, ConnectionID, FileID, CreatedBy, UpdatedBy) VALUES
  (11, 1, 'feeds', 1, NULL, 'u', 'u'), (20, 2, 'up', NULL, 1, 'u', 'u');
)sql");
  auto raw = ThroughConversion();
  ASSERT_NE(raw, nullptr);
  // The rows put in beforehand have the type 'input', so this filter leaves the converted sources.
  EXPECT_THAT(Texts(*raw, "SELECT Alias FROM FileSource WHERE Type = 'intel' ORDER BY ID"),
              ElementsAre("feeds_11_2", "up_20_20"));
  EXPECT_THAT(Texts(*raw, "SELECT Name FROM Connectors ORDER BY ID"),
              ElementsAre("crowdstrike 1 (migrated)", "CrowdStrike 2 (Migrated)"));
}

// A source that cannot be converted fails the step with every such source
// named: nothing of the step stays, and the legacy rows are all kept.
TEST_F(IntelMigrationTest, UnconvertibleSourcesFailTheStepAndLoseNothing) {
  // Four sources fail for different reasons: 1 has an unsupported connector type, 2 and 5 have no
  // policy, and the config of 4 is valid JSON whose "web" is a string, not an object. Source 3
  // could be converted; it is there to show that it is neither blamed nor converted alone.
  BuildLegacy(R"sql(
INSERT INTO APIConnectors (ID, Name, Type, Config, CreatedBy, UpdatedBy) VALUES
  (1, 'taxii', 'TAXII', '{}', 'u', 'u'), (2, 'falcon', 'CROWDSTRIKE', '{"crowdStrike":{}}', 'u', 'u'),
  (3, 'broken', 'WEB', '{"web":"x"}', 'u', 'u');
INSERT INTO Intel (ID, IntelPolicyID, Name, ConnectionID, FileID, CreatedBy, UpdatedBy) VALUES
  (1, 1, 'old-kind', 1, NULL, 'u', 'u'), (2, NULL, 'no-policy', 2, NULL, 'u', 'u'),
  (3, 1, 'fine', 2, NULL, 'u', 'u'), (4, 1, 'bad-config', 3, NULL, 'u', 'u'),
  (5, NULL, 'upload-no-policy', NULL, 1, 'u', 'u');
)sql");
  // Open, not MustOpen, since the failure is the expected result and its error is read below.
  auto store = Open();
  ASSERT_FALSE(store);
  const std::string message = store.error().Message();
  EXPECT_THAT(message, HasSubstr("failed to upgrade Tavrin database to version 134.0.0"));
  EXPECT_THAT(message, HasSubstr("4 of 5 intel sources cannot become file sources"));
  EXPECT_THAT(message, HasSubstr("Intel 1: unsupported APIConnector type: TAXII"));
  EXPECT_THAT(message, HasSubstr("Intel 2: Intel 2 belongs to no IntelPolicy"));
  EXPECT_THAT(message, HasSubstr("Intel 4: WEB APIConnector 3 has invalid config structure"));
  EXPECT_THAT(message, HasSubstr("Intel 5 (upload): Intel 5 belongs to no IntelPolicy"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("Intel 3:")));

  auto raw = Raw();
  ASSERT_NE(raw, nullptr);
  // Step 133.0.0 ran in the same open and stays recorded, while 134.0.0 is absent. Each step is
  // thus kept or undone by itself, and a later open would start again at the conversion.
  EXPECT_THAT(Texts(*raw, "SELECT Name FROM SchemaParameter WHERE Name LIKE '13%' ORDER BY Name"),
              ElementsAre("130.0.0", "131.0.0", "132.0.0", "133.0.0"));
  EXPECT_EQ(Text(*raw, "SELECT count(*) FROM Intel"), "5");
  EXPECT_EQ(Text(*raw, "SELECT count(*) FROM APIConnectors"), "3");
  // Zero rows in both new tables, even for source 3, show that what the step may have written
  // before it failed was rolled back.
  EXPECT_EQ(Text(*raw, "SELECT count(*) FROM Connectors"), "0");
  EXPECT_EQ(Text(*raw, "SELECT count(*) FROM FileSource"), "0");
}

}  // namespace intel_migration_test
}  // namespace tavrin::sensordb
