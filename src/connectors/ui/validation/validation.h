// Default fill and validation of a connector's answers against its forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"

namespace tavrin::connectors::ui::validation {

// Fills the defaults of the Config, Auth, Client and Transport forms into the
// answers (in this order), then validates the same groups. All messages are
// collected and returned as one error, joined with "; ".
//
// Defaults of the list and object types (ARRAY_STRING, ARRAY_INT, JSON) are
// stored as the JSON values their texts hold, not as the texts, so that the
// stored answers read back into their records. The "headers" answer is kept
// in the client's header form ({"key","values","encrypt"} list); other
// shapes are converted where they enter.
util::Status ValidateConnectorInput(models::JSON& answers, const models::AppConnector& connector);

// ---- steps, exposed for their tests ------------------------------------------------

// A default's text as a value (INT as an integer when it reads as one, BOOL
// true only for "true", lists and objects as JSON values, other types the
// text).
vxjson::JSONValue parseDefaultValue(std::string_view text, std::string_view value_type);
// The text conditions compare (null and missing ""), and the text validators
// see (null "<nil>").
std::string normalizeValue(const vxjson::JSONValue* value);
std::string DisplayValue(const vxjson::JSONValue& value);
bool evalConditions(const std::vector<models::UIDynamicCondition>& conditions, const models::JSON& answers);
std::vector<std::string> applyValidators(std::string_view field_name, const vxjson::JSONValue& value,
                                         const std::vector<models::UIDynamicValidator>& validators);

}  // namespace tavrin::connectors::ui::validation
