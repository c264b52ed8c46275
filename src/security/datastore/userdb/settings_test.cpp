/*
 * Drives the user store through its public calls on a SQLite and a PostgreSQL backend, then
 * compares the tables, read with plain SQL, with the running settings. The shared fixture supplies
 * the store, the database handle, the settings object and a fake sensor database. Several tests
 * change rows or tables behind the store's back to reach states that its own calls would not
 * produce. Some also replace the settings object or reopen the store halfway, and there the order
 * of steps matters. Besides settings, the cases cover identity providers, OAuth2 clients, roles,
 * organisations and the reporting of failures.
 */
#include "domain/errors.h"
#include "lib/vxexception/vxexception.h"
#include "security/datastore/userdb/testsupport/storetest.h"

namespace tavrin::security::datastore::userdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using SettingsStore = StoreTest;

// Looks at the table and the running settings separately, because an update writes the first and
// merges into the second only after the commit.
TEST_P(SettingsStore, OnlySetKeysAreStoredAndSecretsAreSealed) {
  serversettings::PropertySet banner;
  banner.BannerTitle.SetValue("Authorised use only");
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, banner));
  // One property set, one row: unset properties are not written out with their defaults.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings"), 1);
  // The flag is bound as a parameter so that the same statement suits both backends.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings WHERE key = 'banner_title' AND is_public = ?", {true}), 1);
  EXPECT_EQ(settings_->Get()->BannerTitle.Value(), "Authorised use only");
  EXPECT_EQ(Store().GetPublicServerSettings().Get("banner_title"), vxjson::JSONValue("Authorised use only"));

  serversettings::PropertySet secret;
  secret.SlackNotificationWebhookURL.SetValue("https://hooks.example/T000/B000/XXXX");
  // Set to empty on purpose. A value that was set to empty must stay distinct from one never set,
  // which the HasValue check after the restart confirms.
  secret.TacacsPlusSocketAddress.SetValue("");
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, secret));
  std::string at_rest;
  ASSERT_TRUE(
      db_->QueryRow("SELECT value FROM server_settings WHERE key = 'slack_notification_webhook_url'").Scan(at_rest));
  // The getter returns clear text, so only the raw row can show that the value was sealed.
  EXPECT_TRUE(at_rest.starts_with("aes256:")) << at_rest;
  EXPECT_EQ(at_rest.find("hooks.example"), std::string::npos);

  // After a restart the values read back as they were set.
  Restart();
  auto now = settings_->Get();
  EXPECT_EQ(now->SlackNotificationWebhookURL.Value(), "https://hooks.example/T000/B000/XXXX");
  EXPECT_EQ(now->BannerTitle.Value(), "Authorised use only");
  EXPECT_TRUE(now->TacacsPlusSocketAddress.HasValue());
  EXPECT_EQ(now->TacacsPlusSocketAddress.Value(), "");

  // A soft-deleted row is invisible: setting the key again makes a new row.
  ASSERT_TRUE(db_->ExecRC("UPDATE server_settings SET deleted_at = ? WHERE key = 'banner_title'",
                          {std::string("2026-01-01 00:00:00.000000")}));
  // Takes the insert path of UpsertServerSettingRow: the lookup passes over the deleted row, which
  // must then be removed before the insert can succeed.
  banner.BannerTitle.SetValue("Second");
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, banner));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings WHERE key = 'banner_title' AND deleted_at IS NULL"), 1);
}

