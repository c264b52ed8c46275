// The Suricata policy routes: list, read, defaults and parameter metadata,
// create, change, delete one and several, copy; and the hand-over of each
// stored change to the rule updater.
#include <array>

#include "config/blocks.h"
#include "ctx/ctx.h"
#include "domain/defaultmeta.h"
#include "domain/files.h"
#include "domain/queue.h"
#include "domain/repo.h"
#include "domain/suricata.h"
#include "lib/httputil/httputil.h"
#include "lib/sql/sql.h"
#include "lib/httpforwarder/urlrewrite.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/describe.h"
#include "pkg/queue/events.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/updaterloop.h"
#include "sensorapi/tenant_check/tenant_check.h"
#include "updater/manager.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;
namespace audit = security::audit;

namespace {

// Handles the requests on Suricata policies, from the path ID and body to the store, the audit
// record and the rule updater. A change passes the tenant check and the body checks before the
// store is written, and the updater is told only after that write, because it is given what the
// store then holds. A failure of the updater is logged and does not undo or fail the request.
// Policies leave in replies through RedactedPolicy, and the create and update handlers redact the
// audit body before they decode the request. The handlers share the store, queue and configuration
// in the API object's services; the audit builder belongs to the request.
constexpr std::string_view kPolicyKind = "suricata_policy";
// Takes the place of the value only; the header's name stays, so the audit record still shows that
// the header was sent.
constexpr std::string_view kRedacted = "**REDACTED**";

// The CrowdStrike API base URLs a "CRWD" source may name; an empty URL
// takes the first.
constexpr std::array<std::string_view, 4> kCrowdStrikeBaseURLs = {
    "https://api.crowdstrike.com", "https://api.us-2.crowdstrike.com", "https://api.eu-1.crowdstrike.com",
    "https://api.laggar.gcw.crowdstrike.com"};

// Tells whether the request was matched to the sharing action; the tenant checks on changes take
// this as their flag for shared policies.
bool SharedFlag(const webctx::Context& c) { return matchedAction(c) == "edit_suricata_policies_shared"; }

// A header name in its canonical form: the first letter and every letter
// after a hyphen upper case, the others lower case.
std::string CanonicalHeader(std::string_view name) {
  // For example "clientSecret" becomes "Clientsecret" and "x-vantrel-source-type" becomes
  // "X-Vantrel-Source-Type".
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    // toupper and tolower are undefined for negative values, which a plain char may hold for bytes
    // above 127.
    const auto u = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Set after the character is written, so a hyphen acts on the next letter; the initial true
    // does the same for the first one.
    upper = ch == '-';
  }
  return out;
}

// The body of the request with every secret header value of its sources
// replaced by the marker, for the audit record.
void RedactAuditBody(webctx::Context& c) {
  auto* b = audit::RecordBuilderOf(c);
  // A request without a builder, or whose recorded body is missing, no object or without a source
  // list, keeps its record as it is.
  if (!b || !b->record().Action.Body) return;
  const auto* body = b->record().Action.Body->object_if();
  if (!body) return;
  const auto* sources = body->Find("sources");
  if (!sources || !sources->array_if()) return;
  // The changes go into copies, since the pointers above reach into the recorded body; that body
  // has to stay in place until the last line replaces it.
  vxjson::JSONObject copy = body->Copy();
  vxjson::JSONArray list;
  for (const auto& source : *sources->array_if()) {
    const auto* s = source.object_if();
    const auto* headers = s ? s->Find("headers") : nullptr;
    // A source without a headers object goes over unchanged, so the recorded list keeps its length
    // and order.
    if (!headers || !headers->object_if()) {
      list.Append(source);
      continue;
    }
    vxjson::JSONObject h = headers->object_if()->Copy();
    // Walks the original headers while writing to the copy, so Set cannot disturb the iteration. A
    // header's value is a list, hence the marker in an array: ["a", "b"] becomes ["**REDACTED**"].
    for (const auto& [name, value] : *headers->object_if())
      if (domain::IsSecretSourceHeader(name)) h.Set(name, vxjson::JSONValue(vxjson::JSONArray{vxjson::JSONValue(std::string(kRedacted))}));
    vxjson::JSONObject sc = s->Copy();
    sc.Set("headers", vxjson::JSONValue(std::move(h)));
    list.Append(vxjson::JSONValue(std::move(sc)));
  }
  copy.Set("sources", vxjson::JSONValue(std::move(list)));
  b->RequestBodyObj(std::move(copy));
}

