// Modifier files: a lexer in the manner of the rule lexer (each state reads
// some text, hands over at most a few tokens and names the next state), run
// on demand in the parser's own thread, and the parser that turns its tokens
// into validated modifiers.
#include <string>
#include <string_view>

#include "lib/fileapi/io.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/scan.h"

namespace tavrin::updater::suricata {

namespace {

using scan::CharSet;
using scan::IsAlnum;
using scan::IsBlank;
using scan::IsLetter;
using scan::npos;

constexpr CharSet kKeyEnd("\r\n: \t");
constexpr CharSet kQuote("\"");
constexpr CharSet kSlash("/");
constexpr CharSet kLineFeed("\n");
constexpr CharSet kColon(":");
constexpr CharSet kOptionKeyEnd(":;\n");
constexpr CharSet kOptionValueEnd(";)");
constexpr CharSet kValueEnd("\r#\n[");
constexpr CharSet kMatchValueEnd("\r#\n[ \t");
constexpr CharSet kChangeValueEnd("\r#\n[(");

enum class ModTokenType : uint8_t {
  ChangeKey = 1,
  ChangeValue = 2,
  EOF_ = 3,
  Error = 4,
  MatchKey = 5,
  MatchValue = 6,
  Prefix = 7,
};

struct ModToken {
  ModTokenType typ;
  unsigned line;
  size_t pos;
  std::string_view val;
};

template <class Sink>
class ModLexer : scan::Cursor {
 public:
  ModLexer(std::string_view input, Sink& sink) : sink_(sink) { in_ = input; }

  void Run() {
    St st = St::LineStart;
    while (st != St::None && !stopped_) st = Step(st);
  }

 private:
  enum class St {
    None,
    LineStart,
    Comment,
    Prefix,
    DEMatchKey,
    DEMatchSeparator,
    DEMatchValue,
    DEMatchValueQuoted,
    DEMatchValueRegex,
    MatchKey,
    MatchSeparator,
    MatchValue,
    MatchValueQuoted,
    MatchValueRegex,
    ChangeKey,
    ChangeSeparator,
    ChangeValue,
    ChangeValueQuoted,
  };

  void Send(ModTokenType t, std::string_view v, size_t pos) {
    if (!sink_(ModToken{t, line_, pos, v})) stopped_ = true;
  }
  void Emit(ModTokenType t) {
    Send(t, in_.substr(start_, pos_ - start_), pos_);
    start_ = pos_;
  }
  // Hands over [start, end) with trailing white space cut.
  void EmitTrimmed(ModTokenType t, size_t end) {
    size_t e = end;
    // A blank escaped by a backslash belongs to the value: cutting it would
    // leave the backslash last on the line, where it continues the line and
    // swallows the next modifier when the text is read back.
    while (e > start_ &&
           (IsBlank(static_cast<unsigned char>(in_[e - 1])) || in_[e - 1] == '\n' || in_[e - 1] == '\v' ||
            in_[e - 1] == '\f') &&
           !Escaped(e - 1))
      --e;
    Send(t, in_.substr(start_, e - start_), pos_);
    start_ = pos_;
  }
  St Error(std::string msg) {
    msg_ = std::move(msg);
    Send(ModTokenType::Error, msg_, start_);
    return St::None;
  }

  // The earliest unescaped occurrence, from pos, of a character in `set`.
  size_t First(const CharSet& set) const { return FindUnescaped(pos_, set); }
  std::string CharHere() const { return scan::CharAt(in_, pos_); }
  // At "[": through the bracket that brings the count back to zero.
  bool ConsumeBrackets() {
    const size_t end = scan::MatchBracket(in_, pos_);
    if (end == npos) return false;
    pos_ = end;
    return true;
  }

  // A value delimited by `delim` (a double quote or a slash) on this line,
  // starting at pos; false when no closing delimiter precedes the line feed.
  bool Delimited(char delim) {
    ++pos_;
    size_t close = First(delim == '"' ? kQuote : kSlash), nl = First(kLineFeed);
    if (close == npos || (nl != npos && nl < close)) return false;
    pos_ = close + 1;
    return true;
  }

