/*
 * Exercises the conversion of host, CVE and indicator records into rows of text cells, and the
 * writing of those rows as tab-separated text. Records go in with an optional choice of columns,
 * and the resulting rows or the whole written text are compared with what is expected. The two
 * ways of writing are set side by side, because an empty cell stays empty through the Process
 * functions and WriteTSVFile but becomes "-" when a record goes straight to the writer. One test
 * fills the host collector from several threads.
 */
#include "connectors/integrations/records.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::connectors::integrations {
namespace {

using ::testing::ElementsAre;

// The writer is given a pointer to the file, so the file is declared first to outlive it, and an
// Out must stay where it was built: after a move the writer would still point at the old file.
struct Out {
  fileapi::StringWriter file;
  std::unique_ptr<shared_libs::tsv_utils::DelimitedWriter> w;
  explicit Out(std::vector<std::string> cols) {
    w = *shared_libs::tsv_utils::NewDelimitedWriter(&file, U'\t', std::move(cols), true);
  }
  std::string Text() {
    EXPECT_TRUE(w->Sha256());
    return file.str();
  }
};

TEST(Hosts, RowsAndColumns) {
  HostData h;
  h.IP = "10.0.0.1";
  h.MAC = "00-1A-2B-3C-4D-5E";
  h.Status = "online";
  // The address is not selected yet still appears in the row, and the selected but unset hostname
  // comes out as "-".
  const Selection sel = std::set<std::string>{"mac", "hostname", "status"};
  Row row = ConvertHostRecordToMap(sel, h);
  EXPECT_EQ(row, (Row{{"ip", "10.0.0.1"}, {"mac", "00:1a:2b:3c:4d:5e"}, {"hostname", "-"}, {"status", "online"}}));

  // Twelve hex digits are regrouped into lower-case pairs whatever separators they came with; the
  // shorter "AB:CD" is only lower-cased.
  const std::vector<std::pair<std::string, std::string>> macs = {
      {"001A.2B3C.4D5E", "00:1a:2b:3c:4d:5e"}, {"001A2B3C4D5E", "00:1a:2b:3c:4d:5e"}, {"AB:CD", "ab:cd"}, {"", "-"}};
  for (const auto& [in, want] : macs) {
    h.MAC = in;
    EXPECT_EQ(ConvertHostRecordToMap(sel, h).at("mac"), want) << in;
  }
  EXPECT_EQ(ConvertHostRecordToMap(std::set<std::string>{"status"}, h).count("hostname"), 0u);

  // Through the writer: columns ordered, an empty address stays empty.
  h.MAC = "AB:CD";
  HostData empty_ip;
  empty_ip.Hostname = "db";
  auto [cols, rows] = ConvertHostData({h, empty_ip}, std::set<std::string>{"hostname", "mac"});
  Out out(cols);
  ASSERT_TRUE(ProcessHostData(*out.w, {h, empty_ip}, std::set<std::string>{"hostname", "mac"}));
  EXPECT_EQ(out.Text(), "#fields\tip\thostname\tmac\n10.0.0.1\t-\tab:cd\n\tdb\t-\n");

  // The same empty address as a record through the writer itself is "-".
  Out direct({"ip", "hostname"});
  ASSERT_TRUE(direct.w->WriteHeader());
  ASSERT_TRUE(direct.w->WriteRecord({{"ip", std::string()}, {"hostname", std::string("db")}}));
  EXPECT_EQ(direct.Text(), "#fields\tip\thostname\n-\tdb\n");

  // An empty host list is an error and leaves the file without even a header, whereas an empty CVE
  // list succeeds and writes the header alone.
  Out none({"ip"});
  EXPECT_EQ(ProcessHostData(*none.w, {}, std::nullopt).error().Message(), "no host data to process");
  EXPECT_EQ(none.Text(), "");
}

TEST(Hosts, CollectorTakesRecordsFromManyTasks) {
  Hosts hosts;
  std::vector<std::thread> tasks;
  // Each task writes 100 addresses that no other task uses, so 400 distinct ones at the end mean
  // that no record was lost. The index t is captured by value because the loop changes it while
  // the tasks run.
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        (void)hosts.WriteRecord({{"ip", std::string("10.0.") + std::to_string(t) + "." + std::to_string(i)},
                                 {"cid", int64_t{t}},
                                 {"other", std::string("ignored")}});
    });
  for (auto& th : tasks) th.join();
  auto all = hosts.Snapshot();
  ASSERT_EQ(all.size(), 400u);
  std::set<std::string> ips;
  for (const auto& h : all) ips.insert(h.IP);
  EXPECT_EQ(ips.size(), 400u);
  // A number is stored in its text form.
  for (const auto& h : all) EXPECT_EQ(h.CustomerID, std::string(1, h.IP[5])) << h.IP;
}

