#include "sensorapi/configuration/keptmetrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::sensorapi::configuration {
namespace {

using Reading = std::map<std::string, double>;

std::vector<std::pair<std::string, double>> Walk(const KeptMetrics& m) {
  std::vector<std::pair<std::string, double>> out;
  for (auto [name, v] : m) out.emplace_back(name, v);
  return out;
}

// Whatever a reading holds, the kept form walks, finds and gives back the
// same names in the map's byte-wise order with the same values.
TEST(KeptMetrics, ReadsAsTheReadingItWasMadeFrom) {
  struct Case {
    const char* name;
    Reading reading;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {"", "cpu"}},
      {"one", {{"cpu", 1.5}}, {"", "cp", "cpu.", "cpv"}},
      {"byte order: capitals, punctuation, prefixes and non-ASCII",
       {{"zeek.b", -2}, {"zeek.a.b", 0}, {"Zeek.upper", 0.25}, {"zeek.a", 1234567.5}, {"zeek.a-b", 7},
        {"zeek.\xc3\xa4", 3}},
       {"zeek", "zeek.", "zeek.a.", "zeek.c", "\xc3\xa4", "zeek.\xc3"}},
      {"an empty name among others", {{"", 9}, {"a", 1}}, {" ", "b"}},
  };
  for (const auto& c : cases) {
    const KeptMetrics m = KeptMetrics::Of(c.reading);
    EXPECT_EQ(m.empty(), c.reading.empty()) << c.name;
    EXPECT_EQ(m.size(), c.reading.size()) << c.name;
    EXPECT_EQ(m.ToMap(), c.reading) << c.name;
    EXPECT_EQ(Walk(m), (std::vector<std::pair<std::string, double>>(c.reading.begin(), c.reading.end()))) << c.name;
    for (const auto& [name, v] : c.reading) {
      const double* found = m.Find(name);
      ASSERT_NE(found, nullptr) << c.name << ": " << name;
      EXPECT_EQ(*found, v) << c.name << ": " << name;
    }
    for (const auto& name : c.absent) EXPECT_EQ(m.Find(name), nullptr) << c.name << ": " << name;
  }
}

// Sensors reporting the same names hold one table of them, each its own
// values; the table goes with its last holder.
TEST(KeptMetrics, SensorsReportingTheSameNamesShareOneTableUntilTheLastLetsGo) {
  const size_t before = KeptMetrics::NameTablesHeld();
  std::optional<KeptMetrics> a = KeptMetrics::Of({{"cpu", 1}, {"disk", 2}});
  std::optional<KeptMetrics> b = KeptMetrics::Of({{"cpu", 10}, {"disk", 20}});
  std::optional<KeptMetrics> other = KeptMetrics::Of({{"cpu", 1}, {"memory", 2}});
  EXPECT_TRUE(a->SharesNamesWith(*b));
  EXPECT_FALSE(a->SharesNamesWith(*other));
  EXPECT_EQ(*a->Find("disk"), 2);
  EXPECT_EQ(*b->Find("disk"), 20);
  EXPECT_EQ(KeptMetrics::NameTablesHeld(), before + 2);

  // A new reading with the names held changes values only.
  b->Assign({{"cpu", 11}, {"disk", 21}});
  EXPECT_TRUE(a->SharesNamesWith(*b));
  EXPECT_EQ(*b->Find("cpu"), 11);
  EXPECT_EQ(*a->Find("cpu"), 1);
  // A copy shares too, and is a sensor's reading of its own after that.
  KeptMetrics copy = *a;
  copy.Assign({{"cpu", 5}, {"disk", 6}});
  EXPECT_TRUE(copy.SharesNamesWith(*a));
  EXPECT_EQ(*a->Find("cpu"), 1);

  // Moving to the other names joins that table; the first stays while held.
  b->Assign({{"cpu", 3}, {"memory", 4}});
  EXPECT_TRUE(b->SharesNamesWith(*other));
  EXPECT_EQ(KeptMetrics::NameTablesHeld(), before + 2);
  a.reset();
  EXPECT_EQ(KeptMetrics::NameTablesHeld(), before + 2) << "the copy still holds the first names";
  copy.Assign({});
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.Find("cpu"), nullptr);
  EXPECT_EQ(KeptMetrics::NameTablesHeld(), before + 1);
  // Names reported again after their table went make a new one.
  KeptMetrics again = KeptMetrics::Of({{"cpu", 1}, {"disk", 2}});
  EXPECT_EQ(KeptMetrics::NameTablesHeld(), before + 2);
  EXPECT_FALSE(again.SharesNamesWith(*b));
  b.reset();
  other.reset();
  EXPECT_EQ(KeptMetrics::NameTablesHeld(), before + 1);
  again = KeptMetrics();
  EXPECT_EQ(KeptMetrics::NameTablesHeld(), before);
}

// Connections poll on many threads at once: tables made, shared and let go
// meanwhile are never handed out once their last holder has gone, and none
// is left behind.
TEST(KeptMetrics, TablesMadeAndLetGoOnManyThreadsAtOnce) {
  const size_t before = KeptMetrics::NameTablesHeld();
  const std::vector<Reading> readings = {{{"cpu", 1}, {"disk", 2}}, {{"cpu", 1}, {"memory", 2}}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::optional<KeptMetrics> held;
      for (int i = 0; i < 2000; ++i) {
        const Reading& r = readings[static_cast<size_t>(i + t) % readings.size()];
        KeptMetrics m = KeptMetrics::Of(r);
        if (m.ToMap() != r) ++wrong;
        if (i % 3 == 0) held = m;  // sometimes outlives the others' copies
        if (i % 5 == 0) held.reset();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(KeptMetrics::NameTablesHeld(), before);
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
