// The YARA source operations of the public schema that create, change,
// check and read sources, and the fields of YaraSource. A source is one
// uploaded rule file; its rule sets are rebuilt when a change reaches what
// the sensors load (its file, its namespace, whether it is enabled).

#include <filesystem>
#include <system_error>

#include "ctx/ctx.h"
#include "domain/config.h"
#include "domain/errors.h"
#include "domain/batch.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "domain/yara.h"
#include "lib/fileapi/fileapi.h"
#include "lib/filemgr/filemgr.h"
#include "lib/graphql/scalars.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "security/audit/builder.h"
#include "sensorgraph/args.h"
#include "sensorgraph/uploads.h"
#include "sensorgraph/yara_internal.h"
#include "sensorgraph/yara_sources.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using security::audit::ActionType;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

std::optional<std::string> ValidateYaraUpload(const gql::Upload& u) {
  std::string path = u.path.string();
  uint64_t size = u.data.size();
  if (!path.empty()) {
    std::error_code ec;
    const auto on_disk = std::filesystem::file_size(u.path, ec);
    size = ec ? u.size : on_disk;
  }
  if (size > kMaxYaraValidationBytes) return util::Sprintf("YARA file is larger than %d bytes", kMaxYaraValidationBytes);

  // An upload held in memory is written to a file of its own, readable by
  // this user only, and removed whatever the outcome.
  struct Removing {
    std::string path;
    ~Removing() {
      if (path.empty()) return;
      if (auto st = fileapi::Default()->Remove(path); !st) logctl::Warnf("removing %v: %v", path, st.error());
    }
  } removing;
  if (path.empty()) {
    auto tmp = fileapi::Default()->CreateTemp("", "validate-yara-*");
    if (!tmp) {
      logctl::Errorf("unable to create temp file in %q to validate yara file %s: %v", fileapi::Default()->TempDir(),
                     u.filename, tmp.error());
      return util::Sprintf("Unable to validate yara: %v", tmp.error());
    }
    path = removing.path = (*tmp)->Name();
    auto written = (*tmp)->WriteString(u.data);
    auto closed = (*tmp)->Close();
    if (!written) return util::Sprintf("unable to read yara rules %q for validation: %v", u.filename, written.error());
    if (!closed) return util::Sprintf("unable to read yara rules %q for validation: %v", u.filename, closed.error());
  }
  if (auto st = domain::ValidateYara({path}); !st) {
    // The failure names the client's file, never the server's folders.
    std::string why = st.error().Message();
    for (size_t at = why.find(path); at != std::string::npos; at = why.find(path, at + u.filename.size()))
      why.replace(at, path.size(), u.filename);
    logctl::Debugf("yara file %q failed validation: %v", u.filename, why);
    return "YARA file is not valid: " + why;
  }
  logctl::Infof("yara file %q passed validation", u.filename);
  return std::nullopt;
}

