// Connector instances: one configured use of a connector kind, the
// operator's answers to the kind's form kept as the JSON objects Auth and
// Config. The answers the kind lists as secret are stored sealed under the
// secrets-file key and are opened only for the decrypting reads and for
// the merge of a change.

#include <algorithm>

#include "connectors/shared-libs/encryption/encryption.h"
#include "domain/errors.h"
#include "domain/suricata.h"
#include "lib/logctl/logctl.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace connector_store {

namespace encryption = connectors::shared_libs::encryption;
using domain::TavrinConnector;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

// The ResourceType under which tenant rows are added, updated and deleted here. The joins below
// spell the same word as a literal in their SQL, so the two must change together or connectors
// drop out of the lists and counts.
const std::string kConnectorResource = "connector";
// Column order is a contract with ScanConnector, which reads by position. This list names the bare
// table and has no tenant, so it goes with with_tenant = false.
constexpr std::string_view kConnectorColumns =
    "ID, AppConnectorID, Name, Description, Config, Auth, CreatedAt, CreatedBy, UpdatedAt, UpdatedBy";
// The same ten columns in the same order under the alias conn, with the tenant as the eleventh. A
// statement using it has to name the tables conn and rt and scan with with_tenant = true.
constexpr std::string_view kConnectorListColumns =
    "conn.ID, conn.AppConnectorID, conn.Name, conn.Description, conn.Config, conn.Auth, conn.CreatedAt, "
    "conn.CreatedBy, conn.UpdatedAt, conn.UpdatedBy, rt.TenantID";

// Fills a connector from the current row, leaving its secrets sealed. Description, Config and Auth
// may be NULL in the table, so they pass through optionals: a NULL description becomes an empty
// text, a NULL or empty JSON column a JSON null. Text that does not parse fails the whole scan,
// with the connector's ID in the error.
util::Status ScanConnector(sql::SQLQueryResult& r, TavrinConnector& c, bool with_tenant) {
  std::optional<std::string> description, config, auth;
  auto st = with_tenant ? r.Scan(c.ID, c.AppConnectorID, c.Name, description, config, auth, c.CreatedAt, c.CreatedBy,
                                 c.UpdatedAt, c.UpdatedBy, c.TenantID)
                        : r.Scan(c.ID, c.AppConnectorID, c.Name, description, config, auth, c.CreatedAt, c.CreatedBy,
                                 c.UpdatedAt, c.UpdatedBy);
  if (!st) return st;
  c.Description = description.value_or("");
  if (auto s = ReadRawJSON(config, c.Config); !s)
    return util::Fail(util::Errorf("Config of connector %d: %w", c.ID, s.error()));
  if (auto s = ReadRawJSON(auth, c.Auth); !s)
    return util::Fail(util::Errorf("Auth of connector %d: %w", c.ID, s.error()));
  return util::Ok();
}

// Reads the secrets file on each call and keeps nothing between calls, so every operation works
// with the key the file holds at that moment.
util::Result<std::string> SecretsKey(const std::string& path) {
  auto secret = GetSecret(path);
  if (!secret) return util::Fail(secret.error());
  return std::move(secret->AES256Key);
}

// Gives null both for a value that is not an object and for an object that is absent, so callers
// need one test before they read or change it. The pointer leads into v and lives no longer than
// it.
JSONObject* ObjectOf(JSONValue& v) {
  JSONObject* o = v.object_if();
  return o && !o->IsAbsent() ? o : nullptr;
}

// Seals the listed answers of one object in place; null and absent answers
// stay as they are.
util::Status SealAnswers(JSONObject& object, const std::vector<std::string>& names, const std::string& key) {
  // The answers must be clear on entry: nothing here recognises a sealed value, so a second pass
  // would seal it twice. A failure returns with the earlier names already sealed, and the callers
  // then give up the write.
  for (const auto& name : names) {
    const JSONValue* v = object.Find(name);
    if (!v || v->IsNull()) continue;
    auto sealed = encryption::EncryptJSONValue(key, *v);
    if (!sealed) return util::Fail(util::Errorf("encrypt %s: %w", name, sealed.error()));
    object.Set(name, JSONValue(std::move(*sealed)));
  }
  return util::Ok();
}

// Custom headers marked "encrypt" in Config's "client" object carry
// credentials too: their values are stored sealed, one stored form per
// value under "valuesEncrypted", with "values" emptied.
JSONArray* SecretHeaders(JSONObject& config) {
  // Each level is checked before it is entered, so a Config without a client object or without a
  // headers array gives null, meaning nothing to do. The array returned holds all headers, marked
  // or not, and the callers pick out those they need. It points into config, so changes made
  // through it land there.
  JSONValue* client = config.Contains("client") ? &config.At("client") : nullptr;
  JSONObject* c = client ? ObjectOf(*client) : nullptr;
  if (!c || !c->Contains("headers")) return nullptr;
  return c->At("headers").array_if();
}

// Only the JSON boolean true counts. A missing flag, a null, or the text "true" leaves the header
// an ordinary one, stored in clear.
bool EncryptFlag(const JSONObject& header) {
  const JSONValue* e = header.Find("encrypt");
  return e && e->bool_if() && *e->bool_if();
}

