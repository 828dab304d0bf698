// One metaslab dump during a trim: owns the dump file and its parser, and
// prepares each metaslab's bitmap in a sparse temporary file
// ("spacemap_bitmap_*") that record trimming then reads by its path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "korbel/spacemap_parser.h"
#include "ruxo/blockmap/trim_settings.h"

namespace ruxo::korbel {

// Blocks the dump marked, summed over the metaslabs prepared; a block marked
// twice counts twice.
struct SpacemapStats {
  int64_t NumMetaslabs = 0;  // as the dump states it
  uint64_t NumFreedBlocks = 0;
  uint64_t NumAllocatedBlocks = 0;

  // Indented by two blanks a level, keys in field order.
  std::string ToJson() const;
};

// One prepared metaslab.
struct MetaslabInfo {
  int64_t index = -1;
  uint64_t startBlock = 0;
  uint64_t endBlock = 0;  // first block after the window
  std::string bitmapFile;
  // Last block the trim may touch: the window's last, or the block before
  // the next metaslab's first when that begins inside the window, whose
  // blocks only its own ranges can tell free.
  uint64_t lastTrimBlock = 0;

  std::string String() const;
};

class SpacemapHandler {
 public:
  // settings must hold "blockSize" and "numMaxMetaslabBlocks"; an empty
  // tmpDir means the system's temporary directory.
  static Result<std::unique_ptr<SpacemapHandler>> New(const std::string& spacemapFile,
                                                      bool textFormat, const std::string& tmpDir,
                                                      const blockmap::TrimSettings& settings,
                                                      LineLogger& logger);
  ~SpacemapHandler() { Close(); }

  // Builds the next metaslab's bitmap file; ERR_NO_MORE_METASLABS at the end.
  // The caller removes the file.
  Result<MetaslabInfo> GetNextMetaslab();
  Error LogStats();
  void Close();

  const SpacemapStats& stats() const { return stats_; }

 private:
  SpacemapHandler(std::string spacemapFile, std::string tmpDir, LineLogger& logger)
      : spacemapFile_(std::move(spacemapFile)), tmpDir_(std::move(tmpDir)), logger_(logger) {}

  // Refuses a dump whose metaslab offsets do not ascend, before anything is
  // trimmed: each metaslab's trim ends before the next one's first block, so
  // a metaslab listed later but lying lower would lose its blocks to an
  // earlier metaslab's bitmap. What the walk cannot read it leaves to the
  // metaslab walk itself, which stops there. A dump that is no regular file
  // (a pipe) is read once, so only neighbours are compared then.
  Error CheckMetaslabOrder() const;
  // Fills a new bitmap file for metaslab m; removes it on failure.
  Result<MetaslabInfo> PrepareBitmap(const Metaslab& m);

  std::string spacemapFile_;
  bool textFormat_ = false;
  bool orderChecked_ = false;
  UniqueFd smFileHandle_;
  std::string tmpDir_;
  LineLogger& logger_;
  std::unique_ptr<SpacemapParser> parser_;
  uint64_t numMaxMetaslabBlocks_ = 0;
  uint64_t bsize_ = 0;
  int64_t bitmapFileSize_ = 0;
  SpacemapStats stats_;
};

inline Result<std::unique_ptr<SpacemapHandler>> NewSpacemapHandler(
    const std::string& spacemapFile, bool textFormat, const std::string& tmpDir,
    const blockmap::TrimSettings& settings, LineLogger& logger) {
  return SpacemapHandler::New(spacemapFile, textFormat, tmpDir, settings, logger);
}

}  // namespace ruxo::korbel
