// The typed and boolean parameter tables of policies and sensors, and the
// key-to-filter tables of exporter filters: one row per (parent, key), read
// into one object per parent and written back as the difference to what is
// stored, so an unchanged value costs no statement and keeps its row
// (creator, creation time, acknowledgement).

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "domain/crypt.h"
#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/redact.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

std::string_view TableName(ParameterTable table) {
  switch (table) {
    case ParameterTable::PolicyConfig: return "PolicyConfig";
    case ParameterTable::SensorConfigExceptions: return "SensorConfigExceptions";
    case ParameterTable::SensorDesiredConfig: return "SensorDesiredConfig";
    case ParameterTable::SensorLastKnownConfig: return "SensorLastKnownConfig";
  }
  return "";
}

std::string_view TableName(BoolTable table) {
  switch (table) {
    case BoolTable::PolicyPkgs: return "PolicyPkgs";
    case BoolTable::SensorDesiredPkgs: return "SensorDesiredPkgs";
    case BoolTable::SensorLastKnownPkgs: return "SensorLastKnownPkgs";
    case BoolTable::SensorPkgExceptions: return "SensorPkgExceptions";
  }
  return "";
}

std::string_view TableName(FilterTable table) {
  switch (table) {
    case FilterTable::PolicyExporterFilter: return "PolicyExporterFilter";
    case FilterTable::SensorDesiredExporterFilter: return "SensorDesiredExporterFilter";
    case FilterTable::SensorExporterFilterExceptions: return "SensorExporterFilterExceptions";
  }
  return "";
}

namespace {

// The key and stored text are taken over, not copied.
util::Status AddParameter(vxjson::JSONObject& out, const domain::StringCrypter& crypter, std::string key,
                          std::string stored, int64_t type, int64_t encoding) {
  auto text = domain::DecodeOwnedValue(crypter, key, encoding, std::move(stored));
  if (!text) return util::Fail(text.error());
  auto value = vxjson::ValueFromOwnedString(std::move(*text), static_cast<vxjson::JSONType>(type));
  if (!value) return util::Fail(value.error());
  out.Set(std::move(key), std::move(*value));
  return util::Ok();
}

// What writing `given` over `stored` changes. Values are compared by type
// code and stored text, in clear text: a password written again unchanged
// is no change, a number is the same whatever its in-memory form, and a
// hash never stands for its clear text as it may in the JSON model's
// comparison.
struct ParameterDelta {
  vxjson::JSONObject added = vxjson::JSONObject::New();
  vxjson::JSONObject changed = vxjson::JSONObject::New();
  std::vector<std::string> removed;
};

// Whether two values have the same stored text. The same text, boolean or
// integer of the same kind needs no conversion to tell; every other pair
// is compared by its text.
bool SameText(const vxjson::JSONValue& a, const vxjson::JSONValue& b) {
  using Kind = vxjson::JSONValue::Kind;
  if (a.kind() == b.kind() &&
      (a.kind() == Kind::String || a.kind() == Kind::Number || a.kind() == Kind::Bool || a.kind() == Kind::Int64) &&
      a == b)
    return true;
  auto x = vxjson::ValueAsString(a);
  if (!x) sql::RaiseError(x.error());
  auto y = vxjson::ValueAsString(b);
  if (!y) sql::RaiseError(y.error());
  return *x == *y;
}

// Both objects are in key order: one walk over the two.
ParameterDelta DeltaOf(const vxjson::JSONObject& stored, const vxjson::JSONObject& given) {
  ParameterDelta d;
  vxjson::JSONObject::Rep added, changed;
  const vxjson::JSONObject::Entry* s = stored.begin();
  for (const auto& [key, value] : given) {
    for (; s != stored.end() && s->first < key; ++s) d.removed.push_back(s->first);
    if (s == stored.end() || s->first != key) {
      added.emplace_back(key, value);
      continue;
    }
    if (!SameText(s->second, value)) changed.emplace_back(key, value);
    ++s;
  }
  for (; s != stored.end(); ++s) d.removed.push_back(s->first);
  d.added = vxjson::JSONObject::FromEntries(std::move(added));
  d.changed = vxjson::JSONObject::FromEntries(std::move(changed));
  return d;
}

// Rows per statement of the writers below, largest first: a run of rows
// costs one statement per chunk instead of one per row, and the few
// statement texts stay prepared on the connection.
constexpr size_t kRowChunks[] = {64, 8, 1};
// Values of one row of an upsert.
constexpr size_t kUpsertColumns = 7;

// Runs `one` for each chunk of `n` items, with the chunk's first item and
// size.
template <class F>
void ForEachChunk(size_t n, F&& one) {
  size_t at = 0;
  for (size_t chunk : kRowChunks)
    for (; n - at >= chunk; at += chunk) one(at, chunk);
}

// The statement writing `rows` rows of a parameter table: a new key is
// inserted, a stored one gets the new value and type (keeping its creator
// and, where the table has them, its acknowledgement).
std::string UpsertStatement(ParameterTable table, size_t rows) {
  std::string text = util::Sprintf(
      "INSERT INTO %s (ParentID, Key, Value, ValueType, ValueEncoding, CreatedBy, UpdatedBy) VALUES ",
      TableName(table));
  for (size_t i = 0; i < rows; ++i) text += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
  text +=
      " ON CONFLICT (ParentID, Key) DO UPDATE SET Value=excluded.Value, ValueType=excluded.ValueType, "
      "ValueEncoding=excluded.ValueEncoding, UpdatedBy=excluded.UpdatedBy, UpdatedAt=CURRENT_TIMESTAMP";
  return text;
}

// The texts of UpsertStatement, made once per table and chunk size.
const std::string& UpsertText(ParameterTable table, size_t rows) {
  static const auto texts = [] {
    std::array<std::array<std::string, std::size(kRowChunks)>, 4> out;
    for (auto t : {ParameterTable::PolicyConfig, ParameterTable::SensorConfigExceptions,
                   ParameterTable::SensorDesiredConfig, ParameterTable::SensorLastKnownConfig})
      for (size_t c = 0; c < std::size(kRowChunks); ++c)
        out[static_cast<size_t>(t)][c] = UpsertStatement(t, kRowChunks[c]);
    return out;
  }();
  const auto* chunk = std::find(std::begin(kRowChunks), std::end(kRowChunks), rows);
  return texts[static_cast<size_t>(table)][static_cast<size_t>(chunk - std::begin(kRowChunks))];
}

}  // namespace

