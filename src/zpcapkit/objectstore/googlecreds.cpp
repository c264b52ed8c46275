/*
 * Turns a credentials document, a file, the environment or a metadata server into an object that
 * can fetch access tokens for Cloud Storage. The factory functions at the end choose the kind and
 * check its fields, while the token request itself waits until Fetch is called. Service accounts
 * sign an assertion and signed-in users send a refresh token, both through PostForToken; the
 * metadata kind asks over plain HTTP with a client of its own. All replies end in TokenReply,
 * which computes the expiry. Nothing is cached here, so each Fetch that gets as far as sending
 * costs a request and the caller has to keep the token.
 */
#include "zpcapkit/objectstore/googlecreds.h"

#include <filesystem>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "zpcapkit/objectstore/internal.h"
#include "zpcapkit/objectstore/sign.h"

namespace tavrin::zpcapkit::objectstore::detail {

namespace {

using SysClock = std::chrono::system_clock;

constexpr std::string_view kGoogleTokenHost = "oauth2.googleapis.com";
constexpr std::string_view kStorageScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr std::string_view kMetadataAddress = "169.254.169.254";
constexpr std::string_view kMetadataTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";
// Upper bound for one metadata request, so that a machine without such a server fails soon.
constexpr std::chrono::seconds kMetadataWait{5};

std::string GoogleEnv(const char* name) { return EnvText(name); }

// The token endpoint a document names, or Google's; refused when it lies
// elsewhere than Google's token host or the store's own origin.
util::Result<std::string> TokenEndpoint(const vxjson::JSONObject& doc, const GoogleTokenHosts& hosts) {
  std::string uri = doc.AsString("token_uri");
  if (uri.empty()) uri = "https://" + std::string(kGoogleTokenHost) + "/token";
  auto token = ParseEndpoint(uri);
  if (!token) return util::Fail(util::Errorf("token_uri: %w", token.error()));
  // An empty endpoint_origin allows Google's host alone. Otherwise the whole origin must match,
  // not just the host name, because the signed assertion or the refresh token is posted to this
  // address.
  if (token->host != kGoogleTokenHost && (hosts.endpoint_origin.empty() || token->Origin() != hosts.endpoint_origin))
    return util::Fail(util::Sprintf("token_uri %q is neither on %s nor on the endpoint's origin",
                                    LabelOf("", uri).substr(1), kGoogleTokenHost));
  return uri;
}

// A token endpoint's answer: "access_token" and "expires_in" (seconds).
util::Result<GoogleAccessToken> TokenReply(const httpclient::Reply& reply) {
  auto json = vxjson::Parse(reply.body);
  if (!json || !json->object_if()) return util::Fail("token: reply is not a JSON object");
  const auto& o = *json->object_if();
  std::string token = o.AsString("access_token");
  if (token.empty()) return util::Fail("token: reply without access_token");
  // Used when expires_in is absent or not an integer. The lifetime runs from the moment the reply
  // is parsed: with 3600, a caller that renews 60 seconds early reuses the token for 3540 seconds.
  int64_t expires_in = 3600;
  if (auto e = o.Find("expires_in"); e && e->int64_if()) expires_in = *e->int64_if();
  return GoogleAccessToken{std::move(token), SysClock::now() + std::chrono::seconds(expires_in)};
}

util::Result<GoogleAccessToken> PostForToken(httpclient::Transport& transport, const CallContext& ctx,
                                             const std::string& endpoint, std::string form) {
  httpclient::Request r = MakeRequest(ctx, "POST", endpoint);
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = std::move(form);
  r.max_body_bytes = kMaxDocumentBytes;
  auto reply = transport.Do(r);
  if (!reply) return util::Fail(util::Errorf("token: %w", reply.error()));
  // Stricter than the storage calls, which take any 2xx. The status error is wrapped and handed
  // back without another attempt.
  if (reply->status != 200) return util::Fail(util::Errorf("token: %w", ServiceError(*reply)));
  return TokenReply(*reply);
}

class ServiceAccountCredentials final : public GoogleCredentials {
 public:
  ServiceAccountCredentials(GoogleSigningKey key, std::string key_id, std::string token_uri,
                            std::shared_ptr<httpclient::Transport> transport)
      : key_(std::move(key)), key_id_(std::move(key_id)), token_uri_(std::move(token_uri)),
        transport_(std::move(transport)) {}

