// The in-memory reader (Parse, ParseWhole) against RapidJSON's own reader
// over the same bytes: ParseStream still reads through RapidJSON, byte by
// byte, so every verdict, fault offset, fault text and value read must be
// the same on both ways. The texts are a table of edge cases and every
// truncation and single-byte change of a few small documents.
#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/vxjson/codec.h"
#include "lib/vxjson/node.h"
#include "lib/vxjson/reader.h"

namespace tavrin::vxjson {
namespace {

std::string Shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return text.size() > 200 ? out + "..." : out;
}

// The 32-byte scans (where this processor has them) and the 16-byte ones
// read the text alike: the same value, or the same fault at the same offset.
void ExpectScansAgree(const std::string& text) {
  for (bool whole : {false, true}) {
    auto wide = detail::ReadText(text, {.whole = whole});
    auto portable = detail::ReadText(text, {.whole = whole, .portable_scan = true});
    ASSERT_EQ(wide.has_value(), portable.has_value()) << Shown(text);
    if (wide) {
      EXPECT_EQ(*wide, *portable) << Shown(text);
    } else {
      EXPECT_EQ(wide.error().code, portable.error().code) << Shown(text);
      EXPECT_EQ(wide.error().offset, portable.error().offset) << Shown(text);
      EXPECT_EQ(wide.error().too_deep, portable.error().too_deep) << Shown(text);
    }
  }
}

void ExpectParsedAsStreamed(const std::string& text) {
  ExpectScansAgree(text);
  auto mem = Parse(text);
  std::istringstream in(text);
  auto streamed = ParseStream(in);
  ASSERT_EQ(mem.has_value(), streamed.has_value())
      << Shown(text) << ": " << (mem ? streamed.error().Message() : mem.error().Message());
  if (mem) {
    EXPECT_EQ(*mem, *streamed) << Shown(text);
    return;
  }
  const SyntaxError* a = mem.error().As<SyntaxError>();
  const SyntaxError* b = streamed.error().As<SyntaxError>();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->offset, b->offset) << Shown(text);
  EXPECT_EQ(a->message, b->message) << Shown(text);
}

// The whole text as one value, by RapidJSON's reader without stopping after
// the first value (no depth limit, so only for shallow texts without NUL).
void ExpectWholeAsRapidJSON(const std::string& text) {
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::MemoryStream bytes(text.data(), text.size());
  reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(bytes, ignore);
  auto whole = ParseWhole(text);
  ASSERT_EQ(whole.has_value(), !reader.HasParseError()) << Shown(text);
  if (whole) return;
  const SyntaxError* se = whole.error().As<SyntaxError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->offset, static_cast<int64_t>(reader.GetErrorOffset())) << Shown(text);
  EXPECT_EQ(se->message, rapidjson::GetParseError_En(reader.GetParseErrorCode())) << Shown(text);
}

void ExpectBothWays(const std::string& text) {
  ExpectParsedAsStreamed(text);
  if (text.find('\0') == std::string::npos) ExpectWholeAsRapidJSON(text);
}

TEST(Reader, EdgeCasesReadAsRapidJSONReadsThem) {
  const std::string cases[] = {
      // documents
      "", " ", "\n\t\r ", "]", "}", ",", ":", "x", "[", "{", "[]", "{}", " [ ] ", "[] x", "{} {}", "[1] [2]",
      "[1,]", "[,1]", "[1,,2]", "[1 2]", "[1:2]", "{,}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\" 1}",
      "{\"a\":1 \"b\":2}", "{1:2}", "{\"a\":1]", "[1}", "{\"a\":[}", "[{]", "[\"a\":1]", "[[[]]]", "[[[]]",
      "{\"a\":{\"b\":{}}}", "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":2,\"a\":3}", "{\"b\":1,\"a\":2,\"b\":3}",
      "{\"\":0}", "{\"a\":1}\n", std::string("[1]\0[2]", 7), std::string("[1,\0]", 5), std::string("\0", 1),
      std::string("\"a\0b\"", 5), std::string("{\"a\0\":1}", 8),
      // literals
      "true", "false", "null", "nul", "tru", "fals", "nulll", "truex", "[true,false,null]", "t", "n", "f",
      "True", "NaN", "Infinity", "-Infinity", "[nan]", "undefined",
      // numbers
      "0", "-0", "01", "-01", "00", "1.", "1.e1", ".5", "+1", "-", "--1", "1e", "1e+", "1e-", "1E5", "1e+5",
      "1e-5", "0e0", "-0.0e-0", "1.5e308", "1e308", "1e309", "-1e309", "1.7976931348623157e308", "0.0e309",
      "0.00e310", "0.000e311", "123456789012345678901e300", "1e-999999999999", "2147483647", "2147483648",
      "-2147483648", "-2147483649", "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
      "0.1234567890123456789012", "9007199254740993.5", "12345678901234567890.5e300",
      std::string(300, '9') + ".5", "-" + std::string(301, '9') + ".5", std::string(300, '9') + "e8",
      std::string(308, '9'), std::string(309, '9'), std::string(310, '9'), "1" + std::string(400, '0'),
      "-" + std::string(320, '9'), "0." + std::string(400, '0') + "1e700", "[1.5x]", "[-]", "[1e]", "[0x10]",
      "1.5 ", "[1,2.5,-3e2]",
      // strings
      "\"", "\"abc", "\"abc\"", "\"\\\"", "\"\\\\\"", "\"\\/\\b\\f\\n\\r\\t\"", "\"\\a\"", "\"\\x41\"", "\"\\u0041\"",
      "\"\\u00e9\\u20AC\"", "\"\\u0000\"", "\"\\u12G4\"", "\"\\u12\"", "\"\\u\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"",
      "\"\\ud83dx\"", "\"\\ud83d\\n\"", "\"\\ud83d\\u0041\"", "\"\\ud83d\\udbff\"", "\"\\ud83d\\ue000\"",
      "\"\\udc00\"", "\"\\udfff\\ud800\"", "\"\\ud800\\u\"", "\"\xff\xfe\"", "\"\xc3\xa9\"", "\"\xed\xa0\x80\"",
      "\"\t\"", "\"\x7f\"", "[\"a\",\"b\\u0022c\"]", "{\"k\\u0065y\":\"v\\u00e9\"}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(Shown(text));
    ExpectBothWays(text);
  }
}

