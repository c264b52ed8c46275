/*
 * Runs the policy records through their public operations and compares the exact results: merged
 * and filtered settings, JSON forms, mirrored files, sealed header values and modifier texts.
 * Tests that depend on the setting metadata or the default settings call EnsureDefaultMeta first.
 * File contents come from in-memory readers, and the files that get written lie under a temporary
 * directory. Many expectations compare full error messages, so rewording a message in the domain
 * code breaks tests here.
 */
#include "domain/suricata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "domain/crypt.h"
#include "domain/defaultmeta.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"
#include "updater/suricata/parser.h"
#include "updater/suricata/rules.h"

namespace tavrin::domain {
namespace {

using updater::suricata::ResourceType;

// The static makes the initialisation run once per process, and later calls just check its stored
// result. A failed ASSERT_TRUE returns from this helper alone, so the calling test carries on and
// fails further down as well.
void EnsureDefaultMeta() {
  static const bool ok = InitDefaultMeta().has_value();
  ASSERT_TRUE(ok);
}

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- policies ----------------------------------------------------------------------------

TEST(SuricataPolicy, MergeWritesKnownSettingsAndEveryFileID) {
  EnsureDefaultMeta();
  SuricataPolicy p;
  p.Settings.text = R"({"suricata.config.detect.profile": "high", "bro.site.local_nets": "10.0.0.0/8"})";
  p.RulesFileID = 17;
  JSONObject config = JSONObject::New();
  // A value left from before is planted here. The policy has no ConfigFileID, so Merge must
  // overwrite "99" with "" and not leave the old id standing.
  config.Set("suricata-yaml-file-id", "99");
  ASSERT_TRUE(p.Merge(config));
  EXPECT_EQ(config.Get("suricata.config.detect.profile"), JSONValue("high"));
  // The second setting is not one that Merge knows, so it must not reach the sensor configuration.
  EXPECT_FALSE(config.Contains("bro.site.local_nets"));
  EXPECT_EQ(config.Get("suricata-file-id"), JSONValue("17"));
  for (const char* k : {"suricata-classification-file-id", "suricata-yaml-file-id", "suricata-reference-file-id",
                        "suricata-threshold-file-id"})
    EXPECT_EQ(config.Get(k), JSONValue("")) << k;
  EXPECT_EQ(p.GetFileIDs().size(), 5u);

  SuricataPolicy broken;
  // The settings are broken on purpose. Merge has to decode them before its first write, which the
  // empty configuration at the end proves.
  broken.Settings.text = "{not json";
  JSONObject untouched = JSONObject::New();
  auto st = broken.Merge(untouched);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unmarshaling settings: decoding settings: ")) << st.error().Message();
  EXPECT_TRUE(untouched.empty());
}

TEST(SuricataPolicy, ValidateKeepsOnlyAcceptedSettings) {
  EnsureDefaultMeta();
  // An empty want_settings goes with the case that fails. Empty settings text comes out as "{}".
  // The name is refused when it has no characters, while three spaces pass. A value the filter
  // does not accept, like the profile "extreme", is dropped without an error, and the text "on" is
  // stored as the boolean true.
  struct Case {
    std::string name, settings, want_settings, error;
  } cases[] = {
      {"p", "", "{}", ""},
      {"   ", "{}", "{}", ""},
      {"", "{}", "", "blank suricata policy name"},
      {"p",
       R"({"suricata.config.detect.profile": "low", "bro.site.local_nets": "x", "suricata.config.eve.enable": "on"})",
       R"({"suricata.config.detect.profile":"low","suricata.config.eve.enable":true})", ""},
      {"p", R"({"suricata.config.detect.profile": "extreme"})", "{}", ""},
  };
  for (const auto& c : cases) {
    SuricataPolicy p;
    p.Name = c.name;
    p.Settings.text = c.settings;
    auto st = p.Validate(SuricataPolicyMetadata().get());
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // After a refusal there are no settings to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(p.Settings.text, c.want_settings) << c.settings;
  }
  // The name is valid here, so the error can come from the absent metadata alone.
  SuricataPolicy p;
  p.Name = "p";
  auto st = p.Validate(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "nil suricata policy metadata");
}

TEST(SuricataPolicy, DefaultSettingsFillWhatIsMissing) {
  EnsureDefaultMeta();
  const JSONObject& defaults = DefaultSuricataPolicySettings().Settings;
  SuricataPolicy p;
  p.Settings.text = R"({"suricata.config.detect.profile": "high"})";
  ASSERT_TRUE(p.ApplyDefaultSettings(defaults));
  auto settings = p.UnmarshalSettings();
  ASSERT_TRUE(settings);
  // The sizes match because the one stored key is also a key of the defaults. A stored key unknown
  // to the defaults would make the result one larger.
  EXPECT_EQ(settings->size(), defaults.size());
  EXPECT_EQ(settings->Get("suricata.config.detect.profile"), JSONValue("high"));
  EXPECT_EQ(settings->Get("suricata.address_groups.external_net"), JSONValue("!$HOME_NET"));

  SuricataPolicy bad;
  bad.Settings.text = "[1";
  auto st = bad.ApplyDefaultSettings(defaults);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unmarshaling existing settings: "));
  // On a failure the stored text must stay as it was, so that the broken settings are not replaced
  // by the defaults.
  EXPECT_EQ(bad.Settings.text, "[1");
}

TEST(SuricataConfig, DefaultsAndPatches) {
  // Each pair is EnableFlowbits, then DeleteDisabledRules. An absent switch in the patch keeps the
  // base's value, even when that is absent too. False counts as set: {true, true} patched with
  // {false, absent} gives {false, true}.
  struct Case {
    SuricataConfig base, patch, want;
  } cases[] = {
      {{false, false}, {std::nullopt, true}, {false, true}},
      {{false, false}, {}, {false, false}},
      {{true, std::nullopt}, {}, {true, std::nullopt}},
      {{true, true}, {false, std::nullopt}, {false, true}},
  };
  for (const auto& c : cases) {
    auto r = PatchSuricataConfig(c.base, c.patch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.want);
  }
  SuricataPolicy p;
  // Only one switch is given, so the other is still absent until ApplyDefaultConfig turns it into
  // false. The true value must survive that step.
  ASSERT_TRUE(p.UnmarshalConfig(R"({"srmDeleteDisabledRules": true})"));
  ASSERT_TRUE(p.ApplyDefaultConfig());
  EXPECT_EQ(p.Config, (SuricataConfig{false, true}));
  EXPECT_EQ(*SuricataConfig{}.Marshal(), R"({"srmEnableFlowBits":null,"srmDeleteDisabledRules":null})");
  EXPECT_FALSE(p.UnmarshalConfig("{"));
}

TEST(SuricataPolicy, JSONFormEmbedsSettings) {
  SuricataPolicy p;
  p.ID = 3;
  p.Name = "n";
  // The number is written with a closing zero on purpose. Had it passed through a double, it would
  // come back as 1.5 and the comparisons below would fail.
  p.Settings.text = R"({"a":1.50})";
  p.RulesFileID = 9;
  auto text = vxjson::Encode(p);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("settings":{"a":1.50})"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("suricata-file-id":9)"), std::string::npos);
  EXPECT_NE(text->find(R"("config":{"srmEnableFlowBits":null,"srmDeleteDisabledRules":null})"), std::string::npos);
  SuricataPolicy back;
  ASSERT_TRUE(vxjson::Decode(*text, back));
  EXPECT_EQ(back.Settings.text, R"({"a":1.50})");
  EXPECT_EQ(back.RulesFileID, std::optional<int64_t>(9));
  // A policy without settings text must write null, not an empty string or an empty object.
  SuricataPolicy empty;
  EXPECT_NE(vxjson::Encode(empty)->find(R"("settings":null)"), std::string::npos);
}

