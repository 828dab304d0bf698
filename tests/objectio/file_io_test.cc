/*
 * Runs file-backed objects against real files in a temporary directory and checks the returned
 * count, the error and the bytes left on disk. Most tests write a file with a known pattern, get
 * an object for its path from the factory, and compare the outcome with the pattern. Ranges are
 * given by their first and last byte, both included. Reaching the end early is told by ErrEOF,
 * which the tests keep apart from failures to open or read. The objects are made from a path
 * alone, so a test may create, replace or leave out the file as it needs.
 */
#include "objectio/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/page_cache.h"
#include "support/tempdir.h"

namespace ruxo::objectio {
namespace {

// Bytes count up from 1 and wrap after 255, so element 255 is 0 and element 256 is 1 again. Within
// the first 256 bytes each value is unique, which makes a read from a wrong offset visible.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{1});
  return v;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileIOTest : public ::testing::Test {
 protected:
  // Only builds an object for a path inside dir_; the file need not exist, and some tests leave it
  // missing on purpose.
  std::unique_ptr<ObjectIO> Object(const std::string& name) { return factory_.New(dir_.File(name)); }

  testing::TempDir dir_;
  FileIOFactoryType factory_;
};

TEST_F(FileIOTest, ReadPartRanges) {
  const auto content = Pattern(100);
  WriteFile(dir_.File("obj"), content);
  auto obj = Object("obj");
  struct Case {
    int64_t start;
    size_t len;
    int64_t want_count;
    bool want_eof;
  } cases[] = {
      {0, 100, 100, false},   // whole file
      {10, 20, 20, false},    // inside
      {42, 1, 1, false},      // start == end
      {0, 543, 100, true},    // runs past the end
      {90, 20, 10, true},     // tail
      {100, 8, 0, true},      // starts at the end
      {1000, 8, 0, true},     // starts past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " len " << c.len);
    // 0xEE is 238, a value that the content (1 to 100) never holds, so a byte written past the
    // reported count shows up below.
    std::vector<uint8_t> buf(c.len, 0xEE);
    // The end is inclusive, hence the -1: start 90 with len 20 asks for bytes 90 to 109, of which
    // 90 to 99 exist, giving count 10 together with ErrEOF.
    Result<int64_t> r = obj->ReadPart(buf, c.start, c.start + static_cast<int64_t>(c.len) - 1);
    EXPECT_EQ(r.value, c.want_count);
    if (c.want_eof) {
      EXPECT_TRUE(r.err.Is(ErrEOF())) << r.err.message();
    } else {
      EXPECT_TRUE(r.ok()) << r.err.message();
    }
    for (size_t i = 0; i < c.len; ++i) {
      if (static_cast<int64_t>(i) < c.want_count) {
        ASSERT_EQ(buf[i], content[static_cast<size_t>(c.start) + i]) << i;
      } else {
        ASSERT_EQ(buf[i], 0xEE) << "byte beyond the count changed at " << i;
      }
    }
  }
}

TEST_F(FileIOTest, MissingFileFailsWithOpenError) {
  auto obj = Object("missing");
  std::vector<uint8_t> buf(8);
  Result<int64_t> r = obj->ReadPart(buf, 0, 7);
  EXPECT_EQ(r.value, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.err.Is(ErrEOF()));
  // rfind with position 0 matches only at the very start, so this is a prefix test. The rest of
  // the message, the reason for the failure, is left open.
  EXPECT_EQ(r.err.message().rfind("open " + dir_.File("missing"), 0), 0u) << r.err.message();
  EXPECT_FALSE(obj->Read(buf).ok());
  EXPECT_FALSE(obj->Stat().ok());
  // A failed Stat still carries a value, and its size must read as 0.
  EXPECT_EQ(obj->Stat().value.Size(), 0);
  EXPECT_FALSE(obj->Delete().ok());
  EXPECT_FALSE(obj->FRead(dir_.File("copy")).ok());
}

// A directory opens for reading but cannot be read: the failed read is told
// by the short-read text, not as the end of the object.
TEST_F(FileIOTest, ReadPartThatFailsGivesTheShortReadText) {
  std::filesystem::create_directory(dir_.File("dir"));
  std::vector<uint8_t> buf(16);
  Result<int64_t> r = Object("dir")->ReadPart(buf, 0, 15);
  // The count is 0 here just as it is for a read at the end of a file, so only the error tells the
  // two cases apart.
  EXPECT_EQ(r.value, 0);
  EXPECT_FALSE(r.err.Is(ErrEOF()));
  EXPECT_EQ(r.err.message(), "Buffer has size 16, read 0 bytes\n");
}

// Opening a FIFO for reading waits for a writer: every read refuses it at
// once instead (a block map argument naming one hung korbel).
TEST_F(FileIOTest, FifoIsRefusedWithoutWaiting) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto obj = Object("fifo");
  std::vector<uint8_t> buf(16);
  // One text for all five calls: the check has to come before the blocking open in each of them. A
  // call that skipped it would hang the test, as no writer ever opens this FIFO.
  const std::string want = "open " + fifo + ": a FIFO, not a regular file";
  EXPECT_EQ(obj->ReadPart(buf, 0, 15).err.message(), want);
  EXPECT_EQ(obj->Read(buf).err.message(), want);
  EXPECT_EQ(obj->Stat().err.message(), want);
  EXPECT_EQ(obj->FRead(dir_.File("copy")).message(), want);
  EXPECT_EQ(obj->FReadPart(dir_.File("copy"), 0, 3).message(), want);
}

TEST_F(FileIOTest, NewAcceptsAnyAddress) {
  // The factory does not check the address. An empty one is kept as given and the failure comes
  // with the first read.
  auto obj = factory_.New("");
  EXPECT_EQ(obj->Address(), "");
  std::vector<uint8_t> buf(1);
  EXPECT_FALSE(obj->ReadPart(buf, 0, 0).ok());
  EXPECT_EQ(Object("x")->Address(), dir_.File("x"));
}

TEST_F(FileIOTest, WriteAndFWriteTruncate) {
  auto obj = Object("obj");
  Result<int64_t> w = obj->Write(Pattern(300));
  ASSERT_TRUE(w.ok()) << w.err.message();
  EXPECT_EQ(w.value, 300);
  // Five bytes over 300: if the old content were not cut off, 295 stale bytes would remain behind
  // the new ones.
  w = obj->Write(Pattern(5));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(ReadFile(dir_.File("obj")), Pattern(5));

  // The shift binds tighter than the or, so the size is 3 MiB + 7 = 3145735 bytes, which is no
  // multiple of a round buffer size.
  WriteFile(dir_.File("big"), Pattern(3 << 20 | 7));
  w = obj->FWrite(dir_.File("big"));
  ASSERT_TRUE(w.ok()) << w.err.message();
  EXPECT_EQ(w.value, 3 << 20 | 7);
  WriteFile(dir_.File("small"), Pattern(9));
  w = obj->FWrite(dir_.File("small"));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value, 9);
  EXPECT_EQ(ReadFile(dir_.File("obj")), Pattern(9));