  St DelimitedMessage(char delim) {
    if (delim == '"') return Error("unclosed quoted value");
    return Error(util::Sprintf("regular expression value missing trailing %q", "/"));
  }

  St AfterDEDelimited() {
    IgnoreSpace();
    int c = Peek();
    if (c == -1 || c == '\n') return St::LineStart;
    if (c == '#') return St::Comment;
    if (c == ',') return Error("comma-separated modifiers aren't supported");
    return Error("expected a new line following disable/enable modifier");
  }

  St ExpectChangeKey(bool comment_is_error) {
    IgnoreSpace();
    int c = Peek();
    if (IsLetter(c)) return St::ChangeKey;
    if (c == '#' && comment_is_error) return Error("unexpected comment; expected a change key");
    if (c == '\n') return Error("unexpected new line; expected a change key");
    if (c == -1) return Error("unexpected EOF; expected a change key");
    return Error(util::Sprintf("unexpected character %q; expected a change key", CharHere()));
  }

  // The option list of a change value, from its first character (taken as
  // the opening parenthesis) through the closing one.
  St OptionList() {
    ++pos_;  // the opening parenthesis
    AcceptSpace();
    int c = Peek();
    if (c == ')') {
      ++pos_;
      return St::None;
    }
    if (c == '\n' || c == '\r' || c == -1)
      return Error(util::Sprintf("unexpected new line after open options %q", "("));
    while (true) {
      // option key
      size_t end = First(kOptionKeyEnd);
      if (end == npos)
        return Error(util::Sprintf(
            "unexpected EOF; expected an option key:value separator %q or the option terminator %q", ":", ";"));
      if (in_[end] == '\n')
        return Error(util::Sprintf(
            "unexpected new line; expected an option key:value separator %q or the option terminator %q", ":", ";"));
      pos_ = end;
      if (in_[end] == ':') {
        ++pos_;
        AcceptSpace();
        if (pos_ >= in_.size()) return Error("unexpected EOF; expected option value");
        if (Peek() == '!') ++pos_;
        if (Peek() == '"') {
          ++pos_;
          size_t q = First(kQuote);
          pos_ = q == npos ? in_.size() : q + 1;
        }
        size_t t = First(kOptionValueEnd);
        if (t == npos)
          return Error(util::Sprintf("unexpected EOF; expected options terminator %q or next option", ")"));
        pos_ = t;
      }
      // option terminator: the ";" or a ")" that ended a value
      ++pos_;
      AcceptSpace();
      c = Peek();
      if (c == ')') {
        ++pos_;
        return St::None;
      }
      if (IsAlnum(c)) continue;
      if (c == '\n') return Error(util::Sprintf("unexpected new line; expected option closer %q or next option", ")"));
      if (c == -1) return Error(util::Sprintf("unexpected EOF; expected option closer %q or next option", ")"));
      return Error(util::Sprintf("unexpected character %q; expected option closer %q or next option", CharHere(), ")"));
    }
  }

