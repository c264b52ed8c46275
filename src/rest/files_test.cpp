// The file-manager routes over a real sensor database: what an upload
// stores, who may share, read and change a file, and how ids are read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "lib/util/hex.h"
#include "rest/testsupport/restserver.h"

namespace tavrin::rest {
namespace {

using testsupport::ErrorBody;
using testsupport::RestServer;

// Runs a table of texts through the parser. A case either has a value, or has none and then gives
// the exact error text, which clients see behind "Invalid file ID: ".
TEST(ParseFileID, ReadsEveryBaseAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
    std::string reason;
  };
  // A prefix picks the base and a bare leading 0 means octal: 0x1F is 1*16+15, 037 is 3*8+7, both
  // 31, while "08" fails because 8 is no octal digit. An underscore may follow a prefix or stand
  // between digits of a prefixed number, but not in plain decimal, twice in a row or at the end.
  // The last three rows probe both limits of int64_t and one step beyond.
  const std::vector<Case> cases = {
      {"31", 31, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0o37", 31, ""},
      {"037", 31, ""},
      {"0b11111", 31, ""},
      {"1_000", std::nullopt, R"(parsing "1_000": invalid syntax)"},
      {"0x_1F", 31, ""},
      {"0_37", 31, ""},
      {"0x1__F", std::nullopt, R"(parsing "0x1__F": invalid syntax)"},
      {"0x1F_", std::nullopt, R"(parsing "0x1F_": invalid syntax)"},
      {"-5", -5, ""},
      {"0", 0, ""},
      {"abc", std::nullopt, R"(parsing "abc": invalid syntax)"},
      {"", std::nullopt, R"(parsing "": invalid syntax)"},
      {"0x", std::nullopt, R"(parsing "0x": invalid syntax)"},
      {"08", std::nullopt, R"(parsing "08": invalid syntax)"},
      {"12a", std::nullopt, R"(parsing "12a": invalid syntax)"},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, R"(parsing "9223372036854775808": value out of range)"},
  };
  for (const auto& tc : cases) {
    auto got = ParseFileID(tc.text);
    if (tc.value) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(got) << tc.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *tc.value) << tc.text;
    } else {
      ASSERT_FALSE(got) << tc.text;
      EXPECT_EQ(got.error().Message(), tc.reason);
    }
  }
}

// The editor may change files but not shared ones; the sharer below holds the sharing action and
// not the plain one. The action that matched the route is what the handlers test, so these two
// tokens take different branches.
constexpr std::string_view kEditor = "list_files,edit_files";
constexpr std::string_view kSharer = "list_files,edit_files_shared";
const std::string kCABundle = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUYkRZ\n-----END CERTIFICATE-----\n";

