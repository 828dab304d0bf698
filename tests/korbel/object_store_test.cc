// korbel reading a block map held in an S3 store that verifies request
// signatures (the SigV4 s3rver, a Ceph RADOS Gateway), its secret key given
// on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "cloudio/cloud_factory.h"
#include "korbel/korbel_program.h"
#include "korbel/map_headers.h"
#include "support/peers.h"
#include "support/rgw_peer.h"

namespace ruxo::korbel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KorbelResult;

enum class StorePeer { kSigV4S3rver, kRgw };
// gtest finds this through the enum's namespace and uses it to show the parameter by name in its
// messages.
void PrintTo(StorePeer p, std::ostream* os) { *os << (p == StorePeer::kRgw ? "radosgw" : "s3rver-v4"); }

// Runs the same test bodies against either store. SetUp hides the difference by filling store_,
// from which StoreFlags and Upload take what they need.
class ObjectStoreTest : public testing::KorbelTest, public ::testing::WithParamInterface<StorePeer> {
 protected:
  // The gateway's cluster serves all cases of its suite; s3rver is one a case.
  static void TearDownTestSuite() { ruxo::testing::StopSharedRgwPeer(); }

  void SetUp() override {
    KorbelTest::SetUp();
    // A skip in the base SetUp returns only from there, so without this check a store would be
    // started for a test that will not run.
    if (IsSkipped()) return;
    if (GetParam() == StorePeer::kRgw) {
      // The fixture only borrows this pointer: the gateway outlives the single test and is stopped
      // at suite teardown.
      Result<ruxo::testing::RgwPeer*> peer = ruxo::testing::SharedRgwPeer();
      ASSERT_TRUE(peer.ok()) << peer.err.message();
      store_ = {peer.value->HostPort(), std::string(ruxo::testing::kRgwAccessKey),
                std::string(ruxo::testing::kRgwSecretKey), std::string(ruxo::testing::kRgwBucket)};
      return;
    }
    auto peer = ruxo::testing::StartSigV4S3rver(korbel_.File("store"), {"maps"});
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    // Kept in a member so that the handle lasts through the test body instead of ending with this
    // function.
    s3rver_ = std::move(peer.value);
    store_ = {s3rver_.HostPort(), std::string(ruxo::testing::kS3rverAccessKey),
              std::string(ruxo::testing::kS3rverSecretKey), "maps"};
  }

  // The secret is left out on purpose, as callers pass it on standard input. They also put the
  // command name in front of these flags.
  std::vector<std::string> StoreFlags() const {
    return {"-cloudEndpoint", store_.host_port, "-cloudKey", store_.access, "-cloudBucket", store_.bucket};
  }

  // Uploads the local file `name` as the object `key`.
  void Upload(const std::string& name, const std::string& key) {
    auto f = cloudio::NewCloudIOFactory({.endpoint = store_.host_port,
                                         .access_key = store_.access,
                                         .secret_key = store_.secret,
                                         .bucket = store_.bucket,
                                         .write_timeout = 30,
                                         .read_timeout = 30});
    // A failed assertion here leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(f.ok()) << f.err.message();
    auto put = f.value->New(key)->FWrite(korbel_.File(name));
    ASSERT_TRUE(put.ok()) << put.err.message();
  }

  struct Store {
    std::string host_port, access, secret, bucket;
  };
  Store store_;
  // Members of this class are destroyed before those of the base, so this goes before korbel_,
  // whose directory holds the s3rver store.
  ruxo::testing::PeerProcess s3rver_;
};

