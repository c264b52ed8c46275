// Exporter filters: named filter definitions that policies and sensors
// assign, by parameter key, to their exporters' filter parameters. The
// assignment tables hold filter IDs only; the filter's text reaches the
// configuration because each new value is copied to every assigned key.

#include <map>
#include <set>

#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// This text is the resource type of a filter's tenant row, and the join in GetExporterFilters
// repeats it as an SQL literal. Change both together, or the listing finds no filters.
constexpr std::string_view kFilterResource = "exporter_filter";

// Copies the filter text to every key the table assigns the filter to, in
// the parents' parameter table, and marks each parent changed (once per
// assigned key). A parent's keys go in one merge, so its stored parameters
// are read once however many of its keys use the filter. Raises on failure.
void PropagateExporterFilter(sql::DBAccess& access, const domain::StringCrypter& crypter, FilterTable assignments,
                             ParameterTable params, int64_t filter_id, const std::string& text,
                             const std::string& user) {
  auto rows = CollectRows<std::pair<int64_t, std::string>>(
      access, util::Sprintf("SELECT ParentID, Key FROM %s WHERE FilterID = ?", TableName(assignments)), {filter_id},
      [](sql::SQLQueryResult& r, std::pair<int64_t, std::string>& row) { return r.Scan(row.first, row.second); });
  if (!rows) sql::RaiseError(rows.error());
  // Keeps one entry per parent, in the order parents first appear, while index maps a parent ID to
  // its position here. The rows (1, a), (2, a), (1, b) become two entries, 1 with keys a and b and
  // 2 with key a, and index holds 1 -> 0 and 2 -> 1.
  std::vector<std::pair<int64_t, vxjson::JSONObject>> per_parent;
  std::map<int64_t, size_t> index;
  for (const auto& [parent, key] : *rows) {
    // The size passed is the slot the next emplace_back will fill, so a new parent is indexed
    // before its entry exists. A known parent keeps its old position and added is false.
    auto [it, added] = index.try_emplace(parent, per_parent.size());
    if (added) per_parent.emplace_back(parent, vxjson::JSONObject::New());
    per_parent[it->second].second.Set(key, text);
  }
  for (const auto& [parent, values] : per_parent) addJSONParametersByID(access, crypter, params, parent, user, values);
  // With no assignments there is nobody to mark as changed, so the statement isn't even prepared.
  if (rows->empty()) return;
  // Parents of PolicyConfig are policies. Both other tables UpdateExporterFilter passes belong to
  // sensors, so they share the second statement. A new kind of parent would need its own branch,
  // or its IDs would be looked up in Sensor.
  const sql::Stmt touch = access.Prepare(params == ParameterTable::PolicyConfig
                                             ? "UPDATE Policy SET UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP WHERE ID=?"
                                             : "UPDATE Sensor SET UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP WHERE ID=?");
  for (const auto& [parent, key] : *rows)
    if (auto r = touch.Exec({user, parent}); !r) sql::RaiseError(r.error());
}

// Deletes all the filters and their tenant rows in the caller's transaction, which is committed
// only after the last ID. A failure part way returns before the commit, so deleting an unused and
// a still assigned filter together removes neither. The number of deleted rows isn't checked, so
// the DELETE itself does not fail on an unknown ID.
util::Status DeleteFilterRows(sql::SmarterTx& tx, const domain::IDList& ids) {
  for (int64_t id : ids) {
    if (auto r = tx.ExecRC("DELETE FROM ExporterFilter WHERE ID = ?", {id}); !r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(r.error());
    }
    if (auto st = deleteResourceTenant(std::string(kFilterResource), std::to_string(id), tx); !st) return st;
  }
  tx.Commit();
  return util::Ok();
}

// Turns the key to filter ID map into JSON. An empty map gives an empty object, so a parent
// without assignments is not an error.
vxjson::JSONObject AssignmentObject(const std::map<std::string, int64_t>& map) {
  vxjson::JSONObject out = vxjson::JSONObject::New();
  for (const auto& [key, id] : map) out.Set(key, id);
  return out;
}

}  // namespace

