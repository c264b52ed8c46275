// The role routes with real logins, on both backends of the user store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "security/datastore/usermgmt/testsupport/mgmtserver.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using testsupport::ErrorBody;
using testsupport::InvalidBody;
using userdb::Backend;

// The whole body, trailing newline included, that an update naming an unknown role id gets. The
// single route and the list route must both answer it, so the tests compare it exactly.
const std::string kNotUpdated = R"({"message":"failed to update role","status":404})" "\n";

class Roles : public testsupport::MgmtTest {
 protected:
  // Reads the role straight from the store, so a check doesn't rest on the routes under test. An
  // absent id gives a default role whose ID is 0, which is how the delete test tells that a role
  // is gone. A failed read is reported as a test failure and gives the same default.
  userdb::Role Role(int64_t id) {
    auto roles = Store().FindRoles();
    EXPECT_TRUE(roles);
    if (roles)
      for (const auto& r : *roles)
        if (r.ID == id) return r;
    return {};
  }
};

TEST_P(Roles, CreateStoresACustomRoleOfCatalogueActionsTheCallerHolds) {
  Start();
  const std::string admin = Administrator();
  // The body asks for the type "predefined"; the stored role must still come out as "custom", so a
  // caller can't create a role that the routes then refuse to change.
  auto r = API("POST", "/roles", admin,
               R"({"name":"auditors","type":"predefined","description":"d","permission_actions":"get_audit_log"})");
  EXPECT_EQ(r.body, R"({"message":"OK"})" "\n");
  auto found = Store().FindRoleByName("auditors");
  // Two layers are checked: the outer one says the lookup worked, the inner one that a role of
  // that name exists.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Type, "custom");
  EXPECT_EQ((*found)->PermissionActions, "get_audit_log");

  auto list = API("GET", "/roles", admin);
  ASSERT_EQ(list.status, 200);
  // Five roles were there before, and "auditors" makes the sixth. It is also the holder of id 6
  // that the conflict case below runs into.
  EXPECT_EQ(list.json.object_if()->AsArray("roles").size(), 6u);

  // This user may create roles, so the route's guard lets it through. The 403 for "n4" therefore
  // comes from the check of the actions in the body: it holds list_user_roles but not
  // edit_all_users, and nobody can hand out an action they lack.
  MakeUser(admin, "rolemaker", {MakeRole(admin, "rolemakers", "create_user_role,list_user_roles")});
  const std::string maker = Login("rolemaker", kPassword);
  struct Case {
    std::string token, body;
    int status;
    std::string reply;
  };
  // The lengths sit past the limits: 2 << 20 is 2,097,152 letters against 255 for a name, and 4097
  // is one more than a description may have.
  const std::vector<Case> cases = {
      {admin, R"({"name":"n1","permission_actions":"get_audit_log,nope"})", 400,
       ErrorBody("unknown permission action \"nope\"")},
      {admin, R"({"id":3,"name":"n2"})", 400, ErrorBody("predefined role 3 can't be changed")},
      {maker, R"({"name":"n3","permission_actions":"list_user_roles"})", 200, ""},
      {maker, R"({"name":"n4","permission_actions":"list_user_roles,edit_all_users"})", 403,
       R"({"message":"Required access missed to perform this action","title":"Required access missed to perform this action"})" "\n"},
      {admin, R"({"name":)", 400, ErrorBody("Unable to deserialize request data")},
      // A role has a name; an id already taken is a conflict.
      {admin, R"({})", 400, InvalidBody("name", "required")},
      {admin, R"({"name":"","permission_actions":"get_audit_log"})", 400, ""},
      // Every caller of the list reads the names and descriptions.
      {admin, R"({"name":"   "})", 400, InvalidBody("name", "notblank")},
      {admin, util::Sprintf(R"({"name":"%s"})", std::string(2 << 20, 'r')), 400, InvalidBody("name", "max=255")},
      {admin, util::Sprintf(R"({"name":"n5","description":"%s"})", std::string(4097, 'd')), 400,
       InvalidBody("description", "max=4096")},
      {admin, R"({"id":6,"name":"again"})", 409, ErrorBody("a role with id 6 already exists")},
  };
  for (const auto& tc : cases) {
    auto got = API("POST", "/roles", tc.token, tc.body);
    EXPECT_EQ(got.status, tc.status) << tc.body << ": " << got.body;
    // An empty reply in the table means that just the status is checked.
    if (!tc.reply.empty()) {
      EXPECT_EQ(got.body, tc.reply) << tc.body;
    }
  }
  // A refusal must leave nothing behind: "n4" failed on its actions, "n5" on its description,
  // though both names were fine.
  EXPECT_FALSE(*Store().FindRoleByName("n4"));
  EXPECT_FALSE(*Store().FindRoleByName("n5"));
  EXPECT_FALSE(*Store().FindRoleByName("   "));
  EXPECT_FALSE(*Store().FindRoleByName("")) << "no role without a name is stored";
}

