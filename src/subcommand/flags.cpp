/*
 * Registers named options and reads an argument list against them. Bool and String keep the values
 * in deques and hand out pointers to them; Parse finds the option by name and writes through the
 * same pointer, so the caller reads the result from the pointer it already has. Arguments left
 * over go to args_. Bad input runs through Fail and Usage, which need an output stream set
 * beforehand.
 */
#include "subcommand/flags.h"

#include <algorithm>
#include <iostream>

#include "lib/util/gofmt.h"

namespace tavrin::subcommand {

util::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return util::Fail("parse error");
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  // A deque that grows at its end leaves its elements where they are, which the returned pointer
  // and Flag::b rely on; a vector could move them.
  bools_.push_back(def);
  Flag f{std::move(name), std::move(usage), true, &bools_.back(), nullptr, def ? "true" : "false"};
  flags_.push_back(std::move(f));
  return &bools_.back();
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  strings_.push_back(def);
  // def_text is a separate copy of the default for the help text, because Parse overwrites the
  // value itself.
  Flag f{std::move(name), std::move(usage), false, nullptr, &strings_.back(), std::move(def)};
  flags_.push_back(std::move(f));
  return &strings_.back();
}

// The first option registered under a name wins. Parse never reaches a later duplicate, whose
// value stays at its default.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::BoolValue(std::string_view name) const {
  const Flag* f = Find(name);
  return f != nullptr && f->is_bool && *f->b;
}

std::vector<const FlagSet::Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> v;
  for (const auto& f : flags_) v.push_back(&f);
  std::sort(v.begin(), v.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return v;
}

void FlagSet::Usage(std::ostream& o) const {
  if (usage_) {
    usage_(o);
    return;
  }
  o << "Usage of " << name_ << ":\n";
  PrintDefaults(o);
}

void FlagSet::Fail(const std::string& message) {
  ErrorOutput() << message << '\n';
  Usage(ErrorOutput());
}

namespace {

// The value name between back-quotes in the help text (the quotes removed
// from the text), else "string" for a text option and nothing for a switch.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, bool is_bool) {
  // "`PATH` to configuration file" gives the name "PATH" and the text "PATH to configuration
  // file". A single unpaired back-quote stays in the text.
  const auto a = usage.find('`');
  if (a != std::string::npos) {
    const auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      return {name, usage.substr(0, a) + name + usage.substr(b + 1)};
    }
  }
  return {is_bool ? "" : "string", usage};
}

}  // namespace

void FlagSet::PrintDefaults(std::ostream& o) const {
  for (const Flag* f : Sorted()) {
    std::string s = "  -" + f->name;
    auto [value_name, usage] = UnquoteUsage(f->usage, f->is_bool);
    if (!value_name.empty()) s += " " + value_name;
    // "  -v" is exactly 4 bytes, so its help text follows on the same line; "  -c PATH" is longer
    // and pushes the text to the next line, behind a blank cell that keeps it in the same column.
    if (s.size() <= 4) {
      s += "\t";
    } else {
      s += "\n    \t";
    }
    for (char c : usage) {
      s.push_back(c);
      if (c == '\n') s += "    \t";
    }
    if (f->is_bool) {
      if (f->def_text != "false") s += " (default " + f->def_text + ")";
    } else if (!f->def_text.empty()) {
      s += util::Sprintf(" (default %q)", f->def_text);
    }
    o << s << '\n';
  }
}

std::string FlagSet::Synopsis() const {
  std::string s;
  for (const Flag* f : Sorted()) {
    if (f->is_bool) {
      s += " [-" + f->name + "]";
    } else {
      s += " [-" + f->name + " " + UnquoteUsage(f->usage, false).first + "]";
    }
  }
  return s;
}

// Given "-c x run -v", where c is a text option, the loop takes "-c" and "x", stops at "run" and
// leaves "run" and "-v" in Args. Options already read keep their new values when a later one
// fails, and a repeated option keeps its last value.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Refuses "---x" and "-=x". It also means that an "=" found below has at least one character
    // of name before it.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail("bad flag syntax: " + a);
      return Outcome::Error;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // Only the first "=" splits: "-c=a=b" gives "a=b", and "-c=" gives an empty value that still
      // counts as given.
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      // Checked only after Find fails, so a set may define its own "h" or "help" option.
      if (name == "help" || name == "h") {
        Usage(Output());
        return Outcome::Help;
      }
      Fail("flag provided but not defined: -" + name);
      return Outcome::Error;
    }
    // A switch never takes the next argument: "-v false" turns v on and leaves "false" as the
    // first plain argument.
    if (f->is_bool) {
      if (has_value) {
        auto b = ParseBool(value);
        if (!b) {
          Fail(util::Sprintf("invalid boolean value %q for -%s: %v", value, name, b.error().Message()));
          return Outcome::Error;
        }
        *f->b = *b;
      } else {
        *f->b = true;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        Fail("flag needs an argument: -" + name);
        return Outcome::Error;
      }
      // The next argument is taken as it stands, even if it begins with a dash. The extra step of
      // i keeps it from being read again as an option.
      value = args[++i];
    }
    *f->s = value;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::Ok;
}

}  // namespace tavrin::subcommand