// The text is passed as an argument and not as the format, because it may hold a policy name with
// a percent sign in it. Without an audit builder this does nothing.
void Describe(webctx::Context& c, const std::string& text) {
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionDescriptionf("%s", text);
}

// The refusal of a name another Suricata policy has (names are unique in
// any letter case).
std::string SuricataNameTaken(const std::string& name) {
  return util::Sprintf("A Suricata policy with name %s already exists", name);
}

// The policy as replies show it: secret header values redacted.
domain::SuricataPolicy RedactedPolicy(domain::SuricataPolicy p) {
  // The policy is taken by value, so the caller's copy keeps its headers unless it was moved in;
  // the handlers move it only when they are done with it.
  for (auto& s : p.Sources) s = s.Redacted();
  return p;
}

// A stored Suricata policy as it is read: the record, its rule files by
// name (left out when they could not be read) and whether a sensor policy
// uses it (null when that could not be read).
struct suricataPolicyReply {
  domain::SuricataPolicy policy;
  std::optional<std::map<std::string, domain::FileInfo>> fileInfo;
  std::optional<bool> inUse;

  template <class R = suricataPolicyReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    // Inline puts the policy's own fields at the top level, beside fileInfo and inUse, so a client
    // finds "name" directly in the reply. inUse has no OmitEmpty and is therefore present even
    // when unknown.
    return vxjson::Fields(Field("policy", &R::policy, vxjson::Inline),
                          Field("fileInfo", &R::fileInfo, vxjson::OmitEmpty), Field("inUse", &R::inUse));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"fileInfo", "The policy's built rule files by name", ""},
                         {"inUse", "Whether a sensor policy uses it", "true"}});
  }
};

}  // namespace

// On true, id is set and reply untouched; on false, reply holds the 400 answer the caller must
// return, and id keeps its old value. The text goes to the client, while the rejected ID goes only
// to the log.
bool SensorAPI::Impl::parseSuricataPolicyID(webctx::Context& c, std::string_view text, int64_t& id,
                                            util::Status& reply) {
  auto v = idParam(c);
  if (!v) {
    logctl::Warnf("Failed to parse Suricata policy ID: %v", util::Error(util::Sprintf("invalid id %q", c.Param("id"))));
    reply = httputil::BadRequest(c, text);
    return false;
  }
  id = *v;
  return true;
}

// Returns nothing when the request may go on; otherwise the refusal has been written as the reply,
// and the caller has to return it at once.
std::optional<util::Status> SensorAPI::Impl::checkSuricataPolicyTenant(webctx::Context& c, int64_t id,
                                                                       SuricataCheck form) {
  // The form is split into two independent flags. Read sets both, ReadKnown only read,
  // LenientChange only missing_allowed, and any other form, such as Change, neither. With
  // missing_allowed an unknown ID gets past this check, and the handler's own store call decides
  // the answer.
  const bool read = form == SuricataCheck::Read || form == SuricataCheck::ReadKnown;
  const bool missing_allowed = form == SuricataCheck::Read || form == SuricataCheck::LenientChange;
  // The sharing flag matters only to changes, so reads pass false whatever action was matched.
  auto v = tc::checkResourceTenantID(customContext(c), *api.services_.DB, read ? false : SharedFlag(c),
                                     kPolicyKind, std::to_string(id), read, missing_allowed);
  if (v.error) return replyHTTPError(c, *v.error);
  return std::nullopt;
}

// Brings the updater in line with the stored policy. It reads the policy back from the store by
// ID, so it must run after the write; called earlier it would hand over the old state.
util::Status SensorAPI::Impl::updateUpdaterPolicy(int64_t id) {
  auto policy = api.services_.DB->GetSuricataUpdaterPolicyFromID(id);
  if (!policy) return util::Fail(policy.error());
  // The manager can be null; that is reported as a failure, which the callers log while their
  // request still succeeds.
  auto* m = api.getUpdateManager();
  if (!m) return util::Fail("update manager not initialized");
  // A policy that yields sources is set, with the server's interval where it has none of its own.
  // One without sources is removed, so switching the sources off also ends what the updater did
  // for it.
  if (!(*policy)->Sources.empty()) return m->Set(WithDefaultInterval(*policy, api.updater_->DefaultInterval()));
  return m->Remove(id);
}

