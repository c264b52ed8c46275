// The user record's rules and the operations on users.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>

#include "domain/crypter.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "lib/libc/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "security/datastore/userdb/internal.h"
#include "security/providers/providertypes/providertypes.h"

namespace tavrin::security::datastore::userdb {

namespace {

namespace authz = security::authz;

// Marks a TOTP secret that is already encrypted. SealSecret passes text with this prefix through
// untouched, and OpenSecret decrypts stored text only when it starts with it, so both must agree
// on the same marker.
constexpr std::string_view kSealedPrefix = "aes256:";

// The order is a contract with ScanUser, which reads the values by position: id is v[0],
// totp_secret v[9], pw_locked_out_until v[17]. A column added or moved here needs the same change
// there and in kUserColumnCount.
constexpr std::string_view kUserColumns =
    "id, created_at, updated_at, deleted_at, username, first_name, last_name, hashed_password, authenticator, "
    "totp_secret, theme, require_password_change, password_expire_days, pw_total_strikes, "
    "pw_strikes_since_last_login, pw_current_strikes, pw_last_strike_time, pw_locked_out_until";
// Must equal the number of names in kUserColumns, since it sizes the array that ScanValues spreads
// over one row.
constexpr size_t kUserColumnCount = 18;

// Unpacks the array into N separate arguments, so a wide row is scanned raw in one call and
// converted column by column afterwards, with null handling chosen per column.
template <size_t N>
util::Status ScanValues(sql::Rows& rows, std::array<sql::Value, N>& out) {
  return std::apply([&](auto&... v) { return rows.Scan(v...); }, out);
}

// Reads a nullable text column into a plain string: null becomes the empty string, so the caller
// cannot tell the two apart. Where that difference matters (first and last name, TOTP secret)
// ScanOptText is used instead.
util::Status ScanText(const sql::Value& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return util::Ok();
  }
  return sql::ScanInto(v, out);
}

util::Status ScanOptText(const sql::Value& v, std::optional<std::string>& out) { return sql::ScanInto(v, out); }

// As ScanText, for numbers: null counts as 0, which lets rows without strike or expiry values read
// as "none".
util::Status ScanInt(const sql::Value& v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return util::Ok();
  }
  return sql::ScanInto(v, out);
}

// A null time becomes TimePoint{}, the value the lockout rules test for as "not set". deleted_at
// does not go through here, because there null has to stay distinct.
util::Status ScanTimeInto(const sql::Value& v, TimePoint& out) {
  auto t = ScanTime(v);
  if (!t) return util::Fail(t.error());
  out = t->value_or(TimePoint{});
  return util::Ok();
}

sql::Value TimeValue(TimePoint t) { return sql::Value(TimeText(t)); }

// ---- the TOTP secret at rest ----

util::Result<std::string> SealSecret(const Session& s, const std::string& clear) {
  // Empty means no secret and needs no crypter. Text that carries the prefix is already sealed;
  // encrypting it again would leave a secret that a single OpenSecret could not recover.
  if (clear.empty() || clear.starts_with(kSealedPrefix)) return clear;
  // Failing here aborts the surrounding write. A store opened without a sensor database can
  // therefore still save users that have no secret or an already sealed one, but not a new secret
  // in clear.
  if (!s.crypter) return util::Fail("no crypter to seal the TOTP secret with: refusing to store it in clear");
  return s.crypter->EncryptString(clear);
}

// Counterpart of SealSecret for reads. Text without the prefix is handed back as stored. Sealed
// text without a crypter is handed back still sealed, and since SealSecret leaves it alone,
// loading and saving the record keeps the secret intact.
std::string OpenSecret(const Session& s, const std::string& stored, const std::string& username) {
  if (!stored.starts_with(kSealedPrefix) || !s.crypter) return stored;
  auto clear = s.crypter->DecryptString(stored);
  // A failed decryption does not fail the read: the error is logged with the user name and the
  // secret comes back empty, so the rest of the record stays usable.
  if (!clear) {
    logctl::Errorf("Failed to decrypt the TOTP secret of user %v: %v", username, clear.error());
    return "";
  }
  return *clear;
}

// ---- reading ----

util::Status ScanUser(const Session& s, const std::array<sql::Value, kUserColumnCount>& v, User& u) {
  // Holds the first failure. The conversions after it still run, but their errors are dropped, so
  // the caller sees the earliest column that went wrong and must not use the partly filled record.
  util::Status st;
  auto step = [&](util::Status r) {
    if (st && !r) st = r;
  };
  step(ScanText(v[0], u.ID));
  step(ScanTimeInto(v[1], u.CreatedAt));
  step(ScanTimeInto(v[2], u.UpdatedAt));
  // Kept as an optional instead of going through ScanTimeInto, so that a row that was not deleted
  // has no time at all rather than a default one.
  if (auto d = ScanTime(v[3]); d)
    u.DeletedAt = *d;
  else
    step(util::Fail(d.error()));
  step(ScanText(v[4], u.Username));
  step(ScanOptText(v[5], u.FirstName));
  step(ScanOptText(v[6], u.LastName));
  step(ScanText(v[7], u.HashedPassword));
  step(ScanText(v[8], u.Authenticator));
  std::optional<std::string> totp;
  step(ScanOptText(v[9], totp));
  // Needs the username read above, because OpenSecret names the user when decryption fails. A null
  // column leaves TotpSecret unset.
  if (totp) u.TotpSecret = OpenSecret(s, *totp, u.Username);
  step(ScanText(v[10], u.Theme));
  step(sql::ScanInto(v[11], u.RequirePasswordChange));
  step(ScanInt(v[12], u.PasswordExpireDays));
  step(ScanInt(v[13], u.PwTotalStrikes));
  step(ScanInt(v[14], u.PwStrikesSinceLastLogin));
  step(ScanInt(v[15], u.PwCurrentStrikes));
  step(ScanTimeInto(v[16], u.PwLastStrikeTime));
  step(ScanTimeInto(v[17], u.PwLockedOutUntil));
  return st;
}

// Maps the ids of the built-in roles to permission levels. It goes by id, not by name, and the ids
// are not in order of power: 2 is the viewer and 3 the editor. A role with any other id adds no
// level of its own.
authz::PermissionLevel LevelOfRole(int64_t id) {
  switch (id) {
    case 1: return authz::LevelAdmin;
    case 3: return authz::LevelEditor;
    case 4: return authz::LevelRulesEditor;
    case 2: return authz::LevelViewer;
    default: return authz::LevelNone;
  }
}

