/*
 * Runs the modifier and build-error calls of the sensor database against real tables, and uses
 * direct SQL to plant rows, set failing triggers and see what was really stored. The fixture
 * creates two policies, so that a test can work on the first and check that the second is neither
 * read nor changed. The modifier tests go from adding through refusal, update and deletion to
 * listing. The last tests replace a policy's build errors and read them back, where a resource's
 * errors must stay with it and the others fall to the policy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "domain/suricata.h"
#include "lib/vxjson/record.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/suricata.h"

namespace tavrin::sensordb::suricata_modifiers_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two Suricata policies, each with its three modifier files and two
// sources from the defaults.
class SuricataModifiersTest : public testsupport::SuricataStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because both Add calls need the store it prepares. The two IDs
    // are distinct policies in one database, which the tests on foreign rows depend on.
    SuricataStoreTest::SetUp();
    one_ = Add(Record("one"));
    two_ = Add(Record("two"));
  }
  // Builds a modifier from texts and leaves its types unset, so the tests depend on the types
  // being worked out from the texts. The change part is made even when its texts are empty, since
  // a missing part is refused.
  static domain::SuricataModifier Mod(const std::string& action, const std::string& match_key,
                                      const std::string& match_value, const std::string& change_key = "",
                                      const std::string& change_value = "", const std::string& comment = "") {
    updater::suricata::Modifier m;
    m.Action = action;
    m.Match = updater::suricata::Match{.Key = match_key, .Value = match_value};
    m.Change = updater::suricata::Change{.Key = change_key, .Value = change_value};
    domain::SuricataModifier out;
    out.Modifier = std::move(m);
    out.Comment = comment;
    return out;
  }
  // Takes the list by value because the call writes the new IDs into it. They are returned in list
  // order, so ids[0] belongs to the first modifier given.
  std::vector<int64_t> Added(int64_t policy, std::vector<domain::SuricataModifier> mods) {
    auto st = db_->AddSuricataRulesModifications(policy, mods, "ann");
    EXPECT_TRUE(st) << st.error().Message();
    std::vector<int64_t> ids;
    for (const auto& m : mods) ids.push_back(m.ID);
    return ids;
  }
  std::vector<int64_t> Listed(int64_t policy, const std::string& sid = "") {
    auto list = db_->GetSuricataRulesModifiers(policy, sid);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<int64_t> ids;
    // A failed listing has been recorded by the EXPECT above. The empty fallback keeps the loop
    // from reading a result that isn't there.
    for (const auto& m : list.value_or(std::vector<domain::SuricataModifier>{})) ids.push_back(m.ID);
    return ids;
  }
  // Counts over all policies, so a row left behind under the wrong policy would show too.
  int64_t Stored() { return Count("SELECT count(*) FROM SuricataModifiers"); }
  // Ordered by ID so that an index such as files[0] names the same row throughout a test.
  std::vector<int64_t> ResourceIDs(const std::string& table, int64_t policy) {
    std::vector<int64_t> out;
    for (const auto& t : testsupport::Texts(*db_, "SELECT ID FROM " + table + " WHERE SuricataPolicyID = ? ORDER BY ID",
                                            {policy}))
      out.push_back(std::stoll(t));
    return out;
  }
  int64_t one_ = 0, two_ = 0;
};

TEST_F(SuricataModifiersTest, AddingGivesIDsInListOrder) {
  // The three differ on purpose: a sign, a word for the action, and a modifier with all its parts
  // and a comment. The last is the one read back in full below.
  std::vector<domain::SuricataModifier> mods = {Mod("-", "sid", "1"), Mod("enable", "msg", "scan"),
                                                Mod("~", "sid", "2", "action", "drop", "harder")};
  ASSERT_TRUE(db_->AddSuricataRulesModifications(one_, mods, "ann"));
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_LT(mods[0].ID, mods[1].ID);
  EXPECT_LT(mods[1].ID, mods[2].ID);
  for (const auto& m : mods) {
    EXPECT_EQ(m.PolicyID, one_);
    EXPECT_EQ(m.CreatedBy, "ann");
    EXPECT_EQ(m.UpdatedBy, "ann");
  }
  // The list was filled in memory by the call itself, so the users are also counted in the table.
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataModifiers WHERE SuricataPolicyID = ? AND CreatedBy = 'ann' AND "
                  "UpdatedBy = 'ann'",
                  {one_}),
            3);
  auto read = db_->GetSuricataRuleModifier(one_, mods[2].ID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->PolicyID, one_);
  EXPECT_EQ(read->Comment, "harder");
  ASSERT_TRUE(read->Modifier && read->Modifier->Match && read->Modifier->Change);
  EXPECT_EQ(read->Modifier->ActionType, updater::suricata::ActionType::Modify) << "the types come from the texts";
  EXPECT_EQ(read->Modifier->Match->Type, updater::suricata::MatchType::SID);
  EXPECT_EQ(read->Modifier->Change->Type, updater::suricata::ChangeType::Action);
  EXPECT_EQ(read->Modifier->Change->Value, "drop");
}

TEST_F(SuricataModifiersTest, AModifierWithOnlyItsTypeStoresTheTypeSign) {
  // The empty action text leaves the type as the sole source for the stored sign. Disable is
  // written as "-", and reading "-" gives Disable again.
  auto m = Mod("", "sid", "5");
  m.Modifier->ActionType = updater::suricata::ActionType::Disable;
  const auto ids = Added(one_, {m});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT Action FROM SuricataModifiers WHERE ID = ?", {ids[0]}),
            std::vector<std::string>{"-"});
  auto read = db_->GetSuricataRuleModifier(one_, ids[0]);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Modifier->ActionType, updater::suricata::ActionType::Disable);
}

TEST_F(SuricataModifiersTest, AFailingInsertStoresNone) {
  // The trigger lets the first two inserts through and refuses the third. A count of 0 afterwards
  // shows that the two accepted rows were rolled back.
  Exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON SuricataModifiers WHEN NEW.Comment = 'third' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<domain::SuricataModifier> mods = {Mod("-", "sid", "1"), Mod("-", "sid", "2"),
                                                Mod("-", "sid", "3", "", "", "third")};
  auto st = db_->AddSuricataRulesModifications(one_, mods, "ann");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(util::Sprintf("inserting policy %d suricata rule modification", one_)));
  EXPECT_EQ(Stored(), 0);

  // Adding does not look the policy up first, so with the unknown ID 999 it is the insert that is
  // refused, and the error names that policy.
  auto unknown = std::vector<domain::SuricataModifier>{Mod("-", "sid", "1")};
  st = db_->AddSuricataRulesModifications(999, unknown, "ann");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("inserting policy 999 suricata rule modification"));
  EXPECT_EQ(Stored(), 0);
}

TEST_F(SuricataModifiersTest, UnstorableModifiersAreRefused) {
  struct Case {
    std::string name;
    std::vector<domain::SuricataModifier> mods;
    std::string error;
  };
  // The missing parts are made by resetting a good modifier, so nothing else about it can be the
  // cause of the refusal.
  auto no_match = Mod("-", "sid", "1");
  no_match.Modifier->Match.reset();
  auto no_change = Mod("-", "sid", "1");
  no_change.Modifier->Change.reset();
  domain::SuricataModifier no_modifier;
  // In the second case a good modifier stands before the bad one, so it also shows that the first
  // is not stored. The NUL case gives the string's length, since without it the text would end
  // before the NUL. An empty error text means that any message will do.
  const Case cases[] = {
      {"empty list", {}, "empty SuricataModifiers"},
      {"no match part", {Mod("-", "sid", "1"), no_match}, "missing match key and value"},
      {"no change part", {no_change}, "missing change key and value"},
      {"no modifier", {no_modifier}, "nil Modifier"},
      {"line end in match value",
       {Mod("-", "sid", "1\n+ 2")},
       "match key or value of modifier holds a control character"},
      {"line end in change value",
       {Mod("~", "sid", "1", "action", "drop\r~ 2 action pass")},
       "change key or value of modifier holds a control character"},
      {"nul in match key", {Mod("-", std::string("sid\0", 4), "1")}, "match key or value of modifier holds a control"},
      {"carriage return in comment", {Mod("-", "sid", "1", "", "", "a\rb")}, "modifier comment holds a control"},
      {"unknown action", {Mod("flip", "sid", "1")}, ""},
      {"unknown match key", {Mod("-", "colour", "red")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mods = c.mods;
    auto st = db_->AddSuricataRulesModifications(one_, mods, "ann");
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    }
    // Where a case has several modifiers the bad one is the last, so back() picks it for the
    // update. The empty list has none to update.
    if (!c.mods.empty()) {
      auto update = c.mods.back();
      // No row with this ID is needed. An update that finds no row succeeds, so a failure here
      // points to the check on the modifier and not to the missing row.
      update.ID = 1;
      update.PolicyID = one_;
      EXPECT_FALSE(db_->UpdateSuricataRuleModifier(update)) << "an update is held to the same";
    }
  }
  // Counted before the good modifier below is added: none of the refused lists left a row.
  EXPECT_EQ(Stored(), 0);
  // Line ends and tabs in the comment become comment lines of their own.
  EXPECT_EQ(Added(one_, {Mod("-", "sid", "1", "", "", "first\n\tsecond")}).size(), 1u);
}

TEST_F(SuricataModifiersTest, UpdatesMatchTheirPolicy) {
  const auto ids = Added(one_, {Mod("-", "sid", "1")});
  ASSERT_EQ(ids.size(), 1u);
  struct Case {
    int64_t policy;
    std::string value;
    std::string expect;  // the stored match value afterwards
  };
  // The cases share one row and run in order. The first names the wrong policy and leaves the
  // value "1"; the second names the right one and changes it to "3".
  const Case cases[] = {
      {two_, "2", "1"},  // another policy's ID changes nothing and is no error
      {one_, "3", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    auto m = Mod("+", "sid", c.value, "", "", "why");
    m.ID = ids[0];
    m.PolicyID = c.policy;
    m.UpdatedBy = "bob";
    auto st = db_->UpdateSuricataRuleModifier(m);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(testsupport::Texts(*db_, "SELECT MatchValue FROM SuricataModifiers WHERE ID = ?", {ids[0]}),
              std::vector<std::string>{c.expect});
  }
  // The expected text is "+", "why", "bob" and "ann" in a row: the action, comment and editor come
  // from the update, while the creator from the insert is kept.
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT Action || Comment || UpdatedBy || CreatedBy FROM SuricataModifiers"),
            std::vector<std::string>{"+whybobann"});
}

TEST_F(SuricataModifiersTest, ReadsAndDeletesKeepToTheirPolicy) {
  const auto mine = Added(one_, {Mod("-", "sid", "1"), Mod("-", "sid", "2"), Mod("-", "sid", "3")});
  const auto theirs = Added(two_, {Mod("-", "sid", "4")});
  ASSERT_EQ(mine.size(), 3u);
  ASSERT_EQ(theirs.size(), 1u);

  // The row exists, but under the other policy, so the read fails as it would for an unknown ID.
  // The second read proves that the row is there.
  auto read = db_->GetSuricataRuleModifier(one_, theirs[0]);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Message(), HasSubstr("scanning modifier"));
  EXPECT_TRUE(db_->GetSuricataRuleModifier(two_, theirs[0]));

  struct Case {
    std::string name;
    domain::IDList ids;
    std::vector<int64_t> left_one, left_two;
  };
  // The deletions build on each other. After the third case just mine[1] is left of the first
  // policy, which is why the last case, with an unknown ID, expects that one and not the full
  // list.
  const Case cases[] = {
      {"nothing", {}, mine, theirs},
      {"another policy's", {theirs[0]}, mine, theirs},
      {"own and another's", {mine[0], mine[2], theirs[0]}, {mine[1]}, theirs},
      {"unknown", {424242}, {mine[1]}, theirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first policy is named in each call, so theirs[0] in the list must survive even where it
    // stands beside IDs that are deleted.
    auto st = db_->DeleteSuricataRulesModifications(one_, c.ids);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Listed(one_), c.left_one);
    EXPECT_EQ(Listed(two_), c.left_two);
  }
}

TEST_F(SuricataModifiersTest, ListingBySIDMatchesTheSIDKeyExactly) {
  // These are near misses around 2001: a longer value with the same beginning, the same value
  // under "msg", "1" and the upper-case "SID". Only the first and the fifth have the key "sid"
  // with exactly that value.
  const auto ids = Added(one_, {Mod("-", "sid", "2001"), Mod("-", "sid", "20011"), Mod("-", "msg", "2001"),
                                Mod("-", "1", "2001"), Mod("~", "sid", "2001", "priority", "1"),
                                Mod("-", "SID", "2001")});
  Added(two_, {Mod("-", "sid", "2001")});
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(Listed(one_, "2001"), (std::vector<int64_t>{ids[0], ids[4]}));
  EXPECT_EQ(Listed(one_).size(), 6u);
  EXPECT_THAT(Listed(one_, "7"), IsEmpty());
  // A policy that does not exist gives an empty list, not an error.
  auto none = db_->GetSuricataRulesModifiers(424242, "");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(SuricataModifiersTest, AStoredModifierThatDoesNotValidateFailsItsReads) {
  Added(one_, {Mod("-", "sid", "1")});
  // Inserted by SQL because AddSuricataRulesModifications would refuse the action 'flip'. This
  // puts a row in the table that can be stored but not read.
  Exec(
      "INSERT INTO SuricataModifiers (SuricataPolicyID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue) "
      "VALUES (?, 'flip', 'sid', '2', '', '')",
      {one_});
  const int64_t bad = Count("SELECT max(ID) FROM SuricataModifiers");
  // The valid modifier is not returned on its own: one bad row fails the list of its policy.
  auto list = db_->GetSuricataRulesModifiers(one_, "");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("scanning row: "));
  EXPECT_FALSE(db_->GetSuricataRuleModifier(one_, bad));
  EXPECT_EQ(Listed(two_).size(), 0u) << "other policies still list";
}

TEST_F(SuricataModifiersTest, BuildErrorsAreKeptByResource) {
  const auto files = ResourceIDs("SuricataModifierFiles", one_);
  const auto sources = ResourceIDs("SuricataSources", one_);
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(sources.size(), 2u);
  // One file and one source of the policy serve as known keys. The other policy's file ID is a
  // real ID too, which must still not count as a resource of the first policy.
  const auto f = std::to_string(files[1]);
  const auto s = std::to_string(sources[0]);
  const auto their_file = std::to_string(ResourceIDs("SuricataModifierFiles", two_)[0]);
  struct Case {
    std::string name;
    domain::ErrMap modifiers, sources;
    std::vector<util::Error> output;
    std::vector<std::string> modifier_keys, source_keys;
    std::vector<std::string> want_output;
    bool any_order = false;  // resources are gone through in no fixed order
  };
  // In the ordering case "abc" and "x1" are not numbers, so their errors join the policy's after
  // those under the empty keys: "o", then "m" and "s", then "m abc" and "s x1".
  const Case cases[] = {
      {"per resource", {{f, {util::Error("bad line 3")}}}, {{s, {util::Error("404")}}}, {}, {f}, {s}, {}},
      {"empty key", {{"", {util::Error("no file")}}}, {}, {util::Error("build")}, {}, {}, {"build", "no file"}},
      {"order of the policy level",
       {{"", {util::Error("m")}}, {"abc", {util::Error("m abc")}}},
       {{"", {util::Error("s")}}, {"x1", {util::Error("s x1")}}},
       {util::Error("o")},
       {},
       {},
       {"o", "m", "s", "m abc", "s x1"}},
      {"unknown and another policy's resource",
       {{"424242", {util::Error("gone")}}, {their_file, {util::Error("theirs")}}},
       {},
       {},
       {},
       {},
       {"gone", "theirs"},
       true},
      {"several of one resource",
       {{f, {util::Error("a"), util::Error("b")}}},
       {},
       {},
       {f},
       {},
       {}},
      {"nothing", {}, {}, {}, {}, {}, {}},
  };
  // Nothing is cleared between the cases, so each also checks that the errors of the case before
  // are gone. The last one stores nothing, which is what the count of 0 after the loop depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db_->ReplaceSuricataErrors(one_, c.modifiers, c.sources, c.output);
    ASSERT_TRUE(st) << st.error().Message();
    auto got = db_->GetSuricataErrors(one_);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> mk, sk;
    for (const auto& [k, v] : got->Modifiers) mk.push_back(k);
    for (const auto& [k, v] : got->Sources) sk.push_back(k);
    EXPECT_EQ(mk, c.modifier_keys);
    EXPECT_EQ(sk, c.source_keys);
    // Sorted just for the case with two unmatched keys in one map; elsewhere the order is part of
    // what is tested.
    if (c.any_order) std::sort(got->Output.begin(), got->Output.end());
    EXPECT_EQ(got->Output, c.want_output);
  }
  EXPECT_EQ(Count("SELECT (SELECT count(*) FROM SuricataPolicyErrors) + (SELECT count(*) FROM "
                  "SuricataModifierErrors) + (SELECT count(*) FROM SuricataSourceErrors)"),
            0)
      << "replacing with nothing clears all three";
}

TEST_F(SuricataModifiersTest, AnErrorNamesItsResource) {
  const auto file = AddFile("suricata", "mods.conf", "- 1\n");
  const auto files = ResourceIDs("SuricataModifierFiles", one_);
  const auto sources = ResourceIDs("SuricataSources", one_);
  // Linking a stored file turns this resource from the type "url" into "file". The source used
  // below is left without one, so both kinds are covered.
  Exec("UPDATE SuricataModifierFiles SET FileID = ? WHERE ID = ?", {file.ID, files[0]});
  ASSERT_TRUE(db_->ReplaceSuricataErrors(
      one_, {{std::to_string(files[0]), {util::Error("line 1"), util::Error("line 2")}}},
      {{std::to_string(sources[1]), {util::Error("timeout")}}}, {}));
  auto got = db_->GetSuricataErrors(one_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Modifiers.size(), 1u);
  const auto& m = got->Modifiers.at(std::to_string(files[0]));
  EXPECT_EQ(m.Type, "file");
  EXPECT_EQ(m.Message, "line 1; line 2");
  EXPECT_EQ(m.Properties.at("fileId"), vxjson::JSONValue(file.ID));
  // The name comes from the modifier file's own row and not from the linked file, which was added
  // as "mods.conf".
  EXPECT_EQ(m.Properties.at("fileName"), vxjson::JSONValue("disable.conf"));
  const auto& s = got->Sources.at(std::to_string(sources[1]));
  EXPECT_EQ(s.Type, "url");
  EXPECT_TRUE(s.Properties.at("fileId").IsNull());
  EXPECT_EQ(s.Properties.at("fileName"), vxjson::JSONValue("ET Open"));
  EXPECT_EQ(s.Properties.at("URL"), vxjson::JSONValue("https://rules.example/emerging.rules.tar.gz"));
  EXPECT_THAT(got->Output, IsEmpty());
  auto json = vxjson::Encode(*got);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr(R"("output":null)")) << "no policy-level errors are null, not []";

  // A row with empty text, and one naming another policy's resource, are
  // not shown.
  Exec("INSERT INTO SuricataSourceErrors (SuricataPolicyID, ResourceID, Error) VALUES (?, ?, '')",
       {one_, sources[0]});
  Exec("INSERT INTO SuricataSourceErrors (SuricataPolicyID, ResourceID, Error) VALUES (?, ?, 'x')",
       {one_, ResourceIDs("SuricataSources", two_)[0]});
  // Still one source: the empty text is filtered out, and the row naming the other policy's source
  // fails the join. The second policy doesn't show it either, since the error row carries the
  // first policy's ID.
  got = db_->GetSuricataErrors(one_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sources.size(), 1u);
  EXPECT_THAT(db_->GetSuricataErrors(two_)->Sources, IsEmpty());
}

TEST_F(SuricataModifiersTest, AFailingErrorReplaceKeepsThePrevious) {
  // Stores a first error that has to survive the failed replacement below.
  ASSERT_TRUE(db_->ReplaceSuricataErrors(one_, {}, {}, {util::Error("before")}));
  Exec(
      "CREATE TRIGGER refuse_after BEFORE INSERT ON SuricataPolicyErrors WHEN NEW.Error = 'after' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused insert comes after the old errors were deleted in the same transaction. Finding
  // "before" again shows that the deletion was rolled back with it.
  auto st = db_->ReplaceSuricataErrors(one_, {}, {}, {util::Error("after")});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(util::Sprintf("inserting policy %d suricata error", one_)));
  EXPECT_THAT(db_->GetSuricataErrors(one_)->Output, ElementsAre("before"));
}

}  // namespace
}  // namespace tavrin::sensordb::suricata_modifiers_test
