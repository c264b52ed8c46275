/*
 * Turns query results into named lists of [seconds, value] pairs and combines or pads them.
 * ConvertResultToMetricsHistoricItem builds the lists from store rows; the combining functions and
 * FillBlankTimeLot take lists of that shape and return new ones without changing their input.
 * Pairs are JSON arrays written by Pair, with the time as an int64 and the value as a double, and
 * are read back through PairTime and PairValue. The functions share no state.
 */
#include "metrics/history.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>

#include "lib/util/timefmt.h"

namespace tavrin::metrics {

namespace {

// A JSON number of any form (the store reads numbers as their text).
std::optional<double> AsNumber(const vxjson::JSONValue& v) {
  if (auto* i = v.int64_if()) return static_cast<double>(*i);
  if (auto* d = v.float64_if()) return *d;
  if (auto* t = v.number_if()) {
    double d = 0;
    auto r = std::from_chars(t->data(), t->data() + t->size(), d);
    // The whole text has to be consumed, so a number followed by other characters is refused
    // rather than cut short.
    if (r.ec == std::errc() && r.ptr == t->data() + t->size()) return d;
  }
  return std::nullopt;
}

// Nanoseconds since 1970 as whole seconds (fractions dropped); a time text
// is read as RFC 3339.
std::optional<int64_t> AsSeconds(const vxjson::JSONValue& v) {
  // The text is parsed as an integer, since present-day nanosecond counts exceed 2^53 and would
  // lose digits as a double. The text 20500000000 gives 20; a form such as 1e10 does not parse
  // whole here and falls through to AsNumber below, giving 10.
  if (auto* t = v.number_if()) {
    int64_t ns = 0;
    auto r = std::from_chars(t->data(), t->data() + t->size(), ns);
    if (r.ec == std::errc() && r.ptr == t->data() + t->size()) return ns / 1'000'000'000;
  }
  if (auto* i = v.int64_if()) return *i / 1'000'000'000;
  if (auto* s = v.string_if()) {
    auto tp = util::ParseRFC3339(*s);
    if (!tp) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(tp->time_since_epoch()).count();
  }
  if (auto d = AsNumber(v)) return static_cast<int64_t>(*d / 1e9);
  return std::nullopt;
}

vxjson::JSONArray Pair(int64_t t, double v) { return vxjson::JSONArray{vxjson::JSONValue(t), vxjson::JSONValue(v)}; }

}  // namespace

int64_t PairTime(const vxjson::JSONArray& pair) {
  if (pair.size() < 1) return 0;
  auto* i = pair[0].int64_if();
  return i ? *i : 0;
}

double PairValue(const vxjson::JSONArray& pair) {
  if (pair.size() < 2) return 0;
  return AsNumber(pair[1]).value_or(0);
}

util::Result<std::vector<domain::MetricsHistoricItem>> ConvertResultToMetricsHistoricItem(const ResultStream* results) {
  std::vector<domain::MetricsHistoricItem> items;
  if (!results) return items;
  // Holds positions in items rather than pointers, because push_back may move the elements.
  std::unordered_map<std::string, size_t> by_name;
  for (const auto& result : *results) {
    for (const auto& s : result.series) {
      std::string name = s.name;
      for (const auto& [key, value] : s.tags) name += "." + value;  // std::map: ascending key order
      for (const auto& row : s.values) {
        if (row.size() < 2)
          return util::Fail(util::Sprintf("metrics row of %s has %d columns, want at least 2", name, row.size()));
        auto t = AsSeconds(row[0]);
        if (!t) return util::Fail(util::Sprintf("metrics row of %s: time %v is not a time", name, row[0]));
        // Over HTTP a float 3.0 reads as 3 and fill(0) writes 0: any number counts.
        auto v = AsNumber(row[1]);
        if (!v) return util::Fail(util::Sprintf("metrics row of %s: value %v is not a number", name, row[1]));
        // An item is created with its first row, so a series without rows yields none, and rows of
        // a later result under the same name are appended to the same item.
        auto [it, added] = by_name.emplace(name, items.size());
        if (added) items.push_back(domain::MetricsHistoricItem{name, {}});
        items[it->second].Values.push_back(Pair(*t, *v));
      }
    }
  }
  return items;
}

domain::MetricsHistoricItem SummarizeMetricsHistoricItems(const std::string& name,
                                                          const std::vector<domain::MetricsHistoricItem>& items,
                                                          int64_t width) {
  domain::MetricsHistoricItem out{name, {}};
  if (width < 1) width = 1;
  // Bucket number to (time of its first pair, sum).
  std::map<int64_t, std::pair<int64_t, double>> buckets;
  for (const auto& item : items) {
    for (const auto& pair : item.Values) {
      int64_t t = PairTime(pair);
      // Integer division picks the bucket: with width 10, times 10 and 19 both give 1 and 20 gives
      // 2. try_emplace leaves an existing bucket alone, so its time stays that of the first pair
      // met, and the value is then added below.
      auto [it, added] = buckets.try_emplace(t / width, t, PairValue(pair));
      if (!added) it->second.second += PairValue(pair);
    }
  }
  std::vector<std::pair<int64_t, double>> sorted;
  for (const auto& [b, tv] : buckets) sorted.push_back(tv);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [t, v] : sorted) out.Values.push_back(Pair(t, v));
  return out;
}

domain::MetricsHistoricItem AverageMetricsHistoricItems(const std::string& name,
                                                        const std::vector<domain::MetricsHistoricItem>& items,
                                                        int64_t width) {
  auto out = SummarizeMetricsHistoricItems(name, items, width);
  if (items.empty()) return out;
  // Items count even without a pair in a bucket: sums of 5 and 1 over two items become 2.5 and
  // 0.5.
  auto n = static_cast<double>(items.size());
  for (auto& pair : out.Values) pair = Pair(PairTime(pair), PairValue(pair) / n);
  return out;
}

std::vector<domain::MetricsHistoricItem> FillBlankTimeLot(const std::vector<domain::MetricsHistoricItem>& items,
                                                          int64_t start, int64_t end) {
  std::vector<domain::MetricsHistoricItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    bool has_start = false, has_end = false;
    for (const auto& pair : item.Values) {
      // Only an exact match in seconds counts; a pair at 101 does not stop a start of 100 from
      // being padded.
      has_start = has_start || PairTime(pair) == start;
      has_end = has_end || PairTime(pair) == end;
    }
    domain::MetricsHistoricItem filled{item.Name, {}};
    if (!has_start) filled.Values.push_back(Pair(start, 0.0));
    filled.Values.insert(filled.Values.end(), item.Values.begin(), item.Values.end());
    if (!has_end) filled.Values.push_back(Pair(end, 0.0));
    out.push_back(std::move(filled));
  }
  return out;
}

}  // namespace tavrin::metrics
