/*
 * Turns JSONValue trees into JSON text and back, and also into the pair of type and text used to
 * compare and store single values. Writing goes through Writer, which appends to one string and
 * keeps a stack of open containers; Encode reports an error it noted on the way. Texts in memory
 * are read by detail::ReadText, streams by RapidJSON feeding Builder, and both results pass
 * through the Assign overloads, which fit the parsed value to the caller's target. Failures travel
 * as Result or Status, and the must functions raise them as exceptions.
 */
#include "lib/vxjson/codec.h"

#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2  // vectorised whitespace skipping and string scanning
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/text.h"
#include "lib/util/utf8.h"
#include "lib/vxjson/numparse.h"
#include "lib/vxjson/reader.h"

namespace tavrin::vxjson {

// ---- writer --------------------------------------------------------------------

namespace {

// Bytes that need a look: control characters, quote, backslash, non-ASCII,
// and (when escaping HTML) "<", ">", "&".
struct EscapeTable {
  bool plain[256];
  bool html_plain[256];
  // Both tables are filled at compile time, so the escaper picks one up front and then needs a
  // single lookup per byte.
  constexpr EscapeTable() : plain(), html_plain() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
      html_plain[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr EscapeTable kEscape;

// Whether none of the 8 bytes at p needs a look: each is at least 0x20 and
// below 0x80 and none is a quote or backslash (nor "<", ">", "&" when
// escaping HTML). Most text is such runs; the byte loop then steps over
// them 8 bytes at a time.
constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;

inline uint64_t LoadWord(const void* p) {
  uint64_t w;
  // memcpy allows a load from an unaligned address, which a pointer cast would not.
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Non-zero when a byte of w is below n (n <= 0x80), per the classic bit
// trick; it may flag a byte next to a real hit, never misses one.
inline uint64_t BytesBelow(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHigh; }

inline bool PlainWord(const unsigned char* p, bool escape_html) {
  const uint64_t w = LoadWord(p);
  auto below = [&](uint64_t n) { return BytesBelow(w, n); };
  // A byte equal to `c`, by the same trick.
  auto equal = [&](uint64_t c) {
    // The XOR turns a byte equal to c into zero, and the next step finds zero bytes.
    uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  // A false alarm costs no more than a walk through the byte loop; a missed byte would put
  // unescaped text in the output, so tests may be added here but not loosened.
  uint64_t bad = (w & kHigh) | below(0x20) | equal('"') | equal('\\');
  if (escape_html) bad |= equal('<') | equal('>') | equal('&');
  return bad == 0;
}

// Length of the valid UTF-8 sequence at s[i] (0 when invalid).
size_t Utf8Len(std::string_view s, size_t i) {
  const util::Rune r = util::DecodeRune(s, i);
  return r.valid() ? r.len : 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The escaper; `raw_bad` writes a byte that is not UTF-8 as U+FFFD itself.
// Flattened: the string's own push_back, left out of line, took a sixth of
// an encode.
[[gnu::flatten]] void AppendQuoted(std::string& out, std::string_view s, bool escape_html, bool raw_bad) {
  const bool* plain = escape_html ? kEscape.html_plain : kEscape.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  // Bytes from start to i are a pending run that can be copied unchanged. Each branch that writes
  // a replacement first flushes this run and then moves start past the replaced bytes.
  size_t start = 0, i = 0;
  while (i < n) {
    // The length check keeps the 8-byte load inside the string; a shorter tail is left to the byte
    // loop.
    if (i + 8 <= n && PlainWord(p + i, escape_html)) {
      i += 8;
      continue;
    }
    unsigned char c = p[i];
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = Utf8Len(s, i);
      // A length of 3 comes first because it proves that the two following bytes exist.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // U+2028 and U+2029 break JavaScript string literals.
        out.append(s.data() + start, i - start);
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      // Valid non-ASCII text is not escaped; it just joins the pending run.
      if (len > 0) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (raw_bad)
        out += kReplacement;
      else
        out += "\\ufffd";
      // One byte is skipped, not a whole broken sequence, so two bad bytes in a row give two
      // replacements.
      ++i;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += "\\u00"; util::AppendHexByte(out, c);
    }
    ++i;
    start = i;
  }
  // Writes the last run; for a string without special bytes this is the whole text in one append.
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// The text as the reader gives back its written form: each byte that is not
// UTF-8 becomes U+FFFD.
std::string ReplaceBadBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    // A length of 0 marks a byte that starts no valid sequence; ASCII skips the decoder.
    const size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Utf8Len(s, i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// value_form: notes the member whose key is written at `start`, with the
// key as the model holds it. Out of line, so that the plain writer's Key
// stays small.
template <class Members>
[[gnu::noinline]] void NoteMember(std::string& keys, Members& members, size_t start, std::string_view k) {
  // Keys of the open objects share one buffer. A member stores an offset and length into it, since
  // a view would dangle when the buffer grows.
  const size_t at = keys.size();
  if (IsValidUTF8(k))
    keys.append(k);
  else
    keys += ReplaceBadBytes(k);
  members.push_back({start, at, keys.size() - at});
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  AppendQuoted(out, s, escape_html, false);
}

bool IsValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, n = text.size();
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = Utf8Len(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Follows the JSON number grammar by hand and accepts only if the whole text is used up. "-0.5e+3"
// passes; "", "-", "1." and "1e" fail for want of a digit.
bool IsJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero stands alone, so "01" stops after the 0 and fails the final length check.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == n;
}

// Text is appended to the caller's string, which must outlive the writer.
Writer::Writer(std::string& out, EncodeOptions opts) : out_(out), opts_(opts) {}

void Writer::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Puts the separator in front of a value. After a key there is nothing to add, because Key has
// already written the comma and colon; at the top level there is none either. In an array it adds
// a comma from the second item on, plus the line break when pretty.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.has_items) out_.push_back(',');
  l.has_items = true;
  if (opts_.pretty) Newline(levels_.size());
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}
void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}
void Writer::Int(int64_t i) {
  BeforeValue();
  // The longest 64-bit values take 20 characters, sign included, so to_chars can't run out of room
  // and its error code is not checked.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, p);
}
void Writer::Uint(uint64_t u) {
  BeforeValue();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, p);
}
void Writer::Float(double d) {
  BeforeValue();
  // JSON has no form for infinity or NaN. The error is noted and null written, so the surrounding
  // commas and brackets stay in order until the caller looks at the error.
  if (!std::isfinite(d)) {
    SetError(util::Errorf("json: unsupported value: %v", FormatFloatShortest(d)));
    out_ += "null";
    return;
  }
  out_ += FormatFloatJSON(d);
}
void Writer::NumberText(std::string_view text) {
  BeforeValue();
  // Empty numeric text is written as 0; it is not an error.
  if (text.empty()) {
    out_.push_back('0');
    return;
  }
  // Numeric text is copied as it stands, so it is checked first: "1x" would otherwise spoil the
  // document.
  if (!IsJSONNumber(text)) {
    SetError(util::Errorf("json: invalid number literal %q", text));
    out_ += "null";
    return;
  }
  out_ += text;
}
void Writer::AppendString(std::string_view s) {
  if (opts_.value_form) [[unlikely]]
    AppendQuoted(out_, s, opts_.escape_html, true);
  else
    AppendJSONString(out_, s, opts_.escape_html);
}
void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(s);
}
void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  levels_.push_back({true, false});
  // Marks where this object's members begin in the list shared with the enclosing objects.
  if (opts_.value_form) [[unlikely]]
    object_members_.push_back(members_.size());
}
// Needs an open object, and exactly one value must follow, since after_key_ suppresses the comma
// of whatever is written next.
void Writer::Key(std::string_view k) {
  Level& l = levels_.back();
  if (l.has_items) out_.push_back(',');
  l.has_items = true;
  // Noted after the comma and before the line break. SortMembers relies on this: the byte before a
  // member's start is its comma, and the line break moves with the member.
  if (opts_.value_form) [[unlikely]]
    NoteMember(keys_, members_, out_.size(), k);
  if (opts_.pretty) Newline(levels_.size());
  AppendString(k);
  out_ += opts_.pretty ? ": " : ":";
  after_key_ = true;
}
// Puts the members of the object being closed into key order by rearranging text already written.
// For {"b":1,"a":2 the members start at offsets 1 and 7 and the text ends at 12; the pieces 7 to
// 12 and 1 to 6 are joined with a new comma, and the output is cut back to 1 and refilled. Inner
// objects were closed earlier, so their text is already sorted and moves as a block.
void Writer::SortMembers(size_t first) {
  const size_t n = members_.size() - first;
  const Member* m = members_.data() + first;
  auto key = [&](size_t i) { return std::string_view(keys_).substr(m[i].key_at, m[i].key_len); };
  bool ascending = true;
  // The comparison is strict, so equal neighbouring keys also lead to the rebuild, where
  // duplicates are dropped. Keys already in order leave the output untouched.
  for (size_t i = 1; i < n && ascending; ++i) ascending = key(i - 1) < key(i);
  if (!ascending) {
    // Member i runs from its start to the comma before member i + 1.
    const size_t end = out_.size();
    auto stop = [&](size_t i) { return i + 1 < n ? m[i + 1].start - 1 : end; };
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // The sort must be stable: equal keys then stay in written order, and the last of a group is
    // the one written last.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::string body;
    body.reserve(end - m[0].start);
    for (size_t k = 0; k < n; ++k) {
      const size_t i = order[k];
      // Of equal keys the later stands, as the reader keeps it.
      if (k + 1 < n && key(order[k + 1]) == key(i)) continue;
      if (!body.empty()) body.push_back(',');
      body.append(out_, m[i].start, stop(i) - m[i].start);
    }
    out_.resize(m[0].start);
    out_ += body;
  }
  // Gives back this object's share of both buffers, leaving the enclosing object's entries on top.
  // An empty object has no m[0] to look at.
  if (n > 0) keys_.resize(m[0].key_at);
  members_.resize(first);
}
void Writer::EndObject() {
  // Must run before the closing line break and brace, because the last member is taken to end
  // where the output ends.
  if (opts_.value_form) [[unlikely]] {
    SortMembers(object_members_.back());
    object_members_.pop_back();
  }
  bool had = levels_.back().has_items;
  levels_.pop_back();
  // The line break depends on had, so an empty object stays {} even when pretty.
  if (had && opts_.pretty) Newline(levels_.size());
  out_.push_back('}');
}
void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  levels_.push_back({false, false});
}
void Writer::EndArray() {
  bool had = levels_.back().has_items;
  levels_.pop_back();
  if (had && opts_.pretty) Newline(levels_.size());
  out_.push_back(']');
}

// Writes a value and, by recursion, its contents. An absent array or object becomes null, whereas
// an empty one becomes [] or {}.
void Writer::Value(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Null: Null(); return;
    case JSONValue::Kind::Bool: Bool(*v.bool_if()); return;
    case JSONValue::Kind::Int64: Int(*v.int64_if()); return;
    case JSONValue::Kind::Float64: Float(*v.float64_if()); return;
    case JSONValue::Kind::Number: NumberText(*v.number_if()); return;
    case JSONValue::Kind::String: String(*v.string_if()); return;
    case JSONValue::Kind::Array: {
      const JSONArray& a = *v.array_if();
      if (a.IsAbsent()) {
        Null();
        return;
      }
      BeginArray();
      for (const auto& e : a) Value(e);
      EndArray();
      return;
    }
    case JSONValue::Kind::Object: {
      const JSONObject& o = *v.object_if();
      if (o.IsAbsent()) {
        Null();
        return;
      }
      BeginObject();
      for (const auto& [k, e] : o) {
        Key(k);
        Value(e);
      }
      EndObject();
      return;
    }
  }
}

void Writer::Finish() {
  if (opts_.trailing_newline) out_.push_back('\n');
}

// ---- encoding --------------------------------------------------------------------

util::Result<std::string> Encode(const JSONValue& v, const EncodeOptions& opts) {
  std::string out;
  Writer w(out, opts);
  w.Value(v);
  w.Finish();
  // Checked once at the end: the writer carries on after an error, and the partly invalid text is
  // dropped here.
  if (!w.ok())
    return std::unexpected(util::Errorf("Failed to serialize object to JSON (%d). %w",
                                        static_cast<int>(mustTypeNoException(v)), *w.error()));
  return out;
}

util::Result<std::string> Encode(const JSONValue& v, bool pretty) {
  EncodeOptions opts;
  opts.pretty = pretty;
  return Encode(v, opts);
}

// Turns a failed status into an exception, for callers that don't handle results.
void must(const util::Status& st) {
  if (!st) Raise(st.error());
}

std::string mustBytes(util::Result<std::string> r) {
  if (!r) Raise(r.error());
  return std::move(*r);
}

std::string MustEncode(const JSONValue& v) { return mustBytes(Encode(v, false)); }
std::string MustEncodePretty(const JSONValue& v) { return mustBytes(Encode(v, true)); }

// ---- decoding --------------------------------------------------------------------

namespace {

// Builds the value model from RapidJSON's events, for streams (texts in
// memory go through reader.h).
class Builder {
 public:
  // Returning true lets the reader go on; false from a handler method makes RapidJSON stop with a
  // termination error.
  bool Null() { return Add(JSONValue()); }
  bool Bool(bool b) { return Add(JSONValue(b)); }
  // Numbers arrive as text (RawNumber); these are never called with the
  // numbers-as-strings flag but the reader requires them.
  bool Int(int i) { return Add(JSONValue(i)); }
  bool Uint(unsigned u) { return Add(JSONValue(u)); }
  bool Int64(int64_t i) { return Add(JSONValue(i)); }
  bool Uint64(uint64_t u) { return Add(JSONValue(u)); }
  bool Double(double d) { return Add(JSONValue(d)); }
  // The number's text is kept as written, so no digits are lost to a conversion.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Add(JSONValue::Number(std::string(s, n))); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add(JSONValue(std::string(s, n))); }
  bool StartObject() { return Push(true); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // The key waits in the frame of its object until Add receives the value. Strings nested in
    // that value use deeper frames and can't overwrite it.
    stack_[depth_ - 1].key.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    // The frame's vector keeps its capacity for the next object at this
    // depth; the object gets an exactly sized copy.
    Frame& f = stack_[--depth_];
    JSONObject::Rep entries(std::make_move_iterator(f.entries.begin()), std::make_move_iterator(f.entries.end()));
    f.entries.clear();
    // Entries are handed over in text order, repeated keys included. depth_ has already gone down,
    // so Add places the finished object in its parent.
    return Add(JSONValue(JSONObject::FromEntries(std::move(entries))));
  }
  bool StartArray() { return Push(false); }
  bool EndArray(rapidjson::SizeType) {
    Frame& f = stack_[--depth_];
    JSONArray::Rep items(std::make_move_iterator(f.items.begin()), std::make_move_iterator(f.items.end()));
    f.items.clear();
    return Add(JSONValue(JSONArray(std::move(items))));
  }

