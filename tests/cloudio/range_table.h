// The range reads every cloud back-end answers alike, over one stored object
// of 1000 bytes, and the checks of one handle against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "objectio/object_io.h"

namespace ruxo::testing {

struct RangeCase {
  int64_t start, end;
  size_t buf;
  int64_t want_count;
  bool want_eof;
};

inline constexpr RangeCase kObjectEndRangeCases[] = {
    {10, 19, 10, 10, false},      // inside
    {5, 5, 1, 1, false},          // one byte
    {0, 999, 1000, 1000, false},  // exactly all
    {0, 4095, 4096, 1000, true},  // past the end: what is there, then EOF
    {990, 1009, 20, 10, true},
    {1000, 4095, 3096, 0, true},  // starts at the end
    {5000, 5099, 100, 0, true},   // starts past the end
};

// ReadPart of each case into a buffer filled with 0xEE: the count, the end of
// file, the bytes up to the count, and the rest of the buffer untouched.
inline void ExpectRangeReads(objectio::ObjectIO& h, const std::vector<uint8_t>& object,
                             std::span<const RangeCase> cases) {
  for (const RangeCase& c : cases) {
    std::vector<uint8_t> buf(c.buf, 0xEE);
    Result<int64_t> got = h.ReadPart(buf, c.start, c.end);
    SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end);
    if (c.want_eof) {
      EXPECT_TRUE(got.err.Is(ErrEOF())) << got.err.message();
    } else {
      EXPECT_TRUE(got.ok()) << got.err.message();
    }
    ASSERT_EQ(got.value, c.want_count);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.want_count, object.begin() + c.start));
    EXPECT_TRUE(std::all_of(buf.begin() + c.want_count, buf.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

struct PartsCase {
  const char* name;
  int64_t start;
  std::vector<size_t> sizes;
  std::vector<int64_t> counts;  // what each part is reported to hold
};

inline const std::vector<PartsCase>& ObjectEndPartsCases() {
  static const std::vector<PartsCase> cases = {
      {"inside", 100, {300, 200}, {300, 200}},
      {"ends in the second", 400, {300, 400, 100}, {300, 300, 0}},
      {"ends at a part's end", 600, {200, 200, 50}, {200, 200, 0}},
      {"starts past the end", 1000, {10, 10}, {0, 0}},
      {"empty part between", 0, {10, 0, 10}, {10, 0, 10}},
  };
  return cases;
}

// ReadParts of each case into buffers filled with 0xEE: every part reported
// once, in order, with its count; the bytes up to the count; the rest of
// each buffer untouched.
inline void ExpectPartsReads(objectio::ObjectIO& h, const std::vector<uint8_t>& object) {
  for (const PartsCase& c : ObjectEndPartsCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> bufs;
    for (size_t size : c.sizes) bufs.emplace_back(size, 0xEE);
    std::vector<std::span<uint8_t>> parts(bufs.begin(), bufs.end());
    std::vector<std::pair<size_t, int64_t>> reported;
    Error err = h.ReadParts(parts, c.start, [&](size_t i, int64_t n) { reported.emplace_back(i, n); });
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(reported.size(), c.sizes.size());
    int64_t at = c.start;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(reported[i], std::make_pair(i, c.counts[i]));
      const auto n = static_cast<ptrdiff_t>(c.counts[i]);
      EXPECT_TRUE(std::equal(bufs[i].begin(), bufs[i].begin() + n, object.begin() + at));
      EXPECT_TRUE(std::all_of(bufs[i].begin() + n, bufs[i].end(), [](uint8_t b) { return b == 0xEE; }));
      at += static_cast<int64_t>(c.sizes[i]);
    }
  }
}

// The error of a ReadParts that must fail (of a missing object, say); a part
// reported fails the test.
inline std::string PartsReadError(objectio::ObjectIO& h) {
  std::vector<uint8_t> buf(10);
  const std::span<uint8_t> one[] = {buf};
  Error err = h.ReadParts(one, 0, [](size_t, int64_t) { ADD_FAILURE() << "a part was reported"; });
  EXPECT_FALSE(err.ok());
  return err.message();
}

}  // namespace ruxo::testing
