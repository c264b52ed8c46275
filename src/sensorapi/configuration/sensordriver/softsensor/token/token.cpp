/*
 * Takes the token from a request's query and hands it out only if verify accepts it. A request
 * without the parameter fails as an empty token does.
 */
#include "sensorapi/configuration/sensordriver/softsensor/token/token.h"

#include "lib/webctx/webctx.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::token {

util::Result<std::string> ParseTokenFromRequest(const webctx::Context* request) {
  if (!request) return util::Fail("nil request");
  std::string t = request->QueryParam("token");
  if (auto st = verify(t); !st) return std::unexpected(st.error());
  return t;
}

util::Status verify(std::string_view token) {
  if (token.empty()) return util::Fail("authentication token cannot be empty");
  // Works byte by byte: a multi-byte character consists of bytes from 0x80 up, which fall outside
  // all three ranges.
  for (unsigned char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return util::Fail("authentication token must consist of alphanumeric characters");
  }
  return util::Ok();
}

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::token
