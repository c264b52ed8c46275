// The YARA source and rule-set operations through the public schema's
// executor, over a real store and build consumer: uploads checked by the
// server's parser (and the rule files it accepts by YARA's own compiler),
// the rebuilds an update asks for, the resolved fields, the lists and the
// copies between tenants.
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/graphql/scalars.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "sensorgraph/yara_fixture_test.h"
#include "sensorgraph/yara_sources.h"
#include "testing/libyara.h"
#include "testing/testing.h"

namespace tavrin::sensorgraph {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sensordb::testsupport::Texts;

// Sends YARA source and rule-set operations through the GraphQL executor as ann of org1 and
// compares the reply's JSON text. A test first puts rows and files straight into the store, then
// calls Run or RunWith, which build a new session, request and audit builder per call. After the
// reply it looks at what the operation left behind: table rows, content files, the build
// consumer's channels or the audit record. Because `audit_` is replaced on each call, it must be
// read before the next query. Consumer, enforcement and tenants are fixture state read at call
// time, so a test can change them between queries.
constexpr std::string_view kValidRules = "rule seen { strings: $a = \"evil\" condition: $a }";
// Refers to a variable no rule defines.
constexpr std::string_view kInvalidRules = "rule broken { condition: undefined_thing }";

// Leaves `path` empty, which marks the upload as held in memory; ValidatingAFile relies on that to
// tell the two kinds apart. The size is taken from the stored copy, so it has to come after `data`
// is set.
std::shared_ptr<graphql::Upload> InMemory(std::string name, std::string_view bytes) {
  auto u = std::make_shared<graphql::Upload>();
  u->filename = std::move(name);
  u->data = std::string(bytes);
  u->size = u->data.size();
  return u;
}

// The quotes are part of the text, so callers insert it with %s and not %q. Marker(0) yields
// "@upload:0" in quotes, which RunWith swaps for the real upload marker of file 0 before
// executing.
std::string Marker(size_t i) { return yaratest::UploadText(i); }

// Gives each test a temporary directory of its own through TMPDIR, so a check that leaves its copy
// behind shows up in TmpEmpty. The environment belongs to the whole process, hence the save and
// restore around each test.
class YaraApiTest : public yaratest::YaraResolversTest {
 protected:
  void SetUp() override {
    YaraResolversTest::SetUp();
    // In-memory uploads are copied here for their check.
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable. An unset variable becomes nullopt, distinct from one set to an empty
    // text, and TearDown needs that difference.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before must be unset again: setting it to an empty text would
    // leave later tests in this process with a different environment.
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    YaraResolversTest::TearDown();
  }
  // Holds when the directory has no entries at this moment, so it is asked after the reply is in.
  // It is checked for refused uploads as well as accepted ones, since both paths must clean up
  // their copy.
  bool TmpEmpty() const { return std::filesystem::is_empty(tmp_.path()); }

  // createYaraSource with one uploaded file (or none: `u` null).
  std::string CreateSource(const std::string& name, std::shared_ptr<graphql::Upload> u,
                           const std::string& fields = "id name file { name sizeBytes hash }") {
    std::vector<std::shared_ptr<graphql::Upload>> files;
    // With `u` null the list stays empty while the variables below still carry Marker(0). The
    // resolver then meets a marker with no file behind it, which is the "empty" case of the
    // creation test.
    if (u) files.push_back(std::move(u));
    return RunWith("mutation($in: NewYaraSource!) { createYaraSource(input: $in) { " + fields + " } }",
                   util::Sprintf(R"({"in":{"name":%q,"namespace":"ns","enabled":true,"file":%s}})", name, Marker(0)),
                   std::move(files));
  }
  // The default action is list_yara alone, narrower than RunWith's default, so a passing case
  // shows that validating needs no right to edit. Unlike CreateSource, this puts `u` in the list
  // even when it is null, so callers pass a real upload.
  std::string Validate(std::shared_ptr<graphql::Upload> u, std::string actions = "list_yara") {
    return RunWith("mutation($in: FileValidationYara!) { validateYaraFile(input: $in) { isValid } }",
                   util::Sprintf(R"({"in":{"file":%s}})", Marker(0)), {std::move(u)}, std::move(actions));
  }
  // Reads the table directly and so sees the sources of all tenants, including those the session
  // could not list.
  std::vector<std::string> SourceNames() { return Texts(*db_, "SELECT Name FROM YaraSource ORDER BY ID"); }

