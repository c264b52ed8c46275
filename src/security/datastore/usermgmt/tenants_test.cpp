// The organisation routes with real logins, on both backends of the user
// store and a real sensor database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "domain/records.h"
#include "lib/util/gofmt.h"
#include "security/datastore/usermgmt/testsupport/mgmtserver.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::ErrorBody;
using testsupport::InvalidBody;
using userdb::Backend;

// The sensor database's organisation side, whose resource deletion fails
// while `fail` is set.
class FailingOrgDeletes final : public domain::UserDBRepo {
 public:
  // Keeps only a reference, so the real database must outlive this object.
  explicit FailingOrgDeletes(domain::UserDBRepo& real) : real_(real) {}
  // Atomic because the test's thread changes it while the server's threads read it. It starts set,
  // so the first deletion fails unless a test clears it.
  std::atomic<bool> fail{true};

  // Fails before the real database is asked, so a failed call leaves its resources whole. The
  // other methods pass straight through, which lets deleteTenant find its sensors and get as far
  // as this step.
  util::Status DeleteOrgResources(const std::string& tenant, const domain::SensorInUse& in_use) override {
    if (fail) return util::Fail("disk I/O error");
    return real_.DeleteOrgResources(tenant, in_use);
  }
  util::Result<domain::UIDList> GetSensorUIDs(const domain::TenantFilter& tenant) override {
    return real_.GetSensorUIDs(tenant);
  }
  util::Result<int64_t> AddSensorGroup(const domain::SensorGroup& g) override { return real_.AddSensorGroup(g); }
  util::Status DeleteSensorGroup(int64_t id) override { return real_.DeleteSensorGroup(id); }
  util::Status DisableMultiOrg() override { return real_.DisableMultiOrg(); }
  util::Status EnableMultiOrg() override { return real_.EnableMultiOrg(); }
  std::shared_ptr<const domain::StringCrypter> GetCrypter() override { return real_.GetCrypter(); }
  util::Result<vxjson::JSONObject> GetGroupConfigByID(int64_t id) override { return real_.GetGroupConfigByID(id); }
  util::Result<std::optional<domain::SensorGroup>> GetSensorGroupByID(int64_t id) override {
    return real_.GetSensorGroupByID(id);
  }
  int64_t GetSensorGroupByUID(const std::string& uid) override { return real_.GetSensorGroupByUID(uid); }
  util::Result<std::vector<domain::SensorGroup>> GetSensorGroups(const domain::SensorGroupQuery& q) override {
    return real_.GetSensorGroups(q);
  }
  util::Status UpdateSensorGroup(const domain::SensorGroup& g) override { return real_.UpdateSensorGroup(g); }

 private:
  domain::UserDBRepo& real_;
};

// Organisations are made through the API, while sensors and tags are written straight to the
// sensor database, and Members and Exists read the user store directly. What a route did is thus
// checked without relying on another route.
class Tenants : public testsupport::MgmtTest {
 protected:
  // A failed ASSERT here leaves only this helper; the test that called it goes on and is reported
  // as failed.
  void Org(const std::string& admin, const std::string& id) {
    ASSERT_EQ(API("POST", "/tenants", admin, util::Sprintf(R"({"tenant_id":%q,"name":%q})", id, id)).status, 200);
  }
  // Makes the stored record only. The sensor counts as connected once a test says so through
  // connections_.
  void Sensor(const std::string& uid, const std::string& tenant) {
    domain::SensorCatalogItem s;
    s.UID = s.Name = uid;
    s.TenantID = tenant;
    s.CreatedBy = s.UpdatedBy = "op";
    ASSERT_TRUE(sensor_db_->CreateSensor(s));
  }
  // Stands for the resources an organisation owns: its id lets a test see whether
  // DeleteOrgResources removed them. AddTag fills in the id that is returned.
  int64_t Tag(const std::string& tenant) {
    domain::Tag t;
    t.Name = "t-" + tenant;
    t.ColorCode = "#fff";
    t.TenantID = tenant;
    EXPECT_TRUE(sensor_db_->AddTag(t));
    return t.ID;
  }
  std::vector<std::string> Members(const std::string& tenant) {
    auto ids = Store().FindTenantUsers(tenant);
    EXPECT_TRUE(ids);
    // A failed look-up is reported above and then gives an empty list, so the caller's comparison
    // still runs.
    return ids ? *ids : std::vector<std::string>{};
  }
  // False for any failed look-up, not just for a missing organisation.
  bool Exists(const std::string& tenant) { return static_cast<bool>(Store().FindTenantByID(tenant)); }
};

