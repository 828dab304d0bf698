// Slash-separated paths: lexical cleaning and joining (no file system access).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ruxo {

// The shortest equivalent path: repeated slashes folded, "." elements dropped,
// ".." elements removed with the element before them (kept at the start of a
// relative path, dropped at the root). "" cleans to ".".
std::string PathClean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string PathJoin(std::initializer_list<std::string_view> elements);

// True when one of the slash-separated elements of `path` is "..".
bool HasParentElement(std::string_view path);

}  // namespace ruxo
