// The file-source operations of the public schema and the fields of
// `FileSource`. Each operation reads as its guard sequence (guards.h); the
// fields below a source read the store without checks of their own, since
// the source reached them through a checked operation.

#include <algorithm>

#include "ctx/ctx.h"
#include "domain/config.h"
#include "domain/errors.h"
#include "domain/files.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "graph/public/model/filesourcetype.h"
#include "lib/fileapi/fileapi.h"
#include "lib/filemgr/filemgr.h"
#include "lib/graphql/scalars.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "pkg/processor/consumer.h"
#include "pkg/zeek/collections.h"
#include "security/audit/builder.h"
#include "sensorgraph/args.h"
#include "sensorgraph/guards.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/schema.h"
#include "sensorgraph/shaping.h"
#include "sensorgraph/sourcepage.h"
#include "sensorgraph/uploads.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using security::audit::ActionType;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace filesources {

using namespace args;

// The action that fileSource and fileSources demand; fileSourceRefetch asks for the edit actions
// instead.
constexpr std::string_view kList = "list_file_sources";

// The type name given here must match the one BindFields registers under, since the fields of the
// answer are resolved by it. The record takes the source over, so callers move theirs in last,
// after the audit text has been written.
gql::Resolved Source(domain::FileSource s) { return gql::Resolved::Record(std::move(s), "FileSource"); }

// An unset value becomes an empty Resolved, which is null in the reply; a stored 0 is a value and
// stays 0.
gql::Resolved Optional(const std::optional<int64_t>& v) { return v ? gql::Resolved(JSONValue(*v)) : gql::Resolved(); }

// A name that climbs out of a folder or names one would be a path on the
// sensor.
std::optional<gql::FieldError> CheckBaseName(std::string_view name) {
  // The length 3 is needed because a plain literal would end at its NUL, and a name with a NUL
  // inside would then pass. The size is in bytes: 255 pass and 256 do not. "a.txt" and "..a" are
  // accepted, "..", "a/b" and "a\b" are refused.
  const bool refused = name.size() > 255 || name == "." || name == ".." ||
                       name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!refused) return std::nullopt;
  return gql::NewFieldError(util::Sprintf("file name %q is not allowed", name), std::string(code::kBadRequest));
}

// The texts a source is given: its alias and file name are names (the file
// name has its own rules too, CheckBaseName), its description a free text.
struct SourceTexts {
  std::optional<std::string> Alias, Name, Description;

  // Takes only the texts out of the input, so that create and update can run the same rules before
  // they read anything else from it.
  static SourceTexts Of(const JSONObject& in) {
    return {NameArg(in, "alias"), NameArg(in, "name"), TextArg(in, "description")};
  }
  static constexpr auto ValidationRules() {
    using namespace validate;
    // IfPresent leads each rule because an update may name just some of the fields. The
    // description has no NotBlank, so it can be emptied, while an alias or a name that is given
    // must hold something.
    return Rules(Rule("alias", &SourceTexts::Alias, IfPresent, NotBlank, Max(kMaxNameLength)),
                 Rule("name", &SourceTexts::Name, IfPresent, NotBlank, Max(kMaxNameLength)),
                 Rule("description", &SourceTexts::Description, IfPresent, Max(kMaxTextLength)));
  }
};

// Compares store names, not the schema's type names, so callers must map the type with ToFileStore
// first. Both create and update refuse these stores.
bool ServerOwnedStore(std::string_view store) { return store == "exporter-icon" || store == "sensor-metadata"; }

// An upload comes in one of two forms: spooled to disk, where path is set, or held in memory in
// data. Both are opened as the same file type, so StoreUpload need not know which it got. The
// caller owns the result and has to close it.
util::Result<std::unique_ptr<fileapi::FsFile>> OpenUpload(const gql::Upload& u) {
  if (!u.path.empty()) {
    auto opened = fileapi::Default()->Open(u.path.string());
    if (!opened) return util::Fail(opened.error());
    return std::unique_ptr<fileapi::FsFile>(std::move(*opened));
  }
  // Bytes in memory have no file system entry to ask, so the name and size are filled in by hand.
  fileapi::FileStat st;
  st.FileName = u.filename;
  st.FileSize = static_cast<int64_t>(u.data.size());
  return std::unique_ptr<fileapi::FsFile>(
      std::make_unique<fileapi::BytesFile>(std::move(st), std::make_shared<fileapi::StringReader>(u.data)));
}

// What the resolvers work with. Bind and BindFields copy this struct into each resolver that uses
// it, and the pointers are not owned, so what they point to must outlive the resolvers.
// BindFileSources makes sure that db and tenancy are set; connectors and processor may be null and
// are tested where they are used.
struct Services {
  domain::DBRepo* db;
  domain::ResourceTenantRepo* tenancy;
  const Registry* connectors;
  domain::FileSourceProcessorApplier* processor;
  PolicyUpdates policies;

  std::shared_ptr<pkg::processor::FileSourceConsumer> Consumer() const {
    // Null means either that there is no processor or that the processor has no consumer; callers
    // need not tell the two apart, but each has to test for it.
    return processor ? processor->GetFileSourceConsumer() : nullptr;
  }