  // A missing source file is reported with count 0.
  w = obj->FWrite(dir_.File("missing"));
  EXPECT_EQ(w.value, 0);
  EXPECT_FALSE(w.ok());
}

TEST_F(FileIOTest, CreatedFilesFollowUmask) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT can leave
  // the test. A mode of 0666 with 022 masked out gives the 0644 expected below.
  mode_t old = ::umask(022);
  auto r = Object("obj")->Write(Pattern(1));
  ::umask(old);
  ASSERT_TRUE(r.ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("obj").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileIOTest, ReadFromStart) {
  WriteFile(dir_.File("obj"), Pattern(10));
  auto obj = Object("obj");
  std::vector<uint8_t> buf(4);
  Result<int64_t> r = obj->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 4);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4}));

  // A file with no bytes counts as the end straight away, while the 4-byte read above stops inside
  // its file and reports no error.
  WriteFile(dir_.File("empty"), {});
  r = Object("empty")->Read(buf);
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(r.err.Is(ErrEOF()));
}

TEST_F(FileIOTest, FReadCopiesObject) {
  WriteFile(dir_.File("obj"), Pattern(5000));
  WriteFile(dir_.File("copy"), Pattern(9000));  // older, longer content goes away
  ASSERT_TRUE(Object("obj")->FRead(dir_.File("copy")).ok());
  EXPECT_EQ(ReadFile(dir_.File("copy")), Pattern(5000));
}

