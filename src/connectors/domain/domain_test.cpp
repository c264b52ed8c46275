#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "connectors/domain/download.h"
#include "connectors/domain/helpers.h"
#include "connectors/domain/sdui.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::connectors::domain {
namespace {

using ::testing::ElementsAre;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

TEST(Generators, OptionsAndIntelFields) {
  auto opts = GenerateOptions({{"High", "high"}, {"", "raw"}});
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[1].Label, "raw");
  EXPECT_EQ(*opts[1].Value.Value, "raw");
  EXPECT_EQ(opts[1].Value.ValueType, ui::models::valuetypes::String);
  auto shown = ValueOptions({"mac", "hostname"});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].Label, "hostname");
  EXPECT_EQ(*shown[1].Value.Value, "hostname");
  // A multiple select's default: compact JSON, texts escaped.
  EXPECT_EQ(JSONList({"mac", "host\"name"}), R"(["mac","host\"name"])");
  EXPECT_EQ(JSONList({}), "[]");

  const std::vector<OptionPair> levels = {
      {"High", "high"}, {"Medium", "medium"}, {"Low", "low"}, {"Unverified", "unverified"}};
  auto cs = GenerateIntelIndicatorFieldsString({{"SHA256 Hash", "sha256"}, {"MD5 Hash", "md5"}, {"HTTPS", "https"}},
                                               levels, "high");
  ASSERT_EQ(cs.size(), 9u);
  EXPECT_EQ(*cs[0].DefaultValue.Value, "false");
  EXPECT_TRUE(cs[1].Disabled);
  EXPECT_EQ(cs[1].FieldName, "sha256_confidence");
  EXPECT_EQ(cs[1].Options.size(), 4u);
  EXPECT_EQ(*cs[1].DefaultValue.Value, "high");
  EXPECT_EQ(*cs[3].DefaultValue.Value, "true");
  EXPECT_TRUE(cs[4].Disabled);
  EXPECT_TRUE(cs[7].Hidden);
  EXPECT_TRUE(cs[8].Hidden);
  EXPECT_EQ(cs[8].FieldName, "https_do_notice");
  EXPECT_EQ(*cs[8].Description, "Create Notice alerts for HTTPS.");

  auto stix = GenerateIntelIndicatorFieldsInt({{"SHA1 Hash", "sha1"}, {"Domain", "domain"}});
  ASSERT_EQ(stix.size(), 8u);
  EXPECT_EQ(*stix[0].DefaultValue.Value, "false");
  EXPECT_EQ(*stix[1].DefaultValue.Value, "100");
  EXPECT_EQ(*stix[1].Placeholder, "e.g., 80");
  EXPECT_TRUE(stix[1].Disabled);
  EXPECT_TRUE(stix[3].Disabled);
  EXPECT_EQ(*stix[3].DefaultValue.Value, "90");
  EXPECT_EQ(stix[3].FieldName, "sha1_do_notice_confidence");
  EXPECT_EQ(*stix[4].DefaultValue.Value, "true");
  EXPECT_EQ(*stix[5].DefaultValue.Value, "80");
  EXPECT_FALSE(stix[5].Disabled);
  EXPECT_EQ(stix[5].Validators.at(0).GetMessage(), "Confidence score must be between 1 and 100.");
}

TEST(DownloadFile, LimitStatusAndEmptyBodies) {
  HttpServer server([](const HttpRequest& r) {
    if (r.target == "/exact") return HttpResponse{200, {}, std::string(4096, 'a')};
    if (r.target == "/over") return HttpResponse{200, {}, std::string(4097, 'a')};
    if (r.target == "/empty") return HttpResponse{204, {}, ""};
    return HttpResponse{404, {}, "no such file"};
  });
  ui::models::HttpClient client(ui::models::NewTransport({}));
  auto exact = DownloadFileWithLimit({}, client, server.url() + "/exact", 4096);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 4096u);
  auto over = DownloadFileWithLimit({}, client, server.url() + "/over", 4096);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrDownloadLimitExceeded));
  EXPECT_EQ(over.error().Message(), "download size exceeds the configured limit: file size exceeds 4096 bytes");
  auto empty = DownloadFile({}, client, server.url() + "/empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  auto missing = DownloadFile({}, client, server.url() + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "api returned status 404 for " + server.url() + "/missing: 404 Not Found");
}

