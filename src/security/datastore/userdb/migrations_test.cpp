/*
 * Checks the schema steps by running them against real databases of both kinds. A typical test
 * migrates to an early step, inserts rows as they looked at that time, migrates the rest of the
 * way and counts what became of them. This works because each run records its steps, so the second
 * run starts where the first one stopped. Other tests cover the empty database, a repeated run and
 * a failure halfway.
 */
#include "lib/libc/crypt.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/datastore/userdb/schema.h"
#include "security/datastore/userdb/testsupport/storetest.h"
#include "testing/logcapture.h"

namespace tavrin::security::datastore::userdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pa = security::authz::permissionaction;

// Adds to the store fixture the means to stop halfway through the steps. Tests must insert old
// rows between the two runs, since the columns they use are gone afterwards.
class SchemaSteps : public StoreTest {
 protected:
  // Runs the steps up to and including `last`, as an earlier version did.
  void MigrateThrough(const std::string& last) {
    std::vector<SchemaStep> steps;
    for (const auto& s : AdminTableMigrations()) {
      steps.push_back(s);
      if (s.id == last) break;
    }
    // A misspelled id would select the whole list; this catches it before anything is run.
    ASSERT_EQ(steps.back().id, last);
    auto st = Migrate(*db_, steps);
    ASSERT_TRUE(st) << st.error().Message();
  }
  void Exec(const std::string& q, const sql::Args& args = {}) {
    // Reports the statement with the error, as a failure inside this helper would otherwise not
    // tell which insert was wrong.
    auto r = db_->ExecRC(q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().Message();
  }
  bool Postgres() const { return GetParam() == Backend::PostgreSQL; }
  bool HasColumn(const std::string& table, const std::string& column) {
    auto r = ColumnExists(*db_, db_->dialect(), table, column);
    // A failed lookup counts as a test failure and also reads as false, so it cannot pass for a
    // column that exists.
    EXPECT_TRUE(r);
    return r && *r;
  }
};

TEST_P(SchemaSteps, AnEmptyDatabaseEndsWithTheWholeSchemaInOneRun) {
  auto st = Migrate(*db_);
  ASSERT_TRUE(st) << st.error().Message();
  // One record per step in the list. Adding a step means raising this number.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM migrations"), 25);
  // The two v17_ tables belong here: v18 sets them aside and no later step drops them.
  for (const char* table : {"users", "roles", "user_roles", "tenants", "tenant_user_indices", "user_session_records",
                            "user_settings", "server_settings", "recovery_codes", "previous_passwords",
                            "username_histories", "auth_providers", "auth_provider_server_settings", "role_mappings",
                            "oauth2_clients", "group_permissions", "v17_users", "v17_permissions"}) {
    auto has = TableExists(*db_, db_->dialect(), table);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << table;
  }
  EXPECT_TRUE(HasColumn("users", "tenant_id"));
  EXPECT_TRUE(HasColumn("roles", "tenant_id"));
  EXPECT_TRUE(HasColumn("roles", "permission_for_new_groups"));
  EXPECT_FALSE(HasColumn("recovery_codes", "value"));
  EXPECT_FALSE(HasColumn("group_permissions", "is_admin"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tenants WHERE tenant_id = '' AND name = 'Default'"), 1);
  // The steps create roles only for users that already exist. The built-in ones are added when the
  // store is opened, which this test does not do.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_permissions"), 0);

  // Again: no step runs, nothing is logged for steps.
  testing::LogCapture logs;
  ASSERT_TRUE(Migrate(*db_));
  EXPECT_TRUE(logs.Matching("admin database migration").empty());
}

// Follows three users from the layout of v17 to the end: an administrator, one with mixed rights,
// and one whose authenticator has an old spelling.
TEST_P(SchemaSteps, PerUserRightsBecomeRolesAndCodesGetHashed) {
  MigrateThrough("v17");
  const std::string admin = "11111111-1111-4111-8111-111111111111", ops = "22222222-2222-4222-8222-222222222222",
                    tac = "33333333-3333-4333-8333-333333333333";
  // Only the flag 'true' makes an administrator. Both 'false' and the empty text of tac lead to a
  // role of the user's own.
  for (auto [id, name, flag, auth] : {std::tuple{admin, "root", "true", "local"},
                                      std::tuple{ops, "ops", "false", "local"}, std::tuple{tac, "tac", "", "tacacs+"}})
    Exec(
        "INSERT INTO users (id, created_at, updated_at, username, hashed_password, theme, tavrin_admin, "
        "authenticator, totp_secret) VALUES (?, '2019-03-19 10:50:00', '2019-03-19 10:50:00', ?, ?, 'dark-theme', "
        "?, ?, '')",
        {id, name, sql::Value::Bytes("$2b$10$hash"), flag, auth});
  // ops: write access to group 7, read access to group 8, and a deleted right.
  Exec("INSERT INTO permissions (sensor_group_id, is_admin, user_id) VALUES (7, ?, ?)", {true, ops});
  Exec("INSERT INTO permissions (sensor_group_id, is_admin, user_id) VALUES (8, ?, ?)", {false, ops});
  Exec(
      "INSERT INTO permissions (sensor_group_id, is_admin, user_id, deleted_at) VALUES (9, ?, ?, "
      "'2019-01-01 00:00:00')",
      {true, ops});
  Exec("INSERT INTO permissions (sensor_group_id, is_admin, user_id) VALUES (5, ?, ?)", {true, tac});
  // One live code and one deleted code, because the two databases treat the deleted one
  // differently.
  Exec("INSERT INTO recovery_codes (user_id, value) VALUES (?, 'plain-code-1')", {ops});
  Exec("INSERT INTO recovery_codes (user_id, value, deleted_at) VALUES (?, 'gone', '2019-01-01 00:00:00')", {ops});

  auto st = Migrate(*db_);
  ASSERT_TRUE(st) << st.error().Message();

  // The administrator takes no number from the count, so the other two get 1000 + 0 and 1000 + 1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE user_id = ? AND role_id = 1", {admin}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE user_id = ? AND role_id = 1000", {ops}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE user_id = ? AND role_id = 1001", {tac}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE id = 1000 AND name = 'MigrationRole0' AND type = 'custom' AND "
                  "description = ?",
                  {"This role was created during the v17 to v18 migration for user 'ops'."}),
            1);
  // Migrated roles have 'none' for new groups, and the later steps turn that into the matching
  // list of actions.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE id = 1000 AND permission_actions = ?",
                  {pa::Join(pa::PredefinedRolePermissionsNoneAction)}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_permissions WHERE role_id = 1000 AND sensor_group_id = 7 AND level = "
                  "'editor'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_permissions WHERE role_id = 1000 AND sensor_group_id = 8 AND level = "
                  "'viewer'"),
            1);
  // Two and not three: the deleted right to group 9 was not carried over.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_permissions WHERE role_id = 1000"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ? AND authenticator = 'tacacs-plus'", {tac}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 3);
  // The old table keeps its rows, so the original flags can still be looked up after the
  // migration.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM v17_users"), 3);

  std::string hash;
  ASSERT_TRUE(db_->QueryRow("SELECT hashed_value FROM recovery_codes WHERE user_id = ? AND deleted_at IS NULL", {ops})
                  .Scan(hash));
  // A bcrypt hash contains its own cost and salt. Hashing the plain code with the stored hash as
  // the setting must therefore give the same text again, while a fresh hash would differ.
  auto again = libc::Crypt("plain-code-1", hash);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, hash);
  EXPECT_FALSE(HasColumn("recovery_codes", "value"));
  // SQLite rebuilt the table from the live codes; PostgreSQL kept the
  // deleted one, without a hash.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recovery_codes"), Postgres() ? 2 : 1);

  // The store then opens on it: the built-in roles join the migrated ones,
  // and a new role gets an id above them all.
  ASSERT_TRUE(Store().CreateRole(Role{.Name = "later", .Type = "custom"}));
  // The migration used 1000 and 1001, so 1002 is the lowest id that does not clash. On PostgreSQL
  // this fails if the sequence was not moved.
  EXPECT_GE((*Store().FindRoleByName("later"))->ID, 1002);
  EXPECT_EQ(Store().FindUserByID(ops)->GlobalPermissionLevel.String(), "none");
  EXPECT_TRUE(Store().FindUserByID(admin)->IsGlobalAdmin());
}

