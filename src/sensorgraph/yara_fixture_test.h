// The fixtures of the YARA tests: a real store in a temporary directory,
// the real build consumer, a session's request context, and the public
// schema's executor over the YARA resolvers.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "domain/batch.h"
#include "domain/services.h"
#include "domain/yarabuild.h"
#include "lib/apidclient/usercontext.h"
#include "lib/graphql/scalars.h"
#include "lib/graphql/validate.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/builder.h"
#include "security/session/session.h"
#include "sensordb/testsupport/yara.h"
#include "sensorgraph/yara_rebuild.h"
#include "sensorgraph/yara_resolvers.h"
#include "testing/testing.h"

namespace tavrin::sensorgraph::yaratest {

using webctx::testsupport::MemoryContext;

// The JSON text that stands for the request's file i in the variables of
// YaraResolversTest::RunWith.
inline std::string UploadText(size_t i) { return "\"@upload:" + std::to_string(i) + "\""; }

// The sensor API as a rebuild sees it: the build consumer it hands out, and
// the policy applies of the no-broker path.
class BuildAPI final : public domain::APIInterface {
 public:
  void ApplyConfigurationToSensorPolicies(const apidclient::RemoteUserContext& user,
                                          const std::vector<int64_t>& policy_ids) override {
    std::lock_guard g(mu);
    applies.emplace_back(user.Username(), policy_ids);
    cv.notify_all();
  }
  std::string GetFileContentPath() override { return {}; }
  std::shared_ptr<pkg::processor::FileSourceConsumer> GetFileSourceConsumer() override { return nullptr; }
  bool GetYaraEnforceCheck() override { return enforce; }
  std::shared_ptr<domain::Consumer> GetYaraRulesetConsumer() override { return consumer; }

  // Waits for `n` applies.
  std::vector<std::pair<std::string, std::vector<int64_t>>> Applies(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return applies.size() >= n; });
    return applies;
  }

  std::shared_ptr<domain::Consumer> consumer;
  bool enforce = true;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<int64_t>>> applies;
};

class YaraRebuildTest : public sensordb::testsupport::YaraStoreTest {
 protected:
  void SetUp() override {
    YaraStoreTest::SetUp();
    auto cache = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
    ASSERT_TRUE(cache);
    cache_ = *cache;
    std::filesystem::create_directories(out_.path() / "built");
  }
  void TearDown() override {
    if (api_.consumer) api_.consumer->Stop();
    YaraStoreTest::TearDown();
  }

  // A consumer of `workers` places in each of its channels; started or not.
  domain::Consumer& UseConsumer(int workers, bool start) {
    auto f = domain::NewYaraFactory((out_.path() / "built").string(), workers);
    EXPECT_TRUE(f) << f.error().Message();
    factory_ = *f;
    api_.consumer = std::make_shared<domain::Consumer>(factory_, workers);
    if (start) api_.consumer->Start();
    return *api_.consumer;
  }

  // The request context of ann in org1 (and the other tenants of
  // `tenants_`), as the session middleware leaves it.
  ctx::CustomContext& User(std::string actions = "") {
    auto s = std::make_shared<security::session::Session>();
    s->ID = "u";
    s->Username = "ann";
    s->TenantID = "org1";
    s->AvailableTenants = tenants_;
    s->PermissionActions = std::move(actions);
    MemoryContext login("POST", "/tavrin/v1/login");
    auto token = cache_->RegisterSession(login, s, std::chrono::nanoseconds(0));
    EXPECT_TRUE(token);
    MemoryContext::Request r{.method = "POST", .target = "/graph/query"};
    r.headers.Set("Authorization", "Bearer " + token.value_or(""));
    web_ = std::make_unique<MemoryContext>(std::move(r));
    cache_->ActivateSessionFromContext(*web_);
    cc_ = std::make_shared<ctx::CustomContext>(*web_, "rid-9", cache_.get());
    web_->Set(std::string(ctx::kCustomContextKey), cc_);
    audit_ = security::audit::NewRecordBuilder();
    web_->Set(std::string(security::audit::kAuditRecordBuilderKey), audit_);
    return *cc_;
  }

