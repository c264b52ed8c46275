#include "updater/suricata/rule.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/util/text.h"
#include "lib/util/utf8.h"
#include "updater/suricata/storage.h"

namespace tavrin::updater::suricata {

namespace detail {
namespace {

char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x138 && r != 0x149 && r != 0x178 && r != 0x17F) {
    // Latin Extended-A: upper and lower forms alternate, with a shift in the
    // middle of the block.
    bool odd_upper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_upper) return (r & 1) ? r + 1 : r;
    return (r & 1) ? r : r + 1;
  }
  if (r == 0x178) return 0xFF;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

}  // namespace

void AppendLower(std::string& out, std::string_view s) {
  // Copied whole and lower-cased in place up to the first byte other than
  // ASCII (nearly all texts have none); the rest goes rune by rune.
  const size_t base = out.size();
  out.append(s);
  char* d = out.data() + base;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(d[i]);
    if (c >= 0x80) break;
    d[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
  }
  if (i == s.size()) return;
  out.resize(base + i);
  while (i < s.size()) {
    const util::Rune r = util::DecodeRune(s, i);
    const char32_t l = r.valid() ? LowerRune(r.value) : r.value;
    if (l == r.value)
      out.append(s.substr(i, r.len));  // unchanged, malformed bytes included
    else
      util::AppendRune(out, l);
    i += r.len;
  }
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLower(out, s);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Lower-casing keeps the length of a text (every letter it changes keeps
  // the length of its encoding), so texts of different length differ.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x | y) >= 0x80) return Lower(a) == Lower(b);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

namespace {
std::atomic<uint64_t> g_text_serial{0};
std::atomic<uint64_t> g_text_changes{0};
std::atomic<uint64_t> g_message_epoch{0};
}  // namespace

void NoteTextChange() { g_text_changes.fetch_add(1, std::memory_order_relaxed); }
uint64_t TextChanges() { return g_text_changes.load(std::memory_order_relaxed); }
uint64_t NextTextSerial() { return g_text_serial.fetch_add(1, std::memory_order_relaxed) + 1; }
uint64_t MessageEpoch() { return g_message_epoch.load(std::memory_order_relaxed); }
void NoteMessageChange() { g_message_epoch.fetch_add(1, std::memory_order_relaxed); }

namespace {

// Blocks from this size on are mappings of their own, sized in its steps.
constexpr size_t kLarge = size_t{2} << 20;

// Large blocks given back are kept, up to a bound, for the next ones of
// their size: a fresh mapping costs a fault and the zeroing of every page on
// first use, and rule sets are built, changed and dropped again and again
// (each modifier run renders thousands of rules anew). Kept blocks are
// marked free, so the system may still take their pages when short of
// memory.
class BlockCache {
 public:
  static constexpr size_t kKeep = size_t{128} << 20;

  void* Take(size_t len) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].len != len) continue;
      void* p = kept_[i].at;
      kept_[i] = kept_.back();
      kept_.pop_back();
      bytes_ -= len;
      return p;
    }
    return nullptr;
  }
  void Give(void* p, size_t len) {
    {
      std::lock_guard lock(mu_);
      if (bytes_ + len <= kKeep) {
        ::madvise(p, len, MADV_FREE);
        kept_.push_back({p, len});
        bytes_ += len;
        return;
      }
    }
    ::munmap(p, len);
  }

 private:
  struct Kept {
    void* at;
    size_t len;
  };
  std::mutex mu_;
  std::vector<Kept> kept_;
  size_t bytes_ = 0;
};

BlockCache& Blocks() {
  static auto* cache = new BlockCache;  // outlives every rule set, even static ones
  return *cache;
}

