/*
 * Turns a sensor's service states and metric readings into lists of offending ids and an overall
 * health. checkHealth works on one connection's record: it judges the metrics against the
 * configured limits and hands the services to checkServicesHealth. GetServicesHealth walks the
 * instances of one sensor, takes or fetches their services and runs the same services check over
 * the combination. checkServicesHealth can only worsen the overall health it is given, so its
 * callers set the starting value first. GetServicesHealth takes each record's lock itself, in
 * short spans on either side of the driver call.
 */
#include "sensorapi/configuration/health.h"

#include <algorithm>
#include <map>

#include "lib/logctl/logctl.h"
#include "lib/vxsync/reentrant.h"
#include "sensorapi/configuration/infoconst.h"

namespace tavrin::sensorapi::configuration {
namespace {

bool Suppressed(const HealthSettings& s, const std::string& id) {
  return std::find(s.suppressedAlarms.begin(), s.suppressedAlarms.end(), id) != s.suppressedAlarms.end();
}

// A failed health stays failed whatever comes later; a warning replaces any other value, "unknown"
// included.
void Worsen(domain::SensorHealth& h, std::string_view to) {
  if (to == domain::SensorHealthFailed || h != domain::SensorHealthFailed) h = std::string(to);
}

enum class Judgement { Fine, Warning, Failed };

// The warn bounds are the outer ones and are tested first, because a value past them lies past the
// acceptable range too and would otherwise come out as a mere warning. A value equal to a bound is
// still inside it: with MaxOK 65 and MaxWarn 90, 65 is fine, 90 warns and 90.5 fails.
Judgement Judge(const MetricLimit& l, double v) {
  if (v < l.MinWarn || v > l.MaxWarn) return Judgement::Failed;
  if (v < l.MinOK || v > l.MaxOK) return Judgement::Warning;
  return Judgement::Fine;
}

// Failed is written straight over the health while a warning goes through Worsen, so the order in
// which the limits are judged does not change the outcome.
void Report(ConnectionProperties& c, sensorHealth& h, const std::string& id, Judgement j) {
  if (j == Judgement::Failed) {
    c.FailedMetrics.push_back(id);
    h.nonServiceHealth = std::string(domain::SensorHealthFailed);
  } else if (j == Judgement::Warning) {
    c.WarningMetrics.push_back(id);
    Worsen(h.nonServiceHealth, domain::SensorHealthWarning);
  }
}

}  // namespace

void checkServicesHealth(const HealthSettings& s, domain::SensorServicesHealth& h) {
  if (!h.Instances.empty()) {
    // Keyed by name, so the rebuilt Services come out sorted by it. The first instance to report a
    // name supplies the entry, its ID included; later ones can raise nothing but its Status.
    std::map<std::string, domain::ServiceStatus> merged;
    for (const auto& inst : h.Instances) {
      for (const auto& svc : inst.Services) {
        auto [it, fresh] = merged.emplace(svc.Name, svc);
        if (fresh) continue;
        if (svc.Status == "Failed") it->second.Status = "Failed";
        else if (svc.Status == "Warning" && it->second.Status != "Failed") it->second.Status = "Warning";
      }
    }
    // With instances present, Services is derived from them, so a further call after one more
    // instance recomputes the list instead of appending to it.
    h.Services.clear();
    for (auto& [name, svc] : merged) h.Services.push_back(std::move(svc));
  }
  h.FailedServices.clear();
  for (const auto& svc : h.Services) {
    if (Suppressed(s, svc.ID)) continue;
    if (svc.Status == "Failed") {
      h.FailedServices.push_back(svc.ID);
      h.OverallHealth = std::string(domain::SensorHealthFailed);
    } else if (svc.Status == "Warning") {
      Worsen(h.OverallHealth, domain::SensorHealthWarning);
    }
  }
}

void checkHealth(const HealthSettings& s, ConnectionProperties& c, sensorHealth& h) {
  c.FailedMetrics.clear();
  c.WarningMetrics.clear();
  c.UnknownMetrics.clear();
  if (h.services) checkServicesHealth(s, *h.services);
  // False just when nothing was read and the query failed; needed metrics are then not listed as
  // unknown, since their absence tells nothing about the sensor.
  const bool available = !(c.Metrics.empty() && !c.MetricsQueryStatus);
  auto value = [&](const std::string& id) -> const double* { return c.Metrics.Find(id); };
  for (const auto& l : s.metricLimits) {
    if (const size_t star = l.ID.find('*'); star != std::string::npos) {
      const std::string_view prefix = std::string_view(l.ID).substr(0, star);
      const std::string_view suffix = std::string_view(l.ID).substr(star + 1);
      // The length test keeps prefix and suffix from sharing characters: "a.b*b.c" would otherwise
      // match "a.b.c", whose single "b" serves both. Each match is judged on its own and reported
      // under its full name.
      for (const auto& [id, v] : c.Metrics)
        if (id.size() >= prefix.size() + suffix.size() && std::string_view(id).starts_with(prefix) &&
            std::string_view(id).ends_with(suffix))
          Report(c, h, id, Judge(l, v));
      continue;
    }
    // A ratio limit "num/den" judges the quotient and reports it under the numerator's name: drops
    // of 0.03 over a total of 1 are judged as 0.03. A denominator of zero or less gives no
    // judgement, and the metric is not unknown either, as both values are there.
    if (const size_t slash = l.ID.find('/'); slash != std::string::npos) {
      const std::string num = l.ID.substr(0, slash), den = l.ID.substr(slash + 1);
      const double* n = value(num);
      const double* d = value(den);
      if (n && d) {
        if (*d > 0) Report(c, h, num, Judge(l, *n / *d));
      } else if (l.NeedsValue && available) {
        // With both values missing, the numerator alone is named.
        c.UnknownMetrics.push_back(n ? den : num);
      }
      continue;
    }
    if (const double* v = value(l.ID)) Report(c, h, l.ID, Judge(l, *v));
    else if (l.NeedsValue && available) c.UnknownMetrics.push_back(l.ID);
  }
}

domain::SensorServicesHealth GetServicesHealth(const HealthSettings& s, const std::vector<SensorDriverPtr>& instances,
                                               const RemoteUserContext* ctx, bool refresh) {
  domain::SensorServicesHealth result;
  result.OverallHealth = std::string(domain::SensorHealthUnknown);
  for (const auto& d : instances) {
    auto c = GetConnProps(d.get());
    if (!c) continue;
    vxsync::ReentrantLocker lock(c->Lock, *c);
    lock.LockShared();
    std::string uid = c->infoString(infoconst::UID, std::string());
    const domain::SensorHealth non_service = c->NonServiceHealth;
    // An instance that has no services record yet contributes an empty list.
    std::vector<domain::ServiceStatus> services;
    if (c->ServicesStatus) services = c->ServicesStatus->Services;
    lock.Unlock();
    if (uid.empty()) {
      // An auto-scaling instance is listed under its UID, so one that has not reported it is left
      // out of this answer.
      if (d->SupportsAutoScaling()) {
        logctl::Debugf("Sensor %v instance has not yet reported its UID on %v", c->RemoteIdentity,
                       infoconst::InformationPath);
        continue;
      }
      uid = c->RemoteIdentity;
    }
    if (refresh) {
      // The sensor is asked without the record's lock held.
      auto r = d->GetServicesStatus(ctx);
      const bool good = !r.error && r.response && r.response->StatusCode >= 200 && r.response->StatusCode <= 299;
      if (!good) {
        logctl::Warnf("Failed to GET services status from sensor %v: err: %v, resp: %s", c->RemoteIdentity,
                      r.error ? r.error->Message() : std::string("<nil>"),
                      httpforwarder::String(r.response ? &*r.response : nullptr));
        result.OverallHealth = std::string(domain::SensorHealthFailed);
        lock.LockExclusive();
        c->ServicesStatus = std::make_shared<domain::SensorServicesHealth>(result);
        lock.Unlock();
        continue;
      }
      services = std::move(r.value);
    }
    if (d->SupportsAutoScaling()) {
      domain::InstanceServices inst;
      inst.UID = uid;
      inst.Services = services;
      bool warning = false;
      for (const auto& svc : services) {
        if (svc.Status == "Failed" && !Suppressed(s, svc.ID)) inst.FailedServices.push_back(svc.ID);
        warning = warning || svc.Status == "Warning";
      }
      inst.OverallHealth = std::string(!inst.FailedServices.empty() ? domain::SensorHealthFailed
                                       : warning                    ? domain::SensorHealthWarning
                                                                    : domain::SensorHealthHealthy);
      result.Instances.push_back(std::move(inst));
    } else {
      result.Services = services;
    }
    result.OverallHealth = std::string(domain::SensorHealthHealthy);
    result.ServicesQueryStatus = true;
    // For auto-scaling instances this merges everything gathered so far, so the combination grows
    // with each round.
    checkServicesHealth(s, result);
    if (non_service == domain::SensorHealthFailed) result.OverallHealth = std::string(domain::SensorHealthFailed);
    else if (non_service == domain::SensorHealthWarning) Worsen(result.OverallHealth, domain::SensorHealthWarning);
    // Only what was fetched afresh replaces the record, and an auto-scaling
    // instance's record keeps its own services: the combination is this
    // call's answer, which a later read without refresh makes again from
    // the instances' records (written combined, their services were lost).
    if (!refresh) continue;
    domain::SensorServicesHealth own = result;
    if (d->SupportsAutoScaling()) {
      // Starting from an empty record leaves Instances empty, so checkServicesHealth skips the
      // merge and judges just this instance's services. The health has to be set before that call,
      // which can only worsen it.
      own = {};
      own.Services = services;
      own.ServicesQueryStatus = true;
      own.OverallHealth = std::string(domain::SensorHealthHealthy);
      checkServicesHealth(s, own);
      if (non_service == domain::SensorHealthFailed) own.OverallHealth = std::string(domain::SensorHealthFailed);
      else if (non_service == domain::SensorHealthWarning) Worsen(own.OverallHealth, domain::SensorHealthWarning);
    }
    // The record is replaced as a whole rather than edited, so whoever still holds the former one
    // sees it unchanged.
    lock.LockExclusive();
    c->ServicesStatus = std::make_shared<domain::SensorServicesHealth>(std::move(own));
    lock.Unlock();
  }
  return result;
}

}  // namespace tavrin::sensorapi::configuration
