/*
 * Runs tables of small templates through Template::Parse and Render and compares either the whole
 * output or a piece of the error message. Rows are Case values. RunCases parses and renders each
 * one against a context that is, unless a test gives its own, built from the JSON in kDevice.
 * Limits go in at Parse and hold for the later Render, so the bounds on size, depth, loop turns
 * and work are tested through the same tables with smaller or default Limits. The last tests leave
 * the tables to check that a template can be rendered repeatedly and copied, and how template text
 * is recognised.
 */
#include "lib/jinja/jinja.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"

namespace tavrin::jinja {
namespace {

// What a sensor's device values look like: nested maps, lists, numbers as the
// JSON reader keeps them (text), booleans and nulls.
constexpr std::string_view kDevice = R"({
  "hostname": "sensor-01",
  "site": {"name": "Berlin", "rack": {"row": 3}},
  "interfaces": [{"name": "eth0", "speed": 1000}, {"name": "eth1", "speed": 10000}],
  "dns": ["10.0.0.1", "10.0.0.2"],
  "ports": [80, 443],
  "enabled": true,
  "disabled": false,
  "nothing": null,
  "empty": "",
  "none_list": [],
  "ratio": 0.5,
  "big": 1e16,
  "tiny": 0.00001,
  "whole": 2.0,
  "huge": 123456789012345678901234567890,
  "count": 3,
  "zero": 0,
  "mixed": "  MiXeD Case  ",
  "quote": "it's",
  "ids": {"b": 2, "a": 1}
})";

// Turns JSON text into the object Render takes. It uses EXPECT because gtest's ASSERT macros
// return without a value and so cannot stand in a function that returns one.
vxjson::JSONObject Context(std::string_view json) {
  auto v = vxjson::ParseWhole(json);
  EXPECT_TRUE(v.has_value()) << json;
  // Text that does not parse, or whose top value is not an object, gives an empty context, so the
  // dereference below is reached only with an object in hand.
  if (!v || !v->object_if()) return vxjson::JSONObject::New();
  return *v->object_if();
}

// One row of a table. Since `error` comes last and defaults to false, rows that expect output need
// only three fields; a row that expects a failure must end in true, or its message would be
// compared with rendered output.
struct Case {
  std::string name;
  std::string tmpl;
  std::string want;  // the output, or when `error` a part of the message
  bool error = false;
};

// Runs the rows in order and puts the row's name in each failure message. A failed ASSERT returns
// from this function only: the remaining rows of that table are skipped, but the test that called
// it goes on with its next statement.
void RunCases(const std::vector<Case>& cases, const vxjson::JSONObject& ctx, const Limits& limits = {}) {
  for (const Case& tc : cases) {
    auto t = Template::Parse(tc.tmpl, limits);
    // An error from Parse is carried over into the result type of Render, so a row need not say in
    // which of the two stages its failure arises. Both arms of the conditional must have the same
    // type, hence the explicit Result around the error.
    util::Result<std::string> out = t ? t->Render(ctx) : util::Result<std::string>(std::unexpected(t.error()));
    if (tc.error) {
      // The streamed `*out` is evaluated only when the assertion fails, which is just when a value
      // exists. The success branch reads `out.error()` under the same rule.
      ASSERT_FALSE(out.has_value()) << tc.name << ": rendered " << *out;
      // A substring match lets a row fix only the part of the message it is about; rows that care
      // about the position include the "line N:" prefix in it.
      EXPECT_NE(out.error().Message().find(tc.want), std::string::npos)
          << tc.name << ": error \"" << out.error().Message() << "\" lacks \"" << tc.want << "\"";
    } else {
      ASSERT_TRUE(out.has_value()) << tc.name << ": " << out.error().Message();
      EXPECT_EQ(*out, tc.want) << tc.name;
    }
  }
}

// Takes JSON text in place of a ready object and parses it once for the whole table. Values the
// JSON reader refuses need the overload above with an object built in code.
void RunCases(const std::vector<Case>& cases, std::string_view context = kDevice, const Limits& limits = {}) {
  RunCases(cases, Context(context), limits);
}

