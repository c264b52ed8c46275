#include "updater/job.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "lib/archive/libarchive_error.h"
#include "lib/fileapi/hash.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "updater/storage/filesystem/cache.h"
#include "updater/suricata/parser.h"

namespace tavrin::updater {

namespace lg = ::tavrin::updater::logger;
namespace fs = std::filesystem;

namespace {}  // namespace

// ---- the rule file stream ----

RuleFileStream::~RuleFileStream() {
  // A consumer that forgot to close still leaves no file behind.
  (void)Close();
}

util::Result<size_t> RuleFileStream::Read(std::span<char> buf) {
  if (closed_.load()) return util::Fail("read of closed rule file");
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return util::Fail(util::ErrnoError("reading " + path_.string()));
  }
}

util::Status RuleFileStream::Close() {
  if (closed_.exchange(true)) return util::Ok();
  if (::close(fd_) != 0) return util::Fail(util::Errorf("closing temp file: %w", util::ErrnoError("close")));
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return util::Fail(util::Errorf("removing temp file: %w", util::ErrnoError("remove " + path_.string())));
  return util::Ok();
}

namespace detail {

util::Result<fs::path> MakeTempDir(const fs::path& parent, std::string_view prefix) {
  for (int i = 0; i < 100; ++i) {
    auto r = util::RandHex(8);
    if (!r) return util::Fail(r.error());
    fs::path p = parent / (std::string(prefix) + *r);
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return util::Fail(util::ErrnoError("mkdir " + p.string()));
  }
  return util::Fail("mkdir: no free name in " + parent.string());
}

std::string SourceFileName(const std::optional<suricata::URL>& url) {
  if (!url) return std::string(kFallbackSourceName);
  // The view refers to the text: it must outlive the parse.
  const std::string text = url->String();
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return std::string(kFallbackSourceName);
  std::string path = u->path();  // decoded
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos ||
      base.find('\\') != std::string::npos)
    return std::string(kFallbackSourceName);
  return base;
}

}  // namespace detail

namespace {

// Write a file: the stream's content (at most `limit` bytes when limit > 0)
// into a new or truncated file.
util::Status WriteFile(const fs::path& path, fileapi::Reader& in, int64_t limit, const lg::Logger& log) {
  if (path.empty()) return util::Fail("filename cannot be empty");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return util::Fail(util::Errorf("creating file %q: %w", path.string(), util::ErrnoError("open")));
  int64_t written = 0;
  char buf[64 * 1024];
  util::Status st = util::Ok();
  while (limit < 1 || written < limit) {
    size_t want = sizeof buf;
    if (limit > 0) want = static_cast<size_t>(std::min<int64_t>(want, limit - written));
    auto n = in.Read({buf, want});
    if (!n) {
      st = util::Fail(util::Errorf("writing file %q: %w", path.string(), n.error()));
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        st = util::Fail(util::Errorf("writing file %q: %w", path.string(), util::ErrnoError("write")));
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (!st) break;
    written += static_cast<int64_t>(*n);
  }
  if (st) log.Debug("wrote file", lg::String("filename", path.string()), lg::Int("size", written));
  if (::close(fd) != 0 && st)
    st = util::Fail(util::Errorf("closing file %q: %w", path.string(), util::ErrnoError("close")));
  return st;
}

// An archive member read through libarchive.
class ArchiveDataReader final : public fileapi::Reader {
 public:
  explicit ArchiveDataReader(struct archive* a) : a_(a) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return util::Fail(archive::LibarchiveError(a_));
    return static_cast<size_t>(n);
  }

 private:
  struct archive* a_;
};

struct BodySource {
  const Body* body;
  int64_t off = 0;
  char buf[64 * 1024];
};

la_ssize_t ReadFromBody(struct archive* a, void* user, const void** out) {
  auto* s = static_cast<BodySource*>(user);
  auto n = s->body->ReadAt(s->buf, s->off);
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  s->off += static_cast<int64_t>(*n);
  *out = s->buf;
  return static_cast<la_ssize_t>(*n);
}

// A rule file opened only when the parser reaches it, so that archives with
// many files never hold many descriptors.
class LazyRuleFile final : public fileapi::FsFile {
 public:
  explicit LazyRuleFile(fs::path p) : path_(std::move(p)) {}
  util::Result<fileapi::FileStat> Stat() override {
    if (auto s = Open(); !s) return util::Fail(s.error());
    return f_->Stat();
  }
  util::Result<size_t> Read(std::span<char> buf) override {
    if (auto s = Open(); !s) return util::Fail(s.error());
    return f_->Read(buf);
  }
  util::Status Close() override {
    if (!f_) return util::Ok();
    auto s = f_->Close();
    f_.reset();
    return s;
  }

