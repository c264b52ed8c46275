/*
 * Turns a URL and its headers into a spooled body plus a flag that says whether it is a gzip
 * archive. Retrieve chooses between a local file, a plain download and the CrowdStrike flow, and
 * puts one common prefix on their errors. The flag comes from the first two bytes, not from a file
 * name or content type; the CrowdStrike flow sets it itself, as ZipToTarGz has just written the
 * archive. NewSourceManager applies its options in order and makes a missing client last, so that
 * the client sees the final transport settings.
 */
#include "updater/sourcemanager.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "lib/archive/libarchive_error.h"
#include "lib/fileapi/io.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "updater/storage/filesystem/cache.h"

namespace tavrin::updater {

namespace lg = ::tavrin::updater::logger;

// Each use starts again from the given logger, so a later option replaces the name and does not
// nest it. If no logger is given and New() fails, a default-constructed one is used.
SourceManagerOption LoggerSM(std::optional<logger::Logger> log) {
  return [log](SourceManager& sm) {
    logger::Logger base;
    if (log) {
      base = *log;
    } else if (auto made = logger::New()) {
      base = made->second;
    }
    sm.log_ = base.Named("source-manager");
  };
}

// A null client clears the field, and NewSourceManager then fills it with a default one.
SourceManagerOption Client(std::shared_ptr<HttpClient> client) {
  return [client](SourceManager& sm) { sm.client_ = client; };
}

SourceManagerOption Transport(TransportOptions options) {
  return [options](SourceManager& sm) { sm.transport_ = options; };
}

SourceManagerOption Limits(ArchiveLimits limits) {
  return [limits](SourceManager& sm) { sm.limits_ = limits; };
}

// The inner client is made here, before there is a manager, so a Transport option does not reach
// it. Pass a client built with the wanted bounds if the defaults do not fit.
util::Result<SourceManagerOption> DiskCacheClient(std::shared_ptr<HttpClient> client, std::filesystem::path dir,
                                                  bool compress, std::optional<logger::Logger> log) {
  if (!client) client = NewCurlClient();
  if (dir.empty()) dir = storage::filesystem::TempDirectory() / "cache";
  auto [cache, st] = storage::filesystem::NewCache(dir, compress, log);
  if (!st) return util::Fail(util::Errorf("creating disk cache: %w", st.error()));
  return Client(NewCachingClient(client, cache, log.value_or(logger::Nop())));
}

util::Result<std::shared_ptr<SourceManager>> NewSourceManager(std::vector<SourceManagerOption> options) {
  std::shared_ptr<SourceManager> sm(new SourceManager());
  // Defaults go first so that the caller's options override them.
  LoggerSM(std::nullopt)(*sm);
  Client(nullptr)(*sm);
  for (auto& o : options) o(*sm);
  // Made after all options ran, so Transport counts wherever it stands in the list.
  if (!sm->client_) sm->client_ = NewCurlClient(sm->transport_);
  return sm;
}

namespace {

// The first two bytes, or an error when there are fewer.
util::Result<std::string> Magic(const Body& b) {
  char m[2];
  auto n = b.ReadAt(m, 0);
  if (!n) return util::Fail(n.error());
  if (*n < 2) return util::Fail(*n == 0 ? fileapi::ErrEOF : fileapi::ErrUnexpectedEOF);
  return std::string(m, 2);
}

// Both constants must stay two bytes long, the length Magic returns, or they would never compare
// equal.
constexpr std::string_view kGzipMagic = "\x1f\x8b";
constexpr std::string_view kZipMagic = "PK";

// The values of a resource header, names compared without letter case.
std::vector<std::string> HeaderValues(const ResourceHeaders& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, vs] : h)
    if (util::EqualFold(k, name)) out.insert(out.end(), vs.begin(), vs.end());
  return out;
}
// A missing header and one with an empty first value both give "".
std::string HeaderGet(const ResourceHeaders& h, std::string_view name) {
  auto v = HeaderValues(h, name);
  return v.empty() ? "" : v.front();
}