// A lookup that finds nothing gives undefined, not an error, and a further lookup in undefined
// stays undefined, so whole chains render as "". Negative indexes count from the end: with the two
// items of `dns`, -1 is the second item, while -3 lies before the first and is undefined. Keys are
// not converted, so `site[0]` finds nothing in a map with text keys.
TEST(Jinja, Lookups) {
  RunCases({
      {"plain text", "no tags here", "no tags here"},
      {"lone braces stay text", "a { b } c {", "a { b } c {"},
      {"name", "host={{ hostname }}", "host=sensor-01"},
      {"no spaces", "{{hostname}}", "sensor-01"},
      {"dotted", "{{ site.name }}/{{ site.rack.row }}", "Berlin/3"},
      {"subscript", R"({{ site["name"] }} {{ site['rack']['row'] }})", "Berlin 3"},
      {"index", "{{ dns[0] }},{{ dns[1] }}", "10.0.0.1,10.0.0.2"},
      {"index by dot", "{{ dns.1 }}", "10.0.0.2"},
      {"negative index", "{{ dns[-1] }}", "10.0.0.2"},
      {"list of maps", "{{ interfaces[1].name }}:{{ interfaces[1]['speed'] }}", "eth1:10000"},
      {"subscript by a variable", "{% for k in ids %}{{ ids[k] }}{% endfor %}", "12"},
      {"undefined", "[{{ missing }}]", "[]"},
      {"undefined chain", "[{{ missing.a.b }}][{{ site.nope.deeper }}]", "[][]"},
      {"index past the end", "[{{ dns[5] }}][{{ dns[-3] }}]", "[][]"},
      {"text key of a list", "[{{ dns.name }}]", "[]"},
      {"integer key of a map", "[{{ site[0] }}]", "[]"},
      {"lookup in a text", "[{{ hostname.length }}]", "[]"},
  });
}

// Whether a number is an integer or a float follows from how it is written: 1e3 has an exponent
// and renders as 1000.0, while thirty plain digits stay an integer and come out unchanged, with no
// detour through a double. Texts are quoted only inside a list or map, and maps print in key
// order, so `ids` shows 'a' first although the JSON has 'b' first.
TEST(Jinja, ValuesRenderAsJinja2Does) {
  RunCases({
      {"integer", "{{ count }}", "3"},
      {"true", "{{ enabled }}", "True"},
      {"false", "{{ disabled }}", "False"},
      {"null", "{{ nothing }}", "None"},
      {"empty", "[{{ empty }}]", "[]"},
      {"float", "{{ ratio }}", "0.5"},
      {"whole float keeps .0", "{{ whole }}", "2.0"},
      {"large float in exponent form", "{{ big }}", "1e+16"},
      {"small float in exponent form", "{{ tiny }}", "1e-05"},
      {"integer past 64 bits keeps its digits", "{{ huge }}", "123456789012345678901234567890"},
      {"list", "{{ ports }} {{ dns }}", "[80, 443] ['10.0.0.1', '10.0.0.2']"},
      {"map", "{{ ids }}", "{'a': 1, 'b': 2}"},
      {"literals", R"({{ "a\"b" }}|{{ 'it\'s' }}|{{ 42 }}|{{ -7 }}|{{ 1.5 }}|{{ 1e3 }})", "a\"b|it's|42|-7|1.5|1000.0"},
      {"adjacent strings join", R"({{ "a" 'b' }})", "ab"},
      {"keyword literals", "{{ true }} {{ False }} {{ none }}", "True False None"},
      {"escapes", R"({{ "tab\tline\nback\\slash" }})", "tab\tline\nback\\slash"},
      {"utf-8 passes through", "{{ 'grüße' }} ünïcode", "grüße ünïcode"},
  });
  // A minus belongs to a number literal and is no operator, so it cannot stand before a name.
  // 1e400 is above the largest double, about 1.8e308, and renders as inf; 1e-400 is below the
  // smallest and becomes 0.0.
  RunCases({{"minus only before a number", "{{ -high }}", "expected an expression, found '-'", true},
            {"floats past a double's range", "{{ high }} {{ low }}", "inf 0.0"}},
           // The JSON reader refuses them; numeric text made in code may hold them.
           vxjson::JSONObject{{"high", vxjson::JSONValue::Number("1e400")}, {"low", vxjson::JSONValue::Number("1e-400")}});
  // Python's repr quoting inside containers.
  RunCases({{"repr of texts", "{{ l }}", R"(["it's", 'a\'b"', 'n\nl'])"}},
           R"({"l": ["it's", "a'b\"", "n\nl"]})");
}

