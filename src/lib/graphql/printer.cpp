// The document printer: one canonical layout, so that a printed document
// parses back to the same tree and prints the same again.
#include <string>
#include <vector>

#include "lib/graphql/language.h"

namespace tavrin::graphql {

namespace {

// Empty parts are skipped along with their separator, so callers pass optional pieces
// unconditionally: {"type", "T", "", "{...}"} joined by a space leaves no double space. `first`
// records whether something has been written, not the position, so an empty first part doesn't
// leave a leading separator.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

// `prefix` then `s`, appended: GCC 12 warns falsely about the insert that
// "literal" + string inlines (-Wstringop-overflow).
std::string Prefixed(std::string_view prefix, std::string_view s) {
  std::string out;
  out.reserve(prefix.size() + s.size());
  out += prefix;
  out += s;
  return out;
}

// An empty `s` drops both delimiters, which is how a field without arguments prints no "()".
std::string Wrap(std::string_view a, const std::string& s, std::string_view b) {
  return s.empty() ? std::string() : std::string(a) + s + std::string(b);
}

// Works on text that is already printed, so nesting depth builds up: each enclosing block shifts
// the whole inner text by two more spaces, including the lines of any block string in it. Empty
// input stays empty so that Wrap and Block can still treat it as absent.
std::string Indent(const std::string& s) {
  if (s.empty()) return s;
  std::string out = "  ";
  for (char c : s) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string Block(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  return "{\n" + Indent(Join(items, "\n")) + "\n}";
}

// Returns the list without parentheses. Callers add them with Wrap, which leaves them out when
// there are no arguments.
std::string PrintArgs(std::span<const Argument> args) {
  std::vector<std::string> parts;
  for (const auto& a : args) parts.push_back(std::string(a.name.value) + ": " + PrintValue(*a.value));
  return Join(parts, ", ");
}

std::string PrintDirectives(std::span<const Directive> ds) {
  std::vector<std::string> parts;
  for (const auto& d : ds) parts.push_back(Prefixed("@", d.name.value) + Wrap("(", PrintArgs(d.arguments), ")"));
  return Join(parts, " ");
}

// Declared ahead because fields and inline fragments contain selection sets, which in turn print
// selections.
std::string PrintSelectionSet(const SelectionSet* set);

std::string PrintSelection(const Selection& s) {
  switch (s.kind) {
    case SelectionKind::Field: {
      std::string prefix = (s.alias.value.empty() ? "" : std::string(s.alias.value) + ": ") + std::string(s.name.value);
      std::string line = prefix + Wrap("(", PrintArgs(s.arguments), ")");
      // Only the alias, name and arguments are measured, in bytes; directives, the selection set
      // and outer indentation don't count. At 80 the arguments stay on one line, at 81 each moves
      // to its own line. The newline then stands in for the comma, which GraphQL treats as
      // insignificant.
      if (line.size() > 80) {
        std::vector<std::string> parts;
        for (const auto& a : s.arguments) parts.push_back(std::string(a.name.value) + ": " + PrintValue(*a.value));
        line = prefix + Wrap("(\n", Indent(Join(parts, "\n")), "\n)");
      }
      return Join({line, PrintDirectives(s.directives), PrintSelectionSet(s.selection_set)}, " ");
    }
    case SelectionKind::FragmentSpread:
      return "..." + std::string(s.name.value) + Wrap(" ", PrintDirectives(s.directives), "");
    case SelectionKind::InlineFragment:
      // The type condition is optional. Without one, Wrap yields nothing and the result is like
      // "... @include(if: $a) {".
      return Join({"...", Wrap("on ", std::string(s.type_condition.value), ""), PrintDirectives(s.directives),
                   PrintSelectionSet(s.selection_set)},
                  " ");
  }
  return {};
}

// A null set, as on a leaf field, and a set without selections both give an empty string, which
// the Join in PrintSelection then drops.
std::string PrintSelectionSet(const SelectionSet* set) {
  if (!set) return {};
  std::vector<std::string> items;
  for (const auto* s : set->selections) items.push_back(PrintSelection(*s));
  return Block(items);
}

// The newline belongs to the result, so callers put the definition straight after it, and a
// missing description adds no blank line.
std::string PrintDescription(const Value* d) {
  if (!d) return {};
  return (d->block ? PrintBlockString(d->text) : PrintString(d->text)) + "\n";
}

std::string PrintInputValue(const InputValueDefinition& v) {
  return PrintDescription(v.description) +
         Join({std::string(v.name.value) + ": " + PrintType(*v.type),
               v.default_value ? "= " + PrintValue(*v.default_value) : "", PrintDirectives(v.directives)},
              " ");
}

// One described argument puts all of them on separate lines, since a description ends in a newline
// and its argument has to start below it. Otherwise the form is "(a: Int, b: Int = 1)".
std::string PrintArgumentDefs(std::span<const InputValueDefinition> args) {
  if (args.empty()) return {};
  bool described = false;
  std::vector<std::string> parts;
  for (const auto& a : args) {
    described = described || a.description;
    parts.push_back(PrintInputValue(a));
  }
  if (!described) return "(" + Join(parts, ", ") + ")";
  return "(\n" + Indent(Join(parts, "\n")) + "\n)";
}

std::string PrintNames(std::span<const Name> names, std::string_view sep) {
  std::vector<std::string> parts;
  for (const auto& n : names) parts.emplace_back(n.value);
  return Join(parts, sep);
}

// One routine serves all the type kinds: parts a definition doesn't have come out empty and vanish
// in Join. A union gives "union U = A | B", an object "type T implements A & B {" and its fields.
std::string PrintTypeDefinition(const TypeDefinition& t) {
  std::vector<std::string> body;
  for (const auto& f : t.fields)
    body.push_back(PrintDescription(f.description) +
                   Join({std::string(f.name.value) + PrintArgumentDefs(f.arguments) + ": " + PrintType(*f.type),
                         PrintDirectives(f.directives)},
                        " "));
  for (const auto& v : t.values)
    body.push_back(PrintDescription(v.description) + Join({std::string(v.name.value), PrintDirectives(v.directives)}, " "));
  for (const auto& v : t.input_fields) body.push_back(PrintInputValue(v));
  std::string head = std::string(t.extension ? "extend " : "") + std::string(TypeDefKindKeyword(t.kind));
  // The description is dropped for an extension, because the GraphQL grammar allows none before
  // "extend".
  return (t.extension ? "" : PrintDescription(t.description)) +
         Join({head, std::string(t.name.value), Wrap("implements ", PrintNames(t.interfaces, " & "), ""),
               PrintDirectives(t.directives), Wrap("= ", PrintNames(t.members, " | "), ""), Block(body)},
              " ");
}

}  // namespace

// Recurses from the outside in: a NonNull of a List of a NonNull Int prints as "[Int!]!". `of`
// must be set for List and NonNull, as it is dereferenced unchecked.
std::string PrintType(const Type& t) {
  switch (t.kind) {
    case TypeKind::Named: return std::string(t.name);
    case TypeKind::List: return "[" + PrintType(*t.of) + "]";
    case TypeKind::NonNull: return PrintType(*t.of) + "!";
  }
  return {};
}

std::string PrintValue(const Value& v) {
  switch (v.kind) {
    case ValueKind::Variable: return "$" + std::string(v.text);
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Enum: return std::string(v.text);
    // The `block` flag keeps the string in the form it is marked with, so a block string stays one
    // when printed.
    case ValueKind::String: return v.block ? PrintBlockString(v.text) : PrintString(v.text);
    case ValueKind::Boolean: return v.boolean ? "true" : "false";
    case ValueKind::Null: return "null";
    case ValueKind::List: {
      std::vector<std::string> parts;
      for (const auto* item : v.list) parts.push_back(PrintValue(*item));
      std::string out = "[";
      for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
      return out + "]";
    }
    case ValueKind::Object: {
      std::string out = "{";
      for (size_t i = 0; i < v.fields.size(); ++i)
        out += (i ? ", " : "") + std::string(v.fields[i].name.value) + ": " + PrintValue(*v.fields[i].value);
      return out + "}";
    }
  }
  return {};
}

std::string PrintString(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned code = c;
    // C1 controls (U+0080..U+009F) are escaped too: two bytes C2 80..9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(s[i + 1]);
      ++i;
    } else if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (code) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += kHex[code >> 4];
        out += kHex[code & 15];
    }
  }
  return out + "\"";
}

