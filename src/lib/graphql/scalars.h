// The scalars the server binds and how their values cross the wire:
// `Int64` (a JSON number out; an integer or a decimal string in), `Time`
// (RFC 3339 out, never an input; the zero time is null), `JSON` (objects
// only), `Upload` (a file of a multipart request), `Duration` (declared
// only), and the output forms of the built-in scalars.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/graphql/execute.h"
#include "lib/graphql/schema.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/value.h"

namespace tavrin::graphql {

// One file of a multipart request: held in memory (`data`) or spooled to
// a temporary file (`path`) that the request removes when it ends.
struct Upload {
  std::string filename;
  std::string content_type;
  uint64_t size = 0;
  std::string data;
  std::filesystem::path path;

  // The content as a seekable stream; nullptr when the spooled file cannot
  // be opened.
  std::unique_ptr<std::istream> Open() const;
};

// A point in time with the zone offset it is shown in (minutes east of UTC).
struct TimeValue {
  util::TimePoint at{};
  int offset_minutes = 0;
};

// The input hooks of the bound scalars, for SchemaOptions::coercions.
void AddScalarCoercions(SchemaOptions& options);
// The output forms of the bound scalars. With `id_as_int64` an `ID` holding
// an integer is written as a JSON number, as the server's own types bind it;
// texts stay texts (the connector framework's form types).
void AddScalarSerializers(Resolvers& resolvers, bool id_as_int64 = true);

// An `Int64` (or integer-bound `ID`) argument: an integer, or a string
// holding a decimal integer, within the signed 64-bit range.
std::expected<int64_t, std::string> Int64Value(const vxjson::JSONValue& v);

// RFC 3339 with up to nine fraction digits, trailing zeros and an all-zero
// fraction dropped, "Z" for UTC or the numeric offset.
std::string FormatTime(const TimeValue& t);

// The JSON value the transport puts where a multipart request maps a file,
// and the index it names (nullopt for any other value).
vxjson::JSONValue UploadMarker(size_t index);
std::optional<size_t> UploadIndex(const vxjson::JSONValue& v);

// The output form of a built-in scalar (Int, Float, String, Boolean, ID)
// with the conversions the language allows: integers from whole floats,
// booleans and numeric texts; texts from numbers and booleans.
std::expected<vxjson::JSONValue, std::string> SerializeBuiltin(std::string_view scalar, const vxjson::JSONValue& v);

}  // namespace tavrin::graphql
