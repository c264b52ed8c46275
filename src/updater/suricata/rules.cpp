#include "updater/suricata/rules.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <unordered_map>

#include "lib/fileapi/io.h"
#include "lib/util/text.h"
#include "updater/suricata/storage.h"

namespace tavrin::updater::suricata {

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

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The option keys indexed by option value, in indexing order (without gid,
// which only the full build indexes).
constexpr std::string_view kDefaultGID = "1";

constexpr std::string_view kOptionKeys[] = {"classtype", "group", "metadata", "priority", "reference", "rev", "target"};

}  // namespace

uint64_t detail::HashBytes(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
  };
  while (n >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = mix(h, w);
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    memcpy(&w, p, n);
    h = mix(h, w);
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

namespace {
// A table slot: the upper half of the hash and a number plus one.
inline uint64_t SlotOf(uint64_t hash, size_t n) { return (hash & 0xFFFFFFFF00000000ull) | (n + 1); }
inline bool SameHash(uint64_t slot, uint64_t hash) { return (slot ^ hash) >> 32 == 0; }
inline size_t NumberOf(uint64_t slot) { return static_cast<size_t>(slot & 0xFFFFFFFFu) - 1; }
// The home position of a hash or slot (from the kept upper half, so that
// tables grow and shrink without hashing the texts again).
inline size_t HomeOf(uint64_t hash_or_slot, size_t mask) { return static_cast<size_t>(hash_or_slot >> 32) & mask; }

// The open-addressing tables of this file (linear probing, capacity a power
// of two) share these. `home(slot, mask)` is where a slot belongs; a slot
// for which `free(slot)` holds is empty.

// The slots placed anew in a table of `cap` slots.
template <class S, class Home, class Free>
void RehashSlots(std::vector<S>& table, size_t cap, Home home, Free free) {
  std::vector<S> t(cap, S{});
  const size_t mask = cap - 1;
  for (const S& s : table) {
    if (free(s)) continue;
    size_t i = home(s, mask);
    while (!free(t[i])) i = (i + 1) & mask;
    t[i] = s;
  }
  table = std::move(t);
}

// Empties slot i; backward-shift deletion keeps every probe sequence
// unbroken.
template <class S, class Home, class Free>
void EraseSlot(std::vector<S>& table, size_t i, Home home, Free free) {
  const size_t mask = table.size() - 1;
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; !free(table[j]); j = (j + 1) & mask) {
    const size_t h = home(table[j], mask);
    // Slot j moves into the hole when its home does not lie in (hole, j].
    const bool in_range = hole <= j ? (h > hole && h <= j) : (h > hole || h <= j);
    if (!in_range) {
      table[hole] = table[j];
      hole = j;
    }
  }
  table[hole] = S{};
}

// The tables of hash-and-number slots (rule keys, index values).
constexpr auto kNumberHome = [](uint64_t s, size_t mask) { return HomeOf(s, mask); };
constexpr auto kNumberFree = [](uint64_t s) { return s == 0; };
}  // namespace

// ---- RuleKeys ----

namespace {
// The hash of a rule key. Sids, decimal numbers that rule files mostly list
// in increasing order, keep runs of 16 consecutive numbers next to each
// other in the table (the runs themselves scattered), so that interning the
// keys of a file in order stays within few cache lines.
uint64_t KeyHash(std::string_view key) {
  if (!key.empty() && key.size() <= 18 && (key[0] != '0' || key.size() == 1)) {
    uint64_t v = 0;
    bool digits = true;
    for (char c : key) {
      digits &= c >= '0' && c <= '9';
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) {
      const uint32_t block = static_cast<uint32_t>(((v >> 4) * 0x9E3779B97F4A7C15ull) >> 32);
      const uint32_t upper = (block & ~15u) | static_cast<uint32_t>(v & 15);
      return uint64_t{upper} << 32 | static_cast<uint32_t>(v);
    }
  }
  return detail::HashBytes(key);
}
}  // namespace

size_t RuleKeys::Probe(std::string_view key, uint64_t hash) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = HomeOf(hash, mask);; i = (i + 1) & mask) {
    const uint64_t s = table_[i];
    if (s == 0) return i;
    if (SameHash(s, hash)) {
      const Key& k = keys_[NumberOf(s)];
      if (std::string_view(arena_.data() + k.off, k.len) == key) return i;
    }
  }
}

