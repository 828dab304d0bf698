#include "ruxo/mapops/block_map_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bigendian.h"
#include "objectio/file_io.h"
#include "ruxo/blockmap/block_map_files.h"
#include "support/forwarding_file_io.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

using mapfiles::ReadBytes;
using mapfiles::Record;
using mapfiles::WriteBytes;

constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// 16 blocks per object: index_bytes 4, rangeBytes 1, so the largest record is
// 399 bytes in version 2 and 379 in version 1, and a file of a few dozen
// records needs many fetches with a small cache.
constexpr uint64_t kSmallObject = 64 * 1024;
constexpr uint64_t kMaxRecordV2 = 317 + 2 + 16 * 5;
constexpr uint64_t kMaxRecordV1 = 313 + 2 + 16 * 4;

// Record field offsets, for patching files by hand.
constexpr size_t kTotalAt = 16;
constexpr size_t kUsedAt = 20;
constexpr size_t kDirAt = 56;

// Sixteen blocks that form sixteen runs: a version 2 record of the largest
// allowed size.
ObjectInfo Scattered(uint64_t first) {
  std::vector<uint64_t> blocks;
  for (uint64_t i = 0; i < 16; ++i) blocks.push_back(first + 2 * i);
  return Record(blocks);
}

// Records of every shape: full and contiguous, sparse, empty, a bitmap of
// two bytes with only its last position used, not owned, the largest.
std::vector<ObjectInfo> MixedRecords(size_t n) {
  std::vector<ObjectInfo> out;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t base = 1000 * (i + 1);
    switch (i % 6) {
      case 0: {
        std::vector<uint64_t> blocks;
        for (uint64_t b = 0; b < 16; ++b) blocks.push_back(base + b);
        out.push_back(Record(blocks));
        break;
      }
      case 1: out.push_back(Record({7, base, base + 1, 90000}, 16, {0, 3, 9, 15})); break;
      case 2: out.push_back(Record({}, 0, {}, "")); break;
      case 3: out.push_back(Record({base}, 9, {8})); break;
      case 4: out.push_back(Record({base, base + 1}, 0, {}, "other/dir", false)); break;
      default: out.push_back(Scattered(base)); break;
    }
  }
  return out;
}

// The real local file, with every fetch noted; it can also cut one fetch
// short without the end-of-file indication, which no local file does.
class NotedFile final : public testing::ForwardingFileIO {
 public:
  struct Fetch {
    int64_t start, end, got;
    bool eof;
  };

  using ForwardingFileIO::ForwardingFileIO;

  Result<int64_t> ReadPart(std::span<uint8_t> buf, int64_t start, int64_t end) override {
    Result<int64_t> r = ForwardingFileIO::ReadPart(buf, start, end);
    if (static_cast<int>(fetches.size()) == shortFetch) r = Result<int64_t>(10);
    fetches.push_back({start, end, r.value, r.err.Is(ErrEOF())});
    return r;
  }

  std::vector<Fetch> fetches;
  int shortFetch = -1;  // index of the fetch that returns only 10 bytes
};

class BlockMapReaderTest : public ::testing::Test {
 protected:
  BlockMap Write(uint8_t version, const std::vector<ObjectInfo>& records,
                 uint64_t maxObjectSize = kSmallObject) {
    return mapfiles::WriteMap(path_, version, records, kTiB, 4096, maxObjectSize);
  }

  // Reads with ReadObject until the first result that is not a record.
  std::vector<ObjectInfo> ReadAll(BlockMapReader& reader, Error& end) {
    std::vector<ObjectInfo> out;
    for (;;) {
      Result<ObjectInfo> o = reader.ReadObject();
      if (!o.ok()) {
        end = o.err;
        return out;
      }
      out.push_back(std::move(o.value));
    }
  }

