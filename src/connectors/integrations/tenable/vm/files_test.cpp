// The host and CVE rows from stored assets and findings, and the CVE file
// streamed from the store compared byte for byte with the file the shared
// writer makes from every row at once.
#include <gtest/gtest.h>

#include <random>

#include "connectors/integrations/tenable/vm/testsupport/fixture.h"
#include "connectors/integrations/tenable/vm/vm.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::tenable::vm {
namespace {

// Always gives a present selection: All({}) selects no columns, which differs from having no
// selection.
Selection All(std::vector<std::string> cols) { return std::set<std::string>(cols.begin(), cols.end()); }

TEST(HostRows, FromStoredAssets) {
  const Selection all =
      All({"hostname", "uid", "machine_domain", "os_version", "os_type", "source", "mac", "criticality"});
  struct Case {
    std::string name;
    DbAssetDataVM asset;
    // Empty when the asset must be skipped.
    std::optional<HostData> want;
  };
  // The full case shows that the first entry of each list wins, that the tab in the system name
  // becomes a space and that 7.26 is rounded to 7.3. The second falls back to IPv6 for the address
  // and to the qualified name for the host name. Criticality 0 leaves its column empty, while 6 is
  // written as 6.0.
  const std::vector<Case> cases = {
      {"full",
       {.ID = "a-1", .Criticality = 7.26, .IPv4 = {"10.0.0.1", "10.0.0.2"}, .IPv6 = {"2001:db8::1"},
        .FQDN = {"a.corp"}, .Hostname = {"a"}, .OperatingSystem = {"Linux\t5"}, .MACAddress = {"m-1", "m-2"}},
       HostData{.IP = "10.0.0.1", .MAC = "m-1", .Hostname = "a", .HostUID = "a-1", .MachineDomain = "a.corp",
                .OS_Version = "Linux 5", .HostCriticality = "7.3", .Source = "Tenable Vulnerability Management"}},
      {"IPv6 only, qualified name only, criticality 6",
       {.ID = "a-2", .Criticality = 6.0, .IPv6 = {"2001:db8::2"}, .FQDN = {"b.corp"}},
       HostData{.IP = "2001:db8::2", .Hostname = "b.corp", .HostUID = "a-2", .MachineDomain = "b.corp",
                .HostCriticality = "6.0", .Source = "Tenable Vulnerability Management"}},
      {"criticality 0", {.ID = "a-3", .IPv4 = {"10.0.0.3"}},
       HostData{.IP = "10.0.0.3", .HostUID = "a-3", .Source = "Tenable Vulnerability Management"}},
      {"no address", {.ID = "a-4", .Hostname = {"d"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ConvertAssetToHostDataVM(c.asset, all);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // Compared as the maps that the writer is given, so a difference counts only if it would reach
    // the file.
    EXPECT_EQ(ConvertHostRecordToMap(all, *got), ConvertHostRecordToMap(all, *c.want));
  }
  // Columns not selected stay empty.
  auto bare = ConvertAssetToHostDataVM(cases[0].asset, All({}));
  ASSERT_TRUE(bare);
  // The address is there whatever is selected; it is the one column that doesn't depend on the
  // selection.
  EXPECT_EQ(ConvertHostRecordToMap(All({}), *bare), (Row{{"ip", "10.0.0.1"}}));
}

TEST(CVERows, OnlyFindingsWithAnAddressASeverityAndACVE) {
  const Selection sel = All({"hostname", "criticality", "os_version"});
  VulnerabilityDataVM v;
  v.Asset = {.UUID = "a-1", .Hostname = "web", .IPv4 = "10.0.0.1", .OperatingSystem = {"Linux\n6", "x"}};
  v.Plugin.CVE = {"CVE-2020-0002", "CVE-2020-0001"};
  v.Severity = "medium";
  auto row = ConvertVulnToCVEDataVM(v, sel);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->IP, "10.0.0.1");
  // The CVEs are joined in the order they came in, without sorting.
  EXPECT_EQ(row->CVE_List, "CVE-2020-0002,CVE-2020-0001");
  EXPECT_EQ(row->HostCriticality, "medium");
  // A newline becomes a comma, whereas the tab in the host rows became a space. The second system,
  // x, is ignored.
  EXPECT_EQ(row->OSVersion, "Linux,6");
  // Not selected above, so it is empty although the finding has a UUID.
  EXPECT_EQ(row->HostUID, "");
  // Each change clears one field of a fresh copy, which shows that each of the three is enough by
  // itself to drop the finding.
  for (auto change : std::vector<std::function<void(VulnerabilityDataVM&)>>{
           [](VulnerabilityDataVM& x) { x.Asset.IPv4.clear(); }, [](VulnerabilityDataVM& x) { x.Severity.clear(); },
           [](VulnerabilityDataVM& x) { x.Plugin.CVE.clear(); }}) {
    VulnerabilityDataVM skipped = v;
    change(skipped);
    EXPECT_FALSE(ConvertVulnToCVEDataVM(skipped, sel));
  }
}

class CVEFileTest : public testsupport::VMTest {};

// Writes the same findings in two ways, streamed address by address and merged all at once, and
// expects the same bytes. A wrong order from the store or a flush at the wrong moment would split
// an address into several groups and show up as a difference.
TEST_F(CVEFileTest, TheStreamedFileIsTheFileOfAllRowsAtOnce) {
  auto opened = OpenDatabaseVM((dir / "persist" / "fs-1-tenablevm.db").string());
  ASSERT_TRUE(opened) << opened.error().Message();
  SqliteDBVM& store = **opened;
  // Addresses repeat across assets and findings, some are no address, some
  // are IPv6, and some assets override the findings' own copies.
  std::mt19937 rng(7);
  // Gives 0 to n - 1. The generator has a fixed seed, so a failing run can be repeated.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The last two are one address in two spellings, the IPv4-mapped IPv6 form and the plain one,
  // which puts grouping by key to the test.
  const std::vector<std::string> odd = {"not-an-ip", "2001:db8::5", "::ffff:10.0.0.3", "10.0.0.3"};
  std::vector<DbAssetDataVM> assets;
  // Every seventh asset takes one of the odd addresses. The others share 3 * 40 = 120 possible
  // ones, so 257 assets are bound to repeat some.
  for (int i = 0; i < 300; ++i)
    assets.push_back({.ID = util::Sprintf("a-%d", i),
                      .IPv4 = {i % 7 == 0 ? odd[static_cast<size_t>(pick(4))] : util::Sprintf("10.0.%d.%d", pick(3), pick(40))},
                      .FQDN = {util::Sprintf("f-%d", pick(5))},
                      .Hostname = {i % 5 == 0 ? "" : util::Sprintf("h-%d", pick(4))},
                      .OperatingSystem = {util::Sprintf("os-%d", pick(3))}});
  ASSERT_TRUE(store.BulkUpsertAssets(ctx, assets));
  std::vector<VulnerabilityDataVM> vulns;
  const std::vector<std::string> severities = {"critical", "high", "medium", ""};
  const std::vector<std::string> states = {"OPEN", "REOPENED", "FIXED"};
  // IDs are drawn from 400 while only 300 assets are stored, so about a quarter of the findings
  // keep their own data. Every eleventh has no address of its own and every thirteenth no CVE,
  // which mixes in rows that must be dropped.
  for (int i = 0; i < 10000; ++i) {
    VulnerabilityDataVM v;
    v.Asset = {.UUID = util::Sprintf("a-%d", pick(400)),  // some assets are not stored
               .Hostname = util::Sprintf("own-%d", pick(3)),
               .IPv4 = i % 11 == 0 ? "" : util::Sprintf("192.0.2.%d", pick(30)),
               .OperatingSystem = {"own-os"}};
    v.Plugin = {.ID = i, .CVE = {util::Sprintf("CVE-2020-%04d", pick(50)), util::Sprintf("CVE-2021-%04d", pick(50))}};
    if (i % 13 == 0) v.Plugin.CVE.clear();
    v.Port = {.Port = pick(3), .Protocol = "TCP"};
    v.Severity = severities[static_cast<size_t>(pick(4))];
    v.State = states[static_cast<size_t>(pick(3))];
    vulns.push_back(std::move(v));
  }
  ASSERT_TRUE(store.BulkUpsertVulnerabilities(ctx, vulns));

  // The list copies the fixture's own fields before the loop overwrites them. The selections range
  // from none to several, since the merged rows depend on the columns chosen.
  for (const auto& fields : std::vector<std::vector<std::string>>{
           input.CVEEnrichmentFieldsVM, {}, {"hostname"}, {"criticality", "uid"}}) {
    SCOPED_TRACE(fields.size());
    // The export reads its selection from input, the comparison file uses sel; both have to come
    // from the same fields.
    input.CVEEnrichmentFieldsVM = fields;
    const Selection sel = All(fields);
    // Every row at once through the shared writer.
    auto all = store.GetAllVulnerabilities(ctx);
    ASSERT_TRUE(all);
    std::vector<CVEdata> rows;
    // Uses the same converter as the export, so a difference can only come from the order, the
    // merging or the writing.
    for (const auto& v : *all)
      if (auto r = ConvertVulnToCVEDataVM(v, sel)) rows.push_back(*r);
    std::vector<std::string> columns = {"ip", "cve_list"};
    columns.insert(columns.end(), sel->begin(), sel->end());
    auto whole = runs::CreateOutputFile(input.Run.TmpPath, "whole-*.tsv", columns);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(ProcessCVEData(*whole->Writer, rows, sel));
    // This file doesn't go through the hand-over, so buffered rows must be written out before it
    // is read back.
    whole->Writer->Flush();
    const std::string want = testing::ReadFile(whole->Path);

    // The recorder keeps the files of all rounds, so each round looks for exactly one more.
    const size_t before = rec.contents.size();
    ASSERT_TRUE(exportVulnsFromDatabaseVM(ctx, store, input));
    ASSERT_EQ(rec.contents.size(), before + 1);
    // Two files with nothing but a header would be equal as well; the size shows that rows were
    // compared.
    EXPECT_GT(want.size(), 1000u);
    EXPECT_EQ(rec.contents.back(), want);
  }
}

// With no findings the walk never flushes, and the one flush after it still has to produce a valid
// file and a success.
TEST_F(CVEFileTest, AnEmptyStoreGivesTheHeaderAlone) {
  auto opened = OpenDatabaseVM((dir / "persist" / "fs-1-tenablevm.db").string());
  ASSERT_TRUE(opened);
  input.CVEEnrichmentFieldsVM = {"hostname"};
  ASSERT_TRUE(exportVulnsFromDatabaseVM(ctx, **opened, input));
  ASSERT_EQ(rec.contents.size(), 1u);
  // The exporter passes the columns as ip, cve_list, hostname; the header puts cve_list last.
  EXPECT_EQ(rec.contents[0], "#fields\tip\thostname\tcve_list\n");
  EXPECT_EQ(rec.outputs[0].CustomFilename, "cve_data.tsv");
}

}  // namespace
}  // namespace tavrin::connectors::integrations::tenable::vm
