// File sources: the named origins of the files that sensors receive (an
// upload, or a connector's output fetched on a schedule), and their links
// to file collections. Every change that touches what a collection
// delivers rebuilds the entries concerned in the same transaction.

#include <map>
#include <set>

#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace file_source_store {

// Tenant rows are keyed by a resource type and the resource's ID as text, so this name goes to the
// tenant helpers together with std::to_string(id). kCollectionType below does the same for file
// collections.
const std::string kSourceType(kFileSourceResource);
const std::string kCollectionType(kFileCollectionResource);

// A file or connector reference: absent, 0 or below is no reference and is
// stored as NULL.
sql::Value Reference(const std::optional<int64_t>& id) { return id && *id > 0 ? sql::Value(*id) : sql::Value(); }

// Applies the rule of Reference to both columns and gives what is left as type and text ID, the
// file before the connector. A FileID of 7 with a ConnectorID of 0 gives just {"file", "7"}.
// AddFileSource hands the list to the tenancy check before the source has a tenant row of its own.
std::vector<domain::ResourceTypeID> References(const domain::FileSource& s) {
  std::vector<domain::ResourceTypeID> out;
  if (s.FileID && *s.FileID > 0) out.push_back({"file", std::to_string(*s.FileID)});
  if (s.ConnectorID && *s.ConnectorID > 0) out.push_back({"connector", std::to_string(*s.ConnectorID)});
  return out;
}

// The collection types a source type may join.
const std::map<std::string, std::string, std::less<>> kAdmittedSourceType = {
    {"INPUT", "input"}, {"INTEL", "intel"}, {"RESOURCE", "resource"}, {"CA_BUNDLES", "ca-bundles"}};

// Picks out the collections that fall under the rule of one source per service and keeps their
// order. With no resource collection among them the list is empty.
domain::IDList ResourceCollectionIDs(const std::vector<domain::FileCollection>& collections) {
  domain::IDList out;
  for (const auto& c : collections)
    if (c.Type == domain::CollectionResource) out.push_back(c.ID);
  return out;
}

// Runs body inside a savepoint of the caller's transaction: a failure it
// returns undoes only its own statements, so the caller may go on without
// keeping half of them. A raised failure travels on and rolls the whole
// transaction back.
template <class F>
util::Status InSavepoint(sql::DBAccess& access, std::string_view name, F&& body) {
  // The name becomes part of the SQL text, since an identifier cannot be bound as a parameter. It
  // must therefore be a fixed, valid identifier chosen in the code.
  access.Exec(util::Sprintf("SAVEPOINT %s", name));
  util::Status st = body();
  // ROLLBACK TO undoes the statements but leaves the savepoint itself open, so the RELEASE below
  // has to run after a failure as well as after a success.
  if (!st) access.Exec(util::Sprintf("ROLLBACK TO %s", name));
  access.Exec(util::Sprintf("RELEASE %s", name));
  return st;
}

}  // namespace file_source_store

using namespace file_source_store;

// ---------------------------------------------------------------------------
// Package helpers

util::Result<std::vector<domain::FileCollection>> getFileSourceCollections(sql::DBAccess& access, int64_t source_id) {
  // The tenant table keeps its IDs as text, hence the CAST. The join is an inner one: a linked
  // collection without a tenant row does not appear here. GetFileSourcesCollections follows the
  // same rule and the same ID order, so a change to this query has to be made there too.
  const std::string query = util::Sprintf(
      "SELECT %s FROM FileCollection fc JOIN ResourceTenant rt ON rt.ResourceType = 'file_collection' AND "
      "rt.ResourceID = CAST(fc.ID AS TEXT) JOIN FileCollection_FileSource m ON m.FileCollectionID = fc.ID "
      "WHERE m.FileSourceID = ? ORDER BY fc.ID",
      kFileCollectionReadColumns);
  return CollectRowsWithContext<domain::FileCollection>(
      access, query, {source_id}, scanFileCollection, util::Sprintf("querying file source %d associations", source_id),
      util::Sprintf("scanning file source %d association", source_id));
}

