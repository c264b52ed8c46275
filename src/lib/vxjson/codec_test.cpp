/*
 * Pins the exact bytes, error texts and error payloads of the JSON writer, the reader, the text
 * form and the column form. Most tests walk a table of cases: a value goes through Enc and is
 * compared with literal text, or a text goes through a reader and is compared with a built value,
 * often being written again to close the circle. ASSERT checks stand before a result or payload is
 * dereferenced, since they end the test at once, while EXPECT checks let the remaining cases run.
 * Log lines are observed through a sink that LogCapture installs for its own lifetime. The closing
 * test compares two routes to the same bytes, records written directly and records turned into a
 * value first.
 */
#include "lib/vxjson/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <sstream>

#include "lib/logctl/logger.h"
#include "lib/vxjson/record.h"

namespace tavrin::vxjson {
namespace {

// Collects the log lines written during a test.
class LogCapture {
 public:
  // The lambda captures nothing and gets the object back through the second argument, so this
  // object must stay at its address until the destructor has run.
  LogCapture() {
    logctl::SetSink([](std::string_view line, void* self) { static_cast<LogCapture*>(self)->text_ += line; }, this);
  }
  // Takes the sink away before text_ is destroyed; a later log line would otherwise be appended
  // through a dangling pointer.
  ~LogCapture() { logctl::ResetSink(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Encodes and reports a failure with its message. The "" returned then also fails the caller's
// comparison, because an encoded text here has at least a value and its newline.
std::string Enc(const JSONValue& v, bool pretty = false) {
  auto r = Encode(v, pretty);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

TEST(Encode, SortsKeysKeepsNumberTextAndDoesNotEscapeHtml) {
  JSONObject o;
  o.Set("b", JSONValue::Number("1.50"));
  o.Set("a", "<b>&</b>");
  o.Set("c", JSONArray{true, nullptr, JSONValue::Number("12345678901234567890123")});
  EXPECT_EQ(Enc(o), "{\"a\":\"<b>&</b>\",\"b\":1.50,\"c\":[true,null,12345678901234567890123]}\n");
}

// Empty containers stay on one line as {} and [], even in the pretty form, and the newline after
// the closing brace remains.
TEST(Encode, PrettyFormIndentsByTwoSpaces) {
  JSONObject inner{{"x", int64_t{1}}};
  JSONObject o{{"b", JSONArray{1, 2}}, {"a", inner}, {"e", JSONObject::New()}, {"f", JSONArray::New()}};
  EXPECT_EQ(Enc(o, true),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": 1\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}\n");
}

TEST(Encode, ScalarsAndEscapes) {
  struct Case {
    JSONValue v;
    std::string want;
  };
  const Case cases[] = {
      {JSONValue(), "null\n"},
      {JSONObject(), "null\n"},  // absent object
      {JSONArray(), "null\n"},
      {JSONValue(-5), "-5\n"},
      {JSONValue(1.5), "1.5\n"},
      {JSONValue(1e21), "1e+21\n"},
      {JSONValue(1e-7), "1e-7\n"},
      {JSONValue(0.1), "0.1\n"},
      {JSONValue::Number(""), "0\n"},
      {JSONValue("q\"\\\n\t\x01\x7f"), "\"q\\\"\\\\\\n\\t\\u0001\x7f\"\n"},
      {JSONValue("caf\xc3\xa9 \xe2\x80\xa8"), "\"caf\xc3\xa9 \\u2028\"\n"},
      {JSONValue("bad\xff"), "\"bad\\ufffd\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.v), c.want);
}

TEST(Encode, EscapingVariantEscapesHtml) {
  EncodeOptions opts;
  opts.escape_html = true;
  opts.trailing_newline = false;
  EXPECT_EQ(Encode(JSONValue("<a&b>"), opts).value(), "\"\\u003ca\\u0026b\\u003e\"");
}

// The writer steps over plain text several bytes at a time: a byte that
// needs escaping is escaped wherever it stands in a longer text (every
// offset of the word it falls in, and the short tail after the last word).
TEST(Encode, EscapesAtEveryOffsetOfALongText) {
  // Mixes texts that need escaping with ones that are copied, such as 0x7f and the four-byte
  // character; "<" and "&" change sides with the html flag. The NUL is built by count, because a
  // string made from the literal "\0" would be empty.
  const std::string specials[] = {"\"",   "\\",         "\n",         std::string(1, '\0'),
                                  "\x1f", "\x7f",         "\xc3\xa9",   "\xe2\x80\xa8",
                                  "\xff", "\xf0\x9f\x98\x80", "<", "&"};
  for (bool html : {false, true}) {
    for (const auto& special : specials) {
      // The expected escape is taken from the writer itself, with the two quotes cut off: a lone
      // newline gives four characters, of which the middle two, \n, are kept. So this test proves
      // that position does not matter, not that the escape is spelled correctly.
      std::string alone;
      AppendJSONString(alone, special, html);
      const std::string escaped = alone.substr(1, alone.size() - 2);
      // The filler always adds up to 19 bytes, so a one-byte special makes a text of 20. It moves
      // from the first position (at 0) to the last (at 19), with the length unchanged.
      for (size_t at = 0; at <= 19; ++at) {
        std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
        std::string out;
        AppendJSONString(out, text, html);
        // The cast through unsigned char makes a byte such as 0xff print as 255 rather than as a
        // negative number.
        EXPECT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(19 - at, 'b') + "\"")
            << "html " << html << " byte " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at "
            << at;
      }
    }
  }
}

TEST(Encode, RefusesValuesWithoutJSONForm) {
  // The fault sits inside a container in both cases, yet the number in the message is the JSONType
  // of the outer value: 1 for the array, 2 for the object.
  const JSONValue bads[] = {JSONArray{std::nan("")}, JSONObject{{"n", JSONValue::Number("12abc")}}};
  for (const JSONValue& bad : bads) {
    auto r = Encode(bad, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with(bad.IsArray() ? "Failed to serialize object to JSON (1). "
                                                              : "Failed to serialize object to JSON (2). "))
        << r.error().Message();
    EXPECT_THROW(MustEncode(bad), std::exception);
  }
}

TEST(Decode, RoundTripsByteForByte) {
  // These must already be in the writer's own form (sorted keys, its spacing, one final newline),
  // or they could not come back unchanged. 1e-400 is too small for a double and survives only
  // because numbers stay text.
  const std::string docs[] = {
      "{\"a\":{\"b\":[1,2.50,-0.0,1e-400]},\"big\":123456789012345678901234567890,\"s\":\"<x>&\\u0001\\\"\"}\n",
      "{\n  \"a\": [\n    true,\n    false,\n    null\n  ],\n  \"b\": {},\n  \"c\": []\n}\n",
      "[]\n",
      "\"text\"\n",
  };
  for (const auto& doc : docs) {
    // A newline followed by a space occurs only in the indented document; in the compact ones the
    // sole newline is the last byte.
    bool pretty = doc.find("\n ") != std::string::npos;
    auto v = Parse(doc);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(Enc(*v, pretty), doc);
  }
  // The reader refuses exponents beyond the float range.
  EXPECT_FALSE(Parse("[1e400]").has_value());
  // Here the input is not in sorted order, so only the number spellings are kept, including the
  // capital E, while the keys move.
  auto v = Parse("{\"z\":1.50,\"a\":[12345678901234567890,1E3]}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Enc(*v), "{\"a\":[12345678901234567890,1E3],\"z\":1.50}\n");
}

TEST(Decode, KeepsNumbersAsTextAndStopsAfterFirstValue) {
  JSONObject o;
  ASSERT_TRUE(Decode("{\"n\": 1.50}", o));
  ASSERT_NE(o.Find("n"), nullptr);
  EXPECT_EQ(*o.Find("n"), JSONValue::Number("1.50"));

  // Starts absent, so the last check shows that reading {} makes the object present as well as
  // empty.
  JSONObject e;
  EXPECT_TRUE(Decode("{} trailing garbage {", e));
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(e.IsAbsent());

  // The second read goes on from where the first stopped. A reader that buffered ahead and kept
  // the surplus would lose the second object.
  std::istringstream in("{\"a\":1} {\"b\":2}");
  JSONObject first, second;
  ASSERT_TRUE(DecodeFromStream(in, first));
  ASSERT_TRUE(DecodeFromStream(in, second));
  EXPECT_TRUE(first.Contains("a"));
  EXPECT_TRUE(second.Contains("b"));
}

TEST(Decode, ParseWholeRefusesWhatFollowsTheValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  // White space may stand on either side of the value. The text with a NUL is given its length of
  // 4, so that the bytes after the NUL are part of it and must cause the refusal.
  const Case cases[] = {
      {"123", true},           {" \"a\"\n", true},     {"[1, 2] ", true},     {"123abc", false},
      {"1 2", false},          {"{} {", false},        {"\"a\" x", false},    {std::string("1\0 2", 4), false},
      {"abc", false},          {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWhole(c.text).has_value(), c.ok) << c.text;
    // Parse takes the first value and leaves the rest alone.
    if (c.ok) {
      EXPECT_EQ(*ParseWhole(c.text), *Parse(c.text)) << c.text;
    }
  }
}

// Parse keeps bytes that are not UTF-8, which the writer then replaces;
// ParseUTF8 refuses them, in keys and values, raw or escaped, so what it
// reads is written back as it came.
TEST(Decode, ParseUTF8RefusesTextsThatAreNotUTF8) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"caf\xc3\xa9\":[\"\xe2\x82\xac\"]}", true},
      {"[\"\\u00e9\\ud83d\\ude00\\u2028\"]", true},
      {"{\"\x80ontent-Type\":[\"a\"]}", false},  // a continuation byte alone
      {"[\"ok\", \"bad\xff\"]", false},
      {"[\"\xc0\xaf\"]", false},      // overlong "/"
      {"[\"\xed\xa0\x80\"]", false},  // an encoded surrogate
      {"[\"\xe2\x82\"]", false},      // cut short
      {"{\"\\udc00\":1}", false},     // a lone low surrogate, escaped
      // Past U+10FFFF, in a text the byte-wise reader reads again.
      {"[\"" + std::string(40, 'x') + "\\u001e\xf5\x80\x80\x80\"]", false},
  };
  for (const auto& c : cases) {
    // Parse has to accept even the refused texts, which shows that the strict reader's refusal
    // comes from the UTF-8 check and not from broken syntax.
    ASSERT_TRUE(Parse(c.text)) << c.text;
    auto strict = ParseUTF8(c.text);
    ASSERT_EQ(strict.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*strict, *Parse(c.text)) << c.text;
      // What the strict reader accepted survives being written and read again, with no byte
      // replaced on the way.
      EXPECT_EQ(*ParseUTF8(MustEncode(*strict)), *strict) << c.text;
      continue;
    }
    EXPECT_TRUE(strict.error().Message().ends_with(": invalid UTF-8 in string")) << strict.error().Message();
    EXPECT_NE(strict.error().As<SyntaxError>(), nullptr) << c.text;
  }
}

TEST(Decode, RepeatedKeyLastWinsAndTargetKeepsEntries) {
  JSONObject o{{"keep", 1}, {"over", 1}};
  // "over" is 1 in the target, then "x", then "y", and the last stands. "keep" is not in the text
  // and stays.
  ASSERT_TRUE(Decode("{\"over\":\"x\",\"new\":true,\"over\":\"y\"}", o));
  EXPECT_EQ(o, (JSONObject{{"keep", 1}, {"over", "y"}, {"new", true}}));

  ASSERT_TRUE(Decode("null", o));
  EXPECT_TRUE(o.IsAbsent());
}

TEST(Decode, ErrorsNamePosition) {
  struct Case {
    std::string text;
    int64_t offset;
    std::string where;
  };
  const Case cases[] = {
      {"{\"a\":1,}", 7, "line 1, column 8"},
      {"{\n  \"a\" 1\n}", 8, "line 2, column 7"},
      {"", 0, "line 1, column 1"},
      {"[1, 2", 5, "line 1, column 6"},
  };
  for (const auto& c : cases) {
    JSONValue v;
    auto st = Decode(c.text, v);
    ASSERT_FALSE(st.has_value()) << c.text;
    const std::string& msg = st.error().Message();
    EXPECT_TRUE(msg.starts_with("Failed to deserialize object from JSON. invalid JSON at offset ")) << msg;
    EXPECT_NE(msg.find(c.where), std::string::npos) << msg;
    const SyntaxError* se = st.error().As<SyntaxError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->offset, c.offset) << c.text;
  }
}

// Raw control bytes are not JSON. The vectorised string scan of the in-place
// reader used to let 0x1A-0x1F through when they sat past the first aligned
// 16 bytes, so Parse took texts that ParseStream refused.
TEST(Decode, RefusesRawControlBytesInStringsWhereverTheyStand) {
  for (int c = 0x01; c < 0x20; ++c) {
    // The paddings put the byte near the start, around the 8-byte mark, at 16 and far beyond, so
    // that different stretches of a block-wise scan meet it.
    for (size_t pad : {0, 5, 7, 8, 9, 16, 40}) {
      for (bool in_key : {false, true}) {
        std::string inner = std::string(pad, 'x') + static_cast<char>(c) + "y";
        std::string text = in_key ? "{\"" + inner + "\":1}" : "[\"" + inner + "\"]";
        auto parsed = Parse(text);
        ASSERT_FALSE(parsed) << "byte " << c << " pad " << pad << " key " << in_key;
        const SyntaxError* se = parsed.error().As<SyntaxError>();
        ASSERT_NE(se, nullptr);
        // Both forms open with two bytes, a bracket or brace and a quote, so the bad byte is at 2
        // + pad, for example 18 for a padding of 16.
        EXPECT_EQ(se->offset, static_cast<int64_t>(2 + pad)) << "byte " << c << " pad " << pad;
        std::istringstream in(text);
        EXPECT_FALSE(ParseStream(in)) << "byte " << c;
      }
    }
  }
  // Escaped, the same bytes are fine, and come out escaped again.
  auto escaped = Parse("[\"" + std::string(40, 'x') + "\\u001e\\u001a\"]");
  ASSERT_TRUE(escaped) << escaped.error().Message();
  EXPECT_EQ(MustEncode(*escaped), "[\"" + std::string(40, 'x') + "\\u001e\\u001a\"]\n");
}

TEST(Decode, RefusesDeepNestingAndWrongKind) {
  JSONValue v;
  // The brackets are never closed either, but the depth limit must be hit first, so the message
  // names the depth and not the missing end.
  auto st = Decode(std::string(5000, '['), v);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("exceeded max depth"), std::string::npos);

