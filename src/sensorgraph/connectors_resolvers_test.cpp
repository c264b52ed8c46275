// The connector instance operations through the public schema, executed as
// the endpoint executes them, on a real sensor database that seals secrets
// with its secrets-file key, with sessions from the session cache.
#include <algorithm>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "connectors/auth/sdui/sdui.h"
#include "ctx/ctx.h"
#include "domain/services.h"
#include "lib/graphql/language.h"
#include "lib/graphql/validate.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "pkg/processor/consumer.h"
#include "security/audit/builder.h"
#include "security/session/session.h"
#include "sensordb/testsupport/testsupport.h"
#include "sensorgraph/connectors_internal.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/schema.h"
#include "serversettings/serversettings.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::sensorgraph {
namespace {

namespace gql = graphql;
namespace mdl = connectors::ui::models;
using vxjson::JSONObject;
using vxjson::JSONValue;
using webctx::testsupport::MemoryContext;

// Runs GraphQL text against the public schema and compares the replies, the database rows and the
// audit record. The fixture builds a registry of four app connectors over a fresh store, and its
// Run method gives every request a new session, web context and audit builder before parsing,
// validating and executing the query. Helpers then reduce a reply to a short outcome, one field or
// plain text, which most tests compare with a table of cases. MultiOrgOn changes process-wide
// settings, so the fixture's TearDown switches them off again for the next test.
void MultiOrgOn(bool on) {
  auto rec = serversettings::NewPropertySet();
  rec.MultipleOrgEnable.SetValue(on);
  serversettings::Global().Merge(nullptr, rec, false);
}

// A feed connector: a required URL, a secret the forms check by pattern,
// Basic or token authentication, the client and transport settings.
mdl::AppConnector Feed(std::string id, std::string name, std::vector<mdl::AppConnectorTag> tags = {},
                       std::vector<std::string> features = {"INTEL"}, std::string description = "A feed.") {
  mdl::AppConnector c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Description = std::move(description);
  c.Tags = std::move(tags);
  // Each feature name becomes its own capability; the catalogue tests filter on these.
  for (auto& f : features) {
    mdl::AppConnectorCapability cap;
    cap.Feature = f;
    c.Capabilities.push_back(std::move(cap));
  }
  mdl::UIDynamicFieldSet settings;
  settings.Label = "Settings";
  mdl::UIDynamicField url;
  url.FieldName = "fileUrl";
  url.Required = true;
  url.DefaultValue = mdl::NewUIDefaultValue("STRING");
  // Encrypt marks the field as one to seal at rest and mask in replies. Being not required, it may
  // be absent, as in updates that send just a fileUrl.
  mdl::UIDynamicField secret;
  secret.FieldName = "apiSecret";
  secret.Encrypt = true;
  secret.DefaultValue = mdl::NewUIDefaultValue("STRING");
  // The pattern also accepts an empty text. "s3cret" passes, while "NO!" fails on its capitals and
  // on the exclamation mark, which is what the refusal cases send.
  secret.Validators = {mdl::UIRegexValidator{"letters, digits and dashes only", "^[a-z0-9-]*$"}};
  settings.Fields = {url, secret};
  c.Config = {settings};
  namespace at = connectors::auth::models::authtypes;
  // With Basic among the choices, an add that sends no auth at all is told that username and
  // password are required.
  c.Auth = connectors::auth::sdui::BuildAuth({at::Basic, at::Token});
  c.Client = {connectors::auth::sdui::ClientSettings()};
  c.Transport = {connectors::auth::sdui::Transport()};
  return c;
}

// The sensor API as the refetch sees it: a consumer whose connector run
// records the sources it was handed.
class RefetchAPI final : public domain::FileSourceProcessorApplier {
 public:
  // The handler captures `this` and writes members, so the consumer is started in the body, when
  // all of them exist.
  RefetchAPI() {
    consumer_ = pkg::processor::NewFileSourceConsumer(1, [this](const domain::FileSource& s) -> util::Status {
      // Sources are handled apart from the request that queued them, so this write can meet a
      // test's read in Fetched.
      std::lock_guard g(mu_);
      fetched_.push_back(s.ID);
      return util::Ok();
    });
    consumer_->Start();
  }
  // Stopping here is necessary: fetched_ and mu_ are declared after consumer_ and so destroyed
  // before it, and a handler still running would touch them.
  ~RefetchAPI() override { consumer_->Stop(); }
  util::Status ApplyConfigurationToFileSource(const apidclient::RemoteUserContext&, int64_t) override {
    return util::Ok();
  }
  std::shared_ptr<pkg::processor::FileSourceConsumer> GetFileSourceConsumer() override { return consumer_; }
  void ScheduleCollectionSync(const std::vector<int64_t>&) override {}

  std::vector<int64_t> Fetched() {
    // Hands out a copy made under the lock, so a test can sort and compare it while the consumer
    // goes on.
    std::lock_guard g(mu_);
    return fetched_;
  }

 private:
  std::shared_ptr<pkg::processor::FileSourceConsumer> consumer_;
  std::mutex mu_;
  std::vector<int64_t> fetched_;
};

// Selects clientConfig and transportConfig too, so an add also exercises the two derived fields on
// its own reply.
constexpr std::string_view kAdd =
    "mutation($in: NewConnector!) { addConnector(input: $in) { id appConnectorID name tenantID description config "
    "auth clientConfig transportConfig createdBy updatedBy createdAt } }";
// Takes appConnectorID as input although the resolver goes by the stored type; the tests send
// wrong values on purpose.
constexpr std::string_view kUpdate =
    "mutation($in: UpdateConnector!) { updateConnector(input: $in) { id appConnectorID name tenantID description "
    "config auth updatedBy } }";
constexpr std::string_view kDelete = "mutation($ids: [ID!]!) { deleteConnectors(ids: $ids) { message } }";
constexpr std::string_view kGet =
    "query($id: ID!) { getConnector(id: $id) { id name tenantID auth config clientConfig transportConfig } }";
// One request asks for the list and the count with the same query variable, which lets a case show
// where the two treat a tenant differently.
constexpr std::string_view kList =
    "query($q: ConnectorQuery!) { getConnectors(query: $q) { count connectors { name tenantID } } "
    "countConnectors(query: $q) }";

// Has both the edit and the list action but not the shared one; it is the default of Run and Add.
constexpr std::string_view kEditor = "edit_api_connectors,list_api_connectors";
// Adds the shared action to the other two, so what differs from kEditor in a test comes from that
// action alone.
constexpr std::string_view kSharer = "edit_api_connectors_shared,edit_api_connectors,list_api_connectors";

class ConnectorResolvers : public sensordb::testsupport::FreshStoreTest {
 protected:
  // The registry has to be filled before the store can ask it which fields to seal, and the schema
  // comes last because it takes pointers to everything built before it.
  void SetUp() override {
    FreshStoreTest::SetUp();
    ASSERT_NE(db_, nullptr);
    // The four differ in tag, capability and description so that each catalogue filter can single
    // some out. "alpha" is in lower case to show that names sort by bytes, after the capitals.
    registry_ = std::make_unique<Registry>(std::vector<Registry::Method>{
        {"connectorFeed", "Feed", [](const mdl::Context&) -> util::Result<mdl::AppConnector> { return Feed("feed-v1", "Feed"); }},
        {"connectorOther", "Other",
         [](const mdl::Context&) -> util::Result<mdl::AppConnector> {
           return Feed("other-v1", "Other", {"ASSET_CLASSIFICATION"}, {"YARA"}, "Rules.");
         }},
        {"connectorZeta", "Zeta",
         [](const mdl::Context&) -> util::Result<mdl::AppConnector> {
           return Feed("zeta-v1", "Zeta", {"HOST_ENRICHMENT"}, {"SURICATA_RULES"}, "Sensors.");
         }},
        {"connectorAlpha", "Alpha",
         [](const mdl::Context&) -> util::Result<mdl::AppConnector> {
           return Feed("alpha-v1", "alpha", {"CVE_ENRICHMENT"}, {"INPUT", "INTEL"}, "Vulnerabilities.");
         }}});
    ASSERT_TRUE(registry_->PreloadAllConnectors(mdl::Context::Background()));
    // Connects sealing to the forms: for an app connector's ID the store gets back the auth and
    // config fields to seal. A registry error is passed on, so the store can refuse instead of
    // writing plain text.
    db_->SetSensitiveFieldsFunc([r = registry_.get()](const std::string& kind) -> util::Result<sensordb::SensitiveFields> {
      auto n = r->ResolveSensitiveFields(kind);
      if (!n) return util::Fail(n.error());
      return sensordb::SensitiveFields{n->Auth, n->Config};
    });
    auto cache = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
    ASSERT_TRUE(cache);
    cache_ = *cache;
    // The same database plays the instance store, the file-source store and the tenancy lookup, so
    // a row written through one is seen by the others.
    auto s = NewPublicSchema(PublicRoot{.Connectors = registry_.get(), .InstanceStore = db_.get(),
                                        .EnabledSources = db_.get(), .DB = db_.get(),
                                        .Tenancy = db_.get(), .FileSourceProcessor = &api_});
    ASSERT_TRUE(s) << s.error().Message();
    schema_ = *s;
  }
  void TearDown() override {
    // Undoes the global setting even for tests that did not touch it, since a later test in the
    // same process would inherit it.
    MultiOrgOn(false);
    FreshStoreTest::TearDown();
  }

