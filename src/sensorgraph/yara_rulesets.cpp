// The YARA rule-set operations of the public schema that create, copy,
// delete and read rule sets, and the fields of YaraRuleset. A new rule set
// has no sources and a copy starts with the archive of the one copied, so
// neither asks for a build.

#include "ctx/ctx.h"
#include "domain/batch.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "domain/yara.h"
#include "lib/graphql/scalars.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "security/audit/builder.h"
#include "sensorgraph/args.h"
#include "sensorgraph/yara_internal.h"

namespace tavrin::sensorgraph::yara {

namespace gql = graphql;
using security::audit::ActionType;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

using args::Fail;

// Takes no id from the input, so the guard runs first, with an empty id list, before the input is
// read. Each check returns early, and the store is written only by AddYaraRuleset near the end, so
// a refused request leaves no row behind.
gql::ResolveResult CreateRuleset(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  auto g = GuardEdit(y, info, ActionType::YaraCreate, resource::kYaraRuleset, {});
  if (!g) return Fail(g.error());
  auto in = InputArg(args);
  if (!in) return Fail(in.error());
  const JSONObject& o = **in;
  if (auto e = args::Unbounded(args::NamedTexts::Of(o))) return Fail(*e);
  domain::YaraRuleset set;
  set.Name = args::TextArg(o, "name").value_or("");
  // One clock reading fills both times, so a new rule set has equal creation and update times. The
  // cast is needed because the system clock's own duration may be finer than the one
  // util::TimePoint holds, and such a conversion is not implicit.
  set.CreatedAt = set.UpdatedAt =
      std::chrono::time_point_cast<util::TimePoint::duration>(std::chrono::system_clock::now());
  set.CreatedBy = set.UpdatedBy = g->c->Username();
  // A tenant named in the input must pass the creation check before it is stored. Without one the
  // session's own tenant is used, which needs no check.
  if (auto tenant = args::TextArg(o, "tenantID")) {
    if (auto e = checkCreatedTenantID(*g->c, *tenant, g->shared)) return Fail(*e);
    set.TenantID = *tenant;
  } else {
    set.TenantID = g->c->GetSessionTenantID();
  }
  if (auto d = args::TextArg(o, "description")) set.Description = *d;
  if (auto st = y.rebuild.db->AddYaraRuleset(set); !st)
    return Fail(util::Sprintf("Unable to create yara ruleset %q: %v", set.Name, st.error()));
  return RulesetJSON(set);
}

// A copy makes a rule set in the target tenant, so it is audited as a
// creation.
gql::ResolveResult CopyRuleset(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  // The input is read before the guard here because the later tenancy check needs the id of the
  // rule set to copy.
  auto in = InputArg(args);
  if (!in) return Fail(in.error());
  const JSONObject& o = **in;
  auto from = IDArg(o, "primaryKey");
  if (!from) return Fail(from.error());
  // The id list stays empty although an id is known: this guard covers the right to create, and
  // the rule set being copied gets its own, read-only check below.
  auto g = GuardEdit(y, info, ActionType::YaraCreate, resource::kYaraRuleset, {});
  if (!g) return Fail(g.error());
  // A shared rule set may be copied: the check is a read.
  if (auto e =
          checkResourceTenantID(*g->c, g->shared, *y.tenancy, resource::kYaraRuleset, std::to_string(*from), true))
    return Fail(*e);
  // Only the name is checked, as it is the one free text this operation takes from the input; a
  // description given there is not read.
  if (auto e = args::Unbounded(args::NamedTexts{.Name = args::NameArg(o, "name")})) return Fail(*e);
  domain::CopyParams params{.PrimaryKey = *from, .NewName = args::TextArg(o, "name").value_or("")};
  // The copy goes to the input's tenant once that is checked, else to the session's, and not by
  // default to the tenant of the rule set copied.
  if (auto tenant = args::TextArg(o, "tenantID")) {
    if (auto e = checkUpdatedTenantID(*g->c, *tenant, g->shared)) return Fail(*e);
    params.TenantID = *tenant;
  } else {
    params.TenantID = g->c->GetSessionTenantID();
  }
  params.User = g->c->Username();
  auto copy = y.rebuild.db->CopyYaraRuleset(params);
  if (!copy) return Fail(util::Sprintf("copy yara ruleset %d => %v", *from, copy.error()));
  return RulesetJSON(*copy);
}

// The ids are parsed first because the guard is given the whole list. One failed check ends the
// request before the store is asked to delete.
gql::ResolveResult DeleteRulesets(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  auto ids = IDsOf(args, "ids");
  if (!ids) return Fail(ids.error());
  auto g = GuardEdit(y, info, ActionType::YaraDelete, resource::kYaraRuleset, *ids);
  if (!g) return Fail(g.error());
  // The store refuses the whole list while a policy names one of them.
  if (auto st = y.rebuild.db->DeleteYaraRulesets(*ids); !st) return Fail(st.error().Message());
  // Reached only once the delete has succeeded, so the audit text never claims a removal the store
  // refused.
  g->audit->ActionDescriptionf("deleted yara rulesets: %v", *ids);
  return Message(util::Sprintf("Successfully removed yara rulesets %v", *ids));
}

gql::ResolveResult OneRuleset(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  auto id = IDArg(args, "id");
  if (!id) return Fail(id.error());
  if (auto c = GuardRead(y, info, resource::kYaraRuleset, {*id}); !c) return Fail(c.error());
  auto set = y.rebuild.db->GetYaraRuleset(*id);
  if (!set) {
    // A missing rule set gets its own code, so a client can tell it from a failed query, which is
    // reported as an internal error.
    if (set.error().Is(domain::ErrNotFound))
      return Fail(util::Sprintf("Yara ruleset with ID %d not found", *id), code::kResourceNotFound);
    return Fail(util::Sprintf("Error occurred while querying yara ruleset with ID %d: %v", *id, set.error()),
                code::kInternalServerError);
  }
  return RulesetJSON(*set);
}

gql::ResolveResult ListRulesets(const YaraRoot& y, const JSONObject& args, const gql::ResolveInfo& info) {
  using O = domain::YaraRulesetOrder;
  // Pairs each sort key of the schema with the order member it sets: "createdAt" leads to
  // O::CreatedAt, for example. A new sortable column needs a row here as well as a member in the
  // order type.
  static constexpr std::pair<std::string_view, std::optional<domain::SortDirection> O::*> keys[] = {
      {"name", &O::Name},           {"description", &O::Description}, {"createdAt", &O::CreatedAt},
      {"createdBy", &O::CreatedBy}, {"updatedAt", &O::UpdatedAt},     {"updatedBy", &O::UpdatedBy}};
  domain::DBRepo* db = y.rebuild.db;
  // The two generic lambdas pass on whatever arguments ListPage gives them, one to fetch the rows
  // and one to count them. They hold the store pointer by value.
  return ListPage<domain::YaraRulesetQuery>(
      y, args, info, keys, "rulesets", [db](const auto&... a) { return db->GetYaraRulesets(a...); },
      [db](const auto&... a) { return db->CountYaraRulesets(a...); }, &RulesetJSON);
}

}  // namespace

