/*
 * Turns YARA source text into a rule set by recursive descent. Lexer cuts the text into tokens on
 * demand, and Parser holds those it has looked at but not yet used in a small buffer, with one
 * method per grammar construct. Hex strings and regular expressions do not fit the ordinary
 * tokens, so the parser empties that buffer and has the lexer read again from the offset where
 * they begin. Imports, includes, rule headers, string identifiers and the condition tree are kept;
 * meta entries and string contents are only checked. The first error ends the parse and carries
 * its line number.
 */
#include "domain/yaraparser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "lib/util/gofmt.h"

namespace tavrin::domain {
namespace yara_detail {

using Kind = YaraExpr::Kind;

// Deeper conditions are refused: the parser recurses once per level, and an
// uploaded file must not be able to exhaust the stack.
constexpr int kMaxDepth = 128;

// A token's value is its source spelling, sigil included ("#a", not "a"), except for Text, which
// holds the decoded characters without quotes. End has an empty value.
enum class Tok {
  End,
  Ident,
  Keyword,
  Number,
  Text,      // a quoted text string (value: decoded)
  StrId,     // $name, $name*, $, $*
  StrCount,  // #name
  StrOff,    // @name
  StrLen,    // !name
  Punct,
};

// The offsets serve two purposes: begin is where the lexer restarts for a hex string or regular
// expression, and comparing one token's end with the next one's begin tells whether they touch.
// The line is the one the token starts on.
struct Token {
  Tok kind = Tok::End;
  std::string value;
  size_t begin = 0, end = 0;  // offsets in the input
  int line = 1;
};

// Words listed here never arrive as Ident, so they cannot name a rule, tag, meta key or loop
// variable. String modifiers such as "nocase" are left out and arrive as Ident; "private" is the
// exception, since it also marks rules.
constexpr std::array kKeywords = {
    "all",        "and",   "any",      "at",          "condition",  "contains",  "defined",   "endswith",
    "entrypoint", "false", "filesize", "for",         "global",     "icontains", "iendswith", "iequals",
    "import",     "in",    "include",  "istartswith", "matches",    "meta",      "none",      "not",
    "of",         "or",    "private",  "rule",        "startswith", "strings",   "them",      "true"};

bool IsKeyword(std::string_view s) {
  for (std::string_view k : kKeywords)
    if (k == s) return true;
  return false;
}

// The cast matters: passing a negative char, as bytes above 127 are where char is signed, to the
// isalpha family is undefined behaviour.
bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads tokens from a view of the text, with pos_ as the next unread byte and line_ as its line.
// Whatever moves pos_ across a newline must adjust line_ too, or later errors name the wrong line.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // The first character after blanks and comments decides the kind of token. At the end of the
  // input it returns End, and does so again on further calls.
  util::Result<Token> Next() {
    if (auto st = SkipSpace(); !st) return std::unexpected(st.error());
    Token t;
    t.begin = pos_;
    t.line = line_;
    if (pos_ >= in_.size()) {
      t.end = pos_;
      return t;
    }
    char c = in_[pos_];
    if (IdentStart(c)) {
      size_t b = pos_;
      while (pos_ < in_.size() && IdentChar(in_[pos_])) ++pos_;
      t.value = std::string(in_.substr(b, pos_ - b));
      t.kind = IsKeyword(t.value) ? Tok::Keyword : Tok::Ident;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      if (auto st = LexNumber(t); !st) return std::unexpected(st.error());
    } else if (c == '"') {
      if (auto st = LexText(t); !st) return std::unexpected(st.error());
    } else if (c == '$' || c == '#' || c == '@' || (c == '!' && !At(pos_ + 1, '='))) {
      // A "!" comes here only when no "=" follows, so "!a" is a string length while "a != b" falls
      // through to the operators.
      t.kind = c == '$' ? Tok::StrId : c == '#' ? Tok::StrCount : c == '@' ? Tok::StrOff : Tok::StrLen;
      size_t b = pos_++;
      while (pos_ < in_.size() && IdentChar(in_[pos_])) ++pos_;
      // Only "$" takes a trailing star, as a wildcard. In "#a*2" the star has to stay a separate
      // token, because there it multiplies.
      if (c == '$' && At(pos_, '*')) ++pos_;
      t.value = std::string(in_.substr(b, pos_ - b));
    } else {
      // Two-character operators are tried first; otherwise "<=" would come out as "<" and "=", and
      // ".." as two dots.
      static constexpr std::array kTwo = {"==", "!=", "<=", ">=", "<<", ">>", ".."};
      t.kind = Tok::Punct;
      for (std::string_view two : kTwo) {
        if (in_.substr(pos_, 2) == two) {
          t.value = std::string(two);
          pos_ += 2;
          break;
        }
      }
      if (t.value.empty()) {
        // The slash is in this list for division-free reasons of its own: it lets the parser see
        // where a regular expression begins and then call RegexpAt.
        static constexpr std::string_view kOne = "(){}[],:=<>+-*\\%^&|~./";
        if (kOne.find(c) == std::string_view::npos)
          return Fail(util::Sprintf("unexpected character %q", std::string(1, c)));
        t.value = std::string(1, c);
        ++pos_;
      }
    }
    t.end = pos_;
    return t;
  }

