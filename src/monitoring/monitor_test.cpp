/*
 * Exercises the health monitor against a fake clock, a stubbed statfs, and a repository that keeps
 * notifications in memory. The fixture owns these along with the server settings, and Make wires
 * them into a Monitor. A test then changes settings or disk figures between passes and compares
 * what reached the repository and the captured log. The finding tests call checkHealth directly
 * and look at the outcome as soon as it returns. The last two start the real loop and wait for it
 * to sleep on the fake clock, so intervals of an hour cost no real time.
 */
#include "monitoring/monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/vxsync/channel.h"
#include "serversettings/serversettings.h"
#include "serversettings/testsupport/testsupport.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::monitoring {
namespace {

using namespace std::chrono_literals;
using serversettings::testsupport::Record;

// Keeps what the monitor posts until a test takes it. The mutex is needed because the monitoring
// task may store from its own thread while the test thread takes or switches failing on.
class RecordingRepo final : public domain::NotificationRepo {
 public:
  util::Status CreateNotification(const domain::Notification& n) override {
    std::lock_guard g(mu_);
    // A refused notification is not recorded, so a later Take shows only what was accepted.
    if (fail_) return util::Fail("database is locked");
    stored_.push_back(n);
    return util::Ok();
  }
  util::Status DismissNotifications(const std::vector<std::string>&) override { return util::Ok(); }
  util::Result<domain::Notification> GetNotification(const std::string&) override { return util::Fail("none"); }
  // Ignores the filter and, going through Take, also empties the store.
  util::Result<std::vector<domain::Notification>> GetNotifications(std::optional<bool>) override { return Take(); }

