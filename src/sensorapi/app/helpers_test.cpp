// The request helpers: error replies, the dry-run switch, typed query
// parameters, pagination and colours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::app {
namespace {

using webctx::testsupport::MemoryContext;

// Checks status and exact body for each error kind, with the fallback to 500 as the last case.
TEST(Helpers, TranslateErrorByWrappedKind) {
  struct Case {
    util::Error err;
    int status;
    std::string body;
  };
  // Wrapped two levels deep, so the kind must be found through the whole chain and not just in the
  // outermost error.
  const auto twice = util::Errorf("failed loading collection %d: %w", 7,
                                  util::Errorf("reading: %w", domain::ErrNotFound));
  const std::vector<Case> cases = {
      {twice, 404,
       R"({"message":"failed loading collection 7: reading: not found","title":"failed loading collection 7: reading: not found"})"},
      {util::Errorf("group: %w", domain::ErrNoName), 400,
       R"({"message":"group: name may not be blank","title":"group: name may not be blank"})"},
      {util::Errorf("x: %w", domain::ErrValidation), 422, R"({"message":"x: validation error","title":"x: validation error"})"},
      // Any other failure shows only the generic text; its cause is logged.
      {util::Error("disk I/O error at /var/lib/tavrin/sensor-catalog"), 500,
       R"({"message":"An error occurred. Check the application logs for details.","title":"An error occurred. Check the application logs for details."})"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps the count of log lines below to this case alone.
    testing::LogCapture log;
    MemoryContext ctx("GET", "/tavrin/v1/x");
    // True means the reply was written, not that the request succeeded; the status is compared
    // separately.
    ASSERT_TRUE(translateError(ctx, c.err));
    EXPECT_EQ(ctx.ResponseStatus(), c.status) << c.err.Message();
    EXPECT_EQ(ctx.Body(), c.body + "\n");
    if (c.status == 500) {
      EXPECT_EQ(log.Matching("disk I/O error").size(), 1u);
    }
  }
}

// Covers the precedence of query over header. "no" and "yes" are not taken as true, and with
// several header values a later "true" still wins over an earlier "false".
TEST(Helpers, DryRunFromQueryOrHeader) {
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    bool dry;
  };
  const std::vector<Case> cases = {
      {"/x?dry-run=1", {}, true},
      {"/x?dry-run=no", {"true"}, false},  // a non-empty query decides alone
      {"/x?dry-run=", {"true"}, true},     // an empty one falls through
      {"/x", {"false", "true"}, true},
      {"/x", {"yes"}, false},
      {"/x", {}, false},
      {"/x?dry-run=T", {}, true},
  };
  for (const auto& c : cases) {
    MemoryContext::Request r{.target = c.target};
    for (const auto& h : c.headers) r.headers.Add("Dry-Run", h);
    MemoryContext ctx(std::move(r));
    EXPECT_EQ(getDryRunSetting(ctx), c.dry) << c.target;
  }
}

// Reads each text twice, with defaults 1 and -1, so a refusal shows as the default. "300" is too
// wide for uint8_t and gives 1 there but 300 as int64_t; "-2" and "+5" give 1 there because the
// unsigned scan takes no sign.
TEST(Helpers, IntegerParametersReadAsAScanDoes) {
  struct Case {
    std::string value;
    uint8_t as_uint8;
    int64_t as_int64;
  };
  const std::vector<Case> cases = {
      {"3", 3, 3},           {"0x10", 16, 16},     {"300", 1, 300},  {"-2", 1, -2},   {"7 days", 7, 7},
      {"", 1, -1},           {"12abc", 12, 12},    {"010", 8, 8},    {"0b101", 5, 5}, {"0o17", 15, 15},
      {"  42", 42, 42},      {"1_0", 10, 10},      {"1__0", 1, -1},  {"_1", 1, -1},   {"+5", 1, 5},
      {"0x", 1, -1},         {"abc", 1, -1},       {"0", 0, 0},      {"255", 255, 255},
      {"9223372036854775808", 1, -1},              {"-9223372036854775808", 1, INT64_MIN},
  };
  for (const auto& c : cases) {
    // Escaping matters for "+5": a raw '+' in a query is read as a blank, which the scan would
    // skip, and the unsigned case would then give 5.
    MemoryContext ctx("GET", "/x?n=" + util::QueryEscape(c.value));
    EXPECT_EQ(queryParamAsUint8(ctx, "n", 1), c.as_uint8) << c.value;
    EXPECT_EQ(queryParamAsInt64(ctx, "n", -1), c.as_int64) << c.value;
  }
}

TEST(Helpers, BoolAndTimeParameters) {
  // %2B keeps the '+' of the zone. 10:00:00.5 at +02:00 is 08:00:00.5 in UTC, as expected below; u
  // has neither time nor zone and must fall back to the default.
  MemoryContext ctx("GET", "/x?a=True&b=maybe&t=2026-03-01T10:00:00.5%2B02:00&u=2026-03-01");
  EXPECT_TRUE(queryParamAsBool(ctx, "a", false));
  EXPECT_TRUE(queryParamAsBool(ctx, "b", true));
  // An absent parameter gives the default, just as the unreadable "maybe" does above with true.
  EXPECT_FALSE(queryParamAsBool(ctx, "missing", false));
  const util::TimePoint def{};
  EXPECT_EQ(util::FormatRFC3339Nano(queryParamAsTime(ctx, "t", def)), "2026-03-01T08:00:00.5Z");
  EXPECT_EQ(queryParamAsTime(ctx, "u", def), def);
}

// An unreadable or zero limit means no page, while an unreadable start only becomes 0. The
// twenty-digit start exceeds 64 bits and is held at INT64_MAX. In the last case the keys carry a
// prefix that was not asked for, so no limit is found.
TEST(Helpers, Pagination) {
  struct Case {
    std::string query;
    std::optional<std::pair<int64_t, int64_t>> page;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"limit=0", std::nullopt},
      {"limit=x", std::nullopt},
      {"start=-5&limit=2", std::pair<int64_t, int64_t>{-5, 2}},
      {"start=abc&limit=3", std::pair<int64_t, int64_t>{0, 3}},
      {"start=99999999999999999999&limit=1", std::pair<int64_t, int64_t>{INT64_MAX, 1}},
      {"sensor_start=4&sensor_limit=9", std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryContext ctx("GET", "/x?" + c.query);
    auto p = loadPagination(ctx, "");
    // Stops at the first mismatch, so that neither optional is read while empty.
    ASSERT_EQ(p.has_value(), c.page.has_value()) << c.query;
    if (p) {
      EXPECT_EQ(p->Start, c.page->first) << c.query;
      EXPECT_EQ(p->Limit, c.page->second) << c.query;
    }
  }
  // The plain limit=1 is there to be ignored: a reader that dropped the prefix would return 1
  // instead of 9.
  MemoryContext prefixed("GET", "/x?sensor_start=4&sensor_limit=9&limit=1");
  auto p = loadPagination(prefixed, "sensor_");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Start, 4);
  EXPECT_EQ(p->Limit, 9);
}