// Compares the type stored in the row, not one the caller holds, so updateFileSourceRow must have
// written a new type before it calls this. "INPUT" with a source of type "input" passes, while
// "INPUT" with "intel" gives ErrConflict. An empty collection type passes unchecked, and a type
// that is not in the map is refused for whatever source.
util::Status checkFileSourceTypeConflict(sql::DBAccess& access, int64_t source_id, const std::string& collection_type) {
  if (collection_type.empty()) return util::Ok();
  sql::Row row = access.QueryRow("SELECT Type from FileSource where ID = ?", {source_id});
  std::string type;
  if (auto st = row.Scan(type); !st) {
    // A source that does not exist has no type that could conflict, so this check lets it through
    // instead of reporting it as missing.
    if (st.error().Is(sql::ErrNoRows)) return util::Ok();
    // An error on the row itself means that the query failed; otherwise the query ran and its
    // value could not be read. The two cases differ in their message only.
    if (!row.Err()) return util::Fail(util::Errorf("querying file source %d type failed => %w", source_id, st.error()));
    return util::Fail(util::Errorf("scanning file source %d type: %w", source_id, st.error()));
  }
  // The match is exact, including case and punctuation: "CA_BUNDLES" pairs with "ca-bundles", not
  // with "CA_BUNDLES" or "ca_bundles".
  const auto admitted = kAdmittedSourceType.find(collection_type);
  if (admitted != kAdmittedSourceType.end() && admitted->second == type) return util::Ok();
  return util::Fail(util::Errorf("%w: file collection type %q does not support file source %d type %q",
                                 domain::ErrConflict, collection_type, source_id, type));
}

// Gives what a stored source refers to, the file before the connector, in the form References
// builds from a source in memory. It takes the ID as text and binds it as it is.
util::Result<std::vector<domain::ResourceTypeID>> getFileSourceInternalSources(sql::DBAccess& access,
                                                                               const std::string& id) {
  sql::Row row = access.QueryRow("SELECT FileID, ConnectorID from FileSource where ID = ?", {id});
  std::optional<int64_t> file, connector;
  std::vector<domain::ResourceTypeID> out;
  if (auto st = row.Scan(file, connector); !st) {
    // An unknown source refers to nothing: the result is an empty list and no error.
    if (st.error().Is(sql::ErrNoRows)) return out;
    if (!row.Err()) return util::Fail(util::Errorf("querying file source %s fileID failed => %w", id, st.error()));
    return util::Fail(util::Errorf("scanning file source %s fileID: %w", id, st.error()));
  }
  // Testing for NULL is enough here, because the statements that write these columns pass them
  // through Reference, which stores 0 and below as NULL.
  if (file) out.push_back({"file", std::to_string(*file)});
  if (connector) out.push_back({"connector", std::to_string(*connector)});
  return out;
}

// ---------------------------------------------------------------------------
// Reads

util::Result<domain::FileSource> SensorDB::GetFileSource(int64_t id) {
  // The lock is taken in the public method and not in the helper it calls. The write paths call
  // the same helpers on their transaction while they already hold the write lock.
  ReadHold hold(lock_);
  return getFileSource(*this, id);
}

util::Result<std::vector<domain::FileCollection>> SensorDB::GetFileSourceCollections(int64_t source_id) {
  ReadHold hold(lock_);
  return getFileSourceCollections(*this, source_id);
}

