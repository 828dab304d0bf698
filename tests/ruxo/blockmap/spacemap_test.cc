#include "ruxo/blockmap/spacemap.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruxo/blockmap/block_map_files.h"
#include "spacemap_files.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

using mapfiles::ReadBytes;
using mapfiles::WriteBytes;
using spacemapfiles::RawRecord;
using spacemapfiles::WriteRaw;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Every range up to the end of the file, and the result that ended the walk.
struct Walk {
  std::vector<BlockRange> ranges;
  Error end;
};

Walk ReadAll(Spacemap& sm) {
  Walk w;
  for (;;) {
    auto r = sm.ReadRange();
    if (!r.ok()) {
      w.end = r.err;
      return w;
    }
    w.ranges.push_back(r.value);
  }
}

Spacemap MustOpen(const std::string& path, uint32_t blockSize, uint64_t cacheSize,
                  uint64_t deviceSize = kGiB) {
  auto sm = OpenSpacemap(path, true, blockSize, deviceSize, cacheSize);
  EXPECT_TRUE(sm.ok()) << sm.err.message();
  return std::move(sm.value);
}

class SpacemapTest : public ::testing::Test {
 protected:
  ruxo::testing::TempDir dir_;
  std::string path_ = dir_.File("spacemap");
};

TEST_F(SpacemapTest, RecordsConvertToBlockNumbersFromTwelveMiB) {
  struct Case {
    uint32_t blockSize;
    RawRecord raw;
    BlockRange want;
  };
  const std::vector<Case> cases = {
      {4096, {1, 0, 8192}, {3073, 2, 1}},
      {4096, {0, 4096 * 10, 4096 * 3 + 100}, {3083, 3, 0}},  // a partial block is cut
      {512, {1, 512, 1024}, {24578, 2, 1}},
      {65536, {7, 0, 65536}, {193, 1, 7}},  // the type byte is kept as it stands
      // A count beyond 32 bits is cut to them.
      {4096, {1, 0, (uint64_t{1} << 44) + 8192}, {3073, 2, 1}},
      // The offset wraps in 64 bits.
      {4096, {1, ~uint64_t{0} - 0xC00000 + 1, 4096}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    WriteRaw(path_, {c.raw});
    Spacemap sm = MustOpen(path_, c.blockSize, 1024);
    Walk w = ReadAll(sm);
    ASSERT_EQ(w.ranges.size(), 1u) << c.raw.offset;
    EXPECT_EQ(w.ranges[0], c.want) << c.raw.offset;
    EXPECT_TRUE(w.end.Is(ErrEOF())) << w.end.message();
  }
}

TEST_F(SpacemapTest, WriteRangeStoresTheRecordTheReaderReads) {
  WriteBytes(path_, {});
  {
    auto sm = OpenSpacemap(path_, false, 4096, kGiB, 0);
    ASSERT_TRUE(sm.ok()) << sm.err.message();
    ASSERT_TRUE(sm.value.WriteRange({3073, 2, 1}).ok());
    ASSERT_TRUE(sm.value.WriteRange({4000, 70000, 0}).ok());
    ASSERT_TRUE(sm.value.Close().ok());
  }
  const std::vector<uint8_t> bytes = ReadBytes(path_);
  ASSERT_EQ(bytes.size(), 34u);
  const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + 17);
  EXPECT_EQ(first, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}));

  Spacemap sm = MustOpen(path_, 4096, 17);
  Walk w = ReadAll(sm);
  EXPECT_EQ(w.ranges, (std::vector<BlockRange>{{3073, 2, 1}, {4000, 70000, 0}}));
  EXPECT_TRUE(w.end.Is(ErrEOF()));
}

TEST_F(SpacemapTest, OpeningChecksTheFileAndRoundsTheCache) {
  // Read-only needs the file; read-write creates it private and never truncates.
  EXPECT_FALSE(OpenSpacemap(path_, true, 4096, kGiB, 17).ok());
  {
    auto sm = OpenSpacemap(path_, false, 4096, kGiB, 17);
    ASSERT_TRUE(sm.ok()) << sm.err.message();
    ASSERT_TRUE(sm.value.WriteRange({3073, 2, 1}).ok());
  }
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(OpenSpacemap(path_, false, 4096, kGiB, 17).ok());
  EXPECT_EQ(ReadBytes(path_).size(), 17u);

  EXPECT_FALSE(OpenSpacemap(path_, true, 0, kGiB, 17).ok());

  const std::vector<std::pair<uint64_t, uint64_t>> sizes = {
      {0, 0}, {1, 17}, {17, 17}, {18, 34}, {100, 102}, {1048576, 1048577}};
  for (const auto& [given, want] : sizes) {
    EXPECT_EQ(MustOpen(path_, 4096, given).cacheMaxSize(), want) << given;
  }
  EXPECT_EQ(MustOpen(path_, 4096, 17).ashift(), 12u);
  EXPECT_EQ(MustOpen(path_, 6000, 17).ashift(), 12u);  // rounded down
}

