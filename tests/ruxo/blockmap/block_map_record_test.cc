/*
 * Checks the records that follow the 543-byte header in a block map file, and the ObjectInfo they
 * are made from. The fixture writes records through the real writer, strips the header, and either
 * compares raw offsets or decodes the bytes back to back. A record is a fixed part (313 bytes in
 * version 1, 317 in version 2), then a bitmap of used positions, then the blocks: a plain list in
 * version 1, runs of start and length in version 2. Further tests cover failed writes, corrupt
 * block fields, bitmap edits and the texts of Equals.
 */
#include <sys/resource.h>

#include <csignal>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bigendian.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/object_record_codec.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A record as the driver writes it: all n positions used.
ObjectInfo FullRecord(std::vector<uint64_t> blocks, std::string dir = "dev7") {
  ObjectInfo o;
  o.object_id = Uuid::NewRandom();
  // With all positions used, the two counts are equal and the bitmap is set from 0 to n - 1. The
  // counts are taken before blocks is moved away on the next line.
  o.total_num_blocks = o.used_num_blocks = static_cast<uint32_t>(blocks.size());
  o.used_blocks = std::move(blocks);
  o.object_dir = std::move(dir);
  o.owned = true;
  o.FillBitmap(o.total_num_blocks, 1);
  return o;
}

// One map file (1 TiB device, 4 KiB blocks, 16 MiB objects: index_bytes 4,
// rangeBytes 2) of the given version holding the given records; returns the
// bytes after the header.
class RecordFile : public ::testing::Test {
 protected:
  std::vector<uint8_t> Write(uint8_t version, const std::vector<ObjectInfo>& records) {
    auto m = New(kTiB, 4096, 16 * kMiB, "/backups", "dev7", version);
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_TRUE(m.ok());
    auto w = m.value.CreateWriter(path_);
    EXPECT_TRUE(w.ok());
    for (const auto& r : records) {
      auto n = w.value.WriteObject(r);
      EXPECT_TRUE(n.ok()) << n.err.message();
    }
    EXPECT_TRUE(w.value.Close().ok());
    auto all = ReadAll(path_);
    // 543 is the header size; everything after it is records.
    return std::vector<uint8_t>(all.begin() + 543, all.end());
  }

  // Decodes `bytes` as back-to-back records, the way a reader does.
  std::vector<ObjectInfo> Decode(uint8_t version, std::span<const uint8_t> bytes) {
    std::vector<ObjectInfo> out;
    while (!bytes.empty()) {
      auto o = DecodeObjectFixedPart(bytes, version);
      // The parts have to be read in this order: the fixed part gives the position count that
      // sizes the bitmap, and its counts also size the block field. The widths 4 and 2 match the
      // geometry used by Write.
      EXPECT_TRUE(o.ok());
      const size_t fixed = ObjectFixedPartSize(version);
      const size_t bitmap = BitmapBytes(o.value.total_num_blocks);
      o.value.bitmap = DecodeBitmap(bytes.subspan(fixed, bitmap));
      const size_t field = BlockFieldBytes(o.value, 4, 2, version);
      EXPECT_TRUE(o.value.ParseData(bytes.subspan(fixed + bitmap, field), 4, 2, version).ok());
      out.push_back(std::move(o.value));
      // Steps over exactly one record. If a computed size were off, the next round would start
      // inside a record and decode nonsense.
      bytes = bytes.subspan(fixed + bitmap + field);
    }
    return out;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("map.bin");
};

TEST_F(RecordFile, Version2RecordByteForByte) {
  ObjectInfo o = FullRecord({100, 101, 102});
  const auto got = Write(2, {o});

  // 317 fixed bytes, 1 bitmap byte and one 6-byte run make 324. The gap from 24 to 55 stays zero:
  // it is the 32-byte hash, which FullRecord does not set.
  std::vector<uint8_t> want(324, 0);
  std::copy(o.object_id.bytes.begin(), o.object_id.bytes.end(), want.begin());
  be::PutU32(&want[16], 3);
  be::PutU32(&want[20], 3);
  std::copy_n("dev7", 4, &want[56]);
  want[312] = 1;           // owned
  be::PutU32(&want[313], 1);  // one run
  want[317] = 0x07;        // positions 0-2
  be::PutU32(&want[318], 100);
  // Blocks 100, 101 and 102 follow one another, so they are stored as one run: a 4-byte start of
  // 100 and a 2-byte length of 3.
  be::PutU16(&want[322], 3);
  EXPECT_EQ(got, want);
}

TEST_F(RecordFile, Version1RecordListsEveryBlock) {
  ObjectInfo o = FullRecord({100, 101, 102}, "");
  const auto got = Write(1, {o});
  // Three blocks of 4 bytes each make the 12. There is no run count in version 1, so the bitmap
  // begins at 313 and the list at 314.
  ASSERT_EQ(got.size(), 313u + 1 + 12);
  // An empty directory is 256 zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 56, got.begin() + 312),
            std::vector<uint8_t>(256, 0));
  EXPECT_EQ(got[313], 0x07);
  EXPECT_EQ(be::GetU32(&got[314]), 100u);
  EXPECT_EQ(be::GetU32(&got[318]), 101u);
  EXPECT_EQ(be::GetU32(&got[322]), 102u);
}

