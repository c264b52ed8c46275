/*
 * Exercises the startup steps one by one, without running the program: loading connectors,
 * removing updater directories, building the updater's logger, and checking the sensor link's
 * certificate and server name. It also holds the configuration reference to the thread counts that
 * the code really uses. Most tests walk a table of cases and check both the returned status and
 * the captured log lines. The process log level and the default server name are shared by the
 * whole process, so the tests that change them put them back.
 */
#include "cmd/vantrel-tavrind/startup.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/listeners.h"
#include "config/keydocs.h"
#include "connectors/ui/models/http.h"
#include "lib/logctl/logger.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "notifier/manager.h"
#include "sensorapi/app/processors.h"
#include "sensorapi/upgrademanager/offline.h"
#include "sensorapi/upgrademanager/schedule.h"
#include "sensorapi/tavrin_info/tavrin_info.h"
#include "serversettings/serversettings.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/server.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A registry of `methods` connector methods whose preloading keeps the
// listed descriptions (an empty place for a method that gave none).
class FakeRegistry : public ConnectorRegistry {
 public:
  // `methods` and `kept` are independent on purpose: a case can count more methods than it has
  // descriptions, which is how a partial load is posed. Giving `fails` makes the preloading itself
  // return that error.
  FakeRegistry(size_t methods, std::vector<std::optional<PreloadedConnector>> kept,
               std::optional<util::Error> fails = std::nullopt)
      : methods_(methods), kept_(std::move(kept)), fails_(std::move(fails)) {}
  size_t MethodCount() const override { return methods_; }
  util::Status PreloadAllConnectors(const connectors::ui::models::Context&) override {
    // Counted before the failure is returned, so a failing preload still shows as one attempt.
    ++preloads;
    if (fails_) return util::Fail(*fails_);
    return util::Ok();
  }
  std::vector<std::optional<PreloadedConnector>> Preloaded() const override { return kept_; }
  int preloads = 0;

 private:
  size_t methods_;
  std::vector<std::optional<PreloadedConnector>> kept_;
  std::optional<util::Error> fails_;
};

// "thread-pools" leaves a pool at its owner's default when a bound is not
// given: the configuration reference must state the owner's figure.
TEST(ThreadPools, ReferenceStatesEachOwnersDefault) {
  // Each figure is read from the owner's own default or constant rather than written here, so
  // changing a default without its reference text fails the test.
  const std::vector<std::pair<std::string, size_t>> owners = {
      {"thread-pools.link-handlers", messaging::wshttp::ServerLinkThreads().handlers},
      {"thread-pools.web-handlers", web::ServerOptions{}.handler_threads},
      {"thread-pools.tls-handshakes", kTLSHandshakeThreads},
      {"thread-pools.schedule-reads", sensorapi::upgrademanager::ScheduleOptions{}.readThreads},
      {"thread-pools.upgrade-reads", sensorapi::upgrademanager::OfflineOptions{}.reconcileThreads},
      {"thread-pools.upgrade-triggers", sensorapi::upgrademanager::OfflineOptions{}.triggerThreads},
      {"thread-pools.notifier", notifier::ManagerOptions{}.threads},
      {"thread-pools.collection-sync", sensorapi::app::ProcessorServices{}.CollectionSyncThreads},
  };
  for (const auto& [key, owned] : owners) {
    auto doc = std::find_if(config::KeyDocs().begin(), config::KeyDocs().end(),
                            [&](const config::KeyDoc& d) { return d.key == key; });
    // Must stop the test here, because the next line dereferences the iterator.
    ASSERT_NE(doc, config::KeyDocs().end()) << key;
    // The comparison is of text, so the reference has to give the bare decimal number, with no
    // unit or remark.
    EXPECT_EQ(std::string(doc->default_text), std::to_string(owned)) << key;
  }
}

