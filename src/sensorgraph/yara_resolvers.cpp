/*
 * Binds the GraphQL operations that change, rebuild or report on YARA rule sets, and supplies the
 * argument readers, guards and JSON shapes used with them. A mutation reads its IDs first, since
 * the guards need them, then passes the guards, writes to the store and only then asks for a
 * rebuild or a policy update, both of which read what was just written. Work that fails after a
 * store write returns an error but does not undo the write. The resolvers share one YaraRoot,
 * which holds the store, the tenancy checks and the way to the build consumer.
 */
#include "sensorgraph/yara_resolvers.h"

#include <algorithm>

#include "ctx/ctx.h"
#include "domain/batch.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "domain/yara.h"
#include "lib/graphql/scalars.h"
#include "lib/util/gofmt.h"
#include "security/audit/actiontype.h"
#include "security/audit/builder.h"
#include "sensorgraph/args.h"
#include "sensorgraph/yara_internal.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace yara {

using args::Fail;

// An ID may come as a number or as a string, "7" as well as 7. What fails to convert is reported
// in the converter's own words, under the same code as a missing key.
std::expected<int64_t, gql::FieldError> IDArg(const JSONObject& o, std::string_view key) {
  const JSONValue* v = o.Find(key);
  if (!v)
    return std::unexpected(gql::NewFieldError(util::Sprintf("%s is required", key), std::string(code::kBadRequest)));
  auto id = gql::Int64Value(*v);
  if (!id) return std::unexpected(gql::NewFieldError(id.error(), std::string(code::kBadRequest)));
  return *id;
}

// A value that is not a list reads like a missing one, as no IDs, so callers must be ready for an
// empty result. One element that is not an integer rejects the whole list: [3, "x", 5] gives an
// error, not [3, 5].
std::expected<domain::IDList, gql::FieldError> IDsOf(const JSONObject& o, std::string_view key) {
  domain::IDList out;
  const JSONValue* v = o.Find(key);
  const JSONArray* list = v ? v->array_if() : nullptr;
  for (size_t i = 0; list && i < list->size(); ++i) {
    auto id = gql::Int64Value((*list)[i]);
    if (!id) return std::unexpected(gql::NewFieldError(id.error(), std::string(code::kBadRequest)));
    out.push_back(*id);
  }
  return out;
}

// The pointer leads into `args` and is good only as long as they are; nothing is copied.
std::expected<const JSONObject*, gql::FieldError> InputArg(const JSONObject& args) {
  const JSONValue* in = args.Find("input");
  const JSONObject* o = in ? in->object_if() : nullptr;
  if (!o) return std::unexpected(gql::NewFieldError("input is required", std::string(code::kBadRequest)));
  return o;
}

// The order matters: the audit type is set before the permission is checked, so a refused attempt
// already has its type on the record. Nothing is written to the store here, so a caller can return
// the error as it is.
std::expected<Edit, gql::FieldError> GuardEdit(const YaraRoot& y, const gql::ResolveInfo& info,
                                               std::optional<security::audit::ActionType> type,
                                               std::string_view resource_type, const domain::IDList& ids) {
  auto c = RequireContext(info);
  if (!c) return std::unexpected(c.error());
  security::audit::RecordBuilder* audit = nullptr;
  if (type) {
    auto b = SetAuditAction(**c, *type);
    if (!b) return std::unexpected(b.error());
    audit = *b;
  }
  // The answer is the flag that the tenant checks take, both the ones below and those a resolver
  // makes later with the Edit it gets back.
  auto shared = RequireAction(**c, {"edit_yara_rulesets_shared", "edit_yara_rulesets"});
  if (!shared) return std::unexpected(shared.error());
  // The first resource refused ends the check. With no IDs there is no tenant check at all, only
  // the context and the action.
  for (int64_t id : ids)
    if (auto e = checkResourceTenantID(**c, *shared, *y.tenancy, resource_type, std::to_string(id), false))
      return std::unexpected(*e);
  // `audit` stays null when no type was given, so only a caller that passed one may use it.
  return Edit{*c, audit, *shared};
}

