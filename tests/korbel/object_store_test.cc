// korbel reading a block map held in an S3 store (a peer that verifies
// request signatures), its secret key given on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cloudio/cloud_factory.h"
#include "korbel/korbel_program.h"
#include "support/peers.h"

namespace ruxo::korbel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KorbelResult;

// Starts a store with one bucket, "maps", for each test. Objects are put there through the cloudio
// library, so korbel itself is tested only as a reader.
class ObjectStoreTest : public testing::KorbelTest {
 protected:
  void SetUp() override {
    KorbelTest::SetUp();
    // A skip in the base SetUp returns from that function alone; without this check the peer would
    // be started for a test that will not run.
    if (IsSkipped()) return;
    auto peer = ruxo::testing::StartSigV4S3rver(korbel_.File("store"), {"maps"});
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    peer_ = std::move(peer.value);
  }

  std::vector<std::string> StoreFlags() const {
    // The secret key is left out on purpose of these flags: each test passes it to Run as standard
    // input.
    return {"-cloudEndpoint", peer_.HostPort(), "-cloudKey",
            std::string(ruxo::testing::kS3rverAccessKey), "-cloudBucket", "maps"};
  }

  // Uploads the local file `name` as the object `key`.
  void Upload(const std::string& name, const std::string& key) {
    auto f = cloudio::NewCloudIOFactory(
        peer_.HostPort(), std::string(ruxo::testing::kS3rverAccessKey),
        std::string(ruxo::testing::kS3rverSecretKey), false, "maps", 30, 30, "", false, false,
        nullptr);
    // A fatal assertion leaves only Upload, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(f.ok()) << f.err.message();
    auto put = f.value->New(key)->FWrite(korbel_.File(name));
    ASSERT_TRUE(put.ok()) << put.err.message();
  }

  ruxo::testing::PeerProcess peer_;
};

TEST_F(ObjectStoreTest, StatAndPrintbinReadTheMapFromTheStore) {
  KorbelResult gen = korbel_.Run({"gentestdata", "-output", "map", "-numObjects", "40",
                                  "-numBlocksPerObject", "300", "-markAsDedupe"});
  ASSERT_EQ(gen.process.status, 0) << gen.Log();
  ASSERT_NO_FATAL_FAILURE(Upload("map", "dev/blockmap.bin"));
  // This secret ends with a newline, while the test below sends its secrets without one, so both
  // forms of input are used.
  const std::string secret = std::string(ruxo::testing::kS3rverSecretKey) + "\n";

  for (const char* command : {"stat", "printbin"}) {
    // The run on the local file supplies the expected output for the run against the store.
    KorbelResult local = korbel_.Run({command, korbel_.File("map")});
    ASSERT_EQ(local.process.status, 0) << local.Log();
    // A small read cache makes the reader fetch the object in many ranges.
    std::vector<std::string> args = StoreFlags();
    // The command word has to come before the flags, and the object key after them as the
    // positional argument.
    args.insert(args.begin(), command);
    args.insert(args.end(), {"-cacheSize", "5000", "dev/blockmap.bin"});
    KorbelResult stored = korbel_.Run(args, secret);
    ASSERT_EQ(stored.process.status, 0) << stored.Log();
    EXPECT_EQ(stored.process.out, local.process.out) << command;
    EXPECT_THAT(stored.Log(), Not(HasSubstr(std::string(ruxo::testing::kS3rverSecretKey))));
  }
  // Comparing two runs cannot show that either is right, so the total is checked on its own: 40
  // objects of 300 blocks make 12000.
  KorbelResult stat = korbel_.Run({"stat", korbel_.File("map")});
  EXPECT_THAT(stat.process.out, HasSubstr("Number of blocks: 12000\n"));
}

TEST_F(ObjectStoreTest, WrongSecretOrMissingObjectFails) {
  Generate("map", 2);
  ASSERT_NO_FATAL_FAILURE(Upload("map", "blockmap.bin"));
  // Each case spoils one thing: the first has a wrong secret for an object that exists, the second
  // the right secret for a key that was not uploaded.
  struct Case {
    std::string secret;
    std::string key;
  } cases[] = {
      {std::string(ruxo::testing::kS3rverSecretKey) + "-not", "blockmap.bin"},
      {std::string(ruxo::testing::kS3rverSecretKey), "no-such-map.bin"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = StoreFlags();
    args.insert(args.begin(), "printbin");
    args.push_back(c.key);
    KorbelResult r = korbel_.Run(args, c.secret);
    EXPECT_EQ(r.process.status, 1) << c.secret << " " << c.key;
    // Nothing may reach standard output on failure; the reason has to be in the run log instead.
    EXPECT_EQ(r.process.out, "");
    EXPECT_NE(r.Log(), "");
  }
}

}  // namespace
}  // namespace ruxo::korbel
