#include "ruxo/driver/brevon/device_index.h"

#include "ruxo/blockmap/record_index.h"
#include "ruxo/blockrecord/record_manager.h"

namespace ruxo::brevon {

namespace {

// A record file shorter than its device was cut, or was made by a build
// that did not size it: the log says which records now read as errors and
// how a whole file is made to cover its device.
void WarnIfShort(const OpSpec& spec, blockmap::RecordIndex& index, LineLogger& logger) {
  const blockrecord::RecordManager& records = index.recordManager();
  const uint64_t needed = index.DeviceRecords(spec.size);
  const uint64_t held = records.CoveredRecords();
  if (held >= needed) return;
  const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  RUXO_LOGF(logger,
            "WARN: The sparse blockmap file %s holds %llu of the device's %llu records; reads "
            "of blocks in the records past its end fail. A file cut short lost those records; "
            "a whole file from an earlier build is made to cover the device with: truncate -s "
            "%llu %s\n",
            spec.metadata.sparse_blockmap_file.c_str(), ull(held), ull(needed),
            ull(needed * records.RecordSize()), spec.metadata.sparse_blockmap_file.c_str());
}

}  // namespace

Error DeviceIndex::Open(const OpSpec& spec, LineLogger& logger) {
  const Options& o = spec.options;
  const Metadata& m = spec.metadata;
  Result<std::unique_ptr<blockmap::RecordIndex>> index = blockmap::OpenRecordIndex(
      m.db_blockmap_file, m.sparse_blockmap_file, spec.IsRestore(), o.blocksize_bytes,
      o.objectsize_num_blocks, static_cast<int>(o.cloud_records_to_cache),
      static_cast<int>(o.cloud_records_to_flush));
  if (!index.ok()) {
    RUXO_LOGF(logger, "ERR: Opening Sparse blockmap file and its db (%s, %s) failed, reason: (%s)\n",
              m.sparse_blockmap_file.c_str(), m.db_blockmap_file.c_str(), index.err.c_str());
    return index.err;
  }
  RUXO_LOGF(logger, "INFO: Opened Sparse blockmap file and its db (%s, %s) succeeded\n",
            m.sparse_blockmap_file.c_str(), m.db_blockmap_file.c_str());
  blockmap::RecordIndex& opened = *index.value;
  index_ = std::move(index.value);
  // A record file that covers every record of its device tells a record
  // cut off from one never written: a new index is made so, and every
  // device reads a record its file lacks as an error, not as zeros.
  if (spec.operation == kOperationOffloadBase) {
    if (Error err = opened.CoverDevice(spec.size); err) {
      RUXO_LOGF(logger, "ERR: Sizing the sparse blockmap file %s failed, reason: (%s)\n",
                m.sparse_blockmap_file.c_str(), err.c_str());
      return err;
    }
  }
  opened.recordManager().RefuseSlotsPastEnd();
  WarnIfShort(spec, opened, logger);
  // An index a device left open is refused before anything is written; an
  // offload device marks it open until its clean close.
  Result<IndexOpenMarker> marker =
      spec.IsRestore()
          ? Result<IndexOpenMarker>(IndexOpenMarker::RefuseLeftOpen(
                m.db_blockmap_file, m.sparse_blockmap_file, &logger))
          : IndexOpenMarker::Claim(m.db_blockmap_file, m.sparse_blockmap_file,
                                   IndexOpener{m.blockmap_file, o.blocksize_bytes,
                                               o.objectsize_num_blocks, m.object_staging_dir},
                                   &logger);
  if (!marker.ok()) {
    RUXO_LOGF(logger, "%s\n", marker.err.c_str());
    return marker.err;
  }
  marker_ = std::move(marker.value);
  return {};
}

Lookup<blockmap::BlockLocation> DeviceIndex::Get(uint64_t blocknum) {
  std::lock_guard lock(lock_);
  return index_->Get(blocknum);
}

Result<uint32_t> DeviceIndex::AddObjectDir(const std::string& objectdir) {
  std::lock_guard lock(lock_);
  return index_->AddObjectDir(objectdir);
}

Error DeviceIndex::PutObject(uint32_t objectdir_pointer, const Uuid& object,
                             std::span<const uint64_t> blocks, uint32_t blocksize) {
  std::lock_guard lock(lock_);
  return index_->PutObject(objectdir_pointer, object, blocks, blocksize);
}

Error DeviceIndex::DeleteBlockRange(uint64_t blocknum, uint32_t count) {
  return index_->DeleteBlockRange(blocknum, count, nullptr).err;
}

Error DeviceIndex::Close(LineLogger& logger) {
  std::lock_guard lock(lock_);
  if (Error err = index_->Close(); err) {
    RUXO_LOGF(logger, "ERR: Closing DB blockmap file failed, reason: %s\n", err.c_str());
    return err;
  }
  if (Error err = marker_.Release(); err) {
    // The next device would refuse an index that is complete.
    RUXO_LOGF(logger, "ERR: Removing the open marker of the DB blockmap file failed, reason: %s\n",
              err.c_str());
    return err;
  }
  return {};
}

void DeviceIndex::Release() {
  if (index_ && index_->Close().ok()) (void)marker_.Release();
  index_.reset();
}

}  // namespace ruxo::brevon
