/*
 * Turns request text, bodies and errors into typed values and replies. Integer query parameters
 * share one path: ScanToken cuts sign, base and digits from the front of the text, Magnitude
 * checks the underscores and converts to unsigned, and scanInt64 or scanUint64 fits the result to
 * its type. Pagination, path ids and stored file ids use separate decimal readers, so "0x10" is 16
 * to queryParamAsInt64, 0 to loadPagination and nothing to idParam. Failure comes back as a
 * default, an empty optional, a util error, a written reply or a thrown HTTPError. No state is
 * kept between calls.
 */
#include "sensorapi/app/helpers.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/errors.h"
#include "lib/httputil/httputil.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"

namespace tavrin::sensorapi::app {

// Throws instead of returning a null, so callers can use the reference unchecked.
ctx::CustomContext& customContext(webctx::Context& c) {
  auto* cc = ctx::From(c);
  if (!cc) throw webctx::HTTPError(500, std::string(httputil::kCheckLogsMessage));
  return *cc;
}

util::Status replyHTTPError(webctx::Context& c, const webctx::HTTPError& err) {
  return httputil::HTTPMessage(c, err.Code(), err.MessageText());
}

util::Status replyInternal(webctx::Context& c) {
  return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
}

util::Status translateError(webctx::Context& c, const util::Error& err) {
  // 0 stands for "none of the three kinds". The checks run in order, so an error that wraps two of
  // them takes the status of the first match.
  int status = 0;
  if (err.Is(domain::ErrNotFound)) {
    status = 404;
  } else if (err.Is(domain::ErrNoName)) {
    status = 400;
  } else if (err.Is(domain::ErrValidation)) {
    status = 422;
  }
  if (status == 0) {
    // The cause may name tables, paths or values: it stays in the log.
    logctl::Errorf("Failed to serve %v %v: %v", c.Method(), c.Path(), err);
    return replyInternal(c);
  }
  return httputil::HTTPMessage(c, status, err.Message());
}

util::Result<vxjson::JSONValue> bindJSONValue(webctx::Context& c) {
  vxjson::JSONValue v;
  if (auto st = httputil::BindJSON(c, v); !st) return util::Fail(st.error());
  return v;
}

bool getDryRunSetting(const webctx::Context& c) {
  if (std::string q = c.QueryParam("dry-run"); !q.empty()) {
    logctl::Debugf("Dry run property found as a query parameter");
    // A non-empty value that does not parse gives false, and the header is then not consulted.
    auto b = util::ParseBool(q);
    return b && *b;
  }
  const auto& h = c.RequestHeaders();
  auto values = h.Values("Dry-Run");
  if (values.empty()) {
    logctl::Debugf("Dry run property not found in request");
    return false;
  }
  logctl::Debugf("Dry run property found in request");
  // Values that do not parse are passed over; one true is enough, whatever its position.
  for (const auto& v : values) {
    auto b = util::ParseBool(v);
    if (b && *b) return true;
  }
  return false;
}

bool queryParamAsBool(const webctx::Context& c, std::string_view name, bool def) {
  std::string q = c.QueryParam(name);
  if (q.empty()) return def;
  auto b = util::ParseBool(q);
  return b ? *b : def;
}

util::TimePoint queryParamAsTime(const webctx::Context& c, std::string_view name, util::TimePoint def) {
  std::string q = c.QueryParam(name);
  if (q.empty()) return def;
  auto t = util::ParseRFC3339(q);
  return t ? *t : def;
}

namespace {

// The first field of a formatted integer scan: the token (sign, prefix,
// digits and underscores) and its base; none when no digit can start.
struct Scanned {
  bool negative = false;
  int base = 10;
  bool prefixed = false;  // 0b, 0o or 0x
  std::string digits;     // with underscores, after any prefix
  bool leading_zero = false;
};

// Up to base 10 the digits are one run from '0', so base 8 stops after '7'; base 16 needs the
// letters in both cases as well.
bool IsDigitOf(char ch, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
  return ch >= '0' && ch < '0' + base;
}

// Takes the longest token and leaves the rest unread: " -0x1F rest" gives negative, base 16,
// prefixed and digits "1F". Digits are cut by base only, so "089" is octal with no digits after
// its zero and ends up as 0. Misplaced underscores and a bare "0x" still pass here; Magnitude
// refuses them.
std::optional<Scanned> ScanToken(std::string_view text, bool allow_sign) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  Scanned s;
  // Without allow_sign the sign stays in place, no digit can start there, and even "+5" yields no
  // token.
  if (allow_sign && i < text.size() && (text[i] == '+' || text[i] == '-')) {
    s.negative = text[i] == '-';
    ++i;
  }
  if (i < text.size() && text[i] == '0') {
    s.leading_zero = true;
    ++i;
    if (i < text.size()) {
      const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      if (p == 'b' || p == 'o' || p == 'x') {
        s.base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
        s.prefixed = true;
        ++i;
      } else {
        s.base = 8;
      }
    } else {
      s.base = 8;
    }
  }
  while (i < text.size() && (IsDigitOf(text[i], s.base) || text[i] == '_')) s.digits += text[i++];
  // The leading zero is not copied into digits, so "0" arrives here with none and must still count
  // as a token.
  if (!s.leading_zero && s.digits.empty()) return std::nullopt;
  return s;
}

// Underscores only between digits, or between a prefix and a digit.
bool UnderscoresOK(const Scanned& s) {
  // saw holds the last thing read: '^' for nothing yet, '0' for a digit or prefix, '_' for an
  // underscore. A leading zero counts as a digit, so "0_7" passes, while "_1", "1__0" and a
  // trailing "1_" fail.
  char saw = s.prefixed || s.leading_zero ? '0' : '^';
  for (char ch : s.digits) {
    if (ch == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      saw = '0';
    }
  }
  return saw != '_';
}

std::optional<uint64_t> Magnitude(const Scanned& s) {
  if (!UnderscoresOK(s)) return std::nullopt;
  // from_chars does not know underscores, so they are dropped once their places have been checked.
  std::string digits;
  for (char ch : s.digits)
    if (ch != '_') digits += ch;
  if (digits.empty()) {
    // "0" alone; a bare prefix has no digits.
    if (s.prefixed) return std::nullopt;
    return 0;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, s.base);
  // Refuses a value above the 64-bit unsigned range; the sign is left to the caller.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> scanInt64(std::string_view text) {
  auto s = ScanToken(text, true);
  if (!s) return std::nullopt;
  auto m = Magnitude(*s);
  if (!m) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further than the positive. A magnitude of 2^63 does not fit
  // int64_t before it is negated, so the minimum is returned directly.
  if (s->negative) {
    if (*m > kMax + 1) return std::nullopt;
    return *m == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*m);
  }
  if (*m > kMax) return std::nullopt;
  return static_cast<int64_t>(*m);
}