// Chunked as kRowChunks gives them: 64 rows while that many are left, then
// 8, then 1 each.
UpsertRows upsertRowsOf(const domain::StringCrypter& crypter, int64_t parent_id, const std::string& user,
                        const vxjson::JSONObject& added, const vxjson::JSONObject& changed) {
  std::vector<const vxjson::JSONObject::Entry*> entries;
  entries.reserve(added.size() + changed.size());
  for (const auto& e : added) entries.push_back(&e);
  for (const auto& e : changed) entries.push_back(&e);
  UpsertRows out;
  if (entries.empty()) return out;
  const bool debug = logctl::Enabled(logctl::Level::DEBUG);
  ForEachChunk(entries.size(), [&](size_t from, size_t rows) {
    sql::Args& args = out.chunks.emplace_back();
    args.reserve(rows * kUpsertColumns);
    for (size_t i = from; i < from + rows; ++i) {
      const auto& [key, value] = *entries[i];
      auto text = vxjson::ValueAsString(value);
      if (!text) sql::RaiseError(text.error());
      auto encoded = domain::EncodeValue(crypter, key, text->first);
      if (!encoded) sql::RaiseError(encoded.error());
      // Only the stored form is logged: a password shows sealed.
      if (debug)
        logctl::Debugf("%s: %v set %v -> %v",
                       i < added.size() ? "_addJSONParametersByID" : "_replaceJSONParametersByID", parent_id, key,
                       encoded->first);
      args.emplace_back(parent_id);
      args.emplace_back(key);
      args.emplace_back(std::move(encoded->first));
      args.emplace_back(static_cast<int64_t>(text->second));
      args.emplace_back(static_cast<int64_t>(encoded->second));
      args.emplace_back(user);
      args.emplace_back(user);
    }
  });
  return out;
}

