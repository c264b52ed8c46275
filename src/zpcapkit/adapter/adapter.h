// The capture kit's front door for the management server: Retrieve answers
// one HTTP request with a capture (a connection uid's pieces, or a range of
// keys) streamed as a pcap attachment, or with a plain-text error; the
// connectivity checks list a store's path with settings an operator is about
// to save.
//
// Every call builds its own store and finder; the finder and its indexes are
// released before the copy starts, the store lives on inside the capture
// reader until its stream is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"
#include "zpcapkit/finder/finder.h"
#include "zpcapkit/indexer/indexer.h"
#include "zpcapkit/objectstore/objectstore.h"
#include "zpcapkit/pcap/pcap.h"

namespace tavrin::zpcapkit::adapter {

// "s3", "gcs", "azure" or "local", compared exactly.
using Providers = std::string;

struct Storage {
  Providers Provider;
  std::string Path;  // the prefix the finder lists
  std::string Endpoint;
  std::string Region;  // S3
  std::string Key;     // S3 access key; Azure account key
  std::string Secret;  // S3
  std::string Bucket;  // S3, GCS bucket; Azure container
  std::string Session;  // S3 session token
  std::string CredentialsJson;  // GCS service-account document
  std::string AccountName;      // Azure
  // The operator's reach for capture stores, from the server's own
  // configuration and never from a request: loopback endpoints (and signed
  // index URLs) allowed, and extra trusted certificates (PEM) beside the
  // system's for the stores' TLS. Off and empty: remote stores under public
  // CAs only.
  bool AllowLoopback = false;
  std::string CAFile;

  // The first failing check: "invalid provider %s", "local storage not
  // implemented", "region required for s3 storage", "credentials required
  // for gcs storage", "key and secret required", "bucket required".
  util::Status isValid() const;
  util::Result<std::unique_ptr<objectstore::ObjectStore>> objectStore() const;
};

struct Request : Storage {
  std::shared_ptr<index::Logger> Logger;
  std::string Uid;
  // The first and last key of a range (14-digit times from the server); an
  // empty bound is open.
  std::string Start;
  std::string End;
  std::optional<int64_t> Limit;  // at least 1 when given
};

struct RetrieveResult {
  int64_t bytes = 0;
  std::optional<util::Error> error;
};

// Writes the whole reply: 400 "uid or range required", 500 with a failure's
// text (URL queries removed, at most 1 KiB), 503 when too many captures are
// being assembled, 404 "file not found", or 200 with Content-Length, the
// pcap type and an attachment name. A failure after the first body bytes
// leaves the reply short of its length (the server closes the connection).
RetrieveResult Retrieve(webctx::Context& c, const Request& req);

util::Result<std::unique_ptr<pcap::Reader>> RetrieveUid(const std::string& uid, std::shared_ptr<index::Logger> logger,
                                                        const Storage& s);
util::Result<std::unique_ptr<pcap::Reader>> RetrieveRange(const std::string& first, const std::string& last,
                                                          std::shared_ptr<index::Logger> logger, const Storage& s);

// Each checks its provider's settings, then lists the store's Path within
// 5 seconds (and the context's own end). Settings from a request never take
// the server's own ambient S3 credentials.
util::Status ValidateS3Connectivity(std::stop_token stop, const Storage& s);
util::Status ValidateGCSConnectivity(std::stop_token stop, const Storage& s);
util::Status ValidateAzureConnectivity(std::stop_token stop, const Storage& s);

util::Status validateS3ConfigInput(const Storage& s);
util::Status validateGCSConfigInput(const Storage& s);
util::Status validateAzureConfigInput(const Storage& s);

// The longest the connectivity checks wait.
inline constexpr std::chrono::seconds kConnectivityTimeout{5};
// The output buffer of the copy.
inline constexpr size_t kCopyBuffer = 1 << 20;

// What the package builds its stores and finders with, replaceable as a
// whole (tests point them at the loopback stand-ins and their CA).
struct Seams {
  std::function<util::Result<std::unique_ptr<objectstore::ObjectStore>>(std::string_view provider,
                                                                       const std::vector<objectstore::Option>&)>
      newObjectStore = objectstore::New;
  finder::Options finderOptions;
};
Seams& seams();

// An error's text as a reply may carry it: URL queries (signatures) cut,
// at most 1 KiB.
std::string PublicText(std::string_view text);
// The download name's characters: [A-Za-z0-9._:+-] kept, others "_".
std::string SafeName(std::string_view text);

}  // namespace tavrin::zpcapkit::adapter