  St Step(St st) {
    switch (st) {
      case St::None: return St::None;
      case St::LineStart: {
        IgnoreSpace();
        int c = Peek();
        if (c == '\n') {
          ++pos_;
          start_ = pos_;
          ++line_;
          return St::LineStart;
        }
        if (c == '#') return St::Comment;
        if (c == -1) {
          Send(ModTokenType::EOF_, {}, pos_);
          return St::None;
        }
        return St::Prefix;
      }
      case St::Comment: {
        size_t nl = in_.find('\n', pos_);
        pos_ = nl == npos ? in_.size() : nl;
        start_ = pos_;
        return St::LineStart;
      }
      case St::Prefix: {
        int c = Peek();
        if (c != '-' && c != '+' && c != '~') return Error(util::Sprintf("expected prefix [%s]", "-, +, ~"));
        ++pos_;
        Emit(ModTokenType::Prefix);
        IgnoreSpace();
        int k = Peek();
        if (IsAlnum(k)) return c == '~' ? St::MatchKey : St::DEMatchKey;
        if (k == '\n') return Error("unexpected new line; expected a match key");
        if (k == -1) return Error("unexpected EOF; expected a match key");
        return Error(util::Sprintf("unexpected character %q; expected a match key", CharHere()));
      }
      case St::DEMatchKey: {
        size_t end = First(kKeyEnd);
        pos_ = end == npos ? in_.size() : end;
        Emit(ModTokenType::MatchKey);
        IgnoreSpace();
        size_t colon = First(kColon), nl = First(kLineFeed);
        if (colon != npos && (nl == npos || colon < nl)) {
          pos_ = colon;
          start_ = pos_;
          return St::DEMatchSeparator;
        }
        return St::LineStart;
      }
      case St::DEMatchSeparator: {
        ++pos_;
        IgnoreSpace();
        int c = Peek();
        if (c == '"') return St::DEMatchValueQuoted;
        if (c == '/') return St::DEMatchValueRegex;
        if (c == -1) return Error("unexpected EOF; expected a match value");
        return St::DEMatchValue;
      }
      case St::DEMatchValue: {
        size_t end = First(kValueEnd);
        St next = St::LineStart;
        if (end == npos) {
          pos_ = in_.size();
        } else if (in_[end] == '[') {
          pos_ = end;
          if (!ConsumeBrackets()) return Error("unclosed bracket");
        } else {
          pos_ = end;
          if (in_[end] == '#') next = St::Comment;
        }
        EmitTrimmed(ModTokenType::MatchValue, pos_);
        return next;
      }
      case St::DEMatchValueQuoted:
      case St::DEMatchValueRegex: {
        char delim = st == St::DEMatchValueQuoted ? '"' : '/';
        if (!Delimited(delim)) return DelimitedMessage(delim);
        Emit(ModTokenType::MatchValue);
        return AfterDEDelimited();
      }
      case St::MatchKey: {
        size_t end = First(kKeyEnd);
        if (end != npos && in_[end] == '\n')
          return Error(util::Sprintf("unexpected new line; expected a match separator %q", ":"));
        pos_ = end == npos ? in_.size() : end;
        Emit(ModTokenType::MatchKey);
        IgnoreSpace();
        int c = Peek();
        if (c == ':') return St::MatchSeparator;
        if (IsLetter(c)) return St::ChangeKey;
        if (c == -1) return Error(util::Sprintf("unexpected EOF; expected a match separator %q or a change key", ":"));
        return Error(
            util::Sprintf("unexpected character %q; expected a match separator %q or a change key", CharHere(), ":"));
      }
      case St::MatchSeparator: {
        ++pos_;
        IgnoreSpace();
        int c = Peek();
        if (IsAlnum(c) || c == '!' || c == '$' || c == '[') return St::MatchValue;
        if (c == '"') return St::MatchValueQuoted;
        if (c == '/') return St::MatchValueRegex;
        if (c == '\n') return Error("unexpected new line; expected a match value");
        if (c == -1) return Error("unexpected EOF; expected a match value");
        return Error(util::Sprintf("unexpected character %q; expected a match value", CharHere()));
      }
      case St::MatchValue: {
        size_t end = First(kMatchValueEnd);
        if (end == npos) {
          pos_ = in_.size();
        } else if (in_[end] == '[') {
          pos_ = end;
          if (!ConsumeBrackets()) return Error("unclosed bracket");
        } else {
          pos_ = end;
        }
        Emit(ModTokenType::MatchValue);
        return ExpectChangeKey(true);
      }
      case St::MatchValueQuoted:
      case St::MatchValueRegex: {
        char delim = st == St::MatchValueQuoted ? '"' : '/';
        if (!Delimited(delim)) return DelimitedMessage(delim);
        Emit(ModTokenType::MatchValue);
        return ExpectChangeKey(false);
      }
      case St::ChangeKey: {
        size_t end = First(kKeyEnd);
        if (end != npos && in_[end] == '\n')
          return Error(util::Sprintf("unexpected new line; expected a change separator %q", ":"));
        pos_ = end == npos ? in_.size() : end;
        Emit(ModTokenType::ChangeKey);
        IgnoreSpace();
        int c = Peek();
        if (c == ':') return St::ChangeSeparator;
        if (c == -1) return Error(util::Sprintf("unexpected EOF; expected a change separator %q", ":"));
        return Error(util::Sprintf("unexpected character %q; expected a change separator %q", CharHere(), ":"));
      }
      case St::ChangeSeparator: {
        ++pos_;
        IgnoreSpace();
        int c = Peek();
        if (c == '"') return St::ChangeValueQuoted;
        if (c == '\n') return Error(util::Sprintf("unexpected new line; expected separator %q", ":"));
        if (c == -1) return Error(util::Sprintf("unexpected EOF; expected separator %q", ":"));
        return St::ChangeValue;
      }
      case St::ChangeValue: {
        size_t end = First(kChangeValueEnd);
        St next = St::LineStart;
        if (end != npos && in_[end] == '(') {
          // The whole value is read as an option list from its first
          // character on.
          OptionList();
          if (stopped_) return St::None;  // its error was handed over
        } else if (end != npos && in_[end] == '[') {
          pos_ = end;
          if (!ConsumeBrackets()) return Error("unclosed bracket");
        } else if (end == npos) {
          pos_ = in_.size();
        } else {
          pos_ = end;
          if (in_[end] == '#') next = St::Comment;
        }
        EmitTrimmed(ModTokenType::ChangeValue, pos_);
        IgnoreSpace();
        return next;
      }
      case St::ChangeValueQuoted: {
        if (!Delimited('"')) return DelimitedMessage('"');
        Emit(ModTokenType::ChangeValue);
        IgnoreSpace();
        return St::LineStart;
      }
    }
    return St::None;
  }

