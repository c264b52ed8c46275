// A site whose sensor link listens on loopback with a certificate of the
// site's authority, and the device certificate an appliance presents; the
// sensor records the program's tests link (stored while no server runs).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "cmd/vantrel-tavrind/testsupport/sitestore.h"
#include "domain/records.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/value.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/tlsfiles.h"

namespace tavrin::cmd::vantrel_tavrind {

struct ProxySite : Site {
  testing::CertKey link, device;
  ProxySite() {
    link = testing::MakeSignedCert(dir / "tls", "link", ca, "localhost", testing::CertUse::Server);
    device = testing::MakeSignedCert(dir / "tls", "device", ca, "p1.appliance.devices.vantrel.net",
                                     testing::CertUse::Client);
    vxjson::JSONObject http{{"bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", link_port))},
                            {"ca-certificate-path", vxjson::JSONValue(ca.cert.string())},
                            {"certificate-path", vxjson::JSONValue(link.cert.string())},
                            {"key-path", vxjson::JSONValue(link.key.string())}};
    extra.Set("messaging", vxjson::JSONValue(vxjson::JSONObject{{"community-string", vxjson::JSONValue("s3cret")},
                                                                {"http-options", vxjson::JSONValue(http)}}));
    Write();
  }
  // A sensor record as creation or pairing leaves it, in the organisation.
  void Record(const std::string& uid, const std::string& version, const std::string& token,
              const std::string& tenant = "shared") const {
    auto db = OpenSiteStore(*this);
    ASSERT_NE(db, nullptr);
    domain::SensorCatalogItem item;
    item.UID = uid;
    item.Name = uid;
    item.TenantID = tenant;
    item.TetheredAPIVersion = version;
    item.TetheringToken = token;
    item.CreatedBy = item.UpdatedBy = "tester";
    item.GroupID = 0;
    auto st = db->CreateSensor(item);
    ASSERT_TRUE(st) << st.error().Message();
    db->StopBackgroundTasks();
  }
};

// Appliances dialling the site's sensor link with its device certificate,
// on pools of their own, each serving `api` (the typical model without input
// files unless the test changes it). Stop ends every link.
struct SiteAppliances {
  vxsync::IoPool io{2};
  vxsync::BlockingPool handlers{4, 1024};
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent;

  explicit SiteAppliances(const ProxySite& s) : SiteAppliances(s.link_port, s.ca, "s3cret", s.device) {}
  // A link on 127.0.0.1:`link_port` whose certificate `server_ca` signs,
  // with the community string and device certificate given.
  SiteAppliances(int link_port, const testing::CertKey& server_ca, const std::string& community,
                 const testing::CertKey& device) {
    io.Start();
    auto model = testing::sensorsim::SensorModel::Typical(20, 5);
    model.inputs = "[]";
    api->UseModel(model);
    agent = std::make_unique<testing::sensorsim::ApplianceAgent>(
        testing::sensorsim::ApplianceDial(util::Sprintf("127.0.0.1:%d", link_port), server_ca, community, &device),
        io, handlers);
  }
  ~SiteAppliances() {
    Stop();
    handlers.Stop();
    io.Stop();
    io.Join();
  }
  util::Status Connect(const std::string& uid) { return agent->Connect(uid, api); }
  void Stop() { agent->Stop(); }
};

}  // namespace tavrin::cmd::vantrel_tavrind
