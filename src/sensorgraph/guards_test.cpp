// The resolver guards over a real store's tenancy rows and sessions from the
// session cache, with the multi-organisation setting on and off; policy
// updates read back from the broker's consumer.
#include "sensorgraph/guards.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "domain/records.h"
#include "domain/services.h"
#include "lib/graphql/language.h"
#include "lib/graphql/validate.h"
#include "lib/vxsync/eventbus.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "pkg/queue/events.h"
#include "pkg/queue/nats.h"
#include "pkg/queue/testsupport/fakes.h"
#include "security/audit/builder.h"
#include "security/session/session.h"
#include "sensordb/testsupport/testsupport.h"
#include "sensorgraph/recording_api_test.h"
#include "serversettings/serversettings.h"
#include "testing/testing.h"

namespace tavrin::sensorgraph {
namespace {

namespace gql = graphql;
using webctx::testsupport::MemoryContext;

// Changes the process-wide settings, so the value outlasts the call. Tests that depend on it set
// it for each case, and TearDown turns it off again for whatever runs next.
void SetMultiOrg(bool on) {
  auto rec = serversettings::NewPropertySet();
  rec.MultipleOrgEnable.SetValue(on);
  serversettings::Global().Merge(nullptr, rec, false);
}

// Folds a guard's answer into one string so that a table row can state it whole: nullopt reads
// "ok", an error without a code reads as its message, and one with a code as, say,
// "RESOURCE_FORBIDDEN tenant id org2 is not accessible".
std::string Text(const std::optional<gql::FieldError>& e) {
  if (!e) return "ok";
  const std::string code = e->extensions.AsString("code");
  return code.empty() ? e->message : code + " " + e->message;
}

// A session cache and one request whose session works in org1 and may
// reach org1 and org3; tags of several tenants as tenancy rows.
class Guards : public sensordb::testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    // The base comes first because the tags below are written to its `db_`.
    FreshStoreTest::SetUp();
    auto cache = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
    ASSERT_TRUE(cache);
    cache_ = *cache;
    // One tag for each kind of tenant the rule tells apart: t1 in the session's own, t2 in one
    // outside its list, t3 shared, t4 system-wide.
    for (auto [name, tenant] : {std::pair{"t1", "org1"}, {"t2", "org2"}, {"t3", "shared"}, {"t4", "ALL"}}) {
      domain::Tag t;
      t.Name = name;
      t.ColorCode = "#fff";
      t.TenantID = tenant;
      ASSERT_TRUE(db_->AddTag(t));
      // Kept as text, the form in which checkResourceTenantID takes a resource id.
      tags_[name] = std::to_string(t.ID);
    }
  }
  void TearDown() override {
    SetMultiOrg(false);
    FreshStoreTest::TearDown();
  }

  // The request of a session with `actions` (comma-separated) in `tenant`;
  // its CustomContext in the request's store, as the middleware keeps it.
  ctx::CustomContext& Request(std::string actions = "", std::string tenant = "org1") {
    auto s = std::make_shared<security::session::Session>();
    s->ID = "u";
    s->Username = "ann";
    s->TenantID = tenant;
    // Fixed whatever `tenant` says, so a test can put the session in another current tenant while
    // its reachable ones stay the same.
    s->AvailableTenants = {"org1", "org3"};
    s->PermissionActions = std::move(actions);
    MemoryContext login("POST", "/tavrin/v1/login");
    // Registered through a login request of its own; the token it gives is what the query request
    // presents below, so the cache can tie that request to the session.
    auto token = cache_->RegisterSession(login, s, std::chrono::nanoseconds(0));
    EXPECT_TRUE(token);
    MemoryContext::Request r{.method = "POST", .target = "/graph/query"};
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
    // value, so value_or keeps a failed registration from being dereferenced.
    r.headers.Set("Authorization", "Bearer " + token.value_or(""));
    // Replaces the request of an earlier call, so a reference that call returned must not be used
    // any more. The permission test takes a new one in each round for this reason.
    web_ = std::make_unique<MemoryContext>(std::move(r));
    cache_->ActivateSessionFromContext(*web_);
    auto cc = std::make_shared<ctx::CustomContext>(*web_, "rid-7", cache_.get());
    // The shared pointer kept in the request is what lets the returned reference outlive this
    // function.
    web_->Set(std::string(ctx::kCustomContextKey), cc);
    return *cc;
  }

  // Declared before `web_` and so destroyed after it: the CustomContext kept there was given this
  // cache as a plain pointer.
  std::shared_ptr<security::session::Cache> cache_;
  std::unique_ptr<MemoryContext> web_;
  // From a tag's name to its stored id.
  std::map<std::string, std::string> tags_;
};

