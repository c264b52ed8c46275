/*
 * Answers requests for the web UI out of a zip archive, and builds a small script that passes
 * server values to the browser. A request path is first looked up in the archive: a miss gets the
 * application page, while a hit gets its caching headers and then goes on to the code for
 * redirects, directories and content. The handler shares ownership of the file system and opens
 * entries anew for each request. The script handler stands apart: it fixes its key once, calls its
 * generator on each request and raises an exception type with status 500 when a step fails.
 */
#include "staticserver/staticserver.h"

#include <stdexcept>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "web/static.h"

namespace tavrin::staticserver {

namespace {

// The last element of a slash-separated path, as path.Base gives it.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  // Trailing slashes are gone by now, so a path made only of slashes has shrunk to "/", and
  // "/assets/app.3f9a0c.js/" still yields "app.3f9a0c.js".
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

bool IsHex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    // Digits come out lowest first, so each goes in at the front: 71 gives 'z' (71 % 36 = 35) and
    // then '1', which reads "1z".
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

// The ETag of an entry: its modification time in nanoseconds and its size,
// both in base 36.
std::string EntryTag(const FileInfo& fi) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(fi.modtime.time_since_epoch()).count();
  // Formatted: GCC 12 warns falsely about the insert that "\"" + string
  // inlines (-Wstringop-overflow).
  return util::Sprintf("\"%s%s\"", Base36(static_cast<uint64_t>(ns)), Base36(fi.size));
}

bool containsFile(const ZipFileSystem& fs, std::string_view name) {
  auto f = fs.Open(name);
  // Only ErrNotExist counts as a miss. Another open error sends the request on to
  // ServeFromArchive, which can answer 500, where a miss would get the application page.
  if (!f) return !f.error().Is(ErrNotExist);
  if (auto st = (*f)->Close(); !st) logctl::Warnf("failed to close %s: %v", name, st.error());
  return true;
}

util::Status ServeIndex(const ZipFileSystem& fs, webctx::Context& c) {
  c.ResponseHeaders().Add("Content-Type", "text/html");
  logctl::Debugf("Serving index.html instead of %v", c.Path());
  auto f = fs.Open("/index.html");
  if (!f) {
    logctl::Errorf("Failed to get /index.html from box: %v", f.error());
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  // The page is collected in full before the body is sent, so a read error halfway can still be
  // answered with a 500.
  std::string page;
  char buf[16384];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      logctl::Errorf("Failed to read /index.html from box: %v", n.error());
      (void)(*f)->Close();
      return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
    }
    if (*n == 0) break;
    page.append(buf, *n);
  }
  (void)(*f)->Close();
  c.ResponseHeaders().Set("Content-Type", "text/html");
  return c.Blob(200, "text/html", page);
}

util::Status Redirect(webctx::Context& c, std::string location) {
  // Keep the query, as a file server does.
  std::string_view uri = c.RequestURI();
  if (auto q = uri.find('?'); q != std::string_view::npos) location += uri.substr(q);
  c.ResponseHeaders().Set("Location", location);
  return c.NoContent(301);
}

