// A recording stand-in for libruxo (SONAME libruxo.so): it answers the
// seven entry points from devices held in memory, records every call and
// can be told to fail. Registered devices can also come from the
// environment at load time: RUXO_STANDIN_DEVICES="id:bytes,id:bytes".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ruxo::standin {

struct Call {
  std::string entry{};  // "GoInit", "GoOpen", ...
  int64_t index = 0;
  uint64_t count = 0;
  int64_t offset = 0;  // GoUnmap: the offset; length in count
  std::string text{};  // GoOpen's configuration
  std::vector<uint64_t> lbas{};   // GoReadAhead
  std::vector<uint8_t> counts{};  // GoReadAhead
};

// Forgets calls, devices and faults.
void Reset();
void RegisterDevice(int64_t id, uint64_t bytes);
// The device's memory (empty when not registered).
std::vector<uint8_t> Contents(int64_t id);
std::vector<Call> Calls();
std::vector<Call> CallsOf(const std::string& entry);

// The `nth` (0-based) next call of `entry` returns `result` instead of
// working. For GoPread2 a result at or above 0 returns a buffer of that
// many bytes of the device's data (shorter or longer than asked).
// Off: calls are no longer recorded (long benchmark runs).
void SetRecordCalls(bool on);

void InjectResult(const std::string& entry, int nth, int64_t result);

}  // namespace ruxo::standin
