// Intel feeds of older databases (intel sources fed by an API connector of
// the old kind, or uploaded) become file sources of type "intel" in the
// INTEL collection made from their intel policy, fed by connector instances
// of the current kind; afterwards the legacy tables go.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/config/config.h"
#include "lib/logctl/logctl.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "sensordb/datamigrations.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace intel_steps {

using sql::DBAccess;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

// One intel source as the conversion reads it.
struct IntelRow {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  // Zero or less leaves the new source without metadata.
  int64_t indicators = 0;
  // Connection and file pick the path: a connection means connector-fed even if a file is set too,
  // a file alone means an upload, and neither means the source is only warned about. A source to
  // be converted without a policy fails, because the policy leads to its collection.
  std::optional<int64_t> policy, connection, interval, file;
  std::string created_by, updated_by;
  // Empty when the source has no tenancy row; the new rows then get an empty tenant text.
  std::optional<std::string> tenant;
};

// Prefixes that tell the separate reads apart in an error. They are plain text, unlike the texts
// given to Encoded and InsertedID, which are formats with their own %w.
struct ReadTexts {
  std::string_view query_failed, scan_failed, iter_failed;
};

// The sources the condition selects, with the tenant of their "intel"
// tenancy row, all read before any is converted.
util::Result<std::vector<IntelRow>> ReadIntel(DBAccess& tx, std::string_view condition, const ReadTexts& texts) {
  // The condition becomes part of the statement and is not a bound value, so it must be fixed SQL
  // that uses the alias i. ResourceID is compared as text, hence the cast of the numeric ID.
  auto rows = tx.QueryRC(util::Sprintf(
      "SELECT i.ID, i.Name, i.Description, i.Enabled, i.NumberOfIndicators, i.IntelPolicyID, i.ConnectionID, "
      "i.Interval, i.FileID, i.CreatedBy, i.UpdatedBy, t.TenantID FROM Intel i LEFT JOIN ResourceTenant t ON "
      "t.ResourceType = 'intel' AND t.ResourceID = CAST(i.ID AS TEXT) WHERE %s ORDER BY i.ID",
      condition));
  if (!rows) return util::Fail(util::Errorf("%s: %w", texts.query_failed, rows.error()));
  std::vector<IntelRow> out;
  while (rows->Next()) {
    IntelRow r;
    if (auto st = rows->Scan(r.id, r.name, r.description, r.enabled, r.indicators, r.policy, r.connection,
                             r.interval, r.file, r.created_by, r.updated_by, r.tenant);
        !st)
      return util::Fail(util::Errorf("%s: %w", texts.scan_failed, st.error()));
    out.push_back(std::move(r));
  }
  // Next also returns false when reading breaks off. Without this check a partial list would pass
  // for the full one, and the missing sources would be lost with the old tables.
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("%s: %w", texts.iter_failed, st.error()));
  return out;
}

// What one old API connector becomes.
struct ConnectorPlan {
  // The application's ID and the display name that the connector's numbered name starts with.
  std::string app, display;
  // Config and auth go into the connector row, which several sources may share; data is stored
  // with each file source.
  std::string config, auth, data;  // JSON texts
};

// Gives null when the key is missing, holds another type or holds an absent object, so callers
// need only one test. The pointer refers into o and is valid only as long as o is.
const JSONObject* MemberObject(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  const JSONObject* obj = v ? v->object_if() : nullptr;
  return obj && !obj->IsAbsent() ? obj : nullptr;
}

// A missing key and a value that is not text both come back as empty text, so callers cannot tell
// them apart.
std::string MemberText(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  return v && v->string_if() ? *v->string_if() : std::string();
}

// Copies the value with whatever type it has; a missing key gives a default JSONValue, which
// callers store under the new key all the same.
JSONValue Member(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  return v ? *v : JSONValue();
}

// A copied secret in the secret-field form; values that hold no text to
// hide (empty, not a text) stay as they are.
util::Result<JSONValue> Sealed(std::string_view key, const JSONValue& value) {
  const std::string* text = value.string_if();
  if (!text || text->empty()) return value;
  auto sealed = SecretFieldForm(key, *text);
  if (!sealed) return util::Fail(util::Errorf("encrypting a copied secret: %w", sealed.error()));
  return JSONValue(*std::move(sealed));
}

