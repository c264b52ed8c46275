// Lexer and recursive-descent parser. The recursion is bounded by
// ParseLimits::max_depth, checked on entry to every nesting production, so a
// document of deeply nested brackets is refused before the stack is at risk.
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "lib/graphql/language.h"
#include "lib/util/utf8.h"

namespace tavrin::graphql {

std::string_view OperationTypeName(OperationType t) {
  switch (t) {
    case OperationType::Query: return "query";
    case OperationType::Mutation: return "mutation";
    case OperationType::Subscription: return "subscription";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new enumerator isn't handled.
  return "query";
}

// ParseTypeDefinition expects exactly this keyword after the keyword tables below have picked the
// kind, so the spellings here and in those tables must agree.
std::string_view TypeDefKindKeyword(TypeDefKind k) {
  switch (k) {
    case TypeDefKind::Scalar: return "scalar";
    case TypeDefKind::Object: return "type";
    case TypeDefKind::Interface: return "interface";
    case TypeDefKind::Union: return "union";
    case TypeDefKind::Enum: return "enum";
    case TypeDefKind::InputObject: return "input";
  }
  return "scalar";
}

// Two locations give "message (3:8, 4:1)". Without locations, as for the size limit, the message
// stands alone.
std::string GraphQLError::ToString() const {
  std::string out = message;
  if (!locations.empty()) {
    out += " (";
    for (size_t i = 0; i < locations.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(locations[i].line) + ":" + std::to_string(locations[i].column);
    }
    out += ")";
  }
  return out;
}

// Steps by whole decoded characters, so the cut never splits a valid multi-byte one. The dots are
// added only when text is left over: 100 characters come back unchanged, 101 are shortened.
std::string Excerpt(std::string_view text) {
  std::string out;
  size_t chars = 0, i = 0;
  while (i < text.size() && chars < 100) {
    auto r = util::DecodeRune(text, i);
    out.append(text.substr(i, r.len));
    i += r.len;
    ++chars;
  }
  if (i < text.size()) out += "...";
  return out;
}

namespace parse_detail {

// The order carries no meaning in this parser: tokens are compared for equality or switched on.
enum class Tok : uint8_t {
  End,
  Bang,
  Dollar,
  Amp,
  ParenL,
  ParenR,
  Spread,
  Colon,
  Equals,
  At,
  BracketL,
  BracketR,
  BraceL,
  Pipe,
  BraceR,
  Name,
  Int,
  Float,
  String,
  BlockString,
};

// These texts go straight into the messages of Unexpected and Expect, so changing one changes what
// clients and tests see.
const char* TokDesc(Tok k) {
  switch (k) {
    case Tok::End: return "<EOF>";
    case Tok::Bang: return "\"!\"";
    case Tok::Dollar: return "\"$\"";
    case Tok::Amp: return "\"&\"";
    case Tok::ParenL: return "\"(\"";
    case Tok::ParenR: return "\")\"";
    case Tok::Spread: return "\"...\"";
    case Tok::Colon: return "\":\"";
    case Tok::Equals: return "\"=\"";
    case Tok::At: return "\"@\"";
    case Tok::BracketL: return "\"[\"";
    case Tok::BracketR: return "\"]\"";
    case Tok::BraceL: return "\"{\"";
    case Tok::Pipe: return "\"|\"";
    case Tok::BraceR: return "\"}\"";
    case Tok::Name: return "Name";
    case Tok::Int: return "Int";
    case Tok::Float: return "Float";
    case Tok::String: return "String";
    case Tok::BlockString: return "BlockString";
  }
  return "?";
}

// The raw view points into the document's source and copies nothing. It stays empty for
// punctuators and, for strings, leaves out the quotes but keeps the escapes undecoded.
struct Token {
  Tok kind = Tok::End;
  size_t start = 0, end = 0;
  Location loc;
  std::string_view raw;  // name, number text, or string body
};

// Carries a located error from any depth of the recursion up to Parse, which turns it into the
// returned error.
struct SyntaxFailure {
  GraphQLError error;
};

// Since it never returns, callers can end a branch with it, and switch cases that end in it don't
// fall through.
[[noreturn]] void Fail(Location loc, std::string msg) {
  throw SyntaxFailure{GraphQLError{"Syntax Error: " + msg, {loc}}};
}

// ASCII ranges only. Bytes of multi-byte characters fail these comparisons whether char is signed
// or not.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameContinue(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Excludes the surrogates D800 to DFFF and anything past 10FFFF, which have no valid UTF-8 form.
bool IsScalar(char32_t c) { return c <= 0xD7FF || (c >= 0xE000 && c <= 0x10FFFF); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hands out one token per call to Next. Its state is a view and a few counters, so a copy is cheap
// and can run ahead without disturbing the original; Parser::Lookahead depends on that.
class Lexer {
 public:
  Lexer(std::string_view src, size_t max_tokens) : s_(src), max_tokens_(max_tokens) {}

  Token Next() {
    SkipIgnored();
    Token t;
    t.start = pos_;
    t.loc = Here();
    // The end token isn't counted against the limit, and further calls keep returning it.
    if (pos_ >= s_.size()) {
      t.kind = Tok::End;
      t.end = pos_;
      return t;
    }
    // Counted before the token is read, so with a limit of 50000 the 50001st token fails whatever
    // it is.
    if (++count_ > max_tokens_) Fail(t.loc, "Document contains more than " + std::to_string(max_tokens_) + " tokens.");
    char c = s_[pos_];
    auto punct = [&](Tok k, size_t n) {
      t.kind = k;
      Advance(n);
      t.end = pos_;
      return t;
    };
    switch (c) {
      case '!': return punct(Tok::Bang, 1);
      case '$': return punct(Tok::Dollar, 1);
      case '&': return punct(Tok::Amp, 1);
      case '(': return punct(Tok::ParenL, 1);
      case ')': return punct(Tok::ParenR, 1);
      case ':': return punct(Tok::Colon, 1);
      case '=': return punct(Tok::Equals, 1);
      case '@': return punct(Tok::At, 1);
      case '[': return punct(Tok::BracketL, 1);
      case ']': return punct(Tok::BracketR, 1);
      case '{': return punct(Tok::BraceL, 1);
      case '|': return punct(Tok::Pipe, 1);
      case '}': return punct(Tok::BraceR, 1);
      case '.':
        // substr stops at the end of the text, so a short remainder simply compares unequal. One
        // or two dots then fail instead of becoming tokens.
        if (s_.substr(pos_, 3) == "...") return punct(Tok::Spread, 3);
        Fail(t.loc, "Unexpected character: \".\".");
      case '"':
        // The triple quote must be tested first, or it would be read as an empty string followed
        // by an opening quote.
        if (s_.substr(pos_, 3) == "\"\"\"") return BlockStr(t);
        return Str(t);
      default: break;
    }
    if (IsNameStart(c)) {
      size_t b = pos_;
      while (pos_ < s_.size() && IsNameContinue(s_[pos_])) ++pos_;
      // Names are pure ASCII, so the byte count is also the column count.
      col_ += static_cast<uint32_t>(pos_ - b);
      t.kind = Tok::Name;
      t.end = pos_;
      t.raw = s_.substr(b, pos_ - b);
      return t;
    }
    if (c == '-' || IsDigit(c)) return Number(t);
    // No token can start here any more. Decoding only separates broken UTF-8 from a well-formed
    // character that isn't allowed, so the message can quote the latter.
    auto r = util::DecodeRune(s_, pos_);
    if (!r.valid()) Fail(t.loc, "Invalid UTF-8 in the document.");
    if (c == '\'') Fail(t.loc, "Unexpected single quote character ('), did you mean to use a double quote (\")?");
    Fail(t.loc, "Unexpected character: " + Excerpt(s_.substr(pos_, r.len)) + ".");
  }

  Location Here() const { return {line_, col_}; }
  size_t count() const { return count_; }

 private:
  // Only for stretches of single-byte characters on one line, because it adds the same number to
  // the offset and the column.
  void Advance(size_t n) {
    pos_ += n;
    col_ += static_cast<uint32_t>(n);
  }
  void NewLine() {
    ++line_;
    col_ = 1;
  }

  void SkipIgnored() {
    // Runs of blanks are the bulk of an indented document: scanned with the
    // position in registers.
    size_t pos = pos_;
    uint32_t col = col_;
    const size_t n = s_.size();
    while (pos < n) {
      char c = s_[pos];
      if (c == ' ' || c == '\t' || c == ',') {
        ++pos;
        ++col;
      } else if (c == '\n') {
        ++pos;
        ++line_;
        col = 1;
      } else if (c == '\r') {
        ++pos;
        // A carriage return followed by a line feed is one line break, not two.
        if (pos < n && s_[pos] == '\n') ++pos;
        ++line_;
        col = 1;
      } else if (c == '\xEF' && s_.compare(pos, 3, "\xEF\xBB\xBF") == 0) {
        // A byte order mark is skipped between any tokens, not just at the start. It is three
        // bytes but one column.
        pos += 3;
        ++col;
      } else if (c == '#') {
        // Stops before the line terminator and leaves it to the outer loop, which does the line
        // counting.
        while (pos < n && s_[pos] != '\n' && s_[pos] != '\r') {
          // ASCII needs no decoding, but other bytes are decoded so that broken UTF-8 is refused
          // even inside a comment.
          if (static_cast<unsigned char>(s_[pos]) < 0x80) {
            ++pos;
            ++col;
            continue;
          }
          auto r = util::DecodeRune(s_, pos);
          if (!r.valid()) {
            // Here() reads the members, which are stale while the scan runs on local copies. They
            // must be written back before the error is located.
            pos_ = pos;
            col_ = col;
            Fail(Here(), "Invalid UTF-8 in the document.");
          }
          pos += r.len;
          ++col;
        }
      } else {
        break;
      }
    }
    pos_ = pos;
    col_ = col;
  }

  // Checks the form and keeps the text; nothing is converted, so no number is too large here. col_
  // stays at the start of the number until the end, and errors derive their column from the bytes
  // read so far.
  Token Number(Token& t) {
    size_t b = pos_;
    bool is_float = false;
    auto here = [&] { return Location{line_, col_ + static_cast<uint32_t>(pos_ - b)}; };
    // The zero returned at the end of the text is neither a digit nor a name character, so it ends
    // each loop without a separate bounds check.
    auto peek = [&]() -> char { return pos_ < s_.size() ? s_[pos_] : '\0'; };
    auto digits = [&] {
      if (!IsDigit(peek())) Fail(here(), "Invalid number, expected digit but got " + Describe(pos_) + ".");
      while (IsDigit(peek())) ++pos_;
    };
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: "0", "-0" and "0.5" pass, "01" fails at the 1.
      if (IsDigit(peek())) Fail(here(), "Invalid number, unexpected digit after 0: " + Describe(pos_) + ".");
    } else {
      digits();
    }
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      digits();
    }
    // A number may not touch a name or another dot. Without this "1a" would split into two tokens;
    // it also refuses "0x1F" at the x and "1.5.2" at the second dot.
    if (peek() == '.' || IsNameStart(peek()))
      Fail(here(), "Invalid number, expected digit but got " + Describe(pos_) + ".");
    t.kind = is_float ? Tok::Float : Tok::Int;
    t.raw = s_.substr(b, pos_ - b);
    col_ += static_cast<uint32_t>(pos_ - b);
    t.end = pos_;
    return t;
  }

  std::string Describe(size_t at) const {
    if (at >= s_.size()) return "<EOF>";
    auto r = util::DecodeRune(s_, at);
    return "\"" + std::string(s_.substr(at, r.len)) + "\"";
  }

  // A string's body is kept raw; the parser decodes it into the arena.
  Token Str(Token& t) {
    size_t b = pos_;
    Advance(1);
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r') Fail(Here(), "Unterminated string.");
      char c = s_[pos_];
      if (c == '"') break;
      if (c == '\\') {
        // Kept so that a bad escape is reported at its backslash, not at the character after it.
        Location at = Here();
        if (pos_ + 1 >= s_.size()) Fail(Here(), "Unterminated string.");
        char e = s_[pos_ + 1];
        if (e == 'u') {
          size_t n = UnicodeEscapeLength(pos_, at);
          Advance(n);
          continue;
        }
        // strchr also finds the terminating zero of its list, so a zero byte after the backslash
        // has to be refused separately.
        if (!std::strchr("\"\\/bfnrt", e) || e == '\0') Fail(at, "Invalid character escape sequence: " + Excerpt(s_.substr(pos_, 2)) + ".");
        // Both characters are passed at once, so an escaped quote doesn't end the string.
        Advance(2);
        continue;
      }
      auto r = util::DecodeRune(s_, pos_);
      if (!r.valid() || !IsScalar(r.value)) Fail(Here(), "Invalid character within String.");
      pos_ += r.len;
      // A character is one column however many bytes it takes.
      ++col_;
    }
    // b is the offset of the opening quote. With b = 0 and the closing quote at 3, the body is the
    // two bytes from offset 1.
    t.raw = s_.substr(b + 1, pos_ - b - 1);
    Advance(1);
    t.kind = Tok::String;
    t.end = pos_;
    return t;
  }

  // The length of the escape at s_[at] ("\u..."), after checking it.
  size_t UnicodeEscapeLength(size_t at, Location loc) const {
    // Clamps the quoted part to the text that is left, then fails, so the returns after its calls
    // are never reached.
    auto bad = [&](size_t len) {
      Fail(loc, "Invalid Unicode escape sequence: " + Excerpt(s_.substr(at, std::min(len, s_.size() - at))) + ".");
    };
    if (at + 2 < s_.size() && s_[at + 2] == '{') {
      uint32_t point = 0;
      for (size_t i = at + 3; i < s_.size() && i < at + 12; ++i) {
        if (s_[i] == '}') {
          if (i == at + 3 || !IsScalar(point)) bad(i - at + 1);
          return i - at + 1;
        }
        int h = HexValue(s_[i]);
        // Checked before the shift: 0x7FFFFFF is the largest value accepted, and four more bits
        // still fit in 32.
        if (h < 0 || point > 0x7FFFFFF) bad(i - at + 1);
        point = (point << 4) | static_cast<uint32_t>(h);
      }
      bad(12);
      return 0;
    }
    auto fixed = [&](size_t p) -> int {
      if (p + 6 > s_.size() || s_[p] != '\\' || s_[p + 1] != 'u') return -1;
      int v = 0;
      for (size_t i = p + 2; i < p + 6; ++i) {
        int h = HexValue(s_[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    int v = fixed(at);
    if (v < 0) bad(6);
    if (IsScalar(static_cast<char32_t>(v))) return 6;
    if (v >= 0xD800 && v <= 0xDBFF) {
      int w = fixed(at + 6);
      if (w >= 0xDC00 && w <= 0xDFFF) return 12;
    }
    bad(6);
    return 0;
  }

  // Only finds the end and validates characters. Indentation and the escaped triple quote are
  // handled later by BlockStringValue.
  Token BlockStr(Token& t) {
    size_t b = pos_;
    Advance(3);
    while (true) {
      if (pos_ >= s_.size()) Fail(Here(), "Unterminated string.");
      if (s_.compare(pos_, 3, "\"\"\"") == 0) break;
      // The four characters of the escaped triple quote are skipped together, or its quotes would
      // close the string.
      if (s_.compare(pos_, 4, "\\\"\"\"") == 0) {
        Advance(4);
        continue;
      }
      char c = s_[pos_];
      if (c == '\n') {
        ++pos_;
        // Line breaks are legal inside a block string, and they must be counted here for the
        // tokens after it to have the right line.
        NewLine();
        continue;
      }
      if (c == '\r') {
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
        NewLine();
        continue;
      }
      auto r = util::DecodeRune(s_, pos_);
      if (!r.valid() || !IsScalar(r.value)) Fail(Here(), "Invalid character within String.");
      pos_ += r.len;
      ++col_;
    }
    t.raw = s_.substr(b + 3, pos_ - b - 3);
    Advance(3);
    t.kind = Tok::BlockString;
    t.end = pos_;
    return t;
  }

  std::string_view s_;
  size_t pos_ = 0;
  uint32_t line_ = 1, col_ = 1;
  size_t count_ = 0;
  size_t max_tokens_;
};

void AppendUtf8(std::string& out, char32_t c) { util::AppendRune(out, c); }

// The decoded text of a checked string body.
std::string DecodeString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto hex4 = [&](size_t p) {
    int v = 0;
    for (size_t i = p; i < p + 4; ++i) v = v * 16 + HexValue(raw[i]);
    return v;
  };
  // Relies on the lexer having checked the body. An escape is read past its backslash with no
  // bounds check, so unchecked text must not be passed in.
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    char e = raw[i + 1];
    switch (e) {
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u': break;
      // The quote, the backslash and the slash stand for themselves.
      default: out += e; i += 2; continue;
    }
    if (raw[i + 2] == '{') {
      uint32_t point = 0;
      size_t j = i + 3;
      for (; raw[j] != '}'; ++j) point = (point << 4) | static_cast<uint32_t>(HexValue(raw[j]));
      AppendUtf8(out, point);
      i = j + 1;
      continue;
    }
    int v = hex4(i + 2);
    if (v >= 0xD800 && v <= 0xDBFF) {
      // The second escape starts at i + 6, so its digits start at i + 8.
      int w = hex4(i + 8);
      // For D83D and DE00: 3D shifted left by ten bits is F400, plus 200 is F600, plus 10000 gives
      // 1F600.
      AppendUtf8(out, static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00)));
      i += 12;
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(v));
    i += 6;
  }
  return out;
}

}  // namespace parse_detail

