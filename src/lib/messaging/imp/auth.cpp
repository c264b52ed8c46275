#include "lib/messaging/imp/auth.h"

#include <openssl/sha.h>

#include <array>

#include "lib/logctl/logger.h"
#include "lib/util/base64.h"
#include "lib/util/random.h"

namespace tavrin::messaging::imp {

namespace {

void AppendSized(std::string& out, std::string_view part) {
  const auto n = static_cast<uint32_t>(part.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(part);
}

}  // namespace

util::Result<std::string> generateChallenge() {
  std::array<uint8_t, 128> bytes{};
  if (auto st = util::SecureRandomBytes(bytes); !st) return std::unexpected(st.error());
  return util::Base64Encode(std::span<const uint8_t>(bytes));
}

std::string calculateChallengeResponse(std::string_view identity, std::string_view salt, std::string_view secret) {
  std::string input;
  input.reserve(12 + salt.size() + identity.size() + secret.size());
  AppendSized(input, salt);
  AppendSized(input, identity);
  AppendSized(input, secret);
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest.data());
  std::string response = util::Base64Encode(std::span<const uint8_t>(digest));
  // The response is left out: beside its salt and identity it would let a
  // reader of the log test guesses of the secret offline.
  logctl::Debugf("auth challenge. identity: %v secret: <omitted> salt: %v", identity, salt);
  return response;
}

}  // namespace tavrin::messaging::imp
