// Where a connector run test runs its connector: a temporary data directory
// with the connector's scratch folder, the recorder of its hand-overs and a
// small runner (which ends with the place).
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>

#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/recorder.h"
#include "testing/testing.h"

namespace tavrin::connectors::runs::testsupport {

class RunPlace {
 public:
  // `folder`: the connector's folder under "connectors/tmp".
  explicit RunPlace(std::string folder) : runner(2, 8), folder_(std::move(folder)) {
    std::filesystem::create_directories(tmp());
  }

  std::filesystem::path tmp() const { return dir.path() / "connectors" / "tmp" / folder_; }
  size_t TmpFiles() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp()), {}));
  }

  // What every connector's resolver takes from the place: its folders (the
  // data directory as the persistent one unless another is named), the
  // recorder, the runner, trust in the test peer's CA and loopback
  // destinations allowed.
  template <class R>
  void Prepare(R& resolver, const std::filesystem::path& ca, const std::filesystem::path& persist = {}) {
    resolver.Base = Resolver{.Tmp = tmp().string(),
                             .Persist = (persist.empty() ? dir.path() : persist).string(),
                             .DataProcessor = &rec};
    resolver.Runs = &runner;
    resolver.Client.ca_file = ca.string();
    resolver.Client.guard_allow_loopback = true;
  }

  testing::TempDir dir;
  Recorder rec;
  Runner runner;

 private:
  std::string folder_;
};

}  // namespace tavrin::connectors::runs::testsupport