  // One request of a session in `tenant` (reaching org1 and org3) holding
  // `actions`; its audit record is kept in `audit_`.
  JSONValue Run(std::string_view query, std::string_view variables, std::string_view actions = kEditor,
                std::string tenant = "org1") {
    // The session differs between calls in its tenant and its actions. The user name "ann" is what
    // createdBy and updatedBy are later compared with.
    auto s = std::make_shared<security::session::Session>();
    s->ID = "u";
    s->Username = "ann";
    s->TenantID = tenant;
    // org2 is left out, so it serves as the unreachable organisation. A session opened in org2
    // still reaches it as its own tenant, which is how the tests plant another organisation's
    // instances.
    s->AvailableTenants = {"org1", "org3"};
    s->PermissionActions = std::string(actions);
    MemoryContext login("POST", "/tavrin/v1/login");
    // The session is registered through a login request of its own; the query's request then
    // carries just the token, as a client's would.
    auto token = cache_->RegisterSession(login, s, std::chrono::nanoseconds(0));
    EXPECT_TRUE(token);
    MemoryContext::Request r{.method = "POST", .target = "/graph/query"};
    r.headers.Set("Authorization", "Bearer " + token.value_or(""));
    MemoryContext web(std::move(r));
    // Must come before the custom context is built, because that context reads the session
    // activated here.
    cache_->ActivateSessionFromContext(web);
    web.Set(std::string(ctx::kCustomContextKey), std::make_shared<ctx::CustomContext>(web, "rid-1", cache_.get()));
    // A new builder for each request, so audit_ describes the latest Run and nothing is left over
    // from an earlier one.
    audit_ = security::audit::NewRecordBuilder();
    web.Set(std::string(security::audit::kAuditRecordBuilderKey), audit_);

    auto doc = gql::Parse(query);
    EXPECT_TRUE(doc) << query;
    // EXPECT does not stop the function, so an unparsed query needs this return before the
    // document is followed.
    if (!doc) return JSONValue();
    auto problems = gql::Validate(*schema_.schema, **doc);
    // Catches a misspelt field in a test's own query, which could otherwise pass for a refusal by
    // the resolver.
    EXPECT_TRUE(problems.empty()) << query << ": " << (problems.empty() ? "" : problems[0].error.message);
    JSONObject vars = JSONObject::New();
    if (!variables.empty()) {
      auto v = vxjson::ParseWhole(variables);
      EXPECT_TRUE(v && v->object_if()) << variables;
      if (v && v->object_if()) vars = *v->object_if();
    }
    gql::ExecuteRequest req{.schema = schema_.schema.get(), .document = doc->get(), .variables = vars,
                            .resolvers = schema_.resolvers.get()};
    req.values.request = static_cast<webctx::Context*>(&web);
    // The reply is written out as JSON and parsed again, so tests see what a client would receive
    // and not the executor's inner values.
    auto out = vxjson::ParseWhole(gql::Execute(req).ToJSON());
    EXPECT_TRUE(out);
    return out.value_or(JSONValue());
  }

  // "ok" or the first error as "<code> <message>".
  static std::string Outcome(const JSONValue& response) {
    const JSONObject* o = response.object_if();
    if (!o) return "no response";
    // An absent errors key and an empty list both mean success.
    const vxjson::JSONArray* errors = o->Get("errors").array_if();
    if (!errors || errors->empty()) return "ok";
    // Later errors are dropped. This matters for kList, where both fields can fail in one request.
    const JSONObject* e = (*errors)[0].object_if();
    const std::string code = e->AsObject("extensions").AsString("code");
    // A refused permission carries no code, so its outcome is plain "not authorized", while a
    // missing name gives "VALIDATION_FAILED connector name is required".
    return code.empty() ? e->AsString("message") : code + " " + e->AsString("message");
  }
  // Suits fields that return an object. A null or missing field reads as an empty one, so a test
  // should check Outcome first to tell a failure from empty values.
  static JSONObject Field(const JSONValue& response, std::string_view name) {
    const JSONObject* o = response.object_if();
    return o ? o->AsObject("data").AsObject(name) : JSONObject::New();
  }
  // The encoder would otherwise end the text with a newline, and exact comparisons would fail.
  static std::string Text(const JSONValue& v) {
    vxjson::EncodeOptions o;
    o.trailing_newline = false;
    return *vxjson::Encode(v, o);
  }