// Tells whether `s` would survive a block string round trip, given that the parser strips blank
// first and last lines and common indentation, and turns \r into \n. PrintBlockString doesn't run
// this check itself.
bool IsPrintableAsBlockString(std::string_view s) {
  if (s.empty()) return true;
  bool empty_line = true, has_indent = false, common_indent = true, seen_non_empty = false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\r' || (c < 0x20 && c != '\n' && c != '\t')) return false;
    if (c == '\n') {
      // A newline before any content means a blank first line, which parsing would remove.
      if (empty_line && !seen_non_empty) return false;
      seen_non_empty = true;
      empty_line = true;
      has_indent = false;
    } else if (c == '\t' || c == ' ') {
      has_indent = has_indent || empty_line;
    } else {
      // Stays true only while each line with content starts with a space or tab. `has_indent` is
      // reset at each newline and can be set only before the line's first other character.
      common_indent = common_indent && has_indent;
      empty_line = false;
    }
  }
  // The last line is blank, as in "a\n", and would be stripped too.
  if (empty_line) return false;
  // "  a\n  b" fails because its shared indentation would be lost. "  a" passes: a single line is
  // printed right after the opening quotes, where indentation is kept.
  if (common_indent && seen_non_empty) return false;
  return true;
}

std::string PrintBlockString(std::string_view value) {
  std::string escaped;
  for (size_t i = 0; i < value.size(); ++i) {
    // `compare` clamps its range near the end, so a shorter tail simply doesn't match. Four quotes
    // become an escaped triple followed by a plain quote.
    if (value.compare(i, 3, "\"\"\"") == 0) {
      escaped += "\\\"\"\"";
      i += 2;
    } else {
      escaped += value[i];
    }
  }
  std::vector<std::string_view> lines;
  {
    std::string_view t = escaped;
    size_t b = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n' || t[i] == '\r') {
        lines.push_back(t.substr(b, i - b));
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
        b = i + 1;
      }
    }
    lines.push_back(t.substr(b));
  }
  auto white = [](char c) { return c == ' ' || c == '\t'; };
  bool single = lines.size() == 1;
  // True when all lines after the first are empty or indented, as in "a\n  b". The parser ignores
  // the opening line when it works out common indentation, so "a" must start on a new line or "
  // b" would lose its two spaces.
  bool force_leading = lines.size() > 1;
  for (size_t i = 1; i < lines.size() && force_leading; ++i)
    force_leading = lines[i].empty() || white(lines[i][0]);
  bool trailing_triple = escaped.ends_with("\\\"\"\"");
  bool trailing_quote = value.ends_with("\"") && !trailing_triple;
  bool trailing_slash = value.ends_with("\\");
  // A final quote would merge with the closing delimiter and end the string too early, and a final
  // backslash would turn that delimiter into an escaped triple quote. A newline keeps them apart.
  bool force_trailing = trailing_quote || trailing_slash;
  // Lengths count UTF-16 units, as the description printers of other
  // implementations do, so the same texts break onto lines the same way.
  size_t units = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // Continuation bytes are skipped and a four-byte character counts as two, for its surrogate
    // pair: "é" adds 1, an emoji such as U+1F600 adds 2.
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  bool multiple = !single || units > 70 || force_trailing || force_leading || trailing_triple;
  // A single line that begins with white space must stay on the opening line; on a line of its own
  // that space would be stripped as common indentation.
  bool skip_leading = single && !value.empty() && white(value[0]);
  std::string out = "\"\"\"";
  if ((multiple && !skip_leading) || force_leading) out += '\n';
  out += escaped;
  if (multiple || force_trailing) out += '\n';
  return out + "\"\"\"";
}

