/*
 * Turns log calls into text lines or, for tests, into entries kept in memory. Logger::Log checks
 * the level and hands over to Core::Write, which gives the entry to the observer if there is one,
 * and otherwise passes it through the sampler to the process log and the sinks. Loggers derived
 * with Named and With share the Core of the logger they came from, and so its sinks, sampler and
 * lock. Field values are encoded as JSON when the field is made, so writing has only to join
 * texts.
 */
#include "updater/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::updater::logger {

// The switch has no default label, so a compiler can warn about a level without a text; the last
// return serves values outside the enumeration.
std::string_view LevelText(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "LEVEL";
}

namespace detail {
// Gives local time with milliseconds and the zone's offset, such as 2024-05-01T12:00:00.007+0200,
// or a final Z where the offset is zero.
std::string ISO8601(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so a time before 1970 leaves a negative rest: -1 ms gives
  // second 0 and rest -1, corrected here to second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", frac);
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken first and the offset made positive, or the remainder would be negative
    // too. An offset of -12600 seconds gives "-0330": 3 hours, and 1800 / 60 = 30 minutes.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}
}  // namespace detail

// The value is quoted and escaped at once; the key is kept as it is and escaped in AppendFields.
Field String(std::string_view key, std::string_view value) {
  Field f{std::string(key), {}};
  vxjson::AppendJSONString(f.json, value);
  return f;
}
// Digits are valid JSON as they stand, so numbers are written without quotes.
Field Int(std::string_view key, int64_t value) { return {std::string(key), std::to_string(value)}; }
Field Uint(std::string_view key, uint64_t value) { return {std::string(key), std::to_string(value)}; }
Field Bool(std::string_view key, bool value) { return {std::string(key), value ? "true" : "false"}; }
Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  return String(key, util::FormatDuration(value));
}
Field Err(const util::Error& e) { return String("error", e.Message()); }
Field NamedErr(std::string_view key, const util::Error& e) { return String(key, e.Message()); }

// Returns "" for a missing key as well as for an empty text, so the two cannot be told apart here.
std::string Entry::Field(std::string_view key) const {
  auto it = fields.find(std::string(key));
  if (it == fields.end()) return "";
  const std::string& j = it->second;
  // Texts are JSON strings; other values are given as written.
  if (j.empty() || j.front() != '"') return j;
  auto v = vxjson::Parse(j);
  // Gives the decoded text, or the stored JSON unchanged if it does not parse as a string.
  return v && v->IsString() ? *v->string_if() : j;
}

namespace {

// An output of the logger.
struct Sink {
  int fd = -1;
  // Stays false for stdout and stderr, which belong to the process and must remain open when the
  // logger goes.
  bool owned = false;
  ~Sink() {
    if (owned && fd >= 0) ::close(fd);
  }
  bool Write(std::string_view data) const {
    // A write may take just part of the data, so the loop goes on with the rest; one interrupted
    // by a signal before it wrote anything is repeated.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

util::Result<std::shared_ptr<Sink>> OpenSink(const std::string& path) {
  auto s = std::make_shared<Sink>();
  // The two names are matched before paths, so a file called "stderr" has to be given as
  // "./stderr".
  if (path == "stderr") {
    s->fd = 2;
  } else if (path == "stdout") {
    s->fd = 1;
  } else {
    // O_APPEND puts each write at the current end of the file, so existing content and lines from
    // other writers are not overwritten. O_CLOEXEC keeps the descriptor out of programs the
    // process starts.
    s->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (s->fd < 0) return util::Fail(util::Sprintf("open sink %q: %s", path, std::strerror(errno)));
    s->owned = true;
  }
  return s;
}

// Within each second, of the entries with the same level and message, the
// first five pass and then every fifth.
class Sampler {
 public:
  bool Check(Level l, std::string_view msg) {
    auto now = std::chrono::steady_clock::now();
    std::string key;
    key.reserve(msg.size() + 2);
    // The level goes in front as one character, so that equal messages of different levels are
    // counted apart.
    key += static_cast<char>('0' + static_cast<int>(l) + 1);
    key += msg;
    std::lock_guard g(mu_);
    auto& c = counts_[key];
    // A window starts with the first entry after the old one has run out, not on a full second of
    // the clock.
    if (now - c.window >= std::chrono::seconds(1)) {
      c.window = now;
      c.n = 0;
    }
    ++c.n;
    // The reference c stays valid: its window is less than a second old at this point, so Prune
    // keeps it, and erasing from an unordered_map leaves references to other elements intact.
    if (counts_.size() > 4096) Prune(now);
    // Entries 1 to 5 pass, 6 to 9 are held back, 10 passes, then 15, 20 and so on until the window
    // ends.
    return c.n <= kFirst || (c.n - kFirst) % kThereafter == 0;
  }

 private:
  static constexpr uint64_t kFirst = 5, kThereafter = 5;
  struct Count {
    std::chrono::steady_clock::time_point window;
    uint64_t n = 0;
  };
  // The caller must hold mu_. Removing an expired count loses nothing, since Check would reset it
  // anyway. Counts still within their second stay, so the map can exceed 4096 for a while.
  void Prune(std::chrono::steady_clock::time_point now) {
    for (auto it = counts_.begin(); it != counts_.end();)
      it = now - it->second.window >= std::chrono::seconds(1) ? counts_.erase(it) : std::next(it);
  }
  std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;
};

std::string CallerText(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  size_t last = f.rfind('/');
  // Testing last > 0 keeps last - 1 from wrapping around when the sole slash is the first
  // character.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  return std::string(f) + ":" + std::to_string(loc.line());
}

}  // namespace

// The state behind a logger and those derived from it. With an observer set, Write uses neither
// the sampler nor the outputs.
struct Core {
  AtomicLevel level;
  EncoderConfig cfg;
  std::vector<std::shared_ptr<Sink>> outs, errs;
  bool process_log = false;  // the output "process-log"

