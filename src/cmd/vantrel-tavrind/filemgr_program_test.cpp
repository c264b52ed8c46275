// The file-manager and notification routes of the running program over
// loopback HTTPS with curl: users signed in through the login route, each
// with a role of exactly the actions under test, upload, share, read back
// and change files, and read and set the notification settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Counts what uploads have stored, so a test can compare the number before and after a request.
// The directory may not exist yet, and directory_iterator would throw on it, so that case counts
// as zero.
size_t Blobs(const Site& s) {
  size_t n = 0;
  const fs::path dir = fs::path(s.data) / "file-content";
  if (!fs::exists(dir)) return 0;
  // The bool adds 1 for a regular file and 0 for anything else; subdirectories are neither counted
  // nor entered.
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// Runs one real server per test: gtest builds a fresh fixture each time, so accounts, files and
// settings don't carry over between tests. SetUp makes the root account with the command-line tool
// first and starts the server after that, because the login at the end needs the account and its
// password to exist. The ASSERTs stop SetUp at the first failed step, and gtest then skips the
// test body.
class FileManagerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("curl");
    // Called from SetUp and not from a constructor, so that a derived fixture's override runs,
    // with the derived members already built. It must come before the site is written, or its keys
    // would come too late.
    Configure();
    s_.Write();
    auto made = s_.Cmd({"create-user", "-a", "root"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto reset = RunWithInput({"-c", s_.conf, "reset-password", "-p", "root"}, "Root-pass-1\n");
    ASSERT_EQ(reset.status, 0) << reset.err;
    srv_ = std::make_unique<Server>(s_);
    ASSERT_TRUE(srv_->p.WaitForPort(s_.port, 90s)) << srv_->p.Describe();
    admin_ = Login(s_, "root", "Root-pass-1");
    ASSERT_FALSE(admin_.empty());
  }

  // The qualified name is needed: inside the class a plain UserWith would find this two-argument
  // member and hide the namespace's function.
  std::string UserWith(const std::string& name, const std::string& actions) {
    return vantrel_tavrind::UserWith(s_, admin_, name, actions);
  }

  // Extra configuration keys, before the server starts.
  virtual void Configure() {}

  Site s_;
  // Declared after s_, so it is destroyed first, while the site it was started from still exists.
  std::unique_ptr<Server> srv_;
  std::string admin_;
};

// The two users differ in one action: editor may change files, sharer may change shared ones. The
// same requests sent by each show which action a route asks for.
TEST_F(FileManagerProgram, UploadShareReadAndChange) {
  const std::string editor = UserWith("editor", "list_files,edit_files");
  const std::string sharer = UserWith("sharer", "list_files,edit_files_shared");
  const std::string content = s_.dir.Write("hosts.txt", "10.0.0.1\tbad\n").string();

  // The role has edit_files, so it is the tenantID=shared field that gets this upload refused.
  auto refused = Curl(s_, "POST", "/filemgr/stores/input", editor, "",
                      {"name=hosts.txt", "tenantID=shared", "content=@" + content});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, Error("user does not have permission to share the file"));
  // Sent as root, and the message speaks of the store instead of a permission: this store takes no
  // uploads through this route.
  auto icon = Curl(s_, "POST", "/filemgr/stores/exporter-icon", admin_, "", {"name=i", "content=@" + content});
  EXPECT_EQ(icon.status, 403);
  EXPECT_EQ(icon.body, Error("Files cannot be uploaded to the exporter-icon store"));
  // Counted after the two refusals above, so the comparison below covers the bad name alone. The
  // status by itself wouldn't show whether the content had been written before the name was
  // checked.
  const size_t before = Blobs(s_);
  auto bad_name = Curl(s_, "POST", "/filemgr/stores/input", editor, "", {"name=.x", "content=@" + content});
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(Blobs(s_), before) << "a refused name saved content";

  auto shared = Curl(s_, "POST", "/filemgr/stores/input", sharer, "",
                     {"name=hosts.txt", "tenantID=shared", "content=@" + content});
  ASSERT_EQ(shared.status, 201) << shared.body;
  EXPECT_EQ(shared.Text("tenantID"), "shared");
  const int64_t id = shared.json.object_if()->AsInt64("id");
  const std::string hash = shared.Text("hash");

  auto missing = Curl(s_, "POST", "/filemgr/stores/nowhere", sharer, "", {"name=n", "content=@" + content});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Error("File Manager Store: not found"));
  // Another user stores the same bytes under another name and gets the same hash, so the hash
  // follows the content and not the name or the uploader.
  auto again = Curl(s_, "POST", "/filemgr/stores/input", editor, "", {"name=again.txt", "content=@" + content});
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.Text("hash"), hash);

  auto download = Curl(s_, "GET", util::Sprintf("/filemgr/files/%d/content", id), editor);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.type, "application/octet-string");
  EXPECT_EQ(download.body, "10.0.0.1\tbad\n");
  // File IDs are also read with a base prefix: an ID of 26 goes out as 0x1a here and must come
  // back as 26.
  auto hex = Curl(s_, "GET", util::Sprintf("/filemgr/files/0x%x/info", id), editor);
  EXPECT_EQ(hex.status, 200);
  EXPECT_EQ(hex.json.object_if()->AsInt64("id"), id);
  auto abc = Curl(s_, "GET", "/filemgr/files/abc/info", editor);
  EXPECT_EQ(abc.status, 400);
  EXPECT_EQ(abc.body, Error(R"(Invalid file ID: parsing "abc": invalid syntax)"));

  // The same empty change is sent twice. The file is shared, so edit_files is not enough for the
  // editor, while the sharer's succeeds even with no field to change.
  EXPECT_EQ(Curl(s_, "PATCH", util::Sprintf("/filemgr/files/%d", id), editor, "{}").status, 403);
  EXPECT_EQ(Curl(s_, "PATCH", util::Sprintf("/filemgr/files/%d", id), sharer, "{}").status, 200);
  // The content is the hosts line from above, with no certificate in it, so this store refuses it
  // with 400 although the input store took it.
  auto bundle = Curl(s_, "POST", "/filemgr/stores/ca-bundles", editor, "", {"name=corp", "content=@" + content});
  EXPECT_EQ(bundle.status, 400);
  EXPECT_EQ(bundle.body, Error("no certificates in the CA Bundle"));

  // The server is stopped first, so the audit files are read after the process has ended and no
  // longer change. The iterator gives them in no fixed order, which is why the checks below look
  // for substrings and not for a sequence.
  EXPECT_EQ(srv_->Stop(), 0);
  std::string audit;
  for (const auto& e : fs::directory_iterator(fs::path(s_.data) / "audit")) audit += testing::ReadFile(e.path());
  EXPECT_THAT(audit, HasSubstr("FileUpload"));
  EXPECT_THAT(audit, HasSubstr("FileUpdate"));
  EXPECT_THAT(audit, HasSubstr(R"("storeName":"input")"));
}

