/*
 * Presents the SentinelOne connector to the server and turns a fetch request into a background
 * run. Entry ties the connector ID to ConnectorSentinelOne, which builds the form, and to
 * Resolver::SentinelOneFetchInput. That method decodes and checks the answers, the auth profiles
 * and the settings in turn, and refuses at the first failure. Past those checks it hands
 * StartFetch a closure that builds the HTTP client and calls FetchInput, so console failures
 * surface in the run and not in these checks.
 */
#include "connectors/integrations/sentinelone/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/domain/helpers.h"
#include "connectors/integrations/sentinelone/models.h"
#include "connectors/integrations/sentinelone/sentinelone.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::sentinelone::resolvers {

FetchAnswer Resolver::SentinelOneFetchInput(const ui::models::Context& /*ctx*/,
                                            const ui::models::AppConnectorInput& input) const {
  auto fail = [&](util::Error err) { return runs::RefuseFetch(input, std::move(err)); };

  auto data = ui::models::ExtractData<InputData>(input.Data);
  if (!data) return fail(data.error());
  if (auto st = data->Check(); !st) return fail(st.error());
  data->Run = runs::MakeRunFields(input, Base);

  auto profiles = ui::models::ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return fail(profiles.error());
  auto config = ui::models::ExtractData<Config>(input.Connector);
  if (!config) return fail(config.error());
  if (auto st = config->Valid(); !st) return fail(st.error());
  // The key goes on every request: a plain-text console is refused here,
  // and each request address is checked again as it is built.
  auto origin = domain::HTTPSOrigin(config->BaseURL, "the SentinelOne console URL");
  if (!origin) return fail(origin.error());

  // The key is the only kind the form offers; the header and scheme are
  // hidden fields whose defaults stand when the answers lack them.
  auth::models::AuthConfig auth = profiles->ToAuthConfig();
  auth.Type = auth::models::authtypes::Token;
  if (auth.Token.TokenHeader.empty()) auth.Token.TokenHeader = "Authorization";
  if (auth.Token.TokenScheme.empty()) auth.Token.TokenScheme = "Bearer";

  ui::models::ClientConfigInput client_config = input.ClientConfig.value_or(ui::models::ClientConfigInput{});
  ui::models::TransportConfigInput transport = input.TransportConfig.value_or(ui::models::TransportConfigInput{});
  // A copy, because this method is const and Client belongs to the resolver: the guard settings
  // below hold for this fetch alone. Either switch opens loopback, so Base true with Client false
  // still gives true.
  auth::models::ClientOptions options = Client;
  options.guard_destinations = true;
  options.guard_allow_loopback = options.guard_allow_loopback || Base.AllowLoopbackDestinations;

  // The work may start after this method has returned, so it owns all it needs and captures
  // neither input nor this. config and data are moved from here on and must not be read below;
  // cancellation comes through the run's own context.
  auto work = [auth = std::move(auth), config = std::move(*config), data = std::move(*data), client_config, transport,
               options](const ui::models::Context& run) mutable {
    if (client_config.SslSkipVerify)
      logctl::Warnf("SentinelOne connector run for file source %s does not verify the console's TLS certificate",
                    data.Run.EntityID);
    auto client = auth::models::NewHTTPClient(auth, config.BaseURL, client_config, transport, options);
    FetchInput(run, client, config, data);
  };
  return runs::StartFetch(Runs, input, InputLimit, std::move(work));
}

util::Result<ui::models::AppConnector> ConnectorSentinelOne(const ui::models::Context& /*ctx*/) {
  auto logo = GetSentinelOneLogo();
  if (!logo) return util::Fail(util::Errorf("unable to fetch SentinelOne logo: %w", logo.error()));

  auto auth = auth::sdui::BuildAuth({auth::models::authtypes::Token});
  for (auto& set : auth) {
    if (set.Label != "Token") continue;
    for (auto& f : set.Fields) {
      if (f.FieldName == "authToken") {
        f.Label = "API Key";
        f.Description = "Enter your SentinelOne API key";
      } else if (f.FieldName == "authTokenHeader") {
        f.Hidden = true;
      } else if (f.FieldName == "authTokenScheme") {
        f.Hidden = true;
        // Keep this default equal to the fallback scheme in SentinelOneFetchInput, so that a form
        // that sends the hidden field and one that leaves it out build the same header.
        f.DefaultValue = ui::models::NewUIDefaultValue("STRING", "Bearer");
      }
    }
  }
  return runs::DescribeInputConnector(Text, *logo, "SentinelOne",
                                      {ui::models::tags::CVEEnrichment, ui::models::tags::HostEnrichment},
                                      ConfigSettings(), std::move(auth), {InputCapability()});
}

runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = std::string(kConnectorID);
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorSentinelOne";
  e.Description = ConnectorSentinelOne;
  e.FetchMethods["SentinelOneFetchInput"] = runs::ResolverFetch(&Resolver::SentinelOneFetchInput);
  e.Text = Text;
  e.Checks = CheckTexts;
  return e;
}

}  // namespace tavrin::connectors::integrations::sentinelone::resolvers
