// The Suricata rule checks that store nothing: an uploaded rule file, one
// rule, an option list, modifiers, and rules after modifiers.
#include <map>

#include "lib/fileapi/fileapi.h"
#include "lib/httputil/httputil.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "updater/suricata/json.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/parser.h"
#include "web/multipart.h"

namespace tavrin::sensorapi::app {

namespace audit = security::audit;
namespace rs = updater::suricata;

namespace {

// The answer for a checked rule file. RuleCount equals EnabledRuleCount plus DisabledRuleCount,
// since each parsed rule adds one to the total and one to exactly one of the two. Rules and errors
// can both be present, because the handler fills the counts and the error texts independently.
struct RuleValidationResponse {
  int64_t RuleCount = 0, ErrorCount = 0, EnabledRuleCount = 0, DisabledRuleCount = 0;
  std::map<std::string, int64_t> DuplicateSIDs;
  std::vector<std::string> Errors;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using R = RuleValidationResponse;
    return vxjson::Fields(Field("ruleCount", &R::RuleCount), Field("errorCount", &R::ErrorCount),
                          Field("enabledRuleCount", &R::EnabledRuleCount),
                          Field("disabledRuleCount", &R::DisabledRuleCount), Field("duplicateSIDs", &R::DuplicateSIDs),
                          Field("errors", &R::Errors, vxjson::NullIfEmpty));
  }
};

// Modifiers are optional so that a null entry in the JSON array keeps its place; the handler turns
// it into a default Modifier.
struct UpdatesRequest {
  std::vector<std::optional<rs::Modifier>> Modifiers;
  std::vector<std::string> Rules;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("modifiers", &UpdatesRequest::Modifiers), Field("rules", &UpdatesRequest::Rules));
  }
};

// Wraps the text as a one-file list so that text from a request body goes through the same
// rs::Parse as an uploaded file. The result can carry rules, an error, or both, so callers test
// the two separately.
rs::ParseResult ParseText(std::string text) {
  std::vector<std::unique_ptr<fileapi::FsFile>> files;
  files.push_back(rs::RuleText("", std::move(text)));
  return rs::Parse(std::move(files));
}

// Answers 200 with the rules as a JSON array in list order. A rule that does not convert is left
// out, so the array can be shorter than the list.
util::Status ReplyRules(webctx::Context& c, const std::vector<rs::RulePtr>& rules) {
  vxjson::JSONArray out = vxjson::JSONArray::New();
  for (const auto& r : rules) {
    auto v = vxjson::ToJSON(*r);
    if (v) out.Append(std::move(*v));
  }
  return replyJSON(c, 200, vxjson::JSONValue(std::move(out)));
}

}  // namespace

// Parse errors do not fail this request: they are reported inside a 200 answer beside the counts.
// A 400 here means that the form or its file could not be read.
util::Status SensorAPI::Impl::validateSuricataRules(webctx::Context& c) {
  // The record builder can be null, so each use tests it first.
  auto* b = audit::RecordBuilderOf(c);
  const std::string name = web::FormValue(c, "name");
  if (b) b->AddFormData("name", name);
  auto file = web::FormFileOf(c, "content");
  if (!file) {
    logctl::Warnf("Did not get a file form value: %v", file.error());
    // RefuseUnreadForm gets the first say on why the file is absent; the plain 400 below is sent
    // only when it returns no answer.
    if (auto refused = web::RefuseUnreadForm(c, file.error())) return *refused;
    return httputil::BadRequest(c, "file content error");
  }
  if (b) b->AddFormData("content", (*file)->filename);
  // The upload is parsed where the form reader left it: a temporary file,
  // read as a stream, or the bytes already held.
  std::shared_ptr<fileapi::Reader> reader;
  // An empty path means the upload is held in memory, so its bytes are read from data instead.
  if (!(*file)->path.empty()) {
    auto f = fileapi::Default()->Open((*file)->path.string());
    if (!f) return httputil::BadRequest(c, "file content open error");
    reader = std::shared_ptr<fileapi::Reader>(std::move(*f));
  } else {
    reader = std::make_shared<fileapi::StringReader>((*file)->data);
  }
  fileapi::FileStat st;
  // The parser is given the "name" form value as the file name, not the upload's own filename,
  // which goes only to the audit record.
  st.FileName = name;
  std::vector<std::unique_ptr<fileapi::FsFile>> files;
  files.push_back(std::make_unique<fileapi::BytesFile>(std::move(st), reader));
  auto parsed = rs::Parse(std::move(files));

  RuleValidationResponse out;
  std::map<std::string, int64_t> sids;
  if (parsed.rules) {
    for (const auto& r : parsed.rules->List) {
      ++out.RuleCount;
      ++(r->Disabled ? out.DisabledRuleCount : out.EnabledRuleCount);
      // Disabled rules are counted here too, so an enabled and a disabled rule with the same SID
      // are duplicates.
      ++sids[std::string(r->SID())];
    }
  }
  // The reported number is the total of rules with that SID, not the surplus: SIDs 10, 10, 10 and
  // 11 give {"10": 3}, and 11 is left out.
  for (const auto& [sid, n] : sids)
    if (n > 1) out.DuplicateSIDs[sid] = n;
  if (parsed.error) {
    // A list of line errors gives one text each.
    if (const auto& list = parsed.error->Causes(); !list.empty()) {
      for (const auto& e : list) out.Errors.push_back(e.Message());
    } else {
      // An error without causes is a single failure, so its own message becomes the one entry.
      out.Errors.push_back(parsed.error->Message());
    }
  }
  // Taken after the list is filled, so it counts the texts in Errors.
  out.ErrorCount = static_cast<int64_t>(out.Errors.size());
  return replyRecord(c, 200, out);
}

