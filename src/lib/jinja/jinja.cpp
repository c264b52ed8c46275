#include "lib/jinja/jinja.h"

#include "lib/vxjson/value.h"

namespace tavrin::jinja {

struct Template::Impl {
  Limits limits;
};

Template::Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

util::Result<Template> Template::Parse(std::string_view text, const Limits& limits) {
  (void)text;
  (void)limits;
  return util::Fail("templates are not supported yet");
}

util::Result<std::string> Template::Render(const vxjson::JSONObject& context) const {
  (void)context;
  return util::Fail("templates are not supported yet");
}

bool LooksLikeTemplate(std::string_view text) {
  size_t open = text.find("{{");
  return open != std::string_view::npos && text.find("}}", open + 2) != std::string_view::npos;
}

}  // namespace tavrin::jinja
