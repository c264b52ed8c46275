// Opening the store: connection, secrets file and crypter, content
// directory, schema steps, start-up initialisations; the accessors and the
// raw statement layer on the pool.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "domain/crypt.h"
#include "domain/defaultmeta.h"
#include "lib/config/config.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sqlite.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "lib/vxsync/pool.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

struct SecretsRecord {
  std::string AES256Key;
  template <class R = SecretsRecord>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("k1", &R::AES256Key));
  }
};

std::string DirOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

util::Status WriteSecretsFile(const std::string& path) {
  logctl::Debugf("Generating secrets in %v", path);
  auto key = domain::GenerateAES256Key();
  if (!key) return util::Fail(key.error());
  auto bytes = vxjson::Encode(SecretsRecord{*key});
  if (!bytes) {
    logctl::Errorf("Failed to marshal secrets to json: %v", bytes.error());
    return util::Fail(bytes.error());
  }
  if (auto st = config::WriteNewFile(path, *bytes); !st) {
    logctl::Errorf("Failed to save secrets file %v: %v", path, st.error());
    return util::Fail(st.error());
  }
  return util::Ok();
}

util::Result<std::shared_ptr<const domain::StringCrypter>> DefaultCrypter(const std::string& key) {
  auto c = domain::NewCrypterWithKey(key);
  if (!c) return util::Fail(c.error());
  return std::shared_ptr<const domain::StringCrypter>(std::move(*c));
}

// The crypter of the key text. A key of a length no AES variant takes is
// refused here, naming the file, rather than failing later at the first
// encryption.
util::Result<std::shared_ptr<const domain::StringCrypter>> CrypterOf(const std::string& path, const std::string& key,
                                                                     const CrypterFactory& factory) {
  auto fail = [&](const util::Error& cause) {
    logctl::Errorf("Failed to allocate crypter from secrets file %v: %v", path, cause);
    return util::Fail(util::Errorf("Failed to allocate crypter from secrets file %v: %w", path, cause));
  };
  auto raw = util::Base64Decode(key);
  if (!raw) {
    logctl::Warnf("Failed to decode key: %v", raw.error());
    return fail(raw.error());
  }
  if (raw->size() != 16 && raw->size() != 24 && raw->size() != 32)
    return fail(util::Error(util::Sprintf("crypto/aes: invalid key size %d", raw->size())));
  auto c = factory ? factory(key) : DefaultCrypter(key);
  if (!c) return fail(c.error());
  return *c;
}

}  // namespace

util::Result<SecretsFile> GetSecret(const std::string& path) {
  logctl::Debugf("Reading secrets from %v", path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    auto err = util::Error(util::Sprintf("open %s: %s", path, std::strerror(errno)));
    return util::Fail(util::Errorf("Failed to read secrets file %v: %v", path, err));
  }
  SecretsRecord rec;
  if (auto st = vxjson::Decode(text.str(), rec); !st)
    return util::Fail(util::Errorf("Failed to unmarshal secrets file %v: %v", path, st.error()));
  return SecretsFile{rec.AES256Key};
}

util::Result<std::string> GetCipherKey(const std::string& path) {
  auto s = GetSecret(path);
  if (!s) return util::Fail(util::Errorf("retrieving secrets: %w", s.error()));
  return s->AES256Key;
}

// ---------------------------------------------------------------------------
// OpenDatabase

util::Status EnsureStoreIndexes(sql::DBAccess& db) {
  // The rule browser pages a policy's rules in SID order: without this
  // index every page sorts the whole set.
  if (auto r = db.ExecRC(
          "CREATE INDEX IF NOT EXISTS SuricataRules_SuricataPolicyID_SID_idx ON SuricataRules (SuricataPolicyID, SID, ID)");
      !r)
    return util::Fail(util::Errorf("creating the Suricata rules index: %w", r.error()));
  // A group's members are read by their group (the group list's pages, a
  // group change, its members' recompute): without this index each read
  // walks every sensor, an empty group's too.
  if (auto r = db.ExecRC("CREATE INDEX IF NOT EXISTS Sensor_GroupID_idx ON Sensor (GroupID)"); !r)
    return util::Fail(util::Errorf("creating the sensor group index: %w", r.error()));
  // Every connected sensor stores its metadata files, so the file table
  // grows with the sensors. A file is found by its content's hash at each
  // poll of a sensor holding a file the server does not have, and contents
  // are looked up by hash at each save: without these indexes each of them
  // walked every file.
  if (auto r = db.ExecRC("CREATE INDEX IF NOT EXISTS File_ContentID_idx ON File (ContentID)"); !r)
    return util::Fail(util::Errorf("creating the file content index: %w", r.error()));
  if (auto r = db.ExecRC("CREATE INDEX IF NOT EXISTS FileContent_Hash_idx ON FileContent (Hash, ID)"); !r)
    return util::Fail(util::Errorf("creating the content hash index: %w", r.error()));
  return util::Ok();
}

