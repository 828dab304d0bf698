// The seven C entry points. Each waits for the load-time initialisation,
// runs on the calling thread, and lets no exception out: an unexpected
// failure answers the export's failure code.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "device/tcmuruxo/decimal_int.h"
#include "device/tcmuruxo/device_registry.h"
#include "device/tcmuruxo/library_init.h"
#include "device/tcmuruxo/ruxo_entry.h"
#include "device/tcmuruxo/service.h"

namespace ruxo::tcmuruxo {
namespace {

constexpr GoInt kUnregistered = -1;
constexpr GoInt kDriverFailed = -2;
constexpr GoInt kInvalidConfig = -1;
constexpr GoInt kIdNotANumber = -11;
// The plug-in's byte counts are copied as signed 32-bit lengths.
constexpr GoUintptr kMaxWriteCount = 0x7fffffff;

DriverPtr LookUp(GoInt64 index, const char* unregistered_format) {
  DriverPtr driver = Devices().Get(index);
  if (!driver) RUXO_PLOG(unregistered_format, static_cast<long long>(index));
  return driver;
}

DriverPtr LookUp(GoInt64 index) { return LookUp(index, "ERR: Invalid index: %lld"); }

GoInt Open(GoString config) {
  if (config.n < 0 || (config.p == nullptr && config.n > 0)) {
    RUXO_PLOG("ERR: Invalid config");
    return kInvalidConfig;
  }
  const std::string text(config.p == nullptr ? "" : config.p, static_cast<size_t>(config.n));
  if (std::count(text.begin(), text.end(), '@') != 3) {
    RUXO_PLOG("ERR: Invalid config");
    return kInvalidConfig;
  }
  RUXO_PLOG("INFO: Config str: %s", text.c_str());
  const size_t first = text.find('@');
  const size_t second = text.find('@', first + 1);
  auto id = ParseDecimalInt64(std::string_view(text).substr(first + 1, second - first - 1));
  if (!id.ok()) return kIdNotANumber;
  return LookUp(id.value) ? id.value : kUnregistered;
}

GoPread2_return Pread(GoInt64 index, GoUintptr count, GoInt64 offset) {
  const GoPread2_return failed{nullptr, -1};
  DriverPtr driver = LookUp(index);
  if (!driver) return failed;
  auto data = driver->Pread(static_cast<uint32_t>(count), static_cast<uint64_t>(offset));
  if (!data.ok()) return failed;
  const auto length = static_cast<GoInt64>(data.value.size());
  void* buffer = data.value.release();
  // The caller is promised a buffer it can free even for no data.
  if (buffer == nullptr && length == 0) buffer = std::malloc(1);
  if (buffer == nullptr) return failed;
  return {buffer, length};
}

GoInt64 Pwrite(GoInt64 index, GoUintptr buf, GoUintptr count, GoInt64 offset) {
  DriverPtr driver = LookUp(index);
  if (!driver) return kUnregistered;
  if (count > kMaxWriteCount) return kDriverFailed;
  // Nothing to copy from: failing beats faulting in the host process.
  if (buf == 0 && count > 0) return kDriverFailed;
  SharedBytes copy = SharedBytes::CopyOf(reinterpret_cast<const void*>(buf), count);
  Error err = driver->Pwrite(std::move(copy), static_cast<uint32_t>(count), static_cast<uint64_t>(offset));
  return err ? kDriverFailed : static_cast<GoInt64>(count);
}

GoInt Unmap(GoInt64 index, GoInt64 offset, GoInt64 length) {
  DriverPtr driver = LookUp(index);
  if (!driver) return kUnregistered;
  Error err = driver->Unmap(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  return err ? kDriverFailed : 0;
}

// Entries a list holds: none when its address or length is unusable.
size_t HeldEntries(const GoSlice& list) {
  return list.data == nullptr || list.len <= 0 ? 0 : static_cast<size_t>(list.len);
}

GoInt ReadAhead(GoInt64 index, GoSlice start_lba_list, GoSlice count_list) {
  DriverPtr driver = LookUp(index, "ERR: Invalid index: %lld\n");
  if (!driver) return kUnregistered;
  // Only the entries both lists hold are read.
  const size_t n = std::min(HeldEntries(start_lba_list), HeldEntries(count_list));
  const auto* lbas = static_cast<const uint64_t*>(start_lba_list.data);
  const auto* counts = static_cast<const uint8_t*>(count_list.data);
  std::vector<uint64_t> blocknums(n);
  std::vector<uint32_t> blockcounts(n);
  for (size_t i = 0; i < n; ++i) {
    blocknums[i] = lbas[i] + 1;  // an LBA counts from 0, a block number from 1
    blockcounts[i] = counts[i];
  }
  Error err = driver->ReadAhead(blocknums, blockcounts);
  if (err) {
    RUXO_PLOG("ERR: ReadAhead() failed, reason: %s\n", err.c_str());
    return kDriverFailed;
  }
  return 0;
}

}  // namespace
}  // namespace ruxo::tcmuruxo

using namespace ruxo::tcmuruxo;  // NOLINT: the exports are C names

extern "C" {

GoInt GoInit(void) {
  try {
    WaitForLibraryInit();
    StartService();
  } catch (...) {
  }
  return 0;
}

GoInt GoOpen(GoString config) {
  try {
    WaitForLibraryInit();
    return Open(config);
  } catch (...) {
    return kInvalidConfig;
  }
}

GoInt GoClose(GoInt index) {
  try {
    WaitForLibraryInit();
    RUXO_PLOG("INFO: Close fd: %lld", static_cast<long long>(index));
  } catch (...) {
  }
  return 0;
}

GoPread2_return GoPread2(GoInt64 index, GoUintptr /*buf: the caller copies from the answer*/,
                         GoUintptr count, GoInt64 offset) {
  try {
    WaitForLibraryInit();
    return Pread(index, count, offset);
  } catch (...) {
    return {nullptr, -1};
  }
}

GoInt64 GoPwrite(GoInt64 index, GoUintptr buf, GoUintptr count, GoInt64 offset) {
  try {
    WaitForLibraryInit();
    return Pwrite(index, buf, count, offset);
  } catch (...) {
    return kDriverFailed;
  }
}

GoInt GoUnmap(GoInt64 index, GoInt64 offset, GoInt64 length) {
  try {
    WaitForLibraryInit();
    return Unmap(index, offset, length);
  } catch (...) {
    return kDriverFailed;
  }
}

GoInt GoReadAhead(GoInt64 index, GoSlice start_lba_list, GoSlice count_list) {
  try {
    WaitForLibraryInit();
    return ReadAhead(index, start_lba_list, count_list);
  } catch (...) {
    return kDriverFailed;
  }
}

}  // extern "C"
