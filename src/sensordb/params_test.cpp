/*
 * Tests the functions that write, read, reconcile, prune and delete the key/value rows hanging off
 * a sensor: typed parameters, boolean switches and exporter filter assignments. A test typically
 * writes inside a transaction through InTx, then reads back twice: through the decoding readers,
 * and through plain SQL on the columns, where stored types, encodings and the writing user show.
 * Seeding comes first, because parameter rows need an existing sensor as their parent. Keys
 * registered as passwords live in vxjson rather than in the store, so they outlast a store and are
 * reset after each test.
 */
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/records.h"
#include "lib/vxjson/redact.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The rows of one key as the table holds them.
struct Row {
  // The stored form, not the decoded one: a null appears here as the text NULL and a sealed
  // password as text starting with "t:".
  std::string value;
  // Number of the value's kind. The tests below meet 1 for a list, 3 for a number, 4 for text and
  // 6 for a boolean.
  int64_t type = 0;
  // 0 for a value stored as it is, 1 for one sealed by the crypter; reading a row with 7 is an
  // error.
  int64_t encoding = 0;
  // Comes before created_by, and the positional initializers below depend on that order: Row{"7",
  // 3, 0, "second", "first"} was created by "first" and last updated by "second".
  std::string updated_by;
  std::string created_by;
  bool operator==(const Row&) const = default;
};

// Fixture holding two sensors, so that a test can work on sensor 1 and use sensor 2 to show that
// another parent's rows stay as they were.
class ParamsTest : public testsupport::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 's-1')");
    Exec("INSERT INTO Sensor (ID, UID) VALUES (2, 's-2')");
  }
  void TearDown() override {
    // AddSplatPassword changes state outside the store. Without this reset, "auth.secret" would
    // still count as a password key in whichever test runs next in the same process.
    vxjson::ResetSplatPasswordsForTest();
    FreshStoreTest::TearDown();
  }
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    // The history test further down runs under this policy and expects a password written to the
    // last known configuration to leave a SensorPropHistory row.
    o.password_history = [] { return PasswordHistoryPolicy{true, 5}; };
    return o;
  }
  // Tests pass the store's own crypter to the free functions, so values written by methods of db_,
  // which take no crypter argument, can be opened by Read as well.
  const domain::StringCrypter& Crypter() { return *db_->GetCrypter(); }

  // Runs the body in a transaction of its own under the write lock; a raised
  // error is returned.
  std::map<std::string, Row> Rows(ParameterTable table, int64_t parent) {
    // Selects the columns without decoding them. The table name is formatted into the text because
    // SQL placeholders can stand for values but not for identifiers; the parent is bound normally.
    // Since the map is returned by value, tests may index it with []: a missing key then yields a
    // default Row, which fails the comparison instead of crashing.
    std::map<std::string, Row> out;
    auto rows = db_->QueryRC(util::Sprintf("SELECT Key, Value, ValueType, ValueEncoding, UpdatedBy, CreatedBy FROM %s "
                                           "WHERE ParentID = ?",
                                           TableName(table)),
                             {parent});
    EXPECT_TRUE(rows);
    // A failed query has already been recorded as a test failure above; testing rows again keeps
    // the loop from dereferencing a result that isn't there.
    while (rows && rows->Next()) {
      std::string key;
      Row r;
      EXPECT_TRUE(rows->Scan(key, r.value, r.type, r.encoding, r.updated_by, r.created_by));
      out.emplace(key, r);
    }
    return out;
  }
  vxjson::JSONObject Read(ParameterTable table, int64_t parent) {
    // Failure is raised, not returned, so a test that expects one wraps this call in
    // sql::RecoverErrors.
    return getJSONParametersByID(*db_, Crypter(), table, parent);
  }
  int64_t Filter(const std::string& name) {
    // Creates a filter and looks its ID up by name. Names must therefore differ within a test, or
    // the lookup could return the ID of an earlier filter. Count serves here to fetch a single
    // integer, not to count rows.
    Exec("INSERT INTO ExporterFilter (Name, Value) VALUES (?, 'x')", {name});
    return Count("SELECT ID FROM ExporterFilter WHERE Name = ?", {name});
  }
  std::map<std::string, int64_t> Filters(FilterTable table, int64_t parent) {
    // The result is an ordered map, which lets the tests compare it with ElementsAre in key order.
    return getJSONExporterFiltersByID(*db_, table, parent);
  }
};

