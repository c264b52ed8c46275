#include "updater/suricata/rule.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::updater::suricata {

namespace detail {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or 0xFFFD with length 1 for a malformed byte.
char32_t Decode(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  int n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  len = n;
  return r;
}

void Encode(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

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
  // ASCII runs are written straight into the grown buffer (not through
  // resize_and_overwrite, which loses the old content when it reallocates
  // in the standard library we build with).
  const size_t base = out.size();
  out.resize(base + s.size());
  char* d = out.data() + base;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) break;
    d[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
  }
  out.resize(base + i);
  while (i < s.size()) {
    size_t len;
    char32_t r = Decode(s, i, len);
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // keep malformed bytes as they are
    } else {
      Encode(out, LowerRune(r));
    }
    i += len;
  }
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLower(out, s);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  bool ascii = true;
  if (a.size() == b.size()) {
    for (size_t i = 0; i < a.size(); ++i) {
      auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if ((x | y) >= 0x80) {
        ascii = false;
        break;
      }
      if (x >= 'A' && x <= 'Z') x += 32;
      if (y >= 'A' && y <= 'Z') y += 32;
      if (x != y) return false;
    }
    if (ascii) return true;
  } else {
    // Lower-casing never lengthens a text, and shortens it only where it
    // holds non-ASCII bytes (overlong sequences): texts of different length
    // can be equal only when the longer one holds such bytes.
    for (char c : a.size() > b.size() ? a : b)
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) return false;
  }
  return Lower(a) == Lower(b);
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

}  // namespace

util::Status Option::Validate() {
  if (Key.empty()) return util::Fail("key is empty");
  if (Key.size() > 8) return util::Ok();  // none of the checked keys
  // Case folding keeps the length of ASCII text: an ASCII key can only be
  // one of the checked keys when it is as long as that key.
  bool ascii = true;
  for (char c : Key) ascii &= static_cast<unsigned char>(c) < 0x80;
  auto is = [&](std::string_view checked) {
    return (!ascii || Key.size() == checked.size()) && detail::EqualFold(Key, checked);
  };
  if (is("rev") || is("priority")) {
    auto n = ParseInt64(Value);
    if (!n) return std::unexpected(n.error());
    if (Value.front() == '+' || Value.front() == '0' || (Value.size() > 1 && Value[0] == '-' && Value[1] == '0'))
      Value = std::to_string(*n);
  } else if (is("target")) {
    std::string v = detail::Lower(Value);
    if (v != "dest_ip" && v != "src_ip") return util::Fail(util::Sprintf("target %q is invalid", Value));
  }
  return util::Ok();
}

// ---- Options ----

void Options::AppendTo(std::string& out) const {
  if (empty()) return;
  out += '(';
  bool first = true;
  for (const auto& o : *this) {
    if (!first) out += ' ';
    first = false;
    o.AppendTo(out);
    out += ';';
  }
  out += ')';
}

std::string Options::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

std::string Options::Get(std::string_view key) const {
  for (auto it = rbegin(); it != rend(); ++it)
    if (detail::EqualFold(it->Key, key)) return it->Value;
  return "";
}

void Options::ReplaceOrAppend(std::string_view key, std::string_view value) {
  bool found = false;
  for (auto& o : *this) {
    if (detail::EqualFold(o.Key, key)) {
      o.Value = value;
      found = true;
    }
  }
  if (!found) emplace_back(Option{std::string(key), std::string(value)});
}

// ---- Rule ----

void Rule::AppendTo(std::string& out) const {
  if (Disabled) out += '#';
  out += Action;
  for (const std::string* f : {&Protocol, &SrcAddr, &SrcPort, &Direction, &DestAddr, &DestPort}) {
    out += ' ';
    out += *f;
  }
  if (!Options.empty()) {
    out += ' ';
    Options.AppendTo(out);
  }
}

std::string Rule::String() const {
  std::string out;
  out.reserve(64 + Options.size() * 24);
  AppendTo(out);
  return out;
}

std::string RuleString(const Rule* rule) { return rule ? rule->String() : std::string(); }

namespace {
std::atomic<uint64_t> g_text_serial{0};
std::atomic<uint64_t> g_text_changes{0};
}  // namespace

void detail::NoteTextChange() { g_text_changes.fetch_add(1, std::memory_order_relaxed); }
uint64_t detail::TextChanges() { return g_text_changes.load(std::memory_order_relaxed); }