using namespace parse_detail;

// Unescapes and splits the text into lines, then measures the indentation over the lines with
// content, then joins the lines from the first to the last of those. For lines indented by 4 and 6
// blanks the common part is 4, and the second line keeps 2.
std::string BlockStringValue(std::string_view raw) {
  // Split on the three line terminators, with \""" already unescaped.
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw.compare(i, 4, "\\\"\"\"") == 0) {
      text += "\"\"\"";
      // Together with the loop's own step this passes the four characters of the escape.
      i += 3;
    } else {
      text += raw[i];
    }
  }
  std::vector<std::string_view> lines;
  std::string_view t = text;
  size_t b = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n' || t[i] == '\r') {
      lines.push_back(t.substr(b, i - b));
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      b = i + 1;
    }
  }
  // The rest after the last terminator is a line too, so the list holds at least one line, even
  // for empty text.
  lines.push_back(t.substr(b));
  size_t common = SIZE_MAX;
  std::optional<size_t> first;
  size_t last = 0;
  bool any = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    // Blank lines neither lower the common indentation nor move the first and last line kept.
    if (indent == line.size()) continue;
    if (!first) first = i;
    last = i;
    any = true;
    // The first line starts right after the opening quotes, so its blanks aren't indentation: they
    // neither count here nor get removed below.
    if (i != 0 && indent < common) common = indent;
  }
  std::string out;
  if (!any) return out;
  for (size_t i = *first; i <= last; ++i) {
    auto line = lines[i];
    // A blank line in the middle may be shorter than the common indentation and then becomes
    // empty.
    if (i != 0) line = line.size() > common ? line.substr(common) : std::string_view{};
    if (i != *first) out += '\n';
    out.append(line);
  }
  return out;
}

