// File collections: named, typed sets of file sources whose delivered files
// (their FileCollectionData entries) a policy hands to its sensors. Linking
// and unlinking rebuild the entries at once; creating, changing and
// deleting a collection rebuild nothing.

#include <set>

#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "pkg/zeek/collections.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace file_collection_store {

// Stores file collections with the tenant each belongs to, and links file sources to them. The
// free helpers take an sql::DBAccess and no lock, so the same query serves a plain read and a step
// inside a transaction. The SensorDB methods around them take the hold on lock_, open the
// transaction for a write and commit as the last step, so an early error return skips the commit.
// Linking and unlinking change the link rows first, then record the acting user, then rebuild the
// delivered entries from the links as they now stand.
const std::string kCollection(kFileCollectionResource);
// ResourceID holds text, so the numeric ID is cast before the comparison: collection 7 matches
// '7'. This is an inner join, so a collection without its tenant row is missing from single reads,
// lists and counts alike.
constexpr std::string_view kCollectionFrom =
    "FROM FileCollection fc JOIN ResourceTenant rt ON rt.ResourceType = 'file_collection' AND "
    "rt.ResourceID = CAST(fc.ID AS TEXT)";

// The conditions that the list and the count share.
struct CollectionFilter {
  std::string text;
  sql::Args args;
};

// Keeps the text and the arguments in step: whatever adds a question mark to the text must push
// its value at the same moment, because values are bound by position.
CollectionFilter BuildCollectionFilter(const domain::FileCollectionQuery& q) {
  CollectionFilter f;
  f.text = ListWhere(q.TenantID, "rt.TenantID", q.Search, {"fc.Name", "fc.Description"}, f.args);
  // The first condition opens the WHERE and later ones extend it. With only a type set the text is
  // " WHERE fc.Type = ?"; if ListWhere has already written a condition, the type follows it with "
  // AND ".
  auto add = [&](const std::string& condition) { f.text += (f.text.empty() ? " WHERE " : " AND ") + condition; };
  if (q.Type) {
    add("fc.Type = ?");
    f.args.emplace_back(*q.Type);
  }
  // An empty ID list means no restriction on IDs, not an empty result.
  if (!q.IDs.empty()) {
    add(util::Sprintf("fc.ID IN (%s)", InMarks(q.IDs.size())));
    f.args.insert(f.args.end(), q.IDs.begin(), q.IDs.end());
  }
  return f;
}

// The sources of a collection, in the order they were linked (merges and
// the merged file's name follow it).
std::string CollectionSourcesQuery(std::string_view extra) {
  // The extra text lands directly behind the first question mark, so it must start with " AND ",
  // and its own arguments must come after the collection ID. Ordering by m.ID, the key of the link
  // row, gives link order; fs.ID would give the order in which sources were created.
  return util::Sprintf(
      "SELECT %s FROM FileSource fs JOIN ResourceTenant rt ON rt.ResourceType = 'file_source' AND "
      "rt.ResourceID = CAST(fs.ID AS TEXT) JOIN FileCollection_FileSource m ON m.FileSourceID = fs.ID "
      "WHERE m.FileCollectionID = ?%s ORDER BY m.ID",
      kFileSourceReadColumns, extra);
}

// Finds the collection a policy uses for the type, then loads that collection's entries. The
// lookup error is passed on unwrapped, so a policy without such a collection still reaches the
// caller as sql::ErrNoRows.
util::Result<std::vector<domain::FileCollectionData>> PolicyCollectionData(sql::DBAccess& access, std::string_view type,
                                                                           int64_t first, int64_t fallback) {
  auto id = getCollectionIDFromPolicy(access, std::string(type), first, fallback);
  if (!id) return util::Fail(id.error());
  return getFileCollectionDataByCollectionID(access, *id);
}

}  // namespace file_collection_store

using namespace file_collection_store;

// ---------------------------------------------------------------------------
// Package helpers

const std::string_view kFileCollectionReadColumns =
    "fc.ID, fc.Name, fc.Description, fc.Type, fc.Metadata, fc.CreatedBy, fc.CreatedAt, fc.UpdatedBy, fc.UpdatedAt, "
    "rt.TenantID";

