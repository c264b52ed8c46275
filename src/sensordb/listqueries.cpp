// The conditions, order and page of the store's searched lists.

#include <algorithm>

#include "domain/errors.h"
#include "sensordb/helpers.h"

namespace tavrin::sensordb {

util::Result<std::string> SortDirectionSQL(const domain::SortDirection& direction) {
  std::string upper = direction;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == domain::SortASC || upper == domain::SortDESC) return upper;
  return util::Fail(util::Errorf("invalid sort direction %q: %w", direction, domain::ErrBadRequest));
}

util::Result<std::string> OrderByFirst(std::initializer_list<OrderColumn> columns) {
  for (const OrderColumn& c : columns) {
    if (!c.direction) continue;
    auto d = SortDirectionSQL(*c.direction);
    if (!d) return util::Fail(d.error());
    return util::Sprintf(" ORDER BY %s %s", c.column, *d);
  }
  return std::string();
}

std::string ListWhere(const domain::TenantFilter& tenant, std::string_view tenant_column,
                      const std::optional<std::string>& search, std::initializer_list<std::string_view> search_columns,
                      sql::Args& args) {
  std::vector<std::string> conditions;
  if (tenant) {
    conditions.push_back(util::Sprintf("%s IN (?, 'shared')", tenant_column));
    args.emplace_back(*tenant);
  }
  if (search && search_columns.size() > 0) {
    std::string group = "(";
    for (std::string_view column : search_columns) {
      if (group.size() > 1) group += " OR ";
      group += util::Sprintf("%s LIKE ?", column);
      args.emplace_back("%" + *search + "%");
    }
    conditions.push_back(group + ")");
  }
  std::string out;
  for (size_t i = 0; i < conditions.size(); ++i) out += (i ? " AND " : " where ") + conditions[i];
  return out;
}

std::string IDPlaceholders(const domain::IDList& ids, sql::Args& args) {
  std::string out;
  for (int64_t id : ids) {
    out += out.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  return out;
}

std::string PageClause(const std::optional<domain::Pagination>& page, sql::Args& args) {
  if (!page) return "";
  args.emplace_back(page->Start);
  args.emplace_back(page->Limit);
  return " limit ?, ?";
}

}  // namespace tavrin::sensordb
