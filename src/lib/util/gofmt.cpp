/*
 * Formats text in the manner of Go's fmt package from type-erased arguments. The factories turn a
 * value into a FmtArg with a kind and a type name; Render scans the format, collects flags, width
 * and precision in a Spec and has Printer append each argument by kind and verb. Mistakes in a
 * format, such as a missing argument or an unfit verb, become marker text in the output and not a
 * failure. SprintfArgs and ErrorfArgs both run on Render, the latter also collecting the errors
 * given to %w.
 */
#include "lib/util/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/util/hex.h"
#include "lib/util/timefmt.h"
#include "lib/util/utf8.h"

namespace tavrin::util {

FmtArg::FmtArg() = default;
FmtArg::FmtArg(const FmtArg&) = default;
FmtArg::FmtArg(FmtArg&&) noexcept = default;
FmtArg& FmtArg::operator=(const FmtArg&) = default;
FmtArg& FmtArg::operator=(FmtArg&&) noexcept = default;
FmtArg::~FmtArg() = default;

// Leaves the kind as the default constructor sets it, so that default has to stay Nil.
FmtArg FmtArg::Nil(std::string_view type_name) {
  FmtArg a;
  a.type_ = type_name;
  return a;
}

// Shares i_ with the signed integers: Print tests it against zero, and Map sorts false before
// true.
FmtArg FmtArg::Bool(bool v) {
  FmtArg a;
  a.kind_ = Kind::Bool;
  a.i_ = v;
  a.type_ = "bool";
  return a;
}

// The type name shows up in %T and in the markers for unfit verbs and surplus arguments, as in
// "%!s(int=5)".
FmtArg FmtArg::Int(int64_t v, std::string_view type_name) {
  FmtArg a;
  a.kind_ = Kind::Int;
  a.i_ = v;
  a.type_ = type_name;
  return a;
}

// Kept apart from i_, so that values above the signed 64-bit maximum keep their size.
FmtArg FmtArg::Uint(uint64_t v, std::string_view type_name) {
  FmtArg a;
  a.kind_ = Kind::Uint;
  a.u_ = v;
  a.type_ = type_name;
  return a;
}

FmtArg FmtArg::Float(double v, std::string_view type_name) {
  FmtArg a;
  a.kind_ = Kind::Float;
  a.f_ = v;
  a.type_ = type_name;
  return a;
}

FmtArg FmtArg::String(std::string v, std::string_view type_name) {
  FmtArg a;
  a.kind_ = Kind::String;
  a.s_ = std::move(v);
  a.type_ = type_name;
  return a;
}

// Uses the same field as text; the kind alone makes %v print numbers. The bytes "AB" give "[65
// 66]" with %v and "AB" with %s.
FmtArg FmtArg::Bytes(std::string v) {
  FmtArg a;
  a.kind_ = Kind::Bytes;
  a.s_ = std::move(v);
  a.type_ = "[]uint8";
  return a;
}

// The message is copied for printing, while err_ keeps the error itself, so that %w can put it on
// the chain of a new error with its identity intact.
FmtArg FmtArg::Err(const util::Error& e) {
  FmtArg a;
  a.kind_ = Kind::Error;
  a.s_ = e.Message();
  a.err_ = std::make_shared<util::Error>(e);
  a.type_ = "*errors.errorString";
  return a;
}

FmtArg FmtArg::Duration(std::chrono::nanoseconds d) {
  FmtArg a;
  a.kind_ = Kind::Duration;
  a.i_ = d.count();
  a.type_ = "time.Duration";
  return a;
}

// Held as nanoseconds since the epoch, which in 64 bits reach about 292 years to either side of
// it.
FmtArg FmtArg::Time(std::chrono::system_clock::time_point t) {
  FmtArg a;
  a.kind_ = Kind::Time;
  a.i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  a.type_ = "time.Time";
  return a;
}

FmtArg FmtArg::List(std::vector<FmtArg> items, std::string_view type_name) {
  FmtArg a;
  a.kind_ = Kind::List;
  a.items_ = std::move(items);
  a.type_ = type_name;
  return a;
}

// Only the numeric address is kept; the object behind it plays no part in the output.
FmtArg FmtArg::Pointer(const void* p, std::string_view type_name) {
  FmtArg a;
  a.kind_ = Kind::Pointer;
  a.u_ = reinterpret_cast<uintptr_t>(p);
  a.type_ = type_name;
  return a;
}

// The caller supplies the finished text, and Print treats it like any other String argument.
FmtArg FmtArg::Stringer(std::string text, std::string_view type_name) {
  FmtArg a = String(std::move(text), type_name);
  a.stringer_ = true;
  return a;
}

FmtArg FmtArg::Map(std::vector<std::pair<FmtArg, FmtArg>> entries, std::string_view type_name) {
  // Keys print in a stable order: numbers by value, texts byte-wise.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const FmtArg& x = a.first;
    const FmtArg& y = b.first;
    // Keys of different kinds are grouped by kind first, because their values sit in different
    // fields and cannot be compared with each other.
    if (x.kind() != y.kind()) return x.kind() < y.kind();
    switch (x.kind()) {
      case Kind::Int:
      case Kind::Bool:
      case Kind::Duration:
      case Kind::Time: return x.int_value() < y.int_value();
      case Kind::Uint:
      case Kind::Pointer: return x.uint_value() < y.uint_value();
      case Kind::Float: return x.float_value() < y.float_value();
      // Strings, byte strings and errors hold their content as text, so the text decides.
      default: return x.text() < y.text();
    }
  });
  FmtArg a;
  a.kind_ = Kind::Map;
  a.type_ = type_name;
  // Key and value go in one after the other, so items_ has an even length and Print can walk it in
  // steps of two. The sort has to come before this, while the pairs are still together.
  for (auto& [k, v] : entries) {
    a.items_.push_back(std::move(k));
    a.items_.push_back(std::move(v));
  }
  return a;
}