TEST_P(Roles, ChangeOneByItsPathID) {
  Start();
  const std::string admin = Administrator();
  const int64_t id = MakeRole(admin, "editors", "list_tags");
  // Gives the role a description through the store, so that the later PUT without one has
  // something to clear. The record names no actions, and "list_tags" must survive this call for
  // the checks further down to hold.
  ASSERT_TRUE(Store().UpdateRole(userdb::Role{.ID = id, .Description = "kept?"}));
  struct Case {
    std::string id, body;
    int status;
    std::string reply;
  };
  // The path id is read as an unsigned 64-bit number. 18446744073709551615 is the largest one, so
  // it parses and finds no role (404); one more overflows and -1 has a sign, so both are refused
  // with 400 before any lookup.
  const std::vector<Case> cases = {
      {"x", "{}", 400, ErrorBody("Unable to parse ID")},
      {"-1", "{}", 400, ErrorBody("Unable to parse ID")},
      {"18446744073709551616", "{}", 400, ErrorBody("Unable to parse ID")},
      {"18446744073709551615", "{}", 404, kNotUpdated},
      {"4242", R"({"name":"ghost"})", 404, kNotUpdated},
      {"1", R"({"description":"mine now"})", 400, ErrorBody("predefined role 1 can't be changed")},
      {std::to_string(id), R"({"permission_actions":"no_such_action"})", 400,
       ErrorBody("unknown permission action \"no_such_action\"")},
      // Left out, the name is kept; sent, it is checked.
      {std::to_string(id), R"({"name":" \t "})", 400, InvalidBody("name", "notblank")},
      {std::to_string(id), util::Sprintf(R"({"name":"%s"})", std::string(256, 'r')), 400, InvalidBody("name", "max=255")},
  };
  for (const auto& tc : cases) {
    auto got = API("PUT", "/roles/" + tc.id, admin, tc.body);
    EXPECT_EQ(got.status, tc.status) << tc.id;
    EXPECT_EQ(got.body, tc.reply) << tc.id;
  }
  // The refused change to role 1 must not have reached the store. The expected text comes from
  // userdb::GlobalAdmin itself, so rewording it there doesn't break this test.
  EXPECT_EQ(Role(1).Description, userdb::GlobalAdmin(false).Description);

  // The body's id is ignored; an absent description clears the stored one,
  // absent actions stay as they are.
  auto ok = API("PUT", "/roles/" + std::to_string(id), admin, R"({"id":1,"name":"writers"})");
  EXPECT_EQ(ok.body, R"({"message":"success"})" "\n");
  EXPECT_EQ(Role(id).Name, "writers");
  EXPECT_EQ(Role(id).Description, "");
  EXPECT_EQ(Role(id).PermissionActions, "list_tags");
  // The body of the successful PUT carried id 1. Had it won over the path, this role would have
  // been the target.
  EXPECT_EQ(Role(1).Name, "global_admin");
  ASSERT_EQ(API("PUT", "/roles/" + std::to_string(id), admin, R"({"permission_actions":"list_tags,edit_tags"})").status,
            200);
  EXPECT_EQ(Role(id).PermissionActions, "list_tags,edit_tags");
}

TEST_P(Roles, ChangeManyIsAllOrNothing) {
  Start();
  const std::string admin = Administrator();
  const int64_t a = MakeRole(admin, "first", "list_tags");
  // The valid entry comes first on purpose: a route that stored entries one by one would have
  // renamed it before meeting the unknown id 4242.
  auto r = API("PUT", "/roles", admin, util::Sprintf(R"([{"id":%d,"name":"renamed"},{"id":4242,"name":"x"}])", a));
  EXPECT_EQ(r.body, kNotUpdated);
  EXPECT_EQ(Role(a).Name, "first");
  EXPECT_EQ(API("PUT", "/roles", admin, util::Sprintf(R"([{"id":%d},{"id":2}])", a)).body,
            ErrorBody("predefined role 2 can't be changed"));
  // One name of blanks refuses the list.
  EXPECT_EQ(API("PUT", "/roles", admin, util::Sprintf(R"([{"id":%d,"name":"renamed"},{"id":%d,"name":"  "}])", a, a))
                .body,
            InvalidBody("name", "notblank"));
  EXPECT_EQ(Role(a).Name, "first");
  // The same entry passes on its own, which shows that its neighbours caused the refusals above.
  EXPECT_EQ(API("PUT", "/roles", admin, util::Sprintf(R"([{"id":%d,"name":"renamed"}])", a)).status, 200);
  EXPECT_EQ(Role(a).Name, "renamed");
}

