// The polling tick and the fetch-and-apply cycle of one connection.
//
// A cycle runs on one of the manager's cycle threads. Its passes fetch,
// record, judge, compute what differs and, when an apply was asked for,
// push the differences in a fixed order (values and files, bundles, tenant
// bag, packages, banner) and fetch again. The connection's lock is held
// while the fetch record is written and the decision is made, never across
// a call to the sensor. When a new request arrives in the middle of a pass
// the cycle waits before it fetches again, so that edits made one after the
// other go out together; it gives its thread back for that wait and an
// Asio timer queues it again.
#include <boost/asio/steady_timer.hpp>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/io.h"
#include "lib/vxsync/reentrant.h"
#include "metrics/registry.h"
#include "security/commoncriteria/commoncriteria.h"
#include "sensorapi/configuration/capabilities.h"
#include "sensorapi/configuration/cycle.h"
#include "sensorapi/configuration/filepush.h"
#include "sensorapi/configuration/health.h"
#include "sensorapi/configuration/infoconst.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/steps.h"
#include "sensorapi/configuration/virtualprops.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensorapi::configuration {

namespace cc = security::commoncriteria;

fetchMetricsSession::fetchMetricsSession() = default;
fetchMetricsSession::fetchMetricsSession(std::shared_ptr<const RemoteUserContext> c,
                                         std::unique_ptr<cc::LockHolder> hold)
    : ctx(std::move(c)), changeLock(std::move(hold)) {}
fetchMetricsSession::fetchMetricsSession(fetchMetricsSession&&) noexcept = default;
fetchMetricsSession& fetchMetricsSession::operator=(fetchMetricsSession&& o) noexcept {
  if (this != &o) {
    End();
    ctx = std::move(o.ctx);
    changeLock = std::move(o.changeLock);
  }
  return *this;
}
fetchMetricsSession::~fetchMetricsSession() { End(); }
void fetchMetricsSession::End() {
  if (changeLock) changeLock->Clear();
  changeLock.reset();
}

namespace {

std::string replyText(const fetchData::Reply& r) {
  if (!r) return "<nil>";
  return util::Sprintf("%d %s", r->StatusCode, r->Body);
}
bool good(const fetchData::Reply& r) { return r && r->StatusCode >= 200 && r->StatusCode <= 299; }

std::string pendingMessage(size_t changes, const SensorDelta& d) {
  if (changes == 1) return "Will apply 1 configuration property.";
  if (changes > 1) return util::Sprintf("Will update %v configuration configuration properties.", changes);
  if (d.bundleToSync) return util::Sprintf("Will load bundle '%v'.", d.bundleToSync->Name);
  if (d.deleteCurrentBundle) return "Will remove the loaded bundle.";
  if (!d.pkgsDelta.empty()) return util::Sprintf("Will enable or disable %v packages.", d.pkgsDelta.size());
  if (d.shouldSyncBanner) return "Will apply login banner text.";
  return "Will apply the sensor configuration.";
}

void setStatus(ApplyStatusProps& s, std::string_view status, std::string message) {
  s.ConfigurationApplyStatus = std::string(status);
  s.ConfigurationErrorMessage = std::move(message);
  s.ConfigurationDiagnostics.clear();
}

// The sensor record's name, information and capabilities from what the
// connection reports, when they differ from `sensor`'s (nothing otherwise).
// Called with the connection's lock held.
std::optional<sensordb::SensorDB::SensorReport> sensorReport(const std::string& uid, const ConnectionProperties& props,
                                                             const domain::SensorCatalogItem& sensor) {
  if (!props.InformationQueryStatus) return std::nullopt;
  const std::string name = props.infoString("name", sensor.Name);
  const JSONObject& info = props.Information;
  const domain::SensorCapabilities& caps = props.Capabilities;
  const bool capsKnown = caps && !caps->empty();
  // The record keeps the information laid over the base keys: compared
  // as reported, every poll would rewrite it.
  if (name == sensor.Name && (info.empty() || infoconst::InfoBase().Merge(info).Equals(sensor.Information)) &&
      !sensor.LastKnownConfigSyncPending && (!capsKnown || caps == sensor.Capabilities))
    return std::nullopt;
  logctl::Infof("Updating sensor extended health properties for sensor: %v", uid);
  sensordb::SensorDB::SensorReport report;
  report.Name = name;
  if (!info.empty()) report.Information = info;
  if (capsKnown) report.Capabilities = caps;
  return report;
}

}  // namespace

JSONObject pendingChanges(const SensorDelta& d, const std::set<std::string, std::less<>>& blockList) {
  if (d.configChanges.IsAbsent() && d.configAdditions.IsAbsent()) return JSONObject::New();
  JSONObject out = d.configChanges.IsAbsent() ? JSONObject::New() : d.configChanges.Copy();
  if (!d.configAdditions.IsAbsent())
    for (const auto& [k, v] : d.configAdditions) out.Set(k, v);
  for (const auto& k : blockList) out.Remove(k);
  return out;
}

// ---- the tick

