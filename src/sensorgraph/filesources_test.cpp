// The file-source operations over HTTP as the shell serves them: the
// request context, the session and the audit record of every changing
// request, against a real store, the content store and a real file-source
// consumer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "ctx/ctx.h"
#include "domain/files.h"
#include "domain/services.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/graphql/http/handler.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "pkg/processor/consumer.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/audit/testsupport/records.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/session/session.h"
#include "sensordb/testsupport/statements.h"
#include "sensordb/testsupport/testsupport.h"
#include "sensorgraph/endpoint.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/recording_api_test.h"
#include "testing/testing.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::sensorgraph {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vxjson::JSONObject;

// The sensor API object as the file-source operations see it: the real
// consumer, whose connector step records the sources it was given.
class ConsumerOwner final : public domain::FileSourceProcessorApplier {
 public:
  // The connector step captures a raw `this` and takes `mu_`, because the consumer may call it
  // while the test thread is inside `Fetched()`. It reports success for every source, so what it
  // records is the order in which sources reached the step.
  ConsumerOwner()
      : consumer_(std::make_shared<pkg::processor::FileSourceConsumer>(1, [this](const domain::FileSource& s) {
          std::lock_guard g(mu_);
          fetched_.push_back(s.ID);
          return util::Ok();
        })) {
    // Starting in the body, not in the initialiser list, means the mutex, the list and `consumer_`
    // itself all exist before the step can run.
    consumer_->Start();
  }
  // The consumer is shared through `GetFileSourceConsumer()`, so dropping this owner's reference
  // may not destroy it. It is stopped explicitly while the members its step writes to are still
  // alive.
  ~ConsumerOwner() override { consumer_->Stop(); }
  util::Status ApplyConfigurationToFileSource(const apidclient::RemoteUserContext&, int64_t) override {
    return util::Ok();
  }
  std::shared_ptr<pkg::processor::FileSourceConsumer> GetFileSourceConsumer() override { return consumer_; }
  void ScheduleCollectionSync(const std::vector<int64_t>&) override {}
  // Returns a copy made under the lock, so a caller can poll and compare it while the consumer
  // goes on appending.
  std::vector<int64_t> Fetched() {
    std::lock_guard g(mu_);
    return fetched_;
  }

 private:
  // Declared before `consumer_`, so the mutex and the list are constructed earlier and destroyed
  // later than the reference to the consumer whose step uses them.
  std::mutex mu_;
  std::vector<int64_t> fetched_;
  std::shared_ptr<pkg::processor::FileSourceConsumer> consumer_;
};

// What follows an error's message when it has a code: its location, its
// path and the code.
// The column is where the field stands in the test's one-line documents.
std::string Located(std::string_view field, std::string_view code) {
  // Columns count from 1 in the exact query text. In `query($id: ID!) { fileSource(...` the field
  // begins at column 19; `query($in: FileSourceQuery) { ` puts `fileSources` at 31, and
  // `mutation($in: NewFileSource!) { ` puts `createFileSource` at 33. Renaming a variable or
  // changing a space in those documents changes the number, and any other field falls into the 33
  // branch.
  const int column = field == "fileSource" ? 19 : field == "fileSources" ? 31 : 33;
  return util::Sprintf(R"("locations":[{"line":1,"column":%d}],"path":["%s"],"extensions":{"code":"%s"})", column,
                       field, code);
}

using testsupport::RecordingAPI;

using AuditEntry = std::pair<std::string, std::string>;  // an audit record's key and message

