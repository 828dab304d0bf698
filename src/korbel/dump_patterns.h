// The three line patterns of a text metaslab dump, matched anywhere in a line
// (leftmost match, as a regular expression search would find it), and the
// number conversions of their groups. Whitespace (\s) is blank, tab, line
// feed, carriage return and form feed.
//
//   count line:    metaslabs\s*(\d+)
//   metaslab line: metaslab\s*([0-9a-fA-F]+)\s*offset\s*([0-9a-fA-F]+)\s*spacemap
//   range line:    ([A|F])\s*range:\s*([0-9a-fA-F]+)-([0-9a-fA-F]+)\s*size:\s*([0-9a-fA-F]+)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace ruxo::korbel {

// Group 1 of a count line.
std::optional<std::string_view> MatchCountLine(std::string_view line);

struct MetaslabLineMatch {
  std::string_view index;   // hexadecimal digits, converted as decimal
  std::string_view offset;  // hexadecimal
};
std::optional<MetaslabLineMatch> MatchMetaslabLine(std::string_view line);

struct RangeLineMatch {
  char type = 0;  // 'A', 'F' or '|'
  std::string_view offset;
  std::string_view end;
  std::string_view size;
};
std::optional<RangeLineMatch> MatchRangeLine(std::string_view line);

// Decimal and hexadecimal conversions; errors name the text, e.g.
//   strconv.Atoi: parsing "1a": invalid syntax
//   strconv.ParseUint: parsing "1ffffffffffffffff": value out of range
Result<int64_t> ParseDecimal(std::string_view text);
Result<uint64_t> ParseHex(std::string_view text);

}  // namespace ruxo::korbel
