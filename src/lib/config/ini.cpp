#include "lib/config/ini.h"

#include <iterator>
#include <sstream>

namespace tavrin::config {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string INISection::GetPropertyOrDefault(std::string_view key, std::string_view def) const {
  auto it = Properties.find(std::string(key));
  return it == Properties.end() ? std::string(def) : it->second;
}

vxjson::JSONObject INISection::ToJSON() const {
  vxjson::JSONObject params = vxjson::JSONObject::New();
  for (const auto& [k, v] : Properties) params.Set(k, v);
  return vxjson::JSONObject{{"name", Name}, {"parameters", std::move(params)}};
}

util::Result<std::map<std::string, INISection>> ReadINI(std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return util::Fail("reading ini: stream read failed");

  std::map<std::string, INISection> sections;
  INISection* current = nullptr;
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    if (line.size() >= 2) {
      if (line.front() == '[') {
        size_t close = line.find(']');
        if (close == std::string_view::npos) return util::Fail(ErrInvalidINI);
        std::string name(line.substr(1, close - 1));
        auto [it, added] = sections.try_emplace(name);
        if (added) it->second.Name = name;
        current = &it->second;
      } else if (line.front() != ';') {
        size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
          if (current == nullptr) return util::Fail(ErrInvalidINI);
          current->Properties[std::string(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
        }
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return sections;
}

}  // namespace tavrin::config