// The failed text is a format that must hold one %w for the cause.
util::Result<std::string> Encoded(const JSONObject& o, std::string_view failed) {
  auto text = EncodeStoredObject(o);
  if (!text) return util::Fail(util::Errorf(failed, text.error()));
  return text;
}

JSONArray EmptyList() { return JSONArray::New(); }

// Turns the old connector's Authorization header into token auth. If there is no usable header the
// plan still succeeds, with type, header and scheme but no authToken.
util::Result<ConnectorPlan> VantrelPlan(const JSONObject& config, int64_t api_id, std::string_view key) {
  const JSONObject* v = MemberObject(config, "vantrel");
  if (!v) return util::Fail(util::Sprintf("Vantrel APIConnector %d has invalid config structure", api_id));
  JSONObject auth{{"type", JSONValue("TOKEN")},
                  {"authTokenHeader", JSONValue("Authorization")},
                  {"authTokenScheme", JSONValue("Bearer")}};
  if (const JSONValue* headers = v->Find("headers"); headers && headers->array_if()) {
    for (const JSONValue& h : *headers->array_if()) {
      const JSONObject* header = h.object_if();
      if (!header || header->IsAbsent()) continue;
      const JSONValue* name = header->Find("key");
      // The header name is matched exactly, so a different case such as "authorization" is passed
      // over.
      if (!name || !name->string_if() || *name->string_if() != "Authorization") continue;
      const JSONValue* values = header->Find("values");
      const JSONArray* list = values ? values->array_if() : nullptr;
      if (list && !list->IsAbsent() && list->size() > 0 && (*list)[0].string_if()) {
        std::string token = *(*list)[0].string_if();
        // The scheme is already kept in authTokenScheme, so it is cut from the token: "Bearer abc"
        // becomes "abc". A value without that exact prefix, such as "Token abc", is kept whole.
        if (token.starts_with("Bearer ")) token.erase(0, 7);
        // Sealed here: the token is never stored in clear.
        auto sealed = Sealed(key, JSONValue(std::move(token)));
        if (!sealed) return util::Fail(sealed.error());
        auth.Set("authToken", *std::move(sealed));
      }
      // The first Authorization header decides, even when it held no usable value; later ones are
      // not looked at.
      break;
    }
  }
  auto auth_text = Encoded(auth, "marshaling auth: %w");
  if (!auth_text) return util::Fail(auth_text.error());
  return ConnectorPlan{"vantrel-v1", "Vantrel", "{}", *auth_text, "{}"};
}

