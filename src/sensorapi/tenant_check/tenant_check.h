// The tenant checks of the REST handlers: whether a request may read or
// change a stored resource (by its stored tenant) and whether a tenant the
// request names for a new or moved resource is one the session may use.
// A refusal is an HTTP error (status and text) that the handler answers
// with; the checks write no reply and change nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/webctx/webctx.h"

namespace tavrin::ctx {
class CustomContext;
}
namespace tavrin::domain {
class DBRepo;
}

namespace tavrin::sensorapi::tenant_check {

// The result of a check: no error means the request may go on.
struct Verdict {
  bool allowed = false;
  std::optional<webctx::HTTPError> error;
};

// The sensor's stored tenant decides; "shared" needs the read or the
// sharing flag. The tenant read is returned beside (empty on failure).
struct SensorVerdict : Verdict {
  std::string tenant;
};
SensorVerdict checkSensorTenantID(const ctx::CustomContext& c, domain::DBRepo& db, bool shared,
                                  const std::string& uid, bool read);

// The same for every uid of a list, in list order, with one store read of
// their tenants however long the list: the first refusal in list order, or
// none when every uid passes.
std::optional<webctx::HTTPError> checkSensorTenantIDs(const ctx::CustomContext& c, domain::DBRepo& db, bool shared,
                                                      const std::vector<std::string>& uids, bool read);

// The same for a stored resource of a kind ("tag", "secret", "policy",
// ...) by its id text; with missing_allowed a resource without a tenant row
// passes (the handler finds it absent in its own way).
Verdict checkResourceTenantID(const ctx::CustomContext& c, domain::DBRepo& db, bool shared, std::string_view kind,
                              const std::string& id, bool read, bool missing_allowed);

// The tenant a new resource names: the session's current one, or "shared"
// with the sharing flag and several organisations.
std::optional<webctx::HTTPError> checkCreatedTenantID(const ctx::CustomContext& c, const std::string& tenant,
                                                      bool shared);
// The tenant an existing resource moves to: one of the session's available
// ones, or "shared" as above.
std::optional<webctx::HTTPError> checkUpdatedTenantID(const ctx::CustomContext& c, const std::string& tenant,
                                                      bool shared);
// A sensor's new tenant: unchanged, or a move with "transfer_sensor".
std::optional<webctx::HTTPError> checkUpdatedSensorTenantID(const ctx::CustomContext& c,
                                                            const std::string& tenant,
                                                            const std::string& current,
                                                            const std::string& matched_action);

}  // namespace tavrin::sensorapi::tenant_check
