// Faults of a "cloudobjects" device against the real S3 peer: the store
// frozen and thawed mid-offload, the store down until after the close, and
// the host killed mid-offload, whose record index is then recognised as
// left open and rebuilt with the real korbel from the device's binary
// block map file. Each runs under a descriptor limit and the test timeout.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "block_map_objects.h"
#include "cloudio/cloud_factory.h"
#include "cloudio/cloudio_stats.h"
#include "driver_s3_fixture.h"
#include "korbel/korbel_program.h"
#include "ruxo/driver/brevon/index_open_marker.h"
#include "support/resource_limit.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::BlockMapBlocks;
using testing::BlockMapObjects;
using testing::DeviceImage;
using testing::DriverS3Test;
using testing::FileNames;
using testing::FirstDifference;
using testing::kBlockSize;
using testing::kObjectBlocks;
using testing::WaitFor;
using namespace std::chrono_literals;

// Descriptors a device and the peer's client need, with room to spare; a
// leak per upload attempt would run into it.
constexpr rlim_t kDescriptorLimit = 1024;

class DriverS3FaultTest : public DriverS3Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files_.ok());
    DriverS3Test::SetUp();
  }

  // Uploads that give up on a frozen store after 2 s and try again soon.
  OpSpec Patient(OpSpec spec, int64_t attempts) {
    spec = Cloud(std::move(spec));
    spec.options.cloud_io_timeout_secs = 2;
    spec.options.cloud_num_write_attempts = attempts;
    spec.options.cloud_write_retry_interval_secs = 1;
    spec.options.cloud_num_read_attempts = 3;
    return spec;
  }

  uint64_t CloudWrites(Driver& dev) {
    const cloudio::Stats* s = dev.GetCacheState().stats->cloud_stats.load();
    return s ? s->num_cloud_writes.load() : 0;
  }

  // The host process: a device that writes `objects` full objects and
  // reports once the store holds them (byte 'u' on `report`); once the test
  // has frozen the store (a byte on `resume`) it writes fresh blocks, never
  // one twice, reports when two more objects are recorded ('c') and goes on
  // until the device is full, then waits to be killed. Runs in a child of
  // the test process.
  [[noreturn]] static void HostUntilKilled(OpSpec spec, int report, int resume, uint64_t objects) {
    const uint64_t blocks = spec.size / kBlockSize;
    Result<std::shared_ptr<Driver>> dev = Driver::NewDriver(std::move(spec));
    if (!dev.ok()) ::_exit(10);
    if (PutBlocks(*dev.value, nullptr, 1, objects * kObjectBlocks, 1)) ::_exit(11);
    if (!WaitFor([&] { return dev.value->GetCacheState().num_uploaded_objects >= objects; }, 120s)) {
      ::_exit(12);
    }
    char c = 0;
    if (::write(report, "u", 1) != 1 || ::read(resume, &c, 1) != 1) ::_exit(13);
    // Mid-offload from here on: objects fill, are recorded and stay staged.
    bool told = false;
    for (uint64_t b = objects * kObjectBlocks + 1; b <= blocks; b += 256) {
      const uint64_t n = std::min<uint64_t>(256, blocks - b + 1);
      if (PutBlocks(*dev.value, nullptr, b, n, 1)) ::_exit(14);
      // A third object being written means the two before it are recorded.
      if (!told && dev.value->GetCacheState().num_created_objects >= objects + 3) {
        told = ::write(report, "c", 1) == 1;
      }
    }
    for (;;) ::pause();
  }

  // The text between `open` and the next `close` after `from` in `msg`.
  static std::string Between(const std::string& msg, const std::string& open, char close,
                             size_t& from) {
    const size_t at = msg.find(open, from);
    if (at == std::string::npos) return {};
    const size_t end = msg.find(close, at + open.size());
    from = end;
    if (end == std::string::npos) return {};
    return msg.substr(at + open.size(), end - at - open.size());
  }

  // The korbel command quoted in `msg` that starts with `command`, its
  // NEW_DB and NEW_RECORDS replaced.
  static std::vector<std::string> QuotedKorbelRun(const std::string& msg,
                                                  const std::string& command,
                                                  const std::string& new_db,
                                                  const std::string& new_records) {
    size_t from = 0;
    std::istringstream words(Between(msg, "'korbel " + command + " ", '\'', from));
    std::vector<std::string> args{command};
    for (std::string w; words >> w;) {
      if (w == "NEW_DB") w = new_db;
      if (w == "NEW_RECORDS") w = new_records;
      args.push_back(w);
    }
    return args;
  }

  ruxo::testing::ResourceLimit files_{RLIMIT_NOFILE, kDescriptorLimit};
};

