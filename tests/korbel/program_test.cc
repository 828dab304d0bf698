// The korbel program's frame, run as the built binary: the command word, the
// run log, the flag sets and the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "korbel/korbel_program.h"

namespace ruxo::korbel {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::KorbelResult;

// The date and time the standard logger puts before each line.
const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Each line of `text` with its leading date and time removed; a line
// without them is kept whole, so a comparison shows it.
std::vector<std::string> Unstamped(const std::string& text) {
  static const std::regex stamp(kStamp, std::regex::extended);
  std::vector<std::string> lines;
  size_t at = 0;
  // A closing newline yields no extra empty line: "a\nb\n" and "a\nb" both give two lines. Callers
  // that care about the last newline must check it themselves.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    std::smatch m;
    // match_continuous ties the match to the start of the line, so a date further along in a
    // message is left in place.
    if (std::regex_search(line, m, stamp, std::regex_constants::match_continuous)) {
      line = line.substr(m.length());
    }
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0 and the loop would start again from the top.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The flag names of a "-h" listing, in the order listed.
std::vector<std::string> ListedFlags(const std::string& listing) {
  // Flag entries are indented by two spaces and a dash, while their description lines start with
  // four spaces and a tab, so a description is not taken for a flag.
  static const std::regex flag("\n  -([A-Za-z]+)");
  std::vector<std::string> names;
  // The added newline lets an entry on the very first line match too. The joined text needs a name
  // because the regex iterators point into it and must not outlive it.
  const std::string text = "\n" + listing;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), flag);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

using KorbelProgramTest = testing::KorbelTest;

TEST_F(KorbelProgramTest, NoArgumentPrintsUsageWithoutRunLog) {
  KorbelResult r = korbel_.Run({});
  EXPECT_EQ(r.process.status, 1);
  EXPECT_EQ(r.process.out, "");
  EXPECT_TRUE(r.logs.empty());
  // Two heading lines and fourteen commands, sixteen lines in all. The entries for printbin and
  // printobj hold a tab, so their spacing must be kept exactly.
  const std::vector<std::string> want = {
      std::string("usage: ") + testing::KorbelBinary() + " <command> [<args>]",
      "The most commonly used commands are:",
      " dedupe        Dedupe a binary blockmap",
      " mergedata     Merge binary blockmap files, resulting in a complete blockmap",
      " createsparse  Create a sparse file indexing a blockmap binary file",
      " condense      Condense a blockmap, transfering ownership to another blockmap if provided",
      " truncate      Truncate a blockmap to the blocks in a spacemap",
      " verifydb      Verify that a db file matches a db generated from the binary blockmap",
      " stat          Shows stats for a binary blockmap",
      " gentestdata   Generate a test binary blockmap data file",
      " printdupes    Print the duplicate blocks in the binary blockmap file",
      " printbin \t   Print the objects in the binary blockmap file in the order they were written",
      " printobj \t   Print the objects in the binary blockmap file(s) in alphabetic order",
      " trim          Remove freed blocks from sparse blockmap file.",
      " printspacemap Print the spacemap",
      " cmpobjectmap  Compares an objectmap to a spacemap",
  };
  EXPECT_EQ(Unstamped(r.process.err), want);
  // Unstamped passes a line without a stamp unchanged, so the comparison above would not notice a
  // missing one. This pattern covers the whole text and requires a stamp and a newline on each of
  // the sixteen lines.
  EXPECT_THAT(r.process.err, MatchesRegex(std::string("(") + kStamp + "[^\n]*\n){16}"));
}

TEST_F(KorbelProgramTest, UnknownCommandWordIsShownLowerCasedAndQuoted) {
  struct Case {
    std::string word;
    std::string shown;
  } cases[] = {
      {"FROB", "\"frob\""},
      {"De-Dupe", "\"de-dupe\""},
      {"say \"HI\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\there\x01\x7f", "\"tab\\there\\x01\\x7f\""},
      {"D\xC3\x89" "DUPE", "\"d\xC3\xA9" "dupe\""},  // non-ASCII capitals are lowered too
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},            // as U+FFFD, which is printable
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    // The "-h" shows that the word is judged before any flag: help would end with status 0, not 2.
    KorbelResult r = korbel_.Run({c.word, "-h"});
    EXPECT_EQ(r.process.status, 2) << c.word;
    EXPECT_EQ(Unstamped(r.process.err),
              (std::vector<std::string>{c.shown + " is not valid command."}))
        << c.word;
    EXPECT_TRUE(r.logs.empty()) << c.word;
  }
}