// Reads the collections of many sources in two steps instead of one query per source. Links (1,5),
// (2,5) and (1,3) lead to one read of collections 3 and 5, and the result maps 1 to [3, 5] and 2
// to [5]. A source without a readable collection has no key in the map, so callers must not expect
// an entry for each ID they passed.
util::Result<std::map<int64_t, std::vector<domain::FileCollection>>> SensorDB::GetFileSourcesCollections(
    const domain::IDList& source_ids) {
  // One hold covers both queries, so a writer that takes the write lock cannot change the links
  // between reading them and reading their collections.
  ReadHold hold(lock_);
  // The links first, then each linked collection once.
  auto links = CollectRowsByIDs<std::pair<int64_t, int64_t>>(
      *this, "SELECT FileSourceID, FileCollectionID FROM FileCollection_FileSource WHERE FileSourceID IN", source_ids,
      [](sql::SQLQueryResult& r, std::pair<int64_t, int64_t>& link) { return r.Scan(link.first, link.second); });
  if (!links) return util::Fail(util::Errorf("querying file sources %v associations: %w", source_ids, links.error()));
  // A collection linked to several of the sources is asked for once.
  std::set<int64_t> linked;
  for (const auto& [source, collection] : *links) linked.insert(collection);
  auto collections = CollectRowsByIDs<domain::FileCollection>(
      *this,
      util::Sprintf("SELECT %s FROM FileCollection fc JOIN ResourceTenant rt ON rt.ResourceType = 'file_collection' "
                    "AND rt.ResourceID = CAST(fc.ID AS TEXT) WHERE fc.ID IN",
                    kFileCollectionReadColumns),
      domain::IDList(linked.begin(), linked.end()), scanFileCollection);
  if (!collections)
    return util::Fail(util::Errorf("querying file collections of file sources %v: %w", source_ids, collections.error()));
  std::map<int64_t, domain::FileCollection> by_id;
  for (auto& c : *collections) {
    // The ID is copied out before the collection is moved into the map.
    const int64_t id = c.ID;
    by_id.insert_or_assign(id, std::move(c));
  }
  // Each source's in collection order, as the single read gives them; a
  // link to a collection without its tenant row is left out there too.
  std::map<int64_t, std::set<int64_t>> held;
  for (const auto& [source, collection] : *links)
    if (by_id.contains(collection)) held[source].insert(collection);
  std::map<int64_t, std::vector<domain::FileCollection>> out;
  // Both the map and the inner sets run in ascending order, which gives each list its collection
  // order. The at() below finds its key, because held took in just those collections that by_id
  // contains.
  for (const auto& [source, ids] : held)
    for (int64_t id : ids) out[source].push_back(by_id.at(id));
  return out;
}

// Reads the link table alone, without the join on tenants. It can therefore list the ID of a
// collection that GetFileSourceCollections leaves out for want of a tenant row.
util::Result<domain::IDList> SensorDB::GetFileSourceCollectionIDs(int64_t source_id) {
  ReadHold hold(lock_);
  return CollectRowsWithContext<int64_t>(
      *this, "SELECT FileCollectionID FROM FileCollection_FileSource WHERE FileSourceID = ? ORDER BY FileCollectionID",
      {source_id}, [](sql::SQLQueryResult& r, int64_t& id) { return r.Scan(id); },
      util::Sprintf("querying file source %d collection associations", source_id),
      util::Sprintf("scanning collection id for file source %d", source_id));
}

// ---------------------------------------------------------------------------
// Changes

