// Text enumerations of the connector form model: a value is any text (so a
// value outside the list can be held and written), IsValid tells whether it is
// one of the enumeration's values.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::ui::models {

// GraphQL output: the value as a double-quoted string, unchecked.
void WriteGQLString(std::string& out, std::string_view text);

// Tag supplies `static constexpr std::string_view kName` and `kValues`.
template <class Tag>
class TextEnum {
 public:
  // Holds the empty text, which is in none of the lists below, so a default value is not valid
  // until it is set.
  TextEnum() = default;
  // The constructors are implicit and check nothing, so plain text can be passed where an
  // enumeration is expected; callers that need a listed value must ask IsValid.
  TextEnum(std::string v) : value_(std::move(v)) {}
  // The pointer must not be null, since std::string is built from it directly.
  TextEnum(const char* v) : value_(v) {}
  TextEnum(std::string_view v) : value_(v) {}

  static constexpr std::string_view kName = Tag::kName;
  static constexpr auto Values() { return Tag::kValues; }

  // An exact, case-sensitive search through the list: "INTEL" is a valid AppConnectorFeature,
  // "intel" is not.
  bool IsValid() const { return std::find(Tag::kValues.begin(), Tag::kValues.end(), value_) != Tag::kValues.end(); }
  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }
  // The result always holds a value, even when the text is empty, so an unset enumeration does not
  // turn into an absent one.
  std::optional<TextEnum> ToPtr() const { return *this; }

  // Appends to out and does not check the list, so a value that IsValid refuses is still written.
  void MarshalGQL(std::string& out) const { WriteGQLString(out, value_); }
  // A GraphQL input value: anything but a string fails with "enums must be
  // strings"; a string outside the list is taken over and then refused.
  util::Status UnmarshalGQL(const vxjson::JSONValue& v) {
    const std::string* s = v.string_if();
    // Null also ends here, as it is not a string, and the old value is kept.
    if (!s) return util::Fail("enums must be strings");
    // Stored before the check, so after a failure the object holds the refused text; callers must
    // look at the status before using the value.
    value_ = *s;
    if (!IsValid()) return util::Fail(util::Sprintf("%s is not a valid %s", value_, kName));
    return util::Ok();
  }

  bool operator==(const TextEnum& o) const = default;
  // Orders by the text and not by place in kValues: ALERT sorts before CHECKBOX although the list
  // has CHECKBOX first.
  auto operator<=>(const TextEnum& o) const = default;
  // Lets the enumeration itself be passed to util::Sprintf and be formatted as its text.
  util::FmtArg ToFmtArg() const { return util::FmtArg::String(value_); }

 private:
  std::string value_;
};

// The array size must be kept in step with the list. Too many entries do not compile, but too few
// leave empty views at the end, and then IsValid would accept the empty text.
struct AppConnectorTagTag {
  static constexpr std::string_view kName = "AppConnectorTag";
  static constexpr std::array<std::string_view, 3> kValues{"ASSET_CLASSIFICATION", "HOST_ENRICHMENT", "CVE_ENRICHMENT"};
};
// ASSET_CLASSIFICATION is also a value of AppConnectorTag; the separate tag structs make the two
// enumerations different types, so one cannot be assigned to the other by mistake.
struct AppConnectorFeatureTag {
  static constexpr std::string_view kName = "AppConnectorFeature";
  static constexpr std::array<std::string_view, 5> kValues{"ASSET_CLASSIFICATION", "INPUT", "INTEL", "SURICATA_RULES",
                                                           "YARA"};
};
struct UIDynamicFieldTypeTag {
  static constexpr std::string_view kName = "UIDynamicFieldType";
  static constexpr std::array<std::string_view, 13> kValues{
      "CHECKBOX", "CHIPS", "HEADERS", "CODE_BLOCK",      "PARAGRAPH", "ALERT", "INPUT",
      "PASSWORD", "RADIO", "SELECT",  "SELECT_MULTIPLE", "TEXTAREA",  "URL"};
};
struct UIDefaultValueTypeTag {
  static constexpr std::string_view kName = "UIDefaultValueType";
  static constexpr std::array<std::string_view, 6> kValues{"ARRAY_STRING", "STRING", "ARRAY_INT",
                                                           "INT",          "BOOL",   "JSON"};
};
struct UIDynamicConditionOperatorTag {
  static constexpr std::string_view kName = "UIDynamicConditionOperator";
  static constexpr std::array<std::string_view, 10> kValues{"EQ",  "NEQ",    "GT",      "GTE",  "LT",
                                                            "LTE", "EXISTS", "NEXISTS", "NULL", "NNULL"};
};

