// Suricata policies: named, tenant-owned Suricata content that sensor
// policies point to, with five stored configuration files, settings, the
// rule-management switches and their sources and modifier files.

#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "domain/suricata.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/suricata_internal.h"

namespace tavrin::sensordb {

namespace {

using suricata_detail::FileIDValue;
using suricata_detail::JoinIDs;

// The type under which a policy's owner is kept among the resource tenants. The join in
// kSuricataPolicyColumns spells the same text out, so the two must change together, or added
// policies would no longer be found.
constexpr std::string_view kSuricataPolicyResource = "suricata_policy";

// The inner join drops a policy that has no ResourceTenant row, so one without an owner can't be
// read. The policy's ID is cast because resource IDs are handled as text. The columns must stay in
// the order of the Scan in ScanSuricataPolicy.
constexpr std::string_view kSuricataPolicyColumns =
    "SELECT p.ID, p.Name, p.ClassificationFileID, p.ConfigFileID, p.ReferenceFileID, p.RulesFileID, "
    "p.ThresholdFileID, p.Settings, p.HomeNet, p.Description, p.RulesAutomation, p.UseModifierFiles, p.Config, "
    "rt.TenantID, p.CreatedAt, p.CreatedBy, p.UpdatedAt, p.UpdatedBy FROM SuricataPolicies p JOIN ResourceTenant rt "
    "ON rt.ResourceType = 'suricata_policy' AND rt.ResourceID = CAST(p.ID AS TEXT)";

// One row of kSuricataPolicyColumns; the switches stay as their JSON text.
util::Status ScanSuricataPolicy(sql::SQLQueryResult& r, domain::SuricataPolicy& p, std::string& config) {
  // A NULL description becomes empty text below, while the tenant is passed on as an optional.
  std::optional<std::string> description;
  std::optional<std::string> tenant;
  if (auto st = r.Scan(p.ID, p.Name, p.ClassificationFileID, p.ConfigFileID, p.ReferenceFileID, p.RulesFileID,
                       p.ThresholdFileID, p.Settings.text, p.HomeNet, description, p.RulesAutomation,
                       p.UseModifierFiles, config, tenant, p.CreatedAt, p.CreatedBy, p.UpdatedAt, p.UpdatedBy);
      !st)
    return st;
  p.Description = description.value_or("");
  p.TenantID = tenant;
  return util::Ok();
}

util::Status DecodeSwitches(domain::SuricataPolicy& p, const std::string& config) {
  // An empty column is decoded as "{}" so that it is valid JSON. The stored switches are decoded
  // first and the defaults applied after, so a caller gets a policy with both steps done.
  if (auto st = p.UnmarshalConfig(config.empty() ? "{}" : config); !st) return st;
  return p.ApplyDefaultConfig();
}

// The settings are stored as a text column, so the line end that the encoder would otherwise add
// is turned off.
util::Result<std::string> CompactSettings(const vxjson::JSONObject& o) {
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  return vxjson::Encode(vxjson::JSONValue(o), opts);
}

}  // namespace

// ---- reads

util::Result<domain::SuricataPolicy> SensorDB::getSuricataPolicy(sql::DBAccess& access, int64_t id) {
  // This form reads the policy's own row, with the default settings and switches applied, and
  // leaves ModifierFiles and Sources empty. Taking the access as a parameter lets a caller read
  // through its open transaction.
  domain::SuricataPolicy p;
  std::string config;
  sql::Row row = access.QueryRow(util::Sprintf("%s WHERE p.ID = ? LIMIT 1", kSuricataPolicyColumns), {id});
  if (auto st = ScanSuricataPolicy(row, p, config); !st)
    return util::Fail(util::Errorf("querying suricata policy ID %d: %w", id, st.error()));
  if (auto st = p.ApplyDefaultSettings(suricataDefaults().Settings); !st) return util::Fail(st.error());
  if (auto st = DecodeSwitches(p, config); !st) return util::Fail(st.error());
  return p;
}

// The full policy: the row from the form above, then its modifier files and sources. The lock must
// already be held; copying and updating call this under their write hold.
util::Result<domain::SuricataPolicy> SensorDB::getSuricataPolicy(int64_t id) {
  auto p = getSuricataPolicy(*this, id);
  if (!p) return p;
  auto files = getSuricataModifierFiles(*this, id);
  if (!files) return util::Fail(util::Errorf("retrieving modifier files for ID %d: %w", id, files.error()));
  p->ModifierFiles = std::move(*files);
  auto sources = getSuricataSources(*this, id);
  if (!sources) return util::Fail(util::Errorf("retrieving sources for ID %d: %w", id, sources.error()));
  p->Sources = std::move(*sources);
  return p;
}

util::Result<std::vector<domain::SuricataPolicy>> SensorDB::getSuricataPolicies(const domain::TenantFilter& tenant) {
  std::string query(kSuricataPolicyColumns);
  sql::Args args;
  // Without a tenant all policies are listed. With one, the list holds that tenant's policies and
  // the shared ones.
  if (tenant) {
    query += " WHERE rt.TenantID IN (?, 'shared')";
    args.emplace_back(*tenant);
  }
  auto rows = QueryRC(query, args);
  if (!rows) return util::Fail(util::Errorf("retrieving suricata policies: %w", rows.error()));
  std::vector<domain::SuricataPolicy> out;
  // The switches of out[i] wait in configs[i] until the rows are read; both lists are pushed to
  // together, so the indexes agree.
  std::vector<std::string> configs;
  while (rows->Next()) {
    domain::SuricataPolicy p;
    std::string config;
    if (auto st = ScanSuricataPolicy(*rows, p, config); !st)
      return util::Fail(util::Errorf("scanning suricata policy: %w", st.error()));
    // A list entry with no settings shows an empty object. Unlike the single read, the listing
    // does not apply the default settings.
    if (p.Settings.empty()) p.Settings.text = "{}";
    out.push_back(std::move(p));
    configs.push_back(std::move(config));
  }
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("rows error: %w", st.error()));
  // The first query is finished before the loop below sends its own queries for the files and
  // sources of each policy.
  rows->Close();
  for (size_t i = 0; i < out.size(); ++i) {
    auto& p = out[i];
    auto files = getSuricataModifierFiles(*this, p.ID);
    if (!files) return util::Fail(util::Errorf("retrieving modifier files for ID %d: %w", p.ID, files.error()));
    p.ModifierFiles = std::move(*files);
    auto sources = getSuricataSources(*this, p.ID);
    if (!sources) return util::Fail(util::Errorf("retrieving sources for ID %d: %w", p.ID, sources.error()));
    p.Sources = std::move(*sources);
    if (auto st = DecodeSwitches(p, configs[i]); !st) return util::Fail(st.error());
  }
  return out;
}