// A fresh anonymous mapping of `len` bytes, or nullptr. Ordinary pages, with
// no advice for huge ones: where the kernel grants those on advice, the
// first touch of each 2 MiB page zeroes the whole page at once, which took
// most of a build's time and made a build fast or slow by whether the kernel
// had huge pages to hand.
void* MapBlock(size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::shared_ptr<char> AllocateBlock(size_t bytes, bool zeroed) {
  if (bytes >= kLarge) {
    const size_t len = (bytes + kLarge - 1) & ~(kLarge - 1);
    void* p = Blocks().Take(len);
    // A kept block holds what it held, or zeros where the system took pages.
    if (p && zeroed) std::memset(p, 0, len);
    if (!p) p = MapBlock(len);  // fresh mappings are zeroed
    if (p) return std::shared_ptr<char>(static_cast<char*>(p), [len](char* q) { Blocks().Give(q, len); });
  }
  char* q = static_cast<char*>(::operator new(bytes ? bytes : 1));
  if (zeroed) std::memset(q, 0, bytes);
  return std::shared_ptr<char>(q, [](char* r) { ::operator delete(r); });
}

std::shared_ptr<char> CarveText(size_t bytes) {
  constexpr size_t kChunk = size_t{2} << 20;
  thread_local std::shared_ptr<char> chunk;
  thread_local size_t used = kChunk;
  bytes = (bytes + 15) & ~size_t{15};
  if (bytes > kChunk / 16) return AllocateBlock(bytes);
  if (used + bytes > kChunk) {
    chunk = AllocateBlock(kChunk);
    used = 0;
  }
  char* p = chunk.get() + used;
  used += bytes;
  return std::shared_ptr<char>(chunk, p);
}

void CheckHeader(const std::array<std::string_view, 7>& f, std::vector<util::Error>& errs) {
  const std::string_view action = f[0], direction = f[4];
  if (action.empty())
    errs.emplace_back("action is empty");
  else if (!IsRuleAction(action))
    errs.emplace_back(util::Sprintf("action %q is invalid", action));
  if (f[1].empty()) errs.emplace_back("protocol is empty");
  if (f[2].empty()) errs.emplace_back("source address is empty");
  if (f[3].empty()) errs.emplace_back("source port is empty");
  if (direction.empty())
    errs.emplace_back("direction is empty");
  else if (direction != "->" && direction != "<-" && direction != "<>")
    errs.emplace_back(util::Sprintf("direction %q is invalid", direction));
  if (f[5].empty()) errs.emplace_back("destination address is empty");
  if (f[6].empty()) errs.emplace_back("destination port is empty");
}

}  // namespace detail

bool IsAction(std::string_view s) {
  for (auto a : Actions)
    if (a == s) return true;
  return false;
}

bool IsRuleAction(std::string_view s) {
  for (auto a : Actions)
    if (util::EqualFold(a, s)) return true;
  return false;
}

bool IsNumbersOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ---- Option ----

void Option::AppendTo(std::string& out) const {
  out += Key;
  if (!Value.empty()) {
    out += ':';
    out += Value;
  }
}

std::string Option::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

namespace {

// A signed decimal integer in the 64-bit range: optional sign, digits only.
util::Result<int64_t> ParseInt64(std::string_view v) {
  std::string_view digits = v;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !IsNumbersOnly(digits)) return util::Fail(util::Sprintf("parsing %q: invalid syntax", v));
  uint64_t mag = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (limit - d) / 10) return util::Fail(util::Sprintf("parsing %q: value out of range", v));
    mag = mag * 10 + d;
  }
  if (neg) return mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

