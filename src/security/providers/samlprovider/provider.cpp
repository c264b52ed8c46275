#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/config/ini.h"
#include "lib/httpclient/httpclient.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/timeapi/clock.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/util/timefmt.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/samlprovider/documents.h"
#include "security/providers/samlprovider/keystore.h"
#include "security/providers/samlprovider/page.h"
#include "security/providers/samlprovider/response.h"
#include "security/providers/samlprovider/samlprovider.h"
#include "serversettings/serversettings.h"
#include "web/router.h"

namespace tavrin::security::providers::samlprovider {

namespace {

using namespace std::chrono_literals;

// How long an authentication request of ours may be answered, and how many
// are remembered at most (anyone may ask for the login route).
constexpr auto kRequestLifetime = 1h;
constexpr size_t kMaxPendingRequests = 10000;

std::chrono::nanoseconds DurationOr(const std::string& text, std::chrono::nanoseconds def) {
  if (text.empty()) return def;
  auto d = util::ParseDuration(text);
  if (!d || d->count() <= 0) return def;
  return *d;
}

util::Status NotFound() { return util::Fail(webctx::HTTPError(404).ToError()); }

}  // namespace

std::optional<std::string> checkMetaURLPeriodically(const std::string& url, const std::string& interval_text,
                                                    const std::string& timeout_text, bool allow_http,
                                                    timeapi::Clock& clock, std::stop_token stop) {
  const auto interval = DurationOr(interval_text, 5min);
  const auto timeout = DurationOr(timeout_text, 30s);
  httpclient::Options o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  o.protocols = allow_http ? "http,https" : "https";
  httpclient::Client client(o);
  auto next = clock.Now();
  while (!stop.stop_requested()) {
    httpclient::Request req;
    req.url = url;
    req.deadline = httpclient::Clock::now() + std::chrono::duration_cast<httpclient::Clock::duration>(timeout);
    req.canceled = [&stop] { return stop.stop_requested(); };
    auto reply = client.Do(req);
    if (reply && reply->status == 200) return std::move(reply->body);
    if (!reply) logctl::Debugf("metadata fetch: %v", reply.error());
    logctl::Errorf("unable to get meta from url %s", url);
    next += std::chrono::duration_cast<util::TimePoint::duration>(interval);
    if (!clock.SleepUntil(next, stop)) break;
  }
  return std::nullopt;
}

Authenticator::Authenticator(Options options) : options_(std::move(options)), sp_(std::make_unique<SPSettings>()) {
  if (!options_.clock) options_.clock = timeapi::SystemClock();
}

Authenticator::~Authenticator() = default;

std::chrono::system_clock::time_point Authenticator::now() const { return options_.clock->Now(); }

void Authenticator::RegisterRoutes(web::App& app) {
  app.GET("/saml/acs.js", [this](webctx::Context& c) { return getSamlAcsJS(c); });
  app.GET("/saml/metadata", [this](webctx::Context& c) { return MetadataReady() ? getSamlMetadata(c) : NotFound(); });
  app.GET("/saml/login", [this](webctx::Context& c) { return LoginReady() ? getSamlLogin(c) : NotFound(); });
  app.POST("/saml/acs", [this](webctx::Context& c) { return LoginReady() ? postSamlAcs(c) : NotFound(); });
}

util::Status Authenticator::Initialize(std::shared_ptr<datastore::userdb::UserRepository> users,
                                       ServerURLResolver resolver, std::stop_token stop) {
  serverResolver_ = std::move(resolver);
  userDatabase_ = std::move(users);
  return initialize(stop);
}

util::Status Authenticator::initialize(std::stop_token stop) {
  if (auto st = userDatabase_->Repository().ClearSAMLSettings(); !st)
    return util::Fail(util::Errorf("failed to clear SAML settings: %w", st.error()));

  auto ini = config::LoadSettingsINI(options_.samlConfigPath, config::INIComments::kEndOfLine);
  if (!ini) {
    logctl::Authorization.Infof("failed to read SAML configuration from %v: %v", options_.samlConfigPath, ini.error());
    return util::Ok();
  }
  auto enable = ini->Default().GetBool("saml.enable");
  if (!enable) return util::Fail(util::Sprintf("failed to parse INI key '%v': %v", "saml.enable", enable.error()));
  if (!*enable) return util::Ok();

  const auto spSection = ini->Section("saml_service_provider");
  const auto idpSection = ini->Section("saml_identity_provider");
  {
    std::lock_guard g(spLock_);
    const bool signed_requests = idpSection.GetBoolOrDefault("saml.idp1.authn_requests_signed", false);
    const bool exc_c14n = idpSection.GetBoolOrDefault("saml.idp1.use_xml_exc_c14n", false);
    sp_->sign_requests = signed_requests;
    sp_->exc_c14n_ds_prefix = signed_requests && exc_c14n;
    sp_->request_password_protected_transport = signed_requests && exc_c14n;
    sp_->sp_issuer = spSection.GetPropertyOrDefault("saml.sp.entity_id", "");
  }

  auto keys = NewX509KeyStore(options_.SamlDirectoryPath);
  if (keys.error) logctl::Authorization.Errorf("generate saml k/v err: %s", *keys.error);
  {
    std::lock_guard g(spLock_);
    sp_->keys = std::move(keys.store);
  }
  stage_.store(1);

  {
    std::lock_guard g(spLock_);
    sp_->name_id_format = spSection.GetTextOrDefault("saml.sp.name_id_format", kDefaultNameIDFormat);
  }

  certStore_.clear();
  const std::string url = idpSection.GetPropertyOrDefault("saml.idp1.metadata_url", "");
  const std::string path = idpSection.GetPropertyOrDefault("saml.idp1.metadata_path", "");
  logctl::Authorization.Debugf("idp1.metadata_url: %v", url);
  logctl::Authorization.Debugf("idp_metadata_path: %v", path);

  std::string body;
  if (!url.empty()) {
    const bool allow_http = idpSection.GetBoolOrDefault("saml.idp1.metadata_url_allow_http", false);
    // The metadata names the certificates trusted for every login: it comes
    // over a checked TLS connection unless plain HTTP is asked for.
    if (!url.starts_with("https:") && !allow_http)
      return util::Fail(util::Sprintf(
          "the IdP metadata URL %v is not https; set saml.idp1.metadata_url_allow_http to allow plain http", url));
    auto fetched = checkMetaURLPeriodically(
        url, idpSection.GetPropertyOrDefault("saml.idp1.metadata_url_fetch_interval", ""),
        idpSection.GetPropertyOrDefault("saml.idp1.metadata_url_fetch_timeout", ""), allow_http, *options_.clock, stop);
    if (!fetched) return util::Fail("SAML setup stopped while waiting for the IdP metadata");
    body = std::move(*fetched);
  }
  if (body.empty() && !path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      logctl::Warnf("failed to open file at '%v': %v", path, std::strerror(errno));
    } else {
      std::ostringstream ss;
      ss << in.rdbuf();
      if (in.bad()) {
        logctl::Warnf("failed to read IdP metadata from '%v': %v", path, std::strerror(errno));
      } else {
        body = ss.str();
      }
    }
  }
  if (body.empty())
    return util::Fail(
        "unable to read IdP metadata from `saml.idp1.metadata_url` or `saml.idp1.metadata_path`; length of response "
        "is 0");

