/*
 * Prompts for secrets on standard input and manages a file of environment variables, one
 * NAME=value per line. The methods that list, set, delete or compare variables first load the
 * whole file into a map through readEnvFile. Setting and deleting then change that map and hand it
 * to writeEnvFile, which replaces the file in one step. ValidEnvName and MatchEnvLine decide which
 * lines count, for reading as well as for setting. Failures reach the caller as a message plus a
 * diagnostic.
 */
#include "cmdline/cmdline.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/hostinfo/hostinfo.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::cmdline {

namespace fs = std::filesystem;

// `forbidden` matters only when `message` is empty: it picks which fallback text is used. A
// message that is given passes through unchanged.
Result errorResult(std::string message, std::string diagnostic, bool forbidden) {
  if (message.empty()) message = forbidden ? "unable to update user" : "internal error encountered";
  return Result::Fail(Error{std::move(message), std::move(diagnostic)});
}

// The prefix alone is not a name: "TAVRIN_" leaves an empty rest and fails, while "TAVRIN_1"
// passes. The offsets 7 and 8 are the prefix lengths, so they must change together with the
// prefixes.
bool ValidEnvName(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("TAVRIN_")) {
    rest = name.substr(7);
  } else if (name.starts_with("VANTREL_")) {
    rest = name.substr(8);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char c : rest)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Splits at the first '=', so "TAVRIN_A=b=c" gives the value "b=c". Nothing is trimmed: "TAVRIN_A
// =x" fails because of the blank in the name. An empty value is no match, so a map built from
// these pairs never holds one.
std::optional<std::pair<std::string, std::string>> MatchEnvLine(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto name = line.substr(0, eq);
  auto value = line.substr(eq + 1);
  if (!ValidEnvName(name) || value.empty()) return std::nullopt;
  return std::pair{std::string(name), std::string(value)};
}

namespace {

std::string Trim(std::string s) {
  const char* blanks = "\r\n\t ";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// The prompt has no newline of its own, so without the flush it could stay in the stdio buffer
// while the read already waits.
void PrintPrompt(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
}

// Prints the prompt and reads one line from standard input, without echo on
// a terminal. Echo goes off before the prompt shows: an answer typed (or
// sent) the moment the prompt appears must not be echoed.
util::Result<std::string> ReadSecretLine(const std::string& prompt) {
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    struct termios saved {};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return util::Fail(util::ErrnoError("tcgetattr"));
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return util::Fail(util::ErrnoError("tcsetattr"));
    PrintPrompt(prompt);
    // Reading one byte at a time takes nothing past the newline, so a following prompt still finds
    // its own line in the input.
    char c;
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') line.push_back(c);
    // Saved at once, since restoring the terminal and printing may overwrite errno before the read
    // error is reported.
    const int err = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's Enter was not echoed, so the cursor is still on the prompt's line.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (n < 0) return util::Fail(util::Sprintf("read: %v", std::strerror(err)));
    // End of input counts as an error only if nothing was typed; a last line without a newline is
    // still accepted.
    if (n == 0 && line.empty()) return util::Fail("EOF");
    return line;
  }
  // Not a terminal: exactly one word on one line.
  PrintPrompt(prompt);
  char c;
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') line.push_back(c);
  if (n < 0) return util::Fail(util::Sprintf("read: %v", std::strerror(errno)));
  if (n == 0 && line.empty()) return util::Fail("EOF");
  // Trimming also drops the '\r' of a CRLF line. Inner blanks are refused here: "a b" fails,
  // though the terminal branch would return it whole.
  std::string word = Trim(line);
  if (word.empty()) return util::Fail("unexpected newline");
  if (word.find_first_of(" \t") != std::string::npos) return util::Fail("expected newline");
  return word;
}

}  // namespace

// Holds either the trimmed answer or a failed Result ready to be returned. Blanks around the
// answer are dropped, and an answer of blanks only counts as empty.
std::variant<std::string, Result> readCli(const std::string& prompt) {
  auto line = ReadSecretLine(prompt);
  if (!line) return errorResult("failed to read password from stdin", line.error().Message());
  std::string answer = Trim(*line);
  if (answer.empty()) return errorResult("empty password provided", "provide a non-null password");
  return answer;
}

std::variant<std::string, Result> Config::Prompt(const std::string& prompt) {
  // The default reader is installed only if none was set, so a caller can put its own in place
  // before the first prompt.
  if (!_readCli) _readCli = [](Config&, const std::string& p) { return readCli(p); };
  return _readCli(*this, prompt);
}

Result Config::BuildInfo() { return Result::WithValues(hostinfo::BuildInfo()); }

util::Result<std::map<std::string, std::string>> Config::readEnvFile() const {
  std::map<std::string, std::string> vars;
  auto f = fileapi::Default()->Open(EnvPath);
  if (!f) {
    // A file that does not exist reads as no variables, which lets SetEnv create the first one.
    // Other open errors are still reported.
    if (const auto* pe = f.error().As<fileapi::PathError>(); pe != nullptr && pe->Errno == ENOENT) return vars;
    return util::Fail(f.error());
  }
  auto text = fileapi::ReadAll(**f);
  (void)(*f)->Close();
  if (!text) return util::Fail(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // On a last line without a newline `nl` is npos, and substr then takes all that remains.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // One overlong line fails the whole read, even if it is a comment, as the length is tested
    // first.
    if (line.size() > kMaxEnvLine) return util::Fail("bufio.Scanner: token too long");
    if (line.starts_with("#")) continue;
    if (auto m = MatchEnvLine(line)) {
      // If a name occurs twice, the later line wins.
      vars[m->first] = m->second;
    } else {
      logctl::Debugf("Ignoring invalid line: %v", std::string(line));
    }
  }
  return vars;
}