// Serves the endpoint on a loopback port and talks to it with a real HTTP client. `SetUp` prepares
// the store, the session cache and the audit log; a test then calls `Start` once, since it adds
// middleware and starts the pool, and only after that can `Post`, `Query` or `Upload` reach
// anything. Rows made with `Stored` go straight to the store, past the HTTP checks and the audit
// middleware, so the audit counts in the tests cover requests alone.
class FileSources : public sensordb::testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    // The test's connector instances have no secret answers.
    db_->SetSensitiveFieldsFunc([](const std::string&) -> util::Result<sensordb::SensitiveFields> {
      return sensordb::SensitiveFields{};
    });
    auto cache = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
    ASSERT_TRUE(cache);
    cache_ = *cache;
    security::audit::Config ac;
    // The log lives under the fixture's temporary directory, so each test starts with an empty
    // one. `AuditTypes` reads it back from the same `audit` folder, and the two paths have to stay
    // in step.
    ac.DirectoryPath = (tmp_.path() / "audit").string();
    auto logger = security::audit::Logger::NewLogger(ac);
    ASSERT_TRUE(logger) << logger.error().Message();
    audit_ = *logger;
  }
  // The order matters: the handlers hold raw pointers to the store and use the audit logger, so
  // the server goes first, then the I/O pool is stopped and joined, and only then are the logger
  // and the store closed. The null check covers a `SetUp` that failed before the logger was made.
  void TearDown() override {
    server_.reset();
    io_.Stop();
    io_.Join();
    if (audit_) audit_->Stop(false);
    FreshStoreTest::TearDown();
  }

  // The endpoint behind the request context, the session's activation and
  // the audit middleware, in the shell's order.
  // `tenancy` (none: the store) answers the resolvers' tenant checks.
  void Start(bool with_consumer, PolicyUpdates policies = {}, const Registry* connectors = nullptr,
             domain::ResourceTenantRepo* tenancy = nullptr) {
    // Without a consumer `owner_` stays null and the endpoint gets a null `FileSourceProcessor`.
    // One test relies on this to see the error of the processing fields.
    if (with_consumer) owner_ = std::make_unique<ConsumerOwner>();
    // The root carries plain pointers to the registry, the store and the tenancy. A test that
    // passes its own registry, tenancy or policy updates must keep them alive for as long as it
    // sends requests.
    PublicRoot root{.Connectors = connectors, .DB = db_.get(), .Tenancy = tenancy ? tenancy : db_.get(),
                    .FileSourceProcessor = owner_.get(),
                    .Policies = policies};
    auto h = NewEndpoint(root);
    // An `ASSERT` in a helper returns from the helper alone, which is why the tests wrap `Start`
    // in `ASSERT_NO_FATAL_FAILURE`: otherwise they would go on with no server and an empty
    // `origin_`.
    ASSERT_TRUE(h) << h.error().Message();
    app_.Use(ctx::Middleware(cache_.get()));
    // The outcome of the activation is not looked at and `next` runs in every case. A request
    // without a usable session therefore still reaches the later stages, and refusing it is left
    // to them.
    app_.Use([cache = cache_.get()](webctx::Handler next) -> webctx::Handler {
      return [cache, next](webctx::Context& c) {
        cache->ActivateSessionFromContext(c);
        return next(c);
      };
    });
    app_.Use(security::audit::Middleware(audit_));
    Handle(app_.NewGroup("/graph"), *h, false);
    io_.Start();
    server_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real port
    // is read back from the listener to form `origin_`, which `Post` dials.
    auto l = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    origin_ = "http://127.0.0.1:" + std::to_string(l->Port());
  }

  // A session's bearer token: `actions` comma-separated, working in org1.
  std::string Session(std::string actions, std::string tenant = "org1") {
    // The user name "ann" is what the tests later expect in `createdBy`, `updatedBy` and the
    // recorded policy calls. The available tenants are the same whatever `tenant` is, so a session
    // made for "org9" works in a tenant that is not on its own list.
    auto s = std::make_shared<security::session::Session>();
    // `actions` is copied here and moved from a few lines below; the ID has to be built before
    // that move.
    s->ID = "u-" + actions;
    s->Username = "ann";
    s->TenantID = std::move(tenant);
    s->AvailableTenants = {"org1", "org3"};
    s->PermissionActions = std::move(actions);
    // Registering needs a request context, so a throwaway login request stands in for one. The
    // returned token is then sent as a bearer header by `Post`.
    webctx::testsupport::MemoryContext login("POST", "/tavrin/v1/login");
    auto token = cache_->RegisterSession(login, s, std::chrono::nanoseconds(0));
    // A function that returns a value cannot use `ASSERT`, so a failed registration is reported
    // here and an empty token is returned, which then makes the caller's own expectations fail as
    // well.
    EXPECT_TRUE(token);
    return token.value_or("");
  }
  // Has no shared action, which the refusal cases for the "shared" tenant depend on.
  std::string Editor() { return Session("edit_file_sources,list_file_sources"); }

  // Opens a new connection for each request, so no connection state carries over between them. On
  // a failed dial or request it records the failure and returns an empty string, which no expected
  // reply matches. The timeout keeps a hung server from blocking the test for good.
  std::string Post(const std::string& token, std::string body, std::string content_type = "application/json") {
    auto conn = web::ClientConn::Dial(io_, origin_, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(conn);
    if (!conn) return {};
    web::ClientRequest req{.method = "POST", .target = "/graph/query", .body = std::move(body)};
    req.headers.Set("Content-Type", content_type);
    req.headers.Set("Authorization", "Bearer " + token);
    auto r = (*conn)->Do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? r->body : std::string();
  }
  // The query text is escaped as a JSON string, but `variables` is pasted in as it stands and must
  // already be valid JSON. For example, `{ a }` with the default variables becomes `{"query":"{ a
  // }","variables":{}}`.
  std::string Query(const std::string& token, std::string_view query, std::string_view variables = "{}") {
    std::string body = R"({"query":)";
    vxjson::AppendJSONString(body, query);
    body += R"(,"variables":)" + std::string(variables) + "}";
    return Post(token, std::move(body));
  }
  // The multipart form of a createFileSource whose input's "file" is the
  // upload.
  std::string Upload(const std::string& token, std::string_view input_json, std::string_view filename,
                     std::string_view content,
                     std::string_view mutation = "createFileSource(input: $input) { id name type fileId file { name sizeBytes hash } }",
                     std::string_view input_type = "NewFileSource!") {
    // The boundary must not occur in any part's content, or the body would be split in the wrong
    // place.
    const std::string boundary = "b0undary42";
    // Unlike in `Query`, the mutation and the input type are pasted unescaped into a JSON string,
    // so they must hold no quotes, backslashes or line breaks.
    std::string ops = R"({"query":"mutation($input: )" + std::string(input_type) + ") { " + std::string(mutation) +
                      R"( }","variables":{"input":)";
    // The two braces close `variables` and the outer object; `input_json` brings its own.
    ops += std::string(input_json) + "}}";
    std::string body;
    auto part = [&](std::string_view name, std::string_view value, std::string_view file = {}) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
      // Part "0" gets a `filename` even when it is empty. That is how the test of a blank upload
      // name sends a file part whose name is blank rather than an ordinary form field.
      if (!file.empty() || name == "0") body += "; filename=\"" + std::string(file) + "\"\r\nContent-Type: text/plain";
      body += "\r\n\r\n" + std::string(value) + "\r\n";
    };
    // The parts follow the GraphQL multipart request convention: the operations, then the map,
    // then the files. The map puts part "0" at `variables.input.file`, so the callers' input holds
    // `"file":null` as the place to be filled.
    part("operations", ops);
    part("map", R"({"0":["variables.input.file"]})");
    part("0", content, filename);
    // The last delimiter carries two extra dashes, which mark the end of the multipart body.
    body += "--" + boundary + "--\r\n";
    return Post(token, std::move(body), "multipart/form-data; boundary=" + boundary);
  }

  // Adds a source directly to the store and returns the ID the store filled in. The name is
  // derived from the alias, so "fed" is stored as "fed.dat", and sorting by alias or by name gives
  // the same order for these rows. A failed add is reported under its alias, but the test goes on.
  int64_t Stored(std::string alias, std::string tenant, std::string type = "intel", bool enabled = true,
                 std::optional<int64_t> connector = std::nullopt) {
    domain::FileSource s;
    s.ConnectorID = connector;
    s.Alias = alias;
    s.Name = alias + ".dat";
    s.Type = type;
    s.Enabled = enabled;
    s.TenantID = tenant;
    s.CreatedBy = s.UpdatedBy = "seed";
    EXPECT_TRUE(db_->AddFileSource(s)) << alias;
    return s.ID;
  }
  // Counts over every tenant, as the filter is empty. A failed count becomes -1, which no test
  // expects, so it cannot pass for an empty store.
  int64_t AllSources() { return db_->CountFileSources({}).value_or(-1); }
  // Returns the records in the order they stand in the log. The tests call this straight after a
  // reply without waiting, so they rely on a request's record being in the file by the time its
  // reply has arrived.
  std::vector<std::pair<std::string, std::string>> AuditTypes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : security::audit::testsupport::ReadRecords(tmp_.path() / "audit" / "audit_log.json")) {
      out.emplace_back(r.AsString("key"), r.AsString("msg"));
    }
    return out;
  }

  // Declared first and so destroyed last of these members, after the logger that writes below it.
  tavrin::testing::TempDir tmp_;
  std::shared_ptr<security::session::Cache> cache_;
  std::shared_ptr<security::audit::Logger> audit_;
  // Null unless `Start` was asked for a consumer; a test must not use it otherwise.
  std::unique_ptr<ConsumerOwner> owner_;
  web::App app_;
  // Shared by the server and by the client connections that `Post` opens, so it has to be running
  // before either is used.
  vxsync::IoPool io_{2};
  std::unique_ptr<web::Server> server_;
  std::string origin_;
};

// Checks which sources a session sees and how filters, order and paging combine. `count` is the
// number of matching sources and not the size of the page: with three visible sources, start 1 and
// limit 1 give a count of 3 and the single entry "b-shared".
TEST_F(FileSources, ListingIsTheSessionsTenantAndTheSharedOnes) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  Stored("a-mine", "org1");
  Stored("b-shared", "shared");
  Stored("c-other", "org2");
  // The one source here that is both disabled and of another type, so the type case must leave it
  // out and the disabled case must return it alone.
  Stored("d-mine-input", "org1", "input", false);
  const std::string token = Session("list_file_sources");
  struct Case {
    std::string name, input, reply;
  };
  // Naming "org2" in the input changes nothing: the reply is the same as with no input, and
  // "c-other" does not appear. The type is given as "INTEL" and matches rows stored as "intel". In
  // the case with two keys, name descending would put "d-mine-input" first, so the ascending
  // result shows that alias decided.
  const std::vector<Case> cases = {
      {"no input", "null", R"({"count":3,"sources":[{"alias":"a-mine"},{"alias":"b-shared"},{"alias":"d-mine-input"}]})"},
      {"another tenant named", R"({"tenantID":"org2"})",
       R"({"count":3,"sources":[{"alias":"a-mine"},{"alias":"b-shared"},{"alias":"d-mine-input"}]})"},
      {"by type", R"({"type":"INTEL"})", R"({"count":2,"sources":[{"alias":"a-mine"},{"alias":"b-shared"}]})"},
      {"disabled only", R"({"enabled":false})", R"({"count":1,"sources":[{"alias":"d-mine-input"}]})"},
      {"search", R"({"search":"shar"})", R"({"count":1,"sources":[{"alias":"b-shared"}]})"},
      {"descending", R"({"order":{"alias":"DESC"}})",
       R"({"count":3,"sources":[{"alias":"d-mine-input"},{"alias":"b-shared"},{"alias":"a-mine"}]})"},
      // The first key given in the order of the input's fields decides.
      {"two keys", R"({"order":{"name":"DESC","alias":"ASC"}})",
       R"({"count":3,"sources":[{"alias":"a-mine"},{"alias":"b-shared"},{"alias":"d-mine-input"}]})"},
      {"a page", R"({"order":{"alias":"ASC"},"pagination":{"start":1,"limit":1}})",
       R"({"count":3,"sources":[{"alias":"b-shared"}]})"},
      // No limit is the rest of the list, not an empty page.
      {"start only", R"({"order":{"alias":"ASC"},"pagination":{"start":1}})",
       R"({"count":3,"sources":[{"alias":"b-shared"},{"alias":"d-mine-input"}]})"},
      {"negative start", R"({"pagination":{"start":-1,"limit":2}})",
       R"("message":"pagination start and limit must not be negative",)" + Located("fileSources", "BAD_REQUEST")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each input is pasted as the value of `in`, so "null" sends `{"in":null}`. The query text
    // must stay as it is, because the expected column of the negative start case is counted in it.
    EXPECT_THAT(Query(token, "query($in: FileSourceQuery) { fileSources(input: $in) { count sources { alias } } }",
                      R"({"in":)" + k.input + "}"),
                HasSubstr(k.reply));
  }
  // The edit action does not include listing.
  EXPECT_THAT(Query(Session("edit_file_sources"), "{ fileSources { count } }"), HasSubstr(R"("message":"not authorized")"));
  EXPECT_EQ(Query(token, "{ supportedResources { name capability docURL } }"),
            R"({"data":{"supportedResources":[{"name":"asset-classification","capability":"AssetClassification","docURL":""}]}})");
}

