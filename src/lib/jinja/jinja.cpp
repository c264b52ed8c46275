// The template is read in two steps: a lexer cuts the text into text runs and
// tag tokens (comments and the whitespace controls are dealt with there), and
// a recursive-descent parser builds a small tree that Render walks. Every
// recursion of the parser counts against Limits::max_depth, and chains that
// need no recursion (a.b.c, x|f|g, a or b or c) are kept flat, so the walk
// over the tree is as deep as the template's real nesting and no deeper.
#include "lib/jinja/jinja.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/utf8.h"
#include "lib/vxjson/numparse.h"
#include "lib/vxjson/value.h"

namespace tavrin::jinja {

using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

// ---- tokens -----------------------------------------------------------------

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

// One entry of the flat list the parser reads. Tokens that open or close a tag have an empty text,
// since their kind says it all, while a String token holds the value after its escapes are
// decoded. The line is where the token starts, and the parser's error messages take it from here.
struct Token {
  Tok kind;
  std::string text;  // the text run, name, operator, decoded string or number text
  int line;
};

std::string Quoted(std::string_view s) {
  // A found token in a message: long texts cut, so an error stays one line.
  constexpr size_t kMax = 40;
  if (s.size() > kMax) return util::Sprintf("%q...", std::string(s.substr(0, kMax)));
  return util::Sprintf("%q", std::string(s));
}

std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::Text: return "text";
    case Tok::VarBegin: return "'{{'";
    case Tok::VarEnd: return "'}}'";
    case Tok::BlockBegin: return "'{%'";
    case Tok::BlockEnd: return "'%}'";
    case Tok::Name: return util::Sprintf("'%s'", t.text);
    case Tok::String: return util::Sprintf("the string %s", Quoted(t.text));
    case Tok::Int:
    case Tok::Float: return util::Sprintf("the number %s", t.text);
    case Tok::Op: return util::Sprintf("'%s'", t.text);
    case Tok::Eof: return "the end of the template";
  }
  return "?";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

util::Error LineError(int line, std::string_view what) { return util::Error(util::Sprintf("line %d: %s", line, what)); }

// Cuts the source into tokens in one pass. Run alternates between text, up to the next opener, and
// a tag, which Tag or Comment reads to its closer. strip_next_ carries a "-" before a closer over
// to the text that follows. The result ends with one Eof token, which the parser relies on for its
// lookahead. The tokens own their strings, so the source is not needed after Run.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  util::Result<std::vector<Token>> Run() {
    while (pos_ < src_.size()) {
      size_t open = FindOpen(pos_);
      if (open > pos_) Emit(Tok::Text, std::string(src_.substr(pos_, open - pos_)), line_);
      Advance(open);
      if (pos_ >= src_.size()) break;
      // FindOpen only stops at a brace that has the second character of an opener behind it, so
      // reading pos_ + 1 stays inside the source.
      char kind = src_[pos_ + 1];
      int start_line = line_;
      // A "-" right after the opener is a whitespace control, not a minus sign: "{{-5}}" strips
      // the text before it and prints 5, while "{{ -5}}" prints -5.
      bool strip_before = pos_ + 2 < src_.size() && src_[pos_ + 2] == '-';
      if (strip_before) StripLastText();
      Advance(pos_ + (strip_before ? 3 : 2));
      if (kind == '#') {
        if (auto s = Comment(start_line); !s) return std::unexpected(s.error());
        continue;
      }
      Emit(kind == '{' ? Tok::VarBegin : Tok::BlockBegin, "", start_line);
      if (auto s = Tag(kind == '{', start_line); !s) return std::unexpected(s.error());
    }
    Emit(Tok::Eof, "", line_);
    return std::move(out_);
  }

 private:
  // The next "{{", "{%" or "{#" from `from`, or the end.
  size_t FindOpen(size_t from) const {
    for (size_t i = src_.find('{', from); i != std::string_view::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  // The only place that moves pos_, so that line_ counts each newline passed, those inside tags,
  // strings and comments included. A target past the end stops at the end.
  void Advance(size_t to) {
    for (; pos_ < to && pos_ < src_.size(); ++pos_)
      if (src_[pos_] == '\n') ++line_;
  }

  void Emit(Tok kind, std::string text, int line) {
    // The strip applies to the very next token only. If that is a tag, as in "{{ a -}}{{ b }} c",
    // the flag is dropped and the space before "c" stays.
    if (kind == Tok::Text && strip_next_) {
      size_t i = 0;
      while (i < text.size() && IsSpace(text[i])) ++i;
      text.erase(0, i);
    }
    strip_next_ = false;
    if (kind == Tok::Text && text.empty()) return;
    out_.push_back(Token{kind, std::move(text), line});
  }

  // Takes back whitespace already emitted, for a "-" behind an opener. It looks at the last token
  // only and leaves it alone if it is not text.
  void StripLastText() {
    if (out_.empty() || out_.back().kind != Tok::Text) return;
    std::string& t = out_.back().text;
    while (!t.empty() && IsSpace(t.back())) t.pop_back();
    if (t.empty()) out_.pop_back();
  }

  // After "{#": up to and past "#}".
  util::Status Comment(int start_line) {
    size_t end = src_.find("#}", pos_);
    if (end == std::string_view::npos) return std::unexpected(LineError(start_line, "'{#' is never closed by '#}'"));
    // The test end > pos_ keeps the "-" of "{#-#}" from counting twice: Run has already taken it
    // for the side before, so nothing is stripped after the comment.
    bool strip_after = end > pos_ && src_[end - 1] == '-';
    Advance(end + 2);
    strip_next_ = strip_after;
    return util::Ok();
  }

  // After "{{" or "{%": the expression tokens and the closing token.
  util::Status Tag(bool var, int start_line) {
    const std::string_view close = var ? "}}" : "%}";
    while (true) {
      while (pos_ < src_.size() && IsSpace(src_[pos_])) Advance(pos_ + 1);
      if (pos_ >= src_.size())
        return std::unexpected(LineError(start_line, util::Sprintf("'%s' is never closed by '%s'", var ? "{{" : "{%", close)));
      std::string_view rest = src_.substr(pos_);
      // The closer is looked for before operators, so "%}" is not read as a "%" sign. A "-"
      // belongs to the closer only when the closer follows at once: in "{{ a - }}" it is an
      // operator token. Text inside quotes does not get here, because String consumes it whole, so
      // "{{ '}}' }}" prints two braces.
      if (rest.starts_with(close) || (rest.starts_with('-') && rest.substr(1).starts_with(close))) {
        bool strip_after = rest.front() == '-';
        Emit(var ? Tok::VarEnd : Tok::BlockEnd, "", line_);
        Advance(pos_ + close.size() + (strip_after ? 1 : 0));
        strip_next_ = strip_after;
        return util::Ok();
      }
      char c = rest.front();
      if (IsNameStart(c)) {
        size_t n = 1;
        while (n < rest.size() && (IsNameStart(rest[n]) || IsDigit(rest[n]))) ++n;
        Emit(Tok::Name, std::string(rest.substr(0, n)), line_);
        Advance(pos_ + n);
      } else if (IsDigit(c)) {
        Number(rest);
      } else if (c == '"' || c == '\'') {
        if (auto s = String(rest); !s) return s;
      } else {
        size_t n = rest.starts_with("==") || rest.starts_with("!=") ? 2 : 1;
        // A byte of a UTF-8 sequence is shown whole in the message.
        if (static_cast<unsigned char>(c) >= 0x80) n = util::DecodeRune(rest, 0).len;
        Emit(Tok::Op, std::string(rest.substr(0, n)), line_);
        Advance(pos_ + n);
      }
    }
  }

  // Reads the longest number at the front of rest. A "." or an exponent counts only when a digit
  // follows, so "1.5e3" is one Float, while "2.x" gives Int 2, the operator "." and the name x,
  // and "2e" gives Int 2 and the name e. A minus sign is not part of the token; Primary puts it
  // on.
  void Number(std::string_view rest) {
    size_t n = 0;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    bool is_float = false;
    if (n + 1 < rest.size() && rest[n] == '.' && IsDigit(rest[n + 1])) {
      is_float = true;
      for (++n; n < rest.size() && IsDigit(rest[n]); ++n) {
      }
    }
    if (n < rest.size() && (rest[n] == 'e' || rest[n] == 'E')) {
      size_t m = n + 1;
      if (m < rest.size() && (rest[m] == '+' || rest[m] == '-')) ++m;
      if (m < rest.size() && IsDigit(rest[m])) {
        is_float = true;
        for (n = m; n < rest.size() && IsDigit(rest[n]); ++n) {
        }
      }
    }
    Emit(is_float ? Tok::Float : Tok::Int, std::string(rest.substr(0, n)), line_);
    Advance(pos_ + n);
  }

  // Decodes the string at the front of rest, whose first character is its quote. The other kind of
  // quote stands for itself inside it. Line breaks are allowed, so a missing closing quote shows
  // only at the end of the source and is reported on the line where the string starts.
  util::Status String(std::string_view rest) {
    char quote = rest.front();
    std::string value;
    int line = line_;
    for (size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == quote) {
        Emit(Tok::String, std::move(value), line);
        Advance(pos_ + i + 1);
        return util::Ok();
      }
      if (c == '\\' && i + 1 < rest.size()) {
        char e = rest[++i];
        switch (e) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          case '\\':
          case '\'':
          case '"': value += e; break;
          default:
            // An unknown escape keeps its backslash, as in Python: "\d" stays two characters.
            value += '\\';
            value += e;
        }
        continue;
      }
      value += c;
    }
    return std::unexpected(LineError(line, "a string is never closed"));
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  bool strip_next_ = false;
  std::vector<Token> out_;
};

}  // namespace