  // A regular expression "/.../mods" starting at `at`; leaves the lexer
  // after it.
  util::Result<std::string> RegexpAt(size_t at) {
    Rewind(at);
    if (!At(pos_, '/')) return Fail("expected a regular expression");
    size_t b = pos_++;
    for (;;) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return Fail("unterminated regular expression");
      char c = in_[pos_++];
      // A backslash takes the next character with it, so the slash in "/a\/b/" does not end the
      // expression. A newline cannot be escaped this way.
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return Fail("unterminated regular expression");
        ++pos_;
      } else if (c == '/') {
        break;
      }
    }
    if (pos_ - b == 2) return Fail("empty regular expression");
    while (pos_ < in_.size() && (in_[pos_] == 'i' || in_[pos_] == 's')) ++pos_;
    return std::string(in_.substr(b, pos_ - b));
  }

  // A hex string "{ ... }" starting at `at`; leaves the lexer after it.
  util::Result<std::string> HexAt(size_t at) {
    Rewind(at);
    size_t b = pos_++;
    int nibbles = 0;
    for (;;) {
      if (auto st = SkipSpace(); !st) return std::unexpected(st.error());
      if (pos_ >= in_.size()) return Fail("unterminated hex string");
      char c = in_[pos_];
      if (c == '}') {
        ++pos_;
        break;
      }
      // The whole jump is consumed here up to its "]", so its decimal digits are not counted as
      // nibbles. The shared step at the end of the loop then passes the "]".
      if (c == '[') {
        // A jump: "[n]", "[n-m]", "[n-]" or "[-]".
        for (++pos_; pos_ < in_.size() && in_[pos_] != ']'; ++pos_) {
          char j = in_[pos_];
          if (!std::isdigit(static_cast<unsigned char>(j)) && j != '-' && j != ' ')
            return Fail(util::Sprintf("unexpected character %q in hex string jump", std::string(1, j)));
        }
        if (pos_ >= in_.size()) return Fail("unterminated hex string");
      } else if (std::isxdigit(static_cast<unsigned char>(c)) || c == '?') {
        ++nibbles;
      } else if (std::string_view("~()|").find(c) == std::string_view::npos &&
                 !std::isdigit(static_cast<unsigned char>(c))) {
        return Fail(util::Sprintf("unexpected character %q in hex string", std::string(1, c)));
      }
      ++pos_;
    }
    if (nibbles == 0 || nibbles % 2 != 0) return Fail("hex string must hold whole bytes");
    return std::string(in_.substr(b, pos_ - b));
  }

  int line() const { return line_; }
  // Reports the line the lexer has reached. Errors about a token already read go through
  // Parser::Unexpected, which uses the token's own line.
  std::unexpected<util::Error> Fail(std::string_view what) const {
    return std::unexpected(util::Error(util::Sprintf("line %d: %s", line_, what)));
  }

 private:
  bool At(size_t i, char c) const { return i < in_.size() && in_[i] == c; }

  // Goes back to an earlier offset and takes back the newlines counted since then, so that reading
  // the same bytes again does not count them twice.
  void Rewind(size_t at) {
    for (size_t i = at; i < pos_; ++i)
      if (in_[i] == '\n') --line_;
    pos_ = at;
  }

  // Skips blanks and both comment forms. A line comment stops in front of its newline, which the
  // next turn of the loop then counts.
  util::Status SkipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '/' && At(pos_ + 1, '/')) {
        while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
      } else if (c == '/' && At(pos_ + 1, '*')) {
        // Remembered because line_ moves on inside the comment: an unterminated one is reported
        // where it opens, not at the end of the file.
        int start = line_;
        pos_ += 2;
        for (;;) {
          if (pos_ + 1 >= in_.size()) {
            return std::unexpected(util::Error(util::Sprintf("line %d: unterminated comment", start)));
          }
          if (in_[pos_] == '*' && in_[pos_ + 1] == '/') {
            pos_ += 2;
            break;
          }
          if (in_[pos_] == '\n') ++line_;
          ++pos_;
        }
      } else {
        break;
      }
    }
    return util::Ok();
  }

  // Checks the form of a number and keeps it as written, without converting it, so no literal can
  // overflow here. A size suffix is accepted only after a plain decimal: "10KB" is one token,
  // while "1.5KB" fails the check at the end.
  util::Status LexNumber(Token& t) {
    t.kind = Tok::Number;
    size_t b = pos_;
    if (in_[pos_] == '0' && (At(pos_ + 1, 'x') || At(pos_ + 1, 'X'))) {
      pos_ += 2;
      size_t d = pos_;
      while (pos_ < in_.size() && std::isxdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
      if (pos_ == d) return Fail("malformed hexadecimal number");
    } else if (in_[pos_] == '0' && At(pos_ + 1, 'o')) {
      pos_ += 2;
      size_t d = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '7') ++pos_;
      if (pos_ == d) return Fail("malformed octal number");
    } else {
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
      // "1.5" is a real number; "1..5" a range.
      if (At(pos_, '.') && pos_ + 1 < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_ + 1]))) {
        ++pos_;
        while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
      } else if (in_.substr(pos_, 2) == "KB" || in_.substr(pos_, 2) == "MB") {
        pos_ += 2;
      }
    }
    // A letter, digit or underscore directly after the number is an error, so "12abc", "0x1G" and
    // "0o18" are refused instead of being split into two tokens.
    if (pos_ < in_.size() && IdentChar(in_[pos_])) return Fail("malformed number");
    t.value = std::string(in_.substr(b, pos_ - b));
    return util::Ok();
  }

  // Reads a quoted string and decodes its escapes into the value. A raw newline ends the parse
  // with an error, so line_ needs no update here.
  util::Status LexText(Token& t) {
    t.kind = Tok::Text;
    ++pos_;
    for (;;) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return Fail("unterminated text string");
      char c = in_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        t.value += c;
        continue;
      }
      if (pos_ >= in_.size()) return Fail("unterminated text string");
      char e = in_[pos_++];
      switch (e) {
        case 'n': t.value += '\n'; break;
        case 't': t.value += '\t'; break;
        case 'r': t.value += '\r'; break;
        case '"': t.value += '"'; break;
        case '\\': t.value += '\\'; break;
        case 'x': {
          // The length is tested first, so the two digit checks stay inside the input. With both
          // digits known to be hexadecimal, the conversion below cannot throw; "\x41" gives "A".
          if (pos_ + 2 > in_.size() || !std::isxdigit(static_cast<unsigned char>(in_[pos_])) ||
              !std::isxdigit(static_cast<unsigned char>(in_[pos_ + 1])))
            return Fail("malformed \\x escape in text string");
          t.value += static_cast<char>(std::stoi(std::string(in_.substr(pos_, 2)), nullptr, 16));
          pos_ += 2;
          break;
        }
        default: return Fail(util::Sprintf("unknown escape \\%s in text string", std::string(1, e)));
      }
    }
    return util::Ok();
  }

  std::string_view in_;
  size_t pos_ = 0;
  int line_ = 1;
};