namespace {

// One parsed directive. A width or precision of -1 means that none was given, which differs from
// an explicit 0: "%.0s" prints nothing of a string, while "%s" prints all of it.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Fills body up to the width and never cuts it; without a width n is not positive and body goes
// out as it is. At width 6, "-42" becomes "   -42", with the minus flag "-42   " and with the zero
// flag "-00042". Callers clear allow_zero where zeros would spoil the text, as with strings.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool allow_zero = true) {
  int n = sp.width - static_cast<int>(body.size());
  if (n <= 0) {
    out += body;
    return;
  }
  if (sp.minus) {
    out += body;
    out.append(n, ' ');
  } else if (sp.zero && allow_zero) {
    // Zero padding goes after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(n, '0');
    out += body.substr(sign);
  } else {
    out.append(n, ' ');
    out += body;
  }
}

// Wraps s in the quote character q and escapes what would not print. Valid multi-byte UTF-8 is
// copied unchanged.
std::string QuoteWith(std::string_view s, char q) {
  std::string out(1, q);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = 1;
    if (c >= 0x80) {
      if (const Rune r = DecodeRune(s, i); r.valid()) {
        len = r.len;
        out.append(s.substr(i, len));
      } else {
        // A byte that starts no valid sequence is escaped alone, and the scan resumes at the very
        // next byte, so a valid character after it is still recognised.
        out += "\\x";
        AppendHexByte(out, c);
        len = 1;
      }
      i += len;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Only the quote in use needs a backslash: an apostrophe stays bare between double quotes.
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += q;
  return out;
}

// The flags decide spacing and prefix. For the bytes "AB" the result is "4142" without flags, "41
// 42" with space, "0x4142" with sharp and "0x41 0x42" with both.
std::string Hex(std::string_view s, bool upper, bool sharp, bool space) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (space && i > 0) out += ' ';
    if (sharp && (space || i == 0)) out += upper ? "0X" : "0x";
    unsigned char c = s[i];
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Sign and magnitude come separately, so the lowest int64, whose magnitude fits no int64, prints
// as well. Precision is a minimum count of digits without sign or prefix: -7 at precision 3 gives
// "-007".
std::string IntText(bool neg, uint64_t mag, const Spec& sp, int base, bool upper) {
  // Base 2 is the longest case in use with 64 digits, so the buffer holds any value.
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, end);
  if (upper) std::transform(digits.begin(), digits.end(), digits.begin(), ::toupper);
  if (sp.prec >= 0) {
    // Zero at an explicit precision of 0 prints no digits, as in Go.
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // No octal prefix is added when the digits already start with a zero: 8 at precision 3 is
    // "010" with or without the sharp flag.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + digits;
}

// Go's %e/%f/%g/%v forms of a float.
std::string FloatText(double v, const Spec& sp, char verb) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[512];
  std::string out;
  // A negative number brings its own minus. For the others plus wins over space when both flags
  // are set.
  auto sign = [&](std::string s) {
    if (!s.empty() && s[0] != '-') {
      if (sp.plus)
        s.insert(s.begin(), '+');
      else if (sp.space)
        s.insert(s.begin(), ' ');
    }
    return s;
  };
  auto fix_exp = [](std::string s) {
    // Exponents have at least two digits: "1e+06".
    auto pos = s.find_first_of("eE");
    if (pos == std::string::npos || pos + 2 >= s.size()) return s;
    // The cut falls after the letter and the exponent's sign. "1e+006" splits into "1e+" and
    // "006", which shrinks to "06", while a lone "6" would grow to "06".
    std::string mant = s.substr(0, pos + 2);
    std::string exp = s.substr(pos + 2);
    while (exp.size() > 2 && exp[0] == '0') exp.erase(exp.begin());
    if (exp.size() < 2) exp.insert(exp.begin(), '0');
    return mant + exp;
  };
  switch (verb) {
    case 'e':
    case 'E': {
      // Without a precision the e and f forms show six digits after the point, as in C and Go.
      int p = sp.prec < 0 ? 6 : sp.prec;
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, p);
      std::string s = fix_exp(std::string(buf, r.ptr));
      if (verb == 'E') std::transform(s.begin(), s.end(), s.begin(), ::toupper);
      return sign(s);
    }
    case 'f':
    case 'F': {
      int p = sp.prec < 0 ? 6 : sp.prec;
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, p);
      return sign(std::string(buf, r.ptr));
    }
    default: {  // 'g', 'G', 'v'
      std::to_chars_result r;
      if (sp.prec >= 0) {
        // Here precision counts significant digits, and 0 is raised to 1: 1234.5 at precision 3
        // gives "1.23e+03".
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
        std::string s = fix_exp(std::string(buf, r.ptr));
        if (verb == 'G') std::transform(s.begin(), s.end(), s.begin(), ::toupper);
        return sign(s);
      }
      // Shortest digits that read back to v; the exponent form when the
      // decimal exponent is below -4 or at least 6 ("1e+06", "100000").
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      // The scientific form is made first to learn the decimal exponent. 123456 gives
      // "1.23456e+05", so exponent 5 leads to the fixed form "123456"; 1234567 has exponent 6 and
      // stays "1.234567e+06".
      std::string sci(buf, r.ptr);
      auto epos = sci.find('e');
      int exp = std::stoi(sci.substr(epos + 1));
      const int eprec = 6;
      std::string s;
      if (exp < -4 || exp >= eprec) {
        s = fix_exp(sci);
      } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        s.assign(buf, r.ptr);
      }
      if (verb == 'G') std::transform(s.begin(), s.end(), s.begin(), ::toupper);
      return sign(s);
    }
  }
}