// Names the type of a braced list and wraps it in parentheses. The parentheses matter inside gtest
// macros: the preprocessor splits arguments at commas within bare braces, but not at commas within
// parentheses.
vxjson::JSONObject Obj(std::initializer_list<vxjson::JSONObject::Entry> entries) { return vxjson::JSONObject(entries); }

TEST_F(ParamsTest, ValuesRoundTripWithTheirTypes) {
  const auto values = Obj({{"a.text", "x"},
                           {"a.number", vxjson::JSONValue::Number("1.5")},
                           {"a.flag", true},
                           {"a.null", nullptr},
                           {"a.list", vxjson::JSONArray{vxjson::JSONValue::Number("1"), "two"}},
                           {"a.object", Obj({{"k", "v"}})}});
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 1, "op", values);
  }));
  const auto read = Read(ParameterTable::SensorDesiredConfig, 1);
  // Text and kind are both compared, since text alone can't tell the number 1.5 from the string
  // "1.5".
  for (const auto& [key, value] : values) {
    ASSERT_TRUE(read.Contains(key)) << key;
    EXPECT_EQ(read.MustValueAsString(key), values.MustValueAsString(key)) << key;
    EXPECT_EQ(read.Get(key).kind(), value.kind()) << key;
  }
  // The loop has shown that each written key is present; equal sizes then rule out extra ones.
  EXPECT_EQ(read.size(), values.size());
  auto rows = Rows(ParameterTable::SensorDesiredConfig, 1);
  EXPECT_EQ(rows["a.null"].value, "NULL");
  EXPECT_EQ(rows["a.flag"].value, "true");
  EXPECT_EQ(rows["a.flag"].type, 6);
  EXPECT_EQ(rows["a.list"].type, 1);
  EXPECT_EQ(rows["a.text"].created_by, "op");
  // Another parent's rows are its own.
  EXPECT_TRUE(Read(ParameterTable::SensorDesiredConfig, 2).empty());
  // Asking for a key that isn't stored gives an empty object rather than an error.
  EXPECT_TRUE(getJSONParameterValue(*db_, Crypter(), ParameterTable::SensorDesiredConfig, 1, "missing").empty());
  EXPECT_EQ(getJSONParameterValue(*db_, Crypter(), ParameterTable::SensorDesiredConfig, 1, "a.text"),
            Obj({{"a.text", "x"}}));
}

TEST_F(ParamsTest, PasswordValuesAreStoredSealed) {
  // Must come before the write: whether a value is sealed depends on its key being registered at
  // that time. The key "plain" is not registered and goes in with encoding 0.
  ASSERT_TRUE(vxjson::AddSplatPassword("auth.secret"));
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorConfigExceptions, 1, "op",
                          Obj({{"auth.secret", "hunter2"}, {"plain", "visible"}}));
  }));
  auto rows = Rows(ParameterTable::SensorConfigExceptions, 1);
  EXPECT_EQ(rows["auth.secret"].encoding, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(rows["auth.secret"].value.rfind("t:", 0), 0u) << "sealed by the store's crypter";
  EXPECT_EQ(rows["plain"], (Row{"visible", 4, 0, "op", "op"}));
  EXPECT_EQ(Read(ParameterTable::SensorConfigExceptions, 1).AsString("auth.secret"), "hunter2");
}

