// A block cache built from a device specification as a driver builds it,
// with its own device log and message log, for tests that call the block
// cache directly.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "logutil/log_util.h"
#include "ruxo/driver/brevon/block_cache.h"

namespace ruxo::brevon::testing {

class OpenedBlockCache {
 public:
  // Fails the test (and leaves cache() null) when a part cannot be made.
  OpenedBlockCache(const OpSpec& spec, const std::string& log_path) {
    Result<std::unique_ptr<LineLogger>> log = LineLogger::OpenFile(log_path, 0600, true);
    EXPECT_TRUE(log.ok()) << log.err.message();
    if (!log.ok()) return;
    log_ = std::move(log.value);
    Result<std::unique_ptr<logutil::LogUtil>> started = logutil::NewLogUtil(*log_, 100, 1);
    EXPECT_TRUE(started.ok()) << started.err.message();
    if (!started.ok()) return;
    mlog_ = std::move(started.value);
    Result<std::unique_ptr<BlockCache>> made = NewBlockCache(log_.get(), mlog_.get(), nullptr, spec);
    EXPECT_TRUE(made.ok()) << made.err.message();
    if (!made.ok()) return;
    cache_ = std::move(made.value);
    cache_->AttachCloudioUtil();
  }
  ~OpenedBlockCache() {
    cache_.reset();
    if (mlog_) mlog_->Close();
  }
  OpenedBlockCache(const OpenedBlockCache&) = delete;
  OpenedBlockCache& operator=(const OpenedBlockCache&) = delete;

  BlockCache* cache() { return cache_.get(); }

 private:
  std::unique_ptr<LineLogger> log_;
  std::unique_ptr<logutil::LogUtil> mlog_;
  std::unique_ptr<BlockCache> cache_;
};

}  // namespace ruxo::brevon::testing
