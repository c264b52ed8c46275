/*
 * Tests the strict check and the next-occurrence search with literal recurrence sets. The strict
 * tests pin exact messages, and with them the order of the checks, and tell text-search failures
 * from parser failures by the "invalid format: " prefix. The RecurrenceSet tests parse a set, ask
 * for the occurrence after a given instant and compare it as RFC 3339 text, then cover sets that
 * Parse must refuse. The zone cases need libical to know the named zones.
 */
#include "lib/config/rrule.h"

#include <gtest/gtest.h>

namespace tavrin::config {
namespace {

// Ends in a newline so that a rule can be appended directly.
constexpr const char* kStart = "DTSTART;TZID=America/New_York:20240101T090000\n";

TEST(ValidateStrictRRule, Accepted) {
  // Beyond the required parts, these show what the strict check leaves alone: several hours,
  // COUNT, UNTIL, a negative BYSETPOS, CRLF line ends, and EXDATE and RDATE lines after the rule.
  for (const std::string& text : {
           std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE;BYHOUR=9;BYMINUTE=30",
           std::string(kStart) + "RRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=1;BYHOUR=2,3;BYMINUTE=0;COUNT=5",
           std::string("DTSTART;TZID=Europe/Berlin:20240101T090000\r\n") +
               "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=9;BYMINUTE=0;UNTIL=20250101T000000Z;WKST=SU\r\n"
               "EXDATE;TZID=Europe/Berlin:20240108T090000,20240115T090000\r\n"
               "RDATE;TZID=Europe/Berlin:20240110T090000\r\n",
           std::string("DTSTART;TZID=UTC:20240101T090000\n") +
               "RRULE:FREQ=MONTHLY;INTERVAL=1;BYSETPOS=-1;BYDAY=FR;BYHOUR=23;BYMINUTE=59",
       }) {
    auto r = ValidateStrictRRule(text);
    ASSERT_TRUE(r) << text << "\n-> " << r.error().Message();
    EXPECT_TRUE(*r);
  }
}

TEST(ValidateStrictRRule, FirstFailedCheckReported) {
  const std::string weekly = "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=9;BYMINUTE=0";
  struct Case {
    std::string text;
    std::string want;
  };
  // Several texts lack more than one part, which fixes the order: the first has neither DTSTART
  // nor TZID and is reported for DTSTART. The DAILY and YEARLY rules are otherwise complete, so
  // just their frequency can be at fault.
  const std::vector<Case> cases = {
      {"RRULE:FREQ=WEEKLY;INTERVAL=1", "DTSTART is missing: a start date is required"},
      {"DTSTART:20240101T090000Z\n" + weekly, "TZID is missing: a timezone is required"},
      {kStart, "no RRULE found in input"},
      {std::string(kStart) + "RRULE:INTERVAL=1;BYHOUR=9", "FREQ is missing: needs explicit FREQ value"},
      {std::string(kStart) + "RRULE:FREQ=WEEKLY;BYHOUR=9;BYMINUTE=0",
       "INTERVAL is missing: needs explicit interval value"},
      {std::string(kStart) + "RRULE:FREQ=DAILY;INTERVAL=1;BYHOUR=9;BYMINUTE=0",
       "unsupported FREQ: requires WEEKLY or MONTHLY"},
      {std::string(kStart) + "RRULE:FREQ=YEARLY;INTERVAL=1;BYHOUR=9;BYMINUTE=0",
       "unsupported FREQ: requires WEEKLY or MONTHLY"},
      {std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=1;BYMINUTE=0",
       "BYHOUR is missing: needs explicit execution hour"},
      {std::string(kStart) + "RRULE:FREQ=MONTHLY;INTERVAL=1;BYHOUR=4",
       "BYMINUTE is missing: needs explicit execution minute"},
      {std::string(kStart) + "EXDATE;TZID=UTC:20240108T090000\n", "no RRULE found in input"},
  };
  for (const auto& c : cases) {
    auto r = ValidateStrictRRule(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
  // A text whose only "RRULE:" is the tail of another property name.
  auto r = ValidateStrictRRule(std::string(kStart) + "X-RRULE:FREQ=WEEKLY;INTERVAL=1");
  // The text searches are satisfied by this input, as "X-RRULE:" contains "RRULE:". ParseSet
  // compares whole property names and so refuses it, hence the "invalid format" prefix.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid format: unsupported property: X-RRULE");
}

TEST(ValidateStrictRRule, MalformedSetIsInvalidFormat) {
  const std::string weekly = "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=9;BYMINUTE=0";
  // Each text contains the pieces the searches look for, so the failure has to come from ParseSet.
  // Bad rule parts such as BYHOUR=25 or COUNT together with UNTIL are left to libical. Month 13
  // fails the range check in ValidTime, and the dashed date fails by its length of 19.
  for (const std::string& text : {
           std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=25;BYMINUTE=0",
           std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=9;BYMINUTE=60",
           std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=0;BYHOUR=9;BYMINUTE=0",
           std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=x;BYHOUR=9;BYMINUTE=0",
           std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=9;BYMINUTE=0;BYDAY=XX",
           std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=9;BYMINUTE=0;FOO=BAR",
           std::string(kStart) + "RRULE:FREQ=SOMETIMES;INTERVAL=1;BYHOUR=9;BYMINUTE=0",
           std::string(kStart) + "RRULE:FREQ=WEEKLY;INTERVAL=1;BYHOUR=9;BYMINUTE=0;COUNT=2;UNTIL=20250101T000000Z",
           "DTSTART;TZID=Nowhere/Else:20240101T090000\n" + weekly,
           "DTSTART;TZID=America/New_York:20241301T090000\n" + weekly,
           "DTSTART;TZID=America/New_York:2024-01-01T09:00:00\n" + weekly,
           weekly + "\n" + kStart,  // DTSTART must come first
           std::string(kStart) + weekly + "\nEXDATE;TZID=UTC:tomorrow",
           std::string(kStart) + weekly + "\nSUMMARY:x",
       }) {
    auto r = ValidateStrictRRule(text);
    ASSERT_FALSE(r) << text;
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().Message().rfind("invalid format: ", 0), 0u) << text << "\n-> " << r.error().Message();
    // The parser's own error must stay attached as a cause, not merely be copied into the message.
    ASSERT_FALSE(r.error().Causes().empty());
  }
}

}  // namespace
}  // namespace tavrin::config

namespace tavrin::config {
namespace {

util::TimePoint UTC(const char* rfc3339) {
  auto t = util::ParseRFC3339(rfc3339);
  // ASSERT_TRUE would not compile in a function that returns a value, so a bad literal is recorded
  // as a failure and the epoch is returned in its place.
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(util::TimePoint{});
}

TEST(RecurrenceSet, NextAfterCases) {
  // The Berlin case shows local time being kept: 02:00 is 00:00 UTC in July, so after 00:30 UTC
  // the next one falls on the following day. Without a zone the same start stays at 02:00 UTC. In
  // "rdate before rule" the monthly rule would give 1 February, so the extra date of 10 January
  // wins. In "hourly by two" the search starts from 01:30 yet keeps to the even hours set by
  // DTSTART.
  const struct {
    std::string name, set, after, next;  // next "" for none
  } cases[] = {
      {"hourly by two", "DTSTART:20260101T000000Z\nRRULE:FREQ=HOURLY;INTERVAL=2", "2026-03-01T01:30:00Z",
       "2026-03-01T02:00:00Z"},
      {"strictly after", "DTSTART:20260101T000000Z\nRRULE:FREQ=HOURLY;INTERVAL=2", "2026-03-01T02:00:00Z",
       "2026-03-01T04:00:00Z"},
      {"before the start", "DTSTART:20260101T000000Z\nRRULE:FREQ=DAILY", "2025-06-01T00:00:00Z",
       "2026-01-01T00:00:00Z"},
      {"zone with summer time", "DTSTART;TZID=Europe/Berlin:20260101T020000\nRRULE:FREQ=DAILY", "2026-07-01T00:30:00Z",
       "2026-07-02T00:00:00Z"},
      {"floating time is UTC", "DTSTART:20260101T020000\nRRULE:FREQ=DAILY", "2026-07-01T00:30:00Z",
       "2026-07-01T02:00:00Z"},
      {"count", "DTSTART:20260101T000000Z\nRRULE:FREQ=DAILY;COUNT=3", "2026-01-02T12:00:00Z", "2026-01-03T00:00:00Z"},
      {"count used up", "DTSTART:20260101T000000Z\nRRULE:FREQ=DAILY;COUNT=3", "2026-01-03T00:00:00Z", ""},
      {"until passed", "DTSTART:20260101T000000Z\nRRULE:FREQ=WEEKLY;UNTIL=20260201T000000Z", "2026-03-01T00:00:00Z",
       ""},
      {"exdate", "DTSTART:20260101T000000Z\nRRULE:FREQ=DAILY\nEXDATE:20260105T000000Z", "2026-01-04T12:00:00Z",
       "2026-01-06T00:00:00Z"},
      {"rdate before rule", "DTSTART:20260101T000000Z\nRRULE:FREQ=MONTHLY\nRDATE:20260110T100000Z",
       "2026-01-05T00:00:00Z", "2026-01-10T10:00:00Z"},
      {"rdate only, passed", "DTSTART:20260101T000000Z\nRDATE:20260301T100000Z", "2026-03-01T10:00:00Z", ""},
      {"weekly by hour and minute",
       "DTSTART;TZID=UTC:20260105T000000\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO;BYHOUR=3;BYMINUTE=30",
       "2026-12-17T10:00:00Z", "2026-12-21T03:30:00Z"},
      // Occurrences past 2262 cannot be held as nanoseconds: the set ends there.
      {"yearly into 2263", "DTSTART:20260101T000000Z\nRRULE:FREQ=YEARLY", "2262-01-02T00:00:00Z", ""},
      {"last occurrence that fits", "DTSTART:20260101T000000Z\nRRULE:FREQ=YEARLY", "2261-06-01T00:00:00Z",
       "2262-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = RecurrenceSet::Parse(c.set);
    ASSERT_TRUE(set) << set.error().Message();
    auto next = set->NextAfter(UTC(c.after.c_str()));
    if (c.next.empty()) {
      // The streamed message is evaluated just when the expectation fails, that is when next holds
      // a value, so the dereference is valid there.
      EXPECT_FALSE(next) << util::FormatRFC3339(*next);
    } else {
      ASSERT_TRUE(next);
      EXPECT_EQ(util::FormatRFC3339(*next), c.next);
    }
  }
}

TEST(RecurrenceSet, MalformedSetsAreRefused) {
  // In order: no lines at all, a line without a colon, a rule where DTSTART belongs, a time of
  // four characters, a rule without FREQ, and an unknown zone.
  for (const char* text : {"", "garbage", "RRULE:FREQ=DAILY", "DTSTART:2026\nRRULE:FREQ=DAILY",
                           "DTSTART:20260101T000000Z\nRRULE:INTERVAL=2", "DTSTART;TZID=Nowhere/City:20260101T000000"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(RecurrenceSet::Parse(text));
  }
}

// Times are held as nanoseconds: dates they cannot hold are refused where
// they are read, by name.
TEST(RecurrenceSet, TimesOutsideTheHeldRangeAreRefused) {
  // The dates from 1600, 2400 and year 0 are well formed, so they pass ParseSet and are refused
  // later by TimeIn, which prints the time unquoted. "2026" already fails in ParseSet, which
  // quotes it. In the EXDATE list the first time is good, and the message names just the second.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"DTSTART:24000101T000000Z\nRRULE:FREQ=DAILY", "DTSTART: time out of range: 24000101T000000Z"},
      {"DTSTART;TZID=Europe/Berlin:16000101T000000\nRRULE:FREQ=DAILY", "DTSTART: time out of range: 16000101T000000"},
      {"DTSTART:20260101T000000Z\nRDATE:00000101T000000Z", "RDATE: time out of range: 00000101T000000Z"},
      {"DTSTART:20260101T000000Z\nRRULE:FREQ=DAILY\nEXDATE:20260105T000000Z,00000101T000000",
       "EXDATE: time out of range: 00000101T000000"},
      {"DTSTART:20260101T000000Z\nRDATE:2026", "RDATE: malformed time \"2026\""},
  };
  for (const auto& c : cases) {
    auto set = RecurrenceSet::Parse(c.text);
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(set.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::config