void Manager::onSensorQueryInterval(const SensorDriverPtr& d) {
  const std::string uid = d->RemoteIdentity();
  logctl::Infof("onSensorQueryInterval on sensor: %v", uid);
  auto props = GetConnProps(d.get());
  if (!props) {
    logctl::Infof("Skipping poll on sensor: %v", uid);
    return;
  }
  std::shared_ptr<pollTimer> t;
  util::TimePoint polled = std::chrono::system_clock::now();
  {
    std::unique_lock lock(props->Lock);
    props->LastPolled = polled;
    t = std::static_pointer_cast<pollTimer>(props->poll);
  }
  // An apply request that joined this tick while it waited.
  std::optional<fetchMetricsSession> joined;
  if (t) {
    std::lock_guard lock(t->mu);
    joined = std::exchange(t->request, std::nullopt);
  }
  // The next timed poll comes one full interval after this one began.
  if (t && timerArmed(t)) armTimer(t);
  // Taken before the read, so a write that ends after it is seen as newer.
  const bool counted = static_cast<bool>(props->storeWrites);
  const uint64_t writes = counted ? props->storeWrites() : 0;
  auto sensor = db_.GetSensorByUID(uid);
  if (!sensor) {
    logctl::Errorf("Failed to read sensor data to database on sensor: %v, err: %v", uid, sensor.error());
    return;
  }
  // A hold of the change lock only while an apply is pending: a passive
  // poll of a thousand sensors must not keep other users' changes out.
  fetchMetricsSession session = joined ? std::move(*joined) : fetchMetricsSession{};
  if (!session.changeLock && props->configurationApplyRequested) session.changeLock = cc::Take();
  auto r = std::make_shared<cycleRun>();
  r->session = std::move(session);
  r->driver = d;
  // The tick's cycle brings this record up to date with what the sensor
  // reports, in the write that ends its passes.
  r->tickSensor = *sensor;
  if (counted) r->tickRead = ConnectionProperties::SensorRead{writes, *sensor};
  r->done = [this, d, polled](bool) { tickDone(d, polled); };
  startCycle(r);
}

void Manager::tickDone(const SensorDriverPtr& d, util::TimePoint polled) {
  if (connected_.Reconnected(d.get())) return;
  pings_.Record(d->RemoteIdentity(), polled);
}

// ---- the cycle

void Manager::fetchMetricsAndApplyConfiguration(fetchMetricsSession session, const SensorDriverPtr& d,
                                                std::function<void(bool)> done) {
  auto r = std::make_shared<cycleRun>();
  r->session = std::move(session);
  r->driver = d;
  r->done = std::move(done);
  startCycle(r);
}

void Manager::queueCycle(fetchMetricsSession session, const SensorDriverPtr& d, std::function<void(bool)> done) {
  auto r = std::make_shared<cycleRun>();
  r->session = std::move(session);
  r->driver = d;
  r->done = std::move(done);
  auto item = std::make_shared<queueItem>();
  item->cycle = std::move(r);
  push(std::move(item));
}

void Manager::startCycle(const std::shared_ptr<cycleRun>& r) {
  auto end = [&r](bool result) {
    r->session.End();
    if (r->done) std::exchange(r->done, nullptr)(result);
  };
  if (!r->driver) return end(false);
  r->uid = r->driver->RemoteIdentity();
  logctl::Debugf("fetchMetricsAndApplyConfiguration on sensor: %v", r->uid);
  r->props = GetConnProps(r->driver.get());
  if (!r->props) return end(false);
  r->single = r->uid == SingleSensorIdentity;
  r->locker = std::make_unique<vxsync::ReentrantLocker>(r->props->Lock, vxsync::LockContext{r->uid});
  r->steps.Start(CycleStep::lockWait);
  r->locker->LockExclusive();
  if (r->props->updateInProgress) {
    // The running cycle sees this request's flag; it keeps the request's
    // hold until it ends, so the requesting user stays the current changer.
    if (r->session.changeLock)
      if (auto running = std::static_pointer_cast<cycleRun>(r->props->runningCycle))
        running->handed.push_back(std::move(r->session.changeLock));
    r->locker->Unlock();
    logctl::Infof("Skipping metrics update due to an update in progress on sensor: %v", r->uid);
    return end(false);
  }
  // The cycle thread is the concurrency slot: taken before it got here.
  r->props->updateInProgress = true;
  r->props->runningCycle = r;
  // The cycle's own from here on (it went at the last cycle's end).
  r->props->sensorRead = std::exchange(r->tickRead, std::nullopt);
  r->props->sensorAPIErrors.clear();
  r->status = std::make_shared<ApplyStatusProps>();
  r->status->ConfigurationApplyStatus = std::string(ApplyStatusSuccess);
  r->services.OverallHealth = std::string(domain::SensorHealthUnknown);
  r->health.services = &r->services;
  r->health.nonServiceHealth = std::string(domain::SensorHealthUnknown);
  r->started = true;
  runCycle(r);
}

