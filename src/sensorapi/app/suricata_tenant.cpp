// Suricata VLAN tenants: read one, list a sensor policy's, create, change
// and delete (one or many), and check a VLAN list without storing it. A
// change reaches the sensors by applying every sensor policy it touches.
#include <algorithm>
#include <chrono>
#include <exception>

#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "domain/tenant.h"
#include "lib/httputil/httputil.h"
#include "lib/sql/sql.h"
#include "lib/util/text.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;
using security::audit::ActionType;

namespace {

constexpr std::string_view kTenantNotFound = "Suricata tenant not found";

// The body of the VLAN check: the list as its JSON text.
struct vlanSelector {
  domain::RawJSON VLAN;

  template <class S = vlanSelector>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("vlan", &S::VLAN));
  }
};

// "err" is null when the list is valid.
struct validateResponse {
  bool IsValid = false;
  std::optional<std::string> Err;

  template <class R = validateResponse>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("isValid", &R::IsValid), Field("err", &R::Err));
  }
};

bool IsMissingTenant(const util::Error& err) { return err.Is(sql::ErrNoRows) || err.Is(domain::ErrNotFound); }

// The path's ":id" as a tenant id, or false after the reply 400.
bool TenantIDParam(webctx::Context& c, int64_t& id, util::Status& reply) {
  auto v = idParam(c);
  if (!v) {
    logctl::Warnf("Failed to parse Suricata tenant ID: %v", util::Error(util::Sprintf("invalid id %q", c.Param("id"))));
    reply = httputil::BadRequest(c, "Unable to parse Suricata tenant ID");
    return false;
  }
  id = *v;
  return true;
}

// A loader switch of the query: absent or empty asks for nothing; any other
// value must be one of the strict boolean spellings, else false after the
// reply 400 "Invalid <name> value".
bool AddLoader(webctx::Context& c, std::string_view name, domain::Loader loader, std::vector<domain::Loader>& loaders,
               util::Status& reply) {
  const std::string q = c.QueryParam(name);
  if (q.empty()) return true;
  auto on = util::ParseBool(q);
  if (!on) {
    logctl::Warnf("Invalid %s value %q: %v", name, q, on.error());
    reply = httputil::BadRequest(c, util::Sprintf("Invalid %s value", name));
    return false;
  }
  if (*on) loaders.push_back(loader);
  return true;
}

// The three forms of the tenant check a tenant's references go through.
enum class CheckForm {
  Read,           // "shared" passes; no tenant record: 404
  Change,         // "shared" only with the sharing action; no tenant record: 404
  LenientChange,  // as Change, but no tenant record passes
};

class TenantChecks {
 public:
  TenantChecks(webctx::Context& c, domain::DBRepo& db)
      : cc_(customContext(c)), db_(db), shared_(matchedAction(c) == "edit_policies_shared") {}

  std::optional<webctx::HTTPError> SensorPolicy(int64_t id, CheckForm form) const {
    return Check("policy", id, form);
  }
  std::optional<webctx::HTTPError> SuricataPolicy(int64_t id) const { return Check("suricata_policy", id, CheckForm::Read); }
  // The sensor policy in the form, then the Suricata policy.
  std::optional<webctx::HTTPError> Both(const domain::SuricataTenant& t, CheckForm form) const {
    if (auto refused = SensorPolicy(t.PolicyID, form)) return refused;
    return SuricataPolicy(t.SuricataPolicyID);
  }

 private:
  std::optional<webctx::HTTPError> Check(std::string_view kind, int64_t id, CheckForm form) const {
    auto v = tc::checkResourceTenantID(cc_, db_, shared_, kind, std::to_string(id), form == CheckForm::Read,
                                       form == CheckForm::LenientChange);
    return v.error;
  }

  ctx::CustomContext& cc_;
  domain::DBRepo& db_;
  bool shared_;
};

// The tenant of the id, or none after the reply: 404 "Suricata tenant not
// found" when there is none, else 500 with the cause logged as `failure`
// (the id and the error).
std::optional<domain::SuricataTenant> FindTenant(webctx::Context& c, domain::DBRepo& db, int64_t id,
                                                 const std::vector<domain::Loader>& loaders, std::string_view failure,
                                                 util::Status& reply) {
  auto tenant = db.GetSuricataTenant(id, loaders);
  if (tenant) return std::move(*tenant);
  if (IsMissingTenant(tenant.error())) {
    logctl::Warnf("suricata tenant %d not found", id);
    reply = httputil::NotFound(c, kTenantNotFound);
  } else {
    logctl::Warnf("%s", util::Sprintf(failure, id, tenant.error()));
    reply = replyInternal(c);
  }
  return std::nullopt;
}

security::audit::RecordBuilder* TenantAudit(webctx::Context& c, ActionType type) {
  auto* b = security::audit::RecordBuilderOf(c);
  if (b) b->ActionType(type);
  return b;
}

