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

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"
#include "domain/crypter.h"
#include "domain/diagnostics.h"
#include "domain/files.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/fileapi/fileapi.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/value.h"
#include "lib/vxsync/periodic.h"
#include "sensordb/groupcommit.h"
#include "sensordb/ownrowwrites.h"
#include "sensordb/schemacache.h"
#include "sensordb/storelock.h"

namespace tavrin::domain {
class NotificationDeliveryService;
struct DefaultMeta;
struct SuricataDefaults;
struct SuricataModifierFile;
struct SuricataSource;
}  // namespace tavrin::domain
namespace tavrin::fileapi {
class Reader;
}

struct sqlite3;

namespace tavrin::vxsync {
class BlockingPool;
}  // namespace tavrin::vxsync
namespace tavrin::sensordb {

class SensorDB;
enum class SensorColumn;
// The kinds of metadata a sensor publishes that are kept as files.
enum class MetadataKind { Config, RawConfig, Packages, Exporter };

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

// What a sensor's policies, exceptions and settings now intend: its
// configuration and its exporter-filter assignments (key to filter ID).
struct DesiredChange;  // helpers.h

struct IntendedConfig {
  vxjson::JSONObject config = vxjson::JSONObject::New();
  vxjson::JSONObject filters = vxjson::JSONObject::New();
  // The sensor's desired configuration as the computation read it, when
  // the computation gives it: storing the result then needs no second read.
  std::optional<vxjson::JSONObject> stored_desired;
};

// What the intended configurations of one recompute read from a pair of
// policies (group and global) alone: read once, through the first sensor's
// transaction, and shared by every later sensor of the same pair. Valid
// only inside that one transaction: a change of a policy after it is not
// seen.
class PolicySnapshots {
 public:
  struct Layer;
  struct ReleaseKeys;
  PolicySnapshots();
  ~PolicySnapshots();
  PolicySnapshots(const PolicySnapshots&) = delete;
  PolicySnapshots& operator=(const PolicySnapshots&) = delete;
  // Forgets every read: the next sensor reads its policies again.
  void Clear();

 private:
  friend class SensorDB;
  std::map<std::pair<int64_t, int64_t>, std::shared_ptr<const Layer>> layers_;
  // What the release metadata gives the templates' context, taken from it
  // once for all the sensors computed with these snapshots.
  std::shared_ptr<const ReleaseKeys> release_keys_;
};

// The policy layers of earlier computations, kept by the store between
// them for as long as the state of the database they were read from
// stands (intended.cpp).
class PolicyLayerCache;
std::shared_ptr<PolicyLayerCache> NewPolicyLayerCache();

// The per-sensor configuration work that the policy side of the store
// provides, run inside the caller's transaction and under its lock; each
// raises on failure so that the caller's change is rolled back. The batched
// recompute calls the two computations from several threads at once, each
// in a read transaction of its own while writers go on.
class SensorConfigSide {
 public:
  virtual ~SensorConfigSide() = default;
  // Computed only; nothing is written.
  virtual IntendedConfig getIntendedConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id) = 0;
  // The same, reading the policies' share through `shared`; a side without
  // a shared form computes each sensor alone.
  virtual IntendedConfig getIntendedConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id,
                                           PolicySnapshots& shared) {
    (void)shared;
    return getIntendedConfig(db, access, sensor_id);
  }
  virtual vxjson::BoolMap getIntendedPkgs(SensorDB& db, sql::DBAccess& access, int64_t sensor_id) = 0;
  // Stores an operator's package switches for the sensor.
  virtual void updateSensorPkgs(SensorDB& db, sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                const vxjson::BoolMap& switches) = 0;
  // Stores an operator's configuration values; the exceptions it wrote.
  virtual vxjson::JSONObject updateSensorConfig(SensorDB& db, sql::DBAccess& access, int64_t sensor_id,
                                                const std::string& user, const vxjson::JSONObject& values) = 0;
  // Stores the sensor's exporter-filter values and rewrites its desired
  // filter rows.
  virtual void updateSensorExporterFilters(SensorDB& db, sql::DBAccess& access, int64_t sensor_id,
                                           const std::string& user, const vxjson::JSONObject& filters) = 0;
};

// The store's own policy side: the intended configuration and switches its
// policies, content and exceptions give, and the writes of an operator's
// values through the store's exception and desired-value tables.
std::shared_ptr<SensorConfigSide> NewStoreConfigSide();

// Whether recently used passwords are kept (strict passwords with their
// history on) and how many.
struct PasswordHistoryPolicy {
  bool enabled = false;
  int64_t count = 0;
};
// The server settings' answer, read afresh at each call.
PasswordHistoryPolicy ServerPasswordHistoryPolicy();

// The tables of recently used password values.
enum class HistoryTable { SensorPropHistory, PolicyPropHistory };
std::string_view TableName(HistoryTable table);

// A start-up initialisation of the store (registries and maps loaded from
// stored global values).
using InitStep = std::function<util::Status(SensorDB& db)>;

// Starts one background task of the store (the file-store collector, the
// notification groomer): its first run at once, then every interval.
using TaskStarter =
    std::function<std::unique_ptr<vxsync::PeriodicTask>(std::chrono::nanoseconds interval, std::function<void()> run)>;

// The delete of one resource whose records another side of the store keeps
// (sensors, groups, policies, bundles, exporter filters, Suricata and YARA
// content, file sources, collections, connectors): in a transaction of its
// own, under the caller's write lock, taking the resource's tenant row
// with it.
using ResourceDelete = std::function<util::Status(SensorDB& db, int64_t id)>;

// The secret answers of a connector kind: the top-level keys of its Auth
// and of its Config objects whose values are stored sealed. The connector
// runtime's registry supplies them (no keys for a kind it does not know).
struct SensitiveFields {
  std::vector<std::string> auth;
  std::vector<std::string> config;
};
// An error refuses the operation: a kind the hook does not know must not have
// its secrets stored in the clear.
using SensitiveFieldsFunc = std::function<util::Result<SensitiveFields>(const std::string& kind)>;
// Every connector operation that seals or opens answers fails with this
// until the hook is installed.
inline const util::Error ErrNoSensitiveFieldsFunc =
    util::Error::Sentinel("SensitiveFieldsFunc must be configured before connector operations");

// The audit records of the exceptions the store changed on its own.
using ExceptionsAddedAudit =
    std::function<void(std::string_view uid, std::string_view reason, const vxjson::JSONObject& exceptions)>;
using ExceptionsDeletedAudit =
    std::function<void(std::string_view uid, std::string_view reason, const std::vector<std::string>& keys)>;

// How often the file-store collector runs.
inline constexpr std::chrono::hours kCollectorInterval{1};
// The notification groomer's interval when none is configured, and the
// lifetime of notifications when the configured one is under a minute.
inline constexpr std::chrono::hours kDefaultGroomingInterval{24};
inline constexpr std::chrono::hours kDefaultNotificationLifetime{24 * 180};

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
  // Run in this order after the schema steps; unset, each is the store's
  // own (the password-key registry, the package maps, the policy exporter
  // metadata).
  InitStep init_splat_passwords;
  InitStep init_pkg_config_maps;
  InitStep init_policy_exporter_meta;
  // Absent: the policy side has nothing to fix up.
  std::shared_ptr<PolicyFixups> policy_fixups;
  // Absent: the store's own (NewStoreConfigSide).
  std::shared_ptr<SensorConfigSide> sensor_config;
  // The server settings of the group "sensor" (parameter key to value) that
  // every intended configuration carries; read at each computation. Unset:
  // those of the server's own settings.
  std::function<vxjson::JSONObject()> sensor_settings;
  // Unset: ServerPasswordHistoryPolicy.
  std::function<PasswordHistoryPolicy()> password_history;
  // Unset: vxsync::StartPeriodicTaskNow.
  TaskStarter start_task;
  // Where blobs are opened and directories swept; unset: fileapi::Default().
  fileapi::Filer* filer = nullptr;
  // The deletes of the other sides by resource type ("sensor", "policy",
  // ...), as the removal of an organisation's resources calls them; tags,
  // files and secrets are the store's own.
  std::map<std::string, ResourceDelete, std::less<>> resource_deletes;
  // The built-in policy defaults (default package switches, the policy
  // parameter metadata); unset: domain::Defaults().
  std::function<const domain::DefaultMeta&()> policy_defaults;
  // The audit records of exceptions the store adds or deletes on its own
  // (sensor UID, reason, the exceptions); unset: the audit log's writers.
  ExceptionsAddedAudit audit_exceptions_added;
  ExceptionsDeletedAudit audit_exceptions_deleted;
  // Run on every SQLite connection of the pool once it is open (tests count
  // the statements a request runs with it); unset: nothing.
  std::function<util::Status(sqlite3*)> on_connect;
  // Read connections of the pool. Readers do not wait for writers, and a
  // read operation keeps its connection for its whole hold, so every thread
  // of the pools that read the store at once may hold one: the web handlers
  // (32), the configuration manager's cycles (20 by default) and the link
  // handlers (16) foremost. A WAL reader costs a file handle and its page
  // cache (SQLite's 2 MB at most); a reader past the count waits its turn.
  int max_readers = 64;
  // Bytes of the store's file that every connection reads through a memory
  // map (0, the default: read calls only). A map pays only in a store that
  // is read far more than it is written, and this one is written all the
  // time while sensors are polled: in WAL mode a connection drops its page
  // cache and unmaps its whole map at its first read transaction after any
  // other connection's commit, so every read after a commit faults its
  // pages in again, and each unmap in a process of many threads interrupts
  // the other CPUs it runs on to flush their address translations. On a
  // virtual machine that flush waits for every virtual CPU the host has
  // taken away. At 10,000 polled sensors, with the host taking 14 to 23 %
  // of the machine's CPU time, a policy change reached every sensor in 52
  // to 129 s with a 1 GiB map, the steps of a cycle that only read the
  // store taking 5 to 18 times their CPU time; without a map, with the host
  // taking 15 to 36 %, in 36 to 61 s, those steps about twice their CPU
  // time. With read calls a reader copies the pages it needs out of the
  // kernel's cache, which it would have faulted in again through the map
  // anyway: one sensor's configuration computed in one transaction takes
  // the same time either way. What a map changes besides is how a failure shows: a read
  // error of the disk, or the file cut short under the map, kills the
  // process with SIGBUS instead of failing the statement, which is why only
  // SQLite itself may shorten a mapped file.
  int64_t mmap_bytes = 0;
  // SQLite's page cache of each connection in KiB (with a map: the pages
  // written and the ones past the map). The worst case is this times 66:
  // 132 MiB at the default.
  int cache_kib = 2000;
  // The writer's page cache in KiB: a write round of the recompute, 20 ms
  // of rewritten desired configurations, changes more pages than
  // cache_kib holds, and SQLite spilled them to the WAL before the commit.
  // One connection: this much once.
  int writer_cache_kib = 16384;

  // Compiled once, in openoptions.cpp: its dozen callables made each
  // copy, move and destruction kilobytes of code in every test file.
  OpenOptions();
  OpenOptions(const OpenOptions&);
  OpenOptions(OpenOptions&&) noexcept;
  OpenOptions& operator=(const OpenOptions&);
  OpenOptions& operator=(OpenOptions&&) noexcept;
  ~OpenOptions();
};

// The schema steps of the store, in order; builds the list only.
std::vector<sql::DBMigrationFuncWithSemanticVersion> DBMigrations(std::shared_ptr<const domain::StringCrypter> crypter,
                                                                  const domain::LocalFileStoreConfig& config);
// The indexes the store adds at every opening after the schema steps (not
// steps of their own, so that the steps stay those older servers ran).
util::Status EnsureStoreIndexes(sql::DBAccess& db);

// Opens (creating when needed) the store at config.DatabasePath: secrets
// file, content directory, schema steps, start-up initialisations. Never
// returns a partly opened store.
util::Result<std::unique_ptr<SensorDB>> OpenDatabase(domain::LocalFileStoreConfig config, OpenOptions options);

