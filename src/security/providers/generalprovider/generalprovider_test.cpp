/*
 * Checks the find-or-create path against real stores, running each test once per backend. A first
 * call must create the user with the given roles, a repeated one must return the same record
 * untouched, and a failed creation must surface as the query-failed exception.
 */
#include "security/providers/generalprovider/generalprovider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "security/datastore/userdb/testsupport/storetest.h"
#include "security/datastore/userdb/userdb.h"

namespace tavrin::security::providers::generalprovider {
namespace {

using userdb::Backend;

class FindOrCreateUserTest : public userdb::StoreTest {
 protected:
  // Roles are fetched from the store, so tests pass records it already knows. The result is
  // checked twice, for a failed query and for a name without a role; either one fails the test and
  // yields an empty role.
  userdb::Role RoleNamed(const std::string& name) {
    auto r = Store().FindRoleByName(name);
    EXPECT_TRUE(r && *r) << name;
    return r && *r ? **r : userdb::Role{};
  }
  static std::vector<std::string> Names(const userdb::User& u) {
    std::vector<std::string> out;
    // Roles is optional, so a user without the field counts as having no names.
    for (const auto& r : u.Roles.value_or(std::vector<userdb::Role>{})) out.push_back(r.Name);
    return out;
  }
};

TEST_P(FindOrCreateUserTest, CreatesOnceWithTheRolesThenReturnsTheStoredUser) {
  auto created = FindOrCreateUser(Store(), "dora", "ldap", {RoleNamed("global_viewer")});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Authenticator, "ldap");
  EXPECT_EQ(Names(*created), std::vector<std::string>{"global_viewer"});
  EXPECT_FALSE(created->ID.empty());

  // Later logins find the stored user; roles handed in do not change it.
  auto again = FindOrCreateUser(Store(), "dora", "ldap", {RoleNamed("global_editor")});
  ASSERT_TRUE(again) << again.error().Message();
  // The equal ID shows that no second record was made, and the unchanged role name that
  // "global_editor" was ignored.
  EXPECT_EQ(again->ID, created->ID);
  EXPECT_EQ(Names(*again), std::vector<std::string>{"global_viewer"});

  // The same name under another provider is another user.
  auto other = FindOrCreateUser(Store(), "dora", "radius", {});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(other->ID, created->ID);
  EXPECT_TRUE(Names(*other).empty());
}

TEST_P(FindOrCreateUserTest, CreationFailureIsTheQueryFailedException) {
  // An empty name cannot be stored.
  auto r = FindOrCreateUser(Store(), "", "radius", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(userdb::ErrQueryFailed().IsInstance(r.error())) << r.error().Message();
  // The step name in the message tells a failed creation from a failed read-back.
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("Repository.CreateUser"));
}

INSTANTIATE_TEST_SUITE_P(Backends, FindOrCreateUserTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::providers::generalprovider