  // The connector fetches the source's file; refusals are only logged.
  void HandOver(const domain::FileSource& s) const {
    // Nothing is returned, so a create or update that has already been stored still succeeds when
    // the message can't be queued. FileSourceRefetch does not use this function because there the
    // queuing is the whole request, and its failure must reach the caller.
    auto consumer = Consumer();
    if (!consumer) {
      logctl::Warnf("file source consumer not available, cannot process file source %d", s.ID);
      return;
    }
    if (!consumer->SendMessage(s)) logctl::Errorf("file source %d %q was not queued for its connector", s.ID, s.Alias);
  }
};

// The stored upload's file row, or the failure's text.
util::Result<domain::FileMgrFile> StoreUpload(const Services& sv, const gql::Upload& u, const std::string& store,
                                              const std::string& user, const std::string& tenant) {
  auto file = OpenUpload(u);
  if (!file) return util::Fail(file.error());
  // Closes the file on every way out, including the early return below. It holds a reference to
  // the pointer, not the file itself, and being declared after `file` it is destroyed before it.
  struct Closing {
    std::unique_ptr<fileapi::FsFile>& f;
    ~Closing() { (void)f->Close(); }
  } closing{*file};
  // The content is saved and validated before the row is created, so a refused upload leaves no
  // file row behind. The row carries the upload's own file name, which may differ from the name of
  // the source.
  auto content = filemgr::SaveAndValidate(sv.db->Config().FileContentPath, **file, store, u.filename, true);
  if (!content) return util::Fail(content.error());
  return sv.db->CreateFile(store, u.filename, "", user, tenant, *content);
}

// Creates the source's data record, or replaces the one it has.
std::optional<gql::FieldError> PutData(const Services& sv, int64_t source_id, const JSONValue& input,
                                       const std::string& user) {
  const JSONObject* d = input.object_if();
  // The argument is an object whose own "data" key holds the payload: for data: {data: [1, 2]} the
  // record gets [1, 2]. If that key is missing, or the input is not an object, null is stored.
  const JSONValue value = d && d->Find("data") ? *d->Find("data") : JSONValue();
  auto existing = sv.db->GetFileSourceDataByFileSourceID(source_id);
  // The lookup has two layers: a failed result is a store error, while a good result with an empty
  // optional means the source has no record yet.
  if (!existing)
    return gql::NewFieldError(
        util::Sprintf("Unable to get file source data for FileSource %d: %v", source_id, existing.error()));
  if (*existing) {
    // Starting from the stored row keeps its identity and creator; only the payload and the
    // updater change.
    domain::FileSourceData row = **existing;
    row.Data = value;
    row.UpdatedBy = user;
    if (auto st = sv.db->UpdateFileSourceData(row); !st)
      return gql::NewFieldError(
          util::Sprintf("Unable to update file source data for FileSource %d: %v", source_id, st.error()));
    return std::nullopt;
  }
  domain::FileSourceData row;
  row.FileSourceID = source_id;
  row.Data = value;
  row.CreatedBy = row.UpdatedBy = user;
  if (auto st = sv.db->AddFileSourceData(row); !st)
    return gql::NewFieldError(
        util::Sprintf("Unable to create file source data for FileSource %d: %v", source_id, st.error()));
  return std::nullopt;
}

// After a stored change: an enabled connector-powered source goes to its
// connector; otherwise, when sensors get another file, the policies that
// use the source are updated. The two formats word the failures.
std::optional<gql::FieldError> Deliver(const Services& sv, const ctx::CustomContext& c, const domain::FileSource& s,
                                       bool update_policies, std::string_view lookup_failed,
                                       std::string_view publish_failed) {
  // Both conditions count. A connector's source that was just disabled is not fetched but falls
  // through to the policy step, and as `enabled` was given, the policies hear of the change. For
  // an enabled one the function ends here, without publishing anything.
  if (s.ConnectorID && s.Enabled) {
    sv.HandOver(s);
    return std::nullopt;
  }
  if (!update_policies) return std::nullopt;
  auto ids = sv.db->GetPolicyIDsFromFileSource(s.ID);
  // Both formats are filled with the source's id and then the error, so a caller's text needs %d
  // and %v in that order.
  if (!ids) return gql::NewFieldError(util::Sprintf(lookup_failed, s.ID, ids.error()));
  if (auto e = PublishPolicyUpdate(*ids, c, sv.policies))
    return gql::NewFieldError(util::Sprintf(publish_failed, s.ID, e->message));
  return std::nullopt;
}

