// Rule modifiers: enable, disable or change every rule that one match
// selects. The records, their key vocabularies, validation (which derives
// the key types, compiles "re" expressions and parses "ruleoptions" lists),
// the one-line text form, and applying a modifier to a rule set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "updater/suricata/rule.h"

namespace re2 {
class RE2;
}

namespace tavrin::fileapi {
class Reader;
}

namespace tavrin::updater::suricata {

class Rules;

enum class MatchType : int {
  Invalid = 0,
  Action = 1,
  ClassType = 2,
  DestAddress = 3,
  DestPort = 4,
  Filename = 5,
  GID = 6,
  GIDSID = 7,
  Group = 8,
  Msg = 9,
  Metadata = 10,
  Priority = 11,
  Protocol = 12,
  Reference = 13,
  Re = 14,
  Rev = 15,
  SID = 16,
  SrcAddress = 17,
  SrcPort = 18,
  Target = 19,
};

enum class ChangeType : int {
  Invalid = 0,
  Action = 1,
  DestAddress = 2,
  DestPort = 3,
  Protocol = 4,
  RuleOptions = 5,
  SrcAddress = 6,
  SrcPort = 7,
  Priority = 8,
};

// The key text of a type ("unknown" outside the vocabulary).
std::string String(MatchType t);
std::string String(ChangeType t);
// Key text (any case) to type; a text of digits only is gid:sid; else Invalid.
MatchType MatchTypeFromString(std::string_view s);
// Lower-cased key text to type; else Invalid.
ChangeType ChangeTypeFromString(std::string_view s);

struct Match {
  std::string Key;
  MatchType Type = MatchType::Invalid;
  std::string Value;
  // The compiled expression of a validated "re" match.
  std::shared_ptr<const re2::RE2> re;

  util::Status Validate();
  std::string String() const;
  // The JSON form {"key", "value"} (updater/suricata/json.h).
  static constexpr auto JSONFields();
};

struct Change {
  std::string Key;
  ChangeType Type = ChangeType::Invalid;
  std::string Value;
  // The parsed option list of a validated "ruleoptions" change.
  ::tavrin::updater::suricata::Options newOptions;

  util::Status Validate(MatchType match_type);
  std::string String() const;
  static constexpr auto JSONFields();
};

struct Modifier {
  std::string Action;  // the action word of records that come as JSON
  ::tavrin::updater::suricata::ActionType ActionType = ::tavrin::updater::suricata::ActionType::Invalid;
  std::optional<::tavrin::updater::suricata::Change> Change;
  std::optional<::tavrin::updater::suricata::Match> Match;

  util::Status Validate();
  std::string String();
  // Applies the (validated) modifier to the rule set in place, keeping its
  // indexes current.
  void Apply(Rules& rules);
  // The JSON form {"action", "change", "match"} (updater/suricata/json.h).
  static constexpr auto JSONFields();

 private:
  void DeriveActionType();
};

struct Modifiers : std::vector<Modifier> {
  using std::vector<Modifier>::vector;

  // Applies every modifier in order, as their own Apply calls one after
  // the other would. Modifiers never change the set's list, so its scans
  // check the list against their indexes once, not at every modifier.
  void Apply(Rules& rules);

  // Adds one parsed modifier after validating it; a bare number match without
  // value becomes a sid match.
  util::Status Append(std::string action, ActionType type, Change change, Match match);
  std::string String();
};

// Parses modifier-file text; the first error, with its line, ends the parse.
util::Result<Modifiers> ParseModifiers(std::string_view text);
// Reads the whole stream, then parses it.
util::Result<Modifiers> ParseModifiers(fileapi::Reader& reader);

namespace detail {
util::Status ErrOnEmptyValue(std::string_view key, std::string_view value);
util::Status ValidateAction(std::string_view key, std::string_view value);
}  // namespace detail

}  // namespace tavrin::updater::suricata