// Derives the fields that are computed rather than stored as such: the permission level and admin
// flag from Roles, and the lockout view from the strike columns and the current settings. It must
// run after Roles is filled in; without roles the user ends up at LevelNone.
void RefreshComputedFields(const Session& s, User& u) {
  u.TavrinAdmin = authz::TavrinAdminFalse;
  authz::PermissionLevel level = authz::LevelNone;
  u.RolesPermissions.clear();
  // The level is merged over all roles, so a user with roles 2 and 3 gets the merge of viewer and
  // editor. An unset Roles is treated like an empty list.
  if (u.Roles)
    for (const auto& r : *u.Roles) level = level.Merge(LevelOfRole(r.ID));
  u.GlobalPermissionLevel = level;
  u.TavrinAdmin = level == authz::LevelAdmin ? authz::TavrinAdminTrue : authz::TavrinAdminFalse;

  u.PwRemainingStrikes = 0;
  const int64_t max_attempts = s.settings->LoginBruteForceMaxAttempts.Value();
  if (s.settings->LoginBruteForceEnable.Value()) {
    // With a maximum of 5 and 2 current strikes, 3 remain. With no current strike the field stays
    // 0, so 0 alone does not mean that the user has run out of attempts.
    if (u.PwCurrentStrikes > 0) u.PwRemainingStrikes = max_attempts - u.PwCurrentStrikes;
    // A lockout that has run out is cleared in the record in memory. The column keeps the old time
    // until a later write of the lockout columns.
    if (!(u.PwLockedOutUntil != TimePoint{} && u.PwLockedOutUntil > Now())) u.PwLockedOutUntil = TimePoint{};
  } else {
    // With the protection switched off a stored lockout has no effect on the loaded record, and
    // the full number of attempts is shown.
    u.PwLockedOutUntil = TimePoint{};
    u.PwRemainingStrikes = max_attempts;
  }
}

// The relations of the users one read selected (`where` over the users
// table, as that read gave it): four queries for all of them, however many
// there are, in the same read.
util::Status ReadRelations(Session& s, std::vector<User>& users, std::string_view where, const sql::Args& args) {
  if (users.empty()) return util::Ok();
  // The map points into the vector, so users must not grow, shrink or be reordered until this
  // function returns. It lets rows of the relation queries find their user without a query per
  // user.
  std::map<std::string, User*, std::less<>> by_id;
  for (auto& u : users) {
    by_id[u.ID] = &u;
    // Roles becomes a present but empty list. For the write rules an unset list means "leave the
    // roles alone", while an empty one means "no roles", so a loaded user states its roles
    // explicitly.
    u.Roles = std::vector<Role>{};
    u.RecoveryCodes.clear();
    u.HookSettings.clear();
    u.UserSettings = vxjson::JSONObject::New();
    u.TenantUserIndexes.clear();
    u.TenantID.clear();
  }
  // Repeats the condition of the first read as a subquery instead of listing ids, so the statement
  // stays the same size for one user or thousands. The arguments are reused as they are, which
  // works because the relations' own conditions contain no placeholders.
  const std::string selected =
      where.empty() ? std::string() : "user_id IN (SELECT id FROM users WHERE " + std::string(where) + ")";
  // Joins a relation's own condition with the user selection. With "deleted_at IS NULL" and the
  // selection "id = ?" the result is " WHERE deleted_at IS NULL AND user_id IN (SELECT id FROM
  // users WHERE id = ?)"; with both empty there is no WHERE at all.
  auto filter = [&](std::string_view first) {
    std::string out;
    if (!first.empty()) out = " WHERE " + std::string(first);
    if (!selected.empty()) out += (first.empty() ? " WHERE " : " AND ") + selected;
    return out;
  };
  // Gives null for a row whose user was not loaded, which the loops below skip. This can happen
  // when no selection is given and the relation table is read whole.
  auto owner = [&](const std::string& id) -> User* {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  };

  // Roles are loaded once and copied to each user that links to them. role_by_id points into this
  // result, so it has to outlive the loop over the links.
  auto roles = LoadRoles(s, "", {});
  if (!roles) return util::Fail(roles.error());
  std::map<int64_t, const Role*> role_by_id;
  for (const auto& r : *roles) role_by_id[r.ID] = &r;
  auto links = s.db.QueryRC("SELECT user_id, role_id FROM user_roles" + filter("") + " ORDER BY role_id", args);
  if (!links) return util::Fail(links.error());
  while (links->Next()) {
    std::string user_id;
    int64_t role_id = 0;
    if (auto st = links->Scan(user_id, role_id); !st) return st;
    auto* u = owner(user_id);
    auto r = role_by_id.find(role_id);
    // A link to a role that no longer exists is skipped rather than failing the read.
    if (u && r != role_by_id.end()) u->Roles->push_back(*r->second);
  }
  // Next() returning false can mean the end or a failure; without this check a broken read would
  // pass for a user with fewer roles. The loops below end the same way.
  if (auto st = links->Err(); !st) return st;
  // Placed after the links are complete, because the permission level is derived from Roles.
  for (auto& u : users) RefreshComputedFields(s, u);

  auto codes = s.db.QueryRC("SELECT id, user_id, revoked, hashed_value, created_by, updated_by FROM recovery_codes" +
                                filter("deleted_at IS NULL") + " ORDER BY id",
                            args);
  if (!codes) return util::Fail(codes.error());
  while (codes->Next()) {
    RecoveryCode c;
    std::optional<bool> revoked;
    std::optional<std::string> hashed, created_by, updated_by;
    if (auto st = codes->Scan(c.ID, c.UserID, revoked, hashed, created_by, updated_by); !st) return st;
    c.Revoked = revoked.value_or(false);
    c.HashedValue = hashed.value_or("");
    c.CreatedBy = created_by.value_or("unknown");
    c.UpdatedBy = updated_by.value_or("unknown");
    if (auto* u = owner(c.UserID)) u->RecoveryCodes.push_back(std::move(c));
  }
  if (auto st = codes->Err(); !st) return st;

  auto settings = s.db.QueryRC(
      "SELECT id, user_id, key, value, value_type FROM user_settings" + filter("deleted_at IS NULL") + " ORDER BY id",
      args);
  if (!settings) return util::Fail(settings.error());
  while (settings->Next()) {
    UserSetting row;
    if (auto st = settings->Scan(row.ID, row.UserID, row.Key, row.Value, row.ValueType); !st) return st;
    auto* u = owner(row.UserID);
    if (!u) continue;
    // Settings with this key prefix are kept out of UserSettings, the part that is handled as the
    // user's own preferences. The row itself still goes into HookSettings below.
    if (!row.Key.starts_with("2fa.recovery_code")) {
      auto value = vxjson::ValueFromString(row.Value, static_cast<vxjson::JSONType>(row.ValueType));
      // The stored type number decides how the text is turned back into a JSON value. One row that
      // does not convert fails the whole read, and the message names its key.
      if (!value) return util::Fail(util::Errorf("user setting %q: %w", row.Key, value.error()));
      u->UserSettings.Set(row.Key, std::move(*value));
    }
    u->HookSettings.push_back(std::move(row));
  }
  if (auto st = settings->Err(); !st) return st;
  // Runs after the stored rows so that a default fills only the keys the user has not set.
  for (auto& u : users)
    for (const auto& [k, v] : DefaultUserSettings()) u.PutUserSettingIfUnset(k, v);

  auto tenants = s.db.QueryRC("SELECT user_id, tenant_id FROM tenant_user_indices" + filter(""), args);
  if (!tenants) return util::Fail(tenants.error());
  while (tenants->Next()) {
    std::string user_id, t;
    if (auto st = tenants->Scan(user_id, t); !st) return st;
    auto* u = owner(user_id);
    if (!u) continue;
    // The comma is decided by whether an index is already there, so the text must be extended
    // before the push. Links to a and b give "a,b", the form SplitTenantIDs takes apart again on a
    // write. The query has no ORDER BY, so the order is not fixed.
    u->TenantID += (u->TenantUserIndexes.empty() ? "" : ",") + t;
    u->TenantUserIndexes.push_back({user_id, t});
  }
  if (auto st = tenants->Err(); !st) return st;
  return util::Ok();
}

