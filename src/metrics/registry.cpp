/*
 * Keeps metric values, gathers them into families and writes them as text with HELP and TYPE
 * lines. Observations go into Counter, Histogram or Summary objects, which a Vec holds one per
 * label combination; Vec's Collect copies them into MetricFamily records, and WriteFamilies turns
 * the records into text. Registry maps family names to collectors and drives them, either
 * gathering records or streaming text to a sink. Its lock covers only its own tables, so
 * collectors run after it is released. The process and runtime collectors keep no values and read
 * /proc at each collection.
 */
#include "metrics/registry.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrin::metrics {

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: break;
  }
  return "untyped";
}

std::string Opts::FullName() const {
  std::string out;
  for (const auto* part : {&Namespace, &Subsystem, &Name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

namespace detail {
// The double is kept as its bit pattern in an integer atomic. Relaxed order makes each access
// whole but says nothing about the order in which other variables are seen.
double AtomicDouble::Load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
void AtomicDouble::Store(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
void AtomicDouble::Add(double v) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // A failed exchange loads the current bits into old, so the sum is recomputed from the fresh
  // value and no concurrent addition is lost. The weak form may also fail without cause, which the
  // loop absorbs.
  while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                      std::memory_order_relaxed)) {
  }
}
}  // namespace detail

util::Status Counter::Add(double v) {
  if (v < 0) return util::Fail("counter cannot decrease in value");
  v_.Add(v);
  return util::Ok();
}

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// There is one slot more than there are bounds; the last counts values above all of them. Sizing
// it from bounds_ requires that member to be declared before counts_, as members are initialised
// in declaration order. The bounds are sorted because Observe searches them by bisection.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i] = 0;
}

void Histogram::Observe(double v) {
  // The first bucket whose bound is not below the value; past the last: +Inf.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  // Each slot counts only its own range: with bounds 1 and 5, value 1 goes to slot 0, 3 to slot 1
  // and 9 to slot 2. Slot, sum and count are separate atomics, so a Read running alongside may see
  // one updated and not yet another.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Read(Metric& m) const {
  uint64_t cumulative = 0;
  m.buckets.clear();
  // Per-range counts become running totals here: slots 2, 3 and 1 under bounds 1 and 5 give
  // buckets of 2 and 5 and a count of 6. The last slot goes into the count only, from which
  // WriteFamilies writes the +Inf line.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets.push_back({bounds_[i], cumulative});
  }
  cumulative += counts_[bounds_.size()].load(std::memory_order_relaxed);
  // The count is the sum of the buckets read, so +Inf always equals it.
  m.sample_count = cumulative;
  m.sample_sum = sum_.Load();
}

// A window of 0 is raised to 1, since Observe takes next_ modulo window_.
Summary::Summary(std::vector<double> objectives, size_t window)
    : objectives_(std::move(objectives)), window_(std::max<size_t>(window, 1)) {
  std::sort(objectives_.begin(), objectives_.end());
}

void Summary::Observe(double v) {
  std::lock_guard g(mu_);
  if (ring_.size() < window_) {
    ring_.push_back(v);
  } else {
    // The ring is full, so an old sample is overwritten; next_ wraps, so with a window of 3 slot 2
    // is followed by slot 0.
    ring_[next_] = v;
    next_ = (next_ + 1) % window_;
  }
  // Count and sum cover every observation, while quantiles see only the samples still in the ring.
  ++count_;
  sum_ += v;
}

void Summary::Read(Metric& m) const {
  std::vector<double> sorted;
  {
    // Only the copying happens under the lock; the sort works on the copy, so Observe is not kept
    // waiting for it. Count and sum are taken in the same hold and so match the samples.
    std::lock_guard g(mu_);
    sorted = ring_;
    m.sample_count = count_;
    m.sample_sum = sum_;
  }
  std::sort(sorted.begin(), sorted.end());
  m.quantiles.clear();
  for (double q : objectives_) {
    double v = std::nan("");
    if (!sorted.empty()) {
      // The nearest rank: the smallest sample with at least q of them at or below it.
      auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
      // For q 0.5 and five samples the rank is ceil(2.5) = 3, the third smallest, at index 2. The
      // clamp keeps q 0 at the first sample and q above 1 at the last; with no samples the value
      // stays NaN.
      v = sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
    }
    m.quantiles.push_back({q, v});
  }
}

