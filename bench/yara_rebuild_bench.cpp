// bench-deps: tavrin_sensorgraph tavrin_sensordb tavrin_sensordb_testsupport tavrin_lib_webctx_testsupport
// tavrin_lib_filemgr tavrin_lib_fileapi tavrin_ctx tavrin_domain tavrin_testing The hand-over of a YARA rule set with
// 500 enabled sources, each with its own stored rule file, as associateYaraRulesetToSources makes it in the request:
// the batch collected by the store under its write lock and put on the build consumer's queue. The build itself runs
// afterwards on the consumer's thread and is not part of the time; each iteration drains the queue outside the timing
// so the hand-over never waits for room. Reported: the request-side time per hand-over (must stay within 100 ms) and
// the jobs per batch.
#include <benchmark/benchmark.h>

#include "ctx/ctx.h"
#include "domain/batch.h"
#include "domain/services.h"
#include "domain/yara.h"
#include "domain/yarabuild.h"
#include "lib/fileapi/fileapi.h"
#include "lib/filemgr/filemgr.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "sensordb/testsupport/testsupport.h"
#include "sensorgraph/yara_rebuild.h"
#include "testing/testing.h"

namespace {

namespace sg = tavrin::sensorgraph;
constexpr int kSources = 500;

class ConsumerAPI final : public tavrin::domain::APIInterface {
 public:
  void ApplyConfigurationToSensorPolicies(const tavrin::apidclient::RemoteUserContext&,
                                          const std::vector<int64_t>&) override {}
  std::string GetFileContentPath() override { return {}; }
  std::shared_ptr<tavrin::pkg::processor::FileSourceConsumer> GetFileSourceConsumer() override { return nullptr; }
  bool GetYaraEnforceCheck() override { return true; }
  std::shared_ptr<tavrin::domain::Consumer> GetYaraRulesetConsumer() override { return consumer; }
  std::shared_ptr<tavrin::domain::Consumer> consumer;
};

void BM_YaraRulesetHandOver500Sources(benchmark::State& state) {
  using namespace tavrin;
  tavrin::testing::TempDir dir;
  auto db = sensordb::testsupport::OpenFreshStore(dir, sensordb::testsupport::StoreConfig(dir),
                                                  sensordb::testsupport::StoreOptions());
  if (!db) return state.SkipWithError("store not opened");
  domain::YaraRuleset set;
  set.Name = "five hundred";
  set.TenantID = "org1";
  set.CreatedBy = set.UpdatedBy = "bench";
  if (!db->AddYaraRuleset(set)) return state.SkipWithError("rule set not stored");
  domain::IDList ids;
  for (int i = 0; i < kSources; ++i) {
    fileapi::StringReader r("rule r" + std::to_string(i) + " { condition: true }");
    auto saved = filemgr::SaveFileIfNotExist(db->Config().FileContentPath, r);
    if (!saved) return state.SkipWithError("content not saved");
    auto f = db->CreateFile("yara", "r" + std::to_string(i) + ".yar", "", "bench", "org1", saved->content);
    if (!f) return state.SkipWithError("file not stored");
    domain::YaraSource s;
    s.Name = "s" + std::to_string(i);
    s.TenantID = "org1";
    s.Enabled = true;
    s.FileID = f->ID;
    s.CreatedBy = s.UpdatedBy = "bench";
    if (!db->AddYaraSource(s)) return state.SkipWithError("source not stored");
    ids.push_back(s.ID);
  }
  if (!db->AssociateYaraRulesetToSources(set.ID, ids)) return state.SkipWithError("sources not linked");

  std::filesystem::create_directories(dir / "built");
  auto factory = domain::NewYaraFactory((dir / "built").string(), 1);
  if (!factory) return state.SkipWithError("no factory");
  ConsumerAPI api;
  // Not started: the batches stay on the queue and are drained below, so the
  // builds do not share the processor with the timed hand-overs.
  api.consumer = std::make_shared<domain::Consumer>(*factory, 1);
  webctx::testsupport::MemoryContext web("POST", "/graph/query");
  ctx::CustomContext user(web, "bench", nullptr);
  const sg::YaraRebuild to{.db = db.get(), .api = &api};
  size_t jobs = 0;
  for (auto _ : state) {
    if (auto st = sg::publishYaraRulesetMessage(user, to, set.ID); !st)
      return state.SkipWithError(st.error().Message().c_str());
    state.PauseTiming();
    auto batch = api.consumer->InputChannel().TryReceive();
    jobs = batch ? batch->size() : 0;
    state.ResumeTiming();
  }
  state.counters["jobs_per_batch"] = static_cast<double>(jobs);
  db->Close();
}
BENCHMARK(BM_YaraRulesetHandOver500Sources)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
