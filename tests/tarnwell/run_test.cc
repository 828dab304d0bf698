// Runs the built tarnwell as a child process on files of a temporary
// directory and checks its files, output lines and exit statuses.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/tempdir.h"

namespace ruxo {
namespace {

using testing::ProcessResult;

// Each test prepares files in its own temporary directory, runs the program on dd-style operands
// and compares the exit status, both output streams and the bytes written. A successful run prints
// a date line, a "please be patient" line and an elapsed time on standard output, which one shared
// helper checks, while record counts and error messages go to standard error. Input bytes depend
// on their position, so a comparison with a slice of the input shows which part was copied. Many
// tests run the program several times on the same files, so the order of the runs matters.
const std::string kProgram = TARNWELL_BINARY;
// Built from kProgram, so it has to stay below it: constants of one file are initialized in the
// order they are written.
const std::string kTryHelp = "Try `" + kProgram + " --help' for more information.\n";

// The length of the leading "Today's date and time: " line (a 24-character
// date and its own line break, then one more), or 0 when it is not there.
size_t DateLineLength(const std::string& out) {
  // The head has 23 characters, so the whole line takes 23 + 24 + 2 = 49.
  const std::string head = "Today's date and time: ";
  const size_t len = head.size() + 24 + 2;
  // The length test comes first because the index and compare() below it need positions inside the
  // string.
  if (out.size() < len || out.compare(0, head.size(), head) != 0) return 0;
  // In a date such as "Wed Jun 30 21:49:08 1993" the first colon of the time is at index 13.
  if (out.compare(head.size() + 24, 2, "\n\n") != 0 || out[head.size() + 13] != ':') return 0;
  return len;
}

// The empty string needs its own test, since find_first_not_of() finds nothing in it and it would
// pass as a number.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Standard input is empty in these runs; the data comes from if= alone.
ProcessResult Tarnwell(const std::vector<std::string>& args,
                       const testing::ProcessLimits& limits = {}) {
  return testing::RunProcess(kProgram, args, "", limits);
}

// A file that cannot be opened reads as an empty string, so a missing output fails a comparison
// with expected data instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the data is in the file before a
// child process starts. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Block i of the file holds the byte 'A' + i, so a copied block shows where
// it came from.
std::string NumberedBlocks(int blocks, size_t block_size) {
  std::string s;
  for (int i = 0; i < blocks; ++i) s.append(block_size, static_cast<char>('A' + i));
  return s;
}

// i * 7 alone would repeat every 256 bytes; i / 251 shifts the later rounds. Byte 0 is 0, while
// byte 256 is 1792 + 1 = 1793, which is 1 modulo 256, so data copied from a wrong offset shows up.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// The number before the plus sign counts full blocks, the one after it partial blocks: Records(3,
// 0, 1, 1) gives "3+0 records in" and "1+1 records out".
std::string Records(uint64_t in_full, uint64_t in_part, uint64_t out_full, uint64_t out_part) {
  return std::to_string(in_full) + "+" + std::to_string(in_part) + " records in\n" +
         std::to_string(out_full) + "+" + std::to_string(out_part) + " records out\n";
}

// The ASSERT lines return from this helper only; the calling test goes on with its own checks
// after a failure here.
void ExpectSuccessLines(const ProcessResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  size_t date = DateLineLength(r.out);
  ASSERT_NE(date, 0u) << r.out;
  const std::string head = "Please be patient...\nElapsed time = ";
  const std::string tail = ".000000 seconds.\n";
  std::string rest = r.out.substr(date);
  // Guarantees at least one character between head and tail, so the length computed below cannot
  // wrap around.
  ASSERT_GT(rest.size(), head.size() + tail.size()) << rest;
  EXPECT_EQ(rest.substr(0, head.size()), head);
  EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail);
  // The elapsed time is a whole number of seconds followed by six fixed zeros, as in "0.000000".
  EXPECT_TRUE(AllDigits(rest.substr(head.size(), rest.size() - head.size() - tail.size()))) << rest;
}

// GoogleTest builds a new fixture object for each test, so files never carry over from one test to
// the next.
class TarnwellTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  testing::TempDir dir_;
};

