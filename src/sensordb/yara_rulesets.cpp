// YARA rule sets: the unit a policy assigns, linking any number of YARA
// sources whose enabled files are built into one archive that the rule set
// then points at. A rule set and what it links follow the tenancy rule: its
// own tenant's or "shared" resources only.

#include "domain/errors.h"
#include "domain/yara.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The type under which a rule set's tenant row is stored. YaraRulesetFrom spells the same text out
// in its SQL, so the two must change together.
constexpr std::string_view kYaraRulesetResource = "yara_ruleset";

// ScanYaraRuleset reads these by position, so a column added, removed or moved here needs the same
// change in both of its Scan calls.
constexpr std::string_view kYaraRulesetColumnNames[] = {"ID",        "Name",      "Description", "FileID",
                                                        "CreatedBy", "CreatedAt", "UpdatedBy",   "UpdatedAt"};

// The inner join leaves out a rule set that has no tenant row, in lists and counts alike. Tenant
// rows hold resource IDs as text, hence the cast. Callers refer to the joined row as "rt", and the
// alias goes into the SQL as it is, so it must be a fixed name from the code.
std::string YaraRulesetFrom(std::string_view alias) {
  return util::Sprintf(
      " FROM YaraRuleset %s JOIN ResourceTenant rt ON rt.ResourceType = 'yara_ruleset' AND rt.ResourceID = "
      "CAST(%s.ID AS TEXT)",
      alias, alias);
}

// "SELECT" of the rule set's columns behind the alias, then (joining its
// tenant row) the tenant.
std::string YaraRulesetSelect(std::string_view alias, bool with_tenant) {
  // For the alias "yr" the loop gives "yr.ID, yr.Name, ..., yr.UpdatedAt, ", and the resize below
  // cuts the two characters of the last separator.
  std::string out = "SELECT ";
  for (std::string_view column : kYaraRulesetColumnNames) out += util::Sprintf("%s.%s, ", alias, column);
  out.resize(out.size() - 2);
  if (!with_tenant) return out + util::Sprintf(" FROM YaraRuleset %s", alias);
  // The tenant comes after the eight columns because ScanYaraRuleset takes it as the ninth value.
  return out + ", rt.TenantID" + YaraRulesetFrom(alias);
}

// The rule set's columns; the tenant follows when the read joins it.
util::Status ScanYaraRuleset(sql::SQLQueryResult& row, domain::YaraRuleset& r, bool with_tenant) {
  // The column can be NULL, which a plain string could not tell apart from a value. Reading it as
  // an optional lets NULL become an empty description below.
  std::optional<std::string> description;
  util::Status st =
      with_tenant ? row.Scan(r.ID, r.Name, description, r.FileID, r.CreatedBy, r.CreatedAt, r.UpdatedBy, r.UpdatedAt,
                             r.TenantID)
                  : row.Scan(r.ID, r.Name, description, r.FileID, r.CreatedBy, r.CreatedAt, r.UpdatedBy, r.UpdatedAt);
  if (!st) return st;
  r.Description = description.value_or("");
  return util::Ok();
}

// A rule set read with its tenant.
util::Status ScanYaraRulesetWithTenant(sql::SQLQueryResult& row, domain::YaraRuleset& r) {
  // Fixes the flag so that the function has the two-parameter form CollectRowsWithContext is
  // given. It fits only queries built with the tenant column, since it reads nine values.
  return ScanYaraRuleset(row, r, true);
}

// The one condition of the list and its count.
std::string yaraRulesetBuildWhere(const domain::TenantFilter& tenant, const std::optional<std::string>& search,
                                  sql::Args& args) {
  // The names "yr" and "rt" are fixed here, so the query in front must use them. Values for the
  // placeholders are added to args, which is why this has to run before a later clause adds its
  // own.
  return ListWhere(tenant, "rt.TenantID", search, {"yr.Name", "yr.Description"}, args);
}

// Whether the single-row query finds a row.
util::Result<bool> AnyRow(sql::DBAccess& access, std::string_view query, int64_t id) {
  // The scanned value is not used; what counts is whether the scan finds a row. No row means
  // false, while any other error stays a failure, so a broken query is never taken for "not in
  // use". The query must select a single integer and take one ID.
  int64_t found = 0;
  auto st = access.QueryRow(query, {id}).Scan(found);
  if (st) return true;
  if (st.error().Is(sql::ErrNoRows)) return false;
  return util::Fail(st.error());
}

