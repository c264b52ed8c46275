/*
 * Tests both password checks by comparing the exact refusal text, so a changed message or a
 * changed rule order shows up as a failure. Most tests build their own property set and pass it
 * in, switching off the rules they do not examine. The last test instead goes through the shared
 * server settings, and one test looks words up from several threads at once.
 */
#include "security/authz/password.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/webctx/webctx.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::authz {
namespace {

using serversettings::PropertySet;

// The refusal text, or "" when accepted; a refusal must be a 400.
std::string Outcome(const util::Status& st) {
  // Success becomes an empty string, so one table column can hold both outcomes.
  if (st) return "";
  const auto* http = st.error().As<webctx::HTTPError>();
  EXPECT_NE(http, nullptr) << st.error().Message();
  // EXPECT_NE does not end the function, so this return keeps the null pointer from being used
  // below.
  if (http == nullptr) return st.error().Message();
  EXPECT_EQ(http->Code(), 400);
  return http->MessageText();
}

// Only the master switch is changed; the other rules keep their defaults, which the first test
// relies on.
PropertySet Strict() {
  PropertySet s = serversettings::NewPropertySet();
  s.StrictPwEnable.SetValue(true);
  return s;
}

// Most rows break a single rule, so the text names the rule at work. "ÄÖÜäöü" has neither a number
// nor a special character and must report the number, which is checked first.
TEST(ValidatePassword, DefaultRulesInTheirOrder) {
  const PropertySet s = Strict();
  struct Case {
    std::string password, want;
  };
  const Case cases[] = {
      {"Abcdefg1!", ""},
      {"abcdefg1!", "Password must contain both upper and lower case letters"},
      {"ABCDEFG1!", "Password must contain both upper and lower case letters"},
      {"Abcdefgh!", "Password must contain at least one number"},
      {"Abcdefg11", "Password must contain at least one special character"},
      {"Ab1!", "Password must be at least 8 characters long"},
      {"Abcdefg1-", "Password must contain at least one special character"},  // only the twelve count
      {"Abcdefg1.", "Password must contain at least one special character"},
      {"Abcdefg1_", ""},
      // Unicode letters and numbers count; lengths are bytes.
      {"Ärger٣xyz(", ""},
      {"ÄÖÜäöü", "Password must contain at least one number"},                   // 12 bytes, 6 characters
      {"Ab¼defg(", ""},                                                          // a fraction is a number
      {"ǅabcdef1!", "Password must contain both upper and lower case letters"},  // title case is neither
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ValidatePassword(s, c.password)), c.want) << c.password;
}

// The character and dictionary rules are off, so inputs such as "x" can fail on length alone.
TEST(ValidatePassword, LengthRulesAndTheirSwitches) {
  PropertySet s = Strict();
  s.StrictPwUpperAndLower.SetValue(false);
  s.StrictPwDigits.SetValue(false);
  s.StrictPwSpecials.SetValue(false);
  s.StrictPwDictionary.SetValue(false);
  s.StrictPwMinLength.SetValue(0);
  // The minimum's switch is still on here, so it is the value 0 that disables the rule.
  EXPECT_EQ(Outcome(ValidatePassword(s, "x")), "") << "a minimum of 0 disables the rule";
  s.StrictPwMinLength.SetValue(3);
  EXPECT_EQ(Outcome(ValidatePassword(s, "xy")), "Password must be at least 3 characters long");
  // The minimum stays 3 and only the switch changes, so the same "xy" is now accepted.
  s.StrictPwMinLengthEnable.SetValue(false);
  EXPECT_EQ(Outcome(ValidatePassword(s, "xy")), "");
  EXPECT_EQ(Outcome(ValidatePassword(s, std::string(65, 'x'))), "") << "maximum off by default";
  // Only the switch is set; the limit of 64 is the default. The next two checks sit on either side
  // of it, since exactly 64 bytes is still allowed.
  s.StrictPwMaxLengthEnable.SetValue(true);
  EXPECT_EQ(Outcome(ValidatePassword(s, std::string(65, 'x'))), "Password must be no more than 64 characters long");
  EXPECT_EQ(Outcome(ValidatePassword(s, std::string(64, 'x'))), "");
  EXPECT_EQ(Outcome(ValidatePassword(s, "ééééééééééééééééééééééééééééééééé")),  // 33 characters, 66 bytes
            "Password must be no more than 64 characters long");
}