void writeUpsertRows(sql::DBAccess& access, ParameterTable table, const UpsertRows& rows) {
  // Prepared once per chunk size and run for every chunk of that size.
  std::array<std::optional<sql::Stmt>, std::size(kRowChunks)> prepared;
  for (const sql::Args& args : rows.chunks) {
    const size_t n = args.size() / kUpsertColumns;
    const auto* chunk = std::find(std::begin(kRowChunks), std::end(kRowChunks), n);
    if (chunk == std::end(kRowChunks) || args.size() % kUpsertColumns != 0)
      sql::RaiseError(util::Errorf("writing %v: %d arguments are no chunk of rows", TableName(table), args.size()));
    const auto c = static_cast<size_t>(chunk - std::begin(kRowChunks));
    if (!prepared[c]) prepared[c] = access.Prepare(UpsertText(table, n));
    if (auto r = prepared[c]->Exec(args); !r) sql::RaiseError(r.error());
  }
}

namespace {

// The entries of `added` and `changed` written, in chunks of rows per
// statement.
void WriteParameters(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                     int64_t parent_id, const std::string& user, const vxjson::JSONObject& added,
                     const vxjson::JSONObject& changed) {
  writeUpsertRows(access, table, upsertRowsOf(crypter, parent_id, user, added, changed));
}

void DeleteKey(sql::DBAccess& access, std::string_view table, int64_t parent_id, const std::string& key) {
  const std::string statement = util::Sprintf("DELETE FROM %s WHERE ParentID=? AND Key=?", table);
  logctl::Debugf("%v: %v %v", statement, parent_id, key);
  access.Exec(statement, {parent_id, key});
}

// The keys deleted in chunks of keys per statement.
void DeleteKeys(sql::DBAccess& access, std::string_view table, int64_t parent_id,
                const std::vector<std::string>& keys) {
  sql::Args args;
  ForEachChunk(keys.size(), [&](size_t from, size_t rows) {
    const std::string statement =
        util::Sprintf("DELETE FROM %s WHERE ParentID=? AND Key IN (%s)", table, InMarks(rows));
    args.assign({parent_id});
    for (size_t i = from; i < from + rows; ++i) {
      logctl::Debugf("%v: %v %v", statement, parent_id, keys[i]);
      args.emplace_back(keys[i]);
    }
    access.Exec(statement, args);
  });
}

void DeleteParent(sql::DBAccess& access, std::string_view table, int64_t parent_id) {
  const std::string statement = util::Sprintf("DELETE FROM %s AS t WHERE t.ParentID = ?", table);
  logctl::Debugf("%v: %v", statement, parent_id);
  access.Exec(statement, {parent_id});
}

// The instances that "bro.exporters.instances" of the configuration lists
// (blanks removed, split at ","); none when it has no such key. A list that
// is not text raises.
std::optional<std::set<std::string, std::less<>>> ListedInstances(const vxjson::JSONObject& config) {
  const vxjson::JSONValue* list = config.Find("bro.exporters.instances");
  if (!list) return std::nullopt;
  const std::string* text = list->string_if();
  if (!text) sql::RaiseError(util::Errorf("\"bro.exporters.instances\" is not text: %w", domain::ErrBadRequest));
  auto names = SplitInstanceList(*text);
  return std::set<std::string, std::less<>>(std::make_move_iterator(names.begin()),
                                            std::make_move_iterator(names.end()));
}

// The dot-separated parts of a key.
std::vector<std::string_view> Segments(std::string_view key) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    out.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed parameters

namespace {

// The rows of a "SELECT Key, Value, ValueType, ValueEncoding" as one object.
// The entries are gathered and ordered once at the end (the tables keep a
// parent's rows in key order, so they come sorted already), not inserted
// one by one; each key and plain value text is read where the database
// holds it and copied once, into the object. `expect` rows are made room
// for at once (a guess: more or fewer only cost a growth or spare room).
vxjson::JSONObject ReadParameters(sql::Rows rows, const domain::StringCrypter& crypter, size_t expect = 0) {
  vxjson::JSONObject::Rep entries;
  entries.reserve(expect);
  while (rows.Next()) {
    std::string_view key, value;
    int64_t type = 0, encoding = 0;
    if (auto st = rows.ScanInPlace(key, value, type, encoding); !st) sql::RaiseError(st.error());
    const auto json_type = static_cast<vxjson::JSONType>(type);
    // Most values are plain texts: made where they go, with no result to
    // move them through.
    if (encoding == domain::ValueEncodingPlain && json_type == vxjson::TypeString) {
      entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                           std::forward_as_tuple(std::string(value)));
      continue;
    }
    util::Result<vxjson::JSONValue> decoded = vxjson::JSONValue();
    if (encoding == domain::ValueEncodingPlain) {
      decoded = vxjson::ValueFromString(value, json_type);
    } else {
      auto text = domain::DecodeValue(crypter, key, encoding, value);
      if (!text) sql::RaiseError(text.error());
      decoded = vxjson::ValueFromOwnedString(std::move(*text), json_type);
    }
    if (!decoded) sql::RaiseError(decoded.error());
    entries.emplace_back(std::string(key), std::move(*decoded));
  }
  if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  return vxjson::JSONObject::FromEntries(std::move(entries));
}

// The statement reading one parent's parameters, made once per table.
const std::string& SelectByParent(ParameterTable table) {
  static const std::array<std::string, 4> texts = [] {
    std::array<std::string, 4> out;
    for (auto t : {ParameterTable::PolicyConfig, ParameterTable::SensorConfigExceptions,
                   ParameterTable::SensorDesiredConfig, ParameterTable::SensorLastKnownConfig})
      out[static_cast<size_t>(t)] =
          util::Sprintf("SELECT Key, Value, ValueType, ValueEncoding FROM %s WHERE ParentID = ?", TableName(t));
    return out;
  }();
  return texts[static_cast<size_t>(table)];
}

}  // namespace

