// An object's key in its bucket or container. Object addresses are made
// like file paths (objectroot/objectdir/id), so an absolute object root
// makes them start with "/", which object stores refuse or read as an empty
// first key segment: the key is the address without its leading slashes.
#pragma once

#include <string>
#include <string_view>

namespace ruxo::cloudio {

inline std::string ObjectKeyOf(std::string_view address) {
  const size_t start = address.find_first_not_of('/');
  return std::string(start == std::string_view::npos ? std::string_view() : address.substr(start));
}

}  // namespace ruxo::cloudio
