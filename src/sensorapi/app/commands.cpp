// The SSH export key of a software sensor, which the server keeps in the
// sensor's own configuration: read it, and reset it after a confirmation.
//
// A reset needs two DELETE requests: the first answers a confirmation URL
// with a fresh random code, the second brings the code back. The code is
// bound to the session and the sensor it was made for, serves once and
// lapses after 5 minutes, so one operator's confirmation never confirms
// another reset.
#include <openssl/crypto.h>

#include <array>

#include "ctx/ctx.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/pwgen/sshkey.h"
#include "lib/util/random.h"
#include "security/session/session.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/proxy.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace {

// A reset writes these three keys together in one record and a GET reads them back from the
// sensor's desired configuration. Keep them together, since a fingerprint or public key from
// another pair would describe the wrong private key.
constexpr std::string_view kFingerprintKey = "bro.export.sftp.key_fingerprint";
constexpr std::string_view kPrivateKey = "bro.export.sftp.private_key";
constexpr std::string_view kPublicKey = "bro.export.sftp.public_key";
constexpr std::string_view kNoCacheObject = "application/json; schema=object; version=1; cache=none";

// The body of the confirmed DELETE, which may be left out. Type then stays empty and the key
// generator gets the empty string.
struct sshKeyRequest {
  std::string Type;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("type", &sshKeyRequest::Type));
  }
};

struct sshKeyResponse {
  std::string Fingerprint;
  // Says whether a private key is stored. Neither the GET nor the DELETE reply carries the key
  // itself.
  bool HasPrivateKey = false;
  std::string PublicKey;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using R = sshKeyResponse;
    return vxjson::Fields(Field("fingerprint", &R::Fingerprint), Field("has-private-key", &R::HasPrivateKey),
                          Field("public-key", &R::PublicKey));
  }
};

struct sshKeyConfirmation {
  std::string ConfirmationURL;
  std::string Message;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using R = sshKeyConfirmation;
    return vxjson::Fields(Field("confirmation-url", &R::ConfirmationURL), Field("message", &R::Message));
  }
};

// Gives an empty string for an absent key and for a value that is not a string, so callers need no
// null check. They cannot tell these two cases from a stored empty string.
std::string textOf(const vxjson::JSONObject& o, std::string_view key) {
  const vxjson::JSONValue* v = o.Find(key);
  const std::string* s = v ? v->string_if() : nullptr;
  return s ? *s : std::string();
}

