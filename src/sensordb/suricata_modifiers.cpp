// The stored rule modifiers of Suricata policies (the operator's single
// edits of the rule set) and the errors of each policy's last rule build.

#include <set>

#include "domain/errors.h"
#include "domain/suricata.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/suricata_internal.h"
#include "updater/suricata/modifier.h"

namespace tavrin::sensordb {

namespace {

using suricata_detail::JoinIDs;

// ScanModifier reads these columns by position, so a column added or moved here must be added or
// moved in its Scan call too. The readers append their own WHERE clause to this text.
// SuricataPolicyID is not selected; they set PolicyID from their argument instead.
constexpr std::string_view kModifierColumns =
    "SELECT ID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue, Comment, CreatedAt, UpdatedAt, CreatedBy, "
    "UpdatedBy FROM SuricataModifiers";

// One row; both parts are always made. The record is not validated yet.
util::Status ScanModifier(sql::SQLQueryResult& r, domain::SuricataModifier& m) {
  updater::suricata::Modifier mod;
  updater::suricata::Match match;
  updater::suricata::Change change;
  // MatchValue and Comment are read through optionals, so that a NULL column becomes empty text
  // below instead of being scanned into a plain string.
  std::optional<std::string> match_value, comment;
  if (auto st = r.Scan(m.ID, mod.Action, match.Key, match_value, change.Key, change.Value, comment, m.CreatedAt,
                       m.UpdatedAt, m.CreatedBy, m.UpdatedBy);
      !st)
    return st;
  match.Value = match_value.value_or("");
  m.Comment = comment.value_or("");
  mod.Match = std::move(match);
  mod.Change = std::move(change);
  // Just the texts are filled in here. The action, match and change types stay unset until the
  // reader calls Validate, which works them out from the texts, so a scanned record must not be
  // used before that call.
  m.Modifier = std::move(mod);
  return util::Ok();
}

// The action as stored: the record's text, else (a modifier parsed from a
// file carries only its type) the type's sign, so that the row reads back.
std::string ActionText(const updater::suricata::Modifier& m) {
  // A record with an empty Action and the type Disable yields "-", while one with the Action
  // "enable" keeps that word as it is.
  return m.Action.empty() ? updater::suricata::String(m.ActionType) : m.Action;
}

// What a stored modifier must be: both parts (enable and disable
// modifiers have an empty change part) and no control characters.
util::Status CheckStorable(const domain::SuricataModifier& m) {
  // The order of these three checks matters: Match and Change are reached through Modifier, and
  // the code below, like ModifierValues later, dereferences all three without asking again.
  if (!m.Modifier) return util::Fail(util::Error("nil Modifier"));
  if (!m.Modifier->Match) return util::Fail(util::Error("missing match key and value"));
  if (!m.Modifier->Change) return util::Fail(util::Error("missing change key and value"));
  if (auto st = m.ValidateText(); !st) return st;
  // A stored modifier that its reading refuses would fail every listing of
  // the policy, the rule builder's input among them.
  domain::SuricataModifier check = m;
  // The check runs on a copy, so the caller's record keeps its own types and its empty action. The
  // copy gets the same action text that ModifierValues will write.
  if (check.Modifier->Action.empty()) check.Modifier->Action = ActionText(*m.Modifier);
  // A row holds texts and no types. Clearing the three types makes Validate judge the texts alone,
  // as it will after ScanModifier, so a type the caller had set cannot carry an unreadable text
  // such as "flip" into the table.
  check.Modifier->ActionType = updater::suricata::ActionType::Invalid;
  check.Modifier->Match->Type = updater::suricata::MatchType::Invalid;
  check.Modifier->Change->Type = updater::suricata::ChangeType::Invalid;
  return check.Validate();
}

// Gives the six values in the order that both the INSERT and the UPDATE name their columns:
// Action, MatchKey, MatchValue, ChangeKey, ChangeValue, Comment. The record must have passed
// CheckStorable, since Match and Change are dereferenced here.
sql::Args ModifierValues(const updater::suricata::Modifier& m, const std::string& comment) {
  return {ActionText(m), m.Match->Key, m.Match->Value, m.Change->Key, m.Change->Value, comment};
}

// The tables that ReplaceSuricataErrors empties for a policy before it stores new errors. A
// further error table has to be listed here, or its old rows would outlive the next build.
constexpr std::string_view kErrorTables[] = {"SuricataPolicyErrors", "SuricataModifierErrors",
                                             "SuricataSourceErrors"};

// Collects the IDs a policy has in one resource table. The table name is put into the text because
// a placeholder can't stand for a table; the policy ID is bound. With a transaction as access, the
// set reflects the rows as that transaction sees them.
util::Result<std::set<int64_t>> ResourceIDs(sql::DBAccess& access, std::string_view table, int64_t policy_id) {
  auto rows = access.QueryRC(util::Sprintf("SELECT ID FROM %s WHERE SuricataPolicyID = ?", table), {policy_id});
  if (!rows) return util::Fail(rows.error());
  std::set<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return util::Fail(st.error());
    out.insert(id);
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// The errors of one resource table by resource, joined to the resource
// rows of the same policy; the texts of one resource joined by "; ".
util::Result<std::map<std::string, domain::SuricataError>> ResourceErrors(sql::DBAccess& access,
                                                                          std::string_view errors,
                                                                          std::string_view resources,
                                                                          int64_t policy_id) {
  // The join asks for both the resource ID and the policy, so an error whose resource row is gone,
  // or belongs to another policy, is left out, as is an error with empty text. Ordering by the
  // error's ID makes the joined messages follow the order of insertion.
  auto rows = access.QueryRC(
      util::Sprintf("SELECT e.ResourceID, r.FileID, r.Name, r.URL, e.Error FROM %s e JOIN %s r ON r.ID = e.ResourceID "
                    "AND r.SuricataPolicyID = e.SuricataPolicyID WHERE e.SuricataPolicyID = ? AND e.Error != '' "
                    "ORDER BY e.ID",
                    errors, resources),
      {policy_id});
  if (!rows) return util::Fail(util::Errorf("scanning suricata resource errors for table %q: %w", errors, rows.error()));
  std::map<std::string, domain::SuricataError> out;
  while (rows->Next()) {
    int64_t resource = 0;
    std::optional<int64_t> file;
    std::string name, url, text;
    if (auto st = rows->Scan(resource, file, name, url, text); !st)
      return util::Fail(util::Errorf("scanning row: %w", st.error()));
    // The first error of a resource creates its entry and later ones find it again. The key is the
    // ID in decimal, so the map is ordered as text: "10" comes before "9".
    domain::SuricataError& e = out[std::to_string(resource)];
    // A NULL FileID and a FileID of 0 both count as having no file. Such a resource is reported
    // with the type "url" and a null fileId.
    const bool has_file = file && *file > 0;
    e.Type = has_file ? "file" : "url";
    e.Properties = {{"fileId", has_file ? vxjson::JSONValue(*file) : vxjson::JSONValue()},
                    {"fileName", vxjson::JSONValue(name)},
                    {"URL", vxjson::JSONValue(url)}};
    e.Message = e.Message.empty() ? text : e.Message + "; " + text;
  }
  // Asked after the loop, so that a read that broke off is reported as an error and not returned
  // as a complete result.
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("rows error: %w", st.error()));
  return out;
}

}  // namespace

// ---- modifiers

util::Status SensorDB::AddSuricataRulesModifications(int64_t suricata_policy_id,
                                                     std::vector<domain::SuricataModifier>& modifiers,
                                                     const std::string& user) {
  // The whole list is checked before the lock is taken and the transaction begins, so one bad
  // modifier refuses the list without touching the database.
  if (modifiers.empty()) return util::Fail(util::Error("empty SuricataModifiers"));
  for (const auto& m : modifiers)
    if (auto st = CheckStorable(m); !st) return st;
  WriteHold hold(lock_);
  // The new IDs are gathered aside and copied into the caller's records after the commit. When an
  // insert fails, the caller's list is unchanged.
  std::vector<int64_t> ids;
  auto st = runInTx("beginning tx", [&](sql::SmarterTx& tx) -> util::Status {
    auto insert = tx.PrepareRC(
        "INSERT INTO SuricataModifiers (SuricataPolicyID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue, "
        "Comment, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return util::Fail(util::Errorf("preparing sql statement: %w", insert.error()));
    for (const auto& m : modifiers) {
      // The arguments follow the nine placeholders: the policy, the six values of ModifierValues,
      // then the user twice, as creator and as last editor.
      sql::Args args = {suricata_policy_id};
      for (auto& v : ModifierValues(*m.Modifier, m.Comment)) args.push_back(std::move(v));
      args.emplace_back(user);
      args.emplace_back(user);
      auto r = insert->Exec(args);
      if (!r)
        return util::Fail(
            util::Errorf("inserting policy %d suricata rule modification: %w", suricata_policy_id, r.error()));
      auto id = r->LastInsertId();
      if (!id) logctl::Warnf("last insert id: %v", id.error());
      // One entry is pushed for each modifier, with 0 where the ID could not be had, so that
      // ids[i] still belongs to modifiers[i] in the loop after the commit.
      ids.push_back(id.value_or(0));
    }
    return tx.CommitRC();
  });
  if (!st) return st;
  // Reached after a successful commit. The database's own timestamps are not read back, so a
  // caller that needs CreatedAt or UpdatedAt has to fetch the modifier again.
  for (size_t i = 0; i < modifiers.size(); ++i) {
    modifiers[i].ID = ids[i];
    modifiers[i].PolicyID = suricata_policy_id;
    modifiers[i].CreatedBy = modifiers[i].UpdatedBy = user;
  }
  return util::Ok();
}

// Replaces the texts and comment of one modifier and stamps the editor and the time; the creator
// stays. The row must match both ID and PolicyID. If none matches, nothing changes and the result
// is still success, so a caller who must know whether the row exists has to read it first.
util::Status SensorDB::UpdateSuricataRuleModifier(const domain::SuricataModifier& m) {
  if (auto st = CheckStorable(m); !st) return st;
  WriteHold hold(lock_);
  return runInTx("beginning tx", [&](sql::SmarterTx& tx) -> util::Status {
    auto update = tx.PrepareRC(
        "UPDATE SuricataModifiers SET Action=?, MatchKey=?, MatchValue=?, ChangeKey=?, ChangeValue=?, Comment=?, "
        "UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP WHERE ID=? AND SuricataPolicyID=?");
    if (!update)
      return util::Fail(util::Errorf("preparing suricata rule modification update statement: %w", update.error()));
    // The six values fill the SET list up to Comment; the user and the two IDs follow in the order
    // of the remaining placeholders.
    sql::Args args = ModifierValues(*m.Modifier, m.Comment);
    args.emplace_back(m.UpdatedBy);
    args.emplace_back(m.ID);
    args.emplace_back(m.PolicyID);
    if (auto r = update->Exec(args); !r)
      return util::Fail(util::Errorf("updating suricata rule modification %d: %w", m.ID, r.error()));
    return tx.CommitRC();
  });
}

// Removes the listed modifiers of one policy in a single statement. IDs that are unknown or belong
// to another policy are passed over without an error, and an empty list returns before any lock is
// taken.
util::Status SensorDB::DeleteSuricataRulesModifications(int64_t suricata_policy_id, const domain::IDList& ids) {
  if (ids.empty()) return util::Ok();
  WriteHold hold(lock_);
  const std::string in = JoinIDs(ids);
  return runInTx("beginning tx", [&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC(
            util::Sprintf("DELETE FROM SuricataModifiers WHERE SuricataPolicyID = ? AND ID IN (%s)", in),
            {suricata_policy_id});
        !r)
      return util::Fail(util::Errorf("deleting suricata rules modifications %s: %w", in, r.error()));
    return tx.CommitRC();
  });
}

// An ID that exists under another policy is answered like an unknown one: the query yields no row
// and the scan fails. The record is validated before it is returned, which also sets its types.
util::Result<domain::SuricataModifier> SensorDB::GetSuricataRuleModifier(int64_t suricata_policy_id, int64_t id) {
  ReadHold hold(lock_);
  domain::SuricataModifier m;
  sql::Row row = QueryRow(util::Sprintf("%s WHERE ID = ? AND SuricataPolicyID = ?", kModifierColumns),
                          {id, suricata_policy_id});
  if (auto st = ScanModifier(row, m); !st) return util::Fail(util::Errorf("scanning modifier: %w", st.error()));
  if (auto st = m.Validate(); !st) return util::Fail(st.error());
  m.PolicyID = suricata_policy_id;
  return m;
}

// Expects the caller to hold the lock, as GetSuricataRulesModifiers does. The modifiers come in
// order of ID, which is the order in which they were added.
util::Result<std::vector<domain::SuricataModifier>> SensorDB::getSuricataRulesModifiers(int64_t suricata_policy_id,
                                                                                        const std::string& sid) {
  std::string query = util::Sprintf("%s WHERE SuricataPolicyID = ?", kModifierColumns);
  sql::Args args = {suricata_policy_id};
  // An empty sid lists all modifiers of the policy. Otherwise the key must equal the text of the
  // SID type, so a "msg" modifier with the value 2001 is not found by the sid 2001. The value is
  // compared whole and bound as an argument.
  if (!sid.empty()) {
    query += util::Sprintf(" AND MatchKey = '%s' AND MatchValue = ?",
                           updater::suricata::String(updater::suricata::MatchType::SID));
    args.emplace_back(sid);
  }
  query += " ORDER BY ID";
  auto rows = QueryRC(query, args);
  if (!rows)
    return util::Fail(
        util::Errorf("querying policy %d suricata rules modifications: %w", suricata_policy_id, rows.error()));
  std::vector<domain::SuricataModifier> out;
  while (rows->Next()) {
    domain::SuricataModifier m;
    if (auto st = ScanModifier(*rows, m); !st) return util::Fail(util::Errorf("scanning row: %w", st.error()));
    // One row that does not validate fails the whole listing instead of being skipped.
    // CheckStorable applies the same test before a write for this reason.
    if (auto st = m.Validate(); !st) return util::Fail(util::Errorf("scanning row: %w", st.error()));
    m.PolicyID = suricata_policy_id;
    out.push_back(std::move(m));
  }
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("rows error: %w", st.error()));
  return out;
}

