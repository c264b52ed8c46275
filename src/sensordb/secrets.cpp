// Named secrets: values kept sealed by the store's crypter, owned by a
// tenant through a ResourceTenant row of type "secret" whose id is the key.
// Values never appear in lists or log lines.

#include <sqlite3.h>

#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The code pointer is null when the error carries no SQLite code; that counts as no constraint
// failure.
bool IsConstraintFailure(const util::Error& e) {
  const auto* code = e.As<sql::SQLiteErrorCode>();
  return code && code->code == SQLITE_CONSTRAINT;
}

// Last step of the transactions below. Wrapping with %w keeps the commit error in the chain, so a
// caller can still test for it with Is.
util::Status CommitWrapped(sql::SmarterTx& tx) {
  if (auto st = tx.CommitRC(); !st) return util::Fail(util::Errorf("committing transaction: %w", st.error()));
  return util::Ok();
}

}  // namespace

util::Result<domain::SecretMetaData> SensorDB::CreateSecret(const domain::SecretData& secret) {
  // Refuses an absent value before the lock is taken or anything is sealed.
  if (!secret.Value) return util::Fail(util::Errorf("secret %q has no value: %w", secret.Key, domain::ErrBadRequest));
  // An absent tenant is the single-organisation one.
  const std::string tenant = secret.TenantID.value_or(std::string(domain::TenantSingleOrg));
  WriteHold hold(lock_);
  // Sealed before the transaction starts, so a failure here leaves nothing to undo.
  auto sealed = crypter_->EncryptString(*secret.Value);
  if (!sealed) return util::Fail(sealed.error());
  // One clock reading serves both columns and the returned metadata, so CreatedAt equals UpdatedAt
  // on a new secret.
  const util::TimePoint now = util::Clock::now();
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC("INSERT INTO Secret ('Key','Value','CreatedAt','UpdatedAt') VALUES (?,?,?,?)",
                       {secret.Key, *sealed, now, now});
    if (!r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      // A plain INSERT leaves an existing secret's value and owner as they were. The caller gets
      // ErrConflict for a taken key, while other failures keep their own error.
      if (IsConstraintFailure(r.error()))
        return util::Fail(util::Errorf("secret %q exists: %w", secret.Key, domain::ErrConflict));
      return util::Fail(util::Errorf("fail to add secret: %w", r.error()));
    }
    // Both rows belong to one transaction: ListSecretKeys joins them, so a secret without its
    // tenant row would not be listed. An error returned here undoes the insert above.
    if (auto t = addResourceTenant("secret", secret.Key, tenant, tx); !t)
      return util::Fail(util::Errorf("failed to add tenant id: %w", t.error()));
    return CommitWrapped(tx);
  });
  if (!st) return util::Fail(st.error());
  return domain::SecretMetaData{secret.Key, tenant, now, now};
}

// Value and tenant are changed independently. Without a value the Secret row is not touched, so
// UpdatedAt stays, and the outcome rests on the tenant step alone.
util::Status SensorDB::UpdateSecret(const domain::SecretData& secret) {
  WriteHold hold(lock_);
  const util::TimePoint now = util::Clock::now();
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (secret.Value) {
      auto sealed = crypter_->EncryptString(*secret.Value);
      if (!sealed) return util::Fail(sealed.error());
      auto r = tx.ExecRC("UPDATE Secret SET Value=?, UpdatedAt=? WHERE Key=?", {*sealed, now, secret.Key});
      if (!r) {
        logctl::Errorf("Failed exec statement: %v", r.error());
        return util::Fail(r.error());
      }
      // An UPDATE that matches no key still succeeds in SQL, so the row count is what reveals an
      // unknown key.
      if (r->rows_affected != 1) {
        logctl::Debugf("rowsAffected is not 1: %v", r->rows_affected);
        return util::Fail(sql::ErrNoRows);
      }
    }
    // Runs after the value is written but before the commit, so a refused tenant also takes back
    // the new value.
    if (auto st = promoteResourceToShared(tx, "secret", secret.Key, secret.TenantID); !st) return st;
    return CommitWrapped(tx);
  });
}

// Takes no lock itself; DeleteSecret holds the write lock around it. Rows are not counted, so
// deleting an absent key succeeds.
util::Status SensorDB::deleteSecret(const std::string& key) {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC("DELETE FROM Secret WHERE Key=?", {key}); !r)
      return util::Fail(util::Errorf("deleting secret %s: %w", key, r.error()));
    if (auto st = deleteResourceTenant("secret", key, tx); !st) return st;
    return CommitWrapped(tx);
  });
}

util::Status SensorDB::DeleteSecret(const std::string& key) {
  WriteHold hold(lock_);
  return deleteSecret(key);
}

util::Result<std::vector<domain::SecretMetaData>> SensorDB::ListSecretKeys(const domain::TenantFilter& tenant) {
  std::string query =
      "SELECT s.Key, rt.TenantID, s.CreatedAt, s.UpdatedAt FROM Secret s join ResourceTenant rt on "
      "rt.ResourceType='secret' AND rt.ResourceID=s.Key";
  sql::Args args;
  // A tenant sees its own secrets and the shared ones; without a filter the join returns the
  // secrets of all tenants.
  if (tenant) {
    query += " WHERE rt.tenantID in (?, 'shared')";
    args.emplace_back(*tenant);
  }
  ReadHold hold(lock_);
  return CollectRows<domain::SecretMetaData>(*this, query, args,
                                             [](sql::SQLQueryResult& r, domain::SecretMetaData& m) -> util::Status {
                                               // Scanned through an optional so that a NULL tenant
                                               // column can be read as well.
                                               std::optional<std::string> owner;
                                               auto st = r.Scan(m.Key, owner, m.CreatedAt, m.UpdatedAt);
                                               m.TenantID = owner.value_or("");
                                               return st;
                                             });
}

util::Result<std::string> SensorDB::RetrieveSecretValue(const std::string& key) {
  ReadHold hold(lock_);
  std::string stored;
  // An unknown key comes back as the scan's ErrNoRows, before any decryption is tried.
  if (auto st = QueryRow("SELECT s.Value FROM Secret s Where s.Key=? limit 1", {key}).Scan(stored); !st)
    return util::Fail(st.error());
  return crypter_->DecryptString(stored);
}

}  // namespace tavrin::sensordb