// The scan is positional: its ten targets must stay in the order of kFileCollectionReadColumns, so
// a column added there needs its target here at the same place.
util::Status scanFileCollection(sql::SQLQueryResult& row, domain::FileCollection& c) {
  // Description and Metadata may be NULL, which a plain string target can't express. A NULL
  // description is read as empty text, so the two look the same afterwards.
  std::optional<std::string> description, metadata;
  if (auto st = row.Scan(c.ID, c.Name, description, c.Type, metadata, c.CreatedBy, c.CreatedAt, c.UpdatedBy,
                         c.UpdatedAt, c.TenantID);
      !st)
    return st;
  c.Description = description.value_or("");
  // c.ID has been filled by the scan above, which lets this error name the row with the bad
  // metadata.
  if (auto st = ReadRawJSON(metadata, c.Metadata); !st)
    return util::Fail(util::Errorf("Metadata of file collection %d: %w", c.ID, st.error()));
  return util::Ok();
}

util::Result<domain::FileCollection> getFileCollection(sql::DBAccess& access, int64_t id) {
  sql::Row row =
      access.QueryRow(util::Sprintf("SELECT %s %s WHERE fc.ID = ?", kFileCollectionReadColumns, kCollectionFrom), {id});
  domain::FileCollection c;
  if (auto st = scanFileCollection(row, c); !st) {
    // Only the absence of a row becomes domain::ErrNotFound; other failures keep their cause under
    // a message with the ID. A collection lacking its tenant row counts as not found too, because
    // of the join.
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    return util::Fail(util::Errorf("querying file collection %d: %w", id, st.error()));
  }
  return c;
}

// A missing collection is not an error here: the result is an empty type with success, so a caller
// that must tell the cases apart has to test for the empty string.
util::Result<std::string> getFileCollectionType(sql::DBAccess& access, int64_t id) {
  sql::Row row = access.QueryRow("SELECT Type from FileCollection where ID = ?", {id});
  std::string type;
  if (auto st = row.Scan(type); !st) {
    if (st.error().Is(sql::ErrNoRows)) return std::string();
    // row.Err() separates the two messages: if the query itself failed the error says so,
    // otherwise the row arrived and reading its value went wrong.
    if (!row.Err()) return util::Fail(util::Errorf("querying file collection type: %w", st.error()));
    return util::Fail(util::Errorf("scanning file collection type: %w", st.error()));
  }
  return type;
}

util::Result<std::vector<domain::FileSource>> getFileCollectionSources(sql::DBAccess& access, int64_t collection_id) {
  return CollectRowsWithContext<domain::FileSource>(
      access, CollectionSourcesQuery(""), {collection_id}, scanFileSource,
      util::Sprintf("querying file collection %d associations", collection_id),
      util::Sprintf("scanning file collection %d association", collection_id));
}

// One collection can hold several sources of the same name, so this returns a list, in link order.
// The name is the second argument because its condition follows the one on the collection.
util::Result<std::vector<domain::FileSource>> getFileCollectionSourcesByName(sql::DBAccess& access,
                                                                             int64_t collection_id,
                                                                             const std::string& name) {
  return CollectRowsWithContext<domain::FileSource>(
      access, CollectionSourcesQuery(" AND fs.Name = ?"), {collection_id, name}, scanFileSource,
      util::Sprintf("querying file collection %d sources with name %q", collection_id, name),
      util::Sprintf("scanning file collection %d source", collection_id));
}

