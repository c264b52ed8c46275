// The connector fetch of one file source, as the content processors start
// it: the connector runtime implements it; until one is plugged in, the
// server answers every fetch with ErrNoConnectorRuntime.
#pragma once

#include <memory>

#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "domain/files.h"
#include "domain/repo.h"
#include "lib/util/error.h"

namespace tavrin::domain {

inline const util::Error ErrNoConnectorRuntime = util::Error::Sentinel("no connector runtime");

class FileSourceConnectorInvoker {
 public:
  virtual ~FileSourceConnectorInvoker() = default;
  // Runs the fetch capability of the source's connector with the source's
  // form values. Returns once the connector has taken the work (or failed);
  // must end early once `ctx` is done (its deadline passed or its stop
  // token asked).
  virtual util::Result<connectors::ui::models::AppConnectorAcknowledgement> InvokeFileSourceConnector(
      const connectors::ui::models::Context& ctx, const FileSource& source, const FileSourceData& data,
      ConnectorRepo& repo) = 0;
};

// The invoker of a server without a connector runtime: every call fails
// with ErrNoConnectorRuntime.
std::shared_ptr<FileSourceConnectorInvoker> NoConnectorRuntime();

}  // namespace tavrin::domain
