// The schema as SDL, in the layout schema tools share: descriptions as block
// strings where they survive it, defaults as the literal of their coerced
// value, only the deprecation and specifiedBy directives kept.
#include <vector>

#include "lib/graphql/coerce.h"
#include "lib/graphql/schema.h"

namespace tavrin::graphql {

namespace {

// A null description gives an empty string, and any other result ends in a newline, so callers put
// the member or type straight after it without a check. With `first` false and an indent of two
// spaces, the result opens with a newline and then the indent, which leaves a blank line above a
// described member. At an empty indent that newline is never added, because PrintSchema separates
// the top-level parts itself.
std::string Description(const Value* d, const std::string& indent = "", bool first = true) {
  if (!d) return {};
  std::string text = IsPrintableAsBlockString(d->text) ? PrintBlockString(d->text) : PrintString(d->text);
  std::string prefix = !indent.empty() && !first ? "\n" + indent : indent;
  std::string out = prefix;
  for (char c : text) {
    out += c;
    // Later lines of a block string need the indent as well, or they would start at column zero
    // inside an indented body.
    if (c == '\n') out += indent;
  }
  return out + "\n";
}

std::string Deprecated(const std::optional<std::string>& reason) {
  if (!reason) return {};
  // This is the reason a bare `@deprecated` stands for, so leaving it out reads back as the same
  // value, even where the text spelled it out.
  if (*reason == "No longer supported") return " @deprecated";
  return " @deprecated(reason: " + PrintString(*reason) + ")";
}

// The default is first coerced to the declared type and then spelled again, so its text can differ
// from the source. If either step yields nothing, the value is printed without a default and no
// error is raised.
std::string InputValueText(const Schema& s, const InputValue& v) {
  std::string out = std::string(v.name) + ": " + TypeString(v.type);
  if (v.default_value) {
    auto c = CoerceLiteral(s, v.type, *v.default_value);
    if (c) {
      if (auto text = LiteralText(s, v.type, *c)) out += " = " + *text;
    }
  }
  return out + Deprecated(v.deprecation_reason);
}

// A single described argument switches the whole list from `(a: Int, b: Int)` to one argument per
// line. `indent` is that of the line holding the list: arguments go two spaces deeper and the
// closing parenthesis returns to it.
std::string Args(const Schema& s, const std::vector<InputValue>& args, const std::string& indent = "") {
  if (args.empty()) return {};
  bool described = false;
  for (const auto& a : args) described = described || a.description;
  std::string out = "(";
  if (!described) {
    for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + InputValueText(s, args[i]);
    return out + ")";
  }
  out += "\n";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += "\n";
    out += Description(args[i].description, "  " + indent, i == 0) + "  " + indent + InputValueText(s, args[i]);
  }
  return out + "\n" + indent + ")";
}

// An empty list gives no braces at all, since SDL has no empty body. Entries arrive already
// indented and may span several lines.
std::string Block(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string out = " {\n";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n}";
}

std::string Implements(const NamedType& t) {
  if (t.interfaces.empty()) return {};
  std::string out = " implements ";
  for (size_t i = 0; i < t.interfaces.size(); ++i) out += (i ? " & " : "") + std::string(t.interfaces[i]->name);
  return out;
}

std::string TypeText(const Schema& s, const NamedType& t) {
  std::string head = Description(t.description);
  std::string name(t.name);
  switch (t.kind) {
    case TypeDefKind::Scalar:
      return head + "scalar " + name +
             (t.specified_by ? " @specifiedBy(url: " + PrintString(*t.specified_by) + ")" : "");
    case TypeDefKind::Object:
    case TypeDefKind::Interface: {
      std::vector<std::string> lines;
      for (size_t i = 0; i < t.fields.size(); ++i) {
        const auto& f = t.fields[i];
        // Arguments get the field's own indent, so described ones land at four spaces and their
        // closing parenthesis at two.
        lines.push_back(Description(f.description, "  ", i == 0) + "  " + std::string(f.name) +
                        Args(s, f.arguments, "  ") + ": " + TypeString(f.type) + Deprecated(f.deprecation_reason));
      }
      return head + (t.kind == TypeDefKind::Object ? "type " : "interface ") + name + Implements(t) + Block(lines);
    }
    case TypeDefKind::Union: {
      std::string out = head + "union " + name;
      // The equals sign comes with the first member, as in `union U = Dog | Cat`, so a union
      // without members prints just its name.
      for (size_t i = 0; i < t.members.size(); ++i) out += (i ? " | " : " = ") + std::string(t.members[i]->name);
      return out;
    }
    case TypeDefKind::Enum: {
      std::vector<std::string> lines;
      for (size_t i = 0; i < t.values.size(); ++i)
        lines.push_back(Description(t.values[i].description, "  ", i == 0) + "  " + std::string(t.values[i].name) +
                        Deprecated(t.values[i].deprecation_reason));
      return head + "enum " + name + Block(lines);
    }
    case TypeDefKind::InputObject: {
      std::vector<std::string> lines;
      for (size_t i = 0; i < t.input_fields.size(); ++i)
        lines.push_back(Description(t.input_fields[i].description, "  ", i == 0) + "  " +
                        InputValueText(s, t.input_fields[i]));
      return head + "input " + name + Block(lines);
    }
  }
  return {};
}

}  // namespace

std::string PrintSchema(const Schema& s) {
  std::vector<std::string> parts;
  // A missing root counts as conventional. A query type named `Root` does not, and so forces the
  // schema block below.
  bool conventional = (!s.query() || s.query()->name == "Query") && (!s.mutation() || s.mutation()->name == "Mutation") &&
                      (!s.subscription() || s.subscription()->name == "Subscription");
  // A description also forces the block, as it has nowhere else to go.
  if (s.description() || !conventional) {
    std::string ops;
    if (s.query()) ops += "  query: " + std::string(s.query()->name);
    if (s.mutation()) ops += std::string(ops.empty() ? "" : "\n") + "  mutation: " + std::string(s.mutation()->name);
    if (s.subscription())
      ops += std::string(ops.empty() ? "" : "\n") + "  subscription: " + std::string(s.subscription()->name);
    parts.push_back(Description(s.description()) + "schema {\n" + ops + "\n}");
  }
  for (const auto* d : s.directives()) {
    if (d->builtin) continue;
    std::string out = Description(d->description) + "directive @" + std::string(d->name) + Args(s, d->arguments) +
                      (d->repeatable ? " repeatable" : "") + " on ";
    for (size_t i = 0; i < d->locations.size(); ++i) out += (i ? " | " : "") + std::string(d->locations[i]);
    parts.push_back(out);
  }
  for (const auto* t : s.types()) {
    if (t->builtin) continue;
    parts.push_back(TypeText(s, *t));
  }
  std::string out;
  // Parts carry no trailing newline, so this join alone makes the blank line between them, and the
  // output ends without a newline.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

}  // namespace tavrin::graphql
