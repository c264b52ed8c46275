// The Tor exit-node connector end to end: its self-description, the fetch's
// refusal, and runs against a loopback HTTPS list host: line endings, empty
// lines, the notice switch, the feature carried, statuses, the list and line
// limits, a transfer that outlives the run's time limit and the destination
// guard; every accepted fetch reports once and a failed one leaves its file,
// holding what was written before the failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "connectors/integrations/filedownload/testsupport/downloadsupport.h"
#include "connectors/integrations/torexitnoderelay/resolvers/resolvers.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/gofmt.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/rawserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::torexitnoderelay {
namespace {

namespace fs = std::filesystem;
using filedownload::testsupport::Input;
using filedownload::testsupport::RunPlace;
using testing::HttpRequest;
using testing::HttpResponse;
// References, so nothing is copied while globals are still being set up in an order not fixed
// across source files.
const ui::models::AppConnectorFeature& InputFeature = ui::models::features::Input;
const ui::models::AppConnectorFeature& Intel = ui::models::features::Intel;

// The columns stand in the order in which Row writes its values.
constexpr std::string_view kHeader = "#fields\tindicator\tindicator_type\tmeta.desc\tmeta.do_notice\tmeta.source\tmeta.url\n";

std::string HexSHA256(const std::string& data) {
  fileapi::StringReader r(data);
  return *fileapi::HexSHA256(&r);
}

TEST(TorExitNodeRelayDescription, MatchesTheGoldenForm) {
  ASSERT_TRUE(Text.IsValid());
  auto d = resolvers::ConnectorTorExitNodeRelay(ui::models::Context::Background());
  ASSERT_TRUE(d);
  filedownload::testsupport::ExpectGoldenDescription(
      *d, "src/connectors/integrations/torexitnoderelay/resolvers/testdata/connector.json", kLogoPath);
  // The one kind's selector is shown, disabled; the capability has no
  // validate query and its notice switch defaults to true.
  ASSERT_EQ(d->Auth.size(), 1u);
  const auto& selector = d->Auth[0].Fields.at(0);
  EXPECT_FALSE(selector.Hidden);
  EXPECT_TRUE(selector.Disabled);
  ASSERT_EQ(d->Capabilities.size(), 1u);
  const auto& cap = d->Capabilities[0];
  EXPECT_EQ(cap.Feature, Intel);
  EXPECT_EQ(cap.Fetch, "torexitnoderelayFetchInput");
  EXPECT_EQ(cap.Validate, "");
  const auto& notice = cap.FieldSets.at(0).Fields.at(0);
  EXPECT_EQ(notice.FieldName, "generateNotice");
  EXPECT_EQ(notice.DefaultValue.ValueType, "BOOL");
  EXPECT_EQ(notice.DefaultValue.Value, "true");
  filedownload::testsupport::ExpectSchemaQueries(resolvers::kSchemaPath, "connectorTorExitNodeRelay",
                                                 "torexitnoderelayFetchInput");

  // Without an image the describe still succeeds, with an empty data URL.
  EXPECT_EQ(GetTorExitNodeRelayLogo("src/no/such/logo.png"), "");
  // Only the data URL's prefix is left, with nothing after the comma.
  EXPECT_EQ(resolvers::DescribeWithLogo("").Logo.URL, "data:image/png;base64,");
}

// Runs the real resolver against a local HTTPS host whose path picks the list or status to serve.
// A fetch returns before its run is done, so the tests wait on the recorder before they look at
// outputs, errors or files.
class TorExitNodeRelayRun : public ::testing::Test {
 protected:
  // The host's own certificate is also handed to the resolver's setup, since no public authority
  // vouches for it.
  TorExitNodeRelayRun()
      : cert(testing::MakeSelfSignedCert(certs.path())),
        host([this](const HttpRequest& r) { return Serve(r); },
             testing::HttpServerTls{.cert_file = cert.cert, .key_file = cert.key}),
        resolver(place.Resolver<resolvers::Resolver>(cert.cert.string())) {}

