/*
 * Checks the records of offline upgrade images through the store's calls, using direct SQL to see
 * the stored text and to plant values in a row. One test follows a record's fields out and back,
 * including version lists with empty pieces and a creation date that does not parse. The other
 * follows the enabled flag as it moves between images and then vanishes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/updates.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

domain::ImageMetadata Image(std::string name, bool enabled = false) {
  domain::ImageMetadata i;
  i.Name = std::move(name);
  i.Enabled = enabled;
  i.OSName = "sensor-os";
  i.OSVersion = "5.2.1";
  // The half second shows that fractions survive: the column holds 14:07:09.5, without trailing
  // zeros.
  i.CreationDate = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 14h + 7min + 9s + 500ms;
  i.ReleaseNotes = "fixes";
  i.SupportedVersions = {"5.1.0", "5.2.0"};
  i.SHA256 = std::string(64, 'e');
  return i;
}

class OfflineImageTest : public testsupport::FreshStoreTest {
 protected:
  // Returns every flagged row, so a second enabled image would show here; GetEnabledImageMetadata
  // reads with LIMIT 1 and would hide it.
  std::vector<std::string> Enabled() {
    return testsupport::Texts(*db_, "SELECT Name FROM OfflineImage WHERE Enabled = 1");
  }
};

TEST_F(OfflineImageTest, RecordsRoundTrip) {
  ASSERT_TRUE(db_->CreateOfflineImage(Image("a.iso")));
  auto bare = Image("bare.iso");
  bare.SupportedVersions.clear();
  ASSERT_TRUE(db_->CreateOfflineImage(bare));
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT CreationDate FROM OfflineImage WHERE Name = 'a.iso'"),
            std::vector<std::string>{"2024-03-05 14:07:09.5 +0000 UTC"});

  auto a = db_->GetOfflineImageMetadataByName("a.iso");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->CreationDate, Image("a.iso").CreationDate);
  EXPECT_EQ(a->SupportedVersions, (std::vector<std::string>{"5.1.0", "5.2.0"}));
  EXPECT_EQ(a->SHA256, std::string(64, 'e'));
  // No version named is none at all, not one empty version (which a sensor
  // reporting no version would match); empty pieces are no versions either.
  EXPECT_THAT(db_->GetOfflineImageMetadataByName("bare.iso")->SupportedVersions, ::testing::IsEmpty());
  // Splits into "", "5.0.0", "", "5.0.1", and the loop ends once nothing follows the last comma;
  // the empty pieces are dropped.
  Exec("UPDATE OfflineImage SET SupportedVersions = ',5.0.0,,5.0.1,' WHERE Name = 'bare.iso'");
  EXPECT_EQ(db_->GetOfflineImageMetadataByName("bare.iso")->SupportedVersions,
            (std::vector<std::string>{"5.0.0", "5.0.1"}));
  Exec("UPDATE OfflineImage SET SupportedVersions = '' WHERE Name = 'bare.iso'");

  // Differs from the stored record in OSVersion, so the read below shows that the refused insert
  // changed nothing.
  auto dup = Image("a.iso");
  dup.OSVersion = "9";
  EXPECT_FALSE(db_->CreateOfflineImage(dup));
  EXPECT_EQ(db_->GetOfflineImageMetadataByName("a.iso")->OSVersion, "5.2.1");
  EXPECT_TRUE(db_->GetOfflineImageMetadataByName("none.iso").error().Is(domain::ErrNotFound));

  auto all = db_->GetOfflineImagesMetadata();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // A row whose creation date does not read back hides no image and fails
  // no list: it is listed without a date and reported once,
  // and so it reads alone (the poll's enabled image, a removal).
  testing::LogCapture log;
  Exec("UPDATE OfflineImage SET CreationDate = 'yesterday' WHERE Name = 'bare.iso'");
  for (int i = 0; i < 2; ++i) {
    auto listed = db_->GetOfflineImagesMetadata();
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& image : *listed)
      EXPECT_EQ(image.CreationDate, image.Name == "a.iso" ? Image("a.iso").CreationDate : std::nullopt);
  }
  for (int i = 0; i < 2; ++i) {
    auto bad = db_->GetOfflineImageMetadataByName("bare.iso");
    ASSERT_TRUE(bad) << bad.error().Message();
    EXPECT_EQ(bad->CreationDate, std::nullopt);
  }
  // Two listings and two single reads give one warning between them. The names already reported
  // are kept for the life of the process, so another test that expects this warning needs a
  // different image name.
  EXPECT_EQ(log.Matching("offline image bare.iso: its creation date \"yesterday\" does not read").size(), 1u);
}

TEST_F(OfflineImageTest, OneEnabledAtATime) {
  ASSERT_TRUE(db_->CreateOfflineImage(Image("a.iso", true)));
  ASSERT_TRUE(db_->CreateOfflineImage(Image("b.iso")));
  ASSERT_TRUE(db_->CreateOfflineImage(Image("c.iso")));
  EXPECT_EQ(db_->GetEnabledImageMetadata()->Name, "a.iso");

  ASSERT_TRUE(db_->EnableOfflineImage("b.iso"));
  EXPECT_EQ(Enabled(), std::vector<std::string>{"b.iso"});
  EXPECT_EQ(db_->GetEnabledImageMetadata()->Name, "b.iso");

  // The update sets the flag to 0 on each row whose name does not match, so an unknown name
  // succeeds and leaves no image enabled.
  ASSERT_TRUE(db_->EnableOfflineImage("missing.iso"));
  EXPECT_TRUE(Enabled().empty());
  auto none = db_->GetEnabledImageMetadata();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "not found");

  EXPECT_TRUE(db_->DeleteOfflineImages({}));
  // A name without a record is ignored, and the enabled image stays because it is not named.
  ASSERT_TRUE(db_->DeleteOfflineImages({"a.iso", "nope.iso", "c.iso"}));
  EXPECT_EQ(testsupport::Texts(*db_, "SELECT Name FROM OfflineImage"), std::vector<std::string>{"b.iso"});
}

}  // namespace
}  // namespace tavrin::sensordb