// Starts at v18.1, where the level column exists but the old words have not been replaced yet.
TEST_P(SchemaSteps, OldSpellingsAndLevelsAreConverted) {
  MigrateThrough("v18.1");
  Exec("INSERT INTO group_permissions (sensor_group_id, level, role_id) VALUES (3, 'monitor', 1200)");
  // Local to this test, and hides the store's own type of that name.
  struct Role {
    int64_t id;
    const char* name;
    const char* type;
    const char* for_new_groups;
  };
  // One row for each kind of condition in the steps: two old words to be converted, a plain
  // 'none', and the predefined role that is matched by name as well as level.
  for (const auto& r : std::vector<Role>{{1201, "writer", "custom", "write"},
                                         {1202, "reader", "custom", "read"},
                                         {1203, "nobody", "custom", "none"},
                                         {5, "global_downloader", "predefined", "downloader"}})
    Exec("INSERT INTO roles (id, name, type, permission_for_new_groups) VALUES (?, ?, ?, ?)",
         {r.id, r.name, r.type, r.for_new_groups});
  ASSERT_TRUE(Migrate(*db_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_permissions WHERE level = 'viewer' AND role_id = 1200"), 1);
  struct Want {
    int64_t id;
    const char* for_new_groups;
    std::string actions;
  };
  // Each row checks the word and the list together. Role 1201 had 'write', which must become
  // 'editor' before the editor list can reach it.
  for (const auto& w : std::vector<Want>{{1201, "editor", pa::Join(pa::PredefinedRolePermissionsGlobalEditor)},
                                         {1202, "viewer", pa::Join(pa::PredefinedRolePermissionsGlobalReader)},
                                         {1203, "none", pa::Join(pa::PredefinedRolePermissionsNoneAction)},
                                         {5, "downloader", pa::Join(pa::PredefinedRolePermissionsGlobalDownloader)}})
    EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE id = ? AND permission_for_new_groups = ? AND "
                    "permission_actions = ?",
                    {w.id, w.for_new_groups, w.actions}),
              1)
        << w.id;
}

