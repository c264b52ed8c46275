// Readers and writers of the server settings at the same time. Meant for the
// ThreadSanitizer build as much as for the plain one: every reader checks that
// the record it holds is one that a writer published whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serversettings/serversettings.h"

namespace tavrin::serversettings {
namespace {

constexpr int kMerges = 80;
constexpr int kOtherWrites = 30;
constexpr int kReaders = 4;

TEST(ServerSettingsStress, ReadersNeverSeeAHalfWrittenRecord) {
  ServerSettings s;  // hooks on the background pool
  std::atomic<int> hook_runs{0};
  s.OnSensorSettingsChange([&](std::shared_ptr<const RemoteUserContext> ctx) {
    if (ctx->Username() == "SYSTEM") hook_runs.fetch_add(1);
  });

  std::atomic<int> writers_left{3};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;

  // Publishes records whose three values belong together.
  threads.emplace_back([&] {
    for (int i = 0; i < kMerges; ++i) {
      PropertySet p = NewPropertySet();
      p.StrictPwMinLength.SetValue(6 + i);
      p.StrictPwMaxLength.SetValue(106 + i);
      p.BannerTitle.SetValue("t" + std::to_string(6 + i));
      s.Merge(nullptr, p, true);
    }
    writers_left.fetch_sub(1);
  });
  // Replaces the whole record in other ways.
  threads.emplace_back([&] {
    for (int i = 0; i < kOtherWrites; ++i) {
      if (i % 2) {
        s.SetFedRampSettings(true);
      } else {
        s.ResetValuesToDefault();
      }
    }
    writers_left.fetch_sub(1);
  });
  // Changes shared defaults, which every record sees at once.
  threads.emplace_back([&] {
    for (int i = 0; i < kOtherWrites; ++i) {
      PropertySet p = NewPropertySet();
      p.HealthNotificationInterval.SetDefault(86400 + i % 2);
      p.SamlIdp1Name.SetDefault(i % 2 ? "idp-b" : "");
      PropertySet d = NewPropertySet();
      d.CertExpiryWarningDays.SetValue(30 + i % 2);
      s.MakeValuesDefault(d);
    }
    writers_left.fetch_sub(1);
  });

  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      long n = 0;
      while (writers_left.load() > 0 || n < 50) {
        auto rec = s.Get();
        const std::string title = rec->BannerTitle.Value();
        if (title.starts_with("t")) {
          const int64_t min = rec->StrictPwMinLength.Value();
          if (rec->StrictPwMaxLength.Value() != min + 100 || title != "t" + std::to_string(min)) torn.fetch_add(1);
        }
        const int64_t interval = rec->HealthNotificationInterval.Value();
        if (interval != 86400 && interval != 86401) torn.fetch_add(1);
        const std::string idp = rec->SamlIdp1Name.Value();
        if (!idp.empty() && idp != "idp-b") torn.fetch_add(1);
        switch ((n + r) % 4) {
          case 0: (void)s.GetProperties("sensor"); break;
          case 1: (void)rec->String(); break;
          case 2: (void)s.Validate(NewPropertySet()); break;
          default: (void)settings::AllProperties.ToJSON(settings::Default, *rec); break;
        }
        ++n;
      }
      reads.fetch_add(n);
    });
  }
  for (auto& t : threads) t.join();

  // Every notifying merge touched the "sensor" group once; wait for the
  // hooks before the settings go away.
  for (int i = 0; i < 6000 && hook_runs.load() < kMerges; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hook_runs.load(), kMerges);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(reads.load(), 50L * kReaders);

  // The process-wide defaults as they were.
  PropertySet p = NewPropertySet();
  p.HealthNotificationInterval.SetDefault(86400);
  p.SamlIdp1Name.SetDefault("");
  p.CertExpiryWarningDays.SetDefault(30);
}

}  // namespace
}  // namespace tavrin::serversettings