// ---- writing ----

util::Result<std::vector<UserSetting>> BuildSettingsRows(const User& u) {
  std::vector<UserSetting> rows;
  if (u.UserSettings.IsAbsent()) return rows;
  for (const auto& [key, value] : u.UserSettings) {
    auto text = vxjson::ValueAsString(value);
    if (!text) return util::Fail(text.error());
    UserSetting row;
    row.Key = key;
    row.Value = std::move(text->first);
    row.ValueType = static_cast<int64_t>(text->second);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces the roles the caller passed, of which only the ids are used, by the stored records. An
// unset list is left unset, so that SyncRoleLinks later leaves the links alone too.
util::Status ResolveRoles(Session& s, User& u) {
  if (!u.Roles) return util::Ok();
  std::vector<Role> resolved;
  std::set<int64_t> seen;
  for (const auto& r : *u.Roles) {
    // Duplicates are dropped, not refused: ids 3, 3, 4 become 3, 4. The count in BeforeCreate is
    // taken after this, so one role listed twice still counts as one.
    if (seen.contains(r.ID)) {
      logctl::AdminDB.Debugf("skipping duplicate role, already assigned assignedRole=%v", r.ID);
      continue;
    }
    seen.insert(r.ID);
    // An id of 0 is what a role carries that was never stored or looked up. It gets the same
    // message as an id without a record.
    if (r.ID == 0) return util::Fail("cannot assign role that does not exist");
    auto found = LoadRoles(s, "id = ?", {r.ID});
    if (!found) return util::Fail(found.error());
    if (found->empty()) return util::Fail("cannot assign role that does not exist");
    resolved.push_back(std::move(found->front()));
  }
  u.Roles = std::move(resolved);
  return util::Ok();
}

// Replaces the user's organisation links by those named in TenantID: the old ones are removed
// first, then one is inserted per piece. ON CONFLICT DO NOTHING tolerates an organisation listed
// twice.
util::Status WriteTenantLinks(Session& s, const User& u) {
  // A failed clean-up shows in the inserts below.
  (void)s.db.ExecRC("DELETE FROM tenant_user_indices WHERE user_id = ?", {u.ID});
  for (const auto& piece : SplitTenantIDs(u.TenantID))
    if (auto r = s.db.ExecRC(
            "INSERT INTO tenant_user_indices (user_id, tenant_id) VALUES (?, ?) ON CONFLICT DO NOTHING", {u.ID, piece});
        !r)
      return util::Fail(r.error());
  return util::Ok();
}

// Adds rows without looking for existing ones, so the callers must make sure there are none left.
// BeforeUpdate does this by emptying HookSettings and by deleting the stored recovery codes when
// new ones are given.
util::Status InsertRelations(Session& s, User& u) {
  for (auto& row : u.HookSettings) {
    row.UserID = u.ID;
    TimePoint now = Now();
    if (auto r = s.db.ExecRC(
            "INSERT INTO user_settings (created_at, updated_at, user_id, key, value, value_type, created_by, "
            "updated_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {TimeValue(now), TimeValue(now), u.ID, row.Key, row.Value, row.ValueType, row.CreatedBy, row.UpdatedBy});
        !r)
      return util::Fail(r.error());
  }
  for (auto& code : u.RecoveryCodes) {
    // The id is set here because on creation the rows were built before the user had one.
    code.UserID = u.ID;
    TimePoint now = Now();
    if (auto r = s.db.ExecRC(
            "INSERT INTO recovery_codes (created_at, updated_at, user_id, revoked, hashed_value, created_by, "
            "updated_by) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {TimeValue(now), TimeValue(now), u.ID, code.Revoked, sql::Value::Bytes(code.HashedValue), code.CreatedBy,
             code.UpdatedBy});
        !r)
      return util::Fail(r.error());
  }
  return util::Ok();
}

// Brings user_roles in line with Roles: removes the links that are not in the list and adds the
// missing ones, leaving links that stay untouched. An unset list changes nothing; an empty list
// removes every link of the user.
util::Status SyncRoleLinks(Session& s, const User& u) {
  if (!u.Roles) return util::Ok();
  std::string keep;
  sql::Args args{u.ID};
  for (const auto& r : *u.Roles) {
    keep += (keep.empty() ? "?" : ", ?");
    args.push_back(r.ID);
  }
  // For roles 3 and 4 the statement ends in "AND role_id NOT IN (?, ?)" with the user id, 3 and 4
  // as arguments. For an empty list the clause is left out, as an empty IN list is not valid in
  // PostgreSQL.
  std::string del = "DELETE FROM user_roles WHERE user_id = ?";
  if (!keep.empty()) del += " AND role_id NOT IN (" + keep + ")";
  if (auto r = s.db.ExecRC(del, args); !r) return util::Fail(r.error());
  for (const auto& r : *u.Roles)
    if (auto ins =
            s.db.ExecRC("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?) ON CONFLICT DO NOTHING", {u.ID, r.ID});
        !ins)
      return util::Fail(ins.error());
  return util::Ok();
}

// Records the user's current hash in previous_passwords when it differs from the newest entry,
// then trims the list. It runs after every insert and save of a user, so it has to recognise a
// save that did not touch the password.
util::Status KeepPasswordHistory(Session& s, const User& u) {
  int64_t depth = 1;
  const int64_t count = s.settings->StrictPwHistoryCount.Value();
  // The configured count applies only when it is switched on and lies within 1 to 99. Otherwise
  // the depth stays 1 and a short history is still kept.
  if (s.settings->StrictPwHistoryCountEnable.Value() && count >= 1 && count <= 99) {
    depth = count;
  } else {
    logctl::AdminDB.Devf("History has been turned off");
  }
  logctl::AdminDB.Devf("historyCount=%v", depth);
  std::string stored;
  // Read from the table, not from the record passed in: a partial update leaves HashedPassword
  // empty when the password is not being changed, and the empty text would be recorded as a new
  // password.
  if (auto st = s.db.QueryRow("SELECT hashed_password FROM users WHERE id = ?", {u.ID}).Scan(stored); !st) return st;
  std::string newest;
  auto row = s.db.QueryRow(
      "SELECT hashed_password FROM previous_passwords WHERE user_id = ? AND deleted_at IS NULL ORDER BY created_at "
      "DESC, id DESC LIMIT 1",
      {u.ID});
  // No earlier entry is normal for a new user and must not fail the save.
  if (auto st = row.Scan(newest); !st && !st.error().Is(sql::ErrNoRows)) return st;
  // Both conditions are needed: without an entry, newest is just an empty string and says nothing
  // about the password. With an entry equal to the stored hash, nothing is written and nothing
  // trimmed.
  if (row.Err() && newest == stored) {
    logctl::AdminDB.Devf("No password change");
    return util::Ok();
  }
  logctl::AdminDB.Devf("userInfo.HashedPassword = %v", "**REDACTED**");
  logctl::AdminDB.Devf("newHistory.HashedPassword = %v", "**REDACTED**");
  TimePoint now = Now();
  if (auto r = s.db.ExecRC(
          "INSERT INTO previous_passwords (created_at, updated_at, user_id, hashed_password) VALUES (?, ?, ?, ?)",
          {TimeValue(now), TimeValue(now), u.ID, sql::Value::Bytes(stored)});
      !r)
    return util::Fail(r.error());
  // Reads one row more than the depth, because the newest entry is the current password. With a
  // depth of 5 that is the current hash and the five before it.
  auto kept = s.db.QueryRC(
      "SELECT created_at FROM previous_passwords WHERE user_id = ? AND deleted_at IS NULL ORDER BY created_at DESC, "
      "id DESC LIMIT ?",
      {u.ID, depth + 1});
  if (!kept) return util::Fail(kept.error());
  std::vector<sql::Value> times;
  while (kept->Next()) {
    sql::Value t;
    if (auto st = kept->Scan(t); !st) return st;
    times.push_back(std::move(t));
  }
  if (auto st = kept->Err(); !st) return st;
  // Fewer rows mean there is nothing to trim. Otherwise the last row read is the oldest to keep,
  // and only strictly older ones are deleted. With a depth of 1 and entries at 10:00, 11:00 and
  // 12:00, the 11:00 row is the limit and the 10:00 row goes.
  if (static_cast<int64_t>(times.size()) == depth + 1) {
    auto oldest = ScanTime(times.back());
    if (!oldest) return util::Fail(oldest.error());
    if (auto r = s.db.ExecRC("DELETE FROM previous_passwords WHERE user_id = ? AND created_at < ?",
                             {u.ID, TimeValue(oldest->value_or(TimePoint{}))});
        !r)
      return util::Fail(r.error());
  }
  return util::Ok();
}

// The part shared by creation and update that needs the row in users to be written: the history
// reads the hash back from it.
util::Status AfterSave(Session& s, const User& u) {
  if (auto st = SyncRoleLinks(s, u); !st) return st;
  return KeepPasswordHistory(s, u);
}

// Refuses a username that was already taken into use within the configured window, and records the
// name otherwise. DeleteUserByID leaves this history alone, so a deleted user's name stays blocked
// until the window has passed.
util::Status CheckUsernameWindow(Session& s, const User& u) {
  if (!s.settings->UsernameUniqueWindowEnable.Value()) return util::Ok();
  auto window = util::ParseDuration(s.settings->UsernameUniqueWindow.Value());
  // A window that does not parse counts as zero length, which leaves just entries dated now or
  // later to collide with.
  std::chrono::nanoseconds span = window ? *window : std::chrono::nanoseconds(0);
  TimePoint now = Now();
  // With a window of 24 hours, a name recorded 23 hours ago is refused and one recorded 25 hours
  // ago is accepted. The cast brings the difference back to the precision of TimePoint.
  TimePoint since = std::chrono::time_point_cast<TimePoint::duration>(now - span);
  auto n = sql::QueryInteger(s.db, "SELECT COUNT(*) FROM username_histories WHERE username = ? AND created_at >= ?",
                             {u.Username, TimeValue(since)});
  if (!n) return util::Fail(n.error());
  if (*n > 0) return util::Fail(domain::ErrHistoryUsernameNotUnique);
  if (auto r = s.db.ExecRC("INSERT INTO username_histories (username, created_at) VALUES (?, ?)",
                           {u.Username, TimeValue(now)});
      !r)
    return util::Fail(r.error());
  return util::Ok();
}

std::string SettingsTrace(const User& u) {
  std::string out;
  for (const auto& row : u.HookSettings) out += (out.empty() ? "" : " ") + row.Key + "=" + row.Value;
  return "[" + out + "]";
}

// Fills in defaults, validates and completes a new record before its row is inserted. The order
// matters: the authenticator default decides the password handling, the id must exist before the
// organisation links are written, and roles are resolved before they are counted.
util::Status BeforeCreate(Session& s, User& u) {
  if (u.Authenticator.empty()) u.Authenticator = "local";
  if (u.Theme.empty()) u.Theme = "dark-theme";
  for (const auto& [k, v] : DefaultUserSettings()) u.PutUserSettingIfUnset(k, v);
  auto rows = BuildSettingsRows(u);
  if (!rows) return util::Fail(rows.error());
  u.HookSettings = std::move(*rows);
  // Accounts of other authenticators have no password here, so a fixed marker takes the place of
  // the hash. Being non-empty, it also satisfies the password check below and skips the hashing. A
  // hash the caller passed is overwritten.
  if (u.Authenticator != "local") u.HashedPassword = std::string(kPasswordMarker);
  // The setting decides for local users; accounts created by a service sync or belonging to
  // another authenticator are not asked to change a password. A value set by the caller is
  // overwritten in every case.
  u.RequirePasswordChange =
      u.Authenticator == "local" && !u.IsServiceSync ? s.settings->LoginPwChangeOnResetEnable.Value() : false;
  // A new id is assigned even if the caller filled one in.
  u.ID = NewUUID();
  if (u.Username.size() > 255) return util::Fail(util::Error("invalid username: it must be at most 255 characters"));
  if (!u.HasValidUsername())
    return util::Fail(util::Sprintf(
        "invalid username '%v'. Must be longer than two characters and start with a letter or number", u.Username));
  if (!u.HasValidTheme()) return util::Fail(util::Sprintf("invalid theme '%v'", u.Theme));
  if (!providers::providertypes::Contains(providers::providertypes::AuthProviderID(u.Authenticator)))
    return util::Fail("invalid authenticator");
  if (auto st = ResolveRoles(s, u); !st) return st;
  const size_t role_count = u.Roles ? u.Roles->size() : 0;
  logctl::AdminDB.Debugf("user has %v roles", role_count);
  // The flag is process-wide and is turned off when the store is opened without role restrictions.
  // A user with no role at all passes.
  if (RestrictUsersToOneRole.load() && role_count > 1) {
    logctl::Errorf("user has %v roles, roles=%v", role_count, u.PermissionActions());
    return util::Fail(ErrToManyRolesAssigned());
  }
  if (u.Password.empty() && u.HashedPassword.empty()) return util::Fail("password cannot be empty");
  // A hash the caller supplied is stored as it is, and Password is then ignored; hashing happens
  // only when there is none.
  if (u.HashedPassword.empty()) {
    auto hash = libc::BcryptHash(u.Password, libc::kBcryptCost);
    if (!hash) return util::Fail(util::Sprintf("failed to hash password: %v", hash.error()));
    u.HashedPassword = std::move(*hash);
  }
  if (!u.TotpSecret) u.TotpSecret = std::string();
  if (auto st = WriteTenantLinks(s, u); !st) return st;
  logctl::AdminDB.Devf("BeforeCreate(): u.Settings=%v", SettingsTrace(u));
  return util::Ok();
}

// Checks an update against the stored record and writes the parts that live outside the users
// table: settings, old recovery codes and organisation links. Some of these writes come before
// later checks, so the caller must let a failure roll the transaction back. Returns the record as
// it was.
util::Result<User> BeforeUpdate(Session& s, User& u) {
  if (IsZeroUUID(u.ID)) return util::Fail("user ID is missing");
  auto stored = LoadUser(s, "id = ?", {u.ID});
  if (!stored) return util::Fail(stored.error());
  if (!*stored) {
    logctl::Errorf("cannot update user that does not exist");
    return util::Fail(util::Sprintf("user %v does not exist", u.ID));
  }
  // Refers into `stored`, which is moved from in the return, so it must not be used after that.
  const User& old = **stored;
  // Settings are merged by key: those given are written, the stored ones not mentioned stay.
  // Absent or empty settings change nothing.
  if (!u.UserSettings.IsAbsent() && !u.UserSettings.empty()) {
    auto rows = BuildSettingsRows(u);
    if (!rows) return util::Fail(rows.error());
    for (auto& row : *rows) {
      row.UserID = u.ID;
      if (auto st = UpsertUserSettingRow(s, row); !st) return util::Fail(st.error());
    }
  }
  // A record that was loaded first carries its stored rows here. InsertRelations would add them a
  // second time, and the settings have been written above already.
  u.HookSettings.clear();
  if (u.IsServiceSync) u.RequirePasswordChange = false;
  // Empty means the caller did not fill the field in, which a partial update allows; a different
  // name is refused. The authenticator follows the same rule.
  if (!u.Username.empty() && u.Username != old.Username) return util::Fail("username cannot be changed");
  if (!u.Authenticator.empty() && u.Authenticator != old.Authenticator)
    return util::Fail("authenticator cannot be changed");
  // Names, roles and passwords of outside users belong to their provider, so an ordinary update
  // may not change them. Local and radius users are exempt, as are privileged updates such as the
  // store's own 2FA reset.
  if (!u.IsPrivilegedUpdate && old.Authenticator != "local" && old.Authenticator != "radius") {
    if (u.FirstName || u.LastName) return util::Fail("cannot change first or last name of non-local users");
    if (u.Roles && !u.Roles->empty()) {
      // Sending back the roles the user already has is allowed, so a client may return the whole
      // record. Lists of different length differ; otherwise each given role is looked up in the
      // old ones.
      bool differs = !old.Roles || u.Roles->size() != old.Roles->size();
      if (!differs)
        for (const auto& r : *u.Roles)
          if (!old.HasRole(r)) differs = true;
      if (differs) return util::Fail("cannot change roles of non-local users");
    }
    if (!u.Password.empty()) return util::Fail("cannot change password of non-local users");
  }
  // New codes replace the old set as a whole: the old rows go here and InsertRelations adds the
  // given ones. An empty list leaves the stored codes in place.
  if (!u.RecoveryCodes.empty())
    if (auto r = s.db.ExecRC("DELETE FROM recovery_codes WHERE user_id = ?", {u.ID}); !r)
      return util::Fail(StoreError(ErrQueryFailed(), "User.BeforeUpdate", r.error()));
  if (!u.HasValidTheme()) return util::Fail(util::Sprintf("invalid theme '%v'", u.Theme));
  if (u.Roles) {
    logctl::AdminDB.Debugf("User.BeforeUpdate(): u.Roles=%v", u.Roles->size());
    if (auto st = ResolveRoles(s, u); !st) return util::Fail(st.error());
  }
  // An empty TenantID normally means "not given". ForceTenantIDUpdate makes it count, so that a
  // user can be taken out of all organisations.
  if (u.ForceTenantIDUpdate || !u.TenantID.empty())
    if (auto st = WriteTenantLinks(s, u); !st) return util::Fail(st.error());
  return std::move(**stored);
}

// Builds the UPDATE from the record. Without `all`, a field at its zero value means "leave the
// column alone", so a partial update cannot set a number back to 0 or a flag to false. With `all`,
// every column listed here is written as it stands, and the record must be complete.
util::Status UpdateColumns(Session& s, const User& u, bool all) {
  // Starting with updated_at keeps the SET list from being empty when no other field is given.
  std::string set = "updated_at = ?";
  sql::Args args{TimeValue(Now())};
  // Extends the column list and the arguments together, so placeholders and values stay in the
  // same order; the id for the WHERE clause has to come last.
  auto add = [&](const char* column, sql::Value v) {
    set += std::string(", ") + column + " = ?";
    args.push_back(std::move(v));
  };
  if (all || !u.Username.empty()) add("username", u.Username);
  if (all || u.FirstName) add("first_name", u.FirstName);
  if (all || u.LastName) add("last_name", u.LastName);
  if (all || !u.HashedPassword.empty()) add("hashed_password", sql::Value::Bytes(u.HashedPassword));
  if (all || !u.Authenticator.empty()) add("authenticator", u.Authenticator);
  // Being optional, the secret can be cleared by a partial update too: unset leaves the column
  // alone, while an empty string is written.
  if (all || u.TotpSecret) {
    auto sealed = SealSecret(s, u.TotpSecret.value_or(""));
    if (!sealed) return util::Fail(sealed.error());
    add("totp_secret", *sealed);
  }
  if (all || !u.Theme.empty()) add("theme", u.Theme);
  if (all || u.RequirePasswordChange) add("require_password_change", u.RequirePasswordChange);
  if (all || u.PasswordExpireDays != 0) add("password_expire_days", u.PasswordExpireDays);
  if (all || u.PwTotalStrikes != 0) add("pw_total_strikes", u.PwTotalStrikes);
  if (all || u.PwStrikesSinceLastLogin != 0) add("pw_strikes_since_last_login", u.PwStrikesSinceLastLogin);
  if (all || u.PwCurrentStrikes != 0) add("pw_current_strikes", u.PwCurrentStrikes);
  if (all || u.PwLastStrikeTime != TimePoint{}) add("pw_last_strike_time", TimeValue(u.PwLastStrikeTime));
  if (all || u.PwLockedOutUntil != TimePoint{}) add("pw_locked_out_until", TimeValue(u.PwLockedOutUntil));
  args.push_back(u.ID);
  if (auto r = s.db.ExecRC("UPDATE users SET " + set + " WHERE id = ?", args); !r) return util::Fail(r.error());
  return util::Ok();
}

}  // namespace

// ---- the rules at their points ----

util::Result<std::vector<User>> LoadUsers(Session& s, std::string_view where, const sql::Args& args) {
  std::string q = "SELECT " + std::string(kUserColumns) + " FROM users";
  if (!where.empty()) q += " WHERE " + std::string(where);
  auto rows = s.db.QueryRC(q, args);
  if (!rows) return util::Fail(rows.error());
  std::vector<User> users;
  while (rows->Next()) {
    std::array<sql::Value, kUserColumnCount> v;
    if (auto st = ScanValues(*rows, v); !st) return util::Fail(st.error());
    User u;
    if (auto st = ScanUser(s, v, u); !st) return util::Fail(st.error());
    users.push_back(std::move(u));
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  // The first result is finished with before ReadRelations sends further queries over the same
  // session.
  rows->Close();
  if (auto st = ReadRelations(s, users, where, args); !st) return util::Fail(st.error());
  return users;
}

// Takes the first match, so the condition should select at most one user. Absence is an empty
// optional and not an error, which leaves it to the caller whether a missing user matters:
// ResetUser2FAInSession accepts it, BeforeUpdate does not.
util::Result<std::optional<User>> LoadUser(Session& s, std::string_view where, const sql::Args& args) {
  auto users = LoadUsers(s, where, args);
  if (!users) return util::Fail(users.error());
  if (users->empty()) return std::optional<User>();
  return std::optional<User>(std::move(users->front()));
}

// Creates the user within the caller's transaction. The row goes in after BeforeCreate has
// completed the record and before the settings, recovery codes, role links and password history.
// The username window is checked after the insert, so a refusal depends on the caller rolling
// back.
util::Status InsertUser(Session& s, User& u) {
  if (auto st = BeforeCreate(s, u); !st) return st;
  auto sealed = SealSecret(s, u.TotpSecret.value_or(""));
  if (!sealed) return util::Fail(sealed.error());
  TimePoint now = Now();
  u.CreatedAt = u.UpdatedAt = now;
  // The secret is passed in sealed form while the record in memory keeps the clear one.
  if (auto r = s.db.ExecRC(
          "INSERT INTO users (id, created_at, updated_at, username, first_name, last_name, hashed_password, theme, "
          "authenticator, totp_secret, require_password_change, password_expire_days, pw_total_strikes, "
          "pw_strikes_since_last_login, pw_current_strikes, pw_last_strike_time, pw_locked_out_until) VALUES (?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {u.ID, TimeValue(now), TimeValue(now), u.Username, u.FirstName, u.LastName,
           sql::Value::Bytes(u.HashedPassword), u.Theme, u.Authenticator, *sealed, u.RequirePasswordChange,
           u.PasswordExpireDays, u.PwTotalStrikes, u.PwStrikesSinceLastLogin, u.PwCurrentStrikes,
           TimeValue(u.PwLastStrikeTime), TimeValue(u.PwLockedOutUntil)});
      !r)
    return util::Fail(r.error());
  if (auto st = InsertRelations(s, u); !st) return st;
  if (auto st = CheckUsernameWindow(s, u); !st) return st;
  return AfterSave(s, u);
}

// Writes the lockout columns unconditionally, zeros included. This is what makes clearing a
// lockout possible, as a partial UpdateColumns would skip zero counts and unset times.
util::Status WritePasswordLockout(Session& s, User& u) {
  u.ShouldUpdatePasswordLockout = false;
  auto r = s.db.ExecRC(
      "UPDATE users SET pw_total_strikes = ?, pw_current_strikes = ?, pw_locked_out_until = ?, pw_last_strike_time "
      "= ? WHERE id = ?",
      {u.PwTotalStrikes, u.PwCurrentStrikes, TimeValue(u.PwLockedOutUntil), TimeValue(u.PwLastStrikeTime), u.ID});
  if (!r) {
    // The flag is lowered before the write and raised again if it fails, so a later save of the
    // same record still knows that the lockout columns are pending.
    u.ShouldUpdatePasswordLockout = true;
    return util::Fail(r.error());
  }
  return util::Ok();
}

// Saves an existing user within the caller's transaction: the rules and side tables first, then
// the row, then recovery codes, role links and history. `all_columns` is meant for records that
// were loaded in full; a record holding just the changed fields must pass false.
util::Status SaveUser(Session& s, User& u, bool all_columns) {
  logctl::AdminDB.Debugf("User.BeforeUpdate() START");
  auto old = BeforeUpdate(s, u);
  logctl::AdminDB.Debugf("User.BeforeUpdate() %v", old ? "DONE" : "FAILED");
  if (!old) return util::Fail(old.error());
  if (auto st = UpdateColumns(s, u, all_columns); !st) return st;
  if (auto st = InsertRelations(s, u); !st) return st;
  // Roles are resolved by now, so the level matches what is being saved. It also drops an expired
  // lockout before the lockout columns are written below.
  RefreshComputedFields(s, u);
  if (u.ShouldUpdatePasswordLockout)
    if (auto st = WritePasswordLockout(s, u); !st) return st;
  return AfterSave(s, u);
}

// Works inside a transaction the caller already has. An id that does not parse is an error, while
// an id without a user is logged and reported as success.
util::Status ResetUser2FAInSession(Session& s, const std::string& user_id) {
  auto id = ParseUUID(user_id);
  if (!id) return util::Fail(util::Sprintf("unable to parse userID '%v': %v", user_id, id.error()));
  auto user = LoadUser(s, "id = ?", {*id});
  if (!user) return util::Fail(user.error());
  if (!*user) {
    logctl::Warnf("Attempt to reset 2FA for non-existent user: %v", *id);
    return util::Ok();
  }
  User& u = **user;
  u.Reset2FAEnrollment();
  // The store's own save of a loaded record: names and roles are the stored
  // ones, so the rules for outside users' fields do not apply.
  u.IsPrivilegedUpdate = true;
  // The record was just loaded in full, so all columns are written; a partial save would skip any
  // field that the reset brought to its zero value.
  return SaveUser(s, u, true);
}

// ---- operations ----

util::Status Repository::CreateUser(User user) {
  auto st = sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Internals::NewSession(*this, tx);
    if (auto r = InsertUser(s, user); !r) return r;
    return tx.CommitRC();
  });
  if (!st) return util::Fail(TranslateInsertError(st.error(), "err creating user"));
  return util::Ok();
}

