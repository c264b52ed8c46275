/*
 * Describes the connector and starts its fetches. Both fetch methods lead to Fetch, which decodes
 * and checks the configuration, the capability's data and the credentials in that order, then
 * gives StartFetch a closure and returns its acknowledgement. A refusal therefore comes back in
 * the answer itself, while a failure during the download reaches the output processor from
 * FetchContent. Entry ties description, fetch methods and text check together for the registry,
 * with FromSite setting the endpoints on the resolver.
 */
#include "connectors/integrations/vantrel/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/vantrel/fetch.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::vantrel::resolvers {

using namespace ui::models;

namespace {

// The hidden fields carry fixed answers, TOKEN, Authorization and Bearer, so the user sees just
// the notice and the token field. Fetch fills in the same header and scheme when they arrive
// empty, so the two places have to agree. The token is the one field marked for encryption and has
// no default value.
std::vector<UIDynamicFieldSet> AuthForm() {
  UIDynamicFieldSet set{.Columns = 1, .Label = ""};
  set.Fields = {
      UIDynamicField{.Type = fieldtypes::Input,
                     .Description = "Token based authentication",
                     .Label = "Authentication",
                     .FieldName = "type",
                     .Required = true,
                     .Disabled = true,
                     .Hidden = true,
                     .DefaultValue = NewUIDefaultValue("STRING", "TOKEN")},
      UIDynamicField{.Type = fieldtypes::Alert,
                     .DefaultValue =
                         NewUIDefaultValue("STRING", "Enter your token if you've purchased Vantrel services (optional)")},
      UIDynamicField{.Type = fieldtypes::Input,
                     .Label = "Token Header",
                     .FieldName = "authTokenHeader",
                     .Required = true,
                     .Hidden = true,
                     .DefaultValue = NewUIDefaultValue("STRING", "Authorization")},
      UIDynamicField{.Type = fieldtypes::Input,
                     .Label = "Token Scheme",
                     .FieldName = "authTokenScheme",
                     .Hidden = true,
                     .DefaultValue = NewUIDefaultValue("STRING", "Bearer")},
      UIDynamicField{.Type = fieldtypes::Password,
                     .Label = "Token",
                     .Encrypt = true,
                     .FieldName = "authToken",
                     .DefaultValue = NewUIDefaultValue("STRING")},
  };
  return {std::move(set)};
}

}  // namespace

// Takes the logo as a Result so that its failure becomes the description's failure, with the
// logo's own message kept after the prefix.
util::Result<AppConnector> DescribeWithLogo(util::Result<std::string> logo) {
  if (!logo) return util::Fail(util::Errorf("unable to fetch Vantrel logo: %w", logo.error()));
  AppConnector c = runs::DescribeConnector(models::Text, *logo, "Vantrel");
  c.Tags = {tags::AssetClassification, tags::HostEnrichment};
  c.Config = models::ConfigForm();
  c.Auth = AuthForm();
  c.Capabilities = {models::CapabilityForm(models::AssetClassification), models::CapabilityForm(models::Intel)};
  return c;
}

util::Result<AppConnector> ConnectorVantrel(const Context& /*ctx*/) { return DescribeWithLogo(models::GetVantrelLogo()); }

runs::FetchAnswer Resolver::VantrelFetchIntel(const Context& /*ctx*/, const AppConnectorInput& input) const {
  return Fetch(models::Intel, input);
}

runs::FetchAnswer Resolver::VantrelFetchAssetClassification(const Context& /*ctx*/,
                                                            const AppConnectorInput& input) const {
  return Fetch(models::AssetClassification, input);
}