  auto metadata = ParseMetadata(body);
  if (!metadata) return util::Fail(util::Sprintf("failed to unmarshal IdP metadata: %v", metadata.error()));
  if (metadata->idp) {
    for (const auto& kd : metadata->idp->key_descriptors) {
      for (size_t i = 0; i < kd.certificates.size(); ++i) {
        if (kd.certificates[i].empty()) return util::Fail(util::Sprintf("metadata X509Certificates[%d] is empty", i));
        auto der = DecodeBase64X509Certificate(kd.certificates[i]);
        if (!der) return util::Fail(util::Sprintf("failed to decode X509 certificate: %v", der.error()));
        certStore_.push_back(std::move(*der));
      }
    }
  }
  auto idp = NewIdentityProvider(*metadata);
  if (!idp) return util::Fail(util::Sprintf("SAML invalid config: %s", idp.error()));
  logctl::Authorization.Debugf("metadata.IDPSSODescriptor.NameIDFormats: %v",
                               metadata->idp ? metadata->idp->name_id_formats : std::vector<std::string>{});
  idp->SetName(idpSection.GetPropertyOrDefault("saml.idp1.name", "IdP"));

  auto rec = serversettings::NewPropertySet();
  rec.SamlIdp1SsoURL.SetValue(idp->SSOURL);
  rec.SamlIdp1Name.SetValue(idp->Name);
  rec.SamlIdp1NameIDFormat.SetValue(idp->NameIDFormat);
  logctl::Authorization.Debugf("IdP: %v", util::Sprintf("{Name:%s NameIDFormat:%s SSOURL:%s EntityID:%s}", idp->Name,
                                                        idp->NameIDFormat, idp->SSOURL, idp->EntityID));
  if (auto st = userDatabase_->Repository().UpdateServerSettings(nullptr, rec); !st)
    return util::Fail(util::Sprintf("UpdateServerSettings() failed: %v", st.error()));