// Arguments bind by position first and then by keyword, and a wrong name, a repeated one or a
// surplus argument is an error. `default` replaces only undefined unless its boolean argument is
// true; then null and empty text are replaced too. Its argument may itself be undefined, which is
// why the chain over `a` and `b` reaches 'last'. An empty search text in `replace` matches before
// each character and at the end, turning 'ab' into "-a-b-".
TEST(Jinja, Filters) {
  RunCases({
      {"default of undefined", "{{ missing | default('x') }}", "x"},
      {"default keeps a defined value", "{{ hostname|default('x') }}", "sensor-01"},
      {"default keeps null and empty", "{{ nothing|default('x') }}/[{{ empty|default('x') }}]", "None/[]"},
      {"default boolean", "{{ empty|default('x', true) }}/{{ nothing|d('y', boolean=true) }}", "x/y"},
      {"default keywords", "{{ missing|default(default_value='k') }}", "k"},
      {"default without argument", "[{{ missing|default }}]", "[]"},
      {"default from another value", "{{ missing|default(site.name) }}", "Berlin"},
      {"default chain", "{{ a|default(b)|default('last') }}", "last"},
      {"lower upper", "{{ mixed|lower }}|{{ mixed|upper }}", "  mixed case  |  MIXED CASE  "},
      {"case of a number", "{{ count|upper }}", "3"},
      {"trim", "[{{ mixed|trim }}]", "[MiXeD Case]"},
      {"trim characters", "[{{ 'xxhixx'|trim('x') }}]", "[hi]"},
      {"filters chain", "{{ mixed|trim|lower|replace(' ', '-') }}", "mixed-case"},
      {"replace", "{{ hostname|replace('-', '_') }}", "sensor_01"},
      {"replace with count", "{{ 'aaaa'|replace('a', 'b', 2) }}", "bbaa"},
      {"replace empty old", "{{ 'ab'|replace('', '-') }}", "-a-b-"},
      {"replace a number", "{{ count|replace('3', 'three') }}", "three"},
      {"join", "{{ dns|join(', ') }}", "10.0.0.1, 10.0.0.2"},
      {"join numbers without separator", "{{ ports|join }}", "80443"},
      {"join keyword", "{{ ports|join(d='+') }}", "80+443"},
      {"join map keys", "{{ ids|join(',') }}", "a,b"},
      {"join undefined", "[{{ missing|join(',') }}]", "[]"},
      {"join a number", "{{ count|join(',') }}", "'join' needs a list", true},
      {"filter on a literal", "{{ 'ABC'|lower }}", "abc"},
      {"filter inside a subscript", "{{ site[missing|default('name')] }}", "Berlin"},
      {"unknown filter", "{{ hostname|title }}", "line 1: unknown filter 'title'", true},
      {"replace needs its arguments", "{{ hostname|replace('a') }}", "needs its argument 'new'", true},
      {"too many arguments", "{{ hostname|lower(1) }}", "takes at most 0 argument(s)", true},
      {"unknown keyword", "{{ hostname|join(sep=',') }}", "has no argument 'sep'", true},
      {"keyword twice", "{{ x|default('a', default_value='b') }}", "given twice", true},
      {"positional after keyword", "{{ x|default(boolean=true, 'a') }}", "positional argument follows", true},
      {"count not an integer", "{{ 'a'|replace('a', 'b', 'x') }}", "must be an integer", true},
      {"unclosed argument list", "{{ x|default('a' }}", "expected ',' or ')', found '}}'", true},
  });
}