vxjson::JSONObject getJSONParametersByID(sql::DBAccess& access, const domain::StringCrypter& crypter,
                                         ParameterTable table, int64_t parent_id) {
  // The parents of one table mostly hold about as many rows as each other
  // (a sensor's desired configuration is the whole parameter set): the
  // last count read of the table is the guess of the next one's, so the
  // entries are not moved through a dozen growths on the way in.
  static constexpr size_t kMostReserved = 1 << 16;
  static std::array<std::atomic<size_t>, 4> last_count;
  std::atomic<size_t>& last = last_count[static_cast<size_t>(table)];
  vxjson::JSONObject out = ReadParameters(
      access.Query(SelectByParent(table), {parent_id}), crypter, last.load(std::memory_order_relaxed));
  last.store(std::min(out.size(), kMostReserved), std::memory_order_relaxed);
  return out;
}

std::map<int64_t, vxjson::JSONObject> getJSONParametersByIDs(sql::DBAccess& access,
                                                             const domain::StringCrypter& crypter,
                                                             ParameterTable table, const std::vector<int64_t>& ids) {
  std::map<int64_t, vxjson::JSONObject> out;
  for (int64_t id : ids) out.emplace(id, vxjson::JSONObject::New());
  ForEachIDBatch(ids, [&](const sql::Args& batch) {
    sql::Rows rows = access.Query(
        util::Sprintf("SELECT ParentID, Key, Value, ValueType, ValueEncoding FROM %s WHERE ParentID IN (%s)",
                      TableName(table), InMarks(batch.size())),
        batch);
    while (rows.Next()) {
      int64_t parent = 0, type = 0, encoding = 0;
      std::string key, value;
      if (auto st = rows.ScanMoving(parent, key, value, type, encoding); !st) sql::RaiseError(st.error());
      if (auto st = AddParameter(out[parent], crypter, std::move(key), std::move(value), type, encoding); !st)
        sql::RaiseError(st.error());
    }
    if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  });
  return out;
}