TEST_P(Tenants, CreateChecksTheIdAndTrims) {
  Start();
  const std::string admin = Administrator();
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string bad_id = ErrorBody("tenant id only allows lowercase, number and underscore");
  // The cases share one store and run in order: the 409 case relies on the one before it having
  // created "acme_1". The description of 4097 characters is one over its limit; the name of 2 <<
  // 20, or 2097152, also shows that a body of that size is still decoded and refused by the
  // field's rule.
  const std::vector<Case> cases = {
      {R"({"tenant_id":"Org-1"})", 400, bad_id},
      {R"({"tenant_id":"a-b"})", 400, bad_id},
      // A missing (or blank) id is said to be missing.
      {R"({"tenant_id":"  "})", 400, ErrorBody("tenant_id is required")},
      {R"({"name":"Acme"})", 400, ErrorBody("tenant_id is required")},
      {R"({"tenant_id":" acme_1 ","name":"  Acme ","description":" d "})", 200, R"({"message":"OK"})" "\n"},
      {R"({"tenant_id":"acme_1"})", 409, ErrorBody("tenant id isn't unique")},
      {R"({"tenant_id":)", 400, ErrorBody("Unable to deserialize request data")},
      {util::Sprintf(R"({"tenant_id":"big","name":"%s"})", std::string(2 << 20, 't')), 400,
       InvalidBody("name", "max=255")},
      {util::Sprintf(R"({"tenant_id":"big","description":"%s"})", std::string(4097, 'd')), 400,
       InvalidBody("description", "max=4096")},
  };
  for (const auto& tc : cases) {
    auto r = API("POST", "/tenants", admin, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.body, tc.reply) << tc.body;
  }
  // Read from the store, because the reply says only "OK" and wouldn't show whether the blanks
  // were stored.
  auto t = Store().FindTenantByID("acme_1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "Acme");
  EXPECT_EQ(t->Description, "d");
  auto list = API("GET", "/tenants", admin);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  for (const auto& v : list.json.object_if()->AsArray("tenants")) ids.push_back(v.object_if()->AsString("tenant_id"));
  // Contains, not an exact match, since the list may hold other organisations, such as the default
  // one.
  EXPECT_THAT(ids, ::testing::Contains("acme_1"));
}

TEST_P(Tenants, RenameTheDefaultOrAnother) {
  Start();
  const std::string admin = Administrator();
  Org(admin, "acme");
  EXPECT_EQ(API("PUT", "/tenants/acme", admin, R"({"name":" ACME ","description":"x"})").body,
            R"({"message":"OK"})" "\n");
  EXPECT_EQ(Store().FindTenantByID("acme")->Name, "ACME");
  // 256 characters, one over the limit; the stored name must still be the one set by the rename
  // before.
  EXPECT_EQ(API("PUT", "/tenants/acme", admin, util::Sprintf(R"({"name":"%s"})", std::string(256, 't'))).body,
            InvalidBody("name", "max=255"));
  EXPECT_EQ(Store().FindTenantByID("acme")->Name, "ACME");
  EXPECT_EQ(API("PUT", "/tenants/missing", admin, R"({"name":"m"})").body, ErrorBody("tenant id isn't found"));
  // With nothing after the slash, tenant_id is empty and the default organisation is meant; its
  // record is found under "".
  auto dflt = API("PUT", "/tenants/", admin, R"({"name":"Default org","description":"everyone"})");
  EXPECT_EQ(dflt.status, 200) << dflt.body;
  EXPECT_EQ(Store().FindTenantByID("")->Name, "Default org");
}

TEST_P(Tenants, DeleteRefusesWhileASensorIsConnected) {
  Start();
  const std::string admin = Administrator();
  Org(admin, "acme");
  Sensor("s-1", "acme");
  // In the default organisation and never connected, so the 409 for "/tenants/%20" below can only
  // come from s-1, which belongs to "acme".
  Sensor("s-2", "");
  const int64_t tag = Tag("acme");
  // Connected before the request, so the route's own check refuses it and the tag is never at
  // risk.
  connections_.Connect("s-1");
  EXPECT_EQ(API("DELETE", "/tenants/acme", admin).body, ErrorBody("sensor s-1 is in use"));
  EXPECT_TRUE(Exists("acme"));
  EXPECT_TRUE(sensor_db_->GetTag(tag));
  // The default organisation: any connected sensor answers first.
  EXPECT_EQ(API("DELETE", "/tenants/%20", admin).status, 409);
}

// The sensor links between the route's own check and the delete: the
// store's second question, under its write hold, refuses it all the same.
TEST_P(Tenants, ASensorLinkedDuringTheDeleteKeepsEverything) {
  Start();
  const std::string admin = Administrator();
  Org(admin, "acme");
  Sensor("s-1", "acme");
  const int64_t tag = Tag("acme");
  const std::string a = MakeUser(admin, "alice", {}, vxjson::JSONObject{{"tenant_id", vxjson::JSONValue("acme")}});
  // The first question about s-1 is answered with no and connects it, so the loop in deleteTenant
  // passes and the second question, asked through in_use, finds the link. Set right before the
  // delete, so that no earlier request can use up that first answer.
  connections_.ConnectAfterFirstAsk("s-1");
  auto refused = API("DELETE", "/tenants/acme", admin);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ErrorBody("sensor s-1 is in use"));
  EXPECT_TRUE(Exists("acme"));
  // The links are removed only after DeleteOrgResources succeeds, so alice is still a member.
  EXPECT_THAT(Members("acme"), ElementsAre(a));
  EXPECT_TRUE(sensor_db_->GetTag(tag));
  EXPECT_THAT(*sensor_db_->GetSensorUIDs(std::string("acme")), ElementsAre("s-1"));
}

