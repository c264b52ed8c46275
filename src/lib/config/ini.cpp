/*
 * Parses INI text under two rule sets that share one line walker and one section list. ReadINI is
 * lenient: it skips lines without "=", takes values as written and returns the sections by name.
 * ReadSettingsINI is strict: it reports the line of a syntax error, keeps file order, handles
 * quotes and end-of-line comments on request, then replaces "%(name)s" references in a second
 * pass. That pass must follow the parsing, since a value may refer to a key defined further down.
 * Accessors on the results supply defaults and parse booleans.
 */
#include "lib/config/ini.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <set>
#include <unordered_map>
#include <utility>

namespace tavrin::config {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // Blank input gives an empty view; otherwise the result points into the caller's text, which
  // must outlive it.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool IsCommentStart(char c) { return c == '#' || c == ';'; }

// A referenced value may itself refer to others; a file whose references
// multiply each other is refused rather than expanded without bound.
constexpr size_t kMaxExpandedValue = 1 << 20;
// Counts the references followed for one key, nested ones included. The size limit alone would not
// stop references that expand to nothing.
constexpr size_t kMaxReferences = 1024;

// Sections in file order with a name index; both rule sets build into it.
class SectionList {
 public:
  // The position of the named section, added at the end when new.
  size_t Open(std::string_view name) {
    // The size is taken before the append, so it is the new section's position. Callers get a
    // position, not a pointer, since a later append may move the vector's elements.
    auto [it, added] = index_.try_emplace(std::string(name), sections_.size());
    if (added) sections_.push_back(INISection{.Name = std::string(name), .Properties = {}, .Keys = {}});
    return it->second;
  }
  std::vector<INISection>& Sections() { return sections_; }

 private:
  std::vector<INISection> sections_;
  std::unordered_map<std::string, size_t> index_;
};

void SetProperty(INISection& s, std::string_view key, std::string_view value) {
  // A repeated key takes the last value but keeps its first place in Keys: a=1, b=2, a=3 gives a=3
  // with the order a, b.
  auto [it, added] = s.Properties.insert_or_assign(std::string(key), std::string(value));
  if (added) s.Keys.push_back(it->first);
}

util::Error LineError(size_t line, std::string_view what) {
  return util::Error::Wrap(ErrInvalidINI, fmt::format("line {}: {}", line, what));
}

// Calls `fn(lineNumber, trimmedLine)` for every line; stops at the first
// failure.
template <class Fn>
util::Status ForEachLine(std::string_view text, Fn&& fn) {
  // Lines count from 1. Text that ends in a newline yields one more, empty line, and empty text
  // yields one, so fn must accept empty lines. Trim also removes the carriage return of Windows
  // line ends.
  size_t number = 0;
  while (true) {
    ++number;
    size_t nl = text.find('\n');
    if (auto st = fn(number, Trim(text.substr(0, nl))); !st) return st;
    if (nl == std::string_view::npos) return util::Ok();
    text.remove_prefix(nl + 1);
  }
}

util::Result<std::string> Slurp(std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return util::Fail("reading ini: stream read failed");
  return text;
}

// The value of a key line under the settings rules: with end-of-line
// comments a quoted value loses its quotes and keeps what they enclose,
// an unquoted one ends at the first comment character.
util::Result<std::string_view> SettingsValue(std::string_view raw, INIComments comments, size_t line) {
  std::string_view v = Trim(raw);
  if (comments == INIComments::kWholeLine) return v;
  // For "a;b" # c the closing quote is at 4, what follows is a comment, and the value is a;b.
  // Without a closing quote the unquoted rule below applies, so "a;b becomes "a.
  if (v.size() >= 2 && v.front() == '"') {
    size_t close = v.find('"', 1);
    if (close != std::string_view::npos) {
      std::string_view after = Trim(v.substr(close + 1));
      if (!after.empty() && !IsCommentStart(after.front()))
        return std::unexpected(LineError(line, "text after a quoted value"));
      return v.substr(1, close - 1);
    }
  }
  size_t c = v.find_first_of("#;");
  return c == std::string_view::npos ? v : Trim(v.substr(0, c));
}

// Replaces references in raw sections, which it reads by reference and does not change; they must
// outlive it. It serves one key at a time, as active_ and references_ hold the state of the
// current expansion.
class Interpolator {
 public:
  explicit Interpolator(const std::vector<INISection>& raw) : raw_(raw) {}