  // File offsets where each record of the file at path_ ends.
  std::vector<int64_t> RecordEnds() {
    objectio::FileIO file(path_);
    auto reader = NewReader(file, 0);
    EXPECT_TRUE(reader.ok()) << reader.err.message();
    std::vector<int64_t> ends;
    while (reader.value.ReadObjectNoBlocks().ok()) ends.push_back(reader.value.offset());
    return ends;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("map.bin");
};

void ExpectSameRecords(const std::vector<ObjectInfo>& got, const std::vector<ObjectInfo>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    auto eq = got[i].Equals(want[i]);
    EXPECT_TRUE(eq.value) << "record " << i << ": " << eq.err.message();
  }
}

TEST_F(BlockMapReaderTest, ReadsWhatTheWriterWrote) {
  const std::vector<ObjectInfo> records = MixedRecords(30);
  for (uint8_t version : {1, 2}) {
    Write(version, records);
    const auto size = static_cast<int64_t>(ReadBytes(path_).size());
    // 0: each later fetch is exactly the largest record; 1000: records
    // straddle fetches; 1 MiB: one fetch holds the file.
    for (uint64_t cacheSize : {uint64_t{0}, uint64_t{1000}, kMiB}) {
      SCOPED_TRACE(::testing::Message() << "version " << int{version} << " cache " << cacheSize);
      objectio::FileIO file(path_);
      auto reader = NewReader(file, cacheSize);
      ASSERT_TRUE(reader.ok()) << reader.err.message();
      EXPECT_EQ(reader.value.objectDir(), "dev7");
      Error end;
      ExpectSameRecords(ReadAll(reader.value, end), records);
      EXPECT_TRUE(end.Is(ErrEOF())) << end.message();
      EXPECT_EQ(reader.value.offset(), size);
      // The end stays the end.
      EXPECT_TRUE(reader.value.ReadObject().err.Is(ErrEOF()));
      EXPECT_TRUE(reader.value.ReadObjectNoBlocks().err.Is(ErrEOF()));
      EXPECT_TRUE(reader.value.Close().ok());
    }
  }
}

TEST_F(BlockMapReaderTest, RawRecordsCarryTheStoredBlockField) {
  const std::vector<ObjectInfo> records = MixedRecords(12);
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "version " << int{version});
    Write(version, records);
    const std::vector<uint8_t> bytes = ReadBytes(path_);
    objectio::FileIO file(path_);
    auto reader = NewReader(file, 0);
    ASSERT_TRUE(reader.ok()) << reader.err.message();

    std::vector<RawObjectRecord> raw;
    std::vector<int64_t> ends;
    for (auto r = reader.value.ReadObjectNoBlocks(); r.ok();
         r = reader.value.ReadObjectNoBlocks()) {
      raw.push_back(std::move(r.value));
      ends.push_back(reader.value.offset());
    }
    // Checked after all reads: what a read returned outlives later ones.
    ASSERT_EQ(raw.size(), records.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      const ObjectInfo& o = raw[i].object;
      EXPECT_TRUE(o.used_blocks.empty());
      EXPECT_EQ(o.object_id, records[i].object_id);
      EXPECT_EQ(o.bitmap, records[i].bitmap);
      EXPECT_EQ(o.object_dir, records[i].object_dir);
      EXPECT_EQ(o.owned, records[i].owned);
      const std::vector<uint8_t> stored(bytes.begin() + ends[i] - raw[i].block_field.size(),
                                        bytes.begin() + ends[i]);
      EXPECT_EQ(raw[i].block_field, stored) << "record " << i;
    }
    // The empty record takes only its fixed part.
    EXPECT_EQ(ends[2] - ends[1], version == 1 ? 313 : 317);
    EXPECT_TRUE(raw[2].block_field.empty());
    EXPECT_EQ(raw[2].object.bitmap.Len(), 0u);
    // Sixteen separate blocks: sixteen runs in version 2, none counted in 1.
    EXPECT_EQ(raw[5].object.num_ranges, version == 1 ? 0u : 16u);
    EXPECT_EQ(raw[0].object.num_ranges, version == 1 ? 0u : 1u);
  }
}

