#include "updater/suricata/parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::updater::suricata {

using lexing::Token;
using lexing::TokenType;

namespace {

util::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return util::Error(util::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

class DiskFile : public RuleFile {
 public:
  DiskFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DiskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  util::Result<std::string> Stat() override {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return util::Fail(ErrnoError("stat", path_, fd_ < 0 ? EBADF : errno));
    return BaseName(path_);
  }
  util::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return util::Fail(ErrnoError("read", path_, errno));
    }
  }
  util::Status Close() override {
    if (fd_ < 0) return util::Fail(ErrnoError("close", path_, EBADF));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return util::Fail(ErrnoError("close", path_, errno));
    return util::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

class TextFile : public RuleFile {
 public:
  TextFile(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)), reader_(text_) {}
  util::Result<std::string> Stat() override { return name_; }
  util::Result<size_t> Read(char* buf, size_t n) override { return reader_.Read(buf, n); }
  util::Status Close() override { return util::Ok(); }

 private:
  std::string name_;
  std::string text_;
  StringReader reader_;
};

// Turns the token stream of one input into validated rules.
class RuleBuilder : public lexing::TokenSink {
 public:
  RuleBuilder(std::string filename, Rules& rules) : filename_(std::move(filename)), rules_(rules) {}

  bool Take(const Token& t) override {
    switch (t.typ) {
      case TokenType::RuleStart:
      case TokenType::DisabledRule:
        Finish();
        cur_ = std::make_shared<Rule>();
        cur_->Disabled = t.typ == TokenType::DisabledRule;
        cur_->Filename = filename_;
        opts_.clear();
        lex_error_ = false;
        start_line_ = t.line;
        break;
      case TokenType::Action: Set(&Rule::Action, t.val); break;
      case TokenType::Protocol: Set(&Rule::Protocol, t.val); break;
      case TokenType::SrcAddr: Set(&Rule::SrcAddr, t.val); break;
      case TokenType::SrcPort: Set(&Rule::SrcPort, t.val); break;
      case TokenType::Direction: Set(&Rule::Direction, t.val); break;
      case TokenType::DestAddr: Set(&Rule::DestAddr, t.val); break;
      case TokenType::DestPort: Set(&Rule::DestPort, t.val); break;
      case TokenType::OptionKey:
        FlushPending();
        pending_ = true;
        pending_key_.assign(t.val);
        break;
      case TokenType::OptionValue:
        if (cur_) {
          auto& o = opts_.emplace_back();
          if (pending_) o.Key.swap(pending_key_);
          o.Value.assign(t.val);
        } else {
          errors_.push_back(util::Errorf("parsing options without rule header on line %d: %v", t.line, t.val));
        }
        pending_ = false;
        break;
      case TokenType::Error:
        errors_.push_back(util::Errorf("lexing rule on line %d: %v", t.line, t.val));
        lex_error_ = true;
        break;
      case TokenType::EOF_: Finish(); return false;
    }
    return true;
  }

  std::vector<util::Error> TakeErrors() { return std::move(errors_); }

 private:
  void Set(std::string Rule::*field, std::string_view v) {
    if (cur_) ((*cur_).*field).assign(v);
  }
  void FlushPending() {
    if (pending_ && cur_) opts_.emplace_back().Key.swap(pending_key_);
    pending_ = false;
  }
  void Finish() {
    if (!cur_) return;
    FlushPending();
    // The rule's list is allocated once, at its final size.
    cur_->Options.assign(std::make_move_iterator(opts_.begin()), std::make_move_iterator(opts_.end()));
    opts_.clear();
    if (!lex_error_) {
      if (auto st = cur_->Validate(); !st) {
        errors_.push_back(
            util::Errorf("parsing rule on line %d: %w", start_line_, util::Errorf("validating rule: %w", st.error())));
      } else {
        rules_.List.push_back(std::move(cur_));
      }
    }
    cur_.reset();
  }