YaraExpr Leaf(Kind kind, std::string text = {}) {
  YaraExpr e;
  e.kind = kind;
  e.Text = std::move(text);
  return e;
}

// The operands of a node, moved in (an initializer list would copy them).
template <class... T>
std::vector<YaraExpr> Kids(T&&... xs) {
  std::vector<YaraExpr> v;
  // Reserving up front avoids moving the expressions again as the vector grows. The fold below
  // pushes from left to right, so the children keep the order of the arguments.
  v.reserve(sizeof...(xs));
  (v.push_back(std::forward<T>(xs)), ...);
  return v;
}

// Each grammar method consumes its construct and leaves the first token after it for the caller.
// Precedence comes from the call order: Or calls And, And calls Not, and so on down to Primary, so
// what is called later binds tighter.
class Parser {
 public:
  explicit Parser(std::string_view in) : lex_(in) {}

  util::Result<YaraRuleSet> File() {
    YaraRuleSet set;
    for (;;) {
      auto t = Peek();
      if (!t) return std::unexpected(t.error());
      // Empty input, or input of comments alone, gives an empty set and not an error.
      if (t->kind == Tok::End) return set;
      if (IsKw(*t, "import") || IsKw(*t, "include")) {
        Take();
        auto name = Expect(Tok::Text, "a quoted name");
        if (!name) return std::unexpected(name.error());
        (t->value == "import" ? set.Imports : set.Includes).push_back(name->value);
        continue;
      }
      auto rule = Rule();
      if (!rule) return std::unexpected(rule.error());
      set.Rules.push_back(std::move(*rule));
    }
  }

 private:
  // ---- tokens

  util::Result<Token> Peek(size_t n = 0) {
    // Reads only as far ahead as asked. That matters in front of a hex string or regular
    // expression: lexing past its first character as ordinary tokens could fail. The token is
    // returned as a copy, so it stays usable after Take.
    while (la_.size() <= n) {
      auto t = lex_.Next();
      if (!t) return t;
      la_.push_back(std::move(*t));
    }
    return la_[n];
  }
  // Needs a successful Peek beforehand, because it takes the front of the buffer without testing
  // for an empty one.
  Token Take() {
    Token t = std::move(la_.front());
    la_.erase(la_.begin());
    return t;
  }
  static bool IsKw(const Token& t, std::string_view kw) { return t.kind == Tok::Keyword && t.value == kw; }
  static bool IsP(const Token& t, std::string_view p) { return t.kind == Tok::Punct && t.value == p; }

  std::unexpected<util::Error> Unexpected(const Token& t, std::string_view wanted) const {
    std::string got = t.kind == Tok::End ? std::string("end of file") : util::Sprintf("%q", t.value);
    return std::unexpected(
        util::Error(util::Sprintf("line %d: syntax error, unexpected %s, expecting %s", t.line, got, wanted)));
  }
  // On a mismatch the token stays in the buffer and the error names both what was found and what
  // was wanted.
  util::Result<Token> Expect(Tok kind, std::string_view wanted) {
    auto t = Peek();
    if (!t) return t;
    if (t->kind != kind) return Unexpected(*t, wanted);
    return Take();
  }
  util::Result<Token> ExpectP(std::string_view p) {
    auto t = Peek();
    if (!t) return t;
    if (!IsP(*t, p)) return Unexpected(*t, util::Sprintf("%q", p));
    return Take();
  }
  util::Result<Token> ExpectKw(std::string_view kw) {
    auto t = Peek();
    if (!t) return t;
    if (!IsKw(*t, kw)) return Unexpected(*t, util::Sprintf("%q", kw));
    return Take();
  }
  // Whether the next token is the punctuation, taking it when it is.
  util::Result<bool> AcceptP(std::string_view p) {
    auto t = Peek();
    if (!t) return std::unexpected(t.error());
    if (!IsP(*t, p)) return false;
    Take();
    return true;
  }
  util::Result<bool> AcceptKw(std::string_view kw) {
    auto t = Peek();
    if (!t) return std::unexpected(t.error());
    if (!IsKw(*t, kw)) return false;
    Take();
    return true;
  }

// Declares var as the whole result, so the value is read as *var, and returns the error from the
// calling method. It expands to two statements, so it cannot be the body of an if without braces,
// and each use in one scope needs its own name, hence "t2" and "colon2".
#define TAVRIN_YARA_TRY(var, expr) \
  auto var = (expr);               \
  if (!var) return std::unexpected(var.error())
#define TAVRIN_YARA_ADD(parent, child) \
  if (auto added = Add(parent, child); !added) return std::unexpected(added.error())

