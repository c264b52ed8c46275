/*
 * These tests pin the connection record's starting state, its derived values and text forms, and
 * the rule for when a kept desired configuration may be served again. The record tests build a
 * record with no driver, set fields by hand and call one method at a time. The caching test puts a
 * counting fake store behind DesiredConfigOf and wires the record's two store callbacks to it.
 * Each case then makes two calls with one event between them, and the number of reads shows
 * whether the kept value was served.
 */
#include "sensorapi/configuration/connprops.h"

#include <optional>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NewConnectionProps, FreshRecord) {
  auto a = NewConnectionProps(nullptr);
  auto b = NewConnectionProps(nullptr);
  // Only the step between two records made back to back is fixed. The absolute number depends on
  // how many records the process made before, so it is only checked to be at least 1.
  EXPECT_EQ(b->serverConnectionSeqNum, a->serverConnectionSeqNum + 1);
  EXPECT_GE(a->serverConnectionSeqNum, 1);
  EXPECT_EQ(a->ApplyStatusProperties->ConfigurationApplyStatus, "unknown");
  EXPECT_THAT(a->ApplyStatusProperties->GetFailedFields(), IsEmpty());
  EXPECT_EQ(a->ServicesStatus->OverallHealth, "unknown");
  EXPECT_THAT(a->ServicesStatus->Services, IsEmpty());
  EXPECT_EQ(a->NonServiceHealth, "unknown");
  EXPECT_FALSE(a->LiveConfiguration.IsAbsent());
  EXPECT_FALSE(a->Information.IsAbsent());
  // A fresh record holds an empty package list, not an absent one, although the field's own
  // default is absent.
  EXPECT_TRUE(a->LivePkgInfo && a->LivePkgInfo->empty());
  EXPECT_TRUE(a->exporterMetaNeeded && a->metadataNeeded && a->packagesMetaNeeded && a->zpcapSchemaNeeded &&
              a->reconcileMetadata);
  EXPECT_FALSE(a->APIPaths);
  EXPECT_FALSE(a->LiveConfigurationQueryStatus);
  EXPECT_EQ(a->SensorDatabaseID, 0);
}

TEST(ConnectionProperties, InfoString) {
  auto c = NewConnectionProps(nullptr);
  c->Information.Set("os.version", "18.2");
  // Stored as a number, so the lookup below also covers turning a value that is not a string into
  // text.
  c->Information.Set("cores", 8);
  testing::LogCapture log;
  EXPECT_EQ(c->infoString("os.version"), "18.2");
  EXPECT_EQ(c->infoString("cores"), "8");
  EXPECT_EQ(c->infoString("absent", std::string("fallback")), "fallback");
  EXPECT_EQ(c->infoString("absent"), "NULL");
  // The capture spans all four lookups: a missing key, with or without a default, must not log
  // anything.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(ConnectionProperties, LivePackages) {
  auto c = NewConnectionProps(nullptr);
  metadata::MorskApidPackageInfo a;
  a.PackageName = "bro.pkgs.a";
  a.Loaded = true;
  metadata::MorskApidPackageInfo again = a;
  again.Loaded = false;
  // The list names one package twice with opposite Loaded values, so the result shows which entry
  // decides.
  c->LivePkgInfo = std::vector{a, again};
  c->computeLivePkgs();
  EXPECT_TRUE(c->LivePkgs().empty());  // the read failed
  c->LivePackagesQueryStatus = true;
  // The same list is computed again with only the query status changed, so the status alone
  // decides whether the list is used.
  c->computeLivePkgs();
  EXPECT_EQ(c->LivePkgs(), (BoolMap{{"bro.pkgs.a", false}}));  // the later entry wins
}

TEST(SensorErrorResponse, Forms) {
  SensorErrorResponse empty;
  EXPECT_EQ(vxjson::MustEncode(vxjson::ToJSON(empty).value()), "{}\n");
  EXPECT_EQ(String(&empty), "");
  EXPECT_EQ(String(nullptr), "nil");
  // The three spaces separate the four parts. Empty parts keep their separators here, whereas
  // String drops them.
  EXPECT_EQ(PlainForm(empty), "{   map[]}");

  SensorErrorResponse r;
  r.Description = "bad";
  r.Fields = {{"k", "say \"no\""}};
  // String quotes and escapes field values; PlainForm below writes the same value as it is.
  EXPECT_EQ(String(&r), "bad - fields:map[\"k\":\"say \\\"no\\\"\"]");
  EXPECT_EQ(PlainForm(r), "{ bad  map[k:say \"no\"]}");

  SensorErrorResponse decoded;
  ASSERT_TRUE(vxjson::Decode(R"({"title":"T","fields":{"a":"x"}})", decoded));
  EXPECT_EQ(decoded.Title, "T");
  EXPECT_EQ(decoded.Fields.at("a"), "x");
}

