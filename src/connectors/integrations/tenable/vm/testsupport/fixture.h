// What the Vulnerability Management tests share: the simulator, a client
// with the production retry layer over a transport that trusts it, a run's
// input with folders of its own and a sleeper that records the waits
// instead of waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/integrations/tenable/models.h"
#include "connectors/integrations/tenable/vm/testsupport/exportsim.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/ui/models/http.h"
#include "testing/testing.h"

namespace tavrin::connectors::integrations::tenable::vm::testsupport {

// The member order carries the set-up: sim makes its certificate in dir, so dir has to come first,
// and it also outlives sim on destruction. input points at rec and its sleeper captures this, so a
// copy of input must not outlive the fixture.
class VMTest : public ::testing::Test {
 protected:
  VMTest() : sim(dir.path()) {
    // Only tmp is made here; the persist folder is left to the code under test.
    std::filesystem::create_directories(dir / "tmp");
    auto retry = std::make_shared<ui::models::RetryRoundTripper>(
        ui::models::NewTransport({}, {.ca_file = sim.ca().string()}), 3, std::chrono::milliseconds(1));
    // Waits between the client's own retries return at once and are not recorded, so Waits() shows
    // only those made through input.Sleep.
    retry->Sleep = [](const ui::models::Context&, ui::models::Clock::duration) { return true; };
    client = std::make_unique<ui::models::HttpClient>(retry);
    config.BaseURL = sim.url();
    input.EnrichmentType = "host";
    input.SeverityVM = {"critical", "high"};
    input.InitialSyncDaysVM = 7;
    input.HostEnrichmentFieldsVM = {"hostname", "uid", "machine_domain", "os_version", "os_type",
                                    "source",   "mac", "criticality"};
    input.CVEEnrichmentFieldsVM = {"hostname", "uid", "machine_domain", "os_version", "source", "criticality"};
    input.Run = runs::RunFields{.EntityID = "fs-1",
                                .TmpPath = (dir / "tmp").string(),
                                .PersistPath = (dir / "persist").string(),
                                .DataProcessor = &rec};
    input.Sleep = [this](const ui::models::Context& ctx, ui::models::Clock::duration d) {
      // Runs before the lock is taken, so a hook may call Waits() without deadlocking on mu. A
      // hook that cancels ctx is seen by the return value of this same wait.
      if (on_sleep) on_sleep();
      std::lock_guard g(mu);
      // Cuts to whole seconds: a wait of 1500 ms is recorded as 1 s.
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return !ctx.Done();
    };
  }

  std::vector<std::chrono::seconds> Waits() {
    std::lock_guard g(mu);
    return waits;
  }
  // Counts the direct entries of tmp, subfolders included, without descending into them.
  size_t TmpFiles() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir / "tmp"), {}));
  }

  tavrin::testing::TempDir dir;
  ExportSim sim;
  std::unique_ptr<ui::models::HttpClient> client;
  Config config;
  InputData input;
  runs::testsupport::Recorder rec;
  ui::models::Context ctx;
  std::function<void()> on_sleep;
  std::mutex mu;
  std::vector<std::chrono::seconds> waits;
};

}  // namespace tavrin::connectors::integrations::tenable::vm::testsupport