TEST(CVEs, DedupAndAddressOrder) {
  CVEdata a{"10.0.0.10", "web", "u1", "h1", "c", "high", "corp", "os", "scan", "CVE-2024-2, CVE-2024-1"};
  CVEdata b = a;
  b.HostID = "h2";  // differs only in the host id: same group
  b.CVE_List = "CVE-2024-2";
  CVEdata c{"10.0.0.2", "", "", "", "", "", "", "", "", ""};
  CVEdata d{"not-an-ip", "x", "", "", "", "", "", "", "", "CVE-1"};
  CVEdata e{"::1", "v6", "", "", "", "", "", "", "", ""};
  // Records a and b collapse into one whose CVE list is the sorted union of both and whose host id
  // is blank, so five inputs give four outputs.
  auto out = DedupCVEs({a, b, c, d, e});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].IP, "not-an-ip");
  EXPECT_EQ(out[1].IP, "::1");
  EXPECT_EQ(out[2].IP, "10.0.0.2");
  EXPECT_EQ(out[3].IP, "10.0.0.10");
  EXPECT_EQ(out[3].CVE_List, "CVE-2024-1,CVE-2024-2");
  EXPECT_EQ(out[3].HostID, "");
  EXPECT_EQ(out[2].CVE_List, "");
  EXPECT_TRUE(DedupCVEs({}).empty());

  const Selection sel = std::set<std::string>{"hostname", "source"};
  Out file(ConvertCVEData(out, sel).first);
  // The raw records go in here, so two lines from three inputs show that ProcessCVEData merges
  // duplicates itself.
  ASSERT_TRUE(ProcessCVEData(*file.w, {a, b, c}, sel));
  EXPECT_EQ(file.Text(),
            "#fields\tip\thostname\tsource\tcve_list\n"
            "10.0.0.2\t-\t-\t\n"
            "10.0.0.10\tweb\tscan\tCVE-2024-1,CVE-2024-2\n");

  Out empty({"ip", "cve_list"});
  ASSERT_TRUE(ProcessCVEData(*empty.w, {}, std::nullopt));
  EXPECT_EQ(empty.Text(), "#fields\tip\tcve_list\n");
}

IntelIndicator Ind(std::string value, std::string other_type, std::string type = "") {
  IntelIndicator i;
  i.Indicator = std::move(value);
  i.OtherType = std::move(other_type);
  i.IndicatorType = std::move(type);
  i.MetaSource = "feed";
  return i;
}

