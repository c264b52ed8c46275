/*
 * Checks the user and role store through its own calls, then confirms with raw SQL what really
 * reached the tables. The store cases run against SQLite and PostgreSQL, while the last test works
 * on plain in-memory records without a store. A store case usually creates a user through the
 * fixture, sends a small change record, reads the user back and compares. Server settings are
 * shared with the store and merged in mid-test, so the order of a merge and the call that follows
 * it decides the outcome. Role numbers used bare in later cases are the built-in ids that the
 * first case pins down.
 */
#include <algorithm>
#include <set>

#include "lib/libc/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "security/datastore/userdb/testsupport/storetest.h"
#include "testing/logcapture.h"

namespace tavrin::security::datastore::userdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An absent role list and an empty one both give an empty vector, so a test that must tell them
// apart cannot rely on this helper.
std::vector<int64_t> RoleIDs(const User& u) {
  std::vector<int64_t> ids;
  if (u.Roles)
    for (const auto& r : *u.Roles) ids.push_back(r.ID);
  return ids;
}

using UserStore = StoreTest;

TEST_P(UserStore, FreshStoreHoldsTheBuiltInRolesAndTheDefaultOrganisation) {
  auto roles = Store().FindRoles();
  // The streamed message is evaluated only on failure, so error() is not touched on a success. The
  // ASSERT form also ends the test before the result is dereferenced.
  ASSERT_TRUE(roles) << roles.error().Message();
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& r : *roles) got.emplace_back(r.ID, r.Name);
  // ElementsAre compares position by position, so this fixes the order FindRoles returns as well
  // as the ids and names.
  EXPECT_THAT(got, ElementsAre(std::pair<int64_t, std::string>{1, "global_admin"},
                               std::pair<int64_t, std::string>{2, "global_viewer"},
                               std::pair<int64_t, std::string>{3, "global_editor"},
                               std::pair<int64_t, std::string>{4, "global_rules_editor"},
                               std::pair<int64_t, std::string>{5, "global_downloader"}));
  EXPECT_EQ((*roles)[0].DisplayName, "admin");
  EXPECT_EQ((*roles)[0].Type, "predefined");
  // The row count of the migrations table is pinned here and again after the restart; a change
  // that adds a row there must update both numbers.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM migrations"), 25);
  auto tenant = Store().FindTenantByID("");
  ASSERT_TRUE(tenant);
  EXPECT_EQ(tenant->Name, "Default");
  EXPECT_EQ(tenant->Description, "The Default Org");

  // A role made later gets an id above the built-in ones, also where the
  // built-in ids were written explicitly past the id sequence.
  Role custom;
  custom.Name = "operators";
  custom.Type = "custom";
  ASSERT_TRUE(Store().CreateRole(custom));
  auto made = Store().FindRoleByName("operators");
  // Two questions in one: did the call succeed, and did it find a role. A successful call may
  // still hold no role.
  ASSERT_TRUE(made && *made);
  // A lower bound rather than an exact id, because a sequence may skip numbers. Ids 1 to 5 are
  // taken by the built-in roles.
  EXPECT_GE((*made)->ID, 6);
  EXPECT_EQ((*made)->DisplayName, "operators");
  // In SQL a comparison with NULL is not true, so a count of 1 also proves that both columns were
  // filled although the role left them unset.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE name = 'operators' AND permission_actions = '' AND "
                  "permission_for_new_groups = 'none'"),
            1);

  // Opening again runs no step and keeps the operator's role.
  Restart();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM migrations"), 25);
  // Five built-in roles plus operators. Seeding a second time would change this number or lose the
  // custom role.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles"), 6);
}