// The database's failure with the step that failed, on two lines, both
// reachable by identity.
util::Error FailedStep(const util::Error& db_error, const std::string& step) {
  return util::Error::WithCauses(db_error.Message() + "\n" + step, {db_error, util::Error(step)});
}

// "(?, ?), (?, ?)" for the rule set paired with every source.
std::string LinkValues(int64_t ruleset_id, const domain::IDList& source_ids, sql::Args& args) {
  // Rule set 7 with sources 3 and 5 gives "(?, ?), (?, ?)" and the arguments 7, 3, 7, 5. An empty
  // list gives an empty string, which cannot follow VALUES, so the caller has to refuse it first.
  std::string out;
  for (int64_t source : source_ids) {
    out += out.empty() ? "(?, ?)" : ", (?, ?)";
    args.emplace_back(ruleset_id);
    args.emplace_back(source);
  }
  return out;
}

// Sources are named by the resource type "yara", not by a type modelled on "yara_ruleset", and
// their IDs are passed as text.
std::vector<domain::ResourceTypeID> SourceResources(const domain::IDList& source_ids) {
  std::vector<domain::ResourceTypeID> out;
  for (int64_t id : source_ids) out.push_back({"yara", std::to_string(id)});
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reads

util::Result<domain::YaraRuleset> getYaraRuleset(sql::DBAccess& access, int64_t id) {
  // Reads the row without the tenant join and looks the tenant up separately. A missing rule set
  // thus gives ErrNotFound, which callers can test for, while a failed tenant lookup comes back as
  // its own error. Given a transaction as access, it sees that transaction's changes.
  domain::YaraRuleset r;
  sql::Row row = access.QueryRow(YaraRulesetSelect("yr", false) + " WHERE yr.ID = ?", {id});
  if (auto st = ScanYaraRuleset(row, r, false); !st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    return util::Fail(util::Errorf("querying yara ruleset %d: %w", id, st.error()));
  }
  auto tenant = getResourceTenantID(access, std::string(kYaraRulesetResource), std::to_string(id));
  if (!tenant) return util::Fail(tenant.error());
  r.TenantID = *tenant;
  return r;
}

// The query grows in the order condition, sorting, page, and args must follow the order of the
// placeholders in it. Without a requested order no ORDER BY is added, so the sequence of rows is
// left to the database.
util::Result<std::vector<domain::YaraRuleset>> getYaraRulesets(sql::DBAccess& access,
                                                               const domain::TenantFilter& tenant,
                                                               const std::optional<std::string>& search,
                                                               const std::optional<domain::YaraRulesetOrder>& order,
                                                               const std::optional<domain::Pagination>& pagination) {
  sql::Args args;
  std::string query = YaraRulesetSelect("yr", true) + yaraRulesetBuildWhere(tenant, search, args);
  if (order) {
    // The pairs limit sorting to these columns and tie each to its field of the request, so no
    // column name comes from the caller. An error here ends the call before the query is run.
    auto by = OrderByClause({{"yr.Name", order->Name},
                             {"yr.Description", order->Description},
                             {"yr.CreatedAt", order->CreatedAt},
                             {"yr.CreatedBy", order->CreatedBy},
                             {"yr.UpdatedAt", order->UpdatedAt},
                             {"yr.UpdatedBy", order->UpdatedBy}});
    if (!by) return util::Fail(by.error());
    query += *by;
  }
  // The page's values must come after those of the condition, because its placeholders stand last
  // in the query.
  query += PageClause(pagination, args);
  return CollectRowsWithContext<domain::YaraRuleset>(access, query, args, ScanYaraRulesetWithTenant,
                                                     "querying yara rulesets", "scanning yara rulesets");
}

// Uses the same join and condition as getYaraRulesets, so the number is the total that the list
// would have without a page. A change to one filter must reach both.
util::Result<int64_t> countYaraRulesets(sql::DBAccess& access, const domain::TenantFilter& tenant,
                                        const std::optional<std::string>& search) {
  sql::Args args;
  const std::string query = "SELECT count(*)" + YaraRulesetFrom("yr") + yaraRulesetBuildWhere(tenant, search, args);
  int64_t n = 0;
  sql::Row row = access.QueryRow(query, args);
  // Checked before the scan so that a query that failed to run is reported apart from a value that
  // could not be read.
  if (auto st = row.Err(); !st) return util::Fail(util::Errorf("querying count yara rulesets %w", st.error()));
  if (auto st = row.Scan(n); !st) return util::Fail(util::Errorf("scanning count yara rulesets %w", st.error()));
  return n;
}

// Returns linked sources in the order of their link rows. Disabled sources and those without a
// file are included, so BuildYaraRulesetProcessingJobs filters them itself. Its jobs and the links
// made by copyYaraRuleset follow this order.
util::Result<std::vector<domain::YaraSource>> getYaraRulesetSources(sql::DBAccess& access, int64_t ruleset_id) {
  return CollectRowsWithContext<domain::YaraSource>(
      access,
      yaraSourceSelect("YS") +
          " JOIN YaraRuleset_YaraSource l ON l.YaraSourceID = YS.ID WHERE l.YaraRulesetID = ? ORDER BY l.ID",
      {ruleset_id}, ScanYaraSource, util::Sprintf("querying yara ruleset %d associations", ruleset_id),
      util::Sprintf("scanning yara ruleset %d association", ruleset_id));
}

// The same link table read from the source's side. The select already brings in the tenant join,
// so the link join is added after it, and a rule set without a tenant row is left out.
util::Result<std::vector<domain::YaraRuleset>> getYaraSourceRulesets(sql::DBAccess& access, int64_t source_id) {
  return CollectRowsWithContext<domain::YaraRuleset>(
      access,
      YaraRulesetSelect("YR", true) +
          " JOIN YaraRuleset_YaraSource l ON l.YaraRulesetID = YR.ID WHERE l.YaraSourceID = ? ORDER BY l.ID",
      {source_id}, ScanYaraRulesetWithTenant, util::Sprintf("querying yara source %d associations", source_id),
      util::Sprintf("scanning yara source %d association", source_id));
}

// A rule set is in use when at least one policy points at it; one row is enough to know. Its
// linked sources play no part. The delete methods call this with their transaction, so check and
// removal work on the same state.
util::Result<bool> checkYaraRulesetInUse(sql::DBAccess& access, int64_t id) {
  auto used = AnyRow(access, "SELECT ID from Policy where YaraRulesetID = ? LIMIT 1", id);
  if (!used) return util::Fail(util::Errorf("querying in-use failed for yara ruleset %d => %w", id, used.error()));
  return used;
}

// Any link counts, whether or not the source is enabled and whether or not a policy assigns the
// linking rule set.
util::Result<bool> checkYaraSourceInUse(sql::DBAccess& access, int64_t id) {
  auto used = AnyRow(access, "SELECT ID from YaraRuleset_YaraSource where YaraSourceID = ? LIMIT 1", id);
  if (!used) return util::Fail(util::Errorf("querying in-use failed for yara source %d => %w", id, used.error()));
  return used;
}

// A rule set no policy assigns gives an empty list, not an error.
util::Result<domain::IDList> getSensorPolicyIDsFromYaraRuleset(sql::DBAccess& access, int64_t ruleset_id) {
  auto rows = access.QueryRC("SELECT ID from Policy where YaraRulesetID = ?", {ruleset_id});
  if (!rows)
    return util::Fail(
        util::Errorf("unable to get sensor policy ids for yara ruleset %d: %w", ruleset_id, rows.error()));
  domain::IDList out;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st)
      return util::Fail(
          util::Errorf("unable to scan sensor policy ids for yara ruleset %d: %w", ruleset_id, st.error()));
    out.push_back(id);
  }
  // The loop also ends when reading fails, so this check is what tells a complete list from one
  // cut short.
  if (auto st = rows->Err(); !st)
    return util::Fail(util::Errorf("unable to get sensor policy ids for yara ruleset %d: %w", ruleset_id, st.error()));
  return out;
}

