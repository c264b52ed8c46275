#include "updater/suricata/parser.h"

#include <cerrno>
#include <cstring>

#include "lib/fileapi/io.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "updater/suricata/lexer.h"
#include "updater/suricata/storage.h"

namespace tavrin::updater::suricata {

using lexing::Token;
using lexing::TokenType;

// The storage of the rules read from one input: each rule's text and the
// spans of its options, written once, straight into large blocks, and the
// rule objects themselves. A rule's text starts with the "#" every stored
// rule keeps in front (a disabled rule shows it); its spans and then its
// object follow it. The rules share the storage, which goes when the last
// of them does.
class RuleArena {
 public:
  explicit RuleArena(std::string_view filename) : filename_(std::make_shared<const std::string>(filename)) {}

  void Begin() {
    start_ = used_;
    Append('#');
  }
  // The text of the rule being written.
  std::string_view Text() const { return {base_ + start_, used_ - start_}; }
  uint32_t Size() const { return static_cast<uint32_t>(used_ - start_); }
  void Append(char c) {
    Reserve(1);
    base_[used_++] = c;
  }
  void Append(std::string_view s) {
    Reserve(s.size());
    std::memcpy(base_ + used_, s.data(), s.size());
    used_ += s.size();
  }
  void Rollback() { used_ = start_; }

  // Memory for an object, after the rule just written.
  void* Carve(size_t bytes, size_t align) {
    Reserve(align - 1 + bytes);
    const size_t at = (used_ + align - 1) & ~(align - 1);
    used_ = start_ = at + bytes;
    return base_ + at;
  }

  // Rule objects live in the arena; the allocator in each one's control
  // block keeps the arena while the rule lives.
  template <class T>
  struct Allocator {
    using value_type = T;
    explicit Allocator(std::shared_ptr<RuleArena> a) : arena(std::move(a)) {}
    template <class U>
    Allocator(const Allocator<U>& o) : arena(o.arena) {}
    T* allocate(size_t n) { return static_cast<T*>(arena->Carve(n * sizeof(T), alignof(T))); }
    void deallocate(T*, size_t) {}  // the memory goes with the arena
    friend bool operator==(const Allocator& a, const Allocator& b) { return a.arena == b.arena; }
    std::shared_ptr<RuleArena> arena;
  };

  static std::shared_ptr<Rule> Commit(const std::shared_ptr<RuleArena>& self, const std::array<uint32_t, 7>& ends,
                                      const std::vector<detail::OptionSpan>& spans, bool disabled) {
    RuleArena& a = *self;
    const size_t len = a.used_ - a.start_;
    a.Reserve(alignof(detail::OptionSpan) - 1 + spans.size() * sizeof(detail::OptionSpan));
    const size_t at = (a.used_ + alignof(detail::OptionSpan) - 1) & ~(alignof(detail::OptionSpan) - 1);
    auto* stored = spans.empty() ? nullptr : new (a.base_ + at) detail::OptionSpan[spans.size()];
    if (!spans.empty()) std::memcpy(stored, spans.data(), spans.size() * sizeof(detail::OptionSpan));
    const char* text = a.base_ + a.start_;
    a.used_ = a.start_ = at + spans.size() * sizeof(detail::OptionSpan);
    auto r = std::allocate_shared<Rule>(Allocator<Rule>(self));
    r->keep_ = self;
    r->text_ = text;
    r->len_ = static_cast<uint32_t>(len);
    r->spans_ = stored;
    r->nopts_ = static_cast<uint32_t>(spans.size());
    r->ends_ = ends;
    r->serial_ = r->opts_serial_ = detail::NextTextSerial();
    r->filename_ = a.filename_;
    r->Disabled = disabled;
    return r;
  }

 private:
  // Blocks grow from 16 KiB to 4 MiB, so that small inputs stay small and
  // large ones take few blocks.
  static constexpr size_t kFirstBlock = 16 * 1024, kMaxBlock = 4 * 1024 * 1024;

  // Room for n more bytes; the rule being written moves to a new block when
  // the current one is full.
  void Reserve(size_t n) {
    if (used_ + n <= cap_) return;
    const size_t have = used_ - start_;
    next_ = std::min(next_ * 2, kMaxBlock);
    const size_t cap = std::max(next_, 2 * (have + n));
    std::shared_ptr<char> block = detail::AllocateBlock(cap);
    if (have) std::memcpy(block.get(), base_ + start_, have);
    base_ = block.get();
    blocks_.push_back(std::move(block));
    cap_ = cap;
    start_ = 0;
    used_ = have;
  }