util::Result<std::unique_ptr<SensorDB>> OpenDatabase(domain::LocalFileStoreConfig config, OpenOptions options) {
  if (options.init_default_meta)
    if (auto st = domain::InitDefaultMeta(); !st) return util::Fail(st.error());
  sql::SQLiteOptions so;
  so.busy_timeout = std::chrono::milliseconds(10000);
  so.max_readers = options.max_readers;
  so.mmap_bytes = options.mmap_bytes;
  so.cache_kib = options.cache_kib;
  so.writer_cache_kib = options.writer_cache_kib;
  so.foreign_keys = true;
  so.on_connect = options.on_connect;
  // The WAL's checkpoints run on the bounded background pool, outside the
  // store lock: inside a commit their fsync of the database file held every
  // reader and writer of the store up behind a writer for up to hundreds of
  // milliseconds.
  so.run_checkpoint = [](std::function<void()> work) { return vxsync::Background().TryPost(std::move(work)); };
  auto opened = sql::OpenSQLite(config.DatabasePath, so);
  if (!opened)
    return util::Fail(util::Error(util::Sprintf("Failed to open %v: %v", config.DatabasePath, opened.error())));
  std::unique_ptr<sql::Database> pool = std::move(*opened);

  // Until the schema is in place every failure closes the pool again.
  auto fail = [&](const util::Error& e) -> util::Result<std::unique_ptr<SensorDB>> {
    pool->Close();
    return util::Fail(e);
  };

  if (!config::FileExists(config.SecretsPath))
    if (auto st = WriteSecretsFile(config.SecretsPath); !st) return fail(st.error());
  if (config.BundlesPath.empty()) config.BundlesPath = JoinPath(DirOf(config.DatabasePath), "bundle-files");
  if (config.FileContentPath.empty()) config.FileContentPath = JoinPath(DirOf(config.DatabasePath), "file-content");
  if (config.ConnectorsPath.empty())
    config.ConnectorsPath =
        JoinPath(config.DataPath.empty() ? DirOf(config.DatabasePath) : config.DataPath, "connectors");
  if (!config::FileExists(config.FileContentPath)) {
    logctl::Debugf("Generating file content directory %v", config.FileContentPath);
    if (auto st = fileapi::Default()->MkdirAll(config.FileContentPath, 0755); !st) {
      logctl::Errorf("Failed to create file content directory: %v", st.error());
      return fail(st.error());
    }
  }
  auto secret = GetSecret(config.SecretsPath);
  if (!secret) return fail(secret.error());
  auto crypter = CrypterOf(config.SecretsPath, secret->AES256Key, options.crypter_factory);
  if (!crypter) return fail(crypter.error());

  if (auto v = sql::PerformSchemaMigration(*pool, DBMigrations(*crypter, config)); !v) return fail(v.error());
  if (auto st = EnsureStoreIndexes(*pool); !st) return fail(st.error());

  if (!options.sensor_config) options.sensor_config = NewStoreConfigSide();
  std::unique_ptr<SensorDB> db(new SensorDB(std::move(pool), config, *crypter, std::move(options)));
  // From here the store closes itself on failure.
  auto fail_store = [&](std::string_view what, const util::Error& e) -> util::Result<std::unique_ptr<SensorDB>> {
    if (!what.empty()) logctl::Errorf("OpenDatabase failed to %v: %v", what, e);
    db->db_->Close();
    return util::Fail(e);
  };
  const OpenOptions& o = db->options_;
  if (auto st = o.init_splat_passwords ? o.init_splat_passwords(*db) : db->initSplatPasswords(); !st)
    return fail_store("initSplatPasswords", st.error());
  if (auto st = db->initLogNames(); !st) return fail_store("initLogNames", st.error());
  if (auto st = o.init_pkg_config_maps ? o.init_pkg_config_maps(*db) : db->initPkgConfigMaps(); !st)
    return fail_store("initPkgConfigMaps", st.error());
  if (auto st = o.init_policy_exporter_meta ? o.init_policy_exporter_meta(*db) : db->initPolicyExporterMeta(); !st)
    return fail_store("initPolicyExporterMeta", st.error());
  if (o.policy_fixups) {
    PolicyFixups& f = *o.policy_fixups;
    if (auto st = f.MigratePropertyNames(*db); !st) return fail_store("", st.error());
    if (auto st = f.MigratePackageNames(*db); !st) return fail_store("", st.error());
    if (auto st = f.MigratePackageExceptions(*db); !st) return fail_store("", st.error());
    // The policies are brought up to date on a best-effort basis: the store
    // is usable without it.
    if (auto st = f.MigratePolicies(*db); !st) logctl::Warnf("OpenDatabase failed to migratePolicies: %v", st.error());
  }
  return db;
}

SensorDB::SensorDB(std::unique_ptr<sql::Database> db, domain::LocalFileStoreConfig config,
                   std::shared_ptr<const domain::StringCrypter> crypter, OpenOptions options)
    : db_(std::move(db)), crypter_(std::move(crypter)), config_(std::move(config)), options_(std::move(options)) {
  builtin_log_names_ = options_.builtin_log_names.value_or(domain::Defaults().BroLogNames);
  deprecated_log_names_ = options_.deprecated_log_names.value_or(domain::Defaults().DeprecatedLogNames);
  pin_reads_ = options_.max_readers > 0 && !config_.DatabasePath.empty() && config_.DatabasePath != ":memory:";
}