  {
    std::lock_guard g(spLock_);
    idp_ = std::make_unique<IdentityProvider>(*idp);
    sp_->idp_certificates = certStore_;
    sp_->idp_sso_url = idp_->SSOURL;
    sp_->idp_issuer = idp_->EntityID;
    // The addresses responses are checked against are known now when the
    // configuration names them; a response is never checked against empty
    // ones.
    if (sp_->sp_issuer.empty()) sp_->sp_issuer = options_.configuredBaseURL;
    if (!options_.configuredBaseURL.empty()) sp_->acs_url = options_.configuredBaseURL + "/saml/acs";
    sp_->audience = sp_->sp_issuer;
    if (sp_->sp_issuer.empty())
      logctl::Warnf(
          "SAML: neither saml.sp.entity_id nor self-hostname is set; the Host of the first login or metadata request "
          "becomes the service provider's entity ID");
  }
  samlCfg_ = std::make_unique<config::INIFile>(std::move(*ini));
  stage_.store(2);
  return util::Ok();
}

void Authenticator::fillRequestSettings(const webctx::Context& c) {
  const std::string base = serverResolver_ ? serverResolver_(c) : options_.configuredBaseURL;
  if (sp_->sp_issuer.empty()) sp_->sp_issuer = base;
  sp_->acs_url = base + "/saml/acs";
  sp_->audience = sp_->sp_issuer;
  if (idp_) {
    sp_->idp_sso_url = idp_->SSOURL;
    sp_->idp_issuer = idp_->EntityID;
  }
}

util::Status Authenticator::getSamlAcsJS(webctx::Context& c) { return c.Blob(200, "text/javascript", AcsScript()); }

util::Status Authenticator::getSamlMetadata(webctx::Context& c) {
  util::Result<std::string> md;
  {
    std::lock_guard g(spLock_);
    fillRequestSettings(c);
    md = BuildSPMetadata(*sp_);
  }
  if (!md) {
    logctl::Authorization.Errorf("getSamlMetadata failed to fetch metadata: %v", md.error());
    return c.NoContent(500);
  }
  return c.Blob(200, "application/xml", *md);
}

util::Status Authenticator::getSamlLogin(webctx::Context& c) {
  auto id = util::RandHex(20);
  if (!id) return c.NoContent(500);
  const std::string request_id = "_" + *id;
  util::Result<std::string> url;
  {
    std::lock_guard g(spLock_);
    fillRequestSettings(c);
    auto req = BuildAuthnRequest(*sp_, request_id, now());
    url = req ? BuildAuthURL(*sp_, *req, "") : util::Result<std::string>(std::unexpected(req.error()));
  }
  if (!url) {
    logctl::Authorization.Errorf("building the authentication request: %v", url.error());
    return c.NoContent(500);
  }
  {
    std::lock_guard g(replayLock_);
    const auto t = now();
    std::erase_if(pendingRequests_, [&](const auto& kv) { return kv.second <= t; });
    if (pendingRequests_.size() >= kMaxPendingRequests)
      pendingRequests_.erase(std::min_element(pendingRequests_.begin(), pendingRequests_.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; }));
    pendingRequests_[request_id] = t + kRequestLifetime;
  }
  logctl::Authorization.Debugf("authUrl: %s", *url);
  c.ResponseHeaders().Set("Location", *url);
  return c.NoContent(302);
}

util::Status Authenticator::checkReplay(const AssertionInfo& info) {
  std::lock_guard g(replayLock_);
  const auto t = now();
  std::erase_if(usedAssertions_, [&](const auto& kv) { return kv.second <= t; });
  if (usedAssertions_.contains(info.AssertionID)) return util::Fail("assertion was already used");
  if (!info.InResponseTo.empty()) {
    auto it = pendingRequests_.find(info.InResponseTo);
    if (it == pendingRequests_.end() || it->second <= t)
      return util::Fail("InResponseTo names no authentication request of this server");
    pendingRequests_.erase(it);
  }
  // Kept until it could no longer pass the time check anyway.
  usedAssertions_[info.AssertionID] = info.NotOnOrAfter.value_or(t + kRequestLifetime);
  return util::Ok();
}

}  // namespace tavrin::security::providers::samlprovider
