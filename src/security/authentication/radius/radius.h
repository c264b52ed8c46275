// The RADIUS client (RFC 2865): a PAP Access-Request over UDP, answered by
// Access-Accept, Access-Reject or Access-Challenge; and the TOML file that
// configures it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::security::authentication::radius {

inline const util::Error ErrSecretEmpty = util::Error::Sentinel("secret cannot be empty");
inline const util::Error ErrStringTooLong = util::Error::Sentinel("string too long");
// The whole exchange ran past its bound without a usable reply.
inline const util::Error ErrExchangeTimeout = util::Error::Sentinel("no reply before the exchange time-out");
inline const util::Error ErrTooManyPacketErrors = util::Error::Sentinel("too many malformed or unverifiable replies");

// The server answered with an Access-Challenge. Carried as the payload of the
// error that Authenticate returns (err.As<ChallengeRequired>()); the error's
// text is the description.
struct ChallengeRequired {
  std::string description;                        // the first Reply-Message, "" when none
  std::map<std::string, std::string> attributes;  // "state", "service-type" when present
};

struct ClientSettings {
  std::string network = "udp";
  std::chrono::nanoseconds retry = std::chrono::seconds(1);
  int max_packet_errors = 10;
  bool insecure_skip_verify = false;
  // Bounds the whole exchange: without it an unreachable server would hold
  // the caller for as long as re-sending goes on.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // The NAS-Identifier source; nullopt sends none. The local host name by default.
  std::function<std::optional<std::string>()> host_name;
};

using Option = std::function<void(ClientSettings&)>;
Option WithInsecureSkipVerify();
Option WithMaxPacketErrors(int max);
Option WithRetry(std::chrono::nanoseconds interval);
Option WithTimeout(std::chrono::nanoseconds timeout);
Option WithHostName(std::function<std::optional<std::string>()> host_name);

class Client {
 public:
  // Fails with ErrSecretEmpty, or "parsing host: ..." for an address without a port.
  static util::Result<Client> New(std::string_view network, std::string_view address, std::string_view secret,
                                  const std::vector<Option>& options = {});

  // Accepted (true), rejected (false), or an error: ChallengeRequired for an
  // Access-Challenge, "packet exchange: ..." when no verified reply came.
  // Blocks the calling thread for at most the exchange time-out.
  util::Result<bool> Authenticate(std::string_view username, std::string_view password,
                                  const std::map<std::string, std::string>& attributes = {}) const;

  // "host:port", "[v6]:port".
  const std::string& address() const { return address_; }
  const ClientSettings& settings() const { return settings_; }

 private:
  Client() = default;
  std::string host_, port_, address_;
  ClientSettings settings_;
  std::string secret_;
};

// The RADIUS TOML file. Each key may also be written all lower case, all
// upper case or with its first letter lowered.
struct Config {
  bool enable = false;
  std::string network;  // "udp" when empty
  std::string address;
  std::string shared_secret;
  bool insecure_skip_verify = false;
  int64_t max_packet_errors = 0;
  std::chrono::nanoseconds retry_duration{0};
  std::chrono::nanoseconds timeout{0};

  // The client options the file asks for; values not above zero keep the defaults.
  std::vector<Option> Options() const;
};

util::Result<Config> ParseConfig(std::string_view toml_text);
// Reads the file ("opening %q: ..." / "decoding TOML config: ..."). Warns when
// it holds a secret and is readable by group or others, and when it turns
// reply verification off.
util::Result<Config> LoadConfig(const std::filesystem::path& path);

namespace detail {
// Checks one datagram against the request it answers (identifier, length,
// Response Authenticator unless skipped, Message-Authenticator); the reply's
// packet on success.
util::Result<std::vector<uint8_t>> VerifyReply(std::span<const uint8_t> datagram, const std::vector<uint8_t>& request,
                                               std::string_view secret, bool skip_verify);
// What a verified reply answers: true for Access-Accept, false for a
// refusal, a ChallengeRequired error for Access-Challenge.
util::Result<bool> ReadReply(std::span<const uint8_t> reply);
}  // namespace detail

}  // namespace tavrin::security::authentication::radius
