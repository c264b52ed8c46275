// The Suricata policy routes over a real store and the real rule updater,
// whose sources are served by a loopback rule server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "domain/defaultmeta.h"
#include "domain/suricata.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/recordingqueue.h"
#include "serversettings/serversettings.h"
#include "testing/httpserver.h"
#include "updater/context/context.h"
#include "updater/logger/logger.h"
#include "updater/manager.h"
#include "updater/sourcemanager.h"
#include "updater/storage/memory/memory.h"

namespace tavrin::sensorapi::app {
namespace {

using namespace std::chrono_literals;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::InvalidBody;
using ::testing::HasSubstr;

// Sends requests to a test API server and compares the replies with the store, the audit records,
// the published updates and what the updater holds. The fixture builds the updater first, then the
// server, and joins them before a test begins; on the way out it cancels the updater's run before
// the server goes. Tests mint tokens with one of these action lists, so the same request can be
// tried with different rights. Most sources point to addresses that the tests never read rules
// from; the copy test starts a rule server of its own and waits for the built rules.
constexpr std::string_view kReader = "list_suricata_policies";
constexpr std::string_view kEditor = "list_suricata_policies,edit_suricata_policies";
constexpr std::string_view kSharer = "list_suricata_policies,edit_suricata_policies_shared,edit_suricata_policies";

// Two rules with different sids; the copy test waits until the store counts 2 for each policy.
constexpr const char* kRules =
    "alert tcp any any -> any 80 (msg:\"a\"; sid:1001; rev:1;)\n"
    "alert tcp any any -> any 81 (msg:\"b\"; sid:1002; rev:1;)\n";

// The rule updater as the server builds it, with a policy store the test
// can read; its run ends with the test.
struct RuleUpdater {
  // Each part is moved into the next: the client into the source manager, that into the update
  // manager. Failures throw, because the fatal gtest assertions cannot be used in a constructor.
  RuleUpdater() {
    auto client = updater::DiskCacheClient(nullptr, dir.path() / "cache", true, updater::logger::Nop());
    if (!client) throw std::runtime_error(client.error().Message());
    auto source = updater::SourceManagerer({std::move(*client)});
    if (!source) throw std::runtime_error(source.error().Message());
    auto [c, cancel_fn] = updater::context::WithCancel(updater::Context());
    ctx = c;
    // Kept so that the fixture can end the run before it takes the server down.
    cancel = cancel_fn;
    // The store is shared, not moved, so that Held can look at the same policies the manager works
    // on.
    auto m = updater::NewUpdateManager(
        ctx, {std::move(*source), updater::LoggerUM(updater::logger::Nop()), updater::PolicyStore(store),
              updater::OutputDir(dir.path() / "out"), updater::WorkDir(dir.path() / "work")});
    if (!m) throw std::runtime_error(m.error().Message());
    manager = std::move(*m);
  }
  // The policy the updater holds, or none.
  updater::storage::PolicyPtr Held(int64_t id) {
    // A failed Get also comes back as null, so the tests need only compare with nullptr.
    auto p = store->Get(ctx, id);
    return p ? *p : nullptr;
  }

  // Declared first and so destroyed last: members go in reverse order, and the manager is gone
  // before the directories it was given.
  testing::TempDir dir;
  std::shared_ptr<updater::storage::memory::PolicyStorage> store =
      std::make_shared<updater::storage::memory::PolicyStorage>();
  updater::Context ctx;
  std::function<void()> cancel;
  std::unique_ptr<updater::UpdateManager> manager;
};

// Several organisations for the duration of a test.
struct SeveralOrgs {
  SeveralOrgs() { Set(true); }
  ~SeveralOrgs() { Set(false); }
  // The settings are global to the process, so the destructor has to switch the value back or
  // later tests would run with several organisations. The new set holds this one value only, and
  // the merge is about nothing else.
  static void Set(bool on) {
    auto rec = serversettings::NewPropertySet();
    rec.MultipleOrgEnable.SetValue(on);
    serversettings::Global().Merge(nullptr, rec, false);
  }
};

// Each test gets a fresh server, queue and updater, so IDs, audit records and published updates do
// not carry over from one test to the next. Only the policy metadata is loaded once for the whole
// suite.
class SuricataPolicyRoutes : public ::testing::Test {
 protected:
  // The policy parameters and defaults the checks read, as at start-up.
  static void SetUpTestSuite() { ASSERT_TRUE(domain::InitDefaultMeta()); }
  SuricataPolicyRoutes() {
    queue_.user = "tester";
    // The callback sets the queue in the services the API is built from; the update handler looks
    // for it there when a sensor policy is affected.
    server_ = std::make_unique<APIServer>([this](Services& sv) { sv.Queue = &queue_; });
    // Set before the update manager runs; the tests expect these two hours on policies that name
    // no interval of their own.
    server_->Sensors().SuricataUpdateInterval = util::Duration(std::chrono::hours(2));
    // The API has to know the manager before RunUpdateManager is called. It gets a bare pointer,
    // and ownership stays with the updater member.
    server_->API().SetUpdateManager(updater_.manager.get());
    if (auto st = server_->API().RunUpdateManager(); !st) throw std::runtime_error(st.error().Message());
  }
  ~SuricataPolicyRoutes() override {
    // The run is ended while the server still exists; only then is the server taken down.
    updater_.cancel();
    server_.reset();
  }
  APIServer& S() { return *server_; }

