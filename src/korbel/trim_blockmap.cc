/*
 * Trims a record file metaslab by metaslab. TrimBlockmap first completes the settings, which both
 * the spacemap handler and TrimMetaslab then use. The handler yields each metaslab with a bitmap
 * file and a block range; the range is trimmed and the bitmap file removed before the next
 * metaslab is requested. The first error ends the loop, but the statistics and Close still follow.
 */
#include "korbel/trim_blockmap.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdint>

#include "korbel/spacemap_handler.h"
#include "ruxo/blockrecord/record_codec.h"
#include "ruxo/mapops/record_trim.h"

namespace ruxo::korbel {

namespace {
constexpr int64_t kDefaultBlockSize = 4096;
constexpr int64_t kMetaslabWindowBytes = int64_t{1} << 45;
constexpr int64_t kDefaultBlocksInRecord = 4096;
}  // namespace

Error FillTrimDefaults(blockmap::TrimSettings& settings) {
  using namespace blockmap;  // NOLINT: the setting keys
  // try_emplace leaves a value set by the caller alone, so the defaults below follow that value.
  // With block size 8192 the window becomes 2^45 / 2^13 = 2^32 blocks, with the default 4096 it is
  // 2^33.
  settings.try_emplace(kBlockSizeSetting, kDefaultBlockSize);
  int64_t bsize = settings[kBlockSizeSetting];
  // Has to precede the window default, which divides by this value.
  if (bsize <= 0) {
    return Error::Format("Trim setting \"%s\" is %" PRId64 ", not positive", kBlockSizeSetting,
                         bsize);
  }
  settings.try_emplace(kNumMaxMetaslabBlocksSetting, kMetaslabWindowBytes / bsize);
  settings.try_emplace(kNumBlocksInRecordSetting, kDefaultBlocksInRecord);
  int64_t blocks = settings[kNumBlocksInRecordSetting];
  // Out of range block counts are refused below, without a default computed from them.
  if (blocks >= 1 && blocks <= int64_t{UINT32_MAX}) {
    settings.try_emplace(kMaxRecordSizeSetting,
                         static_cast<int64_t>(blockrecord::RecordSizeFor(blocks)));
  }
  return ReadRecordGeometry(settings).err;
}

Error TrimBlockmap(const std::string& spacemapFile, bool textFormat,
                   const std::string& blockmapFile, const std::string& tmpDir,
                   blockmap::TrimSettings& settings, LineLogger& logger) {
  if (Error err = FillTrimDefaults(settings)) return err.Wrap("ERR: TrimBlockmap: ");
  auto handler = NewSpacemapHandler(spacemapFile, textFormat, tmpDir, settings, logger);
  if (!handler.ok()) {
    return Error::Format("ERR: TrimBlockmap: NewSpacemapHandler error (%s)",
                         handler.err.c_str());
  }
  SpacemapHandler& h = *handler.value;
  // Stays empty, meaning success, unless a step fails. Failures leave the loop by break, not
  // return, so that the handler is closed on each path.
  Error result;
  while (true) {
    auto m = h.GetNextMetaslab();
    // The normal end also arrives as an error, so it is tested before the general failure check.
    if (m.err.Is(ERR_NO_MORE_METASLABS)) break;
    if (!m.ok()) {
      result = m.err;
      break;
    }
    RUXO_LOGF(logger, "Metaslab: %" PRId64 "\n", m.value.index);
    Error err;
    // A metaslab sharing its first block with the one above it has no block
    // of its own to trim.
    if (m.value.last_trim_block >= m.value.start_block) {
      err = blockmap::TrimMetaslab(m.value.bitmap_file, m.value.start_block,
                                   m.value.last_trim_block, blockmapFile, logger, settings);
    }
    ::unlink(m.value.bitmap_file.c_str());  // a failed removal is ignored
    // Looked at only after the unlink, so a failed trim does not leave its bitmap file behind.
    if (err) {
      result = Error::Format("ERR: TrimBlockmap: TrimMetaslab error: (%s) ", err.c_str());
      break;
    }
  }
  (void)h.LogStats();
  h.Close();
  return result;
}

}  // namespace ruxo::korbel
