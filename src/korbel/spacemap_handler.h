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
#include "korbel/metaslab_starts.h"
#include "korbel/spacemap_parser.h"
#include "ruxo/mapops/trim_settings.h"

namespace ruxo::korbel {

// Blocks the dump marked, summed over the metaslabs prepared; a block marked
// twice counts twice.
struct SpacemapStats {
  int64_t num_metaslabs = 0;  // as the dump states it
  uint64_t num_freed_blocks = 0;
  uint64_t num_allocated_blocks = 0;

  // Indented by two blanks a level, keys in field order.
  std::string ToJson() const;
};

// One prepared metaslab.
struct MetaslabInfo {
  int64_t index = -1;
  uint64_t start_block = 0;
  uint64_t end_block = 0;  // first block after the window
  std::string bitmap_file;
  // Last block the trim may touch: the window's last, or the block before
  // the first of the nearest metaslab above this one when that begins
  // inside the window, whose blocks only its own ranges can tell free.
  // Below start_block when nothing of the window is this metaslab's alone.
  uint64_t last_trim_block = 0;

  std::string String() const;
};

class SpacemapHandler {
 public:
  // settings must hold "blockSize" and "numMaxMetaslabBlocks"; an empty
  // tmpDir means the system's temporary directory. Reads the whole dump
  // once for where its metaslabs start (a dump that is no regular file, a
  // pipe, is copied into an unnamed file in tmpDir for that), and refuses
  // a metaslab whose window wraps past the end of the block numbers and two
  // metaslabs at one offset, before anything is trimmed.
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
      : spacemap_file_(std::move(spacemapFile)), tmp_dir_(std::move(tmpDir)), logger_(logger) {}

  // A parser reading the dump from its current position.
  Result<std::unique_ptr<SpacemapParser>> NewDumpParser(bool textFormat) const;
  // The first reading: where every metaslab starts, then back to the start
  // of the dump. What it cannot read it leaves to the metaslab walk, which
  // stops there too.
  Error FindMetaslabStarts(bool textFormat);
  // Fills a new bitmap file for metaslab m; removes it on failure.
  Result<MetaslabInfo> PrepareBitmap(const Metaslab& m);

  std::string spacemap_file_;
  UniqueFd sm_file_handle_;
  std::string tmp_dir_;
  LineLogger& logger_;
  std::unique_ptr<SpacemapParser> parser_;
  uint64_t num_max_metaslab_blocks_ = 0;
  uint64_t bsize_ = 0;
  int64_t bitmap_file_size_ = 0;
  std::optional<MetaslabStarts> starts_;
  SpacemapStats stats_;
};

inline Result<std::unique_ptr<SpacemapHandler>> NewSpacemapHandler(
    const std::string& spacemapFile, bool textFormat, const std::string& tmpDir,
    const blockmap::TrimSettings& settings, LineLogger& logger) {
  return SpacemapHandler::New(spacemapFile, textFormat, tmpDir, settings, logger);
}

}  // namespace ruxo::korbel
