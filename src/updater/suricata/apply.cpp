// Applying one validated modifier to a rule set through its indexes.
#include <atomic>
#include <optional>

#include <re2/re2.h>

#include "updater/suricata/glob.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/rules.h"

namespace tavrin::updater::suricata {

namespace {

// The rules of one index entry, taken before any change is made, so that a
// change moving rules in or out of the entry neither skips nor repeats one.
std::vector<RuleMap::Slot> Snapshot(const RuleMap* m) {
  std::vector<RuleMap::Slot> out;
  if (!m) return out;
  out.reserve(m->size());
  for (const auto& slot : *m) out.push_back(slot);
  return out;
}

// The header field a change type edits, if any.
std::optional<Field> FieldOf(ChangeType t) {
  switch (t) {
    case ChangeType::Action: return Field::Action;
    case ChangeType::DestAddress: return Field::DestAddr;
    case ChangeType::DestPort: return Field::DestPort;
    case ChangeType::Protocol: return Field::Protocol;
    case ChangeType::SrcAddress: return Field::SrcAddr;
    case ChangeType::SrcPort: return Field::SrcPort;
    default: return std::nullopt;
  }
}

// The header field that both the match and the change name, if any.
std::optional<Field> SameField(MatchType match, ChangeType change) {
  const std::optional<Field> f = FieldOf(change);
  if (!f) return std::nullopt;
  switch (match) {
    case MatchType::Action: return *f == Field::Action ? f : std::nullopt;
    case MatchType::DestAddress: return *f == Field::DestAddr ? f : std::nullopt;
    case MatchType::DestPort: return *f == Field::DestPort ? f : std::nullopt;
    case MatchType::Protocol: return *f == Field::Protocol ? f : std::nullopt;
    case MatchType::SrcAddress: return *f == Field::SrcAddr ? f : std::nullopt;
    case MatchType::SrcPort: return *f == Field::SrcPort ? f : std::nullopt;
    default: return std::nullopt;
  }
}

// The change's parsed option list is completed with each rule's sid and gid
// before the rule takes its own copy. `key` is the rule's key number when
// the selection knows it.
void ChangeRule(Modifier& mod, Rule& rule, Rules& rules, const uint32_t* key) {
  if (!mod.Change) return;
  auto& change = *mod.Change;
  if (auto field = FieldOf(change.Type)) {
    if (key)
      rules.RecategorizeRuleByType(change.Type, rule.Get(*field), change.Value, rule, *key);
    else
      rules.RecategorizeRuleByType(change.Type, rule.Get(*field), change.Value, rule);
    rule.Set(*field, change.Value);
    return;
  }
  switch (change.Type) {
    case ChangeType::RuleOptions: {
      rule.EvaluateOptions();
      const Options current = rule.Options();
      for (std::string_view key : {"sid", "gid"}) {
        std::string_view v = current.Get(key);
        if (!v.empty()) change.newOptions.ReplaceOrAppend(key, v);
      }
      rule.SetOptions(change.newOptions);
      rules.RecategorizeRuleByType(ChangeType::RuleOptions, "", "", rule);
      return;
    }
    case ChangeType::Priority: {
      rule.EvaluateOptions();
      Options opts = rule.Options();
      opts.ReplaceOrAppend("priority", change.Value);
      rule.SetOptions(opts);
      rules.RecategorizeRuleByType(ChangeType::RuleOptions, "", "", rule);
      return;
    }
    default: return;
  }
}

void ActOn(Modifier& mod, Rule& rule, Rules& rules, const uint32_t* key) {
  switch (mod.ActionType) {
    case ActionType::Enable: rules.SetDisabled(rule, false, key); break;
    case ActionType::Disable: rules.SetDisabled(rule, true, key); break;
    case ActionType::Modify: ChangeRule(mod, rule, rules, key); break;
    default: break;
  }
}

// Acts on one rule and tells the set when the rule's text changed, so that
// its next text scan need not check every rule.
void Act(Modifier& mod, Rule& rule, Rules& rules, const uint32_t* key = nullptr) {
  const uint64_t before = detail::TextChanges();
  ActOn(mod, rule, rules, key);
  if (const uint64_t n = detail::TextChanges() - before) rules.NoteTextChanged(rule, n);
}

// Every entry of a whole index whose key the glob pattern matches.
std::vector<Rule*> GlobSelect(const RuleIndex* index, std::string_view pattern) {
  std::vector<Rule*> out;
  if (!index || !glob::Validate(pattern)) return out;
  for (const auto& [value, m] : *index)
    if (glob::Match(pattern, value))
      for (const auto& [key, rule] : m) out.push_back(rule);
  return out;
}

}  // namespace

void Modifier::Apply(Rules& rules) {
  if (!Match) return;
  const auto& m = *Match;
  const bool modify = ActionType == ::tavrin::updater::suricata::ActionType::Modify;
  // The index entry that the match selects, for the types answered by one.
  const RuleMap* entry = nullptr;
  std::vector<Rule*> selected;
  switch (m.Type) {
    case MatchType::Action: entry = rules.Action(m.Value); break;
    case MatchType::ClassType: entry = rules.ClassType(m.Value); break;
    case MatchType::DestAddress: entry = rules.DestAddr(m.Value); break;
    case MatchType::DestPort: entry = rules.DestPort(m.Value); break;
    case MatchType::GID: entry = rules.GID(m.Value); break;
    case MatchType::Metadata: entry = rules.Metadata(m.Value); break;
    case MatchType::Priority: entry = rules.Priority(m.Value); break;
    case MatchType::Protocol: entry = rules.Protocol(m.Value); break;
    case MatchType::Reference: entry = rules.Reference(m.Value); break;
    case MatchType::Rev: entry = rules.Rev(m.Value); break;
    case MatchType::SrcAddress: entry = rules.SrcAddr(m.Value); break;
    case MatchType::SrcPort: entry = rules.SrcPort(m.Value); break;
    case MatchType::Target: entry = rules.Target(m.Value); break;
    case MatchType::SID:
      if (Rule* r = rules.SID(m.Value)) selected.push_back(r);
      break;
    case MatchType::GIDSID:
      if (const RuleMap* g = rules.GID(m.Key)) {
        if (Rule* r = g->Find(m.Value)) selected.push_back(r);
      }
      break;
    case MatchType::Filename:
      if (modify)
        entry = rules.Filename(m.Value);
      else
        selected = GlobSelect(rules.FilenameIndex(), m.Value);
      break;
    case MatchType::Group:
      if (modify)
        entry = rules.Group(m.Value);
      else
        selected = GlobSelect(rules.GroupIndex(), m.Value);
      break;
    case MatchType::Msg: {
      // Matches are all taken before the first change.
      for (Rule* r : rules.MessageMatches(detail::Lower(m.Value))) Act(*this, *r, rules);
      return;
    }
    case MatchType::Re: {
      if (!m.re) return;
      // The expression runs on each candidate's text as it stands when its
      // turn comes, as a plain scan of the list would.
      for (Rule* r : rules.TextCandidates(*m.re)) {
        const std::string_view text = r->Text();
        if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *m.re)) Act(*this, *r, rules);
      }
      return;
    }
    default: return;
  }
  if (entry && !modify) {
    // Enabling and disabling move no rule between entries: the entry is
    // worked on in place.
    const bool disabled = ActionType == ::tavrin::updater::suricata::ActionType::Disable;
    if (disabled || ActionType == ::tavrin::updater::suricata::ActionType::Enable) rules.SetDisabled(*entry, disabled);
    return;
  }
  if (entry) {
    const std::vector<RuleMap::Slot> slots = Snapshot(entry);
    if (const auto field = SameField(m.Type, Change ? Change->Type : ChangeType::Invalid)) {
      // Every rule of the entry has the field's value that selected it and
      // takes the new one: the entry moves whole, then the rules are
      // rendered.
      rules.RecategorizeEntry(Change->Type, m.Value, Change->Value);
      for (size_t i = 0; i < slots.size(); ++i) {
        if (i + 8 < slots.size()) __builtin_prefetch(slots[i + 8].rule);
        if (i + 4 < slots.size()) slots[i + 4].rule->Prefetch();
        Rule& rule = *slots[i].rule;
        const uint64_t before = detail::TextChanges();
        rule.Set(*field, Change->Value);
        if (const uint64_t n = detail::TextChanges() - before) rules.NoteTextChanged(rule, n);
      }
      return;
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      // The rules a few places ahead are fetched, then their texts.
      if (i + 8 < slots.size()) __builtin_prefetch(slots[i + 8].rule);
      if (i + 4 < slots.size()) slots[i + 4].rule->Prefetch();
      Act(*this, *slots[i].rule, rules, &slots[i].key);
    }
    return;
  }
  for (Rule* r : selected) Act(*this, *r, rules);
}

void Modifiers::Apply(Rules& rules) {
  static std::atomic<uint64_t> runs{0};
  struct Run {
    Rules& rules;
    ~Run() { rules.EndRun(); }
  } run{rules};
  rules.BeginRun(runs.fetch_add(1) + 1);
  for (Modifier& m : *this) m.Apply(rules);
}

}  // namespace tavrin::updater::suricata
