#include "korbel/command_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "korbel/get_factory.h"
#include "ruxo/blockmap/errors.h"

namespace ruxo::korbel {

Error CommandRun::MakeFactory() {
  auto factory = GetFactory(opt_.cloudEndpoint, opt_.cloudKey, opt_.cloudSecure,
                            opt_.cloudBucket, opt_.cloudTimeout, opt_.cloudProvider);
  if (!factory.ok()) return factory.err;
  factory_ = std::move(factory.value);
  return {};
}

std::unique_ptr<objectio::ObjectIO> CommandRun::Open(const std::string& address) const {
  return factory_->New(address);
}

Error CommandRun::OpenIndex(bool readOnly) {
  // The record index takes 32-bit geometry; the low bits of the flags count.
  auto index = blockmap::OpenRecordIndex(
      opt_.dbBlockmap, opt_.sparseBlockmap, readOnly, static_cast<uint32_t>(opt_.blockSize),
      static_cast<uint32_t>(opt_.numBlocksInRecord), static_cast<int>(opt_.numRecordsToCache),
      static_cast<int>(opt_.numRecordsToFlush));
  if (!index.ok()) return index.err;
  index_ = std::move(index.value);
  return {};
}

Error CommandRun::OpenOutput() {
  if (opt_.output.empty()) return {};
  auto file = OpenFile(opt_.output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.err;
  output_ = std::move(file.value);
  return {};
}

Error CommandRun::RefuseOutputOver(const std::string& input, const char* inputKind) const {
  struct stat out, in;
  if (::stat(opt_.output.c_str(), &out) != 0 || ::stat(input.c_str(), &in) != 0) return {};
  if (out.st_dev != in.st_dev || out.st_ino != in.st_ino) return {};
  return Error::Format("Output file %s is the same file as %s %s", opt_.output.c_str(),
                       inputKind, input.c_str());
}

Error CommandRun::RefuseOutputOverMaps() const {
  // Through an object store the arguments are object names, not these files.
  if (!opt_.cloudEndpoint.empty()) return {};
  for (const std::string& map : args_) {
    if (Error err = RefuseOutputOver(map, "blockmap")) return err;
  }
  return {};
}

Error CommandRun::RefuseOutputOverIndex() const {
  if (Error err = RefuseOutputOver(opt_.sparseBlockmap, "sparse blockmap")) return err;
  return RefuseOutputOver(opt_.dbBlockmap, "blockmap db");
}

Error CommandRun::PartialObjectRule(const Error& err, bool* complete) {
  *complete = err.ok();
  if (err.ok()) return {};
  if (!err.Is(blockmap::PARTIAL_OBJECT_ERR)) return err;
  RUXO_LOGF(log_, "Warning: %s\n", err.c_str());
  return {};
}

Error CommandRun::FailOnStandardError(const Error& err) {
  RUXO_PLOG("%s", err.c_str());
  failureTold_ = true;
  return err;
}

void CommandRun::Finish() {
  if (index_) (void)index_->Close();
  (void)output_.Close();
}

}  // namespace ruxo::korbel
