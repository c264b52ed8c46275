#include "updater/suricata/lexer.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/util/gofmt.h"
#include "updater/suricata/rule.h"
#include "updater/suricata/scan.h"

namespace tavrin::updater::suricata::lexing {
namespace {

using scan::CharSet;
using scan::IsBlank;
using scan::npos;

constexpr CharSet kWordEnd(" \t\r\n");
constexpr CharSet kKeyEnd(":;)\n");
constexpr CharSet kValueEnd(";\n");

// Length of the trailing white space of s (Unicode spaces included).
size_t TrailingSpace(std::string_view s) {
  size_t n = s.size();
  while (n > 0) {
    auto c = static_cast<unsigned char>(s[n - 1]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      --n;
      continue;
    }
    auto tail = [&](std::string_view seq) { return n >= seq.size() && s.substr(n - seq.size(), seq.size()) == seq; };
    if (tail("\xC2\x85") || tail("\xC2\xA0")) {
      n -= 2;
      continue;
    }
    if (n >= 3) {
      auto a = static_cast<unsigned char>(s[n - 3]), b = static_cast<unsigned char>(s[n - 2]);
      if ((a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) ||
          (a == 0xE2 && b == 0x81 && c == 0x9F) || (a == 0xE1 && b == 0x9A && c == 0x80) ||
          (a == 0xE3 && b == 0x80 && c == 0x80)) {
        n -= 3;
        continue;
      }
    }
    break;
  }
  return s.size() - n;
}

// Where a complete logical line ends: blanks after its text, and a final
// backslash that has no line left to continue, are not part of it (taking
// such a backslash may bare more blanks, or another one). A physical line
// gets this trim before it is read; a line joined from continued lines needs
// it once it is complete, or a rule read from it would end in a blank (an
// escaped one, "\ ") that the rule's written line loses when read again.
size_t LogicalEnd(std::string_view s) {
  size_t n = s.size();
  for (;;) {
    n -= TrailingSpace(s.substr(0, n));
    if (n == 0 || s[n - 1] != '\\' || scan::Escaped(s, n - 1)) return n;
    --n;
  }
}

// Reads a logical line (without its line feed) as a RuleLine; false when
// some part of it is not in that form, and the lexer then reads it token by
// token (which also finds its faults). The checks follow the token path
// step by step: each accepted line is one that path reads with exactly
// these field ends and option spans.
bool ReadRuleLine(std::string_view s, RuleLine& out, std::vector<detail::OptionSpan>& spans) {
  const size_t n = s.size();
  if (n == 0 || IsBlank(static_cast<unsigned char>(s[0])) || s[0] == '(') return false;
  size_t p = 0;
  const bool disabled = s[0] == '#';
  if (disabled) {
    // What follows the "#" must be an action word, written right after it.
    p = 1;
    size_t end = p;
    while (end < n && scan::IsLetter(static_cast<unsigned char>(s[end]))) ++end;
    if (end == p || end - p > 10 || end == n || !IsBlank(static_cast<unsigned char>(s[end])) ||
        !IsRuleAction(s.substr(p, end - p)))
      return false;
  }
  // Offsets count from the "#" the stored text starts with.
  const uint32_t shift = disabled ? 0 : 1;
  auto word_end = [&](size_t from) {
    while (from < n && !IsBlank(static_cast<unsigned char>(s[from]))) ++from;
    return from;
  };
  // Action, protocol, source address and port, direction, destination
  // address and port; addresses and ports may be bracketed lists.
  constexpr bool kBracketed[7] = {false, false, true, true, false, true, true};
  for (size_t f = 0; f < 7; ++f) {
    size_t end;
    if (kBracketed[f]) {
      size_t q = p;
      if (q < n && s[q] == '!') ++q;
      end = q < n && s[q] == '[' ? scan::MatchBracket(s, q) : word_end(q);
      if (end == npos) return false;
    } else {
      end = word_end(p);
    }
    if (std::memchr(s.data() + p, '\\', end - p)) return false;
    out.ends[f] = static_cast<uint32_t>(end) + shift;
    if (f < 6) {
      // One blank, then the next field.
      if (end + 1 >= n || s[end] != ' ' || IsBlank(static_cast<unsigned char>(s[end + 1]))) return false;
      p = end + 1;
      continue;
    }
    p = end;
  }
  spans.clear();
  if (p == n) {  // no options
    out.text = s;
    out.disabled = disabled;
    return true;
  }
  if (p + 2 >= n || s[p] != ' ' || s[p + 1] != '(' || !scan::IsAlnum(static_cast<unsigned char>(s[p + 2])))
    return false;
  p += 2;
  constexpr CharSet kKeyStop(":;)\\");
  for (;;) {
    // The key, without escapes, blanks at its end or bytes other than ASCII.
    const size_t key = p;
    size_t i = p;
    while (i < n && !kKeyStop(s[i])) {
      if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
      ++i;
    }
    if (i == n || s[i] == ')' || s[i] == '\\' || IsBlank(static_cast<unsigned char>(s[i - 1]))) return false;
    const size_t key_len = i - key;
    size_t t;  // the option's ";"
    size_t val_len = 0;
    if (s[i] == ';') {
      t = i;
    } else {
      const size_t v = i + 1;
      if (v >= n || IsBlank(static_cast<unsigned char>(s[v]))) return false;
      const bool pcre = key_len == 4 && detail::EqualFold(s.substr(key, 4), "pcre");
      size_t q = v;
      if (!pcre && s[q] == '!') {
        ++q;
        while (q < n && IsBlank(static_cast<unsigned char>(s[q]))) ++q;
      }
      if (q < n && s[q] == '"') {
        size_t r = q + 1;
        while (r < n && IsBlank(static_cast<unsigned char>(s[r]))) ++r;
        if (pcre && r < n && s[r] == '/') {
          size_t j = r + 1;
          for (;; ++j) {
            if (j >= n || s[j] == '\r') return false;
            if (s[j] == '/' && !scan::Escaped(s, j)) break;
          }
          r = j + 1;
        }
        // Through the next unescaped quote, then the ";" right after it.
        size_t j = r;
        for (;;) {
          const void* quote = j < n ? std::memchr(s.data() + j, '"', n - j) : nullptr;
          if (!quote) return false;
          j = static_cast<size_t>(static_cast<const char*>(quote) - s.data());
          if (!scan::Escaped(s, j)) break;
          ++j;
        }
        if (j + 1 >= n || s[j + 1] != ';') return false;
        t = j + 1;
      } else {
        if (q >= n || s[q] == ')') return false;
        size_t j = q;
        for (;;) {
          const void* semi = j < n ? std::memchr(s.data() + j, ';', n - j) : nullptr;
          if (!semi) return false;
          j = static_cast<size_t>(static_cast<const char*>(semi) - s.data());
          if (!scan::Escaped(s, j)) break;
          ++j;
        }
        // An empty value, or one with a blank at its end, reads otherwise.
        if (j == v || IsBlank(static_cast<unsigned char>(s[j - 1]))) return false;
        t = j;
      }
      val_len = t - v;
    }
    spans.push_back(detail::OptionSpan{static_cast<uint32_t>(key) + shift, static_cast<uint32_t>(key_len),
                                       static_cast<uint32_t>(val_len)});
    // ")" ends the line, or one blank leads to the next key.
    if (t + 1 >= n) return false;
    if (s[t + 1] == ')') {
      if (t + 2 != n) return false;
      break;
    }
    if (t + 2 >= n || s[t + 1] != ' ' || !scan::IsAlnum(static_cast<unsigned char>(s[t + 2]))) return false;
    p = t + 2;
  }
  out.text = s;
  out.disabled = disabled;
  return true;
}

class Lexer : scan::Cursor {
 public:
  Lexer(fileapi::Reader* reader, std::string_view text, TokenSink& sink) : reader_(reader), block_(text), sink_(sink) {}