TEST_F(FileSources, OneSourceByItsTenancy) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // Stored as "gcs-key" and expected back as the enum value "GCS_KEY", so this also covers the
  // mapping between the two spellings.
  const int64_t mine = Stored("mine", "org1", "gcs-key");
  const int64_t other = Stored("other", "org2");
  const std::string token = Session("list_file_sources");
  const std::string q = "query($id: ID!) { fileSource(id: $id) { id alias type tenantID fileId file { name } metadata processingError } }";
  // The whole reply is compared, which also fixes that absent values come back as null and not as
  // empty strings or missing keys.
  EXPECT_EQ(Query(token, q, util::Sprintf(R"({"id":%d})", mine)),
            util::Sprintf(R"({"data":{"fileSource":{"id":%d,"alias":"mine","type":"GCS_KEY","tenantID":"org1","fileId":null,"file":null,"metadata":null,"processingError":null}}})",
                          mine));
  // A source that exists in another tenant and an ID that does not exist get different codes:
  // RESOURCE_FORBIDDEN here, RESOURCE_NOT_FOUND below. The test relies on 999 not having been
  // issued in a fresh store holding two sources.
  EXPECT_THAT(Query(token, q, util::Sprintf(R"({"id":%d})", other)),
              HasSubstr(util::Sprintf(R"("message":"file_source %d is not accessible",)", other) + Located("fileSource", "RESOURCE_FORBIDDEN")));
  EXPECT_THAT(Query(token, q, R"({"id":999})"),
              HasSubstr(R"("message":"Resource file_source not found 999",)" + Located("fileSource", "RESOURCE_NOT_FOUND")));
  // Without a consumer the processing fields say so, with the source's id.
  EXPECT_THAT(Query(token, "query($id: ID!) { fileSource(id: $id) { isProcessing } }", util::Sprintf(R"({"id":%d})", mine)),
              HasSubstr(util::Sprintf("unable to fetch file source %d processing information", mine)));
}

// Each case breaks one rule of creation, and the checks after the loop show that no source row was
// left behind and that each attempt was still audited.
TEST_F(FileSources, CreateRefusalsStoreNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // A connector of "org2", added directly to the store, so that a session working in "org1" has a
  // real ID to name that it may not use.
  domain::TavrinConnector theirs;
  theirs.AppConnectorID = "GenericHTTP-v1";
  theirs.Name = "theirs";
  theirs.TenantID = "org2";
  ASSERT_TRUE(db_->AddConnector(theirs));
  const std::string editor = Editor();
  struct Case {
    std::string name, token, input, reply;
  };
  // The path case names a connector, so its refusal cannot be the one for a source with neither
  // file nor connector. The case without metadata also names a foreign tenant, yet the reply is
  // about the metadata.
  const std::vector<Case> cases = {
      {"no file and no connector", editor, R"({"alias":"a","name":"a.intel","type":"INTEL"})",
       R"("message":"File source requires a fileID",)" + Located("createFileSource", "BAD_REQUEST")},
      {"resource without metadata", Session("edit_file_sources", "org9"),
       R"({"alias":"a","name":"r.json","type":"RESOURCE","tenantID":"elsewhere"})",
       R"x("message":"metadata is required for RESOURCE type (must include service field)",)x" + Located("createFileSource", "BAD_REQUEST")},
      {"a path as the name", editor, R"({"alias":"a","name":"../etc/intel","type":"INTEL","connectorID":1})",
       R"("message":"file name \"../etc/intel\" is not allowed",)" + Located("createFileSource", "BAD_REQUEST")},
      {"shared without the shared action", editor,
       R"({"alias":"a","name":"a.intel","type":"INTEL","tenantID":"shared"})",
       R"("message":"user is not allowed to share the resource",)" + Located("createFileSource", "RESOURCE_FORBIDDEN")},
      {"another tenant's connector", editor,
       util::Sprintf(R"({"alias":"a","name":"a.intel","type":"INTEL","connectorID":%d})", theirs.ID),
       util::Sprintf(R"("message":"connector %d is not accessible",)", theirs.ID) + Located("createFileSource", "RESOURCE_FORBIDDEN")},
      {"without the edit action", Session("list_file_sources"), R"({"alias":"a","name":"a.intel","type":"INTEL"})",
       R"("message":"not authorized")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(Query(k.token, "mutation($in: NewFileSource!) { createFileSource(input: $in) { id } }",
                      R"({"in":)" + k.input + "}"),
                HasSubstr(k.reply));
  }
  // Counted across all tenants, so a row stored under the wrong tenant would show up too.
  EXPECT_EQ(AllSources(), 0);
  // Each refused request is audited under the operation's type, without a
  // description.
  auto audited = AuditTypes();
  // One request per case gives one record per case, six in all, including the request of the
  // session that has no edit action.
  ASSERT_EQ(audited.size(), cases.size());
  for (const auto& [key, msg] : audited) {
    EXPECT_THAT(key, ::testing::StartsWith("FileSourceCreate"));
    EXPECT_THAT(msg, ::testing::StartsWith("File source create "));  // the type's own text: no description
  }
}