// Appends arguments to a string that Render owns and that must outlive the Printer. Print calls
// itself for the elements of lists and maps, and BadVerb calls Print again with the verb v. That
// ends because each kind in Print's switch accepts v; a new kind has to accept it too, or the two
// would call each other without end.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void BadVerb(const FmtArg& a, char verb) {
    out_ += "%!";
    out_ += verb;
    out_ += '(';
    if (a.kind() == FmtArg::Kind::Nil) {
      out_ += "<nil>";
    } else {
      out_ += a.type_name();
      out_ += '=';
      // A fresh Spec drops the flags and width of the directive: "%5t" with the int 3 gives
      // "%!t(int=3)".
      Spec sp;
      Print(a, sp, 'v', 0);
    }
    out_ += ')';
  }

  void Print(const FmtArg& a, const Spec& sp, char verb, int depth) {
    using K = FmtArg::Kind;
    // %T applies to any kind, so it is settled before the switch on the kind. A Nil shows its type
    // name if it has one.
    if (verb == 'T') {
      Pad(out_, a.kind() == K::Nil && a.type_name().empty() ? "<nil>" : a.type_name(), sp, false);
      return;
    }
    if (verb == 'p') {
      // Other kinds hold no address, so %p on them yields the marker.
      if (a.kind() != K::Pointer) return BadVerb(a, verb);
      Pad(out_, "0x" + IntText(false, a.uint_value(), Spec{}, 16, false), sp);
      return;
    }
    switch (a.kind()) {
      case K::Nil:
        // Throughout this method w prints like v; its further meaning, the cause chain, is handled
        // in Render.
        if (verb == 'v' || verb == 'w') {
          Pad(out_, "<nil>", sp, false);
        } else {
          BadVerb(a, verb);
        }
        return;
      case K::Bool:
        if (verb == 'v' || verb == 't' || verb == 'w') {
          Pad(out_, a.int_value() ? "true" : "false", sp, false);
        } else {
          BadVerb(a, verb);
        }
        return;
      case K::Int:
      case K::Uint: {
        bool neg = a.kind() == K::Int && a.int_value() < 0;
        // The negation is done in unsigned arithmetic, because negating the lowest int64 as a
        // signed number would overflow. There 0 - 2^63 wraps to 2^63, the right magnitude.
        uint64_t mag = a.kind() == K::Uint ? a.uint_value()
                       : neg               ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.int_value())
                                           : static_cast<uint64_t>(a.int_value());
        Spec isp = sp;
        // A given precision already fixes the digit count, so the zero flag then gives way to
        // spaces: 42 is "00042" with "%05d" but "  042" with "%05.3d".
        bool zero_ok = sp.prec < 0;
        switch (verb) {
          case 'v':
          case 'd':
          case 'w': Pad(out_, IntText(neg, mag, isp, 10, false), sp, zero_ok); return;
          case 'x': Pad(out_, IntText(neg, mag, isp, 16, false), sp, zero_ok); return;
          case 'X': Pad(out_, IntText(neg, mag, isp, 16, true), sp, zero_ok); return;
          case 'o': Pad(out_, IntText(neg, mag, isp, 8, false), sp, zero_ok); return;
          case 'b': Pad(out_, IntText(neg, mag, isp, 2, false), sp, zero_ok); return;
          // The number is taken as a code point and written as UTF-8: 65 gives A, and with %q the
          // same character in single quotes.
          case 'c': {
            std::string s;
            AppendRune(s, static_cast<char32_t>(mag));
            Pad(out_, s, sp, false);
            return;
          }
          case 'q': {
            std::string s;
            AppendRune(s, static_cast<char32_t>(mag));
            Pad(out_, QuoteWith(s, '\''), sp, false);
            return;
          }
          default: BadVerb(a, verb); return;
        }
      }
      case K::Float:
        switch (verb) {
          case 'v':
          case 'g':
          case 'G':
          case 'e':
          case 'E':
          case 'f':
          case 'F':
          case 'w': Pad(out_, FloatText(a.float_value(), sp, verb == 'w' ? 'v' : verb), sp); return;
          default: BadVerb(a, verb); return;
        }
      case K::String:
      case K::Bytes:
      case K::Error: {
        const std::string& s = a.text();
        switch (verb) {
          case 'v':
          case 's':
          case 'w': {
            // Precision plays no part in this list form; width applies to the list as a whole.
            if (a.kind() == K::Bytes && (verb == 'v' || verb == 'w')) {
              // A byte slice prints as a list of numbers with %v.
              std::string body = "[";
              for (size_t i = 0; i < s.size(); ++i) {
                if (i) body += ' ';
                body += std::to_string(static_cast<unsigned char>(s[i]));
              }
              body += ']';
              Pad(out_, body, sp, false);
              return;
            }
            std::string_view body = s;
            // A precision caps the text: "%.2s" of "hello" gives "he". The cap is compared with
            // the size first, so a larger precision changes nothing.
            if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < body.size()) body = body.substr(0, sp.prec);
            Pad(out_, body, sp, false);
            return;
          }
          case 'q': Pad(out_, QuoteWith(s, '"'), sp, false); return;
          case 'x': Pad(out_, Hex(s, false, sp.sharp, sp.space), sp, false); return;
          case 'X': Pad(out_, Hex(s, true, sp.sharp, sp.space), sp, false); return;
          default: BadVerb(a, verb); return;
        }
      }
      case K::Duration:
        // %d shows the bare count of nanoseconds, so 1.5 seconds print as 1500000000; the verbs
        // below give the readable form "1.5s".
        if (verb == 'd') {
          Pad(out_,
              IntText(a.int_value() < 0, a.int_value() < 0 ? 0 - static_cast<uint64_t>(a.int_value()) : a.int_value(),
                      sp, 10, false),
              sp);
          return;
        }
        if (verb == 'v' || verb == 's' || verb == 'w') {
          Pad(out_, FormatDuration(std::chrono::nanoseconds(a.int_value())), sp, false);
          return;
        }
        if (verb == 'q') {
          Pad(out_, QuoteWith(FormatDuration(std::chrono::nanoseconds(a.int_value())), '"'), sp, false);
          return;
        }
        BadVerb(a, verb);
        return;
      case K::Time:
        if (verb == 'v' || verb == 's' || verb == 'w' || verb == 'q') {
          // The stored nanoseconds are cast back to the tick of the system clock, which is coarser
          // on some platforms.
          std::string t = FormatGoTime(
              std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::nanoseconds(a.int_value()))));
          Pad(out_, verb == 'q' ? QuoteWith(t, '"') : t, sp, false);
          return;
        }
        BadVerb(a, verb);
        return;
      case K::List: {
        // Go applies the verb to each element: "[a b]".
        std::string body;
        // Elements print into out_, so the text so far is set aside in saved, and the finished
        // list is appended once that text has been swapped back.
        std::string saved;
        saved.swap(out_);
        out_ += '[';
        // Width and flags apply to each element, not to the list: "%3d" of 1 and 2 gives "[  1
        // 2]".
        Spec inner = sp;
        inner.width = sp.width;
        for (size_t i = 0; i < a.items().size(); ++i) {
          if (i) out_ += ' ';
          Print(a.items()[i], inner, verb, depth + 1);
        }
        out_ += ']';
        body.swap(out_);
        out_.swap(saved);
        out_ += body;
        return;
      }
      case K::Map: {
        out_ += "map[";
        Spec inner = sp;
        // Even positions hold keys and odd ones their values, already sorted by FmtArg::Map, as in
        // "map[a:1 b:2]". Verb and flags apply to both, so a verb that fits only the values marks
        // each key as unfit.
        for (size_t i = 0; i + 1 < a.items().size(); i += 2) {
          if (i) out_ += ' ';
          Print(a.items()[i], inner, verb, depth + 1);
          out_ += ':';
          Print(a.items()[i + 1], inner, verb, depth + 1);
        }
        out_ += ']';
        return;
      }
      case K::Pointer:
        if (verb == 'v' || verb == 'w') {
          Pad(out_, "0x" + IntText(false, a.uint_value(), Spec{}, 16, false), sp);
          return;
        }
        BadVerb(a, verb);
        return;
    }
  }

 private:
  std::string& out_;
};