TEST_F(BlockMapReaderTest, SizesComeFromTheHeader) {
  struct Case {
    uint8_t version;
    uint64_t maxObjectSize;
    uint8_t rangeBytes;
    uint64_t maxObjectInfoSize;
  } cases[] = {
      {2, 16 * kMiB, 2, 25405},
      {1, 16 * kMiB, 0, 17209},
      {2, kSmallObject, 1, kMaxRecordV2},
      {1, kSmallObject, 0, kMaxRecordV1},
      // 4097 bytes: rounded up to 2 blocks per object.
      {2, 4097, 1, 317 + 1 + 2 * 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << int{c.version} << " max " << c.maxObjectSize);
    Write(c.version, {}, c.maxObjectSize);
    objectio::FileIO file(path_);
    for (uint64_t cacheSize : {uint64_t{0}, kMiB}) {
      auto reader = NewReader(file, cacheSize);
      ASSERT_TRUE(reader.ok()) << reader.err.message();
      EXPECT_EQ(reader.value.rangeBytes(), c.rangeBytes);
      EXPECT_EQ(reader.value.maxObjectInfoSize(), c.maxObjectInfoSize);
      EXPECT_EQ(reader.value.cacheSize(), std::max(cacheSize, c.maxObjectInfoSize));
      EXPECT_EQ(reader.value.offset(), 543);
      // Only the header: the end at once.
      EXPECT_TRUE(reader.value.ReadObject().err.Is(ErrEOF()));
    }
  }
}

TEST_F(BlockMapReaderTest, OtherVersionsAndTheDedupedFlagReadAsVersion2) {
  const std::vector<ObjectInfo> records = MixedRecords(8);
  Write(2, records);
  std::vector<uint8_t> bytes = ReadBytes(path_);
  for (uint8_t versionInfo : {0x03, 0x00, 0x82, 0x7F}) {
    SCOPED_TRACE(::testing::Message() << "version info " << int{versionInfo});
    bytes[0] = versionInfo;
    WriteBytes(path_, bytes);
    objectio::FileIO file(path_);
    auto reader = NewReader(file, 0);
    ASSERT_TRUE(reader.ok()) << reader.err.message();
    EXPECT_EQ(reader.value.maxObjectInfoSize(), kMaxRecordV2);
    Error end;
    ExpectSameRecords(ReadAll(reader.value, end), records);
    EXPECT_TRUE(end.Is(ErrEOF())) << end.message();
  }
}

TEST_F(BlockMapReaderTest, FetchesCacheSizeBytesAtATime) {
  Write(2, MixedRecords(20));
  const auto size = static_cast<int64_t>(ReadBytes(path_).size());
  NotedFile file(path_);
  auto reader = NewReader(file, 0);
  ASSERT_TRUE(reader.ok()) << reader.err.message();
  Error end;
  EXPECT_EQ(ReadAll(reader.value, end).size(), 20u);
  EXPECT_TRUE(end.Is(ErrEOF()));

  // The header alone first, then the largest record's size each time, back
  // to back, until a fetch meets the end; the last one asks for only what
  // is left and one byte more.
  ASSERT_GE(file.fetches.size(), 3u);
  EXPECT_EQ(file.fetches[0].start, 0);
  EXPECT_EQ(file.fetches[0].end, 542);
  int64_t next = 543;
  for (size_t i = 1; i < file.fetches.size(); ++i) {
    const NotedFile::Fetch& f = file.fetches[i];
    EXPECT_EQ(f.start, next) << "fetch " << i;
    EXPECT_EQ(f.end - f.start + 1, std::min<int64_t>(kMaxRecordV2, size - f.start + 1))
        << "fetch " << i;
    EXPECT_EQ(f.eof, i + 1 == file.fetches.size()) << "fetch " << i;
    next += f.got;
  }
  EXPECT_EQ(next, size);
}