util::Result<std::vector<domain::SuricataModifier>> SensorDB::GetSuricataRulesModifiers(int64_t suricata_policy_id,
                                                                                        const std::string& sid) {
  ReadHold hold(lock_);
  return getSuricataRulesModifiers(suricata_policy_id, sid);
}

// ---- build errors

util::Status SensorDB::ReplaceSuricataErrors(int64_t suricata_policy_id, const domain::ErrMap& modifier_errors,
                                             const domain::ErrMap& source_errors,
                                             const std::vector<util::Error>& output_errors) {
  WriteHold hold(lock_);
  // Takes the access as a parameter because it runs in two places: straight on the database when
  // there is nothing to insert, and inside the transaction when new errors follow.
  const auto delete_all = [&](sql::DBAccess& access) -> util::Status {
    for (std::string_view table : kErrorTables)
      if (auto r = access.ExecRC(util::Sprintf("DELETE FROM %s WHERE SuricataPolicyID = ?", table),
                                 {suricata_policy_id});
          !r)
        return util::Fail(util::Errorf("deleting policy %d suricata errors from table %q: %w", suricata_policy_id,
                                       table, r.error()));
    return util::Ok();
  };
  if (modifier_errors.empty() && source_errors.empty() && output_errors.empty()) return delete_all(*this);

  // Collects the texts that belong to no single resource. Their order is kept in the table: the
  // output errors, then those under the empty key of the modifiers and of the sources, then those
  // whose resource can't be matched.
  std::vector<std::string> policy_level;
  for (const auto& e : output_errors) policy_level.push_back(e.Message());
  // Copies, because the entries under the empty key are taken out while the arguments are const.
  // Index 0 holds the modifier errors and index 1 the source errors, the same order as kTables
  // below.
  domain::ErrMap by_resource[2] = {modifier_errors, source_errors};
  for (auto& m : by_resource) {
    if (auto it = m.find(""); it != m.end()) {
      for (const auto& e : it->second) policy_level.push_back(e.Message());
      m.erase(it);
    }
  }
  return runInTx("beginning tx", [&](sql::SmarterTx& tx) -> util::Status {
    // The deletes share the transaction with the inserts, so a failing insert brings the previous
    // errors back.
    if (auto st = delete_all(tx); !st) return st;
    constexpr std::pair<std::string_view, std::string_view> kTables[] = {
        {"SuricataModifierErrors", "SuricataModifierFiles"}, {"SuricataSourceErrors", "SuricataSources"}};
    for (size_t i = 0; i < 2; ++i) {
      const auto [errors, resources] = kTables[i];
      // Read within the transaction, so keys are compared with the rows the policy has now, not
      // with those the build started from.
      auto known = ResourceIDs(tx, resources, suricata_policy_id);
      if (!known) return util::Fail(known.error());
      auto insert = tx.PrepareRC(util::Sprintf("INSERT INTO %s (SuricataPolicyID, ResourceID, Error) VALUES (?, ?, ?)", errors));
      if (!insert) return util::Fail(util::Errorf("preparing suricata source error insert statement: %w", insert.error()));
      for (const auto& [key, list] : by_resource[i]) {
        const auto id = DecimalID(key);
        // A resource the policy no longer has (its rows were renumbered by
        // an update since the build began) keeps its errors at the policy.
        if (!id || !known->contains(*id)) {
          if (!id)
            logctl::Errorf("converting Suricata resource ID %q to int: %v", key, "invalid syntax");
          else
            logctl::Debugf("suricata policy %d has no resource %d in %s: its errors are kept as the policy's",
                           suricata_policy_id, *id, resources);
          for (const auto& e : list) policy_level.push_back(e.Message());
          continue;
        }
        for (const auto& e : list)
          if (auto r = insert->Exec({suricata_policy_id, *id, e.Message()}); !r)
            return util::Fail(util::Errorf("inserting policy %d suricata source error: %w", suricata_policy_id, r.error()));
      }
    }
    // This step has to follow the loop over the resources, which may still move errors of
    // unmatched keys into policy_level.
    auto insert = tx.PrepareRC("INSERT INTO SuricataPolicyErrors (SuricataPolicyID, Error) VALUES (?, ?)");
    if (!insert) return util::Fail(util::Errorf("preparing suricata error insert statement: %w", insert.error()));
    for (const auto& text : policy_level)
      if (auto r = insert->Exec({suricata_policy_id, text}); !r)
        return util::Fail(util::Errorf("inserting policy %d suricata error: %w", suricata_policy_id, r.error()));
    return tx.CommitRC();
  });
}