namespace yara {
namespace {

using args::Fail;

// The words of the failures of a create or an update with a file.
struct UploadTexts {
  const char* no_stream;     // file name, source name
  std::string_view no_stream_code;
  const char* bad_file;      // file name, source name, reason
  const char* not_saved;     // file name, source name, error
};
constexpr UploadTexts kCreateTexts{"Failed to create yara file source %q for %q: request yara file is empty",
                                   code::kBadRequest, "Failed to create yara file %q for %q: %s",
                                   "Failed to create yara file source %q for %q: %v"};
constexpr UploadTexts kUpdateTexts{"Failed to update yara file source %q for %q: file is null",
                                   code::kInternalServerError, "Failed to update yara file %q for %q: %s",
                                   "Failed to update yara file source %q for %q: %v"};

// Whether rule files are checked before they are stored; without the
// sensor API object the safe answer.
bool Enforced(const YaraRoot& y) { return !y.rebuild.api || y.rebuild.api->GetYaraEnforceCheck(); }

// Stores the input's rule file for the source named `source`; gives the
// new file's id.
Guarded<int64_t> StoreRuleFile(const YaraRoot& y, const gql::ResolveInfo& info, const JSONValue& file_arg,
                               const std::string& source, const std::string& user, const std::string& tenant,
                               const UploadTexts& t) {
  const gql::Upload* u = info.UploadOf(file_arg);
  if (!u) return Fail(util::Sprintf(t.no_stream, "", source), t.no_stream_code);
  // The name travels into the archive a sensor unpacks.
  if (auto e = filesources::CheckBaseName(u->filename)) return Fail(*e);
  if (Enforced(y)) {
    if (!util::ToLower(u->filename).ends_with(".yar"))
      return Fail(util::Sprintf(t.bad_file, u->filename, source, "YARA file must have .yar extension"),
                  code::kUnprocessableContent);
    if (auto why = ValidateYaraUpload(*u))
      return Fail(util::Sprintf(t.bad_file, u->filename, source, "input: " + *why), code::kUnprocessableContent);
  }
  auto reader = filesources::OpenUpload(*u);
  if (!reader) return Fail(util::Sprintf(t.not_saved, u->filename, source, reader.error()), code::kInternalServerError);
  auto saved = filemgr::SaveFileIfNotExist(y.rebuild.db->Config().FileContentPath, **reader);
  (void)(*reader)->Close();
  if (!saved) return Fail(util::Sprintf(t.not_saved, u->filename, source, saved.error()), code::kInternalServerError);
  auto f = y.rebuild.db->CreateFile("yara", u->filename, "", user, tenant, saved->content);
  if (!f)
    return Fail(util::Sprintf(t.bad_file, u->filename, source, f.error().Message()), code::kInternalServerError);
  return f->ID;
}

// The texts a source is given: a name, a description, and the namespace
// its rules are loaded under (a name too, and may stay empty).
struct SourceTexts {
  std::optional<std::string> Name, Description, Namespace;

  static SourceTexts Of(const JSONObject& o) {
    return {args::NameArg(o, "name"), args::TextArg(o, "description"), args::TextArg(o, "namespace")};
  }
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &SourceTexts::Name, IfPresent, NotBlank, Max(kMaxNameLength)),
                 Rule("description", &SourceTexts::Description, IfPresent, Max(kMaxTextLength)),
                 Rule("namespace", &SourceTexts::Namespace, IfPresent, Max(kMaxNameLength)));
  }
};

gql::ResolveResult CreateSource(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = GuardEdit(y, info, ActionType::YaraCreate, resource::kYara, {});
  if (!g) return Fail(g.error());
  auto in = InputArg(args);
  if (!in) return Fail(in.error());
  const JSONObject& o = **in;
  if (auto e = args::Unbounded(SourceTexts::Of(o))) return Fail(*e);
  domain::YaraSource s;
  s.Name = args::TextArg(o, "name").value_or("");
  s.CreatedAt = s.UpdatedAt = std::chrono::time_point_cast<util::TimePoint::duration>(std::chrono::system_clock::now());
  s.CreatedBy = s.UpdatedBy = g->c->Username();
  if (auto tenant = args::TextArg(o, "tenantID")) {
    if (auto e = checkCreatedTenantID(*g->c, *tenant, g->shared)) return Fail(*e);
    s.TenantID = *tenant;
  } else {
    s.TenantID = g->c->GetSessionTenantID();
  }
  if (auto d = args::TextArg(o, "description")) s.Description = *d;
  if (auto ns = args::TextArg(o, "namespace")) s.Namespace = *ns;
  if (auto e = args::BoolArg(o, "enabled")) s.Enabled = *e;
  s.Interval = args::IntArg(o, "interval");
  if (const JSONValue* file = args::Given(o, "file")) {
    auto id = StoreRuleFile(y, info, *file, s.Name, s.CreatedBy, s.TenantID.value_or(""), kCreateTexts);
    if (!id) return Fail(id.error());
    s.FileID = *id;
  }
  if (auto st = y.rebuild.db->AddYaraSource(s); !st) {
    logctl::Errorf("unable to create yara source %v: %v", s.Name, st.error());
    return Fail(util::Sprintf("Unable to validate yara: %v", st.error()));
  }
  // A new source is in no rule set: nothing to build.
  return SourceJSON(s);
}

