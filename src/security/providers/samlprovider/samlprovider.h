// The SAML provider: users sign in through a SAML 2.0 identity provider
// (web-browser single sign-on) with this server as the service provider.
// Set-up reads the SAML INI file, loads or makes the SP key pair, obtains the
// IdP metadata (from a URL, retried until it arrives, or from a file) and
// publishes the IdP's name and address in three public server settings. The
// routes GET "/saml/acs.js", GET "/saml/metadata", GET "/saml/login" and POST
// "/saml/acs" are registered before serving (the route table freezes at the
// first request) and answer 404 until set-up has reached them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::timeapi {
class Clock;
}
namespace tavrin::web {
class App;
}
namespace tavrin::config {
struct INIFile;
}
namespace tavrin::security::datastore::userdb {
class UserRepository;
struct User;
}  // namespace tavrin::security::datastore::userdb

namespace tavrin::security::providers::samlprovider {

struct SPSettings;
struct IdentityProvider;
struct AssertionInfo;

// The server's base URL ("https://host") for a request.
using ServerURLResolver = std::function<std::string(const webctx::Context&)>;

struct Options {
  std::string id = "SAML";
  std::string samlConfigPath;     // the SAML INI file
  std::string SamlDirectoryPath;  // where "key.pem" and "cert.pem" live
  bool skipRoleRestriction = false;
  // The base URL the configuration names ("https://" + "self-hostname"),
  // empty without one: with it the addresses are known at set-up.
  std::string configuredBaseURL;
  std::shared_ptr<timeapi::Clock> clock;  // the system clock when empty
};

class Authenticator {
 public:
  explicit Authenticator(Options options);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The four routes at the web server's root, without permission checks.
  void RegisterRoutes(web::App& app);

  // Set-up; blocks while the metadata URL is retried (until `stop`).
  util::Status Initialize(std::shared_ptr<datastore::userdb::UserRepository> users, ServerURLResolver resolver,
                          std::stop_token stop = {});

  // Which routes answer: "/saml/acs.js" always, "/saml/metadata" once the key
  // pair is handled, the login routes once set-up finished.
  bool MetadataReady() const { return stage_.load() >= 1; }
  bool LoginReady() const { return stage_.load() >= 2; }

  util::Status getSamlAcsJS(webctx::Context& c);
  util::Status getSamlMetadata(webctx::Context& c);
  util::Status getSamlLogin(webctx::Context& c);
  util::Status postSamlAcs(webctx::Context& c);

 private:
  util::Status initialize(std::stop_token stop);
  // Fills the per-request settings (under spLock_).
  void fillRequestSettings(const webctx::Context& c);
  util::Status loginByAssertInfo(webctx::Context& c, const AssertionInfo& info);
  // Refuses a replayed assertion or an answer to a request we never sent;
  // remembers the assertion.
  util::Status checkReplay(const AssertionInfo& info);
  std::chrono::system_clock::time_point now() const;

  Options options_;
  ServerURLResolver serverResolver_;
  std::vector<std::string> certStore_;
  mutable std::mutex spLock_;
  std::unique_ptr<SPSettings> sp_;
  std::unique_ptr<config::INIFile> samlCfg_;
  std::shared_ptr<datastore::userdb::UserRepository> userDatabase_;
  std::unique_ptr<IdentityProvider> idp_;
  std::atomic<int> stage_{0};

  // Requests sent (ID -> when they stop being answerable) and assertions
  // consumed (ID -> their end of validity).
  std::mutex replayLock_;
  std::map<std::string, std::chrono::system_clock::time_point> pendingRequests_;
  std::map<std::string, std::chrono::system_clock::time_point> usedAssertions_;
};

// Fetches the IdP metadata: GET the URL now and on every tick of `interval`
// (default 5 minutes) until a 200 answer, each attempt within `timeout`
// (default 30 seconds); "http:" only when allowed. Empty when `stop` asked.
std::optional<std::string> checkMetaURLPeriodically(const std::string& url, const std::string& interval,
                                                    const std::string& timeout, bool allow_http, timeapi::Clock& clock,
                                                    std::stop_token stop);

}  // namespace tavrin::security::providers::samlprovider
