/*
 * Turns GraphQL input into JSON values checked against the schema, and JSON values back into
 * literal text. A request's variables go first through CoerceVariableValues, which walks the given
 * JSON with InputCoercer and gathers errors. Its result is then passed to CoerceArgumentValues,
 * where CoerceLiteral walks the syntax tree and takes variable values as they are. The order
 * matters: a value that skipped the first step would enter the arguments with no more than a null
 * check. LiteralText goes the other way, with NumberText laying out its doubles.
 */
#include "lib/graphql/coerce.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tavrin::graphql {

namespace {

using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

using Coerced = std::expected<JSONValue, std::string>;

// Appended, not "\"" + string: GCC 12 warns falsely about the insert that
// operator+ inlines (-Wstringop-overflow).
std::string Quote(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

// The text is read as 64 bits and then range-checked, so 3000000000 parses but is refused.
// Requiring p to reach the end refuses text with a tail, such as "12x". After a failure out may
// already be changed, so it counts only when the result is true.
bool ParseInt32(std::string_view text, int64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= std::numeric_limits<int32_t>::min() &&
         out <= std::numeric_limits<int32_t>::max();
}

// from_chars also accepts the words "inf" and "nan", which are no GraphQL or JSON numbers; the
// isfinite test refuses them.
bool ParseDouble(std::string_view text, double& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && std::isfinite(out);
}

// A literal with variables replaced, for custom scalars that take any value.
JSONValue Untyped(const Value& v, const JSONObject* vars) {
  switch (v.kind) {
    case ValueKind::Variable: {
      // A variable that is missing becomes null here; unlike CoerceLiteral, this walk has no flag
      // to report it as absent.
      const JSONValue* found = vars ? vars->Find(v.text) : nullptr;
      return found ? *found : JSONValue(nullptr);
    }
    case ValueKind::Int: {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), i);
      // An integer too large for 64 bits falls through and is kept as a double:
      // 9223372036854775808, one past the int64_t maximum, becomes about 9.22e18.
      if (ec == std::errc() && p == v.text.data() + v.text.size()) return JSONValue(i);
      [[fallthrough]];
    }
    case ValueKind::Float: {
      double d = 0;
      std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      return JSONValue(d);
    }
    case ValueKind::String:
    case ValueKind::Enum: return JSONValue(std::string(v.text));
    case ValueKind::Boolean: return JSONValue(v.boolean);
    case ValueKind::Null: return JSONValue(nullptr);
    case ValueKind::List: {
      JSONArray a = JSONArray::New();
      for (const auto* item : v.list) a.Append(Untyped(*item, vars));
      return JSONValue(std::move(a));
    }
    case ValueKind::Object: {
      JSONObject o = JSONObject::New();
      for (const auto& f : v.fields) o.Set(std::string(f.name.value), Untyped(*f.value, vars));
      return JSONValue(std::move(o));
    }
  }
  return JSONValue(nullptr);
}