// Each row breaks one rule and keeps the rest of the request in order, so the status and the exact
// body show which check refused it.
TEST(CreateFile, RefusalsComeBeforeAnythingIsSaved) {
  RestServer s;
  const auto editor = s.Mint({.actions = std::string(kEditor), .tenant = "org1"});
  const auto admin = s.Mint({.actions = "list_files,edit_files_shared,edit_files", .tenant = "org1"});
  // Counted before the refusals and compared after them, to show that none of the rows got as far
  // as saving content.
  const size_t blobs = s.Blobs();
  struct Case {
    std::string what;
    std::string token;
    std::string store;
    std::vector<RestServer::Part> parts;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no content part", editor, "input", {{"name", "a.txt", ""}}, 400, ErrorBody("file content error")},
      {"input name refused",
       editor,
       "input",
       {{"name", ".hidden", ""}, {"content", "x", "f"}},
       400,
       ErrorBody("input file name '.hidden' contains invalid characters")},
      {"reserved input name",
       editor,
       "input",
       {{"name", "zpcap.rules", ""}, {"content", "x", "f"}},
       400,
       ErrorBody("managing the 'zpcap.rules' file via the input framework API is not allowed")},
      {"CA bundle name refused",
       editor,
       "ca-bundles",
       {{"name", "a b", ""}, {"content", "x", "f"}},
       400,
       ErrorBody("the CA bundle name must consist of just letters, digits, underscores and hyphens")},
      {"exporter icons are the server's",
       admin,
       "exporter-icon",
       {{"name", "i", ""}, {"content", "x", "f"}},
       403,
       ErrorBody("Files cannot be uploaded to the exporter-icon store")},
      {"sensor metadata is the server's",
       admin,
       "sensor-metadata",
       {{"name", "i", ""}, {"content", "x", "f"}},
       403,
       ErrorBody("Files cannot be uploaded to the sensor-metadata store")},
      {"sharing needs the sharing action",
       editor,
       "input",
       {{"name", "a.txt", ""}, {"tenantID", "shared", ""}, {"content", "x", "f"}},
       403,
       ErrorBody("user does not have permission to share the file")},
      {"another organisation",
       editor,
       "input",
       {{"name", "a.txt", ""}, {"tenantID", "org2", ""}, {"content", "x", "f"}},
       403,
       ErrorBody("user is not authorized for the tenant")},
  };
  for (const auto& tc : cases) {
    auto r = s.Upload("/filemgr/stores/" + tc.store, tc.token, tc.parts);
    EXPECT_EQ(r.status, tc.status) << tc.what;
    EXPECT_EQ(r.body, tc.body) << tc.what;
  }
  EXPECT_EQ(s.Blobs(), blobs) << "a refused upload left content behind";
  // A token that can only list files is stopped by the access check on the route, before the
  // handler's own rules. Only part of that message is compared.
  auto guard = s.Upload("/filemgr/stores/input", s.Mint({.actions = "list_files", .tenant = "org1"}),
                        {{"name", "a.txt", ""}, {"content", "x", "f"}});
  EXPECT_EQ(guard.status, 403);
  EXPECT_THAT(guard.body, ::testing::HasSubstr("Required access missed to perform this action"));
}