  // The entry's fields (the logger's, then its own) as one JSON object.
  static void AppendFields(std::string& out, const Logger& lg, std::initializer_list<Field> fields) {
    out += '{';
    bool first = true;
    auto add = [&](const Field& f) {
      if (!first) out += ',';
      first = false;
      // The key is escaped here, while the value is already JSON and is copied as it is; escaping
      // it again would turn it into a quoted text.
      vxjson::AppendJSONString(out, f.key);
      out += ':';
      out += f.json;
    };
    for (const auto& f : lg.fields_) add(f);
    for (const auto& f : fields) add(f);
    out += '}';
  }

  // One record of the process log, whose header gives the time, level and
  // place: the logger's name, the message and the fields.
  static void ToProcessLog(const Logger& lg, Level l, const Msg& m, std::initializer_list<Field> fields) {
    const logctl::Level to = l == Level::Debug  ? logctl::Level::DEBUG
                             : l == Level::Info ? logctl::Level::INFO
                             : l == Level::Warn ? logctl::Level::WARN
                                                : logctl::Level::ERROR;
    // The process log has a level of its own, so an entry that passed the logger's level can still
    // be dropped here, before its text is built.
    if (!logctl::Enabled(to)) return;
    std::string text;
    if (!lg.name_.empty()) text = lg.name_ + ": ";
    text += m.text;
    if (!lg.fields_.empty() || fields.size() > 0) {
      text += ' ';
      AppendFields(text, lg, fields);
    }
    // Passes on the location of the original call, so that the record's header names that place
    // and not this function.
    logctl::detail::Write(to, m.loc, text);
  }
  std::unique_ptr<Sampler> sampler;
  std::shared_ptr<Observer> observer;
  // Held while a line goes to the outputs and while write errors are reported.
  std::mutex write_mu;