  // Returns the ID of the new policy. The checks are EXPECT and not ASSERT, since a function with
  // a result cannot use the fatal form; after a failure the caller goes on with whatever ID the
  // reply held.
  int64_t Create(const std::string& token, const std::string& body) {
    auto r = S().Do("POST", "/suricata", token, body);
    EXPECT_EQ(r.status, 200) << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    return o.AsInt64("id");
  }
  vxjson::JSONObject Read(const std::string& token, int64_t id) {
    auto r = S().Do("GET", "/suricata/" + std::to_string(id), token);
    EXPECT_EQ(r.status, 200) << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    return o;
  }
  std::vector<std::string> Descriptions() {
    std::vector<std::string> out;
    for (const auto& r : S().AuditRecords()) out.push_back(r.AsString("msg"));
    return out;
  }
  // Gives an empty text when nothing has been recorded, so a comparison fails plainly and back is
  // not called on an empty list.
  std::string LastDescription() {
    auto records = S().AuditRecords();
    if (records.empty()) return "";
    return records.back().AsString("msg");
  }

  // The order of these three matters: the server holds pointers to the queue and the manager, and
  // being last it is destroyed first.
  RuleUpdater updater_;
  testsupport::RecordingQueue queue_;
  std::unique_ptr<APIServer> server_;
};

// The source is enabled, so with automation on the updater takes the policy up. The name and URL
// are put in with %q, which adds the quotes.
std::string URLSourceBody(const std::string& name, const std::string& url, bool automation = true) {
  return util::Sprintf(
      R"({"name": %q, "rulesAutomation": %v, "sources": [{"name": "feed", "entityType": "url", "url": %q, "enabled": true}]})",
      name, automation, url);
}

TEST_F(SuricataPolicyRoutes, IDThatIsNoNumberIsRefusedOnEveryRoute) {
  const std::string t = S().Mint({.actions = std::string(kSharer), .tenant = "org1"});
  // The same body goes with each method; the ID is refused before any of them looks at it.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/suricata/abc"}, {"PUT", "/suricata/abc"}, {"DELETE", "/suricata/abc"},
           {"POST", "/suricata/copy/abc"}}) {
    auto r = S().Do(method, path, t, "{}");
    EXPECT_EQ(r.status, 400) << method << " " << path;
    EXPECT_EQ(r.body, ErrorBody("Unable to parse Suricata policy ID")) << method << " " << path;
  }
  // The static segments win over ":id".
  EXPECT_EQ(S().Do("GET", "/suricata/policies", t).status, 200);
  // Had ":id" taken these paths, "defaults" would be refused with 400 like "abc" above.
  EXPECT_EQ(S().Do("GET", "/suricata/defaults", t).status, 200);
  EXPECT_EQ(S().Do("GET", "/suricata/metadata", t).status, 200);
}

