// In single-sensor mode the sensor's built-in accounts ("admin", "monitor",
// "netconfig") are also the server's system users: when one changes their
// own password on the server, the sensor's account takes the same one.
//
// The hook goes in front of the server's own password change. For a system
// user in single-sensor mode it checks the request (current password, the
// password policy, the sensor's history of the account), stores the new
// password as the sensor's value of the account's password parameter, and
// calls the server's handler. Only when that handler answered 2xx does the
// configuration manager push the new password to the sensor; otherwise the
// current password is written back, so that the two never drift apart. In
// every other case the hook only calls the handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::domain {
class DBRepo;
class ConfigurationManagerApplier;
}  // namespace tavrin::domain
namespace tavrin::sensorapi::configuration {
class ConnectedSensors;
}

namespace tavrin::sensorapi::singlesensorpwreset {

// The most of a request body read (and handed on).
inline constexpr size_t kMaxBody = 10240;

struct Services {
  domain::DBRepo* DB = nullptr;  // required
  // The configuration manager's connected sensors and its apply; required.
  const configuration::ConnectedSensors* Connections = nullptr;
  domain::ConfigurationManagerApplier* Applier = nullptr;
  // The stored password hash of a user by id (the canonical 36-character
  // text): the user store's own read; required.
  std::function<util::Result<std::string>(const std::string& user_id)> FindHashByUserID;
  // Whether the server runs beside one sensor; read on every request.
  std::function<bool()> SingleSensorMode;
};

// The sensor's parameter of a system account's password, or none for any
// other user name.
std::optional<std::string_view> PasswordKeyOf(std::string_view username);

webctx::Middleware SystemUserPasswordResetHook(Services services);

}  // namespace tavrin::sensorapi::singlesensorpwreset
