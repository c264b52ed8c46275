/*
 * Answers the connector-field queries from their arguments alone: the readme comes from the
 * connector record, the logo is one fixed address, and TransportConfig is the one method that
 * writes, into the input its caller passes.
 */
#include "connectors/ui/resolvers/resolvers.h"

namespace tavrin::connectors::ui::resolvers {

bool Resolver::Encrypt(const models::Context&, const models::ConnectorHttpHeader&) const { return false; }

models::UIImage Resolver::Logo(const models::Context&, const models::AppConnector&) const {
  return models::UIImage{"", std::string(kPlaceholderLogoURL), ""};
}

models::UIMarkdown Resolver::Readme(const models::Context&, const models::AppConnector& connector) const {
  return models::UIMarkdown{"", connector.Readme};
}

std::vector<std::optional<std::string>> Resolver::Values(const models::Context&,
                                                         const models::ConnectorHttpHeader&) const {
  return {};
}

void Resolver::TransportConfig(const models::Context&, models::AppConnectorInput& input,
                               const models::TransportConfigInput& settings) const {
  // Binds to the settings the input already holds, or creates them first, so the assignments below
  // land in the input itself. Anything in an existing record that is not assigned here keeps its
  // value.
  models::TransportConfigInput& t = input.TransportConfig ? *input.TransportConfig : input.TransportConfig.emplace();
  t.DialTimeout = settings.DialTimeout;
  t.TlsHandshakeTimeout = settings.TlsHandshakeTimeout;
  t.IdleConnectionTimeout = settings.IdleConnectionTimeout;
  t.ExpectContinueTimeout = settings.ExpectContinueTimeout;
  t.Proxy = settings.Proxy;
  t.ProxyEncrypted = settings.ProxyEncrypted;
  t.CAFile = settings.CAFile;
}

}  // namespace tavrin::connectors::ui::resolvers