std::optional<int64_t> parseInt64Literal(std::string_view text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  auto s = ScanToken(text, true);
  if (!s) return std::nullopt;
  const bool signed_ = text[0] == '+' || text[0] == '-';
  // Adds up what the token consumed and compares it with the whole length: "0x1f" is 2 for the
  // prefix plus 2 digits, equal to its size of 4, while "12 " uses 2 of 3 and is refused.
  const size_t used = (signed_ ? 1 : 0) + (s->leading_zero ? (s->prefixed ? 2 : 1) : 0) + s->digits.size();
  if (used != text.size()) return std::nullopt;
  return scanInt64(text);
}

std::optional<uint64_t> scanUint64(std::string_view text) {
  auto s = ScanToken(text, false);
  if (!s) return std::nullopt;
  return Magnitude(*s);
}

int64_t queryParamAsInt64(const webctx::Context& c, std::string_view name, int64_t def) {
  std::string q = c.QueryParam(name);
  if (q.empty()) return def;
  auto v = scanInt64(q);
  return v ? *v : def;
}

uint8_t queryParamAsUint8(const webctx::Context& c, std::string_view name, uint8_t def) {
  std::string q = c.QueryParam(name);
  if (q.empty()) return def;
  auto v = scanUint64(q);
  // The range check comes before the cast, which would otherwise wrap 300 to 44.
  if (!v || *v > std::numeric_limits<uint8_t>::max()) return def;
  return static_cast<uint8_t>(*v);
}