  // The value of the key with its references replaced.
  util::Result<std::string> ExpandKey(size_t sec, const std::string& key) {
    // Starting with the key itself in the set leaves a self-reference as written; resetting the
    // count gives this key its own allowance. The key must exist in the section, or at() throws.
    active_ = {{sec, key}};
    references_ = 0;
    auto out = Expand(sec, raw_[sec].Properties.at(key));
    if (!out)
      return util::Fail(util::Error::Wrap(
          ErrInvalidINI, fmt::format("key \"{}\" of section \"{}\": {}", key, raw_[sec].Name, out.error().Message())));
    return out;
  }

 private:
  // `value` of section `sec` with its references replaced. `active_` holds
  // the (section, key) pairs being expanded, so a cycle stays as written.
  util::Result<std::string> Expand(size_t sec, std::string_view value) {
    std::string out;
    while (true) {
      size_t open = value.find("%(");
      if (open == std::string_view::npos) break;
      // In "%(a)s/x" open is 0 and close is 3, so the name is one character long, the whole
      // reference five, and "/x" remains. With no ")s" left, the rest is kept as written.
      size_t close = value.find(")s", open + 2);
      if (close == std::string_view::npos) break;
      out.append(value.substr(0, open));
      std::string_view name = value.substr(open + 2, close - open - 2);
      std::string_view whole = value.substr(open, close + 2 - open);
      value.remove_prefix(close + 2);
      auto target = Lookup(sec, name);
      // Unknown names and keys already being expanded stay as text. With a=%(b)s and b=%(a)s,
      // expanding a enters b, meets a again and ends as "%(a)s".
      if (!target || active_.contains({target->first, std::string(name)})) {
        out.append(whole);
      } else {
        if (++references_ > kMaxReferences) return util::Fail("more than 1024 references");
        active_.insert({target->first, std::string(name)});
        // The nested value is expanded in the section where it was found, so references inside a
        // default-section value are looked up there alone. The pair is erased afterwards because
        // the set describes the current chain; the same key may appear twice in one value.
        auto sub = Expand(target->first, *target->second);
        active_.erase({target->first, std::string(name)});
        if (!sub) return sub;
        out.append(*sub);
      }
      if (out.size() > kMaxExpandedValue) return util::Fail("expands beyond 1 MiB");
    }
    out.append(value);
    if (out.size() > kMaxExpandedValue) return util::Fail("expands beyond 1 MiB");
    return out;
  }

  // The section holding the key (the given one, else the default one) and
  // its raw value.
  std::optional<std::pair<size_t, const std::string*>> Lookup(size_t sec, std::string_view name) const {
    for (size_t s : {sec, size_t{0}}) {
      auto it = raw_[s].Properties.find(std::string(name));
      if (it != raw_[s].Properties.end()) return std::pair{s, &it->second};
    }
    return std::nullopt;
  }

  const std::vector<INISection>& raw_;
  std::set<std::pair<size_t, std::string>> active_;
  size_t references_ = 0;
};

}  // namespace

std::string INISection::GetPropertyOrDefault(std::string_view key, std::string_view def) const {
  // A key present with an empty value returns the empty string, not the default; GetTextOrDefault
  // treats empty like absent.
  auto it = Properties.find(std::string(key));
  return it == Properties.end() ? std::string(def) : it->second;
}

std::string INISection::GetTextOrDefault(std::string_view key, std::string_view def) const {
  auto it = Properties.find(std::string(key));
  return it == Properties.end() || it->second.empty() ? std::string(def) : it->second;
}

bool INISection::GetBoolOrDefault(std::string_view key, bool def) const {
  auto it = Properties.find(std::string(key));
  if (it == Properties.end()) return def;
  // Text that is not a known boolean gives the default silently; GetBool reports it, and a missing
  // key, as errors.
  return ParseINIBool(it->second).value_or(def);
}

util::Result<bool> INISection::GetBool(std::string_view key) const {
  auto it = Properties.find(std::string(key));
  if (it == Properties.end()) return util::Fail("key not found");
  auto b = ParseINIBool(it->second);
  if (!b) return util::Fail(fmt::format("invalid boolean \"{}\"", it->second));
  return *b;
}

vxjson::JSONObject INISection::ToJSON() const {
  vxjson::JSONObject params = vxjson::JSONObject::New();
  for (const auto& [k, v] : Properties) params.Set(k, v);
  return vxjson::JSONObject{{"name", Name}, {"parameters", std::move(params)}};
}