util::Result<std::vector<domain::SuricataPolicy>> SensorDB::GetSuricataPolicies(const domain::TenantFilter& tenant) {
  // The public methods take the lock and the lower-case ones expect it to be held. Code that
  // already holds it must call the lower-case form.
  ReadHold hold(lock_);
  return getSuricataPolicies(tenant);
}

util::Result<domain::SuricataPolicy> SensorDB::GetSuricataPolicy(int64_t id) {
  ReadHold hold(lock_);
  return getSuricataPolicy(id);
}

// Finds the Suricata policy for a pair of sensor policies, where the first one that names a
// Suricata policy wins. If the first has none and the second points to 3, the result is policy 3.
// It comes without its modifier files and sources, as the short form of the read is used.
util::Result<domain::SuricataPolicy> SensorDB::getSuricataPolicyFromPolicy(sql::DBAccess& access,
                                                                           int64_t first_policy_id,
                                                                           int64_t second_policy_id) {
  std::optional<int64_t> suricata;
  for (int64_t policy : {first_policy_id, second_policy_id}) {
    // An ID of 0 means that no policy is given and is skipped. An ID that is given but not found
    // is an error and does not fall through to the second.
    if (suricata || policy == 0) continue;
    auto st = access.QueryRow("SELECT SuricataPolicyID from Policy WHERE ID = ?", {policy}).Scan(suricata);
    if (!st) return util::Fail(util::Errorf("retrieving suricata policy from policy ID %d: %w", policy, st.error()));
  }
  // Neither policy names one. The plain ErrNoRows lets a caller tell this from a failed query.
  if (!suricata) return util::Fail(sql::ErrNoRows);
  auto p = getSuricataPolicy(access, *suricata);
  if (!p) return util::Fail(util::Errorf("retrieving suricata policy %d: %w", *suricata, p.error()));
  return p;
}

// ---- in use

