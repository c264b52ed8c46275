// What the connector benchmarks share: the output processor that takes a
// run's file over as the server would (its size noted, then removed) or
// keeps the run's error.
#pragma once

#include <filesystem>
#include <string>

#include "connectors/ui/models/forms.h"
#include "lib/util/error.h"

namespace tavrin::bench {

struct ConnectorSink : connectors::ui::models::AppConnectorOutputProcessor {
  util::Status Process(const connectors::ui::models::AppConnectorOutput& out) override {
    ok = true;
    file_MB = static_cast<double>(std::filesystem::file_size(out.Filepath)) / 1048576.0;
    std::filesystem::remove(out.Filepath);
    return util::Ok();
  }
  util::Status ProcessError(const connectors::ui::models::AppConnectorOutputError& out) override {
    error = out.Error ? out.Error->Message() : "?";
    return util::Ok();
  }
  bool ok = false;
  double file_MB = 0;
  std::string error;
};

}  // namespace tavrin::bench
