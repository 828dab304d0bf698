/*
 * Prints a usage line with the program's name, followed by a fixed table of command descriptions
 * in the order they are listed.
 */
#include "korbel/usage.h"

#include "common/logger.h"

namespace ruxo::korbel {

namespace {

// Each entry ends with its own newline, because the loop in PrintUsage adds none. The table is
// used only for printing.
constexpr const char* kCommandLines[] = {
    "The most commonly used commands are:\n",
    " dedupe        Dedupe a binary blockmap\n",
    " mergedata     Merge binary blockmap files, resulting in a complete blockmap\n",
    " createsparse  Create a sparse file indexing a blockmap binary file\n",
    " condense      Condense a blockmap, transfering ownership to another blockmap if provided\n",
    " truncate      Truncate a blockmap to the blocks in a spacemap\n",
    " verifydb      Verify that a db file matches a db generated from the binary blockmap\n",
    " stat          Shows stats for a binary blockmap\n",
    " gentestdata   Generate a test binary blockmap data file\n",
    " printdupes    Print the duplicate blocks in the binary blockmap file\n",
    " printbin \t   Print the objects in the binary blockmap file in the order they were written\n",
    " printobj \t   Print the objects in the binary blockmap file(s) in alphabetic order\n",
    " trim          Remove freed blocks from sparse blockmap file.\n",
    " printspacemap Print the spacemap\n",
    " cmpobjectmap  Compares an objectmap to a spacemap\n",
};

}  // namespace

void PrintUsage(const std::string& program) {
  RUXO_PLOG("usage: %s <command> [<args>]\n", program.c_str());
  // The entry is an argument of "%s" and not the format itself, so a percent sign in a description
  // would print unchanged.
  for (const char* line : kCommandLines) RUXO_PLOG("%s", line);
}

}  // namespace ruxo::korbel
