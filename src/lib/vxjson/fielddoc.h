// What a record's JSON members mean, for the API documentation: a record
// lists, beside its JSONFields() table, a description and an example value
// for its members by JSON key:
//
//   struct Tag {
//     ...
//     static constexpr auto JSONDocs() {
//       return vxjson::Docs({{"name", "The tag's name, unique", "production"},
//                            {"color-code", "Its colour in the UI", "#00ff00"}});
//     }
//   };
//
// The table is compile-time data read only when the documentation is built
// (lib/vxjson/describe.h); encoding and decoding never look at it. An
// example is the value itself for a text member and JSON text for any other
// ("42", "true", "[\"a\"]"). A member the table leaves out is described by
// its type alone.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tavrin::vxjson {

struct FieldDoc {
  std::string_view name;  // the member's JSON key
  std::string_view description;
  std::string_view example;  // empty: none
};

template <size_t N>
constexpr std::array<FieldDoc, N> Docs(const FieldDoc (&docs)[N]) {
  return std::to_array(docs);
}

// The same table kept apart from its record, in a .cpp of the record's
// package, for records that most of the tree includes: a change of a text
// then compiles that file alone. Made by vxjson::DocsOf<Record>(...) of
// lib/vxjson/describe.h and handed to the document's builder; a record's
// own JSONDocs() comes first.
struct TypeDocs {
  std::string_view type;  // the record's qualified C++ name
  std::vector<FieldDoc> docs;
};

}  // namespace tavrin::vxjson
