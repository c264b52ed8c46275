// Suricata policy settings of older databases tidied: file-ID keys, the
// rules-automation key and "suricata.enable" leave the stored settings.

#include <functional>
#include <string>
#include <vector>

#include "domain/defaultmeta.h"
#include "domain/suricata.h"
#include "lib/logctl/logctl.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/numparse.h"
#include "lib/vxjson/record.h"
#include "sensordb/datamigrations.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace suricata_steps {

using sql::DBAccess;

// The error formats of one cleanup, given by position in this order. The prepare and scan formats
// take the error alone; encode and update take the policy ID first and then the error. The views
// do not own their text, and both callers pass literals.
struct CleanMessages {
  std::string_view prepare, scan, encode, update;
};

// Removes the keys `drop` selects from every Suricata policy's settings; a
// row without such a key is not written.
util::Status CleanSettings(DBAccess& tx, const std::function<bool(std::string_view)>& drop, const CleanMessages& msg) {
  // All rows are read before the first update, so the cursor on SuricataPolicies is closed by the
  // time the table is written.
  std::vector<std::pair<int64_t, std::string>> rows_read;
  {
    auto rows = tx.QueryRC("SELECT ID, Settings from SuricataPolicies");
    if (!rows) return util::Fail(util::Errorf("querying suricata policy settings => %w", rows.error()));
    while (rows->Next()) {
      int64_t id = 0;
      std::string settings;
      if (auto st = rows->Scan(id, settings); !st) return util::Fail(util::Errorf(msg.scan, st.error()));
      rows_read.emplace_back(id, std::move(settings));
    }
    if (auto st = rows->Err(); !st) return util::Fail(util::Errorf(msg.scan, st.error()));
  }
  auto update = tx.PrepareRC("UPDATE SuricataPolicies SET Settings = ? WHERE ID = ?");
  if (!update) return util::Fail(util::Errorf(msg.prepare, update.error()));
  for (const auto& [id, text] : rows_read) {
    vxjson::JSONValue parsed;
    auto st = vxjson::Decode(text, parsed);
    // Stays null both for text that does not parse and for JSON of another kind, such as '[1]'.
    // Either one fails the cleanup with the policy's ID in the message.
    const vxjson::JSONObject* settings = st ? parsed.object_if() : nullptr;
    if (!settings)
      return util::Fail(util::Errorf("unmarshaling settings for suricata policy %d => %w", id,
                                     st ? util::Error("the settings are not a JSON object") : st.error()));
    // The remaining entries are gathered in a new object, so the one being iterated is not
    // changed.
    vxjson::JSONObject kept = vxjson::JSONObject::New();
    bool removed = false;
    for (const auto& [key, value] : *settings) {
      if (drop(key))
        removed = true;
      else
        kept.Set(key, value);
    }
    // Encoding again would change the layout of the text. Skipping the row leaves a setting such
    // as '{ "x" : 1 }' with its spaces.
    if (!removed) continue;
    vxjson::EncodeOptions opts;
    opts.trailing_newline = false;
    auto out = vxjson::Encode(vxjson::JSONValue(kept), opts);
    if (!out) return util::Fail(util::Errorf(msg.encode, id, out.error()));
    if (auto r = update->Exec({*out, id}); !r) return util::Fail(util::Errorf(msg.update, id, r.error()));
  }
  return util::Ok();
}

// A policy whose parameters include Suricata settings.
struct PolicyInfo {
  int64_t ID = 0;
  // The negation of HasSuricataRulesMgmt: 1 when that column is 0 or NULL, 0 when it is set.
  int64_t UseModifierFiles = 0;
  std::string Name;
};

// Matches keys with a dot as well as those with a dash, such as 'suricata.enable' and
// 'suricata-file-id'. Finding, reading and deleting share this pattern, so the delete covers the
// same keys that were copied.
constexpr std::string_view kSuricataKeys = "suricata%";