// Needs a single action and leaves the audit record alone. A list query passes no IDs, so for it
// this confirms only the right to list; the tenant put into the query does the narrowing.
std::expected<ctx::CustomContext*, gql::FieldError> GuardRead(const YaraRoot& y, const gql::ResolveInfo& info,
                                                              std::string_view resource_type,
                                                              const domain::IDList& ids) {
  auto c = RequireContext(info);
  if (!c) return std::unexpected(c.error());
  auto shared = RequireAction(**c, {"list_yara"});
  if (!shared) return std::unexpected(shared.error());
  for (int64_t id : ids)
    if (auto e = checkResourceTenantID(**c, *shared, *y.tenancy, resource_type, std::to_string(id), true))
      return std::unexpected(*e);
  return *c;
}

// The keys are the schema's field names, and ParentID and ParentFileID read "id" and "fileID" back
// from this object, so renaming a key here breaks the fields resolved from it. An unset optional
// is written as an explicit null.
gql::Resolved SourceJSON(const domain::YaraSource& s) {
  JSONObject o = JSONObject::New();
  o.Set("id", JSONValue(s.ID));
  o.Set("name", JSONValue(s.Name));
  o.Set("description", JSONValue(s.Description));
  o.Set("tenantID", s.TenantID ? JSONValue(*s.TenantID) : JSONValue(nullptr));
  o.Set("enabled", JSONValue(s.Enabled));
  o.Set("namespace", JSONValue(s.Namespace));
  o.Set("fileID", s.FileID ? JSONValue(*s.FileID) : JSONValue(nullptr));
  o.Set("interval", s.Interval ? JSONValue(*s.Interval) : JSONValue(nullptr));
  o.Set("createdBy", JSONValue(s.CreatedBy));
  o.Set("createdAt", JSONValue(gql::FormatTime({s.CreatedAt})));
  o.Set("updatedBy", JSONValue(s.UpdatedBy));
  o.Set("updatedAt", JSONValue(gql::FormatTime({s.UpdatedAt})));
  return gql::Resolved(JSONValue(std::move(o)));
}

// Keeps the same contract for "id" and "fileID" as a source does, which lets StoredFile serve both
// kinds of record.
gql::Resolved RulesetJSON(const domain::YaraRuleset& set) {
  JSONObject o = JSONObject::New();
  o.Set("id", JSONValue(set.ID));
  o.Set("name", JSONValue(set.Name));
  o.Set("description", JSONValue(set.Description));
  o.Set("tenantID", set.TenantID ? JSONValue(*set.TenantID) : JSONValue(nullptr));
  o.Set("fileID", set.FileID ? JSONValue(*set.FileID) : JSONValue(nullptr));
  o.Set("createdBy", JSONValue(set.CreatedBy));
  o.Set("createdAt", JSONValue(gql::FormatTime({set.CreatedAt})));
  o.Set("updatedBy", JSONValue(set.UpdatedBy));
  o.Set("updatedAt", JSONValue(gql::FormatTime({set.UpdatedAt})));
  return gql::Resolved(JSONValue(std::move(o)));
}

// A parent that is not a JSON object yields 0 instead of an error.
int64_t ParentID(const gql::Resolved& p) {
  const JSONValue* j = p.json();
  const JSONObject* o = j ? j->object_if() : nullptr;
  return o ? o->AsInt64("id") : 0;
}

std::optional<int64_t> ParentFileID(const gql::Resolved& p) {
  const JSONValue* j = p.json();
  const JSONObject* o = j ? j->object_if() : nullptr;
  return o ? args::IntArg(*o, "fileID") : std::nullopt;
}

// A record without a file is a normal case and answers null without asking the store. The record's
// own ID serves only the error text: for `what` "source" and ID 4 it begins "Unable to load yara
// file information for yara source 4".
gql::ResolveResult StoredFile(const YaraRoot& y, const gql::Resolved& p, std::string_view what) {
  const auto file = ParentFileID(p);
  if (!file) return gql::Resolved();
  auto f = y.rebuild.db->GetFileInfo(*file);
  if (!f)
    return args::Fail(
        util::Sprintf("Unable to load yara file information for yara %s %d: %v", what, ParentID(p), f.error()));
  return gql::Resolved(args::FileJSON(*file, *f));
}

}  // namespace yara