gql::ResolveResult UpdateSource(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  auto in = InputArg(args);
  if (!in) return Fail(in.error());
  const JSONObject& o = **in;
  auto id = IDArg(o, "id");
  if (!id) return Fail(id.error());
  auto g = GuardEdit(y, info, ActionType::YaraUpdate, resource::kYara, {*id});
  if (!g) return Fail(g.error());
  if (auto e = args::Unbounded(SourceTexts::Of(o))) return Fail(*e);
  auto loaded = y.rebuild.db->GetYaraSource(*id);
  if (!loaded) return Fail(util::Sprintf("Unable to load yara source %d: %v", *id, loaded.error()));
  domain::YaraSource s = std::move(*loaded);
  if (auto v = args::TextArg(o, "name")) s.Name = *v;
  if (auto v = args::TextArg(o, "description")) s.Description = *v;
  const auto enabled = args::BoolArg(o, "enabled");
  if (enabled) s.Enabled = *enabled;
  const auto ns = args::TextArg(o, "namespace");
  if (ns) s.Namespace = *ns;
  if (auto v = args::IntArg(o, "interval")) s.Interval = v;
  // What a sensor loads changes: the rule sets are rebuilt, even when the
  // value given is the stored one.
  bool rebuild = enabled.has_value() || ns.has_value();
  if (auto tenant = args::TextArg(o, "tenantID")) {
    if (auto e = checkUpdatedTenantID(*g->c, *tenant, g->shared)) return Fail(*e);
    s.TenantID = *tenant;
  }
  if (const JSONValue* file = args::Given(o, "file")) {
    auto f = StoreRuleFile(y, info, *file, s.Name, g->c->Username(), s.TenantID.value_or(""), kUpdateTexts);
    if (!f) return Fail(f.error());
    s.FileID = *f;
    rebuild = true;
  }
  s.UpdatedBy = g->c->Username();
  if (auto st = y.rebuild.db->UpdateYaraSource(s); !st)
    return Fail(util::Sprintf("Unable to update yara source %d: %v", *id, st.error()));
  if (rebuild)
    if (auto st = publishYaraSourceMessage(*g->c, y.rebuild, *id); !st)
      return Fail(
          util::Sprintf("Updated source %d successfully but failed to process associated rulesets: %v", *id, st.error()));
  // As stored: the store sets the change time and may share the file too.
  auto stored = y.rebuild.db->GetYaraSource(*id);
  return SourceJSON(stored ? *stored : s);
}

gql::ResolveResult ValidateFile(const YaraRoot&, const JSONObject& args, const gql::ResolveInfo& info) {
  // Parsing a large upload is work any session could ask for: it needs a
  // YARA action.
  auto c = RequireContext(info);
  if (!c) return Fail(c.error());
  if (auto allowed = RequireAction(**c, {"list_yara", "edit_yara_rulesets_shared", "edit_yara_rulesets"}); !allowed)
    return Fail(allowed.error());
  auto in = InputArg(args);
  if (!in) return Fail(in.error());
  const JSONValue* file = args::Given(**in, "file");
  const gql::Upload* u = file ? info.UploadOf(*file) : nullptr;
  if (!u) return Fail("validateYaraFile needs its file", code::kBadRequest);
  if (auto why = ValidateYaraUpload(*u)) return Fail(*why);
  JSONObject reply = JSONObject::New();
  reply.Set("isValid", JSONValue(true));
  return gql::Resolved(JSONValue(std::move(reply)));
}

gql::ResolveResult OneSource(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  auto id = IDArg(args, "id");
  if (!id) return Fail(id.error());
  if (auto c = GuardRead(y, info, resource::kYara, {*id}); !c) return Fail(c.error());
  auto s = y.rebuild.db->GetYaraSource(*id);
  if (!s)
    return Fail(util::Sprintf("Error occurred while querying yara source with ID %d: %v", *id, s.error()),
                code::kInternalServerError);
  return SourceJSON(*s);
}

