// The STIX/TAXII connector end to end: its self-description, the fetch's
// refusals and time-limit rule, and runs against a loopback HTTPS TAXII 2.1
// server written from the standard: discovery with absolute, relative or
// no API roots, collections with "can_read", objects paged by "next" as
// text or number, TAXII error replies, a second origin that gets no
// credentials, and a deadline during paging. Every accepted fetch reports
// once; a failed one leaves no file; no secret reaches a log or an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "connectors/integrations/filedownload/testsupport/downloadsupport.h"
#include "connectors/integrations/stix-taxii/models.h"
#include "connectors/integrations/stix-taxii/resolvers/resolvers.h"
#include "connectors/integrations/stix-taxii/taxii.h"
#include "connectors/integrations/stix-taxii/testsupport/taxiisim.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/gofmt.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::stix_taxii {
namespace {

namespace fs = std::filesystem;
using filedownload::testsupport::RunPlace;
using testing::HttpRequest;
using testing::HttpResponse;

using testsupport::Answers;
using testsupport::kHeader;
using testsupport::kToken;
using testsupport::Page;
using testsupport::TaxiiSim;

// Holds the built form against the stored one, then checks the hidden token fields and the
// schema's query names on their own, so a regenerated golden file cannot quietly change them.
TEST(StixTaxiiDescription, MatchesTheGoldenForm) {
  ASSERT_TRUE(Text.IsValid());
  auto d = resolvers::ConnectorStixTaxii(ui::models::Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  filedownload::testsupport::ExpectGoldenDescription(
      *d, "src/connectors/integrations/stix-taxii/resolvers/testdata/connector.json", kLogoPath);
  for (const auto& set : d->Auth) {
    EXPECT_EQ(set.Label, "");
    EXPECT_FALSE(set.Description.has_value());
    for (const auto& f : set.Fields) {
      if (f.FieldName == "authTokenHeader") {
        EXPECT_TRUE(f.Hidden);
        EXPECT_EQ(f.DefaultValue.Value, "Authorization");
      }
      if (f.FieldName == "authTokenScheme") {
        EXPECT_TRUE(f.Hidden);
        EXPECT_EQ(f.DefaultValue.Value, "Bearer");
      }
    }
  }
  ASSERT_EQ(d->Capabilities.size(), 1u);
  const auto& sets = d->Capabilities[0].FieldSets;
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[1].Fields.size(), 40u);
  filedownload::testsupport::ExpectSchemaQueries(resolvers::kSchemaPath, "connectorStixTaxii", "stixTaxiiFetchIntel");

  // The failing path runs through both functions: GetStixTaxiiLogo supplies the text after the
  // colon and DescribeWithLogo puts its own prefix before it.
  auto missing = resolvers::DescribeWithLogo(GetStixTaxiiLogo("src/no/such/logo.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to fetch STIX/TAXII logo: STIX/TAXII logo not embedded");
}

// Minutes from 1 to 120 are taken as they are. Values outside fall back to 10 and are not clamped
// to the nearest bound, so 121 gives 10 and not 120.
TEST(StixTaxiiAnswers, TheTimeLimitRuleAndThePerTypeKeys) {
  for (const auto& [minutes, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 10}, {1, 1}, {90, 90}, {120, 120}, {121, 10}, {-3, 10}}) {
    IntelData d;
    d.ContextTimeoutMinutes = minutes;
    EXPECT_EQ(d.TimeLimit().count(), want) << minutes;
  }
  auto d = DecodeIntelData(runs::testsupport::Obj(Answers(R"(,"URL_confidence":55,"hash_sha1":true)")));
  ASSERT_TRUE(d) << d.error().Message();
  // The exact key first; another letter case only when it is absent.
  EXPECT_EQ(d->Type("url")->Confidence, 80);
  // Only the confidence is given, in another letter case. It is still found as 55, and the type
  // stays disabled because no answer enables it.
  auto other_case = DecodeIntelData(runs::testsupport::Obj(R"({"collectionName":"x","Domain_Confidence":55})"));
  ASSERT_TRUE(other_case);
  EXPECT_EQ(other_case->Type("domain")->Confidence, 55);
  EXPECT_FALSE(other_case->Type("domain")->Enabled);
  EXPECT_TRUE(d->Type("hash_sha1")->Enabled);
  EXPECT_FALSE(d->Type("hash_sha256")->Enabled);
  EXPECT_EQ(d->Type("hash_sha256")->Confidence, 100);
  EXPECT_EQ(d->Type("domain")->DoNoticeConfidence, 90);
  // One per-type answer of the wrong kind fails the whole decode, and the error names the key as
  // it was sent.
  auto bad = DecodeIntelData(runs::testsupport::Obj(Answers(R"(,"domain_confidence":"high")")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("extracting models.IntelData data: domain_confidence")) << bad.error().Message();
}

// The members are built in the order they are declared, not in the order of the constructor's
// list. The certificate needs the directory, the server needs the certificate, and the resolver
// needs both the place and the certificate, so moving a member can make another read one that is
// not built yet.
class StixTaxiiRun : public ::testing::Test {
 protected:
  StixTaxiiRun()
      : cert(testing::MakeSelfSignedCert(certs.path())),
        sim(testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}),
        resolver(place.Resolver<resolvers::Resolver>(cert.cert.string())) {}

  // A complete, valid input aimed at the fixture's server, with the token it expects. Tests
  // replace single parts of it. The feature can be chosen so that a test can tell the input's
  // feature from the Intel that the acknowledgement carries.
  ui::models::AppConnectorInput In(const std::string& entity, const std::string& data = Answers(),
                                   ui::models::AppConnectorFeature feature = ui::models::features::Intel) {
    auto in = filedownload::testsupport::Input(
        "STIX/TAXII-v1", entity, data,
        util::Sprintf(R"({"type":"TOKEN","authToken":%q,"authTokenHeader":"Authorization","authTokenScheme":"Bearer"})",
                      kToken),
        feature);
    in.Connector = runs::testsupport::Obj(util::Sprintf(R"({"taxiiDiscoveryServerURL":%q})", sim.url() + "/taxii2/"));
    return in;
  }

  // One accepted fetch to its one report.
  void Run(const ui::models::AppConnectorInput& in, runs::testsupport::Recorder& rec) {
    // The recorder is a local of the calling test, so the pointer is set anew for each fetch. It
    // has to be in Base before the call, because the fetch builds the run's fields from Base.
    resolver.Base.DataProcessor = &rec;
    auto answer = resolver.StixTaxiiFetchIntel(ui::models::Context::Background(), in);
    // Err is a status: true means the fetch was accepted. A failed ASSERT leaves only this helper
    // and not the test, which is why callers check the size of outputs or errors before they read
    // an element.
    ASSERT_TRUE(answer.Err) << answer.Err.error().Message();
    ASSERT_TRUE(answer.Ack.Success);
    EXPECT_EQ(answer.Ack.Feature, ui::models::features::Intel);
    // The fetch answers before its run has ended, so the report has to be waited for. The sum then
    // catches a run that reports both an output and an error.
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.outputs.size() + rec.errors.size(), 1u);
  }

