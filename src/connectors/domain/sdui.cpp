/*
 * Builds the select options and the indicator fields of connector forms, and checks chosen values
 * against the allowed ones. Option lists go through GenerateOptions, whether they come as pairs,
 * from SameLabel or as the confidence levels of an indicator. The two indicator generators walk
 * the kinds in order and append a fixed group of fields for each, deriving field names from the
 * kind's key and defaults and visibility from words in its display name. Renaming a kind can
 * therefore change how its fields behave.
 */
#include "connectors/domain/sdui.h"

#include <set>

#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::domain {

using ui::models::NewUIDefaultValue;
using ui::models::UIDynamicField;

// The pair ("", "high") gives an option labelled "high" with the value "high". Order and
// duplicates are kept.
std::vector<ui::models::UIDynamicSelectOption> GenerateOptions(const std::vector<OptionPair>& pairs) {
  std::vector<ui::models::UIDynamicSelectOption> out;
  out.reserve(pairs.size());
  for (const auto& [label, value] : pairs)
    out.push_back({label.empty() ? value : label, NewUIDefaultValue("STRING", value)});
  return out;
}

std::vector<OptionPair> SameLabel(const std::vector<std::string>& values) {
  std::vector<OptionPair> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back({"", v});
  return out;
}

std::vector<ui::models::UIDynamicSelectOption> ValueOptions(const std::vector<std::string>& values) {
  return GenerateOptions(SameLabel(values));
}

// An empty list gives "[]", and {"a", "b"} gives ["a","b"]. The writer appends to `out` by
// reference, so Finish has to run before the text is returned.
std::string JSONList(const std::vector<std::string>& items) {
  std::string out;
  vxjson::Writer w(out, vxjson::EncodeOptions{.trailing_newline = false});
  w.BeginArray();
  for (const auto& item : items) w.String(item);
  w.EndArray();
  w.Finish();
  return out;
}

// Comparison is exact, so case matters. An empty list of values passes, whatever is allowed.
util::Status CheckOptions(std::string_view field, const std::vector<std::string>& values,
                          const std::vector<std::string>& allowed) {
  const std::set<std::string> ok(allowed.begin(), allowed.end());
  for (const auto& v : values)
    if (!ok.count(v)) return util::Fail(util::Errorf("%s: %q is not one of its options", field, v));
  return util::Ok();
}

namespace {

// Case-sensitive: "sha256" in a name does not count as "SHA256".
bool Has(const std::string& name, std::string_view part) { return name.find(part) != std::string::npos; }

// Sets only what the fields have in common; callers add options, validators and the disabled and
// hidden flags to the returned copy.
UIDynamicField Field(std::string label, std::string name, const ui::models::UIDynamicFieldType& type,
                     std::string description, ui::models::UIDefaultValue dflt) {
  UIDynamicField f;
  f.Label = std::move(label);
  f.FieldName = std::move(name);
  f.Type = type;
  f.Description = std::move(description);
  f.DefaultValue = std::move(dflt);
  return f;
}

}  // namespace

// Three fields per kind, named k, k_confidence and k_do_notice. A kind named "File Hash SHA256"
// starts unticked with its level disabled, while "File Hash MD5" starts ticked, also with its
// level disabled.
std::vector<UIDynamicField> GenerateIntelIndicatorFieldsString(const std::vector<IndicatorKind>& kinds,
                                                               const std::vector<OptionPair>& levels,
                                                               const std::string& default_level) {
  using namespace ui::models::fieldtypes;
  std::vector<UIDynamicField> out;
  for (const auto& [n, k] : kinds) {
    out.push_back(
        Field(n, k, Checkbox, "Include " + n + ".", NewUIDefaultValue("BOOL", Has(n, "SHA256") ? "false" : "true")));
    UIDynamicField level =
        Field("Confidence Level", k + "_confidence", Select, "Select the minimum confidence level for " + n + ".",
              NewUIDefaultValue("STRING", default_level));
    level.Options = GenerateOptions(levels);
    level.Disabled = Has(n, "Hash");
    // Only the level and the notice box are hidden for HTTPS kinds; the include box stays visible.
    level.Hidden = Has(n, "HTTPS");
    out.push_back(std::move(level));
    UIDynamicField notice = Field("Create Notice alerts", k + "_do_notice", Checkbox,
                                  "Create Notice alerts for " + n + ".", NewUIDefaultValue("BOOL", "false"));
    notice.Hidden = Has(n, "HTTPS");
    out.push_back(std::move(notice));
  }
  return out;
}

// Four fields per kind, the last named k_do_notice_confidence. Unlike the string form, it hides
// nothing for HTTPS kinds.
std::vector<UIDynamicField> GenerateIntelIndicatorFieldsInt(const std::vector<IndicatorKind>& kinds) {
  using namespace ui::models::fieldtypes;
  std::vector<UIDynamicField> out;
  for (const auto& [n, k] : kinds) {
    // Matches every SHA variant, so SHA1 starts unticked here too, whereas the string form tests
    // for SHA256 alone. Such kinds also start at a score of 100 instead of 80.
    const bool sha = Has(n, "SHA");
    out.push_back(Field(n, k, Checkbox, "Include " + n + ".", NewUIDefaultValue("BOOL", sha ? "false" : "true")));
    UIDynamicField score = Field("Confidence Score", k + "_confidence", Input,
                                 "Enter the minimum Confidence score to download data for " + n + ".",
                                 NewUIDefaultValue("INT", sha ? "100" : "80"));
    score.Placeholder = "e.g., 80";
    score.Disabled = Has(n, "Hash");
    // The bounds 1 and 100 are repeated in the message, so change both together. The defaults 80,
    // 90 and 100 lie within them.
    score.Validators = {ui::models::UIRangeValidator{"Confidence score must be between 1 and 100.", 1, 100}};
    out.push_back(std::move(score));
    out.push_back(Field("Create Notice alerts", k + "_do_notice", Checkbox, "Create Notice alerts for " + n + ".",
                        NewUIDefaultValue("BOOL", "false")));
    UIDynamicField notice = Field("Do_notice Confidence Score", k + "_do_notice_confidence", Input,
                                  "Enter the minimum Confidence score to enable notice alerts for " + n + ".",
                                  NewUIDefaultValue("INT", "90"));
    notice.Placeholder = "e.g., 95";
    notice.Disabled = Has(n, "Hash");
    notice.Validators = {ui::models::UIRangeValidator{"do_notice confidence score must be between 1 and 100.", 1, 100}};
    out.push_back(std::move(notice));
  }
  return out;
}

}  // namespace tavrin::connectors::domain