// Fails when two or more sources in one collection name the same service in their metadata. If
// sources 5 (alias a) and 8 (alias b) of collection 3 both say "dns", the group has a count of 2
// and is reported as "collection 3 service 'dns' conflicting sources [5:a, 8:b]". The same service
// in two different collections is no conflict, since grouping is by collection and service.
// Sources with no metadata, or with a missing or empty service, are left out.
util::Status checkServiceResourceCollectionConflicts(sql::DBAccess& access, const domain::IDList& collection_ids) {
  if (collection_ids.empty()) return util::Ok();
  // The service is read only from metadata that is JSON: the CASE keeps
  // json_extract from ever seeing other text.
  const std::string query = util::Sprintf(
      "SELECT CollectionID, Service, COUNT(*), GROUP_CONCAT(Source, ', ') FROM ("
      "SELECT m.FileCollectionID AS CollectionID, "
      "CASE WHEN json_valid(fs.Metadata) THEN json_extract(fs.Metadata, '$.service') END AS Service, "
      "fs.ID || ':' || fs.Alias AS Source FROM FileCollection_FileSource m JOIN FileSource fs ON fs.ID = "
      "m.FileSourceID "
      "WHERE m.FileCollectionID IN (%s) AND fs.Metadata IS NOT NULL ORDER BY m.FileCollectionID, fs.ID) "
      "WHERE Service IS NOT NULL AND Service != '' GROUP BY CollectionID, Service HAVING COUNT(*) > 1 "
      "ORDER BY CollectionID",
      InMarks(collection_ids.size()));
  auto rows = access.QueryRC(query, sql::Args(collection_ids.begin(), collection_ids.end()));
  if (!rows)
    return util::Fail(
        util::Errorf("unable to check for service resource conflicts for %v: %w", collection_ids, rows.error()));
  // Conflicts are gathered first and joined into one error, so the caller sees every clashing
  // group at once instead of the first one only.
  std::vector<std::string> groups;
  while (rows->Next()) {
    int64_t collection = 0, count = 0;
    std::string service, sources;
    if (auto st = rows->Scan(collection, service, count, sources); !st)
      return util::Fail(util::Errorf("resource conflict failed to scan: %w", st.error()));
    groups.push_back(
        util::Sprintf("collection %d service '%s' conflicting sources [%s]", collection, service, sources));
  }
  // Next() also returns false when reading breaks off. Without this test a failed read would pass
  // for a result without conflicts.
  if (auto st = rows->Err(); !st)
    return util::Fail(
        util::Errorf("unable to check for service resource conflicts for %v: %w", collection_ids, st.error()));
  if (groups.empty()) return util::Ok();
  return util::Fail(util::Errorf("resource service conflicts found: %s", vxjson::Join(groups, "; ")));
}

// Looks in the first policy, then in the fallback, and returns the first collection ID that is
// set. If policy 12 has NULL in the column and fallback policy 1 has 4, the result is 4.
util::Result<int64_t> getCollectionIDFromPolicy(sql::DBAccess& access, const std::string& collection_type,
                                                int64_t first_policy_id, int64_t fallback_policy_id) {
  const std::string column = pkg::zeek::ToPolicyField(collection_type);
  // A column name can't be bound as an argument and has to be formatted into the statement. The
  // text used is what ToPolicyField returns, not the caller's type, and a type without a column
  // stops here.
  if (column.empty()) return util::Fail(util::Errorf("unsupported collection type %q", collection_type));
  const std::string query = util::Sprintf("SELECT %s FROM Policy WHERE ID = ?", column);
  for (int64_t policy : {first_policy_id, fallback_policy_id}) {
    // Zero stands for "no policy given", so a caller with a single policy can pass 0 for the
    // other.
    if (policy == 0) continue;
    std::optional<int64_t> collection;
    // Only a NULL column moves the search on to the fallback. A policy ID without a row ends it
    // with an error, even if the fallback could have answered.
    if (auto st = access.QueryRow(query, {policy}).Scan(collection); !st)
      return util::Fail(util::Errorf("retrieving %s from policy ID %d: %w", column, policy, st.error()));
    if (collection) return *collection;
  }
  // Neither policy sets a collection. The bare ErrNoRows lets callers recognise this case.
  return util::Fail(sql::ErrNoRows);
}

util::Result<std::vector<domain::FileCollectionData>> getCABundleCollectionSourcesFromPolicy(sql::DBAccess& access,
                                                                                             int64_t first,
                                                                                             int64_t fallback) {
  return PolicyCollectionData(access, domain::CollectionCABundles, first, fallback);
}

util::Result<std::vector<domain::FileCollectionData>> getInputCollectionSourcesFromPolicy(sql::DBAccess& access,
                                                                                          int64_t first,
                                                                                          int64_t fallback) {
  return PolicyCollectionData(access, domain::CollectionInput, first, fallback);
}

util::Result<std::vector<domain::FileCollectionData>> getResourceCollectionSourcesFromPolicy(sql::DBAccess& access,
                                                                                             int64_t first,
                                                                                             int64_t fallback) {
  return PolicyCollectionData(access, domain::CollectionResource, first, fallback);
}

