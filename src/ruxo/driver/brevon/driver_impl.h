// The driver of one device over its block cache.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "common/logger.h"
#include "logutil/log_util.h"
#include "objectio/object_io.h"
#include "ruxo/driver/brevon/block_cache.h"
#include "ruxo/driver/brevon/driver.h"

namespace ruxo::brevon {

// Request sizes in blocks -> number of requests.
using SizeHistogram = std::map<uint32_t, uint64_t>;

// A byte range mapped to blocks.
struct R2B {
  uint64_t num_blocks = 0;
  uint64_t start_block_num = 0;
  uint32_t start_offset_in_block = 0;
  uint64_t end_block_num = 0;
  uint32_t end_offset_in_block = 0;
};

R2B range_to_block(uint64_t offset, uint64_t count, uint32_t block_size);

class DriverImpl final : public Driver {
 public:
  // Takes over the device log, the message log, the factory and the block
  // cache; destroying the driver stops and closes them in reverse order.
  DriverImpl(OpSpec spec, std::unique_ptr<LineLogger> logger,
             std::unique_ptr<logutil::LogUtil> logutil,
             std::shared_ptr<const objectio::ObjectIOFactory> iofactory,
             std::unique_ptr<BlockCache> blockcache);
  ~DriverImpl() override;

  Result<MallocBuffer> Pread(uint32_t count, uint64_t offset) override;
  Error Pwrite(SharedBytes buf, uint32_t count, uint64_t offset) override;
  Error Unmap(uint64_t offset, uint64_t length) override;
  Error ReadAhead(const std::vector<uint64_t>& blocknum_list,
                  const std::vector<uint32_t>& blockcount_list) override;
  Error Close(bool abort) override;
  bool IsShutDown() const override { return shut_down_.load(); }
  CacheState GetCacheState() override { return blockcache_->GetState(); }

 private:
  Result<MallocBuffer> read_return_on_error(uint32_t count, const std::string& message,
                                            const Error& cause);
  Error WriteRestoreBlocks(const SharedBytes& buf, uint32_t count, uint64_t offset);
  // The merge source of a partial block, or the read's error (logged).
  Result<SharedBytes> ReadForMerge(uint64_t blocknum);
  void CountRequest(SizeHistogram& histogram, uint32_t count);
  void logDriverStats();

  OpSpec spec_;
  uint32_t blocksize_;
  uint64_t device_size_;
  uint64_t max_blocks_;
  std::unique_ptr<LineLogger> logger_;
  std::unique_ptr<logutil::LogUtil> logutil_;
  std::shared_ptr<const objectio::ObjectIOFactory> iofactory_;
  std::unique_ptr<BlockCache> blockcache_;
  std::mutex histogram_lock_;  // the I/O caller counts, Close encodes
  SizeHistogram read_req_size_hg_;
  SizeHistogram write_req_size_hg_;
  std::mutex close_lock_;  // one Close at a time
  bool closed_ = false;
  bool close_attempted_ = false;
  Error close_error_;
  std::atomic<bool> shut_down_{false};  // read without close_lock_
};

}  // namespace ruxo::brevon
