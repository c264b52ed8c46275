#include "updater/suricata/modifier.h"

#include <re2/re2.h>

#include "lib/util/gofmt.h"
#include "updater/suricata/glob.h"
#include "updater/suricata/parser.h"

namespace tavrin::updater::suricata {

namespace {

constexpr std::string_view kMatchKeys[] = {"",         "action",   "classtype",  "destaddress", "destport",
                                           "filename", "gid",      "gid:sid",    "group",       "msg",
                                           "metadata", "priority", "protocol",   "reference",   "re",
                                           "rev",      "sid",      "srcaddress", "srcport",     "target"};
constexpr std::string_view kChangeKeys[] = {
    "", "action", "destaddress", "destport", "protocol", "ruleoptions", "srcaddress", "srcport", "priority"};

}  // namespace

std::string String(MatchType t) {
  int i = static_cast<int>(t);
  if (i < 1 || i > 19) return "unknown";
  return std::string(kMatchKeys[i]);
}

std::string String(ChangeType t) {
  int i = static_cast<int>(t);
  if (i < 1 || i > 8) return "unknown";
  return std::string(kChangeKeys[i]);
}

MatchType MatchTypeFromString(std::string_view s) {
  for (int i = 1; i <= 19; ++i) {
    if (i == 7) continue;
    if (detail::EqualFold(s, kMatchKeys[i])) return static_cast<MatchType>(i);
  }
  if (IsNumbersOnly(s)) return MatchType::GIDSID;
  return MatchType::Invalid;
}

ChangeType ChangeTypeFromString(std::string_view s) {
  std::string l = detail::Lower(s);
  for (int i = 1; i <= 8; ++i)
    if (l == kChangeKeys[i]) return static_cast<ChangeType>(i);
  return ChangeType::Invalid;
}

namespace detail {

util::Status ErrOnEmptyValue(std::string_view key, std::string_view value) {
  if (value.empty()) return util::Fail(util::Sprintf("%q value is empty", key));
  return util::Ok();
}

util::Status ValidateAction(std::string_view key, std::string_view value) {
  if (auto st = ErrOnEmptyValue(key, value); !st) return st;
  if (!IsAction(value)) return util::Fail(util::Sprintf("%s %q is invalid", key, value));
  return util::Ok();
}

}  // namespace detail

// ---- Match ----

util::Status Match::Validate() {
  if (Type == MatchType::Invalid && !Key.empty()) Type = MatchTypeFromString(Key);
  switch (Type) {
    case MatchType::ClassType:
    case MatchType::DestAddress:
    case MatchType::DestPort:
    case MatchType::Group:
    case MatchType::Msg:
    case MatchType::Metadata:
    case MatchType::Priority:
    case MatchType::Protocol:
    case MatchType::Reference:
    case MatchType::Rev:
    case MatchType::SrcAddress:
    case MatchType::SrcPort: return detail::ErrOnEmptyValue(Key, Value);
    case MatchType::Action: return detail::ValidateAction(Key, Value);
    case MatchType::Filename: {
      if (auto st = detail::ErrOnEmptyValue(Key, Value); !st) return st;
      if (auto st = glob::Validate(Value); !st)
        return util::Fail(util::Errorf("%s %q is an invalid: %w", Key, Value, st.error()));
      return util::Ok();
    }
    case MatchType::GID:
      if (Value.empty()) return util::Fail("GID is empty");
      if (!IsNumbersOnly(Value)) return util::Fail(util::Sprintf("GID %q is invalid", Value));
      return util::Ok();
    case MatchType::GIDSID:
      if (Key.empty()) return util::Fail("GID is empty");
      if (!IsNumbersOnly(Key)) return util::Fail(util::Sprintf("GID %q is invalid", Key));
      if (Value.empty()) return util::Fail(util::Sprintf("GID %s's SID is empty", Key));
      if (!IsNumbersOnly(Value)) return util::Fail(util::Sprintf("GID %s's SID %q is invalid", Key, Value));
      return util::Ok();
    case MatchType::Re: {
      if (auto st = detail::ErrOnEmptyValue(Key, Value); !st) return st;
      bool starts = Value.front() == '/', ends = Value.back() == '/';
      if (!starts && !ends) return util::Fail("regular expression must be delimited by \"/\"");
      if (!starts) return util::Fail("regular expression must be preceded by \"/\"");
      if (!ends) return util::Fail("regular expression must be succeeded by \"/\"");
      std::string_view body = Value;
      while (!body.empty() && body.front() == '/') body.remove_prefix(1);
      while (!body.empty() && body.back() == '/') body.remove_suffix(1);
      if (body.empty()) return util::Fail("regular expression cannot be empty");
      RE2::Options opts;
      opts.set_log_errors(false);
      opts.set_never_nl(false);
      auto compiled = std::make_shared<RE2>(re2::StringPiece(body.data(), body.size()), opts);
      if (!compiled->ok()) return util::Fail(compiled->error());
      re = std::move(compiled);
      return util::Ok();
    }
    case MatchType::SID:
      if (Value.empty()) return util::Fail("SID is empty");
      if (!IsNumbersOnly(Value)) return util::Fail(util::Sprintf("SID %q is invalid", Value));
      return util::Ok();
    case MatchType::Target: {
      if (auto st = detail::ErrOnEmptyValue(Key, Value); !st) return st;
      std::string l = detail::Lower(Value);
      if (l != "src_ip" && l != "dest_ip")
        return util::Fail(util::Sprintf("%s %q is invalid; expect 'src_ip' or 'dest_ip'", Key, Value));
      return util::Ok();
    }
    default: return util::Fail(util::Sprintf("invalid match key %q", Key));
  }
}

std::string Match::String() const { return Key + ":" + Value; }

// ---- Change ----

util::Status Change::Validate(MatchType match_type) {
  if (Type == ChangeType::Invalid && !Key.empty()) Type = ChangeTypeFromString(Key);
  switch (Type) {
    case ChangeType::Action: return detail::ValidateAction(Key, Value);
    case ChangeType::DestAddress:
    case ChangeType::DestPort:
    case ChangeType::Protocol:
    case ChangeType::SrcAddress:
    case ChangeType::SrcPort:
    case ChangeType::Priority: return detail::ErrOnEmptyValue(Key, Value);
    case ChangeType::RuleOptions: {
      if (auto st = detail::ErrOnEmptyValue(Key, Value); !st) return st;
      if (match_type != MatchType::SID) return util::Fail("rule options can only be changed by matching on a SID");
      auto opts = ParseOptions(Value);
      if (!opts) return std::unexpected(opts.error());
      newOptions = std::move(*opts);
      return util::Ok();
    }
    default: return util::Fail(util::Sprintf("invalid change key %q", Key));
  }
}

std::string Change::String() const { return Key + ":" + Value; }

// ---- Modifier ----

void Modifier::DeriveActionType() {
  if (ActionType == ::tavrin::updater::suricata::ActionType::Invalid && !Action.empty())
    ActionType = ActionTypeFromString(Action);
}

util::Status Modifier::Validate() {
  DeriveActionType();
  if (!Match) return util::Fail("missing match key and value");
  switch (ActionType) {
    case ::tavrin::updater::suricata::ActionType::Modify:
      if (!Change) return util::Fail("missing change key and value");
      if (auto st = Match->Validate(); !st) return st;
      return Change->Validate(Match->Type);
    case ::tavrin::updater::suricata::ActionType::Disable:
    case ::tavrin::updater::suricata::ActionType::Enable: return Match->Validate();
    default: return util::Fail("invalid modifier action");
  }
}

std::string Modifier::String() {
  DeriveActionType();
  std::string out = ::tavrin::updater::suricata::String(ActionType);
  out += ' ';
  if (Match) out += Match->String();
  if (ActionType == ::tavrin::updater::suricata::ActionType::Modify) {
    out += ' ';
    if (Change) out += Change->String();
  }
  return out;
}

util::Status Modifiers::Append(std::string action, ::tavrin::updater::suricata::ActionType type, Change change,
                               Match match) {
  if (match.Type == MatchType::GIDSID && match.Value.empty()) {
    match.Value = std::move(match.Key);
    match.Key = "sid";
    match.Type = MatchType::SID;
  }
  Modifier m;
  m.Action = std::move(action);
  m.ActionType = type;
  m.Change = std::move(change);
  m.Match = std::move(match);
  if (auto st = m.Validate(); !st) return util::Fail(util::Errorf("validating: %w", st.error()));
  push_back(std::move(m));
  return util::Ok();
}

std::string Modifiers::String() {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += '\n';
    out += (*this)[i].String();
  }
  return out;
}

}  // namespace tavrin::updater::suricata
