/*
 * Drives the merger with small tab-separated files written to a temporary directory, then compares
 * the merged file's exact bytes, the row count, the hash and the error texts. In the fixture
 * tests, In writes a source file and returns its path, Run builds a merger and merges the given
 * files, and Output reads back what was written. Runs within one test share the same output path,
 * so Output shows the latest successful merge and must be read before the next Run. The last test
 * needs no files, because it covers only the checks made while a merger is built.
 */
#include "connectors/shared-libs/tsv-utils/merger.h"

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/shared-libs/tsv-utils/delimited.h"
#include "lib/fileapi/fileapi.h"
#include "testing/testing.h"

namespace tavrin::connectors::shared_libs::tsv_utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::Shell;

class MergeTest : public ::testing::Test {
 protected:
  std::string In(const std::string& name, const std::string& content) {
    return tmp_.Write("in/" + name, content).string();
  }
  // A refused construction and a failed merge come back through the same Result, so a test can
  // check either error the same way.
  util::Result<MergeResult> Run(std::vector<std::string> files, const MergeType& type) {
    auto m = NewMerger((tmp_ / "out").string(), "merged", std::move(files), false, type);
    if (!m) return util::Fail(m.error());
    return m->Merge();
  }
  std::string Output() { return testing::ReadFile(tmp_ / "out/merged"); }
  testing::TempDir tmp_;
};

TEST_F(MergeTest, IntelColumnsAndDashes) {
  auto a = In("a.tsv", "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tfeed-a\n");
  auto b = In("b.tsv", "#fields\tmeta.desc\tindicator\tindicator_type\nbad host\tevil.example\tIntel::DOMAIN\n");
  auto r = Run({a, b}, MergeTypeIntel);
  ASSERT_TRUE(r) << r.error().Message();
  // The header is the union of both files' columns, with indicator and indicator_type first and
  // the others after them. Cells follow their column name, not their position: b.tsv starts with
  // meta.desc, yet "bad host" lands in the third column. A column that a file lacks gets "-", and
  // the last row has no newline after it.
  EXPECT_EQ(Output(),
            "#fields\tindicator\tindicator_type\tmeta.desc\tmeta.source\n"
            "1.2.3.4\tIntel::ADDR\t-\tfeed-a\n"
            "evil.example\tIntel::DOMAIN\tbad host\t-");
  EXPECT_EQ(r->TotalDataRows, 2);
  EXPECT_EQ(r->OutputPath, (tmp_ / "out/merged").string());

  // The hash is that of the file's bytes, as sha256sum sees them.
  if (!testing::FindProgram("sha256sum").empty()) {
    // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
    // compared.
    EXPECT_EQ(Shell("sha256sum '" + r->OutputPath + "'").substr(0, 64), r->SHA256);
  }
  EXPECT_EQ(r->SHA256.size(), 64u);

  // The two intel columns are there even when no file has them.
  auto c = In("c.tsv", "#fields\tmeta.url\nhttp://x\n");
  // This second run writes to the same output path, so the comparison below also shows that the
  // earlier merged file is replaced.
  ASSERT_TRUE(Run({c}, MergeTypeIntel));
  EXPECT_EQ(Output(), "#fields\tindicator\tindicator_type\tmeta.url\n-\t-\thttp://x");
}

TEST_F(MergeTest, InputColumnsInByteOrder) {
  auto a = In("a.tsv", "#fields\tip\tmac\n10.0.0.1\t00:11:22:33:44:55\n");
  auto b = In("b.tsv", "#fields\tip\thostname\n10.0.0.2\tdb\n10.0.0.3\t\n");
  auto r = Run({a, b}, MergeTypeInput);
  ASSERT_TRUE(r) << r.error().Message();
  // Input files have no fixed leading columns: hostname comes before ip although both files list
  // ip first.
  EXPECT_EQ(Output(),
            "#fields\thostname\tip\tmac\n"
            "-\t10.0.0.1\t00:11:22:33:44:55\n"
            "db\t10.0.0.2\t-\n"
            "\t10.0.0.3\t-");  // an empty cell of a column the file has stays empty
  EXPECT_EQ(r->TotalDataRows, 3);
}

TEST_F(MergeTest, CommentsEmptyLinesAndHeaderOnlyFiles) {
  auto only = In("only.tsv", "#fields\tip\n");
  // The "#types" and "#close" lines, the empty line and the line holding only "\r\n" must all
  // vanish, and "m2\r\n" must lose its carriage return. Two data rows remain.
  auto a = In("a.tsv", "#fields\tip\tmac\n#types\taddr\tstring\n10.0.0.1\tm1\n\n\r\n10.0.0.2\tm2\r\n#close\t2024\n");
  auto dup = In("dup.tsv", "#fields\tip\tip\n10.0.0.8\t10.0.0.9\n");
  // The header-only file is passed twice and adds no rows: 0 + 2 + 0 + 1 gives the 3 checked
  // below.
  auto r = Run({only, a, only, dup}, MergeTypeInput);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Output(), "#fields\tip\tmac\n10.0.0.1\tm1\n10.0.0.2\tm2\n10.0.0.9\t-");
  EXPECT_EQ(r->TotalDataRows, 3);

  auto none = Run({only}, MergeTypeInput);
  ASSERT_TRUE(none);
  // With no data rows the header keeps its newline, unlike outputs with rows, which end without
  // one.
  EXPECT_EQ(Output(), "#fields\tip\n");
  EXPECT_EQ(none->TotalDataRows, 0);

  // Generic files have no "#fields" and keep every line.
  auto g = In("g.csv", "name\tvalue\n#kept\t1\n");
  ASSERT_TRUE(Run({g}, MergeTypeGeneric));
  EXPECT_EQ(Output(), "name\tvalue\n#kept\t1");
}

