// The form pieces every connector shares: the authentication choice with one
// field set per kind, the "Transport Settings" and the "Client Settings" sets.
// Their answers are the inputs of AuthProfiles, TransportConfigInput and
// ClientConfigInput. Every call builds new values.
#pragma once

#include <vector>

#include "connectors/auth/models/auth.h"
#include "connectors/ui/models/forms.h"

namespace tavrin::connectors::auth::sdui {

// The example in the proxy field's help and validation message.
inline constexpr std::string_view kExampleProxyURL = "https://proxy.example.com:8443";

// The choice set, then one set per listed kind that has fields, in list
// order. An empty list is taken as NO_AUTH alone.
std::vector<ui::models::UIDynamicFieldSet> BuildAuth(const std::vector<models::AuthType>& kinds);

ui::models::UIDynamicFieldSet Basic();
ui::models::UIDynamicFieldSet OAuth2();
ui::models::UIDynamicFieldSet Token();
ui::models::UIDynamicFieldSet KeyPair();
std::vector<ui::models::UIDynamicField> BasicFields();
std::vector<ui::models::UIDynamicField> OAuth2Fields();
std::vector<ui::models::UIDynamicField> TokenFields();
std::vector<ui::models::UIDynamicField> KeyPairFields();

// The proxy field is marked for encryption: a proxy URL may carry
// credentials.
ui::models::UIDynamicFieldSet Transport();
// The headers field is marked for encryption: the headers carry
// authentication.
ui::models::UIDynamicFieldSet ClientSettings();

}  // namespace tavrin::connectors::auth::sdui