// A partial save: fields at their zero value are left as stored. The record passed in is changed
// along the way (roles resolved, HookSettings emptied, computed fields refreshed), also when the
// save fails. Password itself is not hashed here; a new password takes effect through
// HashedPassword.
util::Status Repository::UpdateUser(User& user) {
  logctl::AdminDB.Devf("UpdateUser(): id=%v username=%v", user.ID, user.Username);
  if (!user.HashedPassword.empty() && !user.RequirePasswordChange) user.RequirePasswordChange = false;
  auto st = sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Internals::NewSession(*this, tx);
    if (auto r = SaveUser(s, user, false); !r) return r;
    return tx.CommitRC();
  });
  logctl::AdminDB.Devf("UpdateUser(): id=%v done=%v", user.ID, st.has_value());
  return st;
}

util::Status Repository::UpdateUserSettings(const std::string& user_id, const vxjson::JSONObject& settings) {
  auto id = ParseUUID(user_id);
  if (!id) return util::Fail(StoreError(ErrIDConversionFailure(), "", id.error()));
  std::vector<UserSetting> rows;
  // All values are converted before the transaction starts, so one that cannot be stored is
  // answered as a bad request without touching the database.
  for (const auto& [key, value] : settings) {
    auto text = vxjson::ValueAsString(value);
    if (!text) return util::Fail(StoreError(ErrBadRequest(), "", text.error()));
    UserSetting row;
    row.UserID = *id;
    row.Key = key;
    row.Value = std::move(text->first);
    row.ValueType = static_cast<int64_t>(text->second);
    rows.push_back(std::move(row));
  }
  // All or nothing: a failed write is reported, not passed off as success.
  auto st = sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Internals::NewSession(*this, tx);
    for (const auto& row : rows)
      if (auto r = UpsertUserSettingRow(s, row); !r) return r;
    return tx.CommitRC();
  });
  if (!st) return util::Fail(StoreError(ErrQueryFailed(), "Repository.UpdateUserSettings", st.error()));
  return util::Ok();
}

