#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "index_test_support.h"
#include "ruxo/blockmap/block_map_files.h"
#include "ruxo/blockmap/record_index.h"
#include "ruxo/blockrecord/record_cursor.h"
#include "spacemap_files.h"

namespace ruxo::blockmap {
namespace {

using blockrecord::Location;
using testing::IndexFiles;
using testing::kBlockSize;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint32_t kBlocksInRecord = 64;

using LocationMap = std::map<uint64_t, Location>;
// Blocks first..last, both included.
using Span = std::pair<uint64_t, uint64_t>;

// The locations a record file holds for the blocks of `spans`.
LocationMap ReadLocations(const std::string& path, const std::vector<Span>& spans) {
  auto records = blockrecord::RecordManager::Open(path, true, kBlockSize, kBlocksInRecord, 16, 4);
  EXPECT_TRUE(records.ok()) << records.err.message();
  LocationMap out;
  blockrecord::RecordCursor cursor(*records.value, true);
  for (const auto& [first, last] : spans) {
    for (uint64_t b = first; b <= last; ++b) {
      auto rec = cursor.For(b);
      EXPECT_TRUE(rec.ok()) << rec.err.message();
      if (!rec.ok()) return out;
      auto loc = rec.value->Get(b);
      if (loc.found) out[b] = loc.value;
    }
  }
  cursor.Close();
  EXPECT_TRUE(records.value->Close().ok());
  return out;
}

// Writes locations into a record file of the test geometry.
void PutLocations(const std::string& path, const LocationMap& locs) {
  auto records = blockrecord::RecordManager::Open(path, false, kBlockSize, kBlocksInRecord, 16, 4);
  ASSERT_TRUE(records.ok()) << records.err.message();
  {
    blockrecord::RecordCursor cursor(*records.value, false);
    for (const auto& [b, loc] : locs) ASSERT_TRUE(cursor.For(b).value->Put(b, loc).ok());
  }
  ASSERT_TRUE(records.value->Close().ok());
}

LocationMap Only(const LocationMap& all, const std::vector<Span>& spans) {
  LocationMap out;
  for (const auto& [first, last] : spans) {
    for (auto it = all.lower_bound(first); it != all.end() && it->first <= last; ++it) {
      out.insert(*it);
    }
  }
  return out;
}

std::vector<uint64_t> Blocks(uint64_t first, uint64_t count) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

class TruncateTest : public ::testing::Test {
 protected:
  // Puts one object per list into a fresh index, then reopens it read-only,
  // as the truncation is run.
  void MakeSource(const std::vector<std::vector<uint64_t>>& objects) {
    auto index = files_.MustOpen(false, kBlocksInRecord);
    const uint32_t dir = index->AddObjectDir("dev7").value;
    for (const auto& blocks : objects) {
      ASSERT_TRUE(index->PutObject(dir, Uuid::NewRandom(), blocks, kBlockSize).ok());
    }
    ASSERT_TRUE(index->Close().ok());
    source_ = files_.MustOpen(true, kBlocksInRecord);
  }

  void TearDown() override {
    if (source_) {
      EXPECT_TRUE(source_->Close().ok());
    }
  }

