#include "updater/suricata/rules.h"

#include <string.h>

#include <algorithm>
#include <bit>

namespace tavrin::suricata {

namespace {

// Lower-cases into a reused buffer: lookups and index updates do not
// allocate for values already present.
std::string_view LowerScratch(std::string_view v) {
  bool plain = true;
  for (char c : v)
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  if (plain) return v;
  thread_local std::string buf;
  buf.clear();
  detail::AppendLower(buf, v);
  return buf;
}

// The option keys indexed by option value, in indexing order (without gid,
// which only the full build indexes).
constexpr std::string_view kOptionKeys[] = {"classtype", "group", "metadata", "priority", "reference", "rev", "target"};

}  // namespace

RuleKeys::Entry& RuleKeys::Intern(std::string_view key) {
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(ids_.size());
  return ids_.emplace(std::pmr::string(key, ids_.get_allocator()), Entry{id, nullptr}).first->second;
}

const RuleKeys::Entry* RuleKeys::Find(std::string_view key) const {
  auto it = ids_.find(key);
  return it == ids_.end() ? nullptr : &it->second;
}

Rule* RuleMap::Find(std::string_view key) const {
  const RuleKeys::Entry* e = keys_->Find(key);
  if (!e || slots_.empty()) return nullptr;
  const uint32_t id = e->id;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(static_cast<uint32_t>(id));; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.rule) return nullptr;
    if (s.key == id) return s.rule;
  }
}

void RuleMap::Grow() {
  std::vector<Slot> old = std::move(slots_);
  size_t cap = old.empty() ? 4 : old.size() * 2;
  slots_.assign(cap, Slot{0, nullptr});
  const size_t mask = cap - 1;
  for (const Slot& s : old) {
    if (!s.rule) continue;
    size_t i = Home(s.key);
    while (slots_[i].rule) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void RuleMap::Put(uint32_t key, Rule* rule) {
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  const size_t mask = slots_.size() - 1;
  size_t i = Home(key);
  while (slots_[i].rule) {
    if (slots_[i].key == key) {
      slots_[i].rule = rule;
      return;
    }
    i = (i + 1) & mask;
  }
  slots_[i] = Slot{key, rule};
  ++size_;
}

void RuleMap::Erase(uint32_t key) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = Home(key);
  while (true) {
    if (!slots_[i].rule) return;
    if (slots_[i].key == key) break;
    i = (i + 1) & mask;
  }
  // Backward-shift deletion keeps every probe sequence unbroken.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; slots_[j].rule; j = (j + 1) & mask) {
    size_t home = Home(slots_[j].key);
    // Move slot j into the hole when its home does not lie in (hole, j].
    bool in_range = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!in_range) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{0, nullptr};
  --size_;
}

Rules::Indexes::Indexes()
    : action(&pool), classType(&pool), destAddr(&pool), destPort(&pool), filename(&pool), gid(&pool), group(&pool),
      metadata(&pool), priority(&pool), protocol(&pool), reference(&pool), rev(&pool), srcAddr(&pool),
      srcPort(&pool), target(&pool) {}

const RuleMap* Rules::Lookup(RuleIndex Indexes::*which, std::string_view v) const {
  if (!idx_) return nullptr;
  const RuleIndex& index = (*idx_).*which;
  auto it = index.find(LowerScratch(v));
  return it == index.end() ? nullptr : &it->second;
}

Rule* Rules::SID(std::string_view sid) const {
  if (!idx_) return nullptr;
  std::string_view lower = LowerScratch(sid);
  if (lower.empty()) return idx_->empty_sid;
  const RuleKeys::Entry* e = idx_->keys.Find(lower);
  return e ? e->by_sid : nullptr;
}

void Rules::AddRule(RuleIndex& index, std::string_view value, Rule& rule, uint32_t key) {
  std::string_view lower = LowerScratch(value);
  if (lower.empty()) return;
  auto it = index.find(lower);
  if (it == index.end())
    it = index.try_emplace(std::pmr::string(lower, index.get_allocator()), &idx_->keys).first;
  it->second.Put(key, &rule);
}

