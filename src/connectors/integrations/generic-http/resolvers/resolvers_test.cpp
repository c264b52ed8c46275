// The Generic HTTP connector end to end: its self-description, the fetch's
// refusals, and runs against loopback raw-file hosts over HTTP and HTTPS:
// statuses, empty, exact-limit and oversized bodies, a body that outlives
// the run's time limit, redirects to a second origin, the destination
// guard, the warnings, and the one report of every accepted fetch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connectors/domain/helpers.h"
#include "connectors/integrations/filedownload/testsupport/downloadsupport.h"
#include "connectors/integrations/generic-http/models.h"
#include "connectors/integrations/generic-http/resolvers/resolvers.h"
#include "connectors/ui/validation/validation.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/rawserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::generic_http {
namespace {

namespace fs = std::filesystem;
using filedownload::testsupport::Input;
using filedownload::testsupport::RunPlace;
using testing::HttpRequest;
using testing::HttpResponse;
using ui::models::AppConnectorInput;

// Both values are distinctive, so finding one in a log line means that a credential was written
// there.
constexpr const char* kPassword = "pa55-w0rd-secret";
constexpr const char* kToken = "tok-3f9a-secret";

std::string HexSHA256(const std::string& data) {
  fileapi::StringReader r(data);
  return *fileapi::HexSHA256(&r);
}

// The %q verb adds the quotes and escapes the URL, so Data("   ") gives {"fileUrl":"   "}, an
// answer that is present but blank.
std::string Data(const std::string& url) { return util::Sprintf(R"({"fileUrl":%q})", url); }

// Compares the whole description with the stored JSON, then checks separately the parts that
// DescribeWithLogo changes or that the two capabilities must share.
TEST(GenericHTTPDescription, MatchesTheGoldenForm) {
  ASSERT_TRUE(Text.IsValid());
  auto d = resolvers::ConnectorGenericHTTP(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  filedownload::testsupport::ExpectGoldenDescription(
      *d, "src/connectors/integrations/generic-http/resolvers/testdata/connector.json", kLogoPath);

  // The token scheme has "Bearer" as its default and placeholder; the sets
  // keep their labels.
  std::vector<std::string> labels;
  for (const auto& set : d->Auth) {
    labels.push_back(set.Label);
    for (const auto& f : set.Fields) {
      if (f.FieldName != "authTokenScheme") continue;
      EXPECT_EQ(f.DefaultValue.Value, "Bearer");
      EXPECT_EQ(f.Placeholder, "Bearer");
    }
  }
  // The unlabelled set is expected first although DescribeWithLogo names NoAuth last, so the order
  // of the form is not the order of that call.
  EXPECT_EQ(labels, (std::vector<std::string>{"", "Basic", "Token", "OAuth 2.0"}));
  ASSERT_EQ(d->Capabilities.size(), 2u);
  EXPECT_EQ(d->Capabilities[0].Feature, ui::models::features::Input);
  EXPECT_EQ(d->Capabilities[1].Feature, ui::models::features::Intel);
  // Only the feature may differ between the two capabilities; a field added for one of them alone
  // would fail here.
  EXPECT_EQ(d->Capabilities[0].FieldSets, d->Capabilities[1].FieldSets);
}

// Runs the form's own validators on sample URLs, then checks the error for an absent logo and the
// operation names in the schema.
TEST(GenericHTTPDescription, TheURLValidatorAndAMissingLogo) {
  const auto validators = GenericHttpCapability(ui::models::features::Input).FieldSets.at(0).Fields.at(0).Validators;
  // The three refused URLs break one rule each: the scheme is neither https nor http, the path
  // ends in a slash, or the host has no top-level domain. Each must give exactly one message.
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"https://files.example.com/list.txt", true},
           {"http://files.example.com/list.txt", true},
           {"ftp://files.example.com/list.txt", false},
           {"https://files.example.com/feeds/", false},
           {"https://fileserver/list.txt", false},
       }) {
    SCOPED_TRACE(url);
    auto messages = ui::validation::applyValidators("fileUrl", vxjson::JSONValue(url), validators);
    if (ok) {
      // The streamed at(0) is evaluated only when the expectation fails, that is when a message
      // exists, so it cannot throw on an empty list.
      EXPECT_TRUE(messages.empty()) << messages.at(0);
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_NE(messages[0].find("Enter a valid URL"), std::string::npos) << messages[0];
    }
  }
  // The path names no embedded resource. The expected text joins the prefix added by
  // DescribeWithLogo to the error from GetGenericHttpLogo.
  auto d = resolvers::DescribeWithLogo(GetGenericHttpLogo("src/no/such/logo.png"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "unable to fetch generic HTTP logo: logo for Generic HTTP not embedded");
  filedownload::testsupport::ExpectSchemaQueries(resolvers::kSchemaPath, "connectorGenericHttp", "genericHttpFetch");
}

