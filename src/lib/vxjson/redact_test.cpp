/*
 * Checks the redaction registry through its public functions: which keys count as secret, what
 * filtered bodies and debug texts look like, and how names are added, loaded and dumped. The
 * registry and the development mode are shared by the whole process, so the fixture resets the
 * registry around each test and switches the mode off afterwards. Bodies are written as JSON text,
 * parsed by Obj and compared again as text.
 */
#include "lib/vxjson/redact.h"

#include <gtest/gtest.h>

#include "lib/globals/devmode.h"
#include "lib/vxjson/codec.h"

namespace tavrin::vxjson {
namespace {

// A text that does not parse is reported as a failure and gives an empty object, so the calling
// test goes on without dereferencing a missing value.
JSONObject Obj(std::string_view json) {
  auto v = Parse(json);
  EXPECT_TRUE(v) << json;
  return v && v->object_if() ? *v->object_if() : JSONObject();
}

// The encoded text ends in a newline, which is why the comparison below appends one to the wanted
// text.
std::string Text(const JSONObject& o) { return MustEncode(JSONValue(o)); }

class Redaction : public ::testing::Test {
 protected:
  // Also resets before the test, in case something outside this fixture registered names earlier
  // in the process.
  void SetUp() override { ResetSplatPasswordsForTest(); }
  void TearDown() override {
    ResetSplatPasswordsForTest();
    globals::SetDevMode(false);
  }
};

TEST_F(Redaction, FilterBodyObjReplacesSecretsAtAnyDepth) {
  struct Case {
    const char* body;
    // Keys are in byte order, not in the order of the body: "Password" comes before "nested"
    // because capitals sort before small letters.
    const char* want;
  } cases[] = {
      {R"({"user":"a","Password":"x","nested":{"passcode":"y","n":1}})",
       R"({"Password":"**REDACTED**","nested":{"n":1,"passcode":"**REDACTED**"},"user":"a"})"},
      // Whatever the kind of the secret value, it becomes the text.
      {R"({"password":{"a":1},"auth_token":7,"webhook_url":null,"passcode_2fa":[1,2]})",
       R"({"auth_token":"**REDACTED**","passcode_2fa":"**REDACTED**","password":"**REDACTED**","webhook_url":"**REDACTED**"})"},
      // Objects inside lists, also inside lists of lists.
      {R"({"list":[{"password":"x","k":"v"},[{"cur_password":"y"}],3]})",
       R"({"list":[{"k":"v","password":"**REDACTED**"},[{"cur_password":"**REDACTED**"}],3]})"},
      {R"({"AUTH_USERNAME":"bob","slack_notification_webhook_url":"https://x"})",
       R"({"AUTH_USERNAME":"**REDACTED**","slack_notification_webhook_url":"**REDACTED**"})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    JSONObject body = Obj(c.body);
    // Encoded before filtering, to show afterwards that the filter worked on a copy.
    const std::string before = Text(body);
    EXPECT_EQ(Text(FilterBodyObj(body)), std::string(c.want) + "\n") << c.body;
    EXPECT_EQ(Text(body), before) << "the body itself is left alone";
  }
}

TEST_F(Redaction, RegisteredNamesAndPatternsIgnoreLetterCase) {
  // The "*" may stand for text with dots in it, but not for a "/", as the cases below show.
  ASSERT_TRUE(AddSplatPassword("bro.exporters.*.password"));
  ASSERT_TRUE(AddSplatPassword("Db.Secret"));  // stored lower-cased
  ASSERT_TRUE(AddSplatPassword("API.*.TOKEN"));
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {
      {"bro.exporters.kafka.password", true},
      {"BRO.EXPORTERS.KAFKA.PASSWORD", true},
      {"bro.exporters.kafka/x.password", false},  // "*" stops at "/"
      {"bro.exporters.kafka.user", false},
      {"db.secret", true},
      {"DB.SECRET", true},
      {"api.v1.token", true},
      {"password", true},
      {"passwords", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSecretKey(c.key), c.secret) << c.key;
    JSONObject body{{c.key, "clear-text-value"}};
    const std::string filtered = Text(FilterBodyObj(body));
    const std::string splat = Splat(body, "cfg");
    // Compared with the flag in both directions: a secret must be gone, and a value that is not
    // secret must still be there.
    EXPECT_EQ(filtered.find("clear-text-value") == std::string::npos, c.secret) << c.key << " " << filtered;
    EXPECT_EQ(splat.find("clear-text-value") == std::string::npos, c.secret) << c.key << " " << splat;
  }
  // splatFilter is the registry alone, on a lower-cased key.
  EXPECT_TRUE(splatFilter("db.secret"));
  // This name is secret through the fixed list, which splatFilter does not consult.
  EXPECT_FALSE(splatFilter("password"));
}

TEST_F(Redaction, SplatOfObject) {
  ASSERT_TRUE(AddSplatPassword("db.password"));
  EXPECT_EQ(Splat(JSONObject{{"b", int64_t{2}}, {"db.password", "s3cret"}}, "cfg"),
            "JSONObject cfg: {b: 2, db.password: **REDACTED**}");
  // The number 5 is hidden like a text, and the note tells that the value was of another kind.
  EXPECT_EQ(Splat(JSONObject{{"db.password", int64_t{5}}}, "cfg"),
            "JSONObject cfg: {db.password: **REDACTED** (password NOT a string)}");
  // The built-in names are secret here too, and nested secrets are hidden.
  const std::string s = Splat(
      Obj(R"({"password":"p1","auth_token":"t1","webhook_url":"https://hook","n":{"passcode":"p2","k":1}})"), "x");
  // Searches for the clear values instead of comparing the whole text, so the check does not
  // depend on how nested values are laid out.
  for (const char* clear : {"p1", "t1", "https://hook", "p2"}) EXPECT_EQ(s.find(clear), std::string::npos) << s;
  EXPECT_NE(s.find("auth_token: **REDACTED**"), std::string::npos) << s;
  // Nested entries are rendered by the formatter without a space after the colon, unlike the "b:
  // 2" of the top level.
  EXPECT_NE(s.find("k:1"), std::string::npos) << s;

  globals::SetDevMode(true);
  EXPECT_EQ(Splat(JSONObject{{"b", int64_t{2}}, {"db.password", "s3cret"}}, "cfg"),
            "JSONObject cfg - 2:\n - b: 2\n - db.password: **REDACTED**\n");
}

TEST_F(Redaction, SplatOfBoolMap) {
  // Given out of order on purpose; the rendering below lists a before b.
  BoolMap set{{"b", false}, {"a", true}};
  EXPECT_EQ(Splat(set, "s"), "BoolMap s: {a: true, b: false}");
  globals::SetDevMode(true);
  EXPECT_EQ(Splat(set, "s"), "BoolMap s - 2 :\n - a: true\n - b: false");
}

TEST_F(Redaction, AddSplatPassword) {
  EXPECT_TRUE(AddSplatPassword("token"));
  EXPECT_FALSE(AddSplatPassword("token"));
  // Lower-cased before the lookup, so this is the same name as "token".
  EXPECT_FALSE(AddSplatPassword("TOKEN"));
  EXPECT_TRUE(AddSplatPassword("a.*"));
  EXPECT_FALSE(AddSplatPassword("a.*"));
  // Holds a "*" and so is a pattern, but its bracket is never closed. The next one ends in a
  // single backslash with nothing after it to escape.
  EXPECT_FALSE(AddSplatPassword("*[a"));
  EXPECT_FALSE(AddSplatPassword("x?\\"));
  // Without "*" or "?" a name is no pattern, brackets or not.
  EXPECT_TRUE(AddSplatPassword("[b"));
  EXPECT_TRUE(IsSecretKey("[b"));
  // Names and patterns come out in one object sorted by byte, where "[" precedes the small
  // letters.
  EXPECT_EQ(*DumpPasswordsAsJSON(), R"({"[b":true,"a.*":true,"token":true})");
}

TEST_F(Redaction, LoadAndDump) {
  EXPECT_EQ(*DumpPasswordsAsJSON(), "{}");
  ASSERT_TRUE(LoadPasswordsFromJSON(R"({"a.*": true, "b": false})"));
  EXPECT_TRUE(IsSecretKey("b")) << "presence counts, not the boolean";
  EXPECT_TRUE(IsSecretKey("a.x"));
  EXPECT_EQ(*DumpPasswordsAsJSON(), R"({"a.*":true,"b":false})");
  // Loading adds; names in capitals are lower-cased.
  ASSERT_TRUE(LoadPasswordsFromJSON(R"({"C.Key": true, "b": true})"));
  // The second load turned b from false to true and left the pattern of the first load in place.
  EXPECT_EQ(*DumpPasswordsAsJSON(), R"({"a.*":true,"b":true,"c.key":true})");
  EXPECT_TRUE(IsSecretKey("C.KEY"));
}

TEST_F(Redaction, LoadRefusesBadTextAndAddsNothing) {
  // In turn: a wrong value after a good one, a document that is no object, broken syntax, and a
  // number where a boolean belongs.
  for (const char* bad : {R"({"x": true, "y": "yes"})", "[1]", "{", R"({"x": 1})"}) {
    auto st = LoadPasswordsFromJSON(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Message().starts_with("Failed to Unmarshal splat passwords: ")) << st.error().Message();
    // Nothing is reset between rounds, so an entry left behind by one text would show here.
    EXPECT_EQ(*DumpPasswordsAsJSON(), "{}") << bad;
  }
}

}  // namespace
}  // namespace tavrin::vxjson
