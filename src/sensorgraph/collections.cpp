// File collections over the public schema: the collections, their links to
// file sources, and the fields of FileCollection and FileCollectionData.
// The store keeps the delivered files and checks the type, service and
// tenant rules of a link inside its transaction; the resolvers guard, ask
// and publish the policy update after a change of what sensors receive.

#include <algorithm>

#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/files.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "security/audit/builder.h"
#include "sensorgraph/args.h"
#include "sensorgraph/guards.h"
#include "sensorgraph/schema.h"
#include "sensorgraph/sourcepage.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using security::audit::ActionType;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace collections {

using namespace args;

// The one permission both collection queries ask for. The mutations ask for a pair of edit actions
// instead and carry the resulting shared flag into their tenant checks.
constexpr std::string_view kListCollections = "list_file_collections";

// The record must stay a domain::FileCollection: the field resolvers in BindFields ask their
// parent for exactly that type and answer kInternalSystemError when they do not get it.
gql::Resolved Collection(domain::FileCollection c) { return gql::Resolved::Record(std::move(c), "FileCollection"); }

// The answer of the delete and link mutations, built as a finished JSON object, so no resolver is
// bound here for its message field.
gql::Resolved Message(std::string text) {
  JSONObject o = JSONObject::New();
  o.Set("message", JSONValue(std::move(text)));
  return gql::Resolved(JSONValue(std::move(o)));
}

// The system clock's duration may be finer than the one util::TimePoint keeps, and such a
// conversion has to be explicit. The cast drops the excess digits.
util::TimePoint Now() {
  return std::chrono::time_point_cast<util::TimePoint::duration>(std::chrono::system_clock::now());
}

// What the resolvers need from outside. Each bound resolver holds its own copy, but the pointers
// are not owned, so the repositories must outlive the resolver table. The methods dereference them
// untested, because BindFileCollections binds nothing when either is null.
struct Services {
  domain::DBRepo* db;
  domain::ResourceTenantRepo* tenancy;
  PolicyUpdates policies;

  // An empty result means the caller may go on, and a value is the refusal to return, hence the
  // callers' "if (auto e = ...)". Of the callers here, only the single-collection query passes
  // read as true; the mutations pass false and the shared flag of their guard.
  std::optional<gql::FieldError> Check(const ctx::CustomContext& c, bool shared, std::string_view type, int64_t id,
                                       bool read) const {
    return checkResourceTenantID(c, shared, *tenancy, type, std::to_string(id), read);
  }
  // The update for the policies that refer to the collections.
  std::optional<gql::FieldError> Publish(const ctx::CustomContext& c, const domain::IDList& collections) const {
    // The policies are looked up at the moment of the call, which comes after the caller's store
    // write. Deleting a collection cannot use this method, since by then the references it would
    // search for may be gone.
    auto ids = db->GetPolicyIDsFromCollectionIDs(collections);
    if (!ids) return gql::NewFieldError(ids.error().Message());
    return PublishPolicyUpdate(*ids, c, policies);
  }
};

// The guards of a mutation: the collection pair or the source pair.
Guarded<MutationGuard> Mutation(const gql::ResolveInfo& info, ActionType type, bool sources_pair) {
  // The pair follows the side of the link being edited, not the audit type: SourceLinks asks for
  // the source pair and everything else here for the collection pair. Both pairs name the shared
  // permission first, and that order has to be kept.
  if (sources_pair) return BeginMutation(info, type, {"edit_file_sources_shared", "edit_file_sources"});
  return BeginMutation(info, type, {"edit_file_collections_shared", "edit_file_collections"});
}

// The steps run from the general to the particular: request context, permission, argument, tenant,
// record. A request that fails one of them never reaches the store's load of the collection.
gql::ResolveResult FileCollection(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto c = RequireContext(info);
  if (!c) return Fail(c.error());
  if (auto a = RequireAction(**c, {kListCollections}); !a) return Fail(a.error());
  auto id = IntArg(args, "id");
  if (!id) return Fail("a file collection id is required", code::kBadRequest);
  // No shared permission is asked for on this query, so shared is false, and the last argument
  // marks the access as a read.
  if (auto e = sv.Check(**c, false, resource::kFileCollection, *id, true)) return Fail(*e);
  auto got = sv.db->GetFileCollection(*id);
  if (!got)
    return Fail(util::Sprintf("Error occurred while querying file collection with ID %d: %v", *id, got.error()),
                code::kInternalServerError);
  return Collection(std::move(*got));
}

