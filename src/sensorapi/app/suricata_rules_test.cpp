// The rule and modifier routes of a Suricata policy over a real store whose
// rules are those of a parsed rule file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "domain/suricata.h"
#include "lib/util/text.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "updater/suricata/parser.h"

namespace tavrin::sensorapi::app {
namespace {

using testsupport::APIServer;
using testsupport::ErrorBody;

// Drives the routes over HTTP against a test server and compares exact statuses and reply bodies.
// The fixture tests share one setup: a token of tenant org1 and a fresh policy, whose rules are
// parsed from generated text and written straight to the store, with no updater build involved.
// They cover searching, single rules with types and status, and the life of a modifier from adding
// to deletion. The last test stands apart from the fixture and runs a table of routes against
// policies of different ownership, then checks that refused changes left no trace.
constexpr std::string_view kRuleEditor = "list_suricata_policies,edit_suricata_policies";

// GoogleTest builds a new fixture for each test, so each has its own server, store and policy, and
// nothing carries over between tests.
class SuricataRuleRoutes : public ::testing::Test {
 protected:
  // Runs once before the first test of this suite. The access test below is not part of the suite
  // and has to make the same call itself.
  static void SetUpTestSuite() { ASSERT_TRUE(domain::InitDefaultMeta()); }
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  SuricataRuleRoutes() {
    token_ = s_.Mint({.actions = std::string(kRuleEditor), .tenant = "org1"});
    auto r = s_.Do("POST", "/suricata", token_, R"({"name": "rules"})");
    EXPECT_EQ(r.status, 200) << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o));
    id_ = o.AsInt64("id");
    path_ = "/suricata/" + std::to_string(id_);
  }
  // Rules with SIDs 1 to n (SID 2 disabled) stored as the policy's build.
  void StoreRules(int n) {
    std::string text;
    // The port equals the SID, which keeps the rules distinct. The "# " before SID 2 comments that
    // rule out, and the parser keeps it as a disabled rule.
    for (int i = 1; i <= n; ++i)
      text += util::Sprintf("%salert tcp any any -> any %d (msg:\"r%d\"; sid:%d; rev:1;)\n", i == 2 ? "# " : "", i,
                            i, i);
    std::vector<std::unique_ptr<fileapi::FsFile>> files;
    files.push_back(updater::suricata::RuleText("local.rules", text));
    auto parsed = updater::suricata::Parse(std::move(files));
    // An ASSERT in a helper ends the helper, not the test that called it, so later expectations
    // still run on an unfilled policy.
    ASSERT_FALSE(parsed.error) << parsed.error->Message();
    ASSERT_TRUE(s_.DB().ReplaceSuricataRules(id_, parsed.rules->List));
  }
  // The query goes into the URL as given, so JSON in it must first pass through Query.
  vxjson::JSONObject Search(const std::string& query) {
    auto r = s_.Do("GET", path_ + "/rules?" + query, token_);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    return o;
  }
  // Keeps the order of the page, so callers can check sorting as well as content.
  std::vector<std::string> SIDs(const vxjson::JSONObject& page) {
    std::vector<std::string> out;
    for (const auto& item : page.AsArray("items")) out.push_back(item.object_if()->AsString("sid"));
    return out;
  }
  // Reads the newest audit record, so it must be called before another audited request is sent.
  // Without records it gives an empty string.
  std::string LastDescription() {
    auto records = s_.AuditRecords();
    return records.empty() ? "" : records.back().AsString("msg");
  }

  APIServer s_;
  std::string token_;
  int64_t id_ = 0;
  std::string path_;
};

// The search is JSON, whose quotes, braces and spaces have to be escaped to survive in a query
// string.
std::string Query(const std::string& search) { return "searchParams=" + util::QueryEscape(search); }