void Manager::runCycle(const std::shared_ptr<cycleRun>& r) {
  bool parked = false;
  try {
    parked = passes(*r);
  } catch (const std::exception& e) {
    logctl::Errorf("[PANIC RECOVER]: %v", std::string(e.what()) + "\n" + vxexception::CurrentStack());
  } catch (...) {
    logctl::Errorf("[PANIC RECOVER]: %v", "unknown exception\n" + vxexception::CurrentStack());
  }
  if (parked) return park(r);
  finish(*r);
}

bool Manager::passes(cycleRun& r) {
  auto& c = *r.props;
  auto& lock = *r.locker;
  SensorDriver& d = *r.driver;
  const std::string& uid = r.uid;
  for (;;) {
    if (r.resumed) {
      r.resumed = false;
      logctl::Debugf("Sensor %v. re-applying configuration due to concurrent changes", uid);
    }
    logctl::Debugf("fetchMetricsAndApplyConfiguration on sensor: %v - LOOPING", uid);
    r.steps.Enter(CycleStep::lockWait);
    if (r.inProgressSent) r.steps.AfterApply();
    r.steps.CountPass();
    lock.LockExclusive();
    r.steps.Enter(CycleStep::files);
    // The read of the desired state a pass before this one took stays while
    // DesiredConfigOf finds it current (no write since but other sensors'
    // own rows): the pass after an apply checks the same desired state, and
    // reading it again decoded both of the sensor's configuration tables.
    // It goes at the cycle's end and before a park.
    const bool requested = c.configurationApplyRequested.exchange(false);
    // The record of the pass that pushed, when this pass only checks what
    // the pushes left; a pass that takes a request reads everything.
    const std::shared_ptr<fetchData> applied = std::exchange(r.appliedFetch, nullptr);
    if (requested) {
      ++r.requests;
      r.handedTaken = r.handed.size();
      if (!c.ApplyStatusProperties) c.ApplyStatusProperties = std::make_shared<ApplyStatusProps>();
      c.ApplyStatusProperties->ConfigurationApplyStatus = std::string(ApplyStatusInProgress);
      r.status = std::make_shared<ApplyStatusProps>();
      r.status->ConfigurationApplyStatus = std::string(ApplyStatusSuccess);
    }
    if (auto st = populatePendingFileProps(c, db_); !st) {
      logctl::Errorf("Failed to populatePendingFileProps on sensor: %v, err: %v", uid, st.error());
      endPasses(r);
      return false;
    }
    lock.Unlock();
    r.steps.Enter(CycleStep::dbRead);
    logctl::Infof("Updating metrics on sensor: %v. Configuration apply requested: %v", uid, requested);

    auto sensor = SensorRecordOf(c, [&] { return db_.GetSensorByID(c.SensorDatabaseID); });
    if (!sensor) {
      logctl::Errorf("Error querying db for sensor: %v, err: %v", uid, sensor.error());
      setStatus(*r.status, ApplyStatusFailed, util::Sprintf("Error querying db for sensor %v: %v", uid, sensor.error()));
      endPasses(r);
      return false;
    }
    std::shared_ptr<const RemoteUserContext> ctx = r.session.ctx;
    const bool provided = ctx != nullptr;
    if (!ctx) ctx = apidclient::NewUserContext(sensor->UpdatedBy);
    logctl::Infof("Using %v requestId=%v for this query of sensor %v", provided ? "provided" : "generated",
                  ctx->RequestID(), uid);
    r.lastUser = ctx->Username();

    r.steps.Enter(CycleStep::fetch);
    auto fd = applied && !requested ? poller_->FetchAfterApply(ctx.get(), d, &r.health, *applied)
                                    : poller_->Fetch(ctx.get(), d, &r.health);
    if (!fd) {
      logctl::Infof("Sensor %v disconnected, aborting poll", uid);
      endPasses(r);
      return false;
    }
    logctl::Debugf("*** DATA fetched updating connProps");
    r.steps.Enter(CycleStep::lockWait);
    lock.LockExclusive();
    r.steps.Enter(CycleStep::record);
    sensorWork work;
    if (analyzer_) work = analyzer_->Digest(ctx.get(), c, *fd);
    const bool bannerPermission = record(r, *fd);
    r.steps.Enter(CycleStep::health);
    checkHealth(options_.health, c, r.health);
    if (fd->migrating) {
      setStatus(*r.status, ApplyStatusMigrating, "");
      r.status->ConfigurationDiagnostics = fd->migrationState;
      endPasses(r);
      return false;
    }
    r.steps.Enter(CycleStep::files);
    PersistZorpaPCAPSchema(c, db_);
    if (auto st = ProcessFiles(ctx.get(), c, db_); !st)
      logctl::Errorf("Failed to ProcessFiles on sensor: %v, err: %v", uid, st.error());
    std::optional<domain::TenantBag> bag;
    if (auto b = calculateTenantBagDelta(db_, c); !b) {
      logctl::Warnf("Failed to calculateTenantBagDelta on sensor: %v, err: %v", uid, b.error());
    } else {
      bag = std::move(*b);
    }
    r.steps.Enter(CycleStep::sync);
    const JSONObject settings = options_.sensorSettings ? options_.sensorSettings() : JSONObject::New();
    if (auto st = syncDesiredState(c, db_, settings, &connected_); !st) {
      logctl::Warnf("Failed to syncDesiredState on sensor: %v, err: %v", uid, st.error());
      work.okToApplyChanges = false;
    }
    if (!r.single && !c.AutoScalingMode && c.LiveConfigurationQueryStatus && work.okToApplyChanges &&
        InvocationIDChanged(c, nullptr)) {
      logctl::Debugf("Sensor %v. Invocation ID changed", uid);
      OnInvocationChanged(c, db_);
    }
    r.steps.Enter(CycleStep::delta);
    DeltaSources sources{&db_, options_.bundles, options_.banner ? options_.banner() : BannerSettings{}};
    auto delta = calculateConfigurationDelta(sources, c);
    if (!delta) {
      logctl::Errorf("Failed to calculateConfigurationDelta on sensor: %v, err: %v", uid, delta.error());
      setStatus(*r.status, ApplyStatusFailed, "Error calculating configuration delta on sensor.");
      endPasses(r);
      return false;
    }
    if (options_.bundles)
      importBundle(delta->fetchCustomerBundle, sensor->TenantID.value_or(""), d, *options_.bundles, *r.status);
    if (!bannerPermission) delta->shouldSyncBanner = false;
    JSONObject pending = pendingChanges(*delta, options_.blockList);
    if ((!delta->configChanges.IsAbsent() || !delta->configAdditions.IsAbsent()) &&
        logctl::Enabled(logctl::Level::DEBUG))
      logctl::Debugf("deltaPackage.configChanges\n%v\ndeltaPackage.configAdditions\n%v",
                     vxjson::MustEncodePretty(vxjson::JSONValue(delta->configChanges)),
                     vxjson::MustEncodePretty(vxjson::JSONValue(delta->configAdditions)));
    c.PendingConfigurationDeltaToApply = pending;
    const bool applyNeeded = !pending.empty() || bag || work.triggerSoftwareUpdate || delta->bundleToSync ||
                             delta->deleteCurrentBundle || !delta->pkgsDelta.empty() || delta->shouldSyncBanner;
    logctl::Infof(
        "Sensor %v has %v configuration properties needing synchronization. applyRequested? %v applyNeeded? %v "
        "deleteBundle? %v syncBundle? %v togglePackageCount: %v err: %v",
        uid, pending.size(), requested, applyNeeded, delta->deleteCurrentBundle, delta->bundleToSync.has_value(),
        delta->pkgsDelta.size(), "<nil>");
    if (!c.LiveConfigurationQueryStatus) {
      logctl::Errorf("Error querying configuration from sensor: %v", uid);
      setStatus(*r.status, ApplyStatusFailed, "Failed to query sensor configuration.");
    }
    if (!c.LoginBannerQueryStatus) {
      logctl::Errorf("Error querying login banner from sensor: %v", uid);
      setStatus(*r.status, ApplyStatusFailed, "Failed to query sensor login banner.");
    }

    // The decision.
    if (c.configurationApplyRequested) {
      c.desiredRead.reset();
      c.sensorRead.reset();
      lock.Unlock();
      r.steps.Enter(CycleStep::reapplyWait);
      return true;  // parks for the re-apply wait, then the next pass
    }
    if (!applyNeeded) {
      logctl::Debugf("Sensor %v. Apply not needed. Exiting.", uid);
      endPasses(r);
      return false;
    }
    if (!r.status->Succeeded()) {
      logctl::Infof("Sensor %v. Skipping apply because of non-success apply status: %v msg=%v", uid,
                    r.status->ConfigurationApplyStatus, r.status->ConfigurationErrorMessage);
      endPasses(r);
      return false;
    }
    if (!requested) {
      setStatus(*r.status, ApplyStatusPending, pendingMessage(pending.size(), *delta));
      logctl::Debugf("Sensor %v. Skipping apply because of apply requested false: %v", uid,
                     r.status->ConfigurationErrorMessage);
      endPasses(r);
      return false;
    }
    auto schema = c.metadata;
    const JSONObject rawLive = c.RawLiveConfiguration;
    const BoolMap livePkgs = c.livePkgs;
    lock.Unlock();
    r.steps.Enter(CycleStep::apply);

    // Applying, the connection's lock released.
    d.SendConfigurationInProgressMessage(true);
    r.inProgressSent = true;
    if (!work.okToApplyChanges) continue;
    r.audits.push_back(r.status);
    logctl::Debugf("Sensor %v. Applying", uid);
    ApplyStatusProps& status = *r.status;
    if (work.triggerSoftwareUpdate) {
      // One start of the update per cycle: a failing one would otherwise
      // loop here holding a cycle thread and the change lock. The request
      // stays marked for the next tick either way.
      c.configurationApplyRequested = true;
      if (r.updateTried) {
        endPasses(r);
        return false;
      }
      r.updateTried = true;
      util::Status st = options_.applySoftwareUpdate
                            ? options_.applySoftwareUpdate(ctx.get(), uid, c, work.updateViaTavrin)
                            : util::Fail(util::Error::Sentinel("software updates are not available"));
      if (!st) {
        logctl::Warnf("failed to trigger sensor software update on sensor: %s, err: %v", uid, st.error());
        endPasses(r);
        return false;
      }
      continue;
    }
    // From here on the pass pushes: the next one checks what it left.
    r.appliedFetch = fd;
    if (!pending.empty() && !c.configurationApplyRequested) {
      logctl::Debugf("Sensor %v. Config delta start", uid);
      auto [plain, files] = schema ? schema->ExtractFileProps(pending) : std::pair{pending, JSONObject::New()};
      auto renamed = sensordb::ConfigToOldNames(db_, plain, rawLive);
      auto pushed = applyConfig(c, ctx.get(), status, renamed);
      logctl::Debugf("Sensor %v. Config delta end", uid);
      if (!pushed) continue;
      if (auto st = PushFiles(ctx.get(), c, db_, files, status); !st) {
        logctl::Errorf("Failed to PushFiles on sensor: %v, err: %v", uid, st.error());
        continue;
      }
    }
    if (auto st = bundleUpdates(*delta, c, uid, ctx.get(), d, status); !st) {
      if (r.single) {
        endPasses(r);
        return false;
      }
      continue;
    }
    if (bag && !c.configurationApplyRequested) {
      if (auto st = applyTenantBag(ctx.get(), d, *bag, status); !st) continue;
    }
    if (!delta->pkgsDelta.empty() && !c.configurationApplyRequested) {
      logctl::Debugf("Sensor %v. updatePkgs start", uid);
      delta->pkgsDelta = sensordb::PkgsToOldNames(db_, delta->pkgsDelta, livePkgs);
      auto st = updatePkgs(d, ctx.get(), status, delta->pkgsDelta);
      logctl::Debugf("Sensor %v. updatePkgs end", uid);
      if (!st) continue;
    }
    if (delta->shouldSyncBanner && !c.configurationApplyRequested) {
      logctl::Debugf("Sensor %v. Apply login banner start", uid);
      (void)applyAuthBannerPreLogin(ctx.get(), d, delta->loginBannerText, status);
      logctl::Debugf("Sensor %v. Apply login banner start end", uid);
    }
  }
}

