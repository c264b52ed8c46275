/*
 * Tests how levels, actions and the administrator flag are ranked, converted, decoded and encoded,
 * first through direct calls and at the end inside a record run through the vxjson encoder and
 * decoder. Several tests walk a table of cases and print the input when one fails. LogCapture and
 * SkipSchemaEnforcementScope act for as long as the object lives, so they are declared ahead of
 * the calls they are meant to affect.
 */
#include "security/authz/permission.h"

#include <gtest/gtest.h>

#include "lib/vxjson/enforcement.h"
#include "lib/webctx/webctx.h"
#include "testing/logcapture.h"

namespace tavrin::security::authz {
namespace {

// The table covers both argument orders and unknown texts on one side or on both.
TEST(PermissionLevel, MergeTakesTheHigherLevelFromEitherSide) {
  struct Case {
    PermissionLevel a, b, want;
  };
  const Case cases[] = {
      {"viewer", "downloader", "viewer"},
      {"downloader", "viewer", "viewer"},
      {"admin", "none", "admin"},
      {"rules_editor", "editor", "editor"},
      {"foo", "bar", "none"},
      {"foo", "viewer", "viewer"},
      {"", "", "none"},
      {"Admin", "none", "none"},  // levels are compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Merge(c.b), c.want) << c.a.String() << " + " << c.b.String();
  // The null form hands back even an unknown text, where the method would give "none".
  EXPECT_EQ(Merge(nullptr, PermissionLevel("bar")), PermissionLevel("bar"));
}

// The call changes its receiver: "foo" must read "none" afterwards, and not merely compare as
// lower.
TEST(PermissionLevel, AtLeastNormalisesAnUnknownReceiverToNone) {
  PermissionLevel foo("foo");
  EXPECT_FALSE(foo.IsGreaterThanOrEqualTo("downloader"));
  EXPECT_EQ(foo, LevelNone);

  struct Case {
    PermissionLevel a, b;
    bool want;
  };
  const Case cases[] = {
      {"none", "none", true},     {"none", "foo", true},
      {"viewer", "viewer", true}, {"viewer", "rules_editor", false},
      {"admin", "editor", true},  {"downloader", "none", true},
  };
  // Each case is copied, not bound by const reference, because the comparison is non-const and may
  // rewrite its receiver. The failure message therefore shows the value as it is after the call.
  for (auto c : cases) EXPECT_EQ(c.a.IsGreaterThanOrEqualTo(c.b), c.want) << c.a.String() << " >= " << c.b.String();
  EXPECT_TRUE(IsGreaterThanOrEqualTo(nullptr, LevelAdmin));
}

// "superuser" and the empty text stand for unknown values, which give no sensor access and "none".
// "downloader" is a real level, yet it gets no access class either, while its single-sensor form
// stays as it is.
TEST(PermissionLevel, SensorAccessAndSingleSensorForms) {
  struct Case {
    PermissionLevel level;
    std::string morsk;
    PermissionLevel single;
  };
  const Case cases[] = {
      {"admin", "S", "admin"},
      {"editor", "RW", "admin"},
      {"rules_editor", "RO", "rules_editor"},
      {"viewer", "RO", "viewer"},
      {"downloader", "", "downloader"},
      {"none", "", "none"},
      {"superuser", "", "none"},
      {"", "", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.level.MorskAccessLevel(), c.morsk) << c.level.String();
    EXPECT_EQ(c.level.SingleSensorLevel(), c.single) << c.level.String();
  }
  EXPECT_EQ(ToMorskAccessLevel(nullptr), "");
  EXPECT_EQ(SingleSensorLevel(nullptr), LevelNone);
}

TEST(PermissionLevel, DecodesQuotedNamesInAnyCaseAndTheEmptyForms) {
  struct Case {
    std::string raw;
    PermissionLevel want;
  };
  const Case cases[] = {
      {R"("ADMIN")", "admin"},
      {R"("Editor")", "editor"},
      {R"("rules_editor")", "rules_editor"},
      {R"("viewer")", "viewer"},
      {R"("downloader")", "downloader"},
      {R"("none")", "none"},
      {"null", "none"},
      {"none", "none"},
      {"NONE", "none"},
      {R"("")", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    // Starts from a level other than "none", so the empty forms pass only if the call really
    // overwrites the value.
    PermissionLevel l("viewer");
    ASSERT_TRUE(l.UnmarshalJSON(c.raw)) << c.raw;
    EXPECT_EQ(l, c.want) << c.raw;
  }
}

// Each text fails for its own reason: a name without quotes, a quoted name that is no level, a
// number, and a name with doubled quotes. The level must keep its earlier value after a refusal.
TEST(PermissionLevel, RefusesOtherTextsWithA400NamingTheValue) {
  testing::LogCapture logs;
  for (std::string raw : {"admin", R"("superuser")", "1", R"(""admin"")"}) {
    PermissionLevel l("viewer");
    auto st = l.UnmarshalJSON(raw);
    ASSERT_FALSE(st) << raw;
    const auto* http = st.error().As<webctx::HTTPError>();
    ASSERT_NE(http, nullptr) << raw;
    EXPECT_EQ(http->Code(), 400);
    EXPECT_EQ(l, PermissionLevel("viewer"));
  }
  // The bare and the quoted input end in the same form of message, because the outer quotes are
  // stripped before the text is formatted.
  PermissionLevel l;
  auto st = l.UnmarshalJSON("admin");
  EXPECT_EQ(st.error().As<webctx::HTTPError>()->MessageText(), "invalid permission level: 'admin'");
  PermissionLevel quoted;
  st = quoted.UnmarshalJSON(R"("superuser")");
  EXPECT_EQ(st.error().As<webctx::HTTPError>()->MessageText(), "invalid permission level: 'superuser'");
  EXPECT_FALSE(logs.Matching("ERROR").empty());
  EXPECT_EQ(UnmarshalJSON(static_cast<PermissionLevel*>(nullptr), R"("admin")").error().Message(),
            "nil permission level");
}

TEST(PermissionLevel, ConfigurationReadingKeepsTheFieldAndLogs) {
  testing::LogCapture logs;
  // Lenient reading lasts as long as this object, so it has to exist before the UnmarshalJSON
  // call.
  vxjson::SkipSchemaEnforcementScope lenient;
  PermissionLevel l("editor");
  EXPECT_TRUE(l.UnmarshalJSON(R"("superuser")"));
  EXPECT_EQ(l, LevelEditor);
  // Exactly one line is expected: reporting success to the caller does not silence the error log.
  EXPECT_EQ(logs.Matching("invalid permission level: 'superuser'").size(), 1u);
}

TEST(PermissionLevel, EncodesUnknownTextsAsNoneWithAWarning) {
  testing::LogCapture logs;
  EXPECT_EQ(*PermissionLevel("rules_editor").MarshalJSON(), R"("rules_editor")");
  // Checked between the two encodings, because the next one is expected to log a warning.
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(*PermissionLevel("").MarshalJSON(), R"("none")");
  EXPECT_EQ(logs.Matching("invalid permission level: ''").size(), 1u);
  EXPECT_EQ(MarshalJSON(static_cast<const PermissionLevel*>(nullptr)).error().Message(), "nil permission level");
}

// The empty action is a plain unset value, so encoding it logs nothing. "admin" is a level but not
// an action, so it loses every merge, converts to "none" and is warned about when written.
TEST(Action, MergesConvertsAndEncodes) {
  EXPECT_EQ(Action("viewer").Merge("downloader"), ActionViewer);
  EXPECT_EQ(Action("").Merge("downloader"), ActionDownloader);
  EXPECT_EQ(Action("admin").Merge("x"), ActionNone);
  EXPECT_EQ(Merge(nullptr, Action("x")), Action("x"));

  EXPECT_EQ(Action("editor").PermissionLevel(), LevelEditor);
  EXPECT_EQ(Action("admin").PermissionLevel(), LevelNone);
  EXPECT_EQ(ToPermissionLevel(nullptr), LevelNone);

  testing::LogCapture logs;
  EXPECT_EQ(*Action("").MarshalJSON(), R"("none")");
  EXPECT_EQ(*Action("none").MarshalJSON(), R"("none")");
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(*Action("admin").MarshalJSON(), R"("none")");
  EXPECT_EQ(logs.Matching("invalid action: 'admin'").size(), 1u);
  EXPECT_EQ(MarshalJSON(static_cast<const Action*>(nullptr)).error().Message(), "nil action");
}

// A quoted "admin" is the telling row: it decodes as a level, but an action has to refuse it.
TEST(Action, DecodesItsValuesAndRefusesLevels) {
  testing::LogCapture logs;
  struct Case {
    std::string raw;
    std::optional<Action> want;  // nullopt: refused
  };
  const Case cases[] = {
      {R"("Viewer")", ActionViewer},
      {R"("editor")", ActionEditor},
      {R"("DOWNLOADER")", ActionDownloader},
      {R"("none")", ActionNone},
      {"null", ActionNone},
      {R"("")", ActionNone},
      {"", ActionNone},
      {R"("admin")", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    Action a("editor");
    auto st = a.UnmarshalJSON(c.raw);
    if (!c.want) {
      ASSERT_FALSE(st) << c.raw;
      EXPECT_EQ(st.error().As<webctx::HTTPError>()->Code(), 400);
      // Moves on here because want is empty for a refused row and must not be dereferenced below.
      continue;
    }
    ASSERT_TRUE(st) << c.raw;
    EXPECT_EQ(a, *c.want) << c.raw;
  }
}

TEST(TavrinAdminSetting, ReadsBooleanFormsAndWritesLiterals) {
  testing::LogCapture logs;
  struct Case {
    std::string raw;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"true", true},      {"TRUE", true},  {R"("true")", true}, {"false", false}, {R"("false")", false},
      {"null", false},     {"none", false}, {R"("")", false},    {"", false},      {R"("yes")", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts at the opposite of the expected flag, so a call that leaves the value alone cannot
    // pass: for "true" the start is false, for "null" it is true.
    TavrinAdminSetting s{!c.want.value_or(false)};
    auto st = s.UnmarshalJSON(c.raw);
    if (!c.want) {
      ASSERT_FALSE(st) << c.raw;
      EXPECT_EQ(st.error().As<webctx::HTTPError>()->Code(), 400) << c.raw;
      continue;
    }
    ASSERT_TRUE(st) << c.raw;
    EXPECT_EQ(s.value, *c.want) << c.raw;
  }
  TavrinAdminSetting s;
  EXPECT_EQ(s.UnmarshalJSON(R"("yes")").error().As<webctx::HTTPError>()->MessageText(),
            "invalid tavrin admin setting: 'yes'");
  EXPECT_EQ(*TavrinAdminTrue.MarshalJSON(), "true");
  EXPECT_EQ(*TavrinAdminFalse.MarshalJSON(), "false");
  EXPECT_EQ(MarshalJSON(static_cast<const TavrinAdminSetting*>(nullptr)).error().Message(),
            "nil tavrin admin settings");
}

// The codecs as records use them.
struct Member {
  PermissionLevel Level;
  Action ForNewGroups;
  TavrinAdminSetting Admin;
  DisplayPermissions View;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    // The first three fields have no OmitEmpty, so they are written even when unset. View is
    // inlined, so its keys stand beside the others and not in an object of their own.
    return vxjson::Fields(Field("permission", &Member::Level),
                          Field("permission_for_new_groups", &Member::ForNewGroups),
                          Field("tavrin_admin", &Member::Admin), Field("view", &Member::View, vxjson::Inline));
  }
};

TEST(PermissionRecords, TravelInsideRecords) {
  testing::LogCapture logs;
  Member m;
  m.Level = LevelEditor;
  m.Admin = TavrinAdminTrue;
  // ForNewGroups was never set, and its empty text is written as "none". The three view flags are
  // still null and leave no key.
  EXPECT_EQ(vxjson::MustEncode(m), R"({"permission":"editor","permission_for_new_groups":"none","tavrin_admin":true})"
                                   "\n");
  // A flag set to false must still be written, since only the null state counts as empty.
  // AllowDelete stays null and has no key in the expected text.
  m.View.SetAllowEdit(false);
  m.View.SetAllowRead(true);
  EXPECT_EQ(vxjson::MustEncode(m), R"({"permission":"editor","permission_for_new_groups":"none","tavrin_admin":true,)"
                                   R"("view.allow_edit":false,"view.allow_read":true})"
                                   "\n");

  Member in;
  // The upper-case level and the quoted flag show that a record accepts the same forms as a direct
  // UnmarshalJSON call.
  ASSERT_TRUE(vxjson::Decode(R"({"permission":"VIEWER","tavrin_admin":"true","view.allow_delete":true})", in));
  EXPECT_EQ(in.Level, LevelViewer);
  EXPECT_TRUE(in.Admin.value);
  EXPECT_EQ(in.View.AllowDelete, vxjson::TriBoolTrue);
  EXPECT_EQ(in.View.AllowEdit, vxjson::TriBoolNull);

  // The error has to come through the record decoder with its type intact, so that a caller can
  // still find the HTTP status in it.
  auto bad = vxjson::Decode(R"({"permission":"root"})", in);
  ASSERT_FALSE(bad);
  const auto* http = bad.error().As<webctx::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Code(), 400);
  EXPECT_EQ(http->MessageText(), "invalid permission level: 'root'");
}

}  // namespace
}  // namespace tavrin::security::authz