// Turns the clear values of marked headers into their stored form in place: values ["a","b"]
// become valuesEncrypted with two sealed texts, in the same order, and values []. On a failure
// some headers may already be changed, so the object must then be dropped.
util::Status SealHeaders(JSONObject& config, const std::string& key) {
  JSONArray* headers = SecretHeaders(config);
  if (!headers) return util::Ok();
  for (JSONValue& h : headers->Mutable()) {
    JSONObject* header = ObjectOf(h);
    if (!header || !EncryptFlag(*header)) continue;
    const JSONArray* values = header->Get("values").array_if();
    // Empty values are skipped rather than sealed to an empty list. A header whose sealed values
    // SanitizeSentHeaders has just put back arrives in this state, and sealing it would overwrite
    // the kept secret with nothing.
    if (!values || values->empty()) continue;
    JSONArray sealed = JSONArray::New();
    for (const JSONValue& v : *values) {
      const std::string* text = v.string_if();
      if (!text) return util::Fail(util::Sprintf("header %q: values must be texts", header->AsString("key")));
      // A marker still present here found no stored header to stand for, or was mixed with new
      // values. Sealing it would store the marker itself as the credential, so the write is
      // refused.
      if (*text == vxjson::kRedacted)
        return util::Fail(util::Sprintf("header %q: a masked value has no stored secret to keep", header->AsString("key")));
      auto s = encryption::EncryptToHex(key, *text);
      if (!s) return util::Fail(util::Errorf("encrypt header %s: %w", header->AsString("key"), s.error()));
      sealed.Append(JSONValue(std::move(*s)));
    }
    header->Set("valuesEncrypted", JSONValue(std::move(sealed)));
    header->Set("values", JSONValue(JSONArray::New()));
  }
  return util::Ok();
}

// The reverse of SealHeaders. It goes by the presence of a valuesEncrypted array and not by the
// encrypt flag, so whatever was stored sealed is opened. One value that is not a text or does not
// decrypt fails the call.
util::Status OpenHeaders(JSONObject& config, const std::string& key) {
  JSONArray* headers = SecretHeaders(config);
  if (!headers) return util::Ok();
  for (JSONValue& h : headers->Mutable()) {
    JSONObject* header = ObjectOf(h);
    const JSONArray* sealed = header ? header->Get("valuesEncrypted").array_if() : nullptr;
    if (!sealed) continue;
    JSONArray clear = JSONArray::New();
    for (const JSONValue& v : *sealed) {
      auto opened = v.string_if() ? encryption::Decrypt(key, *v.string_if()) : util::Result<std::string>(util::Fail("not a text"));
      if (!opened) return util::Fail(util::Errorf("decrypt header %s: %w", header->AsString("key"), opened.error()));
      clear.Append(JSONValue(std::move(*opened)));
    }
    // Replaces the emptied values with the clear ones and removes the sealed list, so that the
    // header looks as it did before sealing and SealHeaders can take it again during an update.
    header->Set("values", JSONValue(std::move(clear)));
    header->Remove("valuesEncrypted");
  }
  return util::Ok();
}

// The headers as a client sent them, made safe to seal: a secret header
// sent back masked (every value the marker) or in its stored form keeps
// the stored header's sealed values; any other sealed text a client sends
// is dropped, so no client can plant a stored form that the fetch would
// open (one copied from another instance, say).
void SanitizeSentHeaders(JSONObject& sent_config, const JSONObject* stored_config) {
  JSONArray* headers = SecretHeaders(sent_config);
  if (!headers) return;
  // SecretHeaders needs an object it may change, so the stored Config is copied. The copy must
  // outlive the lookups, since kept and the pointers from stored_sealed lead into it.
  JSONObject stored = stored_config ? stored_config->Copy() : JSONObject::New();
  const JSONArray* kept = SecretHeaders(stored);
  // Finds the sealed list of a stored header by its key, compared exactly. If several stored
  // headers share the key, the first that has a sealed list is taken. Without a stored Config, as
  // on an add, it finds nothing.
  auto stored_sealed = [&](const std::string& key) -> const JSONValue* {
    if (!kept) return nullptr;
    for (const JSONValue& k : *kept) {
      const JSONObject* old = k.object_if();
      if (old && old->AsString("key") == key && old->Get("valuesEncrypted").array_if())
        return old->Find("valuesEncrypted");
    }
    return nullptr;
  };
  for (JSONValue& h : headers->Mutable()) {
    JSONObject* header = ObjectOf(h);
    if (!header) continue;
    // Copied before the removal, because the comparison with the stored list comes later. The
    // removal is unconditional: a sealed list returns to the header only from the stored copy,
    // below.
    const JSONValue sent_sealed = header->Get("valuesEncrypted");
    header->Remove("valuesEncrypted");
    if (!EncryptFlag(*header)) continue;
    const JSONValue* old = stored_sealed(header->AsString("key"));
    const JSONArray* values = header->Get("values").array_if();
    // True only if there is at least one value and every one is the marker. With the marker beside
    // a new text the header counts as not masked, keeps its values as sent, and is then refused by
    // SealHeaders.
    bool masked = values && !values->empty();
    if (values)
      for (const JSONValue& v : *values) masked = masked && v.string_if() && *v.string_if() == vxjson::kRedacted;
    // The stored form counts as handed back only when values is missing or empty and the sealed
    // list equals the stored one exactly. If clear values came along, they are new input and win
    // over the sealed list.
    const bool handed_back = (!values || values->empty()) && old && sent_sealed == *old;
    if ((masked || handed_back) && old) {
      header->Set("valuesEncrypted", *old);
      header->Set("values", JSONValue(JSONArray::New()));
    }
  }
}

