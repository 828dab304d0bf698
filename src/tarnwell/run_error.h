// The outcome of a step of the run: an exit status and its message.
#pragma once

#include <string>

namespace ruxo::tarnwell {

struct RunError {
  int status = 0;
  std::string message;  // for standard error, written as is

  bool ok() const { return status == 0; }
};

// Exit statuses.
inline constexpr int kStatusArguments = 1;
inline constexpr int kStatusOpen = 2;
inline constexpr int kStatusIo = 3;
inline constexpr int kStatusSize = 4;
inline constexpr int kStatusTooSmall = 5;
inline constexpr int kStatusBuffers = 6;
inline constexpr int kStatusIterationsNeedCount = 7;
inline constexpr int kStatusGeneratedNeedsCount = 8;

}  // namespace ruxo::tarnwell
