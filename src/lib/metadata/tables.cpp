/*
 * Turns JSON lists embedded in the program into checked tables and hands out references to them.
 * Each table getter keeps its result in a function-local static, so concurrent first callers wait
 * for one load and the references stay valid until static destruction. A getter goes through
 * LoadArray, or through LoadPairs on top of it, down to Resource, and a failed check on the way
 * ends in broken. Resource and SensorAPIResource instead hand a failed lookup back to their caller
 * as an error.
 */
#include "lib/metadata/tables.h"

#include <set>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"

namespace tavrin::metadata::tables {

namespace {

const util::Error ErrNotEmbedded = util::Error::Sentinel("not embedded");

// Callers rely on this not returning: LoadArray dereferences bytes right after the test. A throw
// inside a static's initializer leaves that static unset, so the next call of the getter loads the
// table again.
[[noreturn]] void broken(std::string_view name, const util::Error& err) {
  logctl::Errorf("Malformed built-in table %v: %v", name, err);
  throw BrokenTableError(util::Sprintf("malformed built-in table %v: %v", name, err));
}

vxjson::JSONArray LoadArray(std::string_view name) {
  std::string path = std::string(kResourceDir) + std::string(name);
  auto bytes = Resource(path);
  if (!bytes) broken(name, bytes.error());
  vxjson::JSONArray arr;
  if (auto st = vxjson::Decode(*bytes, arr); !st) broken(name, st.error());
  if (arr.IsAbsent()) broken(name, util::Error("not a list"));
  return arr;
}

std::vector<Pair> LoadPairs(std::string_view name, size_t want) {
  std::vector<Pair> out;
  std::set<std::string> olds;
  for (const auto& v : LoadArray(name)) {
    const vxjson::JSONArray* p = v.array_if();
    if (!p || p->size() != 2 || !(*p)[0].IsString() || !(*p)[1].IsString())
      broken(name, util::Error("every entry must be a pair of texts [old, new]"));
    const std::string& o = *(*p)[0].string_if();
    const std::string& n = *(*p)[1].string_if();
    if (o.empty() || n.empty() || o == n) broken(name, util::Errorf("bad pair %q -> %q", o, n));
    // Only old names must be unique: a -> b followed by a -> c fails at the second entry, while a
    // -> b followed by b -> c passes.
    if (!olds.insert(o).second) broken(name, util::Errorf("old name %q listed twice", o));
    out.emplace_back(o, n);
  }
  if (out.size() != want) broken(name, util::Errorf("%v entries, want %v", out.size(), want));
  return out;
}

}  // namespace

util::Result<std::string_view> Resource(std::string_view path) {
  auto b = util::resources::Get(path);
  if (!b) return std::unexpected(util::Errorf("no such file %v: %w", path, ErrNotEmbedded));
  return *b;
}

util::Result<std::string_view> SensorAPIResource(std::string_view name) {
  return Resource(std::string(kSensorAPIDir) + std::string(name));
}

const std::vector<std::string>& AdvancedSuricataPackageKeys() {
  static const std::vector<std::string> keys = [] {
    constexpr std::string_view name = "advanced-suricata-packages.json";
    std::vector<std::string> out;
    for (const auto& v : LoadArray(name)) {
      const std::string* s = v.string_if();
      if (!s || !s->starts_with("bro.pkgs.vantrel.") || !s->ends_with(".loaded"))
        broken(name, util::Error("every entry must be a bro.pkgs.vantrel.<package>.loaded key"));
      out.push_back(*s);
    }
    // The count is tied to the data: a 24th key in the JSON without a change here makes the getter
    // throw.
    if (out.size() != 23) broken(name, util::Errorf("%v entries, want 23", out.size()));
    return out;
  }();
  return keys;
}

const std::vector<Pair>& NameChanges() {
  static const std::vector<Pair> t = LoadPairs("name-changes.json", 25);
  return t;
}

const std::vector<Pair>& PkgNameChanges() {
  static const std::vector<Pair> t = [] {
    auto pairs = LoadPairs("package-name-changes.json", 6);
    for (const auto& [o, n] : pairs)
      if (!o.starts_with("vantrel:") || !n.starts_with("vantrel:"))
        broken("package-name-changes.json", util::Errorf("package names must begin \"vantrel:\": %q -> %q", o, n));
    return pairs;
  }();
  return t;
}

}  // namespace tavrin::metadata::tables
