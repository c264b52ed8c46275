// Regular-expression scans over the rendered rule texts of a set, narrowed by
// the literals that every match of the expression must contain.
#include <algorithm>
#include <array>
#include <cstring>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "updater/suricata/rules.h"

namespace tavrin::updater::suricata {

namespace {

// Shorter required literals are too common to narrow a scan.
constexpr int kMinAtomLen = 3;
constexpr size_t kWords = 8;

unsigned char LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The signature bit of three lower-cased bytes, the low three of `v` in
// memory order (the fourth is ignored).
unsigned Bit(uint32_t v) {
  unsigned char b[4];
  std::memcpy(b, &v, 4);
  const uint32_t k = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
  return (k * 0x9E3779B1u) >> 23;  // 0..511
}

bool Ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

void Rules::Describe(TextStore& s, uint32_t pos, const Rule& rule) {
  // The text with its "#" whether or not the rule is disabled: its sequences
  // include those of the text without it, so the signature holds for both.
  const std::string_view t(rule.text_, rule.len_);
  // Lower-cased first, then one flag byte per signature bit: plain stores,
  // no chain of read-modify-writes through the few signature words.
  thread_local std::string low;
  low.resize(t.size() + 4);
  unsigned char high = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    high |= c;
    low[i] = static_cast<char>(LowerAscii(c));
  }
  std::memset(low.data() + t.size(), 0, 4);
  unsigned char seen[kWords * 64] = {};
  for (size_t i = 0; i + 3 <= t.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, low.data() + i, 4);
    seen[Bit(v)] = 1;
  }
  uint64_t* sig = s.sig.data() + size_t{pos} * kWords;
  for (size_t w = 0; w < kWords; ++w) {
    uint64_t word = 0;
    for (size_t k = 0; k < 64; ++k) word |= uint64_t{seen[w * 64 + k]} << k;
    sig[w] = word;
  }
  s.serial[pos] = rule.serial_;
  s.wide[pos] = high >= 0x80;
}

void Rules::NoteTextChanged(const Rule& rule, uint64_t n) {
  if (!texts_) return;
  TextStore& s = *texts_;
  s.changes += n;
  const uint32_t pos = rule.text_pos_;
  if (pos < s.rules.size() && s.rules[pos].get() == &rule && s.dirty.size() < s.rules.size())
    s.dirty.push_back(pos);
  else
    s.lost = true;
}

void Rules::SyncTexts() {
  const uint64_t now = detail::TextChanges();
  bool same = texts_ && texts_->rules.size() == List.size();
  for (size_t i = 0; same && i < List.size(); ++i) same = texts_->rules[i] == List[i];
  if (same) {
    TextStore& s = *texts_;
    auto refresh = [&](size_t i) {
      const Rule& r = *List[i];
      if (r.serial_ != s.serial[i]) Describe(s, static_cast<uint32_t>(i), r);
    };
    if (now == s.changes && !s.lost && !s.repeats) {
      // Every change since the last refresh was told of.
      for (uint32_t i : s.dirty) refresh(i);
    } else {
      for (size_t i = 0; i < List.size(); ++i) refresh(i);
    }
    s.dirty.clear();
    s.lost = false;
    s.changes = now;
    return;
  }
  auto s = std::make_unique<TextStore>();
  s->rules = List;
  s->serial.resize(List.size());
  s->sig.resize(List.size() * kWords);
  s->wide.resize(List.size());
  for (size_t i = 0; i < List.size(); ++i) {
    const Rule& r = *List[i];
    if (r.text_pos_ < i && List[r.text_pos_].get() == &r) s->repeats = true;
    r.text_pos_ = static_cast<uint32_t>(i);
    Describe(*s, static_cast<uint32_t>(i), r);
  }
  s->changes = now;
  texts_ = std::move(s);
}

std::vector<Rule*> Rules::TextCandidates(const re2::RE2& re) {
  std::vector<Rule*> out;
  // The literals that matches must contain, lower-cased, and the condition
  // over them (all of, any of).
  re2::FilteredRE2 filter(kMinAtomLen);
  std::vector<std::string> atoms;
  int id = 0;
  bool narrowed = false;
  if (filter.Add(re.pattern(), re.options(), &id) == RE2::NoError) {
    filter.Compile(&atoms);
    narrowed = !atoms.empty();
    for (const auto& a : atoms)
      if (a.size() < 3) narrowed = false;
  }
  if (!narrowed) {
    out.reserve(List.size());
    for (const auto& r : List) out.push_back(r.get());
    return out;
  }

  SyncTexts();
  const TextStore& s = *texts_;
  // The signature bits of each literal. Lower-cased ASCII texts cannot hold
  // a literal with other bytes; texts with non-ASCII bytes are candidates
  // anyway (their case folding is the expression's own business).
  std::vector<std::array<uint64_t, kWords>> masks;
  std::vector<int> ids;
  for (size_t k = 0; k < atoms.size(); ++k) {
    const std::string& a = atoms[k];
    if (!Ascii(a)) continue;
    std::array<uint64_t, kWords> m{};
    for (size_t i = 0; i + 3 <= a.size(); ++i) {
      uint32_t v = 0;
      std::memcpy(&v, a.data() + i, 3);
      const unsigned bit = Bit(v);
      m[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
    masks.push_back(m);
    ids.push_back(static_cast<int>(k));
  }
  std::vector<int> have, potential;
  for (size_t i = 0; i < List.size(); ++i) {
    if (s.wide[i]) {
      out.push_back(List[i].get());
      continue;
    }
    const uint64_t* sig = s.sig.data() + i * kWords;
    have.clear();
    for (size_t k = 0; k < masks.size(); ++k) {
      bool all = true;
      for (size_t w = 0; w < kWords; ++w) all &= (sig[w] & masks[k][w]) == masks[k][w];
      if (all) have.push_back(ids[k]);
    }
    if (have.empty()) continue;
    // A text may hold the literals the condition needs (signatures can say
    // yes wrongly, never no wrongly).
    potential.clear();
    filter.AllPotentials(have, &potential);
    if (!potential.empty()) out.push_back(List[i].get());
  }
  return out;
}

}  // namespace tavrin::updater::suricata
