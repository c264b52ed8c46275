/*
 * Checks the two queued event kinds, policy update and sensor apply, without a running broker. The
 * first tests pin the JSON bodies, the identifiers and the reading back. The later ones go through
 * Deliver, which serializes a published event and has a blank event of the same kind process that
 * body, as a consumer's template does. The fakes stand in for the sensor store and the applier:
 * each test sets their failures beforehand and reads their recorded calls afterwards.
 */
#include "pkg/queue/events.h"

#include <gtest/gtest.h>

#include "pkg/queue/testsupport/fakes.h"

namespace tavrin::pkg::queue {
namespace {

using testsupport::FakeApplier;
using testsupport::FakeSensors;

// Five different values, so a swapped field shows in the JSON: forwarding chain, authenticator,
// remote address, request ID and user name, in that order.
const apidclient::SimpleRemoteUserContext kAlice("10.0.0.9", "local", "10.0.0.1:5555", "req-1", "alice");

// A queue the events never use.
class NoQueue : public domain::Queue {
 public:
  void Close() override {}
  util::Status Publish(domain::Event&, bool) override { return util::Fail("not here"); }
  util::Status Subscribe() override { return util::Fail("not here"); }
};

TEST(QueuedEvents, BodiesAndIdentifiers) {
  auto policy = NewPolicyUpdateEvent({3, 7}, kAlice);
  EXPECT_EQ(policy->Namespace(), "POLICY_EVENTS");
  EXPECT_EQ(policy->Subject(), "policy_update");
  EXPECT_FALSE(policy->StreamAdded());
  // The identifier is the policy IDs joined by a space, so {3, 7} gives "3 7"; the global form
  // below has no IDs and gives an empty one.
  EXPECT_EQ(policy->MessageID(), "3 7");
  EXPECT_EQ(*policy->Serialize(),
            R"({"IsGlobalPolicy":false,"PolicyID":[3,7],"RemoteUserContext":{"AddressForwardingChainField":"10.0.0.9",)"
            R"("AuthenticatorField":"local","RemoteAddressField":"10.0.0.1:5555","RequestIDField":"req-1",)"
            R"("UsernameField":"alice"}})");

  // Without a list of IDs the body carries null, not an empty array, and an empty user context
  // still writes all its fields.
  auto global = NewGlobalPolicyUpdateEvent(apidclient::SimpleRemoteUserContext());
  EXPECT_EQ(global->MessageID(), "");
  EXPECT_EQ(*global->Serialize(),
            R"({"IsGlobalPolicy":true,"PolicyID":null,"RemoteUserContext":{"AddressForwardingChainField":"",)"
            R"("AuthenticatorField":"","RemoteAddressField":"","RequestIDField":"","UsernameField":""}})");

  auto sensor = NewSensorApplyEvent("S-1", kAlice);
  EXPECT_EQ(sensor->Namespace(), "SENSOR_EVENTS");
  EXPECT_EQ(sensor->Subject(), "sensor_apply");
  EXPECT_EQ(sensor->MessageID(), "S-1");
  // The 35 characters end inside the RemoteUserContext key: this pins the order of the fields,
  // while the policy body above covers the context's contents.
  EXPECT_EQ(sensor->Serialize()->substr(0, 35), R"({"SensorUID":"S-1","RemoteUserConte)");

  // Each event object asks for its stream on its own.
  policy->SetStreamAddedTrue();
  EXPECT_TRUE(policy->StreamAdded());
  EXPECT_FALSE(NewPolicyUpdateEvent({3}, kAlice)->StreamAdded());
}

TEST(QueuedEvents, BodiesReadBack) {
  PolicyUpdatesEvent p(nullptr);
  ASSERT_TRUE(p.Deserialize(*NewPolicyUpdateEvent({3, 7}, kAlice)->Serialize()));
  EXPECT_FALSE(p.IsGlobalPolicy);
  EXPECT_EQ(p.PolicyIDs, (std::vector<int64_t>{3, 7}));
  EXPECT_EQ(p.RemoteUserContext, kAlice);

  SensorApplyEvent s(nullptr);
  ASSERT_TRUE(s.Deserialize(*NewSensorApplyEvent("S-1", kAlice)->Serialize()));
  EXPECT_EQ(s.SensorUID, "S-1");
  EXPECT_EQ(s.RemoteUserContext, kAlice);

  // Both broken syntax and valid JSON of the wrong type, a number for a string, must be reported
  // as failures.
  EXPECT_FALSE(p.Deserialize("{not json"));
  EXPECT_FALSE(s.Deserialize(R"({"SensorUID":5})"));
}

// Runs the template of the event's stream on a delivered body.
util::Status Deliver(const domain::Event& published, FakeSensors& db, FakeApplier& applier) {
  // The processing event is built with no IDs, no UID and an empty user, so whatever reaches the
  // fakes must have come from the serialized body.
  NoQueue q;
  auto body = published.Serialize();
  domain::QueueMessage msg{published.Subject(), *body};
  apidclient::SimpleRemoteUserContext none;
  if (published.Namespace() == kPolicyNamespace) return NewPolicyUpdateEvent({}, none)->Process(msg, q, db, applier);
  return NewSensorApplyEvent("", none)->Process(msg, q, db, applier);
}

// A multiset ignores the order of the applies but keeps duplicates, so a sensor applied twice
// fails the comparison.
std::multiset<std::string> AppliedUIDs(FakeApplier& applier) {
  std::multiset<std::string> out;
  for (auto& c : applier.Calls()) out.insert(c.uid);
  return out;
}

TEST(QueuedEvents, PolicyUpdateRecomputesAndAppliesEachSensorOnce) {
  struct Case {
    const char* name;
    std::unique_ptr<PolicyUpdatesEvent> event;
    std::multiset<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"shared sensors once", NewPolicyUpdateEvent({1, 2}, kAlice), {"a", "b", "c"}});
  cases.push_back({"policy without sensors", NewPolicyUpdateEvent({3}, kAlice), {}});
  auto global = NewGlobalPolicyUpdateEvent(kAlice);
  global->PolicyIDs = std::vector<int64_t>{1};  // ignored by the global form
  cases.push_back({"global form", std::move(global), {"a", "b", "c", "d"}});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSensors fresh;
    // Policies 1 and 2 share sensor b: their lists hold four entries but name three sensors, so
    // three recomputes and three applies are expected.
    fresh.by_policy = {{1, {"a", "b"}}, {2, {"b", "c"}}, {3, {}}};
    fresh.global = {"a", "b", "c", "d"};
    FakeApplier applier;
    ASSERT_TRUE(Deliver(*tc.event, fresh, applier));
    EXPECT_EQ(AppliedUIDs(applier), tc.want);
    EXPECT_EQ(fresh.Recomputed().size(), tc.want.size());
    for (auto& [uid, user] : fresh.Recomputed()) EXPECT_EQ(user, "alice");
    for (auto& c : applier.Calls()) EXPECT_EQ(c.user, kAlice);  // on whose behalf, as published
  }
}