gql::ResolveResult ListSources(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  using O = domain::YaraSourceOrder;
  static constexpr std::pair<std::string_view, std::optional<domain::SortDirection> O::*> keys[] = {
      {"name", &O::Name},           {"namespace", &O::Namespace}, {"description", &O::Description},
      {"enabled", &O::Enabled},     {"interval", &O::Interval},   {"createdAt", &O::CreatedAt},
      {"createdBy", &O::CreatedBy}, {"updatedAt", &O::UpdatedAt}, {"updatedBy", &O::UpdatedBy}};
  domain::DBRepo* db = y.rebuild.db;
  return ListPage<domain::YaraSourceQuery>(
      y, args, info, keys, "sources", [db](const auto&... a) { return db->GetYaraSources(a...); },
      [db](const auto&... a) { return db->CountYaraSources(a...); }, &SourceJSON);
}

// The rule sets holding the source, for the fields that look at their
// builds.
Guarded<std::vector<domain::YaraRuleset>> Holders(const YaraRoot& y, int64_t source) {
  auto held = y.rebuild.db->GetYaraSourceRulesets(source);
  if (!held) return Fail(util::Sprintf("Unable to load yara rulesets for yara source %d: %v", source, held.error()));
  return std::move(*held);
}

}  // namespace

void BindSources(gql::Resolvers& r, const YaraRoot& y) {
  auto op = [&](std::string type, std::string field, auto fn) {
    r.Field(std::move(type), std::move(field),
            [y = &y, fn](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info)
                -> gql::ResolveResult { return fn(*y, args, info); });
  };
  op("Mutation", "createYaraSource", CreateSource);
  op("Mutation", "updateYaraSource", UpdateSource);
  op("Mutation", "validateYaraFile", ValidateFile);
  op("Query", "yaraSource", OneSource);
  op("Query", "yaraSources", ListSources);

  auto field = [&](std::string name, auto fn) {
    r.Field("YaraSource", std::move(name),
            [y = &y, fn](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
              return fn(*y, p);
            });
  };
  using P = const gql::Resolved&;
  field("file", [](const YaraRoot& y, P p) { return StoredFile(y, p, "source"); });
  // A source has no build of its own: it is processing while a rule set
  // holding it is built, and shows the first build error among them.
  field("processingError", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    auto held = Holders(y, ParentID(p));
    if (!held) return Fail(held.error());
    for (const auto& set : *held) {
      auto e = y.rebuild.db->GetYaraRulesetError(set.ID);
      if (!e) return Fail(util::Sprintf("Unable to retrieve any error messages for ruleset %d: %v", set.ID, e.error()));
      if (!e->empty()) return gql::Resolved(JSONValue(*e));
    }
    return gql::Resolved();
  });
  field("isProcessing", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    const int64_t id = ParentID(p);
    auto consumer = y.rebuild.api ? y.rebuild.api->GetYaraRulesetConsumer() : nullptr;
    if (!consumer) return Fail(util::Sprintf("Unable to fetch yara processor for yara source %d", id));
    auto held = Holders(y, id);
    if (!held) return Fail(held.error());
    for (const auto& set : *held)
      if (auto st = consumer->GetJobStatus(set.ID); st && st->InProgress) return gql::Resolved(JSONValue(true));
    return gql::Resolved(JSONValue(false));
  });
  field("inUse", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    const int64_t id = ParentID(p);
    auto used = y.rebuild.db->CheckYaraSourceInUse(id);
    if (!used) return Fail(util::Sprintf("Failed to verify if yara source %d was in-use: %v", id, used.error()));
    return gql::Resolved(JSONValue(*used));
  });
  field("rulesets", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    auto held = Holders(y, ParentID(p));
    if (!held) return Fail(held.error());
    std::vector<gql::Resolved> out;
    for (const auto& set : *held) out.push_back(RulesetJSON(set));
    return gql::Resolved::List(std::move(out));
  });
}

}  // namespace yara

}  // namespace tavrin::sensorgraph