// Stops at the first source that fails; the error names the source, its URL or the header at fault
// and ends up in the client's 400 reply.
util::Status SensorAPI::Impl::validateSuricataSources(std::vector<domain::SuricataSource>& sources) {
  const auto& cfg = *api.services_.Config;
  for (auto& s : sources) {
    std::string hash, file_name;
    // Only a file source with a positive file ID is looked up. Otherwise hash and file name stay
    // empty, and Validate has to judge the source without them.
    if (s.EntityType == domain::kSourceFile && s.FileID.value_or(0) > 0) {
      auto info = api.services_.DB->GetFileInfo(*s.FileID);
      if (!info) return util::Fail(util::Errorf("retrieving source %q file info: %w", s.Name, info.error()));
      hash = info->Hash;
      file_name = info->Name;
    }
    if (auto st = s.Validate(cfg.BaseSuricataSourceDir, hash, file_name); !st)
      return util::Fail(util::Errorf("validating source %q: %w", s.Name, st.error()));
    // From here on only enabled sources are checked, so an unfinished source can be stored as long
    // as it is disabled.
    if (s.EntityType == domain::kSourceURL && s.Enabled) {
      auto u = httpforwarder::BaseLocationURL::Parse(s.URL);
      if (!u) return util::Fail(util::Errorf("failed to parse the URL %s => %w", s.URL, u.error()));
      // A text can parse and still be relative: "rules" has neither a scheme nor a leading slash
      // and is refused, while "/rules" gets through.
      if (u->scheme.empty() && !u->path.starts_with("/"))
        return util::Fail(util::Errorf("failed to parse the URL %s => %w", s.URL,
                                       util::Error("not an absolute URL or path")));
    }
    if (s.EntityType == domain::kSourceCrowdStrike && s.Enabled) {
      // The search uses the canonical form, so a header stored as "Clientsecret" is found and one
      // stored as "clientSecret" is not. The error still shows the spelling listed here.
      for (std::string_view name : {"x-vantrel-source-type", "clientID", "clientSecret"}) {
        auto it = s.Headers.find(CanonicalHeader(name));
        // The order matters: front may be called only once the list is known to have an element. A
        // header whose first value is empty counts as missing.
        if (it == s.Headers.end() || it->second.empty() || it->second.front().empty())
          return util::Fail(util::Sprintf("missing required header: '%s'", name));
      }
    }
  }
  return util::Ok();
}

// Makes the text of a 409 reply. The policy's name is a courtesy: when it cannot be found, the
// text falls back to the ID alone and the conflict is still reported.
std::string SensorAPI::Impl::handleSuricataPolicyConflict(const domain::ResourceInUseError& err) {
  const auto id = scanInt64(err.ResourceID);
  // The number must print back to the same text. An ID of "07" that scans as 7 prints as "7",
  // differs, and is not looked up.
  if (!id || std::to_string(*id) != err.ResourceID) {
    logctl::Debugf("unable to parse suricata policy id %s: %v", err.ResourceID, util::Error("not a decimal integer"));
  } else if (auto p = api.services_.DB->GetSuricataPolicy(*id); !p) {
    logctl::Debugf("unable to get suricata policy in conflict %d: %v", *id, p.error());
  } else {
    return util::Sprintf("suricata policy %q (%s) in use, please disassociate before removing", p->Name,
                         err.ResourceID);
  }
  // Reached from both logged branches above.
  return util::Sprintf("suricata policy %s in use, please disassociate before removing", err.ResourceID);
}

