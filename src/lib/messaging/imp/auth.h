// The challenge-response of the link: both ends prove that they hold the
// same "community-string" without sending it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::messaging::imp {

// The standard Base64 text of 128 bytes from the secure random source (172
// characters).
util::Result<std::string> generateChallenge();

// Base64 of SHA-256 over the salt, the identity and the secret, each
// preceded by its length as 4 bytes big-endian. The salt is the challenge
// text as sent.
std::string calculateChallengeResponse(std::string_view identity, std::string_view salt, std::string_view secret);

struct serverChallengeMessage {
  std::string ServerChallenge;
  int64_t Timeout = 0;  // the server's "reply-timeout", ms
  template <class R = serverChallengeMessage>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("server-challenge", &R::ServerChallenge),
                          vxjson::Field("timeout", &R::Timeout));
  }
};

struct clientResponseAndChallengeMessage {
  std::string ClientResponse;
  std::string ClientChallenge;
  template <class R = clientResponseAndChallengeMessage>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("client-response", &R::ClientResponse),
                          vxjson::Field("client-challenge", &R::ClientChallenge));
  }
};

struct serverResponseMessage {
  std::string ServerResponse;
  template <class R = serverResponseMessage>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("server-response", &R::ServerResponse));
  }
};

struct authFlowAckMessage {
  bool AuthSuccess = false;
  template <class R = authFlowAckMessage>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("auth-success", &R::AuthSuccess));
  }
};

}  // namespace tavrin::messaging::imp