TEST(SuricataRule, RuleKeysAndRecordKeysAtOneLevel) {
  updater::suricata::Rules rules;
  ASSERT_TRUE(
      updater::suricata::ParseInput("a.rules", "alert tcp any any -> any 80 (msg:\"x\"; sid:7; rev:2;)\n", rules)
          .empty());
  ASSERT_EQ(rules.List.size(), 1u);
  SuricataRule r;
  r.Rule = *rules.List[0];
  r.ID = 5;
  r.SID = "7";
  r.Filename = "suricata.rules";
  // The totals are matching items, pages and all rules, in that order. The last one is 10 so that
  // a swap with the others would show.
  SuricataRules page{{r}, 1, 1, 10};
  auto text = vxjson::Encode(page);
  ASSERT_TRUE(text);
  auto parsed = vxjson::Parse(*text);
  ASSERT_TRUE(parsed);
  // The lookups are dereferenced without checks, so a page without an "items" array of objects
  // crashes the test instead of failing an expectation.
  const JSONObject& item = *(*parsed->object_if()->Get("items").array_if())[0].object_if();
  EXPECT_EQ(item.Get("filename"), JSONValue("suricata.rules"));  // the record's, not the rule's
  EXPECT_EQ(item.Get("sid"), JSONValue("7"));
  EXPECT_TRUE(item.Contains("action")) << *text;
  EXPECT_EQ(parsed->object_if()->Get("totalRuleCount"), JSONValue::Number("10"));
  SuricataRules back;
  ASSERT_TRUE(vxjson::Decode(*text, back));
  ASSERT_EQ(back.Items.size(), 1u);
  EXPECT_EQ(back.Items[0].ID, 5);
  // The rules are compared by their text form, which shows that the rule's own keys were read back
  // from the same object as the record's members.
  EXPECT_EQ(back.Items[0].Rule.String(), r.Rule.String());
}

