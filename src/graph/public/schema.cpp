/*
 * Gathers the public schema's texts from the compiled-in resources, in the order of the two name
 * lists. Texts extends the list FrameworkTexts built, and both give up at the first absent text,
 * so no caller sees a partial schema.
 */
#include "graph/public/schema.h"

#include "lib/util/gofmt.h"
#include "lib/util/resources.h"

namespace tavrin::graph::publicschema {

namespace {

// A name listed here or in kServer needs its src/graph/public/<name>.graphql compiled in, or Texts
// fails as a whole.
constexpr std::string_view kFramework[] = {"auth", "connectors", "transport", "interface", "forms"};
constexpr std::string_view kServer[] = {"root",  "paging",          "copy",  "sensor",
                                        "appconnectors", "graphconnectors", "files", "yara"};

util::Status Append(std::vector<Text>& out, std::string_view name) {
  const std::string path = util::Sprintf("src/graph/public/%s.graphql", name);
  auto bytes = util::resources::Get(path);
  if (!bytes) return util::Fail(util::Sprintf("schema text %s is not compiled in", path));
  out.push_back({name, *bytes});
  return util::Ok();
}

}  // namespace

util::Result<std::vector<Text>> FrameworkTexts() {
  std::vector<Text> out;
  for (std::string_view name : kFramework)
    if (auto st = Append(out, name); !st) return util::Fail(st.error());
  return out;
}

util::Result<std::vector<Text>> Texts() {
  auto out = FrameworkTexts();
  if (!out) return out;
  for (std::string_view name : kServer)
    if (auto st = Append(*out, name); !st) return util::Fail(st.error());
  return out;
}

}  // namespace tavrin::graph::publicschema
