// The whole road with the real libruxo: SCSI WRITEs through the host and the
// plug-in into an offload device made over the REST API, its close, then a
// restore device over the same index read back through SCSI READs with
// read-ahead, in a local object directory and in a real s3rver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/road.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace ruxo::e2e {
namespace {

// Two objects of 4096 blocks: a full one and the partial one the close writes.
constexpr size_t kBlocks = 4096 + 1027;
constexpr size_t kBytes = kBlocks * kRoadBlockSize;

class WholeRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto host = LoadRoadHost(RUXO_PLUGIN_PATH, RUXO_LIBRARY_PATH, rest());
    ASSERT_TRUE(host.ok()) << host.err.message();
    host_ = std::move(host.value);
  }
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    auto files = RoadFiles::Make(dir_.path());
    ASSERT_TRUE(files.ok()) << files.err.message();
    files_ = std::move(files.value);
  }

  static RestClient& rest() {
    static RestClient* client = new RestClient();
    return *client;
  }

  // Offload, close, restore and read back through `store`; the offload's
  // status after its close.
  void RoundTrip(const ObjectStore& store, nlohmann::json* offload_state);

  static std::unique_ptr<tcmu::Host> host_;
  testing::TempDir dir_;
  RoadFiles files_;
};

std::unique_ptr<tcmu::Host> WholeRoadTest::host_;

void ExpectSame(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                const char* pass) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << pass << ": first difference in block " << i / kRoadBlockSize
                               << " at byte " << i % kRoadBlockSize;
  }
}

void WholeRoadTest::RoundTrip(const ObjectStore& store, nlohmann::json* offload_state) {
  const std::vector<uint8_t> data = RoadPattern(kBytes, 11);
  // Commands of 1 MiB in iovec entries of 64 KiB, four queued at a time.
  auto state = OffloadThroughHost(*host_, rest(), files_, store, "offload-road", data,
                                  {.command_bytes = 1 << 20, .iov_entry_bytes = 64 << 10,
                                   .queue_depth = 4},
                                  true);
  ASSERT_TRUE(state.ok()) << state.err.message();
  *offload_state = state.value;
  EXPECT_EQ(state.value["flush_errors"], 0) << state.value["first_flush_error"];
  EXPECT_EQ(state.value["processed_data"], kBytes);

  auto restore = OpenRoadDevice(*host_, rest(), files_.RestoreSpec(store, kBytes, "restore-road"),
                                "restore-road", kBytes, 8);
  ASSERT_TRUE(restore.ok()) << restore.err.message();
  tcmu::Device& scsi = *restore.value.scsi;
  std::vector<uint8_t> back(kBytes);
  // Sequential 1 MiB READs, eight queued, so the plug-in announces the
  // seven behind the one it serves.
  ASSERT_TRUE(scsi.ReadBuffer(0, back, {.command_bytes = 1 << 20, .queue_depth = 8}).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectSame(back, data, "1 MiB READs"));
  // Again in small commands split into single-block iovec entries.
  std::fill(back.begin(), back.end(), 0);
  ASSERT_TRUE(scsi.ReadBuffer(0, back, {.command_bytes = 96 << 10, .iov_entry_bytes = 4 << 10,
                                        .queue_depth = 16})
                  .ok());
  ASSERT_NO_FATAL_FAILURE(ExpectSame(back, data, "96 KiB READs"));

  auto restored = rest().CacheState(restore.value.id);
  ASSERT_TRUE(restored.ok()) << restored.err.message();
  const nlohmann::json& stats = restored.value["stats"];
  EXPECT_GT(stats["num_readahead_requests"].get<uint64_t>(), 0u);
  // 96 KiB READs announce 24 blocks each; 1 MiB READs count 0 (modulo 256).
  EXPECT_GT(stats["num_readahead_req_blocks"].get<uint64_t>(), 0u);
  EXPECT_EQ(stats["num_read_zerodata_returns"], 0);
  EXPECT_TRUE(CloseRoadDevice(rest(), restore.value).ok());
  EXPECT_TRUE(rest().DeleteDevice(restore.value.id).ok());
}

TEST_F(WholeRoadTest, LocalObjectsComeBackThroughRestoreReads) {
  nlohmann::json state;
  ASSERT_NO_FATAL_FAILURE(RoundTrip(files_.LocalStore(), &state));
  EXPECT_EQ(state["num_created_objects"], 2);
  EXPECT_EQ(state["num_uploaded_objects"], 0);  // local objects stay where they are
  EXPECT_GT(std::filesystem::file_size(files_.BlockMapFile("offload-road")), 0u);
}

TEST_F(WholeRoadTest, S3ObjectsComeBackThroughRestoreReads) {
  testing::TempDir s3dir;
  auto peer = testing::StartS3rver(s3dir.path(), {"road"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  nlohmann::json state;
  ASSERT_NO_FATAL_FAILURE(RoundTrip(S3Store("http://" + peer.value.HostPort(), "road",
                                            std::string(testing::kS3rverAccessKey),
                                            std::string(testing::kS3rverSecretKey)),
                                    &state));
  EXPECT_EQ(state["num_created_objects"], 2);
  EXPECT_EQ(state["num_uploaded_objects"], 2);
}

// Sends `request` as it is to the REST port and returns what comes back
// until the server closes, or until 5 s pass.
std::string RawExchange(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kRestPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A POST or DELETE without Content-Length has no body: it is answered at
// once, as curl -X POST sends it, instead of waiting for a body forever.
TEST_F(WholeRoadTest, RequestsWithoutBodyAreAnswered) {
  for (const char* head : {"POST /devices/99?action=close", "DELETE /devices/99"}) {
    const std::string answer =
        RawExchange(std::string(head) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << head << ": " << answer;
    EXPECT_NE(answer.find("Invalid device ID: 99"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace ruxo::e2e
