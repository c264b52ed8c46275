/*
 * Polls sensors for their current metrics at an interval and keeps the latest values as gauges for
 * the registry. Gatherer::New makes the table's columns from the endpoint catalogue, Gather starts
 * a Loop, and a tick with the link up queues a poll on a pool whose threads limit how many run at
 * once. Polls write values into a row through atomics while Collect and StreamText read from a
 * snapshot of the rows, so the two share a lock only for finding or listing rows. A loop ends by
 * Stop, or by finding its link down, which also zeroes its row.
 */
#include "metrics/gatherer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "lib/logctl/logger.h"
#include "lib/messaging/message.h"
#include "lib/metadata/apirecords.h"
#include "lib/util/resources.h"
#include "lib/vxjson/value.h"
#include "lib/vxsync/pool.h"

namespace tavrin::metrics {

namespace sd = sensorapi::configuration::sensordriver;

// Replaces each byte outside letters, digits, '_' and ':' by one '_', so "disk.read-rate" gives
// "sensor_disk_read_rate". Different metrics can therefore end up with the same family name ("a.b"
// and "a-b"); Gatherer::New refuses such a catalogue.
std::string SensorFamilyName(std::string_view metric) {
  std::string out = "sensor_";
  for (char c : metric) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    out += ok ? c : '_';
  }
  return out;
}

// ---- the table -----------------------------------------------------------

struct SensorGauges::Row {
  // `n` is the number of columns. The presence bits take one word for each 64 columns, rounded up:
  // 64 columns need 1 word, 65 need 2. The label text is built once here, because StreamText keeps
  // views of it while other threads use the row.
  Row(std::string u, std::string g, size_t n)
      : uid(std::move(u)),
        gid(std::move(g)),
        values(new detail::AtomicDouble[n]),
        present(new std::atomic<uint64_t>[(n + 63) / 64]) {
    for (size_t i = 0; i < (n + 63) / 64; ++i) present[i] = 0;
    labels_text = "{uid=\"";
    AppendLabelValue(labels_text, uid);
    labels_text += "\",gid=\"";
    AppendLabelValue(labels_text, gid);
    labels_text += "\"} ";
  }
  // Column 70 is bit 6 of word 1. The acquire pairs with the release in Set: a reader that sees
  // the bit also sees the value stored before it.
  bool Has(size_t i) const { return present[i / 64].load(std::memory_order_acquire) & (uint64_t{1} << (i % 64)); }

  std::string uid, gid;
  std::string labels_text;  // '{uid="..",gid=".."} ' of the text format
  std::unique_ptr<detail::AtomicDouble[]> values;
  std::unique_ptr<std::atomic<uint64_t>[]> present;
};

SensorGauges::SensorGauges(std::vector<std::string> metrics, std::vector<std::string> helps) {
  // Missing help texts become empty ones, so that helps[i] exists for each metric below.
  helps.resize(metrics.size());
  // The columns in the order of their family names, the order the text
  // writes them in: neighbouring families then read neighbouring values of
  // each row, mostly from the same cache lines.
  std::vector<std::pair<std::string, size_t>> by_family;
  for (size_t i = 0; i < metrics.size(); ++i) by_family.emplace_back(SensorFamilyName(metrics[i]), i);
  std::stable_sort(by_family.begin(), by_family.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [family, i] : by_family) {
    // Has to come before the move on the next line, which empties metrics[i]. The size of metrics_
    // at this point is the number of the column about to be added.
    index_.emplace(metrics[i], static_cast<int>(metrics_.size()));
    metrics_.push_back(std::move(metrics[i]));
    helps_.push_back(std::move(helps[i]));
    families_.push_back(std::move(family));
  }
}

SensorGauges::~SensorGauges() = default;

int SensorGauges::Index(std::string_view metric) const {
  auto it = index_.find(std::string(metric));
  return it == index_.end() ? -1 : it->second;
}

