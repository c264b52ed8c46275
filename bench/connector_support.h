// What the connector benchmarks share: the output processor that takes a
// run's file over as the server would (its size noted, then removed) or
// keeps the run's error, and the client-credentials client of a loopback
// vendor.
#pragma once

#include <filesystem>
#include <string>

#include "connectors/auth/models/auth.h"
#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"

namespace tavrin::bench {

struct ConnectorSink : connectors::ui::models::AppConnectorOutputProcessor {
  util::Status Process(const connectors::ui::models::AppConnectorOutput& out) override {
    ok = true;
    file_MB = static_cast<double>(std::filesystem::file_size(out.Filepath)) / 1048576.0;
    std::filesystem::remove(out.Filepath);
    return util::Ok();
  }
  util::Status ProcessError(const connectors::ui::models::AppConnectorOutputError& out) override {
    error = out.Error ? out.Error->Message() : "?";
    return util::Ok();
  }
  bool ok = false;
  double file_MB = 0;
  std::string error;
};

// The OAuth2 client-credentials client of a loopback vendor whose token
// endpoint is "/oauth2/token" and whose certificate is `ca_file`.
inline connectors::ui::models::HttpClient LoopbackOAuthClient(const std::string& base_url, const std::string& ca_file) {
  namespace auth = connectors::auth::models;
  auth::AuthConfig oauth;
  oauth.Type = auth::authtypes::OAuth2;
  oauth.OAuth2.ClientID = "id";
  oauth.OAuth2.ClientSecret = "secret";
  oauth.OAuth2.TokenURL = "/oauth2/token";
  auth::ClientOptions options;
  options.ca_file = ca_file;
  options.guard_destinations = true;
  options.guard_allow_loopback = true;
  return auth::NewHTTPClient(oauth, base_url, {}, {}, options);
}

}  // namespace tavrin::bench