// ---- the tree ---------------------------------------------------------------

// Named rather than anonymous: Template::Impl holds the tree.
namespace tree {


enum class Filter { Default, Lower, Upper, Trim, Replace, Join };

struct Expr;

// One filter with its arguments in the order of the parser's table. Their number is fixed per
// filter, whatever the template wrote: x|replace("a", "b") has three args, the third being the
// literal -1.
struct FilterCall {
  Filter filter;
  int line;
  std::vector<Expr> args;  // positional, keywords put in their place
};

// One node of an expression; kind tells which of the fields mean something. The operands of a
// chain lie side by side in kids: a.b[0] is one Get with the kids Name a, Literal "b" and Literal
// 0, not two nested ones. In a Compare, equal has one entry fewer than kids.
struct Expr {
  enum class Kind { Literal, Name, Get, Filtered, Not, And, Or, Compare, Defined };
  Kind kind = Kind::Literal;
  int line = 0;
  JSONValue value;              // Literal
  std::string name;             // Name
  std::vector<Expr> kids;       // Get: base then subscripts; Filtered: base; Not, Defined: operand;
                                // And, Or, Compare: operands
  std::vector<FilterCall> filters;  // Filtered
  std::vector<bool> equal;      // Compare: per operator, == (true) or != (false)
  bool negate = false;          // Defined: "is not defined"
};

struct Node;

struct Branch {
  Expr cond;
  std::vector<Node> body;
};

// A piece of the template body. For shares text and expr with the other kinds: {% for x in xs %}
// keeps "x" in text and xs in expr.
struct Node {
  enum class Kind { Text, Output, If, For };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;  // Text; For: the loop variable
  Expr expr;         // Output; For: what is looped over
  std::vector<Branch> branches;  // If
  std::vector<Node> body;        // For
  std::vector<Node> otherwise;   // If: else; For: else (nothing looped over)
};

}  // namespace tree

using tree::Branch;
using tree::Expr;
using tree::Filter;
using tree::FilterCall;
using tree::Node;

namespace {

// ---- the parser -------------------------------------------------------------

constexpr std::string_view kNotSupportedTags[] = {"include", "import", "from",   "extends", "block",
                                                   "macro",   "call",   "set",    "filter",  "raw",
                                                   "with",    "autoescape", "do", "break", "continue"};

// Builds the tree by recursive descent over the token list. Nodes reads a body and hands blocks to
// If and For, which call Nodes again for their own bodies. Expressions descend from the loosest
// binding to the tightest: Expression, Not, Compare, Filtered, Postfix, Primary, so "not a ==
// b|lower" means not (a == (b|lower)). On success a parsing function leaves pos_ on the first
// token it did not use; the first error ends the parse.
class Parser {
 public:
  Parser(std::vector<Token> toks, const Limits& limits) : toks_(std::move(toks)), limits_(limits) {}

  util::Result<std::vector<Node>> Run() {
    std::string end;
    return Nodes({}, end, 0, "");
  }