void RuleKeys::Rehash(size_t cap) { RehashSlots(table_, cap, kNumberHome, kNumberFree); }

void RuleKeys::Reserve(size_t n) {
  keys_.reserve(n);
  arena_.reserve(n * 8);
  size_t cap = 16;
  while (cap * 3 < n * 4) cap *= 2;
  if (cap > table_.size()) Rehash(cap);
}

RuleKeys::Entry& RuleKeys::Intern(std::string_view key) {
  if ((keys_.size() + 1) * 4 > table_.size() * 3) Rehash(table_.empty() ? 16 : table_.size() * 2);
  const uint64_t h = KeyHash(key);
  const size_t i = Probe(key, h);
  if (table_[i]) return keys_[NumberOf(table_[i])].entry;
  const size_t n = keys_.size();
  table_[i] = SlotOf(h, n);
  keys_.push_back(Key{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()),
                      Entry{static_cast<uint32_t>(n), nullptr}});
  arena_ += key;
  return keys_.back().entry;
}

const RuleKeys::Entry* RuleKeys::Find(std::string_view key) const {
  if (table_.empty()) return nullptr;
  const size_t i = Probe(key, KeyHash(key));
  return table_[i] ? &keys_[NumberOf(table_[i])].entry : nullptr;
}

// ---- RuleMap ----

size_t RuleMap::SortedPos(uint32_t key) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), key, [](const Slot& s, uint32_t k) { return s.key < k; });
  return it != slots_.end() && it->key == key ? static_cast<size_t>(it - slots_.begin()) : slots_.size();
}

Rule* RuleMap::FindId(uint32_t id) const {
  if (slots_.empty()) return nullptr;
  if (sorted_) {
    const size_t i = SortedPos(id);
    return i < slots_.size() ? slots_[i].rule : nullptr;
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(id);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.rule) return nullptr;
    if (s.key == id) return s.rule;
  }
}

Rule* RuleMap::Find(std::string_view key) const {
  const RuleKeys::Entry* e = keys_->Find(key);
  return e ? FindId(e->id) : nullptr;
}

void RuleMap::ToTable() {
  sorted_ = false;
  removed_ = 0;
  size_t cap = 4;
  while (cap * 3 < (size_ + 1) * 4) cap *= 2;
  Rehash(cap);
}

void RuleMap::Rehash(size_t cap) {
  RehashSlots(
      slots_, cap, [](const Slot& s, size_t mask) { return HomeIn(s.key, mask); },
      [](const Slot& s) { return !s.rule; });
}

void RuleMap::Grow() { Rehash(slots_.empty() ? 4 : slots_.size() * 2); }

void RuleMap::Put(uint32_t key, Rule* rule) {
  if (sorted_) {
    if (slots_.empty() || slots_.back().key < key) {
      slots_.push_back(Slot{key, rule});
      ++size_;
      return;
    }
    if (const size_t i = SortedPos(key); i < slots_.size()) {
      if (!slots_[i].rule) {
        ++size_;
        --removed_;
      }
      slots_[i].rule = rule;
      return;
    }
    ToTable();
  }
  HashPut(key, rule);
}

