/*
 * Walks the member tables of Config at compile-time types to list the dotted keys the loader
 * reads, pairs each key with its entry in KeyDocs, and renders the result as a Markdown table.
 * Control runs from ConfigurationKeys, which calls Walk and TypeOf, to ConfigurationReference,
 * which refuses to give a reference when keys and entries disagree. RenderReference and
 * ReplaceReference then work on plain text: the one makes the table, the other puts it between the
 * two marker lines. Nothing is cached between calls.
 */
#include "config/reference.h"

#include <map>
#include <optional>
#include <set>
#include <type_traits>

#include "config/config.h"
#include "config/keydocs.h"
#include "config/members.h"
#include "lib/util/duration.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::config {

namespace {

// The record codec's own member-type tests: the shapes a member can have.
using vxjson::record_detail::IsOptional;
using vxjson::record_detail::IsStringMap;
using vxjson::record_detail::IsVector;

// Declared ahead of its definition because Plural and TypeOf call each other for nested lists and
// maps.
template <class T>
std::string TypeOf();

// "texts", "booleans", "objects": the plural a list's type names.
template <class T>
std::string Plural() {
  const std::string one = TypeOf<T>();
  if (one == "JSON value") return "JSON values";
  // Drops the 8 characters of "list of " and pluralizes the head: "list of texts" becomes "lists
  // of texts", so a list of lists of strings reads "list of lists of texts".
  if (one.starts_with("list of ")) return "lists of " + one.substr(8);
  return one + "s";
}

template <class T>
std::string TypeOf() {
  if constexpr (IsOptional<T>::value) {
    return TypeOf<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, vxjson::TriBool>) {
    // Must stand before the integral test, since bool is an integral type too and would otherwise
    // be named "integer".
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, util::Duration>) {
    return "duration";
  } else if constexpr (std::is_same_v<T, vxjson::JSONObject>) {
    return "JSON object";
  } else if constexpr (std::is_same_v<T, vxjson::JSONValue>) {
    return "JSON value";
  } else if constexpr (IsVector<T>::value) {
    return "list of " + Plural<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "object of " + Plural<typename T::mapped_type>();
  } else if constexpr (vxjson::Record<T>) {
    return "object";
  } else {
    // The condition depends on T, so it fires only when a member of an unnamed type is actually
    // instantiated, and then stops the build.
    static_assert(!sizeof(T), "a configuration member of a type the reference cannot name");
  }
}

// Appends the keys of record T, each under `prefix`, which is empty or ends in a dot. A record's
// table must not lead back to the record itself, or the recursion would not end.
template <class T>
void Walk(const std::string& prefix, std::vector<ConfigKey>& out) {
  vxjson::record_detail::ForEachField(T::JSONFields(), [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    using Inner = typename members::Unwrapped<M>::type;
    // An inline member has no key of its own: its fields are listed under the prefix of the record
    // around it.
    if (f.flags & vxjson::Inline) {
      if constexpr (vxjson::Record<Inner>) Walk<Inner>(prefix, out);
      return;
    }
    const std::string key = prefix + std::string(f.name);
    // Pushed before the descent, so a block's row stands above the rows of its members.
    out.push_back({key, TypeOf<M>()});
    if constexpr (vxjson::Record<Inner>) {
      Walk<Inner>(key + ".", out);
    } else if constexpr (IsVector<Inner>::value) {
      // Elements that are records are walked too: a list "a.b" of records with a member "c" gives
      // "a.b" and then "a.b[].c".
      if constexpr (vxjson::Record<typename Inner::value_type>) Walk<typename Inner::value_type>(key + "[].", out);
    } else if constexpr (IsStringMap<Inner>::value) {
      if constexpr (vxjson::Record<typename Inner::mapped_type>)
        Walk<typename Inner::mapped_type>(key + ".<name>.", out);
    }
  });
}

// A table cell: "|" would end the cell, a line break the row, and "<"
// outside a code span would start an HTML tag ("<data-path>").
std::string Cell(std::string_view text) {
  std::string out;
  bool code = false;
  for (char c : text) {
    // Backticks toggle the code state and are still copied by the last branch. Inside a code span
    // "<" stays as it is, while "|" is escaped in both states.
    if (c == '`') code = !code;
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else if (c == '<' && !code) {
      out += "&lt;";
    } else if (c == '>' && !code) {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<ConfigKey> ConfigurationKeys() {
  std::vector<ConfigKey> out;
  Walk<Config>("", out);
  return out;
}

util::Result<std::vector<KeyReference>> ConfigurationReference() {
  std::map<std::string_view, const KeyDoc*> docs;
  std::string faults;
  // emplace keeps the first entry of a repeated key, so the second is reported here and the walk
  // below still finds one.
  for (const auto& d : KeyDocs())
    if (!docs.emplace(d.key, &d).second) faults += "\n  documented twice: " + std::string(d.key);
  std::vector<KeyReference> out;
  std::set<std::string_view> seen;
  for (const auto& k : ConfigurationKeys()) {
    auto it = docs.find(k.key);
    if (it == docs.end()) {
      faults += "\n  read but not documented: " + k.key + " (" + k.type + ")";
      continue;
    }
    // Stores the view held by the table, not one of k.key, whose string is gone once this loop
    // ends while `seen` is still needed.
    seen.insert(it->first);
    out.push_back({k.key, k.type, std::string(it->second->default_text), std::string(it->second->meaning)});
  }
  for (const auto& [key, d] : docs)
    if (!seen.contains(key)) faults += "\n  documented but not read: " + std::string(key);
  // All mismatches are gathered before failing, so one run names every key that needs attention.
  if (!faults.empty())
    return util::Fail("the configuration reference (src/config/keydocs.cpp) does not match the keys read:" + faults);
  return out;
}

std::string RenderReference(const std::vector<KeyReference>& keys) {
  std::string out =
      "| Key | Type | Default | Meaning |\n"
      "|---|---|---|---|\n";
  // The key skips Cell because it stands in a code span, where "<name>" shows literally.
  for (const auto& k : keys)
    out += "| `" + k.key + "` | " + k.type + " | " + Cell(k.default_text) + " | " + Cell(k.meaning) + " |\n";
  return out;
}

util::Result<std::string> ReplaceReference(std::string_view text, std::string_view section) {
  const auto begin = text.find(kReferenceBegin);
  const auto end = text.find(kReferenceEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin)
    return util::Fail("the text has no configuration reference markers");
  // The search for the line break starts at the first marker; one found past the end marker means
  // both markers share a line.
  const auto after_begin = text.find('\n', begin);
  if (after_begin == std::string_view::npos || after_begin > end)
    return util::Fail("the configuration reference's first marker must end its line");
  std::string out(text.substr(0, after_begin + 1));
  out += section;
  // Text from the end marker on is kept, so `section` should end with a line break, as
  // RenderReference's output does, to leave that marker on its own line.
  out += text.substr(end);
  return out;
}

}  // namespace tavrin::config
