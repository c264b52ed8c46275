/*
 * Checks the conversion between old and current names at two levels. The plain tests call the
 * in-memory functions and compare maps and warnings; the fixture tests write rows under old names
 * into a fresh store, reopen it so the start-up rewrites run, and read the tables back. Cases pick
 * their names by position in the name tables, so reordering those tables changes what a test
 * exercises. Rows have to be written and committed before the reopen, since the rewrites run at
 * opening.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb::namechanges_test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using vxjson::BoolMap;
using vxjson::JSONObject;

// A package and the configuration key that switches it. The tests expect the store to find either
// one from the other.
constexpr std::string_view kPcap = "vantrel:zorpapcap";
constexpr std::string_view kPcapLoaded = "bro.pkgs.vantrel.zorpapcap.loaded";

JSONObject Obj(std::initializer_list<JSONObject::Entry> entries) { return JSONObject(entries); }

// The checked at() makes an index beyond a shortened table throw instead of reading past its end.
const metadata::NamePair& Pair(size_t i) { return metadata::NameChanges().at(i); }
const metadata::NamePair& PkgPair(size_t i) { return metadata::PkgNameChanges().at(i); }
// The two older spellings of the packet-capture switch, in table order.
const metadata::NamePair& PcapFirst() { return Pair(23); }
const metadata::NamePair& PcapSecond() { return Pair(24); }

// Built once on the first call and kept for the whole process, so the reference stays valid across
// a reopen. Options() hands over the function itself, not its result.
const domain::DefaultMeta& TestDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    m.DefaultPolicyPackages = BoolMap{{std::string(kPcap), false}};
    m.PolicyMetadata = metadata::ConfigMetadata::New();
    auto p = std::make_shared<metadata::ParamMetadata>();
    p->Name = kPcapLoaded;
    // The map key repeats the Name set just above, so the property is found under the same string
    // it carries.
    m.PolicyMetadata->Properties.emplace(std::string(kPcapLoaded), p);
    return m;
  }();
  return d;
}

// Covers a plain rename, an untouched input and the two kinds of collision, where exactly one
// value survives and one warning is logged.
TEST(NameConversionTest, ConfigurationsTakeTheCurrentNames) {
  // The last case depends on this: if the two spellings led to different keys, both values would
  // survive and no warning would come.
  ASSERT_EQ(PcapFirst().second, PcapSecond().second) << "the table folds two spellings into one key";
  const auto& [old13, new13] = Pair(12);
  struct Case {
    std::string name;
    JSONObject in, want;
    bool warned;
  };
  // In the last case the first pair moves true to the new key. The second pair then removes its
  // own old key, finds the new key already taken, warns and leaves true in place, so false is
  // dropped.
  const std::vector<Case> cases = {
      {"old keys only", Obj({{old13, "x"}, {"other", 1}}), Obj({{new13, "x"}, {"other", 1}}), false},
      {"no old key", Obj({{"other", 1}}), Obj({{"other", 1}}), false},
      {"old and new: the new value stays", Obj({{old13, "old"}, {new13, "new"}}), Obj({{new13, "new"}}), true},
      {"two old spellings: the first pair's value", Obj({{PcapFirst().first, true}, {PcapSecond().first, false}}),
       Obj({{PcapFirst().second, true}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the warning count from including earlier cases.
    testing::LogCapture logs;
    // Taken before the call, so the later comparison would show a conversion that edited its
    // argument instead of a copy.
    const JSONObject in_before = c.in.Copy();
    EXPECT_EQ(ConfigToNewNames(c.in), c.want);
    EXPECT_EQ(c.in, in_before) << "the input is not changed";
    EXPECT_THAT(logs.Matching("properties found"), SizeIs(c.warned ? 1 : 0));
  }
}

// One capture spans both calls: the count is 0 after the plain rename and 1 after the collision,
// where the new name's false beats the old name's true.
TEST(NameConversionTest, PackageSwitchesTakeTheCurrentNames) {
  const auto& [old_name, new_name] = PkgPair(0);
  testing::LogCapture logs;
  EXPECT_EQ(PkgsToNewNames({{old_name, true}, {"x", false}}), (BoolMap{{new_name, true}, {"x", false}}));
  EXPECT_THAT(logs.Matching("packages found"), IsEmpty());
  EXPECT_EQ(PkgsToNewNames({{old_name, true}, {new_name, false}}), (BoolMap{{new_name, false}}));
  EXPECT_THAT(logs.Matching("packages found"), SizeIs(1));
}

class NameChangeStoreTest : public testsupport::FreshStoreTest {
 protected:
  // Replacing the policy step with one that succeeds at once leaves the tables changed by the name
  // rewrites and the re-applied package exceptions.
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    o.policy_defaults = &TestDefaults;
    // The name migrations alone: the policy fix-ups have tests of their own.
    o.policy_fixups = std::make_shared<NameChangeFixups>([](SensorDB&) { return util::Ok(); });
    return o;
  }
  // Reads through the store's own accessor and crypter, so values are compared in decoded form
  // rather than as stored columns.
  JSONObject Params(ParameterTable table, int64_t parent) {
    return getJSONParametersByID(*db_, *db_->GetCrypter(), table, parent);
  }
  BoolMap Bools(BoolTable table, int64_t parent) { return getBoolParametersByID(*db_, table, parent); }
  // Commits before returning, so the rows are there for a following Reopen(). A failed assertion
  // leaves only this helper; the calling test carries on.
  void Write(ParameterTable table, int64_t parent, const JSONObject& values) {
    ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      addJSONParametersByID(tx, *db_->GetCrypter(), table, parent, "old", values);
      tx.Commit();
      return util::Ok();
    }));
  }
  // The user "old" marks these rows, which lets a test tell them from rows written later by
  // "SYSTEM".
  void Write(BoolTable table, int64_t parent, const BoolMap& switches) {
    ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      addBoolParametersByID(tx, table, parent, "old", switches);
      tx.Commit();
      return util::Ok();
    }));
  }
};

TEST_F(NameChangeStoreTest, ChangesGoOutInTheNamesTheSensorUses) {
  const auto& [old13, new13] = Pair(12);
  struct Case {
    std::string name;
    JSONObject changes, live, want;
  };
  // The live object decides the spelling. With both names in the changes, {new: v, old: z} becomes
  // {old: v}, as the current name's value overwrites the other. In the last case the live side
  // lists the package but not its loaded key, so that key is removed from the changes and only k
  // remains.
  const std::vector<Case> cases = {
      {"the sensor uses the old name", Obj({{new13, "v"}}), Obj({{old13, "w"}}), Obj({{old13, "v"}})},
      {"the new name's value wins", Obj({{new13, "v"}, {old13, "z"}}), Obj({{old13, "w"}}), Obj({{old13, "v"}})},
      {"the sensor uses the new name", Obj({{new13, "v"}}), Obj({{new13, "w"}}), Obj({{new13, "v"}})},
      {"a package's loaded switch the sensor lacks", Obj({{std::string(kPcapLoaded), true}, {"k", 1}}),
       Obj({{std::string(kPcap), true}}), Obj({{"k", 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigToOldNames(*db_, c.changes, c.live), c.want);
  }
  const auto& [old_pkg, new_pkg] = PkgPair(0);
  EXPECT_EQ(PkgsToOldNames(*db_, {{new_pkg, true}}, {{old_pkg, false}}), (BoolMap{{old_pkg, true}}));
  // Packages settle a clash the other way from configuration: the new name is removed and the old
  // name keeps its own false.
  EXPECT_EQ(PkgsToOldNames(*db_, {{new_pkg, true}, {old_pkg, false}}, {{old_pkg, true}}), (BoolMap{{old_pkg, false}}))
      << "the old name's own value goes out";
  EXPECT_EQ(PkgsToOldNames(*db_, {{new_pkg, true}}, {{new_pkg, false}}), (BoolMap{{new_pkg, true}}));
  // The reverse lookup: the live map holds the loaded key but not the package it belongs to, so
  // the package is dropped, while p, unrelated to any live key, stays.
  EXPECT_EQ(PkgsToOldNames(*db_, {{std::string(kPcap), true}, {"p", true}}, {{std::string(kPcapLoaded), true}}),
            (BoolMap{{"p", true}}));
}

TEST_F(NameChangeStoreTest, OpeningLeavesNoOldKeyAndTheNewNamesValuesWin) {
  Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's-1'), (2, 's-2')");
  Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p')");
  const auto& [old13, new13] = Pair(12);
  const auto& [old14, new14] = Pair(13);
  for (ParameterTable t : {ParameterTable::SensorLastKnownConfig, ParameterTable::SensorConfigExceptions,
                           ParameterTable::SensorDesiredConfig}) {
    // Sensor 1: an old and a new name; sensor 2: two old spellings.
    Write(t, 1, Obj({{old13, "stale"}, {new13, "current"}, {old14, "moved"}}));
    // The first pair renames its row to the new key. For the second pair, this sensor already has
    // a row under that key, so the second spelling's row is deleted before the rename and true
    // remains.
    Write(t, 2, Obj({{PcapFirst().first, true}, {PcapSecond().first, false}}));
  }
  Write(ParameterTable::PolicyConfig, 1, Obj({{old13, "stale"}, {new13, "current"}}));
  // History tables are renamed without the deleting step, so these rows must survive under the new
  // key; the counts at the end check that.
  Exec("INSERT INTO SensorPropHistory (ParentID, Key, Value, ValueType) VALUES (1, ?, 'h', 4)", {old13});
  Exec("INSERT INTO PolicyPropHistory (ParentID, Key, Value, ValueType) VALUES (1, ?, 'h', 4)", {old14});
  const auto& [old_pkg, new_pkg] = PkgPair(0);
  for (BoolTable t : {BoolTable::SensorLastKnownPkgs, BoolTable::SensorDesiredPkgs, BoolTable::SensorPkgExceptions})
    Write(t, 1, {{old_pkg, false}, {new_pkg, true}});
  Write(BoolTable::PolicyPkgs, 1, {{old_pkg, true}});

  // Opening runs the rewrites over everything written above.
  Reopen();

  for (ParameterTable t : {ParameterTable::SensorLastKnownConfig, ParameterTable::SensorConfigExceptions,
                           ParameterTable::SensorDesiredConfig}) {
    SCOPED_TRACE(TableName(t));
    JSONObject got = Params(t, 1);
    // Re-applying the package exceptions may add the "loaded" keys of the
    // packages this process pairs.
    if (t == ParameterTable::SensorDesiredConfig)
      for (const auto& key : got.SortedKeys())
        if (key.ends_with(".loaded")) got.Remove(key);
    EXPECT_EQ(got, Obj({{new13, "current"}, {new14, "moved"}})) << vxjson::MustEncode(got);
    // Compared without filtering, because sensor 2 has no package exceptions whose re-applying
    // could add loaded keys.
    EXPECT_EQ(Params(t, 2), Obj({{PcapFirst().second, true}}));
  }
  EXPECT_EQ(Params(ParameterTable::PolicyConfig, 1), Obj({{new13, "current"}}));
  for (BoolTable t : {BoolTable::SensorLastKnownPkgs, BoolTable::SensorDesiredPkgs, BoolTable::SensorPkgExceptions})
    EXPECT_EQ(Bools(t, 1), (BoolMap{{new_pkg, true}})) << TableName(t);
  EXPECT_EQ(Bools(BoolTable::PolicyPkgs, 1), (BoolMap{{new_pkg, true}}));

  // Collects each old name of both tables, so the scan below also catches names that the rows
  // above never used.
  std::vector<std::string> olds;
  for (const auto& [o, n] : metadata::NameChanges()) olds.push_back(o);
  for (const auto& [o, n] : metadata::PkgNameChanges()) olds.push_back(o);
  // These are the ten tables the two rewrites cover; a table added to a rewrite belongs here too.
  for (const char* table :
       {"SensorLastKnownConfig", "SensorConfigExceptions", "SensorDesiredConfig", "SensorPropHistory", "PolicyConfig",
        "PolicyPropHistory", "SensorLastKnownPkgs", "SensorDesiredPkgs", "SensorPkgExceptions", "PolicyPkgs"})
    for (const auto& key : testsupport::Texts(*db_, util::Sprintf("SELECT Key FROM %s", table)))
      EXPECT_THAT(olds, ::testing::Not(::testing::Contains(key))) << table;
  EXPECT_EQ(Count("SELECT count(*) FROM SensorPropHistory WHERE Key = ?", {new13}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM PolicyPropHistory WHERE Key = ?", {new14}), 1);
}

// The stray package has no configuration key, so it reaches the desired packages but adds nothing
// to the configuration exceptions, while the paired package gains its loaded key.
TEST_F(NameChangeStoreTest, OpeningReappliesPackageExceptionsWithoutRemovingAny) {
  Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p')");
  Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g', 1)");
  Exec("INSERT INTO Sensor (ID, UID, GroupID) VALUES (1, 's-1', 1)");
  Write(BoolTable::SensorPkgExceptions, 1, {{std::string(kPcap), true}, {"vantrel:stray", false}});
  Reopen();
  EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, 1), (BoolMap{{std::string(kPcap), true}, {"vantrel:stray", false}}));
  EXPECT_EQ(Params(ParameterTable::SensorConfigExceptions, 1), Obj({{std::string(kPcapLoaded), true}}));
  EXPECT_EQ(Bools(BoolTable::SensorDesiredPkgs, 1), (BoolMap{{std::string(kPcap), true}, {"vantrel:stray", false}}));
  EXPECT_EQ(Count("SELECT count(*) FROM SensorPkgExceptions WHERE UpdatedBy = 'SYSTEM'"), 0)
      << "unchanged exceptions are not rewritten";
}

TEST_F(NameChangeStoreTest, SyncingAddsTheMissingSideOfEachLoadedSwitch) {
  Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's-1'), (2, 's-2'), (3, 's-3'), (4, 's-4')");
  // 1: only the configuration side; 2: only the package side; 3: both
  // agree; 4: no exceptions at all.
  Write(ParameterTable::SensorConfigExceptions, 1, Obj({{std::string(kPcapLoaded), true}}));
  Write(BoolTable::SensorPkgExceptions, 2, {{std::string(kPcap), false}});
  Write(ParameterTable::SensorConfigExceptions, 3, Obj({{std::string(kPcapLoaded), true}}));
  Write(BoolTable::SensorPkgExceptions, 3, {{std::string(kPcap), true}});
  // Each entry holds the sensor, the configuration the sync returns, the package exceptions
  // afterwards and whether a write is expected. Sensor 1 returns an empty object although it
  // writes, because only the package side was missing and the result lists configuration keys
  // alone.
  const std::vector<std::tuple<int64_t, JSONObject, BoolMap, bool>> cases = {
      {1, JSONObject::New(), {{std::string(kPcap), true}}, true},
      {2, Obj({{std::string(kPcapLoaded), false}}), {{std::string(kPcap), false}}, true},
      {3, JSONObject::New(), {{std::string(kPcap), true}}, false},
      {4, JSONObject::New(), {}, false},
  };
  for (const auto& [id, added, packages, writes] : cases) {
    SCOPED_TRACE(id);
    // The counter moves only when a write hold ends, so an unchanged value shows that the sync
    // stopped after its pass under the read hold.
    const uint64_t before = db_->DataConsistencyMutex().WritesEnded();
    auto got = db_->SyncExceptionsByID(id, "SYSTEM");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, added);
    EXPECT_EQ(db_->DataConsistencyMutex().WritesEnded() > before, writes) << "a write hold only to store something";
    EXPECT_EQ(Bools(BoolTable::SensorPkgExceptions, id), packages);
    // Sensor 4 has no switch to look up, and the dereference below needs one.
    if (packages.empty()) continue;
    EXPECT_EQ(Params(ParameterTable::SensorConfigExceptions, id).Get(kPcapLoaded),
              vxjson::JSONValue(*packages.Get(kPcap)));
  }
  // A string makes the planning pass fail, so the error comes back before any write hold is taken.
  Write(ParameterTable::SensorConfigExceptions, 1, Obj({{std::string(kPcapLoaded), "yes"}}));
  EXPECT_FALSE(db_->SyncExceptionsByID(1, "SYSTEM")) << "a loaded switch must be a boolean";
}

}  // namespace
}  // namespace tavrin::sensordb::namechanges_test
