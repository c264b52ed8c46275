// The connector instance API of the public schema: getConnector,
// getConnectors, countConnectors, checkConnectorInUse, addConnector,
// updateConnector, deleteConnectors and GraphConnector's clientConfig and
// transportConfig.
//
// Every operation tests the permission before anything else, and every one
// that names a stored instance checks its tenancy row, whatever action
// matched: a holder of the "_shared" action may change shared instances,
// never another organisation's. Replies always show secrets masked (see
// graphconnector.h); the store seals them on write.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "connectors/ui/validation/validation.h"
#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "lib/graphql/scalars.h"
#include "lib/logctl/logctl.h"
#include "lib/sql/sql.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "pkg/processor/consumer.h"
#include "security/audit/builder.h"
#include "sensorgraph/connectors_internal.h"
#include "sensorgraph/graphconnector.h"
#include "sensorgraph/args.h"
#include "sensorgraph/guards.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/schema.h"
#include "sensorgraph/shaping.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using security::audit::ActionType;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

// Resolves the connector instance queries and mutations of the GraphQL schema. Begin opens each of
// these operations: it finds the request context, marks the audit record where one is asked for,
// tests the permission and hands back a Call with the matched action's shared flag. Arguments are
// then read, stored instances go through Reachable or a tenancy check, and input passes the forms'
// validation before the store is written. A mutation describes itself to the audit record after
// its write has succeeded, so a refused call keeps its type but no description. BindConnectors
// ties the functions to their schema fields and adds two fields computed from a connector's
// config.
constexpr std::string_view kEditShared = "edit_api_connectors_shared";
constexpr std::string_view kEdit = "edit_api_connectors";
constexpr std::string_view kList = "list_api_connectors";

using args::Fail;
using args::NamedTexts;
using args::TextArg;
using args::Unbounded;

// An argument's object; an absent or null one reads as empty.
JSONObject ObjectOrEmpty(const JSONObject& o, std::string_view key) {
  // Both steps can fail: the key may be absent, or its value may be no object. Either way the
  // caller gets a fresh empty object and can read keys from it without a null test.
  const JSONValue* v = o.Find(key);
  const JSONObject* obj = v ? v->object_if() : nullptr;
  return obj && !obj->IsAbsent() ? *obj : JSONObject::New();
}

// AbsentSettings::Null makes auth or config that were not stored come out as null in the reply,
// not as an empty object.
gql::Resolved Shown(const domain::TavrinConnector& c, const PublicRoot& root) {
  return gql::Resolved(GraphConnectorOf(c, root.Connectors, AbsentSettings::Null));
}

// A missing row can arrive as the SQL layer's error or as the domain's own, so both must count as
// not found. Any other error is a failed read, which Reachable reports differently.
bool Missing(const util::Error& e) { return e.Is(sql::ErrNoRows) || e.Is(domain::ErrNotFound); }

// Gives the bracketed form the messages use: IDs 98 and 99 become "[98 99]".
std::string FormatIDs(const domain::IDList& ids) { return util::Sprintf("%v", ids); }

// Everything an operation on a stored instance needs: the context, the
// shared flag of the matched action and the stores.
struct Call {
  ctx::CustomContext* c = nullptr;
  bool shared = false;
};

// The order matters. The audit action is set before the permission test so that a refused call is
// still recorded under its operation. The store and tenancy pointers are tested last, so a caller
// without permission learns nothing about the server's setup. `builder` is filled only when
// `audit` is given; a mutation that passes both may use its pointer without a test once Begin has
// succeeded.
Guarded<Call> Begin(const gql::ResolveInfo& info, const PublicRoot& root, std::optional<ActionType> audit,
                    std::initializer_list<std::string_view> actions,
                    security::audit::RecordBuilder** builder = nullptr) {
  auto c = RequireContext(info);
  if (!c) return std::unexpected(c.error());
  if (audit) {
    auto b = SetAuditAction(**c, *audit);
    if (!b) return std::unexpected(b.error());
    if (builder) *builder = *b;
  }
  auto shared = RequireAction(**c, actions);
  if (!shared) return std::unexpected(shared.error());
  if (!root.InstanceStore || !root.Tenancy) {
    // The field name goes to the log, while the client gets the general internal error.
    logctl::Errorf("GraphQL field %s reached without the connector store", info.field.name);
    return Fail(std::string(kInternalSystemError));
  }
  return Call{*c, *shared};
}