const std::string& Rule::Text() const {
  if (!text_.text) {
    text_.text = String();
    text_.serial = g_text_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return *text_.text;
}

util::Status Rule::Validate() {
  std::vector<util::Error> errs;
  if (Action.empty())
    errs.emplace_back("action is empty");
  else if (!IsRuleAction(Action))
    errs.emplace_back(util::Sprintf("action %q is invalid", Action));
  if (Protocol.empty()) errs.emplace_back("protocol is empty");
  if (SrcAddr.empty()) errs.emplace_back("source address is empty");
  if (SrcPort.empty()) errs.emplace_back("source port is empty");
  if (Direction.empty())
    errs.emplace_back("direction is empty");
  else if (Direction != "->" && Direction != "<-" && Direction != "<>")
    errs.emplace_back(util::Sprintf("direction %q is invalid", Direction));
  if (DestAddr.empty()) errs.emplace_back("destination address is empty");
  if (DestPort.empty()) errs.emplace_back("destination port is empty");
  for (auto& o : Options)
    if (auto st = o.Validate(); !st) errs.push_back(st.error());
  // rev and priority values may have been rewritten.
  InvalidateText();
  if (cache_) EvaluateOptions();
  if (errs.empty()) return util::Ok();
  return std::unexpected(util::Error::Join(errs));
}

const std::string& Rule::ID() const {
  if (id_.empty()) {
    unsigned char buf[256];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("secure random source unavailable");
      }
      got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    id_.resize(512);
    for (size_t i = 0; i < sizeof buf; ++i) {
      id_[2 * i] = hex[buf[i] >> 4];
      id_[2 * i + 1] = hex[buf[i] & 15];
    }
  }
  return id_;
}

std::string Rule::Key() const {
  std::string_view sid = FirstOption("sid");
  if (!sid.empty()) return std::string(sid);
  return ID();
}

namespace {
std::atomic<uint64_t> g_message_epoch{0};
}  // namespace

uint64_t detail::MessageEpoch() { return g_message_epoch.load(std::memory_order_relaxed); }
void detail::NoteMessageChange() { g_message_epoch.fetch_add(1, std::memory_order_relaxed); }

Rule::MessageTag& Rule::MessageTag::operator=(const MessageTag&) {
  detail::NoteMessageChange();
  return *this;
}

void Rule::EvaluateOptions() const {
  // Remember the old messages: scans over messages kept by rule sets are
  // redone only when some rule's messages changed.
  std::vector<std::string_view> old_msgs;
  if (cache_) ForEachOption("msg", [&](std::string_view v) { old_msgs.push_back(v); });
  std::optional<OptionCache> previous = std::move(cache_);
  // One allocation: the entry table, then the lower-cased keys and the
  // values. Keys with non-ASCII bytes are lower-cased on their own first, as
  // their lower-case form may differ in length.
  auto ascii = [](std::string_view t) {
    for (char ch : t)
      if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
  };
  const size_t table = Options.size() * sizeof(CacheEntry);
  size_t bytes = table;
  for (const auto& o : Options) bytes += (ascii(o.Key) ? o.Key.size() : detail::Lower(o.Key).size()) + o.Value.size();
  OptionCache c;
  c.count = static_cast<uint32_t>(Options.size());
  c.size = static_cast<uint32_t>(bytes);
  c.buf.reset(new char[bytes]);
  char* const texts = c.buf.get() + table;
  uint32_t at = 0;
  for (size_t i = 0; i < Options.size(); ++i) {
    const Option& o = Options[i];
    CacheEntry e;
    e.key_off = at;
    if (ascii(o.Key)) {
      for (char ch : o.Key) {
        const auto u = static_cast<unsigned char>(ch);
        texts[at++] = static_cast<char>(static_cast<unsigned>(u - 'A') < 26u ? u + 32 : u);
      }
    } else {
      const std::string l = detail::Lower(o.Key);
      std::memcpy(texts + at, l.data(), l.size());
      at += static_cast<uint32_t>(l.size());
    }
    e.key_len = at - e.key_off;
    e.val_off = at;
    if (!o.Value.empty()) std::memcpy(texts + at, o.Value.data(), o.Value.size());
    at += static_cast<uint32_t>(o.Value.size());
    e.val_len = static_cast<uint32_t>(o.Value.size());
    new (c.buf.get() + i * sizeof(CacheEntry)) CacheEntry(e);
  }
  cache_ = std::move(c);
  if (previous) {
    size_t i = 0;
    bool same = true;
    ForEachOption("msg", [&](std::string_view v) {
      if (i >= old_msgs.size() || old_msgs[i] != v) same = false;
      ++i;
    });
    if (!same || i != old_msgs.size()) detail::NoteMessageChange();
  }
}

std::vector<std::string_view> Rule::GetOption(std::string_view key) const {
  std::vector<std::string_view> out;
  ForEachOption(key, [&](std::string_view v) { out.push_back(v); });
  return out;
}

std::string_view Rule::FirstOption(std::string_view key) const {
  EnsureCache();
  for (const CacheEntry& e : *cache_)
    if (cache_->Key(e) == key) return cache_->Value(e);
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