  // A node over its children. Trees deeper than kMaxDepth are refused: the
  // walkers of a condition, and its destructor, recurse once per level.
  util::Result<YaraExpr> Make(Kind kind, std::string text, std::vector<YaraExpr> children) {
    YaraExpr e = Leaf(kind, std::move(text));
    // A parent stands one above its tallest child. This check is needed beside the recursion
    // counter because loops deepen the tree without recursing: each further "==" in "a == b == c",
    // or member in "a.b.c", puts the tree so far under a new node.
    for (const auto& c : children) e.Height = std::max(e.Height, c.Height + 1);
    if (e.Height > kMaxDepth) return TooDeep();
    e.children = std::move(children);
    return e;
  }
  // Appends a child to an existing node under the same height limit as Make. Using it instead of
  // pushing to children directly keeps Height correct for the nodes above.
  util::Status Add(YaraExpr& parent, YaraExpr child) {
    parent.Height = std::max(parent.Height, child.Height + 1);
    if (parent.Height > kMaxDepth) return TooDeep();
    parent.children.push_back(std::move(child));
    return util::Ok();
  }
  // "a and b and c" as one node of three operands, so that long chains
  // (generated rules hold hundreds of terms) do not deepen the tree.
  util::Result<YaraExpr> Combine(const std::string& op, YaraExpr l, YaraExpr r) {
    // The test for two children keeps unary nodes apart. In "-a - b" the left side is also a "-"
    // operator, but with one child; appending b to it would lose the negation. A different
    // operator, as in "a - b + c", starts a new node over the old one.
    if (l.kind == Kind::Operator && l.Text == op && l.children.size() >= 2) {
      TAVRIN_YARA_ADD(l, std::move(r));
      return l;
    }
    std::vector<YaraExpr> both;
    both.push_back(std::move(l));
    both.push_back(std::move(r));
    return Make(Kind::Operator, op, std::move(both));
  }
  std::unexpected<util::Error> TooDeep() const {
    return std::unexpected(util::Error(util::Sprintf("line %d: condition nested too deeply", lex_.line())));
  }

  // ---- rules

  util::Result<YaraRule> Rule() {
    YaraRule r;
    for (;;) {
      TAVRIN_YARA_TRY(t, Peek());
      if (IsKw(*t, "private") || IsKw(*t, "global")) {
        r.Modifiers.push_back(Take().value);
        continue;
      }
      if (!IsKw(*t, "rule")) return Unexpected(*t, "\"rule\", \"import\" or \"include\"");
      r.Line = Take().line;
      break;
    }
    TAVRIN_YARA_TRY(name, Expect(Tok::Ident, "a rule identifier"));
    r.Identifier = name->value;
    TAVRIN_YARA_TRY(colon, AcceptP(":"));
    if (*colon) {
      for (;;) {
        TAVRIN_YARA_TRY(t, Peek());
        if (t->kind != Tok::Ident) break;
        r.Tags.push_back(Take().value);
      }
      // Tags may be left out only together with the colon: "rule a {" is fine, "rule a : {" is an
      // error.
      if (r.Tags.empty()) {
        TAVRIN_YARA_TRY(t, Peek());
        return Unexpected(*t, "a tag");
      }
    }
    TAVRIN_YARA_TRY(open, ExpectP("{"));
    TAVRIN_YARA_TRY(t, Peek());
    if (IsKw(*t, "meta")) {
      if (auto st = Meta(); !st) return std::unexpected(st.error());
    }
    TAVRIN_YARA_TRY(t2, Peek());
    if (IsKw(*t2, "strings")) {
      if (auto st = Strings(r); !st) return std::unexpected(st.error());
    }
    TAVRIN_YARA_TRY(cond, ExpectKw("condition"));
    TAVRIN_YARA_TRY(colon2, ExpectP(":"));
    // Each rule's condition gets the full depth allowance.
    depth_ = 0;
    TAVRIN_YARA_TRY(expr, Expr());
    r.Condition = std::move(*expr);
    TAVRIN_YARA_TRY(close, ExpectP("}"));
    return r;
  }

  // Checks the entries and drops them. The section ends at the first token that is not an
  // identifier, which is normally "strings" or "condition"; an empty section passes.
  util::Status Meta() {
    Take();
    TAVRIN_YARA_TRY(colon, ExpectP(":"));
    for (;;) {
      TAVRIN_YARA_TRY(t, Peek());
      if (t->kind != Tok::Ident) return util::Ok();
      Take();
      TAVRIN_YARA_TRY(eq, ExpectP("="));
      TAVRIN_YARA_TRY(v, Peek());
      // The lexer gives no signed numbers, so a negative value arrives as "-" and a number. Only a
      // number may follow the sign.
      if (IsP(*v, "-")) {
        Take();
        TAVRIN_YARA_TRY(n, Expect(Tok::Number, "a number"));
      } else if (v->kind == Tok::Text || v->kind == Tok::Number || IsKw(*v, "true") || IsKw(*v, "false")) {
        Take();
      } else {
        return Unexpected(*v, "a meta value");
      }
    }
  }

  // Stores the identifiers in source order and checks the contents without keeping them. An
  // anonymous string is stored as "$", and a repeated identifier is stored again.
  util::Status Strings(YaraRule& r) {
    Take();
    TAVRIN_YARA_TRY(colon, ExpectP(":"));
    for (;;) {
      TAVRIN_YARA_TRY(t, Peek());
      if (t->kind != Tok::StrId) break;
      // The wildcard form "$a*" refers to strings and cannot define one. The value holds at least
      // the "$", so back() is valid.
      if (t->value.back() == '*') return Unexpected(*t, "a string identifier");
      r.Strings.push_back(Take().value);
      TAVRIN_YARA_TRY(eq, ExpectP("="));
      TAVRIN_YARA_TRY(v, Peek());
      if (v->kind == Tok::Text) {
        if (v->value.empty()) return std::unexpected(util::Error(util::Sprintf("line %d: empty string", v->line)));
        Take();
      } else if (IsP(*v, "{") || IsP(*v, "/")) {
        // Hex strings and regular expressions have their own lexical form.
        size_t at = v->begin;
        bool hex = IsP(*v, "{");
        // The buffered token is the opening brace or slash that the lexer is about to read again.
        // Left in place, it would come back as the next token after the string.
        la_.clear();
        TAVRIN_YARA_TRY(body, hex ? lex_.HexAt(at) : lex_.RegexpAt(at));
      } else {
        return Unexpected(*v, "a string");
      }
      if (auto st = StringModifiers(); !st) return std::unexpected(st.error());
    }
    // Unlike meta, a strings section that is present must define at least one string.
    if (r.Strings.empty()) {
      TAVRIN_YARA_TRY(t, Peek());
      return Unexpected(*t, "a string identifier");
    }
    return util::Ok();
  }