vxjson::JSONObject getJSONExporterFilters(sql::DBAccess& access, FilterTable table, int64_t parent_id) {
  return AssignmentObject(getJSONExporterFiltersByID(access, table, parent_id));
}

// Bulk form of getJSONExporterFilters, with one query per batch of IDs instead of one per parent.
// Database errors are raised, not returned, so a caller that wants a status has to wrap the call,
// for instance in sql::RecoverErrors.
std::map<int64_t, vxjson::JSONObject> getJSONExporterFiltersByIDs(sql::DBAccess& access, FilterTable table,
                                                                  const std::vector<int64_t>& ids) {
  std::map<int64_t, std::map<std::string, int64_t>> found;
  ForEachIDBatch(ids, [&](const sql::Args& batch) {
    // Only the table name and the question marks are formatted into the text; the IDs themselves
    // are bound. The number of marks has to equal the batch size.
    sql::Rows rows = access.Query(util::Sprintf("SELECT ParentID, Key, FilterID FROM %s WHERE ParentID IN (%s)",
                                                TableName(table), InMarks(batch.size())),
                                  batch);
    while (rows.Next()) {
      int64_t parent = 0, filter = 0;
      std::string key;
      if (auto st = rows.Scan(parent, key, filter); !st) sql::RaiseError(st.error());
      found[parent].emplace(std::move(key), filter);
    }
    // Next() also ends the loop when reading fails. Without this check a broken read would pass
    // for a parent with fewer assignments.
    if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  });
  std::map<int64_t, vxjson::JSONObject> out;
  // Indexing found creates an empty map for a parent that had no rows, so every requested ID gets
  // an object. An ID listed twice still has one entry, since emplace ignores the second.
  for (int64_t id : ids) out.emplace(id, AssignmentObject(found[id]));
  return out;
}

void updatePolicyExporterFilters(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                                 const vxjson::JSONObject& assignments) {
  updateExporterFilters(access, FilterTable::PolicyExporterFilter, policy_id, user, assignments);
}