  void Write(const Logger& lg, Level l, const Msg& m, std::initializer_list<Field> fields) {
    // Returns before the sampler, so tests see repeated messages in full.
    if (observer) {
      Entry e;
      e.level = l;
      e.logger = lg.name_;
      e.message = std::string(m.text);
      e.caller = CallerText(m.loc);
      for (const auto& f : lg.fields_) e.fields[f.key] = f.json;
      // Comes second so that an entry's own field replaces a logger's field with the same key. The
      // JSON made by AppendFields would show both.
      for (const auto& f : fields) e.fields[f.key] = f.json;
      observer->Add(std::move(e));
      return;
    }
    // Asked once per entry, because each call counts; the process log and the sinks therefore
    // receive the same selection.
    if (sampler && !sampler->Check(l, m.text)) return;
    if (process_log) ToProcessLog(lg, l, m, fields);
    // Saves building the line when the process log is the sole output.
    if (outs.empty()) return;
    const std::string& sep = cfg.ConsoleSeparator;
    std::string line = detail::ISO8601(std::chrono::system_clock::now());
    line += sep;
    line += LevelText(l);
    if (!lg.name_.empty()) {
      line += sep;
      line += lg.name_;
    }
    line += sep;
    line += CallerText(m.loc);
    line += sep;
    line += m.text;
    if (!lg.fields_.empty() || fields.size() > 0) {
      line += sep;
      AppendFields(line, lg, fields);
    }
    line += cfg.LineEnding;
    // A sink may need several writes for one line, so without the lock lines from different
    // threads could mix.
    std::lock_guard g(write_mu);
    for (const auto& s : outs) {
      // A failing output does not keep the line from the others. The result of writing the error
      // report is ignored, as there is nowhere further to report it.
      if (!s->Write(line)) {
        std::string err =
            detail::ISO8601(std::chrono::system_clock::now()) + " write error: " + std::strerror(errno) + "\n";
        for (const auto& e : errs) e->Write(err);
      }
    }
  }
};

Logger::Logger() = default;

// A logger without a core: Enabled is false at every level, so Log returns at once.
Logger Nop() { return Logger(); }

// Works on a copy and joins names with a dot: "a" named "b" gives "a.b". An empty name changes
// nothing.
Logger Logger::Named(std::string_view name) const {
  Logger c = *this;
  if (c.name_.empty()) {
    c.name_ = std::string(name);
  } else if (!name.empty()) {
    c.name_ += ".";
    c.name_ += name;
  }
  return c;
}

// The new fields follow those already there, and the logger itself is left unchanged.
Logger Logger::With(std::vector<Field> fields) const {
  Logger c = *this;
  for (auto& f : fields) c.fields_.push_back(std::move(f));
  return c;
}

bool Logger::Enabled(Level l) const { return core_ && core_->level.Enabled(l); }

void Logger::Log(Level level, const Msg& m, std::initializer_list<Field> fields) const {
  // Also guards the next line: Enabled is false without a core, so core_ is not null below.
  if (!Enabled(level)) return;
  core_->Write(*this, level, m, fields);
}

util::Result<std::pair<AtomicLevel, Logger>> New(std::optional<EncoderConfig> config,
                                                 std::vector<std::string> output_paths,
                                                 std::vector<std::string> error_output_paths) {
  auto core = std::make_shared<Core>();
  core->cfg = config.value_or(EncoderConfig{});
  if (output_paths.empty()) output_paths = {"stderr"};
  if (error_output_paths.empty()) error_output_paths = {"stderr"};
  for (const auto& p : output_paths) {
    // The process log is not a sink. If it is the only path given, outs stays empty and no line is
    // formatted.
    if (p == kProcessLog) {
      core->process_log = true;
      continue;
    }
    auto s = OpenSink(p);
    // Returning here frees the core, and with it closes the files opened so far.
    if (!s) return util::Fail(s.error());
    core->outs.push_back(*s);
  }
  for (const auto& p : error_output_paths) {
    auto s = OpenSink(p);
    if (!s) return util::Fail(s.error());
    core->errs.push_back(*s);
  }
  core->sampler = std::make_unique<Sampler>();
  Logger lg;
  lg.core_ = core;
  return std::pair<AtomicLevel, Logger>{core->level, lg};
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// logging.
std::vector<Entry> Observer::Entries() const {
  std::lock_guard g(mu_);
  return entries_;
}

std::vector<Entry> Observer::Find(Level level, std::string_view message) const {
  std::vector<Entry> out;
  std::lock_guard g(mu_);
  for (const auto& e : entries_)
    if (e.level == level && e.message == message) out.push_back(e);
  return out;
}

std::vector<Entry> Observer::FindMessage(std::string_view message) const {
  std::vector<Entry> out;
  std::lock_guard g(mu_);
  for (const auto& e : entries_)
    if (e.message == message) out.push_back(e);
  return out;
}

void Observer::Add(Entry e) {
  std::lock_guard g(mu_);
  entries_.push_back(std::move(e));
}

// Entries below min are dropped by the level check in Log and do not reach the observer.
std::pair<Logger, std::shared_ptr<Observer>> NewObserver(Level min) {
  auto core = std::make_shared<Core>();
  core->level.SetLevel(min);
  core->observer = std::make_shared<Observer>();
  Logger lg;
  lg.core_ = core;
  return {lg, core->observer};
}

}  // namespace tavrin::updater::logger
