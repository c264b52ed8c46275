// The connector's transport settings (timeouts, proxy) and client settings
// (certificate checking, custom headers, retries), as the forms collect them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::ui::models {

// One custom header: a name and its values in order. `Encrypt` is the
// form's flag and not used by the client. On storage the values are sealed
// into `ValuesEncrypted` (hexadecimal stored forms, one per value) and the
// clear values emptied.
struct ConnectorHttpHeaderInput {
  std::string Key;
  std::vector<std::string> Values;
  bool Encrypt = false;
  std::vector<std::string> ValuesEncrypted;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("key", &ConnectorHttpHeaderInput::Key),
                          Field("values", &ConnectorHttpHeaderInput::Values),
                          Field("encrypt", &ConnectorHttpHeaderInput::Encrypt),
                          Field("valuesEncrypted", &ConnectorHttpHeaderInput::ValuesEncrypted, vxjson::OmitEmpty));
  }
  bool operator==(const ConnectorHttpHeaderInput&) const = default;
};
using ConnectorHttpHeader = ConnectorHttpHeaderInput;

// The one header shape of answers and client is the client's:
// [{"key": name, "values": [..], "encrypt": bool}]. Older or UI-side shapes
// are turned into it where answers enter: a list of {"name","value"}
// objects, or an object from names to a text or a list of texts (the form's
// default "{}" is such an object, with no headers). null gives no headers.
util::Result<std::vector<ConnectorHttpHeaderInput>> HeadersFromJSON(const vxjson::JSONValue& value);
// The list form, as stored in the answers.
vxjson::JSONValue HeadersToJSON(const std::vector<ConnectorHttpHeaderInput>& headers);

struct ClientConfigInput {
  bool SslSkipVerify = false;
  std::vector<ConnectorHttpHeaderInput> Headers;
  int64_t MaxRetries = 0;

  // Seals every header value (headers carry authentication); values already
  // sealed stay as they are.
  util::Status Encrypt(std::string_view key_b64);
  // Opens the sealed values back into the clear values.
  util::Status Decrypt(std::string_view key_b64);
  bool operator==(const ClientConfigInput&) const = default;
};
// JSON: "sslSkipVerify", "headers" (left out when empty; any shape of
// HeadersFromJSON is read), "maxRetries".
void EncodeJSON(vxjson::Writer& w, const ClientConfigInput& v);
void DecodeJSON(const vxjson::JSONValue& j, ClientConfigInput& v, vxjson::DecodeContext& c);

// Timeouts in whole seconds, 0 meaning no limit of its own (the request's
// deadline still applies).
struct TransportConfigInput {
  int32_t DialTimeout = 0;
  int32_t TlsHandshakeTimeout = 0;
  int32_t IdleConnectionTimeout = 0;
  int32_t ExpectContinueTimeout = 0;
  std::string Proxy;  // http, https or socks5 URL; empty: no proxy
  // The sealed proxy URL when it carried credentials; `Proxy` then holds the
  // URL with the password masked.
  std::string ProxyEncrypted;
  // A PEM file on the server of certificates to trust beside the system's
  // (a service behind a private CA), also for an HTTPS proxy; empty: the
  // system's alone.
  std::string CAFile;

  // Seals a proxy URL that carries a user or password.
  util::Status Encrypt(std::string_view key_b64);
  util::Status Decrypt(std::string_view key_b64);

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("dialTimeout", &TransportConfigInput::DialTimeout),
                          Field("tlsHandShakeTimeout", &TransportConfigInput::TlsHandshakeTimeout),
                          Field("idleConnectionTimeout", &TransportConfigInput::IdleConnectionTimeout),
                          Field("expectContinueTimeout", &TransportConfigInput::ExpectContinueTimeout),
                          Field("proxy", &TransportConfigInput::Proxy),
                          Field("proxyEncrypted", &TransportConfigInput::ProxyEncrypted, vxjson::OmitEmpty),
                          Field("caFile", &TransportConfigInput::CAFile, vxjson::OmitEmpty));
  }
  bool operator==(const TransportConfigInput&) const = default;
};

// A URL fit for logs and messages (httpclient::RedactURL): the password of
// its user part, or a lone user part, replaced by "xxxxx". A text with user
// information that does not parse as a URL is shown as "<unparsable URL>"
// (it may hold anything).
std::string RedactURL(std::string_view url);

}  // namespace tavrin::connectors::ui::models
