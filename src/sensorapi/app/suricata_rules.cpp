// The Suricata rule and modifier routes of one policy: build status, rule
// types, one rule, the rule search, and the single modifiers (list,
// download, add, change, delete), each change handed to the rule updater.
#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/suricata.h"
#include "lib/httputil/httputil.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "updater/manager.h"

namespace tavrin::sensorapi::app {

namespace audit = security::audit;

namespace {

// Each handler follows the same path: it parses the policy ID, checks the caller's tenant against
// the policy, and then reads or changes the store. The check's mode decides what an ID without a
// tenant record gets: the status, single-rule and download routes refuse it, while the type,
// search and list routes answer as for an empty policy. The changing routes let such an ID past
// the check but need readSuricataPolicy to find the policy. A change is validated, stored,
// described in the audit record and then passed on with updateUpdaterPolicy, in that order, so the
// updater is told of stored changes.
constexpr std::string_view kPolicyIDText = "Unable to parse suricata policy ID";
constexpr std::string_view kNoRulesAutomation =
    "rulesAutomation is off: the policy's rule sources and modifier files are not fetched; switch it on to build "
    "its rules from them";

// Entries are optional so that a null in the list can be told from a modifier and refused by
// addSuricataRulesModifiers.
struct ModificationsRequest {
  std::vector<std::optional<domain::SuricataModifier>> Modifications;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("modifications", &ModificationsRequest::Modifications));
  }
};

// Carries plain IDs, not modifiers. An empty list is accepted here, although adding an empty list
// is refused.
struct DeleteModificationsRequest {
  domain::IDList Modifications;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("modifications", &DeleteModificationsRequest::Modifications));
  }
};

// The modifier's rule-language line, without its comment.
std::string ModifierLine(const domain::SuricataModifier& m) {
  // A modifier without a rule-language part gives an empty line instead of dereferencing nothing.
  if (!m.Modifier) return "";
  auto copy = *m.Modifier;
  return copy.String();
}

// Turns a validator's error into a 400 reply that keeps its wording, such as "Invalid modifier:
// missing match key and value".
util::Status Invalid(webctx::Context& c, const util::Error& err) {
  return httputil::BadRequest(c, util::Sprintf("Invalid modifier: %v", err));
}

// An enable or disable modifier has no change; the store keeps an empty one.
void GiveEmptyChange(domain::SuricataModifier& m) {
  // A change that is already set stays as it is. Callers run this after Validate, so validation
  // still sees a missing change as missing.
  if (m.Modifier && !m.Modifier->Change) m.Modifier->Change = updater::suricata::Change{};
}

// How a Suricata policy's rule build stands.
struct suricataStatusReply {
  // getSuricataStatus fills the first three fields by position, so their order here must match its
  // initializer. The two flags are both bool, and swapping them would still compile.
  domain::SuricataErrors errors;
  bool processing = false;
  bool rulesAutomation = false;
  // Set only while rules automation is off. When empty it is left out of the JSON altogether.
  std::string notice;

  template <class R = suricataStatusReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("errors", &R::errors), Field("processing", &R::processing),
                          Field("rulesAutomation", &R::rulesAutomation), Field("notice", &R::notice, vxjson::OmitEmpty));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"errors", "What the last build could not fetch or compile", ""},
                         {"processing", "Whether a build is running", "false"},
                         {"rulesAutomation", "Whether the updater fetches the policy's sources", "true"},
                         {"notice", "Why nothing is built, without rules automation", ""}});
  }
};

// The class types and rule files a policy's rules name, for search forms.
struct suricataRuleTypesReply {
  // getSuricataRulesTypes binds these two by position. They share a type, so swapping them would
  // compile and silently exchange the two lists in the reply.
  std::vector<std::string> classtypes, filenames;

  template <class R = suricataRuleTypesReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("classtypes", &R::classtypes), Field("filenames", &R::filenames));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"classtypes", "The rules' class types", "[\"trojan-activity\"]"},
                         {"filenames", "The rule files", "[\"emerging-malware.rules\"]"}});
  }
};

}  // namespace