// A chain such as `3 == count == 3` compares each neighbouring pair; worked from left to right it
// would test True against 3 and fail, as True equals 1. `not` takes in the whole comparison after
// it: `not count == 4` is true with count 3, whereas `(not count) == 4` would be false. `and` and
// `or` yield one of their operands and not a boolean, so they also serve as fallbacks in output.
// Null is defined and equals none; undefined does not.
TEST(Jinja, Conditions) {
  RunCases({
      {"if true", "{% if enabled %}on{% endif %}", "on"},
      {"if false", "[{% if disabled %}on{% endif %}]", "[]"},
      {"else", "{% if disabled %}on{% else %}off{% endif %}", "off"},
      {"elif", "{% if count == 1 %}one{% elif count == 3 %}three{% else %}many{% endif %}", "three"},
      {"elif falls to else", "{% if zero %}a{% elif nothing %}b{% else %}c{% endif %}", "c"},
      {"equality of texts", "{% if hostname == 'sensor-01' %}yes{% endif %}", "yes"},
      {"inequality", "{% if site.name != 'Paris' %}yes{% endif %}", "yes"},
      {"number text equals an integer", "{% if site.rack.row == 3 %}yes{% endif %}", "yes"},
      {"integer equals a float", "{% if whole == 2 %}yes{% endif %}", "yes"},
      {"text is not a number", "{% if count == '3' %}yes{% else %}no{% endif %}", "no"},
      {"true equals 1 as in Python", "{% if enabled == 1 %}yes{% endif %}", "yes"},
      {"lists compare by items", "{% if ports == ports %}yes{% endif %}", "yes"},
      {"null equals none", "{% if nothing == none %}yes{% endif %}", "yes"},
      {"undefined is not none", "{% if missing == none %}yes{% else %}no{% endif %}", "no"},
      {"chained comparison", "{% if 3 == count == 3 %}yes{% endif %}", "yes"},
      {"and or", "{% if enabled and (disabled or count == 3) %}yes{% endif %}", "yes"},
      {"and short-circuits", "{% if disabled and missing.x == 1 %}a{% else %}b{% endif %}", "b"},
      {"not", "{% if not disabled %}yes{% endif %}{% if not not enabled %}!{% endif %}", "yes!"},
      {"not binds looser than ==", "{% if not count == 4 %}yes{% endif %}", "yes"},
      {"or yields the deciding value", "{{ empty or 'fallback' }} {{ hostname and count }}", "fallback 3"},
      {"defined", "{% if hostname is defined %}a{% endif %}{% if missing is defined %}b{% endif %}", "a"},
      {"not defined", "{% if missing is not defined %}yes{% endif %}", "yes"},
      {"undefined test", "{% if missing is undefined %}yes{% endif %}", "yes"},
      {"defined deep", "{% if site.rack.row is defined and site.rack.col is not defined %}yes{% endif %}", "yes"},
      {"null is defined", "{% if nothing is defined %}yes{% endif %}", "yes"},
      {"truthiness", "{% if empty or zero or none_list or nothing or missing %}a{% else %}b{% endif %}", "b"},
      {"non-empty is true", "{% if ratio and dns and ids and hostname %}yes{% endif %}", "yes"},
      {"nested ifs", "{% if enabled %}{% if count == 3 %}in{% endif %}{% endif %}", "in"},
  });
}

