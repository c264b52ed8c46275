// The condition and the page of the store's searched lists (their order
// is OrderByClause's).

#include "sensordb/helpers.h"

namespace tavrin::sensordb {

// Builds the condition and page text of a list query while appending the bound values to the
// caller's args. Placeholders are positional, so the pieces must be called in the order their text
// appears in the statement. A tenant also sees the rows marked 'shared'; with neither tenant nor
// usable search the condition is empty.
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

// Without a page the list is unbounded. Start is the offset and is bound first.
std::string PageClause(const std::optional<domain::Pagination>& page, sql::Args& args) {
  if (!page) return "";
  args.emplace_back(page->Start);
  args.emplace_back(page->Limit);
  return " limit ?, ?";
}

}  // namespace tavrin::sensordb