// One method per production, working on a single current token, tok_, with the lexer standing just
// behind it. A production starts with tok_ on its first token and leaves it on the first token
// after itself.
class Parser {
 public:
  // The source is copied into the document before the lexer takes its view of that copy, so names
  // and numbers can stay views for as long as the document lives. doc_ must be declared before
  // lexer_ for this to work.
  Parser(std::shared_ptr<Document> doc, std::string_view source, const ParseLimits& limits)
      : doc_(std::move(doc)), lexer_((doc_->source_.assign(source), doc_->source_), limits.max_tokens),
        max_depth_(limits.max_depth) {}

  // Loads the first token. Without it tok_ is still the default end token, and ParseDocument would
  // refuse any text.
  void Start() { tok_ = lexer_.Next(); }

  void ParseDocument() {
    auto defs = Scratch<Definition>();
    // Runs at least once, so an empty or comment-only text fails on the end token in
    // ParseDefinition.
    do {
      defs.push_back(ParseDefinition());
    } while (tok_.kind != Tok::End);
    doc_->definitions_ = defs.Finish();
    doc_->token_count_ = lexer_.count();
  }

 private:
  template <class T>
  T* New() {
    // Nodes live in the document's arena, and the parser never destroys or frees them one by one.
    // T() gives the members their initial values.
    void* p = doc_->arena_.allocate(sizeof(T), alignof(T));
    return new (p) T();
  }
  // The lists of a production are gathered on one reusable stack per kind of
  // item (nested lists stack above their parent's items) and copied into the
  // arena whole, so parsing allocates nothing but arena space.
  template <class T>
  class ScratchList {
   public:
    ScratchList(Parser& p, std::vector<T>& v) : p_(p), v_(v), start_(v.size()) {}
    ScratchList(const ScratchList&) = delete;
    // Drops unfinished items when a production returns early or a syntax error unwinds through it.
    ~ScratchList() { v_.resize(start_); }
    void push_back(const T& x) { v_.push_back(x); }
    size_t size() const { return v_.size() - start_; }
    bool empty() const { return size() == 0; }
    // Copies this list's own items from start_ on and cuts the stack back to that point. If an
    // outer list has two items, a nested one starts at 2 and leaves 2 behind. Nested lists must be
    // finished before the outer one grows again, or their items would mix.
    std::span<const T> Finish() {
      size_t n = size();
      if (n == 0) return {};
      T* out = static_cast<T*>(p_.doc_->arena_.allocate(sizeof(T) * n, alignof(T)));
      for (size_t i = 0; i < n; ++i) new (out + i) T(v_[start_ + i]);
      v_.resize(start_);
      return {out, n};
    }

