/*
 * Offers the Microsoft Defender connector to the rest of the program: its registry entry, the
 * description its form is built from, and the method that starts a fetch. Entry ties these
 * together and lets the site's configuration replace the login endpoint. A fetch decodes and
 * checks all stored answers first, then builds the OAuth settings, and only then passes the work
 * to runs::StartFetch; FetchInput does the reading inside that work. The form hides the settings
 * that the resolver fixes or fills in itself.
 */
#include "connectors/integrations/ms-defender/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/domain/helpers.h"
#include "connectors/domain/sdui.h"
#include "connectors/integrations/ms-defender/msdefender.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::msdefender::resolvers {

FetchAnswer Resolver::MsdefenderFetchInput(const ui::models::Context& /*ctx*/,
                                           const ui::models::AppConnectorInput& input) const {
  // Every refusal before the start takes this one way out, so no work is queued for answers that
  // fail a check.
  auto fail = [&](util::Error err) { return runs::RefuseFetch(input, std::move(err)); };

  auto data = ui::models::ExtractData<InputData>(input.Data);
  if (!data) return fail(data.error());
  if (auto st = data->Check(); !st) return fail(st.error());
  // Must follow the decoding, which does not fill Run; FetchInput reports its result through these
  // fields.
  data->Run = runs::MakeRunFields(input, Base);

  auto profiles = ui::models::ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return fail(profiles.error());
  auto config = ui::models::ExtractData<Config>(input.Connector);
  if (!config) return fail(config.error());
  if (auto st = config->Valid(); !st) return fail(st.error());
  // From here on BaseURL is the address in use, so the check below covers a chosen region and a
  // custom one alike.
  if (config->EnableCustomRegion) config->BaseURL = config->CustomBaseURL;
  // The bearer token goes on every API request.
  if (auto origin = domain::HTTPSOrigin(config->BaseURL, "the Microsoft Defender API URL"); !origin)
    return fail(origin.error());
  // The client secret goes to this endpoint, which FromSite may have replaced, so it is checked as
  // well.
  if (auto login = domain::HTTPSOrigin(LoginBase, "the Microsoft login endpoint"); !login) return fail(login.error());

  // Client credentials at the login endpoint of the tenant; the token path
  // is fixed, so no answer can send the secret elsewhere.
  auth::models::AuthConfig auth = profiles->ToAuthConfig();
  // Type and token path are overwritten whatever the stored profile says; stored scopes are kept
  // if there are any.
  auth.Type = auth::models::authtypes::OAuth2;
  auth.OAuth2.TokenURL = std::string(kTokenPath);
  if (auth.OAuth2.Scopes.empty()) auth.OAuth2.Scopes = {Scope};
  // The base may or may not end with a slash; either way exactly one is put before the tenant. No
  // slash follows the tenant, as kTokenPath brings its own. Valid has already held the tenant to a
  // GUID or a domain name, so it cannot add path parts.
  const std::string token_base = LoginBase + (LoginBase.ends_with('/') ? "" : "/") + config->TenantID;

  ui::models::ClientConfigInput client_config = input.ClientConfig.value_or(ui::models::ClientConfigInput{});
  ui::models::TransportConfigInput transport = input.TransportConfig.value_or(ui::models::TransportConfigInput{});
  auth::models::ClientOptions options = Client;
  options.guard_destinations = true;
  // Loopback is allowed if either the client options or the server's settings allow it.
  options.guard_allow_loopback = options.guard_allow_loopback || Base.AllowLoopbackDestinations;

  // The work owns all it uses, so it does not depend on this call's locals or on input. config and
  // data are moved out here and must not be read afterwards.
  auto work = [auth = std::move(auth), config = std::move(*config), data = std::move(*data), client_config, transport,
               options, token_base](const ui::models::Context& run) mutable {
    if (client_config.SslSkipVerify)
      logctl::Warnf("Microsoft Defender connector run for file source %s does not verify the API's TLS certificate",
                    data.Run.EntityID);
    // One client per run: its token cache gives one grant per run.
    auto client = auth::models::NewHTTPClient(auth, token_base, client_config, transport, options);
    FetchInput(run, client, config, data);
  };
  return runs::StartFetch(Runs, input, InputLimit, std::move(work));
}

util::Result<ui::models::AppConnector> ConnectorMSDefender(const ui::models::Context& /*ctx*/) {
  auto logo = GetMSDefenderLogo();
  if (!logo) return util::Fail(util::Errorf("unable to fetch Microsoft Defender logo: %w", logo.error()));

  // Starts from the shared OAuth form and adapts it by field name; a field that is not named below
  // keeps its shared texts.
  auto auth = auth::sdui::BuildAuth({auth::models::authtypes::OAuth2});
  for (auto& set : auth) {
    if (set.Label != "OAuth 2.0") continue;
    for (auto& f : set.Fields) {
      if (f.FieldName == "tokenURL") {
        // Hidden and prefilled, since the resolver sets this same path on every fetch.
        f.DefaultValue = ui::models::NewUIDefaultValue("STRING", std::string(kTokenPath));
        f.Hidden = true;
      } else if (f.FieldName == "scopes") {
        // The default is a list written as JSON text, here with a single scope.
        f.DefaultValue = ui::models::NewUIDefaultValue("ARRAY_STRING", domain::JSONList({std::string(kDefaultScope)}));
        f.Hidden = true;
      } else if (f.FieldName == "grantTypes") {
        f.Hidden = true;
      } else if (f.FieldName == "clientID") {
        f.Label = "Client ID";
        f.Description = "Enter your Microsoft Defender API client ID";
      } else if (f.FieldName == "clientSecret") {
        f.Label = "Secret";
        f.Description = "Enter your Microsoft Defender API Secret";
      }
    }
  }
  return runs::DescribeInputConnector(Text, *logo, "Microsoft Defender",
                                      {ui::models::tags::CVEEnrichment, ui::models::tags::HostEnrichment},
                                      ConfigSettings(), std::move(auth), {InputCapability()});
}

namespace {

// The site's login endpoint (the server configuration's), when it names one.
void FromSite(Resolver& r) {
  // An empty setting keeps the resolver's own default. The value is not checked here but at each
  // fetch.
  if (!r.Base.Addresses.DefenderLoginURL.empty()) r.LoginBase = r.Base.Addresses.DefenderLoginURL;
}

}  // namespace

runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = std::string(kConnectorID);
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorMSDefender";
  e.Description = ConnectorMSDefender;
  // FromSite is handed over with the method so that the site's endpoint can be set on the
  // resolver.
  e.FetchMethods["MsdefenderFetchInput"] = runs::ResolverFetch(&Resolver::MsdefenderFetchInput, FromSite);
  e.Text = Text;
  // Stored, not called: whoever runs the entry's checks gets the status.
  e.Checks = CheckRegions;
  return e;
}

}  // namespace tavrin::connectors::integrations::msdefender::resolvers