// Carries over threat types, the MD5 choice, region and credentials, and fills the other settings
// with constants. The base URL and credentials end up on the connector, the feed settings in the
// data of the source.
util::Result<ConnectorPlan> CrowdStrikePlan(const JSONObject& config, int64_t api_id, std::string_view key) {
  const JSONObject* cs = MemberObject(config, "crowdStrike");
  if (!cs) return util::Fail(util::Sprintf("CrowdStrike APIConnector %d has invalid config structure", api_id));
  JSONArray threat_types = EmptyList();
  // Entries that are not text are dropped, and a missing list gives an empty one.
  if (const JSONValue* list = cs->Find("threatType"); list && list->array_if())
    for (const JSONValue& t : *list->array_if())
      if (t.string_if()) threat_types.Append(t);
  // Only an explicit false turns MD5 hashes off; a missing value or one of another type counts as
  // true.
  const JSONValue* md5 = cs->Find("include3DayFileHash");
  JSONObject data{
      {"publishedDays", JSONValue(30)},
      {"maxDays", JSONValue(90)},
      {"threat_types", JSONValue(std::move(threat_types))},
      {"targets", JSONValue(EmptyList())},
      {"actors", JSONValue(EmptyList())},
      {"malware_families", JSONValue("")},
      {"intelFields", JSONValue(JSONArray{JSONValue("meta.url"), JSONValue("meta.do_notice"),
                                          JSONValue("meta.confidence"), JSONValue("meta.kill_chain"),
                                          JSONValue("meta.reports")})},
      {"hash_md5", JSONValue(md5 && md5->bool_if() ? *md5->bool_if() : true)},
      {"hash_sha256", JSONValue(false)},
      {"x509_subject", JSONValue(false)},
  };
  for (const char* kind : {"ip_address", "ip_address_block", "domain", "email_address", "filename", "username", "url"})
    data.Set(kind, JSONValue(true));
  auto data_text = Encoded(data, "marshaling Intel data: %w");
  if (!data_text) return util::Fail(data_text.error());
  auto config_text = Encoded(JSONObject{{"baseURL", JSONValue(CrowdStrikeRegionToBaseURL(MemberText(*cs, "region")))}},
                             "marshaling connector config: %w");
  if (!config_text) return util::Fail(config_text.error());
  // Remains an empty object when the old connector has no auth member.
  std::string auth_text = "{}";
  if (const JSONObject* old = MemberObject(*cs, "auth")) {
    auto secret = Sealed(key, JSONValue(MemberText(*old, "clientSecretEncrypted")));
    if (!secret) return util::Fail(secret.error());
    std::string token_url = MemberText(*old, "endpoint");
    // The default is a path without a host, unlike the base URL above, which is a full address.
    if (token_url.empty()) token_url = "/oauth2/token";
    auto encoded = Encoded(JSONObject{{"type", JSONValue("OAUTH2")},
                                      {"clientID", JSONValue(MemberText(*old, "clientID"))},
                                      {"clientSecret", *std::move(secret)},
                                      {"tokenURL", JSONValue(std::move(token_url))},
                                      {"scopes", JSONValue(EmptyList())},
                                      {"grantTypes", JSONValue(EmptyList())}},
                           "marshaling auth: %w");
    if (!encoded) return util::Fail(encoded.error());
    auth_text = *std::move(encoded);
  }
  return ConnectorPlan{"crowdstrike-v1", "CrowdStrike", *config_text, auth_text, *data_text};
}

// The type is used only in the error text; the settings come from the "web" member of the config.
util::Result<ConnectorPlan> WebPlan(const JSONObject& config, std::string_view type, int64_t api_id,
                                    std::string_view key) {
  const JSONObject* web = MemberObject(config, "web");
  if (!web) return util::Fail(util::Sprintf("%s APIConnector %d has invalid config structure", type, api_id));
  JSONObject data{{"fileUrl", Member(*web, "url")}, {"method", Member(*web, "method")}};
  // Both texts start with the same URL and method but place the headers differently: data has them
  // at the top level, the connector config under "client". The copy must therefore be taken before
  // headers are added to data.
  JSONObject conf = data;
  if (const JSONValue* headers = web->Find("headers")) {
    data.Set("headers", *headers);
    conf.Set("client", JSONValue(JSONObject{{"headers", *headers}}));
  }
  auto data_text = Encoded(data, "marshaling config/data: %w");
  if (!data_text) return util::Fail(data_text.error());
  auto config_text = Encoded(conf, "marshaling connector config: %w");
  if (!config_text) return util::Fail(config_text.error());
  // Applies when there is no auth member, or when it holds neither a basic nor an oauth2 object.
  std::string auth_text = "{\"type\": \"NO_AUTH\"}";
  if (const JSONObject* old = MemberObject(*web, "auth")) {
    JSONObject auth = JSONObject::New();
    if (const JSONObject* basic = MemberObject(*old, "basic")) {
      auto password = Sealed(key, Member(*basic, "encrypted"));
      if (!password) return util::Fail(password.error());
      auth.Set("type", JSONValue("BASIC"));
      auth.Set("username", Member(*basic, "username"));
      auth.Set("password", *std::move(password));
    }
    // Runs after the basic branch on the same object: with both present the type ends as OAUTH2,
    // and the username and password set above stay next to it.
    if (const JSONObject* oauth = MemberObject(*old, "oauth2")) {
      auto secret = Sealed(key, Member(*oauth, "clientSecretEncrypted"));
      if (!secret) return util::Fail(secret.error());
      auth.Set("type", JSONValue("OAUTH2"));
      auth.Set("clientID", Member(*oauth, "clientID"));
      auth.Set("clientSecret", *std::move(secret));
      auth.Set("tokenURL", Member(*oauth, "endpoint"));
      auth.Set("scopes", JSONValue(EmptyList()));
      auth.Set("grantTypes", JSONValue(EmptyList()));
    }
    // An auth member without a known kind leaves the object empty, and the NO_AUTH text then
    // stands.
    if (!auth.empty()) {
      auto encoded = Encoded(auth, "marshaling auth: %w");
      if (!encoded) return util::Fail(encoded.error());
      auth_text = *std::move(encoded);
    }
  }
  return ConnectorPlan{"GenericHTTP-v1", "GenericHTTP", *config_text, auth_text, *data_text};
}

