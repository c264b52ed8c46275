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
#include "lib/util/gofmt.h"
#include "lib/validate/validate.h"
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

// A name the mutation was given, for its bounds: an empty one is left to
// the refusal the store or the resolver gives it, with its own words.
inline std::optional<std::string> NameArg(const vxjson::JSONObject& o, std::string_view key) {
  auto name = TextArg(o, key);
  return name && !name->empty() ? name : std::nullopt;
}

// The refusal of a mutation's names and free texts that break their rules
// (a record with validate rules, as the REST request records have): every
// list a client reads carries what another client wrote, so names are
// bounded to validate::kMaxNameLength characters and free texts to
// kMaxTextLength. The message names each field and its rule ("validation
// failed: name (max=255)"), and the "errors" extension holds them as the
// REST refusal does.
template <class T>
std::optional<graphql::FieldError> Unbounded(const T& texts, std::string_view code = code::kBadRequest) {
  const std::vector<validate::FieldError> failures = validate::Failures(texts);
  if (failures.empty()) return std::nullopt;
  graphql::FieldError e = graphql::NewFieldError(validate::Describe(failures), std::string(code));
  vxjson::JSONObject fields = vxjson::JSONObject::New();
  for (const auto& f : failures) fields.Set(f.field, vxjson::JSONValue(util::Sprintf("failed on the %q rule", f.tag)));
  e.extensions.Set("errors", vxjson::JSONValue(std::move(fields)));
  return e;
}

// The texts most mutations write: a name and a description.
struct NamedTexts {
  std::optional<std::string> Name, Description;

  static NamedTexts Of(const vxjson::JSONObject& in) { return {NameArg(in, "name"), TextArg(in, "description")}; }
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &NamedTexts::Name, IfPresent, NotBlank, Max(kMaxNameLength)),
                 Rule("description", &NamedTexts::Description, IfPresent, Max(kMaxTextLength)));
  }
};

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