  // Builds a JWT, signs it with the account's private key and exchanges it for an access token.
  // Each call makes a new assertion, as the old one is bound to its issue time.
  util::Result<GoogleAccessToken> Fetch(const CallContext& ctx) override {
    const auto iat = std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count();
    vxjson::JSONObject header, claims;
    header.Set("alg", "RS256");
    header.Set("typ", "JWT");
    // Tells the server which of the account's keys to verify with; left out when the document
    // names none.
    if (!key_id_.empty()) header.Set("kid", key_id_);
    claims.Set("iss", key_.client_email);
    claims.Set("scope", std::string(kStorageScope));
    // The audience must be the endpoint that receives the assertion, so the same token_uri_ serves
    // for both.
    claims.Set("aud", token_uri_);
    claims.Set("iat", iat);
    // One hour is the longest lifetime Google accepts for an assertion.
    claims.Set("exp", iat + 3600);
    // Strips trailing newlines from the encoded JSON, which would otherwise become part of the
    // base64url text.
    auto compact = [](vxjson::JSONObject o) {
      std::string s = vxjson::MustEncode(vxjson::JSONValue(std::move(o)));
      while (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    };
    // The signature covers exactly this text, so the same string is sent below; encoding the
    // objects a second time could yield different bytes.
    const std::string signing_input =
        sign::Base64URL(compact(std::move(header))) + "." + sign::Base64URL(compact(std::move(claims)));
    auto sig = sign::RSASHA256Sign(key_.private_key, signing_input);
    if (!sig) return util::Fail(util::Errorf("token: %w", sig.error()));
    return PostForToken(*transport_, ctx, token_uri_,
                        "grant_type=" + sign::UriEncode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
                            "&assertion=" + signing_input + "." + sign::Base64URL(*sig));
  }

  // Points into this object, so it is valid only as long as the credentials are. A non-null key is
  // what makes signed URLs possible.
  const GoogleSigningKey* SigningKey() const override { return &key_; }

 private:
  GoogleSigningKey key_;
  std::string key_id_;
  std::string token_uri_;
  std::shared_ptr<httpclient::Transport> transport_;
};

// The user gcloud signed in as ("gcloud auth application-default login").
class AuthorizedUserCredentials final : public GoogleCredentials {
 public:
  AuthorizedUserCredentials(std::string client_id, std::string client_secret, std::string refresh_token,
                            std::string token_uri, std::shared_ptr<httpclient::Transport> transport)
      : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)), token_uri_(std::move(token_uri)), transport_(std::move(transport)) {}

  // The same refresh token is used every time; TokenReply reads only the access token and its
  // lifetime from the answer.
  util::Result<GoogleAccessToken> Fetch(const CallContext& ctx) override {
    return PostForToken(*transport_, ctx, token_uri_,
                        sign::CanonicalQuery({{"client_id", client_id_},
                                              {"client_secret", client_secret_},
                                              {"grant_type", "refresh_token"},
                                              {"refresh_token", refresh_token_}}));
  }

 private:
  std::string client_id_, client_secret_, refresh_token_, token_uri_;
  std::shared_ptr<httpclient::Transport> transport_;
};

// The instance's service account, through the metadata server.
class MetadataCredentials final : public GoogleCredentials {
 public:
  // Uses its own client, not the store's transport, because this request needs plain HTTP, a short
  // connect timeout and a small body limit.
  explicit MetadataCredentials(std::string host) : host_(std::move(host)) {
    httpclient::Options o;
    o.connect_timeout = std::chrono::seconds(2);
    o.protocols = "http";
    o.max_body_bytes = 64 * 1024;
    client_ = std::make_unique<httpclient::Client>(o);
  }

  util::Result<GoogleAccessToken> Fetch(const CallContext& ctx) override {
    httpclient::Request r = MakeRequest(ctx, "GET", "http://" + host_ + std::string(kMetadataTokenPath));
    // The earlier deadline wins: a caller with 2 seconds left gets 2, one with a minute left or no
    // deadline gets 5.
    r.deadline = std::min(ctx.deadline.value_or(httpclient::Clock::time_point::max()),
                          httpclient::Clock::now() + kMetadataWait);
    // The metadata server rejects requests without this header.
    r.headers.Set("Metadata-Flavor", "Google");
    auto reply = client_->Do(r);
    if (!reply) return util::Fail(util::Errorf("metadata server token: %w", reply.error()));
    if (reply->status != 200) return util::Fail(util::Errorf("metadata server token: %w", ServiceError(*reply)));
    // Something else listening there is not the metadata server.
    if (reply->headers.Value("Metadata-Flavor") != "Google")
      return util::Fail("metadata server token: the reply does not come from a metadata server");
    auto token = TokenReply(*reply);
    // TokenReply's messages begin with "token: ", so this prefix yields "metadata server token:
    // ..." like the errors above.
    if (!token) return util::Fail(util::Errorf("metadata server %w", token.error()));
    return token;
  }

