// The conversion of TAXII pages into intel rows, as a table of pages: the
// pattern forms of the ten types, alternatives and conjunctions, the
// switches and confidence gates (the first qualifying type decides), the
// notice flag, the wrapped records with and without their nested indicator,
// the page form chosen by its first object, duplicates, and the mends: no
// row without a matched, non-empty value, a switched-off feed type gives no
// row, and a page that does not read fails instead of being cut.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "connectors/integrations/stix-taxii/convert.h"
#include "lib/fileapi/io.h"
#include "lib/vxjson/codec.h"
#include "testing/logcapture.h"

namespace tavrin::connectors::integrations::stix_taxii {
namespace {

using Cells = std::map<std::string, std::string>;

// Starts with one empty field and opens another at each separator, so n separators give n + 1
// fields and empty ones are kept: "a\t\tb" gives "a", "", "b". A text that ends in the separator
// has an empty last field, which is why Convert passes over empty lines.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// The form's defaults: every type on but the two SHA hashes, minimum 80
// (100 for the SHA hashes), notices off at 90.
IntelData Defaults() {
  IntelData d;
  d.CollectionName = "feed";
  d.SinceInDays = 30;
  d.IntelFields = kOptionalIntelFields;
  // The URL column is not among kOptionalIntelFields, so it is added by hand; without it the
  // meta.url cells that the cases ask for would have no column.
  d.IntelFields.push_back("meta.url");
  // Types runs parallel to kIndicatorTypes, so the index that gives the name also gives the
  // settings slot.
  for (size_t i = 0; i < kIndicatorTypes.size(); ++i) {
    const bool sha = kIndicatorTypes[i].Name == "hash_sha1" || kIndicatorTypes[i].Name == "hash_sha256";
    // The notice minimum lies above the plain minimum of 80, so a confidence of 80 to 89 gives a
    // row whose notice flag stays "F" even with the switch on.
    d.Types[i] = {.Enabled = !sha, .Confidence = sha ? 100 : 80, .DoNotice = false, .DoNoticeConfidence = 90};
  }
  return d;
}

// Reuses the const lookup to get a slot that a case can change. Casting const away is allowed here
// because d itself is not const. The name must be one of kIndicatorTypes, since the lookup gives
// nullptr for others and the result is dereferenced at once.
TypeSettings& Type(IntelData& d, std::string_view name) { return const_cast<TypeSettings&>(*d.Type(name)); }

// The page's rows as column-to-cell maps, or the page's error.
util::Result<std::vector<Cells>> Convert(const IntelData& data, const std::string& page) {
  auto parsed = vxjson::Parse(page);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has to return a Result.
  EXPECT_TRUE(parsed && parsed->array_if()) << page;
  fileapi::StringWriter file;
  auto w = *shared_libs::tsv_utils::NewDelimitedWriter(&file, U'\t', IntelFileColumns(data), true);
  EXPECT_TRUE(w->WriteHeader());
  // The converter keeps references to data and to the writer, so both must outlive it.
  PageConverter converter(data, *w);
  // A failed page leaves here with its error, so rows written before the bad object are not looked
  // at.
  if (auto st = converter.Convert(*parsed->array_if()); !st) return util::Fail(st.error());
  // Flushed before the text is read, so that no row still held by the writer is missed.
  w->Flush();
  std::vector<Cells> rows;
  auto lines = Split(file.str(), '\n');
  std::vector<std::string> header = Split(lines.at(0), '\t');
  for (size_t i = 1; i < lines.size(); ++i) {
    // The line feed that ends the last row leaves an empty piece after Split, which is no row.
    if (lines[i].empty()) continue;
    auto cells = Split(lines[i], '\t');
    Cells row;
    // The header line has one leading cell that the rows lack, so header[1] names cells[0]. A row
    // with too few cells makes at() throw instead of reading past its end.
    for (size_t c = 1; c < header.size(); ++c) row[header[c]] = cells.at(c - 1);
    rows.push_back(std::move(row));
  }
  // The converter's own count is held against the lines found in the file. A value whose line feed
  // reached the file unescaped would split its row in two and make the numbers differ.
  EXPECT_EQ(static_cast<size_t>(converter.Rows()), rows.size());
  return rows;
}

// The pattern is passed as plain text and encoded here, so quotes and tabs in it arrive as proper
// JSON. The extra part is raw JSON spliced in before the closing brace and must bring its own
// leading comma, as in ,"confidence":85.
std::string Plain(std::string pattern, std::string extra = "") {
  return R"({"type":"indicator","id":"indicator--1","pattern":)" + vxjson::MustEncode(vxjson::JSONValue(pattern)) +
         extra + "}";
}

// Each case starts from Defaults, applies its change, converts one page and compares the rows in
// page order. Objects that should give nothing sit beside ones that should give a row, so a
// wrongly kept object shows up as a wrong row count. In the case of the plain types, nine objects
// give seven rows: the pattern without a known key and the one with " AND " drop out.
TEST(StixConversion, PagesGiveTheirRows) {
  struct Case {
    std::string name;
    std::string page;
    std::function<void(IntelData&)> change;  // from the form's defaults
    std::vector<Cells> want;                 // the cells that matter of each row
  };
  const auto none = [](IntelData&) {};
  // Most objects leave out the confidence, which reads as 0 and passes every minimum, so those
  // cases test the pattern alone. The SHA cases state 100 because that is the default minimum of
  // both hashes; there the unquoted SHA-256 key gives no row for its form, and the SHA-1 object
  // none because its switch stays off. Among the wrapped records by feed type, 81 passes the
  // minimum of 80 and 79 does not, and the third object lacks "sourceData" altogether yet is read
  // as wrapped, since the first object settled the form for the page.
  for (const Case& c : std::vector<Case>{
           {"a domain with its references and description",
            "[" +
                Plain("[domain-name:value = 'bad.example']",
                      R"(,"confidence":85,"description":"c2","external_references":[{"source_name":"feedco","url":"https://feed.example/1"},{"source_name":"other"}])") +
                "]",
            none,
            {{{"indicator", "bad.example"},
              {"indicator_type", "Intel::DOMAIN"},
              {"meta.source", "feedco"},
              {"meta.url", "https://feed.example/1"},
              {"meta.desc", "c2"},
              {"meta.confidence", "85"},
              {"meta.do_notice", "F"},
              {"meta.verdict", "-"},
              {"meta.category", "-"}}}},
           {"every plain type's expression",
            "[" + Plain("[hash_md5_is_not_a_key]") + "," + Plain("[file:hashes.MD5 = 'D41D8CD98F00B204E9800998ECF8427E']") +
                "," + Plain("[file:name = 'dropper.exe']") + "," + Plain("[email-addr:value = 'x@bad.example']") + "," +
                Plain("[url:value = 'http://bad.example/a']") + "," + Plain("[ipv4-addr:value = '198.51.100.7']") + "," +
                Plain("[ipv6-addr:value = '2001:db8::7']") + "," +
                Plain("[user-account:account_login = 'mallory' AND user-account:x_username = 'y']") + "," +
                Plain("[user-account:account_login = 'mallory'] username") + "]",
            none,
            {{{"indicator", "D41D8CD98F00B204E9800998ECF8427E"}, {"indicator_type", "Intel::FILE_HASH"}},
             {{"indicator", "dropper.exe"}, {"indicator_type", "Intel::FILE_NAME"}},
             {{"indicator", "x@bad.example"}, {"indicator_type", "Intel::EMAIL"}},
             {{"indicator", "http://bad.example/a"}, {"indicator_type", "Intel::URL"}},
             {{"indicator", "198.51.100.7"}, {"indicator_type", "Intel::ADDR"}, {"meta.source", "-"}},
             {{"indicator", "2001:db8::7"}, {"indicator_type", "Intel::ADDR"}},
             {{"indicator", "mallory"}, {"indicator_type", "Intel::USER_NAME"}}}},
           {"alternatives and conjunctions give no row",
            "[" + Plain("[ipv4-addr:value = '198.51.100.7'] OR [ipv4-addr:value = '198.51.100.8']") + "," +
                Plain("[domain-name:value = 'a.example'] AND [url:value = 'http://a.example/']") + "]",
            none,
            {}},
           {"SHA-256 quoted as STIX quotes it, once its switch is on",
            "[" + Plain("[file:hashes.'SHA-256' = 'AB12']", R"(,"confidence":100)") + "," +
                Plain("[file:hashes.SHA-256 = 'AB13']", R"(,"confidence":100)") + "," +
                Plain("[file:hashes.'SHA-1' = 'CD34']", R"(,"confidence":100)") + "]",
            [](IntelData& d) { Type(d, "hash_sha256").Enabled = true; },
            {{{"indicator", "AB12"}, {"indicator_type", "Intel::FILE_HASH"}}}},
           {"no confidence passes every minimum with the notice off and 0",
            "[" + Plain("[ipv4-addr:value = '198.51.100.7']") + "]",
            [](IntelData& d) { Type(d, "ipv4_address").DoNotice = true; },
            {{{"indicator", "198.51.100.7"}, {"meta.confidence", "0"}, {"meta.do_notice", "F"}}}},
           {"the notice at its minimum",
            "[" + Plain("[ipv4-addr:value = '198.51.100.7']", R"(,"confidence":90)") + "," +
                Plain("[ipv4-addr:value = '198.51.100.8']", R"(,"confidence":89)") + "]",
            [](IntelData& d) { Type(d, "ipv4_address").DoNotice = true; },
            {{{"indicator", "198.51.100.7"}, {"meta.do_notice", "T"}},
             {{"indicator", "198.51.100.8"}, {"meta.do_notice", "F"}}}},
           {"the first qualifying type's gate decides",
            "[" + Plain("[domain-name:value = 'a.example'] [url:value = 'http://a.example/']", R"(,"confidence":79)") +
                "]",
            [](IntelData& d) { Type(d, "url").Confidence = 1; },
            {}},
           {"a switched-off type is skipped and a later one decides",
            "[" + Plain("[domain-name:value = 'a.example'] [url:value = 'http://a.example/']", R"(,"confidence":79)") +
                "]",
            [](IntelData& d) {
              // With the domain type off, its match in the pattern no longer decides. In the case
              // before this one it is on, and 79 against its minimum of 80 drops the object
              // although the URL type would have let it through.
              Type(d, "domain").Enabled = false;
              // The URL minimum is lowered so that 79 passes it; at the default of 80 the object
              // would give no row and the case would prove nothing about the skipping.
              Type(d, "url").Confidence = 1;
            },
            {{{"indicator", "http://a.example/"}, {"indicator_type", "Intel::URL"}}}},
           {"IPv4 off and IPv6 on: an IPv4 pattern gives no row", "[" + Plain("[ipv4-addr:value = '198.51.100.7']") + "]",
            [](IntelData& d) { Type(d, "ipv4_address").Enabled = false; }, {}},
           {"no row without a value: an empty domain, a login that does not match",
            "[" + Plain("[domain-name:value = '']") + "," + Plain("username [user-account:account_login = 'x]") + "," +
                Plain("[user-account:account_login = 'mallory']") + "]",
            none,
            {}},
           {"duplicates are kept",
            "[" + Plain("[domain-name:value = 'a.example']") + "," + Plain("[domain-name:value = 'a.example']") + "]",
            none,
            {{{"indicator", "a.example"}}, {{"indicator", "a.example"}}}},
           {"objects that are not indicators give no row",
            R"([{"type":"malware","id":"malware--1","name":"x"},{"type":"indicator","id":"indicator--2"}])", none, {}},
           {"a page whose first object lacks sourceData is read as plain indicators",
            "[" + Plain("[domain-name:value = 'a.example']") +
                R"(,{"sourceData":null,"typeOfFeed":"Domain","value":"b.example"}])",
            none,
            {{{"indicator", "a.example"}}}},
           {"wrapped records with the nested indicator",
            R"([{"sourceData":{"pattern":"[ipv4-addr:value = '203.0.113.9']","confidence":95,"description":"scanner","indicator_types":["malicious-activity","anomalous-activity"]},"source":"feedco","reputation":"bad","killChainPhases":["recon","delivery"],"value":"ignored"}])",
            [](IntelData& d) { Type(d, "ipv4_address").DoNotice = true; },
            {{{"indicator", "203.0.113.9"},
              {"indicator_type", "Intel::ADDR"},
              {"meta.source", "feedco"},
              {"meta.desc", "scanner"},
              {"meta.verdict", "bad"},
              {"meta.category", "malicious-activity;anomalous-activity"},
              {"meta.kill_chain", "recon; delivery"},
              {"meta.confidence", "95"},
              {"meta.do_notice", "T"},
              {"meta.url", "-"}}}},
           {"wrapped records by their feed type",
            R"([{"sourceData":{},"typeOfFeed":"IP Address","value":"2001:db8::9","confidence":81,"source":"feedco","indicator_types":["c2"]},
                {"sourceData":null,"typeOfFeed":"Domain","value":"c.example","confidence":79},
                {"typeOfFeed":"Email Address","value":"e@bad.example"},
                {"sourceData":null,"typeOfFeed":"malware_family","value":"x"},
                {"sourceData":null,"typeOfFeed":"url","value":""}])",
            none,
            {{{"indicator", "2001:db8::9"},
              {"indicator_type", "Intel::ADDR"},
              {"meta.source", "feedco"},
              {"meta.category", "c2"},
              {"meta.confidence", "81"}},
             {{"indicator", "e@bad.example"}, {"indicator_type", "Intel::EMAIL"}}}},
           // A feed's value cannot add rows or cells to the sensors' intel file.
           {"a line feed or a tab in a value stays inside its cell",
            R"([{"sourceData":null,"typeOfFeed":"Domain","value":"c.example\n198.51.100.1\tIntel::ADDR"}])",
            none,
            {{{"indicator", "c.example\\x0a198.51.100.1\\x09Intel::ADDR"}, {"indicator_type", "Intel::DOMAIN"}}}},
           {"a line feed or a tab in a pattern's value stays inside its cell",
            "[" + Plain("[domain-name:value = 'd.example\t10.0.0.1\tIntel::ADDR']") + "]",
            none,
            {{{"indicator", "d.example\\x0910.0.0.1\\x09Intel::ADDR"}, {"indicator_type", "Intel::DOMAIN"}}}},
           {"a feed type whose switch is off gives no row",
            R"([{"sourceData":null,"typeOfFeed":"Domain","value":"c.example"},{"sourceData":null,"typeOfFeed":"IP Address","value":"198.51.100.1"}])",
            [](IntelData& d) {
              // Drops the first record, although its missing confidence would pass the domain
              // minimum.
              Type(d, "domain").Enabled = false;
              // Only the IPv4 switch goes off and the IPv6 one stays on. The "IP Address" record
              // is still expected to give its row, even though its value is an IPv4 address.
              Type(d, "ipv4_address").Enabled = false;
            },
            {{{"indicator", "198.51.100.1"}, {"indicator_type", "Intel::ADDR"}}}},
       }) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a switch changed by one case cannot reach the next.
    IntelData data = Defaults();
    c.change(data);
    testing::LogCapture logs;
    auto rows = Convert(data, c.page);
    ASSERT_TRUE(rows) << rows.error().Message();
    // Fatal on purpose: the loop below indexes c.want by row number and would run past its end if
    // there were more rows than expected.
    ASSERT_EQ(rows->size(), c.want.size());
    // Only the cells named in the case are compared, so a row may hold others that go unchecked. A
    // column name missing from the header makes at() throw.
    for (size_t i = 0; i < rows->size(); ++i)
      for (const auto& [col, cell] : c.want[i]) EXPECT_EQ((*rows)[i].at(col), cell) << "row " << i << " " << col;
  }
}

