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
std::vector<ui::UIDynamicFieldSet> BuildAuth(const std::vector<AuthType>& kinds);

ui::UIDynamicFieldSet Basic();
ui::UIDynamicFieldSet OAuth2();
ui::UIDynamicFieldSet Token();
ui::UIDynamicFieldSet KeyPair();
std::vector<ui::UIDynamicField> BasicFields();
std::vector<ui::UIDynamicField> OAuth2Fields();
std::vector<ui::UIDynamicField> TokenFields();
std::vector<ui::UIDynamicField> KeyPairFields();

// The proxy field is marked for encryption: a proxy URL may carry
// credentials.
ui::UIDynamicFieldSet Transport();
// The headers field is marked for encryption: the headers carry
// authentication.
ui::UIDynamicFieldSet ClientSettings();

}  // namespace tavrin::connectors::auth::sdui