TEST_F(Guards, PermissionTestGivesTheSharedFlag) {
  struct Case {
    std::string held;
    bool ok, shared;
  };
  // A session holding both forms must match the "_shared" one, and one holding only the plain form
  // passes without the flag. The last two hold neither action and are refused.
  const std::vector<Case> cases = {
      {"edit_file_sources_shared,edit_file_sources", true, true},
      {"edit_file_sources", true, false},
      {"edit_file_sources_shared", true, true},
      {"list_file_sources", false, false},
      {"", false, false},
  };
  for (const auto& k : cases) {
    auto& c = Request(k.held);
    auto got = RequireAction(c, {"edit_file_sources_shared", "edit_file_sources"});
    // Fatal on a mismatch, so the branches below read the value or the error only when the outcome
    // is the expected one.
    ASSERT_EQ(got.has_value(), k.ok) << k.held;
    if (got) {
      EXPECT_EQ(*got, k.shared) << k.held;
    } else {
      EXPECT_EQ(Text(got.error()), "not authorized") << k.held;
    }
  }
  // A one-action list never gives the flag.
  auto& c = Request("list_file_sources");
  auto got = RequireAction(c, {"list_file_sources"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(Guards, CreatedAndUpdatedTenants) {
  auto& c = Request();
  struct Case {
    bool update;
    std::string tenant;
    bool shared, multi_org;
    std::string want;
  };
  // The first two rows have the setting but not the flag, the next two the flag but not the
  // setting, which shows that each refuses "shared" by itself. In the last row the session's
  // tenant is "org1", so the empty one is refused, and the empty id leaves two spaces in the text.
  const std::vector<Case> cases = {
      {false, "shared", false, true, "RESOURCE_FORBIDDEN user is not allowed to share the resource"},
      {true, "shared", false, true, "RESOURCE_FORBIDDEN user is not allowed to share the resource"},
      {false, "shared", true, false, "RESOURCE_FORBIDDEN can't create the shared resource, since multi-org is disabled"},
      {true, "shared", true, false, "RESOURCE_FORBIDDEN can't shared the resource, since multi-org is disabled"},
      {false, "shared", true, true, "ok"},
      {true, "shared", true, true, "ok"},
      {false, "org1", false, false, "ok"},
      // The user belongs to org3, but creates only in the current tenant.
      {false, "org3", true, true, "RESOURCE_FORBIDDEN tenant id org3 is not accessible"},
      {true, "org3", false, false, "ok"},
      {true, "org2", true, true, "RESOURCE_FORBIDDEN tenant id org2 is not accessible"},
      {false, "", false, false, "RESOURCE_FORBIDDEN tenant id  is not accessible"},
  };
  for (const auto& k : cases) {
    // The guards read the setting at the time of the call, so it can change from row to row under
    // the same session.
    SetMultiOrg(k.multi_org);
    auto e = k.update ? checkUpdatedTenantID(c, k.tenant, k.shared) : checkCreatedTenantID(c, k.tenant, k.shared);
    EXPECT_EQ(Text(e), k.want) << (k.update ? "update " : "create ") << k.tenant << " shared=" << k.shared
                               << " multi=" << k.multi_org;
  }
}

TEST_F(Guards, EmptySessionTenantCreatesInTheEmptyTenant) {
  // With an empty session tenant the create check compares empty with empty and passes, while
  // "org1" is refused although it is among the session's available tenants.
  auto& c = Request("", "");
  EXPECT_EQ(Text(checkCreatedTenantID(c, "", false)), "ok");
  EXPECT_EQ(Text(checkCreatedTenantID(c, "org1", false)), "RESOURCE_FORBIDDEN tenant id org1 is not accessible");
}

TEST_F(Guards, ResourceByItsTenancyRow) {
  auto& c = Request();
  struct Case {
    std::string tag;  // "" names an id with no row
    bool shared, read;
    std::string want;  // %s is the id
  };
  // The t2 rows have the flag set and are refused for reading and changing alike: the flag opens
  // system-wide resources, not another organisation's. The rows without a tag show that a missing
  // row is reported before any tenant rule applies.
  const std::vector<Case> cases = {
      {"t1", false, false, "ok"},
      {"t3", false, true, "ok"},
      {"t3", true, false, "ok"},
      {"t3", false, false, "RESOURCE_FORBIDDEN tag %s is not accessible"},
      // A system resource reads like a shared one, and changes only with the
      // shared flag.
      {"t4", false, true, "ok"},
      {"t4", true, false, "ok"},
      {"t4", false, false, "RESOURCE_FORBIDDEN tag %s is not accessible"},
      {"t2", true, true, "RESOURCE_FORBIDDEN tag %s is not accessible"},
      {"t2", true, false, "RESOURCE_FORBIDDEN tag %s is not accessible"},
      {"", false, true, "RESOURCE_NOT_FOUND Resource tag not found %s"},
      {"", true, false, "RESOURCE_NOT_FOUND Resource tag not found %s"},
  };
  for (const auto& k : cases) {
    // SetUp adds only four tags, so "999" stands for an id without a tenancy row.
    const std::string id = k.tag.empty() ? "999" : tags_[k.tag];
    auto e = checkResourceTenantID(c, k.shared, *db_, "tag", id, k.read);
    // "ok" has no place for an id and is compared as it stands; the other texts get it filled in,
    // so the missing row reads "Resource tag not found 999" after its code.
    EXPECT_EQ(Text(e), k.want == "ok" ? k.want : util::Sprintf(k.want, id)) << k.tag << " shared=" << k.shared << " read=" << k.read;
  }
}

// The store that cannot read its tenancy rows.
class BrokenTenancy final : public domain::ResourceTenantRepo {
 public:
  // This and the next two only complete the interface; checkResourceTenantID calls none but
  // GetResourceTenantID.
  util::Status DeleteOrgResources(const std::string&, const domain::SensorInUse&) override { return util::Ok(); }
  util::Status DisableMultiOrg() override { return util::Ok(); }
  util::Status EnableMultiOrg() override { return util::Ok(); }
  util::Result<std::string> GetResourceTenantID(const std::string&, const std::string&) override {
    // A plain failure that is not ErrNotFound, so the guard takes its logging branch and not the
    // "not found" one.
    return util::Fail("database is locked");
  }
};

TEST_F(Guards, FailedTenancyReadShowsNoStoreDetail) {
  auto& c = Request();
  BrokenTenancy broken;
  // The flag and `read` are both set, the most permissive input there is, and the failed read
  // still refuses; "database is locked" must not appear in the answer.
  EXPECT_EQ(Text(checkResourceTenantID(c, true, broken, "file_source", "4", true)), "internal error");
}

TEST_F(Guards, TenantOfANewConnectorInstance) {
  auto& c = Request();
  struct Case {
    std::string tenant;
    bool shared, multi_org;
    std::string want;
  };
  // "shared" with the flag passes with the setting off and on, as this guard does not consult it.
  // "org2" is outside the session's list, so it is the flag alone that turns its refusal into a
  // pass.
  const std::vector<Case> cases = {
      {"", false, false, "ok"},
      {"shared", true, false, "ok"},
      {"shared", true, true, "ok"},
      {"shared", false, true, "INSUFFICIENT_PERMISSIONS you are not allowed to create shared resources"},
      {"org1", false, false, "ok"},
      {"org2", false, false,
       "UNAUTHORIZED_TENANT tenant 'org2' is not accessible - you are not authorized for this tenant"},
      {"org2", true, false, "ok"},
  };
  for (const auto& k : cases) {
    SetMultiOrg(k.multi_org);
    EXPECT_EQ(Text(validateTenantForCreation(c, k.tenant, k.shared)), k.want)
        << k.tenant << " shared=" << k.shared << " multi=" << k.multi_org;
  }
}

TEST_F(Guards, AuditActionNeedsTheRequestsRecord) {
  auto& c = Request();
  // Request() stores no record builder, so this first call takes the missing-record branch.
  auto missing = SetAuditAction(c, security::audit::ActionType::FileSourceCreate);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "internal system error");

  auto builder = security::audit::NewRecordBuilder();
  web_->Set(std::string(security::audit::kAuditRecordBuilderKey), builder);
  auto b = SetAuditAction(c, security::audit::ActionType::FileCollectionDelete);
  ASSERT_TRUE(b);
  // Compares addresses: the guard must hand back the request's own builder, not a copy, or a
  // description added later would miss the record.
  EXPECT_EQ(*b, builder.get());
  EXPECT_EQ(builder->record().Action.Type, security::audit::ActionType::FileCollectionDelete);
}

// The request context reaches a resolver through the executor's request
// values.
TEST_F(Guards, RequestContextThroughTheExecutor) {
  gql::SchemaOptions so;
  std::string_view texts[] = {"type Query { who: String }"};
  auto schema = gql::BuildSchema(texts, so);
  ASSERT_TRUE(schema);
  gql::Resolvers r;
  r.Field("Query", "who", [](const gql::Resolved&, const vxjson::JSONObject&, const gql::ResolveInfo& info) -> gql::ResolveResult {
    auto c = RequireContext(info);
    // Passing the guard's error on unchanged is all a resolver has to do; the executor adds the
    // location and path seen below.
    if (!c) return std::unexpected(c.error());
    return gql::Resolved(vxjson::JSONValue((*c)->Username()));
  });
  auto doc = gql::Parse("{ who }");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(gql::Validate(**schema, **doc).empty());
  auto run = [&](std::any request) {
    gql::ExecuteRequest req{.schema = schema->get(), .document = doc->get(), .resolvers = &r};
    req.values.request = std::move(request);
    return gql::Execute(req).ToJSON();
  };
  // Called for its effect on `web_`; the returned context is not needed.
  Request();
  // std::any matches on the exact type stored, so the pointer is cast to the base type first; a
  // MemoryContext* would not be found as a webctx::Context*.
  EXPECT_EQ(run(static_cast<webctx::Context*>(web_.get())), R"({"data":{"who":"ann"}})");
  MemoryContext bare("POST", "/graph/query");
  // This request has a web context but no CustomContext. `who` is nullable, so the error leaves
  // null in its place and the rest of the answer stands; column 3 is where the field starts in "{
  // who }".
  EXPECT_EQ(run(static_cast<webctx::Context*>(&bare)),
            R"({"errors":[{"message":"internal system error","locations":[{"line":1,"column":3}],"path":["who"]}],"data":{"who":null}})");
}

using testsupport::RecordingAPI;

TEST_F(Guards, WithoutABrokerTheUpdateIsAppliedInTheBackgroundAsTheCaller) {
  auto& c = Request();
  RecordingAPI api;
  // Declared after `api` and so destroyed before it, as the posted task holds a plain pointer to
  // the recorder.
  vxsync::BlockingPool pool(1, 4, "policy-update");
  PolicyUpdates to{.api = &api, .background = &pool};
  EXPECT_EQ(Text(PublishPolicyUpdate({}, c, to)), "ok");
  EXPECT_EQ(Text(PublishPolicyUpdate({3, 5}, c, to)), "ok");
  // The update runs on the pool's thread, so the test waits for it before reading the calls.
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return !api.Calls().empty(); }));
  auto calls = api.Calls();
  ASSERT_EQ(calls.size(), 1u);  // the empty list applied nothing
  EXPECT_EQ(calls[0].user.Username(), "ann");
  EXPECT_EQ(calls[0].user.RequestID(), "rid-7");
  EXPECT_EQ(calls[0].policy_ids, (std::vector<int64_t>{3, 5}));
  // Nothing to apply through: the mutation still succeeds.
  EXPECT_EQ(Text(PublishPolicyUpdate({3}, c, {})), "ok");
}