// The first policy takes precedence, and the second is asked only if the first is 0 or has no rule
// set. With policies 12 and 30, where 12 holds NULL and 30 holds rule set 4, the result is rule
// set 4; if 12 held 9, policy 30 would not be queried. A nonzero ID without a policy row is an
// error and does not fall through to the second.
util::Result<domain::YaraRuleset> getYaraRulesetFromPolicy(sql::DBAccess& access, int64_t first_policy_id,
                                                           int64_t second_policy_id) {
  std::optional<int64_t> ruleset;
  for (int64_t policy : {first_policy_id, second_policy_id}) {
    if (ruleset || policy == 0) continue;
    if (auto st = access.QueryRow("SELECT YaraRulesetID FROM Policy WHERE ID = ?", {policy}).Scan(ruleset); !st)
      return util::Fail(util::Errorf("retrieving yara ruleset from policy ID %d: %w", policy, st.error()));
  }
  // No rule set on either policy gives ErrNoRows, whereas a rule set ID whose row is gone gives
  // ErrNotFound from the read below.
  if (!ruleset) return util::Fail(sql::ErrNoRows);
  return getYaraRuleset(access, *ruleset);
}

// ---------------------------------------------------------------------------
// Changes under the caller's write lock, each in a transaction of its own

util::Status SensorDB::addYaraRuleset(domain::YaraRuleset& ruleset) {
  // Inserts the row, checks the archive's tenant and writes the tenant row in one transaction. A
  // failing step returns before the commit, so a rule set is not stored without its tenant.
  const std::string tenant = ruleset.TenantID.value_or("");
  // An ID of zero or less counts as no file and is stored as NULL, the same as an unset one.
  const bool has_file = ruleset.FileID && *ruleset.FileID > 0;
  int64_t id = 0;
  auto st = RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // The creator is also written as the first updater; the UpdatedBy of the passed rule set is
    // not used.
    auto r =
        tx.ExecRC("INSERT INTO YaraRuleset (Name, Description, FileID, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?, ?)",
                  {ruleset.Name, ruleset.Description, has_file ? sql::Value(*ruleset.FileID) : sql::Value(),
                   ruleset.CreatedBy, ruleset.CreatedBy});
    if (!r) return util::Fail(FailedStep(r.error(), util::Sprintf("adding yara ruleset %q failed)", ruleset.Name)));
    auto last = r->LastInsertId();
    if (!last) return util::Fail(FailedStep(last.error(), "retrieving last insert ID"));
    id = *last;
    // Unlike a new source, a new rule set never changes its archive's
    // tenant: the archive must already be one it may use.
    if (has_file)
      if (auto c = checkResourceTenantHasConflict(tx, tenant, {{"file", std::to_string(*ruleset.FileID)}}, {}); !c)
        return c;
    // The lists join on this row, so a rule set without it would not appear in them.
    if (auto t = addResourceTenant(std::string(kYaraRulesetResource), std::to_string(id), tenant, tx); !t) return t;
    tx.Commit();
    return util::Ok();
  });
  if (!st) return st;
  // Set only once the transaction has succeeded, so after a failed add the caller's object still
  // has the ID it came with.
  ruleset.ID = id;
  return util::Ok();
}