  std::shared_ptr<const std::string> filename_;
  std::vector<std::shared_ptr<char>> blocks_;
  char* base_ = nullptr;
  size_t cap_ = 0, used_ = 0, start_ = 0;
  size_t next_ = kFirstBlock / 2;
};

namespace {

size_t FieldIndex(TokenType t) {
  switch (t) {
    case TokenType::Action: return 0;
    case TokenType::Protocol: return 1;
    case TokenType::SrcAddr: return 2;
    case TokenType::SrcPort: return 3;
    case TokenType::Direction: return 4;
    case TokenType::DestAddr: return 5;
    case TokenType::DestPort: return 6;
    default: return 7;
  }
}

// Turns the token stream of one input into validated rules, writing each
// rule's text in its final form as the tokens come.
class RuleBuilder : public lexing::TokenSink {
 public:
  RuleBuilder(std::string_view filename, Rules& rules, bool whole_lines = true)
      : arena_(std::make_shared<RuleArena>(filename)), rules_(rules), whole_lines_(whole_lines) {}

  bool Take(const Token& t) override {
    switch (t.typ) {
      case TokenType::RuleStart:
      case TokenType::DisabledRule: Start(t); break;
      case TokenType::Action:
      case TokenType::Protocol:
      case TokenType::SrcAddr:
      case TokenType::SrcPort:
      case TokenType::Direction:
      case TokenType::DestAddr:
      case TokenType::DestPort: AddField(t); break;
      case TokenType::OptionKey:
        Reopen();
        AddKey(t);
        break;
      case TokenType::OptionValue:
        Reopen();
        AddValue(t);
        break;
      case TokenType::Error:
        Reopen();
        errors_.push_back(util::Errorf("lexing rule on line %d: %v", t.line, t.val));
        lex_error_ = true;
        break;
      case TokenType::EOF_: Finish(); return false;
    }
    return true;
  }

  // A whole rule line: its checks run here as on the token path, and a line
  // that fails one, or has a value to rewrite, is left to that path, which
  // reports it.
  bool TakeLine(const lexing::RuleLine& l) override {
    if (!whole_lines_) return false;
    const std::string_view text = l.text;
    const uint32_t shift = l.disabled ? 0 : 1;  // offsets count from a "#" in front
    std::array<std::string_view, 7> fields;
    for (size_t i = 0; i < 7; ++i) {
      const uint32_t start = i == 0 ? 1 : l.ends[i - 1] + 1;
      fields[i] = text.substr(start - shift, l.ends[i] - start);
    }
    detail::CheckHeader(fields, header_errors_);
    if (!header_errors_.empty()) {
      header_errors_.clear();
      return false;
    }
    for (const detail::OptionSpan& span : *l.spans) {
      const size_t key = span.off - shift;
      const Option o{text.substr(key, span.key_len),
                     span.val_len ? text.substr(key + span.key_len + 1, span.val_len) : std::string_view()};
      bool rewrite = false;
      if (auto st = CheckOption(o, canonical_, rewrite); !st || rewrite) return false;
    }
    Finish();
    arena_->Begin();
    arena_->Append(text.substr(1 - shift));
    rules_.List.push_back(RuleArena::Commit(arena_, l.ends, *l.spans, l.disabled));
    // Option lists on the lines that follow may still join the rule (see
    // Reopen).
    taken_ = true;
    disabled_ = l.disabled;
    start_line_ = l.line;
    ends_ = l.ends;
    spans_ = *l.spans;
    return true;
  }

  std::vector<util::Error> TakeErrors() { return std::move(errors_); }

 private:
  // The rule last taken as a whole line stays open on the token path: an
  // option list on a line of its own joins it, and a lexing error drops it.
  // Should such a token come, the rule is taken back and written again as
  // that path would have it by then.
  void Reopen() {
    if (!taken_) return;
    taken_ = false;
    const RulePtr rule = std::move(rules_.List.back());
    rules_.List.pop_back();
    // The stored text ("#" and the rule) up to the end of the last option,
    // or of the header: where the token path stands after the line.
    const uint32_t end = spans_.empty() ? ends_[6] : detail::OptionEnd(spans_.back());
    const std::string_view body = rule->Text().substr(rule->Disabled ? 1 : 0, end - 1);
    arena_->Begin();
    arena_->Append(body);
    open_ = true;
    lex_error_ = false;
    fields_ = 7;
    key_open_ = !spans_.empty();
    checked_ = key_open_ && spans_.back().val_len != 0;
    opt_errors_.clear();
  }

  void Start(const Token& t) {
    Finish();
    open_ = true;
    disabled_ = t.typ == TokenType::DisabledRule;
    lex_error_ = false;
    start_line_ = t.line;
    fields_ = 0;
    spans_.clear();
    key_open_ = false;
    opt_errors_.clear();
    arena_->Begin();
  }