// Stores 45 rules so that pages of 20 split unevenly: 20, 20 and 5, which makes three pages.
TEST_F(SuricataRuleRoutes, SearchPagesFiltersAndOrdersBySIDText) {
  StoreRules(45);
  auto first = Search("pageIndex=0&pageSize=20");
  EXPECT_EQ(first.AsArray("items").size(), 20u);
  EXPECT_EQ(first.AsInt64("totalItemCount"), 45);
  EXPECT_EQ(first.AsInt64("totalPageCount"), 3);
  // Counts the policy's rules regardless of the filter, while totalItemCount counts the matches.
  // Without a filter both are 45.
  EXPECT_EQ(first.AsInt64("totalRuleCount"), 45);
  // SIDs compare as text: 10 comes before 9.
  EXPECT_EQ(SIDs(first).front(), "1");
  EXPECT_EQ(SIDs(first)[1], "10");
  // Page indexes start at 0, so index 2 is the third page and holds the 45 - 40 = 5 rules left
  // over.
  EXPECT_EQ(Search("pageIndex=2&pageSize=20").AsArray("items").size(), 5u);
  // A page size of 0 switches paging off: all 45 rules come back and count as one page.
  auto all = Search("pageSize=0");
  EXPECT_EQ(all.AsArray("items").size(), 45u);
  EXPECT_EQ(all.AsInt64("totalPageCount"), 1);

  // The unknown key is ignored rather than refused, so the result depends on the sid filter alone.
  EXPECT_EQ(SIDs(Search(Query(R"({"sid": ["7"], "unknown": 1})"))), std::vector<std::string>{"7"});
  // A SID written as a JSON number compares in its integer form.
  EXPECT_EQ(SIDs(Search(Query(R"({"sid": [7, 45]})"))), (std::vector<std::string>{"45", "7"}));
  // SID 2 is the one rule that StoreRules comments out.
  EXPECT_EQ(SIDs(Search(Query(R"({"disabled": [true]})"))), std::vector<std::string>{"2"});
  // Values in one list are alternatives, and 0 means false. Asking for both true and false
  // therefore matches all 45 rules.
  EXPECT_EQ(Search(Query(R"({"disabled": [true, 0]})")).AsArray("items").size(), 45u);
  // The substring is a bound value: a quote in it is inert.
  EXPECT_EQ(Search(Query(R"({"global": "r1'; DROP TABLE SuricataRules; --"})")).AsArray("items").size(), 0u);
  // The table still exists and is complete after the search with the quote in it.
  EXPECT_EQ(Search("pageSize=0").AsInt64("totalRuleCount"), 45);

  struct Bad {
    std::string query, reply;
  };
  // The first two are valid JSON that the store refuses, so its own message comes back. The last
  // two fail in the handler before the store is searched.
  for (const auto& b : std::vector<Bad>{
           {Query(R"({"sid": "7"})"), R"(invalid search parameter: "sid" value is not an array)"},
           {Query(R"({"disabled": ["yes"]})"), R"(invalid search parameter: "disabled" value is not true, false, 0 or 1)"},
           {"searchParams=nojson", "Unable to parse search parameters"},
           {"pageIndex=x", "Unable to parse request parameters"},
       }) {
    auto r = s_.Do("GET", path_ + "/rules?" + b.query, token_);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.body, ErrorBody(b.reply)) << b.query;
  }
  // The policy ID is parsed first, so this fails before any lookup of a policy.
  EXPECT_EQ(s_.Do("GET", "/suricata/abc/rules", token_).body, ErrorBody("Unable to parse suricata policy ID"));
}

TEST_F(SuricataRuleRoutes, OneRuleTypesAndStatus) {
  StoreRules(3);
  auto page = Search("pageSize=0");
  // The route takes the store's rule ID, not the SID, so the ID has to be read from a search
  // first.
  const int64_t rule = page.AsArray("items")[0].object_if()->AsInt64("id");
  auto r = s_.Do("GET", path_ + "/rules/" + std::to_string(rule), token_);
  EXPECT_EQ(r.status, 200) << r.body;
  // An ID that is not a number is a parse error, while a well-formed ID without a rule, as on the
  // next line, is reported as not found.
  EXPECT_EQ(s_.Do("GET", path_ + "/rules/x", token_).body, ErrorBody("Unable to parse rule ID"));
  EXPECT_EQ(s_.Do("GET", path_ + "/rules/987654", token_).body, ErrorBody("Rule not found"));

  // Another policy of the same tenant does not show this policy's rules.
  auto other = s_.Do("POST", "/suricata", token_, R"({"name": "other"})");
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(other.body, o));
  const std::string other_path = "/suricata/" + std::to_string(o.AsInt64("id"));
  // The same token may read this policy, so the 404 comes from the check that the rule belongs to
  // the policy and not from the tenant check.
  EXPECT_EQ(s_.Do("GET", other_path + "/rules/" + std::to_string(rule), token_).status, 404);

  auto types = s_.Do("GET", path_ + "/rules/types", token_);
  EXPECT_EQ(types.status, 200) << types.body;
  // The name is the one StoreRules gave its file when parsing.
  EXPECT_THAT(types.body, ::testing::HasSubstr(R"("filenames":["local.rules"])"));

  auto status = s_.Do("GET", path_ + "/status", token_);
  EXPECT_EQ(status.status, 200) << status.body;
  // The rules went straight into the store, so no build is running for this policy.
  EXPECT_THAT(status.body, ::testing::HasSubstr(R"("processing":false)"));

  // A policy id without tenant record: the reading routes differ.
  const std::string none = "/suricata/424242";
  // This text comes from the tenant check, which the three strict routes below fail before they
  // try to read the policy.
  const std::string not_found = ErrorBody("resource suricata_policy:424242's tenant id isn't found");
  EXPECT_EQ(s_.Do("GET", none + "/status", token_).body, not_found);
  EXPECT_EQ(s_.Do("GET", none + "/rules/1", token_).body, not_found);
  EXPECT_EQ(s_.Do("GET", none + "/modifiers/download", token_).body, not_found);
  // The search, types and modifier list routes let the same ID through and answer 200 with empty
  // results.
  auto empty = s_.Do("GET", none + "/rules", token_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_THAT(empty.body, ::testing::HasSubstr(R"("items":[])"));
  EXPECT_THAT(s_.Do("GET", none + "/rules/types", token_).body,
              ::testing::HasSubstr(R"({"classtypes":[],"filenames":[]})"));
  EXPECT_EQ(s_.Do("GET", none + "/modifiers", token_).body, "[]\n");
}

// The steps build on each other: the modifiers added here are listed, filtered, downloaded,
// changed and finally deleted by the IDs the list returned.
TEST_F(SuricataRuleRoutes, ModifiersAreAddedChangedDownloadedAndDeleted) {
  EXPECT_EQ(s_.Do("GET", path_ + "/modifiers", token_).body, "[]\n");
  EXPECT_EQ(s_.Do("GET", path_ + "/modifiers/download", token_).body, ErrorBody("Modifiers not found"));
  // The parameter is present but empty, which is refused, whereas the first request above left it
  // out and got the list.
  EXPECT_EQ(s_.Do("GET", path_ + "/modifiers?match_sid=", token_).body, ErrorBody("Empty match_sid param"));

  // Nothing to add is the caller's mistake, said as such.
  EXPECT_EQ(s_.Do("POST", path_ + "/modifiers", token_, R"({"modifications": []})").body,
            ErrorBody("No modifiers to add: the list is empty"));
  // The first entry is valid and the second lacks its match, which shows that one bad entry stops
  // the whole request.
  auto bad = s_.Do("POST", path_ + "/modifiers", token_,
                   R"({"modifications": [{"action": "+", "match": {"key": "sid", "value": "1"}}, {"action": "-"}]})");
  EXPECT_EQ(bad.body, ErrorBody("Invalid modifier: missing match key and value"));
  EXPECT_EQ(s_.Do("GET", path_ + "/modifiers", token_).body, "[]\n");  // nothing stored

  auto add = s_.Do("POST", path_ + "/modifiers", token_,
                   R"({"modifications": [{"action": "+", "match": {"key": "sid", "value": "1"}, "comment": "on"},
                                          {"action": "-", "match": {"key": "sid", "value": "2"}}]})");
  EXPECT_EQ(add.status, 204) << add.body;
  // The first modifier's comment "on" is missing here, as the description for adding shows the
  // rule lines alone.
  EXPECT_EQ(LastDescription(), "added modifier(s): ['+ sid:1', '- sid:2']");

  vxjson::JSONArray list;
  ASSERT_TRUE(vxjson::Decode(s_.Do("GET", path_ + "/modifiers", token_).body, list));
  ASSERT_EQ(list.size(), 2u);
  // Relies on the list keeping the order of adding: the first is "+ sid:1" and the second "-
  // sid:2". The expectations after the change below depend on it.
  const int64_t first = list[0].object_if()->AsInt64("id");
  const int64_t second = list[1].object_if()->AsInt64("id");
  vxjson::JSONArray only;
  ASSERT_TRUE(vxjson::Decode(s_.Do("GET", path_ + "/modifiers?match_sid=2", token_).body, only));
  EXPECT_EQ(only.size(), 1u);

  auto dl = s_.Do("GET", path_ + "/modifiers/download", token_);
  EXPECT_EQ(dl.status, 200);
  // The comment becomes a "#" line above its modifier, and the last line has no newline after it.
  EXPECT_EQ(dl.body, "# on\n+ sid:1\n- sid:2");
  EXPECT_EQ(dl.headers.Value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(dl.headers.Value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(dl.headers.Value("Content-Disposition"), "attachment; filename=\"suricata.mods\"");

  const std::string put = path_ + "/modifiers";
  // The changing route words this error without "suricata", unlike the other routes.
  EXPECT_EQ(s_.Do("PUT", "/suricata/abc/modifiers", token_, "{}").body, ErrorBody("Unable to parse policy ID"));
  // The body's modifier replaces the stored one before validation. A "~" needs a change, and none
  // is sent, so the merged modifier is refused and the stored one stays as it was.
  auto change = s_.Do("PUT", put, token_,
                      util::Sprintf(R"({"id": %d, "action": "~", "match": {"key": "sid", "value": "1"}})", first));
  EXPECT_EQ(change.body, ErrorBody("Invalid modifier: missing change key and value"));
  EXPECT_EQ(s_.Do("PUT", put, token_, util::Sprintf(R"({"id": %d, "comment": "new"})", first)).status, 204);
  // The rule line is still "+ sid:1". That shows both that a body with only a comment keeps the
  // modifier and that the refused "~" was not stored.
  EXPECT_EQ(LastDescription(), "updated modifier: '# new\n+ sid:1'");
  EXPECT_EQ(s_.Do("PUT", put, token_, R"({"id": 987654, "comment": "x"})").body,
            ErrorBody("Suricata rule modifier not found"));

  // Deletes both in one request, and the audit text lists the IDs separated by a space.
  auto del = s_.Do("DELETE", put, token_, util::Sprintf(R"({"modifications": [%d, %d]})", first, second));
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_EQ(LastDescription(), util::Sprintf("deleted modifiers with IDs: [%d %d]", first, second));
  EXPECT_EQ(s_.Do("GET", path_ + "/modifiers", token_).body, "[]\n");
  // Deleting nothing succeeds and is still audited, while adding an empty list was refused above.
  EXPECT_EQ(s_.Do("DELETE", put, token_, R"({"modifications": []})").status, 204);
  EXPECT_EQ(LastDescription(), "deleted modifiers with IDs: []");
}

// Who reaches which rule or modifier route, per kind of policy. Readers take
// a shared policy, and the lenient routes an id without any tenant record
// (answering as if the policy were empty); changers need the sharing right
// for a shared policy; another tenant's policy is no caller's. A lenient
// change of an id that matches no policy answers not found.
TEST(SuricataRuleAccess, PerRouteTenantAndNotFoundAnswers) {
  // Must come before the server is used, as no fixture does it for this test.
  ASSERT_TRUE(domain::InitDefaultMeta());
  APIServer s;
  const std::string editor = s.Mint({.actions = std::string(kRuleEditor), .tenant = "org1"});
  // Has the editor's rights plus the one for shared policies, in the same tenant, so differing
  // answers come down to that right.
  const std::string sharer = s.Mint(
      {.actions = "list_suricata_policies,edit_suricata_policies_shared,edit_suricata_policies", .tenant = "org1"});
  // A policy of `tenant` with one rule (SID 1) and one modifier.
  struct Policy {
    int64_t id = 0, rule = 0, modifier = 0;
  };
  // Writes to the store directly, because a caller of org1 could not create a policy for org2
  // through the routes.
  auto make = [&](const std::string& name, const std::string& tenant) {
    Policy p;
    domain::SuricataPolicy sp;
    sp.Name = name;
    sp.TenantID = tenant;
    sp.CreatedBy = sp.UpdatedBy = "maker";
    EXPECT_TRUE(s.DB().AddSuricataPolicy(sp));
    // AddSuricataPolicy fills in the new ID, which the calls below need.
    p.id = sp.ID;
    std::vector<std::unique_ptr<fileapi::FsFile>> files;
    files.push_back(updater::suricata::RuleText("local.rules", "alert tcp any any -> any 1 (msg:\"r\"; sid:1; rev:1;)\n"));
    auto parsed = updater::suricata::Parse(std::move(files));
    EXPECT_TRUE(s.DB().ReplaceSuricataRules(p.id, parsed.rules->List));
    auto rules = s.DB().GetSuricataRules(p.id, 0, 0, vxjson::JSONObject{});
    EXPECT_TRUE(rules && rules->Items.size() == 1u);
    // The lambda returns a value, so it cannot use ASSERT. After a failed expectation the ID stays
    // 0 instead of being read from an empty list.
    if (rules && !rules->Items.empty()) p.rule = rules->Items[0].ID;
    std::vector<domain::SuricataModifier> m(1);
    EXPECT_TRUE(vxjson::Decode(R"({"action": "-", "match": {"key": "sid", "value": "1"}})", m[0]));
    // Stored as the route stores it: a disable modifier with an empty change.
    if (m[0].Modifier) m[0].Modifier->Change = updater::suricata::Change{};
    auto added = s.DB().AddSuricataRulesModifications(p.id, m, "maker");
    EXPECT_TRUE(added) << added.error().Message();
    auto mods = s.DB().GetSuricataRulesModifiers(p.id, "");
    EXPECT_TRUE(mods && mods->size() == 1u);
    if (mods && !mods->empty()) p.modifier = (*mods)[0].ID;
    return p;
  };
  // Policies made with the tenant "shared" are the ones all tenants may read.
  const Policy own = make("own", "org1"), foreign = make("theirs", "org2"), common = make("common", "shared"),
               untenanted = make("untenanted", "org1");
  // Removes only the tenant record. The policy's rule and modifier stay stored, so an empty answer
  // later shows that they are hidden, not gone.
  s.DB().Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'suricata_policy' AND ResourceID = ?",
              {std::to_string(untenanted.id)});
  // An id no policy has; its rule and modifier ids are another policy's.
  const Policy missing{untenanted.id + 1000, own.rule, own.modifier};

  struct Route {
    std::string name, method, path;  // path after "/suricata/<id>"
    bool change;
  };
  // The order matters: the expected answers of each case are matched to these routes by index. A
  // new route needs an answer at the same place in every case.
  const std::vector<Route> routes = {
      {"status", "GET", "/status", false},       {"types", "GET", "/rules/types", false},
      {"rule", "GET", "/rules/{rule}", false},   {"rules", "GET", "/rules", false},
      {"modifiers", "GET", "/modifiers", false}, {"download", "GET", "/modifiers/download", false},
      {"add", "POST", "/modifiers", true},       {"update", "PUT", "/modifiers", true},
      {"delete", "DELETE", "/modifiers", true},
  };
  // Builds requests that are valid in themselves, so a refusal comes from access or a missing
  // policy. The delete sends an empty list, which exercises the route but keeps the modifiers for
  // the checks at the end.
  auto body = [](const Route& r, const Policy& p) -> std::string {
    if (r.name == "add") return R"({"modifications": [{"action": "+", "match": {"key": "sid", "value": "1"}}]})";
    if (r.name == "update") return util::Sprintf(R"({"id": %d, "comment": "checked"})", p.modifier);
    if (r.name == "delete") return R"({"modifications": []})";
    return "";
  };
  // The answer of the strict reading routes when an ID has no tenant record.
  const auto tenant_unknown = [](const Policy& p) {
    return ErrorBody(util::Sprintf("resource suricata_policy:%d's tenant id isn't found", p.id));
  };
  // The answer when a tenant record exists but the caller may not do this with the policy.
  const auto inaccessible = [](const Policy& p) {
    return ErrorBody(util::Sprintf("suricata_policy %d is not accessible", p.id));
  };
  // The answer of the changing routes: they pass the tenant check without a record and then fail
  // to read the policy.
  const std::string not_found = ErrorBody("Suricata policy not found");
  struct Case {
    std::string situation;
    // Points at the policies above, which live until the test ends.
    const Policy* policy;
    std::string token;
    // Per route, in the table's order: the status and, when not a success,
    // the body.
    std::vector<std::pair<int, std::string>> want;
  };
  // The empty text means that the body of a success is not compared.
  auto ok = [](int status) { return std::pair<int, std::string>{status, ""}; };
  // The editor's refused changes to the shared policy run before the sharer's accepted ones. Every
  // case has nine answers, one per route.
  const std::vector<Case> cases = {
      {"the caller's own policy", &own, editor,
       {ok(200), ok(200), ok(200), ok(200), ok(200), ok(200), ok(204), ok(204), ok(204)}},
      {"another tenant's policy", &foreign, sharer,
       {{403, inaccessible(foreign)}, {403, inaccessible(foreign)}, {403, inaccessible(foreign)},
        {403, inaccessible(foreign)}, {403, inaccessible(foreign)}, {403, inaccessible(foreign)},
        {403, inaccessible(foreign)}, {403, inaccessible(foreign)}, {403, inaccessible(foreign)}}},
      {"a shared policy without the sharing right", &common, editor,
       {ok(200), ok(200), ok(200), ok(200), ok(200), ok(200), {403, inaccessible(common)},
        {403, inaccessible(common)}, {403, inaccessible(common)}}},
      {"a shared policy with the sharing right", &common, sharer,
       {ok(200), ok(200), ok(200), ok(200), ok(200), ok(200), ok(204), ok(204), ok(204)}},
      // The store reads a policy with its tenant record only: without one
      // it is no policy, for the lenient routes too.
      {"a policy without a tenant record", &untenanted, editor,
       {{404, tenant_unknown(untenanted)}, ok(200), {404, tenant_unknown(untenanted)}, ok(200), ok(200),
        {404, tenant_unknown(untenanted)}, {404, not_found}, {404, not_found}, {404, not_found}}},
      {"an id that no policy has", &missing, editor,
       {{404, tenant_unknown(missing)}, ok(200), {404, tenant_unknown(missing)}, ok(200), ok(200),
        {404, tenant_unknown(missing)}, {404, not_found}, {404, not_found}, {404, not_found}}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < routes.size(); ++i) {
      const Route& r = routes[i];
      // Names the case and the route in a failure, as the expectations inside the loop are the
      // same lines for all of them.
      SCOPED_TRACE(c.situation + ", " + r.name);
      std::string path = "/suricata/" + std::to_string(c.policy->id) + r.path;
      // Only the single-rule route has the placeholder, and 6 is the length of "{rule}".
      if (auto at = path.find("{rule}"); at != std::string::npos) path.replace(at, 6, std::to_string(c.policy->rule));
      auto reply = s.Do(r.method, path, c.token, body(r, *c.policy));
      EXPECT_EQ(reply.status, c.want[i].first) << reply.body;
      if (!c.want[i].second.empty()) {
        EXPECT_EQ(reply.body, c.want[i].second);
      }
    }
  }
  // The lenient reads of an id without a readable policy answer as an empty
  // policy: the untenanted one's stored rule and modifier stay unseen.
  for (const Policy* p : {&missing, &untenanted}) {
    // Both IDs must look alike from outside, although one has stored rows and the other has none.
    const std::string none = "/suricata/" + std::to_string(p->id);
    EXPECT_EQ(s.Do("GET", none + "/modifiers", editor).body, "[]\n");
    EXPECT_THAT(s.Do("GET", none + "/rules/types", editor).body,
                ::testing::HasSubstr(R"({"classtypes":[],"filenames":[]})"));
    EXPECT_THAT(s.Do("GET", none + "/rules", editor).body, ::testing::HasSubstr(R"("items":[])"));
  }
  // A refused change stored nothing: the foreign and the shared policy
  // still hold their one modifier, unchanged.
  for (const Policy* p : {&foreign, &common}) {
    auto mods = s.DB().GetSuricataRulesModifiers(p->id, "");
    ASSERT_TRUE(mods);
    // The shared policy had one modifier and the sharer's add made it two, since the delete named
    // no IDs. Had the editor's add been stored as well, there would be three.
    EXPECT_EQ(mods->size(), p == &common ? 2u : 1u);  // the sharer's add reached the shared one
  }
  auto theirs = s.DB().GetSuricataRulesModifiers(foreign.id, "");
  ASSERT_TRUE(theirs && !theirs->empty());
  // The update request sets the comment to "checked", so an empty comment shows that it never
  // reached the foreign policy.
  EXPECT_EQ((*theirs)[0].Comment, "");
}

}  // namespace
}  // namespace tavrin::sensorapi::app