  IndexFiles files_;
  std::unique_ptr<RecordIndex> source_;
  std::string spacemap_ = files_.dir.File("spacemap");
  std::string output_ = files_.dir.File("truncated");
};

TEST_F(TruncateTest, KeepsTheFixedRegionsAndTheAllocatedRanges) {
  // With a 1 GiB device the fixed regions are blocks 1-2176, 243585-243712
  // and 245633-262144.
  MakeSource({{5, 2176, 2177, 245633, 300000}, Blocks(3073, 8), Blocks(3100, 10),
              Blocks(20000, 2000), {5000, 6000}});
  const std::vector<Span> everything = {{1, 30000}, {243585, 300000}};
  const LocationMap source = ReadLocations(files_.records, everything);
  ASSERT_EQ(source.size(), 2025u);

  // The output already holds 5000 (in a free range: removed) and 6001 (in no
  // range: kept, as the output is not truncated).
  const Location stale{9, 9, 0};
  PutLocations(output_, {{5000, stale}, {6001, stale}});

  spacemapfiles::WriteRanges(spacemap_,
                             {{3073, 8, 1},
                              {3100, 10, 1},
                              {3105, 5, 0},  // removes half of what the range before copied
                              {4990, 20, 0},
                              {20000, 2000, 1},  // spans many records: evictions on the way
                              {22000, 200000, 0},
                              {6000, 1, 0}},
                             kBlockSize);
  const std::vector<uint8_t> sourceBytes = mapfiles::ReadBytes(files_.records);

  auto copied = source_->Truncate(spacemap_, output_, kGiB, 1024);
  ASSERT_TRUE(copied.ok()) << copied.err.message();
  // 5, 2176, 245633, the first two ranges and the long one.
  EXPECT_EQ(copied.value, 3 + 8 + 10 + 2000);

  LocationMap want =
      Only(source, {{5, 5}, {2176, 2176}, {3073, 3080}, {3100, 3104}, {20000, 21999},
                    {245633, 245633}});
  want[6001] = stale;
  EXPECT_EQ(ReadLocations(output_, everything), want);
  EXPECT_EQ(mapfiles::ReadBytes(files_.records), sourceBytes);
  // The source stays open and usable.
  EXPECT_TRUE(source_->Get(2177).found);
}

TEST_F(TruncateTest, EmptySpacemapCopiesTheFixedRegionsOnly) {
  MakeSource({{1, 2176, 2177, 3073}});
  mapfiles::WriteBytes(spacemap_, {});
  // The device size the utility passes puts the tail regions some 2^40
  // blocks out, far past the record files' ends: nothing is written there.
  auto copied = source_->Truncate(spacemap_, output_, uint64_t{1} << 52, 1048576);
  ASSERT_TRUE(copied.ok()) << copied.err.message();
  EXPECT_EQ(copied.value, 2);
  const std::vector<Span> spans = {{1, 4000}};
  EXPECT_EQ(ReadLocations(output_, spans), Only(ReadLocations(files_.records, spans), {{1, 2176}}));
  EXPECT_LT(mapfiles::ReadBytes(output_).size(), size_t{1} << 20);
}

TEST_F(TruncateTest, AllocatedBlockWithoutALocationFails) {
  MakeSource({{5}, Blocks(3073, 2), Blocks(3200, 1)});
  struct Case {
    std::vector<BlockRange> ranges;
    std::string message;
    std::vector<Span> written;  // what the output keeps of the source
  };
  const std::vector<Case> cases = {
      {{{3073, 3, 1}},
       "Block from spacemap not found in blockmap: 3075. Number of matching blocks so far: 3\n",
       {{5, 5}, {3073, 3074}}},
      // A whole record without locations.
      {{{3200, 1, 1}, {10000, 5, 1}},
       "Block from spacemap not found in blockmap: 10000. Number of matching blocks so far: 2\n",
       {{5, 5}, {3200, 3200}}},
  };
  const std::vector<Span> spans = {{1, 10100}};
  const LocationMap source = ReadLocations(files_.records, spans);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string output = output_ + std::to_string(i);
    spacemapfiles::WriteRanges(spacemap_, cases[i].ranges, kBlockSize);
    auto copied = source_->Truncate(spacemap_, output, kGiB, 1024);
    EXPECT_EQ(copied.err.message(), cases[i].message);
    EXPECT_EQ(copied.value, 0);
    // The output is still closed, with what was written before the failure.
    EXPECT_EQ(ReadLocations(output, spans), Only(source, cases[i].written));
  }
}

TEST_F(TruncateTest, FilesThatCannotBeOpenedOrRead) {
  MakeSource({{5}});
  auto noSpacemap = source_->Truncate(files_.dir.File("missing"), output_, kGiB, 1024);
  EXPECT_NE(noSpacemap.err.message().find("missing"), std::string::npos)
      << noSpacemap.err.message();

  spacemapfiles::WriteRanges(spacemap_, {{3073, 1, 0}}, kBlockSize);
  auto noOutput = source_->Truncate(spacemap_, files_.dir.File("no/such/dir"), kGiB, 1024);
  EXPECT_FALSE(noOutput.ok());

  // A spacemap that cannot be read fails the call after the fixed regions.
  auto noCache = source_->Truncate(spacemap_, output_, kGiB, 0);
  EXPECT_EQ(noCache.err.message(),
            "Spacemap read returned 0 bytes, less than one 17-byte range record");
  EXPECT_EQ(noCache.value, 0);
  EXPECT_EQ(ReadLocations(output_, {{1, 10}}).size(), 1u);
}

TEST_F(TruncateTest, OutputThatIsTheSourceRecordFileIsRefused) {
  // A free range over every location: written in place, it would empty the
  // index's own record file.
  MakeSource({Blocks(3073, 8), Blocks(3200, 3)});
  spacemapfiles::WriteRanges(spacemap_, {{3073, 200, 0}}, kBlockSize);
  const std::vector<uint8_t> sourceBytes = mapfiles::ReadBytes(files_.records);
  const std::string link = files_.dir.File("records-link");
  ASSERT_EQ(::symlink(files_.records.c_str(), link.c_str()), 0);
  const std::string slash = files_.records.substr(0, files_.records.rfind('/'));
  for (const std::string& output :
       {files_.records, slash + "/./" + files_.records.substr(slash.size() + 1), link}) {
    SCOPED_TRACE(output);
    auto copied = source_->Truncate(spacemap_, output, kGiB, 1024);
    EXPECT_EQ(copied.err.message(),
              "Cannot truncate into " + output + ": it is the record file being truncated");
    EXPECT_EQ(copied.value, 0);
    EXPECT_EQ(mapfiles::ReadBytes(files_.records), sourceBytes);
  }
  EXPECT_TRUE(source_->Get(3073).found);
  // Another file is still written.
  auto copied = source_->Truncate(spacemap_, output_, kGiB, 1024);
  EXPECT_TRUE(copied.ok()) << copied.err.message();
}

}  // namespace
}  // namespace ruxo::blockmap
