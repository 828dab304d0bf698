// Device specification: lenient decoding, option defaults, the ordered
// checks with their messages and file system effects, and the log entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ruxo/driver/brevon/opspec.h"
#include "support/tempdir.h"

namespace ruxo::brevon {
namespace {

namespace fs = std::filesystem;

// Exercises the path a device specification takes: JSON text is decoded into an OpSpec,
// parseConfig fills option values that were left out, validate checks the result and prepares
// files on disk, and logSpec writes it to a log. Decoding is tested on literal bodies, defaults
// through a table of option changes, and validation by breaking one valid offload specification in
// a temporary tree. The order matters: parseConfig has to run before validate, because it derives
// block counts that validate then bounds. validate also changes what it is given, so several tests
// read the specification again after the call.
TEST(OpSpecDecodeTest, KeysMatchWithoutCaseAtEveryLevelAndUnknownKeysAreIgnored) {
  OpSpec spec = DecodeOpSpec(R"({
    "METADATA": {"Db_Blockmap_File": "/d/db", "unknown": 1},
    "backend": {"SecretKey": "s", "endpoint_SECURE": true},
    "Options": {"BlockSize_Bytes": 512, "cachesize_num_blocks": -7},
    "Size": 1048576, "operation": "restore", "extra": [1, 2],
    "special_blocks": [{"START": 5, "count": 2}, 7, {"start": 9}]
  })");
  EXPECT_EQ(spec.metadata.db_blockmap_file, "/d/db");
  EXPECT_EQ(spec.backend.secretkey, "s");
  EXPECT_TRUE(spec.backend.endpoint_secure);
  EXPECT_EQ(spec.options.blocksize_bytes, 512u);
  // A negative number fits this signed field, so decoding keeps it as given; judging the value is
  // left to the later steps.
  EXPECT_EQ(spec.options.cachesize_num_blocks, -7);
  EXPECT_EQ(spec.size, 1048576u);
  EXPECT_TRUE(spec.IsRestore());
  ASSERT_EQ(spec.special_blocks.size(), 3u);
  EXPECT_EQ(spec.special_blocks[0].start, 5u);
  EXPECT_EQ(spec.special_blocks[0].count, 2u);
  EXPECT_EQ(spec.special_blocks[1].start, 0u);  // not an object: stays zero
  EXPECT_EQ(spec.special_blocks[2].start, 9u);
  // A member missing from an array element leaves that element's field at zero, and the element
  // still counts towards the size of three.
  EXPECT_EQ(spec.special_blocks[2].count, 0u);
}

// Each member here has the wrong JSON type or range for its field, mixed with good ones. A
// mismatch costs only the field it belongs to, so members after it in the same object are still
// taken.
TEST(OpSpecDecodeTest, AFieldThatCannotBeDecodedStaysZeroAndTheRestIsTaken) {
  OpSpec spec = DecodeOpSpec(R"({
    "size": "4096", "comment": "kept",
    "metadata": "not an object",
    "options": {"blocksize_bytes": -1, "objectsize_num_blocks": 1.5,
                "diskcache_num_objects": 4294967296, "offload_num_threads": 2.0,
                "restore_chunk_size": 8, "enforce_offload_disk_cache": 1,
                "log_cloud_requests": true},
    "special_blocks": {"start": 1}
  } trailing text is ignored)");
  // A number inside a string is not converted: "4096" leaves the size at 0.
  EXPECT_EQ(spec.size, 0u);
  EXPECT_EQ(spec.comment, "kept");
  EXPECT_EQ(spec.metadata.db_blockmap_file, "");
  EXPECT_EQ(spec.options.blocksize_bytes, 0u);
  EXPECT_EQ(spec.options.objectsize_num_blocks, 0u);
  // 4294967296 is 2^32, one more than 32 bits can hold. The field stays 0 because the value is
  // rejected; the neighbouring members show that the object goes on decoding.
  EXPECT_EQ(spec.options.diskcache_num_objects, 0u);
  // 2.0 is refused for an integer field although its value is whole, so the way the number is
  // written counts, not just its value.
  EXPECT_EQ(spec.options.offload_num_threads, 0);
  EXPECT_EQ(spec.options.restore_chunk_size, 8u);
  // The number 1 is not accepted as true; only a JSON boolean sets such a field.
  EXPECT_FALSE(spec.options.enforce_offload_disk_cache);
  EXPECT_TRUE(spec.options.log_cloud_requests);
  EXPECT_TRUE(spec.special_blocks.empty());
}

