#include "ruxo/mapops/trim_settings.h"

#include <cinttypes>

#include "ruxo/blockrecord/record_codec.h"

namespace ruxo::blockmap {

namespace {

Result<uint64_t> ReadSetting(const TrimSettings& settings, const char* key, int64_t max) {
  auto it = settings.find(key);
  if (it == settings.end()) return Error::Format("Trim setting \"%s\" is missing", key);
  if (it->second < 1 || it->second > max) {
    return Error::Format("Trim setting \"%s\" is %" PRId64 ", not between 1 and %" PRId64, key,
                         it->second, max);
  }
  return static_cast<uint64_t>(it->second);
}

}  // namespace

Result<RecordGeometry> ReadRecordGeometry(const TrimSettings& settings) {
  constexpr int64_t kMaxU32 = UINT32_MAX;
  auto blocks = ReadSetting(settings, kNumBlocksInRecordSetting, kMaxU32);
  if (!blocks.ok()) return blocks.err;
  auto slot = ReadSetting(settings, kMaxRecordSizeSetting, INT64_MAX);
  if (!slot.ok()) return slot.err;
  auto bsize = ReadSetting(settings, kBlockSizeSetting, kMaxU32);
  if (!bsize.ok()) return bsize.err;
  uint64_t needed = blockrecord::RecordSizeFor(blocks.value);
  if (slot.value < needed) {
    return Error::Format("Trim setting \"%s\" is %" PRIu64 ", less than the %" PRIu64
                         " bytes a record of %" PRIu64 " blocks needs",
                         kMaxRecordSizeSetting, slot.value, needed, blocks.value);
  }
  return RecordGeometry{blocks.value, slot.value, static_cast<uint32_t>(bsize.value)};
}

}  // namespace ruxo::blockmap
