/*
 * Turns a stored connector into the JSON object that graph resolvers read, with its secrets
 * masked. Masking comes first, on the by-value parameter, and only then are members copied out, so
 * the output carries the masked config and auth.
 */
#include "sensorgraph/graphconnector.h"

#include "lib/graphql/scalars.h"
#include "lib/vxjson/redact.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/shaping.h"

namespace tavrin::sensorgraph {

using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

JSONValue Settings(const JSONValue& v, AbsentSettings absent) {
  if (const JSONObject* o = v.object_if(); o && !o->IsAbsent()) return v;
  // No stored text reads as null; a text that is not an object as {}.
  if (v.IsNull() && absent == AbsentSettings::Null) return JSONValue();
  return JSONValue(JSONObject::New());
}

// Keys and null values survive, so a reader still sees which settings exist: {"a":"x","b":null}
// keeps b null and redacts a. A non-object is left alone here; Settings later replaces it with {}
// or null.
void MaskEveryValue(JSONValue& field) {
  JSONObject* o = field.object_if();
  if (!o || o->IsAbsent()) return;
  JSONObject masked = JSONObject::New();
  for (const auto& [k, v] : *o) masked.Set(k, v.IsNull() ? v : JSONValue(vxjson::kRedacted));
  field = JSONValue(std::move(masked));
}

}  // namespace

JSONValue TimeJSON(util::TimePoint at) {
  // A default-constructed time means unset and reads as null, not as a formatted epoch date.
  if (at == util::TimePoint{}) return JSONValue();
  return JSONValue(graphql::FormatTime({.at = at}));
}

JSONValue GraphConnectorOf(domain::TavrinConnector c, const Registry* registry, AbsentSettings absent) {
  auto names = registry ? registry->ResolveSensitiveFields(c.AppConnectorID)
                        : util::Result<Registry::SecretFields>(util::Fail("no connector registry"));
  // Without a registry, or when the lookup fails, the secret auth fields are unknown, so every
  // non-null auth value is redacted.
  if (names) {
    shaping::MaskSecrets(c, *names);
  } else {
    shaping::MaskSecrets(c, {});  // the secret headers
    MaskEveryValue(c.Auth);
  }
  JSONObject o = JSONObject::New();
  o.Set("id", JSONValue(c.ID));
  o.Set("appConnectorID", JSONValue(c.AppConnectorID));
  o.Set("name", JSONValue(c.Name));
  o.Set("tenantID", JSONValue(c.TenantID.value_or("")));
  o.Set("description", JSONValue(c.Description));
  o.Set("config", Settings(c.Config, absent));
  o.Set("auth", Settings(c.Auth, absent));
  o.Set("createdAt", TimeJSON(c.CreatedAt));
  o.Set("createdBy", JSONValue(c.CreatedBy));
  o.Set("updatedAt", TimeJSON(c.UpdatedAt));
  o.Set("updatedBy", JSONValue(c.UpdatedBy));
  return JSONValue(std::move(o));
}

}  // namespace tavrin::sensorgraph