// Escapes, quotes and control bytes at every offset of the 16-byte blocks
// the string scan steps by, in keys and in values.
TEST(Reader, StringBytesAtEveryOffsetOfABlock) {
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u0041", "\\u001e", "\\ud83d\\ude00", "\"",
                                  "\\",   "\\q",  "\x01", "\x1a",    "\x1f",    std::string(1, '\0'), "\x20",
                                  "\x7f", "\x80", "\xe2\x80\xa8"};
  for (size_t pad = 0; pad < 40; ++pad) {
    for (const auto& special : specials) {
      for (bool in_key : {false, true}) {
        const std::string inner = std::string(pad, 'x') + special + std::string(pad % 7, 'y');
        const std::string text = in_key ? "{\"" + inner + "\":1}" : "[\"" + inner + "\",2]";
        SCOPED_TRACE(Shown(text));
        ExpectBothWays(text);
      }
    }
  }
}

TEST(Reader, EveryTruncationAndByteChangeOfSmallDocuments) {
  const std::string seeds[] = {
      "{\"bro.pkgs.a.enable\":true,\"bro.pkgs.a.description\":\"Detects \\\"x\\\" & \\u00e9\",\"n\":[1.50,-2e-3,0],"
      "\"o\":{\"m\":null,\"p\":[80,443]},\"z\":false}",
      " [ {\"b\" : 1 , \"a\" : [ ] } , \"s\\ud83d\\ude00t\" , 12345678901234567890 , { } ] ",
  };
  const char changes[] = {'"', '\\', ',', ':', '{', '}', '[', ']', '0', '-', '.', 'e', ' ', 'u', '\x01', '\x1f', '\0',
                          '\x80'};
  for (const auto& seed : seeds) {
    for (size_t n = 0; n <= seed.size(); ++n) ExpectBothWays(seed.substr(0, n));
    for (size_t i = 0; i < seed.size(); ++i) {
      for (char c : changes) {
        std::string text = seed;
        text[i] = c;
        ExpectBothWays(text);
      }
    }
  }
}

TEST(Reader, DepthLimitAndFaultsOfDeepTexts) {
  for (size_t depth : {999, 1000, 1001, 1500}) {
    for (const char* open : {"[", "{\"k\":"}) {
      std::string text;
      for (size_t i = 0; i < depth; ++i) text += open;
      text += "0";
      const char* close = open[0] == '[' ? "]" : "}";
      for (size_t i = 0; i < depth; ++i) text += close;
      SCOPED_TRACE(std::to_string(depth) + open);
      ExpectParsedAsStreamed(text);
      auto r = Parse(text);
      ASSERT_EQ(r.has_value(), depth <= 1000);
      if (!r) {
        EXPECT_EQ(r.error().As<SyntaxError>()->message, "exceeded max depth of 1000");
        // The bracket that would open the 1001st level.
        EXPECT_EQ(static_cast<size_t>(r.error().As<SyntaxError>()->offset), 1000 * std::string(open).size());
      }
    }
  }
}

// Members arrive in any order; the object keeps them sorted, the last of a
// repeated key winning, however many there are and wherever they stand.
TEST(Reader, UnsortedAndRepeatedKeys) {
  struct Case {
    std::string text;
    JSONObject want;
  };
  const Case cases[] = {
      {"{\"b\":1,\"a\":2}", {{"a", JSONValue::Number("2")}, {"b", JSONValue::Number("1")}}},
      {"{\"a\":1,\"a\":2}", {{"a", JSONValue::Number("2")}}},
      {"{\"a\":1,\"b\":2,\"a\":3}", {{"a", JSONValue::Number("3")}, {"b", JSONValue::Number("2")}}},
      {"{\"c\":{\"y\":1,\"x\":2},\"c\":{\"z\":3}}", {{"c", JSONObject{{"z", JSONValue::Number("3")}}}}},
      {"{\"ab\":1,\"a\":2,\"a\\u0062\":3}", {{"a", JSONValue::Number("2")}, {"ab", JSONValue::Number("3")}}},
      {"{\"\\u00e9\":1,\"z\":2}", {{"z", JSONValue::Number("2")}, {"\xc3\xa9", JSONValue::Number("1")}}},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << c.text;
    ASSERT_TRUE(r->IsObject()) << c.text;
    EXPECT_EQ(*r->object_if(), c.want) << c.text;
    ExpectParsedAsStreamed(c.text);
  }
}