// One secret that cannot be opened must not stop the rest from loading. ReadAll skips that row, so
// the webhook reads as empty while the banner from the same write is kept.
TEST_P(SettingsStore, AStoredSecretThatDoesNotOpenIsLeftOut) {
  serversettings::PropertySet secret;
  secret.SlackNotificationWebhookURL.SetValue("https://hooks.example/one");
  secret.BannerTitle.SetValue("kept");
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, secret));
  // Sealed under another key, as after a lost secrets file.
  auto key = domain::GenerateAES256Key();
  // A crypter with a fresh key seals in the usual form, so the failure comes from opening the
  // value and not from its shape.
  auto other = domain::NewCrypterWithKey(*key);
  auto sealed = (*other)->EncryptString("https://hooks.example/two");
  ASSERT_TRUE(
      db_->ExecRC("UPDATE server_settings SET value = ? WHERE key = 'slack_notification_webhook_url'", {*sealed}));
  // The running settings still hold the first address; only a restart makes the store read the
  // altered row.
  Restart();
  EXPECT_EQ(settings_->Get()->SlackNotificationWebhookURL.Value(), "");
  EXPECT_EQ(settings_->Get()->BannerTitle.Value(), "kept");
}

// The three users stand for the cases that the reset query has to tell apart: enrolled with their
// own switch off, enrolled with it on, and not enrolled.
TEST_P(SettingsStore, SwitchingTwoFactorOffResetsOnlyTheGloballyEnrolled) {
  User global = Create(LocalUser("globally"));
  User own = Create(LocalUser("ownchoice"));
  User none = Create(LocalUser("notenrolled"));
  for (auto [u, enabled] : {std::pair{&global, false}, std::pair{&own, true}}) {
    User change;
    change.ID = u->ID;
    change.TotpSecret = "JBFHX9CSUMMI2IFV";
    change.PutUserSetting("2fa.is_enrolled", vxjson::JSONValue(true));
    change.PutUserSetting("2fa.enabled", vxjson::JSONValue(enabled));
    ASSERT_TRUE(Store().UpdateUser(change));
  }
  // A set without the key resets nobody.
  serversettings::PropertySet other;
  other.BannerTitle.SetValue("x");
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, other));
  // With "2fa.enabled" absent from the written rows, the switch must not be taken as off.
  EXPECT_EQ(Store().FindUserByID(global.ID)->TotpSecret, "JBFHX9CSUMMI2IFV");

  serversettings::PropertySet off;
  // This is the server-wide "2fa.enabled" in server_settings. The users' own setting has the same
  // key but lives in user_settings, where the reset query reads it.
  off.Login2faEnabled.SetValue(false);
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, off));
  User g = *Store().FindUserByID(global.ID);
  // A reset clears the secret as well as the enrolment flag; clearing only one would leave the two
  // at odds.
  EXPECT_EQ(g.TotpSecret, "");
  EXPECT_EQ(g.UserSettings.Get("2fa.is_enrolled"), vxjson::JSONValue(false));
  User o = *Store().FindUserByID(own.ID);
  // This user's own "2fa.enabled" is 'true', so the query does not match and both the secret and
  // the flag survive.
  EXPECT_EQ(o.TotpSecret, "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(o.UserSettings.Get("2fa.is_enrolled"), vxjson::JSONValue(true));
  EXPECT_EQ(Store().FindUserByID(none.ID)->UserSettings.Get("2fa.is_enrolled"), vxjson::JSONValue(false));
}

