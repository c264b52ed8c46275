/*
 * Saves the registry's metrics in an InfluxDB engine and condenses them there. SaveRaw gathers
 * families, turns them into points and line protocol and writes them to the database raw;
 * Aggregate runs the configured queries on raw and writes their rows to agg. The engine is either
 * one reached by URL or a child process that New configures and supervises. New must succeed
 * before StartRaw and StartAggregate, whose timers hand the blocking work to a small pool. State
 * shared between those timers, the pool and Close lives in Savers, and Close takes everything down
 * in a fixed order.
 */
#include "metrics/store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/config/config.h"
#include "lib/httpclient/httpclient.h"
#include "lib/logctl/logger.h"
#include "lib/supervise/supervise.h"
#include "lib/util/base64.h"
#include "lib/util/random.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"

namespace tavrin::metrics {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- points ----------------------------------------------------------------

namespace {}  // namespace

// Makes one point per series, with NaN values left out because the engine can't store them. A
// histogram with buckets 0.5:1, 1:2, 2.5:2, three samples and sum 3.8 gives the fields 0.5=1, 1=2,
// 2.5=2, +Inf=3, count=3 and sum=3.8.
std::vector<Point> FamiliesToPoints(const std::vector<MetricFamily>& families, util::TimePoint tick) {
  std::vector<Point> out;
  util::TimePoint t = tick;
  for (const auto& f : families) {
    for (const auto& m : f.metrics) {
      Point p;
      p.Name = f.name;
      p.Type = f.type;
      for (const auto& l : m.labels) p.Tags[l.name] = l.value;
      auto count_and_sum = [&] {
        p.Fields.emplace_back("count", static_cast<double>(m.sample_count));
        if (!std::isnan(m.sample_sum)) p.Fields.emplace_back("sum", m.sample_sum);
      };
      switch (f.type) {
        case MetricType::kSummary:
          for (const auto& q : m.quantiles)
            if (!std::isnan(q.value)) p.Fields.emplace_back(FormatValue(q.quantile), q.value);
          // A summary without observations loses its NaN quantiles here but still yields a point
          // with its count and sum.
          count_and_sum();
          break;
        case MetricType::kHistogram: {
          bool has_inf = false;
          for (const auto& b : m.buckets) {
            has_inf = has_inf || std::isinf(b.upper_bound);
            p.Fields.emplace_back(FormatValue(b.upper_bound), static_cast<double>(b.cumulative_count));
          }
          // Collected buckets normally lack the +Inf one; its cumulative count is by definition
          // the number of samples. One that is present already is not written twice.
          if (!has_inf) p.Fields.emplace_back("+Inf", static_cast<double>(m.sample_count));
          count_and_sum();
          break;
        }
        default: {
          // Untyped metrics get the key "value". Queries name these field keys, so changing one
          // cuts them off from data already stored.
          const char* key = f.type == MetricType::kGauge     ? "gauge"
                            : f.type == MetricType::kCounter ? "counter"
                                                             : "value";
          if (!std::isnan(m.value)) p.Fields.emplace_back(key, m.value);
        }
      }
      // Line protocol has no form for a point without fields; a gauge at NaN ends here.
      if (p.Fields.empty()) continue;
      if (m.timestamp_ms > 0) t = util::TimePoint(std::chrono::milliseconds(m.timestamp_ms));
      p.Timestamp = t;
      out.push_back(std::move(p));
    }
  }
  return out;
}

namespace {

// Line protocol escapes: measurements escape "," and " "; keys and tag
// values also "=".
void AppendEscaped(std::string& out, std::string_view s, bool equals) {
  for (char c : s) {
    if (c == ',' || c == ' ' || (equals && c == '=') || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
}

}  // namespace

// Encodes points in order, one line each, such as "cpu,uid=a gauge=42.5 1000000000" for a point
// one second after the epoch. The first point with a field that is not finite stops the run:
// `refused` tells why, while `body` and `points` keep what came before it.
Encoded EncodeLineProtocol(const std::vector<Point>& points) {
  Encoded e;
  for (const auto& p : points) {
    // All fields are checked before the first byte is appended, so the body never ends in half a
    // point.
    for (const auto& [k, v] : p.Fields)
      if (!std::isfinite(v)) {
        e.refused =
            util::Error(util::Sprintf("unable to write point %s: field %s: unsupported value %v", p.Name, k, v));
        return e;
      }
    AppendEscaped(e.body, p.Name, false);
    for (const auto& [k, v] : p.Tags) {
      // Line protocol allows no empty tag key or value; to the engine a missing tag and an empty
      // one are the same.
      if (k.empty() || v.empty()) continue;
      e.body += ',';
      AppendEscaped(e.body, k, true);
      e.body += '=';
      AppendEscaped(e.body, v, true);
    }
    // A space parts the tags from the first field, commas part the fields after it.
    char sep = ' ';
    for (const auto& [k, v] : p.Fields) {
      e.body += sep;
      sep = ',';
      AppendEscaped(e.body, k, true);
      e.body += '=';
      AppendValue(e.body, v);
    }
    e.body += ' ';
    // Nanoseconds, matching the precision that Write announces to the engine.
    e.body +=
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(p.Timestamp.time_since_epoch()).count());
    e.body += '\n';
    ++e.points;
  }
  return e;
}

// With a positive offset, gives the window of length `interval` that ends at the latest daily
// occurrence of that offset not after `to`; `from` then plays no part. Example with offset 2h and
// interval 24h: for `to` at 01:30 today, 02:00 today is still ahead, so the window runs from 02:00
// two days ago to 02:00 yesterday. At 03:00 it would end at 02:00 today.
std::pair<util::TimePoint, util::TimePoint> ShiftWindow(util::TimePoint from, util::TimePoint to,
                                                        std::chrono::nanoseconds offset,
                                                        std::chrono::nanoseconds interval) {
  if (offset.count() <= 0) return {from, to};
  // Days are counted from the epoch, so the offset is relative to midnight UTC and not to local
  // time.
  auto day = std::chrono::floor<std::chrono::days>(to);
  util::TimePoint end = day + std::chrono::duration_cast<util::TimePoint::duration>(offset);
  // One step back is enough for offsets below a day.
  if (end > to) end -= std::chrono::days(1);
  return {end - std::chrono::duration_cast<util::TimePoint::duration>(interval), end};
}

// ---- the engine ------------------------------------------------------------

namespace {

// Lets the kernel choose: the address is bound with port 0 and getsockname tells which port it
// became. The socket is closed again, so the number is a suggestion and not a reservation.
util::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Fail(util::ErrnoError("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    // Taken before close, which may overwrite errno.
    auto e = util::ErrnoError("binding a loopback port");
    ::close(fd);
    return util::Fail(e);
  }
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

// A file readable by the server's user only, made anew.
util::Status WriteOwnerOnly(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::remove(path, ec);
  return config::WriteNewFile(path.string(), content);
}

// JSON quoting serves for TOML basic strings too: both escape quotes, backslashes and control
// characters with a backslash.
std::string TomlString(std::string_view s) {
  std::string out;
  vxjson::AppendJSONString(out, s);
  return out;
}

// The error text of an engine reply: its JSON "error", else the status line.
std::string ReplyError(const httpclient::Reply& r) {
  if (auto j = vxjson::Parse(r.body); j && j->IsObject()) {
    auto e = j->object_if()->AsString("error");
    if (!e.empty()) return e;
  }
  return r.status_line.empty() ? std::to_string(r.status) : r.status_line;
}

}  // namespace

// The connection to the engine. New fills in base, user and password before the first request.
// `child` stays null for an engine reached by URL, which is how the other methods tell the two
// cases apart.
struct DiskStore::Engine {
  std::string base;  // "http://127.0.0.1:8086"
  std::string user, password;
  // Queries sign in as a user that may only read the two databases: the
  // engine runs whatever a query text says, also over GET.
  std::string reader;
  httpclient::Client client{[] {
    httpclient::Options o;
    o.connect_timeout = 5s;
    o.timeout = 120s;
    return o;
  }()};
  // Declared last and so destroyed first: its ready check uses the members above.
  std::unique_ptr<supervise::Supervisor> child;

