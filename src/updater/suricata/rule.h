// The in-memory form of one Suricata rule and its ordered option list, with
// the rule's text form, its checks and the option accessors; plus the small
// shared types of the rule-set builder (modifier actions, policy inputs).
//
// A rule is held as its rendered text and where its fields and options
// stand in that text: a rule read from a file points into the storage the
// reader filled for the whole file, so reading copies each rule once and
// writing is one copy of that text. Fields and options are views into it;
// changing one renders the rule anew into storage of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::updater::suricata {

namespace detail {
// Counts the renderings that replaced a rule's text (process-wide), so that
// a rule set can tell whether changes happened that it was not told of.
void NoteTextChange();
uint64_t TextChanges();
}  // namespace detail

// The valid rule actions. Modifiers name them exactly as listed; rules may
// write them in any case, as Suricata reads them.
inline constexpr std::array<std::string_view, 7> Actions = {"alert",      "drop",      "pass",     "reject",
                                                            "rejectboth", "rejectdst", "rejectsrc"};
bool IsAction(std::string_view s);
bool IsRuleAction(std::string_view s);

// Whether the whole text is one or more ASCII decimal digits ("^\d+$").
bool IsNumbersOnly(std::string_view s);

// One rule option, key and value as written (quotes and backslashes kept,
// blanks around them not). A bare keyword has an empty value. The texts are
// views into the storage of the rule or option list the option was taken
// from, valid while that exists unchanged.
struct Option {
  std::string_view Key;
  std::string_view Value;

  std::string String() const;
  void AppendTo(std::string& out) const;
  bool operator==(const Option&) const = default;
};

// Checks one option. "rev" and "priority" values must be decimal integers;
// when such a value is not in its canonical form (a sign or leading zeros)
// that form is stored in *canonical and `rewrite` set.
util::Status CheckOption(const Option& o, std::string& canonical, bool& rewrite);

namespace detail {
// Where one option stands in a rendered text: its key at `off`, its value
// after the colon that follows the key (none when the value is empty).
struct OptionSpan {
  uint32_t off, key_len, val_len;
};
inline Option OptionAt(const char* base, const OptionSpan& s) {
  return {{base + s.off, s.key_len},
          s.val_len ? std::string_view(base + s.off + s.key_len + 1, s.val_len) : std::string_view()};
}
// The end of the option's text (before its ";").
inline uint32_t OptionEnd(const OptionSpan& s) { return s.off + s.key_len + (s.val_len ? 1 + s.val_len : 0); }
}  // namespace detail

// An ordered option list: the list's text "(k:v; k2;)" and where each option
// stands in it. Keys may repeat and compare ignoring case. A value type:
// copies share the text, and changes render a new one.
class Options {
 public:
  class iterator {
   public:
    using value_type = Option;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Options* o, size_t i) : o_(o), i_(i) {}
    Option operator*() const { return (*o_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& b) const { return i_ == b.i_; }

   private:
    const Options* o_ = nullptr;
    size_t i_ = 0;
  };

  Options() = default;
  Options(std::initializer_list<Option> opts);
  explicit Options(const std::vector<Option>& opts);

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Option operator[](size_t i) const;
  Option back() const { return (*this)[n_ - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, n_}; }

  // "(k:v; k2;)"; an empty list renders as empty text.
  std::string String() const { return std::string(Text()); }
  std::string_view Text() const;
  void AppendTo(std::string& out) const { out += Text(); }
  // The value of the last option with this key (ignoring case), or "".
  std::string_view Get(std::string_view key) const;
  // Sets every option with this key (ignoring case) to the value; appends one
  // when none matched.
  void ReplaceOrAppend(std::string_view key, std::string_view value);
  void push_back(const Option& o);

  bool operator==(const Options& b) const;

 private:
  friend class Rule;
  Options(std::shared_ptr<const void> keep, const char* base, const detail::OptionSpan* spans, uint32_t n)
      : keep_(std::move(keep)), base_(base), spans_(spans), n_(n) {}
  void Assign(const Option* opts, size_t n);

  std::shared_ptr<const void> keep_;  // owner of the text and the spans
  const char* base_ = nullptr;        // the text the spans count from
  const detail::OptionSpan* spans_ = nullptr;
  uint32_t n_ = 0;
};

// The seven header fields of a rule, in the order they are written.
enum class Field : uint8_t { Action, Protocol, SrcAddr, SrcPort, Direction, DestAddr, DestPort };

class RuleArena;