vxjson::JSONObject getJSONParameterValue(sql::DBAccess& access, const domain::StringCrypter& crypter,
                                         ParameterTable table, int64_t parent_id, const std::string& key) {
  sql::Row row = access.QueryRow(
      util::Sprintf("SELECT Key, Value, ValueType, ValueEncoding FROM %s WHERE ParentID = ? AND Key = ?",
                    TableName(table)),
      {parent_id, key});
  vxjson::JSONObject out = vxjson::JSONObject::New();
  std::string k, value;
  int64_t type = 0, encoding = 0;
  if (auto st = row.Scan(k, value, type, encoding); !st) {
    if (st.error().Is(sql::ErrNoRows)) return out;
    sql::RaiseError(st.error());
  }
  if (auto st = AddParameter(out, crypter, std::move(k), std::move(value), type, encoding); !st)
    sql::RaiseError(st.error());
  return out;
}

vxjson::JSONObject getJSONParameterValues(sql::DBAccess& access, const domain::StringCrypter& crypter,
                                          ParameterTable table, int64_t parent_id,
                                          const std::vector<std::string>& keys) {
  if (keys.empty()) return vxjson::JSONObject::New();
  sql::Args args{parent_id};
  args.insert(args.end(), keys.begin(), keys.end());
  return ReadParameters(
      access.Query(util::Sprintf("SELECT Key, Value, ValueType, ValueEncoding FROM %s WHERE ParentID = ? AND Key IN (%s)",
                                 TableName(table), InMarks(keys.size())),
                   args),
      crypter);
}

void addJSONParametersByID(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                           int64_t parent_id, const std::string& user, const vxjson::JSONObject& values) {
  if (values.empty()) return;
  const ParameterDelta d = DeltaOf(getJSONParametersByID(access, crypter, table, parent_id), values);
  WriteParameters(access, crypter, table, parent_id, user, d.added, d.changed);
}

void reconcileJSONParametersByID(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                                 int64_t parent_id, const std::string& user, const vxjson::JSONObject& values) {
  reconcileJSONParametersByID(access, crypter, table, parent_id, user,
                              getJSONParametersByID(access, crypter, table, parent_id), values);
}

void reconcileJSONParametersByID(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                                 int64_t parent_id, const std::string& user, const vxjson::JSONObject& stored,
                                 const vxjson::JSONObject& values) {
  const ParameterDelta d = DeltaOf(stored, values);
  DeleteKeys(access, TableName(table), parent_id, d.removed);
  WriteParameters(access, crypter, table, parent_id, user, d.added, d.changed);
}

DesiredChange desiredChangeOf(const domain::StringCrypter& crypter, int64_t sensor_id, const std::string& user,
                              const vxjson::JSONObject& stored, const vxjson::JSONObject& config) {
  if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%v", vxjson::Splat(config, "replaceDesiredConfigByID"));
  ParameterDelta d = DeltaOf(stored, config);
  DesiredChange out{sensor_id, std::move(d.removed), upsertRowsOf(crypter, sensor_id, user, d.added, d.changed),
                    vxjson::JSONObject::New()};
  if (const vxjson::JSONValue* list = config.Find("bro.exporters.instances"))
    out.instances.Set("bro.exporters.instances", *list);
  return out;
}

void writeDesiredChange(sql::DBAccess& access, int64_t sensor_id, const DesiredChange& change) {
  // Worked out for the sensor under the ID it had then: stored under another
  // its rows would go to the wrong parent.
  if (change.sensor_id != sensor_id)
    sql::RaiseError(util::Errorf("the desired configuration's change was worked out for sensor ID %d, not %d",
                                 change.sensor_id, sensor_id));
  DeleteKeys(access, TableName(ParameterTable::SensorDesiredConfig), sensor_id, change.removed);
  writeUpsertRows(access, ParameterTable::SensorDesiredConfig, change.rows);
}

bool jsonParametersMatch(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                         int64_t parent_id, const vxjson::JSONObject& values) {
  return jsonParametersMatch(getJSONParametersByID(access, crypter, table, parent_id), values);
}

bool jsonParametersMatch(const vxjson::JSONObject& stored, const vxjson::JSONObject& values) {
  // What DeltaOf would find nothing in: the same keys, each with the same
  // text; told at the first difference, with nothing copied.
  if (stored.size() != values.size()) return false;
  const vxjson::JSONObject::Entry* s = stored.begin();
  for (const auto& [key, value] : values) {
    if (s->first != key || !SameText(s->second, value)) return false;
    ++s;
  }
  return true;
}

