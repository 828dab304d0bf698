// Closing a driver and writing its statistics to the device log.
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "ruxo/driver/brevon/driver_impl.h"

namespace ruxo::brevon {

namespace {

// Keys are the decimal sizes in ascending order of their text.
nlohmann::ordered_json HistogramJson(const SizeHistogram& histogram) {
  // The ordered JSON object keeps insertion order, so this map does the sorting: sizes 1, 2 and 10
  // come out as "1", "10", "2".
  std::map<std::string, uint64_t> by_text;
  for (const auto& [size, requests] : histogram) by_text[std::to_string(size)] = requests;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, requests] : by_text) j[key] = requests;
  return j;
}

nlohmann::ordered_json MemStatsJson() {
  const struct mallinfo2 mi = mallinfo2();
  nlohmann::ordered_json j;
  j["Arena"] = mi.arena;
  j["Ordblks"] = mi.ordblks;
  j["Hblks"] = mi.hblks;
  j["Hblkhd"] = mi.hblkhd;
  j["Uordblks"] = mi.uordblks;
  j["Fordblks"] = mi.fordblks;
  j["Keepcost"] = mi.keepcost;
  return j;
}

}  // namespace

void DriverImpl::logDriverStats() {
  // Each block is built and logged on its own: an exception while one is made logs its `failure`
  // format, which takes the reason as its single %s, and the later blocks still follow.
  auto block = [&](const char* title, const char* failure, auto&& make) {
    std::string text;
    try {
      text = make().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      RUXO_LOGF(*logger_, failure, e.what());
      return;
    }
    RUXO_LOGF(*logger_, "%s\n%s\n", title, text.c_str());
  };
  block("INFO: Stats:", "ERROR: Error in marshalling stats, error (%s)\n",
        [&] { return blockcache_->Stats().ToJson(); });
  SizeHistogram reads, writes;
  {
    // Copied under the lock so that building and logging the JSON does not hold up the I/O caller.
    std::lock_guard lock(histogram_lock_);
    reads = read_req_size_hg_;
    writes = write_req_size_hg_;
  }
  block("INFO: Read Requests Histogram:", "ERROR: Error in marshalling read_req_size_hg, error (%s)\n",
        [&] { return HistogramJson(reads); });
  block("INFO: Write Requests Histogram:",
        "ERROR: Error in marshalling write_req_size_hg, error (%s)\n",
        [&] { return HistogramJson(writes); });
  block("INFO: MemStats:", "ERROR: Error in marshalling mem stats, error (%s)\n",
        [&] { return MemStatsJson(); });
}

Error DriverImpl::Close(bool abort) {
  // Held through the whole shutdown, so a second Close waits here and then answers from the
  // recorded outcome: success once closed, or the first attempt's error.
  std::lock_guard lock(close_lock_);
  Error result;
  if (closed_) {
    RUXO_LOGF(*logger_, "INFO: Driver is already closed\n");
  } else if (close_attempted_) {
    // The block cache's shutdown ran once and failed; it is not repeated.
    result = close_error_;
  } else {
    RUXO_LOGF(*logger_, "INFO: Driver Close, abort: %s\n", abort ? "true" : "false");
    close_attempted_ = true;
    close_error_ = blockcache_->Close(abort);
    result = close_error_;
    // Set on failure too, and only after the block cache's Close has returned; IsShutDown reads it
    // without close_lock_.
    shut_down_.store(true);
    if (result.ok()) {
      // The statistics come from the block cache object, which outlives its own Close. After a
      // failed close they are not logged and logutil_ stays open.
      logDriverStats();
      closed_ = true;
      RUXO_LOGF(*logger_, "INFO: Closing logutil...\n");
      logutil_->Close();
    }
  }
  // Reached on every path, repeated closes included: hands free heap memory back to the system.
  malloc_trim(0);
  return result;
}

}  // namespace ruxo::brevon