// One parsed rule. The option cache is a snapshot of the option list taken
// by the first lookup; it is not refreshed by SetOptions until
// EvaluateOptions(), so that a rule set can still find the rule under its
// old option values while it moves it (see Rules::RecategorizeRuleByType).
class Rule : public std::enable_shared_from_this<Rule> {
 public:
  Rule();
  Rule(const Rule& o);
  Rule& operator=(const Rule& o);
  ~Rule();

  bool Disabled = false;

  std::string_view Get(Field f) const;
  // Sets one header field; the rule renders anew.
  void Set(Field f, std::string_view value);
  std::string_view Action() const { return Get(Field::Action); }
  std::string_view Protocol() const { return Get(Field::Protocol); }
  std::string_view SrcAddr() const { return Get(Field::SrcAddr); }
  std::string_view SrcPort() const { return Get(Field::SrcPort); }
  std::string_view Direction() const { return Get(Field::Direction); }
  std::string_view DestAddr() const { return Get(Field::DestAddr); }
  std::string_view DestPort() const { return Get(Field::DestPort); }

  // The base name of the file the rule was read from.
  std::string_view Filename() const { return filename_ ? std::string_view(*filename_) : std::string_view(); }
  void SetFilename(std::string_view name);

  // The current option list (sharing the rule's text).
  suricata::Options Options() const;
  size_t OptionCount() const { return nopts_; }
  void SetOptions(const suricata::Options& opts);

  // Asks for the start of the rule's text and its option spans to be
  // fetched, ahead of a visit: the rules a set walks lie far apart.
  void Prefetch() const {
    __builtin_prefetch(text_);
    __builtin_prefetch(text_ + 64);
    __builtin_prefetch(spans_);
  }

  // The rule on one line ("#" in front when disabled).
  std::string_view Text() const { return Disabled ? std::string_view(text_, len_) : Body(); }
  std::string String() const { return std::string(Text()); }
  void AppendTo(std::string& out) const { out += Text(); }

  // Runs every check and reports all failures joined by "; "; "rev" and
  // "priority" values are rewritten to their canonical decimal form.
  util::Status Validate();

  // First value of the option with that key (ignoring case), or "".
  std::string_view SID() const { return FirstOption("sid"); }
  std::string_view GID() const { return FirstOption("gid"); }
  std::string_view Revision() const { return FirstOption("rev"); }
  std::string_view Message() const { return FirstOption("msg"); }
  std::string_view ClassType() const { return FirstOption("classtype"); }

  // The random identifier (512 lower-case hex characters), made on first use.
  std::string_view ID() const;
  // The key of the rule in the rule-set indexes: its sid, else its identifier.
  std::string_view Key() const;

  // Option cache lookups. Values of all options whose key equals `key`
  // (which must be lower case) ignoring case, in list order.
  std::vector<std::string_view> GetOption(std::string_view key) const;
  std::string_view FirstOption(std::string_view key) const;
  template <class F>
  void ForEachOption(std::string_view key, F&& f) const {
    const CacheView c = Cached();
    for (uint32_t i = 0; i < c.n; ++i) {
      const Option o = detail::OptionAt(c.base, c.spans[i]);
      if (KeyIs(o.Key, key)) f(o.Value);
    }
  }
  // Every option of the cache, in list order.
  template <class F>
  void ForEachCachedOption(F&& f) const {
    const CacheView c = Cached();
    for (uint32_t i = 0; i < c.n; ++i) f(detail::OptionAt(c.base, c.spans[i]));
  }
  // Takes the current option list as the cache.
  void EvaluateOptions() const;
  bool HasOptionCache() const { return cache_built_.load(std::memory_order_relaxed); }

  // The serial number of the rendered text: every rendering gets a new one,
  // so equal numbers mean equal texts.
  uint64_t TextSerial() const { return serial_; }
  // The serial number of the option list's text: kept by renderings that
  // change header fields only, so equal numbers mean equal option texts.
  uint64_t OptionsSerial() const { return opts_serial_; }
  // Where the option list's text begins in the stored text (its length when
  // the rule has no options): the header fields lie before it.
  uint32_t OptionsStart() const { return nopts_ ? spans_[0].off - 1 : len_; }

 private:
  friend class Rules;
  friend class RuleArena;