util::Status Manager::bundleUpdates(SensorDelta& delta, ConnectionProperties& c, const std::string& uid,
                                    const RemoteUserContext* ctx, SensorDriver& d, ApplyStatusProps& status) {
  if (delta.deleteCurrentBundle && !c.configurationApplyRequested) {
    logctl::Debugf("Sensor %v. Remove bundle start", uid);
    auto st = removeBundle(ctx, d, db_, status);
    logctl::Debugf("Sensor %v. Remove bundle end", uid);
    if (!st) return st;
  }
  if (delta.bundleToSync && !c.configurationApplyRequested && options_.bundles) {
    logctl::Debugf("Sensor %v. Apply bundle start", uid);
    auto st = applyBundle(ctx, c, d, *options_.bundles, db_, *delta.bundleToSync, status);
    logctl::Debugf("Sensor %v. Apply bundle end", uid);
    if (!st) return st;
  }
  return {};
}

// Step 9 of a pass: the fetch record into the connection, under its lock.
// Answers the banner permission.
bool Manager::record(cycleRun& r, const fetchData& fd) {
  auto& c = *r.props;
  const std::string& uid = r.uid;
  auto fail = [&](util::Error err, bool healthFailed) {
    c.sensorAPIErrors.push_back(std::move(err));
    if (healthFailed) r.health.nonServiceHealth = std::string(domain::SensorHealthFailed);
  };
  // Configuration.
  if (!fd.cfgErr && fd.cfgData) {
    c.LiveConfigurationQueryStatus = true;
    c.RawLiveConfiguration = *fd.cfgData;
    c.LiveConfiguration = sensordb::ConfigToNewNames(*fd.cfgData);
    c.keptLive = {};  // the fresh tree replaces the packed one, never unpacked
    if (r.single && !c.MorskServerSettingsLoaded) {
      if (options_.loadServerSettings) options_.loadServerSettings(c.LiveConfiguration);
      c.MorskServerSettingsLoaded = true;
    }
    c.ZpcapEnabled = c.LiveConfiguration.AsBoolean("zorpapcap.enable");
    c.suricataEnabled = c.LiveConfiguration.AsBoolean("suricata.enable");
    c.YaraEnabled = c.LiveConfiguration.AsBoolean("vantrel.yara.enable");
    // The delta holds back additions of a feature the sensor does not run
    // yet; they go out on the first pass after the sensor reports it on.
    c.suricataIsRunning = c.suricataEnabled;
    c.yaraIsRunning = c.YaraEnabled;
  } else {
    const util::Error err = fd.cfgErr ? *fd.cfgErr : util::Error::Sentinel("no configuration");
    logctl::Warnf("Failed to GET configuration from sensor: %v, err: %v", uid, err);
    c.LiveConfigurationQueryStatus = false;
    c.TakeLive();  // the last one known stays what the cycle works on
    fail(util::Errorf("failed to GET configuration from sensor, err: %w", err), true);
  }
  // Information.
  constexpr std::string_view kInfoPath = "/api/system/status/information";
  if (!fd.infErr) {
    c.InformationQueryStatus = true;
    c.Information = infoconst::InfoBase().Merge(fd.infData);
  } else {
    logctl::Warnf("Failed to GET %v from sensor: %v, err: %v", kInfoPath, uid, *fd.infErr);
    c.InformationQueryStatus = false;
    fail(util::Errorf("Failed to GET %v from sensor, err: %w", kInfoPath, *fd.infErr), true);
  }
  // Services.
  if (!fd.svcErr && good(fd.svcRsp)) {
    r.services.ServicesQueryStatus = true;
    r.services.Services = fd.svcData;
  } else {
    const util::Error err = fd.svcErr ? *fd.svcErr : util::Error::Sentinel("bad services reply");
    logctl::Warnf("Failed to GET services status from sensor: %v, err: %v, resp: %s", uid, err, replyText(fd.svcRsp));
    fail(util::Errorf("Failed to GET services status from sensor, err: %w, resp: %s", err, replyText(fd.svcRsp)),
         false);
    r.services.OverallHealth = std::string(domain::SensorHealthFailed);
  }
  if (fd.migrating) return false;

  // Login banner.
  constexpr std::string_view kBannerPath = "/api/authentication/banner/pre-login";
  bool permission = false;
  std::string bannerText;
  if (fd.resp.LastModified != 0) {
    permission = true;
    bannerText = fd.resp.File.Content;
    logctl::Debugf("Fetched banner text from sensor: %v, banner text: %v", uid, bannerText);
  } else if (!fd.bannerErr && fd.bannerResp && fd.bannerResp->StatusCode == 404) {
    logctl::Debugf("No banner file found on sensor: %v", uid);
    // A sensor without a banner file: releases 18 and later take one, so
    // the banner is pushed to them and left alone on older ones.
    permission = isV18OrLater(c);
    if (!permission) logctl::Debugf("Sensor %v predates release 18; the login banner apply is skipped", uid);
  }
  if (permission && (fd.bannerErr || (fd.bannerResp && fd.bannerResp->StatusCode == 400))) {
    const util::Error err = fd.bannerErr ? *fd.bannerErr : util::Error::Sentinel(replyText(fd.bannerResp));
    logctl::Warnf("Failed to GET %v from sensor: %v, err: %v", kBannerPath, uid, err);
    c.LoginBannerQueryStatus = false;
    r.health.nonServiceHealth = std::string(domain::SensorHealthFailed);
  } else {
    c.LoginBannerQueryStatus = true;
    c.LoginBannerText = bannerText;
  }
  // Capabilities.
  constexpr std::string_view kCapPath = "/api/system/capabilities/features";
  if (!fd.capErr && (!fd.capResp || good(fd.capResp) || fd.capResp->StatusCode == 404)) {
    if (fd.capabilities && !fd.capabilities->empty()) {
      c.CapabilitiesQueryStatus = true;
      c.Capabilities = fd.capabilities;
    } else {
      logctl::Debugf("Sensor %v does not have capabilities support", uid);
      c.CapabilitiesQueryStatus = false;
    }
  } else {
    const util::Error err = fd.capErr ? *fd.capErr : util::Error::Sentinel(replyText(fd.capResp));
    logctl::Warnf("Failed to GET %v from sensor: %v, err: %v", kCapPath, uid, err);
    c.CapabilitiesQueryStatus = false;
    fail(util::Errorf("Failed to GET %v from sensor, err: %w", kCapPath, err), true);
  }
  // Input files.
  if (!fd.broInputsErr && good(fd.broInputsResp)) {
    c.BroInputsQueryStatus = true;
    c.BroInputs = fd.broInputs;
  } else {
    const std::string err = fd.broInputsErr ? fd.broInputsErr->Message() : "<nil>";
    logctl::Warnf("Failed to GET input files status from sensor: %v, err: %v, response: %s", uid, err,
                  replyText(fd.broInputsResp));
    c.BroInputsQueryStatus = false;
    fail(util::Error::Sentinel(util::Sprintf("Failed to GET input files status from sensor, err: %v, response: %s",
                                             err, replyText(fd.broInputsResp))),
         true);
  }
  // Resource files.
  if (!fd.resourceServicesErr && fd.resourceServicesResp &&
      (good(fd.resourceServicesResp) || fd.resourceServicesResp->StatusCode == 404)) {
    c.ResourceServiceQueryStatus = true;
    c.ResourceServices = fd.resourceServices;
  } else {
    const std::string err = fd.resourceServicesErr ? fd.resourceServicesErr->Message() : "<nil>";
    logctl::Warnf("Failed to GET resource files status from sensor: %v, err: %v, response: %s", uid, err,
                  replyText(fd.resourceServicesResp));
    c.ResourceServiceQueryStatus = false;
    fail(util::Error::Sentinel(util::Sprintf(
             "Failed to GET resource files status from sensor, err: %v, response: %s", err,
             replyText(fd.resourceServicesResp))),
         true);
  }
  // Packages: a sensor without packages is no health failure.
  if (!fd.pkgErr && good(fd.pkgRsp)) {
    c.LivePackagesQueryStatus = true;
    c.LivePkgInfo = fd.pkgData;
    c.computeLivePkgs();
  } else {
    const std::string err = fd.pkgErr ? fd.pkgErr->Message() : "<nil>";
    logctl::Warnf("Bad pkgRsp from sensor: %v, err: %v, resp: %v", uid, err, replyText(fd.pkgRsp));
    c.LivePackagesQueryStatus = false;
    fail(util::Error::Sentinel(util::Sprintf("Failed to get %s from sensor, err: %v, resp: %v", "/api/bro/packages",
                                             err, replyText(fd.pkgRsp))),
         false);
  }
  // Metrics.
  constexpr std::string_view kMetPath = "/api/metrics/current";
  if (!fd.metErr && good(fd.metRsp)) {
    c.MetricsQueryStatus = true;
    if (!fd.metricsOfApplied) c.Metrics.Assign(fd.metData);
  } else {
    const util::Error err = fd.metErr ? *fd.metErr : util::Error::Sentinel(replyText(fd.metRsp));
    logctl::Warnf("Failed to GET %v from sensor: %v, err: %v", kMetPath, uid, err);
    c.MetricsQueryStatus = false;
    fail(util::Error::Sentinel(util::Sprintf("Failed to GET %v from sensor, err: %v", kMetPath, err)), true);
  }
  return permission;
}

