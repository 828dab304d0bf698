/*
 * Checks the matchers for the lines of a textual metaslab dump and the number conversions. The
 * matchers return the captured digits as text and ParseDecimal and ParseHex turn such text into
 * numbers, so bad syntax and overflow are tested apart from the matching. Many table rows probe
 * where in a line a match may start and where a capture ends.
 */
#include "korbel/dump_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace ruxo::korbel {
namespace {

TEST(DumpPatternsTest, CountLine) {
  struct Case {
    std::string line;
    const char* want;  // nullptr: no match
  };
  // Whitespace before the number is optional, and the capture stops at the first non-digit:
  // "metaslabs12ab" gives 12.
  const Case cases[] = {
      {"\tvdev 0\tmetaslabs  116\toffset 1000", "116"},
      {"metaslabs\t\f\r 7 metaslabs 9", "7"},
      {"metaslabs x metaslabs 9", "9"},  // the leftmost place that matches
      {"metaslabs12ab", "12"},
      {"metaslab 12", nullptr},
      {"Metaslabs 12", nullptr},
      {"metaslabs", nullptr},
  };
  for (const Case& c : cases) {
    auto m = MatchCountLine(c.line);
    if (c.want == nullptr) {
      EXPECT_FALSE(m) << c.line;
    } else {
      // Stops the test before an empty optional could be dereferenced.
      ASSERT_TRUE(m) << c.line;
      EXPECT_EQ(*m, c.want) << c.line;
    }
  }
}

TEST(DumpPatternsTest, MetaslabLine) {
  struct Case {
    std::string line;
    bool match;
    const char* index;
    const char* offset;
  };
  // Both captures are hexadecimal, so "1a" ends at the "o" of "offset". In "metaslabs 2 metaslab
  // 4" the "s" rules out the first word and the match starts at the second.
  const Case cases[] = {
      {"\tmetaslab      3   offset  c00000000   spacemap    42   free    16.0G", true, "3",
       "c00000000"},
      {"metaslab1aoffsetFFspacemap", true, "1a", "FF"},
      {"metaslabs 2 metaslab 4 offset 10 spacemap", true, "4", "10"},
      {"metaslab 4 offset 10 spacemapx", true, "4", "10"},
      {"metaslab 4 offset 10", false, "", ""},
      {"metaslab 4 offs 10 spacemap", false, "", ""},
      {"metaslab g offset 10 spacemap", false, "", ""},
      {"metaslab 4 offset spacemap", false, "", ""},
  };
  for (const Case& c : cases) {
    auto m = MatchMetaslabLine(c.line);
    ASSERT_EQ(m.has_value(), c.match) << c.line;
    if (!c.match) continue;
    EXPECT_EQ(m->index, c.index) << c.line;
    EXPECT_EQ(m->offset, c.offset) << c.line;
  }
}

TEST(DumpPatternsTest, RangeLine) {
  struct Case {
    std::string line;
    bool match;
    char type;
    const char* offset;
    const char* end;
    const char* size;
  };
  // The type is one character, A, F or "|", in upper case, with only optional space between it and
  // "range:". Hence the X row matches at its later F.
  const Case cases[] = {
      {"\t\t\t[     0]    A  range: 0000000000-0000010000  size: 010000", true, 'A',
       "0000000000", "0000010000", "010000"},
      {"F range:4000-8000 size:4000", true, 'F', "4000", "8000", "4000"},
      {"| range: 10-20 size: 10", true, '|', "10", "20", "10"},
      // "F" directly before "A range:" cannot start a match; the A can.
      {"FA range: 10-20 size: 10", true, 'A', "10", "20", "10"},
      {"X range: 10-20 size: 10 F range: 30-40 size: 10", true, 'F', "30", "40", "10"},
      {"a range: 10-20 size: 10", false, 0, "", "", ""},
      {"A range: 10 20 size: 10", false, 0, "", "", ""},
      {"A range: 10-20 size:", false, 0, "", "", ""},
      {"range: 10-20 size: 10", false, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    auto m = MatchRangeLine(c.line);
    ASSERT_EQ(m.has_value(), c.match) << c.line;
    if (!c.match) continue;
    EXPECT_EQ(m->type, c.type) << c.line;
    EXPECT_EQ(m->offset, c.offset) << c.line;
    EXPECT_EQ(m->end, c.end) << c.line;
    EXPECT_EQ(m->size, c.size) << c.line;
  }
}

TEST(DumpPatternsTest, Conversions) {
  EXPECT_EQ(ParseDecimal("9223372036854775807").value, INT64_MAX);
  EXPECT_EQ(ParseDecimal("1a").err.message(), "strconv.Atoi: parsing \"1a\": invalid syntax");
  // One above INT64_MAX is reported as out of range, not as bad syntax.
  EXPECT_EQ(ParseDecimal("9223372036854775808").err.message(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseHex("ffffFFFFffffFFFF").value, UINT64_MAX);
  // Leading zeros do not count towards the limit; the value decides.
  EXPECT_EQ(ParseHex("0000000000000000000c00").value, 0xc00u);
  // A one and sixteen zeros is 2^64, the first value that does not fit.
  EXPECT_EQ(ParseHex("10000000000000000").err.message(),
            "strconv.ParseUint: parsing \"10000000000000000\": value out of range");
}

}  // namespace
}  // namespace ruxo::korbel