// Takes the switch through on, a refused off and an accepted off. The session records must survive
// the first two and be gone after the third.
TEST_P(SettingsStore, OrganisationSwitchAndAFailedSwitchChangesNothing) {
  ASSERT_TRUE(Store().AddLastSessionTenantID("u1", "org1"));
  ASSERT_TRUE(Store().AddLastSessionTenantID("u1", "org2"));
  ASSERT_TRUE(Store().AddLastSessionTenantID("u2", "org2"));
  // The second call for u1 replaced "org1" with "org2", which is why three calls leave two rows.
  // The bool tells found from not found, so an unknown user is an ordinary answer and not an
  // error.
  EXPECT_EQ(Store().FindLastSessionTenantID("u1"), (std::pair<std::string, bool>{"org2", true}));
  EXPECT_EQ(Store().FindLastSessionTenantID("nobody"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_session_records"), 2);
  EXPECT_EQ(StatusOf(Store().AddLastSessionTenantID("", "org1").error()), 400);

  serversettings::PropertySet on;
  on.MultipleOrgEnable.SetValue(true);
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, on));
  // Switching on leaves the records alone; WriteChanged deletes them only on the way to off.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_session_records"), 2);

  // The sensor database refuses the switch: nothing is stored, and the
  // running settings stay as they were.
  sensor_db_.With([](auto& s) { s.tenancy_error = util::Error("sensor database busy"); });
  serversettings::PropertySet off;
  off.MultipleOrgEnable.SetValue(false);
  // The banner is there as a witness. WriteChanged upserts all rows before it asks the sensor
  // database, so finding no banner row afterwards proves the rollback.
  off.BannerTitle.SetValue("not stored");
  auto st = Store().UpdateServerSettings(nullptr, off);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("sensor database busy"));
  // The records had already been deleted inside the transaction when the refusal came; a count of
  // 2 shows that the rollback restored them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_session_records"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings WHERE key = 'banner_title'"), 0);
  // The merge into the running settings follows the commit, so the earlier true still stands.
  EXPECT_TRUE(settings_->Get()->MultipleOrgEnable.Value());
  EXPECT_FALSE(settings_->Get()->BannerTitle.HasValue());

  sensor_db_.With([](auto& s) { s.tenancy_error.reset(); });
  // The same set goes through unchanged once the sensor database agrees, so a refused update
  // leaves nothing behind that blocks a retry.
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, off));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_session_records"), 0);
  // The refused attempt is recorded too, hence DisableMultiOrg twice.
  EXPECT_THAT(sensor_db_.With([](auto& s) { return s.tenancy_calls; }),
              ElementsAre("EnableMultiOrg", "DisableMultiOrg", "DisableMultiOrg"));

  ASSERT_TRUE(Store().AddLastSessionTenantID("u3", "org3"));
  // Deletes by organisation and returns the users whose records went, so the result names "u3" and
  // not "org3".
  auto gone = Store().DeleteUserSessionRecord("org3");
  ASSERT_TRUE(gone);
  EXPECT_THAT(*gone, ElementsAre("u3"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_session_records"), 0);
}

// Runs the migration once per case against values placed directly in the running settings, which
// is where it looks for them.
TEST_P(SettingsStore, OutdatedSettingsAreBroughtIntoRangeAtStart) {
  struct Case {
    std::string name;
    // An empty optional leaves the property unset, so its default applies. The expectations show
    // those defaults: 60 for the expiry, 6 for the attempts and 15 for the lockout.
    std::optional<int64_t> expire_days;
    std::optional<bool> brute_force;
    std::optional<int64_t> attempts, lockout;
    int64_t want_expire, want_attempts, want_lockout;
  };
  // The values sit on and beyond the limits: 90 and 1440 are still valid and stay, while 120, 50
  // and 2 are out of range and go to the defaults. With the protection off, the same 50 is kept.
  const std::vector<Case> cases = {
      {"expire above 90", 120, std::nullopt, std::nullopt, std::nullopt, 60, 6, 15},
      {"expire 90 stays", 90, std::nullopt, std::nullopt, std::nullopt, 90, 6, 15},
      {"protection off keeps attempts", std::nullopt, false, 50, std::nullopt, 60, 50, 15},
      {"protection on corrects", std::nullopt, true, 50, 2, 60, 6, 15},
      {"lockout 1440 stays", std::nullopt, true, 10, 1440, 60, 10, 1440},
  };
  for (const auto& c : cases) {
    serversettings::PropertySet stored;
    if (c.expire_days) stored.ExpirePwDays.SetValue(*c.expire_days);
    if (c.brute_force) stored.LoginBruteForceEnable.SetValue(*c.brute_force);
    if (c.attempts) stored.LoginBruteForceMaxAttempts.SetValue(*c.attempts);
    if (c.lockout) stored.LoginBruteForceLockout.SetValue(*c.lockout);
    // Written as an earlier version left them, past today's checks.
    settings_->Merge(nullptr, stored, false);
    ASSERT_TRUE(Store().MigrateServerSettings()) << c.name;
    auto now = settings_->Get();
    EXPECT_EQ(now->ExpirePwDays.Value(), c.want_expire) << c.name;
    EXPECT_EQ(now->LoginBruteForceMaxAttempts.Value(), c.want_attempts) << c.name;
    EXPECT_EQ(now->LoginBruteForceLockout.Value(), c.want_lockout) << c.name;
    // Keeps one case's values from reaching the next. It does not touch the table, whose rows the
    // count after the loop relies on.
    settings_->ResetValuesToDefault();
  }
  // Only the first case corrects the expiry, from 120 to 60. The cases after it write no expiry,
  // so its single row remains.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings WHERE key = 'expire_pw.days' AND value = '60'"), 1);
}

// Follows one provider through creation, a repeated save, an update and its deletion, with the
// linked tables checked along the way.
TEST_P(SettingsStore, ProvidersWithTheirSettingsAndMappings) {
  AuthProvider ldap;
  ldap.ID = "ldap";
  ldap.Name = "LDAP";
  ldap.Description = "Directory";
  ldap.Type = "ldap";
  ldap.Settings = vxjson::JSONObject{{"ldap.enable", vxjson::JSONValue(true)}};
  ldap.RoleMappings = {RoleMapping{.TavrinRole = "global_admin", .ProviderRole = "cn=admins"},
                       RoleMapping{.TavrinRole = "global_viewer", .ProviderRole = "cn=staff"}};
  ASSERT_TRUE(Store().CreateOrUpdateAuthProvider(ldap));
  // Saved again: the settings row and the link are kept, not doubled.
  ldap.RoleMappings.clear();
  // Saved this time without mappings, yet the check below still finds both.
  // CreateOrUpdateAuthProvider does not remove mappings missing from its argument, whereas
  // UpdateAuthProvider does.
  ASSERT_TRUE(Store().CreateOrUpdateAuthProvider(ldap));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings WHERE key = 'ldap.enable'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_provider_server_settings"), 1);

  auto all = Store().GetAuthProviders();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  const AuthProvider& got = (*all)[0];
  EXPECT_EQ(got.Name, "LDAP");
  EXPECT_EQ(got.Settings.Get("ldap.enable"), vxjson::JSONValue(true));
  ASSERT_EQ(got.RoleMappings.size(), 2u);
  // The mappings were given without an id, so the store must have assigned one.
  EXPECT_FALSE(got.RoleMappings[0].ID.empty());

  // The update makes the mappings exactly the given ones.
  AuthProvider change = got;
  change.Description = "";
  // Keeps the second mapping with its id, leaves out the first and adds one without an id, so a
  // single call covers keeping, dropping and creating.
  change.RoleMappings = {got.RoleMappings[1], RoleMapping{.TavrinRole = "global_editor", .ProviderRole = "cn=ops"}};
  ASSERT_TRUE(Store().UpdateAuthProvider(change));
  auto after = Store().GetAuthProviders();
  ASSERT_TRUE(after);
  std::vector<std::string> roles;
  for (const auto& m : (*after)[0].RoleMappings) roles.push_back(m.ProviderRole);
  // The order of the mappings is not part of what is promised, so they are compared as a set.
  EXPECT_THAT(roles, UnorderedElementsAre("cn=staff", "cn=ops"));
  EXPECT_EQ((*after)[0].Description, "");
  // The dropped mapping is unlinked, not deleted: its row stays behind with a null provider id.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM role_mappings WHERE auth_provider_id IS NULL"), 1);

  AuthProvider ghost;
  ghost.ID = "radius";
  // An update never creates a provider; an unknown id gives 404.
  auto st = Store().UpdateAuthProvider(ghost);
  ASSERT_FALSE(st);
  EXPECT_EQ(StatusOf(st.error()), 404);

  ASSERT_TRUE(Store().DeleteAuthProvider(change));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_providers"), 0);
  // Filters on the provider id, so it shows that no mapping still points to the deleted provider,
  // not that the mapping rows are gone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM role_mappings WHERE auth_provider_id = 'ldap'"), 0);

  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, [] {
    serversettings::PropertySet p;
    p.SamlIdp1Name.SetValue("idp");
    return p;
  }()));
  ASSERT_TRUE(Store().ClearSAMLSettings());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_settings WHERE key LIKE 'saml.%'"), 0);
}

