// The GitHub connector: its self-description, the host check that keeps
// the instance's credentials with GitHub, and runs with Basic
// authentication against a loopback stand-in that GitHub's host names are
// pointed at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/integrations/filedownload/testsupport/downloadsupport.h"
#include "connectors/integrations/github/models.h"
#include "connectors/integrations/github/resolvers/resolvers.h"
#include "connectors/ui/models/url.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::connectors::integrations::github {
namespace {

namespace fs = std::filesystem;
using filedownload::testsupport::Input;
using filedownload::testsupport::RunPlace;
using testing::HttpRequest;
using testing::HttpResponse;

// Log lines and request headers are searched for this value, so it has to be a text that doesn't
// turn up there by chance.
constexpr const char* kToken = "ghp_s3cr3t-token";

// The %q verb adds the quotes, so an empty url gives {"rawFileUrl":""}, which still parses and
// reaches the empty check in Config::Valid.
std::string Data(const std::string& url) { return util::Sprintf(R"({"rawFileUrl":%q})", url); }

// Compares the whole description with the golden file, then looks separately at the parts
// DescribeWithLogo changes itself, and last at its failure path.
TEST(GithubDescription, MatchesTheGoldenForm) {
  ASSERT_TRUE(Text.IsValid());
  auto d = resolvers::ConnectorGithub(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  filedownload::testsupport::ExpectGoldenDescription(
      *d, "src/connectors/integrations/github/resolvers/testdata/connector.json", kLogoPath);
  // Every set without its heading; the Basic fields worded for GitHub.
  ASSERT_EQ(d->Auth.size(), 2u);
  for (const auto& set : d->Auth) {
    EXPECT_EQ(set.Label, "");
    EXPECT_FALSE(set.Description.has_value());
  }
  // The sets keep the order given to BuildAuth, NoAuth and then Basic. Index 1 is used because the
  // label that named the Basic set is gone by now.
  ASSERT_EQ(d->Auth[1].Fields.size(), 2u);
  EXPECT_EQ(d->Auth[1].Fields[0].Description, "Enter your GitHub username");
  EXPECT_EQ(d->Auth[1].Fields[1].Label, "Access Token or Password");
  EXPECT_EQ(d->Auth[1].Fields[1].Description, "Enter your GitHub access token or password");

  // No resource is embedded under this path, so GetGithubLogo fails and DescribeWithLogo puts its
  // own words before that error.
  auto missing = resolvers::DescribeWithLogo(GetGithubLogo("src/no/such/logo.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to fetch Github logo: logo for Github not embedded");
  filedownload::testsupport::ExpectSchemaQueries(resolvers::kSchemaPath, "connectorGithub", "githubFetch");
}

// Gives each test a fresh server, run place and resolver. Members are built in the order they are
// declared, so github and place have to stay above resolver, which is made from place. They are
// destroyed in reverse, the resolver first and the server last.
class GithubRun : public ::testing::Test {
 protected:
  // The entries cover port 80 alone, so a URL that is to reach the server has to be plain http
  // without a port of its own.
  GithubRun() : resolver(place.Resolver<resolvers::Resolver>()) {
    // GitHub's host names lead to the loopback stand-in; URLs, Host headers
    // and the host check see the real names.
    for (std::string_view h : kHosts)
      resolver.Client.connect_to.push_back(util::Sprintf("%s:80:127.0.0.1:%d", h, github.port()));
  }

  // Answers one known path for each host in kHosts. Any other path gets the 404 that the
  // missing-file case relies on. The redirect test replaces this handler with its own.
  testing::HttpServer github{[](const HttpRequest& r) {
    if (r.target == "/owner/repo/main/list.txt" || r.target == "/owner/1234/raw/list.txt" ||
        r.target == "/repos/owner/repo/contents/list.txt")
      return HttpResponse{.body = "evil.example.com\n"};
    return HttpResponse{.status = 404, .body = "404: Not Found"};
  }};
  RunPlace place{resolvers::kFolder};
  resolvers::Resolver resolver;
};

// Each URL fails the host check in its own way: a foreign host, a GitHub name placed as user
// information, a GitHub name as the start of a longer host, github.com itself, which isn't in
// kHosts, a URL without a scheme, and the loopback address.
TEST_F(GithubRun, OnlyGithubHostsAreFetchedFrom) {
  for (const std::string& url : std::vector<std::string>{
           "https://files.example.com/owner/repo/main/list.txt",
           "https://raw.githubusercontent.com@files.example.com/owner/repo/main/list.txt",
           "https://raw.githubusercontent.com.files.example.com/owner/repo/main/list.txt",
           "https://github.com/owner/repo/raw/main/list.txt",
           "raw.githubusercontent.com/owner/repo/main/list.txt",
           "http://127.0.0.1/owner/repo/main/list.txt",
       }) {
    SCOPED_TRACE(url);
    auto answer = resolver.GithubFetch({}, Input("github-v1", "host-" + url, Data(url)));
    EXPECT_FALSE(answer.Ack.Success);
    // Err converts to false when it holds an error, so this line asserts the failure and makes the
    // error() call after it valid.
    ASSERT_FALSE(answer.Err);
    EXPECT_EQ(answer.Err.error().Message(), "a raw file URL on a GitHub host is required");
  }
  auto empty = resolver.GithubFetch({}, Input("github-v1", "empty", Data("")));
  ASSERT_FALSE(empty.Err);
  EXPECT_EQ(empty.Err.error().Message(), "a raw file URL is required");
  // A refusal comes back in the answer itself, so nothing has to be waited for here. It must leave
  // no output, no recorded error and no request at the server.
  EXPECT_TRUE(place.rec.outputs.empty() && place.rec.errors.empty());
  EXPECT_TRUE(github.requests().empty());
}

// Fetches from each host in kHosts with Basic credentials, then once without any and once for a
// file that isn't there. The cases share the server and the resolver, while the recorder and the
// log capture are new for each.
TEST_F(GithubRun, BasicAuthenticationReachesGithubHosts) {
  // An empty authorization means that no such header may be sent, and an empty error means that
  // the file has to arrive.
  struct Case {
    std::string name, url, auth, authorization, error;
  };
  // Basic authentication sends "user:password" in base64, and the token stands in the password's
  // place.
  const std::string basic = "Basic " + util::Base64Encode(std::string("octo:") + kToken);
  const std::string with_token = util::Sprintf(R"({"type":"BASIC","username":"octo","password":%q})", kToken);
  for (const Case& c : std::vector<Case>{
           {"raw content", "http://raw.githubusercontent.com/owner/repo/main/list.txt", with_token, basic, ""},
           {"gist", "http://gist.githubusercontent.com/owner/1234/raw/list.txt", with_token, basic, ""},
           {"api", "http://api.github.com/repos/owner/repo/contents/list.txt", with_token, basic, ""},
           {"no authentication", "http://raw.githubusercontent.com/owner/repo/main/list.txt", R"({"type":"NO_AUTH"})",
            "", ""},
           {"a missing file", "http://raw.githubusercontent.com/owner/repo/main/gone.txt", with_token, basic,
            "api returned status 404 for http://raw.githubusercontent.com/owner/repo/main/gone.txt: 404 Not Found"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    // Set before the fetch, because the run reports to this recorder. With a new one in each case,
    // index 0 below is this case's own output.
    resolver.Base.DataProcessor = &rec;
    // The server keeps its requests over the whole test, so the earlier count is needed to show
    // that this case added exactly one, the 404 case included.
    const size_t before = github.requests().size();
    auto answer = resolver.GithubFetch({}, Input("github-v1", "basic-" + c.name, Data(c.url), c.auth));
    ASSERT_TRUE(answer.Ack.Success) << answer.Err.error().Message();
    // The acknowledgement says only that the run was accepted. Its outputs and errors can be read
    // once the recorder has seen it finish.
    ASSERT_TRUE(rec.WaitFor());
    auto got = github.requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Header("Authorization"), c.authorization);
    // The Host header has to carry the name from the URL, not the loopback address the connection
    // really goes to.
    EXPECT_EQ(got.back().Header("Host"), std::string(ui::models::ParseURL(c.url)->host));
    if (c.error.empty()) {
      ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
      EXPECT_EQ(rec.contents[0], "evil.example.com\n");
      EXPECT_TRUE(fs::path(rec.outputs[0].Filepath).filename().string().starts_with("github-"));
      // The output file outlasts the run, so the test removes it itself.
      fs::remove(rec.outputs[0].Filepath);
    } else {
      EXPECT_EQ(rec.Error(), c.error);
      EXPECT_EQ(logs.Matching("error encountered during GitHub fetch input: " + c.error).size(), 1u);
    }
    // Credentials sent over http are logged once, and a fetch without them logs no such line.
    EXPECT_EQ(logs.Matching("credentials sent over plain http to ").size(), c.authorization.empty() ? 0u : 1u);
    // The token may appear in no log line, whether the fetch succeeded or failed.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_TRUE(place.TmpFiles().empty());
  }
}

// A redirect within a GitHub host keeps the credentials; one that leaves
// it (GitHub hands raw files over to other hosts) reaches the other host
// without them.
TEST_F(GithubRun, CredentialsNeverFollowARedirectOffTheHost) {
  // files.example.com isn't in kHosts, so GithubFetch would refuse it as a configured URL. It is
  // reached here only as the target of a redirect.
  testing::HttpServer other{[](const HttpRequest&) { return HttpResponse{.body = "elsewhere.example.com\n"}; }};
  resolver.Client.connect_to.push_back(util::Sprintf("files.example.com:80:127.0.0.1:%d", other.port()));
  // The first Location is a bare path and so stays on the host that was asked. The second names a
  // full URL and leads to the other server.
  github.SetHandler([](const HttpRequest& r) {
    if (r.target == "/owner/repo/main/here.txt")
      return HttpResponse{.status = 302, .headers = {{"Location", "/owner/repo/main/list.txt"}}};
    if (r.target == "/owner/repo/main/away.txt")
      return HttpResponse{.status = 302, .headers = {{"Location", "http://files.example.com/list.txt"}}};
    if (r.target == "/owner/repo/main/list.txt") return HttpResponse{.body = "evil.example.com\n"};
    return HttpResponse{.status = 404, .body = "404: Not Found"};
  });
  const std::string basic = "Basic " + util::Base64Encode(std::string("octo:") + kToken);
  const std::string auth = util::Sprintf(R"({"type":"BASIC","username":"octo","password":%q})", kToken);
  struct Case {
    std::string name, path, content;
    std::string final_authorization;  // on the request that answered
    size_t other_requests;            // the other host's, after the case
  };
  // The order matters: other_requests is a running total over both cases, so the case that expects
  // 0 has to come before the one that sends the other host a request.
  for (const Case& c : std::vector<Case>{
           {"within the host", "/owner/repo/main/here.txt", "evil.example.com\n", basic, 0},
           {"to another host", "/owner/repo/main/away.txt", "elsewhere.example.com\n", "", 1},
       }) {
    SCOPED_TRACE(c.name);
    runs::testsupport::Recorder rec;
    resolver.Base.DataProcessor = &rec;
    auto answer = resolver.GithubFetch(
        {}, Input("github-v1", "redirect-" + c.name, Data("http://raw.githubusercontent.com" + c.path), auth));
    ASSERT_TRUE(answer.Ack.Success) << answer.Err.error().Message();
    ASSERT_TRUE(rec.WaitFor());
    ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
    EXPECT_EQ(rec.contents[0], c.content);
    fs::remove(rec.outputs[0].Filepath);
    EXPECT_EQ(github.requests().front().Header("Authorization"), basic);
    ASSERT_EQ(other.requests().size(), c.other_requests);
    // The last request at the server that supplied the content is the one to look at. For here.txt
    // that is the follow-up for list.txt at GitHub, and for away.txt the request at the other
    // host.
    const auto answered = c.other_requests ? other.requests().back() : github.requests().back();
    EXPECT_EQ(answered.Header("Authorization"), c.final_authorization);
  }
  // Every header is searched, since the token must not travel under another name either.
  for (const auto& r : other.requests())
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
}

}  // namespace
}  // namespace tavrin::connectors::integrations::github
