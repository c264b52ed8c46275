/*
 * Checks the UI handler, the environment script and the zip file system by running them against
 * archives built in memory. Most handler tests build an archive, wrap it with New and send
 * requests through Get, which turns the outcome into a plain Reply to compare. The zip tests work
 * one level lower, on open entries and on raw bytes, including a zip64 archive assembled by hand.
 * The shared script content is long and differs along its length, so a range or seek that lands in
 * the wrong place gives other bytes than expected.
 */
#include "staticserver/staticserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/httputil/recover.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "testing/archives.h"

namespace tavrin::staticserver {
namespace {

using ::testing::HasSubstr;
using webctx::testsupport::MemoryContext;

// Bytes that compress well but differ everywhere, so a wrong offset shows.
std::string Script(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "var v" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  // The loop stops only after a whole line, so the text is cut back to exactly n bytes.
  s.resize(n);
  return s;
}

const std::string kIndex = "<!doctype html><title>Vantrel Tavrin</title>";
// Far longer than the 16384 bytes that Seek discards at a time, so reaching an offset deep in the
// entry takes several rounds.
const std::string kScript = Script(300000);

// An empty list stands for the default members; a test that passes its own list gets those members
// alone.
std::shared_ptr<ZipFileSystem> Archive(std::vector<testing::ArchiveMember> members = {}) {
  if (members.empty())
    members = {{"index.html", kIndex},
               {"favicon.ico", std::string("\0\0\1\0", 4)},
               {"assets/", "", true},
               {"assets/app.0a1b2c3d.js", kScript}};
  // The bytes are handed over as the owner too, since the file system only views them and this
  // function's pointer is gone after the return.
  auto bytes = std::make_shared<std::string>(testing::Zip(members));
  auto fs = ZipFileSystem::New(*bytes, false, bytes);
  EXPECT_TRUE(fs) << fs.error().Message();
  return *fs;
}

// What a handler sent. A status of -1 means it returned an error, whose text is then in the body.
struct Reply {
  int status = 0;
  webctx::Headers headers;
  std::string body;
};

Reply Get(const webctx::Handler& h, std::string target, webctx::Headers headers = {}) {
  MemoryContext c(MemoryContext::Request{.method = "GET", .target = std::move(target), .headers = std::move(headers)});
  // The recover wrapper turns a raised exception into a reply, which the failing environment
  // handler relies on.
  auto guarded = httputil::DefaultRecoverConfig.Handler(h);
  if (auto st = guarded(c); !st) {
    Reply r;
    r.status = -1;
    r.body = st.error().Message();
    return r;
  }
  return {c.ResponseStatus(), c.SentHeaders(), c.Body()};
}

TEST(StaticUI, PathsOfTheArchiveAndTheApplicationPage) {
  auto ui = New(Archive());
  struct Case {
    std::string target;
    int status;
    std::string content_type, cache_control, location, body;  // empty: not checked ("-": absent)
  };
  // "/FAVICON.ICO" gets the application page because the archive is opened with case kept. Hits
  // carry a Cache-Control header, while the application page must have none. The path with ".." is
  // no entry name, so it gets the application page as well.
  const std::vector<Case> cases = {
      {"/", 200, "text/html", "-", "", kIndex},
      {"/sensors/42/overview", 200, "text/html", "-", "", kIndex},
      {"/index.html", 301, "", "", "./", ""},
      {"/favicon.ico", 200, "image/vnd.microsoft.icon", "no-cache, no-store, max-age=0", "",
       std::string("\0\0\1\0", 4)},
      {"/FAVICON.ICO", 200, "text/html", "-", "", kIndex},
      {"/assets/app.0a1b2c3d.js", 200, "", "max-age=31536000", "", kScript},
      {"/assets/", 200, "text/html; charset=utf-8", "", "", ""},
      {"/assets", 301, "", "", "assets/", ""},
      {"/assets/../../etc/passwd", 200, "text/html", "-", "", kIndex},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = Get(ui, k.target);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (!k.content_type.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), k.content_type);
    }
    if (k.cache_control == "-") {
      EXPECT_FALSE(r.headers.Has("Cache-Control"));
    } else if (!k.cache_control.empty()) {
      EXPECT_EQ(r.headers.Get("Cache-Control").value_or(""), k.cache_control);
    }
    if (!k.location.empty()) {
      EXPECT_EQ(r.headers.Get("Location").value_or(""), k.location);
    }
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body);
    }
  }
  // The listing of a directory is empty.
  EXPECT_THAT(Get(ui, "/assets/").body, ::testing::Not(HasSubstr("app.")));
}