util::Status SensorDB::AddFileSource(domain::FileSource& source) {
  // The metadata is encoded before the lock is taken and the transaction begins, so metadata that
  // cannot be encoded fails without touching the database.
  auto metadata = RawJSONColumn(source.Metadata);
  if (!metadata) return util::Fail(util::Errorf("adding file source %q failed: %w", source.Alias, metadata.error()));
  WriteHold hold(lock_);
  int64_t id = 0;
  auto st =
      RunInTxWrapped(*db_, "creating file source transaction (create): %w", [&](sql::SmarterTx& tx) -> util::Status {
        // CreatedBy is bound twice: a new row names its creator as its last updater too, whatever
        // source.UpdatedBy holds. The same value is copied into the caller's object after the
        // commit.
        auto r = tx.ExecRC(
            "INSERT INTO FileSource (Alias, Name, Description, Enabled, Type, ConnectorID, Interval, FileID, Metadata, "
            "CreatedBy, UpdatedBy) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
            {source.Alias, source.Name, source.Description, int64_t{source.Enabled}, source.Type,
             Reference(source.ConnectorID), source.Interval, Reference(source.FileID), *metadata, source.CreatedBy,
             source.CreatedBy});
        if (!r) return util::Fail(util::Errorf("adding file source %q failed: %w", source.Alias, r.error()));
        auto last = r->LastInsertId();
        if (!last) return util::Fail(util::Errorf("retrieving last inserted ID: %w", last.error()));
        id = *last;
        // The tenant is no column of FileSource but a row in ResourceTenant. An absent tenant is
        // passed on as the empty string.
        const std::string tenant = source.TenantID.value_or("");
        // Holds the referenced file and connector against the source's tenant. This can change
        // their rows as well: a "shared" source that uses a file of "acme" leaves that file
        // "shared". An "acme" source with a connector of "beta" is refused with ErrConflict, and
        // the row inserted above is not kept.
        if (auto t = createImmediateResource(tx, tenant, References(source), {}); !t)
          return util::Fail(util::Errorf("err in creating file source's tenant id: %w", t.error()));
        if (auto t = addResourceTenant(kSourceType, std::to_string(id), tenant, tx); !t)
          return util::Fail(util::Errorf("adding file source tenant resource: %w", t.error()));
        // The commit is the last step, and an earlier return leaves the transaction uncommitted,
        // so the source and its tenant row are stored together or not at all.
        return tx.CommitRC();
      });
  if (!st) return st;
  // The caller's object changes only once the commit has succeeded. After a failure it still has
  // the ID it came with.
  source.ID = id;
  source.UpdatedBy = source.CreatedBy;
  return util::Ok();
}

// Writes the row, checks the result against the collections that hold the source and settles the
// entries under the old name. It leaves the entries under the present name to updateFileSource. On
// failure the new row may already be written, so the caller must run it inside a transaction or
// savepoint that is undone.
util::Status SensorDB::updateFileSourceRow(sql::DBAccess& access, const domain::FileSource& source) {
  const int64_t id = source.ID;
  auto stored = getFileSource(access, id);
  if (!stored) return util::Fail(util::Errorf("getting file source %d: %w", id, stored.error()));
  // The old values have to be compared before the UPDATE overwrites them. The collections are
  // loaded just when one of these three differs, and the loops further down rely on that: with no
  // difference the list is empty.
  const bool renamed = stored->Name != source.Name;
  const bool retyped = stored->Type != source.Type;
  const bool new_metadata = !(stored->Metadata == source.Metadata);
  std::vector<domain::FileCollection> collections;
  if (renamed || retyped || new_metadata) {
    auto held = getFileSourceCollections(access, id);
    if (!held) return util::Fail(util::Errorf("getting collections for file source %d: %w", id, held.error()));
    collections = std::move(*held);
  }
  auto metadata = RawJSONColumn(source.Metadata);
  if (!metadata) return util::Fail(util::Errorf("updating file source %d: %w", id, metadata.error()));
  // The row is written before the checks because they read the database:
  // checkFileSourceTypeConflict selects the stored type, and the service check gets no more than
  // collection IDs. Run ahead of this statement, they would judge the old values. CreatedBy is not
  // among the columns, so the creator stays as it was.
  auto r = access.ExecRC(
      "UPDATE FileSource SET Alias = ?, Name = ?, Description = ?, Enabled = ?, Type = ?, ConnectorID = ?, "
      "Interval = ?, FileID = ?, Metadata = ?, UpdatedBy = ? WHERE ID = ?",
      {source.Alias, source.Name, source.Description, int64_t{source.Enabled}, source.Type,
       Reference(source.ConnectorID), source.Interval, Reference(source.FileID), *metadata, source.UpdatedBy, id});
  if (!r) return util::Fail(util::Errorf("updating file source %d: %w", id, r.error()));
  // A source may not change into a type that a collection holding it does
  // not admit, nor into a service a resource collection already has.
  if (retyped)
    for (const auto& c : collections)
      if (auto st = checkFileSourceTypeConflict(access, id, c.Type); !st) return st;
  // A new type or new metadata can bring the source into conflict over a service, so either one
  // triggers the check. Collections of other types are filtered out first.
  if (retyped || new_metadata)
    if (auto st = checkServiceResourceCollectionConflicts(access, ResourceCollectionIDs(collections)); !st)
      return util::Fail(util::Errorf("updating file source %d: %w", id, st.error()));
  // The UPDATE above does not carry the tenant, so source.TenantID takes effect through this call
  // or not at all.
  if (auto st = promoteResourceToShared(access, kSourceType, std::to_string(id), source.TenantID); !st) return st;
  // The old name needs its own sync, since the later one works from the new source. After a rename
  // from "old.dat" to "new.dat", a collection's "old.dat" is rebuilt from the sources that still
  // have that name, or disappears if there are none.
  if (renamed)
    for (const auto& c : collections)
      if (auto st = syncCollectionName(access, c.ID, stored->Name, source.UpdatedBy); !st)
        return util::Fail(util::Errorf("syncing old name %q for collection %d: %w", stored->Name, c.ID, st.error()));
  return util::Ok();
}

