#include "domain/zpcap.h"

#include <gtest/gtest.h>

#include <map>

#include "domain/repo.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/vxjson/codec.h"
#include "testing/logcapture.h"

namespace tavrin::domain {
namespace {

constexpr std::string_view kServiceAccount =
    R"({"type": "service_account", "project_id": "p", "private_key": "-----BEGIN PRIVATE KEY-----\nx", "client_email": "a@p.iam"})";

// Stored files by id, counting the readers that were closed.
class MemoryFileFetcher : public FileFetcher {
 public:
  std::map<int64_t, std::string> files;
  int closed = 0;
  util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t id) override {
    auto it = files.find(id);
    if (it == files.end()) return util::Fail(util::Sprintf("file %d not found", id));
    return std::unique_ptr<fileapi::FsFile>(new File(it->second, &closed));
  }

 private:
  class File : public fileapi::FsFile {
   public:
    File(std::string data, int* closed) : r_(std::move(data)), closed_(closed) {}
    util::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
    util::Status Close() override {
      ++*closed_;
      return util::Ok();
    }
    util::Result<fileapi::FileStat> Stat() override { return fileapi::FileStat{}; }

   private:
    fileapi::StringReader r_;
    int* closed_;
  };
};

vxjson::JSONObject Config(std::string_view json) {
  vxjson::JSONObject o = vxjson::JSONObject::New();
  EXPECT_TRUE(vxjson::Decode(json, o)) << json;
  return o;
}

constexpr std::string_view kS3 = R"("zorpapcap.object_store.provider.s3.access_key_id": "AK",
  "zorpapcap.object_store.provider.s3.bucket": "b", "zorpapcap.object_store.provider.s3.region": "eu-west-1",
  "zorpapcap.object_store.provider.s3.secret_access_key": "SK")";

TEST(ZPCAPConfig, ReadsTheThreeStoresWithOrderedMessages) {
  const std::string base =
      R"("zorpapcap.object_store.enable": true, "zorpapcap.object_store.provider.endpoint": "https://s3.example")";
  struct Case {
    std::string config, error;
  } cases[] = {
      {"{}", "unable to check if zorpapcap is enabled"},
      {R"({"zorpapcap.object_store.enable": "true"})", "unable to parse zorpapcap.object_store.enable"},
      {R"({"zorpapcap.object_store.enable": false})", "zorpapcap is not enabled"},
      {R"({"zorpapcap.object_store.enable": true})", "unable to find zorpapcap object store provider"},
      {R"({"zorpapcap.object_store.enable": true, "zorpapcap.object_store.provider.name": "s3",
           "zorpapcap.object_store.provider.path": 5})",
       "zorpapcap path found but not a string 5"},
      {R"({"zorpapcap.object_store.enable": true, "zorpapcap.object_store.provider.name": "s3"})",
       "zorpapcap endpoint configuration is missing"},
      {R"({"zorpapcap.object_store.enable": true, "zorpapcap.object_store.provider.name": "s3",
           "zorpapcap.object_store.provider.endpoint": true})",
       "zorpapcap endpoint found but not a string true"},
      {"{" + base + R"(, "zorpapcap.object_store.provider.name": "S3"})", "invalid zorpapcap provider: S3"},
      {"{" + base + R"(, "zorpapcap.object_store.provider.name": "s3",
           "zorpapcap.object_store.provider.s3.access_key_id": "AK", "zorpapcap.object_store.provider.s3.bucket": "b"})",
       "failed to get new s3 config from zorpapcap sensor config: region is missing or not a string"},
      {"{" + base +
           R"(, "zorpapcap.object_store.provider.name": "s3", "zorpapcap.object_store.provider.s3.bucket": 3})",
       "failed to get new s3 config from zorpapcap sensor config: access_key_id is missing or not a string"},
      {"{" + base + R"(, "zorpapcap.object_store.provider.name": "azure",
           "zorpapcap.object_store.provider.azure.account_key": "k"})",
       "failed to get new azure storage config from zorpapcap sensor config: account_name is missing or not a string"},
      {"{" + base + R"(, "zorpapcap.object_store.provider.name": "gcs"})",
       "failed to get new gcs storage config from zorpapcap sensor config: bucket is missing or not a string"},
      {"{" + base + R"(, "zorpapcap.object_store.provider.name": "gcs",
           "zorpapcap.object_store.provider.gcs.bucket": "g", "gcs-key-file-id": 7})",
       "failed to get new gcs storage config from zorpapcap sensor config: gcs credential json file id is not a "
       "string 7"},
      {"{" + base + R"(, "zorpapcap.object_store.provider.name": "gcs",
           "zorpapcap.object_store.provider.gcs.bucket": "g", "gcs-key-file-id": "seven"})",
       "failed to get new gcs storage config from zorpapcap sensor config: unable to convert gcs credential json file "
       "id \"seven\""},
      {"{" + base + R"(, "zorpapcap.object_store.provider.name": "gcs",
           "zorpapcap.object_store.provider.gcs.bucket": "g", "gcs-key-file-id": "99"})",
       "failed to get new gcs storage config from zorpapcap sensor config: unable to get file reader for gcs "
       "credential json file id \"99\": file 99 not found"},
      {"{" + base + R"(, "zorpapcap.object_store.provider.name": "gcs",
           "zorpapcap.object_store.provider.gcs.bucket": "g", "gcs-key-file-id": "8"})",
       "failed to get new gcs storage config from zorpapcap sensor config: gcs credential json file \"8\": credentials "
       "JSON required field private_key is empty"},
  };
  MemoryFileFetcher fetcher;
  fetcher.files[8] = R"({"type": "service_account", "project_id": "p", "private_key": "  ", "client_email": "e"})";
  for (const auto& c : cases) {
    auto r = GetZPCAPConfigFromSensorConfig(Config(c.config), fetcher);
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(fetcher.closed, 1);

  auto s3 = GetZPCAPConfigFromSensorConfig(
      Config("{" + base +
             R"(, "zorpapcap.object_store.provider.name": "s3", "zorpapcap.object_store.provider.path": "caps",)" +
             std::string(kS3) + "}"),
      fetcher);
  ASSERT_TRUE(s3) << s3.error().Message();
  EXPECT_EQ(s3->Provider, "S3");
  EXPECT_EQ(s3->Endpoint, "https://s3.example");
  EXPECT_EQ(s3->Path, "caps");
  ASSERT_TRUE(s3->S3StorageConfig);
  EXPECT_EQ(s3->S3StorageConfig->Region, "eu-west-1");
  EXPECT_EQ(s3->S3StorageConfig->KMSEncryptionKey, "");
  EXPECT_FALSE(s3->GcsStorageConfig || s3->AzureStorageConfig);

  auto az = GetZPCAPConfigFromSensorConfig(Config("{" + base + R"(, "zorpapcap.object_store.provider.name": "azure",
          "zorpapcap.object_store.provider.azure.account_key": "k", "zorpapcap.object_store.provider.azure.account_name": "n",
          "zorpapcap.object_store.provider.azure.container": "c"})"),
                                           fetcher);
  ASSERT_TRUE(az);
  EXPECT_EQ(az->Provider, "AZURE");
  EXPECT_EQ(az->AzureStorageConfig->Container, "c");

  const std::string gcs = "{" + base + R"(, "zorpapcap.object_store.provider.name": "gcs",
      "zorpapcap.object_store.provider.gcs.bucket": "g")";
  auto no_key = GetZPCAPConfigFromSensorConfig(Config(gcs + "}"), fetcher);
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->Provider, "GCS");
  EXPECT_EQ(no_key->GcsStorageConfig->CredentialJSON, "");
  fetcher.files[12] = std::string(kServiceAccount);
  auto with_key = GetZPCAPConfigFromSensorConfig(Config(gcs + R"(, "gcs-key-file-id": "12"})"), fetcher);
  ASSERT_TRUE(with_key) << with_key.error().Message();
  EXPECT_EQ(with_key->GcsStorageConfig->CredentialJSON, kServiceAccount);
  EXPECT_EQ(fetcher.closed, 2);
}