void RuleMap::HashPut(uint32_t key, Rule* rule) {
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
  if (sorted_) {
    const size_t i = SortedPos(key);
    if (i == slots_.size() || !slots_[i].rule) return;
    slots_[i].rule = nullptr;
    --size_;
    ++removed_;
    if (size_ == 0) {
      slots_.clear();
      removed_ = 0;
    } else if (removed_ > size_) {
      std::erase_if(slots_, [](const Slot& s) { return !s.rule; });
      removed_ = 0;
    }
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t i = Home(key);
  while (true) {
    if (!slots_[i].rule) return;
    if (slots_[i].key == key) break;
    i = (i + 1) & mask;
  }
  EraseSlot(
      slots_, i, [](const Slot& s, size_t mask) { return HomeIn(s.key, mask); }, [](const Slot& s) { return !s.rule; });
  --size_;
}

void RuleMap::Absorb(const RuleMap& other) {
  if (other.empty()) return;
  if (!sorted_ || !other.sorted_) {
    for (const Slot& s : other) Put(s.key, s.rule);
    return;
  }
  std::vector<Slot> merged;
  merged.reserve(size_ + other.size_);
  auto a = slots_.cbegin();
  auto b = other.slots_.cbegin();
  while (a != slots_.cend() || b != other.slots_.cend()) {
    if (a != slots_.cend() && !a->rule) {
      ++a;
    } else if (b != other.slots_.cend() && !b->rule) {
      ++b;
    } else if (b == other.slots_.cend() || (a != slots_.cend() && a->key < b->key)) {
      merged.push_back(*a++);
    } else {
      if (a != slots_.cend() && a->key == b->key) ++a;  // the other's rule replaces it, as a Put would
      merged.push_back(*b++);
    }
  }
  slots_ = std::move(merged);
  size_ = slots_.size();
  removed_ = 0;
}

// ---- RuleIndex ----

size_t RuleIndex::Probe(std::string_view value, uint64_t hash) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = HomeOf(hash, mask);; i = (i + 1) & mask) {
    const uint64_t s = table_[i];
    if (s == 0) return i;
    if (SameHash(s, hash) && entries_[NumberOf(s)].first == value) return i;
  }
}

void RuleIndex::Rehash(size_t cap) { RehashSlots(table_, cap, kNumberHome, kNumberFree); }

const RuleMap* RuleIndex::Find(std::string_view value) const {
  if (table_.empty()) return nullptr;
  const uint64_t s = table_[Probe(value, detail::HashBytes(value))];
  return s ? &entries_[NumberOf(s)].second : nullptr;
}

RuleMap* RuleIndex::Find(std::string_view value) {
  return const_cast<RuleMap*>(static_cast<const RuleIndex*>(this)->Find(value));
}

RuleMap& RuleIndex::Get(std::string_view value) {
  if ((live_ + 1) * 4 > table_.size() * 3) Rehash(table_.empty() ? 16 : table_.size() * 2);
  const uint64_t h = detail::HashBytes(value);
  const size_t i = Probe(value, h);
  if (table_[i]) return entries_[NumberOf(table_[i])].second;
  size_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
    entries_[n].first = Keep(value);
  } else {
    n = entries_.size();
    entries_.push_back(Entry{Keep(value), RuleMap(keys_)});
  }
  table_[i] = SlotOf(h, n);
  ++live_;
  return entries_[n].second;
}

std::string_view RuleIndex::Keep(std::string_view value) {
  constexpr size_t kBlock = 64 * 1024;
  if (value.size() > text_left_) {
    // A value longer than a block gets one of its own, which is then full.
    const size_t size = std::max(kBlock, value.size());
    texts_.push_back(std::make_unique_for_overwrite<char[]>(size));
    text_used_ = 0;
    text_left_ = size;
  }
  char* at = texts_.back().get() + text_used_;
  std::memcpy(at, value.data(), value.size());
  text_used_ += value.size();
  text_left_ -= value.size();
  return {at, value.size()};
}

void RuleIndex::EraseIfEmpty(std::string_view value) {
  if (table_.empty()) return;
  size_t i = Probe(value, detail::HashBytes(value));
  if (!table_[i]) return;
  const size_t n = NumberOf(table_[i]);
  if (!entries_[n].second.empty()) return;
  entries_[n].second = RuleMap(keys_);  // hand the memory back
  free_.push_back(static_cast<uint32_t>(n));
  --live_;
  EraseSlot(table_, i, kNumberHome, kNumberFree);
}

namespace {
std::atomic<uint64_t> g_index_sets{0};
}  // namespace

Rules::Indexes::Indexes()
    : action(&keys),
      classType(&keys),
      destAddr(&keys),
      destPort(&keys),
      filename(&keys),
      gid(&keys),
      group(&keys),
      metadata(&keys),
      priority(&keys),
      protocol(&keys),
      reference(&keys),
      rev(&keys),
      srcAddr(&keys),
      srcPort(&keys),
      target(&keys),
      number(g_index_sets.fetch_add(1) + 1) {}

