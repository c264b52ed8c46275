/*
 * Fetches files under a size cap, builds query parameters for vendor requests and brings vendor
 * text into a standard form. DownloadFile hands over to DownloadFileWithLimit, which turns a
 * refused status or an oversized body into the errors built by the two functions above it.
 * CapitalizeFirstLetter walks its text one character at a time, decoding, changing case and
 * encoding again through the file-local rune functions. The functions share no mutable state, so
 * they can be called in whatever order suits.
 */
#include "connectors/domain/helpers.h"

#include <cctype>

#include "connectors/ui/models/settings.h"
#include "connectors/ui/models/url.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::domain {

util::Error DownloadStatusError(int code, const std::string& url, const std::string& status) {
  return util::Error(util::Sprintf("api returned status %d for %s: %s", code, ui::models::RedactURL(url), status));
}

util::Error DownloadLimitError(size_t limit) {
  return util::Errorf("%w: file size exceeds %d bytes", ErrDownloadLimitExceeded, limit);
}

// An error of the client itself is passed on unchanged. The limit must stay below the largest
// size_t, because limit + 1 would wrap to 0.
util::Result<std::string> DownloadFileWithLimit(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                                const std::string& url, size_t limit) {
  ui::models::Request req;
  req.url = url;
  req.ctx = ctx;
  // One byte more than the limit tells an oversized file from an exact one.
  req.max_response_body = limit + 1;
  auto resp = client.Do(std::move(req));
  if (!resp) return util::Fail(resp.error());
  // The status is judged before the size, so an error page that is too long is still reported by
  // its status.
  if (resp->status_code < 200 || resp->status_code > 299)
    return util::Fail(DownloadStatusError(resp->status_code, url, resp->status));
  // Both tests count: with a limit of 10 the cap is 11, so a body of exactly 11 bytes can arrive
  // untruncated and is caught by its size.
  if (resp->body_truncated || resp->body.size() > limit) return util::Fail(DownloadLimitError(limit));
  return std::move(resp->body);
}

util::Result<std::string> DownloadFile(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                       const std::string& url) {
  return DownloadFileWithLimit(ctx, client, url, DownloadLimit);
}

util::QueryValues QueryParams::ToValues() const {
  util::QueryValues v;
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) v[key].push_back(s);
  };
  auto number = [&](const char* key, int64_t n) {
    if (n > 0) v[key].push_back(std::to_string(n));
  };
  // One comma-separated value for the whole list: {"high", "critical"} under ToUpper becomes
  // "HIGH,CRITICAL". Commas inside an item are not escaped.
  auto joined = [&](const char* key, const std::vector<std::string>& items, auto transform) {
    if (items.empty()) return;
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + transform(items[i]);
    v[key].push_back(out);
  };
  text("added_after", AddedAfter);
  text("after", After);
  text("cursor", Cursor);
  joined("severities", CVESeverity, [](const std::string& s) { return util::ToUpper(s); });
  // Facets repeat the key once per item, unlike the joined lists.
  for (const auto& f : Facet) v["facet"].push_back(f);
  text("$filter", Filter);
  number("limit", Limit);
  joined("managedStates", ManagedStates, [](const std::string& s) { return CapitalizeFirstLetter(s); });
  text("match[type]", MatchType);
  text("next", Next);
  number("$skip", Skip);
  text("sort", Sort);
  number("$top", Top);
  return v;
}

std::string NormalizeMAC(std::string_view text) {
  std::string lower = util::ToLower(text);
  std::string digits;
  // Separators are dropped wherever they stand, so "001A.2B3C.4D5E" gives "00:1a:2b:3c:4d:5e".
  // With 11 or 13 digits the lower-cased text goes back with its separators intact.
  for (char c : lower)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits.push_back(c);
  if (digits.size() != 12) return lower;
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out.push_back(':');
    out.append(digits, i, 2);
  }
  return out;
}

