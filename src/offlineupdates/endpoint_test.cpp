/*
 * Runs the offline content endpoint end to end: a TLS client on loopback asks a real server, which
 * maps the path, looks up the enabled image in a fresh store and streams from an ISO image built
 * for the test. The fixture starts two servers over one store, the second registered in
 * single-sensor mode. It creates the image manager but does not publish it; each test does that
 * through the process-wide slot, and teardown empties the slot again.
 */
#include "offlineupdates/endpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lib/vxsync/pool.h"
#include "offlineupdates/imp/mgr.h"
#include "offlineupdates/testsupport/images.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::offlineupdates {
namespace {

namespace fs = std::filesystem;
namespace sdb = sensordb::testsupport;

// The hashed name of "/v1/repository/a.der".
constexpr std::string_view kHashed = "B/D7/7C05208B8AFA635F44FF52708C.DAT";

// Bodies are compared byte for byte, so key order and the final newline count. Nothing is escaped:
// the message must hold no quotes or backslashes.
std::string ErrorBody(std::string_view message) {
  return "{\"message\":\"" + std::string(message) + "\",\"title\":\"" + std::string(message) + "\"}\n";
}

TEST(TransformPathTest, MapsPathsToHashedNames) {
  EXPECT_EQ(TransformPath("/v1/repository/a.der"), kHashed);
  EXPECT_EQ(TransformPath("v1/repository/a.der"), kHashed);  // "/" put in front
  // H1 "/" H2H3 "/" H5..H30 ".DAT", from the digest of the path itself.
  const std::string h =
      util::ToUpper(testing::Shell("printf %s / | sha256sum | cut -c1-64 | tr -d '\\n'"));
  // Stops here if the shell tools gave no digest; substr would throw on a text too short for its
  // offset.
  ASSERT_EQ(h.size(), 64u);
  // An empty path is hashed as "/". The digit at index 3 is skipped, so the last piece starts at
  // 4.
  EXPECT_EQ(TransformPath(""), h.substr(0, 1) + "/" + h.substr(1, 2) + "/" + h.substr(4, 26) + ".DAT");
}

class ContentEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("xorriso");
    payload_.resize(300000);
    // 251 is prime, so the bytes repeat only every 251 (0, 138, 25, ...), out of step with
    // power-of-two buffers: a block lost or sent twice changes the body.
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>((i * 7919) % 251);
    archives_ = "archive bytes";
    tmp_.Write("src/" + std::string(kMetadataFile), R"({"os.name":"sensor-os"})");
    tmp_.Write("src/" + std::string(kHashed), payload_);
    tmp_.Write("src/" + TransformPath("/v1/pextar/ngs_offline_archives.tar"), archives_);
    image_ = tmp_ / "image.iso";
    ASSERT_EQ(testsupport::MakeImageFromDir(tmp_ / "src", image_), "");

    db_ = sdb::OpenFreshStore(tmp_, sdb::StoreConfig(tmp_), sdb::StoreOptions());
    ASSERT_TRUE(db_);
    // Must exist before Mgr::New, which refuses a missing data directory and itself creates
    // "offline-updates" below it.
    fs::create_directory(tmp_ / "data");
    imp::Config c;
    c.DataPath = (tmp_ / "data").string();
    auto m = imp::Mgr::New(c);
    ASSERT_TRUE(m) << m.error().Message();
    mgr_ = *m;

