// The process-wide metrics registry: counters, gauges, histograms and
// summaries, each in label vectors whose series can be removed, collected
// into typed families for the metrics store and written in the Prometheus
// text format 0.0.4 for the metrics route. Collectors of their own kind (the
// sensor gauge table, the process collector) take part through Collector.
//
// Every vector and value is safe for concurrent writers and readers; a value
// is one atomic word, so a collection may mix values of two updates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/counters/counters.h"
#include "lib/util/error.h"

namespace tavrin::metrics {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram };
// "counter", "gauge", "summary", "untyped", "histogram".
std::string_view TypeName(MetricType t);

struct LabelPair {
  std::string name, value;
  bool operator==(const LabelPair&) const = default;
};
struct Quantile {
  double quantile = 0, value = 0;
};
struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One series of a family as collected.
struct Metric {
  std::vector<LabelPair> labels;  // in the vector's label order
  double value = 0;               // counter, gauge, untyped
  uint64_t sample_count = 0;      // summary, histogram
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
  std::vector<Bucket> buckets;  // without the implicit +Inf bucket
  int64_t timestamp_ms = 0;     // 0: none
};

struct MetricFamily {
  std::string name, help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
  // The name the text exposition writes, when it is not `name` (see
  // Opts::ExpositionName).
  std::string exposition_name;
  const std::string& ExposedName() const { return exposition_name.empty() ? name : exposition_name; }
};

// Which families a collection wants; none means all.
using FamilyFilter = std::function<bool(std::string_view family)>;

// Where a streamed text exposition goes, piece by piece in order; an error
// (the scraper gone) ends the exposition.
using TextSink = std::function<util::Status(std::string_view piece)>;

// The text of a streamed exposition as collectors write it: they append to
// Buffer() and call Spill() between series, which hands the buffer to the
// sink once it holds a piece's worth, so the text is never held whole.
class TextStream {
 public:
  static constexpr size_t kPiece = 256 * 1024;
  explicit TextStream(TextSink sink, size_t piece = kPiece) : sink_(std::move(sink)), piece_(piece) {}
  std::string& Buffer() { return buf_; }
  util::Status Spill() { return buf_.size() >= piece_ ? Finish() : util::Ok(); }
  // What the buffer takes before the next Spill hands it over.
  size_t Room() const { return buf_.size() < piece_ ? piece_ - buf_.size() : 0; }
  // Hands over whatever the buffer holds.
  util::Status Finish();

 private:
  TextSink sink_;
  size_t piece_;
  std::string buf_;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families it yields (fixed for its life).
  virtual std::vector<std::string> Describe() const = 0;
  // Appends its families that pass the filter (families without series
  // may be left out).
  virtual util::Status Collect(std::vector<MetricFamily>& out, const FamilyFilter& filter) const = 0;
  // Writes its families in the text format; by default from Collect.
  virtual util::Status WriteText(std::string& out, const FamilyFilter& filter) const;
  // The same into a stream; by default WriteText's text spilled at the end.
  // A collector of many series overrides it to spill as it goes.
  virtual util::Status StreamText(TextStream& out, const FamilyFilter& filter) const;
};

struct Opts {
  std::string Namespace, Subsystem, Name, Help;
  // The family's name in the Prometheus text exposition when the stored
  // name (FullName, the measurement the metrics store saves and its
  // queries read) breaks the exposition's naming rules: a gauge named after
  // its type, a counter without "_total". Empty: FullName.
  std::string ExpositionName;
  // Namespace, subsystem and name joined by "_", the empty ones left out.
  std::string FullName() const;
};

namespace detail {
// A double kept as its bits in one atomic word.
class AtomicDouble {
 public:
  double Load() const;
  void Store(double v);
  void Add(double v);

 private:
  std::atomic<uint64_t> bits_{0};
};
}  // namespace detail

class Gauge {
 public:
  void Set(double v) { v_.Store(v); }
  void Add(double v) { v_.Add(v); }
  void Inc() { v_.Add(1); }
  void Dec() { v_.Add(-1); }
  double Value() const { return v_.Load(); }

 private:
  detail::AtomicDouble v_;
};

class Counter {
 public:
  void Inc() { v_.Add(1); }
  // Fails for a negative value: a counter only goes up.
  util::Status Add(double v);
  double Value() const { return v_.Load(); }

 private:
  detail::AtomicDouble v_;
};

class Histogram {
 public:
  // Upper bounds, ascending, without +Inf.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  void Read(Metric& m) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<uint64_t> count_{0};
  detail::AtomicDouble sum_;
};

// Quantiles over the most recent observations (a window of `window`
// samples): exact over that window, NaN before the first observation.
class Summary {
 public:
  Summary(std::vector<double> objectives, size_t window);
  void Observe(double v);
  void Read(Metric& m) const;

 private:
  std::vector<double> objectives_;
  size_t window_;
  mutable std::mutex mu_;
  std::vector<double> ring_;
  size_t next_ = 0;
  uint64_t count_ = 0;
  double sum_ = 0;
};