TEST_F(RecordFile, Version2RunsAndBitmapBytes) {
  ObjectInfo gaps = FullRecord({100, 102, 103});
  ObjectInfo dupes = FullRecord({7, 7});
  ObjectInfo last;  // 9 positions, only position 8 used
  last.total_num_blocks = 9;
  last.used_num_blocks = 1;
  last.used_blocks = {55};
  // Only position 8 is set, so the bitmap needs a second byte and the order of the bytes becomes
  // visible.
  last.SetBits(1, {8});
  const auto got = Write(2, {gaps, dupes, last});

  const auto decoded = Decode(2, got);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0].num_ranges, 2u);  // (100, 1), (102, 2)
  // The first record's runs start at 318, after 317 fixed bytes and 1 bitmap byte, and each takes
  // 6 bytes: 318 and 324.
  EXPECT_EQ(be::GetU32(&got[318]), 100u);
  EXPECT_EQ(be::GetU16(&got[322]), 1u);
  EXPECT_EQ(be::GetU32(&got[324]), 102u);
  EXPECT_EQ(be::GetU16(&got[328]), 2u);
  EXPECT_EQ(decoded[1].num_ranges, 2u);  // duplicates are separate runs
  EXPECT_EQ(decoded[2].bitmap.Count(), 1u);
  EXPECT_TRUE(decoded[2].bitmap.Test(8));
  // The two records before it have 317 + 1 bytes and two 6-byte runs each, so the third begins at
  // 636 + 24 = 660.
  const size_t lastStart = 2 * (317 + 1) + 12 + 12;
  // The bitmap's highest byte comes first: the byte for positions 8 to 15 holds the set bit, and
  // the one for 0 to 7 follows as zero.
  EXPECT_EQ(got[lastStart + 317], 0x01);
  EXPECT_EQ(got[lastStart + 318], 0x00);

  for (size_t i = 0; i < decoded.size(); ++i) {
    const ObjectInfo& want = i == 0 ? gaps : i == 1 ? dupes : last;
    auto eq = decoded[i].Equals(want);
    EXPECT_TRUE(eq.value) << eq.err.message();
  }
}

TEST_F(RecordFile, RoundTripsBothVersions) {
  std::vector<uint64_t> blocks;
  // Moving every third block far away breaks the sequence into many short runs: 1-2, 100003, 4-5,
  // 100006 and so on, 2731 runs for 4096 blocks.
  for (uint64_t b = 1; b <= 4096; ++b) blocks.push_back(b % 3 == 0 ? b + 100000 : b);
  const ObjectInfo o = FullRecord(blocks);
  for (uint8_t version : {1, 2}) {
    // Written twice so that the second copy decodes only if the first one's size was worked out
    // correctly.
    const auto decoded = Decode(version, Write(version, {o, o}));
    ASSERT_EQ(decoded.size(), 2u);
    for (const auto& d : decoded) EXPECT_TRUE(d.Equals(o).value) << int{version};
  }
}