TEST(StaticUI, ValidatorsAndRanges) {
  auto ui = New(Archive());
  auto first = Get(ui, "/assets/app.0a1b2c3d.js");
  ASSERT_EQ(first.status, 200);
  const std::string etag(first.headers.Get("ETag").value_or(""));
  // Two base 36 numbers run together inside quotes, hence digits and lower-case letters only.
  EXPECT_THAT(etag, ::testing::MatchesRegex("\"[0-9a-z]+\""));
  auto again = Get(ui, "/assets/app.0a1b2c3d.js", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // New sets the caching header before the validators are looked at, so it must be present on a
  // 304 as well.
  EXPECT_EQ(again.headers.Get("Cache-Control").value_or(""), "max-age=31536000");

  // Both ends are inclusive, as in the Range header.
  struct Case {
    std::string range;
    uint64_t from, to;
  };
  // The second range lies across the 16384-byte seek step. The last two name the same ten bytes,
  // 299990 to 299999, once as a suffix and once with an open end.
  const std::vector<Case> ranges = {{"bytes=150000-150099", 150000, 150099},
                                    {"bytes=16383-16385", 16383, 16385},
                                    {"bytes=-10", kScript.size() - 10, kScript.size() - 1},
                                    {"bytes=299990-", 299990, kScript.size() - 1}};
  for (const auto& k : ranges) {
    SCOPED_TRACE(k.range);
    auto r = Get(ui, "/assets/app.0a1b2c3d.js", {{"Range", k.range}});
    EXPECT_EQ(r.status, 206);
    // Inclusive ends need the extra one: 16383 to 16385 is three bytes.
    EXPECT_EQ(r.body, kScript.substr(k.from, k.to - k.from + 1));
  }
}

TEST(StaticUI, MissingIndexAnswers500) {
  // Without an index.html even the fallback for unknown paths has nothing to send.
  auto ui = New(Archive({{"favicon.ico", "x"}}));
  auto r = Get(ui, "/anything");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("An error occurred. Check the application logs for details."));
}

TEST(ZipFileSystem, DamagedArchivesAreRefused) {
  const std::string good = testing::Zip({{"index.html", kIndex}});
  // The empty string is shorter than an end record, and the plain text is long enough but has no
  // signature. The last two are a good archive cut short at its end, and its second half alone,
  // whose stored offsets still count from the start of the whole archive.
  for (const std::string& bytes : {std::string(), std::string("not a zip at all, just text"),
                                   good.substr(0, good.size() - 5), good.substr(good.size() / 2)}) {
    EXPECT_FALSE(newZipFS("bin/static-html.zip", bytes)) << bytes.size();
  }
  EXPECT_TRUE(newZipFS("bin/static-html.zip", good));
  EXPECT_THROW(NewWithZipData("bin/no-such-archive.zip"), std::runtime_error);
}