TEST(Intel, Conversion) {
  // Five indicators give four rows because "no-such-type" has neither a mapping nor an explicit
  // type. The lookup minds letter case: "File" maps to a file name, "file" to a file hash.
  auto [cols, rows] =
      ConvertIndicatorToZeek({Ind("1.2.3.4", "ip_address"), Ind("x", "no-such-type"),
                              Ind("a.example", "whatever", "Intel::DOMAIN"), Ind("abc", "File"), Ind("def", "file")},
                             std::nullopt, std::set<std::string>{"meta.desc"});
  // The order is neither alphabetical nor selected columns last: meta.source stands before
  // meta.desc here and after meta.do_notice in the DoNoticeCells test.
  EXPECT_THAT(cols, ElementsAre("indicator", "indicator_type", "meta.source", "meta.desc"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(
      rows[0],
      (Row{{"indicator", "1.2.3.4"}, {"indicator_type", "Intel::ADDR"}, {"meta.source", "feed"}, {"meta.desc", "-"}}));
  EXPECT_EQ(rows[1].at("indicator_type"), "Intel::DOMAIN");
  EXPECT_EQ(rows[2].at("indicator_type"), "Intel::FILE_NAME");
  EXPECT_EQ(rows[3].at("indicator_type"), "Intel::FILE_HASH");

  // Only enabled vendor types.
  const TypesSet domains = std::map<std::string, bool>{{"domain", true}};
  EXPECT_TRUE(ConvertIndicatorToZeek({Ind("http://a.example/", "url")}, domains, std::nullopt).second.empty());
  EXPECT_EQ(ConvertIndicatorToZeek({Ind("a.example", "domain")}, domains, std::nullopt).second.size(), 1u);
  EXPECT_EQ(IntelMapping.size(), 38u);
}

TEST(Intel, URLIndicators) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: skipped
    bool https_allowed = false;
  };
  // Besides the scheme, the fragment, port, user info and IPv6 brackets are dropped, while the
  // query stays. Existing escapes are not encoded a second time, and a malformed one drops the
  // whole indicator.
  const std::vector<Case> cases = {
      {"http://evil.example/a/b?x=1&y=2#frag", "evil.example/a/b?x=1&y=2"},
      {"https://evil.example/login", std::nullopt},
      {"https://evil.example/login", "evil.example/login", true},
      // Only the leading scheme goes; a URL in the query keeps its own.
      {"http://r.example/go?to=https://target.example/x", "r.example/go?to=https://target.example/x"},
      {"http://r.example/https://x", "r.example/https://x"},
      {"tcp://c2.example", "c2.example"},
      {"evil.example", "evil.example"},
      {"http://evil.example", "evil.example"},
      {"http://evil.example/a b/ü", "evil.example/a%20b/%C3%BC"},
      {"http://evil.example/ok%20escape", "evil.example/ok%20escape"},
      {"http://evil.example/bad%zz", std::nullopt},
      {"http://evil.example:8080/p", "evil.example/p"},
      {"http://user:pw@evil.example/p", "evil.example/p"},
      {"http://10.0.0.1:8443/p?q", "10.0.0.1/p?q"},
      {"http://[2001:db8::1]:80/p", "2001:db8::1/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    TypesSet types;
    // Without a type selection an https URL is skipped; the two login cases differ only in this
    // map.
    if (c.https_allowed) types = std::map<std::string, bool>{{"url", true}, {"https_url", true}};
    auto rows = ConvertIndicatorToZeek({Ind(c.in, "url")}, types, std::nullopt).second;
    if (!c.out) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("indicator"), *c.out);
    EXPECT_EQ(rows[0].at("indicator_type"), "Intel::URL");
  }
  // The per-record conversion leaves URLs as they are and uses its own table.
  auto row = ConvertIntelRecordToMap({{"indicator-url", "Intel::URL"}}, std::nullopt, std::set<std::string>{},
                                     Ind("https://a.example/x", "indicator-url"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("indicator"), "https://a.example/x");
  // With an empty table even "url" finds no type, so there is no fallback to the shared mapping.
  EXPECT_FALSE(ConvertIntelRecordToMap({}, std::nullopt, std::nullopt, Ind("x", "url")));
}

TEST(Intel, DoNoticeCells) {
  IntelIndicator i = Ind("1.2.3.4", "ip");
  auto [cols, rows] = ConvertIndicatorToZeek({i}, std::nullopt, std::set<std::string>{"meta.do_notice"});
  Out out(cols);
  ASSERT_TRUE(WriteTSVFile(*out.w, cols, rows));
  EXPECT_EQ(out.Text(),
            "#fields\tindicator\tindicator_type\tmeta.do_notice\tmeta.source\n1.2.3.4\tIntel::ADDR\t\tfeed\n");
  Out direct(cols);
  ASSERT_TRUE(direct.w->WriteHeader());
  shared_libs::tsv_utils::Record rec;
  for (const auto& [k, v] : rows[0]) rec[k] = v;
  ASSERT_TRUE(direct.w->WriteRecord(rec));
  EXPECT_EQ(direct.Text(),
            "#fields\tindicator\tindicator_type\tmeta.do_notice\tmeta.source\n1.2.3.4\tIntel::ADDR\t-\tfeed\n");
}

}  // namespace
}  // namespace tavrin::connectors::integrations
