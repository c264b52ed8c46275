// Upgrade windows in the running program: a stored schedule's occurrence
// opens a window over its due sensor, and the stop ends the schedule
// manager before the database closes.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/timefmt.h"

// Its own namespace: the program's tests share unity sources.
namespace tavrin::cmd::vantrel_tavrind::upgradewindows {
namespace {

using namespace std::chrono_literals;

TEST(Startup, ScheduledWindowOpensAndItsManagerStopsBeforeTheDatabase) {
  Site s;
  const std::string db = s.data + "/sensor-catalog";
  const std::vector<std::string> debug = {"TAVRIN_LOG_LEVEL=DEBUG"};
  {
    Server first(s, {}, debug);
    ASSERT_TRUE(first.p.WaitForPort(s.link_port, 90s)) << first.p.Describe();
    ASSERT_EQ(first.Stop(), 0) << first.p.Describe();
  }
  // A strict schedule occurring every ten seconds, its policy and group.
  std::string start =
      util::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 10s);
  std::erase_if(start, [](char c) { return c == '-' || c == ':'; });
  Exec(db,
       "INSERT INTO UpgradeSchedulePolicies (ID, Name, RRule, WindowDurationMinutes, ScheduleMode, IsActive, "
       "LastUpdateStatus, CreatedBy, UpdatedBy, CreatedAt, UpdatedAt) VALUES (7, 'often', 'DTSTART:" +
           start +
           "' || char(10) || 'RRULE:FREQ=SECONDLY;INTERVAL=10', 30, 0, 1, 'none', 't', 't', CURRENT_TIMESTAMP, "
           "CURRENT_TIMESTAMP)");
  Exec(db, "INSERT INTO Policy (ID, Name, UpgradeScheduleID) VALUES (70, 'scheduled', 7)");
  Exec(db, "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('policy', '70', 'shared')");
  Exec(db, "INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (71, 'scheduled', 70)");

  Server srv(s, {}, debug);
  ASSERT_TRUE(srv.p.WaitForPort(s.link_port, 90s)) << srv.p.Describe();
  // Waiting for its window from now on (the offline queue's start, already
  // run, would have queued it itself).
  Exec(db,
       "INSERT INTO Sensor (UID, Name, GroupID, UpdatesAuto, ScheduleUpdate, ImageUpdateStatus, UpdatesViaTavrin) "
       "VALUES ('s1', 's1', 71, 1, 1, 2, 1)");
  Exec(db,
       "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'sensor', CAST(ID AS TEXT), 'shared' "
       "FROM Sensor WHERE UID = 's1'");
  Exec(db, "INSERT OR REPLACE INTO SensorUpdate (UID, UpdateStatus, IsOfflineUpdate) VALUES ('s1', 2, 1)");

  // The window's row, its run's row and the sensor's queueing are written
  // one after another, so a reader may see the window before the other two.
  EXPECT_TRUE(testing::Eventually([&] {
    return Texts(db, "SELECT Status || ' ' || TargetCount FROM UpgradeScheduleWindows WHERE ScheduleID = 7") ==
               std::vector<std::string>{"running 1"} &&
           Texts(db, "SELECT Status FROM UpgradeScheduleWindowRuns WHERE ScheduleID = 7") ==
               std::vector<std::string>{"running"} &&
           Texts(db, "SELECT UpdateStatus FROM SensorUpdate WHERE UID = 's1'") == std::vector<std::string>{"5"};
  })) << srv.p.Describe();
  EXPECT_EQ(Texts(db, "SELECT Status || ' ' || TargetCount FROM UpgradeScheduleWindows WHERE ScheduleID = 7"),
            (std::vector<std::string>{"running 1"}));
  EXPECT_EQ(Texts(db, "SELECT Status FROM UpgradeScheduleWindowRuns WHERE ScheduleID = 7"),
            (std::vector<std::string>{"running"}));
  EXPECT_EQ(Texts(db, "SELECT UpdateStatus FROM SensorUpdate WHERE UID = 's1'"), (std::vector<std::string>{"5"}))
      << "queued for its offline update";
  EXPECT_EQ(Texts(db, "SELECT PolicySensorsSnapshot FROM UpgradeScheduleWindows WHERE ScheduleID = 7"),
            (std::vector<std::string>{R"({"70":["s1"]})"}));

  ::kill(srv.p.pid(), SIGTERM);
  EXPECT_EQ(srv.p.Wait(), 0) << srv.p.Describe();
  const auto lines = LogMessages(srv.p.Stderr());
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  const auto end = static_cast<long>(lines.size());
  EXPECT_LT(at("release: upgrade manager"), at("UpgradeScheduleManager stopped"));
  EXPECT_LT(at("UpgradeScheduleManager stopped"), at("release: sensor database"));
  EXPECT_LT(at("release: sensor database"), end);
  EXPECT_EQ(Texts(db, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind::upgradewindows
