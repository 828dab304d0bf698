// What one korbel command works with: its flag values, its positional
// arguments, the run log, and the factory, record index and report output
// that its steps open. A step that fails returns the error whose text the
// run log's fatal line shows.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "korbel/options.h"
#include "objectio/object_io.h"
#include "ruxo/blockmap/record_index.h"

namespace ruxo::korbel {

// Where the spacemap readers place the special ranges near the device's end.
inline constexpr uint64_t kSpacemapDeviceSize = uint64_t{1} << 52;

class CommandRun {
 public:
  CommandRun(const Options& opt, std::vector<std::string> args, LineLogger& log)
      : opt_(opt), args_(std::move(args)), log_(log) {}
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  const Options& opt() const { return opt_; }
  const std::vector<std::string>& args() const { return args_; }
  LineLogger& log() { return log_; }

  // Makes the object-store factory from the cloud flags (see GetFactory).
  Error MakeFactory();
  // A handle on a block map through the factory made before.
  std::unique_ptr<objectio::ObjectIO> Open(const std::string& address) const;

  // Opens the record index of dbBlockmap and sparseBlockmap; files that are
  // missing are made, empty.
  Error OpenIndex(bool readOnly);
  // The same on the index store `db` and record file `records`.
  Error OpenIndexAt(const std::string& db, const std::string& records, bool readOnly);
  // Closes the record index now, writing its cached records, and reports
  // the failure: for an index that is put in place only once complete.
  Error CloseIndex();
  // The same for commands that read the index: a missing file is refused
  // (naming it) before anything is made, since an empty index would count
  // every block as gone (every owned object expired, every record dropped).
  Error OpenExistingIndex(bool readOnly);
  blockmap::RecordIndex& index() { return *index_; }

  // Creates or truncates `output` (mode 0666), or takes standard output when
  // it is empty.
  Error OpenOutput();
  // Refuses an `output` that is `input` itself (same device and inode, also
  // through another name): creating the output would empty the input before
  // it is read. `inputKind` names the input in the message.
  Error RefuseOutputOver(const std::string& input, const char* inputKind) const;
  // The same for every block map argument, when they are local files.
  Error RefuseOutputOverMaps() const;
  // The same for the record index's two files.
  Error RefuseOutputOverIndex() const;
  // Refuses an expiration list file that is the output (when the command
  // writes one), one of the record index's files (`withIndex`) or a local
  // block map argument: the list, written last, would replace it. A name not
  // made yet counts as the same file when it resolves to the same path.
  Error RefuseExpirationFileOver(bool writesOutput, bool withIndex) const;
  int outputFd() const { return output_.valid() ? output_.get() : STDOUT_FILENO; }

  // The outcome of an operation that may have stopped at a block map file
  // ending inside an object record: that case is logged as a warning and the
  // command carries on; any other failure is returned. *complete tells
  // whether the operation read everything.
  Error PartialObjectRule(const Error& err, bool* complete);

  // Tells `err` on standard error (the process log) instead of the run log,
  // and returns it.
  Error FailOnStandardError(const Error& err);
  bool failureTold() const { return failure_told_; }

  // The end of a successful run: closes the record index (writing its
  // cached records) and the output; their errors are not reported.
  void Finish();

 private:
  const Options& opt_;
  std::vector<std::string> args_;
  LineLogger& log_;
  std::unique_ptr<objectio::ObjectIOFactory> factory_;
  std::unique_ptr<blockmap::RecordIndex> index_;
  UniqueFd output_;
  bool failure_told_ = false;
};

}  // namespace ruxo::korbel
