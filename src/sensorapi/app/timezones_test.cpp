// The time-zone list: the committed resource against the script that
// writes it, every zone usable as a recurrence's zone, and the route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "lib/config/rrule.h"
#include "lib/util/resources.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "web/middleware.h"

namespace tavrin::sensorapi::app {
namespace {

using testsupport::APIServer;

// The list as the program carries it.
std::string CompiledIn() {
  auto bytes = util::resources::Get("resources/sensorapi/tzinfo.json");
  return bytes ? std::string(*bytes) : std::string();
}
vxjson::JSONArray Committed() {
  vxjson::JSONArray list;
  EXPECT_TRUE(vxjson::Decode(CompiledIn(), list));
  return list;
}

// Written again from the fixed zone table, the list is the committed one
// byte for byte, on any machine: the installed time-zone database plays no
// part.
TEST(Timezones, CommittedListIsTheScriptsOutput) {
  testing::TempDir dir;
  const auto out = dir.path() / "tzinfo.json";
  testing::ChildProcess p({.args = {"/usr/bin/python3", (testing::SourceDir() / "scripts/make-tzinfo.py").string(), out.string()}});
  ASSERT_EQ(p.Wait(), 0) << p.Describe();
  EXPECT_EQ(testing::ReadFile(out), CompiledIn())
      << "run scripts/make-tzinfo.py resources/sensorapi/tzinfo.json";
}

// The fixed zones are labelled by their real offset, every zone occurs
// once, and each opens as a recurrence's zone.
TEST(Timezones, EveryZoneOnceAndUsableInARecurrence) {
  const auto list = Committed();
  ASSERT_GT(list.size(), 27u);
  std::set<std::string> zones;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto* e = list[i].object_if();
    ASSERT_NE(e, nullptr);
    const std::string zone = e->AsString("timezone");
    EXPECT_TRUE(zones.insert(zone).second) << zone << " twice";
    if (i < 27) {
      const int ahead = 14 - static_cast<int>(i);
      EXPECT_EQ(e->AsString("country"), "~UTC_Offset");
      EXPECT_EQ(e->AsString("city"), util::Sprintf("UTC%+d", ahead));
      EXPECT_EQ(zone, ahead == 0 ? "Etc/GMT+0" : util::Sprintf("Etc/GMT%+d", -ahead));
    } else {
      EXPECT_NE(e->AsString("country"), "~UTC_Offset");
      EXPECT_EQ(e->AsString("city").find(' '), std::string::npos) << zone;
    }
    auto set = config::RecurrenceSet::Parse("DTSTART;TZID=" + zone + ":20260103T023000\n"
                                            "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=2;BYMINUTE=30");
    ASSERT_TRUE(set) << zone << ": " << set.error().Message();
    EXPECT_TRUE(set->NextAfter(util::TimePoint{}).has_value()) << zone;
  }
}

// A zone fourteen hours ahead opens its window fourteen hours before UTC
// does: the label "UTC+14" says what the zone selects.
TEST(Timezones, FixedZoneLabelMatchesTheTimeItSelects) {
  auto utc = config::RecurrenceSet::Parse("DTSTART;TZID=UTC:20260103T020000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=2;BYMINUTE=0");
  auto ahead = config::RecurrenceSet::Parse(
      "DTSTART;TZID=Etc/GMT-14:20260103T020000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=2;BYMINUTE=0");
  ASSERT_TRUE(utc && ahead);
  // The first windows: 02:00 UTC, and 02:00 fourteen hours ahead of it.
  auto a = utc->NextAfter(util::TimePoint{}), b = ahead->NextAfter(util::TimePoint{});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(*a - *b).count(), 14);
}

// Any session reads the list, keys capitalised, in file order; none reads
// nothing.
TEST(Timezones, RouteAnswersTheListToAnySession) {
  APIServer s;
  EXPECT_EQ(s.Do("GET", "/timezones", "").status, 401);
  const std::string token = s.Mint({.actions = "", .tenant = "org1"});
  auto r = s.Do("GET", "/timezones", token);
  ASSERT_EQ(r.status, 200) << r.body;
  // HEAD answers as GET does, without the body.
  auto head = s.Do("HEAD", "/timezones", token);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Value("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.headers.Value("Content-Type"), r.headers.Value("Content-Type"));
  vxjson::JSONArray got;
  ASSERT_TRUE(vxjson::Decode(r.body, got)) << r.body.substr(0, 200);
  const auto list = Committed();
  ASSERT_EQ(got.size(), list.size());
  EXPECT_EQ(vxjson::MustEncode(got[0]), R"({"City":"UTC+14","Country":"~UTC_Offset","Timezone":"Etc/GMT-14"})" "\n");
  for (size_t i = 0; i < list.size(); ++i) {
    const auto* want = list[i].object_if();
    const auto* seen = got[i].object_if();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->size(), 3u);
    EXPECT_EQ(seen->AsString("Timezone"), want->AsString("timezone")) << i;
    EXPECT_EQ(seen->AsString("City"), want->AsString("city")) << i;
    EXPECT_EQ(seen->AsString("Country"), want->AsString("country")) << i;
  }
  // 27 fixed zones and one entry per zone of the fixed table, whatever
  // database the machine has: 452 in all.
  size_t rows = 0;
  std::istringstream in(testing::ReadFile(testing::SourceDir() / "scripts/tzinfo-zones.tab"));
  for (std::string line; std::getline(in, line);) rows += !line.empty() && line[0] != '#';
  EXPECT_EQ(rows, 425u);
  EXPECT_EQ(got.size(), 27 + rows);
}

// With compression asked for, the list goes out as its kept gzip form,
// the same bytes once unpacked.
TEST(Timezones, CompressedWhenTheClientTakesIt) {
  APIServer s;
  s.App().Use(web::Gzip({.level = 6}));
  const std::string token = s.Mint({.actions = "", .tenant = "org1"});
  auto plain = s.Do("GET", "/timezones", token);
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  for (int i = 0; i < 2; ++i) {
    auto z = s.Do("GET", "/timezones", token, "", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(z.status, 200) << i;
    EXPECT_EQ(z.headers.Value("Content-Encoding"), "gzip") << i;
    EXPECT_LT(z.body.size(), plain.body.size() / 3) << i;
    EXPECT_EQ(testing::Gunzip(z.body), plain.body) << i;
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::app
