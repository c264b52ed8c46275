// YARA sources: uploaded rule files with the name, namespace and switch
// under which rule-set builds take them, each owned by a tenant.

#include "domain/errors.h"
#include "domain/yara.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The resource type of a source's row in ResourceTenant. YaraSourceFrom spells the same value
// inside its SQL text, so the two must change together: a row written under another type would not
// meet the join, and the source would vanish from the reads that use it.
constexpr std::string_view kYaraSourceResource = "yara";

// ScanYaraSource reads these by position, not by name, so the order here and the order of its Scan
// arguments must stay the same. The tenant is not listed because it comes from the joined table;
// yaraSourceSelect puts it after these eleven.
constexpr std::string_view kYaraSourceColumnNames[] = {"ID",        "Name",      "Description", "Enabled",
                                                       "Namespace", "Interval",  "FileID",      "CreatedBy",
                                                       "CreatedAt", "UpdatedBy", "UpdatedAt"};

// A record's absent or non-positive id is no reference (NULL).
sql::Value OptionalID(const std::optional<int64_t>& id) { return id && *id > 0 ? sql::Value(*id) : sql::Value(); }

// An inner join: a source without a tenant row is left out of the reads and of the count alike.
// ResourceID holds text, as the changes below write it with std::to_string, hence the cast: ID 7
// has to meet '7'. The alias is pasted into the statement, so it must be a fixed name from the
// code.
std::string YaraSourceFrom(std::string_view alias) {
  return util::Sprintf(
      " FROM YaraSource %s JOIN ResourceTenant rt ON rt.ResourceType = 'yara' AND rt.ResourceID = CAST(%s.ID AS TEXT)",
      alias, alias);
}

// The one condition of the list and its count.
std::string yaraSourcesBuildWhere(const domain::TenantFilter& tenant, const std::optional<std::string>& search,
                                  sql::Args& args) {
  // The names ys and rt tie this condition to a statement built by YaraSourceFrom with the alias
  // "ys". The values for its marks are added to args, so the caller must place this text before
  // any other text that adds values.
  return ListWhere(tenant, "rt.TenantID", search, {"ys.Name", "ys.Description", "ys.Namespace"}, args);
}

}  // namespace

// The loop leaves a comma after every column, which is why the tenant can be appended without one.
// For "ys" the text starts "SELECT ys.ID, ys.Name, " and ends its column list with "rt.TenantID".
std::string yaraSourceSelect(std::string_view alias) {
  std::string out = "SELECT ";
  for (std::string_view column : kYaraSourceColumnNames) out += util::Sprintf("%s.%s, ", alias, column);
  return out + "rt.TenantID" + YaraSourceFrom(alias);
}

util::Status ScanYaraSource(sql::SQLQueryResult& row, domain::YaraSource& s) {
  // These two columns are read through optionals, so a NULL becomes an empty string in the record
  // and does not fail the scan.
  std::optional<std::string> description, name_space;
  if (auto st = row.Scan(s.ID, s.Name, description, s.Enabled, name_space, s.Interval, s.FileID, s.CreatedBy,
                         s.CreatedAt, s.UpdatedBy, s.UpdatedAt, s.TenantID);
      !st)
    return st;
  s.Description = description.value_or("");
  s.Namespace = name_space.value_or("");
  return util::Ok();
}

// Neither takes a lock nor looks at the caller's tenant: a source of any tenant is returned, with
// its TenantID filled for the caller to judge.
util::Result<domain::YaraSource> getYaraSource(sql::DBAccess& access, int64_t id) {
  domain::YaraSource s;
  sql::Row row = access.QueryRow(yaraSourceSelect("ys") + " WHERE ys.ID = ?", {id});
  if (auto st = ScanYaraSource(row, s); !st) {
    // The scan is where a missing row shows up. It becomes the domain's ErrNotFound, so callers
    // need not know the SQL layer's error; other failures keep their cause and name the ID.
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    return util::Fail(util::Errorf("querying yara source %d: %w", id, st.error()));
  }
  return s;
}

