// The message log: only the newest lines between flushes, in logging order,
// with drops counted; lines formatted at logging time with the caller's
// position; a stop that never leaves a caller waiting.
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logutil/capped_log.h"
#include "logutil/log_util.h"
#include "support/tempdir.h"

namespace ruxo::logutil {
namespace {

using namespace std::chrono_literals;

// A missing or empty file gives "": inserting a buffer that yields no characters only sets failbit
// on s and leaves its text empty. Tests can therefore read the log before its first line is there.
std::string ReadAll(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// The newline that ends the text adds no extra entry, so "a\nb\n" gives two lines. A last line
// without a newline still counts, and a blank line in the middle gives an empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits (bounded) until the file holds at least `n` lines.
std::vector<std::string> WaitForLines(const std::string& path, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> lines;
  // The whole file is read again on each round. At the deadline the lines found so far are
  // returned without a failure, so the caller has to check the count itself.
  while ((lines = Lines(ReadAll(path))).size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return lines;
}

// Members are destroyed in reverse order, so output_ goes before dir_. Tests that start a LogUtil
// hold it as a local, which ends before the logger it was given.
class LogUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LineLogger::OpenFile(path_, 0600, false);
    ASSERT_TRUE(opened.ok());
    output_ = std::move(opened.value);
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("device.log");
  std::unique_ptr<LineLogger> output_;
};

TEST_F(LogUtilTest, AFlushWritesTheNewestLinesInOrderAndCountsTheDropped) {
  CappedLog capped(24);
  std::atomic<uint64_t> dropped{0};
  // 30 lines into room for 24: m0 to m5 make way and are counted, m6 to m29 stay. Hence the 6
  // drops and the offset of 6 below.
  for (int i = 0; i < 30; ++i) capped.Append("m" + std::to_string(i) + "\n", dropped);
  capped.Flush(*output_);
  EXPECT_EQ(dropped.load(), 6u);
  std::vector<std::string> lines = Lines(ReadAll(path_));
  ASSERT_EQ(lines.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(lines[i], "m" + std::to_string(i + 6));

  // A flush empties the buffer; the next one starts afresh.
  capped.Append("next\n", dropped);
  capped.Flush(*output_);
  EXPECT_EQ(Lines(ReadAll(path_)).back(), "next");
  EXPECT_EQ(capped.Size(), 0u);
}

TEST_F(LogUtilTest, LinesCarryDateTimeAndTheCallersPositionWithOneNewline) {
  auto started = LogUtil::Start(*output_, 24, 20ms);
  ASSERT_TRUE(started.ok()) << started.err.message();
  LogUtil& log = *started.value;
  // Ties the expected position to the source layout: the Log call must stay on the very next line
  // and the RUXO_MLOGF call on the one after, or the patterns below stop matching.
  int line = __LINE__ + 1;
  log.Log("first message");
  RUXO_MLOGF(log, "second %d\n", 2);
  std::vector<std::string> lines = WaitForLines(path_, 2);
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logutil_test\.cc:)";
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(stamp + std::to_string(line) + ": first message$")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(
      lines[1], std::regex(stamp + std::to_string(line + 1) + ": second 2$")))
      << lines[1];
  // The second message brought its own newline and the first had none. An empty line here would
  // mean that a newline was added to one already there.
  EXPECT_EQ(ReadAll(path_).find("\n\n"), std::string::npos);
  EXPECT_EQ(log.Stats().ToJson().dump(), R"({"num_dropped_messages":0})");
}

TEST_F(LogUtilTest, NothingIsWrittenBetweenTicks) {
  // With an hour between ticks no timed flush can fall within the test, so the 50 ms wait must
  // leave the file empty.
  auto started = LogUtil::Start(*output_, 24, std::chrono::hours(1));
  ASSERT_TRUE(started.ok()) << started.err.message();
  LogUtil& log = *started.value;
  log.Log("held");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadAll(path_), "");
}

TEST_F(LogUtilTest, LoggingAfterCloseNeverWaits) {
  auto started = LogUtil::Start(*output_, 4, std::chrono::hours(1));
  ASSERT_TRUE(started.ok()) << started.err.message();
  LogUtil& log = *started.value;
  log.Close();
  // Far more than the hand-off queue holds: each is written directly.
  for (size_t i = 0; i < 2 * LogUtil::kMessageQueueCapacity; ++i) log.Log("late");
  // An exact count, although the limit given to Start is 4: after Close no line is held back or
  // dropped.
  EXPECT_EQ(Lines(ReadAll(path_)).size(), 2 * LogUtil::kMessageQueueCapacity);
}

TEST_F(LogUtilTest, ConcurrentStormsKeepWholeLinesAndAccountForEveryWrittenOne) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  uint64_t dropped = 0;
  {
    auto started = LogUtil::Start(*output_, 8, 2ms);
    ASSERT_TRUE(started.ok()) << started.err.message();
    LogUtil& log = *started.value;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) RUXO_MLOGF(log, "writer %d message %d", t, i);
      });
    }
    for (auto& w : writers) w.join();
    log.Close();
    // Read after Close, when the writers have been joined, and before the block ends, since log is
    // gone after it.
    dropped = log.Stats().num_dropped_messages.load();
  }
  std::vector<std::string> lines = Lines(ReadAll(path_));
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logutil_test\.cc:\d+: writer \d message \d+$)");
  // regex_match must cover the whole line, so two messages run into one another fail. One digit is
  // enough for the writer, as t runs from 0 to 3.
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  // Lines still waiting for the thread at the stop are neither written nor
  // counted; all others are one or the other.
  EXPECT_LE(lines.size() + dropped, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_GT(lines.size(), 0u);
}

}  // namespace
}  // namespace ruxo::logutil