TEST_P(ObjectStoreTest, StatAndPrintbinReadTheMapFromTheStore) {
  // 40 objects of 300 blocks give the 12000 blocks that the last check looks for.
  KorbelResult gen = korbel_.Run({"gentestdata", "-output", "map", "-numObjects", "40",
                                  "-numBlocksPerObject", "300", "-markAsDedupe"});
  ASSERT_EQ(gen.process.status, 0) << gen.Log();
  ASSERT_NO_FATAL_FAILURE(Upload("map", "dev/blockmap.bin"));
  const std::string secret = store_.secret + "\n";

  for (const char* command : {"stat", "printbin"}) {
    // The run on the local file is the reference: reading the same bytes through the store must
    // give the same output.
    KorbelResult local = korbel_.Run({command, korbel_.File("map")});
    ASSERT_EQ(local.process.status, 0) << local.Log();
    // A small read cache makes the reader fetch the object in many ranges.
    std::vector<std::string> args = StoreFlags();
    args.insert(args.begin(), command);
    args.insert(args.end(), {"-cacheSize", "5000", "dev/blockmap.bin"});
    KorbelResult stored = korbel_.Run(args, secret);
    ASSERT_EQ(stored.process.status, 0) << stored.Log();
    EXPECT_EQ(stored.process.out, local.process.out) << command;
    // Log also demands exactly one run log, so this check cannot pass merely because no log was
    // written.
    EXPECT_THAT(stored.Log(), Not(HasSubstr(store_.secret)));
  }
  KorbelResult stat = korbel_.Run({"stat", korbel_.File("map")});
  EXPECT_THAT(stat.process.out, HasSubstr("Number of blocks: 12000\n"));
}

// A map in the store is bounded by its object's size from a stat, as a
// local one by its file's.
TEST_P(ObjectStoreTest, HeaderAllowingHugeRecordsDoesNotSizeTheCache) {
  Generate("map", 3);
  Generate("empty", 0);
  // Only the header changes; the records stay as they were generated. This has to come before the
  // upload, which sends the file as it is then.
  ASSERT_NO_FATAL_FAILURE(testing::ClaimHugeRecords(korbel_.File("map")));
  ASSERT_NO_FATAL_FAILURE(testing::ClaimHugeRecords(korbel_.File("empty")));
  ASSERT_NO_FATAL_FAILURE(Upload("map", "huge/map.bin"));
  ASSERT_NO_FATAL_FAILURE(Upload("empty", "huge/empty.bin"));
  const std::string secret = store_.secret + "\n";
  // Set after the maps are generated, so the limits bind only the stat runs below.
  korbel_.SetLimits(testing::MapReadingLimits());
  for (const char* key : {"huge/map.bin", "huge/empty.bin"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> args = StoreFlags();
    args.insert(args.begin(), "stat");
    args.push_back(key);
    KorbelResult r = korbel_.Run(args, secret);
    EXPECT_FALSE(r.process.timedOut);
    // The three records of the first map do not fit the changed header, so stat fails with 1. The
    // empty map has no record that could disagree with it and succeeds.
    EXPECT_EQ(r.process.status, std::string(key) == "huge/map.bin" ? 1 : 0) << r.Log();
    // Status 1 alone could also come from a failed allocation, so the log must not mention one.
    EXPECT_THAT(r.Log(), Not(HasSubstr("allocate")));
  }
}

TEST_P(ObjectStoreTest, WrongSecretOrMissingObjectFails) {
  Generate("map", 2);
  ASSERT_NO_FATAL_FAILURE(Upload("map", "blockmap.bin"));
  // Each case has a single fault, so the status tells them apart: a wrong secret for an object
  // that exists, then the right secret for a missing one.
  struct Case {
    std::string secret;
    std::string key;
    std::string status;  // the store's answer, in the log
  } cases[] = {
      {store_.secret + "-not", "blockmap.bin", "403"},
      {store_.secret, "no-such-map.bin", "404"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = StoreFlags();
    args.insert(args.begin(), "printbin");
    args.push_back(c.key);
    // The secret has no newline here, unlike in the other tests. The second case expects 404 and
    // not 403, so a secret ended by end of input must still sign correctly.
    KorbelResult r = korbel_.Run(args, c.secret);
    EXPECT_EQ(r.process.status, 1) << c.secret << " " << c.key;
    // The failure has to come before any part of the report is written.
    EXPECT_EQ(r.process.out, "");
    EXPECT_THAT(r.Log(), HasSubstr(c.status));
  }
}

// Separate instantiations make each store a suite of its own, so the suite teardown runs once for
// each of them, this one included, although its cases start no gateway.
INSTANTIATE_TEST_SUITE_P(SigV4S3rver, ObjectStoreTest, ::testing::Values(StorePeer::kSigV4S3rver));
// Their cases run in one process (see the CMake file).
INSTANTIATE_TEST_SUITE_P(Rgw, ObjectStoreTest, ::testing::Values(StorePeer::kRgw));

}  // namespace
}  // namespace ruxo::korbel
