// The message log of one device: messages of the I/O path and the worker
// threads come in storms, so only the newest few between two flushes are
// kept, the rest are counted as dropped, and the kept lines are written to
// the device log on the log's own thread every flush interval and at the
// stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/worker_thread.h"
#include "logutil/capped_log.h"

namespace ruxo::logutil {

// Shown as "logutil_stats" in the device status.
struct Stats {
  // Messages discarded because the capped buffer was full; only grows.
  std::atomic<uint64_t> num_dropped_messages{0};

  nlohmann::ordered_json ToJson() const;
};

class LogUtil {
 public:
  // Messages waiting for the log's thread; Log waits while this many are.
  static constexpr size_t kMessageQueueCapacity = 128;

  // A running log: its thread is started at once (a thread the system
  // refuses is the error). `output` receives the formatted lines unchanged
  // and must outlive the log.
  static Result<std::unique_ptr<LogUtil>> Start(LineLogger& output, int64_t numEntries,
                                                std::chrono::milliseconds flush_interval);
  // Stops the log (when not yet stopped) and waits for its thread.
  ~LogUtil();
  LogUtil(const LogUtil&) = delete;
  LogUtil& operator=(const LogUtil&) = delete;

  // Formats one line (local date and time, the caller's file:line, the
  // message, a newline unless it has one) and hands it to the log's thread.
  // After Close the line is written to the output directly, never waiting.
  // The call site comes from builtins that both supported compilers have
  // (clang 14 lacks what std::source_location needs from the library).
  void Log(std::string_view msg, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  void Printf(const char* file, int line, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  // The live counters (not a copy).
  const logutil::Stats& Stats() const { return stats_; }

  // Asks the log's thread to flush one last time and end; does not wait.
  // Lines still waiting to be taken by the thread are not written.
  void Close();

 private:
  LogUtil(LineLogger& output, int64_t numEntries, std::chrono::milliseconds flush_interval);
  void Submit(const char* file, int line, std::string_view msg);
  void process();

  LineLogger& logger_;
  const std::chrono::milliseconds flush_interval_;
  std::mutex lock_;  // one formatting and hand-off at a time
  std::string buf_;  // reused line buffer
  std::string msg_;  // reused message buffer of Printf
  BoundedQueue<std::string> message_chan_{kMessageQueueCapacity};
  CappedLog capped_;  // only the log's thread touches it
  std::atomic<bool> stop_{false};
  logutil::Stats stats_;
  WorkerThread thread_;
};

// The longest flush period in seconds (about 31 years); longer ones are cut
// to it, so that the period stays a valid count of milliseconds.
inline constexpr int64_t kMaxFlushIntervalSecs = 1'000'000'000;

// The message log with a flush period in whole seconds (at least one, at
// most kMaxFlushIntervalSecs).
Result<std::unique_ptr<LogUtil>> NewLogUtil(LineLogger& logger, int64_t numEntries,
                                            int64_t flushIntervalSecs);

}  // namespace ruxo::logutil

// Logs through a message log with the caller's source position.
#define RUXO_MLOGF(logutil, ...) (logutil).Printf(__FILE__, __LINE__, __VA_ARGS__)
