/*
 * Maps each command word to the function that registers its flags and the function that runs it. A
 * flag function binds names and defaults to fields of the one Options object, which the run
 * function later reads through CommandRun. Several commands bind the same field under different
 * defaults, so a default belongs to its command and not to the field. FindCommand looks the word
 * up in the table.
 */
#include "korbel/commands.h"

#include "korbel/command_steps.h"

namespace ruxo::korbel {

namespace {

// Shared by the five report commands. The empty default makes CommandRun::OpenOutput choose
// standard output.
void ReportOutputFlag(FlagSet& f, Options& o) {
  f.StringVar(&o.output, "output", "", "Output file");
}

// These are all the flags the command has, since its table row turns the common ones off. A field
// not bound here keeps the value Options gives it.
void GentestdataFlags(FlagSet& f, Options& o) {
  f.StringVar(&o.output, "output", "blockmap.data", "Output file");
  f.Uint64Var(&o.num_objects, "numObjects", 100, "Num objects when generating test data");
  f.Uint64Var(&o.num_blocks_per_object, "numBlocksPerObject", 1000,
              "Num blocks per object when generating test data");
  f.Uint64Var(&o.block_offset, "blockOffset", 0, "Block offset when generating test data");
  f.Uint64Var(&o.version, "version", 2, "Blockmap version");
  f.BoolVar(&o.mark_as_dedupe, "markAsDedupe", false,
            "Marks the blockmap as deduped which allows for multithreaded indexing");
}

void CreatesparseFlags(FlagSet& f, Options& o) {
  f.StringVar(&o.db_blockmap, "dbBlockmap", "db_blockmap", "DB output file");
  f.StringVar(&o.sparse_blockmap, "sparseBlockmap", "sparse_blockmap", "Sparse output file");
}

void TruncateFlags(FlagSet& f, Options& o) {
  f.StringVar(&o.sparse_blockmap, "sparseBlockmap", "sparse_blockmap", "Sparse output file");
  // Unlike createsparse, this has no default db name. An empty name is refused by
  // CommandRun::OpenExistingIndex, so a step opening its index that way needs the flag.
  f.StringVar(&o.db_blockmap, "dbBlockmap", "", "Blockmap db");
  f.StringVar(&o.spacemap, "spacemap", "", "Spacemap file");
  f.StringVar(&o.output, "output", "", "New blockmap file");
}

// dedupe and mergedata differ only in the default output name.
void CopyFlags(FlagSet& f, Options& o, const char* defaultOutput) {
  f.StringVar(&o.output, "output", defaultOutput, "Output file");
  // Left empty, the name matches no file in RefuseExpirationFileOver, so those checks pass.
  f.StringVar(&o.expiration_file, "expirationFile", "", "Expiration file for merging");
  f.StringVar(&o.db_blockmap, "dbBlockmap", "", "Blockmap db");
  f.StringVar(&o.sparse_blockmap, "sparseBlockmap", "", "Blockmap sparse file");
  f.Uint64Var(&o.version, "version", 2, "Blockmap version");
}

void DedupeFlags(FlagSet& f, Options& o) { CopyFlags(f, o, "dedupedblockmap.bin"); }

void MergedataFlags(FlagSet& f, Options& o) { CopyFlags(f, o, "mergedblockmap.bin"); }

void CondenseFlags(FlagSet& f, Options& o) {
  f.StringVar(&o.output, "output", "newblockmap.bin", "Output file");
  f.StringVar(&o.expiration_file, "expirationFile", "", "Expiration file for merging");
}

void TrimFlags(FlagSet& f, Options& o) {
  f.StringVar(&o.sparse_blockmap, "sparseBlockmap", "sparse_blockmap", "Sparse output file");
  // Binds spacemap_file, a separate field from the spacemap that truncate and cmpobjectmap bind; a
  // step must read the one its own command sets.
  f.StringVar(&o.spacemap_file, "spacemapFile", "spacemap_file", "Spacemap output.");
  f.BoolVar(&o.txt_format, "txtFormat", false, "Indicates the format of the Spacemap data.");
}

void VerifydbFlags(FlagSet& f, Options& o) {
  // The index defaults differ from those of createsparse, which writes "db_blockmap" and
  // "sparse_blockmap"; to check files made under those names, pass both flags.
  f.StringVar(&o.db_blockmap, "dbBlockmap", "blockmap.db", "The db blockmap file");
  f.StringVar(&o.sparse_blockmap, "sparseBlockmap", "", "The sparse blockmap file");
  f.StringVar(&o.bin_blockmap, "binBlockmap", "blockmap.bin", "The binary blockmap file");
  f.StringVar(&o.tmp_index, "tmpIndex", "tmpIndex.db", "Temporary index file");
}

void CmpobjectmapFlags(FlagSet& f, Options& o) {
  f.StringVar(&o.spacemap, "spacemap", "", "The spacemap");
}

// Each row gives the word, whether the common flags apply, the flag function and the run function.
// Words must be lower case and unique: the lookup compares exactly and stops at the first match,
// so a repeated word would hide the later row.
constexpr Command kCommands[] = {
    {"dedupe", true, DedupeFlags, RunDedupe},
    {"mergedata", true, MergedataFlags, RunMergedata},
    {"createsparse", true, CreatesparseFlags, RunCreatesparse},
    {"condense", true, CondenseFlags, RunCondense},
    {"truncate", true, TruncateFlags, RunTruncate},
    {"verifydb", true, VerifydbFlags, RunVerifydb},
    {"stat", true, ReportOutputFlag, RunStat},
    {"gentestdata", false, GentestdataFlags, RunGentestdata},
    {"printdupes", true, ReportOutputFlag, RunPrintdupes},
    {"printbin", true, ReportOutputFlag, RunPrintbin},
    {"printobj", true, ReportOutputFlag, RunPrintobj},
    {"trim", true, TrimFlags, RunTrim},
    {"printspacemap", true, ReportOutputFlag, RunPrintspacemap},
    {"cmpobjectmap", true, CmpobjectmapFlags, RunCmpobjectmap},
};

}  // namespace

// The word must already be lowered, as LowerCommandWord does: "stat" is found, "Stat" is not. The
// pointer refers to the constant table, so it stays valid for the whole run and the caller must
// not free it.
const Command* FindCommand(std::string_view word) {
  for (const Command& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace ruxo::korbel