template <class T>
util::Status Vec<T>::Collect(std::vector<MetricFamily>& out, const FamilyFilter& filter) const {
  // An unset filter accepts every name, and a rejected name is left out without an error. A family
  // without series is not emitted either, as the check near the end shows.
  if (filter && !filter(name_)) return util::Ok();
  MetricFamily f{name_, help_, type_, {}, exposition_name_};
  {
    std::shared_lock g(mu_);
    f.metrics.reserve(series_.size());
    for (const auto& [key, value] : series_) {
      Metric m;
      for (size_t i = 0; i < labels_.size(); ++i) m.labels.push_back({labels_[i], key[i]});
      // Gauge and Counter have a single value; the other types fill in buckets or quantiles
      // through Read. The branch is chosen at compile time, so the untaken call need not exist for
      // the type.
      if constexpr (std::is_same_v<T, Gauge> || std::is_same_v<T, Counter>) {
        m.value = value->Value();
      } else {
        value->Read(m);
      }
      f.metrics.push_back(std::move(m));
    }
  }
  if (!f.metrics.empty()) out.push_back(std::move(f));
  return util::Ok();
}

// Collect is defined in this source file, so other source files can link only against the types
// instantiated here; a Vec over another type needs its own line.
template class Vec<Gauge>;
template class Vec<Counter>;
template class Vec<Histogram>;
template class Vec<Summary>;

std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(MetricType::kGauge, std::move(opts), std::move(label_names),
                                    [] { return std::make_unique<Gauge>(); });
}
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(MetricType::kCounter, std::move(opts), std::move(label_names),
                                      [] { return std::make_unique<Counter>(); });
}
std::shared_ptr<HistogramVec> NewHistogramVec(Opts opts, std::vector<std::string> label_names,
                                              std::vector<double> bounds) {
  // Captured by value, so the function does not depend on the parameter after this call returns;
  // each Histogram gets its own copy to sort.
  return std::make_shared<HistogramVec>(MetricType::kHistogram, std::move(opts), std::move(label_names),
                                        [bounds] { return std::make_unique<Histogram>(bounds); });
}
std::shared_ptr<SummaryVec> NewSummaryVec(Opts opts, std::vector<std::string> label_names,
                                          std::vector<double> objectives, size_t window) {
  return std::make_shared<SummaryVec>(MetricType::kSummary, std::move(opts), std::move(label_names),
                                      [objectives, window] { return std::make_unique<Summary>(objectives, window); });
}

// ---- text format ---------------------------------------------------------

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Counts four digits per step, then the rest: 1234567 becomes 123 with d at 5, and the last checks
// give 7. Zero counts as one digit.
int DigitCount(uint64_t n) {
  int d = 1;
  for (; n >= 10000; n /= 10000) d += 4;
  if (n >= 1000) return d + 3;
  if (n >= 100) return d + 2;
  if (n >= 10) return d + 1;
  return d;
}

// Writes the `digits` decimal digits of n ending just before `end`.
void WriteDigits(char* end, uint64_t n, int digits) {
  // Works from the right, two digits at a time. Asking for more digits than n has gives leading
  // zeros, so 50000 in six digits is 050000; WriteShortest needs this for its fraction.
  for (; digits >= 2; digits -= 2, n /= 100) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * (n % 100), 2);
  }
  if (digits) *--end = static_cast<char>('0' + n % 10);
}

constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
constexpr int kMaxFraction = 6;
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// The whole number n (below 2^53) as the shortest form picks it: its digits,
// unless scientific notation of its significant digits is shorter (100000 is
// "1e+05", 1200000 stays as it is).
char* WriteWhole(char* p, uint64_t n) {
  const int len = DigitCount(n);
  int zeros = 0;
  uint64_t sig = n;
  while (sig >= 10 && sig % 10 == 0) {
    sig /= 10;
    ++zeros;
  }
  const int sig_len = len - zeros;
  // "d" or "d.dd", then "e+XX": below 2^53 the exponent has two digits.
  const int sci_len = (sig_len == 1 ? 1 : sig_len + 1) + 4;
  // A tie goes to plain digits. 1200000 has 7 digits and 1.2e+06 also 7 characters, so it stays
  // plain; 12000000 has 8 against 7 and becomes 1.2e+07.
  if (len <= sci_len) {
    WriteDigits(p + len, n, len);
    return p + len;
  }
  // The digits are written one place to the right, then the first is copied down to make room for
  // the point: 12 goes to p[1] and p[2], then becomes 1.2. For a single digit the point is
  // overwritten by the e.
  WriteDigits(p + sig_len + 1, sig, sig_len);
  p[0] = p[1];
  p[1] = '.';
  p += sig_len == 1 ? 1 : sig_len + 1;
  const int exp = len - 1;
  *p++ = 'e';
  *p++ = '+';
  std::memcpy(p, kDigitPairs + 2 * exp, 2);
  return p + 2;
}

// Whole numbers and values of at least 1 with a few decimals (counts,
// states, timestamps, most readings) take a short path; it applies only
// where its text is provably the one the general shortest-form conversion
// gives, which takes every other value.
char* WriteShortest(char* p, double v) {
  const double a = std::fabs(v);
  if (a < kExactIntegers) {
    const auto n = static_cast<uint64_t>(a);
    if (static_cast<double>(n) == a) {
      // signbit rather than a comparison with 0, so that negative zero keeps its sign and is
      // written -0, as to_chars does.
      if (std::signbit(v)) *p++ = '-';
      return WriteWhole(p, n);
    }
    if (a >= 1) {
      // a * 10^6 near a whole number m: the decimal a reads back from has at
      // most six decimals, as many as m's last six digits without their
      // trailing zeros.
      const double scaled = a * kPow10[kMaxFraction];
      // Keeps m exactly representable as a double, which the division check below relies on; it
      // limits the short path to values under about 9.007e9.
      if (scaled < kExactIntegers) {
        // The nearest whole number (a wrong guess only fails the check below).
        const auto m = static_cast<uint64_t>(scaled + 0.5);
        const uint64_t whole = m / 1000000, fraction = m % 1000000;
        // Takes off the trailing zeros of the six-digit fraction. For 2.25, m is 2250000, the
        // fraction 250000 has four of them, and k is 2.
        const int k = kMaxFraction - (fraction % 10 == 0) - (fraction % 100 == 0) - (fraction % 1000 == 0) -
                      (fraction % 10000 == 0) - (fraction % 100000 == 0);
        // m / 10^6 must read back as the value (one correctly rounded
        // division of two exact numbers, as a reader rounds the decimal);
        // and the gap to the next double must be far below 10^-k, so no
        // decimal with fewer digits reads back the same and no other one
        // with as many is nearer.
        const double gap = std::bit_cast<double>(std::bit_cast<uint64_t>(a) + 1) - a;
        // Near 5e9 neighbouring doubles lie about 9.5e-7 apart: with six decimals the product is
        // about 95 and the general conversion is used, while with one decimal it is about 0.001
        // and the short path is allowed.
        if (fraction != 0 && static_cast<double>(m) / kPow10[kMaxFraction] == a && gap * 100 * kPow10[k] < 1) {
          if (std::signbit(v)) *p++ = '-';
          const int len = DigitCount(whole);
          WriteDigits(p + len, whole, len);
          p += len;
          *p++ = '.';
          // All six decimals, then only the first k of them kept.
          WriteDigits(p + kMaxFraction, fraction, kMaxFraction);
          // The characters past k stay in the buffer as leftovers, so it must have room for all
          // six decimals.
          return p + k;
        }
      }
    }
  }
  return std::to_chars(p, p + kMaxValueChars, v).ptr;
}

}  // namespace

