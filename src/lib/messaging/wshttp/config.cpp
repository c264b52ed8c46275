/*
 * Fills in the TLS defaults and reads the bind address either as a unix socket path behind "unix:"
 * or as a network address.
 */
#include "lib/messaging/wshttp/config.h"

namespace tavrin::messaging::wshttp {

VXJSON_DEFINE_OUT_OF_LINE_CODEC(Config)

void Config::Init() {
  // Tests presence, not value: an explicit false stays false.
  if (!LimitCiphers) LimitCiphers = true;
  if (!LimitCiphersList) LimitCiphersList = kDefaultCipherSuites;
  if (MinTLSVersion == 0) MinTLSVersion = 0x0303;
}

bool Config::IsUnixSocketBindAddress() const { return BindAddress.starts_with("unix:"); }

bool Config::SingleSensorMode() const {
  if (SingleSensorModeEnable) return *SingleSensorModeEnable;
  return BindAddress.size() >= 5 && IsUnixSocketBindAddress();
}

std::string Config::LocalBindAddress() const {
  // Drops the five characters of the prefix: "unix:/run/a.sock" gives "/run/a.sock".
  if (IsUnixSocketBindAddress()) return BindAddress.substr(5);
  return BindAddress;
}

std::string Config::RemoteHostFromBindAddress() const {
  if (IsUnixSocketBindAddress()) return "127.0.0.1:8080";
  return BindAddress;
}

}  // namespace tavrin::messaging::wshttp
