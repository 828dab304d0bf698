// Building a driver: defaults and checks of the device specification, the device
// log file, the message log, the object store factory and the block cache.
#include <unistd.h>

#include <string>
#include <vector>

#include "cloudio/cloud_factory.h"
#include "common/unique_log_file.h"
#include "ruxo/driver/brevon/driver_impl.h"

namespace ruxo::brevon {

namespace {

constexpr const char* kDeviceLogDir = "/opt/pellux/log";

// In the machine's log folder or, where no file can be made there, in the
// device's tempdir.
Result<std::unique_ptr<LineLogger>> OpenDeviceLog(const OpSpec& spec) {
  return OpenUniqueLogFile({kDeviceLogDir, spec.metadata.tempdir}, "gwdriver_");
}

// Removes the files it holds when destroyed, unless kept: what a device
// creation made for itself before it failed.
class MadeFiles {
 public:
  MadeFiles() = default;
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;
  ~MadeFiles() {
    for (const std::string& path : paths_) (void)::unlink(path.c_str());
  }
  std::vector<std::string>* list() { return &paths_; }
  void Keep() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};

}  // namespace

Result<std::shared_ptr<Driver>> Driver::NewDriver(OpSpec spec) {
  parseConfig(spec);
  // A refusal after validation made the object cache file (perhaps of
  // terabytes) removes it again.
  MadeFiles made;
  if (Error err = validate(spec, made.list()); err) {
    RUXO_PLOG("ERR: NewDriver: there is some problem with spec: %s\n", err.c_str());
    return err;
  }
  // Everything below is owned by a local until the driver takes it, so a
  // failure closes the log file and stops the message log again.
  Result<std::unique_ptr<LineLogger>> logger = OpenDeviceLog(spec);
  if (!logger.ok()) return logger.err;
  LineLogger& log = *logger.value;
  Result<std::unique_ptr<logutil::LogUtil>> started = logutil::NewLogUtil(
      log, spec.options.log_message_buffer_size, spec.options.log_message_flush_interval_secs);
  if (!started.ok()) {
    RUXO_LOGF(log, "ERR: Could not start the message log: %s\n", started.err.c_str());
    return started.err;
  }
  std::unique_ptr<logutil::LogUtil> logutil = std::move(started.value);
  RUXO_LOGF(log, "INFO: Logger initialized");
  if (Error err = logSpec(log, spec); err) return err;

  std::shared_ptr<const objectio::ObjectIOFactory> iofactory;
  if (spec.backend.offloadfmt == kFormatCloudObjects) {
    const Backend& b = spec.backend;
    auto factory = cloudio::NewCloudIOFactory({
        .endpoint = b.endpoint,
        .access_key = b.accesskey,
        .secret_key = b.secretkey,
        .use_ssl = b.endpoint_secure,
        .bucket = b.bucketname,
        .write_timeout = spec.options.cloud_io_timeout_secs,
        .read_timeout = spec.options.cloud_io_read_timeout_secs,
        .provider = b.provider,
        .log_debug = spec.options.log_debug_with_request_errors,
        .log_cloud_requests = spec.options.log_cloud_requests,
        .logger = &log,
    });
    if (!factory.ok()) {
      RUXO_LOGF(log, "ERR: Could not create iofactory: %s\n", factory.err.c_str());
      return factory.err;
    }
    iofactory = std::move(factory.value);
  }

  Result<std::unique_ptr<BlockCache>> blockcache =
      NewBlockCache(&log, logutil.get(), iofactory, spec);
  if (!blockcache.ok()) {
    RUXO_LOGF(log, "ERR: NewBlockCache failed: %s\n", blockcache.err.c_str());
    return blockcache.err;
  }
  blockcache.value->AttachCloudioUtil();
  made.Keep();
  return std::shared_ptr<Driver>(std::make_shared<DriverImpl>(
      std::move(spec), std::move(logger.value), std::move(logutil), std::move(iofactory),
      std::move(blockcache.value)));
}

DriverImpl::DriverImpl(OpSpec spec, std::unique_ptr<LineLogger> logger,
                       std::unique_ptr<logutil::LogUtil> logutil,
                       std::shared_ptr<const objectio::ObjectIOFactory> iofactory,
                       std::unique_ptr<BlockCache> blockcache)
    : spec_(std::move(spec)),
      blocksize_(spec_.options.blocksize_bytes),
      device_size_(spec_.size),
      max_blocks_(device_size_ / blocksize_),
      logger_(std::move(logger)),
      logutil_(std::move(logutil)),
      iofactory_(std::move(iofactory)),
      blockcache_(std::move(blockcache)) {}

DriverImpl::~DriverImpl() {
  // A device dropped without a close still ends its threads and writes its
  // record cache back before the logs go; a closed one logs nothing more.
  bool closing_left;
  {
    std::lock_guard lock(close_lock_);
    closing_left = !closed_ && !close_attempted_;
  }
  if (closing_left) (void)Close(true);
  blockcache_.reset();
  logutil_.reset();
}

}  // namespace ruxo::brevon