// A policy can refer to a collection through four columns, so the same ID is bound four times. A
// new collection column in Policy must be added here as well, or collections used through it would
// be reported as free.
util::Result<bool> checkCollectionInUse(sql::DBAccess& access, int64_t collection_id) {
  int64_t policy = 0;
  auto st = access
                .QueryRow(
                    "SELECT ID from Policy WHERE InputCollectionID = ? OR CABundleCollectionID = ? OR "
                    "ResourceCollectionID = ? OR IntelCollectionID = ? LIMIT 1",
                    {collection_id, collection_id, collection_id, collection_id})
                .Scan(policy);
  // Scan succeeds only if a row came back, so success by itself proves a policy uses the
  // collection; the policy ID that was read is not needed.
  if (st) return true;
  if (st.error().Is(sql::ErrNoRows)) return false;
  return util::Fail(util::Errorf("querying in-use failed for collection %d => %w", collection_id, st.error()));
}

// ---------------------------------------------------------------------------
// Reads

util::Result<domain::FileCollection> SensorDB::GetFileCollection(int64_t id) {
  // The helper called below takes no lock, so the hold has to be in place first and lasts until
  // the result has been built.
  ReadHold hold(lock_);
  return getFileCollection(*this, id);
}

util::Result<std::vector<domain::FileSource>> SensorDB::GetFileCollectionSources(int64_t collection_id) {
  ReadHold hold(lock_);
  return getFileCollectionSources(*this, collection_id);
}

util::Result<std::vector<domain::FileSource>> SensorDB::GetFileCollectionSourcesByName(int64_t collection_id,
                                                                                       const std::string& name) {
  ReadHold hold(lock_);
  return getFileCollectionSourcesByName(*this, collection_id, name);
}

// Runs on the caller's transaction and takes no hold on lock_, unlike the reads above. It
// therefore sees links the caller has changed but not yet committed.
util::Result<std::vector<domain::FileSource>> SensorDB::GetFileCollectionSourcesWithTX(sql::DBAccess& tx,
                                                                                       int64_t collection_id) {
  return getFileCollectionSources(tx, collection_id);
}

util::Result<std::vector<domain::FileCollection>> SensorDB::GetFileCollections(const domain::FileCollectionQuery& q) {
  auto filter = BuildCollectionFilter(q);
  std::string order;
  if (q.Order) {
    const domain::FileCollectionOrder& o = *q.Order;
    auto clause = OrderByClause({{"fc.Name", o.Name},
                                 {"fc.Description", o.Description},
                                 {"fc.Type", o.Type},
                                 {"fc.CreatedAt", o.CreatedAt},
                                 {"fc.CreatedBy", o.CreatedBy},
                                 {"fc.UpdatedAt", o.UpdatedAt},
                                 {"fc.UpdatedBy", o.UpdatedBy}});
    // An order that can't be turned into a clause fails here, before the lock is taken or a
    // statement is run.
    if (!clause) return util::Fail(util::Errorf("get file collections query: %w", clause.error()));
    order = std::move(*clause);
  }
  std::string statement =
      util::Sprintf("SELECT %s %s%s%s", kFileCollectionReadColumns, kCollectionFrom, filter.text, order);
  // The page clause must be added last: LIMIT and OFFSET belong after ORDER BY in SQL, and any
  // values it adds to filter.args must follow those of the conditions.
  statement += PageClause(q.Pagination, filter.args);
  ReadHold hold(lock_);
  return CollectRowsWithContext<domain::FileCollection>(*this, statement, filter.args, scanFileCollection,
                                                        "querying file collections", "scanning file collections");
}

// Uses the same filter as the list but ignores Order and Pagination, so it gives the total over
// all pages: with 45 matches and pages of 20 the answer is 45.
util::Result<int64_t> SensorDB::CountFileCollections(const domain::FileCollectionQuery& q) {
  auto filter = BuildCollectionFilter(q);
  ReadHold hold(lock_);
  sql::Row row = QueryRow(util::Sprintf("SELECT count(*) %s%s", kCollectionFrom, filter.text), filter.args);
  int64_t n = 0;
  if (auto st = row.Scan(n); !st) {
    if (!row.Err()) return util::Fail(util::Errorf("querying count file collection: %w", st.error()));
    return util::Fail(util::Errorf("scanning count file collection: %w", st.error()));
  }
  return n;
}

