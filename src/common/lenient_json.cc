#include "common/lenient_json.h"

#include <limits>
#include <sstream>
#include <strings.h>

namespace ruxo::lenient {

Json ParseFirstValue(std::string_view text) {
  // Stream extraction parses one value and leaves the rest of the input.
  std::istringstream in{std::string(text)};
  Json value;
  try {
    in >> value;
  } catch (const Json::exception&) {
    return Json();
  }
  return value;
}

const Json* ObjectReader::Find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, member] : value_.items()) {
    if (name.size() == key.size() && strncasecmp(name.data(), key.data(), key.size()) == 0) {
      found = &member;
    }
  }
  return found;
}

namespace {

// A JSON integer that fits T; floats, other types and out-of-range values
// are refused.
template <typename T>
bool IntegerValue(const Json* v, T& out) {
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v->is_number_integer()) {
    auto s = v->get<int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
    } else {
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(s);
    return true;
  }
  return false;
}

}  // namespace

void ObjectReader::Read(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (v != nullptr && v->is_string()) out = v->get<std::string>();
}

void ObjectReader::Read(std::string_view key, bool& out) const {
  const Json* v = Find(key);
  if (v != nullptr && v->is_boolean()) out = v->get<bool>();
}

void ObjectReader::Read(std::string_view key, int64_t& out) const { IntegerValue(Find(key), out); }
void ObjectReader::Read(std::string_view key, int32_t& out) const { IntegerValue(Find(key), out); }
void ObjectReader::Read(std::string_view key, uint64_t& out) const { IntegerValue(Find(key), out); }
void ObjectReader::Read(std::string_view key, uint32_t& out) const { IntegerValue(Find(key), out); }

}  // namespace ruxo::lenient