// Writes into a caller's buffer of at least kMaxValueChars and returns the end; no terminating
// zero is added. NaN and the infinities are handled first because to_chars would spell them nan
// and inf.
char* WriteValue(char* out, double v) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
    return out + 4;
  }
  return WriteShortest(out, v);
}

void AppendValue(std::string& out, double v) {
  char buf[kMaxValueChars];
  out.append(buf, WriteValue(buf, v));
}

std::string FormatValue(double v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

// A raw quote would end the quoted value and a raw newline the line, so both are escaped, as is
// the backslash that marks an escape.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendHelp(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

namespace {

// Writes one sample line, for example x_bucket{a="1",le="5"} 3. The extra label comes last and
// brings the braces even without other labels; a ts of 0 means no timestamp and is left out.
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const LabelPair* extra, double value, int64_t ts) {
  out += name;
  out += suffix;
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto one = [&](const LabelPair& l) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendLabelValue(out, l.value);
      out += '"';
    };
    for (const auto& l : labels) one(l);
    if (extra) one(*extra);
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  if (ts) {
    out += ' ';
    out += std::to_string(ts);
  }
  out += '\n';
}

}  // namespace

void WriteFamilies(std::string& out, const std::vector<MetricFamily>& families) {
  for (const auto& f : families) {
    const std::string& name = f.ExposedName();
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendHelp(out, f.help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const auto& m : f.metrics) {
      switch (f.type) {
        case MetricType::kSummary:
          for (const auto& q : m.quantiles) {
            LabelPair l{"quantile", FormatValue(q.quantile)};
            AppendSeries(out, name, "", m.labels, &l, q.value, m.timestamp_ms);
          }
          AppendSeries(out, name, "_sum", m.labels, nullptr, m.sample_sum, m.timestamp_ms);
          AppendSeries(out, name, "_count", m.labels, nullptr, static_cast<double>(m.sample_count), m.timestamp_ms);
          break;
        case MetricType::kHistogram: {
          bool has_inf = false;
          for (const auto& b : m.buckets) {
            has_inf = has_inf || std::isinf(b.upper_bound);
            LabelPair l{"le", FormatValue(b.upper_bound)};
            AppendSeries(out, name, "_bucket", m.labels, &l, static_cast<double>(b.cumulative_count), m.timestamp_ms);
          }
          // A family may already carry an infinite bucket, for instance from a Histogram given an
          // infinite bound; the flag prevents a second +Inf line.
          if (!has_inf) {
            LabelPair l{"le", "+Inf"};
            AppendSeries(out, name, "_bucket", m.labels, &l, static_cast<double>(m.sample_count), m.timestamp_ms);
          }
          AppendSeries(out, name, "_sum", m.labels, nullptr, m.sample_sum, m.timestamp_ms);
          AppendSeries(out, name, "_count", m.labels, nullptr, static_cast<double>(m.sample_count), m.timestamp_ms);
          break;
        }
        default: AppendSeries(out, name, "", m.labels, nullptr, m.value, m.timestamp_ms);
      }
    }
  }
}

util::Status Collector::WriteText(std::string& out, const FamilyFilter& filter) const {
  std::vector<MetricFamily> families;
  if (auto st = Collect(families, filter); !st) return st;
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  WriteFamilies(out, families);
  return util::Ok();
}

util::Status Collector::StreamText(TextStream& out, const FamilyFilter& filter) const {
  auto st = WriteText(out.Buffer(), filter);
  if (auto spilled = out.Spill(); !spilled) return spilled;
  return st;
}

util::Status TextStream::Finish() {
  if (buf_.empty()) return util::Ok();
  auto st = sink_(buf_);
  // Cleared whether or not the sink succeeded, so a second Finish does not send the same text
  // again.
  buf_.clear();
  return st;
}

// ---- the registry --------------------------------------------------------