// Guards and input checks come first, then the upload is stored, the source row added, its data
// record written and the change delivered. That order matters: the row needs the file's id, and
// the later steps need the source's. An error from PutData or Deliver therefore concerns a step
// after the source row was stored. The audit description is written only when all steps have
// passed.
gql::ResolveResult CreateFileSource(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = BeginMutation(info, ActionType::FileSourceCreate, {"edit_file_sources_shared", "edit_file_sources"});
  if (!g) return Fail(g.error());
  const JSONObject* in = args.Find("input") ? args.Find("input")->object_if() : nullptr;
  if (!in) return Fail("createFileSource needs its input", code::kBadRequest);
  if (auto e = Unbounded(SourceTexts::Of(*in))) return Fail(*e);
  const std::string name = in->AsString("name");
  const std::string type_text = in->AsString("type");

  // The schema's type is turned into a store name, and from here on only store names are compared;
  // "input", "resource" and "ca-bundles" below are stores.
  auto store = graph::publicmodel::ToFileStore(graph::publicmodel::FileSourceType{type_text});
  if (!store)
    return Fail(util::Sprintf("Failed to get store name %q for file source %q during create: %v", type_text, name,
                              store.error()),
                code::kBadRequest);
  const JSONValue* metadata = Given(*in, "metadata");
  // Input files and CA bundles have naming rules of their own. For a resource only the presence of
  // metadata is checked here; its content is validated further down, once it is copied into the
  // source.
  if (*store == "input") {
    if (auto st = pkg::zeek::ValidateInputFileName(name); !st) return Fail(st.error().Message(), code::kBadRequest);
  } else if (*store == "resource") {
    if (!metadata) return Fail("metadata is required for RESOURCE type (must include service field)", code::kBadRequest);
  } else if (*store == "ca-bundles") {
    if (auto st = pkg::zeek::ValidateCABundleName(name); !st) return Fail(st.error().Message(), code::kBadRequest);
  } else if (ServerOwnedStore(*store)) {
    return Fail(util::Sprintf("Files cannot be associated with the %v store", *store), code::kBadRequest);
  }
  // Runs for every store, after the store's own rule, so that the more specific message is the one
  // the user sees.
  if (auto e = CheckBaseName(name)) return Fail(*e);

  domain::FileSource s;
  s.Alias = in->AsString("alias");
  s.Name = name;
  s.Type = *store;
  s.CreatedAt = s.UpdatedAt = std::chrono::time_point_cast<util::TimePoint::duration>(std::chrono::system_clock::now());
  s.CreatedBy = s.UpdatedBy = g->c->Username();
  // A tenant named in the input must pass the check for created objects, which takes into account
  // whether the caller holds the shared right. Without one the source belongs to the session's
  // tenant.
  if (auto tenant = TextArg(*in, "tenantID")) {
    if (auto e = checkCreatedTenantID(*g->c, *tenant, g->shared)) return Fail(*e);
    s.TenantID = *tenant;
  } else {
    s.TenantID = g->c->GetSessionTenantID();
  }
  if (auto d = TextArg(*in, "description")) s.Description = *d;
  const std::optional<bool> enabled = BoolArg(*in, "enabled");
  // An absent flag leaves the default of domain::FileSource in place; it is not read as false.
  if (enabled) s.Enabled = *enabled;
  s.ConnectorID = IntArg(*in, "connectorID");
  s.Interval = IntArg(*in, "interval");
  if (s.ConnectorID) {
    // The instance's credentials are another tenant's to give.
    if (auto e = checkResourceTenantID(*g->c, g->shared, *sv.tenancy, resource::kConnector, std::to_string(*s.ConnectorID), true))
      return Fail(*e);
  }
  // Metadata is kept for any type that sends it, but only that of a resource has a required form.
  if (metadata) {
    s.Metadata = *metadata;
    if (*store == "resource")
      if (auto st = domain::ValidateResourceMetadata(gql::CompactJSON(*metadata)); !st)
        return Fail(util::Sprintf("invalid RESOURCE metadata: %v", st.error()), code::kBadRequest);
  }
  const JSONValue* file_arg = Given(*in, "file");
  // A connector's source may start without a file, since the connector fetches it; any other
  // source has to bring one.
  if (!s.ConnectorID && !file_arg) return Fail("File source requires a fileID", code::kBadRequest);

  // Policies are updated when `enabled` was given, whatever its value, or when a file is stored
  // below. A create with neither, such as a connector's source without the flag, has nothing to
  // publish.
  bool update_policies = enabled.has_value();
  if (file_arg) {
    const gql::Upload* u = info.UploadOf(*file_arg);
    if (!u)
      return Fail(util::Sprintf("Failed to create file source %q for %q: file is null", "", name), code::kBadRequest);
    // The upload's file name comes from the client separately from the source's name, and
    // StoreUpload passes it on to the file store, so it has to meet the same rule before anything
    // is saved.
    if (auto e = CheckBaseName(u->filename)) return Fail(*e);
    // The file row is created first because the source row refers to it by FileID. It gets the
    // source's creator and tenant, which is why both are settled above.
    auto f = StoreUpload(sv, *u, *store, s.CreatedBy, s.TenantID.value_or(""));
    if (!f)
      return Fail(util::Sprintf("Failed to create file source %q for %q: %v", u->filename, name, f.error()),
                  code::kInternalServerError);
    s.FileID = f->ID;
    update_policies = true;
  }
  if (auto st = sv.db->AddFileSource(s); !st) {
    logctl::Errorf("unable to create file source %v: %v", s.Alias, st.error());
    return Fail(util::Sprintf("Unable to create file source: %v", st.error()));
  }
  // The data record is keyed by the source's id, so it can be written only after the source has
  // been added.
  if (const JSONValue* data = Given(*in, "data"))
    if (auto e = PutData(sv, s.ID, *data, s.CreatedBy)) return Fail(*e);
  if (auto e = Deliver(sv, *g->c, s, update_policies, "Failed to get policies for file source %d: %v",
                       "Failed to sync policies to file source %d creation:%v"))
    return Fail(*e);
  g->audit->ActionDescriptionf("created file source %d %q", s.ID, s.Alias);
  return Source(std::move(s));
}

