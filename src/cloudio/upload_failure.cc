// GCC 12 with the sanitizers takes std::regex's own automaton states for
// maybe uninitialized, a false positive inside <regex>.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "cloudio/upload_failure.h"

#include <algorithm>
#include <regex>

#include "common/logger.h"

namespace ruxo::cloudio {

namespace {

const char kUrlPattern[] =
    R"(https?:\/\/(www\.)?[-a-zA-Z0-9@:%._\+~#=]{1,256}\.[a-zA-Z0-9()]{1,6}\b([-a-zA-Z0-9()@:%_\+.~#?&//=]*))";

// Every character that any part of the pattern can match. A match lies within
// one run of them, and the character after a run (if any) is no word
// character, so matching inside the run alone finds the same text while
// keeping the backtracking matcher off the rest of a long error body.
bool InUrlAlphabet(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-@:%._+~#=()?&/").find(c) != std::string_view::npos;
}

// The standard library's matcher recurses once per character; a remote error
// body could otherwise overflow the stack. Real request addresses are far
// shorter.
constexpr size_t kMaxUrlLength = 4096;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string FindUrl(std::string_view text) {
  static const std::regex re(kUrlPattern, std::regex::ECMAScript | std::regex::optimize);
  for (size_t at = text.find("http"); at != std::string_view::npos; at = text.find("http", at + 1)) {
    size_t end = at;
    const size_t limit = std::min(text.size(), at + kMaxUrlLength);
    while (end < limit && InUrlAlphabet(text[end])) ++end;
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(text.begin() + at, text.begin() + end, m, re,
                          std::regex_constants::match_continuous)) {
      return std::string(TrimSpace(std::string_view(m[0].first, m[0].second)));
    }
  }
  return {};
}

}  // namespace

AddressInReason CutAddressFromReason(std::string_view reason) {
  AddressInReason out;
  out.url = FindUrl(reason);
  std::string rest;
  if (out.url.empty()) {
    rest = reason;
  } else {
    size_t from = 0;
    for (size_t at = reason.find(out.url); at != std::string_view::npos;
         at = reason.find(out.url, from)) {
      rest.append(reason.substr(from, at - from));
      from = at + out.url.size();
    }
    rest.append(reason.substr(from));
  }
  out.reason = std::string(TrimSpace(rest));
  return out;
}

std::string UploadFailureText(std::string_view endpoint, std::string_view reason) {
  AddressInReason cut = CutAddressFromReason(reason);
  return StringPrintf("Failed to upload object to %.*s. Reason: %s. Object Path: %s\n",
                      static_cast<int>(endpoint.size()), endpoint.data(), cut.reason.c_str(),
                      cut.url.c_str());
}

}  // namespace ruxo::cloudio