  // The query strings of the object page requests, in the order the server lists them. The server
  // is a parameter because some tests use one of their own in place of the fixture's.
  static std::vector<std::string> ObjectQueries(const TaxiiSim& sim) {
    std::vector<std::string> out;
    for (const auto& r : sim.requests())
      if (runs::testsupport::Path(r.target).ends_with("/objects/")) out.push_back(runs::testsupport::Query(r.target));
    return out;
  }

  testing::TempDir certs;
  testing::CertKey cert;
  TaxiiSim sim;
  RunPlace place{resolvers::kFolder};
  resolvers::Resolver resolver;
};

// Each case is refused by the call itself. The input carries the Input feature to show that a
// refusal's acknowledgement still says Intel.
TEST_F(StixTaxiiRun, RefusalsAnswerAtOnceAndStartNothing) {
  struct Case {
    std::string name, data, connector, error;
  };
  const std::string url = R"({"taxiiDiscoveryServerURL":"https://taxii.example/taxii2/"})";
  // A case changes an answer by adding its member again, and the expected texts rely on the added
  // one counting. With both the collection name and the days wrong, the name is reported first.
  // The days are tried just outside each bound, at 0 and 91.
  for (const Case& c : std::vector<Case>{
           {"no collection", Answers(R"(,"collectionName":"")"), url, "Collection Name is required"},
           {"no collection and 0 days", Answers(R"(,"collectionName":"","sinceInDays":0)"), url,
            "Collection Name is required"},
           {"0 days", Answers(R"(,"sinceInDays":0)"), url, "since (Days) must be between 1 and 90"},
           {"91 days", Answers(R"(,"sinceInDays":91)"), url, "since (Days) must be between 1 and 90"},
           {"no discovery URL", Answers(), "{}", "TAXII Discovery Server URL is required"},
           {"a number for the collection", Answers(R"(,"collectionName":5)"), url, "extracting models.IntelData data: "},
           {"a number for the URL", Answers(), R"({"taxiiDiscoveryServerURL":5})", "extracting models.Config data: "},
       }) {
    SCOPED_TRACE(c.name);
    auto in = In("refused-" + c.name, c.data, ui::models::features::Input);
    // Replaces the valid connector part that In filled in, so the case alone decides the discovery
    // URL.
    in.Connector = runs::testsupport::Obj(c.connector);
    auto answer = resolver.StixTaxiiFetchIntel(ui::models::Context::Background(), in);
    EXPECT_FALSE(answer.Ack.Success);
    EXPECT_EQ(answer.Ack.Feature, ui::models::features::Intel);
    // False here means refused, with the reason attached. Only the start of the text is compared,
    // as the decode errors go on with details of the value.
    ASSERT_FALSE(answer.Err);
    EXPECT_TRUE(answer.Err.error().Message().starts_with(c.error)) << answer.Err.error().Message();
  }
  // No request and no report: the refusals came before any run was started. Run is not used in
  // this test, so the processor was not swapped and place.rec is the recorder to look at.
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_TRUE(place.rec.outputs.empty() && place.rec.errors.empty());
}