const RuleMap* Rules::Lookup(RuleIndex Indexes::*which, std::string_view v) const {
  if (!idx_) return nullptr;
  return ((*idx_).*which).Find(LowerScratch(v));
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
  index.Get(lower).Put(key, &rule);
}

void Rules::RemoveRule(RuleIndex& index, std::string_view value, uint32_t key) {
  std::string_view lower = LowerScratch(value);
  if (lower.empty()) return;
  RuleMap* m = index.Find(lower);
  if (!m) return;
  m->Erase(key);
  if (m->empty()) index.EraseIfEmpty(lower);
}

uint32_t Rules::KeyOf(const Rule& rule) { return idx_->keys.Intern(rule.Key()).id; }

void Rules::IndexOptions(Rule& rule, uint32_t key, bool add) {
  RuleIndex* targets[] = {&idx_->classType, &idx_->group, &idx_->metadata, &idx_->priority,
                          &idx_->reference, &idx_->rev,   &idx_->target};
  for (size_t k = 0; k < std::size(kOptionKeys); ++k) {
    rule.ForEachOption(kOptionKeys[k], [&](std::string_view v) {
      if (add)
        AddRule(*targets[k], v, rule, key);
      else
        RemoveRule(*targets[k], v, key);
    });
  }
}

void Rules::Own(Rule& rule) {
  if (rule.indexed_by_ != idx_->number) {
    // A rule that enters the indexes is kept alive by them, so that pointers
    // handed out stay valid even after the list dropped the rule.
    idx_->owners.push_back(rule.shared_from_this());
    rule.indexed_by_ = idx_->number;
  }
}

void Rules::CategorizeRule(Rule& rule) {
  Own(rule);
  uint32_t key;
  if (std::string_view sid = rule.FirstOption("sid"); !sid.empty()) {
    RuleKeys::Entry& e = idx_->keys.Intern(sid);
    e.by_sid = &rule;
    key = e.id;
  } else {
    idx_->empty_sid = &rule;
    key = idx_->keys.Intern(rule.ID()).id;
  }
  AddRule(idx_->action, rule.Action(), rule, key);
  AddRule(idx_->destAddr, rule.DestAddr(), rule, key);
  AddRule(idx_->destPort, rule.DestPort(), rule, key);
  AddRule(idx_->filename, rule.Filename(), rule, key);
  AddRule(idx_->protocol, rule.Protocol(), rule, key);
  AddRule(idx_->srcAddr, rule.SrcAddr(), rule, key);
  AddRule(idx_->srcPort, rule.SrcPort(), rule, key);

  // The option indexes, in one pass over the options: each index receives
  // its values in list order, which is all that the order of indexing
  // decides.
  rule.ForEachCachedOption([&](const Option& o) {
    if (RuleIndex* index = OptionIndex(o.Key)) AddRule(*index, o.Value, rule, key);
  });
  // Suricata's default gid: "1:sid" and "gid:1" select rules that name none.
  if (rule.FirstOption("gid").empty()) AddRule(idx_->gid, kDefaultGID, rule, key);
}

RuleIndex* Rules::OptionIndex(std::string_view key) {
  // Keys compare ignoring case; a key with other bytes than ASCII never
  // lower-cases to one of these.
  auto is = [&](std::string_view k) { return util::EqualFold(key, k); };
  switch (key.size()) {
    case 3:
      if (is("gid")) return &idx_->gid;
      if (is("rev")) return &idx_->rev;
      return nullptr;
    case 5: return is("group") ? &idx_->group : nullptr;
    case 6: return is("target") ? &idx_->target : nullptr;
    case 8:
      if (is("metadata")) return &idx_->metadata;
      if (is("priority")) return &idx_->priority;
      return nullptr;
    case 9:
      if (is("classtype")) return &idx_->classType;
      if (is("reference")) return &idx_->reference;
      return nullptr;
    default: return nullptr;
  }
}

void Rules::CategorizeRules() {
  idx_ = std::make_unique<Indexes>();
  idx_->owners.reserve(List.size());
  idx_->keys.Reserve(List.size());
  for (auto& r : List) CategorizeRule(*r);
}