TEST_F(BlockMapReaderTest, FileOfWholeFetchesEndsWithAnEmptyOne) {
  // 543 + 3 × 399 = 1740 = 3 × 580.
  const std::vector<ObjectInfo> records = {Scattered(10), Scattered(100), Scattered(1000)};
  Write(2, records);
  ASSERT_EQ(ReadBytes(path_).size(), 1740u);
  NotedFile file(path_);
  auto reader = NewReader(file, 580);
  ASSERT_TRUE(reader.ok()) << reader.err.message();
  Error end;
  ExpectSameRecords(ReadAll(reader.value, end), records);
  EXPECT_TRUE(end.Is(ErrEOF())) << end.message();

  // The last fetch, at the end the stat gave, asks for one byte.
  ASSERT_EQ(file.fetches.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(file.fetches[i].start, static_cast<int64_t>(580 * i));
    EXPECT_EQ(file.fetches[i].end, static_cast<int64_t>(i < 3 ? 580 * i + 579 : 1740));
    EXPECT_EQ(file.fetches[i].got, i < 3 ? 580 : 0);
    EXPECT_EQ(file.fetches[i].eof, i == 3);
  }
}

// A header may allow records of gigabytes (4 GiB objects of 1-byte blocks):
// the cache follows the file's size instead, whatever cacheSize asks for.
TEST_F(BlockMapReaderTest, CacheIsBoundedByTheFileSize) {
  const std::vector<ObjectInfo> records = {Scattered(10), Scattered(100)};
  Write(2, records);
  std::vector<uint8_t> bytes = ReadBytes(path_);
  const int64_t size = static_cast<int64_t>(bytes.size());
  for (uint64_t cacheSize : {uint64_t{0}, uint64_t{1} << 40}) {
    NotedFile file(path_);
    auto reader = NewReader(file, cacheSize);
    ASSERT_TRUE(reader.ok()) << reader.err.message();
    Error end;
    ExpectSameRecords(ReadAll(reader.value, end), records);
    EXPECT_TRUE(end.Is(ErrEOF())) << end.message();
    for (const NotedFile::Fetch& f : file.fetches) {
      EXPECT_LE(f.end - f.start + 1, std::max<int64_t>(543, size - f.start + 1));
    }
  }

  // max_object_size 2^32 - 1 with block_size 1: records of up to 38 GiB.
  Result<BlockMap> header = BlockMap::Decode(bytes);
  ASSERT_TRUE(header.ok()) << header.err.message();
  header.value.block_size = 1;
  header.value.max_object_size = 0xFFFFFFFF;
  const auto image = header.value.Encode();
  std::copy(image.begin(), image.end(), bytes.begin());
  WriteBytes(path_, bytes);
  NotedFile file(path_);
  auto reader = NewReader(file, 0);
  ASSERT_TRUE(reader.ok()) << reader.err.message();
  EXPECT_GT(reader.value.maxObjectInfoSize(), uint64_t{1} << 35);
  (void)reader.value.ReadObjectNoBlocks();  // the records no longer fit this header
  for (const NotedFile::Fetch& f : file.fetches) {
    EXPECT_LE(f.end - f.start + 1, std::max<int64_t>(543, size - f.start + 1));
  }
}

// A file that grew after the stat is read to its new end.
TEST_F(BlockMapReaderTest, FileThatGrowsAfterTheStatIsReadWhole) {
  const std::vector<ObjectInfo> records = MixedRecords(20);
  Write(2, records);
  const std::vector<uint8_t> whole = ReadBytes(path_);
  WriteBytes(path_, std::vector<uint8_t>(whole.begin(), whole.begin() + 1000));
  NotedFile file(path_);
  auto reader = NewReader(file, 0);  // stats 1000 bytes
  ASSERT_TRUE(reader.ok()) << reader.err.message();
  WriteBytes(path_, whole);
  Error end;
  ExpectSameRecords(ReadAll(reader.value, end), records);
  EXPECT_TRUE(end.Is(ErrEOF())) << end.message();
}