 private:
  // Looking past the end gives the last token, Eof, so lookahead needs no bounds check. The list
  // must not be empty, which the lexer ensures.
  const Token& Peek(size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
  // Stays on Eof once it is there. The reference remains valid after further calls, since toks_
  // does not change during the parse.
  const Token& Next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool IsOp(std::string_view op, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.kind == Tok::Op && t.text == op;
  }
  bool IsName(std::string_view name, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.kind == Tok::Name && t.text == name;
  }

  util::Error Unexpected(std::string_view expected) const {
    return LineError(Peek().line, util::Sprintf("expected %s, found %s", expected, Describe(Peek())));
  }

  util::Status Expect(Tok kind, std::string_view what) {
    if (Peek().kind != kind) return std::unexpected(Unexpected(what));
    Next();
    return util::Ok();
  }
  util::Status ExpectOp(std::string_view op) {
    if (!IsOp(op)) return std::unexpected(Unexpected(util::Sprintf("'%s'", op)));
    Next();
    return util::Ok();
  }

  // Nodes up to a block tag named in `ends` (its name goes to `end`, the
  // parser stands after the name), or up to the end of the template when
  // `ends` is empty. `opener` names the block being read, for messages.
  util::Result<std::vector<Node>> Nodes(std::initializer_list<std::string_view> ends, std::string& end, int depth,
                                        std::string_view opener, int opener_line = 0) {
    std::vector<Node> nodes;
    while (true) {
      const Token& t = Peek();
      if (t.kind == Tok::Eof) {
        if (ends.size() == 0) return nodes;
        return std::unexpected(LineError(
            opener_line, util::Sprintf("'%s' is never closed (no {%% end%s %%})", opener, opener)));
      }
      if (t.kind == Tok::Text) {
        nodes.push_back(Node{.kind = Node::Kind::Text, .line = t.line, .text = t.text});
        Next();
        continue;
      }
      if (t.kind == Tok::VarBegin) {
        Node n{.kind = Node::Kind::Output, .line = t.line};
        Next();
        auto e = Expression(0);
        if (!e) return std::unexpected(e.error());
        if (auto s = Expect(Tok::VarEnd, "'}}'"); !s) return std::unexpected(s.error());
        n.expr = std::move(*e);
        nodes.push_back(std::move(n));
        continue;
      }
      if (t.kind != Tok::BlockBegin) return std::unexpected(Unexpected("text, '{{' or '{%'"));
      Next();
      const Token& tag = Peek();
      if (tag.kind != Tok::Name) return std::unexpected(Unexpected("a tag name"));
      // The end names are tried first, so that "else" ends an "if" body here instead of reaching
      // the error for misplaced tags below. The closing "%}" is left to the caller, as a condition
      // still follows after "elif".
      for (std::string_view e : ends) {
        if (tag.text == e) {
          end = tag.text;
          Next();
          return nodes;
        }
      }
      if (tag.text == "if" || tag.text == "for") {
        // Top-level blocks are at depth 1: with max_depth 2, an "if" within a "for" passes and a
        // third level is refused.
        if (depth + 1 > limits_.max_depth)
          return std::unexpected(
              LineError(tag.line, util::Sprintf("blocks are nested more than %d deep", limits_.max_depth)));
        auto n = tag.text == "if" ? If(depth + 1) : For(depth + 1);
        if (!n) return std::unexpected(n.error());
        nodes.push_back(std::move(*n));
        continue;
      }
      if (tag.text == "elif" || tag.text == "else" || tag.text == "endif" || tag.text == "endfor") {
        if (opener.empty())
          return std::unexpected(LineError(tag.line, util::Sprintf("'%s' outside of any block", tag.text)));
        return std::unexpected(LineError(
            tag.line, util::Sprintf("unexpected '%s' in the '%s' of line %d", tag.text, opener, opener_line)));
      }
      for (std::string_view u : kNotSupportedTags)
        if (tag.text == u)
          return std::unexpected(LineError(tag.line, util::Sprintf("the tag '%s' is not supported", tag.text)));
      return std::unexpected(LineError(
          tag.line, util::Sprintf("unknown tag '%s' (the tags are if, elif, else, endif, for, endfor)", tag.text)));
    }
  }

  // Each turn of the loop reads one condition and its body; after "elif" the parser already stands
  // at the next condition, so the loop just goes around. "else" reads one more body, which only
  // "endif" can end, so an "elif" after it is an error.
  util::Result<Node> If(int depth) {
    Node n{.kind = Node::Kind::If, .line = Peek().line};
    Next();  // "if"
    while (true) {
      auto cond = Expression(0);
      if (!cond) return std::unexpected(cond.error());
      if (auto s = Expect(Tok::BlockEnd, "'%}'"); !s) return std::unexpected(s.error());
      std::string end;
      auto body = Nodes({"elif", "else", "endif"}, end, depth, "if", n.line);
      if (!body) return std::unexpected(body.error());
      n.branches.push_back(Branch{std::move(*cond), std::move(*body)});
      if (end == "elif") continue;
      if (end == "else") {
        if (auto s = Expect(Tok::BlockEnd, "'%}'"); !s) return std::unexpected(s.error());
        auto rest = Nodes({"endif"}, end, depth, "if", n.line);
        if (!rest) return std::unexpected(rest.error());
        n.otherwise = std::move(*rest);
      }
      if (auto s = Expect(Tok::BlockEnd, "'%}'"); !s) return std::unexpected(s.error());
      return n;
    }
  }

  // Reads the loop header, the body and an optional "else" body. A keyword is refused as the loop
  // variable because the body could not read it: Primary takes "true" for a literal.
  util::Result<Node> For(int depth) {
    Node n{.kind = Node::Kind::For, .line = Peek().line};
    Next();  // "for"
    const Token& var = Peek();
    if (var.kind != Tok::Name || IsKeyword(var.text)) return std::unexpected(Unexpected("a loop variable name"));
    n.text = var.text;
    Next();
    if (IsOp(",")) return std::unexpected(LineError(Peek().line, "a loop takes one variable ('for x in list')"));
    if (!IsName("in")) return std::unexpected(Unexpected("'in'"));
    Next();
    auto what = Expression(0);
    if (!what) return std::unexpected(what.error());
    n.expr = std::move(*what);
    if (auto s = Expect(Tok::BlockEnd, "'%}'"); !s) return std::unexpected(s.error());
    std::string end;
    auto body = Nodes({"else", "endfor"}, end, depth, "for", n.line);
    if (!body) return std::unexpected(body.error());
    n.body = std::move(*body);
    if (end == "else") {
      if (auto s = Expect(Tok::BlockEnd, "'%}'"); !s) return std::unexpected(s.error());
      auto rest = Nodes({"endfor"}, end, depth, "for", n.line);
      if (!rest) return std::unexpected(rest.error());
      n.otherwise = std::move(*rest);
    }
    if (auto s = Expect(Tok::BlockEnd, "'%}'"); !s) return std::unexpected(s.error());
    return n;
  }

  static bool IsKeyword(std::string_view s) {
    return s == "and" || s == "or" || s == "not" || s == "is" || s == "in" || s == "if" || s == "else" ||
           s == "true" || s == "false" || s == "none" || s == "True" || s == "False" || s == "None";
  }

  util::Status Deeper(int depth) const {
    if (depth > limits_.max_depth)
      return std::unexpected(
          LineError(Peek().line, util::Sprintf("expressions are nested more than %d deep", limits_.max_depth)));
    return util::Ok();
  }

  // expression := and ("or" and)*
  util::Result<Expr> Expression(int depth) {
    // Parentheses, subscripts and filter arguments come back here with the current depth, so each
    // nesting adds one: with max_depth 2, "(x)" reaches 2 and passes, while "((x))" would reach 3.
    if (auto s = Deeper(depth + 1); !s) return std::unexpected(s.error());
    // "and" binds tighter than "or" because it is the operand of the "or" chain: a or b and c
    // becomes Or(a, And(b, c)).
    return Chain(depth + 1, "or", Expr::Kind::Or, [&](int d) { return Chain(d, "and", Expr::Kind::And, [&](int d2) {
                   return Not(d2);
                 }); });
  }

  // Reads operand (word operand)*. A single operand comes back as it is, without a wrapping node;
  // a or b or c becomes one node with three kids, so the length of a chain costs no depth.
  template <class Operand>
  util::Result<Expr> Chain(int depth, std::string_view word, Expr::Kind kind, Operand operand) {
    int line = Peek().line;
    auto first = operand(depth);
    if (!first || !IsName(word)) return first;
    Expr e{.kind = kind, .line = line};
    e.kids.push_back(std::move(*first));
    while (IsName(word)) {
      Next();
      auto more = operand(depth);
      if (!more) return more;
      e.kids.push_back(std::move(*more));
    }
    return e;
  }

  // not := "not" not | compare
  util::Result<Expr> Not(int depth) {
    if (!IsName("not")) return Compare(depth);
    int line = Next().line;
    if (auto s = Deeper(depth + 1); !s) return std::unexpected(s.error());
    auto operand = Not(depth + 1);
    if (!operand) return operand;
    Expr e{.kind = Expr::Kind::Not, .line = line};
    e.kids.push_back(std::move(*operand));
    return e;
  }

  // compare := filtered (("==" | "!=") filtered)*
  util::Result<Expr> Compare(int depth) {
    int line = Peek().line;
    auto first = Filtered(depth);
    if (!first) return first;
    if (!IsOp("==") && !IsOp("!=")) {
      static constexpr std::string_view kOthers[] = {"<", ">", "+", "-", "*", "/", "%", "~", "="};
      for (std::string_view o : kOthers)
        if (IsOp(o))
          return std::unexpected(LineError(Peek().line, util::Sprintf("the operator '%s' is not supported", o)));
      if (IsName("in"))
        return std::unexpected(LineError(Peek().line, "the operator 'in' is not supported outside of 'for'"));
      return first;
    }
    Expr e{.kind = Expr::Kind::Compare, .line = line};
    e.kids.push_back(std::move(*first));
    // The chain stays one node and is read as in Python: a == b != c gives equal = {true, false}
    // and means a == b and b != c.
    while (IsOp("==") || IsOp("!=")) {
      e.equal.push_back(Next().text == "==");
      auto more = Filtered(depth);
      if (!more) return more;
      e.kids.push_back(std::move(*more));
    }
    return e;
  }

  // filtered := postfix ("|" filter | "is" ["not"] "defined")*
  util::Result<Expr> Filtered(int depth) {
    auto base = Postfix(depth);
    if (!base) return base;
    Expr e = std::move(*base);
    while (true) {
      if (IsOp("|")) {
        Next();
        auto call = Call(depth);
        if (!call) return std::unexpected(call.error());
        // Filters after one another share one node, so a|f|g is a Filtered with the base a and two
        // calls, which run from left to right.
        if (e.kind != Expr::Kind::Filtered) {
          Expr f{.kind = Expr::Kind::Filtered, .line = e.line};
          f.kids.push_back(std::move(e));
          e = std::move(f);
        }
        e.filters.push_back(std::move(*call));
      } else if (IsName("is")) {
        int line = Next().line;
        bool negate = false;
        if (IsName("not")) {
          Next();
          negate = true;
        }
        if (Peek().kind != Tok::Name) return std::unexpected(Unexpected("a test name"));
        if (Peek().text != "defined" && Peek().text != "undefined")
          return std::unexpected(LineError(
              Peek().line, util::Sprintf("the test '%s' is not supported (only 'defined')", Peek().text)));
        // "is not undefined" flips twice and ends as a plain "defined" test.
        if (Next().text == "undefined") negate = !negate;
        Expr t{.kind = Expr::Kind::Defined, .line = line, .negate = negate};
        t.kids.push_back(std::move(e));
        e = std::move(t);
      } else {
        return e;
      }
    }
  }

  // Reads a filter name and its arguments, with the parser standing after "|". Arguments are
  // gathered into one slot for each parameter, by position or by keyword, and the gaps are closed
  // at the end. The parentheses may be left out: x|trim is the same as x|trim().
  util::Result<FilterCall> Call(int depth) {
    const Token& name = Peek();
    if (name.kind != Tok::Name) return std::unexpected(Unexpected("a filter name"));
    // Arguments below min are required and those from min up to max have defaults, so defaults
    // holds max - min entries and keywords holds max. A new filter must keep to this, as both
    // lists are indexed by slot below.
    struct Spec {
      std::string_view name;
      Filter filter;
      size_t min, max;
      std::vector<std::string_view> keywords;  // the argument names in order
      std::vector<JSONValue> defaults;         // of the arguments from `min` on
    };
    static const Spec kSpecs[] = {
        {"default", Filter::Default, 0, 2, {"default_value", "boolean"}, {JSONValue(""), JSONValue(false)}},
        {"d", Filter::Default, 0, 2, {"default_value", "boolean"}, {JSONValue(""), JSONValue(false)}},
        {"lower", Filter::Lower, 0, 0, {}, {}},
        {"upper", Filter::Upper, 0, 0, {}, {}},
        {"trim", Filter::Trim, 0, 1, {"chars"}, {JSONValue(nullptr)}},
        {"replace", Filter::Replace, 2, 3, {"old", "new", "count"}, {JSONValue(int64_t{-1})}},
        {"join", Filter::Join, 0, 1, {"d"}, {JSONValue("")}},
    };
    const Spec* spec = nullptr;
    for (const Spec& s : kSpecs)
      if (s.name == name.text) spec = &s;
    if (!spec)
      return std::unexpected(LineError(
          name.line,
          util::Sprintf("unknown filter '%s' (the filters are default, lower, upper, trim, replace, join)", name.text)));
    FilterCall call{.filter = spec->filter, .line = name.line};
    Next();
    std::vector<std::optional<Expr>> args(spec->max);
    size_t positional = 0;
    if (IsOp("(")) {
      Next();
      bool keywords = false;
      while (!IsOp(")")) {
        size_t slot;
        if (Peek().kind == Tok::Name && IsOp("=", 1)) {
          std::string_view kw = Peek().text;
          slot = spec->max;
          for (size_t i = 0; i < spec->keywords.size(); ++i)
            if (spec->keywords[i] == kw) slot = i;
          if (slot == spec->max)
            return std::unexpected(LineError(
                Peek().line, util::Sprintf("the filter '%s' has no argument '%s'", spec->name, std::string(kw))));
          // A keyword can hit a slot that a position has filled: replace("a", "b", old="c") is
          // refused here.
          if (args[slot])
            return std::unexpected(LineError(
                Peek().line, util::Sprintf("the argument '%s' of '%s' is given twice", std::string(kw), spec->name)));
          Next();
          Next();
          keywords = true;
        } else {
          if (keywords)
            return std::unexpected(LineError(Peek().line, "a positional argument follows a keyword argument"));
          if (positional >= spec->max)
            return std::unexpected(LineError(
                Peek().line, util::Sprintf("the filter '%s' takes at most %d argument(s)", spec->name, spec->max)));
          slot = positional++;
        }
        auto arg = Expression(depth);
        if (!arg) return std::unexpected(arg.error());
        args[slot] = std::move(*arg);
        if (IsOp(",")) {
          Next();
          continue;
        }
        if (!IsOp(")")) return std::unexpected(Unexpected("',' or ')'"));
      }
      Next();
    }
    // Every argument is filled in, the missing optional ones with their
    // defaults, so rendering reads them by position.
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i]) {
        call.args.push_back(std::move(*args[i]));
      } else if (i < spec->min) {
        return std::unexpected(LineError(
            call.line, util::Sprintf("the filter '%s' needs its argument '%s'", spec->name, spec->keywords[i])));
      } else {
        // For replace("a", "b") slot 2 takes defaults[2 - 2], the -1 that stands for every match.
        call.args.push_back(Expr{.kind = Expr::Kind::Literal, .line = call.line, .value = spec->defaults[i - spec->min]});
      }
    }
    return call;
  }

  // postfix := primary ("." name | "." integer | "[" expression "]")*
  util::Result<Expr> Postfix(int depth) {
    auto base = Primary(depth);
    if (!base) return base;
    Expr e = std::move(*base);
    while (true) {
      if (IsOp(".")) {
        Next();
        const Token& t = Peek();
        Expr key{.kind = Expr::Kind::Literal, .line = t.line};
        // A name after "." is taken as text, keywords included, so a.in looks up the key "in", the
        // same as a["in"].
        if (t.kind == Tok::Name) {
          key.value = JSONValue(t.text);
        } else if (t.kind == Tok::Int) {
          auto i = vxjson::ParseInt64(t.text);
          if (!i) return std::unexpected(LineError(t.line, util::Sprintf("the index %s is too large", t.text)));
          key.value = JSONValue(*i);
        } else {
          return std::unexpected(Unexpected("a name after '.'"));
        }
        Next();
        AddStep(e, std::move(key));
      } else if (IsOp("[")) {
        Next();
        auto key = Expression(depth);
        if (!key) return key;
        if (auto s = ExpectOp("]"); !s) return std::unexpected(s.error());
        AddStep(e, std::move(*key));
      } else if (IsOp("(")) {
        return std::unexpected(LineError(Peek().line, "calls are not supported"));
      } else {
        return e;
      }
    }
  }

  // Adds one subscript to e. The first turns e into the base of a new Get, later ones are appended
  // to the same node: for a.b.c the kids grow from {a, "b"} to {a, "b", "c"}.
  static void AddStep(Expr& e, Expr key) {
    if (e.kind != Expr::Kind::Get) {
      Expr g{.kind = Expr::Kind::Get, .line = e.line};
      g.kids.push_back(std::move(e));
      e = std::move(g);
    }
    e.kids.push_back(std::move(key));
  }

  util::Result<Expr> Primary(int depth) {
    const Token& t = Peek();
    Expr e{.kind = Expr::Kind::Literal, .line = t.line};
    switch (t.kind) {
      case Tok::String: {
        std::string s = t.text;
        Next();
        // Adjacent literals join, as in Python ("a" "b").
        while (Peek().kind == Tok::String) s += Next().text;
        e.value = JSONValue(std::move(s));
        return e;
      }
      case Tok::Int:
      case Tok::Float: {
        auto v = NumberLiteral(t.text, t.kind == Tok::Float, false);
        if (!v) return std::unexpected(LineError(t.line, v.error().Message()));
        e.value = std::move(*v);
        Next();
        return e;
      }
      case Tok::Name: {
        if (t.text == "true" || t.text == "True") {
          e.value = JSONValue(true);
        } else if (t.text == "false" || t.text == "False") {
          e.value = JSONValue(false);
        } else if (t.text == "none" || t.text == "None") {
          e.value = JSONValue(nullptr);
        } else if (IsKeyword(t.text)) {
          return std::unexpected(Unexpected("an expression"));
        } else {
          e.kind = Expr::Kind::Name;
          e.name = t.text;
          // Only the spelling counts, so a loop variable or a context key called "loop" sets this
          // too; that costs some unneeded records but does not change the output.
          if (e.name == "loop") names_loop_ = true;
        }
        Next();
        return e;
      }
      case Tok::Op:
        if (t.text == "(") {
          Next();
          auto inner = Expression(depth);
          if (!inner) return inner;
          if (auto s = ExpectOp(")"); !s) return std::unexpected(s.error());
          return inner;
        }
        if (t.text == "-" && (Peek(1).kind == Tok::Int || Peek(1).kind == Tok::Float)) {
          Next();
          const Token& n = Peek();
          auto v = NumberLiteral(n.text, n.kind == Tok::Float, true);
          if (!v) return std::unexpected(LineError(n.line, v.error().Message()));
          e.value = std::move(*v);
          Next();
          return e;
        }
        if (t.text == "[" || t.text == "{")
          return std::unexpected(LineError(t.line, "list and map literals are not supported"));
        return std::unexpected(Unexpected("an expression"));
      default: return std::unexpected(Unexpected("an expression"));
    }
  }

  // The sign joins the digits before the conversion, because 9223372036854775808 alone does not
  // fit in an int64 while -9223372036854775808 does.
  static util::Result<JSONValue> NumberLiteral(const std::string& text, bool is_float, bool negative) {
    std::string full = negative ? "-" + text : text;
    if (!is_float) {
      if (auto i = vxjson::ParseInt64(full)) return JSONValue(*i);
      // Past 64 bits the digits are kept as they are, as Python would.
      return JSONValue(vxjson::NumberText{full});
    }
    auto d = vxjson::ParseFloat64(full);
    if (!d) return util::Fail(util::Sprintf("the number %s is out of range", full));
    return JSONValue(*d);
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  const Limits& limits_;

 public:
  // Whether any expression names "loop"; otherwise the loops need not make
  // their loop record on every turn.
  bool names_loop_ = false;
};