// The order of the tests decides which rule applies. A literal hook comes first, even for enums
// and built-in types, and sees the raw literal without the variables. Custom scalars leave before
// the name comparisons, so the rules for "Int", "ID" and the others hold for built-in types alone.
Coerced LeafLiteral(const NamedType& t, const Value& v, const JSONObject* vars) {
  if (t.coercion && t.coercion->parse_literal) return t.coercion->parse_literal(v);
  std::string_view n = t.name;
  if (t.kind == TypeDefKind::Enum) {
    // An enum literal is a bare name: RED can pass, while the quoted "RED" is a string and is
    // refused. Values from variables differ, since JSON can spell an enum value only as a string.
    if (v.kind != ValueKind::Enum) return std::unexpected("Enum " + Quote(n) + " cannot represent non-enum value: " + Excerpt(PrintValue(v)) + ".");
    if (!t.FindValue(v.text)) return std::unexpected("Value " + Quote(v.text) + " does not exist in " + Quote(n) + " enum.");
    return JSONValue(std::string(v.text));
  }
  // A custom scalar without a literal hook reads a literal as the JSON value
  // it spells, variables inside it replaced, through its value hook.
  if (!t.builtin) {
    JSONValue u = Untyped(v, vars);
    if (t.coercion && t.coercion->parse_value) return t.coercion->parse_value(u);
    return u;
  }
  if (n == "Int") {
    if (v.kind != ValueKind::Int) return std::unexpected("Int cannot represent non-integer value: " + Excerpt(PrintValue(v)));
    int64_t i = 0;
    if (!ParseInt32(v.text, i)) return std::unexpected("Int cannot represent non 32-bit signed integer value: " + Excerpt(v.text));
    return JSONValue(i);
  }
  if (n == "Float") {
    double d = 0;
    // An integer literal is accepted for Float, so 3 is stored as the double 3.
    if ((v.kind != ValueKind::Int && v.kind != ValueKind::Float) || !ParseDouble(v.text, d))
      return std::unexpected("Float cannot represent non numeric value: " + Excerpt(PrintValue(v)));
    return JSONValue(d);
  }
  if (n == "String") {
    if (v.kind != ValueKind::String) return std::unexpected("String cannot represent a non string value: " + Excerpt(PrintValue(v)));
    return JSONValue(std::string(v.text));
  }
  if (n == "Boolean") {
    if (v.kind != ValueKind::Boolean) return std::unexpected("Boolean cannot represent a non boolean value: " + Excerpt(PrintValue(v)));
    return JSONValue(v.boolean);
  }
  if (n == "ID") {
    // The text is kept as written, so 42 and "42" give the same ID, and an integer beyond 64 bits
    // loses no digits.
    if (v.kind != ValueKind::String && v.kind != ValueKind::Int)
      return std::unexpected("ID cannot represent a non-string and non-integer value: " + Excerpt(PrintValue(v)));
    return JSONValue(std::string(v.text));
  }
  return Untyped(v, vars);
}

}  // namespace

// Errors are plain text without a location, which the outer callers add. The absent flag separates
// a variable that was not given from a null that was: both return null, but only the first sets
// the flag, so a caller can apply a default to one and keep the other.
std::expected<JSONValue, std::string> CoerceLiteral(const Schema& schema, const Type* type, const Value& literal,
                                                    const JSONObject* variables, bool* absent) {
  if (absent) *absent = false;
  if (literal.kind == ValueKind::Variable) {
    const JSONValue* v = variables ? variables->Find(literal.text) : nullptr;
    if (!v) {
      if (type->kind == TypeKind::NonNull) return std::unexpected("Variable \"$" + std::string(literal.text) + "\" is not given.");
      if (absent) *absent = true;
      return JSONValue(nullptr);
    }
    if (v->IsNull() && type->kind == TypeKind::NonNull)
      return std::unexpected("Variable \"$" + std::string(literal.text) + "\" must not be null.");
    // Variable values were coerced by the operation's definitions.
    return *v;
  }
  if (type->kind == TypeKind::NonNull) {
    if (literal.kind == ValueKind::Null) return std::unexpected("Expected non-null value of type " + Quote(TypeString(type)) + ".");
    // Variables have returned above, so this literal can't turn out absent and the inner call
    // needs no flag.
    return CoerceLiteral(schema, type->of, literal, variables, nullptr);
  }
  if (literal.kind == ValueKind::Null) return JSONValue(nullptr);
  if (type->kind == TypeKind::List) {
    if (literal.kind != ValueKind::List) {
      // A single value stands for a list of one: 5 gives [5] for [Int] and [[5]] for [[Int]], as
      // each list level of the recursion wraps once. A null literal has already returned, so it
      // stays null and doesn't become [null].
      auto one = CoerceLiteral(schema, type->of, literal, variables, nullptr);
      if (!one) return one;
      JSONArray a = JSONArray::New();
      a.Append(std::move(*one));
      return JSONValue(std::move(a));
    }
    JSONArray a = JSONArray::New();
    for (const auto* item : literal.list) {
      bool item_absent = false;
      // A missing variable keeps its place in the list: [1, $x] without $x gives [1, null] for
      // [Int], because the call returns null along with the flag. For [Int!] the call fails
      // instead.
      auto c = CoerceLiteral(schema, type->of, *item, variables, &item_absent);
      if (!c) return c;
      a.Append(std::move(*c));
    }
    return JSONValue(std::move(a));
  }
  const NamedType* t = schema.FindType(type->name);
  if (!t) return std::unexpected("Unknown type " + Quote(type->name) + ".");
  if (t->kind == TypeDefKind::InputObject) {
    if (literal.kind != ValueKind::Object)
      return std::unexpected("Expected value of type " + Quote(t->name) + ", found " + Excerpt(PrintValue(literal)) + ".");
    // Unknown names are looked for first, because the loop below walks the type's own fields and
    // would pass over them silently.
    for (const auto& f : literal.fields)
      if (!t->FindInputField(f.name.value))
        return std::unexpected("Field " + Quote(f.name.value) + " is not defined by type " + Quote(t->name) + ".");
    JSONObject o = JSONObject::New();
    for (const auto& def : t->input_fields) {
      const ObjectField* given = nullptr;
      // The search runs to the end, so the last of several fields with the same name is used.
      for (const auto& f : literal.fields)
        if (f.name.value == def.name) given = &f;
      bool field_absent = !given;
      if (given) {
        auto c = CoerceLiteral(schema, def.type, *given->value, variables, &field_absent);
        if (!c) return std::unexpected(c.error());
        // For a nullable field, {a: $x} with $x missing acts as if a were not written: its default
        // applies, or the key stays out of the object. An explicit {a: null} is stored as null and
        // bypasses the default.
        if (!field_absent) {
          o.Set(std::string(def.name), std::move(*c));
          continue;
        }
      }
      if (def.default_value) {
        // The default belongs to the type's definition, so the request's variables are not passed
        // on to it.
        auto c = CoerceLiteral(schema, def.type, *def.default_value, nullptr, nullptr);
        if (!c) return std::unexpected(c.error());
        o.Set(std::string(def.name), std::move(*c));
      } else if (def.type->kind == TypeKind::NonNull) {
        return std::unexpected("Field " + Quote(std::string(t->name) + "." + std::string(def.name)) + " of required type " +
                               Quote(TypeString(def.type)) + " was not provided.");
      }
    }
    return JSONValue(std::move(o));
  }
  return LeafLiteral(*t, literal, variables);
}

