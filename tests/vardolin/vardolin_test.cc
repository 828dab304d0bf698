// Runs the built vardolin as a child process, with key files of the test's
// own, and checks its output and exit status; standard error must stay empty.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/tempdir.h"

namespace ruxo {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

// Encrypts and decrypts through the command line, using key files that list an algorithm name and
// a hexadecimal key on each line. An encrypted text is one line of lower-case hex: 24 digits of
// nonce, then the ciphertext, then 32 digits of tag. Decryption prints the plain text followed by
// a line break of its own. The fixture writes a default key file before each test, and its helpers
// put that file on the command line, so most tests state only their own flags.
const char kKey128[] = "000102030405060708090a0b0c0d0e0f";
// 48 digits make a key of 24 bytes; the aes128 key has 32 digits and the aes256 key 64.
const char kKey192[] = "101112131415161718191a1b1c1d1e1f2021222324252627";
const char kKey256[] = "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f";

// The high half of each byte comes first and leading zeros are kept, so 10 becomes "0a" and n
// bytes always give 2n digits.
std::string HexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

class VardolinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comment line and the blank line are there on purpose: the program has to skip both to
    // find the keys.
    keys_ = WriteKeyFile("keys", std::string("# test keys\naes128 ") + kKey128 + "\naes192 " +
                                     kKey192 + "\n\naes256 " + kKey256 + "\n");
  }

  // The mode is set explicitly after writing, because a new file's mode depends on the umask and
  // the program refuses a key file its group can read.
  std::string WriteKeyFile(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = dir_.File(name);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Runs with the key file named first; stderr must be empty.
  ProcessResult Run(std::vector<std::string> args, const std::string& input,
                    const std::string& key_file = "") {
    // The key file goes first because the program stops reading flags at the first argument that
    // is not one. An empty key_file selects the default keys.
    args.insert(args.begin(), "-keyfile=" + (key_file.empty() ? keys_ : key_file));
    ProcessResult r = RunProcess(VARDOLIN_BINARY, args, input);
    EXPECT_EQ(r.err, "") << "stderr written for input of " << input.size() << " bytes";
    return r;
  }

  std::string Encrypt(const std::string& input, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "-encrypt");
    ProcessResult r = Run(extra, input);
    EXPECT_EQ(r.status, 0);
    return r.out;
  }

  testing::TempDir dir_;
  std::string keys_;
};

bool IsLowerHexLine(const std::string& s) {
  if (s.empty() || s.back() != '\n') return false;
  // The first character that is not a hex digit must be the final line break, so "ab\n" passes and
  // a break in the middle does not.
  return s.find_first_not_of("0123456789abcdef") == s.size() - 1;
}

TEST_F(VardolinTest, RoundTripsTheThreeLettersUnderEveryAlgorithm) {
  for (const char* algo : {"aes128", "aes192", "aes256"}) {
    for (const char* salt : {"", "pepper"}) {
      SCOPED_TRACE(std::string(algo) + " salt=" + salt);
      std::vector<std::string> opts = {std::string("-algo=") + algo, "--salt", salt};
      std::string line = Encrypt("abc\n", opts);
      EXPECT_TRUE(IsLowerHexLine(line)) << line;
      // The input has 4 bytes: 24 + 2 * (4 + 16) + 1 = 65 characters.
      EXPECT_EQ(line.size(), 24 + 2 * (4 + 16) + 1u);
      opts.insert(opts.begin(), "-decrypt");
      ProcessResult r = Run(opts, line);
      EXPECT_EQ(r.status, 0);
      // The first line break belongs to the input, the second is added by the program.
      EXPECT_EQ(r.out, "abc\n\n");
    }
  }
}

TEST_F(VardolinTest, EmptyInputSealsToNonceAndTag) {
  std::string line = Encrypt("");
  EXPECT_TRUE(IsLowerHexLine(line));
  EXPECT_EQ(line.size(), 24 + 32 + 1u);
  ProcessResult r = Run({"-decrypt"}, line);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
}

