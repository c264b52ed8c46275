// A rule set: the ordered list of parsed rules and sixteen indexes from a
// lower-cased field or option value to the rules having it, so that modifier
// matches on indexed fields are one map lookup.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "updater/suricata/modifier.h"
#include "updater/suricata/rule.h"
#include "updater/suricata/signatures.h"

namespace re2 {
class RE2;
}

namespace tavrin::fileapi {
class Writer;
}

namespace tavrin::updater::suricata {

using RulePtr = std::shared_ptr<Rule>;

namespace detail {
// A fast hash of a byte string for the set's own tables.
uint64_t HashBytes(std::string_view s);
}  // namespace detail

// Rule keys (sid, else the random identifier) of one set's indexes, each
// stored once and numbered in the order they were first met, so that index
// entries hold small numbers. The same table serves as the sid index: a key
// that is a sid also names the rule indexed last with that sid.
class RuleKeys {
 public:
  struct Entry {
    uint32_t id;
    Rule* by_sid = nullptr;
  };
  RuleKeys() = default;
  // The entry of the key, made when missing; valid until the next Intern.
  Entry& Intern(std::string_view key);
  const Entry* Find(std::string_view key) const;
  void Reserve(size_t n);
  // The number of keys (one more than the highest key number).
  size_t Size() const { return keys_.size(); }

 private:
  struct Key {
    uint32_t off, len;
    Entry entry;
  };
  // The slot of the key in table_ (free when it holds 0).
  size_t Probe(std::string_view key, uint64_t hash) const;
  void Rehash(size_t cap);

  std::string arena_;            // every key's text, one after the other
  std::vector<Key> keys_;        // by number
  std::vector<uint64_t> table_;  // hash in the high half, number + 1 in the low; 0 free
};

// One index entry: rule key to rule. While the keys arrive in increasing
// order (as they do when the indexes are built from the list) the entry is
// a sorted array that grows at its end; the first key put out of order turns
// it into an open-addressing table of (key number, rule) slots. The pointers
// stay valid for the life of the set that handed them out; the order of
// iteration is unspecified.
class RuleMap {
 public:
  struct Slot {
    uint32_t key;
    Rule* rule;  // nullptr: free (or, in the sorted array, removed)
  };
  class Iterator {
   public:
    Iterator(const Slot* p, const Slot* end) : p_(p), end_(end) { Skip(); }
    const Slot& operator*() const { return *p_; }
    Iterator& operator++() {
      ++p_;
      Skip();
      return *this;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }

   private:
    void Skip() {
      while (p_ != end_ && !p_->rule) ++p_;
    }
    const Slot* p_;
    const Slot* end_;
  };

  explicit RuleMap(const RuleKeys* keys) : keys_(keys) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The rule with this rule key, or nullptr.
  Rule* Find(std::string_view key) const;
  size_t count(std::string_view key) const { return Find(key) ? 1 : 0; }
  Iterator begin() const { return Iterator(slots_.data(), slots_.data() + slots_.size()); }
  Iterator end() const { return Iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }

  void Put(uint32_t key, Rule* rule);
  void Erase(uint32_t key);
  // Puts every rule of the other map, as a Put of each would; two sorted
  // arrays are merged and stay one.
  void Absorb(const RuleMap& other);

 private:
  // Runs of 16 consecutive key numbers (rules next to each other in the
  // list) share a neighbourhood, which keeps bulk indexing cache-friendly;
  // the runs themselves are scattered, so no input pattern makes the probe
  // sequences grow without bound.
  static size_t HomeIn(uint32_t key, size_t mask) {
    uint64_t block = (uint64_t{key >> 4} * 0x9E3779B97F4A7C15ull) >> 32;
    return static_cast<size_t>((block << 4) | (key & 15)) & mask;
  }
  size_t Home(uint32_t key) const { return HomeIn(key, slots_.size() - 1); }
  Rule* FindId(uint32_t id) const;
  // The position of the key in the sorted array, or its size.
  size_t SortedPos(uint32_t key) const;
  void ToTable();
  void Grow();
  void Rehash(size_t cap);
  void HashPut(uint32_t key, Rule* rule);

  const RuleKeys* keys_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
  uint32_t removed_ = 0;  // removed slots kept in the sorted array
  bool sorted_ = true;