// Returns nullopt when the policy was read, otherwise the reply the handler must send back. A
// missing policy gives 404 with the caller's own text, and other store errors give the internal
// error reply. Passing no out makes this a plain existence check, and on failure out is left
// untouched.
std::optional<util::Status> SensorAPI::Impl::readSuricataPolicy(webctx::Context& c, int64_t id,
                                                                std::string_view not_found,
                                                                domain::SuricataPolicy* out) {
  auto p = api.services_.DB->GetSuricataPolicy(id);
  if (p) {
    if (out) *out = std::move(*p);
    return std::nullopt;
  }
  if (p.error().Is(sql::ErrNoRows)) {
    logctl::Warnf("suricata policy %d not found", id);
    return httputil::NotFound(c, not_found);
  }
  logctl::Warnf("retrieving suricata policy %d: %v", id, p.error());
  return replyInternal(c);
}

// Combines three sources: the policy row for the automation flag, the stored errors of the last
// build, and the update manager for whether a build is running now.
util::Status SensorAPI::Impl::getSuricataStatus(webctx::Context& c) {
  int64_t id = 0;
  // The parser writes the refusal into reply and the number into id. Later calls use id, so this
  // has to come first in every handler.
  if (util::Status reply; !parseSuricataPolicyID(c, kPolicyIDText, id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::ReadKnown)) return *refused;
  domain::SuricataPolicy policy;
  // The policy itself is needed here, not just its existence, because RulesAutomation goes into
  // the reply.
  if (auto refused = readSuricataPolicy(c, id, "suricata policy not found", &policy)) return *refused;
  auto errors = api.services_.DB->GetSuricataErrors(id);
  if (!errors) {
    logctl::Warnf("retrieving suricata errors of policy %d: %v", id, errors.error());
    return replyInternal(c);
  }
  bool processing = false;
  // Without an update manager nothing can be asked, and processing stays false. With one, a status
  // value for this policy counts as a running build.
  if (auto* m = api.getUpdateManager()) processing = m->Status(updater::Context(), id).has_value();
  suricataStatusReply out{std::move(*errors), processing, policy.RulesAutomation};
  // Without rules automation the updater fetches none of the policy's
  // sources or modifier files: the status says so, rather than showing an
  // empty, error-free build as if one had run.
  if (!policy.RulesAutomation) out.notice = std::string(kNoRulesAutomation);
  return replyRecord(c, 200, out);
}

// Returns the distinct search choices of a policy. If the policy cannot be read, both lists stay
// empty and the answer is still 200.
util::Status SensorAPI::Impl::getSuricataRulesTypes(webctx::Context& c) {
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, kPolicyIDText, id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::Read)) return *refused;
  suricataRuleTypesReply out;
  // These names refer to the fields of out, so assigning to them below fills the reply directly.
  auto& [classtypes, filenames] = out;
  if (api.services_.DB->GetSuricataPolicy(id)) {
    auto ct = api.services_.DB->GetSuricataRulesClassTypes(id);
    auto fn = api.services_.DB->GetSuricataRulesFilenames(id);
    // Both queries have already run, and their results share one type, so one loop can check them.
    // No rows is not a failure and leaves that list empty, while another error in either query
    // fails the whole request.
    for (auto* r : {&ct, &fn}) {
      if (!*r && !r->error().Is(sql::ErrNoRows)) {
        logctl::Warnf("retrieving suricata rule types of policy %d: %v", id, r->error());
        return replyInternal(c);
      }
    }
    if (ct) classtypes = *ct;
    if (fn) filenames = *fn;
  }
  return replyRecord(c, 200, out);
}

