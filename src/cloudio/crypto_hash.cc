/*
 * Wraps OpenSSL's digest, MAC and base64 routines so that callers deal in strings, spans and
 * Result. Digests come back as hex text, while the MAC stays raw bytes, so it can serve directly
 * as the key of another HMAC or be encoded by the caller. Only file hashing and base64 decoding
 * report errors.
 */
#include "cloudio/crypto_hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>
#include <vector>

#include "common/fileio.h"

namespace ruxo::cloudio {

namespace {

// Lets MdCtx free the context on every return path, including the early error returns of
// Sha256HexOfFile.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string HexOfDigest(const unsigned char* digest, unsigned int len) {
  return HexEncode(std::span<const uint8_t>(digest, len));
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High half first: the byte 0xaf becomes "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexOfDigest(digest, sizeof digest);
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  return Sha256Hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> Sha256HexOfFile(int fd, int64_t size) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256: cannot initialise digest");
  }
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> buf(kChunk);
  int64_t off = 0;
  while (off < size) {
    // Memory stays at one chunk whatever the size: a file of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    size_t want = static_cast<size_t>(std::min<int64_t>(size - off, kChunk));
    Result<size_t> got = PreadFull(fd, buf.data(), want, off);
    if (!got.ok()) return got.err;
    // A short read means the file ends before the given size, and a digest of fewer bytes would
    // not describe the content the caller asked about.
    if (got.value != want) return Error::New("sha256: file shorter than its size");
    EVP_DigestUpdate(ctx.get(), buf.data(), want);
    off += static_cast<int64_t>(want);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return HexOfDigest(digest, len);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // Built with an explicit length because the MAC may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static const Error kMalformed = Error::New("malformed base64 text");
  if (text.size() % 4 != 0) return kMalformed;
  // EVP_DecodeBlock tolerates white space around the text, so the strict alphabet has to be
  // enforced before the call.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return kMalformed;
  }
  size_t first_pad = text.find('=');
  size_t pad = first_pad == std::string_view::npos ? 0 : text.size() - first_pad;
  // Padding must be one unbroken run of at most two at the end: "Q=Q=" fails with a pad of 3,
  // "QQ=Q" because a letter follows the first '='.
  if (pad > 2 || text.find_first_not_of('=', first_pad == std::string_view::npos ? text.size() : first_pad) != std::string_view::npos) {
    return kMalformed;
  }
  // Sized for full groups, then cut by the padding: "QQ==" decodes to 3 bytes, less 2 for padding,
  // leaving "A".
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return kMalformed;
  // EVP_DecodeBlock counts padding as zero bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace ruxo::cloudio