struct APIConnector {
  int64_t id = 0;
  std::string name;
  // Both columns may be NULL; the config is then decoded from empty text.
  std::optional<std::string> description, config;
  std::string type, created_by, updated_by;
};

// The old connector behind a connection and what it becomes.
util::Result<std::pair<APIConnector, ConnectorPlan>> PlanFor(DBAccess& tx, int64_t connection, std::string_view key) {
  APIConnector api;
  // A connection that names no existing row fails here, through the error that Scan returns, and
  // so fails the source that refers to it.
  if (auto st = tx.QueryRow("SELECT ID, Name, Description, Type, Config, CreatedBy, UpdatedBy FROM APIConnectors "
                            "WHERE ID = ?",
                            {connection})
                    .Scan(api.id, api.name, api.description, api.type, api.config, api.created_by, api.updated_by);
      !st)
    return util::Fail(util::Errorf("getting APIConnector %d: %w", connection, st.error()));
  JSONObject config;
  if (auto st = vxjson::Decode(api.config.value_or(""), config); !st)
    return util::Fail(util::Errorf("unmarshaling APIConnector config: %w", st.error()));
  // Starts out as the failure, so a type that matches none of the branches below leaves with this
  // error and needs no else.
  util::Result<ConnectorPlan> plan = util::Fail(util::Sprintf("unsupported APIConnector type: %s", api.type));
  if (api.type == "VANTREL")
    plan = VantrelPlan(config, api.id, key);
  else if (api.type == "CROWDSTRIKE")
    plan = CrowdStrikePlan(config, api.id, key);
  else if (api.type == "WEB")
    plan = WebPlan(config, api.type, api.id, key);
  if (!plan) return util::Fail(plan.error());
  return std::pair{std::move(api), *std::move(plan)};
}

// What the conversion remembers from one source to the next.
struct Caches {
  // Lives for one run of the migration, so sources fed by the same old connector end up on the
  // same new one.
  std::map<int64_t, int64_t> connector_of_api;  // old API connector -> new connector
  // A missing entry starts at 0, which makes the first number tried 1.
  std::map<std::string, int64_t> count_of_app;  // numbers given per application
};

// Both texts are formats with one %w: the first for a failed insert, the second for an insert
// whose new ID cannot be read.
util::Result<int64_t> InsertedID(const util::Result<sql::ExecResult>& r, std::string_view insert_failed,
                                 std::string_view id_failed) {
  if (!r) return util::Fail(util::Errorf(insert_failed, r.error()));
  auto id = r->LastInsertId();
  if (!id) return util::Fail(util::Errorf(id_failed, id.error()));
  return id;
}

