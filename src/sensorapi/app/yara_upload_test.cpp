// The YARA rule-file upload over a real store: the form's checks, the
// archive read back from the content directory (with libarchive and with
// tar), the stored file record, and parallel uploads that leave no
// temporary file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "testing/archives.h"
#include "testing/testing.h"

namespace tavrin::sensorapi::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::APIServer;
using testsupport::ErrorBody;
using testsupport::FormPart;

// Uploads rule files over HTTP and checks what each upload leaves in three places: the content
// directory, the file records of the store and the temporary directory. The fixture redirects
// TMPDIR to a directory of its own before the server starts, so leftovers can be counted. A
// successful reply names its blob by hash, and the helpers use that hash to read the archive back
// and unpack it with its manifest. Refusals are judged by comparing the content directory and the
// record count with their state before the request.
constexpr std::string_view kYaraEditor = "edit_yara_rulesets";

// Hashes the bytes in the test itself, so that hashes reported in replies and manifests have
// something to be compared with.
std::string SHA256(const std::string& data) {
  fileapi::StringReader r(data);
  return fileapi::HexSHA256(&r).value_or("");
}

// The multipart reader's temporary files go to a directory of the test
// while the server lives, so that what it leaves can be counted.
class PrivateTmpDir {
 public:
  explicit PrivateTmpDir(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    // The value is copied into old_ before setenv runs, because the pointer from getenv may not
    // stay valid after the variable changes.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  // Puts the former value back, or removes the variable when there was none.
  ~PrivateTmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  // Empty when TMPDIR was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

struct Entry {
  // The trailing underscore is needed because `namespace` is a keyword.
  std::string name, namespace_, hash;
  int64_t size = 0;
};

// An archive read back: its tar members in order and its manifest.
struct Archive {
  std::vector<testing::ArchiveMember> members;
  vxjson::JSONObject manifest;
  // Keeps the manifest's order, so that entry i can be compared with tar member i.
  std::vector<Entry> Entries() const {
    std::vector<Entry> out;
    for (const auto& f : manifest.AsArray("files")) {
      const auto* o = f.object_if();
      out.push_back({o->AsString("name"), o->AsString("namespace"), o->AsString("hash"), o->AsInt64("size")});
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.name);
    return out;
  }
};

// Owns the redirected temporary directory, the server and a token with the edit right. `prepare`
// lets a derived fixture change the services before the server runs.
class YaraUpload : public ::testing::Test {
 protected:
  YaraUpload(std::function<void(Services&)> prepare = {})
      : tmp_(scratch_ / "tmp"), s_(std::move(prepare)) {
    token_ = s_.Mint({.actions = std::string(kYaraEditor), .tenant = "org1", .user = "yuri"});
  }

  // Taken from the configuration of the server's store, the same setting the upload handler writes
  // by.
  fs::path ContentDir() { return s_.DB().Config().FileContentPath; }
  // The names in the content directory: blobs, and anything left behind.
  std::vector<std::string> ContentNames() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ContentDir())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets two snapshots be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The files in the temporary directory (the server's own test directory
  // lies there as well).
  size_t TempFiles() const {
    size_t n = 0;
    // Adds 1 for a regular file and 0 for anything else; subdirectories are neither counted nor
    // entered.
    for (const auto& e : fs::directory_iterator(tmp_.path())) n += e.is_regular_file();
    return n;
  }
  // The form's files go with the request, which ends after its reply has
  // been written: a client holding the reply may look before that.
  bool NoTempFilesLeft() const {
    return testing::Eventually([&] { return TempFiles() == 0; });
  }
  size_t YaraFiles() {
    // Counts the records directly in the database, so a record without a blob, or a blob without a
    // record, shows up as a difference from ContentNames.
    auto n = s_.DB().QueryRow("SELECT COUNT(*) FROM File f JOIN FileStore s ON s.ID = f.StoreID WHERE s.Name = 'yara'");
    // Starts at -1 so that a failed Scan can't be taken for zero files.
    int64_t count = -1;
    EXPECT_TRUE(n.Scan(count));
    return static_cast<size_t>(count);
  }

  web::ClientResponse Upload(const std::vector<FormPart>& parts) { return s_.Upload("/yara/rules", token_, parts); }
  // The reply of a successful upload.
  vxjson::JSONObject Uploaded(const std::vector<FormPart>& parts) {
    auto r = Upload(parts);
    EXPECT_EQ(r.status, 201) << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    return o;
  }
  // The stored blob of a reply, read back with libarchive.
  Archive Read(const vxjson::JSONObject& reply) {
    Archive a;
    // A blob is stored under its hash as file name, so the reply's hash is enough to find it.
    const std::string blob = testing::ReadFile(ContentDir() / reply.AsString("hash"));
    EXPECT_EQ(SHA256(blob), reply.AsString("hash"));
    EXPECT_EQ(static_cast<int64_t>(blob.size()), reply.AsInt64("sizeBytes"));
    a.members = testing::ReadTarGz(blob);
    EXPECT_FALSE(a.members.empty());
    // EXPECT does not stop the function, and back() on an empty vector is undefined, so the rest
    // is skipped when nothing was unpacked.
    if (!a.members.empty()) {
      EXPECT_EQ(a.members.back().name, "manifest.json");
      EXPECT_TRUE(vxjson::Decode(a.members.back().content, a.manifest)) << a.members.back().content;
    }
    return a;
  }

  // The order of these members matters. tmp_ is a path inside scratch_ and must set TMPDIR before
  // s_ starts; on the way out the server goes first, then TMPDIR is restored, and the directory is
  // removed last.
  testing::TempDir scratch_;
  PrivateTmpDir tmp_;
  APIServer s_;
  std::string token_;
};

// Runs all cases against one server, so the stored ones pile up and each case compares with a
// snapshot taken just before it.
TEST_F(YaraUpload, NamespacesAndFileNames) {
  struct Case {
    std::string what;
    std::vector<FormPart> parts;
    std::string refusal;                     // empty: stored
    std::vector<std::string> namespaces;     // in manifest order
  };
  // In "r:one:two" the namespace is what lies between the two colons, "one". Two files named x.yar
  // pass because only namespaces have to be unique; two plain fields with a.yar clash because the
  // file name is then the namespace. The name ".." is refused as "", so the form reader has
  // already reduced it before the name check sees it.
  const std::vector<Case> cases = {
      {"one namespace per field", {{"rules:malware", "rule a { condition: true }", "a.yar"}}, "", {"malware"}},
      {"up to the second colon", {{"r:one:two", "x", "a.yar"}}, "", {"one"}},
      {"files of a plain field name their own",
       {{"rules", "rule m { condition: true }", "malware.yar"}, {"rules", "rule o { condition: true }", "other.yar"}},
       "",
       {"malware.yar", "other.yar"}},
      {"files in form order", {{"b:two", "2", "x.yar"}, {"a:one", "1", "x.yar"}, {"b:three", "3", "y.yar"}}, "",
       {"two", "one", "three"}},
      {"a form value is no file", {{"note", "hello", ""}, {"rules:m", "x", "a.yar"}}, "", {"m"}},
      {"a path reduced to its last element", {{"rules:m", "x", "../../etc/evil.yar"}}, "", {"m"}},
      {"no file at all", {{"note", "hello", ""}}, "", {}},
      {"a namespace twice", {{"a:x", "1", "a.yar"}, {"b:x", "2", "b.yar"}},
       ErrorBody(R"(yara namespaces must have unique names "x")"), {}},
      {"two empty namespaces", {{"a:", "1", "a.yar"}, {"b:", "2", "b.yar"}},
       ErrorBody(R"(yara namespaces must have unique names "")"), {}},
      {"a name twice in one plain field", {{"rules", "1", "a.yar"}, {"rules", "2", "a.yar"}},
       ErrorBody(R"(yara namespaces must have unique names "a.yar")"), {}},
      {"the manifest's name", {{"rules:m", "x", "manifest.json"}}, ErrorBody(R"(invalid yara file name "manifest.json")"),
       {}},
      {"a parent directory", {{"rules:m", "x", ".."}}, ErrorBody(R"(invalid yara file name "")"), {}},
      {"a control character", {{"rules:m", "x", "a\tb.yar"}}, ErrorBody(R"(invalid yara file name "a\tb.yar")"), {}},
  };
  for (const auto& c : cases) {
    const size_t files = YaraFiles();
    const auto before = ContentNames();
    auto r = Upload(c.parts);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
      EXPECT_EQ(r.body, c.refusal) << c.what;
      // A refusal may add neither a record nor a file, and that includes the archive's temporary
      // file, which would lie in the content directory.
      EXPECT_EQ(YaraFiles(), files) << c.what;
      EXPECT_EQ(ContentNames(), before) << c.what;
      continue;
    }
    ASSERT_EQ(r.status, 201) << c.what << ": " << r.body;
    vxjson::JSONObject reply;
    ASSERT_TRUE(vxjson::Decode(r.body, reply)) << r.body;
    std::vector<std::string> namespaces;
    for (const auto& e : Read(reply).Entries()) namespaces.push_back(e.namespace_);
    // For the form without a file this compares two empty lists: the upload is stored with a
    // manifest that names nothing.
    EXPECT_EQ(namespaces, c.namespaces) << c.what;
  }
  EXPECT_TRUE(NoTempFilesLeft()) << TempFiles();
}

TEST_F(YaraUpload, TheArchiveHoldsTheFilesThenTheManifest) {
  const std::string malware = "rule m { strings: $a = \"evil\" condition: $a }\n";
  // Not valid YARA, yet it is accepted: the upload packs the rules without parsing them.
  const std::string broken = "this is not { yara";
  // Two files of one name in two namespaces are both packed.
  auto reply = Uploaded({{"b:two", broken, "same.yar"}, {"a:one", malware, "same.yar"}, {"c:three", "", "empty.yar"}});
  EXPECT_EQ(reply.AsString("name"), "yara-single-sensor.tar.gz");
  EXPECT_EQ(reply.AsString("desc"), "Automated YARA ruleset for single sensor");
  // The handler clears the tenant in the reply only; the stored record still has it, as checked
  // further down.
  EXPECT_FALSE(reply.Contains("tenantID")) << vxjson::MustEncode(vxjson::JSONValue(reply));
  const Archive a = Read(reply);
  // The fields were sent as b, a, c, and the members come in that order, not sorted by field or
  // file name.
  EXPECT_THAT(a.Names(), ElementsAre("same.yar", "same.yar", "empty.yar", "manifest.json"));
  EXPECT_EQ(a.members[0].content, broken) << "content is stored as it came";
  EXPECT_EQ(a.members[1].content, malware);
  EXPECT_EQ(a.manifest.AsString("name"), "yara-single-sensor.tar.gz");
  const auto entries = a.Entries();
  ASSERT_EQ(entries.size(), 3u);
  const std::vector<std::string> contents = {broken, malware, ""};
  const std::vector<std::string> namespaces = {"two", "one", "three"};
  // Runs over the three files only; the fourth tar member is the manifest, which does not list
  // itself.
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, a.members[i].name);
    EXPECT_EQ(entries[i].namespace_, namespaces[i]);
    EXPECT_EQ(entries[i].hash, SHA256(contents[i]));
    EXPECT_EQ(entries[i].size, static_cast<int64_t>(contents[i].size()));
  }

  // tar and sha256sum agree.
  const fs::path blob = ContentDir() / reply.AsString("hash");
  // Reads the blob with the system's tar as well, so the check does not rest on one library's
  // reading of the format.
  auto listed = testing::RunShell("tar tzf '" + blob.string() + "'");
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.output, "same.yar\nsame.yar\nempty.yar\nmanifest.json\n");
  EXPECT_EQ(testing::Shell("sha256sum '" + blob.string() + "' | cut -d' ' -f1"), reply.AsString("hash") + "\n");

  // The record: store "yara", the session's tenant and user.
  auto file = s_.DB().GetFileInfo(reply.AsInt64("id"));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->TenantID.value_or(""), "org1");
  EXPECT_EQ(file->CreatedBy, "yuri");
  EXPECT_EQ(file->Hash, reply.AsString("hash"));
  EXPECT_EQ(*s_.DB().GetFileStoreName(file->StoreID), "yara");

  // The same upload again: a new record of the same bytes, one blob.
  const auto blobs = ContentNames();
  // The same form must give the same bytes, so nothing that varies between uploads, such as the
  // time or a temporary name, may get into the archive. Otherwise the hash would differ and a
  // second blob appear.
  auto again = Uploaded({{"b:two", broken, "same.yar"}, {"a:one", malware, "same.yar"}, {"c:three", "", "empty.yar"}});
  EXPECT_NE(again.AsInt64("id"), reply.AsInt64("id"));
  EXPECT_EQ(again.AsString("hash"), reply.AsString("hash"));
  EXPECT_EQ(ContentNames(), blobs);

  // No file: only the manifest, with an empty list.
  const Archive none = Read(Uploaded({}));
  EXPECT_THAT(none.Names(), ElementsAre("manifest.json"));
  // The empty list is written as [], not null.
  EXPECT_EQ(vxjson::MustEncode(vxjson::JSONValue(none.manifest)),
            R"({"files":[],"name":"yara-single-sensor.tar.gz"})" "\n");

  // Looks for at least one matching record, because this test uploads three times.
  bool audited = false;
  for (const auto& rec : s_.AuditRecords()) audited |= rec.AsString("key") == "YaraCreateSucceeded";
  EXPECT_TRUE(audited);
  EXPECT_TRUE(NoTempFilesLeft()) << TempFiles();
}