 private:
  util::Status Open() {
    if (f_) return util::Ok();
    auto f = suricata::OpenRuleFile(path_);
    if (!f) return util::Fail(f.error());
    f_ = std::move(*f);
    return util::Ok();
  }
  fs::path path_;
  std::unique_ptr<fileapi::FsFile> f_;
};

}  // namespace

namespace detail {

util::Result<std::vector<fs::path>> ExtractTarGz(const Body& body, const fs::path& dir, std::string_view name,
                                                 const ArchiveLimits& limits, const lg::Logger& log) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto src = std::make_unique<BodySource>();
  src->body = &body;
  if (archive_read_open(a.get(), src.get(), nullptr, ReadFromBody, nullptr) != ARCHIVE_OK)
    return util::Fail(util::Errorf("gzip reader: %w", archive::LibarchiveError(a.get())));
  const fs::path root = dir.lexically_normal();
  const std::string prefix = (root / "").string();
  std::vector<fs::path> files;
  int64_t entries = 0, total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return util::Fail(util::Errorf("extracting tar %q: %w", name, archive::LibarchiveError(a.get())));
    if (++entries > limits.MaxEntries)
      return util::Fail(util::Errorf("extracting tar %q: %w", name,
                                     util::Error(util::Sprintf("more than %d entries", limits.MaxEntries))));
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname(e);
    std::string entry = raw ? raw : "";
    std::string last = entry.substr(entry.rfind('/') == std::string::npos ? 0 : entry.rfind('/') + 1);
    auto dot = last.rfind('.');
    if (dot == std::string::npos || last.substr(dot) != ".rules") {
      log.Debug("skipping non-rules file", lg::String("filename", entry));
      continue;
    }
    // Joined as text, so that an absolute member name stays below the folder.
    fs::path target = fs::path(root.string() + "/" + entry).lexically_normal();
    if (!target.string().starts_with(prefix)) return util::Fail(util::Sprintf("filepath is tainted: %q", entry));
    int64_t size = archive_entry_size(e);
    if (size < 0 || total + size > limits.MaxTotalBytes)
      return util::Fail(
          util::Errorf("extracting tar %q: %w", name,
                       util::Error(util::Sprintf("extracted files exceed %d bytes", limits.MaxTotalBytes))));
    total += size;
    fs::path folder = target.parent_path();
    if (auto s = storage::filesystem::MakeDirs(folder, 0755); !s)
      return util::Fail(util::Errorf("creating directory %q: %w", folder.string(), s.error()));
    log.Debug("creating file from tarball", lg::String("filename", entry));
    ArchiveDataReader r(a.get());
    if (auto s = WriteFile(target, r, size, log); !s) return util::Fail(util::Errorf("writing file: %w", s.error()));
    files.push_back(target);
  }
  return files;
}

void EnsureFlowbits(suricata::Rules& rules) {
  std::set<std::string, std::less<>> names;
  auto split = [](std::string_view v) -> std::optional<std::pair<std::string_view, std::string_view>> {
    auto comma = v.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    return std::pair{v.substr(0, comma), v.substr(comma + 1)};
  };
  for (const auto& r : rules.List) {
    if (r->Disabled) continue;
    for (suricata::Option o : r->Options())
      if (o.Key == "flowbits")
        if (auto p = split(o.Value); p && p->first == "isset") names.insert(std::string(p->second));
  }
  for (const auto& r : rules.List) {
    if (!r->Disabled) continue;
    for (suricata::Option o : r->Options()) {
      if (o.Key != "flowbits") continue;
      if (auto p = split(o.Value); p && p->first == "set" && names.contains(p->second)) {
        r->Disabled = false;
        break;
      }
    }
  }
}

}  // namespace detail