TEST_F(FileIOTest, FReadPart) {
  const auto content = Pattern(100);
  WriteFile(dir_.File("obj"), content);
  auto obj = Object("obj");
  // Bytes 10 to 19 inclusive are ten bytes, the half-open range begin + 10 to begin + 20 in the
  // comparison.
  ASSERT_TRUE(obj->FReadPart(dir_.File("part"), 10, 19).ok());
  EXPECT_EQ(ReadFile(dir_.File("part")),
            std::vector<uint8_t>(content.begin() + 10, content.begin() + 20));

  // Only 10 of the 20 bytes exist. Unlike ReadPart, nothing of the partial range is kept: the file
  // from the call above is left in place but emptied.
  Error err = obj->FReadPart(dir_.File("part"), 90, 109);
  EXPECT_TRUE(err.Is(ErrEOF())) << err.message();
  ASSERT_TRUE(std::filesystem::exists(dir_.File("part")));
  EXPECT_EQ(std::filesystem::file_size(dir_.File("part")), 0u);

  // A huge range fails cleanly instead of claiming memory for it.
  EXPECT_TRUE(obj->FReadPart(dir_.File("part"), 0, int64_t{1} << 50).Is(ErrEOF()));
  // An end before the start is refused.
  EXPECT_FALSE(obj->FReadPart(dir_.File("part"), 10, 5).ok());
}

TEST_F(FileIOTest, StatAndDelete) {
  WriteFile(dir_.File("obj"), Pattern(77));
  auto obj = Object("obj");
  Result<StatInfo> st = obj->Stat();
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_EQ(st.value.Size(), 77);
  EXPECT_EQ(st.value.ETag(), "");
  EXPECT_EQ(st.value.ContentType(), "");
  // Compared at the full precision of the file clock, so a time rounded to seconds would not
  // match.
  EXPECT_EQ(st.value.LastModified(),
            std::chrono::file_clock::to_sys(std::filesystem::last_write_time(dir_.File("obj"))));

  ASSERT_TRUE(obj->Delete().ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("obj")));
}

// The hint starts the kernel's read of just that range; a missing file or
// an empty range is ignored.
TEST_F(FileIOTest, PrefetchReadsTheRangeIntoThePageCache) {
  constexpr int64_t kSize = 1 << 20;
  const std::string path = dir_.File("obj");
  WriteFile(path, Pattern(kSize));
  // The test means something only if the pages are really out of the cache first. Where that
  // cannot be done it is skipped, not failed.
  if (!testing::DropFromPageCache(path, kSize)) GTEST_SKIP() << "file system keeps its pages";

  // Bytes 256 KiB to 512 KiB - 1, so the 256 KiB starting at offset 256 KiB must become resident.
  // The kernel reads them in the background, which is why the check waits.
  Object("obj")->Prefetch(256 << 10, (512 << 10) - 1);
  EXPECT_TRUE(testing::WaitResident(path, 256 << 10, 256 << 10));

  // Prefetch gives back no error to look at. These three calls (no file, end before start,
  // negative start) need only return, and the file must read back unchanged.
  Object("missing")->Prefetch(0, 4095);
  Object("obj")->Prefetch(4096, 4095);
  Object("obj")->Prefetch(-1, 4095);
  EXPECT_EQ(ReadFile(path), Pattern(kSize));
}

}  // namespace
}  // namespace ruxo::objectio

namespace ruxo::objectio {
namespace {

// A range to the largest end has a length beyond 64 bits; it still runs past
// the end of the file and leaves the local file empty.
TEST(FileIORangeTest, RangeToTheLargestEndRunsPastTheFile) {
  testing::TempDir dir;
  WriteFile(dir.File("obj"), Pattern(100));
  FileIO obj(dir.File("obj"));
  // From 0 to the largest int64_t, end - start + 1 is 2^63, one more than the type holds.
  Error err = obj.FReadPart(dir.File("part"), 0, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(err.Is(ErrEOF())) << err.message();
  EXPECT_EQ(std::filesystem::file_size(dir.File("part")), 0u);
}

}  // namespace
}  // namespace ruxo::objectio
