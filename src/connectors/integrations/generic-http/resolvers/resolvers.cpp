/*
 * Connects the Generic HTTP connector to the shared download code. Describing it loads the logo,
 * adjusts the authentication form and passes both on with the connector's texts. A fetch goes to
 * the shared routine with this connector's name, file pattern and URL decoder. The registry entry
 * ties both operations to the names they are looked up by.
 */
#include "connectors/integrations/generic-http/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/generic-http/models.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::generic_http::resolvers {

namespace {

const filedownload::Connector kConnector{.Name = "Generic HTTP", .FilePattern = "generichttp-*.tsv"};

}  // namespace

// Takes the logo as a result, so a test can pass in a failed lookup and see the wrapped error.
util::Result<ui::models::AppConnector> DescribeWithLogo(util::Result<std::string> logo) {
  if (!logo) return util::Fail(util::Errorf("unable to fetch generic HTTP logo: %w", logo.error()));
  using namespace auth::models::authtypes;
  auto auth = auth::sdui::BuildAuth({Basic, Token, OAuth2, NoAuth});
  for (auto& set : auth) {
    // The set is found by its displayed label; if that text changed, the loop would match nothing
    // and the "Bearer" default would silently disappear.
    if (set.Label != "Token") continue;
    for (auto& f : set.Fields) {
      if (f.FieldName != "authTokenScheme") continue;
      f.DefaultValue = ui::models::NewUIDefaultValue("STRING", "Bearer");
      f.Placeholder = "Bearer";
    }
  }
  return filedownload::Describe(Text, *logo, "Generic HTTP/S", std::move(auth), CapabilityTexts);
}

util::Result<ui::models::AppConnector> ConnectorGenericHTTP(const ui::models::Context& /*ctx*/) {
  return DescribeWithLogo(GetGenericHttpLogo());
}

runs::FetchAnswer Resolver::GenericHTTPFetch(const ui::models::Context& /*ctx*/,
                                             const ui::models::AppConnectorInput& input) const {
  return filedownload::Fetch(*this, kConnector, input, filedownload::ConfigURL(&Config::FileURL));
}

runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e =
      filedownload::MakeEntry(Text, kFolder, "ConnectorGenericHTTP", ConnectorGenericHTTP, "GenericHTTPFetch",
                              runs::ResolverFetch(&Resolver::GenericHTTPFetch));
  // The capability announces "genericHttpFetch", which the registry's
  // first-letter rule does not turn into the operation's name.
  e.FetchMethods["genericHttpFetch"] = e.FetchMethods["GenericHTTPFetch"];
  return e;
}

}  // namespace tavrin::connectors::integrations::generic_http::resolvers
