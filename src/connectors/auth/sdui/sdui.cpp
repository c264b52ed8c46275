#include "connectors/auth/sdui/sdui.h"

#include <algorithm>

namespace tavrin::connectors::auth::sdui {

using ui::models::NewUIDefaultValue;
using ui::models::UIDynamicField;
using ui::models::UIDynamicFieldSet;

namespace {

struct FieldSpec {
  const char* name;
  const char* label;
  const ui::models::UIDynamicFieldType& type;
  const char* value_type;
  std::optional<std::string> value;
  bool required = false;
  bool encrypt = false;
  bool hidden = false;
  const char* description = "";
};

UIDynamicField Make(const FieldSpec& s) {
  UIDynamicField f;
  f.Type = s.type;
  f.Description = s.description;
  f.Label = s.label;
  f.FieldName = s.name;
  f.Required = s.required;
  f.Encrypt = s.encrypt;
  f.Hidden = s.hidden;
  f.DefaultValue = NewUIDefaultValue(s.value_type, s.value);
  return f;
}

UIDynamicFieldSet KindSet(std::string_view kind, std::string label, std::string description,
                          std::vector<UIDynamicField> fields) {
  UIDynamicFieldSet s;
  s.Columns = 1;
  s.Label = std::move(label);
  s.Description = std::move(description);
  s.Fields = std::move(fields);
  s.Conditions = {{"type", ui::models::operators::EQ, NewUIDefaultValue("STRING", std::string(kind))}};
  return s;
}

UIDynamicField Advanced(UIDynamicField f) {
  f.Advanced = true;
  return f;
}

}  // namespace

std::vector<UIDynamicField> BasicFields() {
  using namespace ui::models::fieldtypes;
  return {Make({"username", "Username", Input, "STRING", std::nullopt, true, false, false, "Enter your username"}),
          Make({"password", "Password", Password, "STRING", std::nullopt, true, true, false, "Enter your password"})};
}

std::vector<UIDynamicField> OAuth2Fields() {
  using namespace ui::models::fieldtypes;
  return {
      Make({"clientID", "Client ID", Input, "STRING", std::nullopt, true, false, false,
            "The unique identifier issued to the client application by the authorization server"}),
      Make({"clientSecret", "Client Secret", Password, "STRING", std::nullopt, true, true, false,
            "The client secret issued to the client by the authorization server, used for authentication"}),
      Make({"tokenURL", "Token URL", Input, "STRING", std::nullopt, true, false, false,
            "The endpoint where your application exchanges authorization grants for access tokens"}),
      Make({"scopes", "Scopes", Chips, "ARRAY_STRING", "[]", false, false, false,
            "List of permissions the application requests. Scopes define the resources and actions the application "
            "can access"}),
      Make({"grantTypes", "Grant Types", Chips, "ARRAY_STRING", "[]", false, false, false,
            "Specifies the grant type used by the client. Common values are authorization_code, client_credentials, "
            "password, and refresh_token"}),
  };
}

std::vector<UIDynamicField> TokenFields() {
  using namespace ui::models::fieldtypes;
  return {
      Make({"authTokenHeader", "Token Header", Input, "STRING", "Authorization", true, false, false,
            "The HTTP header used to send the token. Common headers include 'Authorization' or 'X-Auth-Token'."}),
      Make({"authToken", "Token", Password, "STRING", std::nullopt, true, true, false,
            "The token used for authenticating requests to the server. This token should be kept secure and not "
            "shared publicly."}),
      Make({"authTokenScheme", "Token Scheme", Input, "STRING", std::nullopt, false, false, false,
            "The scheme to be used in the Authorization header. Common schemes include 'Bearer', 'Token', or 'none'."}),
  };
}

std::vector<UIDynamicField> KeyPairFields() {
  using namespace ui::models::fieldtypes;
  return {
      Make({"customHeader", "Header", Input, "STRING", "X-ApiKeys", true, false, true,
            "The header that utilizes the key pair"}),
      Make({"accessKey", "Access Key", Input, "STRING", std::nullopt, true, false, false, "Enter your Access Key"}),
      Make({"secretKey", "Secret Key", Password, "STRING", std::nullopt, true, true, false, "Enter your secret key"})};
}

UIDynamicFieldSet Basic() {
  return KindSet("BASIC", "Basic",
                 "Basic authentication is a simple security mechanism that verifies user identity by requiring them "
                 "to provide a username and password when accessing a protected resource",
                 BasicFields());
}

UIDynamicFieldSet OAuth2() {
  return KindSet("OAUTH2", "OAuth 2.0",
                 "OAuth2 is an open standard for authorization that allows a user to grant an application access to "
                 "their data, without having to share their password",
                 OAuth2Fields());
}

UIDynamicFieldSet Token() {
  return KindSet("TOKEN", "Token",
                 "Token-based authentication is a security mechanism that uses tokens to verify a user's identity and "
                 "grant access to resources.",
                 TokenFields());
}

UIDynamicFieldSet KeyPair() {
  return KindSet("KEY_PAIR", "Key Pair",
                 "Key Pair authentication requires two keys combined together into a custom header", KeyPairFields());
}

std::vector<UIDynamicFieldSet> BuildAuth(const std::vector<models::AuthType>& given) {
  std::vector<models::AuthType> kinds =
      given.empty() ? std::vector<models::AuthType>{models::authtypes::NoAuth} : given;
  std::vector<ui::models::UIDynamicSelectOption> options;
  std::vector<UIDynamicFieldSet> sets;
  for (const auto& k : kinds) {
    auto label = models::AuthTypeLabels.find(k.String());
    options.push_back(
        {label == models::AuthTypeLabels.end() ? "" : label->second, NewUIDefaultValue("STRING", k.String())});
    if (k == models::authtypes::Basic)
      sets.push_back(Basic());
    else if (k == models::authtypes::OAuth2)
      sets.push_back(OAuth2());
    else if (k == models::authtypes::Token)
      sets.push_back(Token());
    else if (k == models::authtypes::KeyPair)
      sets.push_back(KeyPair());
  }
  std::stable_sort(options.begin(), options.end(), [](const auto& a, const auto& b) {
    const std::string& av = *a.Value.Value;
    const std::string& bv = *b.Value.Value;
    if ((av == "NO_AUTH") != (bv == "NO_AUTH")) return av == "NO_AUTH";
    return av < bv;
  });

  UIDynamicField choice;
  choice.Type = ui::models::fieldtypes::Select;
  choice.FieldName = "type";
  choice.Label = "Authentication";
  choice.Description = "Select form of authentication";
  choice.DefaultValue = NewUIDefaultValue("STRING", *options.front().Value.Value);
  choice.Required = true;
  choice.Options = options;
  choice.Disabled = choice.Hidden = kinds.size() == 1;

  UIDynamicFieldSet choice_set;
  choice_set.Columns = 1;
  choice_set.Fields = {choice};
  sets.insert(sets.begin(), choice_set);
  return sets;
}

UIDynamicFieldSet Transport() {
  using namespace ui::models::fieldtypes;
  UIDynamicFieldSet s;
  s.Label = "Transport Settings";
  s.Description = "These settings control how your application communicates with other servers over the internet";
  s.Columns = 1;
  s.Advanced = true;
  UIDynamicField proxy =
      Make({"proxy", "Proxy", URL, "STRING", "", false, true, false,
            "The proxy setting directs the HTTP requests of this connector through the given proxy server.\n"
            "This is useful to enforce security policies, to monitor network traffic and to manage access in corporate "
            "networks.\nExample: https://proxy.example.com:8443"});
  proxy.Validators = {
      ui::models::UIURLValidator{.Message = "Enter a valid proxy URL (" + std::string(kExampleProxyURL) + ")",
                                 .Protocols = {"http", "https", "socks5"}}};
  s.Fields = {
      Advanced(Make({"dialTimeout", "Dial Timeout", Input, "INT", "5", false, false, false,
                     "Dial timeout is the maximum amount of time a dial will wait for a connection to complete in "
                     "seconds"})),
      Advanced(
          Make({"tlsHandshakeTimeout", "TLS Handshake Timeout", Input, "INT", "10", false, false, false,
                "TLS handshake timeout in seconds. This specifies how long to wait for a TLS handshake to complete"})),
      Advanced(Make({"idleConnectionTimeout", "Idle Connection Timeout", Input, "INT", "90", false, false, false,
                     "Idle connection timeout in seconds. This specifies how long an idle connection is kept open"})),
      Advanced(Make({"expectContinueTimeout", "Expect-Continue Timeout", Input, "INT", "1", false, false, false,
                     "\nExpect-continue timeout in seconds. This specifies how long to wait for an HTTP 100-continue "
                     "response.\nThis can be useful for large requests, as it avoids sending the body if the server is "
                     "going to reject the request based on the headers alone.\n"})),
      Advanced(proxy),
      Advanced(Make({"caFile", "CA File", Input, "STRING", "", false, false, false,
                     "The path on the server of a PEM file of certificate authorities to trust besides the system's, "
                     "for a service (or an HTTPS proxy) whose certificate a private CA signed. Empty: the system's "
                     "certificate authorities alone."})),
  };
  return s;
}

UIDynamicFieldSet ClientSettings() {
  using namespace ui::models::fieldtypes;
  UIDynamicFieldSet s;
  s.Label = "Client Settings";
  s.Description =
      "Customize how your client interacts with external servers. Adjust SSL settings, max retries and include "
      "necessary headers to tailor requests to meet specific security and functionality requirements.";
  s.Columns = 1;
  s.Advanced = true;
  UIDynamicField retries = Make({"maxRetries", "Max Retries", Input, "INT", "3", false, false, false,
                                 "Set the maximum number of retries for failed requests. This helps in handling "
                                 "transient errors effectively."});
  retries.Validators = {ui::models::UIRangeValidator{"Max retries must be between 0 and 10", 0, 10}};
  s.Fields = {
      Advanced(Make({"sslSkipVerify", "SSL Skip Verify", Checkbox, "BOOL", "false", false, false, false,
                     "\nEnabling this option allows connections to proceed without verifying SSL certificates, "
                     "potentially exposing the client to security risks.\nExercise caution and ensure you are "
                     "connecting to trusted sources.\n\t"})),
      Advanced(Make({"headers", "Headers", Headers, "JSON", "{}", false, true, false,
                     "Specify custom headers to include in requests. Use this to provide necessary authentication, "
                     "content type, or other metadata that servers require."})),
      Advanced(retries),
  };
  return s;
}

}  // namespace tavrin::connectors::auth::sdui