// Each case writes `second` over `first` and says whether the key's row
// was rewritten.
TEST_F(ParamsTest, OnlyRealChangesRewriteARow) {
  struct Case {
    std::string name;
    // The value stored by user "first" and the one then written to the same key by user "second".
    vxjson::JSONValue first, second;
    bool rewritten;
  };
  // Stored text and type decide together. The integer 3 and Number("3") give the same text and
  // type, so the row is left alone; the string "3" and the number 3 share their text but differ in
  // type, so it is rewritten. Null is stored as NULL and hence differs from the empty text. A hash
  // is compared as plain text, so its clear text counts as a change.
  const std::vector<Case> cases = {
      {"same text", "x", "x", false},
      {"same number", vxjson::JSONValue::Number("3"), vxjson::JSONValue::Number("3"), false},
      {"same number in another form", int64_t{3}, vxjson::JSONValue::Number("3"), false},
      {"text to number of the same text", "3", vxjson::JSONValue::Number("3"), true},
      {"null to the empty text", nullptr, "", true},
      {"another value", "x", "y", true},
      {"a hash to its clear text", "$6$salt$hash", "clear", true},
  };
  int64_t parent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++parent;
    // Each case gets a sensor of its own, with IDs 11 to 17, clear of the fixture's 1 and 2, so no
    // case sees the row of another.
    Exec("INSERT INTO Sensor (ID, UID) VALUES (?, ?)", {parent + 10, "case-" + std::to_string(parent)});
    const int64_t id = parent + 10;
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
      addJSONParametersByID(tx, Crypter(), ParameterTable::SensorLastKnownConfig, id, "first", Obj({{"k", c.first}}));
    }));
    // Backdates the row. Both writes may fall within the same tick of the clock, and then a fresh
    // UpdatedAt could not be told from an untouched one.
    Exec("UPDATE SensorLastKnownConfig SET UpdatedAt = '2001-01-01 00:00:00' WHERE ParentID = ?", {id});
    ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
      addJSONParametersByID(tx, Crypter(), ParameterTable::SensorLastKnownConfig, id, "second", Obj({{"k", c.second}}));
    }));
    auto rows = Rows(ParameterTable::SensorLastKnownConfig, id);
    EXPECT_EQ(rows["k"].updated_by, c.rewritten ? "second" : "first");
    EXPECT_EQ(rows["k"].created_by, "first");
    // The query selects the comparison itself, which SQL gives as 1 while the old stamp is in
    // place and as 0 once the row has been rewritten.
    EXPECT_EQ(Count("SELECT UpdatedAt = '2001-01-01 00:00:00' FROM SensorLastKnownConfig WHERE ParentID = ?", {id}),
              c.rewritten ? 0 : 1);
    // Derives the expected columns from the value that should have survived: ValueAsString gives
    // its text and its type. For the text-to-number case that is the text 3 with the type of a
    // number.
    const auto winner = Obj({{"k", c.rewritten ? c.second : c.first}}).ValueAsString("k");
    ASSERT_TRUE(winner);
    EXPECT_EQ(rows["k"].type, static_cast<int64_t>(winner->second));
    EXPECT_EQ(rows["k"].value, winner->first);
  }
}

TEST_F(ParamsTest, AddKeepsWhatItIsNotGivenAndReconcileRemovesIt) {
  const auto stored = Obj({{"keep", "1"}, {"change", "old"}});
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 1, "op", stored);
    // Adding an empty object changes nothing, whereas reconciling with one, at the end of this
    // test, clears the parent.
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 1, "op", vxjson::JSONObject::New());
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 1, "op",
                          Obj({{"change", "new"}, {"added", true}}));
  }));
  EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig, 1), Obj({{"keep", "1"}, {"change", "new"}, {"added", true}}));

  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // Stored at this point are keep, change and added. The given object names only change and
    // fresh, so keep and added are deleted, change is updated and fresh is inserted.
    reconcileJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 1, "rec",
                                Obj({{"change", "newer"}, {"fresh", "f"}}));
  }));
  EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig, 1), Obj({{"change", "newer"}, {"fresh", "f"}}));
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    reconcileJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 1, "rec",
                                vxjson::JSONObject::New());
  }));
  EXPECT_TRUE(Read(ParameterTable::SensorDesiredConfig, 1).empty());
}