// A partial update: the stored row is loaded, the fields that were given are laid over it and the
// whole row is written back. What the input leaves out keeps its stored value. The order of the
// overlays matters, since later checks look at s.Type and s.TenantID as already changed.
gql::ResolveResult UpdateFileSource(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = BeginMutation(info, ActionType::FileSourceUpdate, {"edit_file_sources_shared", "edit_file_sources"});
  if (!g) return Fail(g.error());
  const JSONObject* in = args.Find("input") ? args.Find("input")->object_if() : nullptr;
  // A missing input also leaves the id empty, so the one check below covers both, and `in` can be
  // dereferenced after it.
  auto id = in ? IntArg(*in, "id") : std::nullopt;
  if (!id) return Fail("a file source id is required", code::kBadRequest);
  if (auto e = Unbounded(SourceTexts::Of(*in))) return Fail(*e);
  auto loaded = sv.db->GetFileSource(*id);
  if (!loaded) return Fail(util::Sprintf("Unable to load file source %d: %v", *id, loaded.error()));
  domain::FileSource s = std::move(*loaded);
  const std::optional<std::string> name = TextArg(*in, "name");
  // The type is applied before the name and the metadata, because the rules for both depend on the
  // store the source will end up in.
  if (auto t = TextArg(*in, "type")) {
    auto store = graph::publicmodel::ToFileStore(graph::publicmodel::FileSourceType{*t});
    if (!store)
      return Fail(util::Sprintf("Failed to get store name %v for file source %v during update: %v", *t,
                                name.value_or(""), store.error()),
                  code::kBadRequest);
    if (ServerOwnedStore(*store))
      return Fail(util::Sprintf("Files cannot be associated with the %v store", *store), code::kBadRequest);
    s.Type = *store;
  }
  // Covers the source as it is stored; a tenant given in the input has its own check below.
  if (auto e = checkResourceTenantID(*g->c, g->shared, *sv.tenancy, resource::kFileSource, std::to_string(*id), false))
    return Fail(*e);
  if (auto a = TextArg(*in, "alias")) s.Alias = *a;
  if (name) {
    // s.Type may have been replaced just above. If a resource is changed to an input file and
    // renamed in one call, the new name has to pass the rule for input files.
    if (s.Type == "input") {
      if (auto st = pkg::zeek::ValidateInputFileName(*name); !st) return Fail(st.error().Message(), code::kBadRequest);
    } else if (s.Type == "ca-bundles") {
      if (auto st = pkg::zeek::ValidateCABundleName(*name); !st) return Fail(st.error().Message(), code::kBadRequest);
    }
    if (auto e = CheckBaseName(*name)) return Fail(*e);
    s.Name = *name;
  }
  if (auto d = TextArg(*in, "description")) s.Description = *d;
  const std::optional<bool> enabled = BoolArg(*in, "enabled");
  if (enabled) s.Enabled = *enabled;
  if (auto interval = IntArg(*in, "interval")) s.Interval = interval;
  // Set before the upload is handled, so that a new file row is created under the source's new
  // tenant and not under the old one.
  if (auto tenant = TextArg(*in, "tenantID")) {
    if (auto e = checkUpdatedTenantID(*g->c, *tenant, g->shared)) return Fail(*e);
    s.TenantID = *tenant;
  }
  const JSONValue* file_arg = Given(*in, "file");
  const std::optional<int64_t> connector = IntArg(*in, "connectorID");
  // A file and a connector exclude each other here, whether the connector is already stored or
  // arrives in the same input.
  if (file_arg && (s.ConnectorID || connector))
    return Fail("Cannot upload a file when source is powered by a connector", code::kBadRequest);
  // Repeating the stored connector is allowed, replacing it is not: with 7 stored, 7 passes and 8
  // is refused. A source that has no connector yet may be given one.
  if (connector && s.ConnectorID && *s.ConnectorID != *connector)
    return Fail("Changing a file source connector is currently unsupported", code::kBadRequest);
  // Only a first attachment needs the tenant check on the connector, because a repeated id adds no
  // new link.
  if (connector && !s.ConnectorID)
    if (auto e = checkResourceTenantID(*g->c, g->shared, *sv.tenancy, resource::kConnector, std::to_string(*connector), true))
      return Fail(*e);
  bool update_policies = enabled.has_value();
  if (file_arg) {
    const gql::Upload* u = info.UploadOf(*file_arg);
    if (!u) return Fail(util::Sprintf("Failed to update file source %q for %q: file is null", "", s.Name), code::kBadRequest);
    if (auto e = CheckBaseName(u->filename)) return Fail(*e);
    // The upload is filed under the type and tenant as updated above, but under the current user,
    // who need not be the source's creator.
    auto f = StoreUpload(sv, *u, s.Type, g->c->Username(), s.TenantID.value_or(""));
    if (!f)
      return Fail(util::Sprintf("Failed to update file %q for file source %d %v: %v", u->filename, s.ID, s.Name, f.error()),
                  code::kInternalServerError);
    s.FileID = f->ID;
    update_policies = true;
  }
  // A given connector takes over as the supplier of the file, so the uploaded one is detached.
  // This also happens when the id repeats the stored one. An upload can't be lost this way within
  // one call, since a file together with a connector was refused above.
  if (connector) {
    s.FileID.reset();
    s.ConnectorID = connector;
  }
  if (const JSONValue* metadata = Given(*in, "metadata")) {
    // The new metadata replaces the old as a whole; keys are not merged. As with the name, the
    // updated type decides whether it is validated.
    s.Metadata = *metadata;
    if (s.Type == "resource")
      if (auto st = domain::ValidateResourceMetadata(gql::CompactJSON(*metadata)); !st)
        return Fail(util::Sprintf("invalid RESOURCE metadata: %v", st.error()), code::kBadRequest);
  }
  s.UpdatedBy = g->c->Username();
  // The tenant checks above ran apart from the write, so the write is given a check of its own. If
  // that one refuses, the reason is left in recheck.refusal, which tells a refusal from a store
  // error; the object must therefore live until after the call.
  WriteRecheck recheck{*g->c, g->shared};
  if (auto st = sv.db->UpdateFileSource(s, recheck.For(resource::kFileSource)); !st) {
    if (recheck.refusal) return Fail(*recheck.refusal);
    return Fail(util::Sprintf("Unable to update file source %d: %v", s.ID, st.error()));
  }
  if (const JSONValue* data = Given(*in, "data"))
    if (auto e = PutData(sv, s.ID, *data, s.UpdatedBy)) return Fail(*e);
  if (auto e = Deliver(sv, *g->c, s, update_policies, "Failed to get policies for input source %d: %v",
                       "Failed to policies changes for input source %d update:%v"))
    return Fail(*e);
  g->audit->ActionDescriptionf("updated file source %d %q", s.ID, s.Alias);
  return Source(std::move(s));
}