// Copies literal text up to the next percent sign, then reads flags, width, precision and verb in
// that order, and takes arguments from left to right through argi. wrapped may be null, as for
// SprintfArgs: %w then still prints the message but its error is not collected.
std::string Render(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer pr(out);
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // A percent sign at the very end has no verb; the marker takes its place and the scan stops.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and may repeat; the first other character ends the loop. A zero
    // in this place is a flag and not part of the width, so "%05d" means zero flag and width 5.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        // Left alignment beats zero fill in either order: minus clears zero here, and a later 0 is
        // ignored while minus is set.
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    // Serves width and precision alike: a star takes the number from the next argument, digits
    // give it directly. With neither, dst keeps its value, which leaves an absent width at -1.
    auto read_num = [&](int& dst) {
      if (i < n && format[i] == '*') {
        ++i;
        // The star uses up its argument before the verb gets one: in "%*d" with 5 and 42, 5 is the
        // width and 42 is printed.
        if (argi < args.size() && (args[argi].kind() == FmtArg::Kind::Int || args[argi].kind() == FmtArg::Kind::Uint)) {
          dst = static_cast<int>(args[argi].int_value() ? args[argi].int_value() : args[argi].uint_value());
          ++argi;
        } else {
          out += "%!(BADWIDTH)";
          // The unfit argument is used up too, so the verb goes on with the one after it.
          if (argi < args.size()) ++argi;
        }
        return;
      }
      int v = -1;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        // The cap keeps v from overflowing however many digits follow, since 1000000 * 10 + 9
        // still fits an int.
        if (v > 1000000) v = 1000000;
        ++i;
      }
      if (v >= 0) dst = v;
    };
    read_num(sp.width);
    if (i < n && format[i] == '.') {
      ++i;
      // Set before the number is read, so that a point without digits, as in "%.f", means
      // precision 0 and not "none given".
      sp.prec = 0;
      read_num(sp.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character (UTF-8 verbs are printed as given).
    char verb = format[i++];
    // A doubled percent sign takes no argument, so this test has to come before the one for
    // missing arguments.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%d %d" with the single argument 1 gives "1 %!d(MISSING)", and the rest of the format is
    // still processed.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Errors are collected in the order of their directives. A %w whose argument carries no error
    // prints but adds nothing.
    if (verb == 'w' && wrapped && a.error()) wrapped->push_back(*a.error());
    if (sp.plus && verb == 'v') sp.plus = false;  // %+v prints as %v here
    pr.Print(a, sp, verb, 0);
  }
  // Arguments that no directive took are listed with their types: the format "a" with the int 5
  // gives "a%!(EXTRA int=5)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind() == FmtArg::Kind::Nil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type_name();
      out += '=';
      pr.Print(args[k], Spec{}, 'v', 0);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) { return Render(format, args, nullptr); }

