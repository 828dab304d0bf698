#include "device/tcmuruxo/device_id.h"

#include <ctime>
#include <mutex>
#include <random>

namespace ruxo::tcmuruxo {

int64_t FormDeviceId(uint64_t unix_seconds, uint64_t random63) {
  // Unsigned addition wraps without undefined behaviour; the conversion to
  // signed is modular.
  return static_cast<int64_t>(unix_seconds + random63);
}

int64_t NewDeviceId() {
  static std::mutex* mu = new std::mutex;
  static std::mt19937_64* source = new std::mt19937_64;  // default seed on purpose
  uint64_t random63;
  {
    std::lock_guard<std::mutex> lock(*mu);
    random63 = (*source)() >> 1;
  }
  return FormDeviceId(static_cast<uint64_t>(std::time(nullptr)), random63);
}

}  // namespace ruxo::tcmuruxo
