// The wire form of a file store: the schema's enum `FileSourceType`
// (upper case, "_") beside the store names the server keeps ("ca-bundles").
// The mapping to a store is checked against the store names; the way back
// is only a change of letters, so a stored name always shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/filestores.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::graph::publicmodel {

struct FileSourceType {
  std::string value;

  // One of the enum's fourteen values, compared exactly.
  bool IsValid() const;
  const std::string& String() const { return value; }

  // A GraphQL input value: a text that IsValid accepts; "enums must be
  // strings" for any other kind of value.
  static util::Result<FileSourceType> UnmarshalGQL(const vxjson::JSONValue& v);
  // The text between double quotes.
  std::string MarshalGQL() const;
  // A quoted text ("invalid syntax" when it is not one), then as
  // UnmarshalGQL.
  static util::Result<FileSourceType> UnmarshalJSON(std::string_view bytes);
  std::string MarshalJSON() const { return MarshalGQL(); }

  bool operator==(const FileSourceType&) const = default;
};

// The store of an enum value: lower case, "_" as "-", one of the sixteen
// store names (the enum's fourteen and the server's own "exporter-icon" and
// "sensor-metadata"). "file source type is nil" when absent, "%s is not a
// valid FileSourceType" otherwise.
util::Result<domain::FileStoreName> ToFileStore(const std::optional<FileSourceType>& t);

// A stored store name as the enum's text: upper case, "-" as "_"; unchecked.
std::string FromFileStore(std::string_view store);

}  // namespace tavrin::graph::publicmodel