TEST(ResourceInUseError, TextAndPayload) {
  util::Error e = NewResourceInUseError("SuricataPolicy", "4");
  EXPECT_EQ(e.Message(), "unable to remove SuricataPolicy: resource in use");
  // This has to be an ASSERT, because the next line dereferences the payload.
  ASSERT_NE(e.As<ResourceInUseError>(), nullptr);
  EXPECT_EQ(e.As<ResourceInUseError>()->ResourceID, "4");
}

// ---- sources and modifier files ----------------------------------------------------------

TEST(SuricataModifierFile, Validate) {
  // The name is checked even for a disabled file, and letter case counts, so "Enable.conf" is
  // refused. A disabled file may lack an id, but an enabled one needs it, and 0 is refused like an
  // absent one.
  struct Case {
    std::string name;
    bool enabled;
    std::optional<int64_t> file_id;
    std::string error, url;
  } cases[] = {
      {"enable.conf", false, std::nullopt, "", "keep"},
      {"enable.conf", true, std::nullopt, R"(invalid file ID for modifier file "enable.conf")", "keep"},
      {"enable.conf", true, 0, R"(invalid file ID for modifier file "enable.conf")", "keep"},
      {"Enable.conf", false, 3, R"(unsupported modifier file "Enable.conf")", "keep"},
      {"modify.conf", true, 12, "", "file:///var/mirror/mods/12"},
  };
  for (const auto& c : cases) {
    SuricataModifierFile f;
    f.Name = c.name;
    f.Enabled = c.enabled;
    f.FileID = c.file_id;
    // The marker shows whether Validate wrote the URL. It must survive each case except the
    // enabled file that passes.
    f.URL = "keep";
    // The doubled and the trailing slash must be cleaned away: with file id 12 the result is
    // /var/mirror/mods/12.
    auto st = f.Validate("/var/mirror//mods/");
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.name;
    EXPECT_EQ(f.URL, c.url) << c.name;
  }
}

