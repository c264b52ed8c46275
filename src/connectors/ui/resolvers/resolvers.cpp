#include "connectors/ui/resolvers/resolvers.h"

namespace tavrin::connectors::ui::resolvers {

bool Resolver::Encrypt(const Context&, const ConnectorHttpHeader&) const { return false; }

UIImage Resolver::Logo(const Context&, const AppConnector&) const {
  return UIImage{"", std::string(kPlaceholderLogoURL), ""};
}

UIMarkdown Resolver::Readme(const Context&, const AppConnector& connector) const {
  return UIMarkdown{"", connector.Readme};
}

std::vector<std::optional<std::string>> Resolver::Values(const Context&, const ConnectorHttpHeader&) const {
  return {};
}

void Resolver::TransportConfig(const Context&, AppConnectorInput& input, const TransportConfigInput& settings) const {
  TransportConfigInput& t = input.TransportConfig ? *input.TransportConfig : input.TransportConfig.emplace();
  t.DialTimeout = settings.DialTimeout;
  t.TlsHandshakeTimeout = settings.TlsHandshakeTimeout;
  t.IdleConnectionTimeout = settings.IdleConnectionTimeout;
  t.ExpectContinueTimeout = settings.ExpectContinueTimeout;
  t.Proxy = settings.Proxy;
  t.ProxyEncrypted = settings.ProxyEncrypted;
}

}  // namespace tavrin::connectors::ui::resolvers