// Rows go to the table several to a statement: every count of changed,
// added and removed keys around those group sizes leaves exactly the given
// object, a changed row keeping its creator.
TEST_F(ParamsTest, EveryCountOfChangedAddedAndRemovedRowsIsWrittenWhole) {
  // Pads the index to four digits, as in "change.0007", so that the keys of one kind sort in
  // numeric order.
  auto key = [](const char* kind, size_t i) { return util::Sprintf("%s.%04d", kind, i); };
  // Both writers of a desired configuration: reconciled in place, and the
  // change worked out beforehand (its rows encoded in chunks) and stored
  // later, as the recompute stores it.
  using Writer = std::function<void(sql::DBAccess&, int64_t, const vxjson::JSONObject&)>;
  const std::pair<const char*, Writer> writers[] = {
      {"reconciled",
       [&](sql::DBAccess& tx, int64_t parent, const vxjson::JSONObject& want) {
         reconcileJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, parent, "second", want);
       }},
      {"worked out",
       [&](sql::DBAccess& tx, int64_t parent, const vxjson::JSONObject& want) {
         // desiredChangeOf gets no transaction and compares only the two objects handed to it.
         // Reading the stored one in the transaction that also writes the result keeps the
         // difference in step with the rows it is applied to.
         const auto stored = getJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, parent);
         writeDesiredChange(tx, parent, desiredChangeOf(Crypter(), parent, "second", stored, want));
       }},
  };
  // Runs on across both writers, which gives each of the 24 combinations of writer and count an
  // otherwise unused sensor, 101 to 124.
  int64_t parent = 100;
  for (const auto& [writer, write] : writers)
    for (size_t n : {1, 2, 7, 8, 9, 63, 64, 65, 72, 73, 129, 200}) {
      SCOPED_TRACE(util::Sprintf("%s, %d", writer, n));
      ++parent;
      Exec("INSERT INTO Sensor (ID, UID) VALUES (?, ?)", {parent, "many-" + std::to_string(parent)});
      // n kept, n changed and n removed keys; then n added ones.
      vxjson::JSONObject::Rep first, second;
      // With n = 8, the first write stores 24 rows. The second object also has 24 keys: 8 rows
      // stay untouched, 8 are updated, 8 are inserted, and the 8 "remove" rows must go.
      for (size_t i = 0; i < n; ++i) {
        first.emplace_back(key("keep", i), "same");
        first.emplace_back(key("change", i), "old");
        first.emplace_back(key("remove", i), "gone");
        second.emplace_back(key("keep", i), "same");
        // Goes from the text "old" to a number, so both the Value and the ValueType columns of the
        // row have to change.
        second.emplace_back(key("change", i), vxjson::JSONValue::Number(std::to_string(i)));
        second.emplace_back(key("add", i), "new");
      }
      // Empties second; from here on want is the reference for both the write and the comparison.
      const auto want = vxjson::JSONObject::FromEntries(std::move(second));
      ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
        addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, parent, "first",
                              vxjson::JSONObject::FromEntries(std::move(first)));
      }));
      ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { write(tx, parent, want); }));
      EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig, parent), want);
      const auto rows = Rows(ParameterTable::SensorDesiredConfig, parent);
      // Kept, changed and added rows make 3 * n; a removed row left behind would raise the count.
      // This is an ASSERT because the loop below uses at(), which throws on a missing key.
      ASSERT_EQ(rows.size(), 3 * n);
      for (size_t i = 0; i < n; ++i) {
        // Still "first" as the updater: an equal value is not written again, even when its
        // neighbours are.
        EXPECT_EQ(rows.at(key("keep", i)), (Row{"same", 4, 0, "first", "first"}));
        // The new updater beside the old creator shows that the row was updated in place and not
        // deleted and inserted afresh.
        EXPECT_EQ(rows.at(key("change", i)), (Row{std::to_string(i), 3, 0, "second", "first"}));
        EXPECT_EQ(rows.at(key("add", i)), (Row{"new", 4, 0, "second", "second"}));
      }
    }
}

