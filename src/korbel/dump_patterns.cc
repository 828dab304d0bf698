#include "korbel/dump_patterns.h"

#include <limits>
#include <string>

namespace ruxo::korbel {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cursor over a line. Every pattern alternates classes that do not overlap
// with what follows them, so greedy matching without backtracking finds the
// same match as a regular expression engine.
struct Cursor {
  std::string_view line;
  size_t pos;

  void SkipSpace() {
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
  }
  bool Literal(std::string_view lit) {
    if (line.substr(pos, lit.size()) != lit) return false;
    pos += lit.size();
    return true;
  }
  // One or more characters of the class; empty when there is none.
  template <typename Pred>
  std::string_view Some(Pred pred) {
    size_t from = pos;
    while (pos < line.size() && pred(line[pos])) ++pos;
    return line.substr(from, pos - from);
  }
};

std::optional<std::string_view> MatchCountAt(std::string_view line, size_t at) {
  Cursor c{line, at};
  if (!c.Literal("metaslabs")) return std::nullopt;
  c.SkipSpace();
  std::string_view count = c.Some(IsDigit);
  if (count.empty()) return std::nullopt;
  return count;
}

std::optional<MetaslabLineMatch> MatchMetaslabAt(std::string_view line, size_t at) {
  Cursor c{line, at};
  if (!c.Literal("metaslab")) return std::nullopt;
  c.SkipSpace();
  MetaslabLineMatch m;
  m.index = c.Some(IsHex);
  if (m.index.empty()) return std::nullopt;
  c.SkipSpace();
  if (!c.Literal("offset")) return std::nullopt;
  c.SkipSpace();
  m.offset = c.Some(IsHex);
  if (m.offset.empty()) return std::nullopt;
  c.SkipSpace();
  if (!c.Literal("spacemap")) return std::nullopt;
  return m;
}

// Matches from just after "range:" at `at`; the type character is found by
// looking back over the blanks before "range:".
std::optional<RangeLineMatch> MatchRangeAt(std::string_view line, size_t rangeAt) {
  size_t p = rangeAt;
  while (p > 0 && IsSpace(line[p - 1])) --p;
  if (p == 0) return std::nullopt;
  char type = line[p - 1];
  if (type != 'A' && type != 'F' && type != '|') return std::nullopt;
  Cursor c{line, rangeAt + std::string_view("range:").size()};
  RangeLineMatch m;
  m.type = type;
  c.SkipSpace();
  m.offset = c.Some(IsHex);
  if (m.offset.empty() || !c.Literal("-")) return std::nullopt;
  m.end = c.Some(IsHex);
  if (m.end.empty()) return std::nullopt;
  c.SkipSpace();
  if (!c.Literal("size:")) return std::nullopt;
  c.SkipSpace();
  m.size = c.Some(IsHex);
  if (m.size.empty()) return std::nullopt;
  return m;
}

// Tries `match` at each occurrence of `literal`, from the left.
template <typename Match>
auto Leftmost(std::string_view line, std::string_view literal, Match match)
    -> decltype(match(line, size_t{0})) {
  for (size_t at = line.find(literal); at != std::string_view::npos;
       at = line.find(literal, at + 1)) {
    if (auto m = match(line, at)) return m;
  }
  return std::nullopt;
}

Error ConversionError(const char* func, std::string_view text, const char* reason) {
  return Error::New(std::string(func) + ": parsing \"" + std::string(text) + "\": " + reason);
}

}  // namespace

std::optional<std::string_view> MatchCountLine(std::string_view line) {
  return Leftmost(line, "metaslabs", MatchCountAt);
}

std::optional<MetaslabLineMatch> MatchMetaslabLine(std::string_view line) {
  return Leftmost(line, "metaslab", MatchMetaslabAt);
}

std::optional<RangeLineMatch> MatchRangeLine(std::string_view line) {
  // Matches start one type character before their "range:", in the same
  // order as the occurrences of "range:".
  return Leftmost(line, "range:", MatchRangeAt);
}

Result<int64_t> ParseDecimal(std::string_view text) {
  constexpr const char* kFunc = "strconv.Atoi";
  if (text.empty()) return ConversionError(kFunc, text, "invalid syntax");
  uint64_t v = 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : text) {
    if (!IsDigit(c)) return ConversionError(kFunc, text, "invalid syntax");
    auto digit = static_cast<uint64_t>(c - '0');
    if (v > (kMax - digit) / 10) return ConversionError(kFunc, text, "value out of range");
    v = v * 10 + digit;
  }
  return static_cast<int64_t>(v);
}

Result<uint64_t> ParseHex(std::string_view text) {
  constexpr const char* kFunc = "strconv.ParseUint";
  if (text.empty()) return ConversionError(kFunc, text, "invalid syntax");
  uint64_t v = 0;
  for (char c : text) {
    if (!IsHex(c)) return ConversionError(kFunc, text, "invalid syntax");
    auto digit = static_cast<uint64_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    if (v >> 60 != 0) return ConversionError(kFunc, text, "value out of range");
    v = (v << 4) | digit;
  }
  return v;
}

}  // namespace ruxo::korbel
