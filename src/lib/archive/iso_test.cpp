/*
 * Checks the ISO reader against an image that xorriso builds during the run, so names, extents and
 * bytes are compared with an independent tool's account. The fixture writes three source files,
 * makes the image, parses xorriso's extent listing into a map and opens the image. The tests then
 * turn paths into records and records into readers, and compare what they read with the source
 * bytes. When xorriso is missing they are skipped, or fail if peer programs are required.
 */
#include "lib/archive/iso.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using testing::Shell;

std::string ReadAllOf(IsoFileReader& r) {
  std::string out;
  // Reads therefore straddle block borders: the third one covers bytes 1400 to 2099 and crosses
  // 2048.
  char buf[700];  // not a divisor of the block size
  while (true) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n);
    // A failed read is recorded as a test failure and ends the loop, so the caller still gets the
    // bytes collected so far.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class IsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::FindProgram("xorriso").empty()) {
      if (testing::PeersRequired()) FAIL() << "required peer program not found: xorriso";
      GTEST_SKIP() << "peer program not found: xorriso";
    }
    readme_ = "hello from the image\n";
    data_.resize(5000);
    // 5000 bytes fill two 2048-byte blocks and 904 bytes of a third, so the end of the file falls
    // inside a block. As 131 is odd, the pattern repeats only every 256 bytes and a small offset
    // error shows.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 131) % 256);
    tmp_.Write("src/boot/readme.txt", readme_);
    tmp_.Write("src/data.bin", data_);
    tmp_.Write("src/noext", "no extension");
    image_path_ = tmp_ / "sensor.iso";
    Shell("xorriso -as mkisofs -quiet -o '" + image_path_.string() + "' '" + (tmp_ / "src").string() + "' 2>&1");
    ASSERT_TRUE(fs::exists(image_path_));
    // Where xorriso put each file: path -> (start block, size).
    std::istringstream in(Shell("xorriso -indev '" + image_path_.string() + "' -find / -exec report_lba -- 2>&1"));
    std::string line;
    while (std::getline(in, line)) {
      // The command merges stderr into its output, so other messages are mixed in and only the
      // report lines are taken.
      if (!line.starts_with("File data lba:")) continue;
      int xt = 0;
      long lba = 0, blocks = 0, size = 0;
      char path[512] = {0};
      // Five conversions mean that the quoted path was matched too. The width 511 leaves room for
      // the terminating zero in the 512-byte array.
      if (std::sscanf(line.c_str(), "File data lba: %d , %ld , %ld , %ld , '%511[^']'", &xt, &lba, &blocks, &size,
                      path) == 5)
        layout_[path] = {lba, size};
    }
    // Stops here if the listing was not understood. Otherwise the tests' layout_[...] lookups
    // would quietly insert zero extents.
    ASSERT_EQ(layout_.size(), 3u);
    auto img = IsoImage::Open(image_path_.string());
    ASSERT_TRUE(img) << img.error().Message();
    image_ = std::move(*img);
  }

  testing::TempDir tmp_;
  fs::path image_path_;
  std::string readme_, data_;
  std::map<std::string, std::pair<long, long>> layout_;
  std::unique_ptr<IsoImage> image_;
};