// Two outcomes are kept apart here: a feed type without a mapping costs only its own record and
// leaves a log line, while an object of the wrong form fails the whole page.
TEST(StixConversion, UnsupportedFeedTypesAreLoggedAndUnreadablePagesFail) {
  IntelData data = Defaults();
  {
    // The inner block ends the capture before the failing pages are run.
    testing::LogCapture logs;
    auto rows = Convert(data, R"([{"sourceData":null,"typeOfFeed":"malware_family","value":"x"}])");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    // Exactly one line for the one skipped record, with the feed type spelled as the feed sent it.
    EXPECT_EQ(logs.Matching("Skipping unsupported Indicator Type: malware_family").size(), 1u);
  }
  // The index in the message counts from 0, so the second object is "object 1". In the first two
  // pages a good object comes first, which shows that one bad object is enough to fail the page.
  // In the third, the fault lies inside the nested indicator, where the confidence is a text, and
  // it is reported under the outer object's index.
  for (const auto& [page, error] : std::vector<std::pair<std::string, std::string>>{
           {"[" + Plain("[domain-name:value = 'a.example']") + R"(,{"pattern":5}])",
            "unable to read STIX object 1 of the page: "},
           {"[" + Plain("[domain-name:value = 'a.example']") + R"(,"text"])", "unable to read STIX object 1 of the page: "},
           {R"([{"sourceData":{"confidence":"high"}}])", "unable to read STIX object 0 of the page: "},
       }) {
    SCOPED_TRACE(page);
    auto rows = Convert(data, page);
    ASSERT_FALSE(rows);
    // Only the start is compared, because the decoder's own reason follows it.
    EXPECT_TRUE(rows.error().Message().starts_with(error)) << rows.error().Message();
  }
}