class SensorDB : public sql::DBAccess,
                 public domain::DBRepo,
                 public domain::UserDBRepo,
                 public domain::SensorGroupRepo,
                 public domain::SoftSensorRepo,
                 public domain::ConfigManagerRepo,
                 public domain::SensorFilesRepo,
                 public domain::SensorMetadataRepo,
                 public domain::QueueEventRepo,
                 public domain::NotificationRepo,
                 public domain::TavrinSecretRepo,
                 public domain::ImageMgrRepo,
                 public domain::SensorUpdatesRepo,
                 public domain::SoftwareUpdateRepo,
                 public domain::ResourceTenantRepo,
                 public domain::FileFetcher,
                 public domain::ConnectorRepo,
                 public domain::FileSourceProcessorDB,
                 public domain::FileSourceDBService,
                 public domain::CollectionMerger {
 public:
  ~SensorDB() override;
  SensorDB(const SensorDB&) = delete;
  SensorDB& operator=(const SensorDB&) = delete;

  // ---- accessors (no lock)

  // Closes the connection pool.
  void Close();
  sql::Database& DB();
  // The paths, with the derived bundle and file-content directories.
  domain::LocalFileStoreConfig Config() const override { return config_; }
  // The number of schema steps this program knows.
  int64_t SchemaVersion() const;
  std::shared_ptr<const domain::StringCrypter> GetCrypter() override { return crypter_; }
  StoreLock& DataConsistencyMutex() { return lock_; }
  // Whether every write hold that ended after the `after`-th and at or
  // before the `upto`-th (counts of DataConsistencyMutex().WritesEnded())
  // changed only other sensors' own rows (UpdateOwnRows), so nothing that
  // sensor `sensor_id`'s desired state is read from; false when unknown.
  bool OnlyOtherSensorsRowsWritten(uint64_t after, uint64_t upto, int64_t sensor_id) const;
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
  // Under a shared hold of the store lock (and no write hold), the reads
  // above run in one read transaction kept for the thread's hold, begun at
  // its first read: one committed state for the whole read operation,
  // whatever writers commit meanwhile. A write through Exec drops it, so
  // that the reads after it see that write. Rows read from it keep it open
  // until they are done, also past the hold.

  // ---- the operation forms

  // Under the write lock (one writer at a time, readers go on beside it),
  // in a transaction of its own: body(tx) commits on success; whatever it
  // raises rolls back and is returned.
  template <class F>
  util::Status Update(F&& body) {
    WriteHold hold(lock_);
    return sql::RunInTx(*db_, body);
  }
  // Update for a change of sensor `sensor_id`'s own rows only: what it
  // reported, its flags or its own desired values, nothing another sensor's
  // desired state is computed from and none of the store's in-memory state
  // (see OwnRowWrites). A recompute running beside it then computes only
  // that sensor again, not every sensor it had read.
  // Such writes of several sensors that come together are committed
  // together (GroupCommit): one write hold and one sync for all of them,
  // each body in a savepoint of its own. The body runs on whichever
  // writer's thread leads the group, so it uses nothing of its caller's
  // thread.
  template <class F>
  util::Status UpdateOwnRows(int64_t sensor_id, F&& body) {
    return group_commit_.Write(sensor_id, GroupCommit::Body(body));
  }
  // The groups committed so far and the writes they held.
  GroupCommit::Counts OwnRowGroups() const { return group_commit_.Taken(); }
  // Under the read lock, in a read transaction on a reader connection
  // (never waiting for an open write).
  template <class F>
  util::Status View(F&& body) {
    ReadHold hold(lock_);
    return sql::RunInReadTx(*db_, body);
  }
  // Under the read lock, the store's own reads in one read transaction (see
  // QueryRow); a raised error is returned.
  template <class F>
  util::Status ViewOnPool(F&& body) {
    ReadHold hold(lock_);
    return sql::RecoverErrors(body);
  }
  // read()'s value, read under the read lock on the pool; a raised error is
  // returned.
  template <class T, class F>
  util::Result<T> ReadOnPool(F&& read) {
    T out{};
    auto st = ViewOnPool([&] { out = read(); });
    if (!st) return util::Fail(st.error());
    return out;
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

  // ---- diagnostics (no lock)

  // A gathered bundle with up to `audit_logs` audit files of `audit_dir`
  // ("" for the directory "audit" beside the database).
  util::Result<domain::Diagnostics> NewDiagnostic(uint8_t audit_logs, const std::string& audit_dir);

  // ---- stored files (filestore.cpp)
  //
  // Callers store the bytes first (filemgr::SaveAndValidate into
  // Config().FileContentPath) and record them here. One content row per
  // distinct hash; blobs are removed only by the collector.

  // `tenant` "" is single-organisation mode; a tenant row is always added.
  util::Result<domain::FileMgrFile> CreateFile(const domain::FileStoreName& store, const std::string& name,
                                               const std::string& description, const std::string& user,
                                               const std::string& tenant, const domain::FileMgrContent& content);
  // Absent name or description: kept.
  util::Result<domain::FileMgrFile> UpdateFile(int64_t file_id, const std::string& user,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& description);
  // Unknown ids are no error; contents and blobs stay for the collector.
  util::Status DeleteFiles(const domain::IDList& file_ids);
  // The same under the caller's write lock.
  util::Status deleteFiles(const domain::IDList& file_ids);
  // Deletes every file row of the store (their tenant rows stay).
  util::Status PurgeFileStore(const domain::FileStoreName& store);
  util::Result<domain::FileMgrFile> GetFileInfo(int64_t file_id);
  util::Result<std::map<int64_t, domain::FileMgrFile>> GetFilesInfo(const domain::IDList& file_ids);
  // In the database's order; empty when none has the name.
  util::Result<std::vector<domain::FileMgrFile>> GetFileInfoByName(const domain::FileStoreName& store,
                                                                   const std::string& name);
  util::Result<domain::FileStoreName> GetFileStoreName(int64_t store_id);
  util::Result<domain::FileMgrContent> GetFileContent(int64_t file_id);
  // The lock is held only while the rows are read; the caller closes it.
  util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t file_id) override;
  util::Result<std::string> ReadFileContent(int64_t file_id);
  // The content row of the hash; 0 when none (or when it cannot be read).
  int64_t QueryFileHash(const std::string& hash);
  // Inside the caller's transaction and lock.
  util::Result<std::string> readFileContent(sql::DBAccess& access, int64_t file_id);
  // The stored blob of a content hash, read whole.
  util::Result<std::string> readContentBlob(const std::string& hash);
  util::Result<std::unique_ptr<fileapi::FsFile>> getFileContentReaderViaTX(sql::DBAccess& access, int64_t file_id);

  // ---- sensor records and lists (sensors.cpp)

  util::Result<std::vector<domain::SensorCatalogItem>> GetSensors(const domain::SensorCatalogQuery& query);
  // No such sensor: sql::ErrNoRows.
  util::Result<domain::SensorCatalogItem> GetSensorByUID(const std::string& uid);
  util::Result<domain::SensorCatalogItem> GetSensorByID(int64_t id);
  util::Result<domain::SensorCatalogItem> GetSensorByPairingToken(const std::string& token) override;
  // 0 when the sensor cannot be read.
  int64_t GetSensorGroupByUID(const std::string& uid) override;
  int64_t GetSensorDirectBundleID(int64_t sensor_id);
  // With a tenant: exactly that tenant's sensors.
  util::Result<domain::UIDList> GetSensorUIDs(const domain::TenantFilter& tenant) override;
  // Raises on failure (no error result).
  domain::UIDList GetSensorUIDsByGroupID(int64_t group_id);
  util::Result<domain::UIDList> GetSensorUIDsForGlobalGroup() override;
  util::Result<domain::UIDList> GetSensorUIDsByPolicyID(int64_t policy_id) override;
  util::Result<std::map<std::string, int64_t>> GetSensorUIDGroupMap();
  // No such sensor: ErrNotFound; any other failure ErrInternal.
  util::Result<std::string> GetSensorTenantIDByUID(const std::string& uid);
  // The tenants of those of the sensors that exist, by uid, read in one
  // statement; unknown uids are absent.
  util::Result<std::map<std::string, std::string>> GetSensorTenantIDsByUIDs(
      const std::vector<std::string>& uids) override;
  // An unknown UID changes nothing.
  util::Status UpdateLastPingAt(const std::string& uid, util::TimePoint at);
  // The same for many sensors under one write hold and one commit: the
  // polls of thousands of sensors would otherwise each keep every reader
  // out for a write and a sync of their own. Unknown UIDs change nothing.
  util::Status UpdateLastPingsAt(const std::vector<std::pair<std::string, util::TimePoint>>& pings);
  util::Result<int64_t> GetCountOfZorpaPCAPSensors();
  util::Result<int64_t> GetCountOfSuricataSensors();
  util::Result<int64_t> GetCountOfYaraSensors();
  util::Result<int64_t> GetCountOfAssetClassificationSensors();
  // The packet-capture rule schema the sensor reported; none (and
  // incompatible) when it never did.
  util::Result<domain::ZPCAPSchema> GetSensorZPCAPSchema(const std::string& uid);
  // Stores it, marked incompatible when it differs from the server's own
  // (never in single-sensor mode); the same schema again writes nothing.
  util::Status UpdateSensorZPCAPSchema(const std::string& uid, const vxjson::Schema& schema);
  // The committed tenant of the sensor, on the pool.
  util::Result<std::string> getSensorTenantID(const std::string& uid);
  // The same through `access`: a write transaction under the write lock
  // reads the committed tenant too, without a reader taking a new snapshot
  // after each commit.
  util::Result<std::string> getSensorTenantID(sql::DBAccess& access, const std::string& uid);

  // ---- sensor creation, refresh and deletion (sensorwrite.cpp)

  // Sets the record's ID. Its TenantID must be given ("" in
  // single-organisation mode); a direct bundle must be the tenant's own or
  // shared.
  util::Status CreateSensor(domain::SensorCatalogItem& sensor);
  // An operator's change of a sensor (by UID): name (kept when empty),
  // group, tenant, direct bundle (the tenant's own or shared, never moved),
  // tags (replaced only when `tags` says so, since the record cannot tell an
  // absent list from an empty one), package switches, configuration values
  // and exporter filters. A tenant change re-checks the group, tags, bundle
  // and filters the sensor keeps. The exceptions the configuration values
  // became; empty when the record had none.
  using SensorTags = domain::SensorTags;
  util::Result<vxjson::JSONObject> UpdateSensor(domain::SensorCatalogItem& sensor, SensorTags tags) override;
  // The same inside the caller's transaction and lock; raises or returns.
  util::Result<vxjson::JSONObject> updateSensor(sql::DBAccess& access, domain::SensorCatalogItem& sensor,
                                                SensorTags tags);
  // What the sensor reports about itself (name, information, capabilities,
  // features, last contact); an unknown UID: sql::ErrNoRows.
  util::Status UpdateSensorPrivileged(const domain::SensorCatalogItem& sensor);
  // What a poll learnt of the sensor itself, for its row: the name, and
  // the information and capabilities when the sensor reported them (unset:
  // the stored ones stay). The rest of the row is left as it is, so a
  // change another writer made to it meanwhile stays.
  struct SensorReport {
    std::string Name;
    std::optional<vxjson::JSONObject> Information;
    domain::SensorCapabilities Capabilities;
  };
  // The same inside the caller's transaction and lock; raises or returns.
  util::Status updateSensorReport(sql::DBAccess& access, int64_t id, const SensorReport& report);
  // The software-update settings; an absent UpdatesAuto is kept.
  util::Status UpdateSensorUpdates(const domain::SensorCatalogItem& sensor);
  util::Status UnconfigureSensorDirectBundleByUID(const std::string& uid);
  // The rows that refer to the sensor go with it.
  util::Status DeleteSensorByUID(const std::string& uid);
  // The delete under the caller's write lock, in its own transaction.
  util::Status deleteSensorByID(int64_t id);
  // Whether the server runs beside one sensor (read at each use).
  void SetSingleSensorMode(bool on);
  // Sets (bundle > 0) or clears (0) the direct bundle; absent: nothing.
  util::Status updateSensorDirectBundleIDIfProvided(sql::DBAccess& access, int64_t sensor_id, const std::string& tenant,
                                                    const std::optional<int64_t>& bundle, const std::string& user);

  // ---- a sensor's configuration and package switches (sensorconfig.cpp,
  //      params.cpp)

  // Recomputes the sensor's desired state from its policies in one
  // transaction: marked calculating, recomputed, marked applying and
  // stamped, so readers see only the outcome. An unknown UID: ErrNotFound.
  util::Status UpdateSensorDesiredState(const std::string& uid, const std::string& user) override;
  // The same for each sensor, with the same outcome, one status per UID in
  // order. Each batch of at most 100 sensors is computed in one read
  // transaction, the reads of each pair of policies shared by their
  // sensors, then stored in write transactions of at most the batch, each
  // ended after about 20 ms of holding the write lock; sensors that another
  // writer overtook since they were computed are recomputed inside the
  // write transaction, and a write transaction that fails is redone one
  // sensor at a time so that one broken sensor keeps no other from its
  // state.
  std::vector<util::Status> UpdateSensorsDesiredState(const std::vector<std::string>& uids,
                                                      const std::string& user) override;
  // The same, each batch's statuses told once its last write transaction
  // has committed, before the next batch is stored.
  void UpdateSensorsDesiredStateEach(const std::vector<std::string>& uids, const std::string& user,
                                     const StoredFn& stored) override;
  // What the sensor reported: its last-known configuration and switches
  // become exactly these.
  util::Status ReplaceSensorConfigurationByID(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                              const vxjson::BoolMap& packages);
  // The end of a configuration cycle: what the sensor reported becomes its
  // last-known configuration and switches (as ReplaceSensorConfigurationByID
  // by "SYSTEM") and its applying-desired-state flag is cleared by
  // `flagUser`, both in one transaction, all or nothing, under one write
  // hold, and none when nothing differs and the flag is clear. Whether the
  // flag was set and is now cleared.
  //
  // With `report`, the sensor row takes what the sensor reported about
  // itself in the same transaction (see SensorReport): a cycle that learnt
  // something new of the sensor then ends in one write hold, and a reader
  // sees the row, the last-known state and the flag of one cycle together.
  // A report alone (nothing else differs) is one write hold of its own; an
  // error rolls all of it back.
  //
  // With `known`, the last-known configuration as the store held it once
  // `knownAt` writes had ended (DataConsistencyMutex().WritesEnded()): it
  // stands for the stored rows while no write of this sensor's own rows or
  // of anything beyond one sensor's has ended since, and they are read
  // otherwise.
  util::Result<bool> EndSensorConfigurationCycle(int64_t id, const std::string& flagUser,
                                                 const vxjson::JSONObject& config, const vxjson::BoolMap& packages,
                                                 const SensorReport* report = nullptr,
                                                 const vxjson::JSONObject* known = nullptr, uint64_t knownAt = 0);
  // The report alone, in a transaction of its own; a sensor that is gone:
  // sql::ErrNoRows.
  util::Status UpdateSensorReport(int64_t id, const SensorReport& report);
  // What the configuration manager settled on: the desired configuration
  // and switches become exactly these. With `read` (the desired
  // configuration `config` was computed from) an edit committed since that
  // read stays: only the keys `config` added, changed or removed relative
  // to `read` are laid over the stored configuration, in the same
  // transaction.
  util::Status SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                      const vxjson::BoolMap& packages, const vxjson::JSONObject* read = nullptr) override;
  // The same with `stored`, the stored desired values as the store held
  // them once `storedAt` writes had ended (as `known` of
  // EndSensorConfigurationCycle): they stand for the rows while no write of
  // this sensor's own rows or of anything beyond one sensor's has ended
  // since.
  util::Status SyncSensorDesiredState(int64_t id, const std::string& user, const vxjson::JSONObject& config,
                                      const vxjson::BoolMap& packages, const vxjson::JSONObject* read,
                                      const vxjson::JSONObject* stored, uint64_t storedAt) override;
  // The desired configuration becomes exactly this, as "SYSTEM"; switches
  // stay. An unknown UID: sql::ErrNoRows.
  util::Status ReplaceDesiredConfig(const std::string& uid, const vxjson::JSONObject& config);
  // The last-known configuration; an unknown UID: sql::ErrNoRows.
  util::Result<vxjson::JSONObject> GetSensorConfigurationByUID(const std::string& uid);
  util::Result<vxjson::JSONObject> GetSensorConfigurationBySensorID(int64_t id);
  // The configuration exceptions, decoded. Unlike the never-failing reads
  // of the repository interface, a failure is returned (an unknown UID:
  // sql::ErrNoRows), so a caller never mistakes a failed read for a sensor
  // without exceptions.
  util::Result<vxjson::JSONObject> GetSensorExceptionsByUID(const std::string& uid);
  util::Result<vxjson::JSONObject> GetSensorExceptionsBySensorID(int64_t id);
  // Who set and acknowledged each configuration exception, and each
  // package exception.
  util::Result<std::map<std::string, domain::ExceptionsData>> GetSensorExceptionsDataByID(int64_t id);
  util::Result<std::map<std::string, domain::ExceptionsData>> GetSensorPkgExceptionsDataByID(int64_t id);
  util::Result<vxjson::BoolMap> GetLastKnownPkgs(int64_t sensor_id);
  util::Result<vxjson::BoolMap> GetSensorPkgExceptions(int64_t sensor_id);
  // The last-known switches with the desired ones over them.
  util::Result<vxjson::BoolMap> GetSensorDesiredPkgs(int64_t sensor_id);
  // The configuration shown and edited as the sensor's: the reported values
  // of keys the sensor's metadata knows (never passwords), the desired
  // values over them, and only the listed exporter instances' keys. No
  // configuration metadata: ErrNoMetadata.
  util::Result<vxjson::JSONObject> GetSensorDesiredConfig(int64_t id);
  util::Status GetSensorDesiredAndLastKnownConfig(int64_t id, vxjson::JSONObject& desired,
                                                  vxjson::JSONObject& lastKnown, vxjson::JSONObject& stored) override;
  // An unknown UID: "unable to get sensor id from uid: %w".
  util::Result<vxjson::JSONObject> GetSensorDesiredConfigByUID(const std::string& uid);
  // Returns the keys to policy control: each key's configuration or
  // package exception goes with its twin and its filter exception, then the
  // desired state is recomputed and the sensor stamped (only when a key was
  // an exception). A failed deletion fails the whole call, which then
  // changes nothing.
  util::Status DeleteExceptionsByUID(const std::string& uid, const std::string& user,
                                     const std::vector<std::string>& keys);
  // Every exception and package exception and the desired configuration
  // and switches of the sensor; nothing is recomputed.
  util::Status DeleteSensorConfigByUID(const std::string& uid);
  // An operator's values, stored by the policy side as exceptions and
  // desired values; the exceptions written. Empty: nothing happens.
  util::Result<vxjson::JSONObject> AddSensorConfigByUID(const std::string& uid, const std::string& user,
                                                        const vxjson::JSONObject& exceptions);
  // The sensor's current switches, stored by the policy side.
  util::Status PatchPkgExceptions(int64_t sensor_id, const std::string& user, const vxjson::BoolMap& packages);
  // Inside the caller's transaction and lock: one exception (or package
  // exception) with its twin; raise, or return in the RC forms.
  void deleteSensorExceptionValue(sql::DBAccess& access, int64_t sensor_id, const std::string& key);
  util::Status deleteSensorExceptionValueRC(sql::DBAccess& access, int64_t sensor_id, const std::string& key);
  void deleteSensorPkgExceptionValue(sql::DBAccess& access, int64_t sensor_id, const std::string& package);
  util::Status deleteSensorPkgExceptionValueRC(sql::DBAccess& access, int64_t sensor_id, const std::string& package);
  // Every exception (package exception) of the sensor, twins included; a
  // twin that fails is logged and the rest still goes.
  void deleteSensorExceptionsByID(sql::DBAccess& access, int64_t sensor_id);
  void deleteSensorPkgExceptions(sql::DBAccess& access, int64_t sensor_id);

  // Merges the values a sensor reported into its last-known configuration,
  // its account passwords first into their history; inside the caller's
  // transaction and lock, raises on failure.
  void addLastKnownConfigByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                              const vxjson::JSONObject& values);
  // Makes the sensor's desired configuration, exporter filters and package
  // switches what the policy side now intends, pruning the filters and
  // exceptions of exporter instances no longer listed; inside the caller's
  // transaction and lock, raises on failure (also without a policy side).
  void updateSensorDesiredStateByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user);
  // The same, sharing the policies' reads with the other sensors of one
  // transaction.
  void updateSensorDesiredStateByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                    PolicySnapshots& shared);
  // Stores what was computed as the sensor's desired state (the write half
  // of the above).
  void storeSensorDesiredStateByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                   const IntendedConfig& intended, const vxjson::BoolMap& pkgs);
  // The same from the change worked out beside the computation.
  void storeSensorDesiredStateByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                   const DesiredChange& change, const vxjson::JSONObject& filters,
                                   const vxjson::BoolMap& pkgs);

  // ---- password-type keys, policy exporter metadata, the single sensor
  //      (passwords.cpp)

  // Registers the metadata's new password-type keys (exporter password
  // fields as "bro.exporters.*.<field>") and saves the registry when one
  // was new. Take PwMutex, then the store lock.
  util::Status CheckForNewPasswords(const metadata::ConfigMetadata& meta);
  util::Status CheckForNewExporterSecrets(const metadata::ExporterMetadata& meta);
  util::Status SetSplatPasswords(const std::string& name, const std::string& json);
  // Never set: sql::ErrNoRows.
  util::Result<std::string> GetSingleSensorUID();
  util::Status SetSingleSensorUID(const std::string& uid);
  // A copy of the union of the exporter types the sensors published;
  // nullptr when it cannot be copied.
  domain::ExporterMetadataPtr GetPolicyExporterMeta();
  // Inside the caller's transaction and write lock: a sensor type newer
  // than the held one (or new) replaces it, without its device-specific
  // fields; stored at once, held in memory once the caller commits.
  util::Status mergePolicyExporterMeta(sql::SmarterTx& tx, const metadata::ExporterMetadata& sensor);

  // ---- password history (history.cpp)

  // Records the parent's new values of the built-in accounts' passwords
  // (kept only while the policy asks, each key's newest `count` values);
  // inside the caller's transaction and lock. Only a failed preparation
  // raises: the history is best effort and never fails the write.
  void updatePropHistory(sql::DBAccess& access, HistoryTable table, int64_t parent_id,
                         const vxjson::JSONObject& config);
  // A candidate among the key's recently used values (for a sensor its
  // desired value counts as one) fails with HTTP status 400 "recently used
  // password".
  util::Status CheckSensorPwHistory(int64_t sensor_id, const std::string& key, const std::string& candidate);
  util::Status CheckPolicyPwHistory(int64_t policy_id, const std::string& key, const std::string& candidate);

  // ---- sensor metadata files and package pairs (metadatafiles.cpp)
  //
  // Each kind is one file of the store "sensor-metadata" (tenant "ALL",
  // creator "SYSTEM") that the sensor row names; the same bytes again write
  // nothing, and an unknown UID fails with "Sensor not found: %v".

  util::Status UpdateSensorMetadata(const std::string& uid, const domain::FileMgrContent& content);
  util::Status UpdateRawSensorMetadata(const std::string& uid, const domain::FileMgrContent& content);
  // Also pairs the list's packages with their "loaded" keys (a key keeps
  // the first package that claimed it).
  util::Status UpdatePackagesMeta(const std::string& uid, const metadata::PackagesMeta& packages,
                                  const domain::FileMgrContent& content);
  // A zero-size content clears the sensor's exporter metadata; otherwise
  // its newer exporter types join the policy exporter metadata.
  util::Status UpdateSensorExporterMeta(const std::string& uid, const metadata::ExporterMetadata& meta,
                                        const domain::FileMgrContent& content);
  // The kinds given, as the four above each would, in one transaction: one
  // write hold and one commit for a connect that brings new metadata, and
  // none when every file is stored already. A failure of any kind stores
  // none of them.
  util::Status UpdateSensorMetadataFiles(const std::string& uid, const domain::SensorMetadataFiles& files) override;
  // None stored: no metadata and no error.
  util::Result<domain::ExporterMetadataPtr> GetSensorExporterMeta(const std::string& uid);
  util::Result<domain::SensorMetadataHashes> GetSensorMetadataHashes(const std::string& uid) override;
  util::Result<domain::ExporterMetadataPtr> getSensorExporterMetaByColumn(sql::DBAccess& access, SensorColumn column,
                                                                          const sql::Value& value);
  // None stored: ErrNoMetadata naming the UID.
  util::Result<domain::ConfigMetadataPtr> GetSensorMetadata(const std::string& uid);
  util::Result<domain::ConfigMetadataPtr> GetRawSensorMetadata(const std::string& uid);
  // Empty when none is stored.
  util::Result<metadata::PackagesMeta> GetPackagesMeta(const std::string& uid);

  // ---- the batched readers of sensor lists (completion.cpp, metadatafiles.cpp,
  // sensorconfig.cpp); see
  // domain::DBRepo

  util::Result<domain::PerSensor<domain::ConfigMetadataPtr>> GetSensorsMetadata(const domain::IDList& ids);
  util::Result<domain::PerSensor<domain::ExporterMetadataPtr>> GetSensorsExporterMeta(const domain::IDList& ids);
  util::Result<std::map<int64_t, vxjson::JSONObject>> GetSensorsExceptions(const domain::IDList& ids);
  util::Result<std::map<int64_t, std::map<std::string, domain::ExceptionsData>>> GetSensorsExceptionsData(
      const domain::IDList& ids);
  util::Result<domain::PerSensor<vxjson::JSONObject>> GetSensorsDesiredConfig(const domain::IDList& ids);
  util::Result<std::map<int64_t, vxjson::JSONObject>> GetSensorsExporterFilterExceptions(const domain::IDList& ids);
  util::Result<std::map<int64_t, vxjson::BoolMap>> GetSensorsPkgExceptions(const domain::IDList& ids);
  util::Result<std::map<int64_t, std::map<std::string, domain::ExceptionsData>>> GetSensorsPkgExceptionsData(
      const domain::IDList& ids);
  // Inside the caller's lock; raise when the batch cannot be read. The
  // schemas are shared (see SchemaCache): read them only.
  domain::PerSensor<domain::ConfigMetadataPtr> configMetadataByIDs(sql::DBAccess& access, const domain::IDList& ids);
  domain::PerSensor<domain::ExporterMetadataPtr> exporterMetaByIDs(sql::DBAccess& access, const domain::IDList& ids);
  // Inside the caller's transaction and lock; raises on failure. None
  // stored: nullptr when lenient, else ErrNoMetadata naming the sensor.
  // The schema is shared (see SchemaCache): read it only.
  domain::ConfigMetadataPtr getSensorMetadataByID(sql::DBAccess& access, int64_t sensor_id, bool lenient);
  // Converts the sensor's stored values (exceptions, desired, last-known)
  // to the types its configuration metadata now gives, deleting those that
  // do not convert; values of parameters whose type the metadata cannot
  // name stay. Whether a table was rewritten.
  util::Result<bool> ReconcileSensorMetadata(const std::string& uid, const std::string& user);
  // The "loaded" key of a package and the package of a "loaded" key; ""
  // when unpaired.
  std::string GetConfigForPackage(const std::string& package);
  std::string GetPackageForConfig(const std::string& key);
  // The switches without those whose loading the configuration already
  // decides (their "loaded" key is present, whatever its value).
  vxjson::BoolMap TrimLoadablePackages(const vxjson::BoolMap& packages, const vxjson::JSONObject& config);
  // The same lookups under the caller's lock.
  std::string configForPackage(std::string_view package) const;
  std::string packageForConfig(std::string_view key) const;

  // ---- sensor groups and the global group (groups.cpp)

  // With a tenant: its groups, "shared" ones and "ALL" ones; the members of
  // each are the tenant's (and shared) sensors, paged per group.
  util::Result<std::vector<domain::SensorGroup>> GetSensorGroups(const domain::SensorGroupQuery& query) override;
  // None when no group has the id.
  util::Result<std::optional<domain::SensorGroup>> GetSensorGroupByID(int64_t id) override;
  // The name compares without regard to letter case, as the column does.
  util::Result<std::optional<domain::SensorGroup>> GetSensorGroupByName(const std::string& name) override;
  // Sets the record's ID (-1 on failure) and a zero PolicyID when absent.
  // The tenant must be given and may not be the system's "ALL"; the policy
  // must be the tenant's own or shared. Tags are not stored here.
  util::Result<int64_t> AddSensorGroup(domain::SensorGroup& group);
  // The same for a caller that keeps its record as it was.
  util::Result<int64_t> AddSensorGroup(const domain::SensorGroup& group) override;
  // Group 0 is read-only. Absent name or description keep theirs; the
  // policy and the tags are always replaced; the members' desired states are
  // recomputed for the new policy.
  util::Status UpdateSensorGroup(const domain::SensorGroup& group) override;
  // A group that still has sensors is not deleted (a constraint error).
  util::Status DeleteSensorGroup(int64_t id) override;
  // The delete under the caller's write lock, in its own transaction.
  util::Status deleteSensorGroup(int64_t id);
  // The configuration of the group's policy; empty when it has none.
  util::Result<vxjson::JSONObject> GetGroupConfigByID(int64_t id) override;

  // The global group (row 0 of GroupOfGroups), whose policy applies to every
  // sensor in a group other than 0.
  util::Result<domain::GroupOfGroups> GetGlobalGroup();
  // Only the PolicyID (0 removes the policy) and UpdatedBy are used; no
  // PolicyID writes nothing. With several organisations the policy must be
  // "shared". Whether the global policy changed.
  util::Result<bool> UpdateGlobalGroup(const domain::GroupOfGroups& group);
  // Whether several organisations share the server (read at each use).
  void SetMultipleOrgMode(bool on);
  // The group policy and the global policy of the sensor (0 for none); a
  // sensor that does not exist has none. Raises on any other failure.
  domain::SensorPolicyIDs GetSensorPolicyIDs(const std::string& uid);
  // The bundle of the global policy, else that of the group policy; raises
  // on failure.
  std::optional<int64_t> GetSensorBundleID(const std::string& uid);
  // None when the sensor has no direct bundle (or does not exist).
  util::Result<std::optional<domain::SensorBundleInfo>> GetSensorBundleInfoBySensorID(int64_t sensor_id);

  // ---- software-update state and queue (updatequeue.cpp)
  //
  // One SensorUpdate row per sensor; every whole-row write copies its status
  // into the sensor's ImageUpdateStatus in the same transaction. Queue times
  // are written as RFC 3339 UTC text and the queue is ordered by the instant
  // they name, so texts with other offsets still sort right.

  // No row: ErrNotFound.
  util::Result<domain::SensorUpdating> GetSensorUpdateStatus(const std::string& uid) override;
  // Writes the whole row (created when absent) and the sensor's mirror.
  util::Status UpdateSensorUpdateStatus(const std::string& uid, const domain::SensorUpdating& state) override;
  // Rows of sensors with a tenant row; with a tenant, its own and "shared".
  util::Result<std::vector<domain::SensorUpdating>> GetSensorsUpdateStatus(const domain::TenantFilter& tenant) override;
  util::Result<domain::UpdateStatusRead> ReadSensorsUpdateStatus(
      const domain::TenantFilter& tenant, const std::function<bool(int64_t)>& current) override;
  // Applies one queue action to an existing row; an action not allowed from
  // the row's status (or unknown) is ErrBadRequest and writes nothing. The
  // user stamps the sensor row of the actions that clear its trigger.
  util::Result<domain::SensorUpdating> UpdateSensorUpdateQueuedItem(const std::string& uid,
                                                                    domain::SensorUpdateQueuedAction action,
                                                                    const std::optional<std::string>& user) override;
  // The sensor's ImageUpdateStatus stays as it is.
  util::Status DeleteSensorUpdateStatusByUID(const std::string& uid) override;
  // The rows in any of the states, oldest enqueue time first (rows never
  // enqueued before all others).
  util::Result<std::vector<domain::SensorUpdating>> GetSensorUpdateQueuedItems(
      const std::vector<domain::UpdateStatus>& states) override;
  // Offline updates only.
  util::Result<domain::OfflineUpdateCounts> CountActiveOfflineUpdates() override;
  util::Result<int64_t> CountFailedOfflineUpdates() override;
  // Resume and pause of the whole queue (inqueue and paused swap), in both
  // tables at once.
  util::Status SetSensorToInQueue();
  util::Status SetSensorToPaused();
  // Failed and timed-out offline updates back to idle.
  util::Status ResetUpdateFailedState() override;
  // Queued offline updates back to idle.
  util::Status MoveSensorsInQueueToIdle() override;
  // No sensor with the UID: ErrNotFound. Without a user UpdatedBy stays.
  util::Status UpdateSensorImageStatus(const std::string& uid, domain::UpdateStatus status, bool trigger,
                                       const std::optional<std::string>& user);
  // No row yet: sql::ErrNoRows.
  util::Result<domain::UpgradeManagerConfig> GetUpgradeManagerConfig();
  util::Status UpdateUpgradeManagerConfig(int64_t poll_interval, int64_t download_timeout, int64_t max_concurrent,
                                          int64_t failure_threshold);
  util::Status DeleteUpgradeManagerConfig();
  // The one-time synchronisation marker; never written: sql::ErrNoRows.
  util::Result<std::string> GetSensorUpdateSyncStatus() override;
  util::Status InitSensorUpdateSync(const std::string& status) override;

  // ---- upgrade schedules, windows and runs (schedules.cpp)
  //
  // The store keeps what the schedule manager gives it (recurrence rules and
  // snapshots are opaque text); times bound as parameters are the store's
  // UTC timestamp text.

  // The schedule with "none" as its last result and, with a tenant, its
  // tenant row: both or neither.
  util::Result<int64_t> AddUpgradeSchedulePolicy(const domain::UpdateScheduleRequest& request, const std::string& user);
  // The request's tenant is ignored. No schedule: ErrNotFound.
  util::Status UpdateUpgradeSchedulePolicy(int64_t id, const std::string& user,
                                           const domain::UpdateScheduleRequest& request);
  // Takes the run row and the tenant row along; the windows stay. An
  // unknown ID is no error.
  util::Status DeleteUpgradeSchedulePolicy(int64_t id);
  // With its tenant (none without a tenant row). No schedule: sql::ErrNoRows.
  util::Result<domain::UpgradeSchedulePolicy> GetUpgradeSchedulePolicy(int64_t id);
  util::Result<std::vector<domain::UpgradeSchedulePolicy>> GetAllUpgradeSchedulePolicies();
  // Neither checks that the schedule exists.
  util::Status UpdateUpgradeSchedulePolicyLastUpdateStatus(int64_t id, util::TimePoint at,
                                                           const domain::WindowResultStatus& status);
  util::Status UpdateUpgradeSchedulePolicyWindowStatus(int64_t id, bool active);

  // A window that opens now runs (no end) until its result is written.
  util::Result<int64_t> AddUpgradeScheduleWindow(const domain::UpgradeScheduleWindow& window);
  // Only the counts are used; a negative target, success, failure or
  // incomplete count writes nothing.
  util::Status UpdateUpgradeScheduleWindowCounts(int64_t window_id, const domain::UpgradeScheduleWindow& counts);
  // Without an end the window keeps running.
  util::Status UpdateUpgradeScheduleWindowResult(int64_t window_id, const domain::WindowResultStatus& status,
                                                 std::optional<util::TimePoint> end);
  util::Result<std::vector<domain::UpgradeScheduleWindow>> GetUpgradeScheduleWindows(int64_t schedule_id);
  // Windows that ended before the time (running ones never); how many.
  util::Result<int64_t> DeleteOldUpgradeScheduleWindows(util::TimePoint before);

  // "start" (re)writes the schedule's run for its new window; "running"
  // and "end" update it ("end" stamps its completion).
  util::Status UpdateUpgradeScheduleWindowRuns(int64_t schedule_id, const domain::UpgradeScheduleRunState& state,
                                               const domain::UpgradeScheduleRun& run);
  // RunningCount reads as 0 here and as stored in the list. No run:
  // sql::ErrNoRows.
  util::Result<domain::UpgradeScheduleRun> GetUpgradeScheduleWindowRun(int64_t schedule_id);
  util::Result<std::vector<domain::UpgradeScheduleRun>> GetUpgradeScheduleWindowRuns();
  util::Status UpdateUpgradeScheduleWindowRunsStatus(int64_t schedule_id,
                                                     const domain::UpgradeScheduleRunStatus& status);

  // Whether the global policy has a schedule and whether the policy is the
  // global one; no global policy: the error of reading it.
  util::Result<domain::GlobalScheduleStatus> GetGlobalScheduleStatus(int64_t policy_id);
  // The groups whose policy uses the schedule (not those of the global
  // policy).
  util::Result<domain::IDList> GetSensorGroupIDsByScheduleID(int64_t schedule_id);
  // The sensors of the schedule's groups, group by group, each group's read
  // narrowed by the columns' values and the query (paged per group). With
  // `global`: the global policy's sensors waiting for a scheduled update
  // instead, whatever the other arguments. An unknown column: ErrBadRequest.
  util::Result<std::vector<domain::SensorCatalogItem>> GetSensorsByScheduleID(int64_t schedule_id,
                                                                              const std::vector<std::string>& columns,
                                                                              const std::vector<sql::Value>& values,
                                                                              const domain::SensorCatalogQuery& query,
                                                                              bool global);
  // Policy ID to schedule ID, for the policies that have one.
  util::Result<std::map<int64_t, int64_t>> GetPoliciesWithUpgradeScheduleID();
  // Schedule ID to the window of its running run (without its end).
  util::Result<std::map<int64_t, domain::UpgradeScheduleWindow>> GetRunningScheduleWindows();
  // From one status to another in both tables, for the listed sensors or
  // those of the policy's groups; one transaction.
  util::Status UpdateSensorUpdateStatusByUIDs(const domain::UIDList& uids, domain::UpdateStatus from,
                                              domain::UpdateStatus to);
  util::Status UpdateSensorUpdateStatusByPolicyID(int64_t policy_id, domain::UpdateStatus from,
                                                  domain::UpdateStatus to);

  // ---- update triggers and desired-state flags (triggers.cpp)

  // In one transaction for every UID (an unknown one: ErrNotFound, nothing
  // changed).
  util::Status SetImageUpdateTriggers(const std::string& user, const domain::UIDList& uids,
                                      domain::TriggerUpdateStatus kind);
  util::Status ClearImageUpdateTrigger();
  // Clears "applying"; whether a run was waiting to be applied.
  util::Result<bool> UnsetSensorDesiredStateFlag(const std::string& uid, const std::string& user);
  // Seconds from the start of the last finished run to its end; 0 when none.
  util::Result<int64_t> GetSensorApplyingTime(const std::string& uid);
  // With a tenant: exactly that tenant's rows.
  util::Result<std::vector<domain::SensorApplyingDesiredStateStatus>> GetSensorApplyingDesiredState(
      const domain::TenantFilter& tenant, std::optional<bool> calculating, std::optional<bool> applying);

  // ---- files deployed to sensors (fileinfo.cpp)

  // An unknown UID: sql::ErrNoRows.
  util::Result<int64_t> GetSensorID(const std::string& uid);
  // Nothing when the sensor has no such file.
  util::Result<std::optional<domain::SensorFileInfo>> GetSensorFileInfo(const domain::FileStoreName& store,
                                                                        const std::string& name,
                                                                        const std::string& uid);
  // Replaces the record of the same sensor, store and name; an empty name
  // takes the store's default file name (none: ErrNoName).
  util::Status UpdateSensorFileInfo(const domain::FileStoreName& store, const domain::SensorFileInfo& info);
  util::Status DeleteSensorFileInfo(const domain::FileStoreName& store, const std::string& name,
                                    const std::string& uid);
  // The tenant's file of the content first, then a "shared", then an "ALL"
  // one; none: sql::ErrNoRows.
  util::Result<std::optional<int64_t>> HashToFileID(const std::string& hash, const std::string& tenant);
  // "" when the record names no readable file.
  std::string GetHash(const domain::SensorFileInfo& info);
  bool SensorFileInfoHasHash(const domain::SensorFileInfo& info, const std::string& hash);
  // The stored file the desired value of the key names when the sensor's
  // last-known value differs; nothing otherwise.
  std::optional<domain::FileMgrFile> GetPendingFile(int64_t sensor_id, const std::string& key);
  util::Result<std::vector<std::string>> GetSensorDesiredKeys(int64_t sensor_id);

  // ---- resource tenancy (tenancy.cpp)

  util::Result<std::string> GetResourceTenantID(const std::string& resource_type,
                                                const std::string& resource_id) override;
  // What a resource refers to (the resources whose tenant it must share),
  // inside the caller's transaction. Types without references give an empty
  // list; "sensor", "sensor_group", "upgrade_schedule_policy" and unknown
  // types are refused as unsupported.
  util::Result<std::vector<domain::ResourceTypeID>> getInternalSourcesByType(sql::DBAccess& access,
                                                                             const std::string& resource_type,
                                                                             const std::string& resource_id);
  util::Status checkResourceTenantInternalConflict(sql::DBAccess& access, const std::string& tenant,
                                                   const std::string& resource_type, const std::string& resource_id);
  // A tenant change of an existing resource: only to "shared", carrying
  // every sub-resource along; no change confirms the resource has a tenant.
  util::Status promoteResourceToShared(sql::DBAccess& access, const std::string& resource_type,
                                       const std::string& resource_id, const std::optional<std::string>& new_tenant);

  // ---- organisations (organisations.cpp)

  // Deletes every resource the tenant owns, in delete order, each in a
  // transaction of its own; the first failure ends the walk (what was
  // deleted before stays deleted). Types without a delete
  // ("upgrade_schedule_policy") keep their rows. The whole walk holds the
  // write lock, and `in_use` is asked first, under it.
  util::Status DeleteOrgResources(const std::string& tenant, const domain::SensorInUse& in_use) override;
  util::Status DeleteOrgResources(const std::string& tenant) { return DeleteOrgResources(tenant, {}); }
  // Makes the global group's policy, with what it refers to, "shared".
  util::Status EnableMultiOrg() override;
  // Every tenant row but that of sensor group 0 back to "".
  util::Status DisableMultiOrg() override;

  // ---- secrets (secrets.cpp)

  util::Result<domain::SecretMetaData> CreateSecret(const domain::SecretData& secret) override;
  util::Status DeleteSecret(const std::string& key) override;
  util::Result<std::vector<domain::SecretMetaData>> ListSecretKeys(const domain::TenantFilter& tenant) override;
  util::Result<std::string> RetrieveSecretValue(const std::string& key) override;
  util::Status UpdateSecret(const domain::SecretData& secret) override;
  // The delete under the caller's write lock, in its own transaction.
  util::Status deleteSecret(const std::string& key);

  // ---- notifications (notifications.cpp)

  // Where stored notifications are handed for delivery; none until set.
  void SetNotifier(std::shared_ptr<domain::NotificationDeliveryService> notifier);
  util::Status CreateNotification(const domain::Notification& notification) override;
  util::Status DismissNotifications(const std::vector<std::string>& uuids) override;
  // Without the store lock.
  util::Result<domain::Notification> GetNotification(const std::string& uuid) override;
  util::Result<std::vector<domain::Notification>> GetNotifications(std::optional<bool> dismissed) override;
  // Deletes the notifications stamped more than `lifetime` ago.
  util::Status deleteOldNotifications(std::chrono::nanoseconds lifetime);

  // ---- tags (tags.cpp)

  // Sets the record's ID; its TenantID ("" when absent) owns the tag.
  util::Status AddTag(domain::Tag& tag);
  // An unknown id: sql::ErrNoRows.
  util::Result<domain::Tag> GetTag(int64_t id);
  util::Result<std::vector<domain::Tag>> GetTags(const domain::TenantFilter& tenant);
  // An absent description keeps the stored one; the tenant may only become
  // "shared".
  util::Status UpdateTag(const domain::Tag& tag);
  util::Status DeleteTag(int64_t id);
  // Unknown ids are passed over.
  util::Status DeleteTags(const domain::IDList& ids);
  // The delete under the caller's write lock, in its own transaction.
  util::Status deleteTag(int64_t id);

  // ---- offline images (offline.cpp)

  util::Status CreateOfflineImage(const domain::ImageMetadata& image) override;
  // Unknown names are passed over.
  util::Status DeleteOfflineImages(const std::vector<std::string>& names) override;
  // The named image becomes the only enabled one (an unknown name leaves
  // none enabled).
  util::Status EnableOfflineImage(const std::string& name) override;
  util::Result<domain::ImageMetadata> GetEnabledImageMetadata() override;
  util::Result<domain::ImageMetadata> GetOfflineImageMetadataByName(const std::string& name) override;
  util::Result<std::vector<domain::ImageMetadata>> GetOfflineImagesMetadata() override;

  // ---- background tasks (collector.cpp)

  // Starts the file-store collector and the notification groomer, each
  // with a run at once; returns at once.
  void StartBackgroundTasks();
  // Stops the collector, then the groomer, each after a run in progress
  // has finished. Does nothing when they are not running.
  void StopBackgroundTasks();
  // One pass of the collector (what each of its runs does).
  void CollectGarbage();

  // ---- the policy side's parameter and package tables (params.cpp,
  //      packages.cpp): inside the caller's transaction and lock; raise.

  // The built-in policy defaults the store was opened with.
  const domain::DefaultMeta& policyDefaults() const;
  // Merges into the sensor's desired configuration (logged at debug level
  // with secret values redacted).
  void addDesiredConfigByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                            const vxjson::JSONObject& values);
  // Merges into the policy's configuration, its account passwords first
  // into their history.
  void _addPolicyConfigByID(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                            const vxjson::JSONObject& values);
  // Merges into the sensor's configuration exceptions; nothing is deleted.
  void _addSensorExceptionsByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                const vxjson::JSONObject& exceptions);
  // The sensor's desired switches with its policies' bundle off, the
  // policies' switches (the global one's winning) and its package
  // exceptions over them; a sensor without policies keeps its desired ones.
  vxjson::BoolMap getIntendedPkgs(sql::DBAccess& access, int64_t sensor_id);
  // A sensor's reported or an operator's submitted switches: exceptions of
  // the packages its policies manage (with their "loaded" twins), then the
  // desired switches and the desired "loaded" keys.
  void updateSensorPkgs(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                        const vxjson::BoolMap& switches);
  // The package exceptions (and twin configuration exceptions) the
  // switches make for the sensor.
  void _patchPkgExceptions(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                           const vxjson::BoolMap& switches);
  // Merges into the policy's switches and writes their "loaded" keys into
  // its configuration.
  void addPolicyPkgs(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                     const vxjson::BoolMap& switches);
  // A policy edit of its switches: null removes a package (and its "loaded"
  // row), a boolean sets it, anything else raises "non-boolean value for
  // package %q".
  void reconcilePolicyPkgs(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                           const vxjson::JSONObject& changes);

  // ---- a sensor's intended configuration (intended.cpp): inside the
  //      caller's transaction and lock; reads only, raises on failure.

  // The configuration the sensor should run and its exporter-filter map:
  // its desired values with the server's sensor settings, the policy
  // defaults, its group and the global policy, their content (Suricata,
  // VLAN tenants, file collections, YARA), its exceptions, and templates in
  // text values expanded with its own device-specific values.
  IntendedConfig getIntendedConfig(sql::DBAccess& access, int64_t sensor_id);
  // The same, with what depends on the sensor's policies alone read once
  // per pair of policies into `shared`: the result is the one above.
  IntendedConfig getIntendedConfig(sql::DBAccess& access, int64_t sensor_id, PolicySnapshots& shared);
  // What a pair of policies gives each of its sensors (group 0: none),
  // under the policies' exporter union `exporter_meta`.
  PolicySnapshots::Layer readPolicyLayer(sql::DBAccess& access, int64_t group, int64_t global,
                                         const metadata::ExporterMetadata& exporter_meta);
  // readPolicyLayer, or what an earlier computation read of the same state
  // of the database (PolicyLayerCache).
  std::shared_ptr<const PolicySnapshots::Layer> policyLayer(sql::DBAccess& access, int64_t group, int64_t global);
  // Drops the packet-capture rules file the sensor's reported schema cannot
  // take (or that a sensor without a schema would get).
  void excludeIncompatibleZPCAPRules(sql::DBAccess& access, int64_t sensor_id, vxjson::JSONObject& config);
  // The rules files of the policies' VLAN tenants (the global policy's,
  // else the group's) in place of the configuration's; the first failed
  // read ends the rewrite where it stands.
  util::Status replaceDynamicSuricataRuleProps(sql::DBAccess& access, int64_t global_policy_id,
                                               int64_t group_policy_id, vxjson::JSONObject& config);
  // Whether the server runs beside one sensor, as last set.
  bool singleSensorMode() const { return single_sensor_mode_.load(); }

  // ---- renamed parameters and packages (namechanges.cpp)

  // After the sensor's metadata changed: its "loaded" configuration
  // exceptions and its package exceptions made to agree (each missing side
  // added). Under the write lock, each statement committing by itself. The
  // configuration exceptions it added.
  util::Result<vxjson::JSONObject> SyncExceptionsByID(int64_t sensor_id, const std::string& user);
  // Start-up rewrites of stored keys to their current names, run by the
  // open before anything else reaches the store (no lock). Where a parent
  // holds a key under an old and its new name, the new name's row stays.
  util::Status migratePropertyNames();
  util::Status migratePackageNames();
  // Every sensor's package exceptions applied again as "SYSTEM" against its
  // present policies (on the pool, no transaction).
  util::Status migratePackageExceptions();

  // ---- exporter instances a sensor cannot run (unsupported_exporters.cpp)

  // Drops from the configuration every listed exporter instance whose type
  // ("bro.exporters.<name>.type") the sensor's exporter metadata does not
  // offer (sensor 0: the policies' exporter metadata), with all of its
  // "bro.exporters.<name>." keys. Only when one was dropped is
  // "bro.exporters.instances" rewritten, as the kept names in list order
  // joined by ","; otherwise it stays as it was, blanks included. No list, or
  // a blank one, changes nothing. Inside the caller's transaction and lock;
  // a list that is not text or an unreadable exporter metadata raises.
  void excludeUnsupportedDynamicExporters(sql::DBAccess& access, int64_t sensor_id, vxjson::JSONObject& config);

  // ---- an operator's values for a sensor (sensorexceptions.cpp): inside
  //      the caller's transaction and lock; raise.

  // The values as exceptions (those its policies manage; without policies
  // only keys already exceptions), its desired configuration in step (what
  // its metadata knows and has switched on), exporter filters and
  // exceptions of instances no longer listed pruned, and the "loaded"
  // switches among them as desired package switches. A "loaded" switch that
  // is no boolean raises before anything is written. The exceptions written.
  vxjson::JSONObject updateSensorConfig(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                        const vxjson::JSONObject& values);
  // The exceptions part of it (package exceptions of the "loaded" switches
  // included); the exceptions written.
  vxjson::JSONObject _patchSensorExceptions(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                            const vxjson::JSONObject& values);
  // The desired configuration with the values over it, restricted to what
  // the sensor's metadata knows and enables. No metadata: ErrNoMetadata
  // naming the sensor ("no metadata for sensor: <ID>").
  void updateDesiredConfigByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                               const vxjson::JSONObject& values);
  // The kept values with the values of one collection type over them; when
  // the policies reference no collection of the type, only those of its
  // values whose keys are kept already.
  vxjson::JSONObject mergeCABundleExceptions(sql::DBAccess& access, int64_t sensor_id, const vxjson::JSONObject& kept,
                                             const vxjson::JSONObject& collection_values);
  vxjson::JSONObject mergeInputExceptions(sql::DBAccess& access, int64_t sensor_id, const vxjson::JSONObject& kept,
                                          const vxjson::JSONObject& collection_values);
  vxjson::JSONObject mergeResourceExceptions(sql::DBAccess& access, int64_t sensor_id, const vxjson::JSONObject& kept,
                                             const vxjson::JSONObject& collection_values);

  // ---- the policy fix-ups of every opening (policymigrations.cpp): no
  //      lock, before the store is shared; writes as "SYSTEM"

  // The per-policy fix-ups of every policy, then the sensor exceptions that
  // no longer apply removed, in one transaction: whole or not at all. The
  // audit records of exceptions it added or removed are written once it
  // committed.
  util::Status migratePolicies();
  // Each policy in turn; raise.
  void migrateAllPolicies(sql::SmarterTx& tx);
  // One policy: its package switches and "loaded" keys made to agree (the
  // switch decides; a key without a switch gives it), sensors' values of
  // new defaults pinned, values the metadata no longer knows and instances
  // of unsupported exporter types dropped, obsolete "vantrel:" packages
  // removed, its sensors' packet-capture schema flag recomputed.
  void migratePolicy(sql::SmarterTx& tx, int64_t policy_id);
  // For each sensor the policy governs: where it runs another value than a
  // default parameter that neither its policy nor the global policy sets,
  // that value becomes an exception ("new policy properties").
  void migratePolicyDefaultExceptions(sql::SmarterTx& tx, int64_t policy_id, const vxjson::JSONObject& config);
  // Exceptions the sensor's capabilities no longer admit are deleted ("sensor
  // capabilities changed").
  void migratePolicyExceptions(sql::SmarterTx& tx);
  // Stores, for each sensor of the policy that reported a packet-capture
  // rule schema, whether it differs from the server's; unchanged flags are
  // not written.
  void checkPolicySensorSchema(sql::DBAccess& access, int64_t policy_id);

  // ---- exporter filters (exporterfilter.cpp)
  //
  // A filter's value reaches the configuration of every policy and sensor
  // that assigns it: each change of value is copied to all assigned keys.

  // Sets the record's ID. A blank name is ErrNoName, a value without keys
  // ErrValidation; a name taken in any case is refused by the store.
  util::Status AddExporterFilter(domain::ExporterFilter& filter);
  // An empty name, absent description or value without keys keeps the
  // stored one; the tenant may only become "shared". An unknown ID:
  // "Exporter filter %d: %w" around sql::ErrNoRows.
  util::Status UpdateExporterFilter(const domain::ExporterFilter& filter);
  // A filter still assigned anywhere is refused by its references, and then
  // none of the list is deleted.
  util::Status DeleteExporterFilter(int64_t id);
  util::Status DeleteExporterFilters(const domain::IDList& ids);
  // The same under the caller's write lock, in its own transaction.
  util::Status deleteExporterFilters(const domain::IDList& ids);
  // With a tenant: its filters and the "shared" ones.
  util::Result<std::vector<domain::ExporterFilter>> GetExporterFilters(const domain::TenantFilter& tenant);
  // Key to filter ID.
  util::Result<vxjson::JSONObject> GetPolicyExporterFilters(int64_t policy_id);
  util::Result<vxjson::JSONObject> GetSensorDesiredExporterFilters(int64_t sensor_id);
  util::Result<vxjson::JSONObject> GetSensorExporterFilterExceptions(int64_t sensor_id);
  // Who uses a filter: policies (ID to name), sensors by their desired
  // assignments (UID to name; the UIDs once per assigned key).
  util::Result<std::map<int64_t, std::string>> GetPolicyReferencesByFilterID(int64_t filter_id);
  util::Result<std::map<std::string, std::string>> GetSensorReferencesByFilterID(int64_t filter_id);
  util::Result<std::map<int64_t, std::map<int64_t, std::string>>> GetPolicyReferencesByFilterIDs(
      const domain::IDList& filter_ids);
  util::Result<std::map<int64_t, std::map<std::string, std::string>>> GetSensorReferencesByFilterIDs(
      const domain::IDList& filter_ids);
  util::Result<domain::UIDList> GetSensorUIDsByFilterID(int64_t filter_id);
  // Inside the caller's transaction and lock; raise. The sensor's
  // submitted assignments: those its policies manage (or, without
  // policies, those already exceptions) become its filter exceptions, which
  // are returned; the whole map goes into its desired assignments.
  vxjson::JSONObject _patchSensorFilterExceptions(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                                  const vxjson::JSONObject& assignments);
  void updateSensorExporterFilters(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                   const vxjson::JSONObject& assignments);

  // ---- Zeek package bundles (bundles.cpp)
  //
  // "imported:<UID>" is the bundle a sensor reported as its own (becoming
  // that sensor's direct bundle), "uploaded:<name>" one uploaded for a
  // sensor; other names are operators' bundles.

  // Sets the record's ID and times. The tenant must be given; a
  // self-assigned bundle must be its sensor's tenant's or "shared"
  // ("bundle's tenantID %s isn't allowed for sensor", ErrConflict). A taken
  // name: "%s already exists" with ErrConflict.
  util::Status CreateBundle(domain::Bundle& bundle);
  // A copy sharing the source's archive file and packages.
  util::Result<domain::BundleCopy> CopyBundle(const domain::CopyParams& params);
  // Without Metadata the package list stays, and without a Filename the
  // stored file name. The tenant may only become "shared"; an absent one
  // keeps the stored owner.
  util::Status UpdateBundle(const domain::Bundle& bundle);
  // Clears the direct bundle of the sensors in a policy group that name
  // it; refused while a policy or another sensor names it.
  util::Status DeleteBundle(int64_t id);
  // The same under the caller's write lock, in its own transaction.
  util::Status deleteBundle(int64_t id);
  // With a tenant: its bundles and the "shared" ones (no packages read).
  util::Result<std::vector<domain::Bundle>> GetBundles(const domain::TenantFilter& tenant);
  // None when no bundle has the ID; raises on another failure.
  std::optional<std::string> GetBundleName(int64_t id);
  util::Result<std::vector<std::string>> GetBundlePackageNames(int64_t id);
  bool BundleHasPolicyReference(int64_t id);
  bool IsSelfAssignedBundleID(int64_t id);
  // Self-assigned, but not "imported:" followed by this UID.
  bool IsSomeOtherSelfAssignedBundleID(const std::string& uid, int64_t id);
  bool IsUploadedBundleID(int64_t id);
  // Each writes only when the flag changes.
  util::Status SetBundleIsExplicitlyTavrinControlled(int64_t sensor_id);
  util::Status ClearBundleIsExplicitlyTavrinControlled(int64_t sensor_id);
  util::Status setBundleTavrinControlled(int64_t sensor_id, bool on);
  // False for a UID that names no sensor.
  bool IsBundleExplicitlyTavrinControlled(const std::string& uid);
  // Under the caller's write lock, in its own transaction.
  util::Status createBundle(domain::Bundle& bundle);
  // Whether the sensor may have a bundle of that owner as its own.
  util::Status SensorMayTake(const std::string& uid, const std::string& owner);
  util::Status acknowledgeExceptions(const std::string& uid, const std::string& user,
                                     const std::vector<std::string>& keys, bool acknowledged);
  // The unlocked forms: the name (none when absent; raises) and its test.
  std::optional<std::string> getBundleName(sql::DBAccess& access, int64_t id);
  bool isSelfAssignedBundleID(sql::DBAccess& access, int64_t id);

  // ---- policies (policies.cpp)

  // Sets the record's ID. The tenant must be given ("tenant id is
  // required"); every reference must be the tenant's own or "shared" (for a
  // "shared" policy: "shared"); a self-assigned bundle is refused with 400
  // "Bundle id must not be for an imported bundle".
  util::Status AddPolicy(domain::Policy& policy);
  // An empty name and an absent description or bundle keep the stored
  // value; absent content references clear theirs. The tenant may only
  // become "shared", which carries what the policy refers to along.
  util::Status UpdatePolicyByID(int64_t id, const domain::Policy& policy);
  // Refused while a group names the policy.
  util::Status DeletePolicy(int64_t id);
  // The same under the caller's write lock, in its own transaction.
  util::Status deletePolicy(int64_t id);
  // With a tenant: its policies and the "shared" ones.
  util::Result<std::vector<domain::Policy>> GetPolicies(const domain::TenantFilter& tenant);
  // No such policy: an empty record with sql::ErrNoRows.
  util::Result<domain::Policy> GetPolicyByID(int64_t id);
  // The same under the caller's lock, on the pool.
  util::Result<domain::Policy> getPolicyByID(int64_t id);
  // The name matches regardless of ASCII case.
  util::Result<domain::Policy> GetPolicyByName(const std::string& name);
  util::Result<std::vector<domain::Policy>> GetPoliciesByScheduleID(int64_t schedule_id);
  // None when unset or no such policy; raises on another failure.
  std::optional<int64_t> GetPolicyBundleID(int64_t policy_id);
  util::Result<vxjson::JSONObject> GetPolicyConfigurationByID(int64_t id);
  util::Result<vxjson::BoolMap> GetPolicyPkgs(int64_t id);
  // Sets (or clears) the acknowledgement of the sensor's exceptions, each
  // package exception together with its "loaded" twin; keys that are no
  // exception are passed over.
  util::Status AcknowledgeExceptionsByUID(const std::string& uid, const std::string& user,
                                          const std::vector<std::string>& keys);
  util::Status UnacknowledgeExceptionsByUID(const std::string& uid, const std::string& user,
                                            const std::vector<std::string>& keys);
  // Inside the caller's transaction and lock; raise. The values, with the
  // packages of the "loaded" switches among them.
  void addPolicyConfigByID(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                           const vxjson::JSONObject& values);
  // Changes of a policy edit: null deletes a key (and its package), and a
  // new instance list drops the exporter keys of unlisted instances.
  void updatePolicyConfigByID(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                              const vxjson::JSONObject& changes);

  // ---- connector instances (connectors.cpp)
  //
  // An instance stores the operator's answers to its kind's form as two
  // JSON objects, Auth and Config; the answers the kind lists as secret are
  // stored sealed (see OpenConnectorSecret) and are in clear only in the
  // results of the decrypting reads. The kind is fixed at creation.

  // Installs the hook that names each kind's secret answers: once, before
  // the store is shared; it is only read afterwards.
  void SetSensitiveFieldsFunc(SensitiveFieldsFunc f) { sensitive_fields_ = std::move(f); }
  // Sets the record's ID and times; its Auth and Config become their stored
  // forms (also when the insert then fails). A name taken within the kind,
  // in any letter case, is refused by the store.
  util::Status AddConnector(domain::TavrinConnector& connector) override;
  // The client's answers merged over the stored ones, key by key at the top
  // level: an empty Auth or Config keeps the stored text byte for byte; a
  // key sent as null becomes null; a secret sent back as its stored form or
  // as "**REDACTED**" keeps the stored secret; every secret is sealed again
  // under a fresh nonce. An empty kind keeps the stored one, another kind is
  // ErrBadRequest. Name and description are overwritten; a given tenant
  // replaces the stored one. Unknown ID: sql::ErrNoRows on the chain.
  util::Status UpdateConnector(domain::TavrinConnector& connector) override;
  // Secrets in their stored form; an unknown ID gives sql::ErrNoRows.
  util::Result<domain::TavrinConnector> GetConnector(int64_t id) override;
  util::Result<std::map<int64_t, domain::TavrinConnector>> GetConnectorsByIDs(const domain::IDList& ids) override;
  // Secrets opened.
  util::Result<domain::TavrinConnector> GetDecryptedConnector(int64_t id) override;
  // The query's tenant and "shared", its kinds (none: all), a search text
  // (LIKE on name and description, "%" and "_" acting as wildcards), the
  // first ordered column, a page.
  util::Result<std::vector<domain::TavrinConnector>> GetConnectors(const domain::ConnectorQuery& query) override;
  util::Result<std::vector<domain::TavrinConnector>> GetDecryptedConnectors(const domain::ConnectorQuery& query);
  // Order and page are ignored.
  util::Result<int64_t> CountConnectors(const domain::ConnectorQuery& query) override;
  // All or none: one instance that a file source uses refuses the list with
  // domain::ResourceInUseError ("unable to remove Connector: resource in
  // use"). Unknown IDs are no error.
  util::Status DeleteConnectors(const domain::IDList& ids) override;
  // The same under the caller's write lock, in its own transaction.
  util::Status deleteConnectors(const domain::IDList& ids);
  // No error when no file source uses the instance; any error means "in use".
  util::Status CheckConnectorInUse(int64_t id) override;
  // Of every tenant, in store order.
  util::Result<std::vector<domain::FileSource>> GetFileSourcesByConnectorID(int64_t connector_id) override;

  // ---- file sources, file collections and the files collections deliver
  //      (file_sources.cpp, file_source_list.cpp, file_source_data.cpp,
  //      file_source_replace.cpp, file_source_errors.cpp,
  //      file_collections.cpp, file_collection_data.cpp,
  //      file_collection_sync.cpp)
  //
  // A collection of type INPUT, INTEL, RESOURCE or CA_BUNDLES holds file
  // sources of type "input", "intel", "resource" or "ca-bundles". What it
  // delivers (its FileCollectionData entries) is derived from its enabled
  // sources that have a file: one entry per source name (an INTEL
  // collection: the one entry "bro_intel.dat"), the source's own file when
  // one source feeds it, else a new file merged from theirs. Every change
  // of membership, of a linked source or of its file rebuilds the entries
  // it touches inside the change's transaction and write lock, file work
  // included. Changes take a record's tenant as required (""
  // single-organisation); a source, its file and its connector, and a
  // collection with its sources, belong to one tenant or to "shared".

  // One source with its tenant; none: ErrNotFound.
  util::Result<domain::FileSource> GetFileSource(int64_t id) override;
  // Sets the record's ID. A taken or empty alias, an empty name or type:
  // "adding file source %q failed: %w".
  util::Status AddFileSource(domain::FileSource& source);
  // Rewrites the row (the creation columns stay); a new type must suit
  // every collection that holds the source, a new service every resource
  // collection; a new name rebuilds the old name's entries, and every
  // collection of the source is synced again.
  util::Status UpdateFileSource(const domain::FileSource& source);
  // The same after `recheck` passed the source's tenant row as the
  // transaction reads it.
  util::Status UpdateFileSource(const domain::FileSource& source, const domain::TenantRecheck& recheck);
  // All or none: an ID that does not exist deletes nothing. The entries
  // the sources fed are rebuilt from what remains.
  util::Status DeleteFileSources(const std::string& user, const domain::IDList& ids);
  // The same after `recheck` passed each source's tenant row as the
  // transaction reads it.
  util::Status DeleteFileSources(const std::string& user, const domain::IDList& ids,
                                 const domain::TenantRecheck& recheck);
  // The same under the caller's write lock, in its own transaction.
  util::Status deleteFileSources(const std::string& user, const domain::IDList& ids,
                                 const domain::TenantRecheck& recheck = {});
  // By collection id.
  util::Result<std::vector<domain::FileCollection>> GetFileSourceCollections(int64_t source_id);
  util::Result<std::map<int64_t, std::vector<domain::FileCollection>>> GetFileSourcesCollections(
      const domain::IDList& source_ids) override;
  // Ascending; none: an empty list.
  util::Result<domain::IDList> GetFileSourceCollectionIDs(int64_t source_id) override;
  // Links (a link that exists stays) with the type, service and tenant
  // rules of the collection side; all or none.
  util::Status AssociateFileSourceToCollections(int64_t source_id, const std::string& user,
                                                const domain::IDList& collection_ids);
  util::Status UnassociateFileSourceToCollections(int64_t source_id, const std::string& user,
                                                  const domain::IDList& collection_ids);
  // With the query's tenant (and "shared"), search (LIKE on alias, name
  // and description), type, switches, connector, one order column (ASC or
  // DESC only: another direction is ErrBadRequest) and page.
  util::Result<std::vector<domain::FileSource>> GetFileSources(const domain::FileSourceQuery& query) override;
  // Order and page are ignored.
  util::Result<int64_t> CountFileSources(const domain::FileSourceQuery& query);
  // Stores a connector's output file as the source's file (nothing when the
  // stored file has the output's hash; whether a new one was stored). The
  // output must lie below "<connectors>/tmp/<folder>/" or
  // "<connectors>/persist/<folder>/" (OpenDatabase's connectors
  // directory), with no link on the way; only files under "tmp" are
  // removed afterwards, on every way out. A desired name must be a plain
  // file name.
  util::Result<bool> FileSourceReplaceFile(int64_t source_id, const connectors::ui::models::AppConnectorOutput& output,
                                           const std::string& user) override;

  // The connector settings of a source, one JSON object per source; the
  // added one must have a member.
  util::Status AddFileSourceData(domain::FileSourceData& data);
  // No row of the ID: sql::ErrNoRows.
  util::Status UpdateFileSourceData(const domain::FileSourceData& data);
  // None: ErrNotFound.
  util::Result<domain::FileSourceData> GetFileSourceData(int64_t id);
  util::Result<std::optional<domain::FileSourceData>> GetFileSourceDataByFileSourceID(int64_t source_id);
  util::Status DeleteFileSourceData(int64_t id);
  // Updates the source's row (data unchecked) or adds one.
  util::Result<domain::FileSourceData> UpsertFileSourceData(const domain::FileSourceData& data);

  // The last error of a connector instance or file source: one row per
  // owner, replaced by the next (with a new time), gone with the owner.
  util::Status UpsertConnectorError(const domain::ConnectorError& error);
  util::Status DeleteConnectorError(int64_t connector_id);
  // None: ErrNotFound.
  util::Result<domain::ConnectorError> GetConnectorError(int64_t connector_id);
  util::Status UpsertFileSourceError(const domain::FileSourceError& error) override;
  util::Status DeleteFileSourceError(int64_t source_id) override;
  util::Result<domain::FileSourceError> GetFileSourceError(int64_t source_id);
  // The errors of the sources the instance feeds, of every tenant.
  util::Result<std::vector<domain::FileSourceError>> GetFileSourceErrorsByConnectorID(int64_t connector_id);

  // Sets the record's ID; a taken name (letter case counts) fails.
  util::Status AddFileCollection(domain::FileCollection& collection);
  // None: ErrNotFound.
  util::Result<domain::FileCollection> GetFileCollection(int64_t id);
  // Name, description, metadata and updater; the type never changes. The
  // tenant may only become "shared", carrying the sources along.
  util::Status UpdateFileCollection(const domain::FileCollection& collection);
  util::Status UpdateFileCollection(const domain::FileCollection& collection, const domain::TenantRecheck& recheck);
  // Links and entries go with the collections; policies lose them.
  util::Status DeleteFileCollections(const domain::IDList& ids);
  util::Status DeleteFileCollections(const domain::IDList& ids, const domain::TenantRecheck& recheck);
  // The same under the caller's write lock, in its own transaction.
  util::Status deleteFileCollections(const domain::IDList& ids, const domain::TenantRecheck& recheck = {});
  util::Status AssociateFileCollectionToFileSources(int64_t collection_id, const std::string& user,
                                                    const domain::IDList& source_ids);
  util::Status UnassociateFileCollectionToFileSources(int64_t collection_id, const std::string& user,
                                                      const domain::IDList& source_ids);
  util::Result<std::vector<domain::FileSource>> GetFileCollectionSources(int64_t collection_id);
  util::Result<std::vector<domain::FileSource>> GetFileCollectionSourcesByName(int64_t collection_id,
                                                                               const std::string& name);
  // With the query's tenant (and "shared"), search (LIKE on name and
  // description), type, IDs, one order column (ASC or DESC only) and page.
  util::Result<std::vector<domain::FileCollection>> GetFileCollections(const domain::FileCollectionQuery& query);
  util::Result<int64_t> CountFileCollections(const domain::FileCollectionQuery& query);
  // Links to sources of every tenant.
  util::Result<int64_t> CountFileCollectionSources(int64_t collection_id);
  util::Result<bool> CheckFileCollectionInUse(int64_t collection_id);
  // The policies whose column of the collection's type names it.
  util::Result<std::vector<domain::Policy>> GetFileCollectionSensorPolicies(int64_t collection_id,
                                                                            const domain::TenantFilter& tenant);
  // Rebuilds the collection's entries from its sources (an entry whose
  // name no source bears any more stays).
  util::Status SyncCollection(int64_t collection_id, const std::string& user);
  // The collections whose sources changed since their last full sync
  // (SyncCollection takes its collection out; a file source's replaced file
  // puts its collections in, in the same transaction), so that a start after
  // a crash syncs them; ascending, collections deleted since left out.
  util::Result<domain::IDList> UnsyncedCollections();
  util::Status MarkCollectionsUnsynced(const domain::IDList& ids);

  // Ordered by name without regard to case.
  util::Result<std::vector<domain::FileCollectionData>> GetFileCollectionDataByCollectionID(int64_t collection_id);
  util::Result<std::optional<domain::FileCollectionData>> GetFileCollectionDataByName(int64_t collection_id,
                                                                                      const std::string& name);
  util::Status AddFileCollectionData(domain::FileCollectionData& entry);
  util::Status UpdateFileCollectionData(const domain::FileCollectionData& entry);
  // Fills the record's ID and times.
  util::Status UpsertFileCollectionData(domain::FileCollectionData& entry);
  util::Status DeleteFileCollectionData(int64_t id);
  // The reads of the collection merge, inside the caller's transaction and
  // lock.
  util::Result<std::vector<domain::FileCollectionData>> GetFileCollectionDataByCollectionIDWithTx(
      sql::DBAccess& tx, int64_t collection_id) override;
  util::Result<std::vector<domain::FileSource>> GetFileCollectionSourcesWithTX(sql::DBAccess& tx,
                                                                               int64_t collection_id) override;

  // Inside the caller's transaction and write lock. The row rewrite with
  // the type and service checks, the tenancy step and the rebuild of an
  // old name's entries; then (updateFileSource) the sync of every
  // collection of the source.
  util::Status updateFileSourceRow(sql::DBAccess& access, const domain::FileSource& source);
  util::Status updateFileSource(sql::DBAccess& access, const domain::FileSource& source);
  // The collection row's change (name, description, metadata, updater)
  // and its tenancy step.
  util::Status updateFileCollection(sql::DBAccess& access, const domain::FileCollection& collection);
  // Rebuilds one name's entry of the collection (INTEL: the whole
  // collection), respectively the source's entry in each of its
  // collections, with the source's UpdatedBy as the user.
  util::Status syncCollectionName(sql::DBAccess& access, int64_t collection_id, const std::string& name,
                                  const std::string& user);
  util::Status syncFileSourceToCollections(sql::DBAccess& access, const domain::FileSource& source);
  // A new stored file of the collection's store merged from the sources'
  // files (TSV merge, or bundles joined); its ID.
  util::Result<int64_t> mergeFileSources(sql::DBAccess& access, std::vector<domain::FileSource> sources,
                                         const domain::FileCollection& collection, const std::string& user);

  // ---- which policies use a piece of content (policyrefs.cpp)

  // Directly or through a VLAN tenant; ascending, each once.
  util::Result<domain::IDList> GetPolicyIDsFromSuricataPolicy(int64_t suricata_policy_id);
  // Each policy once, in no particular order.
  util::Result<domain::IDList> GetPolicyIDsFromCollectionIDs(const domain::IDList& collection_ids);
  // Through the collection of the source's type; an unknown source: none.
  util::Result<domain::IDList> GetPolicyIDsFromFileSource(int64_t source_id);
  util::Result<domain::IDList> GetPolicyIDsFromIntelCollectionID(int64_t collection_id);

  // ---- Suricata content (suricata_*.cpp)
  //
  // Suricata policies own their rule sources and modifier files (replaced
  // whole, with new row IDs, at every update), stored modifiers, the parsed
  // rules of their last build, the build's errors and the VLAN tenants that
  // bind them to sensor policies. The local copies of file-backed sources
  // and modifier files lie where the store's directories, the file's ID or
  // hash and its name put them (never where a stored URL points), written
  // whole through a temporary file and a rename, readable by the owner only.
  // Secret source headers are stored sealed and opened only for the rule
  // builder.

  // Policies (suricata_policy.cpp). The record must carry a tenant; every
  // file it names must be the tenant's own or "shared". Sets the record's ID
  // and completes its sources and modifier files with the defaults.
  util::Status AddSuricataPolicy(domain::SuricataPolicy& policy);
  // A copy named `params.Name` or "<name>-copy", with the source's rules
  // and modifiers unless it uses modifier files. A copy that fails after
  // its creation is deleted again.
  util::Result<domain::SuricataPolicy> CopySuricataPolicy(int64_t id, const domain::CopySuricataPolicyParams& params,
                                                          const std::string& user);
  // The whole record: settings merged over the stored ones, switches
  // patched, sources and modifier files replaced. The tenant may only
  // become "shared". No such policy: the wrapped sql::ErrNoRows.
  util::Status UpdateSuricataPolicy(const domain::SuricataPolicy& policy);
  // Points the policy at a new rule file and changes nothing else, so that
  // a build stored while an operator edits the policy loses neither. No
  // such policy: the wrapped sql::ErrNoRows.
  util::Status SetSuricataPolicyRulesFile(int64_t id, int64_t file_id) override;
  // Refused while a sensor policy names it; for a list, then none goes.
  util::Status DeleteSuricataPolicy(int64_t id);
  util::Status DeleteSuricataPolicies(const domain::IDList& ids);
  // With a tenant: its policies and the "shared" ones.
  util::Result<std::vector<domain::SuricataPolicy>> GetSuricataPolicies(const domain::TenantFilter& tenant);
  util::Result<domain::SuricataPolicy> GetSuricataPolicy(int64_t id);
  // Whether a sensor policy names it.
  util::Result<bool> SuricataPolicyInUse(int64_t id);
  // Under the caller's write lock, each in transactions of its own.
  util::Status addSuricataPolicy(domain::SuricataPolicy& policy, const std::string& user);
  util::Result<domain::SuricataPolicy> copySuricataPolicy(int64_t id, const domain::CopySuricataPolicyParams& params,
                                                          const std::string& user);
  util::Status deleteSuricataPolicy(int64_t id);
  util::Status deleteSuricataPolicies(const domain::IDList& ids);
  // Inside the caller's transaction and write lock.
  util::Status updateSuricataPolicy(sql::SmarterTx& tx, domain::SuricataPolicy& policy);
  // Under the caller's lock, on the pool: the whole policy (row, modifier
  // files and sources), and the list.
  util::Result<domain::SuricataPolicy> getSuricataPolicy(int64_t id);
  util::Result<std::vector<domain::SuricataPolicy>> getSuricataPolicies(const domain::TenantFilter& tenant);
  util::Result<bool> suricataPolicyInUse(int64_t id);
  // The in-use refusal (domain::ResourceInUseError), or nothing.
  util::Status checkSuricataPolicyInUse(int64_t id);
  // The row with its tenant only, through the caller's access.
  util::Result<domain::SuricataPolicy> getSuricataPolicy(sql::DBAccess& access, int64_t id);
  // The row of the Suricata policy the first sensor policy names, else the
  // one the second names; neither: sql::ErrNoRows, unwrapped.
  util::Result<domain::SuricataPolicy> getSuricataPolicyFromPolicy(sql::DBAccess& access, int64_t first_policy_id,
                                                                   int64_t second_policy_id);

  // Sources and modifier files (suricata_sources.cpp), through the
  // caller's access and lock. Reads in ID order; a source whose stored
  // file is gone reads with the file name "unknown".
  util::Result<std::vector<domain::SuricataSource>> getSuricataSources(sql::DBAccess& access, int64_t policy_id);
  util::Result<std::vector<domain::SuricataModifierFile>> getSuricataModifierFiles(sql::DBAccess& access,
                                                                                   int64_t policy_id);
  // Insert the lists, writing each row's ID and the policy ID back; secret
  // headers are sealed.
  util::Status addSuricataSources(sql::DBAccess& access, int64_t policy_id, std::vector<domain::SuricataSource>& sources,
                                  const std::string& user);
  util::Status addSuricataModifierFiles(sql::DBAccess& access, int64_t policy_id,
                                        std::vector<domain::SuricataModifierFile>& files, const std::string& user);
  // Replace the policy's lists whole; the new IDs are written back. A
  // redaction marker in a secret header keeps the value of the `stored`
  // source of the same ID (else of the same name and URL). A modifier file
  // without a stored file is stored disabled and "empty".
  util::Status updateSuricataSources(sql::DBAccess& access, int64_t policy_id,
                                     std::vector<domain::SuricataSource>& sources,
                                     const std::vector<domain::SuricataSource>& stored);
  util::Status updateSuricataModifierFiles(sql::DBAccess& access, int64_t policy_id,
                                           std::vector<domain::SuricataModifierFile>& files);
  // The content of new Suricata policies (none before the defaults load).
  const domain::SuricataDefaults& suricataDefaults() const;
  // Adds the default modifier files the policy lacks and sorts by name.
  void hydrateModifierFiles(domain::SuricataPolicy& policy) const;
  // Copies the stored files of the enabled file-backed entries to their
  // local paths; the first failure ends it (earlier copies stay).
  util::Status mirrorSuricataFiles(sql::DBAccess& access, const domain::SuricataPolicy& policy);
  // The local path of an entry's copy (its source's file record read
  // through the access).
  util::Result<std::string> modifierFileMirrorPath(const domain::SuricataModifierFile& file) const;
  util::Result<std::string> sourceMirrorPath(sql::DBAccess& access, const domain::SuricataSource& source) const;
  // Writes the content to dir/name through a temporary file of the
  // directory (mode 0600) and a rename, so that a reader sees the old or the
  // new file whole; the directory is made (0700) when missing. `kind` names
  // the file in a failed write's message. The path written.
  util::Result<std::string> replaceFileWhole(const std::string& dir, const std::string& name, std::string_view kind,
                                             fileapi::Reader& content);

  // VLAN tenants (suricata_tenant.cpp). The Suricata policy must be the
  // sensor policy's tenant's own or "shared".
  util::Status AddSuricataTenant(domain::SuricataTenant& tenant);
  // An ID that matches no row changes nothing.
  util::Status UpdateSuricataTenant(const domain::SuricataTenant& tenant);
  util::Status DeleteSuricataTenant(int64_t id);
  util::Status DeleteSuricataTenants(const domain::IDList& ids);
  util::Result<domain::SuricataTenant> GetSuricataTenant(int64_t id, const std::vector<domain::Loader>& loaders);
  // In the database's order.
  util::Result<std::vector<domain::SuricataTenant>> GetSuricataTenantsByPolicyID(
      int64_t policy_id, const std::vector<domain::Loader>& loaders);
  // Tenants with both references loaded; all or nothing.
  util::Result<domain::TenantBag> ToTenantBag(const std::vector<domain::SuricataTenant>& tenants);
  // The rows only, through the caller's access and lock.
  util::Result<std::vector<domain::SuricataTenant>> getSuricataTenantsByPolicyID(sql::DBAccess& access,
                                                                                 int64_t policy_id);

  // Parsed rules (suricata_rules.cpp). An empty list only deletes; a failed
  // replace keeps the previous set.
  util::Status ReplaceSuricataRules(int64_t suricata_policy_id, const std::vector<domain::RulePtr>& rules);
  util::Result<domain::SuricataRule> GetSuricataRule(int64_t id);
  // Page counted from 1 (0 or less: the first); a size of 0 or less gives
  // every match. A bad search is domain::ErrInvalidSearchParam.
  util::Result<domain::SuricataRules> GetSuricataRules(int64_t suricata_policy_id, int64_t page, int64_t page_size,
                                                       const vxjson::JSONObject& search);
  util::Result<std::vector<std::string>> GetSuricataRulesClassTypes(int64_t suricata_policy_id);
  util::Result<std::vector<std::string>> GetSuricataRulesFilenames(int64_t suricata_policy_id);
  util::Status replaceSuricataRules(int64_t suricata_policy_id, const std::vector<domain::RulePtr>& rules);

  // Stored modifiers and build errors (suricata_modifiers.cpp). Modifiers
  // holding control characters are refused.
  util::Status AddSuricataRulesModifications(int64_t suricata_policy_id, std::vector<domain::SuricataModifier>& modifiers,
                                             const std::string& user);
  // The row of the record's ID and PolicyID; none is no error.
  util::Status UpdateSuricataRuleModifier(const domain::SuricataModifier& modifier);
  util::Status DeleteSuricataRulesModifications(int64_t suricata_policy_id, const domain::IDList& modifier_ids);
  util::Result<domain::SuricataModifier> GetSuricataRuleModifier(int64_t suricata_policy_id, int64_t id);
  // In ID order; a SID selects the modifiers matching exactly that sid.
  util::Result<std::vector<domain::SuricataModifier>> GetSuricataRulesModifiers(int64_t suricata_policy_id,
                                                                                const std::string& sid);
  // Errors of resources the policy no longer has (renumbered by an update
  // since the build began) are kept as the policy's own.
  util::Status ReplaceSuricataErrors(int64_t suricata_policy_id, const domain::ErrMap& modifier_errors,
                                     const domain::ErrMap& source_errors,
                                     const std::vector<util::Error>& output_errors);
  util::Result<domain::SuricataErrors> GetSuricataErrors(int64_t suricata_policy_id);
  util::Result<std::vector<domain::SuricataModifier>> getSuricataRulesModifiers(int64_t suricata_policy_id,
                                                                                const std::string& sid);

  // Rule-builder input and policy files (suricata_builder.cpp). The four
  // builder operations take no lock of their own but reach operations that
  // do: called under the store lock they refuse to run.
  util::Result<std::vector<domain::BuilderPolicyPtr>> GetSuricataUpdaterPolicies(const domain::TenantFilter& tenant);
  util::Result<domain::BuilderPolicyPtr> GetSuricataUpdaterPolicyFromID(int64_t suricata_policy_id);
  util::Result<domain::BuilderPolicyPtr> GetSuricataUpdaterPolicy(const domain::SuricataPolicy& policy);
  // Writes "<id>.modifiers.conf" from the stored modifiers; none stored:
  // sql::ErrNoRows, unwrapped, and nothing written.
  util::Result<std::string> GenerateSuricataModifiersFile(int64_t suricata_policy_id);
  // Configuration key to the file in that slot.
  util::Result<std::map<std::string, domain::FileInfo>> GetSuricataPolicyFileInfo(int64_t suricata_policy_id);
  util::Result<domain::FileInfo> BuildFileInfo(int64_t file_id);
  util::Result<domain::FileInfo> buildFileInfo(int64_t file_id);
  std::string modifierFilePath(int64_t suricata_policy_id) const;
  util::Status removeModifierFile(int64_t suricata_policy_id);

  // One transaction of its own without the lock: a failed begin is
  // wrapped as "<begin_context>: %w".
  template <class F>
  util::Status runInTx(std::string_view begin_context, F&& body) {
    bool began = false;
    auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
      began = true;
      return body(tx);
    });
    if (!st && !began) return util::Fail(util::Errorf("%s: %w", begin_context, st.error()));
    return st;
  }

  // ---- YARA sources, rule sets and their builds (yara_sources.cpp,
  //      yara_rulesets.cpp, yara_jobs.cpp)
  //
  // Sources are uploaded rule files ("yara" tenant rows), rule sets group
  // them ("yara_ruleset") and point at the archive of their last build.
  // Names are unique with case. A source or rule set refers only to files
  // and sources of its own tenant or "shared" ones (a "shared" one only to
  // "shared" ones); the tenant may change only to "shared", carrying what it
  // refers to along. Lists search name and description (sources also the
  // namespace) with LIKE, sort by one column, ASC or DESC, and page.

  // Sets the record's ID. A file is made "shared" along with a "shared"
  // source; for any other tenant it must be the tenant's or "shared".
  util::Status AddYaraSource(domain::YaraSource& source);
  // With its tenant; none: ErrNotFound.
  util::Result<domain::YaraSource> GetYaraSource(int64_t id);
  // Every column but the creator; UpdatedAt is stamped by the store. An
  // unknown ID: ErrNotFound.
  util::Status UpdateYaraSource(const domain::YaraSource& source);
  // Links and error rows go with the source; an unknown ID is no error.
  util::Status DeleteYaraSource(int64_t id);
  // All or none.
  util::Status DeleteYaraSources(const domain::IDList& ids);
  // Without the store lock, on the committed state.
  util::Result<std::vector<domain::YaraSource>> GetYaraSources(const domain::TenantFilter& tenant,
                                                               const std::optional<std::string>& search,
                                                               const std::optional<domain::YaraSourceOrder>& order,
                                                               const std::optional<domain::Pagination>& pagination);
  // Order and page are not used.
  util::Result<int64_t> CountYaraSources(const domain::TenantFilter& tenant, const std::optional<std::string>& search,
                                         const std::optional<domain::YaraSourceOrder>& order,
                                         const std::optional<domain::Pagination>& pagination);
  // Under the caller's write lock, each in its own transaction.
  util::Status addYaraSource(domain::YaraSource& source);
  util::Status updateYaraSource(const domain::YaraSource& source);
  util::Status deleteYaraSource(int64_t id);
  util::Status deleteYaraSources(const domain::IDList& ids);

  // Sets the record's ID. Its archive must be the tenant's or "shared"
  // (for a "shared" rule set: "shared").
  util::Status AddYaraRuleset(domain::YaraRuleset& ruleset);
  // A new rule set with the original's description, archive and links,
  // read back as stored; on any failure nothing of it is left.
  util::Result<domain::YaraRuleset> CopyYaraRuleset(const domain::CopyParams& params);
  // With its tenant; none: ErrNotFound.
  util::Result<domain::YaraRuleset> GetYaraRuleset(int64_t id);
  // Name, description, archive (absent or 0: none) and UpdatedBy; the
  // archive is checked against the tenant. An unknown ID: ErrNotFound.
  util::Status UpdateYaraRuleset(const domain::YaraRuleset& ruleset);
  // As UpdateYaraRuleset with the stored archive left as it is: an API
  // update that loaded the rule set before a build stored a new archive
  // must not put the old one back.
  util::Status UpdateYaraRulesetDetails(const domain::YaraRuleset& ruleset);
  // Refused while a policy names the rule set ("unable to remove yara
  // ruleset %d since it is in-use"); the list deletes all or none.
  util::Status DeleteYaraRuleset(int64_t id);
  util::Status DeleteYaraRulesets(const domain::IDList& ids);
  util::Result<std::vector<domain::YaraRuleset>> GetYaraRulesets(const domain::TenantFilter& tenant,
                                                                 const std::optional<std::string>& search,
                                                                 const std::optional<domain::YaraRulesetOrder>& order,
                                                                 const std::optional<domain::Pagination>& pagination);
  util::Result<int64_t> CountYaraRulesets(const domain::TenantFilter& tenant, const std::optional<std::string>& search,
                                          const std::optional<domain::YaraRulesetOrder>& order,
                                          const std::optional<domain::Pagination>& pagination);
  // Links every listed source or none of them: a pair already linked, an
  // empty list or a source the rule set's tenant may not use refuses all.
  util::Status AssociateYaraRulesetToSources(int64_t ruleset_id, const domain::IDList& source_ids);
  // Pairs not linked are passed over.
  util::Status UnassociateYaraRulesetFromSources(int64_t ruleset_id, const domain::IDList& source_ids);
  // The link must leave the rule set with only resources its tenant may use.
  util::Status AssociateYaraSourceToRuleset(int64_t source_id, int64_t ruleset_id);
  // In link order, with tenants.
  util::Result<std::vector<domain::YaraSource>> GetYaraRulesetSources(int64_t ruleset_id);
  util::Result<std::vector<domain::YaraRuleset>> GetYaraSourceRulesets(int64_t source_id);
  // Whether a policy names the rule set, respectively a rule set links the
  // source.
  util::Result<bool> CheckYaraRulesetInUse(int64_t id);
  util::Result<bool> CheckYaraSourceInUse(int64_t id);
  util::Result<domain::IDList> GetSensorPolicyIDsFromYaraRuleset(int64_t ruleset_id);
  // Under the caller's write lock, each in its own transaction.
  util::Status addYaraRuleset(domain::YaraRuleset& ruleset);
  util::Result<domain::YaraRuleset> copyYaraRuleset(const domain::CopyParams& params);
  util::Status updateYaraRuleset(const domain::YaraRuleset& ruleset, bool with_file);
  util::Status deleteYaraRuleset(int64_t id);
  util::Status deleteYaraRulesets(const domain::IDList& ids);
  util::Status associateYaraRulesetToSources(int64_t ruleset_id, const domain::IDList& source_ids);
  util::Status unassociateYaraRulesetFromSources(int64_t ruleset_id, const domain::IDList& source_ids);
  util::Status associateYaraSourceToRuleset(int64_t source_id, int64_t ruleset_id);

  // One job per enabled linked source with a file, in link order. With
  // none, the rule set loses its archive (as "yara-pipeline") and its
  // stored errors, and the list is empty. The write lock is held
  // throughout, so nothing changes between the reads and that write.
  util::Result<std::vector<domain::FileProcessingJob>> BuildYaraRulesetProcessingJobs(
      const apidclient::RemoteUserContext& user, int64_t ruleset_id);
  // Leaves the error's text as the one stored error, or none without one.
  util::Status ReplaceYaraRulesetErrors(int64_t ruleset_id, const std::optional<util::Error>& error);
  // "" when none is stored.
  util::Result<std::string> GetYaraRulesetError(int64_t ruleset_id);
  // Under the caller's write lock, in its own transaction.
  util::Status replaceYaraRulesetErrors(int64_t ruleset_id, const std::optional<util::Error>& error);
  // The file with its content's size and hash and its tenant, in a read
  // transaction of its own, under the caller's lock.
  util::Result<domain::FileMgrFile> getFileInfo(int64_t file_id);

 private:
  friend util::Result<std::unique_ptr<SensorDB>> OpenDatabase(domain::LocalFileStoreConfig, OpenOptions);
  SensorDB(std::unique_ptr<sql::Database> db, domain::LocalFileStoreConfig config,
           std::shared_ptr<const domain::StringCrypter> crypter, OpenOptions options);

  // The read transaction this thread's shared hold pins its reads to
  // (begun here at the first read); nullptr when the reads go to the pool.
  util::Result<std::shared_ptr<sql::TxSession>> pinnedRead();
  util::Status initLogNames();
  util::Status initPkgConfigMaps();
  void addPackagePairs(const metadata::PackagesMeta& packages);
  util::Status storeMetadata(MetadataKind kind, const std::string& uid, const domain::FileMgrContent& content,
                             const metadata::PackagesMeta* packages, const metadata::ExporterMetadata* exporters);
  // One kind of metadata file to store (metadatafiles.cpp).
  struct MetadataWrite {
    MetadataKind kind;
    const domain::FileMgrContent* content;
    const metadata::PackagesMeta* packages;
    const metadata::ExporterMetadata* exporters;
  };
  util::Status storeMetadataFiles(const std::string& uid, const std::vector<MetadataWrite>& writes);
  util::Status initSplatPasswords();
  util::Status saveSplatPasswords();
  util::Status initPolicyExporterMeta();
  // The union of the exporter types the sensors published (never null).
  // Shared, not a reference: a writer may put the next union in place while
  // a reader still uses this one.
  std::shared_ptr<const metadata::ExporterMetadata> policyExporterMeta() const;
  // The package switches of the "loaded" keys among the values (only those
  // the metadata knows, when given); a value that is no boolean raises.
  vxjson::BoolMap loadedSwitchesOf(const vxjson::JSONObject& values, const metadata::ConfigMetadata* only) const;
  // The audit writers of exceptions changed on the store's own behalf.
  ExceptionsAddedAudit auditAdded() const;
  ExceptionsDeletedAudit auditDeleted() const;
  util::Result<domain::ConfigMetadataPtr> readConfigMetadata(sql::DBAccess& access, MetadataKind kind,
                                                             const std::string& uid);
  util::Result<metadata::PackagesMeta> readPackagesMeta(sql::DBAccess& access, const std::string& uid);
  PasswordHistoryPolicy historyPolicy() const;
  util::Status checkPwHistory(HistoryTable table, int64_t parent_id, const std::string& key,
                              const std::string& candidate);
  util::Status cleanupFileContent(util::TimePoint pass_start);
  std::optional<domain::FileMgrFile> fileInfoOrLog(int64_t file_id);
  util::Result<domain::SensorCatalogItem> sensorBy(SensorColumn column, const sql::Value& value);
  util::Result<int64_t> countSensorsWith(std::string_view flag);
  util::Result<domain::ImageMetadata> readOneImage(const std::string& where, const sql::Args& args);
  fileapi::Filer& filer() const;
  SensorConfigSide& configSide(std::string_view what);
  vxjson::JSONObject sensorSettings() const;
  // Templates in the configuration's text values expanded in place.
  void expandTemplates(sql::DBAccess& access, int64_t sensor_id, vxjson::JSONObject& config,
                       PolicySnapshots& shared);
  std::shared_ptr<domain::NotificationDeliveryService> notifier();
  // Connector instances: the kind's secret answers (ErrNoSensitiveFieldsFunc
  // without the hook), the opening of an instance's secrets, and the reads
  // on the pool.
  util::Result<SensitiveFields> sensitiveFields(const std::string& kind) const;
  util::Status processConnectorFields(domain::TavrinConnector& connector) const;
  util::Result<domain::TavrinConnector> getConnector(int64_t id, bool decrypt);
  util::Result<std::vector<domain::TavrinConnector>> getConnectors(const domain::ConnectorQuery& query, bool decrypt);
  // File sources and collections: one sync of a collection (INTEL: whole,
  // else the entry of `name`), the sync of a source into one collection,
  // the attributions that never fail their caller, and the file
  // replacement's body.
  util::Status syncCollection(sql::DBAccess& access, const domain::FileCollection& collection,
                              const std::optional<std::string>& name, const std::string& user);
  util::Status syncFileSourceToCollection(sql::DBAccess& access, const domain::FileSource& source,
                                          const domain::FileCollection& collection);
  void attributeFileSource(sql::DBAccess& access, const std::string& user, int64_t source_id);
  void attributeFileCollection(sql::DBAccess& access, const std::string& user, int64_t collection_id);
  util::Status markCollectionsUnsynced(sql::DBAccess& access, const domain::IDList& ids);
  util::Status clearCollectionUnsynced(sql::DBAccess& access, int64_t collection_id);
  util::Result<bool> fileSourceReplaceFile(sql::DBAccess& access, int64_t source_id,
                                           const connectors::ui::models::AppConnectorOutput& output,
                                           const std::string& user);

  std::unique_ptr<sql::Database> db_;
  std::shared_ptr<const domain::StringCrypter> crypter_;
  StoreLock lock_;
  // The write holds of lock_ that changed one sensor's own rows only.
  OwnRowWrites own_row_writes_;
  GroupCommit group_commit_{*db_, lock_, own_row_writes_};
  SchemaCache schemas_;
  std::mutex pw_mutex_;
  domain::LocalFileStoreConfig config_;
  OpenOptions options_;
  std::vector<std::string> builtin_log_names_;
  std::vector<std::string> deprecated_log_names_;
  // The known log names, under memo_mu_: every poll looks its sensor's
  // names up without any hold of the store lock. A change takes the store's
  // write lock first, then memo_mu_.
  std::vector<std::string> log_names_;
  std::set<std::string> active_deprecated_log_names_;
  // The in-memory state that writers change under the store's write hold
  // while readers, who do not wait for that hold, read it: the log names,
  // the package pairs and the exporter union. Only held around the memory
  // itself, never across SQL or another lock.
  mutable std::shared_mutex memo_mu_;
  // Package to "loaded" key and back, for the life of the process; under
  // memo_mu_.
  std::map<std::string, std::string, std::less<>> pkg_to_config_loaded_;
  std::map<std::string, std::string, std::less<>> config_loaded_to_pkg_;
  // Under memo_mu_; nullptr is the empty union.
  std::shared_ptr<const metadata::ExporterMetadata> policy_exporter_meta_;
  // Its own lock; see PolicyLayerCache.
  std::shared_ptr<PolicyLayerCache> policy_cache_ = NewPolicyLayerCache();
  // The threads that compute a batched recompute's sensors beside its own
  // (recompute.cpp), started at the first one.
  std::once_flag compute_pool_once_;
  std::unique_ptr<vxsync::BlockingPool> compute_pool_;

  std::atomic<bool> single_sensor_mode_{false};
  std::atomic<bool> multiple_org_mode_{false};
  std::mutex notifier_mu_;
  std::shared_ptr<domain::NotificationDeliveryService> notifier_;
  std::mutex tasks_mu_;
  std::unique_ptr<vxsync::PeriodicTask> collector_;
  std::unique_ptr<vxsync::PeriodicTask> groomer_;
  // Set before the store is shared, then only read.
  SensitiveFieldsFunc sensitive_fields_;
  // Whether reads under a shared hold are pinned to one read transaction
  // (not when the pool has no read connections: the pin would hold the
  // write connection).
  bool pin_reads_ = false;
};