RuleIndex* Rules::FieldIndex(ChangeType type) {
  switch (type) {
    case ChangeType::Action: return &idx_->action;
    case ChangeType::DestAddress: return &idx_->destAddr;
    case ChangeType::DestPort: return &idx_->destPort;
    case ChangeType::Protocol: return &idx_->protocol;
    case ChangeType::SrcAddress: return &idx_->srcAddr;
    case ChangeType::SrcPort: return &idx_->srcPort;
    default: return nullptr;
  }
}

void Rules::RecategorizeRuleByType(ChangeType type, std::string_view old_value, std::string_view new_value,
                                   Rule& rule) {
  if (!idx_) return;
  if (type == ChangeType::RuleOptions) {
    // The rule joins option entries: the indexes keep it alive, as for
    // any other change.
    Own(rule);
    const uint32_t before = KeyOf(rule);
    IndexOptions(rule, before, false);
    rule.EvaluateOptions();
    const uint32_t after = KeyOf(rule);
    if (after != before) idx_->mixed_keys = true;
    IndexOptions(rule, after, true);
    return;
  }
  if (!FieldIndex(type)) return;
  Own(rule);
  RecategorizeRuleByType(type, old_value, new_value, rule, KeyOf(rule));
}

void Rules::RecategorizeRuleByType(ChangeType type, std::string_view old_value, std::string_view new_value, Rule& rule,
                                   uint32_t key) {
  if (!idx_) return;
  RuleIndex* index = FieldIndex(type);
  if (!index) return;
  Own(rule);
  RemoveRule(*index, old_value, key);
  AddRule(*index, new_value, rule, key);
}

void Rules::RecategorizeEntry(ChangeType type, std::string_view old_value, std::string_view new_value) {
  if (!idx_) return;
  RuleIndex* index = FieldIndex(type);
  if (!index) return;
  const std::string from(LowerScratch(old_value));
  RuleMap* entry = index->Find(from);
  if (!entry || entry->empty()) return;
  const std::string_view to = LowerScratch(new_value);
  if (to == from) return;
  // Entries keep their address while the index grows.
  if (!to.empty()) index->Get(to).Absorb(*entry);
  *entry = RuleMap(&idx_->keys);
  index->EraseIfEmpty(from);
}

void Rules::BeginRun(uint64_t run) {
  run_ = run;
  flags_.clear();
}

void Rules::EndRun() {
  run_ = 0;
  flags_ = {};  // hand the memory back
}

void Rules::SetDisabled(Rule& rule, bool disabled, const uint32_t* key) {
  if (rule.Disabled == disabled) return;
  rule.Disabled = disabled;
  if (flags_.empty()) return;
  // The flag recorded for the rule, if any, is brought up to date. A rule is
  // filed under its sid, else under its identifier, made when it was first
  // filed: a rule without either is in no entry and has no record.
  uint32_t id;
  if (key) {
    id = *key;
  } else {
    std::string_view name = rule.FirstOption("sid");
    if (name.empty() && rule.id_) name = *rule.id_;
    const RuleKeys::Entry* e = name.empty() ? nullptr : idx_->keys.Find(name);
    if (!e) return;
    id = e->id;
  }
  if (id < flags_.size() && (flags_[id] & ~uintptr_t{1}) == reinterpret_cast<uintptr_t>(&rule))
    flags_[id] = FlagOf(&rule, disabled);
}

void Rules::SetDisabled(const RuleMap& entry, bool disabled) {
  // Records are kept while every rule is filed under its own key only, so
  // that a rule's key finds its record wherever its flag is set.
  const bool record = run_ != 0 && !idx_->mixed_keys;
  if (!record) {
    flags_.clear();
    // The rules a few slots ahead are fetched while these are written.
    constexpr int kAhead = 16;
    auto ahead = entry.begin();
    for (int k = 0; k < kAhead && ahead != entry.end(); ++k) ++ahead;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (ahead != entry.end()) {
        __builtin_prefetch((*ahead).rule, 1);
        ++ahead;
      }
      (*it).rule->Disabled = disabled;
    }
    return;
  }
  if (flags_.empty()) flags_.resize(idx_->keys.Size(), 0);
  // The slots are walked in order (in key order, for the entries built in
  // list order, and so the records too); only rules whose flag may differ
  // are written, without reading them first.
  for (const RuleMap::Slot& slot : entry.slots_) {
    if (!slot.rule) continue;
    if (slot.key >= flags_.size()) flags_.resize(idx_->keys.Size(), 0);
    uintptr_t& f = flags_[slot.key];
    const uintptr_t want = FlagOf(slot.rule, disabled);
    if (f == want) continue;
    slot.rule->Disabled = disabled;
    f = want;
  }
}

