// The commands on a record index: createsparse builds one from block maps.
#include "korbel/command_steps.h"
#include "ruxo/blockmap/index_block_map.h"

namespace ruxo::korbel {

Error RunCreatesparse(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  if (Error err = run.OpenIndex(false); err) return err;
  for (const std::string& map : run.args()) {
    RUXO_LOGF(run.log(), "Blockmap: %s\n", map.c_str());
    Error err = blockmap::IndexBlockMap(run.index(), *run.Open(map), run.opt().cacheSize,
                                        run.opt().numThreads, run.log());
    // A map cut inside a record keeps the records before the cut indexed.
    bool complete = false;
    if (Error fatal = run.PartialObjectRule(err, &complete); fatal) return fatal;
  }
  return {};
}

}  // namespace ruxo::korbel