// Tenants and owners overlap crosswise: t1 holds c1 and c3, while u1 owns c1 and c2. A lookup by
// the wrong column would therefore return a different pair.
TEST_P(SettingsStore, Oauth2Clients) {
  for (auto [id, tenant, user] :
       {std::tuple{"c1", "t1", "u1"}, std::tuple{"c2", "t2", "u1"}, std::tuple{"c3", "t1", "u2"}}) {
    Oauth2Client c{.ID = id,
                   .Name = id,
                   .TenantID = tenant,
                   .Secret = "the-real-secret",
                   .Domain = "https://app.example",
                   .UserID = user};
    ASSERT_TRUE(Store().CreateOauth2Client(c));
  }
  // Only the id is filled in, which is enough to cause the conflict.
  Oauth2Client dup{.ID = "c1"};
  EXPECT_EQ(StatusOf(Store().CreateOauth2Client(dup).error()), 409);
  auto c1 = Store().GetOauth2ClientByID("c1");
  // The first test asks whether the call succeeded, the second whether it found a client.
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ((*c1)->Secret, "oauth-client-secret-c1");  // the key, never the secret itself
  EXPECT_EQ((*c1)->SecretKey(), "oauth-client-secret-c1");
  // An unknown id is a failure, but an empty id succeeds without a client, so callers have to
  // handle both.
  EXPECT_FALSE(Store().GetOauth2ClientByID("none"));
  EXPECT_FALSE(Store().GetOauth2ClientByID("")->has_value());

  auto ids = [](const util::Result<std::vector<Oauth2Client>>& r) {
    std::vector<std::string> out;
    for (const auto& c : *r) out.push_back(c.ID);
    return out;
  };
  // A given user decides alone: c2 is returned for u1 although it belongs to t2, and c3 is not
  // although it belongs to t1. The tenant filters only when the user is empty, and with both empty
  // all three clients come back.
  EXPECT_THAT(ids(Store().FindOauth2Clients("t1", "u1")), ElementsAre("c1", "c2"));
  EXPECT_THAT(ids(Store().FindOauth2Clients("t1", "")), ElementsAre("c1", "c3"));
  EXPECT_EQ(Store().FindOauth2Clients("", "")->size(), 3u);

  // The client exists but belongs to u2. A wrong owner gets the same error as a missing record,
  // and the row stays.
  auto wrong_owner = Store().DeleteOauth2Client("c3", "u1");
  ASSERT_FALSE(wrong_owner);
  EXPECT_TRUE(wrong_owner.error().Is(ErrRecordNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth2_clients"), 3);
  EXPECT_TRUE(Store().DeleteOauth2Client("c3", "u2"));
  EXPECT_TRUE(Store().DeleteOauth2Client("", "").error().Is(ErrEmptyOauth2ClientID));
}

TEST_P(SettingsStore, RolesAndOrganisations) {
  Role a{.Name = "auditors", .Description = "reads logs", .Type = "custom", .PermissionActions = "get_audit_log"};
  ASSERT_TRUE(Store().CreateRole(a));
  // Unwraps the result and then the role inside it. Reading the role back supplies the id that the
  // following updates need.
  Role stored = **Store().FindRoleByName("auditors");
  // An unknown id fails the whole list, the valid role before it included.
  Role rename = stored;
  rename.Name = "renamed";
  Role ghost{.ID = 4242, .Name = "ghost"};
  auto st = Store().UpdateRoles({rename, ghost});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRecordNotFound));
  // The old name can still be found, so the rename that came first in the list was undone.
  EXPECT_TRUE(Store().FindRoleByName("auditors")->has_value());
  // An empty description clears it; an empty name keeps the stored one.
  Role clear{.ID = stored.ID};
  ASSERT_TRUE(Store().UpdateRole(clear));
  Role after = **Store().FindRoleByName("auditors");
  EXPECT_EQ(after.Description, "");
  // The argument left this field empty too, yet the stored actions stay; of the values checked
  // here only the description is cleared.
  EXPECT_EQ(after.PermissionActions, "get_audit_log");
  EXPECT_FALSE(Store().FindRoleByName("nobody")->has_value());
  // This test never creates global_admin, so the count of 2 relies on the setup providing it.
  EXPECT_EQ(Store().FindRolesByNames({"auditors", "global_admin"})->size(), 2u);
  // Unlike UpdateRoles, the delete accepts an unknown role: the ghost does not fail the call.
  ASSERT_TRUE(Store().DeleteRoles({after, ghost}));
  EXPECT_FALSE(Store().FindRoleByName("auditors")->has_value());

  ASSERT_TRUE(Store().CreateTenant("org1", "Org One", "first"));
  EXPECT_EQ(StatusOf(Store().CreateTenant("org1", "again", "").error()), 409);
  // Here an empty name is written as given, unlike in UpdateRole, which keeps the stored one.
  ASSERT_TRUE(Store().UpdateTenant("org1", "", ""));
  EXPECT_EQ(Store().FindTenantByID("org1")->Name, "");
  // The error depends on the call: an update of an unknown organisation gives ErrRecordNotFound, a
  // lookup gives domain::ErrNotFound, and a delete with an empty id has an error of its own.
  EXPECT_TRUE(Store().UpdateTenant("org9", "x", "y").error().Is(ErrRecordNotFound));
  EXPECT_TRUE(Store().FindTenantByID("org9").error().Is(domain::ErrNotFound));
  EXPECT_TRUE(Store().DeleteTenantByID("").error().Is(ErrEmptyTenantID));
  // One is org1; the other was there before this test created anything.
  EXPECT_EQ(Store().FindTenants()->size(), 2u);

  ASSERT_TRUE(Store().SaveTenantUsers("org1", {"u1", "u2"}));
  // Saving replaces the whole list instead of adding to it, so u1 drops out.
  ASSERT_TRUE(Store().SaveTenantUsers("org1", {"u2"}));
  EXPECT_THAT(*Store().FindTenantUsers("org1"), ElementsAre("u2"));
  ASSERT_TRUE(Store().RemoveTenantFromUsers("org1"));
  EXPECT_TRUE(Store().FindTenantUsers("org1")->empty());
  ASSERT_TRUE(Store().DeleteTenantByID("org1"));
  // A second delete is reported as not found and does not pass as a success.
  EXPECT_TRUE(Store().DeleteTenantByID("org1").error().Is(ErrRecordNotFound));
}