  struct CacheView {
    const char* base;
    const detail::OptionSpan* spans;
    uint32_t n;
  };
  // The option list the cache describes.
  CacheView Cached() const {
    // Scans on several threads at once may take the cache of a rule that
    // is in their list twice; a rule seldom needs the write.
    if (!cache_built_.load(std::memory_order_relaxed)) cache_built_.store(true, std::memory_order_relaxed);
    if (stale_) return {stale_->base_, stale_->spans_, stale_->n_};
    return {text_, spans_, nopts_};
  }
  // Whether the key, lower-cased, is `lower`. Keys are looked up per option
  // of every rule a scan visits, and nearly all are ASCII: those are
  // compared here, the rest out of line.
  static bool KeyIs(std::string_view key, std::string_view lower) {
    // Lower-casing keeps the length of a text, so keys of another length
    // differ without a look at their bytes.
    if (key.size() != lower.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      // Lower-casing maps ASCII bytes one to one, so a difference before
      // the first other byte is final.
      if (c >= 0x80) return KeyIsWide(key, lower);
      if ((static_cast<unsigned>(c) - 'A' < 26u ? c + 32u : c) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
  }
  static bool KeyIsWide(std::string_view key, std::string_view lower);
  // The text without the "#" that the storage keeps in front of every rule.
  std::string_view Body() const { return {text_ + 1, len_ - 1}; }
  // Renders the rule from these parts into storage of its own.
  void Render(const std::array<std::string_view, 7>& fields, const suricata::Options& opts, bool same_options = false);
  std::array<std::string_view, 7> Fields() const;

  // "#", the header fields joined by blanks and " (k:v; ...)" when there are
  // options; the spans count from text_.
  std::shared_ptr<const void> keep_;
  const char* text_;
  uint32_t len_;
  uint32_t nopts_ = 0;
  const detail::OptionSpan* spans_ = nullptr;
  std::array<uint32_t, 7> ends_{};  // end of each header field in text_
  uint64_t serial_ = 0;
  uint64_t opts_serial_ = 0;
  std::shared_ptr<const std::string> filename_;
  // The option list the cache saw, when SetOptions has replaced it since.
  std::unique_ptr<suricata::Options> stale_;
  mutable std::atomic<bool> cache_built_{false};
  mutable std::unique_ptr<std::string> id_;
  // The number of the index set that holds a reference to this rule (see
  // Rules; numbers are never reused, unlike addresses), 0 for none. Not
  // carried over by copies: a copy is a rule of its own.
  mutable uint64_t indexed_by_ = 0;
  // Where the last rule set that described the text found the rule in its
  // list (written by the threads that describe the texts).
  mutable std::atomic<uint32_t> text_pos_{0};
};

// Renders a rule reference: a missing rule renders as empty text.
std::string RuleString(const Rule* rule);

// The action of a rule modifier.
enum class ActionType : int { Invalid = 0, Modify = 1, Disable = 2, Enable = 3 };
// "~", "-", "+" or "" for anything else.
std::string String(ActionType t);
// "+"/"enable", "-"/"disable", "~"/"modify" (any case), else Invalid.
ActionType ActionTypeFromString(std::string_view s);

// The kind of a rule-set input.
enum class ResourceType : int { Modifier = 1, Source = 2 };
// "modifier", "source" or "unknown".
std::string String(ResourceType t);

// A database value handed to URL::Scan.
struct ScanNull {};
using ScanValue = std::variant<ScanNull, int64_t, double, bool, std::string, std::vector<uint8_t>>;

// One parsed URL (general URL syntax) or nothing; stored as its text form.
class URL {
 public:
  URL() = default;
  static util::Result<URL> Parse(std::string_view text);

  bool Empty() const { return !text_; }
  // The text form, or "" when there is none.
  std::string String() const { return text_.value_or(""); }
  // Reads a database value: only text is accepted.
  util::Status Scan(const ScanValue& value);
  // The database value: the text form, "" when there is no URL.
  std::string Value() const { return String(); }

 private:
  std::optional<std::string> text_;
};

// One input of a rule-set policy.
struct Resource {
  std::string ID;
  ResourceType Type = ResourceType::Modifier;
  std::optional<suricata::URL> URL;
  std::map<std::string, std::vector<std::string>> Headers;
};

namespace detail {
// Lower-cases ASCII letters and the Unicode letters that have a simple
// lower-case form in the Latin-1, Greek and Cyrillic blocks; other bytes stay.
void AppendLower(std::string& out, std::string_view s);
std::string Lower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Changes whenever some rule's "msg" option values changed in its cache.
uint64_t MessageEpoch();
void NoteMessageChange();
}  // namespace detail

}  // namespace tavrin::updater::suricata