TEST_F(SuricataPolicyRoutes, CreationChecksTheBodyInOrder) {
  const std::string t = S().Mint({.actions = std::string(kEditor), .tenant = "org1"});
  // The open place takes the third header, so each case decides whether the secret is there and
  // how its name is spelled.
  const std::string crwd_headers =
      R"("headers": {"X-Vantrel-Source-Type": ["crwd"], "Clientid": ["id"], %s})";
  auto crwd = [&](const std::string& url, const std::string& secret, bool enabled) {
    return util::Sprintf(R"({"name": "p", "sources": [{"name": "cs", "entityType": "CRWD", "url": %q, "enabled": %v, %s}]})",
                         url, enabled, util::Sprintf(crwd_headers, secret));
  };
  struct Case {
    std::string what, body;
    int status;
    std::string reply;  // empty: stored
  };
  // The lengths sit just beyond or far beyond the bounds: 4097 is one more than 4096, while the
  // name of 2 << 20 = 2097152 characters shows that a huge body still reaches the field rules. The
  // cases are also used by position below, so a new one belongs at the end.
  const std::vector<Case> cases = {
      {"blank name", R"({"name": ""})", 400, ErrorBody("Invalid suricata policy: blank suricata policy name")},
      {"name of blanks", R"({"name": "   "})", 400, InvalidBody({{"name", "notblank"}})},
      {"name over the bound", util::Sprintf(R"({"name": "%s"})", std::string(2 << 20, 's')), 400,
       InvalidBody({{"name", "max=255"}})},
      {"description over the bound", util::Sprintf(R"({"name": "p", "description": "%s"})", std::string(4097, 'd')),
       400, InvalidBody({{"description", "max=4096"}})},
      {"unknown modifier file", R"({"name": "p", "modifierFiles": [{"name": "other.conf"}]})", 400,
       ErrorBody("Invalid modifier file \"other.conf\"")},
      {"enabled modifier file without file", R"({"name": "p", "modifierFiles": [{"name": "enable.conf", "enabled": true}]})",
       400, ErrorBody("Invalid modifier file \"enable.conf\"")},
      {"other CrowdStrike URL", crwd("https://example.invalid", R"("Clientsecret": ["s"])", true), 400,
       ErrorBody("Invalid CrowdStrike source invalid CrowdStrike region")},
      {"no client secret", crwd("", R"("Other": ["s"])", true), 400,
       ErrorBody("Invalid suricata source: missing required header: 'clientSecret'")},
      {"secret under the key as written", crwd("", R"("clientSecret": ["s"])", true), 400,
       ErrorBody("Invalid suricata source: missing required header: 'clientSecret'")},
      {"disabled source without secret", crwd("", R"("Other": ["s"])", false), 200, ""},
      {"ftp source", R"({"name": "p", "sources": [{"name": "mine", "entityType": "ftp", "url": "ftp://x"}]})", 400,
       ""},
      {"relative URL", R"({"name": "p", "sources": [{"name": "u", "entityType": "url", "url": "rules", "enabled": true}]})",
       400, ""},
      {"not JSON", "{", 400, ErrorBody("Unable to deserialize request data")},
      {"other tenant", R"({"name": "p", "tenantID": "org2"})", 403, ErrorBody("tenant id org2 is not accessible.")},
  };
  for (const auto& c : cases) {
    auto r = S().Do("POST", "/suricata", t, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // An empty reply text means that only the status is compared; this holds for the stored case
    // and for the two refusals whose texts are checked after the loop.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.what;
    }
  }
  // The kind is checked with the source's name in both texts.
  auto ftp = S().Do("POST", "/suricata", t, cases[10].body);
  EXPECT_THAT(ftp.body, HasSubstr(R"(Invalid suricata source: validating source \"mine\")"));
  auto rel = S().Do("POST", "/suricata", t, cases[11].body);
  EXPECT_THAT(rel.body, HasSubstr("failed to parse the URL rules"));

  // Only the disabled CrowdStrike source was stored, with the first base URL
  // and in the session's tenant.
  auto list = S().DB().GetSuricataPolicies(std::string("org1"));
  ASSERT_TRUE(list);
  // Exactly one policy in the tenant also shows that none of the refused bodies left anything
  // behind.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().TenantID.value_or(""), "org1");
  EXPECT_EQ(list->front().CreatedBy, "tester");
  ASSERT_EQ(list->front().Sources.size(), 1u);
  EXPECT_EQ(list->front().Sources[0].URL, "https://api.crowdstrike.com");
  // Looked for among all records, since further requests were made after the one that stored the
  // policy.
  EXPECT_THAT(Descriptions(), ::testing::Contains(util::Sprintf("Added suricata policy: %d - p", list->front().ID)));
}

