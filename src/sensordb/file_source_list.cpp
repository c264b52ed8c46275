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

// A source without a tenant row is never listed.
constexpr std::string_view kSourcesFrom =
    "FROM FileSource fs JOIN ResourceTenant rt ON rt.ResourceType = 'file_source' AND "
    "rt.ResourceID = CAST(fs.ID AS TEXT)";

// Appends the query's conditions (" WHERE ..." when there is one) and
// their arguments.
void fileSourceBuildWhere(const domain::FileSourceQuery& q, std::string& statement, sql::Args& args) {
  std::vector<std::string> conditions;
  if (q.TenantID) {
    conditions.push_back("rt.TenantID in (?, 'shared')");
    args.emplace_back(*q.TenantID);
  }
  if (q.Search) {
    conditions.push_back("(fs.Alias LIKE ? OR fs.Name LIKE ? OR fs.Description LIKE ?)");
    for (int i = 0; i < 3; ++i) args.emplace_back("%" + *q.Search + "%");
  }
  if (q.Type) {
    conditions.push_back("fs.Type = ?");
    args.emplace_back(*q.Type);
  }
  if (q.Enabled) {
    conditions.push_back("fs.Enabled = ?");
    args.emplace_back(int64_t{*q.Enabled});
  }
  if (q.HasConnector) conditions.push_back(*q.HasConnector ? "fs.ConnectorID is not null" : "fs.ConnectorID is null");
  if (q.ConnectorID) {
    conditions.push_back("fs.ConnectorID = ?");
    args.emplace_back(*q.ConnectorID);
  }
  for (size_t i = 0; i < conditions.size(); ++i) statement += (i == 0 ? " WHERE " : " AND ") + conditions[i];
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
  if (q.Pagination) {
    statement += " LIMIT ?, ?";
    args.emplace_back(q.Pagination->Start);
    args.emplace_back(q.Pagination->Limit);
  }
  ReadHold hold(lock_);
  auto rows = QueryRC(statement, args);
  if (!rows) return util::Fail(util::Errorf("querying file sources: %w", rows.error()));
  std::vector<domain::FileSource> out;
  while (rows->Next()) {
    domain::FileSource s;
    if (auto st = scanFileSource(*rows, s); !st) return util::Fail(util::Errorf("scanning file sources: %w", st.error()));
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("scanning file sources: %w", st.error()));
  return out;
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
