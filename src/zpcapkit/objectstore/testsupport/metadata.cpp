#include "zpcapkit/objectstore/testsupport/metadata.h"

#include <algorithm>
#include <map>

#include "lib/util/text.h"

namespace tavrin::zpcapkit::objectstore::testsupport {

namespace {

using testing::HttpRequest;
using testing::HttpResponse;

// "a=1&b=2" decoded as a form is.
std::map<std::string, std::string> FormFields(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view part = body.substr(0, amp);
    const auto eq = part.find('=');
    auto key = util::QueryUnescape(part.substr(0, eq));
    auto value = util::QueryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (key && value) out[*key] = *value;
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

AwsCredentialSim::AwsCredentialSim(const std::filesystem::path& dir, bool tls) {
  std::optional<testing::HttpServerTls> t;
  if (tls) {
    cert_ = testing::MakeSelfSignedCert(dir, "credsim");
    t = testing::HttpServerTls{.cert_file = cert_.cert, .key_file = cert_.key};
  }
  server_ = std::make_unique<testing::HttpServer>([this](const HttpRequest& r) { return Serve(r); }, t);
}

AwsCredentialSim::~AwsCredentialSim() { server_->Stop(); }

std::string AwsCredentialSim::url() const { return server_->url(); }
std::string AwsCredentialSim::ca_file() const { return cert_.cert.string(); }

void AwsCredentialSim::Set(Settings s) {
  std::lock_guard lock(mu_);
  s_ = std::move(s);
}

int AwsCredentialSim::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

HttpResponse AwsCredentialSim::Credentials(const std::string& session, bool json) const {
  if (json)
    return HttpResponse{200,
                        {{"Content-Type", "application/json"}},
                        "{\"Code\":\"Success\",\"AccessKeyId\":\"" + s_.access_key + "\",\"SecretAccessKey\":\"" +
                            s_.secret + "\",\"Token\":\"" + session + "\",\"Expiration\":\"" + s_.expiration + "\"}"};
  return HttpResponse{
      200,
      {{"Content-Type", "text/xml"}},
      "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" +
          s_.access_key + "</AccessKeyId><SecretAccessKey>" + s_.secret + "</SecretAccessKey><SessionToken>" +
          session + "</SessionToken><Expiration>" + s_.expiration +
          "</Expiration></Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>"};
}

HttpResponse AwsCredentialSim::Serve(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  const std::string path = req.target.substr(0, req.target.find('?'));
  auto issue = [&](const std::string& session, bool json) {
    ++issued_;
    return Credentials(session, json);
  };
  // Instance metadata.
  if (path == "/latest/api/token") {
    if (s_.imds_v1_only) return HttpResponse{404, {}, ""};
    if (req.method != "PUT" || req.Header("X-aws-ec2-metadata-token-ttl-seconds").empty())
      return HttpResponse{400, {}, ""};
    imds_tokens_.push_back("imds-token-" + std::to_string(imds_tokens_.size() + 1));
    return HttpResponse{200, {}, imds_tokens_.back()};
  }
  if (path.starts_with("/latest/meta-data/iam/security-credentials/")) {
    const std::string token = req.Header("X-aws-ec2-metadata-token");
    const bool v2 = !token.empty();
    if (v2 && std::find(imds_tokens_.begin(), imds_tokens_.end(), token) == imds_tokens_.end())
      return HttpResponse{401, {}, ""};
    if (!v2 && !s_.imds_v1_only) return HttpResponse{401, {}, ""};  // v2 required
    const std::string role = path.substr(std::string_view("/latest/meta-data/iam/security-credentials/").size());
    if (role.empty()) return HttpResponse{200, {}, s_.role.empty() ? "" : s_.role + "\n"};
    if (role != s_.role) return HttpResponse{404, {}, ""};
    return issue(v2 ? "imds-v2-session" : "imds-v1-session", true);
  }
  // Container credentials.
  if (path == s_.container_path && req.method == "GET") {
    if (req.Header("Authorization") != s_.container_authorization) return HttpResponse{401, {}, ""};
    return issue("container-session", true);
  }
  // STS.
  if (path == "/" && req.method == "POST") {
    const auto form = FormFields(req.body);
    auto field = [&](const char* k) {
      auto it = form.find(k);
      return it == form.end() ? std::string() : it->second;
    };
    if (field("Action") != "AssumeRoleWithWebIdentity" || field("Version") != "2011-06-15" ||
        field("RoleSessionName").empty())
      return HttpResponse{400, {}, "<ErrorResponse><Error><Code>InvalidAction</Code></Error></ErrorResponse>"};
    if (field("RoleArn") != s_.role_arn || field("WebIdentityToken") != s_.web_identity_token)
      return HttpResponse{400,
                          {{"Content-Type", "text/xml"}},
                          "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>The "
                          "token is not valid for the role</Message></Error></ErrorResponse>"};
    return issue("sts-session", false);
  }
  return HttpResponse{404, {}, ""};
}

GceMetadataSim::GceMetadataSim(std::function<std::string()> mint)
    : mint_(std::move(mint)),
      server_(std::make_unique<testing::HttpServer>([this](const HttpRequest& r) { return Serve(r); })) {}

GceMetadataSim::~GceMetadataSim() { server_->Stop(); }

int GceMetadataSim::tokens_issued() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void GceMetadataSim::AnswerAsImpostor(bool impostor) {
  std::lock_guard lock(mu_);
  impostor_ = impostor;
}

HttpResponse GceMetadataSim::Serve(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  testing::HeaderList flavor;
  if (!impostor_) flavor.emplace_back("Metadata-Flavor", "Google");
  if (req.Header("Metadata-Flavor") != "Google") return HttpResponse{403, flavor, "Missing Metadata-Flavor:Google header."};
  if (req.method != "GET" || req.target != "/computeMetadata/v1/instance/service-accounts/default/token")
    return HttpResponse{404, flavor, ""};
  ++tokens_;
  flavor.emplace_back("Content-Type", "application/json");
  return HttpResponse{200, flavor, "{\"access_token\":\"" + mint_() + "\",\"expires_in\":3599,\"token_type\":\"Bearer\"}"};
}

}  // namespace tavrin::zpcapkit::objectstore::testsupport