TEST_F(ParamsTest, AChangeWorkedOutForOneSensorIsNotStoredForAnother) {
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 2, "first", Obj({{"a", "2"}}));
  }));
  // The change carries the sensor ID it was worked out for. writeDesiredChange compares that with
  // its own parent argument and raises an error when they differ, here 1 against 2.
  const auto change = desiredChangeOf(Crypter(), 1, "second", vxjson::JSONObject::New(), Obj({{"a", "1"}}));
  auto st = InTx([&](sql::DBAccess& tx) { writeDesiredChange(tx, 2, change); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("sensor ID 1, not 2"));
  // The refusal comes without a write to either sensor: 1 gains no row and 2 keeps its old value.
  EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig, 1), vxjson::JSONObject::New());
  EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig, 2), Obj({{"a", "2"}}));
}

TEST_F(ParamsTest, AnExceptionKeepsItsAcknowledgementUntilItIsDeleted) {
  // Hands back the outcome of the transaction, so each call can be asserted at the point where it
  // is made.
  auto write = [&](const char* value) {
    return InTx([&](sql::DBAccess& tx) {
      addJSONParametersByID(tx, Crypter(), ParameterTable::SensorConfigExceptions, 1, "op", Obj({{"k", value}}));
    });
  };
  ASSERT_TRUE(write("a"));
  ASSERT_TRUE(updateSensorExceptionAckState(*db_, ExceptionTable::SensorConfigExceptions, 1, "boss", "k", true));
  ASSERT_TRUE(write("b"));
  // A new value updates the existing row and leaves its Acknowledged column alone.
  EXPECT_EQ(Count("SELECT Acknowledged FROM SensorConfigExceptions WHERE ParentID = 1 AND Key = 'k'"), 1);
  ASSERT_TRUE(
      InTx([&](sql::DBAccess& tx) { deleteJSONParameterValue(tx, ParameterTable::SensorConfigExceptions, 1, "k"); }));
  // The value is the same "b" as before the deletion, yet the acknowledgement is gone: it belongs
  // to the row, and this is a new one.
  ASSERT_TRUE(write("b"));
  EXPECT_EQ(Count("SELECT Acknowledged FROM SensorConfigExceptions WHERE ParentID = 1 AND Key = 'k'"), 0);
}

TEST_F(ParamsTest, DeletesTakeOneKeyOrTheWholeParent) {
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    for (int64_t parent : {1, 2})
      addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, parent, "op",
                            Obj({{"a", "1"}, {"b", "2"}}));
    deleteJSONParameterValue(tx, ParameterTable::SensorDesiredConfig, 1, "a");
    // Deleting an absent key is not an error; one raised here would fail the transaction and undo
    // the deletion of "a" too.
    deleteJSONParameterValue(tx, ParameterTable::SensorDesiredConfig, 1, "no such key");
  }));
  EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig, 1), Obj({{"b", "2"}}));
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { deleteJSONParametersByID(tx, ParameterTable::SensorDesiredConfig, 1); }));
  EXPECT_TRUE(Read(ParameterTable::SensorDesiredConfig, 1).empty());
  EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig, 2).size(), 2u);
}

TEST_F(ParamsTest, AFailedWriteLeavesNothingOfTheBatch) {
  // Sensor 99 does not exist: the foreign key refuses the second parent.
  auto st = InTx([&](sql::DBAccess& tx) {
    // This write succeeds on its own. It is gone afterwards because the failure of the next one
    // rolls back the transaction they share.
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 1, "op", Obj({{"a", "1"}}));
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorDesiredConfig, 99, "op", Obj({{"a", "1"}}));
  });
  EXPECT_FALSE(st);
  EXPECT_TRUE(Read(ParameterTable::SensorDesiredConfig, 1).empty());
}