// Writes a complete new file beside the old one and renames it over, so a reader sees either the
// old content or the new. Only the header and the map are written: other comments and ignored
// lines do not survive.
util::Status Config::writeEnvFile(const std::map<std::string, std::string>& vars) const {
  const fs::path path(EnvPath);
  if (auto st = fileapi::Default()->MkdirAll(path.parent_path().string(), 0777); !st) return st;
  const std::string tmp = EnvPath + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::Fail(util::Sprintf("open %v: %v", tmp, std::strerror(errno)));
  // Formatted: GCC 12 warns falsely about the copy that concatenation
  // inlines (-Warray-bounds).
  std::string text = util::Sprintf("%s\n", kEnvFileHeader);
  for (const auto& [name, value] : vars) text += util::Sprintf("%v=%v\n", name, value);
  auto fail = [&](std::string_view op) {
    // errno is taken before close, which could change it.
    const int err = errno;
    ::close(fd);
    return util::Fail(util::Sprintf("%v %v: %v", op, tmp, std::strerror(err)));
  };
  // write may accept only part of the text, so the loop goes on from `off`; an interrupted call is
  // repeated.
  for (size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  if (::rename(tmp.c_str(), EnvPath.c_str()) != 0) return fail("rename");
  if (::close(fd) != 0) return util::Fail(util::Sprintf("close %v: %v", tmp, std::strerror(errno)));
  return util::Ok();
}

Result Config::SetEnv(const std::string& name, const std::string& value) {
  auto vars = readEnvFile();
  if (!vars) return errorResult(util::Sprintf("Unexpected error reading %v", EnvPath), vars.error().Message());
  if (!ValidEnvName(name))
    return errorResult("Name must have VANTREL_ or TAVRIN_ prefix and be a correctly formed environment variable name",
                       "bad name");
  // Must come before the checks below, since front() and back() are undefined on an empty string.
  if (value.empty()) return errorResult("Value cannot be empty", "bad value");
  // The service manager reads the file line by line: a line break or NUL
  // in a value would add lines (other variables) of the caller's choosing,
  // and a trailing backslash would join the next line to this one. It also
  // drops every other backslash, reads a value that begins with a quote as
  // quoted, and trims blanks at both ends: such a value would reach the
  // restarted server changed, so it is refused.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || value.back() == '\\')
    return errorResult("Value cannot contain a line break, a NUL or a trailing backslash", "bad value");
  if (value.find('\\') != std::string::npos || value.front() == '"' || value.front() == '\'' || value.front() == ' ' ||
      value.front() == '\t' || value.back() == ' ' || value.back() == '\t')
    return errorResult(
        "Value cannot contain a backslash, begin with a quote, or begin or end with a blank: the service manager "
        "would read it changed",
        "bad value");
  (*vars)[name] = value;
  if (auto st = writeEnvFile(*vars); !st)
    return errorResult(util::Sprintf("Unexpected error writing %v", EnvPath), st.error().Message());
  return Result::Ok();
}

// The name needs no check of its own: the map holds valid names only, so a malformed one ends as
// "not set".
Result Config::DeleteEnv(const std::string& name) {
  auto vars = readEnvFile();
  if (!vars) return errorResult(util::Sprintf("Unexpected error reading %v", EnvPath), vars.error().Message());
  // Nothing to delete is a failure: a mistyped name must not read as done.
  if (vars->erase(name) == 0) return errorResult(util::Sprintf("%v is not set in %v", name, EnvPath), "not set");
  if (auto st = writeEnvFile(*vars); !st)
    return errorResult(util::Sprintf("Unexpected error writing %v", EnvPath), st.error().Message());
  return Result::Ok();
}

// For "/data" this gives "/data/env/vantrel-tavrind".
std::string EnvFilePath(const std::string& data_path) {
  return (fs::path(data_path) / "env" / "vantrel-tavrind").string();
}

// Returns, in name order, the variables whose value in the file differs from what `lookup` gives.
// As file values are never empty, a lookup that answers "" for an unset name gets it listed. Names
// missing from the file are not compared.
util::Result<std::vector<std::string>> EnvNotApplied(const std::string& path,
                                                     const std::function<std::string(const std::string&)>& lookup) {
  Config file;
  file.EnvPath = path;
  auto vars = file.readEnvFile();
  if (!vars) return util::Fail(vars.error());
  std::vector<std::string> out;
  for (const auto& [name, value] : *vars)
    if (lookup(name) != value) out.push_back(name);
  return out;
}

Result Config::ListEnv() {
  auto vars = readEnvFile();
  if (!vars) return errorResult(util::Sprintf("Unexpected error reading %v", EnvPath), vars.error().Message());
  auto kvp = vxjson::JSONObject::New();
  for (const auto& [name, value] : *vars) kvp.Set(name, vxjson::JSONValue(value));
  return Result::WithValues(std::move(kvp));
}

}  // namespace tavrin::cmdline