// The background tasks use the store: they end before it goes.
SensorDB::~SensorDB() { StopBackgroundTasks(); }

void SensorDB::Close() { db_->Close(); }

fileapi::Filer& SensorDB::filer() const { return options_.filer ? *options_.filer : *fileapi::Default(); }

sql::Database& SensorDB::DB() { return *db_; }

int64_t SensorDB::SchemaVersion() const { return static_cast<int64_t>(DBMigrations(crypter_, config_).size()); }

// ---------------------------------------------------------------------------
// Raw statements on the pool

void logQueryAndScanResultRowExpectedNoPII(const util::Status& result, std::string_view statement,
                                           const sql::Args& args) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) list += ' ';
    list += args[i].String();
  }
  list += "]";
  if (!result)
    logctl::SensorDB.Warnf("SQL_WARN: '%v' %v: %v", statement, list, result.error());
  else
    logctl::SensorDB.Devf("SQL_QUERY: '%v' %v: %v", statement, list, "");
}

sql::ExecResult SensorDB::Exec(std::string_view sql, const sql::Args& args) {
  auto r = ExecRC(sql, args);
  if (!r) sql::RaiseError(r.error());
  return *r;
}

namespace {

// A cursor of a pinned read transaction. It keeps the transaction (and its
// connection) while it is read, so that rows taken under a hold can still
// be read after it.
class PinnedCursor : public sql::Cursor {
 public:
  PinnedCursor(std::shared_ptr<sql::TxSession> tx, std::shared_ptr<sql::Cursor> c)
      : tx_(std::move(tx)), c_(std::move(c)) {}
  util::Result<bool> Next() override { return c_->Next(); }
  const std::vector<sql::Value>& Current() const override { return c_->Current(); }
  std::vector<sql::Value>* MutableCurrent() override { return c_->MutableCurrent(); }
  // Passed on, or a reader of thousands of rows (a sensor's configuration)
  // gets every row copied whole into values instead of read where it lies.
  bool TextInPlace(size_t i, std::string_view& out) override { return c_->TextInPlace(i, out); }
  bool IntegerInPlace(size_t i, int64_t& out) override { return c_->IntegerInPlace(i, out); }
  const std::vector<std::string>& Columns() const override { return c_->Columns(); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<sql::TxSession> tx_;  // declared first: goes after the cursor
  std::shared_ptr<sql::Cursor> c_;
};

}  // namespace

util::Result<std::shared_ptr<sql::TxSession>> SensorDB::pinnedRead() {
  std::shared_ptr<void>* pin = pin_reads_ ? lock_.PinOfThisRead() : nullptr;
  if (!pin) return std::shared_ptr<sql::TxSession>();
  if (!*pin) {
    auto tx = db_->BeginRead();
    if (!tx) return util::Fail(tx.error());
    *pin = std::move(*tx);
  }
  return std::static_pointer_cast<sql::TxSession>(*pin);
}

util::Result<sql::ExecResult> SensorDB::ExecRC(std::string_view sql, const sql::Args& args) {
  logctl::Debugf("Exec: %v", sql);
  // The reads after this write see it.
  if (std::shared_ptr<void>* pin = lock_.PinOfThisRead()) pin->reset();
  auto r = db_->ExecRC(sql, args);
  if (!r) logctl::Errorf("%v", r.error());
  return r;
}

sql::Stmt SensorDB::Prepare(std::string_view sql) {
  auto r = PrepareRC(sql);
  if (!r) sql::RaiseError(r.error());
  return std::move(*r);
}

util::Result<sql::Stmt> SensorDB::PrepareRC(std::string_view sql) {
  logctl::Debugf("Prepare: %v", sql);
  auto r = db_->PrepareRC(sql);
  if (!r) logctl::Errorf("%v", r.error());
  return r;
}

sql::Rows SensorDB::Query(std::string_view sql, const sql::Args& args) {
  auto r = QueryRC(sql, args);
  if (!r) sql::RaiseError(r.error());
  return std::move(*r);
}

util::Result<sql::Rows> SensorDB::QueryRC(std::string_view sql, const sql::Args& args) {
  auto tx = pinnedRead();
  util::Result<sql::Rows> r = sql::Rows();
  if (!tx) {
    r = util::Fail(tx.error());
  } else if (*tx) {
    auto c = (*tx)->Query(sql, args);
    if (c)
      r = sql::Rows(std::make_shared<PinnedCursor>(*tx, std::move(*c)));
    else
      r = util::Fail(c.error());
  } else {
    r = db_->QueryRC(sql, args);
  }
  if (!r) logctl::Errorf("%v", r.error());
  return r;
}

sql::Row SensorDB::QueryRow(std::string_view sql, const sql::Args& args) {
  auto tx = pinnedRead();
  if (!tx) return sql::Row(tx.error());
  if (!*tx) return db_->QueryRow(sql, args);
  return sql::FirstRowOf((*tx)->Query(sql, args));
}

}  // namespace tavrin::sensordb