// ---- values -----------------------------------------------------------------

// A value while rendering; nullopt is undefined (a name or key not there).
using Value = std::optional<JSONValue>;

// Python's repr of a float: the shortest text that reads back, fixed notation
// for decimal exponents from -4 to 15 (always with a fraction: "1.0"), else
// exponent notation with a signed exponent of at least two digits ("1e+16").
std::string PythonFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "-1.2345e+02"
  bool neg = sci.starts_with('-');
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a "-" but no "+", so a plus sign is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // 123.45 comes as 1.2345e+02: digits is 12345, exp is 2 and point is 3, which splits them into
  // 123 and 45. Fixed notation needs a point from -3 to 16: 0.0001 has -3 and is written out,
  // 0.00001 has -4 and prints as "1e-05", and 1e16 has 17 and prints as "1e+16".
  int point = exp + 1;  // digits before the decimal point
  std::string out = neg ? "-" : "";
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      // No digits are left for the fraction: 100 has the digit 1 and point 3, so two zeros are
      // filled in before ".0".
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, point);
      out += '.';
      out += digits.substr(point);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  out += util::Sprintf("%02d", exp < 0 ? -exp : exp);
  return out;
}

// A number in its arithmetic form; NumberText from the JSON reader becomes
// an integer or a float as Python's json module would read it.
struct Num {
  // When false, only d counts. When true, i holds the value unless big is set; then i is 0 and
  // stands for nothing.
  bool is_int;
  int64_t i;
  double d;
  std::string big;  // an integer past 64 bits, as its digits
};