TEST_F(RecordFile, RunLongerThanItsFieldIsSplit) {
  // 4096 blocks per object with 1-byte run lengths (max_object_size of 255
  // blocks): the one run of 300 blocks becomes (1, 255), (256, 45).
  auto m = New(kTiB, 4096, 255 * 4096, "/r", "d", 2);
  ASSERT_TRUE(m.ok());
  auto w = m.value.CreateWriter(path_);
  ASSERT_TRUE(w.ok());
  std::vector<uint64_t> blocks;
  for (uint64_t b = 1; b <= 300; ++b) blocks.push_back(b);
  ASSERT_TRUE(w.value.WriteObject(FullRecord(blocks)).ok());
  // Read while the writer is still open: a record is in the file as soon as WriteObject has
  // returned.
  const auto all = ReadAll(path_);
  const uint8_t* rec = all.data() + 543;
  EXPECT_EQ(be::GetU32(rec + 313), 2u);
  // 300 positions need 38 bitmap bytes, as 37 hold only 296. A run here is 5 bytes, a 4-byte start
  // and a 1-byte length, so the second begins at field + 5.
  const uint8_t* field = rec + 317 + 38;
  EXPECT_EQ(be::GetU32(field), 1u);
  EXPECT_EQ(field[4], 255);
  EXPECT_EQ(be::GetU32(field + 5), 256u);
  EXPECT_EQ(field[9], 45);
}

TEST_F(RecordFile, UnencodableRecordsWriteNothing) {
  ObjectInfo shortList = FullRecord({1, 2, 3});
  // The count still says 3 while the list holds 2 blocks.
  shortList.used_blocks.pop_back();
  ObjectInfo longDir = FullRecord({1}, std::string(256, 'd'));
  ObjectInfo bitPastTotal = FullRecord({1});
  bitPastTotal.SetBits(1, {8});  // one bitmap byte holds positions 0-7

  auto m = New(kTiB, 4096, 16 * kMiB, "/r", "d", 2);
  ASSERT_TRUE(m.ok());
  auto w = m.value.CreateWriter(path_);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value.WriteObject(shortList).err.message(),
            "blockmap: Specified number of blocks not present");
  EXPECT_EQ(w.value.WriteObject(longDir).err.message(),
            "objectDir's length (256) cannot be more than 255");
  EXPECT_FALSE(w.value.WriteObject(bitPastTotal).ok());
  // Only the header is there: the three records were refused before a byte of them reached the
  // file.
  EXPECT_EQ(ReadAll(path_).size(), 543u);

  // The writer goes on with good records.
  auto n = w.value.WriteObject(FullRecord({9}));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 317u + 1 + 6);
  EXPECT_EQ(ReadAll(path_).size(), 543u + n.value);
  ASSERT_TRUE(w.value.Close().ok());
  // A closed writer refuses even a good record.
  EXPECT_FALSE(w.value.WriteObject(FullRecord({9})).ok());
}