// Credentials of the CrowdStrike flow; they never travel as headers.
bool CredentialHeader(std::string_view name) {
  return util::EqualFold(name, "clientID") || util::EqualFold(name, "clientSecret");
}

}  // namespace

util::Result<Content> SourceManager::Retrieve(const Context& ctx, const std::optional<suricata::URL>& url,
                                              const ResourceHeaders& headers) {
  // This error and the next are returned without the "retrieving resource" prefix that later
  // failures get.
  if (!url || url->Empty()) return util::Fail("nil request");
  if (auto e = ctx.Err()) return util::Fail(*e);
  const std::string text = url->String();
  auto parsed = boost::urls::parse_uri_reference(text);
  // A URL that does not parse leaves the scheme empty and ends in the unsupported-scheme error, so
  // parsed is used below only when it holds a value.
  std::string scheme = parsed ? util::ToLower(std::string(parsed->scheme())) : "";
  // A placeholder; each branch below overwrites it.
  util::Result<Content> got = util::Fail("");
  if (scheme == "file") {
    got = LocalFile(parsed->path());
  } else if (scheme == "http" || scheme == "https") {
    // The header's name matches in any case but its value must match exactly: "crwd" is fetched as
    // a plain download.
    if (HeaderGet(headers, SourceTypeHeader) == CrowdStrikeSourceType) {
      // The flow sends API credentials: never over plain HTTP.
      if (scheme != "https") {
        got = util::Fail(util::Sprintf("CrowdStrike source %q requires https", detail::RedactURL(text)));
      } else {
        std::string base = text;
        while (base.ends_with('/')) base.pop_back();
        got = CrowdStrike(ctx, base, headers);
      }
    } else {
      got = Download(ctx, text, headers);
    }
  } else {
    got = util::Fail(util::Sprintf("unsupported scheme %q", scheme));
  }
  if (!got) return util::Fail(util::Errorf("retrieving resource: %w", got.error()));
  return got;
}

util::Result<Content> SourceManager::LocalFile(const std::string& path) {
  log_.Debug("retrieving resource", lg::String("file", path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Errorf("reading file %q: %w", path, util::ErrnoError("open " + path)));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file tested is the file read. A directory can
  // be opened read-only and is refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::Fail(util::Errorf("reading file %q: %w", path, util::Error("not a regular file")));
  }
  Content c;
  // The body takes over the descriptor, which is why only the error paths above close it.
  c.body = Body::Adopt(fd, st.st_size);
  auto m = Magic(*c.body);
  c.archive = m && *m == kGzipMagic;
  return c;
}

util::Result<Content> SourceManager::Download(const Context& ctx, const std::string& url,
                                              const ResourceHeaders& headers) {
  HttpRequest req;
  req.url = url;
  for (const auto& [name, values] : headers) {
    if (CredentialHeader(name)) continue;
    for (const auto& v : values) {
      // Logs the name alone, because a value may be a key.
      log_.Debug("adding header", lg::String("header", name));
      // Added once per value, so a name with two values goes out as two header lines.
      req.headers.Add(name, v);
    }
  }
  const std::string shown = detail::RedactURL(url);
  log_.Debug("retrieving resource", lg::String("url", shown));
  auto resp = client_->Do(ctx, req);
  if (!resp) return util::Fail(util::Errorf("http client: %w", resp.error()));
  if (resp->headers.Get("X-From-Cache") == "1") log_.Info("using cached resource", lg::String("url", shown));
  // Any status but 200 is an error, other 2xx codes included.
  if (resp->status != 200) {
    // The reason a server gives is short; the rest of a long page is cut.
    std::string body;
    char buf[64 * 1024];
    if (auto n = resp->body->ReadAt(buf, 0)) body.assign(buf, *n);
    return util::Fail(util::Sprintf("status %d: %s", resp->status, util::TrimSpace(body)));
  }
  Content c;
  c.body = resp->body;
  auto m = Magic(*c.body);
  // An empty or one-byte reply is still a success: it is logged and returned as plain content.
  if (!m) log_.Warn("reading magic number from response body", lg::Err(m.error()));
  c.archive = m && *m == kGzipMagic;
  return c;
}