TEST_F(TarnwellTest, RecordCountsForBlockSizeCombinations) {
  // Without count, a trailing part of the input is dropped once a full block was read: 5000 bytes
  // at 512 give 9 blocks, 4608 bytes, and 392 are left out. An input shorter than one block is
  // copied as a partial record. With ibs=512, obs=1024 and count=3, the 1536 bytes leave as one
  // full and one partial block. A smaller obs can end the output early, as with 7 blocks of 300,
  // 2100 of 3000 bytes. count=0 acts like no count.
  struct Case {
    size_t input_size;
    std::vector<std::string> args;
    std::string records;
    size_t output_size;
  } cases[] = {
      {5000, {"bs=512"}, Records(9, 0, 9, 0), 4608},
      {5000, {}, Records(9, 0, 9, 0), 4608},
      {5000, {"ibs=512", "obs=1024", "count=3"}, Records(3, 0, 1, 1), 1536},
      {5000, {"ibs=1024", "obs=512", "count=1"}, Records(1, 0, 1, 0), 512},
      {768, {"bs=512"}, Records(1, 0, 1, 0), 512},
      {256, {"bs=512"}, Records(0, 1, 0, 1), 256},
      {4096, {"bs=4k", "count=1"}, Records(1, 0, 1, 0), 4096},
      {3000, {"ibs=1000", "obs=300"}, Records(3, 0, 7, 0), 2100},
      {2000, {"ibs=500", "obs=1500"}, Records(4, 0, 1, 1), 2000},
      {1536, {"bs=512", "count=0"}, Records(3, 0, 3, 0), 1536},
  };
  const std::string input = Pattern(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " on " + std::to_string(c.input_size));
    // The output file is not removed between cases, so a run that failed to truncate it would
    // leave the longer result of an earlier case behind and fail the comparison.
    WriteFile(Path("in"), input.substr(0, c.input_size));
    std::vector<std::string> args = {"if=" + Path("in"), "of=" + Path("out")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = Tarnwell(args);
    ExpectSuccessLines(r);
    EXPECT_EQ(r.err, c.records);
    EXPECT_EQ(ReadFile(Path("out")), input.substr(0, c.output_size));
  }
}

TEST_F(TarnwellTest, SkipAndSeekPositions) {
  const std::string input = NumberedBlocks(8, 512);
  WriteFile(Path("in"), input);
  const std::string in = "if=" + Path("in");
  const std::string out = "of=" + Path("out");

  // bs=1 starts one byte further than skip.
  ProcessResult r = Tarnwell({in, out, "bs=1", "skip=5", "count=1"});
  ExpectSuccessLines(r);
  EXPECT_EQ(ReadFile(Path("out")), input.substr(6, 1));

  r = Tarnwell({in, out, "bs=512", "skip=2", "count=3"});
  ExpectSuccessLines(r);
  // Two skipped blocks of 512 start the copy at 1024, and three blocks make 1536 bytes.
  EXPECT_EQ(ReadFile(Path("out")), input.substr(1024, 1536));

  // Without count, skip is ignored.
  r = Tarnwell({in, out, "bs=512", "skip=2"});
  EXPECT_EQ(ReadFile(Path("out")), input);

  // Seek applies to an existing output opened with conv=notrunc.
  WriteFile(Path("out"), std::string(4096, 'x'));
  r = Tarnwell({in, out, "bs=512", "skip=1", "seek=3", "count=2", "conv=notrunc"});
  ExpectSuccessLines(r);
  std::string expected(4096, 'x');
  // The seek of 3 * 512 = 1536 receives the two blocks from input offset 512. The 'x' bytes before
  // and after them must survive, and the file keeps its 4096 bytes.
  expected.replace(1536, 1024, input.substr(512, 1024));
  EXPECT_EQ(ReadFile(Path("out")), expected);

  // Without conv=notrunc the output is truncated and seek is ignored.
  r = Tarnwell({in, out, "bs=512", "seek=3", "count=1"});
  // The 4096-byte file of the previous step must shrink to the single block copied.
  EXPECT_EQ(ReadFile(Path("out")), input.substr(0, 512));
}