   private:
    Parser& p_;
    std::vector<T>& v_;
    size_t start_;
  };
  template <class T>
  ScratchList<T> Scratch() {
    // Picks the stack by item type, so each type may appear only once in the tuple, and a new kind
    // of list needs its own entry there.
    return ScratchList<T>(*this, std::get<std::vector<T>>(scratch_));
  }
  // For text that isn't a plain slice of the source, such as decoded strings. The stored copy has
  // no terminating zero.
  std::string_view Keep(const std::string& s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(doc_->arena_.allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // Guards the recursive productions: selection sets, values and type references share one
  // counter. At a limit of 128 the 129th nested guard fails. The destructor gives the level back,
  // so siblings don't add up.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > p.max_depth_)
        Fail(p.tok_.loc, "Document nesting exceeds " + std::to_string(p.max_depth_) + " levels.");
    }
    ~Depth() { --p.depth_; }
  };

  bool Peek(Tok k) const { return tok_.kind == k; }
  // Keywords aren't tokens of their own but names with a certain text, which is why a field may be
  // called "query" or "type".
  bool PeekKeyword(std::string_view kw) const { return tok_.kind == Tok::Name && tok_.raw == kw; }
  // Reads the following token at once, so a lexical error there is raised before the caller has
  // handled the token returned.
  Token Advance() {
    Token t = tok_;
    tok_ = lexer_.Next();
    return t;
  }
  [[noreturn]] void Unexpected(const Token& t) const {
    std::string what = TokDesc(t.kind);
    if (t.kind == Tok::Name || t.kind == Tok::Int || t.kind == Tok::Float)
      what += " \"" + Excerpt(t.raw) + "\"";
    Fail(t.loc, "Unexpected " + what + ".");
  }
  Token Expect(Tok k) {
    if (tok_.kind != k) Fail(tok_.loc, std::string("Expected ") + TokDesc(k) + ", found " + Found() + ".");
    return Advance();
  }
  bool Optional(Tok k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }
  void ExpectKeyword(std::string_view kw) {
    if (!PeekKeyword(kw)) Fail(tok_.loc, "Expected \"" + std::string(kw) + "\", found " + Found() + ".");
    Advance();
  }
  // Consumes the name only on a match, so callers can test for an optional clause and go on.
  bool OptionalKeyword(std::string_view kw) {
    if (!PeekKeyword(kw)) return false;
    Advance();
    return true;
  }
  std::string Found() const {
    std::string what = TokDesc(tok_.kind);
    if (tok_.kind == Tok::Name || tok_.kind == Tok::Int || tok_.kind == Tok::Float)
      what += " \"" + Excerpt(tok_.raw) + "\"";
    return what;
  }