// Each loop has its own `loop`, so the inner index restarts and two outer turns give "12|12|". The
// loop variable hides a context key of the same name only until endfor. Undefined and null count
// as empty and take the else branch, but a number is an error, found at rendering because the
// message needs its value. A text is walked by UTF-8 character and not by byte, so the two bytes
// of ü stay together.
TEST(Jinja, Loops) {
  RunCases({
      {"list", "{% for d in dns %}[{{ d }}]{% endfor %}", "[10.0.0.1][10.0.0.2]"},
      {"list of maps", "{% for i in interfaces %}{{ i.name }}={{ i.speed }};{% endfor %}", "eth0=1000;eth1=10000;"},
      {"map keys in key order", "{% for k in ids %}{{ k }}{% endfor %}", "ab"},
      {"loop variables",
       "{% for p in ports %}{{ loop.index }}/{{ loop.length }}{% if not loop.last %},{% endif %}{% endfor %}",
       "1/2,2/2"},
      {"loop first and index0", "{% for p in ports %}{% if loop.first %}{{ loop.index0 }}{% endif %}{% endfor %}", "0"},
      {"nested loops", "{% for a in ports %}{% for b in dns %}{{ loop.index }}{% endfor %}|{% endfor %}", "12|12|"},
      {"the variable shadows and goes", "{% for hostname in ports %}{{ hostname }}{% endfor %} {{ hostname }}",
       "80443 sensor-01"},
      {"empty list", "[{% for x in none_list %}x{% endfor %}]", "[]"},
      {"else when empty", "{% for x in none_list %}x{% else %}none{% endfor %}", "none"},
      {"undefined loops nothing", "[{% for x in missing %}x{% endfor %}]", "[]"},
      {"null loops nothing", "[{% for x in nothing %}x{% endfor %}]", "[]"},
      {"characters of a text", "{% for c in 'aü' %}<{{ c }}>{% endfor %}", "<a><ü>"},
      {"loop over a number", "{% for x in count %}x{% endfor %}", "line 1: cannot loop over 3", true},
      {"over a filtered value", "{% for x in missing|default(dns) %}{{ x }} {% endfor %}", "10.0.0.1 10.0.0.2 "},
      {"two variables", "{% for k, v in ids %}{% endfor %}", "a loop takes one variable", true},
      {"no in", "{% for x of dns %}{% endfor %}", "expected 'in', found 'of'", true},
      {"keyword as variable", "{% for in in dns %}{% endfor %}", "expected a loop variable name", true},
      {"loop filter", "{% for x in dns if x %}{% endfor %}", "expected '%}', found 'if'", true},
  });
}

// A minus strips whitespace, newlines included, only on the side where it stands: `{{- hostname }}
// y` keeps the two spaces after the tag. It must touch the brace, so in `{{ -1 }}` it is a sign.
// Nothing is stripped unasked, neither the newline after a block tag nor the last one of the text,
// which Jinja2 drops by default. The inside of a comment is skipped unparsed, so tags in it need
// not be valid.
TEST(Jinja, WhitespaceControlAndComments) {
  RunCases({
      {"kept by default", "a\n{% if enabled %}\nb\n{% endif %}\nc", "a\n\nb\n\nc"},
      {"strip both sides of blocks", "a\n  {%- if enabled -%}\n  b\n  {%- endif -%}\n  c", "abc"},
      {"strip before output", "x   {{- hostname }}  y", "xsensor-01  y"},
      {"strip after output", "x {{ hostname -}}  \n y", "x sensor-01y"},
      {"a trailing newline stays", "{{ count }}\n", "3\n"},
      {"comment", "a{# anything {{ here }} {% if %} #}b", "ab"},
      {"comment with strip", "a  {#- note -#}  b", "ab"},
      {"comment over lines", "a{# one\ntwo #}b{{ missing.x }}", "ab"},
      {"minus in an expression is not a strip", "{{ -1 }}", "-1"},
  });
}