// The first order key given, in the order of the input's fields.
std::optional<domain::FileCollectionOrder> FirstOrder(const JSONObject& o) {
  using O = domain::FileCollectionOrder;
  // Each row ties an input key to the member of the order record it sets. The order of the rows is
  // the precedence, so moving a row changes which key wins, and a new sortable field needs a row
  // here.
  static constexpr std::pair<std::string_view, std::optional<domain::SortDirection> O::*> keys[] = {
      {"name", &O::Name},           {"description", &O::Description}, {"type", &O::Type},
      {"createdAt", &O::CreatedAt}, {"createdBy", &O::CreatedBy},     {"updatedAt", &O::UpdatedAt},
      {"updatedBy", &O::UpdatedBy}};
  // With {"type": "asc", "name": "desc"} the row for name is met first, so the result holds only
  // Name = "desc" and type is ignored. The order in which the client wrote the keys does not
  // matter, and a null key counts as not given.
  for (const auto& [key, member] : keys)
    if (auto dir = TextArg(o, key)) {
      // A fresh record leaves the other members unset, so the store is never given more than one
      // sort key.
      O order;
      order.*member = *dir;
      return order;
    }
  // An order object without a usable key is the same as no order at all.
  return std::nullopt;
}

// The parent value behind the schema's FileCollections type, read back by the two resolvers bound
// for it in BindFields. The count comes from its own store query and is not the size of the
// vector.
struct CollectionListing {
  int64_t count = 0;
  std::vector<gql::Resolved> collections;
};

// There is no tenant check per record here. The session's tenant is put into the query before the
// input is read, and no member of the input can replace it, so that line is what confines the
// listing.
gql::ResolveResult FileCollections(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto c = RequireContext(info);
  if (!c) return Fail(c.error());
  if (auto a = RequireAction(**c, {kListCollections}); !a) return Fail(a.error());
  domain::FileCollectionQuery q;
  q.TenantID = (*c)->GetSessionTenantID();
  if (const JSONObject* in = ObjectArg(args, "input")) {
    q.Search = TextArg(*in, "search");
    q.Type = TextArg(*in, "type");
    if (const JSONObject* o = ObjectArg(*in, "order")) q.Order = FirstOrder(*o);
    // Without a pagination object there is no page. A start of 20 with no limit becomes Start 20
    // and Limit -1, the rest of the list from there, while a negative start or limit ends the
    // query before the store is asked.
    auto page = Page(ObjectArg(*in, "pagination"));
    if (!page) return Fail(page.error());
    q.Pagination = *page;
    // An absent list and an empty one both arrive as an empty vector, so the store cannot tell
    // them apart. One member that is not an integer refuses the whole query.
    auto ids = IDList(*in, "ids");
    if (!ids) return Fail("file collection ids must be numbers", code::kBadRequest);
    q.IDs = *ids;
  }
  auto got = sv.db->GetFileCollections(q);
  if (!got) return Fail(util::Sprintf("Error occurred while querying file collections: %v", got.error()));
  auto count = sv.db->CountFileCollections(q);
  // A failed count does not fail the listing: it is logged with the encoded query, and the client
  // gets the collections with a count of 0. A count of 0 beside a filled list therefore points to
  // the log.
  if (!count) logctl::Errorf("failed to get counts for file collections %v: %v", vxjson::MustEncode(q), count.error());
  CollectionListing out{count.value_or(0), {}};
  for (auto& fc : *got) out.collections.push_back(Collection(std::move(fc)));
  return gql::Resolved::Record(std::move(out), "FileCollections");
}

