/*
 * Connects UniFi to the connector framework: Entry registers the description, the fetch method and
 * the start-up text checks. A fetch first decodes and checks all its stored answers and is refused
 * at the first fault; what passes is packed into one work function for StartFetch, which builds
 * the HTTP client and calls FetchInput.
 */
#include "connectors/integrations/unifi/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/unifi/models.h"
#include "connectors/integrations/unifi/unifi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::unifi::resolvers {

const ui::models::ConnectorCapabilityText InputText{
    .Description =
        "Populates hosts file from information gathered for devices (such as switches, access points) and all "
        "connected clients, including physical devices (computers, smartphones) and VPN connections."};

util::Status CheckTexts() {
  // The qualifier is needed: a plain CheckTexts() would name this very function and recurse
  // without end.
  if (auto st = unifi::CheckTexts(); !st) return st;
  if (auto st = Text.IsValid(); !st)
    return util::Fail(util::Errorf(
        "invalid text %v: %v", util::Sprintf("{%s %s %s %s}", Text.Name, Text.Description, Text.DocURL, Text.Version),
        st.error()));
  if (auto st = InputText.IsValid(); !st)
    return util::Fail(util::Errorf("invalid text %v: %v", util::Sprintf("{%s}", InputText.Description), st.error()));
  return util::Ok();
}

FetchAnswer Resolver::UnifiFetchInput(const ui::models::Context& /*ctx*/,
                                      const ui::models::AppConnectorInput& input) const {
  // Every early return below goes through here, so a refused order starts no run.
  auto fail = [&](util::Error err) { return runs::RefuseFetch(input, std::move(err)); };

  auto data = ui::models::ExtractData<InputData>(input.Data);
  if (!data) return fail(data.error());
  // Stored site IDs are checked before anything is asked of the vendor.
  if (auto st = data->Check(); !st) return fail(st.error());
  data->Run = runs::MakeRunFields(input, Base);

  auto profiles = ui::models::ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return fail(profiles.error());
  auto config = ui::models::ExtractData<Config>(input.Connector);
  if (!config) return fail(config.error());
  // Must come before the work function is built, since BaseURL uses the host name unchecked.
  if (auto st = config->Valid(); !st) return fail(st.error());

  // value_or yields a copy, so the added Accept header does not alter the caller's input.
  ui::models::ClientConfigInput client_config = input.ClientConfig.value_or(ui::models::ClientConfigInput{});
  client_config.Headers.push_back(ui::models::ConnectorHttpHeaderInput{.Key = "Accept", .Values = {"application/json"}});
  ui::models::TransportConfigInput transport = input.TransportConfig.value_or(ui::models::TransportConfigInput{});
  // The destination guard is switched on whatever Client holds, as the address comes from a form.
  // Loopback is allowed when either Client or Base allows it.
  auth::models::ClientOptions options = Client;
  options.guard_destinations = true;
  options.guard_allow_loopback = options.guard_allow_loopback || Base.AllowLoopbackDestinations;

  // The closure owns all it uses and does not capture `this`, so it does not depend on this call's
  // locals. It moves `data` on to FetchInput, hence "mutable", and can therefore do its work just
  // once.
  auto work = [auth = profiles->ToAuthConfig(), config = std::move(*config), data = std::move(*data), client_config,
               transport, options](const ui::models::Context& run) mutable {
    if (client_config.SslSkipVerify)
      logctl::Warnf("UniFi connector run for file source %s does not verify the server's TLS certificate",
                    data.Run.EntityID);
    auto client = auth::models::NewHTTPClient(auth, config.BaseURL(), client_config, transport, options);
    FetchInput(run, client, config, std::move(data));
  };
  return runs::StartFetch(Runs, input, InputLimit, std::move(work));
}

util::Result<ui::models::AppConnector> ConnectorUnifi(const ui::models::Context& /*ctx*/) {
  auto auth = auth::sdui::BuildAuth({auth::models::authtypes::Token});
  for (auto& set : auth) {
    // Sets and fields are found by their names in the shared form. If those change there, nothing
    // fails here: the form just keeps its general wording.
    if (set.Label != "Token") continue;
    for (auto& f : set.Fields) {
      if (f.FieldName == "authToken") {
        f.Label = "API Key";
        f.Description = "Enter your Unifi API key";
      } else if (f.FieldName == "authTokenHeader") {
        // Hidden from the operator, but the default still names the header that carries the key.
        f.DefaultValue = ui::models::NewUIDefaultValue("STRING", "X-API-KEY");
        f.Hidden = true;
      } else if (f.FieldName == "authTokenScheme") {
        // No scheme word: the key is sent alone.
        f.Hidden = true;
      }
    }
  }
  auto logo = GetUnifiLogo();
  if (!logo) return util::Fail(util::Errorf("unable to fetch unifi logo: %w", logo.error()));

  return runs::DescribeInputConnector(Text, *logo, "Unifi", {ui::models::tags::HostEnrichment}, ConfigSettings(),
                                      std::move(auth), {InputCapability()});
}

// Description and Checks are stored as functions, not called here, so a missing logo shows up when
// the description is requested.
runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = std::string(kConnectorID);
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorUnifi";
  e.Description = ConnectorUnifi;
  e.FetchMethods["UnifiFetchInput"] = runs::ResolverFetch(&Resolver::UnifiFetchInput);
  e.Text = Text;
  e.Checks = CheckTexts;
  return e;
}

}  // namespace tavrin::connectors::integrations::unifi::resolvers
