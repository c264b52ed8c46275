// The server command's body: the composition root that creates the parts in
// their fixed order, each pushing its release on one stack, starts the
// listeners, waits for SIGINT or SIGTERM, drains the web servers and runs
// the releases from the top down.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tavrin::cmd::vantrel_tavrind {

// Releases in the reverse order of their pushing: at the orderly stop, or
// when a step throws and the stack unwinds.
class ReleaseStack {
 public:
  ReleaseStack() = default;
  ~ReleaseStack() { RunAll(); }
  ReleaseStack(const ReleaseStack&) = delete;
  ReleaseStack& operator=(const ReleaseStack&) = delete;

  // The name is made in its place: moving a string made for the call draws
  // a false GCC 12 warning (-Warray-bounds) where the name is a long literal.
  void Push(std::string_view name, std::function<void()> release) {
    stack_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                        std::forward_as_tuple(std::move(release)));
  }
  void RunAll();
  size_t size() const { return stack_.size(); }

 private:
  std::vector<std::pair<std::string, std::function<void()>>> stack_;
};

// Runs the server from the configuration at `config_path` until a stop
// signal; failures of start-up are raised.
void serverMain(const std::string& config_path);

// Forces the hardened settings when "security.fedramp_mode.enable" is on.
void checkFedRampSettings();

// "host" of "host:port" (brackets of an IPv6 host removed), or nothing when
// the address does not split into the two.
std::optional<std::string> SplitHost(std::string_view address);

}  // namespace tavrin::cmd::vantrel_tavrind
