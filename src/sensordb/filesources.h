// The package's helpers for file sources, file collections and the files
// collections deliver. Like those of helpers.h none takes the store lock:
// each runs on the statement interface it is given, inside the calling
// operation's lock and transaction (or on the pool for the plain reads).
// Helpers that return an error never raise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/files.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensordb {

class SensorDB;

// sql::RunInTx with a failure to begin wrapped by `begin_failure` (a
// format with one %w).
template <class F>
util::Status RunInTxWrapped(sql::Database& db, std::string_view begin_failure, F&& body) {
  auto tx = sql::BeginTx(db);
  if (!tx) return util::Fail(util::Errorf(begin_failure, tx.error()));
  return sql::sql_detail::GuardTx(std::move(tx), body);
}

// ---- raw JSON columns (Metadata, Data, Config, Auth)

// NULL or the empty text is no value (null); any other text must be JSON.
util::Status ReadRawJSON(const std::optional<std::string>& text, vxjson::JSONValue& out);
// No value (null) is stored as NULL, anything else as its compact JSON.
util::Result<sql::Value> RawJSONColumn(const vxjson::JSONValue& v);

// ---- file sources

inline constexpr std::string_view kFileSourceResource = "file_source";
inline constexpr std::string_view kFileCollectionResource = "file_collection";

// getFileSource is in helpers.h (contentreads.cpp).
// The collections that hold the source, each with its tenant (none
// without a tenant row), in the database's order.
util::Result<std::vector<domain::FileCollection>> getFileSourceCollections(sql::DBAccess& access, int64_t source_id);
// A source whose type the collection type does not admit is ErrConflict
// ("%w: file collection type %q does not support file source %d type
// %q"). An empty collection type and a source that does not exist pass.
util::Status checkFileSourceTypeConflict(sql::DBAccess& access, int64_t source_id, const std::string& collection_type);
// ("file", FileID) and ("connector", ConnectorID) of the source, those it
// has; a source that does not exist refers to nothing.
util::Result<std::vector<domain::ResourceTypeID>> getFileSourceInternalSources(sql::DBAccess& access,
                                                                               const std::string& id);

// ---- file collections

// The FileCollection columns a read selects, each prefixed with "fc.",
// then the tenant of the joined ResourceTenant row "rt"; and one row of
// them.
extern const std::string_view kFileCollectionReadColumns;
util::Status scanFileCollection(sql::SQLQueryResult& row, domain::FileCollection& collection);
// The collection with its tenant; none: ErrNotFound (unwrapped).
util::Result<domain::FileCollection> getFileCollection(sql::DBAccess& access, int64_t id);
// The collection's type; "" (no error) when there is no such collection.
util::Result<std::string> getFileCollectionType(sql::DBAccess& access, int64_t id);
// The sources linked to the collection, each with its tenant; the by-name
// form only those whose Name is exactly `name`. No order is promised.
util::Result<std::vector<domain::FileSource>> getFileCollectionSources(sql::DBAccess& access, int64_t collection_id);
util::Result<std::vector<domain::FileSource>> getFileCollectionSourcesByName(sql::DBAccess& access,
                                                                             int64_t collection_id,
                                                                             const std::string& name);
// Resource collections hold at most one source per service (the
// "service" member of a source's Metadata; absent or "" never conflicts):
// every group of two or more is named in one error, "resource service
// conflicts found: collection %d service '%s' conflicting sources [%s]".
util::Status checkServiceResourceCollectionConflicts(sql::DBAccess& access, const domain::IDList& collection_ids);
// The collection of the type that the first policy names, else the one
// the fallback names (a policy ID 0 is not read). Neither: sql::ErrNoRows.
util::Result<int64_t> getCollectionIDFromPolicy(sql::DBAccess& access, const std::string& collection_type,
                                                int64_t first_policy_id, int64_t fallback_policy_id);
// The delivered files of the policies' collection of that type, ordered by
// name without regard to case.
util::Result<std::vector<domain::FileCollectionData>> getCABundleCollectionSourcesFromPolicy(
    sql::DBAccess& access, int64_t first_policy_id, int64_t fallback_policy_id);
util::Result<std::vector<domain::FileCollectionData>> getInputCollectionSourcesFromPolicy(sql::DBAccess& access,
                                                                                          int64_t first_policy_id,
                                                                                          int64_t fallback_policy_id);
util::Result<std::vector<domain::FileCollectionData>> getResourceCollectionSourcesFromPolicy(
    sql::DBAccess& access, int64_t first_policy_id, int64_t fallback_policy_id);
// The policies whose collection column (one of the four: InputCollectionID,
// IntelCollectionID, ResourceCollectionID, CABundleCollectionID) names the
// collection, with a tenant only its own and "shared" ones; read on the
// store's pool.
util::Result<std::vector<domain::Policy>> getPoliciesByCollectionColumn(SensorDB& db, std::string_view column,
                                                                        int64_t collection_id,
                                                                        const domain::TenantFilter& tenant);
// Whether a policy names the collection in any of its collection columns.
util::Result<bool> checkCollectionInUse(sql::DBAccess& access, int64_t collection_id);

// ---- delivered files of collections (FileCollectionData)

// The collection's entries ordered by name without regard to case; a
// collection that does not exist has none.
util::Result<std::vector<domain::FileCollectionData>> getFileCollectionDataByCollectionID(sql::DBAccess& access,
                                                                                          int64_t collection_id);
// The entry of exactly that name; none (no error) when there is none. A
// collection that does not exist: "collection %d not found".
util::Result<std::optional<domain::FileCollectionData>> getFileCollectionDataByName(sql::DBAccess& access,
                                                                                    int64_t collection_id,
                                                                                    const std::string& name);
// Inserts the entry (UpdatedBy is its CreatedBy) and sets its ID.
util::Status addFileCollectionData(sql::DBAccess& access, domain::FileCollectionData& entry);
// Sets FileID and UpdatedBy of the entry with the record's ID.
util::Status updateFileCollectionData(sql::DBAccess& access, const domain::FileCollectionData& entry);
util::Status deleteFileCollectionData(sql::DBAccess& access, int64_t id);
util::Status deleteFileCollectionDataByCollectionIDAndName(sql::DBAccess& access, int64_t collection_id,
                                                           const std::string& name);
util::Status deleteFileCollectionDataByCollectionID(sql::DBAccess& access, int64_t collection_id);

// ---- intel files

// The intel collection's one delivered file.
inline constexpr std::string_view kIntelFileName = "bro_intel.dat";
// The indicators of an intel file: its lines but the header line (0 for
// fewer than two lines). Lines end at "\n" (a "\r" before it dropped); a
// last line without one counts; a line longer than the merger's line
// limit fails the count.
util::Result<int64_t> countIntelIndicatorsInFile(const std::string& path);
// The Metadata of an intel source or collection: {"numberOfIndicators":N}.
vxjson::JSONValue IntelMetadata(int64_t indicators);

}  // namespace tavrin::sensordb
