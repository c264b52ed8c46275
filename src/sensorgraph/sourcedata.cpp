// A file source's data record over the public schema: its own settings
// for the connector that powers it. Every check of a record is the check of
// its parent source.

#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/files.h"
#include "domain/repo.h"
#include "lib/graphql/scalars.h"
#include "lib/util/gofmt.h"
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

namespace sourcedata {

using namespace args;

// The type name has to equal the one Bind registers the record's field resolvers under.
gql::Resolved Record(domain::FileSourceData d) { return gql::Resolved::Record(std::move(d), "FileSourceData"); }

// Gives nullptr both for a missing input and for one that is not an object. The result points into
// `args` and is valid only as long as they are.
const JSONObject* InputOf(const JSONObject& args) {
  const JSONValue* v = args.Find("input");
  return v ? v->object_if() : nullptr;
}

// Borrowed pointers, copied into each resolver, so both objects must outlive the bound resolvers.
// Neither is tested for null here; BindFileSourceData does that beforehand.
struct Services {
  domain::DBRepo* db;
  domain::ResourceTenantRepo* tenancy;

  // Returns the error to answer with, or nullopt if access is granted. A data record is judged by
  // its source's id, so callers holding just a record id must load the record first.
  std::optional<gql::FieldError> SourceCheck(const ctx::CustomContext& c, bool shared, int64_t source_id) const {
    return checkResourceTenantID(c, shared, *tenancy, resource::kFileSource, std::to_string(source_id), false);
  }
};

// The common start of the three mutations. Creating and deleting a data record are audited as an
// update of the file source too, since the record is part of that source's settings.
Guarded<MutationGuard> Begin(const gql::ResolveInfo& info) {
  return BeginMutation(info, ActionType::FileSourceUpdate, {"edit_file_sources_shared", "edit_file_sources"});
}

// Adds the data record of a source that has none. The steps run from access, through the source's
// existence, to the absence of a record, and nothing is written until all have passed.
gql::ResolveResult Create(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = Begin(info);
  if (!g) return Fail(g.error());
  const JSONObject* in = InputOf(args);
  // A missing input and a missing or unusable id end in the same bad request.
  auto source_id = in ? IntArg(*in, "fileSourceID") : std::nullopt;
  if (!source_id) return Fail("a file source id is required", code::kBadRequest);
  // Comes before the lookups, so a caller refused here gets none of their answers about the source
  // or its data.
  if (auto e = sv.SourceCheck(*g->c, g->shared, *source_id)) return Fail(*e);
  if (auto s = sv.db->GetFileSource(*source_id); !s)
    return Fail(util::Sprintf("FileSource %d not found: %v", *source_id, s.error()), code::kBadRequest);
  // Two levels: the outer result tells whether the query worked, the inner optional whether a
  // record exists. An empty inner value is the good case here.
  auto existing = sv.db->GetFileSourceDataByFileSourceID(*source_id);
  if (!existing) return Fail(util::Sprintf("Error checking existing file source data: %v", existing.error()));
  if (*existing)
    return Fail(util::Sprintf("FileSource %d already has data (use update instead)", *source_id), code::kBadRequest);
  domain::FileSourceData d;
  d.FileSourceID = *source_id;
  const JSONValue* data = in->Find("data");
  // Data that is absent or not an object is stored as {} instead of failing the request.
  d.Data = data && data->object_if() ? *data : JSONValue(JSONObject::New());
  // One clock reading serves both stamps, so a new record has equal times. The cast is needed
  // because the system clock's tick may be finer than TimePoint's.
  d.CreatedAt = d.UpdatedAt = std::chrono::time_point_cast<util::TimePoint::duration>(std::chrono::system_clock::now());
  d.CreatedBy = d.UpdatedBy = g->c->Username();
  if (auto st = sv.db->AddFileSourceData(d); !st)
    return Fail(util::Sprintf("Unable to create file source data for FileSource %d: %v", *source_id, st.error()));
  // Written after the insert, so the description names a record that exists, with the id read from
  // `d`.
  g->audit->ActionDescriptionf("created file source data %d for file source %d", d.ID, *source_id);
  return Record(std::move(d));
}

// Changes a record found by its own id. The source to check is taken from the stored record, not
// from the input, so a fileSourceID sent along has no effect.
gql::ResolveResult Update(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = Begin(info);
  if (!g) return Fail(g.error());
  const JSONObject* in = InputOf(args);
  auto id = in ? IntArg(*in, "id") : std::nullopt;
  if (!id) return Fail("a file source data id is required", code::kBadRequest);
  auto d = sv.db->GetFileSourceData(*id);
  if (!d) return Fail(util::Sprintf("Unable to load file source data %d: %v", *id, d.error()));
  if (auto e = sv.SourceCheck(*g->c, g->shared, d->FileSourceID)) return Fail(*e);
  // New data replaces the old as a whole, without merging: with {"a":1,"b":2} stored, sending
  // {"a":5} leaves {"a":5}. An empty object, or a value that is not an object, keeps the stored
  // data, so {} does not clear it; the record is still written with the new UpdatedBy.
  if (const JSONValue* data = in->Find("data"); data && data->object_if() && !data->object_if()->empty())
    d->Data = *data;
  d->UpdatedBy = g->c->Username();
  if (auto st = sv.db->UpdateFileSourceData(*d); !st)
    return Fail(util::Sprintf("Unable to update file source data %d: %v", *id, st.error()));
  g->audit->ActionDescriptionf("updated file source data %d", *id);
  return Record(std::move(*d));
}

// Takes the id directly from the arguments, not from an "input" object. The record is loaded first
// because the access check needs its source id.
gql::ResolveResult Delete(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = Begin(info);
  if (!g) return Fail(g.error());
  auto id = IntArg(args, "id");
  if (!id) return Fail("a file source data id is required", code::kBadRequest);
  auto d = sv.db->GetFileSourceData(*id);
  if (!d) return Fail(util::Sprintf("Unable to load file source data %d: %v", *id, d.error()));
  if (auto e = sv.SourceCheck(*g->c, g->shared, d->FileSourceID)) return Fail(*e);
  if (auto st = sv.db->DeleteFileSourceData(*id); !st)
    return Fail(util::Sprintf("Unable to delete file source data %d: %v", *id, st.error()));
  g->audit->ActionDescriptionf("deleted file source data %d", *id);
  // Success is the plain value true; each failure above is reported as an error, so a client does
  // not get false.
  return gql::Resolved(JSONValue(true));
}

// Reads one record without an audit entry. The context and the allowed actions are therefore
// checked one by one here, where the mutations get both from BeginMutation.
gql::ResolveResult Read(const Services& sv, const JSONObject& args, const gql::ResolveInfo& info) {
  auto c = RequireContext(info);
  if (!c) return Fail(c.error());
  auto shared = RequireAction(**c, {"edit_file_sources_shared", "list_file_sources"});
  if (!shared) return Fail(shared.error());
  auto id = IntArg(args, "id");
  if (!id) return Fail("a file source data id is required", code::kBadRequest);
  auto d = sv.db->GetFileSourceData(*id);
  if (!d)
    return Fail(util::Sprintf("Error occurred while querying file source data with ID %d: %v", *id, d.error()),
                code::kInternalServerError);
  // A source's data holds its connector settings: reading a shared one's
  // needs the shared action.
  if (auto e = sv.SourceCheck(**c, *shared, d->FileSourceID)) return Fail(*e);
  return Record(std::move(*d));
}

// The resolvers run long after this function has returned, so each captures its own copy of `sv`
// and of its function; capturing the local helpers by reference would leave them dangling.
void Bind(gql::Resolvers& r, const Services& sv) {
  auto op = [&](std::string type, std::string field, auto fn) {
    r.Field(std::move(type), std::move(field),
            [sv, fn](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
              return fn(sv, args, info);
            });
  };
  op("Mutation", "createFileSourceData", Create);
  op("Mutation", "updateFileSourceData", Update);
  op("Mutation", "deleteFileSourceData", Delete);
  op("Query", "fileSourceData", Read);

  // The data below a source that passed its own guards.
  r.Field("FileSource", "data", [sv](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
    // The parent may be a single source or an entry of a list; SourceOf handles both. Data records
    // are not among the things a SourcePage reads at once, so this runs one query per source, in
    // lists too.
    const domain::FileSource* s = SourceOf(p);
    if (!s) return Fail(std::string(kInternalSystemError));
    auto d = sv.db->GetFileSourceDataByFileSourceID(s->ID);
    if (!d) return Fail(util::Sprintf("Failed to load file source data for file source %d: %v", s->ID, d.error()));
    // A source without a data record is an ordinary state and gives an empty result, not an error.
    if (!*d) return gql::Resolved();
    return Record(std::move(**d));
  });

  using D = domain::FileSourceData;
  // Takes a plain function pointer, so the lambdas passed below must not capture anything. The
  // record's type is checked once here, which lets each of them rely on a valid record.
  auto field = [&](std::string name, gql::ResolveResult (*fn)(const D&)) {
    r.Field("FileSourceData", std::move(name),
            [fn](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
              const D* d = p.As<D>();
              if (!d) return Fail(std::string(kInternalSystemError));
              return fn(*d);
            });
  };
  field("id", [](const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.ID)); });
  field("fileSourceID", [](const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.FileSourceID)); });
  field("data", [](const D& d) -> gql::ResolveResult {
    // Null data is shown as {}, so clients get an object either way; any other kind is reported
    // with the record's id.
    if (d.Data.IsNull()) return gql::Resolved(JSONValue(JSONObject::New()));
    if (!d.Data.object_if()) return Fail(util::Sprintf("file source data %d is not a JSON object", d.ID));
    return gql::Resolved::Borrow(d.Data);
  });
  field("createdBy", [](const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.CreatedBy)); });
  field("updatedBy", [](const D& d) -> gql::ResolveResult { return gql::Resolved(JSONValue(d.UpdatedBy)); });
  field("createdAt", [](const D& d) -> gql::ResolveResult { return gql::Resolved::Record(d.CreatedAt); });
  field("updatedAt", [](const D& d) -> gql::ResolveResult { return gql::Resolved::Record(d.UpdatedAt); });
}

}  // namespace sourcedata

// Without a database or tenancy repository nothing is bound, including the "data" field of
// FileSource, because the resolvers use both without a further check.
void BindFileSourceData(gql::Resolvers& r, const PublicRoot& root) {
  if (!root.DB || !root.Tenancy) return;
  sourcedata::Bind(r, {root.DB, root.Tenancy});
}

}  // namespace tavrin::sensorgraph