// Gives each test a plain and a TLS host with the same content, a run place, and a resolver bound
// to them. Tests change the resolver's processor, limit or client options before they fetch.
class GenericHTTPRun : public ::testing::Test {
 protected:
  // The self-signed certificate serves both as the TLS host's identity and as the resolver's extra
  // CA file, which is why https downloads verify without skipping checks.
  GenericHTTPRun()
      : cert(testing::MakeSelfSignedCert(certs.path())),
        host([this](const HttpRequest& r) { return Serve(r); }),
        tls_host([this](const HttpRequest& r) { return Serve(r); },
                 testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}),
        resolver(place.Resolver<resolvers::Resolver>(cert.cert.string())) {}

  // Both hosts answer from this one table, so a difference between an http and an https case comes
  // from the transport and not from the content.
  virtual HttpResponse Serve(const HttpRequest& r) {
    const std::string path = runs::testsupport::Path(r.target);
    if (path == "/list.txt") return {.body = "10.0.0.1\tbad\n10.0.0.2\tworse\n"};
    if (path == "/page.html") return {.headers = {{"Content-Type", "text/html"}}, .body = "<html>login</html>"};
    if (path == "/empty") return {.body = ""};
    if (path == "/broken") return {.status = 500, .body = "down"};
    return {.status = 404, .body = "no such file"};
  }

  // One fetch to its report.
  runs::FetchAnswer Run(const AppConnectorInput& in, runs::testsupport::Recorder& rec) {
    // The count is taken before the fetch, since the report may arrive before the call returns.
    // Counting from it also lets a recorder that already holds reports be used again.
    const size_t before = rec.outputs.size() + rec.errors.size();
    auto answer = resolver.GenericHTTPFetch(ui::models::Context::Background(), in);
    // A refused fetch starts no run and so never reports; waiting for it would only run into the
    // timeout.
    if (answer.Ack.Success) {
      EXPECT_TRUE(rec.WaitFor(before + 1));
    }
    return answer;
  }

  // The declaration order matters. The certificate is written into certs, tls_host reads the
  // certificate, and resolver points into place. Destruction goes the other way, so place shuts
  // its runner down while both hosts still exist.
  testing::TempDir certs;
  testing::CertKey cert;
  testing::HttpServer host;
  testing::HttpServer tls_host;
  RunPlace place{resolvers::kFolder};
  resolvers::Resolver resolver;
};