// A client's Auth or Config as stored: its listed answers sealed under the
// key read now.
util::Status EncryptSensitiveFields(JSONValue& field, const std::vector<std::string>& names,
                                    const std::string& secrets_path) {
  // Anything but an object is an error, which AddConnector relies on: after this call has
  // succeeded on Config, it uses ObjectOf's result without testing it. Callers leave out a null
  // field beforehand.
  JSONObject* object = ObjectOf(field);
  if (!object) return util::Fail("unmarshal JSON: not a JSON object");
  auto key = SecretsKey(secrets_path);
  if (!key) return util::Fail(util::Errorf("failed getSecret: %w", key.error()));
  return SealAnswers(*object, names, *key);
}

// Lower-case or upper-case hexadecimal long enough for a nonce and a tag:
// the only form a sealed answer is stored in.
bool IsStoredForm(std::string_view s) {
  // Two hexadecimal digits per byte, so a 12-byte nonce and a 16-byte tag need at least 56 digits,
  // the length for an empty text. A 40-digit hexadecimal token is therefore taken as clear, and so
  // is any text of odd length.
  if (s.size() % 2 != 0 || s.size() < 2 * (12 + 16)) return false;
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Opens the listed answers of one stored object in place. A listed answer
// that is not a text was never sealed and stays.
util::Status OpenAnswers(JSONValue& field, const std::vector<std::string>& names, const std::string& key) {
  // Names that the object lacks are passed over, so an instance that answers only part of its form
  // still opens. An error leaves the earlier answers opened in place, and callers discard the
  // record.
  JSONObject* object = ObjectOf(field);
  if (!object) return util::Fail("unmarshal JSON: not a JSON object");
  for (const auto& name : names) {
    const JSONValue* v = object->Find(name);
    if (!v || !v->string_if()) continue;
    // A value stored while its kind listed no secrets was never sealed: it
    // is taken as it is and sealed at the next write. A text in the stored
    // form that does not open is refused (tampered, or another key).
    if (!IsStoredForm(*v->string_if())) continue;
    auto opened = OpenConnectorSecret(key, *v->string_if());
    if (!opened)
      return util::Fail(util::Errorf("failed processing JSON fields: %v: %w", names,
                                     util::Errorf("decrypt %s: %w", name, opened.error())));
    object->Set(name, std::move(*opened));
  }
  return util::Ok();
}

// Whether the client's value of a listed answer stands for the stored
// secret: the stored form handed back, or the redaction marker.
bool KeepsStoredSecret(const JSONValue& sent, const JSONObject& stored, const std::string& name) {
  // Only a text can stand for the stored secret. A null, a number or a different text is a new
  // answer and replaces it, so a client clears a secret by sending null.
  const std::string* text = sent.string_if();
  if (!text) return false;
  if (*text == vxjson::kRedacted) return true;
  const JSONValue* have = stored.Find(name);
  return have && have->string_if() && *have->string_if() == *text;
}

// The stored answers with the client's top-level keys over them, sealed
// again. `sealed` is the stored object, `opened` the same with its secrets
// opened. Returns the object to store.
util::Result<JSONValue> MergeAnswers(const JSONValue& client, const JSONValue& sealed, const JSONValue& opened,
                                     const std::vector<std::string>& names, const std::string& secrets_path,
                                     bool with_headers) {
  // The base is the opened copy because everything in it is sealed again at the end; starting from
  // the sealed object would seal the untouched secrets twice. Where nothing was stored, opened is
  // null and the merge starts from an empty object.
  JSONObject base = JSONObject::New();
  if (!opened.IsNull()) {
    const JSONObject* o = opened.object_if();
    if (!o || o->IsAbsent()) return util::Fail("unmarshal stored field data: not a JSON object");
    base = o->Copy();
  }
  const JSONObject* sent = client.object_if();
  if (!sent || sent->IsAbsent()) return util::Fail("unmarshal client field data: not a JSON object");
  const JSONObject* stored = sealed.object_if();
  const JSONObject no_stored = JSONObject::New();
  JSONObject sent_copy;
  if (with_headers) {
    // The client's value is const and sanitizing changes headers, so the work is done on a copy.
    // sent_copy is declared outside this block because sent points to it through the loop below.
    sent_copy = sent->Copy();
    SanitizeSentHeaders(sent_copy, stored && !stored->IsAbsent() ? stored : nullptr);
    sent = &sent_copy;
  }
  // Keys the client left out keep their stored answers; a nested object that was sent replaces the
  // stored one as a whole. With token listed, stored {"user":"u","token":"T"} and sent
  // {"user":"v","token":marker} give {"user":"v","token":"T"}, with T sealed again afterwards.
  for (const auto& [key, value] : *sent) {
    const bool listed = std::find(names.begin(), names.end(), key) != names.end();
    if (listed && KeepsStoredSecret(value, stored && !stored->IsAbsent() ? *stored : no_stored, key)) continue;
    base.Set(key, value);
  }
  auto secret = SecretsKey(secrets_path);
  if (!secret) return util::Fail(util::Errorf("encrypt field data: failed getSecret: %w", secret.error()));
  if (auto st = SealAnswers(base, names, *secret); !st)
    return util::Fail(util::Errorf("encrypt field data: %w", st.error()));
  // Covers both origins of the headers. If the client sent its client object, the kept headers
  // already carry sealed values and are skipped; if it did not, the headers come from the opened
  // base with clear values and are sealed again here.
  if (with_headers)
    if (auto st = SealHeaders(base, *secret); !st) return util::Fail(util::Errorf("encrypt field data: %w", st.error()));
  return JSONValue(std::move(base));
}

// The conditions and join that the list and the count share.
struct ConnectorFilter {
  // SQL to follow "FROM Connectors conn", holding the join and the WHERE clause. Every question
  // mark in it has its value in args at the same position.
  std::string text;
  sql::Args args;
};

// Selects the connectors of one tenant together with those of the tenant 'shared'. Tenant "t1",
// two kinds a and b and the search "x" give five arguments in the order t1, a, b, %x%, %x%.
// Callers may add further arguments only behind these.
ConnectorFilter BuildConnectorFilter(const domain::ConnectorQuery& q) {
  ConnectorFilter f;
  // An inner join, so a connector without a tenant row is neither listed nor counted. The ID is
  // cast because tenant rows hold resource IDs as text, written with std::to_string.
  f.text =
      "JOIN ResourceTenant rt ON rt.ResourceType='connector' AND rt.ResourceID=CAST(conn.ID AS TEXT) "
      "WHERE rt.TenantID in (?, 'shared')";
  f.args.emplace_back(q.TenantID);
  // An empty list of kinds sets no condition and so means every kind, not none.
  if (!q.AppConnectorIDs.empty()) {
    f.text += util::Sprintf(" AND conn.AppConnectorID IN (%s)", InMarks(q.AppConnectorIDs.size()));
    for (const auto& kind : q.AppConnectorIDs) f.args.emplace_back(kind);
  }
  if (q.Search) {
    f.text += " AND (conn.Name LIKE ? OR conn.Description LIKE ?)";
    f.args.emplace_back("%" + *q.Search + "%");
    f.args.emplace_back("%" + *q.Search + "%");
  }
  return f;
}

// Whether a file source uses the instance: domain::ResourceInUseError when
// one does.
util::Status connectorInUse(sql::DBAccess& access, int64_t id) {
  // Finding no row is the good outcome here: ErrNoRows means that the instance is free. Any other
  // scan error is reported as a failed query and never taken for "free", since a deletion depends
  // on the answer.
  int64_t one = 0;
  auto st = access.QueryRow("SELECT 1 FROM FileSource WHERE ConnectorID = ? LIMIT 1", {id}).Scan(one);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Ok();
    return util::Fail(util::Errorf("querying in-use failed for connector %d => %w", id, st.error()));
  }
  return util::Fail(domain::NewResourceInUseError("Connector", std::to_string(id)));
}