// Follows an upload from the multipart form through to the source row, its file and the audit
// description.
TEST_F(FileSources, CreateFromAnUpload) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  const std::string editor = Editor();
  // Tab-separated intel data: a `#fields` header line and one row with a value for each of its
  // three columns.
  const std::string intel = "#fields\tindicator\tindicator_type\tmeta.source\n10.1.2.3\tIntel::ADDR\tops\n";
  const std::string reply =
      Upload(editor, R"({"alias":"ops-intel","name":"ops.intel","type":"INTEL","enabled":false,"file":null})",
             "ops.intel", intel);
  EXPECT_THAT(reply, HasSubstr(R"("name":"ops.intel","type":"INTEL")")) << reply;
  // The size must equal the bytes sent. The expected text stops at the opening quote of the hash,
  // so the hash has to be present but its value is left open.
  EXPECT_THAT(reply, HasSubstr(util::Sprintf(R"("file":{"name":"ops.intel","sizeBytes":%d,"hash":")", intel.size())));
  auto listed = db_->GetFileSources({.TenantID = "org1"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Refers into `listed`, which must stay alive and unchanged until the last use of `s` at the end
  // of the test.
  const domain::FileSource& s = listed->front();
  // The input names neither a creator nor a tenant; both come from the session.
  EXPECT_EQ(s.CreatedBy, "ann");
  EXPECT_EQ(s.TenantID.value_or("?"), "org1");
  // Asserted, not just expected, because the next line dereferences the ID.
  ASSERT_TRUE(s.FileID);
  auto content = db_->GetFileContent(*s.FileID);
  ASSERT_TRUE(content);

  // An upload without a name is refused by the file store.
  EXPECT_THAT(Upload(editor, R"({"alias":"y","name":"y.intel","type":"INTEL","file":null})", "", intel),
              HasSubstr("name may not be blank"));
  auto audited = AuditTypes();
  // Only the first record is compared in full: it belongs to the successful upload. The refused
  // upload with the blank name came after it.
  ASSERT_FALSE(audited.empty());
  EXPECT_THAT(audited.front().first, ::testing::StartsWith("FileSourceCreate"));
  EXPECT_EQ(audited.front().second, util::Sprintf("created file source %d \"ops-intel\"", s.ID));
}

// The tenancy as the resolvers' first check read it, before another writer
// moved the resources to "org2": every resource still reads as "org1".
class StaleTenancy final : public domain::ResourceTenantRepo {
 public:
  // The organisation-wide operations fail, so a resolver that began to call one would turn up as
  // an error and not pass unnoticed.
  util::Status DeleteOrgResources(const std::string&, const domain::SensorInUse&) override { return util::Fail("not asked for"); }
  util::Status DisableMultiOrg() override { return util::Fail("not asked for"); }
  util::Status EnableMultiOrg() override { return util::Fail("not asked for"); }
  // Ignores both the resource type and the ID, so a resolver that asks this object sees "org1" for
  // everything, whatever the store's tenant table says.
  util::Result<std::string> GetResourceTenantID(const std::string&, const std::string&) override {
    return std::string("org1");
  }
};

// Simulates a move between the resolver's tenant check and the store's write. The stale tenancy
// lets the first check pass, so a refusal here has to come from the store reading its own tenant
// row again.
TEST_F(FileSources, AResourceMovedAfterTheCheckIsRefusedByTheStoresRecheck) {
  StaleTenancy stale;
  ASSERT_NO_FATAL_FAILURE(Start(false, {}, nullptr, &stale));
  const int64_t kept = Stored("kept", "org1"), moved = Stored("moved", "org1");
  // Changes the tenant row by SQL, which leaves the source itself untouched and is out of sight of
  // the stale tenancy the endpoint asks.
  Exec("UPDATE ResourceTenant SET TenantID = 'org2' WHERE ResourceType = 'file_source' AND ResourceID = ?",
       {std::to_string(moved)});
  const std::string editor = Editor();
  // Column 36 is where `updateFileSource` begins after `mutation($in: UpdateFileSource!) { `.
  // `Located` has no entry for this field, so the location is written out.
  EXPECT_THAT(Query(editor, "mutation($in: UpdateFileSource!) { updateFileSource(input: $in) { id } }",
                    util::Sprintf(R"({"in":{"id":%d,"description":"changed"}})", moved)),
              HasSubstr(util::Sprintf(R"("message":"file_source %d is not accessible","locations":[{"line":1,"column":36}],)"
                                      R"("path":["updateFileSource"],"extensions":{"code":"RESOURCE_FORBIDDEN"})",
                                      moved)));
  auto stored = db_->GetFileSource(moved);
  ASSERT_TRUE(stored);
  // The description is still empty, so the refused update wrote nothing.
  EXPECT_EQ(stored->Description, "");
  // The source that may be deleted comes first in the list. If the store removed sources one by
  // one and stopped at the refusal, "kept" would be gone; the count of 2 below shows that the
  // whole batch was refused.
  EXPECT_THAT(Query(editor, "mutation($ids: [ID!]!) { deleteFileSources(ids: $ids) { message } }",
                    util::Sprintf("{\"ids\":[%d,%d]}", kept, moved)),
              HasSubstr(util::Sprintf(R"("message":"file_source %d is not accessible","locations":[{"line":1,"column":26}],)"
                                      R"("path":["deleteFileSources"],"extensions":{"code":"RESOURCE_FORBIDDEN"})",
                                      moved)));
  EXPECT_EQ(AllSources(), 2);
}

TEST_F(FileSources, DeleteChecksEveryIDFirst) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  const int64_t a = Stored("a", "org1"), b = Stored("b", "org1"), other = Stored("c", "org2");
  const std::string editor = Editor();
  const std::string m = "mutation($ids: [ID!]!) { deleteFileSources(ids: $ids) { message } }";
  // The foreign ID is last, after two the session may delete. All three sources still being there
  // afterwards shows that the check of the whole list comes before any removal.
  EXPECT_THAT(Query(editor, m, util::Sprintf("{\"ids\":[%d,%d,%d]}", a, b, other)),
              HasSubstr(util::Sprintf(R"("message":"file_source %d is not accessible")", other)));
  EXPECT_EQ(AllSources(), 3);
  EXPECT_EQ(Query(editor, m, util::Sprintf("{\"ids\":[%d,%d]}", a, b)),
            util::Sprintf(R"({"data":{"deleteFileSources":{"message":"Successfully removed file sources [%d %d]"}}})", a, b));
  // What remains is the source of "org2".
  EXPECT_EQ(AllSources(), 1);
  auto audited = AuditTypes();
  // Two requests, two records, in order: the refused one carries the type's general text, and the
  // successful one carries the description with the deleted IDs.
  ASSERT_EQ(audited.size(), 2u);
  EXPECT_THAT(audited[0].first, ::testing::StartsWith("FileSourceDelete"));
  EXPECT_THAT(audited[0].second, ::testing::StartsWith("File source delete "));
  EXPECT_THAT(audited[1].first, ::testing::StartsWith("FileSourceDelete"));
  EXPECT_EQ(audited[1].second, util::Sprintf("deleted file sources: [%d %d]", a, b));
}

// Runs with the real consumer and covers the whole path of a refetch: the authorisation, the audit
// record and the arrival of the source at the connector step.
TEST_F(FileSources, RefetchIsAnAuditedChangeHandedToTheConsumer) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  domain::TavrinConnector fetcher;
  fetcher.AppConnectorID = "GenericHTTP-v1";
  fetcher.Name = "fetcher";
  fetcher.TenantID = "org1";
  ASSERT_TRUE(db_->AddConnector(fetcher));
  // The source belongs to a connector instance, since a refetch has the connector step fetch it.
  const int64_t mine = Stored("mine", "org1", "intel", true, fetcher.ID);
  const std::string q = "query($id: ID!) { fileSourceRefetch(id: $id) { alias processingHistory { status } } }";
  const std::string vars = util::Sprintf(R"({"id":%d})", mine);
  // Reading is not enough: the fetch uses the instance's credentials.
  EXPECT_THAT(Query(Session("list_file_sources"), q, vars), HasSubstr(R"("message":"not authorized")"));
  // The expected text ends at `processingHistory`, so the test does not depend on what the history
  // holds at the moment of the reply.
  EXPECT_THAT(Query(Editor(), q, vars), HasSubstr(R"({"data":{"fileSourceRefetch":{"alias":"mine","processingHistory":)"));
  // The reply does not say that the fetch has taken place, so the test waits for the step to
  // record it. The next line then checks that it was this source and no other.
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return owner_->Fetched().size() == 1; }));
  EXPECT_EQ(owner_->Fetched(), std::vector<int64_t>{mine});
  auto audited = AuditTypes();
  // The list-only request was refused but still audited, so it accounts for the first record and
  // the accepted refetch for the second.
  ASSERT_EQ(audited.size(), 2u);
  EXPECT_THAT(audited[0].first, ::testing::StartsWith("FileSourceUpdate"));
  EXPECT_THAT(audited[0].second, ::testing::StartsWith("File source update "));
  EXPECT_THAT(audited[1].first, ::testing::StartsWith("FileSourceUpdate"));
  EXPECT_EQ(audited[1].second, util::Sprintf("refetch file source %d", mine));
  // The instance of a kind whose secret fields are unknown is not shown.
  EXPECT_THAT(Query(Editor(), "query($id: ID!) { fileSource(id: $id) { connector { name } } }", vars),
              HasSubstr(R"("message":"Failed to load connector for file source )"));
}


