// The text readers of package util: INI, durations, points in time,
// versions, recurrence rules and URL queries.
#include <chrono>
#include <sstream>
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/config/ini.h"
#include "lib/config/rrule.h"
#include "lib/util/duration.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/util/timestamp.h"
#include "lib/util/version.h"

namespace tavrin::fuzz {

// Text the reader refuses counts as a pass; the checks apply only to sections it accepted.
int FuzzINI(const uint8_t* data, size_t size) {
  QuietLogs();
  std::istringstream in{std::string(AsText(data, size))};
  auto sections = config::ReadINI(in);
  if (!sections) return 0;
  for (const auto& [name, section] : *sections) {
    Check(name == section.Name, "a section is filed under another name");
    (void)section.ToJSON();
  }
  return 0;
}

int FuzzSettingsINI(const uint8_t* data, size_t size) {
  QuietLogs();
  // Both comment modes read the same bytes. Each pass builds its own stream, because reading uses
  // one up.
  for (auto comments : {config::INIComments::kWholeLine, config::INIComments::kEndOfLine}) {
    std::istringstream in{std::string(AsText(data, size))};
    auto file = config::ReadSettingsINI(in, comments);
    // A refusal in one mode must not end the run, or the other mode would go untested.
    if (!file) continue;
    // The emptiness test comes first, so Default() is only called on a file that has a section.
    Check(!file->Sections.empty() && file->Default().Name == config::kINIDefaultSection,
          "a settings file without its default section first");
    for (const auto& section : file->Sections) {
      Check(file->Find(section.Name) != nullptr, "a section cannot be found by its name");
      (void)section.ToJSON();
    }
  }
  return 0;
}

int FuzzDuration(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  if (auto d = util::ParseDuration(text)) {
    // The values are compared, not the texts, so an input spelled differently from
    // FormatDuration's output still passes.
    std::string written = util::FormatDuration(*d);
    auto back = util::ParseDuration(written);
    Check(back.has_value() && *back == *d, "a duration does not read back from its text");
  }
  if (auto d = util::ParseDurationWithDays(text)) {
    // The text goes back through the plain ParseDuration, so FormatDuration must write a form that
    // needs no day-aware reader.
    auto back = util::ParseDuration(util::FormatDuration(*d));
    Check(back.has_value() && *back == *d, "a duration with days does not read back from its text");
  }
  // The 42 ns is a marker: after a refused read the duration must still hold it, which the else
  // branch checks.
  util::Duration duration(std::chrono::nanoseconds(42));
  if (duration.UnmarshalJSON(text)) {
    util::Duration again;
    Check(static_cast<bool>(again.UnmarshalJSON(duration.MarshalJSON())) && again == duration,
          "a duration does not read back from its JSON");
  } else {
    Check(duration.count() == 42, "a failed read changed the duration");
  }
  return 0;
}

int FuzzTimestamp(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  if (auto t = util::ParseRFC3339(text)) {
    std::string written = util::FormatRFC3339Nano(*t);
    auto back = util::ParseRFC3339(written);
    Check(back.has_value() && *back == *t, "a point in time does not read back from its RFC 3339 text");
    (void)util::FormatGoTime(*t);
  }
  util::Timestamp ts = util::ParseTimestamp(text);
  // ParseTimestamp gives a bare value rather than a result, so the zero test decides whether there
  // is a time to format.
  if (!ts.IsZero()) (void)util::FormatRFC3339Nano(ts.time);
  (void)util::SplitPathNormalized(text);
  return 0;
}

int FuzzVersion(const uint8_t* data, size_t size) {
  // "<a>\0<b>"
  auto parts = SplitParts(AsText(data, size), 3);
  // parts[0] is read without a size test, so SplitParts has to return at least one part even for
  // empty input.
  std::string_view a = parts[0];
  std::string_view b = parts.size() > 1 ? parts[1] : std::string_view("1.0.0");
  int ab = util::CompareVersions(a, b);
  Check(ab >= -1 && ab <= 1, "a comparison answers outside -1..1");
  // Swapping the arguments must flip the sign: if a against b gives -1, b against a must give 1,
  // and 0 stays 0.
  Check(util::CompareVersions(b, a) == -ab, "version comparison is not antisymmetric");
  Check(util::CompareVersions(a, a) == 0, "a version differs from itself");
  if (parts.size() > 2) {
    std::string_view c = parts[2];
    int bc = util::CompareVersions(b, c);
    // Only the chain a <= b <= c is tested; when either step answers 1 nothing follows about a and
    // c.
    if (ab <= 0 && bc <= 0) Check(util::CompareVersions(a, c) <= 0, "version order is not transitive");
  }
  return 0;
}

int FuzzRRule(const uint8_t* data, size_t size) {
  QuietLogs();
  auto r = config::ValidateStrictRRule(AsText(data, size));
  // The result wraps a bool, so a rule can be accepted and still hold false; that mix is the
  // failure here.
  if (r) Check(*r, "a rule passed without being true");
  if (auto set = config::RecurrenceSet::Parse(AsText(data, size))) {
    // A fixed start instead of the clock keeps a crash repeatable from its input alone. The next
    // occurrence must be strictly later, so one equal to the start fails.
    const util::TimePoint from(std::chrono::seconds(1797469200));
    if (auto next = set->NextAfter(from)) Check(*next > from, "a next occurrence not after its time");
  }
  return 0;
}

int FuzzQuery(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  (void)util::QueryUnescape(text);
  // Escaping must reverse for any bytes, while the plain unescape above may refuse malformed text,
  // so its answer is ignored.
  auto unescaped_escape = util::QueryUnescape(util::QueryEscape(text));
  Check(unescaped_escape.has_value() && *unescaped_escape == text, "QueryEscape does not reverse");
  auto values = util::ParseQuery(text);
  if (!values) return 0;
  auto again = util::ParseQuery(util::EncodeQuery(*values));
  Check(again.has_value() && *again == *values, "a query does not read back from its encoding");
  return 0;
}

}  // namespace tavrin::fuzz