TEST_P(Tenants, DeleteTheDefaultOrAMissingOne) {
  Start();
  const std::string admin = Administrator();
  // A sensor that isn't connected lets the request pass the sensor check and reach the refusal of
  // the default id.
  Sensor("s-2", "");
  EXPECT_EQ(API("DELETE", "/tenants/%20", admin).body, ErrorBody("default tenant id isn't changable"));
  EXPECT_EQ(API("DELETE", "/tenants/missing", admin).body, ErrorBody("tenant id isn't found"));
}

TEST_P(Tenants, DeleteRemovesResourcesLinksAndSessionsThenTheRecord) {
  Start();
  const std::string admin = Administrator();
  Org(admin, "acme");
  // The second organisation is there for comparison: it and its tag must survive the delete.
  Org(admin, "beta");
  Sensor("s-1", "acme");
  const int64_t acme_tag = Tag("acme"), beta_tag = Tag("beta");
  const std::string a = MakeUser(admin, "alice", {}, vxjson::JSONObject{{"tenant_id", vxjson::JSONValue("acme")}});
  const std::string b = MakeUser(admin, "bobby", {});
  // bobby is no member of "acme" but has it recorded as the organisation he last worked in, which
  // is the other way into the list of users to log out.
  ASSERT_TRUE(Store().AddLastSessionTenantID(b, "acme"));
  // Both log in before the delete, so the 401 answers below show that these very sessions were
  // ended.
  const std::string alice = Login("alice", kPassword), bobby = Login("bobby", kPassword);
  // Makes sure that alice alone is a member; otherwise bobby's logout could be put down to
  // membership.
  ASSERT_THAT(Members("acme"), ElementsAre(a));

  EXPECT_EQ(API("DELETE", "/tenants/acme", admin).status, 204);
  EXPECT_FALSE(Exists("acme"));
  EXPECT_THAT(Members("acme"), IsEmpty());
  EXPECT_FALSE(sensor_db_->GetTag(acme_tag));
  EXPECT_TRUE(sensor_db_->GetTag(beta_tag));
  auto left = sensor_db_->GetSensorUIDs(std::string("acme"));
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, IsEmpty());
  // The second member tells whether a record exists; it must be gone along with the organisation.
  EXPECT_EQ(Store().FindLastSessionTenantID(b).second, false);
  EXPECT_EQ(API("GET", "/users/" + a, alice).status, 401) << "a member";
  EXPECT_EQ(API("GET", "/users/" + b, bobby).status, 401) << "last working in it";
  EXPECT_TRUE(Exists("beta"));
}

