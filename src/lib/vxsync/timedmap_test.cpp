/*
 * Checks the expiring map against a clock moved by hand, so limits are met to the millisecond
 * without sleeping. The fixture gives each map that clock and an executor that runs handlers
 * inline; Watch collects their reports in evicted_, which is therefore up to date when a map
 * operation returns. The last test lets the default pool run the handler and waits for it on a
 * channel.
 */
#include "lib/vxsync/timedmap.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/vxsync/channel.h"

namespace tavrin::vxsync {
namespace {

using namespace std::chrono_literals;

// Runs posted work at once, in the posting thread (after the map's mutex is
// released), and keeps the reports in order.
struct InlineExecutor : Executor {
  util::Status Post(Work w) override {
    w();
    // A failed status would make the map run the same handler a second time itself.
    return util::Ok();
  }
};

struct Eviction {
  std::string key;
  int value;
  EvictionReason reason;
  bool operator==(const Eviction&) const = default;
};

class TimedMapTest : public ::testing::Test {
 protected:
  TimedMapOptions Opts() {
    // The clock is read through this on every call, so moving now_ affects maps already made. The
    // fixture must outlive them.
    return TimedMapOptions{&exec_, [this] { return now_; }};
  }
  void Watch(TimedMap<std::string, int>& m) {
    // Needed before the first eviction: the map records evicted entries only while a handler is
    // set.
    m.OnEvict([this](const std::string& k, const int& v, EvictionReason r) { evicted_.push_back({k, v, r}); });
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

  InlineExecutor exec_;
  MapTime now_ = MapTime{} + 100h;
  std::vector<Eviction> evicted_;
};

TEST_F(TimedMapTest, ReplacedValueKeepsTheEntrysLife) {
  auto m = NewTimedMapWithMaxLifetime<std::string, int>(10s, 5s, true, "SessionCache", Opts()).value();
  Watch(*m);
  m->StoreWithMaxDuration("capped", 1, 3s);
  m->Store("k", 1);
  // At 3.999 s "capped" is past its own 3 s, while "k" is still under the map's 5 s maximum.
  Advance(4s - 1ms);
  ASSERT_TRUE(m->Load("k"));
  EXPECT_TRUE(m->Replace("k", 2));
  EXPECT_FALSE(m->Replace("capped", 2)) << "past its own maximum";
  EXPECT_FALSE(m->Replace("absent", 2));
  EXPECT_FALSE(m->Load("absent"));
  EXPECT_EQ(m->Load("k"), 2);
  // The map's maximum still counts from the first store: five seconds.
  Advance(1s);
  // 4.999 s after the store. The earlier Load moved the 10 s expiry to 13.999 s, so only the 5 s
  // maximum matters now.
  ASSERT_TRUE(m->Load("k"));
  // An entry is gone at the very instant of its limit, since the sweep evicts when the expiry time
  // is equal to now.
  Advance(1ms);
  EXPECT_FALSE(m->Load("k"));
}

TEST_F(TimedMapTest, LifetimeRules) {
  struct Step {
    std::chrono::milliseconds at;  // since the store
    bool found;
  };
  struct Case {
    const char* name;
    std::chrono::seconds expiry;
    std::optional<std::chrono::seconds> max_lifetime;
    bool refresh;
    std::chrono::seconds entry_max;
    std::vector<Step> loads;
  };
  // Each list of loads ends with the one that must miss. In the first case the loads at 1, 2 and 3
  // s move the expiry to 3, 4 and 5 s, so the load at 5 s finds nothing. With a 5 s maximum the
  // load at 4 s would give 6 s, but the entry still ends at 5 s.
  const Case cases[] = {
      {"refresh keeps a used entry", 2s, std::nullopt, true, 0s, {{1s, true}, {2s, true}, {3s, true}, {5s, false}}},
      {"without refresh it lives from the store",
       2s,
       std::nullopt,
       false,
       0s,
       {{1s, true}, {1999ms, true}, {2s, false}}},
      {"maximum lifetime caps refresh",
       2s,
       5s,
       true,
       0s,
       {{1s, true}, {2s, true}, {3s, true}, {4s, true}, {5s, false}}},
      {"entry maximum under the expiry", 10s, std::nullopt, false, 1s, {{999ms, true}, {1s, false}}},
      {"entry maximum in a capped map", 10s, 20s, true, 3s, {{2s, true}, {3s, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture, so reports of the previous one must go.
    evicted_.clear();
    auto made = c.max_lifetime ? NewTimedMapWithMaxLifetime<std::string, int>(c.expiry, *c.max_lifetime, c.refresh,
                                                                              "SessionCache", Opts())
                               : NewTimedMapWithUnlimitedLifetime<std::string, int>(c.expiry, c.refresh, "m", Opts());
    ASSERT_TRUE(made.has_value());
    auto& m = **made;
    Watch(m);
    // The clock runs on from case to case, so step times count from this store.
    auto start = now_;
    // An entry maximum of 0 s means none, which makes this the same as Store.
    m.StoreWithMaxDuration("k", 7, c.entry_max);
    for (const auto& s : c.loads) {
      now_ = start + s.at;
      EXPECT_EQ(m.Load("k").has_value(), s.found) << "at " << s.at.count() << "ms";
    }
    // The missing load itself evicts the entry, so exactly one timeout is reported by now.
    EXPECT_EQ(evicted_, (std::vector<Eviction>{{"k", 7, EvictionByTimeout}}));
  }
}

TEST_F(TimedMapTest, EveryOperationSweeps) {
  using Op = std::function<void(TimedMap<std::string, int>&)>;
  // The operations name another key or none, so a report for "old" can only come from the sweep.
  // UpdateExpiry passes the 2 s already in force, so a shortened expiry is not what evicts it.
  const std::pair<const char*, Op> ops[] = {
      {"Load", [](auto& m) { (void)m.Load("other"); }},
      {"Store", [](auto& m) { m.Store("other", 1); }},
      {"StoreWithMaxDuration", [](auto& m) { m.StoreWithMaxDuration("other", 1, 1h); }},
      {"Delete", [](auto& m) { m.Delete("other"); }},
      {"Trim", [](auto& m) { m.Trim(); }},
      {"UpdateExpiry", [](auto& m) { ASSERT_TRUE(m.UpdateExpiry(2s).has_value()); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    evicted_.clear();
    // Dereferencing the temporary result moves the owning pointer out of it.
    auto m = *NewTimedMapWithUnlimitedLifetime<std::string, int>(2s, false, "m", Opts());
    Watch(*m);
    m->Store("old", 1);
    Advance(2s);
    op(*m);
    EXPECT_EQ(evicted_, (std::vector<Eviction>{{"old", 1, EvictionByTimeout}}));
  }
}

TEST_F(TimedMapTest, DeletionAndReplacementReports) {
  auto m = *NewTimedMapWithUnlimitedLifetime<std::string, int>(120s, false, "m", Opts());
  Watch(*m);
  m->Store("a", 1);
  m->Store("a", 2);  // the replaced value is not reported
  // Deleting a key that is not there reports nothing.
  m->Delete("absent");
  EXPECT_TRUE(evicted_.empty());
  m->Delete("a");
  EXPECT_EQ(evicted_, (std::vector<Eviction>{{"a", 2, EvictionByDeletion}}));
  EXPECT_FALSE(m->Load("a").has_value());
  // An expired entry is reported once.
  m->Store("b", 3);
  Advance(120s);
  EXPECT_FALSE(m->Load("b").has_value());
  // Load has already erased "b", so this sweep has nothing left to report.
  m->Trim();
  // One deletion of "a" and one timeout of "b".
  EXPECT_EQ(evicted_.size(), 2u);
  EXPECT_EQ(evicted_.back(), (Eviction{"b", 3, EvictionByTimeout}));
}

// Follows the map's lower bound on expiry times through several sweeps. It is 2 s after the
// stores, 10 s once "b" is gone and 11 s once "c" is gone; a bound set too late would make a sweep
// skip an expired entry.
TEST_F(TimedMapTest, EntriesExpireEachAtTheirOwnTime) {
  auto m = *NewTimedMapWithUnlimitedLifetime<std::string, int>(10s, true, "m", Opts());
  Watch(*m);
  m->Store("a", 1);
  m->StoreWithMaxDuration("b", 2, 2s);
  m->Store("c", 3);
  Advance(1s);
  ASSERT_TRUE(m->Load("a").has_value());  // a now lives until 11 s
  Advance(1s);
  m->Trim();
  EXPECT_EQ(evicted_, (std::vector<Eviction>{{"b", 2, EvictionByTimeout}}));
  // Now at 10 s: "c" was never loaded and ends here, while "a" has a second left.
  Advance(8s);
  m->Trim();
  ASSERT_EQ(evicted_.size(), 2u);
  EXPECT_EQ(evicted_[1], (Eviction{"c", 3, EvictionByTimeout}));
  Advance(1s);
  m->Trim();
  ASSERT_EQ(evicted_.size(), 3u);
  EXPECT_EQ(evicted_[2], (Eviction{"a", 1, EvictionByTimeout}));
}

TEST_F(TimedMapTest, UpdateExpirySweepsWithTheNewValue) {
  auto m = *NewTimedMapWithUnlimitedLifetime<std::string, int>(10s, false, "m", Opts());
  Watch(*m);
  m->Store("a", 1);
  Advance(3s);
  // Stored at 0 s, "a" was due at 10 s and is now due at 3 s, which is the present. The map must
  // drop its old 10 s bound for this sweep to look at the entry at all.
  ASSERT_TRUE(m->UpdateExpiry(3s).has_value());
  EXPECT_EQ(evicted_.size(), 1u);

  // Refused before the map is locked or changed, so the 3 s expiry stays in force.
  auto bad = m->UpdateExpiry(500ms);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "expiry can not be lower than 1s. the provided value was: 500ms");
}

TEST_F(TimedMapTest, ConstructorsRefuseShortDurations) {
  struct Case {
    util::Result<std::unique_ptr<TimedMap<std::string, int>>> made;
    const char* want;
  };
  // The last case has a valid expiry and fails on the maximum lifetime alone; its message still
  // says "Expiry time".
  Case cases[] = {
      {NewTimedMapWithUnlimitedLifetime<std::string, int>(500ms, false, "m"),
       "Expiry time 500ms is less than minimum expiry 1s"},
      {NewTimedMapWithMaxLifetime<std::string, int>(500ms, 10s, true, "m"),
       "Expiry time 500ms is less than minimum expiry 1s"},
      {NewTimedMapWithMaxLifetime<std::string, int>(2s, 999ms, true, "m"),
       "Expiry time 999ms is less than minimum expiry 1s"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.made.has_value());
    EXPECT_EQ(c.made.error().Message(), c.want);
    EXPECT_TRUE(c.made.error().Is(ErrInvalidExpiry));
  }
  // The minimum is inclusive: exactly 1 s is accepted.
  EXPECT_TRUE((NewTimedMapWithUnlimitedLifetime<std::string, int>(1s, false, "m").has_value()));
}

TEST(EvictionReason, Names) {
  EXPECT_EQ(String(EvictionByTimeout), "EvictionByTimeout");
  EXPECT_EQ(String(EvictionByDeletion), "EvictionByDeletion");
  // The enum has a fixed int type, so 7 is a legal value that matches no case of the switch.
  EXPECT_EQ(String(static_cast<EvictionReason>(7)), "Invalid");
  EXPECT_EQ(util::Sprintf("%v", EvictionByDeletion), "EvictionByDeletion");
}

TEST(TimedMapBackground, HandlerRunsOnItsOwnTaskAndMayUseTheMap) {
  Channel<std::string> seen(4);
  auto m = *NewTimedMapWithUnlimitedLifetime<int, std::string>(60s, false, "httpforwarder_contextual_map_userid:7");
  // The handler is kept inside the map, so it refers to it by plain pointer and owns nothing.
  auto* map = m.get();
  const auto owner = std::this_thread::get_id();
  m->OnEvict([&, map](const int& k, const std::string& v, EvictionReason r) {
    map->Store(k + 100, v);  // would deadlock if run under the map's mutex
    // Offered after the Store, so once the message is received key 101 is already in the map. The
    // last field is false if the handler ran on the test's own thread, as it does when the pool
    // refuses the task.
    seen.TryOffer(util::Sprintf("%d=%s %v %v", k, v, r, std::this_thread::get_id() != owner));
  });
  m->Store(1, "one");
  m->Delete(1);
  // The time limit turns a handler that never runs into a failure instead of a hang.
  auto got = seen.ReceiveFor(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "1=one EvictionByDeletion true");
  EXPECT_EQ(m->Load(101), "one");
}

}  // namespace
}  // namespace tavrin::vxsync