namespace {

// One job's scratch space: the job directory and whether it is ours to remove.
struct JobDir {
  fs::path path;
  bool owned = false;
};

util::Result<std::vector<fs::path>> SourceIntoFiles(const Context& ctx, const BuildEnv& env,
                                                    const suricata::Resource& res, const fs::path& sources_dir) {
  const std::string url = res.URL ? res.URL->String() : "";
  auto content = env.sources->Retrieve(ctx, res.URL, res.Headers);
  if (!content) return util::Fail(util::Errorf("%s: %w", url, content.error()));
  auto folder = detail::MakeTempDir(sources_dir, "src-");
  if (!folder)
    return util::Fail(util::Errorf(
        "%s: %w", url, util::Errorf("creating temp dir under %q: %w", sources_dir.string(), folder.error())));
  if (!content->archive) {
    fs::path file = *folder / detail::SourceFileName(res.URL);
    auto r = content->body->Reader();
    if (auto s = WriteFile(file, *r, 0, env.log); !s) return util::Fail(util::Errorf("%s: %w", url, s.error()));
    return std::vector<fs::path>{file};
  }
  auto files = detail::ExtractTarGz(*content->body, *folder, detail::SourceFileName(res.URL), env.limits, env.log);
  if (!files) return util::Fail(util::Errorf("%s: %w", url, files.error()));
  return files;
}

struct RemoveOnExit {
  fs::path dir;
  const lg::Logger& log;
  const char* message;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) log.Error(message, lg::String("error", ec.message()), lg::String("directory", dir.string()));
  }
};

suricata::Modifiers FetchModifiers(const Context& ctx, const BuildEnv& env, const storage::Policy& p,
                                   const fs::path& job_dir, ErrMap& errs) {
  suricata::Modifiers mods;
  fs::path dir = job_dir / "mods";
  if (::mkdir(dir.c_str(), 0700) != 0) {
    auto e = util::ErrnoError("mkdir " + dir.string());
    env.log.Error("creating job mods directory", lg::Err(e), lg::String("directory", dir.string()));
    errs[""].push_back(util::Errorf("making dir %q: %w", dir.string(), e));
    return mods;
  }
  RemoveOnExit cleanup{dir, env.log, "removing job mods directory"};
  for (const auto& res : p.Modifiers) {
    const std::string url = res.URL ? res.URL->String() : "";
    env.log.Debug("processing modifiers", lg::Int("policy", p.ID), lg::String("type", suricata::String(res.Type)),
                  lg::String("url", detail::RedactURL(url)));
    auto content = env.sources->Retrieve(ctx, res.URL, res.Headers);
    if (!content) {
      errs[res.ID].push_back(util::Errorf("%s: %w", url, content.error()));
      continue;
    }
    std::string text = "<nil>";
    if (content->body) {
      auto all = content->body->ReadAll();
      if (!all) {
        errs[res.ID].push_back(util::Errorf("%s: %w", url, all.error()));
        continue;
      }
      text = std::move(*all);
    }
    auto parsed = suricata::ParseModifiers(text);
    if (!parsed) {
      errs[res.ID].push_back(util::Errorf("parsing modifiers for %s: %w", url, parsed.error()));
      continue;
    }
    env.log.Debug("processed modifiers", lg::Int("policy", p.ID), lg::String("url", detail::RedactURL(url)),
                  lg::Int("count", static_cast<int64_t>(parsed->size())));
    for (auto& m : *parsed) mods.push_back(std::move(m));
  }
  return mods;
}