// Loads the rule by its ID alone, then proves that it belongs to the policy in the path by
// searching that policy for the same SID.
util::Status SensorAPI::Impl::getSuricataRule(webctx::Context& c) {
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, kPolicyIDText, id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::ReadKnown)) return *refused;
  auto rule_id = idParam(c, "ruleId");
  if (!rule_id) return httputil::BadRequest(c, "Unable to parse rule ID");
  auto rule = api.services_.DB->GetSuricataRule(*rule_id);
  if (!rule) {
    if (rule.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Rule not found");
    logctl::Warnf("retrieving suricata rule %d: %v", *rule_id, rule.error());
    return replyInternal(c);
  }
  // The rule must be one of this policy's: a rule id of another policy
  // would otherwise let the reader of one policy see any policy's rules.
  vxjson::JSONArray sids;
  // The search expects an array under "sid", even for a single value.
  sids.Append(vxjson::JSONValue(rule->SID));
  // Page 0 with size 0 asks for the matches without paging, so the wanted rule cannot fall on a
  // later page.
  auto same = api.services_.DB->GetSuricataRules(id, 0, 0, vxjson::JSONObject{{"sid", vxjson::JSONValue(sids)}});
  if (!same && !same.error().Is(sql::ErrNoRows)) {
    logctl::Warnf("retrieving suricata rule %d: %v", *rule_id, same.error());
    return replyInternal(c);
  }
  // The SID match is not enough, since two policies can both hold a rule with SID 1. Only an equal
  // rule ID shows that this very rule is the policy's.
  const bool owned = same && std::any_of(same->Items.begin(), same->Items.end(),
                                         [&](const domain::SuricataRule& r) { return r.ID == *rule_id; });
  // The same text as for an unknown rule ID, so the caller cannot tell a rule of another policy
  // from one that does not exist.
  if (!owned) return httputil::NotFound(c, "Rule not found");
  return replyRecord(c, 200, *rule);
}

util::Status SensorAPI::Impl::getSuricataRules(webctx::Context& c) {
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, kPolicyIDText, id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::Read)) return *refused;
  int64_t page_index = 0, page_size = 0;
  // Both pairs have the same type, so one loop parses both parameters and writes through the
  // pointer. An absent or empty parameter keeps its default of 0.
  for (auto [name, target] : {std::pair{"pageIndex", &page_index}, std::pair{"pageSize", &page_size}}) {
    const std::string text = c.QueryParam(name);
    if (text.empty()) continue;
    auto v = scanInt64(text);
    // Writing the number back and comparing accepts only the plain decimal form: "7" passes, while
    // "007" would come back as "7" and is refused.
    if (!v || std::to_string(*v) != text) return httputil::BadRequest(c, "Unable to parse request parameters");
    *target = *v;
  }
  // Starts as an empty object, not an absent one, so a request without searchParams searches with
  // no filter.
  vxjson::JSONObject search = vxjson::JSONObject::New();
  if (const std::string text = c.QueryParam("searchParams"); !text.empty()) {
    // Text that decodes but leaves the object absent is refused as well, since the store needs a
    // real object to read filters from.
    if (!vxjson::Decode(text, search) || search.IsAbsent())
      return httputil::BadRequest(c, "Unable to parse search parameters");
  }
  domain::SuricataRules out;
  if (api.services_.DB->GetSuricataPolicy(id)) {
    // The route counts pages from 0 and the store from 1, so pageIndex=2 asks the store for page
    // 3. A page size of 0 returns all matches as one page.
    auto rules = api.services_.DB->GetSuricataRules(id, page_index + 1, page_size, search);
    if (!rules) {
      // A bad filter is the caller's mistake, so the store's message goes back as a 400. No rows
      // falls through to the empty result, and other errors are logged and answered as internal.
      if (rules.error().Is(domain::ErrInvalidSearchParam)) return httputil::BadRequest(c, rules.error().Message());
      if (!rules.error().Is(sql::ErrNoRows)) {
        logctl::Warnf("searching suricata rules of policy %d: %v", id, rules.error());
        return replyInternal(c);
      }
    } else {
      out = std::move(*rules);
    }
  }
  return replyRecord(c, 200, out);
}