// Covers what an update may do to a source's connector, name, tenant and data. A source without a
// connector can be given one, and naming the same connector again is accepted, but replacing one
// connector by another is refused.
TEST_F(FileSources, UpdateKeepsTheConnectorRules) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  domain::TavrinConnector a, b;
  // Loops over pointers, so the IDs the store assigns end up in `a` and `b`, where the cases below
  // read them.
  for (auto* c : {&a, &b}) {
    c->AppConnectorID = "GenericHTTP-v1";
    c->Name = c == &a ? "a" : "b";
    c->TenantID = "org1";
    ASSERT_TRUE(db_->AddConnector(*c));
  }
  const int64_t fed = Stored("fed", "org1", "intel", false, a.ID);
  const int64_t plain = Stored("plain", "org1");
  const int64_t other = Stored("other", "org2");
  const std::string editor = Editor();
  const std::string m =
      "mutation($in: UpdateFileSource!) { updateFileSource(input: $in) { alias name fileId connectorID tenantID data { data } } }";
  struct Case {
    std::string name, input, reply;
  };
  // The cases run in order on the same rows. "fed" must have no data yet when the second case
  // expects `"data":null`; the case after next but one creates the record, and the one after that
  // replaces it. New cases that touch "fed" have to respect this.
  const std::vector<Case> cases = {
      {"another connector", util::Sprintf(R"({"id":%d,"connectorID":%d})", fed, b.ID),
       R"("message":"Changing a file source connector is currently unsupported")"},
      {"the same connector again", util::Sprintf(R"({"id":%d,"connectorID":%d,"alias":"fed2"})", fed, a.ID),
       util::Sprintf(R"({"alias":"fed2","name":"fed.dat","fileId":null,"connectorID":%d,"tenantID":"org1","data":null})", a.ID)},
      {"a connector for a file source", util::Sprintf(R"({"id":%d,"connectorID":%d})", plain, b.ID),
       util::Sprintf(R"({"alias":"plain","name":"plain.dat","fileId":null,"connectorID":%d)", b.ID)},
      {"data created", util::Sprintf(R"({"id":%d,"data":{"data":{"q":1}}})", fed), R"("data":{"data":{"q":1}}})"},
      {"data replaced", util::Sprintf(R"({"id":%d,"data":{"data":{"q":2}}})", fed), R"("data":{"data":{"q":2}}})"},
      {"a path as the name", util::Sprintf(R"({"id":%d,"name":"a/b"})", fed), R"("message":"file name \"a/b\" is not allowed")"},
      {"shared without the shared action", util::Sprintf(R"({"id":%d,"tenantID":"shared"})", fed),
       R"("message":"user is not allowed to share the resource")"},
      {"another tenant's source", util::Sprintf(R"({"id":%d,"alias":"mine now"})", other),
       util::Sprintf(R"("message":"file_source %d is not accessible")", other)},
      {"no such source", R"({"id":999})", R"("message":"Unable to load file source 999: not found")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(Query(editor, m, R"({"in":)" + k.input + "}"), HasSubstr(k.reply));
  }
  // The refused update of the foreign source asked for the alias "mine now"; the stored alias
  // shows that nothing was written.
  EXPECT_EQ(db_->GetFileSource(other)->Alias, "other");
  // An upload is refused for a connector-powered source.
  EXPECT_THAT(Upload(editor, util::Sprintf(R"({"id":%d,"file":null})", fed), "x.intel", "x\n",
                     "updateFileSource(input: $input) { id }", "UpdateFileSource!"),
              HasSubstr(R"("message":"Cannot upload a file when source is powered by a connector")"));
}