// Deletes all the listed connectors or none. The use check runs inside the same transaction as the
// deletion, and the first connector in use returns before the commit, so tenant rows removed for
// earlier IDs are not committed either.
util::Status DeleteConnectorRows(sql::SmarterTx& tx, const domain::IDList& ids) {
  for (int64_t id : ids) {
    if (auto st = connectorInUse(tx, id); !st) return st;
    if (auto st = deleteResourceTenant(kConnectorResource, std::to_string(id), tx); !st)
      return util::Fail(util::Errorf("delete tenant %d: %w", id, st.error()));
  }
  std::vector<std::string> decimal;
  for (int64_t id : ids) decimal.push_back(std::to_string(id));
  // The IDs go into the statement as text instead of arguments. They are int64_t values printed as
  // decimals, so nothing in the list needs quoting. The list must not be empty, which
  // deleteConnectors sees to.
  const std::string list = vxjson::Join(decimal, ",");
  if (auto r = tx.ExecRC(util::Sprintf("DELETE FROM Connectors WHERE ID IN (%s)", list)); !r)
    return util::Fail(util::Errorf("deleting connectors %s: %w", list, r.error()));
  if (auto st = tx.CommitRC(); !st) return util::Fail(util::Errorf("committing transaction for %v: %w", ids, st.error()));
  return util::Ok();
}

}  // namespace connector_store

using namespace connector_store;