runs::FetchAnswer Resolver::Fetch(const models::Capability& cap, const AppConnectorInput& input) const {
  // Each refusal goes through here because the acknowledgement has to name the capability that was
  // called. The input's own Feature may be a different one.
  auto fail = [&](util::Error err) {
    runs::FetchAnswer a = runs::RefuseFetch(input, std::move(err));
    a.Ack.Feature = cap.Feature;
    return a;
  };
  // Valid runs right after decoding, since QVSServerURL further down would accept any string.
  auto config = ExtractData<models::Config>(input.Connector);
  if (!config) return fail(util::Errorf("failed to extract connector config: %w", config.error()));
  if (auto st = config->Valid(); !st) return fail(util::Errorf("invalid connector config: %w", st.error()));
  auto data = ExtractData<models::CapabilityData>(input.Data);
  if (!data) return fail(util::Errorf("failed to extract SDUI data: %w", data.error()));
  const auto limit = models::TimeLimit(cap, data->DownloadTimeoutMinutes);
  runs::RunFields order = runs::MakeRunFields(input, Base);
  // Replaces whatever feature the input brought, so that outputs and errors of the run carry the
  // capability's.
  order.Feature = cap.Feature;
  auto profiles = ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return fail(util::Errorf("failed to extract auth profiles: %w", profiles.error()));
  // The token has no fallback, unlike header and scheme below, so an empty one is refused before
  // any run is started.
  if (profiles->AuthTokenValue.empty()) return fail(util::Error("QVS authentication token is required"));
  if (profiles->AuthTokenHeader.empty()) profiles->AuthTokenHeader = "Authorization";
  if (profiles->AuthTokenScheme.empty()) profiles->AuthTokenScheme = "Bearer";
  profiles->Type = auth::models::authtypes::Token;

  ClientConfigInput client_config = input.ClientConfig.value_or(ClientConfigInput{});
  TransportConfigInput transport = input.TransportConfig.value_or(TransportConfigInput{});
  auth::models::ClientOptions options = Client;
  options.guard_destinations = true;
  options.guard_allow_loopback = options.guard_allow_loopback || Base.AllowLoopbackDestinations;
  const std::string server = config->QVSServerURL(Endpoints);

  // The run may outlast this call, so everything is captured by value except cap. That reference
  // is sound because both callers pass a constant that lives for the whole program; a local
  // Capability must not be passed in.
  auto work = [auth = profiles->ToAuthConfig(), client_config, transport, options, server, order,
               &cap](const Context& run) mutable {
    if (client_config.SslSkipVerify)
      logctl::Warnf("Vantrel connector run for file source %s does not verify the server's TLS certificate",
                    order.EntityID);
    auto client = auth::models::NewHTTPClient(auth, "", client_config, transport, options);
    FetchContent(run, client, server, cap, order);
  };
  runs::FetchAnswer a = runs::StartFetch(Runs, input, limit, std::move(work));
  // StartFetch is given the input but not the capability, so the feature is set once more on its
  // answer.
  a.Ack.Feature = cap.Feature;
  return a;
}

namespace {

// The site's endpoints (the server configuration's), where it names them.
void FromSite(Resolver& r) {
  // An empty address leaves the built-in endpoint in place, and the two are handled separately: a
  // site may name just one.
  if (!r.Base.Addresses.QVSCloudURL.empty()) r.Endpoints.Cloud = r.Base.Addresses.QVSCloudURL;
  if (!r.Base.Addresses.QVSGovCloudURL.empty()) r.Endpoints.GovCloud = r.Base.Addresses.QVSGovCloudURL;
}

}  // namespace

// The keys of FetchMethods begin with a capital letter, while the FetchName in the forms begins
// with a small one. FromSite goes with both methods; a method registered without it would keep the
// built-in endpoints.
runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = models::Text.Version;
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorVantrel";
  e.Description = ConnectorVantrel;
  e.FetchMethods["VantrelFetchIntel"] = runs::ResolverFetch(&Resolver::VantrelFetchIntel, FromSite);
  e.FetchMethods["VantrelFetchAssetClassification"] =
      runs::ResolverFetch(&Resolver::VantrelFetchAssetClassification, FromSite);
  e.Text = models::Text;
  e.Checks = models::CheckTexts;
  return e;
}

}  // namespace tavrin::connectors::integrations::vantrel::resolvers