util::Result<bool> SensorDB::suricataPolicyInUse(int64_t id) {
  int64_t policy = 0;
  auto st = QueryRow("SELECT ID from Policy where SuricataPolicyID = ? LIMIT 1;", {id}).Scan(policy);
  if (st) return true;
  // No row is the answer "not in use". Any other error is passed on, because reading it as "no"
  // would let a delete go ahead without an answer.
  if (st.error().Is(sql::ErrNoRows)) return false;
  return util::Fail(util::Errorf("querying in-use failed for suricata policy %d => %w", id, st.error()));
}

util::Result<bool> SensorDB::SuricataPolicyInUse(int64_t id) {
  ReadHold hold(lock_);
  return suricataPolicyInUse(id);
}

// Turns the answer into a status for the deletes: in use is a failure of its own kind, naming the
// policy, and a failed look-up is a failure too.
util::Status SensorDB::checkSuricataPolicyInUse(int64_t id) {
  auto used = suricataPolicyInUse(id);
  if (!used) return util::Fail(util::Errorf("unable to check if suricata policy %d was in use => %w", id, used.error()));
  if (*used) return util::Fail(domain::NewResourceInUseError("SuricataPolicy", std::to_string(id)));
  return util::Ok();
}

// ---- add and copy

util::Status SensorDB::addSuricataPolicy(domain::SuricataPolicy& policy, const std::string& user) {
  // The work is done on a copy, which replaces the caller's policy after the commit. A failed add
  // leaves the caller's record without an ID or defaults from the attempt.
  domain::SuricataPolicy p = policy;
  // Checked before the transaction, as the tenant is dereferenced inside it and a policy without
  // an owner row could not be read back.
  if (!p.TenantID) return util::Fail(util::Error("tenant id is required"));
  p.CreatedBy = p.UpdatedBy = user;
  auto st = runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    // Defaults are applied before the insert, so the stored row holds them and the caller gets the
    // same values back.
    if (auto st = p.ApplyDefaultSettings(suricataDefaults().Settings); !st) return st;
    if (auto st = p.ApplyDefaultConfig(); !st) return st;
    auto config = p.Config.Marshal();
    if (!config) return util::Fail(config.error());
    auto r = tx.ExecRC(
        "INSERT INTO SuricataPolicies (Name, ClassificationFileID, ConfigFileID, ReferenceFileID, RulesFileID, "
        "ThresholdFileID, Settings, HomeNet, RulesAutomation, UseModifierFiles, Description, Config, CreatedBy, "
        "UpdatedBy) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {p.Name, FileIDValue(p.ClassificationFileID), FileIDValue(p.ConfigFileID), FileIDValue(p.ReferenceFileID),
         FileIDValue(p.RulesFileID), FileIDValue(p.ThresholdFileID), p.Settings.text, p.HomeNet, p.RulesAutomation,
         p.UseModifierFiles, p.Description, *config, user, user});
    if (!r)
      return util::Fail(
          util::Errorf("adding suricata policy: %w", NameTakenError(r.error(), util::Sprintf("suricata policy %q", p.Name))));
    auto id = r->LastInsertId();
    if (!id) return util::Fail(util::Errorf("retrieving last insert ID: %w", id.error()));
    // The row has to be inserted first, since the modifier files, sources and owner row below all
    // refer to its new ID.
    p.ID = *id;
    hydrateModifierFiles(p);
    if (auto st = addSuricataModifierFiles(tx, p.ID, p.ModifierFiles, user); !st)
      return util::Fail(util::Errorf("adding suricata modifier files: %w", st.error()));
    // A policy given without sources gets the default ones; a list with at least one source is
    // taken as it is.
    if (p.Sources.empty()) p.Sources = suricataDefaults().Sources;
    if (auto st = addSuricataSources(tx, p.ID, p.Sources, user); !st)
      return util::Fail(util::Errorf("adding suricata sources: %w", st.error()));
    // The files the new rows refer to, read back through the transaction.
    auto refs = getSuricataPolicyInternalResources(tx, std::to_string(p.ID));
    if (!refs) return util::Fail(refs.error());
    // The conflict check needs the references from the rows just written, so it comes after the
    // inserts. A conflict returns before the commit, and none of those rows is kept.
    if (auto st = checkResourceTenantHasConflict(tx, *p.TenantID, *refs, {}); !st) return st;
    if (auto st = addResourceTenant(std::string(kSuricataPolicyResource), std::to_string(p.ID), *p.TenantID, tx); !st)
      return st;
    if (auto st = mirrorSuricataFiles(tx, p); !st) return util::Fail(util::Errorf("mirror suricata files: %w", st.error()));
    return tx.CommitRC();
  });
  if (!st) return st;
  // A file ID given as 0 is returned as unset, so the caller sees one form for "no file".
  for (auto* id : {&p.ClassificationFileID, &p.ConfigFileID, &p.ReferenceFileID, &p.RulesFileID, &p.ThresholdFileID})
    if (*id && **id == 0) id->reset();
  policy = std::move(p);
  return util::Ok();
}