// Gives nullopt for a value that is no number. Booleans count as 1 and 0, as in Python; a caller
// that must tell them apart has to ask the value itself, as Replace does.
std::optional<Num> AsNum(const JSONValue& v) {
  if (auto* b = v.bool_if()) return Num{true, *b ? 1 : 0, 0, {}};
  if (auto* i = v.int64_if()) return Num{true, *i, 0, {}};
  if (auto* d = v.float64_if()) return Num{false, 0, *d, {}};
  if (auto* t = v.number_if()) {
    if (auto i = vxjson::ParseInt64(*t)) return Num{true, *i, 0, {}};
    // A text without ".", "e" or "E" that ParseInt64 refused is an integer past 64 bits. Its
    // digits are kept, since a double would round them.
    bool integral = t->find_first_of(".eE") == std::string::npos;
    // Past the range of a double strtod gives infinity or zero, as Python's
    // float() does; the JSON reader has checked the syntax already.
    double d = std::strtod(t->c_str(), nullptr);
    if (integral) return Num{true, 0, d, *t};
    return Num{false, 0, d, {}};
  }
  return std::nullopt;
}

std::string NumText(const Num& n) {
  if (!n.is_int) return PythonFloat(n.d);
  if (!n.big.empty()) return n.big;
  return std::to_string(n.i);
}

void AppendRepr(std::string& out, const JSONValue& v);