// The row comes first, so that the collections are rebuilt from the values just stored. It takes
// neither lock nor transaction: UpdateFileSource calls it in its own transaction and
// attributeFileSource in a savepoint.
util::Status SensorDB::updateFileSource(sql::DBAccess& access, const domain::FileSource& source) {
  if (auto st = updateFileSourceRow(access, source); !st) return st;
  return syncFileSourceToCollections(access, source);
}

util::Status SensorDB::UpdateFileSource(const domain::FileSource& source) { return UpdateFileSource(source, {}); }

util::Status SensorDB::UpdateFileSource(const domain::FileSource& source, const domain::TenantRecheck& recheck) {
  WriteHold hold(lock_);
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // The re-check reads the tenant in the transaction that does the write, and before anything is
    // written. A source moved to another tenant after the caller's own check is caught here.
    if (auto st = recheckResourceTenant(tx, kSourceType, std::to_string(source.ID), recheck); !st) return st;
    if (auto st = updateFileSource(tx, source); !st)
      return util::Fail(util::Errorf("failed to update source %d: %w", source.ID, st.error()));
    return tx.CommitRC();
  });
}

util::Status SensorDB::DeleteFileSources(const std::string& user, const domain::IDList& ids) {
  return DeleteFileSources(user, ids, {});
}

util::Status SensorDB::DeleteFileSources(const std::string& user, const domain::IDList& ids,
                                         const domain::TenantRecheck& recheck) {
  WriteHold hold(lock_);
  // deleteFileSources opens its own transaction but takes no lock, so whoever calls it must
  // already hold the write lock.
  return deleteFileSources(user, ids, recheck);
}

