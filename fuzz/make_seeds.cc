// Writes a small seed corpus for every fuzz target into OUTDIR/<target>/:
// tiny valid inputs, the binary ones made by the system's own writers.
//   fuzz_seeds OUTDIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "korbel/dump_files.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/spacemap.h"
#include "ruxo/blockrecord/record_codec.h"
#include "ruxo/blockrecord/record_manager.h"

namespace {

namespace fs = std::filesystem;
using ruxo::Error;

// Bytes come through unformatted, so whitespace and zeros survive; a file that can't be opened
// reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One counter numbers the seeds of all targets, so a name depends on how many were added before
// it: the two block maps are seed1 and seed2, and the spacemap is seed3 in its own directory.
// Running again with the same calls overwrites the same names.
class Corpus {
 public:
  explicit Corpus(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  void Add(const std::string& target, const std::string& bytes) {
    fs::create_directories(dir_ / target);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file.
    std::ofstream(dir_ / target / ("seed" + std::to_string(++count_)), std::ios::binary) << bytes;
  }
  // A scratch path for the writers, removed afterwards.
  fs::path Scratch(const std::string& name) const { return dir_ / (".scratch-" + name); }

 private:
  fs::path dir_;
  int count_ = 0;
};

// Ends the process with status 1 on an error, so callers use the result's value right after the
// check.
void Check(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "fuzz_seeds: %s: %s\n", what, err.c_str());
    std::exit(1);
  }
}

void BlockMapSeeds(Corpus& corpus) {
  for (uint8_t version : {1, 2}) {
    auto map = ruxo::blockmap::New(64 << 20, 4096, 16 * 4096, "/root", "dev1", version);
    Check(map.err, "block map header");
    const fs::path path = corpus.Scratch("bmap");
    auto writer = map.value.CreateWriter(path);
    Check(writer.err, "block map writer");
    ruxo::blockmap::ObjectInfo object;
    object.object_id = ruxo::Uuid::NewRandom();
    object.object_dir = "dev1";
    object.owned = true;
    object.total_num_blocks = 16;
    // The list is not contiguous (40 follows 7), and its length must agree with used_num_blocks
    // and with the four bits set below.
    object.used_blocks = {5, 6, 7, 40};
    object.used_num_blocks = 4;
    object.FillBitmap(16, 0);
    object.SetBits(1, {0, 1, 2, 9});
    Check(writer.value.WriteObject(object).err, "block map record");
    // Close comes before the read, so the seed can't miss anything the writer still holds.
    Check(writer.value.Close(), "block map close");
    corpus.Add("blockmap_reader", ReadAll(path));
    fs::remove(path);
  }
}

void SpacemapSeeds(Corpus& corpus) {
  const fs::path path = corpus.Scratch("spacemap");
  // Opened for writing with 4096-byte blocks, a 1 GiB device and a cache of 17 bytes, the size of
  // one record.
  auto map = ruxo::blockmap::Spacemap::Open(path, false, 4096, 1 << 30, 17);
  Check(map.err, "spacemap");
  Check(map.value.WriteRange({4000, 16, ruxo::blockmap::kRangeAllocated}), "spacemap range");
  Check(map.value.WriteRange({4100, 3, ruxo::blockmap::kRangeFree}), "spacemap range");
  Check(map.value.Close(), "spacemap close");
  corpus.Add("spacemap", ReadAll(path));
  fs::remove(path);
}

// Record 1 of a record file with `blocks` blocks per record, as the record
// manager writes it.
void RecordSeed(Corpus& corpus, uint32_t blocks, const std::vector<uint64_t>& used) {
  const fs::path path = corpus.Scratch("records");
  auto mgr = ruxo::blockrecord::RecordManager::Open(path, false, 4096, blocks, 2, 1);
  Check(mgr.err, "record file");
  {
    // Record n starts at block n * blocks, so block number `blocks` is the first of record 1. With
    // 4 blocks and used {0, 1, 3}, the loop puts blocks 4, 5 and 7 at offsets 4096, 8192 and
    // 12288.
    auto rec = mgr.value->OpenRecordForBlock(blocks, false);
    Check(rec.err, "record");
    uint32_t offset = 0;
    for (uint64_t i : used) Check(rec.value->Put(blocks + i, {1, 2, offset += 4096}), "put");
  }
  // The inner scope has already released the record handle when the manager closes.
  Check(mgr.value->Close(), "record close");
  const std::string file = ReadAll(path);
  // Record 0's slot comes first, so record 1 begins one slot into the file. The min keeps substr
  // from throwing when the file is shorter than that; the image is then empty and the resize fills
  // it with zeros.
  const size_t slot = ruxo::blockrecord::RecordSizeFor(blocks);
  // The whole slot: its unused entries are zeros.
  std::string image = file.substr(std::min(slot, file.size()), slot);
  image.resize(slot, '\0');
  corpus.Add("record_slot", image);
  fs::remove(path);
}

