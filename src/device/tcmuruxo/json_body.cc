/*
 * Dumps a JSON value compactly, then copies it character by character to escape what HTML or
 * scripts could misread; ErrorBody takes the same path, so messages are escaped too.
 */
#include "device/tcmuruxo/json_body.h"

namespace ruxo::tcmuruxo {

std::string JsonBody(const nlohmann::ordered_json& value) {
  const std::string text =
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // In JSON text these characters occur only inside strings, where the
  // escapes mean the same.
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 is the three bytes E2 80 A8: this skips two, the loop's own step the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

std::string ErrorBody(std::string_view message) {
  return JsonBody(nlohmann::ordered_json{{"errormsg", std::string(message)}});
}

}  // namespace ruxo::tcmuruxo
