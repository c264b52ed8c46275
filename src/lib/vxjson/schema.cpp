#include "lib/vxjson/schema.h"

// valijson stops the process on a malformed schema unless told to throw.
#define VALIJSON_USE_EXCEPTIONS 1
#define RAPIDJSON_HAS_STDSTRING 1

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <regex>
#include <string_view>
#include <unordered_map>

// valijson's RapidJSON adapter sets RAPIDJSON_ASSERT, so it comes before any
// RapidJSON header.
#include <valijson/adapters/rapidjson_adapter.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validation_visitor.hpp>
#include <valijson/validator.hpp>

#include "lib/logctl/logger.h"
#include "lib/util/file.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::vxjson {

namespace schema_detail {
struct Compiled {
  valijson::Schema schema;
  // The validator's cache of "pattern" expressions, filled when compiling
  // (see CompilePatterns); each validation works on a copy.
  std::unordered_map<std::string, std::regex> patterns;
  // Whether the validator still uses the backtracking matcher somewhere
  // ("patternProperties", the date and time formats, back-references).
  bool backtracks = false;
};
}  // namespace schema_detail

namespace {

using Adapter = valijson::adapters::RapidJsonAdapter;

// The double nearest to the text of a JSON number. A value too small for a
// double is zero (with its sign); a value too large is infinite, with
// `overflow` set. Nothing for a text that is no number.
std::optional<double> DoubleFromText(std::string_view t, bool& overflow) {
  overflow = false;
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (p != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range one way or the other: the decimal magnitude tells which.
  const bool negative = t[0] == '-';
  std::string_view m = negative ? t.substr(1) : t;
  const size_t e = m.find_first_of("eE");
  int64_t exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = m.substr(e + 1);
    const bool exp_negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) exp10 = std::min<int64_t>(exp10 * 10 + (c - '0'), int64_t{1} << 40);
    if (exp_negative) exp10 = -exp10;
  }
  const std::string_view mantissa = m.substr(0, e);
  const size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  while (!whole.empty() && whole[0] == '0') whole.remove_prefix(1);
  int64_t magnitude = static_cast<int64_t>(whole.size());
  if (whole.empty() && dot != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(dot + 1);
    magnitude = -static_cast<int64_t>(std::min(fraction.find_first_not_of('0'), fraction.size()));
  }
  if (magnitude + exp10 > 0) {
    overflow = true;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return negative ? -0.0 : 0.0;
}

// Builds a Document from the reader's events with numbers taken as text and
// converted here. RapidJSON 1.1.0's own full-precision conversion misreads
// numbers whose digits are all zeros with a large exponent ("0e-76" came out
// as 1.6e237, by way of an undefined clz(0)).
class DocumentFromText {
 public:
  explicit DocumentFromText(rapidjson::Document& doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  // Numbers arrive as text (RawNumber); the reader requires these anyway.
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view t(s, n);
    // Integers that fit stay integers, as the reader would keep them.
    if (t.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
          ec == std::errc() && p == t.data() + t.size())
        return doc_.Int64(i);
      uint64_t u = 0;
      if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
          ec == std::errc() && p == t.data() + t.size())
        return doc_.Uint64(u);
    }
    bool overflow = false;
    auto d = DoubleFromText(t, overflow);
    if (!d || overflow) {
      too_big_ = true;
      return false;
    }
    return doc_.Double(*d);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType members) { return doc_.EndObject(members); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return doc_.EndArray(elements); }

  bool too_big() const { return too_big_; }

 private:
  rapidjson::Document& doc_;
  bool too_big_ = false;
};

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

util::Result<rapidjson::Document> ParseDocument(std::string_view bytes) {
  rapidjson::Document doc;
  rapidjson::ParseResult result;
  bool too_big = false;
  auto generate = [&](rapidjson::Document& target) {
    DocumentFromText handler(target);
    rapidjson::MemoryStream in(bytes.data(), bytes.size());
    rapidjson::Reader reader;
    result = reader.Parse<kParseFlags>(in, handler);
    too_big = handler.too_big();
    return !result.IsError();
  };
  doc.Populate(generate);
  if (result.IsError()) {
    const rapidjson::ParseErrorCode code = too_big ? rapidjson::kParseErrorNumberTooBig : result.Code();
    return util::Fail(util::Sprintf("invalid JSON at offset %d: %s", static_cast<int64_t>(result.Offset()),
                                    rapidjson::GetParseError_En(code)));
  }
  return doc;
}