std::string NormalizeString(const vxjson::JSONValue& value) {
  std::string text;
  if (auto* s = value.string_if())
    text = *s;
  else if (auto* a = value.array_if(); a && !a->empty() && (*a)[0].string_if())
    text = *(*a)[0].string_if();
  // "a\tb\nc" becomes "a b,c"; a number, an object or an empty list has left the text empty by
  // now.
  for (char& c : text) {
    if (c == '\n')
      c = ',';
    else if (c == '\t')
      c = ' ';
  }
  return text;
}

namespace {

// One decoded character: its code point and byte length; -1 for a byte that
// does not start a valid UTF-8 sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  // The text must not be empty, as the first byte is read unchecked. The cast keeps bytes from
  // 0x80 up from turning negative where char is signed.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // Continuation bytes (0x80 to 0xBF) and 0xC0 and 0xC1, which could only begin overlong ASCII,
  // get length 0.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || s.size() < n) return {-1, 1};
  int32_t r = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  // Each following byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9. A broken sequence
  // consumes one byte only, so decoding resumes at the very next byte.
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    r = r << 6 | (b(i) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 would decode to 0), surrogates and values past 0x10FFFF.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return {-1, 1};
  return {r, n};
}

// Expects a code point that DecodeRune accepted; a negative value would fall into the one-byte
// branch. 0xC9 becomes C3 89.
void EncodeRune(int32_t r, std::string& out) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Latin-1, Latin Extended-A (case pairs), Greek and Cyrillic.
bool PairedUpperEven(int32_t r) { return (r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177); }
// Here the capital is odd and its small letter the next even number, as in 0x139 and 0x13A. 0x138
// and 0x149 lie in neither range because they have no partner, and 0x178 because its small letter
// is 0xFF.
bool PairedUpperOdd(int32_t r) { return (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E); }

// Special cases come before the ranges that contain them: 0x131 is odd and inside PairedUpperEven,
// so it would otherwise become 0x130. 0xF7 is the division sign, and final sigma (0x3C2) shares
// the capital 0x3A3 with 0x3C3.
int32_t ToUpperRune(int32_t r) {
  if (r >= 'a' && r <= 'z') return r - 0x20;
  if (r == 0x131) return 'I';  // dotless i
  if ((r >= 0xE0 && r <= 0xFE && r != 0xF7)) return r - 0x20;
  if (r == 0xFF) return 0x178;
  if (PairedUpperEven(r) && r % 2 == 1) return r - 1;
  if (PairedUpperOdd(r) && r % 2 == 0) return r - 1;
  if (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) return r - 0x20;
  if (r == 0x3C2) return 0x3A3;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  return r;
}

// Not an exact inverse of ToUpperRune: final sigma goes up to 0x3A3 and comes back as 0x3C3. 0x130
// must be tested before the even pairs, which would make it 0x131.
int32_t ToLowerRune(int32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r == 0x130) return 'i';  // capital I with dot
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r == 0x178) return 0xFF;
  if (PairedUpperEven(r) && r % 2 == 0) return r + 1;
  if (PairedUpperOdd(r) && r % 2 == 1) return r + 1;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

}  // namespace

std::string CapitalizeFirstLetter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  while (!text.empty()) {
    auto [r, n] = DecodeRune(text);
    if (r < 0)
      out.append(text.substr(0, n));
    else
      EncodeRune(first ? ToUpperRune(r) : ToLowerRune(r), out);
    // Cleared after whatever came first, even a digit or an invalid byte: "1ST" becomes "1st", and
    // only the first word of a phrase gets a capital.
    first = false;
    text.remove_prefix(n);
  }
  return out;
}

// A URL with user information is refused as well. The hostname is what is tested for emptiness,
// while the result uses host, which keeps the port.
util::Result<std::string> HTTPSOrigin(std::string_view url, std::string_view what) {
  auto parsed = ui::models::ParseURL(url);
  if (!parsed || parsed->scheme != "https" || parsed->hostname.empty() || parsed->has_user)
    return util::Fail(util::Sprintf("%s must be an https URL, got %q", what, ui::models::RedactURL(url)));
  return "https://" + parsed->host;
}

}  // namespace tavrin::connectors::domain
