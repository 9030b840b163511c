#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zip/zip.h"

namespace fs = std::filesystem;
namespace zip = platform::zip;

namespace {

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "novatrio-zip-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Python's zipfile as an independent reader: "name method size" per entry,
  // after checking every CRC.
  static std::string python_listing(const fs::path& archive) {
    std::string cmd = "/usr/bin/python3 -c \"import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                      "assert z.testzip() is None\nfor i in z.infolist(): print(i.filename, i.compress_type, "
                      "i.file_size)\" '" +
                      archive.string() + "'";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (f) ::pclose(f);
    return out;
  }

  fs::path dir_;
};

TEST_F(ZipTest, WritesEntriesThatAnotherReaderReadsBack) {
  std::ofstream(dir_ / "source.txt") << "from a file";
  auto w = zip::Writer::to_file(dir_ / "a.zip");
  w.add("mimetype", "application/vnd.oasis.opendocument.text", zip::Method::store);
  w.add("dir/text.xml", std::string(10000, 'x'));
  w.add_file("copied.txt", dir_ / "source.txt");
  w.add_directory("empty/");
  EXPECT_THROW(w.set_deflate_level(10), zip::Error);
  EXPECT_EQ(w.finish(), "");
  EXPECT_EQ(python_listing(dir_ / "a.zip"),
            "mimetype 0 39\ndir/text.xml 8 10000\ncopied.txt 8 11\nempty/ 0 0\n");

  auto r = zip::Reader::open_file(dir_ / "a.zip");
  ASSERT_EQ(r.entries().size(), 4u);
  EXPECT_EQ(r.entries()[0].compressed_size, r.entries()[0].size);  // stored as it is
  EXPECT_LT(r.entries()[1].compressed_size, 200u);                 // deflated
  EXPECT_TRUE(r.entries()[3].directory);
  EXPECT_EQ(r.read("dir/text.xml", 1 << 20), std::string(10000, 'x'));
  r.extract(*r.find("copied.txt"), dir_ / "out.txt", 1 << 20);
  EXPECT_EQ(slurp(dir_ / "out.txt"), "from a file");
  EXPECT_FALSE(r.find("missing"));
}

TEST_F(ZipTest, CopiesEntriesBetweenArchivesInMemory) {
  auto w = zip::Writer::to_memory();
  w.add("a.txt", "alpha");
  w.add("b.bin", std::string("\0\1\2", 3), zip::Method::store);
  auto first = zip::Reader::from_bytes(w.finish());

  auto w2 = zip::Writer::to_memory();
  w2.copy(first, *first.find("b.bin"));
  w2.add("a.txt", "changed");
  std::string bytes = w2.finish();
  std::ofstream(dir_ / "b.zip", std::ios::binary) << bytes;
  EXPECT_EQ(python_listing(dir_ / "b.zip"), "b.bin 0 3\na.txt 8 7\n");
  auto second = zip::Reader::from_bytes(bytes);
  EXPECT_EQ(second.read("b.bin", 10), std::string("\0\1\2", 3));
  EXPECT_EQ(second.read("a.txt", 10), "changed");
}

TEST_F(ZipTest, AnEntryLargerThanItsBoundIsRefusedWhateverTheArchiveDeclares) {
  auto w = zip::Writer::to_memory();
  w.add("bomb.xml", std::string(8 << 20, '0'));  // deflates to a few kilobytes
  auto r = zip::Reader::from_bytes(w.finish());
  EXPECT_LT(r.entries()[0].compressed_size, 64u << 10);
  EXPECT_THROW(r.read("bomb.xml", 1 << 20), zip::Error);
  EXPECT_THROW(r.extract(0, dir_ / "bomb.xml", 1 << 20), zip::Error);
  EXPECT_EQ(r.read("bomb.xml", 8 << 20).size(), 8u << 20);
}

TEST_F(ZipTest, DamagedInputIsAnError) {
  EXPECT_THROW(zip::Reader::from_bytes("not a zip at all"), zip::Error);
  EXPECT_THROW(zip::Reader::from_bytes(""), zip::Error);
  EXPECT_THROW(zip::Reader::open_file(dir_ / "missing.zip"), zip::Error);
  auto w = zip::Writer::to_memory();
  w.add("a.txt", std::string(5000, 'a') + std::string(5000, 'b'));
  std::string bytes = w.finish();
  bytes.resize(bytes.size() / 2);  // cut in the middle: no central directory
  EXPECT_THROW(zip::Reader::from_bytes(bytes), zip::Error);
}

TEST_F(ZipTest, AnUnfinishedFileArchiveLeavesNothingBehind) {
  {
    auto w = zip::Writer::to_file(dir_ / "never.zip");
    w.add("a.txt", "a");
  }
  EXPECT_FALSE(fs::exists(dir_ / "never.zip"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ZipTest, FilesAreReadAtFinishAsTheyThenAreAndOnesRemovedMeanwhileAreLeftOut) {
  std::ofstream(dir_ / "kept.txt") << "kept";
  std::ofstream(dir_ / "replaced.txt") << "short";
  std::ofstream(dir_ / "removed.txt") << "gone soon";
  auto w = zip::Writer::to_file(dir_ / "a.zip");
  std::vector<zip::Progress> seen;
  w.on_progress([&](const zip::Progress& p) { seen.push_back(p); });
  for (const char* name : {"kept.txt", "replaced.txt", "removed.txt"}) w.add_file(name, dir_ / name);
  EXPECT_THROW(w.add_file("missing.txt", dir_ / "missing.txt"), zip::Error);
  // Written whole under another name and renamed, as the application writes files.
  std::string longer(100000, 'L');
  std::ofstream(dir_ / "replaced.tmp") << longer;
  fs::rename(dir_ / "replaced.tmp", dir_ / "replaced.txt");
  fs::remove(dir_ / "removed.txt");
  w.finish();

  EXPECT_EQ(w.skipped(), std::vector<std::string>{"removed.txt"});
  EXPECT_EQ(python_listing(dir_ / "a.zip"), "kept.txt 8 4\nreplaced.txt 8 100000\n");
  auto r = zip::Reader::open_file(dir_ / "a.zip");
  EXPECT_EQ(r.read("replaced.txt", 1 << 20), longer);
  ASSERT_TRUE(r.entries()[0].mtime);
  auto written = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          fs::file_time_type::clock::to_sys(fs::last_write_time(dir_ / "kept.txt"))));
  EXPECT_LE(std::abs(*r.entries()[0].mtime - written), 2);  // DOS times count in two seconds
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().files, 2u);  // the written archive's, not the failed first pass's
  EXPECT_EQ(seen.back().bytes, 4u + longer.size());
}