// The value may be a JSON number or a numeric string, as GraphQL IDs may be either; the
// conversion's own message becomes the error.
std::expected<int64_t, gql::FieldError> IDArg(const JSONObject& args, std::string_view key = "id") {
  auto id = gql::Int64Value(args.Get(key));
  if (!id) return Fail(id.error());
  return *id;
}

// Reads the query as sent, including its tenantID, which is not checked here. GetConnectors
// overwrites that tenant and CountConnectors tests it, so a new caller must do one or the other
// before the store sees the query.
domain::ConnectorQuery QueryArg(const JSONObject& args) {
  JSONObject in = ObjectOrEmpty(args, "query");
  domain::ConnectorQuery q;
  q.TenantID = TextArg(in, "tenantID").value_or("");
  q.Search = TextArg(in, "search");
  // An absent, null or empty order leaves q.Order unset, so the store can tell no order from an
  // order with fields.
  if (JSONObject order = ObjectOrEmpty(in, "order"); !order.empty()) {
    domain::ConnectorOrder o;
    o.Name = TextArg(order, "name");
    o.Description = TextArg(order, "description");
    o.CreatedAt = TextArg(order, "createdAt");
    o.CreatedBy = TextArg(order, "createdBy");
    o.UpdatedAt = TextArg(order, "updatedAt");
    o.UpdatedBy = TextArg(order, "updatedBy");
    q.Order = o;
  }
  // A pagination object is taken even when a key is missing. With {"start":1} the limit reads as 0
  // and the page lists nothing, though the count is unaffected.
  if (const JSONValue* p = in.Find("pagination"); p && p->object_if() && !p->object_if()->IsAbsent()) {
    domain::Pagination page;
    page.Start = p->object_if()->AsInt64("start");
    page.Limit = p->object_if()->AsInt64("limit");
    q.Pagination = page;
  }
  return q;
}

// Used for log text, so a query that cannot be encoded gives "{}" instead of a second error.
std::string QueryText(const domain::ConnectorQuery& q) {
  auto text = vxjson::Encode(q);
  return text ? *text : std::string("{}");
}

// A failed count is logged and answered as 0, which lets GetConnectors still return the instances
// it has already read.
int64_t Count(domain::ConnectorRepo& store, const domain::ConnectorQuery& q) {
  auto n = store.CountConnectors(q);
  if (n) return *n;
  logctl::Errorf("failed to get counts for connectors %+v: %v", QueryText(q), n.error());
  return 0;
}

// The session's own tenant is tested apart from the available ones, so a caller reaches it even
// when the list does not name it.
bool AmongTenants(const ctx::CustomContext& c, const std::string& tenant) {
  const auto tenants = c.GetAvailableTenants();
  return tenant == c.GetSessionTenantID() || std::find(tenants.begin(), tenants.end(), tenant) != tenants.end();
}

// The creation tenant check, with any tenant but "shared" held to the
// caller's own: the shared action lets a caller share, not create in
// another organisation.
std::optional<gql::FieldError> CreationTenant(const ctx::CustomContext& c, const std::string& tenant, bool shared) {
  // Passing false drops the shared flag for a tenant the caller cannot reach. A holder of the
  // shared action in org1 who names org2 is then judged like one without it and refused. An empty
  // tenant and "shared" skip this branch and keep the real flag.
  if (!tenant.empty() && tenant != kSharedTenant && !AmongTenants(c, tenant))
    return validateTenantForCreation(c, tenant, false);
  return validateTenantForCreation(c, tenant, shared);
}

