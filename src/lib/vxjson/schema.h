// Compiled JSON Schema documents (drafts 3, 4 and 7; documents that name no
// draft are read as draft 7). References to other documents are not
// followed: a schema must be self-contained.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

namespace schema_detail {
struct Compiled;
}

// The outcome of validating a document: the texts of the direct causes of a
// validation failure, one per violated constraint at the top of the schema
// (each text lists every violation found under that constraint), and the
// error (none when the document is valid).
struct ValidationReport {
  std::vector<std::string> messages;
  util::Status status;
};

class Schema {
 public:
  Schema();
  ~Schema();
  Schema(const Schema&);
  Schema& operator=(const Schema&);

  // Compiles the document and keeps it. The compiled part is replaced (and
  // is absent after a failed compilation).
  util::Status UnmarshalJSON(std::string_view bytes);
  // The document, compact JSON.
  util::Result<std::string> MarshalJSON() const;
  // Whether the two documents are deeply equal; compiled parts are not
  // compared.
  bool Equals(const Schema& other) const;

  // Validates a decoded value. A schema that was never compiled refuses
  // every value.
  util::Status Validate(const JSONValue& value) const;
  // Decodes the bytes (numbers as floats) and validates them; a decoding
  // error comes back with no messages.
  ValidationReport ValidateBytes(std::string_view bytes) const;

  bool compiled() const { return compiled_ != nullptr; }
  const JSONObject& rawJSON() const { return raw_; }

 private:
  std::shared_ptr<const schema_detail::Compiled> compiled_;
  JSONObject raw_;  // numbers as float64
};

// A new file in the temporary directory, named "temp-*.json", holding the
// bytes; answers its path.
util::Result<std::filesystem::path> writeTempJSON(std::string_view bytes);

}  // namespace tavrin::vxjson