util::Result<domain::SuricataErrors> SensorDB::GetSuricataErrors(int64_t suricata_policy_id) {
  // One hold covers the three reads, so a replacement can't fall between them and mix the errors
  // of two builds. If one read fails, no partial result is returned.
  ReadHold hold(lock_);
  domain::SuricataErrors out;
  auto modifiers = ResourceErrors(*this, "SuricataModifierErrors", "SuricataModifierFiles", suricata_policy_id);
  if (!modifiers)
    return util::Fail(
        util::Errorf("retrieving suricata modifier errors for policy %d: %w", suricata_policy_id, modifiers.error()));
  out.Modifiers = std::move(*modifiers);
  auto sources = ResourceErrors(*this, "SuricataSourceErrors", "SuricataSources", suricata_policy_id);
  if (!sources)
    return util::Fail(
        util::Errorf("retrieving suricata source errors for policy %d: %w", suricata_policy_id, sources.error()));
  out.Sources = std::move(*sources);
  const auto fail = [&](const util::Error& e) {
    return util::Fail(util::Errorf("retrieving suricata errors for policy %d: %w", suricata_policy_id, e));
  };
  // Ordering by ID gives the texts back in the sequence in which ReplaceSuricataErrors inserted
  // them.
  auto rows = QueryRC("SELECT Error FROM SuricataPolicyErrors WHERE SuricataPolicyID = ? ORDER BY ID",
                      {suricata_policy_id});
  if (!rows) return fail(util::Errorf("scanning policy-level suricata errors: %w", rows.error()));
  while (rows->Next()) {
    std::string text;
    if (auto st = rows->Scan(text); !st) return fail(util::Errorf("scanning row: %w", st.error()));
    out.Output.push_back(std::move(text));
  }
  if (auto st = rows->Err(); !st) return fail(util::Errorf("rows error: %w", st.error()));
  return out;
}

}  // namespace tavrin::sensordb
