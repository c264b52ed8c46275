/*
 * Converts the domain's enumerations to text and JSON and back. UpdateStatus and UploadMethod
 * share the NamedValues table, while ScheduleMode has its own switch and its own error texts. The
 * record codecs for these three turn the parsed value back into raw JSON and pass it to
 * UnmarshalJSON, so a record field accepts the same input as a direct call. ValueEncoding differs:
 * it travels as a plain integer.
 */
#include "domain/enums.h"

#include <array>

#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"

namespace tavrin::domain {

namespace {

// An integer enumeration whose values 0..N-1 have names.
template <class E, size_t N>
struct NamedValues {
  // Used in error messages and in the text of values without a name.
  std::string_view type;
  // The position is the numeric value, so the order must follow the enumeration. A name inserted
  // in the middle would silently rename all values after it.
  std::array<std::string_view, N> names;

  bool Has(E v) const { return static_cast<int>(v) >= 0 && static_cast<int>(v) < static_cast<int>(N); }
  std::string String(E v) const {
    if (Has(v)) return std::string(names[static_cast<int>(v)]);
    // A value outside the table still gets a text: 13 as an UpdateStatus gives "UpdateStatus(13)".
    // FromName does not accept that form, so it cannot be read back.
    return util::Sprintf("%s(%d)", type, static_cast<int>(v));
  }
  // Exact first, then ignoring letter case.
  util::Result<E> FromName(std::string_view text) const {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == text) return static_cast<E>(i);
    // A second pass, so an exact match anywhere in the table wins over one that differs in case.
    // "viaapi" fails the first pass and is found here at index 2, the position of "ViaAPI".
    for (size_t i = 0; i < N; ++i)
      if (util::EqualFold(names[i], text)) return static_cast<E>(i);
    return util::Fail(util::Sprintf("%s does not belong to %s values", text, type));
  }
  // Accepts only a JSON string. Malformed JSON and other kinds, such as a number, end in the same
  // error, which quotes the raw input. The target is assigned only on success.
  util::Status FromJSON(std::string_view raw, E& out) const {
    auto v = vxjson::Parse(raw);
    const std::string* text = v ? v->string_if() : nullptr;
    if (!text) return util::Fail(util::Sprintf("%s should be a string, got %s", type, raw));
    auto e = FromName(*text);
    if (!e) return util::Fail(e.error());
    out = *e;
    return util::Ok();
  }
};

// Thirteen names for the values 0 ("idle") to 12 ("incomplete"). The size is given by hand and has
// to grow with the list; if it were larger than the list, the extra places would count as values
// with empty names.
constexpr NamedValues<UpdateStatus, 13> kUpdateStatus{
    "UpdateStatus",
    {"idle", "unavailable", "available", "pending", "inprogress", "inqueue", "indownloading", "failed", "paused",
     "downloadtimeout", "completed", "triggering", "incomplete"}};

constexpr NamedValues<UploadMethod, 4> kUploadMethod{"UploadMethod",
                                                     {"ViaUnknown", "ViaTavrin", "ViaAPI", "ViaSensorUI"}};

// Leaves out the trailing newline because the text is embedded in error messages and returned as a
// JSON fragment. An encoding failure yields empty text instead of an error.
std::string RawText(const vxjson::JSONValue& j) { return vxjson::Encode(j, {.trailing_newline = false}).value_or(""); }

// Goes through the encoder, so that quotes and control characters are escaped.
std::string Quote(std::string_view text) { return RawText(vxjson::JSONValue(text)); }

}  // namespace

// ---- UpdateStatus ----------------------------------------------------------------

std::string String(UpdateStatus s) { return kUpdateStatus.String(s); }
util::Result<UpdateStatus> UpdateStatusString(std::string_view text) { return kUpdateStatus.FromName(text); }
bool IsAUpdateStatus(UpdateStatus s) { return kUpdateStatus.Has(s); }
std::string MarshalJSON(UpdateStatus s) { return Quote(String(s)); }
util::Status UnmarshalJSON(std::string_view raw, UpdateStatus& s) { return kUpdateStatus.FromJSON(raw, s); }
std::string MarshalText(UpdateStatus s) { return String(s); }