TEST_F(KorbelProgramTest, AcceptedCommandCreatesItsRunLogFirst) {
  // Capitals select the command; "-h" ends the run after the log exists.
  KorbelResult r = korbel_.Run({"PrintBin", "-h"});
  EXPECT_EQ(r.process.status, 0);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_THAT(r.logs[0].name, MatchesRegex("korbel_[0-9]{9}\\.txt"));
  EXPECT_EQ(r.logs[0].mode, 0600u);
  // The "Logfile:" line goes to standard error only, so a run that ends at its help leaves an
  // empty log.
  EXPECT_EQ(r.logs[0].text, "");
  const std::vector<std::string> lines = Unstamped(r.process.err);
  ASSERT_FALSE(lines.empty());
  // The path is the one korbel sees, with the test's folder bound over /opt, while the name comes
  // from the file collected outside; the two must agree.
  EXPECT_EQ(lines[0], "Logfile: /opt/pellux/log/" + r.logs[0].name);
  EXPECT_THAT(r.process.err, HasSubstr("\nUsage of printbin:\n"));

  // Every run makes a log of its own.
  KorbelResult again = korbel_.Run({"printbin", "-h"});
  ASSERT_EQ(again.logs.size(), 1u);
  // Each run has its own /opt folder, so equal names would not collide here and have to be
  // compared directly.
  EXPECT_NE(again.logs[0].name, r.logs[0].name);
}

TEST_F(KorbelProgramTest, MissingLogDirectoryEndsBeforeTheFlags) {
  // The bad flag would end with status 2 if it were parsed.
  for (const char* word : {"stat", "gentestdata", "trim"}) {
    KorbelResult r = korbel_.Run({word, "-noSuchFlag"}, "", /*withLogDir=*/false);
    EXPECT_EQ(r.process.status, 3) << word;
    // ElementsAre with one matcher allows exactly one line, so neither a flag error nor a usage
    // text may follow. The path in the message ends after the nine digits, without the ".txt" that
    // a created log carries.
    EXPECT_THAT(Unstamped(r.process.err),
                ::testing::ElementsAre(MatchesRegex(
                    "ERR: TempFile\\(\\) failed: .*/opt/pellux/log/korbel_[0-9]{9}: "
                    "No such file or directory")))
        << word;
  }
}

TEST_F(KorbelProgramTest, HelpListsTheFlagSetOfEachCommand) {
  // These twelve flags are expected of each command in the table below, on top of its own: dedupe
  // adds five and so must list seventeen. A new shared flag belongs here, and one for a single
  // command in that command's row.
  const std::vector<std::string> common = {
      "blockSize",         "cacheSize",         "cloudBucket",       "cloudEndpoint",
      "cloudKey",          "cloudProvider",     "cloudSecure",       "cloudTimeout",
      "numBlocksInRecord", "numRecordsToCache", "numRecordsToFlush", "numThreads"};
  struct Case {
    std::string word;
    std::vector<std::string> own;
  } cases[] = {
      {"dedupe", {"dbBlockmap", "expirationFile", "output", "sparseBlockmap", "version"}},
      {"mergedata", {"dbBlockmap", "expirationFile", "output", "sparseBlockmap", "version"}},
      {"createsparse", {"dbBlockmap", "sparseBlockmap"}},
      {"condense", {"expirationFile", "output"}},
      {"truncate", {"dbBlockmap", "output", "spacemap", "sparseBlockmap"}},
      {"verifydb", {"binBlockmap", "dbBlockmap", "sparseBlockmap", "tmpIndex"}},
      {"stat", {"output"}},
      {"printdupes", {"output"}},
      {"printbin", {"output"}},
      {"printobj", {"output"}},
      {"trim", {"spacemapFile", "sparseBlockmap", "txtFormat"}},
      {"printspacemap", {"output"}},
      {"cmpobjectmap", {"spacemap"}},
  };
  for (const Case& c : cases) {
    KorbelResult r = korbel_.Run({c.word, "-help"});
    EXPECT_EQ(r.process.status, 0) << c.word;
    EXPECT_THAT(r.process.err, HasSubstr("Usage of " + c.word + ":\n")) << c.word;
    std::set<std::string> want(common.begin(), common.end());
    want.insert(c.own.begin(), c.own.end());
    std::vector<std::string> listed = ListedFlags(r.process.err);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), want) << c.word;
    // The sets hide repeats, so the count is compared too: a flag listed twice would pass the
    // check above and fail here.
    EXPECT_EQ(listed.size(), want.size()) << c.word;
  }

  // gentestdata's flag set holds its own six and nothing else.
  KorbelResult gen = korbel_.Run({"gentestdata", "-h"});
  EXPECT_EQ(gen.process.status, 0);
  // Compared as a vector, so the alphabetical order of the listing is checked here along with the
  // names.
  EXPECT_EQ(ListedFlags(gen.process.err),
            (std::vector<std::string>{"blockOffset", "markAsDedupe", "numBlocksPerObject",
                                      "numObjects", "output", "version"}));
}