// The draft a document names in "$schema"; draft 7, the newest this
// validator has, for documents that name none (or a newer one).
valijson::SchemaParser::Version DraftOf(const rapidjson::Document& doc) {
  if (doc.IsObject()) {
    auto it = doc.FindMember("$schema");
    if (it != doc.MemberEnd() && it->value.IsString()) {
      std::string_view uri(it->value.GetString(), it->value.GetStringLength());
      if (uri.find("draft-03") != std::string_view::npos) return valijson::SchemaParser::kDraft3;
      if (uri.find("draft-04") != std::string_view::npos) return valijson::SchemaParser::kDraft4;
    }
  }
  return valijson::SchemaParser::kDraft7;
}

// Deeper documents are refused: the validator walks schemas and values
// recursively, and a hostile depth would exhaust the stack.
constexpr size_t kMaxDepth = 256;

bool TooDeep(const rapidjson::Value& v, size_t depth = 0) {
  if (depth > kMaxDepth) return true;
  if (v.IsArray()) {
    for (const auto& item : v.GetArray())
      if (TooDeep(item, depth + 1)) return true;
  } else if (v.IsObject()) {
    for (const auto& m : v.GetObject())
      if (TooDeep(m.value, depth + 1)) return true;
  }
  return false;
}

// The node a same-document reference ("#", "#/definitions/a") names, or
// nullptr.
const rapidjson::Value* Resolve(const rapidjson::Value& root, std::string_view ref) {
  ref.remove_prefix(1);  // "#"
  const rapidjson::Value* node = &root;
  while (!ref.empty()) {
    if (ref[0] != '/') return nullptr;
    ref.remove_prefix(1);
    size_t end = ref.find('/');
    // A fragment is percent-encoded first, then a pointer token ("~0" is
    // "~", "~1" is "/").
    const std::string raw = *util::PercentDecode(ref.substr(0, end), {.keep_malformed = true});
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
    if (node->IsObject()) {
      auto it = node->FindMember(rapidjson::Value(token.data(), static_cast<rapidjson::SizeType>(token.size())));
      if (it == node->MemberEnd()) return nullptr;
      node = &it->value;
    } else if (node->IsArray()) {
      size_t i = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
      if (ec != std::errc() || p != token.data() + token.size() || i >= node->Size()) return nullptr;
      node = &(*node)[static_cast<rapidjson::SizeType>(i)];
    } else {
      return nullptr;
    }
  }
  return node;
}

const rapidjson::Value* RefOf(const rapidjson::Value& v) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember("$ref");
  return it != v.MemberEnd() && it->value.IsString() ? &it->value : nullptr;
}

// References the compiler cannot take safely: to other documents (never
// fetched), and chains of references that lead back to themselves without
// a schema in between (the compiler would recurse without end).
util::Status CheckReferences(const rapidjson::Value& root, const rapidjson::Value& v) {
  if (v.IsArray()) {
    for (const auto& item : v.GetArray())
      if (auto st = CheckReferences(root, item); !st) return st;
    return util::Ok();
  }
  if (!v.IsObject()) return util::Ok();
  if (const rapidjson::Value* ref = RefOf(v)) {
    std::vector<const rapidjson::Value*> seen{&v};
    for (const rapidjson::Value* r = ref; r != nullptr;) {
      std::string_view text(r->GetString(), r->GetStringLength());
      if (!text.starts_with("#"))
        return util::Fail(util::Sprintf("compiling schema: reference %q names another document", text));
      const rapidjson::Value* target = Resolve(root, text);
      if (target == nullptr) break;  // the compiler reports it
      if (std::find(seen.begin(), seen.end(), target) != seen.end())
        return util::Fail(util::Sprintf("compiling schema: reference %q leads back to itself", text));
      seen.push_back(target);
      r = RefOf(*target);
    }
  }
  for (const auto& m : v.GetObject()) {
    std::string_view key(m.name.GetString(), m.name.GetStringLength());
    // Values given as data, not as schemas.
    if (key == "enum" || key == "const" || key == "default" || key == "examples") continue;
    if (auto st = CheckReferences(root, m.value); !st) return st;
  }
  return util::Ok();
}

