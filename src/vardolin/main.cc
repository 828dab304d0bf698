// vardolin: seals standard input with AES-GCM into one line of hex text, or
// opens such a line. It prints nothing but its result; every failure is told
// by the exit status alone (see exit_status.h).
//
// Decryption input shorter than a nonce (24 hex digits), or whose first 24
// characters are not all hex, writes nothing and ends with status 8, like any
// other text that cannot be opened.

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/flags.h"
#include "vardolin/exit_status.h"
#include "vardolin/gcm.h"
#include "vardolin/hex.h"
#include "vardolin/key_file.h"

namespace ruxo::vardolin {
namespace {

struct Options {
  bool encrypt = false;
  bool decrypt = false;
  std::string algo;
  std::string salt;
  std::string key_file;
};

Result<std::string> ReadAll(int fd) {
  std::string data;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", errno);
    }
    if (n == 0) return data;
    data.append(buf.data(), static_cast<size_t>(n));
  }
}

bool FillRandom(uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A failed write is not reported: the outcome was produced.
void WriteOut(const std::string& text) { (void)WriteFull(STDOUT_FILENO, text.data(), text.size()); }

ExitStatus Encrypt(const SecretBytes& key, const std::string& input) {
  uint8_t nonce[kNonceSize];
  if (!FillRandom(nonce, sizeof nonce)) return ExitStatus::kNoRandom;
  std::vector<uint8_t> sealed;
  ExitStatus s =
      Seal(key, nonce, reinterpret_cast<const uint8_t*>(input.data()), input.size(), &sealed);
  if (s != ExitStatus::kOk) return s;
  std::string line;
  line.reserve(2 * (sizeof nonce + sealed.size()) + 1);
  AppendHex(nonce, sizeof nonce, &line);
  AppendHex(sealed.data(), sealed.size(), &line);
  line += '\n';
  WriteOut(line);
  return ExitStatus::kOk;
}

ExitStatus Decrypt(const SecretBytes& key, const std::string& input) {
  constexpr size_t kNonceDigits = 2 * kNonceSize;
  if (input.size() < kNonceDigits) return ExitStatus::kOpenFailed;
  std::vector<uint8_t> nonce = DecodeHexPrefix(std::string_view(input).substr(0, kNonceDigits));
  if (nonce.size() != kNonceSize) return ExitStatus::kOpenFailed;
  std::vector<uint8_t> sealed = DecodeHexPrefix(std::string_view(input).substr(kNonceDigits));
  std::vector<uint8_t> plain;
  ExitStatus s = Open(key, nonce.data(), sealed, &plain);
  if (s != ExitStatus::kOk) return s;
  std::string out(plain.begin(), plain.end());
  out += '\n';
  WriteOut(out);
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(out.data(), out.size());
  return ExitStatus::kOk;
}

ExitStatus Run(const std::vector<std::string>& args) {
  Options opt;
  FlagSet flags("vardolin");
  flags.BoolVar(&opt.encrypt, "encrypt", false, "Encrypt");
  flags.BoolVar(&opt.decrypt, "decrypt", false, "Decrypt");
  flags.StringVar(&opt.algo, "algo", "aes128", "Encryption algorithm");
  flags.StringVar(&opt.salt, "salt", "", "Salt");
  flags.StringVar(&opt.key_file, "keyfile", kDefaultKeyFile, "Key file");
  if (flags.Parse(args)) return ExitStatus::kBadCommandLine;
  if (opt.encrypt == opt.decrypt) return ExitStatus::kBadMode;

  auto input = ReadAll(STDIN_FILENO);
  if (!input.ok()) return ExitStatus::kReadFailed;

  size_t key_len = KeyLengthOf(opt.algo);
  if (key_len == 0) return ExitStatus::kUnknownKey;
  // A key file that cannot be trusted configures no key.
  auto key = FindKey(opt.key_file, opt.algo);
  if (!key.err.ok() || !key.found) return ExitStatus::kUnknownKey;
  if (!opt.salt.empty()) key.value = SaltedKey(key.value, opt.salt, key_len);
  if (key.value.size() != 16 && key.value.size() != 24 && key.value.size() != 32) {
    return ExitStatus::kBadKey;
  }
  return opt.encrypt ? Encrypt(key.value, input.value) : Decrypt(key.value, input.value);
}

}  // namespace
}  // namespace ruxo::vardolin

int main(int argc, char** argv) {
  // A closed reader of standard output must not turn a success into a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return static_cast<int>(ruxo::vardolin::Run(args));
}
