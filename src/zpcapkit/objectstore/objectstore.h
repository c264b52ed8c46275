// One interface over the places where sensors keep their capture segments
// and per-day indexes: an S3 bucket, a Google Cloud Storage bucket, an Azure
// Blob Storage container or a local directory. The three cloud services are
// spoken to over lib/httpclient with requests signed here (SigV4, RS256
// service-account assertions and V4 URLs, Shared Key and service SAS).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::zpcapkit::objectstore {

// "s3", "gcs", "azure" and "local", compared exactly.
using Provider = std::string;
inline constexpr std::string_view kProviderS3 = "s3";
inline constexpr std::string_view kProviderGCS = "gcs";
inline constexpr std::string_view kProviderAzure = "azure";
inline constexpr std::string_view kProviderLocal = "local";
bool ProviderValid(std::string_view provider);

struct Configuration {
  std::string Endpoint;         // S3, GCS: custom endpoint; Azure: custom service root
  std::string CredentialsFile;  // GCS: read when CredentialsJson is empty
  std::string CredentialsJson;  // GCS: the service-account document
  std::string Key;              // S3: access key ID; Azure: the account's shared key
  std::string Bucket;           // S3, GCS: bucket; Azure: container; local: root directory
  std::string Region;           // S3
  std::string Path;             // read by no provider
  std::string Secret;           // S3: secret access key
  std::string Session;          // S3: session token
  std::string AccountName;      // Azure

  // Whether S3 without a key may take the standard credential chain
  // (environment, shared credential file, instance metadata). Stores built
  // from an operator's stored sensor settings may; a store built from the
  // settings a request carries must not borrow the server's own identity.
  bool AmbientCredentials = true;
  // Endpoints and token hosts come from settings: connections to loopback
  // are refused unless this is set (tests, and operators who run a store on
  // the same host). Link-local and metadata addresses are always refused.
  bool AllowLoopback = false;
  // Extra trusted certificates (PEM) for the services' TLS.
  std::string CAFile;
};

// Sets one field of a Configuration; options apply in the order given.
struct Option {
  std::function<void(Configuration&)> set;
  void Apply(Configuration& c) const { set(c); }
};
Option WithEndpoint(std::string v);
Option WithCredentialJson(std::string v);
Option WithKey(std::string v);
Option WithBucket(std::string v);
Option WithRegion(std::string v);
Option WithPath(std::string v);
Option WithSecret(std::string v);
Option WithSession(std::string v);
Option WithAccountName(std::string v);
// The settings a request carries: no ambient S3 credentials.
Option WithoutAmbientCredentials();
Option WithAllowLoopback(bool allow);
Option WithCAFile(std::string path);

// The caller's deadline and cancellation for one operation.
struct CallContext {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> canceled;
};

// A destination written at given positions (a local file).
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual util::Result<size_t> WriteAt(std::string_view data, int64_t offset) = 0;
};

// A file for ReadRangeInto: positional writes with pwrite, sequential
// writes from the start. Safe for positional writes from several threads.
class FileDestination final : public WriterAt, public fileapi::Writer {
 public:
  // Creates or truncates the file.
  static util::Result<std::unique_ptr<FileDestination>> Create(const std::string& path);
  ~FileDestination() override;
  FileDestination(const FileDestination&) = delete;
  FileDestination& operator=(const FileDestination&) = delete;
  util::Result<size_t> WriteAt(std::string_view data, int64_t offset) override;
  util::Result<size_t> Write(std::string_view data) override;

 private:
  explicit FileDestination(int fd) : fd_(fd) {}
  int fd_;
  int64_t pos_ = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual util::Result<std::unique_ptr<fileapi::ReadCloser>> Read(const CallContext& ctx, const std::string& name) = 0;
  // Every name under the prefix at any depth, whole; on a failed page the
  // names gathered so far come back with the error.
  struct Listing {
    std::vector<std::string> names;
    std::optional<util::Error> error;
  };
  virtual Listing ReadDir(const CallContext& ctx, const std::string& prefix) = 0;
  virtual util::Result<std::unique_ptr<fileapi::ReadCloser>> ReadRange(const CallContext& ctx, const std::string& name,
                                                                       int64_t offset, int64_t length) = 0;
  virtual util::Result<int64_t> ReadRangeInto(const CallContext& ctx, const std::string& name, int64_t offset,
                                              int64_t length, WriterAt& destination) = 0;
  // A URL that a plain GET (also with Range) reads until now + lifetime;
  // "" for a local store.
  virtual util::Result<std::string> SignedUrl(const CallContext& ctx, const std::string& name,
                                              std::chrono::seconds lifetime) = 0;
  virtual util::Status UploadFile(const CallContext& ctx, const std::string& path, const std::string& name) = 0;
  virtual util::Status UploadReader(const CallContext& ctx, fileapi::Reader& source, const std::string& name) = 0;
  // "s3://bucket/", "gcs://bucket/", "file://root/"; Azure "".
  virtual std::string String() const = 0;
  // The root directory of a local-directory store, whose files the kit may
  // open in place; nullopt for the cloud stores.
  virtual std::optional<std::string> LocalRoot() const { return std::nullopt; }
};

util::Result<std::unique_ptr<ObjectStore>> New(std::string_view provider, const std::vector<Option>& options);
util::Result<std::unique_ptr<ObjectStore>> NewS3(const Configuration& c);
util::Result<std::unique_ptr<ObjectStore>> NewGCS(const Configuration& c);
util::Result<std::unique_ptr<ObjectStore>> NewAzure(const Configuration& c);

// The first failing check's message, without the constructors' wrapping.
util::Status ValidateS3Config(const Configuration& c);
util::Status ValidateGCSConfig(const Configuration& c);
util::Status ValidateAzureConfig(const Configuration& c);

}  // namespace tavrin::zpcapkit::objectstore
