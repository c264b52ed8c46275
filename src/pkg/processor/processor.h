// The server's output processor for connector-powered file sources: the
// connector hands its finished file (or its failure) here. A finished file
// replaces the source's stored file, clears the source's last error and
// reaches the sensors, either through a re-sync of the collections that
// hold the source or by applying configuration to the policies that use it;
// a failure becomes the source's last error. Either way the source's job in
// the consumer ends (COMPLETED or ERROR).
#pragma once

#include <cstdint>
#include <optional>

#include "connectors/ui/models/forms.h"
#include "domain/repo.h"
#include "domain/services.h"

namespace tavrin::pkg::processor {

// One per connector invocation; DB and API outlive it.
class FileSourceProcessor final : public connectors::ui::models::AppConnectorOutputProcessor {
 public:
  FileSourceProcessor(domain::FileSourceProcessorDB* db, domain::FileSourceProcessorApplier* api) : DB(db), API(api) {}

  util::Status Process(const connectors::ui::models::AppConnectorOutput& output) override;
  util::Status ProcessError(const connectors::ui::models::AppConnectorOutputError& output) override;

  domain::FileSourceProcessorDB* DB;
  domain::FileSourceProcessorApplier* API;
  int64_t ID = 0;  // set by Process
  std::optional<connectors::ui::models::AppConnectorOutput> Output;

 private:
  util::Status Handle(const connectors::ui::models::AppConnectorOutput& output, bool& job_failed);
};

}  // namespace tavrin::pkg::processor