TEST_F(YaraUpload, NotAFormAndNoRight) {
  const auto before = ContentNames();
  // Three ways to fail before any file is looked at: another content type, a multipart type
  // without a boundary, and a form that breaks off inside a part. All get the same reply.
  for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
           {"application/json", R"({"rules": "x"})"},
           {"multipart/form-data", "--x\r\n"},
           {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a\"\r\n"}}) {
    webctx::Headers h;
    h.Set("Content-Type", type);
    auto r = s_.Do("POST", "/yara/rules", token_, body, h);
    EXPECT_EQ(r.status, 400) << type;
    EXPECT_EQ(r.body, ErrorBody("unable to read multi-part form data for yara rule files")) << type;
  }
  // May list rule sets but not edit them. The form itself is well formed, so the 403 can only come
  // from the missing right.
  const std::string reader = s_.Mint({.actions = "list_yara_rulesets", .tenant = "org1", .user = "rita"});
  EXPECT_EQ(s_.Upload("/yara/rules", reader, {{"rules:m", "x", "a.yar"}}).status, 403);
  EXPECT_EQ(YaraFiles(), 0u);
  EXPECT_EQ(ContentNames(), before);
  EXPECT_TRUE(NoTempFilesLeft()) << TempFiles();
}

// All uploads use the same field and file names at the same time, so shared temporary storage
// would show up as mixed contents.
TEST_F(YaraUpload, ParallelUploadsOfTheSameNamesStayApart) {
  constexpr int kUploads = 16;
  // Sized in advance, so each thread writes its own element and no lock is needed.
  std::vector<vxjson::JSONObject> replies(kUploads);
  std::vector<std::thread> threads;
  // The contents differ by upload and file number and also in length: upload 0 gets no padding,
  // upload 15 gets 15 * 997 = 14955 characters.
  auto content = [](int i, int f) { return util::Sprintf("rule r%d_%d { condition: true }\n%s", i, f, std::string(i * 997, 'x')); };
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] {
      auto r = Upload({{"rules:first", content(i, 1), "rules.yar"}, {"rules:second", content(i, 2), "more.yar"}});
      EXPECT_EQ(r.status, 201) << r.body;
      EXPECT_TRUE(vxjson::Decode(r.body, replies[i])) << r.body;
    });
  // The replies may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  std::set<std::string> hashes;
  for (int i = 0; i < kUploads; ++i) {
    const Archive a = Read(replies[i]);
    ASSERT_THAT(a.Names(), ElementsAre("rules.yar", "more.yar", "manifest.json")) << i;
    EXPECT_EQ(a.members[0].content, content(i, 1)) << i;
    EXPECT_EQ(a.members[1].content, content(i, 2)) << i;
    hashes.insert(replies[i].AsString("hash"));
  }
  // No two uploads share a hash, so none was answered with another's archive.
  EXPECT_EQ(hashes.size(), static_cast<size_t>(kUploads));
  // Only the blobs remain: no archive in the making, no form file.
  std::vector<std::string> names = ContentNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), hashes);
  EXPECT_TRUE(NoTempFilesLeft()) << TempFiles();
}

