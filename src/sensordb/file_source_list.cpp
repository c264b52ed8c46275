// Listing and counting file sources: the operator's pages (tenant, search,
// filters, one sort column, page) and the scheduler's tick (every enabled
// source a connector drives, of every tenant). The two share one filter.

#include "domain/errors.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace file_source_list {

// A source without a tenant row is never listed. The sources are the outer
// loop (CROSS JOIN keeps SQLite to that order), so each finds its tenant row
// by the key: with the tenant rows outside, the CAST hides the sources' key
// and every tenant row scanned all sources (12 s to count 10,000 under the
// sanitizers).
constexpr std::string_view kSourcesFrom =
    "FROM FileSource fs CROSS JOIN ResourceTenant rt ON rt.ResourceType = 'file_source' AND "
    "rt.ResourceID = CAST(fs.ID AS TEXT)";

// Appends the query's conditions (" WHERE ..." when there is one) and
// their arguments.
void fileSourceBuildWhere(const domain::FileSourceQuery& q, std::string& statement, sql::Args& args) {
  std::string where = ListWhere(q.TenantID, "rt.TenantID", q.Search, {"fs.Alias", "fs.Name", "fs.Description"}, args);
  auto add = [&](std::string_view condition) {
    where += (where.empty() ? " WHERE " : " AND ") + std::string(condition);
  };
  if (q.Type) {
    add("fs.Type = ?");
    args.emplace_back(*q.Type);
  }
  if (q.Enabled) {
    add("fs.Enabled = ?");
    args.emplace_back(int64_t{*q.Enabled});
  }
  if (q.HasConnector) add(*q.HasConnector ? "fs.ConnectorID is not null" : "fs.ConnectorID is null");
  if (q.ConnectorID) {
    add("fs.ConnectorID = ?");
    args.emplace_back(*q.ConnectorID);
  }
  statement += where;
}

}  // namespace file_source_list

using namespace file_source_list;

util::Result<std::vector<domain::FileSource>> SensorDB::GetFileSources(const domain::FileSourceQuery& q) {
  std::string statement = util::Sprintf("SELECT %s %s", kFileSourceReadColumns, kSourcesFrom);
  sql::Args args;
  fileSourceBuildWhere(q, statement, args);
  if (q.Order) {
    // The Enabled direction is not a sort column of the listing.
    const domain::FileSourceOrder& o = *q.Order;
    auto clause = OrderByClause({{"fs.Alias", o.Alias},
                                 {"fs.Name", o.Name},
                                 {"fs.Description", o.Description},
                                 {"fs.Type", o.Type},
                                 {"fs.CreatedAt", o.CreatedAt},
                                 {"fs.CreatedBy", o.CreatedBy},
                                 {"fs.UpdatedAt", o.UpdatedAt},
                                 {"fs.UpdatedBy", o.UpdatedBy}});
    if (!clause) return util::Fail(util::Errorf("querying file sources: %w", clause.error()));
    statement += *clause;
  }
  statement += PageClause(q.Pagination, args);
  ReadHold hold(lock_);
  return CollectRowsWithContext<domain::FileSource>(*this, statement, args, scanFileSource, "querying file sources",
                                                    "scanning file sources");
}

util::Result<int64_t> SensorDB::CountFileSources(const domain::FileSourceQuery& q) {
  std::string statement = util::Sprintf("SELECT count(*) %s", kSourcesFrom);
  sql::Args args;
  fileSourceBuildWhere(q, statement, args);
  ReadHold hold(lock_);
  sql::Row row = QueryRow(statement, args);
  int64_t n = 0;
  if (auto st = row.Scan(n); !st) {
    if (!row.Err()) return util::Fail(util::Errorf("querying count file source: %w", st.error()));
    return util::Fail(util::Errorf("scanning count file source: %w", st.error()));
  }
  return n;
}

}  // namespace tavrin::sensordb