util::Status SensorDB::AddSuricataPolicy(domain::SuricataPolicy& policy) {
  WriteHold hold(lock_);
  // The creator named in the policy becomes both creator and last editor.
  return addSuricataPolicy(policy, policy.CreatedBy);
}

util::Result<domain::SuricataPolicy> SensorDB::copySuricataPolicy(int64_t id,
                                                                  const domain::CopySuricataPolicyParams& params,
                                                                  const std::string& user) {
  // The full read is needed here: the copy takes its modifier files and sources from this record.
  auto source = getSuricataPolicy(id);
  if (!source) return util::Fail(util::Errorf("failed to get suricata policy %d => %w", id, source.error()));
  domain::SuricataPolicy copy = *source;
  // Without a name in the parameters, a policy called "edge" is copied as "edge-copy". An empty
  // description or an unset tenant keeps the value of the source.
  copy.Name = params.Name.empty() ? util::Sprintf("%s-copy", source->Name) : params.Name;
  if (!params.Description.empty()) copy.Description = params.Description;
  if (params.TenantID) copy.TenantID = params.TenantID;
  // This commits on its own, so the new policy exists before its rules are copied. That is why the
  // failures further down have to delete it.
  if (auto st = addSuricataPolicy(copy, user); !st)
    return util::Fail(util::Errorf("cloning suricata policy %d failed creating => %w", id, st.error()));
  // With modifier files in use the copy is complete here; the stored rules and the single
  // modifiers are not carried over.
  if (copy.UseModifierFiles) return copy;

  // From here a failure leaves no half copy holding the name.
  enum class Step { Begin, Rules, Modifiers, Commit } step = Step::Begin;
  auto st = runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    // The step is set before each statement, so that after a failure the code below knows which
    // part broke and can word the error for it.
    step = Step::Rules;
    // The rules keep the times of the originals, but the user who copies becomes creator and
    // editor. Reading them ordered by ID keeps their order in the copy.
    if (auto r = tx.ExecRC(
            "INSERT INTO SuricataRules (SuricataPolicyID, Action, Protocol, SrcAddress, SrcPort, Direction, "
            "DestAddress, DestPort, Options, Classtype, Disabled, Filename, Message, RawRule, Revision, SID, CreatedAt, "
            "UpdatedAt, CreatedBy, UpdatedBy) SELECT ?, Action, Protocol, SrcAddress, SrcPort, Direction, "
            "DestAddress, DestPort, Options, Classtype, Disabled, Filename, Message, RawRule, Revision, SID, CreatedAt, "
            "UpdatedAt, ?, ? FROM SuricataRules WHERE SuricataPolicyID = ? ORDER BY ID",
            {copy.ID, user, user, id});
        !r)
      return util::Fail(r.error());
    step = Step::Modifiers;
    // The times are not in this column list, so unlike the rules the copied modifiers do not take
    // over those of the originals. The order by ID matters, because modifiers are listed by ID.
    if (auto r = tx.ExecRC(
            "INSERT INTO SuricataModifiers (SuricataPolicyID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue, "
            "Comment, CreatedBy, UpdatedBy) SELECT ?, Action, MatchKey, MatchValue, ChangeKey, ChangeValue, Comment, "
            "?, ? FROM SuricataModifiers WHERE SuricataPolicyID = ? ORDER BY ID",
            {copy.ID, user, user, id});
        !r)
      return util::Fail(r.error());
    step = Step::Commit;
    if (auto c = tx.CommitRC(); !c) return util::Fail(util::Errorf("committing transaction: %w", c.error()));
    return util::Ok();
  });
  if (st) return copy;
  // The second transaction is over (rolled back) before the copy goes.
  auto cleanup = deleteSuricataPolicy(copy.ID);
  switch (step) {
    case Step::Rules:
      // When the cleanup fails as well, its error is the one that is wrapped and can be tested
      // for; the original failure is added as text.
      if (!cleanup)
        return util::Fail(util::Errorf("failed cleanup on srm clone for %d %w: %v", id, cleanup.error(), st.error()));
      return util::Fail(util::Errorf("unable to clone srm for %d: %w", id, st.error()));
    case Step::Modifiers:
      if (!cleanup)
        return util::Fail(util::Errorf("failed cleanup during suricata modifiers for srm clone for %d %w: %v", id,
                                       cleanup.error(), st.error()));
      return util::Fail(util::Errorf("unable to clone srm modifiers for %d: %w", id, st.error()));
    // Failures to begin or commit get no wording of their own. They leave the switch, where a
    // failed cleanup is logged and the original error returned.
    case Step::Begin:
    case Step::Commit: break;
  }
  if (!cleanup) logctl::Errorf("deleting the unfinished copy %d of suricata policy %d: %v", copy.ID, id, cleanup.error());
  return util::Fail(st.error());
}

