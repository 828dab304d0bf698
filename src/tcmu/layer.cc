// The daemon functions of tcmu_layer.h that tcmu-runner 1.5.4 exports too,
// as the host provides them.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tcmu/host_internal.h"

using ruxo::tcmu::Device;
using ruxo::tcmu::LogLevel;

extern "C" {

int tcmur_register_handler(struct tcmur_handler* handler) {
  // A refused handler leaves the earlier registration as it was.
  if (handler == nullptr || handler->subtype == nullptr) return -EINVAL;
  ruxo::tcmu::SetRegisteredHandler(handler);
  return 0;
}

void tcmur_dev_set_private(struct tcmu_device* dev, void* priv) {
  Device::From(dev)->set_handler_private(priv);
}
void* tcmur_dev_get_private(struct tcmu_device* dev) {
  return Device::From(dev)->handler_private();
}

const char* tcmu_dev_get_cfgstring(struct tcmu_device* dev) {
  // Points into the device's own configuration, so the caller must not free it or use it after the
  // device is gone.
  return Device::From(dev)->cfgstring().c_str();
}
const char* tcmu_dev_get_uio_name(struct tcmu_device* dev) {
  return Device::From(dev)->config().uio_name.c_str();
}

uint64_t tcmu_cfgfs_dev_get_info_u64(struct tcmu_device* dev, const char* name, int* fn_ret) {
  const auto& config = Device::From(dev)->config();
  // Callers must look at *fn_ret, not at the value: a configured size of 0 also returns 0, but
  // with *fn_ret 0. After an accepted size change this gives the new size.
  if (std::strcmp(name, "Size") != 0 || config.size_unavailable) {
    *fn_ret = -EINVAL;
    return 0;
  }
  *fn_ret = 0;
  return config.size;
}

int tcmu_cfgfs_dev_get_attr_int(struct tcmu_device* dev, const char* name) {
  if (std::strcmp(name, "max_data_area_mb") != 0) return -EINVAL;
  return Device::From(dev)->config().max_data_area_mb;
}

uint32_t tcmu_dev_get_block_size(struct tcmu_device* dev) {
  return Device::From(dev)->config().block_size;
}
uint64_t tcmu_dev_get_num_lbas(struct tcmu_device* dev) {
  const auto& config = Device::From(dev)->config();
  // Counts whole blocks only: 10000 bytes in blocks of 4096 give 2. A block size of 0 gives 0
  // instead of a division by zero.
  return config.block_size == 0 ? 0 : config.size / config.block_size;
}
uint32_t tcmu_dev_get_max_xfer_len(struct tcmu_device* dev) {
  return Device::From(dev)->config().max_xfer_len;
}
void tcmu_dev_set_write_cache_enabled(struct tcmu_device* dev, bool enabled) {
  // Stores 1 or 0, so that -1 keeps meaning that the handler never set it.
  Device::From(dev)->set_write_cache_enabled(enabled ? 1 : 0);
}

uint64_t tcmu_cdb_get_lba(uint8_t* cdb) { return ruxo::tcmu::CdbLba(cdb); }
uint32_t tcmu_cdb_get_xfer_length(uint8_t* cdb) { return ruxo::tcmu::CdbTransferLength(cdb); }

// Changes the entries in place; the caller's pointer does not move, and used-up entries stay in
// front with length 0. Seeking 5000 over two entries of 4096 empties the first and leaves 3192
// bytes in the second. The array's length is not passed in, so count must not exceed the bytes it
// holds.
size_t tcmu_iovec_seek(struct iovec* iovec, size_t count) {
  size_t moved = 0;
  while (count > 0) {
    size_t step = count < iovec->iov_len ? count : iovec->iov_len;
    iovec->iov_base = static_cast<char*>(iovec->iov_base) + step;
    iovec->iov_len -= step;
    count -= step;
    moved += step;
    // Also steps over entries that were empty to begin with, where step is 0 and the loop would
    // otherwise never end.
    if (iovec->iov_len == 0) ++iovec;
  }
  return moved;
}

// Each logging function differs only in its level; the shared body turns the variable arguments
// into the va_list that AddLog takes. The line number is dropped.
#define RUXO_LAYER_LOG(fn, level)                                                        \
  void fn(struct tcmu_device* dev, const char* funcname, int linenr, const char* fmt, ...) { \
    (void)linenr;                                                                        \
    va_list ap;                                                                          \
    va_start(ap, fmt);                                                                   \
    Device::From(dev)->AddLog(level, funcname, fmt, ap);                                 \
    va_end(ap);                                                                          \
  }
RUXO_LAYER_LOG(tcmu_dbg_message, LogLevel::kDebug)
RUXO_LAYER_LOG(tcmu_info_message, LogLevel::kInfo)
RUXO_LAYER_LOG(tcmu_err_message, LogLevel::kError)
#undef RUXO_LAYER_LOG

}  // extern "C"