// Takes the bare name without JSON quotes, with the same lookup and the same tolerance of letter
// case as the JSON form.
util::Status UnmarshalText(std::string_view text, UpdateStatus& s) {
  auto v = UpdateStatusString(text);
  if (!v) return util::Fail(v.error());
  s = *v;
  return util::Ok();
}

// ---- UploadMethod ----------------------------------------------------------------

std::string String(UploadMethod m) { return kUploadMethod.String(m); }
util::Result<UploadMethod> UploadMethodString(std::string_view text) { return kUploadMethod.FromName(text); }
bool IsAUploadMethod(UploadMethod m) { return kUploadMethod.Has(m); }
std::string MarshalJSON(UploadMethod m) { return Quote(String(m)); }
util::Status UnmarshalJSON(std::string_view raw, UploadMethod& m) { return kUploadMethod.FromJSON(raw, m); }

// ---- ScheduleMode ----------------------------------------------------------------

std::string String(ScheduleMode m) {
  // Without a default label a compiler can warn when a new mode is not handled. Numbers outside
  // the enumeration fall through to "unknown", a text that UnmarshalJSON refuses.
  switch (m) {
    case ScheduleMode::Strict: return "strict";
    case ScheduleMode::CompleteAll: return "complete_all";
  }
  return "unknown";
}

bool IsValid(ScheduleMode m) { return m == ScheduleMode::Strict || m == ScheduleMode::CompleteAll; }

std::string MarshalJSON(ScheduleMode m) { return Quote(String(m)); }

// Stricter than the table-based enumerations: the name must match exactly, so "Strict" is refused.
// Bad JSON, a value that is not a string and an unknown name each give a different error, and m is
// unchanged in all three cases.
util::Status UnmarshalJSON(std::string_view raw, ScheduleMode& m) {
  auto v = vxjson::Parse(raw);
  if (!v) return util::Fail(util::Errorf("json unmarshal: %w", v.error()));
  const std::string* s = v->string_if();
  if (!s)
    return util::Fail(util::Errorf("json unmarshal: %w",
                                   util::Error(util::Sprintf("json: cannot unmarshal %s into Go value of type string",
                                                             vxjson::JSONKindName(*v)))));
  if (*s == "strict")
    m = ScheduleMode::Strict;
  else if (*s == "complete_all")
    m = ScheduleMode::CompleteAll;
  else
    return util::Fail("invalid ScheduleMode");
  return util::Ok();
}

// ---- record codecs ---------------------------------------------------------------

void EncodeJSON(vxjson::Writer& w, UpdateStatus s) { w.String(String(s)); }
// A failure is reported through the context instead of a return value, and the field keeps the
// value it had.
void DecodeJSON(const vxjson::JSONValue& j, UpdateStatus& s, vxjson::DecodeContext& c) {
  if (auto st = UnmarshalJSON(RawText(j), s); !st) c.Fail(st.error());
}

void EncodeJSON(vxjson::Writer& w, UploadMethod m) { w.String(String(m)); }
void DecodeJSON(const vxjson::JSONValue& j, UploadMethod& m, vxjson::DecodeContext& c) {
  if (auto st = UnmarshalJSON(RawText(j), m); !st) c.Fail(st.error());
}

void EncodeJSON(vxjson::Writer& w, ScheduleMode m) { w.String(String(m)); }
void DecodeJSON(const vxjson::JSONValue& j, ScheduleMode& m, vxjson::DecodeContext& c) {
  if (auto st = UnmarshalJSON(RawText(j), m); !st) c.Fail(st.error());
}

void EncodeJSON(vxjson::Writer& w, ValueEncoding e) { w.Int(static_cast<int64_t>(e)); }
void DecodeJSON(const vxjson::JSONValue& j, ValueEncoding& e, vxjson::DecodeContext& c) {
  // Starts from the present value, so that e stays as it was if the decoder does not write to v.
  int64_t v = e;
  vxjson::Codec<int64_t>::Decode(j, v, c);
  e = static_cast<ValueEncoding>(v);
}

}  // namespace tavrin::domain
