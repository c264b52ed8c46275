// The standard credential chain of an S3 store built without keys, in the
// order the platform's SDKs use: the environment, the shared credentials
// and config files, a web-identity token exchanged at STS (the Kubernetes
// service-account case), the container credentials endpoint, and the
// instance metadata service (IMDSv2, falling back to v1 where the service
// has no token API). Credentials that expire are kept until five minutes
// before they do.
//
// Where each step looks is told only by the process environment, the
// standard variables of the SDKs (AWS_EC2_METADATA_SERVICE_ENDPOINT,
// AWS_ENDPOINT_URL_STS, AWS_CONTAINER_CREDENTIALS_FULL_URI, ...) or the
// platform's fixed addresses; nothing a sensor's settings hold chooses a
// host, so these fetches go through a client of their own without the
// destination guard that refuses metadata addresses to the stores' own
// requests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/httpclient/httpclient.h"
#include "lib/util/error.h"
#include "zpcapkit/objectstore/objectstore.h"
#include "zpcapkit/objectstore/sign.h"

namespace tavrin::zpcapkit::objectstore::detail {

class AwsCredentialChain {
 public:
  // `region` is the store's: it names the regional STS endpoint.
  explicit AwsCredentialChain(std::string region);

  // The first step that gives credentials; an error names why each of the
  // network steps gave none. Safe from several threads: one fetch at a time,
  // the others waiting for its answer.
  util::Result<sign::AwsCredentials> Get(const CallContext& ctx);

 private:
  struct Found {
    sign::AwsCredentials creds;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  util::Result<Found> Resolve(const CallContext& ctx);
  util::Result<Found> WebIdentity(const CallContext& ctx, const std::string& token_file, const std::string& role_arn,
                                  const std::string& session_name);
  util::Result<Found> Container(const CallContext& ctx, const std::string& url);
  util::Result<Found> InstanceMetadata(const CallContext& ctx);
  util::Result<httpclient::Reply> Send(httpclient::Request req);

  std::string region_;
  std::mutex mu_;
  std::optional<Found> kept_;
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace tavrin::zpcapkit::objectstore::detail
