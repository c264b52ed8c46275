#include "lib/util/timestamp.h"
#include "lib/util/civil.h"
#include "lib/util/text.h"

#include <ctime>

namespace tavrin::util {

namespace {

// TimePoint counts nanoseconds in 64 bits: years 1678 to 2262. Texts outside
// that span cannot be represented and fit no form.
constexpr int kMinYear = 1678, kMaxYear = 2261;

// "YYYY-MM-DD hh:mm:ss" at the start of s as seconds since the epoch; pos is
// left after the seconds.
bool DateTime(std::string_view s, int64_t& secs, size_t& pos) {
  int Y, M, D, h, m, sec;
  if (!FixedDigits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !FixedDigits(s, 5, 2, M) || s[7] != '-' ||
      !FixedDigits(s, 8, 2, D) || s[10] != ' ' || !FixedDigits(s, 11, 2, h) || s[13] != ':' ||
      !FixedDigits(s, 14, 2, m) || s[16] != ':' || !FixedDigits(s, 17, 2, sec))
    return false;
  if (Y < kMinYear || Y > kMaxYear || M < 1 || M > 12 || D < 1 || D > DaysInMonth(Y, M) || h > 23 || m > 59 || sec > 59)
    return false;
  secs = CivilSeconds(Y, M, D, h, m, sec);
  pos = 19;
  return true;
}

TimePoint At(int64_t local_secs, int64_t nanos, int offset) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(local_secs - offset) +
                                                                   std::chrono::nanoseconds(nanos)));
}

bool ZoneAbbreviation(std::string_view z) {
  if (z.empty()) return false;
  for (char c : z)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-'))
      return false;
  return true;
}

// "2024-03-01 10:00:00.5 +0100 CET"
bool PrintedForm(std::string_view s, Timestamp& out) {
  int64_t secs;
  size_t i;
  if (!DateTime(s, secs, i)) return false;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (++n > 9) return false;
      nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (n == 0) return false;
    for (; n < 9; ++n) nanos *= 10;
  }
  int oh, om;
  if (i + 6 > s.size() || s[i] != ' ' || (s[i + 1] != '+' && s[i + 1] != '-') || !FixedDigits(s, i + 2, 2, oh) ||
      !FixedDigits(s, i + 4, 2, om) || oh > 23 || om > 59)
    return false;
  int offset = (oh * 3600 + om * 60) * (s[i + 1] == '-' ? -1 : 1);
  i += 6;
  if (i >= s.size() || s[i] != ' ' || !ZoneAbbreviation(s.substr(i + 1))) return false;
  out = {At(secs, nanos, offset), offset, false};
  return true;
}

bool RFC3339Form(std::string_view s, Timestamp& out) {
  int Y, M, D, sec;
  if (s.size() < 20 || !FixedDigits(s, 0, 4, Y) || !FixedDigits(s, 5, 2, M) || !FixedDigits(s, 8, 2, D) ||
      !FixedDigits(s, 17, 2, sec) || (s[10] != 'T' && s[10] != 't'))
    return false;
  if (Y < kMinYear || Y > kMaxYear || M < 1 || M > 12 || D < 1 || D > DaysInMonth(Y, M) || sec > 59) return false;
  auto t = ParseRFC3339(s);
  if (!t) return false;
  int offset = 0;
  char last = s.back();
  if (last != 'Z' && last != 'z') {
    const std::string_view off = s.substr(s.size() - 6);
    offset = ((off[1] - '0') * 10 + (off[2] - '0')) * 3600 + ((off[4] - '0') * 10 + (off[5] - '0')) * 60;
    if (off[0] == '-') offset = -offset;
  }
  out = {*t, offset, false};
  return true;
}

}  // namespace

Timestamp ParseTimestamp(std::string_view text) {
  Timestamp out;
  if (RFC3339Form(text, out)) return out;
  std::string_view cut = text.substr(0, text.find(" m="));
  if (PrintedForm(cut, out)) return out;
  int64_t secs;
  size_t end;
  if (DateTime(text, secs, end) && end == text.size()) return {At(secs, 0, 0), 0, false};
  return {};
}

PathInfo SplitPathNormalized(std::string_view path) {
  PathInfo info;
  info.Absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    std::string_view part = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part != ".") info.Parts.emplace_back(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return info;
}

}  // namespace tavrin::util
