// The recently used values of the sensors' built-in account passwords, per
// sensor and per policy, kept while strict passwords ask for a history so a
// new password cannot repeat one of them.

#include "domain/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/webctx/webctx.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensordb {

namespace {

// Keys outside this list never enter the history, whatever else the written configuration holds.
constexpr std::string_view kHistoryKeys[] = {"security.user.admin.password", "security.user.monitor.password",
                                             "security.user.netconfig.password"};

// Newest first; rows of one second (the column's precision) by their id,
// so the value written last always counts as the newest.
constexpr std::string_view kHistoryOrder = "ORDER BY CreatedAt DESC, ID DESC";

}  // namespace

// The name is formatted into the SQL because a table name cannot be bound as a parameter. Both
// results are fixed literals, so no outside text gets into the statements this way.
std::string_view TableName(HistoryTable table) {
  return table == HistoryTable::PolicyPropHistory ? "PolicyPropHistory" : "SensorPropHistory";
}

PasswordHistoryPolicy ServerPasswordHistoryPolicy() {
  const auto s = serversettings::Get();
  if (!s) return {};
  // Both switches must be on. The count passes through unchanged; the write and the check each
  // treat zero or less as switched off.
  return {s->StrictPwEnable.Value() && s->StrictPwHistoryCountEnable.Value(), s->StrictPwHistoryCount.Value()};
}

// The callback in the options, when set, takes precedence over the server settings. It is asked
// anew on each call, so a changed policy applies from the next write or check.
PasswordHistoryPolicy SensorDB::historyPolicy() const {
  return options_.password_history ? options_.password_history() : ServerPasswordHistoryPolicy();
}

// Runs on the caller's database access, so the history rows belong to the same transaction as the
// caller's other writes. Nothing is returned: the failures handled here are logged and end the
// work for that key, while the other keys go on.
void SensorDB::updatePropHistory(sql::DBAccess& access, HistoryTable table, int64_t parent_id,
                                 const vxjson::JSONObject& config) {
  const PasswordHistoryPolicy policy = historyPolicy();
  // Switching the history off leaves the stored rows in place; they are neither extended nor
  // pruned.
  if (!policy.enabled || policy.count <= 0) return;
  const std::string_view name = TableName(table);
  sql::Stmt select = access.Prepare(
      util::Sprintf("SELECT ID, Value, ValueEncoding FROM %s WHERE ParentID = ? AND Key = ? %s", name, kHistoryOrder));
  sql::Stmt insert = access.Prepare(
      util::Sprintf("INSERT INTO %s (ParentID, Key, Value, ValueType, ValueEncoding) VALUES(?, ?, ?, ?, ?)", name));
  sql::Stmt remove = access.Prepare(util::Sprintf("DELETE FROM %s WHERE ID = ?", name));
  for (std::string_view key : kHistoryKeys) {
    if (!config.Contains(key)) continue;
    const auto [text, type] = config.MustValueAsString(key);
    auto rows = select.Query({parent_id, std::string(key)});
    if (!rows) {
      logctl::Errorf("Failed to selectStmt.Query: %v err: %v", key, rows.error());
      continue;
    }
    // Existing rows, newest first: (id, value, encoding).
    std::vector<std::tuple<int64_t, std::string, int64_t>> existing;
    // The rows are read into memory before anything is written, so the positions used for pruning
    // below describe the state before the insert.
    bool scanned = true;
    while (rows->Next()) {
      int64_t id = 0, encoding = 0;
      std::string value;
      if (auto st = rows->Scan(id, value, encoding); !st) {
        logctl::Errorf(
            existing.empty() ? "Failed to Scan first row: %v err: %v" : "Failed scanning history: %v err: %v", key,
            st.error());
        scanned = false;
        break;
      }
      existing.emplace_back(id, std::move(value), encoding);
    }
    // A partly read list would misnumber the rows for pruning, so the key is left alone.
    if (!scanned) continue;
    if (!existing.empty()) {
      logctl::Debugf("We found at least one historical value\n");
      auto newest = domain::DecodeValue(*crypter_, key, std::get<2>(existing.front()), std::get<1>(existing.front()));
      if (!newest) {
        logctl::Errorf("Failed to decode: %v err: %v", key, newest.error());
        continue;
      }
      // Only the newest row suppresses a write. After "a" then "b", writing "a" again adds a third
      // row. The comparison uses decoded text, as the stored form depends on the row's encoding.
      if (*newest == text) {
        logctl::Debugf("...we don't need to write history");
        continue;
      }
    }
    logctl::Debugf("Writing new history for %v", key);
    auto encoded = domain::EncodeValue(*crypter_, key, text);
    if (!encoded) {
      logctl::Errorf("Failed encode value for key: %v err: %v", key, encoded.error());
      continue;
    }
    // CreatedAt and ID are not supplied, so the database fills in the columns that decide the
    // order. A failed insert skips the pruning, so no old row is given up without a new one.
    if (auto r = insert.Exec({parent_id, std::string(key), encoded->first, static_cast<int64_t>(type),
                              static_cast<int64_t>(encoded->second)});
        !r) {
      logctl::Errorf("Failed inserting history: %v %v err: %v", parent_id, key, r.error());
      continue;
    }
    // The new row is the newest; keep the count's newest in all.
    for (size_t i = 0; i < existing.size(); ++i) {
      // The new row holds position 1, so existing[0] is at position 2. With a count of 5 and five
      // existing rows, i = 3 gives 5 and stays, while i = 4 gives 6 and is deleted. After the
      // count is lowered, one write removes all the surplus rows.
      const auto position = static_cast<int64_t>(i) + 2;
      if (position <= policy.count) continue;
      logctl::Debugf("Pruning old history count currentCount: %v max: %v", position, policy.count);
      if (auto r = remove.Exec({std::get<0>(existing[i])}); !r) {
        logctl::Errorf("Failed pruning history: %v %v err: %v", parent_id, key, r.error());
        // Rows left over here are picked up by the next write that adds a value for the key,
        // because the select has no limit.
        break;
      }
    }
  }
}

