// The device status: keys in their fixed order, zero counters on a fresh
// device, the record file's path under "blockmap_file", the first
// background error kept, and nested records linked live.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudio/cloudio_util.h"
#include "logutil/log_util.h"
#include "ruxo/blockmap/record_index.h"
#include "ruxo/driver/brevon/block_cache_counters.h"
#include "ruxo/driver/brevon/download_handler.h"
#include "ruxo/driver/brevon/stats_thread.h"
#include "support/tempdir.h"

namespace ruxo::brevon {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so comparing this list with an expected one checks the
// order of the keys as well as their presence.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A block cache's counters with a real message log's, cloud I/O utility's
// and download handler's records linked, as a built device has them.
class CacheStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LineLogger::OpenFile(dir_.File("device.log"), 0600, true);
    ASSERT_TRUE(opened.ok());
    logger_ = std::move(opened.value);
    auto started = logutil::NewLogUtil(*logger_, 24, 180);
    ASSERT_TRUE(started.ok()) << started.err.message();
    logutil_ = std::move(started.value);

    auto index = blockmap::OpenRecordIndex(dir_.File("index.db"), dir_.File("records"), false,
                                           4096, 4096, 0, 0);
    ASSERT_TRUE(index.ok()) << index.err.message();
    index_ = std::move(index.value);
    // The cache file has to exist at its full size before the handler is made: 2 chunks of 4
    // blocks of 4096 bytes are the 8 * 4096 bytes written here. The stream is a temporary, so it
    // is flushed and closed at the end of this statement.
    std::ofstream(dir_.File("cache")) << std::string(8 * 4096, '\0');
    auto handler = NewDownloadHandler(dir_.File("root"), *index_, logutil_.get(),
                                      logger_.get(), dir_.File("cache"),
                                      {.num_download_threads = 1,
                                       .num_object_cache_chunks = 2,
                                       .num_object_chunk_blocks = 4,
                                       .num_object_blocks = 4096,
                                       .block_size = 4096});
    ASSERT_TRUE(handler.ok()) << handler.err.message();
    handler_ = std::move(handler.value);
    cloudio_ = std::make_shared<cloudio::CloudioUtil>(nullptr, cloudio::Options{}, logger_.get(),
                                                      nullptr, "");
    handler_->SetCloudioUtil(cloudio_);
    // Link gets the addresses of records that belong to the three objects, so those objects must
    // stay alive as long as a status is read through the counters.
    counters_.Link(&cloudio_->Stats(), &logutil_->Stats(), &handler_->Stats());
  }

  // GoogleTest calls TearDown even when an assertion ended SetUp early, hence the null checks. The
  // handler was built on the index, so it is closed first.
  void TearDown() override {
    if (handler_) handler_->Close();
    if (index_) (void)index_->Close();
  }

  CacheState State() { return counters_.State("device one", dir_.File("records")); }

  testing::TempDir dir_;
  std::unique_ptr<LineLogger> logger_;
  std::unique_ptr<logutil::LogUtil> logutil_;
  std::unique_ptr<blockmap::Index> index_;
  std::unique_ptr<DownloadHandler> handler_;
  std::shared_ptr<cloudio::CloudioUtil> cloudio_;
  // Members are destroyed in reverse order, so the counters go before the objects whose records
  // they link, and the handler goes before the index and the logs it was given.
  BlockCacheCounters counters_;
};

