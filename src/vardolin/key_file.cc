#include "vardolin/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/fileio.h"
#include "vardolin/hex.h"

namespace ruxo::vardolin {

namespace {

constexpr size_t kMaxKeyFileSize = 64 * 1024;

// Reads the whole file after checking, on the open descriptor, that it is a
// regular file nobody but its owner may read. The open does not block, so a
// FIFO (whose open waits for a writer) is refused instead of hanging the run.
Result<std::string> ReadProtectedFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return fd.err;
  struct stat st {};
  if (::fstat(fd.value.get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + " is not a regular file");
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Error::New(path + " may be read by group or others");
  }
  if (static_cast<size_t>(st.st_size) > kMaxKeyFileSize) return Error::New(path + " is too large");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  auto n = PreadFull(fd.value.get(), text.data(), text.size(), 0);
  if (!n.ok()) return n.err;
  text.resize(n.value);
  return text;
}

std::string_view Trim(std::string_view s) {
  // Carriage return counts as a blank, so lines ending in CRLF work too.
  const char* ws = " \t\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The key of one "NAME HEXKEY" line when its name is `name` and its hex is
// whole; empty otherwise.
std::vector<uint8_t> KeyOfLine(std::string_view line, const std::string& name) {
  line = Trim(line);
  if (line.empty() || line[0] == '#') return {};
  size_t sep = line.find_first_of(" \t");
  if (sep == std::string_view::npos || line.substr(0, sep) != name) return {};
  std::string_view hex = Trim(line.substr(sep));
  std::vector<uint8_t> key = DecodeHexPrefix(hex);
  // Decoding stops silently at a bad digit, so the lengths must agree: "00ff0" yields 2 bytes,
  // which account for 4 of 5 characters, and the line is refused.
  if (key.size() * 2 != hex.size()) {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    return {};
  }
  return key;
}

}  // namespace

Lookup<SecretBytes> FindKey(const std::string& path, const std::string& name) {
  Lookup<SecretBytes> out;
  auto text = ReadProtectedFile(path);
  if (!text.ok()) {
    out.err = text.err;
    return out;
  }
  std::string_view rest = text.value;
  while (!rest.empty() && !out.found) {
    size_t nl = rest.find('\n');
    // Without a newline `nl` is npos, and the last line is all that remains.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<uint8_t> key = KeyOfLine(line, name);
    // The first usable line wins; an earlier line with the same name but broken hex is passed
    // over.
    if (!key.empty()) {
      out.value = SecretBytes(std::move(key));
      out.found = true;
    }
  }
  // The text holds the other keys as well. `rest` points into it, so the wipe has to follow the
  // loop.
  OPENSSL_cleanse(text.value.data(), text.value.size());
  return out;
}

}  // namespace ruxo::vardolin
