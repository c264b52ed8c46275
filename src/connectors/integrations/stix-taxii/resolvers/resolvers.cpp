/*
 * Builds the connector's form, checks a fetch's answers and hands the accepted TAXII run to a
 * runner. StixTaxiiFetchIntel decodes and validates everything before StartFetch, so a bad answer
 * is refused with no network traffic. What the run needs is moved or copied into a closure, which
 * later builds the HTTP client and calls GetIntel. Entry puts the description function and the
 * fetch method into the registry record.
 */
#include "connectors/integrations/stix-taxii/resolvers/resolvers.h"

#include <algorithm>
#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/stix-taxii/models.h"
#include "connectors/integrations/stix-taxii/taxii.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::stix_taxii::resolvers {

using namespace ui::models;

util::Result<AppConnector> DescribeWithLogo(util::Result<std::string> logo) {
  if (!logo) return util::Fail(util::Errorf("unable to fetch STIX/TAXII logo: %w", logo.error()));
  using namespace auth::models::authtypes;
  auto sets = auth::sdui::BuildAuth({Basic, Token});
  for (auto& set : sets) {
    // Only the token set is changed. Its header field keeps the default that BuildAuth gave it,
    // while the scheme gets Bearer here; both stay in the form but hidden.
    if (set.Label != "Token") continue;
    for (auto& f : set.Fields) {
      if (f.FieldName == "authTokenHeader") f.Hidden = true;
      if (f.FieldName == "authTokenScheme") {
        f.Hidden = true;
        f.DefaultValue = NewUIDefaultValue("STRING", "Bearer");
      }
    }
  }
  return runs::DescribeInputConnector(Text, *logo, "STIX/TAXII", {}, ConfigSettings(), std::move(sets),
                                      {IntelCapability()});
}

util::Result<AppConnector> ConnectorStixTaxii(const Context& /*ctx*/) { return DescribeWithLogo(GetStixTaxiiLogo()); }

runs::FetchAnswer Resolver::StixTaxiiFetchIntel(const Context& /*ctx*/, const AppConnectorInput& input) const {
  // RefuseFetch works from the input, whose feature may be another one, so the acknowledgement is
  // set to Intel afterwards.
  auto refuse = [&](util::Error err) {
    runs::FetchAnswer answer = runs::RefuseFetch(input, std::move(err));
    answer.Ack.Feature = features::Intel;
    return answer;
  };
  auto data = DecodeIntelData(input.Data);
  if (!data) return refuse(data.error());
  if (auto st = data->Valid(); !st) return refuse(st.error());
  data->Run = runs::MakeRunFields(input, Base);
  // Set after Valid, so the range is enforced here: no client settings give 0, -3 gives 0 and 25
  // gives 10.
  data->MaxRetries = std::clamp<int64_t>(input.ClientConfig ? input.ClientConfig->MaxRetries : 0, 0, 10);
  auto profiles = ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return refuse(profiles.error());
  auto config = ExtractData<Config>(input.Connector);
  if (!config) return refuse(config.error());
  if (auto st = config->Valid(); !st) return refuse(st.error());

  auth::models::ClientOptions options = Client;
  options.guard_destinations = true;
  // Either switch opens loopback; a false in Client does not override a true in Base.
  options.guard_allow_loopback = options.guard_allow_loopback || Base.AllowLoopbackDestinations;
  // Must be worked out before data is moved into the closure below. A limit of 90 with the default
  // Minute gives 90 minutes.
  const auto limit = Minute * data->TimeLimit().count();
  auto work = [auth = profiles->ToAuthConfig(), config = std::move(*config), data = std::move(*data),
               client_config = input.ClientConfig.value_or(ClientConfigInput{}),
               transport = input.TransportConfig.value_or(TransportConfigInput{}), options](const Context& run) mutable {
    if (client_config.SslSkipVerify)
      logctl::Warnf("TLS certificate checks are off for the STIX/TAXII run of file source %s", data.Run.EntityID);
    HttpClient client =
        auth::models::NewHTTPClient(auth, config.TaxiiDiscoveryServerURL, client_config, transport, options);
    GetIntel(run, client, config, data);
  };
  runs::FetchAnswer answer = runs::StartFetch(Runs, input, limit, std::move(work));
  answer.Ack.Feature = features::Intel;
  return answer;
}

runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = Text.Version;
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorStixTaxii";
  e.Description = ConnectorStixTaxii;
  // The key is plain text beside the member pointer, so renaming the method does not rename the
  // key.
  e.FetchMethods["StixTaxiiFetchIntel"] = runs::ResolverFetch(&Resolver::StixTaxiiFetchIntel);
  e.Text = Text;
  return e;
}

}  // namespace tavrin::connectors::integrations::stix_taxii::resolvers