namespace {

// A decimal integer as strconv reads one: a number out of range is the
// nearest limit; anything else that is not a number is 0.
int64_t DecimalOrZero(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign is 0. The loop after it refuses stray characters, because from_chars would stop at
  // them and read "12abc" as 12.
  if (digits.empty()) return 0;
  for (char ch : digits)
    if (ch < '0' || ch > '9') return 0;
  int64_t v = 0;
  // The text is rebuilt because from_chars accepts '-' but not '+'.
  std::string t = (negative ? "-" : "") + std::string(digits);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return v;
}

}  // namespace

std::optional<domain::Pagination> loadPagination(const webctx::Context& c, std::string_view prefix) {
  const std::string p(prefix);
  const int64_t start = DecimalOrZero(c.QueryParam(p + "start"));
  const int64_t limit = DecimalOrZero(c.QueryParam(p + "limit"));
  // Only the limit decides whether there is a page; a negative start is passed on as it is.
  if (limit < 1) return std::nullopt;
  return domain::Pagination{start, limit};
}

void loadJSONResource(std::string_view name, vxjson::JSONValue& target) {
  const std::string path = "resources/sensorapi/" + std::string(name);
  auto bytes = util::resources::Get(path);
  // Both failures throw, so after a normal return the target has been decoded. The cause travels
  // inside the HTTPError, whose message is the generic text.
  if (!bytes) {
    auto err = util::Errorf("failed to retrieve %v: %w", name, util::Error("file does not exist"));
    logctl::Errorf("%v", err);
    throw webctx::HTTPError(500, std::string(httputil::kCheckLogsMessage), err);
  }
  if (auto st = vxjson::Decode(*bytes, target); !st) {
    auto err = util::Errorf("failed to decode %v: %w", name, st.error());
    logctl::Errorf("%v", err);
    throw webctx::HTTPError(500, std::string(httputil::kCheckLogsMessage), err);
  }
}

std::optional<int64_t> idParam(const webctx::Context& c, std::string_view name) {
  std::string text = c.Param(name);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(begin, end, v);
  // The number must fill the text and fit 64 bits: "12abc", "+5" and " 5" are refused, while "-5"
  // is accepted.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

util::Status refuseBody(webctx::Context& c) { return httputil::BadRequest(c, kBadBody); }

util::Status refuseBody(webctx::Context& c, const util::Error& err) {
  // Only 413 keeps its own status and text; the binder's 415 turns into the 400 like any other
  // failure.
  if (const auto* h = err.As<webctx::HTTPError>(); h && h->Code() == 413)
    return httputil::HTTPMessage(c, 413, h->MessageText());
  return refuseBody(c);
}

bool parseIDParam(webctx::Context& c, int64_t& id, util::Status& reply) {
  // On failure id is left untouched, and on success reply is, so the caller must look at the
  // result first.
  auto v = idParam(c);
  if (!v) {
    logctl::Warnf("Failed to parse ID: %v", util::Error(util::Sprintf("invalid id %q", c.Param("id"))));
    reply = httputil::BadRequest(c, "Unable to parse ID");
    return false;
  }
  id = *v;
  return true;
}

std::string matchedAction(const webctx::Context& c) {
  const auto* v = c.Get<std::string>(ctx::kHighestPermActionKey);
  return v ? *v : std::string();
}

util::Status replyJSON(webctx::Context& c, int status, const vxjson::JSONValue& value) {
  return ctx::ReplyJSON(c, status, value);
}

int64_t storedFileID(const vxjson::JSONValue& v) {
  if (const auto* i = v.int64_if()) return *i;
  // Quoted text and a number held as text go through the same decimal parse. A fraction, trailing
  // characters or overflow give 0, the same result as a stored 0.
  const std::string* text = v.string_if() ? v.string_if() : v.number_if();
  if (!text || text->empty()) return 0;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  return ec == std::errc() && p == text->data() + text->size() ? out : 0;
}

}  // namespace tavrin::sensorapi::app