namespace {

// Checks the JSON value of one variable against its declared type. It keeps references to the
// schema and to the caller's error list, so it must not outlive either. Leaf and Coerce return
// nullopt only after recording at least one error, which lets callers drop a failed result without
// reporting it again.
struct InputCoercer {
  const Schema& schema;
  std::vector<GraphQLError>& errors;
  std::string variable;
  Location loc;

  // The path is empty at the top of the value and grows on the way down. For variable "in" and
  // path ".tags[1]" the message reads: at "in.tags[1]".
  void Fail(const std::string& path, std::string why) {
    std::string at = path.empty() ? "" : " at \"" + variable + path + "\"";
    errors.push_back(GraphQLError{"Variable \"$" + variable + "\" got invalid value" + at + "; " + why, {loc}});
  }

  std::optional<JSONValue> Leaf(const NamedType& t, const JSONValue& v, const std::string& path) {
    // A value hook takes precedence over the enum and built-in rules below; a custom scalar
    // without one accepts the value unchanged.
    if (t.coercion && t.coercion->parse_value) {
      auto r = t.coercion->parse_value(v);
      if (!r) {
        Fail(path, r.error());
        return std::nullopt;
      }
      return *r;
    }
    std::string_view n = t.name;
    if (t.kind == TypeDefKind::Enum) {
      const std::string* s = v.string_if();
      if (!s || !t.FindValue(*s)) {
        Fail(path, "Value is not one of the values of enum " + Quote(n) + ".");
        return std::nullopt;
      }
      return v;
    }
    if (!t.builtin) return v;
    // Accepts any number with a whole value, however it is stored, so 3.0 counts as 3 and 3.5 is
    // refused. Int and ID share it and add their own limits.
    auto integral = [&](int64_t& out) {
      if (auto* i = v.int64_if()) {
        out = *i;
        return true;
      }
      double d = 0;
      if (auto* f = v.float64_if()) d = *f;
      else if (auto* text = v.number_if()) {
        if (!ParseDouble(*text, d)) return false;
      } else return false;
      // Below 9.0e15, which is under 2^53, a double holds each integer exactly. These tests must
      // come before the cast, since converting a double outside the int64_t range is undefined.
      if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15) return false;
      out = static_cast<int64_t>(d);
      return true;
    };
    if (n == "Int") {
      int64_t i = 0;
      if (!integral(i) || i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
        Fail(path, "Int cannot represent the value: a 32-bit signed integer is expected.");
        return std::nullopt;
      }
      // The value is rebuilt from i, so an input of 3.0 leaves here as the integer 3.
      return JSONValue(i);
    }
    if (n == "Float") {
      double d = 0;
      if (auto* i = v.int64_if()) d = static_cast<double>(*i);
      else if (auto* f = v.float64_if()) d = *f;
      else if (auto* text = v.number_if(); !text || !ParseDouble(*text, d)) d = std::nan("");
      if (!std::isfinite(d)) {
        Fail(path, "Float cannot represent the value: a finite number is expected.");
        return std::nullopt;
      }
      return JSONValue(d);
    }
    if (n == "String") {
      if (!v.IsString()) {
        Fail(path, "String cannot represent a non string value.");
        return std::nullopt;
      }
      return v;
    }
    if (n == "Boolean") {
      if (!v.IsBool()) {
        Fail(path, "Boolean cannot represent a non boolean value.");
        return std::nullopt;
      }
      return v;
    }
    if (n == "ID") {
      if (v.IsString()) return v;
      int64_t i = 0;
      // Numeric IDs become strings, as they do in LeafLiteral: 42 gives "42", and so does 42.0.
      if (!v.IsBool() && integral(i)) return JSONValue(std::to_string(i));
      Fail(path, "ID cannot represent a non-string and non-integer value.");
      return std::nullopt;
    }
    return v;
  }

