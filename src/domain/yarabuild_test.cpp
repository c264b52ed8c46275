/*
 * Checks the rule-set build from batch to archive inside a temporary directory. Job writes a
 * source file and describes it as a stored source. Run pushes a batch through a new processor on
 * the test's own thread and takes one result, while the last two tests go through a Consumer and
 * its queues. The checks then look at the returned result, the archives in the out directory and
 * the run history. That history belongs to the factory, which SetUp makes anew, so builds add up
 * within a test but not between tests.
 */
#include "domain/yarabuild.h"

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fileapi/hash.h"
#include "testing/archives.h"
#include "testing/testing.h"

namespace tavrin::domain {
namespace {

using ::testing::HasSubstr;

class YaraBuildTest : public ::testing::Test {
 protected:
  // The first call must fail because the directory is absent, which also pins down that the
  // factory does not create it. Two workers give each channel room for two items, and the capacity
  // check and the full-queue test both depend on that number.
  void SetUp() override {
    auto f = NewYaraFactory((tmp_ / "out").string(), 2);
    ASSERT_FALSE(f.has_value());  // not made yet
    std::filesystem::create_directories(tmp_ / "out");
    f = NewYaraFactory((tmp_ / "out").string(), 2);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    factory_ = *f;
  }

  // A job for a stored source of the rule set.
  FileProcessingJob Job(int64_t ruleset, const std::string& set_name, const std::string& name,
                        const std::string& content) {
    ProcessorFile pf;
    pf.Name = name;
    // Derived from the name so that a manifest entry can be checked by text: "a.yar" must appear
    // with "ns-a.yar".
    pf.Namespace = "ns-" + name;
    // Stored content is named by its hash: no extension.
    pf.Filepath = tmp_.Write("store/content" + std::to_string(++n_), content).string();
    pf.RulesetID = ruleset;
    pf.RulesetName = set_name;
    return FileProcessingJob{ruleset, "file://" + pf.Filepath, pf, set_name + ".tar.gz", false};
  }

  // Process runs synchronously, so its result is already queued when it returns and TryReceive
  // need not wait. Taking the result each time also keeps the output channel from filling up,
  // which would block a later Process. With no result the expectation fails and a default one lets
  // the test go on.
  FileProcessingResult Run(const FileProcessingBatch& batch) {
    factory_->CreateProcessor()->Process(batch);
    auto r = factory_->OutputChannel().TryReceive();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : FileProcessingResult{};
  }

  // Directory iteration has no defined order, so callers compare the list only when they expect
  // one entry, or look at its size.
  std::vector<std::string> Outputs() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "out")) out.push_back(e.path().string());
    return out;
  }

  testing::TempDir tmp_;
  std::shared_ptr<YaraFactory> factory_;
  // Numbers the stored files, so that two jobs with the same rule name still get different content
  // paths.
  int n_ = 0;
};

TEST_F(YaraBuildTest, ABatchBecomesOneArchive) {
  EXPECT_EQ(factory_->Name(), "Yara");
  EXPECT_EQ(factory_->InputChannel().Capacity(), 2u);
  EXPECT_FALSE(factory_->GetJobStatus(7).has_value());

  auto r = Run({Job(7, "malware", "a.yar", "rule a { condition: true }"),
                Job(7, "malware", "b.yar", "rule b { condition: true }"),
                Job(7, "malware", "c.yar", "rule c { condition: true }")});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.ID, 7);
  ASSERT_TRUE(r.FileInfo);
  EXPECT_EQ(r.FileInfo->ID, 7);
  EXPECT_EQ(r.FileInfo->DesiredFilename, "malware.tar.gz");
  EXPECT_TRUE(r.Status.Successful);
  // Comparing with a one-element list proves two things: the archive lies where the result says,
  // and nothing else was left in the directory.
  EXPECT_EQ(Outputs(), std::vector<std::string>{r.FileInfo->Filepath});
  EXPECT_THAT(std::filesystem::path(r.FileInfo->Filepath).filename().string(), ::testing::StartsWith("yara-ruleset-"));
  EXPECT_THAT(r.FileInfo->Filepath, ::testing::EndsWith(".tar.gz"));

  std::string archive = testing::ReadFile(r.FileInfo->Filepath);
  fileapi::StringReader in(archive);
  EXPECT_EQ(r.FileInfo->Hash, *fileapi::HexSHA256(&in));
  auto members = testing::ReadTarGz(archive);
  // Three rule files in batch order, then the manifest as the last member.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "a.yar");
  EXPECT_EQ(members[1].name, "b.yar");
  EXPECT_EQ(members[2].name, "c.yar");
  EXPECT_EQ(members[3].name, "manifest.json");
  EXPECT_THAT(members[3].content, HasSubstr(R"({"name":"malware","files":[{"name":"a.yar","namespace":"ns-a.yar")"));

  auto st = factory_->GetJobStatus(7);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->InProgress);
  ASSERT_EQ(st->Runs.size(), 1u);
  EXPECT_TRUE(st->Runs[0]->Successful);
  EXPECT_GE(st->Runs[0]->EndTime, st->Runs[0]->StartTime);

  // A second build is the newest run.
  auto again = Run({Job(7, "malware", "a.yar", "rule a { condition: false }")});
  ASSERT_FALSE(again.Err.has_value());
  // The status is a copy, so it must be fetched again to see the second run.
  st = factory_->GetJobStatus(7);
  ASSERT_EQ(st->Runs.size(), 2u);
  EXPECT_GE(st->Runs[0]->StartTime, st->Runs[1]->StartTime);
}