// The holders of a changed or deleted role lose every session; a role made
// later with the deleted one's id reaches none of them.
TEST_P(Roles, HoldersAreLoggedOutAndKeepNoLinkToADeletedRole) {
  Start();
  const std::string admin = Administrator();
  const int64_t readers = MakeRole(admin, "readers", "list_all_users");
  const std::string a = MakeUser(admin, "alice", {readers});
  const std::string b = MakeUser(admin, "bobby", {readers});
  // Alice logs in twice, so the test also covers a holder with more than one session.
  std::vector<std::string> tokens = {Login("alice", kPassword), Login("bobby", kPassword), Login("alice", kPassword)};
  // Shows that the tokens work beforehand, so the 401s below can be put down to the change of the
  // role.
  for (const auto& t : tokens) ASSERT_EQ(API("GET", "/users", t).status, 200);
  ASSERT_EQ(API("PUT", "/roles/" + std::to_string(readers), admin, R"({"permission_actions":"list_tags"})").status, 200);
  // 401 and not 403: the session itself is gone. A live session that merely lacked the action
  // would get 403, as the fresh login below does.
  for (const auto& t : tokens) EXPECT_EQ(API("GET", "/users", t).status, 401);
  // The next login carries the changed actions.
  EXPECT_EQ(API("GET", "/users", Login("alice", kPassword)).status, 403);

  tokens = {Login("alice", kPassword), Login("bobby", kPassword)};
  EXPECT_EQ(API("DELETE", "/roles/" + std::to_string(readers), admin).status, 204);
  for (const auto& t : tokens) EXPECT_EQ(API("GET", "/users/" + a, t).status, 401);
  // A role may be created with a chosen id once that id is free. Reusing the deleted one with
  // list_all_users sets the trap: a leftover link would give bobby access to the user list again.
  ASSERT_EQ(API("POST", "/roles", admin,
                util::Sprintf(R"({"id":%d,"name":"again","permission_actions":"list_all_users"})", readers))
                .status,
            200);
  EXPECT_EQ(API("GET", "/users", Login("bobby", kPassword)).status, 403) << "no link to the new role";
  // The same is checked in the store, where no user may still be linked to the id.
  auto held = Store().FindUserIDsByRoleIDs({readers});
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  (void)b;
}

TEST_P(Roles, DeleteByIDOrList) {
  Start();
  const std::string admin = Administrator();
  const int64_t a = MakeRole(admin, "first", "list_tags");
  const int64_t b = MakeRole(admin, "second", "list_tags");
  // An empty list is a success that deletes nothing.
  EXPECT_EQ(API("DELETE", "/roles", admin, "[]").status, 204);
  EXPECT_EQ(API("DELETE", "/roles/x", admin).body, ErrorBody("Unable to parse ID"));
  EXPECT_EQ(API("DELETE", "/roles/5", admin).body, ErrorBody("predefined role 5 can't be changed"));
  // As with updates, the deletable role stands first and the predefined one after it, so the check
  // of its name below shows that the list was refused whole.
  EXPECT_EQ(API("DELETE", "/roles", admin, util::Sprintf(R"([{"id":%d},{"id":1}])", a)).body,
            ErrorBody("predefined role 1 can't be changed"));
  EXPECT_EQ(Role(a).Name, "first");
  // Entries are matched by id alone: the name sent here isn't the role's own, and the role is
  // deleted all the same.
  EXPECT_EQ(API("DELETE", "/roles", admin, util::Sprintf(R"([{"id":%d,"name":"ignored"},{"id":%d}])", a, b)).status,
            204);
  EXPECT_EQ(Role(a).ID, 0);
  EXPECT_EQ(Role(b).ID, 0);
  EXPECT_EQ(Role(1).Name, "global_admin");
}

TEST_P(Roles, ChangesAreAudited) {
  Start();
  const std::string admin = Administrator();
  // Creating the role through the helper already leaves one RoleCreateSucceeded record, which is
  // counted below.
  const int64_t id = MakeRole(admin, "first", "list_tags");
  // A change of an unknown role is audited too, as a failed update.
  EXPECT_EQ(API("PUT", "/roles/4242", admin, "{}").status, 404);
  EXPECT_EQ(API("PUT", "/roles/" + std::to_string(id), admin, R"({"name":"n"})").status, 200);
  EXPECT_EQ(API("DELETE", "/roles/" + std::to_string(id), admin).status, 204);
  std::map<std::string, int> keys;
  // Counts the records by key. A key that never occurred reads as 0 below and fails its check, and
  // a change recorded twice fails as well.
  for (const auto& rec : AuditRecords()) ++keys[rec.AsString("key")];
  EXPECT_EQ(keys["RoleCreateSucceeded"], 1);
  EXPECT_EQ(keys["RoleUpdateFailed"], 1);
  EXPECT_EQ(keys["RoleUpdateSucceeded"], 1);
  EXPECT_EQ(keys["RoleDeleteSucceeded"], 1);
}

// Runs every test above once on SQLite and once on PostgreSQL, so the two stores must give the
// same replies.
INSTANTIATE_TEST_SUITE_P(Backends, Roles, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