  HttpResponse Serve(const HttpRequest& r) {
    const std::string path = runs::testsupport::Path(r.target);
    if (path == "/crlf") return {.body = "192.0.2.1\r\n192.0.2.2\r\n2001:db8::3\r\n"};
    // Six lines in all: two empty, one with only a carriage return, one address with spaces around
    // it, and two plain addresses, the last without a line feed.
    if (path == "/gaps") return {.body = "\n192.0.2.1\n\n\r\n 192.0.2.2 \n192.0.2.3"};
    if (path == "/empty") return {.body = ""};
    if (path == "/busy") return {.status = 503, .body = "try later"};
    if (path == "/limit") return {.body = LimitList()};
    // The extra address lies wholly past the limit and must not turn into a row.
    if (path == "/over") return {.body = LimitList() + "192.0.2.9\n"};
    // The limit falls inside the last line: its first byte past the list
    // is read, the rest is not.
    if (path == "/cut") return {.body = LimitList().substr(0, kListLimit - 1) + "77\n192.0.2.9\n"};
    // The long line's digits alone fill the line limit, and that is already refused. The address
    // before it shows that rows written earlier are kept.
    if (path == "/longline") return {.body = "192.0.2.1\n" + std::string(kLineLimit, '9') + "\n"};
    return {.status = 404, .body = "no such list"};
  }

  // Lines of addresses filling exactly `size` bytes; the last one is
  // padded with zeros to fit.
  static std::string FullList(size_t size) {
    std::string out;
    out.reserve(size + 1);
    for (int i = 0; out.size() + 16 <= size; ++i)
      out += "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
             std::to_string(i & 255) + "\n";
    // Fills what is left, less one byte for the line feed: with 10 bytes free it adds nine zeros
    // and the line feed. The loop's bound keeps this unsigned subtraction from wrapping.
    out += std::string(size - out.size() - 1, '0') + "\n";
    return out;
  }
  // The list of the limit's size, made once.
  static const std::string& LimitList() {
    // Built on the first call, which may come from the test or from the host while it serves; the
    // language makes the initialisation of a local static safe between threads.
    static const std::string list = FullList(kListLimit);
    return list;
  }

  // One expected row in kHeader's order. The last column is the address the list was read from, so
  // it is built from the running host's URL.
  std::string Row(std::string_view address, std::string_view notice, const std::string& path) {
    std::string row(address);
    row += "\tIntel::ADDR\tTor Exit Node\t";
    row += notice;
    row += "\tTorExitNodeRelay\t" + host.url() + path + "\n";
    return row;
  }

  // The one file a failed run left in the folder holds `want`; it is
  // removed, as an operator would after looking.
  void ExpectKeptFile(const std::string& want) {
    const auto files = place.TmpFiles();
    // Stops here when the count is wrong, since the lines below read the first entry.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("torexitnoderelay-") && files[0].ends_with(".tsv")) << files[0];
    const fs::path kept = place.tmp() / files[0];
    EXPECT_EQ(testing::ReadFile(kept), want);
    fs::remove(kept);
  }

