/*
 * Builds connectors that download one file from a URL in the request and pass it to the run's data
 * processor. Describe and MakeEntry assemble the form and the registry entry. Fetch checks the
 * request first, then gives runs::StartFetch a closure holding copies of all it needs. That
 * closure builds the HTTP client and calls DownloadAndProcessFile, which ends either in an error
 * report or in a call to the processor.
 */
#include "connectors/integrations/filedownload/filedownload.h"

#include <utility>

#include "connectors/domain/download.h"
#include "connectors/ui/models/url.h"
#include "lib/logctl/logger.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::filedownload {

using namespace ui::models;

// A resource that is absent and one that is empty fail alike, with the caller's own message as the
// error.
util::Result<std::string> EmbeddedLogo(std::string_view path, std::string_view missing) {
  auto png = util::resources::Get(path);
  if (!png || png->empty()) return util::Fail(util::Error(std::string(missing)));
  return util::Base64Encode(*png);
}

// Makes a form with a single required URL field. The text is copied, so one CapabilityText can
// serve several features.
AppConnectorCapability URLCapability(const CapabilityText& text, AppConnectorFeature feature) {
  UIDynamicField field{
      .Type = fieldtypes::Input,
      .Description = text.FieldDescription,
      .Label = text.Label,
      .Placeholder = text.Placeholder,
      .FieldName = text.FieldName,
      .Required = true,
      .DefaultValue = NewUIDefaultValue("STRING"),
      .Validators = {UIURLValidator{.Message = text.ValidatorMessage,
                                    .Protocols = {"https", "http"},
                                    .TrailingSlash = false,
                                    .RequireTLD = true}},
  };
  return AppConnectorCapability{
      .Feature = std::move(feature),
      .Description = text.Description,
      .FieldSets = {UIDynamicFieldSet{.Columns = 1, .Fields = {std::move(field)}}},
      .Fetch = text.Fetch,
      .Validate = text.Validate,
  };
}

// Offers the same form twice, once per feature, so the Input and Intel capabilities differ only in
// their Feature value.
AppConnector Describe(const ConnectorText& text, std::string_view logo_base64, std::string_view logo_alt,
                      std::vector<UIDynamicFieldSet> auth, const CapabilityText& capability) {
  AppConnector c = runs::DescribeConnector(text, logo_base64, logo_alt);
  c.Auth = std::move(auth);
  c.Capabilities = {URLCapability(capability, features::Input), URLCapability(capability, features::Intel)};
  return c;
}

// Works in place and only on the headings of the sets; the fields inside keep their labels and
// descriptions.
void DropHeadings(std::vector<UIDynamicFieldSet>& sets) {
  for (auto& set : sets) {
    set.Label.clear();
    set.Description.reset();
  }
}

// The entry's ID is the text's Version, and its only fetch method is stored under fetch_name. The
// string views are copied, so the entry does not depend on the caller's buffers.
runs::ConnectorEntry MakeEntry(const ConnectorText& text, std::string_view folder, std::string_view describe_name,
                               runs::ConnectorEntry::Describe describe, std::string_view fetch_name,
                               runs::ConnectorEntry::Fetch fetch) {
  runs::ConnectorEntry e;
  e.ID = text.Version;
  e.Folder = std::string(folder);
  e.DescribeName = std::string(describe_name);
  e.Description = std::move(describe);
  e.FetchMethods[std::string(fetch_name)] = std::move(fetch);
  e.Text = text;
  return e;
}

namespace {

// Whether the answers give the client something to send on every request.
bool SendsCredentials(const auth::models::AuthConfig& auth) {
  // Exact, upper-case names are compared and any other type counts as sending nothing, so a new
  // credential type must be added here to get the plain http warning.
  const std::string& type = auth.Type.String();
  return type == "BASIC" || type == "TOKEN" || type == "OAUTH2" || type == "KEY_PAIR";
}

// The warnings of one run: TLS checks off, credentials over plain http.
void WarnAboutTheRun(const Connector& connector, const auth::models::AuthConfig& auth, const ClientConfigInput& client,
                     const std::string& url) {
  // Both checks only log; neither stops the run. A URL that does not parse is passed over here
  // without a warning.
  if (client.SslSkipVerify) logctl::Warnf("TLS certificate checks are off for connector %s", connector.Name);
  auto parsed = ParseURL(url);
  if (parsed && parsed->scheme == "http" && SendsCredentials(auth))
    logctl::Warnf("credentials sent over plain http to %s", parsed->host);
}

}  // namespace

