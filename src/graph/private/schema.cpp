/*
 * Looks up the private schema's texts among the compiled-in resources, stopping at the first
 * absent one, so a caller gets the whole list or an error.
 */
#include "graph/private/schema.h"

#include "lib/util/gofmt.h"
#include "lib/util/resources.h"

namespace tavrin::graph::privateschema {

util::Result<std::vector<Text>> Texts() {
  std::vector<Text> out;
  for (std::string_view name : {"framework", "server"}) {
    const std::string path = util::Sprintf("src/graph/private/%s.graphql", name);
    auto bytes = util::resources::Get(path);
    if (!bytes) return util::Fail(util::Sprintf("schema text %s is not compiled in", path));
    out.push_back({name, *bytes});
  }
  return out;
}

}  // namespace tavrin::graph::privateschema