// The plain successful run: two pages with five indicators in all, joined into one file under one
// header. It also pins down the requests that were sent and their order.
TEST_F(StixTaxiiRun, PagesOfACollectionBecomeOneIntelFile) {
  sim.pages = {Page(0, 3), Page(3, 2)};
  testing::LogCapture logs;
  runs::testsupport::Recorder rec;
  Run(In("feed-1", Answers(), ui::models::features::Input), rec);
  ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
  const auto& out = rec.outputs[0];
  EXPECT_EQ(out.CustomFilename, "intel_data.tsv");
  // The output carries the input's feature, while Run has checked that the acknowledgement says
  // Intel.
  EXPECT_EQ(out.Feature, ui::models::features::Input);
  const std::string& file = rec.contents[0];
  EXPECT_TRUE(file.starts_with(kHeader)) << file;
  // The simulated indicators go round four kinds by their number: 0 is an address, 1 a domain, 2 a
  // URL, 3 a file hash, and 4 an address again. Number 4 comes from the second page, so its row
  // shows that paging went on.
  EXPECT_NE(file.find("10.0.0.0\tIntel::ADDR\t-\t85\tsim 0\tF\t-\t-\t-\n"), std::string::npos) << file;
  EXPECT_NE(file.find("h1.example\tIntel::DOMAIN\t"), std::string::npos);
  EXPECT_NE(file.find("http://h2.example/x\tIntel::URL\t"), std::string::npos);
  EXPECT_NE(file.find("00000000000000000000000000000003\tIntel::FILE_HASH\t"), std::string::npos);
  EXPECT_NE(file.find("10.0.0.4\tIntel::ADDR\t"), std::string::npos);
  // One header line and 3 + 2 rows make 6 line ends.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 6);
  {
    // The digest is worked out again from the contents the recorder kept and must equal the one
    // reported with the output.
    fileapi::StringReader r(file);
    EXPECT_EQ(out.Sha256, *fileapi::HexSHA256(&r));
  }
  // After an accepted hand-over the file belongs to the receiver, here the test, so the test
  // removes it.
  fs::remove(out.Filepath);

  // Discovery, the relative root's collections, two pages; every request
  // with the TAXII media type and the token.
  std::vector<std::string> paths;
  for (const auto& r : sim.requests()) {
    paths.push_back(runs::testsupport::Path(r.target));
    EXPECT_EQ(r.Header("Accept"), kTaxiiMediaType);
    EXPECT_EQ(r.Header("Content-Type"), kTaxiiMediaType);
  }
  // The server's root is relative, so the collections are asked for on the discovery host. The
  // root's closing slash must not lead to a double slash before "collections".
  EXPECT_EQ(paths, (std::vector<std::string>{"/taxii2/", "/api1/collections/", "/api1/collections/c-1/objects/",
                                             "/api1/collections/c-1/objects/"}));
  auto queries = ObjectQueries(sim);
  ASSERT_EQ(queries.size(), 2u);
  // The time depends on the clock, so a pattern is needed. It still fixes six digits of
  // microseconds, the closing Z, the escaped colons and brackets, and the order of the parameters.
  const std::regex first(R"(added_after=\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d\.\d{6}Z&limit=10000&match%5Btype%5D=indicator)");
  EXPECT_TRUE(std::regex_match(queries[0], first)) << queries[0];
  // The second request repeats the filter and adds the token from the first page's envelope.
  EXPECT_TRUE(queries[1].ends_with("&match%5Btype%5D=indicator&next=p500")) << queries[1];
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// A table of server behaviours, each run to its single report. A row with no error expects a file
// with the given number of rows; the others expect the start of the error text and no file left
// behind.
TEST_F(StixTaxiiRun, EachRunReportsOnceAndAFailedOneLeavesNoFile) {
  struct Case {
    std::string name;
    std::function<void(TaxiiSim&)> setup;
    std::string data;
    int rows;                   // when the error is empty
    std::string error;          // the reported error
    std::string last_query;     // the end of the last objects query, when set
    std::string collections;    // the collections path, when set
    int64_t max_retries = 0;    // the client settings' retries
  };
  // The first part is added by GetIntel and the rest comes from getCollectionId, so a change of
  // wording in either one shows up here.
  const std::string not_found =
      "getting the collectionId of the TAXII server: collection name, Indicators Feed not found. Please check the "
      "collection name and try again.  Make sure to use a collection name and not an id.";
  // The last two rows test the retry count from both sides. With 2 retries there are three
  // attempts, so two 429 replies still end in success, while three use up the attempts and the
  // last 429 becomes the error. An empty page ends the run well even when the server says there is
  // more.
  for (const Case& c : std::vector<Case>{
           {"next as a number", [](TaxiiSim& s) { s.pages = {Page(0, 2), Page(2, 2)}; s.next_as_number = true; },
            Answers(), 4, "", "&next=500", ""},
           {"no API roots: the discovery URL is the root",
            [](TaxiiSim& s) { s.api_roots = "[]"; s.pages = {Page(0, 1)}; }, Answers(), 1, "", "", "/taxii2/collections/"},
           {"no api_roots member", [](TaxiiSim& s) { s.api_roots = ""; s.pages = {Page(0, 1)}; }, Answers(), 1, "", "",
            "/taxii2/collections/"},
           {"an absolute root", [](TaxiiSim& s) { s.api_roots = "[\"" + s.url() + "/api1/\"]"; s.pages = {Page(0, 1)}; },
            Answers(), 1, "", "", "/api1/collections/"},
           {"an empty first page", [](TaxiiSim& s) { s.pages = {"[]"}; }, Answers(), 0, "", "", ""},
           {"more with an empty page ends the paging",
            [](TaxiiSim& s) { s.objects_body = R"({"objects":[],"more":true,"next":"p500"})"; }, Answers(), 0, "", "", ""},
           {"the title differs in letter case",
            [](TaxiiSim& s) { s.collections = R"([{"id":"c-1","title":"indicators feed","can_read":true}])"; }, Answers(),
            0, not_found, "", ""},
           {"the first match cannot be read",
            [](TaxiiSim& s) {
              // Two roots are offered, but the first collection whose title matches decides. It
              // cannot be read, so the run fails there and does not go on to the second root.
              s.api_roots = R"(["/api1/","/api2/"])";
              s.collections = R"([{"id":"c-1","title":"Indicators Feed","can_read":false}])";
            },
            Answers(), 0, "getting the collectionId of the TAXII server: user doesn't have can_read permission", "", ""},
           {"more without next",
            [](TaxiiSim& s) { s.pages = {Page(0, 1), Page(1, 1)}; s.more_without_next = true; }, Answers(), 0,
            "error occurred during STIX/TAXII GetIntel: TAXII server answered more without next", "", ""},
           {"objects refused with a TAXII error", [](TaxiiSim& s) { s.objects_status = 403; }, Answers(), 0,
            R"(error occurred during STIX/TAXII GetIntel: getting indicators from the TAXII server failed with status code 403: {"title":"refused","http_status":"403"})",
            "", ""},
           {"an envelope that is no JSON", [](TaxiiSim& s) { s.objects_body = "{\"objects\":["; }, Answers(), 0,
            "error occurred during STIX/TAXII GetIntel: unable to unmarshal indicators: ", "", ""},
           {"an object that does not read", [](TaxiiSim& s) { s.objects_body = R"({"objects":[{"pattern":7}]})"; },
            Answers(), 0, "error occurred during STIX/TAXII GetIntel: unable to read STIX object 0 of the page: ", "", ""},
           {"the wrong token", [](TaxiiSim& s) { s.pages = {Page(0, 1)}; }, Answers(), 0,
            "finding the API root of the TAXII server: finding API Root failed with status code 401", "", ""},
           {"429 tried again up to the retries", [](TaxiiSim& s) { s.pages = {Page(0, 1)}; s.throttle = 2; }, Answers(), 1,
            "", "", "", 2},
           {"429 past the retries", [](TaxiiSim& s) { s.pages = {Page(0, 1)}; s.throttle = 3; }, Answers(), 0,
            "error occurred during STIX/TAXII GetIntel: getting indicators from the TAXII server failed with status code "
            "429: ",
            "", "", 2},
       }) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's server with a fresh one for each case, so that requests, page settings
    // and throttling do not carry over. The connector part is rebuilt below because this server
    // has its own URL.
    TaxiiSim sim(testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key});
    c.setup(sim);
    auto in = In("run-" + c.name, c.data);
    in.Connector = runs::testsupport::Obj(util::Sprintf(R"({"taxiiDiscoveryServerURL":%q})", sim.url() + "/taxii2/"));
    in.ClientConfig = ui::models::ClientConfigInput{.MaxRetries = c.max_retries};
    // The case is picked out by its name. If the row is renamed without this line, it sends the
    // right token and no longer tests the 401 reply.
    if (c.name == "the wrong token")
      in.Auth = runs::testsupport::Obj(R"({"type":"TOKEN","authToken":"other","authTokenScheme":"Bearer"})");
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    Run(in, rec);
    if (c.error.empty()) {
      ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
      EXPECT_TRUE(rec.contents[0].starts_with(kHeader));
      // The added 1 is the header line, so a run with 0 rows still has to deliver a file with its
      // header.
      EXPECT_EQ(std::count(rec.contents[0].begin(), rec.contents[0].end(), '\n'), c.rows + 1) << rec.contents[0];
      fs::remove(rec.outputs[0].Filepath);
    } else {
      ASSERT_EQ(rec.errors.size(), 1u);
      // Only the start is compared, since some errors end with text from the parser or from the
      // server.
      EXPECT_TRUE(rec.Error().starts_with(c.error)) << rec.Error();
      // A failure is logged once by GetIntel; a second line would mean that an inner step logs it
      // too.
      EXPECT_EQ(logs.Matching("error encountered during STIX/TAXII GetIntel").size(), 1u);
    }
    if (!c.last_query.empty()) {
      auto queries = ObjectQueries(sim);
      ASSERT_FALSE(queries.empty());
      EXPECT_TRUE(queries.back().ends_with(c.last_query)) << queries.back();
    }
    if (!c.collections.empty()) {
      // Request 0 is the discovery and request 1 the first collections request, whose path shows
      // which root was chosen.
      EXPECT_EQ(runs::testsupport::Path(sim.requests().at(1).target), c.collections);
    }
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // Successful files were removed above, so what is left here would come from a failed run or
    // from a working file that was not cleaned up.
    EXPECT_TRUE(place.TmpFiles().empty());
  }
}

