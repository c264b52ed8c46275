// A rule set: the ordered list of parsed rules and sixteen indexes from a
// lower-cased field or option value to the rules having it, so that modifier
// matches on indexed fields are one map lookup.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "updater/suricata/modifier.h"
#include "updater/suricata/rule.h"

namespace tavrin::suricata {

using RulePtr = std::shared_ptr<Rule>;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Rule key (sid, else the random identifier) to rule. The pointers stay valid
// for the life of the set that handed them out.
using RuleMap = std::unordered_map<std::string, Rule*, StringHash, std::equal_to<>>;
// Lower-cased value to the rules having it.
using RuleIndex = std::unordered_map<std::string, RuleMap, StringHash, std::equal_to<>>;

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

  size_t Len() const { return List.size(); }
  bool Less(size_t i, size_t j) const { return List[i]->Text() < List[j]->Text(); }
  void Swap(size_t i, size_t j) { std::swap(List[i], List[j]); }

 private:
  struct Indexes {
    RuleIndex action, classType, destAddr, destPort, filename, gid, group, metadata, priority, protocol,
        reference, rev, srcAddr, srcPort, target;
    RuleMap sid;
    // Owners of every rule the indexes point at.
    std::vector<RulePtr> owners;
  };

  const RuleMap* Lookup(RuleIndex Indexes::*which, std::string_view v) const;
  static void AddRule(RuleIndex& index, std::string_view value, Rule& rule, const std::string& key);
  static void RemoveRule(RuleIndex& index, std::string_view value, const std::string& key);
  void CategorizeRule(Rule& rule);
  void IndexOptions(Rule& rule, bool add);

  std::unique_ptr<Indexes> idx_;
};

}  // namespace tavrin::suricata