// Calls the two gates directly, without a page or a pattern, to pin their edges at the default
// minimums of 80 and 90.
TEST(StixConversion, TheGatesOnTheirOwn) {
  IntelData data = Defaults();
  EXPECT_TRUE(checkMinimumConfidence("domain", 0, data));
  EXPECT_TRUE(checkMinimumConfidence("domain", 80, data));
  EXPECT_FALSE(checkMinimumConfidence("domain", 79, data));
  // Only 0 itself counts as absent; a negative confidence is compared with the minimum like any
  // other and fails.
  EXPECT_FALSE(checkMinimumConfidence("domain", -5, data));
  EXPECT_FALSE(checkMinimumConfidence("malware", 0, data));
  // Notices are off by default, so without this switch the flag would be "F" at 90 too.
  Type(data, "domain").DoNotice = true;
  EXPECT_EQ(checkDoNotice("domain", 90, data), "T");
  // Unlike the minimum gate, the notice gate gives 0 no free pass: it is below 90, so an indicator
  // without a confidence gets a row but raises no notice.
  EXPECT_EQ(checkDoNotice("domain", 0, data), "F");
  EXPECT_EQ(checkDoNotice("malware", 100, data), "F");
}

}  // namespace
}  // namespace tavrin::connectors::integrations::stix_taxii
