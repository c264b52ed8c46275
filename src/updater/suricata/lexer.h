// The rule lexer: turns rule text into tokens, one logical line at a time
// (a physical line ending in an unescaped "\" continues on the next). Tokens
// are produced on demand into a sink in the caller's own thread; their texts
// are views into the current line and valid only while the sink handles the
// token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "updater/suricata/rule.h"

namespace tavrin::updater::suricata::lexing {

enum class TokenType : uint8_t {
  EOF_ = 1,
  Error = 2,
  Action = 3,
  DestAddr = 4,
  DestPort = 5,
  Direction = 6,
  DisabledRule = 7,
  RuleStart = 8,
  OptionKey = 9,
  OptionValue = 10,
  Protocol = 11,
  SrcAddr = 12,
  SrcPort = 13,
};

struct Token {
  TokenType typ;
  unsigned line;  // physical line the lexer stood on
  size_t pos;     // offset in the logical line (informational)
  std::string_view val;
};

// A logical line that holds one rule written as the rule reader writes
// rules back: the seven header fields (no backslash in them) each followed
// by one blank, then "(" and options "key" or "key:value", each ending in
// ";" and the next one blank away, and ")" at the end of the line; no blank
// that the reader would trim, no value that it would rewrite as far as the
// lexer knows. Its tokens would rebuild the line byte for byte, so the line
// is offered whole first. Rule files are nearly all such lines.
struct RuleLine {
  // The line, from the "#" of a disabled rule or the action on.
  std::string_view text;
  bool disabled = false;
  unsigned line = 0;  // physical line the lexer stood on
  // Offsets in the rule's text with a "#" in front (the text itself for a
  // disabled rule): the end of each header field and each option's span.
  std::array<uint32_t, 7> ends{};
  const std::vector<detail::OptionSpan>* spans = nullptr;
};

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // Returns false to stop the lexer (no further tokens, not even the end).
  virtual bool Take(const Token& t) = 0;
  // Offers a whole rule line; true when the sink took it, false to have it
  // lexed into tokens instead.
  virtual bool TakeLine(const RuleLine&) { return false; }
};

// Lexes the whole input into the sink, ending with one EOF token. A stream
// is read in large blocks; lines that lie inside a block are lexed where
// they stand.
void Lex(fileapi::Reader& reader, TokenSink& sink);
void Lex(std::string_view text, TokenSink& sink);

}  // namespace tavrin::updater::suricata::lexing