TEST_P(UserStore, CreatingALocalUserFillsItsDefaults) {
  User u = Create(LocalUser("alice"));
  ASSERT_FALSE(u.ID.empty());
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(u.ID.size(), 36u);
  EXPECT_EQ(u.Theme, "dark-theme");
  EXPECT_EQ(u.Authenticator, "local");
  EXPECT_EQ(u.RequirePasswordChange, true);  // "login.pw_change_on_reset.enable" out of the box
  EXPECT_EQ(u.TotpSecret, "");
  EXPECT_EQ(u.TenantID, "");
  // Crypt takes the stored hash as its setting and reads method and salt from it, so the right
  // password gives back the identical text. The literal must match the default password of
  // LocalUser.
  auto again = libc::Crypt("Secret-pass-1", u.HashedPassword);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, u.HashedPassword);
  EXPECT_EQ(u.UserSettings.size(), 4u);
  // The one id text in every table that refers to the user.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_settings WHERE user_id = ?", {u.ID}), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tenant_user_indices WHERE user_id = ? AND tenant_id = ''", {u.ID}), 1);
  // The first password already enters the history at creation; the row counts in
  // PasswordHistoryKeepsItsDepth include this row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM previous_passwords WHERE user_id = ?", {u.ID}), 1);

  // There is no restart between this merge and the next creation, so the store has to pick up the
  // changed setting at the time a user is created.
  settings_->Merge(
      nullptr,
      [] {
        serversettings::PropertySet p;
        p.LoginPwChangeOnResetEnable.SetValue(false);
        return p;
      }(),
      false);
  EXPECT_EQ(Create(LocalUser("bob")).RequirePasswordChange, false);
}

TEST_P(UserStore, CreationRulesRefuseBadRecords) {
  struct Case {
    std::string name;
    std::string authenticator;
    std::string password;
    std::string theme;
    std::string want;  // "" when accepted
  };
  // The name cases probe the limits: 2 characters are refused and 3 accepted, 256 are refused, a
  // leading underscore is refused and a leading digit accepted. The missing password is an error
  // for carol but not for frank, whose password is kept outside the store.
  const std::vector<Case> cases = {
      {"ab", "", "pw-secret-1", "", "invalid username 'ab'"},
      {"_abc", "", "pw-secret-1", "", "invalid username '_abc'"},
      {std::string(256, 'x'), "", "pw-secret-1", "", "invalid username"},
      {"abc", "", "pw-secret-1", "", ""},
      {"1abc", "", "pw-secret-1", "", ""},
      {"carol", "", "", "", "password cannot be empty"},
      {"dave", "", "pw-secret-1", "neon", "invalid theme 'neon'"},
      {"erin", "kerberos", "pw-secret-1", "", "invalid authenticator"},
      {"frank", "ldap", "", "", ""},
  };
  for (const auto& c : cases) {
    User u;
    u.Username = c.name;
    u.Authenticator = c.authenticator;
    u.Password = c.password;
    u.Theme = c.theme;
    auto st = Store().CreateUser(u);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.want)) << c.name;
      // Broken creation rules carry status 500, unlike malformed ids, which give 400 in the lookup
      // tests. The message is what tells one rule from another.
      EXPECT_EQ(StatusOf(st.error()), 500) << c.name;
    }
  }
  // Nothing of a refused user stays behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 3);
  // The accepted cases are abc, 1abc and frank, with one tenant row each. A higher count would
  // mean a refused creation had left part of its work behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tenant_user_indices"), 3);
}

TEST_P(UserStore, OutsideUsersGetTheMarkerThatNoPasswordMatches) {
  User u;
  u.Username = "lena";
  u.Authenticator = "ldap";
  // A password sent for an outside user is neither an error nor hashed; the marker is stored in
  // its place.
  u.Password = "typed-anyway";
  User back = Create(u);
  EXPECT_EQ(back.HashedPassword, kPasswordMarker);
  // The forced password change that alice gets by default is not applied to users who have no
  // local password.
  EXPECT_EQ(back.RequirePasswordChange, false);
  // The verifier refuses the marker and anything else that is no real hash.
  for (std::string stored :
       {std::string(kPasswordMarker), std::string(""), std::string("$2b$10$short"), std::string("typed-anyway")}) {
    auto r = libc::Crypt("typed-anyway", stored);
    // Refusal can take two forms: Crypt fails, or it returns a text that differs from the stored
    // one. The short circuit keeps *r from being read after a failure.
    EXPECT_TRUE(!r || !libc::EqualHashes(*r, stored)) << stored;
  }
  auto hash = Store().FindHashByUserID(back.ID);
  ASSERT_FALSE(hash);  // only local users have a password hash to check
  EXPECT_EQ(StatusOf(hash.error()), 500);
}