void Rules::RemoveDuplicates() {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(List.size());
  for (size_t i = 0; i < List.size(); ++i) last.insert_or_assign(List[i]->Text(), i);
  std::vector<RulePtr> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < List.size(); ++i)
    if (last[List[i]->Text()] == i) kept.push_back(List[i]);
  std::sort(kept.begin(), kept.end(), [](const RulePtr& a, const RulePtr& b) { return a->Text() < b->Text(); });
  List = std::move(kept);
}

std::vector<Rule*> Rules::MessageMatches(std::string_view needle) {
  const bool fresh = msgs_ && msgs_->epoch == detail::MessageEpoch() && ListIs(msgs_->rules, msgs_->seen);
  if (!fresh) {
    auto m = std::make_unique<MessageText>();
    m->rules = StartCopy();
    m->seen = run_;
    // The rules are walked, and their messages lower-cased, in runs that
    // several threads take at once; the runs' results join in list order.
    constexpr size_t kRulesPerRun = 4096;
    struct Run {
      std::vector<std::string_view> msgs;
      std::vector<Rule*> rules;  // the rule of each message
      std::vector<RulePtr> held;
      size_t bytes = 0, at = 0;  // the run's messages' length and where they go
    };
    const size_t n = List.size();
    std::vector<Run> runs((n + kRulesPerRun - 1) / kRulesPerRun);
    m->rules.rules.resize(n);
    const uint64_t owner = m->rules.owner;
    Rule** copy = m->rules.rules.data();
    detail::ForChunks(&helpers_, runs.size(), [&](size_t c) {
      Run& run = runs[c];
      const size_t end = std::min(n, (c + 1) * kRulesPerRun);
      run.msgs.reserve(end - c * kRulesPerRun);
      run.rules.reserve(end - c * kRulesPerRun);
      for (size_t i = c * kRulesPerRun; i < end; ++i) {
        // The rules lie far apart: the next ones and their option spans are
        // fetched while this one is read.
        if (i + 16 < end) __builtin_prefetch(List[i + 16].get());
        if (i + 8 < end) __builtin_prefetch(List[i + 8]->spans_);
        const RulePtr& r = List[i];
        copy[i] = r.get();
        if (owner == 0 || r->indexed_by_ != owner) run.held.push_back(r);
        // Only the spans are read here: the messages' bytes are read once,
        // below, in order.
        r->ForEachOption("msg", [&](std::string_view v) {
          if (v.empty()) return;
          run.msgs.push_back(v);
          run.rules.push_back(r.get());
          run.bytes += v.size();
        });
      }
    });
    size_t total = 0, count = 0;
    for (Run& run : runs) {
      run.at = total;
      total += run.bytes;
      count += run.msgs.size();
    }
    m->seg_rule.reserve(count);
    m->seg_off.reserve(count + 1);
    m->seg_off.push_back(0);
    for (Run& run : runs) {
      m->seg_rule.insert(m->seg_rule.end(), run.rules.begin(), run.rules.end());
      for (std::string_view v : run.msgs) m->seg_off.push_back(m->seg_off.back() + v.size());
      for (RulePtr& r : run.held) m->rules.held.push_back(std::move(r));
    }
    // One block for all (fresh memory costs a fault a page on first use;
    // large blocks are reused). Lower-casing keeps the length of a text.
    m->lower = detail::AllocateBlock(total);
    detail::ForChunks(&helpers_, runs.size(), [&](size_t c) {
      const std::vector<std::string_view>& msgs = runs[c].msgs;
      char* out = m->lower.get() + runs[c].at;
      for (size_t i = 0; i < msgs.size(); ++i) {
        // The messages lie far apart: the ones a few places ahead are
        // fetched while this one is lower-cased.
        if (i + 8 < msgs.size()) __builtin_prefetch(msgs[i + 8].data());
        const std::string_view v = msgs[i];
        if (IsAscii(v)) {
          for (char ch : v) *out++ = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        } else {
          const std::string l = detail::Lower(v);
          out = std::copy_n(l.begin(), std::min(l.size(), v.size()), out);
        }
      }
    });
    // Lower-casing keeps ASCII letters ASCII and other bytes other, so the
    // lower-cased messages have the sequences (ASCII letters lower-cased)
    // and the wide flags of the messages as written.
    m->sig.Build(
        m->seg_rule.size(),
        [&](size_t i) { return std::string_view(m->lower.get() + m->seg_off[i], m->seg_off[i + 1] - m->seg_off[i]); },
        nullptr, &helpers_);
    // Read after building: a change made meanwhile shows as a stale epoch.
    m->epoch = detail::MessageEpoch();
    msgs_ = std::move(m);
  }
  MessageText& m = *msgs_;
  if (needle.empty()) return m.seg_rule;
  std::vector<Rule*> out;
  std::vector<uint64_t> maybe;
  m.sig.Candidates(needle, maybe);
  for (size_t g = 0; g < maybe.size(); ++g) {
    for (uint64_t bits = maybe[g]; bits; bits &= bits - 1) {
      const size_t seg = g * 64 + static_cast<size_t>(std::countr_zero(bits));
      // While the epoch stands, the rule's cache holds the messages the
      // index saw, wherever its text now lies.
      const size_t off = m.seg_off[seg], len = m.seg_off[seg + 1] - off;
      if (len >= needle.size() && ::memmem(m.lower.get() + off, len, needle.data(), needle.size()))
        out.push_back(m.seg_rule[seg]);
    }
  }
  return out;
}