// Stores the original's fields under the new name, tenant and user, then links the same sources.
// The file ID is carried over, so the copy points at the original's archive at first, provided the
// tenant check in addYaraRuleset accepts it. Adding and linking are separate transactions, so a
// late failure needs the explicit removal below.
util::Result<domain::YaraRuleset> SensorDB::copyYaraRuleset(const domain::CopyParams& params) {
  auto original = getYaraRuleset(*this, params.PrimaryKey);
  if (!original) return util::Fail(original.error());
  domain::YaraRuleset copy = *original;
  copy.ID = 0;
  copy.Name = params.NewName;
  copy.TenantID = params.TenantID;
  copy.CreatedBy = copy.UpdatedBy = params.User;
  if (auto st = addYaraRuleset(copy); !st) return util::Fail(st.error());

  // From here on a failure takes the new rule set away again, so a copy
  // reported as failed leaves nothing behind.
  auto abandon = [&](const util::Error& e) -> util::Result<domain::YaraRuleset> {
    if (auto d = deleteYaraRuleset(copy.ID); !d)
      logctl::Errorf("copying yara ruleset %d: removing the incomplete copy %d failed: %v", params.PrimaryKey, copy.ID,
                     d.error());
    return util::Fail(e);
  };
  auto sources = getYaraRulesetSources(*this, params.PrimaryKey);
  if (!sources) return abandon(sources.error());
  // A rule set without sources is a valid original, but associateYaraRulesetToSources refuses an
  // empty list, so the step is left out.
  if (!sources->empty()) {
    domain::IDList ids;
    for (const auto& s : *sources) ids.push_back(s.ID);
    // This also checks the sources against the copy's tenant, so copying to another tenant fails
    // if a linked source conflicts with it.
    if (auto st = associateYaraRulesetToSources(copy.ID, ids); !st) return abandon(st.error());
  }
  // The stored row, with the copy's own times.
  auto stored = getYaraRuleset(*this, copy.ID);
  if (!stored) return abandon(stored.error());
  return stored;
}