TEST_F(ZipTest, ExtractedFilesAreTheOwnersOnlyAndAFailedOneLeavesNothing) {
  auto w = zip::Writer::to_memory();
  w.add("a.txt", "alpha");
  w.add("bomb.xml", std::string(4 << 20, '0'));
  auto r = zip::Reader::from_bytes(w.finish());
  r.extract(0, dir_ / "a.txt", 100);
  EXPECT_EQ(fs::status(dir_ / "a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(r.extract(1, dir_ / "bomb.xml", 1 << 20), zip::Error);
  EXPECT_FALSE(fs::exists(dir_ / "bomb.xml"));
}

TEST_F(ZipTest, AnArchiveWithoutEntriesIsStillWritten) {
  std::ofstream(dir_ / "gone.txt") << "x";
  auto w = zip::Writer::to_file(dir_ / "empty.zip");
  w.add_file("gone.txt", dir_ / "gone.txt");
  fs::remove(dir_ / "gone.txt");  // its only entry is left out
  w.finish();
  EXPECT_EQ(python_listing(dir_ / "empty.zip"), "");
  EXPECT_TRUE(zip::Reader::open_file(dir_ / "empty.zip").entries().empty());
  EXPECT_TRUE(zip::Reader::from_bytes(zip::Writer::to_memory().finish()).entries().empty());
}

}  // namespace