  YaraRebuild To(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    return YaraRebuild{
        .db = db_.get(), .api = &api_, .updates = {.api = &api_, .background = &pool_}, .send_wait = wait};
  }

  // An enabled source of org1 with a rule file named `file`.
  int64_t SourceWithRules(const std::string& name, const std::string& file, const std::string& rules) {
    return AddSource(name, "org1", AddFile("yara", file, rules, "org1").ID);
  }

  std::string Error(int64_t ruleset) {
    auto e = db_->GetYaraRulesetError(ruleset);
    return e ? *e : "failed: " + e.error().Message();
  }

  std::vector<std::string> tenants_ = {"org1"};
  tavrin::testing::TempDir out_;
  std::shared_ptr<security::session::Cache> cache_;
  std::unique_ptr<MemoryContext> web_;
  std::shared_ptr<ctx::CustomContext> cc_;
  std::shared_ptr<security::audit::RecordBuilder> audit_;
  vxsync::BlockingPool pool_{1, 8, "yara-test-policy"};
  BuildAPI api_;
  std::shared_ptr<domain::YaraFactory> factory_;
};

// The rule-set operations that hand over rebuilds, through the public
// schema's executor with a session's request.
class YaraResolversTest : public YaraRebuildTest {
 protected:
  void SetUp() override {
    YaraRebuildTest::SetUp();
    yara_ = YaraRoot{.rebuild = To(), .tenancy = db_.get()};
    auto schema = NewPublicSchema(PublicRoot{.Yara = &yara_});
    ASSERT_TRUE(schema) << schema.error().Message();
    schema_ = std::move(*schema);
  }
  // Runs `query` as ann with `actions`; the response as JSON text.
  std::string Run(const std::string& query, std::string actions = "edit_yara_rulesets,list_yara") {
    return RunWith(query, "{}", {}, std::move(actions));
  }
  // With variables (JSON text) and the files of a multipart request, which
  // the variables name with graphql::UploadMarker.
  std::string RunWith(const std::string& query, const std::string& variables,
                      std::vector<std::shared_ptr<graphql::Upload>> uploads,
                      std::string actions = "edit_yara_rulesets,list_yara") {
    User(std::move(actions));
    auto doc = graphql::Parse(query);
    EXPECT_TRUE(doc);
    if (!doc) return "parse failed";
    auto invalid = graphql::Validate(*schema_.schema, **doc);
    EXPECT_TRUE(invalid.empty()) << (invalid.empty() ? "" : invalid[0].error.ToString());
    graphql::ExecuteRequest req{
        .schema = schema_.schema.get(), .document = doc->get(), .resolvers = schema_.resolvers.get()};
    req.values.request = static_cast<webctx::Context*>(web_.get());
    EXPECT_TRUE(vxjson::Decode(variables, req.variables)) << variables;
    PutUploadMarkers(req.variables);
    req.values.uploads = uploads;
    return graphql::Execute(req).ToJSON();
  }
  // Where the variables hold the text UploadText(i), the marker of the
  // request's file i, as the multipart transport leaves it.
  static void PutUploadMarkers(vxjson::JSONObject& o) {
    for (const auto& key : o.SortedKeys()) {
      vxjson::JSONValue v = o.Get(key);
      if (const std::string* text = v.string_if(); text && text->starts_with("@upload:")) {
        o.Set(key, graphql::UploadMarker(std::stoul(text->substr(8))));
      } else if (vxjson::JSONObject* inner = v.object_if()) {
        PutUploadMarkers(*inner);
        o.Set(key, vxjson::JSONValue(std::move(*inner)));
      }
    }
  }
  static std::string Errors(const std::string& field, const std::string& message) {
    return R"({"errors":[{"message":")" + message + R"(","locations":[{"line":1,"column":12}],"path":[")" + field +
           R"("]}],"data":null})";
  }

  YaraRoot yara_;
  PublicSchema schema_;
};

}  // namespace tavrin::sensorgraph::yaratest