TEST(DownloadFile, TheConfiguredLimitItself) {
  ASSERT_EQ(DownloadLimit, 209715200u);
  HttpServer server([](const HttpRequest& r) {
    return HttpResponse{200, {}, std::string(DownloadLimit + (r.target == "/over" ? 1 : 0), 'z')};
  });
  ui::models::HttpClient client(ui::models::NewTransport({}));
  auto exact = DownloadFile({}, client, server.url() + "/exact");
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(exact->size(), DownloadLimit);
  exact = {};
  auto over = DownloadFile({}, client, server.url() + "/over");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "download size exceeds the configured limit: file size exceeds 209715200 bytes");
}

size_t FilesIn(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

std::string HexSHA256(const std::string& data) {
  fileapi::StringReader r(data);
  return *fileapi::HexSHA256(&r);
}

TEST(DownloadFileTo, StreamsA2xxBodyIntoAPrivateFile) {
  const std::string body(3 << 20, 'q');
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/file") return HttpResponse{200, {}, body};
    if (r.target == "/empty") return HttpResponse{200, {}, ""};
    if (r.target == "/over") return HttpResponse{200, {}, std::string(4097, 'a')};
    if (r.target == "/exact") return HttpResponse{200, {}, std::string(4096, 'a')};
    return HttpResponse{404, {}, "no such file"};
  });
  ui::models::HttpClient client(ui::models::NewTransport({}));
  testing::TempDir dir;
  struct Case {
    std::string path;
    std::string error;  // empty: kept
    std::string content;
  };
  for (const Case& c : std::vector<Case>{
           {"/file", "", body},
           {"/empty", "", ""},
           {"/exact", "", std::string(4096, 'a')},
           {"/over", "download size exceeds the configured limit: file size exceeds 4096 bytes", ""},
           {"/missing", "api returned status 404 for " + server.url() + "/missing: 404 Not Found", ""},
       }) {
    SCOPED_TRACE(c.path);
    auto sink = FileSink::Create(dir.path().string(), "dl-*.tsv");
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    const std::string path = (*sink)->Path();
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_TRUE(name.starts_with("dl-") && name.ends_with(".tsv") && name.size() == 3 + 24 + 4) << name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto st2 = DownloadFileTo({}, client, server.url() + c.path, **sink, c.path == "/file" ? DownloadLimit : 4096);
    if (c.error.empty()) {
      ASSERT_TRUE(st2) << st2.error().Message();
      EXPECT_EQ((*sink)->Sha256(), HexSHA256(c.content));
      EXPECT_EQ((*sink)->Size(), static_cast<int64_t>(c.content.size()));
      ASSERT_TRUE((*sink)->Keep());
      sink->reset();
      EXPECT_EQ(testing::ReadFile(path), c.content);
      std::filesystem::remove(path);
    } else {
      ASSERT_FALSE(st2);
      EXPECT_EQ(st2.error().Message(), c.error);
      EXPECT_EQ(st2.error().Is(ErrDownloadLimitExceeded), c.path == "/over");
      sink->reset();  // a sink not kept takes its file along
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  EXPECT_EQ(FilesIn(dir.path()), 0u);
}

TEST(FileSink, BeginStartsFileAndDigestAgainAndCreateFailsCleanly) {
  testing::TempDir dir;
  auto sink = FileSink::Create(dir.path().string(), "x-*");
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE((*sink)->Begin());
  ASSERT_TRUE((*sink)->Write("half of a first try"));
  ASSERT_TRUE((*sink)->Begin());
  ASSERT_TRUE((*sink)->Write("whole"));
  ASSERT_TRUE((*sink)->Keep());
  EXPECT_EQ((*sink)->Sha256(), HexSHA256("whole"));
  EXPECT_EQ(testing::ReadFile((*sink)->Path()), "whole");

  auto missing = FileSink::Create((dir.path() / "absent").string(), "x-*");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir.path() / "absent").string() + "/x-*: no such file or directory");
}

