#include "common/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "support/tempdir.h"

namespace ruxo {
namespace {

// True when `line` is "YYYY/MM/DD HH:MM:SS " followed by `rest`.
bool StampedLine(std::string_view line, std::string_view rest) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != shape.size() + rest.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size()) == rest;
}

// The text of each line, newline included.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LoggerTest, LinesCarryTimeSourceAndOneNewline) {
  testing::TempDir dir;
  auto log = LineLogger::OpenFile(dir.File("log.txt"), 0600, true);
  ASSERT_TRUE(log.ok());
  const int first = __LINE__ + 1;
  RUXO_LOGF(*log.value, "INFO: first %d", 1);
  RUXO_LOGF(*log.value, "INFO: second\n");
  std::string text = ReadAll(dir.File("log.txt"));
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  const std::string first_line = StringPrintf("logger_test.cc:%d: INFO: first 1\n", first);
  const std::string second_line = StringPrintf("logger_test.cc:%d: INFO: second\n", first + 1);
  EXPECT_TRUE(StampedLine(lines[0], first_line)) << text;
  EXPECT_TRUE(StampedLine(lines[1], second_line)) << text;
}

TEST(LoggerTest, WithoutSource) {
  testing::TempDir dir;
  auto log = LineLogger::OpenFile(dir.File("p.txt"), 0600, false);
  ASSERT_TRUE(log.ok());
  RUXO_LOGF(*log.value, "plain");
  std::string text = ReadAll(dir.File("p.txt"));
  EXPECT_TRUE(StampedLine(text, "plain\n")) << text;
}

}  // namespace
}  // namespace ruxo