// The connector instance that takes the old connector's place: made once,
// shared by every source the old one fed. Its name is the application's
// display name with the next number that no instance of the application
// already carries.
util::Result<int64_t> ConnectorFor(DBAccess& tx, Caches& caches, const APIConnector& api, const ConnectorPlan& plan,
                                   const IntelRow& r) {
  if (auto found = caches.connector_of_api.find(api.id); found != caches.connector_of_api.end()) {
    logctl::Debugf("Using existing Connector %d for APIConnector %d", found->second, api.id);
    return found->second;
  }
  std::string name;
  // The counter moves on even when a name is taken. With "Vantrel 1 (Migrated)" already present,
  // the first connector becomes "Vantrel 2 (Migrated)" and the next one starts its search at 3.
  for (;;) {
    name = util::Sprintf("%s %d (Migrated)", plan.display, ++caches.count_of_app[plan.app]);
    auto taken = sql::QueryInteger(tx, "SELECT count(*) FROM Connectors WHERE AppConnectorID = ? AND Name = ?",
                                   {plan.app, name});
    if (!taken) return util::Fail(util::Errorf("creating Connector: %w", taken.error()));
    if (*taken == 0) break;
  }
  // A NULL description stays NULL here, whereas AddFileSource writes empty text for one.
  const sql::Value description = api.description ? sql::Value(*api.description) : sql::Value();
  // The users come from the intel source and not from the old connector. As the row is made once,
  // a shared connector carries the users and the tenant of the first source that needed it.
  auto id = InsertedID(tx.ExecRC("INSERT INTO Connectors (AppConnectorID, Name, Description, Config, Auth, CreatedBy, "
                                 "UpdatedBy) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                 {plan.app, name, description, plan.config, plan.auth, r.created_by, r.updated_by}),
                       "creating Connector: %w", "getting Connector ID: %w");
  if (!id) return util::Fail(id.error());
  // Remembered only after the insert succeeded, so a source that failed on it does not leave an ID
  // behind for the next.
  caches.connector_of_api[api.id] = *id;
  // Tenancy is not worth failing the source for: an error is logged and the connector is kept.
  if (auto st = StepExec(tx, "INSERT OR IGNORE INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES "
                             "('connector', ?, ?)",
                         {std::to_string(*id), r.tenant.value_or("")});
      !st)
    logctl::Warnf("Failed to migrate ResourceTenant for Connector %d: %v", *id, st.error());
  return id;
}

// Follows the source's policy to the collection that will hold the new file source. No policy, no
// policy row and a policy without a collection each fail the source, since it would belong
// nowhere.
util::Result<int64_t> IntelCollectionIDForPolicy(DBAccess& tx, const IntelRow& r) {
  if (!r.policy) return util::Fail(util::Sprintf("Intel %d belongs to no IntelPolicy", r.id));
  std::optional<int64_t> collection;
  auto st = tx.QueryRow("SELECT IntelCollectionID FROM IntelPolicy WHERE ID = ? LIMIT 1", {*r.policy}).Scan(collection);
  // A missing row is told apart from a real query error here; it then shares the message below
  // with a NULL collection.
  if (!st && !st.error().Is(sql::ErrNoRows))
    return util::Fail(util::Errorf("getting IntelCollection: %w", st.error()));
  if (!st || !collection)
    return util::Fail(
        util::Sprintf("IntelCollection not found for IntelPolicy %d (IntelCollectionID is NULL)", *r.policy));
  return *collection;
}

// Inserts the file source with its data, its collection membership, its
// tenancy row and its latest error.
util::Result<int64_t> AddFileSource(DBAccess& tx, const IntelRow& r, const std::string& alias,
                                    std::optional<int64_t> connector, int64_t collection, const std::string& data) {
  // A count of 12 gives {"numberOfIndicators":12}; a count of 0 leaves the column NULL.
  const sql::Value metadata =
      r.indicators > 0 ? sql::Value(util::Sprintf("{\"numberOfIndicators\":%d}", r.indicators)) : sql::Value();
  auto opt = [](const std::optional<int64_t>& v) { return v ? sql::Value(*v) : sql::Value(); };
  // Every source made here gets the same Name, so the alias is what tells them apart.
  auto id = InsertedID(tx.ExecRC("INSERT INTO FileSource (Alias, Name, Description, Enabled, Type, ConnectorID, "
                                 "Interval, FileID, Metadata, CreatedBy, UpdatedBy) VALUES (?, 'bro_intel.dat', ?, ?, "
                                 "'intel', ?, ?, ?, ?, ?, ?)",
                                 {alias, r.description.value_or(""), r.enabled, opt(connector), opt(r.interval),
                                  opt(r.file), metadata, r.created_by, r.updated_by}),
                       "creating FileSource: %w", "getting FileSource ID: %w");
  if (!id) return util::Fail(id.error());
  // Data and collection membership are part of a working source, so an error in either one fails
  // it. The tenancy and error rows further down are only logged when they cannot be written.
  if (auto st = StepExec(tx, "INSERT INTO FileSourceData (FileSourceID, Data, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?)",
                         {*id, data, r.created_by, r.updated_by});
      !st)
    return util::Fail(util::Errorf("creating FileSourceData: %w", st.error()));
  if (auto st = StepExec(tx, "INSERT OR IGNORE INTO FileCollection_FileSource (FileCollectionID, FileSourceID) VALUES "
                             "(?, ?)",
                         {collection, *id});
      !st)
    return util::Fail(util::Errorf("associating FileSource with IntelCollection: %w", st.error()));
  if (auto st = StepExec(tx, "INSERT OR IGNORE INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES "
                             "('file_source', ?, ?)",
                         {std::to_string(*id), r.tenant.value_or("")});
      !st)
    logctl::Warnf("Failed to migrate ResourceTenant for FileSource %d: %v", *id, st.error());
  // Takes the newest message, the one with the highest ID, and inserts nothing when the source has
  // none. IntelErrors must still exist, so this has to run before RemoveLegacyIntel.
  if (auto st = StepExec(tx, "INSERT OR IGNORE INTO FileSourceErrors (FileSourceID, Message) SELECT ?, Error FROM "
                             "IntelErrors WHERE IntelID = ? ORDER BY ID DESC LIMIT 1",
                         {*id, r.id});
      !st)
    logctl::Warnf("Failed to migrate IntelError for Intel %d → FileSource %d: %v", r.id, *id, st.error());
  return id;
}

// Needs a row with a connection, which the caller's query condition ensures. The connector is
// inserted before the collection is looked up, so a failure here can leave new rows in the
// transaction; the caller must not commit after one.
util::Status MigrateConnectorFed(DBAccess& tx, Caches& caches, const IntelRow& r, std::string_view key) {
  auto planned = PlanFor(tx, *r.connection, key);
  if (!planned) return util::Fail(planned.error());
  // These names refer into planned, which therefore has to stay alive to the end of the function.
  const auto& [api, plan] = *planned;
  auto connector = ConnectorFor(tx, caches, api, plan, r);
  if (!connector) return util::Fail(connector.error());
  auto collection = IntelCollectionIDForPolicy(tx, r);
  if (!collection) return util::Fail(collection.error());
  // The name is kept as the alias if it is free; source 7 without a name is tried as "Intel 7".
  auto alias = UniqueFileSourceAlias(tx, r.name.empty() ? util::Sprintf("Intel %d", r.id) : r.name, r.id);
  if (!alias) return util::Fail(alias.error());
  auto source = AddFileSource(tx, r, *alias, *connector, *collection, plan.data);
  if (!source) return util::Fail(source.error());
  logctl::Debugf("Migrated Intel %d to FileSource %d", r.id, *source);
  return util::Ok();
}

// An upload has no connector to convert: its file ID is carried over and its data is an empty
// object.
util::Status MigrateUpload(DBAccess& tx, const IntelRow& r) {
  auto collection = IntelCollectionIDForPolicy(tx, r);
  if (!collection) return util::Fail(collection.error());
  // Uploads carry their ID in the alias from the start: "feed" with ID 7 is tried as "feed_7", and
  // if that is taken, as "feed_7_7".
  auto alias = UniqueFileSourceAlias(
      tx, r.name.empty() ? util::Sprintf("Intel_%d", r.id) : util::Sprintf("%s_%d", r.name, r.id), r.id);
  if (!alias) return util::Fail(alias.error());
  auto source = AddFileSource(tx, r, *alias, std::nullopt, *collection, "{}");
  if (!source) return util::Fail(source.error());
  logctl::Debugf("Migrated Intel %d (upload) to FileSource %d", r.id, *source);
  return util::Ok();
}

}  // namespace intel_steps