  JSONValue& root() { return root_; }
  bool too_deep() const { return too_deep_; }

 private:
  struct Frame {
    bool object = false;
    std::string key;  // of the member whose value comes next
    JSONObject::Rep entries;
    JSONArray::Rep items;
  };

  bool Push(bool object) {
    // Up to kMaxReadDepth containers may be open at once. Stopping here surfaces as a plain
    // termination error, so the flag records the real cause for ReaderMessage.
    if (depth_ >= detail::kMaxReadDepth) {
      too_deep_ = true;
      return false;
    }
    // Frames are kept after use and depth_ says how many are live, so a frame is created only when
    // a new depth is first reached.
    if (stack_.size() <= depth_) stack_.emplace_back();
    stack_[depth_].object = object;
    ++depth_;
    return true;
  }
  bool Add(JSONValue&& v) {
    // With no container open, the value is the whole document.
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_[depth_ - 1];
    if (f.object) {
      f.entries.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  size_t depth_ = 0;
  JSONValue root_;
  bool too_deep_ = false;
};

// Numbers come as text to keep their exact spelling, reading stops after the first complete value
// without examining what follows, and the iterative mode keeps deep nesting off the call stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;

util::Error SyntaxFailure(size_t offset, std::string message, int line, int column) {
  std::string text;
  if (line > 0) {
    text = util::Sprintf("invalid JSON at offset %d (line %d, column %d): %s", offset, line, column, message);
  } else {
    text = util::Sprintf("invalid JSON at offset %d: %s", offset, message);
  }
  return util::Error::WithPayload(text, SyntaxError{static_cast<int64_t>(offset), std::move(message)});
}

std::string ReaderMessage(const rapidjson::Reader& reader, const Builder& b) {
  if (b.too_deep()) return util::Sprintf("exceeded max depth of %d", detail::kMaxReadDepth);
  return rapidjson::GetParseError_En(reader.GetParseErrorCode());
}

}  // namespace

namespace {

// Maps the in-place reader's codes to RapidJSON's so that both ways of reading take their messages
// from the same table.
rapidjson::ParseErrorCode RapidJSONCode(detail::ReadError e) {
  using detail::ReadError;
  switch (e) {
    case ReadError::kDocumentEmpty: return rapidjson::kParseErrorDocumentEmpty;
    case ReadError::kRootNotSingular: return rapidjson::kParseErrorDocumentRootNotSingular;
    case ReadError::kValueInvalid: return rapidjson::kParseErrorValueInvalid;
    case ReadError::kObjectMissName: return rapidjson::kParseErrorObjectMissName;
    case ReadError::kObjectMissColon: return rapidjson::kParseErrorObjectMissColon;
    case ReadError::kObjectMissCommaOrCurlyBracket: return rapidjson::kParseErrorObjectMissCommaOrCurlyBracket;
    case ReadError::kArrayMissCommaOrSquareBracket: return rapidjson::kParseErrorArrayMissCommaOrSquareBracket;
    case ReadError::kUnicodeEscapeInvalidHex: return rapidjson::kParseErrorStringUnicodeEscapeInvalidHex;
    case ReadError::kUnicodeSurrogateInvalid: return rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
    case ReadError::kEscapeInvalid: return rapidjson::kParseErrorStringEscapeInvalid;
    case ReadError::kMissQuotationMark: return rapidjson::kParseErrorStringMissQuotationMark;
    case ReadError::kNumberTooBig: return rapidjson::kParseErrorNumberTooBig;
    case ReadError::kNumberMissFraction: return rapidjson::kParseErrorNumberMissFraction;
    case ReadError::kNumberMissExponent: return rapidjson::kParseErrorNumberMissExponent;
    case ReadError::kTermination: break;
  }
  return rapidjson::kParseErrorTermination;
}

util::Error ReadFailure(std::string_view text, const detail::ReadFault& f) {
  std::string message;
  // Depth and UTF-8 faults have no matching parser code, so they are told apart before the code is
  // looked at.
  if (f.too_deep) {
    message = util::Sprintf("exceeded max depth of %d", detail::kMaxReadDepth);
  } else if (f.bad_utf8) {
    message = "invalid UTF-8 in string";
  } else {
    message = rapidjson::GetParseError_En(RapidJSONCode(f.code));
  }
  int line = 1, col = 1;
  for (size_t i = 0; i < f.offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return SyntaxFailure(f.offset, std::move(message), line, col);
}

// The text is read where it lies (see reader.h); only streams go through
// RapidJSON's reader.
util::Result<JSONValue> ReadWith(std::string_view text, detail::ReadOptions opts) {
  auto r = detail::ReadText(text, opts);
  if (!r) return std::unexpected(ReadFailure(text, r.error()));
  return std::move(*r);
}

}  // namespace

util::Result<JSONValue> Parse(std::string_view text) { return ReadWith(text, {}); }

util::Result<JSONValue> ParseUTF8(std::string_view text) { return ReadWith(text, {.require_utf8 = true}); }

util::Result<JSONValue> ParseWhole(std::string_view text) {
  // The in-place reader takes a NUL byte for the end of the text, which
  // would hide whatever follows it.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(SyntaxFailure(text.find('\0'), "NUL byte in the text", 0, 0));
  return ReadWith(text, {.whole = true});
}

// Reads one value from the stream. Errors carry an offset but no line or column, because the text
// is not kept to count in.
util::Result<JSONValue> ParseStream(std::istream& in) {
  rapidjson::Reader reader;
  Builder b;
  rapidjson::IStreamWrapper is(in);
  reader.Parse<kParseFlags>(is, b);
  if (reader.HasParseError())
    return std::unexpected(SyntaxFailure(reader.GetErrorOffset(), ReaderMessage(reader, b), 0, 0));
  return std::move(b.root());
}

namespace {

// A RapidJSON handler that builds no values. It follows the path of keys through the text and
// stops the parse at the first value whose path and kind match, noting where that value ends.
class OffsetFinder {
 public:
  OffsetFinder(std::string_view text, rapidjson::InsituStringStream& ss, std::string_view field, std::string_view kind)
      : text_(text), ss_(ss), field_(field), kind_(kind) {}

