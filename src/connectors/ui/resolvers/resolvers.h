// The connector-field resolver the GraphQL API holds: the readme and logo
// components of a connector, and the header and input helpers its schema
// declares. It has no state; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"

namespace tavrin::connectors::ui::resolvers {

// Shown where a connector has no logo of its own.
inline constexpr std::string_view kPlaceholderLogoURL = "/static/images/connector-placeholder.svg";

class Resolver {
 public:
  bool Encrypt(const models::Context& ctx, const models::ConnectorHttpHeader& header) const;
  models::UIImage Logo(const models::Context& ctx, const models::AppConnector& connector) const;
  models::UIMarkdown Readme(const models::Context& ctx, const models::AppConnector& connector) const;
  std::vector<std::optional<std::string>> Values(const models::Context& ctx,
                                                 const models::ConnectorHttpHeader& header) const;
  // Copies the four timeouts and the proxy (with its sealed form) into the
  // input's transport settings.
  void TransportConfig(const models::Context& ctx, models::AppConnectorInput& input,
                       const models::TransportConfigInput& settings) const;
};

}  // namespace tavrin::connectors::ui::resolvers