namespace {
// A read of users in one read transaction.
template <class F>
util::Status ReadUsers(Repository& repo, F&& body) {
  return sql::RunInReadTx(repo.DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Repository::Internals::NewSession(repo, tx);
    return body(s);
  });
}
}  // namespace

namespace {
// A user id handed in: missing or malformed is the caller's fault.
util::Result<std::string> CheckedUserID(const std::string& user_id, std::string_view ctx) {
  if (user_id.empty()) return util::Fail(StoreError(ErrIDConversionFailure(), ctx, util::Error("User ID is missing")));
  auto id = ParseUUID(user_id);
  if (!id) return util::Fail(StoreError(ErrIDConversionFailure(), ctx, id.error()));
  return id;
}

// The one user the condition selects; absence and read errors are failed
// queries.
util::Result<User> FindOneUser(Repository& repo, std::string_view ctx, std::string_view where, const sql::Args& args) {
  std::optional<User> found;
  auto st = ReadUsers(repo, [&](Session& s) -> util::Status {
    auto u = LoadUser(s, where, args);
    if (!u) return util::Fail(u.error());
    found = std::move(*u);
    return util::Ok();
  });
  if (!st) return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
  // A missing user carries the status of a failed query, 500, with ErrRecordNotFound as the cause;
  // the cause is what tells the two cases apart.
  if (!found) return util::Fail(StoreError(ErrQueryFailed(), ctx, ErrRecordNotFound));
  return std::move(*found);
}
}  // namespace