// The stored instance `id` when the caller may reach it: opened for a
// change (whose tenancy check is then a write's), as stored for a read.
// `not_found` holds the ID's %d.
std::expected<domain::TavrinConnector, gql::FieldError> Reachable(const PublicRoot& root, const Call& call, int64_t id,
                                                                  bool change, std::string_view not_found) {
  // The decrypted form is needed for a change because the update merges and validates against the
  // plain values; a read has no use for opened secrets.
  auto got = change ? root.InstanceStore->GetDecryptedConnector(id) : root.InstanceStore->GetConnector(id);
  if (!got) {
    if (Missing(got.error())) return Fail(util::Sprintf(not_found, id), code::kResourceNotFound);
    return Fail(util::Sprintf("failed to get connector: %v", got.error()));
  }
  // Runs after the fetch, so an unknown ID answers not found, not forbidden. The last argument
  // marks a read, for which a shared instance is reachable without the shared action; for a change
  // it is not.
  if (auto e = checkResourceTenantID(*call.c, call.shared, *root.Tenancy, resource::kConnector,
                                     std::to_string(id), !change))
    return std::unexpected(*e);
  return std::move(*got);
}

// ---- queries

gql::ResolveResult GetConnector(const PublicRoot& root, const JSONObject& args, const gql::ResolveInfo& info) {
  // Reads set no audit action. The edit action is not in the list, so a caller holding
  // edit_api_connectors alone is refused.
  auto call = Begin(info, root, std::nullopt, {kEditShared, kList});
  if (!call) return std::unexpected(call.error());
  auto id = IDArg(args);
  if (!id) return std::unexpected(id.error());
  auto got = Reachable(root, *call, *id, false, "the connector was not found => %d ");
  if (!got) return std::unexpected(got.error());
  return Shown(*got, root);
}

gql::ResolveResult GetConnectors(const PublicRoot& root, const JSONObject& args, const gql::ResolveInfo& info) {
  auto call = Begin(info, root, std::nullopt, {kEditShared, kList});
  if (!call) return std::unexpected(call.error());
  domain::ConnectorQuery q = QueryArg(args);
  // Whatever tenant the query named is replaced by the session's, even for a holder of the shared
  // action. Naming org2 from org1 therefore lists org1's instances and the shared ones.
  q.TenantID = call->c->GetSessionTenantID();
  auto list = root.InstanceStore->GetConnectors(q);
  if (!list) return Fail(util::Sprintf("Error occurred while querying connectors: %v", list.error()));
  JSONObject out = JSONObject::New();
  // Counts with the same filters as the list, but over all matches: a search with two matches and
  // a limit of 1 returns one connector and a count of 2.
  out.Set("count", JSONValue(Count(*root.InstanceStore, q)));
  vxjson::JSONArray shown = vxjson::JSONArray::New();
  for (const auto& c : *list) shown.Append(GraphConnectorOf(c, root.Connectors, AbsentSettings::Null));
  out.Set("connectors", JSONValue(std::move(shown)));
  return gql::Resolved(JSONValue(std::move(out)));
}

gql::ResolveResult CountConnectors(const PublicRoot& root, const JSONObject& args, const gql::ResolveInfo& info) {
  auto call = Begin(info, root, std::nullopt, {kEditShared, kList});
  if (!call) return std::unexpected(call.error());
  domain::ConnectorQuery q = QueryArg(args);
  // The shared action may name another of the caller's tenants, never one
  // the caller cannot reach.
  if (!call->shared || q.TenantID.empty()) {
    // Without the shared action a named tenant is ignored, not refused, and with it an empty one
    // means the session's.
    q.TenantID = call->c->GetSessionTenantID();
  } else if (!AmongTenants(*call->c, q.TenantID)) {
    return Fail(std::string(kNotAuthorized));
  }
  return gql::Resolved(JSONValue(Count(*root.InstanceStore, q)));
}

// The store's check succeeds when the instance is free, so the answer is its negation. An ID that
// is not stored passes the check and answers false.
gql::ResolveResult CheckConnectorInUse(const PublicRoot& root, const JSONObject& args, const gql::ResolveInfo& info) {
  auto call = Begin(info, root, std::nullopt, {kEditShared, kList});
  if (!call) return std::unexpected(call.error());
  auto id = IDArg(args);
  if (!id) return std::unexpected(id.error());
  // In use, or the store cannot tell: either way not free to delete.
  return gql::Resolved(JSONValue(!root.InstanceStore->CheckConnectorInUse(*id).has_value()));
}