// Python's repr of a text: single quotes unless the text holds one and no
// double quote.
void AppendStringRepr(std::string& out, std::string_view s) {
  char q = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"' : '\'';
  out += q;
  for (char c : s) {
    if (c == q || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += q;
}

// Differs from AppendRepr only at the top: the string a prints as a, but within a list as ['a'],
// because AppendRepr goes on with itself for the elements.
void AppendText(std::string& out, const JSONValue& v) {
  if (auto* s = v.string_if()) {
    out += *s;
  } else {
    AppendRepr(out, v);
  }
}

void AppendRepr(std::string& out, const JSONValue& v) {
  using K = JSONValue::Kind;
  switch (v.kind()) {
    case K::Null: out += "None"; return;
    case K::Bool: out += *v.bool_if() ? "True" : "False"; return;
    case K::String: AppendStringRepr(out, *v.string_if()); return;
    case K::Array: {
      out += '[';
      bool first = true;
      for (const JSONValue& item : *v.array_if()) {
        if (!first) out += ", ";
        first = false;
        AppendRepr(out, item);
      }
      out += ']';
      return;
    }
    case K::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : *v.object_if()) {
        if (!first) out += ", ";
        first = false;
        AppendStringRepr(out, key);
        out += ": ";
        AppendRepr(out, item);
      }
      out += '}';
      return;
    }
    default:
      if (auto n = AsNum(v)) out += NumText(*n);
      return;
  }
}

// Undefined becomes the empty text, while a null becomes "None".
std::string Text(const Value& v) {
  std::string out;
  if (v) AppendText(out, *v);
  return out;
}

// Follows Python's truth: undefined, null, false, zero and empty texts, lists and maps are false.
// The text "false" is true because it is not empty.
bool Truthy(const Value& v) {
  if (!v) return false;
  using K = JSONValue::Kind;
  switch (v->kind()) {
    case K::Null: return false;
    case K::String: return !v->string_if()->empty();
    case K::Array: return !v->array_if()->empty();
    case K::Object: return !v->object_if()->empty();
    default: {
      auto n = AsNum(*v);
      if (!n) return false;
      if (n->is_int) return !n->big.empty() || n->i != 0;
      return n->d != 0;  // NaN is true, as in Python
    }
  }
}

// `work` grows by the values and bytes compared (see Limits::max_work).
bool Equal(const JSONValue& a, const JSONValue& b, uint64_t& work);

bool Equal(const Value& a, const Value& b, uint64_t& work) {
  if (!a || !b) return !a && !b;  // undefined equals only undefined
  return Equal(*a, *b, work);
}

bool Equal(const JSONValue& a, const JSONValue& b, uint64_t& work) {
  // Counted but not checked here, as the function has no way to report an error; Eval checks the
  // new total after the comparison.
  ++work;
  auto na = AsNum(a), nb = AsNum(b);
  // Numbers are compared by value across their representations: 1 == 1.0 and true == 1 hold. A
  // number does not equal a text, so 1 == "1" is false.
  if (na || nb) {
    if (!na || !nb) return false;
    if (!na->big.empty() || !nb->big.empty()) return na->big == nb->big;
    if (na->is_int && nb->is_int) return na->i == nb->i;
    double x = na->is_int ? static_cast<double>(na->i) : na->d;
    double y = nb->is_int ? static_cast<double>(nb->i) : nb->d;
    return x == y;
  }
  if (a.kind() != b.kind()) return false;
  using K = JSONValue::Kind;
  switch (a.kind()) {
    case K::Null: return true;
    case K::String:
      work += a.string_if()->size();
      return *a.string_if() == *b.string_if();
    case K::Array: {
      const JSONArray &x = *a.array_if(), &y = *b.array_if();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Equal(x[i], y[i], work)) return false;
      return true;
    }
    case K::Object: {
      const JSONObject &x = *a.object_if(), &y = *b.object_if();
      if (x.size() != y.size()) return false;
      for (auto xi = x.begin(), yi = y.begin(); xi != x.end(); ++xi, ++yi)
        if (xi->first != yi->first || !Equal(xi->second, yi->second, work)) return false;
      return true;
    }
    default: return false;
  }
}

// The characters of a UTF-8 text, each as its own text.
std::vector<JSONValue> Characters(std::string_view s) {
  std::vector<JSONValue> out;
  for (size_t i = 0; i < s.size();) {
    // The loop needs a length of at least 1 from DecodeRune to move on.
    size_t n = util::DecodeRune(s, i).len;
    out.emplace_back(std::string(s.substr(i, n)));
    i += n;
  }
  return out;
}

}  // namespace

// ---- rendering --------------------------------------------------------------

struct Template::Impl {
  Limits limits;
  std::vector<Node> nodes;
  bool names_loop = false;
};

namespace {

// Walks the tree once for one context. Nodes writes the output and calls For and itself for
// blocks; Eval computes expressions without writing and uses Lookup, Step, Equal and Apply on the
// way. Output size, loop turns and work are running totals over the whole rendering, so a nested
// loop gets no fresh allowance. The template's limits and the context are held by reference, and
// both must outlive the renderer.
class Renderer {
 public:
  Renderer(const Template::Impl& t, const JSONObject& context)
      : limits_(t.limits), context_(context), names_loop_(t.names_loop) {}