TEST(SuricataSource, Validate) {
  const std::string hash(64, 'a');
  // The kind check ignores case and outer spaces, so " URL " and "crwd" pass. The file id is
  // dropped just for the exact stored spellings "url" and "CRWD", and the other spellings keep
  // their 5. The name is cut to its last path element, which makes "trailing/" into "trailing".
  // The case with a null byte passes a length of 3, as the literal would otherwise end at that
  // byte.
  struct Case {
    std::string name, kind;
    std::optional<int64_t> file_id;
    std::string file_name, error, want_name, url;
    std::optional<int64_t> want_file_id;
  } cases[] = {
      {"ET", " URL ", 5, "", "", "ET", "", 5},
      {"ET", "url", 5, "", "", "ET", "", std::nullopt},
      {"CS", "CRWD", 5, "", "", "CS", "", std::nullopt},
      {"cs", "crwd", 5, "", "", "cs", "", 5},
      {"x", "ftp", 5, "", R"(unsupported source type "ftp")", "x", "", 5},
      {"dir/sub/local.rules", "file", 7, "local.rules", "", "local.rules",
       "file:///srv/sources/" + hash + "/local.rules", 7},
      {"a.rules", "file", 0, "a.rules", R"(invalid file ID for source file "a.rules")", "a.rules", "", 0},
      // The stored file's name must stay inside the mirror directory.
      {"a.rules", "file", 7, "../../etc/passwd", R"(invalid file name for source file "a.rules")", "a.rules", "", 7},
      {"a.rules", "file", 7, "..", R"(invalid file name for source file "a.rules")", "a.rules", "", 7},
      {"a.rules", "file", 7, "", R"(invalid file name for source file "a.rules")", "a.rules", "", 7},
      {"a.rules", "file", 7, std::string("a\0b", 3), R"(invalid file name for source file "a.rules")", "a.rules", "",
       7},
      {"trailing/", "url", std::nullopt, "", "", "trailing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SuricataSource s;
    s.Name = c.name;
    s.EntityType = c.kind;
    s.FileID = c.file_id;
    auto st = s.Validate("/srv/sources", c.kind == "file" ? hash : "", c.file_name);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.name << " " << c.file_name;
    EXPECT_EQ(s.Name, c.want_name);
    // A refused source must be left without a URL, so the expected text is empty in every failing
    // case.
    EXPECT_EQ(s.URL, c.url) << c.name;
    EXPECT_EQ(s.FileID, c.want_file_id) << c.name << " " << c.kind;
  }
}

TEST(SuricataMirror, WritesFileBackedInputsOnly) {
  testing::TempDir dir;
  SuricataSource s;
  s.Name = "local.rules";
  s.EntityType = "file";
  s.FileID = 4;
  s.Enabled = true;
  // Validate has to come before Mirror, because it sets the URL that Mirror writes to.
  ASSERT_TRUE(s.Validate((dir / "sources").string(), "abc", "local.rules"));
  fileapi::StringReader content("alert ip any any -> any any (sid:1;)\n");
  ASSERT_TRUE(s.Mirror(&content));
  const auto path = dir / "sources" / "abc" / "local.rules";
  EXPECT_EQ(ReadFile(path), "alert ip any any -> any any (sid:1;)\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sources" / "abc").c_str(), &st), 0);
  // The mask removes the file type bits. What remains must let the owner in and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted at the target is not followed.
  std::filesystem::remove(path);
  // The link points to a file that does not exist, so following it would create "victim". Its
  // absence below proves that nothing was written through the link.
  std::filesystem::create_symlink(dir / "victim", path);
  fileapi::StringReader again("x");
  auto linked = s.Mirror(&again);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Message().starts_with("creating file ")) << linked.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir / "victim"));

  SuricataSource disabled = s;
  disabled.Enabled = false;
  // The URL names a path that could be written. That way it is the switch, and in the next case
  // the kind, that prevents the write, not a bad target.
  disabled.URL = "file://" + (dir / "nothing").string();
  fileapi::StringReader c2("x");
  ASSERT_TRUE(disabled.Mirror(&c2));
  SuricataSource url = disabled;
  // This copy is enabled and still has a "file" URL, so its kind alone must stop the write. One
  // check at the end covers both copies.
  url.Enabled = true;
  url.EntityType = "url";
  ASSERT_TRUE(url.Mirror(&c2));
  EXPECT_FALSE(std::filesystem::exists(dir / "nothing"));

  // The modifier file is not enabled, yet its URL is still judged. Unlike a source, it does not
  // skip the work when it is switched off.
  SuricataModifierFile m;
  m.URL = "https://example.com/x";
  fileapi::StringReader c3("x");
  auto st2 = m.Mirror(&c3);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), R"(cannot mirror file with scheme "https")");
  // A path with ".." in it is refused, although the scheme is right and it begins with the
  // temporary directory.
  m.URL = "file://" + dir.path().string() + "/../escape";
  EXPECT_FALSE(m.Mirror(&c3));
  // The URL is the one just refused, so success here means that missing content is noticed before
  // the URL is looked at.
  EXPECT_TRUE(m.Mirror(nullptr));
}

