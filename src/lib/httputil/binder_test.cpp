/*
 * Drives request binding end to end through an in-memory context: a test builds a request with
 * chosen headers, binds it into a JSON object or a small record, then checks the filled value or
 * the HTTP error carried by the returned status. The order of checks in BindBody shapes the cases,
 * since the declared length is judged before the content type, and the content type before the
 * body is read. Headers are spelled out case by case because leaving one out changes which branch
 * answers.
 */
#include "lib/httputil/binder.h"

#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"

namespace tavrin::httputil {
namespace {

struct Inner {
  int64_t n = 0;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("n", &Inner::n)); }
};

// Both records name a field "n", so the path in a type error has to tell n from inner.n.
struct Counter {
  int64_t n = 0;
  Inner inner;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("n", &Counter::n), vxjson::Field("inner", &Counter::inner));
  }
};

// The headers go in as given and no length is added here, so a caller that wants its body read
// must pass Content-Length or Transfer-Encoding itself. The query x=1 is there so that
// BindsJSONBodies can show it does not end up in the target.
webctx::testsupport::MemoryContext Request(std::string body,
                                           std::initializer_list<std::pair<std::string, std::string>> headers) {
  webctx::testsupport::MemoryContext::Request r;
  r.method = "POST";
  r.target = "/tavrin/v1/things?x=1";
  r.body = std::move(body);
  r.headers = webctx::Headers(headers);
  return webctx::testsupport::MemoryContext(std::move(r));
}

std::string ContentLength(const std::string& body) { return std::to_string(body.size()); }

// Null stands both for a success and for a failure without an HTTPError, so one ASSERT_NE rules
// out both before the result is dereferenced.
const webctx::HTTPError* HTTP(const util::Status& st) { return st ? nullptr : st.error().As<webctx::HTTPError>(); }

TEST(Binder, BindsJSONBodies) {
  Binder b;
  // White space after the value is no trailing data (curl and editors end
  // bodies with a newline).
  const std::string body = "{\"n\": 1.50, \"s\": \"x\"}\r\n \n";
  for (const char* type : {"application/json", "application/json; charset=utf-8"}) {
    auto c = Request(body, {{"Content-Type", type}, {"Content-Length", ContentLength(body)}});
    vxjson::JSONObject o;
    ASSERT_TRUE(b.Bind(o, c)) << type;
    // number_if gives the number's text, so 1.50 keeps its trailing zero; a trip through a double
    // would lose it.
    ASSERT_NE(o.Get("n").number_if(), nullptr);
    EXPECT_EQ(*o.Get("n").number_if(), "1.50") << "numbers stay exact";
    EXPECT_FALSE(o.Contains("x")) << "query parameters are not bound";
  }
  // The body is 9 bytes long. It has no "inner", which is no error: the bind still succeeds.
  auto c = Request(R"({"n": 42})", {{"Content-Type", "application/json"}, {"Content-Length", "9"}});
  Counter counter;
  ASSERT_TRUE(b.Bind(counter, c));
  EXPECT_EQ(counter.n, 42);
}

TEST(Binder, ReadsChunkedBodiesWithinTheLimit) {
  Binder b;
  const std::string body = R"({"a": [1, 2, 3]})";
  auto c = Request(body, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
  // The body is 16 bytes. A limit of 16 lets it through; the limit of 15 below makes the read fail
  // as too large, which BindBody answers with 413 instead of its usual 400.
  c.SetBodyLimit(body.size());
  vxjson::JSONObject o;
  ASSERT_TRUE(b.Bind(o, c));
  EXPECT_EQ(vxjson::MustEncode(vxjson::JSONValue(o)), "{\"a\":[1,2,3]}\n");

  auto big = Request(body, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
  big.SetBodyLimit(body.size() - 1);
  auto st = b.Bind(o, big);
  ASSERT_NE(HTTP(st), nullptr);
  EXPECT_EQ(HTTP(st)->Code(), 413);
}

// The chunked case passes DeclaresNoBody and is refused only once the read yields nothing; the
// others are refused before reading. A length of "x" counts as zero, so the body {} is never
// looked at, and text/plain without a length gets 400, not 415, because the length is checked
// first.
TEST(Binder, EmptyBodies) {
  Binder b;
  struct Case {
    const char* what;
    std::string body;
    std::initializer_list<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"no body", "", {{"Content-Type", "application/json"}}},
      {"zero length", "", {{"Content-Type", "application/json"}, {"Content-Length", "0"}}},
      {"unreadable length", "{}", {{"Content-Type", "application/json"}, {"Content-Length", "x"}}},
      {"empty chunked body", "", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}},
      {"other content type", "", {{"Content-Type", "text/plain"}}},
  };
  for (const auto& tc : cases) {
    auto c = Request(tc.body, tc.headers);
    vxjson::JSONObject o;
    auto st = b.Bind(o, c);
    ASSERT_NE(HTTP(st), nullptr) << tc.what;
    EXPECT_EQ(HTTP(st)->Code(), 400) << tc.what;
    EXPECT_EQ(HTTP(st)->MessageText(), "Unable to deserialize. Empty request body.") << tc.what;
  }
}

