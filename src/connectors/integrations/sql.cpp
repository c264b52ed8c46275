/*
 * Stores threat indicators, per-type markers and a configuration hash in SQLite files. OpenIntelDB
 * and OpenMarkersDB each open a file, create its own tables and return the same store class, so
 * the indicator methods need a store from the first and the marker and hash methods one from the
 * second. Indicators come in as batches that replace older rows of the same value and source,
 * leave by id or by age, and are streamed out as Zeek intel rows. The column list and the member
 * list near the top tie SQL and struct together by position.
 */
#include "connectors/integrations/sql.h"

#include <algorithm>
#include <map>

#include "connectors/integrations/schema.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"

namespace tavrin::connectors::integrations {

namespace {

using sql::Args;
using util::Errorf;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

// The unique index also covers rows that were reset but not removed, so a type has one row in all,
// live or not. The statements below also use id, created_at, updated_at and deleted_at, which are
// not listed here.
const TableDef kMarkers = WithStandard("markers", {{"indicator_type", "TEXT"}, {"last_marker", "TEXT"}},
                                       {"CREATE UNIQUE INDEX IF NOT EXISTS idx_markers_indicator_type ON "
                                        "markers(indicator_type)"});
const TableDef kConfigHash = WithStandard(
    "config_hash", {{"hash", "TEXT"}}, {"CREATE UNIQUE INDEX IF NOT EXISTS idx_config_hash_hash ON config_hash(hash)"});
const TableDef kTestWrite{"test_write",
                          {{"id", "INTEGER PRIMARY KEY"},
                           {"created_at", "DATETIME"},
                           {"updated_at", "DATETIME"},
                           {"last_opened", "DATETIME"}},
                          "",
                          {}};

// The indicator columns in record order; the text ones first.
const std::vector<std::string> kIndicatorText = {
    "indicator",     "indicator_type",      "other_type",      "meta_source",       "meta_desc",
    "meta_url",      "meta_do_notice",      "meta_confidence", "meta_threat_score", "meta_risk_score",
    "meta_verdict",  "meta_verdict_source", "meta_first_seen", "meta_last_seen",    "meta_associated",
    "meta_category", "meta_reports",        "meta_campaigns",  "meta_kill_chain"};

// Runs parallel to kIndicatorText: entry i is the member stored in column i, so index 3 is
// meta_source and MetaSource. Add, remove or move entries in both lists together, or values land
// in the wrong columns.
std::string IntelIndicator::*const kIndicatorFields[] = {
    &IntelIndicator::Indicator,     &IntelIndicator::IndicatorType,  &IntelIndicator::OtherType,
    &IntelIndicator::MetaSource,    &IntelIndicator::MetaDesc,       &IntelIndicator::MetaUrl,
    &IntelIndicator::MetaDoNotice,  &IntelIndicator::MetaConfidence, &IntelIndicator::MetaThreatScore,
    &IntelIndicator::MetaRiskScore, &IntelIndicator::MetaVerdict,    &IntelIndicator::MetaVerdictSource,
    &IntelIndicator::MetaFirstSeen, &IntelIndicator::MetaLastSeen,   &IntelIndicator::MetaAssociated,
    &IntelIndicator::MetaCategory,  &IntelIndicator::MetaReports,    &IntelIndicator::MetaCampaigns,
    &IntelIndicator::MetaKillChain};

// The key is value plus source, so the same indicator reported by two sources keeps two rows.
// There is no deleted_at column here: removing an indicator really deletes it.
TableDef IndicatorTable() {
  TableDef t{"indicators",
             {},
             "PRIMARY KEY (indicator, meta_source)",
             {"CREATE INDEX IF NOT EXISTS idx_indicators_modified_date ON indicators(modified_date)"}};
  for (const std::string& c : kIndicatorText) t.columns.push_back({c, "TEXT"});
  t.columns.push_back({"publish_date", "INTEGER"});
  t.columns.push_back({"created_date", "DATETIME"});
  t.columns.push_back({"modified_date", "DATETIME"});
  t.columns.push_back({"date_added", "DATETIME"});
  t.columns.push_back({"other_id", "TEXT"});
  return t;
}
// Built during static initialisation from kIndicatorText, so it has to stay below that list in
// this file.
const TableDef kIndicators = IndicatorTable();

// The five columns after the text ones must keep the order in which AddIntelIndicatorData binds
// them.
std::string ColumnList() {
  std::string s;
  for (const std::string& c : kIndicatorText) s += c + ", ";
  return s + "publish_date, created_date, modified_date, date_added, other_id";
}

// The default time point stands for "not set", so it is bound as an empty value and not as a date
// in 1970. ParseTime maps a missing text back to the same time point.
sql::Value Time(TimePoint t) {
  if (t == TimePoint{}) return sql::Value();
  return sql::Value(util::FormatRFC3339Nano(t));
}

// Text that does not parse counts as not set, so one bad timestamp does not fail the whole read.
TimePoint ParseTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto t = util::ParseRFC3339(*text);
  return t ? *t : TimePoint{};
}

std::string Now() { return util::FormatRFC3339Nano(std::chrono::system_clock::now()); }

Result<std::unique_ptr<sql::SQLiteDB>> OpenFile(const std::string& path) {
  // One file per connector instance, shared by the tasks of one run: the
  // pool's single writer serialises their writes.
  sql::SQLiteOptions opts;
  opts.max_readers = 2;
  return sql::OpenSQLite(path, opts);
}

}  // namespace