TEST_F(ParamsTest, AnUndecodableStoredValueFailsTheRead) {
  // Inserted by plain SQL to get a row with encoding 7. The type is the usual one for text, so the
  // encoding is what the read fails on.
  Exec("INSERT INTO SensorDesiredConfig (ParentID, Key, Value, ValueType, ValueEncoding) VALUES (1, 'k', 'x', 4, 7)");
  auto st = sql::RecoverErrors([&] { Read(ParameterTable::SensorDesiredConfig, 1); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("invalid value encoding 7"));
}

TEST_F(ParamsTest, TheDesiredConfigurationIsLoggedWithoutItsPasswords) {
  ASSERT_TRUE(vxjson::AddSplatPassword("auth.secret"));
  // Has to exist before the write, or the lines that the write logs would not be captured.
  testing::LogCapture log;
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    replaceDesiredConfigByID(tx, Crypter(), 1, "op", Obj({{"auth.secret", "hunter2"}, {"x", "1"}}));
  }));
  // Redaction concerns the log alone: the stored password still reads back in clear.
  EXPECT_EQ(Read(ParameterTable::SensorDesiredConfig, 1), Obj({{"auth.secret", "hunter2"}, {"x", "1"}}));
  const auto shown = log.Matching("replaceDesiredConfigByID");
  // Exactly one line is expected, and shown[0] below needs at least that one.
  ASSERT_THAT(shown, ::testing::SizeIs(1));
  EXPECT_THAT(shown[0], ::testing::HasSubstr(std::string(vxjson::kRedacted)));
  // Writes show the stored form only (the test crypter's sealed form keeps
  // the clear text visible after its tag).
  for (const auto& line : log.Lines()) {
    // A line may contain the clear text only as part of the sealed value, recognised by the "->
    // t:" in front of it.
    if (line.find("hunter2") != std::string::npos) {
      EXPECT_THAT(line, ::testing::HasSubstr("-> t:")) << line;
    }
  }
}

TEST_F(ParamsTest, TheLastKnownWriterKeepsTheAccountPasswordsHistory) {
  const auto values = vxjson::JSONObject{{"system.name", "n"}, {"security.user.admin.password", "first"}};
  // A method of the store, unlike the free functions used elsewhere, and the one that also keeps
  // the password history.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { db_->addLastKnownConfigByID(tx, 1, "reporter", values); }));
  EXPECT_EQ(Read(ParameterTable::SensorLastKnownConfig, 1), values);
  // Two keys were written, but only the account password leaves a history row; system.name does
  // not.
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT Key FROM SensorPropHistory WHERE ParentID = 1"),
            (std::vector<std::string>{"security.user.admin.password"}));

  // A software sensor starts with its defaults through the same writer.
  domain::SensorCatalogItem s;
  s.UID = "soft";
  s.Name = "soft one";
  s.TenantID = "";
  s.TetheredAPIVersion = "2";
  s.CreatedBy = s.UpdatedBy = "creator";
  // Nothing here sets s.ID, and the read below depends on it: CreateSensor fills it in on the
  // object passed to it.
  ASSERT_TRUE(db_->CreateSensor(s));
  // The defaults come from the item itself: Name becomes system.name and UID becomes tavrin.uid.
  EXPECT_EQ(Read(ParameterTable::SensorLastKnownConfig, s.ID),
            (vxjson::JSONObject{{"system.name", "soft one"}, {"tavrin.uid", "soft"}}));
}

