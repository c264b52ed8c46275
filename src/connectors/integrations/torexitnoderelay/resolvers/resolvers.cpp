#include "connectors/integrations/torexitnoderelay/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"

namespace tavrin::connectors::integrations::torexitnoderelay::resolvers {

using namespace ui::models;

AppConnector DescribeWithLogo(std::string logo_base64) {
  AppConnector c = runs::DescribeConnector(Text, logo_base64, kLogoAlt);
  c.Auth = auth::sdui::BuildAuth({auth::models::authtypes::NoAuth});
  // BuildAuth hides a selector of one kind; the form shows it, disabled.
  if (!c.Auth.empty() && !c.Auth[0].Fields.empty()) c.Auth[0].Fields[0].Hidden = false;
  c.Capabilities = {TorCapability()};
  return c;
}

util::Result<AppConnector> ConnectorTorExitNodeRelay(const Context& /*ctx*/) {
  return DescribeWithLogo(GetTorExitNodeRelayLogo());
}

runs::FetchAnswer Resolver::TorexitnoderelayFetchInput(const Context& /*ctx*/, const AppConnectorInput& input) const {
  auto order = ExtractData<InputData>(input.Data);
  if (!order) {
    runs::FetchAnswer answer = runs::RefuseFetch(input, order.error());
    answer.Ack.Feature = features::Intel;
    return answer;
  }
  order->Run = runs::MakeRunFields(input, Base);
  auth::models::ClientOptions options = Client;
  options.guard_destinations = true;
  options.guard_allow_loopback = options.guard_allow_loopback || Base.AllowLoopbackDestinations;
  // The way out is the site's: the transport settings (time limits, proxy,
  // the CA file of a site's own copy of the list) apply.
  auto work = [order = std::move(*order), url = ListURL, options,
               transport = input.TransportConfig.value_or(TransportConfigInput{})](const Context& run) {
    // The list needs no account: no authentication, no retries, no extra
    // headers, certificate checks on.
    auth::models::AuthConfig none;
    none.Type = auth::models::authtypes::NoAuth;
    HttpClient client = auth::models::NewHTTPClient(none, "", ClientConfigInput{}, transport, options);
    FetchInput(run, client, url, order);
  };
  runs::FetchAnswer answer = runs::StartFetch(Runs, input, Limit, std::move(work));
  answer.Ack.Feature = features::Intel;
  return answer;
}

namespace {

// The site's copy of the list (the server configuration's), when it names one.
void FromSite(Resolver& r) {
  if (!r.Base.Addresses.TorExitListURL.empty()) r.ListURL = r.Base.Addresses.TorExitListURL;
}

}  // namespace

runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = Text.Version;
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorTorExitNodeRelay";
  e.Description = ConnectorTorExitNodeRelay;
  e.FetchMethods["TorexitnoderelayFetchInput"] = runs::ResolverFetch(&Resolver::TorexitnoderelayFetchInput, FromSite);
  e.Text = Text;
  return e;
}

}  // namespace tavrin::connectors::integrations::torexitnoderelay::resolvers