  // Walks type and value together, peeling off one NonNull or List layer per call until a named
  // type is left. The non-null test has to come before the general null test, which accepts null
  // for any nullable type.
  std::optional<JSONValue> Coerce(const Type* type, const JSONValue& v, const std::string& path) {
    if (type->kind == TypeKind::NonNull) {
      if (v.IsNull()) {
        Fail(path, "Expected non-nullable type " + Quote(TypeString(type)) + " not to be null.");
        return std::nullopt;
      }
      return Coerce(type->of, v, path);
    }
    if (v.IsNull()) return JSONValue(nullptr);
    if (type->kind == TypeKind::List) {
      JSONArray out = JSONArray::New();
      if (const JSONArray* a = v.array_if()) {
        size_t i = 0;
        bool ok = true;
        // The loop goes on after a bad item so that one request shows all of them: [1, "a", "b"]
        // for [Int] reports [1] and [2]. The list is then incomplete and is dropped.
        for (const auto& item : *a) {
          auto c = Coerce(type->of, item, path + "[" + std::to_string(i++) + "]");
          if (!c) ok = false;
          else out.Append(std::move(*c));
        }
        if (!ok) return std::nullopt;
        return JSONValue(std::move(out));
      }
      // A lone value becomes a list of one, as in CoerceLiteral. The path gets no index, because
      // the sender wrote no list.
      auto c = Coerce(type->of, v, path);
      if (!c) return std::nullopt;
      out.Append(std::move(*c));
      return JSONValue(std::move(out));
    }
    const NamedType* t = schema.FindType(type->name);
    if (!t) {
      Fail(path, "Unknown type " + Quote(type->name) + ".");
      return std::nullopt;
    }
    if (t->kind != TypeDefKind::InputObject) return Leaf(*t, v, path);
    const JSONObject* obj = v.object_if();
    if (!obj) {
      Fail(path, "Expected type " + Quote(t->name) + " to be an object.");
      return std::nullopt;
    }
    bool ok = true;
    JSONObject out = JSONObject::New();
    for (const auto& def : t->input_fields) {
      std::string sub = path + "." + std::string(def.name);
      // A key that is present with null counts as given: it goes through Coerce, and the default
      // is not used.
      if (const JSONValue* given = obj->Find(def.name)) {
        auto c = Coerce(def.type, *given, sub);
        if (!c) ok = false;
        else out.Set(std::string(def.name), std::move(*c));
        continue;
      }
      if (def.default_value) {
        auto c = CoerceLiteral(schema, def.type, *def.default_value);
        if (c) out.Set(std::string(def.name), std::move(*c));
      } else if (def.type->kind == TypeKind::NonNull) {
        // The error names the enclosing object's path rather than sub, since the missing field has
        // no place in the input.
        Fail(path, "Field " + Quote(def.name) + " of required type " + Quote(TypeString(def.type)) + " was not provided.");
        ok = false;
      }
    }
    // The first loop looks up only fields the type defines, so keys it doesn't know need a pass of
    // their own to be reported.
    for (const auto& [key, _] : *obj) {
      if (!t->FindInputField(key)) {
        Fail(path, "Field " + Quote(Excerpt(key)) + " is not defined by type " + Quote(t->name) + ".");
        ok = false;
      }
    }
    if (!ok) return std::nullopt;
    return JSONValue(std::move(out));
  }
};

}  // namespace