    const auto cert = testing::MakeSelfSignedCert(tmp_.path());
    auto stls = web::NewServerTLS({.cert_file = cert.cert.string(), .key_file = cert.key.string()});
    ASSERT_TRUE(stls) << stls.error().Message();
    auto ctls = web::NewClientTLS({.ca_files = {cert.cert.string()}, .server_name = "localhost"});
    ASSERT_TRUE(ctls) << ctls.error().Message();
    client_tls_ = *ctls;
    io_.Start();
    RegisterQvsEndpoints(app_, *db_, false);
    RegisterQvsEndpoints(single_app_, *db_, true);
    for (auto [app, server, port] : {std::tuple{&app_, &server_, &port_}, {&single_app_, &single_server_, &single_port_}}) {
      *server = std::make_unique<web::Server>(io_, app->AsHandler());
      // Port 0 lets the system choose a free port, which is read back from the listener.
      auto l = (*server)->ListenTCP("127.0.0.1:0", *stls);
      ASSERT_TRUE(l) << l.error().Message();
      *port = l->Port();
    }
  }
  // Also runs when SetUp stopped early, hence the check of db_. The servers go before the pool
  // they run on, and the store closes last because the handlers refer to it.
  void TearDown() override {
    SetProcessImageMgr(nullptr);
    server_.reset();
    single_server_.reset();
    io_.Stop();
    io_.Join();
    if (db_) db_->Close();
  }

  // Port 0 means the server with the routes. A failed dial or request is reported and gives a
  // default response, so the caller carries on.
  web::ClientResponse Get(const std::string& target, int port = 0) {
    auto conn = web::ClientConn::Dial(io_, "https://127.0.0.1:" + std::to_string(port ? port : port_),
                                      {.tls = client_tls_});
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (!conn) return {};
    auto r = (*conn)->Do({.method = "GET", .target = target});
    EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().Message());
    return r ? *r : web::ClientResponse{};
  }
  // Writes only the record; the image file need not exist. A failed ASSERT leaves this helper, not
  // the test.
  void EnableImage(const std::string& name) {
    domain::ImageMetadata m;
    m.Name = name;
    m.OSName = "sensor-os";
    ASSERT_TRUE(db_->CreateOfflineImage(m));
    ASSERT_TRUE(db_->EnableOfflineImage(name));
  }

  // Declared first, so destroyed last, after the store and the manager that use files below it.
  testing::TempDir tmp_;
  std::string payload_, archives_;
  fs::path image_;
  std::unique_ptr<sensordb::SensorDB> db_;
  std::shared_ptr<imp::Mgr> mgr_;
  std::shared_ptr<web::TLSContext> client_tls_;
  vxsync::IoPool io_{2};
  web::App app_, single_app_;
  std::unique_ptr<web::Server> server_, single_server_;
  int port_ = 0, single_port_ = 0;
};

// Each step supplies one more thing the handler needs: manager, enabled record, image file.
TEST_F(ContentEndpointTest, AnswersFromTheEnabledImage) {
  // Before start-up published a manager.
  auto r = Get("/v1/repository/a");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("An error occurred. Check the application logs for details."));

  SetProcessImageMgr(mgr_);
  r = Get("/v1/repository/a");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, ErrorBody("no active offline image found"));

  EnableImage("current.iso");  // its file is not in the directory yet
  r = Get("/v1/repository/a");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, ErrorBody("no offline update image loaded"));

  // The manager need not be told: the failed lookup cached nothing, so the next request looks in
  // the directory again.
  fs::copy_file(image_, tmp_ / "data" / "offline-updates" / "current.iso");
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/repository/a.der", 200, payload_},
      {"/v1/repository/a", 200, payload_},  // ".der" added
      {"/v1/repository/%61", 200, payload_},  // the decoded path is mapped
      {"/v1/pextar/ngs_offline_archives.tar", 200, archives_},  // looked up unchanged
      {"/v1/repository/b", 404, ErrorBody("/v1/repository/b.der not found within offline update image")},
      {"/v1/pextar/ngs_offline_archives", 404,
       ErrorBody("/v1/pextar/ngs_offline_archives.der not found within offline update image")},
      {"/v1/repository/%zz", 400, ErrorBody("malformed request path")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/octet-stream");
      EXPECT_EQ(r.headers.Get("Content-Length").value_or(""), std::to_string(c.body.size()));
    }
  }
  // Every stream was closed after its reply (by the connection, once its
  // last byte went out, so maybe just after the client had it).
  for (int i = 0; i < 1000 && mgr_->Readers("current.iso") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Checked as well because Readers also gives 0 for an image that is not open. The last close
  // leaves the image open; only the idle check or a delete drops it.
  EXPECT_TRUE(mgr_->IsOpen("current.iso"));
  EXPECT_EQ(mgr_->Readers("current.iso"), 0);
}

TEST_F(ContentEndpointTest, SingleSensorModeHasNoRoutes) {
  SetProcessImageMgr(mgr_);
  EnableImage("current.iso");
  fs::copy_file(image_, tmp_ / "data" / "offline-updates" / "current.iso");
  // Shows that store, manager and image can serve the file, so the 404s below come from the
  // missing routes.
  ASSERT_EQ(Get("/v1/repository/a").status, 200);
  for (std::string target : {"/v1/repository/a", "/v1/pextar/ngs_offline_archives.tar"}) {
    auto r = Get(target, single_port_);
    EXPECT_EQ(r.status, 404) << target;
    // The endpoint's own 404 messages all contain "offline"; its absence shows that the handler
    // did not answer.
    EXPECT_EQ(r.body.find("offline"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace tavrin::offlineupdates