util::Result<User> Repository::FindUserByID(const std::string& user_id) {
  constexpr std::string_view ctx = "Repository.FindUserByID";
  auto id = CheckedUserID(user_id, ctx);
  if (!id) return util::Fail(id.error());
  return FindOneUser(*this, ctx, "id = ?", {*id});
}

// Reads the one column without loading the user, so no relations or lockout fields are computed.
// Users of other authenticators are reported as not found, which keeps the marker stored in their
// hash column from being returned as a hash.
util::Result<std::string> Repository::FindHashByUserID(const std::string& user_id) {
  constexpr std::string_view ctx = "Repository.FindHashByUserID";
  auto id = CheckedUserID(user_id, ctx);
  if (!id) return util::Fail(id.error());
  std::string hash;
  auto st =
      DB().QueryRow("SELECT hashed_password FROM users WHERE id = ? AND authenticator = 'local'", {*id}).Scan(hash);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(StoreError(ErrQueryFailed(), ctx, ErrRecordNotFound));
    return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
  }
  return hash;
}

util::Result<User> Repository::FindUserByUsernameAuthenticator(const std::string& username,
                                                               const std::string& authenticator) {
  constexpr std::string_view ctx = "Repository.FindUserByUsernameAuthenticator";
  if (username.empty() || authenticator.empty())
    return util::Fail(StoreError(ErrUsernameEmpty(), ctx, util::Error("Username or authenticator missing")));
  // Both values are needed, since the same username can be looked up under different
  // authenticators.
  return FindOneUser(*this, ctx, "username = ? AND authenticator = ?", {username, authenticator});
}