  std::vector<domain::Notification> Take() {
    std::lock_guard g(mu_);
    // Leaves an empty vector behind, so each check sees only what was posted since the previous
    // one, and table cases do not see each other's findings.
    return std::exchange(stored_, {});
  }
  void SetFailing(bool f) {
    std::lock_guard g(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<domain::Notification> stored_;
};

// Certificates made by the openssl command, their validity counted from now.
class Certs {
 public:
  explicit Certs(const testing::TempDir& dir) : dir_(dir) {}
  bool Available() const { return !testing::FindProgram("openssl").empty(); }
  // A key and a self-signed certificate valid for `days` (expired since
  // yesterday for a negative number).
  std::pair<std::string, std::string> Make(const std::string& name, int days) {
    auto cert = (dir_ / (name + ".crt")).string(), key = (dir_ / (name + ".key")).string();
    auto ec = std::string(" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=") + name;
    // The key is left unencrypted (-nodes), so it loads without a passphrase. A negative number of
    // days first gets a one-day certificate, which the step below then signs again.
    auto r = testing::RunShell("openssl req -x509" + ec + " -keyout " + key + " -out " + cert + " -days " +
                               std::to_string(days < 0 ? 1 : days) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The new certificate goes to a temporary file that replaces the first one only if signing
    // succeeded, since the command would otherwise read and write the same file.
    if (days < 0) {
      // Signed again with its validity ending a day before it starts.
      r = testing::RunShell("openssl x509 -in " + cert + " -signkey " + key + " -days " + std::to_string(days) +
                            " -out " + cert + ".tmp 2>&1 && mv " + cert + ".tmp " + cert);
      EXPECT_EQ(r.exit_code, 0) << r.output;
    }
    return {cert, key};
  }
  // Makes a key on the same curve as Make does but with no certificate, so pairing it with one of
  // Make's certificates gives a mismatch of keys and not of key types.
  std::string OtherKey(const std::string& name) {
    auto key = (dir_ / (name + ".key")).string();
    auto r =
        testing::RunShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + key + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return key;
  }

 private:
  const testing::TempDir& dir_;
};

// Monitors hold plain pointers to repo_ and settings_, and their statfs stub captures the fixture.
// They must therefore be gone before it is, which holds as long as tests keep them as locals.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Certificates only: each test turns on what it looks at.
    settings_.Merge(nullptr, Record(R"({"disk_space.enabled":false})"), false);
  }
  std::unique_ptr<Monitor> Make(std::string data_dir = "") {
    MonitorOptions o;
    o.clock = clock_;
    o.settings = &settings_;
    // Notes the path before answering, so failed lookups are recorded too. The lock covers both
    // the path list and the figures, as the monitoring task can call this from its own thread.
    o.statfs = [this](const std::string& path) -> util::Result<DiskStats> {
      std::lock_guard g(disk_mu_);
      statfs_paths_.push_back(path);
      if (!disk_) return util::Fail("no such file or directory");
      return *disk_;
    };
    return std::make_unique<Monitor>(domain::MonitorConfig{&repo_, std::move(data_dir)}, std::move(o));
  }
  void SetDisk(std::optional<DiskStats> d) {
    std::lock_guard g(disk_mu_);
    disk_ = d;
  }
  void RequireOpenSSL(Certs& certs) {
    if (!certs.Available()) {
      if (testing::PeersRequired()) FAIL() << "openssl is required";
      GTEST_SKIP() << "no openssl command";
    }
  }

  // Taken from the real clock because openssl counts validity from the real time; with another
  // start the days left would not come out as the tests expect. Cut to whole seconds, the
  // precision of certificate times.
  util::TimePoint start_ = std::chrono::time_point_cast<std::chrono::seconds>(util::Clock::now());
  std::shared_ptr<timeapi::testsupport::FakeClock> clock_ = std::make_shared<timeapi::testsupport::FakeClock>(start_);
  serversettings::ServerSettings settings_{};
  RecordingRepo repo_;
  testing::TempDir dir_;
  std::mutex disk_mu_;
  // While empty, the stub answers with an error instead of figures.
  std::optional<DiskStats> disk_;
  std::vector<std::string> statfs_paths_;
};

// Each case gives the monitor a link and a web key pair, either of which may be empty, and runs
// one pass. The default warning window has to take in 10 days and leave out 31.
TEST_F(MonitorTest, CertificateFindings) {
  Certs certs(dir_);
  RequireOpenSSL(certs);
  auto expired = certs.Make("expired", -1);
  auto ten = certs.Make("ten", 10);
  auto thirty_one = certs.Make("thirtyone", 31);
  // The certificate alone would earn a ten-day warning, so the empty result wanted below shows
  // that a pair that does not match is never judged by its expiry.
  auto mismatched = std::pair{ten.first, certs.OtherKey("other")};
  struct Case {
    std::string name;
    std::pair<std::string, std::string> ws, web;
    // Messages are compared by their start, because the expiry time that ends a warning depends on
    // when openssl ran.
    std::vector<std::pair<std::string, std::string>> want;  // severity, message
    std::vector<std::string> logs;
    std::vector<std::string> never = {};  // lines that must not be logged
  } cases[] = {
      {"expired link certificate",
       expired,
       {},
       {{"failed", "x509 certificate is expired (" + expired.first + ")"}},
       {"checkCertificates - no web certificate found"}},
      {"ten days left on the web certificate",
       {},
       ten,
       {{"warning", "x509 certificate (" + ten.first + ") will expire on "}},
       {"checkCertificates - no websocket certificate found"}},
      {"31 days left", thirty_one, {}, {}, {}},
      {"one shared file",
       ten,
       ten,
       {{"warning", "x509 certificate (" + ten.first + ")"}},
       {"checkCertificates - the web certificate is the websocket certificate (" + ten.first + ")"},
       {"no web certificate found"}},
      {"key of another certificate",
       mismatched,
       {},
       {},
       {"checkCertificates - failed to get websocket keypair expiry: failed to load certificate (" + ten.first +
        "): private key does not match public key"}},
      {"missing web key",
       {},
       {ten.first, (dir_ / "absent.key").string()},
       {},
       {"checkCertificates - failed to get web keypair expiry: failed to load certificate (" + ten.first + "): "}},
  };
  // Monitor and log capture are new for each case, so the counts of log lines below come from a
  // single pass.
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto m = Make();
    m->SetWSCertPaths(c.ws.first, c.ws.second);
    m->SetWebCertPaths(c.web.first, c.web.second);
    m->checkHealth();
    auto got = repo_.Take();
    // Stops the test on a different count, since the loop below indexes c.want by the position in
    // got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Type, "certificate") << c.name;
      EXPECT_EQ(got[i].Severity, c.want[i].first) << c.name;
      EXPECT_TRUE(got[i].Message.starts_with(c.want[i].second)) << c.name << ": " << got[i].Message;
      EXPECT_EQ(got[i].UUID.size(), 36u);
      // The fifteenth character of a UUID's text form is its version digit; 4 marks a random one.
      EXPECT_EQ(got[i].UUID[14], '4');
      EXPECT_EQ(got[i].TimeStamp, start_);
      // The properties must be there but empty, which is not the same as being absent.
      EXPECT_FALSE(got[i].Properties.IsAbsent());
      EXPECT_TRUE(got[i].Properties.empty());
      EXPECT_FALSE(got[i].Dismissed);
    }
    for (const auto& l : c.logs) EXPECT_EQ(logs.Matching(l).size(), 1u) << c.name << ": " << l;
    for (const auto& l : c.never) EXPECT_TRUE(logs.Matching(l).empty()) << c.name << ": " << l;
  }
}

