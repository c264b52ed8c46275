// A rule set: the ordered list of parsed rules and sixteen indexes from a
// lower-cased field or option value to the rules having it, so that modifier
// matches on indexed fields are one map lookup.
#pragma once

#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "updater/suricata/modifier.h"
#include "updater/suricata/rule.h"

namespace tavrin::suricata {

using RulePtr = std::shared_ptr<Rule>;

// Transparent string hash. Deliberately not noexcept: the standard library
// then keeps each node's hash, so rehashing and lookups in large entries do
// not hash the keys again.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Rule keys (sid, else the random identifier) of one set's indexes, each
// stored once and numbered, so that index entries hold small numbers.
// The same table serves as the sid index: a key that is a sid also names
// the rule indexed last with that sid.
class RuleKeys {
 public:
  struct Entry {
    uint32_t id;
    Rule* by_sid = nullptr;
  };
  explicit RuleKeys(std::pmr::memory_resource* mr) : ids_(mr) {}
  Entry& Intern(std::string_view key);
  const Entry* Find(std::string_view key) const;
  void Reserve(size_t n) { ids_.reserve(n); }

 private:
  std::pmr::unordered_map<std::pmr::string, Entry, StringHash, std::equal_to<>> ids_;
};

// One index entry: rule key to rule, as an open-addressing table of (key
// number, rule) slots, so that adding a rule touches one cache line. The
// pointers stay valid for the life of the set that handed them out; the order
// of iteration is unspecified.
class RuleMap {
 public:
  struct Slot {
    uint32_t key;
    Rule* rule;  // nullptr: free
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

 private:
  // Runs of 16 consecutive key numbers (rules next to each other in the
  // list) share a neighbourhood, which keeps bulk indexing cache-friendly;
  // the runs themselves are scattered, so no input pattern makes the probe
  // sequences grow without bound.
  size_t Home(uint32_t key) const {
    uint64_t block = (uint64_t{key >> 4} * 0x9E3779B97F4A7C15ull) >> 32;
    return static_cast<size_t>((block << 4) | (key & 15)) & (slots_.size() - 1);
  }
  void Grow();

  const RuleKeys* keys_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// Lower-cased value to the rules having it.
using RuleIndex = std::pmr::unordered_map<std::pmr::string, RuleMap, StringHash, std::equal_to<>>;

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
  void RecategorizeRuleByType(ChangeType type, std::string_view old_value, std::string_view new_value,
                              Rule& rule);
  // Keeps one rule per rendered text (the later one) and sorts the list by
  // rendered text. The indexes are not touched.
  void RemoveDuplicates();
  // Appends the other set's rules (shared, not copied); indexes untouched.
  void Merge(const Rules& other);

  // Every rule rendered in list order, joined by line feeds.
  std::string BytesBuffer() const;
  std::string String() const { return BytesBuffer(); }

  // The rules with a "msg" option whose lower-cased value contains the
  // (lower-case) needle, in list order, once per matching option. Served
  // from one lower-cased text of all messages, rebuilt when the list or a
  // message changed.
  std::vector<Rule*> MessageMatches(std::string_view needle);

  size_t Len() const { return List.size(); }
  bool Less(size_t i, size_t j) const { return List[i]->Text() < List[j]->Text(); }
  void Swap(size_t i, size_t j) { std::swap(List[i], List[j]); }

 private:
  struct Indexes {
    Indexes();
    std::pmr::unsynchronized_pool_resource pool;
    RuleKeys keys{&pool};
    RuleIndex action, classType, destAddr, destPort, filename, gid, group, metadata, priority, protocol,
        reference, rev, srcAddr, srcPort, target;
    Rule* empty_sid = nullptr;  // the sid index's entry for rules without sid
    // Owners of every rule the indexes point at.
    std::vector<RulePtr> owners;
  };

  const RuleMap* Lookup(RuleIndex Indexes::*which, std::string_view v) const;
  void AddRule(RuleIndex& index, std::string_view value, Rule& rule, uint32_t key);
  static void RemoveRule(RuleIndex& index, std::string_view value, uint32_t key);
  void CategorizeRule(Rule& rule);
  void IndexOptions(Rule& rule, bool add);
  uint32_t KeyOf(const Rule& rule);

  struct MessageText {
    std::vector<Rule*> rules;       // the list it was built from
    uint64_t epoch = 0;
    std::string text;               // lower-cased messages, one after the other
    std::vector<uint32_t> seg_end;  // end of each message in text
    std::vector<Rule*> seg_rule;    // its rule
  };

  std::unique_ptr<Indexes> idx_;
  std::unique_ptr<MessageText> msgs_;
};

}  // namespace tavrin::suricata