  util::Status StringModifiers() {
    static constexpr std::array kModifiers = {"nocase", "wide",       "ascii",    "xor",
                                              "base64", "base64wide", "fullword", "private"};
    for (;;) {
      TAVRIN_YARA_TRY(t, Peek());
      // Both kinds are let through because "private" is a keyword, while the other modifiers are
      // plain identifiers.
      if (t->kind != Tok::Ident && t->kind != Tok::Keyword) return util::Ok();
      bool known = false;
      for (std::string_view m : kModifiers) known = known || m == t->value;
      if (!known) return util::Ok();  // "condition" or a syntax error the caller reports
      Token m = Take();
      if (m.value != "xor" && m.value != "base64" && m.value != "base64wide") continue;
      TAVRIN_YARA_TRY(open, AcceptP("("));
      if (!*open) continue;
      // Reads the arguments token by token up to the closing parenthesis: "xor(0x01-0xff)" arrives
      // as a number, "-" and a number. The end of the file is not an allowed argument, so an open
      // list ends in an error.
      for (int n = 0;; ++n) {
        TAVRIN_YARA_TRY(a, Peek());
        if (IsP(*a, ")")) {
          Take();
          break;
        }
        if (a->kind != Tok::Number && a->kind != Tok::Text && !IsP(*a, "-") && !IsP(*a, ","))
          return Unexpected(*a, "a modifier argument");
        Take();
      }
    }
  }

  // ---- conditions

  // Guards one level of recursion.
  struct DepthGuard {
    int& d;
    ~DepthGuard() { --d; }
  };
  // Call this before creating the DepthGuard that takes the step back. On failure no guard exists
  // and the count stays raised, which does no harm since the error ends the parse.
  util::Status Enter() {
    if (++depth_ > kMaxDepth) return TooDeep();
    return util::Ok();
  }

  util::Result<YaraExpr> Expr() { return Or(); }

  // Parses "a or b and c" as or(a, and(b, c)): each operand is a whole And, so "and" binds
  // tighter. Repeated "or" is gathered into one node by Combine.
  util::Result<YaraExpr> Or() {
    TAVRIN_YARA_TRY(l, And());
    for (;;) {
      TAVRIN_YARA_TRY(op, AcceptKw("or"));
      if (!*op) return l;
      TAVRIN_YARA_TRY(r, And());
      TAVRIN_YARA_TRY(made, Combine("or", std::move(*l), std::move(*r)));
      *l = std::move(*made);
    }
  }

  util::Result<YaraExpr> And() {
    TAVRIN_YARA_TRY(l, Not());
    for (;;) {
      TAVRIN_YARA_TRY(op, AcceptKw("and"));
      if (!*op) return l;
      TAVRIN_YARA_TRY(r, Not());
      TAVRIN_YARA_TRY(made, Combine("and", std::move(*l), std::move(*r)));
      *l = std::move(*made);
    }
  }

  // The operand is another Not, which goes on to Equality, so "not a == b" negates the comparison,
  // while "not a and b" negates only a. One pair of parentheses passes through both Not and Unary
  // and so uses two of the 128 levels, which allows 63 nested pairs around a plain operand.
  util::Result<YaraExpr> Not() {
    if (auto st = Enter(); !st) return std::unexpected(st.error());
    DepthGuard g{depth_};
    TAVRIN_YARA_TRY(t, Peek());
    if (IsKw(*t, "not") || IsKw(*t, "defined")) {
      std::string op = Take().value;
      TAVRIN_YARA_TRY(e, Not());
      return Make(Kind::Operator, op, Kids(std::move(*e)));
    }
    return Equality();
  }

  // Comparisons and the text operators share one level and group to the left. Each makes a new
  // node of two operands through Make, not Combine, so "a == b == c" becomes (a == b) == c.
  util::Result<YaraExpr> Equality() {
    static constexpr std::array kOps = {"contains", "icontains", "startswith", "istartswith",
                                        "endswith", "iendswith", "iequals"};
    TAVRIN_YARA_TRY(l, Relational());
    for (;;) {
      TAVRIN_YARA_TRY(t, Peek());
      bool op = IsP(*t, "==") || IsP(*t, "!=");
      for (std::string_view k : kOps) op = op || IsKw(*t, k);
      // The right side must be a literal regular expression. Its slash is seen as a punctuation
      // token, and then the lexer reads again from that offset, with the buffer emptied first as
      // for string definitions.
      if (IsKw(*t, "matches")) {
        size_t at = Take().end;
        TAVRIN_YARA_TRY(next, Peek());
        if (!IsP(*next, "/")) return Unexpected(*next, "a regular expression");
        at = next->begin;
        la_.clear();
        TAVRIN_YARA_TRY(re, lex_.RegexpAt(at));
        TAVRIN_YARA_TRY(made, Make(Kind::Operator, "matches", Kids(std::move(*l), Leaf(Kind::Regexp, std::move(*re)))));
        *l = std::move(*made);
        continue;
      }
      if (!op) return l;
      std::string name = Take().value;
      TAVRIN_YARA_TRY(r, Relational());
      TAVRIN_YARA_TRY(made, Make(Kind::Operator, name, Kids(std::move(*l), std::move(*r))));
      *l = std::move(*made);
    }
  }