std::optional<suricata::Rules> FetchSources(const Context& ctx, const BuildEnv& env, const storage::Policy& p,
                                            const fs::path& job_dir, ErrMap& errs) {
  fs::path dir = job_dir / "sources";
  if (::mkdir(dir.c_str(), 0700) != 0) {
    auto e = util::ErrnoError("mkdir " + dir.string());
    env.log.Error("creating job sources directory", lg::Err(e), lg::String("directory", dir.string()));
    errs[""].push_back(util::Errorf("making dir %q: %w", dir.string(), e));
    return std::nullopt;
  }
  RemoveOnExit cleanup{dir, env.log, "removing job sources directory"};

  // One task per source; results arrive in the order the tasks finish.
  struct Result {
    std::string id;
    util::Result<std::vector<fs::path>> files;
  };
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Result> results;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(p.Sources.size());
    for (const auto& res : p.Sources) {
      tasks.emplace_back([&, res] {
        env.log.Debug("processing Suricata source", lg::Int("policy", p.ID),
                      lg::String("url", detail::RedactURL(res.URL ? res.URL->String() : "")));
        const std::string url = res.URL ? res.URL->String() : "";
        util::Result<std::vector<fs::path>> files = util::Fail("no result");
        // A library that throws on a downloaded file fails this source, not
        // the server.
        try {
          files = SourceIntoFiles(ctx, env, res, dir);
        } catch (const std::exception& e) {
          env.log.Error("processing Suricata source", lg::Int("policy", p.ID),
                        lg::String("url", detail::RedactURL(url)), lg::String("error", e.what()));
          files = util::Fail(util::Errorf("%s: %s", url, e.what()));
        } catch (...) {
          env.log.Error("processing Suricata source", lg::Int("policy", p.ID),
                        lg::String("url", detail::RedactURL(url)), lg::String("error", "unknown exception"));
          files = util::Fail(util::Errorf("%s: unknown exception", url));
        }
        std::lock_guard g(mu);
        results.push_back({res.ID, std::move(files)});
        cv.notify_all();
      });
    }
    std::vector<fs::path> all;
    size_t got = 0;
    bool failed = false;
    while (got < p.Sources.size()) {
      std::unique_lock l(mu);
      if (!cv.wait(l, ctx.Token(), [&] { return !results.empty(); })) break;
      Result r = std::move(results.front());
      results.pop_front();
      l.unlock();
      ++got;
      if (r.files) {
        all.insert(all.end(), r.files->begin(), r.files->end());
      } else {
        errs[r.id].push_back(r.files.error());
        failed = true;
      }
    }
    // The tasks stop soon after the build's context ends; they write into
    // the sources folder, so they are waited for before it is removed.
    for (auto& t : tasks) t.join();
    if (got < p.Sources.size()) {
      errs[""].push_back(ctx.Err().value_or(context::ErrCanceled));
      return std::nullopt;
    }
    if (failed) return std::nullopt;

    std::vector<std::unique_ptr<fileapi::FsFile>> files;
    files.reserve(all.size());
    for (auto& f : all) files.push_back(std::make_unique<LazyRuleFile>(f));
    auto parsed = suricata::Parse(std::move(files));
    if (parsed.error) env.log.Error("suricata parsing error occurred", lg::Err(*parsed.error));
    if (parsed.error && (!parsed.rules || parsed.rules->List.empty())) {
      errs[""].push_back(util::Errorf("parsing suricata rules: %w", *parsed.error));
      return std::nullopt;
    }
    if (!parsed.rules) return std::nullopt;
    suricata::Rules rules = std::move(*parsed.rules);
    if (p.DeleteDisabled) std::erase_if(rules.List, [](const suricata::RulePtr& r) { return r->Disabled; });
    env.log.Info("suricata rule count before removing duplicates",
                 lg::Int("count", static_cast<int64_t>(rules.List.size())));
    rules.RemoveDuplicates();
    env.log.Info("suricata rule count after removing duplicates",
                 lg::Int("count", static_cast<int64_t>(rules.List.size())));
    rules.CategorizeRules();
    return rules;
  }
}

std::string ActionText(suricata::ActionType t) { return suricata::String(t); }

void ApplyModifiers(const BuildEnv& env, suricata::Modifiers& mods, suricata::Rules& rules) {
  env.log.Debug("applying Rule Modifiers");
  int i = 0;
  for (auto& m : mods) {
    ++i;
    if (env.log.Enabled(lg::Level::Debug)) {
      env.log.Debug(util::Sprintf("applying rule %03d", i), lg::String("action", ActionText(m.ActionType)),
                    lg::String("matchType", m.Match ? suricata::String(m.Match->Type) : ""),
                    lg::String("matchKey", m.Match ? m.Match->Key : ""),
                    lg::String("matchValue", m.Match ? m.Match->Value : ""),
                    lg::String("changeType", m.Change ? suricata::String(m.Change->Type) : ""),
                    lg::String("changeKey", m.Change ? m.Change->Key : ""),
                    lg::String("changeValue", m.Change ? m.Change->Value : ""));
    }
    m.Apply(rules);
  }
}

