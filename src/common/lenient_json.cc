#include "common/lenient_json.h"

#include <cctype>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruxo::lenient {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it
// does not start with one (RFC 3629: no overlong forms, surrogates or code
// points past U+10FFFF).
size_t Utf8SequenceLength(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The offset of the first byte that is not part of well-formed UTF-8, or
// the text's size.
size_t FirstInvalidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) break;
    i += n;
  }
  return i;
}

// The text with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, as lenient JSON readers take text that is not UTF-8: a path or a
// comment in another encoding keeps its document, instead of the whole
// document reading as zero. Outside strings a replaced byte stays a syntax
// error. The well-formed start, `valid_prefix` bytes, is copied as it is.
std::string ReplaceInvalidUtf8(std::string_view text, size_t valid_prefix) {
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, valid_prefix));
  for (size_t i = valid_prefix; i < text.size();) {
    const size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Builds the document from parser events as the library's own builder does
// (a name repeated byte for byte keeps its first place and takes the last
// value), but finds repeated names through a hash set per open object
// instead of searching the object's members: linear time however many
// members an object has. Opening a container deeper than kMaxNesting stops
// the parse, before the parser or the document grows with the depth.
class DocumentBuilder {
 public:
  using Members = Json::object_t::Container;

  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(Json(v)); }
  bool string(Json::string_t& v) { return Put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!MayOpen()) return false;
    Json* object = Put(Json::object());
    open_.push_back(Open{object, {}});
    return true;
  }
  bool key(Json::string_t& name) {
    Open& o = open_.back();
    auto& members = static_cast<Members&>(*o.value->get_ptr<Json::object_t*>());
    auto [at, added] = o.index.try_emplace(name, members.size());
    if (added) members.emplace_back(std::move(name), Json());
    slot_ = &members[at->second].second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!MayOpen()) return false;
    Json* array = Put(Json::array());
    open_.push_back(Open{array, {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool too_deep() const { return too_deep_; }

 private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // member name -> place (objects)
  };

  bool MayOpen() {
    too_deep_ = open_.size() >= kMaxNesting;
    return !too_deep_;
  }

  // Stores a value where the document expects the next one. A member or
  // element is only ever added to the innermost open container, so the
  // pointers to the open ones stay valid.
  Json* Put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* container = open_.back().value;
    if (container->is_array()) {
      auto& elements = *container->get_ptr<Json::array_t*>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json& root_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;  // the value of the member named last
  bool too_deep_ = false;
};

Error TooDeepError() { return Error::Format("JSON value nested deeper than %zu levels", kMaxNesting); }

}  // namespace

Result<Json> ParseFirstValue(std::string_view text) {
  // Most texts are well-formed UTF-8 and are read without a copy.
  const size_t valid = FirstInvalidUtf8(text);
  std::string cleaned;
  if (valid < text.size()) {
    cleaned = ReplaceInvalidUtf8(text, valid);
    text = cleaned;
  }
  Json value;
  DocumentBuilder builder(value);
  bool parsed = false;
  try {
    // Not strict: the first value is read and what follows it is ignored.
    parsed = Json::sax_parse(text, &builder, Json::input_format_t::json, false);
  } catch (const Json::exception&) {
  }
  if (builder.too_deep()) return TooDeepError();
  if (!parsed) return Json();
  return value;
}

Result<Json> ParseWholeValue(std::string_view text) {
  struct TooDeep {};
  try {
    // The depth is that of the containers already open; refused before the
    // parser grows with it.
    return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
      const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
      if (opens && static_cast<size_t>(depth) >= kMaxNesting) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    return TooDeepError();
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

bool ObjectReader::NameMatches(std::string_view name, std::string_view key) {
  size_t i = 0;
  for (char k : key) {
    const char want = static_cast<char>(std::tolower(static_cast<unsigned char>(k)));
    if (i < name.size() && static_cast<unsigned char>(name[i]) < 0x80) {
      if (std::tolower(static_cast<unsigned char>(name[i])) != want) return false;
      ++i;
    } else if (want == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

const Json* ObjectReader::Find(std::string_view key) const {
  const Json* found = nullptr;
  ForEachMatch(key, [&](const Json& member) { found = &member; });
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
  ForEachMatch(key, [&](const Json& v) {
    if (v.is_string()) out = v.get<std::string>();
  });
}

void ObjectReader::Read(std::string_view key, bool& out) const {
  ForEachMatch(key, [&](const Json& v) {
    if (v.is_boolean()) out = v.get<bool>();
  });
}

void ObjectReader::Read(std::string_view key, int64_t& out) const {
  ForEachMatch(key, [&](const Json& v) { IntegerValue(&v, out); });
}
void ObjectReader::Read(std::string_view key, int32_t& out) const {
  ForEachMatch(key, [&](const Json& v) { IntegerValue(&v, out); });
}
void ObjectReader::Read(std::string_view key, uint64_t& out) const {
  ForEachMatch(key, [&](const Json& v) { IntegerValue(&v, out); });
}
void ObjectReader::Read(std::string_view key, uint32_t& out) const {
  ForEachMatch(key, [&](const Json& v) { IntegerValue(&v, out); });
}

}  // namespace ruxo::lenient
