#include "common/path.h"

#include <vector>

namespace ruxo {

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // For "a/../../b" the first ".." removes "a", the second has nothing to remove and is kept,
      // giving "../b"; for "/a/../../b" the second is dropped, giving "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  size_t total = rooted ? 1 : 0;
  for (std::string_view p : parts) total += p.size() + 1;
  // Prefilled with slashes, so only elements are copied. "/a/b" counts 1 + 2 + 2 = 5, less the
  // unused trailing slash: 4 bytes.
  std::string out(total - 1, '/');
  size_t pos = rooted ? 1 : 0;
  for (std::string_view p : parts) {
    p.copy(out.data() + pos, p.size());
    pos += p.size() + 1;
  }
  return out;
}

std::string PathJoin(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return PathClean(joined);
}

bool HasParentElement(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace ruxo
