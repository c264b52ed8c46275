/*
 * Exercises the YARA domain code from rule text to finished archive. A table of rule files goes
 * through ValidateYara and, where a case allows it, through libyara's compiler, so that the two
 * verdicts are held against each other. Separate tests look at parsed trees, rule lines, the depth
 * bound, wildcards and JSON forms. The archive tests write a Manifest and read the bytes back,
 * either with the helper ReadTarGz, which shows the raw entries, or with ExtractYaraRuleset, which
 * shows what a reader of the archive gets. Failure tables match parts of the messages, so
 * rewording an error breaks them.
 */
#include "domain/yara.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fileapi/hash.h"
#include "lib/vxjson/value.h"
#include "testing/archives.h"
#include "testing/libyara.h"
#include "testing/testing.h"

namespace tavrin::domain {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using tavrin::testing::CompileWithLibyara;

struct ValidationCase {
  // Serves both as the stem of the file written and as gtest's parameter name, so it must be
  // unique and hold only letters, digits and underscores.
  std::string name;
  std::string text;
  std::string error;  // "" when the file is valid; else a part of the error
  // Whether YARA 4.2's compiler reads the language used (rule-set
  // wildcards, for one, came later).
  bool crosscheck = true;
};

class YaraValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// A case with an empty error must pass ValidateYara, and libyara too when cross-checked; any other
// must be refused, but only our own message is compared, since libyara words its errors
// differently.
TEST_P(YaraValidationTest, ValidatesAndAgreesWithLibyara) {
  const auto& c = GetParam();
  testing::TempDir dir;
  auto path = dir.Write(c.name + ".yar", c.text);
  auto st = ValidateYara({path.string()});
  if (c.error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  } else {
    // ASSERT leaves the test at once, which keeps the next line from asking a success for its
    // error.
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
  }
  if (!c.crosscheck) return;
  // Valid files compile; files we refuse do not (YARA refuses undefined
  // identifiers and syntax errors alike).
  auto compiled = CompileWithLibyara(c.text);
  if (c.error.empty()) {
    EXPECT_EQ(compiled.errors, 0) << compiled.first;
  } else {
    EXPECT_GT(compiled.errors, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, YaraValidationTest,
    ::testing::Values(
        ValidationCase{"modules", R"(import "pe"
import "math"
rule mz : exe windows {
  meta:
    author = "ops"   // a comment
    score = -5
    active = true
  strings:
    $mz = "MZ"
    $hex = { 4D 5A ?? [2-4] ( 90 | 00 ) 00 }
    $re = /ab+c[0-9]{2}/is
    $w = "evil" wide ascii nocase fullword
    $x = "key" xor(0x01-0xff)
  condition:
    $mz at 0 and filesize < 1MB and #mz > 0 and @mz[1] == 0 and !mz[1] == 2 and
    pe.number_of_sections > 2 and math.entropy(0, filesize) > 7.0 and
    uint16(0) == 0x5A4D and uint32be(4) & 0xff != 0 and
    pe.sections[0].name contains ".te" and $hex in (0..100) and
    (any of ($re, $w*) or $x)
}
)"},
        ValidationCase{"for_in", R"(import "pe"
rule sections {
  condition:
    for any i in (0..pe.number_of_sections - 1) : (pe.sections[i].name == ".text") and
    for all s in pe.sections : (s.virtual_size > 0) and
    for any k, v in pe.version_info : (k == "CompanyName" and v matches /corp/i)
}
)"},
        ValidationCase{"for_of", R"(rule counts {
  strings:
    $a1 = "one"
    $a2 = "two"
    $ = "anon"
  condition:
    for all of ($a*) : (# > 1 and @ > 10) and 2 of them and all of them in (0..filesize)
}
)"},
        ValidationCase{"rule_reference", R"(private rule base { condition: filesize > 10 }
global rule always { condition: true }
rule uses { condition: base and not always }
)"},
        ValidationCase{"externals", R"(rule first { condition: true }

rule uses_externals {
  condition: ext_size > 10 and first and ext_name contains "x" and ext_size < 99
}
)",
                       "Undefined variable in rule uses_externals (line 3): ext_size\n"
                       "Undefined variable in rule uses_externals (line 3): ext_name"},
        ValidationCase{"wildcards", R"(rule mal_one { condition: true }
rule two_mal { condition: true }
rule pick { condition: any of (mal_*) and all of (*_mal) }
)",
                       "", false},
        ValidationCase{"wildcard_both_ends", R"(rule mal { condition: true }
rule pick { condition: any of (*mal*) }
)",
                       "Undefined variable in rule pick (line 2): *mal*", false},
        ValidationCase{"missing_paren", "rule broken { condition: (true and false }\n", "unable to parse"},
        ValidationCase{"no_name", "rule { condition: true }\n", "line 1: syntax error"},
        ValidationCase{"unterminated", "rule s { strings: $a = \"abc\n condition: $a }\n", "unterminated text string"},
        ValidationCase{"odd_hex", "rule h { strings: $a = { 4D 5 } condition: $a }\n", "whole bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(YaraValidation, EachFileIsValidatedAlone) {
  testing::TempDir dir;
  auto defines = dir.Write("defines.yar", "rule shared { condition: true }\n");
  auto uses = dir.Write("uses.yar", "rule user {\n condition: shared\n}\n");
  // This file does not parse. Its error would read differently from the one expected below, so it
  // shows that the run ends before reaching it.
  auto also_bad = dir.Write("bad.yar", "rule {");
  EXPECT_TRUE(ValidateYara({defines.string()}).has_value());
  // The other file's rule does not count, and the run stops at the first
  // failing file.
  auto st = ValidateYara({defines.string(), uses.string(), also_bad.string()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "invalid rule(s) in \"" + uses.string() + "\": Undefined variable in rule user (line 1): shared");
  // The sentinel is still found after the file name was put in front of it, so a caller can
  // recognise this failure without reading the text.
  EXPECT_TRUE(st.error().Is(ErrYARAUndefinedVariable));

  // A file that cannot be opened fails the run; it is not taken for an empty rule set.
  auto missing = ValidateYara({(dir / "none.yar").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("unable to open rule file \"" + (dir / "none.yar").string()));
}

TEST(YaraValidation, RuleLinesAndTrees) {
  auto set = ParseYara("import \"pe\"\n\n/* two\nlines */ rule a { condition: true }\nrule b\n{ condition:\n a }\n");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(set->Rules.size(), 2u);
  EXPECT_EQ(set->Imports, std::vector<std::string>{"pe"});
  EXPECT_EQ(set->Rules[0].Line, 4);
  EXPECT_EQ(set->Rules[1].Line, 5);
  // A condition made of a lone name is the Identifier node itself, with no wrapper around it.
  EXPECT_EQ(set->Rules[1].Condition.kind, YaraExpr::Kind::Identifier);
  EXPECT_EQ(set->Rules[1].Condition.Text, "a");

  // Members are not references; only the base of a chain is.
  auto loop = ParseYara("rule l { condition: for any x in (1, 2, y) : (x.field == z.other[q]) }");
  ASSERT_TRUE(loop.has_value()) << loop.error().Message();
  // x is bound by the loop, and "field" and "other" follow a dot, so they drop out. What remains
  // is y from the value list, z as the base of a chain and q from inside the index brackets.
  EXPECT_THAT(ValidateVariableReferences(loop->Rules[0], {"l"}), UnorderedElementsAre("y", "z", "q"));
}

// Depth can come from parentheses, from a chain of operators or from prefix operators; each must
// end in an ordinary parse error.
TEST(YaraValidation, DeepConditionsAreRefused) {
  std::string nested = "rule d { condition: " + std::string(5000, '(') + "true" + std::string(5000, ')') + " }";
  std::string chain = "rule c { condition: 1";
  // Alternating + and - gives 40000 operators of two kinds, so the terms cannot be gathered under
  // one node as those of a single repeated operator are.
  for (int i = 0; i < 20000; ++i) chain += " + 1 - 1";
  chain += " == 1 }";
  std::string negations = "rule n { condition: ";
  for (int i = 0; i < 20000; ++i) negations += "not ";
  negations += "true }";
  for (const auto& text : {nested, chain, negations}) {
    auto set = ParseYara(text);
    ASSERT_FALSE(set.has_value());
    EXPECT_THAT(set.error().Message(), HasSubstr("condition nested too deeply"));
  }
  // Long chains of one operator, as generated rules have, stay flat.
  std::string terms = "rule g { condition: filesize > 0";
  for (int i = 0; i < 5000; ++i) terms += " and uint8(" + std::to_string(i) + ") == 0x41";
  terms += " }";
  auto flat = ParseYara(terms);
  ASSERT_TRUE(flat.has_value()) << flat.error().Message();
  // The filesize comparison and the 5000 uint8 comparisons sit side by side under one "and" node,
  // hence 5001; nesting them in pairs would leave two children at the top.
  EXPECT_EQ(flat->Rules[0].Condition.children.size(), 5001u);
}

TEST(YaraValidation, WildcardMatching) {
  const std::set<std::string, std::less<>> names{"mal_one", "two_mal", "other"};
  // "*" matches because nothing is left once its trailing star is removed, and every name begins
  // with the empty string. "*_mal" has no trailing star and matches the end of two_mal.
  struct Case {
    std::string pattern;
    bool match;
  } cases[] = {
      {"mal_*", true},  {"*_mal", true},  {"*", true},        {"nope_*", false},
      {"*nope", false}, {"*mal*", false}, {"mal_one", false},  // exact names are not wildcards
  };
  for (const auto& c : cases) EXPECT_EQ(detail::MatchWildcard(c.pattern, names), c.match) << c.pattern;
}

// ---- records ------------------------------------------------------------------

TEST(YaraRecords, MergeAndJSONForms) {
  JSONObject config;
  YaraRuleset rs;
  // Without a FileID the key gets an empty string; the second Merge into the same config replaces
  // that with the decimal id.
  rs.Merge(config);
  EXPECT_EQ(config.AsString("yara-file-id"), "");
  rs.FileID = 42;
  rs.Merge(config);
  EXPECT_EQ(config.AsString("yara-file-id"), "42");

  YaraSourceOrder order;
  order.Name = "ASC";
  // Only enabled and interval survive as null. The encoder ends its text with a newline, which the
  // manifest.json inside an archive does not have.
  EXPECT_EQ(vxjson::MustEncode(order), "{\"name\":\"ASC\",\"enabled\":null,\"interval\":null}\n");

  // The initialisers are positional: name, namespace, hash, size, path, reader. The path "/x" must
  // not show up in the JSON.
  Manifest m{"set", {ManifestFile{"a.yar", "ns", "00", 3, "/x", nullptr}}};
  EXPECT_EQ(vxjson::MustEncode(m),
            "{\"name\":\"set\",\"files\":[{\"name\":\"a.yar\",\"namespace\":\"ns\",\"hash\":\"00\",\"size\":3}]}\n");
}

// ---- archives -----------------------------------------------------------------

std::string YaraTestSha256(const std::string& s) {
  fileapi::StringReader r(s);
  return *fileapi::HexSHA256(&r);
}

// The file on disk lends its extension to the entry: "b" stored at content-b.yar becomes "b.yar",
// while "a" stored at content-a stays "a", as there is nothing to append.
TEST(YaraArchive, EntryNamesFollowTheFilesOnDisk) {
  testing::TempDir dir;
  auto plain = dir.Write("content-a", "rule a { condition: true }");
  auto yar = dir.Write("content-b.yar", "rule b { condition: true }");
  ::chmod(yar.c_str(), 0640);
  Manifest m{"malware",
             {ManifestFile{"a", "ns1", "", 0, plain.string(), nullptr},
              ManifestFile{"b", "ns2", "", 0, yar.string(), nullptr}}};
  fileapi::StringWriter out;
  auto hash = m.WriteTarGz(out);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  // The returned hash covers the compressed archive as a whole, while the hashes in the manifest
  // each cover one file's content.
  EXPECT_EQ(*hash, YaraTestSha256(out.str()));

  auto members = testing::ReadTarGz(out.str());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "a");
  EXPECT_EQ(members[1].name, "b.yar");
  EXPECT_EQ(members[1].content, "rule b { condition: true }");
  EXPECT_EQ(members[2].name, "manifest.json");
  std::string hb = YaraTestSha256(members[1].content);
  // The listing keeps the name "b" although its entry is "b.yar". The text is compared whole, so
  // the order of the JSON fields matters; 26 is the length of each rule text.
  EXPECT_EQ(members[2].content, R"({"name":"malware","files":[{"name":"a","namespace":"ns1","hash":")" +
                                    YaraTestSha256(members[0].content) +
                                    R"(","size":26},{"name":"b","namespace":"ns2","hash":")" + hb +
                                    R"(","size":26}]})");
  // WriteTarGz also fills Hash and Size in the caller's manifest, not just in the JSON it writes.
  EXPECT_EQ(m.Files[1].Hash, hb);
  EXPECT_EQ(m.Files[1].Size, 26);

  // The same files give the same bytes: nothing time-dependent is written
  // (the gzip header's time stamp is zero).
  ASSERT_GE(out.str().size(), 8u);
  EXPECT_EQ(out.str().substr(4, 4), std::string(4, '\0'));
  // This write starts from a manifest whose Hash and Size are already filled; they must not change
  // the outcome.
  auto again = m.ToTarGzBytes();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->second, *hash);
  EXPECT_EQ(again->first, out.str());
}

