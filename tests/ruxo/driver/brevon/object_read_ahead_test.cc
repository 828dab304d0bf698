#include "ruxo/driver/brevon/object_read_ahead.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ruxo::brevon {
namespace {

struct Batch {
  std::vector<std::pair<std::string, uint64_t>> planned;  // object, chunk
  ObjectReadAhead::Range due;
};

struct ReadAheadCase {
  const char* name;
  uint64_t maxWindow;
  std::vector<Batch> batches;
};

class ObjectReadAheadTest : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(ObjectReadAheadTest, AsksForTheChunksAfterASequentialWalk) {
  ObjectReadAhead ahead(GetParam().maxWindow);
  for (size_t i = 0; i < GetParam().batches.size(); ++i) {
    const Batch& b = GetParam().batches[i];
    for (const auto& [object, chunk] : b.planned) ahead.Planned(object, chunk);
    const ObjectReadAhead::Range got = ahead.Due();
    EXPECT_EQ(got.first, b.due.first) << "batch " << i;
    EXPECT_EQ(got.end, b.due.end) << "batch " << i;
  }
}

std::vector<std::pair<std::string, uint64_t>> Chunks(const std::string& object,
                                                           uint64_t first, uint64_t end) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (uint64_t c = first; c < end; ++c) out.emplace_back(object, c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, ObjectReadAheadTest,
    ::testing::Values(
        // Twice the walk so far, asked again once half of it is used up.
        ReadAheadCase{"sequential",
                      64,
                      {{Chunks("a", 0, 8), {8, 24}},
                       {Chunks("a", 8, 12), {}},
                       {Chunks("a", 12, 16), {24, 48}},
                       {Chunks("a", 16, 40), {48, 104}},
                       {Chunks("a", 40, 48), {}},
                       {Chunks("a", 48, 80), {104, 144}}}},
        // One chunk is no walk; a jump or another object starts anew.
        ReadAheadCase{"broken walks",
                      64,
                      {{Chunks("a", 3, 4), {}},
                       {Chunks("a", 5, 6), {}},
                       {Chunks("a", 6, 7), {7, 11}},
                       {Chunks("b", 7, 8), {}},
                       {Chunks("b", 8, 10), {10, 16}},
                       {Chunks("a", 10, 12), {12, 16}}}},
        // What was asked for is not asked for again.
        ReadAheadCase{"nothing planned",
                      8,
                      {{Chunks("a", 0, 4), {4, 12}},
                       {{}, {}},
                       {Chunks("a", 4, 8), {}},
                       {Chunks("a", 8, 10), {12, 18}}}},
        ReadAheadCase{"window of one",
                      1,
                      {{Chunks("a", 0, 2), {2, 3}}, {Chunks("a", 2, 3), {}}, {Chunks("a", 3, 4), {4, 5}}}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace ruxo::brevon