TEST_P(Tenants, AFailedDeleteKeepsTheRecordAndCanBeRepeated) {
  FailingOrgDeletes side(*sensor_db_);
  // Has to be set before Start, which hands the pointer to the services; set later, it would have
  // no effect.
  sensor_side_ = &side;
  Start();
  const std::string admin = Administrator();
  Org(admin, "acme");
  const std::string a = MakeUser(admin, "alice", {}, vxjson::JSONObject{{"tenant_id", vxjson::JSONValue("acme")}});
  const int64_t tag = Tag("acme");
  auto failed = API("DELETE", "/tenants/acme", admin);
  // The client gets the general text; "disk I/O error" doesn't appear in the reply.
  EXPECT_EQ(failed.body, ErrorBody("An error occurred. Check the application logs for details."));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(Exists("acme"));
  // The failing step comes before the links are removed and the record is deleted, so all of it is
  // still in place for the second try.
  EXPECT_THAT(Members("acme"), ElementsAre(a));
  EXPECT_TRUE(sensor_db_->GetTag(tag));

  // From here the same request reaches the real database and runs through to the end.
  side.fail = false;
  EXPECT_EQ(API("DELETE", "/tenants/acme", admin).status, 204);
  EXPECT_FALSE(Exists("acme"));
  EXPECT_FALSE(sensor_db_->GetTag(tag));
}

TEST_P(Tenants, MembersAreReplacedAsAWhole) {
  Start();
  const std::string admin = Administrator();
  Org(admin, "acme");
  const std::string a = MakeUser(admin, "alice", {}), b = MakeUser(admin, "bobby", {});
  // Logged in before she is a member, so the 401 below comes from being added.
  const std::string alice = Login("alice", kPassword);

  // The second id is sent in upper case and must still match bobby, which shows that the route
  // converts ids before saving them.
  auto set = API("PUT", "/tenants/acme/users", admin, util::Sprintf(R"({"uids":[%q,%q]})", a, util::ToUpper(b)));
  EXPECT_EQ(set.body, R"({"message":"success"})" "\n");
  EXPECT_THAT(Members("acme"), UnorderedElementsAre(a, b));
  EXPECT_EQ(API("GET", "/users/" + a, alice).status, 401) << "a new member logs in again";
  auto listed = API("GET", "/tenants/acme/users", admin);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json.object_if()->AsArray("uids").size(), 2u);

  // The list names alice twice and leaves bobby out. The save fails as a whole: bobby would be
  // missing below if the old links had been dropped first.
  EXPECT_EQ(API("PUT", "/tenants/acme/users", admin, util::Sprintf(R"({"uids":[%q,%q]})", a, a)).body,
            ErrorBody("An error occurred. Check the application logs for details."));
  EXPECT_THAT(Members("acme"), UnorderedElementsAre(a, b)) << "a repeated id changes nothing";

  // Logged in after the earlier changes, so only the emptying of the list can end this session.
  // The new list is empty, so his id can come only from the members read before the save.
  const std::string bobby = Login("bobby", kPassword);
  EXPECT_EQ(API("PUT", "/tenants/acme/users", admin, R"({"uids":[]})").status, 200);
  EXPECT_THAT(Members("acme"), IsEmpty());
  EXPECT_EQ(API("GET", "/users/" + b, bobby).status, 401) << "a former member logs in again";

  // An empty list has no id to refuse, so the answer comes from the look-up of the organisation.
  EXPECT_EQ(API("PUT", "/tenants/nowhere/users", admin, R"({"uids":[]})").body, ErrorBody("tenant id is not found"));
  EXPECT_EQ(API("PUT", "/tenants/acme/users", admin, R"({"uids":["x"]})").body, ErrorBody("invalid user id \"x\""));
  // Reading differs from writing here: the members of an unknown organisation are an empty list,
  // not an error.
  EXPECT_EQ(API("GET", "/tenants/nowhere/users", admin).body, R"({"uids":[]})" "\n");
}

// Runs each test above once per backend, with BackendName giving the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, Tenants, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
