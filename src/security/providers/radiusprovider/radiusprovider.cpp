/*
 * Turns RADIUS settings into a working provider and maps each login's outcome to a user record or
 * a user store error. The path form of New loads the settings and hands them to the other form,
 * which checks them, builds the client, records the enable setting and only then creates the
 * object. Authenticate asks the server first and touches the user table only after an acceptance.
 */
#include "security/providers/radiusprovider/radiusprovider.h"

#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/generalprovider/generalprovider.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::providers::radiusprovider {

namespace radius = authentication::radius;

util::Result<std::shared_ptr<Authenticator>> Authenticator::New(const std::string& path,
                                                                std::shared_ptr<userdb::UserRepository> users) {
  // Checked before the file is read, so a null repository is reported even when the file is also
  // bad.
  if (!users) return util::Fail("UserRepository should not be nil");
  auto config = radius::LoadConfig(path);
  if (!config) return std::unexpected(config.error());
  return New(std::move(*config), std::move(users));
}

util::Result<std::shared_ptr<Authenticator>> Authenticator::New(radius::Config config,
                                                                std::shared_ptr<userdb::UserRepository> users) {
  if (!users) return util::Fail("UserRepository should not be nil");
  if (!config.enable) return util::Fail(ErrNotEnabled);
  // An empty network means UDP.
  auto client = radius::Client::New(config.network.empty() ? "udp" : config.network, config.address,
                                    config.shared_secret, config.Options());
  if (!client) return util::Fail(util::Errorf("creating RADIUS provider: %w", client.error()));

  // Written only after the client was built, so settings the client refuses never mark RADIUS as
  // enabled. If the write fails, no provider is returned.
  auto rec = serversettings::NewPropertySet();
  rec.RadiusEnable.SetValue(true);
  if (auto st = users->Repository().UpdateServerSettings(nullptr, rec); !st)
    return util::Fail(util::Errorf("updating radius settings: %w", st.error()));
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Authenticator>(new Authenticator(std::move(config), std::move(*client), std::move(users)));
}

vxjson::JSONObject Authenticator::Settings() const {
  vxjson::JSONObject s = vxjson::JSONObject::New();
  s.Set("address", client_.address());
  s.Set("network", client_.settings().network);
  return s;
}

authentication::AuthResult Authenticator::Authenticate(const std::string& username, const std::string& password) {
  auto accepted = client_.Authenticate(username, password);
  // An error here means the exchange gave no verdict or ended in a challenge; a plain refusal
  // arrives as a false value below.
  if (!accepted) {
    const util::Error& err = accepted.error();
    if (err.As<radius::ChallengeRequired>() != nullptr)
      return {std::nullopt, userdb::StoreError(userdb::ErrChallengeRequired(), "", err)};
    return {std::nullopt, userdb::StoreError(userdb::ErrAuthFailed(), "", err)};
  }
  if (!*accepted)
    return {std::nullopt, userdb::StoreError(userdb::ErrAuthFailed(), "",
                                             util::Error("credentials failed to authenticate with RADIUS"))};
  auto user = generalprovider::FindOrCreateUser(users_->Repository(), username, id_, {});
  if (!user) return {std::nullopt, user.error()};
  return {std::move(*user), std::nullopt};
}

}  // namespace tavrin::security::providers::radiusprovider