// Each refusal must show in the answer itself and leave no trace in the runner, the recorder or
// the folder.
TEST_F(GenericHTTPRun, RefusalsAnswerAtOnceAndStartNothing) {
  struct Case {
    std::string name, data, auth, error;
  };
  // A missing key and an empty string give the same error, as FileURL is empty in both. The last
  // two cases carry a usable URL, so their errors can come only from decoding the work order and
  // the authentication answers.
  for (const Case& c : std::vector<Case>{
           {"no URL", "{}", R"({"type":"NO_AUTH"})", "a file URL is required"},
           {"an empty URL", R"({"fileUrl":""})", R"({"type":"NO_AUTH"})", "a file URL is required"},
           {"a number for the URL", R"({"fileUrl":5})", R"({"type":"NO_AUTH"})", "extracting models.Config data: "},
           {"an object for the URL", R"({"fileUrl":{"a":1}})", R"({"type":"NO_AUTH"})",
            "extracting models.Config data: "},
           {"a number for the entity", R"({"fileUrl":"https://x.example.com/a","entityID":5})", R"({"type":"NO_AUTH"})",
            "extracting models.InputData data: "},
           {"a list for the user", R"({"fileUrl":"https://x.example.com/a"})", R"({"type":"BASIC","username":[1]})",
            "extracting models.AuthProfiles data: "},
       }) {
    SCOPED_TRACE(c.name);
    auto in = Input("GenericHTTP-v1", "refused-" + c.name, c.data, c.auth, ui::models::features::Intel);
    auto answer = resolver.GenericHTTPFetch(ui::models::Context::Background(), in);
    EXPECT_FALSE(answer.Ack.Success);
    EXPECT_FALSE(answer.Ack.Message.has_value());
    EXPECT_EQ(answer.Ack.EntityID, in.EntityID);
    EXPECT_EQ(answer.Ack.Feature, ui::models::features::Intel);
    // Err is a status that is true on success, so this assertion demands that an error is present
    // before its message is read.
    ASSERT_FALSE(answer.Err);
    EXPECT_TRUE(answer.Err.error().Message().starts_with(c.error)) << answer.Err.error().Message();
    // Runs are keyed by connector and entity, and each case has its own entity, so a run started
    // by an earlier case could not be mistaken for this one.
    EXPECT_FALSE(place.runner().Running(runs::RunKey(in.ConnectorID, in.EntityID)));
  }
  EXPECT_TRUE(place.rec.outputs.empty() && place.rec.errors.empty());
  EXPECT_TRUE(place.TmpFiles().empty());
}