  // Sends one request and returns the reply whatever its status; judging the status is left to the
  // callers, as success is 204 for a write or ping but any 2xx for a statement.
  util::Result<httpclient::Reply> Do(const std::string& method, const std::string& path, util::QueryValues query,
                                     std::optional<std::string> body, const std::string& content_type = "",
                                     std::function<util::Status(std::string_view)> sink = nullptr,
                                     bool as_reader = false) {
    httpclient::Request req;
    req.method = method;
    req.url = base + path;
    if (!query.empty()) req.url += "?" + util::EncodeQuery(query);
    // Without a reader account, as with an engine reached by URL, queries fall back to the main
    // user. Both accounts share the password.
    const std::string& who = as_reader && !reader.empty() ? reader : user;
    if (!who.empty()) req.headers.Set("Authorization", "Basic " + util::Base64Encode(who + ":" + password));
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    req.body = std::move(body);
    req.sink = std::move(sink);
    req.label = "metrics store";
    return client.Do(req);
  }

  // A statement that changes the catalogue (POST): the statement's error.
  util::Status Exec(const std::string& text) {
    // The statement travels as a form body rather than in the URL, which also keeps passwords in
    // CREATE USER out of the request line.
    util::QueryValues form;
    form["q"] = {text};
    auto r = Do("POST", "/query", {}, util::EncodeQuery(form), "application/x-www-form-urlencoded");
    if (!r) return util::Fail(r.error());
    if (r->status / 100 != 2) return util::Fail(ReplyError(*r));
    auto j = vxjson::Parse(r->body);
    if (!j || !j->IsObject()) return util::Fail("unexpected reply: " + r->body.substr(0, 200));
    auto results = j->object_if()->AsArray("results");
    // InfluxDB reports a failed statement inside a 200 reply, so the status alone does not prove
    // success.
    for (const auto& res : results)
      if (auto* o = res.object_if(); o && !o->AsString("error").empty()) return util::Fail(o->AsString("error"));
    return util::Ok();
  }