// Walks the lists and objects of a value as read and checks that none holds
// spare room (an empty one holds no node of its own: it shares one).
void ExpectListsExactlySized(const JSONValue& v) {
  if (const JSONArray* a = v.array_if()) {
    const detail::ArrayNode* n = detail::Access::NodeOf(*a);
    ASSERT_NE(n, nullptr);
    if (n != detail::ArrayNode::Empty()) {
      EXPECT_EQ(n->form(), detail::ArrayNode::Form::kInline);
      EXPECT_EQ(n->capacity(), a->size());
    }
    for (const JSONValue& item : *a) ExpectListsExactlySized(item);
  } else if (const JSONObject* o = v.object_if()) {
    const detail::ObjectNode* n = detail::Access::NodeOf(*o);
    ASSERT_NE(n, nullptr);
    if (n != detail::ObjectNode::Empty()) {
      EXPECT_EQ(n->capacity(), o->size());
    }
    for (const auto& [key, item] : *o) ExpectListsExactlySized(item);
  }
}

// Reads the text with either scan and checks that no list or object holds
// spare room.
void ExpectExactlySizedByEitherScan(const std::string& text) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "16-byte scans" : "widest scans");
    auto r = detail::ReadText(text, {.portable_scan = portable});
    ASSERT_TRUE(r) << static_cast<int>(r.error().code) << " at " << r.error().offset;
    ExpectListsExactlySized(*r);
  }
}

// Each list and object is allocated once at its size: a first pass counts
// the elements, so nothing is left over from growing (a configuration is
// held for every sensor).
TEST(Reader, ListsHoldNoSpareRoom) {
  for (std::string text : {"[1,2,3,4,5]", "[[1,2,3],[\"a,b\",\"[\\\"]\"],{\"k\":[true,false,null]}]",
                           " [ 1 , [ ] , [ 2 ] , { \"a\" : { \"b\" : [ 1 , 2 ] } } ] "}) {
    SCOPED_TRACE(text);
    ExpectExactlySizedByEitherScan(text);
  }
  // Escaped quotes and backslashes, commas and brackets inside strings, on
  // either side of every 32- and 64-byte boundary the counting steps by.
  for (size_t pad = 0; pad < 140; ++pad) {
    for (std::string inside : {"\\\",]", "\\\\", "\\\\\\\",[", "[,]{,}"}) {
      const std::string text = "[\"" + std::string(pad, 'x') + inside + "\",[1,\"" + inside + "\"],{\"k\":[2,3]}]";
      SCOPED_TRACE(text);
      ExpectExactlySizedByEitherScan(text);
    }
  }
  // Commas, brackets and quotes outside strings at every offset of a block,
  // shifted by white space, and a block that ends inside a string.
  for (size_t pad = 0; pad < 140; ++pad) {
    const std::string text = "[" + std::string(pad, ' ') + "[1,2],{\"a\":[3,4,5],\"b\":{}}," +
                             std::string(pad % 70, ' ') + "\"" + std::string(pad, 'y') + "\",[[],[6]]]";
    SCOPED_TRACE(text);
    ExpectExactlySizedByEitherScan(text);
  }
}

// Keys with escapes are read into a buffer and kept in their container's
// frame while it is open; deeper containers grow the stack of frames and
// move them, and each key must move with its frame. Short keys (kept inside
// the string object) and long ones, at every level.
TEST(Reader, EscapedKeysOfOpenContainersSurviveDeeperNesting) {
  for (const std::string key : {"\\u0061", "a\\n", "\\u00e9-a-key-longer-than-sixteen"}) {
    std::string text, close;
    for (int depth = 0; depth < 40; ++depth) {
      text += (depth % 3 == 2 ? "[{\"" : "{\"") + key + std::to_string(depth) + "\":";
      close = (depth % 3 == 2 ? "}]" : "}") + close;
    }
    text += "1" + close;
    SCOPED_TRACE(text);
    ExpectParsedAsStreamed(text);
  }
}

TEST(Reader, NumbersKeepTheirText) {
  for (std::string text : {"0", "-0", "1.50", "-2e-3", "1E+5", "12345678901234567890123", "0.1000"}) {
    auto r = Parse("[" + text + "]");
    ASSERT_TRUE(r) << text;
    ASSERT_EQ(r->array_if()->size(), 1u);
    EXPECT_EQ(*(*r->array_if())[0].number_if(), text);
  }
}

}  // namespace
}  // namespace tavrin::vxjson