TEST_P(SettingsStore, SingleSensorModeKeepsTwoRolesAndIgnoresTheSensorsOwnKeys) {
  serversettings::PropertySet ssm;
  ssm.SingleSensorModeEnable.SetValue(true);
  // Merged straight into the running settings, so the mode is on without a stored row.
  settings_->Merge(nullptr, ssm, false);
  auto roles = Store().FindRoles();
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].Description, "Provides admin access to the sensor.");
  // A stored key that the sensor itself owns is not loaded.
  ASSERT_TRUE(db_->ExecRC(
      "INSERT INTO server_settings (created_at, updated_at, key, value, value_type, is_public) VALUES (?, ?, "
      "'mode.password.strict', 'true', 6, ?)",
      {std::string("2026-01-01 00:00:00.000000"), std::string("2026-01-01 00:00:00.000000"), false}));
  settings_ = std::make_unique<serversettings::ServerSettings>();
  // The new settings object starts without the mode, which must be set again before the store is
  // reopened because LoadServerSettings passes it to the load.
  settings_->Merge(nullptr, ssm, false);
  repo_.reset();
  db_ = Reconnect();
  Store();
  // Asks whether a value was set at all, since a value equal to the default would not show that
  // the stored row was skipped.
  EXPECT_FALSE(settings_->Get()->StrictPwEnable.HasValue());
  // The start-up's own decision counts the same as the setting.
  RepositoryOptions decided = Options();
  // The settings object passed along is new and has no mode set, so the two roles found below can
  // come only from this option.
  decided.single_sensor_mode = true;
  settings_ = std::make_unique<serversettings::ServerSettings>();
  decided.settings = settings_.get();
  repo_.reset();
  auto opened = SetUpRepository(Reconnect(), false, decided);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Repository().FindRoles()->size(), 2u);

  User sys = LocalUser("admin");
  sys.Authenticator = "local";
  // For the same record the answer turns on the argument alone.
  EXPECT_TRUE(sys.IsSystemUser(true));
  EXPECT_FALSE(sys.IsSystemUser(false));
}

