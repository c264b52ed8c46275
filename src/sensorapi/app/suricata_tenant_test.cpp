// The Suricata tenant routes over a real store, with sessions of chosen
// actions and an applier that records which sensor policies were applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "domain/services.h"
#include "domain/tenant.h"
#include "lib/apidclient/usercontext.h"
#include "lib/filemgr/filemgr.h"
#include "lib/util/text.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/linkedsensor.h"

namespace tavrin::sensorapi::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::InvalidBody;

// The action sets decide which branch of the handlers' sharing check runs. This one has no
// edit_policies_shared, so a sensor policy of "shared" can be read with it but not changed.
constexpr std::string_view kTenantEditor = "list_policies,edit_policies,edit_suricata_policies";
// Holds the sharing action but no edit_suricata_policies. Tenant changes pass with it, while the
// VLAN check route answers 403; VLANCheck depends on that gap, so adding the action here would
// break it.
constexpr std::string_view kTenantSharer = "list_policies,edit_policies_shared,edit_policies";

// Records every policy apply (policy id and user, in call order); the
// policies in `failing` fail.
class RecordingApplier final : public domain::ConfigurationManagerApplier {
 public:
  // Fill this between requests, not during one: the tests write it without taking mu_, while the
  // apply below reads it.
  std::set<int64_t> failing;

  // The call is recorded before the failure is decided, so a policy in `failing` still shows up in
  // Take(). That is how the tests tell "applied and failed" from "not applied at all".
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext& user,
                                                                            int64_t policy_id) override {
    std::lock_guard g(mu_);
    policies_.push_back(policy_id);
    users_.push_back(user.Username());
    if (failing.contains(policy_id)) return util::Fail(util::Sprintf("policy %d has no reachable sensor", policy_id));
    return domain::ConfigurationApplyStatus("success");
  }
  // The tenant handlers go through ApplyConfigurationToPolicy alone. This entry point and the
  // three after it record nothing, so a handler switched to one of them would show up as a policy
  // missing from Take().
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext&) override {
    return util::Fail("not asked by tenant changes");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(
      const apidclient::RemoteUserContext&, int64_t) override {
    return util::Fail("not asked by tenant changes");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext&,
                                                                           int64_t) override {
    return util::Fail("not asked by tenant changes");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext&,
                                                                            const std::string&) override {
    return util::Fail("not asked by tenant changes");
  }

  // The policies applied since the last call, in order.
  std::vector<int64_t> Take() {
    std::lock_guard g(mu_);
    // The exchange hands the list over and leaves an empty one behind, so a later Take() sees just
    // the applies made after this one. Tests call it with the result dropped to forget the applies
    // of their preparation.
    return std::exchange(policies_, {});
  }
  // Unlike Take(), this doesn't reset: it returns the user of every apply since the fixture was
  // built. An exact match on it therefore counts earlier applies of the same test too.
  std::vector<std::string> Users() {
    std::lock_guard g(mu_);
    return users_;
  }

 private:
  // Guards both vectors, which the applies append to and the test body reads.
  std::mutex mu_;
  std::vector<int64_t> policies_;
  std::vector<std::string> users_;
};

// Suricata policies of org1, org2 and "shared"; sensor policies p1 and p2
// of org1, one of "shared" and one of org2.
class SuricataTenants : public ::testing::Test {
 protected:
  // The policies go straight into the store and not through routes, so the two sessions need no
  // right to create them, and policies of org2 and "shared" can exist beside a session of org1.
  void SetUp() override {
    own_ = SuricataPolicy("own rules", "org1");
    foreign_ = SuricataPolicy("their rules", "org2");
    common_ = SuricataPolicy("common rules", "shared");
    p1_ = SensorPolicy("p1", "org1");
    p2_ = SensorPolicy("p2", "org1");
    shared_policy_ = SensorPolicy("everyone", "shared");
    their_policy_ = SensorPolicy("theirs", "org2");
    // No user is named here, so the session gets the default one, which the create test expects to
    // be "tester". The sharer is named "sharon" so that a change by the second session can be told
    // from the creation by the first.
    editor_ = s_.Mint({.actions = std::string(kTenantEditor), .tenant = "org1"});
    sharer_ = s_.Mint({.actions = std::string(kTenantSharer), .tenant = "org1", .user = "sharon"});
  }

