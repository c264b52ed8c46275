// The texts of the public GraphQL schema, compiled into the program: the
// connector framework's five (authentication, connectors, transport,
// interface components, dynamic forms) and the server's eight (root,
// paging, copy, sensor policy, app connectors, connector instances, files,
// YARA). The root text declares Query and Mutation; the others extend them.
#pragma once

#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::graph::publicschema {

struct Text {
  std::string_view name;  // the file's name without its extension ("root")
  std::string_view source;
};

// The framework's five texts, which the private schema is built on too.
util::Result<std::vector<Text>> FrameworkTexts();
// All thirteen, the framework's first. Fails only when a text was not
// compiled in (a build fault).
util::Result<std::vector<Text>> Texts();

}  // namespace tavrin::graph::publicschema
