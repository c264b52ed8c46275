// Generators of select options and of intel-indicator fields for connector
// forms.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"

namespace tavrin::connectors::domain {

// A label and a value; an empty label shows the value.
using OptionPair = std::pair<std::string, std::string>;

std::vector<ui::models::UIDynamicSelectOption> GenerateOptions(const std::vector<OptionPair>& pairs);
// Options that show their values (empty labels), as pairs and as options
// (the column pickers).
std::vector<OptionPair> SameLabel(const std::vector<std::string>& values);
std::vector<ui::models::UIDynamicSelectOption> ValueOptions(const std::vector<std::string>& values);
// The compact JSON array of the texts: the default value of a multiple select.
std::string JSONList(const std::vector<std::string>& items);
// "%s: %q is not one of its options" (the field, the first value outside
// `allowed`).
util::Status CheckOptions(std::string_view field, const std::vector<std::string>& values,
                          const std::vector<std::string>& allowed);

// An indicator kind: its display name and its field key.
struct IndicatorKind {
  std::string Name;
  std::string Key;
};

// Per kind: an include box, a confidence-level select and a notice box.
std::vector<ui::models::UIDynamicField> GenerateIntelIndicatorFieldsString(const std::vector<IndicatorKind>& kinds,
                                                                           const std::vector<OptionPair>& levels,
                                                                           const std::string& default_level);
// Per kind: an include box, a confidence score, a notice box and a notice
// confidence score.
std::vector<ui::models::UIDynamicField> GenerateIntelIndicatorFieldsInt(const std::vector<IndicatorKind>& kinds);

}  // namespace tavrin::connectors::domain
