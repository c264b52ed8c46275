/*
 * Serves the CrowdStrike connector's fetch requests and builds its self-description. A fetch
 * decodes and checks its stored answers within the call, so a fault found there comes back at once
 * as a refusal. What passes goes through Queue, which settles credentials, settings and base URL
 * and hands the runner a closure that does the vendor work later. Input and intel fetches share
 * that path and differ in data type, time limit and the feature set on the answer. The description
 * and the registration entry are built apart from the runs.
 */
#include "connectors/integrations/crowdstrike/resolvers/resolvers.h"

#include <utility>

#include "connectors/auth/sdui/sdui.h"
#include "connectors/integrations/crowdstrike/crowdstrike.h"
#include "connectors/integrations/crowdstrike/intel.h"
#include "connectors/integrations/crowdstrike/models.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::crowdstrike::resolvers {

namespace {

// What both fetch methods share after their input record is decoded and
// checked: the client built from the stored answers in the run, which calls
// `body` with it.
template <class Data, class Body>
FetchAnswer Queue(const Resolver& r, const ui::models::AppConnectorInput& input, Data data,
                  ui::models::Clock::duration limit, Body body) {
  auto fail = [&](util::Error err) { return runs::RefuseFetch(input, std::move(err)); };
  auto profiles = ui::models::ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return fail(profiles.error());
  auto config = ui::models::ExtractData<Config>(input.Connector);
  if (!config) return fail(config.error());
  // Resolved before the run starts, so a host setting that cannot be used, such as a plain http
  // one, is refused in the answer instead of failing a run.
  auto base = EffectiveBaseURL(*config);
  if (!base) return fail(base.error());

  ui::models::ClientConfigInput client_config = input.ClientConfig.value_or(ui::models::ClientConfigInput{});
  ui::models::TransportConfigInput transport = input.TransportConfig.value_or(ui::models::TransportConfigInput{});
  auth::models::ClientOptions options = r.Client;
  // Set after the copy of r.Client, so the guard is on whatever Client holds. Loopback opens when
  // either Client or Base allows it.
  options.guard_destinations = true;
  options.guard_allow_loopback = options.guard_allow_loopback || r.Base.AllowLoopbackDestinations;

  // Captures by value and leaves out input and r, which are references that may be gone by the
  // time the run executes.
  auto work = [profiles = std::move(*profiles), config = std::move(*config), data = std::move(data), client_config,
               transport, options, base = *base, body](const ui::models::Context& run) mutable {
    if (client_config.SslSkipVerify)
      logctl::Warnf("CrowdStrike connector run for file source %s does not verify the API's TLS certificate",
                    data.Run.EntityID);
    auth::models::AuthConfig auth = profiles.ToAuthConfig();
    auto client = auth::models::NewHTTPClient(auth, base, client_config, transport, options);
    body(run, client, config, data);
  };
  return runs::StartFetch(r.Runs, input, limit, std::move(work));
}

}  // namespace

FetchAnswer Resolver::CrowdstrikeFetchInput(const ui::models::Context& /*ctx*/,
                                            const ui::models::AppConnectorInput& input) const {
  auto data = ui::models::ExtractData<InputData>(input.Data);
  if (!data) return runs::RefuseFetch(input, data.error());
  if (auto st = data->Check(); !st) return runs::RefuseFetch(input, st.error());
  // Filled after decoding, so that an entityID, feature or connectorID among the stored answers
  // cannot replace the input's own. It must also come before data is moved into Queue.
  data->Run = runs::MakeRunFields(input, Base);
  return Queue(*this, input, std::move(*data), InputLimit,
               [](const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                  const InputData& d) { FetchInput(run, client, config, d); });
}