// Sets the request size limit to 64, which the handler applies as the limit on the form's file
// bytes in total.
class SmallUploadLimit : public YaraUpload {
 protected:
  SmallUploadLimit() : YaraUpload([](Services& sv) { sv.RequestSizeLimit = 64; }) {}
};

TEST_F(SmallUploadLimit, AFormOverTheLimitIsRefusedAndLeavesNothing) {
  // 40 bytes of file pass, although the multipart text around them makes the whole request longer
  // than 64 bytes.
  EXPECT_EQ(Upload({{"rules:a", std::string(40, 'a'), "a.yar"}}).status, 201);
  const auto before = ContentNames();
  // Each file alone would fit; together they make 80 bytes and exceed 64, so the limit holds for
  // the sum. The reply is the one for an unreadable form.
  auto r = Upload({{"rules:a", std::string(40, 'a'), "a.yar"}, {"rules:b", std::string(40, 'b'), "b.yar"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, ErrorBody("unable to read multi-part form data for yara rule files"));
  EXPECT_EQ(ContentNames(), before);
  // The one record is from the first upload.
  EXPECT_EQ(YaraFiles(), 1u);
  EXPECT_TRUE(NoTempFilesLeft()) << TempFiles();
}

}  // namespace
}  // namespace tavrin::sensorapi::app
