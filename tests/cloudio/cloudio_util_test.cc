/*
 * Checks how the storage utility retries, counts, logs and gives up on reads and uploads, mostly
 * over a store whose answers are scripted by call number. Fixture tests set the script, build a
 * utility with Make, run an operation, and then compare the returned error with the counters, the
 * log file and the recorded pauses. The script, the abort flag and the pause hook are shared with
 * the utility through pointers and callbacks, so a test can change them while an operation runs.
 * The remaining tests need no fixture: they cover options, the JSON form of the counters, a
 * utility without a store, real files and concurrent use.
 */
#include "cloudio/cloudio_util.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudio/cloudio_util_fake_store.h"
#include "objectio/file_io.h"
#include "support/tempdir.h"

namespace ruxo::cloudio {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::Ge;
using ::testing::Le;
using std::chrono::seconds;
using testing::FakeFactory;
using testing::FakeStore;

// The call number in the text shows which attempt an error came from: "store failure 2" is the
// third call to the store.
Error Fail(int call) { return Error::Format("store failure %d", call); }

// A utility over a fake store, with its log in a file and its pauses
// recorded instead of slept.
class CloudioUtilTest : public ::testing::Test {
 protected:
  // The utility is handed pointers to the fixture's store and logger and callbacks that capture
  // this, so it must not be used after the fixture is gone. A second call replaces logger_ and
  // destroys the earlier one, so a utility made before must not log any more.
  std::unique_ptr<CloudioUtil> Make(Options options = {}) {
    auto log = LineLogger::OpenFile(dir_.File("log"), 0600, false);
    EXPECT_TRUE(log.ok());
    logger_ = std::move(log.value);
    return std::make_unique<CloudioUtil>(
        std::make_shared<FakeFactory>(&store_), options, logger_.get(),
        [this] { return abort_.load(); }, "http://store.example:9000",
        [this](seconds s) {
          // The hook runs with the mutex held and after the pause is recorded, so it must not lock
          // mu_ itself.
          std::lock_guard lock(mu_);
          pauses_.push_back(s);
          if (on_pause_) on_pause_();
        });
  }