  int64_t SuricataPolicy(const std::string& name, const std::string& tenant) {
    domain::SuricataPolicy p;
    p.Name = name;
    p.TenantID = tenant;
    p.CreatedBy = p.UpdatedBy = "maker";
    auto st = s_.DB().AddSuricataPolicy(p);
    // EXPECT and not ASSERT, here and in the other helpers that return a value: gtest's ASSERT
    // macros return without a value and so compile only in functions returning void.
    EXPECT_TRUE(st) << st.error().Message();
    return p.ID;
  }
  int64_t SensorPolicy(const std::string& name, const std::string& tenant) {
    domain::Policy p;
    p.Name = name;
    p.TenantID = tenant;
    p.CreatedBy = p.UpdatedBy = "maker";
    auto st = s_.DB().AddPolicy(p);
    EXPECT_TRUE(st) << st.error().Message();
    return p.ID;
  }
  std::string Body(int64_t policy, int64_t suricata, const std::string& vlan, const std::string& name = "t") {
    // The name is quoted by %q, but the VLAN text is pasted in raw, so a case can send any JSON
    // value there, even a string or an empty list. Body(1, 2, "[10]") gives {"name": "t",
    // "policyID": 1, "suricataPolicyID": 2, "vlan": [10]}.
    return util::Sprintf(R"({"name": %q, "policyID": %d, "suricataPolicyID": %d, "vlan": %s})", name, policy,
                         suricata, vlan);
  }
  // A created tenant's id (the create must succeed).
  int64_t Create(const std::string& body, const std::string& token = "") {
    // An empty token stands for the editor's session, because a default argument can't name the
    // non-static member editor_.
    auto r = s_.Do("POST", "/suricata/tenants", token.empty() ? editor_ : token, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    return o.NumberAsInt64("id").value_or(0);
  }
  // A row the store's own checks would refuse, written past them.
  int64_t InsertRow(int64_t policy, int64_t suricata, const std::string& vlan) {
    // Plain SQL skips the route's tenant checks as well, which is how a tenant can end up pointing
    // at a policy of another organisation. The columns left out keep whatever the table gives
    // them.
    auto r = s_.DB().ExecRC("INSERT INTO SuricataTenants (VLAN, Name, PolicyID, SuricataPolicyID) VALUES (?, 'raw', ?, ?)",
                            {vlan, policy, suricata});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->LastInsertId().value_or(0) : 0;
  }
  std::vector<int64_t> TenantIDs(int64_t policy) {
    // Asks the store and not the route, so the answer doesn't depend on any session's rights. The
    // tests compare the result with ElementsAre and so also rely on the store's order, in which
    // older tenants come first.
    auto list = s_.DB().GetSuricataTenantsByPolicyID(policy, {});
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<int64_t> out;
    // After a failed read the fallback is an empty list, so the loop adds nothing and the test
    // goes on to report its own mismatch beside the store's error.
    for (const auto& t : list.value_or(domain::SuricataTenants{})) out.push_back(t.ID);
    return out;
  }
  // The "msg" of every successful audit record of the key's action.
  std::vector<std::string> AuditMessages(const std::string& key) {
    std::vector<std::string> out;
    // Matches the whole key, suffix included: "SuricataTenantDelete" selects
    // "SuricataTenantDeleteSucceeded" but not the group delete's records, and refused requests are
    // left out.
    for (const auto& rec : s_.AuditRecords())
      if (rec.AsString("key") == key + "Succeeded") out.push_back(rec.AsString("msg"));
    return out;
  }

  // Must stay declared before s_. Members are destroyed in reverse order, so the server, which
  // holds a pointer to the applier, goes first.
  RecordingApplier applier_;
  APIServer s_{[this](Services& sv) { sv.ConfigManager = &applier_; }};
  int64_t own_ = 0, foreign_ = 0, common_ = 0, p1_ = 0, p2_ = 0, shared_policy_ = 0, their_policy_ = 0;
  std::string editor_, sharer_;
};

TEST_F(SuricataTenants, ReadsParseTheirIDsAndLoaderSwitches) {
  // One tenant on p1 serves all the reads below; p2 stays without any for the empty listing at the
  // end.
  const int64_t id = Create(Body(p1_, own_, "[10]"));
  const std::string one = "/suricata/tenants/" + std::to_string(id);
  const std::string list = "/suricata/tenants/bySensorPolicy/" + std::to_string(p1_);
  struct Case {
    std::string path;
    int status;
    std::string reply;  // empty: 200, checked below
  };
  // The cases follow the handlers' order of checks. With loadSensorPolicy=1&loadSuricataPolicy=on
  // the first switch passes, so the message names the second. "yes" and "on" are refused because
  // they are not among the strict boolean spellings. An unknown tenant gets the handler's own 404
  // text, while an unknown sensor policy gets the text of the tenant check, which runs before the
  // listing is read.
  const std::vector<Case> refusals = {
      {"/suricata/tenants/x", 400, ErrorBody("Unable to parse Suricata tenant ID")},
      {"/suricata/tenants/bySensorPolicy/x", 400, ErrorBody("Unable to parse sensor policy ID")},
      {one + "?loadSensorPolicy=yes", 400, ErrorBody("Invalid loadSensorPolicy value")},
      {one + "?loadSensorPolicy=1&loadSuricataPolicy=on", 400, ErrorBody("Invalid loadSuricataPolicy value")},
      {list + "?loadSuricataPolicy=yes", 400, ErrorBody("Invalid loadSuricataPolicy value")},
      {"/suricata/tenants/999", 404, ErrorBody("Suricata tenant not found")},
      {"/suricata/tenants/bySensorPolicy/999", 404, ErrorBody("resource policy:999's tenant id isn't found")},
      {"/suricata/tenants/bySensorPolicy/" + std::to_string(their_policy_), 403,
       ErrorBody(util::Sprintf("policy %d is not accessible", their_policy_))},
  };
  for (const auto& c : refusals) {
    auto r = s_.Do("GET", c.path, editor_);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.path;
  }

  // Both loaders fill both records; none, an empty value or false fill none.
  struct Loaded {
    std::string query;
    bool sensor, suricata;
  };
  // An empty value returns before it is parsed and so asks for nothing, where "yes" is an error.
  // "False" and "0" do parse, but a false switch adds no loader. The fourth case turns on one
  // switch alone, which shows that the two don't affect each other.
  for (const auto& c : std::vector<Loaded>{{"", false, false},
                                          {"?loadSensorPolicy=&loadSuricataPolicy=", false, false},
                                          {"?loadSensorPolicy=False&loadSuricataPolicy=0", false, false},
                                          {"?loadSensorPolicy=T", true, false},
                                          {"?loadSensorPolicy=true&loadSuricataPolicy=TRUE", true, true}}) {
    auto r = s_.Do("GET", one + c.query, editor_);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    vxjson::JSONObject o;
    ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    EXPECT_EQ(o.AsInt64("id"), id);
    // A record that wasn't asked for has to read as null, so this compares nullness with the
    // negated flag: with sensor = false, IsNull() must be true.
    EXPECT_EQ(o.Get("sensorPolicy").IsNull(), !c.sensor) << c.query << ": " << r.body;
    EXPECT_EQ(o.Get("suricataPolicy").IsNull(), !c.suricata) << c.query << ": " << r.body;
    if (c.sensor) {
      EXPECT_EQ(o.AsObject("sensorPolicy").AsString("name"), "p1");
    }
    if (c.suricata) {
      EXPECT_EQ(o.AsObject("suricataPolicy").AsString("name"), "own rules");
    }
  }

  // The listing never fills the sensor policy; a policy without tenants
  // lists [].
  auto loaded = s_.Do("GET", list + "?loadSuricataPolicy=1&loadSensorPolicy=1", editor_);
  // loadSensorPolicy=1 is ignored here and not refused, because the listing handler doesn't read
  // that parameter.
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  vxjson::JSONArray tenants;
  ASSERT_TRUE(vxjson::Decode(loaded.body, tenants)) << loaded.body;
  ASSERT_EQ(tenants.size(), 1u);
  EXPECT_TRUE(tenants[0].object_if()->Get("sensorPolicy").IsNull());
  EXPECT_EQ(tenants[0].object_if()->AsObject("suricataPolicy").AsString("name"), "own rules");
  auto empty = s_.Do("GET", "/suricata/tenants/bySensorPolicy/" + std::to_string(p2_), editor_);
  EXPECT_EQ(empty.status, 200);
  // The brackets matter: a null in place of the empty array would break clients that iterate over
  // the reply. The newline is the one the JSON encoder ends its text with.
  EXPECT_EQ(empty.body, "[]\n");
}

TEST_F(SuricataTenants, TheSuricataPolicyMustBeReadable) {
  // Rows the store would refuse: their Suricata policy is another
  // organisation's.
  const int64_t theirs = InsertRow(p1_, foreign_, "[5]");
  // The sensor policy p1 belongs to the session's organisation and passes first, so the 403 comes
  // from the second half of the check and names the Suricata policy.
  auto refused = s_.Do("GET", "/suricata/tenants/" + std::to_string(theirs), editor_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, ErrorBody(util::Sprintf("suricata_policy %d is not accessible", foreign_)));
  // A "shared" Suricata policy reads, and may be named by a new tenant.
  const int64_t common = Create(Body(p1_, common_, "[6]"));
  EXPECT_EQ(s_.Do("GET", "/suricata/tenants/" + std::to_string(common), editor_).status, 200);
  auto create = s_.Do("POST", "/suricata/tenants", editor_, Body(p1_, foreign_, "[7]"));
  EXPECT_EQ(create.status, 403);
  EXPECT_EQ(create.body, ErrorBody(util::Sprintf("suricata_policy %d is not accessible", foreign_)));
  // A Suricata policy is checked in the Read form even on a create, so one without a tenant record
  // is a 404 and doesn't slip through.
  auto missing = s_.Do("POST", "/suricata/tenants", editor_, Body(p1_, 999, "[7]"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorBody("resource suricata_policy:999's tenant id isn't found"));
}

TEST_F(SuricataTenants, SharedSensorPoliciesNeedTheSharingAction) {
  const std::string refusal = ErrorBody(util::Sprintf("policy %d is not accessible", shared_policy_));
  // common_ is readable by the session, so the sensor policy is the one reason left for the
  // refusal.
  auto create = s_.Do("POST", "/suricata/tenants", editor_, Body(shared_policy_, common_, "[10]"));
  EXPECT_EQ(create.status, 403);
  EXPECT_EQ(create.body, refusal);
  EXPECT_TRUE(TenantIDs(shared_policy_).empty());

  const int64_t id = Create(Body(shared_policy_, common_, "[10]"), sharer_);
  const std::string path = "/suricata/tenants/" + std::to_string(id);
  // The body doesn't mention a policy. The refusal comes from the check on the stored tenant's
  // policy, made before the body is decoded, so a change of name alone is stopped as well.
  auto change = s_.Do("PUT", path, editor_, R"({"name": "renamed"})");
  EXPECT_EQ(change.status, 403);
  EXPECT_EQ(change.body, refusal);
  // Moving one's own tenant into the shared policy is refused as well.
  const int64_t own = Create(Body(p1_, common_, "[11]"));
  // Here the first check passes, since the stored policy is p1. The second one, after the body has
  // been merged into the tenant, sees the shared policy and refuses.
  auto move = s_.Do("PUT", "/suricata/tenants/" + std::to_string(own), editor_,
                    util::Sprintf(R"({"policyID": %d})", shared_policy_));
  EXPECT_EQ(move.status, 403);
  EXPECT_EQ(move.body, refusal);
  // A delete uses the lenient form, but that excuses just a missing tenant record; a "shared"
  // policy still needs the sharing action.
  auto remove = s_.Do("DELETE", path, editor_);
  EXPECT_EQ(remove.status, 403);
  EXPECT_EQ(remove.body, refusal);
  // The permitted id comes first on purpose. The handler accepts it, meets the refusal at the
  // second id and returns before the store's delete; a handler that deleted as it went would
  // already have removed the first tenant.
  auto bulk = s_.Do("DELETE", "/suricata/tenants", editor_, util::Sprintf("[%d, %d]", own, id));
  EXPECT_EQ(bulk.status, 403);
  EXPECT_EQ(bulk.body, refusal);
  EXPECT_THAT(TenantIDs(p1_), ElementsAre(own)) << "a refused bulk delete deleted";

  // The same two requests pass with the sharing action, which shows that the refusals above came
  // from the session's rights and not from the requests.
  EXPECT_EQ(s_.Do("PUT", path, sharer_, R"({"name": "renamed"})").status, 204);
  EXPECT_EQ(s_.Do("DELETE", path, sharer_).status, 204);
  EXPECT_TRUE(TenantIDs(shared_policy_).empty());
}

TEST_F(SuricataTenants, VLANCheck) {
  struct Case {
    std::string body;
    std::string err;  // empty: valid; else the beginning of "err"
  };
  // Valid ids run from 1 to 4094, so 0 and 4095 sit just outside. A range may begin and end at the
  // same id, and its keys may come in either order, but both are required and no other key is
  // allowed. A body without "vlan" still decodes; its list is left unset and fails one stage
  // earlier, hence the different beginning of the text.
  const std::vector<Case> cases = {
      {R"({"vlan": [10, 20, {"rangeBegin": 100, "rangeEnd": 200}]})", ""},
      {R"({"vlan": [1, 4094, {"rangeEnd": 7, "rangeBegin": 7}]})", ""},
      {R"({"vlan": []})", "validating vlan IDs: "},
      {R"({"vlan": [0]})", "validating vlan IDs: "},
      {R"({"vlan": [4095]})", "validating vlan IDs: "},
      {R"({"vlan": [5, 5]})", "validating vlan IDs: "},
      {R"({"vlan": ["5"]})", "validating vlan IDs: "},
      {R"({"vlan": [{"rangeBegin": 1, "rangeEnd": 2, "step": 1}]})", "validating vlan IDs: "},
      {R"({"vlan": [{"rangeBegin": 1}]})", "validating vlan IDs: "},
      {R"({"vlan": {"rangeBegin": 1, "rangeEnd": 2}})", "validating vlan IDs: "},
      // A reversed range would make the policy's tenant list unreadable when
      // it is sent to the sensors, so the check refuses it.
      {R"({"vlan": [{"rangeBegin": 300, "rangeEnd": 200}]})", "invalid vlan tag range"},
      {R"({})", "loading vlan json: "},
      {R"({"other": [1]})", "loading vlan json: "},
  };
  for (const auto& c : cases) {
    auto r = s_.Do("POST", "/suricata/validateVLAN", editor_, c.body);
    // An invalid list is a successful check with a negative answer, so the status is 200 for both
    // outcomes.
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    vxjson::JSONObject o;
    ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    if (c.err.empty()) {
      // Compares the whole body to pin down that "err" is present as null and not dropped. "err"
      // comes first in the reply although JSONFields lists "isValid" first.
      EXPECT_EQ(r.body, R"({"err":null,"isValid":true})" "\n") << c.body;
    } else {
      EXPECT_FALSE(o.AsBoolean("isValid")) << c.body;
      EXPECT_THAT(o.AsString("err"), StartsWith(c.err)) << c.body;
    }
  }
  // These bodies don't decode into an object at all, so they fail in decodeBody, before there is a
  // list to judge. That is a 400 and not an "isValid" of false.
  for (const std::string body : {"", "[1]", "{"}) {
    auto r = s_.Do("POST", "/suricata/validateVLAN", editor_, body, {});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, ErrorBody("Unable to deserialize request data")) << body;
  }
  EXPECT_EQ(s_.Do("POST", "/suricata/validateVLAN", sharer_, R"({"vlan": [1]})").status, 403)
      << "the check needs a Suricata policy action";
  // The handler validates a local tenant that it neither stores nor applies, so none of the
  // requests above may leave a trace.
  EXPECT_TRUE(applier_.Take().empty());
  EXPECT_TRUE(TenantIDs(p1_).empty());
}

TEST_F(SuricataTenants, CreateChecksTheListStoresAndApplies) {
  // A list the store would refuse is the client's error, and nothing is
  // stored or applied.
  for (const std::string vlan : {"[0]", "[]", R"([{"rangeBegin": 9, "rangeEnd": 2}])", R"("10")"}) {
    // Both policies are fine for this session, so each request gets as far as the list check,
    // which is the last step before the store.
    auto r = s_.Do("POST", "/suricata/tenants", editor_, Body(p1_, own_, vlan));
    EXPECT_EQ(r.status, 400) << vlan << ": " << r.body;
    vxjson::JSONObject o;
    ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    // The reversed range has well-formed parts and fails a check of its own, whose text lacks the
    // common prefix.
    EXPECT_THAT(o.AsString("message"), StartsWith(vlan == R"([{"rangeBegin": 9, "rangeEnd": 2}])"
                                                      ? "invalid vlan tag range"
                                                      : "validating vlan IDs: "))
        << vlan;
  }
  auto no_list = s_.Do("POST", "/suricata/tenants", editor_,
                       util::Sprintf(R"({"name": "t", "policyID": %d, "suricataPolicyID": %d})", p1_, own_));
  EXPECT_EQ(no_list.status, 400) << no_list.body;
  EXPECT_THAT(no_list.body, HasSubstr("loading vlan json: "));
  auto bad = s_.Do("POST", "/suricata/tenants", editor_, R"({"name": 5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ErrorBody("Unable to deserialize request data"));
  // One character over the limit of 255. validRequest refuses it before the policies are looked
  // at.
  EXPECT_EQ(s_.Do("POST", "/suricata/tenants", editor_, Body(p1_, own_, "[10]", std::string(256, 't'))).body,
            InvalidBody({{"name", "max=255"}}));
  EXPECT_TRUE(TenantIDs(p1_).empty());
  EXPECT_TRUE(applier_.Take().empty());

  // The body's id is not used; the creator is the session's user.
  auto r = s_.Do("POST", "/suricata/tenants", editor_,
                 util::Sprintf(R"({"id": 77, "name": "lab", "description": "d", "policyID": %d, "suricataPolicyID": %d,
                                  "vlan": [10, {"rangeBegin": 100, "rangeEnd": 200}]})",
                               p1_, own_));
  ASSERT_EQ(r.status, 200) << r.body;
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
  const int64_t id = o.AsInt64("id");
  // The handler sets the id to 0 before storing, and the store fills in the real one, which the
  // reply and the audit text then use.
  EXPECT_NE(id, 77);
  EXPECT_EQ(o.AsString("createdBy"), "tester");
  EXPECT_EQ(o.AsString("modifiedBy"), "tester");
  EXPECT_FALSE(o.AsString("lastModified").empty());
  // Sent with spaces, returned without: the reply already carries the compact form.
  EXPECT_EQ(vxjson::MustEncode(o.Get("vlan")), R"([10,{"rangeBegin":100,"rangeEnd":200}])" "\n");
  EXPECT_THAT(applier_.Take(), ElementsAre(p1_));
  // One entry although Users() doesn't reset, because the refused requests earlier in this test
  // applied nothing.
  EXPECT_THAT(applier_.Users(), ElementsAre("tester"));
  auto stored = s_.DB().GetSuricataTenant(id, {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "lab");
  EXPECT_EQ(stored->CreatedBy, "tester");
  EXPECT_EQ(stored->UpdatedBy, "tester");

  // The same Suricata policy, sensor policy and list replace the older
  // tenant; the same VLANs in another order are another list. The list is
  // kept in its compact form, so spacing alone does not make another.
  const int64_t a = Create(Body(p1_, own_, "[20, 30]", "a"));
  // Same VLANs as tenant a in another order, so this one is added beside it. The next create,
  // "[20,30]", equals a's list once that is compacted and takes its place.
  const int64_t b = Create(Body(p1_, own_, "[30, 20]", "b"));
  const int64_t c = Create(Body(p1_, own_, "[20,30]", "c"));
  EXPECT_EQ(s_.Do("GET", "/suricata/tenants/" + std::to_string(a), editor_).status, 404);
  // The replacement is a new row with its own id, not a's row changed: a is gone and c comes last.
  EXPECT_THAT(TenantIDs(p1_), ElementsAre(id, b, c));

  // A failed apply is logged; the tenant stays.
  applier_.Take();
  applier_.failing = {p2_};
  // Create() itself expects status 200, so this line already checks that a failing apply doesn't
  // turn into an error reply.
  const int64_t d = Create(Body(p2_, own_, "[40]", "d"));
  EXPECT_THAT(applier_.Take(), ElementsAre(p2_));
  EXPECT_THAT(TenantIDs(p2_), ElementsAre(d));

  // Contains and not ElementsAre, because the later creates of this test leave records under the
  // same key.
  EXPECT_THAT(AuditMessages("SuricataTenantCreate"),
              ::testing::Contains(util::Sprintf("Added suricata tenant: %d - lab", id)));
}

TEST_F(SuricataTenants, ChangeMergesChecksAndAppliesBothPolicies) {
  const int64_t id = Create(Body(p1_, own_, "[10]", "lab"));
  const int64_t other = Create(Body(p1_, own_, "[11]", "other"));
  const std::string path = "/suricata/tenants/" + std::to_string(id);
  // Forgets the two creates; otherwise the check below that refusals apply nothing would find p1.
  applier_.Take();

  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  };
  // Each case gets one step further through the handler: the path, the lookup, the body, the new
  // sensor policy and then the Suricata policy. The unknown tenant is reported before its body is
  // read.
  const std::vector<Case> refusals = {
      {"/suricata/tenants/x", "{}", 400, ErrorBody("Unable to parse Suricata tenant ID")},
      {"/suricata/tenants/999", "{}", 404, ErrorBody("Suricata tenant not found")},
      {path, "{", 400, ErrorBody("Unable to deserialize request data")},
      {path, util::Sprintf(R"({"policyID": %d})", their_policy_), 403,
       ErrorBody(util::Sprintf("policy %d is not accessible", their_policy_))},
      {path, util::Sprintf(R"({"suricataPolicyID": %d})", foreign_), 403,
       ErrorBody(util::Sprintf("suricata_policy %d is not accessible", foreign_))},
  };
  for (const auto& c : refusals) {
    auto r = s_.Do("PUT", c.path, editor_, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }
  auto invalid = s_.Do("PUT", path, editor_, R"({"vlan": [4095]})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_THAT(invalid.body, HasSubstr("validating vlan IDs: "));
  EXPECT_TRUE(applier_.Take().empty());
  // The body is decoded over a copy loaded from the store, and that copy already held [4095] when
  // the check refused it. The row changes just through UpdateSuricataTenant, which wasn't reached.
  EXPECT_EQ(s_.DB().GetSuricataTenant(id, {})->VLAN.text, "[10]") << "a refused change was stored";

  // An absent key keeps its value; the path's id names the tenant, whatever
  // the body's says; a change inside one policy applies it once.
  auto renamed = s_.Do("PUT", path, sharer_, util::Sprintf(R"({"id": %d, "description": "new"})", other));
  EXPECT_EQ(renamed.status, 204) << renamed.body;
  EXPECT_EQ(renamed.body, "");
  EXPECT_THAT(applier_.Take(), ElementsAre(p1_));
  auto stored = s_.DB().GetSuricataTenant(id, {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "lab");
  EXPECT_EQ(stored->Description, "new");
  EXPECT_EQ(stored->UpdatedBy, "sharon");
  // The counterpart to the body's "id": had it been used, this tenant would now have the
  // description "new".
  EXPECT_EQ(s_.DB().GetSuricataTenant(other, {})->Description, "");

  // A move applies the new policy, then the old one; a failing apply
  // changes nothing of the reply.
  applier_.failing = {p2_};
  auto moved = s_.Do("PUT", path, editor_, util::Sprintf(R"({"policyID": %d, "vlan": [12, 13]})", p2_));
  EXPECT_EQ(moved.status, 204) << moved.body;
  // p2 fails and comes first, so seeing p1 after it also proves that one failed apply doesn't stop
  // the rest.
  EXPECT_THAT(applier_.Take(), ElementsAre(p2_, p1_));
  EXPECT_THAT(TenantIDs(p2_), ElementsAre(id));
  EXPECT_EQ(s_.DB().GetSuricataTenant(id, {})->VLAN.text, "[12,13]");

  // Two records, from the rename and the move; the name was in neither body and so stays "lab".
  // The six refused changes above left no successful record.
  EXPECT_THAT(AuditMessages("SuricataTenantUpdate"),
              ElementsAre(util::Sprintf("Updated Suricata tenant %d: lab", id),
                          util::Sprintf("Updated Suricata tenant %d: lab", id)));
}

TEST_F(SuricataTenants, DeletesOneOrManyAndAppliesEachPolicyOnce) {
  const int64_t a = Create(Body(p1_, own_, "[1]"));
  const int64_t b = Create(Body(p1_, own_, "[2]"));
  const int64_t c = Create(Body(p2_, own_, "[3]"));
  const int64_t d = Create(Body(p2_, own_, "[4]"));
  // Another organisation's tenant can't be made through the routes with this session, so it is
  // written directly.
  const int64_t theirs = InsertRow(their_policy_, foreign_, "[5]");
  applier_.Take();

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // The single delete takes its id from the path, the group delete a bare JSON array from the
  // body: an empty body or an object such as {"ids": [1]} doesn't decode. In the last case the
  // first id is permitted and the second is not, and the whole request is refused.
  const std::vector<Case> refusals = {
      {"DELETE", "/suricata/tenants/x", "", 400, ErrorBody("Unable to parse Suricata tenant ID")},
      {"DELETE", "/suricata/tenants/999", "", 404, ErrorBody("Suricata tenant not found")},
      {"DELETE", "/suricata/tenants/" + std::to_string(theirs), "", 403,
       ErrorBody(util::Sprintf("policy %d is not accessible", their_policy_))},
      {"DELETE", "/suricata/tenants", "", 400, ErrorBody("Unable to deserialize request data")},
      {"DELETE", "/suricata/tenants", R"({"ids": [1]})", 400, ErrorBody("Unable to deserialize request data")},
      {"DELETE", "/suricata/tenants", util::Sprintf("[%d, %d]", a, theirs), 403,
       ErrorBody(util::Sprintf("policy %d is not accessible", their_policy_))},
  };
  for (const auto& r : refusals) {
    auto got = s_.Do(r.method, r.path, editor_, r.body);
    EXPECT_EQ(got.status, r.status) << r.path << " " << r.body << ": " << got.body;
    EXPECT_EQ(got.body, r.reply) << r.path << " " << r.body;
  }
  EXPECT_THAT(TenantIDs(p1_), ElementsAre(a, b)) << "a refused delete deleted";
  EXPECT_TRUE(applier_.Take().empty());

  // The sensors lose the tenant at once.
  EXPECT_EQ(s_.Do("DELETE", "/suricata/tenants/" + std::to_string(a), editor_).status, 204);
  EXPECT_THAT(applier_.Take(), ElementsAre(p1_));
  EXPECT_THAT(TenantIDs(p1_), ElementsAre(b));

  // Ids of no tenant are skipped; every policy touched is applied once.
  const std::string list = util::Sprintf("[9999, %d, %d, %d]", c, b, d);
  // The ids lead to the policies p2, p1 and p2 again, as 9999 is skipped. Applying in order of
  // first appearance and dropping the repeat gives p2, p1, which the check below expects.
  auto bulk = s_.Do("DELETE", "/suricata/tenants", editor_, list);
  EXPECT_EQ(bulk.status, 204) << bulk.body;
  EXPECT_THAT(applier_.Take(), ElementsAre(p2_, p1_));
  EXPECT_TRUE(TenantIDs(p1_).empty());
  EXPECT_TRUE(TenantIDs(p2_).empty());
  // With no tenant found there is no policy to apply, yet the reply is 204: for a group delete,
  // ids that are already gone are not an error, unlike the single delete's 404.
  EXPECT_EQ(s_.Do("DELETE", "/suricata/tenants", editor_, "[9999]").status, 204);
  EXPECT_TRUE(applier_.Take().empty());

  EXPECT_THAT(AuditMessages("SuricataTenantDelete"), ElementsAre(util::Sprintf("Deleted Suricata tenant: %d", a)));
  // The text lists the ids as they were asked for, so 9999 appears although it named no tenant.
  EXPECT_THAT(AuditMessages("SuricataTenantGroupDelete"),
              ElementsAre(util::Sprintf("Deleted Suricata tenants: [9999 %d %d %d]", c, b, d),
                          "Deleted Suricata tenants: [9999]"));
}

// A VLAN tenant created, changed and deleted through the routes reaches the
// linked sensor that runs under its policy as the tenant bag the sensor's
// Suricata loads, and only that sensor.
TEST(SuricataTenantsOnASensor, EachChangeReachesTheSensorUnderThePolicy) {
  using testing::sensorsim::Reply;
  testsupport::LinkedSensor l("app-1", "org1", testing::sensorsim::SensorModel::Typical());
  auto& s = l.Server();
  // A sensor that runs Suricata tenants and holds no bag yet.
  l.Sensor().Script("OPTIONS", "/api/suricata/tenant", {Reply::JSON(200, "{}")});
  // The 404 tells the server that no bag is held. These replies are scripted before the reconnect
  // below, so the new session starts out with them.
  l.Sensor().Script("GET", "/api/suricata/tenant", {Reply::JSON(404, R"({"title":"no bag"})")});
  l.Sensor().Script("GET", "/api/suricata/rules", {Reply::JSON(200, "[]")});
  l.Sensor().Script("POST", "/api/suricata/tenant", {Reply::JSON(200, "{}")});
  l.Sensor().Script("DELETE", "/api/suricata/tenant", {Reply::JSON(200, "{}")});
  l.Disconnect();
  l.Reconnect();

  const int64_t policy = s.UnderPolicy("app-1", "org1");
  // Both policies of this test have the VLAN switch on, here by SQL and on the idle one by its
  // field. What separates them is just whether a sensor runs under them.
  s.DB().Exec("UPDATE Policy SET EnableSuricataVLAN = 1 WHERE ID = ?", {policy});
  // A sensor policy without sensors, and the Suricata policy both use.
  domain::Policy idle;
  idle.Name = "idle";
  idle.TenantID = "org1";
  idle.EnableSuricataVLAN = true;
  idle.CreatedBy = idle.UpdatedBy = "maker";
  ASSERT_TRUE(s.DB().AddPolicy(idle));
  domain::SuricataPolicy rules;
  rules.Name = "tenant rules";
  rules.TenantID = "org1";
  rules.CreatedBy = rules.UpdatedBy = "maker";
  ASSERT_TRUE(s.DB().AddSuricataPolicy(rules));
  fileapi::StringReader text("alert ip any any -> any any (msg:\"t\"; sid:7; rev:1;)\n");
  // The Suricata policy gets its rules in three steps: the content is saved on disk, a file record
  // is created for it, and the policy is pointed at that record. The last check on rule-file-name
  // needs all three.
  auto saved = filemgr::SaveFileIfNotExist(s.DB().Config().FileContentPath, text);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto file = s.DB().CreateFile("suricata", "suricata.rules", "", "maker", "org1", saved->content);
  ASSERT_TRUE(file) << file.error().Message();
  s.DB().Exec("UPDATE SuricataPolicies SET RulesFileID = ? WHERE ID = ?", {file->ID, rules.ID});

  const std::string editor = s.Mint({.actions = std::string(kTenantEditor), .tenant = "org1"});
  // Drops what the reconnect and the preparation sent, so that bags() counts from the first tenant
  // change on.
  l.Sensor().ClearRequests();
  // The bags the sensor was sent so far, in order.
  auto bags = [&] {
    std::vector<vxjson::JSONObject> out;
    for (const auto& r : l.Sensor().Requests()) {
      // Trailing slashes are cut before comparing: in "/api/suricata/tenant/" the last other
      // character is at index 19, so the first 20 characters are kept. Other calls to the sensor
      // are passed over.
      if (r.Method != "POST" || r.URL.substr(0, r.URL.find_last_not_of('/') + 1) != "/api/suricata/tenant") continue;
      vxjson::JSONObject o;
      EXPECT_TRUE(vxjson::Decode(r.Body, o)) << r.Body;
      out.push_back(std::move(o));
    }
    return out;
  };
  auto vlans = [](const vxjson::JSONObject& bag) {
    std::string out;
    // The encoder's trailing newline is trimmed from each list, and lists are joined by a space:
    // tenants with [10] and [20] would give "[10] [20]", so a tenant too many shows up in the
    // comparison.
    for (const auto& t : bag.AsArray("tenant-bag"))
      out += (out.empty() ? "" : " ") + std::string(util::TrimSpace(vxjson::MustEncode(t.object_if()->Get("vlan"))));
    return out;
  };

  struct Step {
    std::string name, method, path, body;
    size_t bags;       // bags sent once the step has been applied
    std::string vlan;  // the last bag's tenants' VLAN lists
  };
  auto r = s.Do("POST", "/suricata/tenants", editor,
                util::Sprintf(R"({"name": "ten", "policyID": %d, "suricataPolicyID": %d, "vlan": [10]})", policy,
                              rules.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  vxjson::JSONObject created;
  ASSERT_TRUE(vxjson::Decode(r.body, created));
  const std::string path = "/suricata/tenants/" + std::to_string(created.NumberAsInt64("id").value_or(0));
  // Polled and not read once, as the bag may reach the sensor after the reply to the create.
  ASSERT_TRUE(testing::Eventually([&] { return bags().size() == 1; })) << l.Sensor().Requests().size();
  EXPECT_EQ(vlans(bags().back()), "[10]");
  const std::string first_generator = bags().back().AsString("generator-id");
  EXPECT_FALSE(first_generator.empty());

  // The counts are totals since the requests were cleared: the create sent one bag and the change
  // sends the second. The tenant on the idle policy must leave the total at 2 and the last bag as
  // it was.
  for (const Step& step : std::vector<Step>{
           {"the VLAN list changes", "PUT", path, R"({"vlan": [10, 20]})", 2, "[10,20]"},
           {"a tenant of a policy no sensor runs", "POST", "/suricata/tenants",
            util::Sprintf(R"({"name": "idle", "policyID": %d, "suricataPolicyID": %d, "vlan": [30]})", idle.ID,
                          rules.ID),
            2, "[10,20]"},
       }) {
    SCOPED_TRACE(step.name);
    auto reply = s.Do(step.method, step.path, editor, step.body);
    // The steps mix a change, which answers 204, and a create, which answers 200.
    ASSERT_TRUE(reply.status == 200 || reply.status == 204) << reply.body;
    ASSERT_TRUE(testing::Eventually([&] { return l.Settled() && bags().size() >= step.bags; }));
    // Nothing more arrives for a change that is not this sensor's.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The wait above accepts a count that is already high enough, so in the second step it can end
    // at once. The exact comparison after the pause is what would catch an extra bag.
    ASSERT_EQ(bags().size(), step.bags);
    EXPECT_EQ(vlans(bags().back()), step.vlan);
  }
  // A bag with other content has to carry another id, since the id is what the sensor reports back
  // about the bag it holds.
  EXPECT_NE(bags().back().AsString("generator-id"), first_generator);
  // The sensor's tenant loads the tenant's own rule file.
  const vxjson::JSONObject last = bags().back();
  const vxjson::JSONArray list = last.AsArray("tenant-bag");
  // The store holds two tenants by now, but the bag lists just the one whose policy this sensor
  // runs under.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].object_if()->AsString("rule-file-name"),
            util::Sprintf("tenant-%d.rules", created.NumberAsInt64("id").value_or(0)));
  // Deleting the last tenant removes the bag the sensor reports holding.
  l.Sensor().Script("GET", "/api/suricata/tenant",
                    {Reply::JSON(200, util::Sprintf(R"({"generator-id": %q})", last.AsString("generator-id")))});
  // The reconnect lets the server meet a sensor that now reports the last bag's id, where it
  // reported no bag before. Without it there would be nothing known to remove.
  l.Disconnect();
  l.Reconnect();
  auto removed = s.Do("DELETE", path, editor);
  ASSERT_EQ(removed.status, 204) << removed.body;
  EXPECT_TRUE(testing::Eventually([&] { return l.Sensor().Count("DELETE", "/api/suricata/tenant") == 1; }))
      << l.Sensor().Requests().size();
}

}  // namespace
}  // namespace tavrin::sensorapi::app