// Gathers the stored values newest first, decodes up to the policy's count of them and refuses the
// candidate on the first match. The read lock is held across both queries and the comparison.
util::Status SensorDB::checkPwHistory(HistoryTable table, int64_t parent_id, const std::string& key,
                                      const std::string& candidate) {
  const PasswordHistoryPolicy policy = historyPolicy();
  if (!policy.enabled || policy.count <= 0) return util::Ok();
  ReadHold hold(lock_);
  return sql::RecoverErrors([&]() -> util::Status {
    // (value, encoding), newest first; for a sensor its current desired
    // value counts as the newest.
    std::vector<std::pair<std::string, int64_t>> entries;
    auto collect = [&](const std::string& query) {
      sql::Rows rows = Query(query, {parent_id, key});
      while (rows.Next()) {
        std::string value;
        int64_t encoding = 0;
        if (rows.Scan(value, encoding)) entries.emplace_back(std::move(value), encoding);
      }
      // The helper returns no status, so an error that ended the iteration leaves it by being
      // raised, for RecoverErrors around it to handle.
      if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
    };
    // Must run before the history query, since the order of collection is the order of comparison.
    // One desired value takes one place: with a count of 5, four history rows are then compared.
    if (table == HistoryTable::SensorPropHistory)
      collect(
          "SELECT Value, ValueEncoding FROM SensorDesiredConfig WHERE ParentID=? AND Key=? ORDER BY UpdatedAt DESC");
    collect(util::Sprintf("SELECT Value, ValueEncoding FROM %s WHERE ParentID=? AND Key=? %s", TableName(table),
                          kHistoryOrder));
    // The count is known to be positive here, so the cast to unsigned cannot wrap.
    const size_t compared = std::min(entries.size(), static_cast<size_t>(policy.count));
    for (size_t i = 0; i < compared; ++i) {
      auto value = domain::DecodeValue(*crypter_, key, entries[i].second, entries[i].first);
      if (!value) {
        logctl::Errorf("Failed to decode: %v err: %v", key, value.error());
        // An entry that cannot be decoded still uses up one of the compared places.
        continue;
      }
      if (*value == candidate) return util::Fail(webctx::HTTPError(400, "recently used password").ToError());
    }
    return util::Ok();
  });
}

util::Status SensorDB::CheckSensorPwHistory(int64_t sensor_id, const std::string& key, const std::string& candidate) {
  return checkPwHistory(HistoryTable::SensorPropHistory, sensor_id, key, candidate);
}

// Unlike the sensor check, this compares history rows only.
util::Status SensorDB::CheckPolicyPwHistory(int64_t policy_id, const std::string& key, const std::string& candidate) {
  return checkPwHistory(HistoryTable::PolicyPropHistory, policy_id, key, candidate);
}

}  // namespace tavrin::sensordb
