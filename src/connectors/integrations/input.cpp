// The package's fixed tables: column lists, picker options and the intel
// type mapping.
#include "connectors/integrations/records.h"

namespace tavrin::connectors::integrations {

const std::vector<std::string> RequiredHostHeadersForTSV = {"ip"};
const std::vector<std::string> OptionalHostHeadersForTSV = {
    "mac",        "hostname", "uid",    "cid",         "machine_domain", "machine_type",
    "os_version", "os_type",  "status", "criticality", "desc",           "source"};
const std::vector<std::string> RequiredVulnHeadersForTSV = {"ip", "cve_list"};
const std::vector<std::string> RequiredIntelHeadersForTSV = {"indicator", "indicator_type", "meta.source"};

const FieldOption InputHostFieldMAC{"", "mac"}, InputHostFieldHostname{"", "hostname"}, InputHostFieldUID{"", "uid"},
    InputHostFieldMachineDomain{"", "machine_domain"}, InputHostFieldMachineType{"", "machine_type"},
    InputHostFieldOSVersion{"", "os_version"}, InputHostFieldOSType{"", "os_type"}, InputHostFieldStatus{"", "status"},
    InputHostFieldCriticality{"", "criticality"}, InputHostFieldCID{"", "cid"}, InputHostFieldDesc{"", "desc"},
    InputHostFieldSource{"", "source"};
const FieldOption InputCVEFieldHostname{"", "hostname"}, InputCVEFieldHostUID{"", "uid"}, InputCVEFieldCID{"", "cid"},
    InputCVEFieldCriticality{"", "criticality"}, InputCVEFieldMachineDomain{"", "machine_domain"},
    InputCVEFieldOSVersion{"", "os_version"}, InputCVEFieldSource{"", "source"};
const FieldOption InputEnrichmentHost{"Host", "host"}, InputEnrichmentCVE{"CVE", "cve"};

const std::vector<FieldOption> AllCVEFields = {
    {"", "hostname"},       {"", "uid"},        {"", "cid"},   {"", "criticality"},
    {"", "machine_domain"}, {"", "os_version"}, {"", "source"}};
const std::vector<std::string> DefaultCVEFields = {"hostname",       "uid",        "cid",   "criticality",
                                                   "machine_domain", "os_version", "source"};

const std::map<std::string, std::string> IntelMapping = {
    {"ip_address", "Intel::ADDR"},
    {"IP Address", "Intel::ADDR"},
    {"ip", "Intel::ADDR"},
    {"IPv4", "Intel::ADDR"},
    {"ipv4", "Intel::ADDR"},
    {"IPv6", "Intel::ADDR"},
    {"ipv6", "Intel::ADDR"},
    {"CIDR", "Intel::SUBNET"},
    {"ip_address_block", "Intel::SUBNET"},
    {"url", "Intel::URL"},
    {"URL", "Intel::URL"},
    {"httpRequest", "Intel::URL"},
    {"email", "Intel::EMAIL"},
    {"email_address", "Intel::EMAIL"},
    {"Email Address", "Intel::EMAIL"},
    {"hostname", "Intel::DOMAIN"},
    {"Host", "Intel::DOMAIN"},
    {"domain", "Intel::DOMAIN"},
    {"Domain", "Intel::DOMAIN"},
    {"fqdn", "Intel::DOMAIN"},
    {"x509_subject", "Intel::DOMAIN"},
    {"username", "Intel::USER_NAME"},
    {"User", "Intel::USER_NAME"},
    {"file", "Intel::FILE_HASH"},
    {"File", "Intel::FILE_NAME"},
    {"file_name", "Intel::FILE_NAME"},
    {"FileHash-MD5", "Intel::FILE_HASH"},
    {"FileHash-SHA1", "Intel::FILE_HASH"},
    {"FileHash-SHA256", "Intel::FILE_HASH"},
    {"FileHash-IMPHASH", "Intel::FILE_HASH"},
    {"md5", "Intel::FILE_HASH"},
    {"sha1", "Intel::FILE_HASH"},
    {"sha256", "Intel::FILE_HASH"},
    {"hash_md5", "Intel::FILE_HASH"},
    {"hash_sha256", "Intel::FILE_HASH"},
    {"FuzzyHash", "Intel::FILE_HASH"},
    {"JA3", "Intel::JA3"},
    {"SSLCertFingerprint", "Intel::CERT_HASH"},
};

}  // namespace tavrin::connectors::integrations
