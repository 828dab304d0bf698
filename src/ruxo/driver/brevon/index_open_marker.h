// A file beside a record index's store while an offload device has the
// index open. Record changes reach the record file only at the index's
// close, so an index whose device stopped without closing it lacks blocks
// that the device's binary block map file holds; the marker left behind
// lets the next device that opens the index refuse it rather than answer
// zeros for those blocks. The stored formats stay as they are: the marker
// is a small text file of its own, removed at a clean close.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/logger.h"

namespace ruxo::brevon {

// What the next opener needs to name the recovery.
struct IndexOpener {
  std::string blockmap_file;  // the binary block map file the device wrote
  uint32_t blocksize_bytes = 0;
  uint32_t blocks_in_record = 0;  // the device's objectsize_num_blocks
  std::string object_staging_dir;  // where its objects wait for their upload
};

class IndexOpenMarker {
 public:
  // The marker of the index store at `db_path`.
  static std::string PathFor(const std::string& db_path);

  IndexOpenMarker() = default;
  IndexOpenMarker(IndexOpenMarker&&) noexcept = default;
  IndexOpenMarker& operator=(IndexOpenMarker&&) noexcept = default;

  // Fails, naming the problem and the recovery, when the marker of the
  // index (store `db_path`, record file `record_file`) is present. Called
  // while the store's lock is held, so a present marker was left by an
  // opener that is gone. The recovery names the staged object files that
  // the opener's block map file holds and that must be uploaded; the
  // message names the first few, `logger` (when given) every one.
  static Error RefuseLeftOpen(const std::string& db_path, const std::string& record_file,
                              LineLogger* logger = nullptr);
  // RefuseLeftOpen, then creates the marker, durably, naming `opener`.
  static Result<IndexOpenMarker> Claim(const std::string& db_path, const std::string& record_file,
                                       const IndexOpener& opener, LineLogger* logger = nullptr);

  // How many staged object files the refusal's message names.
  static constexpr size_t kStagedObjectsNamed = 10;

  // Removes the marker, durably; call once the index closed cleanly. A
  // marker that is not held is left alone.
  Error Release();
  bool held() const { return !path_.empty(); }

 private:
  explicit IndexOpenMarker(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace ruxo::brevon
