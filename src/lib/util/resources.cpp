/*
 * Keeps a process-wide sorted table from path to embedded bytes, filled through Register and read
 * by Get and List.
 */
#include "lib/util/resources.h"

#include <map>

namespace tavrin::util::resources {

namespace {
// Filled before main by static registrars, read-only afterwards.
std::map<std::string, std::string_view, std::less<>>& Table() {
  // Built on first use, so registrars in other translation units may run in any order.
  static std::map<std::string, std::string_view, std::less<>> table;
  return table;
}
}  // namespace

// Only the view is stored, so the bytes must outlive the table. A repeated path replaces the
// earlier entry.
void Register(std::string_view path, std::string_view bytes) { Table()[std::string(path)] = bytes; }

std::optional<std::string_view> Get(std::string_view path) {
  auto& t = Table();
  auto it = t.find(path);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> List(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto it = Table().lower_bound(prefix); it != Table().end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->first);
  return out;
}

}  // namespace tavrin::util::resources
