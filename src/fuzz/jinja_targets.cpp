// The template subset that expands operator text with a sensor's values.
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/jinja/jinja.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"

namespace tavrin::fuzz {

namespace {

// The values are parsed once and shared by every input, so rendering must leave them unchanged.
// They mix nested objects, lists, null, an empty string and numbers to reach different kinds of
// lookup.
const vxjson::JSONObject& DeviceValues() {
  static const vxjson::JSONObject context = [] {
    auto v = vxjson::ParseWhole(R"({
      "hostname": "sensor-01", "site": {"name": "Berlin", "rack": {"row": 3}},
      "interfaces": [{"name": "eth0", "speed": 1000}, {"name": "eth1", "speed": 10000}],
      "dns": ["10.0.0.1", "10.0.0.2"], "ports": [80, 443], "enabled": true, "disabled": false,
      "nothing": null, "empty": "", "ratio": 0.5, "count": 3, "mixed": "  MiXeD  ",
      "ids": {"a": 1, "b": 2}, "l": ["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "b", "c", "d"]})");
    // The order matters: object_if is asked only once the parse is known to have succeeded.
    Check(v.has_value() && v->object_if(), "the fixed context does not parse");
    return *v->object_if();
  }();
  return context;
}

}  // namespace

int FuzzJinja(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  // The default limits and small ones, so that every limit is reached by
  // inputs of a size the fuzzer makes.
  const jinja::Limits limits[] = {
      {},
      {.max_template_bytes = 4096, .max_output_bytes = 256, .max_depth = 4, .max_loop_turns = 50},
  };
  for (const jinja::Limits& l : limits) {
    auto t = jinja::Template::Parse(text, l);
    if (!t) {
      Check(!t.error().Message().empty(), "a refused template has no message");
      // The loop goes on, as a text refused under one set of limits may still parse under the
      // other.
      continue;
    }
    Check(text.size() <= l.max_template_bytes, "a template past its size limit parsed");
    auto out = t->Render(DeviceValues());
    // The same parsed template is rendered again to show that a render leaves no state behind in
    // it.
    auto again = t->Render(DeviceValues());
    Check(out.has_value() == again.has_value(), "rendering twice succeeds once");
    if (!out) {
      // Both results are errors here, since the check above made them agree.
      Check(out.error().Message() == again.error().Message(), "rendering twice fails differently");
      continue;
    }
    Check(*out == *again, "rendering twice gives different texts");
    // Together with the next check, this means that 300 bytes of plain text, which fit the small
    // template limit of 4096, must fail to render there: unchanged they would exceed 256.
    Check(out->size() <= l.max_output_bytes, "the output is past its size limit");
    // Text without tags renders as itself.
    if (text.find('{') == std::string_view::npos) Check(*out == text, "text without tags changed");
  }
  return 0;
}

}  // namespace tavrin::fuzz