// The second server shares the host but listens on another port, which is enough to make it
// another origin. It must not ask for a token, or the run would end in a 401 instead of showing
// what was sent.
TEST_F(StixTaxiiRun, AnAPIRootOnAnotherOriginGetsNoCredentials) {
  TaxiiSim other(testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key});
  other.require_token = false;
  other.pages = {Page(0, 2)};
  sim.api_roots = "[\"" + other.url() + "/api2/\"]";
  testing::LogCapture logs;
  runs::testsupport::Recorder rec;
  Run(In("elsewhere"), rec);
  ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
  fs::remove(rec.outputs[0].Filepath);
  // One collections request and one page; the discovery went to the fixture's server.
  ASSERT_EQ(other.requests().size(), 2u);
  for (const auto& r : other.requests()) {
    EXPECT_EQ(r.Header("Authorization"), "");
    EXPECT_EQ(r.Header("Accept"), kTaxiiMediaType);
  }
  // The discovery server still gets the token, so credentials are held back by origin and not for
  // the whole run.
  EXPECT_EQ(sim.requests().at(0).Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(logs.Matching("is not on the discovery server's origin").size(), 1u);
}

TEST_F(StixTaxiiRun, AHandOverTheProcessorRefusesIsReported) {
  // Process fails without calling the recorder's own, so outputs stays empty. The error report
  // still goes through the inherited ProcessError, which is what Run waits for and counts. The
  // file must still exist when it is handed over.
  struct Refusing : runs::testsupport::Recorder {
    util::Status Process(const ui::models::AppConnectorOutput& out) override {
      EXPECT_TRUE(fs::exists(out.Filepath));
      return util::Fail("the store is full");
    }
  };
  sim.pages = {Page(0, 1)};
  testing::LogCapture logs;
  Refusing rec;
  Run(In("refused"), rec);
  ASSERT_EQ(rec.errors.size(), 1u);
  // The file's path stands between the two checked ends and differs from run to run.
  EXPECT_TRUE(rec.Error().starts_with("unable to process STIX/TAXII output: ")) << rec.Error();
  EXPECT_TRUE(rec.Error().ends_with(": the store is full")) << rec.Error();
  EXPECT_TRUE(place.TmpFiles().empty());
}