// Counts link rows alone, without joining the sources or their tenants.
util::Result<int64_t> SensorDB::CountFileCollectionSources(int64_t collection_id) {
  ReadHold hold(lock_);
  sql::Row row = QueryRow("SELECT COUNT(*) FROM FileCollection_FileSource WHERE FileCollectionID = ?", {collection_id});
  int64_t n = 0;
  if (auto st = row.Scan(n); !st) {
    if (!row.Err()) return util::Fail(util::Errorf("querying file collection source count: %w", st.error()));
    return util::Fail(util::Errorf("scanning file collection source count: %w", st.error()));
  }
  return n;
}

util::Result<bool> SensorDB::CheckFileCollectionInUse(int64_t collection_id) {
  ReadHold hold(lock_);
  return checkCollectionInUse(*this, collection_id);
}

util::Result<std::vector<domain::Policy>> SensorDB::GetFileCollectionSensorPolicies(
    int64_t collection_id, const domain::TenantFilter& tenant) {
  ReadHold hold(lock_);
  // The type decides which Policy column can hold this collection, so it has to be read first.
  // Both reads happen under the one hold.
  auto type = getFileCollectionType(*this, collection_id);
  if (!type) return util::Fail(util::Errorf("getting collection type by id %d: %w", collection_id, type.error()));
  const std::string column = pkg::zeek::ToPolicyField(*type);
  if (column.empty()) return util::Fail(util::Errorf("unable to find column for %s", *type));
  auto policies = getPoliciesByCollectionColumn(*this, column, collection_id, tenant);
  if (!policies)
    return util::Fail(util::Errorf("getting sensor policies by collection id %d: %w", collection_id, policies.error()));
  return policies;
}

// ---------------------------------------------------------------------------
// Changes

util::Status SensorDB::AddFileCollection(domain::FileCollection& c) {
  // Converted before the lock and the transaction, so metadata that can't be stored fails without
  // touching the database.
  auto metadata = RawJSONColumn(c.Metadata);
  if (!metadata) return util::Fail(util::Errorf("adding file collection %q failed: %w", c.Name, metadata.error()));
  WriteHold hold(lock_);
  int64_t id = 0;
  auto st = RunInTxWrapped(*db_, "creating transaction: %w", [&](sql::SmarterTx& tx) -> util::Status {
    // CreatedBy is bound twice, because a new collection counts as last updated by its creator.
    auto r = tx.ExecRC(
        "INSERT INTO FileCollection (Name, Description, Type, Metadata, CreatedBy, UpdatedBy) VALUES (?,?,?,?,?,?)",
        {c.Name, c.Description, c.Type, *metadata, c.CreatedBy, c.CreatedBy});
    if (!r) return util::Fail(util::Errorf("adding file collection %q failed: %w", c.Name, r.error()));
    auto last = r->LastInsertId();
    if (!last) return util::Fail(util::Errorf("retrieving file collection last insert ID: %w", last.error()));
    id = *last;
    // The tenant row belongs in the same transaction as the collection: if only the first were
    // committed, the joined reads would not find the collection. An absent TenantID is passed on
    // as empty text.
    if (auto t = addResourceTenant(kCollection, std::to_string(id), c.TenantID.value_or(""), tx); !t)
      return util::Fail(util::Errorf("adding file collection tenant resource: %w", t.error()));
    return tx.CommitRC();
  });
  if (!st) return st;
  // The caller's object is changed only once the transaction has succeeded, so after an error it
  // still has its old ID. Timestamps are not read back; a caller that needs them must load the
  // collection again.
  c.ID = id;
  c.UpdatedBy = c.CreatedBy;
  return util::Ok();
}

