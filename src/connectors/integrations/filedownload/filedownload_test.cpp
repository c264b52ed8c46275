// The work routine's failures before any download: each is one report and
// leaves no file.
#include "connectors/integrations/filedownload/filedownload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "connectors/runs/testsupport/recorder.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::connectors::integrations::filedownload {
namespace {

// Each case ends the routine before the address is requested: at creating the file, at a
// conversion that returns an error, and at one that throws. The client, the URL and the file
// pattern stay the same, so only the folder and the conversion decide the outcome.
TEST(DownloadAndProcessFile, FailuresBeforeTheDownloadReportOnce) {
  testing::TempDir dir;
  ui::models::HttpClient client(ui::models::NewTransport({}));
  struct Case {
    std::string name;
    std::string folder;
    std::function<util::Result<std::string>(const std::string&)> convert;
    std::string error;
  };
  const std::string missing = (dir.path() / "absent").string();
  // The expected texts are prefixes: in the first case the operating system's reason follows the
  // last colon. Its nullptr becomes an empty Convert, which stands for using the URL unchanged.
  for (const Case& c : std::vector<Case>{
           {"no folder", missing, nullptr, "unable to create tmp file: open " + missing + "/x-*.tsv: "},
           {"a refused conversion", dir.path().string(),
            [](const std::string&) -> util::Result<std::string> { return util::Fail("invalid address"); },
            "invalid address"},
           {"a fault", dir.path().string(),
            [](const std::string&) -> util::Result<std::string> { throw std::runtime_error("boom"); },
            "unexpected fault: boom"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    runs::testsupport::Recorder rec;
    const runs::RunFields order{
        .EntityID = "5", .Feature = ui::models::features::Intel, .TmpPath = c.folder, .DataProcessor = &rec};
    DownloadAndProcessFile({}, client, Connector{.Name = "Test", .FilePattern = "x-*.tsv", .Convert = c.convert},
                           "http://127.0.0.1:9/file", order);
    // The assertion ends the test on a wrong count, because the lines below index errors[0].
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(rec.outputs.empty());
    EXPECT_TRUE(rec.Error().starts_with(c.error)) << rec.Error();
    EXPECT_EQ(rec.errors[0].EntityID, "5");
    EXPECT_EQ(logs.Matching("error encountered during Test fetch intel: " + c.error).size(), 1u);
    // For the refused and the throwing conversion the file already existed, so an empty directory
    // shows it was removed again. For the absent folder it shows that the routine did not create
    // the folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace tavrin::connectors::integrations::filedownload
