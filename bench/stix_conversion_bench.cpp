// The STIX indicator conversion against its baseline: pages of 10,000
// generated indicators of mixed types, parsed once and converted into intel
// rows through the delimited writer (hashed while written, output dropped),
// beside the same rows written from ready intel records. Reported:
// indicators per second of each and the JSON read per second of the
// conversion; the conversion's goal is at most 3x the baseline's time.
// bench-deps: tavrin_connectors_integrations_stix_taxii tavrin_lib_vxjson tavrin_lib_fileapi
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "connectors/integrations/stix-taxii/convert.h"
#include "lib/fileapi/io.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"

namespace {

using namespace tavrin;
namespace stix = connectors::integrations::stix_taxii;

// Compares turning STIX JSON into intel rows with writing rows from records already in memory.
// Page and Pattern generate the input text, and Pages keeps ten such pages for the process, so
// BM_ConvertPages and BM_ParsePages read identical bytes. BM_BaselineRows skips the JSON and maps
// 100,000 ready records, as many as the pages hold indicators. Conversion and baseline take their
// columns from the same Data settings and write through the same kind of writer, which keeps their
// rates comparable.
constexpr int kPerPage = 10000;

std::string Pattern(int i) {
  switch (i % 5) {
    // The low 24 bits of i become the last three octets, so addresses differ between indicators: i
    // = 70000 gives 10.1.17.112.
    case 0: return util::Sprintf("[ipv4-addr:value = '10.%d.%d.%d']", i >> 16 & 255, i >> 8 & 255, i & 255);
    case 1: return util::Sprintf("[domain-name:value = 'h%d.bad.example']", i);
    case 2: return util::Sprintf("[url:value = 'http://h%d.bad.example/p']", i);
    // Zero-padded to 32 hex digits, the length of an MD5 digest.
    case 3: return util::Sprintf("[file:hashes.MD5 = '%032x']", i);
    default: return util::Sprintf("[email-addr:value = 'u%d@bad.example']", i);
  }
}

std::string Page(int page) {
  std::string out = "[";
  // Numbering runs on across pages, so page 2 covers 20000 to 29999 and no id repeats. The
  // remainder is 0 only for a page's first object, which therefore gets no leading comma. %q puts
  // the pattern in double quotes; its own quotes are single ones and need no escaping in JSON.
  for (int i = page * kPerPage; i < (page + 1) * kPerPage; ++i)
    out += util::Sprintf(R"(%s{"type":"indicator","spec_version":"2.1","id":"indicator--%d","created":)"
                         R"("2026-01-01T00:00:00.000Z","modified":"2026-01-01T00:00:00.000Z","pattern":%q,)"
                         R"("pattern_type":"stix","valid_from":"2026-01-01T00:00:00Z","confidence":85,)"
                         R"("description":"generated %d","external_references":[{"source_name":"sim","url":"https://sim.example/%d"}]})",
                         i % kPerPage ? "," : "", i, Pattern(i), i, i);
  return out + "]";
}

stix::IntelData Data() {
  stix::IntelData d;
  d.CollectionName = "bench";
  d.SinceInDays = 30;
  d.IntelFields = stix::kOptionalIntelFields;
  // The generated indicators carry confidence 85, which lies between the two thresholds set here,
  // 80 and 90.
  for (auto& t : d.Types) t = {.Enabled = true, .Confidence = 80, .DoNotice = true, .DoNoticeConfidence = 90};
  return d;
}

const std::vector<std::string>& Pages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> out;
    for (int p = 0; p < 10; ++p) out.push_back(Page(p));
    return out;
  }();
  return pages;
}

void BM_ConvertPages(benchmark::State& state) {
  const stix::IntelData data = Data();
  int64_t bytes = 0, rows = 0;
  for (auto _ : state) {
    fileapi::DiscardWriter file;
    // The writer gets a pointer to file, which is declared first and so is destroyed after it.
    // Both are made anew in each iteration, so every digest covers one complete output.
    auto w = *connectors::shared_libs::tsv_utils::NewDelimitedWriter(&file, U'\t', stix::IntelFileColumns(data), true);
    (void)w->WriteHeader();
    // One converter takes all ten pages, so Rows() is read once after the last page, while bytes
    // are added up page by page.
    stix::PageConverter converter(data, *w);
    for (const auto& page : Pages()) {
      // Parsing is inside the timed loop and is part of the conversion's cost; BM_ParsePages
      // measures that part by itself.
      auto parsed = vxjson::Parse(page);
      if (!parsed || !converter.Convert(*parsed->array_if())) state.SkipWithError("conversion failed");
      bytes += static_cast<int64_t>(page.size());
    }
    // Asking for the digest puts finishing the hash into the measured work, as the baseline does
    // too.
    benchmark::DoNotOptimize(w->Sha256());
    rows += converter.Rows();
  }
  // rows is a total over all iterations, and kIsRate divides it by the elapsed time. The JSON
  // figure below counts a megabyte as 1,000,000 bytes.
  state.counters["indicators/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["JSON MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertPages)->Unit(benchmark::kMillisecond);

// The pages parsed alone: the share of the conversion that is JSON reading.
void BM_ParsePages(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& page : Pages()) {
      auto parsed = vxjson::Parse(page);
      benchmark::DoNotOptimize(parsed);
      bytes += static_cast<int64_t>(page.size());
    }
  }
  state.counters["JSON MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParsePages)->Unit(benchmark::kMillisecond);

void BM_BaselineRows(benchmark::State& state) {
  const stix::IntelData data = Data();
  std::vector<connectors::integrations::IntelIndicator> ready;
  // Built before the timed loop, so the baseline pays only for mapping and writing. Unlike the
  // pages, the records are all of one type.
  for (int i = 0; i < 10 * kPerPage; ++i) {
    connectors::integrations::IntelIndicator in;
    in.Indicator = std::to_string(i);
    in.IndicatorType = "Intel::ADDR";
    in.OtherType = "ipv4_address";
    in.MetaSource = "sim";
    in.MetaDesc = "generated " + std::to_string(i);
    in.MetaDoNotice = "F";
    in.MetaConfidence = "85";
    ready.push_back(std::move(in));
  }
  // Names the one type that the records above carry in OtherType.
  const connectors::integrations::TypesSet types = std::map<std::string, bool>{{"ipv4_address", true}};
  const connectors::integrations::Selection selected =
      std::set<std::string>(data.IntelFields.begin(), data.IntelFields.end());
  int64_t rows = 0;
  for (auto _ : state) {
    fileapi::DiscardWriter file;
    auto w = *connectors::shared_libs::tsv_utils::NewDelimitedWriter(&file, U'\t', stix::IntelFileColumns(data), true);
    (void)w->WriteHeader();
    std::vector<std::string> cells;
    for (const auto& in : ready) {
      auto row = connectors::integrations::ConvertIntelRecordToMap(stix::ZeekIndicatorMapping, types, selected, in);
      cells.clear();
      // Looks each cell up by header name, so the cells follow the writer's column order whatever
      // the order in the map. A header absent from the row would make at() throw. The vector is
      // cleared rather than remade, which keeps its capacity from row to row.
      for (const auto& h : w->Headers) cells.push_back(row->at(h));
      (void)w->WriteCells(cells);
      ++rows;
    }
    benchmark::DoNotOptimize(w->Sha256());
  }
  state.counters["indicators/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineRows)->Unit(benchmark::kMillisecond);

}  // namespace