TEST(ApplyStatusProps, FieldsTextAndFailures) {
  ApplyStatusProps s;
  // Names arrive as c, then a and b, so the sorted result shows that the whole list is ordered,
  // not just each batch. The map's values are not kept.
  s.AddFailedFields({{"c", "x"}});
  s.AddFailedFields({{"b", "x"}, {"a", "y"}});
  EXPECT_THAT(s.GetFailedFields(), ElementsAre("a", "b", "c"));
  s.ConfigurationApplyStatus = "failed";
  s.ConfigurationErrorMessage = "m";
  EXPECT_EQ(s.String(), "apply status:failed - m - fields:[\"a\" \"b\" \"c\"]");
  EXPECT_EQ(ApplyStatusProps().String(), "apply status:unknown");

  struct Case {
    std::optional<SensorErrorResponse> reply;
    std::string message, diagnostics;
  };
  // The first and last rows both fall back to the plain message: one has no reply, the other a
  // reply with neither title nor description. The last still hands over its diagnostics.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "detail", ""},
           {SensorErrorResponse{"T", "D", "diag", {}}, "pre: T. D.", "diag"},
           {SensorErrorResponse{"T", "", "", {}}, "pre: T.", ""},
           {SensorErrorResponse{"", "D", "", {}}, "pre: D.", ""},
           {SensorErrorResponse{"", "", "only", {}}, "detail", "only"},
       }) {
    ApplyStatusProps st;
    // A leftover value, so rows expecting empty diagnostics prove that the old text is
    // overwritten.
    st.ConfigurationDiagnostics = "old";
    st.setFailedWithResponse(c.reply ? &*c.reply : nullptr, "pre", "detail");
    EXPECT_EQ(st.ConfigurationApplyStatus, "failed");
    EXPECT_EQ(st.ConfigurationErrorMessage, c.message);
    EXPECT_EQ(st.ConfigurationDiagnostics, c.diagnostics);
  }
}

// A store whose reads are counted and whose write count the test moves;
// `writeDuringRead` ends a write while a read runs.
struct CountingDesiredStore {
  // The fake has no combined desired and last-known read, so DesiredConfigOf takes its single-read
  // branch. A failing read is counted too, and a successful one returns its own number, which
  // tells a kept value from a fresh one.
  util::Result<JSONObject> GetSensorDesiredConfig(int64_t id) {
    ++reads;
    // DesiredConfigOf took the count before calling here, so the value is kept under the older
    // count and the next call sees a difference.
    if (writeDuringRead) ++writes;
    if (fail) return util::Fail("store down");
    return JSONObject{{"id", id}, {"read", static_cast<int64_t>(reads)}};
  }
  // Whether the store tells the writes that ended were other sensors' own
  // rows only, and the span and sensor it was last asked about.
  bool othersOnly = false;
  std::optional<std::tuple<uint64_t, uint64_t, int64_t>> asked;
  uint64_t writes = 0;
  int reads = 0;
  bool fail = false;
  bool writeDuringRead = false;
};

TEST(DesiredConfigOf, ReadsAgainOnlyWhenTheStoreMayHaveChanged) {
  enum class Between { Nothing, AWriteEnds, OthersOwnRowsWritten, OtherSensor, ClearedForANewPass };
  struct Case {
    const char* name;
    bool counted;  // the connection knows the store's write count
    bool firstFails;
    bool writeDuringFirstRead;
    Between between;
    int readsAfterSecond;
  };
  for (const auto& k : std::vector<Case>{
           {"no count: every call reads", false, false, false, Between::Nothing, 2},
           {"nothing written: the first read serves", true, false, false, Between::Nothing, 1},
           {"a write ended since", true, false, false, Between::AWriteEnds, 2},
           {"only other sensors' own rows written since", true, false, false, Between::OthersOwnRowsWritten, 1},
           {"only other sensors' own rows written during the read", true, false, true,
            Between::OthersOwnRowsWritten, 1},
           {"a write ended during the read", true, false, true, Between::Nothing, 2},
           {"a failed read is not kept", true, true, false, Between::Nothing, 2},
           {"another sensor's record", true, false, false, Between::OtherSensor, 2},
           {"a new pass", true, false, false, Between::ClearedForANewPass, 2},
       }) {
    SCOPED_TRACE(k.name);
    CountingDesiredStore store;
    auto c = NewConnectionProps(nullptr);
    c->SensorDatabaseID = 7;
    if (k.counted) {
      c->storeWrites = [&store] { return store.writes; };
      // Records the span it is asked about, so the test can check both the arguments and whether
      // the question was asked at all.
      c->storeOnlyOthersWrote = [&store](uint64_t after, uint64_t upto, int64_t sensor) {
        store.asked = std::tuple{after, upto, sensor};
        return store.othersOnly;
      };
    }
    store.fail = k.firstFails;
    store.writeDuringRead = k.writeDuringFirstRead;
    auto first = DesiredConfigOf(*c, store);
    EXPECT_EQ(first.has_value(), !k.firstFails);
    // Failure and the write during a read apply to the first call only; the second must succeed
    // and leave the count alone.
    store.fail = false;
    store.writeDuringRead = false;
    switch (k.between) {
      case Between::Nothing: break;
      case Between::AWriteEnds: ++store.writes; break;
      case Between::OthersOwnRowsWritten:
        store.othersOnly = true;
        // Moves the count by several writes, so the callback must be asked about the whole span at
        // once: 0 to 3, or 0 to 4 when another write ended during the first read.
        store.writes += 3;
        break;
      case Between::OtherSensor:
        // The store would vouch for the write, so only the changed sensor ID can force the second
        // read.
        store.othersOnly = true;
        ++store.writes;
        c->SensorDatabaseID = 8;
        break;
      case Between::ClearedForANewPass: c->desiredRead.reset(); break;
    }
    auto second = DesiredConfigOf(*c, store);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(store.reads, k.readsAfterSecond);
    EXPECT_EQ(second->AsInt64("read"), k.readsAfterSecond) << "the newest read's content";
    EXPECT_EQ(second->AsInt64("id"), c->SensorDatabaseID);
    if (k.between == Between::OthersOwnRowsWritten) {
      // Asked about every write since the count the kept read was taken at.
      ASSERT_TRUE(store.asked);
      EXPECT_EQ(*store.asked, std::tuple(uint64_t{0}, store.writes, int64_t{7}));
      // Once told, the read stands for the newer count: a third call with
      // nothing more written asks nothing and reads nothing.
      store.asked.reset();
      ASSERT_TRUE(DesiredConfigOf(*c, store));
      EXPECT_FALSE(store.asked);
      EXPECT_EQ(store.reads, 1);
    }
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