// Tries the shared lock first, since the row exists from a sensor's first poll on. Between the two
// locks another thread may have made it, so the slot is looked up again and filled only when still
// null. The map holds rows by pointer, so adding others later does not move the one returned.
SensorGauges::Row& SensorGauges::RowFor(const std::string& uid, const std::string& gid) {
  auto key = std::make_pair(uid, gid);
  {
    std::shared_lock g(mu_);
    if (auto it = rows_.find(key); it != rows_.end()) return *it->second;
  }
  std::unique_lock g(mu_);
  auto& slot = rows_[key];
  if (!slot) slot = std::make_shared<Row>(uid, gid, metrics_.size());
  return *slot;
}

// Stores the value before the bit, so that a reader never finds a column marked present without
// its value. `index` is not checked and must be below the number of metrics.
void SensorGauges::Set(Row& row, size_t index, double v) {
  row.values[index].Store(v);
  uint64_t bit = uint64_t{1} << (index % 64);
  auto& word = row.present[index / 64];
  // Once the bit is set, later polls skip the costlier read-modify-write. It has to be a fetch_or
  // because 64 columns share the word and another thread may be setting a neighbour's bit.
  if (!(word.load(std::memory_order_relaxed) & bit)) word.fetch_or(bit, std::memory_order_release);
}

// Marks each column present as well, so a sensor that never reported a metric shows 0 for it from
// then on instead of no line.
void SensorGauges::Zero(Row& row) const {
  for (size_t i = 0; i < metrics_.size(); ++i) Set(row, i, 0);
}

// Gives nullopt for an unknown metric, an unknown row and a column that was never set; a stored 0
// comes back as 0.
std::optional<double> SensorGauges::Value(const std::string& uid, const std::string& gid,
                                          std::string_view metric) const {
  int i = Index(metric);
  if (i < 0) return std::nullopt;
  std::shared_lock g(mu_);
  auto it = rows_.find({uid, gid});
  if (it == rows_.end() || !it->second->Has(static_cast<size_t>(i))) return std::nullopt;
  return it->second->values[i].Load();
}

size_t SensorGauges::Rows() const {
  std::shared_lock g(mu_);
  return rows_.size();
}

// Copies pointers, not values, so the lock is held briefly. The values may change while the caller
// reads them: each one is whole, but a row may mix two polls.
std::vector<std::shared_ptr<SensorGauges::Row>> SensorGauges::Snapshot() const {
  std::shared_lock g(mu_);
  std::vector<std::shared_ptr<Row>> out;
  out.reserve(rows_.size());
  for (const auto& [k, r] : rows_) out.push_back(r);
  return out;
}

// A family without a single present value is left out altogether, and an empty filter lets all of
// them through.
util::Status SensorGauges::Collect(std::vector<MetricFamily>& out, const FamilyFilter& filter) const {
  auto rows = Snapshot();
  for (size_t i = 0; i < families_.size(); ++i) {
    if (filter && !filter(families_[i])) continue;
    MetricFamily f{families_[i], helps_[i], MetricType::kGauge, {}};
    for (const auto& r : rows) {
      if (!r->Has(i)) continue;
      Metric m;
      m.labels = {{"uid", r->uid}, {"gid", r->gid}};
      m.value = r->values[i].Load();
      f.metrics.push_back(std::move(m));
    }
    if (!f.metrics.empty()) out.push_back(std::move(f));
  }
  return util::Ok();
}

util::Status SensorGauges::WriteText(std::string& out, const FamilyFilter& filter) const {
  // One piece for the whole text: spilling appends it to `out` only once.
  TextStream stream(
      [&](std::string_view piece) {
        out += piece;
        return util::Ok();
      },
      SIZE_MAX);
  // Lends the text already in `out` to the stream, so the new lines are appended behind it without
  // a copy. The swap back comes before the return, so the caller gets its text again on failure
  // too.
  stream.Buffer().swap(out);
  auto st = StreamText(stream, filter);
  stream.Buffer().swap(out);
  return st;
}