util::Status SensorDB::deleteFileSources(const std::string& user, const domain::IDList& ids,
                                         const domain::TenantRecheck& recheck) {
  return RunInTxWrapped(*db_, "creating file source transaction (delete): %w", [&](sql::SmarterTx& tx) -> util::Status {
    // The whole list passes the re-check before the first row is removed, and one refusal refuses
    // the call.
    for (int64_t id : ids)
      if (auto st = recheckResourceTenant(tx, kSourceType, std::to_string(id), recheck); !st) return st;
    // Collection to the names of the deleted sources it held: each entry is
    // rebuilt once, after every source of the call is gone.
    std::map<int64_t, std::set<std::string>> touched;
    // Names and links are collected while the rows still exist, because the syncs after the
    // deletion need both. An unknown ID ends the call here, and tenant rows already removed for
    // earlier IDs come back with the rollback.
    for (int64_t id : ids) {
      auto source = getFileSource(tx, id);
      if (!source) return util::Fail(util::Errorf("getting file source %d for sync: %w", id, source.error()));
      auto collections = getFileSourceCollections(tx, id);
      if (!collections)
        return util::Fail(util::Errorf("getting file collections for input source %d: %w", id, collections.error()));
      // The set merges equal names. If sources "a" and "b" both deliver "x.dat" to one collection
      // and "only" delivers "y.dat", that collection gets {x.dat, y.dat}, which means two syncs
      // instead of three.
      for (const auto& c : *collections) touched[c.ID].insert(source->Name);
      if (auto st = deleteResourceTenant(kSourceType, std::to_string(id), tx); !st)
        return util::Fail(util::Errorf("deleting resource tenant for file source %d: %w", id, st.error()));
    }
    // With no IDs the list would be "IN ()" and there is nothing to remove. The call then still
    // commits and succeeds.
    if (!ids.empty()) {
      sql::Args args(ids.begin(), ids.end());
      if (auto r = tx.ExecRC(util::Sprintf("DELETE FROM FileSource WHERE ID IN (%s)", InMarks(ids.size())), args); !r)
        return util::Fail(util::Errorf("deleting file sources %v: %w", ids, r.error()));
    }
    // Attribution comes before the syncs and no status is taken from it, whereas a sync that fails
    // below undoes the whole deletion.
    for (const auto& [collection, names] : touched) attributeFileCollection(tx, user, collection);
    // By now the sources are gone, so each name is rebuilt from those that remain in the
    // collection. A name that nobody delivers any more loses its entry.
    for (const auto& [collection, names] : touched)
      for (const auto& name : names)
        if (auto st = syncCollectionName(tx, collection, name, user); !st) return st;
    return tx.CommitRC();
  });
}

// Records the user by running a full update with nothing but UpdatedBy changed. Name, type and
// metadata equal the stored ones, so the checks are skipped, but the source is still synced to its
// collections. That sync is what makes a newly linked collection deliver the source's file; a bare
// UPDATE of UpdatedBy would not do it.
void SensorDB::attributeFileSource(sql::DBAccess& access, const std::string& user, int64_t source_id) {
  auto source = getFileSource(access, source_id);
  if (!source) {
    logctl::Warnf("unable get file source to attribute user %s to source %d: %v", user, source_id, source.error());
    return;
  }
  source->UpdatedBy = user;
  // The caller's change stands without the attribution, but never with
  // half of it (a sync that deleted an entry and then failed).
  auto st = InSavepoint(access, "attribute_file_source", [&] { return updateFileSource(access, *source); });
  if (!st) logctl::Warnf("unable to attribute user %s to source %d: %v", user, source_id, st.error());
}