TEST_F(BlockMapReaderTest, ShortFilesAndFailedFetches) {
  // Too short for the header.
  for (size_t length : {size_t{0}, size_t{100}, size_t{542}}) {
    WriteBytes(path_, std::vector<uint8_t>(length, 0));
    objectio::FileIO file(path_);
    auto reader = NewReader(file, kMiB);
    EXPECT_EQ(reader.err.message(),
              "Data is only " + std::to_string(length) + " bytes, needs 543 for header");
  }

  // A fetch that fails: the store's error comes back as it is.
  Write(2, MixedRecords(20));
  {
    objectio::FileIO file(path_);
    auto reader = NewReader(file, 0);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    std::vector<uint8_t> buf(16);
    const Error storeErr = file.ReadPart(buf, 0, 15).err;
    ASSERT_FALSE(storeErr.ok());
    EXPECT_FALSE(storeErr.Is(ErrEOF()));
    EXPECT_EQ(NewReader(file, 0).err.message(), storeErr.message());
    EXPECT_EQ(reader.value.ReadObject().err.message(), storeErr.message());
  }

  // A later fetch that comes back short without reaching the end.
  Write(2, MixedRecords(20));
  NotedFile file(path_);
  file.shortFetch = 1;
  auto reader = NewReader(file, 0);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader.value.ReadObject().err.message(), "Tried to read 399 bytes, got 10 bytes");
}

TEST_F(BlockMapReaderTest, FileEndingInsideARecordIsPartial) {
  const std::vector<ObjectInfo> records = MixedRecords(12);
  for (uint8_t version : {1, 2}) {
    Write(version, records);
    const std::vector<uint8_t> whole = ReadBytes(path_);
    const std::vector<int64_t> ends = RecordEnds();
    ASSERT_EQ(ends.size(), records.size());
    const uint64_t fixed = version == 1 ? 313 : 317;
    // Where the file is cut, counted from the end of record `before`
    // (record 3 has two bitmap bytes; record 11 is the last).
    struct Cut {
      size_t before;
      int64_t into;
      const char* what;
    } cuts[] = {
        {10, 200, "200 bytes into the fixed part"},
        {2, static_cast<int64_t>(fixed), "after the fixed part"},
        {2, static_cast<int64_t>(fixed) + 1, "inside the bitmap"},
        {10, ends[11] - ends[10] - 1, "the last byte of the block field missing"},
        {0, 1, "one byte of a record"},
    };
    for (const Cut& cut : cuts) {
      const auto length = static_cast<size_t>(ends[cut.before] + cut.into);
      WriteBytes(path_, std::vector<uint8_t>(whole.begin(), whole.begin() + length));
      for (uint64_t cacheSize : {uint64_t{0}, kMiB}) {
        SCOPED_TRACE(::testing::Message() << "version " << int{version} << ", " << cut.what
                                        << ", cache " << cacheSize);
        objectio::FileIO file(path_);
        auto reader = NewReader(file, cacheSize);
        ASSERT_TRUE(reader.ok()) << reader.err.message();
        Error end;
        const std::vector<ObjectInfo> got = ReadAll(reader.value, end);
        ExpectSameRecords(got, std::vector<ObjectInfo>(records.begin(),
                                                       records.begin() + cut.before + 1));
        EXPECT_TRUE(end.Is(PARTIAL_OBJECT_ERR)) << end.message();
        EXPECT_EQ(end.message(), "Invalid partial object at end of file");
      }
    }
  }
}