util::Status SensorAPI::Impl::getSuricataRulesModifiers(webctx::Context& c) {
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, kPolicyIDText, id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::Read)) return *refused;
  std::string sid;
  // Asks whether the parameter was sent at all. An absent one leaves sid empty, which lists all
  // modifiers, so a present but empty one is refused rather than silently dropping the filter.
  if (c.QueryParams().contains("match_sid")) {
    sid = c.QueryParam("match_sid");
    if (sid.empty()) return httputil::BadRequest(c, "Empty match_sid param");
  }
  std::vector<domain::SuricataModifier> out;
  if (api.services_.DB->GetSuricataPolicy(id)) {
    auto mods = api.services_.DB->GetSuricataRulesModifiers(id, sid);
    if (!mods && !mods.error().Is(sql::ErrNoRows)) {
      logctl::Warnf("retrieving suricata modifiers of policy %d: %v", id, mods.error());
      return replyInternal(c);
    }
    if (mods) out = std::move(*mods);
  }
  // The reply is a JSON array at the top level, unlike the object replies of the other routes.
  customContext(c).SetContentType(ctx::JSONContentTypeArray());
  return replyRecord(c, 200, out);
}

// Renders the same modifiers as the list route, but as a text attachment. Having none is a 404
// here, where the list route answers with an empty array.
util::Status SensorAPI::Impl::downloadSuricataRulesModifiers(webctx::Context& c) {
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, kPolicyIDText, id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::ReadKnown)) return *refused;
  // No out is passed, as only the policy's existence matters here.
  if (auto refused = readSuricataPolicy(c, id, "Suricata policy not found")) return *refused;
  auto mods = api.services_.DB->GetSuricataRulesModifiers(id, "");
  if (!mods && !mods.error().Is(sql::ErrNoRows)) {
    logctl::Warnf("retrieving suricata modifiers of policy %d: %v", id, mods.error());
    return replyInternal(c);
  }
  if (!mods || mods->empty()) return httputil::NotFound(c, "Modifiers not found");
  // Each modifier takes one line, with its comment on a "#" line above it, for example "# on"
  // followed by "+ sid:1".
  const std::string file = domain::String(*mods);
  c.ResponseHeaders().Set("Content-Disposition", util::Sprintf("attachment; filename=%q", "suricata.mods"));
  // Operator-written comments are served as plain text that no browser
  // sniffs into markup.
  c.ResponseHeaders().Set("X-Content-Type-Options", "nosniff");
  c.ResponseHeaders().Set("Content-Length", std::to_string(file.size()));
  return c.Blob(200, "text/plain; charset=utf-8", file);
}

// The list is added whole or not at all: each entry must pass before the store is called once with
// all of them.
util::Status SensorAPI::Impl::addSuricataRulesModifiers(webctx::Context& c) {
  auto& cc = customContext(c);
  // Set before the first check that can refuse, so the record of a refused request names its
  // action too. The builder can be absent, hence the test at each use.
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SuricataRulesManagementCreate);
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, kPolicyIDText, id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::LenientChange)) return *refused;
  ModificationsRequest req;
  // The body is decoded before the policy is read, so a malformed body is reported even when the
  // policy does not exist. The update and delete handlers do it the other way round.
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  if (auto refused = readSuricataPolicy(c, id, "Suricata policy not found")) return *refused;
  if (req.Modifications.empty()) return httputil::BadRequest(c, "No modifiers to add: the list is empty");
  std::vector<domain::SuricataModifier> mods;
  for (auto& m : req.Modifications) {
    if (!m) return Invalid(c, util::Error("nil Modifier"));
    // Returning from inside the loop leaves the store untouched, even if earlier entries were
    // valid.
    if (auto st = m->Validate(); !st) return Invalid(c, st.error());
    GiveEmptyChange(*m);
    mods.push_back(std::move(*m));
  }
  if (auto st = api.services_.DB->AddSuricataRulesModifications(id, mods, cc.Username()); !st) {
    logctl::Warnf("Failed to add rules modifiers: %v", st.error());
    return replyInternal(c);
  }
  std::string lines;
  // Quotes each line and puts a comma before all but the first, giving "'+ sid:1', '- sid:2'". The
  // entries' comments are left out.
  for (const auto& m : mods) lines += (lines.empty() ? "'" : ", '") + ModifierLine(m) + "'";
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionDescriptionf("added modifier(s): [%s]", lines);
  // The modifiers are already stored, so a failure to tell the updater is only logged and the
  // caller still gets 204.
  if (auto st = updateUpdaterPolicy(id); !st)
    logctl::Warnf("updating updater with suricata policy %d: %v", id, st.error());
  return c.NoContent(204);
}

