/*
 * Exercises PersistentSettings, the in-memory store and the AES-GCM crypter together. A typical
 * test stores a record through one ServerSettings, inspects the raw rows, then loads them into a
 * second ServerSettings that plays the restarted server. Failure cases compare Get() before and
 * after to show that nothing was published. Hooks go through a queue executor where notifications
 * matter, so they run only when the test calls RunAll. The last test pins the exact sealed bytes
 * by replacing the random source, which is global and has to be put back afterwards.
 */
#include "serversettings/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/util/random.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "serversettings/testsupport/testsupport.h"

namespace tavrin::serversettings {
namespace {

using ::testing::HasSubstr;

// Builds a crypter whose 32 key bytes all equal fill. The default of 7 is the key behind
// kSealedFixtures, so changing it breaks SealedFormIsStable.
std::unique_ptr<AESGCMCrypter> TestCrypter(uint8_t fill = 7) {
  std::vector<uint8_t> key(32, fill);
  auto c = AESGCMCrypter::New(key);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The result points into rows, so it is valid only while that vector lives unchanged; it is null
// when the key is absent.
const StoredSetting* Row(const std::vector<StoredSetting>& rows, std::string_view key) {
  for (const auto& r : rows)
    if (r.key == key) return &r;
  return nullptr;
}

TEST(SettingsStore, ChangesAreStoredWithSecretsSealedAndLoadBack) {
  testsupport::QueueExecutor hooks;
  ServerSettings live(&hooks);
  int notified = 0;
  live.OnTriggerSyncSettingsChange([&](std::shared_ptr<const RemoteUserContext>) { ++notified; });
  MemorySettingsStore store;
  auto crypter = TestCrypter();
  PersistentSettings persistent(live, store, *crypter);

  ASSERT_TRUE(persistent
                  .Store(nullptr, testsupport::Record(R"({"banner_text":"Hello","security.auto_logout.timeout":30,
                                             "passcode_2fa":"otp-seed",
                                             "webhook_notification_secrets":"{\"h\":\"s3cr3t\"}"})"))
                  .has_value());
  // Four keys changed in one Store call, yet only one hook is queued and the callback runs once.
  EXPECT_EQ(hooks.RunAll(), 1u);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(live.Get()->BannerText.Value(), "Hello");

  auto rows = store.ReadAll();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(*Row(*rows, "banner_text"), (StoredSetting{"banner_text", "Hello", vxjson::TypeString, true}));
  // The number is kept as decimal text with its type beside it, and this key is not marked public,
  // unlike banner_text above.
  EXPECT_EQ(*Row(*rows, "security.auto_logout.timeout"),
            (StoredSetting{"security.auto_logout.timeout", "30", vxjson::TypeNumber, false}));
  for (const char* key : {"passcode_2fa", "webhook_notification_secrets"}) {
    const auto* row = Row(*rows, key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value.find("otp-seed"), std::string::npos);
    EXPECT_EQ(row->value.find("s3cr3t"), std::string::npos);
    // Opening the value under its own key shows that the row holds a sealed secret and not just
    // some text that lacks the clear one.
    EXPECT_TRUE(crypter->Decrypt(key, row->value).has_value());
  }

  // A fresh server reads the same settings.
  ServerSettings restarted(&hooks);
  PersistentSettings again(restarted, store, *crypter);
  ASSERT_TRUE(again.Load().has_value());
  // The restarted server shares the executor with the live one, so a count of 0 shows that Load
  // merged without queueing a hook.
  EXPECT_EQ(hooks.RunAll(), 0u);
  auto rec = restarted.Get();
  EXPECT_EQ(rec->BannerText.Value(), "Hello");
  EXPECT_EQ(rec->LoginAutoLogoutTimeout.Value(), 30);
  EXPECT_EQ(rec->Login2faPasscode.Value(), "otp-seed");
  EXPECT_EQ(rec->WebhookNotificationSecrets.Value(), R"({"h":"s3cr3t"})");

  // The admin read handed back stores the secrets, not their markers.
  PropertySet back = NewPropertySet();
  settings::AllProperties.FromJSON(settings::Default, back, restarted.GetProperties("admin"));
  ASSERT_TRUE(again.Store(nullptr, back).has_value());
  rows = store.ReadAll();
  // Decrypting the new row tells the two outcomes apart: a stored marker would also be sealed, but
  // would not open to "otp-seed".
  EXPECT_EQ(*crypter->Decrypt("passcode_2fa", Row(*rows, "passcode_2fa")->value), "otp-seed");
  EXPECT_EQ(*crypter->Decrypt("webhook_notification_secrets", Row(*rows, "webhook_notification_secrets")->value),
            R"({"h":"s3cr3t"})");
  EXPECT_EQ(restarted.Get()->Login2faPasscode.Value(), "otp-seed");
}

TEST(SettingsStore, LoadOptions) {
  MemorySettingsStore store;
  auto crypter = TestCrypter();
  ASSERT_TRUE(store
                  .WriteChanged({{"security.auto_logout.timeout", "30", vxjson::TypeNumber, false},
                                 {"disk_space.warning_threshold", "70", vxjson::TypeNumber, false}})
                  .has_value());

  // In single-sensor mode the sensor's own "morsk" values count, not the stored ones.
  ServerSettings single;
  ASSERT_TRUE(PersistentSettings(single, store, *crypter).Load({.single_sensor_mode = true}).has_value());
  // The stored 30 was skipped as a "morsk" key and nothing else set the timeout, so it has no
  // explicit value. The disk space threshold is outside that group and still loads as 70.
  EXPECT_FALSE(single.Get()->LoginAutoLogoutTimeout.HasValue());
  EXPECT_EQ(single.Get()->DiskSpaceWarningThreshold.Value(), 70);

  // A reset puts everything else back to its default.
  ServerSettings s;
  // This title exists only in the live settings and has no stored row, so nothing but the reset
  // can remove it. The timeout of 30 is merged after the reset and therefore survives it.
  s.Merge(nullptr, testsupport::Record(R"({"banner_title":"old"})"), false);
  ASSERT_TRUE(PersistentSettings(s, store, *crypter).Load({.reset = true}).has_value());
  EXPECT_EQ(s.Get()->BannerTitle.Value(), "Default banner title");
  EXPECT_EQ(s.Get()->LoginAutoLogoutTimeout.Value(), 30);
}

TEST(SettingsStore, BadRowsFailTheLoadNamingTheKey) {
  auto crypter = TestCrypter();
  auto sealed_for_other_key = crypter->Encrypt("passcode_2fa", "x");
  ASSERT_TRUE(sealed_for_other_key.has_value());
  auto altered = *crypter->Encrypt("passcode_2fa", "x");
  // The nonce fills hex digits 0 to 23 and the one-byte cipher text digits 24 and 25, so digit 30
  // lies in the tag. The replacement is still lower-case hex, so the value decodes and fails only
  // when it is opened.
  altered[30] = altered[30] == 'a' ? 'b' : 'a';
  // In order: a secret sealed under another setting's key, an altered tag, a secret that is not
  // hex at all, a fraction for an integer setting, and a number for a switch.
  const std::vector<StoredSetting> cases[] = {
      {{"slack_notification_webhook_url", *sealed_for_other_key, vxjson::TypeString, false}},
      {{"passcode_2fa", altered, vxjson::TypeString, false}},
      {{"passcode_2fa", "in clear", vxjson::TypeString, false}},
      {{"strict_pw.min_length", "15.5", vxjson::TypeNumber, false}},
      {{"banner.enable", "1", vxjson::TypeNumber, false}},
  };
  for (const auto& rows : cases) {
    MemorySettingsStore store;
    ASSERT_TRUE(store.WriteChanged(rows).has_value());
    ServerSettings s;
    auto before = s.Get();
    auto st = PersistentSettings(s, store, *crypter).Load();
    ASSERT_FALSE(st.has_value()) << rows[0].key;
    EXPECT_THAT(st.error().Message(), HasSubstr(rows[0].key));
    // Get() still gives the same record as before the load, so the rows did not reach the settings
    // even in part.
    EXPECT_EQ(s.Get(), before);
  }

  // The wrong key opens nothing.
  auto other = TestCrypter(8);
  EXPECT_FALSE(other->Decrypt("passcode_2fa", *crypter->Encrypt("passcode_2fa", "x")).has_value());
  // Sixteen bytes would be a valid AES-128 key, but New accepts 32 bytes only.
  EXPECT_FALSE(AESGCMCrypter::New(std::vector<uint8_t>(16, 1)).has_value());
  // Two sealings of one value differ (fresh nonce).
  EXPECT_NE(*crypter->Encrypt("k", "v"), *crypter->Encrypt("k", "v"));
}

// A store that refuses every write.
class RefusingStore final : public SettingsStore {
 public:
  util::Result<std::vector<StoredSetting>> ReadAll() override { return std::vector<StoredSetting>{}; }
  // The text comes back at the end of the error from PersistentSettings::Store, behind the prefix
  // "storing server settings: ".
  util::Status WriteChanged(const std::vector<StoredSetting>&) override { return util::Fail("disk full"); }
};

TEST(SettingsStore, AChangeIsCheckedOverTheSettingsItLandsOnAndPublishedOnlyWhenStored) {
  testsupport::QueueExecutor hooks;
  ServerSettings live(&hooks);
  int notified = 0;
  live.OnTriggerSyncSettingsChange([&](std::shared_ptr<const RemoteUserContext>) { ++notified; });
  MemorySettingsStore store;
  auto crypter = TestCrypter();
  PersistentSettings persistent(live, store, *crypter);

  // Each change alone passes over the defaults; the second does not pass over
  // the first, so it is neither stored nor published.
  ASSERT_TRUE(persistent.Store(nullptr, testsupport::Record(R"({"strict_pw.min_length":50})")).has_value());
  // Taken after the first change, so the comparisons below expect the minimum length of 50 to stay
  // in force.
  auto before = live.Get();
  auto st = persistent.Store(nullptr,
                             testsupport::Record(R"({"strict_pw.max_length.enable":true,"strict_pw.max_length":20})"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "The minimum password length must be less than or equal to the maximum length. The provided values were 50 "
            "and 20.");
  // The failed check travels as an exception inside the error, and FromError recovers it so that
  // the HTTP status can be read.
  ASSERT_TRUE(vxexception::Exception::FromError(st.error()).has_value());
  EXPECT_EQ(vxexception::Exception::FromError(st.error())->HTTPStatusCode(), 400);
  EXPECT_EQ(live.Get(), before);
  EXPECT_EQ(Row(*store.ReadAll(), "strict_pw.max_length"), nullptr);

  // A change the store refuses is not published and starts no hook.
  RefusingStore refusing;
  // Shares the live settings with persistent but writes to the refusing store, so the record
  // passes the checks and fails only at the write.
  PersistentSettings broken(live, refusing, *crypter);
  st = broken.Store(nullptr, testsupport::Record(R"({"banner_text":"Hello"})"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "storing server settings: disk full");
  EXPECT_EQ(live.Get(), before);
  hooks.RunAll();
  // The count covers the whole test, so the successful change of the minimum length did not run
  // this callback either.
  EXPECT_EQ(notified, 0);
}

// Two writers whose changes are each valid over the defaults but not
// together: whatever the interleaving, the published settings always pass
// the checks and the store holds what was published.
TEST(SettingsStore, ConcurrentChangesNeverPublishSettingsThatFailTheChecks) {
  ServerSettings live;
  MemorySettingsStore store;
  auto crypter = TestCrypter();
  PersistentSettings persistent(live, store, *crypter);
  std::atomic<bool> done{false};
  std::atomic<int> failed_checks{0};
  // Validating an empty record adds nothing of its own, so each pass checks just the settings
  // published at that moment.
  std::thread reader([&] {
    while (!done.load())
      if (!live.Validate(NewPropertySet()).has_value()) failed_checks.fetch_add(1);
  });
  auto writer = [&](const char* on, const char* off) {
    // Even rounds apply off and odd rounds apply on, so each writer makes 20 changes of either
    // kind and ends with on at i = 39. Results are dropped because a rejection is expected
    // whenever the other writer's limit is in force.
    for (int i = 0; i < 40; ++i) (void)persistent.Store(nullptr, testsupport::Record(i % 2 ? on : off));
  };
  std::thread a(writer, R"({"strict_pw.min_length":50})", R"({"strict_pw.min_length":8})");
  std::thread b(writer, R"({"strict_pw.max_length.enable":true,"strict_pw.max_length":20})",
                R"({"strict_pw.max_length.enable":false})");
  a.join();
  b.join();
  // Set only after both writers have finished, so the reader can keep checking for as long as
  // changes arrive.
  done.store(true);
  reader.join();
  EXPECT_EQ(failed_checks.load(), 0);
  EXPECT_TRUE(live.Validate(NewPropertySet()).has_value());

  // Loading into a new ServerSettings shows whether the rows were written in the same order as the
  // changes were published; a swapped pair would leave the two sides with different values.
  ServerSettings restarted;
  ASSERT_TRUE(PersistentSettings(restarted, store, *crypter).Load().has_value());
  EXPECT_EQ(restarted.Get()->StrictPwMinLength.Value(), live.Get()->StrictPwMinLength.Value());
  EXPECT_EQ(restarted.Get()->StrictPwMaxLengthEnable.Value(), live.Get()->StrictPwMaxLengthEnable.Value());
}

// Values sealed by the server before this build (a 32-byte key of 7s, the
// setting's key as associated data): a change of the sealed form would lose
// every stored secret.
struct SealedFixture {
  // nonce_start holds the first nonce byte; the test counts up from it for the remaining eleven.
  std::string key, clear, nonce_start, sealed;
};
// The first nonce byte is built with std::string(1, '\x00') because a literal "\x00" would convert
// to an empty string. The first sealed value has 24 hex digits of nonce, 16 for the eight bytes of
// "otp-seed" and 32 of tag, 72 in all.
const SealedFixture kSealedFixtures[] = {
    {"passcode_2fa", "otp-seed", std::string(1, '\x00'),
     "000102030405060708090a0b77f5995d6e6cbc2deb7318e7ec8473eecdc73ec391b91a6c"},
    {"webhook_notification_secrets", R"({"h":"s3cr3t"})", "d",
     "6465666768696a6b6c6d6e6f9feb802f63fa33a4eb483dc1c91fcf2f4ed490a99c25d1824fa447353c42"},
};

uint8_t g_next_nonce_byte = 0;
// Stands in for the random source and hands out consecutive bytes. Starting from 'd', which is
// 0x64, a 12-byte nonce runs from 64 to 6f, as at the start of the second sealed value.
util::Status CountingRandom(std::span<uint8_t> out) {
  for (auto& b : out) b = g_next_nonce_byte++;
  return util::Ok();
}

TEST(SettingsStore, SealedFormIsStable) {
  auto crypter = TestCrypter();
  for (const auto& f : kSealedFixtures) {
    // Decryption takes the nonce from the sealed text, so it is checked before the random source
    // is replaced.
    EXPECT_EQ(crypter->Decrypt(f.key, f.sealed).value(), f.clear) << f.key;
    // The counter is set again for each fixture, since the previous encryption has moved it on by
    // the length of a nonce.
    g_next_nonce_byte = static_cast<uint8_t>(f.nonce_start[0]);
    auto prev = util::SetRandomSourceForTesting(CountingRandom);
    auto sealed = crypter->Encrypt(f.key, f.clear);
    // The source is put back before the result is examined, so a failing check cannot leave
    // predictable nonces to the tests that follow.
    util::SetRandomSourceForTesting(prev);
    EXPECT_EQ(sealed.value(), f.sealed) << f.key;
  }
  // An empty value still carries nonce and tag; the stored form is strictly
  // lower-case hexadecimal.
  const std::string empty = "ffffffffffffffffffffffffee55edb6753b822141b0175656285fea";
  // An empty value seals to 12 + 0 + 16 = 28 bytes, which are 56 hex digits.
  EXPECT_EQ(crypter->Decrypt("banner_text", empty).value(), "");
  std::string upper = empty;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case text stands for the same bytes, so only the strict decoding can refuse it.
  EXPECT_FALSE(crypter->Decrypt("banner_text", upper).has_value());
  // Dropping one digit leaves 55, an odd number that does not form whole bytes.
  EXPECT_FALSE(crypter->Decrypt("banner_text", empty.substr(1)).has_value());
  // Dropping two digits leaves 27 whole bytes, which decode but are one short of nonce plus tag.
  EXPECT_FALSE(crypter->Decrypt("banner_text", empty.substr(2)).has_value());
}

}  // namespace
}  // namespace tavrin::serversettings