// Posts the credentials for a token, then fetches the zip with that token. Retrieve has already
// made sure that base is https and has no trailing slash.
util::Result<Content> SourceManager::CrowdStrike(const Context& ctx, const std::string& base,
                                                 const ResourceHeaders& headers) {
  log_.Debug("retrieving Suricata rules from CrowdStrike");
  // Never cached: a client of its own with the same bounds.
  auto client = NewCurlClient(transport_);
  HttpRequest token_req;
  token_req.method = "POST";
  token_req.url = base + "/oauth2/token";
  // Encoding keeps a secret with "&" or "+" in one form field: "s+x&y" is sent as "s%2Bx%26y". A
  // missing credential header is sent as an empty value.
  token_req.body = util::EncodeQuery(
      {{"client_id", {HeaderGet(headers, "clientID")}}, {"client_secret", {HeaderGet(headers, "clientSecret")}}});
  token_req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  auto tok = client->Do(ctx, token_req);
  if (!tok) return util::Fail(util::Errorf("OAuth request failed: %w", tok.error()));
  if (tok->status != 200 && tok->status != 201)
    return util::Fail(util::Sprintf("OAuth request returned %d", tok->status));
  auto tok_body = tok->body->ReadAll(1 << 20);
  if (!tok_body) return util::Fail(util::Errorf("Failed to read OAuth token response: %w", tok_body.error()));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*tok_body, ec);
  // Valid JSON that is no object, such as "[]", leaves ec clear and needs its own message;
  // as_object below relies on this check.
  if (ec || !v.is_object())
    return util::Fail(util::Errorf("Failed to parse OAuth token response: %w",
                                   util::Error(ec ? ec.message() : std::string("not a JSON object"))));
  const auto* at = v.as_object().if_contains("access_token");
  if (at == nullptr || !at->is_string()) return util::Fail("OAuth token missing or malformed");
  std::string token(at->as_string());

  HttpRequest rules_req;
  rules_req.url = util::Sprintf("%s/intel/entities/rules-latest-files/v1?type=%s", base, "snort-suricata-master");
  rules_req.headers.Add("Authorization", "Bearer " + token);
  auto rules = client->Do(ctx, rules_req);
  if (!rules) return util::Fail(util::Errorf("Failed to download rules: %w", rules.error()));
  if (rules->status != 200)
    return util::Fail(util::Sprintf("Failed to download rules, status code: %d", rules->status));
  // Stops a reply that is not a zip, such as an error page sent with status 200, before conversion
  // starts.
  auto m = Magic(*rules->body);
  if (!m || *m != kZipMagic) return util::Fail("Expected zip file from CrowdStrike API");
  auto tgz = ZipToTarGz(*rules->body, limits_, transport_.SpoolDir);
  if (!tgz) return util::Fail(util::Sprintf("Failed converting zip to tar.gz => %v", tgz.error()));
  return Content{*tgz, true};
}

namespace {

// Discards instead of closing: the zip is only read, so there are no changes to write back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ArchiveWriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// libarchive expects the number of bytes taken, or -1 to make the write fail.
la_ssize_t WriteToBody(struct archive*, void* user, const void* buf, size_t n) {
  auto* b = static_cast<Body*>(user);
  if (!b->Append({static_cast<const char*>(buf), n})) return -1;
  return static_cast<la_ssize_t>(n);
}

}  // namespace