  bool Null() { return Value("null"); }
  bool Bool(bool) { return Value("bool"); }
  bool Int(int) { return Value("number"); }
  bool Uint(unsigned) { return Value("number"); }
  bool Int64(int64_t) { return Value("number"); }
  bool Uint64(uint64_t) { return Value("number"); }
  bool Double(double) { return Value("number"); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Value("number"); }
  bool String(const char*, rapidjson::SizeType, bool) { return Value("string"); }
  bool StartObject() {
    // Nothing is matched at the start of a container; its end offset is known when it closes.
    frames_.push_back({true, {}});
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    frames_.back().key.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    // The frame goes first, so the path is that of the container itself, ending in the key held by
    // its parent.
    frames_.pop_back();
    return Value("object", true);
  }
  bool StartArray() {
    frames_.push_back({false, {}});
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    frames_.pop_back();
    return Value("array", true);
  }
  int64_t found() const { return found_; }

 private:
  // The reader reports scalars with the stream still at their first byte and
  // container ends at the closing bracket.
  bool Value(std::string_view kind, bool container_end = false) {
    if (kind != kind_) return true;
    std::string path;
    // Arrays add nothing to the path: the 1 in {"a":[{"b":1}]} has the path "a.b". The comparison
    // below ignores case.
    for (const auto& f : frames_) {
      if (!f.object) continue;
      if (!path.empty()) path += '.';
      path += f.key;
    }
    if (!util::EqualFold(path, field_)) return true;
    size_t pos = ss_.Tell();
    // A container is reported at its closing bracket, so its end is one further; a scalar is
    // reported at its first byte and has to be scanned.
    found_ = static_cast<int64_t>(container_end ? pos + 1 : ScalarEnd(pos));
    return false;  // done
  }

