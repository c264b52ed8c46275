#include <array>

#include "fuzz/targets.h"

namespace tavrin::fuzz {

namespace {
constexpr std::array kTargets{
    Target{"json_parse", FuzzJSONParse},
    Target{"json_record", FuzzJSONRecord},
    Target{"json_schema", FuzzJSONSchema},
    Target{"ini", FuzzINI},
    Target{"duration", FuzzDuration},
    Target{"timestamp", FuzzTimestamp},
    Target{"version", FuzzVersion},
    Target{"rrule", FuzzRRule},
    Target{"query", FuzzQuery},
    Target{"jinja", FuzzJinja},
    Target{"graphql", FuzzGraphQL},
    Target{"iso", FuzzIso},
    Target{"zip", FuzzZip},
    Target{"bundle", FuzzBundle},
    Target{"git", FuzzGit},
    Target{"connector_validation", FuzzConnectorValidation},
    Target{"secret_decrypt", FuzzSecretDecrypt},
    Target{"tsv_merge", FuzzTSVMerge},
    Target{"suricata_rules", FuzzSuricataRules},
    Target{"suricata_modifiers", FuzzSuricataModifiers},
    Target{"yara_rules", FuzzYaraRules},
    Target{"yara_archive", FuzzYaraArchive},
    Target{"ldap_starttls_reply", FuzzLDAPStartTLSReply},
    Target{"settings_ini", FuzzSettingsINI},
    Target{"softsensor_frame", FuzzSoftSensorFrame},
    Target{"appliance_frame", FuzzApplianceFrame},
    Target{"sensor_reply", FuzzSensorReply},
    Target{"rule_archive", FuzzRuleArchive},
    Target{"http_cache", FuzzHTTPCache},
    Target{"saml_response", FuzzSAMLResponse},
    Target{"saml_metadata", FuzzSAMLMetadata},
    Target{"radius_reply", FuzzRADIUSReply},
    Target{"tacacs_reply", FuzzTACACSReply},
    Target{"radius_toml", FuzzRADIUSConfig},
    Target{"metrics_chunk", FuzzMetricsChunk},
    Target{"queue_event", FuzzQueueEvent},
    Target{"web_request", FuzzWebRequest},
    Target{"web_multipart", FuzzWebMultipart},
    Target{"s2_reader", FuzzS2Reader},
};
}  // namespace

std::span<const Target> Targets() { return kTargets; }

const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace tavrin::fuzz
