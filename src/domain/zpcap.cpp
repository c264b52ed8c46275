#include "domain/zpcap.h"

#include <charconv>
#include <mutex>

#include "domain/repo.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::domain {
namespace {

constexpr std::string_view kProvider = "zorpapcap.object_store.provider.";

std::string ConfigText(const vxjson::JSONObject& c, std::string_view key) {
  const vxjson::JSONValue* v = c.Find(key);
  const std::string* s = v ? v->string_if() : nullptr;
  return s ? *s : "";
}

std::string ProviderKey(std::string_view rest) { return std::string(kProvider) + std::string(rest); }

std::string KeyValueText(const LoggerZPCAP::KeyValues& kv) {
  std::string out = "[";
  for (size_t i = 0; i < kv.size(); ++i) out += (i ? " " : "") + kv[i];
  return out + "]";
}

}  // namespace

util::Result<S3StorageConfig> NewS3ConfigFromZorpaPCAPConfig(const vxjson::JSONObject& config) {
  S3StorageConfig s{ConfigText(config, ProviderKey("s3.access_key_id")), ConfigText(config, ProviderKey("s3.bucket")),
                    ConfigText(config, ProviderKey("s3.kms_encryption_key")),
                    ConfigText(config, ProviderKey("s3.region")),
                    ConfigText(config, ProviderKey("s3.secret_access_key"))};
  if (s.AccessKeyID.empty()) return util::Fail("access_key_id is missing or not a string");
  if (s.Bucket.empty()) return util::Fail("bucket is missing or not a string");
  if (s.Region.empty()) return util::Fail("region is missing or not a string");
  if (s.SecretAccessKey.empty()) return util::Fail("secret_access_key is missing or not a string");
  return s;
}

util::Result<AzureStorageConfig> NewAzureConfigFromZorpaPCAPConfig(const vxjson::JSONObject& config) {
  AzureStorageConfig a{ConfigText(config, ProviderKey("azure.account_key")),
                       ConfigText(config, ProviderKey("azure.account_name")),
                       ConfigText(config, ProviderKey("azure.container"))};
  if (a.AccountKey.empty()) return util::Fail("account_key is missing or not a string");
  if (a.AccountName.empty()) return util::Fail("account_name is missing or not a string");
  if (a.Container.empty()) return util::Fail("container is missing or not a string");
  return a;
}

util::Result<GcsStorageConfig> NewGcsConfigFromZorpaPCAPConfig(const vxjson::JSONObject& config, FileFetcher& fetcher) {
  GcsStorageConfig g{ConfigText(config, ProviderKey("gcs.bucket")), ""};
  if (g.Bucket.empty()) return util::Fail("bucket is missing or not a string");
  const vxjson::JSONValue* id_value = config.Find("gcs-key-file-id");
  if (!id_value) return g;
  const std::string* id_text = id_value->string_if();
  if (!id_text) return util::Fail(util::Sprintf("gcs credential json file id is not a string %v", *id_value));
  if (id_text->empty()) return g;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(id_text->data(), id_text->data() + id_text->size(), id);
  if (ec != std::errc() || end != id_text->data() + id_text->size())
    return util::Fail(util::Sprintf("unable to convert gcs credential json file id %q", *id_text));
  auto reader = fetcher.GetFileContentReader(id);
  if (!reader)
    return util::Fail(
        util::Errorf("unable to get file reader for gcs credential json file id %q: %w", *id_text, reader.error()));
  auto content = fileapi::ReadAll(**reader);
  auto closed = (*reader)->Close();
  if (!content)
    return util::Fail(util::Errorf("unable to read gcs credential json file %q: %w", *id_text, content.error()));
  if (!closed)
    return util::Fail(util::Errorf("unable to read gcs credential json file %q: %w", *id_text, closed.error()));
  auto valid = ValidateGCSCredentials(*content);
  if (!valid) return util::Fail(util::Errorf("gcs credential json file %q: %w", *id_text, valid.error()));
  g.CredentialJSON = std::move(*valid);
  return g;
}

util::Result<std::string> ValidateGCSCredentials(std::string_view bytes) {
  if (bytes.empty()) return util::Fail("credentials JSON is empty");
  vxjson::JSONObject doc = vxjson::JSONObject::New();
  if (auto st = vxjson::Decode(bytes, doc); !st || doc.IsAbsent())
    return util::Fail(
        util::Errorf("credentials JSON is not valid JSON: %w", st ? util::Error("not a JSON object") : st.error()));
  const vxjson::JSONValue* type = doc.Find("type");
  if (!type || !type->string_if() || *type->string_if() != "service_account")
    return util::Fail("credentials JSON is not a valid service account");
  for (const char* field : {"project_id", "private_key", "client_email"}) {
    const vxjson::JSONValue* v = doc.Find(field);
    if (!v) return util::Fail(util::Sprintf("credentials JSON missing required field: %s", field));
    if (v->IsNull()) return util::Fail(util::Sprintf("credentials JSON required field %s is null", field));
    if (const std::string* s = v->string_if(); s && util::TrimSpace(*s).empty())
      return util::Fail(util::Sprintf("credentials JSON required field %s is empty", field));
  }
  return std::string(bytes);
}