// Every id has to pass the tenant check before anything is deleted, so one foreign source in the
// list refuses the whole request.
gql::ResolveResult DeleteFileSources(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = BeginMutation(info, ActionType::FileSourceDelete, {"edit_file_sources_shared", "edit_file_sources"});
  if (!g) return Fail(g.error());
  auto listed = IDList(args, "ids");
  if (!listed) return Fail("file source ids must be numbers", code::kBadRequest);
  const domain::IDList ids = *listed;
  for (int64_t id : ids)
    if (auto e = checkResourceTenantID(*g->c, g->shared, *sv.tenancy, resource::kFileSource, std::to_string(id), false))
      return Fail(*e);
  // The policies are looked up by source, so this has to happen while the sources still exist. A
  // policy that uses several of them is kept once: sources with policies {4, 5} and {5, 6} give 4,
  // 5, 6.
  std::vector<int64_t> policies;
  for (int64_t id : ids) {
    auto found = sv.db->GetPolicyIDsFromFileSource(id);
    if (!found) return Fail(util::Sprintf("Failed to get sensor policies for input source %d: %v", id, found.error()));
    for (int64_t p : *found)
      if (std::find(policies.begin(), policies.end(), p) == policies.end()) policies.push_back(p);
  }
  WriteRecheck recheck{*g->c, g->shared};
  if (auto st = sv.db->DeleteFileSources(g->c->Username(), ids, recheck.For(resource::kFileSource)); !st)
    return Fail(recheck.refusal ? *recheck.refusal : gql::NewFieldError(st.error().Message()));
  // Published only after the deletion is stored, so that the policies are sent out without the
  // removed sources.
  if (auto e = PublishPolicyUpdate(policies, *g->c, sv.policies)) return Fail(*e);
  g->audit->ActionDescriptionf("deleted file sources: %v", ids);
  JSONObject reply = JSONObject::New();
  reply.Set("message", JSONValue(util::Sprintf("Successfully removed file sources %v", ids)));
  return gql::Resolved(JSONValue(std::move(reply)));
}

// The read guards of the single-source queries.
gql::ResolveResult ReadableSource(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info,
                                  ctx::CustomContext*& cc, int64_t& id) {
  // The context and the id are handed back through the reference parameters, which are set only as
  // far as the checks got. Success is an empty Resolved, which is no answer in itself: the caller
  // tests it for failure and then goes on to load the source.
  auto c = RequireContext(info);
  if (!c) return Fail(c.error());
  cc = *c;
  auto shared = RequireAction(**c, {kList});
  if (!shared) return Fail(shared.error());
  auto n = IntArg(args, "id");
  if (!n) return Fail("a file source id is required", code::kBadRequest);
  id = *n;
  // RequireAction's value is used above only to detect failure; the tenant check gets false for
  // the shared right, so a read does not widen with it.
  if (auto e = checkResourceTenantID(**c, false, *sv.tenancy, resource::kFileSource, std::to_string(id), true)) return Fail(*e);
  return gql::Resolved();
}

gql::ResolveResult FileSource(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  ctx::CustomContext* c = nullptr;
  int64_t id = 0;
  // On failure the guard's result already holds the error to answer with, so it is returned as it
  // is.
  if (auto g = ReadableSource(sv, args, info, c, id); !g) return g;
  auto s = sv.db->GetFileSource(id);
  if (!s)
    return Fail(util::Sprintf("Error occurred while querying file source with ID %d: %v", id, s.error()),
                code::kInternalServerError);
  return Source(std::move(*s));
}

// The fetch of a connector-powered source reaches outside services with
// the instance's stored credentials, so it is guarded and audited as a
// change, although the schema keeps it a query.
gql::ResolveResult FileSourceRefetch(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = BeginMutation(info, ActionType::FileSourceUpdate, {"edit_file_sources_shared", "edit_file_sources"});
  if (!g) return Fail(g.error());
  auto id = IntArg(args, "id");
  if (!id) return Fail("a file source id is required", code::kBadRequest);
  if (auto e = checkResourceTenantID(*g->c, g->shared, *sv.tenancy, resource::kFileSource, std::to_string(*id), true))
    return Fail(*e);
  auto s = sv.db->GetFileSource(*id);
  if (!s) return Fail(util::Sprintf("Failed to load file source %d: %v", *id, s.error()));
  // Unlike HandOver, a missing consumer or a refused message is an error here, since otherwise the
  // caller would believe that a fetch is under way.
  auto consumer = sv.Consumer();
  if (!consumer) return Fail("Failed to send file source refetch due to missing consumer");
  if (!consumer->SendMessage(*s)) return Fail(util::Sprintf("file source %d refetch was not triggered: the consumer did not take it", *id));
  g->audit->ActionDescriptionf("refetch file source %d", *id);
  return Source(std::move(*s));
}