// The slot of a pending code: one per session and sensor.
std::string codeSlot(const ctx::CustomContext& cc, const std::string& uid) {
  // The newline keeps the two parts apart: session "a" with sensor "bc" and session "ab" with
  // sensor "c" would otherwise share the slot "abc".
  auto s = cc.GetSession();
  return (s ? s->ID : std::string()) + "\n" + uid;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the reply time does not
// show how much of a code was right. It reads a.size() bytes from both strings, so the sizes must
// be compared first.
bool sameCode(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr std::array<std::string_view, 1> kReaders = {"list_sensors"};
constexpr std::array<std::string_view, 2> kEditors = {"edit_sensors_shared", "edit_sensors"};

}  // namespace

// True means that the reset may go ahead. On false, reply is filled with either the confirmation
// record or an error, and the caller must return it without changing anything.
bool SensorAPI::Impl::Proxy::confirmSSHKeyReset(webctx::Context& c, const domain::SensorCatalogItem& sensor,
                                                util::Status& reply) {
  auto& cc = customContext(c);
  const std::string slot = codeSlot(cc, sensor.UID);
  const auto& query = c.QueryParams();
  // The presence of the parameter decides, not its value: a request with an empty "__confirm"
  // counts as the second one and ends in a 422, not in a new code.
  auto given = query.find("__confirm");
  if (given == query.end()) {
    auto code = util::RandHex(16);
    if (!code) {
      logctl::Errorf("Failed to make a confirmation code: %v", code.error());
      reply = replyInternal(c);
      return false;
    }
    // Stored before the reply is written, so the code is already pending when the client follows
    // the URL.
    resetCodes->Store(slot, *code);
    sshKeyConfirmation out;
    // The localhost address is only a pattern. Rewrite gets the request and the sensor's UID to
    // turn it into an address the client can use.
    out.ConfirmationURL = impl.urlRewrite.Rewrite(&c, "http://localhost/api/ssh/keys/exporter?__confirm=" + *code,
                                                  {{":uid", sensor.UID}});
    out.Message = "This will overwrite the system's current SSH export key.";
    cc.SetContentType("application/json; schema=confirmation; version=1; cache=none");
    reply = replyRecord(c, 200, out);
    return false;
  }
  // Whatever it brings, a confirmation uses the pending code up.
  auto pending = resetCodes->Load(slot);
  resetCodes->Delete(slot);
  // Of several "__confirm" values the first counts. The list is tested before front(), which is
  // undefined on an empty vector.
  const std::string first = given->second.empty() ? std::string() : given->second.front();
  // A missing, a lapsed and a wrong code are answered alike. The pending code is gone by now, so
  // the client has to start over with a DELETE without "__confirm".
  if (first.empty() || !pending || !sameCode(first, *pending)) {
    reply = c.NoContent(422);
    return false;
  }
  return true;
}

util::Status SensorAPI::Impl::Proxy::handleSSHKeysEndpoint(webctx::Context& c, domain::SensorCatalogItem& sensor) {
  auto& cc = customContext(c);
  auto& db = *impl.api.services_.DB;
  const std::string method(c.Method());
  if (method == "GET") {
    if (!cc.GetTopMatchedPermissionAction(kReaders).second) return httputil::Forbidden(c, "unauthorized access");
    auto verdict = tenant_check::checkSensorTenantID(cc, db, false, sensor.UID, true);
    if (verdict.error) return replyHTTPError(c, *verdict.error);
    auto desired = db.GetSensorDesiredConfig(sensor.ID);
    // A failed read is answered as an error, because an empty record would look like a sensor that
    // has no key.
    if (!desired) {
      logctl::Errorf("GetSensorDesiredConfig failed for uid=%v: %v", sensor.UID, desired.error());
      return replyInternal(c);
    }
    sshKeyResponse out;
    out.Fingerprint = textOf(*desired, kFingerprintKey);
    out.HasPrivateKey = !textOf(*desired, kPrivateKey).empty();
    out.PublicKey = textOf(*desired, kPublicKey);
    cc.SetContentType(std::string(kNoCacheObject));
    return replyRecord(c, 200, out);
  }
  if (method != "DELETE") return c.NoContent(405);

  if (!cc.GetTopMatchedPermissionAction(kEditors).second) return httputil::Forbidden(c, "unauthorized access");
  auto verdict =
      tenant_check::checkSensorTenantID(cc, db, matchedAction(c) == "edit_sensors_shared", sensor.UID, false);
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  // Runs after the permission and tenant checks, so a caller who may not edit this sensor neither
  // gets a code nor uses one up.
  if (util::Status reply; !confirmSSHKeyReset(c, sensor, reply)) return reply;

  sshKeyRequest req;
  // A body sent with the first DELETE is not read. The code is already used up here, so a body
  // that fails to bind costs the operator a new confirmation.
  if (!httputil::DeclaresNoBody(c))
    if (auto st = bindJSONBody(c, req); !st) return httputil::BadRequest(c, st.error().Message());
  // Nothing has been stored up to this point, so a type the generator refuses leaves the old key
  // in place.
  auto pair = pwgen::GenerateSSHKeyPair(req.Type);
  if (!pair) return httputil::HTTPMessage(c, 422, pair.error().Message());

  vxjson::JSONObject values = vxjson::JSONObject::New();
  values.Set(std::string(kFingerprintKey), vxjson::JSONValue(pair->fingerprint));
  values.Set(std::string(kPrivateKey), vxjson::JSONValue(pair->private_key));
  values.Set(std::string(kPublicKey), vxjson::JSONValue(pair->public_key));
  if (auto st = db.AddSensorConfigByUID(sensor.UID, sensor.UpdatedBy, values); !st) {
    logctl::Errorf("Failed to add sensor configuration: %v", st.error());
    return replyInternal(c);
  }
  // The new pair is stored from here on. A 500 below means that it was not applied, not that the
  // old key was kept.
  auto* applier = impl.api.services_.ConfigManager;
  if (!applier) {
    logctl::Errorf("Failed to apply configuration: %v", "no configuration manager applies changes on this server");
    return replyInternal(c);
  }
  // Only failure matters here. The apply status is dropped, and the reply is the new key with a
  // 200, without a "Location" to follow.
  if (auto st = applier->ApplyConfigurationToSensor(cc, sensor.UID); !st) {
    logctl::Errorf("Failed to apply configuration: %v", st.error());
    return replyInternal(c);
  }
  sshKeyResponse out;
  out.Fingerprint = pair->fingerprint;
  out.HasPrivateKey = true;
  out.PublicKey = pair->public_key;
  cc.SetContentType(std::string(kNoCacheObject));
  return replyRecord(c, 200, out);
}

}  // namespace tavrin::sensorapi::app