TEST_P(UserStore, DuplicatesAndTheUserNameWindow) {
  Create(LocalUser("grace"));
  auto dup = Store().CreateUser(LocalUser("grace"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(StatusOf(dup.error()), 409);
  EXPECT_THAT(dup.error().Message(), HasSubstr("A duplicate record exists"));
  User other = LocalUser("grace");
  // Uniqueness covers the name together with the authenticator, so the same name may exist once as
  // a local user and once as a radius user.
  other.Authenticator = "radius";
  EXPECT_TRUE(Store().CreateUser(other));

  // With the window on, a name stays blocked after its user was deleted.
  serversettings::PropertySet window;
  window.UsernameUniqueWindowEnable.SetValue(true);
  // 17520 hours are 730 days, or two years.
  window.UsernameUniqueWindow.SetValue("17520h");
  settings_->Merge(nullptr, window, false);
  User h = Create(LocalUser("heidi"));
  ASSERT_TRUE(Store().DeleteUserByID(h.ID));
  auto reuse = Store().CreateUser(LocalUser("heidi"));
  ASSERT_FALSE(reuse);
  // A name blocked by the window fails with 500 and a general message, while a clash with an
  // existing user gives 409.
  EXPECT_EQ(StatusOf(reuse.error()), 500);
  EXPECT_THAT(reuse.error().Message(), HasSubstr("User creation failed"));
  // No row for the name is left in users, so the block above cannot have come from a live record.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'heidi'"), 0);

  // The window is consulted at creation time: switching it off frees the name at once, without
  // waiting for the period to end.
  window.UsernameUniqueWindowEnable.SetValue(false);
  settings_->Merge(nullptr, window, false);
  EXPECT_TRUE(Store().CreateUser(LocalUser("heidi")));
}

TEST_P(UserStore, RolesAreResolvedAndRestricted) {
  User one = LocalUser("ivan");
  one.AddRoleID(1);
  // The repeated id must count once; otherwise it would trip the one-role limit tested below.
  one.AddRoleID(1);
  User u = Create(one);
  EXPECT_THAT(RoleIDs(u), ElementsAre(1));
  EXPECT_TRUE(u.IsGlobalAdmin());
  EXPECT_EQ(u.TavrinAdmin, security::authz::TavrinAdminTrue);

  User two = LocalUser("judy");
  two.AddRoleID(1);
  two.AddRoleID(2);
  auto st = Store().CreateUser(two);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("User has more than 1 role or security group assigned"));

  User ghost = LocalUser("karl");
  ghost.AddRoleID(99);
  st = Store().CreateUser(ghost);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("cannot assign role that does not exist"));

  // Levels computed from the roles on read.
  RestrictUsersToOneRole = false;
  // With the one-role limit lifted just above, users with two roles can be created. The refusal of
  // judy had to be checked before that.
  struct Case {
    std::vector<int64_t> roles;
    std::string level;
  };
  int n = 0;
  // Viewer with editor gives editor, and rules editor with viewer gives rules_editor although the
  // higher role is listed first there. The downloader role alone adds no level, the same result as
  // having no role.
  for (const auto& c : std::vector<Case>{{{5}, "none"}, {{2, 3}, "editor"}, {{4, 2}, "rules_editor"}, {{}, "none"}}) {
    User r = LocalUser("level" + std::to_string(++n));
    // Makes the list present even when the case has no ids, so the last case sends an explicit
    // empty list instead of none.
    r.Roles.emplace();
    for (auto id : c.roles) r.AddRoleID(id);
    User back = Create(r);
    EXPECT_EQ(back.GlobalPermissionLevel.String(), c.level) << n;
    EXPECT_EQ(back.TavrinAdmin, security::authz::TavrinAdminFalse) << n;
  }
  auto ids = Store().FindUserIDsByRoleIDs({2});
  ASSERT_TRUE(ids);
  // The holders of role 2 are level2 with {2, 3} and level3 with {4, 2}; ivan has role 1 and judy
  // was never stored.
  EXPECT_EQ(ids->size(), 2u);
  // One invalid id refuses the whole lookup, even though role 2 alone has matches.
  auto bad = Store().FindUserIDsByRoleIDs({2, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(StatusOf(bad.error()), 400);
}

TEST_P(UserStore, UpdateRules) {
  User ldap;
  ldap.Username = "olga";
  ldap.Authenticator = "ldap";
  ldap.AddRoleID(2);
  User stored = Create(ldap);

  // An update record carries the id and just the fields to change. Fields left unset keep their
  // stored value, as the theme check further down shows.
  User change;
  change.ID = stored.ID;
  change.FirstName = "Olga";
  auto st = Store().UpdateUser(change);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("cannot change first or last name of non-local users"));
  // The same record passes once it is marked as privileged, so the refusal depends on who updates
  // and not on the data.
  change.IsPrivilegedUpdate = true;
  ASSERT_TRUE(Store().UpdateUser(change));
  EXPECT_EQ(Store().FindUserByID(stored.ID)->FirstName, "Olga");

  User roles;
  roles.ID = stored.ID;
  roles.AddRoleID(3);
  st = Store().UpdateUser(roles);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("cannot change roles of non-local users"));

  User radius;
  radius.Username = "rita";
  radius.Authenticator = "radius";
  User r = Create(radius);
  // Radius users may have their name changed without the privileged flag, so the rule that stopped
  // olga's change does not cover every authenticator other than local.
  User named;
  named.ID = r.ID;
  named.LastName = "Radius";
  EXPECT_TRUE(Store().UpdateUser(named));

  User local = LocalUser("paul");
  local.AddRoleID(3);
  User p = Create(local);
  User rename;
  rename.ID = p.ID;
  rename.Username = "pauline";
  st = Store().UpdateUser(rename);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("username cannot be changed"));

  // No role list keeps the roles; an empty one removes them.
  User keep;
  keep.ID = p.ID;
  keep.Theme = "light-theme";
  ASSERT_TRUE(Store().UpdateUser(keep));
  EXPECT_THAT(RoleIDs(*Store().FindUserByID(p.ID)), ElementsAre(3));
  User clear;
  clear.ID = p.ID;
  // emplace() creates a present but empty list, which means remove; leaving Roles unset would mean
  // keep.
  clear.Roles.emplace();
  ASSERT_TRUE(Store().UpdateUser(clear));
  User after = *Store().FindUserByID(p.ID);
  EXPECT_TRUE(RoleIDs(after).empty());
  EXPECT_EQ(after.Theme, "light-theme");

  User missing;
  // A well-formed UUID that matches no user, so the failure comes from the missing record and not
  // from parsing the id.
  missing.ID = "0b8f4c8e-8d0e-4a8e-9d7a-3c3f6d1b2a10";
  st = Store().UpdateUser(missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("does not exist"));

  // Settings of an update are upserted: one live row per key.
  User s;
  s.ID = p.ID;
  s.PutUserSetting("isMenuOpen", vxjson::JSONValue(true));
  s.PutUserSetting("ui.color", vxjson::JSONValue(std::string("blue")));
  ASSERT_TRUE(Store().UpdateUser(s));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_settings WHERE user_id = ? AND key = 'isMenuOpen'", {p.ID}), 1);
  auto read = Store().FindUserByID(p.ID);
  // Values must come back with their JSON type: a boolean, not the text of one.
  EXPECT_EQ(read->UserSettings.Get("isMenuOpen"), vxjson::JSONValue(true));
  EXPECT_EQ(read->UserSettings.Get("ui.color"), vxjson::JSONValue(std::string("blue")));
}