using namespace intel_steps;

// Tries the alias itself, then adds the ID, then a counter from 2 on: for "feed" and ID 7 that is
// feed, feed_7, feed_7_2, feed_7_3. The lookup uses the migration's own transaction, so aliases
// given to sources converted earlier in the run count as taken.
util::Result<std::string> UniqueFileSourceAlias(DBAccess& tx, const std::string& alias, int64_t intel_id) {
  std::string candidate = alias;
  for (int64_t n = 1;; ++n) {
    std::optional<int64_t> found;
    auto st = tx.QueryRow("SELECT ID FROM FileSource WHERE Alias = ? LIMIT 1", {candidate}).Scan(found);
    // Having no row is the good outcome: the candidate is free. Any other error has to stop the
    // loop, or it would be mistaken for a taken alias.
    if (!st && st.error().Is(sql::ErrNoRows)) return candidate;
    if (!st) return util::Fail(util::Errorf("checking for duplicate alias: %w", st.error()));
    candidate = n == 1 ? util::Sprintf("%s_%d", alias, intel_id) : util::Sprintf("%s_%d_%d", alias, intel_id, n);
  }
}

// Accepts a region code in any case, with spaces around it, or a full URL. For example " eu1 "
// gives the EU1 address, while an empty or unknown region falls back to US1.
std::string CrowdStrikeRegionToBaseURL(std::string_view region) {
  static constexpr std::string_view kUS1 = "https://api.crowdstrike.com";
  const std::string_view r = util::TrimSpace(region);
  if (r.empty()) return std::string(kUS1);
  // A region that is already a URL is used as it is, apart from the trimming; the scheme must be
  // in lower case to be recognised.
  if (r.starts_with("http://") || r.starts_with("https://")) return std::string(r);
  static const std::map<std::string, std::string_view, std::less<>> kRegions = {
      {"US1", kUS1},
      {"US2", "https://api.us-2.crowdstrike.com"},
      {"EU1", "https://api.eu-1.crowdstrike.com"},
      {"USGOV1", "https://api.laggar.gcw.crowdstrike.com"},
      {"USGOV2", "https://api.us-gov-2.crowdstrike.mil"},
  };
  auto found = kRegions.find(util::ToUpper(r));
  return std::string(found == kRegions.end() ? kUS1 : found->second);
}