// Permission, text limits and tenant are all settled before the record is filled, so the store
// sees only requests that passed them.
gql::ResolveResult CreateFileCollection(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = Mutation(info, ActionType::FileCollectionCreate, false);
  if (!g) return Fail(g.error());
  const JSONObject* in = ObjectArg(args, "input");
  if (!in) return Fail("createFileCollection needs its input", code::kBadRequest);
  // An empty name passes this test, because NamedTexts turns it into an absent one, and it is left
  // to the store to judge. A name over the length limit is refused here.
  if (auto e = Unbounded(NamedTexts::Of(*in))) return Fail(*e);
  domain::FileCollection fc;
  // A tenant the client names must pass the check for created records, with the shared flag of the
  // permission used. Without one the collection belongs to the session's tenant. An empty string
  // counts as named and goes through the check too.
  if (auto tenant = TextArg(*in, "tenantID")) {
    if (auto e = checkCreatedTenantID(*g->c, *tenant, g->shared)) return Fail(*e);
    fc.TenantID = *tenant;
  } else {
    fc.TenantID = g->c->GetSessionTenantID();
  }
  fc.Name = in->AsString("name");
  fc.Type = in->AsString("type");
  fc.Description = TextArg(*in, "description").value_or("");
  // One clock reading serves both fields, so a new collection has equal times; two readings could
  // differ.
  fc.CreatedAt = fc.UpdatedAt = Now();
  fc.CreatedBy = fc.UpdatedBy = g->c->Username();
  if (auto st = sv.db->AddFileCollection(fc); !st)
    return Fail(util::Sprintf("Unable to create file collection %q: %v", fc.Name, st.error()));
  // Nothing in this function sets fc.ID, so the description and the returned record rely on
  // AddFileCollection having filled it in.
  g->audit->ActionDescriptionf("created file collection %d %q", fc.ID, fc.Name);
  return Collection(std::move(fc));
}

// The stored record is loaded, the given members are laid over it and the whole is written back. A
// member that is absent or null therefore keeps its stored value.
gql::ResolveResult UpdateFileCollection(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = Mutation(info, ActionType::FileCollectionUpdate, false);
  if (!g) return Fail(g.error());
  const JSONObject* in = ObjectArg(args, "input");
  // A missing input yields no id, so the refusal below covers both cases, and every later use of
  // *in depends on it.
  auto id = in ? IntArg(*in, "id") : std::nullopt;
  if (!id) return Fail("a file collection id is required", code::kBadRequest);
  if (auto e = Unbounded(NamedTexts::Of(*in))) return Fail(*e);
  if (auto e = sv.Check(*g->c, g->shared, resource::kFileCollection, *id, false)) return Fail(*e);
  auto got = sv.db->GetFileCollection(*id);
  if (!got) return Fail(util::Sprintf("Unable to load file collection %d: %v", *id, got.error()));
  domain::FileCollection fc = std::move(*got);
  if (auto name = TextArg(*in, "name")) fc.Name = *name;
  // An empty string is a given value and clears the description; only leaving it out, or sending
  // null, keeps the old one.
  if (auto d = TextArg(*in, "description")) fc.Description = *d;
  // The store keeps a collection's type, and the sources linked for it.
  if (auto type = TextArg(*in, "type"); type && *type != fc.Type)
    return Fail("the type of a file collection cannot change", code::kBadRequest);
  // Naming a tenant moves the collection, so the target gets its own check, apart from the one
  // above that covered the collection as it stands.
  if (auto tenant = TextArg(*in, "tenantID")) {
    if (auto e = checkUpdatedTenantID(*g->c, *tenant, g->shared)) return Fail(*e);
    fc.TenantID = *tenant;
  }
  fc.UpdatedBy = g->c->Username();
  // The check above ran before the record was loaded and changed. This object gives the store a
  // further one for the write itself, with the same caller and shared flag, and keeps the refusal,
  // so it has to live until the result has been read.
  WriteRecheck recheck{*g->c, g->shared};
  if (auto st = sv.db->UpdateFileCollection(fc, recheck.For(resource::kFileCollection)); !st) {
    // A refusal from the recheck goes to the client as its own field error. Only a failure without
    // one is worded as a store error.
    if (recheck.refusal) return Fail(*recheck.refusal);
    return Fail(util::Sprintf("Unable to update file collection %d: %v", *id, st.error()));
  }
  g->audit->ActionDescriptionf("updated file collection %d", *id);
  return Collection(std::move(fc));
}

