/*
 * Decides from tenant ids whether a request may go on, and words the refusal if not. The first
 * three checks look up the stored tenant of a sensor or resource and ask the session whether it is
 * authorized for it; the last three judge a tenant named by the request and read nothing from the
 * store. In both groups "shared" is handled before ordinary tenants, because it depends on flags,
 * the multi-org setting or the matched action. Store failures are logged in detail but answered
 * with a general 500.
 */
#include "sensorapi/tenant_check/tenant_check.h"

#include <algorithm>

#include "ctx/ctx.h"
#include "domain/errors.h"
#include "domain/repo.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "serversettings/serversettings.h"

namespace tavrin::sensorapi::tenant_check {

namespace {

// Compared as an ordinary tenant id, so it must match the stored text exactly.
constexpr std::string_view kShared = "shared";

webctx::HTTPError Refusal(int status, std::string text) { return webctx::HTTPError(status, std::move(text)); }

// Asked at each check instead of being kept, so the checks follow the current settings.
bool MultiOrg() { return serversettings::Get()->MultipleOrgEnable.Value(); }

bool Available(const ctx::CustomContext& c, const std::string& tenant) {
  auto tenants = c.GetAvailableTenants();
  return std::find(tenants.begin(), tenants.end(), tenant) != tenants.end();
}

}  // namespace

SensorVerdict checkSensorTenantID(const ctx::CustomContext& c, domain::DBRepo& db, bool shared,
                                  const std::string& uid, bool read) {
  SensorVerdict v;
  auto tenant = db.GetSensorTenantIDByUID(uid);
  if (!tenant) {
    if (tenant.error().Is(domain::ErrNotFound)) {
      v.error = Refusal(404, util::Sprintf("sensor %s isn't found", uid));
    } else {
      logctl::Errorf("failed to retrieve tenant id for sensor %s: %s", uid, tenant.error().Message());
      v.error = Refusal(500, std::string(httputil::kCheckLogsMessage));
    }
    return v;
  }
  // Set before the refusals below, so a caller gets the tenant with a 403 too.
  v.tenant = *tenant;
  // With read and shared both false, a "shared" sensor is refused here. Either flag gets past this
  // line, but the session must still be authorized for "shared" below.
  if (v.tenant == kShared && !read && !shared) {
    v.error = Refusal(403, util::Sprintf("sensor %s's tenant id can't be changed", uid));
    return v;
  }
  if (!c.IsAuthorizedTenant(v.tenant)) {
    v.error = Refusal(403, util::Sprintf("Sensor %s is not accessible.", uid));
    return v;
  }
  v.allowed = true;
  return v;
}

std::optional<webctx::HTTPError> checkSensorTenantIDs(const ctx::CustomContext& c, domain::DBRepo& db, bool shared,
                                                      const std::vector<std::string>& uids, bool read) {
  // An empty list passes without a store read.
  if (uids.empty()) return std::nullopt;
  auto tenants = db.GetSensorTenantIDsByUIDs(uids);
  if (!tenants) {
    logctl::Errorf("failed to retrieve tenant ids of %d sensors: %s", uids.size(), tenants.error().Message());
    return Refusal(500, std::string(httputil::kCheckLogsMessage));
  }
  // Walks the request's list and not the map, which keeps the refusals in list order. If the first
  // uid is forbidden and the second unknown, the answer is the 403 of the first.
  for (const auto& uid : uids) {
    auto it = tenants->find(uid);
    if (it == tenants->end()) return Refusal(404, util::Sprintf("sensor %s isn't found", uid));
    if (it->second == kShared && !read && !shared)
      return Refusal(403, util::Sprintf("sensor %s's tenant id can't be changed", uid));
    if (!c.IsAuthorizedTenant(it->second)) return Refusal(403, util::Sprintf("Sensor %s is not accessible.", uid));
  }
  return std::nullopt;
}

Verdict checkResourceTenantID(const ctx::CustomContext& c, domain::DBRepo& db, bool shared, std::string_view kind,
                              const std::string& id, bool read, bool missing_allowed) {
  Verdict v;
  auto tenant = db.GetResourceTenantID(std::string(kind), id);
  if (!tenant) {
    if (tenant.error().Is(domain::ErrNotFound)) {
      // Excuses a missing row alone; any other store error still ends in the 500 below.
      if (missing_allowed) {
        v.allowed = true;
      } else {
        v.error = Refusal(404, util::Sprintf("resource %s:%s's tenant id isn't found", kind, id));
      }
    } else {
      logctl::Errorf("failed to retrieve tenant id for resource %s %s: %s", kind, id, tenant.error().Message());
      v.error = Refusal(500, std::string(httputil::kCheckLogsMessage));
    }
    return v;
  }
  // Both reasons give the same text, unlike the sensor checks, which word them differently.
  if ((*tenant == kShared && !read && !shared) || !c.IsAuthorizedTenant(*tenant)) {
    v.error = Refusal(403, util::Sprintf("%s %s is not accessible", kind, id));
    return v;
  }
  v.allowed = true;
  return v;
}

std::optional<webctx::HTTPError> checkCreatedTenantID(const ctx::CustomContext& c, const std::string& tenant,
                                                      bool shared) {
  if (tenant == kShared) {
    if (!shared) return Refusal(403, "user is not allowed to share the resource");
    if (!MultiOrg()) return Refusal(403, "can't create the shared resource, since multi-org is disabled");
    return std::nullopt;
  }
  // Stricter than an update: another tenant that is available to the session is still refused for
  // a new resource.
  if (tenant == c.GetSessionTenantID()) return std::nullopt;
  return Refusal(403, util::Sprintf("tenant id %s is not accessible.", tenant));
}

std::optional<webctx::HTTPError> checkUpdatedTenantID(const ctx::CustomContext& c, const std::string& tenant,
                                                      bool shared) {
  if (tenant == kShared) {
    if (!shared) return Refusal(403, "user is not allowed to share the resource");
    if (!MultiOrg()) return Refusal(403, "resource can't be shared, since multi-org is disabled");
    return std::nullopt;
  }
  // Any available tenant will do here, not just the session's current one.
  if (Available(c, tenant)) return std::nullopt;
  return Refusal(403, util::Sprintf("tenant id %s is not accessible.", tenant));
}

std::optional<webctx::HTTPError> checkUpdatedSensorTenantID(const ctx::CustomContext& c,
                                                            const std::string& tenant,
                                                            const std::string& current,
                                                            const std::string& matched_action) {
  // Must come first: a request that repeats the present tenant is no move, so it needs no transfer
  // permission, even when that tenant is "shared" and multi-org is off.
  if (tenant == current) return std::nullopt;
  if (matched_action != "transfer_sensor") return Refusal(403, "user missing transfer sensor org permission");
  // Sharing a sensor depends on the transfer action and multi-org, with no sharing flag as for
  // other resources. Moving from "org1" to "org2" skips this branch and needs "org2" among the
  // available tenants.
  if (tenant == kShared) {
    if (!MultiOrg()) return Refusal(403, "can't share the sensor, since multi-org is disabled");
    return std::nullopt;
  }
  if (Available(c, tenant)) return std::nullopt;
  return Refusal(403, util::Sprintf("tenant id %s is not accessible.", tenant));
}

}  // namespace tavrin::sensorapi::tenant_check
