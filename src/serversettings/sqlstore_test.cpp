/*
 * Runs PersistentSettings over a SQLite database on disk, closes it, and loads the settings again
 * through a second handle into an empty ServerSettings. The raw table is queried in between to
 * check what the rows themselves hold. Both halves share one crypter, since the secret row opens
 * only with the key that sealed it.
 */
#include "serversettings/sqlstore.h"

#include <gtest/gtest.h>

#include "lib/sql/sqlite.h"
#include "testing/testing.h"

namespace tavrin::serversettings {
namespace {

TEST(SQLSettingsStore, SettingsSurviveAReopenOfTheFile) {
  tavrin::testing::TempDir dir;
  const std::string path = (dir / "admin.db").string();
  auto crypter = AESGCMCrypter::New(std::vector<uint8_t>(32, 3));
  ASSERT_TRUE(crypter.has_value());
  {
    auto db = sql::OpenSQLite(path);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_TRUE(SQLSettingsStore::CreateTable(**db).has_value());
    SQLSettingsStore store(**db);
    ServerSettings s;
    PersistentSettings p(s, store, **crypter);
    PropertySet rec = NewPropertySet();
    rec.BannerTitle.SetValue("Title");
    rec.StrictPwMinLength.SetValue(12);
    rec.SlackNotificationWebhookURL.SetValue("https://hooks.example/secret");
    ASSERT_TRUE(p.Store(nullptr, rec).has_value());
    rec.StrictPwMinLength.SetValue(14);  // a second change replaces the row
    ASSERT_TRUE(p.Store(nullptr, rec).has_value());
    // The webhook URL is a secret setting whose clear text contains "hooks". Its sealed form is
    // hexadecimal, which has no letter h, so the pattern must match no row.
    auto sealed = sql::QueryInteger(**db, "SELECT COUNT(*) FROM server_settings WHERE value LIKE '%hooks%'");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, 0);
    auto pub = sql::QueryInteger(**db, "SELECT public FROM server_settings WHERE key = 'banner_title'");
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(*pub, 1);
    (*db)->Close();
  }
  auto db = sql::OpenSQLite(path);
  ASSERT_TRUE(db.has_value());
  SQLSettingsStore store(**db);
  auto rows = store.ReadAll();
  ASSERT_TRUE(rows.has_value());
  // The two Store calls wrote the same three keys, so the upsert leaves 3 rows and not 6.
  EXPECT_EQ(rows->size(), 3u);
  ServerSettings s;
  ASSERT_TRUE(PersistentSettings(s, store, **crypter).Load().has_value());
  EXPECT_EQ(s.Get()->BannerTitle.Value(), "Title");
  EXPECT_EQ(s.Get()->StrictPwMinLength.Value(), 14);
  EXPECT_EQ(s.Get()->SlackNotificationWebhookURL.Value(), "https://hooks.example/secret");
  (*db)->Close();
}

}  // namespace
}  // namespace tavrin::serversettings