TEST_P(UserStore, PasswordHistoryKeepsItsDepth) {
  struct Case {
    bool enable;
    int64_t depth;
    int64_t want_rows;
  };
  int n = 0;
  // Creation writes one hash and the seven updates write one each, 8 in total. With the check on
  // at depth 5, 6 rows stay, the current hash plus five earlier ones; with it off, 2 stay and the
  // depth has no effect.
  for (const auto& c : std::vector<Case>{{true, 5, 6}, {false, 5, 2}}) {
    serversettings::PropertySet h;
    h.StrictPwHistoryCountEnable.SetValue(c.enable);
    h.StrictPwHistoryCount.SetValue(c.depth);
    settings_->Merge(nullptr, h, false);
    User u = Create(LocalUser("hist" + std::to_string(++n)));
    for (int i = 0; i < 7; ++i) {
      User change;
      change.ID = u.ID;
      // Cost 4 is the lowest that bcrypt allows and keeps the many hashes quick. The change sends
      // a finished hash, not a password for the store to hash.
      change.HashedPassword = *libc::BcryptHash("Password-" + std::to_string(i), 4);
      ASSERT_TRUE(Store().UpdateUser(change));
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM previous_passwords WHERE user_id = ?", {u.ID}), c.want_rows) << n;
    // The newest row holds the current hash.
    auto stored = Store().FindUserByID(u.ID);
    std::string newest;
    // Pruning has to drop the oldest rows; if it dropped the latest one, this hash would no longer
    // match the user record.
    ASSERT_TRUE(db_->QueryRow("SELECT hashed_password FROM previous_passwords WHERE user_id = ? ORDER BY created_at "
                              "DESC LIMIT 1",
                              {u.ID})
                    .Scan(newest));
    EXPECT_EQ(newest, stored->HashedPassword);
  }
}

TEST_P(UserStore, LookupsAndDeletion) {
  auto empty = Store().FindUserByID("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(StatusOf(empty.error()), 400);
  auto malformed = Store().FindUserByID("not-a-uuid");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(StatusOf(malformed.error()), 400);
  auto unknown = Store().FindUserByID("0b8f4c8e-8d0e-4a8e-9d7a-3c3f6d1b2a10");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(StatusOf(unknown.error()), 500);
  // An unknown id has status 500, so a caller that wants to recognise a missing user must test for
  // ErrRecordNotFound and not for the status.
  EXPECT_TRUE(unknown.error().Is(ErrRecordNotFound));
  auto no_name = Store().FindUserByUsernameAuthenticator("", "local");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(StatusOf(no_name.error()), 400);

  User a = LocalUser("member-a");
  a.TenantID = "org1, org2";
  User ua = Create(a);
  // The tenant list is normalised on the way in: the blank after the comma is gone.
  EXPECT_EQ(ua.TenantID, "org1,org2");
  User ub = Create(LocalUser("member-b"));
  auto org1 = Store().FindUsers("org1");
  ASSERT_TRUE(org1);
  ASSERT_EQ(org1->size(), 1u);
  EXPECT_EQ((*org1)[0].Username, "member-a");
  EXPECT_EQ(Store().FindUsers("")->size(), 2u);
  // Membership counts for each tenant in the list, not just the first one.
  EXPECT_THAT(*Store().FindTenantUsers("org2"), ElementsAre(ua.ID));

  auto hash = Store().FindHashByUserID(ub.ID);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, ub.HashedPassword);

  ASSERT_TRUE(Store().DeleteUserByID(ua.ID));
  // The table name is joined into the text because SQL parameters can stand for values but not for
  // identifiers; the user id is still bound.
  for (const char* table : {"user_roles", "user_settings", "tenant_user_indices"})
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = ?", {ua.ID}), 0) << table;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {ua.ID}), 0);
  // Deleting an id that matches nobody succeeds, so a repeated delete is harmless, while an id
  // that does not parse gives 400.
  EXPECT_TRUE(Store().DeleteUserByID("0b8f4c8e-8d0e-4a8e-9d7a-3c3f6d1b2a10"));
  EXPECT_EQ(StatusOf(Store().DeleteUserByID("nope").error()), 400);
}

TEST_P(UserStore, LockoutCountersAndTheSecondFactor) {
  serversettings::PropertySet bf;
  bf.LoginBruteForceEnable.SetValue(true);
  bf.LoginBruteForceMaxAttempts.SetValue(6);
  settings_->Merge(nullptr, bf, false);
  User u = Create(LocalUser("mallory"));
  u.PwCurrentStrikes = 2;
  u.PwTotalStrikes = 2;
  u.PwLockedOutUntil = std::chrono::system_clock::now() + std::chrono::hours(1);
  u.ShouldUpdatePasswordLockout = true;
  u.TotpSecret = "JBFHX9CSUMMI2IFV";
  u.PutUserSetting("2fa.is_enrolled", vxjson::JSONValue(true));
  // The record came back from Create with its role list. Dropping the list makes the update leave
  // the roles alone.
  u.Roles.reset();
  ASSERT_TRUE(Store().UpdateUser(u));
  User read = *Store().FindUserByID(u.ID);
  // Computed from the settings: 6 allowed attempts minus 2 current strikes leaves 4.
  EXPECT_EQ(read.PwRemainingStrikes, 4);
  EXPECT_NE(read.PwLockedOutUntil, TimePoint{});
  EXPECT_EQ(read.TotpSecret, "JBFHX9CSUMMI2IFV");
  // The secret at rest is sealed, never in clear.
  std::string at_rest;
  ASSERT_TRUE(db_->QueryRow("SELECT totp_secret FROM users WHERE id = ?", {u.ID}).Scan(at_rest));
  // The read above returned the plain secret, so the store seals on write and opens on read. Code
  // that queries this column directly gets the sealed text.
  EXPECT_TRUE(at_rest.starts_with("aes256:")) << at_rest;
  EXPECT_EQ(at_rest.find("JBFHX9CSUMMI2IFV"), std::string::npos);

  ASSERT_TRUE(Store().ClearStrikeCount(read));
  read = *Store().FindUserByID(u.ID);
  EXPECT_EQ(read.PwCurrentStrikes, 0);
  EXPECT_EQ(read.PwLockedOutUntil, TimePoint{});
  // Protection is still on with 6 attempts, yet a user without strikes reads 0 here. A 0 therefore
  // does not mean that the allowance is used up.
  EXPECT_EQ(read.PwRemainingStrikes, 0);
  // Nothing to clear: nothing written.
  EXPECT_FALSE(read.ClearPasswordLockoutFields());
  EXPECT_TRUE(Store().ClearStrikeCount(read));

  ASSERT_TRUE(Store().ResetUser2FAByID(u.ID));
  read = *Store().FindUserByID(u.ID);
  EXPECT_EQ(read.TotpSecret, "");
  // The enrolment setting is written as false and not removed, so the key is still there after a
  // reset.
  EXPECT_EQ(read.UserSettings.Get("2fa.is_enrolled"), vxjson::JSONValue(false));
  EXPECT_TRUE(Store().ResetUser2FAByID("0b8f4c8e-8d0e-4a8e-9d7a-3c3f6d1b2a10"));
  EXPECT_THAT(Store().ResetUser2FAByID("x").error().Message(), HasSubstr("unable to parse userID 'x'"));

  // With protection off, a read shows the full allowance and no lockout.
  bf.LoginBruteForceEnable.SetValue(false);
  // bf still holds the limit of 6 from the start of the test; just the switch differs, which is
  // why the next read reports 6.
  settings_->Merge(nullptr, bf, false);
  read = *Store().FindUserByID(u.ID);
  EXPECT_EQ(read.PwRemainingStrikes, 6);

  // Recovery-code keys stay out of the settings object.
  ASSERT_TRUE(Store().UpdateUserSettings(u.ID, vxjson::JSONObject{{"2fa.recovery_code", vxjson::JSONValue("x")}}));
  // The update succeeds, but a read filters the key out, so this object cannot be used to learn
  // whether recovery codes exist.
  EXPECT_FALSE(Store().FindUserByID(u.ID)->UserSettings.Contains("2fa.recovery_code"));
  EXPECT_EQ(StatusOf(Store().UpdateUserSettings("bad", {}).error()), 400);
}

TEST_P(UserStore, JSONFormLeavesOutPasswordsAndHashes) {
  User in = LocalUser("json-user");
  in.AddRoleID(1);
  User u = Create(in);
  // Both password fields are filled first, so their absence from the JSON proves they are left out
  // on purpose and not merely because they were empty.
  u.Password = "typed";
  u.CurrentPassword = "old";
  auto parsed = vxjson::Parse(u.String());
  ASSERT_TRUE(parsed) << u.String();
  // A reference into parsed, which must stay alive as long as o is used.
  const vxjson::JSONObject& o = *parsed->object_if();
  for (const char* absent :
       {"password", "cur_password", "hashed_password", "totp_secret", "view.allow_edit", "pw_total_strikes"})
    EXPECT_FALSE(o.Contains(absent)) << absent;
  EXPECT_EQ(o.Get("username"), vxjson::JSONValue("json-user"));
  EXPECT_EQ(o.Get("id"), vxjson::JSONValue(u.ID));
  EXPECT_EQ(o.Get("is_tavrin_admin"), vxjson::JSONValue(true));
  EXPECT_EQ(o.Get("first_name"), vxjson::JSONValue());
  // Permissions must be an empty array and not null, even for an admin. The first operand guards
  // the dereference in the second.
  EXPECT_TRUE(o.Get("permissions").array_if() && o.Get("permissions").array_if()->empty());
  ASSERT_TRUE(o.Get("roles").array_if());
  EXPECT_EQ(o.Get("roles").array_if()->size(), 1u);
  EXPECT_EQ(o.Get("settings").object_if()->Get("passcode_2fa"), vxjson::JSONValue("0"));
  // A strike time that was never set is written as the start of year 1, so readers of the JSON
  // must take this text to mean unset.
  EXPECT_EQ(o.Get("pw_last_strike_time"), vxjson::JSONValue("0001-01-01T00:00:00Z"));
  // Searching the whole text also catches the hash under a key that the list above does not name.
  EXPECT_THAT(u.String(), ::testing::Not(HasSubstr(u.HashedPassword)));

  // A request body reads into the record, the password included.
  User req;
  ASSERT_TRUE(vxjson::Decode(R"({"username":"new","password":"pw","roles":[{"id":2}],"tenant_id":"a,b"})", req));
  EXPECT_EQ(req.Password, "pw");
  // A role in a request needs no more than its id.
  EXPECT_THAT(RoleIDs(req), ElementsAre(2));
  EXPECT_EQ(req.TenantID, "a,b");
}

TEST_P(UserStore, StatementLogShowsPlaceholdersNeverValues) {
  // Called before the capture begins, so that any statements from opening the store stay out of
  // the captured lines.
  Store();
  testing::LogCapture logs;
  // The debug switch belongs to a shared logger, not to this test. It is on just around Create and
  // must go off again, or later tests would log their statements too.
  logctl::AdminDB.SetDebugOn(true);
  User u = Create(LocalUser("logged-user", "Very-secret-9"));
  logctl::AdminDB.SetDebugOn(false);
  // The bracket ties the match to a statement that follows a log field, and the opening
  // parenthesis after the name keeps out longer table names.
  auto inserts = logs.Matching("] INSERT INTO users (");
  ASSERT_EQ(inserts.size(), 1u) << ::testing::PrintToString(inserts);
  // PostgreSQL itself numbers its placeholders as $1, $2, but this must hold on both backends, so
  // the log shows the question mark form.
  EXPECT_THAT(inserts[0], HasSubstr("VALUES (?, ?"));
  EXPECT_THAT(inserts[0], HasSubstr("[rows:1]"));
  // Goes through the whole capture, since the hash and the name can also appear in statements for
  // other tables, such as the password history.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(u.HashedPassword), std::string::npos) << line;
    EXPECT_EQ(line.find("Very-secret-9"), std::string::npos) << line;
    EXPECT_EQ(line.find("logged-user"), std::string::npos) << line;
  }
}

