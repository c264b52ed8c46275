// The connector catalogue of the public schema: getAppConnectors and
// getAppConnector list the preloaded connector descriptions with the
// instances the caller's tenant sees; AppConnectorWithInstances' fileSources,
// connectorError and fileSourceErrors read the stores lazily.
//
// The preloaded list is shared and only read: filtering, sorting and the
// page work on per-request lists of pointers into it. One instance query
// serves every listed connector.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "graph/public/model/filesourcetype.h"
#include "lib/graphql/scalars.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "sensorgraph/connectors_internal.h"
#include "sensorgraph/graphconnector.h"
#include "sensorgraph/guards.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/schema.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

// Named, so the unity build keeps these apart from the instance resolvers'.
namespace catalogue {

// The action that BeginRead demands for both queries and for the three lazy fields.
constexpr std::string_view kList = "list_api_connectors";

// The unexpected value converts to any result type here that carries a FieldError, so resolvers
// and helpers can return it alike.
std::unexpected<gql::FieldError> Fail(std::string message) {
  return std::unexpected(gql::NewFieldError(std::move(message)));
}

// A missing key, a value of another type and an absent object all give null, so callers need one
// test. The result points into `o` and is valid no longer than that object.
const JSONObject* ObjectIn(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  const JSONObject* obj = v ? v->object_if() : nullptr;
  return obj && !obj->IsAbsent() ? obj : nullptr;
}

// Elements that are not strings are skipped. An empty result means no restriction to PassesFilter,
// so a missing list and an empty one act the same.
std::vector<std::string> TextsIn(const JSONObject& o, std::string_view key) {
  std::vector<std::string> out;
  const JSONValue* v = o.Find(key);
  if (const JSONArray* a = v ? v->array_if() : nullptr)
    for (const JSONValue& e : *a)
      if (const std::string* s = e.string_if()) out.push_back(*s);
  return out;
}

// The three conditions must all hold, while within a list one match is enough: capabilities [A, B]
// with tags [x] asks for A or B, and for x. The filter's other keys are handled elsewhere:
// tenantID in BeginRead, and hasInstances once the instances are known.
bool PassesFilter(const models::AppConnector& c, const JSONObject& filter) {
  if (const std::string* search = filter.Get("search").string_if(); search && !search->empty()) {
    std::vector<std::string> tags;
    for (const auto& t : c.Tags) tags.push_back(t.String());
    // The tags are searched as one text joined by spaces, so a search can span neighbours: "cloud
    // audit" finds a connector tagged "cloud" and then "audit".
    if (!ContainsFold(c.Name, *search) && !ContainsFold(c.Description, *search) &&
        !ContainsFold(util::Join(tags, " "), *search))
      return false;
  }
  if (auto wanted = TextsIn(filter, "capabilities"); !wanted.empty()) {
    bool any = false;
    for (const auto& cap : c.Capabilities)
      any = any || std::find(wanted.begin(), wanted.end(), cap.Feature.String()) != wanted.end();
    if (!any) return false;
  }
  if (auto wanted = TextsIn(filter, "tags"); !wanted.empty()) {
    bool any = false;
    for (const auto& t : c.Tags) any = any || std::find(wanted.begin(), wanted.end(), t.String()) != wanted.end();
    if (!any) return false;
  }
  return true;
}

// The connector is not owned: it points into the registry's preloaded list, which must outlive the
// entry. The instances are the entry's own copies.
struct Entry {
  const models::AppConnector* connector = nullptr;
  std::vector<domain::TavrinConnector> instances;
};

// The entries of `listed` with the instances of `tenant` and the shared
// ones, from one query. A failed query is logged and the catalogue still
// answers, every kind without instances: the list of kinds is the page's
// purpose, and the instances' own queries report the store's state.
std::vector<Entry> Enrich(const std::vector<const models::AppConnector*>& listed, const std::string& tenant,
                          domain::ConnectorRepo& store) {
  std::vector<Entry> out;
  if (listed.empty()) return out;  // an empty ID list would not restrict the query
  domain::ConnectorQuery q;
  q.TenantID = tenant;
  for (const auto* c : listed) q.AppConnectorIDs.push_back(c->ID);
  auto instances = store.GetConnectors(q);
  if (!instances) logctl::Errorf("failed to get connector instances for the catalogue: %v", instances.error());
  // Grouped by connector ID in one pass, so that the loop over the listed connectors finds its
  // instances by lookup and keeps the order of `listed`.
  std::unordered_map<std::string, std::vector<domain::TavrinConnector>> by_app;
  if (instances)
    for (auto& i : *instances) by_app[i.AppConnectorID].push_back(std::move(i));
  for (const auto* c : listed) {
    Entry e{c, {}};
    // Copied, not moved: if a connector ID is listed twice, both entries need the instances.
    if (auto it = by_app.find(c->ID); it != by_app.end()) e.instances = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

// Stable, so among equal instance counts the name order (or the preloaded
// order) stays. Names compare by bytes.
void Sort(std::vector<Entry>& entries, const JSONObject& order) {
  // The name is sorted first and the count second, which makes the count the main key and the name
  // the tie-breaker. Take B and A with 2 instances each and C with 5, by name ASC and count DESC:
  // the first pass gives A, B, C, the second C, A, B. A text other than "ASC" sorts descending.
  if (const std::string* d = order.Get("name").string_if()) {
    const bool asc = *d == "ASC";
    std::stable_sort(entries.begin(), entries.end(), [asc](const Entry& a, const Entry& b) {
      // Descending swaps the operands instead of negating the comparison. A negated "less" would
      // call equal names smaller than each other, which the sort does not allow.
      return asc ? a.connector->Name < b.connector->Name : b.connector->Name < a.connector->Name;
    });
  }
  if (const std::string* d = order.Get("instanceCount").string_if()) {
    const bool asc = *d == "ASC";
    std::stable_sort(entries.begin(), entries.end(), [asc](const Entry& a, const Entry& b) {
      return asc ? a.instances.size() < b.instances.size() : b.instances.size() < a.instances.size();
    });
  }
}

// The descriptions' JSON forms, made at the first request: the preload has
// ended by then, and its list never changes after.
class DescriptionForms {
 public:
  // call_once lets simultaneous first requests build the map a single time, and those that come
  // meanwhile wait for it. After that the map is just read, so no lock is needed and the returned
  // reference stays valid as long as this object.
  const JSONValue& Of(const models::AppConnector& c, const Registry* registry) {
    std::call_once(once_, [&] {
      if (!registry) return;
      for (const auto& d : registry->Preloaded()) {
        auto json = vxjson::Parse(vxjson::MustEncode(d));
        // Keyed by the address of the registry's own element. If the encoded text does not parse,
        // an empty object takes its place and the connector stays in the list.
        forms_.emplace(&d, json ? *json : JSONValue(JSONObject::New()));
      }
    });
    // A copy of a description has another address and would find the empty object, so callers must
    // pass the pointer they got from the preloaded list.
    auto it = forms_.find(&c);
    return it != forms_.end() ? it->second : empty_;
  }

 private:
  std::once_flag once_;
  std::unordered_map<const models::AppConnector*, JSONValue> forms_;
  // A member, because Of returns a reference and needs something lasting to refer to when nothing
  // is found.
  const JSONValue empty_ = JSONValue(JSONObject::New());
};

// The lazy fields later get this object as their parent: InstanceIDs reads the "instances" array
// and each "id" in it, so those keys must stay in step with it.
JSONValue EntryJSON(const Entry& e, const PublicRoot& root, DescriptionForms& forms) {
  JSONObject o = JSONObject::New();
  o.Set("connector", forms.Of(*e.connector, root.Connectors));
  JSONArray instances = JSONArray::New();
  for (const auto& i : e.instances) instances.Append(GraphConnectorOf(i, root.Connectors, AbsentSettings::EmptyObject));
  o.Set("instances", JSONValue(std::move(instances)));
  o.Set("instanceCount", JSONValue(static_cast<int64_t>(e.instances.size())));
  return JSONValue(std::move(o));
}

// What a resolver may rely on once BeginRead has let it through: the request's context and the
// session's tenant.
struct Reader {
  ctx::CustomContext* c = nullptr;
  std::string tenant;
};

// The checks run in the order context, action, tenant, store, and the first that fails decides the
// error. The tenant argument can only confirm the session's: for a session of "t1", "t2" is
// refused, while "t1", no argument or a value that is no string all read as "t1".
Guarded<Reader> BeginRead(const gql::ResolveInfo& info, const PublicRoot& root, const JSONValue* tenant_arg) {
  auto c = RequireContext(info);
  if (!c) return std::unexpected(c.error());
  if (auto ok = RequireAction(**c, {kList}); !ok) return std::unexpected(ok.error());
  Reader r{*c, (*c)->GetSessionTenantID()};
  // Another tenant's catalogue is not the caller's to read, whatever it holds.
  if (const std::string* t = tenant_arg ? tenant_arg->string_if() : nullptr; t && *t != r.tenant)
    return Fail(std::string(kNotAuthorized));
  if (!root.InstanceStore) {
    // The log names the field, while the caller gets just the general internal error.
    logctl::Errorf("GraphQL field %s reached without the connector store", info.field.name);
    return Fail(std::string(kInternalSystemError));
  }
  return r;
}

// Pointers in the preloaded order, for the caller to filter and cut without touching the shared
// list. Without a registry the list is empty, which is no error.
std::vector<const models::AppConnector*> Preloaded(const PublicRoot& root) {
  std::vector<const models::AppConnector*> out;
  if (root.Connectors)
    for (const auto& c : root.Connectors->Preloaded()) out.push_back(&c);
  return out;
}

gql::ResolveResult GetAppConnectors(const PublicRoot& root, DescriptionForms& forms, const JSONObject& args,
                                    const gql::ResolveInfo& info) {
  const JSONObject* query = ObjectIn(args, "query");
  const JSONObject* filter = query ? ObjectIn(*query, "filter") : nullptr;
  // The filter is taken apart before the guard runs, because the tenant to be checked sits inside
  // it.
  auto reader = BeginRead(info, root, filter ? filter->Find("tenantID") : nullptr);
  if (!reader) return std::unexpected(reader.error());
  std::vector<const models::AppConnector*> listed = Preloaded(root);
  // Done before Enrich, so that the instance query names just the connectors that passed.
  if (filter) std::erase_if(listed, [&](const models::AppConnector* c) { return !PassesFilter(*c, *filter); });
  std::vector<Entry> entries = Enrich(listed, reader->tenant, *root.InstanceStore);
  // This part of the filter has to wait for Enrich. With true, entries without instances are
  // dropped, with false those that have some. After a failed instance query no entry has any, so
  // true then gives an empty list.
  if (const JSONValue* has = filter ? filter->Find("hasInstances") : nullptr; has && has->bool_if()) {
    const bool want = *has->bool_if();
    std::erase_if(entries, [want](const Entry& e) { return !e.instances.empty() != want; });
  }
  if (const JSONObject* order = query ? ObjectIn(*query, "order") : nullptr) Sort(entries, *order);
  // Taken after the filters and before the page, so it is the total that the pages divide up.
  const int64_t count = static_cast<int64_t>(entries.size());
  int64_t begin = 0, end = count;
  if (const JSONObject* page = query ? ObjectIn(*query, "pagination") : nullptr) {
    // A negative start or limit gives an empty page.
    const int64_t start = page->AsInt64("start"), limit = page->AsInt64("limit");
    // With 5 entries, start 3 and limit 10, begin is 3 and end is min(5, 3 + 5) = 5, so two are
    // shown. A start of 7 is cut to 5 and shows none. The limit is cut to the count before the
    // addition, so a huge one cannot overflow it.
    begin = start < 0 || limit <= 0 ? count : std::min(start, count);
    end = begin >= count ? begin : std::min(count, begin + std::min(limit, count));
  }
  JSONArray shown = JSONArray::New();
  // JSON is made for the entries of the page alone, though the instances were fetched for the
  // whole filtered list.
  for (int64_t i = begin; i < end; ++i) shown.Append(EntryJSON(entries[static_cast<size_t>(i)], root, forms));
  JSONObject out = JSONObject::New();
  out.Set("count", JSONValue(count));
  out.Set("appConnectors", JSONValue(std::move(shown)));
  return gql::Resolved(JSONValue(std::move(out)));
}

gql::ResolveResult GetAppConnector(const PublicRoot& root, DescriptionForms& forms, const JSONObject& args,
                                   const gql::ResolveInfo& info) {
  auto reader = BeginRead(info, root, args.Find("tenantID"));
  if (!reader) return std::unexpected(reader.error());
  const std::string id = args.AsString("id");
  std::vector<const models::AppConnector*> listed = Preloaded(root);
  std::erase_if(listed, [&](const models::AppConnector* c) { return c->ID != id; });
  // Comes after the guard, so a caller without the right to read does not learn which IDs exist.
  if (listed.empty()) return Fail(util::Sprintf("app connector not found: %s", id));
  // Cut with erase, which only shortens: the growing path of resize draws a
  // false GCC 12 warning (-Warray-bounds).
  listed.erase(listed.begin() + 1, listed.end());
  // `listed` holds exactly one connector here, and Enrich gives one entry for each even when its
  // query fails, so front() has an element.
  return gql::Resolved(EntryJSON(Enrich(listed, reader->tenant, *root.InstanceStore).front(), root, forms));
}

// ---- the lazy fields

std::vector<int64_t> InstanceIDs(const gql::Resolved& parent) {
  // The IDs are read back from the JSON that EntryJSON made. A parent that is no JSON object gives
  // none, and the lazy fields then answer as for a connector without instances.
  std::vector<int64_t> ids;
  const JSONValue* j = parent.json();
  const JSONObject* o = j ? j->object_if() : nullptr;
  if (!o) return ids;
  for (const JSONValue& i : o->AsArray("instances"))
    if (const JSONObject* io = i.object_if()) ids.push_back(io->AsInt64("id"));
  return ids;
}

JSONValue ErrorJSON(const std::string& message, util::TimePoint at) {
  JSONObject o = JSONObject::New();
  o.Set("message", JSONValue(message));
  o.Set("createdAt", TimeJSON(at));
  return JSONValue(std::move(o));
}

// The sources of the instances that the tenant sees: its own and the
// shared ones (a shared instance feeds several organisations' sources).
std::expected<std::vector<domain::FileSource>, gql::FieldError> VisibleSources(const std::vector<int64_t>& ids,
                                                                                const std::string& tenant,
                                                                                domain::ConnectorRepo& store) {
  std::vector<domain::FileSource> out;
  // One store call for each instance. The first that fails ends the field with an error, unlike
  // the catalogue, which answers without instances.
  for (int64_t id : ids) {
    auto sources = store.GetFileSourcesByConnectorID(id);
    if (!sources) return Fail(util::Sprintf("failed to get file sources for connector instance %d: %v", id, sources.error()));
    for (auto& s : *sources) {
      const std::string t = s.TenantID.value_or("");
      // For tenant "t1", an instance that feeds sources of t1, t2 and the shared tenant gives the
      // first and the last.
      if (t == tenant || t == kSharedTenant) out.push_back(std::move(s));
    }
  }
  return out;
}

gql::ResolveResult FileSources(const PublicRoot& root, const gql::Resolved& parent, const gql::ResolveInfo& info) {
  // Each lazy field passes the guard again and takes the tenant from the session. There is no
  // tenant argument here, hence the null.
  auto reader = BeginRead(info, root, nullptr);
  if (!reader) return std::unexpected(reader.error());
  auto sources = VisibleSources(InstanceIDs(parent), reader->tenant, *root.InstanceStore);
  if (!sources) return std::unexpected(sources.error());
  // As records, so that the file-source resolvers answer their fields as
  // they do for every other listing of sources.
  std::vector<gql::Resolved> out;
  out.reserve(sources->size());
  for (auto& s : *sources) out.push_back(gql::Resolved::Record(std::move(s), "FileSource"));
  return gql::Resolved::List(std::move(out));
}

// The recorded errors' store; the field fails without one.
std::expected<domain::DBRepo*, gql::FieldError> Errors(const PublicRoot& root, const gql::ResolveInfo& info) {
  // A plain pointer to the store that the root refers to; the caller does not own it.
  if (root.DB) return root.DB;
  logctl::Errorf("GraphQL field %s reached without the error store", info.field.name);
  return Fail(std::string(kInternalSystemError));
}

gql::ResolveResult ConnectorError(const PublicRoot& root, const gql::Resolved& parent, const gql::ResolveInfo& info) {
  auto reader = BeginRead(info, root, nullptr);
  if (!reader) return std::unexpected(reader.error());
  auto store = Errors(root, info);
  if (!store) return std::unexpected(store.error());
  // The first recorded error in instance order is the answer, and later instances are not asked.
  // With instances 4, 7 and 9 and errors for 7 and 9, that of 7 is shown. ErrNotFound means this
  // instance has none and the search goes on; another failure ends the field.
  for (int64_t id : InstanceIDs(parent)) {
    auto e = (*store)->GetConnectorError(id);
    if (e) return gql::Resolved(ErrorJSON(e->Message, e->CreatedAt));
    if (!e.error().Is(domain::ErrNotFound))
      return Fail(util::Sprintf("failed to get connector error for instance %d: %v", id, e.error()));
  }
  // No instance has a recorded error, so the field is answered without a value.
  return gql::Resolved();
}

gql::ResolveResult FileSourceErrors(const PublicRoot& root, const gql::Resolved& parent, const gql::ResolveInfo& info) {
  auto reader = BeginRead(info, root, nullptr);
  if (!reader) return std::unexpected(reader.error());
  auto store = Errors(root, info);
  if (!store) return std::unexpected(store.error());
  const std::vector<int64_t> ids = InstanceIDs(parent);
  auto sources = VisibleSources(ids, reader->tenant, *root.InstanceStore);
  if (!sources) return std::unexpected(sources.error());
  // The store looks errors up by connector instance, and a shared instance also serves sources of
  // other tenants. The IDs of the visible sources decide which errors are passed on: if sources 11
  // and 12 both failed and the tenant sees 11, the message of 12 is left out.
  std::vector<int64_t> shown;
  for (const auto& s : *sources) shown.push_back(s.ID);
  JSONArray out = JSONArray::New();
  for (int64_t id : ids) {
    auto errors = (*store)->GetFileSourceErrorsByConnectorID(id);
    // A failure at one instance fails the field as a whole, so a partial list is never passed off
    // as complete.
    if (!errors)
      return Fail(util::Sprintf("failed to get file source errors for connector instance %d: %v", id, errors.error()));
    for (const auto& e : *errors)
      if (std::find(shown.begin(), shown.end(), e.FileSourceID) != shown.end())
        out.Append(ErrorJSON(e.Message, e.CreatedAt));
  }
  return gql::Resolved(JSONValue(std::move(out)));
}

}  // namespace catalogue

void BindAppConnectors(gql::Resolvers& r, const PublicRoot& root) {
  using namespace catalogue;
  // The resolvers of both queries share this one object, so the JSON forms are built once for the
  // two. Their copies of the pointer keep it alive after this function has returned.
  auto forms = std::make_shared<DescriptionForms>();
  // The helper captures by reference because it is used just within this call. The resolver that
  // it registers lives on and so captures by value; what the copied root points to must outlive
  // the resolvers.
  auto query = [&](std::string field, auto fn) {
    r.Field("Query", std::move(field),
            [root, forms, fn](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) {
              return fn(root, *forms, args, info);
            });
  };
  query("getAppConnectors", GetAppConnectors);
  query("getAppConnector", GetAppConnector);
  // These resolvers work from the parent object, not from arguments, so the parent handed to them
  // must be one that EntryJSON built.
  auto lazy = [&](std::string field, auto fn) {
    r.Field("AppConnectorWithInstances", std::move(field),
            [root, fn](const gql::Resolved& parent, const JSONObject&, const gql::ResolveInfo& info) {
              return fn(root, parent, info);
            });
  };
  lazy("fileSources", FileSources);
  lazy("connectorError", ConnectorError);
  lazy("fileSourceErrors", FileSourceErrors);
}

}  // namespace tavrin::sensorgraph
