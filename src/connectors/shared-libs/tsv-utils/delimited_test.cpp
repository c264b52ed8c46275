/*
 * Runs the writer against in-memory files and compares exact bytes, then checks its running digest
 * against a separate hash of the same text. Output sits in the writer's buffer until Sha256
 * flushes it, so the tests ask for the digest before they look at the file. A file that refuses
 * each write shows when errors surface.
 */
#include "connectors/shared-libs/tsv-utils/delimited.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fileapi/hash.h"

namespace tavrin::connectors::shared_libs::tsv_utils {
namespace {

using ::testing::HasSubstr;

std::string Hex256(const std::string& s) {
  fileapi::StringReader r(s);
  return *fileapi::HexSHA256(&r);
}

// The writer keeps a pointer to the file member, so file is declared first and outlives it:
// members are destroyed in reverse order.
struct Written {
  fileapi::StringWriter file;
  std::unique_ptr<DelimitedWriter> w;
  explicit Written(std::vector<std::string> cols) { w = *NewDelimitedWriter(&file, U'\t', std::move(cols), true); }
};

TEST(DelimitedWriter, HeaderOrderAndCells) {
  // "ip" is given twice and must come out as one column.
  Written t({"hostname", "ip", "cve_list", "cid", "ip"});
  ASSERT_TRUE(t.w->WriteHeader());
  ASSERT_TRUE(t.w->WriteHeader());  // a second call does nothing
  EXPECT_EQ(t.w->Headers, (std::vector<std::string>{"ip", "cid", "hostname", "cve_list"}));
  // No "hostname" here, which gives the empty cell between two tabs, and "extra" has no column and
  // vanishes.
  ASSERT_TRUE(t.w->WriteRecord(
      {{"ip", std::string("10.0.0.1")}, {"cid", int64_t{42}}, {"cve_list", true}, {"extra", std::string("ignored")}}));
  // Present but empty values print "-", while the absent "cve_list" leaves its cell empty.
  ASSERT_TRUE(t.w->WriteRecord({{"ip", std::string()}, {"hostname", std::string()}, {"cid", Value{}}}));
  auto sum = t.w->Sha256();
  ASSERT_TRUE(sum);
  EXPECT_EQ(t.file.str(),
            "#fields\tip\tcid\thostname\tcve_list\n"
            "10.0.0.1\t42\t\ttrue\n"
            "-\t-\t-\t\n");
  EXPECT_EQ(*sum, Hex256(t.file.str()));
}

TEST(DelimitedWriter, EmptyColumnsAndHeaderAloneHash) {
  Written none({});
  ASSERT_TRUE(none.w->WriteHeader());
  // Without columns a record still writes its line feed.
  ASSERT_TRUE(none.w->WriteRecord({{"ip", std::string("x")}}));
  ASSERT_TRUE(none.w->Sha256());
  EXPECT_EQ(none.file.str(), "\n");

  Written h({"indicator", "meta.source", "indicator_type"});
  ASSERT_TRUE(h.w->WriteHeader());
  auto first = h.w->Sha256();
  ASSERT_TRUE(first);
  // Byte order puts "indicator_type" before "meta.source", unlike the order given above.
  EXPECT_EQ(*first, Hex256("#fields\tindicator\tindicator_type\tmeta.source\n"));
  ASSERT_TRUE(h.w->WriteRecord({{"indicator", std::string("a")}}));
  auto second = h.w->Sha256();  // the state goes on
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Hex256(h.file.str()));
  EXPECT_NE(*first, *second);
}

// Cells that hold the separator or a line break are escaped the way Zeek's
// input framework reads them, so they never split a row; quotes and leading
// blanks stay as they are.
TEST(DelimitedWriter, CellsNeverSplitTheirRow) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b", "a\"b"},
      {"tab\there", "tab\\x09here"},
      {"line\nbreak\r\n", "line\\x0abreak\\x0d\\x0a"},
      {"back\\slash", "back\\x5cslash"},
      {"\\x09", "\\x5cx09"},
      {" leading blank", " leading blank"},
      {"\\.", "\\x5c."},
      {"ünïcode", "ünïcode"},
  };
  for (const auto& [in, want] : cases) {
    Written t({"v"});
    ASSERT_TRUE(t.w->WriteRecord({{"v", in}}));
    ASSERT_TRUE(t.w->Sha256());
    EXPECT_EQ(t.file.str(), want + "\n") << in;
    EXPECT_EQ(EscapeCell(in), want);
  }
}

// Fails on each write, so an error appears as soon as the writer first empties its buffer.
class FailingFile : public fileapi::Writer {
 public:
  util::Result<size_t> Write(std::string_view) override { return util::Fail("write out.tsv: no space left on device"); }
};

TEST(DelimitedWriter, WriteFailuresShowAtTheDigest) {
  FailingFile f;
  auto w = *NewDelimitedWriter(&f, U'\t', {"ip"}, true);
  ASSERT_TRUE(w->WriteHeader());  // still in the buffer
  auto sum = w->Sha256();
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().Message(), "error flushing delimited writer: write out.tsv: no space left on device");
  // A header too large for the buffer fails at once and can be tried again.
  auto big = *NewDelimitedWriter(&f, U'\t', {std::string(5000, 'c')}, true);
  // "#fields", a tab, 5000 letters and a line feed make 5009 bytes; the buffer fills at 4096 and
  // the failing write happens inside this call.
  auto st = big->WriteHeader();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("unable to write headers [#fields ccc"));

  // A null file is accepted here and refused only on use, with a different message for rows and
  // for the digest.
  auto closed = *NewDelimitedWriter(nullptr, U'\t', {"ip"}, true);
  EXPECT_EQ(closed->WriteRecord({}).error().Message(), "delimited writer file is not open");
  EXPECT_EQ(closed->Sha256().error().Message(), "delimited writer is not open");
}

// None and empty text share "-", but false and negative numbers are real values and keep their own
// text.
TEST(ValueOrDash, Kinds) {
  EXPECT_EQ(valueOrDash(Value{}), "-");
  EXPECT_EQ(valueOrDash(std::string()), "-");
  EXPECT_EQ(valueOrDash(std::string("x")), "x");
  EXPECT_EQ(valueOrDash(int64_t{-7}), "-7");
  EXPECT_EQ(valueOrDash(false), "false");
}

}  // namespace
}  // namespace tavrin::connectors::shared_libs::tsv_utils