// Follows one upload through its reply, its content, its info under a hexadecimal id and its audit
// record, with further uploads in between to show when content is stored again and when it is not.
TEST(CreateFile, StoresSharesAndReadsBack) {
  RestServer s;
  const auto sharer = s.Mint({.actions = std::string(kSharer), .tenant = "org1"});
  const std::string bytes = "10.0.0.1\tbad\n";
  // The form's name and the part's file name differ on purpose: the record must carry "hosts.txt",
  // and the audit form data "local-hosts.txt" for the content.
  auto r = s.Upload("/filemgr/stores/input", sharer,
                    {{"name", "hosts.txt", ""}, {"tenantID", "shared", ""}, {"content", bytes, "local-hosts.txt"}});
  ASSERT_EQ(r.status, 201) << r.body;
  vxjson::JSONObject made;
  ASSERT_TRUE(vxjson::Decode(r.body, made));
  EXPECT_EQ(made.AsString("tenantID"), "shared");
  EXPECT_EQ(made.AsString("name"), "hosts.txt");
  EXPECT_FALSE(made.Contains("desc")) << "an empty description is left out";
  // 13 bytes: 8 for the address, one tab, 3 for the word and one newline.
  EXPECT_EQ(made.AsInt64("sizeBytes"), static_cast<int64_t>(bytes.size()));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The expected hash is computed here from the bytes sent, independently of the server, and
  // compared in hexadecimal.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  const std::string sha = util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  EXPECT_EQ(made.AsString("hash"), sha);
  const int64_t id = made.AsInt64("id");

  // The content comes back whole under its odd but expected type.
  auto content = s.Do("GET", util::Sprintf("/filemgr/files/%d/content", id), sharer);
  EXPECT_EQ(content.status, 200);
  EXPECT_EQ(content.headers.Get("Content-Type"), "application/octet-string");
  EXPECT_EQ(content.body, bytes);
  // The id is written in base 16, so 31 would be asked for as 0x1f. The body must equal the
  // upload's reply exactly, as both handlers answer with the same form of the record.
  auto hex_id = s.Do("GET", util::Sprintf("/filemgr/files/0x%x/info", id), sharer);
  EXPECT_EQ(hex_id.status, 200);
  EXPECT_EQ(hex_id.body, r.body);

  // Identical content reuses the stored blob, even into a store that does
  // not exist (the record fails after the save).
  const size_t blobs = s.Blobs();
  auto missing = s.Upload("/filemgr/stores/no-such-store", sharer, {{"name", "n", ""}, {"content", bytes, "f"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorBody("File Manager Store: not found"));
  auto again = s.Upload("/filemgr/stores/input", sharer, {{"name", "again.txt", ""}, {"content", bytes, "f"}});
  ASSERT_EQ(again.status, 201);
  vxjson::JSONObject second;
  ASSERT_TRUE(vxjson::Decode(again.body, second));
  // The new record has a name and tenant of its own but the same hash, and the blob count below
  // has not moved: records can share one stored content.
  EXPECT_EQ(second.AsString("hash"), sha);
  EXPECT_EQ(second.AsString("tenantID"), "org1") << "without tenantID the session's tenant";
  EXPECT_EQ(s.Blobs(), blobs);

  // A CA bundle without certificates is refused by its check, and its
  // content is not kept.
  auto bundle = s.Upload("/filemgr/stores/ca-bundles", sharer, {{"name", "corp", ""}, {"content", "no pem", "b"}});
  // The name "corp" passes the naming rule, so it is the content check that refuses.
  EXPECT_EQ(bundle.status, 400);
  EXPECT_EQ(bundle.body, ErrorBody("no certificates in the CA Bundle"));
  EXPECT_EQ(s.Blobs(), blobs);

  // The audit record of the upload names the store, the id and the form.
  bool seen = false;
  // This test makes several uploads, so the record is picked by its key and by the id of the first
  // file; the flag makes the test fail if no record matches.
  for (const auto& rec : s.AuditRecords()) {
    const auto action = rec.AsObject("audit_event");
    if (!rec.AsString("key").starts_with("FileUpload") || action.AsObject("details").AsInt64("fileID") != id) continue;
    seen = true;
    EXPECT_EQ(action.AsObject("details").AsString("storeName"), "input");
    EXPECT_EQ(action.AsObject("form_data").AsString("name"), "hosts.txt");
    EXPECT_EQ(action.AsObject("form_data").AsString("content"), "local-hosts.txt");
  }
  EXPECT_TRUE(seen) << "no file_upload record for the new file";
}

// Uses three tokens to separate the rules: the editor of org1 may change its own files, the sharer
// shared ones too, and the editor of org2 neither the files of org1 nor, for want of the sharing
// action, shared ones.
TEST(FileProps, ChangesOnlyWhatIsGivenAndGuardsSharedFiles) {
  RestServer s;
  const auto sharer = s.Mint({.actions = std::string(kSharer), .tenant = "org1"});
  const auto editor = s.Mint({.actions = std::string(kEditor), .tenant = "org1"});
  const auto other = s.Mint({.actions = std::string(kEditor), .tenant = "org2"});
  // Uploads as the sharer, who may write to both tenants. The raw reply is returned beside the id,
  // so that a later change which alters nothing can be compared with it byte for byte.
  auto upload = [&](const std::string& tenant, const std::string& store = "input") {
    auto r = s.Upload("/filemgr/stores/" + store, sharer,
                      {{"name", "f.txt", ""}, {"desc", "d", ""}, {"tenantID", tenant, ""}, {"content", tenant, "f"}});
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    return std::pair{o.AsInt64("id"), r.body};
  };
  auto [own, own_body] = upload("org1");
  auto [shared, shared_body] = upload("shared");
  // Placed outside the input store so that a blank name gets past the input naming rule and meets
  // the general one, which answers with another text.
  auto [intel, intel_body] = upload("org1", "intel");
  // Made directly in the database, because the upload route refuses this store.
  auto icon = s.DB().CreateFile("exporter-icon", "icon.png", "", "server", "", {});
  struct Case {
    std::string what;
    std::string token;
    std::string id;
    std::string body;
    int status;
    std::string reply;
  };
  // Rows with "{}" ask for no change, so a 200 must return the upload's own body, and a 403 can
  // only come from the access checks. The id 0x7fff is 32767, far above the few ids made here.
  const std::vector<Case> cases = {
      {"empty object", editor, std::to_string(own), "{}", 200, own_body},
      {"blank name", editor, std::to_string(intel), R"({"name": ""})", 400, ErrorBody("name may not be blank")},
      {"blank input name", editor, std::to_string(own), R"({"name": ""})", 400,
       ErrorBody("input file name '' contains invalid characters")},
      {"input name refused", editor, std::to_string(own), R"({"name": "a/b"})", 400,
       ErrorBody("input file name 'a/b' contains invalid characters")},
      {"no body", editor, std::to_string(own), "", 400, ""},
      {"bad id", editor, "abc", "{}", 400, ErrorBody(R"(Invalid file ID: parsing "abc": invalid syntax)")},
      {"unknown id", editor, "0x7fff", "{}", 404, ErrorBody("File Manager File: not found")},
      {"shared file without sharing", editor, std::to_string(shared), "{}", 403,
       ErrorBody(util::Sprintf("file %d is not accessible", shared))},
      {"shared file with sharing", sharer, std::to_string(shared), "{}", 200, shared_body},
      {"another organisation", other, std::to_string(own), "{}", 403,
       ErrorBody(util::Sprintf("file id %d isn't accessible", own))},
  };
  for (const auto& tc : cases) {
    auto r = s.Do("PATCH", "/filemgr/files/" + tc.id, tc.token, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.what << ": " << r.body;
    // An empty reply in the table means that only the status is compared, as for the request with
    // no body.
    if (!tc.reply.empty()) {
      EXPECT_EQ(r.body, tc.reply) << tc.what;
    }
  }
  if (icon) {
    // Even the sharer is refused, and the text is that of the store rule, which patchFileProps
    // tests before the tenant.
    auto r = s.Do("PATCH", util::Sprintf("/filemgr/files/%d", icon->ID), sharer, "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, ErrorBody("Cannot modify files in the exporter-icon store"));
  }
  // Sends the description alone; the name must still be the one from the upload.
  auto renamed = s.Do("PATCH", util::Sprintf("/filemgr/files/%d", own), editor, R"({"desc": "new"})");
  ASSERT_EQ(renamed.status, 200);
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(renamed.body, o));
  EXPECT_EQ(o.AsString("desc"), "new");
  EXPECT_EQ(o.AsString("name"), "f.txt");
  // Shared files are read by everyone who lists files; other organisations'
  // files by nobody else.
  EXPECT_EQ(s.Do("GET", util::Sprintf("/filemgr/files/%d/info", shared), other).status, 200);
  // The same session that has just read the shared file is refused here, so it is the file's
  // tenant that decides and not the token's actions.
  EXPECT_EQ(s.Do("GET", util::Sprintf("/filemgr/files/%d/content", own), other).status, 403);
  bool update_seen = false;
  // The store's name enters the audit record only after the file and its store were looked up, so
  // a match shows that a change got at least that far and was recorded.
  for (const auto& rec : s.AuditRecords()) {
    if (rec.AsString("key").starts_with("FileUpdate") &&
        rec.AsObject("audit_event").AsObject("details").AsString("storeName") == "input")
      update_seen = true;
  }
  EXPECT_TRUE(update_seen);
}

}  // namespace
}  // namespace tavrin::rest