TEST(YaraArchive, StreamsRoundTripThroughExtract) {
  Manifest m{"set", {}};
  // Two streams of the same name in one write: each copy is made and
  // removed in turn.
  for (const auto& [name, content] :
       std::vector<std::pair<std::string, std::string>>{{"one.yar", "rule one { condition: true }"},
                                                        {"two.yara", "rule two { condition: false }"},
                                                        {"one.yar", "rule again { condition: true }"}}) {
    ManifestFile f;
    f.Name = name;
    f.Namespace = "default";
    // No Filepath is set, so the content can come only from the stream.
    f.Reader = std::make_shared<fileapi::StringReader>(content);
    m.Files.push_back(std::move(f));
  }
  auto bytes = m.ToTarGzBytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();

  fileapi::StringReader in(bytes->first);
  auto back = ExtractYaraRuleset(in);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Name, "set");
  ASSERT_EQ(back->Files.size(), 3u);
  EXPECT_EQ(back->Files[1].Name, "two.yara");
  EXPECT_EQ(back->Files[1].Size, 29);
  EXPECT_EQ(back->Files[1].Hash, YaraTestSha256("rule two { condition: false }"));
  ASSERT_TRUE(back->Files[1].Reader);
  EXPECT_EQ(*fileapi::ReadAll(*back->Files[1].Reader), "rule two { condition: false }");
  // Entries are found by name: the later entry of a repeated name wins for
  // the first listed file; the second listing keeps no reader of its own.
  ASSERT_TRUE(back->Files[0].Reader);
  EXPECT_EQ(*fileapi::ReadAll(*back->Files[0].Reader), "rule again { condition: true }");
}

