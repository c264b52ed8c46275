/*
 * Checks the judging of metrics and services against the default settings, without a sensor or
 * driver. The metric cases go through a local Judge, which fills a fresh connection, runs
 * checkHealth and returns the three lists with the resulting health. The service cases call
 * checkServicesHealth directly on hand-built records. Because the expectations are worked out from
 * the default limits and suppressed ids, a change of those defaults shows up here as well.
 */
#include "sensorapi/configuration/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::sensorapi::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The settings are passed through validate before use, and a refusal fails the calling test
// without stopping it.
HealthSettings Defaults() {
  HealthSettings s;
  EXPECT_TRUE(validate(s));
  return s;
}

struct Outcome {
  std::vector<std::string> failed, warning, unknown;
  std::string health;
};

// The "stale" entry proves that the lists are rebuilt: no case expects it, so it would show up if
// checkHealth merely appended. The services record stays empty, which leaves the metrics as the
// sole influence on the returned health.
Outcome Judge(const std::map<std::string, double>& metrics, bool query_ok = true) {
  auto c = NewConnectionProps(nullptr);
  c->Metrics = KeptMetrics::Of(metrics);
  c->MetricsQueryStatus = query_ok;
  c->FailedMetrics = {"stale"};
  domain::SensorServicesHealth services;
  sensorHealth h{&services};
  checkHealth(Defaults(), *c, h);
  return {c->FailedMetrics, c->WarningMetrics, c->UnknownMetrics, h.nonServiceHealth};
}

// The metrics every case reports unless it says otherwise, all fine.
std::map<std::string, double> Base(std::map<std::string, double> extra) {
  std::map<std::string, double> m{{"bro.cpu", 10}, {"disk.usage.os", 10}, {"memory.usage", 10}};
  // Assignment rather than insertion, so a case can replace a base value, as the memory cases do.
  for (auto& [k, v] : extra) m[k] = v;
  return m;
}

TEST(CheckHealth, MetricsAgainstLimits) {
  struct Case {
    std::string name;
    std::map<std::string, double> metrics;
    std::vector<std::string> failed, warning, unknown;
    std::string health;
  };
  // Neighbouring values pin down the bounds: memory at 65 is fine and at 65.5 warns. The missing
  // disk case spells out its metrics in full, because Base would put the absent one back. In the
  // pattern case one limit yields a warning for 2e6 and a failure for 2e7, each under its own
  // name.
  for (const auto& c : std::vector<Case>{
           {"all fine", Base({}), {}, {}, {}, "healthy"},
           {"memory 1 warns", Base({{"memory.usage", 1}}), {}, {"memory.usage"}, {}, "warning"},
           {"memory 2 fine", Base({{"memory.usage", 2}}), {}, {}, {}, "healthy"},
           {"memory 65 fine", Base({{"memory.usage", 65}}), {}, {}, {}, "healthy"},
           {"memory 65.5 warns", Base({{"memory.usage", 65.5}}), {}, {"memory.usage"}, {}, "warning"},
           {"memory 90.5 fails", Base({{"memory.usage", 90.5}}), {"memory.usage"}, {}, {}, "failed"},
           {"os disk missing", {{"bro.cpu", 1}, {"memory.usage", 10}}, {}, {}, {"disk.usage.os"}, "healthy"},
           {"ratio warns", Base({{"iface.monitor.total.drops.kpps", 0.03}, {"iface.monitor.total.kpps", 1}}),
            {}, {"iface.monitor.total.drops.kpps"}, {}, "warning"},
           {"ratio over zero", Base({{"iface.monitor.total.drops.kpps", 0.03}, {"iface.monitor.total.kpps", 0}}),
            {}, {}, {}, "healthy"},
           {"pattern judges each", Base({{"bro.logs.conn_export.lag", 2e6}, {"bro.logs.dns_export.lag", 2e7}}),
            {"bro.logs.dns_export.lag"}, {"bro.logs.conn_export.lag"}, {}, "failed"},
           {"failed then warning stays failed", Base({{"bro.cpu", 1000}, {"memory.usage", 80}}), {"bro.cpu"},
            {"memory.usage"}, {}, "failed"},
           {"bounds are acceptable", Base({{"system.power_supply.1.status", 2}}), {}, {}, {}, "healthy"},
       }) {
    auto o = Judge(c.metrics);
    EXPECT_EQ(o.failed, c.failed) << c.name;
    EXPECT_EQ(o.warning, c.warning) << c.name;
    EXPECT_EQ(o.unknown, c.unknown) << c.name;
    EXPECT_EQ(o.health, c.health) << c.name;
  }
  // Nothing read at all: nothing is unknown.
  auto none = Judge({}, false);
  EXPECT_THAT(none.unknown, IsEmpty());
  EXPECT_THAT(none.failed, IsEmpty());
  // An empty but successful read: the needed ones are unknown.
  EXPECT_THAT(Judge({}, true).unknown, UnorderedElementsAre("bro.cpu", "disk.usage.os", "memory.usage"));
}

// ID and Name are the same text, so one string serves both the suppression, which goes by ID, and
// the merge, which goes by Name.
domain::ServiceStatus Svc(std::string id, std::string status) {
  domain::ServiceStatus s;
  s.ID = id;
  s.Name = id;
  s.Status = std::move(status);
  return s;
}

TEST(CheckServicesHealth, MergeAndSuppression) {
  domain::SensorServicesHealth h;
  h.OverallHealth = "healthy";
  // The default settings suppress "connection-manager", so its failure neither gets listed nor
  // changes the health.
  h.Services = {Svc("connection-manager", "Failed"), Svc("zeek", "Running")};
  checkServicesHealth(Defaults(), h);
  EXPECT_EQ(h.OverallHealth, "healthy");
  EXPECT_THAT(h.FailedServices, IsEmpty());

  domain::SensorServicesHealth merged;
  merged.OverallHealth = "healthy";
  merged.Instances.resize(2);
  // "zeek" warns in the first instance and fails in the second, so the merged entry must be raised
  // to "Failed". The merged order is a, b, zeek: "a" first turns the health to warning, then
  // "zeek" turns it to failed.
  merged.Instances[0].Services = {Svc("zeek", "Warning"), Svc("b", "Running")};
  merged.Instances[1].Services = {Svc("zeek", "Failed"), Svc("a", "Warning")};
  checkServicesHealth(Defaults(), merged);
  ASSERT_EQ(merged.Services.size(), 3u);
  EXPECT_EQ(merged.Services[0].Name, "a");  // sorted by name
  EXPECT_EQ(merged.Services[2].Status, "Failed");
  EXPECT_THAT(merged.FailedServices, ElementsAre("zeek"));
  EXPECT_EQ(merged.OverallHealth, "failed");

  domain::SensorServicesHealth warn;
  warn.OverallHealth = "failed";  // never raised back here
  warn.Services = {Svc("zeek", "Warning")};
  checkServicesHealth(Defaults(), warn);
  EXPECT_EQ(warn.OverallHealth, "failed");
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