  // One level of left-associative binary operators.
  template <size_t N>
  util::Result<YaraExpr> Binary(const std::array<const char*, N>& ops, util::Result<YaraExpr> (Parser::*next)()) {
    // Operands come from the next tighter level. For "1 + 2 * 3", Additive gets 1, sees "+", and
    // asks Multiplicative, which returns 2 * 3 as one operand. A run of the same operator, such as
    // "a - b - c", ends up as one node whose children are to be read from left to right.
    TAVRIN_YARA_TRY(l, (this->*next)());
    for (;;) {
      TAVRIN_YARA_TRY(t, Peek());
      bool hit = false;
      for (std::string_view o : ops) hit = hit || IsP(*t, o);
      if (!hit) return l;
      std::string op = Take().value;
      TAVRIN_YARA_TRY(r, (this->*next)());
      TAVRIN_YARA_TRY(made, Combine(op, std::move(*l), std::move(*r)));
      *l = std::move(*made);
    }
  }

  // From here down to Multiplicative each level binds tighter than the one before. Unlike in C,
  // the bit operators bind tighter than comparisons: "a & 1 == 1" means (a & 1) == 1.
  util::Result<YaraExpr> Relational() { return Binary(std::array{"<", "<=", ">", ">="}, &Parser::BitOr); }
  util::Result<YaraExpr> BitOr() { return Binary(std::array{"|"}, &Parser::BitXor); }
  util::Result<YaraExpr> BitXor() { return Binary(std::array{"^"}, &Parser::BitAnd); }
  util::Result<YaraExpr> BitAnd() { return Binary(std::array{"&"}, &Parser::Shift); }
  util::Result<YaraExpr> Shift() { return Binary(std::array{"<<", ">>"}, &Parser::Additive); }
  util::Result<YaraExpr> Additive() { return Binary(std::array{"+", "-"}, &Parser::Multiplicative); }
  util::Result<YaraExpr> Multiplicative() { return Binary(std::array{"*", "\\", "%"}, &Parser::Unary); }

  util::Result<YaraExpr> Unary() {
    if (auto st = Enter(); !st) return std::unexpected(st.error());
    DepthGuard g{depth_};
    TAVRIN_YARA_TRY(t, Peek());
    if (IsP(*t, "-") || IsP(*t, "~")) {
      std::string op = Take().value;
      // Recursing into Unary, not Multiplicative, makes the sign cover only the next operand: "-a
      // * b" is (-a) * b.
      TAVRIN_YARA_TRY(e, Unary());
      return Make(Kind::Operator, op, Kids(std::move(*e)));
    }
    TAVRIN_YARA_TRY(p, Primary());
    // Anything that can count can quantify: "2 of them", "(n) of ($a*)".
    TAVRIN_YARA_TRY(of, AcceptKw("of"));
    if (*of) return Of(std::move(*p));
    return p;
  }

  util::Result<YaraExpr> Primary() {
    TAVRIN_YARA_TRY(t, Peek());
    switch (t->kind) {
      case Tok::Number: {
        Token n = Take();
        // A "%" after a number is either a percentage or a remainder, and only the token after it
        // decides. "50% of them" becomes a Percent node, with "of" left for Unary; in "7 % 2" the
        // "%" stays in the buffer for Multiplicative.
        TAVRIN_YARA_TRY(pct, Peek());
        if (IsP(*pct, "%")) {
          TAVRIN_YARA_TRY(after, Peek(1));
          if (IsKw(*after, "of")) {
            Take();
            return Make(Kind::Percent, {}, {Leaf(Kind::Number, n.value)});
          }
        }
        return Leaf(Kind::Number, n.value);
      }
      case Tok::Text: return Leaf(Kind::Text, Take().value);
      case Tok::StrId: {
        Token s = Take();
        // A wildcard stands for several strings and has a meaning only inside a set, which OfSet
        // reads by itself.
        if (s.value.back() == '*') return Unexpected(s, "a string identifier");
        YaraExpr e = Leaf(Kind::StringRef, s.value);
        TAVRIN_YARA_TRY(at, AcceptKw("at"));
        if (*at) {
          TAVRIN_YARA_TRY(off, Unary());
          // The offset is wrapped in an "at" operator with one child, so that a reader of the tree
          // can tell it from the Range child that "in" adds.
          TAVRIN_YARA_TRY(child, Make(Kind::Operator, "at", Kids(std::move(*off))));
          TAVRIN_YARA_ADD(e, std::move(*child));
          return e;
        }
        TAVRIN_YARA_TRY(in, AcceptKw("in"));
        if (*in) {
          TAVRIN_YARA_TRY(r, ParenRange());
          TAVRIN_YARA_ADD(e, std::move(*r));
        }
        return e;
      }
      case Tok::StrCount: {
        YaraExpr e = Leaf(Kind::StringRef, Take().value);
        TAVRIN_YARA_TRY(in, AcceptKw("in"));
        if (*in) {
          TAVRIN_YARA_TRY(r, ParenRange());
          TAVRIN_YARA_ADD(e, std::move(*r));
        }
        return e;
      }
      case Tok::StrOff:
      case Tok::StrLen: {
        // The sigil stays in the text, so "@a" and "!a" remain distinct under the same node kind.
        // An index, as in "@a[2]", becomes the only child; without one there is no child.
        YaraExpr e = Leaf(Kind::StringRef, Take().value);
        TAVRIN_YARA_TRY(open, AcceptP("["));
        if (*open) {
          TAVRIN_YARA_TRY(i, Expr());
          TAVRIN_YARA_TRY(close, ExpectP("]"));
          TAVRIN_YARA_ADD(e, std::move(*i));
        }
        return e;
      }
      case Tok::Ident: return IdentifierChain();
      case Tok::Keyword: {
        static constexpr std::array kValues = {"true", "false", "filesize", "entrypoint", "all", "any", "none"};
        if (IsKw(*t, "for")) return For();
        for (std::string_view v : kValues) {
          if (IsKw(*t, v)) {
            std::string kw = Take().value;
            // A quantifier word only stands before "of".
            if (kw == "all" || kw == "any" || kw == "none") {
              // Only looks at "of" and leaves it in the buffer, because Unary takes it and builds
              // the Of node.
              TAVRIN_YARA_TRY(of, Peek());
              if (!IsKw(*of, "of")) return Unexpected(*of, "\"of\"");
            }
            return Leaf(Kind::Keyword, kw);
          }
        }
        return Unexpected(*t, "an expression");
      }
      case Tok::Punct:
        if (IsP(*t, "(")) {
          // Parentheses leave no node of their own, so "(a or b) or c" is gathered into one node
          // of three operands.
          Take();
          TAVRIN_YARA_TRY(e, Expr());
          TAVRIN_YARA_TRY(close, ExpectP(")"));
          return e;
        }
        return Unexpected(*t, "an expression");
      case Tok::End: return Unexpected(*t, "an expression");
    }
    return Unexpected(*t, "an expression");
  }