  // The texts are placed in the JSON without escaping, so they must not contain quotes or
  // backslashes. `auth` goes in without quotes of its own and must be a whole JSON value. The
  // client headers are there for clientConfig to return.
  static std::string NewInput(std::string name, std::string app = "feed-v1", std::string tenant = "",
                              std::string auth = R"({"type":"BASIC","username":"u","password":"pw-1"})") {
    return util::Sprintf(
        R"({"in":{"appConnectorID":"%s","name":"%s","tenantID":"%s","config":{"fileUrl":"https://feeds.example/a",
           "apiSecret":"s3cret","client":{"headers":[{"name":"X-Trace","value":"t1"}]}},"auth":%s}})",
        app, name, tenant, auth);
  }
  // The ID of a new instance.
  int64_t Add(std::string name, std::string app = "feed-v1", std::string tenant = "",
              std::string_view actions = kEditor, std::string session_tenant = "org1") {
    // Goes through the API, so every instance made here was validated, tenant checked and sealed.
    // An empty tenant puts it in the session's, which makes `session_tenant` the way to create one
    // for org2.
    JSONValue r = Run(kAdd, NewInput(std::move(name), std::move(app), std::move(tenant)), actions,
                      std::move(session_tenant));
    EXPECT_EQ(Outcome(r), "ok") << Text(r);
    return Field(r, "addConnector").AsInt64("id");
  }
  // Reads the raw column, past the store's opening and the API's masking, to show what is really
  // at rest. The column name is spliced into the statement since a name cannot be bound; the ID is
  // bound.
  std::string Column(int64_t id, std::string_view column) {
    auto v = sensordb::testsupport::Texts(*db_, util::Sprintf("SELECT %s FROM Connectors WHERE ID = ?", column), {id});
    return v.empty() ? "" : v.front();
  }
  // Writes straight to the store, so a source can be given to any tenant without a session there.
  // The store fills in the ID through the reference.
  int64_t AddSource(std::string alias, int64_t connector, std::string tenant, bool enabled = true) {
    domain::FileSource s;
    s.Alias = std::move(alias);
    s.Name = "bro_intel.dat";
    s.Type = "intel";
    s.Enabled = enabled;
    s.ConnectorID = connector;
    s.TenantID = std::move(tenant);
    s.CreatedBy = "tester";
    auto st = db_->AddFileSource(s);
    EXPECT_TRUE(st) << st.error().Message();
    // The test for "connector in use" and the refetch both depend on ConnectorID set above; the
    // returned ID is what RefetchAPI records.
    return s.ID;
  }

  // registry_ and api_ stand before schema_ and are therefore destroyed after it, which matters
  // because the schema keeps pointers to both.
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<security::session::Cache> cache_;
  RefetchAPI api_;
  PublicSchema schema_;
  std::shared_ptr<security::audit::RecordBuilder> audit_;
};

// Each input breaks one rule, or several at once where the order is the point. An empty name
// together with an empty app must complain about the name, and a caller without an edit action
// must hear about neither.
TEST_F(ConnectorResolvers, AddChecksInOrder) {
  // `want` is the full text that Outcome gives, code included, so a change in wording shows up
  // here.
  struct Case {
    std::string name, input;
    std::string_view actions;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The permission first: a caller without an edit action learns
      // nothing from validation.
      {"no edit action", NewInput("", ""), "list_api_connectors", "not authorized"},
      {"name before app", NewInput("", ""), kEditor, "VALIDATION_FAILED connector name is required"},
      {"no app", NewInput("n", ""), kEditor, "VALIDATION_FAILED appConnectorID is required"},
      {"unknown app", NewInput("n", "nope-v1"), kEditor,
       "INVALID_APP_CONNECTOR_ID invalid appConnectorID 'nope-v1' - connector type does not exist"},
      {"app of other letter case", NewInput("n", "FEED-v1"), kEditor,
       "INVALID_APP_CONNECTOR_ID invalid appConnectorID 'FEED-v1' - connector type does not exist"},
      {"forms refuse", R"({"in":{"appConnectorID":"feed-v1","name":"n","config":{"apiSecret":"NO!"}}})", kEditor,
       "VALIDATION_FAILED validation failed: fileUrl is required; apiSecret: letters, digits and dashes only; username "
       "is required; password is required"},
      {"shared without the shared action", NewInput("n", "feed-v1", "shared"), kEditor,
       "INSUFFICIENT_PERMISSIONS you are not allowed to create shared resources"},
      // The shared action shares; it does not create in another
      // organisation.
      {"another organisation with the shared action", NewInput("n", "feed-v1", "org2"), kSharer,
       "UNAUTHORIZED_TENANT tenant 'org2' is not accessible - you are not authorized for this tenant"},
      {"another organisation", NewInput("n", "feed-v1", "org2"), kEditor,
       "UNAUTHORIZED_TENANT tenant 'org2' is not accessible - you are not authorized for this tenant"},
  };
  for (const auto& k : cases) {
    JSONValue r = Run(kAdd, k.input, k.actions);
    EXPECT_EQ(Outcome(r), k.want) << k.name;
    // Refused calls are audited under their operation too.
    EXPECT_EQ(audit_->record().Action.Type, security::audit::ActionType::ConnectorCreate) << k.name;
    // The description is written after a successful store, so an empty one tells a refused call
    // from a completed one.
    EXPECT_EQ(audit_->record().Action.Description, "") << k.name;
  }
  // Counts the rows in the table itself: none of the refusals may have left an instance behind.
  EXPECT_EQ(sensordb::testsupport::Texts(*db_, "SELECT COUNT(*) FROM Connectors"), std::vector<std::string>{"0"});
}

// Follows one instance through three forms: masked in the reply, sealed in the table and plain
// through the decrypting read.
TEST_F(ConnectorResolvers, AddStoresSealedAndAnswersMasked) {
  JSONValue r = Run(kAdd, NewInput("Feed A"));
  ASSERT_EQ(Outcome(r), "ok") << Text(r);
  const JSONObject got = Field(r, "addConnector");
  const int64_t id = got.AsInt64("id");
  EXPECT_EQ(got.AsString("tenantID"), "org1");  // "" is the session's tenant
  EXPECT_EQ(got.AsString("description"), "");
  EXPECT_EQ(got.AsString("createdBy"), "ann");
  EXPECT_EQ(got.AsString("updatedBy"), "ann");
  EXPECT_FALSE(got.AsString("createdAt").empty());
  // Only fields marked as secret are masked; the user name beside the password comes back as sent.
  EXPECT_EQ(got.AsObject("auth").AsString("password"), "**REDACTED**");
  EXPECT_EQ(got.AsObject("auth").AsString("username"), "u");
  EXPECT_EQ(got.AsObject("config").AsString("apiSecret"), "**REDACTED**");
  // The headers were sent inside config.client, so this shows clientConfig being derived from the
  // config.
  EXPECT_EQ(Text(got.AsObject("clientConfig").Get("headers")), R"([{"name":"X-Trace","value":"t1"}])");
  EXPECT_TRUE(got.Get("transportConfig").object_if());
  EXPECT_EQ(audit_->record().Action.Description, util::Sprintf("created connector %d: Feed A", id));

  // At rest the secrets are sealed; the fetch path opens them as sent.
  EXPECT_EQ(Column(id, "Auth").find("pw-1"), std::string::npos);
  EXPECT_EQ(Column(id, "Config").find("s3cret"), std::string::npos);
  auto opened = db_->GetDecryptedConnector(id);
  ASSERT_TRUE(opened);
  // Without this read the two searches above would also pass if the secrets had simply been lost.
  EXPECT_EQ(opened->Auth.object_if()->AsString("password"), "pw-1");
}