TEST_F(BlockMapReaderTest, CorruptRecords) {
  // Patches one field of one record of a written file and reads it back.
  struct Case {
    const char* what;
    uint8_t version;
    uint64_t cacheSize;
    bool last;  // patch the last record instead of the first
    size_t field;
    uint32_t value;
    const char* message;  // nullptr: PARTIAL_OBJECT_ERR
  } cases[] = {
      // 10000 positions: 1250 bitmap bytes, all in the cache.
      {"too many positions", 2, kMiB, false, kTotalAt, 10000,
       "Object of size 1647 is greater than the max object size of 399"},
      {"too many positions at the end", 2, kMiB, true, kTotalAt, 10000, nullptr},
      // 2^30 blocks of 4 bytes: a block field of 2^32 bytes (no wrap to 0),
      // far past the cache though the file goes on: too long, not partial.
      {"block count past the cache", 1, 0, false, kUsedAt, 1u << 30,
       "Object of size 4294967611 is greater than the max object size of 379"},
      // With the rest of the file in the cache it claims more than is left.
      {"block count past the end", 1, kMiB, false, kUsedAt, 1u << 30, nullptr},
  };
  std::vector<ObjectInfo> records;
  for (int i = 0; i < 40; ++i) records.push_back(Scattered(100 * i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.version, records);
    std::vector<uint8_t> bytes = ReadBytes(path_);
    const std::vector<int64_t> ends = RecordEnds();
    const size_t at = c.last ? ends[ends.size() - 2] : 543;
    be::PutU32(&bytes[at + c.field], c.value);
    WriteBytes(path_, bytes);

    objectio::FileIO file(path_);
    auto reader = NewReader(file, c.cacheSize);
    ASSERT_TRUE(reader.ok()) << reader.err.message();
    Error end;
    EXPECT_EQ(ReadAll(reader.value, end).size(), c.last ? records.size() - 1 : 0);
    if (c.message == nullptr) {
      EXPECT_TRUE(end.Is(PARTIAL_OBJECT_ERR)) << end.message();
    } else {
      EXPECT_EQ(end.message(), c.message);
    }
  }
}

TEST_F(BlockMapReaderTest, BlockFieldThatDoesNotParse) {
  // Three runs holding four blocks, under a used count of two.
  Write(2, {Record({7, 500, 501, 90000}, 16, {0, 3, 9, 15})});
  std::vector<uint8_t> bytes = ReadBytes(path_);
  be::PutU32(&bytes[543 + kUsedAt], 2);
  WriteBytes(path_, bytes);
  objectio::FileIO file(path_);
  {
    auto reader = NewReader(file, 0);
    ASSERT_TRUE(reader.ok());
    auto raw = reader.value.ReadObjectNoBlocks();
    ASSERT_TRUE(raw.ok()) << raw.err.message();
    EXPECT_EQ(raw.value.object.num_ranges, 3u);
    EXPECT_EQ(raw.value.block_field.size(), 15u);
  }
  auto reader = NewReader(file, 0);
  ASSERT_TRUE(reader.ok());
  auto parsed = reader.value.ReadObject();
  EXPECT_FALSE(parsed.ok());
  EXPECT_FALSE(parsed.err.Is(PARTIAL_OBJECT_ERR));
  EXPECT_FALSE(parsed.err.Is(ErrEOF()));
}

TEST_F(BlockMapReaderTest, HeadersAndDirectoriesTheWriterNeverMakes) {
  const std::vector<ObjectInfo> records = MixedRecords(3);
  Write(2, records);
  const std::vector<uint8_t> whole = ReadBytes(path_);
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> patch;
    bool failsOpen;
  } cases[] = {
      {"block size 0", 9, {0, 0, 0, 0}, true},
      {"header directory without NUL", 278, std::vector<uint8_t>(256, 'd'), true},
      {"record directory without NUL", 543 + kDirAt, std::vector<uint8_t>(256, 'd'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = whole;
    std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + c.at);
    WriteBytes(path_, bytes);
    objectio::FileIO file(path_);
    auto reader = NewReader(file, 0);
    EXPECT_EQ(reader.ok(), !c.failsOpen) << reader.err.message();
    if (!reader.ok()) continue;
    Result<ObjectInfo> o = reader.value.ReadObject();
    EXPECT_FALSE(o.ok());
    EXPECT_FALSE(o.err.Is(PARTIAL_OBJECT_ERR));
  }
}

TEST(BlockMapReaderWithoutFile, ReadsFail) {
  BlockMapReader reader;
  EXPECT_FALSE(reader.ReadObject().ok());
  EXPECT_FALSE(reader.ReadObjectNoBlocks().ok());
  EXPECT_FALSE(reader.RefreshCache().ok());
}

}  // namespace
}  // namespace ruxo::blockmap