// The errors printed with %w become the causes of the new error, so Is and As find them through
// it. Without a %w the result is a leaf that has only its text.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string text = Render(format, args, &wrapped);
  return Error::WithCauses(std::move(text), std::move(wrapped));
}

std::string Quote(std::string_view text) { return QuoteWith(text, '"'); }

// The instantiations gofmt.h declares external.
template FmtArg MakeFmtArg<std::string>(const std::string&);
// The types must match those of the extern declarations exactly: int and long are separate
// instantiations even where they have the same size.
template FmtArg MakeFmtArg<std::string_view>(const std::string_view&);
template FmtArg MakeFmtArg<const char*>(const char* const&);
template FmtArg MakeFmtArg<char*>(char* const&);
template FmtArg MakeFmtArg<int>(const int&);
template FmtArg MakeFmtArg<long>(const long&);
template FmtArg MakeFmtArg<unsigned int>(const unsigned int&);
template FmtArg MakeFmtArg<unsigned long>(const unsigned long&);
template FmtArg MakeFmtArg<bool>(const bool&);
template FmtArg MakeFmtArg<double>(const double&);
template FmtArg MakeFmtArg<Error>(const Error&);
// A combination that the header declares extern but that is absent here can leave its callers with
// an unresolved symbol at link time, so the two lists have to change together.
template std::string Sprintf<std::string>(std::string_view, const std::string&);
template std::string Sprintf<std::string, std::string>(std::string_view, const std::string&, const std::string&);
template std::string Sprintf<Error>(std::string_view, const Error&);
template std::string Sprintf<std::string_view>(std::string_view, const std::string_view&);
template std::string Sprintf<std::string, Error>(std::string_view, const std::string&, const Error&);
template std::string Sprintf<unsigned long, unsigned long>(std::string_view, const unsigned long&,
                                                           const unsigned long&);