namespace {

// The lower layers' counters, exposed as a counter family.
class CountersCollector final : public Collector {
 public:
  explicit CountersCollector(std::shared_ptr<counters::CounterVec> c) : c_(std::move(c)) {}
  std::vector<std::string> Describe() const override { return {c_->FullName()}; }
  util::Status Collect(std::vector<MetricFamily>& out, const FamilyFilter& filter) const override {
    if (filter && !filter(c_->FullName())) return util::Ok();
    MetricFamily f{c_->FullName(), c_->Help(), MetricType::kCounter, {}};
    for (const auto& [values, n] : c_->Snapshot()) {
      Metric m;
      for (size_t i = 0; i < c_->LabelNames().size(); ++i) m.labels.push_back({c_->LabelNames()[i], values[i]});
      m.value = static_cast<double>(n);
      f.metrics.push_back(std::move(m));
    }
    if (!f.metrics.empty()) out.push_back(std::move(f));
    return util::Ok();
  }

 private:
  std::shared_ptr<counters::CounterVec> c_;
};

}  // namespace

util::Status Registry::Register(std::shared_ptr<Collector> c) {
  auto names = c->Describe();
  // StreamText below finds collectors by their family names, so one without names would never be
  // written.
  if (names.empty()) return util::Fail("collector has no metrics");
  // One exclusive hold spans the check and the inserts, and all names are checked first, so a
  // clash registers nothing and no other caller can take a name in between.
  std::unique_lock g(mu_);
  for (const auto& n : names)
    if (by_family_.contains(n)) return util::Fail(util::Error::Wrap(ErrAlreadyRegistered, n));
  for (const auto& n : names) by_family_.emplace(n, c);
  collectors_.push_back(std::move(c));
  return util::Ok();
}

util::Status Registry::Register(std::shared_ptr<counters::CounterVec> counter) {
  return Register(std::make_shared<CountersCollector>(std::move(counter)));
}

// Finds the collector by identity and drops its names along with it, freeing them for a new
// registration. A gathering under way holds its own shared pointers, so the collector lives until
// that ends.
bool Registry::Unregister(const Collector* c) {
  std::unique_lock g(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(), [&](const auto& p) { return p.get() == c; });
  if (it == collectors_.end()) return false;
  std::erase_if(by_family_, [&](const auto& e) { return e.second.get() == c; });
  collectors_.erase(it);
  return true;
}

bool Registry::IsRegistered(std::string_view family) const {
  std::shared_lock g(mu_);
  return by_family_.find(family) != by_family_.end();
}

util::Result<std::vector<MetricFamily>> Registry::Gather(const FamilyFilter& filter) const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::shared_lock g(mu_);
    cs = collectors_;
  }
  std::vector<MetricFamily> out;
  std::vector<util::Error> errors;
  for (const auto& c : cs)
    if (auto st = c->Collect(out, filter); !st) errors.push_back(st.error());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : out)
    std::stable_sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const LabelPair& x, const LabelPair& y) { return std::tie(x.name, x.value) < std::tie(y.name, y.value); });
    });
  // A single failing collector makes the whole result an error, though the others have still been
  // run.
  if (!errors.empty()) return util::Fail(util::Error::Join(errors));
  return out;
}

util::Result<std::string> Registry::WriteText(const FamilyFilter& filter) const {
  std::string out;
  auto st = StreamText(
      [&](std::string_view piece) {
        out += piece;
        return util::Ok();
      },
      filter);
  if (!st) return util::Fail(st.error());
  return out;
}

util::Status Registry::StreamText(const TextSink& sink, const FamilyFilter& filter) const {
  std::vector<std::pair<std::string, std::shared_ptr<Collector>>> order;
  {
    std::shared_lock g(mu_);
    for (const auto& [name, c] : by_family_) order.emplace_back(name, c);
  }
  // Collectors write their families together; they come in the order of
  // their first family's name, as the families of a collector sit together.
  bool sink_failed = false;
  // Records that the sink itself failed, because a collector's StreamText returns both kinds of
  // failure the same way and only this one ends the loop.
  TextStream out([&](std::string_view piece) {
    auto st = sink(piece);
    if (!st) sink_failed = true;
    return st;
  });
  std::vector<const Collector*> done;
  std::vector<util::Error> errors;
  for (const auto& [name, c] : order) {
    // A collector with several families appears once per name in order, but writes all of them in
    // one call.
    if (std::find(done.begin(), done.end(), c.get()) != done.end()) continue;
    done.push_back(c.get());
    if (auto st = c->StreamText(out, filter); !st) {
      if (sink_failed) return st;
      // A collector's own failure is kept for the end, so the remaining collectors are still
      // written.
      errors.push_back(st.error());
    }
  }
  if (auto st = out.Finish(); !st) return st;
  if (!errors.empty()) return util::Fail(util::Error::Join(errors));
  return util::Ok();
}