using AppConnectorTag = TextEnum<AppConnectorTagTag>;
using AppConnectorFeature = TextEnum<AppConnectorFeatureTag>;
using UIDynamicFieldType = TextEnum<UIDynamicFieldTypeTag>;
using UIDefaultValueType = TextEnum<UIDefaultValueTypeTag>;
using UIDynamicConditionOperator = TextEnum<UIDynamicConditionOperatorTag>;

namespace tags {
// The constants below are built from plain text that is not checked against kValues, so a renamed
// value has to be changed in both places.
inline const AppConnectorTag AssetClassification{"ASSET_CLASSIFICATION"};
inline const AppConnectorTag HostEnrichment{"HOST_ENRICHMENT"};
inline const AppConnectorTag CVEEnrichment{"CVE_ENRICHMENT"};
}  // namespace tags

namespace features {
inline const AppConnectorFeature AssetClassification{"ASSET_CLASSIFICATION"};
inline const AppConnectorFeature Input{"INPUT"};
inline const AppConnectorFeature Intel{"INTEL"};
inline const AppConnectorFeature SuricataRules{"SURICATA_RULES"};
inline const AppConnectorFeature Yara{"YARA"};
}  // namespace features

namespace fieldtypes {
// Names such as Input also exist among the features, which is why each group of constants has its
// own namespace.
inline const UIDynamicFieldType Checkbox{"CHECKBOX"}, Chips{"CHIPS"}, Headers{"HEADERS"}, CodeBlock{"CODE_BLOCK"},
    Paragraph{"PARAGRAPH"}, Alert{"ALERT"}, Input{"INPUT"}, Password{"PASSWORD"}, Radio{"RADIO"}, Select{"SELECT"},
    SelectMultiple{"SELECT_MULTIPLE"}, Textarea{"TEXTAREA"}, URL{"URL"};
}  // namespace fieldtypes

namespace valuetypes {
inline const UIDefaultValueType ArrayString{"ARRAY_STRING"}, String{"STRING"}, ArrayInt{"ARRAY_INT"}, Int{"INT"},
    Bool{"BOOL"}, JSON{"JSON"};
}  // namespace valuetypes

namespace operators {
// NULL_ carries an underscore because NULL is a standard macro and cannot serve as a name; its
// text is still "NULL".
inline const UIDynamicConditionOperator EQ{"EQ"}, NEQ{"NEQ"}, GT{"GT"}, GTE{"GTE"}, LT{"LT"}, LTE{"LTE"},
    EXISTS{"EXISTS"}, NEXISTS{"NEXISTS"}, NULL_{"NULL"}, NNULL{"NNULL"};
}  // namespace operators

}  // namespace tavrin::connectors::ui::models

// JSON form: the text; left out as empty when the text is empty.
template <class Tag>
struct tavrin::vxjson::Codec<tavrin::connectors::ui::models::TextEnum<Tag>> {
  using E = tavrin::connectors::ui::models::TextEnum<Tag>;
  static void Encode(Writer& w, const E& v) { w.String(v.String()); }
  // Any string is taken, also one outside the list, so decoding does not replace IsValid. Null
  // leaves v as it was, and other kinds are reported as a mismatch under the name "models." plus
  // kName.
  static void Decode(const JSONValue& j, E& v, DecodeContext& c) {
    if (auto* s = j.string_if())
      v = E(*s);
    else if (!j.IsNull())
      c.Mismatch(j, std::string("models.") + std::string(Tag::kName));
  }
  // Fields marked OmitEmpty, such as valueType of UIDefaultValue, are dropped through this test;
  // without that mark an empty text is written as "".
  static bool IsEmpty(const E& v) { return v.empty(); }
};
