// The store's package helpers over a statement interface: the file-store
// rows and the tenant rows. None takes the store lock; each runs under the
// calling operation's lock, inside the transaction it hands in (a
// SmarterTx) or on the pool (the SensorDB itself). The other sides of the
// store (sensors, policies, content, file sources) call them directly.
//
// Helpers that return an error never raise; the raising ones are named so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/files.h"
#include "domain/records.h"
#include "domain/updates.h"
#include "lib/sql/sql.h"

namespace tavrin::sensordb {

// ---- stored files

// The store of that name (names are compared with "=", case matters; the
// first row wins); none: "File Manager Store: %w" around ErrNotFound.
util::Result<domain::FileMgrStore> getFileStoreByName(sql::DBAccess& access, const std::string& name);
util::Result<domain::FileMgrStore> getFileStore(sql::DBAccess& access, int64_t id);
util::Result<std::vector<domain::FileMgrStore>> getFileStores(sql::DBAccess& access);
// Raises "File Manager File: %w" around ErrNotFound for an unknown id.
domain::FileMgrFile getFile(sql::DBAccess& access, int64_t id);
// Every file of a store; raises on failure.
std::vector<domain::FileMgrFile> getFiles(sql::DBAccess& access, int64_t store_id);
std::vector<domain::FileMgrFile> getFilesByName(sql::DBAccess& access, int64_t store_id, const std::string& name);
// Raises "File Manager Content: %w" around ErrNotFound for an unknown id.
domain::FileMgrContent getFileContent(sql::DBAccess& access, int64_t id);
domain::FileMgrContent getFileContentByHash(sql::DBAccess& access, const std::string& hash);
// 0 when there is no row (or it cannot be read).
int64_t queryFileHash(sql::DBAccess& access, const std::string& hash);
// Deletes one file row (an unknown id is no failure); raises on failure.
void deleteFile(sql::DBAccess& access, int64_t id);
// Deletes every file row of the store; raises on failure.
void purgeFileStore(sql::DBAccess& access, int64_t store_id);

struct ContentRow {
  int64_t id = 0;
  bool inserted = false;
};
// The content row of the hash, inserted when none exists; raises on
// failure (a failed lookup is a failure, never a reason for a second row).
ContentRow insertFileContent(sql::DBAccess& access, const domain::FileMgrContent& content);

// Records a stored blob as a file of the store: checks the name, finds the
// store, reuses or adds the content row, inserts the file row and, when a
// tenant is given, its tenant row.
util::Result<domain::FileMgrFile> createFile(sql::DBAccess& access, const domain::FileStoreName& store,
                                             const std::string& user, const std::optional<std::string>& tenant,
                                             const std::string& name, const std::string& description,
                                             const domain::FileMgrContent& content);

// ---- tenant rows

// No row: ErrNotFound.
util::Result<std::string> getResourceTenantID(sql::DBAccess& access, const std::string& resource_type,
                                              const std::string& resource_id);
util::Status addResourceTenant(const std::string& resource_type, const std::string& resource_id,
                               const std::string& tenant, sql::DBAccess& access);
// No row is no error.
util::Status updateResourceTenant(const std::string& resource_type, const std::string& resource_id,
                                  const std::string& tenant, sql::DBAccess& access);
// One statement for the whole list; every entry is checked first, so a bad
// one changes nothing. An empty list does nothing.
util::Status updateResourceTenants(sql::DBAccess& access, const std::string& tenant,
                                   const std::vector<domain::ResourceTypeID>& resources);
// No row is no error.
util::Status deleteResourceTenant(const std::string& resource_type, const std::string& resource_id,
                                  sql::DBAccess& access);
util::Result<std::vector<domain::ResourceTypeID>> getAllResourcesPerOrg(sql::DBAccess& access,
                                                                        const std::string& tenant);
// For an ordinary tenant every reference must be its own or "shared" and
// every strict one its own; for "shared" every reference must be "shared".
// References without a tenant row never conflict. A conflict names the
// first offending row, joined with domain::ErrConflict.
util::Status checkResourceTenantHasConflict(sql::DBAccess& access, const std::string& tenant,
                                            const std::vector<domain::ResourceTypeID>& references,
                                            const std::vector<domain::ResourceTypeID>& strict);
// For a resource being created: "shared" makes every reference "shared"
// (unchecked); any other tenant is checked as above.
util::Status createImmediateResource(sql::DBAccess& access, const std::string& tenant,
                                     const std::vector<domain::ResourceTypeID>& references,
                                     const std::vector<domain::ResourceTypeID>& strict);

// ---- attached tags (with their tenants, in store order)

// Raises on failure.
std::vector<domain::Tag> getSensorTagsBySensorID(sql::DBAccess& access, int64_t sensor_id);
util::Result<std::vector<domain::Tag>> getGroupTagsByGroupID(sql::DBAccess& access, int64_t group_id);

// An error whose text is the message and the kind's text on two lines and
// which matches the kind (ErrConflict, ErrForbidden, ...).
util::Error JoinedError(const std::string& message, const util::Error& kind);

}  // namespace tavrin::sensordb