TEST(ToSuricataResources, EnabledRecordsInOrder) {
  SuricataSource off;
  off.Name = "url";
  SuricataSource on;
  on.ID = 4;
  on.Name = "My feed";
  on.Enabled = true;
  on.URL = "https://rules.example.com/a.rules";
  on.Headers = {{"X-Token", {"t"}}};
  SuricataModifierFile mod;
  mod.ID = 9;
  mod.Name = "modify.conf";
  mod.Enabled = true;
  SuricataSource bad = on;
  // The space in the host keeps the URL from parsing. This record shares ID 4 with the good one,
  // so the count of two and the ID "9" in second place show that it was dropped.
  bad.URL = "http://a b/";
  auto res = ToSuricataResources({&off, &on, &bad, &mod});
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].ID, "4");
  // The type is looked up from the record's name. A name without an entry keeps the zero value and
  // the resource still goes through.
  EXPECT_EQ(static_cast<int>(res[0].Type), 0);  // "My feed" is no table key
  ASSERT_TRUE(res[0].URL);
  EXPECT_EQ(res[0].URL->String(), "https://rules.example.com/a.rules");
  EXPECT_EQ(res[0].Headers, on.Headers);
  EXPECT_EQ(res[1].ID, "9");
  EXPECT_EQ(res[1].Type, ResourceType::Modifier);
  // An empty URL is not a parse failure: the modifier file stays in the list, with no URL set.
  EXPECT_FALSE(res[1].URL);
  // GetHeaders returns null for a modifier file, which must come out as an empty map.
  EXPECT_TRUE(res[1].Headers.empty());
}

TEST(SuricataSource, SecretHeadersAreSealedAndRedacted) {
  auto key = GenerateAES256Key();
  auto crypter = NewCrypterWithKey(*key);
  ASSERT_TRUE(crypter);
  SuricataSource s;
  s.Name = "falcon";
  s.EntityType = "CRWD";
  s.Headers = {{"x-vantrel-source-type", {"CRWD"}}, {"clientID", {"id"}}, {"clientSecret", {"s3cr3t"}}};
  // A plain value needs no stored record, so null is accepted here.
  ASSERT_TRUE(s.SealSecretHeaders(**crypter, nullptr));
  EXPECT_TRUE(s.Headers["clientSecret"][0].starts_with("aes256:"));
  // Only the secret header is encrypted, and the client id beside it stays readable.
  EXPECT_EQ(s.Headers["clientID"][0], "id");
  const SuricataSource stored = s;

  SuricataSource reply = stored.Redacted();
  EXPECT_EQ(reply.Headers["clientSecret"][0], "**REDACTED**");
  // The whole encoded reply is searched, so the encrypted form must not turn up under another key
  // either.
  EXPECT_EQ(vxjson::Encode(reply)->find("aes256:"), std::string::npos);

  // A client hands the reply back unchanged: the stored secret is kept.
  ASSERT_TRUE(reply.SealSecretHeaders(**crypter, &stored));
  EXPECT_EQ(reply.Headers["clientSecret"], stored.Headers.at("clientSecret"));
  // With no stored record the marker cannot be resolved. Sealing must fail, since otherwise the
  // marker itself would be encrypted and take the place of the secret.
  SuricataSource orphan = stored.Redacted();
  EXPECT_FALSE(orphan.SealSecretHeaders(**crypter, nullptr));

  // Opening happens on a copy, so the stored record keeps its sealed value.
  SuricataSource fetch = stored;
  ASSERT_TRUE(fetch.OpenSecretHeaders(**crypter));
  EXPECT_EQ(fetch.Headers["clientSecret"][0], "s3cr3t");
}