// The deletion is all or nothing as far as the guards go: a single refused id ends the mutation
// before the store is asked to delete anything.
gql::ResolveResult DeleteFileCollections(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = Mutation(info, ActionType::FileCollectionDelete, false);
  if (!g) return Fail(g.error());
  auto ids = IDList(args, "ids");
  if (!ids) return Fail("file collection ids must be numbers", code::kBadRequest);
  // An absent or empty ids argument leaves this loop with nothing to check, and the empty list
  // goes on to the store.
  for (int64_t id : *ids)
    if (auto e = sv.Check(*g->c, g->shared, resource::kFileCollection, id, false)) return Fail(*e);
  // The policies that used the collections lose them: their sensors must
  // hear of it, so they are gathered before the delete.
  auto policies = sv.db->GetPolicyIDsFromCollectionIDs(*ids);
  if (!policies) return Fail(policies.error().Message());
  WriteRecheck recheck{*g->c, g->shared};
  if (auto st = sv.db->DeleteFileCollections(*ids, recheck.For(resource::kFileCollection)); !st)
    return Fail(recheck.refusal ? *recheck.refusal : gql::NewFieldError(st.error().Message()));
  // Sent only once the delete has succeeded, with the policies gathered before it.
  if (auto e = PublishPolicyUpdate(*policies, *g->c, sv.policies)) return Fail(*e);
  g->audit->ActionDescriptionf("deleted file collections: %v", *ids);
  return Message(util::Sprintf("Successfully removed file collections %v", *ids));
}

// associate/unassociate of one collection with sources.
gql::ResolveResult CollectionLinks(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info,
                                   bool link) {
  // Both directions edit the collection, so they share the collection permission pair and the
  // update audit type; link only selects the store call and the wording.
  auto g = Mutation(info, ActionType::FileCollectionUpdate, false);
  if (!g) return Fail(g.error());
  const JSONObject* in = ObjectArg(args, "input");
  auto collection = in ? IntArg(*in, "collectionID") : std::nullopt;
  // A missing sourceIDs member gives an empty list, not a refusal. The message below is for a
  // missing input or collection id, or a source id that is not an integer.
  auto sources = in ? IDList(*in, "sourceIDs") : std::nullopt;
  if (!collection || !sources) return Fail("a collection id and source ids are required", code::kBadRequest);
  // Only the collection is tested here. The sources are left to the rules the store applies to a
  // link.
  if (auto e = sv.Check(*g->c, g->shared, resource::kFileCollection, *collection, false)) return Fail(*e);
  const std::string user = g->c->Username();
  auto st = link ? sv.db->AssociateFileCollectionToFileSources(*collection, user, *sources)
                 : sv.db->UnassociateFileCollectionToFileSources(*collection, user, *sources);
  if (!st) return Fail(st.error().Message());
  if (auto e = sv.Publish(*g->c, {*collection})) return Fail(*e);
  if (link) {
    g->audit->ActionDescriptionf("associated file collection %v to file sources %v", *collection, *sources);
    return Message(util::Sprintf("Successfully associated %d with %v", *collection, *sources));
  }
  g->audit->ActionDescriptionf("removed association between file collection %v and file sources %v", *collection,
                               *sources);
  return Message(util::Sprintf("Successfully removed association between %d and %v", *collection, *sources));
}

// associate/unassociate of one source with collections.
gql::ResolveResult SourceLinks(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info, bool link) {
  // The input is read ahead of the guard because the two directions treat its absence differently:
  // unassociating answers at once, while associating goes through the guard first and is refused
  // afterwards for its missing ids.
  const JSONObject* in = ObjectArg(args, "input");
  if (!link && !in) {
    // Told before the permission test, as the schema lets the input be
    // absent; the request is still audited under its type.
    auto c = RequireContext(info);
    if (!c) return Fail(c.error());
    // The call is made for its effect on the request's audit entry; the returned value is tested
    // for failure and not used further.
    auto audit = SetAuditAction(**c, ActionType::FileSourceUpdate);
    if (!audit) return Fail(audit.error());
    return Fail("input cannot be nil");
  }
  auto g = Mutation(info, ActionType::FileSourceUpdate, true);
  if (!g) return Fail(g.error());
  auto source = in ? IntArg(*in, "sourceID") : std::nullopt;
  auto collections = in ? IDList(*in, "collectionIDs") : std::nullopt;
  if (!source || !collections) return Fail("a source id and collection ids are required", code::kBadRequest);
  // Both ends of the link are tested, the source first and then each collection, under the shared
  // flag of the source permission. One refusal stops the mutation before any link is written.
  if (auto e = sv.Check(*g->c, g->shared, resource::kFileSource, *source, false)) return Fail(*e);
  for (int64_t id : *collections)
    if (auto e = sv.Check(*g->c, g->shared, resource::kFileCollection, id, false)) return Fail(*e);
  const std::string user = g->c->Username();
  auto st = link ? sv.db->AssociateFileSourceToCollections(*source, user, *collections)
                 : sv.db->UnassociateFileSourceToCollections(*source, user, *collections);
  if (!st) return Fail(st.error().Message());
  // One update covers the policies of all the collections named, whichever of them changed.
  if (auto e = sv.Publish(*g->c, *collections)) return Fail(*e);
  if (link) {
    g->audit->ActionDescriptionf("associated file source %v to file collections %v", *source, *collections);
    return Message(util::Sprintf("Successfully associated file source %d with collections %v", *source, *collections));
  }
  g->audit->ActionDescriptionf("removed association between file source %v and file collections %v", *source,
                               *collections);
  return Message(util::Sprintf("Successfully removed association between file source %d and collections %v", *source,
                               *collections));
}

