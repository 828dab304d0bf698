// The commands on a record index and the checks of a block map: createsparse
// builds an index from block maps, truncate keeps of it the blocks a
// spacemap file marks as in use, verifydb checks a map against an index and
// cmpobjectmap a map against a spacemap file.
#include "korbel/command_steps.h"
#include "ruxo/mapops/block_map_reader.h"
#include "ruxo/mapops/block_map_validation.h"
#include "ruxo/mapops/index_block_map.h"

namespace ruxo::korbel {

namespace {

// A restore reads a record its record file lacks as cut off, so the file
// gets a slot (a hole) for every block of the map's device. A device too
// large for the file system only warns: its index stays usable for the
// records written.
void CoverMapDevice(CommandRun& run, const std::string& map) {
  std::unique_ptr<objectio::ObjectIO> file = run.Open(map);
  Result<blockmap::BlockMapReader> reader = blockmap::NewReader(*file, run.opt().cache_size);
  Error err = reader.err;
  if (!err) err = run.index().CoverDevice(reader.value.blockMap().device_size);
  if (err) {
    RUXO_LOGF(run.log(),
              "Warning: the sparse blockmap was not sized for the device of %s (%s); a restore "
              "reads the records past its end as errors\n",
              map.c_str(), err.c_str());
  }
}

}  // namespace

Error RunCreatesparse(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  if (Error err = run.OpenIndex(false); err) return err;
  for (const std::string& map : run.args()) {
    RUXO_LOGF(run.log(), "Blockmap: %s\n", map.c_str());
    Error err = blockmap::IndexBlockMap(run.index(), *run.Open(map), run.opt().cache_size,
                                        run.opt().num_threads, run.log());
    // A map cut inside a record keeps the records before the cut indexed.
    bool complete = false;
    if (Error fatal = run.PartialObjectRule(err, &complete); fatal) return fatal;
    CoverMapDevice(run, map);
  }
  return {};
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