 private:
  std::string host_;
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace

// Chooses the kind by the document's type field and refuses missing fields before any request is
// made. The private key is only checked for being present, so a malformed one shows up when it is
// first used to sign.
util::Result<std::unique_ptr<GoogleCredentials>> GoogleCredentialsFromDocument(
    std::string_view doc, std::shared_ptr<httpclient::Transport> transport, const GoogleTokenHosts& hosts) {
  auto json = vxjson::Parse(doc);
  if (!json || !json->object_if()) return util::Fail("credentials are not a JSON object");
  const auto& o = *json->object_if();
  const std::string type = o.AsString("type");
  if (type == "service_account") {
    GoogleSigningKey key{o.AsString("client_email"), o.AsString("private_key")};
    if (key.client_email.empty() || key.private_key.empty())
      return util::Fail("credentials lack client_email or private_key");
    auto uri = TokenEndpoint(o, hosts);
    if (!uri) return util::Fail(uri.error());
    return std::unique_ptr<GoogleCredentials>(std::make_unique<ServiceAccountCredentials>(
        std::move(key), o.AsString("private_key_id"), std::move(*uri), std::move(transport)));
  }
  if (type == "authorized_user") {
    std::string id = o.AsString("client_id"), secret = o.AsString("client_secret"), refresh = o.AsString("refresh_token");
    if (id.empty() || secret.empty() || refresh.empty())
      return util::Fail("authorized_user credentials lack client_id, client_secret or refresh_token");
    auto uri = TokenEndpoint(o, hosts);
    if (!uri) return util::Fail(uri.error());
    return std::unique_ptr<GoogleCredentials>(std::make_unique<AuthorizedUserCredentials>(
        std::move(id), std::move(secret), std::move(refresh), std::move(*uri), std::move(transport)));
  }
  return util::Fail(util::Sprintf("credentials of type %q are not supported, only service_account and authorized_user",
                                  type));
}

util::Result<std::unique_ptr<GoogleCredentials>> GoogleCredentialsFromFile(
    const std::string& path, std::shared_ptr<httpclient::Transport> transport, const GoogleTokenHosts& hosts) {
  auto text = ReadSmallFile(path);
  if (!text) return util::Fail(text.error());
  auto creds = GoogleCredentialsFromDocument(*text, std::move(transport), hosts);
  // Puts the path in front, since the inner messages do not say which file they concern.
  if (!creds) return util::Fail(util::Errorf("%s: %w", path, creds.error()));
  return creds;
}

// Looks first at the file named in the environment, then at gcloud's own file, then at the
// metadata server. A file that was named or found is final: if it is unreadable or invalid, the
// call fails and does not move on to the metadata server.
util::Result<std::unique_ptr<GoogleCredentials>> GoogleDefaultCredentials(
    std::shared_ptr<httpclient::Transport> transport, const GoogleTokenHosts& hosts) {
  std::string file = GoogleEnv("GOOGLE_APPLICATION_CREDENTIALS");
  if (file.empty()) {
    std::string dir = GoogleEnv("CLOUDSDK_CONFIG");
    // HOME matters only when CLOUDSDK_CONFIG is empty; a configured directory without the file
    // does not lead back to it.
    if (dir.empty() && !GoogleEnv("HOME").empty()) dir = GoogleEnv("HOME") + "/.config/gcloud";
    std::error_code ec;
    // The error_code overload makes an inaccessible path count as absent, where the other would
    // throw.
    if (!dir.empty() && std::filesystem::is_regular_file(dir + "/application_default_credentials.json", ec))
      file = dir + "/application_default_credentials.json";
  }
  if (!file.empty()) {
    logctl::Debugf("GCS credentials from %s", file);
    return GoogleCredentialsFromFile(file, std::move(transport), hosts);
  }
  std::string host = GoogleEnv("GCE_METADATA_HOST");
  if (host.empty()) host = std::string(kMetadataAddress);
  if (host.find_first_of("/@?# ") != std::string::npos)
    return util::Fail(util::Sprintf("GCE_METADATA_HOST %q is not a host and port", host));
  logctl::Debugf("GCS credentials from the metadata server at %s", host);
  // No contact is made yet, so an unreachable server is noticed only at the first Fetch.
  return std::unique_ptr<GoogleCredentials>(std::make_unique<MetadataCredentials>(std::move(host)));
}

}  // namespace tavrin::zpcapkit::objectstore::detail