TEST(YaraArchive, WriteFailures) {
  // Each case makes one file unwritable: neither path nor stream, a stream without a name, and a
  // path that does not exist. The check also pins the prefix put before the cause.
  struct Case {
    ManifestFile file;
    std::string error;
  } cases[] = {
      {ManifestFile{"nothing", "", "", 0, "", nullptr}, "yara manifest file \"nothing\" did not have valid filepath"},
      {ManifestFile{"", "", "", 0, "", std::make_shared<fileapi::StringReader>("x")},
       "yara manifest file did not include filename with reader"},
      {ManifestFile{"gone", "", "", 0, "/nonexistent/gone.yar", nullptr},
       "unable to open yara manifest file \"gone\" at \"/nonexistent/gone.yar\""},
  };
  for (auto& c : cases) {
    Manifest m{"set", {c.file}};
    fileapi::StringWriter out;
    auto r = m.WriteTarGz(out);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr("failed to write manifest tar gz: " + c.error));
  }
}

TEST(YaraArchive, StreamNamesStayInsideThePrivateDirectory) {
  // A name that climbs out of the temporary directory neither places its
  // copy outside the write's own directory nor its entry outside the place
  // a sensor unpacks the archive in: the entry keeps the last element.
  testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ManifestFile f;
  f.Name = "../../escape.yar";
  f.Reader = std::make_shared<fileapi::StringReader>("rule e { condition: true }");
  Manifest m{"set", {f}};
  auto bytes = m.ToTarGzBytes();
  ::unsetenv("TMPDIR");
  // TMPDIR is unset before this check because a failing ASSERT returns from the test and would
  // leave the variable set for later tests in the process.
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto members = testing::ReadTarGz(bytes->first);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "escape.yar");
  // The manifest gives the same shortened name as the entry, so the two still agree when the
  // archive is read back.
  EXPECT_THAT(members[1].content, ::testing::HasSubstr(R"("files":[{"name":"escape.yar",)"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path().parent_path().parent_path() / "escape.yar"));
  // Nothing is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(YaraArchive, ExtractFailuresAndLimits) {
  struct Case {
    std::string name;
    std::string archive;
    // An empty initialiser keeps the defaults of 256 MiB compressed and 1 GiB inflated, so those
    // cases fail for their content and not for their size.
    YaraArchiveLimits limits;
    std::string error;
  } cases[] = {
      {"no manifest", testing::TarGz({{"a.yar", "rule a { condition: true }"}}), {}, "manifest.json is missing"},
      {"bad manifest", testing::TarGz({{"manifest.json", "{not json"}}), {}, "failed to unmarshal manifest.json"},
      {"not gzip", "plain text", {}, "failed to"},
      {"too large",
       testing::TarGz({{"manifest.json", R"({"name":"x","files":[]})"}}),
       {64, 1 << 20},
       "failed to read yara ruleset: yara ruleset archive is larger than 64 bytes"},
      {"inflates too far",
       testing::TarGz({{"big.bin", std::string(4 << 20, '\0')}, {"manifest.json", R"({"name":"x","files":[]})"}}),
       {1 << 20, 1 << 20},
       "yara ruleset archive inflates to more than 1048576 bytes"},
  };
  // In the last case 4 MiB of zeros compress to a few kilobytes, far below the archive limit of 1
  // MiB, so only the inflated limit of 1048576 bytes can stop it. The large entry is not listed in
  // the manifest, which shows that skipped entries count as well.
  for (const auto& c : cases) {
    fileapi::StringReader in(c.archive);
    auto r = ExtractYaraRuleset(in, c.limits);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(YaraArchive, ExtractIgnoresUnlistedEntries) {
  std::string archive =
      testing::TarGz({{"listed.yar", "rule l { condition: true }"},
                      {"extra.yar", "rule x { condition: true }"},
                      {"manifest.json", R"({"name":"set","files":[{"name":"listed.yar",)"
                                        R"("namespace":"n","hash":"h","size":1},)"
                                        R"({"name":"absent.yar","namespace":"n","hash":"h","size":1}]})"}});
  fileapi::StringReader in(archive);
  auto r = ExtractYaraRuleset(in);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Files.size(), 2u);
  // The listing claims a size of 1; the result holds 26, the length of the entry found.
  EXPECT_EQ(r->Files[0].Size, 26);
  ASSERT_TRUE(r->Files[0].Reader);
  // A listed file without an entry stays in Files with a null Reader and is no error, so callers
  // must test Reader before using it.
  EXPECT_FALSE(r->Files[1].Reader);
}

}  // namespace
}  // namespace tavrin::domain