TEST(Jinja, ErrorsNameLineAndWhatWasFound) {
  RunCases({
      {"unterminated output", "ok\n{{ hostname", "line 2: '{{' is never closed by '}}'", true},
      {"unterminated block", "{% if enabled", "line 1: '{%' is never closed by '%}'", true},
      {"unterminated comment", "a\n\n{# note", "line 3: '{#' is never closed by '#}'", true},
      {"unterminated string", "{{ 'abc }}", "line 1: a string is never closed", true},
      {"unclosed if", "x\n{% if enabled %}\nyes", "line 2: 'if' is never closed (no {% endif %})", true},
      {"unclosed for", "{% for x in dns %}", "'for' is never closed (no {% endfor %})", true},
      {"stray endif", "a\n{% endif %}", "line 2: 'endif' outside of any block", true},
      {"endfor in an if", "{% if x %}\n{% endfor %}", "line 2: unexpected 'endfor' in the 'if' of line 1", true},
      {"else twice", "{% if x %}{% else %}{% else %}{% endif %}", "unexpected 'else'", true},
      {"empty output", "{{ }}", "line 1: expected an expression, found '}}'", true},
      {"empty block", "{% %}", "expected a tag name, found '%}'", true},
      {"include", "\n\n{% include 'x.j2' %}", "line 3: the tag 'include' is not supported", true},
      {"import", "{% import 'x' as y %}", "the tag 'import' is not supported", true},
      {"extends", "{% extends 'base' %}", "the tag 'extends' is not supported", true},
      {"macro", "{% macro m() %}{% endmacro %}", "the tag 'macro' is not supported", true},
      {"set", "{% set x = 1 %}", "the tag 'set' is not supported", true},
      {"call", "{% call m() %}{% endcall %}", "the tag 'call' is not supported", true},
      {"raw", "{% raw %}{{ x }}{% endraw %}", "the tag 'raw' is not supported", true},
      {"unknown tag", "{% frobnicate %}", "unknown tag 'frobnicate'", true},
      {"method call", "{{ hostname.upper() }}", "calls are not supported", true},
      {"function call", "{{ range(10) }}", "calls are not supported", true},
      {"arithmetic", "{{ count + 1 }}", "the operator '+' is not supported", true},
      {"concatenation", "{{ a ~ b }}", "the operator '~' is not supported", true},
      {"ordering", "{% if count > 1 %}{% endif %}", "the operator '>' is not supported", true},
      {"in test", "{% if 'a' in dns %}{% endif %}", "the operator 'in' is not supported", true},
      {"other test", "{% if x is none %}{% endif %}", "the test 'none' is not supported", true},
      {"list literal", "{{ [1, 2] }}", "list and map literals are not supported", true},
      {"map literal", "{{ {'a': 1} }}", "list and map literals are not supported", true},
      {"end of block inside output", "{{ x %}", "line 1: '{{' is never closed by '}}'", true},
      {"unbalanced parenthesis", "{{ (x }}", "expected ')', found '}}'", true},
      {"unbalanced bracket", "{{ x[0 }}", "expected ']', found '}}'", true},
      {"dot without name", "{{ x. }}", "expected a name after '.', found '}}'", true},
      {"two expressions", "{{ x y }}", "expected '}}', found 'y'", true},
      {"keyword as a value", "{{ and }}", "expected an expression, found 'and'", true},
      {"line counted across text and tags", "a\nb\n{{ x\n}}\n{{ x + 1 }}", "line 5:", true},
      {"long token is cut in the message",
       "{{ x " + std::string("'") + std::string(200, 'z') + "' }}", "expected '}}', found the string \"zzz", true},
      {"non-ascii operator", "{{ x ≠ y }}", "expected '}}', found '≠'", true},
  });
}

