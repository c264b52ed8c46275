/*
 * Checks iCalendar recurrence sets and finds their next occurrence, leaving the calendar
 * arithmetic to libical. ParseSet is the common gate: it splits the text into lines, checks each
 * property and has libical try the rule. ValidateStrictRRule puts cheap text searches before that
 * gate and limits on frequency, hour and minute after it. RecurrenceSet::Parse runs the same gate,
 * then walks the lines again to store rules as text and extra or excluded dates as points in time.
 * NextAfter works from those stored parts and parses the rules afresh on each call, so a set holds
 * no libical objects.
 */
#include "lib/config/rrule.h"
#include "lib/util/text.h"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/gofmt.h"

namespace tavrin::config {

namespace {

// What the strict checks look at in a parsed rule.
struct Rule {
  icalrecurrencetype_frequency freq;
  bool by_hour;
  bool by_minute;
};

// One content line taken apart. "DTSTART;TZID=UTC:20240101T090000" gives the name DTSTART, one
// parameter pair (TZID, UTC) and the value 20240101T090000.
struct Property {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
};

// NAME[;KEY=VALUE...]:VALUE
util::Result<Property> ParseLine(std::string_view line) {
  // The first colon ends the name and parameters, so later colons stay in the value.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return util::Fail(util::Errorf("line %q has no value", line));
  std::string_view head = line.substr(0, colon);
  Property p;
  p.value = std::string(line.substr(colon + 1));
  size_t semi = head.find(';');
  p.name = std::string(head.substr(0, semi));
  // At the top of each round semi is the separator before the next parameter. For
  // "EXDATE;TZID=UTC" it is 6: seven characters go, "TZID=UTC" remains, and the next search finds
  // nothing, which ends the loop after this parameter.
  while (semi != std::string_view::npos) {
    head.remove_prefix(semi + 1);
    semi = head.find(';');
    std::string_view param = head.substr(0, semi);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return util::Fail(util::Errorf("%s: malformed parameter %q", p.name, param));
    p.params.emplace_back(std::string(param.substr(0, eq)), std::string(param.substr(eq + 1)));
  }
  return p;
}

// YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ, each field in its range.
bool ValidTime(std::string_view v) {
  int Y, M, D, h = 0, m = 0, s = 0;
  // The length alone tells the three forms apart: 8 for a date, 15 with a time, 16 with a closing
  // "Z".
  if (v.size() != 8 && v.size() != 15 && v.size() != 16) return false;
  if (!util::FixedDigits(v, 0, 4, Y) || !util::FixedDigits(v, 4, 2, M) || !util::FixedDigits(v, 6, 2, D)) return false;
  if (v.size() > 8 && (v[8] != 'T' || !util::FixedDigits(v, 9, 2, h) || !util::FixedDigits(v, 11, 2, m) ||
                       !util::FixedDigits(v, 13, 2, s)))
    return false;
  if (v.size() == 16 && v[15] != 'Z') return false;
  // The month is checked before it is used to look up the length of the month. The year matters
  // for February: 20240229 passes and 20230229 fails.
  if (M < 1 || M > 12 || D < 1 || D > icaltime_days_in_month(M, Y)) return false;
  // Second 60 is let through because iCalendar allows for leap seconds.
  return h <= 23 && m <= 59 && s <= 60;
}

// The TZID and VALUE parameters of a date-time property, nothing else.
util::Status CheckTimeParams(const Property& p) {
  for (const auto& [key, value] : p.params) {
    if (key == "TZID") {
      // Refusing unknown zones here is what lets TimeIn and NextAfter use the zone from ZoneOf
      // without a null check.
      if (icaltimezone_get_builtin_timezone(value.c_str()) == nullptr)
        return util::Fail(util::Errorf("%s: unknown time zone %q", p.name, value));
    } else if (key == "VALUE") {
      if (value != "DATE-TIME" && value != "DATE")
        return util::Fail(util::Errorf("%s: unsupported VALUE %q", p.name, value));
    } else {
      return util::Fail(util::Errorf("%s: unsupported parameter %q", p.name, key));
    }
  }
  return util::Ok();
}

// With list false the value must be a single time, so a comma in DTSTART makes it malformed. With
// list true an empty item, as after a trailing comma, has length 0 and fails too.
util::Status CheckTimes(const Property& p, bool list) {
  if (auto st = CheckTimeParams(p); !st) return st;
  std::string_view rest = p.value;
  while (true) {
    size_t comma = list ? rest.find(',') : std::string_view::npos;
    std::string_view one = rest.substr(0, comma);
    if (!ValidTime(one)) return util::Fail(util::Errorf("%s: malformed time %q", p.name, one));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return util::Ok();
}

void QuietLibical() {
  // The libical setting is global to the process, so one call is enough, and the flag keeps
  // concurrent first callers from racing on it.
  static std::once_flag once;
  // A malformed rule is bad input, never a reason to stop the process.
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// Parses the set; the rule, when the set has one.
util::Result<std::optional<Rule>> ParseSet(std::string_view text) {
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    // Trimming removes the "\r" of CRLF text. Blank lines are dropped before lines are numbered,
    // so DTSTART may follow them and still count as first.
    std::string_view line = util::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty()) return util::Fail("empty recurrence set");
  std::optional<Rule> rule;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto p = ParseLine(lines[i]);
    if (!p) return util::Fail(p.error());
    if (p->name == "DTSTART") {
      // This also refuses a second DTSTART, since it cannot be at index 0.
      if (i != 0) return util::Fail("DTSTART must be the first line");
      if (auto st = CheckTimes(*p, false); !st) return util::Fail(st.error());
    } else if (i == 0) {
      return util::Fail("the first line must be DTSTART");
    } else if (p->name == "RRULE") {
      if (!p->params.empty()) return util::Fail("RRULE takes no parameters");
      QuietLibical();
      // The error number outlives the call that set it. Without this reset, an old error could be
      // reported as the reason for a rule that merely lacks FREQ.
      icalerror_clear_errno();
      icalrecurrencetype r = icalrecurrencetype_from_string(p->value.c_str());
      std::free(r.rscale);  // the parser's own copy of an RSCALE value
      r.rscale = nullptr;
      // libical returns the rule by value and marks a failed parse by this frequency, so the error
      // number is needed to tell a bad rule from one without FREQ.
      if (r.freq == ICAL_NO_RECURRENCE) {
        if (icalerrno != ICAL_NO_ERROR) {
          std::string why = icalerror_strerror(icalerrno);
          icalerror_clear_errno();
          return util::Fail(util::Errorf("RRULE %q: %s", p->value, why));
        }
        return util::Fail(util::Errorf("RRULE %q has no FREQ", p->value));
      }
      // libical fills unused BY lists with ICAL_RECURRENCE_ARRAY_MAX, so that value in the first
      // slot means the part was not given.
      rule = Rule{r.freq, r.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX, r.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX};
    } else if (p->name == "RDATE" || p->name == "EXDATE") {
      if (auto st = CheckTimes(*p, true); !st) return util::Fail(st.error());
    } else {
      return util::Fail(util::Errorf("unsupported property: %v", p->name));
    }
  }
  // Still empty for a set with just DTSTART and dates. RecurrenceSet::Parse accepts that;
  // ValidateStrictRRule does not.
  return rule;
}

}  // namespace

// The searches run in a fixed order and give plain messages before the parser can object. A rule
// with neither FREQ nor BYMINUTE is reported for FREQ. A start in UTC written with "Z" but no TZID
// is refused here, though RecurrenceSet::Parse takes it.
util::Result<bool> ValidateStrictRRule(std::string_view text) {
  if (text.find("DTSTART") == std::string_view::npos) return util::Fail("DTSTART is missing: a start date is required");
  if (text.find("TZID=") == std::string_view::npos) return util::Fail("TZID is missing: a timezone is required");
  if (text.find("RRULE:") == std::string_view::npos) return util::Fail("no RRULE found in input");
  if (text.find("FREQ=") == std::string_view::npos) return util::Fail("FREQ is missing: needs explicit FREQ value");
  if (text.find("INTERVAL=") == std::string_view::npos)
    return util::Fail("INTERVAL is missing: needs explicit interval value");
  auto set = ParseSet(text);
  if (!set) return util::Fail(util::Errorf("invalid format: %w", set.error()));
  if (!set->has_value()) return util::Fail("no RRULE found in input");
  const Rule& r = **set;
  if (r.freq != ICAL_WEEKLY_RECURRENCE && r.freq != ICAL_MONTHLY_RECURRENCE)
    return util::Fail("unsupported FREQ: requires WEEKLY or MONTHLY");
  if (!r.by_hour) return util::Fail("BYHOUR is missing: needs explicit execution hour");
  if (!r.by_minute) return util::Fail("BYMINUTE is missing: needs explicit execution minute");
  return true;
}

namespace {

// The zones belong to libical and must not be freed by the caller.
icaltimezone* ZoneOf(const std::string& name) {
  return name.empty() ? icaltimezone_get_utc_timezone() : icaltimezone_get_builtin_timezone(name.c_str());
}

// Seconds since the epoch as a point in time, which counts nanoseconds in
// 64 bits: none for what lies outside 1677-2262.
std::optional<util::TimePoint> FromSeconds(time_t s) {
  // This is 9223372036 seconds. The test must come before the conversion, because scaling a larger
  // count to nanoseconds would overflow.
  constexpr int64_t kMax = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  if (s > kMax || s < -kMax) return std::nullopt;
  return util::TimePoint(std::chrono::seconds(s));
}

// One time of a DTSTART, RDATE or EXDATE value in the property's zone.
util::Result<util::TimePoint> TimeIn(std::string_view name, std::string_view value, const std::string& zone) {
  std::string v(value);
  const bool utc = v.ends_with("Z");
  // A "Z" wins over the zone passed in: it is cut off and UTC is given explicitly. Otherwise
  // 20260101T020000 in Europe/Berlin, one hour ahead in winter, becomes 01:00 UTC.
  if (utc) v.pop_back();
  icaltimetype tt = icaltime_from_string(v.c_str());
  if (icaltime_is_null_time(tt)) return util::Fail(util::Errorf("%s: malformed time %q", name, value));
  icaltimezone* z = utc ? icaltimezone_get_utc_timezone() : ZoneOf(zone);
  auto t = FromSeconds(icaltime_as_timet_with_zone(tt, z));
  if (!t) return util::Fail(util::Errorf("%s: time out of range: %s", name, value));
  return *t;
}

std::string ZoneParam(const Property& p) {
  for (const auto& [key, value] : p.params)
    if (key == "TZID") return value;
  return "";
}

}  // namespace

util::Result<RecurrenceSet> RecurrenceSet::Parse(std::string_view text) {
  QuietLibical();
  // The full check comes first, so the walk below can rely on known zones and on meeting no
  // property but DTSTART, RRULE, RDATE and EXDATE.
  if (auto checked = ParseSet(text); !checked) return util::Fail(checked.error());
  RecurrenceSet set;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = util::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto p = ParseLine(line);
    if (!p) return util::Fail(p.error());
    if (p->name == "DTSTART") {
      set.zone_ = ZoneParam(*p);
      set.dtstart_ = p->value;
      // The converted time is dropped; the call serves to refuse a start that cannot be held. The
      // text is kept because rules repeat by local clock time, which a fixed instant would lose
      // across summer time changes.
      if (auto t = TimeIn(p->name, p->value, set.zone_); !t) return util::Fail(t.error());
      if (set.dtstart_.ends_with("Z")) {
        set.dtstart_.pop_back();
        set.zone_.clear();
      }
    } else if (p->name == "RRULE") {
      set.rules_.push_back(p->value);
    } else {
      auto& list = p->name == "RDATE" ? set.rdates_ : set.exdates_;
      // The zone comes from this line, not from DTSTART, so dates without TZID are read as UTC
      // even beside a start in another zone.
      const std::string zone = ZoneParam(*p);
      std::string_view values = p->value;
      while (true) {
        size_t comma = values.find(',');
        auto t = TimeIn(p->name, values.substr(0, comma), zone);
        if (!t) return util::Fail(t.error());
        list.push_back(*t);
        if (comma == std::string_view::npos) break;
        values.remove_prefix(comma + 1);
      }
    }
  }
  return set;
}

