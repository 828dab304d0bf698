/*
 * Holds the resources that a command's steps share: the object-store factory, the record index and
 * the report output. MakeFactory must succeed before Open is called, and an index must be opened
 * before index() is used. The Refuse checks compare file names with the files on disk and have to
 * run before OpenOutput, which truncates its file. CloseIndex reports a failed close, whereas
 * Finish drops such errors.
 */
#include "korbel/command_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "korbel/get_factory.h"
#include "ruxo/blockmap/errors.h"

namespace ruxo::korbel {

Error CommandRun::MakeFactory() {
  auto factory = GetFactory(opt_.cloud_endpoint, opt_.cloud_key, opt_.cloud_secure,
                            opt_.cloud_bucket, opt_.cloud_timeout, opt_.cloud_provider);
  if (!factory.ok()) return factory.err;
  factory_ = std::move(factory.value);
  return {};
}

std::unique_ptr<objectio::ObjectIO> CommandRun::Open(const std::string& address) const {
  return factory_->New(address);
}

Error CommandRun::OpenIndex(bool readOnly) {
  return OpenIndexAt(opt_.db_blockmap, opt_.sparse_blockmap, readOnly);
}

Error CommandRun::OpenIndexAt(const std::string& db, const std::string& records, bool readOnly) {
  // The record index takes 32-bit geometry; the low bits of the flags count.
  auto index = blockmap::OpenRecordIndex(
      db, records, readOnly, static_cast<uint32_t>(opt_.block_size),
      static_cast<uint32_t>(opt_.num_blocks_in_record), static_cast<int>(opt_.num_records_to_cache),
      static_cast<int>(opt_.num_records_to_flush));
  // On failure index_ keeps what it held before; it is replaced only by an index that opened.
  if (!index.ok()) return index.err;
  index_ = std::move(index.value);
  return {};
}

namespace {

Error RequireIndexFile(const std::string& path, const char* kind) {
  struct stat st {};
  // An empty path fails here too, so an unset flag is refused and shown as "" in the message. stat
  // follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Format("%s %s cannot be used: %s; build the index with createsparse first",
                         kind, path.empty() ? "\"\"" : path.c_str(), std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Error::Format("%s %s is not a regular file", kind, path.c_str());
  }
  return {};
}

}  // namespace

Error CommandRun::OpenExistingIndex(bool readOnly) {
  if (Error err = RequireIndexFile(opt_.db_blockmap, "Blockmap db")) return err;
  if (Error err = RequireIndexFile(opt_.sparse_blockmap, "Sparse blockmap")) return err;
  return OpenIndex(readOnly);
}

Error CommandRun::OpenOutput() {
  // output_ stays invalid in this case, which is what makes outputFd() fall back to standard
  // output.
  if (opt_.output.empty()) return {};
  auto file = OpenFile(opt_.output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.err;
  output_ = std::move(file.value);
  return {};
}

namespace {

// Two existing files are the same when device and inode are; a file not
// made yet is the other when both names resolve to one path.
bool SameFile(const std::string& a, const std::string& b) {
  // An empty name stands for no file, so an unset flag never collides with anything, not even with
  // another unset one.
  if (a.empty() || b.empty()) return false;
  struct stat sa, sb;
  // When both files exist this answer is final, and it also catches hard links and symbolic links.
  // If either stat fails, the resolved paths are compared instead: "out.bin" and "./out.bin",
  // neither made yet, give the same path.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code err;
  auto resolved = [&err](const std::string& name) {
    std::filesystem::path p = std::filesystem::absolute(name, err);
    return err ? p : std::filesystem::weakly_canonical(p, err);
  };
  const std::filesystem::path ra = resolved(a);
  // Has to be tested before the second name is resolved, because that call reuses err and would
  // clear this failure. A name that cannot be resolved counts as a different file.
  if (err) return false;
  const std::filesystem::path rb = resolved(b);
  return !err && ra == rb;
}

Error RefuseWritingOver(const std::string& written, const char* writtenKind,
                        const std::string& other, const char* otherKind) {
  if (!SameFile(written, other)) return {};
  return Error::Format("%s %s is the same file as %s %s", writtenKind, written.c_str(),
                       otherKind, other.c_str());
}

}  // namespace

Error CommandRun::RefuseOutputOver(const std::string& input, const char* inputKind) const {
  return RefuseWritingOver(opt_.output, "Output file", input, inputKind);
}

Error CommandRun::RefuseOutputOverMaps() const {
  // Through an object store the arguments are object names, not these files.
  if (!opt_.cloud_endpoint.empty()) return {};
  for (const std::string& map : args_) {
    if (Error err = RefuseOutputOver(map, "blockmap")) return err;
  }
  return {};
}

Error CommandRun::RefuseOutputOverIndex() const {
  if (Error err = RefuseOutputOver(opt_.sparse_blockmap, "sparse blockmap")) return err;
  return RefuseOutputOver(opt_.db_blockmap, "blockmap db");
}

Error CommandRun::RefuseExpirationFileOver(bool writesOutput, bool withIndex) const {
  const std::string& list = opt_.expiration_file;
  // opt_.output is compared only for a command that writes it; the flag may hold a name the
  // command does not use.
  if (writesOutput) {
    if (Error err = RefuseWritingOver(list, "Expiration file", opt_.output, "output file")) {
      return err;
    }
  }
  if (withIndex) {
    for (const auto& [file, kind] : {std::pair{&opt_.sparse_blockmap, "sparse blockmap"},
                                     std::pair{&opt_.db_blockmap, "blockmap db"}}) {
      if (Error err = RefuseWritingOver(list, "Expiration file", *file, kind)) return err;
    }
  }
  if (!opt_.cloud_endpoint.empty()) return {};
  for (const std::string& map : args_) {
    if (Error err = RefuseWritingOver(list, "Expiration file", map, "blockmap")) return err;
  }
  return {};
}

// A partial object yields success with *complete false, so a caller that needs the whole input
// must look at both results.
Error CommandRun::PartialObjectRule(const Error& err, bool* complete) {
  *complete = err.ok();
  if (err.ok()) return {};
  if (!err.Is(blockmap::PARTIAL_OBJECT_ERR)) return err;
  RUXO_LOGF(log_, "Warning: %s\n", err.c_str());
  return {};
}

Error CommandRun::FailOnStandardError(const Error& err) {
  RUXO_PLOG("%s", err.c_str());
  // Lets the caller see through failureTold() that the message was already shown, although the
  // error is still returned.
  failure_told_ = true;
  return err;
}

Error CommandRun::CloseIndex() {
  if (!index_) return {};
  Error err = index_->Close();
  // The index is dropped even when its close failed, so Finish does not close it a second time. A
  // further CloseIndex call finds none and returns success.
  index_.reset();
  return err;
}

// Standard output is never stored in output_, so it is not closed here.
void CommandRun::Finish() {
  if (index_) (void)index_->Close();
  (void)output_.Close();
}

}  // namespace ruxo::korbel