void deleteJSONParameterValue(sql::DBAccess& access, ParameterTable table, int64_t parent_id, const std::string& key) {
  DeleteKey(access, TableName(table), parent_id, key);
}

void deleteJSONParameterValue(sql::DBAccess& access, FilterTable table, int64_t parent_id, const std::string& key) {
  DeleteKey(access, TableName(table), parent_id, key);
}

void deleteJSONParametersByID(sql::DBAccess& access, ParameterTable table, int64_t parent_id) {
  DeleteParent(access, TableName(table), parent_id);
}

void replaceDesiredConfigByID(sql::DBAccess& access, const domain::StringCrypter& crypter, int64_t sensor_id,
                              const std::string& user, const vxjson::JSONObject& config) {
  if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%v", vxjson::Splat(config, "replaceDesiredConfigByID"));
  reconcileJSONParametersByID(access, crypter, ParameterTable::SensorDesiredConfig, sensor_id, user, config);
}

void replaceDesiredConfigByID(sql::DBAccess& access, const domain::StringCrypter& crypter, int64_t sensor_id,
                              const std::string& user, const vxjson::JSONObject& stored,
                              const vxjson::JSONObject& config) {
  if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%v", vxjson::Splat(config, "replaceDesiredConfigByID"));
  reconcileJSONParametersByID(access, crypter, ParameterTable::SensorDesiredConfig, sensor_id, user, stored, config);
}

void SensorDB::addLastKnownConfigByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                      const vxjson::JSONObject& values) {
  logctl::Debugf("addLastKnownConfigByID %v %v", sensor_id, values.size());
  updatePropHistory(access, HistoryTable::SensorPropHistory, sensor_id, values);
  addJSONParametersByID(access, *crypter_, ParameterTable::SensorLastKnownConfig, sensor_id, user, values);
}

void SensorDB::addDesiredConfigByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                    const vxjson::JSONObject& values) {
  if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%v", vxjson::Splat(values, "addDesiredConfigByID"));
  addJSONParametersByID(access, *crypter_, ParameterTable::SensorDesiredConfig, sensor_id, user, values);
}

void SensorDB::_addPolicyConfigByID(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                                    const vxjson::JSONObject& values) {
  updatePropHistory(access, HistoryTable::PolicyPropHistory, policy_id, values);
  addJSONParametersByID(access, *crypter_, ParameterTable::PolicyConfig, policy_id, user, values);
}

void SensorDB::_addSensorExceptionsByID(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                        const vxjson::JSONObject& exceptions) {
  if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%v", vxjson::Splat(exceptions, "addSensorExceptionsByID"));
  addJSONParametersByID(access, *crypter_, ParameterTable::SensorConfigExceptions, sensor_id, user, exceptions);
}

// ---------------------------------------------------------------------------
// Boolean parameters

vxjson::BoolMap getBoolParametersByID(sql::DBAccess& access, BoolTable table, int64_t parent_id) {
  const std::string statement = util::Sprintf("SELECT Key, Value FROM %s WHERE ParentID = ?", TableName(table));
  sql::Rows rows = access.Query(statement, {parent_id});
  vxjson::BoolMap out;
  while (rows.Next()) {
    std::string key;
    int64_t value = 0;
    if (auto st = rows.Scan(key, value); !st) {
      logctl::SensorDB.Warnf("Failed to scan row. SQL: '%v' %v", statement, parent_id);
      sql::RaiseError(st.error());
    }
    out.Set(std::move(key), value != 0);
  }
  if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  return out;
}