  util::Status Nodes(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text:
          if (auto s = Append(n.line, n.text); !s) return s;
          break;
        case Node::Kind::Output: {
          auto v = Eval(n.expr);
          if (!v) return std::unexpected(v.error());
          if (*v) {
            // The text is built apart from out_, so that Append can check its size before the
            // output grows.
            scratch_.clear();
            AppendText(scratch_, **v);
            if (auto s = Append(n.line, scratch_); !s) return s;
          }
          break;
        }
        case Node::Kind::If: {
          // Stands when no condition holds; without an "else" it is empty and prints nothing.
          const std::vector<Node>* chosen = &n.otherwise;
          for (const Branch& b : n.branches) {
            auto v = Eval(b.cond);
            if (!v) return std::unexpected(v.error());
            if (Truthy(*v)) {
              chosen = &b.body;
              break;
            }
          }
          if (auto s = Nodes(*chosen); !s) return s;
          break;
        }
        case Node::Kind::For:
          if (auto s = For(n); !s) return s;
          break;
      }
    }
    return util::Ok();
  }

  std::string& Output() { return out_; }

 private:
  util::Status Append(int line, std::string_view text) {
    if (out_.size() + text.size() > limits_.max_output_bytes)
      return std::unexpected(
          LineError(line, util::Sprintf("the output grows past its limit of %d bytes", limits_.max_output_bytes)));
    out_ += text;
    return util::Ok();
  }

  // Renders the body once for each item: the elements of a list, the keys of a map or the
  // characters of a text. Undefined and null count as empty and lead to the "else" body. The
  // elements of a list are read in place, through a pointer, while keys and characters are first
  // built in the local vector.
  util::Status For(const Node& n) {
    auto what = Eval(n.expr);
    if (!what) return std::unexpected(what.error());
    std::vector<JSONValue> keys;  // the items when they are not a list's own
    const JSONValue* items = nullptr;
    size_t count = 0;
    if (*what) {
      const JSONValue& v = **what;
      if (auto* a = v.array_if()) {
        items = a->begin();
        count = a->size();
      } else if (auto* o = v.object_if()) {
        for (const auto& [key, _] : *o) keys.emplace_back(key);
      } else if (auto* s = v.string_if()) {
        keys = Characters(*s);
      } else if (!v.IsNull()) {
        // A number or a boolean: Jinja2 fails the same way.
        return std::unexpected(LineError(n.line, util::Sprintf("cannot loop over %s", Text(*what))));
      }
    }
    if (auto s = Spend(n.line, keys.size()); !s) return s;
    if (!items) {
      items = keys.data();
      count = keys.size();
    }
    if (count == 0) return Nodes(n.otherwise);
    // The list stays alive while the body runs: `what` holds it.
    for (size_t i = 0; i < count; ++i) {
      // turns_ covers all loops of the rendering: an outer loop of 10 turns around an inner one of
      // 10 uses up 110.
      if (++turns_ > limits_.max_loop_turns)
        return std::unexpected(
            LineError(n.line, util::Sprintf("the loops run past their limit of %d turns", limits_.max_loop_turns)));
      // With three items the first turn has index 1, index0 0, revindex 3, revindex0 2, first true
      // and last false. If the template does not name "loop", the record stays empty, since
      // nothing can read it.
      JSONObject loop;
      if (names_loop_)
        loop = JSONObject{{"index", JSONValue(static_cast<int64_t>(i + 1))},
                          {"index0", JSONValue(static_cast<int64_t>(i))},
                          {"revindex", JSONValue(static_cast<int64_t>(count - i))},
                          {"revindex0", JSONValue(static_cast<int64_t>(count - i - 1))},
                          {"first", JSONValue(i == 0)},
                          {"last", JSONValue(i + 1 == count)},
                          {"length", JSONValue(static_cast<int64_t>(count))}};
      // "loop" first, so that a loop variable named "loop" hides it.
      scope_.emplace_back("loop", JSONValue(std::move(loop)));
      scope_.emplace_back(n.text, items[i]);
      auto s = Nodes(n.body);
      // Both entries go before the result is looked at, so scope_ is balanced on the error path as
      // well.
      scope_.pop_back();
      scope_.pop_back();
      if (!s) return s;
    }
    return util::Ok();
  }

  // Searches from the innermost loop outwards and the context last, so an inner loop variable
  // hides an outer one or a context key of the same name. An unknown name is not an error but
  // undefined.
  Value Lookup(const std::string& name) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
      if (it->first == name) return it->second;
    if (const JSONValue* v = context_.Find(name)) return *v;
    return std::nullopt;
  }

  // Applies one subscript. A map takes a string key and a list an integer; other pairings give
  // undefined, such as a number applied to a map or a subscript on a text. Nothing here is an
  // error.
  static Value Step(const Value& base, const Value& key) {
    if (!base || !key) return std::nullopt;
    if (auto* o = base->object_if()) {
      if (auto* k = key->string_if())
        if (const JSONValue* v = o->Find(*k)) return *v;
      return std::nullopt;
    }
    if (auto* a = base->array_if()) {
      if (!key->int64_if()) return std::nullopt;
      int64_t i = *key->int64_if();
      int64_t n = static_cast<int64_t>(a->size());
      // Negative indices count from the end: in a list of 3, -1 becomes 2 and -3 becomes 0, while
      // -4 becomes -1 and is undefined.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return std::nullopt;
      return (*a)[static_cast<size_t>(i)];
    }
    return std::nullopt;
  }

  // Counts work against Limits::max_work.
  util::Status Spend(int line, uint64_t n) {
    // The total also takes in what Equal and the Text lambda of Apply add to work_ directly, so a
    // call with 0 is enough to check them.
    work_ += n;
    if (work_ > limits_.max_work)
      return std::unexpected(
          LineError(line, util::Sprintf("the rendering takes more than its limit of %d steps", limits_.max_work)));
    return util::Ok();
  }

  // Computes one expression. An error means that a limit was passed or a filter got something it
  // cannot use; a missing name or key is an ordinary undefined result. Each visit costs one step,
  // so an expression inside a loop is charged again on each turn.
  util::Result<Value> Eval(const Expr& e) {
    if (auto s = Spend(e.line, 1); !s) return std::unexpected(s.error());
    switch (e.kind) {
      case Expr::Kind::Literal: return Value(e.value);
      case Expr::Kind::Name: return Lookup(e.name);
      case Expr::Kind::Get: {
        auto v = Eval(e.kids[0]);
        if (!v) return v;
        // Stops at the first undefined step: in a.b.c a missing b makes the whole undefined, and
        // later subscripts are not evaluated.
        for (size_t i = 1; i < e.kids.size() && *v; ++i) {
          auto key = Eval(e.kids[i]);
          if (!key) return key;
          *v = Step(*v, *key);
        }
        return v;
      }
      case Expr::Kind::Filtered: {
        auto v = Eval(e.kids[0]);
        if (!v) return v;
        for (const FilterCall& f : e.filters) {
          std::vector<Value> args;
          for (const Expr& a : f.args) {
            auto av = Eval(a);
            if (!av) return av;
            args.push_back(std::move(*av));
          }
          auto next = Apply(f, std::move(*v), args);
          if (!next) return next;
          // A text made by a filter is charged by its size, so repeated filters over a long text
          // use up max_work even if little of it is printed.
          const std::string* made = *next ? (*next)->string_if() : nullptr;
          if (auto s = Spend(f.line, made ? made->size() : 0); !s) return std::unexpected(s.error());
          v = std::move(next);
        }
        return v;
      }
      case Expr::Kind::Not: {
        auto v = Eval(e.kids[0]);
        if (!v) return v;
        return Value(JSONValue(!Truthy(*v)));
      }
      case Expr::Kind::And:
      case Expr::Kind::Or: {
        // Python's and/or: the deciding operand itself, not a boolean.
        bool is_or = e.kind == Expr::Kind::Or;
        util::Result<Value> v;
        for (const Expr& k : e.kids) {
          v = Eval(k);
          if (!v) return v;
          // For "or" the first true operand decides, for "and" the first false one: "" or "x"
          // gives "x", and 1 and "" gives "". The operands after it are not evaluated. If none
          // decides, the loop ends with the last operand in v.
          if (Truthy(*v) == is_or) return v;
        }
        return v;
      }
      case Expr::Kind::Compare: {
        auto left = Eval(e.kids[0]);
        if (!left) return left;
        // Compares neighbours: the right operand becomes the next left one, so each is evaluated
        // at most once, and the first pair that fails ends the chain.
        for (size_t i = 1; i < e.kids.size(); ++i) {
          auto right = Eval(e.kids[i]);
          if (!right) return right;
          bool equal = Equal(*left, *right, work_);
          if (auto s = Spend(e.line, 0); !s) return std::unexpected(s.error());
          if (equal != e.equal[i - 1]) return Value(JSONValue(false));
          left = std::move(right);
        }
        return Value(JSONValue(true));
      }
      case Expr::Kind::Defined: {
        auto v = Eval(e.kids[0]);
        if (!v) return v;
        // A null counts as defined; only an undefined operand does not.
        return Value(JSONValue(v->has_value() != e.negate));
      }
    }
    return Value();
  }

  // Runs one filter on v; args come in the parser's order and number, so the cases index them
  // directly. Lower, Upper, Trim and Replace read v as text and so take values of other types too:
  // 5|upper gives "5", and undefined counts as "".
  util::Result<Value> Apply(const FilterCall& f, Value v, const std::vector<Value>& args) {
    auto arg = [&](size_t i) -> const Value& { return args[i]; };  // the parser filled every one
    // The text forms the filters read count as work too: a large list read
    // as text by a filter that makes little of it is not free.
    auto Text = [&](const Value& x) {
      std::string t = jinja::Text(x);
      work_ += t.size();
      return t;
    };
    switch (f.filter) {
      case Filter::Default: {
        // Without its second argument, default replaces undefined only: "" and null stay as they
        // are. With a true one it replaces false values as well, so 0|default(5, true) is 5.
        bool use = !v || (Truthy(arg(1)) && !Truthy(v));
        return use ? arg(0) : v;
      }
      case Filter::Lower: return Value(JSONValue(util::ToLower(Text(v))));
      case Filter::Upper: return Value(JSONValue(util::ToUpper(Text(v))));
      case Filter::Trim: {
        std::string s = Text(v);
        if (!arg(0) || arg(0)->IsNull()) return Value(JSONValue(std::string(util::TrimSpace(s))));
        std::string chars = Text(arg(0));
        // chars is a set of characters, not a prefix: "xyabyx"|trim("xy") has b = 2 and end = 3
        // and keeps "ab". A text made up of these characters alone has no b and gives "".
        size_t b = s.find_first_not_of(chars);
        if (b == std::string::npos) return Value(JSONValue(""));
        size_t end = s.find_last_not_of(chars);
        return Value(JSONValue(s.substr(b, end - b + 1)));
      }
      case Filter::Replace: return Replace(f, Text(v), Text(arg(0)), Text(arg(1)), arg(2));
      case Filter::Join: return Join(f, v, Text(arg(0)));
    }
    return v;
  }

  util::Status Fits(const FilterCall& f, size_t size) const {
    if (size > limits_.max_output_bytes)
      return std::unexpected(LineError(
          f.line, util::Sprintf("a filter makes a text past the output limit of %d bytes", limits_.max_output_bytes)));
    return util::Ok();
  }

  // Python's str.replace: an empty `old` matches before every character and
  // at the end; a negative or absent count replaces every match.
  util::Result<Value> Replace(const FilterCall& f, const std::string& s, const std::string& old,
                              const std::string& repl, const Value& count_arg) {
    int64_t count = -1;
    auto n = count_arg ? AsNum(*count_arg) : std::nullopt;
    // AsNum turns true into 1, so booleans are refused by a test of their own; a float such as 1.0
    // is refused as well.
    if (!n || !n->is_int || !n->big.empty() || count_arg->IsBool())
      return std::unexpected(LineError(f.line, "the count of 'replace' must be an integer"));
    count = n->i;
    std::string out;
    int64_t done = 0;
    auto room = [&](size_t more) { return Fits(f, out.size() + more); };
    // An empty old has no length to move past, so this case has a loop of its own. Putting "-" for
    // the empty text in "ab" gives "-a-b-"; with a count of 2 it gives "-a-b".
    if (old.empty()) {
      std::vector<JSONValue> chars = Characters(s);
      for (const JSONValue& c : chars) {
        if (count < 0 || done < count) {
          if (auto st = room(repl.size()); !st) return std::unexpected(st.error());
          out += repl;
          ++done;
        }
        out += *c.string_if();
      }
      if (count < 0 || done < count) {
        if (auto st = room(repl.size()); !st) return std::unexpected(st.error());
        out += repl;
      }
      // The copied characters are not checked one by one, so the finished size is checked here.
      if (auto st = room(0); !st) return std::unexpected(st.error());
      return Value(JSONValue(std::move(out)));
    }
    size_t pos = 0;
    while (count < 0 || done < count) {
      size_t hit = s.find(old, pos);
      if (hit == std::string::npos) break;
      if (auto st = room(hit - pos + repl.size()); !st) return std::unexpected(st.error());
      out.append(s, pos, hit - pos);
      out += repl;
      // The search goes on behind the match, so inserted text is not searched again: in "aXbXc",
      // replacing X by "XX" with a count of 1 gives "aXXbXc".
      pos = hit + old.size();
      ++done;
    }
    if (auto st = room(s.size() - pos); !st) return std::unexpected(st.error());
    out.append(s, pos);
    return Value(JSONValue(std::move(out)));
  }

  // Puts sep between the elements of a list, the keys of a map or the characters of a text:
  // "abc"|join("-") is "a-b-c". Undefined gives "", but null, numbers and booleans are errors.
  // Elements are added by AppendText, so strings in a list go in without quotes.
  util::Result<Value> Join(const FilterCall& f, const Value& v, const std::string& sep) {
    if (!v) return Value(JSONValue(""));
    std::string out;
    bool first = true;
    auto add = [&](const JSONValue& item) -> util::Status {
      // The flag decides on the separator, not the emptiness of out, because the first element may
      // itself be empty: ["", "a"] joined with "-" gives "-a".
      if (!first) out += sep;
      first = false;
      AppendText(out, item);
      return Fits(f, out.size());
    };
    if (auto* a = v->array_if()) {
      for (const JSONValue& item : *a)
        if (auto s = add(item); !s) return std::unexpected(s.error());
    } else if (auto* o = v->object_if()) {
      for (const auto& [key, _] : *o)
        if (auto s = add(JSONValue(key)); !s) return std::unexpected(s.error());
    } else if (auto* s = v->string_if()) {
      for (const JSONValue& c : Characters(*s))
        if (auto st = add(c); !st) return std::unexpected(st.error());
    } else {
      return std::unexpected(LineError(f.line, util::Sprintf("'join' needs a list, found %s", Text(v))));
    }
    return Value(JSONValue(std::move(out)));
  }

  const Limits& limits_;
  const JSONObject& context_;
  bool names_loop_;
  std::string out_;
  std::string scratch_;
  int turns_ = 0;
  uint64_t work_ = 0;
  std::vector<std::pair<std::string, JSONValue>> scope_;
};

}  // namespace