Rules::ListCopy Rules::StartCopy() const {
  ListCopy c;
  c.owner = idx_ ? idx_->number : 0;
  c.rules.reserve(List.size());
  return c;
}

bool Rules::ListIs(const ListCopy& built, uint64_t& seen) const {
  if (run_ != 0 && seen == run_) return true;
  if (!SameList(built)) return false;
  seen = run_;
  return true;
}

bool Rules::SameList(const ListCopy& built) const {
  // The rules the copy does not hold are alive only while the indexes that
  // owned them are; other indexes may have let them go, and a new rule may
  // have their address.
  if (built.held.size() != built.rules.size() && (!idx_ || idx_->number != built.owner)) return false;
  if (built.rules.size() != List.size()) return false;
  for (size_t i = 0; i < List.size(); ++i)
    if (built.rules[i] != List[i].get()) return false;
  return true;
}

void Rules::SetHelpers(std::function<bool(std::function<void()>)> post, size_t helpers) {
  helpers_ = detail::Helpers{std::move(post), helpers};
}

void Rules::Merge(const Rules& other) { List.insert(List.end(), other.List.begin(), other.List.end()); }

std::string Rules::BytesBuffer() const {
  std::string out;
  size_t n = List.size();
  for (const auto& r : List) n += r->Text().size();
  out.reserve(n);
  for (size_t i = 0; i < List.size(); ++i) {
    if (i) out += '\n';
    out += List[i]->Text();
  }
  return out;
}

util::Status Rules::WriteLines(fileapi::Writer& w) const {
  // Written in large blocks: the whole set is never held twice.
  constexpr size_t kBlock = 1 << 20;
  std::string buf;
  buf.reserve(kBlock + 4096);
  auto flush = [&]() -> util::Status {
    if (buf.empty()) return util::Ok();
    auto n = w.Write(buf);
    if (!n) return util::Fail(n.error());
    if (*n != buf.size()) return util::Fail(util::Sprintf("short write: %d of %d bytes", *n, buf.size()));
    buf.clear();
    return util::Ok();
  };
  for (const auto& r : List) {
    const std::string_view t = r->Text();
    if (buf.size() + t.size() + 1 > kBlock) {
      if (auto st = flush(); !st) return st;
    }
    if (t.size() + 1 > kBlock) {
      if (auto n = w.Write(t); !n || *n != t.size()) return n ? util::Fail("short write") : util::Fail(n.error());
      buf += '\n';
      continue;
    }
    buf += t;
    buf += '\n';
  }
  return flush();
}

}  // namespace tavrin::updater::suricata
