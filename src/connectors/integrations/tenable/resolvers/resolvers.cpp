/*
 * Answers a Tenable fetch request by checking it and handing the vendor work to a background run,
 * and builds the connector's description and registration. The input data, the stored key pair and
 * the configuration are decoded and checked in turn, and the first failure goes back at once as a
 * refusal. What passes is packed into a callback that owns its data and starts under a time limit.
 * Inside that callback the HTTP client is built and the product picks the Security Center or
 * Vulnerability Management side.
 */
#include "connectors/integrations/tenable/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/tenable/sc/sc.h"
#include "connectors/integrations/tenable/vm/vm.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::tenable::resolvers {

auth::models::AuthConfig KeyPairFor(const auth::models::AuthProfiles& profiles, std::string_view product) {
  auth::models::AuthConfig auth = profiles.ToAuthConfig();
  // Only an exact "tenablesc" replaces the header; an empty or unknown product keeps the stored
  // one, matching the branch such a product takes in the run.
  if (product == ProductTenableSC) auth.KeyPair.CustomHeader = "X-Apikey";
  return auth;
}

FetchAnswer Resolver::TenableFetchInput(const ui::models::Context& /*ctx*/,
                                        const ui::models::AppConnectorInput& input) const {
  auto fail = [&](util::Error err) { return runs::RefuseFetch(input, std::move(err)); };

  auto data = ui::models::ExtractData<InputData>(input.Data);
  if (!data) return fail(data.error());
  if (auto st = data->Check(); !st) return fail(st.error());
  data->Run = runs::MakeRunFields(input, Base);
  data->Build = Base.Build;
  data->Sleep = Client.sleeper;
  // Must come before the data moves into the run: an answer limit of 0 or 19 becomes 20 here.
  data->Validate();

  auto profiles = ui::models::ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return fail(profiles.error());
  auto config = ui::models::ExtractData<Config>(input.Connector);
  if (!config) return fail(config.error());
  if (auto st = config->Valid(); !st) return fail(st.error());

  ui::models::ClientConfigInput client_config = input.ClientConfig.value_or(ui::models::ClientConfigInput{});
  // The user agent draws on data->Build, so Build has to be filled in before this point.
  client_config.Headers.push_back(
      ui::models::ConnectorHttpHeaderInput{.Key = "User-Agent", .Values = {data->TenableUserAgent()}});
  ui::models::TransportConfigInput transport = input.TransportConfig.value_or(ui::models::TransportConfigInput{});
  auth::models::ClientOptions options = Client;
  options.guard_destinations = true;
  // Either switch opens loopback destinations; neither one turns the guard itself off.
  options.guard_allow_loopback = options.guard_allow_loopback || Base.AllowLoopbackDestinations;
  const auto limit = Minute * data->TimeLimit().count();

  // The run can outlive this call, so the callback holds copies or moved values and no reference
  // to input. Captures are initialised in the order written: auth has to stay ahead of data,
  // because KeyPairFor reads data->Product before the move empties it. The time limit is computed
  // beforehand for the same reason.
  auto work = [auth = KeyPairFor(*profiles, data->Product), config = std::move(*config), data = std::move(*data),
               client_config, transport, options](const ui::models::Context& run) mutable {
    if (client_config.SslSkipVerify)
      logctl::Warnf("Tenable connector run for file source %s does not verify the server's TLS certificate",
                    data.Run.EntityID);
    auto client = auth::models::NewHTTPClient(auth, config.BaseURL, client_config, transport, options);
    if (data.Product == ProductTenableSC)
      sc::FetchInputSC(run, client, config, data);
    else
      vm::FetchInputVM(run, client, config, data);
  };
  return runs::StartFetch(Runs, input, limit, std::move(work));
}

util::Result<ui::models::AppConnector> ConnectorTenable(const ui::models::Context& /*ctx*/) {
  auto logo = GetTenableLogo();
  if (!logo) return util::Fail(util::Errorf("unable to fetch Tenable logo: %w", logo.error()));
  auto auth = auth::sdui::BuildAuth({auth::models::authtypes::KeyPair});
  return runs::DescribeInputConnector(Text, *logo, "Tenable",
                                      {ui::models::tags::HostEnrichment, ui::models::tags::CVEEnrichment},
                                      ConfigSettings(), std::move(auth), {InputCapability()});
}

runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = std::string(kConnectorID);
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorTenable";
  e.Description = ConnectorTenable;
  e.FetchMethods["TenableFetchInput"] = runs::ResolverFetch(&Resolver::TenableFetchInput);
  e.Text = Text;
  e.Checks = CheckTexts;
  return e;
}

}  // namespace tavrin::connectors::integrations::tenable::resolvers