// The tree is shared and const: copies of a Template refer to the same one, and a rendering keeps
// its changing state in its own Renderer.
Template::Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// Runs the lexer, then the parser, and returns the first error. The size is checked before any
// work is done on the text. The tree holds copies of both the strings and the limits, so the
// template needs neither argument after the call.
util::Result<Template> Template::Parse(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_template_bytes)
    return util::Fail(util::Sprintf("the template of %d bytes is past its limit of %d bytes", text.size(),
                                    limits.max_template_bytes));
  auto tokens = Lexer(text).Run();
  if (!tokens) return std::unexpected(tokens.error());
  Parser parser(std::move(*tokens), limits);
  auto nodes = parser.Run();
  if (!nodes) return std::unexpected(nodes.error());
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;
  impl->nodes = std::move(*nodes);
  impl->names_loop = parser.names_loop_;
  return Template(std::move(impl));
}

// A failed rendering returns its error alone; the output made up to that point is dropped with the
// Renderer.
util::Result<std::string> Template::Render(const JSONObject& context) const {
  Renderer r(*impl_, context);
  if (auto s = r.Nodes(impl_->nodes); !s) return std::unexpected(s.error());
  return std::move(r.Output());
}

// Looks for a "{{" with a "}}" somewhere behind it, without lexing. A true answer does not mean
// that Parse accepts the text, and a text that has only {% %} tags answers false.
bool LooksLikeTemplate(std::string_view text) {
  size_t open = text.find("{{");
  return open != std::string_view::npos && text.find("}}", open + 2) != std::string_view::npos;
}

}  // namespace tavrin::jinja
