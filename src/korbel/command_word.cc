/*
 * Lower-cases a word in one of two ways. Pure ASCII words are folded byte by byte with no locale
 * work; others are decoded, folded and encoded again one character at a time, under a UTF-8 locale
 * set for the calling thread only. If that locale cannot be made, just the ASCII letters change.
 */
#include "korbel/command_word.h"

#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>

namespace ruxo::korbel {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Switches the calling thread to a UTF-8 character type for its lifetime.
class Utf8Scope {
 public:
  Utf8Scope() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (utf8_ != nullptr) old_ = ::uselocale(utf8_);
  }
  ~Utf8Scope() {
    // The old locale goes back before the free, since a locale still in use must not be freed.
    if (utf8_ == nullptr) return;
    ::uselocale(old_);
    ::freelocale(utf8_);
  }
  Utf8Scope(const Utf8Scope&) = delete;
  Utf8Scope& operator=(const Utf8Scope&) = delete;
  bool ok() const { return utf8_ != nullptr; }

 private:
  locale_t utf8_;
  locale_t old_ = nullptr;
};

}  // namespace

std::string LowerCommandWord(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  bool ascii = true;
  for (char c : word) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : word) out += LowerAscii(c);
    return out;
  }
  Utf8Scope scope;
  if (!scope.ok()) {
    for (char c : word) out += LowerAscii(c);
    return out;
  }
  std::mbstate_t in{};
  for (size_t i = 0; i < word.size();) {
    wchar_t wc;
    size_t len = std::mbrtowc(&wc, word.data() + i, word.size() - i, &in);
    if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) {
      out += kReplacement;
      in = {};
      // Skipping a single byte resumes decoding right after the bad one: the bytes 41 FF 42 give
      // "a", U+FFFD, "b".
      ++i;
      continue;
    }
    if (len == 0) len = 1;  // an embedded NUL stays as it is
    char buf[MB_LEN_MAX];
    std::mbstate_t state{};
    size_t n = std::wcrtomb(buf, static_cast<wchar_t>(std::towlower(wc)), &state);
    // A lower-case form that cannot be encoded leaves the original bytes in place.
    if (n == static_cast<size_t>(-1)) {
      out.append(word.substr(i, len));
    } else {
      out.append(buf, n);
    }
    i += len;
  }
  return out;
}

}  // namespace ruxo::korbel