TEST_F(MonitorTest, NearExpiryNamesTheExpiryTimeAsGoPrintsIt) {
  Certs certs(dir_);
  RequireOpenSSL(certs);
  auto ten = certs.Make("ten", 10);
  auto expiry = getCertExpiry(ten.first, ten.second);
  ASSERT_TRUE(expiry.has_value()) << expiry.error().Message();
  // The ten days run from the moment openssl signed, a little after start_; the minute of slack
  // covers that delay.
  EXPECT_GE(*expiry, start_ + std::chrono::hours(24 * 10) - 1min);
  EXPECT_LE(*expiry, start_ + std::chrono::hours(24 * 10) + 1min);
  auto m = Make();
  m->SetWSCertPaths(ten.first, ten.second);
  m->checkHealth();
  auto got = repo_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "x509 certificate (" + ten.first + ") will expire on " + util::FormatGoTime(*expiry));
  EXPECT_TRUE(got[0].Message.ends_with(" +0000 UTC")) << got[0].Message;

  // With about ten days left, a window of five days gives no warning. The same monitor is used on
  // purpose: settings are read at each pass, not once when it is built.
  settings_.Merge(nullptr, Record(R"({"cert_expiry.warning_days":5})"), false);
  m->checkHealth();
  EXPECT_TRUE(repo_.Take().empty());
  // The window goes back to 30 days, which would warn again, so only the switched-off check can
  // explain the silence.
  settings_.Merge(nullptr, Record(R"({"cert_expiry.warning_days":30,"cert_expiry.enabled":false})"), false);
  m->checkHealth();
  EXPECT_TRUE(repo_.Take().empty());
}