// The "pattern" expressions of a schema, for the validator's cache. The
// validator would compile them for libstdc++'s backtracking matcher, which
// recurses once per character of the text: a long string in a document
// overflowed the stack. Compiled in polynomial mode they run on the
// breadth-first matcher, whose depth does not grow with the text. A pattern
// with back-references has no polynomial form and is left to the validator.
// Where the validator still backtracks (patternProperties, the date and time
// formats, back-references), the texts it matches are bounded instead: see
// kMaxBacktrackedText.
void CompilePatterns(const rapidjson::Value& v, schema_detail::Compiled& out) {
  if (v.IsArray()) {
    for (const auto& item : v.GetArray()) CompilePatterns(item, out);
    return;
  }
  if (!v.IsObject()) return;
  for (const auto& m : v.GetObject()) {
    std::string_view key(m.name.GetString(), m.name.GetStringLength());
    // Values given as data, not as schemas.
    if (key == "enum" || key == "const" || key == "default" || key == "examples") continue;
    if (key == "pattern" && m.value.IsString()) {
      std::string pattern(m.value.GetString(), m.value.GetStringLength());
      if (out.patterns.contains(pattern)) continue;
      try {
        out.patterns.emplace(pattern, std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial));
      } catch (const std::regex_error&) {
        // Back-references, or no expression at all: the validator decides.
        out.backtracks = true;
      }
      continue;
    }
    if (key == "patternProperties") out.backtracks = true;
    if (key == "format" && m.value.IsString()) {
      std::string_view format(m.value.GetString(), m.value.GetStringLength());
      if (format == "date" || format == "time" || format == "date-time") out.backtracks = true;
    }
    CompilePatterns(m.value, out);
  }
}

// The longest text (string or member name) a backtracking match may see.
// The matcher recurses about once per character; 30000 characters already
// overflowed the stack of a sanitizer build.
constexpr size_t kMaxBacktrackedText = 4096;

// The longest expression compiled. libstdc++'s regex compiler recurses once
// per term of an expression, so a schema (which a sensor reports) with a
// pattern of 100,000 characters overflowed the stack while compiling.
constexpr size_t kMaxPatternLength = 4096;

// The length of the first "pattern" value or "patternProperties" key longer
// than kMaxPatternLength; 0 when there is none.
size_t OverlongPattern(const rapidjson::Value& v) {
  if (v.IsArray()) {
    for (const auto& item : v.GetArray())
      if (size_t n = OverlongPattern(item)) return n;
    return 0;
  }
  if (!v.IsObject()) return 0;
  for (const auto& m : v.GetObject()) {
    std::string_view key(m.name.GetString(), m.name.GetStringLength());
    // Values given as data, not as schemas.
    if (key == "enum" || key == "const" || key == "default" || key == "examples") continue;
    if (key == "pattern" && m.value.IsString() && m.value.GetStringLength() > kMaxPatternLength)
      return m.value.GetStringLength();
    if (key == "patternProperties" && m.value.IsObject())
      for (const auto& p : m.value.GetObject())
        if (p.name.GetStringLength() > kMaxPatternLength) return p.name.GetStringLength();
    if (size_t n = OverlongPattern(m.value)) return n;
  }
  return 0;
}

size_t LongestText(const rapidjson::Value& v) {
  size_t longest = 0;
  if (v.IsString()) return v.GetStringLength();
  if (v.IsArray()) {
    for (const auto& item : v.GetArray()) longest = std::max(longest, LongestText(item));
  } else if (v.IsObject()) {
    for (const auto& m : v.GetObject())
      longest = std::max({longest, static_cast<size_t>(m.name.GetStringLength()), LongestText(m.value)});
  }
  return longest;
}

util::Result<std::shared_ptr<const schema_detail::Compiled>> CompileFile(const std::filesystem::path& path) {
  auto text = util::ReadWholeFile(path.string());
  if (!text) return util::Fail(text.error());
  auto doc = ParseDocument(*text);
  if (!doc) return util::Fail(util::Errorf("compiling schema: %w", doc.error()));
  if (TooDeep(*doc)) return util::Fail(std::string("compiling schema: the document nests too deeply"));
  if (auto st = CheckReferences(*doc, *doc); !st) return util::Fail(st.error());
  if (size_t n = OverlongPattern(*doc))
    return util::Fail(util::Sprintf("compiling schema: a pattern of %d bytes is longer than the %d bytes compiled", n,
                                    kMaxPatternLength));
  auto out = std::make_shared<schema_detail::Compiled>();
  try {
    valijson::SchemaParser parser(DraftOf(*doc));
    Adapter root(*doc);
    // No document fetcher: references to other documents fail to compile
    // instead of reading files or the network.
    parser.populateSchema(root, out->schema);
  } catch (const std::exception& e) {
    return util::Fail(util::Sprintf("compiling schema: %s", e.what()));
  }
  CompilePatterns(*doc, *out);
  return std::shared_ptr<const schema_detail::Compiled>(std::move(out));
}