// Pairs most bounds with a row that just fits and one that goes over, since reaching a limit is
// allowed and only passing it fails. With the small limits, "{#" plus 124 characters plus "#}" is
// exactly 128 bytes; one hostname is 9 bytes, so two make 18 and pass 16; and the third loop would
// start turn 7 after the first two used 6. `if` and `for` share one block depth, and the innermost
// `x` counts as an expression level, so `((x))` is 3 deep.
TEST(Jinja, Limits) {
  Limits small{.max_template_bytes = 128, .max_output_bytes = 16, .max_depth = 3, .max_loop_turns = 6};
  RunCases(
      {
          {"template at its size", "{#" + std::string(124, 'c') + "#}", ""},
          {"template past its size", std::string(129, 'a'), "the template of 129 bytes is past its limit of 128 bytes",
           true},
          {"output at its size", std::string(16, 'a'), std::string(16, 'a')},
          {"output past its size", "{{ hostname }}{{ hostname }}", "line 1: the output grows past its limit of 16",
           true},
          {"filter result past the output size", "{{ 'aaaa'|replace('a', 'xxxxxx') }}",
           "a filter makes a text past the output limit", true},
          {"join past the output size", "{{ dns|join(', ') }}", "past the output limit", true},
          {"blocks at their depth", "{% if 1 %}{% if 1 %}{% if 1 %}x{% endif %}{% endif %}{% endif %}", "x"},
          {"blocks past their depth",
           "{% if 1 %}{% for a in dns %}{% if 1 %}\n{% if 1 %}{% endif %}{% endif %}{% endfor %}{% endif %}",
           "line 2: blocks are nested more than 3 deep", true},
          {"expression at its depth", "{{ ((x)) }}", ""},
          {"expression past its depth", "{{ (((x))) }}", "expressions are nested more than 3 deep", true},
          {"not counts as nesting", "{{ not not not x }}", "nested more than 3 deep", true},
          {"subscripts count as nesting", "{{ a[b[c[d]]] }}", "nested more than 3 deep", true},
          // Outer and inner turns both count: 2 + 2 * 2.
          {"loop turns at their limit", "{% for p in ports %}{% for d in dns %}{% endfor %}{% endfor %}", ""},
          {"loop turns past their limit",
           "{% for p in ports %}{% for d in dns %}{% endfor %}{% endfor %}{% for p in ports %}{% endfor %}",
           "the loops run past their limit of 6 turns", true},
      },
      kDevice, small);
  // Work is counted by expressions and by the bytes filters read and
  // comparisons look at.
  Limits work{.max_work = 60};
  // The joined maps are 31 + 1 + 32 = 64 bytes of text, so that row passes 60 steps through filter
  // bytes alone, with few expressions. One comparison of `interfaces` with itself fits into the
  // limit and four do not, which shows that the cost grows with what is compared and is added up
  // over the rendering.
  RunCases(
      {
          {"within its work", "{% for p in ports %}{{ p }}{% endfor %}", "80443"},
          {"expressions past the work", "{% for p in ports %}" + [] {
             std::string s;
             // Thirty outputs in each of two turns are 60 evaluations; the loop's own list
             // expression comes on top and takes the rendering past the limit of 60.
             for (int i = 0; i < 30; ++i) s += "{{ p }}";
             return s;
           }() + "{% endfor %}",
           "line 1: the rendering takes more than its limit of 60 steps", true},
          {"filter bytes past the work", "{{ interfaces|join(',')|lower }}", "takes more than its limit of 60 steps",
           true},
          {"comparison within the work", "{% if interfaces == interfaces %}y{% endif %}", "y"},
          {"comparisons past the work",
           "{% if interfaces == interfaces and interfaces == interfaces and interfaces == interfaces and "
           "interfaces == interfaces %}{% endif %}",
           "takes more than its limit of 60 steps", true},
      },
      kDevice, work);
}