// Lists the assigned filters as resource references and turns raised database errors into a failed
// result. There is one element per assigned key, so a filter used under two keys appears twice.
util::Result<std::vector<domain::ResourceTypeID>> getExporterFiltersResourceTypeID(sql::DBAccess& access,
                                                                                   FilterTable table,
                                                                                   int64_t parent_id) {
  std::vector<domain::ResourceTypeID> out;
  auto st = sql::RecoverErrors([&] {
    for (const auto& [key, id] : getJSONExporterFiltersByID(access, table, parent_id))
      out.push_back({std::string(kFilterResource), std::to_string(id)});
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Stores a new filter together with its tenant row. The blank checks come before the transaction,
// name first, so a filter lacking both reports ErrNoName. A name already taken is left to the
// table's UNIQUE constraint and comes back as the insert's error.
util::Status SensorDB::AddExporterFilter(domain::ExporterFilter& filter) {
  if (filter.Name.empty()) return util::Fail(domain::ErrNoName);
  if (filter.Value.empty())
    return util::Fail(util::Errorf("%w: filter value must not be blank", domain::ErrValidation));
  int64_t id = 0;
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    // IFNULL stores an absent description as empty text. The value is stored as encoded JSON with
    // its comments; only the copies made by UpdateExporterFilter drop them.
    auto r = tx.ExecRC(
        "INSERT INTO ExporterFilter (Name, Description, Value, CreatedBy, UpdatedBy) VALUES (?, IFNULL(?, ''), ?, ?, "
        "?)",
        {filter.Name, filter.Description, vxjson::MustEncode(filter.Value), filter.CreatedBy, filter.UpdatedBy});
    if (!r) return util::Fail(r.error());
    auto last = r->LastInsertId();
    if (!last) {
      logctl::Errorf("last insert id is invalid: %v", last.error());
      return util::Fail(last.error());
    }
    id = *last;
    // The tenant row belongs in the same transaction because GetExporterFilters joins on it: a
    // filter without one would never be listed.
    if (auto st = addResourceTenant(std::string(kFilterResource), std::to_string(id), filter.TenantID.value_or(""), tx);
        !st)
      return st;
    tx.Commit();
    return util::Ok();
  });
  if (!st) return st;
  // The caller's struct gets its ID only once the transaction has succeeded, so a failed add
  // leaves it as it was.
  filter.ID = id;
  return util::Ok();
}

// Applies a partial update: a blank name, an absent description or an empty value keeps what is
// stored. Name and value therefore can't be cleared this way, while a description given as empty
// text does replace the old one. The row change, the tenant change and the copies to assigned keys
// share one transaction, and each error returns before the commit.
util::Status SensorDB::UpdateExporterFilter(const domain::ExporterFilter& filter) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    // An empty sql::Value binds NULL, which IFNULL in the statement replaces with the column's
    // current content.
    const sql::Value name = filter.Name.empty() ? sql::Value() : sql::Value(filter.Name);
    const sql::Value value = filter.Value.empty() ? sql::Value() : sql::Value(vxjson::MustEncode(filter.Value));
    auto r = tx.ExecRC(
        "UPDATE ExporterFilter SET UpdatedBy=?, Name=IFNULL(?, Name), Description=IFNULL(?, Description), "
        "Value=IFNULL(?, Value) WHERE ID=?",
        {filter.UpdatedBy, name, filter.Description, value, filter.ID});
    if (!r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(r.error());
    }
    auto n = r->RowsAffected();
    if (!n) {
      logctl::Errorf("Failed rows affected call: %v", n.error());
      return util::Fail(n.error());
    }
    // No row matched means there is no such filter. Checking here stops the call before tenants or
    // parameters are touched; ID 999 gives "Exporter filter 999: sql: no rows in result set".
    if (*n != 1) return util::Fail(util::Errorf("Exporter filter %d: %w", filter.ID, sql::ErrNoRows));
    // Runs before the commit, so a refused tenant change also discards the new name and value.
    // Moving a filter from t1 to t2 is refused with ErrForbidden, while moving it to shared is
    // allowed.
    if (auto st = promoteResourceToShared(tx, std::string(kFilterResource), std::to_string(filter.ID), filter.TenantID);
        !st)
      return st;
    if (!filter.Value.empty()) {
      // The copies carry the filter without its comments: {"comment":"why","op":"and"} is assigned
      // as {"op":"and"}. The text is built once, so all assigned keys receive the same string.
      const std::string text(util::TrimSpace(vxjson::MustEncode(metadata::RemoveComments(filter.Value))));
      // Each assignment table is paired with the parameter table of the same parents. A mismatched
      // pair would write filter text under the IDs of other parents or into the wrong set of
      // parameters.
      const std::pair<FilterTable, ParameterTable> targets[] = {
          {FilterTable::PolicyExporterFilter, ParameterTable::PolicyConfig},
          {FilterTable::SensorExporterFilterExceptions, ParameterTable::SensorConfigExceptions},
          {FilterTable::SensorDesiredExporterFilter, ParameterTable::SensorDesiredConfig},
      };
      for (const auto& [assignments, params] : targets) {
        // PropagateExporterFilter raises its errors. Catching them here allows the failing table
        // to be logged and the lambda to return before the commit, which also undoes copies
        // already made for earlier tables.
        auto st = sql::RecoverErrors(
            [&] { PropagateExporterFilter(tx, *crypter_, assignments, params, filter.ID, text, filter.UpdatedBy); });
        if (!st) {
          logctl::Errorf("Failed to propagateExporterFilter %v: %v", TableName(params), st.error());
          return st;
        }
      }
    }
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::DeleteExporterFilter(int64_t id) { return DeleteExporterFilters({id}); }

util::Status SensorDB::DeleteExporterFilters(const domain::IDList& ids) {
  if (ids.empty()) return util::Ok();
  return Update([&](sql::SmarterTx& tx) { return DeleteFilterRows(tx, ids); });
}

// Does the same work as DeleteExporterFilters but goes straight to sql::RunInTx instead of through
// Update. It takes no hold on lock_ itself, so a caller that needs one must already have it.
util::Status SensorDB::deleteExporterFilters(const domain::IDList& ids) {
  if (ids.empty()) return util::Ok();
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) { return DeleteFilterRows(tx, ids); });
}