// ---- mutations

std::optional<gql::FieldError> Serializable(const JSONObject& o, std::string_view message) {
  // The encoded text is thrown away; the trial shows that the value can be written before the
  // store tries. The encoder's message goes to the extensions under "details", apart from the main
  // message.
  auto text = vxjson::Encode(JSONValue(o));
  if (text) return std::nullopt;
  gql::FieldError e = gql::NewFieldError(std::string(message), std::string(code::kValidationFailed));
  e.extensions.Set("details", JSONValue(text.error().Message()));
  return e;
}

// Checks run from cheap to costly: name, app connector ID, text lengths, the registry lookup, the
// forms, then the tenant. Clients see the first failure, so moving a check changes which error
// they get.
gql::ResolveResult AddConnector(const PublicRoot& root, const JSONObject& args, const gql::ResolveInfo& info) {
  security::audit::RecordBuilder* audit = nullptr;
  auto call = Begin(info, root, ActionType::ConnectorCreate, {kEditShared, kEdit}, &audit);
  if (!call) return std::unexpected(call.error());
  ctx::CustomContext& c = *call->c;
  JSONObject in = ObjectOrEmpty(args, "input");
  const std::string name = in.AsString("name");
  const std::string app = in.AsString("appConnectorID");
  if (name.empty()) return Fail("connector name is required", code::kValidationFailed);
  if (app.empty()) return Fail("appConnectorID is required", code::kValidationFailed);
  if (auto e = Unbounded(NamedTexts::Of(in), code::kValidationFailed)) return std::unexpected(*e);
  // A missing registry is turned into a failed result, so it takes the same path as an unknown app
  // connector and the pointer is not followed.
  auto connector = root.Connectors ? root.Connectors->GetAppConnectorByID(app)
                                   : util::Result<models::AppConnector>(util::Fail("no connector registry"));
  if (!connector)
    return Fail(util::Sprintf("invalid appConnectorID '%s' - connector type does not exist", app),
                code::kInvalidAppConnectorID);
  JSONObject config = ObjectOrEmpty(in, "config"), auth = ObjectOrEmpty(in, "auth");
  JSONObject m = shaping::ValidationMapForNew(config, auth);
  if (auto st = connectors::ui::validation::ValidateConnectorInput(m, *connector); !st)
    return Fail(util::Sprintf("validation failed: %s", st.error().Message()), code::kValidationFailed);
  // Takes the validated map as well as the raw input, so it must come after validation has
  // accepted `m`.
  shaping::StoredSettings stored = shaping::StoredForNew(config, auth, m, shaping::FieldNames::Of(*connector));

  const std::string tenant = TextArg(in, "tenantID").value_or("");
  if (auto e = CreationTenant(c, tenant, call->shared)) return std::unexpected(*e);

  domain::TavrinConnector t;
  t.AppConnectorID = app;
  t.Name = name;
  // An empty tenant means the session's, which CreationTenant has already been asked about as
  // empty.
  t.TenantID = tenant.empty() ? c.GetSessionTenantID() : tenant;
  t.Description = TextArg(in, "description").value_or("");
  t.CreatedAt = t.UpdatedAt = std::chrono::system_clock::now();
  t.CreatedBy = t.UpdatedBy = c.Username();
  // Empty settings leave t.Auth unset, and likewise t.Config below, so nothing is stored and later
  // reads show null.
  if (!stored.Auth.empty()) {
    // Must precede the move on the next line, which empties stored.Auth.
    if (auto e = Serializable(stored.Auth, "auth field contains invalid JSON")) return std::unexpected(*e);
    t.Auth = JSONValue(std::move(stored.Auth));
  }
  if (!stored.Config.empty()) {
    if (auto e = Serializable(stored.Config, "config field contains invalid JSON")) return std::unexpected(*e);
    t.Config = JSONValue(std::move(stored.Config));
  }
  // Takes `t` by reference and fills in its ID, which the audit text and the reply below read.
  if (auto st = root.InstanceStore->AddConnector(t); !st) {
    gql::FieldError e = AddFailure(st.error().Message(), name, app);
    // The reply for an unrecognised failure leaves out the engine's text, so the log is the one
    // place to find it. A missing table shares the same code but explains itself, hence the test
    // on the message.
    if (e.extensions.AsString("code") == code::kDatabaseError && e.message != kDatabaseNotInitialized)
      logctl::Errorf("Failed to add connector '%s': %v", name, st.error());
    return std::unexpected(std::move(e));
  }
  audit->ActionDescriptionf("created connector %d: %s", t.ID, t.Name);
  return Shown(t, root);
}

