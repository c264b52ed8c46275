/*
 * Pins the fill and the checks down to exact message texts, so a changed wording or order of
 * messages fails here. Small builders put forms together in a line, and Check turns the outcome
 * into text, with "" for success. Cases run either through the whole of ValidateConnectorInput or
 * through a single step such as applyValidators or evalConditions. Several tests also read the
 * answers after the call, because filling and header conversion change them in place.
 */
#include "connectors/ui/validation/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"

namespace tavrin::connectors::ui::validation {
namespace {

using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

// Without dflt the field keeps its default-constructed DefaultValue, which the fill reads as no
// default at all.
models::UIDynamicField F(std::string name, bool required = false,
                         std::vector<models::UIDynamicValidator> validators = {},
                         std::optional<models::UIDefaultValue> dflt = std::nullopt) {
  models::UIDynamicField f;
  f.FieldName = std::move(name);
  f.Label = f.FieldName;
  f.Required = required;
  f.Validators = std::move(validators);
  if (dflt) f.DefaultValue = *dflt;
  return f;
}

// A set built without conditions takes part in every run.
models::UIDynamicFieldSet Set(std::vector<models::UIDynamicField> fields,
                              std::vector<models::UIDynamicCondition> conditions = {}) {
  models::UIDynamicFieldSet s;
  s.Fields = std::move(fields);
  s.Conditions = std::move(conditions);
  return s;
}

// The expected value is typed as a string throughout, because evalConditions reads its text and
// not its type. nullopt suits operators that compare with nothing, such as EXISTS.
models::UIDynamicCondition Cond(std::string field, std::string op, std::optional<std::string> expected) {
  return {std::move(field), models::UIDynamicConditionOperator(op),
          models::UIDefaultValue{models::valuetypes::String, std::move(expected)}};
}

// Takes the answers by reference so that a test can look at what the call stored in them.
std::string Check(models::JSON& answers, const models::AppConnector& c) {
  auto st = ValidateConnectorInput(answers, c);
  return st ? "" : st.error().Message();
}

TEST(Validate, RequiredFieldsAndGroupOrder) {
  models::AppConnector c;
  c.Config = {Set({F("url", true)})};
  models::JSON answers = models::JSON::New();
  EXPECT_EQ(Check(answers, c), "url is required");

  // The same field name in two groups is judged once in each, so the message appears twice,
  // Config's before Auth's.
  c.Auth = {Set({F("url", true), F("token", true)})};
  answers = models::JSON::New();
  EXPECT_EQ(Check(answers, c), "url is required; url is required; token is required");

  // Null, empty text, empty list and empty object are empty; zero and false are not.
  for (JSONValue v : {JSONValue(), JSONValue(""), JSONValue(JSONArray::New()), JSONValue(JSONObject::New())}) {
    // The token's 0 counts as an answer, which leaves just the two url messages.
    answers = models::JSON{{"url", v}, {"token", 0}};
    EXPECT_EQ(Check(answers, c), "url is required; url is required") << vxjson::MustEncode(v);
  }
  answers = models::JSON{{"url", false}, {"token", 0}};
  EXPECT_EQ(Check(answers, c), "");
}

TEST(Validate, DefaultsAreFilledAsValues) {
  models::AppConnector c;
  // Several fields test one rule each: "bad" is an INT whose text is no integer, "b" shows that
  // "True" is not true, "none" has a type but no text, and "refused" has a default of 30 outside
  // its own range of 1 to 10.
  c.Config = {Set({F("n", false, {}, models::NewUIDefaultValue("INT", "30")),
                   F("bad", false, {}, models::NewUIDefaultValue("INT", "x")),
                   F("b", false, {}, models::NewUIDefaultValue("BOOL", "True")),
                   F("s", false, {}, models::NewUIDefaultValue("STRING", "v")),
                   F("list", false, {}, models::NewUIDefaultValue("ARRAY_STRING", "[]")),
                   F("ints", false, {}, models::NewUIDefaultValue("ARRAY_INT", "[1,2]")),
                   F("obj", false, {}, models::NewUIDefaultValue("JSON", "{}")),
                   F("none", false, {}, models::NewUIDefaultValue("STRING")),
                   F("kept", false, {}, models::NewUIDefaultValue("STRING", "default")),
                   F("refused", true, {models::UIRangeValidator{"", 1, 10}}, models::NewUIDefaultValue("INT", "30"))})};
  // An explicit null is an answer, so the text "default" must not replace it.
  models::JSON answers = models::JSON{{"kept", JSONValue()}};
  EXPECT_EQ(Check(answers, c), "refused is required");
  // Keys come out sorted, not in form order, and the encoder ends with a newline. "none" and
  // "refused" are missing because nothing was stored for them.
  EXPECT_EQ(vxjson::MustEncode(JSONValue(answers)),
            R"({"b":false,"bad":"x","ints":[1,2],"kept":null,"list":[],"n":30,"obj":{},"s":"v"})"
            "\n");
  // The encoded text does not tell the number kinds apart; this shows that the default was stored
  // as an integer.
  EXPECT_EQ(*answers.Get("n").int64_if(), 30);
}

// A null answer blocks the default of 443 and is then judged twice: Required sees an empty value,
// and the range validator fails to read its display text "<nil>" as an integer.
TEST(Validate, NullIsKeptAndJudged) {
  models::AppConnector c;
  c.Config = {Set(
      {F("port", true, {models::UIRangeValidator{"bad port", 1, 65535}}, models::NewUIDefaultValue("INT", "443"))})};
  models::JSON answers = models::JSON{{"port", JSONValue()}};
  EXPECT_EQ(Check(answers, c),
            "port is required; invalid integer for port: value '<nil>' with error: strconv.ParseInt: parsing "
            "\"<nil>\": invalid syntax");
  EXPECT_TRUE(answers.Get("port").IsNull());
}

TEST(Validate, RangeValidatorReadsTheDisplayText) {
  struct Case {
    JSONValue value;
    std::string want;
  };
  // The first two values both display as "5" and pass. The Number 1000000 goes through a double
  // and displays as "1e+06", so it fails as no integer before the range is looked at.
  const Case cases[] = {
      {JSONValue(5.0), ""},
      {JSONValue::Number("5"), ""},
      {JSONValue(int64_t{11}), "retries: value 11 is out of range [0, 10]"},
      {JSONValue(5.5),
       "invalid integer for r: value '5.5' with error: strconv.ParseInt: parsing \"5.5\": invalid syntax"},
      {JSONValue::Number("1000000"),
       "invalid integer for r: value '1e+06' with error: strconv.ParseInt: parsing \"1e+06\": invalid syntax"},
      {JSONValue(JSONArray{1}),
       "invalid integer for r: value '[1]' with error: strconv.ParseInt: parsing \"[1]\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = applyValidators("r", c.value, {models::UIRangeValidator{"retries", 0, 10}});
    // One range validator gives at most one message, so comparing the first is enough.
    EXPECT_EQ(got.empty() ? "" : got[0], c.want) << vxjson::MustEncode(c.value);
  }
  // An empty validator message falls back to the general one with the field's name. The value -1
  // also covers the lower bound, where 11 above covers the upper.
  EXPECT_EQ(applyValidators("r", JSONValue(int64_t{-1}), {models::UIRangeValidator{"", 0, 10}}).at(0),
            "validation failed for r: value -1 is out of range [0, 10]");
}

TEST(Validate, RegexValidatorPerElement) {
  // "ab" holds a b and the other two elements do not, so the labels expected below begin at index
  // 1.
  JSONValue three(JSONArray{"ab", "xx", "yy"});
  // A pattern that does not compile is reported once for the field, not once for each of the three
  // elements.
  EXPECT_THAT(applyValidators("scopes", three, {models::UIRegexValidator{"m", "("}}),
              ::testing::ElementsAre("invalid regex pattern '(' for scopes"));
  EXPECT_THAT(applyValidators("scopes", three, {models::UIRegexValidator{"must hold b", "b"}}),
              ::testing::ElementsAre("scopes[1]: must hold b", "scopes[2]: must hold b"));
  EXPECT_TRUE(applyValidators("s", JSONValue("xaby"), {models::UIRegexValidator{"m", "ab"}}).empty());  // not anchored
}

TEST(Validate, URLValidatorRules) {
  // Every validator carries the message "M", so a bare "M" is easy to tell from the longer texts
  // that name the rule.
  models::UIURLValidator http{.Message = "M", .Protocols = {"http", "https"}};
  models::UIURLValidator no_slash{.Message = "M", .TrailingSlash = false};
  models::UIURLValidator ext{.Message = "M", .FileExtensions = {".tar.gz", "zip"}};
  // This validator and the next differ only in RequireTLD, which moves the label that is compared:
  // github.com is judged on "github" with it and on "com" without it.
  models::UIURLValidator sld_tld{.Message = "M", .RequireTLD = true, .AllowedSLDs = {"github"}};
  models::UIURLValidator sld{.Message = "M", .AllowedSLDs = {"github"}};
  models::UIURLValidator tlds{.Message = "M", .AllowedTLDs = {"com", "ORG"}};
  models::UIURLValidator need_tld{.Message = "M", .RequireTLD = true};
  struct Case {
    models::UIURLValidator v;
    std::string url;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {http, "ftp://host/x", {"ftp is not an accepted protocol [http https] - M"}},
      {http, "HTTPS://host/x", {}},
      {http, "no scheme", {"M"}},
      {http, "http://host/%zz", {"M"}},
      {models::UIURLValidator{.Message = "M", .Protocols = {"https"}, .TrailingSlash = true},
       "ftp://h/x",
       {"ftp is not an accepted protocol [https] - M", "M"}},
      {no_slash, "https://h/", {"M"}},
      {no_slash, "https://h", {}},
      {ext, "https://h/A.TAR.GZ", {}},
      {ext, "https://h/a.zip?x=.exe", {}},
      {ext, "https://h/a.tar.bz2", {"file extension \".bz2\" is not an accepted extension [.tar.gz zip] - M"}},
      {ext, "https://h/readme", {"file extension \"no extension\" is not an accepted extension [.tar.gz zip] - M"}},
      {sld_tld, "https://api.github.com/x", {}},
      {sld_tld, "https://github/x", {"M", "insufficient hostname parts to extract SLD, expected one of [github] - M"}},
      {sld, "https://github.com/x", {"SLD \"com\" is not an accepted SLD [github] - M"}},
      {sld, "https://github/x", {}},
      {tlds, "https://a.org", {}},
      {tlds, "https://a.net", {"TLD \"net\" is not an accepted TLD [com ORG] - M"}},
      {tlds, "https://localhost", {"no TLD found, expected one of [com ORG] - M"}},
      {tlds, "https://a.com.", {"TLD \"\" is not an accepted TLD [com ORG] - M"}},
      {need_tld, "https://intranet:8080/", {"M"}},
      {need_tld, "https://10.0.0.1/", {}},
      {need_tld, "https://[fe80::1]:443/", {"M"}},
      {models::UIURLValidator{.Message = "M", .AllowedTLDs = {"1"}}, "https://[::ffff:10.0.0.1]:8443/", {}},
  };
  for (const auto& c : cases) {
    // Compares the whole list of messages, so an unexpected extra one fails as well.
    EXPECT_EQ(applyValidators("u", JSONValue(c.url), {c.v}), c.want) << c.url;
  }
}

TEST(Conditions, OperatorsDecideWhetherASetTakesPart) {
  // "big" is there to separate the two ways of comparing: EQ compares texts and sees "1e+06",
  // whereas GTE parses both sides and finds them equal. "z" is present but null, unlike "missing",
  // which has no entry.
  const models::JSON answers{
      {"on", true}, {"n", 10.5}, {"big", JSONValue::Number("1000000")}, {"s", "abc"}, {"z", JSONValue()}};
  struct Case {
    std::vector<models::UIDynamicCondition> conds;
    bool want;
  };
  // In the row that begins with EXISTS, the first condition settles the list, so the failing EQ
  // after it is not reached. The last row shows that an unknown operator does not keep a set out.
  const std::vector<Case> cases = {
      {{}, true},
      {{Cond("on", "EQ", "true")}, true},
      {{Cond("missing", "EQ", "false")}, true},
      {{Cond("missing", "EQ", "true")}, false},
      {{Cond("s", "NEQ", "abc")}, false},
      {{Cond("s", "NEQ", "x")}, true},
      {{Cond("missing", "NEQ", "false")}, false},
      {{Cond("missing", "NEQ", "true")}, true},
      {{Cond("n", "GT", "10")}, true},
      {{Cond("s", "GT", "10")}, false},
      {{Cond("n", "GT", "NaN")}, false},
      {{Cond("big", "GTE", "1000000")}, true},
      {{Cond("big", "EQ", "1000000")}, false},
      {{Cond("big", "EQ", "1e+06")}, true},
      {{Cond("n", "LT", "11"), Cond("n", "LTE", "10.5")}, true},
      {{Cond("missing", "LT", "11")}, false},
      {{Cond("on", "EXISTS", std::nullopt), Cond("s", "EQ", "nope")}, true},
      {{Cond("missing", "NEXISTS", std::nullopt)}, true},
      {{Cond("z", "NULL", std::nullopt)}, true},
      {{Cond("missing", "NULL", std::nullopt)}, false},
      {{Cond("s", "NNULL", std::nullopt)}, true},
      {{Cond("z", "NNULL", std::nullopt)}, false},
      {{Cond("s", "MATCHES", "zzz")}, true},
  };
  // The rows have no names, so the index is printed to tell which one failed.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(evalConditions(cases[i].conds, answers), cases[i].want) << i;

  // Only the sets that take part are filled and judged, hidden fields included.
  models::AppConnector c;
  // Being hidden does not excuse a field: a required one without an answer is still reported.
  models::UIDynamicField hidden = F("secret", true);
  hidden.Hidden = true;
  // The first set fills mode with "basic", which admits the second set in the same run. The third
  // waits for "token" and stays out, so "other" is not demanded.
  c.Config = {Set({F("mode", false, {}, models::NewUIDefaultValue("STRING", "basic"))}),
              Set({hidden}, {Cond("mode", "EQ", "basic")}), Set({F("other", true)}, {Cond("mode", "EQ", "token")})};
  models::JSON a = models::JSON::New();
  EXPECT_EQ(Check(a, c), "secret is required");
}

TEST(Headers, ChecksAndTheOneShape) {
  models::AppConnector c;
  // The default is an object, while the checks expect a list, so this form needs the conversion
  // between the two passes.
  c.Client = {Set({F("headers", false, {}, models::NewUIDefaultValue("JSON", "{}"))})};
  struct Case {
    std::string json;
    std::string want_error;
    std::string want_stored;
  };
  // An empty want_stored means that the stored form is not compared. The name and value spelling
  // is converted to key and values before it is checked, whereas [7] cannot be read as headers and
  // stays as it came.
  const Case cases[] = {
      {"", "", "[]"},  // the default "{}" becomes no headers in the client's form
      {R"({"X-A":"1"})", "", R"([{"encrypt":false,"key":"X-A","values":["1"]}])"},
      {R"([{"name":"","value":"v"}])", "header headers is missing a name or has an empty name",
       R"([{"encrypt":false,"key":"","values":["v"]}])"},
      {R"([{"key":"X","values":[]}])", "header headers is missing a value or has an empty value", ""},
      {R"([{"name":"","value":""}])",
       "header headers is missing a name or has an empty name; header headers is missing a value or has an empty value",
       ""},
      {R"([7])", "invalid header format in headers", "[7]"},
      {"[]", "", "[]"},
  };
  for (const auto& tc : cases) {
    models::JSON answers = models::JSON::New();
    // An empty json stands for no answer at all, which lets the default apply.
    if (!tc.json.empty()) answers.Set("headers", vxjson::Parse(tc.json).value());
    EXPECT_EQ(Check(answers, c), tc.want_error) << tc.json;
    if (!tc.want_stored.empty()) {
      auto stored = vxjson::MustEncode(answers.Get("headers"));
      EXPECT_EQ(stored, tc.want_stored + "\n") << tc.json;
    }
    // Whatever was stored reads back into the client settings.
    if (tc.want_error.empty()) {
      // Reading back is asked only of accepted answers; a refused one may keep a shape that the
      // settings cannot hold.
      models::ClientConfigInput cc;
      EXPECT_TRUE(vxjson::FromJSON(JSONValue(answers), cc)) << tc.json;
    }
  }
}

}  // namespace
}  // namespace tavrin::connectors::ui::validation