namespace {

using args::Fail;
using yara::Edit;
using yara::IDArg;
using yara::IDsOf;

// The rule set and source IDs of a YaraRulesetToSourcesInput.
struct ToSources {
  int64_t ruleset = 0;
  domain::IDList sources;
};
// A missing rulesetID is refused here, but missing sourceIDs pass as an empty list, which is then
// left to the store to judge.
std::expected<ToSources, gql::FieldError> ToSourcesArg(const JSONObject& args) {
  auto o = yara::InputArg(args);
  if (!o) return std::unexpected(o.error());
  auto ruleset = IDArg(**o, "rulesetID");
  if (!ruleset) return std::unexpected(ruleset.error());
  auto sources = IDsOf(**o, "sourceIDs");
  if (!sources) return std::unexpected(sources.error());
  return ToSources{*ruleset, std::move(*sources)};
}

// Whatever changes or rebuilds a rule set passes through here, so a mere reprocess is audited as
// an update too.
std::expected<Edit, gql::FieldError> GuardRulesetEdit(const YaraRoot& y, const gql::ResolveInfo& info,
                                                      int64_t ruleset) {
  return yara::GuardEdit(y, info, security::audit::ActionType::YaraUpdate, resource::kYaraRuleset, {ruleset});
}

// The runs keep the order they have in the status. A run still going reads as not successful, so a
// client has to look at endTime before it takes "successful": false for a failure.
JSONValue StatusJSON(const domain::JobStatus& s) {
  JSONObject o = JSONObject::New();
  o.Set("inProgress", JSONValue(s.InProgress));
  JSONArray runs = JSONArray::New();
  for (const auto& run : s.Runs) {
    JSONObject r = JSONObject::New();
    r.Set("startTime", JSONValue(gql::FormatTime({run->StartTime})));
    // A run still going has no end yet.
    r.Set("endTime",
          run->EndTime == util::TimePoint{} ? JSONValue(nullptr) : JSONValue(gql::FormatTime({run->EndTime})));
    r.Set("successful", JSONValue(run->Successful));
    runs.Append(JSONValue(std::move(r)));
  }
  o.Set("runs", JSONValue(std::move(runs)));
  return JSONValue(std::move(o));
}

}  // namespace