void WriteOutput(const BuildEnv& env, const storage::Policy& p, const suricata::Rules& rules, Output& out) {
  fs::path dir = env.output_dir / util::Sprintf("%03d", p.ID);
  if (auto s = storage::filesystem::MakeDirs(dir, 0750); !s) {
    env.log.Error("creating output directory", lg::Err(s.error()));
    dir = storage::filesystem::TempDirectory();
    env.log.Warn("using output directory", lg::String("directory", dir.string()));
  }
  int fd = -1;
  fs::path path;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    uint64_t n = 0;
    if (auto s = util::SecureRandomBytes({reinterpret_cast<uint8_t*>(&n), sizeof n}); !s) {
      out.SuricataErrs.push_back(util::Errorf("creating temp file: %w", s.error()));
      return;
    }
    path = dir / ("suricata-" + std::to_string(n % 10000000000ULL) + ".rules");
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    out.SuricataErrs.push_back(util::Errorf("creating temp file: %w", util::ErrnoError("open " + path.string())));
    return;
  }
  std::string text = rules.BytesBuffer();
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      auto e = util::Errorf("writing rules to file %q: %w", path.string(), util::ErrnoError("write"));
      if (::close(fd) != 0) e = util::Errorf("%w; closing file: %v", e, util::ErrnoError("close"));
      out.SuricataErrs.push_back(e);
      return;
    }
    off += static_cast<size_t>(w);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    auto e = util::Errorf("seeking to the origin of file %q: %w", path.string(), util::ErrnoError("lseek"));
    if (::close(fd) != 0) e = util::Errorf("%w; closing file: %v", e, util::ErrnoError("close"));
    out.SuricataErrs.push_back(e);
    return;
  }
  fileapi::StringReader r(std::move(text));
  out.SuricataSHA256 = fileapi::HexSHA256(&r).value_or("");
  out.Suricata = std::make_shared<RuleFileStream>(fd, path);
}

}  // namespace

Output Process(const Context& ctx, const BuildEnv& env, const storage::Policy& p) {
  JobDir job;
  if (auto d = detail::MakeTempDir(env.work_dir, "job-")) {
    job = {*d, true};
  } else {
    env.log.Error("creating temp job directory", lg::Err(d.error()));
    // Builds that fall back still get a folder of their own when they can.
    fs::path tmp = storage::filesystem::TempDirectory();
    if (auto t = detail::MakeTempDir(tmp, "job-")) {
      job = {*t, true};
    } else {
      job = {tmp, false};
    }
    env.log.Warn("using job directory", lg::String("directory", job.path.string()));
  }
  struct Cleanup {
    const JobDir& job;
    const lg::Logger& log;
    ~Cleanup() {
      if (!job.owned) return;
      std::error_code ec;
      fs::remove_all(job.path, ec);
      if (ec) {
        log.Error("removing temp job directory", lg::String("error", ec.message()),
                  lg::String("directory", job.path.string()));
      } else {
        log.Debug("removed temp job directory", lg::String("directory", job.path.string()));
      }
    }
  } cleanup{job, env.log};

  Output out;
  out.PolicyID = p.ID;
  auto mods = FetchModifiers(ctx, env, p, job.path, out.ModifierErrs);
  auto rules = FetchSources(ctx, env, p, job.path, out.SourceErrs);
  if (!rules || rules->List.empty()) return out;
  ApplyModifiers(env, mods, *rules);
  if (p.EnsureFlowbits) {
    env.log.Debug("ensure flowbits is active and may impact 'enabled' rule counts");
    detail::EnsureFlowbits(*rules);
  }
  out.Rules = rules->List;
  env.log.Debug("finished process suricata rules", lg::Int("count", static_cast<int64_t>(out.Rules.size())));
  if (env.log.Enabled(lg::Level::Debug)) {
    int64_t enabled = 0, disabled = 0;
    for (const auto& r : out.Rules) (r->Disabled ? disabled : enabled)++;
    env.log.Debug("suricata rule breakdown", lg::Int("enabledCount", enabled), lg::Int("disabledCount", disabled));
  }
  WriteOutput(env, p, *rules, out);
  env.log.Debug("finished creating output file", lg::String("sha256", out.SuricataSHA256));
  return out;
}

}  // namespace tavrin::updater
