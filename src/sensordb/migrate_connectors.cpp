// Connector rows of older versions brought to the current rules: secret
// fields kept in clear, the cloud environment of content-service
// connectors, and a proxy setting that older versions stored as "1".

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "connectors/shared-libs/encryption/encryption.h"
#include "lib/logctl/logctl.h"
#include "lib/util/base64.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "sensordb/datamigrations.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace connector_steps {

namespace encryption = connectors::shared_libs::encryption;
using sql::DBAccess;
using vxjson::JSONObject;
using vxjson::JSONValue;

// Numbers as a decoder into plain doubles leaves them.
JSONValue ThroughDouble(const JSONValue& v) {
  // Objects and arrays are rebuilt recursively so that the numbers nested in them are converted
  // too. An absent object or array is handed back as it came, since rebuilding it through New
  // would turn it into an empty one.
  if (const auto* o = v.object_if()) {
    if (o->IsAbsent()) return v;
    JSONObject out = JSONObject::New();
    for (const auto& [key, value] : *o) out.Set(key, ThroughDouble(value));
    return JSONValue(std::move(out));
  }
  if (const auto* a = v.array_if()) {
    if (a->IsAbsent()) return v;
    vxjson::JSONArray out = vxjson::JSONArray::New();
    for (const auto& e : *a) out.Append(ThroughDouble(e));
    return JSONValue(std::move(out));
  }
  // Integers beyond 2^53 can lose their last digits here: 9007199254740993 becomes
  // 9007199254740992.
  if (const auto* i = v.int64_if()) return JSONValue(static_cast<double>(*i));
  if (const auto* n = v.number_if()) return JSONValue(std::strtod(n->c_str(), nullptr));
  return v;
}

struct ConnectorRow {
  int64_t id = 0;
  std::optional<std::string> auth, config;
};

// Every row of the query, read before any is changed.
util::Result<std::vector<ConnectorRow>> ReadConnectors(DBAccess& tx, std::string_view query, const sql::Args& args,
                                                       std::string_view query_failed, std::string_view iter_failed) {
  auto rows = tx.QueryRC(query, args);
  if (!rows) return util::Fail(util::Errorf("%s: %w", query_failed, rows.error()));
  std::vector<ConnectorRow> out;
  while (rows->Next()) {
    ConnectorRow r;
    if (auto st = rows->Scan(r.id, r.auth, r.config); !st)
      return util::Fail(util::Errorf("scanning connector row: %w", st.error()));
    out.push_back(std::move(r));
  }
  // Next also stops on a read error, so without this check a list cut short would pass for the
  // whole result and the remaining rows would go unmigrated.
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("%s: %w", iter_failed, st.error()));
  return out;
}

bool Present(const std::optional<std::string>& column) { return column && !column->empty(); }

// A parse that succeeds can still hand back an absent object, so a caller that means to add keys
// has to check IsAbsent first, as MigrateVantrelV1QVSEnvironment does.
util::Result<JSONObject> ParseObject(std::string_view text) {
  JSONObject o;
  if (auto st = vxjson::Decode(text, o); !st) return util::Fail(st.error());
  return o;
}

// The non-empty text under the key, if it holds one.
std::optional<std::string> NonEmptyText(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  // Values of other types count as nothing to seal: {"tenantID":7} yields nullopt just as
  // {"tenantID":""} does, and the field stays as it is.
  if (!v || !v->string_if() || v->string_if()->empty()) return std::nullopt;
  return *v->string_if();
}

// The column name goes into the statement text because SQL cannot bind an identifier, so it has to
// be a literal from the code, as "Auth" and "Config" are here. The stored text and the ID are
// bound.
util::Status UpdateColumn(DBAccess& tx, std::string_view column, const JSONObject& o, int64_t id) {
  auto text = EncodeStoredObject(o);
  if (!text) return util::Fail(util::Errorf("marshaling %s for Connector %d: %w", column, id, text.error()));
  auto r = tx.ExecRC(util::Sprintf("UPDATE Connectors SET %s = ? WHERE ID = ?", column), {*text, id});
  if (!r) return util::Fail(util::Errorf("updating %s for Connector %d: %w", column, id, r.error()));
  return util::Ok();
}

// Unpadded base64url, as the parts of a JSON Web Token are written.
std::optional<std::string> DecodeRawURLBase64(std::string_view text) {
  std::string s(text);
  // Translates to the standard alphabet for Base64Decode. Input that already holds "+", "/" or
  // padding is refused in the same pass, since after the translation a "+" from the input could no
  // longer be told from a "-".
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '=' || c == '+' || c == '/' || c == '\n' || c == '\r')
      return std::nullopt;
  }
  // Four characters carry three bytes, so a remainder of one holds just 6 bits and cannot end a
  // valid text. Remainders of two and three are padded: 6 characters get "==", 7 get "=".
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s.push_back('=');
  auto d = util::Base64Decode(s);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace connector_steps

