/*
 * Encrypts and decrypts whole buffers with AES-GCM through OpenSSL's EVP interface, and derives
 * salted keys. Seal and Open both get a keyed context from MakeContext and push the data through
 * Transform; they differ in how they treat the 16-byte tag that follows the ciphertext. Encryption
 * reads the tag out after the final call, while decryption must supply it before that call, which
 * does the check. Contexts are owned by a smart pointer, so each early return frees them.
 */
#include "vardolin/gcm.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace ruxo::vardolin {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP counts in int; longer inputs go through in pieces.
constexpr size_t kPiece = size_t{1} << 30;

const EVP_CIPHER* CipherForKey(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// A context ready to encrypt (or decrypt) under key and nonce.
ExitStatus MakeContext(const SecretBytes& key, const uint8_t* nonce, bool encrypt,
                       CipherCtx* out) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) return ExitStatus::kBadKey;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, since it fixes the key length, then the nonce
  // length is set, and only then are key and nonce loaded. A failed allocation stops the chain
  // before the null context is used.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    return ExitStatus::kGcmSetup;
  }
  *out = std::move(ctx);
  return ExitStatus::kOk;
}

// Runs `len` bytes through the context into `out` (same length: GCM is a
// stream mode).
bool Transform(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t len, uint8_t* out) {
  // An input of 2.5 GiB takes three updates, of 1, 1 and 0.5 GiB. A length of zero makes no call
  // and succeeds.
  for (size_t done = 0; done < len;) {
    int piece = static_cast<int>(std::min(kPiece, len - done));
    int n = 0;
    // Output must keep pace with input, because the next piece is written at the same offset it is
    // read from.
    if (EVP_CipherUpdate(ctx, out + done, &n, in + done, piece) != 1 || n != piece) return false;
    done += static_cast<size_t>(piece);
  }
  return true;
}

}  // namespace

size_t KeyLengthOf(std::string_view algo) {
  if (algo == "aes128") return 16;
  if (algo == "aes192") return 24;
  if (algo == "aes256") return 32;
  return 0;
}

// The result is never longer than the digest: a `len` of 24 keeps the first 24 of the 32 bytes,
// and a larger one than 32 still gives 32.
SecretBytes SaltedKey(const SecretBytes& key, std::string_view salt, size_t len) {
  std::vector<uint8_t> material(key.data(), key.data() + key.size());
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(material.data(), material.size(), digest.data());
  OPENSSL_cleanse(material.data(), material.size());
  // SHA-256 yields 32 bytes, enough for every key length.
  digest.resize(std::min(len, digest.size()));
  return SecretBytes(std::move(digest));
}

ExitStatus Seal(const SecretBytes& key, const uint8_t* nonce, const uint8_t* plain,
                size_t plain_len, std::vector<uint8_t>* sealed) {
  CipherCtx ctx;
  if (ExitStatus s = MakeContext(key, nonce, true, &ctx); s != ExitStatus::kOk) return s;
  sealed->assign(plain_len + kTagSize, 0);
  int tail = 0;
  // The final call adds no bytes in GCM but completes the tag, so the tag can be fetched only
  // after it. A plaintext of 100 bytes fills 0 to 99 and its tag 100 to 115.
  if (!Transform(ctx.get(), plain, plain_len, sealed->data()) ||
      EVP_EncryptFinal_ex(ctx.get(), sealed->data() + plain_len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          sealed->data() + plain_len) != 1) {
    return ExitStatus::kGcmSetup;
  }
  return ExitStatus::kOk;
}

ExitStatus Open(const SecretBytes& key, const uint8_t* nonce, const std::vector<uint8_t>& sealed,
                std::vector<uint8_t>* plain) {
  CipherCtx ctx;
  if (ExitStatus s = MakeContext(key, nonce, false, &ctx); s != ExitStatus::kOk) return s;
  // Exactly 16 bytes is valid input, the tag of an empty plaintext; anything shorter would make
  // the subtraction below wrap around.
  if (sealed.size() < kTagSize) return ExitStatus::kOpenFailed;
  size_t text_len = sealed.size() - kTagSize;
  // The control call takes a pointer to non-const, so the tag is copied out of the const input.
  std::vector<uint8_t> tag(sealed.end() - kTagSize, sealed.end());
  std::vector<uint8_t> out(text_len);
  int tail = 0;
  if (!Transform(ctx.get(), sealed.data(), text_len, out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + text_len, &tail) != 1) {
    // By now `out` may hold decrypted bytes that failed authentication; they are wiped, and
    // `plain` keeps what it had before the call.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return ExitStatus::kOpenFailed;
  }
  *plain = std::move(out);
  return ExitStatus::kOk;
}

}  // namespace ruxo::vardolin