// Covers delivery and failure with the same check at the end: one report in total, and no file
// left once the delivered one is taken away.
TEST_F(GenericHTTPRun, EachAcceptedFetchReportsOnceAndLeavesNoFileOnFailure) {
  struct Case {
    std::string name;
    std::string data;
    std::string content;  // delivered when the error is empty
    std::string error;    // the start of the reported error
  };
  const std::string list = "10.0.0.1\tbad\n10.0.0.2\tworse\n";
  // The identity case puts another entity, feature, connector and folder into the answers; the
  // checks below still expect the call's own. Blank and scheme-less URLs pass Config::Valid and
  // fail only as a request, hence the "GET " prefix. The retries after status 500 cost no real
  // waiting, because RunPlace replaces the client's sleeper with one that returns at once.
  for (const Case& c : std::vector<Case>{
           {"https", Data(tls_host.url() + "/list.txt"), list, ""},
           {"plain http", Data(host.url() + "/list.txt"), list, ""},
           {"keys in any letter case", util::Sprintf(R"({"FILEURL":%q})", tls_host.url() + "/list.txt"), list, ""},
           {"the call's identity whatever the answers say",
            util::Sprintf(R"({"fileUrl":%q,"entityID":"999","feature":"YARA","connectorID":"x","TmpPath":"/etc"})",
                          host.url() + "/list.txt"),
            list, ""},
           {"an HTML page byte for byte", Data(host.url() + "/page.html"), "<html>login</html>", ""},
           {"an empty body", Data(host.url() + "/empty"), "", ""},
           {"404", Data(host.url() + "/missing.txt"), "",
            "api returned status 404 for " + host.url() + "/missing.txt: 404 Not Found"},
           {"500 after the client's retries", Data(host.url() + "/broken"), "",
            "api returned status 500 for " + host.url() + "/broken: 500 Internal Server Error"},
           {"only spaces", Data("   "), "", "GET "},
           {"no scheme", Data("files.example.com/list.txt"), "", "GET "},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    // The processor is replaced for each case so that the counts below start at zero. Run waits
    // for the report, which keeps the local recorder alive until it has arrived.
    resolver.Base.DataProcessor = &rec;
    auto in = Input("GenericHTTP-v1", "run-" + c.name, c.data, R"({"type":"NO_AUTH"})", ui::models::features::Intel);
    auto answer = Run(in, rec);
    ASSERT_TRUE(answer.Err) << answer.Err.error().Message();
    EXPECT_TRUE(answer.Ack.Success);
    EXPECT_FALSE(answer.Ack.Message.has_value());
    EXPECT_EQ(answer.Ack.Feature, ui::models::features::Intel);
    // Outputs and errors are added up, so a run that both delivered a file and reported an error
    // would fail here.
    ASSERT_EQ(rec.outputs.size() + rec.errors.size(), 1u);
    if (c.error.empty()) {
      ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
      const auto& out = rec.outputs[0];
      EXPECT_EQ(out.EntityID, in.EntityID);
      EXPECT_EQ(out.Feature, ui::models::features::Intel);
      EXPECT_EQ(out.CustomFilename, "");
      EXPECT_EQ(rec.contents[0], c.content);
      EXPECT_EQ(out.Sha256, HexSHA256(c.content));
      const fs::path file(out.Filepath);
      EXPECT_EQ(file.parent_path(), place.tmp());
      EXPECT_TRUE(file.filename().string().starts_with("generichttp-")) << file;
      EXPECT_TRUE(file.filename().string().ends_with(".tsv")) << file;
      struct stat st {};
      ASSERT_EQ(::stat(out.Filepath.c_str(), &st), 0);
      // The mask drops the file type bits. The remaining 0600 lets only the owner read and write
      // the download.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      fs::remove(file);  // the processor's to remove
    } else {
      ASSERT_EQ(rec.errors.size(), 1u);
      EXPECT_EQ(rec.errors[0].EntityID, in.EntityID);
      EXPECT_EQ(rec.errors[0].Feature, ui::models::features::Intel);
      EXPECT_TRUE(rec.Error().starts_with(c.error)) << rec.Error();
      // The log line must end with the same error that the processor received, so the two can be
      // matched by their text.
      EXPECT_EQ(logs.Matching("error encountered during Generic HTTP fetch intel: " + rec.Error()).size(), 1u);
    }
    // For a delivery the file was removed just above, so this finds extra files; for a failure it
    // shows that the run cleaned up after itself.
    EXPECT_TRUE(place.TmpFiles().empty());
  }
}

// Downloads two bodies around the limit: 209715200 bytes must arrive whole, and 209715201 bytes
// must be reported as an error.
TEST_F(GenericHTTPRun, TheDownloadLimitItselfIsDeliveredAndOneByteMoreIsNot) {
  // The limit is 200 * 1024 * 1024 bytes. It is pinned here because the error text expected below
  // spells the number out.
  ASSERT_EQ(domain::DownloadLimit, 209'715'200u);
  testing::HttpServer big([](const HttpRequest& r) {
    return HttpResponse{.body = std::string(domain::DownloadLimit + (r.target == "/over" ? 1 : 0), 'z')};
  });
  // Only the digest and the size are kept of the delivered file.
  struct Digests : ui::models::AppConnectorOutputProcessor {
    // The processor owns a delivered file, so it takes the size first and then removes the file;
    // otherwise the folder check at the end would fail.
    util::Status Process(const ui::models::AppConnectorOutput& out) override {
      // The two runs may report from different threads, so the lists are guarded. Notifying with
      // the lock held also keeps the waiter from returning, and the test from destroying cv,
      // before the notification is done.
      std::lock_guard g(mu);
      sizes.push_back(static_cast<int64_t>(fs::file_size(out.Filepath)));
      digests.push_back(out.Sha256);
      fs::remove(out.Filepath);
      cv.notify_all();
      return util::Ok();
    }
    util::Status ProcessError(const ui::models::AppConnectorOutputError& out) override {
      std::lock_guard g(mu);
      errors.push_back(out.Error->Message());
      cv.notify_all();
      return util::Ok();
    }
    void WaitForTwo() {
      std::unique_lock l(mu);
      // Counting both lists makes the order of the two reports irrelevant. The result of the wait
      // is ignored, as after a timeout the assertions on the lists fail anyway.
      cv.wait_for(l, std::chrono::seconds(300), [&] { return sizes.size() + errors.size() >= 2; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> sizes;
    std::vector<std::string> digests, errors;
  } digests;
  resolver.Base.DataProcessor = &digests;
  // The fixture's Run is not used because it waits on a Recorder; here only acceptance is checked,
  // and WaitForTwo does the waiting.
  ASSERT_TRUE(resolver.GenericHTTPFetch({}, Input("GenericHTTP-v1", "exact", Data(big.url() + "/exact"))).Err);
  ASSERT_TRUE(resolver.GenericHTTPFetch({}, Input("GenericHTTP-v1", "over", Data(big.url() + "/over"))).Err);
  digests.WaitForTwo();
  // Comparing the whole list proves that one file was delivered and that the oversized one never
  // reached Process.
  ASSERT_EQ(digests.sizes, std::vector<int64_t>{static_cast<int64_t>(domain::DownloadLimit)});
  EXPECT_EQ(digests.digests[0], HexSHA256(std::string(domain::DownloadLimit, 'z')));
  EXPECT_EQ(digests.errors,
            std::vector<std::string>{"download size exceeds the configured limit: file size exceeds 209715200 bytes"});
  EXPECT_TRUE(place.TmpFiles().empty());
}

TEST_F(GenericHTTPRun, ABodyThatOutlivesTheTimeLimitIsReportedAndRemoved) {
  // Headers and a first part of the body, then nothing more.
  testing::RawServer slow({{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst part", .hold = true}});
  // The response promises 100000 bytes and sends ten, so the read can end only through this limit,
  // shortened from ten minutes to 400 milliseconds.
  resolver.Limit = std::chrono::milliseconds(400);
  testing::LogCapture logs;
  auto answer = Run(Input("GenericHTTP-v1", "slow", Data(slow.url() + "/feed.txt")), place.rec);
  ASSERT_TRUE(answer.Ack.Success);
  ASSERT_EQ(place.rec.errors.size(), 1u);
  // The error is compared by kind, not by text, so context added on its way up does not matter.
  EXPECT_TRUE(place.rec.errors[0].Error->Is(ui::models::ErrDeadlineExceeded)) << place.rec.Error();
  EXPECT_TRUE(place.rec.outputs.empty());
  EXPECT_TRUE(place.TmpFiles().empty());
  // The line says "input" because the Input helper uses that feature when none is given.
  EXPECT_EQ(logs.Matching("error encountered during Generic HTTP fetch input: ").size(), 1u);
}

// Follows a redirect between two servers and checks what each received, then searches the log for
// the secrets.
TEST_F(GenericHTTPRun, CredentialsStayWithTheFirstOriginAndOutOfLogs) {
  testing::HttpServer second([](const HttpRequest&) { return HttpResponse{.body = "moved content"}; });
  testing::HttpServer first([&](const HttpRequest& r) {
    // The second server has the same loopback host but its own port, which is enough to make it
    // another origin.
    if (r.target == "/moved") return HttpResponse{.status = 302, .headers = {{"Location", second.url() + "/file"}}};
    return HttpResponse{.status = 404};
  });
  struct Case {
    std::string name, auth, header;
  };
  // The first case uses the standard header. The second sends the token in a header the operator
  // named, which a rule that strips only Authorization would miss.
  for (const Case& c : std::vector<Case>{
           {"basic", util::Sprintf(R"({"type":"BASIC","username":"feeds","password":%q})", kPassword), "Authorization"},
           {"token in a header of its own",
            util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"X-Feed-Token","authTokenScheme":""})",
                          kToken),
            "X-Feed-Token"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    resolver.Base.DataProcessor = &rec;
    auto in = Input("GenericHTTP-v1", "redirect-" + c.name, Data(first.url() + "/moved"), c.auth);
    // A configured custom header can carry a secret as well, so it holds the token here and must
    // also stay with the first origin.
    in.ClientConfig = ui::models::ClientConfigInput{
        .Headers = {{.Key = "X-Custom-Key", .Values = {std::string(kToken)}}}, .MaxRetries = 0};
    ASSERT_TRUE(Run(in, rec).Ack.Success);
    ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
    EXPECT_EQ(rec.contents[0], "moved content");
    fs::remove(rec.outputs[0].Filepath);

    auto asked = first.requests();
    ASSERT_FALSE(asked.empty());
    // The servers live through both cases and their request lists keep growing, so back() picks
    // the request of the current case.
    EXPECT_NE(asked.back().Header(c.header), "");
    EXPECT_EQ(asked.back().Header("X-Custom-Key"), kToken);
    auto moved = second.requests();
    ASSERT_FALSE(moved.empty());
    // The redirect must still be followed, only without the credentials: the content has arrived,
    // yet all these headers are empty at the second server.
    EXPECT_EQ(moved.back().Header("Authorization"), "");
    EXPECT_EQ(moved.back().Header(c.header), "");
    EXPECT_EQ(moved.back().Header("X-Custom-Key"), "");

    // The warning names the first server's address, as that is where the credentials went over
    // plain http.
    EXPECT_EQ(logs.Matching("credentials sent over plain http to " + first.address()).size(), 1u);
    // Every captured line is searched, including the warning itself, which may name the address
    // but not the secret.
    for (const auto& line : logs.Lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }
}

TEST_F(GenericHTTPRun, TheDestinationGuardIsAlwaysOn) {
  testing::HttpServer to_metadata([](const HttpRequest&) {
    return HttpResponse{.status = 302, .headers = {{"Location", "http://169.254.169.254/latest/meta-data/"}}};
  });
  struct Case {
    std::string name, url;
    bool allow_loopback;
    std::string error;
  };
  // The first case connects directly to a forbidden address. The second allows loopback so that
  // the first hop succeeds and the redirect's target is what gets refused. The third shows that
  // the loopback switch does not open 0.0.0.0.
  for (const Case& c : std::vector<Case>{
           {"loopback unless allowed", host.url() + "/list.txt", false, "destination address 127.0.0.1 is not allowed"},
           {"a redirect to a metadata address", to_metadata.url() + "/", true,
            "destination address 169.254.169.254 is not allowed"},
           {"an unspecified address", "http://0.0.0.0:9/list.txt", true, "destination address 0.0.0.0 is not allowed"},
       }) {
    SCOPED_TRACE(c.name);
    runs::testsupport::Recorder rec;
    resolver.Base.DataProcessor = &rec;
    resolver.Client.guard_allow_loopback = c.allow_loopback;
    auto in = Input("GenericHTTP-v1", "guard-" + c.name, Data(c.url));
    in.ClientConfig = ui::models::ClientConfigInput{.MaxRetries = 0};
    ASSERT_TRUE(Run(in, rec).Ack.Success);
    ASSERT_EQ(rec.errors.size(), 1u);
    // The refusal is searched for anywhere in the text, since the reported error may have request
    // details in front of it.
    EXPECT_NE(rec.Error().find(c.error), std::string::npos) << rec.Error();
    EXPECT_TRUE(place.TmpFiles().empty());
  }
}

// Calls through the registry entry, which receives only the base resolver and the runner. The
// fixture's client options play no part, so the base's switch alone decides whether loopback is
// reachable.
TEST_F(GenericHTTPRun, TheRegistryEntryTakesTheServersLoopbackSwitch) {
  const runs::ConnectorEntry entry = resolvers::Entry();
  ASSERT_EQ(entry.ID, "GenericHTTP-v1");
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    runs::testsupport::Recorder rec;
    runs::Resolver base = resolver.Base;
    base.DataProcessor = &rec;
    base.AllowLoopbackDestinations = allow;
    // The plain host is used because the fixture's CA file does not travel with the base resolver,
    // so the self-signed host would not be trusted.
    auto in = Input("GenericHTTP-v1", util::Sprintf("entry-%v", allow), Data(host.url() + "/list.txt"));
    in.ClientConfig = ui::models::ClientConfigInput{.MaxRetries = 0};
    // The capability's announced name finds the method, as the runtime looks it up.
    auto answer = entry.FetchMethods.at("genericHttpFetch")(base, place.runner(), {}, in);
    ASSERT_TRUE(answer.Ack.Success);
    ASSERT_TRUE(rec.WaitFor());
    if (allow) {
      ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
      EXPECT_EQ(rec.contents[0], "10.0.0.1\tbad\n10.0.0.2\tworse\n");
      fs::remove(rec.outputs[0].Filepath);
    } else {
      EXPECT_NE(rec.Error().find("destination address 127.0.0.1 is not allowed"), std::string::npos) << rec.Error();
    }
  }
}

TEST_F(GenericHTTPRun, SkippedCertificateChecksAreWarnedAbout) {
  // Without the CA file nothing vouches for the self-signed certificate, so the download can
  // succeed only when the checks are skipped.
  resolver.Client.ca_file.clear();
  struct Case {
    bool skip;
    bool delivered;
  };
  for (const Case& c : std::vector<Case>{{false, false}, {true, true}}) {
    SCOPED_TRACE(c.skip);
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    resolver.Base.DataProcessor = &rec;
    auto in = Input("GenericHTTP-v1", util::Sprintf("tls-%v", c.skip), Data(tls_host.url() + "/list.txt"));
    in.ClientConfig = ui::models::ClientConfigInput{.SslSkipVerify = c.skip, .MaxRetries = 0};
    ASSERT_TRUE(Run(in, rec).Ack.Success);
    // Run has already waited for a report, so zero outputs means that the failed certificate check
    // was reported as an error.
    EXPECT_EQ(rec.outputs.size(), c.delivered ? 1u : 0u) << rec.Error();
    // The warning must appear once when checks are off and not at all otherwise, even though the
    // second download fails.
    EXPECT_EQ(logs.Matching("TLS certificate checks are off for connector Generic HTTP").size(), c.skip ? 1u : 0u);
    if (c.delivered) fs::remove(rec.outputs[0].Filepath);
  }
}

TEST_F(GenericHTTPRun, FetchesSideBySideEachGetAFileOfTheirOwn) {
  constexpr int kFetches = 12;
  // All twelve are started before any is waited for, so that they can overlap. Each has its own
  // entity because runs are keyed by connector and entity.
  for (int i = 0; i < kFetches; ++i)
    ASSERT_TRUE(resolver
                    .GenericHTTPFetch(
                        {}, Input("GenericHTTP-v1", util::Sprintf("side-%d", i), Data(tls_host.url() + "/list.txt")))
                    .Ack.Success);
  ASSERT_TRUE(place.rec.WaitFor(kFetches));
  ASSERT_EQ(place.rec.outputs.size(), static_cast<size_t>(kFetches)) << place.rec.Error();
  std::set<std::string> paths, entities;
  for (const auto& out : place.rec.outputs) {
    paths.insert(out.Filepath);
    entities.insert(out.EntityID);
  }
  // A set drops duplicates, so twelve entries mean that no two runs shared a path; the contents
  // check below shows that none wrote into another's file.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kFetches));
  EXPECT_EQ(entities.size(), static_cast<size_t>(kFetches));
  for (const auto& c : place.rec.contents) EXPECT_EQ(c, "10.0.0.1\tbad\n10.0.0.2\tworse\n");
}

TEST_F(GenericHTTPRun, RunsStoppedByTheShutdownStillReportOnce) {
  // Four of the promised 100 bytes are sent and the connection is held, so a download from here
  // cannot finish before the shutdown.
  testing::RawServer slow({{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", .hold = true}});
  // The test has a runner of its own, so it can shut it down without touching the one that
  // RunPlace owns.
  runs::Runner one(1, 8);
  resolver.Runs = &one;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(resolver.GenericHTTPFetch({}, Input("GenericHTTP-v1", util::Sprintf("stop-%d", i), Data(slow.url())))
                    .Ack.Success);
  // The recorder is read without waiting, so the shutdown must not return until all three accepted
  // runs have reported.
  one.Shutdown();
  EXPECT_TRUE(place.rec.outputs.empty());
  ASSERT_EQ(place.rec.errors.size(), 3u);
  // Each run must report a cancellation, whatever stage it had reached, so that no accepted fetch
  // ends in silence.
  for (const auto& e : place.rec.errors) EXPECT_TRUE(e.Error->Is(ui::models::ErrCanceled)) << e.Error->Message();
  EXPECT_TRUE(place.TmpFiles().empty());
}

}  // namespace
}  // namespace tavrin::connectors::integrations::generic_http