  // Opens the file afresh on each call while the logger may still be open, so it sees what has
  // been written out by then. Empty lines are kept, and a file that cannot be opened yields no
  // lines.
  std::vector<std::string> LogLines() {
    std::ifstream in(dir_.File("log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Log lines with the date and time prefix ("2006/01/02 15:04:05 ") cut.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // The prefix is 10 characters of date, 8 of time and 2 spaces, 20 in all. A line no longer
    // than that is kept whole, which lets an empty line come out as an empty string.
    for (const std::string& l : LogLines()) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

  // Declared first and so destroyed last: the logger writing into this directory goes before it.
  ruxo::testing::TempDir dir_;
  FakeStore store_;
  std::unique_ptr<LineLogger> logger_;
  std::atomic<bool> abort_{false};
  std::mutex mu_;
  std::vector<seconds> pauses_;
  // Empty unless a test sets it; it lets a test act between two attempts.
  std::function<void()> on_pause_;
};

TEST(CloudioOptionsTest, DefaultsAndGivenValues) {
  // Reading the options back attempts nothing, so neither a factory, a logger nor callbacks are
  // needed.
  Options d = NewCloudioUtil(nullptr, {}, nullptr, {}, "")->Options();
  EXPECT_EQ(d.num_read_attempts, 3);
  EXPECT_EQ(d.num_write_attempts, 5);
  EXPECT_EQ(d.read_retry_interval_secs, 5);
  EXPECT_EQ(d.write_retry_interval_secs, 30);

  // Taken unchanged, even a value the utility treats as one attempt.
  Options o = NewCloudioUtil(nullptr,
                             {.num_read_attempts = 7,
                              .num_write_attempts = 0,
                              .read_retry_interval_secs = 1,
                              .write_retry_interval_secs = 2},
                             nullptr, {}, "")
                  ->Options();
  EXPECT_EQ(o.num_read_attempts, 7);
  EXPECT_EQ(o.num_write_attempts, 0);
  EXPECT_EQ(o.read_retry_interval_secs, 1);
  EXPECT_EQ(o.write_retry_interval_secs, 2);
}

// The whole text is compared, so a change in key order fails as well as a wrong value. Counters
// that are zero are written too, and on the write side the time comes before the size, the reverse
// of the read side.
TEST(CloudioStatsTest, JsonKeysInStatusOrder) {
  Stats s;
  s.num_cloud_reads = 1;
  s.total_cloud_write_time_ns = 2;
  s.num_skipped_object_uploads = 3;
  EXPECT_EQ(s.ToJson().dump(),
            R"({"num_cloud_reads":1,"num_cloud_read_errors":0,"num_cloud_read_successful_retries":0,)"
            R"("total_cloud_read_size":0,"total_cloud_read_time_ns":0,"num_cloud_writes":0,)"
            R"("num_cloud_write_errors":0,"num_cloud_write_successful_retries":0,)"
            R"("total_cloud_write_time_ns":2,"total_cloud_write_size":0,"num_skipped_object_uploads":3})");
}

TEST_F(CloudioUtilTest, EndOfFileOnFirstAttemptIsSuccess) {
  // The range 100 to 163 is inclusive and asks for 64 bytes, but the store delivers 17 along with
  // end of file. That counts as a complete read of 17 bytes, with no retry, log line or pause.
  store_.read_part = [](int, std::span<uint8_t>) { return Result<int64_t>(17, ErrEOF()); };
  auto util = Make();
  std::vector<uint8_t> buf(64);
  EXPECT_TRUE(util->Read("dir/obj", 100, 163, buf).ok());
  const Stats& s = util->Stats();
  EXPECT_EQ(s.num_cloud_reads, 1u);
  EXPECT_EQ(s.total_cloud_read_size, 17u);
  EXPECT_EQ(s.num_cloud_read_errors, 0u);
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(CloudioUtilTest, ReadRetriesOnceThenSucceeds) {
  store_.read_part = [](int call, std::span<uint8_t> buf) -> Result<int64_t> {
    if (call == 0) {
      // Makes the failed attempt last at least 50 ms, so that the time check below would fail if
      // its duration were added.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return Result<int64_t>(0, Fail(call));
    }
    buf[0] = 0xAB;
    return static_cast<int64_t>(buf.size());
  };
  auto util = Make();
  std::vector<uint8_t> buf(8);
  ASSERT_TRUE(util->Read("dir/obj", 0, 7, buf).ok());
  EXPECT_EQ(buf[0], 0xAB);
  const Stats& s = util->Stats();
  // Both attempts count as reads, but only the bytes of the successful one are added: 0 to 7
  // inclusive, so 8.
  EXPECT_EQ(s.num_cloud_reads, 2u);
  EXPECT_EQ(s.num_cloud_read_successful_retries, 1u);
  EXPECT_EQ(s.total_cloud_read_size, 8u);
  // Only the successful attempt's time counts.
  EXPECT_LT(s.total_cloud_read_time_ns, 50'000'000u);
  EXPECT_THAT(Messages(), ::testing::ElementsAre(
                              "WARN: ReadPart(dir/obj:0:7) failed, reason (store failure 0), will retry..."));
  // One failure gives one pause, of the default read interval.
  EXPECT_THAT(pauses_, ::testing::ElementsAre(seconds(5)));
}

TEST_F(CloudioUtilTest, ReadFailsAfterAllAttempts) {
  store_.read_part = [](int call, std::span<uint8_t>) { return Result<int64_t>(0, Fail(call)); };
  auto util = Make({.num_read_attempts = 3, .read_retry_interval_secs = 2});
  std::vector<uint8_t> buf(4096);
  Error err = util->Read("root/dir/id", 8192, 12287, buf);
  // The returned error carries the reason of the last attempt, call 2, and has the same text as
  // the final log line.
  EXPECT_EQ(err.message(), "ERR: ReadPart(root/dir/id:8192:12287) failed, reason (store failure 2)");
  const Stats& s = util->Stats();
  // Each attempt counts as a read, while the error counter rises once for the whole operation.
  EXPECT_EQ(s.num_cloud_reads, 3u);
  EXPECT_EQ(s.num_cloud_read_errors, 1u);
  EXPECT_EQ(s.num_cloud_read_successful_retries, 0u);
  EXPECT_EQ(s.total_cloud_read_time_ns, 0u);
  EXPECT_THAT(Messages(),
              ::testing::ElementsAre(
                  "WARN: ReadPart(root/dir/id:8192:12287) failed, reason (store failure 0), will retry...",
                  "WARN: ReadPart(root/dir/id:8192:12287) failed, reason (store failure 1), will retry...",
                  "ERR: ReadPart(root/dir/id:8192:12287) failed, reason (store failure 2)"));
  // Three attempts give three pauses: the utility also pauses after the last failure, although no
  // retry follows.
  EXPECT_THAT(pauses_, ::testing::ElementsAre(seconds(2), seconds(2), seconds(2)));
}

// A failed attempt keeps the parts it reported; the next one asks for the
// rest only, and every part is reported once.
TEST_F(CloudioUtilTest, ReadPartsRetriesFromTheFirstPartNotRead) {
  // The fake reads each part with its own call; the second call fails.
  store_.read_part = [](int call, std::span<uint8_t> buf) -> Result<int64_t> {
    if (call == 1) return Result<int64_t>(0, Fail(call));
    // Filling each part with its call number shows which call read it. Part 0 comes from call 0,
    // part 1 from call 2 after call 1 failed, and part 2 from call 3.
    std::fill(buf.begin(), buf.end(), static_cast<uint8_t>(call));
    return static_cast<int64_t>(buf.size());
  };
  auto util = Make();
  std::vector<uint8_t> bytes(24);
  const std::span<uint8_t> parts[] = {std::span(bytes).subspan(0, 8), std::span(bytes).subspan(8, 8),
                                      std::span(bytes).subspan(16, 8)};
  std::vector<size_t> reported;
  ASSERT_TRUE(util->ReadParts("dir/obj", 100, parts, [&](size_t i, int64_t n) {
                    EXPECT_EQ(n, 8);
                    reported.push_back(i);
                  }).ok());
  EXPECT_THAT(reported, ::testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(bytes, std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2,
                                         3, 3, 3, 3, 3, 3, 3, 3}));
  const Stats& s = util->Stats();
  // The store was called four times, yet two reads are counted: one attempt is one read, however
  // many parts it covers.
  EXPECT_EQ(s.num_cloud_reads, 2u);
  EXPECT_EQ(s.num_cloud_read_successful_retries, 1u);
  EXPECT_EQ(s.total_cloud_read_size, 24u);
  // The warning names the range still to be read: the first 8 bytes from 100 are done, which
  // leaves 108 to 123 of the 24 bytes.
  EXPECT_THAT(Messages(), ::testing::ElementsAre(
                              "WARN: ReadPart(dir/obj:108:123) failed, reason (store failure 1), will retry..."));

  // Every attempt failing: the error names what was left to read.
  store_.read_calls = 0;
  // The call counter was set back to 0, so call 0 again reads part 0 and each later call fails.
  store_.read_part = [](int call, std::span<uint8_t> buf) -> Result<int64_t> {
    if (call > 0) return Result<int64_t>(0, Fail(call));
    return static_cast<int64_t>(buf.size());
  };
  auto once = Make({.num_read_attempts = 1});
  reported.clear();
  Error err = once->ReadParts("dir/obj", 0, parts, [&](size_t i, int64_t) { reported.push_back(i); });
  // Parts 1 and 2 remain, bytes 8 to 23. Part 0 stays reported, and its 8 bytes are counted even
  // though the operation failed.
  EXPECT_EQ(err.message(), "ERR: ReadPart(dir/obj:8:23) failed, reason (store failure 1)");
  EXPECT_THAT(reported, ::testing::ElementsAre(0));
  EXPECT_EQ(once->Stats().num_cloud_read_errors, 1u);
  EXPECT_EQ(once->Stats().total_cloud_read_size, 8u);
}

TEST_F(CloudioUtilTest, UploadAlwaysFailingWithDefaults) {
  store_.fwrite = [](int call) { return Result<int64_t>(0, Fail(call)); };
  auto util = Make();
  Error err = util->UploadFile("/staging/id", "root/dir/id");
  // The caller's error is worded differently from the log line and names the endpoint that Make
  // passed in.
  EXPECT_EQ(err.message(),
            "Failed to upload object to http://store.example:9000. Reason: store failure 4. Object Path: \n");
  EXPECT_EQ(store_.write_calls, 5);
  const Stats& s = util->Stats();
  EXPECT_EQ(s.num_cloud_writes, 5u);
  EXPECT_EQ(s.num_cloud_write_errors, 1u);
  EXPECT_EQ(s.num_skipped_object_uploads, 0u);
  // As with reads, a pause follows each of the five failures, the last included.
  ASSERT_EQ(pauses_.size(), 5u);
  // Only bounds are checked, since the length of an upload pause is not fixed: it lies between one
  // second and the default write interval of 30.
  EXPECT_THAT(pauses_, Each(AllOf(Ge(seconds(1)), Le(seconds(30)))));
  std::vector<std::string> msgs = Messages();
  ASSERT_EQ(msgs.size(), 6u);  // 4 WARN, the ERR line, an empty line
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(msgs[i], "WARN: Object write failed, objectPath: root/dir/id, File: /staging/id, reason: (store failure " +
                           std::to_string(i) + "), will retry...");
  }
  EXPECT_EQ(msgs[4], "ERR: Object write failed, objectPath: root/dir/id, File: /staging/id, reason: store failure 4");
  EXPECT_EQ(msgs[5], "");
}

TEST_F(CloudioUtilTest, SingleUploadAttemptPausesOnceWithoutWarning) {
  store_.fwrite = [](int call) { return Result<int64_t>(0, Fail(call)); };
  // With an interval of 1 the lower and upper bounds of the pause meet, so its length can be
  // checked exactly.
  auto util = Make({.num_write_attempts = 1, .write_retry_interval_secs = 1});
  EXPECT_FALSE(util->UploadFile("f", "o").ok());
  EXPECT_THAT(pauses_, ::testing::ElementsAre(seconds(1)));
  std::vector<std::string> msgs = Messages();
  // The ERR line and the empty line after it. A warning announces a retry, and with a single
  // attempt there is none.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_THAT(msgs[0], ::testing::StartsWith("ERR: Object write failed"));
}

TEST_F(CloudioUtilTest, UploadRetrySucceeds) {
  store_.fwrite = [](int call) { return call == 0 ? Result<int64_t>(0, Fail(call)) : Result<int64_t>(4096); };
  auto util = Make();
  EXPECT_TRUE(util->UploadFile("f", "o").ok());
  const Stats& s = util->Stats();
  EXPECT_EQ(s.num_cloud_writes, 2u);
  EXPECT_EQ(s.num_cloud_write_successful_retries, 1u);
  EXPECT_EQ(s.total_cloud_write_size, 4096u);
  EXPECT_EQ(s.num_cloud_write_errors, 0u);
  // The one line is the warning for the first attempt; a success is not logged.
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(CloudioUtilTest, AbortBeforeUploadMakesNoAttempt) {
  store_.fwrite = [](int) { return Result<int64_t>(1); };
  // The flag is set before the upload starts, so it has to be looked at before the first attempt.
  // The upload then counts as skipped, not as a write, and leaves no log line.
  abort_ = true;
  auto util = Make();
  EXPECT_EQ(util->UploadFile("f", "o").message(), "Aborting object upload...");
  EXPECT_EQ(store_.write_calls, 0);
  EXPECT_EQ(util->Stats().num_cloud_writes, 0u);
  EXPECT_EQ(util->Stats().num_skipped_object_uploads, 1u);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CloudioUtilTest, AbortDuringPauseSkipsTheRest) {
  store_.fwrite = [](int call) { return Result<int64_t>(0, Fail(call)); };
  // Raises the flag during the pause after the first failure, so the utility must check it again
  // before the next attempt.
  on_pause_ = [this] { abort_ = true; };
  auto util = Make();
  EXPECT_EQ(util->UploadFile("f", "o").message(), "Aborting object upload...");
  const Stats& s = util->Stats();
  // The attempt already made stays counted. The abandoned upload is counted as skipped and not as
  // a write error.
  EXPECT_EQ(s.num_cloud_writes, 1u);
  EXPECT_EQ(s.num_skipped_object_uploads, 1u);
  EXPECT_EQ(s.num_cloud_write_errors, 0u);
}

// Without a factory both operations return an error and do not crash, even with no logger or
// callbacks.
TEST(CloudioUtilNoStoreTest, FailsWithoutFactory) {
  auto util = NewCloudioUtil(nullptr, {}, nullptr, {}, "");
  std::vector<uint8_t> buf(1);
  EXPECT_FALSE(util->Read("x", 0, 0, buf).ok());
  EXPECT_FALSE(util->UploadFile("x", "y").ok());
}

// Uploads and reads real files through the local-file back-end.
TEST(CloudioUtilFileStoreTest, UploadThenReadRanges) {
  ruxo::testing::TempDir dir;
  std::vector<uint8_t> content(10000);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so a read from a wrong offset shows
  // unless it is off by a multiple of 256.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  std::ofstream(dir.File("staged"), std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  // In this back-end an object's address is a file path. The temporary stream above closed at the
  // end of its statement, so the staged file is complete before the upload.
  auto util = NewCloudioUtil(std::make_shared<objectio::FileIOFactoryType>(), {}, nullptr, {}, "");
  ASSERT_TRUE(util->UploadFile(dir.File("staged"), dir.File("object")).ok());
  EXPECT_EQ(util->Stats().total_cloud_write_size, 10000u);

  // The range asks for 4096 bytes from 8000, but only 2000 of the 10000 remain. The read still
  // succeeds, and the filler shows that nothing past those 2000 bytes was touched.
  std::vector<uint8_t> buf(4096, 0xEE);
  ASSERT_TRUE(util->Read(dir.File("object"), 8000, 8000 + 4095, buf).ok());
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 2000, content.begin() + 8000));
  EXPECT_THAT(std::vector<uint8_t>(buf.begin() + 2000, buf.end()), Each(0xEE));
  EXPECT_EQ(util->Stats().total_cloud_read_size, 2000u);
}

// Many threads share one utility; the counters add up exactly.
TEST(CloudioUtilConcurrencyTest, CountersAddUpAcrossThreads) {
  FakeStore store;
  store.read_part = [](int call, std::span<uint8_t> buf) {
    // Calls with an even number fail. Threads draw numbers from one counter, so one read may meet
    // several failures in a row; the 1000 attempts allowed below leave ample room for that.
    return call % 2 == 0 ? Result<int64_t>(0, Fail(call)) : Result<int64_t>(static_cast<int64_t>(buf.size()));
  };
  store.fwrite = [](int) { return Result<int64_t>(100); };
  std::atomic<bool> abort{false};
  // The pause callback returns at once, so the many retries cost no waiting time.
  CloudioUtil util(std::make_shared<FakeFactory>(&store), {.num_read_attempts = 1000}, nullptr,
                   [&abort] { return abort.load(); }, "", [](seconds) {});
  constexpr int kThreads = 8, kOps = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&util] {
      std::vector<uint8_t> buf(16);
      for (int i = 0; i < kOps; ++i) {
        // A failed ASSERT returns from the lambda only: that thread stops early, the others go on
        // and the joins still happen.
        ASSERT_TRUE(util.Read("o", 0, 15, buf).ok());
        ASSERT_TRUE(util.UploadFile("f", "o").ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  const Stats& s = util.Stats();
  // 8 threads of 200 rounds make 1600 reads and 1600 uploads, so 160000 bytes written and 25600
  // read.
  constexpr uint64_t kTotal = kThreads * kOps;
  EXPECT_EQ(s.num_cloud_writes, kTotal);
  EXPECT_EQ(s.total_cloud_write_size, kTotal * 100);
  EXPECT_EQ(s.total_cloud_read_size, kTotal * 16);
  // How many attempts are needed depends on the interleaving, so the count is compared with the
  // store's own counter and not with a constant.
  EXPECT_EQ(s.num_cloud_reads, static_cast<uint64_t>(store.read_calls));
  EXPECT_EQ(s.num_cloud_read_errors, 0u);
  // Each read ends in one success, so the difference is the number of failed attempts. A read that
  // fails twice and then succeeds adds 3 attempts but one successful retry, hence a bound and not
  // an equality.
  EXPECT_LE(s.num_cloud_read_successful_retries, s.num_cloud_reads - kTotal);
}

}  // namespace
}  // namespace ruxo::cloudio
