// The rule lexer: turns rule text into tokens, one logical line at a time
// (a physical line ending in an unescaped "\" continues on the next). Tokens
// are produced on demand into a sink in the caller's own thread; their texts
// are views into the current line and valid only while the sink handles the
// token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/fileapi/io.h"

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

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // Returns false to stop the lexer (no further tokens, not even the end).
  virtual bool Take(const Token& t) = 0;
};

// Lexes the whole input into the sink, ending with one EOF token. A stream
// is read in large blocks; lines that lie inside a block are lexed where
// they stand.
void Lex(fileapi::Reader& reader, TokenSink& sink);
void Lex(std::string_view text, TokenSink& sink);

}  // namespace tavrin::updater::suricata::lexing
