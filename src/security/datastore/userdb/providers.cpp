// Authentication providers, OAuth2 clients and the organisation each user
// last worked in.
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "security/datastore/userdb/internal.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::datastore::userdb {

namespace {

// Writes one mapping under provider_id; the mapping's own AuthProviderID is not consulted, so
// saving an existing row also moves it to this provider. A mapping with an id is updated, or
// inserted under that id if no row has it. Callers pass their transaction, so a failure here stops
// the whole save.
util::Status SaveMapping(sql::DBAccess& db, const RoleMapping& m, const std::string& provider_id) {
  const std::string now = TimeText(Now());
  if (!m.ID.empty()) {
    int64_t id = 0;
    try {
      // stoll throws both for text that starts with no number and for a value out of range. Either
      // becomes an error status here, so no exception passes through the caller's transaction.
      id = std::stoll(m.ID);
    } catch (const std::exception&) {
      return util::Fail(util::Sprintf("role mapping id %q is not a number", m.ID));
    }
    auto r = db.ExecRC(
        "UPDATE role_mappings SET updated_at = ?, tavrin_role = ?, provider_role = ?, auth_provider_id = ? WHERE id = "
        "?",
        {now, m.TavrinRole, m.ProviderRole, provider_id, id});
    if (!r) return util::Fail(r.error());
    // No row affected means the id is not in the table, and the insert below then creates the row
    // with that same id.
    if (r->rows_affected > 0) return util::Ok();
    auto ins = db.ExecRC(
        "INSERT INTO role_mappings (id, created_at, updated_at, tavrin_role, provider_role, auth_provider_id) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        {id, now, now, m.TavrinRole, m.ProviderRole, provider_id});
    if (!ins) return util::Fail(ins.error());
    return util::Ok();
  }
  // A new mapping: the database assigns its id.
  auto ins = db.ExecRC(
      "INSERT INTO role_mappings (created_at, updated_at, tavrin_role, provider_role, auth_provider_id) VALUES (?, ?, "
      "?, ?, ?)",
      {now, now, m.TavrinRole, m.ProviderRole, provider_id});
  if (!ins) return util::Fail(ins.error());
  return util::Ok();
}

// Updates only and never inserts. The caller decides what a missing row means through found:
// CreateOrUpdateAuthProvider inserts it, UpdateAuthProvider reports it as not found.
util::Status UpsertProviderRow(sql::DBAccess& db, const AuthProvider& p, bool& found) {
  const std::string now = TimeText(Now());
  // updated_at is set in every case, so the SET list is valid even when all the other fields are
  // empty.
  std::string set = "updated_at = ?";
  sql::Args args{now};
  // An empty field is left out and keeps its stored value. For example, name "Corp", an empty
  // description and type "oidc" give "updated_at = ?, name = ?, type = ?" with the time, "Corp"
  // and "oidc" as arguments. Column names come from the literals below; the values are always
  // bound.
  auto add = [&](const char* column, const std::string& v) {
    if (v.empty()) return;
    set += std::string(", ") + column + " = ?";
    args.push_back(v);
  };
  add("name", p.Name);
  add("description", p.Description);
  add("type", p.Type);
  // The id goes in last because its placeholder, in the WHERE clause, comes after those of the SET
  // list.
  args.push_back(p.ID);
  auto r = db.ExecRC("UPDATE auth_providers SET " + set + " WHERE id = ?", args);
  if (!r) return util::Fail(r.error());
  found = r->rows_affected > 0;
  return util::Ok();
}

// Lists the provider's mappings in id order, without soft-deleted rows. Rows detached by
// UpdateAuthProvider have a null provider and so do not appear either.
util::Result<std::vector<RoleMapping>> MappingsOf(sql::DBAccess& db, const std::string& provider_id) {
  auto rows = db.QueryRC(
      "SELECT id, tavrin_role, provider_role, auth_provider_id FROM role_mappings WHERE auth_provider_id = ? AND "
      "deleted_at IS NULL ORDER BY id",
      {provider_id});
  if (!rows) return util::Fail(rows.error());
  std::vector<RoleMapping> out;
  while (rows->Next()) {
    RoleMapping m;
    int64_t id = 0;
    // These columns may be null; null is read as empty text.
    std::optional<std::string> tavrin, provider, owner;
    if (auto st = rows->Scan(id, tavrin, provider, owner); !st) return util::Fail(st.error());
    m.ID = std::to_string(id);
    m.TavrinRole = tavrin.value_or("");
    m.ProviderRole = provider.value_or("");
    m.AuthProviderID = owner.value_or("");
    out.push_back(std::move(m));
  }
  // The loop also ends when reading breaks off. Without this check a shortened list would pass for
  // the full one.
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

}  // namespace

// Settings are turned into text first, then everything is written in one transaction: setting
// rows, provider row, links between the two, role mappings. The links need the ids of both sides,
// which fixes that order. Settings and mappings already stored but missing from p stay attached;
// only UpdateAuthProvider detaches mappings.
util::Status Repository::CreateOrUpdateAuthProvider(AuthProvider p) {
  constexpr std::string_view ctx = "Repository.CreateOrUpdateAuthProvider";
  std::vector<ServerSetting> rows;
  if (!p.Settings.IsAbsent())
    for (const auto& [key, value] : p.Settings) {
      auto text = vxjson::ValueAsString(value);
      // A value that cannot be written as text is the caller's mistake, and is reported as a bad
      // request before the transaction starts.
      if (!text) return util::Fail(StoreError(ErrBadRequest(), ctx, text.error()));
      // The id 0 is a placeholder until the upsert below returns the real one. Whether the row is
      // public is decided by its key alone, not by the caller.
      rows.push_back({0, key, std::move(text->first), static_cast<int64_t>(text->second),
                      serversettings::PublicServerSettings().Contains(key)});
    }
  // Every write is reported: a provider whose settings were not stored must
  // not pass for configured.
  auto st = sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Internals::NewSession(*this, tx);
    for (auto& row : rows) {
      auto id = UpsertServerSettingRow(s, row);
      if (!id) return util::Fail(id.error());
      // Kept for the link rows, which refer to the setting by this id.
      row.ID = *id;
    }
    bool found = false;
    if (auto r = UpsertProviderRow(tx, p, found); !r) return r;
    // Unlike the update, the insert stores empty fields as they are, since there is no older value
    // to keep.
    if (!found) {
      const std::string now = TimeText(Now());
      if (auto r = tx.ExecRC(
              "INSERT INTO auth_providers (id, created_at, updated_at, name, description, type) VALUES (?, ?, ?, ?, "
              "?, ?)",
              {p.ID, now, now, p.Name, p.Description, p.Type});
          !r)
        return util::Fail(r.error());
    }
    // Saving the same provider again meets links that already exist; DO NOTHING lets those pass
    // instead of failing the transaction.
    for (const auto& row : rows)
      if (auto r = tx.ExecRC(
              "INSERT INTO auth_provider_server_settings (auth_provider_id, server_setting_id) VALUES (?, ?) ON "
              "CONFLICT DO NOTHING",
              {p.ID, row.ID});
          !r)
        return util::Fail(r.error());
    for (const auto& m : p.RoleMappings)
      if (auto r = SaveMapping(tx, m, p.ID); !r) return r;
    return tx.CommitRC();
  });
  // Whatever failed inside the transaction comes out as a failed query, including a mapping id
  // that is not a number.
  if (!st) return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
  return util::Ok();
}