TEST(BlockMapWriterFailureTest, FailedWriteLeavesOnlyWholeRecords) {
  // A file size limit makes the second record's write fail part way.
  testing::TempDir dir;
  const std::string path = dir.File("map.bin");
  auto m = New(kTiB, 4096, 16 * kMiB, "/r", "d", 1);
  ASSERT_TRUE(m.ok());
  auto w = m.value.CreateWriter(path);
  ASSERT_TRUE(w.ok());
  std::vector<uint64_t> blocks(1000);
  // A version 1 record of 1000 blocks takes 313 + 125 + 4000 = 4438 bytes, well over the 1000
  // bytes the limit below leaves for the second one.
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = i + 1;
  auto first = w.value.WriteObject(FullRecord(blocks));
  ASSERT_TRUE(first.ok());

  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limit = old;
  limit.rlim_cur = 543 + first.value + 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // Going over the size limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with an error that the writer can handle.
  signal(SIGXFSZ, SIG_IGN);
  auto second = w.value.WriteObject(FullRecord(blocks));
  // Restored before any check, because the limit applies to the whole process and the third record
  // needs the room.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_FALSE(second.ok());
  // The part of the second record that did fit is gone again, so the third follows the first
  // directly and a reader never meets a torn record.
  EXPECT_EQ(ReadAll(path).size(), 543u + first.value);
  auto third = w.value.WriteObject(FullRecord({5}));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(ReadAll(path).size(), 543u + first.value + third.value);
}

// ParseData against corrupt and short block fields.
TEST(ParseDataTest, RefusesCorruptFieldsAndChangesNothing) {
  // One run in the 4 + 2 byte layout: start 100, length 3.
  const std::vector<uint8_t> run100x3 = {0, 0, 0, 100, 0, 3};
  const struct {
    const char* what;
    uint8_t version, indexBytes, rangeBytes;
    uint32_t total, used, ranges;
    std::vector<uint8_t> data;
    std::string message;  // empty: any error
  } cases[] = {
      {"v1 short", 1, 4, 0, 3, 3, 0, std::vector<uint8_t>(8),
       "Insufficient data to parse blocks (V1). Have 8, need 12\n"},
      {"v1 hostile count", 1, 8, 0, 0, UINT32_MAX, 0, std::vector<uint8_t>(16),
       "Insufficient data to parse blocks (V1). Have 16, need 34359738360\n"},
      {"v2 short", 2, 4, 2, 3, 3, 2, run100x3, "Insufficient data to parse blocks (V2). Have 6, need 12\n"},
      {"v2 hostile ranges", 2, 4, 4, 3, 3, UINT32_MAX, run100x3, ""},
      {"v2 runs past used", 2, 4, 2, 3, 2, 1, run100x3, ""},
      {"v2 used past total", 2, 4, 2, 3, UINT32_MAX, 1, run100x3, ""},
      {"index bytes 0", 2, 0, 2, 3, 3, 1, run100x3, ""},
      {"index bytes 9", 1, 9, 2, 3, 3, 1, std::vector<uint8_t>(27), ""},
      {"range bytes 5", 2, 4, 5, 3, 3, 1, std::vector<uint8_t>(9), ""},
  };
  for (const auto& c : cases) {
    ObjectInfo o;
    o.total_num_blocks = c.total;
    o.used_num_blocks = c.used;
    o.num_ranges = c.ranges;
    // A marker value: the list must come out of each failed parse exactly as it went in.
    o.used_blocks = {42};
    // The bad widths come with data of the matching length, such as 3 x 9 = 27 bytes or 4 + 5 = 9,
    // so a length check alone would let them pass.
    Error err = o.ParseData(c.data, c.indexBytes, c.rangeBytes, c.version);
    ASSERT_FALSE(err.ok()) << c.what;
    // An empty message means that the case asks only for some error and leaves its text open.
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message) << c.what;
    }
    EXPECT_EQ(o.used_blocks, std::vector<uint64_t>{42}) << c.what;
  }
}

TEST(ParseDataTest, Version2FewerBlocksThanUsedLeavesZeros) {
  ObjectInfo o;
  o.total_num_blocks = 5;
  o.used_num_blocks = 5;
  o.num_ranges = 1;
  const std::vector<uint8_t> run = {0, 0, 0, 100, 0, 3};
  ASSERT_TRUE(o.ParseData(run, 4, 2, 2).ok());
  // The list gets the length of the used count, 5, while the single run fills only the first 3
  // places. This is accepted, unlike a run that goes past the used count.
  EXPECT_EQ(o.used_blocks, (std::vector<uint64_t>{100, 101, 102, 0, 0}));
}