std::map<int64_t, vxjson::BoolMap> getBoolParametersByIDs(sql::DBAccess& access, BoolTable table,
                                                          const std::vector<int64_t>& ids) {
  std::map<int64_t, vxjson::BoolMap> out;
  for (int64_t id : ids) out.emplace(id, vxjson::BoolMap{});
  ForEachIDBatch(ids, [&](const sql::Args& batch) {
    sql::Rows rows = access.Query(
        util::Sprintf("SELECT ParentID, Key, Value FROM %s WHERE ParentID IN (%s)", TableName(table),
                      InMarks(batch.size())),
        batch);
    while (rows.Next()) {
      int64_t parent = 0, value = 0;
      std::string key;
      if (auto st = rows.Scan(parent, key, value); !st) sql::RaiseError(st.error());
      out[parent].Set(std::move(key), value != 0);
    }
    if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  });
  return out;
}

namespace {

void WriteBools(sql::DBAccess& access, BoolTable table, int64_t parent_id, const std::string& user,
                const vxjson::BoolMap& switches, bool insert) {
  if (switches.empty()) return;
  sql::Stmt stmt = access.Prepare(
      insert ? util::Sprintf("INSERT INTO %s (ParentID, Key, Value, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?)",
                             TableName(table))
             : util::Sprintf("UPDATE %s SET Value=?, UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP WHERE ParentID=? AND "
                             "Key=?",
                             TableName(table)));
  for (const auto& [key, on] : switches) {
    auto r = insert ? stmt.Exec({parent_id, key, on, user, user}) : stmt.Exec({on, user, parent_id, key});
    if (!r) sql::RaiseError(r.error());
  }
}

// The switches new to the stored ones and those whose value differs.
std::pair<vxjson::BoolMap, vxjson::BoolMap> BoolDelta(const vxjson::BoolMap& stored, const vxjson::BoolMap& given) {
  vxjson::BoolMap added, changed;
  for (const auto& [key, on] : given) {
    const auto old = stored.Get(key);
    if (!old) {
      added.Set(key, on);
    } else if (*old != on) {
      changed.Set(key, on);
    }
  }
  return {std::move(added), std::move(changed)};
}

}  // namespace

void addBoolParametersByID(sql::DBAccess& access, BoolTable table, int64_t parent_id, const std::string& user,
                           const vxjson::BoolMap& switches) {
  if (switches.empty()) return;
  auto [added, changed] = BoolDelta(getBoolParametersByID(access, table, parent_id), switches);
  WriteBools(access, table, parent_id, user, added, true);
  WriteBools(access, table, parent_id, user, changed, false);
}

void reconcileBoolParametersByID(sql::DBAccess& access, BoolTable table, int64_t parent_id, const std::string& user,
                                 const vxjson::BoolMap& switches) {
  const vxjson::BoolMap stored = getBoolParametersByID(access, table, parent_id);
  for (const auto& [key, on] : stored)
    if (!switches.Contains(key)) DeleteKey(access, TableName(table), parent_id, key);
  auto [added, changed] = BoolDelta(stored, switches);
  WriteBools(access, table, parent_id, user, added, true);
  WriteBools(access, table, parent_id, user, changed, false);
}

bool boolParametersMatch(sql::DBAccess& access, BoolTable table, int64_t parent_id, const vxjson::BoolMap& switches) {
  const vxjson::BoolMap stored = getBoolParametersByID(access, table, parent_id);
  for (const auto& [key, on] : stored)
    if (!switches.Contains(key)) return false;
  auto [added, changed] = BoolDelta(stored, switches);
  return added.empty() && changed.empty();
}

void deleteBoolParametersByID(sql::DBAccess& access, BoolTable table, int64_t parent_id) {
  DeleteParent(access, TableName(table), parent_id);
}

void deleteBoolParameterValue(sql::DBAccess& access, BoolTable table, int64_t parent_id, const std::string& key) {
  DeleteKey(access, TableName(table), parent_id, key);
}

// ---------------------------------------------------------------------------
// Exporter-filter assignments

std::map<std::string, int64_t> getJSONExporterFiltersByID(sql::DBAccess& access, FilterTable table, int64_t parent_id) {
  sql::Rows rows =
      access.Query(util::Sprintf("SELECT Key, FilterID FROM %s WHERE ParentID = ?", TableName(table)), {parent_id});
  std::map<std::string, int64_t> out;
  while (rows.Next()) {
    std::string key;
    int64_t filter = 0;
    if (auto st = rows.Scan(key, filter); !st) sql::RaiseError(st.error());
    out.emplace(std::move(key), filter);
  }
  if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  return out;
}

