// Server settings and personal settings rows.
#include "domain/crypter.h"
#include "domain/repo.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "security/audit/builder.h"
#include "security/audit/logger.h"
#include "security/datastore/userdb/internal.h"
#include "serversettings/store.h"

namespace tavrin::security::datastore::userdb {

namespace {

constexpr std::string_view kSealedForm = "aes256:";

// The settings crypter over the sensor database's stored-secret crypter:
// secrets at rest in its "aes256:" form. Without the sensor database (the
// shell commands) stored secrets stay in their stored form and nothing can
// be sealed, so no secret is ever written in clear.
class StoredFormCrypter final : public serversettings::Crypter {
 public:
  explicit StoredFormCrypter(std::shared_ptr<const domain::StringCrypter> c) : c_(std::move(c)) {}
  // The key plays no part in sealing, so its parameter has no name. Without a crypter the call
  // fails instead of handing plain back, which a caller could otherwise store as if it were
  // sealed.
  util::Result<std::string> Encrypt(std::string_view, std::string_view plain) const override {
    if (!c_) return util::Fail("no crypter to seal the setting with");
    return c_->EncryptString(plain);
  }
  // Decides between opening the value and passing it through. With a crypter, a value starting
  // with "aes256:" is opened whatever its key. One without the prefix is opened only if its key is
  // in the password group; for other keys it counts as clear text and comes back as it stands. An
  // empty value has nothing to open and stays empty.
  util::Result<std::string> Decrypt(std::string_view key, std::string_view sealed) const override {
    // Secrets outside the password group were kept in clear by earlier
    // versions; they are sealed at their next write.
    if (!c_ || sealed.empty() ||
        (!sealed.starts_with(kSealedForm) && !serversettings::PasswordServerSettings().Contains(key)))
      return std::string(sealed);
    return c_->DecryptString(sealed);
  }

 private:
  // Null when there is no sensor database, so both methods test it before use.
  std::shared_ptr<const domain::StringCrypter> c_;
};

// The settings rows of this store seen as a settings store; a write also
// carries the store's reactions to the second-factor and organisation
// switches, all in one transaction.
class UserStoreSettings final : public serversettings::SettingsStore {
 public:
  // Both arguments are kept by reference, so the repository and the crypter must outlive this
  // object.
  UserStoreSettings(Repository& repo, const serversettings::Crypter& crypter) : repo_(repo), crypter_(crypter) {}

  // Fails as a whole when the query, a scan or the cursor fails; the one thing it skips row by row
  // is a secret that does not open.
  util::Result<std::vector<serversettings::StoredSetting>> ReadAll() override {
    auto rows = repo_.DB().QueryRC(
        "SELECT key, value, value_type, is_public FROM server_settings WHERE deleted_at IS NULL ORDER BY id");
    if (!rows) return util::Fail(rows.error());
    std::vector<serversettings::StoredSetting> out;
    while (rows->Next()) {
      serversettings::StoredSetting s;
      int64_t type = 0;
      // The column can hold NULL, which a plain bool could not take; such a row is read as not
      // public.
      std::optional<bool> pub;
      if (auto st = rows->Scan(s.key, s.value, type, pub); !st) return util::Fail(st.error());
      s.type = static_cast<vxjson::JSONType>(type);
      s.is_public = pub.value_or(false);
      // Opening the secret is only a trial. The clear text is dropped and the row goes out with
      // its stored value, so the reader of these rows still has to open it.
      if (serversettings::SecretSettings().Contains(s.key)) {
        // A value that no longer opens is left out; the rest still load.
        if (auto clear = crypter_.Decrypt(s.key, s.value); !clear) {
          logctl::Errorf("Failed to decrypt server setting %s: %v", s.key, clear.error());
          continue;
        }
      }
      out.push_back(std::move(s));
    }
    // Next also returns false when reading breaks off, so the list counts as complete only after
    // this check.
    if (auto st = rows->Err(); !st) return util::Fail(st.error());
    return out;
  }