// Type and CreatedBy are not written, so a different Type in c is ignored. The type chosen at
// creation decides the policy column and which sources may be linked. Takes no lock and commits
// nothing; both are the caller's part.
util::Status SensorDB::updateFileCollection(sql::DBAccess& access, const domain::FileCollection& c) {
  auto metadata = RawJSONColumn(c.Metadata);
  if (!metadata) return util::Fail(util::Errorf("updating file collection %d: %w", c.ID, metadata.error()));
  auto r =
      access.ExecRC("UPDATE FileCollection SET Name = ?, Description = ?, Metadata = ?, UpdatedBy = ? WHERE ID = ?",
                    {c.Name, c.Description, *metadata, c.UpdatedBy, c.ID});
  if (!r) return util::Fail(util::Errorf("updating file collection %d: %w", c.ID, r.error()));
  // Uses the same access as the UPDATE, so within a transaction the tenant change and the row
  // change are committed together or not at all.
  return promoteResourceToShared(access, kCollection, std::to_string(c.ID), c.TenantID);
}

util::Status SensorDB::UpdateFileCollection(const domain::FileCollection& c) { return UpdateFileCollection(c, {}); }

util::Status SensorDB::UpdateFileCollection(const domain::FileCollection& c, const domain::TenantRecheck& recheck) {
  WriteHold hold(lock_);
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // The tenant is rechecked inside the transaction that does the update, so the check and the
    // write work on the same state. Doing it before the transaction would leave a gap between
    // them.
    if (auto st = recheckResourceTenant(tx, kCollection, std::to_string(c.ID), recheck); !st) return st;
    if (auto st = updateFileCollection(tx, c); !st)
      return util::Fail(util::Errorf("failed to updated collection %d: %w", c.ID, st.error()));
    return tx.CommitRC();
  });
}

util::Status SensorDB::DeleteFileCollections(const domain::IDList& ids) { return DeleteFileCollections(ids, {}); }

util::Status SensorDB::DeleteFileCollections(const domain::IDList& ids, const domain::TenantRecheck& recheck) {
  WriteHold hold(lock_);
  return deleteFileCollections(ids, recheck);
}

// Expects the caller to hold lock_ for writing, as DeleteFileCollections does.
util::Status SensorDB::deleteFileCollections(const domain::IDList& ids, const domain::TenantRecheck& recheck) {
  return RunInTxWrapped(
      *db_, "creating file collection transaction (delete): %w", [&](sql::SmarterTx& tx) -> util::Status {
        // The recheck runs over the whole list before the first delete. For IDs 4 and 9, a refusal
        // on 9 returns before anything of 4 has been removed.
        for (int64_t id : ids)
          if (auto st = recheckResourceTenant(tx, kCollection, std::to_string(id), recheck); !st) return st;
        for (int64_t id : ids)
          if (auto st = deleteResourceTenant(kCollection, std::to_string(id), tx); !st)
            return util::Fail(util::Errorf("deleting resource tenant for file collection %d: %w", id, st.error()));
        // With an empty list there is nothing to put in the IN clause, so the statement is skipped
        // and the call succeeds without deleting anything.
        if (!ids.empty())
          if (auto r = tx.ExecRC(util::Sprintf("DELETE FROM FileCollection WHERE ID IN (%s)", InMarks(ids.size())),
                                 sql::Args(ids.begin(), ids.end()));
              !r)
            return util::Fail(util::Errorf("deleting file collection %v: %w", ids, r.error()));
        return tx.CommitRC();
      });
}

// Records who last changed the collection, on a best-effort basis: failures are logged and not
// returned, so they don't by themselves make the link change fail. The full record is loaded first
// because updateFileCollection writes name, description and metadata too, and a partly filled one
// would wipe them.
void SensorDB::attributeFileCollection(sql::DBAccess& access, const std::string& user, int64_t collection_id) {
  auto c = getFileCollection(access, collection_id);
  if (!c) {
    logctl::Warnf("unable get file collection to attribute user %s to collection %d: %v", user, collection_id,
                  c.error());
    return;
  }
  c->UpdatedBy = user;
  if (auto st = updateFileCollection(access, *c); !st)
    logctl::Warnf("unable to attribute user %s to collection %d: %v", user, collection_id, st.error());
}

