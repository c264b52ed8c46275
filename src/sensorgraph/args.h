// Reading the coerced arguments of the public operations, and answering
// their failures, the same way in every area.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/files.h"
#include "domain/records.h"
#include "lib/graphql/execute.h"
#include "lib/graphql/scalars.h"
#include "sensorgraph/guards.h"

namespace tavrin::sensorgraph::args {

// A field's failure; it converts to the result of any resolver or step
// that fails with a field error.
inline std::unexpected<graphql::FieldError> Fail(std::string message, std::string_view code = {}) {
  return std::unexpected(graphql::NewFieldError(std::move(message), std::string(code)));
}
inline std::unexpected<graphql::FieldError> Fail(graphql::FieldError e) { return std::unexpected(std::move(e)); }

// A member that is present and not null.
inline const vxjson::JSONValue* Given(const vxjson::JSONObject& o, std::string_view key) {
  const vxjson::JSONValue* v = o.Find(key);
  return v && !v->IsNull() ? v : nullptr;
}
inline const vxjson::JSONObject* ObjectArg(const vxjson::JSONObject& o, std::string_view key) {
  const vxjson::JSONValue* v = Given(o, key);
  return v ? v->object_if() : nullptr;
}
// An ID or Int64 member.
inline std::optional<int64_t> IntArg(const vxjson::JSONObject& o, std::string_view key) {
  const vxjson::JSONValue* v = Given(o, key);
  if (!v) return std::nullopt;
  auto n = graphql::Int64Value(*v);
  return n ? std::optional<int64_t>(*n) : std::nullopt;
}
inline std::optional<std::string> TextArg(const vxjson::JSONObject& o, std::string_view key) {
  const vxjson::JSONValue* v = Given(o, key);
  const std::string* s = v ? v->string_if() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
inline std::optional<bool> BoolArg(const vxjson::JSONObject& o, std::string_view key) {
  const vxjson::JSONValue* v = Given(o, key);
  const bool* b = v ? v->bool_if() : nullptr;
  return b ? std::optional<bool>(*b) : std::nullopt;
}
// A list of IDs; nullopt when a member is not an integer.
inline std::optional<std::vector<int64_t>> IDList(const vxjson::JSONObject& o, std::string_view key) {
  std::vector<int64_t> ids;
  const vxjson::JSONValue* v = Given(o, key);
  if (!v || !v->array_if()) return ids;
  for (const vxjson::JSONValue& e : *v->array_if()) {
    auto n = graphql::Int64Value(e);
    if (!n) return std::nullopt;
    ids.push_back(*n);
  }
  return ids;
}

// The store's page of a Pagination input: none without one; an absent or
// 0 limit is the rest of the list (-1 tells the store so), never an empty
// page; negative values are refused.
inline Guarded<std::optional<domain::Pagination>> Page(const vxjson::JSONObject* p) {
  if (!p) return std::nullopt;
  const int64_t start = IntArg(*p, "start").value_or(0);
  const int64_t limit = IntArg(*p, "limit").value_or(0);
  if (start < 0 || limit < 0)
    return std::unexpected(graphql::NewFieldError("pagination start and limit must not be negative",
                                                  std::string(code::kBadRequest)));
  if (start == 0 && limit == 0) return std::nullopt;
  return domain::Pagination{.Start = start, .Limit = limit > 0 ? limit : -1};
}

// A stored file as the schema's File.
inline vxjson::JSONValue FileJSON(int64_t id, const domain::FileMgrFile& f) {
  vxjson::JSONObject o = vxjson::JSONObject::New();
  o.Set("id", vxjson::JSONValue(id));
  o.Set("hash", vxjson::JSONValue(f.Hash));
  o.Set("name", vxjson::JSONValue(f.Name));
  o.Set("sizeBytes", vxjson::JSONValue(static_cast<int64_t>(f.SizeBytes)));
  o.Set("tenantID", f.TenantID ? vxjson::JSONValue(*f.TenantID) : vxjson::JSONValue());
  return vxjson::JSONValue(std::move(o));
}

}  // namespace tavrin::sensorgraph::args
