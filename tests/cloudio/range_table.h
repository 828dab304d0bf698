// The range reads every cloud back-end answers alike, over one stored object
// of 1000 bytes, and the check of one handle against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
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

}  // namespace ruxo::testing