// Nothing here can fail the update, which is already stored by now: each obstacle is logged and
// ends the refetch.
void TriggerFileSourceRefetch(const PublicRoot& root, int64_t id) {
  auto consumer = root.FileSourceProcessor ? root.FileSourceProcessor->GetFileSourceConsumer() : nullptr;
  if (!consumer) {
    logctl::Errorf("failed to get file source consumer for connector %d", id);
    return;
  }
  // No tenant is set on the query on purpose: a shared instance can feed sources of several
  // organisations, and each enabled one needs the new settings.
  domain::FileSourceQuery q;
  q.Enabled = true;
  q.ConnectorID = id;
  if (!root.EnabledSources) {
    logctl::Errorf("failed to get file sources for connector %d: no file-source store", id);
    return;
  }
  auto sources = root.EnabledSources->GetFileSources(q);
  if (!sources) {
    logctl::Errorf("failed to get file sources for connector %d: %v", id, sources.error());
    return;
  }
  if (sources->empty()) {
    logctl::Debugf("No file sources found for connector %d", id);
    return;
  }
  logctl::Infof("Triggering refetch for %d file sources associated with connector %d", sources->size(), id);
  for (const auto& s : *sources) {
    // A refused message is logged and the loop goes on, so one source does not hold back the rest.
    if (consumer->SendMessage(s)) {
      logctl::Debugf("Queued refetch for file source %d (%s)", s.ID, s.Alias);
    } else {
      logctl::Warnf("Failed to queue refetch for file source %d", s.ID);
    }
  }
}