// "feed a" collides with "Feed A" under feed-v1, and the message quotes the name as just sent. The
// same name under other-v1 is accepted, so uniqueness covers the pair of app connector and name.
TEST_F(ConnectorResolvers, NamesAreUniquePerAppConnectorWithoutRegardToCase) {
  Add("Feed A");
  EXPECT_EQ(Outcome(Run(kAdd, NewInput("feed a"))), "DUPLICATE_NAME connector with name 'feed a' already exists");
  EXPECT_EQ(Outcome(Run(kAdd, NewInput("feed a", "other-v1"))), "ok");
}

// The store's failures are told apart by the database engine's own texts,
// produced here by the engine.
TEST_F(ConnectorResolvers, StoreFailuresByTheEnginesText) {
  // Runs a statement that must fail and returns the engine's message. If the engine worded it
  // differently one day, AddFailure's matching would fail here and not in use.
  auto engine_error = [&](std::string_view statement) {
    auto r = db_->ExecRC(statement);
    EXPECT_FALSE(r) << statement;
    return r ? std::string() : r.error().Message();
  };
  // The scratch tables have one unique column and one foreign key. The row 'a' leaves pid null,
  // which a foreign key allows, and is there for the duplicate to hit.
  for (auto s : {"CREATE TABLE gq_p (id INTEGER PRIMARY KEY)",
                 "CREATE TABLE gq_c (name TEXT UNIQUE, pid INTEGER REFERENCES gq_p(id))",
                 "INSERT INTO gq_c (name) VALUES ('a')"})
    ASSERT_TRUE(db_->ExecRC(s)) << s;
  struct Case {
    std::string cause, want;
  };
  // In turn: a second 'a' breaks the unique column, gq_missing does not exist, and pid 7 has no
  // parent row since gq_p is empty. The last text is made up, to reach the catch-all.
  const std::vector<Case> cases = {
      {engine_error("INSERT INTO gq_c (name) VALUES ('a')"), "DUPLICATE_NAME connector with name 'n' already exists"},
      {engine_error("INSERT INTO gq_missing VALUES (1)"), "DATABASE_ERROR database not properly initialized"},
      {engine_error("INSERT INTO gq_c (name, pid) VALUES ('b', 7)"),
       "INVALID_APP_CONNECTOR_ID invalid appConnectorID 'a1' - connector type does not exist"},
      {"disk I/O error", "DATABASE_ERROR failed to create connector 'n'"},
  };
  for (const auto& k : cases) {
    // The names passed here appear in no statement above, so "n" and "a1" in the result must come
    // from the arguments and not from the engine's text.
    gql::FieldError e = AddFailure(k.cause, "n", "a1");
    EXPECT_EQ(e.extensions.AsString("code") + " " + e.message, k.want) << k.cause;
  }
}

// Makes three updates to one instance, each building on the one before: without auth, with
// everything sent back as read, and with a single auth key.
TEST_F(ConnectorResolvers, UpdateKeepsWhatIsNotSentAndReplacesWhatIs) {
  const int64_t id = Add("Feed A");
  // Kept as raw sealed text, so the later comparison shows that auth was left alone, not opened
  // and sealed again.
  const std::string stored_auth = Column(id, "Auth");
  // Sends other-v1 as the type each time although the instance is feed-v1, to show that the
  // resolver ignores it.
  auto update = [&](std::string fields) {
    return Run(kUpdate, util::Sprintf(R"({"in":{"id":%d,"appConnectorID":"other-v1",%s}})", id, fields));
  };
  // Without auth: the stored auth byte for byte; the type stays.
  JSONValue r = update(R"("name":"Feed B","description":"d","config":{"fileUrl":"https://feeds.example/b"})");
  ASSERT_EQ(Outcome(r), "ok") << Text(r);
  JSONObject got = Field(r, "updateConnector");
  EXPECT_EQ(got.AsString("appConnectorID"), "feed-v1");
  EXPECT_EQ(got.AsString("name"), "Feed B");
  // No tenant was sent, so the one given at creation must have stayed.
  EXPECT_EQ(got.AsString("tenantID"), "org1");
  EXPECT_EQ(got.AsObject("config").AsString("fileUrl"), "https://feeds.example/b");
  EXPECT_EQ(got.AsObject("auth").AsString("password"), "**REDACTED**");
  EXPECT_EQ(Column(id, "Auth"), stored_auth);
  EXPECT_EQ(audit_->record().Action.Type, security::audit::ActionType::ConnectorUpdate);
  EXPECT_EQ(audit_->record().Action.Description, util::Sprintf("updated connector %d: Feed B", id));

  // What a client read, sent back whole: the marker keeps the secrets.
  r = update(util::Sprintf(R"("name":"Feed B","config":%s,"auth":%s)", Text(got.Get("config")), Text(got.Get("auth"))));
  ASSERT_EQ(Outcome(r), "ok") << Text(r);
  auto opened = db_->GetDecryptedConnector(id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Auth.object_if()->AsString("password"), "pw-1");
  EXPECT_EQ(opened->Config.object_if()->AsString("apiSecret"), "s3cret");

  // One key: only that key changes.
  r = update(R"("name":"Feed B","auth":{"password":"pw-2"})");
  ASSERT_EQ(Outcome(r), "ok") << Text(r);
  opened = db_->GetDecryptedConnector(id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Auth.object_if()->AsString("password"), "pw-2");
  EXPECT_EQ(opened->Auth.object_if()->AsString("username"), "u");
  // The new secret must be sealed as the first one was, even though it came in through a merge.
  EXPECT_EQ(Column(id, "Auth").find("pw-2"), std::string::npos);
  EXPECT_EQ(Field(r, "updateConnector").AsObject("auth").AsString("password"), "**REDACTED**");
}

// Uses one instance per kind of ownership, so each refusal can be traced to the tenant, the action
// or the input. None of the cases may change anything.
TEST_F(ConnectorResolvers, UpdateRefusals) {
  MultiOrgOn(true);
  const int64_t mine = Add("Mine");
  // Made by a session in org2, so its tenant is org2 without any move between tenants.
  const int64_t theirs = Add("Theirs", "feed-v1", "", kEditor, "org2");
  const int64_t shared = Add("Shared", "feed-v1", "shared", kSharer);
  struct Case {
    std::string name;
    int64_t id;
    std::string fields;
    std::string_view actions;
    std::string want;
  };
  // "%d" in a wanted text stands for the case's own ID. A final "%s" means that the rest is the
  // engine's wording, which is checked by content instead of in full.
  const std::vector<Case> cases = {
      {"no edit action", mine, R"("name":"x")", "list_api_connectors", "not authorized"},
      {"missing", 999, R"("name":"x")", kEditor, "RESOURCE_NOT_FOUND Could not update, the connector was not found => 999 "},
      {"empty name", mine, R"("name":"")", kEditor, "VALIDATION_FAILED connector name is required"},
      {"forms refuse", mine, R"("name":"x","config":{"apiSecret":"NO!"})", kEditor,
       "VALIDATION_FAILED validation failed: apiSecret: letters, digits and dashes only"},
      {"another organisation's", theirs, R"("name":"x")", kEditor, "RESOURCE_FORBIDDEN connector %d is not accessible"},
      // The shared action changes shared instances, not another
      // organisation's.
      {"another organisation's with the shared action", theirs, R"("name":"x")", kSharer,
       "RESOURCE_FORBIDDEN connector %d is not accessible"},
      {"a shared one without the shared action", shared, R"("name":"x")", kEditor,
       "RESOURCE_FORBIDDEN connector %d is not accessible"},
      {"moved to shared without the shared action", mine, R"("name":"x","tenantID":"shared")", kEditor,
       "RESOURCE_FORBIDDEN user is not allowed to share the resource"},
      {"moved to another organisation", mine, R"("name":"x","tenantID":"org2")", kEditor,
       "RESOURCE_FORBIDDEN tenant id org2 is not accessible"},
      {"moved to another organisation with the shared action", mine, R"("name":"x","tenantID":"org2")", kSharer,
       "RESOURCE_FORBIDDEN tenant id org2 is not accessible"},
      {"duplicate name", mine, R"("name":"SHARED")", kEditor,
       "could not update api connector 'SHARED': => %s"},
  };
  for (const auto& k : cases) {
    JSONValue r = Run(kUpdate, util::Sprintf(R"({"in":{"id":%d,"appConnectorID":"feed-v1",%s}})", k.id, k.fields),
                      k.actions);
    const std::string got = Outcome(r);
    // Cutting two characters removes the "%s" itself, leaving the fixed start of the message. The
    // duplicate case sends "SHARED" against the stored "Shared", and since an update does not go
    // through AddFailure, the engine's text reaches the caller and no code is set.
    if (k.want.ends_with("%s")) {
      EXPECT_TRUE(got.starts_with(k.want.substr(0, k.want.size() - 2))) << k.name << ": " << got;
      EXPECT_NE(got.find("UNIQUE constraint failed"), std::string::npos) << k.name << ": " << got;
    } else {
      EXPECT_EQ(got, k.want.find("%d") != std::string::npos ? util::Sprintf(k.want, k.id) : k.want) << k.name;
    }
    EXPECT_EQ(audit_->record().Action.Type, security::audit::ActionType::ConnectorUpdate) << k.name;
  }
  // Looks at the instance most cases aimed at: name and tenant must be the original ones after all
  // the refusals.
  auto kept = db_->GetConnector(mine);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Name, "Mine");
  EXPECT_EQ(kept->TenantID.value_or(""), "org1");

  // Accepted moves: to another of the caller's tenants, and to shared with
  // the shared action.
  JSONValue r = Run(kUpdate, util::Sprintf(R"({"in":{"id":%d,"appConnectorID":"x","name":"Mine","tenantID":"shared"}})", mine),
                    kSharer);
  EXPECT_EQ(Field(r, "updateConnector").AsString("tenantID"), "shared") << Text(r);
  // The instance is shared by now, so the shared action is needed to change it at all. The move to
  // org3 works because org3 is among the caller's available tenants.
  r = Run(kUpdate, util::Sprintf(R"({"in":{"id":%d,"appConnectorID":"x","name":"Mine","tenantID":"org3"}})", mine),
          kSharer);
  EXPECT_EQ(Field(r, "updateConnector").AsString("tenantID"), "org3") << Text(r);
}

