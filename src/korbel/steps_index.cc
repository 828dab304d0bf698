// The commands on a record index and the checks of a block map: createsparse
// builds an index from block maps, truncate keeps of it the blocks a
// spacemap file marks as in use, verifydb checks a map against an index and
// cmpobjectmap a map against a spacemap file.
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "korbel/command_steps.h"
#include "korbel/pending_file.h"
#include "ruxo/mapops/block_map_validation.h"
#include "ruxo/mapops/index_block_map.h"

namespace ruxo::korbel {

namespace {

// A restore reads a record its record file lacks as cut off, so the file
// gets a slot (a hole) for every block of the map's device. A device too
// large for the file system only warns: its index stays usable for the
// records written.
void CoverMapDevice(CommandRun& run, const std::string& map, uint64_t deviceSize) {
  if (Error err = run.index().CoverDevice(deviceSize); err) {
    RUXO_LOGF(run.log(),
              "Warning: the sparse blockmap was not sized for the device of %s (%s); a restore "
              "reads the records past its end as errors\n",
              map.c_str(), err.c_str());
  }
}

bool Absent(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Error RunCreatesparse(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  const Options& o = run.opt();
  // A new index is built under temporary names and put in place once
  // complete, so a killed run leaves no partial index to be taken for a
  // whole one; an existing index is added to in place.
  std::optional<PendingFile> db;
  std::optional<PendingFile> records;
  if (Absent(o.db_blockmap) && Absent(o.sparse_blockmap)) {
    db.emplace(PendingFile::Beside(o.db_blockmap));
    records.emplace(PendingFile::Beside(o.sparse_blockmap));
  }
  if (Error err = db ? run.OpenIndexAt(db->path(), records->path(), false) : run.OpenIndex(false);
      err) {
    return err;
  }
  for (const std::string& map : run.args()) {
    RUXO_LOGF(run.log(), "Blockmap: %s\n", map.c_str());
    uint64_t deviceSize = 0;
    Error err = blockmap::IndexBlockMap(run.index(), *run.Open(map), o.cache_size, o.num_threads,
                                        run.log(), &deviceSize);
    // A map cut inside a record keeps the records before the cut indexed.
    bool complete = false;
    if (Error fatal = run.PartialObjectRule(err, &complete); fatal) return fatal;
    CoverMapDevice(run, map, deviceSize);
  }
  if (!db) return {};
  if (Error err = run.CloseIndex(); err) return err;
  // The record file first: a store in place without its records would
  // have every block read as absent, records without their store fail.
  if (Error err = records->Commit(PendingFile::Existing::kRefuse); err) return err;
  return db->Commit(PendingFile::Existing::kRefuse);
}

Error RunTruncate(CommandRun& run) {
  if (Error err = run.RefuseOutputOverIndex(); err) return err;
  if (Error err = run.OpenExistingIndex(true); err) return err;
  const Options& o = run.opt();
  auto kept = run.index().Truncate(o.spacemap, o.output, kSpacemapDeviceSize, o.cache_size);
  if (!kept.ok()) return kept.err;
  if (kept.value == 0) {
    RUXO_LOGF(run.log(), "Warning: Spacemap is empty. Resulting blockmap is also empty.\n");
  } else {
    RUXO_LOGF(run.log(), "Truncated the blockmap down to %lld blocks\n",
              static_cast<long long>(kept.value));
  }
  return {};
}

Error RunVerifydb(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  RUXO_LOGF(run.log(), "Verifying data with sparse blockmap db\n");
  if (Error err = run.OpenIndex(false); err) return err;
  const Options& o = run.opt();
  RUXO_LOGF(run.log(), "Blockmap: %s, db: %s\n", o.bin_blockmap.c_str(), o.db_blockmap.c_str());
  Error err =
      blockmap::ValidateBlockmap(run.index(), *run.Open(o.bin_blockmap), o.cache_size, run.log());
  if (err) return err.Wrap("Blockmap validation failed: ");
  return {};
}

Error RunCmpobjectmap(CommandRun& run) {
  if (run.args().empty()) return Error::New("Must specify a blockmap file");
  const Options& o = run.opt();
  const std::string& map = run.args()[0];
  RUXO_LOGF(run.log(), "Objectmap: %s, spacemap: %s\n", map.c_str(), o.spacemap.c_str());
  Error err = blockmap::ValidateObjectmap(map, o.spacemap, kSpacemapDeviceSize, o.cache_size,
                                          run.log());
  if (err) return err.Wrap("Compare objectmap error: ");
  return {};
}

}  // namespace ruxo::korbel