  JSONObject o;
  // The text is valid JSON and fails only against the object target, hence an UnmarshalTypeError
  // in place of a SyntaxError.
  st = Decode("[1]", o);
  ASSERT_FALSE(st.has_value());
  const UnmarshalTypeError* te = st.error().As<UnmarshalTypeError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->got, "array");
}

TEST(TextForm, Stringify) {
  struct Case {
    JSONValue v;
    std::string text;
    JSONType type;
  };
  // Null and the string "NULL" share one text, so the JSONType has to travel with it. 1e21 is
  // spelled out in digits here, where the encoder writes 1e+21.
  const Case cases[] = {
      {JSONValue(), "NULL", TypeNull},
      {JSONValue("NULL"), "NULL", TypeString},
      {JSONArray{1, "a"}, "[1,\"a\"]\n", TypeArray},
      {JSONObject{{"k", JSONValue::Number("1.0")}}, "{\"k\":1.0}\n", TypeObject},
      {JSONValue(0.1), "0.1", TypeNumber},
      {JSONValue(1e21), "1000000000000000000000", TypeNumber},
      {JSONValue(-5), "-5", TypeNumber},
      {JSONValue(true), "true", TypeBoolean},
      {JSONValue::Number("1.50"), "1.50", TypeNumber},
  };
  for (const auto& c : cases) {
    auto r = ValueAsString(c.v);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.text);
    EXPECT_EQ(r->second, c.type) << c.text;
  }
}

