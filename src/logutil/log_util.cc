/*
 * Turns messages into log lines and writes them in batches from a thread of its own. Log and
 * Printf format under lock_, and Submit pushes the line into message_chan_. The process loop moves
 * lines from there into capped_, which keeps the newest ones, and flushes them to the output at
 * each tick. Once Close has set stop_, callers write their lines directly.
 */
#include "logutil/log_util.h"

#include <algorithm>
#include <cstdio>

namespace ruxo::logutil {

nlohmann::ordered_json Stats::ToJson() const {
  return nlohmann::ordered_json{{"num_dropped_messages", num_dropped_messages.load()}};
}

// Raises an interval below 1 ms to 1 ms and an entry count below 1 to 1, so zero or negative
// arguments still give a working log.
LogUtil::LogUtil(LineLogger& output, int64_t numEntries, std::chrono::milliseconds flush_interval)
    : logger_(output),
      flush_interval_(std::max(flush_interval, std::chrono::milliseconds(1))),
      capped_(static_cast<size_t>(std::max<int64_t>(numEntries, 1))) {}

Result<std::unique_ptr<LogUtil>> LogUtil::Start(LineLogger& output, int64_t numEntries,
                                                std::chrono::milliseconds flush_interval) {
  std::unique_ptr<LogUtil> log(new LogUtil(output, numEntries, flush_interval));
  // The thread holds a raw pointer to the log, which stays valid because the destructor joins the
  // thread before the members go away.
  if (Error err = log->thread_.Start("ruxo-log", [raw = log.get()] { raw->process(); }); err) {
    return err;
  }
  return log;
}

LogUtil::~LogUtil() {
  // Must come before Join: the process loop ends only when stop_ is set.
  Close();
  thread_.Join();
}

void LogUtil::Log(std::string_view msg, const char* file, int line) {
  std::lock_guard guard(lock_);
  Submit(file, line, msg);
}

void LogUtil::Printf(const char* file, int line, const char* fmt, ...) {
  std::lock_guard guard(lock_);
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // The first vsnprintf uses up its argument list, so it gets a copy and ap remains for a second
  // pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(msg_.data(), msg_.size() + 1, fmt, copy);
  va_end(copy);
  // n excludes the terminator. With msg_ at 10 characters and n = 25, msg_ grows to 25 and the
  // text is formatted again; n = 10 still fits. msg_ never shrinks, hence the view of n characters
  // below.
  if (n > static_cast<int>(msg_.size())) {
    msg_.resize(static_cast<size_t>(n));
    std::vsnprintf(msg_.data(), msg_.size() + 1, fmt, ap);
  }
  va_end(ap);
  Submit(file, line, std::string_view(msg_.data(), n < 0 ? 0 : static_cast<size_t>(n)));
}

// Runs under lock_.
void LogUtil::Submit(const char* file, int line, std::string_view msg) {
  buf_.clear();
  AppendLogLine(buf_, file, line, msg, true);
  // A copy, because Push may consume the entry while buf_ must still hold the line for the
  // fallback.
  std::string entry(buf_);
  if (stop_.load(std::memory_order_acquire)) {
    logger_.WriteRaw(entry);
    return;
  }
  // A Push that fails because Close came meanwhile writes the line itself,
  // so no caller waits on a stopped log.
  if (!message_chan_.Push(std::move(entry))) logger_.WriteRaw(buf_);
}

void LogUtil::Close() {
  // Set before the channel closes, so a process loop that returns from PopFor because of the close
  // finds stop_ set.
  stop_.store(true, std::memory_order_release);
  message_chan_.Close();
}

void LogUtil::process() {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + flush_interval_;
  while (!stop_.load(std::memory_order_acquire)) {
    auto wait = std::max(next_tick - Clock::now(), Clock::duration::zero());
    if (auto entry = message_chan_.PopFor(wait)) {
      capped_.Append(std::move(*entry), stats_.num_dropped_messages);
    }
    auto now = Clock::now();
    if (now >= next_tick) {
      capped_.Flush(logger_);
      next_tick += flush_interval_;
      // After a long delay the missed ticks are dropped rather than made up. With a 1000 ms
      // interval and a tick due at 5000, now = 5200 gives 6000, but now = 7300 gives 8300.
      if (next_tick <= now) next_tick = now + flush_interval_;
    }
  }
  // Writes the lines gathered since the last tick, which no further tick would flush.
  capped_.Flush(logger_);
}

Result<std::unique_ptr<LogUtil>> NewLogUtil(LineLogger& logger, int64_t numEntries,
                                            int64_t flushIntervalSecs) {
  return LogUtil::Start(
      logger, numEntries,
      std::chrono::seconds(std::clamp<int64_t>(flushIntervalSecs, 1, kMaxFlushIntervalSecs)));
}

}  // namespace ruxo::logutil
