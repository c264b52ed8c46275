/*
 * Provides the invoker for a server with no connector runtime: it ignores its arguments, never
 * touches the repo, and each call fails at once with the sentinel error.
 */
#include "domain/connectorinvoker.h"

namespace tavrin::domain {

namespace {

class Absent final : public FileSourceConnectorInvoker {
 public:
  util::Result<connectors::ui::models::AppConnectorAcknowledgement> InvokeFileSourceConnector(
      const connectors::ui::models::Context&, const FileSource&, const FileSourceData&, ConnectorRepo&) override {
    return util::Fail(ErrNoConnectorRuntime);
  }
};

}  // namespace

std::shared_ptr<FileSourceConnectorInvoker> NoConnectorRuntime() { return std::make_shared<Absent>(); }

}  // namespace tavrin::domain
