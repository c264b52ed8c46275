// A Generic HTTP download handed through the server's file-source processor
// into the store: the served bytes become the file source's content with the
// digest the connector reported, and the connector's file is gone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "connectors/integrations/generic-http/resolvers/resolvers.h"
#include "connectors/runs/runs.h"
#include "lib/apidclient/usercontext.h"
#include "lib/fileapi/hash.h"
#include "lib/util/gofmt.h"
#include "pkg/processor/processor.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"
#include "testing/httpserver.h"

namespace tavrin::sensordb {
namespace file_source_download_test {  // named: the test sources share unity batches

namespace fs = std::filesystem;
namespace models = connectors::ui::models;

// The sensor API object as the processor sees it: no consumer, the applies
// recorded.
class Applier : public domain::FileSourceProcessorApplier {
 public:
  // Keeps the ID and reports success, so the test can see that the processor asked for exactly one
  // source to be applied.
  util::Status ApplyConfigurationToFileSource(const apidclient::RemoteUserContext&, int64_t id) override {
    applied.push_back(id);
    return util::Ok();
  }
  std::shared_ptr<pkg::processor::FileSourceConsumer> GetFileSourceConsumer() override { return nullptr; }
  void ScheduleCollectionSync(const std::vector<int64_t>&) override {}
  // There is no lock of its own. The test reads it only after Wait, and the processor's calls end
  // before Done takes the mutex.
  std::vector<int64_t> applied;
};

// The server's processor, with a signal once it has answered.
class Processor : public models::AppConnectorOutputProcessor {
 public:
  // Only pointers are passed on, so the store and the applier must outlive this object.
  Processor(domain::FileSourceProcessorDB* db, Applier* api) : real_(db, api) {}
  util::Status Process(const models::AppConnectorOutput& out) override {
    // The output is recorded before the real processor runs and before Done signals, so it is
    // complete by the time Wait returns.
    outputs.push_back(out);
    return Done(real_.Process(out));
  }
  util::Status ProcessError(const models::AppConnectorOutputError& out) override {
    return Done(real_.ProcessError(out));
  }
  util::Status Wait() {
    std::unique_lock l(mu_);
    // The predicate is tested before waiting, so a result that arrived earlier is not missed.
    // After 120 seconds without one, the wait ends and the fallback below is a failure.
    cv_.wait_for(l, std::chrono::seconds(120), [&] { return result_.has_value(); });
    return result_.value_or(util::Fail("no hand-over"));
  }
  std::vector<models::AppConnectorOutput> outputs;

 private:
  // Stores the status under the mutex, wakes the waiting test and hands the same status back to
  // the connector. A later call would replace the earlier result.
  util::Status Done(util::Status st) {
    std::lock_guard g(mu_);
    result_ = st;
    cv_.notify_all();
    return st;
  }
  pkg::processor::FileSourceProcessor real_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<util::Status> result_;
};

class DownloadIntoTheStore : public testsupport::FileContentStoreTest {
 protected:
  domain::LocalFileStoreConfig Config() override {
    auto c = FileContentStoreTest::Config();
    // The connector's temporary folder in the test lies below this path, so the store and the
    // connector work on the same tree.
    c.ConnectorsPath = (dir_ / "connectors").string();
    return c;
  }
};

TEST_F(DownloadIntoTheStore, AGenericHTTPFileBecomesTheSourcesContent) {
  std::string body = "#fields\tip\tdesc\n";
  for (int i = 0; i < 20000; ++i) body += util::Sprintf("10.%d.%d.%d\tscanner\n", i / 65536, i / 256 % 256, i % 256);
  // The handler refers to body without copying it, so body must not change while the server runs.
  testing::HttpServer host([&](const testing::HttpRequest&) { return testing::HttpResponse{.body = body}; });
  const int64_t source = Source({.alias = "scanners", .name = "scanners.dat", .type = "input"});

  const fs::path tmp = dir_ / "connectors" / "tmp" / "GenericHTTP";
  fs::create_directories(tmp);
  Applier api;
  // Declared before the runner and so destroyed after it, because the runner's work reaches the
  // processor through a pointer.
  Processor processor(db_.get(), &api);
  connectors::runs::Runner runner(1, 4);
  connectors::integrations::generic_http::resolvers::Resolver resolver;
  resolver.Base = connectors::runs::Resolver{.Tmp = tmp.string(), .DataProcessor = &processor};
  resolver.Runs = &runner;
  // The test server runs on this machine, an address the client has to be allowed to reach.
  resolver.Client.guard_allow_loopback = true;

  models::AppConnectorInput in;
  in.EntityID = std::to_string(source);
  in.Feature = models::features::Input;
  in.ConnectorID = "GenericHTTP-v1";
  ASSERT_TRUE(vxjson::Decode(R"({"type":"NO_AUTH"})", in.Auth));
  // The %q puts the address in quotes, which makes it a JSON string.
  ASSERT_TRUE(vxjson::Decode(util::Sprintf(R"({"fileUrl":%q})", host.url() + "/scanners.tsv"), in.Data));
  // The answer only acknowledges the request. The download goes on in the runner, and its outcome
  // comes through Wait.
  auto answer = resolver.GenericHTTPFetch({}, in);
  ASSERT_TRUE(answer.Ack.Success) << answer.Err.error().Message();
  auto st = processor.Wait();
  ASSERT_TRUE(st) << st.error().Message();

  ASSERT_EQ(processor.outputs.size(), 1u);
  fileapi::StringReader reader(body);
  // Computed from the served bytes, independently of the connector, then compared with both the
  // reported digest and the stored one.
  const std::string digest = *fileapi::HexSHA256(&reader);
  EXPECT_EQ(processor.outputs[0].Sha256, digest);
  const domain::FileSource stored = Stored(source);
  ASSERT_TRUE(stored.FileID);
  EXPECT_EQ(Bytes(*stored.FileID), body);
  auto info = db_->GetFileInfo(*stored.FileID);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Hash, digest);
  EXPECT_EQ(info->SizeBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(info->CreatedBy, "connector-input");
  EXPECT_EQ(api.applied, std::vector<int64_t>{source});
  EXPECT_FALSE(fs::exists(processor.outputs[0].Filepath));
  // Beyond the reported file, nothing else may be left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace file_source_download_test
}  // namespace tavrin::sensordb