TEST_F(VardolinTest, BinaryInputWithNulBytesSurvives) {
  // The length is given because construction from the literal alone would stop at the first NUL.
  std::string input("a\0b\xff\x00\n\r", 7);
  for (int i = 0; i < 256; ++i) input += static_cast<char>(i);
  ProcessResult r = Run({"-decrypt"}, Encrypt(input));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, input + "\n");
}

TEST_F(VardolinTest, EachEncryptionUsesAFreshNonce) {
  std::string a = Encrypt("same text");
  std::string b = Encrypt("same text");
  // In GCM a nonce used twice under one key gives away relations between the texts and weakens the
  // tag, so equal inputs must still differ in their first 24 digits.
  EXPECT_NE(a.substr(0, 24), b.substr(0, 24));
  EXPECT_NE(a, b);
  for (const std::string& line : {a, b}) EXPECT_EQ(Run({"-decrypt"}, line).out, "same text\n");
}

// GCM test case 2 of the GCM specification: zero key, zero nonce, one zero block.
TEST_F(VardolinTest, OpensAStandardGcmTestVector) {
  std::string keys = WriteKeyFile("zero", "aes128 00000000000000000000000000000000\n");
  // The line is 24 digits of nonce, 32 of ciphertext and 32 of tag. A fixed answer from outside
  // the program catches an error that encryption and decryption share, which a round trip would
  // hide.
  std::string line = std::string(24, '0') +
                     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf\n";
  ProcessResult r = Run({"-decrypt"}, line, keys);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(16, '\0') + "\n");
}

TEST_F(VardolinTest, SaltedKeyIsTheHashOfKeyAndSalt) {
  unsigned char material[16 + 6];
  // The bytes 0 to 15 are the same key as kKey128, the aes128 entry of the default key file.
  for (int i = 0; i < 16; ++i) material[i] = static_cast<unsigned char>(i);
  std::memcpy(material + 16, "pepper", 6);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(material, sizeof material, digest);
  // The first 16 of the 32 digest bytes serve as the key. Text sealed with the salt must then open
  // under this key with no salt given.
  std::string derived = WriteKeyFile("derived", "aes128 " + HexOf(digest, 16) + "\n");

  std::string line = Encrypt("salted", {"-salt", "pepper"});
  ProcessResult r = Run({"-decrypt"}, line, derived);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "salted\n");
}

TEST_F(VardolinTest, DecryptionAcceptsUpperCaseAndTrailingCrLf) {
  std::string line = Encrypt("abc");
  // The cast to unsigned char is needed because toupper() is undefined for negative values.
  for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Inserted before the final line break, so the line ends in CR LF.
  line.insert(line.size() - 1, "\r");
  ProcessResult r = Run({"-decrypt"}, line);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "abc\n");
}