TEST(StartupStep, LoadConnectorsFailsUnlessEveryCountedConnectorLoaded) {
  const PreloadedConnector cs{"crowdstrike", "CrowdStrike"}, other{"other", "Other"};
  struct Case {
    std::string name;
    std::unique_ptr<FakeRegistry> registry;  // null: no registry
    std::string error;                       // empty: success
    std::vector<std::string> logged;
  };
  // Filled by push_back because a Case owns its registry through a unique_ptr and cannot be copied
  // out of an initializer list.
  std::vector<Case> cases;
  cases.push_back({"no registry", nullptr, "",
                   {"Discovered 0 AppConnector methods",
                    "AppConnector system initialized successfully: 0/0 connectors loaded"}});
  cases.push_back({"all loaded", std::make_unique<FakeRegistry>(2, std::vector<std::optional<PreloadedConnector>>{cs, other}),
                   "",
                   {"Discovered 2 AppConnector methods", "\u2713 Preloaded connector: CrowdStrike (ID: crowdstrike)",
                    "\u2713 Preloaded connector: Other (ID: other)",
                    "AppConnector system initialized successfully: 2/2 connectors loaded"}});
  // Three methods are counted and one of the three places is empty, so 3 - 2 = 1 is reported as
  // failed. The 2/3 summary line is expected as well as the error.
  cases.push_back({"two of three",
                   std::make_unique<FakeRegistry>(3, std::vector<std::optional<PreloadedConnector>>{cs, std::nullopt, other}),
                   "critical failure: partial connector loading: 1 of 3 connectors failed to load",
                   {"Discovered 3 AppConnector methods", "AppConnector system initialized successfully: 2/3 connectors loaded"}});
  // Here the list has no places at all, so the total of 2 in the message can only come from
  // MethodCount.
  cases.push_back({"none of two", std::make_unique<FakeRegistry>(2, std::vector<std::optional<PreloadedConnector>>{}),
                   "critical failure: 0 of 2 available connectors loaded successfully",
                   {"Discovered 2 AppConnector methods"}});
  // The registry's own error must survive behind the step's prefix. The empty list of lines means
  // that nothing is checked about this case's log.
  cases.push_back({"preloading fails",
                   std::make_unique<FakeRegistry>(1, std::vector<std::optional<PreloadedConnector>>{},
                                                  util::Error("connector x returned error: boom")),
                   "failed to preload connectors: connector x returned error: boom", {}});
  for (auto& c : cases) {
    // A fresh capture for each case keeps the counts of matching lines from including those of
    // earlier cases.
    testing::LogCapture logs;
    auto st = loadConnectors(connectors::ui::models::Context::Background(), c.registry.get());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
    if (c.registry) {
      EXPECT_EQ(c.registry->preloads, 1) << c.name;
    }
    for (const auto& line : c.logged) EXPECT_EQ(logs.Matching(line).size(), 1u) << c.name << ": " << line;
  }
}

// The updater's directories are removed with what they hold; a setting
// that names something else is refused before anything is touched.
TEST(StartupStep, UpdaterDirectoriesAreRemovedOnlyWhenTheyAreTheUpdaters) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "cache" / "deep");
  std::ofstream(data / "cache" / "deep" / "entry") << "cached";
  const fs::path outside = dir.Write("outside/keep.txt", "not the updater's");
  // These two links sit inside the directory to be removed, one to a file and one to a directory;
  // a removal that followed either would reach keep.txt.
  fs::create_symlink(outside, data / "cache" / "link-to-outside");
  fs::create_directory_symlink(outside.parent_path(), data / "cache" / "dir-link");
  // This link is itself given as the directory to remove further down.
  fs::create_directory_symlink(outside.parent_path(), data / "work-link");

  // The data directory appears in three spellings: plain, with a trailing slash, and as cache/..
  // which leads back to it. Its parent and the root would take the data directory along with them.
  for (const std::string& bad :
       {std::string(), std::string("relative/cache"), std::string("/"), data.string(),
        data.string() + "/", data.string() + "/cache/..", data.parent_path().string()}) {
    auto st = RemoveUpdaterDirectory(bad, data.string());
    ASSERT_FALSE(st) << "\"" << bad << "\"";
    EXPECT_TRUE(st.error().Is(ErrRefusedRemoval)) << bad << ": " << st.error().Message();
  }
  // Checked after all the refusals, to show that none of them had begun deleting.
  EXPECT_TRUE(fs::exists(data / "cache" / "deep" / "entry"));

  ASSERT_TRUE(RemoveUpdaterDirectory((data / "cache").string(), data.string()));
  EXPECT_FALSE(fs::exists(data / "cache"));
  // Links went as links: what they pointed at is untouched.
  EXPECT_EQ(testing::ReadFile(outside), "not the updater's");
  ASSERT_TRUE(RemoveUpdaterDirectory((data / "work-link").string(), data.string()));
  // symlink_status looks at the link itself. A plain exists on the path would follow it, and so
  // could not tell a removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "work-link")));
  EXPECT_EQ(testing::ReadFile(outside), "not the updater's");

  // A directory that is not there is a failure to report, not a refusal.
  auto missing = RemoveUpdaterDirectory((data / "output").string(), data.string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrRefusedRemoval));
  EXPECT_THAT(missing.error().Message(), HasSubstr("No such file or directory"));
}