// A VLAN list the store would refuse is the client's fault: 400 with the
// check's text, before anything is stored.
bool ValidVLAN(webctx::Context& c, const domain::SuricataTenant& t, std::string_view doing, util::Status& reply) {
  auto st = t.Validate();
  if (st) return true;
  logctl::Warnf("%s Suricata tenant %s: %v", doing, t.Name, st.error());
  reply = httputil::BadRequest(c, st.error().Message());
  return false;
}

}  // namespace

void SensorAPI::Impl::applyTenantPolicies(const apidclient::RemoteUserContext& user,
                                          const std::vector<int64_t>& policy_ids) {
  std::vector<int64_t> applied;
  for (int64_t id : policy_ids) {
    if (std::find(applied.begin(), applied.end(), id) != applied.end()) continue;
    applied.push_back(id);
    auto* manager = api.services_.ConfigManager;
    if (!manager) {
      logctl::Debugf("No configuration manager: sensor policy %d gets its tenants with its next apply", id);
      continue;
    }
    // The change is stored: whatever the apply does, the reply stays.
    try {
      if (auto st = manager->ApplyConfigurationToPolicy(user, id); !st)
        logctl::Warnf("Failed to apply tenant configuration to policy %d: %v", id, st.error());
    } catch (const std::exception& e) {
      logctl::Warnf("Failed to apply tenant configuration to policy %d: %v", id, e.what());
    }
  }
}

util::Status SensorAPI::Impl::getSuricataTenant(webctx::Context& c) {
  auto& db = *api.services_.DB;
  int64_t id = 0;
  if (util::Status reply; !TenantIDParam(c, id, reply)) return reply;
  std::vector<domain::Loader> loaders;
  if (util::Status reply; !AddLoader(c, "loadSensorPolicy", domain::LoadSensorPolicy, loaders, reply)) return reply;
  if (util::Status reply; !AddLoader(c, "loadSuricataPolicy", domain::LoadSuricataPolicy, loaders, reply))
    return reply;
  util::Status absent;
  auto tenant = FindTenant(c, db, id, loaders, "Failed to load Suricata tenant %d => %v", absent);
  if (!tenant) return absent;
  if (auto refused = TenantChecks(c, db).Both(*tenant, CheckForm::Read)) return replyHTTPError(c, *refused);
  return replyRecord(c, 200, *tenant);
}

util::Status SensorAPI::Impl::getSuricataTenantsBySensorPolicyID(webctx::Context& c) {
  auto& db = *api.services_.DB;
  auto policy = idParam(c);
  if (!policy) {
    logctl::Warnf("failed to parse sensor policy id: %v", util::Error(util::Sprintf("invalid id %q", c.Param("id"))));
    return httputil::BadRequest(c, "Unable to parse sensor policy ID");
  }
  if (auto refused = TenantChecks(c, db).SensorPolicy(*policy, CheckForm::Read)) return replyHTTPError(c, *refused);
  std::vector<domain::Loader> loaders;
  if (util::Status reply; !AddLoader(c, "loadSuricataPolicy", domain::LoadSuricataPolicy, loaders, reply))
    return reply;
  auto tenants = db.GetSuricataTenantsByPolicyID(*policy, loaders);
  if (!tenants) {
    logctl::Warnf("Failed to load Suricata tenants for policy %d => %v", *policy, tenants.error());
    return replyInternal(c);
  }
  customContext(c).SetContentType(ctx::JSONContentTypeArray());
  return replyRecord(c, 200, *tenants);
}

util::Status SensorAPI::Impl::createSuricataTenant(webctx::Context& c) {
  auto* audit = TenantAudit(c, ActionType::SuricataTenantCreate);
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  domain::SuricataTenant tenant;
  if (util::Status reply; !decodeBody(c, tenant, reply)) return reply;
  if (util::Status reply; !validRequest(c, tenant, reply)) return reply;
  tenant.ID = 0;
  tenant.SensorPolicy.reset();
  tenant.SuricataPolicy.reset();
  tenant.CreatedAt = std::chrono::system_clock::now();
  tenant.UpdatedAt = tenant.CreatedAt;
  if (auto refused = TenantChecks(c, db).Both(tenant, CheckForm::Change)) return replyHTTPError(c, *refused);
  tenant.CreatedBy = tenant.UpdatedBy = cc.Username();
  if (util::Status reply; !ValidVLAN(c, tenant, "creating", reply)) return reply;
  if (auto st = db.AddSuricataTenant(tenant); !st) {
    logctl::Warnf("creating Suricata tenant %s: %v", tenant.Name, st.error());
    return replyInternal(c);
  }
  if (audit) audit->ActionDescriptionf("Added suricata tenant: %d - %s", tenant.ID, tenant.Name);
  applyTenantPolicies(cc, {tenant.PolicyID});
  return replyRecord(c, 200, tenant);
}

