#include "sensorapi/upgrademanager/metrics.h"

#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::sensorapi::upgrademanager {
namespace {

TEST(UpgradeMetricsTest, FamiliesAsExposed) {
  TAVRIN_REQUIRE_PROGRAM("promtool");
  metrics::Registry registry;
  auto m = UpgradeMetrics::NewMetric(registry, nullptr);
  ASSERT_TRUE(m) << m.error().Message();
  (*m)->IncrementSuccessCount("s1");
  (*m)->IncrementFailureCount("s2");
  (*m)->IncrementFailureCount("s2");
  (*m)->SetActiveCount({{"s1", true}});
  (*m)->SetQueuedCount({{"s1", false}, {"s3", true}});
  (*m)->ObserveUpdateDuration("s1", 12.5);
  (*m)->ObserveQueuedDuration("s3", 90.25);
  auto text = registry.WriteText();
  ASSERT_TRUE(text);
  for (const char* line : {
           "# HELP tavrin_upgrade_manager_event_count Total number of successful/failure offline updates",
           "# TYPE tavrin_upgrade_manager_event_count counter",
           R"(tavrin_upgrade_manager_event_count{uid="s1",type="success"} 1)",
           R"(tavrin_upgrade_manager_event_count{uid="s2",type="failure"} 2)",
           "# HELP tavrin_upgrade_manager_event_gauge Total number of active or queued offline updates",
           "# TYPE tavrin_upgrade_manager_event_gauge gauge",
           R"(tavrin_upgrade_manager_event_gauge{uid="s1",type="active"} 1)",
           // A false entry is a series of 0, not a missing one.
           R"(tavrin_upgrade_manager_event_gauge{uid="s1",type="queued"} 0)",
           R"(tavrin_upgrade_manager_event_gauge{uid="s3",type="queued"} 1)",
           "# HELP tavrin_upgrade_manager_event_duration_seconds Duration of offline updated/queued in seconds",
           R"(tavrin_upgrade_manager_event_duration_seconds{uid="s1",type="updated"} 12.5)",
           R"(tavrin_upgrade_manager_event_duration_seconds{uid="s3",type="queued"} 90.25)",
       })
    EXPECT_NE(text->find(std::string(line) + "\n"), std::string::npos) << line << "\n" << *text;
  testing::TempDir dir;
  auto file = dir.Write("metrics.txt", *text);
  auto r = testing::RunShell("promtool check metrics < " + file.string() + " 2>&1");
  EXPECT_EQ(r.output.find("error while linting"), std::string::npos) << r.output;
  // The names are what dashboards read; the linter's advice about names is
  // all it may report.
  std::istringstream lines(r.output);
  for (std::string l; std::getline(lines, l);) {
    if (l.empty()) continue;
    EXPECT_EQ(l.rfind("tavrin_upgrade_manager_event_", 0), 0u) << l;
    EXPECT_TRUE(l.find("suffix") != std::string::npos || l.find("should not include type") != std::string::npos) << l;
  }
}

TEST(UpgradeMetricsTest, SecondRegistrationFailsAndTheResetSignalClears) {
  metrics::Registry registry;
  auto reset = std::make_shared<vxsync::Channel<bool>>(1);
  auto m = UpgradeMetrics::NewMetric(registry, reset);
  ASSERT_TRUE(m);
  EXPECT_FALSE(UpgradeMetrics::NewMetric(registry, nullptr)) << "the names are taken";
  (*m)->IncrementSuccessCount("s1");
  ASSERT_TRUE(reset->Send(true));
  for (int i = 0; i < 2000 && registry.WriteText()->find("tavrin_upgrade_manager") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(registry.WriteText()->find("tavrin_upgrade_manager"), std::string::npos);
  (*m)->IncrementSuccessCount("s1");
  EXPECT_NE(registry.WriteText()->find(R"(tavrin_upgrade_manager_event_count{uid="s1",type="success"} 1)"),
            std::string::npos)
      << "a counter starts again from nothing";
}

}  // namespace
}  // namespace tavrin::sensorapi::upgrademanager
