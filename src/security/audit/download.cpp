#include "security/audit/download.h"

#include "lib/archive/zip.h"
#include "lib/fileapi/fileapi.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"

namespace tavrin::security::audit {

namespace {

// The time written in an audit file's name: rotated files carry the moment
// of their rotation, files of the older naming their day. nullopt when the
// name carries none (or it does not parse, which is logged).
bool DigitsAt(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The text after `prefix` somewhere in the name that fits `shape` ('9' a
// digit, anything else itself) and is followed by ".json".
std::optional<std::string> Find(std::string_view name, std::string_view prefix, std::string_view shape) {
  for (size_t at = name.find(prefix); at != std::string_view::npos; at = name.find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    if (start + shape.size() + 5 > name.size()) break;
    bool fits = true;
    for (size_t i = 0; i < shape.size() && fits; ++i)
      fits = shape[i] == '9' ? DigitsAt(name, start + i, 1) : name[start + i] == shape[i];
    if (fits && name.substr(start + shape.size(), 5) == ".json") return std::string(name.substr(start, shape.size()));
  }
  return std::nullopt;
}

// The time written in an audit file's name: files of the older naming carry
// their day, rotated files the moment of their rotation. nullopt when the
// name carries none (or it does not parse, which is logged).
std::optional<util::TimePoint> NameTime(const std::string& name) {
  if (auto text = Find(name, "audit_log_", "99999999")) {
    int y = std::stoi(text->substr(0, 4)), mo = std::stoi(text->substr(4, 2)), d = std::stoi(text->substr(6, 2));
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                    std::chrono::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) {
      logctl::Errorf("failed to parse old time %s: %v", *text, util::Errorf("parsing time %q: out of range", *text));
      return std::nullopt;
    }
    return util::TimePoint(std::chrono::sys_days(ymd));
  }
  if (auto text = Find(name, "audit_log-", "9999-99-99T99-99-99.999")) {
    auto t = ParseRotatedTime(*text);
    if (!t) {
      logctl::Errorf("failed to parse new time %s: %v", *text, t.error());
      return std::nullopt;
    }
    return *t;
  }
  return std::nullopt;
}

util::Status AddFile(archive::ZipWriter& zw, const std::string& dir, const std::string& name) {
  auto& filer = *fileapi::Default();
  auto f = filer.Open(dir + "/" + name);
  if (!f) return util::Fail(f.error());
  auto st = (*f)->Stat();
  if (!st) {
    (void)(*f)->Close();
    return util::Fail(st.error());
  }
  archive::ZipEntryInfo info{.mtime = st->ModTime(), .perm = st->Mode() & 07777, .size = st->Size()};
  auto entry = zw.Create("audit/" + name, info);
  if (!entry) {
    (void)(*f)->Close();
    return util::Fail(entry.error());
  }
  char buf[65536];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      (void)(*f)->Close();
      return util::Fail(n.error());
    }
    if (*n == 0) break;
    if (auto w = (*entry)->Write(std::string_view(buf, *n)); !w) {
      (void)(*f)->Close();
      return util::Fail(w.error());
    }
  }
  return (*f)->Close();
}

}  // namespace

util::Status Endpoints::CollectAuditLogs(fileapi::Writer& out, util::TimePoint from) const {
  archive::ZipWriter zw(out);
  auto collect = [&]() -> util::Status {
    auto logger = Log();
    if (logger && logger->WritesFile())
      if (auto st = logger->Rotate(); !st)
        return util::Fail(util::Errorf("failed to rotate logs prior to download: %v", st.error()));
    const util::TimePoint to = logger ? logger->clock().Now() : util::Clock::now();
    std::vector<std::string> names;
    auto listed = fileapi::Default()->ReadDir(config_.DirectoryPath);
    if (!listed) {
      logctl::Errorf("%v", listed.error());
    } else {
      for (const auto& e : *listed)
        if (!e.IsDir() && e.Name.starts_with("audit_log") && e.Name.ends_with(".json")) names.push_back(e.Name);
    }
    for (const auto& name : names) {
      auto t = NameTime(name);
      if (!t || *t < from || *t > to) continue;
      if (auto st = AddFile(zw, config_.DirectoryPath, name); !st) return st;
    }
    return util::Ok();
  };
  util::Status st = collect();
  // A complete archive of what was added, also after a failure.
  util::Status closed = zw.Close();
  if (!st) return st;
  return closed;
}

util::Status Endpoints::GETAuditLogs(webctx::Context& c) const {
  if (RecordBuilder* b = RecordBuilderOf(c))
    b->ActionType(ActionType::AuditView).ActionDescriptionf("Audit download was requested.");
  auto logger = Log();
  const util::TimePoint from = (logger ? logger->clock().Now() : util::Clock::now()) - kAuditDownloadWindow;
  auto& filer = *fileapi::Default();
  auto tmp = filer.CreateTemp("", "audit_*.zip");
  if (!tmp) {
    logctl::Errorf("creating the audit archive: %v", tmp.error());
    return httputil::BadRequest(c, kAuditDownloadFailed);
  }
  const std::string path = (*tmp)->Name();
  struct Remove {
    fileapi::Filer& filer;
    std::string path;
    ~Remove() { (void)filer.Remove(path); }
  } remove{filer, path};

  if (auto st = CollectAuditLogs(**tmp, from); !st) {
    logctl::Errorf("collecting the audit archive: %v", st.error());
    (void)(*tmp)->Close();
    return httputil::BadRequest(c, kAuditDownloadFailed);
  }
  // Streamed from the start of the file; a failure after the headers went
  // out can only cut the reply short.
  c.ResponseHeaders().Set("Content-Type", "application/zip");
  char buf[65536];
  for (int64_t off = 0;;) {
    auto n = (*tmp)->ReadAt(buf, off);
    if (!n) {
      logctl::Errorf("reading the audit archive: %v", n.error());
      (void)(*tmp)->Close();
      return c.Committed() ? util::Status(util::Fail(n.error())) : httputil::BadRequest(c, kAuditDownloadFailed);
    }
    if (off == 0)
      if (auto st = c.WriteHeader(200); !st) return st;
    if (*n > 0)
      if (auto st = c.Write(std::string_view(buf, *n)); !st) return st;
    off += static_cast<int64_t>(*n);
    if (*n < sizeof(buf)) break;
  }
  return (*tmp)->Close();
}

}  // namespace tavrin::security::audit