// The first order key given, in the order of the input's fields.
std::optional<domain::FileSourceOrder> FirstOrder(const JSONObject& o) {
  // Each input key is paired with the order member it fills, so a new sort key needs only a row
  // here. The order of the rows decides: for {updatedAt: DESC, name: ASC} the sources are sorted
  // by name, and updatedAt is ignored.
  static constexpr std::pair<std::string_view, std::optional<domain::SortDirection> domain::FileSourceOrder::*> keys[] =
      {{"alias", &domain::FileSourceOrder::Alias},         {"name", &domain::FileSourceOrder::Name},
       {"description", &domain::FileSourceOrder::Description}, {"type", &domain::FileSourceOrder::Type},
       {"enabled", &domain::FileSourceOrder::Enabled},     {"createdAt", &domain::FileSourceOrder::CreatedAt},
       {"createdBy", &domain::FileSourceOrder::CreatedBy}, {"updatedAt", &domain::FileSourceOrder::UpdatedAt},
       {"updatedBy", &domain::FileSourceOrder::UpdatedBy}};
  for (const auto& [key, member] : keys)
    if (auto dir = TextArg(o, key)) {
      domain::FileSourceOrder order;
      order.*member = *dir;
      return order;
    }
  return std::nullopt;
}

// The answer of fileSources: the count of every match and one page.
struct SourceListing {
  // Counted over all matches of the filter, so it can be larger than the number of sources on the
  // page.
  int64_t count = 0;
  std::vector<gql::Resolved> sources;
};

// Builds one query from the input and uses it both for the page and for the count. The fields of
// the listed sources are not resolved here but by BindFields when the client asks for them.
gql::ResolveResult FileSources(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto c = RequireContext(info);
  if (!c) return Fail(c.error());
  auto shared = RequireAction(**c, {kList});
  if (!shared) return Fail(shared.error());
  domain::FileSourceQuery q;
  // The tenant comes from the session and no input field can change it; the input only narrows the
  // list further.
  q.TenantID = (*c)->GetSessionTenantID();
  const JSONValue* input = Given(args, "input");
  // Without an input object no filter, order or page is set, and the query goes out with its
  // defaults.
  const JSONObject* in = input ? input->object_if() : nullptr;
  if (in) {
    q.Search = TextArg(*in, "search");
    if (auto t = TextArg(*in, "type")) {
      auto store = graph::publicmodel::ToFileStore(graph::publicmodel::FileSourceType{*t});
      if (!store)
        return Fail(util::Sprintf("Failed to get file source store name %v for query: %v", *t, store.error()),
                    code::kBadRequest);
      q.Type = *store;
    }
    // These filters have three states: absent does not filter, while true and false each select
    // one side. That is why the optionals are passed on as they are.
    q.Enabled = BoolArg(*in, "enabled");
    q.HasConnector = BoolArg(*in, "hasConnector");
    q.ConnectorID = IntArg(*in, "connectorID");
    if (const JSONValue* o = Given(*in, "order"); o && o->object_if()) q.Order = FirstOrder(*o->object_if());
    auto page = Page(ObjectArg(*in, "pagination"));
    if (!page) return Fail(page.error());
    q.Pagination = *page;
  }
  auto sources = sv.db->GetFileSources(q);
  if (!sources) return Fail(util::Sprintf("Error occurred while querying file sources: %v", sources.error()));
  auto count = sv.db->CountFileSources(q);
  // A failed count does not fail the query: it is logged, and the page is returned with a count of
  // 0.
  if (!count) logctl::Errorf("failed to get counts for file sources %v: %v", vxjson::MustEncode(q), count.error());
  // ListSources gets the store along with the rows because listed sources carry a page, which the
  // "file" and "connector" fields consult before they read the store themselves.
  return gql::Resolved::Record(SourceListing{count.value_or(0), ListSources(*sv.db, std::move(*sources))},
                               "FileSources");
}