  friend class Rules;  // walks the slots
};

// Lower-cased value to the rules having it. Entries keep their address
// while they hold rules; iteration yields the entries that hold rules, as
// (value, rules) pairs, in unspecified order.
class RuleIndex {
 public:
  struct Entry {
    std::string_view first;  // the lower-cased value (the index's own copy)
    RuleMap second;
  };
  class Iterator {
   public:
    using Inner = std::deque<Entry>::const_iterator;
    Iterator(Inner p, Inner end) : p_(p), end_(end) { Skip(); }
    const Entry& operator*() const { return *p_; }
    const Entry* operator->() const { return &*p_; }
    Iterator& operator++() {
      ++p_;
      Skip();
      return *this;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }

   private:
    void Skip() {
      while (p_ != end_ && p_->second.empty()) ++p_;
    }
    Inner p_, end_;
  };

  explicit RuleIndex(const RuleKeys* keys) : keys_(keys) {}

  // The rules having the (lower-cased) value, or nullptr.
  const RuleMap* Find(std::string_view value) const;
  RuleMap* Find(std::string_view value);
  // The entry of the value, made when missing.
  RuleMap& Get(std::string_view value);
  // Drops the entry of the value once it holds no rules.
  void EraseIfEmpty(std::string_view value);

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  Iterator begin() const { return Iterator(entries_.begin(), entries_.end()); }
  Iterator end() const { return Iterator(entries_.end(), entries_.end()); }

 private:
  size_t Probe(std::string_view value, uint64_t hash) const;
  void Rehash(size_t cap);
  // A copy of the value in the index's own blocks: an index of a value per
  // rule (metadata, references) makes as many entries as rules.
  std::string_view Keep(std::string_view value);

  const RuleKeys* keys_;
  std::deque<Entry> entries_;   // emptied entries are reused
  std::vector<uint32_t> free_;  // positions of emptied entries
  std::vector<uint64_t> table_;  // hash in the high half, position + 1 in the low; 0 free
  std::vector<std::unique_ptr<char[]>> texts_;  // blocks the values are kept in
  size_t text_used_ = 0, text_left_ = 0;        // of the last block
  size_t live_ = 0;
};

class Rules {
 public:
  Rules() = default;
  Rules(Rules&&) noexcept = default;
  Rules& operator=(Rules&&) noexcept = default;
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  // The rules in order; the objects are shared by every set that holds them.
  std::vector<RulePtr> List;

  // Lookups: the rules having the value (compared ignoring case), or nullptr
  // when none has it or the indexes were never built.
  const RuleMap* Action(std::string_view v) const { return Lookup(&Indexes::action, v); }
  const RuleMap* ClassType(std::string_view v) const { return Lookup(&Indexes::classType, v); }
  const RuleMap* DestAddr(std::string_view v) const { return Lookup(&Indexes::destAddr, v); }
  const RuleMap* DestPort(std::string_view v) const { return Lookup(&Indexes::destPort, v); }
  const RuleMap* Filename(std::string_view v) const { return Lookup(&Indexes::filename, v); }
  const RuleMap* GID(std::string_view v) const { return Lookup(&Indexes::gid, v); }
  const RuleMap* Group(std::string_view v) const { return Lookup(&Indexes::group, v); }
  const RuleMap* Metadata(std::string_view v) const { return Lookup(&Indexes::metadata, v); }
  const RuleMap* Priority(std::string_view v) const { return Lookup(&Indexes::priority, v); }
  const RuleMap* Protocol(std::string_view v) const { return Lookup(&Indexes::protocol, v); }
  const RuleMap* Reference(std::string_view v) const { return Lookup(&Indexes::reference, v); }
  const RuleMap* Rev(std::string_view v) const { return Lookup(&Indexes::rev, v); }
  const RuleMap* SrcAddr(std::string_view v) const { return Lookup(&Indexes::srcAddr, v); }
  const RuleMap* SrcPort(std::string_view v) const { return Lookup(&Indexes::srcPort, v); }
  const RuleMap* Target(std::string_view v) const { return Lookup(&Indexes::target, v); }
  // The one rule with this sid (the lookup text is lower-cased), or nullptr.
  Rule* SID(std::string_view sid) const;