TEST_F(MergeTest, WriterOutputMergesWithEveryCellInPlace) {
  const std::string path = (tmp_ / "in/w.tsv").string();
  // In is not called before the writer needs this directory, so the test makes it itself.
  fs::create_directories(tmp_ / "in");
  {
    auto f = fileapi::StdLib().Create(path);
    ASSERT_TRUE(f);
    // The writer works on a raw pointer to the file, so f has to outlive w; the inner block
    // destroys them in that order.
    auto w = *NewDelimitedWriter(f->get(), U'\t', {"indicator", "indicator_type", "meta.desc"}, true);
    ASSERT_TRUE(w->WriteHeader());
    // The last cell holds a tab and a newline, which would split the row if they reached the file
    // as they are. The merged row is expected to show them as the four-character texts \x09 and
    // \x0a, while the comma and quotes stay untouched.
    ASSERT_TRUE(w->WriteRecord({{"indicator", std::string("evil.example")},
                                {"indicator_type", std::string("Intel::DOMAIN")},
                                {"meta.desc", std::string("two\tcells?\nno, \"one\"")}}));
    ASSERT_TRUE(w->Sha256());
    // The file is closed before the merge opens it by path, so the merge reads the finished
    // content.
    ASSERT_TRUE((*f)->Close());
  }
  auto other = In("o.tsv", "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tx\n");
  auto r = Run({path, other}, MergeTypeIntel);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Output(),
            "#fields\tindicator\tindicator_type\tmeta.desc\tmeta.source\n"
            "evil.example\tIntel::DOMAIN\ttwo\\x09cells?\\x0ano, \"one\"\t-\n"
            "1.2.3.4\tIntel::ADDR\t-\tx");
}

TEST_F(MergeTest, Failures) {
  auto good = In("good.tsv", "#fields\ta\tb\tc\n1\t2\t3\n");
  struct Case {
    std::string name;
    std::string content;
    MergeType type;
    std::string error;
  };
  const std::string bad_path = (tmp_ / "in/bad.tsv").string();
  // The header has to be the very first line: a "#separator" line or a blank line before "#fields"
  // is refused, not skipped. The short row has 2 cells under 3 columns, and the long row is a
  // single cell of 70000 characters.
  const std::vector<Case> cases = {
      {"short row", "#fields\ta\tb\tc\n1\t2\t3\n1\t2\n", MergeTypeInput,
       "could not process file " + bad_path + ": expected 3 value(s) but only received 2"},
      {"long row", "#fields\ta\n" + std::string(70000, 'x') + "\n", MergeTypeIntel,
       "could not process file " + bad_path + ": encountered an error reading line 1: line too long"},
      {"zeek log", "#separator \\x09\n#fields\ta\n", MergeTypeInput, "missing zeek-style header: #separator \\x09"},
      {"empty", "", MergeTypeInput, "file \"" + bad_path + "\" is empty or has no headers"},
      {"blank first line", "\n#fields\ta\n", MergeTypeIntel, "no header line found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    In("bad.tsv", c.content);
    // Clearing the output directory makes the existence check below speak for this run alone.
    fs::remove_all(tmp_ / "out");
    // The good file comes first, so a valid row precedes the failure and still must not leave an
    // output file behind.
    auto r = Run({good, bad_path}, c.type);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(tmp_ / "out/merged"));  // no partial output
  }
  auto missing = Run({(tmp_ / "in/none.tsv").string()}, MergeTypeInput);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "could not open " + (tmp_ / "in/none.tsv").string() + ": open " +
                                           (tmp_ / "in/none.tsv").string() + ": no such file or directory");
  // A "#fields" line without names gives no columns, and when no file supplies any the merge
  // fails.
  auto nohdr = Run({In("h.tsv", "#fields\n")}, MergeTypeInput);
  ASSERT_FALSE(nohdr);
  EXPECT_EQ(nohdr.error().Message(), "no headers found in files");
}

TEST(NewMerger, ChecksInOrder) {
  struct Case {
    std::string dir, name;
    std::vector<std::string> files;
    MergeType type;
    std::string error;
  };
  // Two cases break two rules at once to pin the order: the first lacks both directory and files
  // and must report the directory, the third lacks files and has a bad type and must report the
  // files.
  const std::vector<Case> cases = {
      {"", "merged", {}, MergeTypeIntel, "empty output directory"},
      {"/tmp/x", "", {"a"}, MergeTypeIntel, "empty output filename"},
      {"/tmp/x", "merged", {}, MergeType{"bogus"}, "no files to merge"},
      {"/tmp/x", "merged", {"a"}, MergeType{"bogus"}, "invalid fileType: bogus"},
  };
  for (const Case& c : cases) {
    auto m = NewMerger(c.dir, c.name, c.files, false, c.type);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
  }
  EXPECT_TRUE(MergeTypeGeneric.IsValid());
  // Type names are compared with letter case, so "Intel" is not a valid type.
  EXPECT_FALSE(MergeType{"Intel"}.IsValid());
}

}  // namespace
}  // namespace tavrin::connectors::shared_libs::tsv_utils