// Merges the sent fields into what is stored. Reachable supplies the opened instance, the shaping
// functions combine it with the input, and the store then receives a record in which unset fields
// mean "keep".
gql::ResolveResult UpdateConnector(const PublicRoot& root, const JSONObject& args, const gql::ResolveInfo& info) {
  security::audit::RecordBuilder* audit = nullptr;
  auto call = Begin(info, root, ActionType::ConnectorUpdate, {kEditShared, kEdit}, &audit);
  if (!call) return std::unexpected(call.error());
  ctx::CustomContext& c = *call->c;
  JSONObject in = ObjectOrEmpty(args, "input");
  auto id = IDArg(in);
  if (!id) return std::unexpected(id.error());
  auto opened = Reachable(root, *call, *id, true, "Could not update, the connector was not found => %d ");
  if (!opened) return std::unexpected(opened.error());
  // Looks up the stored type, not the appConnectorID in the input, so an update cannot change an
  // instance's type.
  auto connector = root.Connectors ? root.Connectors->GetAppConnectorByID(opened->AppConnectorID)
                                   : util::Result<models::AppConnector>(util::Fail("no connector registry"));
  if (!connector)
    return Fail(util::Sprintf("invalid appConnectorID '%s' - connector type does not exist", opened->AppConnectorID),
                code::kInvalidAppConnectorID);
  // The sealed form lets a client send back what it once read.
  auto sealed = root.InstanceStore->GetConnector(*id);
  JSONObject config = ObjectOrEmpty(in, "config"), auth = ObjectOrEmpty(in, "auth");
  // `sealed` may have failed to load; the merge then gets a null pointer and works from the opened
  // form alone.
  shaping::InputMap m = shaping::BuildConnectorInputMap(*opened, sealed ? &*sealed : nullptr, config, auth);
  // With no settings to check, as when a bare instance is renamed, the forms are skipped.
  if (!m.M.empty())
    if (auto st = connectors::ui::validation::ValidateConnectorInput(m.M, *connector); !st)
      return Fail(util::Sprintf("validation failed: %s", st.error().Message()), code::kValidationFailed);

  domain::TavrinConnector t;
  t.ID = *id;
  t.AppConnectorID = opened->AppConnectorID;
  t.Name = in.AsString("name");
  if (t.Name.empty()) return Fail("connector name is required", code::kValidationFailed);
  if (auto e = Unbounded(NamedTexts::Of(in), code::kValidationFailed)) return std::unexpected(*e);
  // The stored description is the default and gives way only to one that was sent.
  t.Description = opened->Description;
  if (auto d = TextArg(in, "description")) t.Description = *d;
  // When no tenant is sent t.TenantID stays unset and the instance keeps its owner. A move is
  // tested against the tenant it goes to; the one it comes from was tested in Reachable.
  if (auto tenant = TextArg(in, "tenantID")) {
    if (auto e = checkUpdatedTenantID(c, *tenant, call->shared)) return std::unexpected(*e);
    t.TenantID = *tenant;
  }
  const shaping::FieldNames names = shaping::FieldNames::Of(*connector);
  // Left unset when no auth was sent, so the stored sealed text stays byte for byte as it was.
  if (!auth.empty())
    t.Auth = JSONValue(
        shaping::MergeConnectorFieldWithDefaults(auth, m.StoredAuth ? &*m.StoredAuth : nullptr, m.M, names.Auth));
  // Unlike auth, config is rebuilt on every update, from the stored config when none was sent.
  t.Config = JSONValue(
      shaping::MergeConfigWithClientTransportDefaults(config, m.StoredConfig ? &*m.StoredConfig : nullptr, m.M, names));
  t.UpdatedAt = std::chrono::system_clock::now();
  t.UpdatedBy = c.Username();
  if (auto st = root.InstanceStore->UpdateConnector(t); !st)
    return Fail(util::Sprintf("could not update api connector '%s': => %v", t.Name, st.error()));
  // The answer shows what the store merged, not only what was sent.
  auto written = root.InstanceStore->GetConnector(*id);
  audit->ActionDescriptionf("updated connector %d: %s", t.ID, t.Name);
  TriggerFileSourceRefetch(root, *id);
  // The change is already in place, so a failed read back must not look like a failed update. The
  // reply falls back to the record that was sent to the store.
  if (!written) {
    logctl::Errorf("updated connector %d not read back: %v", *id, written.error());
    return Shown(t, root);
  }
  return Shown(*written, root);
}

// Works in two passes. The loop sorts the IDs and checks the tenancy of each found one, and the
// delete comes afterwards in one store call, so a forbidden ID anywhere in the list stops the
// request before anything is removed.
gql::ResolveResult DeleteConnectors(const PublicRoot& root, const JSONObject& args, const gql::ResolveInfo& info) {
  security::audit::RecordBuilder* audit = nullptr;
  auto call = Begin(info, root, ActionType::ConnectorDelete, {kEditShared, kEdit}, &audit);
  if (!call) return std::unexpected(call.error());
  domain::IDList doomed, missing;
  const vxjson::JSONArray* ids = args.Get("ids").array_if();
  for (const JSONValue& v : ids ? *ids : vxjson::JSONArray()) {
    auto id = gql::Int64Value(v);
    if (!id) return Fail(id.error());
    // Any read error counts as missing, not just an absent row: with an unreadable store, IDs 1
    // and 2 are answered as not found and nothing is deleted.
    if (!root.InstanceStore->GetConnector(*id)) {
      missing.push_back(*id);
      continue;
    }
    if (auto e = checkResourceTenantID(*call->c, call->shared, *root.Tenancy, resource::kConnector,
                                       std::to_string(*id), false))
      return std::unexpected(*e);
    doomed.push_back(*id);
  }
  JSONObject out = JSONObject::New();
  // Finding nothing is an ordinary answer, not an error, and leaves the audit description empty.
  if (doomed.empty()) {
    out.Set("message", JSONValue(util::Sprintf("no connectors found with ids: %s", FormatIDs(missing))));
    return gql::Resolved(JSONValue(std::move(out)));
  }
  // One instance in use fails the whole call, and the free ones named with it stay too.
  if (auto st = root.InstanceStore->DeleteConnectors(doomed); !st)
    return Fail(util::Sprintf("unable to delete connectors %s: %v", FormatIDs(doomed), st.error()));
  std::string message = util::Sprintf("successfully deleted %d connector(s): %s", doomed.size(), FormatIDs(doomed));
  if (!missing.empty()) message += util::Sprintf("; %d connector(s) not found: %s", missing.size(), FormatIDs(missing));
  audit->ActionDescriptionf("successfully deleted connector(s) ids %s", FormatIDs(doomed));
  out.Set("message", JSONValue(std::move(message)));
  return gql::Resolved(JSONValue(std::move(out)));
}