// Returns either the complete set of values or the errors of all variables, never a partial
// result. A nullable variable that was not sent and has no default is left out of the object
// instead of being set to null; CoerceLiteral relies on that gap to report it as absent.
std::expected<JSONObject, std::vector<GraphQLError>> CoerceVariableValues(const Schema& schema,
                                                                          const OperationDefinition& op,
                                                                          const JSONObject& inputs) {
  std::vector<GraphQLError> errors;
  JSONObject out = JSONObject::New();
  for (const auto& def : op.variables) {
    std::string name(def.name.value);
    if (!schema.IsInputType(def.type)) {
      errors.push_back(GraphQLError{"Variable \"$" + name + "\" expected value of type " + Quote(TypeString(def.type)) +
                                        " which cannot be used as an input type.",
                                    {def.loc}});
      continue;
    }
    // An absent inputs object is treated like an empty one, so defaults and the required check
    // still apply.
    const JSONValue* given = inputs.IsAbsent() ? nullptr : inputs.Find(name);
    if (!given) {
      if (def.default_value) {
        auto c = CoerceLiteral(schema, def.type, *def.default_value);
        if (c) out.Set(name, std::move(*c));
        else errors.push_back(GraphQLError{"Variable \"$" + name + "\" has an invalid default value.", {def.loc}});
      } else if (def.type->kind == TypeKind::NonNull) {
        errors.push_back(GraphQLError{
            "Variable \"$" + name + "\" of required type " + Quote(TypeString(def.type)) + " was not provided.",
            {def.loc}});
      }
      continue;
    }
    if (given->IsNull() && def.type->kind == TypeKind::NonNull) {
      errors.push_back(GraphQLError{
          "Variable \"$" + name + "\" of non-null type " + Quote(TypeString(def.type)) + " must not be null.", {def.loc}});
      continue;
    }
    InputCoercer c{schema, errors, name, def.loc};
    // A failure needs no else branch: Coerce has already added its errors to the shared list, and
    // the check after the loop sees them.
    if (auto v = c.Coerce(def.type, *given, "")) out.Set(name, std::move(*v));
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return out;
}

// Stops at the first error, unlike CoerceVariableValues. The variables must be that function's
// output, as they are not coerced again here. The error points at the argument's value when there
// is one, and at the location passed in when a required argument is missing.
std::expected<JSONObject, GraphQLError> CoerceArgumentValues(const Schema& schema,
                                                             std::span<const InputValue> definitions,
                                                             std::span<const Argument> arguments,
                                                             const JSONObject& variables, Location at) {
  JSONObject out = JSONObject::New();
  for (const auto& def : definitions) {
    const Argument* given = nullptr;
    for (const auto& a : arguments)
      if (a.name.value == def.name) given = &a;
    bool absent = !given;
    if (given) {
      auto c = CoerceLiteral(schema, def.type, *given->value, &variables, &absent);
      if (!c)
        return std::unexpected(GraphQLError{"Argument " + Quote(def.name) + " has invalid value: " + c.error(),
                                            {given->value->loc}});
      // With a nullable argument, f(a: $x) without $x falls through to the default like a plain f.
      // If there is no default either, the key stays out of the result, so its reader can tell
      // "not given" from null.
      if (!absent) {
        out.Set(std::string(def.name), std::move(*c));
        continue;
      }
    }
    if (def.default_value) {
      auto c = CoerceLiteral(schema, def.type, *def.default_value);
      if (c) out.Set(std::string(def.name), std::move(*c));
    } else if (def.type->kind == TypeKind::NonNull) {
      return std::unexpected(GraphQLError{"Argument " + Quote(def.name) + " of required type " +
                                              Quote(TypeString(def.type)) + " was not provided.",
                                          {at}});
    }
  }
  return out;
}

std::string NumberText(double d) {
  // Negative zero also compares equal to 0, so it prints without a sign.
  if (d == 0) return "0";
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  std::string sign = d < 0 ? "-" : "";
  d = std::fabs(d);
  // The shortest round-trip digits and exponent, then laid out as
  // Number::toString does.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, p);
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  // For 1500 the scientific text is "1.5e+03": the digits are "15", k is 2, exp is 3 and n is 4.
  // The decimal point belongs after the first n digits, and an n of zero or less means leading
  // zeros.
  int exp = std::stoi(sci.substr(e + 1));
  int k = static_cast<int>(digits.size());
  int n = exp + 1;
  std::string out;
  // Whole numbers are padded with zeros: "15" with n = 4 gives "1500". Above 21 places the
  // exponent form takes over, so 1e21, with n = 22, prints as "1e+21".
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    // One digit goes before the point, so the exponent shown is n - 1. For 1.5e-7, n is -6 and the
    // result is "1.5e-7", whereas 0.00015, with n = -3, is still written out by the branch above.
    std::string es = (n - 1 >= 0 ? "+" : "-") + std::to_string(std::abs(n - 1));
    out = digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + "e" + es;
  }
  return sign + out;
}