  // Kept apart from `out_`, where spooled uploads and build output go; otherwise those files would
  // make TmpEmpty fail.
  tavrin::testing::TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(YaraApiTest, TheRuleTextsAgreeWithYara) {
  // The fixtures mean what the cases below take them for.
  EXPECT_EQ(tavrin::testing::CompileWithLibyara(std::string(kValidRules)).errors, 0);
  EXPECT_GT(tavrin::testing::CompileWithLibyara(std::string(kInvalidRules)).errors, 0);
}

TEST_F(YaraApiTest, CreatingASourceChecksItsUploadWhileEnforced) {
  // Stored before the loop under org2, a tenant the session does not have, to show that a source
  // name is refused even when its holder is out of reach.
  AddSource("taken", "org2");
  struct Case {
    std::string name;
    bool enforce;
    std::string source;
    std::shared_ptr<graphql::Upload> upload;
    std::string want;  // a part of the reply
    bool stored;
  };
  // Enforcement covers the extension and the rule text but not the base name: "loose" stores
  // invalid rules from notes.txt, while "path" is refused with enforcement off too. Expected texts
  // ending in a colon and a space stop just before the underlying error's own wording. The cases
  // share one store, so each needs a source name of its own.
  const std::vector<Case> cases = {
      {"upper-case extension", true, "upper", InMemory("rules.YAR", kValidRules),
       util::Sprintf(R"("name":"upper","file":{"name":"rules.YAR","sizeBytes":%d,"hash":")", kValidRules.size()), true},
      {"four-letter extension", true, "four", InMemory("rules.yara", kValidRules),
       R"("message":"Failed to create yara file \"rules.yara\" for \"four\": YARA file must have .yar extension")",
       false},
      {"invalid rules", true, "invalid", InMemory("bad.yar", kInvalidRules),
       R"("message":"Failed to create yara file \"bad.yar\" for \"invalid\": input: YARA file is not valid: invalid rule(s) in \"bad.yar\": )",
       false},
      {"not enforced: anything goes", false, "loose", InMemory("notes.txt", kInvalidRules),
       R"("name":"loose","file":{"name":"notes.txt")", true},
      {"a path as the file name", false, "path", InMemory("../../x.yar", kValidRules),
       R"("message":"file name \"../../x.yar\" is not allowed")", false},
      {"no file behind the marker", true, "empty", nullptr,
       R"("message":"Failed to create yara file source \"\" for \"empty\": request yara file is empty")", false},
      {"a name another tenant uses", true, "taken", InMemory("t.yar", kValidRules),
       R"("message":"Unable to validate yara: )", false},
  };
  // Keeps the reply for "upper", whose expected text breaks off at the hash; the hash is read from
  // here after the loop to find the stored file.
  std::string accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes effect without rebuilding the schema, because the resolvers hold a pointer to `api_`.
    api_.enforce = c.enforce;
    const std::string got = CreateSource(c.source, c.upload);
    EXPECT_THAT(got, HasSubstr(c.want));
    if (c.source == "upper") accepted = got;
    // Picks the refused extension case: "four-letter extension" matches both conditions, while
    // "upper-case extension" is stored and is skipped.
    if (c.name.find("extension") != std::string::npos && !c.stored) {
      EXPECT_THAT(got, HasSubstr(R"("extensions":{"code":"UNPROCESSABLE_CONTENT"})"));
    }
    const auto names = SourceNames();
    // Counting rather than searching also catches a duplicate. "taken" expects 1 although its case
    // stores nothing: that one is org2's row from before the loop, and 2 would mean the refused
    // create went in.
    EXPECT_EQ(std::count(names.begin(), names.end(), c.source), c.stored ? 1 : (c.source == "taken" ? 1 : 0));
    EXPECT_TRUE(TmpEmpty());
  }
  // The accepted file is stored by content and compiles with YARA.
  vxjson::JSONValue reply;
  ASSERT_TRUE(vxjson::Decode(accepted, reply)) << accepted;
  const vxjson::JSONObject source = reply.object_if()->AsObject("data").AsObject("createYaraSource");
  // The content directory names a file by its hash alone, so the hash in the reply is enough to
  // find it; the uploaded name plays no part.
  const std::string stored = tavrin::testing::ReadFile(ContentDir() / source.AsObject("file").AsString("hash"));
  EXPECT_EQ(stored, kValidRules);
  EXPECT_EQ(tavrin::testing::CompileWithLibyara(stored).errors, 0);
  // The input names no tenant, so org1 comes from the session.
  EXPECT_EQ(TenantOf("yara", source.AsInt64("id")), "org1");
}

TEST_F(YaraApiTest, ValidatingAFile) {
  // A spooled upload is checked where the transport left it.
  auto spooled = [&](const std::string& name, std::string_view bytes) {
    auto u = std::make_shared<graphql::Upload>();
    u->filename = name;
    // The name on disk differs from `filename` on purpose: "bad.yar" lies at "spool-bad.yar", so
    // an error that quotes the path instead of the upload's name is noticed.
    u->path = out_.path() / ("spool-" + name);
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the upload is used.
    std::ofstream(u->path, std::ios::binary) << bytes;
    u->size = bytes.size();
    return u;
  };
  auto huge = spooled("huge.yar", "");
  // Grows the file to one byte past the cap, which the expected message gives as 67108864. The
  // upload's `size` stays 0 from the empty text, so the refusal has to come from the file itself
  // and not from the declared size.
  std::filesystem::resize_file(huge->path, kMaxYaraValidationBytes + 1);
  struct Case {
    std::string name;
    std::shared_ptr<graphql::Upload> upload;
    std::string actions;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid, in memory", InMemory("ok.yar", kValidRules), "list_yara",
       R"({"data":{"validateYaraFile":{"isValid":true}}})"},
      {"valid, spooled", spooled("ok.yar", kValidRules), "edit_yara_rulesets",
       R"({"data":{"validateYaraFile":{"isValid":true}}})"},
      {"invalid, in memory", InMemory("bad.yar", kInvalidRules), "list_yara",
       R"("message":"YARA file is not valid: invalid rule(s) in \"bad.yar\": )"},
      {"invalid, spooled", spooled("bad.yar", kInvalidRules), "list_yara",
       R"("message":"YARA file is not valid: invalid rule(s) in \"bad.yar\": )"},
      {"over the cap", huge, "list_yara", R"("message":"YARA file is larger than 67108864 bytes")"},
      {"no YARA action", InMemory("ok.yar", kValidRules), "list_file_sources", R"("message":"not authorized")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Validate(c.upload, c.actions);
    EXPECT_THAT(got, HasSubstr(c.want));
    // A parser error could easily quote the file it read. Neither the temporary copy's directory
    // nor the spool directory may reach the client.
    EXPECT_THAT(got, Not(HasSubstr(tmp_.path().string())));
    EXPECT_THAT(got, Not(HasSubstr(out_.path().string())));
    EXPECT_TRUE(TmpEmpty());
    if (!c.upload->path.empty()) {
      EXPECT_TRUE(std::filesystem::exists(c.upload->path));  // the request's to remove
    }
  }
}

TEST_F(YaraApiTest, AnUpdateRebuildsWhenWhatSensorsLoadChanges) {
  const int64_t s = SourceWithRules("src", "src.yar", std::string(kValidRules));
  const int64_t set = AddRuleset("set", "org1");
  // Rebuilds are asked for through the rule sets that hold the source; without this link there
  // would be nothing to rebuild.
  Link(set, {s});
  // Before the build consumer is up the rebuild fails; the update stays.
  EXPECT_THAT(Run(util::Sprintf(R"(mutation { updateYaraSource(input: {id: %d, namespace: "first"}) { id } })", s)),
              HasSubstr(util::Sprintf(R"("message":"Updated source %d successfully but failed to process associated )"
                                      R"(rulesets: yara source %d failed to process yara ruleset %d from associated )"
                                      R"(yara rulesets [%d]: yara build consumer is not available")",
                                      s, s, set, set)));
  EXPECT_EQ(Column("YaraSource", s, "Namespace"), "first");
  // Not started, so a requested build stays in the input channel where the test can take it out.
  // The channel has a single place.
  auto& consumer = UseConsumer(1, false);
  struct Case {
    std::string fields;  // of the UpdateYaraSource input
    bool file;
    bool rebuilt;
    std::string want;
  };
  // The cases run in turn on one source and their changes add up: the first renames it to
  // "renamed", which the refusal after the loop expects to see. Metadata leaves the channel empty,
  // while giving the enabled flag, the namespace or a file queues a build.
  const std::vector<Case> cases = {
      {R"(name: "renamed")", false, false, R"("name":"renamed")"},
      {R"(description: "d", interval: 60, tenantID: "org1")", false, false, R"("description":"d","interval":60)"},
      {"enabled: true", false, true, R"("enabled":true)"},  // unchanged, still a rebuild
      {R"(namespace: "ns-src")", false, true, R"("namespace":"ns-src")"},
      {"", true, true, R"("file":{"name":"new.yar")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    std::vector<std::shared_ptr<graphql::Upload>> files;
    std::string input = util::Sprintf("id: %d", s);
    if (!c.fields.empty()) input += ", " + c.fields;
    if (c.file) {
      files.push_back(InMemory("new.yar", "rule fresh { condition: true }"));
      input += ", file: $f";
    }
    // The operation declares $f just when the input uses it, since GraphQL validation rejects an
    // unused variable and RunWith expects no validation errors. The file case thus becomes "id: 1,
    // file: $f" for a source with ID 1.
    const std::string got = RunWith(
        std::string(c.file ? "mutation($f: Upload)" : "mutation") + " { updateYaraSource(input: {" + input +
            "}) { name description interval enabled namespace updatedBy file { name } } }",
        c.file ? util::Sprintf(R"({"f":%s})", Marker(0)) : "{}", files);
    EXPECT_THAT(got, HasSubstr(c.want));
    EXPECT_THAT(got, HasSubstr(R"("updatedBy":"ann")"));
    // Taking the batch out also frees the channel's one place; left there, it would block the next
    // case's build and be mistaken for it.
    auto batch = consumer.InputChannel().TryReceive();
    EXPECT_EQ(batch.has_value(), c.rebuilt);
    if (batch && c.file) {
      // The rule set holds one source, so the first entry of the batch is that source's file. It
      // must carry the new name, which shows that the build was queued with the file from this
      // update.
      EXPECT_EQ(std::any_cast<const domain::ProcessorFile&>(batch->front().Meta).Name, "new.yar");
    }
  }
  // A refused file names the stored source when the input names none.
  EXPECT_THAT(RunWith(util::Sprintf(R"(mutation($f: Upload) { updateYaraSource(input: {id: %d, file: $f}) { id } })", s),
                      util::Sprintf(R"({"f":%s})", Marker(0)), {InMemory("x.txt", kValidRules)}),
              HasSubstr(R"("message":"Failed to update yara file \"x.txt\" for \"renamed\": YARA file must have .yar extension")"));
  // The refusal comes before any rebuild is asked for, so the channel stays empty.
  EXPECT_FALSE(consumer.InputChannel().TryReceive().has_value());
}

TEST_F(YaraApiTest, TheFieldsOfASource) {
  const std::string fields = "file { name tenantID } inUse isProcessing processingError rulesets { name }";
  auto one = [&](int64_t id) { return Run(util::Sprintf("query { yaraSource(id: %d) { %s } }", id, fields)); };
  const int64_t held = SourceWithRules("held", "held.yar", std::string(kValidRules));
  const int64_t r1 = AddRuleset("r1", "org1");
  const int64_t r2 = AddRuleset("r2", "org1");
  Link(r1, {held});
  Link(r2, {held});
  // The error is recorded on the rule set, not on the source. "held" reports it through r2,
  // although r1, which holds it too, has none.
  ASSERT_TRUE(db_->ReplaceYaraRulesetErrors(r2, util::Error("r2 failed")));
  const int64_t bare = AddSource("bare", "org1");

  // Before the build consumer is up nothing can say whether a build runs:
  // the non-null field nulls the source, and so the whole answer.
  EXPECT_THAT(one(held), HasSubstr(util::Sprintf(
                             R"("message":"Unable to fetch yara processor for yara source %d")", held)));
  auto& consumer = UseConsumer(1, true);
  EXPECT_EQ(one(held),
            R"({"data":{"yaraSource":{"file":{"name":"held.yar","tenantID":"org1"},"inUse":true,)"
            R"("isProcessing":false,"processingError":"r2 failed","rulesets":[{"name":"r1"},{"name":"r2"}]}}})");
  EXPECT_EQ(one(bare),
            R"({"data":{"yaraSource":{"file":null,"inUse":false,"isProcessing":false,"processingError":null,"rulesets":[]}}})");

  // While a rule set holding it builds, the source is processing too: the
  // result queue is full, so the build of a rule file gone from the content
  // directory stops while it reports its failure.
  const auto lost = AddFile("yara", "lost.yar", "rule lost { condition: true }", "org1");
  const int64_t r3 = AddRuleset("r3", "org1");
  // "held" has an intact file of its own; it will count as processing purely because it shares r3
  // with "lost".
  Link(r3, {held, AddSource("lost", "org1", lost.ID)});
  std::filesystem::remove(ContentDir() / lost.Hash);
  domain::FileProcessingResult filler;
  // Fills the single place of the result channel. This has to happen before the build is
  // published, or the failure could be reported and the build finished before the status is read.
  ASSERT_TRUE(consumer.OutputChannel().TryOffer(std::move(filler)));
  // Empties the result channel when the scope ends, also when an ASSERT below returns early, so
  // the blocked build can finish before TearDown stops the consumer. It gives up once 200 ms pass
  // without a result.
  struct Draining {
    domain::Consumer& c;
    ~Draining() {
      while (c.OutputChannel().ReceiveFor(std::chrono::milliseconds(200)).has_value()) {
      }
    }
  } draining{consumer};
  ASSERT_TRUE(publishYaraRulesetMessage(User(), To(), r3));
  // Publishing just queues the build, so the status is polled until the consumer has picked it up;
  // asking at once could still find it idle.
  ASSERT_TRUE(tavrin::testing::Eventually([&] {
    auto st = consumer.GetJobStatus(r3);
    return st && st->InProgress;
  }));
  EXPECT_THAT(one(held), HasSubstr(R"("isProcessing":true)"));

  // Other tenants' sources are out of reach; shared ones can be read.
  const int64_t theirs = AddSource("theirs", "org2");
  EXPECT_THAT(Run(util::Sprintf("query { yaraSource(id: %d) { name } }", theirs)),
              HasSubstr(util::Sprintf(R"("message":"yara %d is not accessible")", theirs)));
  const int64_t common = AddSource("common", "shared");
  EXPECT_EQ(Run(util::Sprintf("query { yaraSource(id: %d) { name tenantID } }", common)),
            R"({"data":{"yaraSource":{"name":"common","tenantID":"shared"}}})");
  EXPECT_THAT(Run(util::Sprintf("query { yaraSource(id: %d) { name } }", common), "edit_file_sources"),
              HasSubstr(R"("message":"not authorized")"));
}

TEST_F(YaraApiTest, ListsKeepToTheSessionsTenant) {
  // One list of names fills both tables, so the two queries can share an input. org1 sees its own
  // two and the shared one, three in all; gamma belongs to org2 and must stay out.
  for (auto [name, tenant] : std::vector<std::pair<std::string, std::string>>{
           {"alpha", "org1"}, {"beta", "shared"}, {"gamma", "org2"}, {"delta", "org1"}}) {
    AddSource(name, tenant);
    AddRuleset(name + "-set", tenant);
  }
  struct Case {
    std::string input;
    std::string sources;   // the reply of yaraSources
    std::string rulesets;  // of yaraRulesets
  };
  // Asking for org2 neither fails nor widens the list: the session's three come back. The search
  // ignores case, so "ELT" finds delta. `count` is the total before paging: in descending order
  // the names are delta, beta, alpha, and start 1 with limit 1 leaves beta, with the count still
  // 3.
  const std::vector<Case> cases = {
      {"", R"({"count":3,"sources":[{"name":"alpha"},{"name":"beta"},{"name":"delta"}]})",
       R"({"count":3,"rulesets":[{"name":"alpha-set"},{"name":"beta-set"},{"name":"delta-set"}]})"},
      {R"((input: {tenantID: "org2"}))", R"({"count":3,"sources":[{"name":"alpha"},{"name":"beta"},{"name":"delta"}]})",
       R"({"count":3,"rulesets":[{"name":"alpha-set"},{"name":"beta-set"},{"name":"delta-set"}]})"},
      {R"((input: {search: "ELT"}))", R"({"count":1,"sources":[{"name":"delta"}]})",
       R"({"count":1,"rulesets":[{"name":"delta-set"}]})"},
      {"(input: {order: {name: DESC}, pagination: {start: 1, limit: 1}})", R"({"count":3,"sources":[{"name":"beta"}]})",
       R"({"count":3,"rulesets":[{"name":"beta-set"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Run("query { yaraSources" + c.input + " { count sources { name } } }"),
              R"({"data":{"yaraSources":)" + c.sources + "}}");
    EXPECT_EQ(Run("query { yaraRulesets" + c.input + " { count rulesets { name } } }"),
              R"({"data":{"yaraRulesets":)" + c.rulesets + "}}");
  }
}

TEST_F(YaraApiTest, CreatingAndDeletingRulesets) {
  EXPECT_THAT(Run(R"(mutation { createYaraRuleset(input: {name: "mine", description: "d"}) { name description tenantID createdBy fileID inUse } })"),
              HasSubstr(R"({"data":{"createYaraRuleset":{"name":"mine","description":"d","tenantID":"org1","createdBy":"ann","fileID":null,"inUse":false}}})"));
  EXPECT_EQ(audit_->record().Action.Type, security::audit::ActionType::YaraCreate);
  AddRuleset("theirs", "org2");
  EXPECT_THAT(Run(R"(mutation { createYaraRuleset(input: {name: "theirs"}) { id } })"),
              HasSubstr(R"("message":"Unable to create yara ruleset \"theirs\": )"));
  EXPECT_THAT(Run(R"(mutation { createYaraRuleset(input: {name: "x", tenantID: "shared"}) { id } })"),
              HasSubstr(R"("message":"user is not allowed to share the resource")"));

  // The rule set in use is placed between two free ones in the request. A delete that went through
  // the list one by one would have removed "a" before failing on "used", which is why "a" is
  // looked up afterwards.
  const int64_t a = AddRuleset("a", "org1");
  const int64_t used = AddRuleset("used", "org1");
  const int64_t b = AddRuleset("b", "org1");
  AddPolicy("p", used);
  EXPECT_THAT(Run(util::Sprintf("mutation { deleteYaraRulesets(ids: [%d, %d, %d]) { message } }", a, used, b)),
              HasSubstr(util::Sprintf(R"("message":"unable to remove yara ruleset %d since it is in-use")", used)));
  EXPECT_EQ(Column("YaraRuleset", a, "Name"), "a");  // none deleted
  EXPECT_EQ(Run(util::Sprintf("mutation { deleteYaraRulesets(ids: [%d, %d]) { message } }", a, b)),
            util::Sprintf(R"({"data":{"deleteYaraRulesets":{"message":"Successfully removed yara rulesets [%d %d]"}}})",
                          a, b));
  EXPECT_EQ(audit_->record().Action.Type, security::audit::ActionType::YaraDelete);
  EXPECT_EQ(audit_->record().Action.Description, util::Sprintf("deleted yara rulesets: [%d %d]", a, b));
  EXPECT_EQ(Column("YaraRuleset", a, "Name"), "<none>");
  // An empty list is a success that removes nothing, not an error.
  EXPECT_EQ(Run("mutation { deleteYaraRulesets(ids: []) { message } }"),
            R"({"data":{"deleteYaraRulesets":{"message":"Successfully removed yara rulesets []"}}})");
}

TEST_F(YaraApiTest, CopiesKeepTheSourcesAndStayInsideATenant) {
  // Read when a query builds its session, so it is set first. With org2 available to ann, the
  // refusal of "moved" below comes from the rule set's private source and not from a missing
  // tenant.
  tenants_ = {"org1", "org2"};
  const int64_t s1 = AddSource("s1", "shared", RuleFile("shared", "rule s1 { condition: true }"));
  const int64_t s2 = AddSource("s2", "shared");
  const int64_t archive = AddFile("yara", "common.tar.gz", "built", "shared").ID;
  const int64_t common = AddRuleset("common", "shared", archive);
  Link(common, {s1, s2});
  // The input gives no tenant, so the copy lands in org1. It points at the same archive ID as the
  // original and links the same two shared sources, rather than copying either.
  const std::string got = Run(util::Sprintf(
      R"(mutation { copyYaraRuleset(input: {primaryKey: %d, name: "copy"}) { id name tenantID description fileID createdBy sources { name } file { name tenantID } } })",
      common));
  EXPECT_THAT(got, HasSubstr(util::Sprintf(
                       R"("name":"copy","tenantID":"org1","description":"common set","fileID":%d,"createdBy":"ann",)"
                       R"("sources":[{"name":"s1"},{"name":"s2"}],"file":{"name":"common.tar.gz","tenantID":null}}}})",
                       archive)));
  const auto copy = Texts(*db_, "SELECT ID FROM YaraRuleset WHERE Name = 'copy'");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(Links(std::stoll(copy[0])), (std::vector<std::string>{std::to_string(s1), std::to_string(s2)}));

  // org1's rule set holds org1's source: it cannot become org2's.
  const int64_t own = AddRuleset("own", "org1");
  Link(own, {AddSource("private", "org1", RuleFile("org1", "rule p { condition: true }"))});
  EXPECT_THAT(Run(util::Sprintf(
                  R"(mutation { copyYaraRuleset(input: {primaryKey: %d, name: "moved", tenantID: "org2"}) { id } })", own)),
              HasSubstr(util::Sprintf(R"("message":"copy yara ruleset %d => )", own)));
  // A refused copy must leave no row behind, not even one without sources.
  EXPECT_TRUE(Texts(*db_, "SELECT ID FROM YaraRuleset WHERE Name = 'moved'").empty());
  // A rule set of a tenant the session lacks cannot be read, so not copied.
  const int64_t foreign = AddRuleset("foreign", "org3");
  EXPECT_THAT(Run(util::Sprintf(R"(mutation { copyYaraRuleset(input: {primaryKey: %d, name: "f2"}) { id } })", foreign)),
              HasSubstr(util::Sprintf(R"("message":"yara_ruleset %d is not accessible")", foreign)));
}

TEST_F(YaraApiTest, TheFieldsOfARuleset) {
  const std::string fields = "processingError isProcessing inUse file { name } sources { name }";
  auto one = [&](int64_t id) { return Run(util::Sprintf("query { yaraRuleset(id: %d) { %s } }", id, fields)); };
  // The consumer exists so that isProcessing has something to ask, and is not started, so no build
  // can change the answers.
  UseConsumer(1, false);
  const int64_t bare = AddRuleset("bare", "org1");
  EXPECT_EQ(one(bare),
            R"({"data":{"yaraRuleset":{"processingError":null,"isProcessing":false,"inUse":false,"file":null,"sources":[]}}})");
  const int64_t built = AddRuleset("built", "org1", AddFile("yara", "built.tar.gz", "archive", "org1").ID);
  Link(built, {AddSource("s", "org1"), AddSource("t", "shared")});
  ASSERT_TRUE(db_->ReplaceYaraRulesetErrors(built, util::Error("last build failed")));
  AddPolicy("p", built);
  // A failed build and a built archive can stand side by side: the error is reported while the
  // file from the rule set's record is still listed. The sources include the shared one next to
  // org1's own.
  EXPECT_EQ(one(built),
            R"({"data":{"yaraRuleset":{"processingError":"last build failed","isProcessing":false,"inUse":true,)"
            R"("file":{"name":"built.tar.gz"},"sources":[{"name":"s"},{"name":"t"}]}}})");
  // An ID without a row answers "not found", a different text from the "not accessible" given for
  // another tenant's rule set.
  EXPECT_THAT(Run("query { yaraRuleset(id: 999) { name } }"),
              HasSubstr(R"("message":"Resource yara_ruleset not found 999")"));
}

}  // namespace
}  // namespace tavrin::sensorgraph