util::Result<domain::SuricataPolicy> SensorDB::CopySuricataPolicy(int64_t id,
                                                                  const domain::CopySuricataPolicyParams& params,
                                                                  const std::string& user) {
  WriteHold hold(lock_);
  return copySuricataPolicy(id, params, user);
}

// ---- update

util::Status SensorDB::updateSuricataPolicy(sql::SmarterTx& tx, domain::SuricataPolicy& p) {
  // Read before anything is written, so this is the old state. The settings and switches are
  // merged into it, and its sources are handed to updateSuricataSources. It also makes an unknown
  // ID fail here.
  auto stored = getSuricataPolicy(p.ID);
  if (!stored) return util::Fail(stored.error());

  auto settings = stored->UnmarshalSettings();
  if (!settings) return util::Fail(settings.error());
  auto given = p.UnmarshalSettings();
  if (!given) return util::Fail(given.error());
  // The given settings are laid over the stored ones. Stored {"a":1,"b":2} with the given {"b":3}
  // becomes {"a":1,"b":3}, so leaving a key out keeps it and does not remove it.
  for (const auto& [key, value] : *given) settings->Set(key, value);
  auto text = CompactSettings(*settings);
  if (!text) return util::Fail(util::Errorf("marshalling settings: %w", text.error()));
  p.Settings.text = std::move(*text);

  auto patched = domain::PatchSuricataConfig(stored->Config, p.Config);
  if (!patched) return util::Fail(util::Errorf("patching suricata config: %w", patched.error()));
  // The patch gives two results: the merged switches, kept in the record, and their text, which
  // goes into the Config column below.
  p.Config = patched->first;

  // A policy with no sources at all counts as having none enabled.
  const bool any_enabled =
      std::any_of(p.Sources.begin(), p.Sources.end(), [](const domain::SuricataSource& s) { return s.Enabled; });
  // With automation on and no source enabled, the rules file is detached from the policy. Without
  // automation it stays, whatever the sources say.
  if (p.RulesAutomation && !any_enabled && p.RulesFileID) {
    logctl::Debugf("removing 'suricata.rules' file from srm based suricata policy %d due to disabled sources", p.ID);
    p.RulesFileID.reset();
  }
  if (auto r = tx.ExecRC(
          "UPDATE SuricataPolicies SET Name=?, Settings=?, HomeNet=?, ClassificationFileID=?, ConfigFileID=?, "
          "ReferenceFileID=?, RulesFileID=?, ThresholdFileID=?, Description=?, Config=?, UseModifierFiles=?, "
          "RulesAutomation=?, UpdatedBy=? WHERE ID=?",
          {p.Name, p.Settings.text, p.HomeNet, FileIDValue(p.ClassificationFileID), FileIDValue(p.ConfigFileID),
           FileIDValue(p.ReferenceFileID), FileIDValue(p.RulesFileID), FileIDValue(p.ThresholdFileID), p.Description,
           patched->second, p.UseModifierFiles, p.RulesAutomation, p.UpdatedBy, p.ID});
      !r)
    return util::Fail(util::Errorf("updating suricata policy %d: %w", p.ID,
                                   NameTakenError(r.error(), util::Sprintf("suricata policy %q", p.Name))));

  hydrateModifierFiles(p);
  for (auto& f : p.ModifierFiles) {
    f.UpdatedBy = p.UpdatedBy;
    // The creator is filled in just where it is empty, so entries that already have one keep it.
    // The sources below are treated alike.
    if (f.CreatedBy.empty()) f.CreatedBy = p.UpdatedBy;
  }
  if (auto st = updateSuricataModifierFiles(tx, p.ID, p.ModifierFiles); !st)
    return util::Fail(util::Errorf("updating suricata modifier files for policy %d: %w", p.ID, st.error()));
  for (auto& s : p.Sources) {
    s.UpdatedBy = p.UpdatedBy;
    if (s.CreatedBy.empty()) s.CreatedBy = p.UpdatedBy;
  }
  if (auto st = updateSuricataSources(tx, p.ID, p.Sources, stored->Sources); !st)
    return util::Fail(util::Errorf("updating suricata sources for policy %d: %w", p.ID, st.error()));

  if (auto st = promoteResourceToShared(tx, std::string(kSuricataPolicyResource), std::to_string(p.ID), p.TenantID);
      !st)
    return st;
  if (auto st = mirrorSuricataFiles(tx, p); !st)
    return util::Fail(util::Errorf("mirror suricata files failed during update: %w", st.error()));
  return util::Ok();
}