TEST(ObjectInfoTest, BitmapOperations) {
  ObjectInfo o;
  o.SetBits(1, {3, 70});
  o.FillBitmap(4, 1);  // replaces the old bits
  EXPECT_EQ(o.bitmap.Count(), 4u);
  EXPECT_FALSE(o.bitmap.Test(70));
  // SetBits changes just the listed positions, and it can reach past the range filled before, as
  // with 9 here.
  o.SetBits(0, {1, 2});
  o.SetBits(1, {9});
  EXPECT_TRUE(o.bitmap.Test(0));
  EXPECT_FALSE(o.bitmap.Test(1));
  EXPECT_TRUE(o.bitmap.Test(9));
  o.FillBitmap(100, 0);
  EXPECT_FALSE(o.bitmap.Any());
}

TEST(ObjectInfoTest, EqualsNamesTheFirstDifference) {
  ObjectInfo a;
  a.object_id = Uuid::Parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").value;
  a.total_num_blocks = a.used_num_blocks = 3;
  a.object_dir = "dev7";
  a.owned = true;
  a.FillBitmap(3, 1);
  a.used_blocks = {100, 101, 102};

  ObjectInfo b = a;
  // The run count is a detail of how a record is stored; records that hold the same blocks count
  // as equal without it.
  b.num_ranges = 9;  // not compared
  EXPECT_TRUE(a.Equals(b).value);

  const struct {
    void (*change)(ObjectInfo&);
    std::string message;
  } cases[] = {
      {[](ObjectInfo& o) { o.object_id = Uuid{}; },
       "ObjectId does not match: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0, "
       "00000000-0000-0000-0000-000000000000"},
      {[](ObjectInfo& o) { o.total_num_blocks = 4; }, "TotalNumBlocks does not match: 3, 4"},
      {[](ObjectInfo& o) { o.hash[1] = 9; },
       "Hash does not match: [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0], "
       "[0 9 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]"},
      {[](ObjectInfo& o) { o.owned = false; }, "Owned does not match: true, false"},
      {[](ObjectInfo& o) { o.SetBits(0, {1}); }, "Bitmap does not match: {0,1,2}, {0,2}"},
      {[](ObjectInfo& o) { o.used_blocks[2] = 7; },
       "UsedBlocks does not match: [100 101 102], [100 101 7]"},
      // Both differ: the earlier field is named.
      {[](ObjectInfo& o) { o.object_dir = "x"; o.used_blocks.clear(); },
       "ObjectDir does not match: dev7, x"},
  };
  // Every case changes its own copy of a, so differences do not add up. The expected texts give
  // a's value first and the changed one second.
  for (const auto& c : cases) {
    ObjectInfo other = a;
    c.change(other);
    auto eq = a.Equals(other);
    EXPECT_FALSE(eq.value);
    EXPECT_EQ(eq.err.message(), c.message);
  }
}

// An error made anew with the same text is not the same error, while a copy keeps its identity.
// Callers must therefore test with Is and not compare messages.
TEST(BlockMapErrorsTest, DistinctValuesComparedByIdentity) {
  EXPECT_EQ(PARTIAL_OBJECT_ERR.message(), "Invalid partial object at end of file");
  EXPECT_EQ(ERR_NO_MORE_RECORDS.message(), "ERR_NO_MORE_RECORDS");
  Error copy = PARTIAL_OBJECT_ERR;
  EXPECT_TRUE(copy.Is(PARTIAL_OBJECT_ERR));
  EXPECT_FALSE(Error::New("Invalid partial object at end of file").Is(PARTIAL_OBJECT_ERR));
  EXPECT_FALSE(ERR_NO_MORE_RECORDS.Is(PARTIAL_OBJECT_ERR));
}

}  // namespace
}  // namespace ruxo::blockmap
