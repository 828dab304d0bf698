// The whole road on a host that offers only what tcmu-runner 1.5.4 exports,
// as Debian ships it: the plug-in cannot look ahead in the command ring and
// announces nothing, so a sequential restore from a real s3rver keeps the
// store busy only by the library reading ahead of the walk itself.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/road.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace ruxo::e2e {
namespace {

constexpr size_t kBytes = size_t{64} << 20;

TEST(WholeRoadStockTest, SequentialRestoreHasSeveralGetsInFlightAndReadsEveryByteBack) {
  RestClient rest;
  auto host = LoadRoadHost(RUXO_PLUGIN_PATH, RUXO_LIBRARY_PATH, rest);
  ASSERT_TRUE(host.ok()) << host.err.message();
  testing::TempDir dir;
  auto files = RoadFiles::Make(dir.path());
  ASSERT_TRUE(files.ok()) << files.err.message();
  auto peer = testing::StartS3rver(dir.File("s3"), {"road"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  const ObjectStore store =
      S3Store("http://" + peer.value.HostPort(), "road", std::string(testing::kS3rverAccessKey),
              std::string(testing::kS3rverSecretKey));

  const std::vector<uint8_t> data = RoadPattern(kBytes, 7);
  auto offloaded = OffloadThroughHost(*host.value, rest, files.value, store, "offload-stock", data,
                                      {.command_bytes = 1 << 20, .queue_depth = 16}, true);
  ASSERT_TRUE(offloaded.ok()) << offloaded.err.message();
  ASSERT_EQ(offloaded.value["flush_errors"], 0) << offloaded.value["first_flush_error"];

  // A cache of twice the device, so that a chunk fetched twice would show.
  nlohmann::json spec =
      nlohmann::json::parse(files.value.RestoreSpec(store, kBytes, "restore-stock"));
  spec["options"]["restore_cache_blocks"] = 2 * kBytes / kRoadBlockSize;
  auto restore =
      OpenRoadDevice(*host.value, rest, spec.dump(), "restore-stock", kBytes, 16);
  ASSERT_TRUE(restore.ok()) << restore.err.message();
  std::vector<uint8_t> back(kBytes);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(restore.value.scsi
                  ->ReadBuffer(0, back, {.command_bytes = 1 << 20, .queue_depth = 16})
                  .ok());
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_TRUE(back == data) << "the restore read back other bytes than were offloaded";

  auto state = rest.CacheState(restore.value.id);
  ASSERT_TRUE(state.ok()) << state.err.message();
  const nlohmann::json& stats = state.value["stats"];
  EXPECT_EQ(stats["num_readahead_requests"], 0) << "the host announces nothing";
  const nlohmann::json& cloud = stats["cloud_stats"];
  EXPECT_EQ(cloud["total_cloud_read_size"], kBytes) << "each chunk fetched once";
  // One GET at a time can spend no more time in GETs than the read took.
  const auto getTime = cloud["total_cloud_read_time_ns"].get<int64_t>();
  EXPECT_GT(getTime, wall) << cloud["num_cloud_reads"] << " GETs, "
                           << static_cast<double>(getTime) / static_cast<double>(wall)
                           << " in flight on average";
  EXPECT_TRUE(CloseRoadDevice(rest, restore.value).ok());
  EXPECT_TRUE(rest.DeleteDevice(restore.value.id).ok());
}

}  // namespace
}  // namespace ruxo::e2e
