#include "ruxo/driver/brevon/object_read_ahead.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ruxo::brevon {
namespace {

using Chunk = std::pair<std::string, uint64_t>;  // object, chunk
using Range = ObjectReadAhead::Range;

// One batch as the planner runs it: its downloads planned, then the next
// object looked up when needed, then what is due.
struct Batch {
  // Most batches need no next object; the table names only what they do.
  Batch(std::vector<Chunk> planned, Range due, bool needsNext = false,
        std::optional<Chunk> next = std::nullopt, Range continued = {})
      : planned(std::move(planned)),
        due(due),
        needsNext(needsNext),
        next(std::move(next)),
        continued(continued) {}

  std::vector<Chunk> planned;
  Range due;
  bool needsNext = false;
  std::optional<Chunk> next;  // the lookup's answer; nullopt: none found
  Range continued;
};

struct ReadAheadCase {
  const char* name;
  uint64_t maxWindow;
  uint64_t objectChunks;
  std::vector<Batch> batches;
};

// Names the case in test listings instead of dumping its bytes, which hold
// pointers and change from build to build.
void PrintTo(const ReadAheadCase& c, std::ostream* os) { *os << c.name; }

class ObjectReadAheadTest : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(ObjectReadAheadTest, AsksForTheChunksAfterASequentialWalk) {
  ObjectReadAhead ahead(GetParam().maxWindow, GetParam().objectChunks);
  for (size_t i = 0; i < GetParam().batches.size(); ++i) {
    const Batch& b = GetParam().batches[i];
    for (const auto& [object, chunk] : b.planned) ahead.Planned(object, chunk);
    ASSERT_EQ(ahead.NeedsNextObject(), b.needsNext) << "batch " << i;
    if (b.needsNext) {
      const Range got = b.next ? ahead.ContinueIn(b.next->first, b.next->second)
                               : ahead.ContinueIn({}, 0);
      EXPECT_EQ(got.first, b.continued.first) << "batch " << i;
      EXPECT_EQ(got.end, b.continued.end) << "batch " << i;
    }
    const Range got = ahead.Due();
    EXPECT_EQ(got.first, b.due.first) << "batch " << i;
    EXPECT_EQ(got.end, b.due.end) << "batch " << i;
  }
}

std::vector<Chunk> Chunks(const std::string& object, uint64_t first, uint64_t end) {
  std::vector<Chunk> out;
  for (uint64_t c = first; c < end; ++c) out.emplace_back(object, c);
  return out;
}

std::vector<Chunk> Concat(std::vector<Chunk> a, const std::vector<Chunk>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, ObjectReadAheadTest,
    ::testing::Values(
        // Twice the walk so far, asked again once half of it is used up.
        ReadAheadCase{"sequential",
                      64,
                      1000,
                      {{Chunks("a", 0, 8), {8, 24}},
                       {Chunks("a", 8, 12), {}},
                       {Chunks("a", 12, 16), {24, 48}},
                       {Chunks("a", 16, 40), {48, 104}},
                       {Chunks("a", 40, 48), {}},
                       {Chunks("a", 48, 80), {104, 144}}}},
        // One chunk is no walk; a jump or another object starts anew.
        ReadAheadCase{"broken walks",
                      64,
                      1000,
                      {{Chunks("a", 3, 4), {}},
                       {Chunks("a", 5, 6), {}},
                       {Chunks("a", 6, 7), {7, 11}},
                       {Chunks("b", 7, 8), {}},
                       {Chunks("b", 8, 10), {10, 16}},
                       {Chunks("a", 10, 12), {12, 16}}}},
        // What was asked for is not asked for again.
        ReadAheadCase{"nothing planned",
                      8,
                      1000,
                      {{Chunks("a", 0, 4), {4, 12}},
                       {{}, {}},
                       {Chunks("a", 4, 8), {}},
                       {Chunks("a", 8, 10), {12, 18}}}},
        ReadAheadCase{"window of one",
                      1,
                      1000,
                      {{Chunks("a", 0, 2), {2, 3}},
                       {Chunks("a", 2, 3), {}},
                       {Chunks("a", 3, 4), {4, 5}}}},
        // Asked for to its end, the object is left for the one the lookup
        // names, once; arriving there the walk goes on with what is asked.
        ReadAheadCase{"into the next object",
                      16,
                      16,
                      {{Chunks("a", 0, 4), {4, 12}},
                       {Chunks("a", 4, 8), {12, 16}},
                       {Chunks("a", 8, 10), {}, true, Chunk{"b", 0}, {0, 16}},
                       {Chunks("a", 10, 12), {}},
                       {Concat(Chunks("a", 12, 16), Chunks("b", 0, 2)), {}, true, std::nullopt, {}},
                       {Chunks("b", 2, 3), {}}}},
        // A walk that goes elsewhere than the lookup said starts anew.
        ReadAheadCase{"next object guessed wrong",
                      16,
                      16,
                      {{Chunks("a", 0, 8), {8, 16}},
                       {Chunks("a", 8, 9), {}, true, Chunk{"b", 0}, {0, 16}},
                       {Chunks("b", 4, 6), {6, 10}}}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace ruxo::brevon