TEST(ZipFile, SeekReadAndClose) {
  auto fs = Archive();
  auto f = fs->Open("/assets/app.0a1b2c3d.js");
  ASSERT_TRUE(f);
  auto& file = **f;
  struct Step {
    int64_t offset;
    int whence;
    int64_t want;       // the position, or -1 for a failure
    std::string error;  // expected failure text
  };
  const int64_t size = static_cast<int64_t>(kScript.size());
  // The steps share one open file, so each starts where the last one left it: 100000 - 1 gives
  // 99999, and 99999 - 200000 gives the -100001 of the error text. The two failing steps leave the
  // position alone.
  const std::vector<Step> steps = {
      {0, 2, size, ""},  // the end, as a file server learns the size
      {0, 0, 0, ""},     // back to the start: the entry starts again
      {100000, 1, 100000, ""},
      {-1, 1, 99999, ""},
      {-200000, 1, -1, "Illegal seek underflow value: -100001"},
      {0, 3, -1, "Illegal seek whence: 3"},
      {5, 0, 5, ""},
  };
  for (const auto& s : steps) {
    auto at = file.Seek(s.offset, s.whence);
    if (s.want < 0) {
      ASSERT_FALSE(at);
      EXPECT_EQ(at.error().Message(), s.error);
    } else {
      ASSERT_TRUE(at) << at.error().Message();
      EXPECT_EQ(*at, s.want);
    }
  }
  char buf[10];
  auto n = file.Read(buf);
  ASSERT_TRUE(n);
  // The last step left the position at 5, so the ten bytes read start there.
  EXPECT_EQ(std::string(buf, *n), kScript.substr(5, 10));
  EXPECT_TRUE(file.Readdir(-1).error().Is(ErrInvalid));
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(file.Read(buf).error().Message(), "io: read/write on closed pipe");
  // A closed file refuses to seek even to the start; it is not opened again.
  EXPECT_TRUE(file.Seek(0, 0).error().Is(ErrClosedPipe));
  EXPECT_TRUE(fs->Open("/nope").error().Is(ErrNotExist));
  // The entry "assets/" lists as empty although the archive holds a file below it.
  EXPECT_TRUE(fs->Open("/assets/")->get()->Readdir(-1)->empty());
}

// A zip64 archive written byte by byte: stored entries whose sizes and
// offset live in the zip64 extra fields, the zip64 end records, and a
// modification time either in an extended timestamp or in DOS form only.
std::string Zip64Archive(const std::vector<std::pair<std::string, std::string>>& files, uint32_t unix_mtime) {
  // Appends the low n bytes of v, lowest first: the value 0x0102 with n = 2 becomes the bytes 02
  // 01.
  auto le = [](std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // The year counts from 1980, so 40 is 2020; month and day take the lower nine bits.
  const uint16_t dos_time = 0, dos_date = static_cast<uint16_t>((40 << 9) | (1 << 5) | 1);  // 2020-01-01
  std::string out, central;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, data] = files[i];
    // Taken before the local header is written, because the central directory must point at that
    // header.
    const uint64_t offset = out.size();
    std::string local_extra;
    // Field 1 with 16 bytes of data: the two sizes. The local header has no offset to carry.
    le(local_extra, 1, 2), le(local_extra, 16, 2), le(local_extra, data.size(), 8), le(local_extra, data.size(), 8);
    le(out, 0x04034b50, 4), le(out, 45, 2), le(out, 0, 2), le(out, 0, 2), le(out, dos_time, 2), le(out, dos_date, 2);
    // Full 32-bit sizes say that the real ones are in the extra field.
    le(out, 0, 4), le(out, 0xffffffff, 4), le(out, 0xffffffff, 4), le(out, name.size(), 2);
    le(out, local_extra.size(), 2);
    out += name + local_extra + data;
    std::string extra;
    // Field 1 again, now with 24 bytes: size, compressed size and offset, the order in which
    // ReadExtra takes them.
    le(extra, 1, 2), le(extra, 24, 2), le(extra, data.size(), 8), le(extra, data.size(), 8), le(extra, offset, 8);
    // Only the first file gets the extended timestamp: five bytes, a flag for the modification
    // time and the time itself. The others fall back to the DOS date.
    if (i == 0) le(extra, 0x5455, 2), le(extra, 5, 2), le(extra, 1, 1), le(extra, unix_mtime, 4);
    le(central, 0x02014b50, 4), le(central, (3 << 8) | 45, 2), le(central, 45, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, dos_time, 2), le(central, dos_date, 2), le(central, 0, 4);
    le(central, 0xffffffff, 4), le(central, 0xffffffff, 4), le(central, name.size(), 2), le(central, extra.size(), 2);
    // The Unix mode sits in the upper half of the external attributes, matching the host number 3
    // written above.
    le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0100644u << 16, 4), le(central, 0xffffffff, 4);
    central += name + extra;
  }
  // The zip64 end record directly follows the central directory, so its position is the sum of the
  // two.
  const uint64_t cd_offset = out.size(), cd_size = central.size(), end64 = cd_offset + cd_size;
  out += central;
  // The record's own size leaves out its first 12 bytes: 56 - 12 = 44.
  le(out, 0x06064b50, 4), le(out, 44, 8), le(out, (3 << 8) | 45, 2), le(out, 45, 2), le(out, 0, 4), le(out, 0, 4);
  le(out, files.size(), 8), le(out, files.size(), 8), le(out, cd_size, 8), le(out, cd_offset, 8);
  le(out, 0x07064b50, 4), le(out, 0, 4), le(out, end64, 8), le(out, 1, 4);
  // The classic end record holds only full values, so an index built from it alone would fail.
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, 0xffff, 2), le(out, 0xffff, 2);
  le(out, 0xffffffff, 4), le(out, 0xffffffff, 4), le(out, 0, 2);
  return out;
}