TEST(TextForm, StringifyFailureLogsAndRaisesTypeConversion) {
  // Must exist before the call whose log line is checked below.
  LogCapture logs;
  JSONValue bad = JSONArray{std::nan("")};
  auto r = ValueAsString(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(ErrTypeConversion().IsInstance(r.error()));
  EXPECT_TRUE(r.error().Message().starts_with("Invalid type conversion. [NaN] is not a Array.")) << r.error().Message();
  EXPECT_NE(logs.text().find("Invalid json for stringify: "), std::string::npos);
  EXPECT_THROW(MustValueAsString(bad), Exception);
}

TEST(TextForm, Destringify) {
  struct Case {
    JSONType type;
    std::string text;
    // A present JSONValue() means success with null, which is not the same as nullopt.
    std::optional<JSONValue> want;  // nullopt: fails
    std::string detail;             // of the failure
    std::string warning;
  };
  // TypeNull ignores its text, and TypeString keeps "NULL" as a string. TypeInvalid fails without
  // logging, shown by its empty warning.
  const Case cases[] = {
      {TypeBoolean, "True", JSONValue(true), "", ""},
      {TypeBoolean, "0", JSONValue(false), "", ""},
      {TypeBoolean, "yes", std::nullopt, "yes is not a Boolean", "failed to parse bool: yes err: "},
      {TypeNumber, "12.5", JSONValue::Number("12.5"), "", ""},
      {TypeNumber, "12,5", std::nullopt, "12,5 is not a Number", "failed to parse num: 12,5"},
      {TypeObject, "[1]", std::nullopt, "[1] is not a Object", "failed to parse JSON object: [1] err: "},
      {TypeObject, "{\"a\":2}", JSONObject{{"a", JSONValue::Number("2")}}, "", ""},
      {TypeArray, "{", std::nullopt, "{ is not a Array", "failed to parse JSON array: { err: "},
      {TypeNull, "anything", JSONValue(), "", ""},
      {TypeString, "NULL", JSONValue("NULL"), "", ""},
      {TypeInvalid, "t", std::nullopt, "t is not a undefined", ""},
  };
  // The reader that takes the text over answers as the one that copies it.
  for (bool owned : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(owned ? "owned" : "copied");
      // Made anew for each case, so the check for an empty log cannot be upset by a warning from
      // an earlier one.
      LogCapture logs;
      auto r = owned ? ValueFromOwnedString(c.text, c.type) : ValueFromString(c.text, c.type);
      if (c.want) {
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(*r, *c.want) << c.text;
        continue;
      }
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().Message().starts_with("Invalid type conversion. " + c.detail + ".")) << r.error().Message();
      if (c.warning.empty()) {
        EXPECT_EQ(logs.text(), "");
      } else {
        EXPECT_NE(logs.text().find(c.warning), std::string::npos) << logs.text();
      }
    }
}

