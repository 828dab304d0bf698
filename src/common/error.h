// Error values: an operation returns its result and an Error; a null Error is
// success. Distinguished errors (end of file and the like) are made once and
// compared by identity with Is().
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ruxo {

class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // printf-style; the format is checked by the compiler.
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // The text of errno value `errnum`, prefixed by `context` and ": ".
  static Error FromErrno(std::string_view context, int errnum);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // The message; empty for success.
  const std::string& message() const;
  const char* c_str() const { return message().c_str(); }

  // Identity: true when both are the same made value (or both success).
  bool Is(const Error& other) const { return state_ == other.state_; }

  // A new error whose text is `prefix` followed by this error's text.
  Error Wrap(std::string_view prefix) const;

 private:
  explicit Error(std::shared_ptr<const std::string> s) : state_(std::move(s)) {}
  std::shared_ptr<const std::string> state_;
};

// The end-of-file indication returned by sequential readers.
const Error& ErrEOF();

// A value with an error. `value` is meaningful only when `err` is ok.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }
};

// A lookup: absence is `found == false` with an ok error.
template <typename T>
struct [[nodiscard]] Lookup {
  T value{};
  bool found = false;
  Error err;
};

}  // namespace ruxo