  Name ParseName() {
    Token t = Expect(Tok::Name);
    return Name{t.raw, t.loc};
  }

  Token Lookahead() {
    // lexer_ already stands behind tok_, so the copy returns the token after the current one. The
    // copy is dropped, and with it its count, so no token is counted twice.
    Lexer copy = lexer_;
    return copy.Next();
  }

  Definition ParseDefinition() {
    Definition d;
    d.loc = tok_.loc;
    if (Peek(Tok::BraceL)) {
      d.kind = DefinitionKind::Operation;
      d.operation = ParseOperation();
      return d;
    }
    bool has_desc = Peek(Tok::String) || Peek(Tok::BlockString);
    // A description stands before the keyword that decides the production. Only a peek is taken,
    // because the chosen production parses the description itself.
    Token kw = has_desc ? Lookahead() : tok_;
    if (kw.kind == Tok::Name) {
      auto v = kw.raw;
      if (v == "schema") {
        d.kind = DefinitionKind::Schema;
        d.schema = ParseSchemaDefinition();
        return d;
      }
      static constexpr std::array<std::pair<std::string_view, TypeDefKind>, 6> kTypeKeywords{{
          {"scalar", TypeDefKind::Scalar},
          {"type", TypeDefKind::Object},
          {"interface", TypeDefKind::Interface},
          {"union", TypeDefKind::Union},
          {"enum", TypeDefKind::Enum},
          {"input", TypeDefKind::InputObject},
      }};
      for (auto& [name, kind] : kTypeKeywords) {
        if (v == name) {
          d.kind = DefinitionKind::Type;
          d.type = ParseTypeDefinition(kind, false);
          return d;
        }
      }
      if (v == "directive") {
        d.kind = DefinitionKind::Directive;
        d.directive = ParseDirectiveDefinition();
        return d;
      }
      // The definitions that may have a description were handled above. Any other name after one,
      // including "query" and "extend", is refused here.
      if (has_desc) Fail(tok_.loc, "Unexpected description, descriptions are supported only on type definitions.");
      if (v == "query" || v == "mutation" || v == "subscription") {
        d.kind = DefinitionKind::Operation;
        d.operation = ParseOperation();
        return d;
      }
      if (v == "fragment") {
        d.kind = DefinitionKind::Fragment;
        d.fragment = ParseFragmentDefinition();
        return d;
      }
      if (v == "extend") return ParseExtension();
    }
    // Reports the token that was judged: after a description that is the one behind it, not the
    // description.
    Unexpected(kw);
  }

  // Executable definitions.
  const OperationDefinition* ParseOperation() {
    auto* op = New<OperationDefinition>();
    op->loc = tok_.loc;
    if (Peek(Tok::BraceL)) {
      op->shorthand = true;
      op->selection_set = ParseSelectionSet();
      return op;
    }
    Token t = Expect(Tok::Name);
    if (t.raw == "query") {
      op->operation = OperationType::Query;
    } else if (t.raw == "mutation") {
      op->operation = OperationType::Mutation;
    } else if (t.raw == "subscription") {
      op->operation = OperationType::Subscription;
    } else {
      Unexpected(t);
    }
    // The parts are optional but their order is fixed; only the selection set is required, so a
    // bare "subscription" fails below.
    if (Peek(Tok::Name)) op->name = ParseName();
    op->variables = ParseVariableDefinitions();
    op->directives = ParseDirectives(false);
    op->selection_set = ParseSelectionSet();
    return op;
  }

  std::span<const VariableDefinition> ParseVariableDefinitions() {
    auto out = Scratch<VariableDefinition>();
    if (!Optional(Tok::ParenL)) return {};
    // Runs at least once, so "query () { a }" is refused on the parenthesis. The other bracketed
    // lists with a do loop refuse empty brackets the same way.
    do {
      VariableDefinition v;
      v.loc = tok_.loc;
      Expect(Tok::Dollar);
      v.name = ParseName();
      Expect(Tok::Colon);
      v.type = ParseTypeRef();
      // A default must be a constant, so "$v: Int = $w" fails in ParseValue.
      if (Optional(Tok::Equals)) v.default_value = ParseValue(true);
      v.directives = ParseDirectives(true);
      out.push_back(v);
    } while (!Optional(Tok::ParenR));
    return out.Finish();
  }