TEST_F(SuricataPolicyRoutes, ClientSecretsNeverLeaveTheServer) {
  const std::string t = S().Mint({.actions = std::string(kEditor), .tenant = "org1"});
  const std::string body =
      R"({"name": "cs", "rulesAutomation": true, "sources": [{"name": "cs", "entityType": "CRWD", "enabled": true, "headers": {"X-Vantrel-Source-Type": ["crwd"], "Clientid": ["id"], "Clientsecret": ["top-secret"]}}]})";
  auto created = S().Do("POST", "/suricata", t, body);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_THAT(created.body, Not(HasSubstr("top-secret")));
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(created.body, o));
  const int64_t id = o.AsInt64("id");

  // Reads the secret the way the updater gets it, from the store and not from a reply. When the
  // source or header is missing it returns a phrase instead, so that the comparison shows what
  // went wrong.
  auto plain = [&] {
    auto input = S().DB().GetSuricataUpdaterPolicyFromID(id);
    EXPECT_TRUE(input) << input.error().Message();
    if (!input || (*input)->Sources.size() != 1) return std::string("no source");
    const auto& h = (*input)->Sources[0].Headers;
    auto it = h.find("Clientsecret");
    return it == h.end() || it->second.size() != 1 ? std::string("no secret") : it->second[0];
  };
  // The test store's crypter seals in a form of its own, which the fetch
  // side leaves as it is; what counts is that it still ends in the secret.
  const std::string sealed = plain();
  EXPECT_THAT(sealed, ::testing::EndsWith(":top-secret"));
  auto got = S().Do("GET", "/suricata/" + std::to_string(id), t);
  EXPECT_THAT(got.body, Not(HasSubstr("top-secret")));
  EXPECT_THAT(got.body, HasSubstr("**REDACTED**"));
  EXPECT_THAT(S().Do("GET", "/suricata/policies", t).body, Not(HasSubstr("top-secret")));

  // A change that sends the marker back keeps the stored secret.
  vxjson::JSONObject policy;
  ASSERT_TRUE(vxjson::Decode(got.body, policy));
  // The whole reply goes back as the body, with the marker where the secret was, as a client would
  // do that edits what it has read.
  policy.Set("description", vxjson::JSONValue("changed"));
  auto put = S().Do("PUT", "/suricata/" + std::to_string(id), t, vxjson::MustEncode(vxjson::JSONValue(policy)));
  EXPECT_EQ(put.status, 204) << put.body;
  // Equal to the text from before the change, so the marker was not stored in place of the secret.
  EXPECT_EQ(plain(), sealed);

  // This covers the record of the creation, whose request body carried the secret in the clear.
  for (const auto& rec : S().AuditRecords())
    EXPECT_THAT(vxjson::MustEncode(vxjson::JSONValue(rec)), Not(HasSubstr("top-secret")));
}

TEST_F(SuricataPolicyRoutes, SharedPoliciesAreReadOnlyWithoutTheSharingAction) {
  // Comes first, so that the setting is on for every request of the test; its destructor turns it
  // off again at the end.
  SeveralOrgs multi;
  const std::string sharer = S().Mint({.actions = std::string(kSharer), .tenant = "org1", .user = "sharer"});
  const std::string editor = S().Mint({.actions = std::string(kEditor), .tenant = "org1"});
  const int64_t id = Create(sharer, R"({"name": "common", "tenantID": "shared"})");
  const std::string refused = ErrorBody(util::Sprintf("suricata_policy %d is not accessible", id));
  const std::string sid = std::to_string(id);
  // Copying is among the refused routes although it leaves the source alone, because it goes
  // through the check for changes.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/suricata/" + sid}, {"DELETE", "/suricata/" + sid}, {"POST", "/suricata/copy/" + sid}}) {
    auto r = S().Do(method, path, editor, R"({"description": "x"})");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, refused) << method << " " << path;
  }
  EXPECT_EQ(Read(editor, id).AsString("name"), "common");
  // The group route takes its IDs from the body and not from the path, and has to refuse as well.
  auto del = S().Do("DELETE", "/suricata/policies", editor, "[" + sid + "]");
  EXPECT_EQ(del.status, 403) << del.body;
  EXPECT_EQ(S().Do("DELETE", "/suricata/" + sid, sharer).status, 204);
}