  void Run() {
    size_t off = 0;
    bool eof = reader_ == nullptr;
    std::string carry;  // a physical line that runs over the end of a block
    bool continued = false;
    line_buf_.clear();
    while (!stopped_) {
      // One physical line, up to and including its line feed.
      std::string_view phys;
      bool newline = false;
      for (;;) {
        const char* p = block_.data() + off;
        const size_t left = block_.size() - off;
        const void* nl = left ? std::memchr(p, '\n', left) : nullptr;
        if (nl || eof) {
          const size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) + 1 : left;
          off += len;
          newline = nl != nullptr;
          if (carry.empty()) {
            phys = {p, len};
          } else {
            carry.append(p, len);
            phys = carry;
          }
          break;
        }
        carry.append(p, left);
        if (!Refill(eof)) return;
        off = 0;
      }
      if (phys.empty()) break;
      ++line_;
      const std::string_view text = phys.substr(0, phys.size() - TrailingSpace(phys));
      // A final backslash continues the line unless it is itself escaped:
      // a rule that ends in a run of backslashes then reads back as written.
      if (!text.empty() && text.back() == '\\' && !scan::Escaped(text, text.size() - 1)) {
        line_buf_.append(text.data(), text.size() - 1);
        continued = true;
        carry.clear();
        continue;
      }
      if (continued) {
        line_buf_.append(text);
        line_buf_.resize(LogicalEnd(line_buf_));
        if (!OfferLine(line_buf_)) {
          if (newline) line_buf_ += '\n';
          LexLine(line_buf_);
        }
      } else if (OfferLine(text)) {
      } else if (!newline || text.size() + 1 == phys.size()) {
        LexLine(phys.substr(0, text.size() + (newline ? 1 : 0)));
      } else {
        line_buf_.assign(text);
        line_buf_ += '\n';
        LexLine(line_buf_);
      }
      line_buf_.clear();
      continued = false;
      carry.clear();
    }
    // A continuation left open by the last line still holds text: lex it
    // rather than drop it.
    if (continued) line_buf_.resize(LogicalEnd(line_buf_));
    if (!stopped_ && continued && !line_buf_.empty()) LexLine(line_buf_);
    if (!stopped_) Send(TokenType::EOF_, {}, 0);
  }

