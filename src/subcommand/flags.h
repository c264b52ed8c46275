// Command-line options: switches and text options written "-name",
// "--name", "-name=value" or "-name value", read up to the first argument
// that is not an option (a lone "-" stays an argument, "--" is consumed).
#pragma once

#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::subcommand {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The option's value lives as long as the set.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);

  // Where an asked-for usage goes (-h), and where a bad option's reason
  // and usage go (the same stream unless set).
  void SetOutput(std::ostream* out) { out_ = out; }
  void SetErrorOutput(std::ostream* err) { err_ = err; }
  std::ostream& Output() const { return *out_; }
  std::ostream& ErrorOutput() const { return err_ ? *err_ : *out_; }
  // The usage text, written to the stream it is given.
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }
  void Usage(std::ostream& o) const;

  // Reads the options; on a bad option prints the reason and the usage on
  // the error output and answers Error; on -h or -help prints the usage on
  // the output and answers Help.
  Outcome Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // The value of a switch by name (false for an unknown name or a text
  // option).
  bool BoolValue(std::string_view name) const;

  // One entry per option, in byte order of the names.
  void PrintDefaults(std::ostream& o) const;
  // " [-name VALUE]" or " [-name]" per option, in name order.
  std::string Synopsis() const;
  bool HasFlags() const { return !flags_.empty(); }
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string def_text;
  };
  const Flag* Find(std::string_view name) const;
  std::vector<const Flag*> Sorted() const;
  void Fail(const std::string& message);

  std::string name_;
  std::deque<Flag> flags_;
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::function<void(std::ostream&)> usage_;
  std::vector<std::string> args_;
};

// "true", "1", "t", "T", "TRUE", "True" and the matching false words.
util::Result<bool> ParseBool(std::string_view text);

}  // namespace tavrin::subcommand