TEST(QueryParams, OnlySetFieldsAreSent) {
  EXPECT_TRUE(QueryParams{}.ToValues().empty());
  QueryParams q;
  q.Limit = 0;
  q.Skip = -1;
  EXPECT_TRUE(q.ToValues().empty());

  q.CVESeverity = {"high", "critical"};
  q.Facet = {"a", ""};
  q.ManagedStates = {"unmanaged", "MANAGED"};
  q.Filter = "name eq 'x y'";
  q.MatchType = "indicator";
  q.Top = 5;
  q.AddedAfter = "2024-01-01T00:00:00Z";
  auto v = q.ToValues();
  EXPECT_THAT(v["severities"], ElementsAre("HIGH,CRITICAL"));
  EXPECT_THAT(v["facet"], ElementsAre("a", ""));
  EXPECT_THAT(v["managedStates"], ElementsAre("Unmanaged,Managed"));
  EXPECT_EQ(util::EncodeQuery(v),
            "%24filter=name+eq+%27x+y%27&%24top=5&added_after=2024-01-01T00%3A00%3A00Z&facet=a&facet="
            "&managedStates=Unmanaged%2CManaged&match%5Btype%5D=indicator&severities=HIGH%2CCRITICAL");
}

TEST(HTTPSOrigin, KeepsSchemeHostAndPortOfHTTPSAddressesOnly) {
  struct Case {
    std::string url;
    std::string origin;  // "" when refused
  };
  for (const Case& c : std::vector<Case>{
           {"https://console.example.com", "https://console.example.com"},
           {"https://console.example.com:8443/web/ui?tab=1#top", "https://console.example.com:8443"},
           {"HTTPS://Console.Example.com/", "https://Console.Example.com"},
           {"https://[::1]:9443/x", "https://[::1]:9443"},
           {"http://console.example.com", ""},
           {"console.example.com", ""},
           {"https://", ""},
           {"https:///path", ""},
           {"https://user:secret@console.example.com", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.url);
    auto got = HTTPSOrigin(c.url, "the console URL");
    if (c.origin.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with("the console URL must be an https URL, got "));
      // The address is quoted without its password.
      EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.origin);
    }
  }
}

TEST(Generators, ListDefaultsAndOptionChecks) {
  EXPECT_EQ(JSONList({}), "[]");
  EXPECT_EQ(JSONList({"mac", "say \"hi\""}), R"(["mac","say \"hi\""])");
  EXPECT_TRUE(CheckOptions("hostFields", {"mac", "uid"}, {"uid", "mac", "desc"}));
  auto refused = CheckOptions("hostFields", {"mac", "Mac"}, {"mac"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "hostFields: \"Mac\" is not one of its options");
}

TEST(Normalisers, MACStringsAndCapitals) {
  for (std::string mac : {"AA-BB-CC-DD-EE-0F", "aabb.ccdd.ee0f", "AABBCCDDEE0F"})
    EXPECT_EQ(NormalizeMAC(mac), "aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(NormalizeMAC("AA:BB"), "aa:bb");
  EXPECT_EQ(NormalizeMAC(""), "");

  using vxjson::JSONArray;
  using vxjson::JSONValue;
  EXPECT_EQ(NormalizeString(JSONValue("a\nb\tc\r")), "a,b c\r");
  EXPECT_EQ(NormalizeString(JSONValue(JSONArray{"first", "second"})), "first");
  EXPECT_EQ(NormalizeString(JSONValue(JSONArray::New())), "");
  EXPECT_EQ(NormalizeString(JSONValue(JSONArray{1, "x"})), "");
  EXPECT_EQ(NormalizeString(JSONValue(3.5)), "");
  EXPECT_EQ(NormalizeString(JSONValue()), "");

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"unmanaged", "Unmanaged"},
      {"MANAGED", "Managed"},
      {"élan VITAL", "Élan vital"},
      {"ÜBER", "Über"},
      {"ärger", "Ärger"},
      {"œuvre", "Œuvre"},
      {"ωμέγα", "Ωμέγα"},
      {"яБЛОКО", "Яблоко"},
      {"日本", "日本"},
      {"\xff"
       "ABC",
       "\xff"
       "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(CapitalizeFirstLetter(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavrin::connectors::domain