// A syntax error is reported with its offset only when that lies inside the body. The text {"n":
// 1, is cut short after 8 bytes, so the fault is at the end and the decoder's own text is the
// reply. In {"n" 1} the 1 stands at index 5 of 7 bytes, so the reply says offset=5.
TEST(Binder, DecodingErrors) {
  Binder b;
  struct Case {
    std::string body;
    bool record;
    std::string prefix;
  } cases[] = {
      {R"({"n": "x"})", true, "Unmarshal type error: expected=int64, got=string, field=n, offset="},
      {R"({"inner": {"n": true}})", true, "Unmarshal type error: expected=int64, got=bool, field=inner.n, offset="},
      {R"([1, 2])", false, "Unmarshal type error: expected="},
      {R"({"n": 1,)", false, "Failed to deserialize object from JSON. "},
      {R"({"n": [1, 2)", false, "Failed to deserialize object from JSON. "},
      {R"({"n" 1})", false, "Syntax error: offset=5, error="},
      // One value and nothing after it: a second value, or garbage, is not
      // silently dropped.
      {R"({"n": 1}x)", false, "Syntax error: offset=8, error="},
      {R"({"n": 1} {"n": 2})", true, "Syntax error: offset=9, error="},
      {"[1]\n<xml/>", false, "Syntax error: offset=4, error="},
  };
  for (const auto& tc : cases) {
    auto c = Request(tc.body,
                     {{"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", ContentLength(tc.body)}});
    vxjson::JSONObject o;
    Counter counter;
    // The int64 type errors need the typed record; a JSONObject would take a string for "n"
    // without complaint.
    auto st = tc.record ? b.Bind(counter, c) : b.Bind(o, c);
    const webctx::HTTPError* e = HTTP(st);
    ASSERT_NE(e, nullptr) << tc.body;
    EXPECT_EQ(e->Code(), 400);
    EXPECT_TRUE(e->MessageText().starts_with(tc.prefix)) << e->MessageText();
    EXPECT_EQ(st.error().Message(), e->MessageText()) << "the error reads as the reply's text";
    EXPECT_EQ(BindErrorText(st.error()), e->MessageText());
    ASSERT_TRUE(e->Internal().has_value()) << "the decoding error is kept as the cause";
    EXPECT_TRUE(e->Internal()->Message().starts_with("Failed to deserialize object from JSON. "));
  }
}

TEST(Binder, OtherContentTypesGoToTheFallback) {
  const std::string body = "a=1";
  int calls = 0;
  Binder b([&](const std::any& target, webctx::Context& c) -> util::Status {
    ++calls;
    // The any holds the exact pointer type Bind was called with; any_cast to another type would
    // throw.
    EXPECT_NE(std::any_cast<vxjson::JSONObject*>(target), nullptr);
    // BindBody has not read the body at this point, so the fallback gets all of it.
    auto all = c.ReadAllBody();
    EXPECT_TRUE(all && *all == "a=1");
    return util::Ok();
  });
  // The type is compared by its first 16 characters and by case: "Application/JSON" differs in
  // case and "application/jso" has only 15 characters.
  for (const char* type : {"Application/JSON", "application/x-www-form-urlencoded", "text/json", "application/jso"}) {
    auto c = Request(body, {{"Content-Type", type}, {"Content-Length", ContentLength(body)}});
    vxjson::JSONObject o;
    EXPECT_TRUE(b.Bind(o, c)) << type;
  }
  EXPECT_EQ(calls, 4);

  // Without a fallback the framework's answer: 415.
  Binder plain;
  auto c = Request(body, {{"Content-Type", "text/plain"}, {"Content-Length", "3"}});
  vxjson::JSONObject o;
  auto st = plain.Bind(o, c);
  ASSERT_NE(HTTP(st), nullptr);
  EXPECT_EQ(HTTP(st)->Code(), 415);
  EXPECT_EQ(HTTP(st)->MessageText(), "Unsupported Media Type: the body must be application/json, not \"text/plain\"");
}

// The server's binder has no fallback: a JSON text sent as a form, as plain
// text, as XML or without a type is refused, not decoded.
TEST(Binder, TheServersBinderTakesJSONOnly) {
  const std::string body = R"({"n": 1})";
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "application/xml", ""}) {
    // An empty type leaves the header out altogether, which takes DefaultBind to its wording
    // without a quoted type.
    webctx::testsupport::MemoryContext c =
        *type ? Request(body, {{"Content-Type", type}, {"Content-Length", ContentLength(body)}})
              : Request(body, {{"Content-Length", ContentLength(body)}});
    Counter counter;
    auto st = BindJSON(c, counter);
    ASSERT_NE(HTTP(st), nullptr) << type;
    EXPECT_EQ(HTTP(st)->Code(), 415) << type;
    // Decoding the body would have made this 1, so 0 shows that the target was left alone.
    EXPECT_EQ(counter.n, 0) << type;
  }
  auto c = Request(body, {{"Content-Type", "application/json"}, {"Content-Length", ContentLength(body)}});
  Counter counter;
  ASSERT_TRUE(BindJSON(c, counter));
  EXPECT_EQ(counter.n, 1);
}

}  // namespace
}  // namespace tavrin::httputil