  util::Status Ping() {
    auto r = Do("GET", "/ping", {}, std::nullopt);
    if (!r) return util::Fail(r.error());
    // InfluxDB answers a ping with 204 and no body.
    if (r->status != 204) return util::Fail("ping: " + ReplyError(*r));
    return util::Ok();
  }
};

namespace {

// Both listeners are bound to the loopback address, and authentication is on, without which the
// reader's grants would have no effect. Policies are not created automatically: New names them
// itself. New passes the retention of the raw data as `retention_check`.
std::string InfluxConfig(const fs::path& dir, int http_port, int rpc_port, util::Duration retention_check) {
  auto q = [](const fs::path& p) { return TomlString(p.string()); };
  std::ostringstream o;
  o << "reporting-enabled = false\n"
    << "bind-address = " << TomlString("127.0.0.1:" + std::to_string(rpc_port)) << "\n"
    << "[meta]\n  dir = " << q(dir / "meta") << "\n  retention-autocreate = false\n  logging-enabled = false\n"
    << "[data]\n  dir = " << q(dir / "data") << "\n  wal-dir = " << q(dir / "wal")
    << "\n  query-log-enabled = false\n  trace-logging-enabled = false\n"
    << "[retention]\n  enabled = true\n  check-interval = " << TomlString(retention_check.String()) << "\n"
    << "[monitor]\n  store-enabled = false\n"
    << "[subscriber]\n  enabled = false\n"
    << "[continuous_queries]\n  enabled = false\n  log-enabled = false\n"
    << "[ifql]\n  enabled = false\n"
    << "[http]\n  enabled = true\n  bind-address = " << TomlString("127.0.0.1:" + std::to_string(http_port))
    << "\n  auth-enabled = true\n  log-enabled = false\n  suppress-write-log = true\n  pprof-enabled = false\n"
    << "  unix-socket-enabled = false\n  max-row-limit = 0\n"
    << "[logging]\n  level = \"error\"\n  suppress-logo = true\n";
  return o.str();
}

// The password of the engine's admin, made at the first start.
util::Result<std::string> AdminPassword(const fs::path& file) {
  // The password must stay the same across starts, because the engine keeps the admin in its own
  // meta directory. An existing file is therefore reused, and an empty one is an error instead of
  // a reason to make a new password that the stored admin would not accept.
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file);
    std::string pw;
    std::getline(in, pw);
    if (pw.empty()) return util::Fail(file.string() + " is empty");
    return pw;
  }
  // Hex digits need no escaping where the password is later placed between single quotes in a
  // statement.
  auto pw = util::RandHex(24);
  if (!pw) return util::Fail(pw.error());
  if (auto st = WriteOwnerOnly(file, *pw + "\n"); !st) return util::Fail(st.error());
  return *pw;
}

// Seconds of a duration as InfluxQL's duration literal ("168h0m0s" is
// accepted as it is).
std::string InfluxDuration(util::Duration d) { return d.String(); }

// Reads a time without going through a double: nanosecond stamps of today have 19 digits, more
// than the 53 bits of a double can hold exactly.
std::optional<int64_t> AsNanos(const vxjson::JSONValue& v) {
  if (auto* t = v.number_if()) {
    int64_t n = 0;
    auto r = std::from_chars(t->data(), t->data() + t->size(), n);
    // The whole text must be consumed, so "1.5" or "1e9" is refused instead of being cut to 1.
    if (r.ec == std::errc() && r.ptr == t->data() + t->size()) return n;
  }
  if (auto* i = v.int64_if()) return *i;
  return std::nullopt;
}

// Accepts whichever number form the parser produced; null, strings and booleans give nullopt, and
// Aggregate then skips the row.
std::optional<double> AsDouble(const vxjson::JSONValue& v) {
  if (auto* t = v.number_if()) {
    double d = 0;
    auto r = std::from_chars(t->data(), t->data() + t->size(), d);
    if (r.ec == std::errc()) return d;
  }
  if (auto* i = v.int64_if()) return static_cast<double>(*i);
  if (auto* d = v.float64_if()) return *d;
  return std::nullopt;
}

}  // namespace

namespace detail {

// Parses one line of a chunked reply and appends its results to `out`. An error at the top level
// fails the call, whereas the error of a single statement is kept in its QueryResult for the
// caller. Chunks are not merged: a series that spans two lines shows up in two results, so readers
// have to loop over all of them.
util::Status ParseChunk(std::string_view line, ResultStream& out) {
  auto j = vxjson::Parse(line);
  if (!j) return util::Fail(j.error());
  if (!j->IsObject()) return util::Fail("query reply is not an object");
  const auto& o = *j->object_if();
  if (auto e = o.AsString("error"); !e.empty()) return util::Fail(e);
  for (const auto& rv : o.AsArray("results")) {
    auto* r = rv.object_if();
    if (!r) continue;
    QueryResult res;
    res.error = r->AsString("error");
    for (const auto& sv : r->AsArray("series")) {
      auto* s = sv.object_if();
      if (!s) continue;
      Series series;
      series.name = s->AsString("name");
      for (const auto& [k, v] : s->AsObject("tags"))
        if (auto* t = v.string_if()) series.tags[k] = *t;
      for (const auto& c : s->AsArray("columns"))
        if (auto* t = c.string_if()) series.columns.push_back(*t);
      for (const auto& row : s->AsArray("values")) {
        std::vector<vxjson::JSONValue> values;
        if (auto* a = row.array_if())
          for (const auto& v : *a) values.push_back(v);
        // A row that is not an array is kept as an empty one; users of the rows check the size
        // before indexing.
        series.values.push_back(std::move(values));
      }
      res.series.push_back(std::move(series));
    }
    out.push_back(std::move(res));
  }
  return util::Ok();
}

}  // namespace detail

namespace {

using detail::ParseChunk;

}  // namespace

// ---- the store -------------------------------------------------------------

struct DiskStore::Savers {
  // Timer handlers and posted work hold this struct through a shared pointer, so its mutex and
  // flag are valid whenever they run. The order of members matters: the timers run on own_io,
  // which is declared first and so destroyed last. It stays null when the caller supplied timers.
  std::unique_ptr<vxsync::IoPool> own_io;
  std::shared_ptr<Timers> timers;
  std::unique_ptr<vxsync::BlockingPool> pool;  // the savers' blocking writes
  // Guards agg_timer, agg_prev and stopped.
  std::mutex mu;
  std::shared_ptr<TimerHandle> agg_timer;
  util::TimePoint agg_prev{};
  bool stopped = false;
};

// Brings up the engine, then the databases, then the reader account, then the savers. An early
// return destroys the half-built store, whose destructor calls Close; Close therefore has to cope
// with savers_ being null, and it stops a child that was already started.
util::Result<std::unique_ptr<DiskStore>> DiskStore::New(std::shared_ptr<Registry> registry,
                                                        const domain::MetricsConfig& config, StoreDeps deps) {
  if (config.AggregateDataInterval.value() < 1s)
    return util::Fail(
        util::Sprintf("aggregate-data-interval must be at least 1s, got %s", config.AggregateDataInterval.String()));
  if (config.RawDataInterval.value() <= 0ns)
    return util::Fail(util::Sprintf("raw-data-interval must be positive, got %s", config.RawDataInterval.String()));
  auto s = std::unique_ptr<DiskStore>(new DiskStore());
  s->cfg_ = config;
  s->registry_ = std::move(registry);
  s->deps_ = std::move(deps);
  s->engine_ = std::make_unique<Engine>();
  auto& e = *s->engine_;

  if (!config.InfluxURL.empty()) {
    // Trailing slashes go because request paths bring their own: base + "/ping" would otherwise
    // hold two in a row.
    e.base = config.InfluxURL;
    while (!e.base.empty() && e.base.back() == '/') e.base.pop_back();
    e.user = config.InfluxUsername;
    e.password = config.InfluxPassword;
    if (auto st = e.Ping(); !st) return util::Fail(util::Sprintf("can't start metrics engine: %s", st.error()));
  } else {
    fs::path dir = config.Path;
    std::error_code ec;
    fs::create_directories(dir / "meta", ec);
    // Replaces the mode even when the directory exists already, so one made with wider permissions
    // is narrowed. The meta directory is where the engine keeps its users.
    if (!ec) fs::permissions(dir / "meta", fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return util::Fail(util::Sprintf("can't create meta dir: %s", ec.message()));
    fs::create_directories(dir / "data", ec);
    fs::create_directories(dir / "wal", ec);

    auto pw = AdminPassword(dir / "admin-password");
    if (!pw) return util::Fail(util::Sprintf("can't start metrics engine: %s", pw.error()));
    e.user = "tavrin";
    e.password = *pw;
    std::string program = s->deps_.influxd;
    // A name with a slash is taken as a path; a bare name is looked up along PATH, where the first
    // executable match wins.
    if (program.find('/') == std::string::npos) {
      // supervise runs the path as given: find the program first.
      program.clear();
      if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        for (std::string d; std::getline(dirs, d, ':');)
          if (!d.empty() && ::access((fs::path(d) / s->deps_.influxd).c_str(), X_OK) == 0) {
            program = (fs::path(d) / s->deps_.influxd).string();
            break;
          }
      }
      if (program.empty())
        return util::Fail(util::Sprintf("can't start metrics engine: %s not found", s->deps_.influxd));
    }
    auto conf = dir / "influxdb.conf";
    // The ports are free when chosen but may be taken before the engine
    // binds them: an engine that ends before it is ready gets other ports.
    util::Error last = util::Error("not started");
    for (int attempt = 0; attempt < 3 && !e.child; ++attempt) {
      auto http_port = FreeLoopbackPort();
      auto rpc_port = FreeLoopbackPort();
      if (!http_port || !rpc_port)
        return util::Fail(util::Sprintf("can't start metrics engine: %s", (!http_port ? http_port : rpc_port).error()));
      // Set before Start, since the ready check below already sends its requests to this address.
      e.base = "http://127.0.0.1:" + std::to_string(*http_port);
      if (auto st = WriteOwnerOnly(conf, InfluxConfig(dir, *http_port, *rpc_port, config.RawDataRetention)); !st)
        return util::Fail(util::Sprintf("can't start metrics engine: %s", st.error()));

      supervise::Options o;
      o.name = "influxd";
      o.cwd = dir;
      o.log_output = false;  // the engine's own logging is not the server's
      o.ready_timeout = s->deps_.ready_timeout;
      o.poll_interval = 50ms;
      // Captured by value: the supervisor keeps the command beyond this round of the loop.
      o.command = [program, conf] { return std::vector<std::string>{program, "run", "-config", conf.string()}; };
      // Ready once it answers and its admin exists: creating the admin is
      // allowed without credentials only while there is none, and creating
      // it again with its own password changes nothing.
      Engine* eng = &e;
      // The plain pointer stays valid because the Engine sits on the heap, owned by the store, and
      // owns the child in turn.
      o.ready = [eng](pid_t) -> util::Status {
        if (auto st = eng->Ping(); !st) return st;
        return eng->Exec(
            util::Sprintf("CREATE USER \"%s\" WITH PASSWORD '%s' WITH ALL PRIVILEGES", eng->user, eng->password));
      };
      auto sup = supervise::Supervisor::Start(std::move(o));
      if (!sup) {
        // Kept so that after the third failed attempt the last cause is reported.
        last = sup.error();
        continue;
      }
      e.child = std::move(*sup);
    }
    if (!e.child) return util::Fail(util::Sprintf("can't start metrics engine: %s", last));
  }

  // The policy names ret_raw and ret_agg are repeated in the Write calls of SaveRaw and Aggregate
  // and have to match them.
  if (auto st = e.Exec(util::Sprintf("CREATE DATABASE raw WITH DURATION %s REPLICATION 1 NAME ret_raw",
                                     InfluxDuration(config.RawDataRetention)));
      !st)
    return util::Fail(util::Sprintf("can't create raw data db: %s", st.error()));
  if (auto st = e.Exec(util::Sprintf("CREATE DATABASE agg WITH DURATION %s REPLICATION 1 NAME ret_agg",
                                     InfluxDuration(config.AggregateDataRetention)));
      !st)
    return util::Fail(util::Sprintf("can't create aggregate data db: %s", st.error()));
  // The reader account is made in the engine run here; an engine reached by URL keeps the accounts
  // its owner set up.
  if (e.child) {
    for (const auto& stmt :
         {util::Sprintf("CREATE USER \"tavrin_read\" WITH PASSWORD '%s'", e.password),
          std::string("GRANT READ ON raw TO \"tavrin_read\""), std::string("GRANT READ ON agg TO \"tavrin_read\"")})
      if (auto st = e.Exec(stmt); !st) return util::Fail(util::Sprintf("can't start metrics engine: %s", st.error()));
    e.reader = "tavrin_read";
  }

  s->savers_ = std::make_shared<Savers>();
  s->savers_->timers = s->deps_.timers;
  // Timers passed in, for example ones with a controlled clock, are used as they are; otherwise
  // the store runs its own on one thread.
  if (!s->savers_->timers) {
    s->savers_->own_io = std::make_unique<vxsync::IoPool>(1, "metrics-savers");
    s->savers_->own_io->Start();
    s->savers_->timers = NewAsioTimers(*s->savers_->own_io);
  }
  s->savers_->pool = std::make_unique<vxsync::BlockingPool>(2, 16, "metrics-savers");
  return s;
}

DiskStore::~DiskStore() { (void)Close(); }

void DiskStore::Log(std::string_view level, std::string_view message) {
  if (deps_.log) {
    deps_.log(level, message);
    return;
  }
  if (level != "ERROR") return;  // info lines lie below the secondary log's threshold
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, since two savers may log at the same moment from different pool threads.
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s ERROR: %.*s\n", when, static_cast<int>(message.size()), message.data());
}

std::string DiskStore::URL() const { return engine_->base; }
int DiskStore::EnginePid() const { return engine_->child ? engine_->child->pid() : -1; }
int DiskStore::EngineStarts() const { return engine_->child ? engine_->child->ready_count() : 0; }

// Posts line protocol to one database and retention policy. InfluxDB answers 204 when the points
// were stored; any other status counts as an error, 200 included.
util::Status DiskStore::Write(const std::string& db, const std::string& rp, const std::string& body) {
  auto r = engine_->Do("POST", "/write", {{"db", {db}}, {"rp", {rp}}, {"precision", {"ns"}}, {"consistency", {"one"}}},
                       body, "text/plain; charset=utf-8");
  if (!r) return util::Fail(r.error());
  if (r->status != 204) return util::Fail(ReplyError(*r));
  return util::Ok();
}

// Returns how many points were stored. Buses are signalled after a complete save of at least one
// point, so subscribers may drop series on the signal without losing data.
util::Result<size_t> DiskStore::SaveRaw(util::TimePoint tick) {
  FamilyFilter keep;
  if (!cfg_.StoreAllRawMetrics) {
    // Saves just the measurements that some aggregate query reads. The lambda holds a copy of the
    // set, and with no queries configured the set is empty and nothing is stored.
    std::set<std::string, std::less<>> read;
    for (const auto& q : cfg_.AggregateQueries) read.insert(q.Measurement);
    keep = [read](std::string_view family) { return read.contains(family); };
  }
  auto families = registry_->Gather(keep);
  if (!families) {
    Log("ERROR", util::Sprintf("err in gathering metrics: %s", families.error()));
    return util::Fail(families.error());
  }
  auto enc = EncodeLineProtocol(FamiliesToPoints(*families, tick));
  util::Status st = util::Ok();
  // A refused point does not hold back the ones encoded before it: they are still written below,
  // yet the save as a whole counts as failed and no signal is sent. A write error replaces the
  // refusal as the reported cause.
  if (enc.refused) st = util::Fail(*enc.refused);
  if (enc.points > 0) {
    if (auto w = Write("raw", "ret_raw", enc.body); !w) st = w;
  }
  // Every write error is a failure: the subscribers clear their series on
  // the signal, so a save that did not land must not send it.
  if (!st) {
    Log("ERROR", util::Sprintf("err in saving metrics: %s", st.error()));
    return util::Fail(st.error());
  }
  Log("INFO", util::Sprintf("%d raw metrics saved at %s", enc.points, util::FormatRFC3339Nano(tick)));
  if (enc.points > 0 && raw_bus_) raw_bus_->Publish();
  return enc.points;
}

// Runs the configured queries one after the other. A failed write is remembered and the rest still
// run; at the end the last such error is returned in place of the total.
util::Result<size_t> DiskStore::Aggregate(util::TimePoint from, util::TimePoint to) {
  auto raw_interval = cfg_.RawDataInterval.value();
  size_t total = 0;
  std::optional<util::Error> failure;
  for (const auto& q : cfg_.AggregateQueries) {
    // Computed anew for each query, because a pre-query may move the window.
    auto [start, end] =
        ShiftWindow(from, to, cfg_.AggregateEventTimeOffset.value(), cfg_.AggregateDataInterval.value());
    if (!q.AggregatePreQueryStr.empty()) {
      auto pre = Query("raw", q.PreFetchQuery(start, end, raw_interval));
      // InfluxDB puts the time in the first column, so the first cell of the first row is the
      // moment the pre-query picked. The window shrinks to one raw interval from there: with 5s
      // and a time of 100s it becomes 100s to 105s. Without such a cell the window stays as it
      // was.
      if (pre && !pre->empty() && !(*pre)[0].series.empty() && !(*pre)[0].series[0].values.empty() &&
          !(*pre)[0].series[0].values[0].empty()) {
        if (auto t = AsNanos((*pre)[0].series[0].values[0][0])) {
          start = util::TimePoint(std::chrono::duration_cast<util::TimePoint::duration>(std::chrono::nanoseconds(*t)));
          end = start + std::chrono::duration_cast<util::TimePoint::duration>(raw_interval);
        }
      }
    }
    auto got = Query("raw", q.FinalFetchQuery(start, end));
    std::vector<Point> points;
    if (got) {
      for (const auto& res : *got)
        for (const auto& s : res.series)
          for (const auto& row : s.values) {
            // A usable row has a time and at least one value.
            if (row.size() < 2) continue;
            auto t = AsNanos(row[0]);
            if (!t) continue;
            bool all_null = true;
            for (size_t i = 1; i < row.size(); ++i) all_null = all_null && row[i].IsNull();
            if (all_null) continue;
            // The last column is the value to save; the columns between it and the time count for
            // the null check alone.
            auto v = AsDouble(row.back());
            if (!v || !std::isfinite(*v)) continue;  // a point the engine would refuse is left out
            Point p;
            // Stored under the query's own name, with the field key that FamiliesToPoints uses for
            // gauges.
            p.Name = q.Name;
            p.Tags = s.tags;
            p.Fields.emplace_back("gauge", *v);
            p.Timestamp =
                util::TimePoint(std::chrono::duration_cast<util::TimePoint::duration>(std::chrono::nanoseconds(*t)));
            points.push_back(std::move(p));
          }
    }
    auto enc = EncodeLineProtocol(points);
    // With no points there is neither a write nor a signal.
    if (enc.points == 0) {
      Log("INFO", util::Sprintf("%d aggregate metrics saved from %s to %s", 0, util::FormatRFC3339Nano(from),
                                util::FormatRFC3339Nano(to)));
      continue;
    }
    if (auto w = Write("agg", "ret_agg", enc.body); !w) {
      Log("ERROR", util::Sprintf("err in saving aggregate metrics: %s", w.error()));
      failure = w.error();
      continue;
    }
    total += enc.points;
    Log("INFO", util::Sprintf("%d aggregate metrics saved from %s to %s", enc.points, util::FormatRFC3339Nano(from),
                              util::FormatRFC3339Nano(to)));
    // Signalled per query, so one run may publish several times.
    if (agg_bus_) agg_bus_->Publish();
  }
  if (failure) return util::Fail(*failure);
  return total;
}

// Returns nullopt when the request fails, the status is not 2xx or a line can't be parsed. The
// error of a single statement is logged, but the results are still returned, so a caller that
// needs to know must look at QueryResult::error.
std::optional<ResultStream> DiskStore::Query(const std::string& db, const std::string& text) {
  ResultStream out;
  std::string pending;
  util::Status parsed = util::Ok();
  // Chunks of at most 10,000 rows, one JSON object a line, read as they come.
  auto sink = [&](std::string_view data) -> util::Status {
    pending.append(data);
    // Pieces may be cut anywhere: after "A\nB" line A is parsed and B waits in `pending` for the
    // rest. After the first parse error, further lines are dropped unparsed while the transfer
    // runs on.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      if (nl > 0 && parsed) parsed = ParseChunk(std::string_view(pending).substr(0, nl), out);
      pending.erase(0, nl + 1);
    }
    return util::Ok();
  };
  // GET runs only statements that read: the store's queries change nothing.
  auto r =
      engine_->Do("GET", "/query",
                  {{"db", {db}}, {"q", {text}}, {"epoch", {"ns"}}, {"chunked", {"true"}}, {"chunk_size", {"10000"}}},
                  std::nullopt, "", sink, true);
  if (!r) {
    Log("ERROR", util::Sprintf("query db err: %s: %s", text, r.error()));
    return std::nullopt;
  }
  // The last line may come without a line feed.
  if (!pending.empty() && parsed) parsed = ParseChunk(pending, out);
  if (r->status / 100 != 2 || !parsed) {
    // The parse error comes first because it can carry the engine's own message, which tells more
    // than the status.
    std::string why = !parsed ? parsed.error().Message() : "status " + std::to_string(r->status);
    Log("ERROR", util::Sprintf("query db err: %s: %s", text, why));
    return std::nullopt;
  }
  for (const auto& res : out)
    if (!res.error.empty()) Log("ERROR", util::Sprintf("query db err: %s: %s", text, res.error));
  return out;
}