// NULL and empty text both read as JSON null. The output is reset first, so after a parse error it
// holds null and no value from an earlier row.
util::Status ReadRawJSON(const std::optional<std::string>& text, JSONValue& out) {
  out = JSONValue();
  if (!text || text->empty()) return util::Ok();
  auto v = vxjson::Parse(*text);
  if (!v) return util::Fail(v.error());
  out = std::move(*v);
  return util::Ok();
}

// The counterpart of ReadRawJSON: a JSON null is written as SQL NULL and reads back as null. The
// encoder's trailing newline is switched off so that the column holds the bare JSON text.
util::Result<sql::Value> RawJSONColumn(const JSONValue& v) {
  if (v.IsNull()) return sql::Value();
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  auto text = vxjson::Encode(v, opts);
  if (!text) return util::Fail(util::Errorf("marshal result JSON: %w", text.error()));
  return sql::Value(std::move(*text));
}

// The decrypted text is taken as JSON if the whole of it parses, so an answer that was an object
// or a number regains its type. Any other text is returned as a JSON string, unchanged.
util::Result<vxjson::JSONValue> OpenConnectorSecret(std::string_view key_base64, std::string_view stored) {
  auto clear = encryption::Decrypt(key_base64, stored);
  if (!clear) return util::Fail(clear.error());
  if (auto v = vxjson::ParseWhole(*clear)) return std::move(*v);
  return JSONValue(std::move(*clear));
}

// Read by position in scanFileSource, so the order must match its Scan call. A statement using it
// has to name the tables fs and rt.
const std::string_view kFileSourceReadColumns =
    "fs.ID, fs.Alias, fs.Name, fs.Description, fs.Enabled, fs.Type, fs.ConnectorID, fs.Interval, fs.FileID, "
    "fs.Metadata, fs.CreatedBy, fs.CreatedAt, fs.UpdatedBy, fs.UpdatedAt, rt.TenantID";

// Description and Metadata may be NULL and become an empty text and a JSON null. Metadata that
// does not parse fails the row, with the file source's ID in the error.
util::Status scanFileSource(sql::SQLQueryResult& row, domain::FileSource& s) {
  std::optional<std::string> description, metadata;
  if (auto st = row.Scan(s.ID, s.Alias, s.Name, description, s.Enabled, s.Type, s.ConnectorID, s.Interval, s.FileID,
                         metadata, s.CreatedBy, s.CreatedAt, s.UpdatedBy, s.UpdatedAt, s.TenantID);
      !st)
    return st;
  s.Description = description.value_or("");
  if (auto st = ReadRawJSON(metadata, s.Metadata); !st)
    return util::Fail(util::Errorf("Metadata of file source %d: %w", s.ID, st.error()));
  return util::Ok();
}

// The lists of secret answers come from a function held by the SensorDB. Without one this is an
// error and not an empty list, because with empty lists secrets would be stored in clear.
util::Result<SensitiveFields> SensorDB::sensitiveFields(const std::string& kind) const {
  if (!sensitive_fields_) return util::Fail(ErrNoSensitiveFieldsFunc);
  return sensitive_fields_(kind);
}

// Opens Auth, Config and the sealed headers of one connector in place. The field lists and the key
// are fetched first, so a missing key fails even a connector with nothing sealed. After an error
// the record may be partly opened, and the callers here drop it.
util::Status SensorDB::processConnectorFields(TavrinConnector& c) const {
  auto fields = sensitiveFields(c.AppConnectorID);
  if (!fields) return util::Fail(fields.error());
  auto key = SecretsKey(config_.SecretsPath);
  if (!key) return util::Fail(util::Errorf("failed getSecret for Connector: %v: %w", c.ID, key.error()));
  if (!c.Auth.IsNull())
    if (auto st = OpenAnswers(c.Auth, fields->auth, *key); !st)
      return util::Fail(util::Errorf("failed processing Auth JSON data for Connector: %v: %w", c.ID, st.error()));
  if (!c.Config.IsNull()) {
    if (auto st = OpenAnswers(c.Config, fields->config, *key); !st)
      return util::Fail(util::Errorf("failed processing Config JSON data for Connector: %v: %w", c.ID, st.error()));
    if (JSONObject* config = ObjectOf(c.Config))
      if (auto st = OpenHeaders(*config, *key); !st)
        return util::Fail(util::Errorf("failed processing Config JSON data for Connector: %v: %w", c.ID, st.error()));
  }
  return util::Ok();
}