// Walks the zip in index order and copies each ".rules" member under its own path. An error at any
// point drops the partly written output.
util::Result<BodyPtr> ZipToTarGz(const Body& zipbody, const ArchiveLimits& limits,
                                 const std::filesystem::path& spool_dir) {
  // libzip takes over the descriptor it is given, so it gets a duplicate and zipbody keeps its
  // own.
  int fd = ::dup(zipbody.fd());
  if (fd < 0) return util::Fail(util::Errorf("Unable to create zip reader => %w", util::ErrnoError("dup")));
  int zerr = 0;
  // The duplicate changes hands only on success; on failure it is still ours to close.
  std::unique_ptr<zip_t, ZipCloser> z(zip_fdopen(fd, ZIP_RDONLY, &zerr));
  if (!z) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return util::Fail(util::Errorf("Unable to create zip reader => %w", util::Error(text)));
  }
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count > limits.MaxEntries)
    return util::Fail(util::Sprintf("zip holds %d entries, more than the limit of %d", count, limits.MaxEntries));

  auto out = Body::Create(spool_dir);
  if (!out) return util::Fail(out.error());
  // Declared after out so that it is freed first: freeing an unfinished writer can still write
  // through WriteToBody into that body.
  std::unique_ptr<struct archive, ArchiveWriteCloser> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // Otherwise libarchive pads the last block to full size and leaves zero bytes after the gzip
  // stream.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), out->get(), nullptr, WriteToBody, nullptr) != ARCHIVE_OK)
    return util::Fail(util::Errorf("starting tar stream: %w", archive::LibarchiveError(a.get())));

  int found = 0;
  int64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string name = st.name;
    // The match is case-sensitive, and a directory entry such as "rules/" fails it through its
    // slash.
    if (!name.ends_with(".rules")) continue;
    // The tar header carries the size, so it must be known before the data. Zip sizes are unsigned
    // 64-bit, and one above INT64_MAX would turn negative in the cast below.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > static_cast<zip_uint64_t>(INT64_MAX))
      return util::Fail("value exceeds int64 range");
    const int64_t size = static_cast<int64_t>(st.size);
    // Refused before its header is written: a short entry would corrupt the
    // archive.
    if (size > limits.MaxMemberBytes)
      return util::Fail(
          util::Sprintf("zip member %q is %d bytes, over the limit of %d bytes", name, size, limits.MaxMemberBytes));
    // With the default limits, 20 members of the full 52428800 bytes fit (1048576000 in total) and
    // a 21st does not.
    if (total + size > limits.MaxTotalBytes)
      return util::Fail(util::Sprintf("zip rules members exceed %d bytes", limits.MaxTotalBytes));
    total += size;
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), i, 0));
    if (!f) return util::Fail(util::Errorf("Opening zip file => %w", util::Error(zip_strerror(z.get()))));
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0755);
    archive_entry_set_size(e.get(), size);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
      return util::Fail(
          util::Errorf("Could not write tar header during zip conversion => %w", archive::LibarchiveError(a.get())));
    int64_t copied = 0;
    char buf[64 * 1024];
    // Copies exactly the size stated in the header. A member of 100000 bytes takes at least two
    // reads, of at most 65536 and then 34464 bytes.
    while (copied < size) {
      zip_int64_t n = zip_fread(f.get(), buf, static_cast<zip_uint64_t>(std::min<int64_t>(sizeof buf, size - copied)));
      if (n < 0)
        return util::Fail(
            util::Errorf("Could not copy bytes from zip to tar => %w", util::Error(zip_file_strerror(f.get()))));
      // The member ended early, and the header already written promises more bytes.
      if (n == 0)
        return util::Fail(util::Errorf("Could not copy bytes from zip to tar => %w", fileapi::ErrUnexpectedEOF));
      if (archive_write_data(a.get(), buf, static_cast<size_t>(n)) != n)
        return util::Fail(
            util::Errorf("Could not copy bytes from zip to tar => %w", archive::LibarchiveError(a.get())));
      copied += n;
    }
    ++found;
  }
  // Closing writes the end of the tar and gzip streams. It is done here because an error from it
  // would be lost in the deleter.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return util::Fail(util::Errorf("closing tar stream: %w", archive::LibarchiveError(a.get())));
  if (found == 0) return util::Fail("No valid rules files found");
  return *out;
}

}  // namespace tavrin::updater