// Reads the provider rows first and then, for each provider, its mappings and its settings, all in
// one read transaction. That is two more queries per provider: three providers take 1 + 3 * 2 = 7.
util::Result<std::vector<AuthProvider>> Repository::GetAuthProviders() {
  std::vector<AuthProvider> out;
  auto st = sql::RunInReadTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    auto rows = tx.QueryRC("SELECT id, name, description, type FROM auth_providers ORDER BY id");
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      AuthProvider p;
      std::optional<std::string> name, description;
      if (auto r = rows->Scan(p.ID, name, description, p.Type); !r) return r;
      p.Name = name.value_or("");
      p.Description = description.value_or("");
      out.push_back(std::move(p));
    }
    if (auto r = rows->Err(); !r) return r;
    // The provider rows are finished with here, before the loop below runs further queries on the
    // same transaction.
    rows->Close();
    for (auto& p : out) {
      auto mappings = MappingsOf(tx, p.ID);
      if (!mappings) return util::Fail(mappings.error());
      p.RoleMappings = std::move(*mappings);
      auto settings = tx.QueryRC(
          "SELECT s.id, s.key, s.value, s.value_type, s.is_public FROM server_settings s JOIN "
          "auth_provider_server_settings l ON l.server_setting_id = s.id WHERE l.auth_provider_id = ? AND "
          "s.deleted_at IS NULL ORDER BY s.id",
          {p.ID});
      if (!settings) return util::Fail(settings.error());
      // Set even when no rows follow, so a provider without settings has an empty object rather
      // than an absent one.
      p.Settings = vxjson::JSONObject::New();
      while (settings->Next()) {
        ServerSetting row;
        std::optional<bool> pub;
        if (auto r = settings->Scan(row.ID, row.Key, row.Value, row.ValueType, pub); !r) return r;
        // A null flag counts as not public.
        row.IsPublic = pub.value_or(false);
        // A row that does not read as its type is left out of the object,
        // with a log line, rather than hiding the whole provider.
        auto value = vxjson::ValueFromString(row.Value, static_cast<vxjson::JSONType>(row.ValueType));
        if (value)
          p.Settings.Set(row.Key, std::move(*value));
        else
          logctl::Errorf("auth provider %v: setting %v does not read as its type: %v", p.ID, row.Key, value.error());
        // The raw row is kept even if its value did not convert, so ServerSettings can hold more
        // entries than Settings. The move has to come last, as the lines above still use the row.
        p.ServerSettings.push_back(std::move(row));
      }
      if (auto r = settings->Err(); !r) return r;
    }
    return util::Ok();
  });
  if (!st) return util::Fail(StoreError(ErrQueryFailed(), "Repository.GetAuthProviders", st.error()));
  return out;
}

