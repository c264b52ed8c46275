// What the Tenable connector shows and reads: its texts and logo, its
// configuration form and input capability, the configuration and input
// records, and the product dispatch shared by the resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runs/runs.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::tenable {

extern const ui::models::ConnectorText Text;

inline constexpr std::string_view ProductTenableSC = "tenablesc";
inline constexpr std::string_view ProductTenableVM = "tenablevm";

inline constexpr std::string_view HostFieldsKeyVM = "hostFieldsVM";
inline constexpr std::string_view CVEFieldsKeyVM = "cveFieldsVM";
inline constexpr std::string_view HostFieldsKeySC = "hostFieldsSC";
inline constexpr std::string_view CVEFieldsKeySC = "cveFieldsSC";

// The smallest Security Center answer limit a run uses, in MB.
inline constexpr int64_t kMinResponseSizeLimitSC = 20;

// The five texts the start-up check requires a label and a description on,
// in the order they are checked.
extern const ui::models::ConnectorFieldSetText EnrichmentTypeFSText, HostEnrichmentTypeFSText,
    CVEEnrichmentTypeFSText;
extern const ui::models::ConnectorFieldText SeverityFTextVM, InitialSyncDaysFTextVM;
// "invalid text %v: %v" at the first text that fails.
util::Status CheckTexts();

// The embedded PNG in standard Base64, or "Tenable logo not embedded".
util::Result<std::string> GetTenableLogo();

std::vector<ui::models::UIDynamicFieldSet> ConfigSettings();
ui::models::AppConnectorCapability InputCapability();

struct Config {
  static constexpr std::string_view kJSONName = "models.Config";
  std::string BaseURL;

  // "baseURL is required" when empty; an address that is not https with a
  // host is refused too, as every request carries the key pair.
  util::Status Valid() const;

  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("baseURL", &Config::BaseURL)); }
};

struct InputData {
  static constexpr std::string_view kJSONName = "models.InputData";
  std::string EnrichmentType;
  int64_t ContextTimeoutMinutes = 0;
  std::string Product;
  std::vector<std::string> CVEEnrichmentFieldsVM;
  std::vector<std::string> SeverityVM;
  int64_t InitialSyncDaysVM = 0;
  int64_t RemoveAfterDaysVM = 0;
  std::vector<std::string> HostEnrichmentFieldsVM;
  int64_t SinceTimestampVM = 0;
  std::vector<std::string> CVEEnrichmentFieldsSC;
  std::vector<std::string> SeveritySC;
  std::vector<std::string> PluginSC;
  std::vector<std::string> HostEnrichmentFieldsSC;
  int64_t APIResponseSizeLimitSC = 0;
  // Not decoded: filled from the fetch's input and the resolver.
  runs::RunFields Run;
  runs::BuildInfo Build;
  // The waits between a run's own retries (tests replace it); false when
  // the run's context ended during the wait.
  ui::models::RetryRoundTripper::Sleeper Sleep;

  // Waits `d` through Sleep (the context's own wait when none is set);
  // false when the context ended first.
  bool Wait(const ui::models::Context& ctx, ui::models::Clock::duration d) const;

  // Raises the Security Center answer limit to its floor; no upper bound.
  void Validate();
  std::string TenableUserAgent() const;
  // The run's time limit: ContextTimeoutMinutes within 1..120, else 10.
  std::chrono::minutes TimeLimit() const;
  // Every option answer must be one of its field's options.
  util::Status Check() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using I = InputData;
    return vxjson::Fields(
        Field("type", &I::EnrichmentType), Field("contextTimeoutMinutes", &I::ContextTimeoutMinutes),
        Field("product", &I::Product), Field("cveFieldsVM", &I::CVEEnrichmentFieldsVM),
        Field("severityVM", &I::SeverityVM), Field("initialSyncDaysVM", &I::InitialSyncDaysVM),
        Field("removeAfterDaysVM", &I::RemoveAfterDaysVM), Field("hostFieldsVM", &I::HostEnrichmentFieldsVM),
        Field("sinceTimestampVM", &I::SinceTimestampVM), Field("cveFieldsSC", &I::CVEEnrichmentFieldsSC),
        Field("severitySC", &I::SeveritySC), Field("pluginSC", &I::PluginSC),
        Field("hostFieldsSC", &I::HostEnrichmentFieldsSC),
        Field("apiResponseSizeLimitSC", &I::APIResponseSizeLimitSC));
  }
};

}  // namespace tavrin::connectors::integrations::tenable