// With the other rules off, the dictionary decides every row. "ÅNGSTRÖM" matches only if letters
// outside ASCII are lower-cased too, and the empty password passes because blank lines never enter
// the word set.
TEST(ValidatePassword, DictionaryMatchesWholeLowerCasedWords) {
  PropertySet s = Strict();
  s.StrictPwMinLengthEnable.SetValue(false);
  s.StrictPwUpperAndLower.SetValue(false);
  s.StrictPwDigits.SetValue(false);
  s.StrictPwSpecials.SetValue(false);
  struct Case {
    std::string password, want;
  };
  const std::string common = "Password must not be a single common word";
  const Case cases[] = {
      {"SUNSHINE", common},     {"Password", common},
      {"DOG'S", common},        {"ÅNGSTRÖM", common},
      {"sunshine1", ""},        {" sunshine", ""},  // not trimmed
      {"sunshinepassword", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ValidatePassword(s, c.password)), c.want) << c.password;
  s.StrictPwDictionary.SetValue(false);
  // The same kind of word that was refused above passes once the rule's own switch is off.
  EXPECT_EQ(Outcome(ValidatePassword(s, "sunshine")), "");
}

// Each thread must find one listed word and miss an unlisted one. A lookup that arrived during
// loading and did not wait could miss "zucchini", leaving the total below 8.
TEST(ValidatePassword, ConcurrentFirstUseSeesTheWholeList) {
  std::vector<std::thread> ts;
  // Atomic because all eight threads may add to it at the same time.
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (IsCommonWord("zucchini") && !IsCommonWord("zucchini7")) ++found;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(found.load(), 8);
}

// A one-letter password passes while strict mode is off. The difference check has its own switch
// and does not look at the master one, so two equal passwords are still refused, with the default
// minimum of 8.
TEST(ValidatePassword, MasterSwitchOffAcceptsEverythingButTheDifferenceCheckStillApplies) {
  PropertySet s = serversettings::NewPropertySet();
  EXPECT_EQ(Outcome(ValidatePassword(s, "a")), "");
  s.StrictPwMinCharDiffEnable.SetValue(true);
  EXPECT_EQ(Outcome(ValidatePasswordCharacterDifference(s, "same", "same")),
            "New password must differ from the old password in at least 8 character positions");
}

// The first two rows pin the boundary: "abc" to "abcdefghijk" changes exactly 8 positions, enough
// for a minimum of 8 but not for 9. "abcd" to "abxd" changes one position, short of 2.
TEST(ValidatePasswordCharacterDifference, CountsChangedAndAddedPositions) {
  PropertySet s = serversettings::NewPropertySet();
  s.StrictPwMinCharDiffEnable.SetValue(true);
  struct Case {
    int64_t minimum;
    std::string old_pw, new_pw;
    bool ok;
  };
  const Case cases[] = {
      {8, "abc", "abcdefghijk", true},  // 8 added positions
      {9, "abc", "abcdefghijk", false}, {1, "secret", "secret", false},
      {1, "", "anything", true},   // no old password to compare with
      {0, "same", "same", true},   // a minimum below 1 disables it
      {3, "abcdef", "abc", true},  // removed positions count too
      {2, "abcd", "abxd", false},
  };
  for (const auto& c : cases) {
    // One property set serves all rows, so the minimum must be set anew before each check.
    s.StrictPwMinCharDiff.SetValue(c.minimum);
    auto st = ValidatePasswordCharacterDifference(s, c.old_pw, c.new_pw);
    EXPECT_EQ(st.has_value(), c.ok) << c.old_pw << " -> " << c.new_pw << " min " << c.minimum;
    if (!c.ok) {
      EXPECT_EQ(Outcome(st), util::Sprintf("New password must differ from the old password in at least %v character "
                                           "positions",
                                           c.minimum));
    }
  }
  // The minimum left by the last row is 2, which equal passwords would not reach, so acceptance
  // here can only come from the switch.
  s.StrictPwMinCharDiffEnable.SetValue(false);
  EXPECT_TRUE(ValidatePasswordCharacterDifference(s, "same", "same").has_value());
}

// Uses the overload without settings, which must see each merge at once. "short" breaks several
// rules, but length is checked first: 5 bytes against 8.
TEST(ValidatePassword, ReadsTheCurrentServerSettings) {
  PropertySet change = serversettings::NewPropertySet();
  change.StrictPwEnable.SetValue(true);
  serversettings::Merge(nullptr, change, false);
  EXPECT_EQ(Outcome(ValidatePassword("short")), "Password must be at least 8 characters long");
  // Besides testing the change back, this turns strict mode off again in the shared settings,
  // which outlive the test within the process.
  change.StrictPwEnable.SetValue(false);
  serversettings::Merge(nullptr, change, false);
  EXPECT_EQ(Outcome(ValidatePassword("short")), "");
}

}  // namespace
}  // namespace tavrin::security::authz
