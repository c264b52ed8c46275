// Roles, organisations and organisation membership.
#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "security/datastore/userdb/internal.h"

namespace tavrin::security::datastore::userdb {

// Fills the fields shown to readers after a row is loaded. Ids 1 to 5 are the built-in roles:
// their display name and description come from the generated list, so a description stored for
// them in the table is overridden on read. A role with another id shows its stored name as display
// name.
void ApplyRoleReadRule(Role& role, bool single_sensor_mode) {
  logctl::AdminDB.Devf("Role.AfterFind(): START");
  if (role.ID >= 1 && role.ID <= 5) {
    // Ids start at 1 and the list at 0, so role 3 takes entry 2. The list must therefore keep at
    // least five entries in id order.
    Role builtin = GeneratePredefinedRoles(single_sensor_mode)[static_cast<size_t>(role.ID - 1)];
    role.DisplayName = builtin.DisplayName;
    role.Description = builtin.Description;
  } else {
    role.DisplayName = role.Name;
  }
}

// Shared loader behind the role queries. The condition is pasted into the SQL as text, so values
// belong in args behind ? marks; an empty condition selects the whole table. Rows with deleted_at
// set are returned too, since nothing here filters them.
util::Result<std::vector<Role>> LoadRoles(Session& s, std::string_view where, const sql::Args& args) {
  std::string q =
      "SELECT id, created_at, updated_at, deleted_at, name, description, type, permission_actions FROM roles";
  if (!where.empty()) q += " WHERE " + std::string(where);
  q += " ORDER BY id";
  auto rows = s.db.QueryRC(q, args);
  if (!rows) return util::Fail(rows.error());
  std::vector<Role> roles;
  while (rows->Next()) {
    Role r;
    sql::Value created, updated, deleted;
    std::optional<std::string> name, description, type, actions;
    // Scan fills its targets by position, so this list must keep the order of the SELECT columns.
    // The optionals take NULL, which becomes an empty string below.
    if (auto st = rows->Scan(r.ID, created, updated, deleted, name, description, type, actions); !st)
      return util::Fail(st.error());
    // Each result has two layers: the outer one reports a value that could not be read, the inner
    // one is empty for NULL. A NULL creation or update time becomes the zero TimePoint, while
    // DeletedAt stays optional.
    auto c = ScanTime(created), u = ScanTime(updated), d = ScanTime(deleted);
    if (!c || !u || !d) return util::Fail(!c ? c.error() : !u ? u.error() : d.error());
    r.CreatedAt = c->value_or(TimePoint{});
    r.UpdatedAt = u->value_or(TimePoint{});
    r.DeletedAt = *d;
    r.Name = name.value_or("");
    r.Description = description.value_or("");
    r.Type = type.value_or("");
    r.PermissionActions = actions.value_or("");
    ApplyRoleReadRule(r, s.single_sensor_mode);
    roles.push_back(std::move(r));
  }
  // The loop also ends when reading breaks off, so without this check a partial list would pass
  // for a complete one.
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return roles;
}

namespace {

// Runs LoadRoles inside a read transaction. The callback can return only a status, so the roles
// leave it through the captured vector.
util::Result<std::vector<Role>> ReadRoles(Repository& repo, std::string_view where, const sql::Args& args) {
  std::vector<Role> roles;
  auto st = sql::RunInReadTx(repo.DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Repository::Internals::NewSession(repo, tx);
    auto found = LoadRoles(s, where, args);
    if (!found) return util::Fail(found.error());
    roles = std::move(*found);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return roles;
}

// The zero TimePoint counts as unset and is replaced by the current time; another value is stored
// as given.
sql::Value TimeOrNow(TimePoint t) { return sql::Value(TimeText(t == TimePoint{} ? Now() : t)); }

// Takes the general database interface, so CreateRole can pass the plain connection and
// CreateOrUpdateRoles its open transaction.
util::Status InsertRole(sql::DBAccess& db, const Role& role) {
  if (role.ID == 0) {
    // The database assigns the id (a sequence on PostgreSQL, which an
    // explicit id would not advance).
    auto r = db.ExecRC(
        "INSERT INTO roles (created_at, updated_at, name, description, type, permission_actions) VALUES (?, ?, ?, ?, "
        "?, ?)",
        {TimeOrNow(role.CreatedAt), TimeOrNow(role.UpdatedAt), role.Name, role.Description, role.Type,
         role.PermissionActions});
    if (!r) return util::Fail(r.error());
    return util::Ok();
  }
  auto r = db.ExecRC(
      "INSERT INTO roles (id, created_at, updated_at, name, description, type, permission_actions) VALUES (?, ?, ?, ?, "
      "?, ?, ?)",
      {role.ID, TimeOrNow(role.CreatedAt), TimeOrNow(role.UpdatedAt), role.Name, role.Description, role.Type,
       role.PermissionActions});
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

}  // namespace

util::Status Repository::CreateRole(Role role) {
  auto r = InsertRole(DB(), role);
  if (!r) return util::Fail(TranslateInsertError(r.error(), "err creating role"));
  return util::Ok();
}

// Upserts by id in one transaction: each role is first tried as an UPDATE and inserted when no row
// matched. The commit comes after the last role, so an error on the way returns before it.
util::Status Repository::CreateOrUpdateRoles(const std::vector<Role>& roles) {
  logctl::AdminDB.Devf("CreateOrUpdateRoles(): roles=%v", roles.size());
  return sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    for (const auto& role : roles) {
      // Every listed column is overwritten, empty values included, unlike in UpdateRoles.
      // created_at is left out, so an existing row keeps its own.
      auto r = tx.ExecRC(
          "UPDATE roles SET updated_at = ?, name = ?, description = ?, type = ?, permission_actions = ? WHERE id = ?",
          {TimeText(Now()), role.Name, role.Description, role.Type, role.PermissionActions, role.ID});
      if (!r) return util::Fail(r.error());
      if (r->rows_affected == 0)
        if (auto st = InsertRole(tx, role); !st) return st;
    }
    return tx.CommitRC();
  });
}

// Updates only the fields that are filled in, except for the description, which is written even
// when empty. An id without a row ends the whole batch with ErrRecordNotFound before the commit.
util::Status Repository::UpdateRoles(const std::vector<Role>& roles) {
  return sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    for (const auto& role : roles) {
      std::string set = "updated_at = ?";
      sql::Args args{TimeText(Now())};
      // Adds the column text and its argument together, so marks and values stay aligned. A role
      // with only a name gives "updated_at = ?, name = ?" with the time and the name as arguments.
      auto add = [&](const char* column, const std::string& v) {
        if (v.empty()) return;
        set += std::string(", ") + column + " = ?";
        args.push_back(v);
      };
      add("name", role.Name);
      add("description", role.Description);
      add("type", role.Type);
      add("permission_actions", role.PermissionActions);
      // The id goes in last because its mark stands in the WHERE clause, after the SET marks.
      args.push_back(role.ID);
      auto r = tx.ExecRC("UPDATE roles SET " + set + " WHERE id = ?", args);
      if (!r) return util::Fail(r.error());
      if (r->rows_affected == 0) return util::Fail(ErrRecordNotFound);
      // An empty description clears the stored one.
      if (role.Description.empty())
        if (auto c = tx.ExecRC("UPDATE roles SET description = '' WHERE id = ?", {role.ID}); !c)
          return util::Fail(c.error());
    }
    return tx.CommitRC();
  });
}