  // Scans the original text, not the parser's buffer, where in-situ parsing overwrites strings
  // with their decoded form. A backslash skips the byte after it, so an escaped quote doesn't end
  // the string. Without quotes, letters, digits, '.', '-' and '+' are enough to cover true, null
  // and -2.5e3.
  size_t ScalarEnd(size_t i) const {
    if (i >= text_.size()) return i;
    if (text_[i] == '"') {
      for (++i; i < text_.size(); ++i) {
        if (text_[i] == '\\')
          ++i;
        else if (text_[i] == '"')
          return i + 1;
      }
      return i;
    }
    while (i < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[i])) || text_[i] == '.' ||
                                text_[i] == '-' || text_[i] == '+'))
      ++i;
    return i;
  }

  struct Frame {
    bool object;
    std::string key;
  };
  std::string_view text_;
  rapidjson::InsituStringStream& ss_;
  std::string_view field_, kind_;
  std::vector<Frame> frames_;
  int64_t found_ = 0;
};

}  // namespace

// Gives the offset just past the first value that matches the dotted path and kind, or 0 if none
// does. In {"a":{"b":12}} the path "A.B" with kind "number" gives 12: the number starts at offset
// 10 and is two bytes long.
int64_t ValueEndOffset(std::string_view text, std::string_view field, std::string_view kind) {
  std::string buf;
  buf.reserve(text.size() + 16);
  buf.append(text);
  // In-situ parsing writes into its input, hence the copy. The NUL bytes mark the end of the text
  // and leave room for 16-byte vector reads beyond it.
  buf.append(15, '\0');
  rapidjson::Reader reader;
  rapidjson::InsituStringStream ss(buf.data());
  OffsetFinder finder(text, ss, field, kind);
  // The parse result is ignored on purpose, since a successful match also ends the parse with an
  // error.
  reader.Parse<kParseFlags | rapidjson::kParseInsituFlag>(ss, finder);
  return finder.found();
}

util::Error DecodeFailure(const util::Error& cause) {
  return util::Errorf("Failed to deserialize object from JSON. %w", cause);
}

std::string_view JSONKindName(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Null: return "null";
    case JSONValue::Kind::Bool: return "bool";
    // The three numeric kinds share one name because JSON itself doesn't tell them apart.
    case JSONValue::Kind::Int64:
    case JSONValue::Kind::Float64:
    case JSONValue::Kind::Number: return "number";
    case JSONValue::Kind::String: return "string";
    case JSONValue::Kind::Array: return "array";
    case JSONValue::Kind::Object: return "object";
  }
  return "value";
}

