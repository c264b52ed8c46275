/*
 * Exercises storing, searching, paging and reading back policy rules through the public SensorDB
 * calls. The fixture stores the same two rule sets before each test; its helpers turn JSON text
 * into a search, run it against policy 1 and reduce the result to SIDs for comparison. Paging and
 * the search language are checked by tables of cases, while later tests alter rows or add a
 * trigger with plain SQL to reach special states. SIDs are stored as text, so expected lists run
 * "1", "10", "11" and not in number order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/suricata.h"
#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/suricata.h"

namespace tavrin::sensordb::suricata_rules_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Policy 1 holds 25 rules with the SIDs 1 to 25: every fifth disabled,
// the odd ones of class "trojan", SID 7 a drop rule reading "EVIL PAYLOAD";
// policy 2 holds one rule.
class SuricataRulesTest : public testsupport::SuricataStoreTest {
 protected:
  void SetUp() override {
    SuricataStoreTest::SetUp();
    Exec("INSERT INTO SuricataPolicies (ID, Name) VALUES (1, 'one'), (2, 'two')");
    std::string text;
    // SID 5, for example, gives a line that starts with '#' and so is disabled, and has the class
    // "trojan" because 5 is odd. SID 10 is disabled and has no class.
    for (int sid = 1; sid <= 25; ++sid) {
      text += util::Sprintf("%salert tcp $HOME_NET any -> any 80 (msg:\"rule %d\"; %ssid:%d; rev:2;)\n",
                            sid % 5 == 0 ? "#" : "", sid, sid % 2 ? "classtype:trojan; " : "", sid);
    }
    // Added as the 26th rule, so taking out index 6 leaves this one as the only rule of SID 7. It
    // has no class and revision 3, which sets it apart from the generated rules.
    text += "drop tcp any any -> any any (msg:\"EVIL PAYLOAD\"; sid:7; rev:3;)\n";
    auto rules = ParseRules(text, "a.rules");
    rules.erase(rules.begin() + 6);  // the alert of SID 7: one rule per SID
    // The counts expected by the tests rest on this number, so a parser that drops a line stops
    // the test here.
    ASSERT_EQ(rules.size(), 25u);
    ASSERT_TRUE(db_->ReplaceSuricataRules(1, rules));
    ASSERT_TRUE(db_->ReplaceSuricataRules(2, ParseRules("alert ip any any -> any any (sid:99;)\n", "b.rules")));
  }
  // A failed read is recorded and gives an empty result, so the calling test goes on to its own
  // checks instead of reading a missing value.
  domain::SuricataRules Page(int64_t page, int64_t size, const vxjson::JSONObject& search = {}) {
    auto r = db_->GetSuricataRules(1, page, size, search);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : domain::SuricataRules{};
  }
  static std::vector<std::string> SIDs(const domain::SuricataRules& page) {
    std::vector<std::string> out;
    for (const auto& r : page.Items) out.push_back(r.SID);
    return out;
  }
  static vxjson::JSONObject Search(std::string_view json) {
    vxjson::JSONObject o;
    // Malformed JSON in a case is reported with its text, so it is not mistaken for a search that
    // finds nothing.
    EXPECT_TRUE(vxjson::Decode(json, o)) << json;
    return o;
  }
};

TEST_F(SuricataRulesTest, PagesAreCountedInTextOrderOfSID) {
  struct Case {
    int64_t page, size;
    size_t items;
    int64_t total, pages;
    std::vector<std::string> first_sids;
  };
  // In text order the SIDs run 1, 10 to 19, 2, 20 to 25, 3, 4, 5 and on, so page 3 of size 10
  // skips 20 and starts at "5". Page 0 reads as the first page, size 0 as a single page of
  // everything, and page 9 lies past the end yet still reports the counts.
  const Case cases[] = {
      {1, 10, 10, 25, 3, {"1", "10", "11"}},
      {3, 10, 5, 25, 3, {"5", "6", "7"}},
      {0, 1, 1, 25, 25, {"1"}},
      {0, 0, 25, 25, 1, {"1", "10"}},
      {9, 10, 0, 25, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::Sprintf("page %d size %d", c.page, c.size));
    auto p = Page(c.page, c.size);
    EXPECT_EQ(p.Items.size(), c.items);
    EXPECT_EQ(p.TotalItemCount, c.total);
    EXPECT_EQ(p.TotalPageCount, c.pages);
    EXPECT_EQ(p.TotalRuleCount, 25);
    auto sids = SIDs(p);
    // A case lists only the leading SIDs. Taking the smaller size keeps resize from padding a
    // short page with empty strings.
    sids.resize(std::min(sids.size(), c.first_sids.size()));
    EXPECT_EQ(sids, c.first_sids);
  }
  // Policy 3 does not exist in the fixture; asking for its rules is no error.
  auto none = db_->GetSuricataRules(3, 1, 0, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Items.empty());
  EXPECT_EQ(none->TotalPageCount, 0) << "nothing to page";
}

TEST_F(SuricataRulesTest, TheSearchLanguage) {
  struct Case {
    std::string search;
    std::vector<std::string> sids;  // sorted as stored
    // Selects the check: "" compares sids, "all" expects the whole policy of 25 rules, and other
    // text is the exact message of an expected failure.
    std::string error;
  };
  // Keys match in either case, but listed values do not: "DROP" finds nothing, while the "global"
  // search finds "EVIL PAYLOAD" from lower-case text. In the case with three keys, the odd SIDs 5,
  // 15 and 25 drop out because they are disabled.
  const Case cases[] = {
      {R"({"sid": ["3", "12"]})", {"12", "3"}, ""},
      {R"({"sid": [3]})", {"3"}, ""},
      {R"({"sid": []})", {}, "all"},
      {R"({"sid": "3"})", {}, R"(invalid search parameter: "sid" value is not an array)"},
      {R"({"SID": ["4"]})", {"4"}, ""},
      {R"({"disabled": ["TRUE"]})", {"10", "15", "20", "25", "5"}, ""},
      {R"({"disabled": [1]})", {"10", "15", "20", "25", "5"}, ""},
      {R"({"disabled": [true, false]})", {}, "all"},
      {R"({"disabled": ["yes"]})", {}, R"(invalid search parameter: "disabled" value is not true, false, 0 or 1)"},
      {R"({"Disabled": true})", {}, R"(invalid search parameter: "Disabled" value is not an array)"},
      {R"({"global": "evil payload"})", {"7"}, ""},
      {R"({"gid": ["1"]})", {}, "all"},
      {R"({"Action": ["drop"], "sid": ["7", "8"]})", {"7"}, ""},
      {R"({"action": ["DROP"]})", {}, ""},
      {R"({"classtype": ["trojan"], "disabled": ["0"], "srcport": ["any"]})",
       {"1", "11", "13", "17", "19", "21", "23", "3", "9"}, ""},  // the drop rule of SID 7 has no class
      {R"({"global": "%"})", {}, "all"},
      // A message is found as it is shown (its quotes off) and as written.
      {R"({"message": ["EVIL PAYLOAD"]})", {"7"}, ""},
      {R"({"message": ["\"EVIL PAYLOAD\"", "rule 3"]})", {"3", "7"}, ""},
      {R"({"message": ["EVIL"]})", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto r = db_->GetSuricataRules(1, 1, 0, Search(c.search));
    if (!c.error.empty() && c.error != "all") {
      ASSERT_FALSE(r);
      // The error must stay recognisable to callers, and its message must reach them without added
      // context.
      EXPECT_TRUE(r.error().Is(domain::ErrInvalidSearchParam));
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (c.error == "all") {
      EXPECT_EQ(r->Items.size(), 25u);
    } else {
      EXPECT_EQ(SIDs(*r), c.sids);
    }
    EXPECT_EQ(r->TotalRuleCount, 25);
  }
  // The count follows the search; the total does not.
  auto paged = Page(1, 2, Search(R"({"disabled": ["true"]})"));
  // Five rules are disabled, so pages of two give (5 + 1) / 2 = 3 pages.
  EXPECT_EQ(paged.Items.size(), 2u);
  EXPECT_EQ(paged.TotalItemCount, 5);
  EXPECT_EQ(paged.TotalPageCount, 3);
}

TEST_F(SuricataRulesTest, RulesReadBackAsStored) {
  auto page = Page(1, 1, Search(R"({"sid": ["7"]})"));
  ASSERT_EQ(page.Items.size(), 1u);
  // The row ID is taken from a page because the database assigns it.
  auto one = db_->GetSuricataRule(page.Items[0].ID);
  ASSERT_TRUE(one) << one.error().Message();
  // The rule read back holds only its header fields; the options are found in RawOptions.
  EXPECT_EQ(one->Rule.String(), "drop tcp any any -> any any");
  EXPECT_EQ(one->RawOptions, R"((msg:"EVIL PAYLOAD"; sid:7; rev:3;))");
  EXPECT_EQ(one->Message, "EVIL PAYLOAD") << "shown without the quotes of the rule's option";
  EXPECT_EQ(one->Revision, "3");
  EXPECT_EQ(one->Filename, "a.rules");
  EXPECT_FALSE(one->Rule.Disabled);
  auto disabled = Page(1, 1, Search(R"({"sid": ["5"]})"));
  ASSERT_EQ(disabled.Items.size(), 1u);
  EXPECT_TRUE(disabled.Items[0].Rule.Disabled);
  // The '#' comes from the Disabled column, which ScanRule carries over into the rule.
  EXPECT_EQ(disabled.Items[0].Rule.Text(), "#alert tcp $HOME_NET any -> any 80");

  auto missing = db_->GetSuricataRule(100000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sql::ErrNoRows));
  EXPECT_THAT(missing.error().Message(), HasSubstr("scanning suricata rule: "));
}

TEST_F(SuricataRulesTest, ClassTypesAndFileNamesLeaveOutTheEmpty) {
  // Three generated rules get the names to be tested, while the others keep "a.rules" and so also
  // show that a repeated name is listed once.
  Exec("UPDATE SuricataRules SET Filename = '.' WHERE SID = '2'");
  Exec("UPDATE SuricataRules SET Filename = '' WHERE SID = '3'");
  Exec("UPDATE SuricataRules SET Filename = 'c.rules' WHERE SID = '4'");
  EXPECT_THAT(*db_->GetSuricataRulesClassTypes(1), ElementsAre("trojan"));
  EXPECT_THAT(*db_->GetSuricataRulesFilenames(1), ElementsAre("a.rules", "c.rules"));
  auto none = db_->GetSuricataRulesClassTypes(3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SuricataRulesTest, AReplaceIsWholeOrNothing) {
  // The trigger refuses the second rule, after the old set was deleted and SID 12 inserted.
  // Finding 25 rules afterwards shows that both steps were undone.
  Exec(
      "CREATE TRIGGER refuse_rule BEFORE INSERT ON SuricataRules WHEN NEW.SID = '13' "
      "BEGIN SELECT RAISE(ABORT, 'rule refused'); END");
  auto st = db_->ReplaceSuricataRules(1, ParseRules("alert ip any any -> any any (sid:12;)\n"
                                                    "alert ip any any -> any any (sid:13;)\n"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("inserting suricata policy 1 rules: "));
  EXPECT_EQ(Page(1, 0).Items.size(), 25u) << "the previous set stays";

  // An empty list runs no insert, so the trigger does not stand in its way.
  ASSERT_TRUE(db_->ReplaceSuricataRules(1, {}));
  EXPECT_EQ(Page(1, 0).TotalRuleCount, 0);
  EXPECT_EQ(db_->GetSuricataRules(2, 1, 10, {})->TotalRuleCount, 1) << "another policy's rules stay";
}

}  // namespace
}  // namespace tavrin::sensordb::suricata_rules_test