util::Status SensorGauges::StreamText(TextStream& stream, const FamilyFilter& filter) const {
  // What a line needs of each row, side by side: the loop below reads it
  // once per family.
  struct Line {
    const detail::AtomicDouble* values;
    const std::atomic<uint64_t>* present;
    std::string_view labels;
  };
  std::vector<Line> lines;
  // The rows stay alive (and their label text unchanged) while they are held.
  auto rows = Snapshot();
  lines.reserve(rows.size());
  size_t longest_labels = 0;
  for (const auto& r : rows) {
    lines.push_back({r->values.get(), r->present.get(), r->labels_text});
    longest_labels = std::max(longest_labels, r->labels_text.size());
  }
  auto has = [](const Line& l, size_t i) {
    return l.present[i / 64].load(std::memory_order_acquire) & (uint64_t{1} << (i % 64));
  };
  // The columns are in family name order already.
  for (size_t i = 0; i < families_.size(); ++i) {
    if (filter && !filter(families_[i])) continue;
    // Keeps a family without values from leaving a bare header. Bits are only ever set, so a row
    // found here still has its value when the lines are written.
    if (std::none_of(lines.begin(), lines.end(), [&](const Line& l) { return has(l, i); })) continue;
    const std::string& name = families_[i];
    std::string& head = stream.Buffer();
    head += "# HELP ";
    head += name;
    head += ' ';
    AppendHelp(head, helps_[i]);
    head += "\n# TYPE ";
    head += name;
    head += " gauge\n";
    // The most that one line can take: name, labels, value and newline. The copying below checks
    // no bounds, so anything added to a line has to be counted here too.
    const size_t line_room = name.size() + longest_labels + kMaxValueChars + 1;
    // Rows at a time, as many as the piece has room for, each line written
    // in place into room made for all of them.
    for (size_t from = 0, to = 0; from < lines.size(); from = to) {
      // With 100 rows left and room for 32 lines, this pass takes 32. When there is no room for
      // even one line it still takes one, so the loop moves on.
      to = from + std::min(lines.size() - from, std::max<size_t>(1, stream.Room() / line_room));
      std::string& out = stream.Buffer();
      const size_t had = out.size();
      // The first `had` bytes are kept and writing starts behind them. The length returned cuts
      // off the room not used, so short lines and skipped rows leave no gap.
      out.resize_and_overwrite(had + (to - from) * line_room, [&](char* data, size_t) {
        char* p = data + had;
        for (size_t k = from; k < to; ++k) {
          // The rows' values are apart in memory: ask for later rows' early.
          if (k + 8 < to) {
            __builtin_prefetch(&lines[k + 8].values[i]);
            __builtin_prefetch(&lines[k + 8].present[i / 64]);
            __builtin_prefetch(lines[k + 8].labels.data());
          }
          const Line& l = lines[k];
          if (!has(l, i)) continue;
          std::memcpy(p, name.data(), name.size());
          p += name.size();
          std::memcpy(p, l.labels.data(), l.labels.size());
          p += l.labels.size();
          p = WriteValue(p, l.values[i].Load());
          *p++ = '\n';
        }
        return static_cast<size_t>(p - data);
      });
      // Done after each batch, so that the text can be handed on before the next batch asks for
      // room; an error ends the output at once.
      if (auto st = stream.Spill(); !st) return st;
    }
  }
  return util::Ok();
}

// ---- the gatherer ----------------------------------------------------------

struct Gatherer::Impl : std::enable_shared_from_this<Gatherer::Impl> {
  // Not owned, and may be null: the group of each sensor is then 0.
  domain::SensorGroupRepo* db = nullptr;
  std::shared_ptr<SensorGauges> gauges;
  std::chrono::nanoseconds interval{};
  // Set only when the caller brought no timers. Declared before `timers` so that it is destroyed
  // after them, as they are built on it.
  std::unique_ptr<vxsync::IoPool> own_io;
  std::shared_ptr<Timers> timers;
  std::unique_ptr<vxsync::BlockingPool> pool;
  std::mutex mu;
  // Weak, so that the list does not keep finished loops alive; guarded by `mu`.
  std::vector<std::weak_ptr<GatherLoop>> loops;

  std::string GroupID(const std::string& uid) const {
    return std::to_string(db ? db->GetSensorGroupByUID(uid) : int64_t{0});
  }