// Usage is the share of blocks not available to unprivileged users: 100 of 1000 available gives
// 90.0%, and 151 gives 84.9%, just under a threshold of 85. A threshold counts as reached when
// usage equals it, as 95.0% against 95 shows. The failure threshold is judged first: with warning
// 90 and failure 80, a usage of 85.0% is "failed" although it is below the warning. The block size
// does not change the percentage.
TEST_F(MonitorTest, DiskUsageAgainstTheThresholds) {
  struct Case {
    int64_t warning, failure;
    DiskStats disk;
    std::string severity;  // "" for none
    std::string message;
  } cases[] = {
      {85, 95, {1000, 100, 4096}, "warning", "Data partition disk usage high (90.0%, threshold: 85%) on /data"},
      {85, 95, {1000, 50, 4096}, "failed", "Data partition disk usage critical (95.0%, threshold: 95%) on /data"},
      {90, 80, {1000, 150, 512}, "failed", "Data partition disk usage critical (85.0%, threshold: 80%) on /data"},
      {85, 95, {1000, 151, 4096}, "", ""},
      {85, 95, {1000, 0, 4096}, "failed", "Data partition disk usage critical (100.0%, threshold: 95%) on /data"},
  };
  settings_.Merge(nullptr, Record(R"({"disk_space.enabled":true,"cert_expiry.enabled":false})"), false);
  for (const auto& c : cases) {
    // Merges only the thresholds; the switches set before the loop stay in force.
    settings_.Merge(nullptr,
                    Record(R"({"disk_space.warning_threshold":)" + std::to_string(c.warning) +
                           R"(,"disk_space.failure_threshold":)" + std::to_string(c.failure) + "}"),
                    false);
    SetDisk(c.disk);
    testing::LogCapture logs;
    auto m = Make("/data");
    m->checkHealth();
    auto got = repo_.Take();
    if (c.severity.empty()) {
      EXPECT_TRUE(got.empty()) << c.disk.bavail;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.message;
    EXPECT_EQ(got[0].Type, "disk_space");
    EXPECT_EQ(got[0].Severity, c.severity);
    EXPECT_EQ(got[0].Message, c.message);
    EXPECT_EQ(logs.Matching("Posting disk space notification: " + c.message).size(), 1u);
  }
  // One lookup per pass, of the data directory itself, including the pass that found nothing to
  // report.
  EXPECT_EQ(statfs_paths_, std::vector<std::string>(std::size(cases), "/data"));
}

TEST_F(MonitorTest, DiskCheckFailuresAreLoggedAndTheRestOfThePassRuns) {
  settings_.Merge(nullptr, Record(R"({"disk_space.enabled":true})"), false);
  testing::LogCapture logs;
  Make("")->checkHealth();
  EXPECT_EQ(logs.Matching("checkDiskSpace - data directory not set").size(), 1u);
  SetDisk(std::nullopt);
  auto m = Make("/data");
  m->checkHealth();
  EXPECT_EQ(logs.Matching("checkDiskSpace - failed to get disk stats for /data: no such file or directory").size(), 1u);
  // Nothing available means 100% used, so a notification is due and the failing repository gets to
  // refuse it.
  SetDisk(DiskStats{1000, 0, 4096});
  repo_.SetFailing(true);
  m->checkHealth();
  EXPECT_EQ(logs.Matching("Failed to create notification: database is locked").size(), 1u);
  // Both passes of m count, though one failed to read the disk and the other to store its finding.
  // The pass with no data directory belonged to another monitor.
  EXPECT_EQ(m->GetCheckCount(), 2);
}

TEST_F(MonitorTest, RealFileSystemStatistics) {
  auto s = StatFS(dir_.path().string());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_GT(s->blocks, 0u);
  EXPECT_LE(s->bavail, s->blocks);
  EXPECT_GT(s->bsize, 0u);
  EXPECT_FALSE(StatFS((dir_ / "missing").string()).has_value());
}

TEST_F(MonitorTest, LoopRunsAtOnceThenEveryIntervalAndOneRestartForTwoRequests) {
  settings_.Merge(nullptr, Record(R"({"health_notification.interval":600})"), false);
  // The first pass is held in its disk check while two restarts are asked.
  settings_.Merge(nullptr, Record(R"({"disk_space.enabled":true})"), false);
  // Declared before the monitor because its task uses them by reference; the monitor is destroyed
  // first and waits for the task to end.
  vxsync::OneShot entered, release;
  std::atomic<int> calls{0};
  MonitorOptions o;
  o.clock = clock_;
  o.settings = &settings_;
  o.statfs = [&](const std::string&) -> util::Result<DiskStats> {
    // Only the first call blocks. All later ones answer at once with an empty disk, so no disk
    // notification is posted.
    if (calls.fetch_add(1) == 0) {
      entered.Fire();
      release.Wait();
    }
    return DiskStats{100, 100, 1};
  };
  Monitor m(domain::MonitorConfig{&repo_, "/data"}, std::move(o));
  testing::LogCapture logs;
  ASSERT_TRUE(m.Start().has_value());
  ASSERT_TRUE(entered.WaitFor(20s));
  // The first pass is still held here, so both restart requests arrive before the loop has slept
  // at all.
  settings_.Merge(nullptr, Record(R"({"health_notification.interval":3600})"), false);
  m.RestartTimer();
  m.RestartTimer();
  release.Fire();
  // The clock has not moved, so a sleep until start_ + 3600s shows that the new interval is in
  // use. Two passes have run by then: the one at the start and a single one for both requests. Had
  // each request been served, the count would be 3.
  ASSERT_TRUE(clock_->WaitForSleeper(start_ + 3600s));
  EXPECT_EQ(m.GetCheckCount(), 2);
  EXPECT_EQ(logs.Matching("Health notification interval changed, restarting timer with interval 1h0m0s").size(), 1u);

  ASSERT_TRUE(clock_->Advance(3600s));
  EXPECT_EQ(m.GetCheckCount(), 3);
  ASSERT_TRUE(clock_->Advance(3600s));
  EXPECT_EQ(m.GetCheckCount(), 4);
  m.Stop();
  // A second Stop must return without harm and add no pass; the destructor calls it once more.
  m.Stop();
  EXPECT_EQ(m.GetCheckCount(), 4);
}

TEST_F(MonitorTest, IntervalOfZeroOrLessFallsBackToAMinute) {
  for (const char* interval : {"0", "-5"}) {
    settings_.Merge(nullptr, Record(std::string(R"({"health_notification.interval":)") + interval + "}"), false);
    testing::LogCapture logs;
    auto m = Make();
    ASSERT_TRUE(m->Start().has_value());
    // The loop must sleep for 60 seconds, counted from a clock that this test never advances. A
    // wait of zero or less would otherwise let passes follow each other without a pause.
    ASSERT_TRUE(clock_->WaitForSleeper(clock_->Now() + 60s)) << interval;
    EXPECT_EQ(m->GetCheckCount(), 1);
    EXPECT_EQ(
        logs.Matching(std::string("Health notification interval ") + interval + " is not positive, using 1m0s").size(),
        1u);
    // Has to cut the sleep short, since the fake clock will not reach its end.
    m->Stop();
  }
}

}  // namespace
}  // namespace tavrin::monitoring