TEST_F(CacheStateTest, AFreshDeviceShowsEveryKeyInOrderWithZeroCounters) {
  Json state = State().ToJson();
  EXPECT_EQ(Keys(state),
            (std::vector<std::string>{"comment", "blockmap_file", "flush_errors", "processed_data",
                                      "num_created_objects", "num_uploaded_objects",
                                      "channel_wait_count", "first_flush_error", "stats"}));
  EXPECT_EQ(state["comment"], "device one");
  EXPECT_EQ(state["blockmap_file"], dir_.File("records"));
  EXPECT_EQ(state["first_flush_error"], "");

  const Json& stats = state["stats"];
  // These are the plain counters in the order the status must print them. A new counter has to be
  // added here at its matching position, or the key comparison below fails.
  const std::vector<std::string> counters = {
      "num_read_io_requests", "num_write_io_requests", "num_unmap_requests",
      "num_unmap_errors", "num_readahead_requests", "num_readahead_req_blocks",
      "num_readahead_object_reads", "num_read_block_requests", "num_read_split_requests",
      "num_write_block_requests", "num_unmap_block_requests", "num_special_cache_reads",
      "num_special_cache_read_hits", "num_special_cache_writes", "num_special_cache_write_hits",
      "num_special_cache_entries", "num_offload_read_cache_hits",
      "num_offload_read_cache_entries", "num_dirty_offload_read_cache_entries",
      "num_offload_read_cache_updates", "num_device_writes_after_close",
      "num_device_reads_after_close", "num_skipped_object_uploads",
      "num_restore_read_cache_hits", "num_restore_read_cache_writes",
      "num_restore_read_cache_entries", "num_restore_read_cache_prunes",
      "num_read_zerodata_returns", "readahead_channel_wait_time_ns"};
  std::vector<std::string> want = counters;
  // The linked records come after all plain counters. They are objects, so they are kept out of
  // the list that is compared with zero.
  for (const char* nested : {"cloud_stats", "logutil_stats", "restore_stats"}) {
    want.push_back(nested);
  }
  EXPECT_EQ(Keys(stats), want);
  for (const auto& key : counters) EXPECT_EQ(stats[key], 0) << key;
  for (const auto& key : {"flush_errors", "processed_data", "num_created_objects",
                          "num_uploaded_objects", "channel_wait_count"}) {
    EXPECT_EQ(state[key], 0) << key;
  }

  EXPECT_TRUE(stats["cloud_stats"].is_object());
  EXPECT_FALSE(stats["cloud_stats"].empty());
  // Comparing the whole object pins the single key together with its zero value.
  EXPECT_EQ(stats["logutil_stats"], Json::parse(R"({"num_dropped_messages": 0})"));
  const Json& restore = stats["restore_stats"];
  EXPECT_EQ(Keys(restore), (std::vector<std::string>{"num_readahead_reads", "cache_stats"}));
  EXPECT_EQ(Keys(restore["cache_stats"]),
            (std::vector<std::string>{"cache_size", "chunk_size", "num_hits", "num_reuse",
                                      "num_first_use", "num_add_free"}));
  // The sizes follow from the options in SetUp: 2 chunks * 4 blocks * 4096 bytes = 32768 for the
  // cache, and 4 * 4096 = 16384 for one chunk.
  EXPECT_EQ(restore["cache_stats"]["cache_size"], 2 * 4 * 4096);
  EXPECT_EQ(restore["cache_stats"]["chunk_size"], 4 * 4096);
}

TEST_F(CacheStateTest, TheFirstBackgroundErrorIsKeptAndCountersAreLive) {
  // This status is taken before any counter changes, so that the check on it below can only pass
  // if it reads the linked record when it is converted.
  CacheState state = State();
  counters_.RecordFlushError(Error::New("first failure"));
  counters_.RecordFlushError(Error::New("second failure"));
  counters_.stats().num_read_io_requests += 3;
  counters_.CountObjectFileWritten();
  counters_.CountObjectFileWritten();

  // The counters record is linked, so an earlier status shows it live.
  EXPECT_EQ(state.ToJson()["stats"]["num_read_io_requests"], 3);
  // The top-level values are checked on a newly taken status. Both errors are counted, but only
  // the text of the first is kept.
  Json now = State().ToJson();
  EXPECT_EQ(now["flush_errors"], 2);
  EXPECT_EQ(now["first_flush_error"], "first failure");
  EXPECT_EQ(now["num_created_objects"], 2);
}

// Returns the whole file as it is at this moment, or an empty string when it cannot be opened, so
// it can be polled while another thread is still writing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CacheStateTest, TheStatisticsThreadWritesItsLinesEveryPeriodUntilStopped) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "offload");
    std::string path = dir_.File(restore ? "restore.log" : "offload.log");
    auto logger = LineLogger::OpenFile(path, 0600, true);
    ASSERT_TRUE(logger.ok());
    BlockCacheCounters counters;
    // The counters are set before the thread starts, so already its first lines carry the values
    // searched for below.
    counters.stats().num_read_block_requests = 7;
    counters.CountObjectFileWritten();
    counters.CountObjectFileWritten();
    StatsThread thread;
    ASSERT_TRUE(
        thread.Start(*logger.value, restore, std::chrono::milliseconds(5), counters).ok());
    // The text runs to the newline, so a line that is only partly written does not match yet.
    const std::string counts = "INFO: num_read_block_requests: 7, num_write_block_requests: 0\n";
    // The wait ends at the first match or after ten seconds. Running out of time is not an error
    // here; the search after the join then fails the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadFile(path).find(counts) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(thread.RequestStop());
    // Joining before the last read means the thread can add nothing more to the log being checked,
    // and that it has ended before the logger and counters of this round are destroyed.
    thread.Join();
    std::string log = ReadFile(path);
    EXPECT_NE(log.find(counts), std::string::npos);
    // The comparison with !restore checks both directions: the offload log must hold this line and
    // the restore log must not. The 2 comes from the two CountObjectFileWritten calls above; the
    // other three values were never touched.
    EXPECT_EQ(log.find("INFO: objects (created, uploaded): 2, 0, flush errors: 0, disk cache "
                       "errors: 0\n") != std::string::npos,
              !restore);
  }
}

}  // namespace
}  // namespace ruxo::brevon
