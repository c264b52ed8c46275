// Replies of the metrics store's engine, read line by line as it streams
// them, and the history items made of them.
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "metrics/history.h"
#include "metrics/store.h"

namespace tavrin::fuzz {

int FuzzMetricsChunk(const uint8_t* data, size_t size) {
  QuietLogs();
  std::string_view rest = AsText(data, size);
  metrics::ResultStream out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    const size_t before = out.size();
    if (!metrics::detail::ParseChunk(line, out)) Check(out.size() >= before, "a refused line dropped results");
  }
  // What the history endpoints make of the results.
  (void)metrics::ConvertResultToMetricsHistoricItem(&out);
  return 0;
}

}  // namespace tavrin::fuzz