namespace {

util::Error TypeMismatch(const JSONValue& got, std::string expected) {
  std::string kind(JSONKindName(got));
  std::string text = util::Sprintf("json: cannot unmarshal %v into Go value of type %v", kind, expected);
  // The message above must be built first, as expected is moved away here.
  return util::Error::WithPayload(text, UnmarshalTypeError{std::move(expected), kind, "", 0});
}

util::Status Assign(util::Result<JSONValue> parsed, JSONValue& target) {
  // A failed parse returns before the target is touched; the two overloads below keep the same
  // rule.
  if (!parsed) return util::Fail(DecodeFailure(parsed.error()));
  target = std::move(*parsed);
  return util::Ok();
}

util::Status Assign(util::Result<JSONValue> parsed, JSONObject& target) {
  if (!parsed) return util::Fail(DecodeFailure(parsed.error()));
  // JSON null makes the target absent, even if it had entries.
  if (parsed->IsNull()) {
    target = JSONObject();
    return util::Ok();
  }
  JSONObject* o = parsed->object_if();
  if (!o) return util::Fail(DecodeFailure(TypeMismatch(*parsed, "vxjson.JSONObject")));
  // A target with entries is merged into: reading {"a":1} into {"a":0,"b":2} leaves {"a":1,"b":2}.
  // An empty or absent one simply takes over the parsed object.
  if (target.empty()) {
    target = std::move(*o);
  } else {
    for (const auto& [k, v] : *o) target.Set(k, v);
  }
  return util::Ok();
}

util::Status Assign(util::Result<JSONValue> parsed, JSONArray& target) {
  if (!parsed) return util::Fail(DecodeFailure(parsed.error()));
  if (parsed->IsNull()) {
    target = JSONArray();
    return util::Ok();
  }
  JSONArray* a = parsed->array_if();
  if (!a) return util::Fail(DecodeFailure(TypeMismatch(*parsed, "vxjson.JSONArray")));
  // Unlike objects, arrays are replaced and not merged.
  target = std::move(*a);
  return util::Ok();
}

}  // namespace

