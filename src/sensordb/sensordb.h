// The sensor database: one SQLite file with its secrets key, opened once by
// OpenDatabase and then reached by the rest of the server through the
// domain's repository interfaces.
//
// Conventions of every operation of the store:
// - An exported operation takes the store lock (shared for reads, exclusive
//   for changes, none for the few named exceptions) and calls its unlocked
//   twin; twins and package helpers never lock, so they may call each other
//   under the caller's hold. The lock is not re-entrant.
// - The work runs in one transaction of its own (Update, View), on the
//   connection pool (the DBAccess forms of SensorDB itself), or inside a
//   transaction the caller hands in ("WithTx" functions taking a DBAccess).
// - Statements and helpers may raise (sql::RaisedError); the transaction
//   boundary rolls back and turns a raised error into the returned one, so
//   callers of exported operations only ever see returned errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"
#include "domain/crypter.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/value.h"
#include "sensordb/storelock.h"

namespace tavrin::sensordb {

class SensorDB;

// The secrets file: one member "k1", the standard base64 of the key.
struct SecretsFile {
  std::string AES256Key;
};

// Reads and decodes the secrets file ("Failed to read secrets file %v: %v",
// "Failed to unmarshal secrets file %v: %v").
util::Result<SecretsFile> GetSecret(const std::string& path);
// The key text of the secrets file ("retrieving secrets: %w").
util::Result<std::string> GetCipherKey(const std::string& path);

// Makes the store's crypter from the key text of the secrets file.
using CrypterFactory =
    std::function<util::Result<std::shared_ptr<const domain::StringCrypter>>(const std::string& key_base64)>;

// The start-up fix-ups that the policy side of the store provides: key-name
// rewrites and the package-exception replay (a failure stops the open), and
// the policy fix-up (a failure is only logged). Each runs unlocked, before
// anything else can reach the store.
class PolicyFixups {
 public:
  virtual ~PolicyFixups() = default;
  virtual util::Status MigratePropertyNames(SensorDB& db) = 0;
  virtual util::Status MigratePackageNames(SensorDB& db) = 0;
  virtual util::Status MigratePackageExceptions(SensorDB& db) = 0;
  virtual util::Status MigratePolicies(SensorDB& db) = 0;
};

// A start-up initialisation of the store (registries and maps loaded from
// stored global values).
using InitStep = std::function<util::Status(SensorDB& db)>;

struct OpenOptions {
  // Builds the crypter from the secrets key; unset: the domain's
  // stored-secret crypter.
  CrypterFactory crypter_factory;
  // Loads the embedded default metadata first (process-wide, before anything
  // reads it).
  bool init_default_meta = true;
  // The built-in Zeek log names (ascending) and the deprecated ones; unset:
  // those of the default metadata.
  std::optional<std::vector<std::string>> builtin_log_names;
  std::optional<std::vector<std::string>> deprecated_log_names;
  // Run in this order after the schema steps; empty ones are skipped.
  InitStep init_splat_passwords;
  InitStep init_pkg_config_maps;
  InitStep init_policy_exporter_meta;
  // Absent: the policy side has nothing to fix up.
  std::shared_ptr<PolicyFixups> policy_fixups;
};

// The schema steps of the store, in order; builds the list only.
std::vector<sql::DBMigrationFuncWithSemanticVersion> DBMigrations(std::shared_ptr<const domain::StringCrypter> crypter,
                                                                  const domain::LocalFileStoreConfig& config);

// Opens (creating when needed) the store at config.DatabasePath: secrets
// file, content directory, schema steps, start-up initialisations. Never
// returns a partly opened store.
util::Result<std::unique_ptr<SensorDB>> OpenDatabase(domain::LocalFileStoreConfig config, OpenOptions options);

class SensorDB : public sql::DBAccess {
 public:
  ~SensorDB() override;
  SensorDB(const SensorDB&) = delete;
  SensorDB& operator=(const SensorDB&) = delete;

  // ---- accessors (no lock)