// Returns the refusal, or nothing when the policy may be stored. It can also change the policy by
// filling in an empty CrowdStrike URL, so it must run before the store call. The create flag only
// selects the wording of one error.
std::optional<util::Status> SensorAPI::Impl::checkSuricataPolicyBody(webctx::Context& c, domain::SuricataPolicy& p,
                                                                     bool create) {
  const auto& cfg = *api.services_.Config;
  // This check comes before the field rules and so decides which text a client sees: an empty name
  // is refused here as blank, while a name of three spaces gets past and is refused by
  // validRequest.
  if (auto st = p.Validate(domain::SuricataPolicyMetadata().get()); !st) {
    logctl::Warnf("validating suricata policy: %v", st.error());
    return httputil::BadRequest(c, util::Sprintf("Invalid suricata policy: %v", st.error()));
  }
  if (util::Status reply; !validRequest(c, p, reply)) return reply;
  for (auto& f : p.ModifierFiles) {
    // The client is told only the file's name; the reason goes to the log.
    if (auto st = f.Validate(cfg.BaseSuricataConfigFileDir); !st) {
      logctl::Warnf("validating modifier file %q: %v", f.Name, st.error());
      return httputil::BadRequest(c, util::Sprintf("Invalid modifier file %q", f.Name));
    }
  }
  // Comes before the source checks, so that they see the URL that will be stored. Unlike the URL
  // and header checks there, this one holds for disabled sources too.
  for (auto& s : p.Sources) {
    if (s.EntityType != domain::kSourceCrowdStrike) continue;
    if (s.URL.empty()) {
      s.URL = std::string(kCrowdStrikeBaseURLs.front());
      continue;
    }
    // The whole text has to match, so even a trailing slash after a listed URL is refused.
    if (std::find(kCrowdStrikeBaseURLs.begin(), kCrowdStrikeBaseURLs.end(), s.URL) == kCrowdStrikeBaseURLs.end()) {
      const util::Error err("invalid CrowdStrike region");
      logctl::Warnf("validating suricata sources: %v", err);
      // Creation has no colon before the reason, a change has one; clients see the two texts
      // exactly so.
      return httputil::BadRequest(c, util::Sprintf(create ? "Invalid CrowdStrike source %v" : "Invalid suricata source: %v", err));
    }
  }
  if (auto st = validateSuricataSources(p.Sources); !st) {
    logctl::Warnf("validating suricata sources: %v", st.error());
    return httputil::BadRequest(c, util::Sprintf("Invalid suricata source: %v", st.error()));
  }
  return std::nullopt;
}

// Builds the reply for one policy, for both the single read and the list. Each of the two extra
// lookups may fail by itself: the failure is logged, its field stays unset and the rest is still
// sent.
vxjson::JSONValue SensorAPI::Impl::suricataPolicyResponse(const domain::SuricataPolicy& p) {
  auto& db = *api.services_.DB;
  suricataPolicyReply reply{.policy = RedactedPolicy(p)};
  if (auto info = db.GetSuricataPolicyFileInfo(p.ID); !info)
    logctl::Warnf("Could not load file information for Suricata policy %d => %v", p.ID, info.error());
  else
    reply.fileInfo = std::move(*info);
  if (auto used = db.SuricataPolicyInUse(p.ID); !used)
    logctl::Warnf("could not load sensor usage for Suricata policy %d => %v", p.ID, used.error());
  else
    reply.inUse = *used;
  auto encoded = vxjson::ToJSON(reply);
  if (!encoded) {
    logctl::Warnf("Could not encode Suricata policy %d => %v", p.ID, encoded.error());
    // An empty object keeps the list going: one policy that cannot be encoded does not cost the
    // client the others.
    return vxjson::JSONValue(vxjson::JSONObject::New());
  }
  return std::move(*encoded);
}

util::Status SensorAPI::Impl::getSuricataPolicies(webctx::Context& c) {
  auto& cc = customContext(c);
  auto policies = api.services_.DB->GetSuricataPolicies(cc.GetSessionTenantID());
  if (!policies) {
    logctl::Warnf("Failed to load Suricata policies %v", policies.error());
    return replyInternal(c);
  }
  vxjson::JSONArray out;
  // Each policy costs two more store lookups, one for its files and one for its use, so the time
  // grows with the length of the list.
  for (const auto& p : *policies) out.Append(suricataPolicyResponse(p));
  // Set before the reply is written, as headers cannot follow the body.
  cc.SetContentType(ctx::JSONContentTypeArray());
  return replyJSON(c, 200, vxjson::JSONValue(std::move(out)));
}

util::Status SensorAPI::Impl::getSuricataPolicy(webctx::Context& c) {
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, "Unable to parse Suricata policy ID", id, reply)) return reply;
  // The Read form lets an unknown ID through, so that the next step can answer with its own "not
  // found" text.
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::Read)) return *refused;
  domain::SuricataPolicy p;
  if (auto refused = readSuricataPolicy(c, id, "Suricata policy not found", &p)) return *refused;
  return replyJSON(c, 200, suricataPolicyResponse(p));
}