// Goes through creating, listing, linking, changing and deleting collections, and counts how often
// the policy that uses the linked collection is applied as a result.
TEST_F(FileSources, CollectionsAndTheirLinks) {
  RecordingAPI api;
  // The pool runs the policy updates apart from the requests, so the calls reach `api` at a later
  // time and have to be waited for. Both objects are made before `Start`, which passes on pointers
  // to them.
  vxsync::BlockingPool pool(1, 16, "policy-updates");
  ASSERT_NO_FATAL_FAILURE(Start(false, {.api = &api, .background = &pool}));
  const std::string editor = Session("edit_file_collections,list_file_collections,edit_file_sources,list_file_sources");
  const std::string create = "mutation($in: NewFileCollection!) { createFileCollection(input: $in) { id name type tenantID } }";
  auto made = Query(editor, create, R"({"in":{"name":"intel-c","type":"INTEL"}})");
  ASSERT_THAT(made, HasSubstr(R"("name":"intel-c","type":"INTEL","tenantID":"org1")"));
  auto fcs = db_->GetFileCollections({});
  ASSERT_TRUE(fcs && fcs->size() == 1);
  // Taken from the store, where the new collection is the only one so far, instead of parsing it
  // out of the reply.
  const int64_t intel = fcs->front().ID;
  domain::FileCollection input_c{.Name = "input-c", .Type = "INPUT", .TenantID = "org1"};
  domain::FileCollection shared_c{.Name = "shared-c", .Type = "INTEL", .TenantID = "shared"};
  domain::FileCollection other_c{.Name = "other-c", .Type = "INTEL", .TenantID = "org2"};
  // The pointers let the store write the new IDs into the three local objects for use in the
  // cases. "input-c" tests the type rule, while "shared-c" and "other-c" test the tenant rules.
  for (auto* c : {&input_c, &shared_c, &other_c}) ASSERT_TRUE(db_->AddFileCollection(*c)) << c->Name;
  const int64_t src = Stored("ops", "org1"), theirs = Stored("theirs", "org2");
  domain::Policy policy;
  policy.Name = "p";
  policy.TenantID = "org1";
  // This reference is what makes the collection `inUse` and ties changes to it to a policy update.
  policy.IntelCollectionID = intel;
  ASSERT_TRUE(db_->AddPolicy(policy));

  struct Case {
    std::string name, query, vars, reply;
  };
  const std::string link = "mutation($in: FileCollectionToSourcesInput!) { associateFileCollectionToSources(input: $in) { message } }";
  const std::string update = "mutation($in: UpdateFileCollection!) { updateFileCollection(input: $in) { type tenantID } }";
  const std::string list = "query($in: FileCollectionQuery) { fileCollections(input: $in) { count collections { name } } }";
  // Later cases build on earlier ones: the collection's fields and the source's collections are
  // read after the link has been made. In the listing case the tenant "org2" in the input is not
  // followed and the empty `ids` list does not filter, so the three collections of "org1" and
  // "shared" come back. Start 2 then leaves just the third by name, "shared-c".
  const std::vector<Case> cases = {
      {"a name taken", create, R"({"in":{"name":"intel-c","type":"INTEL"}})", R"("message":"Unable to create file collection \"intel-c\": )"},
      {"shared without the shared action", create, R"({"in":{"name":"s","type":"INTEL","tenantID":"shared"}})",
       R"("message":"user is not allowed to share the resource")"},
      {"the listing", list, R"({"in":{"tenantID":"org2","ids":[],"order":{"name":"ASC"}}})",
       R"({"data":{"fileCollections":{"count":3,"collections":[{"name":"input-c"},{"name":"intel-c"},{"name":"shared-c"}]}}})"},
      {"start only is the rest", list, R"({"in":{"order":{"name":"ASC"},"pagination":{"start":2}}})",
       R"({"data":{"fileCollections":{"count":3,"collections":[{"name":"shared-c"}]}}})"},
      {"by ids", list, util::Sprintf(R"({"in":{"ids":[%d]}})", intel), R"({"count":1,"collections":[{"name":"intel-c"}]})"},
      {"an intel source into an input collection", link,
       util::Sprintf(R"({"in":{"collectionID":%d,"sourceIDs":[%d]}})", input_c.ID, src),
       util::Sprintf(R"(file collection type \"INPUT\" does not support file source %d type \"intel\")", src)},
      {"another tenant's source", link, util::Sprintf(R"({"in":{"collectionID":%d,"sourceIDs":[%d]}})", intel, theirs),
       "has a conflict"},
      {"linked", link, util::Sprintf(R"({"in":{"collectionID":%d,"sourceIDs":[%d]}})", intel, src),
       util::Sprintf(R"({"message":"Successfully associated %d with [%d]"})", intel, src)},
      {"linked again", link, util::Sprintf(R"({"in":{"collectionID":%d,"sourceIDs":[%d]}})", intel, src),
       util::Sprintf(R"({"message":"Successfully associated %d with [%d]"})", intel, src)},
      {"the collection's fields", "query($id: ID!) { fileCollection(id: $id) { numberOfSources inUse sources { alias } policies { name bundleID } } }",
       util::Sprintf(R"({"id":%d})", intel),
       R"({"data":{"fileCollection":{"numberOfSources":1,"inUse":true,"sources":[{"alias":"ops"}],"policies":[{"name":"p","bundleID":null}]}}})"},
      {"below the source", "query($id: ID!) { fileSource(id: $id) { collections { name } } }", util::Sprintf(R"({"id":%d})", src),
       R"({"data":{"fileSource":{"collections":[{"name":"intel-c"}]}}})"},
      {"a type change", update, util::Sprintf(R"({"in":{"id":%d,"type":"INPUT"}})", intel),
       R"("message":"the type of a file collection cannot change")"},
      {"moved to another organisation", update, util::Sprintf(R"({"in":{"id":%d,"tenantID":"org3"}})", intel),
       "this resource can only be promoted to shared"},
      {"a shared one, plain action", update, util::Sprintf(R"({"in":{"id":%d,"name":"x"}})", shared_c.ID),
       util::Sprintf(R"("message":"file_collection %d is not accessible")", shared_c.ID)},
      {"another organisation's collection for a source", "mutation($in: FileSourceToCollectionsInput) { unassociateFileSourceToFileCollections(input: $in) { message } }",
       util::Sprintf(R"({"in":{"sourceID":%d,"collectionIDs":[%d]}})", src, other_c.ID),
       util::Sprintf(R"("message":"file_collection %d is not accessible")", other_c.ID)},
      {"no input", "mutation { unassociateFileSourceToFileCollections { message } }", "{}", R"("message":"input cannot be nil")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(Query(editor, k.query, k.vars), HasSubstr(k.reply));
  }
  // The intel source was refused for the input collection, and no link was left behind.
  EXPECT_EQ(db_->CountFileCollectionSources(input_c.ID).value_or(-1), 0);
  // The same pair was linked twice with success, yet it counts once: repeating a link adds no
  // second row.
  EXPECT_EQ(db_->CountFileCollectionSources(intel).value_or(-1), 1);
  // Without any action the missing input is told first.
  EXPECT_THAT(Query(Session(""), "mutation { unassociateFileSourceToFileCollections { message } }"),
              HasSubstr(R"("message":"input cannot be nil")"));

  // A change of the linked source that sensors see applies the policy too.
  EXPECT_THAT(Query(editor, "mutation($in: UpdateFileSource!) { updateFileSource(input: $in) { enabled } }",
                    util::Sprintf(R"({"in":{"id":%d,"enabled":false}})", src)),
              HasSubstr(R"({"data":{"updateFileSource":{"enabled":false}}})"));
  // Each link applied the policy that uses the collection, as did the
  // change; deleting the collection it used applies it once more.
  EXPECT_EQ(Query(editor, "mutation($ids: [ID!]!) { deleteFileCollections(ids: $ids) { message } }",
                  util::Sprintf(R"({"ids":[%d]})", intel)),
            util::Sprintf(R"({"data":{"deleteFileCollections":{"message":"Successfully removed file collections [%d]"}}})", intel));
  // Four calls are expected: one for the first link, one for linking again, one for disabling the
  // source and one for deleting the collection. The refused cases add none. A new case that links
  // or changes "ops" successfully would have to raise this number.
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return api.Calls().size() == 4; }));
  for (const auto& call : api.Calls()) {
    // The updates run in the background but still act for the user whose request caused them.
    EXPECT_EQ(call.user.Username(), "ann");
    EXPECT_EQ(call.policy_ids, std::vector<int64_t>{policy.ID});
  }
  // Deleting the collection also cleared the policy's reference to it, so the policy does not
  // point at a missing row.
  EXPECT_FALSE(db_->GetPolicyByID(policy.ID)->IntelCollectionID.has_value());
}

// The connector of a source as every read shows it: its secret answers
// masked, sealed in the store by the same registry's secret fields.
// A connector kind whose "password" is a secret answer.
connectors::runs::ConnectorEntry GenericHTTPEntry() {
  connectors::runs::ConnectorEntry e;
  // Must equal the `AppConnectorID` of the stored instances, since the secret fields are looked up
  // by that kind.
  e.ID = "GenericHTTP-v1";
  e.Folder = "GenericHTTP";
  e.DescribeName = "ConnectorGenericHTTP";
  e.Description = [](const connectors::ui::models::Context&) -> util::Result<connectors::ui::models::AppConnector> {
    connectors::ui::models::AppConnector c;
    c.ID = c.Name = "GenericHTTP-v1";
    connectors::ui::models::UIDynamicField user, password;
    user.FieldName = "username";
    password.FieldName = "password";
    // Only this field is marked. The user name is described without the mark and so stays readable
    // in the replies.
    password.Encrypt = true;
    c.Auth = {connectors::ui::models::UIDynamicFieldSet{.Fields = {user, password}}};
    return c;
  };
  return e;
}

// The store seals secrets by the registry's secret fields.
void SealWith(sensordb::SensorDB& db, const Registry& registry) {
  // Holds the registry by reference, so it must outlive every use the store makes of this
  // function. A kind the registry cannot resolve becomes an error, not an empty set of secret
  // fields, so its answers are not taken to be free of secrets.
  db.SetSensitiveFieldsFunc([&registry](const std::string& kind) -> util::Result<sensordb::SensitiveFields> {
    auto names = registry.ResolveSensitiveFields(kind);
    if (!names) return util::Fail(names.error());
    return sensordb::SensitiveFields{names->Auth, names->Config};
  });
}