void Manager::endPasses(cycleRun& r) {
  auto& c = *r.props;
  r.steps.Enter(CycleStep::lockWait);
  r.locker->LockExclusive();
  r.steps.Enter(CycleStep::endWrites);
  // The pass's read of the desired state is not kept between polls: at
  // thousands of sensors their copies would add up. Nor is the sensor's
  // configuration as it answered it, which only an apply of the same pass
  // reads: the live configuration that stays is a copy of its own once the
  // file keys are laid in, so keeping both held two of each sensor's
  // thousand-odd values.
  // The last-known configuration the pass's desired read was made from
  // goes to the end write, which then compares with it instead of reading
  // the rows again.
  std::optional<ConnectionProperties::DesiredRead> read = std::exchange(c.desiredRead, std::nullopt);
  if (read && (read->sensorID != c.SensorDatabaseID || !read->lastKnown || !c.storeWrites)) read.reset();
  c.sensorRead.reset();
  c.RawLiveConfiguration = JSONObject::New();
  c.TakeLive();  // a cycle that ended before its record step writes the last one known
  const bool current = !connected_.Reconnected(r.driver.get());
  // What the sensor reported about itself goes into the same write as the
  // cycle's end, when there is one: a first contact would otherwise take
  // a write hold more, while every other writer waits.
  const auto report = r.tickSensor && current ? sensorReport(r.uid, c, *r.tickSensor) : std::nullopt;
  bool reported = false;
  if (c.LiveConfigurationQueryStatus && c.LivePackagesQueryStatus && current) {
    // The last known state and the cleared flag commit together: a flag
    // cleared without the state it was cleared for would claim an apply
    // the store does not show, and each write hold keeps every other
    // writer waiting.
    const std::string user = r.lastUser.empty() ? std::string(apidclient::SystemUser) : r.lastUser;
    if (auto unset = db_.EndSensorConfigurationCycle(c.SensorDatabaseID, user, c.LiveConfiguration,
                                                     sensordb::PkgsToNewNames(c.livePkgs), report ? &*report : nullptr,
                                                     read ? &*read->lastKnown : nullptr, read ? read->writes : 0);
        !unset) {
      logctl::Errorf("Failed to update the database configuration and unset the desired-state flag on sensor: %v, "
                     "err: %v",
                     r.uid, unset.error());
      if (report)
        logctl::Errorf("Failed to update sensor data in database for sensor: %v, err: %v", r.uid, unset.error());
    } else {
      reported = report.has_value();
      if (*unset) {
        if (auto secs = db_.GetSensorApplyingTime(r.uid); !secs) {
          logctl::Errorf("GetSensorApplyingTime err: %v", secs.error());
        } else if (applyingTime_) {
          applyingTime_->WithLabelValues({r.uid}).Set(static_cast<double>(*secs));
        }
      }
    }
  } else if (report) {
    if (auto st = db_.UpdateSensorReport(c.SensorDatabaseID, *report); !st) {
      logctl::Errorf("Failed to update sensor data in database for sensor: %v, err: %v", r.uid, st.error());
    } else {
      reported = true;
    }
  }
  if (reported && r.single)
    if (auto st = db_.SetSingleSensorUID(c.infoString("uid", "")); !st)
      logctl::Errorf("Failed to store the single sensor UID on sensor: %v, err: %v", r.uid, st.error());
  logctl::Debugf("Ending fetchMetrics on sensor: %v", r.uid);
  r.result = true;
}