// An absent id becomes null and not 0, so a client can tell "none" from a number.
JSONValue OptionalInt(const std::optional<int64_t>& v) { return v ? JSONValue(*v) : JSONValue(); }

// A policy as the schema's SensorPolicy.
JSONValue PolicyJSON(const domain::Policy& p) {
  // The object is complete when it leaves here, so its keys must match the field names of the
  // schema's SensorPolicy. A new field there needs a line here.
  JSONObject o = JSONObject::New();
  o.Set("id", JSONValue(p.ID));
  o.Set("name", JSONValue(p.Name));
  o.Set("description", p.Description ? JSONValue(*p.Description) : JSONValue());
  o.Set("bundleID", OptionalInt(p.Bundle));
  o.Set("suricataPolicyID", OptionalInt(p.SuricataPolicyID));
  o.Set("yaraRulesetID", OptionalInt(p.YaraRulesetID));
  o.Set("inputCollectionID", OptionalInt(p.InputCollectionID));
  o.Set("caBundleCollectionID", OptionalInt(p.CABundleCollectionID));
  o.Set("intelCollectionID", OptionalInt(p.IntelCollectionID));
  o.Set("enableSuricataVLAN", JSONValue(p.EnableSuricataVLAN));
  o.Set("createdBy", JSONValue(p.CreatedBy));
  // The times are formatted here because they go into plain JSON. The collection fields below
  // return theirs as records instead.
  o.Set("createdAt", JSONValue(util::FormatRFC3339Nano(p.CreatedAt)));
  o.Set("updatedBy", JSONValue(p.UpdatedBy));
  o.Set("updatedAt", JSONValue(util::FormatRFC3339Nano(p.UpdatedAt)));
  // An absent tenant is an empty string, as it is for a collection's tenantID, while an absent
  // description above is null.
  o.Set("tenantID", JSONValue(p.TenantID.value_or("")));
  return JSONValue(std::move(o));
}

