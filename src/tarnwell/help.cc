/*
 * Builds the help, try-help and version texts as strings and leaves the printing to the caller.
 * HelpText joins three parts in a fixed order: a usage line, the constant option text and one
 * entry for each row of a table of examples. The caller's program name goes into the usage line
 * and every example command, so the constants do not spell it out.
 */
#include "tarnwell/help.h"

namespace ruxo::tarnwell {

namespace {

// Adjacent literals join into one string, so a line without its own newline would run into the
// next. The text must stay directly ahead of the examples, since its last line is their heading.
constexpr const char* kOptions =
    "Copy a file/device.\n"
    "\n"
    "  bs=BYTES        force ibs=BYTES and obs=BYTES\n"
    "  count=BLOCKS    copy only BLOCKS input blocks\n"
    "  ibs=BYTES       read BYTES bytes at a time\n"
    "  if=FILE         read from FILE instead of stdin\n"
    "  obs=BYTES       write BYTES bytes at a time\n"
    "  of=FILE         write to FILE instead of stdout\n"
    "  seek=BLOCKS     skip BLOCKS obs-sized blocks at start of output\n"
    "  skip=BLOCKS     skip BLOCKS ibs-sized blocks at start of input\n"
    "  iterations=m    operation is iterated m times with random values for the skip\n"
    "                  and seek offsets. Random skip offsets are generated unless\n"
    "                  the input file is /dev/zero. Random seek offsets are\n"
    "                  generated when the output file already exists and is not\n"
    "                  /dev/null. The random values lie in a range calibrated to\n"
    "                  the file sizes and the other parameters given on\n"
    "                  invocaton. The default number of iterations is 1.\n"
    "                  With iterations, or with /dev/zero as the input file,\n"
    "                  the count parameter must also be given.\n"
    "  verbose=level   provide output about the skip/seek offsets used if level > 0\n"
    "                  most useful when offsets are generated randomly; default\n"
    "                  level is 0\n"
    "  conv=CONVERSION valid value for CONVERSION is 'notrunc' (without quotes)\n"
    "  dio=N           N is an integer indicating if an i/o operation is direct.\n"
    "                  Valid values are 1, 2 or 3.  Their meanings are:\n"
    "                    1 - direct read\n"
    "                    2 - direct write\n"
    "                    3 - direct read and direct write\n"
    "      --help      display this help and exit\n"
    "      --version   display version information and exit\n"
    "\n"
    "BLOCKS and BYTES may be followed by the following multiplicative suffixes:\n"
    "b - 512, k - 1024, m - 1,048,576, g - 1,073,741,824.\n"
    "\n"
    "FILE supports the following alternatives to using real files.\n"
    "  of=/dev/null for output to a null device.\n"
    "  if=/dev/zero for input of all zeros.\n"
    "  if=/dev/randlow|randmed|randhigh for input of pseudo-random data with varying "
    "responses to compression.\n"
    "Examples:\n";

// `args` leaves out the program name, which HelpText puts in front; `explanation` brings its own
// indent and final newline.
struct Example {
  const char* args;
  const char* explanation;
};

// Rows print in this order, and the loop in HelpText picks up a new row by itself.
constexpr Example kExamples[] = {
    {"if=/myfs1/myinputfile of=/myfs2/myoutputfile bs=1m",
     "      copies /myfs1/myinputfile to /myfs2/myoutputfile using a 1MB buffer\n"},
    {"if=/myfs1/myinputfile of=/myfs2/myoutputfile",
     "      copies /myfs1/myinputfile to /myfs2/myoutputfile using the default\n"
     "      buffer size of 512 bytes\n"},
    {"if=/myfs1/myinputfile of=/myfs2/myoutputfile conv=notrunc",
     "      copies /myfs1/myinputfile to /myfs2/myoutputfile without truncating\n"
     "      the pre-existing output file\n"},
    {"if=/myfs/myinputfile bs=8k count=2 of=/dev/null iterations=10",
     "      copies /myfs/myinputfile to /dev/null 10 times with different randomly\n"
     "      generated skip offsets, using a block size of 8k and copying 2 blocks\n"
     "      per iteration\n"},
};

}  // namespace

std::string HelpText(const std::string& program_name) {
  // The name is used as passed: Run gives argv[0], so a path typed by the user shows up in full.
  std::string text = "\nUsage: " + program_name +
                     " [if=FILE] [of=FILE] [bs=BYTES] [ibs=BYTES] [obs=BYTES] [dio=N] \n"
                     "               [skip=BLOCKS] [seek=BLOCKS] [count=BLOCKS] "
                     "[conv=CONVERSION]\n\n";
  text += kOptions;
  for (const Example& e : kExamples) {
    // The explanation already ends its line, so the extra newline leaves a blank line before the
    // next example.
    text += "  " + program_name + " " + e.args + "\n" + e.explanation + "\n";
  }
  return text;
}

std::string TryHelpLine(const std::string& program_name) {
  return "Try `" + program_name + " --help' for more information.\n";
}

// Run sends this to standard error, unlike the help text, which goes to standard output.
std::string VersionLine(const std::string& program_name) {
  return program_name + " version 1.2\n";
}

}  // namespace ruxo::tarnwell