void updateExporterFilters(sql::DBAccess& access, FilterTable table, int64_t parent_id, const std::string& user,
                           const vxjson::JSONObject& assignments) {
  std::map<std::string, int64_t> kept;
  std::vector<std::string> removed;
  for (const auto& [key, value] : assignments) {
    const bool number = value.int64_if() || value.float64_if() || value.IsNumberText();
    auto id = number ? assignments.NumberAsInt64(key) : util::Result<int64_t>(util::Fail("not a number"));
    if (!id) sql::RaiseError(util::Errorf("invalid value of exporter filter %v", key));
    if (*id == 0) {
      removed.push_back(key);
    } else {
      kept.emplace(key, *id);
    }
  }
  // A map is a patch: only an explicit 0 unassigns a key.
  for (const auto& key : removed) DeleteKey(access, TableName(table), parent_id, key);
  if (kept.empty()) return;
  const auto current = getJSONExporterFiltersByID(access, table, parent_id);
  std::optional<sql::Stmt> insert, repoint;
  for (const auto& [key, id] : kept) {
    auto it = current.find(key);
    if (it != current.end() && it->second == id) continue;
    util::Result<sql::ExecResult> r;
    if (it == current.end()) {
      if (!insert)
        insert = access.Prepare(util::Sprintf(
            "INSERT INTO %s (ParentID, Key, FilterID, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?)", TableName(table)));
      r = insert->Exec({parent_id, key, id, user, user});
    } else {
      if (!repoint)
        repoint = access.Prepare(util::Sprintf(
            "UPDATE %s SET FilterID=?, UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP WHERE ParentID=? AND Key=?",
            TableName(table)));
      r = repoint->Exec({id, user, parent_id, key});
    }
    if (!r) sql::RaiseError(r.error());
  }
}

void pruneExporterFilterInstancesByID(sql::DBAccess& access, int64_t sensor_id, const vxjson::JSONObject& config) {
  const auto listed = ListedInstances(config);
  if (!listed) return;
  std::set<std::string> keys;
  for (FilterTable t : {FilterTable::SensorDesiredExporterFilter, FilterTable::SensorExporterFilterExceptions})
    for (auto& [key, id] : getJSONExporterFiltersByID(access, t, sensor_id)) keys.insert(key);
  for (const auto& key : keys) {
    // Only a dynamic exporter's field names an instance; the static
    // exporters' keys are no instance's.
    const auto parts = Segments(key);
    if (!key.starts_with("bro.exporters.") || parts.size() < 4 || listed->contains(parts[2])) continue;
    for (FilterTable t : {FilterTable::SensorDesiredExporterFilter, FilterTable::SensorExporterFilterExceptions})
      DeleteKey(access, TableName(t), sensor_id, key);
  }
}

void pruneDynamicExporterExceptionsByID(sql::DBAccess& access, int64_t sensor_id, const vxjson::JSONObject& config) {
  const auto listed = ListedInstances(config);
  if (!listed) return;
  // The keys are all that is needed: no stored value is decrypted here.
  auto keys = CollectTexts(access, "SELECT Key FROM SensorConfigExceptions WHERE ParentID = ?", {sensor_id});
  if (!keys) sql::RaiseError(keys.error());
  for (const auto& key : *keys) {
    if (!key.starts_with("bro.exporters.") || key == "bro.exporters.dynamic.enable") continue;
    const auto parts = Segments(key);
    // "bro.exporters.instances" and "bro.exporters.disabled" belong to no
    // instance.
    if (parts.size() < 4 || listed->contains(parts[2])) continue;
    deleteJSONParameterValue(access, ParameterTable::SensorConfigExceptions, sensor_id, key);
  }
}

vxjson::JSONObject getPolicyConfigOrEmpty(sql::DBAccess& access, const domain::StringCrypter& crypter,
                                          int64_t policy_id) {
  return policy_id == 0 ? vxjson::JSONObject::New()
                        : getJSONParametersByID(access, crypter, ParameterTable::PolicyConfig, policy_id);
}

}  // namespace tavrin::sensordb
