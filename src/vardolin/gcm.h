// AES-GCM with a 12-byte nonce, a 16-byte tag and no additional data. The
// AES variant follows the key's length.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vardolin/exit_status.h"
#include "vardolin/secret_bytes.h"

namespace ruxo::vardolin {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Key length of each algorithm name; 0 for a name that is none of them.
size_t KeyLengthOf(std::string_view algo);

// The first `len` bytes of SHA-256 over the key followed by the salt.
SecretBytes SaltedKey(const SecretBytes& key, std::string_view salt, size_t len);

// The ciphertext followed by the tag, in `sealed`.
ExitStatus Seal(const SecretBytes& key, const uint8_t* nonce, const uint8_t* plain,
                size_t plain_len, std::vector<uint8_t>* sealed);

// The plaintext of ciphertext-and-tag `sealed`; kOpenFailed when the tag does
// not match or `sealed` is shorter than a tag. Nothing unauthenticated is
// left in `plain` on failure.
ExitStatus Open(const SecretBytes& key, const uint8_t* nonce, const std::vector<uint8_t>& sealed,
                std::vector<uint8_t>* plain);

}  // namespace ruxo::vardolin
