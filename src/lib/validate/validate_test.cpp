/*
 * Exercises the struct validator on a small record whose rules cover texts, a number, a list and
 * optionals. Each table case starts from a record that passes, changes it, and compares the exact
 * list of failures, so an extra failure is caught as well as a lacking one. Further tests cover
 * the skip and partial options, bounds counted in characters, colour forms, and the message text.
 */
#include "lib/validate/validate.h"

#include <gtest/gtest.h>

namespace tavrin::validate {
namespace {

struct Record {
  std::string name;
  std::string color;
  int64_t id = 0;
  std::optional<std::string> label;
  std::vector<int64_t> ids;
  std::optional<std::string> note;
  std::string free;  // no rule
  static constexpr auto ValidationRules() {
    // The order of the checks decides which tag is reported, since a member stops at its first
    // failure: an empty name gives "required" and never reaches Min or NotBlank.
    return Rules(Rule("name", &Record::name, Required, Min(1), NotBlank, Max(5)),
                 Rule("color", &Record::color, HexColor), Rule("id", &Record::id, Required),
                 Rule("label", &Record::label, Min(2)), Rule("ids", &Record::ids, Min(1)),
                 Rule("note", &Record::note, IfPresent, NotBlank, Max(3)));
  }
};

// Satisfies every rule, so that a case's change is the only source of failures. The note is left
// absent, which its leading IfPresent allows.
Record Valid() { return Record{.name = "abc", .color = "#a0b", .id = 7, .label = "xy", .ids = {1}}; }

TEST(Validate, EveryRuleOfARecord) {
  struct Case {
    const char* what;
    void (*change)(Record&);
    std::vector<FieldError> want;
  } cases[] = {
      {"all rules hold", [](Record&) {}, {}},
      {"empty name: required, and the member's later checks are not reported", [](Record& r) { r.name.clear(); },
       {{"name", "required"}}},
      {"name of six characters", [](Record& r) { r.name = "abcdef"; }, {{"name", "max=5"}}},
      {"five characters of two bytes each", [](Record& r) { r.name = "\u00e9\u00e9\u00e9\u00e9\u00e9"; }, {}},
      {"zero id", [](Record& r) { r.id = 0; }, {{"id", "required"}}},
      {"absent optional fails its first check", [](Record& r) { r.label.reset(); }, {{"label", "min=2"}}},
      {"present optional is checked as its value", [](Record& r) { r.label = "x"; }, {{"label", "min=2"}}},
      {"empty list", [](Record& r) { r.ids.clear(); }, {{"ids", "min=1"}}},
      {"name of blanks only", [](Record& r) { r.name = " \t\r\n"; }, {{"name", "notblank"}}},
      {"name with blanks around a character", [](Record& r) { r.name = " a "; }, {}},
      {"absent optional led by IfPresent passes", [](Record& r) { r.note.reset(); }, {}},
      {"present optional led by IfPresent is checked", [](Record& r) { r.note = "  "; }, {{"note", "notblank"}}},
      {"present optional over its bound", [](Record& r) { r.note = "abcd"; }, {{"note", "max=3"}}},
      {"colour without #", [](Record& r) { r.color = "a0b"; }, {{"color", "hexcolor"}}},
      {"colour of five digits", [](Record& r) { r.color = "#a0b1c"; }, {{"color", "hexcolor"}}},
      {"several failures, in declaration order",
       [](Record& r) {
         // Cleared in another order than the rules are declared, to show that the result follows
         // ValidationRules and not the order of the changes.
         r.ids.clear();
         r.name.clear();
         // The color has no Required check; the empty text fails HexColor itself, which needs "#"
         // and digits.
         r.color = "";
       },
       {{"name", "required"}, {"color", "hexcolor"}, {"ids", "min=1"}}},
  };
  for (const auto& tc : cases) {
    Record r = Valid();
    tc.change(r);
    EXPECT_EQ(Failures(r), tc.want) << tc.what;
    auto st = Struct(r);
    // Struct must agree with Failures: its status is true exactly when the list is empty, and
    // otherwise its error carries the same list as payload and its description as message.
    EXPECT_EQ(static_cast<bool>(st), tc.want.empty()) << tc.what;
    if (!st) {
      const auto* payload = st.error().As<FieldErrors>();
      // Stops the test here, because the next line dereferences the payload.
      ASSERT_NE(payload, nullptr) << tc.what;
      EXPECT_EQ(payload->errors, tc.want) << tc.what;
      EXPECT_EQ(st.error().Message(), Describe(tc.want)) << tc.what;
    }
  }
}

TEST(Validate, Options) {
  struct Case {
    const char* what;
    void (*change)(Record&);
    Options opts;
    std::vector<FieldError> want;
  } cases[] = {
      {"skipped key: its rules are not checked", [](Record& r) { r.id = 0; }, {.skip = {"id"}}, {}},
      {"skipped key leaves the other rules", [](Record& r) { r.id = 0, r.name = "abcdef"; }, {.skip = {"id"}},
       {{"name", "max=5"}}},
      {"partial: zero values left out pass",
       [](Record& r) {
         // Name, id, label and ids now equal their type's default value, which partial mode lets
         // pass. The color keeps its valid value and is still checked.
         r.name.clear();
         r.id = 0;
         r.label.reset();
         r.ids.clear();
       },
       {.partial = true},
       {}},
      {"partial: what is given is checked in full",
       [](Record& r) {
         // Three blanks are not the zero value, so the checks run: Required and Min(1) pass, then
         // NotBlank fails.
         r.name = "   ";
         // A present optional holding an empty text differs from an absent one, so partial mode
         // does not skip it, and Min(2) measures 0 characters.
         r.label = "";
         // A plain number cannot show whether it was given, so 0 counts as left out here and adds
         // no failure.
         r.id = 0;
       },
       {.partial = true},
       {{"name", "notblank"}, {"label", "min=2"}}},
      {"full: the same zero values fail", [](Record& r) { r.name.clear(), r.label.reset(); }, {},
       {{"name", "required"}, {"label", "min=2"}}},
  };
  for (const auto& tc : cases) {
    Record r = Valid();
    tc.change(r);
    EXPECT_EQ(Failures(r, tc.opts), tc.want) << tc.what;
    EXPECT_EQ(static_cast<bool>(Struct(r, tc.opts)), tc.want.empty()) << tc.what;
  }
}

TEST(Validate, BoundsCountCharacters) {
  struct Named {
    std::string name;
    static constexpr auto ValidationRules() { return Rules(Rule("name", &Named::name, Max(kMaxNameLength))); }
  };
  const std::string two_byte = "\u00e9";
  std::string at_bound;
  // Builds 255 characters in 510 bytes; a bound that counted bytes would refuse it.
  for (int i = 0; i < kMaxNameLength; ++i) at_bound += two_byte;
  EXPECT_TRUE(Failures(Named{at_bound}).empty());
  EXPECT_EQ(Failures(Named{at_bound + "x"}), (std::vector<FieldError>{{"name", "max=255"}}));
  // About two million one-byte characters, far over the bound, still give one ordinary failure.
  EXPECT_EQ(Failures(Named{std::string(2 << 20, 'a')}), (std::vector<FieldError>{{"name", "max=255"}}));
}

TEST(Validate, HexColours) {
  for (const char* ok : {"#fff", "#FFFF", "#a0B1c2", "#a0B1c2d3"}) EXPECT_TRUE(HexColor(ok)) << ok;
  // "#ffff5" and "#12345678a" have 5 and 9 digits, which are no allowed lengths. "# fff" has an
  // allowed length of 4 after the "#", but the blank is not a hexadecimal digit.
  for (const char* bad : {"fff", "#ffff5", "#ggg", "#", "", "#12345678a", "# fff"}) EXPECT_FALSE(HexColor(bad)) << bad;
}

TEST(Validate, MessagesNameTheFields) {
  EXPECT_EQ(Describe({{"name", "required"}, {"color-code", "hexcolor"}}),
            "validation failed: name (required), color-code (hexcolor)");
  struct NoRules {
    int x = 0;
  };
  // A type without ValidationRules does not satisfy HasRules, so no check runs and the status is a
  // success.
  EXPECT_TRUE(Struct(NoRules{}));
}

}  // namespace
}  // namespace tavrin::validate