TEST_F(SuricataPolicyRoutes, ChangeMergesOverTheStoredPolicyAndTellsTheUpdater) {
  const std::string t = S().Mint({.actions = std::string(kEditor), .tenant = "org1"});
  const int64_t id = Create(t, URLSourceBody("p", "http://127.0.0.1:9/a.rules"));
  // Created with an enabled source: held by the updater with the server's
  // interval in place of none.
  auto held = updater_.Held(id);
  ASSERT_NE(held, nullptr);
  // The body named no interval, so this value can only come from the server's configuration.
  EXPECT_EQ(held->UpdateInterval, std::chrono::hours(2));

  // The "id" in the body names another policy; the change must still land on the one in the path.
  auto r = S().Do("PUT", "/suricata/" + std::to_string(id), t, R"({"description": "only this", "id": 999})");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());
  auto after = Read(t, id);
  EXPECT_EQ(after.AsString("description"), "only this");
  EXPECT_EQ(after.AsString("name"), "p");
  ASSERT_EQ(after.AsArray("sources").size(), 1u);
  EXPECT_EQ(LastDescription(), util::Sprintf("Updated Suricata policy %d: p", id));

  // No sensor policy uses it: no policy update. Once one does, one update
  // for that policy.
  EXPECT_TRUE(queue_.Published().empty());
  // Written straight into the table, because this test needs only a sensor policy that refers to
  // the Suricata policy and no more of it.
  ASSERT_TRUE(S().DB().DB().ExecRC("INSERT INTO Policy (Name, SuricataPolicyID) VALUES ('sp', ?)", {id}));
  EXPECT_EQ(S().Do("PUT", "/suricata/" + std::to_string(id), t, R"({"homeNet": "10.0.0.0/8"})").status, 204);
  const auto published = queue_.Published();
  // One in total after two changes: the first came before the reference existed and published
  // nothing.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].size(), 1u);

  // Rules automation off: the updater lets go of the policy.
  r = S().Do("PUT", "/suricata/" + std::to_string(id), t, R"({"rulesAutomation": false})");
  EXPECT_EQ(r.status, 204) << r.body;
  // The source itself is still enabled in the stored policy; with automation off the updater is
  // given nothing to fetch and removes the policy.
  EXPECT_EQ(updater_.Held(id), nullptr);

  r = S().Do("PUT", "/suricata/" + std::to_string(id), t, R"({"name": ""})");
  EXPECT_EQ(r.body, ErrorBody("Invalid suricata policy: blank suricata policy name"));
  r = S().Do("PUT", "/suricata/" + std::to_string(id), t, util::Sprintf(R"({"name": "%s"})", std::string(256, 's')));
  EXPECT_EQ(r.body, InvalidBody({{"name", "max=255"}}));
  // The source is not marked as enabled, and its URL is refused all the same. The text has the
  // colon that the same refusal lacks on creation.
  r = S().Do("PUT", "/suricata/" + std::to_string(id), t,
             R"({"sources": [{"name": "cs", "entityType": "CRWD", "url": "https://example.invalid"}]})");
  EXPECT_EQ(r.body, ErrorBody("Invalid suricata source: invalid CrowdStrike region"));
  // A change to an unknown policy is 404, whereas its deletion is 204 in the test below.
  EXPECT_EQ(S().Do("PUT", "/suricata/424242", t, "{}").status, 404);
}

TEST_F(SuricataPolicyRoutes, DeletionRefusesPoliciesInUseAndRemovesFromTheUpdater) {
  const std::string t = S().Mint({.actions = std::string(kEditor), .tenant = "org1"});
  // Has no sources, so only the other two are expected to be with the updater.
  const int64_t used = Create(t, R"({"name": "used"})");
  const int64_t a = Create(t, URLSourceBody("a", "http://127.0.0.1:9/a.rules"));
  const int64_t b = Create(t, URLSourceBody("b", "http://127.0.0.1:9/b.rules"));
  ASSERT_NE(updater_.Held(a), nullptr);
  ASSERT_NE(updater_.Held(b), nullptr);
  // From here on the first policy is in use and cannot be deleted.
  ASSERT_TRUE(S().DB().DB().ExecRC("INSERT INTO Policy (Name, SuricataPolicyID) VALUES ('sp', ?)", {used}));

  const std::string in_use =
      ErrorBody(util::Sprintf("suricata policy \"used\" (%d) in use, please disassociate before removing", used));
  auto r = S().Do("DELETE", "/suricata/" + std::to_string(used), t);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, in_use);
  // One free policy and one in use: the whole request is refused, with the text for the one in
  // use.
  r = S().Do("DELETE", "/suricata/policies", t, util::Sprintf("[%d, %d]", a, used));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, in_use);
  EXPECT_NE(updater_.Held(a), nullptr);  // nothing deleted

  EXPECT_EQ(S().Do("DELETE", "/suricata/policies", t, util::Sprintf("[%d, %d]", a, b)).status, 204);
  // The IDs are printed as a list with a space between them and no comma.
  EXPECT_EQ(LastDescription(), util::Sprintf("Deleted Suricata policies: [%d %d]", a, b));
  EXPECT_EQ(updater_.Held(a), nullptr);
  EXPECT_EQ(updater_.Held(b), nullptr);

  // An empty list is a valid request that deletes nothing and is still described; a missing body,
  // two lines down, is refused with 400.
  EXPECT_EQ(S().Do("DELETE", "/suricata/policies", t, "[]").status, 204);
  EXPECT_EQ(LastDescription(), "Deleted Suricata policies: []");
  EXPECT_EQ(S().Do("DELETE", "/suricata/policies", t).status, 400);
  EXPECT_EQ(S().Do("DELETE", "/suricata/424242", t).status, 204);
}