TEST_F(DriverS3FaultTest, AStoreFrozenMidOffloadIsRetriedAndTheCloseSucceeds) {
  constexpr uint64_t kBlocks = 2 * kObjectBlocks + 300;
  DeviceImage image(kBlocks * kBlockSize);
  {
    std::shared_ptr<Driver> dev = MustOpen(Patient(OffloadSpec(), 30));
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(peer_.Signal(SIGSTOP));
    ASSERT_TRUE(PutBlocks(*dev, &image, 1, kBlocks, 1).ok());
    // Both full objects are being uploaded into the frozen store: wait for
    // attempts beyond the first of each.
    const bool retried = WaitFor([&] { return CloudWrites(*dev) >= 3; }, 60s);
    ASSERT_TRUE(peer_.Signal(SIGCONT));
    ASSERT_TRUE(retried) << CloudWrites(*dev) << " upload attempts";
    Error closed = dev->Close(false);
    ASSERT_TRUE(closed.ok()) << closed.message();
    CacheState state = dev->GetCacheState();
    EXPECT_EQ(state.num_created_objects, 3u);
    EXPECT_EQ(state.num_uploaded_objects, 3u);
    EXPECT_EQ(state.flush_errors, 0u) << state.first_flush_error;
    EXPECT_GE(state.stats->cloud_stats.load()->num_cloud_write_successful_retries.load(), 1u);
    EXPECT_EQ(StagedFiles(), 0u);
  }
  std::shared_ptr<Driver> restore = MustOpen(Patient(RestoreSpec(), 1));
  ASSERT_NE(restore, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore, image, 0, image.size()));
  EXPECT_TRUE(restore->Close(false).ok());
}