  Sink& sink_;
  std::string msg_;
  unsigned line_ = 1;
  bool stopped_ = false;
};

}  // namespace

util::Result<Modifiers> ParseModifiers(fileapi::Reader& reader) {
  auto text = fileapi::ReadAll(reader);
  if (!text) return util::Fail(util::Errorf("reading modifiers: %w", text.error()));
  return ParseModifiers(*text);
}

util::Result<Modifiers> ParseModifiers(std::string_view text) {
  if (util::TrimSpace(text).empty()) return util::Fail("parsing error: nothing to parse");
  Modifiers mods;
  std::optional<Modifier> cur;
  unsigned cur_line = 0;
  std::optional<util::Error> err;

  auto append = [&]() -> bool {
    if (!cur) return true;
    auto st = mods.Append(std::move(cur->Action), cur->ActionType, std::move(*cur->Change), std::move(*cur->Match));
    cur.reset();
    if (!st) {
      err = util::Errorf("parsing modifier on line %d: %w", cur_line, st.error());
      return false;
    }
    return true;
  };

  auto sink = [&](const ModToken& t) -> bool {
    switch (t.typ) {
      case ModTokenType::Prefix:
        if (!append()) return false;
        cur.emplace();
        cur->ActionType = ActionTypeFromString(t.val);
        cur->Change.emplace();
        cur->Match.emplace();
        cur_line = t.line;
        break;
      case ModTokenType::MatchKey:
        if (cur) {
          cur->Match->Key.assign(t.val);
          cur->Match->Type = MatchTypeFromString(t.val);
        }
        break;
      case ModTokenType::MatchValue:
        if (cur) cur->Match->Value.assign(t.val);
        break;
      case ModTokenType::ChangeKey:
        if (cur) {
          cur->Change->Key.assign(t.val);
          cur->Change->Type = ChangeTypeFromString(t.val);
        }
        break;
      case ModTokenType::ChangeValue:
        if (cur) cur->Change->Value.assign(t.val);
        break;
      case ModTokenType::EOF_: append(); return false;
      case ModTokenType::Error: err = util::Errorf("lexing modifier on line %d: %v", t.line, t.val); return false;
    }
    return true;
  };

  ModLexer<decltype(sink)> lx(text, sink);
  lx.Run();
  if (err) return std::unexpected(*err);
  return mods;
}

}  // namespace tavrin::updater::suricata