// With with_file set, FileID is written even when unset, which clears the archive; the job builder
// relies on this to empty a rule set. Without it the stored file stays and the passed FileID is
// ignored. The row is updated before the tenancy step, in the same transaction, so that the step
// works on the new file. CreatedBy and CreatedAt are not touched.
util::Status SensorDB::updateYaraRuleset(const domain::YaraRuleset& ruleset, bool with_file) {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    const bool has_file = ruleset.FileID && *ruleset.FileID > 0;
    auto r = with_file ? tx.ExecRC("UPDATE YaraRuleset SET Name=?, Description=?, FileID=?, UpdatedBy=?, "
                                   "UpdatedAt=CURRENT_TIMESTAMP WHERE ID=?",
                                   {ruleset.Name, ruleset.Description,
                                    has_file ? sql::Value(*ruleset.FileID) : sql::Value(), ruleset.UpdatedBy,
                                    ruleset.ID})
                       : tx.ExecRC("UPDATE YaraRuleset SET Name=?, Description=?, UpdatedBy=?, "
                                   "UpdatedAt=CURRENT_TIMESTAMP WHERE ID=?",
                                   {ruleset.Name, ruleset.Description, ruleset.UpdatedBy, ruleset.ID});
    if (!r) return util::Fail(util::Errorf("updating yara ruleset %d: %w", ruleset.ID, r.error()));
    // Checks the new archive and the linked sources against the tenant, or
    // carries them along to "shared".
    if (auto st = promoteResourceToShared(tx, std::string(kYaraRulesetResource), std::to_string(ruleset.ID),
                                          ruleset.TenantID);
        !st)
      return st;
    tx.Commit();
    return util::Ok();
  });
}

// Refuses a rule set that a policy still points at. Check and delete share one transaction, and
// copyYaraRuleset also uses this method to remove an incomplete copy.
util::Status SensorDB::deleteYaraRuleset(int64_t id) {
  return RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto used = checkYaraRulesetInUse(tx, id);
    if (!used) return util::Fail(util::Errorf("unable to check if yara ruleset %d is in-use: %w", id, used.error()));
    if (*used) return util::Fail(util::Errorf("unable to remove yara ruleset %d since it is in-use", id));
    if (auto r = tx.ExecRC("DELETE FROM YaraRuleset WHERE ID = ?", {id}); !r)
      return util::Fail(util::Errorf("deleting yara ruleset %d: %w", id, r.error()));
    // The tenant row refers to the rule set by type and text ID, so it is removed by a statement
    // of its own and in the same transaction as the rule set.
    if (auto st = deleteResourceTenant(std::string(kYaraRulesetResource), std::to_string(id), tx); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

// All or nothing: with IDs 1, 2 and 3 where 3 is in use, the tenant rows of 1 and 2 have already
// been deleted when the check fails, but the method returns without committing.
util::Status SensorDB::deleteYaraRulesets(const domain::IDList& ids) {
  // Nothing to delete counts as success, without opening a transaction.
  if (ids.empty()) return util::Ok();
  return RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    for (int64_t id : ids) {
      auto used = checkYaraRulesetInUse(tx, id);
      if (!used)
        return util::Fail(
            util::Errorf("unable to check if yara rulesets because ruleset %d is in-use: %w", id, used.error()));
      if (*used) return util::Fail(util::Errorf("unable to remove yara ruleset %d since it is in-use", id));
      if (auto st = deleteResourceTenant(std::string(kYaraRulesetResource), std::to_string(id), tx); !st)
        return util::Fail(util::Errorf("unable to remove yara ruleset %d 's resource tenant: %w", id, st.error()));
    }
    // One argument for each mark that InMarks writes; both come from the same list, so their
    // numbers agree.
    const sql::Args args(ids.begin(), ids.end());
    const std::string query = "DELETE FROM YaraRuleset WHERE ID IN (" + InMarks(ids.size()) + ")";
    if (auto r = tx.ExecRC(query, args); !r)
      return util::Fail(util::Errorf("deleting yara rulesets %v: %w", ids, r.error()));
    tx.Commit();
    return util::Ok();
  });
}