TEST_F(ParamsTest, BooleanTables) {
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    addBoolParametersByID(tx, BoolTable::SensorPkgExceptions, 1, "op", {{"vantrel:a", true}, {"vantrel:b", false}});
    addBoolParametersByID(tx, BoolTable::SensorPkgExceptions, 2, "op", {{"vantrel:a", true}});
  }));
  ASSERT_TRUE(updateSensorExceptionAckState(*db_, ExceptionTable::SensorPkgExceptions, 1, "boss", "vantrel:a", true));
  // Stamps three rows, two of sensor 1 and one of sensor 2. The next write flips vantrel:a, adds
  // vantrel:c and doesn't mention vantrel:b, so two rows should keep the old stamp.
  Exec("UPDATE SensorPkgExceptions SET UpdatedAt = '2001-01-01 00:00:00'");
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    addBoolParametersByID(tx, BoolTable::SensorPkgExceptions, 1, "op2", {{"vantrel:a", false}, {"vantrel:c", true}});
  }));
  EXPECT_EQ(getBoolParametersByID(*db_, BoolTable::SensorPkgExceptions, 1),
            (vxjson::BoolMap{{"vantrel:a", false}, {"vantrel:b", false}, {"vantrel:c", true}}));
  EXPECT_EQ(Count("SELECT Acknowledged FROM SensorPkgExceptions WHERE ParentID = 1 AND Key = 'vantrel:a'"), 1)
      << "a value update keeps the acknowledgement";
  EXPECT_EQ(Count("SELECT count(*) FROM SensorPkgExceptions WHERE UpdatedAt = '2001-01-01 00:00:00'"), 2)
      << "the unchanged switch of sensor 1 and sensor 2's are not rewritten";

  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // Stored are a, b and c. Only c is named again, so a and b are deleted, c is switched to false
    // and z is inserted.
    reconcileBoolParametersByID(tx, BoolTable::SensorPkgExceptions, 1, "rec", {{"vantrel:c", false}, {"z", true}});
  }));
  EXPECT_EQ(getBoolParametersByID(*db_, BoolTable::SensorPkgExceptions, 1),
            (vxjson::BoolMap{{"vantrel:c", false}, {"z", true}}));
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    deleteBoolParameterValue(tx, BoolTable::SensorPkgExceptions, 1, "z");
    // Goes to a second table for the same sensor, so the checks also show that the two tables
    // don't affect each other.
    reconcileBoolParametersByID(tx, BoolTable::SensorDesiredPkgs, 1, "rec", {{"d", true}});
  }));
  EXPECT_EQ(getBoolParametersByID(*db_, BoolTable::SensorPkgExceptions, 1), (vxjson::BoolMap{{"vantrel:c", false}}));
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // An empty map removes what is left of sensor 1, the same end that deleteBoolParametersByID
    // reaches for the other table. Sensor 2's switch must survive both.
    reconcileBoolParametersByID(tx, BoolTable::SensorPkgExceptions, 1, "rec", {});
    deleteBoolParametersByID(tx, BoolTable::SensorDesiredPkgs, 1);
  }));
  EXPECT_TRUE(getBoolParametersByID(*db_, BoolTable::SensorPkgExceptions, 1).empty());
  EXPECT_TRUE(getBoolParametersByID(*db_, BoolTable::SensorDesiredPkgs, 1).empty());
  EXPECT_EQ(getBoolParametersByID(*db_, BoolTable::SensorPkgExceptions, 2), (vxjson::BoolMap{{"vantrel:a", true}}));
}

