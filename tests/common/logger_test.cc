#include "common/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/tempdir.h"

namespace ruxo {
namespace {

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
  RUXO_LOGF(*log.value, "INFO: first %d", 1);
  RUXO_LOGF(*log.value, "INFO: second\n");
  std::string text = ReadAll(dir.File("log.txt"));
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cc:\d+: INFO: first 1\n)"
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cc:\d+: INFO: second\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LoggerTest, WithoutSource) {
  testing::TempDir dir;
  auto log = LineLogger::OpenFile(dir.File("p.txt"), 0600, false);
  ASSERT_TRUE(log.ok());
  RUXO_LOGF(*log.value, "plain");
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d plain\n)");
  std::string text = ReadAll(dir.File("p.txt"));
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

}  // namespace
}  // namespace ruxo