util::Status SensorAPI::Impl::updateSuricataTenant(webctx::Context& c) {
  auto* audit = TenantAudit(c, ActionType::SuricataTenantUpdate);
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  int64_t id = 0;
  if (util::Status reply; !TenantIDParam(c, id, reply)) return reply;
  util::Status absent;
  auto tenant = FindTenant(c, db, id, {}, "retrieving suricata tenant %d: %v", absent);
  if (!tenant) return absent;
  const int64_t old_policy = tenant->PolicyID;
  const TenantChecks checks(c, db);
  if (auto refused = checks.SensorPolicy(old_policy, CheckForm::Change)) return replyHTTPError(c, *refused);
  if (util::Status reply; !decodeBody(c, *tenant, reply)) return reply;
  if (util::Status reply; !validRequest(c, *tenant, reply)) return reply;
  // The path names the tenant changed, whatever the body says.
  tenant->ID = id;
  if (auto refused = checks.Both(*tenant, CheckForm::Change)) return replyHTTPError(c, *refused);
  tenant->UpdatedBy = cc.Username();
  if (util::Status reply; !ValidVLAN(c, *tenant, "updating", reply)) return reply;
  if (auto st = db.UpdateSuricataTenant(*tenant); !st) {
    logctl::Warnf("updating Suricata tenant %s: %v", tenant->Name, st.error());
    return replyInternal(c);
  }
  if (audit) audit->ActionDescriptionf("Updated Suricata tenant %d: %s", id, tenant->Name);
  // The new policy gains the tenant first; the old one loses it after.
  applyTenantPolicies(cc, {tenant->PolicyID, old_policy});
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::deleteSuricataTenant(webctx::Context& c) {
  auto* audit = TenantAudit(c, ActionType::SuricataTenantDelete);
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  int64_t id = 0;
  if (util::Status reply; !TenantIDParam(c, id, reply)) return reply;
  // A missing tenant is the client's mistake, as for a read or a change.
  util::Status absent;
  auto tenant = FindTenant(c, db, id, {}, "getting Suricata tenant %d: %v", absent);
  if (!tenant) return absent;
  if (auto refused = TenantChecks(c, db).SensorPolicy(tenant->PolicyID, CheckForm::LenientChange))
    return replyHTTPError(c, *refused);
  if (auto st = db.DeleteSuricataTenant(id); !st) {
    logctl::Warnf("deleting Suricata tenant %d: %v", id, st.error());
    return replyInternal(c);
  }
  if (audit) audit->ActionDescriptionf("Deleted Suricata tenant: %d", id);
  // Otherwise the sensors would go on sending the tenant's VLANs to its
  // Suricata policy until the next apply for another reason.
  applyTenantPolicies(cc, {tenant->PolicyID});
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::deleteSuricataTenants(webctx::Context& c) {
  auto* audit = TenantAudit(c, ActionType::SuricataTenantGroupDelete);
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  domain::IDList ids;
  if (util::Status reply; !decodeBody(c, ids, reply)) return reply;
  const TenantChecks checks(c, db);
  std::vector<int64_t> policies;
  // Every id passes before anything is deleted.
  for (int64_t id : ids) {
    auto tenant = db.GetSuricataTenant(id, {});
    if (!tenant) {
      if (IsMissingTenant(tenant.error())) continue;
      logctl::Warnf("getting Suricata tenant %d: %v", id, tenant.error());
      return replyInternal(c);
    }
    if (auto refused = checks.SensorPolicy(tenant->PolicyID, CheckForm::LenientChange)) return replyHTTPError(c, *refused);
    policies.push_back(tenant->PolicyID);
  }
  if (auto st = db.DeleteSuricataTenants(ids); !st) {
    logctl::Warnf("could not delete suricata tenants %v => %v", ids, st.error());
    return replyInternal(c);
  }
  if (audit) audit->ActionDescriptionf("Deleted Suricata tenants: %v", ids);
  applyTenantPolicies(cc, policies);
  return c.NoContent(204);
}

util::Status SensorAPI::Impl::validateVLAN(webctx::Context& c) {
  vlanSelector selector;
  if (util::Status reply; !decodeBody(c, selector, reply)) return reply;
  domain::SuricataTenant probe;
  probe.VLAN = selector.VLAN;
  validateResponse out;
  if (auto st = probe.Validate(); st) {
    out.IsValid = true;
  } else {
    out.Err = st.error().Message();
  }
  return replyRecord(c, 200, out);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kSuricataTenantBodies = Bodies().Add({
     {"getSuricataTenant", nullptr, {{200, SchemaOf<domain::SuricataTenant>}}},
     {"getSuricataTenantsBySensorPolicyID", nullptr, {{200, SchemaOf<std::vector<domain::SuricataTenant>>}}},
     {"createSuricataTenant", SchemaOf<domain::SuricataTenant>, {{200, SchemaOf<domain::SuricataTenant>}}},
     {"updateSuricataTenant", SchemaOf<domain::SuricataTenant>, {{204, nullptr}}},
     {"deleteSuricataTenants", SchemaOf<domain::IDList>, {{204, nullptr}}},
     {"deleteSuricataTenant", nullptr, {{204, nullptr}}},
     {"validateVLAN", SchemaOf<vlanSelector>, {{200, SchemaOf<validateResponse>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