TEST_F(TarnwellTest, FailuresAndTheirMessages) {
  // Both files hold exactly three blocks of 512. With skip=2 or seek=2, count=1 ends exactly at
  // their end, 1536, and status 5 is expected there too.
  WriteFile(Path("in"), NumberedBlocks(3, 512));
  WriteFile(Path("small_out"), std::string(1536, 'x'));
  WriteFile(Path("empty"), "");
  const std::string in = "if=" + Path("in");
  const std::string too_small =
      " file size is too small for the specified count, blocksize and ";
  // The status tells the kind of failure: 1 for the command line, 2 for opening, 3 for an empty
  // input, 5 for a file too small, 7 and 8 for a missing count. Only status 1 adds the help hint.
  // Messages are compared whole, so nothing may follow the colon of an open error. The limits are
  // tried close by: 55 is one below 56, 75001 is odd and above 75000, and 8g * 1g is 2^63, one
  // more than the largest signed 64-bit offset.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    bool patient;  // "Please be patient..." was written
  } cases[] = {
      {{in, "of=" + Path("missing"), "conv=notrunc"}, 2,
       "error opening '" + Path("missing") + "': ", true},
      {{"if=" + Path("absent"), "of=" + Path("o")}, 2, "error opening '" + Path("absent") + "': ",
       false},
      {{"if=" + Path("empty"), "of=" + Path("o")}, 3,
       "error reading '" + Path("empty") + "': skipping past EOF", true},
      {{in, "of=" + Path("o"), "bs=512", "skip=2", "count=1"}, 5,
       "errorA: the input" + too_small + "skip values\n", false},
      {{in, "of=" + Path("o"), "bs=512", "count=4"}, 5,
       "error: the input" + too_small + "skip values\n", false},
      {{in, "of=" + Path("small_out"), "bs=512", "seek=2", "count=1", "conv=notrunc"}, 5,
       "error: the output" + too_small + "seek values\n", true},
      {{in, "of=" + Path("o"), "iterations=2"}, 7,
       "If the number of iterations is specified, then a value for the count parameter must "
       "be specified\n",
       false},
      {{"if=/dev/randlow", "of=nul"}, 8,
       "If the input file is zero, randlow, randmed, or randhigh, then a value for the count "
       "parameter must be specified\n",
       false},
      {{in, "of=x", "bs=0"}, 1, "invalid number 0\n" + kTryHelp, false},
      {{in, "of=x", "conv=sync"}, 1, "unrecognized option value conv=sync\n" + kTryHelp, false},
      {{in, "--help"}, 1, "unrecognized option --help\n" + kTryHelp, false},
      {{in, "bs=1k"}, 1, "no output file given: of=FILE is required\n" + kTryHelp, false},
      {{"of=nul", "count=1"}, 1, "no input file given: if=FILE is required\n" + kTryHelp, false},
      {{"if=randmed", "of=nul", "bs=75001", "count=1"}, 1,
       "input randmed cannot use a block size of 75001 bytes: above 75000 bytes it must be "
       "even\n" + kTryHelp,
       false},
      {{"if=randlow", "of=nul", "bs=55", "count=1"}, 1,
       "input randlow cannot use a block size of 55 bytes: it must be at least 56 bytes\n" +
           kTryHelp,
       false},
      {{"if=randhigh", "of=nul", "bs=200000", "count=1"}, 1,
       "input randhigh cannot use a block size of 200000 bytes: it must not be a multiple of "
       "100000 bytes\n" + kTryHelp,
       false},
      {{in, "of=x", "bs=1g", "count=8g"}, 1,
       "count=8589934592 with ibs=1073741824 reaches beyond the largest file offset\n" + kTryHelp,
       false},
      {{in, "of=x", "bs=1", "count=1", "skip=9223372036854775807"}, 1,
       "skip=9223372036854775807 with ibs=1 reaches beyond the largest file offset\n" + kTryHelp,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessResult r = Tarnwell(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // The patience line shows how far the run got: an input that fails to open stops it before
    // that line, an output that fails to open stops it after.
    EXPECT_EQ(r.out.find("Please be patient...\n") != std::string::npos, c.patient) << r.out;
    EXPECT_EQ(r.out.find("Elapsed"), std::string::npos);
  }
  // conv=notrunc requires an existing output, so the failed run must not have created one.
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

// A minus sign used to wrap a count into a huge one: iterations=-5 ran
// 4294967291 passes. Under limits, so a count that still wraps ends the run
// at the time limit instead of filling the output's disk.
TEST_F(TarnwellTest, NegativeSizesAndCountsAreRefused) {
  WriteFile(Path("in"), NumberedBlocks(3, 512));
  const std::string in = "if=" + Path("in");
  const std::string out = "of=" + Path("out");
  // The minus sign is also tried before a suffix, behind a first factor and behind a space, where
  // a look at the first character alone would miss it.
  for (const char* arg : {"iterations=-5", "count=-1", "skip=-1", "seek=-2", "bs=-512",
                          "ibs=-1k", "obs=-1", "count=2x-3", "iterations= -1"}) {
    SCOPED_TRACE(arg);
    // The message repeats the text after '=' unchanged, including the leading space of the last
    // case.
    const std::string value = std::string(arg).substr(std::string(arg).find('=') + 1);
    // The valid count=1 comes first, so the iterations case cannot fail merely for lacking a
    // count.
    ProcessResult r = Tarnwell({in, out, "count=1", arg}, testing::HostileInputLimits());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "invalid number " + value + "\n" + kTryHelp);
    // Holds only while no run of this test has succeeded, which is why the accepted verbose=-1 run
    // comes after the loop.
    EXPECT_FALSE(std::filesystem::exists(Path("out")));
  }
  // A negative verbose level is still just "on".
  ProcessResult r = Tarnwell({in, out, "count=1", "verbose=-1"}, testing::HostileInputLimits());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(TarnwellTest, HelpAndVersion) {
  // No operands at all and a leading --help both print the help and succeed, and what follows
  // --help is ignored. After another operand, --help is an unrecognized option instead.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help", "junk"}}) {
    ProcessResult r = Tarnwell(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    size_t date = DateLineLength(r.out);
    ASSERT_NE(date, 0u);
    std::string help = r.out.substr(date);
    // rfind() with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(help.rfind("\nUsage: " + kProgram + " [if=FILE] [of=FILE] [bs=BYTES]", 0), 0u);
    EXPECT_NE(help.find("\n  bs=BYTES        force ibs=BYTES and obs=BYTES\n"), std::string::npos);
    // Matched letter for letter as the program prints it, so a change to that word in the help
    // text needs the same change here.
    EXPECT_NE(help.find("invocaton"), std::string::npos);
    EXPECT_NE(help.find("\n  " + kProgram + " if=/myfs/myinputfile bs=8k count=2 of=/dev/null "
                        "iterations=10\n"),
              std::string::npos);
  }
  ProcessResult r = Tarnwell({"--version"});
  EXPECT_EQ(r.status, 0);
  // Standard output holds the date line and nothing more; the version itself goes to standard
  // error.
  EXPECT_EQ(DateLineLength(r.out), r.out.size()) << r.out;
  EXPECT_EQ(r.err, kProgram + " version 1.2\n");
}

TEST_F(TarnwellTest, IterationsAppendToANewOutput) {
  const std::string input = NumberedBlocks(10, 512);
  WriteFile(Path("in"), input);
  ProcessResult r = Tarnwell({"if=" + Path("in"), "of=" + Path("out"), "bs=512", "count=2",
                         "iterations=3", "verbose=1"});
  ExpectSuccessLines(r);
  std::string out = ReadFile(Path("out"));
  // Three passes of two 512-byte blocks, one after the other.
  ASSERT_EQ(out.size(), 3 * 1024u);
  // Each pass copies two consecutive whole input blocks from its own offset.
  for (int pass = 0; pass < 3; ++pass) {
    // The offset of a pass is not fixed in advance, so it is worked out from the data: a first
    // byte of 'D' means block 3, offset 1536.
    char first = out[pass * 1024];
    EXPECT_GE(first, 'A');
    // Block 8 is the last start that leaves room for two of the ten blocks.
    EXPECT_LE(first, 'A' + 8);
    EXPECT_EQ(out.substr(pass * 1024, 1024), input.substr((first - 'A') * 512, 1024));
  }
  for (int pass = 1; pass <= 3; ++pass) {
    std::string header = "\nRunning iteration " + std::to_string(pass) +
                         " with skip (in bytes) as follows:\nskip: ";
    EXPECT_NE(r.err.find(header), std::string::npos) << r.err;
  }
  // The counts cover the whole run, 3 passes * 2 blocks = 6, and are searched for because verbose
  // output precedes them.
  EXPECT_NE(r.err.find(Records(6, 0, 6, 0)), std::string::npos);

  // Zero iterations is a valid request: nothing is copied, the run succeeds and all counts are
  // zero.
  r = Tarnwell({"if=" + Path("in"), "of=" + Path("none"), "count=1", "iterations=0"});
  ExpectSuccessLines(r);
  EXPECT_EQ(r.err, Records(0, 0, 0, 0));
}

TEST_F(TarnwellTest, IterationsSeekInsideAnExistingOutput) {
  const size_t obs = 1024;
  const size_t size = 64 * obs;
  // Filled with ones so that a zero byte found later must have been written by the run.
  WriteFile(Path("out"), std::string(size, '\x01'));
  ProcessResult r = Tarnwell({"if=randlow", "of=" + Path("out"), "bs=1k", "count=2", "iterations=2",
                         "verbose=1", "conv=notrunc"});
  ExpectSuccessLines(r);
  std::string out = ReadFile(Path("out"));
  EXPECT_EQ(out.size(), size);
  EXPECT_EQ(r.err.rfind("For this run, the input file is randlow and the output file is " +
                            Path("out") + "\n",
                        0),
            0u);
  int pass = 0;
  // Starting each search at at + 1 moves past the header just handled and ends the loop after the
  // last one.
  for (size_t at = r.err.find("\nRunning iteration "); at != std::string::npos;
       at = r.err.find("\nRunning iteration ", at + 1)) {
    ++pass;
    std::string header = "\nRunning iteration " + std::to_string(pass) +
                         " with seek (in bytes) as follows:\nseek: ";
    ASSERT_EQ(r.err.compare(at, header.size(), header), 0) << r.err;
    // stoull() stops at the first character after the digits, so the rest of the output need not
    // be cut off.
    uint64_t seek = std::stoull(r.err.substr(at + header.size()));
    EXPECT_EQ(seek % obs, 0u);
    // Both blocks of a pass must fit: with 65536 bytes the highest allowed seek is 63488.
    EXPECT_LE(seek + 2 * obs, size);
    // A generated block ends in a zero byte.
    EXPECT_EQ(out[seek + obs - 1], '\0');
  }
  // Without this count, output that lacks the headers would skip the loop and pass.
  EXPECT_EQ(pass, 2);
  EXPECT_NE(r.err.find(Records(4, 0, 4, 0)), std::string::npos);
}

TEST_F(TarnwellTest, GeneratedInputsWriteInputSizedBlocks) {
  // A generated input is written in blocks of ibs, not obs: three blocks of 1024 make 3072 bytes
  // and three output records, although obs is 512.
  ProcessResult r = Tarnwell({"if=/dev/zero", "of=" + Path("z"), "ibs=1024", "obs=512", "count=3"});
  ExpectSuccessLines(r);
  EXPECT_EQ(r.err, Records(3, 0, 3, 0));
  EXPECT_EQ(ReadFile(Path("z")), std::string(3072, '\0'));
  // All three spellings name the null output. It leaves no data to read back, so the record counts
  // are the evidence.
  for (const char* of : {"of=nul", "of=/dev/null", "of=\\dev\\null"}) {
    r = Tarnwell({"if=zero", of, "bs=4k", "count=2"});
    ExpectSuccessLines(r);
    EXPECT_EQ(r.err, Records(2, 0, 2, 0));
  }
}

size_t CompressedSize(const std::string& data) {
  // compressBound() gives the room needed for the worst case; compress2() then replaces len with
  // the size really used.
  uLongf len = compressBound(data.size());
  std::vector<Bytef> buf(len);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return a size.
  EXPECT_EQ(compress2(buf.data(), &len, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                      6),
            Z_OK);
  return len;
}

TEST_F(TarnwellTest, CompressibilityOrder) {
  // Above every level's period, so each shows its own structure.
  const size_t bs = 131072;
  const int count = 8;
  std::vector<size_t> sizes;
  // The comparisons below rely on this order, from the most to the least compressible input.
  for (const char* input : {"randlow", "randmed", "randhigh"}) {
    std::string path = Path(input);
    ProcessResult r = Tarnwell({std::string("if=/dev/") + input, "of=" + path, "bs=128k",
                           "count=" + std::to_string(count)});
    ExpectSuccessLines(r);
    std::string data = ReadFile(path);
    ASSERT_EQ(data.size(), bs * count);
    sizes.push_back(CompressedSize(data));
  }
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);
  // Of 1048576 bytes, more than 943718 must remain after compression.
  EXPECT_GT(sizes[2], bs * count * 9 / 10);  // randhigh barely compresses
}

// Direct I/O where the temporary file system supports it; where it does not,
// the open is refused cleanly.
TEST_F(TarnwellTest, DirectIo) {
  // 262144 bytes are exactly four blocks of 64k, so no partial block disturbs direct I/O, which
  // commonly needs aligned lengths.
  const std::string input = Pattern(64 * 4096);
  WriteFile(Path("in"), input);
  // The test asks the file system itself, with the same kind of open on the same directory, which
  // of the two outcomes to expect.
  int probe = ::open(Path("in").c_str(), O_RDONLY | O_DIRECT);
  bool supported = probe >= 0;
  if (probe >= 0) ::close(probe);
  for (const char* dio : {"dio=1", "dio=2", "dio=3"}) {
    SCOPED_TRACE(dio);
    ProcessResult r = Tarnwell({"if=" + Path("in"), "of=" + Path("out"), "bs=64k", dio});
    if (!supported) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err.rfind("error opening '", 0), 0u);
      continue;
    }
    ExpectSuccessLines(r);
    EXPECT_EQ(r.err, Records(4, 0, 4, 0));
    EXPECT_EQ(ReadFile(Path("out")), input);
  }
  if (supported) {
    // A generated input has no reference data to compare with, so the size is checked: 4 * 8192 =
    // 32768.
    ProcessResult r = Tarnwell({"if=randhigh", "of=" + Path("gen"), "bs=8k", "count=4", "dio=2"});
    ExpectSuccessLines(r);
    EXPECT_EQ(ReadFile(Path("gen")).size(), 32768u);
  }
}

}  // namespace
}  // namespace ruxo