// Removes the rows outright instead of setting deleted_at. A role that no longer exists is not an
// error, as the affected row count is not looked at.
util::Status Repository::DeleteRoles(const std::vector<Role>& roles) {
  return sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    // The links go with the role: a later role given the same id must not
    // reach the old role's holders.
    for (const auto& role : roles)
      for (const char* q : {"DELETE FROM user_roles WHERE role_id = ?", "DELETE FROM roles WHERE id = ?"})
        if (auto r = tx.ExecRC(q, {role.ID}); !r) return util::Fail(r.error());
    return tx.CommitRC();
  });
}

util::Result<std::vector<Role>> Repository::FindRolesByNames(const std::vector<std::string>& names) {
  // Without names the condition would read "IN ()", which PostgreSQL rejects.
  if (names.empty()) return std::vector<Role>{};
  std::string marks;
  sql::Args args;
  for (const auto& n : names) {
    // Builds one mark per name, so two names give "?, ?". The result follows the ids, not the
    // order of the names; unknown names are simply absent and a repeated name yields no extra row.
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(n);
  }
  return ReadRoles(*this, "name IN (" + marks + ")", args);
}

util::Result<std::optional<Role>> Repository::FindRoleByName(const std::string& name) {
  auto roles = ReadRoles(*this, "name = ?", {name});
  if (!roles) return util::Fail(roles.error());
  // No match is an empty optional rather than an error. Should several roles share the name, the
  // one with the lowest id is returned.
  if (roles->empty()) return std::optional<Role>();
  return std::optional<Role>(std::move(roles->front()));
}

