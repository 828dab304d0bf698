// dedupe, mergedata and condense: a new block map file and the expiration
// list of the owned objects it no longer needs.
#include <string>
#include <vector>

#include "korbel/command_steps.h"
#include "korbel/expiration_list.h"
#include "korbel/pending_file.h"
#include "ruxo/mapops/block_map_rewrite.h"

namespace ruxo::korbel {

namespace {

// The arguments as a list is shown: "[a b]".
std::string ListText(const std::vector<std::string>& args) {
  std::string text = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    // The blank goes before each item but the first; no arguments give "[]".
    if (i > 0) text += " ";
    text += args[i];
  }
  return text + "]";
}

// Writes the run's expiration list; a failure is told on standard error.
Error WriteExpirationList(CommandRun& run, const std::vector<std::string>& objects) {
  if (Error err = writeExpirationObjects(run.opt().expiration_file, objects); err) {
    return run.FailOnStandardError(err);
  }
  return {};
}

// The new block map is written under a temporary name and replaces the
// output only once complete, so a killed run leaves no partial map there.
PendingFile NewMap(const CommandRun& run) { return PendingFile::Beside(run.opt().output); }

// The end of a rewrite: the partial-object rule, the new map put in place,
// the success line, the list (which names objects only the old map needs).
Error FinishRewrite(CommandRun& run, const Result<blockmap::CopyOutcome>& outcome,
                    PendingFile& map) {
  bool complete = false;
  if (Error err = run.PartialObjectRule(outcome.err, &complete); err) return err;
  if (Error err = map.Commit(PendingFile::Existing::kReplace); err) return err;
  if (complete) {
    RUXO_LOGF(run.log(), "Removed %lld duplicate blocks\n",
              static_cast<long long>(outcome.value.removed_blocks));
  }
  return WriteExpirationList(run, outcome.value.expired);
}

}  // namespace

Error RunDedupe(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  const Options& o = run.opt();
  if (o.db_blockmap.empty()) return Error::New("Must specify dbBlockmap");
  if (run.args().size() != 1) {
    return Error::New("Must specify one blockmap file, got: " + ListText(run.args()));
  }
  if (Error err = run.RefuseOutputOverMaps(); err) return err;
  if (Error err = run.RefuseOutputOverIndex(); err) return err;
  if (Error err = run.RefuseExpirationFileOver(true, true); err) return err;
  RUXO_LOGF(run.log(), "Deduping with sparse blockmap db\n");
  if (Error err = run.OpenExistingIndex(false); err) return err;
  const std::string& map = run.args()[0];
  RUXO_LOGF(run.log(), "Blockmap: %s\n", map.c_str());
  PendingFile output = NewMap(run);
  return FinishRewrite(
      run,
      blockmap::DedupeBlockmap(*run.Open(map), output.path(), run.index(), o.cache_size,
                               static_cast<uint8_t>(o.version), o.num_threads, run.log()),
      output);
}

Error RunMergedata(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  if (run.args().size() != 2) {
    return Error::New("Must specify two blockmap files, got: " + ListText(run.args()));
  }
  if (Error err = run.RefuseOutputOverMaps(); err) return err;
  if (Error err = run.RefuseOutputOverIndex(); err) return err;
  if (Error err = run.RefuseExpirationFileOver(true, true); err) return err;
  RUXO_LOGF(run.log(), "Merging data with sparse blockmap db\n");
  if (Error err = run.OpenExistingIndex(false); err) return err;
  const std::string& older = run.args()[0];
  const std::string& newer = run.args()[1];
  RUXO_LOGF(run.log(), "Blockmaps: %s and %s\n", older.c_str(), newer.c_str());
  const Options& o = run.opt();
  PendingFile output = NewMap(run);
  return FinishRewrite(
      run,
      blockmap::MergeBlockmaps(*run.Open(older), *run.Open(newer), output.path(), run.index(),
                               o.cache_size, static_cast<uint8_t>(o.version), o.num_threads,
                               run.log()),
      output);
}

Error RunCondense(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  const Options& o = run.opt();
  const std::vector<std::string>& args = run.args();
  std::vector<std::string> expired;
  bool complete = false;
  if (args.size() == 1) {
    if (Error err = run.RefuseExpirationFileOver(false, false); err) return err;
    RUXO_LOGF(run.log(), "Trying to condense %s", args[0].c_str());
    auto listed = blockmap::CondenseBlockmap(*run.Open(args[0]), o.cache_size);
    if (Error err = run.PartialObjectRule(listed.err, &complete); err) return err;
    expired = std::move(listed.value);
  } else if (args.size() == 2) {
    if (Error err = run.RefuseOutputOverMaps(); err) return err;
    if (Error err = run.RefuseExpirationFileOver(true, false); err) return err;
    RUXO_LOGF(run.log(), "Blockmaps %s and %s", args[0].c_str(), args[1].c_str());
    PendingFile output = NewMap(run);
    auto outcome =
        blockmap::CondenseBlockmaps(*run.Open(args[0]), *run.Open(args[1]), output.path(),
                                    o.cache_size, o.num_threads, run.log());
    if (Error err = run.PartialObjectRule(outcome.err, &complete); err) return err;
    if (Error err = output.Commit(PendingFile::Existing::kReplace); err) return err;
    expired = std::move(outcome.value.expired);
  } else {
    return Error::New("Must specify either one or two blockmap files");
  }
  return WriteExpirationList(run, expired);
}

}  // namespace ruxo::korbel