// Changes an existing provider's row and its role mappings, and leaves p.Settings unwritten.
// Errors get their kind inside the callback, not after it as in CreateOrUpdateAuthProvider, so
// that a missing provider stays ErrNotFound instead of turning into a failed query.
util::Status Repository::UpdateAuthProvider(AuthProvider p) {
  constexpr std::string_view ctx = "Error updating auth provider";
  const std::vector<RoleMapping> mappings = p.RoleMappings;
  return sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    bool found = false;
    if (auto r = UpsertProviderRow(tx, p, found); !r) return util::Fail(StoreError(ErrQueryFailed(), ctx, r.error()));
    if (!found)
      return util::Fail(StoreError(ErrNotFound(), ctx, util::Error(util::Sprintf("Provider '%s' not found", p.ID))));
    // UpsertProviderRow skips empty fields, so clearing the description takes a statement of its
    // own. An empty name or type still means "keep the stored one".
    if (p.Description.empty())
      if (auto r = tx.ExecRC("UPDATE auth_providers SET description = '' WHERE id = ?", {p.ID}); !r)
        return util::Fail(StoreError(ErrQueryFailed(), ctx, r.error()));
    // The provider's mappings become exactly the given ones: the others are
    // detached, new ones inserted.
    std::string keep;
    // The provider id comes first because its placeholder precedes those of the kept ids in the
    // detach statement.
    sql::Args args{p.ID};
    for (const auto& m : mappings)
      if (!m.ID.empty()) {
        // Mappings with the ids "4", "" and "9" give "?, ?" here, with "4" and "9" added to the
        // arguments; the one without an id is new and has no row to keep.
        keep += keep.empty() ? "?" : ", ?";
        args.push_back(m.ID);
      }
    std::string detach = "UPDATE role_mappings SET auth_provider_id = NULL WHERE auth_provider_id = ?";
    // With no ids to keep, the condition is dropped and every mapping of the provider is detached;
    // PostgreSQL rejects an empty NOT IN list. The column is cast to text because the ids are
    // bound as text.
    if (!keep.empty()) detach += " AND CAST(id AS TEXT) NOT IN (" + keep + ")";
    // Detaching has to run before the saves below: a newly inserted mapping gets an id that is not
    // in the keep list, so a later detach would cut it off again.
    if (auto r = tx.ExecRC(detach, args); !r) return util::Fail(StoreError(ErrQueryFailed(), ctx, r.error()));
    for (const auto& m : mappings)
      if (auto r = SaveMapping(tx, m, p.ID); !r) return util::Fail(StoreError(ErrQueryFailed(), ctx, r.error()));
    if (auto r = tx.CommitRC(); !r) return util::Fail(StoreError(ErrQueryFailed(), ctx, r.error()));
    return util::Ok();
  });
}

