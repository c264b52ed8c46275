/*
 * Finds a server program, runs it as a child on a free port and waits until it is ready. Start
 * calls the subclass hooks in a fixed order: Prepare, Arguments, Environment, then ReadyText and,
 * once the child is ready, AfterStart. RunTool runs a helper program to its end in the same
 * directory.
 */
#include "testing/peer.h"

#include <glob.h>

#include <algorithm>

#include "lib/util/gofmt.h"

namespace tavrin::testing {

// Candidates are tried in order and the first program found wins; "" means none was.
std::string FindPeerProgram(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (c.find_first_of("*?[") != std::string::npos) {
      glob_t g{};
      std::vector<std::string> hits;
      if (::glob(c.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) hits.emplace_back(g.gl_pathv[i]);
      ::globfree(&g);
      // Highest version first ("/usr/lib/postgresql/16" before ".../15").
      std::sort(hits.begin(), hits.end(), [](const std::string& a, const std::string& b) {
        // A longer path goes first, so ".../16/bin" precedes ".../9/bin", which plain string order
        // would reverse.
        return a.size() != b.size() ? a.size() > b.size() : a > b;
      });
      for (const auto& h : hits)
        if (auto found = FindProgram(h); !found.empty()) return found;
      continue;
    }
    if (auto found = FindProgram(c); !found.empty()) return found;
  }
  return "";
}

PeerServer::PeerServer(std::vector<std::string> program_candidates) : candidates_(std::move(program_candidates)) {}

PeerServer::~PeerServer() { Stop(); }

util::Status PeerServer::Start() {
  program_ = FindPeerProgram(candidates_);
  if (program_.empty()) {
    std::string names;
    for (const auto& c : candidates_) names += (names.empty() ? "" : ", ") + c;
    return util::Fail(util::Errorf("%w: %s", ErrPeerMissing, names));
  }
  std::string last_failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Another process may take the port before the child binds it, so a child that ends early is
    // retried with a new one, up to three attempts.
    port_ = FreePort();
    if (auto st = Prepare(); !st) return util::Fail(util::Error::Wrap(st.error(), "preparing " + program_));
    ChildProcess::Options opts;
    opts.args.push_back(program_);
    for (auto& a : Arguments()) opts.args.push_back(std::move(a));
    opts.env = Environment();
    opts.cwd = dir_.path();
    opts.log_dir = dir_.path() / ("logs-" + std::to_string(attempt));
    try {
      process_ = std::make_unique<ChildProcess>(std::move(opts));
    } catch (const std::exception& e) {
      return util::Fail(e.what());
    }
    auto text = ReadyText();
    // Without a ready text, readiness is judged by the port instead.
    bool ready = text ? process_->WaitForOutput(*text, StartTimeout()) : process_->WaitForPort(port_, StartTimeout());
    if (ready) {
      if (auto st = AfterStart(); !st) return util::Fail(util::Error::Wrap(st.error(), "setting up " + program_));
      return util::Ok();
    }
    bool ended = !process_->Running();
    // Taken before the reset below, which destroys the process it describes.
    last_failure = process_->Describe();
    process_.reset();
    if (!ended) break;  // a time-out: another port will not help
  }
  return util::Fail("peer server did not become ready: " + last_failure);
}

void PeerServer::Stop() { process_.reset(); }

util::Status PeerServer::RunTool(std::vector<std::string> args, std::vector<std::string> env) {
  if (args.empty()) return util::Fail("RunTool: no program given");
  // A name with a slash is used as given. Otherwise program_ is needed, so Start must have found
  // the server first; Prepare and AfterStart both run late enough.
  if (args[0].find('/') == std::string::npos) {
    // Beside the server's own binary first (initdb next to postgres).
    auto beside = std::filesystem::path(program_).parent_path() / args[0];
    std::string found = FindPeerProgram({beside.string(), args[0]});
    if (found.empty()) return util::Fail(util::Errorf("%w: %s", ErrPeerMissing, args[0]));
    args[0] = found;
  }
  ChildProcess::Options opts{.args = std::move(args), .env = std::move(env), .cwd = dir_.path()};
  try {
    ChildProcess tool(std::move(opts));
    int status = tool.Wait();
    if (status != 0) return util::Fail(tool.Describe());
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
  return util::Ok();
}

}  // namespace tavrin::testing
