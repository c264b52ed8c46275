// The single apply steps to a sensor, each a plain blocking function over
// the sensor's driver, the bundle store and the database, run by the
// manager's fetch-and-apply task on a blocking thread with the
// connection's lock released: configuration values, bundle removal and
// installation, the tenant bag, package switches and the login banner; the
// import of a sensor's own bundle; the last known state written after an
// apply; the audit record of an apply; and the exceptions recorded when a
// sensor's configuration was rebuilt outside the server.
//
// Every step treats only status 200 as success; a failure is recorded in
// the apply status (status "failed", a message for operators, the sensor's
// diagnostics when it sent an error body) and returned.
#pragma once

#include <optional>
#include <string>

#include "domain/repo.h"
#include "domain/tenant.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/configuration/connprops.h"

namespace tavrin::sensorapi::configuration {

// PUT of the ordinary changes (with "__skip_confirm=1" on an appliance when
// a changed parameter requires a reboot); no changes send nothing.
util::Status applyConfig(ConnectionProperties& c, const RemoteUserContext* ctx, ApplyStatusProps& status,
                         const JSONObject& changes);

util::Status applyBundle(const RemoteUserContext* ctx, ConnectionProperties& c, SensorDriver& d,
                         const brobundle::Manager& bundles, domain::ConfigManagerRepo& db,
                         const domain::Bundle& bundle, ApplyStatusProps& status);
// Failures of the sensor are carried by the status alone; only a driver
// failure and a failed single-sensor database update are returned.
util::Status removeBundle(const RemoteUserContext* ctx, SensorDriver& d, domain::ConfigManagerRepo& db,
                          ApplyStatusProps& status);
// Downloads the sensor's bundle and stores it as its self-assigned bundle;
// failures set the status only.
void importBundle(bool fetch, const std::string& tenant_id, SensorDriver& d, brobundle::Manager& bundles,
                  ApplyStatusProps& status);

// POST of a bag with a generator id, DELETE for the empty bag.
util::Status applyTenantBag(const RemoteUserContext* ctx, SensorDriver& d, domain::TenantBag& bag,
                            ApplyStatusProps& status);

// One bulk PUT "/api/bro/packages?load=..&unload=.." (sorted names joined
// by ","); a 405 falls back to one request per package, every disable
// before every enable.
util::Status updatePkgs(SensorDriver& d, const RemoteUserContext* ctx, ApplyStatusProps& status,
                        const BoolMap& delta);
util::Status enableDisablePackagesV17(SensorDriver& d, const RemoteUserContext* ctx, ApplyStatusProps& status,
                                      const BoolMap& packages);
util::Status _enableDisablePackagesV17(SensorDriver& d, const RemoteUserContext* ctx, ApplyStatusProps& status,
                                       const BoolMap& packages, bool enable);
util::Status _enableDisablePackage(SensorDriver& d, const RemoteUserContext* ctx, ApplyStatusProps& status,
                                   const std::string& name, bool enable);

// The pre-login banner as the file "tavrinBanner.txt".
util::Status applyAuthBannerPreLogin(const RemoteUserContext* ctx, SensorDriver& d, const std::string& text,
                                     ApplyStatusProps& status);

// The live configuration and package switches (current names) as the
// sensor's last known ones, by "SYSTEM".
util::Status replaceConfigurationInDatabase(domain::ConfigManagerRepo& db, const ConnectionProperties& c);

// The "sensor_config_sync" record of an apply, by "TAVRIND", with the
// status as its "apply_context".
util::Status auditSensorConfigSync(const ApplyStatusProps& status);

// After the sensor's invocation id changed: its own values and switches
// that the server neither knew nor wants become its exceptions ("SYSTEM"),
// never a password; failures are logged only.
void updateConfigExceptions(ConnectionProperties& c, domain::ConfigManagerRepo& db);
void updatePkgExceptions(ConnectionProperties& c, domain::ConfigManagerRepo& db);

}  // namespace tavrin::sensorapi::configuration