// Converts the connector-fed sources, then the uploads, and gathers the failures of both so that
// one error names each source that failed. It reads the old intel tables and must run before
// RemoveLegacyIntel. On failure, rows may already have been inserted through tx, so the caller has
// to roll back.
util::Status MigrateIntelSourcesToFileSources(DBAccess& tx, const domain::LocalFileStoreConfig& config) {
  auto fed = ReadIntel(tx, "i.ConnectionID IS NOT NULL",
                       {"querying Intel entries (connector)", "scanning Intel row", "iterating Intel rows (connector)"});
  if (!fed) return util::Fail(fed.error());
  std::vector<std::string> failures;
  if (!fed->empty()) {
    // The key is needed only to seal connector secrets, so a database with nothing but uploads
    // converts without the secrets being read.
    auto secret = GetSecret(config.SecretsPath);
    if (!secret) return util::Fail(util::Errorf("reading secrets for intel source migration: %w", secret.error()));
    Caches caches;
    for (const auto& r : *fed) {
      // The loop goes on after a failure so that the remaining sources are checked too.
      if (auto st = MigrateConnectorFed(tx, caches, r, secret->AES256Key); !st) {
        logctl::Errorf("Failed to migrate Intel %d: %v", r.id, st.error());
        failures.push_back(util::Sprintf("Intel %d: %v", r.id, st.error()));
      }
    }
  }
  // The three conditions exclude each other, so no source is converted twice, and together they
  // cover each combination of connection and file.
  auto uploads = ReadIntel(tx, "i.ConnectionID IS NULL AND i.FileID IS NOT NULL",
                           {"querying Intel entries (upload)", "scanning Intel row (upload)",
                            "iterating Intel rows (upload)"});
  if (!uploads) return util::Fail(uploads.error());
  for (const auto& r : *uploads) {
    if (auto st = MigrateUpload(tx, r); !st) {
      logctl::Errorf("Failed to migrate Intel %d (upload): %v", r.id, st.error());
      failures.push_back(util::Sprintf("Intel %d (upload): %v", r.id, st.error()));
    }
  }
  // A source that would be skipped is lost once the legacy tables go:
  // nothing of the step stays, and the server does not start on a
  // half-converted database.
  if (!failures.empty())
    return util::Fail(util::Sprintf(
        "%d of %d intel sources cannot become file sources, so none was converted and the intel tables are kept as "
        "they are: %s",
        failures.size(), fed->size() + uploads->size(), vxjson::Join(failures, "; ")));

  // Sources with nothing to feed them do not block the migration; the warning is the only trace
  // left once the tables are dropped.
  auto idle = ReadIntel(tx, "i.ConnectionID IS NULL AND i.FileID IS NULL",
                        {"querying Intel entries (idle)", "scanning Intel row (idle)", "iterating Intel rows (idle)"});
  if (!idle) return util::Fail(idle.error());
  for (const auto& r : *idle)
    logctl::Warnf("Intel %d %q has neither an API connector nor a file: it is not migrated", r.id, r.name);

  // Several policies may share a collection, and the largest count wins: 5 and 12 give 12. The
  // EXISTS test is needed because max over no rows still yields a row, which would overwrite the
  // metadata of other collections with a null count.
  if (auto st = StepExec(tx,
                         "UPDATE FileCollection SET Metadata = (SELECT json_object('numberOfIndicators', "
                         "max(p.NumberOfIndicators)) FROM IntelPolicy p WHERE p.IntelCollectionID = FileCollection.ID "
                         "AND p.NumberOfIndicators > 0) WHERE EXISTS (SELECT 1 FROM IntelPolicy p WHERE "
                         "p.IntelCollectionID = FileCollection.ID AND p.NumberOfIndicators > 0)");
      !st)
    logctl::Warnf("Failed to backfill FileCollection.Metadata from IntelPolicy: %v", st.error());
  return util::Ok();
}