  // Members are built in this order, whatever the constructor's list says: the certificate needs
  // the folder, the host needs the certificate, and the resolver needs both the certificate and
  // `place`. Moving one above what it uses would hand it an unbuilt object.
  testing::TempDir certs;
  testing::CertKey cert;
  testing::HttpServer host;
  RunPlace place{resolvers::kFolder};
  resolvers::Resolver resolver;
};

TEST_F(TorExitNodeRelayRun, AnUndecodableNoticeIsRefusedAtOnce) {
  // The text "yes" stands where a boolean is expected, so the answers cannot be decoded.
  auto in = Input("torexitnoderelay-v1", "refused", R"({"generateNotice":"yes"})", R"({"type":"NO_AUTH"})", InputFeature);
  auto answer = resolver.TorexitnoderelayFetchInput(ui::models::Context::Background(), in);
  EXPECT_FALSE(answer.Ack.Success);
  // The input carries another feature, but the acknowledgement names Intel even on a refusal.
  EXPECT_EQ(answer.Ack.Feature, Intel);
  EXPECT_EQ(answer.Ack.EntityID, "refused");
  ASSERT_FALSE(answer.Err);
  EXPECT_TRUE(answer.Err.error().Message().starts_with("extracting models.InputData data: "))
      << answer.Err.error().Message();
  // A refusal is told in the answer alone: no run starts, so the processor hears nothing and no
  // file is made.
  EXPECT_TRUE(place.rec.outputs.empty() && place.rec.errors.empty());
  EXPECT_TRUE(place.TmpFiles().empty());
}

TEST_F(TorExitNodeRelayRun, EachAcceptedFetchReportsOnceAndAFailedOneKeepsItsFile) {
  struct Case {
    std::string name, path, data;
    ui::models::AppConnectorFeature feature;
    std::string rows;   // after the header: of the output, or of the file a failure leaves
    std::string error;  // the reported error
  };
  // The rows of the limit's list, served at `path`; its last line longer
  // by `tail`.
  auto big_rows = [this](const std::string& path, std::string_view tail = "") {
    const std::string& big = LimitList();
    std::string rows;
    // Every line of this list ends in a line feed, so the search finds one each time and `at`
    // lands exactly on the end.
    for (size_t at = 0; at < big.size();) {
      const size_t nl = big.find('\n', at);
      std::string line = big.substr(at, nl - at);
      // Used for "/cut": the list without its final line feed is one byte short of the limit, so
      // of the "77" that follows the first 7 is the last byte read and the second is dropped. The
      // last row's address thus ends in one extra 7.
      if (nl + 1 == big.size()) line += tail;
      rows += Row(line, "F", path);
      at = nl + 1;
    }
    return rows;
  };
  // The failing cases state rows too: a bad status leaves the header alone, while the overlong
  // line leaves the row written before it. The two cases with InputFeature, one good and one
  // failing, show that outputs and errors both carry the input's feature.
  for (const Case& c : std::vector<Case>{
           {"CRLF lines, the form's default", "/crlf", R"({"generateNotice":true})", Intel,
            Row("192.0.2.1", "T", "/crlf") + Row("192.0.2.2", "T", "/crlf") + Row("2001:db8::3", "T", "/crlf"), ""},
           {"notice off", "/crlf", R"({"generateNotice":false})", Intel,
            Row("192.0.2.1", "F", "/crlf") + Row("192.0.2.2", "F", "/crlf") + Row("2001:db8::3", "F", "/crlf"), ""},
           {"no notice answer is off", "/crlf", "{}", Intel,
            Row("192.0.2.1", "F", "/crlf") + Row("192.0.2.2", "F", "/crlf") + Row("2001:db8::3", "F", "/crlf"), ""},
           {"empty lines are rows of \"-\", spaces stay, the last line without a line feed", "/gaps", "{}", Intel,
            Row("-", "F", "/gaps") + Row("192.0.2.1", "F", "/gaps") + Row("-", "F", "/gaps") +
                Row("-", "F", "/gaps") + Row(" 192.0.2.2 ", "F", "/gaps") + Row("192.0.2.3", "F", "/gaps"),
            ""},
           {"the output carries the input's feature", "/crlf", "{}", InputFeature,
            Row("192.0.2.1", "F", "/crlf") + Row("192.0.2.2", "F", "/crlf") + Row("2001:db8::3", "F", "/crlf"), ""},
           {"an empty list", "/empty", "{}", Intel, "", ""},
           {"the list limit itself", "/limit", "{}", Intel, big_rows("/limit"), ""},
           {"a longer list ends at the limit", "/over", "{}", Intel, big_rows("/over"), ""},
           {"the limit inside a line keeps the line's start", "/cut", "{}", Intel, big_rows("/cut", "7"), ""},
           {"503", "/busy", "{}", InputFeature, "", "failed to fetch exit list: status code 503"},
           {"404", "/missing", "{}", Intel, "", "failed to fetch exit list: status code 404"},
           {"a line over the line limit", "/longline", "{}", Intel, Row("192.0.2.1", "F", "/longline"),
            "failed to read exit list: a line exceeds 65536 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    // The run reports to this local recorder through its address, so the pass must not end before
    // the report has come; the wait below sees to that.
    resolver.Base.DataProcessor = &rec;
    resolver.ListURL = host.url() + c.path;
    auto in = Input("torexitnoderelay-v1", "run-" + c.name, c.data, R"({"type":"NO_AUTH"})", c.feature);
    auto answer = resolver.TorexitnoderelayFetchInput(ui::models::Context::Background(), in);
    ASSERT_TRUE(answer.Err) << answer.Err.error().Message();
    EXPECT_TRUE(answer.Ack.Success);
    // Intel even where the case's own feature is another one.
    EXPECT_EQ(answer.Ack.Feature, Intel);
    ASSERT_TRUE(rec.WaitFor(1));
    // Exactly one report of either kind: a run may not hand over a file and report an error as
    // well.
    ASSERT_EQ(rec.outputs.size() + rec.errors.size(), 1u);
    const std::string want = std::string(kHeader) + c.rows;
    if (c.error.empty()) {
      ASSERT_EQ(rec.outputs.size(), 1u) << rec.Error();
      const auto& out = rec.outputs[0];
      EXPECT_EQ(out.EntityID, in.EntityID);
      EXPECT_EQ(out.Feature, c.feature);
      EXPECT_EQ(rec.contents[0], want);
      // The digest covers the whole file, header included.
      EXPECT_EQ(out.Sha256, HexSHA256(want));
      EXPECT_TRUE(fs::path(out.Filepath).filename().string().starts_with("torexitnoderelay-"));
      fs::remove(out.Filepath);  // the processor's to remove
    } else {
      ASSERT_EQ(rec.errors.size(), 1u);
      EXPECT_EQ(rec.errors[0].Feature, c.feature);
      EXPECT_EQ(rec.Error(), c.error);
      EXPECT_EQ(logs.Matching("error in torexitnoderelay connector: " + c.error).size(), 1u);
      ExpectKeptFile(want);
    }
    // Each pass has to leave the folder empty, because ExpectKeptFile counts on finding a single
    // file in the next one.
    EXPECT_TRUE(place.TmpFiles().empty());
  }
}

TEST_F(TorExitNodeRelayRun, ATransferPastTheTimeLimitAndAGuardedDestinationFail) {
  {
    // Announces 100000 bytes, sends one line and then holds the connection open, so the reader
    // waits for more until the 400 ms limit ends the run.
    testing::RawServer slow({{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n192.0.2.1\n", .hold = true}});
    resolver.Limit = std::chrono::milliseconds(400);
    resolver.ListURL = slow.url() + "/torbulkexitlist";
    auto answer = resolver.TorexitnoderelayFetchInput(ui::models::Context::Background(),
                                                      Input("torexitnoderelay-v1", "slow", "{}", "{}", Intel));
    ASSERT_TRUE(answer.Ack.Success);
    ASSERT_TRUE(place.rec.WaitFor(1));
    ASSERT_EQ(place.rec.errors.size(), 1u);
    // The message speaks of reading and not of fetching, because the status and headers had
    // arrived in time.
    EXPECT_EQ(place.rec.Error(), "failed to read exit list: context deadline exceeded");
    // Spelled out instead of using Row, which would put the HTTPS host's URL in the last column.
    ExpectKeptFile(std::string(kHeader) + "192.0.2.1\tIntel::ADDR\tTor Exit Node\tF\tTorExitNodeRelay\t" +
                   resolver.ListURL + "\n");
  }
  // Without the tests' loopback switch the guard refuses the host.
  resolver.Limit = kTimeLimit;
  // The resolver allows loopback when either this switch or Base.AllowLoopbackDestinations is set,
  // so the refusal needs both to be off.
  resolver.Client.guard_allow_loopback = false;
  resolver.ListURL = host.url() + "/crlf";
  auto answer = resolver.TorexitnoderelayFetchInput(ui::models::Context::Background(),
                                                    Input("torexitnoderelay-v1", "guarded", "{}", "{}", Intel));
  ASSERT_TRUE(answer.Ack.Success);
  // The fixture's recorder still holds the slow run's error, so the wait is for two reports and
  // the new error is at index 1.
  ASSERT_TRUE(place.rec.WaitFor(2));
  ASSERT_EQ(place.rec.errors.size(), 2u);
  EXPECT_TRUE(place.rec.Error(1).starts_with("failed to fetch exit list: ")) << place.rec.Error(1);
  EXPECT_TRUE(place.rec.outputs.empty());
  // The header is written before the list is asked for, so even a refused destination leaves a
  // file with that line.
  ExpectKeptFile(std::string(kHeader));
}

}  // namespace
}  // namespace tavrin::connectors::integrations::torexitnoderelay