// An unknown id is not an error: the row counts are not looked at, so deleting a provider twice
// succeeds both times.
util::Status Repository::DeleteAuthProvider(const AuthProvider& p) {
  if (auto r = DB().ExecRC("DELETE FROM auth_providers WHERE id = ?", {p.ID}); !r) return util::Fail(r.error());
  if (auto r = DB().ExecRC("DELETE FROM role_mappings WHERE auth_provider_id = ?", {p.ID}); !r)
    return util::Fail(r.error());
  return util::Ok();
}

// ---- OAuth2 clients ----

namespace {
// The order has to match the Scan call in ReadClients, which reads the columns by position.
constexpr std::string_view kClientColumns = "id, name, tenant_id, secret, domain, user_id, created_at, updated_at";

// The where text becomes part of the statement, so callers pass fixed conditions with placeholders
// and put the values in args. An empty where reads the whole table.
util::Result<std::vector<Oauth2Client>> ReadClients(sql::Database& db, const std::string& where,
                                                    const sql::Args& args) {
  std::string q = "SELECT " + std::string(kClientColumns) + " FROM oauth2_clients";
  if (!where.empty()) q += " WHERE " + where;
  q += " ORDER BY id";
  auto rows = db.QueryRC(q, args);
  if (!rows) return util::Fail(rows.error());
  std::vector<Oauth2Client> out;
  while (rows->Next()) {
    Oauth2Client c;
    std::optional<std::string> name, tenant, secret, domain, user;
    // Times are taken as raw values and converted by ScanTime below. A missing time becomes
    // TimePoint{}, whereas one that cannot be read fails the whole list.
    sql::Value created, updated;
    if (auto st = rows->Scan(c.ID, name, tenant, secret, domain, user, created, updated); !st)
      return util::Fail(st.error());
    c.Name = name.value_or("");
    c.TenantID = tenant.value_or("");
    c.Secret = secret.value_or("");
    c.Domain = domain.value_or("");
    c.UserID = user.value_or("");
    auto ct = ScanTime(created), ut = ScanTime(updated);
    if (!ct || !ut) return util::Fail(!ct ? ct.error() : ut.error());
    c.CreatedAt = ct->value_or(TimePoint{});
    c.UpdatedAt = ut->value_or(TimePoint{});
    out.push_back(std::move(c));
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}
}  // namespace

// There are three outcomes to tell apart: an empty id succeeds with no client and runs no query,
// an unknown id fails with ErrRecordNotFound, and a known one returns the client. Callers check
// the result first and then the optional.
util::Result<std::optional<Oauth2Client>> Repository::GetOauth2ClientByID(const std::string& client_id) {
  if (client_id.empty()) return std::optional<Oauth2Client>();
  auto clients = ReadClients(DB(), "id = ?", {client_id});
  if (!clients) return util::Fail(clients.error());
  if (clients->empty()) return util::Fail(ErrRecordNotFound);
  return std::optional<Oauth2Client>(std::move(clients->front()));
}

// Changes the caller's record as well: both times become the same instant, and Secret is
// overwritten with the key derived from the id, such as "oauth-client-secret-abc" for the id
// "abc". A caller that still needs the secret itself has to copy it before the call.
util::Status Repository::CreateOauth2Client(Oauth2Client& client) {
  client.CreatedAt = client.UpdatedAt = Now();
  // The column holds the key of the secret in the sensor database's secret
  // store, never a secret handed in by mistake.
  client.Secret = client.SecretKey();
  auto r = DB().ExecRC(
      "INSERT INTO oauth2_clients (id, name, tenant_id, secret, domain, user_id, created_at, updated_at) VALUES (?, "
      "?, ?, ?, ?, ?, ?, ?)",
      {client.ID, client.Name, client.TenantID, client.Secret, client.Domain, client.UserID, TimeText(client.CreatedAt),
       TimeText(client.UpdatedAt)});
  if (!r) return util::Fail(TranslateInsertError(r.error(), "err creating oauth2 client"));
  return util::Ok();
}

// An empty owner deletes the client whoever owns it; otherwise the client must also belong to that
// user.
util::Status Repository::DeleteOauth2Client(const std::string& client_id, const std::string& owner_user_id) {
  if (client_id.empty()) return util::Fail(ErrEmptyOauth2ClientID);
  auto r = owner_user_id.empty()
               ? DB().ExecRC("DELETE FROM oauth2_clients WHERE id = ?", {client_id})
               : DB().ExecRC("DELETE FROM oauth2_clients WHERE id = ? AND user_id = ?", {client_id, owner_user_id});
  if (!r) return util::Fail(r.error());
  // A wrong owner and an unknown id look the same here, so the answer does not reveal that another
  // user's client exists.
  if (r->rows_affected == 0) return util::Fail(ErrRecordNotFound);
  return util::Ok();
}

// The owner takes precedence: when both arguments are given, tenant_id is not used. With both
// empty, all clients are returned.
util::Result<std::vector<Oauth2Client>> Repository::FindOauth2Clients(const std::string& tenant_id,
                                                                      const std::string& owner_user_id) {
  if (!owner_user_id.empty()) return ReadClients(DB(), "user_id = ?", {owner_user_id});
  if (!tenant_id.empty()) return ReadClients(DB(), "tenant_id = ?", {tenant_id});
  return ReadClients(DB(), "", {});
}

// ---- last organisation ----

std::pair<std::string, bool> Repository::FindLastSessionTenantID(const std::string& user_id) {
  std::optional<std::string> tenant;
  auto st = DB().QueryRow("SELECT last_tenant_id FROM user_session_records WHERE user_id = ?", {user_id}).Scan(tenant);
  // False covers a user without a record as well as a failed query. A record whose organisation is
  // null gives an empty id with true.
  if (!st) return {"", false};
  return {tenant.value_or(""), true};
}

util::Status Repository::AddLastSessionTenantID(const std::string& user_id, const std::string& tenant_id) {
  constexpr std::string_view ctx = "Repository.CreateLastSessionTenantID";
  if (user_id.empty()) return util::Fail(StoreError(ErrIDConversionFailure(), ctx, util::Error("User ID is missing")));
  // user_id is the conflict key, so each user has one row and a later call overwrites the
  // organisation stored before.
  auto r = DB().ExecRC(
      "INSERT INTO user_session_records (user_id, last_tenant_id) VALUES (?, ?) ON CONFLICT (user_id) DO UPDATE SET "
      "last_tenant_id = excluded.last_tenant_id",
      {user_id, tenant_id});
  if (!r) return util::Fail(StoreError(ErrQueryFailed(), ctx, r.error()));
  return util::Ok();
}

// Returns the ids of the users whose records were removed. They are collected before the delete,
// in the same transaction, since the rows cannot tell afterwards.
util::Result<std::vector<std::string>> Repository::DeleteUserSessionRecord(const std::string& tenant_id) {
  constexpr std::string_view ctx = "Repository.DeleteUserSessionRecord";
  std::vector<std::string> users;
  auto st = sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    auto rows = tx.QueryRC("SELECT user_id FROM user_session_records WHERE last_tenant_id = ?", {tenant_id});
    if (!rows) return util::Fail(rows.error());
    while (rows->Next()) {
      std::string id;
      if (auto r = rows->Scan(id); !r) return r;
      users.push_back(std::move(id));
    }
    if (auto r = rows->Err(); !r) return r;
    // The cursor is closed before the delete runs on the same transaction.
    rows->Close();
    if (auto r = tx.ExecRC("DELETE FROM user_session_records WHERE last_tenant_id = ?", {tenant_id}); !r)
      return util::Fail(r.error());
    return tx.CommitRC();
  });
  if (!st) return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
  return users;
}

}  // namespace tavrin::security::datastore::userdb
