// What the files of the YARA resolvers share: argument readers, the edit
// guards, the stored records as the schema's YaraSource and YaraRuleset,
// and the binders of each half (sources in yara_sources.cpp, rule sets in
// yara_rulesets.cpp; BindYara in yara_resolvers.cpp calls both).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <string_view>

#include "domain/yara.h"
#include "lib/graphql/execute.h"
#include "security/audit/actiontype.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "sensorgraph/args.h"
#include "sensorgraph/yara_resolvers.h"

namespace tavrin::sensorgraph::yara {

// An ID argument (or input member) as an integer; BAD_REQUEST when absent
// or not an integer.
std::expected<int64_t, graphql::FieldError> IDArg(const vxjson::JSONObject& o, std::string_view key);
// A list of IDs (absent: empty).
std::expected<domain::IDList, graphql::FieldError> IDsOf(const vxjson::JSONObject& o, std::string_view key);
// The "input" object argument; BAD_REQUEST without one.
std::expected<const vxjson::JSONObject*, graphql::FieldError> InputArg(const vxjson::JSONObject& args);

// The guards of a YARA mutation: the context, the audit type (none when
// `type` is empty), the edit action pair; then the tenant check (edit) of
// each resource in order.
struct Edit {
  ctx::CustomContext* c = nullptr;
  security::audit::RecordBuilder* audit = nullptr;
  bool shared = false;
};
std::expected<Edit, graphql::FieldError> GuardEdit(const YaraRoot& y, const graphql::ResolveInfo& info,
                                                   std::optional<security::audit::ActionType> type,
                                                   std::string_view resource_type, const domain::IDList& ids);
// The guards of a YARA query: the context and "list_yara", then the read
// tenant check of `ids`.
std::expected<ctx::CustomContext*, graphql::FieldError> GuardRead(const YaraRoot& y, const graphql::ResolveInfo& info,
                                                                  std::string_view resource_type,
                                                                  const domain::IDList& ids);

// The stored fields of a record; the resolved fields (file, inUse, ...)
// read "id" and "fileID" of it.
graphql::Resolved SourceJSON(const domain::YaraSource& s);
graphql::Resolved RulesetJSON(const domain::YaraRuleset& set);
// "id" and "fileID" of such a record (0 and nullopt when absent).
int64_t ParentID(const graphql::Resolved& p);
std::optional<int64_t> ParentFileID(const graphql::Resolved& p);

// The first order key given, in the order `keys` lists them.
template <class Order, size_t N>
std::optional<Order> FirstOrder(const vxjson::JSONObject& o,
                                const std::pair<std::string_view, std::optional<domain::SortDirection> Order::*> (&keys)[N]) {
  for (const auto& [key, member] : keys)
    if (auto dir = args::TextArg(o, key)) {
      Order order;
      order.*member = *dir;
      return order;
    }
  return std::nullopt;
}

// yaraSources and yaraRulesets: "list_yara", then always the session's
// tenant (a tenantID of the input names nothing), the search, the first
// order key of `keys` and the page; `list` and `count` are the store's
// calls over (tenant, search, order, page). The reply holds "count" and the
// page under `member`. A failed list is "Error occurred while querying yara
// <member>: %v"; a failed count is logged and reads 0.
template <class Query, class Order, size_t N, class List, class Count, class Record>
graphql::ResolveResult ListPage(const YaraRoot& y, const vxjson::JSONObject& args, const graphql::ResolveInfo& info,
                                const std::pair<std::string_view, std::optional<domain::SortDirection> Order::*> (&keys)[N],
                                std::string_view member, List list, Count count,
                                graphql::Resolved (*json)(const Record&)) {
  auto c = GuardRead(y, info, {}, {});
  if (!c) return std::unexpected(c.error());
  Query q;
  q.TenantID = (*c)->GetSessionTenantID();
  if (const vxjson::JSONObject* in = args::ObjectArg(args, "input")) {
    q.Search = args::TextArg(*in, "search");
    if (const vxjson::JSONObject* order = args::ObjectArg(*in, "order")) q.Order = FirstOrder(*order, keys);
    auto page = args::Page(args::ObjectArg(*in, "pagination"));
    if (!page) return std::unexpected(page.error());
    q.Pagination = *page;
  }
  auto found = list(q.TenantID, q.Search, q.Order, q.Pagination);
  if (!found)
    return std::unexpected(
        graphql::NewFieldError(util::Sprintf("Error occurred while querying yara %s: %v", member, found.error())));
  auto n = count(q.TenantID, q.Search, q.Order, q.Pagination);
  if (!n) logctl::Errorf("failed to get counts for yara %s %v: %v", member, vxjson::MustEncode(q), n.error());
  vxjson::JSONArray items = vxjson::JSONArray::New();
  for (const auto& record : *found) items.Append(*json(record).json());
  vxjson::JSONObject reply = vxjson::JSONObject::New();
  reply.Set("count", vxjson::JSONValue(n.value_or(0)));
  reply.Set(std::string(member), vxjson::JSONValue(std::move(items)));
  return graphql::Resolved(vxjson::JSONValue(std::move(reply)));
}

// The File of a record's "fileID" (null without one): failure "Unable to
// load yara file information for yara <what> %d: %v".
graphql::ResolveResult StoredFile(const YaraRoot& y, const graphql::Resolved& p, std::string_view what);

void BindSources(graphql::Resolvers& r, const YaraRoot& y);
void BindRulesets(graphql::Resolvers& r, const YaraRoot& y);

}  // namespace tavrin::sensorgraph::yara