util::Result<ZPCAPConfig> GetZPCAPConfigFromSensorConfig(const vxjson::JSONObject& config, FileFetcher& fetcher) {
  const vxjson::JSONValue* enable = config.Find("zorpapcap.object_store.enable");
  if (!enable) return util::Fail("unable to check if zorpapcap is enabled");
  if (!enable->bool_if()) return util::Fail("unable to parse zorpapcap.object_store.enable");
  if (!*enable->bool_if()) return util::Fail("zorpapcap is not enabled");
  const vxjson::JSONValue* provider = config.Find(ProviderKey("name"));
  if (!provider) return util::Fail("unable to find zorpapcap object store provider");
  ZPCAPConfig out;
  if (const vxjson::JSONValue* path = config.Find(ProviderKey("path"))) {
    if (!path->string_if()) return util::Fail(util::Sprintf("zorpapcap path found but not a string %v", *path));
    out.Path = *path->string_if();
  }
  const vxjson::JSONValue* endpoint = config.Find(ProviderKey("endpoint"));
  if (!endpoint) return util::Fail("zorpapcap endpoint configuration is missing");
  if (!endpoint->string_if())
    return util::Fail(util::Sprintf("zorpapcap endpoint found but not a string %v", *endpoint));
  out.Endpoint = *endpoint->string_if();
  const std::string name = provider->string_if() ? *provider->string_if() : "";
  if (name == "s3") {
    auto s3 = NewS3ConfigFromZorpaPCAPConfig(config);
    if (!s3) {
      logctl::Errorf("failed to get new s3 storage config from zorpapcap sensor config: %v", s3.error());
      return util::Fail(util::Errorf("failed to get new s3 config from zorpapcap sensor config: %w", s3.error()));
    }
    out.Provider = ZPCAPProviderS3;
    out.S3StorageConfig = std::move(*s3);
  } else if (name == "azure") {
    auto az = NewAzureConfigFromZorpaPCAPConfig(config);
    if (!az) {
      logctl::Errorf("failed to get new azure storage config from zorpapcap sensor config: %v", az.error());
      return util::Fail(
          util::Errorf("failed to get new azure storage config from zorpapcap sensor config: %w", az.error()));
    }
    out.Provider = ZPCAPProviderAzure;
    out.AzureStorageConfig = std::move(*az);
  } else if (name == "gcs") {
    auto gcs = NewGcsConfigFromZorpaPCAPConfig(config, fetcher);
    if (!gcs) {
      logctl::Errorf("failed to get new gcs storage config from zorpapcap sensor config: %v", gcs.error());
      return util::Fail(
          util::Errorf("failed to get new gcs storage config from zorpapcap sensor config: %w", gcs.error()));
    }
    out.Provider = ZPCAPProviderGcs;
    out.GcsStorageConfig = std::move(*gcs);
  } else {
    return util::Fail(
        util::Sprintf("invalid zorpapcap provider: %s", provider->string_if() ? name : util::Sprintf("%v", *provider)));
  }
  return out;
}

// ---- log sink ---------------------------------------------------------------------------

void LoggerZPCAP::Init(int call_depth) {
  call_depth_ = call_depth;
  name_ = "tavrin-zorpapcap";
}

bool LoggerZPCAP::Enabled(int level) const { return level >= static_cast<int>(logctl::GetLevel()); }

void LoggerZPCAP::Info(int /*level*/, std::string_view msg, const KeyValues& kv) {
  logctl::Infof("%s: zorpapcap info %q %v", name_, msg, KeyValueText(kv));
}

void LoggerZPCAP::Error(const util::Error& err, std::string_view msg, const KeyValues& kv) {
  logctl::Errorf("%s: zorpapcap error %q %v: %v", name_, msg, KeyValueText(kv), err);
}

LoggerZPCAP& LoggerZPCAP::WithValues(const KeyValues& /*kv*/) { return *this; }

LoggerZPCAP& LoggerZPCAP::WithName(std::string_view name) {
  name_ = std::string(name);
  return *this;
}

namespace {
std::once_flag zpcap_logger_once;
LoggerZPCAP* zpcap_logger = nullptr;
}  // namespace

void SetupZPCAPLogger() {
  std::call_once(zpcap_logger_once, [] {
    static LoggerZPCAP logger;
    logger.Init(1);
    zpcap_logger = &logger;
  });
}

LoggerZPCAP* ZPCAPLogger() { return zpcap_logger; }

}  // namespace tavrin::domain
