// Loopback stand-ins of the credential sources a store built without keys
// asks, for the default-chain tests (the tests point the standard
// environment variables at them; nothing reaches the real addresses):
//  - AwsCredentialSim: the instance metadata service (IMDSv2 session
//    tokens checked, or the v1 form only), a container credentials endpoint
//    with its authorization token, and STS AssumeRoleWithWebIdentity with
//    the expected role and token; every source hands out the S3 peer's key
//    pair with a session token naming the source;
//  - GceMetadataSim: the metadata server's service-account token (the
//    "Metadata-Flavor: Google" request header required and answered), its
//    tokens minted by the storage simulator so that they are valid there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::zpcapkit::objectstore::testsupport {

class AwsCredentialSim {
 public:
  // Plain HTTP as the metadata and container endpoints speak it, or TLS
  // with a certificate of `dir` (STS).
  AwsCredentialSim(const std::filesystem::path& dir, bool tls);
  ~AwsCredentialSim();

  std::string url() const;
  std::string ca_file() const;  // with TLS
  std::vector<testing::HttpRequest> requests() const { return server_->requests(); }

  // What the sources hand out (the S3 peer's pair, so its signature check
  // passes) and until when, RFC 3339.
  struct Settings {
    std::string access_key;
    std::string secret;
    std::string expiration = "2099-01-01T00:00:00Z";
    // Instance metadata: the token API answers 404 (an older service).
    bool imds_v1_only = false;
    std::string role = "capture-role";
    // Container endpoint: its path and the Authorization it wants.
    std::string container_path = "/v2/credentials/task-1";
    std::string container_authorization;
    // STS: the role and token it accepts.
    std::string role_arn = "arn:aws:iam::123456789012:role/capture";
    std::string web_identity_token;
  };
  void Set(Settings s);

  // The credentials served so far. Their session tokens name the source
  // and form: "imds-v2-session", "imds-v1-session", "container-session",
  // "sts-session".
  int issued() const;

 private:
  testing::HttpResponse Serve(const testing::HttpRequest& req);
  testing::HttpResponse Credentials(const std::string& session, bool json) const;

  testing::CertKey cert_;
  mutable std::mutex mu_;
  Settings s_;
  int issued_ = 0;
  std::vector<std::string> imds_tokens_;
  std::unique_ptr<testing::HttpServer> server_;
};

class GceMetadataSim {
 public:
  explicit GceMetadataSim(std::function<std::string()> mint);
  ~GceMetadataSim();
  // As GCE_METADATA_HOST names it: "127.0.0.1:PORT".
  std::string host() const { return server_->address(); }
  std::vector<testing::HttpRequest> requests() const { return server_->requests(); }
  int tokens_issued() const;
  // Answer without the "Metadata-Flavor: Google" header (something else
  // listening at the address).
  void AnswerAsImpostor(bool impostor);

 private:
  testing::HttpResponse Serve(const testing::HttpRequest& req);

  std::function<std::string()> mint_;
  mutable std::mutex mu_;
  int tokens_ = 0;
  bool impostor_ = false;
  std::unique_ptr<testing::HttpServer> server_;
};

}  // namespace tavrin::zpcapkit::objectstore::testsupport