SqliteDBIntel::SqliteDBIntel(std::unique_ptr<sql::SQLiteDB> db) : db_(std::move(db)) {}
// Covers stores that were never closed by hand, including those dropped when an open fails
// halfway; after Close() the handle is null and nothing happens.
SqliteDBIntel::~SqliteDBIntel() {
  if (db_) db_->Close();
}

// A second call returns an error. The other methods use the handle without a check, so none of
// them may be called after this.
Status SqliteDBIntel::Close() {
  if (!db_) return Fail(Errorf("getting underlying DB: %w", util::Error("store has no database handle")));
  db_->Close();
  db_.reset();
  return Ok();
}

// Creates the directory first, since SQLite makes a missing file but not a missing directory. A
// failure in a later step destroys the store, which closes the database.
Result<std::unique_ptr<SqliteDBIntel>> OpenIntelDB(const std::string& path) {
  fileapi::StdLib os;
  if (auto st = os.MkdirAll(DirOf(path), 0755); !st) return Fail(Errorf("creating database directory: %w", st.error()));
  auto db = OpenFile(path);
  if (!db) return Fail(Errorf("creating Intel database: %w", db.error()));
  auto store = std::make_unique<SqliteDBIntel>(std::move(*db));
  for (const TableDef* t : {&kTestWrite, &kIndicators})
    if (auto st = EnsureTable(store->IntelDB(), *t); !st) return Fail(Errorf("creating Intel tables: %w", st.error()));
  // A failure here fails the open, so the caller does not get the store.
  if (auto st = TouchTestWrite(store->IntelDB(), "test_write"); !st) return Fail(st.error());
  return store;
}

// Unlike OpenIntelDB, it does not create the directory itself.
Result<std::unique_ptr<SqliteDBIntel>> OpenMarkersDB(const std::string& path) {
  auto db = OpenFile(path);
  if (!db) return Fail(Errorf("creating markers database: %w", db.error()));
  auto store = std::make_unique<SqliteDBIntel>(std::move(*db));
  for (const TableDef* t : {&kMarkers, &kConfigHash})
    if (auto st = EnsureTable(store->IntelDB(), *t); !st)
      return Fail(Errorf("creating markers tables: %w", st.error()));
  return store;
}

// Marks rows and keeps them: GetIndicatorMarkers no longer returns them, and UpdateMarker later
// replaces them. Rows already reset keep their first deletion time.
Status SqliteDBIntel::ResetMarkers() {
  auto r = db_->ExecRC("UPDATE markers SET deleted_at = ? WHERE deleted_at IS NULL", {Now()});
  if (!r) return Fail(Errorf("resetting markers: %w", r.error()));
  return Ok();
}

Result<std::vector<IntelMarkers>> SqliteDBIntel::GetIndicatorMarkers() {
  std::vector<IntelMarkers> out;
  auto fail = [&](const util::Error& e) -> Result<std::vector<IntelMarkers>> {
    return Fail(Errorf("getting indicator markers: %w", e));
  };
  auto rows = db_->QueryRC(
      "SELECT id, created_at, updated_at, indicator_type, last_marker FROM markers WHERE deleted_at IS NULL");
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    IntelMarkers m;
    // These columns may hold NULL, which becomes an empty text or an unset time below.
    std::optional<std::string> created, updated, type, last;
    if (auto st = rows->Scan(m.ID, created, updated, type, last); !st) return fail(st.error());
    m.CreatedAt = ParseTime(created);
    m.UpdatedAt = ParseTime(updated);
    m.IndicatorType = type.value_or("");
    m.LastMarker = last.value_or("");
    out.push_back(std::move(m));
  }
  // Next() also returns false when reading breaks off; without this check a partial list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return fail(st.error());
  return out;
}