// The fields of a FileSource record.
void BindFields(gql::Resolvers& r, const Services& sv) {
  // Registers a field that needs only the source and the services. The services are captured by
  // value, as the resolver runs long after this function has returned.
  auto field = [&](std::string name, auto fn) {
    r.Field("FileSource", std::move(name),
            [sv, fn](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
              const domain::FileSource* s = SourceOf(p);
              // A parent that holds no source answers with the internal error instead of being
              // dereferenced.
              if (!s) return Fail(std::string(kInternalSystemError));
              return fn(sv, *s);
            });
  };
  // A field that reads the store, from the source's page when it was listed.
  auto paged = [&](std::string name, auto fn) {
    r.Field("FileSource", std::move(name),
            [sv, fn](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
              const domain::FileSource* s = SourceOf(p);
              if (!s) return Fail(std::string(kInternalSystemError));
              return fn(sv, *s, PageOf(p));
            });
  };
  using S = const domain::FileSource&;
  using V = const Services&;
  // Times leave here as time points, and turning them into text is left to the scalar's
  // serializer; the connector object below, being plain JSON, has to format its own.
  auto time = [](util::TimePoint t) { return gql::Resolved::Record(t); };
  field("id", [](V, S s) -> gql::ResolveResult { return gql::Resolved(JSONValue(s.ID)); });
  field("alias", [](V, S s) -> gql::ResolveResult { return gql::Resolved(JSONValue(s.Alias)); });
  field("name", [](V, S s) -> gql::ResolveResult { return gql::Resolved(JSONValue(s.Name)); });
  field("description", [](V, S s) -> gql::ResolveResult { return gql::Resolved(JSONValue(s.Description)); });
  field("enabled", [](V, S s) -> gql::ResolveResult { return gql::Resolved(JSONValue(s.Enabled)); });
  field("type", [](V, S s) -> gql::ResolveResult {
    // The reverse of ToFileStore: the row holds the store name, but clients know only the schema's
    // type names.
    return gql::Resolved(JSONValue(graph::publicmodel::FromFileStore(s.Type)));
  });
  field("interval", [](V, S s) -> gql::ResolveResult { return Optional(s.Interval); });
  field("createdBy", [](V, S s) -> gql::ResolveResult { return gql::Resolved(JSONValue(s.CreatedBy)); });
  field("updatedBy", [](V, S s) -> gql::ResolveResult { return gql::Resolved(JSONValue(s.UpdatedBy)); });
  field("createdAt", [time](V, S s) -> gql::ResolveResult { return time(s.CreatedAt); });
  field("updatedAt", [time](V, S s) -> gql::ResolveResult { return time(s.UpdatedAt); });
  // A source without a tenant reads as an empty text, whereas the unset ids and the interval above
  // and below read as null.
  field("tenantID", [](V, S s) -> gql::ResolveResult { return gql::Resolved(JSONValue(s.TenantID.value_or(""))); });
  field("fileId", [](V, S s) -> gql::ResolveResult { return Optional(s.FileID); });
  field("connectorID", [](V, S s) -> gql::ResolveResult { return Optional(s.ConnectorID); });
  paged("file", [](V sv, S s, SourcePage* page) -> gql::ResolveResult {
    if (!s.FileID) return gql::Resolved();
    // A listed source finds its file in the page, which spares one read per source. A source
    // loaded on its own has no page, and a file the page does not hold is also read from the
    // store.
    if (const auto* listed = page ? page->File(*s.FileID) : nullptr) return gql::Resolved(FileJSON(*s.FileID, *listed));
    auto f = sv.db->GetFileInfo(*s.FileID);
    if (!f) return Fail(util::Sprintf("Unable to load file information for file source %d: %v", s.ID, f.error()));
    return gql::Resolved(FileJSON(*s.FileID, *f));
  });
  paged("connector", [](V sv, S s, SourcePage* page) -> gql::ResolveResult {
    if (!s.ConnectorID) return gql::Resolved();
    const auto* listed = page ? page->Connector(*s.ConnectorID) : nullptr;
    // The listed connector is copied because MaskSecrets changes it in place; masking the page's
    // own entry would alter what the other sources on the page see.
    auto c = listed ? util::Result<domain::TavrinConnector>(*listed) : sv.db->GetConnector(*s.ConnectorID);
    if (!c) return Fail(util::Sprintf("Failed to load connector for file source %d: %v", s.ID, c.error()));
    // The instance's secrets never leave the server: a kind whose secret
    // fields are not known is not shown at all.
    if (!sv.connectors)
      return Fail(util::Sprintf("Failed to load connector for file source %d: connector %q is not loaded", s.ID,
                                c->AppConnectorID));
    auto secrets = sv.connectors->ResolveSensitiveFields(c->AppConnectorID);
    if (!secrets) return Fail(util::Sprintf("Failed to load connector for file source %d: %v", s.ID, secrets.error()));
    // Has to come before the object is built: auth and config are taken from the connector below,
    // and would otherwise still hold the secrets.
    shaping::MaskSecrets(*c, *secrets);
    JSONObject o = JSONObject::New();
    o.Set("id", JSONValue(c->ID));
    o.Set("appConnectorID", JSONValue(c->AppConnectorID));
    o.Set("name", JSONValue(c->Name));
    o.Set("tenantID", JSONValue(c->TenantID.value_or("")));
    o.Set("description", c->Description.empty() ? JSONValue() : JSONValue(c->Description));
    o.Set("auth", c->Auth);
    o.Set("config", c->Config);
    // Both are answered as null, whatever the connector holds.
    o.Set("clientConfig", JSONValue());
    o.Set("transportConfig", JSONValue());
    o.Set("createdAt", JSONValue(util::FormatRFC3339Nano(c->CreatedAt)));
    o.Set("updatedAt", JSONValue(util::FormatRFC3339Nano(c->UpdatedAt)));
    o.Set("createdBy", JSONValue(c->CreatedBy));
    o.Set("updatedBy", JSONValue(c->UpdatedBy));
    return gql::Resolved(JSONValue(std::move(o)));
  });
  field("metadata", [](V, S s) -> gql::ResolveResult {
    if (s.Metadata.IsNull()) return gql::Resolved();
    // Borrow refers to the metadata inside the source's record instead of copying it, so the
    // record has to stay alive while the reply is built. Anything other than an object or null is
    // logged and shown as null, so one odd row does not fail a whole list.
    if (s.Metadata.object_if()) return gql::Resolved::Borrow(s.Metadata);
    logctl::Warnf("could not unmarshal metadata for file source %d: %v", s.ID, "not a JSON object");
    return gql::Resolved();
  });
  field("processingError", [](V sv, S s) -> gql::ResolveResult {
    auto e = sv.db->GetFileSourceError(s.ID);
    if (!e) {
      // No stored error is the normal case and reads as null; only a failure of the lookup itself
      // is an error.
      if (e.error().Is(domain::ErrNotFound)) return gql::Resolved();
      return Fail(util::Sprintf("Failed to load processing error for file source %d: %v", s.ID, e.error()));
    }
    return gql::Resolved(JSONValue(e->Message));
  });
  field("isProcessing", [](V sv, S s) -> gql::ResolveResult {
    auto consumer = sv.Consumer();
    // Without a consumer the state is unknown, so the field fails; answering false would claim
    // that nothing is running.
    if (!consumer) return Fail(util::Sprintf("unable to fetch file source %d processing information", s.ID));
    return gql::Resolved(JSONValue(consumer->IsProcessing(s.ID)));
  });
  field("processingHistory", [](V sv, S s) -> gql::ResolveResult {
    auto consumer = sv.Consumer();
    if (!consumer) return Fail(util::Sprintf("unable to fetch file source %d processing information", s.ID));
    std::vector<gql::Resolved> jobs;
    // The type name must match the one `job` registers its fields under. The entries are moved
    // into the records, so the list has to be this call's own. A source without jobs gives an
    // empty list, not null.
    for (auto& j : consumer->GetJobHistory(s.ID)) jobs.push_back(gql::Resolved::Record(std::move(j), "FileSourceJobStatus"));
    return gql::Resolved::List(std::move(jobs));
  });

  using J = pkg::processor::FileSourceJobStatus;
  // The job fields read nothing but the job, so plain function pointers do; lambdas passed here
  // cannot capture anything.
  auto job = [&](std::string name, gql::ResolveResult (*fn)(const J&)) {
    r.Field("FileSourceJobStatus", std::move(name),
            [fn](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
              const J* j = p.As<J>();
              if (!j) return Fail(std::string(kInternalSystemError));
              return fn(*j);
            });
  };
  job("fileSourceID", [](const J& j) -> gql::ResolveResult { return gql::Resolved(JSONValue(j.FileSourceID)); });
  job("status", [](const J& j) -> gql::ResolveResult { return gql::Resolved(JSONValue(j.Status)); });
  job("startedAt", [](const J& j) -> gql::ResolveResult { return gql::Resolved::Record(j.StartedAt); });
  job("completedAt", [](const J& j) -> gql::ResolveResult {
    // Null as long as the job has no completion time, so clients can tell it from one that has
    // finished.
    return j.CompletedAt ? gql::Resolved::Record(*j.CompletedAt) : gql::Resolved();
  });
  job("error", [](const J& j) -> gql::ResolveResult { return j.Error ? gql::Resolved(JSONValue(*j.Error)) : gql::Resolved(); });
}