// Copies the defaults field by field into a fresh policy. Name, ID and tenant are not among them
// and stay as a new policy has them; the store is not touched.
util::Status SensorAPI::Impl::getSuricataPolicyDefaults(webctx::Context& c) {
  const auto& d = domain::DefaultSuricataPolicySettings();
  domain::SuricataPolicy p;
  p.HomeNet = d.HomeNet;
  p.ModifierFiles = d.ModifierFiles;
  p.UseModifierFiles = d.UseModifierFiles;
  p.Sources = d.Sources;
  p.RulesAutomation = d.RulesAutomation;
  p.Config = d.Config;
  // The defaults hold the settings as a JSON object, the policy as text, so they are encoded once
  // here.
  auto settings = vxjson::Encode(vxjson::JSONValue(d.Settings));
  if (!settings) {
    logctl::Warnf("serializing suricata policy default settings %v => %v", vxjson::MustEncode(vxjson::JSONValue(d.Settings)),
                  settings.error());
    return replyInternal(c);
  }
  p.Settings.text = *settings;
  return replyRecord(c, 200, RedactedPolicy(std::move(p)));
}

util::Status SensorAPI::Impl::getSuricataPolicyMetadata(webctx::Context& c) {
  const auto& md = domain::SuricataPolicyMetadata();
  // The metadata is a pointer that can be null, and must be tested before Encode is called on it.
  if (!md) return replyInternal(c);
  auto text = md->Encode();
  vxjson::JSONValue v;
  // Encoded to text and decoded again, so that the reply carries the JSON itself and not a string
  // with JSON in it. The log tells the two failures apart: "not JSON" means that the encoding
  // worked and the decoding did not.
  if (!text || !vxjson::Decode(*text, v)) {
    logctl::Warnf("serializing suricata policy metadata: %v", text ? util::Error("not JSON") : text.error());
    return replyInternal(c);
  }
  return replyJSON(c, 200, v);
}

util::Status SensorAPI::Impl::createSuricataPolicy(webctx::Context& c) {
  auto& cc = customContext(c);
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SuricataPolicyCreate);
  // Has to precede decodeBody and the checks, whose refusals return early; a rejected body is then
  // recorded redacted as well.
  RedactAuditBody(c);
  domain::SuricataPolicy p;
  if (util::Status reply; !decodeBody(c, p, reply)) return reply;
  // A tenant named in the body must pass the check for new records; without one the policy goes to
  // the session's tenant.
  if (p.TenantID) {
    if (auto refused = tc::checkCreatedTenantID(cc, *p.TenantID, SharedFlag(c))) return replyHTTPError(c, *refused);
  } else {
    p.TenantID = cc.GetSessionTenantID();
  }
  if (auto refused = checkSuricataPolicyBody(c, p, true)) return *refused;
  p.CreatedAt = p.UpdatedAt = std::chrono::system_clock::now();
  p.CreatedBy = p.UpdatedBy = cc.Username();
  // The store puts the new ID into the policy; the description, the hand-over to the updater and
  // the reply all use it. A conflict means that the name is taken and gives 409, other failures
  // are internal errors.
  if (auto st = api.services_.DB->AddSuricataPolicy(p); !st) {
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, SuricataNameTaken(p.Name));
    logctl::Errorf("creating Suricata policy %s: %v", p.Name, st.error());
    return replyInternal(c);
  }
  Describe(c, util::Sprintf("Added suricata policy: %d - %s", p.ID, p.Name));
  // The policy is stored by now, so a failing updater is only logged and the client still gets its
  // 200.
  if (auto st = updateUpdaterPolicy(p.ID); !st)
    logctl::Warnf("updating updater with suricata policy %d: %v", p.ID, st.error());
  return replyRecord(c, 200, RedactedPolicy(std::move(p)));
}