template std::string Sprintf<long>(std::string_view, const long&);
template std::string Sprintf<int>(std::string_view, const int&);
template std::string Sprintf<unsigned long, std::string, Error>(std::string_view, const unsigned long&,
                                                                const std::string&, const Error&);
template std::string Sprintf<unsigned long>(std::string_view, const unsigned long&);
template std::string Sprintf<std::string_view, std::string>(std::string_view, const std::string_view&,
                                                            const std::string&);
template std::string Sprintf<std::string, std::string, std::string>(std::string_view, const std::string&,
                                                                    const std::string&, const std::string&);
template std::string Sprintf<const char*>(std::string_view, const char* const&);
template std::string Sprintf<long, long>(std::string_view, const long&, const long&);
template std::string Sprintf<std::string_view, std::string_view>(std::string_view, const std::string_view&,
                                                                 const std::string_view&);
template std::string Sprintf<std::string, std::string, Error>(std::string_view, const std::string&, const std::string&,
                                                              const Error&);
template std::string Sprintf<long, Error>(std::string_view, const long&, const Error&);
// The order of the types matters: this function and the one for a string followed by a long are
// different instantiations.
template std::string Sprintf<long, std::string>(std::string_view, const long&, const std::string&);
template std::string Sprintf<std::string, long>(std::string_view, const std::string&, const long&);
template std::string Sprintf<std::string_view, Error>(std::string_view, const std::string_view&, const Error&);
template std::string Sprintf<std::string, std::string, std::string, std::string>(std::string_view, const std::string&,
                                                                                 const std::string&, const std::string&,
                                                                                 const std::string&);
template std::string Sprintf<std::string, std::string_view>(std::string_view, const std::string&,
                                                            const std::string_view&);
template std::string Sprintf<int, std::string>(std::string_view, const int&, const std::string&);
template std::string Sprintf<unsigned long, std::string>(std::string_view, const unsigned long&, const std::string&);
template Error Errorf<std::string, Error>(std::string_view, const std::string&, const Error&);
template Error Errorf<Error>(std::string_view, const Error&);
template Error Errorf<int, Error>(std::string_view, const int&, const Error&);
template Error Errorf<std::string>(std::string_view, const std::string&);
template Error Errorf<std::string_view, Error>(std::string_view, const std::string_view&, const Error&);
template Error Errorf<long, Error>(std::string_view, const long&, const Error&);
template Error Errorf<std::string, std::string>(std::string_view, const std::string&, const std::string&);
template Error Errorf<std::string, std::string, Error>(std::string_view, const std::string&, const std::string&,
                                                       const Error&);
template Error Errorf<std::string_view>(std::string_view, const std::string_view&);
template Error Errorf<int>(std::string_view, const int&);

}  // namespace tavrin::util
