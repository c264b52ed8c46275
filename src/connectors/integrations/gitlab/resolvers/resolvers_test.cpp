// The GitLab connector: the raw-file URL's conversion into the address of
// the repository-files API, the self-description with its hidden token
// header and scheme, and runs against a loopback HTTPS stand-in of the API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/integrations/filedownload/testsupport/downloadsupport.h"
#include "connectors/integrations/gitlab/models.h"
#include "connectors/integrations/gitlab/resolvers/resolvers.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::gitlab {
namespace {

namespace fs = std::filesystem;
using filedownload::testsupport::Input;
using filedownload::testsupport::RunPlace;
using testing::HttpRequest;
using testing::HttpResponse;

constexpr const char* kToken = "glpat-s3cr3t";
constexpr const char* kAPIPath = "/api/v4/projects/group%2Fsub%2Fproject/repository/files/dir%2Ffile.txt/raw?ref=main";

std::string Data(const std::string& url) { return util::Sprintf(R"({"rawFileUrl":%q})", url); }

TEST(GitlabURL, RawFileURLsBecomeRepositoryFileAddresses) {
  struct Case {
    std::string raw, api;  // api: the converted address, or the error
  };
  const std::string h = "https://gitlab.example.com";
  for (const Case& c : std::vector<Case>{
           {h + "/group/sub/project/-/raw/main/dir/file.txt",
            h + "/api/v4/projects/group%2Fsub%2Fproject/repository/files/dir%2Ffile.txt/raw?ref=main"},
           {"http://10.1.2.3:8080/group/project/-/raw/main/file.txt",
            "http://10.1.2.3:8080/api/v4/projects/group%2Fproject/repository/files/file.txt/raw?ref=main"},
           // A ref cannot hold a slash: the rest is the file's path.
           {h + "/g/p/-/raw/feature/x/file.txt",
            h + "/api/v4/projects/g%2Fp/repository/files/x%2Ffile.txt/raw?ref=feature"},
           // Query, fragment and user information are dropped.
           {"https://user:pw@gitlab.example.com/g/p/-/raw/main/f.txt?inline=false#top",
            h + "/api/v4/projects/g%2Fp/repository/files/f.txt/raw?ref=main"},
           {h + "/-/raw/main/f.txt", h + "/api/v4/projects//repository/files/f.txt/raw?ref=main"},
           // Escaped again from the decoded form; "$&+=:@" stay, ";" and "," do not.
           {h + "/my%20group/p%2541/-/raw/v1.0/a%20b;c,d$e&f+g=h:i@j.txt",
            h + "/api/v4/projects/my%20group%2Fp%2541/repository/files/a%20b%3Bc%2Cd$e&f+g=h:i@j.txt/raw?ref=v1.0"},
           {h + "/g/p/-/raw/rel+1/f.txt", h + "/api/v4/projects/g%2Fp/repository/files/f.txt/raw?ref=rel%2B1"},
           {h + "/g/p/blob/main/f.txt", "invalid GitLab raw file URL: " + h + "/g/p/blob/main/f.txt"},
           {h + "/g/-/raw/p/-/raw/main/f.txt", "invalid GitLab raw file URL: " + h + "/g/-/raw/p/-/raw/main/f.txt"},
           {"https://user:pw@gitlab.example.com/g/p/x",
            "invalid GitLab raw file URL: https://user:xxxxx@gitlab.example.com/g/p/x"},
           {h + "/g/p/-/raw/main", "invalid branch or file path in URL: " + h + "/g/p/-/raw/main"},
           {h + "/g/p/-/raw/main/", "invalid branch or file path in URL: " + h + "/g/p/-/raw/main/"},
           {h + "/g/p/-/raw//file.txt", "invalid branch or file path in URL: " + h + "/g/p/-/raw//file.txt"},
           {h + "/g/p%25zz/-/raw/main/f.txt", "invalid URL escape \"%zz\""},
           {h + "/g/p%zz/-/raw/main/f.txt", "invalid URL escape \"%zz\""},
       }) {
    SCOPED_TRACE(c.raw);
    auto got = convertToGitLabAPIURL(c.raw);
    EXPECT_EQ(got ? *got : got.error().Message(), c.api);
  }
  EXPECT_EQ(queryParam{}.ToValues(), "");
  EXPECT_EQ(queryParam{.Ref = "a b&c"}.ToValues(), "ref=a+b%26c");
}

TEST(GitlabDescription, MatchesTheGoldenForm) {
  ASSERT_TRUE(Text.IsValid());
  auto d = resolvers::ConnectorGitlab(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  filedownload::testsupport::ExpectGoldenDescription(
      *d, "src/connectors/integrations/gitlab/resolvers/testdata/connector.json", kLogoPath);
  ASSERT_EQ(d->Auth.size(), 2u);
  for (const auto& set : d->Auth) {
    EXPECT_EQ(set.Label, "");
    EXPECT_FALSE(set.Description.has_value());
  }
  const auto& token = d->Auth[1].Fields;
  ASSERT_EQ(token.size(), 3u);
  EXPECT_EQ(token[0].FieldName, "authTokenHeader");
  EXPECT_TRUE(token[0].Hidden);
  EXPECT_EQ(token[0].DefaultValue.Value, "Authorization");
  EXPECT_EQ(token[1].Label, "Access Token");
  EXPECT_EQ(token[1].Description, "Enter your GitLab access token");
  EXPECT_TRUE(token[2].Hidden);
  EXPECT_EQ(token[2].DefaultValue.Value, "Bearer");

  auto missing = resolvers::DescribeWithLogo(GetGitlabLogo("src/no/such/logo.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to fetch gitlab logo: logo for Gitlab not embedded");
  filedownload::testsupport::ExpectSchemaQueries(resolvers::kSchemaPath, "connectorGitlab", "gitlabFetch");
}

class GitlabRun : public ::testing::Test {
 protected:
  GitlabRun()
      : cert(testing::MakeSelfSignedCert(certs.path())),
        api(
            [](const HttpRequest& r) {
              // Only the converted address with the bearer token answers.
              if (r.target != kAPIPath)
                return HttpResponse{.status = 404, .body = R"({"message":"404 File Not Found"})"};
              if (r.Header("Authorization") != std::string("Bearer ") + kToken)
                return HttpResponse{.status = 401, .body = R"({"message":"401 Unauthorized"})"};
              return HttpResponse{.body = "#fields\tindicator\n1.2.3.4\n"};
            },
            testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}),
        resolver(place.Resolver<resolvers::Resolver>(cert.cert.string())) {}

  std::string Raw(const std::string& path) const { return api.url() + path; }

  testing::TempDir certs;
  testing::CertKey cert;
  testing::HttpServer api;
  RunPlace place{resolvers::kFolder};
  resolvers::Resolver resolver;
};

TEST_F(GitlabRun, TheAPIAnswersTheConvertedAddressWithTheBearerToken) {
  struct Case {
    std::string name, url, auth, error;
  };
  const std::string token = util::Sprintf(
      R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"Authorization","authTokenScheme":"Bearer"})", kToken);
  for (const Case& c : std::vector<Case>{
           {"delivered", Raw("/group/sub/project/-/raw/main/dir/file.txt?inline=false"), token, ""},
           {"no scheme sends the token alone", Raw("/group/sub/project/-/raw/main/dir/file.txt"),
            util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"Authorization"})", kToken),
            "api returned status 401 for " + api.url() + kAPIPath + ": 401 Unauthorized"},
           {"another ref", Raw("/group/sub/project/-/raw/dev/dir/file.txt"), token,
            "api returned status 404 for " + api.url() +
                "/api/v4/projects/group%2Fsub%2Fproject/repository/files/dir%2Ffile.txt/raw?ref=dev: 404 Not Found"},
           {"no file path", Raw("/group/sub/project/-/raw/main/"), token,
            "invalid branch or file path in URL: " + Raw("/group/sub/project/-/raw/main/")},
           {"no raw part", Raw("/group/sub/project/blob/main/dir/file.txt"), token,
            "invalid GitLab raw file URL: " + Raw("/group/sub/project/blob/main/dir/file.txt")},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    resolver.Base.DataProcessor = &rec;
    auto answer = resolver.GitlabFetch({}, Input("GitLab-v1", "api-" + c.name, Data(c.url), c.auth));
    // Conversion failures come after the acknowledgement.
    ASSERT_TRUE(answer.Ack.Success) << answer.Err.error().Message();
    ASSERT_TRUE(rec.WaitFor());
    if (c.error.empty()) {
      ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
      EXPECT_EQ(rec.contents[0], "#fields\tindicator\n1.2.3.4\n");
      EXPECT_TRUE(fs::path(rec.outputs[0].Filepath).filename().string().starts_with("gitlab-"));
      fs::remove(rec.outputs[0].Filepath);
    } else {
      ASSERT_EQ(rec.errors.size(), 1u);
      EXPECT_EQ(rec.Error(), c.error);
      EXPECT_EQ(logs.Matching("error encountered during GitLab fetch input: " + c.error).size(), 1u);
    }
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_TRUE(place.TmpFiles().empty());
  }
  auto empty = resolver.GitlabFetch({}, Input("GitLab-v1", "empty", Data("")));
  ASSERT_FALSE(empty.Err);
  EXPECT_EQ(empty.Err.error().Message(), "a raw file URL is required");
}