util::Status Decode(std::string_view text, JSONValue& target) { return Assign(Parse(text), target); }
util::Status Decode(std::string_view text, JSONObject& target) { return Assign(Parse(text), target); }
util::Status Decode(std::string_view text, JSONArray& target) { return Assign(Parse(text), target); }
// These go through ParseWhole, which also refuses a NUL byte anywhere in the text.
util::Status DecodeWhole(std::string_view text, JSONValue& target) { return Assign(ParseWhole(text), target); }
util::Status DecodeWhole(std::string_view text, JSONObject& target) { return Assign(ParseWhole(text), target); }
util::Status DecodeWhole(std::string_view text, JSONArray& target) { return Assign(ParseWhole(text), target); }
util::Status DecodeFromStream(std::istream& in, JSONValue& target) { return Assign(ParseStream(in), target); }
util::Status DecodeFromStream(std::istream& in, JSONObject& target) { return Assign(ParseStream(in), target); }
util::Status DecodeFromStream(std::istream& in, JSONArray& target) { return Assign(ParseStream(in), target); }

// ---- text form ---------------------------------------------------------------------

util::Result<std::pair<JSONType, std::string>> stringifyJSONValue(const JSONValue& v) {
  switch (v.kind()) {
    // The type is needed beside the text: the string "NULL" has the same text as null and differs
    // only in TypeString.
    case JSONValue::Kind::Null: return std::pair{TypeNull, std::string("NULL")};
    case JSONValue::Kind::Array:
    case JSONValue::Kind::Object: {
      JSONType t = v.IsArray() ? TypeArray : TypeObject;
      // An absent array or object keeps its type with null as its text, and Destringify reads that
      // back as absent.
      auto enc = Encode(v, false);
      if (!enc) {
        logctl::Warnf("Invalid json for stringify: %v %v", enc.error(), v);
        return std::unexpected(newTypeConversionValueException(v, t, enc.error()));
      }
      return std::pair{t, std::move(*enc)};
    }
    case JSONValue::Kind::Int64: return std::pair{TypeNumber, std::to_string(*v.int64_if())};
    case JSONValue::Kind::String: return std::pair{TypeString, *v.string_if()};
    case JSONValue::Kind::Float64: return std::pair{TypeNumber, FormatFloatShortest(*v.float64_if())};
    case JSONValue::Kind::Bool: return std::pair{TypeBoolean, std::string(*v.bool_if() ? "true" : "false")};
    // The text is passed on unchecked; numeric text such as "1x" is refused when it is read back.
    case JSONValue::Kind::Number: return std::pair{TypeNumber, *v.number_if()};
  }
  logctl::Warnf("Invalid json for stringify: unsupported type %T", v);
  return std::unexpected(newTypeConversionValueException(v, TypeUndefined, std::nullopt));
}

