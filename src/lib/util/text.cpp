/*
 * Text helpers for HTTP and paths: header names, status phrases, percent-encoding, query strings,
 * letter case, splitting and path cleaning. Most work byte by byte on ASCII and leave other bytes
 * alone. The query functions build on one another: EncodeQuery goes through Escape, while
 * LogSafeTarget decodes each key with PercentDecode before comparing it. Parsers return an error
 * for malformed input instead of a partial result.
 */
#include "lib/util/text.h"

#include <cctype>

#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/logsafe.h"

namespace tavrin::util {

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count; "tRUE", "yes" or a value with spaces around it is an error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail("strconv.ParseBool: parsing \"" + std::string(s) + "\": invalid syntax");
}

namespace {
bool IsTokenChar(unsigned char c) {
  // Control characters, space, DEL and non-ASCII bytes are refused here, which leaves the switch
  // only the printable separators.
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}': return false;
    default: return true;
  }
}
}  // namespace

// Applies the same rule as CanonicalHeaderKey without building a string. The two must agree,
// because Headers::Add stores a name unchanged when this returns true.
bool IsCanonicalHeaderKey(std::string_view key) {
  bool upper = true, canonical = true;
  for (unsigned char c : key) {
    // A name with a byte outside the token set stays as it is: canonical.
    if (!IsTokenChar(c)) return true;
    // A wrong letter does not end the scan, since a later non-token byte makes the name canonical
    // after all: "x-a b" returns true because of its space.
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonical = false;
    upper = c == '-';
  }
  return canonical;
}

// The whole name is checked before anything is changed, so a name with a non-token byte is never
// half converted. Otherwise a letter is upper case at the start and after each '-', and lower case
// elsewhere: "x-API-key" becomes "X-Api-Key".
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key)
    if (!IsTokenChar(c)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// A code without an entry, such as 299, gives an empty view. The phrases are literals, so the
// views stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {
// Works on bytes, so a character of several UTF-8 bytes becomes several escapes: the two bytes C3
// A9 give "%C3%A9". Only the space differs between the two modes: '+' in a query, "%20" in a path.
std::string Escape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      out += '%';
      AppendHexByte(out, c, /*upper=*/true);
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view text) { return Escape(text, true); }

// The key is decoded only for the comparison and written back as it was sent: "/a?x=1&t%6Fken=abc"
// becomes "/a?x=1&t%6Fken=REDACTED".
std::string LogSafeTarget(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Written for empty pairs too, so "a&&b" keeps both separators.
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    auto name = PercentDecode(key, {.plus_is_space = true});
    if (eq != std::string_view::npos && name && EqualFold(*name, "token")) {
      out += key;
      out += "=REDACTED";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}
std::string PathEscape(std::string_view text) { return Escape(text, false); }

Result<std::string> PercentDecode(std::string_view s, PercentDecodeOptions opts) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && opts.plus_is_space) {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
      i += 2;
    } else if (opts.keep_malformed) {
      // Only the percent sign is consumed, so the characters after it are read as usual and "%zz"
      // comes out unchanged.
      out += '%';
    } else {
      // substr stops at the end of the text, so a cut-off escape is quoted as far as it goes.
      return Fail(Sprintf("invalid URL escape %q", std::string(s.substr(i, 3))));
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    // A key with no values writes nothing, while one with several is repeated once for each value.
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view q) {
  QueryValues out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Leading, trailing and doubled '&' add no entry.
    if (part.empty()) continue;
    // Only the first '=' separates, so "a=b=c" has the value "b=c". Both "a" and "a=" yield an
    // empty value.
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!val) return std::unexpected(val.error());
    out[*key].push_back(*val);
  }
  return out;
}

// Reads exactly len digits at pos: "2024-05" with pos 5 and len 2 sets out to 5. If the text is
// too short, out is untouched; if a non-digit turns up, it holds the digits read before it, so use
// it only after true. Keep len at nine or less so that the value fits an int.
bool FixedDigits(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only and ignores the locale, so UTF-8 text keeps its other bytes.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Folds A to Z on both sides, so "X-Api-Key" equals "x-api-key", while non-ASCII letters must
// match byte for byte. Header lookup relies on this.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Returns a part of the caller's text without copying, so that text must outlive the result.
// All-blank input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A run of blanks counts as one separator, so no empty item is produced, even at the ends.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    if (IsBlank(s[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Works on the text alone and never asks the file system, so symbolic links are not considered.
// "/a/../../b//c/." becomes "/b/c": the first ".." removes a, the second has nothing above the
// root to remove, and the empty and "." parts are dropped.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Allowing i to equal the size handles a trailing slash as one more empty part; the step past
  // the end then stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A kept ".." cannot be cancelled by another, so "../.." stays whole in a relative path.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes ".", while a rooted one still has
  // its slash.
  return out.empty() ? "." : out;
}

}  // namespace tavrin::util