// The standard decoding of a schema document: numbers become floats.
JSONValue FromRapid(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return JSONValue();
    case rapidjson::kFalseType: return JSONValue(false);
    case rapidjson::kTrueType: return JSONValue(true);
    case rapidjson::kNumberType: return JSONValue(v.GetDouble());
    case rapidjson::kStringType: return JSONValue(std::string(v.GetString(), v.GetStringLength()));
    case rapidjson::kArrayType: {
      JSONArray a = JSONArray::New();
      for (const auto& item : v.GetArray()) a.Append(FromRapid(item));
      return JSONValue(std::move(a));
    }
    case rapidjson::kObjectType: {
      JSONObject::Rep entries;
      for (const auto& m : v.GetObject())
        entries.emplace_back(std::string(m.name.GetString(), m.name.GetStringLength()), FromRapid(m.value));
      return JSONValue(JSONObject::FromEntries(std::move(entries)));
    }
  }
  return JSONValue();
}

util::Status ToRapid(const JSONValue& v, rapidjson::Value& out, rapidjson::Document::AllocatorType& alloc,
                     size_t depth = 0) {
  if (depth > kMaxDepth) return util::Fail(std::string("validating: the document nests too deeply"));
  switch (v.kind()) {
    case JSONValue::Kind::Null: out.SetNull(); return util::Ok();
    case JSONValue::Kind::Bool: out.SetBool(*v.bool_if()); return util::Ok();
    case JSONValue::Kind::Int64: out.SetInt64(*v.int64_if()); return util::Ok();
    case JSONValue::Kind::Float64: out.SetDouble(*v.float64_if()); return util::Ok();
    case JSONValue::Kind::Number: {
      const std::string& t = *v.number_if();
      int64_t i = 0;
      if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
          ec == std::errc() && p == t.data() + t.size()) {
        out.SetInt64(i);
        return util::Ok();
      }
      uint64_t u = 0;
      if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
          ec == std::errc() && p == t.data() + t.size()) {
        out.SetUint64(u);
        return util::Ok();
      }
      // Past a double's range a number is infinite; below it, zero.
      bool overflow = false;
      if (auto d = DoubleFromText(t, overflow)) {
        out.SetDouble(*d);
        return util::Ok();
      }
      return util::Fail(util::Sprintf("invalid number %q", t));
    }
    case JSONValue::Kind::String: {
      const std::string& s = *v.string_if();
      out.SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
      return util::Ok();
    }
    case JSONValue::Kind::Array: {
      out.SetArray();
      for (const JSONValue& item : *v.array_if()) {
        rapidjson::Value child;
        if (auto st = ToRapid(item, child, alloc, depth + 1); !st) return st;
        out.PushBack(child, alloc);
      }
      return util::Ok();
    }
    case JSONValue::Kind::Object: {
      out.SetObject();
      for (const auto& [key, val] : *v.object_if()) {
        rapidjson::Value child;
        if (auto st = ToRapid(val, child, alloc, depth + 1); !st) return st;
        rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), alloc);
        out.AddMember(name, child, alloc);
      }
      return util::Ok();
    }
  }
  return util::Fail(std::string("value has no JSON form"));
}

// "/a/0" from valijson's context ["<root>", "[a]", "[0]"], as a JSON pointer.
std::string Pointer(const std::vector<std::string>& context) {
  std::string out;
  for (size_t i = 1; i < context.size(); ++i) {
    std::string_view part = context[i];
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') part = part.substr(1, part.size() - 2);
    out += '/';
    for (char c : part) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
  }
  return out;
}

// The violations under one top-level constraint, as one text.
std::string CauseText(valijson::ValidationResults& results) {
  std::string text;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    if (!text.empty()) text += "; ";
    std::string at = Pointer(e.context);
    if (!at.empty()) text += util::Sprintf("at %q: ", at);
    text += e.description;
  }
  return text;
}