// Checks the reply of a source's connector field end to end: the password is stored through the
// registry's secret fields and comes back masked, while the other answers come back as given.
TEST_F(FileSources, ConnectorSecretsAreMasked) {
  Registry registry(Registry::FromEntries({GenericHTTPEntry()}));
  ASSERT_TRUE(registry.PreloadAllConnectors(connectors::ui::models::Context::Background()));
  // Has to come before the connector is added, because the store needs the secret fields when it
  // writes the answers. It replaces the function from `SetUp`, which names none.
  SealWith(*db_, registry);
  ASSERT_NO_FATAL_FAILURE(Start(false, {}, &registry));
  domain::TavrinConnector c;
  c.AppConnectorID = "GenericHTTP-v1";
  c.Name = "feed";
  c.TenantID = "org1";
  c.Auth = *vxjson::ParseWhole(R"({"type":"BASIC","username":"ops","password":"hunter2-secret"})");
  ASSERT_TRUE(db_->AddConnector(c));
  const int64_t fed = Stored("fed", "org1", "intel", false, c.ID);
  const std::string reply = Query(Session("list_file_sources"),
                                  "query($id: ID!) { fileSource(id: $id) { connector { name tenantID auth } } }",
                                  util::Sprintf(R"({"id":%d})", fed));
  // The full comparison also fixes that the mask replaces the value and keeps the key, so a reader
  // can tell that a password is set.
  EXPECT_EQ(reply, R"({"data":{"fileSource":{"connector":{"name":"feed","tenantID":"org1","auth":{"password":"**REDACTED**","type":"BASIC","username":"ops"}}}}})");
  EXPECT_THAT(reply, Not(HasSubstr("hunter2")));
}

// A data record has no tenant of its own in these checks: access to it is decided by the source it
// belongs to, and the refusals name the source's ID and not the record's.
TEST_F(FileSources, DataRecordFollowsItsSource) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  const int64_t mine = Stored("mine", "org1"), shared = Stored("common", "shared"), other = Stored("other", "org2");
  // Added directly to the store, since the session used below could not create data for a source
  // of "org2".
  domain::FileSourceData theirs;
  theirs.FileSourceID = other;
  theirs.Data = *vxjson::ParseWhole(R"({"k":"theirs"})");
  theirs.CreatedBy = theirs.UpdatedBy = "seed";
  ASSERT_TRUE(db_->AddFileSourceData(theirs));
  // Belongs to the shared source, for the two cases that tell the list action and the shared
  // action apart.
  domain::FileSourceData common;
  common.FileSourceID = shared;
  common.Data = *vxjson::ParseWhole(R"({"k":"common"})");
  common.CreatedBy = common.UpdatedBy = "seed";
  ASSERT_TRUE(db_->AddFileSourceData(common));
  const std::string editor = Editor();
  const std::string create =
      "mutation($in: NewFileSourceData!) { createFileSourceData(input: $in) { fileSourceID data createdBy } }";

  // The store keeps no empty data record.
  EXPECT_THAT(Query(editor, create, util::Sprintf(R"({"in":{"fileSourceID":%d,"data":{}}})", mine)),
              HasSubstr(util::Sprintf("Unable to create file source data for FileSource %d: FileSourceData cannot be empty", mine)));
  // The value 0 is on purpose: an object with a zero in it is not an empty one and must be kept.
  EXPECT_EQ(Query(editor, create, util::Sprintf(R"({"in":{"fileSourceID":%d,"data":{"a":0}}})", mine)),
            util::Sprintf(R"({"data":{"createFileSourceData":{"fileSourceID":%d,"data":{"a":0},"createdBy":"ann"}}})", mine));
  auto stored = db_->GetFileSourceDataByFileSourceID(mine);
  // Two checks in one: the lookup succeeded, and it found a record. A source without data gives a
  // successful but empty result, as the end of the test shows.
  ASSERT_TRUE(stored && *stored);
  const int64_t id = (*stored)->ID;
  EXPECT_THAT(Query(editor, create, util::Sprintf(R"({"in":{"fileSourceID":%d,"data":{"a":1}}})", mine)),
              HasSubstr(util::Sprintf(R"x("message":"FileSource %d already has data (use update instead)")x", mine)));
  // The refused second create sent `"a":1`; the stored 0 shows that it did not overwrite the first
  // record.
  EXPECT_EQ((*db_->GetFileSourceData(id)).Data.object_if()->AsInt64("a"), 0);

  const std::string update = "mutation($in: UpdateFileSourceData!) { updateFileSourceData(input: $in) { data updatedBy } }";
  const std::string read = "query($id: ID!) { fileSourceData(id: $id) { data } }";
  const std::string remove = "mutation($id: ID!) { deleteFileSourceData(id: $id) }";
  struct Case {
    std::string name, token, query, vars, reply;
  };
  // The order is part of the test. The first update sets `a` to 1, the empty object must leave
  // that 1 in place, and the reads after it expect the same value. The delete stands last because
  // the cases before it still need the record.
  const std::vector<Case> cases = {
      {"an update", editor, update, util::Sprintf(R"({"in":{"id":%d,"data":{"a":1}}})", id),
       R"({"data":{"updateFileSourceData":{"data":{"a":1},"updatedBy":"ann"}}})"},
      {"an empty object keeps the data", editor, update, util::Sprintf(R"({"in":{"id":%d,"data":{}}})", id),
       R"({"data":{"updateFileSourceData":{"data":{"a":1},"updatedBy":"ann"}}})"},
      {"another tenant's source", editor, update, util::Sprintf(R"({"in":{"id":%d}})", theirs.ID),
       util::Sprintf(R"("message":"file_source %d is not accessible")", other)},
      {"read", Session("list_file_sources"), read, util::Sprintf(R"({"id":%d})", id), R"({"data":{"fileSourceData":{"data":{"a":1}}}})"},
      // The data of a shared source is its connector settings: the list
      // action alone does not read it.
      {"shared, list action", Session("list_file_sources"), read, util::Sprintf(R"({"id":%d})", common.ID),
       util::Sprintf(R"("message":"file_source %d is not accessible")", shared)},
      {"shared, shared action", Session("edit_file_sources_shared"), read, util::Sprintf(R"({"id":%d})", common.ID),
       R"({"data":{"fileSourceData":{"data":{"k":"common"}}}})"},
      {"read of none", editor, read, R"({"id":999})",
       R"("message":"Error occurred while querying file source data with ID 999: )"},
      {"delete of none", editor, remove, R"({"id":999})", R"("message":"Unable to load file source data 999: )"},
      {"below its source", editor, "query($id: ID!) { fileSource(id: $id) { data { id data } } }",
       util::Sprintf(R"({"id":%d})", mine), util::Sprintf(R"({"data":{"fileSource":{"data":{"id":%d,"data":{"a":1}}}}})", id)},
      {"delete", editor, remove, util::Sprintf(R"({"id":%d})", id), R"({"data":{"deleteFileSourceData":true}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(Query(k.token, k.query, k.vars), HasSubstr(k.reply));
  }
  // After the delete the lookup by source still succeeds and reports no record.
  EXPECT_EQ(*db_->GetFileSourceDataByFileSourceID(mine), std::nullopt);
  // The record of the other tenant outlived the refused update and the delete.
  EXPECT_TRUE(db_->GetFileSourceData(theirs.ID));
}

// The listing over a store whose statements are counted.
class FileSourceListStatements : public FileSources {
 protected:
  // Extends the fixture's options instead of replacing them, so the store is opened as in the
  // other tests but with its statements counted.
  sensordb::OpenOptions Options() override {
    auto o = FileSources::Options();
    counter_.AddTo(o);
    return o;
  }
  sensordb::testsupport::StatementCounter counter_;
};