// Binds the resolvers that work on a parent value. They make no tenant check of the parent again;
// the operations that produced it have done so, or have limited the query to the tenant.
void BindFields(gql::Resolvers& r, const Services& sv) {
  using C = domain::FileCollection;
  // Wraps a field function so that it receives a typed parent. The stored lambda copies sv and fn
  // because it runs long after this function has returned; a captured reference would dangle.
  auto field = [&](std::string name, auto fn) {
    r.Field("FileCollection", std::move(name),
            [sv, fn](const gql::Resolved& p, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
              const C* c = p.As<C>();
              if (!c) return Fail(std::string(kInternalSystemError));
              return fn(sv, *c, args, info);
            });
  };
  using A = const JSONObject&;
  using I = const gql::ResolveInfo&;
  using V = const Services&;
  // Takes a result that already succeeded: it is dereferenced untested, so callers must answer the
  // error first. The records are moved out of it.
  auto sources = [](util::Result<std::vector<domain::FileSource>> got) {
    std::vector<gql::Resolved> out;
    for (auto& s : *got) out.push_back(gql::Resolved::Record(std::move(s), "FileSource"));
    return gql::Resolved::List(std::move(out));
  };
  field("id", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved(JSONValue(c.ID)); });
  field("name", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved(JSONValue(c.Name)); });
  field("description", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved(JSONValue(c.Description)); });
  field("type", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved(JSONValue(c.Type)); });
  field("tenantID", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved(JSONValue(c.TenantID.value_or(""))); });
  field("createdBy", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved(JSONValue(c.CreatedBy)); });
  field("updatedBy", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved(JSONValue(c.UpdatedBy)); });
  field("createdAt", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved::Record(c.CreatedAt); });
  field("updatedAt", [](V, const C& c, A, I) -> gql::ResolveResult { return gql::Resolved::Record(c.UpdatedAt); });
  field("metadata", [](V, const C& c, A, I) -> gql::ResolveResult {
    // Bad metadata must not fail the whole query. Null gives null silently; a stored value of
    // another kind, such as the array [1, 2], gives null as well but leaves a warning with the
    // collection's id.
    if (c.Metadata.IsNull()) return gql::Resolved();
    if (c.Metadata.object_if()) return gql::Resolved::Borrow(c.Metadata);
    logctl::Warnf("could not unmarshal metadata for collection %d: %v", c.ID, "not a JSON object");
    return gql::Resolved();
  });
  field("numberOfSources", [](V sv, const C& c, A, I) -> gql::ResolveResult {
    // The store is asked once for each collection on which the client selects this field, so a
    // listing of 50 collections that selects it makes 50 count queries.
    auto n = sv.db->CountFileCollectionSources(c.ID);
    if (!n)
      return Fail(util::Sprintf("Unable to load file source counts for collection %d: %v", c.ID, n.error()),
                  code::kInternalServerError);
    return gql::Resolved(JSONValue(*n));
  });
  field("inUse", [](V sv, const C& c, A, I) -> gql::ResolveResult {
    auto used = sv.db->CheckFileCollectionInUse(c.ID);
    if (!used) return Fail(util::Sprintf("Failed to verify if file collection %d was in-use: %v", c.ID, used.error()));
    return gql::Resolved(JSONValue(*used));
  });
  field("sources", [sources](V sv, const C& c, A, I) -> gql::ResolveResult {
    auto got = sv.db->GetFileCollectionSources(c.ID);
    if (!got) return Fail(util::Sprintf("Failed to load file sources for file collection %d: %v", c.ID, got.error()));
    return sources(std::move(got));
  });
  field("sourcesByName", [sources](V sv, const C& c, A args, I) -> gql::ResolveResult {
    const std::string name = args.AsString("name");
    auto got = sv.db->GetFileCollectionSourcesByName(c.ID, name);
    if (!got)
      return Fail(util::Sprintf("Failed to load file sources with name %q for file collection %d: %v", name, c.ID,
                                got.error()));
    return sources(std::move(got));
  });
  field("policies", [](V sv, const C& c, A, I info) -> gql::ResolveResult {
    auto cc = RequireContext(info);
    if (!cc) return Fail(cc.error());
    // Policies are limited to the session's tenant, which is why this field needs the request
    // context when the other collection fields do not.
    auto got = sv.db->GetFileCollectionSensorPolicies(c.ID, (*cc)->GetSessionTenantID());
    if (!got) return Fail(util::Sprintf("Failed to load sensor policies for file collection %d: %v", c.ID, got.error()));
    std::vector<gql::Resolved> out;
    for (const auto& p : *got) out.push_back(gql::Resolved(PolicyJSON(p)));
    return gql::Resolved::List(std::move(out));
  });
  field("data", [](V sv, const C& c, A, I) -> gql::ResolveResult {
    auto got = sv.db->GetFileCollectionDataByCollectionID(c.ID);
    if (!got) return Fail(util::Sprintf("Failed to load file collection data for collection %d: %v", c.ID, got.error()));
    std::vector<gql::Resolved> out;
    // The type name leads the executor to the resolvers bound through entry below, which expect
    // this same record type.
    for (auto& d : *got) out.push_back(gql::Resolved::Record(std::move(d), "FileCollectionData"));
    return gql::Resolved::List(std::move(out));
  });

  using D = domain::FileCollectionData;
  // The counterpart of field for delivered files, with the same copying of sv and fn. Arguments
  // and request info are dropped, as none of these fields uses them.
  auto entry = [&](std::string name, auto fn) {
    r.Field("FileCollectionData", std::move(name),
            [sv, fn](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
              const D* d = p.As<D>();
              if (!d) return Fail(std::string(kInternalSystemError));
              return fn(sv, *d);
            });
  };
  entry("id", [](V, const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.ID)); });
  entry("fileCollectionID", [](V, const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.FileCollectionID)); });
  entry("name", [](V, const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.Name)); });
  entry("fileId", [](V, const D& d) -> gql::ResolveResult { return gql::Resolved(OptionalInt(d.FileID)); });
  entry("createdBy", [](V, const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.CreatedBy)); });
  entry("updatedBy", [](V, const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.UpdatedBy)); });
  entry("createdAt", [](V, const D& d) -> gql::ResolveResult { return gql::Resolved::Record(d.CreatedAt); });
  entry("updatedAt", [](V, const D& d) -> gql::ResolveResult { return gql::Resolved::Record(d.UpdatedAt); });
  entry("file", [](V sv, const D& d) -> gql::ResolveResult {
    // An entry without a file id answers null without asking the store; an id whose file cannot be
    // loaded is an error instead.
    if (!d.FileID) return gql::Resolved();
    auto f = sv.db->GetFileInfo(*d.FileID);
    if (!f)
      return Fail(util::Sprintf("Unable to load file information for file collection data %d file %d: %v", d.ID,
                                *d.FileID, f.error()));
    return gql::Resolved(FileJSON(*d.FileID, *f));
  });

  r.Field("FileCollections", "count", [](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
    // The parent is used without a test, relying on FileCollections to put a CollectionListing
    // behind every value of this type.
    return gql::Resolved(JSONValue(p.As<CollectionListing>()->count));
  });
  r.Field("FileCollections", "collections", [](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
    return gql::Resolved::List(p.As<CollectionListing>()->collections);
  });

  // The collections that hold a source, below a source that passed its
  // own guards.
  r.Field("FileSource", "collections", [sv](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
    const domain::FileSource* s = SourceOf(p);
    if (!s) return Fail(std::string(kInternalSystemError));
    std::vector<gql::Resolved> out;
    // A source that came from a listing may share a page that already holds the collections of its
    // sources, which saves a query for each source. An empty list there is a valid answer; only a
    // null one falls through to the store.
    if (SourcePage* page = PageOf(p))
      if (const auto* listed = page->Collections(s->ID)) {
        // Copied, because the page keeps its list. The records of the store's answer below belong
        // to this call and can be moved.
        for (const auto& fc : *listed) out.push_back(Collection(fc));
        return gql::Resolved::List(std::move(out));
      }
    auto got = sv.db->GetFileSourceCollections(s->ID);
    if (!got) return Fail(util::Sprintf("Failed to load file collections for file source %d: %v", s->ID, got.error()));
    for (auto& fc : *got) out.push_back(Collection(std::move(fc)));
    return gql::Resolved::List(std::move(out));
  });
}