  // name, then any of ".member", "[index]", "(arguments)".
  util::Result<YaraExpr> IdentifierChain() {
    // Builds outwards from the name: in "a.b[0]" the Index node is on top, over the Member "b",
    // over the Identifier "a". A member name must be an identifier, so a keyword after the dot is
    // refused.
    YaraExpr e = Leaf(Kind::Identifier, Take().value);
    for (;;) {
      TAVRIN_YARA_TRY(t, Peek());
      if (IsP(*t, ".")) {
        Take();
        TAVRIN_YARA_TRY(m, Expect(Tok::Ident, "a member name"));
        TAVRIN_YARA_TRY(made, Make(Kind::Member, m->value, Kids(std::move(e))));
        e = std::move(*made);
      } else if (IsP(*t, "[")) {
        Take();
        TAVRIN_YARA_TRY(i, Expr());
        TAVRIN_YARA_TRY(close, ExpectP("]"));
        TAVRIN_YARA_TRY(made, Make(Kind::Index, {}, Kids(std::move(e), std::move(*i))));
        e = std::move(*made);
      } else if (IsP(*t, "(")) {
        Take();
        // The called expression is the first child and the arguments follow in order, so a call
        // without arguments has exactly one child.
        TAVRIN_YARA_TRY(call_made, Make(Kind::Call, {}, Kids(std::move(e))));
        YaraExpr call = std::move(*call_made);
        TAVRIN_YARA_TRY(empty, AcceptP(")"));
        if (!*empty) {
          for (;;) {
            TAVRIN_YARA_TRY(a, Expr());
            TAVRIN_YARA_ADD(call, std::move(*a));
            TAVRIN_YARA_TRY(comma, AcceptP(","));
            if (*comma) continue;
            TAVRIN_YARA_TRY(close, ExpectP(")"));
            break;
          }
        }
        e = std::move(call);
      } else {
        return e;
      }
    }
  }

  // "(" low ".." high ")".
  util::Result<YaraExpr> ParenRange() {
    TAVRIN_YARA_TRY(open, ExpectP("("));
    // The bounds are read as sums, so "(filesize - 100..filesize)" needs no inner parentheses. The
    // lexer stops a number in front of "..", so "0..100" arrives as three tokens.
    TAVRIN_YARA_TRY(lo, Additive());
    TAVRIN_YARA_TRY(dots, ExpectP(".."));
    TAVRIN_YARA_TRY(hi, Additive());
    TAVRIN_YARA_TRY(close, ExpectP(")"));
    return Make(Kind::Range, {}, Kids(std::move(*lo), std::move(*hi)));
  }

  // After "<quantifier> of": a string set or a rule set, then "in (range)"
  // or "at offset" for string sets.
  util::Result<YaraExpr> Of(YaraExpr quantifier) {
    TAVRIN_YARA_TRY(set, OfSet());
    // The children are quantifier, set and, when a place is given, a third: a Range for "in" or a
    // one-child "at" operator.
    TAVRIN_YARA_TRY(e_made, Make(Kind::Of, {}, Kids(std::move(quantifier), std::move(*set))));
    YaraExpr e = std::move(*e_made);
    TAVRIN_YARA_TRY(in, AcceptKw("in"));
    if (*in) {
      TAVRIN_YARA_TRY(r, ParenRange());
      TAVRIN_YARA_ADD(e, std::move(*r));
      return e;
    }
    TAVRIN_YARA_TRY(at, AcceptKw("at"));
    if (*at) {
      TAVRIN_YARA_TRY(off, Unary());
      TAVRIN_YARA_TRY(child, Make(Kind::Operator, "at", Kids(std::move(*off))));
      TAVRIN_YARA_ADD(e, std::move(*child));
    }
    return e;
  }

