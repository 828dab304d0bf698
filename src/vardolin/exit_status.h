// The program's exit statuses; each failure is told by its status alone.
#pragma once

namespace ruxo::vardolin {

enum class ExitStatus : int {
  kOk = 0,
  kBadCommandLine = 1,  // a parse error, a request for help included
  kBadMode = 2,         // both or neither of encrypt and decrypt
  kReadFailed = 3,      // standard input could not be read
  kUnknownKey = 4,      // no key configured under the algorithm name
  kBadKey = 5,          // the key is not 16, 24 or 32 bytes long
  kGcmSetup = 6,        // the cipher context could not be set up
  kNoRandom = 7,        // the random source did not deliver a nonce
  kOpenFailed = 8,      // authentication failed or the text is malformed
};

}  // namespace ruxo::vardolin
