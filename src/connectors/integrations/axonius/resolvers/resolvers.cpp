/*
 * Connects the Axonius connector to the server by describing it, registering it and accepting
 * fetches. A fetch is decoded and checked while the caller waits; what passes is moved into a
 * closure that runs::StartFetch hands to the runner, and there the HTTP client is built and
 * FetchInput called. The caller therefore learns of bad settings from the answer, but of a failed
 * query only through the run's processor. Entry ties the description and the fetch method to the
 * connector's ID.
 */
#include "connectors/integrations/axonius/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/axonius/axonius.h"
#include "connectors/integrations/axonius/models.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::axonius::resolvers {

FetchAnswer Resolver::AxoniusFetchInput(const ui::models::Context& /*ctx*/,
                                        const ui::models::AppConnectorInput& input) const {
  // Each refusal goes through this one helper, so the checks below differ only in the error they
  // pass on.
  auto fail = [&](util::Error err) { return runs::RefuseFetch(input, std::move(err)); };

  auto data = ui::models::ExtractData<InputData>(input.Data);
  if (!data) return fail(data.error());
  if (auto st = data->Valid(); !st) return fail(st.error());
  if (auto st = data->CheckFields(); !st) return fail(st.error());
  // Run is not among InputData's JSON fields, so it has to be set after decoding. It carries what
  // the run needs to deliver its result, taken from this fetch and the resolver's Base.
  data->Run = runs::MakeRunFields(input, Base);

  // input.Auth is decoded twice, here for the shared token settings that hold the API secret and
  // further down as Auth for the API key stored beside them.
  auto profiles = ui::models::ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return fail(profiles.error());
  if (profiles->AuthTokenValue.empty()) return fail(util::Error("API Secret is required"));
  auth::models::AuthConfig auth = profiles->ToAuthConfig();

  auto config = ui::models::ExtractData<Config>(input.Connector);
  if (!config) return fail(config.error());
  if (auto st = config->Valid(); !st) return fail(st.error());

  auto key = ui::models::ExtractData<Auth>(input.Auth);
  if (!key) return fail(key.error());
  if (key->APIKey.empty()) return fail(util::Error("API Key is required"));

  // Both settings are optional in the input and are copied, so the key header is added to this
  // fetch's copy after any headers the user configured. The API secret is not added here, as it
  // reaches the client through auth.
  ui::models::ClientConfigInput client_config = input.ClientConfig.value_or(ui::models::ClientConfigInput{});
  client_config.Headers.push_back(ui::models::ConnectorHttpHeaderInput{.Key = "api-key", .Values = {key->APIKey}});
  ui::models::TransportConfigInput transport = input.TransportConfig.value_or(ui::models::TransportConfigInput{});
  auth::models::ClientOptions options = Client;
  // Set after the copy from Client, so the guard stays on whatever Client says. Loopback
  // destinations are allowed if either Client or Base allows them.
  options.guard_destinations = true;
  options.guard_allow_loopback = options.guard_allow_loopback || Base.AllowLoopbackDestinations;

  // The closure owns its data and does not capture this, because the work may run after this call
  // has returned and its input is gone. auth, config and data are moved from and must not be used
  // below this point.
  auto work = [auth = std::move(auth), config = std::move(*config), data = std::move(*data), client_config,
               transport, options](const ui::models::Context& run) mutable {
    if (client_config.SslSkipVerify)
      logctl::Warnf("Axonius connector run for file source %s does not verify the server's TLS certificate",
                    data.Run.EntityID);
    auto client = auth::models::NewHTTPClient(auth, config.AxoniusURL, client_config, transport, options);
    FetchInput(run, client, config, data);
  };
  return runs::StartFetch(Runs, input, InputLimit, std::move(work));
}

util::Result<ui::models::AppConnector> ConnectorAxonius(const ui::models::Context& /*ctx*/) {
  auto logo = GetAxoniusLogo();
  if (!logo) return util::Fail(util::Errorf("unable to fetch axonius logo: %w", logo.error()));

  // The shared form for token authentication is adapted in place: the header name and scheme are
  // fixed and hidden, so the user is asked for the secret and the key alone.
  auto auth = auth::sdui::BuildAuth({auth::models::authtypes::Token});
  for (auto& set : auth) {
    bool encrypt_key = false;
    for (auto& f : set.Fields) {
      if (f.FieldName == "authTokenHeader") {
        f.Hidden = true;
        f.DefaultValue = ui::models::NewUIDefaultValue("STRING", "api-secret");
      } else if (f.FieldName == "authToken") {
        f.Label = "API Secret";
        f.Description = "Enter the API secret from the Axonius server.";
        f.DefaultValue = ui::models::NewUIDefaultValue("STRING");
        f.Required = true;
        encrypt_key = f.Encrypt;
      } else if (f.FieldName == "authTokenScheme") {
        f.Hidden = true;
        f.DefaultValue = ui::models::NewUIDefaultValue("STRING", "");
      }
    }
    // Sets other than Token, such as the choice of the authentication kind, get no key field.
    if (set.Label != "Token") continue;
    ui::models::UIDynamicField key{.Type = ui::models::fieldtypes::Input,
                                   .Description = "Enter the API key from the Axonius server.",
                                   .Label = "API Key",
                                   .Encrypt = encrypt_key,
                                   .FieldName = "apiKey",
                                   .Required = true,
                                   .DefaultValue = ui::models::NewUIDefaultValue("STRING")};
    // Inserted after the loop because growing the vector invalidates the references the loop uses.
    // The key ends up first in the set.
    set.Fields.insert(set.Fields.begin(), std::move(key));
  }

  return runs::DescribeInputConnector(kConnectorText, *logo, "Axonius",
                                      {ui::models::tags::CVEEnrichment, ui::models::tags::HostEnrichment},
                                      ConfigSettings(), std::move(auth), {InputCapability()});
}

runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = std::string(kConnectorID);
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorAxonius";
  e.Description = ConnectorAxonius;
  e.FetchMethods["AxoniusFetchInput"] = runs::ResolverFetch(&Resolver::AxoniusFetchInput);
  e.Text = kConnectorText;
  return e;
}

}  // namespace tavrin::connectors::integrations::axonius::resolvers