// The file server's part: validators, ranges, redirects and listings over
// the archive.
util::Status ServeFromArchive(const ZipFileSystem& fs, webctx::Context& c, const std::string& name) {
  std::string_view url = c.Path();
  // The target is relative: "/a/index.html" leads to "/a/".
  if (url.ends_with("/index.html")) return Redirect(c, "./");
  auto opened = fs.Open(name);
  if (!opened) {
    if (opened.error().Is(ErrNotExist)) return c.Blob(404, "text/plain; charset=utf-8", "404 page not found\n");
    return c.Blob(500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
  }
  std::shared_ptr<ZipFile> f = std::move(*opened);
  const FileInfo fi = f->Stat();
  if (fi.dir) {
    // A relative target replaces the last path element, so "/assets" leads to "/assets/".
    if (!url.ends_with('/')) return Redirect(c, std::string(BaseName(url)) + "/");
    if (auto index = fs.Open(name + "/index.html"); index) return Redirect(c, "./");
    if (auto list = f->Readdir(-1); !list) return c.Blob(500, "text/plain; charset=utf-8", "Error reading directory\n");
    (void)f->Close();
    return c.Blob(200, "text/html; charset=utf-8",
                  "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
  }
  // The lookup ignores one trailing slash, so "/favicon.ico/" finds the file and is sent to
  // "../favicon.ico", which resolves to "/favicon.ico".
  if (url.ends_with('/')) return Redirect(c, "../" + fi.name);
  web::ContentSource src;
  src.name = fi.name;
  src.size = fi.size;
  src.modtime = fi.modtime;
  src.etag = EntryTag(fi);
  // Each call seeks before it reads, so ranges may come in any order; going back makes ZipFile
  // start the entry again. The callback shares ownership of the file, but its reads work only
  // until the Close below.
  src.read_at = [f](uint64_t off, std::span<char> buf) -> util::Result<size_t> {
    auto at = f->Seek(static_cast<int64_t>(off), static_cast<int>(Whence::Start));
    if (!at) return util::Fail(at.error());
    return f->Read(buf);
  };
  auto st = web::ServeContent(c, src);
  (void)f->Close();
  return st;
}

const vxexception::ExceptionType& invalidEnvGeneration() {
  // Built once, on first use, and shared by the failure paths of the environment handler.
  static const vxexception::ExceptionType t =
      vxexception::Data.Extend({.HTTPStatusCode = 500,
                                .Display = vxexception::TriBool::True,
                                .Description = "invalid vantrel environment generation has occured"});
  return t;
}

}  // namespace

bool matchGenerated(std::string_view path) {
  std::string_view b = BaseName(path);
  if (b.ends_with(".jpg") || b.ends_with(".woff") || b.ends_with(".woff2")) return true;
  std::string_view rest;
  if (b.ends_with(".js"))
    rest = b.substr(0, b.size() - 3);
  else if (b.ends_with(".css"))
    rest = b.substr(0, b.size() - 4);
  else
    return false;
  // Counts hex digits backwards from the extension; a dot must stand before them. "app.3f9a0c" has
  // six and then a dot, so it matches. "app" ends in a letter that is not hex, and "0a" is hex
  // throughout with no dot left to find. The size test keeps the last index from running below
  // zero.
  size_t hex = 0;
  while (hex < rest.size() && IsHex(rest[rest.size() - 1 - hex])) ++hex;
  return hex > 0 && hex < rest.size() && rest[rest.size() - 1 - hex] == '.';
}

webctx::Handler New(std::shared_ptr<const ZipFileSystem> fs) {
  return [fs = std::move(fs)](webctx::Context& c) -> util::Status {
    const std::string path(c.Path());
    // The lookup uses the path as received; the cleaned name serves only requests that pass it.
    if (!containsFile(*fs, path)) return ServeIndex(*fs, c);
    std::string name = util::CleanPath("/" + path);
    if (auto f = fs->Open(name); f) {
      const FileInfo fi = (*f)->Stat();
      // Set before ServeFromArchive runs, so a 304 carries these headers too.
      c.ResponseHeaders().Set("Cache-Control", matchGenerated(fi.name) ? util::Sprintf("max-age=%d", maxAge)
                                                                       : std::string("no-cache, no-store, max-age=0"));
      c.ResponseHeaders().Set("ETag", EntryTag(fi));
      (void)(*f)->Close();
    }
    return ServeFromArchive(*fs, c, name);
  };
}

util::Result<std::shared_ptr<ZipFileSystem>> newZipFS(std::string_view name, std::string_view bytes) {
  // No owner is passed on, so the file system holds just a view of the bytes.
  auto fs = ZipFileSystem::New(bytes);
  if (!fs) {
    logctl::Errorf("unable to create zip reader %v", fs.error());
    return util::Fail(fs.error());
  }
  (void)name;
  return fs;
}

webctx::Handler NewWithZipData(std::string_view name) {
  auto bytes = util::resources::Get(name);
  if (!bytes) {
    const auto err = util::Sprintf("open %v: file does not exist", name);
    logctl::Errorf("unable to open zip file %v", err);
    throw std::runtime_error(err);
  }
  auto fs = newZipFS(name, *bytes);
  if (!fs) throw std::runtime_error(fs.error().Message());
  return New(*fs);
}

webctx::Handler NewEnvHandler(std::string_view key_name, EnvGeneratorFunc generator) {
  // JSON encoding gives the key its quotes and escapes, so it can stand as a string literal in the
  // script: public becomes "public". A key that cannot be encoded throws here, before any request.
  auto quoted = vxjson::Encode(vxjson::JSONValue(std::string(key_name)));
  if (!quoted) {
    logctl::Errorf("environment provider failed to add variable to config: %v", quoted.error());
    throw std::runtime_error(quoted.error().Message());
  }
  std::string jsQuotedKeyName(util::TrimSpace(*quoted));
  return [jsQuotedKeyName, generator = std::move(generator)](webctx::Context& c) -> util::Status {
    auto value = generator(c);
    // RaiseNew must not return: the code below dereferences the result without another check.
    if (!value)
      invalidEnvGeneration().RaiseNew(value.error(), "Failed to callback environment variables for %v", c.RequestURI());
    auto json = vxjson::Encode(*value, true);
    if (!json)
      invalidEnvGeneration().RaiseNew(json.error(), "Failed to callback environment variables for %v", c.RequestURI());
    std::string_view body = *json;
    while (body.ends_with('\n')) body.remove_suffix(1);
    // The object is created only when absent, so scripts for several keys can add to the same one.
    const std::string script =
        "\nif (typeof window.vantrelVars === 'undefined') {\n\twindow.vantrelVars = {}\n}\n\n"
        "window.vantrelVars[" +
        jsQuotedKeyName + "] = " + std::string(body) + "\n";
    if (auto st = c.Blob(200, "application/javascript", script); !st)
      invalidEnvGeneration().RaiseNew(st.error(), "Failed to send environment variables for %v", c.RequestURI());
    return util::Ok();
  };
}

}  // namespace tavrin::staticserver
