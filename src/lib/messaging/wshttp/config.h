// Transport settings of the appliance sensor link: the block "http-options"
// of "messaging". Defaults are applied by the messaging block's Validate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxnet/vxnet.h"

namespace tavrin::messaging::wshttp {

inline constexpr std::string_view kDefaultURLPath = "/tavrin/v1/internal/websocket";
inline constexpr std::string_view kDefaultSoftSensorURLPath = "/tavrin/v1/internal/softsensor/websocket";
// The name a dialling side expects in the server's certificate when
// "ssl-hostname" is empty.
inline constexpr std::string_view kDefaultSSLHostName = "tavrin-server";
// The suites allowed when "limit-ciphers-list" is absent: under TLS 1.2,
// ECDHE key exchange (forward secrecy) with an AEAD cipher only, as on the
// web port; no static-RSA key exchange and no CBC. An operator who must
// admit an older sensor names its suites in the list.
inline const std::vector<uint16_t> kDefaultCipherSuites = {0xC02C, 0xC02B, 0xC030, 0xC02F, 0xCCA9, 0xCCA8};
// The device domains under which sensor device certificates are issued,
// when "device-domains" is empty.
// Single-sensor mode on a TCP address without what its TLS needs: a link
// that any host on the network could reach as the one local sensor.
inline const util::Error ErrLinkNeedsClientCertificates = util::Error::Sentinel(
    "the sensor link on a TCP address needs TLS with trusted client certificates: set \"certificate-path\", "
    "\"key-path\" and \"ca-certificate-path\" of \"messaging\".\"http-options\", or bind the link to a unix "
    "socket (\"unix:<path>\")");

inline const std::vector<std::string> kDefaultDeviceDomains = {"devices.vantrel.net", "devices.vantrel.io"};

struct Config {
  std::string URLPath;
  std::string SoftSensorURLPath;
  std::string BindAddress;
  std::string CaCertificatePath;
  std::vector<std::string> CaCertificatePaths;  // found by Validate; not serialised
  std::string CertificatePath;
  std::string KeyPath;
  int64_t Timeout = 0;  // ms
  std::string SSLHostName;
  vxnet::Config SocketOptions;
  bool ProxyEnable = false;
  std::string ProxyServer;
  std::string ProxyUsername;
  std::string ProxyPassword;  // a secret: never logged
  bool ClientHasTavrinEnabled = false;
  std::string ClientServerAddress;
  std::string ClientUID;  // copy of the messaging block's "uid"; not serialised
  std::optional<bool> SingleSensorModeEnable;
  std::optional<bool> LimitCiphers;
  std::optional<std::vector<uint16_t>> LimitCiphersList;
  uint16_t MinTLSVersion = 0;
  uint16_t MaxTLSVersion = 0;
  std::string TLSServerName;
  // The two domains of the identity pattern (empty: kDefaultDeviceDomains).
  std::vector<std::string> DeviceDomains;
  // Lets a sensor name itself with "X-Uid" whatever certificate it shows
  // (or without one). Off: the identity comes from the verified certificate,
  // and "X-Uid" is accepted only when it names that identity.
  bool AllowUIDHeader = false;
  // The compressor's level (0-9) of a dialled link; unset: the websocket's
  // default. Not serialised: for test peers that trade compression for CPU.
  std::optional<int> DialCompressionLevel;

  // The three TLS defaults: limit-ciphers true, the default suites, TLS 1.2
  // as the lowest version.
  void Init();
  // "single-sensor-mode-enabled" when present, else whether the bind address
  // is "unix:" and a path.
  bool SingleSensorMode() const;
  bool IsUnixSocketBindAddress() const;
  // The socket path of a unix bind address, else the bind address.
  std::string LocalBindAddress() const;
  // "127.0.0.1:8080" for a unix bind address (a host for websocket URLs),
  // else the bind address.
  std::string RemoteHostFromBindAddress() const;
  const std::vector<std::string>& Domains() const {
    return DeviceDomains.empty() ? kDefaultDeviceDomains : DeviceDomains;
  }

  template <class R = Config>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(
        Field("url-path", &R::URLPath), Field("soft-sensor-url-path", &R::SoftSensorURLPath),
        Field("bind-address", &R::BindAddress), Field("ca-certificate-path", &R::CaCertificatePath),
        Field("certificate-path", &R::CertificatePath), Field("key-path", &R::KeyPath), Field("timeout", &R::Timeout),
        Field("ssl-hostname", &R::SSLHostName), Field("socket-options", &R::SocketOptions),
        Field("proxy-enable", &R::ProxyEnable), Field("proxy-server", &R::ProxyServer),
        Field("proxy-username", &R::ProxyUsername), Field("proxy-password", &R::ProxyPassword),
        Field("client-has-tavrin-enabled", &R::ClientHasTavrinEnabled),
        Field("client-server-adddress", &R::ClientServerAddress),
        Field("single-sensor-mode-enabled", &R::SingleSensorModeEnable), Field("limit-ciphers", &R::LimitCiphers),
        Field("limit-ciphers-list", &R::LimitCiphersList), Field("tls-min-version", &R::MinTLSVersion),
        Field("tls-max-version", &R::MaxTLSVersion), Field("tls-server-name", &R::TLSServerName),
        Field("device-domains", &R::DeviceDomains, OmitEmpty), Field("allow-uid-header", &R::AllowUIDHeader));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Config);

}  // namespace tavrin::messaging::wshttp