// Lists filters with their tenants. Without a tenant all are returned; with one, its own and the
// shared ones, so t1 sees t1 and shared but not t2.
util::Result<std::vector<domain::ExporterFilter>> SensorDB::GetExporterFilters(const domain::TenantFilter& tenant) {
  // ResourceTenant keeps resource IDs as text, hence the cast of the numeric filter ID.
  std::string query =
      "SELECT ef.ID, ef.Name, rt.TenantID, ef.Description, ef.Value, ef.CreatedAt, ef.UpdatedAt, ef.CreatedBy, "
      "ef.UpdatedBy FROM ExporterFilter ef JOIN ResourceTenant rt ON rt.ResourceType = 'exporter_filter' AND "
      "rt.ResourceID = CAST(ef.ID AS TEXT)";
  sql::Args args;
  if (tenant) {
    query += " WHERE rt.TenantID IN (?, 'shared')";
    args.emplace_back(*tenant);
  }
  ReadHold hold(lock_);
  return CollectRows<domain::ExporterFilter>(*this, query, args,
                                             [](sql::SQLQueryResult& r, domain::ExporterFilter& f) -> util::Status {
                                               // The column is read as optional so that NULL can be
                                               // scanned. NULL and empty text both give an empty
                                               // object, while text that doesn't decode is reported
                                               // as an error instead of the row being skipped.
                                               std::optional<std::string> value;
                                               if (auto st = r.Scan(f.ID, f.Name, f.TenantID, f.Description, value,
                                                                    f.CreatedAt, f.UpdatedAt, f.CreatedBy, f.UpdatedBy);
                                                   !st) {
                                                 logctl::Errorf("SQL: %v", st.error());
                                                 return st;
                                               }
                                               f.Value = vxjson::JSONObject::New();
                                               if (value && !value->empty())
                                                 if (auto st = vxjson::Decode(*value, f.Value); !st) {
                                                   logctl::Errorf("SQL: %v", st.error());
                                                   return st;
                                                 }
                                               return util::Ok();
                                             });
}

