// A sandboxed subset of the Jinja2 template language, for operator text that
// is expanded with a sensor's own values (nested maps) before it is stored.
//
// Supported: {{ expr }} with dotted and subscript lookup in the context
// (a.b.c, a["b"], list[0]), text and number literals, true/false/none, the
// filters default, lower, upper, trim, replace and join; {% if %} / {% elif %}
// / {% else %} / {% endif %} with ==, !=, and, or, not, "is [not] defined" and
// parentheses; {% for x in expr %} ... {% endfor %} over lists (and over the
// keys of a map, in key order); {# comments #} and the whitespace controls
// {%- -%} {{- -}} {#- -#}. Nothing else: no include, import, extends, macro,
// set or call, no methods and no attributes beyond the context's own keys.
// Anything else is a parse error naming the line and what was found.
//
// An undefined value renders as "". Values render as Jinja2 renders the
// Python forms of JSON values: integers without ".0", true/false as
// "True"/"False", null as "None".
//
// Every run is bounded (Limits): a template or an output past its size, a
// nesting past the depth or loops past their turns fail with an error, so
// operator text cannot make the server do unbounded work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::vxjson {
class JSONObject;
}

namespace tavrin::jinja {

struct Limits {
  size_t max_template_bytes = 64 * 1024;
  size_t max_output_bytes = 64 * 1024;
  int max_depth = 16;  // nested blocks, and nested expressions
  int max_loop_turns = 10000;  // all loops of one rendering together
  // Steps of one rendering: expressions evaluated, plus the bytes the
  // filters read and make and the values and bytes comparisons look at.
  // The limits above bound sizes; this bounds time (a loop of filters over a
  // large value stays small in its output but not in its cost).
  uint64_t max_work = 5'000'000;
};

// A parsed template; copies share the parsed form, which is never changed,
// so one template may be rendered from several threads at once.
class Template {
 public:
  // Errors read "line N: ..." with what was found there.
  static util::Result<Template> Parse(std::string_view text, const Limits& limits = {});

  util::Result<std::string> Render(const vxjson::JSONObject& context) const;

  struct Impl;

 private:
  explicit Template(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// Whether the text holds "{{" with a "}}" after it: the mark of a parameter
// value that is expanded as a template (other values are kept as they are).
bool LooksLikeTemplate(std::string_view text);

}  // namespace tavrin::jinja