TEST(Helpers, JSONBodiesAndResources) {
  auto request = [](std::string type, std::string body) {
    webctx::Headers h;
    // An empty type leaves the header out altogether, which is a case of its own in the table
    // below.
    if (!type.empty()) h.Set("Content-Type", type);
    // The length has to be taken before the body is moved into the request.
    h.Set("Content-Length", std::to_string(body.size()));
    return MemoryContext(MemoryContext::Request{.method = "POST", .headers = std::move(h), .body = std::move(body)});
  };
  auto ctx = request("application/json", R"({"name": "a", "unknown": 1})");
  domain::Tag t;
  ASSERT_TRUE(bindJSONBody(ctx, t));
  EXPECT_EQ(t.Name, "a") << "keys the record does not know are ignored";

  // Every JSON body goes through the server's binder: its type, one value,
  // and the binder's texts.
  struct Case {
    std::string type, body;
    // The status is the binder's own, before refuseBody maps it. For the trailing text, the object
    // fills 13 characters and a blank follows, so offset 14 is the zero-based place of the 't'.
    int status;
    std::string prefix;
  } cases[] = {
      {"application/json", R"({"name": )", 400, "Failed to deserialize object from JSON. "},
      {"application/json", R"({"name": "a"} trailing)", 400, "Syntax error: offset=14, error="},
      {"application/json", "", 400, "Unable to deserialize. Empty request body."},
      {"text/plain", R"({"name": "a"})", 415, "Unsupported Media Type"},
      {"application/x-www-form-urlencoded", R"({"name": "a"})", 415, "Unsupported Media Type"},
      {"", R"({"name": "a"})", 415, "Unsupported Media Type"},
  };
  for (const auto& tc : cases) {
    auto bad = request(tc.type, tc.body);
    domain::Tag into;
    auto st = bindJSONBody(bad, into);
    ASSERT_FALSE(st) << tc.type << " " << tc.body;
    // As gives null for another kind of error, so the pointer is checked before Code is read.
    const auto* h = st.error().As<webctx::HTTPError>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Code(), tc.status) << tc.body;
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(tc.prefix)) << tc.type << " " << tc.body;
    EXPECT_EQ(into.Name, "") << "nothing of a refused body is bound";
  }

  testing::LogCapture log;
  vxjson::JSONValue v;
  // A missing resource must raise and also leave one log line that names it; the capture is opened
  // first so that it sees that line.
  EXPECT_THROW(loadJSONResource("no-such.json", v), webctx::HTTPError);
  EXPECT_EQ(log.Matching("failed to retrieve no-such.json: ").size(), 1u);
}

// Accepts '#' followed by 3, 4, 6 or 8 hex digits in either case. The refused list has five and
// nine digits, a letter outside hex, a missing '#', a lone '#' and an empty text.
TEST(Helpers, HexColours) {
  CustomValidator v;
  // The name is the same for each tag, so only the colour can change the outcome.
  auto tag = [](const char* colour) { return domain::Tag{.Name = "t", .ColorCode = colour}; };
  for (const char* ok : {"#fff", "#FFFF", "#a0B1c2", "#a0B1c2d3"}) EXPECT_TRUE(v.Validate(tag(ok))) << ok;
  for (const char* bad : {"fff", "#ffff5", "#ggg", "#", "", "#12345678a"}) EXPECT_FALSE(v.Validate(tag(bad))) << bad;
}

// Two calls with the same arguments must give different tags, so a caller cannot expect equal tags
// for an unchanged list.
TEST(Helpers, EndpointListTagsDifferPerCall) {
  auto a = readAllowedListTag("allowed_endpoints.json", true);
  auto b = readAllowedListTag("allowed_endpoints.json", true);
  // The result is checked before it is dereferenced below, and a failure prints the error's text.
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
  // A missing list must come back as an error and not as a tag.
  EXPECT_FALSE(readAllowedListTag("missing.json", false));
}

}  // namespace
}  // namespace tavrin::sensorapi::app