  void AddField(const Token& t) {
    if (!open_) return;
    const size_t i = FieldIndex(t.typ);
    if (i != fields_) {  // the lexer sends the header in order; anything else is no rule
      lex_error_ = true;
      return;
    }
    if (i) arena_->Append(' ');
    arena_->Append(t.val);
    ends_[fields_++] = arena_->Size();
  }

  void AddKey(const Token& t) {
    if (!open_) return;  // options without a value before any rule are dropped
    CloseOption();
    if (fields_ != 7) lex_error_ = true;
    arena_->Append(spans_.empty() ? std::string_view(" (") : std::string_view(" "));
    spans_.push_back(detail::OptionSpan{arena_->Size(), static_cast<uint32_t>(t.val.size()), 0});
    arena_->Append(t.val);
    key_open_ = true;
    checked_ = false;
  }

  void AddValue(const Token& t) {
    if (!open_) {
      errors_.push_back(util::Errorf("parsing options without rule header on line %d: %v", t.line, t.val));
      return;
    }
    if (!key_open_ || checked_) return;
    std::string_view v = Check(t.val);
    if (!v.empty()) {
      arena_->Append(':');
      arena_->Append(v);
      spans_.back().val_len = static_cast<uint32_t>(v.size());
    }
  }

  // Checks the open option with this value; the value to store.
  std::string_view Check(std::string_view value) {
    checked_ = true;
    const detail::OptionSpan& s = spans_.back();
    const Option o{arena_->Text().substr(s.off, s.key_len), value};
    bool rewrite = false;
    if (auto st = CheckOption(o, canonical_, rewrite); !st) opt_errors_.push_back(st.error());
    return rewrite ? std::string_view(canonical_) : value;
  }

  void CloseOption() {
    if (!key_open_) return;
    if (!checked_) Check({});
    arena_->Append(';');
    key_open_ = false;
  }

  void Finish() {
    taken_ = false;
    if (!open_) return;
    open_ = false;
    CloseOption();
    if (!spans_.empty()) arena_->Append(')');
    if (lex_error_ || fields_ != 7) {
      arena_->Rollback();
      return;
    }
    std::array<std::string_view, 7> fields;
    const std::string_view text = arena_->Text();
    for (size_t i = 0; i < 7; ++i) {
      const uint32_t start = i == 0 ? 1 : ends_[i - 1] + 1;
      fields[i] = text.substr(start, ends_[i] - start);
    }
    std::vector<util::Error> errs;
    detail::CheckHeader(fields, errs);
    errs.insert(errs.end(), opt_errors_.begin(), opt_errors_.end());
    // Behind "#" only a line that reads as a valid rule is a disabled rule;
    // prose that merely starts with an action word ("# Alert on PNG with 1x1
    // pixels (tracking)") is a comment.
    if (!errs.empty() && disabled_) {
      arena_->Rollback();
      return;
    }
    if (!errs.empty()) {
      errors_.push_back(util::Errorf("parsing rule on line %d: %w", start_line_,
                                     util::Errorf("validating rule: %w", util::Error::Join(errs))));
      arena_->Rollback();
      return;
    }
    rules_.List.push_back(RuleArena::Commit(arena_, ends_, spans_, disabled_));
  }

  std::shared_ptr<RuleArena> arena_;
  Rules& rules_;
  const bool whole_lines_;
  bool open_ = false;  // a rule has started (until the next one or the end)
  bool disabled_ = false;
  bool lex_error_ = false;
  unsigned start_line_ = 0;
  size_t fields_ = 0;
  std::array<uint32_t, 7> ends_{};
  std::vector<detail::OptionSpan> spans_;
  bool key_open_ = false;  // the last option has not had its ";" yet
  bool checked_ = false;   // the last option's value has been checked
  std::string canonical_;
  std::vector<util::Error> opt_errors_;
  std::vector<util::Error> errors_;
  std::vector<util::Error> header_errors_;
  bool taken_ = false;  // the last rule was taken as a whole line and may still be reopened
};

class OptionsBuilder : public lexing::TokenSink {
 public:
  bool Take(const Token& t) override {
    switch (t.typ) {
      case TokenType::OptionKey:
        Flush();
        pending_ = true;
        key_ = Keep(t.val);
        break;
      case TokenType::OptionValue:
        parts_.push_back({pending_ ? key_ : Part{}, Keep(t.val)});
        pending_ = false;
        break;
      case TokenType::EOF_: Flush(); return false;
      case TokenType::Error: error = util::Errorf("lexing options: %v", t.val); return false;  // stops the lexer
      default: break;
    }
    return true;
  }

