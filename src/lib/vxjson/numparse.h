// Number parsing in the forms the JSON model accepts: base-10 signed 64-bit
// integers (optional sign, leading zeros allowed) and 64-bit floats (decimal
// or exponent notation, "Inf", "Infinity" and "NaN" in any letter case).
// Errors read like "parsing \"x\": invalid syntax" / "value out of range".
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::vxjson {

util::Result<int64_t> ParseInt64(std::string_view text);
util::Result<uint64_t> ParseUint64(std::string_view text);
util::Result<double> ParseFloat64(std::string_view text);

// Steps over the integer part of a JSON number text, -?(0|[1-9][0-9]*), from
// p: where it ends; `digits` is where its digits start (none when equal).
inline const char* ScanIntegerPart(const char* p, const char* end, const char*& digits) {
  if (p < end && *p == '-') ++p;
  digits = p;
  if (p < end && *p == '0') return p + 1;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  return p;
}

// The shortest decimal text that reads back as the same float, never in
// exponent notation (1e21 gives 1 followed by 21 zeros).
std::string FormatFloatShortest(double d);

// A float as the JSON writer puts it: shortest round-trip text, exponent
// notation below 1e-6 and from 1e21 on ("1e-07" written "1e-7").
std::string FormatFloatJSON(double d);

}  // namespace tavrin::vxjson
