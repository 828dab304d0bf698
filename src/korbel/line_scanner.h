// Reads a file descriptor line by line through one reusable buffer. Lines end
// at "\n" (a "\r" before it is dropped); a last line without a line end still
// counts. A line longer than the limit (its line end included) stops the scan
// with an error.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruxo::korbel {

class LineScanner {
 public:
  static constexpr size_t kDefaultMaxLine = 65536;

  // Reads fd from its current position; fd stays owned by the caller.
  explicit LineScanner(int fd, size_t maxLine = kDefaultMaxLine);

  // Moves to the next line; false at the end of the input or on an error.
  bool Scan();
  // The current line, without its line end; valid until the next Scan.
  std::string_view Line() const { return line_; }
  // The error that stopped the scan; ok when the input simply ended.
  const Error& err() const { return err_; }

 private:
  // Reads more input behind the buffered bytes; false at end or on error.
  bool Fill();

  int fd_;
  size_t max_line_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last buffered byte
  bool eof_ = false;
  std::string_view line_;
  Error err_;
};

}  // namespace ruxo::korbel