// Both dumps describe the same two metaslabs. In the first, 0x10000 bytes are allocated from 0 and
// then 0x4000 are freed at 0x4000, inside that range, so the order of replay affects the result.
void DumpSeeds(Corpus& corpus) {
  using ruxo::korbel::testing::BinaryDump;
  corpus.Add("metaslab_binary",
             BinaryDump(2, {{0, 0, {{1, 0, 0x10000}, {0, 0x4000, 0x4000}}},
                            {0x100000, 1, {{1, 0x100000, 0x2000}}}}));
  // A range line gives start, end and size in hex, and they must agree: 0x4000 + 0x4000 = 0x8000.
  corpus.Add("metaslab_text",
             "\tmetaslabs     2   offset                spacemap          free\n"
             "\tmetaslab      0   offset            0   spacemap     35   free   1020K\n"
             "\t\t[     0]    A  range: 0000000000-0000010000  size: 010000\n"
             "\t\t[     1]    F  range: 0000004000-0000008000  size: 004000\n"
             "\tmetaslab      1   offset       100000   spacemap     36   free   1M\n"
             "\t\t[     0]    |  range: 0000100000-0000102000  size: 002000\n");
}

void RequestSeeds(Corpus& corpus) {
  // The router harness splits these at the first space, then at "?", "&" and "=": the abort line
  // becomes POST, /devices/7 and the pairs action=abort and x=1.
  for (const char* line :
       {"GET /state", "GET /devices", "POST /devices", "GET /devices/12",
        "POST /devices/12?action=close", "POST /devices/7?action=abort&x=1", "DELETE /devices/-1",
        "PUT /devices", "GET /debug/", "GET /debug/status", "GET /diag/thinfo"}) {
    corpus.Add("rest_router", line);
  }
  // The cache is 16 * 4096 = 65536 bytes, below the opspec harness's 1 MiB limit, so the harness
  // keeps a cache file and moves it to its scratch directory instead of clearing the name.
  corpus.Add("opspec", R"({"metadata":{"db_blockmap_file":"/nonexistent/index.db",)"
                       R"("sparse_blockmap_file":"/nonexistent/records","blockmap_file":"/nonexistent/bmap",)"
                       R"("object_staging_dir":"/","object_cache_file":"objcache"},)"
                       R"("backend":{"offloadfmt":"fileobjects","objectroot":"/","objectdir":"tmp"},)"
                       R"("options":{"blocksize_bytes":4096,"offload_cache_blocks":16,)"
                       R"("offload_num_threads":2},"operation":"offload_base","size":67108864,)"
                       R"("special_blocks":[{"start":1,"count":2}],"comment":"seed"})");
  // A restore without metadata or options sections, which takes the decoder through absent fields.
  corpus.Add("opspec", R"({"operation":"restore","clonedatafile":"x","size":1,)"
                       R"("backend":{"endpoint":"127.0.0.1:1","accesskey":"a","secretkey":"s",)"
                       R"("bucketname":"b","provider":"s3","objectroot":"r","objectdir":"d"}})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  Corpus corpus(argv[1]);
  BlockMapSeeds(corpus);
  SpacemapSeeds(corpus);
  // The record sizes cover a full record of one block, one of 4 with a gap at 2, and one of 16
  // with neighbours 2 to 4 and the lone blocks 9 and 15.
  RecordSeed(corpus, 1, {0});
  RecordSeed(corpus, 4, {0, 1, 3});
  RecordSeed(corpus, 16, {2, 3, 4, 9, 15});
  DumpSeeds(corpus);
  RequestSeeds(corpus);
  return 0;
}