// Replaces the type's row instead of changing it, so created_at and updated_at both hold the time
// of the latest update.
Status SqliteDBIntel::UpdateMarker(const std::string& indicatorType, const std::string& marker) {
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> Status {
    // Live and reset rows of the type both go, so the unique index is free.
    if (auto r = tx.ExecRC("DELETE FROM markers WHERE indicator_type = ?", {indicatorType}); !r)
      return Fail(Errorf("deleting existing marker: %w", r.error()));
    const std::string now = Now();
    if (auto r =
            tx.ExecRC("INSERT INTO markers (created_at, updated_at, indicator_type, last_marker) VALUES (?, ?, ?, ?)",
                      {now, now, indicatorType, marker});
        !r)
      return Fail(Errorf("creating marker: %w", r.error()));
    // The commit is the last step, so a failed insert does not commit the delete before it and the
    // type does not lose its marker.
    return tx.CommitRC();
  });
  if (!st) return Fail(Errorf("updating marker: %w", st.error()));
  return Ok();
}

Result<std::string> SqliteDBIntel::GetConfigHash() { return ReadConfigHash(*db_); }

Status SqliteDBIntel::SetConfigHash(const std::string& hash) { return WriteConfigHash(*db_, hash); }

// Returns the number of rows inserted, which can be less than the batch. For (a, s1) modified at
// 1, (a, s1) at 2 and (a, s2) at 1, entries 1 and 2 are kept and the result is 2.
Result<int64_t> SqliteDBIntel::AddIntelIndicatorData(const std::vector<IntelIndicator>& batch) {
  // The newest of each value and source pair within the batch.
  std::map<std::pair<std::string_view, std::string_view>, size_t> newest;
  for (size_t i = 0; i < batch.size(); ++i) {
    // The keys are views into the batch's strings, which stay in place for the whole call.
    auto [it, fresh] = newest.try_emplace({batch[i].Indicator, batch[i].MetaSource}, i);
    // With >= the later entry wins a tie, so among copies with equal dates the last one in the
    // batch is stored.
    if (!fresh && batch[i].ModifiedDate >= batch[it->second].ModifiedDate) it->second = i;
  }
  std::vector<size_t> keep;
  keep.reserve(newest.size());
  for (const auto& [_, i] : newest) keep.push_back(i);
  // The map is ordered by value and source; sorting the indexes restores the order of the batch
  // for the statements below.
  std::sort(keep.begin(), keep.end());

  int64_t count = 0;
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> Status {
    auto del = tx.PrepareRC("DELETE FROM indicators WHERE indicator = ? AND meta_source = ?");
    if (!del) return Fail(Errorf("removing duplicate indicator: %w", del.error()));
    // Makes room for the inserts, which the primary key would otherwise refuse. A stored row is
    // removed without comparing dates, so the batch wins even over a newer stored one.
    for (size_t i : keep)
      if (auto r = del->Exec({batch[i].Indicator, batch[i].MetaSource}); !r)
        return Fail(Errorf("removing duplicate indicator: %w", r.error()));
    std::string placeholders;
    // One mark per column of ColumnList: 19 text columns and 5 others make 24.
    for (size_t i = 0; i < kIndicatorText.size() + 5; ++i) placeholders += i ? ", ?" : "?";
    auto ins = tx.PrepareRC("INSERT INTO indicators (" + ColumnList() + ") VALUES (" + placeholders + ")");
    if (!ins) return Fail(Errorf("adding indicators to %s: %w", "sqlite", ins.error()));
    Args args;
    for (size_t i : keep) {
      const IntelIndicator& in = batch[i];
      args.clear();
      // Binding goes by position, so the text members come first and the five values after them
      // follow the end of ColumnList.
      for (auto field : kIndicatorFields) args.emplace_back(in.*field);
      args.emplace_back(in.PublishedDate);
      args.push_back(Time(in.CreatedDate));
      args.push_back(Time(in.ModifiedDate));
      args.push_back(Time(in.DateAdded));
      args.emplace_back(in.OtherID);
      auto r = ins->Exec(args);
      if (!r) return Fail(Errorf("adding indicators to %s: %w", "sqlite", r.error()));
      count += r->rows_affected;
    }
    return tx.CommitRC();
  });
  if (!st) return Fail(Errorf("adding Intel to DB: %w", st.error()));
  // Reached only after a successful commit, so rows counted in a failed transaction are not
  // reported.
  return count;
}

