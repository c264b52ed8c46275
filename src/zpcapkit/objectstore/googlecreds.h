// What a Google Cloud Storage store authenticates with: a service account
// (an RS256 assertion exchanged at its token_uri), an authorized user of the
// application-default file (its refresh token exchanged), or the metadata
// server of the instance the server runs on. Only a service account can
// sign a URL.
//
// Without a document in the settings, the standard application-default
// order applies: the file GOOGLE_APPLICATION_CREDENTIALS names, then the
// well-known file of the Cloud SDK ($CLOUDSDK_CONFIG, else
// ~/.config/gcloud, "application_default_credentials.json"), then the
// metadata server (GCE_METADATA_HOST, else the platform's fixed address).
// The metadata host comes only from the process environment, so its fetch
// goes through a client of its own without the destination guard that
// refuses metadata addresses to the store's own requests; a document's
// token_uri must stay on Google's token host or the store's own endpoint.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/httpclient/httpclient.h"
#include "lib/util/error.h"
#include "zpcapkit/objectstore/objectstore.h"

namespace tavrin::zpcapkit::objectstore::detail {

struct GoogleAccessToken {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};

// The service account's key, for signed URLs.
struct GoogleSigningKey {
  std::string client_email;
  std::string private_key;
};

class GoogleCredentials {
 public:
  virtual ~GoogleCredentials() = default;
  // A fresh access token; the store keeps it until shortly before its expiry.
  virtual util::Result<GoogleAccessToken> Fetch(const CallContext& ctx) = 0;
  // The key that signs URLs, or null when these credentials have none.
  virtual const GoogleSigningKey* SigningKey() const { return nullptr; }
};

// Where a document's token requests may go: Google's token host, or the
// origin of the store's own endpoint ("" when it has none).
struct GoogleTokenHosts {
  std::string endpoint_origin;
};

// A credentials document ("service_account" or "authorized_user"), its
// token requests over `transport` (the store's guarded client).
util::Result<std::unique_ptr<GoogleCredentials>> GoogleCredentialsFromDocument(
    std::string_view doc, std::shared_ptr<httpclient::Transport> transport, const GoogleTokenHosts& hosts);

// The document in a file.
util::Result<std::unique_ptr<GoogleCredentials>> GoogleCredentialsFromFile(
    const std::string& path, std::shared_ptr<httpclient::Transport> transport, const GoogleTokenHosts& hosts);

// The application-default order above. A file that is named or found but
// cannot be read or used is an error, not a reason to go on to the metadata
// server.
util::Result<std::unique_ptr<GoogleCredentials>> GoogleDefaultCredentials(
    std::shared_ptr<httpclient::Transport> transport, const GoogleTokenHosts& hosts);

}  // namespace tavrin::zpcapkit::objectstore::detail