// The resolvers keep the address of y, not a copy, so the YaraRoot must outlive them and stay
// where it is.
void BindRulesets(gql::Resolvers& r, const YaraRoot& y) {
  // Adapts a root operation: the parent value is dropped, while the arguments and request info are
  // passed on.
  auto op = [&](std::string type, std::string field, auto fn) {
    r.Field(std::move(type), std::move(field),
            [y = &y, fn](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info)
                -> gql::ResolveResult { return fn(*y, args, info); });
  };
  op("Mutation", "createYaraRuleset", CreateRuleset);
  op("Mutation", "copyYaraRuleset", CopyRuleset);
  op("Mutation", "deleteYaraRulesets", DeleteRulesets);
  op("Query", "yaraRuleset", OneRuleset);
  op("Query", "yaraRulesets", ListRulesets);

  // The reverse of op: a field of YaraRuleset gets its parent and ignores arguments and request
  // info.
  auto field = [&](std::string name, auto fn) {
    r.Field("YaraRuleset", std::move(name),
            [y = &y, fn](const gql::Resolved& p, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
              return fn(*y, p);
            });
  };
  using P = const gql::Resolved&;
  field("file", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    auto out = StoredFile(y, p, "ruleset");
    // The archive is the rule set's, whoever owns the file.
    if (out && out->json()) {
      JSONValue file = *out->json();
      // The file's tenant is blanked to null in the reply only; nothing is written to the store.
      file.object_if()->Set("tenantID", JSONValue());
      return gql::Resolved(std::move(file));
    }
    // An error, or a result that carries no JSON, passes through unchanged.
    return out;
  });
  field("processingError", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    const int64_t id = ParentID(p);
    auto e = y.rebuild.db->GetYaraRulesetError(id);
    if (!e) return Fail(util::Sprintf("Unable to retrieve any error messages for ruleset %d: %v", id, e.error()));
    // An empty message means no error is recorded, and the field is then null and not an empty
    // string.
    return e->empty() ? gql::Resolved() : gql::Resolved(JSONValue(*e));
  });
  field("isProcessing", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    const int64_t id = ParentID(p);
    // Without the sensor API or its consumer the build state is unknown, so the field fails where
    // answering false would look like a finished build.
    auto consumer = y.rebuild.api ? y.rebuild.api->GetYaraRulesetConsumer() : nullptr;
    if (!consumer) return Fail(util::Sprintf("Unable to fetch yara processor for yara ruleset %d", id));
    auto st = consumer->GetJobStatus(id);
    // A rule set with no job status counts as not processing.
    return gql::Resolved(JSONValue(st && st->InProgress));
  });
  field("inUse", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    const int64_t id = ParentID(p);
    auto used = y.rebuild.db->CheckYaraRulesetInUse(id);
    if (!used) return Fail(util::Sprintf("Failed to verify if yara ruleset %d was in-use: %v", id, used.error()));
    return gql::Resolved(JSONValue(*used));
  });
  field("sources", [](const YaraRoot& y, P p) -> gql::ResolveResult {
    const int64_t id = ParentID(p);
    auto linked = y.rebuild.db->GetYaraRulesetSources(id);
    if (!linked) return Fail(util::Sprintf("Unable to load yara sources for yara ruleset %d: %v", id, linked.error()));
    std::vector<gql::Resolved> out;
    // Each linked source becomes a parent value for the YaraSource fields bound in BindSources. A
    // rule set without sources gives an empty list, not null.
    for (const auto& s : *linked) out.push_back(SourceJSON(s));
    return gql::Resolved::List(std::move(out));
  });
}

}  // namespace tavrin::sensorgraph::yara
