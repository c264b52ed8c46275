// The configuration block "messaging": the appliance sensor link's timing,
// shared secret and transport settings, with their defaults and checks.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "lib/messaging/wshttp/config.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::messaging {

inline constexpr std::string_view kDefaultCADirectory =
    "/usr/share/vantrel-tavrin/trusted-sensor-certificate-authorities";
inline constexpr std::string_view kDefaultCertificatePath = "/etc/vantrel-tavrind.pem";
inline constexpr int64_t kDefaultMaxMessageSize = 2863344427LL;

struct Config {
  int64_t ReplyTimeout = 0;       // ms
  int64_t ReconnectInterval = 0;  // ms
  std::string CommunityString;    // the shared secret: never logged
  wshttp::Config HTTPOptions;
  int64_t MaxMessageSize = 0;
  std::string UID;
  int64_t Threads = 0;
  int64_t ConcurrentConnRequests = 0;
  // The API password the server logs in to software sensors with (a secret:
  // never logged). Empty: the community string, with a warning at start-up.
  std::string SoftSensorAPIPassword;

  // Applies the defaults in place and checks the certificate, key and CA
  // files; also sets the process-wide version-1 body limit. With
  // skip_key_mode_check the key's permission bits are not looked at.
  util::Status Validate(bool skip_key_mode_check = false);

  template <class R = Config>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("reply-timeout", &R::ReplyTimeout), Field("reconnect-interval", &R::ReconnectInterval),
                          Field("community-string", &R::CommunityString), Field("http-options", &R::HTTPOptions),
                          Field("maxmessagesize", &R::MaxMessageSize), Field("uid", &R::UID, OmitEmpty),
                          Field("threads", &R::Threads), Field("concurrent-conn-requests", &R::ConcurrentConnRequests),
                          Field("soft-sensor-api-password", &R::SoftSensorAPIPassword, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Config);

}  // namespace tavrin::messaging