// The Suricata policy's file columns and the parameter each stands for.
constexpr std::pair<std::string_view, std::string_view> kFileColumns[] = {
    {"ClassificationFileID", "suricata-classification-file-id"}, {"ConfigFileID", "suricata-yaml-file-id"},
    {"ReferenceFileID", "suricata-reference-file-id"},           {"RulesFileID", "suricata-file-id"},
    {"ThresholdFileID", "suricata-threshold-file-id"},
};

// DISTINCT gives one row per policy however many of its keys match. The join leaves out parameters
// whose ParentID names no policy.
util::Result<std::vector<PolicyInfo>> FindPoliciesWithSuricata(DBAccess& tx) {
  auto rows = tx.QueryRC(
      "SELECT DISTINCT PC.ParentID, P.Name, NOT IFNULL(P.HasSuricataRulesMgmt,0) as UseModifierFiles FROM "
      "PolicyConfig as PC join Policy P on PC.ParentID = P.ID WHERE Key LIKE ?",
      {std::string(kSuricataKeys)});
  if (!rows) return util::Fail(rows.error());
  std::vector<PolicyInfo> out;
  while (rows->Next()) {
    PolicyInfo p;
    // The order is that of the select list, which differs from the order of the fields in
    // PolicyInfo.
    if (auto st = rows->Scan(p.ID, p.Name, p.UseModifierFiles); !st) return util::Fail(st.error());
    out.push_back(std::move(p));
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// Collects one policy's Suricata parameters into a JSON object, with the full parameter key as the
// object key.
util::Result<vxjson::JSONObject> GetSuricataSettingsForPolicy(DBAccess& tx, int64_t policy) {
  auto rows = tx.QueryRC("SELECT Key, Value, ValueType FROM PolicyConfig WHERE ParentID = ? AND Key LIKE ?",
                         {policy, std::string(kSuricataKeys)});
  if (!rows) return util::Fail(rows.error());
  vxjson::JSONObject settings = vxjson::JSONObject::New();
  while (rows->Next()) {
    std::string key, value;
    int64_t type = 0;
    if (auto st = rows->Scan(key, value, type); !st) return util::Fail(st.error());
    // The stored ValueType decides the JSON type, which matters later:
    // InsertAndLinkSuricataSetting accepts file IDs only as strings and the automation flag only
    // as a boolean. A value that does not fit its type fails the whole step.
    if (auto st = settings.ValueFromString(key, value, static_cast<vxjson::JSONType>(type)); !st)
      return util::Fail(st.error());
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return settings;
}

// Creates the Suricata policy for one policy and points the policy at it. File IDs move from the
// settings to columns of their own, and the rest is stored as JSON text.
util::Status InsertAndLinkSuricataSetting(DBAccess& tx, const PolicyInfo& p, const std::string& name,
                                          const vxjson::JSONObject& settings) {
  sql::Args file_ids;
  vxjson::JSONObject kept = vxjson::JSONObject::New();
  // A copy, because the file keys are removed from it while settings stays whole for the lookups
  // below.
  for (const auto& [key, value] : settings) kept.Set(key, value);
  for (const auto& [column, key] : kFileColumns) {
    // Stays empty, and is stored as NULL, unless the parameter names an existing file.
    sql::Value id;
    const vxjson::JSONValue* v = settings.Find(key);
    // Only a string that is not empty is parsed. '17' gives 17, while a missing key, a JSON
    // number, '' and 'abc' all leave the column empty without failing the step.
    auto parsed = v && v->string_if() && !v->string_if()->empty()
                      ? vxjson::ParseInt64(*v->string_if())
                      : util::Result<int64_t>(std::unexpected(util::Error("none")));
    if (parsed) {
      const int64_t n = *parsed;
      // A file that no longer exists would break the reference to File and
      // fail this step on every start; the policy then has no such file.
      auto exists = sql::QueryInteger(tx, "SELECT count(*) FROM File WHERE ID = ?", {n});
      if (!exists) return util::Fail(exists.error());
      if (*exists > 0)
        id = n;
      else
        logctl::Warnf("Suricata policy %s: %s names file %d, which does not exist; left empty", name, key, n);
    }
    // Pushed even when empty, so the five values stay in line with the five file columns of the
    // INSERT, which are in the order of kFileColumns.
    file_ids.push_back(id);
    // The key leaves the settings whether or not its value could be used.
    kept.Remove(key);
  }
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  auto text = vxjson::Encode(vxjson::JSONValue(kept), opts);
  if (!text) return util::Fail(text.error());
  // The flag is copied to its column here but also stays in the settings text;
  // CleanSuricataSettings is what takes it out. A missing value, or one that is not a boolean,
  // counts as off.
  const vxjson::JSONValue* automation = settings.Find("suricata.rules_automation");
  const bool rules_automation = automation && automation->bool_if() && *automation->bool_if();
  // The order must match the INSERT: name, settings, five file IDs, UseModifierFiles and
  // RulesAutomation, nine values for nine placeholders.
  sql::Args args = {name, *text};
  args.insert(args.end(), file_ids.begin(), file_ids.end());
  args.push_back(p.UseModifierFiles);
  args.push_back(rules_automation ? 1 : 0);
  if (auto st = StepExec(tx,
                         "INSERT INTO SuricataPolicies (Name, Settings, ClassificationFileID, ConfigFileID, "
                         "ReferenceFileID, RulesFileID, ThresholdFileID, UseModifierFiles, RulesAutomation) VALUES (?, "
                         "?, ?, ?, ?, ?, ?, ?, ?)",
                         args);
      !st)
    return st;
  int64_t id = 0;
  // The new row's ID is looked up by name, so the name has to pick out the row just inserted.
  if (auto st = tx.QueryRow("SELECT ID FROM SuricataPolicies WHERE Name = ?", {name}).Scan(id); !st) return st;
  return StepExec(tx, "UPDATE Policy set SuricataPolicyID = ? where ID = ?", {id, p.ID});
}

// The Suricata policies that have no row in the table.
util::Result<std::vector<int64_t>> PoliciesWithout(DBAccess& tx, std::string_view table) {
  // The left join gives NULL for t.ID where a policy has no row, and the WHERE keeps just those. A
  // placeholder cannot stand for a table name, so the name is formatted in; the callers pass
  // literals.
  auto rows = tx.QueryRC(util::Sprintf(
      "SELECT sp.ID FROM SuricataPolicies sp LEFT JOIN %s t ON t.SuricataPolicyID = sp.ID WHERE t.ID IS NULL", table));
  if (!rows) return util::Fail(rows.error());
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return util::Fail(st.error());
    ids.push_back(id);
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return ids;
}

}  // namespace suricata_steps

using namespace suricata_steps;

// Moves the Suricata parameters of each policy into a Suricata policy of its own, named after it:
// 'Edge' gets 'Edge_suricata'. A policy without such parameters gets none.
util::Status MovePolicySuricataSettings(DBAccess& tx) {
  auto policies = FindPoliciesWithSuricata(tx);
  if (!policies)
    return util::Fail(util::Errorf("Failed to find policies with suricata settings matching %s => %w", kSuricataKeys,
                                   policies.error()));
  for (const auto& p : *policies) {
    auto settings = GetSuricataSettingsForPolicy(tx, p.ID);
    if (!settings)
      return util::Fail(util::Errorf("Failed getting suricata settings for policy %d => %w", p.ID, settings.error()));
    const std::string name = p.Name + "_suricata";
    if (auto st = InsertAndLinkSuricataSetting(tx, p, name, *settings); !st)
      return util::Fail(
          util::Errorf("Failed to insert and link suricata settings policy %d %s => %w", p.ID, name, st.error()));
  }
  // Runs after the loop, because the loop reads these rows. One statement clears them for all
  // policies.
  if (auto st = StepExec(tx, "DELETE FROM PolicyConfig WHERE Key LIKE ?", {std::string(kSuricataKeys)}); !st)
    return util::Fail(util::Errorf("Failed removing suricata settings from PolicyConfig matching %s => %w",
                                   kSuricataKeys, util::Errorf("deleting policy suricata config: %w", st.error())));
  return util::Ok();
}

// Gives default modifier files and sources to the Suricata policies that have none. The two tables
// are checked apart, so a policy can keep its own files and still get the default sources. One row
// of its own is enough to keep a policy from getting the defaults of that kind.
util::Status FillSuricataDefaults(DBAccess& tx) {
  const auto& defaults = domain::DefaultSuricataPolicySettings();
  auto without_files = PoliciesWithout(tx, "SuricataModifierFiles");
  if (!without_files)
    return util::Fail(
        util::Errorf("Failed to fill SuricataModifierFiles %w",
                     util::Errorf("Failed to fill SuricataModifierFile defaults => %w", without_files.error())));
  // The list of policies was complete before the first insert, so each one gets the full set of
  // defaults and does not drop out after its first row.
  for (int64_t id : *without_files)
    for (const auto& f : defaults.ModifierFiles)
      if (auto st = StepExec(tx,
                             "INSERT INTO SuricataModifierFiles (SuricataPolicyID, FileID, Enabled, Name, URL, Status, "
                             "CreatedBy, UpdatedBy) VALUES (?, NULL, ?, ?, ?, ?, 'SYSTEM', 'SYSTEM')",
                             {id, f.Enabled ? 1 : 0, f.Name, f.URL, f.Status});
          !st)
        return util::Fail(util::Errorf(
            "Failed to fill SuricataModifierFiles %w",
            util::Errorf("Failed inserting SuricataModifierFile Suricata Policy %d => %w", id, st.error())));
  auto without_sources = PoliciesWithout(tx, "SuricataSources");
  if (!without_sources)
    return util::Fail(util::Errorf(
        "Failed to fill SuricataSources %w",
        util::Errorf("Failed querying for empty suricata sources to fill defaults => %w", without_sources.error())));
  for (int64_t id : *without_sources)
    for (const auto& src : defaults.Sources) {
      // The headers are stored as JSON text in one column, without a newline at the end.
      vxjson::EncodeOptions opts;
      opts.trailing_newline = false;
      auto headers = vxjson::Encode(src.Headers, opts);
      if (!headers) return util::Fail(headers.error());
      if (auto st =
              StepExec(tx,
                       "INSERT INTO SuricataSources (SuricataPolicyID, FileID, Enabled, Name, EntityType, Notes, "
                       "URL, Headers, CreatedBy, UpdatedBy) VALUES (?, NULL, ?, ?, ?, ?, ?, ?, 'SYSTEM', 'SYSTEM')",
                       {id, src.Enabled ? 1 : 0, src.Name, src.EntityType, src.Notes, src.URL, *headers});
          !st)
        return util::Fail(
            util::Errorf("Failed to fill SuricataSources %w",
                         util::Errorf("inserting default source for Suricata Policy %d => %w", id, st.error())));
    }
  return util::Ok();
}

// Removes the keys that have columns of their own. The suffix "-file-id" covers all five keys of
// kFileColumns, for example 'suricata-yaml-file-id'. The key 'suricata.enable' does not match and
// is left to CleanSuricataEnableFromSettings.
util::Status CleanSuricataSettings(DBAccess& tx) {
  return CleanSettings(
      tx, [](std::string_view key) { return key.ends_with("-file-id") || key.ends_with("suricata.rules_automation"); },
      {"creating prepare statement to cleanup suricata policies settings => %w",
       "scanning suricata policy during settings cleanup => %w",
       "marshaling clean settings for suricata policy %d => %w",
       "cleaning suricata settings update failed for suricata policy %d => %w"});
}

// Compares the whole key, so a longer key that merely ends in 'suricata.enable' is kept.
util::Status CleanSuricataEnableFromSettings(DBAccess& tx) {
  return CleanSettings(tx, [](std::string_view key) { return key == "suricata.enable"; },
                       {"creating prepare statement to cleanup suricata policies settings 'suricata.enable' => %w",
                        "scanning suricata policy during settings 'suricata.enable' cleanup => %w",
                        "marshaling clean settings after removing `suricata.enable` for suricata policy %d => %w",
                        "cleaning suricata settings `suricata.enable` update failed for suricata policy %d => %w"});
}

}  // namespace tavrin::sensordb