// Four sources separate the conditions: two that qualify in different organisations, one that is
// disabled and one that hangs on another connector.
TEST_F(ConnectorResolvers, UpdateRefetchesTheEnabledSourcesOfEveryTenant) {
  // A shared instance feeds sources of two organisations.
  MultiOrgOn(true);
  const int64_t id = Add("Feed A", "feed-v1", "shared", kSharer);
  const int64_t other = Add("Feed B");
  const int64_t a = AddSource("a", id, "org1");
  // The updating session is in org1 and cannot reach org2, yet this source must be fetched again
  // too, because the shared settings it uses have changed.
  const int64_t b = AddSource("b", id, "org2");
  AddSource("off", id, "org1", false);
  AddSource("elsewhere", other, "org1");
  // Sends just the name, and the same one as before: a refetch follows every stored update,
  // whether or not a setting differs.
  JSONValue r =
      Run(kUpdate, util::Sprintf(R"({"in":{"id":%d,"appConnectorID":"feed-v1","name":"Feed A"}})", id), kSharer);
  ASSERT_EQ(Outcome(r), "ok") << Text(r);
  // The queue is worked off after the reply has been sent, so the test waits for the two expected
  // sources instead of reading at once.
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return api_.Fetched().size() >= 2; }));
  auto fetched = api_.Fetched();
  // Sorted so that the comparison does not depend on the order of handling. Comparing the whole
  // list also catches the disabled or unrelated source if it was fetched by then.
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<int64_t>{a, b}));
}

// Covers the four endings of a delete: partly found, none found, blocked by use and blocked by
// tenancy.
TEST_F(ConnectorResolvers, DeleteAnswers) {
  const int64_t one = Add("one"), two = Add("two");
  // 99 does not exist. It must not stop the other two from going, and it must be named in the
  // message.
  JSONValue r = Run(kDelete, util::Sprintf(R"({"ids":[%d,%d,99]})", one, two));
  EXPECT_EQ(Field(r, "deleteConnectors").AsString("message"),
            util::Sprintf("successfully deleted 2 connector(s): [%d %d]; 1 connector(s) not found: [99]", one, two))
      << Text(r);
  EXPECT_EQ(audit_->record().Action.Type, security::audit::ActionType::ConnectorDelete);
  // The audit text lists the deleted IDs alone; the missing one appears only in the reply.
  EXPECT_EQ(audit_->record().Action.Description, util::Sprintf("successfully deleted connector(s) ids [%d %d]", one, two));
  // Asks the store as well, since the message alone would not prove that the row is gone.
  EXPECT_FALSE(db_->GetConnector(one));

  // The outcome is "ok": asking to delete what is not there is not an error.
  r = Run(kDelete, R"({"ids":[98,99]})");
  EXPECT_EQ(Outcome(r), "ok");
  EXPECT_EQ(Field(r, "deleteConnectors").AsString("message"), "no connectors found with ids: [98 99]");

  // One in use: neither goes.
  const int64_t used = Add("used"), free = Add("free");
  AddSource("feed", used, "org1");
  // The free one comes first, so a delete that went one by one would have removed it before
  // reaching the one in use.
  r = Run(kDelete, util::Sprintf(R"({"ids":[%d,%d]})", free, used));
  EXPECT_EQ(Outcome(r), util::Sprintf("unable to delete connectors [%d %d]: unable to remove Connector: resource in use",
                                      free, used));
  EXPECT_TRUE(db_->GetConnector(free));
  EXPECT_TRUE(db_->GetConnector(used));

  // Another organisation's, even with the shared action: nothing goes.
  const int64_t theirs = Add("theirs", "feed-v1", "", kEditor, "org2");
  // Run with both sets of actions because the shared one must make no difference for an instance
  // that belongs to another organisation. Here too the free ID is first, to expose a partial
  // delete.
  for (auto actions : {kEditor, kSharer}) {
    r = Run(kDelete, util::Sprintf(R"({"ids":[%d,%d]})", free, theirs), actions);
    EXPECT_EQ(Outcome(r), util::Sprintf("RESOURCE_FORBIDDEN connector %d is not accessible", theirs)) << actions;
  }
  EXPECT_TRUE(db_->GetConnector(free));
  // The permission test comes before the IDs are looked at, so the list action alone gives this
  // answer whatever the ID.
  EXPECT_EQ(Outcome(Run(kDelete, R"({"ids":[1]})", "list_api_connectors")), "not authorized");
}