std::string Print(const Document& doc) {
  std::vector<std::string> defs;
  for (const auto& d : doc.definitions()) {
    switch (d.kind) {
      case DefinitionKind::Operation: {
        const auto& op = *d.operation;
        std::vector<std::string> vars;
        for (const auto& v : op.variables) {
          std::string var = Prefixed("$", v.name.value);
          var += ": ";
          var += PrintType(*v.type);
          vars.push_back(Join({var, v.default_value ? Prefixed("= ", PrintValue(*v.default_value)) : "",
                               PrintDirectives(v.directives)},
                              " "));
        }
        std::string var_text = Wrap("(", Join(vars, ", "), ")");
        // Name and variables are one part, giving "query Q($id: ID)"; without a name the Join
        // still puts a space in, "query ($id: ID)".
        std::string prefix = Join({std::string(OperationTypeName(op.operation)),
                                   std::string(op.name.value) + var_text, PrintDirectives(op.directives)},
                                  " ");
        // A query with no name, variables or directives uses the shorthand and starts directly
        // with "{". Any other prefix must stay, or its information would be lost.
        defs.push_back((prefix == "query" ? "" : prefix + " ") + PrintSelectionSet(op.selection_set));
        break;
      }
      case DefinitionKind::Fragment: {
        const auto& f = *d.fragment;
        defs.push_back("fragment " + std::string(f.name.value) + " on " + std::string(f.type_condition.value) + " " +
                       Wrap("", PrintDirectives(f.directives), " ") + PrintSelectionSet(f.selection_set));
        break;
      }
      case DefinitionKind::Schema: {
        const auto& s = *d.schema;
        std::vector<std::string> ops;
        for (const auto& o : s.operations)
          ops.push_back(std::string(OperationTypeName(o.operation)) + ": " + std::string(o.type.value));
        defs.push_back((s.extension ? "" : PrintDescription(s.description)) +
                       Join({s.extension ? "extend schema" : "schema", PrintDirectives(s.directives), Block(ops)}, " "));
        break;
      }
      case DefinitionKind::Type: defs.push_back(PrintTypeDefinition(*d.type)); break;
      case DefinitionKind::Directive: {
        const auto& dd = *d.directive;
        defs.push_back(PrintDescription(dd.description) + "directive @" + std::string(dd.name.value) +
                       PrintArgumentDefs(dd.arguments) + (dd.repeatable ? " repeatable" : "") + " on " +
                       PrintNames(dd.locations, " | "));
        break;
      }
    }
  }
  std::string out;
  // Definitions are separated by one blank line, with no newline after the last. A document
  // without definitions prints as an empty string.
  for (size_t i = 0; i < defs.size(); ++i) out += (i ? "\n\n" : "") + defs[i];
  return out;
}

}  // namespace tavrin::graphql