util::Result<std::map<std::string, INISection>> ReadINI(std::istream& in) {
  auto text = Slurp(in);
  if (!text) return std::unexpected(text.error());

  SectionList list;
  // Unset until the first header: a key before it is an error here, whereas ReadSettingsINI puts
  // such keys in the default section.
  std::optional<size_t> current;
  auto st = ForEachLine(*text, [&](size_t, std::string_view line) -> util::Status {
    // Manifests have never carried one-character lines; they are noise.
    if (line.size() < 2 || line.front() == ';') return util::Ok();
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return util::Fail(ErrInvalidINI);
      // A repeated header returns to the existing section, so the keys of both parts merge.
      current = list.Open(line.substr(1, close - 1));
      return util::Ok();
    }
    // The first "=" splits the line: a=b=c gives the key a and the value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return util::Ok();
    if (!current) return util::Fail(ErrInvalidINI);
    SetProperty(list.Sections()[*current], Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    return util::Ok();
  });
  if (!st) return std::unexpected(st.error());

  std::map<std::string, INISection> sections;
  for (auto& s : list.Sections()) sections.emplace(s.Name, std::move(s));
  return sections;
}

util::Result<INIFile> ReadSettingsINI(std::istream& in, INIComments comments) {
  auto text = Slurp(in);
  if (!text) return std::unexpected(text.error());

  SectionList list;
  size_t current = 0;
  // Must be the first section opened: current starts at 0, and Lookup falls back to position 0 for
  // keys a section lacks.
  list.Open(kINIDefaultSection);
  auto st = ForEachLine(*text, [&](size_t number, std::string_view line) -> util::Status {
    if (line.empty() || IsCommentStart(line.front())) return util::Ok();
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return util::Fail(LineError(number, "section name without \"]\""));
      std::string_view after = Trim(line.substr(close + 1));
      if (!after.empty() && !(comments == INIComments::kEndOfLine && IsCommentStart(after.front())))
        return util::Fail(LineError(number, "text after the section name"));
      current = list.Open(line.substr(1, close - 1));
      return util::Ok();
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return util::Fail(LineError(number, "neither a section, a key nor a comment"));
    std::string_view key = Trim(line.substr(0, sep));
    if (key.empty()) return util::Fail(LineError(number, "key without a name"));
    auto value = SettingsValue(line.substr(sep + 1), comments, number);
    if (!value) return std::unexpected(value.error());
    SetProperty(list.Sections()[current], key, *value);
    return util::Ok();
  });
  if (!st) return std::unexpected(st.error());

  // The result starts as a copy while the interpolator keeps reading the raw list, so overwriting
  // values here cannot affect later expansions and the order of keys does not matter.
  INIFile file{.Sections = list.Sections()};
  Interpolator interp(list.Sections());
  for (size_t s = 0; s < file.Sections.size(); ++s) {
    for (auto& [key, value] : file.Sections[s].Properties) {
      auto expanded = interp.ExpandKey(s, key);
      if (!expanded) return std::unexpected(expanded.error());
      value = std::move(*expanded);
    }
  }
  return file;
}

util::Result<INIFile> LoadSettingsINI(const std::string& path, INIComments comments) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail(util::ErrnoError(fmt::format("open {}", path)));
  auto file = ReadSettingsINI(in, comments);
  // ReadSettingsINI sees a stream and can name a line but no file, so the path is added here.
  if (!file) return util::Fail(util::Error::Wrap(file.error(), path));
  return file;
}

// The pointer leads into Sections and holds as long as that vector is not changed.
const INISection* INIFile::Find(std::string_view name) const {
  for (const auto& s : Sections)
    if (s.Name == name) return &s;
  return nullptr;
}

INISection INIFile::Section(std::string_view name) const {
  if (const INISection* s = Find(name)) return *s;
  // An absent section comes back empty under the requested name, so lookups on it give their
  // defaults.
  return INISection{.Name = std::string(name), .Properties = {}, .Keys = {}};
}

std::optional<bool> ParseINIBool(std::string_view text) {
  static const std::map<std::string, bool, std::less<>> spellings = [] {
    std::map<std::string, bool, std::less<>> m;
    for (auto [word, value] : std::initializer_list<std::pair<std::string_view, bool>>{{"true", true},
                                                                                       {"yes", true},
                                                                                       {"on", true},
                                                                                       {"1", true},
                                                                                       {"t", true},
                                                                                       {"y", true},
                                                                                       {"false", false},
                                                                                       {"no", false},
                                                                                       {"off", false},
                                                                                       {"0", false},
                                                                                       {"f", false},
                                                                                       {"n", false}}) {
      // The word yes is entered as yes, YES and Yes; for t or 1 some spellings coincide and are
      // assigned again. Other mixtures, such as yES, are not found and give nullopt.
      std::string lower(word), upper(word), capital(word);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      capital[0] = upper[0];
      m[lower] = m[upper] = m[capital] = value;
    }
    return m;
  }();
  auto it = spellings.find(text);
  if (it == spellings.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin::config