// A shared instance may be read with the list action alone, although changing it takes the shared
// action. The last case shows that the edit action does not include reading.
TEST_F(ConnectorResolvers, ReadsAreTenantCheckedAndMasked) {
  MultiOrgOn(true);
  const int64_t mine = Add("Mine");
  const int64_t theirs = Add("Theirs", "feed-v1", "", kEditor, "org2");
  const int64_t shared = Add("Shared", "feed-v1", "shared", kSharer);
  struct Case {
    int64_t id;
    std::string_view actions;
    std::string want;
  };
  const std::vector<Case> cases = {
      {mine, "list_api_connectors", "ok"},
      {shared, "list_api_connectors", "ok"},
      {theirs, "list_api_connectors", util::Sprintf("RESOURCE_FORBIDDEN connector %d is not accessible", theirs)},
      {theirs, kSharer, util::Sprintf("RESOURCE_FORBIDDEN connector %d is not accessible", theirs)},
      {999, "list_api_connectors", "RESOURCE_NOT_FOUND the connector was not found => 999 "},
      {mine, "edit_api_connectors", "not authorized"},
  };
  for (const auto& k : cases) {
    // Sends the ID as a JSON string, while the update and delete tests send numbers, so both forms
    // are covered.
    JSONValue r = Run(kGet, util::Sprintf(R"({"id":"%d"})", k.id), k.actions);
    EXPECT_EQ(Outcome(r), k.want) << k.id << " " << k.actions;
    if (k.want == "ok") {
      // Checked for the shared instance as well as the caller's own: being allowed to read does
      // not unmask the secrets.
      EXPECT_EQ(Field(r, "getConnector").AsObject("auth").AsString("password"), "**REDACTED**");
      EXPECT_EQ(Field(r, "getConnector").AsObject("config").AsString("apiSecret"), "**REDACTED**");
    }
  }
}

// Three of the five instances are visible from org1: its own two and the shared one. That is the 3
// which recurs in the cases below.
TEST_F(ConnectorResolvers, ListsAndCounts) {
  MultiOrgOn(true);
  Add("b-mine");
  Add("a-mine");
  Add("c-org3", "feed-v1", "", kEditor, "org3");
  Add("theirs", "feed-v1", "", kEditor, "org2");
  Add("shared", "feed-v1", "shared", kSharer);
  struct Case {
    std::string query;
    std::string_view actions;
    std::string names;  // the listed names, or the error
    // `count` comes from getConnectors and `counted` from countConnectors. They differ for org3
    // with the shared action: the list stays with org1 and has 3, while the count follows the
    // named tenant and finds c-org3 and the shared one, 2.
    int64_t count, counted;
  };
  // The search for "MINE" matches a-mine and b-mine whatever the case. Starting at 1 with a limit
  // of 1 skips the first, so b-mine is listed and both counts stay 2. A page without a limit lists
  // nothing but still counts 3.
  const std::vector<Case> cases = {
      {R"({"order":{"name":"ASC"}})", "list_api_connectors", "a-mine b-mine shared", 3, 3},
      // Another tenant named: the list stays the session's.
      {R"({"tenantID":"org2","order":{"name":"DESC"}})", "list_api_connectors", "shared b-mine a-mine", 3, 3},
      {R"({"tenantID":"org3","order":{"name":"ASC"}})", kSharer, "a-mine b-mine shared", 3, 2},
      {R"({"search":"MINE","order":{"name":"ASC"},"pagination":{"start":1,"limit":1}})", "list_api_connectors",
       "b-mine", 2, 2},
      {R"({"pagination":{"start":1}})", "list_api_connectors", "", 3, 3},
      // The count of an organisation the caller cannot reach is refused.
      {R"({"tenantID":"org2"})", kSharer, "not authorized", 0, 0},
      {"{}", "edit_api_connectors", "not authorized", 0, 0},
  };
  for (const auto& k : cases) {
    JSONValue r = Run(kList, util::Sprintf(R"({"q":%s})", k.query), k.actions);
    // Points into `r`, so it is good for this round of the loop only.
    const JSONObject* data = r.object_if() ? r.object_if()->Get("data").object_if() : nullptr;
    // For org2 with the shared action it is the count that is refused, since the list would fall
    // back to the session's tenant. One failing field is enough for Outcome to report it.
    if (k.names == "not authorized") {
      EXPECT_EQ(Outcome(r), k.names) << k.query;
      continue;
    }
    ASSERT_EQ(Outcome(r), "ok") << k.query << Text(r);
    const JSONObject items = data->AsObject("getConnectors");
    std::string names;
    // Joins the names in the order received, so the comparison checks sorting and paging together
    // with the filter.
    for (const JSONValue& c : items.AsArray("connectors")) names += (names.empty() ? "" : " ") + c.object_if()->AsString("name");
    EXPECT_EQ(names, k.names) << k.query;
    EXPECT_EQ(items.AsInt64("count"), k.count) << k.query;
    EXPECT_EQ(data->AsInt64("countConnectors"), k.counted) << k.query;
  }
}

// First tells used from free instances, then reads one whose config lacks what the derived fields
// look for.
TEST_F(ConnectorResolvers, InUseAndDerivedSettings) {
  const int64_t used = Add("used"), free = Add("free");
  AddSource("feed", used, "org1");
  constexpr std::string_view q = "query($id: ID!) { checkConnectorInUse(id: $id) }";
  // 999 is not stored and answers false: with no source pointing to it, nothing uses it.
  for (auto [id, want] : {std::pair{used, true}, {free, false}, {int64_t{999}, false}}) {
    JSONValue r = Run(q, util::Sprintf(R"({"id":%d})", id), "list_api_connectors");
    EXPECT_EQ(Text(r.object_if()->AsObject("data").Get("checkConnectorInUse")), want ? "true" : "false") << id;
  }

  // A config without a client object, and one whose transport is no object.
  JSONObject config = JSONObject::New();
  config.Set("fileUrl", JSONValue("https://feeds.example/x"));
  config.Set("transport", JSONValue("fast"));
  domain::TavrinConnector t;
  t.AppConnectorID = "feed-v1";
  t.Name = "bare";
  t.TenantID = "org1";
  t.Config = JSONValue(std::move(config));
  ASSERT_TRUE(db_->AddConnector(t));
  JSONValue r = Run(kGet, util::Sprintf(R"({"id":%d})", t.ID), "list_api_connectors");
  ASSERT_EQ(Outcome(r), "ok") << Text(r);
  const JSONObject got = Field(r, "getConnector");
  // Both derived fields must be null and the request must still succeed; a transport that is the
  // text "fast" must not turn up as an object.
  EXPECT_TRUE(got.Get("clientConfig").IsNull());
  EXPECT_TRUE(got.Get("transportConfig").IsNull());
  EXPECT_TRUE(got.Get("auth").IsNull());  // none stored
}

// ---- the catalogue

constexpr std::string_view kCatalogue =
    "query($q: AppConnectorQuery) { getAppConnectors(query: $q) { count appConnectors { connector { id name } "
    "instanceCount instances { name tenantID auth config } } } }";