// Renames a table or column away to make the statements fail, then renames it back so that the
// next step starts from a working store.
TEST_P(SettingsStore, FailedWritesAndReadsAreReportedNotPassedOffAsSuccess) {
  User u = Create(LocalUser("fault"));
  u.PwCurrentStrikes = 2;
  u.ShouldUpdatePasswordLockout = true;
  u.Roles.reset();
  ASSERT_TRUE(Store().UpdateUser(u));
  AuthProvider ldap{.ID = "ldap", .Name = "LDAP", .Type = "ldap"};
  ldap.Settings = vxjson::JSONObject{{"ldap.enable", vxjson::JSONValue(true)}};

  // Tables taken away under the store: every operation reports it.
  ASSERT_TRUE(db_->ExecRC("ALTER TABLE user_settings RENAME TO user_settings_away"));
  auto st = Store().UpdateUserSettings(u.ID, vxjson::JSONObject{{"isMenuOpen", vxjson::JSONValue(true)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(StatusOf(st.error()), 500);
  ASSERT_TRUE(db_->ExecRC("ALTER TABLE user_settings_away RENAME TO user_settings"));

  ASSERT_TRUE(db_->ExecRC("ALTER TABLE server_settings RENAME TO server_settings_away"));
  st = Store().CreateOrUpdateAuthProvider(ldap);
  ASSERT_FALSE(st);
  EXPECT_EQ(StatusOf(st.error()), 500);
  // The providers table was intact, so an empty one shows that a provider and its settings are
  // saved together or not at all.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_providers"), 0);
  ASSERT_TRUE(db_->ExecRC("ALTER TABLE server_settings_away RENAME TO server_settings"));
  ASSERT_TRUE(Store().CreateOrUpdateAuthProvider(ldap));

  ASSERT_TRUE(db_->ExecRC("ALTER TABLE role_mappings RENAME TO role_mappings_away"));
  // Reads must fail as well: returning the provider with an empty mapping list would look like a
  // valid answer.
  auto providers = Store().GetAuthProviders();
  ASSERT_FALSE(providers);
  EXPECT_EQ(StatusOf(providers.error()), 500);
  ASSERT_TRUE(db_->ExecRC("ALTER TABLE role_mappings_away RENAME TO role_mappings"));

  // Only one column goes missing, which is enough to make the write of the lockout fields fail.
  ASSERT_TRUE(db_->ExecRC("ALTER TABLE users RENAME COLUMN pw_locked_out_until TO away"));
  User locked = u;
  st = Store().ClearStrikeCount(locked);
  ASSERT_FALSE(st);
  // The record still asks for the write, so the next save retries it.
  EXPECT_TRUE(locked.ShouldUpdatePasswordLockout);
  ASSERT_TRUE(db_->ExecRC("ALTER TABLE users RENAME COLUMN away TO pw_locked_out_until"));
  // Uses the same record as the failed attempt and takes the stored strikes from 2 to 0.
  ASSERT_TRUE(Store().ClearStrikeCount(locked));
  EXPECT_EQ(Store().FindUserByID(u.ID)->PwCurrentStrikes, 0);
}

// Runs each test above once per backend, so the SQL in them has to be valid for both.
INSTANTIATE_TEST_SUITE_P(Backends, SettingsStore, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::userdb