TEST(ValidateGCSCredentials, Messages) {
  struct Case {
    std::string doc, error;
  } cases[] = {
      {"", "credentials JSON is empty"},
      {"[1]", "credentials JSON is not valid JSON: "},
      {"{", "credentials JSON is not valid JSON: "},
      {R"({"type": "user"})", "credentials JSON is not a valid service account"},
      {R"({"type": "service_account", "private_key": "k", "client_email": "e"})",
       "credentials JSON missing required field: project_id"},
      {R"({"type": "service_account", "project_id": null, "private_key": "k", "client_email": "e"})",
       "credentials JSON required field project_id is null"},
      {R"({"type": "service_account", "project_id": "p", "private_key": " \t", "client_email": "e"})",
       "credentials JSON required field private_key is empty"},
      {R"({"type": "service_account", "project_id": 5, "private_key": "k", "client_email": "e"})", ""},
  };
  for (const auto& c : cases) {
    auto r = ValidateGCSCredentials(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.doc;
      EXPECT_EQ(*r, c.doc);
      continue;
    }
    ASSERT_FALSE(r) << c.doc;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.doc << ": " << r.error().Message();
  }
}

TEST(LoggerZPCAP, SinkFollowsTheServerLevelAndIsInstalledOnce) {
  EXPECT_EQ(ZPCAPLogger(), nullptr);
  SetupZPCAPLogger();
  LoggerZPCAP* sink = ZPCAPLogger();
  ASSERT_NE(sink, nullptr);
  SetupZPCAPLogger();
  EXPECT_EQ(ZPCAPLogger(), sink);
  EXPECT_EQ(sink->Name(), "tavrin-zorpapcap");
  {
    testing::LogCapture cap(logctl::Level::WARN);
    EXPECT_FALSE(sink->Enabled(static_cast<int>(logctl::Level::INFO)));
    EXPECT_TRUE(sink->Enabled(static_cast<int>(logctl::Level::ERROR)));
    sink->Info(2, "listing", {"day", "2026-12-17"});
    sink->Error(util::Error("boom"), "upload", {"k", "v"});
    EXPECT_TRUE(cap.Matching("zorpapcap info").empty());
    auto lines = cap.Matching(R"(zorpapcap error "upload" [k v]: boom)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("tavrin-zorpapcap"), std::string::npos);
  }
  {
    testing::LogCapture cap(logctl::Level::INFO);
    sink->Info(2, "listing", {"day", "2026-12-17"});
    EXPECT_EQ(cap.Matching(R"(zorpapcap info "listing" [day 2026-12-17])").size(), 1u);
  }
  EXPECT_EQ(&sink->WithValues({"k", "v"}), sink);
  EXPECT_EQ(sink->WithName("retrieval").Name(), "retrieval");
}

}  // namespace
}  // namespace tavrin::domain