TEST_P(SchemaSteps, OrganisationMembershipMovesToItsOwnTable) {
  // Stops before v29.0.15, the step under test, while the tenants are still a list in users.
  MigrateThrough("v29.0.13-create-sensor");
  const std::string two = "44444444-4444-4444-8444-444444444444", none = "55555555-5555-4555-8555-555555555555";
  Exec("INSERT INTO users (id, username, authenticator, tenant_id) VALUES (?, 'two', 'local', 'a, b')", {two});
  Exec("INSERT INTO users (id, username, authenticator, tenant_id) VALUES (?, 'none', 'local', '')", {none});
  ASSERT_TRUE(Migrate(*db_));
  auto tenants = [&](const std::string& id) {
    std::vector<std::string> out;
    auto rows = db_->QueryRC("SELECT tenant_id FROM tenant_user_indices WHERE user_id = ? ORDER BY tenant_id", {id});
    // If the query fails the result stays empty, and the comparisons below then fail because they
    // expect at least one entry.
    while (rows && rows->Next()) {
      std::string t;
      EXPECT_TRUE(rows->Scan(t));
      out.push_back(t);
    }
    return out;
  };
  // The blank after the comma in 'a, b' must not end up in the second id.
  EXPECT_THAT(tenants(two), ElementsAre("a", "b"));
  EXPECT_THAT(tenants(none), ElementsAre(""));
  // The last step removes links of users that no longer exist.
  Exec("INSERT INTO tenant_user_indices (user_id, tenant_id) VALUES ('gone', 'a')");
  // Without its record the step counts as not run, so the next call runs this one step alone.
  Exec("DELETE FROM migrations WHERE id = 'v29.0.16-remove-obsolete-tenant_user_indices'");
  ASSERT_TRUE(Migrate(*db_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tenant_user_indices WHERE user_id = 'gone'"), 0);
  // The two links of the first user and the one of the second remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tenant_user_indices"), 3);
}

// The failure is placed in the third step of the second run, so that there are finished steps to
// undo. The checks then look for traces of them.
TEST_P(SchemaSteps, AFailingStepLeavesTheStoreAsItWas) {
  MigrateThrough("v17");
  const std::string id = "66666666-6666-4666-8666-666666666666";
  Exec("INSERT INTO users (id, username, authenticator, tavrin_admin) VALUES (?, 'u', 'local', 'true')", {id});
  // A code bcrypt cannot take (over 72 bytes): hashing it fails step v19.0.0.
  Exec("INSERT INTO recovery_codes (user_id, value) VALUES (?, ?)", {id, std::string(80, 'c')});
  testing::LogCapture logs;
  auto st = Migrate(*db_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to hash password"));
  // The message names the step that failed, and it appears once: the run stops there.
  EXPECT_EQ(logs.Matching("Admin database migration with ID=v19.0.0 failed").size(), 1u);
  // Steps v18 and v18.1 ran in this call and were rolled back with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM migrations"), 2);
  auto roles = TableExists(*db_, db_->dialect(), "roles");
  ASSERT_TRUE(roles);
  EXPECT_FALSE(*roles);
  // Step v18 had rebuilt users without this column, so finding it shows that table changes were
  // rolled back too, not just rows.
  EXPECT_TRUE(HasColumn("users", "tavrin_admin"));
  EXPECT_TRUE(HasColumn("recovery_codes", "value"));

  // The opening reports it as a failed query and hands out no store.
  auto opened = Open();
  // Opening runs into the same code that cannot be hashed, as the rollback left it in place.
  ASSERT_FALSE(opened);
  EXPECT_EQ(StatusOf(opened.error()), 500);
  EXPECT_THAT(opened.error().Message(), HasSubstr("The query failed"));
}

// Runs every test above once per database, since many steps take a different path on each.
INSTANTIATE_TEST_SUITE_P(Backends, SchemaSteps, ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::userdb