// The pointer leads into the parent's own value and is good only while that value lives. A parent
// without JSON, or without a config, gives null.
const JSONValue* ConfigOf(const gql::Resolved& parent) {
  const JSONValue* j = parent.json();
  const JSONObject* o = j ? j->object_if() : nullptr;
  return o ? o->Find("config") : nullptr;
}

}  // namespace

// An empty `part` needs its own test because the search reports its match as an empty range, which
// would read as no match. The lambda takes unsigned char since tolower is undefined for negative
// values.
bool ContainsFold(std::string_view text, std::string_view part) {
  auto lower = [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); };
  return !std::ranges::search(text, part, {}, lower, lower).empty() || part.empty();
}

// The tests go from specific to general and end in a catch-all that does not quote `cause`. Two
// outcomes share the database error code, so the caller tells them apart by message.
gql::FieldError AddFailure(std::string_view cause, std::string_view name, std::string_view app) {
  if (cause.find("UNIQUE constraint failed") != std::string_view::npos)
    return gql::NewFieldError(util::Sprintf("connector with name '%s' already exists", name),
                              std::string(code::kDuplicateName));
  if (cause.find("no such table") != std::string_view::npos)
    return gql::NewFieldError(std::string(kDatabaseNotInitialized), std::string(code::kDatabaseError));
  // The engine writes "FOREIGN KEY constraint failed".
  if (ContainsFold(cause, "foreign key constraint"))
    return gql::NewFieldError(util::Sprintf("invalid appConnectorID '%s' - connector type does not exist", app),
                              std::string(code::kInvalidAppConnectorID));
  return gql::NewFieldError(util::Sprintf("failed to create connector '%s'", name), std::string(code::kDatabaseError));
}

void BindConnectors(gql::Resolvers& r, const PublicRoot& root) {
  auto bind = [&](std::string type, std::string field, auto fn) {
    // `root` is copied into each resolver, since the reference may be gone when a request arrives.
    // The pointers inside the copy must still outlive the resolvers.
    r.Field(std::move(type), std::move(field),
            [root, fn](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) {
              return fn(root, args, info);
            });
  };
  bind("Query", "getConnector", GetConnector);
  bind("Query", "getConnectors", GetConnectors);
  bind("Query", "countConnectors", CountConnectors);
  bind("Query", "checkConnectorInUse", CheckConnectorInUse);
  bind("Mutation", "addConnector", AddConnector);
  bind("Mutation", "updateConnector", UpdateConnector);
  bind("Mutation", "deleteConnectors", DeleteConnectors);

  // These two fields are worked out from the parent's config when a client selects them, with no
  // further store read or permission test; the operation that produced the parent has done both.
  r.Field("GraphConnector", "clientConfig",
          [](const gql::Resolved& parent, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
            const JSONValue* config = ConfigOf(parent);
            return gql::Resolved(config ? shaping::ConfigToClientConfig(*config) : JSONValue());
          });
  r.Field("GraphConnector", "transportConfig",
          [](const gql::Resolved& parent, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
            const JSONValue* config = ConfigOf(parent);
            const JSONObject* o = config ? config->object_if() : nullptr;
            const JSONValue* transport = o && !o->IsAbsent() ? o->Find("transport") : nullptr;
            const JSONObject* t = transport ? transport->object_if() : nullptr;
            // A transport of another kind, such as the string "fast", is answered as null instead
            // of being passed through.
            if (!t || t->IsAbsent()) return gql::Resolved();
            return gql::Resolved(*transport);
          });
}

}  // namespace tavrin::sensorgraph
