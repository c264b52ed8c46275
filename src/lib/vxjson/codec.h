// JSON text: the writer (keys sorted as the object keeps them, numbers as
// their text, "<", ">" and "&" left as they are unless asked, one trailing
// newline, two-space pretty form), the reader (first value of the input only,
// numbers kept as numeric text), the text form of one value (a text plus its
// JSONType) and the stored form of objects in SQL columns.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

struct EncodeOptions {
  bool pretty = false;           // two-space indent, one member per line
  bool escape_html = false;      // write "<", ">", "&" as \u003c, \u003e, \u0026
  bool trailing_newline = true;  // one "\n" after the value
  // The bytes the value model's form of what is written (Parse of the
  // output, as ToJSON gives it) encodes to, without building it: every
  // object's keys in byte order, the last of a repeated key kept, and a byte
  // that is not UTF-8 written as U+FFFD itself rather than as its escape.
  bool value_form = false;
};

// A streaming JSON writer. Records use it directly (their members come out
// in declaration order); values go through Value(). The first failure
// (a float that is not finite, numeric text that is not a JSON number) is
// kept and later calls still write, so check ok() at the end.
class Writer {
 public:
  explicit Writer(std::string& out, EncodeOptions opts = {});

  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Float(double d);
  void NumberText(std::string_view text);  // "" writes 0, as the encoder always has
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  void Value(const JSONValue& v);
  // Ends the document (the trailing newline when asked).
  void Finish();

  bool ok() const { return !error_; }
  const std::optional<util::Error>& error() const { return error_; }
  void SetError(util::Error e) {
    if (!error_) error_ = std::move(e);
  }

 private:
  void BeforeValue();
  void Newline(size_t depth);
  void AppendString(std::string_view s);
  // value_form: puts the members of the object being closed in key order.
  void SortMembers(size_t first);

  std::string& out_;
  EncodeOptions opts_;
  struct Level {
    bool object;
    bool has_items;
  };
  std::vector<Level> levels_;
  // value_form: the members of the open objects, innermost last, each from
  // just after the comma before it, with its key as the model keeps it
  // (copied into keys_: a codec may write a key it made for the call), and
  // per open object the index of its first member.
  struct Member {
    size_t start;
    size_t key_at, key_len;
  };
  std::vector<Member> members_;
  std::vector<size_t> object_members_;
  std::string keys_;
  bool after_key_ = false;
  std::optional<util::Error> error_;
};

// The one JSON string escaper: appends `s` quoted. Quote, backslash and
// control characters are escaped ("\n", "\u001f"), as are U+2028 and U+2029
// (they end JavaScript string literals); a byte that is not valid UTF-8
// becomes "\ufffd"; with `escape_html`, "<", ">" and "&" become \u003c,
// \u003e and \u0026.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = false);

// Whether the text is a number in JSON's own grammar.
bool IsJSONNumber(std::string_view text);
// Whether the bytes are valid UTF-8 (the writer replaces bad bytes by U+FFFD).
bool IsValidUTF8(std::string_view text);

// ---- encoding -----------------------------------------------------------------

// The JSON text of a value, ending in one newline. The error is "Failed to
// serialize object to JSON (%d). %w" with the value's JSONType number.
util::Result<std::string> Encode(const JSONValue& v, bool pretty = false);
util::Result<std::string> Encode(const JSONValue& v, const EncodeOptions& opts);
// Compact / pretty; raise the error.
std::string MustEncode(const JSONValue& v);
std::string MustEncodePretty(const JSONValue& v);
// Raise a present error / return the bytes.
void must(const util::Status& st);
std::string mustBytes(util::Result<std::string> r);

// ---- decoding -----------------------------------------------------------------

// The syntax error of the reader, found with err.As<SyntaxError>().
struct SyntaxError {
  int64_t offset = 0;  // byte offset of the fault
  std::string message;
};

// A JSON value of the wrong kind for its target, found with
// err.As<UnmarshalTypeError>().
struct UnmarshalTypeError {
  std::string expected;  // the target type's name, e.g. "int64", "vxjson.JSONObject"
  std::string got;       // "string", "number", "bool", "array", "object", "null"
  std::string field;     // dotted path of the member, "" at the top
  int64_t offset = 0;    // byte offset after the value, when known (else 0)
};

