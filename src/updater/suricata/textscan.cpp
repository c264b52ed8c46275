// Regular-expression scans over the rendered rule texts of a set, narrowed by
// the literals that every match of the expression must contain.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "updater/suricata/rules.h"

namespace tavrin::updater::suricata {

namespace {

// Shorter required literals are too common to narrow a scan.
constexpr int kMinAtomLen = 3;

}  // namespace

void Rules::NoteTextChanged(const Rule& rule, uint64_t n) {
  if (!texts_) return;
  TextStore& s = *texts_;
  s.changes += n;
  const uint32_t pos = rule.text_pos_.load(std::memory_order_relaxed);
  if (pos < s.rules.rules.size() && s.rules.rules[pos] == &rule && s.dirty.size() < s.rules.rules.size())
    s.dirty.push_back(pos);
  else
    s.lost = true;
}

void Rules::SyncTexts() {
  const uint64_t now = detail::TextChanges();
  if (texts_ && ListIs(texts_->rules, texts_->seen)) {
    TextStore& s = *texts_;
    // Texts are described anew where their serial numbers moved on; a change
    // of header fields keeps the option list's text, which is most of the
    // rule, so only the header is read again.
    const detail::SignatureIndex::UpdateSource get = [&](size_t i, std::string_view& text, size_t& split,
                                                         bool& same_tail) {
      const Rule& r = *List[i];
      if (r.serial_ == s.serial[i]) return false;
      text = DescribedText(r);
      split = r.OptionsStart();
      same_tail = r.opts_serial_ == s.opts_serial[i];
      s.serial[i] = r.serial_;
      s.opts_serial[i] = r.opts_serial_;
      return true;
    };
    // The rules lie far apart: each is fetched a few places ahead.
    const std::function<void(size_t)> ahead = [&](size_t i) { __builtin_prefetch(List[i].get()); };
    if (now == s.changes && !s.lost && !s.repeats) {
      // Every change since the last refresh was told of: just those rules.
      if (!s.dirty.empty()) {
        s.which.assign((List.size() + 63) / 64, 0);
        for (const uint32_t i : s.dirty) s.which[i >> 6] |= uint64_t{1} << (i & 63);
        s.sig.UpdateMany(s.which, get, &helpers_, ahead);
      }
    } else {
      s.sig.UpdateMany({}, get, &helpers_, ahead);
    }
    s.dirty.clear();
    s.lost = false;
    s.changes = now;
    return;
  }
  auto s = std::make_unique<TextStore>();
  s->rules = StartCopy();
  s->seen = run_;
  const size_t n = List.size();
  s->rules.rules.resize(n);
  s->serial.resize(n);
  s->opts_serial.resize(n);
  // The list is taken rule by rule as the texts are described, on several
  // threads at once, in one visit to each rule: the rules lie far apart.
  // The ones a few places ahead are fetched meanwhile.
  std::mutex held_mu;
  std::atomic<bool> repeats{false};
  const uint64_t owner = s->rules.owner;
  TextStore& store = *s;
  s->sig.Build(
      n,
      [&](size_t i) {
        if (i + 8 < n) __builtin_prefetch(List[i + 8].get());
        const RulePtr& p = List[i];
        const Rule& r = *p;
        store.rules.rules[i] = p.get();
        if (owner == 0 || r.indexed_by_ != owner) {
          std::lock_guard lock(held_mu);
          store.rules.held.push_back(p);
        }
        store.serial[i] = r.serial_;
        store.opts_serial[i] = r.opts_serial_;
        // A rule in the list twice finds its other place here, whichever
        // of the two is taken last.
        const uint32_t before = r.text_pos_.exchange(static_cast<uint32_t>(i), std::memory_order_relaxed);
        if (before != i && before < n && List[before].get() == &r) repeats.store(true, std::memory_order_relaxed);
        return DescribedText(r);
      },
      [&](size_t i) { return List[i]->OptionsStart(); }, &helpers_);
  s->repeats = repeats.load();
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
  TextStore& s = *texts_;
  // Per literal, the texts that may hold it. Texts with other bytes than
  // ASCII are candidates anyway (their case folding is the expression's own
  // business).
  std::vector<std::vector<uint64_t>> maybe(atoms.size());
  std::vector<uint64_t> any;
  for (size_t k = 0; k < atoms.size(); ++k) {
    s.sig.Candidates(atoms[k], maybe[k]);
    if (any.empty())
      any = maybe[k];
    else
      for (size_t g = 0; g < any.size(); ++g) any[g] |= maybe[k][g];
  }
  std::vector<int> have, potential;
  std::string lower;  // the text at hand, lower-cased as the literals are
  for (size_t g = 0; g < any.size(); ++g) {
    for (uint64_t bits = any[g]; bits; bits &= bits - 1) {
      const size_t i = g * 64 + static_cast<size_t>(std::countr_zero(bits));
      if (s.sig.Wide(i)) {
        out.push_back(List[i].get());
        continue;
      }
      // The index can say yes wrongly, never no wrongly: the literals it
      // names are looked for in the text itself, which costs far less than
      // running the expression on it.
      const std::string_view text = DescribedText(*List[i]);
      lower.resize(text.size());
      for (size_t b = 0; b < text.size(); ++b) {
        const char c = text[b];
        lower[b] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
      have.clear();
      for (size_t k = 0; k < atoms.size(); ++k)
        if (((maybe[k][g] >> (i & 63)) & 1) && ::memmem(lower.data(), lower.size(), atoms[k].data(), atoms[k].size()))
          have.push_back(static_cast<int>(k));
      // A text may hold the literals the condition needs.
      potential.clear();
      filter.AllPotentials(have, &potential);
      if (!potential.empty()) out.push_back(List[i].get());
    }
  }
  return out;
}

}  // namespace tavrin::updater::suricata