// Turns the catalogue into one line such as "Feed:2 Other:0", so that a single comparison covers
// order, filtering and instance counts.
std::string Names(const JSONValue& response) {
  std::string out;
  const JSONObject* o = response.object_if();
  if (!o) return out;
  for (const JSONValue& e : o->AsObject("data").AsObject("getAppConnectors").AsArray("appConnectors")) {
    const JSONObject* entry = e.object_if();
    out += (out.empty() ? "" : " ") + entry->AsObject("connector").AsString("name") + ":" +
           std::to_string(entry->AsInt64("instanceCount"));
  }
  return out;
}

// The counts come from org1's view: two instances under Feed, the shared one under Zeta and none
// under alpha. Other has one in org2, which must not show.
TEST_F(ConnectorResolvers, CatalogueFiltersSortsAndPages) {
  MultiOrgOn(true);
  Add("a", "feed-v1");
  Add("b", "feed-v1");
  Add("c", "zeta-v1", "shared", kSharer);
  Add("theirs", "other-v1", "", kEditor, "org2");  // another tenant's: not counted
  struct Case {
    std::string query, want;
    int64_t count;
  };
  // The search for "rules" finds Other by its description, "Rules.", but not Zeta, whose
  // capability SURICATA_RULES is not searched. Several capabilities or tags match when one of them
  // does, and an empty list filters nothing. Sorting by count after name DESC leaves alpha before
  // Other, both with 0. A page past the end, without a limit or with a negative start is empty,
  // while the count stays 4.
  const std::vector<Case> cases = {
      {"{}", "Feed:2 Other:0 Zeta:1 alpha:0", 4},
      {R"({"filter":{"search":""}})", "Feed:2 Other:0 Zeta:1 alpha:0", 4},
      // A tag's name is searched too, without regard to case.
      {R"({"filter":{"search":"host"}})", "Zeta:1", 1},
      {R"({"filter":{"search":"ALPHA"}})", "alpha:0", 1},
      {R"({"filter":{"search":"rules"}})", "Other:0", 1},
      {R"({"filter":{"capabilities":["INTEL","YARA"]}})", "Feed:2 Other:0 alpha:0", 3},
      {R"({"filter":{"capabilities":[],"tags":[]}})", "Feed:2 Other:0 Zeta:1 alpha:0", 4},
      {R"({"filter":{"tags":["CVE_ENRICHMENT","HOST_ENRICHMENT"]}})", "Zeta:1 alpha:0", 2},
      {R"({"filter":{"hasInstances":true}})", "Feed:2 Zeta:1", 2},
      {R"({"filter":{"hasInstances":false}})", "Other:0 alpha:0", 2},
      // Names by bytes: capitals first.
      {R"({"order":{"name":"ASC"}})", "Feed:2 Other:0 Zeta:1 alpha:0", 4},
      {R"({"order":{"name":"DESC"}})", "alpha:0 Zeta:1 Other:0 Feed:2", 4},
      // Equal counts keep the name order.
      {R"({"order":{"name":"DESC","instanceCount":"DESC"}})", "Feed:2 Zeta:1 alpha:0 Other:0", 4},
      {R"({"order":{"name":"ASC"},"pagination":{"start":2,"limit":10}})", "Zeta:1 alpha:0", 4},
      {R"({"order":{"name":"ASC"},"pagination":{"start":1,"limit":2}})", "Other:0 Zeta:1", 4},
      {R"({"pagination":{"start":4,"limit":2}})", "", 4},
      {R"({"pagination":{"start":1}})", "", 4},
      {R"({"pagination":{"start":-1,"limit":2}})", "", 4},
      {R"({"filter":{"tenantID":"org1"}})", "Feed:2 Other:0 Zeta:1 alpha:0", 4},
  };
  for (const auto& k : cases) {
    JSONValue r = Run(kCatalogue, util::Sprintf(R"({"q":%s})", k.query), "list_api_connectors");
    ASSERT_EQ(Outcome(r), "ok") << k.query << Text(r);
    std::string names = Names(r);
    // Cases without an order cannot rely on one, so their entries are sorted by bytes before the
    // comparison; capitals come first, as in the wanted texts. Cases with an order are compared
    // exactly as received.
    if (k.query.find("order") == std::string::npos) {
      // The preloaded order is the order the descriptions arrived in.
      std::vector<std::string> parts;
      std::istringstream words(names);
      for (std::string w; words >> w;) parts.push_back(w);
      std::sort(parts.begin(), parts.end());
      names = util::Join(parts, " ");
    }
    EXPECT_EQ(names, k.want) << k.query;
    EXPECT_EQ(r.object_if()->AsObject("data").AsObject("getAppConnectors").AsInt64("count"), k.count) << k.query;
  }
  // Instances in the catalogue are masked like every other read.
  JSONValue r = Run(kCatalogue, R"({"q":{"filter":{"search":"feed"}}})", "list_api_connectors");
  // Copied out of the reply instead of pointed to, because the objects on the way to it are
  // temporary.
  const JSONObject entry = *r.object_if()->AsObject("data").AsObject("getAppConnectors").AsArray("appConnectors")[0].object_if();
  EXPECT_EQ(entry.AsArray("instances")[0].object_if()->AsObject("auth").AsString("password"), "**REDACTED**");

  // A filter may name the session's tenant but not another one, and an empty text is refused as
  // well, unlike in addConnector, where it means the session's.
  for (auto [query, actions] : {std::pair{R"({"filter":{"tenantID":"org2"}})", "list_api_connectors"},
                                {R"({"filter":{"tenantID":""}})", "list_api_connectors"},
                                {"{}", "edit_api_connectors"}})
    EXPECT_EQ(Outcome(Run(kCatalogue, util::Sprintf(R"({"q":%s})", query), actions)), "not authorized") << query;
}