Result<int64_t> SqliteDBIntel::DeleteOtherIdIndicatorData(const std::vector<std::string>& ids) {
  // The list is bound in slices well inside SQLite's limit on variables; an
  // empty list binds as (NULL) and matches nothing.
  constexpr size_t kSlice = 500;
  // Each slice is a statement of its own without a shared transaction. If a later one fails, the
  // earlier deletions stand and the caller gets the error without a count.
  int64_t deleted = 0;
  size_t start = 0;
  // Takes 1200 ids as slices of 500, 500 and 200. The body runs once even for an empty list, where
  // n is 0 and the loop then ends.
  do {
    const size_t n = std::min(kSlice, ids.size() - start);
    std::string in = n == 0 ? "NULL" : "?";
    for (size_t i = 1; i < n; ++i) in += ", ?";
    Args args(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    // Only question marks or NULL go into the statement's text; the ids themselves are bound.
    auto r = db_->ExecRC("DELETE FROM indicators WHERE other_id IN (" + in + ")", args);
    if (!r) return Fail(Errorf("deleting records: %w", r.error()));
    deleted += r->rows_affected;
    start += n;
  } while (start < ids.size());
  return deleted;
}

Result<int64_t> SqliteDBIntel::DeleteIndicatorData(std::string_view column, int64_t days) {
  // The column is part of the statement's text, so only a known one is taken.
  if (column != "publish_date")
    return Fail(Errorf("deleting records: %w", util::Error(util::Sprintf("unknown time column %q", column))));
  // For 30 days the cutoff lies 2592000 seconds before now. The comparison is strict, so a row
  // published exactly at the cutoff stays, and 0 days removes whatever was published before the
  // current second.
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  auto r = db_->ExecRC("DELETE FROM indicators WHERE publish_date < ?", {secs});
  if (!r) return Fail(Errorf("deleting records: %w", r.error()));
  return r->rows_affected;
}

// Streams the rows, so memory does not grow with the table. `each` may move from the row it is
// given, and its first error ends the read. The result counts the rows handed over, not the rows
// matched by the query.
Result<int64_t> SqliteDBIntel::ForEachLocalIndicator(int64_t days, const TypesSet& types,
                                                     const std::set<std::string>& do_notice_types,
                                                     const Selection& selected, TimePoint reference,
                                                     const std::function<Status(Row&)>& each) {
  logctl::Debugf("Querying the local db to build the intel file.");
  // Passing a reference time makes the window repeatable; without one it ends at the current time.
  if (reference == TimePoint{}) reference = std::chrono::system_clock::now();
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>((reference - std::chrono::hours(24 * days)).time_since_epoch())
          .count();
  // Only the text columns reach the file's rows; the times are not read.
  std::string text_columns;
  // Selecting in the order of kIndicatorText is what lets text[i] go to kIndicatorFields[i] below.
  for (const std::string& c : kIndicatorText) text_columns += (text_columns.empty() ? "" : ", ") + c;
  auto rows = db_->QueryRC("SELECT " + text_columns + " FROM indicators WHERE publish_date > ?", {cutoff});
  if (!rows) return Fail(Errorf("querying database: %w", rows.error()));
  int64_t count = 0;
  std::vector<std::optional<std::string>> text(kIndicatorText.size());
  while (rows->Next()) {
    IntelIndicator in;
    // The 19 targets are written out, so a new text column needs another one here as well as in
    // both lists.
    auto st = rows->Scan(text[0], text[1], text[2], text[3], text[4], text[5], text[6], text[7], text[8], text[9],
                         text[10], text[11], text[12], text[13], text[14], text[15], text[16], text[17], text[18]);
    if (!st) return Fail(Errorf("querying database: %w", st.error()));
    for (size_t i = 0; i < text.size(); ++i) in.*kIndicatorFields[i] = text[i].value_or("");
    // Overrides the stored value: the flag follows the caller's current set, matched on OtherType,
    // so changing that set needs no rewrite of the table.
    in.MetaDoNotice = do_notice_types.count(in.OtherType) ? "T" : "F";
    auto row = ZeekIntelRow(std::move(in), types, selected);
    // An indicator that yields no row for these types is left out of the count and does not end
    // the read.
    if (!row) continue;
    // Passed on without a prefix, so the caller sees its own error and not a database one.
    if (auto handed = each(*row); !handed) return Fail(handed.error());
    ++count;
  }
  if (auto st = rows->Err(); !st) return Fail(Errorf("querying database: %w", st.error()));
  logctl::Debugf("Using %d indicators", count);
  return count;
}

// Collects the streamed rows in memory and pairs them with the column names for the same
// selection. An error on the way discards the rows gathered so far.
Result<std::pair<std::vector<std::string>, std::vector<Row>>> SqliteDBIntel::GetLocalIndicators(
    int64_t days, const TypesSet& types, const std::set<std::string>& do_notice_types, const Selection& selected,
    TimePoint reference) {
  std::vector<Row> found;
  auto n = ForEachLocalIndicator(days, types, do_notice_types, selected, reference, [&](Row& row) {
    found.push_back(std::move(row));
    return Ok();
  });
  if (!n) return Fail(n.error());
  return std::pair{IntelColumns(selected), std::move(found)};
}

}  // namespace tavrin::connectors::integrations