// Each row gives the id and history expected of a bad batch. When the first job has no usable
// meta, no rule set is known yet: the id is 0 and no run is recorded. When a later step fails, the
// first job's rule set is known, so its run exists and must be closed as failed.
TEST_F(YaraBuildTest, BadBatchesReportOneErrorAndEndTheRun) {
  FileProcessingJob no_meta{7, "", {}, "", false};
  FileProcessingJob wrong_meta{7, "", std::string("meta"), "", false};
  struct Case {
    std::string name;
    FileProcessingBatch batch;
    int64_t id;
    std::string error;
    bool run_started;
  } cases[] = {
      {"empty", {}, 0, "yara processor encountered empty processing job", false},
      {"no meta first", {no_meta}, 0, "yara processor job 7 did not have the required meta field populated", false},
      {"no meta second",
       {Job(8, "set", "a.yar", "rule a { condition: true }"), FileProcessingJob{8, "", {}, "", false}},
       8,
       "yara processor job 8 did not have the required meta field populated",
       true},
      {"wrong meta", {wrong_meta}, 0, "yara processor job 7 meta has incorrect type of std::", false},
      {"mixed",
       {Job(9, "nine", "a.yar", "rule a { condition: true }"), Job(10, "ten", "b.yar", "rule b { condition: true }")},
       9,
       "yara processor encountered jobs with mixed ruleset information",
       true},
      {"missing source",
       {[&] {
         // The source is written and then removed, so the job is well formed and the build fails
         // only when it comes to read the file.
         auto j = Job(11, "eleven", "gone.yar", "x");
         std::filesystem::remove(std::any_cast<ProcessorFile>(j.Meta).Filepath);
         return j;
       }()},
       11,
       "yara processor unable to write to output file at",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.batch);
    EXPECT_EQ(r.ID, c.id);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_THAT(r.Err->Message(), HasSubstr(c.error));
    EXPECT_FALSE(r.FileInfo);
    auto st = factory_->GetJobStatus(c.id);
    ASSERT_EQ(st.has_value(), c.run_started);
    if (st) {
      EXPECT_FALSE(st->InProgress);
      // The rows that start a run use different rule sets (8, 9 and 11), so each history holds
      // just its own run.
      ASSERT_EQ(st->Runs.size(), 1u);
      EXPECT_FALSE(st->Runs[0]->Successful);
      EXPECT_NE(st->Runs[0]->EndTime, util::TimePoint{});
    }
  }
  // Only the failed write left a (partial) archive behind.
  EXPECT_EQ(Outputs().size(), 1u);
}