// Adds all links with a single statement, then compares the sources' tenants with the rule set's.
// A conflict returns before the commit, so either every given source is linked or none is.
util::Status SensorDB::associateYaraRulesetToSources(int64_t ruleset_id, const domain::IDList& source_ids) {
  return RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // VALUES needs at least one pair, so an empty list is an error here, unlike in
    // unassociateYaraRulesetFromSources, where it is a success.
    if (source_ids.empty())
      return util::Fail(util::Errorf("unable to associate ruleset %d with %v: %w", ruleset_id, source_ids,
                                     util::Error("no yara sources given")));
    sql::Args args;
    const std::string query = "INSERT INTO YaraRuleset_YaraSource (YaraRulesetID, YaraSourceID) VALUES " +
                              LinkValues(ruleset_id, source_ids, args);
    if (auto r = tx.ExecRC(query, args); !r)
      return util::Fail(util::Errorf("unable to associate ruleset %d with %v: %w", ruleset_id, source_ids, r.error()));
    // The tenant is taken from the stored row, so callers need not pass it and cannot disagree
    // with it.
    auto tenant = getResourceTenantID(tx, std::string(kYaraRulesetResource), std::to_string(ruleset_id));
    if (!tenant) return util::Fail(tenant.error());
    if (auto st = checkResourceTenantHasConflict(tx, *tenant, SourceResources(source_ids), {}); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::unassociateYaraRulesetFromSources(int64_t ruleset_id, const domain::IDList& source_ids) {
  // An empty list leaves the links as they are; it does not mean "remove all".
  if (source_ids.empty()) return util::Ok();
  return RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // The rule set's ID fills the first mark and the sources fill those of the IN list: rule set 7
    // with sources 3 and 5 gives 7, 3, 5. A source that is not linked matches no row and is no
    // error. Removing links needs no tenant check, as it brings nothing new into the rule set.
    sql::Args args{ruleset_id};
    args.insert(args.end(), source_ids.begin(), source_ids.end());
    const std::string query = "DELETE FROM YaraRuleset_YaraSource WHERE YaraRulesetID = ? AND YaraSourceID IN (" +
                              InMarks(source_ids.size()) + ")";
    if (auto r = tx.ExecRC(query, args); !r)
      return util::Fail(util::Errorf("unable to remove association between ruleset %d and %v: %w", ruleset_id,
                                     source_ids, r.error()));
    tx.Commit();
    return util::Ok();
  });
}

// Links one source, but gives the tenancy check the rule set rather than the source, so the check
// depends on the link having been inserted first. associateYaraRulesetToSources instead names the
// sources it adds.
util::Status SensorDB::associateYaraSourceToRuleset(int64_t source_id, int64_t ruleset_id) {
  return RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC("INSERT INTO YaraRuleset_YaraSource (YaraRulesetID, YaraSourceID) VALUES (?, ?)",
                           {ruleset_id, source_id});
        !r)
      return util::Fail(
          util::Errorf("associating yara source %d to yara ruleset %d: %w", source_id, ruleset_id, r.error()));
    auto tenant = getResourceTenantID(tx, std::string(kYaraRulesetResource), std::to_string(ruleset_id));
    if (!tenant) return util::Fail(tenant.error());
    // Read inside the transaction, so the new link counts.
    if (auto st = checkResourceTenantInternalConflict(tx, *tenant, std::string(kYaraRulesetResource),
                                                      std::to_string(ruleset_id));
        !st)
      return st;
    // CommitRC returns the outcome, so a failed commit reaches the caller with its own message.
    if (auto st = tx.CommitRC(); !st) return util::Fail(util::Errorf("committing transaction: %w", st.error()));
    return util::Ok();
  });
}

// ---------------------------------------------------------------------------
// The locked operations

util::Status SensorDB::AddYaraRuleset(domain::YaraRuleset& ruleset) {
  // The public methods take the lock and leave the work to the lower-case ones, which take none
  // themselves because they call one another, as copyYaraRuleset does. New code that already holds
  // the lock should call the lower-case form.
  WriteHold hold(lock_);
  return addYaraRuleset(ruleset);
}