util::Result<std::vector<std::string>> Repository::FindUserIDsByRoleIDs(const std::vector<int64_t>& role_ids) {
  constexpr std::string_view ctx = "Repository.FindUserIDByRoleID";
  std::vector<std::string> ids;
  // No roles select no users. Returning here also avoids an empty IN list, which PostgreSQL
  // rejects.
  if (role_ids.empty()) return ids;
  std::string marks;
  sql::Args args;
  for (int64_t id : role_ids) {
    // A single 0 fails the whole call with status 400 instead of being skipped.
    if (id == 0) return util::Fail(StoreError(ErrRoleIDEmpty(), ctx, util::Error("One of role ids is empty")));
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(id);
  }
  // DISTINCT lists a user once even when several of the given roles apply. For roles 1 and 3 the
  // condition becomes "role_id IN (?, ?)".
  auto rows = DB().QueryRC("SELECT DISTINCT user_id FROM user_roles WHERE role_id IN (" + marks + ")", args);
  if (!rows) return util::Fail(StoreError(ErrQueryFailed(), ctx, rows.error()));
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
    ids.push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
  return ids;
}

// An empty tenant_id means all users, not users without an organisation. An organisation without
// members gives an empty list.
util::Result<std::vector<User>> Repository::FindUsers(const std::string& tenant_id) {
  std::vector<User> users;
  auto st = ReadUsers(*this, [&](Session& s) -> util::Status {
    auto found = tenant_id.empty()
                     ? LoadUsers(s, "", {})
                     : LoadUsers(s, "id IN (SELECT user_id FROM tenant_user_indices WHERE tenant_id = ?)", {tenant_id});
    if (!found) return util::Fail(found.error());
    users = std::move(*found);
    return util::Ok();
  });
  if (!st) return util::Fail(StoreError(ErrQueryFailed(), "Repository.FindUsers", st.error()));
  return users;
}