  // All rows are written first, then the reactions run, and the commit comes last. Any early
  // return leaves the commit unreached, so a refusal by the sensor database also undoes the rows
  // written before it.
  util::Status WriteChanged(const std::vector<serversettings::StoredSetting>& rows) override {
    return sql::RunInTx(repo_.DB(), [&](sql::SmarterTx& tx) -> util::Status {
      // A session over the transaction, not over the database, is what makes the upserts and the
      // second-factor reset part of the same commit.
      Session s = Repository::Internals::NewSession(repo_, tx);
      // Empty means that the key was not among the rows, which is not the same as false: only a
      // switch that is written here sets off a reaction. Should a key come twice, the last row
      // decides.
      std::optional<bool> two_factor, multi_org;
      for (const auto& row : rows) {
        // The leading 0 has no effect, as the upsert finds its row by key.
        auto r = UpsertServerSettingRow(s, {0, row.key, row.value, static_cast<int64_t>(row.type), row.is_public});
        if (!r) return util::Fail(r.error());
        if (row.key == "2fa.enabled") two_factor = row.value == "true";
        if (row.key == "multiple_org.enable") multi_org = row.value == "true";
      }
      // An empty optional is not equal to false, so a write without the key resets nobody. Writing
      // !two_factor here would reset users on every unrelated change.
      if (two_factor == false)
        if (auto st = ResetGlobal2FA(s); !st) return st;
      // Tests whether the switch was written at all; its value is read one step further in.
      if (multi_org) {
        auto* sensor_db = repo_.SensorDBService();
        if (*multi_org) {
          if (sensor_db)
            if (auto st = sensor_db->EnableMultiOrg(); !st) return st;
        } else {
          if (auto r = tx.ExecRC("DELETE FROM user_session_records"); !r) return util::Fail(r.error());
          if (sensor_db)
            if (auto st = sensor_db->DisableMultiOrg(); !st) return st;
        }
      }
      return tx.CommitRC();
    });
  }

 private:
  // The users enrolled only through the global setting lose their second
  // factor when it is switched off.
  static util::Status ResetGlobal2FA(Session& s) {
    // The self join needs two live rows for the same user: "2fa.is_enrolled" set to 'true' and
    // "2fa.enabled" set to 'false'. An enrolled user whose own "2fa.enabled" is 'true' is not
    // matched, and neither is one without that row.
    auto rows = s.db.QueryRC(
        "SELECT DISTINCT a.user_id FROM user_settings a JOIN user_settings b ON a.user_id = b.user_id WHERE a.key = "
        "'2fa.is_enrolled' AND a.value = 'true' AND a.deleted_at IS NULL AND b.key = '2fa.enabled' AND b.value = "
        "'false' AND b.deleted_at IS NULL");
    if (!rows) {
      logctl::Errorf("Error getting the users %v", rows.error());
      return util::Fail(rows.error());
    }
    std::vector<std::string> ids;
    while (rows->Next()) {
      std::string id;
      if (auto st = rows->Scan(id); !st) return st;
      ids.push_back(std::move(id));
    }
    if (auto st = rows->Err(); !st) {
      logctl::Errorf("Error getting the users %v", st.error());
      return st;
    }
    // The ids are collected first and the cursor is closed before the resets, so that none of them
    // writes through the transaction while the query on the same table is still open.
    rows->Close();
    logctl::Debugf("Resetting 2FA of %v", ids);
    for (const auto& id : ids)
      if (auto st = ResetUser2FAInSession(s, id); !st) return st;
    return util::Ok();
  }