TEST(OpSpecDecodeTest, RepeatedKeysAreDecodedInTurnAndCaseFoldsBeyondAscii) {
  // A repeated key whose later value does not fit keeps the earlier one; a
  // repeated object adds its members; U+017F folds to "s", U+212A to "k".
  OpSpec spec = DecodeOpSpec(R"({
    "size": 4096, "SIZE": "not a number",
    "metadata": {"db_blockmap_file": "/d/db"}, "Metadata": {"tempdir": "/t"},
    "comment": "first", "Comment": "second",
    "options": {"block\u017fize_bytes": 512, "\u212Aeep": 1,
                "cachesize_num_blocks": 5, "CACHESIZE_NUM_BLOCKS": 1.5},
    "backend": {"endpoint_secure": true, "ENDPOINT_SECURE": null,
                "\u212Aaccesskey": "no"}
  })");
  EXPECT_EQ(spec.size, 4096u);
  EXPECT_EQ(spec.metadata.db_blockmap_file, "/d/db");
  // The second object, "Metadata", is merged into the first, so tempdir is added while
  // db_blockmap_file from the earlier one survives.
  EXPECT_EQ(spec.metadata.tempdir, "/t");
  EXPECT_EQ(spec.comment, "second");
  EXPECT_EQ(spec.options.blocksize_bytes, 512u);
  EXPECT_EQ(spec.options.cachesize_num_blocks, 5);
  // A later null changes nothing: the field keeps the true that came before it.
  EXPECT_TRUE(spec.backend.endpoint_secure);
  // Folding replaces a character but never drops one. U+212A followed by "accesskey" reads as
  // "kaccesskey", which names no field, so the value is ignored.
  EXPECT_EQ(spec.backend.accesskey, "");
  // Folding applies to top-level names too, not just to those inside nested objects.
  EXPECT_EQ(DecodeOpSpec(R"({"bac\u212Aend": {"objectdir": "d"}})").backend.objectdir, "d");
}

TEST(OpSpecDecodeTest, ANameRepeatedByteForByteKeepsItsFirstPlaceAndLastValue) {
  // Of "comment", "Comment", "comment" the repeated one stands first with
  // the third value, so "Comment", decoded after it, wins.
  EXPECT_EQ(DecodeOpSpec(R"({"comment": "1", "Comment": "2", "comment": "3"})").comment, "2");
  // With no differently cased name in between, the last value of the repeated name simply wins.
  EXPECT_EQ(DecodeOpSpec(R"({"comment": "1", "comment": "2"})").comment, "2");
  // The same in nested objects and inside arrays of objects.
  OpSpec spec = DecodeOpSpec(R"({"options": {"blocksize_bytes": 512, "BLOCKSIZE_BYTES": 1024,
      "blocksize_bytes": 2048}, "special_blocks": [{"start": 1, "start": 7, "count": 2}]})");
  // The two "blocksize_bytes" members collapse into one at the first position with 2048.
  // "BLOCKSIZE_BYTES" is decoded after it, so 1024 is the final value and not the 2048 that comes
  // last in the text.
  EXPECT_EQ(spec.options.blocksize_bytes, 1024u);
  ASSERT_EQ(spec.special_blocks.size(), 1u);
  EXPECT_EQ(spec.special_blocks[0].start, 7u);
  EXPECT_EQ(spec.special_blocks[0].count, 2u);
}