util::Result<domain::YaraRuleset> SensorDB::CopyYaraRuleset(const domain::CopyParams& params) {
  // One hold spans all the transactions of the copy, so no other locked operation sees or changes
  // the new rule set before its sources are linked.
  WriteHold hold(lock_);
  return copyYaraRuleset(params);
}

util::Result<domain::YaraRuleset> SensorDB::GetYaraRuleset(int64_t id) {
  // The row and its tenant are read by separate statements, and the hold keeps the store's locked
  // writers from changing either in between.
  ReadHold hold(lock_);
  return getYaraRuleset(*this, id);
}

// Replaces the archive along with the details, so a caller who wants to keep it must pass the
// current FileID.
util::Status SensorDB::UpdateYaraRuleset(const domain::YaraRuleset& ruleset) {
  WriteHold hold(lock_);
  return updateYaraRuleset(ruleset, true);
}

// For changes of name or description: the stored archive stays, whatever FileID the argument has.
util::Status SensorDB::UpdateYaraRulesetDetails(const domain::YaraRuleset& ruleset) {
  WriteHold hold(lock_);
  return updateYaraRuleset(ruleset, false);
}

util::Status SensorDB::DeleteYaraRuleset(int64_t id) {
  WriteHold hold(lock_);
  return deleteYaraRuleset(id);
}

util::Status SensorDB::DeleteYaraRulesets(const domain::IDList& ids) {
  WriteHold hold(lock_);
  return deleteYaraRulesets(ids);
}

util::Result<std::vector<domain::YaraRuleset>> SensorDB::GetYaraRulesets(
    const domain::TenantFilter& tenant, const std::optional<std::string>& search,
    const std::optional<domain::YaraRulesetOrder>& order, const std::optional<domain::Pagination>& pagination) {
  ReadHold hold(lock_);
  return getYaraRulesets(*this, tenant, search, order, pagination);
}

// Takes the same parameters as GetYaraRulesets, but ignores order and page because neither changes
// how many rule sets match.
util::Result<int64_t> SensorDB::CountYaraRulesets(const domain::TenantFilter& tenant,
                                                  const std::optional<std::string>& search,
                                                  const std::optional<domain::YaraRulesetOrder>& /*order*/,
                                                  const std::optional<domain::Pagination>& /*pagination*/) {
  ReadHold hold(lock_);
  return countYaraRulesets(*this, tenant, search);
}

util::Status SensorDB::AssociateYaraRulesetToSources(int64_t ruleset_id, const domain::IDList& source_ids) {
  WriteHold hold(lock_);
  return associateYaraRulesetToSources(ruleset_id, source_ids);
}

util::Status SensorDB::UnassociateYaraRulesetFromSources(int64_t ruleset_id, const domain::IDList& source_ids) {
  WriteHold hold(lock_);
  return unassociateYaraRulesetFromSources(ruleset_id, source_ids);
}

util::Status SensorDB::AssociateYaraSourceToRuleset(int64_t source_id, int64_t ruleset_id) {
  WriteHold hold(lock_);
  return associateYaraSourceToRuleset(source_id, ruleset_id);
}

util::Result<std::vector<domain::YaraSource>> SensorDB::GetYaraRulesetSources(int64_t ruleset_id) {
  ReadHold hold(lock_);
  return getYaraRulesetSources(*this, ruleset_id);
}

util::Result<std::vector<domain::YaraRuleset>> SensorDB::GetYaraSourceRulesets(int64_t source_id) {
  ReadHold hold(lock_);
  return getYaraSourceRulesets(*this, source_id);
}

// The answer can be out of date once the hold ends, so the delete methods repeat the check under
// their own write lock instead of relying on a call to this one.
util::Result<bool> SensorDB::CheckYaraRulesetInUse(int64_t id) {
  ReadHold hold(lock_);
  return checkYaraRulesetInUse(*this, id);
}

util::Result<bool> SensorDB::CheckYaraSourceInUse(int64_t id) {
  ReadHold hold(lock_);
  return checkYaraSourceInUse(*this, id);
}

// The IDs are those at the time of the read; a later write may assign the rule set to other
// policies.
util::Result<domain::IDList> SensorDB::GetSensorPolicyIDsFromYaraRuleset(int64_t ruleset_id) {
  ReadHold hold(lock_);
  return getSensorPolicyIDsFromYaraRuleset(*this, ruleset_id);
}

}  // namespace tavrin::sensordb