TEST_F(SpacemapTest, ReadsAcrossRefillsToTheEnd) {
  std::vector<RawRecord> raw;
  std::vector<BlockRange> want;
  for (uint64_t i = 0; i < 10; ++i) {
    raw.push_back({static_cast<uint8_t>(i % 2), i * 8 * 4096, (i + 1) * 4096});
    want.push_back({3073 + i * 8, static_cast<uint32_t>(i + 1), static_cast<uint8_t>(i % 2)});
  }
  WriteRaw(path_, raw);
  // One record per refill, three (the last refill short), and all at once.
  for (uint64_t cache : {17u, 51u, 1000u}) {
    Spacemap sm = MustOpen(path_, 4096, cache);
    Walk w = ReadAll(sm);
    EXPECT_EQ(w.ranges, want) << cache;
    EXPECT_TRUE(w.end.Is(ErrEOF())) << w.end.message();
    // No rewind: the end stays the end.
    EXPECT_TRUE(sm.ReadRange().err.Is(ErrEOF()));
  }
}

TEST_F(SpacemapTest, ShortAndEmptyFiles) {
  // An empty file ends at once.
  WriteBytes(path_, {});
  EXPECT_TRUE(MustOpen(path_, 4096, 1024).ReadRange().err.Is(ErrEOF()));

  // A cut last record is dropped when whole ones came with it, and fails
  // when it comes alone.
  std::vector<uint8_t> bytes = spacemapfiles::Encode({{1, 0, 4096}, {0, 4096, 4096}});
  bytes.resize(bytes.size() + 5, 0xFF);
  WriteBytes(path_, bytes);
  struct Case {
    uint64_t cache;
    size_t ranges;
    std::string end;  // empty: end of file
  };
  const std::vector<Case> cases = {
      {102, 2, ""},
      {34, 2, "Spacemap read returned 5 bytes, less than one 17-byte range record"},
  };
  for (const Case& c : cases) {
    Spacemap sm = MustOpen(path_, 4096, c.cache);
    Walk w = ReadAll(sm);
    EXPECT_EQ(w.ranges.size(), c.ranges) << c.cache;
    if (c.end.empty()) {
      EXPECT_TRUE(w.end.Is(ErrEOF())) << w.end.message();
    } else {
      EXPECT_EQ(w.end.message(), c.end);
    }
  }

  // Without a cache every read fails, also on an empty file.
  for (size_t size : {size_t{0}, size_t{34}}) {
    bytes.resize(size);
    WriteBytes(path_, bytes);
    Spacemap sm = MustOpen(path_, 4096, 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(sm.ReadRange().err.message(),
                "Spacemap read returned 0 bytes, less than one 17-byte range record");
    }
  }
}

TEST_F(SpacemapTest, SpecialRangesCoverTheDeviceHeadAndTail) {
  WriteBytes(path_, {});
  struct Case {
    uint32_t blockSize;
    uint64_t deviceSize;
    std::array<BlockRange, 3> want;
  };
  const uint64_t k2p52 = uint64_t{1} << 52;
  const std::vector<Case> cases = {
      {4096, kGiB, {{{1, 2176, 2}, {245633, 16512, 2}, {243585, 128, 2}}}},
      {512, kGiB, {{{1, 17408, 2}, {1965057, 132096, 2}, {1948673, 1024, 2}}}},
      {4096, k2p52, {{{1, 2176, 2}, {(k2p52 >> 12) - 16511, 16512, 2},
                      {(k2p52 >> 12) - 18559, 128, 2}}}},
      // A device smaller than the tail regions has them start at its first block.
      {4096, 70 * kMiB, {{{1, 2176, 2}, {1409, 16512, 2}, {1, 128, 2}}}},
      {4096, 0, {{{1, 2176, 2}, {1, 16512, 2}, {1, 128, 2}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustOpen(path_, c.blockSize, 17, c.deviceSize).GetSpecialRanges(), c.want)
        << c.blockSize << " " << c.deviceSize;
  }
}

TEST(SpacemapWithoutFile, ReadsFail) {
  Spacemap sm;
  EXPECT_FALSE(sm.ReadRange().ok());
  EXPECT_FALSE(sm.WriteRange({1, 1, 1}).ok());
}

}  // namespace
}  // namespace ruxo::blockmap