// Meant to run once the sources are converted, as it removes the rows the conversion reads.
// Database errors fail the step, while trouble with the directory is only logged.
util::Status RemoveLegacyIntel(DBAccess& tx, const std::string& data_path) {
  if (auto st = sql::ExecStatementsFromString(tx, "DELETE FROM ResourceTenant WHERE ResourceType IN ('intel', "
                                                  "'intel_policy');");
      !st)
    return util::Fail(util::Errorf("deleting ResourceTenant entries for legacy Intel/IntelPolicy: %w", st.error()));
  // Intel goes before IntelPolicy because its rows refer to policies, and IntelErrors before Intel
  // for the same reason. IF EXISTS lets the step pass on a database that lacks some of the tables.
  if (auto st = sql::ExecStatementsFromString(tx, R"sql(
DROP TABLE IF EXISTS IntelErrors;
DROP TABLE IF EXISTS IntelPolicyErrors;
DROP TABLE IF EXISTS Intel;
DROP TABLE IF EXISTS IntelPolicy;
)sql");
      !st)
    return util::Fail(util::Errorf("dropping legacy Intel/IntelPolicy tables: %w", st.error()));
  const std::string dir = (std::filesystem::path(data_path) / "file-processor" / "zeek" / "intel").string();
  // Comes last because deleting files is not part of the transaction: a rollback would bring the
  // tables back but not this directory.
  if (config::FileExists(dir)) {
    logctl::Infof("Removing legacy zeek/intel directory: %q", dir);
    std::error_code ec;
    // The overload with an error code reports failure through ec instead of throwing.
    std::filesystem::remove_all(dir, ec);
    if (ec) logctl::Warnf("Failed to remove legacy zeek/intel directory %q: %v", dir, ec.message());
  }
  return util::Ok();
}

}  // namespace tavrin::sensordb