  const SelectionSet* ParseSelectionSet() {
    Depth depth(*this);
    auto* set = New<SelectionSet>();
    set->loc = tok_.loc;
    Expect(Tok::BraceL);
    auto items = Scratch<const Selection*>();
    do {
      items.push_back(ParseSelection());
    } while (!Optional(Tok::BraceR));
    set->selections = items.Finish();
    return set;
  }

  const Selection* ParseSelection() {
    auto* s = New<Selection>();
    s->loc = tok_.loc;
    if (Optional(Tok::Spread)) {
      // "on" can't be a fragment name. In "{ ...on }" it is taken as the start of a type
      // condition, and the missing type name is the error.
      if (Peek(Tok::Name) && tok_.raw != "on") {
        s->kind = SelectionKind::FragmentSpread;
        s->name = ParseName();
        s->directives = ParseDirectives(false);
        return s;
      }
      s->kind = SelectionKind::InlineFragment;
      // The condition is optional: "... { h }" and "... @include(if: true) { h }" both get here.
      if (OptionalKeyword("on")) s->type_condition = ParseName();
      s->directives = ParseDirectives(false);
      s->selection_set = ParseSelectionSet();
      return s;
    }
    s->kind = SelectionKind::Field;
    // Whether this is an alias shows only at the next token: with a colon it becomes the alias,
    // otherwise it is the field's name.
    Name first = ParseName();
    if (Optional(Tok::Colon)) {
      s->alias = first;
      s->name = ParseName();
    } else {
      s->name = first;
    }
    s->arguments = ParseArguments(false);
    s->directives = ParseDirectives(false);
    // Whether the field's type needs or forbids a selection isn't known without a schema, so both
    // forms are accepted.
    if (Peek(Tok::BraceL)) s->selection_set = ParseSelectionSet();
    return s;
  }

  std::span<const Argument> ParseArguments(bool is_const) {
    if (!Optional(Tok::ParenL)) return {};
    auto out = Scratch<Argument>();
    do {
      Argument a;
      a.name = ParseName();
      Expect(Tok::Colon);
      a.value = ParseValue(is_const);
      out.push_back(a);
    } while (!Optional(Tok::ParenR));
    return out.Finish();
  }

  std::span<const Directive> ParseDirectives(bool is_const) {
    auto out = Scratch<Directive>();
    while (Peek(Tok::At)) {
      Directive d;
      // The location is that of the at sign, not of the name.
      d.loc = Advance().loc;
      d.name = ParseName();
      d.arguments = ParseArguments(is_const);
      out.push_back(d);
    }
    return out.Finish();
  }

  const FragmentDefinition* ParseFragmentDefinition() {
    auto* f = New<FragmentDefinition>();
    f->loc = tok_.loc;
    ExpectKeyword("fragment");
    // Checked before ParseName, which would take "on" like any other name.
    if (PeekKeyword("on")) Unexpected(tok_);
    f->name = ParseName();
    ExpectKeyword("on");
    f->type_condition = ParseName();
    f->directives = ParseDirectives(false);
    f->selection_set = ParseSelectionSet();
    return f;
  }

  // is_const is handed down to list items and object fields, so a variable is refused at any depth
  // of a constant, as in "[1, $v]".
  const Value* ParseValue(bool is_const) {
    Depth depth(*this);
    auto* v = New<Value>();
    v->loc = tok_.loc;
    switch (tok_.kind) {
      case Tok::BracketL: {
        Advance();
        // Tests for the closing bracket first, so the empty list is valid, and so is the empty
        // object below.
        auto items = Scratch<const Value*>();
        while (!Optional(Tok::BracketR)) items.push_back(ParseValue(is_const));
        v->kind = ValueKind::List;
        v->list = items.Finish();
        return v;
      }
      case Tok::BraceL: {
        Advance();
        auto fields = Scratch<ObjectField>();
        while (!Optional(Tok::BraceR)) {
          ObjectField f;
          f.name = ParseName();
          Expect(Tok::Colon);
          f.value = ParseValue(is_const);
          fields.push_back(f);
        }
        v->kind = ValueKind::Object;
        v->fields = fields.Finish();
        return v;
      }
      case Tok::Int:
        v->kind = ValueKind::Int;
        // Stays a view of the source text, so digits and precision are kept as written.
        v->text = Advance().raw;
        return v;
      case Tok::Float:
        v->kind = ValueKind::Float;
        v->text = Advance().raw;
        return v;
      case Tok::String:
        v->kind = ValueKind::String;
        // The decoded text is a temporary, so it has to be copied into the arena before this
        // statement ends.
        v->text = Keep(DecodeString(Advance().raw));
        return v;
      case Tok::BlockString:
        v->kind = ValueKind::String;
        v->block = true;
        v->text = Keep(BlockStringValue(Advance().raw));
        return v;
      case Tok::Name: {
        Token t = Advance();
        if (t.raw == "true" || t.raw == "false") {
          v->kind = ValueKind::Boolean;
          v->boolean = t.raw == "true";
        } else if (t.raw == "null") {
          v->kind = ValueKind::Null;
        } else {
          // Any name other than true, false and null is an enum value here, even a keyword such as
          // "query".
          v->kind = ValueKind::Enum;
          v->text = t.raw;
        }
        return v;
      }
      case Tok::Dollar:
        if (is_const) {
          // Consumes the dollar sign to see whether a name follows, so the message can quote the
          // variable, but reports the position of the dollar sign.
          Token dollar = Advance();
          if (Peek(Tok::Name)) Fail(dollar.loc, "Unexpected variable \"$" + Excerpt(tok_.raw) + "\" in constant value.");
          Unexpected(dollar);
        }
        Advance();
        v->kind = ValueKind::Variable;
        v->text = ParseName().value;
        return v;
      default: Unexpected(tok_);
    }
  }

