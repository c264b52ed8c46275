/*
 * Holds the parts of the form model that need more than a field list: the JSON forms of the
 * validator variant and of the output error, the GraphQL forms of text and tables, and the checks
 * on default values and description texts. Encoding appends to a writer or string given by the
 * caller, and decoding reports wrong kinds through the shared DecodeContext. The validator's two
 * directions depend on each other, because no type name is written and the decoder recognises a
 * record by its keys. The text checks stop at the first failure, so the order of their lines
 * decides which message is seen.
 */
#include "connectors/ui/models/forms.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "connectors/ui/models/url.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::ui::models {

// The keys repeat the values of AppConnectorTagTag, so a new tag needs an entry here as well.
// std::less<> allows a lookup by string_view without building a string.
const std::map<std::string, std::string, std::less<>> AppConnectorTagLabels = {
    {"ASSET_CLASSIFICATION", "Asset Classification"},
    {"HOST_ENRICHMENT", "Host Enrichment"},
    {"CVE_ENRICHMENT", "CVE Enrichment"},
};

void WriteGQLString(std::string& out, std::string_view text) {
  std::string body;
  // The trailing newline is turned off because the quoted string is placed in the middle of a
  // larger output.
  vxjson::Writer w(body, vxjson::EncodeOptions{.trailing_newline = false});
  w.String(text);
  out += body;
}

// Value is not looked at, so an INT whose text is "abc" passes.
util::Status UIDefaultValue::Validate() const {
  if (ValueType.empty()) return util::Fail("valueType is required");
  if (!ValueType.IsValid()) return util::Fail(util::Sprintf("valueType %s is invalid", ValueType.String()));
  return util::Ok();
}

UIDefaultValue NewUIDefaultValue(std::string_view value_type, std::optional<std::string> value) {
  UIDefaultValue v{UIDefaultValueType(value_type), std::move(value)};
  // Throws instead of returning a status, so callers get either a valid record or an exception.
  if (auto st = v.Validate(); !st) throw st.error();
  return v;
}

// ---- validators -------------------------------------------------------------------

const std::string& UIDynamicValidator::GetMessage() const {
  // The explicit return type matters: without it the lambda would return a copy, and this method
  // would hand out a reference to a destroyed string.
  return std::visit([](const auto& r) -> const std::string& { return r.GetMessage(); }, v);
}

void EncodeJSON(vxjson::Writer& w, const UIDynamicValidator& v) {
  // decltype(r) is a const reference, while the codecs are chosen by the plain record type, hence
  // remove_cvref_t.
  std::visit([&](const auto& r) { vxjson::Codec<std::remove_cvref_t<decltype(r)>>::Encode(w, r); }, v.v);
}

void DecodeJSON(const vxjson::JSONValue& j, UIDynamicValidator& v, vxjson::DecodeContext& c) {
  const vxjson::JSONObject* o = j.object_if();
  if (!o) {
    // Null is no error and leaves the validator as it was.
    if (!j.IsNull()) c.Mismatch(j, "models.UIDynamicValidator");
    return;
  }
  // Compares without letter case, so "Min" also selects the range record.
  auto has = [&](std::string_view k) {
    for (const auto& [key, _] : *o)
      if (util::EqualFold(key, k)) return true;
    return false;
  };
  // The order decides mixed input: {"min":1,"pattern":"x"} becomes a range. Range and regex
  // records write these keys even when their values are zero or empty, so both are recognised
  // again after encoding. Anything else, even {} or an object with only a message, becomes a URL
  // validator.
  if (has("min") || has("max")) {
    // Each branch fills a fresh record and then replaces the old one, so no setting of the
    // previous validator survives.
    UIRangeValidator r;
    vxjson::Codec<UIRangeValidator>::Decode(j, r, c);
    v.v = std::move(r);
  } else if (has("pattern")) {
    UIRegexValidator r;
    vxjson::Codec<UIRegexValidator>::Decode(j, r, c);
    v.v = std::move(r);
  } else {
    UIURLValidator r;
    vxjson::Codec<UIURLValidator>::Decode(j, r, c);
    v.v = std::move(r);
  }
}

// ---- the JSON scalar --------------------------------------------------------------