// Answers with the first parsed rule only. Rules are tested before the error, so a body that
// yields both a rule and an error gets 200; an error alone gets 400, and neither gets 204.
util::Status SensorAPI::Impl::validateSuricataRule(webctx::Context& c) {
  auto body = c.ReadAllBody();
  if (!body) {
    logctl::Warnf("validating Suricata rule: reading request body: %v", body.error());
    return replyInternal(c);
  }
  auto parsed = ParseText(std::move(*body));
  if (parsed.rules && !parsed.rules->List.empty()) return replyRecord(c, 200, *parsed.rules->List.front());
  if (parsed.error) return httputil::BadRequest(c, parsed.error->Message());
  return c.NoContent(204);
}

// The body goes straight to ParseOptions, without the rule parser, so it must hold the option list
// alone.
util::Status SensorAPI::Impl::validateSuricataRuleOptions(webctx::Context& c) {
  auto body = c.ReadAllBody();
  if (!body) {
    logctl::Warnf("validating Suricata rule options: reading request body: %v", body.error());
    return replyInternal(c);
  }
  auto options = rs::ParseOptions(*body);
  if (!options) return httputil::BadRequest(c, options.error().Message());
  return replyRecord(c, 200, *options);
}

// Checks each modifier by itself, with no rules involved, and does not stop at the first fault.
util::Status SensorAPI::Impl::validateSuricataRuleModifiers(webctx::Context& c) {
  std::vector<std::optional<rs::Modifier>> mods;
  if (auto st = bindJSONBody(c, mods); !st) {
    logctl::Warnf("validating Suricata rule modifiers: binding request: %v", st.error());
    return httputil::BadRequest(c, st.error().Message());
  }
  vxjson::JSONArray out = vxjson::JSONArray::New();
  bool bad = false;
  for (auto& m : mods) {
    // A null entry is validated as a default Modifier rather than skipped, which keeps answer
    // positions equal to request positions.
    rs::Modifier mod = m.value_or(rs::Modifier{});
    auto st = mod.Validate();
    // Once set, this stays set, so a valid modifier after a faulty one does not bring back the
    // 200.
    bad = bad || !st;
    // With three modifiers and a fault in the second, the array is an empty text, the message, an
    // empty text, sent with 400.
    out.Append(vxjson::JSONValue(st ? std::string() : st.error().Message()));
  }
  return replyJSON(c, bad ? 400 : 200, vxjson::JSONValue(std::move(out)));
}

// Shows what the rules become once the modifiers are applied. The changes are made to a list
// parsed for this request, and that list is the answer.
util::Status SensorAPI::Impl::validateSuricataRuleUpdates(webctx::Context& c) {
  UpdatesRequest req;
  if (auto st = bindJSONBody(c, req); !st) {
    logctl::Warnf("validating Suricata rule updates: binding request: %v", st.error());
    return httputil::BadRequest(c, st.error().Message());
  }
  std::string text;
  // The newline goes before each entry but the first, so "a" and "b" become two lines with no
  // trailing newline.
  for (size_t i = 0; i < req.Rules.size(); ++i) text += (i ? "\n" : "") + req.Rules[i];
  auto parsed = ParseText(std::move(text));
  // Unlike the single rule check, an error here refuses the request even if some rules were
  // parsed.
  if (parsed.error) return httputil::BadRequest(c, parsed.error->Message());
  if (!parsed.rules || parsed.rules->List.empty()) return c.NoContent(204);
  // With no modifiers the parsed rules go back as they are, without being categorized.
  if (req.Modifiers.empty()) return ReplyRules(c, parsed.rules->List);
  rs::Rules& rules = *parsed.rules;
  // Runs once, ahead of the loop, so that every modifier is applied to rules already categorized.
  rules.CategorizeRules();
  // Order matters: each modifier works on the list as the earlier ones left it. Each is validated
  // just before it is applied, so a fault in the third ends the request with 400 after two were
  // applied, and their results are dropped with the local list.
  for (auto& m : req.Modifiers) {
    rs::Modifier mod = m.value_or(rs::Modifier{});
    if (auto st = mod.Validate(); !st) return httputil::BadRequest(c, st.error().Message());
    mod.Apply(rules);
  }
  return ReplyRules(c, rules.List);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kSuricataValidateBodies = Bodies().Add({
     {.handler = "validateSuricataRules",
      .replies = {{200, SchemaOf<RuleValidationResponse>}},
      .form = {{"name", false}, {"content"}}},
     // Each modifier's fault, "" for one that holds.
     {"validateSuricataRuleModifiers", SchemaOf<std::vector<std::optional<rs::Modifier>>>,
      {{200, SchemaOf<std::vector<std::string>>}}},
     // No rule in the text: 204.
     {"validateSuricataRuleUpdates", SchemaOf<UpdatesRequest>, {{200, SchemaOf<std::vector<rs::Rule>>}, {204, nullptr}}},
     // The body is the rule's (or the options') text.
     {.handler = "validateSuricataRule",
      .request = SchemaOf<std::string>,
      .replies = {{200, SchemaOf<rs::Rule>}, {204, nullptr}},
      .consumes = "text/plain"},
     {.handler = "validateSuricataRuleOptions",
      .request = SchemaOf<std::string>,
      .replies = {{200, SchemaOf<rs::Options>}},
      .consumes = "text/plain"},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