  // The whole filename and group indexes (for glob selection); nullptr
  // before CategorizeRules.
  const RuleIndex* FilenameIndex() const { return idx_ ? &idx_->filename : nullptr; }
  const RuleIndex* GroupIndex() const { return idx_ ? &idx_->group : nullptr; }
  bool Categorized() const { return idx_ != nullptr; }

  // Builds all indexes from scratch from the list.
  void CategorizeRules();
  // Moves one rule between index entries after a change of one of its
  // fields; call it before the field takes the new value (for ruleoptions:
  // after the option list changed, while the option cache is still old).
  void RecategorizeRuleByType(ChangeType type, std::string_view old_value, std::string_view new_value, Rule& rule);
  // The same for a change of a header field of a rule whose key number is
  // known (the key of its slot in an index entry of this set), which spares
  // looking the key up.
  void RecategorizeRuleByType(ChangeType type, std::string_view old_value, std::string_view new_value, Rule& rule,
                              uint32_t key);
  // Files every rule of the header field's index entry for `old_value`
  // under `new_value` instead, as RecategorizeRuleByType for each of them
  // would: for a change of the field that selected the entry, which every
  // rule in it has.
  void RecategorizeEntry(ChangeType type, std::string_view old_value, std::string_view new_value);
  // Keeps one rule per rendered text (the later one) and sorts the list by
  // rendered text. The indexes are not touched.
  void RemoveDuplicates();
  // Appends the other set's rules (shared, not copied); indexes untouched.
  void Merge(const Rules& other);

  // Every rule rendered in list order, joined by line feeds.
  std::string BytesBuffer() const;
  // Every rule rendered in list order, each followed by a line feed.
  util::Status WriteLines(fileapi::Writer& w) const;
  std::string String() const { return BytesBuffer(); }

  // The rules with a "msg" option whose lower-cased value contains the
  // (lower-case) needle, in list order, once per matching option. Served
  // from a signature of every message, rebuilt when the list or a message
  // changed.
  std::vector<Rule*> MessageMatches(std::string_view needle);

  // The rules whose rendered text (Text()) the expression may match, in list
  // order: every rule it matches is among them, so callers still run the
  // expression on each. Narrowed by the literals that any match must
  // contain, through a signature of each text that is refreshed for the
  // rules whose text changed since the last scan.
  std::vector<Rule*> TextCandidates(const re2::RE2& re);
  // Tells the set that the rendered text of one of its rules changed, `n`
  // changes as counted by detail::TextChanges(), so that the next scan
  // refreshes just that rule. Changes the set is not told of are found too,
  // by checking every rule.
  void NoteTextChanged(const Rule& rule, uint64_t n);

  // Enables or disables every rule of one of this set's index entries.
  // Within a modifier run, the rules already so (as the run last set them)
  // are not visited: the rules lie far apart, and entries that hold most of
  // the set are enabled and disabled again and again.
  void SetDisabled(const RuleMap& entry, bool disabled);
  // Enables or disables one rule; `key` is its key number when known.
  void SetDisabled(Rule& rule, bool disabled, const uint32_t* key = nullptr);

  // Lets the scans' indexes be built on other threads too: `post` queues
  // one task and says whether it was taken (as a bounded pool's TryPost
  // does), for at most `helpers` tasks a build. A build also runs on the
  // calling thread and completes there when no task is taken or started.
  void SetHelpers(std::function<bool(std::function<void()>)> post, size_t helpers);

  size_t Len() const { return List.size(); }
  bool Less(size_t i, size_t j) const { return List[i]->Text() < List[j]->Text(); }
  void Swap(size_t i, size_t j) { std::swap(List[i], List[j]); }

 private:
  struct Indexes {
    Indexes();
    RuleKeys keys;
    RuleIndex action, classType, destAddr, destPort, filename, gid, group, metadata, priority, protocol, reference, rev,
        srcAddr, srcPort, target;
    Rule* empty_sid = nullptr;  // the sid index's entry for rules without sid
    // Some rule is filed under a key it no longer has (a change of its option
    // list gave it a sid), so a rule's key does not name it in every entry.
    bool mixed_keys = false;
    uint64_t number;  // this set of indexes' own, never reused (see Rule::indexed_by_)
    // Owners of every rule the indexes point at.
    std::vector<RulePtr> owners;
  };

