// The packet-capture download on the running program: a sensor whose
// desired configuration names an S3 store (the loopback S3 peer, over TLS
// under its own test CA) answers GET "/sensor/<uid>/zpcap" with the
// connection's pieces joined into one pcap file, read back by capinfos and
// tshark. The store is reachable only because the configuration file lets
// capture stores reach loopback and trusts the peer's CA; without that the
// same download and the storage check are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "cmd/vantrel-tavrind/testsupport/sitestore.h"
#include "lib/fileapi/io.h"
#include "lib/filemgr/filemgr.h"
#include "lib/libc/crypt.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/capturefixture/capturefixture.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace cf = testing::capturefixture;

vxjson::JSONObject CaptureJSON(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

// Stores, while no server runs, the sensor's reported metadata (a schema
// that declares the capture keys) and its desired configuration.
void StoreSensorCapture(const Site& s, const std::string& uid, const vxjson::JSONObject& config) {
  auto db = OpenSiteStore(s);
  ASSERT_TRUE(db);
  fileapi::StringReader meta(cf::SensorMetadataFor(config));
  auto saved = filemgr::SaveFileIfNotExist(db->Config().FileContentPath, meta);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto st = db->UpdateSensorMetadata(uid, saved->content);
  ASSERT_TRUE(st) << st.error().Message();
  st = db->ReplaceDesiredConfig(uid, config);
  ASSERT_TRUE(st) << st.error().Message();
  db->Close();
}

// Lets the site's capture downloads reach loopback stores under `ca`, or
// leaves both settings at their defaults.
void ConfigureCaptureReach(Site& s, bool allow, const std::string& ca) {
  if (allow)
    s.extra.Set("sensors", vxjson::JSONValue(CaptureJSON(util::Sprintf(
                               R"({"zpcap": {"allow-loopback-destinations": true, "ca-file": %q}})", ca))));
  else
    s.extra.Remove("sensors");
  s.Write();
}

struct CaptureReply {
  int status = 0;
  std::string type;
  std::string body;  // the file curl wrote
};

// GET with curl into a file, as an operator's client would save it.
CaptureReply CurlDownload(const Site& s, const std::string& token, const std::string& path, const fs::path& out) {
  testing::ChildProcess p({.args = {"curl", "-sS", "--cacert", s.web.cert.string(), "-H", "Authorization: Bearer " + token,
                                    "-o", out.string(), "-w", "%{http_code} %{content_type}",
                                    util::Sprintf("https://127.0.0.1:%d/tavrin/v1%s", s.port, path)}});
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  CaptureReply d;
  const std::string w = p.Stdout();
  d.status = std::atoi(w.c_str());
  if (auto sp = w.find(' '); sp != std::string::npos) d.type = w.substr(sp + 1);
  d.body = testing::ReadFile(out);
  return d;
}

std::string CaptureTool(const std::string& cmd) {
  auto r = testing::RunShell(cmd);
  EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
  return r.output;
}

TEST(CaptureDownload, AConnectionsPiecesFromALoopbackStoreOnlyWhenTheSiteAllowsIt) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  TAVRIN_REQUIRE_PROGRAM("capinfos");
  TAVRIN_REQUIRE_PROGRAM("tshark");
  Site s;
  cf::StoreService service(std::string("s3"), s.dir / "s3");
  auto store = service.Store("b");
  ASSERT_TRUE(store);
  // C1 lies in two segments, one piece a zstd frame and one raw DEFLATE,
  // with another connection's piece between them.
  auto written = cf::WriteDay(*store, s.dir / "work", "caps/2024-05-01",
                              {{"C1", "seg1", cf::Packets(40, 1), cf::Codec::kZstd},
                               {"C2", "seg1", cf::Packets(5, 2), cf::Codec::kZstd},
                               {"C1", "seg2", cf::Packets(25, 3), cf::Codec::kDeflate}});
  ASSERT_TRUE(written) << written.error().Message();
  std::vector<cf::Packet> want = cf::Packets(40, 1);
  for (auto& p : cf::Packets(25, 3)) want.push_back(p);
  const auto expected = s.dir.Write("expected.pcap", cf::PcapFile(want));

  auto hash = libc::BcryptHash("Admin-pw-1", 4);
  ASSERT_TRUE(hash);
  auto admin = RunWithInput({"-c", s.conf, "service-process-sync-user", "-a", "admin"}, *hash + "\n");
  ASSERT_EQ(admin.status, 0) << admin.err;
  const std::string check_body = [&] {
    const auto c = service.ClientSettings();
    return util::Sprintf(
        R"({"provider":"s3","endpoint":%q,"path":"caps","bucket":"b","region":%q,"key":%q,"secret":%q})",
        c.endpoint, c.region, c.key, c.secret);
  }();

  // A sensor registered by the administrator, then given its capture
  // settings while the server is down.
  std::string uid;
  {
    Server srv(s);
    ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
    APIClient c(s);
    const std::string token = c.Login("admin", "Admin-pw-1");
    auto made = c.Do("POST", "/sensor/catalog", token, R"({"name": "capturing", "provider": "TETHERED"})");
    ASSERT_EQ(made.status, 200) << made.body;
    uid = CaptureJSON(made.body).AsString("uid");
    ASSERT_FALSE(uid.empty()) << made.body;
    ASSERT_EQ(srv.Stop(), 0) << srv.p.Describe();
  }
  ASSERT_NO_FATAL_FAILURE(StoreSensorCapture(s, uid, cf::S3SensorConfig(service, "b", "caps")));
  const std::string route = "/sensor/" + uid + "/zpcap?uid=C1";

  // By default the loopback store is refused before any request reaches it.
  const size_t uploads = service.peer().requests().size();
  {
    Server srv(s);
    ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
    const std::string token = Login(s, "admin", "Admin-pw-1");
    auto refused = CurlDownload(s, token, route, s.dir / "refused.pcap");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("destination address 127.0.0.1 is not allowed"));
    auto check = Curl(s, "POST", "/zorpapcap/validate-storage", token, check_body);
    EXPECT_EQ(check.status, 400) << check.body;
    EXPECT_EQ(check.body, Error("Could not verify connection with S3"));
    EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
    EXPECT_EQ(service.peer().requests().size(), uploads) << "a refused store was reached";
  }

  // Allowed, and with the peer's CA trusted, the capture comes back whole.
  ConfigureCaptureReach(s, true, service.peer().ca_file());
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  EXPECT_TRUE(srv.p.WaitForOutput("capture downloads may reach loopback object stores", 10s)) << srv.p.Describe();
  const std::string token = Login(s, "admin", "Admin-pw-1");
  const fs::path got = s.dir / "C1.pcap";
  auto d = CurlDownload(s, token, route, got);
  ASSERT_EQ(d.status, 200) << d.body << srv.p.Describe();
  EXPECT_EQ(d.type, "application/vnd.tcpdump.pcap");
  auto packets = cf::ReadPcap(d.body);
  ASSERT_TRUE(packets) << packets.error().Message();
  EXPECT_EQ(*packets, want);
  EXPECT_THAT(CaptureTool("capinfos -c -M " + got.string()), HasSubstr("Number of packets:   65"));
  const std::string fields = " -T fields -e frame.time_epoch -e frame.len";
  const std::string ours = CaptureTool("tshark -r " + got.string() + fields);
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours, CaptureTool("tshark -r " + expected.string() + fields));

  auto none = CurlDownload(s, token, "/sensor/" + uid + "/zpcap?uid=Cnone", s.dir / "none.pcap");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "file not found\n");
  // Time bounds that do not read are refused, naming the parameter, instead
  // of being dropped (which would have asked for the whole capture); a "+"
  // sent as it is (curl leaves it) arrives as a blank.
  struct Bound {
    std::string query, message;
  };
  for (const auto& b : {Bound{"?startTime=2024-05-01T10:00:00", "invalid startTime: "},
                        Bound{"?uid=C1&endTime=2024-05-01", "invalid endTime: "},
                        Bound{"?endTime=2024-05-01T12:00:00+02:00", "must be sent as \"%2B\""},
                        Bound{"?startTime=2024-05-01T11:00:00Z&endTime=2024-05-01T12:00:00%2B02:00",
                              "startTime 2024-05-01T11:00:00Z is after endTime 2024-05-01T12:00:00+02:00"}}) {
    auto refused = CurlDownload(s, token, "/sensor/" + uid + "/zpcap" + b.query, s.dir / "bound.out");
    EXPECT_EQ(refused.status, 400) << b.query << ": " << refused.body;
    EXPECT_THAT(CaptureJSON(refused.body).AsString("message"), HasSubstr(b.message)) << b.query;
  }
  // An encoded offset is read, and the span searched (the pieces are filed
  // under connection uids, none under a time key).
  auto span = CurlDownload(
      s, token, "/sensor/" + uid + "/zpcap?startTime=2024-05-01T00:00:00Z&endTime=2024-05-02T02:00:00%2B02:00",
      s.dir / "span.pcap");
  EXPECT_EQ(span.status, 404) << span.body;
  EXPECT_EQ(span.body, "file not found\n");
  auto check = Curl(s, "POST", "/zorpapcap/validate-storage", token, check_body);
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();

  // The kit's note that a capture is not in the index carries no error: it
  // is logged through the server's capture sink at INFO, not as an error
  // with an empty cause.
  std::vector<std::string> notes;
  const std::string log = srv.p.Stderr();
  for (size_t pos = 0; pos < log.size();) {
    const size_t nl = log.find('\n', pos);
    const std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    if (line.find("failed to find uid Cnone") != std::string::npos) notes.push_back(line);
  }
  ASSERT_FALSE(notes.empty()) << log;
  for (const auto& line : notes) {
    EXPECT_THAT(line, HasSubstr("\"level\":\"INFO\"")) << line;
    EXPECT_THAT(line, HasSubstr("tavrin-zorpapcap: zorpapcap info")) << line;
    EXPECT_THAT(line, ::testing::Not(::testing::EndsWith(": <nil>"))) << line;
  }
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