util::Result<std::vector<Role>> Repository::FindRoles() { return ReadRoles(*this, "", {}); }

// ---- organisations ----

util::Status Repository::CreateTenant(const std::string& tenant_id, const std::string& name,
                                      const std::string& description) {
  auto r = DB().ExecRC("INSERT INTO tenants (tenant_id, name, description) VALUES (?, ?, ?)",
                       {tenant_id, name, description});
  if (!r) return util::Fail(TranslateInsertError(r.error(), "err creating tenant"));
  return util::Ok();
}

util::Result<Tenant> Repository::FindTenantByID(const std::string& tenant_id) {
  Tenant t;
  std::optional<std::string> name, description;
  auto st = DB().QueryRow("SELECT tenant_id, name, description FROM tenants WHERE tenant_id = ? LIMIT 1", {tenant_id})
                .Scan(t.TenantID, name, description);
  // A missing tenant is reported as domain::ErrNotFound here, whereas UpdateTenant and
  // DeleteTenantByID report ErrRecordNotFound, so callers must test for the right one.
  if (!st) return util::Fail(st.error().Is(sql::ErrNoRows) ? domain::ErrNotFound : st.error());
  t.Name = name.value_or("");
  t.Description = description.value_or("");
  return t;
}

util::Result<std::vector<Tenant>> Repository::FindTenants() {
  auto rows = DB().QueryRC("SELECT tenant_id, name, description FROM tenants ORDER BY tenant_id");
  if (!rows) return util::Fail(rows.error());
  std::vector<Tenant> out;
  while (rows->Next()) {
    Tenant t;
    std::optional<std::string> name, description;
    if (auto st = rows->Scan(t.TenantID, name, description); !st) return util::Fail(st.error());
    t.Name = name.value_or("");
    t.Description = description.value_or("");
    out.push_back(std::move(t));
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// Writes both fields as given, so an empty name or description replaces the stored one.
util::Status Repository::UpdateTenant(const std::string& tenant_id, const std::string& name,
                                      const std::string& description) {
  auto r =
      DB().ExecRC("UPDATE tenants SET name = ?, description = ? WHERE tenant_id = ?", {name, description, tenant_id});
  if (!r) return util::Fail(r.error());
  if (r->rows_affected == 0) return util::Fail(ErrRecordNotFound);
  return util::Ok();
}

// Deletes only the tenant's own row. The membership rows are removed separately, by
// RemoveTenantFromUsers.
util::Status Repository::DeleteTenantByID(const std::string& tenant_id) {
  if (tenant_id.empty()) return util::Fail(ErrEmptyTenantID);
  auto r = DB().ExecRC("DELETE FROM tenants WHERE tenant_id = ?", {tenant_id});
  if (!r) return util::Fail(r.error());
  if (r->rows_affected == 0) return util::Fail(ErrRecordNotFound);
  return util::Ok();
}

// ---- membership ----

util::Result<std::vector<std::string>> Repository::FindTenantUsers(const std::string& tenant_id) {
  // The ids come back in no fixed order, and a tenant without members gives an empty list, not an
  // error.
  auto rows = DB().QueryRC("SELECT user_id FROM tenant_user_indices WHERE tenant_id = ?", {tenant_id});
  if (!rows) return util::Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return util::Fail(st.error());
    out.push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// Replaces the whole member list: afterwards the tenant has exactly the given users, and an empty
// list leaves it with none.
util::Status Repository::SaveTenantUsers(const std::string& tenant_id, const std::vector<std::string>& user_ids) {
  return sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    // The old rows must go first, since a user who stays a member would otherwise collide with the
    // unique (user_id, tenant_id) index. An id listed twice still collides, and the call then
    // fails before the commit.
    if (auto r = tx.ExecRC("DELETE FROM tenant_user_indices WHERE tenant_id = ?", {tenant_id}); !r)
      return util::Fail(r.error());
    for (const auto& id : user_ids)
      if (auto r = tx.ExecRC("INSERT INTO tenant_user_indices (user_id, tenant_id) VALUES (?, ?)", {id, tenant_id}); !r)
        return util::Fail(r.error());
    return tx.CommitRC();
  });
}

util::Status Repository::RemoveTenantFromUsers(const std::string& tenant_id) {
  return sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC("DELETE FROM tenant_user_indices WHERE tenant_id = ?", {tenant_id}); !r)
      return util::Fail(util::Errorf("failed to delete from TenantUserIndex: %w", r.error()));
    return tx.CommitRC();
  });
}

}  // namespace tavrin::security::datastore::userdb
