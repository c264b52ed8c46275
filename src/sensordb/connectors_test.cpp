/*
 * Tests how connector instances are stored: which answers are sealed on the way into the
 * Connectors table, which reads open them again, and how updates, deletes, lists and tenancy treat
 * them. The fixture gives the store a registry naming the secret Auth and Config keys of a kind,
 * and takes the store's own key so that a test can seal texts itself. Most tests add a row through
 * the store and then compare the raw column, read by SQL, with the plain and the decrypting read.
 * Some overwrite the row by SQL first, to start from contents that AddConnector did not write. The
 * registry has to be set before an operation that seals or opens, because those fail without it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "connectors/shared-libs/encryption/encryption.h"
#include "domain/errors.h"
#include "domain/suricata.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/process.h"

namespace tavrin::sensordb {
namespace connectors_test {  // named: the test sources share unity batches

namespace encryption = connectors::shared_libs::encryption;
using domain::TavrinConnector;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

constexpr std::string_view kKind = "token-v1";

// The fake registry: "token-v1" seals two Auth answers and one of Config,
// "basic-v1" one Auth answer; any other kind is unknown.
SensitiveFields FakeRegistry(const std::string& kind) {
  // The first list holds the secret keys of Auth and the second those of Config, so "tenantID" is
  // secret only as a Config answer.
  if (kind == kKind) return {{"authToken", "password"}, {"tenantID"}};
  if (kind == "basic-v1") return {{"password"}, {}};
  // Empty lists are a successful answer, not a refusal: a kind unknown here is stored with its
  // answers in clear. A hook that returns a failure blocks the write instead.
  return {};
}

// ASSERT macros work only in functions returning void, so a bad text is recorded with EXPECT and
// the caller goes on with a JSON null.
JSONValue J(std::string_view text) {
  auto v = vxjson::ParseWhole(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(JSONValue());
}

// Lower-case hexadecimal of a 12-byte nonce, at least one byte of sealed
// text and the 16-byte tag.
bool IsStoredForm(const std::string& s) {
  // Each byte takes two digits, so the shortest form has 2 * 29 = 58 digits and an odd length
  // cannot be whole bytes. The JSON text "" is two bytes with its quotes, which gives 12 + 2 + 16
  // = 30 bytes or 60 digits.
  if (s.size() % 2 != 0 || s.size() < 2 * (12 + 1 + 16)) return false;
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Helpers that return a value report problems with EXPECT and fall back to an empty result, so a
// test runs on after a failed helper; the first failure in the log is the one to read.
class ConnectorStoreTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    // The base class has to run first, as db_ is used right after it. A fatal failure in SetUp
    // keeps the test body from running, so the tests themselves need no null check.
    FreshStoreTest::SetUp();
    ASSERT_NE(db_, nullptr);
    db_->SetSensitiveFieldsFunc(FakeRegistry);
    // The key comes from the secrets file that the store's configuration names, so texts sealed
    // here with key_ can be opened by the store.
    auto secret = GetSecret(db_->Config().SecretsPath);
    ASSERT_TRUE(secret) << secret.error().Message();
    key_ = secret->AES256Key;
  }

  // Builds a record without storing it. An empty auth or config text leaves the field unset, which
  // an update takes as "not sent" and keeps the column as it is; "{}" counts as sent, so the
  // stored answers are merged and sealed again. The ID stays unset, so a record meant for an
  // update needs one assigned.
  TavrinConnector Make(const std::string& name, std::string_view auth, std::string_view config,
                       std::string_view kind = kKind, const std::string& tenant = "acme") {
    TavrinConnector c;
    c.AppConnectorID = std::string(kind);
    c.Name = name;
    c.Description = "about " + name;
    c.TenantID = tenant;
    c.CreatedBy = c.UpdatedBy = "tester";
    if (!auth.empty()) c.Auth = J(auth);
    if (!config.empty()) c.Config = J(config);
    return c;
  }
  int64_t Add(const std::string& name, std::string_view auth, std::string_view config = "",
              std::string_view kind = kKind, const std::string& tenant = "acme") {
    // Needs a modifiable record: AddConnector writes the new ID and the sealed answers back into
    // it. After a refused add the ID is still 0.
    auto c = Make(name, auth, config, kind, tenant);
    auto st = db_->AddConnector(c);
    EXPECT_TRUE(st) << name << ": " << st.error().Message();
    return c.ID;
  }
  std::string Column(int64_t id, std::string_view column) {
    auto v = testsupport::Texts(*db_, util::Sprintf("SELECT coalesce(%s, '<null>') FROM Connectors WHERE ID = ?", column),
                                {id});
    return v.empty() ? "<none>" : v.front();
  }
  JSONObject Stored(int64_t id, std::string_view column) {
    JSONObject o;
    EXPECT_TRUE(vxjson::Decode(Column(id, column), o)) << Column(id, column);
    return o;
  }
  // Goes through the decrypting read. On failure it returns a default record, so later comparisons
  // fail instead of reading an absent value.
  TavrinConnector Opened(int64_t id) {
    auto c = db_->GetDecryptedConnector(id);
    EXPECT_TRUE(c) << c.error().Message();
    return c.value_or(TavrinConnector{});
  }
  // Keeps the order of the list, so comparing with an expected vector checks the sorting as well
  // as the membership.
  std::vector<std::string> Names(const util::Result<std::vector<TavrinConnector>>& list) {
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& c : list.value_or(std::vector<TavrinConnector>{})) out.push_back(c.Name);
    return out;
  }
  // Writes the row by SQL and finds its ID again by alias, so aliases must differ within a test.
  // Without a tenant the source gets no ResourceTenant row, a state that
  // GetFileSourcesByConnectorID treats differently.
  int64_t AddFileSource(const std::string& alias, std::optional<int64_t> connector, std::optional<std::string> tenant) {
    Exec("INSERT INTO FileSource (Alias, Name, Type, ConnectorID, Interval, Metadata, CreatedBy, UpdatedBy) "
         "VALUES (?, 'bro_intel.dat', 'intel', ?, 6, '{\"numberOfIndicators\":3}', 'tester', 'tester')",
         {alias, connector});
    const int64_t id = Count("SELECT ID FROM FileSource WHERE Alias = ?", {alias});
    if (tenant) {
      EXPECT_TRUE(addResourceTenant("file_source", std::to_string(id), *tenant, *db_));
    }
    return id;
  }

  // The store's own key, for sealing or opening a text outside the store.
  std::string key_;
};

TEST_F(ConnectorStoreTest, ListedAnswersAreSealedAndOpenAsSent) {
  // Texts that read as other JSON ("1e3", "123", "true") come back as texts.
  const std::string_view values[] = {R"("s3cret")", R"("1e3")",  R"("123")",  R"("true")",     R"("null")",
                                     R"("")",       "42",         "1.50",      "true",           R"([1,"a"])",
                                     R"({"k":"v"})", R"("ünï \"q\"")"};
  int n = 0;
  for (std::string_view v : values) {
    SCOPED_TRACE(v);
    // The value is inserted as raw JSON with its own quotes, so the text "123" and a number such
    // as 42 remain different things that sealing has to keep apart.
    const std::string auth = util::Sprintf(R"({"authToken":%s,"user":"u"})", v);
    const std::string config = util::Sprintf(R"({"tenantID":%s,"region":"eu"})", v);
    // Names are unique per kind, so the counter gives each value its own: "c0", "c1" and so on.
    auto c = Make("c" + std::to_string(n++), auth, config);
    ASSERT_TRUE(db_->AddConnector(c));

    const JSONObject stored = Stored(c.ID, "Auth");
    // The sealed text takes the place of the whole value, so a number, a boolean or a list is also
    // a JSON string in the stored column.
    const std::string sealed = stored.AsString("authToken");
    EXPECT_TRUE(IsStoredForm(sealed)) << sealed;
    EXPECT_EQ(stored.AsString("user"), "u");
    EXPECT_TRUE(IsStoredForm(Stored(c.ID, "Config").AsString("tenantID")));
    // The caller's record and the plain read hold the stored form.
    EXPECT_EQ(c.Auth.object_if()->AsString("authToken"), sealed);
    auto plain = db_->GetConnector(c.ID);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(plain->Auth.object_if()->AsString("authToken"), sealed);
    // The record's tenant is separate from the Config answer "tenantID": the first stays readable
    // while the second is sealed.
    EXPECT_EQ(plain->TenantID, "acme");

    const TavrinConnector open = Opened(c.ID);
    EXPECT_EQ(open.Auth, J(auth));
    EXPECT_EQ(open.Config, J(config));
  }
}

TEST_F(ConnectorStoreTest, EachSealingHasItsOwnNonce) {
  const int64_t a = Add("a", R"({"authToken":"same"})");
  const int64_t b = Add("b", R"({"authToken":"same"})");
  const std::string first = Stored(a, "Auth").AsString("authToken");
  const std::string second = Stored(b, "Auth").AsString("authToken");
  // The 12 nonce bytes come first and take 24 digits, so only the nonces are compared. With the
  // same key and text, a repeated nonce would give the same stored form and reveal that two
  // secrets are equal.
  EXPECT_NE(first.substr(0, 24), second.substr(0, 24));
  auto opened = encryption::Decrypt(key_, first);
  ASSERT_TRUE(opened);
  // The quotes are part of what was sealed. The store seals the JSON encoding of a value, which is
  // how its type survives.
  EXPECT_EQ(*opened, R"("same")");
}

TEST_F(ConnectorStoreTest, NoListedSecretIsInClearInTheFile) {
  TAVRIN_REQUIRE_PROGRAM("sqlite3");
  // The secrets share the part "hunter2", so a single search covers all of them, while the user
  // and the url are unlisted and should stay readable.
  const int64_t a = Add("a", R"({"authToken":"hunter2-token","password":"hunter2-pass","user":"visible-user"})",
                        R"({"tenantID":"hunter2-tenant","url":"https://visible.example"})");
  Add("b", R"({"password":["hunter2-list"]})", "", "basic-v1");
  // Takes the data through a merge as well: "authToken" is kept and sealed again, "password" is
  // replaced, and the url survives because only "tenantID" is sent for Config.
  auto c = Make("a", R"({"password":"hunter2-changed"})", R"({"tenantID":null})");
  c.ID = a;
  ASSERT_TRUE(db_->UpdateConnector(c));
  ASSERT_TRUE(db_->GetDecryptedConnectors({.TenantID = "acme"}));

  // As another program reading the file sees it.
  testing::ChildProcess sqlite({.args = {"sqlite3", db_->Config().DatabasePath, ".dump"}});
  ASSERT_EQ(sqlite.Wait(), 0) << sqlite.Describe();
  const std::string dump = sqlite.Stdout();
  // These two matches show that the dump really holds the rows; on an empty dump the check for
  // absent secrets would pass without proving anything.
  EXPECT_THAT(dump, HasSubstr("visible-user"));
  EXPECT_THAT(dump, HasSubstr("https://visible.example"));
  EXPECT_THAT(dump, Not(HasSubstr("hunter2")));
}

TEST_F(ConnectorStoreTest, AnswersSealedBareByOlderVersionsReadAsText) {
  const int64_t id = Add("old", R"({"user":"u"})");
  // EncryptToHex seals the text as given, without JSON quotes. "pw 1" is not JSON at all, and
  // "123abc" only starts like a number: a parser that stopped after the digits would return 123,
  // so the whole text has to parse before it counts as JSON.
  const std::string bare = *encryption::EncryptToHex(key_, "pw 1");
  const std::string prefix_json = *encryption::EncryptToHex(key_, "123abc");
  Exec("UPDATE Connectors SET Auth = ? WHERE ID = ?",
       {util::Sprintf(R"({"authToken":"%s","password":"%s"})", bare, prefix_json), id});
  EXPECT_EQ(Opened(id).Auth, J(R"({"authToken":"pw 1","password":"123abc"})"));
}

TEST_F(ConnectorStoreTest, UpdateMergesOverTheStoredAnswers) {
  const std::string stored_auth = R"({"authToken":"tok","password":"pw","type":"TOKEN"})";
  struct Case {
    std::string name;
    std::string sent;  // JSON; "" sends no Auth; <stored> is authToken's stored form
    std::string want;  // the opened Auth afterwards
  };
  // A key that is not sent keeps its stored value, while a null that is sent replaces it. The
  // redaction marker means "keep" only for a listed key; for "type", which is unlisted, it is an
  // ordinary new value.
  const Case cases[] = {
      {"one key sent, the other kept", R"({"password":"pw2"})",
       R"({"authToken":"tok","password":"pw2","type":"TOKEN"})"},
      {"null stored as null", R"({"password":null})", R"({"authToken":"tok","password":null,"type":"TOKEN"})"},
      {"stored form echoed back", R"({"authToken":"<stored>","password":"pw3"})",
       R"({"authToken":"tok","password":"pw3","type":"TOKEN"})"},
      {"redaction marker", R"({"authToken":"**REDACTED**","password":"**REDACTED**"})", stored_auth},
      {"marker for an unlisted key is a value", R"({"type":"**REDACTED**"})",
       R"({"authToken":"tok","password":"pw","type":"**REDACTED**"})"},
      {"new unlisted key added", R"({"header":"X-Key"})",
       R"({"authToken":"tok","header":"X-Key","password":"pw","type":"TOKEN"})"},
      {"empty object", "{}", stored_auth},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an instance of its own, so no merge starts from the result of another case.
    const int64_t id = Add("u" + std::to_string(n++), stored_auth, R"({"tenantID":"t","region":"eu"})");
    const std::string before = Stored(id, "Auth").AsString("authToken");
    const std::string config_before = Column(id, "Config");
    std::string sent = c.sent;
    // The stored form exists only after the add, so it is filled in here; 8 is the length of
    // "<stored>".
    if (auto at = sent.find("<stored>"); at != std::string::npos) sent.replace(at, 8, before);
    auto change = Make("renamed " + std::to_string(n), sent, "");
    change.ID = id;
    ASSERT_TRUE(db_->UpdateConnector(change));

    const TavrinConnector open = Opened(id);
    EXPECT_EQ(open.Auth, J(c.want));
    EXPECT_EQ(open.Name, change.Name);
    EXPECT_EQ(Column(id, "Config"), config_before) << "no Config sent: kept byte for byte";
    const std::string after = Stored(id, "Auth").AsString("authToken");
    EXPECT_TRUE(IsStoredForm(after));
    // Holds for each case, even when the token was not sent or the sent object was empty: the
    // merge opens the stored secrets and seals the whole result anew.
    EXPECT_NE(after, before) << "sealed again under a fresh nonce";
    // The update writes the merged stored form back into the caller's record, so "authToken" is
    // there even when the caller sent only "password".
    EXPECT_EQ(change.Auth.object_if()->AsString("authToken"), after);
  }

  // A secret with no stored value to keep: the marker leaves it absent.
  const int64_t bare = Add("bare", R"({"type":"TOKEN"})");
  auto change = Make("bare", R"({"password":"**REDACTED**"})", "");
  change.ID = bare;
  ASSERT_TRUE(db_->UpdateConnector(change));
  EXPECT_EQ(Opened(bare).Auth, J(R"({"type":"TOKEN"})"));
}

TEST_F(ConnectorStoreTest, UpdateWithoutAnswersKeepsTheStoredTextByteForByte) {
  const int64_t id = Add("keep", R"({"authToken":"tok"})");
  // A stored text in another spelling than the store writes.
  const std::string spaced =
      util::Sprintf(R"({ "authToken" : "%s", "z": 1.50 })", *encryption::EncryptJSONValue(key_, JSONValue("tok")));
  Exec("UPDATE Connectors SET Auth = ? WHERE ID = ?", {spaced, id});
  // Sends Config but no Auth, since each column is decided on its own: Config is merged and sealed
  // while the Auth text must not even be parsed and written out again. The spaces and the 1.50 in
  // it would make a rewrite visible.
  auto change = Make("keep", "", R"({"tenantID":"t2"})");
  change.ID = id;
  change.UpdatedBy = "second";
  ASSERT_TRUE(db_->UpdateConnector(change));
  EXPECT_EQ(Column(id, "Auth"), spaced);
  EXPECT_EQ(Column(id, "UpdatedBy"), "second");
  EXPECT_EQ(Opened(id).Config, J(R"({"tenantID":"t2"})"));
}

TEST_F(ConnectorStoreTest, KindIsFixedAtCreation) {
  const int64_t id = Add("k", R"({"authToken":"tok"})");
  const std::string before = Column(id, "Auth");
  // "unknown-v1" lists no secrets, so accepting the change of kind would put the new token into
  // the column in clear.
  auto change = Make("k", R"({"authToken":"new"})", "", "unknown-v1");
  change.ID = id;
  auto st = db_->UpdateConnector(change);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrBadRequest)) << st.error().Message();
  EXPECT_EQ(Column(id, "Auth"), before);

  // No kind given: the stored one, with its secret fields.
  change.AppConnectorID.clear();
  ASSERT_TRUE(db_->UpdateConnector(change));
  // The stored kind is also filled into the caller's record.
  EXPECT_EQ(change.AppConnectorID, kKind);
  EXPECT_EQ(Column(id, "AppConnectorID"), kKind);
  EXPECT_TRUE(IsStoredForm(Stored(id, "Auth").AsString("authToken")));
  EXPECT_EQ(Opened(id).Auth, J(R"({"authToken":"new"})"));
}

TEST_F(ConnectorStoreTest, UpdateOfUnknownInstanceAndTenantChange) {
  auto missing = Make("m", R"({"a":1})", "");
  missing.ID = 999;
  auto st = db_->UpdateConnector(missing);
  ASSERT_FALSE(st);
  // An update first reads the stored instance with its secrets opened, so an unknown ID fails at
  // that read, and the cause can still be recognised through the added message text.
  EXPECT_TRUE(st.error().Is(sql::ErrNoRows)) << st.error().Message();
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to get decrypted connector"));

  const int64_t id = Add("t", R"({"a":1})");
  // Kind, Auth and Config are all left out, so the stored ones stay while the instance moves to
  // another tenant.
  auto change = Make("t", "", "", "", "shared");
  change.ID = id;
  ASSERT_TRUE(db_->UpdateConnector(change));
  // Tenancy is kept in ResourceTenant rather than in Connectors, and its ResourceID is compared as
  // text.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'connector' AND ResourceID = ? AND "
                  "TenantID = 'shared'",
                  {std::to_string(id)}),
            1);
}

TEST_F(ConnectorStoreTest, NamesAreUniquePerKindWithoutCase) {
  Add("Feed", R"({})");
  // The same name is accepted under another kind; only "FEED" below clashes with "Feed", differing
  // just in case.
  Add("feed", R"({})", "", "basic-v1");
  auto again = Make("FEED", R"({})", "");
  ASSERT_FALSE(db_->AddConnector(again));
  // A refused add leaves no trace: no ID in the record, no connector row and no tenant row.
  EXPECT_EQ(again.ID, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM Connectors"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'connector'"), 2);
}

TEST_F(ConnectorStoreTest, UnknownKindIsStoredAsSent) {
  const int64_t id = Add("plain", R"({"password":"visible"})", R"({"tenantID":"t"})", "unknown-v1");
  // The raw text is compared. "password" and "tenantID" are secret under other kinds, but it is
  // the instance's own kind that decides.
  EXPECT_EQ(Column(id, "Auth"), R"({"password":"visible"})");
  EXPECT_EQ(Column(id, "Config"), R"({"tenantID":"t"})");
  EXPECT_EQ(Opened(id).Auth, J(R"({"password":"visible"})"));
  // No answers at all: NULL, read as none.
  const int64_t none = Add("none", "", "", "unknown-v1");
  EXPECT_EQ(Column(none, "Auth"), "<null>");
  EXPECT_TRUE(Opened(none).Auth.IsNull());
}

// A hook that does not know the kind refuses: the instance's secrets are
// never stored unsealed, and nothing is written.
TEST_F(ConnectorStoreTest, AKindTheHookRefusesIsNotStored) {
  db_->SetSensitiveFieldsFunc([](const std::string& kind) -> util::Result<SensitiveFields> {
    return util::Fail(util::Sprintf("connector %q is not loaded; its settings cannot be stored", kind));
  });
  auto add = Make("refused", R"({"password":"secret"})", "", "gone-v1");
  auto st = db_->AddConnector(add);
  ASSERT_FALSE(st);
  // The hook's message reaches the caller unchanged, without a prefix.
  EXPECT_EQ(st.error().Message(), "connector \"gone-v1\" is not loaded; its settings cannot be stored");
  EXPECT_EQ(Count("SELECT count(*) FROM Connectors"), 0);
}

TEST_F(ConnectorStoreTest, OperationsThatSealOrOpenNeedTheHook) {
  const int64_t id = Add("h", R"({"authToken":"tok"})");
  db_->SetSensitiveFieldsFunc(nullptr);
  auto add = Make("h2", R"({"authToken":"tok"})", "");
  auto change = Make("h", R"({"authToken":"new"})", "");
  change.ID = id;
  // The calls return different result types; this reduces them to a plain status so that one loop
  // can check them all.
  auto status = [](const auto& result) -> util::Status {
    if (!result) return util::Fail(result.error());
    return util::Ok();
  };
  // All four calls run while the array is built, so each is made even if the first check in the
  // loop fails.
  const util::Status results[] = {
      db_->AddConnector(add),
      db_->UpdateConnector(change),
      status(db_->GetDecryptedConnector(id)),
      status(db_->GetDecryptedConnectors({.TenantID = "acme"})),
  };
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrNoSensitiveFieldsFunc)) << st.error().Message();
    EXPECT_THAT(st.error().Message(), HasSubstr("SensitiveFieldsFunc must be configured before connector operations"));
  }
  // The plain read hands out the stored form and therefore needs neither the hook nor the key.
  EXPECT_TRUE(db_->GetConnector(id));
  EXPECT_EQ(Count("SELECT count(*) FROM Connectors"), 1);
}

TEST_F(ConnectorStoreTest, SecretsThatCannotBeOpenedFailOnlyTheOpeningOperations) {
  const int64_t id = Add("s", R"({"authToken":"tok"})");
  // A stored form sealed under another key.
  const std::string foreign = *encryption::EncryptToHex("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "tok");
  Exec("UPDATE Connectors SET Auth = ? WHERE ID = ?", {util::Sprintf(R"({"authToken":"%s"})", foreign), id});
  auto got = db_->GetDecryptedConnector(id);
  ASSERT_FALSE(got);
  // The message leads to the place of the failure: the column, the instance's ID and then the key
  // inside the JSON.
  EXPECT_THAT(got.error().Message(), HasSubstr("failed processing Auth JSON data for Connector: " +
                                               std::to_string(id) + ": failed processing JSON fields:"));
  EXPECT_THAT(got.error().Message(), HasSubstr("decrypt authToken"));
  EXPECT_TRUE(db_->GetConnector(id));
  // Only "password" is sent, yet the update fails, because merging has to open the stored
  // "authToken" first.
  auto change = Make("s", R"({"password":"p"})", "");
  change.ID = id;
  EXPECT_FALSE(db_->UpdateConnector(change));
  // One instance that cannot be opened fails the whole decrypting list; it is not left out
  // silently.
  EXPECT_FALSE(db_->GetDecryptedConnectors({.TenantID = "acme"}));

  // Without the secrets file: every opening read and every add of answers.
  const auto secrets = db_->Config().SecretsPath;
  const auto saved = secrets + ".saved";
  // The store is still open and has used the file before, so the failures below show that the
  // secrets are looked up again for an operation that needs them.
  std::filesystem::rename(secrets, saved);
  got = db_->GetDecryptedConnector(id);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("failed getSecret for Connector: " + std::to_string(id)));
  // The kind lists no secret fields, but an add with answers reads the key all the same.
  auto add = Make("s2", R"({"user":"u"})", "", "unknown-v1");
  auto st = db_->AddConnector(add);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed encrypting Auth sensitive fields: failed getSecret"));
  EXPECT_TRUE(db_->GetConnector(id));
  std::filesystem::rename(saved, secrets);
}

// A secret stored before its kind listed it was never sealed: it reads as
// it is, and the next write seals it.
TEST_F(ConnectorStoreTest, AnUnsealedStoredSecretIsSealedAtTheNextWrite) {
  const int64_t id = Add("legacy", R"({"user":"u"})");
  Exec("UPDATE Connectors SET Auth = '{\"authToken\":\"clear-token\",\"user\":\"u\"}' WHERE ID = ?", {id});
  // A value that is not in the stored form is passed through as it is instead of failing to open.
  EXPECT_EQ(Opened(id).Auth, J(R"({"authToken":"clear-token","user":"u"})"));
  // Only "user" is sent, so the token gets sealed as part of the merge and not because the caller
  // supplied it.
  auto change = Make("legacy", R"({"user":"v"})", "");
  change.ID = id;
  ASSERT_TRUE(db_->UpdateConnector(change));
  const std::string sealed = Stored(id, "Auth").AsString("authToken");
  EXPECT_TRUE(IsStoredForm(sealed)) << sealed;
  EXPECT_EQ(Opened(id).Auth, J(R"({"authToken":"clear-token","user":"v"})"));
}

// Custom headers marked "encrypt" carry credentials: their values are
// stored sealed, opened only by the decrypting reads, and a header sent
// back masked or in its stored form keeps them.
TEST_F(ConnectorStoreTest, SecretHeadersAreSealed) {
  // These secrets do not come from the registry: the "encrypt" mark inside the Config itself makes
  // a header's values secret.
  const int64_t id = Add("hdr", "", R"({"client":{"headers":[
      {"key":"X-Api-Key","values":["k1","k2"],"encrypt":true},
      {"key":"X-Trace","values":["on"]}]}})");
  const JSONObject stored = Stored(id, "Config");
  const std::string text = Column(id, "Config");
  EXPECT_THAT(text, Not(HasSubstr("k1")));
  const JSONArray headers = stored.AsObject("client").AsArray("headers");
  ASSERT_EQ(headers.size(), 2u);
  const JSONObject secret = *headers[0].object_if();
  // The clear values are taken out of "values", and "valuesEncrypted" holds one sealed text for
  // each of them.
  EXPECT_TRUE(secret.AsArray("values").empty());
  ASSERT_EQ(secret.AsArray("valuesEncrypted").size(), 2u);
  EXPECT_TRUE(IsStoredForm(*secret.AsArray("valuesEncrypted")[0].string_if()));
  EXPECT_EQ(*headers[1].object_if(), *J(R"({"key":"X-Trace","values":["on"]})").object_if());
  // Opening reverses this: the values are back in their order and "valuesEncrypted" is gone.
  EXPECT_EQ(Opened(id).Config, J(R"({"client":{"headers":[
      {"encrypt":true,"key":"X-Api-Key","values":["k1","k2"]},{"key":"X-Trace","values":["on"]}]}})"));

  // Each case on an instance of its own; "$sealed" stands for that
  // instance's own stored form of the header's values.
  struct Case {
    std::string name, header, opened;
  };
  // The foreign text comes from the "hdr" instance and is sealed under the same key, so it could
  // be opened. It is dropped because it does not match what this instance has stored, which keeps
  // a secret from being carried from one instance to another.
  const std::vector<Case> cases = {
      {"masked", R"({"key":"X-Api-Key","values":["**REDACTED**","**REDACTED**"],"encrypt":true})", R"(["k1","k2"])"},
      {"stored form handed back", R"({"key":"X-Api-Key","values":[],"valuesEncrypted":$sealed,"encrypt":true})",
       R"(["k1","k2"])"},
      {"new value", R"({"key":"X-Api-Key","values":["k3"],"encrypt":true})", R"(["k3"])"},
      // Only the stored form itself keeps a secret: a sealed text of another
      // instance is dropped, and with it the header's values.
      {"foreign sealed text", R"({"key":"X-Api-Key","values":[],"valuesEncrypted":)" +
                                  vxjson::MustEncode(secret.Get("valuesEncrypted")) + R"(,"encrypt":true})",
       R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = Add("hdr-" + c.name, "", R"({"client":{"headers":[
        {"key":"X-Api-Key","values":["k1","k2"],"encrypt":true}]}})");
    const JSONValue own =
        Stored(n, "Config").AsObject("client").AsArray("headers")[0].object_if()->Get("valuesEncrypted");
    std::string header = c.header;
    // The placeholder has no quotes around it in the template because a whole JSON array replaces
    // it; 7 is its length.
    if (auto at = header.find("$sealed"); at != std::string::npos) header.replace(at, 7, vxjson::MustEncode(own));
    auto change = Make("hdr-" + c.name, "", R"({"client":{"headers":[)" + header + "]}}");
    change.ID = n;
    ASSERT_TRUE(db_->UpdateConnector(change));
    const JSONObject opened = *Opened(n).Config.object_if();
    EXPECT_EQ(opened.AsObject("client").AsArray("headers")[0].object_if()->Get("values"), J(c.opened));
  }
  // A masked header with no stored secret behind it is refused, not stored
  // as the marker.
  auto add = Make("hdr-new", "", R"({"client":{"headers":[{"key":"X-Api-Key","values":["**REDACTED**"],"encrypt":true}]}})");
  auto st = db_->AddConnector(add);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(R"(header "X-Api-Key": a masked value has no stored secret to keep)"));
}

TEST_F(ConnectorStoreTest, ListsAndCounts) {
  // A tenant sees its own instances and the shared ones, so "gamma" turns up in the lists of
  // "acme" and "paged", while "delta" belongs to neither and must not appear.
  Add("alpha", R"({"authToken":"a"})", "", kKind, "acme");
  Add("beta", R"({"password":"b"})", "", "basic-v1", "acme");
  Add("gamma", R"({})", "", kKind, "shared");
  Add("delta", R"({})", "", kKind, "other");
  for (int i = 0; i < 17; ++i) Add(util::Sprintf("p%02d", i), R"({})", "", "basic-v1", "paged");

  using Q = domain::ConnectorQuery;
  using O = domain::ConnectorOrder;
  const std::string asc(domain::SortASC), desc(domain::SortDESC);
  struct Case {
    std::string name;
    Q query;
    std::vector<std::string> want;
  };
  // Searches also look at the description, which Make sets to "about " plus the name; "about bet"
  // can match only there. Sorted by name, tenant "paged" has "gamma" at position 0 and "p00" at 1,
  // so offset 10 with a limit of 5 starts at "p09" and ends at "p13". Offset 15 leaves only three
  // of the 18 rows.
  const Case cases[] = {
      {"tenant and shared", Q{.TenantID = "acme", .Order = O{.Name = asc}}, {"alpha", "beta", "gamma"}},
      {"kinds", Q{.TenantID = "acme", .AppConnectorIDs = {std::string(kKind)}, .Order = O{.Name = desc}},
       {"gamma", "alpha"}},
      {"percent matches all", Q{.TenantID = "acme", .Search = "%", .Order = O{.Name = asc}}, {"alpha", "beta", "gamma"}},
      {"search in description", Q{.TenantID = "acme", .Search = "about bet"}, {"beta"}},
      {"underscore is a wildcard", Q{.TenantID = "acme", .Search = "g_mma"}, {"gamma"}},
      {"first ordered column wins",
       Q{.TenantID = "acme", .Order = O{.Description = desc, .CreatedBy = asc}},
       {"gamma", "beta", "alpha"}},
      // "gamma" (shared) comes first.
      {"page", Q{.TenantID = "paged", .Order = O{.Name = asc}, .Pagination = domain::Pagination{10, 5}},
       {"p09", "p10", "p11", "p12", "p13"}},
      {"last page", Q{.TenantID = "paged", .Order = O{.Name = asc}, .Pagination = domain::Pagination{15, 5}},
       {"p14", "p15", "p16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(db_->GetConnectors(c.query)), c.want);
  }

  // The count ignores order and page.
  auto n = db_->CountConnectors(Q{.TenantID = "paged", .Order = O{.Name = asc}, .Pagination = domain::Pagination{10, 5}});
  ASSERT_TRUE(n);
  // The 17 paged instances plus the shared "gamma".
  EXPECT_EQ(*n, 18);

  // The sort direction arrives as text, so one that carries further SQL has to be refused as a bad
  // request and not placed in the statement.
  auto bad = db_->GetConnectors(Q{.TenantID = "acme", .Order = O{.Name = "ASC; DROP TABLE Connectors"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrBadRequest)) << bad.error().Message();

  // Sealed in the plain list, open in the decrypting one, with tenants.
  auto plain = db_->GetConnectors(Q{.TenantID = "acme", .Search = "alpha"});
  ASSERT_TRUE(plain && plain->size() == 1);
  EXPECT_TRUE(IsStoredForm(plain->front().Auth.object_if()->AsString("authToken")));
  // The fixed order makes the positions below reliable. The list mixes two kinds, and each row is
  // opened by the secret fields of its own kind.
  auto open = db_->GetDecryptedConnectors(Q{.TenantID = "acme", .Order = O{.Name = asc}});
  ASSERT_TRUE(open) << open.error().Message();
  ASSERT_EQ(open->size(), 3u);
  EXPECT_EQ(open->at(0).Auth, J(R"({"authToken":"a"})"));
  EXPECT_EQ(open->at(1).Auth, J(R"({"password":"b"})"));
  EXPECT_EQ(open->at(2).TenantID, "shared");
}

TEST_F(ConnectorStoreTest, DeleteIsRefusedWhileAFileSourceUsesAnInstance) {
  const int64_t a = Add("a", R"({})");
  const int64_t b = Add("b", R"({})");
  const int64_t c = Add("c", R"({})");
  const int64_t source = AddFileSource("feed", b, "acme");
  // Gives "a" a dependent row, to see later that deleting the instance removes it too.
  Exec("INSERT INTO ConnectorErrors (ConnectorID, Message) VALUES (?, 'failed')", {a});

  // "a" comes before the blocked "b" and is free to go, but nothing is deleted: the call removes
  // the whole list or none of it.
  auto st = db_->DeleteConnectors({a, b, c});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to remove Connector: resource in use");
  // Callers can get the typed error to learn which instance blocked the delete; the message alone
  // does not say.
  const auto* in_use = st.error().As<domain::ResourceInUseError>();
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->ResourceName, "Connector");
  EXPECT_EQ(in_use->ResourceID, std::to_string(b));
  EXPECT_EQ(Count("SELECT count(*) FROM Connectors"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'connector'"), 3);

  // Success means that the instance is free, and a failure means that it is in use.
  EXPECT_TRUE(db_->CheckConnectorInUse(a));
  auto check = db_->CheckConnectorInUse(b);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), util::Sprintf("unable to check if connector %d was in use => unable to remove "
                                                   "Connector: resource in use",
                                                   b));

  // An ID without a row is ignored, so 999 does not stop the other two from being deleted.
  ASSERT_TRUE(db_->DeleteConnectors({a, c, 999}));
  EXPECT_EQ(Count("SELECT count(*) FROM Connectors"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM ConnectorErrors"), 0);
  // The row that remains is the tenant entry of "b".
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'connector'"), 1);

  Exec("DELETE FROM FileSource WHERE ID = ?", {source});
  ASSERT_TRUE(db_->DeleteConnectors({b}));
  EXPECT_EQ(Count("SELECT count(*) FROM Connectors"), 0);
  EXPECT_TRUE(db_->DeleteConnectors({}));
}

TEST_F(ConnectorStoreTest, FileSourcesOfAnInstance) {
  const int64_t id = Add("feeder", R"({})");
  const int64_t other = Add("other", R"({})");
  const int64_t first = AddFileSource("first", id, "acme");
  const int64_t second = AddFileSource("second", id, "shared");
  AddFileSource("untenanted", id, std::nullopt);
  AddFileSource("elsewhere", other, "acme");

  // Only sources that have a tenant are listed: "untenanted" points at this instance but is left
  // out, and "elsewhere" belongs to the other one.
  auto list = db_->GetFileSourcesByConnectorID(id);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const domain::FileSource& s = list->at(0);
  EXPECT_EQ(s.ID, first);
  EXPECT_EQ(s.Alias, "first");
  EXPECT_EQ(s.Name, "bro_intel.dat");
  EXPECT_EQ(s.Type, "intel");
  EXPECT_EQ(s.ConnectorID, id);
  EXPECT_EQ(s.Interval, 6);
  // The insert sets no FileID, so the NULL must be read as an absent value and not as 0.
  EXPECT_FALSE(s.FileID);
  EXPECT_EQ(s.Metadata, J(R"({"numberOfIndicators":3})"));
  EXPECT_EQ(s.TenantID, "acme");
  EXPECT_EQ(s.CreatedBy, "tester");
  EXPECT_EQ(list->at(1).ID, second);
  EXPECT_EQ(list->at(1).TenantID, "shared");
  // An unknown instance gives an empty list, not an error.
  auto none = db_->GetFileSourcesByConnectorID(999);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(ConnectorStoreTest, TenancyOfInstances) {
  const int64_t mine = Add("mine", R"({"authToken":"tok"})", "", kKind, "acme");
  const int64_t shared = Add("shared", R"({})", "", kKind, "shared");
  // An instance refers to nothing else.
  auto inner = db_->getInternalSourcesByType(*db_, "connector", std::to_string(mine));
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_THAT(*inner, IsEmpty());

  // Removes what the tenant itself owns; the shared instance is visible to "acme" but must
  // survive.
  ASSERT_TRUE(db_->DeleteOrgResources("acme"));
  EXPECT_FALSE(db_->GetConnector(mine));
  EXPECT_EQ(Count("SELECT count(*) FROM Connectors WHERE ID = ?", {mine}), 0);
  auto kept = db_->GetConnector(shared);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->TenantID, "shared");
}

TEST_F(ConnectorStoreTest, TimesOfAddAndUpdate) {
  auto c = Make("times", R"({})", "");
  // 24 * 365 * 50 hours are 18250 days after the clock's zero point, far enough back to be told
  // apart from the time of the add.
  c.CreatedAt = util::TimePoint{} + std::chrono::hours(24 * 365 * 50);
  ASSERT_TRUE(db_->AddConnector(c));
  auto got = db_->GetConnector(c.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, c.CreatedAt) << "a given creation time is kept";
  // Make sets no update time, so AddConnector has filled it into the record, in a precision that
  // the column gives back exactly.
  EXPECT_EQ(got->UpdatedAt, c.UpdatedAt);
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);
  // This record carries no creation time, and the update must not overwrite the stored one with
  // that unset value.
  auto change = Make("times", "", "");
  change.ID = c.ID;
  ASSERT_TRUE(db_->UpdateConnector(change));
  auto after = db_->GetConnector(c.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->CreatedAt, c.CreatedAt);
  EXPECT_EQ(after->UpdatedAt, change.UpdatedAt);
}

}  // namespace connectors_test
}  // namespace tavrin::sensordb