// Seals first and inserts afterwards, so clear secrets never reach the statement. The sealing
// works on the caller's record: when the call returns, c.Auth and c.Config hold the stored form
// and not what was passed in.
util::Status SensorDB::AddConnector(TavrinConnector& c) {
  const util::TimePoint now = util::Clock::now();
  // A creation time set by the caller is kept; the update time is always now.
  if (c.CreatedAt == util::TimePoint{}) c.CreatedAt = now;
  c.UpdatedAt = now;
  WriteHold hold(lock_);
  auto fields = sensitiveFields(c.AppConnectorID);
  if (!fields) return util::Fail(fields.error());
  if (!c.Auth.IsNull())
    if (auto st = EncryptSensitiveFields(c.Auth, fields->auth, config_.SecretsPath); !st)
      return util::Fail(util::Errorf("failed encrypting Auth sensitive fields: %w", st.error()));
  if (!c.Config.IsNull()) {
    if (auto st = EncryptSensitiveFields(c.Config, fields->config, config_.SecretsPath); !st)
      return util::Fail(util::Errorf("failed encrypting Config sensitive fields: %w", st.error()));
    JSONObject* object = ObjectOf(c.Config);
    auto key = SecretsKey(config_.SecretsPath);
    if (!key) return util::Fail(util::Errorf("failed encrypting Config sensitive fields: failed getSecret: %w", key.error()));
    // There is no stored connector to compare with, so every sealed header list sent is dropped. A
    // masked header then stays masked, and SealHeaders refuses it.
    SanitizeSentHeaders(*object, nullptr);
    if (auto st = SealHeaders(*object, *key); !st)
      return util::Fail(util::Errorf("failed encrypting Config sensitive fields: %w", st.error()));
  }
  auto config = RawJSONColumn(c.Config);
  if (!config) return util::Fail(config.error());
  auto auth = RawJSONColumn(c.Auth);
  if (!auth) return util::Fail(auth.error());
  int64_t id = 0;
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC(
        "INSERT INTO Connectors (AppConnectorID, Name, Description, Config, Auth, CreatedBy, CreatedAt, UpdatedBy, "
        "UpdatedAt) VALUES (?,?,?,?,?,?,?,?,?)",
        {c.AppConnectorID, c.Name, c.Description, *config, *auth, c.CreatedBy, c.CreatedAt, c.UpdatedBy,
         c.UpdatedAt});
    if (!r) {
      logctl::Errorf("Failed exec statement for %v: %v", c.Name, r.error());
      return util::Fail(r.error());
    }
    auto last = r->LastInsertId();
    if (!last) return util::Fail(util::Errorf("invalid last insert id: %w", last.error()));
    id = *last;
    // The tenant row is written in the same transaction as the connector. The reads look for that
    // row, so a connector committed alone would be missing from the lists and fail in
    // getConnector. An unset tenant is stored as the empty text.
    if (auto t = addResourceTenant(kConnectorResource, std::to_string(id), c.TenantID.value_or(""), tx); !t)
      return util::Fail(util::Errorf("failed to add tenant id for %v: %w", c.Name, t.error()));
    if (auto done = tx.CommitRC(); !done)
      return util::Fail(util::Errorf("committing transaction for %v: %w", c.Name, done.error()));
    return util::Ok();
  });
  if (!st) return st;
  // Only a committed row's ID: a failed add leaves the record without one.
  c.ID = id;
  return util::Ok();
}

// Reads the stored record, merges the client's answers over it and writes the result, all under
// one write hold, so no other writer using the lock can slip in between the read and the write. On
// success c holds the sealed answers as stored.
util::Status SensorDB::UpdateConnector(TavrinConnector& c) {
  c.UpdatedAt = util::Clock::now();
  WriteHold hold(lock_);
  // Read without decrypting, because the merge needs both forms: the sealed one to recognise
  // secrets handed back, and the opened copy made below as the base for the new object.
  auto stored = getConnector(c.ID, false);
  if (!stored) return util::Fail(util::Errorf("failed to get decrypted connector: %w", stored.error()));
  // Field lists follow the stored kind: under another kind's lists the
  // stored secrets would be written back in clear.
  if (!c.AppConnectorID.empty() && c.AppConnectorID != stored->AppConnectorID)
    return util::Fail(util::Errorf("connector %d is of kind %q and cannot become %q: %w", c.ID,
                                   stored->AppConnectorID, c.AppConnectorID, domain::ErrBadRequest));
  // An empty kind from the client means "unchanged". It is filled in here because the field lists
  // and the UPDATE statement both use it.
  c.AppConnectorID = stored->AppConnectorID;
  TavrinConnector opened = *stored;
  if (auto st = processConnectorFields(opened); !st)
    return util::Fail(util::Errorf("failed to get decrypted connector: %w", st.error()));
  auto fields = sensitiveFields(c.AppConnectorID);
  if (!fields) return util::Fail(fields.error());

  // The assignments and args grow together, one question mark per argument. Config and Auth are
  // added only if they were sent, and the ID must come last for the WHERE clause.
  std::string sets = "AppConnectorID = ?, Name = ?, Description = ?";
  sql::Args args{c.AppConnectorID, c.Name, c.Description};
  // Holds references into c, stored, opened and fields. Assigning to client therefore changes the
  // caller's record, and the four must stay alive while the loop runs.
  struct Answers {
    std::string_view column, failure;
    JSONValue& client;
    const JSONValue &sealed, &opened;
    const std::vector<std::string>& names;
  };
  const Answers answers[] = {
      {"Config", "failed processing config: %w", c.Config, stored->Config, opened.Config, fields->config},
      {"Auth", "failed processing auth: %w", c.Auth, stored->Auth, opened.Auth, fields->auth},
  };
  for (const Answers& a : answers) {
    // Nothing sent: the stored text stays as it is, not even rewritten.
    if (a.client.IsNull()) {
      // The caller gets the stored, sealed answers in place of the null it sent, so c describes
      // the full row after the update.
      a.client = a.sealed;
      continue;
    }
    auto merged = MergeAnswers(a.client, a.sealed, a.opened, a.names, config_.SecretsPath, a.column == "Config");
    if (!merged) return util::Fail(util::Errorf(a.failure, merged.error()));
    auto text = RawJSONColumn(*merged);
    if (!text) return util::Fail(util::Errorf(a.failure, text.error()));
    a.client = std::move(*merged);
    sets += util::Sprintf(", %s = ?", a.column);
    args.push_back(std::move(*text));
  }
  sets += ", UpdatedBy = ?, UpdatedAt = ?";
  args.emplace_back(c.UpdatedBy);
  args.emplace_back(c.UpdatedAt);
  args.emplace_back(c.ID);

  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC(util::Sprintf("UPDATE Connectors SET %s WHERE ID = ?", sets), args);
    if (!r) {
      logctl::Errorf("Failed exec connector update for %v, %v: %v", c.ID, c.Name, r.error());
      return util::Fail(r.error());
    }
    auto n = r->RowsAffected();
    if (!n) {
      logctl::Errorf("Failed connector rows affected call for %v, %v: %v", c.ID, c.Name, n.error());
      return util::Fail(n.error());
    }
    // The row must still be there: if the update touched none, the caller gets the same ErrNoRows
    // as for an unknown ID, and nothing is committed.
    if (*n != 1) return util::Fail(sql::ErrNoRows);
    // An unset tenant leaves the tenant row as it is. This differs from AddConnector, where an
    // unset tenant is written as the empty text.
    if (c.TenantID)
      if (auto st = updateResourceTenant(kConnectorResource, std::to_string(c.ID), *c.TenantID, tx); !st)
        return util::Fail(util::Errorf("failed to update connector id %v: %w", c.ID, st.error()));
    if (auto done = tx.CommitRC(); !done)
      return util::Fail(util::Errorf("committing transaction for connector id %v: %w", c.ID, done.error()));
    return util::Ok();
  });
}

