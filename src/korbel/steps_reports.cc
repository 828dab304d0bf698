// stat and the prints of block map and spacemap files: the report goes to
// `output` or standard output; a block map file that ends inside a record
// fails them.
#include <memory>
#include <vector>

#include "korbel/command_steps.h"
#include "ruxo/mapops/block_map_reports.h"
#include "ruxo/mapops/print_spacemap.h"

namespace ruxo::korbel {

namespace {

// The prints read their first argument and ignore the rest.
Error NeedFirstArgument(const CommandRun& run, const char* what = "blockmap") {
  // Stops the callers before they index args()[0], which an empty argument list does not have.
  if (run.args().empty()) return Error::Format("Must specify a %s file", what);
  return {};
}

}  // namespace

// Exactly one map is accepted, and the count is checked before OpenOutput, so a call with a wrong
// count ends without the output being opened. The prints below open the output first.
Error RunStat(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  if (run.args().size() != 1) return Error::New("Must specify one blockmap");
  if (Error err = run.OpenOutput(); err) return err;
  const std::string& map = run.args()[0];
  RUXO_LOGF(run.log(), "Blockmap: %s\n", map.c_str());
  // The object returned by Open is a temporary that lives until this full expression ends, so it
  // outlasts the whole Stat call.
  return blockmap::Stat(run.outputFd(), *run.Open(map), run.opt().cache_size, run.log());
}

Error RunPrintbin(CommandRun& run) {
  if (Error err = run.OpenOutput(); err) return err;
  if (Error err = run.MakeFactory(); err) return err;
  if (Error err = NeedFirstArgument(run); err) return err;
  return blockmap::PrintBlockmap(run.outputFd(), *run.Open(run.args()[0]), run.opt().cache_size);
}

// Takes all arguments rather than the first alone, and has no argument check: without arguments
// PrintObjects gets an empty list.
Error RunPrintobj(CommandRun& run) {
  if (Error err = run.OpenOutput(); err) return err;
  if (Error err = run.MakeFactory(); err) return err;
  // maps owns the opened objects and views borrows them in argument order. Growth of maps moves
  // the owning pointers but not the objects, so earlier views stay valid; maps has to outlive the
  // PrintObjects call.
  std::vector<std::unique_ptr<objectio::ObjectIO>> maps;
  std::vector<objectio::ObjectIO*> views;
  for (const std::string& map : run.args()) {
    maps.push_back(run.Open(map));
    views.push_back(maps.back().get());
  }
  return blockmap::PrintObjects(run.outputFd(), views, run.opt().cache_size);
}

Error RunPrintdupes(CommandRun& run) {
  if (Error err = run.OpenOutput(); err) return err;
  if (Error err = run.MakeFactory(); err) return err;
  if (Error err = NeedFirstArgument(run); err) return err;
  return blockmap::PrintDupes(run.outputFd(), *run.Open(run.args()[0]), run.opt().cache_size);
}

// Needs no MakeFactory, since the spacemap is passed on as a path and not opened through run.Open.
Error RunPrintspacemap(CommandRun& run) {
  if (Error err = run.OpenOutput(); err) return err;
  if (Error err = NeedFirstArgument(run, "spacemap"); err) return err;
  const Options& o = run.opt();
  return blockmap::PrintSpacemap(run.outputFd(), run.args()[0],
                                 static_cast<uint32_t>(o.block_size), kSpacemapDeviceSize,
                                 o.cache_size);
}

}  // namespace ruxo::korbel