using namespace connector_steps;

util::Status StepExec(DBAccess& tx, std::string_view statement, const sql::Args& args) {
  auto r = tx.ExecRC(statement, args);
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

util::Result<std::string> EncodeStoredObject(const JSONObject& object) {
  vxjson::EncodeOptions opts;
  opts.escape_html = true;
  opts.trailing_newline = false;
  return vxjson::Encode(ThroughDouble(JSONValue(object)), opts);
}

// Tries to decrypt the text to tell three cases apart. If it opens to a JSON string, it is in the
// current form and comes back unchanged, which lets the caller see that nothing needs writing. If
// it opens to something else, it was sealed bare, and the opened text is sealed again as a JSON
// string. If it does not open, it counts as clear text and is sealed as it stands.
util::Result<std::string> SecretFieldForm(std::string_view key, std::string_view text) {
  if (auto clear = encryption::Decrypt(key, text)) {
    // A bare-sealed 123456 opens to text that parses as a JSON number, not a string, so it goes on
    // to be sealed again as a string. Testing for valid JSON alone would leave it to be read later
    // as a number.
    if (auto secret = vxjson::ParseWhole(*clear); secret && secret->string_if()) return std::string(text);
    return encryption::EncryptJSONValue(key, JSONValue(std::move(*clear)));
  }
  return encryption::EncryptJSONValue(key, JSONValue(std::string(text)));
}

// Reading counterpart of SecretFieldForm: it accepts the same three cases and gives the secret
// itself. It has no failure result, so a text that does not open is returned as it stands.
std::string OpenedSecretField(std::string_view key, std::string_view text) {
  auto clear = encryption::Decrypt(key, text);
  if (!clear) return std::string(text);
  if (auto secret = vxjson::ParseWhole(*clear); secret && secret->string_if()) return *secret->string_if();
  return *std::move(clear);
}

util::Status EncryptPlaintextConnectorFields(DBAccess& tx, const domain::LocalFileStoreConfig& config) {
  auto secret = GetSecret(config.SecretsPath);
  if (!secret) return util::Fail(util::Errorf("reading secrets for connector field encryption: %w", secret.error()));
  const std::string& key = secret->AES256Key;
  auto connectors = ReadConnectors(tx, "SELECT ID, Auth, Config FROM Connectors", {}, "querying connectors",
                                   "iterating connector rows");
  if (!connectors) return util::Fail(connectors.error());

  // Puts the secret-field form of the field's text in its place; a text
  // already in that form (the intel-source conversion writes it) stays.
  auto seal = [&](JSONObject& o, std::string_view field, int64_t id) -> util::Result<bool> {
    auto text = NonEmptyText(o, field);
    if (!text) return false;
    auto sealed = SecretFieldForm(key, *text);
    if (!sealed) return util::Fail(util::Errorf("encrypting %s for Connector %d: %w", field, id, sealed.error()));
    if (*sealed == *text) return false;
    o.Set(std::string(field), JSONValue(*sealed));
    return true;
  };

  for (const auto& c : *connectors) {
    JSONObject auth, conf;
    // Names of the fields changed in memory so far. Nothing is written until both columns have
    // parsed, so a connector with a valid Auth and a broken Config is left untouched in both, not
    // half converted.
    std::vector<std::string> auth_sealed;
    bool tenant_sealed = false;
    if (Present(c.auth)) {
      auto parsed = ParseObject(*c.auth);
      if (!parsed) {
        logctl::Warnf("Migration 141.0.0: skipping Connector %d, invalid Auth JSON: %v", c.id, parsed.error());
        continue;
      }
      auth = std::move(*parsed);
      for (std::string_view field : {"authToken", "clientSecret", "password"}) {
        auto done = seal(auth, field, c.id);
        if (!done) return util::Fail(done.error());
        if (*done) auth_sealed.emplace_back(field);
      }
    }
    if (Present(c.config)) {
      auto parsed = ParseObject(*c.config);
      if (!parsed) {
        logctl::Warnf("Migration 141.0.0: skipping Connector %d, invalid Config JSON: %v", c.id, parsed.error());
        continue;
      }
      conf = std::move(*parsed);
      auto done = seal(conf, "tenantID", c.id);
      if (!done) return util::Fail(done.error());
      tenant_sealed = *done;
    }
    if (!auth_sealed.empty()) {
      if (auto st = UpdateColumn(tx, "Auth", auth, c.id); !st) return st;
      for (const auto& field : auth_sealed)
        logctl::Debugf("Migration 141.0.0: encrypted %s for Connector %d", field, c.id);
    }
    if (tenant_sealed) {
      if (auto st = UpdateColumn(tx, "Config", conf, c.id); !st) return st;
      logctl::Debugf("Migration 141.0.0: encrypted tenantID for Connector %d", c.id);
    }
  }
  return util::Ok();
}

std::string QVSEnvironmentFromJWTPayloadAud(const JSONObject& payload) {
  const JSONValue* aud = payload.Find("aud");
  auto gov = [](const JSONValue& v) {
    return v.string_if() && v.string_if()->find(kGovCloudAudienceLabel) != std::string::npos;
  };
  if (aud) {
    if (gov(*aud)) return "GOVCLOUD";
    if (const auto* list = aud->array_if(); list && !list->IsAbsent())
      for (const auto& e : *list)
        if (gov(e)) return "GOVCLOUD";
  }
  return "CLOUD";
}

std::string QVSEnvironmentFromVantrelAuthToken(std::string_view token) {
  const std::string t(util::TrimSpace(token));
  if (t.empty()) return "CLOUD";
  const size_t first = t.find('.');
  if (first == std::string::npos) return "CLOUD";
  const size_t second = t.find('.', first + 1);
  if (second == std::string::npos) return "CLOUD";
  auto payload = DecodeRawURLBase64(std::string_view(t).substr(first + 1, second - first - 1));
  if (!payload) return "CLOUD";
  JSONValue v;
  // Decoded as a general value, so that a payload such as ["govcloud"] parses and is then turned
  // down by the object check below.
  if (auto st = vxjson::Decode(*payload, v); !st) return "CLOUD";
  const auto* o = v.object_if();
  if (!o || o->IsAbsent()) return "CLOUD";
  return QVSEnvironmentFromJWTPayloadAud(*o);
}

util::Status MigrateVantrelV1QVSEnvironment(DBAccess& tx, const domain::LocalFileStoreConfig& config) {
  auto secret = GetSecret(config.SecretsPath);
  if (!secret)
    return util::Fail(util::Errorf("reading secrets for vantrel-v1 qvsEnvironment migration: %w", secret.error()));
  auto connectors =
      ReadConnectors(tx, "SELECT ID, Auth, Config FROM Connectors WHERE AppConnectorID = ?",
                     {std::string("vantrel-v1")}, "querying vantrel-v1 connectors", "iterating connectors");
  if (!connectors) return util::Fail(connectors.error());
  for (const auto& c : *connectors) {
    std::string env = "CLOUD";
    if (Present(c.auth)) {
      auto auth = ParseObject(*c.auth);
      if (!auth) {
        // An unreadable Auth does not skip the connector: env keeps its starting value CLOUD and
        // is still written to Config. A broken Config, further down, does skip it, because there
        // is no object to add the key to.
        logctl::Warnf("Migration 143.0.0: skipping Auth parse for Connector %d: %v", c.id, auth.error());
      } else if (const JSONValue* v = auth->Find("authToken"); v && v->string_if()) {
        env = QVSEnvironmentFromVantrelAuthToken(OpenedSecretField(secret->AES256Key, *v->string_if()));
      }
    }
    JSONObject conf = JSONObject::New();
    if (Present(c.config)) {
      auto parsed = ParseObject(*c.config);
      if (!parsed) {
        logctl::Warnf("Migration 143.0.0: skipping Connector %d, invalid Config JSON: %v", c.id, parsed.error());
        continue;
      }
      if (!parsed->IsAbsent()) conf = std::move(*parsed);
    }
    // Left unwritten when the value already matches, which keeps the stored spacing and key order
    // and lets the step run again without effect.
    if (const JSONValue* have = conf.Find("qvsEnvironment"); have && have->string_if() && *have->string_if() == env)
      continue;
    conf.Set("qvsEnvironment", JSONValue(env));
    if (auto st = UpdateColumn(tx, "Config", conf, c.id); !st) return st;
    logctl::Debugf("Migration 143.0.0: set qvsEnvironment=%s for vantrel-v1 Connector %d", env, c.id);
  }
  return util::Ok();
}

// The comparison is with the text '1', so a proxy stored as the JSON number 1 is not matched, nor
// is a NULL Config, for which the CASE gives NULL. json_set replaces that one value and keeps its
// siblings.
util::Status MigrateConnectorProxyDefault(DBAccess& tx) {
  // A Config that is not JSON would make json_extract fail the step on every
  // start; such a connector has no proxy to clear.
  auto r = tx.ExecRC(
      "UPDATE Connectors SET Config = json_set(Config, '$.transport.proxy', '') WHERE CASE WHEN json_valid(Config) "
      "THEN json_extract(Config, '$.transport.proxy') END = '1'");
  if (!r) return util::Fail(util::Errorf("clearing invalid transport.proxy on Connectors: %w", r.error()));
  auto n = r->RowsAffected();
  if (!n) return util::Fail(util::Errorf("rows affected after transport.proxy migration: %w", n.error()));
  if (*n > 0) logctl::Infof("cleared invalid transport.proxy on %d connector(s)", *n);
  return util::Ok();
}

}  // namespace tavrin::sensordb