// Two runs against the same server: the first has certificate checks off and must warn, the second
// has the loopback switch off and must be refused. The inner block ends the first log capture
// before the second run starts.
TEST_F(StixTaxiiRun, TheDestinationGuardStaysOnAndSkippedChecksAreWarnedOf) {
  sim.pages = {Page(0, 1)};
  {
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    auto in = In("unchecked");
    in.ClientConfig = ui::models::ClientConfigInput{.SslSkipVerify = true};
    Run(in, rec);
    ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
    fs::remove(rec.outputs[0].Filepath);
    EXPECT_EQ(logs.Matching("TLS certificate checks are off for the STIX/TAXII run of file source unchecked").size(), 1u);
  }
  // Without the tests' loopback switch the guard refuses the server.
  resolver.Client.guard_allow_loopback = false;
  runs::testsupport::Recorder rec;
  Run(In("guarded"), rec);
  ASSERT_EQ(rec.errors.size(), 1u);
  // The discovery is the first request and is already stopped, so the text carries the prefixes of
  // both GetIntel and findAPIRoot.
  EXPECT_TRUE(rec.Error().starts_with("finding the API root of the TAXII server: finding API Root: ")) << rec.Error();
  EXPECT_NE(rec.Error().find("is not allowed"), std::string::npos) << rec.Error();
  EXPECT_TRUE(place.TmpFiles().empty());
}

// Lets the deadline fall while a page is awaited, when the file has already been created and its
// header written.
TEST_F(StixTaxiiRun, TheTimeLimitDuringPagingRemovesTheFile) {
  sim.pages = {Page(0, 1), Page(1, 1)};
  // Only the object replies are held up, far beyond the limit. Discovery and collections answer at
  // once and have to fit into the limit set below.
  sim.objects_delay = std::chrono::seconds(30);
  // One minute becomes 300 ms, and the answer of 1 minute below makes the whole limit 300 ms.
  resolver.Minute = std::chrono::milliseconds(300);
  testing::LogCapture logs;
  runs::testsupport::Recorder rec;
  Run(In("slow", Answers(R"(,"contextTimeoutMinutes":1)")), rec);
  ASSERT_EQ(rec.errors.size(), 1u);
  // Compared in full: the deadline replaces the paging error, so none of the step prefixes may
  // remain.
  EXPECT_EQ(rec.Error(), "context deadline exceeded");
  EXPECT_EQ(logs.Matching("context closed deadline exceeded for STIX/TAXII GetIntel").size(), 1u);
  EXPECT_TRUE(place.TmpFiles().empty());
}

}  // namespace
}  // namespace tavrin::connectors::integrations::stix_taxii