TEST(QueuedEvents, PolicyUpdateHandlesEverySensorAndJoinsTheFailures) {
  // The store may report each sensor as it goes or all of them at the end; the outcome must be the
  // same either way.
  for (bool tells_each : {false, true}) {
    SCOPED_TRACE(tells_each ? "told one by one" : "told at the end");
    FakeSensors db;
    db.tells_each = tells_each;
    db.by_policy = {{1, {"a", "b", "c", "d", "e"}}};
    db.broken = {"b"};  // recomputing fails: not applied
    db.gone = {"c"};    // deleted since: done
    FakeApplier applier;
    applier.failing = {"d"};
    applier.gone = {"e"};  // deleted between recomputing and applying: done
    auto st = Deliver(*NewPolicyUpdateEvent({1}, kAlice), db, applier);
    ASSERT_FALSE(st);
    // The recompute failure comes before the apply failure, joined by a semicolon; the deleted
    // sensors c and e add nothing to the message.
    EXPECT_EQ(st.error().Message(), "recomputing b failed; sensor d refused the configuration");
    EXPECT_EQ(db.Recomputed().size(), 5u);
    // Sensor e is listed because the applier was called for it before it turned out to be gone; b
    // and c never got that far.
    EXPECT_EQ(AppliedUIDs(applier), (std::multiset<std::string>{"a", "d", "e"}));
  }

  // When the only sensor is gone, the event succeeds with nothing applied, so it would not be
  // delivered again.
  FakeSensors only_gone;
  only_gone.by_policy = {{1, {"x"}}};
  only_gone.gone = {"x"};
  FakeApplier fine;
  EXPECT_TRUE(Deliver(*NewPolicyUpdateEvent({1}, kAlice), only_gone, fine));
  EXPECT_EQ(fine.CallCount(), 0u);
}