// Validates against each constraint at the top of the schema on its own, so
// that every violated constraint becomes one direct cause.
util::Status ValidateDocument(const schema_detail::Compiled& c, const rapidjson::Value& doc) {
  if (TooDeep(doc)) return util::Fail(std::string("validating: the document nests too deeply"));
  if (c.backtracks) {
    if (size_t longest = LongestText(doc); longest > kMaxBacktrackedText)
      return util::Fail(util::Sprintf(
          "validating: a text of %d bytes is longer than the %d bytes this schema's expressions are matched against",
          longest, kMaxBacktrackedText));
  }
  Adapter target(doc);
  std::vector<util::Error> causes;
  if (c.schema.getAlwaysInvalid()) causes.emplace_back("the schema accepts no value");
  std::unordered_map<std::string, std::regex> regexes = c.patterns;
  valijson::Subschema::ApplyFunction check = [&](const valijson::constraints::Constraint& constraint) {
    valijson::ValidationResults results;
    valijson::ValidationVisitor<Adapter> visitor(target, {"<root>"}, true, &results, regexes);
    if (constraint.accept(visitor)) return true;
    std::string text = CauseText(results);
    causes.emplace_back(text.empty() ? std::string("the value does not satisfy a constraint") : text);
    return false;
  };
  try {
    c.schema.apply(check);
  } catch (const std::exception& e) {
    return util::Fail(util::Sprintf("validating: %s", e.what()));
  }
  if (causes.empty()) return util::Ok();
  std::vector<std::string> texts;
  for (const auto& e : causes) texts.push_back(e.Message());
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : "; ") + t;
  return util::Fail(util::Error::WithCauses("document does not validate against the schema: " + joined, causes));
}

std::filesystem::path TempDirectory() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

}  // namespace

util::Result<std::filesystem::path> writeTempJSON(std::string_view bytes) {
  std::string name = (TempDirectory() / "temp-XXXXXX.json").string();
  int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Sprintf("create temp file: %s", std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(name.c_str());
      return util::Fail(util::Sprintf("write %s: %s", name, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return util::Fail(util::Sprintf("close %s: %s", name, std::strerror(err)));
  }
  return std::filesystem::path(name);
}

Schema::Schema() = default;
Schema::~Schema() = default;
Schema::Schema(const Schema&) = default;
Schema& Schema::operator=(const Schema&) = default;

util::Status Schema::UnmarshalJSON(std::string_view bytes) {
  auto path = writeTempJSON(bytes);
  if (!path) {
    logctl::Errorf("Failed to write temp schema file: %v", path.error());
    return util::Fail(path.error());
  }
  auto compiled = CompileFile(*path);
  compiled_ = compiled ? *compiled : nullptr;
  std::error_code ec;
  if (!std::filesystem::remove(*path, ec) || ec) {
    logctl::Errorf("Failed to clean up temp file (%s): %v", path->string(),
                   ec ? ec.message() : std::string("not found"));
  }
  if (!compiled) return util::Fail(compiled.error());

  // A document the compiler takes but that is no object ("true") fails the
  // call as a failed compilation does: nothing compiled is kept.
  auto doc = ParseDocument(bytes);
  if (!doc || !doc->IsObject()) compiled_ = nullptr;
  if (!doc) return util::Fail(doc.error());
  if (!doc->IsObject()) return util::Fail(std::string("schema document is not a JSON object"));
  JSONValue raw = FromRapid(*doc);
  raw_ = *raw.object_if();
  return util::Ok();
}

util::Result<std::string> Schema::MarshalJSON() const {
  auto bytes = Encode(JSONValue(raw_), false);
  if (!bytes) return util::Fail(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool Schema::Equals(const Schema& other) const { return raw_ == other.raw_; }

util::Status Schema::Validate(const JSONValue& value) const {
  if (!compiled_) return util::Fail(std::string("schema is not compiled"));
  rapidjson::Document doc;
  if (auto st = ToRapid(value, doc, doc.GetAllocator()); !st) return st;
  return ValidateDocument(*compiled_, doc);
}

ValidationReport Schema::ValidateBytes(std::string_view bytes) const {
  auto doc = ParseDocument(bytes);
  if (!doc) return {{}, util::Fail(doc.error())};
  if (!compiled_) return {{}, util::Fail(std::string("schema is not compiled"))};
  auto st = ValidateDocument(*compiled_, *doc);
  if (st) return {{}, util::Ok()};
  ValidationReport r{{}, st};
  for (const auto& c : st.error().Causes()) r.messages.push_back(c.Message());
  return r;
}

}  // namespace tavrin::vxjson