// Reads the first JSON value of the text (anything after it is left alone).
// Errors carry a SyntaxError payload and name the position:
// "invalid JSON at offset 7 (line 1, column 8): Missing a comma ...".
util::Result<JSONValue> Parse(std::string_view text);
// The text as exactly one JSON value: anything after it but white space is
// a syntax error.
util::Result<JSONValue> ParseWhole(std::string_view text);
// As Parse, for JSON text exactly: a string or key that is not valid UTF-8
// once read (a raw bad byte, or an escaped lone surrogate such as "\udc00")
// is a syntax error, "... invalid UTF-8 in string". Parse keeps such bytes,
// which the writer gives back as U+FFFD; a reader whose input must survive
// being written again (a protocol head) uses this one.
util::Result<JSONValue> ParseUTF8(std::string_view text);
// Reads the first JSON value from the stream, consuming nothing after it.
util::Result<JSONValue> ParseStream(std::istream& in);

// Decodes into a target; the errors are "Failed to deserialize object from
// JSON. %w" with the reader's error (or an UnmarshalTypeError) on the chain.
// An object target keeps its entries and takes the keys of the text; null
// makes an object or array target absent.
util::Status Decode(std::string_view text, JSONValue& target);
util::Status Decode(std::string_view text, JSONObject& target);
util::Status Decode(std::string_view text, JSONArray& target);
// As Decode, the text being exactly one JSON value (as ParseWhole reads it):
// anything after the value but white space is a syntax error.
util::Status DecodeWhole(std::string_view text, JSONValue& target);
util::Status DecodeWhole(std::string_view text, JSONObject& target);
util::Status DecodeWhole(std::string_view text, JSONArray& target);
util::Status DecodeFromStream(std::istream& in, JSONValue& target);
util::Status DecodeFromStream(std::istream& in, JSONObject& target);
util::Status DecodeFromStream(std::istream& in, JSONArray& target);

// The byte offset just after the first value in the text whose member path
// (object keys joined by ".", any letter case; "" for the top value) is
// `field` and whose JSON kind is `kind` ("string", "number", ...); 0 when
// there is none. Used to place a type mismatch found after reading.
int64_t ValueEndOffset(std::string_view text, std::string_view field, std::string_view kind);

// Wraps a failure of the reader or the binding as the decoder reports it.
util::Error DecodeFailure(const util::Error& cause);
// The JSON kind name of a value for type errors ("string", "number", ...).
std::string_view JSONKindName(const JSONValue& v);

// ---- text form ----------------------------------------------------------------

// The text form of one value: null "NULL"; arrays and objects their compact
// JSON with its newline; int64 decimal; float64 shortest decimal without
// exponent; booleans "true"/"false"; texts and numeric texts themselves.
util::Result<std::pair<JSONType, std::string>> stringifyJSONValue(const JSONValue& v);
util::Result<std::pair<std::string, JSONType>> ValueAsString(const JSONValue& v);
std::pair<std::string, JSONType> MustValueAsString(const JSONValue& v);
// Reads a text form back.
util::Result<JSONValue> destringifyJSONValue(JSONType type, std::string_view text);
util::Result<JSONValue> ValueFromString(std::string_view text, JSONType type);
// As ValueFromString, taking the text over: a string or number keeps it
// rather than a copy.
util::Result<JSONValue> ValueFromOwnedString(std::string text, JSONType type);
JSONValue MustValueFromString(std::string_view text, JSONType type);

// ---- column forms -------------------------------------------------------------

// A value as the database layer hands it over.
using ColumnValue = std::variant<std::monostate /* NULL */, int64_t, double, bool, std::string /* text */,
                                 std::vector<uint8_t> /* bytes */>;

// The compact Encode text (with its newline); an absent object "null\n".
util::Result<std::string> Value(const JSONObject& o);
// NULL or "" set a new empty object; a text is decoded into a new empty
// object; anything else is "Incompatible type for JSONObject".
util::Status Scan(JSONObject& o, const ColumnValue& v);

}  // namespace tavrin::vxjson