void DiskStore::StartRaw() {
  auto savers = savers_;
  raw_ticker_ = AlignedTicker::Start(savers->timers, cfg_.RawDataInterval.value(), [this, savers](util::TimePoint t) {
    // The timer callback hands the save to the pool, as gathering and writing would block the
    // timer thread. The ticker is moved on after the save has returned, so raw saves do not
    // overlap.
    bool queued = savers->pool->TryPost([this, t] {
      (void)SaveRaw(t);
      if (raw_ticker_) raw_ticker_->Next();
    });
    // With the pool full this tick is skipped, and the ticker has to be moved on here because no
    // queued work will do it.
    if (!queued) raw_ticker_->Next();
  });
}

// One link of a chain: the posted work aggregates, then sets a timer whose handler calls this
// method for the following window. Two aggregations of the chain therefore never run at once, and
// each window begins where the last one ended.
void DiskStore::RunAggregateTick(util::TimePoint from, util::TimePoint to) {
  auto savers = savers_;
  bool queued = savers->pool->TryPost([this, savers, from, to] {
    (void)Aggregate(from, to);
    // Locked after Aggregate, so that Close does not wait on the mutex for a long query. Since
    // Close sets `stopped` under the same mutex, either this work sees the flag or Close finds the
    // new timer and cancels it.
    std::lock_guard g(savers->mu);
    if (savers->stopped) return;
    savers->agg_prev = to;
    // A plain periodic ticker: the next tick one interval after this one.
    auto next = to + std::chrono::duration_cast<util::TimePoint::duration>(cfg_.AggregateDataInterval.value());
    // Set from `to` and not from the present time, so a slow aggregation does not shift the later
    // ticks: with a 60s interval and `to` at 120s the next is at 180s, covering 120s to 180s.
    savers->agg_timer = savers->timers->At(next, [this, savers, next] {
      util::TimePoint prev;
      {
        // Held for this read alone and released before the next link is started.
        std::lock_guard g(savers->mu);
        if (savers->stopped) return;
        prev = savers->agg_prev;
      }
      RunAggregateTick(prev, next);
    });
  });
  if (!queued) Log("ERROR", "aggregate saver: no free worker");
}

