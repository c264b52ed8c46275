// The rule-set builder's structured, levelled logger: one console line per
// entry (time, level, logger name, caller, message, then the entry's fields
// as one JSON object), sampled per second and message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::updater::logger {

enum class Level : int { Debug = -1, Info = 0, Warn = 1, Error = 2 };
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelText(Level l);

// One structured field; the value is kept as its JSON text.
struct Field {
  std::string key;
  std::string json;
};
Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, int64_t value);
Field Uint(std::string_view key, uint64_t value);
Field Bool(std::string_view key, bool value);
// Written as text such as "1m30s".
Field Duration(std::string_view key, std::chrono::nanoseconds value);
// The error's text under "error".
Field Err(const util::Error& e);
Field NamedErr(std::string_view key, const util::Error& e);

// The level handle: shared by a logger and its children, changeable while in
// use.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level l = Level::Info) : v_(std::make_shared<std::atomic<int>>(static_cast<int>(l))) {}
  void SetLevel(Level l) { v_->store(static_cast<int>(l), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(v_->load(std::memory_order_relaxed)); }
  bool Enabled(Level l) const { return static_cast<int>(l) >= v_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<int>> v_;
};

struct EncoderConfig {
  std::string MessageKey = "msg";
  std::string LevelKey = "level";
  std::string TimeKey = "time";
  std::string NameKey = "logger";
  std::string CallerKey = "caller";
  std::string StacktraceKey = "stacktrace";
  std::string LineEnding = "\n";
  std::string ConsoleSeparator = " ";
};

// A message with the place it was logged from (captured implicitly).
struct Msg {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Msg(const S& t,
                                                               std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// One entry as an observer saw it (tests).
struct Entry {
  Level level = Level::Info;
  std::string logger;
  std::string message;
  std::string caller;
  // Field name to its JSON text, the logger's own fields included.
  std::map<std::string, std::string> fields;
  // The field's value as text when it is a JSON string, else its JSON text.
  std::string Field(std::string_view key) const;
};

class Observer;
struct Core;

// A logger handle; cheap to copy. The default one writes nothing.
class Logger {
 public:
  Logger();
  // A child whose name is this logger's name, a dot, and `name`.
  Logger Named(std::string_view name) const;
  // A child that adds the fields to every entry.
  Logger With(std::vector<Field> fields) const;
  bool Enabled(Level l) const;

  template <class... F>
  void Debug(Msg m, F&&... f) const {
    Log(Level::Debug, m, {std::forward<F>(f)...});
  }
  template <class... F>
  void Info(Msg m, F&&... f) const {
    Log(Level::Info, m, {std::forward<F>(f)...});
  }
  template <class... F>
  void Warn(Msg m, F&&... f) const {
    Log(Level::Warn, m, {std::forward<F>(f)...});
  }
  template <class... F>
  void Error(Msg m, F&&... f) const {
    Log(Level::Error, m, {std::forward<F>(f)...});
  }
  void Log(Level level, const Msg& m, std::initializer_list<Field> fields) const;

 private:
  friend struct Core;
  friend std::pair<Logger, std::shared_ptr<Observer>> NewObserver(Level);
  friend util::Result<std::pair<AtomicLevel, Logger>> New(std::optional<EncoderConfig>, std::vector<std::string>,
                                                          std::vector<std::string>);
  std::shared_ptr<Core> core_;
  std::string name_;
  std::vector<Field> fields_;
};

// A logger that writes nothing.
Logger Nop();

// The output that makes each entry a record of the process log (logctl:
// its header, its level setting), the logger's name, message and fields
// its text.
inline constexpr std::string_view kProcessLog = "process-log";

// Builds the logger: console lines, level info, sampling 5 then every 5th per
// second and message. Empty path lists mean "stderr"; "stderr" and "stdout"
// name the standard streams, kProcessLog the process log, any other path a
// file opened for appending.
util::Result<std::pair<AtomicLevel, Logger>> New(std::optional<EncoderConfig> config = std::nullopt,
                                                 std::vector<std::string> output_paths = {},
                                                 std::vector<std::string> error_output_paths = {});

// Records every entry from `min` up, unsampled (tests).
class Observer {
 public:
  std::vector<Entry> Entries() const;
  // Entries with this level and message.
  std::vector<Entry> Find(Level level, std::string_view message) const;
  size_t Count(Level level, std::string_view message) const { return Find(level, message).size(); }
  // Entries of any level with this message.
  std::vector<Entry> FindMessage(std::string_view message) const;
  void Add(Entry e);

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};
std::pair<Logger, std::shared_ptr<Observer>> NewObserver(Level min = Level::Debug);

namespace detail {
// "2024-03-01T10:00:00.123Z" or with a "+0100" offset, in local time.
std::string ISO8601(std::chrono::system_clock::time_point t);
}  // namespace detail

}  // namespace tavrin::updater::logger