// ---- process and runtime collectors -------------------------------------

namespace {

// A file that cannot be opened gives an empty string, so callers notice failure only by missing
// content.
std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

MetricFamily Single(std::string name, std::string help, MetricType t, double v) {
  MetricFamily f{std::move(name), std::move(help), t, {}};
  Metric m;
  m.value = v;
  f.metrics.push_back(std::move(m));
  return f;
}

class ProcessCollector final : public Collector {
 public:
  std::vector<std::string> Describe() const override {
    return {
        "process_cpu_seconds_total",     "process_open_fds",          "process_max_fds", "process_virtual_memory_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds"};
  }
  util::Status Collect(std::vector<MetricFamily>& out, const FamilyFilter& filter) const override {
    std::vector<MetricFamily> got;
    auto stat = ReadWhole("/proc/self/stat");
    // The fields after the command name, which may hold blanks and ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos) return util::Fail("reading /proc/self/stat: unexpected format");
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() < 22) return util::Fail("reading /proc/self/stat: too few fields");
    // Field n of the file is f[n - 3], so the highest index used, f[21], needs the 22 entries
    // checked above. The kernel counts CPU and start times in clock ticks and resident memory in
    // pages: 250 + 50 ticks at 100 per second are 3 seconds.
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    got.push_back(Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         MetricType::kCounter, (std::stod(f[11]) + std::stod(f[12])) / ticks));
    got.push_back(
        Single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge, std::stod(f[20])));
    got.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
                         std::stod(f[21]) * page));
    // The start time in the process's own file counts ticks since boot, so the boot time in epoch
    // seconds from the btime line is added to it.
    double boot = 0;
    std::istringstream procstat(ReadWhole("/proc/stat"));
    for (std::string line; std::getline(procstat, line);)
      if (line.starts_with("btime ")) boot = std::stod(line.substr(6));
    got.push_back(Single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         MetricType::kGauge, boot + std::stod(f[19]) / ticks));
    std::error_code ec;
    double fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++fds;
    got.push_back(Single("process_open_fds", "Number of open file descriptors.", MetricType::kGauge, fds));
    std::istringstream limits(ReadWhole("/proc/self/limits"));
    for (std::string line; std::getline(limits, line);) {
      if (!line.starts_with("Max open files")) continue;
      // The prefix has 14 characters, and the first word after it is the soft limit; unlimited
      // becomes infinity, which is written +Inf.
      std::istringstream l(line.substr(14));
      std::string soft;
      l >> soft;
      got.push_back(Single("process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
                           soft == "unlimited" ? INFINITY : std::stod(soft)));
    }
    for (auto& m : got)
      if (!filter || filter(m.name)) out.push_back(std::move(m));
    return util::Ok();
  }
};

class RuntimeCollector final : public Collector {
 public:
  std::vector<std::string> Describe() const override { return {"process_threads"}; }
  util::Status Collect(std::vector<MetricFamily>& out, const FamilyFilter& filter) const override {
    if (filter && !filter("process_threads")) return util::Ok();
    std::istringstream status(ReadWhole("/proc/self/status"));
    // stod skips the blanks after the colon; without a Threads line no family is added.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Threads:"))
        out.push_back(Single("process_threads", "Number of OS threads of the process.", MetricType::kGauge,
                             std::stod(line.substr(8))));
    return util::Ok();
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace tavrin::metrics