TEST_F(DriverS3FaultTest, AStoreDownUntilAfterTheCloseFailsTheCloseAndKeepsTheStagedObjects) {
  OpSpec spec = Patient(OffloadSpec(), 2);
  const std::string blockmap_file = spec.metadata.blockmap_file;
  std::shared_ptr<Driver> dev = MustOpen(std::move(spec));
  ASSERT_NE(dev, nullptr);
  peer_.Stop();
  ASSERT_TRUE(PutBlocks(*dev, nullptr, 1, kObjectBlocks + 10, 1).ok());
  Error closed = dev->Close(false);
  EXPECT_EQ(closed.message().rfind("ERR: 2 of 2 objects failed to reach the object store and 2 "
                                   "failures of the offload pipeline were counted (first: ",
                                   0),
            0u)
      << closed.message();
  EXPECT_NE(closed.message().find("the object files are kept in " + staging_), std::string::npos)
      << closed.message();
  CacheState state = dev->GetCacheState();
  EXPECT_EQ(state.num_uploaded_objects, 0u);
  EXPECT_EQ(state.flush_errors, 2u);
  // Both objects' files stay, their headers written; the files made ahead
  // of need that no block reached are gone.
  const std::set<std::string> named = BlockMapObjects(blockmap_file);
  EXPECT_EQ(named.size(), 2u);
  EXPECT_EQ(FileNames(staging_), named);
  size_t with_header = 0;
  for (const auto& e : std::filesystem::directory_iterator(staging_)) {
    std::ifstream in(e.path(), std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    if (std::string(head, sizeof head) != std::string(sizeof head, '\0')) ++with_header;
  }
  EXPECT_EQ(with_header, 2u);
  // The index itself was closed cleanly: the next device may open it.
  EXPECT_FALSE(std::filesystem::exists(IndexOpenMarker::PathFor(dir_.File("index.db"))));
}

// The recovery the refusal names, followed word for word: the index rebuilt
// and checked with the real korbel, the staged objects the block map names
// uploaded with the S3 client under the keys the refusal gives, after the
// store kept whatever partial uploads the kill cut off.
TEST_F(DriverS3FaultTest, AHostKilledMidOffloadLeavesAnIndexThatIsRefusedAndRebuiltByKorbel) {
  const std::string why = korbel::testing::KorbelProgram::Unavailable();
  if (!why.empty()) {
    if (::geteuid() == 0) FAIL() << why;
    GTEST_SKIP() << why;
  }
  constexpr uint64_t kStoredObjects = 2;
  OpSpec offload = Patient(OffloadSpec(), 5);
  offload.size = (kStoredObjects + 6) * kObjectBlocks * kBlockSize;
  const std::string blockmap_file = offload.metadata.blockmap_file;

  int report[2];
  int resume[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::close(report[0]);
    ::close(resume[1]);
    HostUntilKilled(offload, report[1], resume[0], kStoredObjects);
  }
  ::close(report[1]);
  ::close(resume[0]);
  auto await = [&](char want) {
    pollfd p{report[0], POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 180'000) == 1 && ::read(report[0], &c, 1) == 1 && c == want;
  };
  const bool stored = await('u');
  // Uploads hang from here on, as in a store that stopped answering.
  const bool frozen = stored && peer_.Signal(SIGSTOP) && ::write(resume[1], "f", 1) == 1;
  const bool recorded = frozen && await('c');
  std::this_thread::sleep_for(300ms);  // more blocks arrive and objects fill meanwhile
  ::kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ::close(report[0]);
  ::close(resume[1]);
  ASSERT_TRUE(peer_.Signal(SIGCONT));
  ASSERT_TRUE(stored && frozen && recorded) << "host status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // Any device that opens the index now refuses it, naming the recovery;
  // the block map file stays as the host left it.
  const auto map_size = std::filesystem::file_size(blockmap_file);
  const std::string db = dir_.File("index.db");
  const std::string records = dir_.File("records");
  std::string msg;
  for (const OpSpec& spec : {Patient(RestoreSpec(), 1), Patient(OffloadSpec(), 1)}) {
    Result<std::shared_ptr<Driver>> refused = Driver::NewDriver(spec);
    ASSERT_FALSE(refused.ok());
    msg = refused.err.message();
    EXPECT_NE(msg.find("was left open by a device that never closed it"), std::string::npos) << msg;
    EXPECT_NE(msg.find("'korbel createsparse -dbBlockmap NEW_DB -sparseBlockmap NEW_RECORDS "
                       "-blockSize 4096 -numBlocksInRecord 4096 " + blockmap_file + "'"),
              std::string::npos)
        << msg;
  }
  EXPECT_EQ(std::filesystem::file_size(blockmap_file), map_size);

  // The staged objects to upload, as the refusal names them: all of them
  // here, and at least the two recorded while the store was frozen.
  std::vector<std::pair<std::string, std::string>> uploads;
  size_t from = msg.find("whose upload may not have finished: ");
  ASSERT_NE(from, std::string::npos) << msg;
  for (;;) {
    const std::string file = Between(msg, "'", '\'', from);
    if (file.empty()) break;
    ++from;
    const std::string key = Between(msg, " as '", '\'', from);
    ASSERT_FALSE(key.empty()) << msg;
    ++from;
    uploads.emplace_back(file, key);
  }
  ASSERT_GE(uploads.size(), 2u) << msg;
  EXPECT_EQ(msg.find("more, which the device log lists"), std::string::npos) << msg;

  // The rebuild and the check the message names, with the real korbel.
  korbel::testing::KorbelProgram korbel;
  const std::string new_db = dir_.File("rebuilt.db");
  const std::string new_records = dir_.File("rebuilt.records");
  for (const std::string command : {"createsparse", "verifydb"}) {
    const std::vector<std::string> args = QuotedKorbelRun(msg, command, new_db, new_records);
    ASSERT_GT(args.size(), 1u) << msg;
    korbel::testing::KorbelResult run = korbel.Run(args);
    ASSERT_EQ(run.process.status, 0) << command << ": " << run.Log();
  }
  std::filesystem::rename(new_db, db);
  std::filesystem::rename(new_records, records);
  std::filesystem::remove(IndexOpenMarker::PathFor(db));

  Result<std::unique_ptr<objectio::ObjectIOFactory>> store = cloudio::NewCloudIOFactory(
      {.endpoint = "http://" + peer_.HostPort(),
       .access_key = std::string(ruxo::testing::kS3rverAccessKey),
       .secret_key = std::string(ruxo::testing::kS3rverSecretKey),
       .bucket = "bucket",
       .write_timeout = 60,
       .read_timeout = 60,
       .provider = "s3"});
  ASSERT_TRUE(store.ok()) << store.err.message();
  for (const auto& [file, key] : uploads) {
    Result<int64_t> put = store.value->New(key)->FWrite(file);
    ASSERT_TRUE(put.ok()) << key << ": " << put.err.message();
  }

  // Every block of every object the block map names reads back.
  const std::vector<uint64_t> blocks = BlockMapBlocks(blockmap_file);
  ASSERT_GE(blocks.size(), (kStoredObjects + 2) * kObjectBlocks);
  OpSpec restore_spec = Patient(RestoreSpec(), 3);
  restore_spec.size = offload.size;
  std::shared_ptr<Driver> restore = MustOpen(std::move(restore_spec));
  ASSERT_NE(restore, nullptr);
  for (size_t i = 0; i < blocks.size();) {
    size_t n = 1;  // a run of consecutive blocks, a megabyte at most
    while (i + n < blocks.size() && n < 256 && blocks[i + n] == blocks[i] + n) ++n;
    Result<MallocBuffer> got =
        restore->Pread(static_cast<uint32_t>(n * kBlockSize), (blocks[i] - 1) * kBlockSize);
    ASSERT_TRUE(got.ok()) << "block " << blocks[i] << ": " << got.err.message();
    for (size_t k = 0; k < n; ++k) {
      const std::vector<uint8_t> want = BlockBytes(blocks[i] + k, 1);
      ASSERT_EQ(FirstDifference({got.value.data() + k * kBlockSize, kBlockSize}, want,
                                (blocks[i] + k - 1) * kBlockSize),
                "equal");
    }
    i += n;
  }
  EXPECT_EQ(restore->GetCacheState().stats->num_read_zerodata_returns.load(), 0u);
  EXPECT_TRUE(restore->Close(false).ok());
}

}  // namespace
}  // namespace ruxo::brevon
