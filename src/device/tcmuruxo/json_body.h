// Answer bodies of the REST API: one JSON value and a newline. Texts that
// are not valid UTF-8 are repaired (U+FFFD) rather than refused, and "<",
// ">", "&", U+2028 and U+2029 are written as \u escapes so that a body is
// safe to embed in HTML.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ruxo::tcmuruxo {

// Every answer that has a body carries this content type.
inline constexpr char kBodyContentType[] = "text/plain; charset=utf-8";

std::string JsonBody(const nlohmann::ordered_json& value);

// {"errormsg": message}
std::string ErrorBody(std::string_view message);

}  // namespace ruxo::tcmuruxo