  void ZeroRow(const std::string& uid) { gauges->Zero(gauges->RowFor(uid, GroupID(uid))); }

  // Records one good reply: every catalogue metric under the sensor's
  // current group; the others only logged.
  void Record(const std::string& uid, const vxjson::JSONObject& values) {
    // The group is looked up for each reply rather than kept, so a sensor moved to another group
    // is recorded there from the next poll on.
    auto& row = gauges->RowFor(uid, GroupID(uid));
    for (const auto& [name, value] : values) {
      int i = gauges->Index(name);
      if (i < 0) {
        logctl::Debugf("Skipping unknown sensor %s metric %s", uid, name);
        continue;
      }
      double v = 0;
      // A number may arrive as its text, as a double or as an integer. Text that does not convert
      // is skipped, and the column keeps its earlier value.
      if (auto* t = value.number_if()) {
        auto r = std::from_chars(t->data(), t->data() + t->size(), v);
        if (r.ec != std::errc()) continue;
      } else if (auto* d = value.float64_if()) {
        v = *d;
      } else if (auto* n = value.int64_if()) {
        // Beyond 2^53 a double cannot hold each integer, so large counters are rounded here.
        v = static_cast<double>(*n);
      } else {
        logctl::Debugf("Skipping sensor %s metric %s: not a number", uid, name);
        continue;
      }
      SensorGauges::Set(row, static_cast<size_t>(i), v);
    }
  }

  // Asks with two targets and reads `values` after a 2xx reply with an object body, `failure`
  // after other statuses. In the failing cases it only logs, so the row keeps the values of the
  // last good poll.
  void PollOnce(const sd::SensorDriverPtr& driver, const std::string& uid) {
    logctl::Debugf("fetching metrics from sensor %s", uid);
    vxjson::JSONValue values, failure;
    auto r = driver->GetURL(nullptr, sd::URL{std::string(kCurrentMetricsPath), ""}, nullptr,
                            sd::Into(sd::Target(values), sd::Target(failure)));
    const auto* reply = r.response ? &*r.response : nullptr;
    bool good = reply && reply->StatusCode >= 200 && reply->StatusCode <= 299;
    if (!r.error && good && values.IsObject()) {
      Record(uid, *values.object_if());
      return;
    }
    // A lost connection is passed over here and falls through to the checks below, where it is
    // logged as a nil response if no reply came; the next tick then looks at the link itself.
    if (r.error && !r.error->Is(messaging::ErrNotConnected)) {
      logctl::Warnf("err response from sensor %v GET %v: %s", uid, kCurrentMetricsPath, r.error->Message());
      return;
    }
    if (!good) {
      if (reply && failure.IsObject()) {
        logctl::Warnf("Failure response from sensor %v GET %v, status=%v title: %v diagnostics: %v", uid,
                      kCurrentMetricsPath, reply->StatusCode, failure.object_if()->AsString("title"),
                      failure.object_if()->AsString("diagnostics"));
      } else {
        logctl::Warnf("Nil response from sensor %v GET %v", uid, kCurrentMetricsPath);
      }
      return;
    }
    logctl::Warnf("Nil response from sensor %v GET %v", uid, kCurrentMetricsPath);
  }
};

namespace {

// The polling of one sensor. Next is called on the ticker only when a poll has ended or could not
// be queued, so a slow sensor delays its own next poll instead of piling them up. Stop and Leave
// both end the loop, and whichever comes first does the work.
class Loop final : public GatherLoop, public std::enable_shared_from_this<Loop> {
 public:
  Loop(std::shared_ptr<Gatherer::Impl> g, sd::SensorDriverPtr d) : g_(std::move(g)), driver_(std::move(d)) {
    uid_ = driver_->RemoteIdentity();
  }

  // Kept apart from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object.
  void Begin() {
    logctl::Infof("Starting querying sensor %v metrics", uid_);
    // The loop keeps itself until it ends: its starter need not hold it.
    self_ = shared_from_this();
    // A strong reference in the callback would make a ring of loop, ticker and callback that
    // Release does not break. With the weak one, a tick that comes after the loop is gone does
    // nothing.
    std::weak_ptr<Loop> weak = shared_from_this();
    ticker_ = AlignedTicker::Start(g_->timers, g_->interval, [weak](util::TimePoint) {
      if (auto self = weak.lock()) self->OnTick();
    });
  }

