#include "lib/util/text.h"

#include <gtest/gtest.h>

#include "lib/util/logsafe.h"
#include "lib/util/timefmt.h"

namespace tavrin::util {
namespace {

using namespace std::chrono_literals;

TEST(ParseBool, AcceptedAndRefusedTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

TEST(Headers, CanonicalKeysAndStatusTexts) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-request-id"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("X-CSRFTOKEN"), "X-Csrftoken");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  // The check that lets a canonical name be copied as it is agrees with the
  // rewrite on every kind of name.
  for (std::string_view name : {"", "Content-Type", "content-type", "Content-type", "CONTENT-TYPE", "X-Request-Id",
                                "X-1a", "X-1A", "-A", "-a", "A--B", "A--b", "Www-Authenticate", "bad key", "Bad Key",
                                "x\xc3\xa9", "X\xc3\xa9", "X-Tavrin-Api-Compatibility", "a", "A"}) {
    EXPECT_EQ(IsCanonicalHeaderKey(name), CanonicalHeaderKey(name) == name) << name;
  }
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(999), "");
}

TEST(Fields, WordsBetweenRunsOfWhiteSpace) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a", {"a"}},
      {"a  b", {"a", "b"}},
      {"\ta\nb\r\n", {"a", "b"}},
      {"  a.b-c\v\fd ", {"a.b-c", "d"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Fields(in), want) << ::testing::PrintToString(in);
}

TEST(Query, EncodesSortedAndRoundTrips) {
  QueryValues v{{"b", {"x y", "z"}}, {"a", {"1&2"}}};
  EXPECT_EQ(EncodeQuery(v), "a=1%262&b=x+y&b=z");
  auto back = ParseQuery(EncodeQuery(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_FALSE(ParseQuery("a=%4"));
}

TEST(Duration, FormatsLikeClassicForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},       {1ns, "1ns"},     {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"}, {1500ms, "1.5s"}, {5min, "5m0s"},
      {24h, "24h0m0s"},  {-90s, "-1m30s"}, {3h + 25min + 45s + 500ms, "3h25m45.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.d) << c.text;
  }
  EXPECT_EQ(ParseDuration("1h30m").value(), 90min);
  EXPECT_EQ(ParseDuration("300us").value(), 300us);
  for (const char* bad : {"", "5", "1x", "h", "--1s", "1.s5"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
  EXPECT_EQ(ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
}

TEST(Time, Rfc3339AndGoForm) {
  auto t = ParseRFC3339("2026-12-16T19:14:20.123456789Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-16T19:14:20.123456789Z");
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-16T19:14:20Z");
  EXPECT_EQ(FormatGoTime(*t), "2026-12-16 19:14:20.123456789 +0000 UTC");
  auto off = ParseRFC3339("2026-12-16T21:14:20.5+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(FormatRFC3339Nano(*off), "2026-12-16T19:14:20.5Z");
  for (const char* bad : {"2026-12-16", "2026-13-01T00:00:00Z", "2026-12-16T19:14:20", "2026-12-16T19:14:20.Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(Time, Rfc3339OutsideTheCalendarOrTheClockRange) {
  struct Case {
    const char* text;
    const char* error;  // "" when the text reads
  };
  const Case cases[] = {
      // Nanoseconds in 64 bits reach from 1677-09-21 to 2262-04-11: beyond
      // that the seconds used to overflow on the way to nanoseconds.
      {"0000-01-01T00:00:00Z", "parsing time \"0000-01-01T00:00:00Z\": year out of range"},
      {"9999-12-31T23:59:59.999999999Z", "parsing time \"9999-12-31T23:59:59.999999999Z\": year out of range"},
      {"2262-04-12T00:00:00Z", "parsing time \"2262-04-12T00:00:00Z\": year out of range"},
      {"1677-09-22T00:00:00Z", ""},
      {"2262-04-10T23:59:59.999999999Z", ""},
      // Days the month does not have were carried into the next month.
      {"2025-02-29T10:00:00Z", "parsing time \"2025-02-29T10:00:00Z\": day out of range"},
      {"2024-04-31T10:00:00Z", "parsing time \"2024-04-31T10:00:00Z\": day out of range"},
      {"2024-02-29T10:00:00Z", ""},
      {"2000-02-29T10:00:00Z", ""},
      {"1900-02-29T10:00:00Z", "parsing time \"1900-02-29T10:00:00Z\": day out of range"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
      EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*t)).value(), *t) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrin::util

TEST(LogSafeTarget, RedactsCredentialParametersOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ws?token=abc123&id=1&apiVersion=2", "/ws?token=REDACTED&id=1&apiVersion=2"},
      {"/ws?id=1&TOKEN=x", "/ws?id=1&TOKEN=REDACTED"},
      {"/ws?to%6Ben=x", "/ws?to%6Ben=REDACTED"},
      {"/ws?tokens=x&token", "/ws?tokens=x&token"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tavrin::util::LogSafeTarget(in), want) << in;
}
