// Lenient decoding of JSON documents from outside (device specifications,
// the library's configuration file): member names match without regard to
// case, unknown members are ignored, a member of the wrong JSON type or out
// of its field's range leaves that field untouched (zero in a fresh record),
// and only the first JSON value of the text is read. Nesting is bounded, so
// that a text of brackets alone cannot take memory many times its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace ruxo::lenient {

using Json = nlohmann::ordered_json;

// The most arrays and objects a value may hold one inside the other. The
// documents read here nest a few levels deep.
inline constexpr size_t kMaxNesting = 64;

// The first JSON value of `text`; what follows it is ignored. A text that
// does not begin with one well-formed value gives null. A value nested
// deeper than kMaxNesting is an error: reading stops where it goes deeper.
Result<Json> ParseFirstValue(std::string_view text);

// The whole of `text` as one JSON value, strictly: a text that is not one
// value is an error with the parser's own text, and so is a value nested
// deeper than kMaxNesting.
Result<Json> ParseWholeValue(std::string_view text);

// Reads the members of one JSON object into fields. A value that is not an
// object reads like an empty object.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& value) : value_(value) {}

  // The member whose name equals `key` without regard to case; with several,
  // the last one in the document. Null when absent.
  const Json* Find(std::string_view key) const;

  // Calls f(member) for every member whose name equals `key` without regard
  // to case, in document order, so that with repeated names each one is
  // decoded in turn: the last one that fits its field wins, and repeated
  // objects add up. (Names repeated byte for byte are already reduced to the
  // last one by the parser.)
  template <typename F>
  void ForEachMatch(std::string_view key, F f) const {
    if (!value_.is_object()) return;
    for (const auto& [name, member] : value_.items()) {
      if (NameMatches(name, key)) f(member);
    }
  }

  // True when `name` equals the ASCII `key` without regard to case,
  // including the two non-ASCII letters whose case folding is ASCII:
  // U+017F (long s) and U+212A (Kelvin sign).
  static bool NameMatches(std::string_view name, std::string_view key);

  void Read(std::string_view key, std::string& out) const;
  void Read(std::string_view key, bool& out) const;
  void Read(std::string_view key, int64_t& out) const;
  void Read(std::string_view key, int32_t& out) const;
  void Read(std::string_view key, uint64_t& out) const;
  void Read(std::string_view key, uint32_t& out) const;

  // Reads a nested object with `decode(ObjectReader, T&)`.
  template <typename T, typename Decode>
  void ReadObject(std::string_view key, T& out, Decode decode) const {
    ForEachMatch(key, [&](const Json& v) {
      if (v.is_object()) decode(ObjectReader(v), out);
    });
  }

  // Reads an array of objects; an element that is not an object stays a
  // default element, as it would in a fresh list.
  template <typename T, typename Decode>
  void ReadObjectList(std::string_view key, std::vector<T>& out, Decode decode) const {
    ForEachMatch(key, [&](const Json& v) {
      if (!v.is_array()) return;
      out.assign(v.size(), T{});
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].is_object()) decode(ObjectReader(v[i]), out[i]);
      }
    });
  }

 private:
  const Json& value_;
};

}  // namespace ruxo::lenient