  void Stop() override {
    // The exchange lets one caller through, even when Stop and Leave run at the same time. Unlike
    // Leave, Stop does not touch the row's values.
    if (done_.exchange(true)) return;
    ticker_->Stop();
    logctl::Infof("Stopping querying sensor");
    Release();
  }
  bool Done() const override { return done_.load(); }

 private:
  void OnTick() {
    if (done_) return;
    // Stopping the polling clears the state (an empty value): the link is down.
    auto props = driver_->GetConnProps();
    // Having no properties to look at counts the same as an empty value.
    if (!props || !props->has_value()) {
      Leave();
      return;
    }
    // Held by the queued task, so the loop outlives its wait in the queue even if Stop releases it
    // meanwhile.
    auto self = shared_from_this();
    // The pool's threads are the slots: a poll waits in its queue for one.
    bool queued = g_->pool->TryPost([self] {
      // Nothing may escape the task: Next has to be reached after a failed poll too, or one bad
      // reply would end this sensor's polling.
      try {
        self->g_->PollOnce(self->driver_, self->uid_);
      } catch (const std::exception& e) {
        logctl::Errorf("sensor %v metrics collector [PANIC RECOVER]: %v", self->uid_, e.what());
      } catch (...) {
        logctl::Errorf("sensor %v metrics collector [PANIC RECOVER]: %v", self->uid_, "unknown exception");
      }
      self->ticker_->Next();
    });
    if (!queued) {
      logctl::Warnf("sensor %v metrics poll skipped: no free slot", uid_);
      // The task that would have called Next was not queued, so it is called here; only this one
      // poll is lost.
      ticker_->Next();
    }
  }

  void Leave() {
    if (done_.exchange(true)) return;
    ticker_->Stop();
    // Replaces the last readings, which would otherwise go on showing as current for a sensor that
    // is gone.
    g_->ZeroRow(uid_);
    logctl::Debugf("sensor %s isn't connected", uid_);
    Release();
  }

  // The caller must hold a reference of its own: self_ may be the last other one, and mu_ would
  // then be destroyed while still locked. OnTick has one from the ticker's callback, and
  // Gatherer's destructor from its list.
  void Release() {
    std::lock_guard l(mu_);
    self_.reset();
  }

  // Keeps the pool and the gauges alive for as long as the loop exists, even past the Gatherer.
  std::shared_ptr<Gatherer::Impl> g_;
  sd::SensorDriverPtr driver_;
  std::mutex mu_;
  std::shared_ptr<Loop> self_;
  std::string uid_;
  std::shared_ptr<AlignedTicker> ticker_;
  std::atomic<bool> done_{false};
};

}  // namespace