  Repository& repo_;
  const serversettings::Crypter& crypter_;
};

}  // namespace

// Updates the live row of the key or inserts a new one, and returns its id in both cases. It works
// on the caller's session and commits nothing itself, so the caller decides what else belongs to
// the write.
util::Result<int64_t> UpsertServerSettingRow(Session& s, const ServerSetting& row) {
  const std::string now = TimeText(Now());
  int64_t id = 0;
  auto found = s.db.QueryRow("SELECT id FROM server_settings WHERE key = ? AND deleted_at IS NULL", {row.Key}).Scan(id);
  // An update keeps the id and created_at, so a link to the row by its id stays valid.
  if (found) {
    if (auto r = s.db.ExecRC(
            "UPDATE server_settings SET value = ?, value_type = ?, is_public = ?, updated_at = ? WHERE id = ?",
            {row.Value, row.ValueType, row.IsPublic, now, id});
        !r)
      return util::Fail(r.error());
    return id;
  }
  // Only "no rows" may lead on to the insert. After any other failure it is unknown whether a live
  // row exists.
  if (!found.error().Is(sql::ErrNoRows)) return util::Fail(found.error());
  // A soft-deleted row of the key is invisible but would still hold the
  // key's unique index against the new row.
  if (auto r = s.db.ExecRC("DELETE FROM server_settings WHERE key = ? AND deleted_at IS NOT NULL", {row.Key}); !r)
    return util::Fail(r.error());
  if (auto r = s.db.ExecRC(
          "INSERT INTO server_settings (created_at, updated_at, key, value, value_type, is_public) VALUES (?, ?, ?, "
          "?, ?, ?)",
          {now, now, row.Key, row.Value, row.ValueType, row.IsPublic});
      !r)
    return util::Fail(r.error());
  // The new id is read back by key in the same session, which sees its own insert before the
  // commit.
  if (auto st =
          s.db.QueryRow("SELECT id FROM server_settings WHERE key = ? AND deleted_at IS NULL", {row.Key}).Scan(id);
      !st)
    return util::Fail(st.error());
  return id;
}

util::Status UpsertUserSettingRow(Session& s, const UserSetting& row) {
  const std::string now = TimeText(Now());
  int64_t id = 0;
  // If a user has several live rows for one key, the lowest id is taken each time, so repeated
  // writes reach the same row.
  auto found = s.db.QueryRow(
                       "SELECT id FROM user_settings WHERE user_id = ? AND key = ? AND deleted_at IS NULL ORDER BY id "
                       "LIMIT 1",
                       {row.UserID, row.Key})
                   .Scan(id);
  if (found) {
    if (auto r = s.db.ExecRC("UPDATE user_settings SET value = ?, value_type = ?, updated_at = ? WHERE id = ?",
                             {row.Value, row.ValueType, now, id});
        !r)
      return util::Fail(r.error());
    return util::Ok();
  }
  if (!found.error().Is(sql::ErrNoRows)) return util::Fail(found.error());
  if (auto r = s.db.ExecRC(
          "INSERT INTO user_settings (created_at, updated_at, user_id, key, value, value_type, created_by, updated_by) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {now, now, row.UserID, row.Key, row.Value, row.ValueType, row.CreatedBy, row.UpdatedBy});
      !r)
    return util::Fail(r.error());
  return util::Ok();
}

// The helpers are locals declared in this order because each refers to the one before it. They
// last for this call only, while the loaded values belong in Settings().
util::Status Repository::LoadServerSettings(bool reset) {
  StoredFormCrypter crypter(Internals::Crypter(*this));
  UserStoreSettings store(*this, crypter);
  serversettings::PersistentSettings persistent(Settings(), store, crypter);
  return persistent.Load({.single_sensor_mode = SingleSensorMode(), .reset = reset});
}

// Properties left unset in rec are not written, so a set with one value stores one row. A null ctx
// is allowed; MigrateServerSettings passes it.
util::Status Repository::UpdateServerSettings(std::shared_ptr<const serversettings::RemoteUserContext> ctx,
                                              const serversettings::PropertySet& rec) {
  StoredFormCrypter crypter(Internals::Crypter(*this));
  UserStoreSettings store(*this, crypter);
  serversettings::PersistentSettings persistent(Settings(), store, crypter);
  // Stored first; merged into the running settings (with notification) only
  // once the transaction has committed.
  return persistent.Store(std::move(ctx), rec);
}

vxjson::JSONObject Repository::GetPublicServerSettings() { return Settings().GetProperties("public"); }

util::Status Repository::ClearSAMLSettings() {
  (void)DB().ExecRC("DELETE FROM server_settings WHERE key LIKE 'saml.%'");
  return util::Ok();
}

// Brings out-of-range values back to their defaults. The limits themselves are valid: up to 90
// days, 3 to 15 attempts, and 3 to 1440 for the lockout. An expiry of 120 goes to the default,
// while 90 stays. Only corrected values are set in next, so the others are not written.
util::Status Repository::MigrateServerSettings() {
  // Filled alongside the corrections, but built and written only once the store has succeeded, so
  // Success(true) is never logged for a change that failed.
  audit::RecordBuilder record;
  record.ActionType(audit::ActionType::GlobalSettingsUpdate).Actor(audit::kActorTavrind).Success(true);
  auto current = Settings().Get();
  serversettings::PropertySet next = serversettings::NewPropertySet();
  bool changed = false;
  if (current->ExpirePwDays.Value() > 90) {
    const int64_t def = current->ExpirePwDays.DefaultValue();
    next.ExpirePwDays.SetValue(def);
    record.AddDetail("expire_pw.days", vxjson::JSONValue(def));
    changed = true;
  }
  // Both limits are left alone while the protection is off: 50 attempts stay 50 until a run finds
  // it switched on.
  if (current->LoginBruteForceEnable.Value()) {
    logctl::Debugf("ss.LoginBruteForceEnable is true");
    const int64_t attempts = current->LoginBruteForceMaxAttempts.Value();
    if (attempts < 3 || attempts > 15) {
      const int64_t def = current->LoginBruteForceMaxAttempts.DefaultValue();
      next.LoginBruteForceMaxAttempts.SetValue(def);
      record.AddDetail("security.brute_force.max_attempts", vxjson::JSONValue(def));
      changed = true;
    }
    const int64_t lockout = current->LoginBruteForceLockout.Value();
    if (lockout < 3 || lockout > 1440) {
      const int64_t def = current->LoginBruteForceLockout.DefaultValue();
      next.LoginBruteForceLockout.SetValue(def);
      record.AddDetail("security.brute_force.lockout", vxjson::JSONValue(def));
      changed = true;
    }
  }
  // With nothing corrected there is neither a write nor an audit record, so repeated runs leave no
  // trace.
  if (!changed) return util::Ok();
  if (auto st = UpdateServerSettings(nullptr, next); !st) return st;
  audit::WriteShared(record.Build());
  return util::Ok();
}

}  // namespace tavrin::security::datastore::userdb
