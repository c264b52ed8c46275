// The store of named secrets: list the keys, list the predefined keys,
// create, change and delete. No reply and no log line carries a value.
#include <algorithm>

#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/httputil/httputil.h"
#include "lib/util/text.h"
#include "lib/vxjson/describe.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;

namespace {

// Returns an owned string, so the result can be assigned back to the very field it was cut from.
std::string Trimmed(std::string_view s) { return std::string(util::TrimSpace(s)); }

constexpr std::string_view kUpdatedMessage = "Updated, some system-wide secret may require a restart to take effect.";

// The keys the server itself reads serve every organisation: only the
// sharing form of the editing action may write them.
bool PredefinedNeedsShared(const std::string& key, bool shared) {
  // The comparison is exact, so callers pass the key as it will be stored. createSecret trims
  // first: " ldap.bind_password " is caught just as the bare name is.
  const auto& keys = domain::PredefinedSecretKeys;
  return !shared && std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Uses the same words as the route guard's refusal, but the body made here also has a "title".
util::Status RefusePredefined(webctx::Context& c) {
  return httputil::Forbidden(c, "Required access missed to perform this action");
}

}  // namespace

util::Status SensorAPI::Impl::getSecretKeys(webctx::Context& c) {
  auto& cc = customContext(c);
  // The session's organisation goes to the service, which narrows the list; this handler filters
  // nothing itself.
  auto keys = api.services_.SecretService->ListSecretKeys(cc.GetSessionTenantID());
  if (!keys) {
    logctl::Errorf("Failed to query secret service: %v", keys.error());
    return replyInternal(c);
  }
  cc.SetContentType(ctx::JSONContentTypeArray());
  return replyRecord(c, 200, *keys);
}

util::Status SensorAPI::Impl::getSecretPredefinedKeys(webctx::Context& c) {
  // The list is fixed, so neither the service nor the session's organisation is consulted.
  if (auto* cc = ctx::From(c)) cc->SetContentType(ctx::JSONContentTypeArray());
  return replyRecord(c, 200, domain::PredefinedSecretKeys);
}

util::Status SensorAPI::Impl::createSecret(webctx::Context& c) {
  auto& cc = customContext(c);
  // Tells which of the route's editing actions admitted the request. The route table puts the
  // sharing form first, so a session holding both counts as sharing.
  const bool shared = matchedAction(c) == "edit_secrets_shared";
  domain::SecretData secret;
  if (util::Status reply; !decodeBody(c, secret, reply)) return reply;
  if (secret.TenantID) {
    // An organisation named in the body has to pass the check: "shared" without the sharing action
    // ends in a 403.
    if (auto refused = tc::checkCreatedTenantID(cc, *secret.TenantID, shared)) return replyHTTPError(c, *refused);
  } else {
    secret.TenantID = cc.GetSessionTenantID();
  }
  // Trimming comes before every check on the key. "  " becomes empty and is refused here, and "
  // padded " is stored as "padded", so a later "padded" conflicts with it.
  secret.Key = Trimmed(secret.Key);
  if (secret.Key.empty()) return httputil::BadRequest(c, "key is empty");
  // Runs on the trimmed key, so blanks around it don't count towards the limit of 255; a key of
  // 256 letters is refused.
  if (util::Status reply; !validRequest(c, secret, reply)) return reply;
  // A new secret needs a value: a missing one and a blank one get the same reply. updateSecret
  // accepts both.
  if (!secret.Value || Trimmed(*secret.Value).empty()) return httputil::BadRequest(c, "value is empty");
  secret.Value = Trimmed(*secret.Value);
  if (PredefinedNeedsShared(secret.Key, shared)) return RefusePredefined(c);
  auto meta = api.services_.SecretService->CreateSecret(secret);
  if (!meta) {
    // A key already taken is the client's to resolve and gets a 409; other failures are logged and
    // answered without their detail.
    if (meta.error().Is(domain::ErrConflict)) {
      logctl::Errorf("sensor key already exists");
      return httputil::Conflict(c, "sensor key already exists");
    }
    logctl::Errorf("Failed to create secret: %v", meta.error());
    return replyInternal(c);
  }
  return replyRecord(c, 200, *meta);
}

// The path names the secret and the body carries the changes. The stored secret's organisation is
// checked before the one the body asks for, so an unknown key ends in a 404 whatever else the body
// holds.
util::Status SensorAPI::Impl::updateSecret(webctx::Context& c) {
  auto& cc = customContext(c);
  domain::SecretData secret;
  if (util::Status reply; !decodeBody(c, secret, reply)) return reply;
  const std::string key = c.Param("key");
  const bool shared = matchedAction(c) == "edit_secrets_shared";
  auto v = tc::checkResourceTenantID(cc, *api.services_.DB, shared, "secret", key, false, false);
  if (v.error) return replyHTTPError(c, *v.error);
  // Unlike on creation, an omitted organisation stays unset and is not filled in from the session.
  if (secret.TenantID)
    if (auto refused = tc::checkUpdatedTenantID(cc, *secret.TenantID, shared)) return replyHTTPError(c, *refused);
  if (PredefinedNeedsShared(key, shared)) return RefusePredefined(c);
  // Overwrites the key from the body: {"key": "other"} sent to /secret/k changes k.
  secret.Key = key;
  // An absent value stays unset, while a blank one becomes the empty text and is passed on.
  if (secret.Value) secret.Value = Trimmed(*secret.Value);
  if (auto st = api.services_.SecretService->UpdateSecret(secret); !st) {
    // Only this failure shows the client the service's own message; the others are logged and
    // answered in general terms.
    if (st.error().Is(domain::ErrForbidden)) return httputil::Forbidden(c, domain::UnwrapErrJoin(st.error()).Message());
    logctl::Errorf("Failed to update secret: %v", st.error());
    return replyInternal(c);
  }
  return httputil::OK(c, kUpdatedMessage);
}

util::Status SensorAPI::Impl::deleteSecret(webctx::Context& c) {
  auto& cc = customContext(c);
  const std::string key = c.Param("key");
  const bool shared = matchedAction(c) == "edit_secrets_shared";
  auto v = tc::checkResourceTenantID(cc, *api.services_.DB, shared, "secret", key, false, false);
  if (v.error) return replyHTTPError(c, *v.error);
  // Comes after the lookup, so a predefined key that was never stored gets the 404 of the tenant
  // check, not this 403.
  if (PredefinedNeedsShared(key, shared)) return RefusePredefined(c);
  if (auto st = api.services_.SecretService->DeleteSecret(key); !st) {
    logctl::Errorf("Failed to delete secret: %v", st.error());
    return replyInternal(c);
  }
  return c.NoContent(204);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kSecretsBodies = Bodies().Add({
     {"createSecret", SchemaOf<domain::SecretData>, {{200, SchemaOf<domain::SecretMetaData>}}},
     {"updateSecret", SchemaOf<domain::SecretData>, {{200, SchemaOf<httputil::MessageResp>}}},
     {"getSecretKeys", nullptr, {{200, SchemaOf<std::vector<domain::SecretMetaData>>}}},
     {"getSecretPredefinedKeys", nullptr, {{200, SchemaOf<std::vector<std::string>>}}},
     {"deleteSecret", nullptr, {{204, nullptr}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