// getJSONExporterFilters returns a plain object and raises on failure; ViewOnPool hands such a
// failure back as a status. The two sensor getters below work the same way on their own tables.
util::Result<vxjson::JSONObject> SensorDB::GetPolicyExporterFilters(int64_t policy_id) {
  vxjson::JSONObject out;
  auto st = ViewOnPool([&] { out = getJSONExporterFilters(*this, FilterTable::PolicyExporterFilter, policy_id); });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<vxjson::JSONObject> SensorDB::GetSensorDesiredExporterFilters(int64_t sensor_id) {
  vxjson::JSONObject out;
  auto st =
      ViewOnPool([&] { out = getJSONExporterFilters(*this, FilterTable::SensorDesiredExporterFilter, sensor_id); });
  if (!st) return util::Fail(st.error());
  return out;
}

// Returns the exceptions as _patchSensorFilterExceptions stored them; nothing is compared with the
// policy on reading.
util::Result<vxjson::JSONObject> SensorDB::GetSensorExporterFilterExceptions(int64_t sensor_id) {
  vxjson::JSONObject out;
  auto st =
      ViewOnPool([&] { out = getJSONExporterFilters(*this, FilterTable::SensorExporterFilterExceptions, sensor_id); });
  if (!st) return util::Fail(st.error());
  return out;
}

// A policy that uses the filter under several keys yields several rows, which the map folds into
// one entry by policy ID.
util::Result<std::map<int64_t, std::string>> SensorDB::GetPolicyReferencesByFilterID(int64_t filter_id) {
  ReadHold hold(lock_);
  auto rows = CollectRows<std::pair<int64_t, std::string>>(
      *this,
      "SELECT p.ID, p.Name FROM Policy as p JOIN PolicyExporterFilter as f WHERE f.FilterID = ? and p.ID = f.ParentID",
      {filter_id},
      [](sql::SQLQueryResult& r, std::pair<int64_t, std::string>& p) { return r.Scan(p.first, p.second); });
  if (!rows) return util::Fail(rows.error());
  return std::map<int64_t, std::string>(rows->begin(), rows->end());
}

// Looks only at desired assignments. A filter used solely as a sensor's exception gives an empty
// map here, yet it still can't be deleted, so an empty result doesn't prove the filter is unused.
util::Result<std::map<std::string, std::string>> SensorDB::GetSensorReferencesByFilterID(int64_t filter_id) {
  ReadHold hold(lock_);
  auto rows = CollectRows<std::pair<std::string, std::string>>(
      *this,
      "SELECT s.UID, s.Name FROM Sensor as s JOIN SensorDesiredExporterFilter as f WHERE f.FilterID = ? and s.ID = "
      "f.ParentID",
      {filter_id},
      [](sql::SQLQueryResult& r, std::pair<std::string, std::string>& p) { return r.Scan(p.first, p.second); });
  if (!rows) return util::Fail(rows.error());
  return std::map<std::string, std::string>(rows->begin(), rows->end());
}

namespace {

// Per filter of the list, the (key, name) rows of the query, whose first
// column is the filter id and whose IN condition takes the ids; every
// filter asked has an entry.
template <class K>
util::Result<std::map<int64_t, std::map<K, std::string>>> ReferencesByFilterIDs(sql::DBAccess& access,
                                                                                std::string_view query,
                                                                                const domain::IDList& ids) {
  std::map<int64_t, std::map<K, std::string>> out;
  // Seeding every requested ID keeps unused filters in the result with an empty map, so callers
  // can tell "no references" from "not asked".
  for (int64_t id : ids) out.emplace(id, std::map<K, std::string>{});
  auto st = sql::RecoverErrors([&] {
    ForEachIDBatch(ids, [&](const sql::Args& batch) {
      // The query text has to end in IN, because the bracketed marks are appended to it, and has
      // to select filter ID, key and name in that order for the scan below.
      sql::Rows rows = access.Query(util::Sprintf("%s (%s)", query, InMarks(batch.size())), batch);
      while (rows.Next()) {
        int64_t filter = 0;
        K key{};
        std::string name;
        if (auto scanned = rows.Scan(filter, key, name); !scanned) sql::RaiseError(scanned.error());
        // A parent that uses the filter under two keys comes back twice; emplace keeps the first
        // and drops the repeat.
        out[filter].emplace(std::move(key), std::move(name));
      }
      if (auto err = rows.Err(); !err) sql::RaiseError(err.error());
    });
  });
  if (!st) return util::Fail(st.error());
  return out;
}

}  // namespace

// For filters 3 and 7, where only 3 is assigned and only to policy 1 named p1, the result is {3:
// {1: "p1"}, 7: {}}.
util::Result<std::map<int64_t, std::map<int64_t, std::string>>> SensorDB::GetPolicyReferencesByFilterIDs(
    const domain::IDList& filter_ids) {
  ReadHold hold(lock_);
  return ReferencesByFilterIDs<int64_t>(
      *this,
      "SELECT f.FilterID, p.ID, p.Name FROM Policy as p JOIN PolicyExporterFilter as f ON p.ID = f.ParentID WHERE "
      "f.FilterID IN",
      filter_ids);
}

util::Result<std::map<int64_t, std::map<std::string, std::string>>> SensorDB::GetSensorReferencesByFilterIDs(
    const domain::IDList& filter_ids) {
  ReadHold hold(lock_);
  return ReferencesByFilterIDs<std::string>(
      *this,
      "SELECT f.FilterID, s.UID, s.Name FROM Sensor as s JOIN SensorDesiredExporterFilter as f ON s.ID = f.ParentID "
      "WHERE f.FilterID IN",
      filter_ids);
}

// The query has no DISTINCT, so a sensor's UID is repeated for each key under which it uses the
// filter. Callers that need each sensor once must remove the repeats.
util::Result<domain::UIDList> SensorDB::GetSensorUIDsByFilterID(int64_t filter_id) {
  ReadHold hold(lock_);
  auto uids = CollectTexts(*this,
                           "SELECT s.UID FROM Sensor as s JOIN SensorDesiredExporterFilter as f WHERE f.FilterID = ? "
                           "and s.ID = f.ParentID",
                           {filter_id});
  if (!uids) return util::Fail(uids.error());
  return domain::UIDList(uids->begin(), uids->end());
}

// Works out which submitted assignments count as the sensor's exceptions, stores those and returns
// them. A sensor with a group or global policy is judged by the policy metadata; one without is
// judged by the parameter keys it already has as exceptions. Errors are raised.
vxjson::JSONObject SensorDB::_patchSensorFilterExceptions(sql::DBAccess& access, int64_t sensor_id,
                                                          const std::string& user,
                                                          const vxjson::JSONObject& assignments) {
  const domain::SensorPolicyIDs ids = getSensorPolicyIDsByColumn(access, SensorColumn::ID, sensor_id);
  vxjson::JSONObject exceptions = vxjson::JSONObject::New();
  if (ids.GroupPolicyID != 0 || ids.GlobalPolicyID != 0) {
    const metadata::ConfigMetadataPtr& md = policyDefaults().PolicyMetadata;
    // Stands in when no policy metadata is loaded, so that the dereference below always has an
    // object. It is created only in that case.
    const metadata::ConfigMetadataPtr none = md ? nullptr : metadata::ConfigMetadata::New();
    // Reads the desired parameters as they are at this moment through the caller's access, so
    // parameters that should influence the outcome must be stored before this call.
    const vxjson::JSONObject desired =
        getJSONParametersByID(access, *crypter_, ParameterTable::SensorDesiredConfig, sensor_id);
    exceptions = metadata::Filter(md ? *md : *none, policyExporterMeta().get(), desired, assignments).first;
    if (logctl::Enabled(logctl::Level::DEBUG))
      logctl::Debugf("%v", vxjson::Splat(exceptions, "policyMeta.Filter(filters)"));
  } else {
    // These are the parameter keys in SensorConfigExceptions, not earlier filter assignments. With
    // x.filter stored there, a submitted x.filter becomes an exception; a submitted key that is
    // missing there is left out.
    auto keys = CollectTexts(access, "SELECT Key FROM SensorConfigExceptions WHERE ParentID = ?", {sensor_id});
    if (!keys) sql::RaiseError(keys.error());
    const std::set<std::string, std::less<>> current(keys->begin(), keys->end());
    for (const auto& [key, id] : assignments)
      if (current.contains(key)) exceptions.Set(key, id);
    if (logctl::Enabled(logctl::Level::DEBUG))
      logctl::Debugf("%v", vxjson::Splat(exceptions, "Filter(currExceptionsNames, filters)"));
  }
  updateExporterFilters(access, FilterTable::SensorExporterFilterExceptions, sensor_id, user, exceptions);
  return exceptions;
}

// Records the full set as the desired assignments and the deviating subset as exceptions. Both
// writes use the caller's access and nothing is committed here, so the caller's transaction
// decides whether they take effect together.
void SensorDB::updateSensorExporterFilters(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                                           const vxjson::JSONObject& assignments) {
  _patchSensorFilterExceptions(access, sensor_id, user, assignments);
  updateExporterFilters(access, FilterTable::SensorDesiredExporterFilter, sensor_id, user, assignments);
}

}  // namespace tavrin::sensordb