// Uses the default Limits, with inputs made to be costly in one way each: size, nesting, turns,
// output or time. A row expects the message of the limit that must stop it first, so changing a
// default, or the order of the checks, can change which message appears.
TEST(Jinja, DefaultLimitsStopHostileInput) {
  std::string deep_blocks;
  // One block more than the default depth of 16. None of them is closed, so the expected depth
  // message also shows that the depth is checked as a block opens, before the missing endif is
  // noticed.
  for (int i = 0; i < 17; ++i) deep_blocks += "{% if 1 %}";
  std::string ok_blocks;
  // Exactly 16 blocks, closed again below, must still render their "x".
  for (int i = 0; i < 16; ++i) ok_blocks += "{% if 1 %}";
  ok_blocks += "x";
  for (int i = 0; i < 16; ++i) ok_blocks += "{% endif %}";
  // A list of 200 items looped three deep is 8 million turns.
  std::string items = "[";
  // Builds "0" to "199" as JSON texts, with a comma before each item but the first.
  for (int i = 0; i < 200; ++i) items += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  items += "]";
  // The long text of 60000 bytes stays under the output limit of 65536, so a filter may return it
  // whole and only the work limit can end the loop that lowers it again and again.
  std::string ctx = R"({"l": )" + items + R"(, "long": ")" + std::string(60000, 'A') + "\"}";
  // The list renders in 1290 bytes, so its 51st print passes 65536, still within the first outer
  // turn. Lowering `long` reads 60000 bytes a turn, at least 12 million over 200 turns against 5
  // million allowed, while printing nothing. Joined, the list is 490 bytes; putting those into the
  // 491 gaps around its characters would make 241080 bytes, so the first `replace` already fails.
  // The 70000 parentheses must be refused for their size before nesting is looked at.
  RunCases(
      {
          {"template past its size", "{{ " + std::string(70000, '(') + "x }}", "past its limit of 65536 bytes", true},
          {"parentheses past the depth", "{{ " + std::string(1000, '(') + "x" + std::string(1000, ')') + " }}",
           "expressions are nested more than 16 deep", true},
          {"not past the depth", "{{ " + [] {
             std::string s;
             // Each `not` nests the rest of the expression one level deeper, as a parenthesis
             // does, so the depth check has to stop the parse long before the 2000th.
             for (int i = 0; i < 2000; ++i) s += "not ";
             return s;
           }() + "x }}",
           "expressions are nested more than 16 deep", true},
          {"blocks past the depth", deep_blocks, "blocks are nested more than 16 deep", true},
          {"blocks at the depth", ok_blocks, "x"},
          {"long flat chains are no nesting",
           "{{ x" + [] {
             std::string s;
             // Lookups and filters apply one after the other to the value on their left and add no
             // depth, so 6000 of them pass a depth limit of 16. The value stays undefined through
             // the lookups, becomes 1 at the first `default`, and is kept by the rest.
             for (int i = 0; i < 3000; ++i) s += ".a";
             for (int i = 0; i < 3000; ++i) s += "|default(1)";
             return s;
           }() + " }}",
           "1"},
          {"huge loops", "{% for a in l %}{% for b in l %}{% for c in l %}{% endfor %}{% endfor %}{% endfor %}",
           "the loops run past their limit of 10000 turns", true},
          {"output blow-up", "{% for a in l %}{% for b in l %}{{ l }}{% endfor %}{% endfor %}",
           "the output grows past its limit of 65536 bytes", true},
          // Small in output, large in time: every turn reads a long text.
          {"filters in loops", "{% for a in l %}{% if long|lower == '' %}x{% endif %}{% endfor %}",
           "takes more than its limit of 5000000 steps", true},
          {"replace blow-up", "{{ l|join('')|replace('', l|join(''))|replace('', 'x') }}", "past the output limit",
           true},
      },
      ctx);
}

// Renders one parsed template several times, through the original and a copy, with different
// contexts. Nothing of the first rendering may show up in the second, whose empty context gives
// "?" for the name and no loop turns.
TEST(Jinja, TemplateIsReusable) {
  auto t = Template::Parse("{{ name|default('?') }}:{% for x in l %}{{ x }}{% endfor %}");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  Template copy = *t;
  auto a = t->Render(Context(R"({"name": "a", "l": [1, 2]})"));
  auto b = copy.Render(vxjson::JSONObject());  // an absent object reads as empty
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, "a:12");
  EXPECT_EQ(*b, "?:");
  // Loop turns are counted per rendering, not per template.
  Limits limits{.max_loop_turns = 2};
  auto turns = Template::Parse("{% for x in l %}{% endfor %}", limits);
  ASSERT_TRUE(turns.has_value());
  // Every pass takes 2 turns, exactly the limit; a count carried over from the pass before would
  // stand at 4 on the second one and fail.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(turns->Render(Context(R"({"l": [1, 2]})")).has_value()) << i;
}

// Only the order of the braces matters, not whether the text would parse: "{{}}" is recognised
// although an empty output is a parse error. A text holding nothing but block tags is not
// recognised.
TEST(Jinja, LooksLikeTemplate) {
  struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"plain", false}, {"{{ x }}", true}, {"a {{b}} c", true}, {"{{ open", false},
      {"}} {{", false}, {"{% if %}", false}, {"{{}}", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(LooksLikeTemplate(tc.text), tc.want) << tc.text;
}

}  // namespace
}  // namespace tavrin::jinja
