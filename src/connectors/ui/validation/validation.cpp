/*
 * Completes a connector's answers with form defaults and then judges them, in two passes over the
 * same four groups with the header conversion in between. Both passes ask evalConditions whether a
 * set takes part, against the answers as they stand at that moment, so a default filled early can
 * bring a later set into play. applyValidators serves both passes: in the first it decides whether
 * a default may be stored, in the second its messages are reported. Conditions and validators work
 * on the text of a value, which normalizeValue and DisplayValue produce.
 */
#include "connectors/ui/validation/validation.h"

#include <re2/re2.h>

#include <cmath>
#include <functional>
#include <set>

#include "connectors/ui/models/url.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/numparse.h"

namespace tavrin::connectors::ui::validation {

namespace {

using vxjson::JSONValue;
using Messages = std::vector<std::string>;

// Decides what Required counts as unanswered. Numbers and booleans fall through to false, so 0 and
// an unticked false satisfy a required field.
bool isEmpty(const JSONValue* v) {
  if (!v || v->IsNull()) return true;
  if (auto* s = v->string_if()) return s->empty();
  if (auto* a = v->array_if()) return a->empty();
  if (auto* o = v->object_if()) return o->empty();
  return false;
}

std::optional<double> AsDouble(const JSONValue& v) {
  if (auto* i = v.int64_if()) return static_cast<double>(*i);
  if (auto* d = v.float64_if()) return *d;
  if (auto* n = v.number_if()) {
    if (auto p = vxjson::ParseFloat64(*n)) return *p;
  }
  return std::nullopt;
}

// Both sides are parsed from text, so an answer "12" compares as 12. A side that does not parse,
// or is NaN, makes the result false whatever the operator, so GT and LTE can both fail for the
// same pair.
bool compareNumeric(const JSONValue* value, std::string_view expected, const std::function<bool(double, double)>& cmp) {
  auto a = vxjson::ParseFloat64(normalizeValue(value));
  auto b = vxjson::ParseFloat64(expected);
  if (!a || !b || std::isnan(*a) || std::isnan(*b)) return false;
  return cmp(*a, *b);
}

// Checks the client-form header list; other shapes were converted before.
void validateHeaders(std::string_view field, const JSONValue& value, Messages& out) {
  const vxjson::JSONArray* list = value.array_if();
  // Having no headers is not an error here; whether the field must be answered is left to the
  // Required check.
  if (!list || list->empty()) return;
  for (const auto& e : *list) {
    const vxjson::JSONObject* h = e.object_if();
    if (!h) {
      out.push_back(util::Sprintf("invalid header format in %s", field));
      continue;
    }
    const JSONValue* key = h->Find("key");
    // The fallback applies only when "key" is absent: an entry with an empty "key" and a filled
    // "name" is still reported as nameless.
    if (!key) key = h->Find("name");
    if (!key || !key->string_if() || key->string_if()->empty())
      out.push_back(util::Sprintf("header %s is missing a name or has an empty name", field));
    const JSONValue* values = h->Find("values");
    // A non-empty "values" list decides alone, and one empty or non-text element fails the header,
    // as in ["a", ""]. The single "value" is looked at only when that list is missing, empty or
    // not a list.
    bool ok = false;
    if (values && values->array_if() && !values->array_if()->empty()) {
      ok = true;
      for (const auto& v : *values->array_if())
        if (!v.string_if() || v.string_if()->empty()) ok = false;
    } else if (const JSONValue* one = h->Find("value")) {
      ok = one->string_if() && !one->string_if()->empty();
    }
    if (!ok) out.push_back(util::Sprintf("header %s is missing a value or has an empty value", field));
  }
}

// The header answer in the client's form, when it can be read as headers.
void NormalizeHeaders(models::JSON& answers) {
  JSONValue* v = nullptr;
  if (answers.Contains("headers")) v = &answers.At("headers");
  if (!v || v->IsNull()) return;
  auto headers = models::HeadersFromJSON(*v);
  // Rewrites the stored answer in place. An answer that cannot be read as headers stays as it was,
  // so that validateHeaders can still report it.
  if (headers) *v = models::HeadersToJSON(*headers);
}

// Runs the check once per list element under an indexed label such as scopes[1], or once on a
// single value under the bare field name. An empty list runs no check and so gives no message.
template <class Check>
void validateArrayOrValue(std::string_view field, const JSONValue& value, Check check) {
  if (auto* a = value.array_if()) {
    for (size_t i = 0; i < a->size(); ++i) check(util::Sprintf("%s[%d]", field, i), (*a)[i]);
    return;
  }
  check(std::string(field), value);
}

// Serves the error message, not the matching: "/a.tar.bz2" gives ".bz2", and a path with no dot,
// or with a dot at its end, gives the fixed phrase.
std::string extractExtension(const std::string& lower_path) {
  auto dot = lower_path.rfind('.');
  if (dot == std::string::npos || dot + 1 == lower_path.size()) return "no extension";
  return lower_path.substr(dot);
}

// Adds a message for each rule the URL breaks, so one URL can collect several. An unreadable URL
// ends the check with m alone, because the later rules need its parts.
void validateURL(const std::string& text, const models::UIURLValidator& v, const std::string& m, Messages& out) {
  auto u = models::ParseURL(text);
  // ParseURL accepts text without a scheme, so that case has to be refused here.
  if (!u || u->scheme.empty()) {
    out.push_back(m);
    return;
  }
  if (!v.Protocols.empty()) {
    bool found = false;
    // The parsed scheme is already lower-cased; only the configured protocol still needs it.
    for (const auto& p : v.Protocols) found = found || util::ToLower(p) == u->scheme;
    if (!found) out.push_back(util::Sprintf("%s is not an accepted protocol %v - %s", u->scheme, v.Protocols, m));
  }
  if (v.TrailingSlash && u->path.ends_with("/") != *v.TrailingSlash) out.push_back(m);
  if (!v.FileExtensions.empty()) {
    const std::string path = util::ToLower(u->path);
    bool found = false;
    for (const auto& e : v.FileExtensions) {
      std::string ext = util::ToLower(e);
      // Makes "zip" and ".zip" the same rule. Comparing by suffix also lets a compound extension
      // such as ".tar.gz" match.
      if (!ext.starts_with(".")) ext = "." + ext;
      found = found || path.ends_with(ext);
    }
    if (!found)
      out.push_back(util::Sprintf("file extension %q is not an accepted extension %v - %s", extractExtension(path),
                                  v.FileExtensions, m));
  }
  const std::string host = u->hostname;
  if (!v.AllowedTLDs.empty()) {
    auto dot = host.rfind('.');
    if (dot == std::string::npos) {
      out.push_back(util::Sprintf("no TLD found, expected one of %v - %s", v.AllowedTLDs, m));
    } else {
      // A host that ends in a dot, such as "a.com.", gives an empty TLD here and is refused unless
      // the list holds an empty entry.
      std::string tld = util::ToLower(host.substr(dot + 1));
      bool found = false;
      for (const auto& t : v.AllowedTLDs) found = found || util::ToLower(t) == tld;
      if (!found) out.push_back(util::Sprintf("TLD %q is not an accepted TLD %v - %s", tld, v.AllowedTLDs, m));
    }
  } else if (v.RequireTLD && host.find('.') == std::string::npos) {
    out.push_back(m);
  }
  if (!v.AllowedSLDs.empty()) {
    std::vector<std::string> labels;
    // Splits the host at its dots and keeps empty labels. At least one label results even for an
    // empty host, which the back() call below relies on.
    for (size_t start = 0;;) {
      auto dot = host.find('.', start);
      labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    std::optional<std::string> sld;
    // With RequireTLD the last label is the TLD and the one before it is compared: api.github.com
    // gives "github". Without it the last label itself is compared, so github.com is judged on
    // "com".
    if (v.RequireTLD) {
      if (labels.size() >= 2)
        sld = labels[labels.size() - 2];
      else
        out.push_back(
            util::Sprintf("insufficient hostname parts to extract SLD, expected one of %v - %s", v.AllowedSLDs, m));
    } else {
      sld = labels.back();
    }
    if (sld) {
      std::string lower = util::ToLower(*sld);
      bool found = false;
      for (const auto& s : v.AllowedSLDs) found = found || util::ToLower(s) == lower;
      if (!found) out.push_back(util::Sprintf("SLD %q is not an accepted SLD %v - %s", lower, v.AllowedSLDs, m));
    }
  }
}

// Fills fields that have no entry; an explicit null counts as an entry and is kept. A default that
// the field's own validators refuse is dropped without a message: 30 against a range of 1 to 10
// leaves the field unset, and if it is required the second pass reports it as missing.
void applyFieldSetDefaults(models::JSON& answers, const models::UIDynamicFieldSet& set) {
  for (const auto& f : set.Fields) {
    if (answers.Contains(f.FieldName)) continue;
    // No value type or no text means there is no default. A text that is present but empty is
    // still a default.
    if (f.DefaultValue.ValueType.empty() || !f.DefaultValue.Value) continue;
    JSONValue v = parseDefaultValue(*f.DefaultValue.Value, f.DefaultValue.ValueType.String());
    if (!applyValidators(f.FieldName, v, f.Validators).empty()) continue;
    answers.Set(f.FieldName, std::move(v));
  }
}

// Conditions are tested set by set while filling, and earlier sets are not visited again, so the
// order of sets and groups matters: a set that depends on another's default must come after it.
void applyFieldDefaults(models::JSON& answers, const std::vector<models::UIDynamicFieldSet>& sets) {
  for (const auto& s : sets)
    if (evalConditions(s.Conditions, answers)) applyFieldSetDefaults(answers, s);
}

// An absent field is judged on Required alone. A present one, null included, also runs its
// validators, so a required null can give two kinds of message.
void validateFieldSetFields(const models::JSON& answers, const models::UIDynamicFieldSet& set, Messages& out) {
  for (const auto& f : set.Fields) {
    const JSONValue* v = answers.Find(f.FieldName);
    if (f.FieldName == "headers" && v) validateHeaders(f.FieldName, *v, out);
    if (f.Required && isEmpty(v)) out.push_back(util::Sprintf("%s is required", f.FieldName));
    if (v) {
      auto msgs = applyValidators(f.FieldName, *v, f.Validators);
      out.insert(out.end(), msgs.begin(), msgs.end());
    }
  }
}

// Conditions are evaluated anew on the completed answers, so a set passed over during the fill can
// take part here once a later default satisfies it.
void validateFieldSets(const models::JSON& answers, const std::vector<models::UIDynamicFieldSet>& sets, Messages& out) {
  for (const auto& s : sets)
    if (evalConditions(s.Conditions, answers)) validateFieldSetFields(answers, s, out);
}

}  // namespace

JSONValue parseDefaultValue(std::string_view text, std::string_view value_type) {
  if (value_type == "INT") {
    // "30" becomes the integer 30, while a text that is no integer, such as "x", is kept as text.
    if (auto i = vxjson::ParseInt64(text)) return JSONValue(*i);
    return JSONValue(text);
  }
  // The match is exact, so "True" and "1" give false.
  if (value_type == "BOOL") return JSONValue(text == "true");
  if (value_type == "ARRAY_STRING" || value_type == "ARRAY_INT" || value_type == "JSON") {
    // The value the text holds; a text that is not JSON of a list or an
    // object stays a text, for the validators to judge.
    auto parsed = vxjson::Parse(text);
    if (parsed && (parsed->IsArray() || parsed->IsObject())) return *parsed;
  }
  return JSONValue(text);
}

std::string normalizeValue(const JSONValue* v) {
  if (!v || v->IsNull()) return "";
  return DisplayValue(*v);
}

// Integers print exactly, but the other numbers go through a double: 5.0 prints as "5", and a
// Number written 1000000 prints as "1e+06". Conditions and validators see these texts, so a change
// of format changes their outcome.
std::string DisplayValue(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::Null: return "<nil>";
    case JSONValue::Kind::Bool: return *v.bool_if() ? "true" : "false";
    case JSONValue::Kind::Int64: return std::to_string(*v.int64_if());
    case JSONValue::Kind::Float64:
    case JSONValue::Kind::Number: {
      // Numbers of answers are double-precision values.
      auto d = AsDouble(v);
      // A Float64 converts without fail, so the fallback is reached only by a Number whose text
      // does not parse, and number_if is then set.
      return d ? util::Sprintf("%v", *d) : *v.number_if();
    }
    case JSONValue::Kind::String: return *v.string_if();
    default: return util::Sprintf("%v", v);
  }
}

// Conditions are joined with AND, and an empty list holds. Some branches settle the whole list at
// once, whatever follows: EXISTS, NEXISTS, and EQ or NEQ on a missing answer. An operator that
// matches no branch is passed over as if it held.
bool evalConditions(const std::vector<models::UIDynamicCondition>& conditions, const models::JSON& answers) {
  for (const auto& c : conditions) {
    const JSONValue* v = answers.Find(c.FieldName);
    const std::string expected = c.ExpectedValue.Value.value_or("");
    const std::string& op = c.Operator.String();
    auto numeric = [&](auto cmp) { return v && compareNumeric(v, expected, cmp); };
    if (op == "EQ") {
      // A missing answer reads as "false" (an unticked box).
      if (!v) return expected == "false";
      if (normalizeValue(v) != expected) return false;
    } else if (op == "NEQ") {
      if (!v) return expected != "false";
      if (normalizeValue(v) == expected) return false;
    } else if (op == "GT") {
      if (!numeric(std::greater<double>())) return false;
    } else if (op == "GTE") {
      if (!numeric(std::greater_equal<double>())) return false;
    } else if (op == "LT") {
      if (!numeric(std::less<double>())) return false;
    } else if (op == "LTE") {
      if (!numeric(std::less_equal<double>())) return false;
    } else if (op == "EXISTS") {
      return v != nullptr;
    } else if (op == "NEXISTS") {
      return v == nullptr;
    } else if (op == "NULL") {
      // Needs an entry that holds null; a missing answer fails both NULL and NNULL.
      if (!v || !v->IsNull()) return false;
    } else if (op == "NNULL") {
      if (!v || v->IsNull()) return false;
    }
  }
  return true;
}

// Messages come in validator order, and an empty result means the value is accepted. One failing
// validator does not stop the next.
std::vector<std::string> applyValidators(std::string_view field, const JSONValue& value,
                                         const std::vector<models::UIDynamicValidator>& validators) {
  Messages out;
  for (const auto& validator : validators) {
    std::string m =
        validator.GetMessage().empty() ? util::Sprintf("validation failed for %s", field) : validator.GetMessage();
    if (auto* r = validator.As<models::UIRangeValidator>()) {
      // Reads the display text, not the number, so 5.0 passes as "5" while 5.5 fails as no
      // integer. Both bounds are inclusive.
      std::string text = DisplayValue(value);
      auto n = vxjson::ParseInt64(text);
      if (!n) {
        out.push_back(util::Sprintf("invalid integer for %s: value '%v' with error: %v", field, text, n.error()));
      } else if (*n < r->Min || *n > r->Max) {
        out.push_back(util::Sprintf("%s: value %d is out of range [%d, %d]", m, *n, r->Min, r->Max));
      }
    } else if (auto* x = validator.As<models::UIRegexValidator>()) {
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(x->Pattern, opts);
      if (!re.ok()) {
        out.push_back(util::Sprintf("invalid regex pattern '%s' for %s", x->Pattern, field));
        continue;
      }
      validateArrayOrValue(field, value, [&](const std::string& label, const JSONValue& e) {
        // Finds the pattern anywhere in the text; a pattern that must cover all of it has to bring
        // its own anchors.
        if (!RE2::PartialMatch(DisplayValue(e), re)) out.push_back(util::Sprintf("%s: %s", label, m));
      });
    } else if (auto* u = validator.As<models::UIURLValidator>()) {
      validateArrayOrValue(field, value,
                           [&](const std::string&, const JSONValue& e) { validateURL(DisplayValue(e), *u, m, out); });
    }
  }
  return out;
}

// Defaults and converted headers are written into the caller's answers and stay there even when a
// failure is returned.
util::Status ValidateConnectorInput(models::JSON& answers, const models::AppConnector& connector) {
  // Gives the defaults an object to go into.
  if (answers.IsAbsent()) answers = models::JSON::New();
  const std::vector<models::UIDynamicFieldSet>* groups[] = {&connector.Config, &connector.Auth, &connector.Client,
                                                            &connector.Transport};
  for (const auto* g : groups) applyFieldDefaults(answers, *g);
  // Has to follow the fill, because a default for headers may be an object such as {}, and precede
  // the checks, because validateHeaders reads lists only.
  NormalizeHeaders(answers);
  Messages out;
  for (const auto* g : groups) validateFieldSets(answers, *g, out);
  if (out.empty()) return util::Ok();
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) text += (i ? "; " : "") + out[i];
  return util::Fail(std::move(text));
}

}  // namespace tavrin::connectors::ui::validation