util::Result<std::vector<domain::YaraSource>> getYaraSources(sql::DBAccess& access, const domain::TenantFilter& tenant,
                                                             const std::optional<std::string>& search,
                                                             const std::optional<domain::YaraSourceOrder>& order,
                                                             const std::optional<domain::Pagination>& pagination) {
  // Filled in the order in which the marks stand in the text: first the condition's values, then
  // the page's.
  sql::Args args;
  std::string query = yaraSourceSelect("ys") + yaraSourcesBuildWhere(tenant, search, args);
  if (order) {
    // The column names are fixed here, and the caller supplies just the directions. A direction
    // that OrderByClause refuses ends the call before any query runs.
    auto by = OrderByClause({{"ys.Name", order->Name},
                             {"ys.Namespace", order->Namespace},
                             {"ys.Description", order->Description},
                             {"ys.Enabled", order->Enabled},
                             {"ys.Interval", order->Interval},
                             {"ys.CreatedAt", order->CreatedAt},
                             {"ys.CreatedBy", order->CreatedBy},
                             {"ys.UpdatedAt", order->UpdatedAt},
                             {"ys.UpdatedBy", order->UpdatedBy}});
    if (!by) return util::Fail(by.error());
    query += *by;
  }
  query += PageClause(pagination, args);
  return CollectRowsWithContext<domain::YaraSource>(access, query, args, ScanYaraSource, "querying yara sources",
                                                    "scanning yara sources");
}

util::Result<int64_t> countYaraSources(sql::DBAccess& access, const domain::TenantFilter& tenant,
                                       const std::optional<std::string>& search) {
  sql::Args args;
  // The same join and condition as the list, without order or page, so the result is the number of
  // matches over all pages. Building the text also fills args, so it must be complete before
  // QueryRow is given them.
  const std::string query = "SELECT count(*)" + YaraSourceFrom("ys") + yaraSourcesBuildWhere(tenant, search, args);
  int64_t n = 0;
  sql::Row row = access.QueryRow(query, args);
  if (auto st = row.Err(); !st) return util::Fail(util::Errorf("querying count yara sources %w", st.error()));
  if (auto st = row.Scan(n); !st) return util::Fail(util::Errorf("scanning count yara sources %w", st.error()));
  return n;
}

// Reads the table without the tenant join, so a source whose tenant row is gone still reports its
// file. An unknown ID and a source without a file both give an empty list; a failed query is an
// error.
util::Result<std::vector<domain::ResourceTypeID>> getYaraSourceInternalResources(sql::DBAccess& access,
                                                                                 const std::string& id) {
  std::vector<domain::ResourceTypeID> out;
  std::optional<int64_t> file;
  sql::Row row = access.QueryRow("SELECT FileID FROM YaraSource WHERE ID = ?", {id});
  if (auto st = row.Err(); !st) {
    if (st.error().Is(sql::ErrNoRows)) return out;
    return util::Fail(util::Errorf("querying getYaraSourceInternalResources ID %s failed => %w", id, st.error()));
  }
  // A value that is no file ID refers to nothing.
  if (row.Scan(file) && file) out.push_back({"file", std::to_string(*file)});
  return out;
}

// ---------------------------------------------------------------------------
// Changes, each in a transaction of its own under the caller's write lock

util::Status SensorDB::addYaraSource(domain::YaraSource& source) {
  const std::string tenant = source.TenantID.value_or("");
  // Kept outside the transaction's function so that source.ID is set after the transaction has
  // succeeded. A failed add leaves the caller's record as it was.
  int64_t id = 0;
  auto st = RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // CreatedBy is bound twice: the creator of a new source is also its first updater.
    auto r = tx.ExecRC(
        "INSERT INTO YaraSource (Name, Description, Enabled, Namespace, Interval, FileID, CreatedBy, UpdatedBy) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {source.Name, source.Description, source.Enabled, source.Namespace, source.Interval, OptionalID(source.FileID),
         source.CreatedBy, source.CreatedBy});
    if (!r) return util::Fail(util::Errorf("adding yara source %q failed: %w", source.Name, r.error()));
    auto last = r->LastInsertId();
    if (!last) return util::Fail(util::Errorf("retrieving last insert ID: %w", last.error()));
    id = *last;
    // The same test as in OptionalID, so a file is checked exactly when its ID is stored. With
    // FileID -4 the column is NULL and no file is looked up.
    if (source.FileID && *source.FileID > 0)
      if (auto c = createImmediateResource(tx, tenant, {{"file", std::to_string(*source.FileID)}}, {}); !c) return c;
    // Reads find the source through this row. Both rows are written in one transaction, so a
    // failure here takes the inserted source back too.
    if (auto t = addResourceTenant(std::string(kYaraSourceResource), std::to_string(id), tenant, tx); !t) return t;
    tx.Commit();
    return util::Ok();
  });
  if (!st) return st;
  source.ID = id;
  return util::Ok();
}