// Compares the number of statements for a page of 2 sources and one of 13, then checks each entry
// of the large page against a read of that source alone, so the batched reads must be both
// constant in number and equal in content.
TEST_F(FileSourceListStatements, DoNotGrowWithTheSourcesAndEachEntryIsTheSingleRead) {
  Registry registry(Registry::FromEntries({GenericHTTPEntry()}));
  ASSERT_TRUE(registry.PreloadAllConnectors(connectors::ui::models::Context::Background()));
  SealWith(*db_, registry);
  ASSERT_NO_FATAL_FAILURE(Start(false, {}, &registry));
  std::vector<int64_t> instances;
  for (int i = 0; i < 3; ++i) {
    domain::TavrinConnector c;
    c.AppConnectorID = "GenericHTTP-v1";
    c.Name = "feed-" + std::to_string(i);
    // "feed-0" and "feed-1" belong to "org1" and "feed-2" is shared, so the page has to bring in
    // connectors of both tenancies.
    c.TenantID = i == 2 ? "shared" : "org1";
    c.Auth = *vxjson::ParseWhole(R"({"type":"BASIC","username":"ops","password":"pw-secret"})");
    c.CreatedBy = c.UpdatedBy = "seed";
    ASSERT_TRUE(db_->AddConnector(c));
    instances.push_back(c.ID);
  }
  std::vector<int64_t> collections;
  for (int i = 0; i < 3; ++i) {
    domain::FileCollection c{.Name = "intel-" + std::to_string(i), .Type = "INTEL", .TenantID = "org1"};
    ASSERT_TRUE(db_->AddFileCollection(c));
    collections.push_back(c.ID);
  }
  // Kept outside the lambda, so a second call continues the numbering: `add(2)` makes src-00 and
  // src-01, and `add(11)` goes on from src-02 to src-12.
  int made = 0;
  // Sources with a file, a connector instance, none, one or two
  // collections, and some with neither file nor connector.
  auto add = [&](int n) {
    for (int end = made + n; made < end; ++made) {
      // Two digits make the alias order equal the order of creation.
      const std::string alias = util::Sprintf("src-%02d", made);
      std::optional<int64_t> connector;
      // Sources 1, 4, 7 and 10 get instances 0, 1, 2 and again 0: for 10, 10 / 3 is 3, and 3 % 3
      // is 0. One instance is thus shared by two sources of the large page.
      if (made % 3 == 1) connector = instances[static_cast<size_t>(made / 3) % instances.size()];
      const int64_t id = Stored(alias, "org1", "intel", true, connector);
      if (made % 3 == 0) {
        // The address contains the source's number, so each file has its own content and a mix-up
        // between entries would show in the hash.
        fileapi::StringReader r(util::Sprintf("#fields\tindicator\tindicator_type\tmeta.source\n10.0.0.%d\tIntel::ADDR\tops\n", made));
        auto content = filemgr::SaveAndValidate(ContentDir(), r, "intel", alias + ".dat", true);
        ASSERT_TRUE(content) << content.error().Message();
        auto f = db_->CreateFile("intel", alias + ".dat", "", "seed", "org1", *content);
        ASSERT_TRUE(f);
        // `Stored` cannot set a file, so the row is read back, given the file's ID and written
        // again, which keeps its other values.
        auto s = db_->GetFileSource(id);
        ASSERT_TRUE(s);
        s->FileID = f->ID;
        ASSERT_TRUE(db_->UpdateFileSource(*s));
      }
      // The remainder is also the number of collections: none, one or two. Source 5, for instance,
      // is linked to collections 5 % 3 = 2 and 6 % 3 = 0.
      for (int k = 0; k < made % 3; ++k)
        ASSERT_TRUE(db_->AssociateFileSourceToCollections(id, "seed", {collections[static_cast<size_t>((made + k) % 3)]}));
    }
  };
  const std::string token = Session("list_file_sources");
  const std::string fields = "id alias file { name sizeBytes hash } connector { name tenantID auth } collections { name type }";
  auto listed = [&](int64_t& statements) {
    // The counter runs on for the whole test, so the cost of one listing is the difference around
    // the request. Nothing else may use the store in between.
    const int64_t before = counter_.count.load();
    auto reply = Query(token, "{ fileSources(input: {order: {alias: ASC}}) { count sources { " + fields + " } } }");
    statements = counter_.count.load() - before;
    return reply;
  };

  // Two sources are the smallest useful page: src-00 has a file, and src-01 has a connector and a
  // collection. Every kind of nested read therefore already takes place in the small listing, and
  // the two counts can be compared.
  ASSERT_NO_FATAL_FAILURE(add(2));
  int64_t few = 0, many = 0;
  const std::string small = listed(few);
  ASSERT_NO_FATAL_FAILURE(add(11));
  const std::string large = listed(many);
  // Equal counts mean the nested fields are read for the page as a whole; one read per source
  // would add statements for the eleven new ones.
  EXPECT_EQ(few, many) << "2 sources: " << few << " statements, 13 sources: " << many;
  EXPECT_THAT(small, HasSubstr(R"("count":2)"));

  JSONObject reply;
  ASSERT_TRUE(vxjson::Decode(large, reply)) << large;
  const auto* page = reply.AsObject("data").AsObject("fileSources").Get("sources").array_if();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 13u) << large;
  int with_file = 0, with_connector = 0, with_collections = 0;
  for (const auto& entry : *page) {
    const JSONObject& e = *entry.object_if();
    with_file += e.Get("file").IsNull() ? 0 : 1;
    with_connector += e.Get("connector").IsNull() ? 0 : 1;
    with_collections += e.Get("collections").array_if()->empty() ? 0 : 1;
    // Asks for the same fields in the same order as the listing, with the ID taken over from the
    // entry as it was encoded there.
    const std::string alone = Query(token, "query($id: ID!) { fileSource(id: $id) { " + fields + " } }",
                                    util::Sprintf(R"({"id":%s})", vxjson::MustEncode(e.Get("id"))));
    JSONObject one;
    ASSERT_TRUE(vxjson::Decode(alone, one)) << alone;
    // Both sides are decoded and encoded again by the same codec, so the comparison is about
    // content and not about how the two replies were written.
    EXPECT_EQ(vxjson::MustEncode(one.AsObject("data").Get("fileSource")), vxjson::MustEncode(entry))
        << e.AsString("alias") << ": " << alone;
  }
  // Of the numbers 0 to 12, five are multiples of 3 and have a file (0, 3, 6, 9, 12), four leave
  // the remainder 1 and have a connector (1, 4, 7, 10), and the eight that are not multiples of 3
  // have collections. Without these counts, entries that were all null would pass the comparison
  // above.
  EXPECT_EQ(with_file, 5);
  EXPECT_EQ(with_connector, 4);
  EXPECT_EQ(with_collections, 8);
  EXPECT_THAT(large, Not(HasSubstr("pw-secret")));

  // A record the batched read leaves out (an instance without its tenant
  // row) is read alone, with the single read's error.
  (void)db_->Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'connector' AND ResourceID = ?",
            {std::to_string(instances[1])});
  const std::string broken = listed(many);
  EXPECT_THAT(broken, HasSubstr(R"("message":"Failed to load connector for file source )"));
  // The entry with "feed-2" is src-07, which comes after the broken one in the page, so one failed
  // connector does not take the rest of the list with it.
  EXPECT_THAT(broken, HasSubstr(R"("connector":{"name":"feed-2")")) << "the others still come from the page";
}

}  // namespace
}  // namespace tavrin::sensorgraph