// A sensor is applied once the store tells its new state, not after the
// last sensor's: the first applies run while the rest are recomputed.
TEST(QueuedEvents, PolicyUpdateAppliesEachSensorOnceItsStateIsStored) {
  FakeSensors db;
  db.tells_each = true;
  db.by_policy = {{1, {"a", "b", "c", "d"}}};
  FakeApplier applier;
  std::map<std::string, size_t> applied_before;
  db.before_recompute = [&](const std::string& uid) { applied_before[uid] = applier.CallCount(); };
  ASSERT_TRUE(Deliver(*NewPolicyUpdateEvent({1}, kAlice), db, applier));
  // Each count is the number of applies made before that sensor's recompute: none before a, one
  // before b, up to three before d. Applying only after the whole batch would give zero for all
  // four.
  EXPECT_EQ(applied_before, (std::map<std::string, size_t>{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}));
  EXPECT_EQ(AppliedUIDs(applier), (std::multiset<std::string>{"a", "b", "c", "d"}));
}

TEST(QueuedEvents, PolicyUpdateListingErrorsAndBadBodies) {
  FakeSensors db;
  db.list_fails = true;
  FakeApplier applier;
  // Elements of an initializer list are const and cannot be moved from, so raw pointers are
  // released into it and each turn of the loop takes ownership back.
  for (auto* e : std::initializer_list<domain::Event*>{NewPolicyUpdateEvent({1}, kAlice).release(),
                                                       NewGlobalPolicyUpdateEvent(kAlice).release()}) {
    std::unique_ptr<domain::Event> own(e);
    auto st = Deliver(*own, db, applier);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "database is locked");
  }
  NoQueue q;
  auto st = NewPolicyUpdateEvent({}, kAlice)->Process({"policy_update", "[1,2"}, q, db, applier);
  EXPECT_FALSE(st);
  // This applier also served the two listing failures above, so the zero covers them too.
  EXPECT_EQ(applier.CallCount(), 0u);
}

// A sensor deleted in the meantime counts as handled, while a refused configuration fails the
// event. In all three cases the applier is called exactly once and the store recomputes nothing.
TEST(QueuedEvents, SensorApplyAppliesWithoutRecomputing) {
  struct Case {
    const char* uid;
    bool ok;
  } cases[] = {{"fine", true}, {"gone", true}, {"failing", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uid);
    FakeSensors db;
    FakeApplier applier;
    applier.gone = {"gone"};
    applier.failing = {"failing"};
    auto st = Deliver(*NewSensorApplyEvent(tc.uid, kAlice), db, applier);
    EXPECT_EQ(st.has_value(), tc.ok);
    // An assertion that stops the test, because the next line reads the first recorded call.
    ASSERT_EQ(applier.CallCount(), 1u);
    EXPECT_EQ(applier.Calls()[0].user, kAlice);
    EXPECT_TRUE(db.Recomputed().empty());
  }
}

}  // namespace
}  // namespace tavrin::pkg::queue