TEST_F(SuricataPolicyRoutes, CopyIsDescribedAndBuilt) {
  // Answers every path with the same two rules, and lives until the end of the test because the
  // updater fetches from it in the background.
  testing::HttpServer rules([](const testing::HttpRequest&) {
    testing::HttpResponse res;
    res.body = kRules;
    return res;
  });
  const std::string t = S().Mint({.actions = std::string(kEditor), .tenant = "org1"});
  const int64_t id = Create(t, URLSourceBody("ET", rules.url() + "/et.rules"));
  // Sent without a body: name and tenant of the copy are then worked out by the server.
  auto r = S().Do("POST", "/suricata/copy/" + std::to_string(id), t);
  ASSERT_EQ(r.status, 200) << r.body;
  vxjson::JSONObject copy;
  ASSERT_TRUE(vxjson::Decode(r.body, copy));
  const int64_t copy_id = copy.AsInt64("id");
  EXPECT_EQ(copy.AsString("name"), "ET-copy");
  EXPECT_EQ(copy.AsString("tenantID"), "org1");
  EXPECT_EQ(LastDescription(), util::Sprintf("Copied suricata policy %d to %d - ET-copy", id, copy_id));
  // The copy is held under its own ID, next to the policy it was made from.
  EXPECT_NE(updater_.Held(copy_id), nullptr);
  EXPECT_EQ(S().Do("POST", "/suricata/copy/424242", t).body, ErrorBody("Suricata Policy not found"));
  EXPECT_EQ(S().Do("POST", "/suricata/copy/" + std::to_string(id), t,
                   util::Sprintf(R"({"name": "%s"})", std::string(256, 's')))
                .body,
            InvalidBody({{"name", "max=255"}}));

  // Both are built from the loopback rule server: their parsed rules land
  // in the store.
  for (int64_t p : {id, copy_id}) {
    int64_t count = 0;
    for (int i = 0; i < 600 && count < 2; ++i) {
      auto page = S().DB().GetSuricataRules(p, 1, 20, vxjson::JSONObject::New());
      // A failed read counts as "not yet" and is tried again, so it shows only if the count never
      // gets to 2.
      if (page) count = page->TotalRuleCount;
      if (count < 2) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count, 2) << "policy " << p;
  }
}

TEST_F(SuricataPolicyRoutes, DefaultsAndMetadata) {
  const std::string t = S().Mint({.actions = std::string(kReader), .tenant = "org1"});
  auto r = S().Do("GET", "/suricata/defaults", t);
  ASSERT_EQ(r.status, 200) << r.body;
  vxjson::JSONObject d;
  ASSERT_TRUE(vxjson::Decode(r.body, d));
  ASSERT_EQ(d.AsArray("sources").size(), 2u);
  // The suggested sources come switched off, so a policy made from the defaults fetches nothing
  // until one is enabled.
  for (const auto& s : d.AsArray("sources")) EXPECT_FALSE(s.object_if()->AsBoolean("enabled"));
  ASSERT_EQ(d.AsArray("modifierFiles").size(), 3u);
  for (const auto& f : d.AsArray("modifierFiles")) EXPECT_EQ(f.object_if()->AsString("status"), "empty");
  // The handler stores the settings as text in the policy; in the reply they must appear as an
  // object.
  EXPECT_TRUE(d.Get("settings").object_if());

  auto m = S().Do("GET", "/suricata/metadata", t);
  ASSERT_EQ(m.status, 200) << m.body;
  vxjson::JSONObject md;
  ASSERT_TRUE(vxjson::Decode(m.body, md));
  EXPECT_EQ(md.AsString("description"), "Suricata Policy Metadata");
  // Reading needs no change right; changing does.
  EXPECT_EQ(S().Do("POST", "/suricata", t, R"({"name": "x"})").status, 403);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