TEST(StartupStep, UpdaterLoggerFollowsTheProcessLevel) {
  namespace ul = updater::logger;
  struct Case {
    logctl::Level process;
    std::optional<ul::Level> lowest;  // none: everything discarded
  };
  const std::vector<Case> cases = {
      {logctl::Level::DEBUG, ul::Level::Debug}, {logctl::Level::INFO, ul::Level::Info},
      {logctl::Level::WARN, ul::Level::Warn},   {logctl::Level::ERROR, ul::Level::Error},
      {logctl::Level::OFF, std::nullopt},
  };
  // The level belongs to the process, so it is kept here and restored after the loop. The checks
  // inside are EXPECTs, which do not leave the test before that.
  const auto saved = logctl::GetLevel();
  for (const auto& c : cases) {
    logctl::SetLevel(c.process);
    // Built after the level is set, once per case; a logger that outlives a change of level is not
    // covered.
    auto log = updaterLogger();
    // With WARN, for example, Debug and Info must be disabled, and Warn and Error enabled. For OFF
    // the optional is empty, so the expectation is false at every level without it being
    // dereferenced.
    for (auto l : {ul::Level::Debug, ul::Level::Info, ul::Level::Warn, ul::Level::Error})
      EXPECT_EQ(log.Enabled(l), c.lowest && l >= *c.lowest) << logctl::LevelName(c.process) << " " << ul::LevelText(l);
  }
  logctl::SetLevel(saved);
}

TEST(StartupStep, SensorLinkCertificateAndServerName) {
  testing::TempDir dir;
  auto ca = testing::MakeCA(dir.path());
  auto cert = testing::MakeSignedCert(dir.path(), "link", ca, "localhost", testing::CertUse::Server);
  web::TLSServerOptions o;
  o.cert_file = cert.cert.string();
  o.key_file = cert.key.string();
  auto tls = web::NewServerTLS(o);
  ASSERT_TRUE(tls) << tls.error().Message();
  sensorapi::tavrin_info::certDetails details;
  ASSERT_TRUE(details.populate(cert.cert.string()));
  // The cases' times are counted from the certificate's own end, so the outcome does not depend on
  // the clock or on how long the test certificate lasts.
  const auto end = details.NotAfter;
  using std::chrono::hours;
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point now;
    std::string warning;  // empty: none
  };
  // Thirty days before the end lies outside the week of warning, three days before lies inside it,
  // and one hour after is past the end.
  const std::vector<Case> cases = {
      {"valid", end - hours(24 * 30), ""},
      {"within a week", end - hours(24 * 3), "will expire within the next week"},
      {"expired", end + hours(1), "is expired"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    ASSERT_TRUE(configureServerSSLName(*tls, cert.cert.string(), "", c.now)) << c.name;
    EXPECT_EQ(logs.Matching("x509 certificate (" + cert.cert.string() + ") expiry date: ").size(), 1u) << c.name;
    // The expiry date line is expected in every case, but a valid certificate must log nothing
    // that matches WARN.
    const auto warned = logs.Matching("WARN");
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty()) << c.name;
    } else {
      // Exactly one warning, so an expired certificate is not also reported as expiring soon; this
      // also guards the index below.
      ASSERT_EQ(warned.size(), 1u) << c.name;
      EXPECT_THAT(warned[0], HasSubstr(c.warning)) << c.name;
    }
  }

  // A configured name becomes the setting's default for every reader.
  {
    testing::LogCapture logs;
    ASSERT_TRUE(configureServerSSLName(*tls, cert.cert.string(), "link.example"));
    EXPECT_EQ(serversettings::Get()->TavrinServerSSLName.Value(), "link.example");
    EXPECT_EQ(logs.Matching("Setting Tavrin server ssl name to link.example").size(), 1u);
    // Puts the built-in name back as the default, since the configured one would otherwise remain
    // for later tests in this process.
    auto defaults = serversettings::NewPropertySet();
    defaults.TavrinServerSSLName.SetDefault(std::string(serversettings::kDefaultServerSSLName));
  }

  // Without a TLS configuration nothing is read; a file without a readable
  // certificate fails.
  EXPECT_TRUE(configureServerSSLName(nullptr, (dir / "absent.pem").string(), "x"));
  // The PEM markers are in place but the content is no certificate, so the failure expected is the
  // parser's, as the prefix checked below shows.
  const auto junk = dir.Write("junk.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  auto bad = configureServerSSLName(*tls, junk.string(), "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("x509 parse certificate: "));
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