 private:
  // Blocks grow from 64 KiB to 1 MiB while the stream keeps filling them.
  static constexpr size_t kFirstBlock = 64 * 1024, kMaxBlock = 1024 * 1024;

  // Reads the next block of the stream; false after a read failure (which
  // has been sent).
  bool Refill(bool& eof) {
    if (!buf_ || (block_.size() == cap_ && cap_ < kMaxBlock)) {
      cap_ = buf_ ? cap_ * 2 : kFirstBlock;
      buf_.reset(new char[cap_]);
    }
    auto n = reader_->Read(std::span<char>(buf_.get(), cap_));
    if (!n) {
      ++line_;
      msg_ = util::Sprintf("reading input: %v", n.error());
      Send(TokenType::Error, msg_, 0);
      Send(TokenType::EOF_, {}, 0);
      return false;
    }
    block_ = std::string_view(buf_.get(), *n);
    if (*n == 0) eof = true;
    return true;
  }

  enum class St {
    None,
    LineStart,
    Comment,
    Action,
    Protocol,
    SrcAddr,
    SrcPort,
    Direction,
    DestAddr,
    DestPort,
    OptionsOpen,
    OptionKey,
    KeyValSep,
    KeyValSepRegexp,
    OptionValue,
    ValueQuoted,
    ValueQuotedRegexp,
    OptionTerminator,
    OptionsClose,
  };

  // Offers a logical line (without its line feed) whole; true when taken.
  bool OfferLine(std::string_view line) {
    if (stopped_ || !ReadRuleLine(line, rule_line_, spans_)) return false;
    rule_line_.line = line_;
    rule_line_.spans = &spans_;
    return sink_.TakeLine(rule_line_);
  }