// Takes no lock itself: the public readers call it under a read hold and UpdateConnector under its
// write hold. The tenant comes from a second query, whose failure fails the whole read. With
// decrypt false, the secrets stay in their stored form.
util::Result<TavrinConnector> SensorDB::getConnector(int64_t id, bool decrypt) {
  TavrinConnector c;
  auto row = QueryRow(util::Sprintf("SELECT %s FROM Connectors WHERE ID = ? LIMIT 1", kConnectorColumns), {id});
  if (auto st = ScanConnector(row, c, false); !st) return util::Fail(st.error());
  auto tenant = getResourceTenantID(*this, kConnectorResource, std::to_string(id));
  if (!tenant) return util::Fail(util::Errorf("failed to get tenant id for connector %v: %w", id, tenant.error()));
  c.TenantID = std::move(*tenant);
  if (decrypt)
    if (auto st = processConnectorFields(c); !st) return util::Fail(st.error());
  return c;
}

// Shared by the sealed and the decrypting list; callers hold the lock. The ORDER BY text goes
// behind the filter and adds no arguments, so the page's two arguments can follow the filter's
// directly.
util::Result<std::vector<TavrinConnector>> SensorDB::getConnectors(const domain::ConnectorQuery& q, bool decrypt) {
  auto filter = BuildConnectorFilter(q);
  std::string order;
  if (q.Order) {
    const domain::ConnectorOrder& o = *q.Order;
    auto clause = OrderByClause({{"conn.Name", o.Name},
                                 {"conn.Description", o.Description},
                                 {"conn.CreatedAt", o.CreatedAt},
                                 {"conn.CreatedBy", o.CreatedBy},
                                 {"conn.UpdatedAt", o.UpdatedAt},
                                 {"conn.UpdatedBy", o.UpdatedBy}});
    if (!clause) return util::Fail(clause.error());
    order = std::move(*clause);
  }
  std::string statement =
      util::Sprintf("SELECT %s FROM Connectors conn %s%s", kConnectorListColumns, filter.text, order);
  if (q.Pagination) {
    // SQLite reads this form as offset, then count: Start 20 and Limit 10 skip twenty rows and
    // return at most ten. Swapping the two arguments would still run but return the wrong page.
    statement += " LIMIT ?, ?";
    filter.args.emplace_back(q.Pagination->Start);
    filter.args.emplace_back(q.Pagination->Limit);
  }
  auto rows = QueryRC(statement, filter.args);
  if (!rows) return util::Fail(util::Errorf("querying connectors: %w", rows.error()));
  std::vector<TavrinConnector> out;
  while (rows->Next()) {
    TavrinConnector c;
    if (auto st = ScanConnector(*rows, c, true); !st) return util::Fail(util::Errorf("scan connectors: %w", st.error()));
    out.push_back(std::move(c));
  }
  // Next also ends the loop when reading breaks off, so without this check a partial list would
  // pass for a complete one.
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("scan connectors: %w", st.error()));
  // Done after the rows are read to the end. One connector that cannot be opened fails the whole
  // list instead of being left out of it.
  if (decrypt)
    for (auto& c : out)
      if (auto st = processConnectorFields(c); !st) return util::Fail(st.error());
  return out;
}

