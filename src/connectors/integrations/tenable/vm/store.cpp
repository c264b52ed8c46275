/*
 * Keeps assets and findings in one SQLite file and gives them back as structs. OpenDatabaseVM
 * builds the store: it opens the file, registers two SQL helper functions on its connections and
 * ensures the tables. Exported records then go in through the bulk upserts, which drop repeated
 * keys and replace stored rows inside one transaction. Reads pass through EachRow, which feeds
 * rows to a callback, and the two FromRow templates turn cells into structs by position. Writers
 * and readers therefore share the column lists below, whose order binds the insert arguments, the
 * queries and the cell indexes together.
 */
#include "connectors/integrations/tenable/vm/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>

#include "connectors/integrations/records.h"
#include "connectors/integrations/schema.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"

namespace tavrin::connectors::integrations::tenable::vm {

namespace {

using sql::Args;
using util::Errorf;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

// The queries below also use id, created_at, updated_at and deleted_at, which come from
// WithStandard. The unique index on uuid covers soft-deleted rows too, so an asset that returns
// can only be inserted once its old row is gone. The address, name, operating system and MAC
// columns hold comma-joined lists written by Join.
const TableDef kAssetsTable = WithStandard("assets",
                                           {{"uuid", "TEXT NOT NULL"},
                                            {"integration_id", "TEXT NOT NULL"},
                                            {"has_agent", "NUMERIC DEFAULT false"},
                                            {"last_seen", "TEXT"},
                                            {"ipv4", "TEXT"},
                                            {"ipv6", "TEXT"},
                                            {"fqdn", "TEXT"},
                                            {"hostname", "TEXT"},
                                            {"netbios_name", "TEXT"},
                                            {"operating_system", "TEXT"},
                                            {"mac_address", "TEXT"},
                                            {"agent_uuid", "TEXT"},
                                            {"criticality", "REAL"}},
                                           {"CREATE UNIQUE INDEX IF NOT EXISTS idx_assets_uuid ON assets(uuid)",
                                            "CREATE INDEX IF NOT EXISTS idx_assets_integration_id ON "
                                            "assets(integration_id)"});
// The asset_* columns are the finding's own copy of its asset, used when no live asset row can
// supply the value. The last index defines a finding's identity; the DELETE and the duplicate
// filter in BulkUpsertVulnerabilities must use the same four columns.
const TableDef kVulnsTable = WithStandard(
    "vulnerabilities",
    {{"asset_uuid", "TEXT NOT NULL"},
     {"asset_hostname", "TEXT"},
     {"asset_ipv4", "TEXT"},
     {"asset_ipv6", "TEXT"},
     {"asset_fqdn", "TEXT"},
     {"asset_operating_system", "TEXT"},
     {"asset_mac_address", "TEXT"},
     {"plugin_id", "INTEGER NOT NULL"},
     {"plugin_name", "TEXT"},
     {"plugin_family", "TEXT"},
     {"plugin_type", "TEXT"},
     {"plugin_cve", "TEXT"},
     {"severity", "TEXT"},
     {"state", "TEXT"},
     {"port", "INTEGER"},
     {"protocol", "TEXT"},
     {"service", "TEXT"},
     {"output", "TEXT"}},
    {"CREATE INDEX IF NOT EXISTS idx_vulnerabilities_asset_uuid ON vulnerabilities(asset_uuid)",
     "CREATE INDEX IF NOT EXISTS idx_vulnerabilities_asset_ipv4 ON vulnerabilities(asset_ipv4)",
     "CREATE INDEX IF NOT EXISTS idx_vulnerabilities_severity ON vulnerabilities(severity)",
     "CREATE INDEX IF NOT EXISTS idx_vulnerabilities_state ON vulnerabilities(state)",
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_unique_vuln ON vulnerabilities(asset_uuid, plugin_id, port, protocol)"});
// One row per kind of export, under keys such as "last_assets_update". SetLastUpdateTime's ON
// CONFLICT(key) clause depends on key being the primary key.
const TableDef kMetadataTable{
    "metadata", {{"key", "TEXT PRIMARY KEY"}, {"value", "TEXT NOT NULL"}, {"updated_at", "DATETIME NOT NULL"}}, "", {}};
const TableDef kConfigHashTable = WithStandard(
    "config_hash", {{"hash", "TEXT"}}, {"CREATE UNIQUE INDEX IF NOT EXISTS idx_config_hash_hash ON config_hash(hash)"});
const TableDef kTestWriteTable{"test_write_vm",
                               {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                {"created_at", "DATETIME"},
                                {"updated_at", "DATETIME"},
                                {"last_opened", "DATETIME"}},
                               "",
                               {}};

// The order is a contract: the insert in BulkUpsertAssets binds its values in this order and
// AssetFromRow reads them by position. A new column also needs another placeholder there and a
// larger cell count in the EachRow<13> calls.
constexpr const char* kAssetColumns =
    "uuid, integration_id, has_agent, last_seen, ipv4, ipv6, fqdn, hostname, netbios_name, operating_system, "
    "mac_address, agent_uuid, criticality";
// Eighteen columns, in the order BulkUpsertVulnerabilities binds and VulnFromRow reads.
// ForEachOpenVulnerability cuts this text at each comma followed by one space, so that separator
// must stay exact, and it places its own five extra columns from index 18 on.
constexpr const char* kVulnColumns =
    "asset_uuid, asset_hostname, asset_ipv4, asset_ipv6, asset_fqdn, asset_operating_system, asset_mac_address, "
    "plugin_id, plugin_name, plugin_family, plugin_type, plugin_cve, severity, state, port, protocol, service, output";

std::string Now() { return util::FormatRFC3339Nano(std::chrono::system_clock::now()); }

// SplitList reverses this for items that are non-empty and hold no comma. An empty item does not
// survive the round trip: {"a", "", "b"} is stored as "a,,b" and comes back as two items.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// Turns a finished context into a failed Status, so that long loops can poll it between rounds and
// return its error directly.
Status Ended(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

// ---- SQL functions the reads use (on every connection)

std::string_view ArgText(sqlite3_value* v) {
  // The text call comes before the byte count because it may convert the value, and the count has
  // to describe the converted text. SQL NULL gives an empty view. The view points into SQLite's
  // memory and is good only during the function call.
  const unsigned char* t = sqlite3_value_text(v);
  if (!t) return {};
  return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_value_bytes(v))};
}

// vm_first_item(list): the first non-empty item of a joined list, NULL when
// it has none.
void FirstItem(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string_view list = ArgText(argv[0]);
  size_t start = 0;
  // With ",b,c" the first pass finds the comma at 0 and an empty item, so start moves to 1; the
  // second finds the comma at 2 and returns "b". For an empty list the single pass finds nothing
  // and start becomes 1, which ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because the view points into
      // the argument's own storage.
      sqlite3_result_text(ctx, list.data() + start, static_cast<int>(comma - start), SQLITE_TRANSIENT);
      return;
    }
    start = comma + 1;
  }
  // NULL rather than empty text is what lets COALESCE in the address ordering fall through to the
  // finding's own address.
  sqlite3_result_null(ctx);
}

// vm_address_key(text): the address's 16-byte key, the order the CVE file's
// rows take (an empty blob for a text that is no address, which sorts first).
void AddressKeyFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::string key = AddressKey(std::string(ArgText(argv[0])));
  // The key is a local string, so SQLite must take a copy. Its data pointer is non-null even when
  // it is empty, which yields a zero-length blob and not NULL.
  sqlite3_result_blob(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// SQLite keeps functions per connection, so this runs as the on_connect hook; a pooled reader
// without them could not prepare the findings query. Both are registered with exactly one
// argument, which is why the callbacks read argv[0] without checking the count.
Status RegisterFunctions(sqlite3* db) {
  // DETERMINISTIC promises the same output for the same input, so neither function may come to
  // depend on outside state. DIRECTONLY keeps them out of views, triggers and schema expressions
  // such as indexes.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  if (sqlite3_create_function(db, "vm_first_item", 1, flags, nullptr, FirstItem, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function(db, "vm_address_key", 1, flags, nullptr, AddressKeyFn, nullptr, nullptr) != SQLITE_OK)
    return Fail(Errorf("registering the store's SQL functions: %s", sqlite3_errmsg(db)));
  return Ok();
}

// ---- rows

// The last record of each key, in the order of those last records.
template <class T, class K>
std::vector<const T*> LastOfEachKey(const std::vector<T>& items, K key) {
  // For keys A, B, A the map ends as A -> 2 and B -> 1, and the result points at items 1 and 2.
  // The result borrows from the items, so the list must outlive it unchanged. An empty list is
  // fine, since items[0] stands inside decltype and is not evaluated.
  std::map<decltype(key(items[0])), size_t> last;
  for (size_t i = 0; i < items.size(); ++i) last[key(items[i])] = i;
  std::vector<size_t> keep;
  keep.reserve(last.size());
  for (const auto& [_, i] : last) keep.push_back(i);
  // The map yields indexes in key order; sorting them restores the order of the input, so rows are
  // inserted in the order they arrived.
  std::sort(keep.begin(), keep.end());
  std::vector<const T*> out;
  out.reserve(keep.size());
  for (size_t i : keep) out.push_back(&items[i]);
  return out;
}

// NULL and non-text cells read as empty text, so nullable columns need no check by the callers.
std::string Text(const sql::Value& v) { return v.type() == sql::Value::Type::Text ? v.text() : std::string(); }
// Accepts both numeric cell types, truncating a float toward zero; NULL and text give 0.
int64_t Int(const sql::Value& v) {
  if (v.type() == sql::Value::Type::Int) return v.int_value();
  if (v.type() == sql::Value::Type::Float) return static_cast<int64_t>(v.float_value());
  return 0;
}
double Real(const sql::Value& v) {
  if (v.type() == sql::Value::Type::Float) return v.float_value();
  if (v.type() == sql::Value::Type::Int) return static_cast<double>(v.int_value());
  return 0;
}

// Cells must come in kAssetColumns order. Cell 0, the uuid, is skipped because BulkUpsertAssets
// writes the same ID to uuid and integration_id. DeletedAt stays empty, as that column is not
// selected.
template <class R>
DbAssetDataVM AssetFromRow(const R& r) {
  constexpr size_t at = 0;
  DbAssetDataVM a;
  a.ID = Text(r[at + 1]);  // integration_id
  a.HasAgent = Int(r[at + 2]) != 0;
  a.LastSeen = Text(r[at + 3]);
  a.IPv4 = SplitList(Text(r[at + 4]));
  a.IPv6 = SplitList(Text(r[at + 5]));
  a.FQDN = SplitList(Text(r[at + 6]));
  a.Hostname = SplitList(Text(r[at + 7]));
  a.NetBIOSName = SplitList(Text(r[at + 8]));
  a.OperatingSystem = SplitList(Text(r[at + 9]));
  a.MACAddress = SplitList(Text(r[at + 10]));
  a.AgentUUID = Text(r[at + 11]);
  a.Criticality = Real(r[at + 12]);
  return a;
}

// Reads cells 0 to 17 in kVulnColumns order and ignores later ones, so the wider joined row of
// ForEachOpenVulnerability can be passed in whole.
template <class R>
VulnerabilityDataVM VulnFromRow(const R& r) {
  VulnerabilityDataVM v;
  v.Asset = {.UUID = Text(r[0]),
             .Hostname = Text(r[1]),
             .IPv4 = Text(r[2]),
             .IPv6 = Text(r[3]),
             .FQDN = Text(r[4]),
             .OperatingSystem = SplitList(Text(r[5])),
             .MACAddress = Text(r[6])};
  v.Plugin = {.ID = Int(r[7]), .Name = Text(r[8]), .Family = Text(r[9]), .Type = Text(r[10]),
              .CVE = SplitList(Text(r[11]))};
  v.Severity = Text(r[12]);
  v.State = Text(r[13]);
  v.Port = {.Port = Int(r[14]), .Protocol = Text(r[15]), .Service = Text(r[16])};
  v.Output = Text(r[17]);
  return v;
}

// Reads every row of a query of N columns, one at a time.
template <size_t N>
using Cells = std::array<sql::Value, N>;
// N has to match the number of selected columns, since the cells are spread into one Scan call.
// The same cells are reused for the next row, so a callback must copy out what it keeps. A failed
// scan, callback or context check stops the reading and is returned as it is.
template <size_t N, class F>
Status EachRow(sql::Database& db, const Context& ctx, std::string_view query, const Args& args, F&& each) {
  auto rows = db.QueryRC(query, args);
  if (!rows) return Fail(rows.error());
  int64_t n = 0;
  Cells<N> cells;
  while (rows->Next()) {
    // The context is polled on row 1024, 2048 and so on, before that row is handed over. A result
    // with fewer rows finishes without looking at it.
    if (++n % 1024 == 0)
      if (auto st = Ended(ctx); !st) return st;
    auto st = std::apply([&](auto&... c) { return rows->Scan(c...); }, cells);
    if (!st) return st;
    if (auto e = each(cells); !e) return e;
  }
  // Leaving the loop does not prove that all rows were read; an error that cut the iteration short
  // is reported here.
  return rows->Err();
}

// Takes a copy because it may edit the text: "T10:00:00,123Z" becomes "T10:00:00.123Z" before
// parsing. Only the first comma after the 'T' is replaced. Unreadable text gives nullopt, which
// the ageing pass counts as stale.
std::optional<TimePoint> ParseSeen(std::string text) {
  // Fractional seconds may follow a comma.
  if (auto t = text.find('T'); t != std::string::npos)
    if (auto comma = text.find(',', t); comma != std::string::npos) text[comma] = '.';
  auto t = util::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

TimePoint DaysBefore(TimePoint t, int64_t days) {
  // A setting's number of days is the user's: past a century it stays a
  // century, far inside the clock's range.
  constexpr int64_t kMaxDays = 36500;
  // Clamping comes before the multiplication, so a huge setting cannot overflow it. 40,000 days
  // count as 36,500, and a negative number as 0, which returns t itself.
  return t - std::chrono::hours(24) * std::clamp<int64_t>(days, 0, kMaxDays);
}

std::vector<std::string> SplitList(std::string_view joined) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that the text after the last comma is looked at too. For "a," the
  // second pass starts at 2, the size, finds an empty item and drops it; start then becomes 3 and
  // the loop ends.
  while (start <= joined.size()) {
    size_t comma = joined.find(',', start);
    if (comma == std::string_view::npos) comma = joined.size();
    if (comma > start) out.emplace_back(joined.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

SqliteDBVM::SqliteDBVM(std::unique_ptr<sql::SQLiteDB> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

SqliteDBVM::~SqliteDBVM() {
  if (db_) db_->Close();
}

// Dropping the pointer makes a second Close, and the destructor after it, do nothing. The other
// methods use the database without testing for it, so none of them may be called after this.
Status SqliteDBVM::Close() {
  if (!db_) return Ok();
  db_->Close();
  db_.reset();
  return Ok();
}

// The order matters: the folder must exist before SQLite can create the file in it, and the tables
// must exist before the test row is written. An error at any step is returned in place of a store.
Result<std::unique_ptr<SqliteDBVM>> OpenDatabaseVM(const std::string& path) {
  fileapi::StdLib os;
  if (auto st = os.MkdirAll(DirOf(path), 0755); !st) return Fail(Errorf("creating database directory: %w", st.error()));
  sql::SQLiteOptions opts;
  opts.busy_timeout = kBusyTimeout;
  // In WAL mode readers keep seeing the last committed state while a write transaction is open, so
  // lookups need not wait for a bulk upsert to commit.
  opts.wal = true;
  // Three download tasks look assets up while the store task writes.
  opts.max_readers = 4;
  opts.on_connect = RegisterFunctions;
  auto db = sql::OpenSQLite(path, opts);
  if (!db) return Fail(Errorf("creating database: %w", db.error()));
  // From here the store owns the connection, so an early return below closes it through the
  // destructor.
  auto store = std::make_unique<SqliteDBVM>(std::move(*db), path);
  for (const TableDef* t : {&kAssetsTable, &kVulnsTable, &kMetadataTable, &kConfigHashTable, &kTestWriteTable})
    if (auto st = EnsureTable(store->DB(), *t); !st) return Fail(Errorf("creating tables: %w", st.error()));
  if (auto st = TouchTestWrite(store->DB(), "test_write_vm"); !st) return Fail(st.error());
  logctl::Debugf("Database schema initialized successfully");
  return store;
}

Result<std::string> SqliteDBVM::GetConfigHash() { return ReadConfigHash(*db_); }

Status SqliteDBVM::SetConfigHash(const std::string& hash) { return WriteConfigHash(*db_, hash); }

Result<bool> SqliteDBVM::IsInitialExportNeeded(std::string_view kind) {
  // The table's name is part of the statement, so only a known kind is taken.
  if (kind != kAssets && kind != kVulnerabilities) return Fail(Errorf("unknown export type: %s", kind));
  int64_t live = 0;
  // EXISTS yields 1 or 0 and can stop at the first live row, so the check stays cheap on a full
  // table. A table with nothing but soft-deleted rows counts as empty and asks for an initial
  // export.
  auto st = db_->QueryRow("SELECT EXISTS (SELECT 1 FROM " + std::string(kind) + " WHERE deleted_at IS NULL)").Scan(live);
  if (!st) return Fail(Errorf("failed to check if initial export needed: %w", st.error()));
  return live == 0;
}

// The kind is bound as part of a value, not put into the statement, so it is not checked against
// the known names; an unknown one simply has no row.
Result<TimePoint> SqliteDBVM::GetLastUpdateTime(std::string_view kind) {
  std::string value;
  auto st = db_->QueryRow("SELECT value FROM metadata WHERE key = ?", {util::Sprintf("last_%s_update", kind)}).Scan(value);
  if (!st) {
    // A missing row is the normal state before the first recorded export and gives the clock's
    // epoch. A stored value that does not parse is an error instead, so it is not mistaken for "no
    // export yet".
    if (st.error().Is(sql::ErrNoRows)) return TimePoint{};
    return Fail(Errorf("failed to get last update time: %w", st.error()));
  }
  auto t = util::ParseRFC3339(value);
  if (!t) return Fail(Errorf("failed to parse last update time: %w", t.error()));
  return *t;
}

// Inserts the kind's row the first time and overwrites it afterwards, so the table keeps one time
// per kind. The text must stay in a form ParseRFC3339 accepts, because GetLastUpdateTime reads it
// back.
Status SqliteDBVM::SetLastUpdateTime(std::string_view kind, TimePoint t) {
  auto r = db_->ExecRC(
      "INSERT INTO metadata (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {util::Sprintf("last_%s_update", kind), util::FormatRFC3339(t), Now()});
  if (!r) return Fail(Errorf("failed to set last update time: %w", r.error()));
  return Ok();
}

// Replaces rows by delete and insert instead of updating them. A replaced asset therefore gets a
// new created_at, and one that was soft-deleted is live again, since the insert does not set
// deleted_at.
Status SqliteDBVM::BulkUpsertAssets(const Context& ctx, const std::vector<DbAssetDataVM>& assets) {
  if (assets.empty()) return Ok();
  // A key twice in one list would break the unique index and so every later
  // run that brings the same export: the last record wins.
  const auto rows = LastOfEachKey(assets, [](const DbAssetDataVM& a) { return std::string_view(a.ID); });
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> Status {
    auto del = tx.PrepareRC("DELETE FROM assets WHERE uuid = ?");
    if (!del) return Fail(Errorf("deleting existing assets: %w", del.error()));
    auto ins = tx.PrepareRC(std::string("INSERT INTO assets (created_at, updated_at, ") + kAssetColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins) return Fail(Errorf("creating assets: %w", ins.error()));
    Args args;
    // With 2,500 rows the rounds cover 0-999, 1000-1999 and 2000-2499. The context is checked
    // before each round, so a cancelled run stops within one batch. As the keys are distinct, the
    // deletes of a later round cannot remove what an earlier one inserted.
    for (size_t begin = 0; begin < rows.size(); begin += kUpsertBatch) {
      if (auto e = Ended(ctx); !e) return e;
      const size_t end = std::min(rows.size(), begin + kUpsertBatch);
      for (size_t i = begin; i < end; ++i)
        if (auto r = del->Exec({rows[i]->ID}); !r) return Fail(Errorf("deleting existing assets: %w", r.error()));
      const std::string now = Now();
      for (size_t i = begin; i < end; ++i) {
        const DbAssetDataVM& a = *rows[i];
        // Two timestamps for created_at and updated_at, then the values in kAssetColumns order.
        // The ID appears twice, once for uuid and once for integration_id.
        args = {now,
                now,
                a.ID,
                a.ID,
                a.HasAgent,
                a.LastSeen,
                Join(a.IPv4),
                Join(a.IPv6),
                Join(a.FQDN),
                Join(a.Hostname),
                Join(a.NetBIOSName),
                Join(a.OperatingSystem),
                Join(a.MACAddress),
                a.AgentUUID,
                a.Criticality};
        if (auto r = ins->Exec(args); !r) return Fail(Errorf("creating assets: %w", r.error()));
      }
    }
    // Reached only when every round succeeded; an ended context or a failed statement returns
    // before the commit.
    return tx.CommitRC();
  });
  if (!st) return Fail(Errorf("failed to bulk upsert assets: %w", st.error()));
  logctl::Debugf("Successfully upserted %d assets", assets.size());
  return Ok();
}

// Works like BulkUpsertAssets, but with a four-part key and without checking that the asset itself
// is stored; reads later fall back to the finding's copy when it is not.
Status SqliteDBVM::BulkUpsertVulnerabilities(const Context& ctx, const std::vector<VulnerabilityDataVM>& vulns) {
  if (vulns.empty()) return Ok();
  const auto rows = LastOfEachKey(vulns, [](const VulnerabilityDataVM& v) {
    // The same columns as idx_unique_vuln. One plugin reporting the same asset on ports 80 and 443
    // makes two findings, while a repeat on port 443 with the same protocol replaces the earlier
    // record.
    return std::make_tuple(std::string_view(v.Asset.UUID), v.Plugin.ID, v.Port.Port, std::string_view(v.Port.Protocol));
  });
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> Status {
    auto del = tx.PrepareRC(
        "DELETE FROM vulnerabilities WHERE asset_uuid = ? AND plugin_id = ? AND port = ? AND protocol = ?");
    if (!del) return Fail(Errorf("deleting existing vulnerability: %w", del.error()));
    auto ins = tx.PrepareRC(std::string("INSERT INTO vulnerabilities (created_at, updated_at, ") + kVulnColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins) return Fail(Errorf("creating vulnerabilities: %w", ins.error()));
    Args args;
    for (size_t begin = 0; begin < rows.size(); begin += kUpsertBatch) {
      if (auto e = Ended(ctx); !e) return e;
      const size_t end = std::min(rows.size(), begin + kUpsertBatch);
      for (size_t i = begin; i < end; ++i) {
        const VulnerabilityDataVM& v = *rows[i];
        if (auto r = del->Exec({v.Asset.UUID, v.Plugin.ID, v.Port.Port, v.Port.Protocol}); !r)
          return Fail(Errorf("deleting existing vulnerability: %w", r.error()));
      }
      const std::string now = Now();
      for (size_t i = begin; i < end; ++i) {
        const VulnerabilityDataVM& v = *rows[i];
        // After the two timestamps the values follow kVulnColumns. Operating systems and CVEs are
        // lists and are joined into one text; the other asset fields are already single values.
        args = {now,
                now,
                v.Asset.UUID,
                v.Asset.Hostname,
                v.Asset.IPv4,
                v.Asset.IPv6,
                v.Asset.FQDN,
                Join(v.Asset.OperatingSystem),
                v.Asset.MACAddress,
                v.Plugin.ID,
                v.Plugin.Name,
                v.Plugin.Family,
                v.Plugin.Type,
                Join(v.Plugin.CVE),
                v.Severity,
                v.State,
                v.Port.Port,
                v.Port.Protocol,
                v.Port.Service,
                v.Output};
        if (auto r = ins->Exec(args); !r) return Fail(Errorf("creating vulnerabilities: %w", r.error()));
      }
    }
    return tx.CommitRC();
  });
  if (!st) return Fail(Errorf("failed to bulk upsert vulnerabilities: %w", st.error()));
  logctl::Debugf("Successfully upserted %d vulnerabilities", vulns.size());
  return Ok();
}

// An error returned by the callback ends the scan and comes back wrapped like a query error, so
// callers can stop early by failing.
Status SqliteDBVM::ForEachAsset(const Context& ctx, const std::function<Status(DbAssetDataVM)>& each) {
  auto st = EachRow<13>(*db_, ctx,
                        std::string("SELECT ") + kAssetColumns + " FROM assets WHERE deleted_at IS NULL ORDER BY id",
                        {}, [&](const Cells<13>& r) { return each(AssetFromRow(r)); });
  if (!st) return Fail(Errorf("failed to query assets: %w", st.error()));
  return Ok();
}

// Holds the whole table in memory; ForEachAsset is the streaming form. On an error the assets
// collected so far are dropped, and the message is not wrapped again because ForEachAsset already
// did so.
Result<std::vector<DbAssetDataVM>> SqliteDBVM::GetAllAssets(const Context& ctx) {
  std::vector<DbAssetDataVM> out;
  auto st = ForEachAsset(ctx, [&](DbAssetDataVM a) {
    out.push_back(std::move(a));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// An unknown or soft-deleted uuid is not an error: the result is then an empty optional. The
// unique index allows one match at most.
Result<std::optional<DbAssetDataVM>> SqliteDBVM::GetAssetByUUID(const Context& ctx, const std::string& uuid) {
  std::optional<DbAssetDataVM> found;
  auto st = EachRow<13>(*db_, ctx,
                        std::string("SELECT ") + kAssetColumns +
                            " FROM assets WHERE uuid = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                        {uuid}, [&](const Cells<13>& r) {
                      found = AssetFromRow(r);
                      return Ok();
                    });
  if (!st) return Fail(Errorf("failed to query asset by UUID: %w", st.error()));
  return found;
}

Status SqliteDBVM::ForEachOpenVulnerability(const Context& ctx, VulnOrder order,
                                            const std::function<Status(VulnerabilityDataVM)>& each) {
  // The asset's current data, when it is stored, stands in for the
  // finding's copy: one join, not one lookup per finding.
  std::string q = "SELECT ";
  // Puts "v." before each name of kVulnColumns: "asset_uuid, asset_hostname" turns into
  // "v.asset_uuid, v.asset_hostname, ". The trailing separator is wanted, as the asset's columns
  // are appended right after it. On the last name comma is npos, which takes the rest of the text
  // and ends the loop.
  for (size_t start = 0; start != std::string_view::npos;) {
    std::string_view cols = kVulnColumns;
    size_t comma = cols.find(", ", start);
    q += "v." + std::string(cols.substr(start, comma == std::string_view::npos ? comma : comma - start)) + ", ";
    start = comma == std::string_view::npos ? comma : comma + 2;
  }
  // The test on a.deleted_at belongs in the join condition. In the WHERE clause it would drop
  // findings whose asset is soft-deleted, whereas here they stay and keep their own copy. The
  // unique uuid means the join cannot repeat a finding.
  q += "vm_first_item(a.ipv4), vm_first_item(a.ipv6), vm_first_item(a.hostname), vm_first_item(a.fqdn), "
       "a.operating_system FROM vulnerabilities v "
       "LEFT JOIN assets a ON a.uuid = v.asset_uuid AND a.deleted_at IS NULL "
       "WHERE v.deleted_at IS NULL AND v.state IN ('OPEN', 'REOPENED') ORDER BY ";
  // Sorts by the address the callback will see: the asset's first IPv4 if there is one, otherwise
  // the finding's. This has to agree with the replacement of Asset.IPv4 below. The row id settles
  // ties, so findings on one address keep their stored order.
  q += order == VulnOrder::kAddress ? "vm_address_key(COALESCE(vm_first_item(a.ipv4), v.asset_ipv4)), v.id" : "v.id";
  auto st = EachRow<23>(*db_, ctx, q, {}, [&](const Cells<23>& r) {
    VulnerabilityDataVM v = VulnFromRow(r);
    // Each field falls back by itself: a missing asset or an empty list leaves the finding's own
    // value. An asset with an IPv4 but no hostname thus replaces only the address.
    if (auto s = Text(r[18]); !s.empty()) v.Asset.IPv4 = std::move(s);
    if (auto s = Text(r[19]); !s.empty()) v.Asset.IPv6 = std::move(s);
    if (auto s = Text(r[20]); !s.empty()) v.Asset.Hostname = std::move(s);
    if (auto s = Text(r[21]); !s.empty()) v.Asset.FQDN = std::move(s);
    // Unlike the fields above, the asset's whole list is taken, not just its first item.
    if (auto os = SplitList(Text(r[22])); !os.empty()) v.Asset.OperatingSystem = std::move(os);
    return each(std::move(v));
  });
  if (!st) return Fail(Errorf("failed to query vulnerabilities: %w", st.error()));
  return Ok();
}

Result<std::vector<VulnerabilityDataVM>> SqliteDBVM::GetAllVulnerabilities(const Context& ctx) {
  std::vector<VulnerabilityDataVM> out;
  auto st = ForEachOpenVulnerability(ctx, VulnOrder::kStored, [&](VulnerabilityDataVM v) {
    out.push_back(std::move(v));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Collects the stale IDs completely before writing anything, so no read is open on the table while
// it is updated. The comparison is done here and not in SQL because last_seen is text that
// ParseSeen may first have to adjust.
Status SqliteDBVM::RemoveAssetsNotSeenInDays(const Context& ctx, int64_t days) {
  if (days <= 0) return Ok();
  const TimePoint cutoff = DaysBefore(std::chrono::system_clock::now(), days);
  std::vector<std::string> stale;
  auto st = EachRow<2>(*db_, ctx, "SELECT uuid, last_seen FROM assets WHERE deleted_at IS NULL ORDER BY id", {},
                       [&](const Cells<2>& r) {
                      const std::string seen = Text(r[1]);
                      auto t = seen.empty() ? std::nullopt : ParseSeen(seen);
                      // The comparison is strict: with 30 days, an asset seen exactly 720 hours
                      // ago is kept.
                      if (!t || *t < cutoff) stale.push_back(Text(r[0]));
                      return Ok();
                    });
  if (!st) return Fail(Errorf("failed to list assets: %w", st.error()));
  logctl::Debugf("Found %d assets not seen in the last %d days", stale.size(), days);
  if (stale.empty()) {
    logctl::Debugf("No assets to soft-delete");
    return Ok();
  }
  // 70,000 stale assets make rounds of 30,000, 30,000 and 10,000. Each round stamps its findings
  // and assets with one shared time.
  for (size_t begin = 0; begin < stale.size(); begin += kAgeingBatch) {
    const size_t end = std::min(stale.size(), begin + kAgeingBatch);
    const std::string now = Now();
    // One transaction per round: rounds done before a failure stay done.
    auto round = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> Status {
      if (auto e = Ended(ctx); !e) return e;
      // Findings and their assets change in the same transaction, so a round cannot leave live
      // findings behind a soft-deleted asset. The deleted_at condition preserves the original time
      // on findings that were already soft-deleted.
      auto vulns =
          tx.PrepareRC("UPDATE vulnerabilities SET deleted_at = ? WHERE asset_uuid = ? AND deleted_at IS NULL");
      if (!vulns) return Fail(Errorf("failed to delete vulnerabilities for stale assets: %w", vulns.error()));
      for (size_t i = begin; i < end; ++i)
        if (auto r = vulns->Exec({now, stale[i]}); !r)
          return Fail(Errorf("failed to delete vulnerabilities for stale assets: %w", r.error()));
      auto assets = tx.PrepareRC("UPDATE assets SET deleted_at = ? WHERE uuid = ? AND deleted_at IS NULL");
      if (!assets) return Fail(Errorf("failed to delete assets for stale assets: %w", assets.error()));
      for (size_t i = begin; i < end; ++i)
        if (auto r = assets->Exec({now, stale[i]}); !r)
          return Fail(Errorf("failed to delete assets for stale assets: %w", r.error()));
      return tx.CommitRC();
    });
    // Later rounds are not tried after a failure. Since the listing takes live assets only, the
    // next call picks up the ones still waiting.
    if (!round) return round;
  }
  logctl::Debugf("Successfully soft-deleted %d assets not seen in the last %d days", stale.size(), days);
  return Ok();
}

Status SqliteDBVM::DeleteOldData(const Context& ctx, std::string_view kind) {
  // The kind becomes the table name in the statement and cannot be bound, so only the two known
  // names pass.
  if (kind != kAssets && kind != kVulnerabilities) return Fail(Errorf("unknown data type: %s", kind));
  // The context is checked once, up front; the purge itself is a single statement. It touches one
  // table, so assets and findings each need their own call.
  if (auto e = Ended(ctx); !e) return Fail(Errorf("failed to delete old data: %w", e.error()));
  auto r = db_->ExecRC("DELETE FROM " + std::string(kind) + " WHERE deleted_at IS NOT NULL");
  if (!r) return Fail(Errorf("failed to delete old data: %w", r.error()));
  if (r->rows_affected > 0) logctl::Debugf("Successfully deleted %d soft-deleted %s records", r->rows_affected, kind);
  return Ok();
}

// Removes the rows outright, soft-deleted or not, in one transaction. Afterwards
// IsInitialExportNeeded is true for both kinds and GetLastUpdateTime gives the zero time, so the
// store looks as it did before any export.
Status SqliteDBVM::DeleteAllData() {
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> Status {
    if (auto r = tx.ExecRC("DELETE FROM assets"); !r) return Fail(Errorf("deleting assets: %w", r.error()));
    if (auto r = tx.ExecRC("DELETE FROM vulnerabilities"); !r)
      return Fail(Errorf("deleting vulnerabilities: %w", r.error()));
    // The update times must go together with the rows, or they would vouch for data that is no
    // longer stored.
    if (auto r = tx.ExecRC("DELETE FROM metadata"); !r) return Fail(Errorf("deleting metadata: %w", r.error()));
    return tx.CommitRC();
  });
  if (!st) return Fail(Errorf("failed to delete all data: %w", st.error()));
  logctl::Debugf("All data deleted successfully");
  return Ok();
}

}  // namespace tavrin::connectors::integrations::tenable::vm