  // "them", or "(" members ")": string identifiers ($a, $a*, $*) or rule
  // names, which may carry "*" at either end as wildcards.
  util::Result<YaraExpr> OfSet() {
    TAVRIN_YARA_TRY(them, AcceptKw("them"));
    if (*them) return Leaf(Kind::Keyword, "them");
    TAVRIN_YARA_TRY(open, ExpectP("("));
    YaraExpr set = Leaf(Kind::Set);
    for (;;) {
      TAVRIN_YARA_TRY(t, Peek());
      if (t->kind == Tok::StrId) {
        TAVRIN_YARA_ADD(set, Leaf(Kind::StringRef, Take().value));
      } else if (t->kind == Tok::Ident || IsP(*t, "*")) {
        std::string name;
        size_t end = t->begin;
        if (IsP(*t, "*")) {
          end = Take().end;
          name = "*";
          TAVRIN_YARA_TRY(id, Peek());
          // The star must touch the name. Offsets are compared because the tokens no longer show
          // spaces: "*foo" is a wildcard, "* foo" an error.
          if (id->kind != Tok::Ident || id->begin != end) return Unexpected(*id, "a rule name");
        }
        Token id = Take();
        name += id.value;
        TAVRIN_YARA_TRY(star, Peek());
        // The same rule at the other end. A star that stands apart is left in the buffer and then
        // fails the check for a comma or closing parenthesis.
        if (IsP(*star, "*") && star->begin == id.end) {
          Take();
          name += "*";
        }
        TAVRIN_YARA_ADD(set, Leaf(Kind::Identifier, std::move(name)));
      } else {
        return Unexpected(*t, "a string identifier or a rule name");
      }
      TAVRIN_YARA_TRY(comma, AcceptP(","));
      if (*comma) continue;
      TAVRIN_YARA_TRY(close, ExpectP(")"));
      return set;
    }
  }

  // "for" quantifier (variables "in" iterator | "of" string set) ":" "(" body ")".
  util::Result<YaraExpr> For() {
    Take();
    YaraExpr q;
    TAVRIN_YARA_TRY(t, Peek());
    // Handled here and not in Primary, which insists on "of" after these words; in "for any i in
    // ..." a variable follows instead.
    if (IsKw(*t, "all") || IsKw(*t, "any") || IsKw(*t, "none")) {
      q = Leaf(Kind::Keyword, Take().value);
    } else {
      // Primary stops before "of". Going through Unary would read "2 of them" as a complete
      // expression and leave nothing for the loop.
      TAVRIN_YARA_TRY(p, Primary());
      q = std::move(*p);
    }
    TAVRIN_YARA_TRY(of, AcceptKw("of"));
    YaraExpr e;
    if (*of) {
      TAVRIN_YARA_TRY(set, OfSet());
      TAVRIN_YARA_TRY(made, Make(Kind::ForOf, {}, Kids(std::move(q), std::move(*set))));
      e = std::move(*made);
    } else {
      // A ForIn node holds quantifier, iterator and body as children, with the variable names in
      // Vars. ForOf has the string set in the iterator's place and no variables.
      TAVRIN_YARA_TRY(made, Make(Kind::ForIn, {}, Kids(std::move(q))));
      e = std::move(*made);
      for (;;) {
        TAVRIN_YARA_TRY(v, Expect(Tok::Ident, "a loop variable"));
        e.Vars.push_back(v->value);
        TAVRIN_YARA_TRY(comma, AcceptP(","));
        if (!*comma) break;
      }
      TAVRIN_YARA_TRY(in, ExpectKw("in"));
      TAVRIN_YARA_TRY(it, Iterator());
      TAVRIN_YARA_ADD(e, std::move(*it));
    }
    TAVRIN_YARA_TRY(colon, ExpectP(":"));
    TAVRIN_YARA_TRY(open, ExpectP("("));
    TAVRIN_YARA_TRY(body, Expr());
    TAVRIN_YARA_TRY(close, ExpectP(")"));
    TAVRIN_YARA_ADD(e, std::move(*body));
    return e;
  }

  // An identifier (an array or dictionary of a module), "(" low ".." high
  // ")" or "(" expression, ... ")".
  util::Result<YaraExpr> Iterator() {
    TAVRIN_YARA_TRY(t, Peek());
    if (t->kind == Tok::Ident) return IdentifierChain();
    TAVRIN_YARA_TRY(open, ExpectP("("));
    // The first expression is read before the form is known: ".." after it makes a Range, as in
    // "(1..3)", and anything else a Set, as in "(1, 2, 3)". A single value, "(5)", is a Set of
    // one.
    TAVRIN_YARA_TRY(first, Expr());
    TAVRIN_YARA_TRY(dots, AcceptP(".."));
    if (*dots) {
      TAVRIN_YARA_TRY(hi, Expr());
      TAVRIN_YARA_TRY(close, ExpectP(")"));
      return Make(Kind::Range, {}, Kids(std::move(*first), std::move(*hi)));
    }
    TAVRIN_YARA_TRY(set_made, Make(Kind::Set, {}, {}));
    YaraExpr set = std::move(*set_made);
    TAVRIN_YARA_ADD(set, std::move(*first));
    for (;;) {
      TAVRIN_YARA_TRY(comma, AcceptP(","));
      if (!*comma) break;
      TAVRIN_YARA_TRY(next, Expr());
      TAVRIN_YARA_ADD(set, std::move(*next));
    }
    TAVRIN_YARA_TRY(close, ExpectP(")"));
    return set;
  }

#undef TAVRIN_YARA_TRY
#undef TAVRIN_YARA_ADD

  // Stands after the last token in la_, not after the last one taken. Restarting it at an offset
  // is therefore only correct together with clearing la_.
  Lexer lex_;
  std::vector<Token> la_;
  int depth_ = 0;
};

}  // namespace yara_detail

// The lexer works on a view and does not copy the text, so the caller's buffer must stay alive and
// unchanged until this returns.
util::Result<YaraRuleSet> ParseYara(std::string_view text) { return yara_detail::Parser(text).File(); }

}  // namespace tavrin::domain