TEST_F(ParamsTest, FilterAssignmentsArePatches) {
  const int64_t f1 = Filter("one"), f2 = Filter("two");
  const auto table = FilterTable::SensorDesiredExporterFilter;
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // The second map is applied on top of the first. Filter ID 0 removes the assignment of a, b
    // moves from f1 to f2, and c is added with its ID given as a JSON number.
    updateExporterFilters(tx, table, 1, "op", Obj({{"bro.exporters.a.filter", f1}, {"bro.exporters.b.filter", f1}}));
    updateExporterFilters(tx, table, 1, "op2",
                          Obj({{"bro.exporters.a.filter", int64_t{0}},
                               {"bro.exporters.b.filter", f2},
                               {"bro.exporters.c.filter", vxjson::JSONValue::Number(std::to_string(f2))}}));
  }));
  EXPECT_EQ(Filters(table, 1),
            (std::map<std::string, int64_t>{{"bro.exporters.b.filter", f2}, {"bro.exporters.c.filter", f2}}));
  // Two rows, b and c: the removed assignment leaves no row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredExporterFilter WHERE UpdatedBy = 'op2'"), 2);

  auto st = InTx([&](sql::DBAccess& tx) {
    // The string "1" is refused although it reads as a number. The error fails the transaction, so
    // the valid entry for d is dropped along with it.
    updateExporterFilters(tx, table, 1, "op", Obj({{"bro.exporters.d.filter", f1}, {"bro.exporters.e.filter", "1"}}));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid value of exporter filter bro.exporters.e.filter");
  EXPECT_EQ(Filters(table, 1).size(), 2u) << "nothing of a refused map is kept";
}

TEST_F(ParamsTest, PruningFollowsTheListedExporterInstances) {
  const int64_t f = Filter("f");
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // The key "other", like "x.y.a" in the next table, lies outside the exporter prefix, so
    // pruning has to pass it over.
    updateExporterFilters(tx, FilterTable::SensorDesiredExporterFilter, 1, "op",
                          Obj({{"bro.exporters.a.filter", f}, {"bro.exporters.c.filter", f}, {"other", f}}));
    updateExporterFilters(tx, FilterTable::SensorExporterFilterExceptions, 1, "op",
                          Obj({{"bro.exporters.c.filter", f}, {"x.y.a", f}}));
    updateExporterFilters(tx, FilterTable::SensorDesiredExporterFilter, 2, "op", Obj({{"bro.exporters.c.filter", f}}));
    addJSONParametersByID(tx, Crypter(), ParameterTable::SensorConfigExceptions, 1, "op",
                          Obj({{"bro.exporters.a.host", "h"},
                               {"bro.exporters.c.host", "h"},
                               {"bro.exporters.c.nested.part", "h"},
                               {"bro.exporters.dynamic.enable", true},
                               {"bro.exporters.instances", "a, c"},
                               {"bro.exporters.disabled", ""},
                               {"system.name", "n"}}));
  }));

  // Without an instance list nothing is pruned.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // The given object lacks the key bro.exporters.instances. That means the instances are
    // unknown, not that there are none, so the rows stay.
    pruneExporterFilterInstancesByID(tx, 1, Obj({{"system.name", "n"}}));
    pruneDynamicExporterExceptionsByID(tx, 1, Obj({{"system.name", "n"}}));
  }));
  EXPECT_EQ(Filters(FilterTable::SensorDesiredExporterFilter, 1).size(), 3u);
  EXPECT_EQ(Read(ParameterTable::SensorConfigExceptions, 1).size(), 7u);

  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) {
    // The list is split at commas and the blanks around names are dropped, which leaves a and b.
    // Exporter c is not listed and loses its rows; b is listed but has none, which does no harm.
    const auto config = Obj({{"bro.exporters.instances", " a , b"}});
    // One call prunes both filter tables of sensor 1, the desired assignments and the exceptions;
    // the call after it prunes the configuration exceptions.
    pruneExporterFilterInstancesByID(tx, 1, config);
    pruneDynamicExporterExceptionsByID(tx, 1, config);
  }));
  // Only dynamic exporter fields ("bro.exporters.<instance>.<field>")
  // name an instance; other keys stay.
  EXPECT_THAT(Filters(FilterTable::SensorDesiredExporterFilter, 1),
              ElementsAre(std::pair<const std::string, int64_t>{"bro.exporters.a.filter", f},
                          std::pair<const std::string, int64_t>{"other", f}));
  EXPECT_THAT(Filters(FilterTable::SensorExporterFilterExceptions, 1),
              ElementsAre(std::pair<const std::string, int64_t>{"x.y.a", f}));
  EXPECT_EQ(Filters(FilterTable::SensorDesiredExporterFilter, 2).size(), 1u) << "another sensor's stay";
  // Of seven keys, c.host and c.nested.part are gone, so a field with a further dot still belongs
  // to its instance. The key dynamic.enable stays although "dynamic" is not in the list: it is not
  // taken for an instance.
  EXPECT_THAT(Read(ParameterTable::SensorConfigExceptions, 1).SortedKeys(),
              ElementsAre("bro.exporters.a.host", "bro.exporters.disabled", "bro.exporters.dynamic.enable",
                          "bro.exporters.instances", "system.name"));

  auto st = InTx([&](sql::DBAccess& tx) {
    // The list has to be a string; a JSON array is an error even though it names a valid instance.
    pruneExporterFilterInstancesByID(tx, 1, Obj({{"bro.exporters.instances", vxjson::JSONArray{"a"}}}));
  });
  EXPECT_FALSE(st) << "an instance list that is not text is refused";
}

}  // namespace
}  // namespace tavrin::sensordb