  void LexLine(std::string_view line) {
    in_ = line;
    start_ = pos_ = 0;
    St st = St::LineStart;
    while (st != St::None && !stopped_) st = Step(st);
    Release();
  }

  bool Send(TokenType t, std::string_view val, size_t pos) {
    if (stopped_) return false;
    if (holding_) {
      // What follows a "#" is a disabled rule only when it reads as one; an
      // error there makes the line a comment.
      if (t == TokenType::Error) {
        held_.clear();
        holding_ = false;
        return false;
      }
      held_.push_back(Token{t, line_, pos, val});
      return true;
    }
    if (!sink_.Take(Token{t, line_, pos, val})) stopped_ = true;
    return !stopped_;
  }
  // Hands over the tokens of a disabled rule that read through.
  void Release() {
    if (!holding_) return;
    holding_ = false;
    for (const Token& t : held_)
      if (!stopped_ && !sink_.Take(t)) stopped_ = true;
    held_.clear();
  }
  void Emit(TokenType t) {
    Send(t, in_.substr(start_, pos_ - start_), pos_);
    start_ = pos_;
  }
  void EmitEmpty(TokenType t) { Send(t, {}, pos_); }
  // Emits the pending text without its trailing blanks, as Suricata reads
  // option keys and values; an escaped blank stays (the backslash before it
  // would otherwise escape the separator that follows when the rule is
  // written back).
  void EmitTrimmed(TokenType t) {
    size_t end = pos_;
    while (end > start_ && IsBlank(static_cast<unsigned char>(in_[end - 1])) && !Escaped(end - 1)) --end;
    Send(t, in_.substr(start_, end - start_), pos_);
    start_ = pos_;
  }
  St Error(std::string msg) {
    msg_ = std::move(msg);
    Send(TokenType::Error, msg_, start_);
    return St::None;
  }

  // Emits the token read, then something must follow on the line.
  St EmitBefore(TokenType t, St next, std::string_view expected) {
    Emit(t);
    IgnoreSpace();
    int c = Peek();
    if (c == -1) return Error("unexpected EOF; expected " + std::string(expected));
    if (c == '\n') return Error("unexpected new line; expected " + std::string(expected));
    return next;
  }

  St Word(TokenType t, St next, std::string_view expected) {
    size_t end = FindUnescaped(pos_, kWordEnd);
    pos_ = end == npos ? in_.size() : end;
    return EmitBefore(t, next, expected);
  }

  // "!"? then "[...]" with nesting, or a word. False on an unclosed bracket.
  bool Bracketed() {
    size_t p = pos_;
    if (p < in_.size() && in_[p] == '!') ++p;
    if (p < in_.size() && in_[p] == '[') {
      const size_t end = scan::MatchBracket(in_, p);
      if (end == npos) return false;
      pos_ = end;
      return true;
    }
    size_t end = FindUnescaped(p, kWordEnd);
    pos_ = end == npos ? in_.size() : end;
    return true;
  }

  St Header(TokenType t, St next, std::string_view name, std::string_view expected) {
    if (!Bracketed()) return Error(std::string(name) + ": unclosed bracket");
    return EmitBefore(t, next, expected);
  }

  // After an opening quote (and, for pcre, the expression): the value runs
  // through the next unescaped double quote.
  St QuotedTail() {
    size_t i = pos_;
    for (; i < in_.size(); ++i) {
      char c = in_[i];
      if (c == '\n') return Error(util::Sprintf("unexpected new line; expected a closing quote %q", "\""));
      if (c == '"' && !Escaped(i)) break;
    }
    if (i >= in_.size()) {
      if (pos_ >= in_.size()) return Error(util::Sprintf("unexpected EOF; expected a closing quote %q", "\""));
      return Error(util::Sprintf("missing closing quote %q", "\""));
    }
    pos_ = i + 1;
    Emit(TokenType::OptionValue);
    IgnoreSpace();
    int c = Peek();
    if (c == ';') return St::OptionTerminator;
    if (c == -1) return Error(util::Sprintf("unexpected EOF; expected the option terminator %q", ";"));
    if (c == '\n') return Error(util::Sprintf("unexpected new line; expected the option terminator %q", ";"));
    return Error(
        util::Sprintf("unexpected character %q; expected the option terminator %q", scan::CharAt(in_, pos_), ";"));
  }

