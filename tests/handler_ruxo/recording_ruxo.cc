/*
 * Answers the Go entry points from byte vectors in memory and keeps a list of the calls made. Each
 * entry point locks the one shared State and records its arguments before doing its work; the
 * read, write and unmap calls can return an injected result instead. Tests set up devices and
 * faults beforehand and read the calls back afterwards under the same mutex. That mutex is not
 * recursive, so Find, Record and TakeFault take no lock and rely on their caller holding it.
 */
#include "recording_ruxo.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#define RUXO_BUILDING_LIBRARY
#include "device/tcmuruxo/ruxo_entry.h"

namespace ruxo::standin {

namespace {

// Works once: TakeFault erases the entry when it hands out the result.
struct Fault {
  std::string entry;
  int remaining;  // calls of entry to let pass first
  int64_t result;
};

// mu guards all the other members. The length of a device's vector is the device's size.
struct State {
  std::mutex mu;
  std::map<int64_t, std::vector<uint8_t>> devices;
  std::vector<Call> calls;
  std::vector<Fault> faults;
  // Reset leaves this setting as it is.
  bool record = true;
};

// Building the state on first use lets the registration at load time run before any other set-up.
State& S() {
  static State* s = new State();  // outlives every caller, threads included
  return *s;
}

// The injected result for this call of `entry`, if any. Holds S().mu.
bool TakeFault(const std::string& entry, int64_t* result) {
  auto& faults = S().faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->entry != entry) continue;
    // With remaining at 2, two calls pass (2 to 1, 1 to 0) and the third takes the fault.
    if (it->remaining-- > 0) continue;
    *result = it->result;
    faults.erase(it);
    return true;
  }
  return false;
}

// Holds S().mu.
void Record(Call call) {
  if (S().record) S().calls.push_back(std::move(call));
}

// The pointer leads into the map, so it may be used only while S().mu is held; Reset could free
// the vector afterwards.
std::vector<uint8_t>* Find(int64_t id) {
  auto it = S().devices.find(id);
  return it == S().devices.end() ? nullptr : &it->second;
}

// Like the library: the number must be all decimal digits after one
// optional sign.
bool ParseDecimal(std::string_view s, int64_t* v) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Refuses both an empty string and a lone sign.
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  *v = std::strtoll(std::string(s).c_str(), nullptr, 10);
  return true;
}

// For "42:4096,7:512" this registers device 42 with 4096 bytes and device 7 with 512. An item
// without a colon is skipped.
void RegisterFromEnvironment() {
  const char* list = std::getenv("RUXO_STANDIN_DEVICES");
  if (list == nullptr) return;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    // strtoll stops at the colon, so the id needs no separate substring.
    RegisterDevice(std::strtoll(item.c_str(), nullptr, 10),
                   std::strtoull(item.c_str() + colon + 1, nullptr, 10));
  }
}

[[maybe_unused]] const bool registered_at_load = (RegisterFromEnvironment(), true);

}  // namespace

void Reset() {
  std::lock_guard lock(S().mu);
  S().devices.clear();
  S().calls.clear();
  S().faults.clear();
}

// Registering an id again replaces its contents with zeros at the new size.
void RegisterDevice(int64_t id, uint64_t bytes) {
  std::lock_guard lock(S().mu);
  S().devices[id].assign(bytes, 0);
}

std::vector<uint8_t> Contents(int64_t id) {
  std::lock_guard lock(S().mu);
  auto* dev = Find(id);
  return dev != nullptr ? *dev : std::vector<uint8_t>();
}

std::vector<Call> Calls() {
  std::lock_guard lock(S().mu);
  return S().calls;
}

std::vector<Call> CallsOf(const std::string& entry) {
  std::vector<Call> out;
  // Calls() returns a copy that lives as long as the loop, so moving elements out leaves the
  // recorded list untouched.
  for (Call& c : Calls()) {
    if (c.entry == entry) out.push_back(std::move(c));
  }
  return out;
}

void SetRecordCalls(bool on) {
  std::lock_guard lock(S().mu);
  S().record = on;
}

void InjectResult(const std::string& entry, int nth, int64_t result) {
  std::lock_guard lock(S().mu);
  S().faults.push_back({entry, nth, result});
}

}  // namespace ruxo::standin

using ruxo::standin::Call;
using ruxo::standin::Record;
using ruxo::standin::S;