bool AsciiFoldEqual(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    if ((static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

bool HasHighBytes(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

util::Status CheckOption(const Option& o, std::string& canonical, bool& rewrite) {
  rewrite = false;
  const std::string_view key = o.Key, value = o.Value;
  if (key.empty()) return util::Fail("key is empty");
  if (key.size() > 8) return util::Ok();  // none of the checked keys
  // A key with other bytes than ASCII never lower-cases to one of the
  // checked keys, which are ASCII.
  if (HasHighBytes(key)) return util::Ok();
  if (AsciiFoldEqual(key, "rev") || AsciiFoldEqual(key, "priority")) {
    auto n = ParseInt64(value);
    if (!n) return std::unexpected(n.error());
    if (value.front() == '+' || value.front() == '0' || (value.size() > 1 && value[0] == '-' && value[1] == '0')) {
      canonical = std::to_string(*n);
      rewrite = canonical != value;
    }
  } else if (AsciiFoldEqual(key, "target")) {
    if (!AsciiFoldEqual(value, "dest_ip") && !AsciiFoldEqual(value, "src_ip"))
      return util::Fail(util::Sprintf("target %q is invalid", value));
  }
  return util::Ok();
}

// ---- Options ----

Options::Options(std::initializer_list<Option> opts) { Assign(opts.begin(), opts.size()); }

Options::Options(const std::vector<Option>& opts) { Assign(opts.data(), opts.size()); }

Option Options::operator[](size_t i) const { return detail::OptionAt(base_, spans_[i]); }

std::string_view Options::Text() const {
  if (n_ == 0) return {};
  const uint32_t begin = spans_[0].off - 1;
  return {base_ + begin, detail::OptionEnd(spans_[n_ - 1]) + 2 - begin};
}

void Options::Assign(const Option* opts, size_t n) {
  size_t text = n ? 2 + (n - 1) : 0;  // "(", ")" and the blanks between
  for (size_t i = 0; i < n; ++i)
    text += opts[i].Key.size() + (opts[i].Value.empty() ? 0 : 1 + opts[i].Value.size()) + 1;
  detail::TextBlock block(n, text);
  char* out = block.text;
  if (n) {
    *out++ = '(';
    for (size_t i = 0; i < n; ++i) {
      if (i) *out++ = ' ';
      block.spans[i] = detail::WriteOption(out, block.text, opts[i]);
      *out++ = ';';
    }
    *out++ = ')';
  }
  keep_ = std::move(block.keep);
  base_ = block.text;
  spans_ = block.spans;
  n_ = static_cast<uint32_t>(n);
}

std::string_view Options::Get(std::string_view key) const {
  for (size_t i = n_; i-- > 0;) {
    const Option o = (*this)[i];
    if (detail::EqualFold(o.Key, key)) return o.Value;
  }
  return {};
}

void Options::ReplaceOrAppend(std::string_view key, std::string_view value) {
  std::vector<Option> opts(begin(), end());
  bool found = false;
  for (auto& o : opts) {
    if (detail::EqualFold(o.Key, key)) {
      o.Value = value;
      found = true;
    }
  }
  if (!found) opts.push_back(Option{key, value});
  Assign(opts.data(), opts.size());
}

void Options::push_back(const Option& o) {
  std::vector<Option> opts(begin(), end());
  opts.push_back(o);
  Assign(opts.data(), opts.size());
}

bool Options::operator==(const Options& b) const {
  if (n_ != b.n_) return false;
  for (size_t i = 0; i < n_; ++i)
    if ((*this)[i] != b[i]) return false;
  return true;
}

// ---- Rule ----

namespace {
// The text of a rule whose fields are all empty: "#" and the blanks between
// the seven fields.
constexpr std::string_view kEmptyRule = "#      ";
}  // namespace

Rule::Rule() : text_(kEmptyRule.data()), len_(static_cast<uint32_t>(kEmptyRule.size())) {
  for (uint32_t i = 0; i < 7; ++i) ends_[i] = 1 + i;
}

Rule::Rule(const Rule& o)
    : std::enable_shared_from_this<Rule>(),
      Disabled(o.Disabled),
      keep_(o.keep_),
      text_(o.text_),
      len_(o.len_),
      nopts_(o.nopts_),
      spans_(o.spans_),
      ends_(o.ends_),
      serial_(o.serial_),
      opts_serial_(o.opts_serial_),
      filename_(o.filename_),
      stale_(o.stale_ ? std::make_unique<suricata::Options>(*o.stale_) : nullptr),
      cache_built_(o.cache_built_.load(std::memory_order_relaxed)),
      id_(o.id_ ? std::make_unique<std::string>(*o.id_) : nullptr),
      text_pos_(o.text_pos_.load(std::memory_order_relaxed)) {}

Rule& Rule::operator=(const Rule& o) {
  if (this == &o) return *this;
  Disabled = o.Disabled;
  keep_ = o.keep_;
  text_ = o.text_;
  len_ = o.len_;
  nopts_ = o.nopts_;
  spans_ = o.spans_;
  ends_ = o.ends_;
  serial_ = o.serial_;
  opts_serial_ = o.opts_serial_;
  filename_ = o.filename_;
  stale_ = o.stale_ ? std::make_unique<suricata::Options>(*o.stale_) : nullptr;
  cache_built_.store(o.cache_built_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  id_ = o.id_ ? std::make_unique<std::string>(*o.id_) : nullptr;
  text_pos_.store(o.text_pos_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // The rule's text and messages changed without the rule sets that scan
  // them being told.
  detail::NoteTextChange();
  detail::NoteMessageChange();
  return *this;
}

Rule::~Rule() = default;

std::string_view Rule::Get(Field f) const {
  const auto i = static_cast<size_t>(f);
  const uint32_t start = i == 0 ? 1 : ends_[i - 1] + 1;
  return {text_ + start, ends_[i] - start};
}

std::array<std::string_view, 7> Rule::Fields() const {
  std::array<std::string_view, 7> f;
  for (size_t i = 0; i < 7; ++i) f[i] = Get(static_cast<Field>(i));
  return f;
}

void Rule::Set(Field f, std::string_view value) {
  auto fields = Fields();
  fields[static_cast<size_t>(f)] = value;
  Render(fields, Options(), true);
}

void Rule::SetFilename(std::string_view name) { filename_ = std::make_shared<const std::string>(name); }

suricata::Options Rule::Options() const { return suricata::Options(keep_, text_, spans_, nopts_); }

void Rule::SetOptions(const suricata::Options& opts) {
  // The cache keeps describing the list it was taken from.
  if (HasOptionCache() && !stale_) stale_ = std::make_unique<suricata::Options>(Options());
  Render(Fields(), opts);
}

void Rule::Render(const std::array<std::string_view, 7>& fields, const suricata::Options& opts, bool same_options) {
  const std::string_view options = opts.Text();
  size_t text = 1 + 6 + (options.empty() ? 0 : 1 + options.size());
  for (auto f : fields) text += f.size();
  detail::TextBlock block(opts.size(), text);
  char* out = block.text;
  *out++ = '#';
  for (size_t i = 0; i < 7; ++i) {
    if (i) *out++ = ' ';
    std::memcpy(out, fields[i].data(), fields[i].size());
    out += fields[i].size();
    ends_[i] = static_cast<uint32_t>(out - block.text);
  }
  if (!options.empty()) {
    *out++ = ' ';
    // The list's text is copied whole; its spans move with it.
    const uint32_t from = opts.spans_[0].off - 1, to = static_cast<uint32_t>(out - block.text);
    std::memcpy(out, options.data(), options.size());
    for (size_t i = 0; i < opts.size(); ++i) {
      block.spans[i] = opts.spans_[i];
      block.spans[i].off = block.spans[i].off - from + to;
    }
  }
  keep_ = std::move(block.keep);
  text_ = block.text;
  len_ = static_cast<uint32_t>(text);
  spans_ = block.spans;
  nopts_ = static_cast<uint32_t>(opts.size());
  serial_ = detail::NextTextSerial();
  if (!same_options) opts_serial_ = serial_;
  detail::NoteTextChange();
}

std::string RuleString(const Rule* rule) { return rule ? rule->String() : std::string(); }

util::Status Rule::Validate() {
  std::vector<util::Error> errs;
  detail::CheckHeader(Fields(), errs);
  // Canonical values are kept apart until the list is rendered anew.
  std::vector<Option> opts;
  std::vector<std::unique_ptr<std::string>> canonical;
  bool rewritten = false;
  std::string scratch;
  for (Option o : Options()) {
    bool rewrite = false;
    if (auto st = CheckOption(o, scratch, rewrite); !st) errs.push_back(st.error());
    if (rewrite) {
      canonical.push_back(std::make_unique<std::string>(scratch));
      o.Value = *canonical.back();
      rewritten = true;
    }
    opts.push_back(o);
  }
  if (rewritten) Render(Fields(), suricata::Options(opts));
  if (HasOptionCache()) EvaluateOptions();
  if (errs.empty()) return util::Ok();
  return std::unexpected(util::Error::Join(errs));
}

std::string_view Rule::ID() const {
  if (!id_) {
    auto id = util::RandHex(256);
    if (!id) throw util::RandomSourceError(id.error());
    id_ = std::make_unique<std::string>(std::move(*id));
  }
  return *id_;
}

std::string_view Rule::Key() const {
  std::string_view sid = FirstOption("sid");
  if (!sid.empty()) return sid;
  return ID();
}

bool Rule::KeyIsWide(std::string_view key, std::string_view lower) { return detail::Lower(key) == lower; }

void Rule::EvaluateOptions() const {
  cache_built_.store(true, std::memory_order_relaxed);
  if (!stale_) return;
  // Scans over messages kept by rule sets are redone only when some rule's
  // messages changed.
  std::vector<std::string_view> old_msgs, new_msgs;
  for (Option o : *stale_)
    if (KeyIs(o.Key, "msg")) old_msgs.push_back(o.Value);
  for (Option o : Options())
    if (KeyIs(o.Key, "msg")) new_msgs.push_back(o.Value);
  if (old_msgs != new_msgs) detail::NoteMessageChange();
  const_cast<Rule*>(this)->stale_.reset();
}

std::vector<std::string_view> Rule::GetOption(std::string_view key) const {
  std::vector<std::string_view> out;
  ForEachOption(key, [&](std::string_view v) { out.push_back(v); });
  return out;
}

std::string_view Rule::FirstOption(std::string_view key) const {
  const CacheView c = Cached();
  for (uint32_t i = 0; i < c.n; ++i) {
    const Option o = detail::OptionAt(c.base, c.spans[i]);
    if (KeyIs(o.Key, key)) return o.Value;
  }
  return {};
}

// ---- small types ----

std::string String(ActionType t) {
  switch (t) {
    case ActionType::Modify: return "~";
    case ActionType::Disable: return "-";
    case ActionType::Enable: return "+";
    default: return "";
  }
}

ActionType ActionTypeFromString(std::string_view s) {
  std::string l = detail::Lower(s);
  if (l == "+" || l == "enable") return ActionType::Enable;
  if (l == "-" || l == "disable") return ActionType::Disable;
  if (l == "~" || l == "modify") return ActionType::Modify;
  return ActionType::Invalid;
}

std::string String(ResourceType t) {
  switch (t) {
    case ResourceType::Modifier: return "modifier";
    case ResourceType::Source: return "source";
    default: return "unknown";
  }
}

util::Result<URL> URL::Parse(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return util::Fail(util::Sprintf("parse %q: %s", text, r.error().message()));
  URL u;
  u.text_ = std::string(r->buffer());
  return u;
}

util::Status URL::Scan(const ScanValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    auto u = Parse(*s);
    if (!u) return std::unexpected(u.error());
    *this = std::move(*u);
    return util::Ok();
  }
  static const char* names[] = {"<nil>", "int64", "float64", "bool", "string", "[]uint8"};
  return util::Fail(util::Sprintf("cannot scan %s into a string", names[value.index()]));
}

}  // namespace tavrin::updater::suricata
