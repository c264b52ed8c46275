// Per-VLAN Suricata tenants: the stored tenant record and its VLAN list, and
// the tenant bag that a sensor receives with its configuration (a wire
// format shared with the sensors): per tenant its id, VLANs, Suricata
// address and port variables, rules-file name and inline config files, under
// a generator id that is the SHA-256 of the encoded tenant list.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/records.h"
#include "domain/suricata.h"

namespace tavrin::domain {

// What a tenant read fills in besides the row; other values are ignored.
enum Loader : int { LoadSensorPolicy = 0, LoadSuricataPolicy = 1 };

struct SuricataTenant {
  int64_t ID = 0;
  RawJSON VLAN;  // the VLAN list, embedded as JSON
  std::string Name;
  std::string Description;
  int64_t PolicyID = 0;
  int64_t SuricataPolicyID = 0;
  TimePoint CreatedAt{};
  std::string CreatedBy;
  std::optional<TimePoint> UpdatedAt;
  std::string UpdatedBy;
  std::optional<domain::Policy> SensorPolicy;
  std::optional<domain::SuricataPolicy> SuricataPolicy;

  template <class T = SuricataTenant>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("id", &T::ID), Field("vlan", &T::VLAN), Field("name", &T::Name),
                          Field("description", &T::Description), Field("policyID", &T::PolicyID),
                          Field("suricataPolicyID", &T::SuricataPolicyID), Field("created", &T::CreatedAt),
                          Field("createdBy", &T::CreatedBy), Field("lastModified", &T::UpdatedAt, OmitEmpty),
                          Field("modifiedBy", &T::UpdatedBy), Field("sensorPolicy", &T::SensorPolicy),
                          Field("suricataPolicy", &T::SuricataPolicy));
  }
  // The texts a client writes, bounded; the VLAN list has its own check.
  template <class T = SuricataTenant>
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &T::Name, Max(kMaxNameLength)), Rule("description", &T::Description, Max(kMaxTextLength)));
  }

  // The VLAN list must be a non-empty array of distinct tags (1-4094) and
  // ranges {"rangeBegin", "rangeEnd"} with begin <= end.
  util::Status Validate() const;
  // "tenant-<id>.rules".
  std::string RulesFileName() const;
};
VXJSON_OUT_OF_LINE_CODEC(SuricataTenant);

using SuricataTenants = std::vector<SuricataTenant>;

struct VlanTags {
  std::vector<int64_t> Tags;
  std::vector<TagRange> TagRanges;

  // The distinct items sorted by their JSON text (so 100 before 20, ranges
  // after tags).
  util::Result<std::string> MarshalJSON() const;
  // Appends the tags and ranges of a JSON array.
  util::Status UnmarshalJSON(std::string_view text);
  bool operator==(const VlanTags& o) const;
};
void EncodeJSON(vxjson::Writer& w, const VlanTags& v);
void DecodeJSON(const JSONValue& j, VlanTags& v, vxjson::DecodeContext& c);

struct AddressGroups {
  std::string HomeNet, ExternalNet, HTTPServers, SMTPServers, SQLServers, DNSServers, TelnetServers, AimServers,
      DCServers, DNP3Servers, DNP3Client, ModbusClient, ModbusServer, EnipClient, EnipServer;
  template <class A = AddressGroups>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("HOME_NET", &A::HomeNet), Field("EXTERNAL_NET", &A::ExternalNet),
                          Field("HTTP_SERVERS", &A::HTTPServers), Field("SMTP_SERVERS", &A::SMTPServers),
                          Field("SQL_SERVERS", &A::SQLServers), Field("DNS_SERVERS", &A::DNSServers),
                          Field("TELNET_SERVERS", &A::TelnetServers), Field("AIM_SERVERS", &A::AimServers),
                          Field("DC_SERVERS", &A::DCServers), Field("DNP3_SERVERS", &A::DNP3Servers),
                          Field("DNP3_CLIENT", &A::DNP3Client), Field("MODBUS_CLIENT", &A::ModbusClient),
                          Field("MODBUS_SERVER", &A::ModbusServer), Field("ENIP_CLIENT", &A::EnipClient),
                          Field("ENIP_SERVER", &A::EnipServer));
  }
};

struct PortGroups {
  std::string HTTPPorts, ShellcodePorts, OraclePorts, SSHPorts, DNP3Ports, ModbusPorts, FileDataPorts, FTPPorts,
      VXLanPorts, TeredoPorts, GenevePorts;
  template <class P = PortGroups>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("HTTP_PORTS", &P::HTTPPorts), Field("SHELLCODE_PORTS", &P::ShellcodePorts),
                          Field("ORACLE_PORTS", &P::OraclePorts), Field("SSH_PORTS", &P::SSHPorts),
                          Field("DNP3_PORTS", &P::DNP3Ports), Field("MODBUS_PORTS", &P::ModbusPorts),
                          Field("FILE_DATA_PORTS", &P::FileDataPorts), Field("FTP_PORTS", &P::FTPPorts),
                          Field("VXLAN_PORTS", &P::VXLanPorts), Field("TEREDO_PORTS", &P::TeredoPorts),
                          Field("GENEVE_PORTS", &P::GenevePorts));
  }
};

struct VarList {
  domain::AddressGroups AddressGroups;
  domain::PortGroups PortGroups;
  template <class V = VarList>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("address-groups", &V::AddressGroups), Field("port-groups", &V::PortGroups));
  }
  // Reads the variables from a flat settings object
  // ("suricata.address_groups.<name>", "suricata.port_groups.<name>");
  // HOME_NET keeps the value the caller set beforehand.
  util::Status UnmarshalJSON(std::string_view text);
};

struct Tenant {
  int64_t ID = 0;
  VlanTags Vlan;
  domain::VarList VarList;
  std::string RuleFile;
  std::string Threshold;       // standard base64 of the file
  std::string Classification;  // standard base64 of the file
  std::string Reference;       // standard base64 of the file
  template <class T = Tenant>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("tenant-id", &T::ID), Field("vlan", &T::Vlan), Field("var-list", &T::VarList),
                          Field("rule-file-name", &T::RuleFile), Field("threshold", &T::Threshold, OmitEmpty),
                          Field("classification", &T::Classification, OmitEmpty),
                          Field("reference", &T::Reference, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(Tenant);

class TenantBag {
 public:
  std::string GeneratorID;
  std::vector<Tenant> Tenants;  // "tenant-bag"

  // {"generator-id": SHA-256 of the tenant list's text, "tenant-bag": the
  // tenants sorted by id}. The text and id are fixed by the first call.
  util::Result<std::string> MarshalJSON();

 private:
  std::string cache_;
};

// An IP network in CIDR notation parts.
struct CIDRBlock {
  std::string Address;
  int PrefixLength = 0;
};
using CIDRBlocks = std::vector<CIDRBlock>;
// "a/n, b/m".
std::string String(const CIDRBlocks& blocks);
// The private IPv4 blocks (10/8, 172.16/12, 192.168/16): the home network of
// last resort.
const CIDRBlocks& PrivateCIDRBlocks();

// The JSON texts of the items not seen yet, added to `seen`.
util::Result<std::vector<std::string>> uniqueItems(const std::vector<int64_t>& items, std::set<std::string>& seen);
util::Result<std::vector<std::string>> uniqueItems(const std::vector<TagRange>& items, std::set<std::string>& seen);

}  // namespace tavrin::domain
