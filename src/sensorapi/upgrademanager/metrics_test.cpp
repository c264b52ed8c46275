/*
 * Checks the upgrade metrics from both sides: as text for a scraper, and as gathered families
 * under their stored names. The first test sets known values, looks for their exact lines and has
 * promtool judge the whole text. The second covers a name clash in one registry and the clearing
 * of series through the reset channel.
 */
#include "sensorapi/upgrademanager/metrics.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::sensorapi::upgrademanager {
namespace {

TEST(UpgradeMetricsTest, FamiliesAsExposed) {
  TAVRIN_REQUIRE_PROGRAM("promtool");
  metrics::Registry registry;
  // With no reset channel there is no clearing thread, so the values stay put while the test reads
  // them.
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
  // Each line is searched with its newline, which pins the end of the value: without it, a count
  // of 1 would also match 10. The two failures recorded for s2 must show as 2.
  for (const char* line : {
           "# HELP tavrin_upgrade_manager_finished_updates_total Total number of successful/failure offline updates",
           "# TYPE tavrin_upgrade_manager_finished_updates_total counter",
           R"(tavrin_upgrade_manager_finished_updates_total{uid="s1",type="success"} 1)",
           R"(tavrin_upgrade_manager_finished_updates_total{uid="s2",type="failure"} 2)",
           "# HELP tavrin_upgrade_manager_offline_updates Total number of active or queued offline updates",
           "# TYPE tavrin_upgrade_manager_offline_updates gauge",
           R"(tavrin_upgrade_manager_offline_updates{uid="s1",type="active"} 1)",
           // A false entry is a series of 0, not a missing one.
           R"(tavrin_upgrade_manager_offline_updates{uid="s1",type="queued"} 0)",
           R"(tavrin_upgrade_manager_offline_updates{uid="s3",type="queued"} 1)",
           "# HELP tavrin_upgrade_manager_event_duration_seconds Duration of offline updated/queued in seconds",
           R"(tavrin_upgrade_manager_event_duration_seconds{uid="s1",type="updated"} 12.5)",
           R"(tavrin_upgrade_manager_event_duration_seconds{uid="s3",type="queued"} 90.25)",
       })
    EXPECT_NE(text->find(std::string(line) + "\n"), std::string::npos) << line << "\n" << *text;
  testing::TempDir dir;
  auto file = dir.Write("metrics.txt", *text);
  auto r = testing::RunShell("promtool check metrics < " + file.string() + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Error output is joined to standard output by 2>&1, so a mere remark fails the test even when
  // the exit code is 0.
  EXPECT_EQ(r.output, "") << "the linter finds nothing to say";

  // The metrics store saves the families under their own names, which the
  // default aggregate queries read.
  auto families = registry.Gather();
  ASSERT_TRUE(families);
  std::vector<std::string> names;
  for (const auto& f : *families) names.push_back(f.name);
  // The names come in alphabetical order, not in the order of registration, and the counter
  // appears as event_count here although scrapers see finished_updates_total.
  EXPECT_EQ(names, (std::vector<std::string>{"tavrin_upgrade_manager_event_count",
                                             "tavrin_upgrade_manager_event_duration_seconds",
                                             "tavrin_upgrade_manager_event_gauge"}));
}

TEST(UpgradeMetricsTest, SecondRegistrationFailsAndTheResetSignalClears) {
  metrics::Registry registry;
  auto reset = std::make_shared<vxsync::Channel<bool>>(1);
  auto m = UpgradeMetrics::NewMetric(registry, reset);
  ASSERT_TRUE(m);
  // A second set in the same registry clashes on the first family. Failing there, NewMetric
  // returns the error before it reaches the part that starts a thread.
  EXPECT_FALSE(UpgradeMetrics::NewMetric(registry, nullptr)) << "the names are taken";
  (*m)->IncrementSuccessCount("s1");
  ASSERT_TRUE(reset->Send(true));
  // The clearing runs on another thread, so the test polls, for up to 2000 waits of 10 ms, or
  // about 20 seconds. It looks for the bare prefix, so the HELP and TYPE lines have to go as well.
  // Running out of rounds is no pass: the check after the loop decides.
  for (int i = 0; i < 2000 && registry.WriteText()->find("tavrin_upgrade_manager") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(registry.WriteText()->find("tavrin_upgrade_manager"), std::string::npos);
  (*m)->IncrementSuccessCount("s1");
  // The count must read 1 and not 2, which shows that the increment made before the reset is gone.
  EXPECT_NE(registry.WriteText()->find(R"(tavrin_upgrade_manager_finished_updates_total{uid="s1",type="success"} 1)"),
            std::string::npos)
      << "a counter starts again from nothing";
}

}  // namespace
}  // namespace tavrin::sensorapi::upgrademanager
