// Packet-capture storage: where a sensor records its captures (Amazon S3,
// Azure Blob Storage or Google Cloud Storage), read from the sensor's own
// configuration for the server's capture retrieval, the check of a GCS
// service-account credentials file, and the log sink the retrieval kit
// writes through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::domain {

class FileFetcher;

using ZorpaPCAPProvider = std::string;
inline constexpr std::string_view ZPCAPProviderS3 = "S3";
inline constexpr std::string_view ZPCAPProviderAzure = "AZURE";
inline constexpr std::string_view ZPCAPProviderGcs = "GCS";

struct S3StorageConfig {
  std::string AccessKeyID;
  std::string Bucket;
  std::string KMSEncryptionKey;  // may be empty
  std::string Region;
  std::string SecretAccessKey;
};

struct AzureStorageConfig {
  std::string AccountKey;
  std::string AccountName;
  std::string Container;
};

struct GcsStorageConfig {
  std::string Bucket;
  std::string CredentialJSON;  // the checked service-account document; empty without a credentials file
};

struct ZPCAPConfig {
  ZorpaPCAPProvider Provider;
  std::string Endpoint;
  std::string Path;  // empty when not configured
  std::optional<domain::AzureStorageConfig> AzureStorageConfig;
  std::optional<domain::S3StorageConfig> S3StorageConfig;
  std::optional<domain::GcsStorageConfig> GcsStorageConfig;
};

// The storage settings of a sensor configuration; GCS credentials are read
// through the fetcher by the id under "gcs-key-file-id".
util::Result<ZPCAPConfig> GetZPCAPConfigFromSensorConfig(const vxjson::JSONObject& config, FileFetcher& fetcher);
util::Result<S3StorageConfig> NewS3ConfigFromZorpaPCAPConfig(const vxjson::JSONObject& config);
util::Result<AzureStorageConfig> NewAzureConfigFromZorpaPCAPConfig(const vxjson::JSONObject& config);
util::Result<GcsStorageConfig> NewGcsConfigFromZorpaPCAPConfig(const vxjson::JSONObject& config, FileFetcher& fetcher);

// The bytes unchanged when they are a service-account document with its
// "project_id", "private_key" and "client_email".
util::Result<std::string> ValidateGCSCredentials(std::string_view bytes);

// The log sink of the capture-retrieval kit: messages go to the server's log
// at the server's level.
class LoggerZPCAP {
 public:
  using KeyValues = std::vector<std::string>;  // key, value, key, value, ...

  void Init(int call_depth);
  // Whether a message of the level (the server's level numbers) is written.
  bool Enabled(int level) const;
  void Info(int level, std::string_view msg, const KeyValues& kv);
  void Error(const util::Error& err, std::string_view msg, const KeyValues& kv);
  LoggerZPCAP& WithValues(const KeyValues& kv);
  LoggerZPCAP& WithName(std::string_view name);
  const std::string& Name() const { return name_; }

 private:
  std::string name_ = "tavrin-zorpapcap";
  int call_depth_ = 0;
};

// Installs the process-wide sink once; later calls keep it.
void SetupZPCAPLogger();
// The installed sink, nullptr before SetupZPCAPLogger.
LoggerZPCAP* ZPCAPLogger();

}  // namespace tavrin::domain