  St SeparatorTail() {
    int c = Peek();
    if (c == -1) return Error("unexpected EOF; expected the option value");
    if (c == '\n') return Error("unexpected new line; expected the option value");
    if (c == ')') return Error(util::Sprintf("unexpected options closer %q; expected the option value", ")"));
    return St::OptionValue;
  }

  St Step(St st) {
    switch (st) {
      case St::None: return St::None;
      case St::LineStart: {
        IgnoreSpace();
        int c = Peek();
        if (c == '#') return St::Comment;
        if (c == '(') return St::OptionsOpen;
        if (c == '\n' || c == -1) return St::None;
        EmitEmpty(TokenType::RuleStart);
        return St::Action;
      }
      case St::Comment: {
        ++pos_;
        IgnoreSpace();
        size_t end = pos_;
        while (end < in_.size() && !IsBlank(static_cast<unsigned char>(in_[end]))) ++end;
        std::string_view word = in_.substr(pos_, end - pos_);
        if (word.size() <= 10 && IsAction(detail::Lower(word))) {
          holding_ = true;
          EmitEmpty(TokenType::DisabledRule);
          return St::Action;
        }
        size_t nl = in_.find('\n', pos_);
        pos_ = nl == npos ? in_.size() : nl;
        start_ = pos_;
        return St::LineStart;
      }
      case St::Action: return Word(TokenType::Action, St::Protocol, "the protocol");
      case St::Protocol: return Word(TokenType::Protocol, St::SrcAddr, "the source address");
      case St::SrcAddr: return Header(TokenType::SrcAddr, St::SrcPort, "source address", "the source port");
      case St::SrcPort: return Header(TokenType::SrcPort, St::Direction, "source port", "the direction");
      case St::Direction: return Word(TokenType::Direction, St::DestAddr, "the destination address");
      case St::DestAddr:
        return Header(TokenType::DestAddr, St::DestPort, "destination address", "the destination port");
      case St::DestPort: {
        if (!Bracketed()) return Error("destination port: unclosed bracket");
        Emit(TokenType::DestPort);
        IgnoreSpace();
        int c = Peek();
        if (c == '(') return St::OptionsOpen;
        if (c == '\n' || c == '\r' || c == '#' || c == -1) return St::None;
        return Error(
            util::Sprintf("unexpected %q; expected the options opener %q or a new line", scan::CharAt(in_, pos_), "("));
      }
      case St::OptionsOpen: {
        ++pos_;
        IgnoreSpace();
        int c = Peek();
        if (c == ')') return St::OptionsClose;
        if (c == -1)
          return Error(util::Sprintf("unexpected EOF; expected an option key or the options closer %q", ")"));
        if (c == '\n')
          return Error(util::Sprintf("unexpected new line; expected an option key or the options closer %q", ")"));
        // The first key starts as every later one must (see OptionTerminator),
        // so that options read from several lists render as one list that
        // reads back.
        if (!scan::IsAlnum(c))
          return Error(util::Sprintf("unexpected %q; expected an option key or the options closer %q",
                                     scan::RuneAt(in_, pos_), ")"));
        return St::OptionKey;
      }
      case St::OptionKey: {
        size_t end = FindUnescaped(pos_, kKeyEnd);
        if (end == npos)
          return Error(util::Sprintf(
              "unexpected EOF; expected the option key:value separator %q or the option terminator %q", ":", ";"));
        char c = in_[end];
        if (c == '\n')
          return Error(util::Sprintf(
              "unexpected new line; expected the option key:value separator %q or the option terminator %q", ":", ";"));
        if (c == ')')
          return Error(util::Sprintf(
              "unexpected %q; expected the option key:value separator %q or the option terminator %q", ")", ":", ";"));
        pos_ = end;
        std::string_view key = in_.substr(start_, pos_ - start_);
        // Case folding keeps the length of ASCII text: only a key of four
        // bytes, or one with other bytes, can be "pcre".
        bool pcre = false;
        if (key.size() == 4) {
          pcre = detail::EqualFold(key, "pcre");
        } else if (key.size() > 4) {
          for (char k : key)
            if (static_cast<unsigned char>(k) >= 0x80) {
              pcre = detail::EqualFold(key, "pcre");
              break;
            }
        }
        EmitTrimmed(TokenType::OptionKey);
        if (c == ';') return St::OptionTerminator;
        return pcre ? St::KeyValSepRegexp : St::KeyValSep;
      }
      case St::KeyValSep: {
        ++pos_;
        IgnoreSpace();
        if (Peek() == '!') {
          ++pos_;
          AcceptSpace();
        }
        if (Peek() == '"') return St::ValueQuoted;
        return SeparatorTail();
      }
      case St::KeyValSepRegexp: {
        ++pos_;
        IgnoreSpace();
        if (Peek() == '"') return St::ValueQuotedRegexp;
        return SeparatorTail();
      }
      case St::OptionValue: {
        size_t end = FindUnescaped(pos_, kValueEnd);
        pos_ = end == npos ? in_.size() : end;
        EmitTrimmed(TokenType::OptionValue);
        int c = Peek();
        if (c == ';') return St::OptionTerminator;
        if (c == -1) return Error(util::Sprintf("unexpected EOF; expected the option terminator %q", ";"));
        return Error(util::Sprintf("unexpected new line; expected the option terminator %q", ";"));
      }
      case St::ValueQuoted:
        ++pos_;
        AcceptSpace();
        return QuotedTail();
      case St::ValueQuotedRegexp: {
        ++pos_;
        AcceptSpace();
        if (Peek() == '/') {
          size_t i = pos_ + 1;
          for (;; ++i) {
            if (i >= in_.size())
              return Error(util::Sprintf(
                  "lexing regular expression: unexpected EOF; expected regular expression delimiter %q", "/"));
            char c = in_[i];
            if (c == '\n')
              return Error(util::Sprintf(
                  "lexing regular expression: unexpected new line; expected regular expression delimiter %q", "/"));
            if (c == '\r')
              return Error(util::Sprintf(
                  "lexing regular expression: unexpected carriage return; expected regular expression delimiter %q",
                  "/"));
            if (c == '/' && !Escaped(i)) break;
          }
          pos_ = i + 1;
        }
        return QuotedTail();
      }
      case St::OptionTerminator: {
        ++pos_;
        IgnoreSpace();
        int c = Peek();
        if (c == ')') return St::OptionsClose;
        if (scan::IsAlnum(c)) return St::OptionKey;
        if (c == -1)
          return Error(util::Sprintf("unexpected EOF; expected options close suffix %q or the next option", ")"));
        return Error(util::Sprintf("unexpected %q; expected options close suffix %q or the next option",
                                   scan::RuneAt(in_, pos_), ")"));
      }
      case St::OptionsClose:
        ++pos_;
        start_ = pos_;
        Release();
        return St::LineStart;
    }
    return St::None;
  }

  fileapi::Reader* reader_;      // nullptr: the whole input is block_
  std::unique_ptr<char[]> buf_;  // the block read last
  size_t cap_ = 0;
  std::string_view block_;
  TokenSink& sink_;
  std::string line_buf_;
  std::string msg_;
  bool holding_ = false;
  std::vector<Token> held_;  // the tokens of a disabled rule not yet known to read through
  RuleLine rule_line_;
  std::vector<detail::OptionSpan> spans_;  // of rule_line_
  unsigned line_ = 0;
  bool stopped_ = false;
};

}  // namespace

void Lex(fileapi::Reader& reader, TokenSink& sink) { Lexer(&reader, {}, sink).Run(); }

void Lex(std::string_view text, TokenSink& sink) { Lexer(nullptr, text, sink).Run(); }

}  // namespace tavrin::updater::suricata::lexing