TEST(TextForm, ObjectKeyForms) {
  JSONObject o{{"n", 5}};
  EXPECT_EQ(o.MustValueAsString("missing"), (std::pair<std::string, JSONType>{"NULL", TypeNull}));
  // Stores a null under the key, which differs from leaving the key out: Contains is true
  // afterwards.
  ASSERT_TRUE(o.ValueFromString("k", "NULL", TypeNull));
  ASSERT_TRUE(o.Contains("k"));
  EXPECT_TRUE(o.Get("k").IsNull());
  EXPECT_FALSE(o.ValueFromString("n", "x", TypeNumber).has_value());
  EXPECT_EQ(o.Get("n"), JSONValue(5));  // unchanged on failure
  EXPECT_THROW(o.MustValueFromString("n", "x", TypeBoolean), Exception);
}

TEST(ColumnForm, ObjectValueAndScan) {
  JSONObject o{{"b", 2}, {"a", JSONArray{1.5, "x"}}};
  auto text = Value(o);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"a\":[1.5,\"x\"],\"b\":2}\n");

  JSONObject back;
  ASSERT_TRUE(Scan(back, ColumnValue(*text)));
  EXPECT_EQ(back, (JSONObject{{"b", JSONValue::Number("2")}, {"a", JSONArray{JSONValue::Number("1.5"), "x"}}}));
  // The numbers come back as numeric text, and Equals still takes "2" and the integer 2 as the
  // same.
  EXPECT_TRUE(back.Equals(o));

  EXPECT_EQ(Value(JSONObject()).value(), "null\n");

  JSONObject s{{"old", 1}};
  ASSERT_TRUE(Scan(s, ColumnValue(std::string())));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.IsAbsent());
  // Puts an entry back so that the NULL scan, too, has something to clear.
  s.Set("old", 1);
  ASSERT_TRUE(Scan(s, ColumnValue()));
  EXPECT_TRUE(s.empty());

  // The bytes spell a valid empty object, so the refusal rests on the column type alone.
  auto st = Scan(s, ColumnValue(std::vector<uint8_t>{'{', '}'}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Incompatible type for JSONObject");
  EXPECT_FALSE(Scan(s, ColumnValue(std::string("{bad"))).has_value());
}

// Records for the value form: members out of key order, an inline record
// whose key repeats one of the outer record's, texts that are not UTF-8.
struct Part {
  std::string name;
  int64_t size = 0;
  // Lists size before name, so writing in declaration order would not give key order.
  static constexpr auto JSONFields() { return vxjson::Fields(Field("size", &Part::size), Field("name", &Part::name)); }
};
struct Whole {
  std::string name;
  Part part;
  std::vector<Part> parts;
  std::map<std::string, double> weights;
  JSONObject extra;
  std::optional<std::string> note;
  // The inlined part adds its size and name after the outer name, so "name" is written twice.
  // "Weights" is declared late but sorts first, as capitals precede small letters in byte order.
  static constexpr auto JSONFields() {
    return vxjson::Fields(Field("name", &Whole::name), Field("part", &Whole::part, Inline),
                          Field("parts", &Whole::parts), Field("Weights", &Whole::weights, OmitEmpty),
                          Field("extra", &Whole::extra), Field("note", &Whole::note, OmitEmpty));
  }
};

// A record map whose keys a codec makes for the call, so that the writer
// must not keep views of them.
struct Numbered {
  int n = 0;
};
// Counts down, so 12 yields keys 12 to 1, while byte order wants 1, 10, 11, 12, 2 and so on. Each
// key string dies at the end of its Key call, before the members are sorted at EndObject.
void EncodeJSON(Writer& w, const Numbered& v) {
  w.BeginObject();
  for (int i = v.n; i > 0; --i) {
    w.Key("key-" + std::to_string(i) + "-made-for-this-call-only");
    w.Int(i);
  }
  w.EndObject();
}
void DecodeJSON(const JSONValue&, Numbered&, DecodeContext&) {}

TEST(Encode, ValueFormWritesWhatTheModelFormOfARecordEncodesTo) {
  Whole full;
  full.name = "z\xffz";
  full.part = {"inner", 3};
  full.parts = {{"b", 2}, {"a\xe2\x80\xa8\x01\"", 1}, {}};
  // The lone byte 0xc3 becomes U+FFFD and then equals the third key. The map yields it first, so
  // its 2 must give way to 1e21.
  full.weights = {{"w", 0.5}, {"\xc3", 2}, {"\xef\xbf\xbd", 1e21}};
  full.extra = JSONObject{{"y", JSONArray{JSONObject::New(), JSONValue::Number("1.50")}}, {"x", nullptr}};
  full.note = "<&>\xff";
  Whole empty;
  struct Case {
    std::function<std::string(const EncodeOptions&)> encode;
    std::function<JSONValue()> model;
  };
  // Both lambdas hold a copy of the record, since some arguments below are temporaries that are
  // gone before the loop runs.
  auto of = [](const auto& record) {
    return Case{[record](const EncodeOptions& o) { return mustBytes(Encode(record, o)); },
                [record] { return ToJSON(record).value(); }};
  };
  // Covers a full record, one whose OmitEmpty members are left out, and records nested in an array
  // and in a map, where sorting one object must not disturb the one around it.
  std::vector<Case> cases = {of(full), of(empty), of(std::vector<Whole>{full, empty}), of(Numbered{12}),
                             of(std::map<std::string, Whole>{{"b", full}, {"a", empty}})};
  for (size_t i = 0; i < cases.size(); ++i) {
    for (bool pretty : {false, true}) {
      EncodeOptions o;
      o.pretty = pretty;
      o.value_form = true;
      EXPECT_EQ(cases[i].encode(o), Enc(cases[i].model(), pretty)) << "case " << i << (pretty ? " pretty" : "");
    }
  }
  // The inline record's "name" stands for the repeated key, as it came later.
  EXPECT_NE(Enc(of(full).model()).find("\"name\":\"inner\""), std::string::npos);
}

}  // namespace
}  // namespace tavrin::vxjson