// Changes the rules file alone and leaves the settings, sources and editor as they are. Here a
// missing policy is an error: no changed row is reported as ErrNoRows.
util::Status SensorDB::SetSuricataPolicyRulesFile(int64_t id, int64_t file_id) {
  WriteHold hold(lock_);
  auto r = ExecRC("UPDATE SuricataPolicies SET RulesFileID = ? WHERE ID = ?", {file_id, id});
  if (!r) return util::Fail(util::Errorf("updating suricata policy %d: %w", id, r.error()));
  if (r->rows_affected == 0) return util::Fail(util::Errorf("suricata policy %d: %w", id, sql::ErrNoRows));
  return util::Ok();
}

util::Status SensorDB::UpdateSuricataPolicy(const domain::SuricataPolicy& policy) {
  WriteHold hold(lock_);
  // A copy, because updateSuricataPolicy writes the merged settings and switches into the record
  // it is given, and may clear its rules file. The caller does not get these values back.
  domain::SuricataPolicy p = policy;
  return runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    if (auto st = updateSuricataPolicy(tx, p); !st) return st;
    // updateSuricataPolicy leaves the commit to its caller, so an error from it ends the
    // transaction without one.
    return tx.CommitRC();
  });
}

// ---- delete

util::Status SensorDB::deleteSuricataPolicy(int64_t id) {
  return runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    // A policy that a sensor policy still points to is refused before anything is deleted.
    if (auto st = checkSuricataPolicyInUse(id); !st) return st;
    if (auto r = tx.ExecRC("DELETE FROM SuricataPolicies WHERE ID = ?", {id}); !r)
      return util::Fail(util::Errorf("deleting suricata policy %d: %w", id, r.error()));
    if (auto st = deleteResourceTenant(std::string(kSuricataPolicyResource), std::to_string(id), tx); !st)
      return util::Fail(util::Errorf("deleting suricata policy %d: %w", id, st.error()));
    if (auto c = tx.CommitRC(); !c) return util::Fail(util::Errorf("committing transaction: %w", c.error()));
    return util::Ok();
  });
}

util::Status SensorDB::DeleteSuricataPolicy(int64_t id) {
  WriteHold hold(lock_);
  return deleteSuricataPolicy(id);
}

// Deletes all of the policies or none. With the IDs 4 and 7, where 7 is in use, the owner row of 4
// is already gone when the check of 7 fails, and the rollback restores it.
util::Status SensorDB::deleteSuricataPolicies(const domain::IDList& ids) {
  if (ids.empty()) return util::Ok();
  return runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    for (int64_t id : ids) {
      if (auto st = checkSuricataPolicyInUse(id); !st) return st;
      if (auto st = deleteResourceTenant(std::string(kSuricataPolicyResource), std::to_string(id), tx); !st)
        return util::Fail(util::Errorf("deleting suricata policy %d: %w", id, st.error()));
    }
    // The policies go in one statement after the loop, once each of them has passed its check.
    if (auto r = tx.ExecRC(util::Sprintf("DELETE FROM SuricataPolicies WHERE ID IN (%s)", JoinIDs(ids))); !r)
      return util::Fail(util::Errorf("deleting suricata policies %v: %w", ids, r.error()));
    if (auto c = tx.CommitRC(); !c) return util::Fail(util::Errorf("committing transaction: %w", c.error()));
    return util::Ok();
  });
}

util::Status SensorDB::DeleteSuricataPolicies(const domain::IDList& ids) {
  WriteHold hold(lock_);
  return deleteSuricataPolicies(ids);
}

}  // namespace tavrin::sensordb