util::Status SensorDB::updateYaraSource(const domain::YaraSource& source) {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // The row is written before the tenancy check, because promoteResourceToShared is given no
    // file ID and can learn of the new file just from the stored row. If it refuses, the return
    // without Commit drops the update. An ID that matches no row is no error at this statement;
    // that step reports it.
    auto r = tx.ExecRC(
        "UPDATE YaraSource SET Name=?, Description=?, Enabled=?, Namespace=?, Interval=?, FileID=?, UpdatedBy=? "
        "WHERE ID=?",
        {source.Name, source.Description, source.Enabled, source.Namespace, source.Interval, OptionalID(source.FileID),
         source.UpdatedBy, source.ID});
    if (!r) return util::Fail(util::Errorf("updating yara source %d: %w", source.ID, r.error()));
    // Also the check that the new file is the tenant's or "shared".
    if (auto st =
            promoteResourceToShared(tx, std::string(kYaraSourceResource), std::to_string(source.ID), source.TenantID);
        !st)
      return st;
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::deleteYaraSource(int64_t id) {
  return RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // The number of deleted rows is not looked at, so deleting an unknown ID succeeds.
    if (auto r = tx.ExecRC("DELETE FROM YaraSource WHERE ID = ?", {id}); !r)
      return util::Fail(util::Errorf("deleting yara source %d: %w", id, r.error()));
    if (auto st = deleteResourceTenant(std::string(kYaraSourceResource), std::to_string(id), tx); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::deleteYaraSources(const domain::IDList& ids) {
  // With no IDs there is nothing to delete, so no transaction is opened.
  if (ids.empty()) return util::Ok();
  return RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // Tenant rows go one by one, the sources in a single statement after them. A failure at any ID
    // undoes the whole batch.
    for (int64_t id : ids)
      if (auto st = deleteResourceTenant(std::string(kYaraSourceResource), std::to_string(id), tx); !st) return st;
    // One value for each mark that InMarks writes, in the order of the list.
    const sql::Args args(ids.begin(), ids.end());
    const std::string query = "DELETE FROM YaraSource WHERE ID IN (" + InMarks(ids.size()) + ")";
    if (auto r = tx.ExecRC(query, args); !r)
      return util::Fail(util::Errorf("deleting yara sources %v: %w", ids, r.error()));
    tx.Commit();
    return util::Ok();
  });
}

// ---------------------------------------------------------------------------
// The locked operations

util::Status SensorDB::AddYaraSource(domain::YaraSource& source) {
  // Held until the transaction has ended. The lower-case method takes no lock itself, so code that
  // already holds the write lock can call it directly.
  WriteHold hold(lock_);
  return addYaraSource(source);
}

util::Result<domain::YaraSource> SensorDB::GetYaraSource(int64_t id) {
  ReadHold hold(lock_);
  return getYaraSource(*this, id);
}

util::Status SensorDB::UpdateYaraSource(const domain::YaraSource& source) {
  WriteHold hold(lock_);
  return updateYaraSource(source);
}

util::Status SensorDB::DeleteYaraSource(int64_t id) {
  WriteHold hold(lock_);
  return deleteYaraSource(id);
}

util::Status SensorDB::DeleteYaraSources(const domain::IDList& ids) {
  WriteHold hold(lock_);
  return deleteYaraSources(ids);
}

util::Result<std::vector<domain::YaraSource>> SensorDB::GetYaraSources(
    const domain::TenantFilter& tenant, const std::optional<std::string>& search,
    const std::optional<domain::YaraSourceOrder>& order, const std::optional<domain::Pagination>& pagination) {
  return getYaraSources(*this, tenant, search, order, pagination);
}

util::Result<int64_t> SensorDB::CountYaraSources(const domain::TenantFilter& tenant,
                                                 const std::optional<std::string>& search,
                                                 const std::optional<domain::YaraSourceOrder>& /*order*/,
                                                 const std::optional<domain::Pagination>& /*pagination*/) {
  // Order and page are accepted but unused, so a caller can pass the arguments of a list call
  // unchanged and get the total behind its page.
  ReadHold hold(lock_);
  return countYaraSources(*this, tenant, search);
}

}  // namespace tavrin::sensordb
