#include "lib/sql/value.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/util/gofmt.h"

namespace tavrin::sql {

std::string Value::String() const {
  switch (type()) {
    case Type::Null: return "NULL";
    case Type::Int: return std::to_string(int_value());
    case Type::Float: return util::Sprintf("%v", float_value());
    case Type::Text: return util::Quote(text());
    case Type::Blob: return util::Sprintf("[]byte(%q)", std::string(blob().begin(), blob().end()));
  }
  return "?";
}

namespace {

util::Status NullInto(std::string_view target) {
  return util::Fail(util::Sprintf("converting NULL to %s is unsupported", target));
}

util::Status Syntax(const Value& v, std::string_view target) {
  return util::Fail(util::Sprintf("converting %s to %s: invalid syntax", v.String(), target));
}

std::string_view TextOf(const Value& v) {
  if (v.type() == Value::Type::Text) return v.text();
  return std::string_view(reinterpret_cast<const char*>(v.blob().data()), v.blob().size());
}

}  // namespace

util::Status ScanInto(const Value& v, int64_t& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("int64");
    case Value::Type::Int: out = v.int_value(); return util::Ok();
    case Value::Type::Float: {
      double d = v.float_value();
      // Only whole numbers within range read as integers.
      if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return Syntax(v, "int64");
      out = static_cast<int64_t>(d);
      return util::Ok();
    }
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string_view s = TextOf(v);
      std::string_view digits = s;
      const bool plus = !digits.empty() && digits.front() == '+';
      if (plus) digits.remove_prefix(1);
      if (digits.empty() || (plus && digits.front() == '-')) return Syntax(v, "int64");
      int64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range)
        return util::Fail(util::Sprintf("converting %s to int64: value out of range", v.String()));
      if (ec != std::errc() || p != digits.data() + digits.size()) return Syntax(v, "int64");
      out = n;
      return util::Ok();
    }
  }
  return Syntax(v, "int64");
}

util::Status ScanInto(const Value& v, double& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("float64");
    case Value::Type::Int: out = static_cast<double>(v.int_value()); return util::Ok();
    case Value::Type::Float: out = v.float_value(); return util::Ok();
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string s(TextOf(v));
      if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return Syntax(v, "float64");
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(s.c_str(), &end);
      if (end != s.c_str() + s.size()) return Syntax(v, "float64");
      if (errno == ERANGE && std::isinf(d))
        return util::Fail(util::Sprintf("converting %s to float64: value out of range", v.String()));
      out = d;
      return util::Ok();
    }
  }
  return Syntax(v, "float64");
}

util::Status ScanInto(const Value& v, bool& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("bool");
    case Value::Type::Int:
      if (v.int_value() == 0 || v.int_value() == 1) {
        out = v.int_value() == 1;
        return util::Ok();
      }
      break;
    case Value::Type::Float: break;
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string_view s = TextOf(v);
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return util::Ok();
      }
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return util::Ok();
      }
      break;
    }
  }
  return util::Fail(util::Sprintf("couldn't convert %s into type bool", v.String()));
}

util::Status ScanInto(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::Null: return NullInto("string");
    case Value::Type::Int: out = std::to_string(v.int_value()); return util::Ok();
    case Value::Type::Float: out = util::Sprintf("%v", v.float_value()); return util::Ok();
    case Value::Type::Text: out = v.text(); return util::Ok();
    case Value::Type::Blob: out.assign(v.blob().begin(), v.blob().end()); return util::Ok();
  }
  return util::Ok();
}

util::Status ScanInto(const Value& v, Blob& out) {
  switch (v.type()) {
    case Value::Type::Null: out.clear(); return util::Ok();
    case Value::Type::Text: out.assign(v.text().begin(), v.text().end()); return util::Ok();
    case Value::Type::Blob: out = v.blob(); return util::Ok();
    case Value::Type::Int:
    case Value::Type::Float: {
      std::string s;
      (void)ScanInto(v, s);
      out.assign(s.begin(), s.end());
      return util::Ok();
    }
  }
  return util::Ok();
}

util::Status ScanInto(const Value& v, Value& out) {
  out = v;
  return util::Ok();
}

}  // namespace tavrin::sql