void Bind(gql::Resolvers& r, const Services& sv) {
  using V = const Services&;
  using A = const JSONObject&;
  using I = const gql::ResolveInfo&;
  // Root operations have no parent to unwrap, so this wrapper ignores it and passes the arguments
  // and info on. It copies sv and fn for the same reason as the field wrappers.
  auto op = [&](std::string type, std::string field, auto fn) {
    r.Field(std::move(type), std::move(field),
            [sv, fn](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
              return fn(sv, args, info);
            });
  };
  op("Query", "fileCollection", FileCollection);
  op("Query", "fileCollections", FileCollections);
  op("Mutation", "createFileCollection", CreateFileCollection);
  op("Mutation", "updateFileCollection", UpdateFileCollection);
  op("Mutation", "deleteFileCollections", DeleteFileCollections);
  op("Mutation", "associateFileCollectionToSources",
     [](V sv, A args, I info) { return CollectionLinks(sv, args, info, true); });
  op("Mutation", "unassociateFileCollectionFromSources",
     [](V sv, A args, I info) { return CollectionLinks(sv, args, info, false); });
  op("Mutation", "associateFileSourceToFileCollections",
     [](V sv, A args, I info) { return SourceLinks(sv, args, info, true); });
  op("Mutation", "unassociateFileSourceToFileCollections",
     [](V sv, A args, I info) { return SourceLinks(sv, args, info, false); });
  BindFields(r, sv);
}

}  // namespace collections

void BindFileCollections(gql::Resolvers& r, const PublicRoot& root) {
  // Both repositories are dereferenced without a test in the resolvers, so with either one missing
  // none of these operations or fields is bound.
  if (!root.DB || !root.Tenancy) return;
  collections::Bind(r, {root.DB, root.Tenancy, root.Policies});
}

}  // namespace tavrin::sensorgraph