util::Status Repository::DeleteUserByID(const std::string& user_id) {
  auto id = ParseUUID(user_id);
  if (!id) return util::Fail(StoreError(ErrIDConversionFailure(), "DeleteUserByID", id.error()));
  auto st = sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    // The links and settings go together with the user's row in one transaction, so a failure part
    // way leaves the user whole. The number of rows is not checked, so an id without a user is not
    // an error.
    for (const char* q : {"DELETE FROM user_roles WHERE user_id = ?", "DELETE FROM user_settings WHERE user_id = ?",
                          "DELETE FROM tenant_user_indices WHERE user_id = ?", "DELETE FROM users WHERE id = ?"})
      if (auto r = tx.ExecRC(q, {*id}); !r) return util::Fail(r.error());
    return tx.CommitRC();
  });
  if (!st) return util::Fail(StoreError(ErrQueryFailed(), "Delete", st.error()));
  return util::Ok();
}

util::Status Repository::ClearStrikeCount(User& user) {
  logctl::AdminDB.Debugf("ClearStrikeCount %v", user.Username);
  // When the record had nothing to clear, no transaction is opened, which spares the common
  // successful login a write.
  if (!user.ClearPasswordLockoutFields()) return util::Ok();
  // A failed reset of the lockout is the caller's failure too: the user
  // would stay locked out while the login reports success.
  return sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Internals::NewSession(*this, tx);
    if (auto r = WritePasswordLockout(s, user); !r) {
      logctl::AdminDB.Debugf("updatePasswordLockoutInTransaction: %v", r.error());
      return r;
    }
    return tx.CommitRC();
  });
}

// Counts one failed login on the stored record, not on the caller's copy, which may be stale. On
// return `user` holds the fresh record with the new counts, but these are stored only if the call
// succeeds.
util::Result<bool> Repository::IncrementStrikeCount(User& user, int64_t max_attempts,
                                                    std::chrono::nanoseconds lockout) {
  constexpr std::string_view ctx = "Repository.IncrementStrikeCount";
  auto id = CheckedUserID(user.ID, ctx);
  if (!id) return util::Fail(id.error());
  bool reached = false;
  auto st = sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Internals::NewSession(*this, tx);
    auto again = LoadUser(s, "id = ?", {*id});
    if (!again) return util::Fail(again.error());
    if (!*again) return util::Fail(ErrRecordNotFound);
    user = std::move(**again);
    const TimePoint now = Now();
    const auto window = std::chrono::duration_cast<TimePoint::duration>(lockout);
    user.PwTotalStrikes += 1;
    // The window runs from the previous strike, not from the first one. With 10 minutes, strikes
    // at 0, 8 and 16 minutes count 1, 2, 3; if the third came at 19 minutes instead, the count
    // would start again at 1. A user without earlier strikes has the default time and starts at 1
    // as well.
    if (user.PwLastStrikeTime + window < now) user.PwCurrentStrikes = 0;
    // The current count stops at the maximum, while the total goes on rising.
    if (user.PwCurrentStrikes < max_attempts) user.PwCurrentStrikes += 1;
    user.PwLastStrikeTime = now;
    reached = user.PwCurrentStrikes >= max_attempts;
    // With a maximum of 3 and 10 minutes, strikes at 0, 4 and 8 minutes reach 3, and the user is
    // locked out until minute 18. A further strike at minute 9 stays at 3, counts as reached again
    // and moves the end to minute 19.
    if (reached) user.PwLockedOutUntil = now + window;
    if (auto r = WritePasswordLockout(s, user); !r) return r;
    return tx.CommitRC();
  });
  if (!st) return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
  return reached;
}

// A user without any history gives an empty optional and no error. The time is scanned as a raw
// value first, because ScanTime does the conversion from the stored form.
util::Result<std::optional<TimePoint>> Repository::NewestPreviousPasswordTime(const std::string& user_id) {
  constexpr std::string_view ctx = "Repository.NewestPreviousPasswordTime";
  auto id = CheckedUserID(user_id, ctx);
  if (!id) return util::Fail(id.error());
  sql::Value created;
  auto st = DB().QueryRow(
                    "SELECT created_at FROM previous_passwords WHERE user_id = ? AND deleted_at IS NULL ORDER BY "
                    "created_at DESC, id DESC LIMIT 1",
                    {*id})
                .Scan(created);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return std::optional<TimePoint>();
    return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
  }
  auto t = ScanTime(created);
  if (!t) return util::Fail(StoreError(ErrQueryFailed(), ctx, t.error()));
  return *t;
}

util::Result<std::vector<PreviousPassword>> Repository::FindPreviousPasswords(const std::string& user_id,
                                                                             int64_t limit) {
  constexpr std::string_view ctx = "Repository.FindPreviousPasswords";
  auto id = CheckedUserID(user_id, ctx);
  if (!id) return util::Fail(id.error());
  auto rows = DB().QueryRC(
      "SELECT id, created_at, updated_at, hashed_password FROM previous_passwords WHERE user_id = ? AND deleted_at "
      "IS NULL ORDER BY created_at DESC, id DESC LIMIT ?",
      {*id, limit});
  if (!rows) return util::Fail(StoreError(ErrQueryFailed(), ctx, rows.error()));
  std::vector<PreviousPassword> out;
  while (rows->Next()) {
    PreviousPassword p;
    sql::Value created, updated;
    if (auto st = rows->Scan(p.ID, created, updated, p.HashedPassword); !st)
      return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
    auto c = ScanTime(created);
    auto u = ScanTime(updated);
    if (!c || !u) return util::Fail(StoreError(ErrQueryFailed(), ctx, !c ? c.error() : u.error()));
    p.CreatedAt = c->value_or(TimePoint{});
    p.UpdatedAt = u->value_or(TimePoint{});
    p.UserID = *id;
    out.push_back(std::move(p));
  }
  if (auto st = rows->Err(); !st) return util::Fail(StoreError(ErrQueryFailed(), ctx, st.error()));
  return out;
}

// A single statement that goes past the rules of SaveUser: no history entry, no validation, and
// updated_at stays as it was. An id without a user changes nothing and is not reported.
util::Status Repository::RequirePasswordChange(const std::string& user_id) {
  constexpr std::string_view ctx = "Repository.RequirePasswordChange";
  auto id = CheckedUserID(user_id, ctx);
  if (!id) return util::Fail(id.error());
  if (auto r = DB().ExecRC("UPDATE users SET require_password_change = ? WHERE id = ?", {true, *id}); !r)
    return util::Fail(StoreError(ErrQueryFailed(), ctx, r.error()));
  return util::Ok();
}

// Wraps the session variant in its own transaction, for callers that have none open. Errors are
// passed on as they are, and an unknown user counts as success.
util::Status Repository::ResetUser2FAByID(const std::string& user_id) {
  return sql::RunInTx(DB(), [&](sql::SmarterTx& tx) -> util::Status {
    Session s = Internals::NewSession(*this, tx);
    if (auto r = ResetUser2FAInSession(s, user_id); !r) return r;
    return tx.CommitRC();
  });
}

}  // namespace tavrin::security::datastore::userdb
