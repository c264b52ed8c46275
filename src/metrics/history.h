// The history series of the aggregate route: query results turned into
// (seconds, value) series, their combination into one, and the padding of
// a window's ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/config.h"
#include "lib/util/error.h"
#include "metrics/query.h"

namespace tavrin::metrics {

// Every row of every series, grouped by the series' measurement followed by
// "." and each tag value in ascending key order. A missing stream gives no
// items. A row with fewer than two columns or a value that is not a number
// fails the conversion.
util::Result<std::vector<domain::MetricsHistoricItem>> ConvertResultToMetricsHistoricItem(const ResultStream* results);

// One item whose pairs are the buckets (time / width) of all pairs: the
// first pair of a bucket gives its time, every pair adds its value; sorted
// by time. Widths below one second are refused by the store's start-up, so
// a width of 0 here is treated as 1.
domain::MetricsHistoricItem SummarizeMetricsHistoricItems(const std::string& name,
                                                          const std::vector<domain::MetricsHistoricItem>& items,
                                                          int64_t width);
// As the sum, every bucket divided by the number of items.
domain::MetricsHistoricItem AverageMetricsHistoricItems(const std::string& name,
                                                        const std::vector<domain::MetricsHistoricItem>& items,
                                                        int64_t width);

// Each item with (start, 0) in front unless a pair has time start, and
// (end, 0) at the back unless a pair has time end.
std::vector<domain::MetricsHistoricItem> FillBlankTimeLot(const std::vector<domain::MetricsHistoricItem>& items,
                                                          int64_t start, int64_t end);

// The seconds and value of a pair as these functions write it.
int64_t PairTime(const vxjson::JSONArray& pair);
double PairValue(const vxjson::JSONArray& pair);

}  // namespace tavrin::metrics