std::optional<util::TimePoint> RecurrenceSet::NextAfter(util::TimePoint t) const {
  // Enough for a rule by the minute over years; a rule that never passes `t`
  // within it has no occurrence worth waiting for.
  constexpr int kMaxSteps = 1000000;
  // Both sides are points in time, so an EXDATE matches an occurrence even when the two were
  // written in different zones.
  auto excluded = [&](util::TimePoint c) { return std::find(exdates_.begin(), exdates_.end(), c) != exdates_.end(); };
  std::optional<util::TimePoint> best;
  auto offer = [&](util::TimePoint c) {
    if (c > t && !excluded(c) && (!best || c < *best)) best = c;
  };
  // Extra dates go first, so that the best of them can cut the rule loops short.
  for (util::TimePoint r : rdates_) offer(r);
  icaltimezone* zone = ZoneOf(zone_);
  icaltimetype start = icaltime_from_string(dtstart_.c_str());
  start = icaltime_set_timezone(&start, zone);
  // Rounding down keeps this at or before `t`, even before 1970, so no occurrence is jumped over.
  // An occurrence in the same second but not after `t` is dropped by the comparison in the loop.
  const time_t after = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  for (const std::string& rule : rules_) {
    icalrecurrencetype r = icalrecurrencetype_from_string(rule.c_str());
    std::free(r.rscale);
    // The iterator receives the rule by value, so the freed pointer must not stay in it.
    r.rscale = nullptr;
    if (r.freq == ICAL_NO_RECURRENCE) continue;
    icalrecur_iterator* it = icalrecur_iterator_new(r, start);
    if (!it) continue;
    // Without a COUNT the iteration may begin at `t` instead of DTSTART.
    if (r.count == 0 && after > icaltime_as_timet_with_zone(start, zone)) {
      icaltimetype from = icaltime_from_timet_with_zone(after, start.is_date, zone);
      (void)icalrecur_iterator_set_start(it, from);
    }
    for (int i = 0; i < kMaxSteps; ++i) {
      icaltimetype occ = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(occ)) break;
      // Later occurrences are later still: none of them can be held.
      const auto at = FromSeconds(icaltime_as_timet_with_zone(occ, zone));
      if (!at) break;
      const util::TimePoint c = *at;
      // Occurrences come in ascending order, so nothing after this one can beat the date already
      // found.
      if (best && c >= *best) break;
      // An excluded occurrence does not end the search; the loop moves on to the next one.
      if (c > t && !excluded(c)) {
        best = c;
        break;
      }
    }
    // The exits inside the loop use break, not return, so that the iterator is released here.
    icalrecur_iterator_free(it);
  }
  return best;
}

}  // namespace tavrin::config
