// The texts of the private GraphQL schema, which the program builds but no
// route serves: the connector framework's fetch input and acknowledgement,
// and the server's own text (the connectors' reports and a test query).
// The connectors' describe and fetch queries come from the connectors'
// own texts, and the framework's shared types from the public texts.
#pragma once

#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::graph::privateschema {

struct Text {
  std::string_view name;  // the file's name without its extension
  std::string_view source;
};

// "framework" then "server". Fails only when a text was not compiled in.
util::Result<std::vector<Text>> Texts();

}  // namespace tavrin::graph::privateschema
