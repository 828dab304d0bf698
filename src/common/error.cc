/*
 * Builds error values that share one immutable string, so copies keep their identity. A null state
 * means success and reads as an empty message. Format, FromErrno and Wrap all build their text
 * first and pass it to New.
 */
#include "common/error.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace ruxo {

namespace {
const std::string& EmptyText() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const std::string>(std::move(message)));
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // The measuring pass uses up its va_list, so it works on a copy; the extra byte holds the
  // terminator and is then cut off.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return New(std::move(text));
}

Error Error::FromErrno(std::string_view context, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string msg;
  if (!context.empty()) {
    msg.append(context);
    msg.append(": ");
  }
  msg.append(text);
  return New(std::move(msg));
}

const std::string& Error::message() const {
  return state_ ? *state_ : EmptyText();
}

Error Error::Wrap(std::string_view prefix) const {
  // Success stays success. A wrapped error is a new value, so Is(ErrEOF()) no longer matches it.
  if (ok()) return *this;
  std::string msg(prefix);
  msg.append(message());
  return New(std::move(msg));
}

const Error& ErrEOF() {
  // Never destroyed: threads may compare against it during process exit.
  static const Error* eof = new Error(Error::New("EOF"));
  return *eof;
}

}  // namespace ruxo