TEST_F(IsoTest, FindsFilesAndTheirExtents) {
  struct Case {
    std::string path;
    std::string name;
    std::string image_path;
    std::string content;
  };
  // The leading slash is optional, case is ignored, and "." and ".." are resolved in the path
  // itself: "x/.." drops out although the image has no "x".
  const std::vector<Case> cases = {
      {"/boot/readme.txt", "README.TXT", "/boot/readme.txt", readme_},
      {"boot/readme.txt", "README.TXT", "/boot/readme.txt", readme_},
      {"/BOOT/./x/../README.TXT", "README.TXT", "/boot/readme.txt", readme_},
      {"/data.bin", "DATA.BIN", "/data.bin", data_},
      {"noext", "NOEXT", "/noext", "no extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto rec = OpenImageFile(image_.get(), c.path);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(rec->Name, c.name);
    EXPECT_FALSE(rec->IsDir());
    EXPECT_EQ(rec->ExtentLocation, static_cast<uint32_t>(layout_[c.image_path].first));
    EXPECT_EQ(rec->DataLength, static_cast<uint32_t>(layout_[c.image_path].second));
    auto r = GetFileReader(&*rec);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ(ReadAllOf(**r), c.content);
  }

  // The root listing must hold just the three children, without records for the directory itself
  // or its parent.
  auto root = image_->RootDir();
  ASSERT_TRUE(root);
  auto children = image_->ReadDir(*root);
  ASSERT_TRUE(children);
  std::vector<std::string> names;
  for (const auto& c : *children) names.push_back(c.Name);
  EXPECT_THAT(names, UnorderedElementsAre("BOOT", "DATA.BIN", "NOEXT"));
}

TEST_F(IsoTest, Errors) {
  struct Case {
    const IsoImage* image;
    std::string path;
    std::string error;
  };
  // Messages quote the path in upper case. For a missing directory the path stops at the element
  // that was not found, "/NODIR", and leaves out the rest.
  const std::vector<Case> cases = {
      {nullptr, "/boot/readme.txt", "called with nil image"},
      {image_.get(), "", "no file specified"},
      {image_.get(), "/BOOT", "can not open a directory: /BOOT"},
      {image_.get(), "/boot", "can not open a directory: /boot"},
      {image_.get(), "/boot/missing.txt", "file not found in image: /BOOT/MISSING.TXT"},
      {image_.get(), "/nodir/readme.txt", "file not found in image: /NODIR"},
      {image_.get(), "/data.bin/x", "file not found in image: /DATA.BIN/X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto rec = OpenImageFile(c.image, c.path);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().Message(), c.error);
  }
  auto none = GetFileReader(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no file specified");
  auto root = image_->RootDir();
  ASSERT_TRUE(root);
  auto dir = GetFileReader(&*root);
  ASSERT_TRUE(dir);
  // A directory is no error here: the result succeeds but holds a null reader, which is why
  // callers check both.
  EXPECT_EQ(*dir, nullptr);

  // ISO 9660 volume descriptors start at byte 32768, so 40000 bytes reach past the first one and
  // the file must be refused for its content, not its length.
  tmp_.Write("plain.bin", std::string(40000, 'z'));
  auto bad = IsoImage::Open((tmp_ / "plain.bin").string());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("is not an ISO 9660 image"));
}

TEST_F(IsoTest, ReaderCoversTheExtentAtAbsoluteOffsets) {
  // A record naming block 20 and 5 bytes reads the image at 40960..40964.
  IsoRecord rec;
  rec.Name = "X";
  rec.ExtentLocation = 20;
  rec.DataLength = 5;
  rec.Image = image_.get();
  auto r = GetFileReader(&rec);
  ASSERT_TRUE(r && *r);
  std::ifstream raw(image_path_, std::ios::binary);
  raw.seekg(40960);
  std::string want(5, '\0');
  raw.read(want.data(), 5);
  EXPECT_EQ(ReadAllOf(**r), want);
  EXPECT_EQ((*r)->Size(), 5);
}

TEST_F(IsoTest, ReadersOfOneImageServeTasksAtOnce) {
  auto rec = OpenImageFile(image_.get(), "/data.bin");
  ASSERT_TRUE(rec);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of got, so no lock is needed; the record and the image
  // are shared.
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      auto r = GetFileReader(&*rec);
      // An early return leaves got[t] empty, and the comparison after the joins reports it.
      if (!r || !*r) return;
      // Each reader walks the file from a different start, in small steps.
      std::string out(data_.size(), '\0');
      // Rounds up to 52 chunks: 51 of 97 bytes and a last one of 53. Thread 7 starts at chunk 35,
      // offset 3395, and wraps round to cover the rest.
      const size_t chunks = (data_.size() + 96) / 97;
      for (size_t j = 0; j < chunks; ++j) {
        size_t off = ((j + t * 5) % chunks) * 97;
        size_t n = std::min<size_t>(97, data_.size() - off);
        auto k = (*r)->ReadAt(std::span<char>(out.data() + off, n), static_cast<int64_t>(off));
        if (!k || *k != n) return;
      }
      got[t] = out;
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], data_) << "reader " << t;
}

}  // namespace
}  // namespace tavrin::archive