// ---- single modifiers and modifier files ------------------------------------------------------

TEST(SuricataModifier, TextAndValidation) {
  auto parsed = updater::suricata::ParseModifiers("- sid:2001\n");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  SuricataModifier m;
  m.Modifier = (*parsed)[0];
  m.Comment = "first\nsecond";
  EXPECT_EQ(m.String(), "# first\n# second\n- sid:2001");
  EXPECT_TRUE(m.Validate());
  SuricataModifier trailing = m;
  // The comment "note" with a line feed splits into two parts, the second of them empty, so a bare
  // "# " line follows the first.
  trailing.Comment = "note\n";
  EXPECT_EQ(trailing.String(), "# note\n# \n- sid:2001");
  SuricataModifier none;
  EXPECT_EQ(none.Validate().error().Message(), "nil Modifier");
  EXPECT_EQ(String(std::vector<SuricataModifier>{m, trailing}), m.String() + "\n" + trailing.String());
  EXPECT_EQ(String(std::vector<SuricataModifier>{}), "");

  // A modifier parsed from text carries just its action type. The encoder has to add the action's
  // name, or the decoded copy would not give the same text.
  auto text = vxjson::Encode(m);
  ASSERT_TRUE(text);
  SuricataModifier back;
  ASSERT_TRUE(vxjson::Decode(*text, back)) << *text;
  ASSERT_TRUE(back.Modifier);
  EXPECT_EQ(back.String(), m.String());
  SuricataModifier bare;
  ASSERT_TRUE(vxjson::Decode(R"({"id": 3, "comment": "c"})", bare));
  EXPECT_FALSE(bare.Modifier);
  EXPECT_EQ(bare.ID, 3);
}

// An in-memory file that counts how often it is closed. The counter belongs to the test and must
// outlive the file. Each call adds one, so a count of 1 proves there was no second close.
class StringFile : public fileapi::FsFile {
 public:
  explicit StringFile(std::string data, int* closes = nullptr) : r_(std::move(data)), closes_(closes) {}
  util::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  util::Status Close() override {
    if (closes_) ++*closes_;
    return util::Ok();
  }
  util::Result<fileapi::FileStat> Stat() override { return fileapi::FileStat{}; }

 private:
  fileapi::StringReader r_;
  int* closes_;
};

TEST(AugmentSuricataModifierFileContent, PrefixesMatchLines) {
  int closes = 0;
  // The four lines cover a match with leading spaces, a comment, a line that already has an
  // action, and a last line without a line feed. Only the first and last get "- " in front, the
  // spaces are trimmed, and no line feed is added at the end.
  auto in = std::make_unique<StringFile>("  msg:\"ET POLICY\"\n# comment\n+ sid:5\n2019401", &closes);
  // The action comes from the last path element, ignoring case, so DISABLE.conf gives "-".
  auto out = AugmentSuricataModifierFileContent("/mods/policy/DISABLE.conf", std::move(in));
  ASSERT_TRUE(out);
  EXPECT_EQ(closes, 1);  // the input is closed once it has been read
  auto text = fileapi::ReadAll(**out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "- msg:\"ET POLICY\"\n# comment\n+ sid:5\n- 2019401");

  auto other = std::make_unique<StringFile>("sid:1\n");
  // The raw pointer is taken before the move, so that the test can tell the same object from a
  // copy with equal content.
  StringFile* other_raw = other.get();
  auto same = AugmentSuricataModifierFileContent("rules.txt", std::move(other));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), other_raw);  // returned unread

  // A trailing slash does not hide the file name. The tab is trimmed, and the blank line gets no
  // action in front.
  auto enable = AugmentSuricataModifierFileContent("enable.conf/", std::make_unique<StringFile>("\tsid:1\n\n"));
  EXPECT_EQ(*fileapi::ReadAll(**enable), "+ sid:1\n\n");
}

}  // namespace
}  // namespace tavrin::domain