TEST_F(VardolinTest, TextThatDoesNotOpenEndsWithStatus8AndNoOutput) {
  std::string line = Encrypt("abc\n", {"-salt", "s1"});
  std::string bad_char = line;
  // After 24 nonce digits, the four bytes of "abc\n" fill positions 24 to 31 and the tag follows,
  // so position 34 is in the tag, while position 30, changed below, is in the ciphertext.
  bad_char[24 + 10] = 'g';
  std::string flipped = line;
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  // 15 bytes after the nonce, one fewer than a tag alone needs.
  std::string short_tag = line.substr(0, 24 + 2 * 15) + "\n";
  // A wrong key, damaged text and malformed text all end the same way, and no plain text appears
  // before the tag has been checked.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"other algorithm", {"-decrypt", "-salt=s1", "-algo=aes256"}, line},
      {"other salt", {"-decrypt", "-salt=s2"}, line},
      {"no salt", {"-decrypt"}, line},
      {"bad character inside", {"-decrypt", "-salt=s1"}, bad_char},
      {"flipped digit", {"-decrypt", "-salt=s1"}, flipped},
      {"shorter than a tag", {"-decrypt", "-salt=s1"}, short_tag},
      {"shorter than a nonce", {"-decrypt"}, "0123456789abcdef\n"},
      {"nonce not hex", {"-decrypt"}, std::string(24, 'z') + line.substr(24)},
      {"empty", {"-decrypt"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(c.args, c.input);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(VardolinTest, EmptySaltBehavesAsNoSalt) {
  // An empty salt must leave the key as it is; hashing the key with nothing added would yield
  // another key, and the plain decryption would fail.
  std::string line = Encrypt("x", {"-salt="});
  EXPECT_EQ(Run({"-decrypt"}, line).out, "x\n");
}

TEST_F(VardolinTest, StatusTable) {
  // The aes128 key has 36 digits, 18 bytes, which is no AES key length: used directly it gives
  // status 5, but with a salt it is hashed to a proper length and works. The broken aes256 entry
  // matters only when that algorithm is chosen.
  std::string keys = WriteKeyFile(
      "odd", "aes128 000102030405060708090a0b0c0d0e0f1011\naes256 zz\n");
  std::string readable = WriteKeyFile("readable", std::string("aes128 ") + kKey128 + "\n", 0640);
  // Status 1 stands for flags that cannot be parsed and for help, 2 for anything but exactly one
  // of the two switches, 4 for an algorithm or key that cannot be had, 5 for a key of the wrong
  // length. Arguments after the first non-flag or after "--" are not read as flags, so "-bogus"
  // and "-decrypt" do no harm there.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string key_file;
    int status;
  } cases[] = {
      {"help", {"-h"}, "", 1},
      {"long help", {"--help"}, "", 1},
      {"undefined option", {"-encrypt", "-bogus"}, "", 1},
      {"missing value", {"-encrypt", "-algo"}, "", 1},
      {"malformed switch", {"-encrypt=maybe"}, "", 1},
      {"both switches", {"-encrypt", "-decrypt"}, "", 2},
      {"no switch", {}, "", 2},
      {"switch set false", {"-encrypt=false"}, "", 2},
      {"upper case name", {"-encrypt", "-algo", "AES128"}, "", 4},
      {"name not in the table", {"-encrypt", "-algo=aes512"}, "", 4},
      {"name without a configured key", {"-encrypt", "-algo=aes192"}, keys, 4},
      {"key that is not hex", {"-encrypt", "-algo=aes256"}, keys, 4},
      {"key file readable by group", {"-encrypt"}, readable, 4},
      {"missing key file", {"-encrypt"}, dir_.File("absent"), 4},
      {"key of 18 bytes", {"-encrypt"}, keys, 5},
      {"salted key of 18 bytes", {"-encrypt", "-salt=x"}, keys, 0},
      {"flags stop at the first non-flag", {"-encrypt", "rest", "-bogus"}, "", 0},
      {"flags stop after two dashes", {"-encrypt", "--", "-decrypt"}, "", 0},
      {"switch set true", {"--encrypt=true"}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(c.args, "text", c.key_file);
    EXPECT_EQ(r.status, c.status);
    // Successful output contains a fresh nonce and cannot be predicted, so only the failures have
    // a fixed output.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Opening a FIFO for reading waits for a writer: the run used to hang there.
// Under a time limit, so a run that still waits fails instead of hanging.
TEST_F(VardolinTest, KeyFileThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_.File("link");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  // The link leads to the FIFO, so the program must judge the file a link points to, not the link
  // itself.
  for (const std::string& key_file : {fifo, link, dir_.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(key_file);
    // Calls RunProcess directly because the fixture's Run takes no limits.
    ProcessResult r = RunProcess(VARDOLIN_BINARY, {"-keyfile=" + key_file, "-encrypt"}, "text",
                                 testing::HostileInputLimits());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
  }
}

// The shell supplies the redirection: after -c it takes the program's path as $0 and the key file
// as $1. exec replaces the shell, so the status seen is the program's own.
TEST_F(VardolinTest, UnreadableInputEndsWithStatus3) {
  // A directory as standard input fails to read.
  ProcessResult r = RunProcess("/bin/sh", {"-c", "exec \"$0\" -encrypt -keyfile \"$1\" < /",
                                           VARDOLIN_BINARY, keys_});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace ruxo