FetchAnswer Resolver::CrowdstrikeFetchIntel(const ui::models::Context& /*ctx*/,
                                            const ui::models::AppConnectorInput& input) const {
  auto refuse = [&](util::Error err) {
    auto answer = runs::RefuseFetch(input, std::move(err));
    answer.Ack.Feature = ui::models::features::Intel;
    return answer;
  };
  auto data = ui::models::ExtractData<IntelData>(input.Data);
  if (!data) return refuse(data.error());
  if (auto st = data->Check(); !st) return refuse(st.error());
  // The entity names the store files in the persistent folder.
  if (auto st = CheckIntelEntity(input.EntityID); !st) return refuse(st.error());
  data->Run = runs::MakeRunFields(input, Base);
  // The limit reads the stores, which a run of this file source in progress
  // is writing; such a fetch is refused below without them.
  const bool running = Runs && Runs->Running(runs::RunKey(input.ConnectorID, input.EntityID));
  // An explicit IntelLimit wins. Otherwise a running fetch gets zero without touching the stores,
  // and only an idle file source has them read. A null Runs counts as not running. This has to be
  // worked out before the next statement moves data away.
  const ui::models::Clock::duration limit =
      IntelLimit ? *IntelLimit : running ? ui::models::Clock::duration::zero() : IntelTimeLimit(*data);
  FetchAnswer answer = Queue(*this, input, std::move(*data), limit,
                             [](const ui::models::Context& run, const ui::models::HttpClient& client,
                                const Config& config, const IntelData& d) { GetIntel(run, client, config, d); });
  // Covers both outcomes of Queue, an accepted run and a refusal over credentials or settings.
  answer.Ack.Feature = ui::models::features::Intel;
  return answer;
}

}  // namespace tavrin::connectors::integrations::crowdstrike::resolvers

namespace tavrin::connectors::integrations::crowdstrike::resolvers {

util::Result<ui::models::AppConnector> ConnectorCrowdStrike(const ui::models::Context& /*ctx*/) {
  auto logo = GetCrowdStrikeLogo();
  if (!logo) return util::Fail(util::Errorf("unable to fetch CrowdStrike logo: %w", logo.error()));

  auto auth = auth::sdui::BuildAuth({auth::models::authtypes::OAuth2});
  // Sets are picked by label here, before DescribeInputConnector, because the finished description
  // is expected to carry empty labels. Sets with another label pass through unchanged.
  for (auto& set : auth) {
    if (set.Label != "OAuth 2.0") continue;
    for (auto& f : set.Fields) {
      if (f.FieldName == "tokenURL") {
        // A path without a host: with the base path /cs the grant goes to /cs/oauth2/token. The
        // field is hidden, so this default is what the form supplies.
        f.DefaultValue = ui::models::NewUIDefaultValue("STRING", "/oauth2/token");
        f.Hidden = true;
      } else if (f.FieldName == "scopes" || f.FieldName == "grantTypes") {
        f.Hidden = true;
      } else if (f.FieldName == "clientID") {
        f.Label = "Client ID";
        f.Description = "Enter your CrowdStrike API client ID";
      } else if (f.FieldName == "clientSecret") {
        f.Label = "Secret";
        f.Description = "Enter your CrowdStrike API Secret";
      }
    }
  }

  // The order of the capabilities matters to the description test, which reads input at index 0
  // and intel at index 1.
  return runs::DescribeInputConnector(kConnectorText, *logo, "CrowdStrike",
                                      {ui::models::tags::CVEEnrichment, ui::models::tags::HostEnrichment},
                                      ConfigSettings(), std::move(auth), {InputCapability(), IntelCapability()});
}

runs::ConnectorEntry Entry() {
  runs::ConnectorEntry e;
  e.ID = std::string(kConnectorID);
  e.Folder = std::string(kFolder);
  e.DescribeName = "ConnectorCrowdStrike";
  e.Description = ConnectorCrowdStrike;
  // The description spells the intel method with a small first letter, crowdstrikeFetchIntel, so a
  // rename has to touch both spellings.
  e.FetchMethods["CrowdstrikeFetchInput"] = runs::ResolverFetch(&Resolver::CrowdstrikeFetchInput);
  e.FetchMethods["CrowdstrikeFetchIntel"] = runs::ResolverFetch(&Resolver::CrowdstrikeFetchIntel);
  e.Text = kConnectorText;
  return e;
}

}  // namespace tavrin::connectors::integrations::crowdstrike::resolvers