// One shared instance carries a source for org1, one for org2 and one that is shared. Each
// organisation must see its own source and the shared one, with the errors of exactly those two.
TEST_F(ConnectorResolvers, OneCatalogueEntryWithWhatItsTenantSees) {
  MultiOrgOn(true);
  const int64_t shared = Add("shared feed", "feed-v1", "shared", kSharer);
  const int64_t mine = AddSource("mine", shared, "org1");
  const int64_t theirs = AddSource("theirs", shared, "org2");
  const int64_t common = AddSource("common", shared, "shared");
  // The source's ID is part of its error text, so a message shown to the wrong tenant can be
  // traced to its source.
  for (int64_t id : {mine, theirs, common})
    ASSERT_TRUE(db_->UpsertFileSourceError({.FileSourceID = id, .Message = "failed " + std::to_string(id)}));
  ASSERT_TRUE(db_->UpsertConnectorError({.ConnectorID = shared, .Message = "unreachable"}));

  constexpr std::string_view q =
      "query($id: String!, $t: String) { getAppConnector(id: $id, tenantID: $t) { connector { id } instanceCount "
      "fileSources { alias type tenantID connectorID } connectorError { message } fileSourceErrors { message } } }";
  for (auto [tenant, want_sources, want_errors] :
       {std::tuple{"org1", "mine common", util::Sprintf("failed %d failed %d", mine, common)},
        {"org2", "theirs common", util::Sprintf("failed %d failed %d", theirs, common)}}) {
    // The query leaves out the tenant, so the answer follows the session's, which is the one thing
    // that differs between the two rounds.
    JSONValue r = Run(q, R"({"id":"feed-v1"})", "list_api_connectors", tenant);
    ASSERT_EQ(Outcome(r), "ok") << Text(r);
    const JSONObject got = Field(r, "getAppConnector");
    EXPECT_EQ(got.AsInt64("instanceCount"), 1);
    std::string sources, errors;
    for (const JSONValue& s : got.AsArray("fileSources")) {
      sources += (sources.empty() ? "" : " ") + s.object_if()->AsString("alias");
      // AddSource stored the type as "intel"; the schema answers with its upper-case form.
      EXPECT_EQ(s.object_if()->AsString("type"), "INTEL");
      EXPECT_EQ(s.object_if()->AsInt64("connectorID"), shared);
    }
    for (const JSONValue& e : got.AsArray("fileSourceErrors")) errors += (errors.empty() ? "" : " ") + e.object_if()->AsString("message");
    EXPECT_EQ(sources, want_sources) << tenant;
    EXPECT_EQ(errors, want_errors) << tenant;
    // The error belongs to the shared instance itself, so both organisations see it.
    EXPECT_EQ(got.AsObject("connectorError").AsString("message"), "unreachable");
  }
  // The lookup by ID heeds letter case, as it does in addConnector.
  EXPECT_EQ(Outcome(Run(q, R"({"id":"FEED-v1"})", "list_api_connectors")), "app connector not found: FEED-v1");
  EXPECT_EQ(Outcome(Run(q, R"({"id":"feed-v1","t":"org2"})", "list_api_connectors")), "not authorized");
  JSONValue r = Run(q, R"({"id":"other-v1","t":"org1"})", "list_api_connectors");
  ASSERT_EQ(Outcome(r), "ok") << Text(r);
  // other-v1 has no instance here and so no error to show: the field is null, not an empty object.
  EXPECT_TRUE(Field(r, "getAppConnector").Get("connectorError").IsNull());
}

// A store that cannot be read: every failure reaches the caller as the
// operation's own error, or the answer the operation gives without one.
class LockedInstances final : public domain::ConnectorRepo {
 public:
  // Every method fails with the same text, so a test can tell from the reply whether an operation
  // passes the cause on or replaces it.
  util::Status AddConnector(domain::TavrinConnector&) override { return util::Fail("database is locked"); }
  util::Status CheckConnectorInUse(int64_t) override { return util::Fail("database is locked"); }
  util::Result<int64_t> CountConnectors(const domain::ConnectorQuery&) override { return util::Fail("database is locked"); }
  util::Status DeleteConnectors(const domain::IDList&) override { return util::Fail("database is locked"); }
  util::Result<domain::TavrinConnector> GetConnector(int64_t) override { return util::Fail("database is locked"); }
  util::Result<std::vector<domain::TavrinConnector>> GetConnectors(const domain::ConnectorQuery&) override {
    return util::Fail("database is locked");
  }
  util::Result<domain::TavrinConnector> GetDecryptedConnector(int64_t) override { return util::Fail("database is locked"); }
  util::Result<std::vector<domain::FileSource>> GetFileSourcesByConnectorID(int64_t) override {
    return util::Fail("database is locked");
  }
  util::Status UpdateConnector(domain::TavrinConnector&) override { return util::Fail("database is locked"); }
};

// Replaces the instance store alone. The registry, tenancy and file sources still work, so each
// error below comes from the failing store and not from an earlier check.
TEST_F(ConnectorResolvers, StoreFailuresAreReported) {
  LockedInstances locked;
  auto s = NewPublicSchema(PublicRoot{.Connectors = registry_.get(), .InstanceStore = &locked,
                                      .EnabledSources = db_.get(), .DB = db_.get(),
                                      .Tenancy = db_.get(), .FileSourceProcessor = &api_});
  ASSERT_TRUE(s) << s.error().Message();
  // Run reads schema_ on each call, so this assignment sends the remaining requests of the test to
  // the failing store.
  schema_ = *s;
  struct Case {
    std::string query, variables, want;
  };
  // Reads and updates pass the cause on to the caller. An add does not: its text is none of those
  // AddFailure knows, so the client gets the general message and the cause goes to the log.
  const std::vector<Case> cases = {
      {std::string(kGet), R"({"id":1})", "failed to get connector: database is locked"},
      {"query { getConnectors(query: {}) { count } }", "", "Error occurred while querying connectors: database is locked"},
      {std::string(kUpdate), R"({"in":{"id":1,"appConnectorID":"feed-v1","name":"n"}})",
       "failed to get connector: database is locked"},
      {std::string(kAdd), NewInput("n"), "DATABASE_ERROR failed to create connector 'n'"},
  };
  for (const auto& k : cases) EXPECT_EQ(Outcome(Run(k.query, k.variables, kSharer)), k.want) << k.query;
  // The catalogue still lists every kind, each without instances, and the
  // failure is only logged; filters over instances see none.
  {
    // The block limits the capture to the catalogue requests.
    testing::LogCapture logs;
    JSONValue r = Run(kCatalogue, R"({"q":{"order":{"name":"ASC"}}})", kSharer);
    ASSERT_EQ(Outcome(r), "ok") << Text(r);
    EXPECT_EQ(Names(r), "Feed:0 Other:0 Zeta:0 alpha:0");
    // Exactly one line: the failure is logged once for the request and not once for each of the
    // four kinds. The later requests have not run yet at this point.
    EXPECT_EQ(logs.Matching("failed to get connector instances for the catalogue: database is locked").size(), 1u);
    r = Run(kCatalogue, R"({"q":{"filter":{"hasInstances":true}}})", kSharer);
    ASSERT_EQ(Outcome(r), "ok") << Text(r);
    // With no instances to be seen, no kind can pass a filter that asks for some, so the count
    // falls to 0 instead of 4.
    EXPECT_EQ(Field(r, "getAppConnectors").AsInt64("count"), 0);
    r = Run("query { getAppConnector(id: \"feed-v1\") { connector { id } instanceCount } }", "", kSharer);
    ASSERT_EQ(Outcome(r), "ok") << Text(r);
    EXPECT_EQ(Field(r, "getAppConnector").AsInt64("instanceCount"), 0);
  }
  // Without a count the list still answers, counting 0; an instance whose
  // use cannot be told is not free to delete.
  JSONValue r = Run("query { countConnectors(query: {}) checkConnectorInUse(id: 1) }", "", kSharer);
  // Both answers are fallbacks, and neither adds an errors key to the reply. The keys are expected
  // in alphabetical order, although the query asks for the count first.
  EXPECT_EQ(Text(r), R"({"data":{"checkConnectorInUse":true,"countConnectors":0}})");
  // Every ID unreadable: none found, nothing deleted.
  r = Run(kDelete, R"({"ids":[1,2]})");
  // The delete resolver takes a failed read for a missing instance, so the store's own delete,
  // which would fail as well, is not reached.
  EXPECT_EQ(Field(r, "deleteConnectors").AsString("message"), "no connectors found with ids: [1 2]");
}

}  // namespace
}  // namespace tavrin::sensorgraph