util::Result<std::unique_ptr<Gatherer>> Gatherer::New(domain::SensorGroupRepo* db, const domain::MetricsConfig& config,
                                                      GathererDeps deps) {
  std::string text;
  if (deps.catalogue) {
    text = *deps.catalogue;
  } else {
    auto embedded = util::resources::Get(kEndpointCatalogue);
    if (!embedded) return util::Fail(util::Sprintf("embedded resource %s is missing", kEndpointCatalogue));
    text = std::string(*embedded);
  }
  auto list = metadata::DecodeEndpointList(text);
  if (!list) {
    logctl::Errorf("Failed to parse allowed endpoint list file %v: %v", "allowed_endpoints.json", list.error());
    return util::Fail(list.error());
  }
  auto entry = list->find(std::string(kCurrentMetricsKey));
  // The key must name exactly one endpoint and that must be a GET, since PollOnce sends nothing
  // else.
  if (entry == list->end() || entry->second.size() != 1 || entry->second[0].Method != "GET")
    return util::Fail("unable to look up the current metrics metadata");
  const auto& fields = entry->second[0].ResponseFields;

  auto g = std::unique_ptr<Gatherer>(new Gatherer());
  g->registry_ = std::make_shared<metrics::Registry>();
  // Registered before the catalogue is read through, so that the IsRegistered check below also
  // finds clashes with these collectors' families.
  if (auto st = g->registry_->Register(NewProcessCollector()); !st)
    return util::Fail(util::Sprintf("configuring metrics registry: %v", st.error()));
  if (auto st = g->registry_->Register(NewRuntimeCollector()); !st)
    return util::Fail(util::Sprintf("configuring metrics registry: %v", st.error()));

  // With storage disabled the configuration keeps its zeros: a zero
  // interval would poll without pause and zero slots would never poll.
  g->interval_ = config.RawDataInterval.value().count() > 0 ? config.RawDataInterval.value() : std::chrono::minutes(5);
  g->slots_ = config.SemaphoreSize > 0 ? static_cast<size_t>(config.SemaphoreSize) : 50;

  std::vector<std::string> names, helps;
  std::set<std::string> seen;
  for (const auto& f : fields) {
    auto family = SensorFamilyName(f.Name);
    // `seen` catches two metrics that map to one family, as "a.b" and "a-b" do; the registry
    // catches a family that a collector above already has.
    if (!seen.insert(family).second || g->registry_->IsRegistered(family))
      return util::Fail(util::Sprintf("unable to register metric collector for %v: %v", f.Name,
                                      util::Error::Wrap(ErrAlreadyRegistered, family)));
    names.push_back(f.Name);
    helps.push_back(f.Description);
  }
  g->gauges_ = std::make_shared<SensorGauges>(std::move(names), std::move(helps));
  if (!g->gauges_->Describe().empty()) {
    if (auto st = g->registry_->Register(g->gauges_); !st)
      return util::Fail(util::Sprintf("unable to register metric collector for %v: %v", "sensor gauges", st.error()));
  }

  auto impl = std::make_shared<Impl>();
  impl->db = db;
  impl->gauges = g->gauges_;
  impl->interval = g->interval_;
  impl->timers = deps.timers;
  if (!impl->timers) {
    impl->own_io = std::make_unique<vxsync::IoPool>(1, "metrics-timers");
    impl->own_io->Start();
    impl->timers = NewAsioTimers(*impl->own_io);
  }
  // One thread for each slot: this is what limits the polls running at once.
  impl->pool = std::make_unique<vxsync::BlockingPool>(g->slots_, 1 << 16, "metrics-polls");
  g->impl_ = std::move(impl);
  return g;
}

// impl_ is null when New failed before setting it. The order matters: loops stop first so that
// they queue no more polls, then the pool, and last the timers' own thread, if there is one.
Gatherer::~Gatherer() {
  if (!impl_) return;
  std::vector<std::shared_ptr<GatherLoop>> loops;
  {
    // Collected under the lock but stopped after it is let go; the strong pointers also keep each
    // loop alive through its Stop.
    std::lock_guard l(impl_->mu);
    for (auto& w : impl_->loops)
      if (auto p = w.lock()) loops.push_back(p);
  }
  for (auto& l : loops) l->Stop();
  impl_->pool->Stop();
  if (impl_->own_io) {
    impl_->own_io->Stop();
    impl_->own_io->Join();
  }
}

// Takes the same path as a good reply to a poll, only without the request.
void Gatherer::RecordValues(const std::string& uid, const vxjson::JSONObject& values) { impl_->Record(uid, values); }

std::shared_ptr<GatherLoop> Gatherer::Gather(const sd::SensorDriverPtr& driver) {
  auto loop = std::make_shared<Loop>(impl_, driver);
  {
    std::lock_guard l(impl_->mu);
    // Sweeps out ended loops on each call, so the list does not grow with every reconnect.
    std::erase_if(impl_->loops, [](const auto& w) { return w.expired(); });
    impl_->loops.push_back(loop);
  }
  // Comes after the loop is listed, so that the destructor can find and stop it once it is
  // ticking.
  loop->Begin();
  return loop;
}

}  // namespace tavrin::metrics
