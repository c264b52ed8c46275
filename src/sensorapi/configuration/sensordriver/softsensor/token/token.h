// The pairing token a software sensor presents when it connects: the query
// parameter "token", one or more ASCII letters and digits.
#pragma once

#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::webctx {
class Context;
}

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::token {

util::Result<std::string> ParseTokenFromRequest(const webctx::Context* request);
util::Status verify(std::string_view token);

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::token