  // Wraps from the inside out: "[String!]!" becomes NonNull of List of NonNull of Named. Only one
  // exclamation mark is taken, so the second in "Int!!" is left over and fails in the calling
  // production.
  const Type* ParseTypeRef() {
    Depth depth(*this);
    auto* t = New<Type>();
    t->loc = tok_.loc;
    if (Optional(Tok::BracketL)) {
      t->kind = TypeKind::List;
      t->of = ParseTypeRef();
      Expect(Tok::BracketR);
    } else {
      t->kind = TypeKind::Named;
      t->name = ParseName().value;
    }
    if (Peek(Tok::Bang)) {
      auto* nn = New<Type>();
      // The wrapper shares the location of the type it wraps, so errors point at the start of the
      // type and not at its mark.
      nn->loc = t->loc;
      Advance();
      nn->kind = TypeKind::NonNull;
      nn->of = t;
      return nn;
    }
    return t;
  }

  // Type system definitions.
  const Value* ParseDescription() {
    // Null means there is no description, which differs from an empty one.
    if (!Peek(Tok::String) && !Peek(Tok::BlockString)) return nullptr;
    return ParseValue(true);
  }

  std::optional<OperationType> OperationKeyword(std::string_view v) {
    if (v == "query") return OperationType::Query;
    if (v == "mutation") return OperationType::Mutation;
    if (v == "subscription") return OperationType::Subscription;
    return std::nullopt;
  }

  std::span<const RootOperationType> ParseRootOperations() {
    auto ops = Scratch<RootOperationType>();
    Expect(Tok::BraceL);
    do {
      Token t = Expect(Tok::Name);
      auto op = OperationKeyword(t.raw);
      if (!op) Unexpected(t);
      Expect(Tok::Colon);
      // Operations are kept in source order, and a repeated one is stored again rather than
      // refused here.
      ops.push_back(RootOperationType{*op, ParseName()});
    } while (!Optional(Tok::BraceR));
    return ops.Finish();
  }

  const SchemaDefinition* ParseSchemaDefinition() {
    auto* s = New<SchemaDefinition>();
    s->loc = tok_.loc;
    s->description = ParseDescription();
    ExpectKeyword("schema");
    s->directives = ParseDirectives(true);
    s->operations = ParseRootOperations();
    return s;
  }

  std::span<const Name> ParseImplements() {
    auto out = Scratch<Name>();
    if (!OptionalKeyword("implements")) return {};
    // A leading ampersand is allowed, so "implements & A & B" and "implements A & B" give the same
    // list.
    Optional(Tok::Amp);
    do {
      out.push_back(ParseName());
    } while (Optional(Tok::Amp));
    return out.Finish();
  }

  // Serves both arguments in parentheses and input fields in braces, which differ only in their
  // brackets. A missing list is fine, but empty brackets are not.
  std::span<const InputValueDefinition> ParseInputValues(Tok open, Tok close) {
    if (!Optional(open)) return {};
    auto out = Scratch<InputValueDefinition>();
    do {
      InputValueDefinition v;
      v.description = ParseDescription();
      v.name = ParseName();
      Expect(Tok::Colon);
      v.type = ParseTypeRef();
      if (Optional(Tok::Equals)) v.default_value = ParseValue(true);
      v.directives = ParseDirectives(true);
      out.push_back(v);
    } while (!Optional(close));
    return out.Finish();
  }

  std::span<const FieldDefinition> ParseFields() {
    // A type without a block has no fields and is accepted, while "type T {}" fails on the closing
    // brace.
    if (!Optional(Tok::BraceL)) return {};
    auto out = Scratch<FieldDefinition>();
    do {
      FieldDefinition f;
      f.description = ParseDescription();
      f.name = ParseName();
      f.arguments = ParseInputValues(Tok::ParenL, Tok::ParenR);
      Expect(Tok::Colon);
      f.type = ParseTypeRef();
      f.directives = ParseDirectives(true);
      out.push_back(f);
    } while (!Optional(Tok::BraceR));
    return out.Finish();
  }

  std::span<const Name> ParseUnionMembers() {
    if (!Optional(Tok::Equals)) return {};
    auto out = Scratch<Name>();
    Optional(Tok::Pipe);
    do {
      out.push_back(ParseName());
    } while (Optional(Tok::Pipe));
    return out.Finish();
  }

  std::span<const EnumValueDefinition> ParseEnumValues() {
    if (!Optional(Tok::BraceL)) return {};
    auto out = Scratch<EnumValueDefinition>();
    do {
      EnumValueDefinition v;
      v.description = ParseDescription();
      // Such a value could never be written in a document, since ParseValue reads these three
      // names as literals.
      if (Peek(Tok::Name) && (tok_.raw == "true" || tok_.raw == "false" || tok_.raw == "null"))
        Fail(tok_.loc, "Name \"" + std::string(tok_.raw) + "\" is reserved and cannot be used for an enum value.");
      v.name = ParseName();
      v.directives = ParseDirectives(true);
      out.push_back(v);
    } while (!Optional(Tok::BraceR));
    return out.Finish();
  }