void Rules::RemoveRule(RuleIndex& index, std::string_view value, uint32_t key) {
  std::string_view lower = LowerScratch(value);
  if (lower.empty()) return;
  auto it = index.find(lower);
  if (it == index.end()) return;
  it->second.Erase(key);
  if (it->second.empty()) index.erase(it);
}

uint32_t Rules::KeyOf(const Rule& rule) {
  std::string_view sid = rule.FirstOption("sid");
  return idx_->keys.Intern(sid.empty() ? std::string_view(rule.ID()) : sid).id;
}

void Rules::IndexOptions(Rule& rule, bool add) {
  RuleIndex* targets[] = {&idx_->classType, &idx_->group,     &idx_->metadata, &idx_->priority,
                          &idx_->reference, &idx_->rev,       &idx_->target};
  const uint32_t key = KeyOf(rule);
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
  uint32_t key;
  if (std::string_view sid = rule.FirstOption("sid"); !sid.empty()) {
    RuleKeys::Entry& e = idx_->keys.Intern(sid);
    e.by_sid = &rule;
    key = e.id;
  } else {
    idx_->empty_sid = &rule;
    key = idx_->keys.Intern(rule.ID()).id;
  }
  AddRule(idx_->action, rule.Action, rule, key);
  AddRule(idx_->destAddr, rule.DestAddr, rule, key);
  AddRule(idx_->destPort, rule.DestPort, rule, key);
  AddRule(idx_->filename, rule.Filename, rule, key);
  AddRule(idx_->protocol, rule.Protocol, rule, key);
  AddRule(idx_->srcAddr, rule.SrcAddr, rule, key);
  AddRule(idx_->srcPort, rule.SrcPort, rule, key);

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
  idx_->keys.Reserve(List.size());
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
  const uint32_t key = KeyOf(rule);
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

std::vector<Rule*> Rules::MessageMatches(std::string_view needle) {
  bool fresh = msgs_ && msgs_->epoch == detail::MessageEpoch() && msgs_->rules.size() == List.size();
  for (size_t i = 0; fresh && i < List.size(); ++i) fresh = msgs_->rules[i] == List[i].get();
  if (!fresh) {
    auto m = std::make_unique<MessageText>();
    m->rules.reserve(List.size());
    for (const auto& r : List) {
      m->rules.push_back(r.get());
      r->ForEachOption("msg", [&](std::string_view v) {
        if (v.empty()) return;
        detail::AppendLower(m->text, v);
        m->seg_end.push_back(static_cast<uint32_t>(m->text.size()));
        m->seg_rule.push_back(r.get());
        m->text += '\n';
      });
    }
    // Read after building: a change made meanwhile shows as a stale epoch.
    m->epoch = detail::MessageEpoch();
    msgs_ = std::move(m);
  }
  const MessageText& m = *msgs_;
  std::vector<Rule*> out;
  if (needle.empty()) return m.seg_rule;
  const char* base = m.text.data();
  size_t pos = 0;
  while (pos + needle.size() <= m.text.size()) {
    const void* hit = ::memmem(base + pos, m.text.size() - pos, needle.data(), needle.size());
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    size_t seg = static_cast<size_t>(std::upper_bound(m.seg_end.begin(), m.seg_end.end(), at) - m.seg_end.begin());
    if (seg >= m.seg_end.size()) break;
    size_t seg_start = seg == 0 ? 0 : m.seg_end[seg - 1] + 1;
    if (at >= seg_start && at + needle.size() <= m.seg_end[seg]) {
      out.push_back(m.seg_rule[seg]);
      pos = m.seg_end[seg] + 1;  // one hit per message
    } else {
      pos = at + 1;  // ran over the end of a message
    }
  }
  return out;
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
