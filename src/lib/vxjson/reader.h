// The in-memory JSON reader behind Parse, ParseWhole and ParseUTF8: it reads
// the text where it lies and builds the value model directly, with the
// verdicts, fault codes and offsets of the RapidJSON reader that ParseStream
// still uses (its error texts are taken from RapidJSON too), so both read
// every text alike. Internal to the package.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "lib/vxjson/value.h"

namespace tavrin::vxjson::detail {

// Deeper documents are refused: values are freed and written recursively.
inline constexpr size_t kMaxReadDepth = 1000;

// The faults, one for each of RapidJSON's parse error codes the reader can
// give (codec.cpp names them by RapidJSON's texts).
enum class ReadError {
  kDocumentEmpty,
  kRootNotSingular,
  kValueInvalid,
  kObjectMissName,
  kObjectMissColon,
  kObjectMissCommaOrCurlyBracket,
  kArrayMissCommaOrSquareBracket,
  kUnicodeEscapeInvalidHex,
  kUnicodeSurrogateInvalid,
  kEscapeInvalid,
  kMissQuotationMark,
  kNumberTooBig,
  kNumberMissFraction,
  kNumberMissExponent,
  kTermination,  // too deep, or not UTF-8 where that is required
};

struct ReadFault {
  ReadError code = ReadError::kTermination;
  size_t offset = 0;   // byte offset of the fault
  bool too_deep = false;
  bool bad_utf8 = false;
};

struct ReadOptions {
  bool whole = false;         // anything but white space after the value is a fault
  bool require_utf8 = false;  // a string or key that is not UTF-8 once read is a fault
  // The first pass (counting children) steps by the 16 bytes every x86-64
  // processor takes even where this one takes 32 (so tests can hold both
  // paths to one result).
  bool portable_scan = false;
};

// Whether this processor takes the first pass's 32-byte steps (AVX2 and
// POPCNT); told once, at the first call.
bool WideScanAvailable();

// The first value of the text. A NUL byte ends the text, as it does for
// RapidJSON's readers.
std::expected<JSONValue, ReadFault> ReadText(std::string_view text, ReadOptions opts);

}  // namespace tavrin::vxjson::detail