util::Status SensorAPI::Impl::updateSuricataPolicy(webctx::Context& c) {
  auto& cc = customContext(c);
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SuricataPolicyUpdate);
  RedactAuditBody(c);
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, "Unable to parse Suricata policy ID", id, reply)) return reply;
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::Change)) return *refused;
  domain::SuricataPolicy p;
  if (auto refused = readSuricataPolicy(c, id, "Suricata policy not found", &p)) return *refused;
  // Decoded over the policy just read, so fields missing from the body keep their stored values:
  // {"description": "x"} changes the description alone. Reading has to come first, or a partial
  // body would clear the rest.
  if (util::Status reply; !decodeBody(c, p, reply)) return reply;
  // The body may carry an "id" too; the one in the path, whose tenant was checked, wins.
  p.ID = id;
  // Checked after decoding, since the body may have moved the policy to another tenant; the
  // earlier check covered only the stored one.
  if (p.TenantID)
    if (auto refused = tc::checkUpdatedTenantID(cc, *p.TenantID, SharedFlag(c))) return replyHTTPError(c, *refused);
  if (auto refused = checkSuricataPolicyBody(c, p, false)) return *refused;
  p.UpdatedBy = cc.Username();
  if (auto st = api.services_.DB->UpdateSuricataPolicy(p); !st) {
    if (st.error().Is(domain::ErrConflict)) return httputil::Conflict(c, SuricataNameTaken(p.Name));
    logctl::Errorf("updating Suricata policy %s: %v", p.Name, st.error());
    return replyInternal(c);
  }
  // These are the sensor policies built on this one; their IDs go into the update event below.
  auto related = api.services_.DB->GetPolicyIDsFromSuricataPolicy(id);
  if (!related) {
    logctl::Errorf("updating Suricata policy %s, fetching related policies: %v", p.Name, related.error());
    return replyInternal(c);
  }
  Describe(c, util::Sprintf("Updated Suricata policy %d: %s", id, p.Name));
  if (auto st = updateUpdaterPolicy(id); !st)
    logctl::Warnf("updating updater with suricata policy %d: %v", id, st.error());
  // Without related policies there is nothing to announce, and a missing queue does no harm.
  if (!related->empty()) {
    // Starts as a failure, which stands when there is no queue and is replaced by the result of
    // Publish otherwise. One event carries all related IDs.
    util::Status st = util::Fail("no job queue");
    if (auto* q = api.services_.Queue) {
      auto event = pkg::queue::NewPolicyUpdateEvent(std::vector<int64_t>(related->begin(), related->end()), cc);
      st = q->Publish(*event, true);
    }
    if (!st) {
      logctl::Errorf("syncing updating Suricata policy event %s: %v", p.Name, st.error());
      return replyInternal(c);
    }
  }
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::deleteSuricataPolicy(webctx::Context& c) {
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SuricataPolicyDelete);
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, "Unable to parse Suricata policy ID", id, reply)) return reply;
  // The lenient form lets an unknown ID through, so deleting a policy that is already gone can end
  // in 204 as well.
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::LenientChange)) return *refused;
  if (auto st = api.services_.DB->DeleteSuricataPolicy(id); !st) {
    if (const auto* in_use = st.error().As<domain::ResourceInUseError>())
      return httputil::Conflict(c, handleSuricataPolicyConflict(*in_use));
    logctl::Errorf("deleting Suricata policy %d: %v", id, st.error());
    return replyInternal(c);
  }
  Describe(c, util::Sprintf("Deleted Suricata policy: %d", id));
  // Only after the store has deleted the policy: one refused as in use must stay with the updater.
  removeFromUpdater(id);
  return c.NoContent(204);
}

// Has no result to return, because the policy is already deleted when it is called. A missing
// manager and a failing removal both end as a warning in the log.
void SensorAPI::Impl::removeFromUpdater(int64_t id) {
  auto* m = api.getUpdateManager();
  util::Status st = m ? m->Remove(id) : util::Fail("update manager not initialized");
  if (!st) logctl::Warnf("removing suricata policy %d from the updater: %v", id, st.error());
}

