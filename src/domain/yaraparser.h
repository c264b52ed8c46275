// A reader of YARA rule files into the syntax tree that rule validation
// walks (yara.h). It knows the language well enough to tell the rules of a
// file apart, keep the line each starts on, and build each condition as a
// tree whose identifier nodes carry their names and whose for-in nodes carry
// their loop variables. Meta values and the text, hex and regular-expression
// strings are checked for their form and kept as text; nothing is compiled.
//
// Uploaded rule files are outside input: every construct is bounded (nesting
// depth, literal forms), and a malformed file gives an error naming its line,
// never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::domain {

// One node of a condition.
struct YaraExpr {
  enum class Kind {
    Identifier,  // Text: the name (a wildcard rule reference keeps its "*")
    ForIn,       // Vars: the loop variables; children: quantifier, iterator, body
    ForOf,       // children: quantifier, string set, body
    Of,          // children: quantifier, set [, "in" range | "at" offset]
    Operator,    // Text: the operator ("and", "==", "-", "matches", ...); one operand, or two or more
                 // (a chain of one left-associative operator is one node)
    Keyword,     // Text: true, false, filesize, entrypoint, all, any, none, them
    Number,      // Text: the literal as written
    Percent,     // children: the number of a "N% of" quantifier
    Text,        // Text: the decoded text literal
    Regexp,      // Text: the expression as written, slashes and modifiers included
    StringRef,   // Text: "$a", "#a", "@a", "!a", "$a*", "$"; children: index, range or offset
    Member,      // Text: the member name; child: the object
    Index,       // children: the object, the index
    Call,        // children: the function, then the arguments
    Range,       // children: the two bounds
    Set,         // children: the members of an enumeration
  };
  Kind kind = Kind::Keyword;
  std::string Text;
  std::vector<std::string> Vars;
  std::vector<YaraExpr> children;
  int Height = 1;  // of the subtree: 1 for a leaf

  const std::vector<YaraExpr>& Children() const { return children; }
};

struct YaraRule {
  std::string Identifier;
  int Line = 0;                        // of the "rule" keyword, counted from 1
  std::vector<std::string> Modifiers;  // "private", "global"
  std::vector<std::string> Tags;
  std::vector<std::string> Strings;  // the string identifiers, "$a", ... ("$" for anonymous ones)
  YaraExpr Condition;
};

// The syntax tree of one rule file.
struct YaraRuleSet {
  std::vector<std::string> Imports;
  std::vector<std::string> Includes;  // named, not followed
  std::vector<YaraRule> Rules;
};

// Errors read "line %d: <what was wrong>".
util::Result<YaraRuleSet> ParseYara(std::string_view text);

}  // namespace tavrin::domain