TEST(ZipFileSystem, Zip64AndModificationTimes) {
  const std::string bytes = Zip64Archive({{"index.html", kIndex}, {"notes.txt", "stored plainly"}}, 1700000000);
  auto fs = ZipFileSystem::New(bytes);
  ASSERT_TRUE(fs) << fs.error().Message();
  auto index = (*fs)->Open("/index.html");
  ASSERT_TRUE(index);
  // The size must come from the zip64 field, not from the full 32-bit value.
  EXPECT_EQ((*index)->Stat().size, kIndex.size());
  EXPECT_EQ((*index)->Stat().modtime, std::chrono::system_clock::from_time_t(1700000000));
  auto notes = (*fs)->Open("notes.txt");
  ASSERT_TRUE(notes);
  // No extended timestamp: the DOS time, read as UTC.
  EXPECT_EQ((*notes)->Stat().modtime, std::chrono::system_clock::from_time_t(1577836800));
  char buf[64];
  auto n = (*notes)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "stored plainly");
  EXPECT_EQ(Get(New(*fs), "/anything").body, kIndex);
}

TEST(MatchGenerated, NamesOfGeneratedAssets) {
  struct Case {
    std::string path;
    bool want;
  };
  // A hash needs a dot before it and hex digits only: "app.js" and "app.xyz.js" fail, while
  // ".0a.js" passes with nothing before the dot. Upper-case digits count, and a trailing slash is
  // ignored.
  const std::vector<Case> cases = {
      {"/assets/app.3f9a0c.js", true},
      {"/assets/app.DEADBEEF.css", true},
      {"/fonts/x.woff2", true},
      {"/fonts/x.woff", true},
      {"/img/banner.jpg", true},
      {"/index.html", false},
      {"/assets/app.js", false},
      {"/favicon.ico", false},
      {"/assets/app.xyz.js", false},
      {"/assets/.0a.js", true},
      {"/", false},
      {"", false},
      {"/assets/app.3f9a0c.js/", true},
  };
  for (const auto& k : cases) EXPECT_EQ(matchGenerated(k.path), k.want) << k.path;
}

TEST(EnvHandler, ScriptAndFailure) {
  auto ok = NewEnvHandler("public", [](webctx::Context&) -> util::Result<vxjson::JSONValue> {
    return vxjson::JSONValue(vxjson::JSONObject{{"banner", vxjson::JSONValue("Authorised use only")}});
  });
  auto r = Get(ok, "/vantrelVars/public.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/javascript");
  // The whole script is compared, including the two-space indent of the value and the single line
  // break at the end.
  EXPECT_EQ(r.body,
            "\nif (typeof window.vantrelVars === 'undefined') {\n\twindow.vantrelVars = {}\n}\n\n"
            "window.vantrelVars[\"public\"] = {\n  \"banner\": \"Authorised use only\"\n}\n");
  auto bad = NewEnvHandler("public", [](webctx::Context&) -> util::Result<vxjson::JSONValue> {
    return util::Fail("settings store closed");
  });
  auto f = Get(bad, "/vantrelVars/public.js");
  EXPECT_EQ(f.status, 500);
  // The generator's own error text must not reach the client.
  EXPECT_THAT(f.body, ::testing::Not(HasSubstr("settings store closed")));
}

}  // namespace
}  // namespace tavrin::staticserver