util::Result<std::pair<std::string, JSONType>> ValueAsString(const JSONValue& v) {
  // Same result with the pair turned round, text first.
  auto r = stringifyJSONValue(v);
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(r->second), r->first};
}

std::pair<std::string, JSONType> MustValueAsString(const JSONValue& v) {
  auto r = ValueAsString(v);
  if (!r) Raise(r.error());
  return std::move(*r);
}

namespace {

// Reads a text form back. `owned` is the text to keep for a string or a
// number when the caller hands it over (else it is copied from `text`); a
// failure's value is the text as it came.
util::Result<JSONValue> Destringify(JSONType type, std::string_view text, std::string* owned) {
  // When owned is given, text points into the same string, so text must not be used after keep()
  // has moved it. The number check and the failure copies therefore come before keep().
  auto keep = [&] { return owned ? std::move(*owned) : std::string(text); };
  auto as_text = [&] { return JSONValue(std::string(text)); };
  switch (type) {
    case TypeArray: {
      JSONArray a = JSONArray::New();
      if (auto st = Decode(text, a); !st) {
        logctl::Warnf("failed to parse JSON array: %v err: %v", text, st.error());
        return std::unexpected(newTypeConversionValueException(as_text(), TypeArray, st.error()));
      }
      return JSONValue(std::move(a));
    }
    case TypeObject: {
      JSONObject o = JSONObject::New();
      if (auto st = Decode(text, o); !st) {
        logctl::Warnf("failed to parse JSON object: %v err: %v", text, st.error());
        return std::unexpected(newTypeConversionValueException(as_text(), TypeObject, st.error()));
      }
      return JSONValue(std::move(o));
    }
    case TypeNumber:
      // Checked before the text is taken, so that a failure can still report it.
      if (!isValidNumber(text)) {
        logctl::Warnf("failed to parse num: %v", text);
        return std::unexpected(newTypeConversionValueException(as_text(), TypeNumber, std::nullopt));
      }
      return JSONValue::Number(keep());
    case TypeString: return JSONValue(keep());
    // The type alone decides; the text is not looked at.
    case TypeNull: return JSONValue();
    case TypeBoolean: {
      auto b = util::ParseBool(text);
      if (!b) {
        logctl::Warnf("failed to parse bool: %v err: %v", text, b.error());
        return std::unexpected(newTypeConversionValueException(as_text(), TypeBoolean, b.error()));
      }
      return JSONValue(*b);
    }
    default: break;
  }
  return std::unexpected(newTypeConversionValueException(as_text(), TypeUndefined, std::nullopt));
}

}  // namespace

