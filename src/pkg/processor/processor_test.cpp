/*
 * Runs a FileSourceProcessor against a fake store and a fake API, but with a real consumer whose
 * worker starts a connector that does nothing. A typical test opens a job through the consumer,
 * hands the processor a connector result, then checks where the outcome shows: the source's error
 * row, the calls the fake API recorded and the job in the consumer. The job has to be open before
 * the processor reports, because the consumer ends only an open job and ignores a report for a
 * source without one.
 */
#include "pkg/processor/processor.h"

#include <gtest/gtest.h>

#include <thread>

#include "connectors/ui/models/http.h"
#include "domain/fake/fake.h"
#include "domain/files.h"
#include "lib/apidclient/usercontext.h"
#include "pkg/processor/consumer.h"
#include "testing/logcapture.h"

namespace tavrin::pkg::processor {
namespace {

using namespace std::chrono_literals;
namespace models = connectors::ui::models;

// The sensor API object as the processor sees it.
class FakeAPI : public domain::FileSourceProcessorApplier {
 public:
  // Records the call before it answers, so that an apply told to fail through apply_error still
  // counts in applied.
  util::Status ApplyConfigurationToFileSource(const apidclient::RemoteUserContext& user, int64_t id) override {
    std::lock_guard g(mu);
    applied.emplace_back(user.Username(), id);
    if (apply_error) return util::Fail(*apply_error);
    return util::Ok();
  }
  // Null once a test has reset consumer, which is how the processor's path without a consumer is
  // reached.
  std::shared_ptr<FileSourceConsumer> GetFileSourceConsumer() override { return consumer; }
  void ScheduleCollectionSync(const std::vector<int64_t>& ids) override {
    std::lock_guard g(mu);
    synced.push_back(ids);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> applied;
  std::vector<std::vector<int64_t>> synced;
  std::optional<util::Error> apply_error;
  std::shared_ptr<FileSourceConsumer> consumer;
};

models::AppConnectorOutput Output(std::string entity, std::string feature, std::string sha) {
  models::AppConnectorOutput o;
  o.EntityID = std::move(entity);
  o.Feature = models::AppConnectorFeature(std::move(feature));
  o.Sha256 = std::move(sha);
  o.Filepath = "/tmp/out.dat";
  return o;
}

class ProcessorTest : public ::testing::Test {
 protected:
  // Each source starts with an "old failure" row, so a test can tell a cleared error from an
  // untouched one. Source 1 already has the hash "aaa", source 2 is in collections 3 and 5, and
  // source 3 has neither a hash nor a collection; the tests pick their source by these
  // differences.
  void SetUp() override {
    store.With([](auto& s) {
      for (int64_t id : {1, 2, 3}) {
        domain::FileSource src;
        src.ID = id;
        src.Enabled = true;
        src.ConnectorID = 7;
        s.sources[id] = src;
        s.source_errors[id] = domain::FileSourceError{id, "old failure", {}};
      }
      s.source_hashes[1] = "aaa";
      s.collection_sources[3] = {2};
      s.collection_sources[5] = {2};
    });
    // The invoker accepts at once and never reports a result, so a job stays PROCESSING until the
    // processor under test ends it.
    api.consumer = NewFileSourceConsumer(1, [](const domain::FileSource&) { return util::Ok(); });
    api.consumer->Start();
  }
  // Opens the source's job as the consumer's worker does.
  void Open(int64_t id) {
    domain::FileSource s;
    s.ID = id;
    // Both this and the connector ID are needed: the worker skips a source that is disabled or has
    // no connector, and no job would open.
    s.Enabled = true;
    s.ConnectorID = 7;
    ASSERT_TRUE(api.consumer->SendMessage(s));
    // SendMessage only queues the source; the worker opens the job on its own thread. The wait is
    // at most 2000 rounds of 5 ms, about 10 seconds, and the assertion after it turns a timeout
    // into a failure.
    for (int i = 0; i < 2000 && !api.consumer->IsProcessing(id); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(api.consumer->IsProcessing(id));
  }
  bool HasError(int64_t id) {
    return store.With([&](auto& s) { return s.source_errors.count(id) == 1; });
  }
  domain::fake::FakeStore store;
  FakeAPI api;
};

// The hash "aaa" equals the seeded one, so nothing is replaced and the collection lookup is
// skipped. The processor must still go on to apply the configuration, since an earlier apply may
// have failed.
TEST_F(ProcessorTest, SameContentStillClearsTheErrorAndApplies) {
  Open(1);
  FileSourceProcessor p(&store, &api);
  ASSERT_TRUE(p.Process(Output("1", "INTEL", "aaa")));
  EXPECT_EQ(p.ID, 1);
  EXPECT_FALSE(HasError(1));
  EXPECT_EQ(api.applied, (std::vector<std::pair<std::string, int64_t>>{{"SYSTEM", 1}}));
  EXPECT_TRUE(api.synced.empty());
  EXPECT_EQ(api.consumer->GetJobStatus(1)->Status, StatusCompleted);
  // The third element of a recorded replacement is the creator name, built from "connector-" and
  // the feature in lower case: INTEL gives "connector-intel".
  auto user = store.With([](auto& s) { return std::get<2>(s.replacements.back()); });
  EXPECT_EQ(user, "connector-intel");
}

TEST_F(ProcessorTest, NewContentInCollectionsSchedulesTheirSync) {
  Open(2);
  FileSourceProcessor p(&store, &api);
  ASSERT_TRUE(p.Process(Output("2", "INPUT", "bbb")));
  // One call carries both collections. Handle returns right after scheduling it, so the direct
  // apply must not happen as well.
  EXPECT_EQ(api.synced, (std::vector<std::vector<int64_t>>{{3, 5}}));
  EXPECT_TRUE(api.applied.empty());
  EXPECT_EQ(api.consumer->GetJobStatus(2)->Status, StatusCompleted);
}

// Source 3 is in no collection, so even new content takes the direct apply, which is made to fail
// first and to succeed on the second fetch.
TEST_F(ProcessorTest, NewContentOutsideCollectionsAppliesToThePolicies) {
  Open(3);
  api.apply_error = util::Error("nats: timeout");
  FileSourceProcessor p(&store, &api);
  auto st = p.Process(Output("3", "SURICATA_RULES", "ccc"));
  ASSERT_FALSE(st);
  // The same wrapped text must turn up in three places: the returned error, the job and the
  // source's error row.
  const std::string failure = "applying configuration for file source 3: nats: timeout";
  EXPECT_EQ(st.error().Message(), failure);
  EXPECT_EQ(api.applied.size(), 1u);
  auto user = store.With([](auto& s) { return std::get<2>(s.replacements.back()); });
  EXPECT_EQ(user, "connector-suricata_rules") << "the file is stored";
  // ... but no sensor has it: the job fails and the source says why.
  EXPECT_EQ(api.consumer->GetJobStatus(3)->Status, StatusError);
  EXPECT_EQ(api.consumer->GetJobStatus(3)->Error, failure);
  EXPECT_EQ(store.With([](auto& s) { return s.source_errors[3].Message; }), failure);

  // The next fetch brings the same content: it is applied again, and its
  // success clears the error.
  api.apply_error.reset();
  // The first job has already ended as ERROR, so a new one must be opened for the second result to
  // end.
  Open(3);
  FileSourceProcessor again(&store, &api);
  ASSERT_TRUE(again.Process(Output("3", "SURICATA_RULES", "ccc")));
  EXPECT_EQ(api.applied.size(), 2u);
  EXPECT_EQ(api.consumer->GetJobStatus(3)->Status, StatusCompleted);
  EXPECT_FALSE(HasError(3));
}

// Both cases fail before the stored error is deleted: the unsupported feature before the store is
// called at all, the unknown source in the replace call.
TEST_F(ProcessorTest, FailuresEndTheJobAsError) {
  struct Case {
    const char* name;
    models::AppConnectorOutput out;
    std::string error;
  } cases[] = {
      {"unsupported feature", Output("1", "PCAP", "x"), "unsupported feature: PCAP"},
      {"unknown source", Output("99", "INTEL", "x"), "replacing file for file source 99: "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto id = std::stoll(tc.out.EntityID);
    // Source 99 is not in the store and gets no job, so the job and error row checks below are
    // left out for it too.
    if (id != 99) Open(id);
    FileSourceProcessor p(&store, &api);
    auto st = p.Process(tc.out);
    ASSERT_FALSE(st);
    // Only the start is compared, because the rest of the message for source 99 comes from the
    // store.
    EXPECT_EQ(st.error().Message().substr(0, tc.error.size()), tc.error);
    EXPECT_TRUE(api.applied.empty());
    if (id != 99) {
      EXPECT_EQ(api.consumer->GetJobStatus(id)->Status, StatusError);
      EXPECT_EQ(api.consumer->GetJobStatus(id)->Error, st.error().Message());
      EXPECT_TRUE(HasError(id));  // the last error row stays as it was
    }
  }
}

// Without a valid ID there is no telling which job to end, so both entry points return before they
// touch the consumer.
TEST_F(ProcessorTest, ABadEntityIDLeavesTheJobOpen) {
  Open(1);
  FileSourceProcessor p(&store, &api);
  auto st = p.Process(Output("one", "INTEL", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "parsing entityID one: \"one\": not a decimal integer");
  EXPECT_TRUE(api.consumer->IsProcessing(1));
  // In "1x" the number parser reads 1 and stops at the x. The text must be used up to its end,
  // otherwise this failure would be booked on source 1.
  auto e =
      p.ProcessError(models::AppConnectorOutputError{"1x", models::AppConnectorFeature("INTEL"), util::Error("e")});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "unable to persist file source error failed to parse entityID 1x: \"1x\": not a decimal integer");
}

TEST_F(ProcessorTest, AnErrorOutputBecomesTheLastErrorAndEndsTheJob) {
  Open(2);
  FileSourceProcessor p(&store, &api);
  // Success here means that the failure was stored, not that the fetch worked.
  ASSERT_TRUE(p.ProcessError(
      models::AppConnectorOutputError{"2", models::AppConnectorFeature("INPUT"), util::Error("HTTP 503 from feed")}));
  EXPECT_EQ(store.With([](auto& s) { return s.source_errors[2].Message; }), "HTTP 503 from feed");
  EXPECT_EQ(api.consumer->GetJobStatus(2)->Status, StatusError);
  EXPECT_EQ(api.consumer->GetJobStatus(2)->Error, "HTTP 503 from feed");
}

// ErrCanceled arrives wrapped in another error, so the processor has to search the chain with Is
// instead of comparing the outermost error.
TEST_F(ProcessorTest, AFetchTheStopCancelledLeavesTheLastErrorAsItWas) {
  Open(2);
  FileSourceProcessor p(&store, &api);
  ASSERT_TRUE(p.ProcessError(models::AppConnectorOutputError{
      "2", models::AppConnectorFeature("INPUT"), util::Errorf("fetching the list: %w", models::ErrCanceled)}));
  EXPECT_EQ(store.With([](auto& s) { return s.source_errors[2].Message; }), "old failure");
  EXPECT_EQ(api.consumer->GetJobStatus(2)->Status, StatusError) << "the job itself did not complete";
}

TEST_F(ProcessorTest, WithoutAConsumerStoresAndAppliesAnyway) {
  testing::LogCapture logs;
  // A missing consumer costs only the job status: the file is still stored and applied, the error
  // row is still written, and each call logs one line.
  api.consumer.reset();
  FileSourceProcessor p(&store, &api);
  ASSERT_TRUE(p.Process(Output("1", "YARA", "new")));
  EXPECT_EQ(api.applied.size(), 1u);
  EXPECT_EQ(logs.Matching("file source consumer not available for file source 1").size(), 1u);
  ASSERT_TRUE(p.ProcessError(
      models::AppConnectorOutputError{"1", models::AppConnectorFeature("YARA"), util::Error("rules did not compile")}));
  EXPECT_EQ(store.With([](auto& s) { return s.source_errors[1].Message; }), "rules did not compile");
  EXPECT_EQ(logs.Matching("file source consumer not available for fsID 1").size(), 1u);
}

}  // namespace
}  // namespace tavrin::pkg::processor