// The statement log of a single-row read whose arguments hold no personal
// data: a warning with the failure, else a developer-level trace.
void logQueryAndScanResultRowExpectedNoPII(const util::Status& result, std::string_view statement,
                                           const sql::Args& args);

// The sorted union of two lists without repeats (each sorted in place
// first); `a` itself when `b` brings nothing new.
std::vector<std::string> MergeLogNames(std::vector<std::string>& a, std::vector<std::string>& b);

// The start-up fix-ups of the policy side: the three name migrations, then
// the given policy migration (none: the store's own migratePolicies).
class NameChangeFixups : public PolicyFixups {
 public:
  explicit NameChangeFixups(std::function<util::Status(SensorDB&)> migrate_policies = nullptr)
      : migrate_policies_(std::move(migrate_policies)) {}
  util::Status MigratePropertyNames(SensorDB& db) override { return db.migratePropertyNames(); }
  util::Status MigratePackageNames(SensorDB& db) override { return db.migratePackageNames(); }
  util::Status MigratePackageExceptions(SensorDB& db) override { return db.migratePackageExceptions(); }
  util::Status MigratePolicies(SensorDB& db) override;

 private:
  std::function<util::Status(SensorDB&)> migrate_policies_;
};

// ---- old and new parameter and package names (namechanges.cpp)
//
// The store keeps the current names only; sensors are talked to in the
// names they use.

// The configuration under current names; the input itself when no rename
// applies. A key present under an old and its new name keeps the new one's
// value (logged as a warning); two old spellings of one key keep the first
// in table order.
vxjson::JSONObject ConfigToNewNames(const vxjson::JSONObject& config);
vxjson::BoolMap PkgsToNewNames(const vxjson::BoolMap& switches);
// Changes in the names the sensor still uses, judged by its raw live
// configuration (respectively switches): the value under the new name goes
// out under the old one. Takes the store's read lock per pairing lookup.
vxjson::JSONObject ConfigToOldNames(SensorDB& db, const vxjson::JSONObject& changes,
                                    const vxjson::JSONObject& raw_live);
vxjson::BoolMap PkgsToOldNames(SensorDB& db, const vxjson::BoolMap& switches, const vxjson::BoolMap& live);

}  // namespace tavrin::sensordb