  const RuleMap* Lookup(RuleIndex Indexes::*which, std::string_view v) const;
  void AddRule(RuleIndex& index, std::string_view value, Rule& rule, uint32_t key);
  static void RemoveRule(RuleIndex& index, std::string_view value, uint32_t key);
  void CategorizeRule(Rule& rule);
  // Makes the indexes keep the rule alive.
  void Own(Rule& rule);
  // The index of a header field's change type, or nullptr.
  RuleIndex* FieldIndex(ChangeType type);
  // The index of an option key (lower case), or nullptr.
  RuleIndex* OptionIndex(std::string_view key);
  void IndexOptions(Rule& rule, uint32_t key, bool add);
  uint32_t KeyOf(const Rule& rule);

  // The list a scan's index was built from, in order. No address in it is
  // reused while it exists: the rules this set's indexes own live as long
  // as those indexes (so the copy holds no reference to them, which would
  // cost a write to every rule when taken and again when dropped), and it
  // holds the others itself.
  struct ListCopy {
    std::vector<Rule*> rules;
    std::vector<RulePtr> held;  // the rules no index of this set owns
    uint64_t owner = 0;         // the number of the index set that owns the rest
  };
  // An empty copy to take the list into, rule by rule, with CopyRule.
  ListCopy StartCopy() const;
  static void CopyRule(ListCopy& copy, const RulePtr& rule) {
    copy.rules.push_back(rule.get());
    if (copy.owner == 0 || rule->indexed_by_ != copy.owner) copy.held.push_back(rule);
  }

  struct MessageText {
    ListCopy rules;
    uint64_t seen = 0;  // see ListIs
    uint64_t epoch = 0;
    std::vector<Rule*> seg_rule;  // the rule of each message
    // The messages lower-cased, one after the other: message i is
    // lower[seg_off[i], seg_off[i + 1]). Taken as the index saw them, so
    // that while the epoch stands a needle is checked without a visit to
    // the rules, which lie far apart.
    std::shared_ptr<char> lower;
    std::vector<size_t> seg_off;
    detail::SignatureIndex sig;  // over the messages
  };

  // The rendered texts of the list described for scans (see
  // detail::SignatureIndex), each as of the serial number of its text.
  struct TextStore {
    ListCopy rules;                     // the list it describes
    uint64_t seen = 0;                  // see ListIs
    std::vector<uint64_t> serial;       // per rule: serial number of the text described
    std::vector<uint64_t> opts_serial;  // per rule: serial number of its option list's text
    detail::SignatureIndex sig;
    bool repeats = false;         // some rule is in the list more than once
    uint64_t changes = 0;         // TextChanges() at the last refresh, plus the changes told since
    std::vector<uint32_t> dirty;  // list positions told of since
    std::vector<uint64_t> which;  // the same as a bitmap, at a refresh
    bool lost = false;            // a change was told of a rule it could not place
  };
  void SyncTexts();
  // Whether the copy still stands for the list: the same rule objects in
  // the same order, none of them gone meanwhile.
  bool SameList(const ListCopy& built) const;
  // The text a rule is described by: with its "#", whether or not the rule
  // is disabled, as its sequences include those of the text without it.
  static std::string_view DescribedText(const Rule& rule) { return {rule.text_, rule.len_}; }

  detail::Helpers helpers_;
  // Nonzero while Modifiers::Apply runs: its number, never reused. The
  // list stays as it is meanwhile, so a scan that found it unchanged (or
  // built its index from it) in this run need not compare it again.
  friend struct Modifiers;
  uint64_t run_ = 0;
  // Within a run, by key number: the rule filed under the key whose
  // disabled flag this run last set, with that flag in the lowest bit
  // (rules are aligned wider), or 0. Every change of a flag in the run
  // goes through SetDisabled, which keeps this true.
  std::vector<uintptr_t> flags_;
  static uintptr_t FlagOf(const Rule* rule, bool disabled) {
    return reinterpret_cast<uintptr_t>(rule) | static_cast<uintptr_t>(disabled);
  }
  // Starts and ends a run of this number.
  void BeginRun(uint64_t run);
  void EndRun();
  // Whether the list holds the rules of `built`, last found so in run
  // `seen`, which the call records.
  bool ListIs(const ListCopy& built, uint64_t& seen) const;
  std::unique_ptr<Indexes> idx_;
  std::unique_ptr<MessageText> msgs_;
  std::unique_ptr<TextStore> texts_;
};

}  // namespace tavrin::updater::suricata