  // tok_ must stand on the description or the keyword, and for an extension on the keyword with
  // "extend" already consumed. Only the clauses of the given kind are tried, so a foreign clause
  // is left over and fails in the next definition.
  const TypeDefinition* ParseTypeDefinition(TypeDefKind kind, bool extension) {
    auto* t = New<TypeDefinition>();
    t->loc = tok_.loc;
    t->kind = kind;
    t->extension = extension;
    if (!extension) t->description = ParseDescription();
    ExpectKeyword(TypeDefKindKeyword(kind));
    t->name = ParseName();
    switch (kind) {
      case TypeDefKind::Scalar: t->directives = ParseDirectives(true); break;
      case TypeDefKind::Object:
      case TypeDefKind::Interface:
        t->interfaces = ParseImplements();
        t->directives = ParseDirectives(true);
        t->fields = ParseFields();
        break;
      case TypeDefKind::Union:
        t->directives = ParseDirectives(true);
        t->members = ParseUnionMembers();
        break;
      case TypeDefKind::Enum:
        t->directives = ParseDirectives(true);
        t->values = ParseEnumValues();
        break;
      case TypeDefKind::InputObject:
        t->directives = ParseDirectives(true);
        t->input_fields = ParseInputValues(Tok::BraceL, Tok::BraceR);
        break;
    }
    // An extension has to add something: "extend type Dog" alone fails at the token after the
    // name.
    if (extension && t->interfaces.empty() && t->directives.empty() && t->fields.empty() && t->members.empty() &&
        t->values.empty() && t->input_fields.empty())
      Unexpected(tok_);
    return t;
  }

  Definition ParseExtension() {
    Definition d;
    d.loc = tok_.loc;
    // tok_ is still "extend", so this is the keyword that picks the branch.
    Token kw = Lookahead();
    if (kw.kind == Tok::Name) {
      if (kw.raw == "schema") {
        auto* s = New<SchemaDefinition>();
        s->loc = tok_.loc;
        s->extension = true;
        ExpectKeyword("extend");
        ExpectKeyword("schema");
        s->directives = ParseDirectives(true);
        if (Peek(Tok::BraceL)) s->operations = ParseRootOperations();
        if (s->directives.empty() && s->operations.empty()) Unexpected(tok_);
        d.kind = DefinitionKind::Schema;
        d.schema = s;
        return d;
      }
      static constexpr std::array<std::pair<std::string_view, TypeDefKind>, 6> kTypeKeywords{{
          {"scalar", TypeDefKind::Scalar},
          {"type", TypeDefKind::Object},
          {"interface", TypeDefKind::Interface},
          {"union", TypeDefKind::Union},
          {"enum", TypeDefKind::Enum},
          {"input", TypeDefKind::InputObject},
      }};
      for (auto& [name, kind] : kTypeKeywords) {
        if (kw.raw == name) {
          // ParseTypeDefinition records the keyword's position. This keeps that of "extend", so
          // the extension is located at its first word.
          Location at = tok_.loc;
          ExpectKeyword("extend");
          d.kind = DefinitionKind::Type;
          auto* t = ParseTypeDefinition(kind, true);
          // The node was created non-const by New in this same parse, so writing through the cast
          // is defined.
          const_cast<TypeDefinition*>(t)->loc = at;
          d.type = t;
          return d;
        }
      }
    }
    Unexpected(kw);
  }

  const DirectiveDefinition* ParseDirectiveDefinition() {
    auto* d = New<DirectiveDefinition>();
    d->loc = tok_.loc;
    d->description = ParseDescription();
    ExpectKeyword("directive");
    Expect(Tok::At);
    d->name = ParseName();
    d->arguments = ParseInputValues(Tok::ParenL, Tok::ParenR);
    d->repeatable = OptionalKeyword("repeatable");
    ExpectKeyword("on");
    auto locs = Scratch<Name>();
    Optional(Tok::Pipe);
    static constexpr std::array<std::string_view, 19> kLocations{
        "QUERY",          "MUTATION",     "SUBSCRIPTION",     "FIELD",
        "FRAGMENT_DEFINITION", "FRAGMENT_SPREAD", "INLINE_FRAGMENT", "VARIABLE_DEFINITION",
        "SCHEMA",         "SCALAR",       "OBJECT",           "FIELD_DEFINITION",
        "ARGUMENT_DEFINITION", "INTERFACE", "UNION",          "ENUM",
        "ENUM_VALUE",     "INPUT_OBJECT", "INPUT_FIELD_DEFINITION"};
    do {
      // ParseName consumes the token, but an unknown location must be reported at that token, so a
      // copy is kept.
      Token t = tok_;
      Name n = ParseName();
      bool known = false;
      for (auto l : kLocations) known = known || l == n.value;
      if (!known) Unexpected(t);
      locs.push_back(n);
    } while (Optional(Tok::Pipe));
    d->locations = locs.Finish();
    return d;
  }

  std::shared_ptr<Document> doc_;
  // One stack for each item type used with Scratch. They keep their capacity between lists, so
  // later lists rarely need to grow them.
  std::tuple<std::vector<Definition>, std::vector<VariableDefinition>, std::vector<const Selection*>,
             std::vector<Argument>, std::vector<Directive>, std::vector<const Value*>, std::vector<ObjectField>,
             std::vector<RootOperationType>, std::vector<Name>, std::vector<InputValueDefinition>,
             std::vector<FieldDefinition>, std::vector<EnumValueDefinition>>
      scratch_;
  Lexer lexer_;
  Token tok_;
  size_t depth_ = 0;
  size_t max_depth_;
};

// Checks the size before the text is copied or read. The document is returned only when the whole
// text was parsed, never in part.
std::expected<DocumentPtr, GraphQLError> Parse(std::string_view source, const ParseLimits& limits) {
  if (source.size() > limits.max_bytes)
    return std::unexpected(GraphQLError{
        "Syntax Error: Document is larger than " + std::to_string(limits.max_bytes) + " bytes.", {}});
  auto doc = std::make_shared<Document>();
  try {
    Parser p(doc, source, limits);
    p.Start();
    p.ParseDocument();
  } catch (SyntaxFailure& f) {
    return std::unexpected(std::move(f.error));
  }
  return doc;
}

}  // namespace tavrin::graphql