// The buckets of a histogram unless given: 0.005 to 10 seconds.
std::vector<double> DefBuckets();

// A family of values of kind T told apart by label values.
template <class T>
class Vec : public Collector {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;
  Vec(MetricType type, Opts opts, std::vector<std::string> label_names, Factory make)
      : type_(type),
        name_(opts.FullName()),
        exposition_name_(std::move(opts.ExpositionName)),
        help_(std::move(opts.Help)),
        labels_(std::move(label_names)),
        make_(std::move(make)) {}

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& LabelNames() const { return labels_; }

  // The value of these label values (given in label order; missing ones
  // count as empty, extra ones are ignored), made at its first use. The
  // reference stays good until the series is deleted or the vector reset.
  T& WithLabelValues(const std::vector<std::string>& values) {
    auto key = Key(values);
    {
      std::shared_lock g(mu_);
      if (auto it = series_.find(key); it != series_.end()) return *it->second;
    }
    std::unique_lock g(mu_);
    auto& slot = series_[std::move(key)];
    if (!slot) slot = make_();
    return *slot;
  }
  // Removes one series: whether it was there.
  bool DeleteLabelValues(const std::vector<std::string>& values) {
    std::unique_lock g(mu_);
    return series_.erase(Key(values)) > 0;
  }
  // Removes every series.
  void Reset() {
    std::unique_lock g(mu_);
    series_.clear();
  }
  size_t Size() const {
    std::shared_lock g(mu_);
    return series_.size();
  }

  std::vector<std::string> Describe() const override { return {name_}; }
  util::Status Collect(std::vector<MetricFamily>& out, const FamilyFilter& filter) const override;

 private:
  std::vector<std::string> Key(const std::vector<std::string>& values) const {
    std::vector<std::string> key(labels_.size());
    for (size_t i = 0; i < key.size() && i < values.size(); ++i) key[i] = values[i];
    return key;
  }

  MetricType type_;
  std::string name_, exposition_name_, help_;
  std::vector<std::string> labels_;
  Factory make_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> series_;
};

extern template class Vec<Gauge>;
extern template class Vec<Counter>;
extern template class Vec<Histogram>;
extern template class Vec<Summary>;
using GaugeVec = Vec<Gauge>;
using CounterVec = Vec<Counter>;
using HistogramVec = Vec<Histogram>;
using SummaryVec = Vec<Summary>;

std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(Opts opts, std::vector<std::string> label_names,
                                              std::vector<double> bounds = DefBuckets());
// Objectives such as {0.5, 0.9, 0.99}.
std::shared_ptr<SummaryVec> NewSummaryVec(Opts opts, std::vector<std::string> label_names,
                                          std::vector<double> objectives, size_t window = 500);

// The process collector: CPU time, resident and virtual memory, open and
// allowed file descriptors and start time from /proc/self.
std::shared_ptr<Collector> NewProcessCollector();
// The runtime collector: the threads of the process.
std::shared_ptr<Collector> NewRuntimeCollector();

// "duplicate metrics collector registration attempted".
inline const util::Error ErrAlreadyRegistered =
    util::Error::Sentinel("duplicate metrics collector registration attempted");

// Also the registry of the labelled counters of the lower layers
// (counters::Registry), which it exposes as counter families.
class Registry final : public counters::Registry {
 public:
  // Fails (ErrAlreadyRegistered, naming the family) when a family of the
  // collector is registered already, or for a collector that yields none.
  util::Status Register(std::shared_ptr<Collector> c);
  util::Status Register(std::shared_ptr<counters::CounterVec> counter) override;
  bool Unregister(const Collector* c);
  bool IsRegistered(std::string_view family) const;

  // Every family with at least one series, sorted by name; the series of a
  // family sorted by their label values.
  util::Result<std::vector<MetricFamily>> Gather(const FamilyFilter& filter = nullptr) const;
  // The text exposition (content type kTextContentType) of the same.
  util::Result<std::string> WriteText(const FamilyFilter& filter = nullptr) const;
  // The same handed to `sink` in pieces of about TextStream::kPiece bytes,
  // collector by collector. A collector's error is joined into the result
  // after the others have written theirs; the sink's ends the exposition.
  util::Status StreamText(const TextSink& sink, const FamilyFilter& filter = nullptr) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>, std::less<>> by_family_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The text format of families (sorted as given).
void WriteFamilies(std::string& out, const std::vector<MetricFamily>& families);
// A value as the text format writes it: the shortest form that reads back
// the same, "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double v);
// The same written at `out`, which has room for kMaxValueChars; returns the
// end of what it wrote.
inline constexpr size_t kMaxValueChars = 32;
char* WriteValue(char* out, double v);
std::string FormatValue(double v);
// A label value with "\\", "\"" and line feeds escaped.
void AppendLabelValue(std::string& out, std::string_view v);
// A help text with "\\" and line feeds escaped.
void AppendHelp(std::string& out, std::string_view v);

}  // namespace tavrin::metrics
