// Sensor groups and the global group over a real store: the list with its
// member paging, one group, creation with the mended refusals, the change of
// one or several groups with its preview and its apply, deletion, and the
// global policy with what its change publishes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "domain/defaultmeta.h"
#include "domain/services.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/app/testsupport/recordingqueue.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::app {
namespace {

using ::testing::HasSubstr;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::InvalidBody;

// The shared-group action is left out, so the handlers treat this caller as one who may not share
// groups; the creation test relies on that for its "ALL" tenant row.
constexpr std::string_view kGroupEditor = "list_sensor_groups,edit_sensor_groups,list_global_group,edit_global_group";
// Reading rights alone, for the tests of hidden credentials and of the refused global change.
constexpr std::string_view kGroupReader = "list_sensor_groups,list_global_group";

// A body that does not decode fails the test but does not stop it; the text is printed, and later
// field checks run on whatever was decoded.
vxjson::JSONObject GroupReply(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

// Records the groups it is asked to apply to; a group in `failing` fails.
class GroupApplier final : public domain::ConfigurationManagerApplier {
 public:
  // The overrides that group changes have no use for return a failure, so a handler that called
  // one and checked its result would not go on as if it had worked.
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext&) override {
    return util::Fail("not used by group changes");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(const apidclient::RemoteUserContext&,
                                                                                    int64_t) override {
    return util::Fail("not used by group changes");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext& user,
                                                                           int64_t group_id) override {
    std::lock_guard g(mu_);
    // The call is recorded before the failure is decided, so a failed apply also shows up in
    // Groups() and Users().
    users_.push_back(user.Username());
    groups_.push_back(group_id);
    if (failing.count(group_id)) return util::Fail("the group's sensors are unreachable");
    // The handlers check just that a status came back, not which one, so the text has no effect on
    // the replies.
    return domain::ConfigurationApplyStatus("inprogress");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext&,
                                                                            int64_t) override {
    return util::Fail("not used by group changes");
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext&,
                                                                            const std::string&) override {
    return util::Fail("not used by group changes");
  }
  // Returns a copy made under the lock, so a test can compare it without touching the guarded
  // list.
  std::vector<int64_t> Groups() {
    std::lock_guard g(mu_);
    return groups_;
  }
  std::vector<std::string> Users() {
    std::lock_guard g(mu_);
    return users_;
  }
  // Public and filled by the tests without the lock, so change it between requests, not while one
  // is running.
  std::set<int64_t> failing;

 private:
  std::mutex mu_;
  std::vector<int64_t> groups_;
  std::vector<std::string> users_;
};

// Several organisations for the duration of a test, in the settings and
// in the store.
struct GroupsMultiOrg {
  // Settings and store are switched together; a test with one of them changed would mix the rules
  // of both modes.
  explicit GroupsMultiOrg(sensordb::SensorDB& db) : db(db) { Set(true); }
  // The settings are global to the process, so the mode has to be reset for later tests. It is set
  // to off, not to what it was before: an inner guard would end the mode for an outer one too.
  ~GroupsMultiOrg() { Set(false); }
  void Set(bool on) {
    auto rec = serversettings::NewPropertySet();
    rec.MultipleOrgEnable.SetValue(on);
    serversettings::Global().Merge(nullptr, rec, false);
    db.SetMultipleOrgMode(on);
  }
  // A reference, so the guard must end before the fixture that owns the store; the tests hold it
  // as a local variable.
  sensordb::SensorDB& db;
};

// GoogleTest builds a new fixture for each test, so the recorded applies and publishes start
// empty. Policies and sensors are seeded straight into the store, while groups are made through
// the route under test.
class GroupRoutes : public ::testing::Test {
 protected:
  // The handlers dereference the default policy metadata when they build a preview, so it must be
  // loaded before the first request.
  static void SetUpTestSuite() { ASSERT_TRUE(domain::InitDefaultMeta()); }
  GroupRoutes() {
    queue_.user = "tester";
    server_ = std::make_unique<APIServer>([this](Services& sv) {
      sv.Queue = &queue_;
      sv.ConfigManager = &applier_;
    });
    // Minted by the server, hence after it is built. The token's tenant, org1, becomes the tenant
    // of groups created without one.
    editor_ = server_->Mint({.actions = std::string(kGroupEditor), .tenant = "org1"});
  }
  APIServer& S() { return *server_; }
  sensordb::SensorDB& DB() { return server_->DB(); }

  // Writes to the store directly, so a test can give a policy a tenant the editor's token does not
  // have, such as org2 or "shared".
  int64_t Policy(const std::string& name, const std::string& tenant, vxjson::JSONObject config = {}) {
    domain::Policy p;
    p.Name = name;
    p.TenantID = tenant;
    // A policy seeded without a configuration gets an empty object, not an absent value.
    p.Configuration = config.IsAbsent() ? vxjson::JSONObject::New() : std::move(config);
    p.CreatedBy = p.UpdatedBy = "seed";
    EXPECT_TRUE(DB().AddPolicy(p));
    // The id is read from the record after the insert, so AddPolicy has to fill it in; a failed
    // insert is reported by the check above.
    return p.ID;
  }
  // Goes through the creation route, so the body must meet its rules: a second group with the same
  // name in any letter case would answer 409 and fail here.
  int64_t Group(const std::string& body) {
    auto r = S().Do("POST", "/sensor/group", editor_, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    return GroupReply(r.body).AsInt64("id");
  }
  // ASSERT_TRUE returns from this helper alone; the calling test goes on after a failed insert,
  // though it is marked as failed.
  void Sensor(const std::string& uid, const std::string& tenant, int64_t group) {
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.Name = uid;
    s.TenantID = tenant;
    s.GroupID = group;
    // The token is built from the uid so that the list test can search a reply for "tok-s1" and
    // prove the credential is absent.
    s.TetheringToken = "tok-" + uid;
    s.CreatedBy = s.UpdatedBy = "seed";
    ASSERT_TRUE(DB().CreateSensor(s));
  }
  domain::SensorGroup Stored(int64_t id) {
    auto g = DB().GetSensorGroupByID(id);
    EXPECT_TRUE(g && *g) << id;
    // An empty group stands in for a missing one, so the caller's next check fails with a message
    // and nothing null is dereferenced.
    return g && *g ? **g : domain::SensorGroup{};
  }

  // The server holds pointers to the queue and the applier. Members are destroyed in reverse
  // order, so these two must stay declared above server_ to outlive it.
  testsupport::RecordingQueue queue_;
  GroupApplier applier_;
  std::unique_ptr<APIServer> server_;
  std::string editor_;
};

TEST_F(GroupRoutes, CreationRefusesWhatTheStoreWouldFailOn) {
  const int64_t mine = Policy("mine", "org1");
  // Belongs to org2, so a group of org1 that names it passes the handler's lookup and is refused
  // by the store.
  const int64_t theirs = Policy("theirs", "org2");
  const int64_t global = Policy("global", "org1");
  domain::GroupOfGroups gg;
  gg.PolicyID = global;
  // Set in the store directly, so that the table below can name a policy that is already the
  // global one.
  ASSERT_TRUE(DB().UpdateGlobalGroup(gg));
  // The capital letter matters: the first row sends "edge" and must still collide.
  ASSERT_GT(Group(util::Sprintf(R"({"name": "Edge", "policy.id": %d})", mine)), 0);
  struct Case {
    std::string body;
    int status;
    std::string reply;  // empty: created
  };
  // The rows run in order on one store and created groups stay, so names must not repeat. Sizes
  // sit at the limits: a description of 4097 characters is one over 4096. The name of 2 << 20, or
  // 2097152, characters shows that an oversized name still gets the field's own refusal. A name of
  // the wrong type fails while decoding, before the field checks.
  const std::vector<Case> cases = {
      {R"({"name": "edge"})", 409, ErrorBody("A sensor group with name edge already exists")},
      {R"({"description": "no name"})", 400, InvalidBody({{"name", "min=1"}})},
      {R"({"name": ""})", 400, InvalidBody({{"name", "min=1"}})},
      {R"({"name": "\n  "})", 400, InvalidBody({{"name", "notblank"}})},
      {util::Sprintf(R"({"name": "%s"})", std::string(2 << 20, 'g')), 400, InvalidBody({{"name", "max=255"}})},
      {util::Sprintf(R"({"name": "g0", "description": "%s"})", std::string(4097, 'd')), 400,
       InvalidBody({{"description", "max=4096"}})},
      {R"({"name": "g1", "policy.id": 99999})", 400, ErrorBody("Policy not found")},
      {R"({"name": "g2", "tenantID": "ALL"})", 403, ""},
      {util::Sprintf(R"({"name": "g3", "policy.id": %d})", theirs), 409, ""},
      {R"({"name": 5})", 400, ErrorBody("Unable to deserialize request data")},
      // A creation may name the global policy (a change may not).
      {util::Sprintf(R"({"name": "g4", "policy.id": %d})", global), 200, ""},
      {R"({"name": "g5", "policy.id": 0})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = S().Do("POST", "/sensor/group", editor_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // An empty reply means the body is not compared in full: the created rows hold a new id, and
    // the "ALL" tenant row checks its status alone.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // This is the row with the policy of org2. The conflict text comes from the store, so a
    // fragment of it is enough.
    if (c.status == 409 && c.reply.empty()) {
      EXPECT_THAT(r.body, HasSubstr("has a conflict")) << c.body;
    }
  }
  // The group was sent without a tenant or a creator; both must have come from the session.
  auto found = DB().GetSensorGroupByName("Edge");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->TenantID, std::optional<std::string>("org1"));
  EXPECT_EQ((*found)->CreatedBy, "tester");
  EXPECT_TRUE(applier_.Groups().empty()) << "a new group has no sensors to apply to";
}

TEST_F(GroupRoutes, ListPagesMembersAndReadsOneGroup) {
  // Even before the test makes a group, the reply must be a JSON array and not null.
  EXPECT_EQ(S().Do("GET", "/sensor/group/list", editor_).body.substr(0, 1), "[");
  const int64_t g = Group(R"({"name": "three"})");
  Sensor("s1", "org1", g);
  Sensor("s2", "org1", g);
  Sensor("s3", "org1", g);
  // A sensor of another tenant in group 0, the unassigned one; the list read for org1 must not
  // show it.
  Sensor("other", "org2", 0);
  auto count = [&](const std::string& query) {
    auto r = S().Do("GET", "/sensor/group/list" + query, editor_);
    EXPECT_EQ(r.status, 200) << r.body;
    vxjson::JSONArray arr;
    EXPECT_TRUE(vxjson::Decode(r.body, arr)) << r.body;
    for (const auto& v : arr)
      if (v.object_if()->AsInt64("id") == g) return v.object_if()->AsArray("sensors").size();
    // No expected count is 99, so a group missing from the list fails the test and is not mistaken
    // for one without members.
    return size_t{99};
  };
  EXPECT_EQ(count(""), 3u);
  EXPECT_EQ(count("?sensor_limit=2"), 2u);
  EXPECT_EQ(count("?sensor_limit=0"), 3u) << "a limit below 1 lists them all";
  // The start is an offset counted from 0: of three members, skipping two leaves one, although the
  // limit would allow two.
  EXPECT_EQ(count("?sensor_start=2&sensor_limit=2"), 1u);

  // The members are completed from the manager, and the reader of groups
  // never sees their link credentials.
  const std::string reader = S().Mint({.actions = std::string(kGroupReader), .tenant = "org1"});
  auto list = S().Do("GET", "/sensor/group/list", reader);
  EXPECT_THAT(list.body, HasSubstr("\"s1\""));
  EXPECT_THAT(list.body, ::testing::Not(HasSubstr("tok-s1")));
  EXPECT_THAT(list.body, ::testing::Not(HasSubstr("\"other\"")));

  auto one = S().Do("GET", "/sensor/group/" + std::to_string(g), reader);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(GroupReply(one.body).AsString("name"), "three");
  // The group is loaded before its tenant is checked, so an unknown id answers "Not Found".
  EXPECT_EQ(S().Do("GET", "/sensor/group/424242", reader).body, ErrorBody("Not Found"));
  EXPECT_EQ(S().Do("GET", "/sensor/group/x", reader).body, ErrorBody("Unable to parse ID"));
  const std::string outsider = S().Mint({.actions = std::string(kGroupReader), .tenant = "org2"});
  // An existing group of another tenant answers 403, since the lookup succeeds and the tenant
  // check then refuses.
  EXPECT_EQ(S().Do("GET", "/sensor/group/" + std::to_string(g), outsider).status, 403);
}

TEST_F(GroupRoutes, ChangeStoresPreviewsAndApplies) {
  // Both passwords begin with "pw", so one search of the preview covers the old and the new value.
  // That text is not part of the key "bind_password".
  const int64_t before = Policy("before", "org1", vxjson::JSONObject({{"authentication.ldap.bind_dn", "cn=old"},
                                                                       {"authentication.ldap.bind_password", "pw1"}}));
  const int64_t after = Policy("after", "org1", vxjson::JSONObject({{"authentication.ldap.bind_dn", "cn=new"},
                                                                     {"authentication.ldap.bind_password", "pw2"}}));
  const int64_t g = Group(util::Sprintf(R"({"name": "moving", "description": "kept", "policy.id": %d})", before));
  Sensor("m1", "org1", g);
  const std::string path = "/sensor/group/" + std::to_string(g);

  // A dry run previews and changes nothing.
  auto dry = S().Do("PUT", path + "?dry-run=true", editor_, util::Sprintf(R"({"policy.id": %d})", after));
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_THAT(dry.body, ::testing::Not(HasSubstr("pw")));
  auto preview = GroupReply(dry.body);
  EXPECT_EQ(preview.AsObject("configuration.old").AsString("authentication.ldap.bind_dn"), "cn=old");
  // A password is shown as true: the reader learns that one is set, not what it is.
  EXPECT_EQ(preview.AsObject("configuration.old").Get("authentication.ldap.bind_password"), vxjson::JSONValue(true));
  EXPECT_EQ(preview.AsObject("configuration.delta").AsString("authentication.ldap.bind_dn"), "cn=new");
  // The stored policy and the applier are both checked, because a dry run must return ahead of the
  // store update and the apply.
  EXPECT_EQ(Stored(g).PolicyID, std::optional<int64_t>(before));
  EXPECT_TRUE(applier_.Groups().empty());

  auto r = S().Do("PUT", path, editor_, util::Sprintf(R"({"policy.id": %d})", after));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Stored(g).PolicyID, std::optional<int64_t>(after));
  EXPECT_EQ(Stored(g).Description, std::optional<std::string>("kept")) << "an absent description is kept";
  // One entry for two PUT requests: the dry run added none, and the real change was applied once.
  EXPECT_EQ(applier_.Groups(), std::vector<int64_t>{g});
  EXPECT_EQ(applier_.Users(), std::vector<std::string>{"tester"});

  // Without "policy.id" the group loses its policy.
  ASSERT_EQ(S().Do("PUT", path, editor_, R"({"name": "moving"})").status, 200);
  // To keep its policy through a rename, a group must be sent with "policy.id" again; a missing
  // name or description keeps its stored value.
  EXPECT_FALSE(Stored(g).PolicyID);

  // An apply that fails answers 500; the change stays.
  applier_.failing.insert(g);
  // The store is updated before the apply, so a client that gets this 500 must not take it to mean
  // that nothing changed.
  EXPECT_EQ(S().Do("PUT", path, editor_, util::Sprintf(R"({"policy.id": %d})", before)).status, 500);
  EXPECT_EQ(Stored(g).PolicyID, std::optional<int64_t>(before));
}

TEST_F(GroupRoutes, ChangeRefusals) {
  const int64_t mine = Policy("mine", "org1");
  const int64_t global = Policy("the global", "org1");
  domain::GroupOfGroups gg;
  gg.PolicyID = global;
  ASSERT_TRUE(DB().UpdateGlobalGroup(gg));
  const int64_t g = Group(R"({"name": "target"})");
  Group(R"({"name": "taken"})");
  // The member matters at the end of the test: its tenant, org1, is what blocks the move of the
  // group to org2.
  Sensor("t1", "org1", g);
  const std::string path = "/sensor/group/" + std::to_string(g);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // The rows follow the order of the handler's checks: the id is parsed before the body is read,
  // the fields are checked next, and the policy and the name are looked up before anything is
  // stored. "TAKEN" collides with "taken" whatever the case.
  const std::vector<Case> cases = {
      {path, R"({"policy.id": 99999})", 400, "Policy not found"},
      {path, util::Sprintf(R"({"policy.id": %d})", global), 400,
       util::Sprintf(R"(Policy "the global" (%d) is already assigned as the global policy)", global)},
      {path, R"({"name": "TAKEN"})", 409, "A sensor group with name TAKEN already exists"},
      {path, R"({"name": 1})", 400, "Unable to deserialize request data"},
      // A change may leave the name out (it is kept), but not empty it.
      {path, R"({"name": ""})", 400, "Invalid request data"},
      {path, R"({"name": " "})", 400, "Invalid request data"},
      // A description sent without a name is checked too.
      {path, util::Sprintf(R"({"description": "%s"})", std::string(4097, 'd')), 400, "Invalid request data"},
      {"/sensor/group/0", R"({"name": "x"})", 422, R"(the "UNASSIGNED" group is read-only)"},
      {"/sensor/group/y", R"({})", 400, "Unable to parse ID"},
  };
  for (const auto& c : cases) {
    auto r = S().Do("PUT", c.path, editor_, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    // Just the message is compared, so the rows with invalid fields do not pin down which field
    // was refused.
    EXPECT_EQ(GroupReply(r.body).AsString("message"), c.message) << c.body;
  }
  // The group is read again after all the rows: a refusal that came too late would have left a new
  // name or policy behind.
  EXPECT_EQ(Stored(g).Name, std::optional<std::string>("target"));
  EXPECT_FALSE(Stored(g).PolicyID);
  EXPECT_TRUE(applier_.Groups().empty()) << "no refused change is applied";

  // A group row without its tenant record is not the caller's to change.
  DB().Exec("INSERT INTO SensorGroup (Name, CreatedBy, UpdatedBy) VALUES ('orphan', 'seed', 'seed')");
  // The row was inserted with plain SQL, so no reply carries its id and it is read back as text
  // for the path.
  const std::string orphan =
      sensordb::testsupport::Texts(DB(), "SELECT ID FROM SensorGroup WHERE Name = 'orphan'").front();
  EXPECT_EQ(S().Do("PUT", "/sensor/group/" + orphan, editor_, R"({"name": "orphan"})").body,
            ErrorBody("resource sensor_group:" + orphan + "'s tenant id isn't found"));

  // A group whose member has another tenant keeps its tenant.
  {
    // The inner block ends the mode here, ahead of the end of the test.
    GroupsMultiOrg orgs(DB());
    // The token covers both tenants, so the caller's own rights do not stop the move and the 409
    // can come from the group's sensor.
    const std::string both = S().Mint({.actions = std::string(kGroupEditor), .tenant = "org1",
                                       .available = {"org1", "org2"}});
    auto moved = S().Do("PUT", path, both, R"({"name": "target", "tenantID": "org2"})");
    EXPECT_EQ(moved.status, 409) << moved.body;
    EXPECT_EQ(GroupReply(moved.body).AsString("message"), "this group's tenant id can't changed, due to sensors");
  }
  (void)mine;
}

TEST_F(GroupRoutes, ListChangeAndDeletionStopAtTheFirstFailure) {
  const int64_t a = Group(R"({"name": "a"})");
  const int64_t b = Group(R"({"name": "b"})");
  // An empty list is answered before any group is checked or stored, with JSON null in place of an
  // empty array.
  EXPECT_EQ(S().Do("PUT", "/sensor/group/list", editor_, "[]").body, "null\n");
  // Group 0 passes the field checks, as its entry sends no field that breaks them, and is refused
  // in the middle of the list. So a is already stored and applied, and b is never tried.
  auto r = S().Do("PUT", "/sensor/group/list", editor_,
                  util::Sprintf(R"([{"id": %d, "description": "one"}, {"id": 0}, {"id": %d, "description": "two"}])",
                                a, b));
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(Stored(a).Description, std::optional<std::string>("one")) << "changed before the failure";
  // An empty description is what a creation without one leaves in the store.
  EXPECT_EQ(Stored(b).Description, std::optional<std::string>("")) << "not reached";
  EXPECT_EQ(applier_.Groups(), std::vector<int64_t>{a});
  // A list whose later entry empties a name is refused before any change.
  auto unnamed = S().Do("PUT", "/sensor/group/list", editor_,
                        util::Sprintf(R"([{"id": %d, "description": "three"}, {"id": %d, "name": ""}])", a, b));
  // Unlike the refusal of group 0, this one comes from the field checks, which run over the whole
  // list before the first change.
  EXPECT_EQ(unnamed.status, 400) << unnamed.body;
  EXPECT_EQ(Stored(a).Description, std::optional<std::string>("one")) << "nothing of a refused list is stored";
  auto ok = S().Do("PUT", "/sensor/group/list", editor_,
                   util::Sprintf(R"([{"id": %d, "description": "x"}, {"id": %d, "description": "y"}])", a, b));
  ASSERT_EQ(ok.status, 200) << ok.body;
  vxjson::JSONArray replies;
  ASSERT_TRUE(vxjson::Decode(ok.body, replies));
  // A reply is collected per group, so two changed groups give two previews.
  EXPECT_EQ(replies.size(), 2u);

  const int64_t busy = Group(R"({"name": "busy"})");
  Sensor("b1", "org1", busy);
  EXPECT_EQ(S().Do("DELETE", "/sensor/group/" + std::to_string(busy), editor_).body,
            ErrorBody("Sensor group is not empty"));
  EXPECT_EQ(S().Do("DELETE", "/sensor/group/0", editor_).status, 422);
  EXPECT_EQ(S().Do("DELETE", "/sensor/group/777777", editor_).status, 204) << "an unknown id";
  // The same pattern for deletion: a goes, 0 is refused with 422, and b is not reached.
  auto many = S().Do("DELETE", "/sensor/group/list", editor_, util::Sprintf("[%d, 0, %d]", a, b));
  EXPECT_EQ(many.status, 422);
  // The star unwraps the result of the query; what is tested is whether the optional inside holds
  // a group.
  EXPECT_FALSE(*DB().GetSensorGroupByID(a));
  EXPECT_TRUE(*DB().GetSensorGroupByID(b));
  EXPECT_TRUE(*DB().GetSensorGroupByID(busy));
  // With no sensors in it, b can be deleted on its own, so it was the stop at 0 that kept it in
  // the list request.
  EXPECT_EQ(S().Do("DELETE", "/sensor/group/" + std::to_string(b), editor_).status, 204);
}

TEST_F(GroupRoutes, GlobalGroupPolicyAndItsEvent) {
  auto read = S().Do("GET", "/super-group", editor_);
  ASSERT_EQ(read.status, 200) << read.body;
  auto g = GroupReply(read.body);
  EXPECT_EQ(g.AsString("name"), "Global");
  EXPECT_TRUE(g.Get("policy.id").IsNull());

  const int64_t free_policy = Policy("free", "org1");
  const int64_t used = Policy("used", "org1");
  // Puts the policy to use in a group, which bars it from becoming the global one.
  Group(util::Sprintf(R"({"name": "user", "policy.id": %d})", used));
  struct Case {
    std::string body;
    int status;
    std::string reply;
    size_t published;  // publishes so far
  };
  // The count runs on from row to row, so their order matters. The rename publishes nothing
  // because the policy stays unset; setting the free policy brings the count to 1, and clearing it
  // with 0 brings it to 2. The refused rows after that leave it at 2.
  const std::vector<Case> cases = {
      {R"({"name": "Renamed"})", 200, "", 0},
      {R"({"policy.id": 99999})", 400, ErrorBody("Policy not found"), 0},
      {util::Sprintf(R"({"policy.id": %d})", used), 400,
       ErrorBody(util::Sprintf(R"(Policy "used" (%d) is already assigned to one or more sensor groups)", used)), 0},
      {util::Sprintf(R"({"policy.id": %d})", free_policy), 200, "", 1},
      {R"({"policy.id": 0})", 200, "", 2},
      {"{", 400, ErrorBody("Unable to deserialize request data"), 2},
      // A name or description sent is checked, though only the policy is kept.
      {R"({"name": "", "policy.id": 0})", 400, InvalidBody({{"name", "min=1"}}), 2},
      {R"({"name": "  ", "policy.id": 0})", 400, InvalidBody({{"name", "notblank"}}), 2},
      {util::Sprintf(R"({"description": "%s", "policy.id": 0})", std::string(4097, 'd')), 400,
       InvalidBody({{"description", "max=4096"}}), 2},
  };
  for (const auto& c : cases) {
    auto r = S().Do("PUT", "/super-group", editor_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // Here an empty reply is compared as well, since a successful change answers without a body.
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(queue_.Published().size(), c.published) << c.body;
  }
  // The first row was accepted with 200, yet its name must not have been stored.
  EXPECT_EQ(GroupReply(S().Do("GET", "/super-group", editor_).body).AsString("name"), "Global");
  // The global event names no policy: every grouped sensor is its target.
  for (const auto& ids : queue_.Published()) EXPECT_TRUE(ids.empty());

  // A dry run stores and publishes nothing.
  EXPECT_EQ(S().Do("PUT", "/super-group?dry-run=true", editor_, util::Sprintf(R"({"policy.id": %d})", free_policy))
                .status,
            200);
  // The last accepted row cleared the policy, so a dry run that stored its change would show the
  // free policy here.
  EXPECT_FALSE(DB().GetGlobalGroup()->PolicyID);
  EXPECT_EQ(queue_.Published().size(), 2u);

  // Several organisations: only a shared policy may be the global one.
  GroupsMultiOrg orgs(DB());
  // The same policy was accepted in the table above; what differs now is the mode. The store
  // refuses it as a conflict, which the handler turns into 409.
  auto refused = S().Do("PUT", "/super-group", editor_, util::Sprintf(R"({"policy.id": %d})", free_policy));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ErrorBody(util::Sprintf("policy %d is not shared", free_policy)));
  const int64_t shared = Policy("everyone's", "shared");
  EXPECT_EQ(S().Do("PUT", "/super-group", editor_, util::Sprintf(R"({"policy.id": %d})", shared)).status, 200);
  EXPECT_EQ(DB().GetGlobalGroup()->PolicyID, std::optional<int64_t>(shared));

  const std::string reader = S().Mint({.actions = std::string(kGroupReader), .tenant = "org1"});
  // The body would be valid from an editor, so the 403 is due to the missing right to edit the
  // global group.
  EXPECT_EQ(S().Do("PUT", "/super-group", reader, R"({"policy.id": 0})").status, 403);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