util::Status SensorAPI::Impl::deleteSuricataPolicies(webctx::Context& c) {
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SuricataPolicyGroupDelete);
  domain::IDList ids;
  if (util::Status reply; !decodeBody(c, ids, reply)) return reply;
  // Every ID is checked before the single store call, so one refused policy stops the request with
  // nothing deleted. An empty list passes and ends in 204.
  for (int64_t id : ids)
    if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::LenientChange)) return *refused;
  if (auto st = api.services_.DB->DeleteSuricataPolicies(ids); !st) {
    if (const auto* in_use = st.error().As<domain::ResourceInUseError>())
      return httputil::Conflict(c, handleSuricataPolicyConflict(*in_use));
    logctl::Warnf("could not delete suricata policies %v => %v", ids, st.error());
    return replyInternal(c);
  }
  Describe(c, util::Sprintf("Deleted Suricata policies: %v", ids));
  // The updater would otherwise keep fetching the sources (with their
  // credentials) of policies that no longer exist.
  for (int64_t id : ids) removeFromUpdater(id);
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::copySuricataPolicy(webctx::Context& c) {
  auto& cc = customContext(c);
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::SuricataPolicyCreate);
  int64_t id = 0;
  if (util::Status reply; !parseSuricataPolicyID(c, "Unable to parse Suricata policy ID", id, reply)) return reply;
  // A copy needs the right to change the source, not just to read it. An unknown source gets past
  // here and is answered by the store's ErrNoRows below.
  if (auto refused = checkSuricataPolicyTenant(c, id, SuricataCheck::LenientChange)) return *refused;
  domain::CopySuricataPolicyParams params;
  // A failure to bind is only logged: a copy may be asked for without a body, and the parameters
  // then keep their initial values and go on to the checks.
  if (auto st = bindJSONBody(c, params); !st)
    logctl::Warnf("Failed to deserialize Suricata policy request data when attempting to copy: %v", st.error());
  if (util::Status reply; !validRequest(c, params, reply)) return reply;
  if (params.TenantID) {
    if (auto refused = tc::checkUpdatedTenantID(cc, *params.TenantID, SharedFlag(c)))
      return replyHTTPError(c, *refused);
  } else {
    params.TenantID = cc.GetSessionTenantID();
  }
  auto copy = api.services_.DB->CopySuricataPolicy(id, params, cc.Username());
  if (!copy) {
    if (copy.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Suricata Policy not found");
    if (copy.error().Is(domain::ErrConflict)) {
      std::string name = params.Name;
      // Works out the name the store tried, for the message: without one in the request, a copy of
      // "ET" is called "ET-copy". If the source cannot be read, the name stays empty.
      if (name.empty())
        if (auto source = api.services_.DB->GetSuricataPolicy(id)) name = source->Name + "-copy";
      return httputil::Conflict(c, SuricataNameTaken(name));
    }
    logctl::Errorf("failed to clone suricata policy %d: %v", id, copy.error());
    return replyInternal(c);
  }
  // The copy is a policy of its own: described, and built by the updater
  // like any created one.
  Describe(c, util::Sprintf("Copied suricata policy %d to %d - %s", id, copy->ID, copy->Name));
  if (auto st = updateUpdaterPolicy(copy->ID); !st)
    logctl::Warnf("updating updater with suricata policy %d: %v", copy->ID, st.error());
  return replyRecord(c, 200, RedactedPolicy(std::move(*copy)));
}

namespace {

// The reply of GET "/suricata/defaults" as the API document shows it: the
// template a new policy starts from, whose name is still empty, so the
// rules of a stored policy do not hold for it.
struct suricataPolicyDefaults : domain::SuricataPolicy {
  // Hides the inherited rules: a lookup on this type finds the empty list first.
  static constexpr std::tuple<> ValidationRules() { return {}; }
};

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kSuricataPolicyBodies = Bodies().Add({
     {"createSuricataPolicy", SchemaOf<domain::SuricataPolicy>, {{200, SchemaOf<domain::SuricataPolicy>}}},
     // None: null.
     {"getSuricataPolicies", nullptr, {{200, SchemaOf<std::optional<std::vector<suricataPolicyReply>>>}}},
     {"getSuricataPolicy", nullptr, {{200, SchemaOf<suricataPolicyReply>}}},
     {"deleteSuricataPolicy", nullptr, {{204, nullptr}}},
     // The parameter metadata has a form of its own, a list of parameters.
     {"getSuricataPolicyMetadata", nullptr, {{200, SchemaOf<vxjson::JSONValue>}}},
     {"updateSuricataPolicy", SchemaOf<domain::SuricataPolicy>, {{204, nullptr}}},
     {"deleteSuricataPolicies", SchemaOf<domain::IDList>, {{204, nullptr}}},
     {"copySuricataPolicy", SchemaOf<domain::CopySuricataPolicyParams>, {{200, SchemaOf<domain::SuricataPolicy>}}},
     {"getSuricataPolicyDefaults", nullptr, {{200, SchemaOf<suricataPolicyDefaults>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