// Without a YaraRoot no YARA field is bound. The resolvers keep the pointer and not a copy, so the
// YaraRoot must live as long as they can be called; `root` itself is needed only during this call.
void BindYara(gql::Resolvers& r, const PublicRoot& root) {
  if (!root.Yara) return;
  const YaraRoot* y = root.Yara;

  r.Field(
      "Mutation", "associateYaraRulesetToSources",
      [y](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
        auto in = ToSourcesArg(args);
        if (!in) return std::unexpected(in.error());
        auto g = GuardRulesetEdit(*y, info, in->ruleset);
        if (!g) return std::unexpected(g.error());
        // The sources get the read check, not the edit check: linking changes the rule set and
        // leaves the source as it is. They are all checked before the first link is made.
        for (int64_t s : in->sources)
          if (auto e = checkResourceTenantID(*g->c, g->shared, *y->tenancy, resource::kYara, std::to_string(s), true))
            return std::unexpected(*e);
        // The links must be stored before the rebuild is asked for, because the batch is collected
        // from them.
        if (auto st = y->rebuild.db->AssociateYaraRulesetToSources(in->ruleset, in->sources); !st)
          return Fail(st.error().Message());
        // When this fails the links stay. Sending the same request again would then fail on the
        // existing pairs; reprocessYaraRuleset is the way to hand the set over.
        if (auto st = publishYaraRulesetMessage(*g->c, y->rebuild, in->ruleset); !st) return Fail(st.error().Message());
        return Message(util::Sprintf("Successfully associated %d with %v", in->ruleset, in->sources));
      });

  r.Field("Mutation", "unassociateYaraRulesetFromSources",
          [y](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
            auto in = ToSourcesArg(args);
            if (!in) return std::unexpected(in.error());
            auto g = GuardRulesetEdit(*y, info, in->ruleset);
            if (!g) return std::unexpected(g.error());
            // IDs that are not linked do not fail the request. If this removes the last source
            // that can be built, the rebuild below clears the archive instead of sending a batch.
            if (auto st = y->rebuild.db->UnassociateYaraRulesetFromSources(in->ruleset, in->sources); !st)
              return Fail(st.error().Message());
            if (auto st = publishYaraRulesetMessage(*g->c, y->rebuild, in->ruleset); !st)
              return Fail(st.error().Message());
            return Message(util::Sprintf("Successfully unassociated %d from %v", in->ruleset, in->sources));
          });

  r.Field("Mutation", "reprocessYaraRuleset",
          [y](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
            auto id = IDArg(args, "id");
            if (!id) return std::unexpected(id.error());
            auto g = GuardRulesetEdit(*y, info, *id);
            if (!g) return std::unexpected(g.error());
            // Changes no links: the batch is collected afresh from the present ones. Success tells
            // only that the work was accepted, and the outcome shows up in
            // yaraRulesetStatusHistory.
            if (auto st = publishYaraRulesetMessage(*g->c, y->rebuild, *id); !st) return Fail(st.error().Message());
            return Message(util::Sprintf("Successfully triggered yara ruleset %d for processing", *id));
          });

  // The archive is the build pipeline's: the update leaves it out of its
  // write, so a build stored between the load and the write stays.
  r.Field("Mutation", "updateYaraRuleset",
          [y](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
            auto input = yara::InputArg(args);
            if (!input) return std::unexpected(input.error());
            const JSONObject* o = *input;
            auto id = IDArg(*o, "id");
            if (!id) return std::unexpected(id.error());
            auto g = GuardRulesetEdit(*y, info, *id);
            if (!g) return std::unexpected(g.error());
            ctx::CustomContext* c = g->c;
            const bool shared = g->shared;
            // Runs before the record is loaded, so a refused text costs no store call.
            if (auto e = args::Unbounded(args::NamedTexts::Of(*o))) return std::unexpected(*e);
            // The stored record is the starting point, so what the input leaves out is written
            // back unchanged.
            auto set = y->rebuild.db->GetYaraRuleset(*id);
            if (!set) return Fail(util::Sprintf("Unable to load yara ruleset %d: %v", *id, set.error()));
            // Gives null both for a missing key and for a value that is not a string, and the
            // field then keeps its stored value. An empty string is a value: a description of ""
            // clears the old one.
            auto text = [&](std::string_view key) -> const std::string* {
              const JSONValue* v = o->Find(key);
              return v ? v->string_if() : nullptr;
            };
            if (auto* name = text("name")) set->Name = *name;
            if (auto* description = text("description")) set->Description = *description;
            if (auto* tenant = text("tenantID")) {
              // The guard above covered the tenant that owns the rule set now; moving it to
              // another one needs a check of the target as well.
              if (auto e = checkUpdatedTenantID(*c, *tenant, shared)) return std::unexpected(*e);
              set->TenantID = *tenant;
            }
            set->UpdatedBy = c->Username();
            if (auto st = y->rebuild.db->UpdateYaraRulesetDetails(*set); !st)
              return Fail(util::Sprintf("Unable to update yara ruleset %d: %v", *id, st.error()));
            // The sources are the same, so there is nothing to build, but the policies naming the
            // set still have to hear of the change. It is already stored here, and a failure from
            // now on does not take it back.
            auto policies = y->rebuild.db->GetSensorPolicyIDsFromYaraRuleset(*id);
            if (!policies)
              return Fail(util::Sprintf("Unable to update yara ruleset %d, fetching related policy IDs: %v", *id,
                                        policies.error()));
            // A set result means failure here, the reverse of the store's status values around it.
            if (auto e = PublishPolicyUpdate(*policies, *c, y->rebuild.updates))
              return Fail(util::Sprintf("Unable to sync updating yara ruleset %d: %s", *id, e->message));
            // Read again for the reply: `set` still has the fileID of the first load, which a
            // build may have replaced since.
            auto stored = y->rebuild.db->GetYaraRuleset(*id);
            if (!stored) return Fail(util::Sprintf("Unable to load yara ruleset %d: %v", *id, stored.error()));
            return yara::RulesetJSON(*stored);
          });

  // The rule sets that held the deleted sources are rebuilt: a sensor must
  // not keep enforcing rules whose source is gone.
  r.Field("Mutation", "deleteYaraSources",
          [y](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
            auto list = IDsOf(args, "ids");
            if (!list) return std::unexpected(list.error());
            const domain::IDList& ids = *list;
            auto g = yara::GuardEdit(*y, info, security::audit::ActionType::YaraDelete, resource::kYara, ids);
            if (!g) return std::unexpected(g.error());
            // The holders are looked up before the delete, since a source that is gone can no
            // longer be asked for its rule sets.
            domain::IDList rulesets;
            for (int64_t id : ids) {
              auto held = y->rebuild.db->GetYaraSourceRulesets(id);
              if (!held) return Fail(util::Sprintf("unable to process yara source %d: %v", id, held.error()));
              // A rule set that held several of the sources is listed once: if source 1 is in sets
              // 5 and 6 and source 2 in 6 and 7, the list is 5, 6, 7, and set 6 is rebuilt a
              // single time.
              for (const auto& r : *held)
                if (std::find(rulesets.begin(), rulesets.end(), r.ID) == rulesets.end()) rulesets.push_back(r.ID);
            }
            // All sources go before the first rebuild, so no batch can pick up one that is about
            // to be deleted.
            if (auto st = y->rebuild.db->DeleteYaraSources(ids); !st) return Fail(st.error().Message());
            // The first failure ends the loop, and the rule sets after it are not handed over. The
            // message says that the sources are deleted all the same, so that the client does not
            // take the error for a refusal.
            for (int64_t r : rulesets)
              if (auto st = publishYaraRulesetMessage(*g->c, y->rebuild, r); !st)
                return Fail(util::Sprintf("Deleted yara sources %v but failed to process yara ruleset %d: %v", ids, r,
                                          st.error()));
            // The guard was given an audit type, so the builder is set. The description is added
            // only once every rebuild was accepted.
            g->audit->ActionDescriptionf("deleted yara sources: %v", ids);
            return Message(util::Sprintf("Successfully removed yara sources %v", ids));
          });

  r.Field("Mutation", "reprocessYaraSource",
          [y](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
            auto id = IDArg(args, "id");
            if (!id) return std::unexpected(id.error());
            // The edit check is made on the source alone; the rule sets reached through it are not
            // checked one by one.
            auto g = yara::GuardEdit(*y, info, security::audit::ActionType::YaraUpdate, resource::kYara, {*id});
            if (!g) return std::unexpected(g.error());
            if (auto st = publishYaraSourceMessage(*g->c, y->rebuild, *id); !st) return Fail(st.error().Message());
            return Message(util::Sprintf("Successfully triggered yara source %d for processing", *id));
          });

  r.Field("Query", "yaraRulesetStatusHistory",
          [y](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo& info) -> gql::ResolveResult {
            auto id = IDArg(args, "id");
            if (!id) return std::unexpected(id.error());
            // Only the refusal matters here: the context it returns on success is not used, as the
            // status depends on the rule set and not on the user.
            if (auto c = yara::GuardRead(*y, info, resource::kYaraRuleset, {*id}); !c) return std::unexpected(c.error());
            // The history lives in the consumer and not in the store, so without a consumer the
            // query fails instead of answering an empty history.
            auto consumer = y->rebuild.api ? y->rebuild.api->GetYaraRulesetConsumer() : nullptr;
            if (!consumer) return Fail(util::Sprintf("Unable to fetch status history for yara ruleset %d", *id));
            auto status = consumer->GetJobStatus(*id);
            if (!status) return gql::Resolved();  // never built since the start
            return gql::Resolved(StatusJSON(*status));
          });

  yara::BindSources(r, *y);
  yara::BindRulesets(r, *y);
}

}  // namespace tavrin::sensorgraph
