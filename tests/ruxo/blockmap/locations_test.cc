/*
 * Checks the two location types on plain values, without an index or files: how a block or a run
 * of blocks turns into the path of its object, and how a run compares with a single indirect
 * location.
 */
#include <gtest/gtest.h>

#include "ruxo/blockmap/locations.h"

namespace ruxo::blockmap {
namespace {

const char* kIdText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

TEST(LocationsTest, ObjectPathsAreCleanedJoins) {
  const Uuid id = Uuid::Parse(kIdText).value;
  const struct {
    // An empty dir drops out of the join instead of leaving a second slash, and rel is path
    // without the root.
    std::string root, dir, path, rel;
  } cases[] = {
      {"/backups", "dev7", std::string("/backups/dev7/") + kIdText, std::string("dev7/") + kIdText},
      {"/backups/", "dev7/", std::string("/backups/dev7/") + kIdText, std::string("dev7/") + kIdText},
      {"/backups//a/../b", "./dev7", std::string("/backups/b/dev7/") + kIdText,
       std::string("dev7/") + kIdText},
      {"bucket", "", std::string("bucket/") + kIdText, kIdText},
  };
  for (const auto& c : cases) {
    // Offsets, pointers and the block count must leave no trace in the path, so both types give
    // the same text.
    BlockLocation one{c.dir, id, 4096};
    BlocksLocation run{c.dir, 3, id, 4, 0, 2};
    EXPECT_EQ(one.ComputeObjectPath(c.root), c.path);
    EXPECT_EQ(run.ComputeObjectPath(c.root), c.path);
    EXPECT_EQ(one.ComputeRelObjectPath(), c.rel);
    EXPECT_EQ(run.ComputeRelObjectPath(), c.rel);
  }
}

TEST(LocationsTest, RunBoundsCompareIdPointerAndOffset) {
  // Two blocks of 4096 from 8192 cover offsets up to, but not including, 16384. A higher id
  // pointer lies past the run even at offset 0; a lower one is neither inside nor past it.
  const BlocksLocation run{"d", 1, Uuid{}, 5, 8192, 2};
  EXPECT_EQ(run.End(4096), 16384u);
  const struct {
    uint32_t idPointer, offset;
    bool contains, endsBefore;
  } cases[] = {
      {5, 4096, false, false}, {5, 8192, true, false},  {5, 12288, true, false},
      {5, 16384, false, true}, {6, 0, false, true},     {6, 8192, false, true},
      {4, 8192, false, false}, {4, 99999, false, false},
  };
  for (const auto& c : cases) {
    // The directory pointer plays no part.
    const BlockLocationIndirect loc{77, c.idPointer, c.offset};
    EXPECT_EQ(run.Contains(loc, 4096), c.contains) << c.idPointer << "/" << c.offset;
    EXPECT_EQ(run.EndsBefore(loc, 4096), c.endsBefore) << c.idPointer << "/" << c.offset;
  }
  // Offsets wrap as 32-bit values.
  const BlocksLocation high{"d", 1, Uuid{}, 5, 0xFFFFF000u, 2};
  // 0xFFFFF000 + 0x2000 is 0x100001000, of which 32 bits keep 0x1000.
  EXPECT_EQ(high.End(4096), 0x1000u);
}

}  // namespace
}  // namespace ruxo::blockmap