// The token follows a redirect on the API's own origin and never one that
// leaves it.
TEST_F(GitlabRun, TheTokenNeverFollowsARedirectOffTheOrigin) {
  testing::HttpServer other{[](const HttpRequest&) { return HttpResponse{.body = "#fields\tindicator\n5.6.7.8\n"}; },
                            testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}};
  const std::string moved = "/api/v4/projects/group%2Fsub%2Fproject/repository/files/dir%2Ffile.txt/raw?ref=";
  api.SetHandler([&, moved](const HttpRequest& r) {
    if (r.target == moved + "here") return HttpResponse{.status = 302, .headers = {{"Location", std::string(kAPIPath)}}};
    if (r.target == moved + "away")
      return HttpResponse{.status = 307, .headers = {{"Location", other.url() + "/file.txt"}}};
    if (r.target != kAPIPath) return HttpResponse{.status = 404, .body = R"({"message":"404 File Not Found"})"};
    if (r.Header("Authorization") != std::string("Bearer ") + kToken)
      return HttpResponse{.status = 401, .body = R"({"message":"401 Unauthorized"})"};
    return HttpResponse{.body = "#fields\tindicator\n1.2.3.4\n"};
  });
  const std::string token = util::Sprintf(
      R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"Authorization","authTokenScheme":"Bearer"})", kToken);
  struct Case {
    std::string name, ref, content;
    size_t other_requests;
  };
  for (const Case& c : std::vector<Case>{
           {"on the origin", "here", "#fields\tindicator\n1.2.3.4\n", 0},
           {"to another origin", "away", "#fields\tindicator\n5.6.7.8\n", 1},
       }) {
    SCOPED_TRACE(c.name);
    runs::testsupport::Recorder rec;
    resolver.Base.DataProcessor = &rec;
    auto answer = resolver.GitlabFetch(
        {}, Input("GitLab-v1", "redirect-" + c.name, Data(Raw("/group/sub/project/-/raw/" + c.ref + "/dir/file.txt")),
                  token));
    ASSERT_TRUE(answer.Ack.Success) << answer.Err.error().Message();
    ASSERT_TRUE(rec.WaitFor());
    ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
    EXPECT_EQ(rec.contents[0], c.content);
    fs::remove(rec.outputs[0].Filepath);
    EXPECT_EQ(other.requests().size(), c.other_requests);
  }
  ASSERT_FALSE(other.requests().empty());
  for (const auto& r : other.requests())
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
}

}  // namespace
}  // namespace tavrin::connectors::integrations::gitlab