// Root operations have no parent to read, so `op` drops it and passes on the services, the
// arguments and the request's info. An operation added here needs that same signature.
void Bind(gql::Resolvers& r, const Services& sv) {
  auto op = [&](std::string type, std::string field, auto fn) {
    r.Field(std::move(type), std::move(field),
            [sv, fn](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
              return fn(sv, args, info);
            });
  };
  op("Mutation", "createFileSource", CreateFileSource);
  op("Mutation", "updateFileSource", UpdateFileSource);
  op("Mutation", "deleteFileSources", DeleteFileSources);
  op("Query", "fileSource", FileSource);
  op("Query", "fileSources", FileSources);
  op("Query", "fileSourceRefetch", FileSourceRefetch);
  // A fixed list with a single entry that reads neither the store nor the request, which is why it
  // is registered without `op`.
  r.Field("Query", "supportedResources", [](const gql::Resolved&, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
    JSONObject o = JSONObject::New();
    o.Set("name", JSONValue("asset-classification"));
    o.Set("description", JSONValue("Asset catalog for classification."));
    o.Set("capability", JSONValue("AssetClassification"));
    o.Set("docURL", JSONValue(""));
    return gql::Resolved::List({gql::Resolved(JSONValue(std::move(o)))});
  });

  r.Field("FileSources", "count", [](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
    // The parent is dereferenced without a test, so whatever resolver answers with the type
    // "FileSources" must put a SourceListing into the record, as the query above does.
    return gql::Resolved(JSONValue(p.As<SourceListing>()->count));
  });
  r.Field("FileSources", "sources", [](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
    return gql::Resolved::List(p.As<SourceListing>()->sources);
  });
  BindFields(r, sv);
}

}  // namespace filesources

void BindFileSources(gql::Resolvers& r, const PublicRoot& root) {
  if (!root.DB || !root.Tenancy) return;  // no store: the operations answer "not implemented"
  // The values fill Services by position, so their order has to follow its members. Connectors and
  // the processor may be missing: the sources can still be read and edited, but a source's
  // connector, its processing state and the refetch then answer with an error.
  filesources::Bind(r, {root.DB, root.Tenancy, root.Connectors, root.FileSourceProcessor, root.Policies});
}

}  // namespace tavrin::sensorgraph