TEST(UserRecord, RoleAndSettingOperations) {
  User u;
  // An empty requirement is met by a user without roles.
  EXPECT_TRUE(u.HasRoles({}));
  u.AddGlobalAdminRole();
  Role custom{.ID = 7, .PermissionActions = "get_audit_log,list_backups"};
  u.AddRole(custom);
  EXPECT_TRUE(u.IsGlobalAdmin());
  // The role checks do not include one another: an admin is not also reported as an editor.
  EXPECT_FALSE(u.IsEditor());
  EXPECT_TRUE(u.HasRoles({custom, GlobalAdmin(false)}));
  // HasRoles asks for each listed role, so holding custom alone is not enough.
  EXPECT_FALSE(u.HasRoles({custom, GlobalEditor(false)}));
  // The union of the roles' actions, each once.
  auto split = [](const std::string& list) {
    std::vector<std::string> out;
    // For "a,b" the pieces start at 0 and 2; the last find gives npos, which min cuts to the size
    // 3, and start becomes 4 and ends the loop. An empty list yields one empty piece.
    for (size_t start = 0; start <= list.size();) {
      size_t end = std::min(list.find(',', start), list.size());
      out.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  std::vector<std::string> got = split(u.PermissionActions());
  std::set<std::string> want;
  for (const auto& a : split(GlobalAdmin(false).PermissionActions)) want.insert(a);
  want.insert("list_backups");
  want.insert("get_audit_log");
  // Sets ignore order and hide repeats, so the size comparison after this one is needed to catch
  // an action listed twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());  // no action twice

  u.PutUserSettingIfUnset("isMenuOpen", vxjson::JSONValue(true));
  // The first value stays; a second call for the same key must not overwrite it.
  u.PutUserSettingIfUnset("isMenuOpen", vxjson::JSONValue(false));
  EXPECT_EQ(u.UserSettings.Get("isMenuOpen"), vxjson::JSONValue(true));
  EXPECT_FALSE(u.GetRequirePasswordChange());
  u.SetRequirePasswordChange(true);
  EXPECT_TRUE(u.GetRequirePasswordChange());

  EXPECT_FALSE(u.ClearPasswordLockoutFields());
  u.PwCurrentStrikes = 3;
  // The return value says whether anything was reset, which lets a caller skip the write when the
  // record was already clear.
  EXPECT_TRUE(u.ClearPasswordLockoutFields());
  EXPECT_EQ(u.PwCurrentStrikes, 0);
  u.TotpSecret = "secret";
  u.Reset2FAEnrollment();
  EXPECT_EQ(u.TotpSecret, "");
  EXPECT_EQ(u.UserSettings.Get("2fa.is_enrolled"), vxjson::JSONValue(false));

  // Single-sensor texts of the built-in roles.
  EXPECT_EQ(GlobalEditor(true).DisplayName, "");
  EXPECT_EQ(GlobalViewer(true).Description, "Provides read access to the sensor.");
  EXPECT_EQ(GeneratePredefinedRoles(false).size(), 5u);
}

// Each store case runs once per backend, so SQL passed to Count or QueryRow must be valid in both
// dialects. BackendName supplies the suffix that tells the two runs apart.
INSTANTIATE_TEST_SUITE_P(Backends, UserStore, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::userdb