void Manager::finish(cycleRun& r) {
  std::shared_ptr<cycleRun> followUp;
  if (r.started) {
    auto& c = *r.props;
    r.steps.Enter(CycleStep::finish);
    for (auto it = r.audits.rbegin(); it != r.audits.rend(); ++it)
      if (auto st = auditSensorConfigSync(**it); !st)
        logctl::Errorf("Failed to audit the configuration sync on sensor: %v, err: %v", r.uid, st.error());
    r.locker->LockExclusive();
    if (r.health.nonServiceHealth == domain::SensorHealthFailed) {
      r.services.OverallHealth = std::string(domain::SensorHealthFailed);
    } else if (r.health.nonServiceHealth == domain::SensorHealthWarning &&
               r.services.OverallHealth != domain::SensorHealthFailed) {
      r.services.OverallHealth = std::string(domain::SensorHealthWarning);
    }
    c.NonServiceHealth = r.health.nonServiceHealth;
    c.ServicesStatus = std::make_shared<domain::SensorServicesHealth>(r.services);
    c.updateInProgress = false;
    c.runningCycle.reset();
    c.PackLive();
    c.PendingPropertyChangeLocks = std::make_shared<vxsync::Flags>();
    const bool keepFailed = r.requests == 0 && c.ApplyStatusProperties &&
                            c.ApplyStatusProperties->ConfigurationApplyStatus == ApplyStatusFailed &&
                            r.status->ConfigurationApplyStatus == ApplyStatusPending && c.sensorAPIErrors.empty();
    if (keepFailed) {
      logctl::Debugf("Finished metrics update on sensor: %v, status: %v, err: %v", r.uid,
                     c.ApplyStatusProperties->ConfigurationApplyStatus,
                     c.ApplyStatusProperties->ConfigurationErrorMessage);
    } else {
      logctl::Debugf("Setting configuration apply status on sensor: %v, status: %v, cnt: %v, err: %v", r.uid,
                     r.status->ConfigurationApplyStatus, r.requests, r.status->ConfigurationErrorMessage);
      auto stored = std::make_shared<ApplyStatusProps>(*r.status);
      for (const auto& e : c.sensorAPIErrors) {
        if (!stored->ConfigurationDiagnostics.empty()) stored->ConfigurationDiagnostics += "\n";
        stored->ConfigurationDiagnostics += e.Message();
      }
      c.ApplyStatusProperties = std::move(stored);
    }
    // A request that came after the last pass took its flag was never
    // applied by this cycle: a fresh cycle takes it over with its holds,
    // instead of leaving it to the next tick.
    if (c.configurationApplyRequested && r.handed.size() > r.handedTaken && !r.updateTried) {
      followUp = std::make_shared<cycleRun>();
      followUp->driver = r.driver;
      followUp->session.ctx = r.session.ctx;
      for (size_t i = r.handedTaken; i < r.handed.size(); ++i) followUp->handed.push_back(std::move(r.handed[i]));
      r.handed.resize(r.handedTaken);
    }
    r.locker->Unlock();
    if (r.inProgressSent) r.driver->SendConfigurationInProgressMessage(false);
    r.steps.Close();
    stepTotals_.Add(r.steps, r.inProgressSent ? CycleStepTotals::kApply : CycleStepTotals::kPoll);
  }
  if (r.locker && r.locker->HoldsExclusive()) r.locker->Unlock();
  r.session.End();
  for (auto& h : r.handed)
    if (h) h->Clear();
  r.handed.clear();
  if (followUp) {
    // The first hold becomes the fresh cycle's own; the others stay handed.
    followUp->session.changeLock = std::move(followUp->handed.front());
    followUp->handed.erase(followUp->handed.begin());
    auto item = std::make_shared<queueItem>();
    item->cycle = std::move(followUp);
    push(std::move(item));
  }
  if (r.done) std::exchange(r.done, nullptr)(r.result);
}

void Manager::park(const std::shared_ptr<cycleRun>& r) {
  {
    std::lock_guard lock(queueMu_);
    if (!stopped_) {
      parked_.insert(r);
      std::lock_guard tl(r->timerMu);
      r->timer = std::make_unique<boost::asio::steady_timer>(io_.Context());
      r->timer->expires_after(options_.reapplyWait);
      r->timer->async_wait([this, r](const boost::system::error_code& ec) {
        if (ec) return;
        {
          std::lock_guard lock(queueMu_);
          // Whoever takes it out of the parked set resumes or ends it.
          if (parked_.erase(r) == 0) return;
        }
        r->resumed = true;
        auto item = std::make_shared<queueItem>();
        item->cycle = r;
        push(std::move(item));
      });
      return;
    }
  }
  finish(*r);
}

}  // namespace tavrin::sensorapi::configuration
