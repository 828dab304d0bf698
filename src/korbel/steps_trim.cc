// trim: the record file loses the blocks a metaslab dump does not show as
// allocated. The trim driver applies its own record geometry defaults; the
// common flags do not reach it.
#include "korbel/command_steps.h"
#include "korbel/trim_blockmap.h"

namespace ruxo::korbel {

Error RunTrim(CommandRun& run) {
  blockmap::TrimSettings settings;
  const Options& o = run.opt();
  Error err =
      TrimBlockmap(o.spacemap_file, o.txt_format, o.sparse_blockmap, "", settings, run.log());
  if (err) return Error::New("TrimBlockmap error: " + err.message() + "\n");
  return {};
}

}  // namespace ruxo::korbel
