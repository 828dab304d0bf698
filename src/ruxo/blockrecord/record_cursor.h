// Walks block numbers with one record open at a time: the open record is
// reused while the blocks fall inside it and released before the next one
// is opened, so a walk never holds two records of one manager.
#pragma once

#include <cstdint>

#include "ruxo/blockrecord/record_manager.h"

namespace ruxo::blockrecord {

class RecordCursor {
 public:
  RecordCursor(RecordManager& manager, bool readOnly) : manager_(manager), read_only_(readOnly) {}

  // The record holding blocknum, opened as the cursor was asked to.
  Result<Record*> For(uint64_t blocknum) {
    if (open_ && open_->FitsBlock(blocknum)) return &*open_;
    open_.Close();
    auto rec = manager_.OpenRecordForBlock(blocknum, read_only_);
    if (!rec.ok()) return rec.err;
    open_ = std::move(rec.value);
    return &*open_;
  }

  void Close() { open_.Close(); }

 private:
  RecordManager& manager_;
  const bool read_only_;
  RecordHandle open_;
};

}  // namespace ruxo::blockrecord
