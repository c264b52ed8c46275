#include "updater/suricata/rules.h"

#include <algorithm>

namespace tavrin::suricata {

namespace {

// Lower-cases into a reused buffer: lookups and index updates do not
// allocate for values already present.
std::string_view LowerScratch(std::string_view v) {
  thread_local std::string buf;
  buf.clear();
  detail::AppendLower(buf, v);
  return buf;
}

// The option keys indexed by option value, in indexing order (without gid,
// which only the full build indexes).
constexpr std::string_view kOptionKeys[] = {"classtype", "group", "metadata", "priority", "reference", "rev", "target"};

}  // namespace

const RuleMap* Rules::Lookup(RuleIndex Indexes::*which, std::string_view v) const {
  if (!idx_) return nullptr;
  const RuleIndex& index = (*idx_).*which;
  auto it = index.find(LowerScratch(v));
  return it == index.end() ? nullptr : &it->second;
}

Rule* Rules::SID(std::string_view sid) const {
  if (!idx_) return nullptr;
  auto it = idx_->sid.find(LowerScratch(sid));
  return it == idx_->sid.end() ? nullptr : it->second;
}

void Rules::AddRule(RuleIndex& index, std::string_view value, Rule& rule, const std::string& key) {
  std::string_view lower = LowerScratch(value);
  if (lower.empty()) return;
  auto it = index.find(lower);
  if (it == index.end()) it = index.emplace(std::string(lower), RuleMap{}).first;
  it->second.insert_or_assign(key, &rule);
}

void Rules::RemoveRule(RuleIndex& index, std::string_view value, const std::string& key) {
  std::string_view lower = LowerScratch(value);
  if (lower.empty()) return;
  auto it = index.find(lower);
  if (it == index.end()) return;
  it->second.erase(key);
  if (it->second.empty()) index.erase(it);
}

void Rules::IndexOptions(Rule& rule, bool add) {
  RuleIndex* targets[] = {&idx_->classType, &idx_->group,     &idx_->metadata, &idx_->priority,
                          &idx_->reference, &idx_->rev,       &idx_->target};
  const std::string key = rule.Key();
  for (size_t k = 0; k < std::size(kOptionKeys); ++k) {
    rule.ForEachOption(kOptionKeys[k], [&](std::string_view v) {
      if (add)
        AddRule(*targets[k], v, rule, key);
      else
        RemoveRule(*targets[k], v, key);
    });
  }
}

void Rules::CategorizeRule(Rule& rule) {
  if (rule.indexed_by_.p != idx_.get()) {
    // A rule that enters the indexes is kept alive by them, so that pointers
    // handed out stay valid even after the list dropped the rule.
    idx_->owners.push_back(rule.shared_from_this());
    rule.indexed_by_.p = idx_.get();
  }
  const std::string key = rule.Key();
  AddRule(idx_->action, rule.Action, rule, key);
  AddRule(idx_->destAddr, rule.DestAddr, rule, key);
  AddRule(idx_->destPort, rule.DestPort, rule, key);
  AddRule(idx_->filename, rule.Filename, rule, key);
  AddRule(idx_->protocol, rule.Protocol, rule, key);
  AddRule(idx_->srcAddr, rule.SrcAddr, rule, key);
  AddRule(idx_->srcPort, rule.SrcPort, rule, key);
  idx_->sid.insert_or_assign(rule.SID(), &rule);
  // classtype, gid, then the other option indexes in their order.
  rule.ForEachOption("classtype", [&](std::string_view v) { AddRule(idx_->classType, v, rule, key); });
  rule.ForEachOption("gid", [&](std::string_view v) { AddRule(idx_->gid, v, rule, key); });
  RuleIndex* targets[] = {&idx_->group, &idx_->metadata, &idx_->priority, &idx_->reference, &idx_->rev,
                          &idx_->target};
  for (size_t k = 1; k < std::size(kOptionKeys); ++k)
    rule.ForEachOption(kOptionKeys[k], [&](std::string_view v) { AddRule(*targets[k - 1], v, rule, key); });
}

void Rules::CategorizeRules() {
  idx_ = std::make_unique<Indexes>();
  idx_->owners.reserve(List.size());
  idx_->sid.reserve(List.size());
  for (auto& r : List) CategorizeRule(*r);
}

void Rules::RecategorizeRuleByType(ChangeType type, std::string_view old_value, std::string_view new_value,
                                   Rule& rule) {
  if (!idx_) return;
  RuleIndex* index = nullptr;
  switch (type) {
    case ChangeType::Action: index = &idx_->action; break;
    case ChangeType::DestAddress: index = &idx_->destAddr; break;
    case ChangeType::DestPort: index = &idx_->destPort; break;
    case ChangeType::Protocol: index = &idx_->protocol; break;
    case ChangeType::SrcAddress: index = &idx_->srcAddr; break;
    case ChangeType::SrcPort: index = &idx_->srcPort; break;
    case ChangeType::RuleOptions:
      IndexOptions(rule, false);
      rule.EvaluateOptions();
      rule.InvalidateText();
      IndexOptions(rule, true);
      return;
    default: return;
  }
  if (rule.indexed_by_.p != idx_.get()) {
    idx_->owners.push_back(rule.shared_from_this());
    rule.indexed_by_.p = idx_.get();
  }
  const std::string key = rule.Key();
  RemoveRule(*index, old_value, key);
  AddRule(*index, new_value, rule, key);
}

void Rules::RemoveDuplicates() {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(List.size());
  for (size_t i = 0; i < List.size(); ++i) {
    List[i]->InvalidateText();
    last.insert_or_assign(std::string_view(List[i]->Text()), i);
  }
  std::vector<RulePtr> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < List.size(); ++i)
    if (last[List[i]->Text()] == i) kept.push_back(List[i]);
  std::sort(kept.begin(), kept.end(), [](const RulePtr& a, const RulePtr& b) { return a->Text() < b->Text(); });
  List = std::move(kept);
}

void Rules::Merge(const Rules& other) { List.insert(List.end(), other.List.begin(), other.List.end()); }

std::string Rules::BytesBuffer() const {
  std::string out;
  size_t n = 0;
  for (const auto& r : List) n += r->Options.size() * 24 + 64;
  out.reserve(n);
  for (size_t i = 0; i < List.size(); ++i) {
    if (i) out += '\n';
    List[i]->AppendTo(out);
  }
  return out;
}

}  // namespace tavrin::suricata