TEST(OpSpecDecodeTest, TextThatIsNotUtf8KeepsTheDocument) {
  // A Latin-1 comment and a cut-off sequence in a path: the bad bytes read
  // as U+FFFD and every other field is still taken.
  OpSpec spec = DecodeOpSpec(
      "{\"size\": 8192, \"comment\": \"caf\xE9\", "
      "\"metadata\": {\"tempdir\": \"/t\xE2\x84\"}, \"operation\": \"restore\"}");
  EXPECT_EQ(spec.size, 8192u);
  // The single byte E9 becomes one U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(spec.comment, "caf\xEF\xBF\xBD");
  // The cut-off sequence E2 84 gives two replacement characters, one for each byte, not one for
  // the whole sequence.
  EXPECT_EQ(spec.metadata.tempdir, "/t\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(spec.IsRestore());
  // Well-formed UTF-8 is kept byte for byte; a bad byte outside a string is
  // still a bad body.
  EXPECT_EQ(DecodeOpSpec("{\"comment\": \"\xC3\xA9\xF0\x9F\x98\x80\"}").comment,
            "\xC3\xA9\xF0\x9F\x98\x80");
  // The stray byte follows the digit, outside any string, so the whole body is refused and even
  // the 1 already read is not kept.
  EXPECT_EQ(DecodeOpSpec("{\"size\": 1\xFF}").size, 0u);
}

TEST(OpSpecDecodeTest, OnlyTheFirstValueIsReadAndABadBodyGivesZeroes) {
  // Reading stops after the first complete value, so the second object neither overrides the first
  // nor makes the body bad.
  EXPECT_EQ(DecodeOpSpec(R"({"size": 1} {"size": 2})").size, 1u);
  // The closing brace is missing. The size was readable, yet an incomplete body yields a zeroed
  // specification and not a partly filled one.
  EXPECT_EQ(DecodeOpSpec(R"({"size": 1)").size, 0u);
  EXPECT_EQ(DecodeOpSpec("").size, 0u);
  EXPECT_EQ(DecodeOpSpec("[1, 2]").size, 0u);
  EXPECT_EQ(DecodeOpSpec("garbage {\"size\": 1}").size, 0u);
}

TEST(OpSpecDecodeTest, ABodyNestedDeeperThanAnySpecificationIsRefused) {
  // The top object and `arrays` arrays inside one of its members.
  auto nested = [](size_t arrays) {
    // The size stands before the nested member, so a decoder that kept what it had read before
    // meeting the limit would be caught returning 7.
    return "{\"size\": 7, \"extra\": " + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The top object is one level and 63 arrays add the rest, which makes exactly 64, the deepest
  // nesting accepted. With 64 arrays the depth is 65 and the body is refused.
  Result<OpSpec> at_limit = DecodeOpSpecChecked(nested(63));
  ASSERT_TRUE(at_limit.ok()) << at_limit.err.message();
  EXPECT_EQ(at_limit.value.size, 7u);
  // The second body is 1 MiB of opening brackets that are never closed. It must give the depth
  // message and not a syntax error, so the limit has to act on the way down, before the end of the
  // text is reached.
  for (const std::string& body : {nested(64), std::string(size_t{1} << 20, '[')}) {
    Result<OpSpec> deeper = DecodeOpSpecChecked(body);
    EXPECT_EQ(deeper.err.message(), "JSON value nested deeper than 64 levels");
    // The lenient decoder reports no error for the same body; the caller just gets zeroes.
    EXPECT_EQ(DecodeOpSpec(body).size, 0u);
  }
}

// One row of the defaults table: `given` changes zeroed options before parseConfig runs, and
// `expect` checks them afterwards.
struct DefaultsCase {
  const char* name;
  std::function<void(Options&)> given;
  std::function<void(const Options&)> expect;
};

TEST(OpSpecDefaultsTest, Table) {
  const DefaultsCase cases[] = {
      {"empty options",
       [](Options&) {},
       [](const Options& o) {
         EXPECT_EQ(o.blocksize_bytes, 4096u);
         // The default cache is 128 MiB of blocks: 134217728 / 4096 = 32768. With 512-byte blocks
         // the same size gives the 262144 expected further down.
         EXPECT_EQ(o.cachesize_num_blocks, 32768);
         // An object holds at least 16 MiB by default: 16777216 / 4096 = 4096 blocks. This is also
         // a floor, which is why a given 1000 is raised to 4096 in the next case.
         EXPECT_EQ(o.objectsize_num_blocks, 4096u);
         // The disk cache default is 5 GiB divided by the object size: 5368709120 / 16777216 = 320
         // objects.
         EXPECT_EQ(o.diskcache_num_objects, 320u);
         EXPECT_EQ(o.restore_chunk_size, 32u);
         EXPECT_EQ(o.restore_cache_blocks, 100000u);
         EXPECT_EQ(o.offload_num_threads, 16);
         EXPECT_EQ(o.download_num_threads, 16);
         EXPECT_EQ(o.cloud_io_timeout_secs, 300);
         EXPECT_EQ(o.cloud_io_read_timeout_secs, 60);
         EXPECT_EQ(o.cloud_num_read_attempts, 3);
         EXPECT_EQ(o.cloud_num_write_attempts, 5);
         EXPECT_EQ(o.cloud_read_retry_interval_secs, 5);
         EXPECT_EQ(o.cloud_write_retry_interval_secs, 30);
         EXPECT_EQ(o.offload_log_period_secs, 300);
         EXPECT_EQ(o.log_message_buffer_size, 24);
         EXPECT_EQ(o.log_message_flush_interval_secs, 180);
         // These last four options get no default and stay 0. For offload_cache_blocks that
         // matters later, since validate refuses an offload whose cache file would have a size of
         // 0.
         EXPECT_EQ(o.offload_chunk_size, 0u);
         EXPECT_EQ(o.offload_cache_blocks, 0u);
         EXPECT_EQ(o.cloud_records_to_cache, 0);
         EXPECT_EQ(o.cloud_records_to_flush, 0);
       }},
      {"small object raised", [](Options& o) { o.objectsize_num_blocks = 1000; },
       [](const Options& o) { EXPECT_EQ(o.objectsize_num_blocks, 4096u); }},
      {"large object kept, quotient truncated",
       [](Options& o) { o.objectsize_num_blocks = 10000; },
       [](const Options& o) {
         EXPECT_EQ(o.objectsize_num_blocks, 10000u);
         // 10000 blocks of 4096 bytes are 40960000 bytes, and 5368709120 / 40960000 is about
         // 131.07, cut down to 131.
         EXPECT_EQ(o.diskcache_num_objects, 131u);
       }},
      {"negative timeout", [](Options& o) { o.cloud_io_timeout_secs = -5; },
       [](const Options& o) { EXPECT_EQ(o.cloud_io_timeout_secs, 300); }},
      {"512-byte blocks", [](Options& o) { o.blocksize_bytes = 512; },
       [](const Options& o) {
         EXPECT_EQ(o.cachesize_num_blocks, 262144);
         EXPECT_EQ(o.objectsize_num_blocks, 32768u);
       }},
      {"explicit values kept",
       [](Options& o) {
         o.diskcache_num_objects = 7;
         o.log_message_buffer_size = 3;
         o.restore_chunk_size = 4;
       },
       [](const Options& o) {
         EXPECT_EQ(o.diskcache_num_objects, 7u);
         EXPECT_EQ(o.log_message_buffer_size, 3);
         EXPECT_EQ(o.restore_chunk_size, 4u);
       }},
      // Object sizes of 0 bytes are left for validate to refuse; nothing
      // divides by them.
      {"block above 16 MiB", [](Options& o) { o.blocksize_bytes = 32u << 20; },
       [](const Options& o) {
         // 16 MiB divided by a 32 MiB block is 0 in whole numbers, so the object size is 0 bytes
         // and the disk cache count has to stay 0 too.
         EXPECT_EQ(o.objectsize_num_blocks, 0u);
         EXPECT_EQ(o.diskcache_num_objects, 0u);
       }},
      {"object of exactly 4 GiB",
       [](Options& o) {
         // 65536 × 65536 is 2^32, which is 0 in 32 bits. The count expected below is 0 and not the
         // 1 that 5 GiB / 4 GiB would give.
         o.blocksize_bytes = 65536;
         o.objectsize_num_blocks = 65536;
       },
       [](const Options& o) { EXPECT_EQ(o.diskcache_num_objects, 0u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh specification, so no default filled in for one row can look
    // like a given value in the next.
    OpSpec spec;
    c.given(spec.options);
    parseConfig(spec);
    c.expect(spec.options);
  }
}

// A directory tree in which a complete offload specification validates.
class OpSpecValidateTest : public ::testing::Test {
 public:
  void SetUp() override { MakeTree(dir_); }

  // Makes just the directories that must exist beforehand. The index store, block map and cache
  // files are left out on purpose: validate creates the cache file itself and, for a base offload,
  // refuses an index store that is already there. It is static so that ExpectValidations can build
  // a tree for each case.
  static void MakeTree(const testing::TempDir& d) {
    fs::create_directories(d.File("staging"));
    fs::create_directories(d.File("root/objs"));
    fs::create_directories(d.File("tmp"));
  }

  OpSpec ValidOffload() const { return ValidOffload(dir_); }

  // Builds the specification that the cases then damage. No operation is set, which makes it an
  // offload, and the empty string before the object root is offloadfmt, which validate fills in.
  static OpSpec ValidOffload(const testing::TempDir& d) {
    OpSpec s;
    s.size = 1 << 30;
    s.metadata.db_blockmap_file = d.File("index.db");
    s.metadata.sparse_blockmap_file = d.File("records");
    s.metadata.blockmap_file = d.File("map.bin");
    s.metadata.tempdir = d.File("tmp");
    s.metadata.object_staging_dir = d.File("staging");
    s.metadata.object_cache_file = d.File("cache");
    s.backend = {"127.0.0.1:9000", false, "ak", "sk", "bucket", "s3", "", d.File("root"),
                 "objs"};
    // Both values must be given because parseConfig leaves them at 0. Sixteen blocks of 4096 bytes
    // make the 65536-byte cache file that the messages and size checks below rely on.
    s.options.offload_cache_blocks = 16;
    s.options.offload_chunk_size = 4;
    parseConfig(s);
    return s;
  }

  // Makes a file of exactly `size` bytes, replacing an existing one; a size of 0 leaves an empty
  // file, enough for checks that only ask whether a path exists.
  static void WriteFile(const std::string& path, size_t size) {
    std::ofstream(path) << std::string(size, 'x');
  }

  testing::TempDir dir_;
};

struct ValidateCase {
  const char* name;
  // Runs after the defaults are filled in. A change to the block size therefore does not update
  // the counts derived from it unless the case calls parseConfig again.
  std::function<void(OpSpec&, const testing::TempDir&)> change;
  // The expected message, or "" for success; "@" stands for the temp dir.
  std::string message;
};

// Validates each case's specification in a tree of its own. With
// `refusedBeforeAnyFile`, a refusal must not have made the object cache file.
void ExpectValidations(std::span<const ValidateCase> cases, bool refusedBeforeAnyFile) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    OpSpecValidateTest::MakeTree(d);
    OpSpec spec = OpSpecValidateTest::ValidOffload(d);
    c.change(spec, d);
    std::string want = c.message;
    // Puts the path of this case's directory in place of every "@", as the path is not known when
    // the table is written.
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, d.path());
    EXPECT_EQ(validate(spec).message(), want);
    // An accepted specification does create the cache file, so the check covers refusals alone.
    // The ordered table passes false because some of its cases put a file or directory at the
    // cache path themselves.
    if (refusedBeforeAnyFile && !want.empty()) {
      EXPECT_FALSE(fs::exists(spec.metadata.object_cache_file));
    }
  }
}

TEST_F(OpSpecValidateTest, ChecksRunInOrderWithTheirMessages) {
  auto in = [](const testing::TempDir& d, const std::string& name) { return d.File(name); };
  // Some cases break two things at once to pin down the order: "no index store" also sets the size
  // to 0, and "no size" also clears the object root. Only the message of the earlier check may
  // appear, so moving a check in validate shows up here.
  const ValidateCase cases[] = {
      {"valid offload", [](OpSpec&, auto&) {}, ""},
      {"no index store", [](OpSpec& s, auto&) { s.metadata.db_blockmap_file.clear(); s.size = 0; },
       "ERR: 'db_blockmap_file' is required in spec."},
      {"no size", [](OpSpec& s, auto&) { s.size = 0; s.backend.objectroot.clear(); },
       "ERR: A valid size is required in spec."},
      {"object size 0 with a 32 MiB block",
       [](OpSpec& s, auto&) {
         // The options are reset because ValidOffload has already stored 4096 blocks per object, a
         // value parseConfig would keep. From empty options it computes 16 MiB / 32 MiB = 0, the
         // count named in the message.
         s.options = Options{};
         s.options.blocksize_bytes = 32u << 20;
         parseConfig(s);
       },
       "ERR: Object size of 0 blocks of 33554432 bytes is not valid, it must be between 1 byte "
       "and 4 GiB"},
      {"object size wraps to 0",
       [](OpSpec& s, auto&) {
         // The product is exactly 4 GiB, or 2^32 bytes, which is refused: the upper bound itself
         // is out of range. parseConfig is not run again, so both numbers reach validate as set.
         s.options.blocksize_bytes = 65536;
         s.options.objectsize_num_blocks = 65536;
       },
       "ERR: Object size of 65536 blocks of 65536 bytes is not valid, it must be between 1 byte "
       "and 4 GiB"},
      {"object size past 4 GiB",
       [](OpSpec& s, auto&) { s.options.objectsize_num_blocks = 1u << 21; },
       "ERR: Object size of 2097152 blocks of 4096 bytes is not valid, it must be between 1 "
       "byte and 4 GiB"},
      {"unknown format", [](OpSpec& s, auto&) { s.backend.offloadfmt = "Fileobjects"; },
       "ERR: 'offloadfmt' (Fileobjects) is not valid"},
      {"no object root", [](OpSpec& s, auto&) { s.backend.objectroot.clear(); },
       "ERR: A valid 'objectroot' is required."},
      {"no object dir", [](OpSpec& s, auto&) { s.backend.objectdir.clear(); },
       "ERR: A valid 'objectdir' is required."},
      {"no staging dir", [](OpSpec& s, auto&) { s.metadata.object_staging_dir.clear(); },
       "ERR: A valid 'object_staging_dir' is required."},
      {"staging dir absent",
       [&](OpSpec& s, auto& d) { s.metadata.object_staging_dir = in(d, "nostage"); },
       "ERR: 'object_staging_dir' (@/nostage) should exist"},
      {"staging path is a file, which passes",
       [&](OpSpec& s, auto& d) {
         // For the staging path validate asks only whether it exists, so a plain file is accepted,
         // unlike tempdir below.
         WriteFile(in(d, "stagefile"), 1);
         s.metadata.object_staging_dir = in(d, "stagefile");
       },
       ""},
      {"tempdir absent", [&](OpSpec& s, auto& d) { s.metadata.tempdir = in(d, "notmp"); },
       "ERR: 'tempdir' (@/notmp) doesn't exist"},
      {"tempdir is a file",
       [&](OpSpec& s, auto& d) {
         WriteFile(in(d, "tmpfile"), 1);
         s.metadata.tempdir = in(d, "tmpfile");
       },
       "ERR: 'tempdir' (@/tmpfile) must be a directory"},
      {"fileobjects needs no store keys",
       [](OpSpec& s, auto&) {
         s.backend.offloadfmt = "fileobjects";
         // Clears endpoint, keys, bucket and provider, which only the cloudobjects format
         // requires. The old objectroot is read while the new value is being built, before the
         // assignment replaces it.
         s.backend = {"", false, "", "", "", "", "fileobjects", s.backend.objectroot, "objs"};
       },
       ""},
      {"fileobjects directory absent",
       [](OpSpec& s, auto&) {
         s.backend.offloadfmt = "fileobjects";
         // The joined path is cleaned before it is reported: the double slash and the "." element
         // disappear, giving "missing/gone".
         s.backend.objectdir = "missing//./gone";
       },
       "ERR: 'objectroot/objectdir' (@/root/missing/gone) doesn't exist"},
      {"fileobjects directory is a file",
       [&](OpSpec& s, auto& d) {
         WriteFile(in(d, "root/plain"), 1);
         s.backend.offloadfmt = "fileobjects";
         s.backend.objectdir = "plain";
       },
       "ERR: 'objectroot/objectdir' (@/root/plain) must be a directory"},
      {"no endpoint", [](OpSpec& s, auto&) { s.backend.endpoint.clear(); s.backend.provider.clear(); },
       "ERR: 'endpoint' is required for 'cloudobjects' format"},
      {"no access key", [](OpSpec& s, auto&) { s.backend.accesskey.clear(); },
       "ERR: 'accesskey' is required for 'cloudobjects' format"},
      {"no secret key", [](OpSpec& s, auto&) { s.backend.secretkey.clear(); },
       "ERR: 'secretkey' is required for 'cloudobjects' format"},
      {"no bucket", [](OpSpec& s, auto&) { s.backend.bucketname.clear(); },
       "ERR: 'bucketname' is required for 'cloudobjects' format"},
      {"no provider", [](OpSpec& s, auto&) { s.backend.provider.clear(); },
       "ERR: 'provider' is required for 'cloudobjects' format"},
      {"restore without clone file",
       [](OpSpec& s, auto&) {
         // clonedatafile was never set, and the cache file path is cleared as well, so the message
         // shows that the clone file is checked first.
         s.operation = "restore";
         s.metadata.object_cache_file.clear();
       },
       "ERR: 'clonedatafile' is required for restores"},
      {"no object cache file", [](OpSpec& s, auto&) { s.metadata.object_cache_file.clear(); },
       "ERR: 'object_cache_file' is required"},
      {"restore with a cache file of the required size",
       [&](OpSpec& s, auto& d) {
         s.operation = "restore";
         s.clonedatafile = in(d, "clone");
         s.options.restore_cache_blocks = 4;
         // The size has to match exactly: 4 blocks × 4096 = 16384 bytes. A restore refuses a cache
         // file of its own size but replaces one of another size, so a different length here would
         // not give this message.
         WriteFile(in(d, "cache"), 4 * 4096);
       },
       "ERR: 'object_cache_file' (@/cache) should not exist"},
      {"offload without cache blocks",
       [](OpSpec& s, auto&) { s.options.offload_cache_blocks = 0; },
       "ERR: Error in pre-allocating space for object cache file, size: 0, file: @/cache, "
       "reason: invalid argument"},
      {"offload with a directory as cache file",
       [&](OpSpec&, auto& d) { fs::create_directories(in(d, "cache")); },
       "ERR: 'object_cache_file' (@/cache) must be a regular file of 65536 bytes"},
      {"cache file in a missing directory",
       [&](OpSpec& s, auto& d) { s.metadata.object_cache_file = in(d, "nodir/cache"); },
       "ERR: Error in opening object cache file: @/nodir/cache, reason: open @/nodir/cache: no "
       "such file or directory"},
      {"no block map file", [](OpSpec& s, auto&) { s.metadata.blockmap_file.clear(); },
       "ERR: 'blockmap_file' is required for offload operation"},
      {"block map file exists",
       [&](OpSpec&, auto& d) { WriteFile(in(d, "map.bin"), 0); },
       "ERR: 'blockmap_file' (@/map.bin) should not exist"},
      {"incremental offload keeps an existing index store",
       [&](OpSpec& s, auto& d) {
         // An operation that is neither "restore" nor "offload_base" is treated as an incremental
         // offload, which continues from an existing index store.
         s.operation = "anything";
         WriteFile(in(d, "index.db"), 1);
       },
       ""},
      {"base offload with an existing index store",
       [&](OpSpec& s, auto& d) {
         s.operation = "offload_base";
         WriteFile(in(d, "index.db"), 1);
       },
       "ERR: 'db_blockmap_file' (@/index.db) should not exist for base offload"},
      {"restore needs no block map file",
       [&](OpSpec& s, auto& d) {
         s.operation = "restore";
         // The clone file is named but never created; validate asks for the name and accepts a
         // path with nothing behind it.
         s.clonedatafile = in(d, "clone");
         WriteFile(in(d, "map.bin"), 0);
       },
       ""},
  };
  ExpectValidations(cases, false);
}

// What the host cannot give one device is refused with the field's name,
// before any file is made.
TEST_F(OpSpecValidateTest, NumbersPastTheirBoundsAreRefusedNamingTheField) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  // Bounds are tested from both sides where it matters: 1024 threads pass and 1025 do not. The
  // queue limit follows from the block size: 4294967296 / 4096 = 1048576 blocks. Special blocks
  // are counted after merging, so 1000 copies of a 30000-block range count as 30000, under the
  // 32768 allowed. The strings with a NUL carry an explicit length, as they would otherwise end at
  // that byte.
  std::vector<ValidateCase> cases = {
      {"1024 upload threads", [](OpSpec& s, auto&) { s.options.offload_num_threads = 1024; }, ""},
      {"100000 upload threads",
       [](OpSpec& s, auto&) { s.options.offload_num_threads = 100000; },
       "ERR: 'offload_num_threads' (100000) must be at most 1024"},
      {"1025 download threads",
       [](OpSpec& s, auto&) { s.options.download_num_threads = 1025; },
       "ERR: 'download_num_threads' (1025) must be at most 1024"},
      {"a record cache count past an int",
       [](OpSpec& s, auto&) { s.options.cloud_records_to_cache = int64_t{1} << 32; },
       "ERR: 'cloud_records_to_cache' (4294967296) must be at most 2147483647"},
      {"a record flush count past an int",
       [](OpSpec& s, auto&) { s.options.cloud_records_to_flush = int64_t{1} << 31; },
       "ERR: 'cloud_records_to_flush' (2147483648) must be at most 2147483647"},
      {"one-byte blocks",
       [](OpSpec& s, auto&) {
         // Starting from fresh options lets the counts follow the one-byte block: 16777216 blocks
         // of 1 byte are a valid 16 MiB object. The object size check therefore passes and the
         // block size is what gets refused.
         s.options = Options{.offload_chunk_size = 4, .offload_cache_blocks = 16};
         s.options.blocksize_bytes = 1;
         parseConfig(s);
       },
       "ERR: 'blocksize_bytes' (1) must be at least 512"},
      {"a 4 TiB dirty-block queue",
       [](OpSpec& s, auto&) { s.options.cachesize_num_blocks = int64_t{1} << 30; },
       "ERR: 'cachesize_num_blocks' (1073741824) must be at most 1048576: the dirty-block queue "
       "may hold at most 4294967296 bytes of blocks"},
      {"four billion special blocks",
       [](OpSpec& s, auto&) { s.special_blocks = {{1, 4294967295u}}; },
       "ERR: 'special_blocks' name 4294967295 blocks; a device holds at most 32768 in memory "
       "(its 'cachesize_num_blocks')"},
      {"overlapping ranges count once",
       [](OpSpec& s, auto&) { s.special_blocks.assign(1000, BlockRange{1, 30000}); }, ""},
      {"a range at the highest block numbers ends there",
       [](OpSpec& s, auto&) {
         // The range starts two below 2^64, so adding its count would overflow. Cut off at the
         // highest block number, it covers at most two blocks and stays within the limit.
         s.special_blocks = {{std::numeric_limits<uint64_t>::max() - 1, 4294967295u}};
       },
       ""},
      {"object root with '..'", [](OpSpec& s, auto&) { s.backend.objectroot += "/../other"; },
       "ERR: 'objectroot' (@/root/../other) must not contain a '..' element"},
      {"object directory '../escape'", [](OpSpec& s, auto&) { s.backend.objectdir = "../escape"; },
       "ERR: 'objectdir' (../escape) must not contain a '..' element"},
      {"object directory into another bucket",
       [](OpSpec& s, auto&) { s.backend.objectdir = "../../other/x"; },
       "ERR: 'objectdir' (../../other/x) must not contain a '..' element"},
      {"'..' inside a name is a name", [](OpSpec& s, auto&) { s.backend.objectdir = "objs..x"; },
       ""},
      {"a NUL byte hiding '..' in the object directory",
       [](OpSpec& s, auto&) { s.backend.objectdir = std::string("..\0x", 4); },
       "ERR: 'objectdir' must not contain a NUL byte"},
      {"a NUL byte hiding '..' in the object root",
       [](OpSpec& s, auto&) { s.backend.objectroot += std::string("/..\0", 4); },
       "ERR: 'objectroot' must not contain a NUL byte"},
  };
  // Pointers to members let one loop set each duration by name. They must all be int64_t fields,
  // since the largest int64_t is stored in them.
  const std::pair<const char*, int64_t Options::*> spans[] = {
      {"cloud_io_timeout_secs", &Options::cloud_io_timeout_secs},
      {"cloud_io_read_timeout_secs", &Options::cloud_io_read_timeout_secs},
      {"offload_log_period_secs", &Options::offload_log_period_secs},
      {"cloud_read_retry_interval_secs", &Options::cloud_read_retry_interval_secs},
      {"cloud_write_retry_interval_secs", &Options::cloud_write_retry_interval_secs},
      {"log_message_flush_interval_secs", &Options::log_message_flush_interval_secs},
  };
  for (const auto& [key, field] : spans) {
    // The member pointer is captured by value because the closure is stored and runs only after
    // this loop has ended.
    cases.push_back({key, [field](OpSpec& s, auto&) { s.options.*field = kHuge; },
                     std::string("ERR: '") + key + "' (9223372036854775807) must be at most " +
                         "1000000000"});
    // Exactly 1000000000 is still accepted, so the bound is inclusive.
    cases.push_back({key, [field](OpSpec& s, auto&) { s.options.*field = 1'000'000'000; }, ""});
  }
  ExpectValidations(cases, true);
}

TEST_F(OpSpecValidateTest, AMissingFormatBecomesCloudObjects) {
  OpSpec spec = ValidOffload();
  ASSERT_TRUE(validate(spec).ok());
  // validate writes the chosen format back into the specification, so code that runs after it can
  // rely on the field being set.
  EXPECT_EQ(spec.backend.offloadfmt, "cloudobjects");
}

TEST_F(OpSpecValidateTest, AnEmptyTempdirIsMadeUnderTmp) {
  OpSpec spec = ValidOffload();
  spec.metadata.tempdir.clear();
  ASSERT_TRUE(validate(spec).ok());
  const std::string& t = spec.metadata.tempdir;
  // The length is that of "/tmp/" plus a generated name of 36 characters; validate stores the path
  // in the specification and creates the directory.
  EXPECT_EQ(t.size(), 5u + 36u);
  EXPECT_EQ(t.substr(0, 5), "/tmp/");
  EXPECT_TRUE(fs::is_directory(t));
  // This directory lies outside the test's own tree, so it is removed here. fs::remove deletes a
  // directory only when it is empty.
  fs::remove(t);
}

TEST_F(OpSpecValidateTest, TheObjectCacheFileIsCreatedPrivateOrReplacedAtItsSize) {
  OpSpec spec = ValidOffload();
  const std::string& cache = spec.metadata.object_cache_file;
  ASSERT_TRUE(validate(spec).ok());
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16 * 4096);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An offload keeps a file of the right size, content included.
  std::fstream(cache, std::ios::in | std::ios::out) << "keep";
  // The write above overwrote four bytes without truncating, so the file is still 65536 bytes and
  // counts as the right size. This specification names the same path because it is built from the
  // same directory.
  OpSpec again = ValidOffload();
  ASSERT_TRUE(validate(again).ok());
  std::string head(4, '\0');
  std::ifstream(cache).read(head.data(), 4);
  EXPECT_EQ(head, "keep");

  // A restore replaces a file of another size with one of its own size.
  OpSpec restore = ValidOffload();
  restore.operation = "restore";
  restore.clonedatafile = dir_.File("clone");
  // 8 × 4096 = 32768 bytes differs from the 65536 on disk, which leads to replacement. An equal
  // size would be refused for a restore, as the table above shows.
  restore.options.restore_cache_blocks = 8;
  ASSERT_TRUE(validate(restore).ok());
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 * 4096);
  std::ifstream(cache).read(head.data(), 4);
  // `head` still held "keep" before this read, so zeroes prove both that the read worked and that
  // the old content is gone, not merely shortened.
  EXPECT_EQ(head, std::string(4, '\0'));
}

// Nothing of a refused object cache file stays behind to fill the disk.
TEST_F(OpSpecValidateTest, AFailedPreallocationRemovesTheFileItMade) {
  OpSpec spec = ValidOffload();
  // A length of 0 cannot be preallocated, so the failure comes after the file has been opened and
  // created. That is the moment at which validate has to clean up.
  spec.options.offload_cache_blocks = 0;
  EXPECT_FALSE(validate(spec).ok());
  EXPECT_FALSE(fs::exists(spec.metadata.object_cache_file));
}

TEST_F(OpSpecValidateTest, LogSpecHidesTheSecretKeyAndKeepsKeyOrder) {
  std::string log_path = dir_.File("device.log");
  auto logger = LineLogger::OpenFile(log_path, 0600, true);
  ASSERT_TRUE(logger.ok());
  OpSpec spec = ValidOffload();
  spec.backend.secretkey = "TopSecret";
  spec.special_blocks = {{1, 3}};
  ASSERT_TRUE(logSpec(*logger.value, spec).ok());
  // The mask goes only into the logged text; the caller's specification keeps the real key, which
  // is still needed to reach the store.
  EXPECT_EQ(spec.backend.secretkey, "TopSecret");

  std::stringstream text;
  text << std::ifstream(log_path).rdbuf();
  std::string log = text.str();
  EXPECT_EQ(log.find("TopSecret"), std::string::npos);
  EXPECT_NE(log.find(": INFO: OpSpec:\n{\n  \"metadata\": {\n    \"db_blockmap_file\": "),
            std::string::npos);
  EXPECT_NE(log.find("\"secretkey\": \"***\""), std::string::npos);
  // Each key's first occurrence must lie after the previous one. The search includes the quotes,
  // so "size" does not match inside "blocksize_bytes". Starting from 0 works because the log
  // line's prefix comes before the first key.
  size_t last = 0;
  for (const char* key : {"\"metadata\"", "\"backend\"", "\"options\"", "\"clonedatafile\"",
                          "\"operation\"", "\"size\"", "\"comment\"", "\"special_blocks\""}) {
    size_t at = log.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(log.find("\"start\": 1,\n      \"count\": 3"), std::string::npos);
}

}  // namespace
}  // namespace ruxo::brevon
