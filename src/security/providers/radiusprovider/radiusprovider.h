// The RADIUS provider: the RADIUS TOML file read once at start, the client
// it configures, and for every accepted login the user's record, created
// ("radius", no roles) at the first one.
#pragma once

#include <memory>
#include <string>

#include "security/authentication/authentication.h"
#include "security/authentication/radius/radius.h"

namespace tavrin::security::providers::radiusprovider {

namespace userdb = datastore::userdb;

// What New answers for a file that does not enable the provider; start-up
// logs it at info level rather than as an error.
inline const util::Error ErrNotEnabled =
    util::Error::Sentinel("RADIUS authenticator isn't enabled in its configuration");

class Authenticator : public authentication::RadiusProvider {
 public:
  // Reads the file, builds the client and records "radius.enable" = true in
  // the server settings (that setting alone).
  static util::Result<std::shared_ptr<Authenticator>> New(const std::string& path,
                                                          std::shared_ptr<userdb::UserRepository> users);
  // The same from settings already read.
  static util::Result<std::shared_ptr<Authenticator>> New(authentication::radius::Config config,
                                                          std::shared_ptr<userdb::UserRepository> users);

  // The provider record's settings: the server and network, never the secret.
  vxjson::JSONObject Settings() const override;
  // The user record of an accepted login. A refusal is the user store's
  // authentication-failed exception, an Access-Challenge its
  // challenge-required exception carrying the challenge's text. Blocks the
  // calling thread for at most the exchange time-out.
  authentication::AuthResult Authenticate(const std::string& username, const std::string& password) override;

  const authentication::radius::Client& client() const { return client_; }

 private:
  Authenticator(authentication::radius::Config config, authentication::radius::Client client,
                std::shared_ptr<userdb::UserRepository> users)
      : config_(std::move(config)), client_(std::move(client)), users_(std::move(users)) {}

  authentication::radius::Config config_;
  std::string id_ = "radius";
  authentication::radius::Client client_;
  std::shared_ptr<userdb::UserRepository> users_;
};

}  // namespace tavrin::security::providers::radiusprovider
