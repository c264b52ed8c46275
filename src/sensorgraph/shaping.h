// The shapes a connector instance's settings travel in, and the turns
// between them:
//  1. input: `config` with the connector's own keys and two nested objects,
//     "client" and "transport"; `auth` flat;
//  2. validation: one flat map of config, auth, client and transport
//     answers, which the forms' validator fills with defaults and checks;
//  3. stored: `config` with its own keys (defaults included) and rebuilt
//     "client" and "transport" objects whose headers are {"key","values"}
//     lists; `auth` flat;
//  4. display: the client settings with headers as {"name","value"} pairs.
//
// Secrets: the answers the forms mark "encrypt" in the authentication and
// configuration forms, and the custom headers marked "encrypt", are stored
// sealed by the sensor database. Every read through the GraphQL API shows
// them as "**REDACTED**" (MaskSecrets, ClientConfig); a client that sends
// the marker back keeps the stored secret. Only the fetch path and the
// update's merge read them opened.
//
// Plain functions without state; values of the wrong kind are left out,
// never a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "connectors/ui/models/forms.h"
#include "domain/files.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "sensorgraph/registry.h"

namespace tavrin::sensorgraph::shaping {

using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

using NameSet = std::set<std::string, std::less<>>;

// The field names of a connector's four form groups (empty names skipped).
struct FieldNames {
  NameSet Config, Auth, Client, Transport;
  static FieldNames Of(const models::AppConnector& connector);
};

// An integer from a number (the fraction cut towards zero) or from a text
// holding a decimal integer between blanks; nullopt otherwise.
std::optional<int64_t> ToIntFromJSON(const JSONValue* v);

// Headers in form shape, [{"name","value"}] with several values joined by
// ", ", from a list of {"name"|"key", "value"|"values"} objects or from an
// object holding such a list under "headers"; a header's "encrypt" flag is
// kept. nullopt when the value holds no header list.
std::optional<JSONArray> HeadersToValidationFormat(const JSONValue& v);

// Adds the client and transport settings of a config object to `m`:
// "sslSkipVerify" (a boolean), "maxRetries" (an integer), "headers" (form
// shape), the four timeouts (integers) and "proxy" (a non-empty text; an
// empty one removes "proxy").
void FlattenClientTransportFields(JSONObject& m, const JSONObject& config);

struct ClientTransport {
  JSONObject Client = JSONObject::New(), Transport = JSONObject::New();
};
// The client and transport objects of the flat map's client and transport
// names; headers become {"key","values"[,"encrypt"]} with every value split
// at ", ".
ClientTransport BuildNestedClientTransportObjects(const JSONObject& m, const FieldNames& names);

// ---- a new instance

// The validation map of a new instance's input.
JSONObject ValidationMapForNew(const JSONObject& config, const JSONObject& auth);

struct StoredSettings {
  JSONObject Config = JSONObject::New(), Auth = JSONObject::New();
};
// The objects to store from the input and the validated map: the input's
// own keys as sent, the defaults the map gained, the rebuilt client and
// transport objects.
StoredSettings StoredForNew(const JSONObject& config, const JSONObject& auth, const JSONObject& m,
                            const FieldNames& names);

// ---- an update, from the instance as stored with its secrets opened

struct InputMap {
  JSONObject M = JSONObject::New();
  std::optional<JSONObject> StoredConfig, StoredAuth;
};
// The combined map: the stored settings overlaid by the input's. An input
// secret sent as "**REDACTED**", or as the stored form `sealed` holds, keeps
// the opened stored value in the map (the validator checks the real
// secret; the store keeps it).
InputMap BuildConnectorInputMap(const domain::TavrinConnector& opened, const domain::TavrinConnector* sealed,
                                const JSONObject& config, const JSONObject& auth);

// A copy of `input` plus every key of `m` among `names` that neither
// `input` nor `stored` has.
JSONObject MergeConnectorFieldWithDefaults(const JSONObject& input, const JSONObject* stored, const JSONObject& m,
                                           const NameSet& names);
// The config to write: the merged own keys, the client and transport
// objects rebuilt from `m` (or the stored ones when those come out empty).
JSONObject MergeConfigWithClientTransportDefaults(const JSONObject& input, const JSONObject* stored,
                                                  const JSONObject& m, const FieldNames& names);

// ---- reads

// The client settings of a stored config in display shape (headers as
// form-shape pairs; a secret header's values as "**REDACTED**"); null when
// the config has no client object.
JSONValue ConfigToClientConfig(const JSONValue& config);

// The instance as every GraphQL read shows it: each listed secret answer
// that has a value, and each secret header's values, as "**REDACTED**".
void MaskSecrets(domain::TavrinConnector& c, const Registry::SecretFields& names);

}  // namespace tavrin::sensorgraph::shaping