// Input data, credentials and URL are checked in that order, and the first failure is answered at
// once without starting a run. The URL is read through url_from, so each connector decides where
// in the data it sits.
runs::FetchAnswer Fetch(const Resolver& resolver, const Connector& connector, const AppConnectorInput& input,
                        const URLFromData& url_from) {
  // Both answers echo the input's feature (INPUT or INTEL).
  auto fail = [&](util::Error err) {
    runs::FetchAnswer answer = runs::RefuseFetch(input, std::move(err));
    answer.Ack.Feature = input.Feature;
    return answer;
  };

  // Whatever Run held after parsing is replaced by fields built from the whole input and the
  // resolver's base.
  auto order = ExtractData<InputData>(input.Data);
  if (!order) return fail(order.error());
  order->Run = runs::MakeRunFields(input, resolver.Base);

  auto profiles = ExtractData<auth::models::AuthProfiles>(input.Auth);
  if (!profiles) return fail(profiles.error());

  auto url = url_from(input.Data);
  if (!url) return fail(url.error());

  // Works on a copy, so the changes hold for this run alone. The destination guard is switched on
  // whatever the resolver set, while loopback is allowed if either of the two settings allows it.
  auth::models::ClientOptions options = resolver.Client;
  options.guard_destinations = true;
  options.guard_allow_loopback = options.guard_allow_loopback || resolver.Base.AllowLoopbackDestinations;
  // Captures by value because the parameters are references that need not outlive this call. The
  // URL and the run fields are moved in, so neither may be used after this point; an absent client
  // or transport config becomes a default one.
  auto work = [connector, auth = profiles->ToAuthConfig(), url = std::move(*url),
               client_config = input.ClientConfig.value_or(ClientConfigInput{}),
               transport = input.TransportConfig.value_or(TransportConfigInput{}), options,
               run_fields = std::move(order->Run)](const Context& run) mutable {
    WarnAboutTheRun(connector, auth, client_config, url);
    // An empty base URL: an OAuth2 token URL is used as the answers give it.
    HttpClient client = auth::models::NewHTTPClient(auth, "", client_config, transport, options);
    DownloadAndProcessFile(run, client, connector, url, run_fields);
  };
  runs::FetchAnswer answer = runs::StartFetch(resolver.Runs, input, resolver.Limit, std::move(work));
  answer.Ack.Feature = input.Feature;
  return answer;
}

namespace {

// The file, downloaded, synced and closed, or why not; on failure the file
// is gone.
util::Result<AppConnectorOutput> Download(const Context& run, const HttpClient& client, const Connector& connector,
                                          const std::string& url, const runs::RunFields& order) {
  // The sink is created before the URL is converted, and each early return below leaves without
  // calling Keep.
  auto sink = domain::FileSink::Create(order.TmpPath, connector.FilePattern);
  if (!sink) return util::Fail(util::Errorf("unable to create tmp file: %w", sink.error()));
  std::string target = url;
  // An optional step that rewrites the URL into the one to download. It runs inside the run, so
  // its failure is reported as a failed run, not as a refused request.
  if (connector.Convert) {
    auto converted = connector.Convert(url);
    if (!converted) return util::Fail(converted.error());
    target = std::move(*converted);
  }
  if (auto st = domain::DownloadFileTo(run, client, target, **sink); !st) return util::Fail(st.error());
  // Filled in before Keep but returned only once Keep succeeds, so the processor is not given a
  // file that could not be kept.
  AppConnectorOutput out{
      .EntityID = order.EntityID, .Feature = order.Feature, .Sha256 = (*sink)->Sha256(), .Filepath = (*sink)->Path()};
  if (auto st = (*sink)->Keep(); !st) return util::Fail(st.error());
  return out;
}

}  // namespace

// Ends in exactly one of two ways: HandOverError on failure, or the processor on success. Process
// is called outside the try block, so a fault thrown there is not turned into a second report for
// the same run.
void DownloadAndProcessFile(const Context& run, const HttpClient& client, const Connector& connector,
                            const std::string& url, const runs::RunFields& order) {
  // A starting value only, replaced by Download's result or by the handler's error.
  util::Result<AppConnectorOutput> out = util::Fail("download not started");
  // A fault is one more failure of this run: it still reports once.
  try {
    out = Download(run, client, connector, url, order);
  } catch (const std::exception& e) {
    out = util::Fail(util::Sprintf("unexpected fault: %s", e.what()));
  }
  if (!out) {
    // The file is closed and removed by now.
    logctl::Errorf("error encountered during %s fetch %s: %v", connector.Name, util::ToLower(order.Feature.String()),
                   out.error());
    // Leaving here keeps the code below from reading an output that does not exist.
    return runs::HandOverError(order, out.error());
  }
  // From here on the file is the processor's; what it answers is its own
  // business.
  if (order.DataProcessor) (void)order.DataProcessor->Process(*out);
}

}  // namespace tavrin::connectors::integrations::filedownload