TEST_F(YaraBuildTest, UploadedNamesEnterTheArchiveAsBaseNamesOnly) {
  // Covers a climbing path, a trailing slash and a bare "..": they must become "evil.yar", "sub"
  // and "_..".
  auto r = Run({Job(4, "set", "../../etc/cron.d/evil.yar", "rule e { condition: true }"),
                Job(4, "set", "dir/sub/", "rule d { condition: true }"),
                Job(4, "set", "..", "rule p { condition: true }")});
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  auto members = testing::ReadTarGz(testing::ReadFile(r.FileInfo->Filepath));
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "evil.yar");
  EXPECT_EQ(members[1].name, "sub");
  EXPECT_EQ(members[2].name, "_..");
  // The manifest names the files as the archive holds them.
  EXPECT_THAT(members[3].content, HasSubstr(R"("files":[{"name":"evil.yar",)"));
  EXPECT_THAT(members[3].content, HasSubstr(R"({"name":"sub",)"));
  EXPECT_THAT(members[3].content, ::testing::Not(HasSubstr(R"("name":"../)")));
}

TEST_F(YaraBuildTest, EachRulesetKeepsItsNewestRunsOnly) {
  std::vector<std::string> names;
  for (size_t i = 0; i < kYaraBuildHistory + 5; ++i) {
    // Every fourth build fails (a missing file), so the kept runs can be
    // told from the dropped ones by their outcome.
    FileProcessingJob job = Job(5, "many", "r.yar", "rule r { condition: true }");
    if (i % 4 == 3) std::any_cast<ProcessorFile&>(job.Meta).Filepath = (tmp_ / "absent").string();
    (void)Run({job});
  }
  (void)Run({Job(6, "other", "o.yar", "rule o { condition: true }")});
  auto st = factory_->GetJobStatus(5);
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->Runs.size(), kYaraBuildHistory);
  // Newest first: build 24 (i%4==0) ... build 5 (i%4==1).
  for (size_t k = 0; k < st->Runs.size(); ++k) {
    // Maps a place in the history to its build number: 25 builds run as 0 to 24, so k = 0 is build
    // 24 and k = 19 is build 5.
    const size_t i = kYaraBuildHistory + 4 - k;
    EXPECT_EQ(st->Runs[k]->Successful, i % 4 != 3) << "run of build " << i;
  }
  // The limit counts per rule set: 25 builds of set 5 do not push out the one run of set 6.
  EXPECT_EQ(factory_->GetJobStatus(6)->Runs.size(), 1u);
}

TEST_F(YaraBuildTest, ABoundedSendGivesUpWhileTheQueueIsFull) {
  // Not started: nothing takes batches, so the two places fill up.
  Consumer consumer(factory_, 1);
  EXPECT_TRUE(consumer.SendFor({Job(1, "a", "a.yar", "rule a { condition: true }")}, std::chrono::milliseconds(0)));
  EXPECT_TRUE(consumer.SendFor({Job(2, "b", "b.yar", "rule b { condition: true }")}, std::chrono::milliseconds(0)));
  EXPECT_FALSE(consumer.SendFor({Job(3, "c", "c.yar", "rule c { condition: true }")}, std::chrono::milliseconds(20)));
  EXPECT_EQ(consumer.InputChannel().Size(), 2u);
  // Once the consumer runs, the queue drains and the third batch gets in.
  consumer.Start();
  // The 30 seconds are an upper bound for slow machines; the send returns once a place is free.
  EXPECT_TRUE(consumer.SendFor({Job(3, "c", "c.yar", "rule c { condition: true }")}, std::chrono::seconds(30)));
  std::set<int64_t> built;
  for (int i = 0; i < 3; ++i) {
    auto r = consumer.OutputChannel().Receive();
    ASSERT_TRUE(r.has_value());
    built.insert(r->ID);
  }
  EXPECT_EQ(built, (std::set<int64_t>{1, 2, 3}));
  consumer.Stop();
  // Closing the input makes a later send report false, even though the queue has been drained.
  factory_->InputChannel().Close();
  EXPECT_FALSE(consumer.SendFor({Job(4, "d", "d.yar", "rule d { condition: true }")}, std::chrono::seconds(30)));
}

TEST_F(YaraBuildTest, TheConsumerRunsYaraBatches) {
  Consumer consumer(factory_, 0);
  consumer.Start();
  consumer.Send({Job(3, "three", "x.yar", "rule x { condition: true }")});
  auto r = consumer.OutputChannel().Receive();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Err.has_value());
  EXPECT_EQ(r->FileInfo->DesiredFilename, "three.tar.gz");
  EXPECT_EQ(consumer.GetJobStatus(3)->Runs.size(), 1u);
  consumer.Stop();
}

}  // namespace
}  // namespace tavrin::domain