  // Closes the connection pool.
  void Close();
  sql::Database& DB();
  // The paths, with the derived bundle and file-content directories.
  domain::LocalFileStoreConfig Config() const { return config_; }
  // The number of schema steps this program knows.
  int64_t SchemaVersion() const;
  std::shared_ptr<const domain::StringCrypter> GetCrypter() const { return crypter_; }
  StoreLock& DataConsistencyMutex() { return lock_; }
  // Serialises the password-key checks; taken before the store lock, never
  // while holding it.
  std::mutex& PwMutex() { return pw_mutex_; }

  // ---- the raw statement layer: on the pool, no lock, no transaction

  sql::ExecResult Exec(std::string_view sql, const sql::Args& args = {}) override;
  util::Result<sql::ExecResult> ExecRC(std::string_view sql, const sql::Args& args = {}) override;
  sql::Stmt Prepare(std::string_view sql) override;
  util::Result<sql::Stmt> PrepareRC(std::string_view sql) override;
  sql::Rows Query(std::string_view sql, const sql::Args& args = {}) override;
  util::Result<sql::Rows> QueryRC(std::string_view sql, const sql::Args& args = {}) override;
  sql::Row QueryRow(std::string_view sql, const sql::Args& args = {}) override;

  // ---- the operation forms

  // Under the write lock, in a transaction of its own: body(tx) commits on
  // success; whatever it raises rolls back and is returned.
  template <class F>
  util::Status Update(F&& body) {
    WriteHold hold(lock_);
    return sql::RunInTx(*db_, body);
  }
  // Under the read lock, in a read transaction on a reader connection
  // (never waiting for an open write).
  template <class F>
  util::Status View(F&& body) {
    ReadHold hold(lock_);
    return sql::RunInReadTx(*db_, body);
  }
  // Under the read lock on the pool; a raised error is returned.
  template <class F>
  util::Status ViewOnPool(F&& body) {
    ReadHold hold(lock_);
    return sql::RecoverErrors(body);
  }

  // ---- global values

  util::Result<std::string> GetGlobalValue(const std::string& name);
  util::Status SetGlobalValue(const std::string& name, const std::string& value);
  // The value as JSON indented by four spaces.
  util::Status MarshalGlobal(const std::string& name, const vxjson::JSONValue& value);
  util::Status UnmarshalGlobal(const std::string& name, vxjson::JSONValue& value);
  // Unlocked twins, under the caller's lock: the read runs on the pool (a
  // name without a row gives sql::ErrNoRows), the write in its own
  // transaction.
  util::Result<std::string> readGlobalValue(const std::string& name);
  util::Status writeGlobalValue(const std::string& name, const std::string& value);

  // ---- Zeek log names

  // The known log names and the deprecated ones seen since start, sorted.
  std::vector<std::string> GetLogNames();
  // Adds the names a sensor reported; stores the list when it grew.
  util::Status UpdateLogNames(const std::vector<std::string>& names);

 private:
  friend util::Result<std::unique_ptr<SensorDB>> OpenDatabase(domain::LocalFileStoreConfig, OpenOptions);
  SensorDB(std::unique_ptr<sql::Database> db, domain::LocalFileStoreConfig config,
           std::shared_ptr<const domain::StringCrypter> crypter, OpenOptions options);

  util::Status initLogNames();

  std::unique_ptr<sql::Database> db_;
  std::shared_ptr<const domain::StringCrypter> crypter_;
  StoreLock lock_;
  std::mutex pw_mutex_;
  domain::LocalFileStoreConfig config_;
  OpenOptions options_;
  std::vector<std::string> builtin_log_names_;
  std::vector<std::string> deprecated_log_names_;
  std::vector<std::string> log_names_;
  std::set<std::string> active_deprecated_log_names_;
};

// The statement log of a single-row read whose arguments hold no personal
// data: a warning with the failure, else a developer-level trace.
void logQueryAndScanResultRowExpectedNoPII(const util::Status& result, std::string_view statement,
                                           const sql::Args& args);

// The sorted union of two lists without repeats (each sorted in place
// first); `a` itself when `b` brings nothing new.
std::vector<std::string> MergeLogNames(std::vector<std::string>& a, std::vector<std::string>& b);

}  // namespace tavrin::sensordb
