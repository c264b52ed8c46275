/*
 * Supplies the Generic HTTP connector's values to the shared download helpers, which build its
 * logo and form, and checks the decoded configuration before a run is accepted.
 */
#include "connectors/integrations/generic-http/models.h"

namespace tavrin::connectors::integrations::generic_http {

const ui::models::ConnectorText Text{
    .Name = "Generic HTTP",
    .Description = "This connector allows you to fetch data from any HTTP endpoint.",
    .DocURL = "https://docs.vantrel.example/connectors/generic-http",
    .Version = "GenericHTTP-v1",
};

// The form's answer arrives under FieldName, so it must match the key in Config::JSONFields;
// otherwise FileURL would stay empty and Valid would refuse it.
const filedownload::CapabilityText CapabilityTexts{
    .Description = "Download a file from the specified URL.",
    .FieldName = "fileUrl",
    .Label = "File URL",
    .FieldDescription = "Provide the file URL to download.",
    .Placeholder = "https://files.example.com/feeds/indicators.txt",
    .ValidatorMessage = "Enter a valid URL",
    .Fetch = "genericHttpFetch",
    .Validate = "genericHttpValidate",
};

util::Result<std::string> GetGenericHttpLogo(std::string_view path) {
  return filedownload::EmbeddedLogo(path, "logo for Generic HTTP not embedded");
}

ui::models::AppConnectorCapability GenericHttpCapability(ui::models::AppConnectorFeature feature) {
  return filedownload::URLCapability(CapabilityTexts, std::move(feature));
}

util::Status Config::Valid() const {
  // Only emptiness is refused here; three spaces pass and fail later, in the run.
  if (FileURL.empty()) return util::Fail("a file URL is required");
  return util::Ok();
}

}  // namespace tavrin::connectors::integrations::generic_http
