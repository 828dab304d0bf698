// Retrying reads and uploads over an object store factory, with counters.
// One per device, shared by all of the device's I/O, upload and download
// threads; Read and UploadFile may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cloudio/cloudio_options.h"
#include "cloudio/cloudio_stats.h"
#include "common/error.h"
#include "common/logger.h"
#include "objectio/object_io.h"

namespace ruxo::cloudio {

// True means that uploads must stop (the device is being aborted).
using abortCallbackFn = std::function<bool()>;
// Pauses the calling thread between attempts; tests pass a fast one.
using SleepFn = std::function<void(std::chrono::seconds)>;

class CloudioUtil {
 public:
  // `logger` may be null (nothing is logged) and must outlive the utility;
  // `abort_callback` may be empty. A null `iofactory` makes every Read and
  // UploadFile fail. An empty `sleep` sleeps for real.
  CloudioUtil(std::shared_ptr<const objectio::ObjectIOFactory> iofactory,
              cloudio::Options options, LineLogger* logger,
              abortCallbackFn abort_callback, std::string endpoint, SleepFn sleep = {});

  CloudioUtil(const CloudioUtil&) = delete;
  CloudioUtil& operator=(const CloudioUtil&) = delete;

  const cloudio::Options& Options() const { return options_; }
  // The same record for the utility's whole life.
  const cloudio::Stats& Stats() const { return stats_; }

  // Fills the front of `data` with the bytes start_offset..end_offset (end
  // included) of the object. An object that ends inside the range is a
  // success with fewer bytes; the rest of `data` keeps what it held.
  // `bytes_read`, when given, receives how many bytes were placed.
  Error Read(const std::string& objectPath, int64_t start_offset, int64_t end_offset,
             std::span<uint8_t> data, int64_t* bytes_read = nullptr);
  // Fills all of `data` with the object's bytes from start_offset on, for
  // bytes that must exist (blocks the index places there): an object that
  // ends first fails the attempt, retried and counted like any failed read.
  Error ReadFull(const std::string& objectPath, int64_t start_offset, std::span<uint8_t> data);

  // Fills the consecutive buffers `parts` with the object's bytes from
  // start_offset on, with one request per attempt where the back-end
  // combines reads (CombinedReadBytes); `filled` is told of each part in
  // order as soon as it holds its bytes (fewer than its size where the
  // object ends). A failed attempt is retried from the first part not yet
  // reported; after the last one the error is returned and the parts not
  // reported were left as they were. Counted as Read counts: one read per
  // attempt, the bytes of every reported part.
  Error ReadParts(const std::string& objectPath, int64_t start_offset,
                  std::span<const std::span<uint8_t>> parts,
                  const objectio::ObjectIO::PartFilled& filled);
  // The most bytes worth reading with one ReadParts; 0 when combining reads
  // saves nothing.
  int64_t CombinedReadBytes() const { return iofactory_ ? iofactory_->CombinedReadBytes() : 0; }

  // Passes a read-ahead hint for the bytes start_offset..end_offset (end
  // included) to the object's back-end; no attempt is counted.
  void Prefetch(const std::string& objectPath, int64_t start_offset, int64_t end_offset);

  // Stores the local file `objfname` as the object `objectPath`.
  Error UploadFile(const std::string& objfname, const std::string& objectPath);

 private:
  // The bytes of one read attempt, end included; an attempt may move the
  // start on for the next one.
  struct ReadRange {
    int64_t start = 0;
    int64_t end = 0;
  };
  // Runs `attempt` (which returns the bytes it placed) until it succeeds or
  // the attempts are used up, with the pauses, counters and messages of a
  // read.
  Error RetryRead(const objectio::ObjectIO& obj, ReadRange& range,
                  const std::function<Result<int64_t>()>& attempt, int64_t* bytes_read);
  void Log(const std::string& text) const;
  void PauseAfterFailedUpload() const;

  cloudio::Options options_;
  cloudio::Stats stats_;
  LineLogger* logger_;
  std::shared_ptr<const objectio::ObjectIOFactory> iofactory_;
  abortCallbackFn abort_callback_;
  std::string endpoint_;
  SleepFn sleep_;
};

std::unique_ptr<CloudioUtil> NewCloudioUtil(
    std::shared_ptr<const objectio::ObjectIOFactory> iofactory,
    cloudio::Options options, LineLogger* logger,
    abortCallbackFn abortCallback, std::string endpoint);

}  // namespace ruxo::cloudio