util::Status SensorDB::AssociateFileCollectionToFileSources(int64_t collection_id, const std::string& user,
                                                            const domain::IDList& source_ids) {
  WriteHold hold(lock_);
  return RunInTxWrapped(
      *db_, "creating file collection transaction (association): %w", [&](sql::SmarterTx& tx) -> util::Status {
        auto type = getFileCollectionType(tx, collection_id);
        if (!type) return util::Fail(type.error());
        // Linking a source that is already linked does nothing and is not an error. The old link
        // row stays, so the source keeps its place in the merge order, and it is still synced
        // further down.
        auto insert = tx.PrepareRC(
            "INSERT INTO FileCollection_FileSource (FileCollectionID, FileSourceID) VALUES (?, ?) "
            "ON CONFLICT(FileCollectionID, FileSourceID) DO NOTHING");
        if (!insert)
          return util::Fail(util::Errorf("preparing file collection association statement: %w", insert.error()));
        for (int64_t source : source_ids) {
          // Tested before the insert, source by source. A conflict on a later source returns
          // without a commit, so links inserted earlier in the loop are not kept either.
          if (auto st = checkFileSourceTypeConflict(tx, source, *type); !st) return st;
          if (auto r = insert->Exec({collection_id, source}); !r)
            return util::Fail(
                util::Errorf("associating file collection %d to file source %d: %w", collection_id, source, r.error()));
        }
        // This must follow the inserts, because the check reads the link table: there it sees old
        // and new links together and so finds a clash between a source linked earlier and one
        // added now. Other collection types are not checked for services.
        if (*type == domain::CollectionResource)
          if (auto st = checkServiceResourceCollectionConflicts(tx, {collection_id}); !st)
            return util::Fail(util::Errorf("unable to associate collection %d: %w", collection_id, st.error()));
        const std::string id = std::to_string(collection_id);
        auto tenant = getResourceTenantID(tx, kCollection, id);
        if (!tenant) return util::Fail(tenant.error());
        // Also placed after the inserts, on the same transaction, so that the new links are
        // visible to the tenant check.
        if (auto st = checkResourceTenantInternalConflict(tx, *tenant, kCollection, id); !st) return st;
        attributeFileCollection(tx, user, collection_id);
        // A second loop, not part of the first, so that syncing starts when the links are
        // complete. If sources 5 and 8 are added together, 8 is already linked while 5 is being
        // synced.
        for (int64_t source_id : source_ids) {
          auto source = getFileSource(tx, source_id);
          if (!source)
            return util::Fail(util::Errorf("getting file source %d for sync: %w", source_id, source.error()));
          // Set on the loaded copy so that the sync is handed the acting user, not whoever last
          // changed the source.
          source->UpdatedBy = user;
          if (auto st = syncFileSourceToCollections(tx, *source); !st)
            return util::Fail(util::Errorf("syncing file source %d to collections: %w", source_id, st.error()));
        }
        return tx.CommitRC();
      });
}

util::Status SensorDB::UnassociateFileCollectionToFileSources(int64_t collection_id, const std::string& user,
                                                              const domain::IDList& source_ids) {
  WriteHold hold(lock_);
  return RunInTxWrapped(
      *db_, "creating file collection transaction (removing association): %w", [&](sql::SmarterTx& tx) -> util::Status {
        // Names are collected before the links go, and the set drops repeats: if sources 5 and 8
        // share a name, it is rebuilt once. A source that can't be loaded fails the call before
        // anything is removed.
        std::set<std::string> names;
        for (int64_t id : source_ids) {
          auto source = getFileSource(tx, id);
          if (!source) return util::Fail(util::Errorf("getting file source %d for sync: %w", id, source.error()));
          names.insert(source->Name);
        }
        if (!source_ids.empty()) {
          // The collection ID goes in first, because its question mark comes before those of the
          // IN list.
          sql::Args args{collection_id};
          args.insert(args.end(), source_ids.begin(), source_ids.end());
          auto r = tx.ExecRC(util::Sprintf("DELETE FROM FileCollection_FileSource WHERE FileCollectionID = ? AND "
                                           "FileSourceID IN (%s)",
                                           InMarks(source_ids.size())),
                             args);
          if (!r)
            return util::Fail(
                util::Errorf("unable to remove association between file collection %d and file source(s) %v: %w",
                             collection_id, source_ids, r.error()));
        }
        attributeFileCollection(tx, user, collection_id);
        // Runs after the delete so that the entry is rebuilt from the sources that remain. It
        // works by name because the removed source is no longer linked, while others of the same
        // name may still be.
        for (const auto& name : names)
          if (auto st = syncCollectionName(tx, collection_id, name, user); !st) return st;
        return tx.CommitRC();
      });
}

}  // namespace tavrin::sensordb