// Links the source to the collections, checks the outcome and then has the entries built through
// attributeFileSource. A refusal for one collection leaves none of the call's new links in place.
util::Status SensorDB::AssociateFileSourceToCollections(int64_t source_id, const std::string& user,
                                                        const domain::IDList& collection_ids) {
  WriteHold hold(lock_);
  return RunInTxWrapped(
      *db_, "creating file source transaction (association): %w", [&](sql::SmarterTx& tx) -> util::Status {
        // The statement is prepared once for the loop. A link that already exists is passed over,
        // so linking twice succeeds and leaves one row.
        auto insert = tx.PrepareRC(
            "INSERT INTO FileCollection_FileSource (FileCollectionID, FileSourceID) VALUES (?, ?) "
            "ON CONFLICT(FileCollectionID, FileSourceID) DO NOTHING");
        if (!insert) return util::Fail(util::Errorf("preparing file source association statement: %w", insert.error()));
        domain::IDList resource_collections;
        for (int64_t collection : collection_ids) {
          auto type = getFileCollectionType(tx, collection);
          if (!type)
            return util::Fail(util::Errorf("unable to get type for collection %d: %w", collection, type.error()));
          if (auto st = checkFileSourceTypeConflict(tx, source_id, *type); !st) return st;
          if (auto r = insert->Exec({collection, source_id}); !r)
            return util::Fail(
                util::Errorf("associating file source %d to file collection %d: %w", source_id, collection, r.error()));
          // Collected now and checked after the loop, because the service check is given only
          // collection IDs and has to find the new links in the table.
          if (*type == domain::CollectionResource) resource_collections.push_back(collection);
        }
        // The rules of the collection side hold whichever side links: one
        // source per service in a resource collection, and a collection's
        // sources (with their files and connectors) of its own tenant or
        // "shared".
        if (auto st = checkServiceResourceCollectionConflicts(tx, resource_collections); !st)
          return util::Fail(util::Errorf("unable to associate file source %d: %w", source_id, st.error()));
        // This too runs after the inserts, so that the new source counts among the collection's
        // sources when they are held against the collection's tenant.
        for (int64_t collection : collection_ids) {
          const std::string id = std::to_string(collection);
          auto tenant = getResourceTenantID(tx, kCollectionType, id);
          if (!tenant) return util::Fail(tenant.error());
          if (auto st = checkResourceTenantInternalConflict(tx, *tenant, kCollectionType, id); !st) return st;
        }
        // Nothing comes back from this call. If the rebuild fails, a warning is logged, the
        // savepoint is undone and the links are committed all the same.
        attributeFileSource(tx, user, source_id);
        return tx.CommitRC();
      });
}

util::Status SensorDB::UnassociateFileSourceToCollections(int64_t source_id, const std::string& user,
                                                          const domain::IDList& collection_ids) {
  WriteHold hold(lock_);
  return RunInTxWrapped(
      *db_, "creating file source transaction (removing association): %w", [&](sql::SmarterTx& tx) -> util::Status {
        // The name tells which entry to rebuild, and reading it first also makes an unknown source
        // fail before anything changes, even when the list is empty.
        auto source = getFileSource(tx, source_id);
        if (!source) return util::Fail(util::Errorf("getting file source %d for sync: %w", source_id, source.error()));
        // An empty list skips the delete and the syncs, yet the user is still recorded on the
        // source.
        if (!collection_ids.empty()) {
          // The arguments must follow the marks: the source first, then the collections. Source 7
          // with collections 4 and 9 binds 7, 4, 9 to "FileSourceID = ? AND FileCollectionID IN
          // (?,?)".
          sql::Args args{source_id};
          args.insert(args.end(), collection_ids.begin(), collection_ids.end());
          auto r = tx.ExecRC(util::Sprintf("DELETE FROM FileCollection_FileSource WHERE FileSourceID = ? AND "
                                           "FileCollectionID IN (%s)",
                                           InMarks(collection_ids.size())),
                             args);
          if (!r)
            return util::Fail(
                util::Errorf("unable to remove association between file source %d and file collection(s) %v: %w",
                             source_id, collection_ids, r.error()));
        }
        // The links are gone by now, so the entry is rebuilt without this source. The loop goes
        // over the IDs as passed and does not ask whether a link existed.
        for (int64_t collection : collection_ids)
          if (auto st = syncCollectionName(tx, collection, source->Name, user); !st)
            return util::Fail(util::Errorf("syncing collection %d name %q after unassociation: %w", collection,
                                           source->Name, st.error()));
        // A plain UPDATE is enough here, since the collections that still hold the source deliver
        // the same as before. Unlike the attribution after linking, a failure at this point fails
        // the call.
        if (auto r = tx.ExecRC("UPDATE FileSource SET UpdatedBy = ? WHERE ID = ?", {user, source_id}); !r)
          return util::Fail(util::Errorf("updating file source %d: %w", source_id, r.error()));
        return tx.CommitRC();
      });
}

}  // namespace tavrin::sensordb