// Changes one modifier by laying the request over the stored one, validating the result and
// writing it back.
util::Status SensorAPI::Impl::updateSuricataRuleModifiers(webctx::Context& c) {
  auto& cc = customContext(c);
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SuricataRulesManagementUpdate);
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, "Unable to parse policy ID", id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::LenientChange)) return *refused;
  if (auto refused = readSuricataPolicy(c, id, "Suricata policy not found")) return *refused;
  domain::SuricataModifier body;
  if (util::Status reply; !decodeBody(c, body, reply)) return reply;
  // Looks the modifier up by policy and ID together, so the ID must belong to the policy in the
  // path.
  auto stored = api.services_.DB->GetSuricataRuleModifier(id, body.ID);
  if (!stored) {
    if (stored.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Suricata rule modifier not found");
    logctl::Warnf("retrieving suricata rule modifier %d: %v", body.ID, stored.error());
    return replyInternal(c);
  }
  domain::SuricataModifier merged = *stored;
  // The comment is overwritten with whatever the decoded body holds, whereas the modifier is
  // replaced only if the body carries one. A body of just an ID and a comment therefore keeps the
  // rule line.
  merged.Comment = body.Comment;
  if (body.Modifier) merged.Modifier = body.Modifier;
  // Checks the merged result, not the body, because a body without a modifier is valid when the
  // stored one supplies it.
  if (auto st = merged.Validate(); !st) return Invalid(c, st.error());
  GiveEmptyChange(merged);
  merged.UpdatedBy = cc.Username();
  if (auto st = api.services_.DB->UpdateSuricataRuleModifier(merged); !st) {
    logctl::Warnf("updating suricata rule modifier %d: %v", merged.ID, st.error());
    return replyInternal(c);
  }
  // Uses the full text including the comment, since a comment may be the only thing that changed.
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionDescriptionf("updated modifier: '%s'", merged.String());
  if (auto st = updateUpdaterPolicy(id); !st)
    logctl::Warnf("updating updater with suricata policy %d: %v", id, st.error());
  return c.NoContent(204);
}

// Deletes by ID within one policy. An empty list still succeeds, and the audit record then shows
// "[]".
util::Status SensorAPI::Impl::deleteSuricataRuleModifiers(webctx::Context& c) {
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SuricataRulesManagementDelete);
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, kPolicyIDText, id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::LenientChange)) return *refused;
  if (auto refused = readSuricataPolicy(c, id, "Suricata policy not found")) return *refused;
  DeleteModificationsRequest req;
  if (util::Status reply; !decodeBody(c, req, reply)) return reply;
  if (auto st = api.services_.DB->DeleteSuricataRulesModifications(id, req.Modifications); !st) {
    logctl::Warnf("deleting suricata rule modifiers %v: %v", req.Modifications, st.error());
    return replyInternal(c);
  }
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionDescriptionf("deleted modifiers with IDs: %v", req.Modifications);
  if (auto st = updateUpdaterPolicy(id); !st)
    logctl::Warnf("updating updater with suricata policy %d: %v", id, st.error());
  return c.NoContent(204);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kSuricataRulesBodies = Bodies().Add({
     {"getSuricataRule", nullptr, {{200, SchemaOf<domain::SuricataRule>}}},
     {"getSuricataStatus", nullptr, {{200, SchemaOf<suricataStatusReply>}}},
     {"getSuricataRulesTypes", nullptr, {{200, SchemaOf<suricataRuleTypesReply>}}},
     {"getSuricataRules", nullptr, {{200, SchemaOf<domain::SuricataRules>}}},
     {"getSuricataRulesModifiers", nullptr, {{200, SchemaOf<std::vector<domain::SuricataModifier>>}}},
     {"addSuricataRulesModifiers", SchemaOf<ModificationsRequest>, {{204, nullptr}}},
     {"updateSuricataRuleModifiers", SchemaOf<domain::SuricataModifier>, {{204, nullptr}}},
     {"deleteSuricataRuleModifiers", SchemaOf<DeleteModificationsRequest>, {{204, nullptr}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