// Spells a JSON value as a GraphQL literal of the given type. The type steers lists, input
// objects, enums and IDs; booleans and numbers are printed by what the value holds. nullopt means
// that no literal can be given, and the list and object branches then leave out that entry and go
// on.
std::optional<std::string> LiteralText(const Schema& schema, const Type* type, const JSONValue& value) {
  if (type->kind == TypeKind::NonNull) {
    auto inner = LiteralText(schema, type->of, value);
    // The inner call prints null as a valid text, which a non-null type can't take.
    if (inner && *inner == "null") return std::nullopt;
    return inner;
  }
  if (value.IsNull()) return "null";
  if (type->kind == TypeKind::List) {
    if (const JSONArray* a = value.array_if()) {
      std::string out = "[";
      bool first = true;
      for (const auto& item : *a) {
        auto t = LiteralText(schema, type->of, item);
        if (!t) continue;
        out += (first ? "" : ", ") + *t;
        first = false;
      }
      return out + "]";
    }
    // A single value for a list type is printed without brackets, which CoerceLiteral reads back
    // as a list of one.
    return LiteralText(schema, type->of, value);
  }
  const NamedType* t = schema.FindType(type->name);
  if (!t) return std::nullopt;
  if (t->kind == TypeDefKind::InputObject) {
    const JSONObject* o = value.object_if();
    if (!o) return std::nullopt;
    std::string out = "{";
    bool first = true;
    // Fields come out in the type's order, whatever the order in the object, and keys the type
    // doesn't define are not printed.
    for (const auto& f : t->input_fields) {
      const JSONValue* v = o->Find(f.name);
      if (!v) continue;
      auto text = LiteralText(schema, f.type, *v);
      if (!text) continue;
      out += (first ? "" : ", ") + std::string(f.name) + ": " + *text;
      first = false;
    }
    return out + "}";
  }
  if (const bool* b = value.bool_if()) return *b ? "true" : "false";
  if (const int64_t* i = value.int64_if()) return std::to_string(*i);
  if (const double* d = value.float64_if()) {
    if (!std::isfinite(*d)) return std::nullopt;
    return NumberText(*d);
  }
  if (const std::string* s = value.string_if()) {
    // Enum values are bare names; quotes would turn them into strings, which LeafLiteral refuses
    // for an enum.
    if (t->kind == TypeDefKind::Enum) return *s;
    if (t->name == "ID" && t->builtin) {
      std::string_view v = *s;
      // An ID is printed as a number only if its text is a valid integer literal: "42" and "-5"
      // lose their quotes, while "007" keeps them because of the leading zeros, as does "-", which
      // has no digits.
      std::string_view digits = v.starts_with('-') ? v.substr(1) : v;
      bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
                     (digits == "0" || digits[0] != '0');
      if (integer) return *s;
    }
    return PrintString(*s);
  }
  return std::nullopt;
}

}  // namespace tavrin::graphql