void DiskStore::StartAggregate() {
  // Asks the timers for the time, so that the first window and later ticks share one clock. The
  // first aggregation starts at once and covers the interval just past.
  auto now = savers_->timers->Now();
  RunAggregateTick(now - std::chrono::duration_cast<util::TimePoint::duration>(cfg_.AggregateDataInterval.value()),
                   now);
}

// Stops the sources of work before the things that work uses: the ticker, the aggregate timer, the
// pool, the timer thread and at last the engine, to which a running save may still be writing. A
// second call, such as the destructor's, does nothing.
util::Status DiskStore::Close() {
  if (closed_) return util::Ok();
  closed_ = true;
  if (raw_ticker_) {
    raw_ticker_->Stop();
    Log("INFO", "Stopping storing raw metrics");
  }
  if (savers_) {
    {
      std::lock_guard g(savers_->mu);
      // Set before the pool stops, so an aggregation that is still running does not arm another
      // timer when it finishes.
      savers_->stopped = true;
      if (savers_->agg_timer) savers_->agg_timer->Cancel();
    }
    Log("INFO", "Stopping storing aggregate metrics");
    savers_->pool->Stop();
    if (savers_->own_io) {
      // Stopped after the pool, because work finishing there may still call on the timers.
      savers_->own_io->Stop();
      savers_->own_io->Join();
    }
    // Timer handlers and work that never ran hold the savers: with the
    // store's own threads all joined, dropping the pool and the context
    // (after the timer handle, so that the context outlives the timer it
    // serves) ends that cycle.
    if (savers_->own_io) {
      {
        std::lock_guard g(savers_->mu);
        savers_->agg_timer.reset();
      }
      savers_->pool.reset();
      savers_->own_io.reset();
    }
  }
  Log("INFO", "closing metrics tsdb");
  if (engine_ && engine_->child) engine_->child->Stop();
  return util::Ok();
}

}  // namespace tavrin::metrics