TEST_F(KorbelProgramTest, HelpShowsDefaultsThatAreNotZero) {
  // Numeric defaults are shown bare and string defaults in quotes, while a boolean such as
  // cloudSecure has no type word. The same flag can differ between commands: sparseBlockmap has a
  // default for truncate but none for verifydb.
  struct Case {
    std::string word;
    std::string entry;
  } cases[] = {
      {"stat", "  -cacheSize uint\n    \tCache size in memory for reading data from source "
               "(bytes) (default 1048576)\n"},
      {"stat", "  -cloudTimeout int\n    \tTimeout used while writing and reading cloud objects "
               "(default 30)\n"},
      {"stat", "  -cloudSecure\n    \tUse SSL to talk to the cloud in a secure manner\n"},
      {"stat", "  -numRecordsToFlush int\n    \tNum records to flush (default 16)\n"},
      {"stat", "  -output string\n    \tOutput file\n"},
      {"dedupe", "  -output string\n    \tOutput file (default \"dedupedblockmap.bin\")\n"},
      {"mergedata", "  -output string\n    \tOutput file (default \"mergedblockmap.bin\")\n"},
      {"condense", "  -output string\n    \tOutput file (default \"newblockmap.bin\")\n"},
      {"createsparse", "  -dbBlockmap string\n    \tDB output file (default \"db_blockmap\")\n"},
      {"truncate", "  -sparseBlockmap string\n    \tSparse output file "
                   "(default \"sparse_blockmap\")\n"},
      {"verifydb", "  -sparseBlockmap string\n    \tThe sparse blockmap file\n"},
      {"verifydb", "  -binBlockmap string\n    \tThe binary blockmap file "
                   "(default \"blockmap.bin\")\n"},
      {"trim", "  -spacemapFile string\n    \tSpacemap output. (default \"spacemap_file\")\n"},
      {"gentestdata", "  -numBlocksPerObject uint\n    \tNum blocks per object when generating "
                      "test data (default 1000)\n"},
      {"gentestdata", "  -output string\n    \tOutput file (default \"blockmap.data\")\n"},
  };
  for (const Case& c : cases) {
    KorbelResult r = korbel_.Run({c.word, "-h"});
    // Each entry ends with the newline after its description, so one without "(default ...)"
    // matches only if nothing is printed there. That is how the zero defaults, such as stat's
    // empty output, are checked.
    EXPECT_THAT(r.process.err, HasSubstr(c.entry)) << c.word;
  }
}

TEST_F(KorbelProgramTest, FlagErrorsEndWithStatusTwoAfterTheRunLog) {
  // The cases cover unknown flags, values that do not parse and a flag with its value missing. For
  // gentestdata, numThreads and cacheSize count as unknown although other commands accept them,
  // since it does not take the common set.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"stat", "-noSuchFlag"}, "flag provided but not defined: -noSuchFlag"},
      {{"gentestdata", "-numThreads", "4"}, "flag provided but not defined: -numThreads"},
      {{"gentestdata", "-cacheSize=4096"}, "flag provided but not defined: -cacheSize"},
      {{"printbin", "-cacheSize", "lots"},
       "invalid value \"lots\" for flag -cacheSize: parse error"},
      {{"dedupe", "-cloudSecure=maybe"}, "invalid boolean value \"maybe\" for -cloudSecure"},
      {{"truncate", "-output"}, "flag needs an argument: -output"},
  };
  for (const Case& c : cases) {
    KorbelResult r = korbel_.Run(c.args);
    EXPECT_EQ(r.process.status, 2) << c.args[0];
    // The leading newline requires the message to start a line of its own, with no date and time
    // before it and with earlier output above it.
    EXPECT_THAT(r.process.err, HasSubstr("\n" + c.message)) << c.args[0];
    EXPECT_THAT(r.process.err, HasSubstr("Usage of " + c.args[0] + ":\n")) << c.args[0];
    // The log is there although the flags were refused, because it is created before they are
    // parsed.
    EXPECT_EQ(r.logs.size(), 1u) << c.args[0];
  }
}

}  // namespace
}  // namespace ruxo::korbel