util::Result<TavrinConnector> SensorDB::GetConnector(int64_t id) {
  ReadHold hold(lock_);
  return getConnector(id, false);
}

// An ID without a connector has no entry in the map, so callers should look it up with find rather
// than at. The answers stay sealed.
util::Result<std::map<int64_t, TavrinConnector>> SensorDB::GetConnectorsByIDs(const domain::IDList& ids) {
  ReadHold hold(lock_);
  // Joined with the tenant row: an instance without one is absent, as
  // GetConnector fails on it.
  auto rows = CollectRowsByIDs<TavrinConnector>(
      *this,
      util::Sprintf("SELECT %s FROM Connectors conn JOIN ResourceTenant rt ON rt.ResourceType='connector' AND "
                    "rt.ResourceID=CAST(conn.ID AS TEXT) WHERE conn.ID IN",
                    kConnectorListColumns),
      ids, [](sql::SQLQueryResult& r, TavrinConnector& c) { return ScanConnector(r, c, true); });
  if (!rows) return util::Fail(util::Errorf("querying connectors %v: %w", ids, rows.error()));
  std::map<int64_t, TavrinConnector> out;
  for (auto& c : *rows) {
    c.TenantID = c.TenantID.value_or("");
    // The key is copied out first, so that it is not read from a record that is being moved into
    // the map.
    const int64_t id = c.ID;
    out.insert_or_assign(id, std::move(c));
  }
  return out;
}

util::Result<TavrinConnector> SensorDB::GetDecryptedConnector(int64_t id) {
  ReadHold hold(lock_);
  return getConnector(id, true);
}

util::Result<std::vector<TavrinConnector>> SensorDB::GetConnectors(const domain::ConnectorQuery& query) {
  ReadHold hold(lock_);
  return getConnectors(query, false);
}

util::Result<std::vector<TavrinConnector>> SensorDB::GetDecryptedConnectors(const domain::ConnectorQuery& query) {
  ReadHold hold(lock_);
  return getConnectors(query, true);
}

// Uses the same filter as the lists but ignores Order and Pagination, so it gives the total over
// all pages and not the size of one.
util::Result<int64_t> SensorDB::CountConnectors(const domain::ConnectorQuery& query) {
  auto filter = BuildConnectorFilter(query);
  ReadHold hold(lock_);
  int64_t n = 0;
  auto st = QueryRow("SELECT COUNT(*) FROM Connectors conn " + filter.text, filter.args).Scan(n);
  if (!st) return util::Fail(util::Errorf("scanning count connectors: %w", st.error()));
  return n;
}

util::Status SensorDB::DeleteConnectors(const domain::IDList& ids) {
  WriteHold hold(lock_);
  return deleteConnectors(ids);
}

// Does the work without locking, for callers that already hold the write lock. An empty list
// succeeds before a transaction is opened.
util::Status SensorDB::deleteConnectors(const domain::IDList& ids) {
  if (ids.empty()) return util::Ok();
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) { return DeleteConnectorRows(tx, ids); });
}

// Success means that no file source uses the instance. The answer holds only while the read lock
// is held, so a deletion does not rely on it and checks again within its own transaction.
util::Status SensorDB::CheckConnectorInUse(int64_t id) {
  ReadHold hold(lock_);
  if (auto st = connectorInUse(*this, id); !st)
    return util::Fail(util::Errorf("unable to check if connector %d was in use => %w", id, st.error()));
  return util::Ok();
}

// Returns the file sources in ID order, and an empty list if there are none, which is not an
// error. The join leaves out a file source that has no tenant row, although connectorInUse, which
// reads FileSource alone, still counts it.
util::Result<std::vector<domain::FileSource>> SensorDB::GetFileSourcesByConnectorID(int64_t connector_id) {
  const std::string query = util::Sprintf(
      "SELECT %s FROM FileSource fs JOIN ResourceTenant rt ON rt.ResourceType='file_source' AND "
      "rt.ResourceID=CAST(fs.ID AS TEXT) WHERE fs.ConnectorID = ? ORDER BY fs.ID",
      kFileSourceReadColumns);
  ReadHold hold(lock_);
  auto rows = QueryRC(query, {connector_id});
  if (!rows)
    return util::Fail(util::Errorf("querying file sources by connector ID %d => %w", connector_id, rows.error()));
  std::vector<domain::FileSource> out;
  while (rows->Next()) {
    domain::FileSource s;
    if (auto st = scanFileSource(*rows, s); !st)
      return util::Fail(util::Errorf("scanning file sources by connector ID %d => %w", connector_id, st.error()));
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st)
    return util::Fail(util::Errorf("scanning file sources by connector ID %d => %w", connector_id, st.error()));
  return out;
}

}  // namespace tavrin::sensordb