extern "C" {

GoInt GoInit(void) {
  std::lock_guard lock(S().mu);
  Record({.entry = "GoInit"});
  return 0;
}

GoInt GoOpen(GoString config) {
  std::lock_guard lock(S().mu);
  // A GoString carries its length and need not end in a NUL, so n bounds the copy. The field views
  // below point into this string.
  std::string text(config.p, static_cast<size_t>(config.n));
  Record({.entry = "GoOpen", .text = text});
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  // "x@42@y@8" splits into x, 42, y and 8. The loop takes the pieces before each "@", and the
  // remainder is added after it.
  for (size_t at; (at = rest.find('@')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
    fields.push_back(rest.substr(0, at));
  }
  fields.push_back(rest);
  if (fields.size() != 4) return -1;
  int64_t id = 0;
  if (!ruxo::standin::ParseDecimal(fields[1], &id)) return -11;
  return ruxo::standin::Find(id) != nullptr ? id : -1;
}

GoInt GoClose(GoInt index) {
  std::lock_guard lock(S().mu);
  Record({.entry = "GoClose", .index = index});
  return 0;
}

GoPread2_return GoPread2(GoInt64 index, GoUintptr buf, GoUintptr count, GoInt64 offset) {
  (void)buf;
  std::lock_guard lock(S().mu);
  Record({.entry = "GoPread2", .index = index, .count = count, .offset = offset});
  auto* dev = ruxo::standin::Find(index);
  int64_t length = static_cast<int64_t>(count);
  // A fault replaces the requested length, and the range check below is then skipped so that a
  // result longer than the device can be produced.
  bool injected = ruxo::standin::TakeFault("GoPread2", &length);
  if (dev == nullptr || length < 0) return {nullptr, -1};
  if (!injected && static_cast<uint64_t>(offset) + count > dev->size()) return {nullptr, -1};
  // At least one byte is allocated because malloc(0) may return null. The buffer is not kept here;
  // it passes to the caller.
  auto* data = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
  for (int64_t i = 0; i < length; ++i) {
    uint64_t at = static_cast<uint64_t>(offset + i);
    // Bytes past the device's end read as zero.
    data[i] = at < dev->size() ? (*dev)[at] : 0;
  }
  return {data, length};
}

GoInt64 GoPwrite(GoInt64 index, GoUintptr buf, GoUintptr count, GoInt64 offset) {
  std::lock_guard lock(S().mu);
  Record({.entry = "GoPwrite", .index = index, .count = count, .offset = offset});
  auto* dev = ruxo::standin::Find(index);
  // An unregistered device returns before TakeFault, so it does not use up a pending fault.
  if (dev == nullptr) return -1;
  int64_t result = 0;
  // An injected result leaves the device's bytes unchanged, even when it reports success.
  if (ruxo::standin::TakeFault("GoPwrite", &result)) return result;
  if (static_cast<uint64_t>(offset) + count > dev->size()) return -2;
  std::memcpy(dev->data() + offset, reinterpret_cast<const void*>(buf), count);
  return static_cast<GoInt64>(count);
}

GoInt GoUnmap(GoInt64 index, GoInt64 offset, GoInt64 length) {
  std::lock_guard lock(S().mu);
  Record({.entry = "GoUnmap", .index = index, .count = static_cast<uint64_t>(length),
                       .offset = offset});
  auto* dev = ruxo::standin::Find(index);
  if (dev == nullptr) return -1;
  int64_t result = 0;
  if (ruxo::standin::TakeFault("GoUnmap", &result)) return result;
  if (offset < 0 || length < 0 || static_cast<uint64_t>(offset + length) > dev->size()) return -2;
  // An unmapped range reads back as zeros.
  std::memset(dev->data() + offset, 0, static_cast<size_t>(length));
  return 0;
}

GoInt GoReadAhead(GoInt64 index, GoSlice start_lba_list, GoSlice count_list) {
  std::lock_guard lock(S().mu);
  Call call{.entry = "GoReadAhead", .index = index};
  const auto* lbas = static_cast<const uint64_t*>(start_lba_list.data);
  const auto* counts = static_cast<const uint8_t*>(count_list.data);
  // len counts elements, not bytes. The copies let the record outlive the caller's arrays.
  call.lbas.assign(lbas, lbas + start_lba_list.len);
  call.counts.assign(counts, counts + count_list.len);
  Record(std::move(call));
  return ruxo::standin::Find(index) != nullptr ? 0 : -1;
}

}  // extern "C"
