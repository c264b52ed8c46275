// The in-memory form of one Suricata rule and its ordered option list, with
// the rule's text form, its checks and the option accessors; plus the small
// shared types of the rule-set builder (modifier actions, policy inputs).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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
// Counts the changes of rendered texts that rules had (process-wide), so
// that a rule set can tell whether changes happened that it was not told of.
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

// One rule option, key and value exactly as written (quotes and backslashes
// kept). A bare keyword has an empty value.
struct Option {
  std::string Key;
  std::string Value;

  std::string String() const;
  void AppendTo(std::string& out) const;
  // Checks the option; "rev" and "priority" values are rewritten to their
  // canonical decimal form.
  util::Status Validate();

  bool operator==(const Option&) const = default;
  // The JSON form {"key", "value"} (updater/suricata/json.h).
  static constexpr auto JSONFields();
};

// The ordered option list of a rule. Keys may repeat and compare ignoring case.
struct Options : std::vector<Option> {
  using std::vector<Option>::vector;

  // "(k:v; k2;)"; an empty list renders as empty text.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // The value of the last option with this key (ignoring case), or "".
  std::string Get(std::string_view key) const;
  // Sets every option with this key (ignoring case) to the value; appends one
  // when none matched.
  void ReplaceOrAppend(std::string_view key, std::string_view value);
};

// One parsed rule. The fields are the rule record; the option cache and the
// rendered-text cache are derived from them. Code that edits fields directly
// calls EvaluateOptions() when lookups must see new options, and
// InvalidateText() so that Text() renders again.
class Rule : public std::enable_shared_from_this<Rule> {
 public:
  std::string Action;
  std::string DestAddr;
  std::string DestPort;
  std::string Direction;
  bool Disabled = false;
  std::string Filename;
  ::tavrin::updater::suricata::Options Options;
  std::string Protocol;
  std::string SrcAddr;
  std::string SrcPort;

  // The JSON form, keys in field order (updater/suricata/json.h).
  static constexpr auto JSONFields();

  // The rule on one line ("#" in front when disabled); rendered afresh.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // The rendering, kept until InvalidateText(); used where rules are sorted
  // or matched on their text many times.
  const std::string& Text() const;
  void InvalidateText() const { text_.Reset(); }

  // Runs every check and reports all failures joined by "; ".
  util::Status Validate();

  // First value of the option with that key (ignoring case), or "".
  std::string SID() const { return std::string(FirstOption("sid")); }
  std::string GID() const { return std::string(FirstOption("gid")); }
  std::string Revision() const { return std::string(FirstOption("rev")); }
  std::string Message() const { return std::string(FirstOption("msg")); }
  std::string ClassType() const { return std::string(FirstOption("classtype")); }

  // The random identifier (512 lower-case hex characters), made on first use.
  const std::string& ID() const;
  // The key of the rule in the rule-set indexes: its sid, else its identifier.
  std::string Key() const;

  // Option cache. Values of all options whose lower-cased key equals `key`
  // (which must be lower case), in list order; the cache is built when absent
  // and not refreshed by later edits of Options until EvaluateOptions().
  std::vector<std::string_view> GetOption(std::string_view key) const;
  std::string_view FirstOption(std::string_view key) const;
  template <class F>
  void ForEachOption(std::string_view key, F&& f) const {
    EnsureCache();
    for (const CacheEntry& e : *cache_)
      if (cache_->Key(e) == key) f(cache_->Value(e));
  }
  // Rebuilds the option cache from the current option list.
  void EvaluateOptions() const;
  bool HasOptionCache() const { return cache_.has_value(); }

 private:
  // A snapshot of the option list: lower-cased keys and values copied into
  // one buffer that starts with the table of entries, so that building it
  // costs one allocation per rule.
  struct CacheEntry {
    uint32_t key_off, key_len, val_off, val_len;  // offsets into the texts
  };
  struct OptionCache {
    std::unique_ptr<char[]> buf;
    uint32_t count = 0;
    uint32_t size = 0;  // bytes in buf
    OptionCache() = default;
    OptionCache(OptionCache&&) noexcept = default;
    OptionCache& operator=(OptionCache&&) noexcept = default;
    OptionCache(const OptionCache& o) : buf(new char[o.size]), count(o.count), size(o.size) {
      if (size) std::memcpy(buf.get(), o.buf.get(), size);
    }
    OptionCache& operator=(const OptionCache& o) {
      if (this != &o) *this = OptionCache(o);
      return *this;
    }
    const CacheEntry* begin() const { return reinterpret_cast<const CacheEntry*>(buf.get()); }
    const CacheEntry* end() const { return begin() + count; }
    const char* Texts() const { return buf.get() + size_t{count} * sizeof(CacheEntry); }
    std::string_view Key(const CacheEntry& e) const { return {Texts() + e.key_off, e.key_len}; }
    std::string_view Value(const CacheEntry& e) const { return {Texts() + e.val_off, e.val_len}; }
  };
  void EnsureCache() const {
    if (!cache_) EvaluateOptions();
  }

  friend class Rules;

  mutable std::string id_;
  // The index set that holds a reference to this rule (see Rules).
  // Not carried over by copies: a copy is a rule of its own.
  struct IndexTag {
    const void* p = nullptr;
    IndexTag() = default;
    IndexTag(const IndexTag&) {}
    IndexTag& operator=(const IndexTag&) { return *this; }
  };
  mutable IndexTag indexed_by_;
  mutable std::optional<OptionCache> cache_;
  // Assigning one rule over another changes its messages without
  // EvaluateOptions; the message scans that rule sets keep are told.
  struct MessageTag {
    MessageTag() = default;
    MessageTag(const MessageTag&) = default;
    MessageTag& operator=(const MessageTag&);
  };
  [[no_unique_address]] MessageTag message_tag_;

  // The rendered text and the serial number of that rendering: every
  // rendering gets a new number, so equal numbers mean equal texts. Rule
  // sets keep copies of the texts for scans and compare numbers to find the
  // rules whose text changed. A moved-from rule keeps neither.
  struct TextCache {
    std::optional<std::string> text;
    uint64_t serial = 0;  // 0: no text
    TextCache() = default;
    TextCache(const TextCache&) = default;
    TextCache& operator=(const TextCache& o) {
      text = o.text;
      serial = o.serial;
      detail::NoteTextChange();
      return *this;
    }
    TextCache(TextCache&& o) noexcept : text(std::move(o.text)), serial(o.serial) { o.Reset(); }
    TextCache& operator=(TextCache&& o) noexcept {
      if (this != &o) {
        text = std::move(o.text);
        serial = o.serial;
        o.Reset();
        detail::NoteTextChange();
      }
      return *this;
    }
    void Reset() {
      if (serial != 0) detail::NoteTextChange();
      text.reset();
      serial = 0;
    }
  };
  mutable TextCache text_;
  // Where the last rule set that stored the text found the rule in its list.
  mutable uint32_t text_pos_ = 0;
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
  std::optional<::tavrin::updater::suricata::URL> URL;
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