namespace {

// The plain standard logger: standard error, date and time first.
void PlainLog(const std::string& line) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // Fills the local tm, unlike localtime, which uses a buffer shared by all threads.
  localtime_r(&now, &tm);
  char stamp[32];
  // A stamp such as "2024/05/06 07:08:09" takes 19 characters plus the terminator, well within the
  // 32 bytes.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = std::string(stamp) + " " + line;
  // Adds a newline only when missing, as MarshalGQL's message already ends with one.
  if (!out.ends_with('\n')) out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

void MarshalGQL(const JSON& object, std::string& out) {
  vxjson::EncodeOptions opts;
  opts.escape_html = true;
  opts.trailing_newline = false;
  // Encoded into a separate string first, so a failure leaves out exactly as it was. The caller
  // gets no status and can notice only that nothing was appended.
  auto text = vxjson::Encode(vxjson::JSONValue(object), opts);
  if (!text) {
    PlainLog(util::Sprintf("failed marshaling json %v\n", text.error()));
    return;
  }
  out += *text;
}

util::Status UnmarshalGQL(const vxjson::JSONValue& input, JSON& target) {
  // The value goes through its JSON text and back, so the table is filled by the same decoder as
  // ordinary JSON input. An encoding failure has its own message, while parsing and decoding
  // failures share one.
  auto text = vxjson::Encode(input);
  if (!text) return util::Fail(util::Errorf("failed to marshal %v", text.error()));
  auto parsed = vxjson::Parse(*text);
  if (!parsed) return util::Fail(util::Errorf("failed to unmarshal gql byte data %v", parsed.error()));
  if (auto st = vxjson::FromJSON(*parsed, target); !st)
    return util::Fail(util::Errorf("failed to unmarshal gql byte data %v", st.error()));
  return util::Ok();
}

// ---- text checks --------------------------------------------------------------------

util::Status ConnectorText::IsValid() const {
  if (Name.empty()) return util::Fail("connectors requires a name text");
  if (Description.empty()) return util::Fail("connectors requires a description text");
  if (DocURL.empty()) return util::Fail("connectors requires a url text");
  // Runs after the empty check, so a missing address and a malformed one give different messages.
  if (!ParseURL(DocURL)) return util::Fail("connector requires a valid url");
  if (Version.empty()) return util::Fail("connectors requires a version text");
  return util::Ok();
}

util::Status ConnectorFieldSetText::IsValid() const {
  if (Label.empty()) return util::Fail("connector fieldset requires a label");
  if (Description.empty()) return util::Fail("connector fieldset requires a description");
  return util::Ok();
}

// Placeholder and DefaultValue are not checked here, so a field without them passes.
util::Status ConnectorFieldText::IsValid() const {
  if (Label.empty()) return util::Fail("connector field requires a label");
  if (Description.empty()) return util::Fail("connector field requires a description");
  return util::Ok();
}

util::Status ConnectorCapabilityText::IsValid() const {
  if (Description.empty()) return util::Fail("connector capability requires a description");
  return util::Ok();
}

// ---- runtime records -----------------------------------------------------------------

void EncodeJSON(vxjson::Writer& w, const AppConnectorOutputError& v) {
  w.BeginObject();
  w.Key("entityID");
  w.String(v.EntityID);
  w.Key("feature");
  w.String(v.Feature.String());
  w.Key("error");
  // The key is written in both cases, with null standing for no error. Only the message text is
  // kept.
  if (v.Error)
    w.String(v.Error->Message());
  else
    w.Null();
  w.EndObject();
}

void DecodeJSON(const vxjson::JSONValue& j, AppConnectorOutputError& v, vxjson::DecodeContext& c) {
  const vxjson::JSONObject* o = j.object_if();
  if (!o) {
    if (!j.IsNull()) c.Mismatch(j, "models.AppConnectorOutputError");
    return;
  }
  // Members that are absent leave their fields unchanged, and unknown keys are skipped.
  for (const auto& [k, e] : *o) {
    if (util::EqualFold(k, "entityID"))
      vxjson::Codec<std::string>::Decode(e, v.EntityID, c);
    else if (util::EqualFold(k, "feature"))
      vxjson::Codec<AppConnectorFeature>::Decode(e, v.Feature, c);
    else if (util::EqualFold(k, "error")) {
      // Rebuilds the error from its text alone. Null clears an error already held in v, so a
      // reused record does not keep an old one.
      if (auto* s = e.string_if())
        v.Error = util::Error(*s);
      else if (e.IsNull())
        v.Error.reset();
      else
        c.Mismatch(e, "error");
    }
  }
}

}  // namespace tavrin::connectors::ui::models