  Options Build() const {
    std::vector<Option> opts;
    opts.reserve(parts_.size());
    for (const auto& [k, v] : parts_) opts.push_back(Option{View(k), View(v)});
    return Options(opts);
  }

  std::optional<util::Error> error;

 private:
  struct Part {
    size_t off = 0, len = 0;
  };
  Part Keep(std::string_view s) {
    Part p{text_.size(), s.size()};
    text_ += s;
    return p;
  }
  std::string_view View(Part p) const { return std::string_view(text_).substr(p.off, p.len); }
  void Flush() {
    if (pending_) parts_.push_back({key_, Part{}});
    pending_ = false;
  }

  std::string text_;  // the tokens' texts, which live only while they are handled
  std::vector<std::pair<Part, Part>> parts_;
  bool pending_ = false;
  Part key_;
};

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

util::Result<std::unique_ptr<fileapi::FsFile>> OpenRuleFile(const std::filesystem::path& path) {
  auto f = fileapi::Default()->Open(path.string());
  if (!f) return util::Fail(f.error());
  // A directory opens, but reading it fails only later, as if it were a bad
  // line: refuse it here like any other path that is not a rule file.
  if (auto st = (*f)->Stat(); st && st->IsDir())
    return util::Fail(util::Error::WithPayload(util::Sprintf("open %s: is a directory", path.string()),
                                               fileapi::PathError{"open", path.string(), EISDIR}));
  return std::unique_ptr<fileapi::FsFile>(std::move(*f));
}

std::unique_ptr<fileapi::FsFile> RuleText(std::string name, std::string text) {
  fileapi::FileStat st;
  st.FileName = std::move(name);
  return std::make_unique<fileapi::BytesFile>(std::move(st), std::make_shared<fileapi::StringReader>(std::move(text)));
}

std::vector<util::Error> ParseInput(std::string_view name, fileapi::Reader& reader, Rules& rules) {
  RuleBuilder b(BaseName(name), rules);
  lexing::Lex(reader, b);
  return b.TakeErrors();
}

std::vector<util::Error> ParseInput(std::string_view name, std::string_view text, Rules& rules) {
  RuleBuilder b(BaseName(name), rules);
  lexing::Lex(text, b);
  return b.TakeErrors();
}

std::vector<util::Error> detail::ParseInputByTokens(std::string_view name, std::string_view text, Rules& rules) {
  RuleBuilder b(BaseName(name), rules, false);
  lexing::Lex(text, b);
  return b.TakeErrors();
}

util::Error MultiError(std::vector<util::Error> errors) {
  std::string text;
  if (errors.size() == 1) {
    text = "1 error occurred:\n\t* " + errors[0].Message() + "\n\n";
  } else {
    text = std::to_string(errors.size()) + " errors occurred:\n";
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) text += '\n';
      text += "\t* " + errors[i].Message();
    }
    text += "\n\n";
  }
  return util::Error::WithCauses(std::move(text), std::move(errors));
}

ParseResult Parse(std::vector<std::unique_ptr<fileapi::FsFile>> files) {
  ParseResult res;
  if (files.empty()) {
    res.error = util::Error("parsing input: nothing to parse");
    return res;
  }
  Rules rules;
  std::vector<util::Error> all;
  for (auto& f : files) {
    auto first = f->Stat();
    std::string name = first ? first->Name() : std::string();
    // The file information, the lexer run, the close.
    std::vector<util::Error> line_errors;
    std::optional<util::Error> ferr;
    auto info = f->Stat();
    if (!info) {
      ferr = util::Errorf("file info: %w", info.error());
    } else {
      line_errors = ParseInput(info->Name(), *f, rules);
    }
    if (auto st = f->Close(); !st) {
      ferr = ferr ? util::Errorf("%w; closing file: %v", *ferr, st.error()) : st.error();
    }
    if (!line_errors.empty()) {
      for (auto& e : line_errors) all.push_back(name.empty() ? e : util::Errorf("file %q: %w", name, e));
      continue;
    }
    if (ferr) {
      res.error = name.empty() ? *ferr : util::Errorf("file %q: %w", name, *ferr);
      return res;
    }
  }
  res.rules = std::move(rules);
  if (!all.empty()) res.error = MultiError(std::move(all));
  return res;
}

util::Result<Options> ParseOptions(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  if (t.empty()) return util::Fail("empty input");
  if (t.front() != '(') return util::Fail(util::Sprintf("expected open options prefix %q", "("));
  if (t.back() != ')') return util::Fail(util::Sprintf("expected close options suffix %q", ")"));
  OptionsBuilder b;
  lexing::Lex(t, b);
  if (b.error) return std::unexpected(*b.error);
  return b.Build();
}

}  // namespace tavrin::updater::suricata