TEST_F(Guards, PolicyUpdateEventReachesTheBrokersConsumerWithTheCaller) {
  // Without the broker program the test is skipped, unless the environment demands such peers, in
  // which case it fails.
  if (pkg::queue::FindBrokerProgram().empty()) {
    if (tavrin::testing::PeersRequired()) FAIL() << "nats-server is required";
    GTEST_SKIP() << "nats-server not installed";
  }
  tavrin::testing::TempDir dir;
  pkg::queue::NatsServiceConfig cfg;
  ASSERT_TRUE(vxjson::Decode("{}", cfg));
  ASSERT_TRUE(cfg.Validate(dir.path().string()));
  // Set last, so that neither decoding nor validating the configuration can change it again.
  cfg.Logging = false;
  counters::MemoryRegistry registry;
  auto sensors = std::make_shared<pkg::queue::testsupport::FakeSensors>();
  // Policy 4 has one sensor, 7 has two and 9 has none, so an event for all three policies must
  // reach 1 + 2 + 0 = 3 sensors, the count both waits below look for.
  sensors->by_policy = {{4, {"s4"}}, {7, {"s7a", "s7b"}}, {9, {}}};
  auto applier = std::make_shared<pkg::queue::testsupport::FakeApplier>();
  vxsync::MultiSubsEventBus bus;
  auto q = pkg::queue::NatsClient::NewNatsClientWithEmbededServer(cfg, &registry, sensors, applier, bus.Subscribe());
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_TRUE((*q)->Subscribe());

  auto& c = Request();
  // No `api` is set, so an applied update can only have come through the broker and its consumer.
  PolicyUpdates to{.queue = q->get()};
  EXPECT_EQ(Text(PublishPolicyUpdate({}, c, to)), "ok");
  EXPECT_EQ(Text(PublishPolicyUpdate({4, 7, 9}, c, to)), "ok");
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return sensors->Recomputed().size() == 3; }));
  for (const auto& [uid, user] : sensors->Recomputed()) EXPECT_EQ(user, "ann") << uid;
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return applier->Calls().size() == 3; }));
  // The user name and request id must survive the trip through the event, since the consumer has
  // no request to take them from.
  for (const auto& call : applier->Calls()) {
    EXPECT_EQ(call.user.Username(), "ann");
    EXPECT_EQ(call.user.RequestID(), "rid-7");
  }
  // One event for all three policies, none for the empty list.
  EXPECT_EQ((*q)->MessageCounter()->Value({std::string(pkg::queue::kPolicyNamespace),
                                          std::string(pkg::queue::kPolicySubject), "pub"}),
            1u);
  (*q)->Close();
}

}  // namespace
}  // namespace tavrin::sensorgraph