  std::string filename_;
  Rules& rules_;
  std::shared_ptr<Rule> cur_;
  Options opts_;  // the current rule's options while it is read
  bool pending_ = false;
  std::string pending_key_;
  bool lex_error_ = false;
  unsigned start_line_ = 0;
  std::vector<util::Error> errors_;
};

class OptionsBuilder : public lexing::TokenSink {
 public:
  bool Take(const Token& t) override {
    switch (t.typ) {
      case TokenType::OptionKey:
        Flush();
        pending_ = true;
        key_.assign(t.val);
        break;
      case TokenType::OptionValue:
        opts.push_back(Option{pending_ ? std::move(key_) : std::string(), std::string(t.val)});
        pending_ = false;
        break;
      case TokenType::EOF_: Flush(); return false;
      case TokenType::Error: error = util::Errorf("lexing options: %v", t.val); return false;  // stops the lexer
      default: break;
    }
    return true;
  }
  Options opts;
  std::optional<util::Error> error;

 private:
  void Flush() {
    if (pending_) opts.push_back(Option{std::move(key_), std::string()});
    pending_ = false;
  }
  bool pending_ = false;
  std::string key_;
};

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

util::Result<std::unique_ptr<RuleFile>> OpenRuleFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(ErrnoError("open", path.string(), errno));
  // A directory opens, but reading it fails only later, as if it were a bad
  // line: refuse it here like any other path that is not a rule file.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return util::Fail(ErrnoError("open", path.string(), EISDIR));
  }
  return std::unique_ptr<RuleFile>(std::make_unique<DiskFile>(fd, path.string()));
}

std::unique_ptr<RuleFile> RuleText(std::string name, std::string text) {
  return std::make_unique<TextFile>(std::move(name), std::move(text));
}

std::vector<util::Error> ParseInput(std::string_view name, ByteReader& reader, Rules& rules) {
  RuleBuilder b(BaseName(name), rules);
  lexing::Lex(reader, b);
  return b.TakeErrors();
}

util::Error MultiError(std::vector<util::Error> errors) {
  std::string text;
  if (errors.size() == 1) {
    text = "1 error occurred:\n\t* " + errors[0].Message() + "\n\n";
  } else {
    text = std::to_string(errors.size()) + " errors occurred:\n";
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) text += '\n';
      text += "\t* " + errors[i].Message();
    }
    text += "\n\n";
  }
  return util::Error::WithCauses(std::move(text), std::move(errors));
}

ParseResult Parse(std::vector<std::unique_ptr<RuleFile>> files) {
  ParseResult res;
  if (files.empty()) {
    res.error = util::Error("parsing input: nothing to parse");
    return res;
  }
  Rules rules;
  std::vector<util::Error> all;
  for (auto& f : files) {
    std::string name = f->Stat().value_or("");
    // parseFile: the file information, the lexer run, the close.
    std::vector<util::Error> line_errors;
    std::optional<util::Error> ferr;
    auto info = f->Stat();
    if (!info) {
      ferr = util::Errorf("file info: %w", info.error());
    } else {
      line_errors = ParseInput(*info, *f, rules);
    }
    if (auto st = f->Close(); !st) {
      ferr = ferr ? util::Errorf("%w; closing file: %v", *ferr, st.error()) : st.error();
    }
    if (!line_errors.empty()) {
      for (auto& e : line_errors) all.push_back(name.empty() ? e : util::Errorf("file %q: %w", name, e));
      continue;
    }
    if (ferr) {
      res.error = name.empty() ? *ferr : util::Errorf("file %q: %w", name, *ferr);
      return res;
    }
  }
  res.rules = std::move(rules);
  if (!all.empty()) res.error = MultiError(std::move(all));
  return res;
}

util::Result<Options> ParseOptions(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  if (t.empty()) return util::Fail("empty input");
  if (t.front() != '(') return util::Fail(util::Sprintf("expected open options prefix %q", "("));
  if (t.back() != ')') return util::Fail(util::Sprintf("expected close options suffix %q", ")"));
  StringReader reader(t);
  OptionsBuilder b;
  lexing::Lex(reader, b);
  if (b.error) return std::unexpected(*b.error);
  return std::move(b.opts);
}

}  // namespace tavrin::updater::suricata