util::Result<JSONValue> destringifyJSONValue(JSONType type, std::string_view text) {
  return Destringify(type, text, nullptr);
}

util::Result<JSONValue> ValueFromString(std::string_view text, JSONType type) {
  return destringifyJSONValue(type, text);
}

util::Result<JSONValue> ValueFromOwnedString(std::string text, JSONType type) {
  // The view and the pointer refer to the same parameter, which lets strings and numbers be moved
  // into the result without a copy.
  const std::string_view view = text;
  return Destringify(type, view, &text);
}

JSONValue MustValueFromString(std::string_view text, JSONType type) {
  auto r = ValueFromString(text, type);
  if (!r) Raise(r.error());
  return std::move(*r);
}

util::Result<std::pair<std::string, JSONType>> JSONObject::ValueAsString(std::string_view key) const {
  // The namespace is spelled out because the bare name would find this member function instead.
  return vxjson::ValueAsString(Get(key));
}

std::pair<std::string, JSONType> JSONObject::MustValueAsString(std::string_view key) const {
  return vxjson::MustValueAsString(Get(key));
}

util::Status JSONObject::ValueFromString(std::string_view key, std::string_view text, JSONType type) {
  auto v = vxjson::ValueFromString(text, type);
  // A text that can't be converted leaves the key as it was.
  if (!v) return std::unexpected(v.error());
  Set(std::string(key), std::move(*v));
  return util::Ok();
}

void JSONObject::MustValueFromString(std::string_view key, std::string_view text, JSONType type) {
  must(ValueFromString(key, text, type));
}

// ---- column forms -------------------------------------------------------------------

util::Result<std::string> Value(const JSONObject& o) { return Encode(JSONValue(o), false); }

util::Status Scan(JSONObject& o, const ColumnValue& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    // Unlike the Scan for AttributeMap, this one discards earlier entries: NULL and an empty text
    // both give an empty object.
    o = JSONObject::New();
    return util::Ok();
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    o = JSONObject::New();
    if (s->empty()) return util::Ok();
    // The old contents are already gone at this point, so a failed decode leaves the object empty.
    // The text null leaves it absent.
    return Decode(*s, o);
  }
  return util::Fail("Incompatible type for JSONObject");
}

}  // namespace tavrin::vxjson