// The reader's role lacks edit_notifications, so its PATCH gets 403; the editor's requests then
// show which values are accepted.
TEST_F(FileManagerProgram, NotificationSettingsAndSlack) {
  const std::string reader = UserWith("nreader", "get_notifications");
  const std::string editor = UserWith("neditor", "get_notifications,edit_notifications");
  auto defaults = Curl(s_, "GET", "/settings/notifications", reader);
  EXPECT_EQ(defaults.status, 200);
  // 1440 minutes is one day (24 * 60); the 10080 set below is seven of them.
  EXPECT_EQ(defaults.json.object_if()->AsInt64("health_check_interval_minutes"), 1440);
  EXPECT_EQ(Curl(s_, "PATCH", "/settings/notifications", reader, R"({"backup_enabled":false})").status, 403);
  auto week = Curl(s_, "PATCH", "/settings/notifications", editor, R"({"health_check_interval_minutes":10080})");
  EXPECT_EQ(week.status, 200);
  EXPECT_EQ(week.json.object_if()->AsInt64("health_check_interval_minutes"), 10080);
  // The same user and field succeeded just above, so the 400 is about the value zero and not about
  // the role.
  EXPECT_EQ(Curl(s_, "PATCH", "/settings/notifications", editor, R"({"health_check_interval_minutes":0})").status, 400);
  auto list = Curl(s_, "GET", "/notifications?dismissed=false", reader);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(Curl(s_, "GET", "/notifications?dismissed=x", reader).status, 400);
  // Without a configured prefix the check falls back to Slack's own. The expected text is that of
  // the prefix check and not of a failed connection, so the URL is refused before it is tried.
  auto foreign = Curl(s_, "POST", "/settings/notifications/clients/slack/test", editor,
                      R"({"webhook_url":"https://127.0.0.1:1/hook"})");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, Error("Invalid Slack webhook URL - must start with https://hooks.slack.com/"));
  auto clients = Curl(s_, "GET", "/settings/notifications/clients", reader);
  EXPECT_THAT(clients.body, HasSubstr(R"("configured":false)"));
}


// The Slack test route against a receiver on loopback TLS that the
// configuration file names as the webhook prefix, with its CA: nothing leaves
// the machine, and the prefix is the configuration's, not Slack's.
class SlackProgram : public FileManagerProgram {
 protected:
  // The receiver is a member of this class and is complete by the time SetUp calls this, so its
  // URL is known. The receiver's own certificate also serves as the CA file. %q adds the quotes
  // around the path itself, while %s stands inside quotes already written.
  void Configure() override {
    vxjson::JSONObject n;
    ASSERT_TRUE(vxjson::Decode(util::Sprintf(R"({"slack-webhook-url-prefix": "%s/services/", "slack-ca-file": %q})",
                                             receiver_.url(), s_.web.cert.string()),
                               n));
    s_.extra.Set("notifications", vxjson::JSONValue(std::move(n)));
  }

  // Slack answers a delivered message with "ok".
  testing::HttpServer receiver_{[](const testing::HttpRequest&) { return testing::HttpResponse{200, {}, "ok"}; },
                                testing::HttpServerTls{s_.web.cert, s_.web.key, {}}};
};

TEST_F(SlackProgram, TestMessageReachesOnlyTheConfiguredReceiver) {
  const std::string editor = UserWith("seditor", "get_notifications,edit_notifications");
  auto test = [&](const std::string& url) {
    return Curl(s_, "POST", "/settings/notifications/clients/slack/test", editor,
                util::Sprintf(R"({"webhook_url":%q})", url));
  };
  const std::string hook = receiver_.url() + "/services/T0/B0/x";

  auto slack = test("https://hooks.slack.com/services/T0/B0/x");
  EXPECT_EQ(slack.status, 400) << "Slack's own prefix is not the configured one";
  EXPECT_THAT(slack.body, HasSubstr("must start with " + receiver_.url() + "/services/"));
  // The refusal must come before any delivery; this also makes the count of one request below
  // belong to the accepted hook alone.
  EXPECT_TRUE(receiver_.requests().empty());

  auto sent = test(hook);
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.Text("message"), "Test notification sent successfully");
  auto got = receiver_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/services/T0/B0/x");
  EXPECT_THAT(got[0].body, HasSubstr("Tavrin notification test - configuration successful"));

  // The handler is swapped on the running receiver, so the URL and the configuration stay as they
  // were and only the answer changes.
  receiver_.SetHandler([](const testing::HttpRequest&) { return testing::HttpResponse{500, {}, "boom"}; });
  auto failed = test(hook);
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.Text("error"), HasSubstr("Test failed: "));

  // A receiver that never answers: the route gives up at its own deadline.
  receiver_.SetHandler([](const testing::HttpRequest&) {
    testing::HttpResponse r;
    // Longer than the 30 s bound checked below, so a route that simply waited for the receiver
    // would fail the test.
    r.delay = 60s;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  auto silent = test(hook);
  EXPECT_EQ(silent.status, 500);
  EXPECT_THAT(silent.Text("error"), HasSubstr("Test failed: "));
  // The bound leaves 20 s over the deadline for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the route waited past its 10-second deadline";
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
