// The "/info" reply: which server a client talks to (versions, modes, the
// URL software sensors connect to) and the details of the main listener's
// certificate.
#pragma once

#include <optional>
#include <string>

#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/fieldcodecs.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensorapi::tavrin_info {

struct certDetails {
  vxjson::JSONValue SerialNumber = vxjson::JSONValue::Number("0");  // an integer of any size
  std::string Issuer;   // RFC 2253 one-line form
  std::string Subject;  // RFC 2253 one-line form
  util::TimePoint NotBefore{};
  util::TimePoint NotAfter{};

  // From the first certificate of a PEM file: "invalid TLS configuration"
  // when it holds none, "x509 parse certificate: %w" when it cannot be read.
  util::Status populate(const std::string& pem_path);

  template <class R = certDetails>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("serial", &R::SerialNumber), Field("issuer", &R::Issuer),
                          Field("subject", &R::Subject), Field("not_before", &R::NotBefore),
                          Field("not_after", &R::NotAfter));
  }
};

struct tavrinInfo {
  std::string Version;
  std::string UpdaterRev;
  std::string CommitAPI;
  std::string CommitUI;
  std::string VantrelCloudEnv;
  bool DevMode = false;
  bool PreviewMode = false;
  bool SingleSensorMode = false;
  std::optional<certDetails> Certificate;
  std::string TetheringURL;
  bool SuricataRulesMgmtEnable = false;
  bool SuricataVLANEnable = false;

  template <class R = tavrinInfo>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(
        Field("server_version", &R::Version), Field("updater_version", &R::UpdaterRev),
        Field("commit-api", &R::CommitAPI), Field("commit-ui", &R::CommitUI),
        Field("vantrel-cloud-env", &R::VantrelCloudEnv), Field("development-mode", &R::DevMode),
        Field("preview-mode", &R::PreviewMode), Field("single_sensor_mode", &R::SingleSensorMode),
        Field("certificate", &R::Certificate, vxjson::OmitEmpty), Field("tethering-url", &R::TetheringURL),
        Field("suricata-rules-mgmt-enable", &R::SuricataRulesMgmtEnable),
        Field("suricata-vlan-enable", &R::SuricataVLANEnable));
  }
};

}  // namespace tavrin::sensorapi::tavrin_info
