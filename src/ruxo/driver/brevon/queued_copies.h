// The queued copies of one block, oldest first. Almost every block has a
// single copy, so the first lives inline and only overwrites of a block
// that is still queued allocate.
#pragma once

#include <cstddef>
#include <vector>

#include "common/byte_buffer.h"

namespace ruxo::brevon {

class QueuedCopies {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  void push_back(BytesView copy) {
    if (count_ == 0) {
      first_ = std::move(copy);
    } else {
      more_.push_back(std::move(copy));
    }
    ++count_;
  }

  // The newest copy; the list must not be empty.
  const BytesView& back() const { return more_.empty() ? first_ : more_.back(); }

  // Drops the oldest copy.
  void pop_front() {
    if (count_ == 0) return;
    if (more_.empty()) {
      first_ = BytesView{};
    } else {
      first_ = std::move(more_.front());
      more_.erase(more_.begin());
    }
    --count_;
  }

 private:
  BytesView first_;
  std::vector<BytesView> more_;  // no allocation until a second copy
  size_t count_ = 0;
};

}  // namespace ruxo::brevon
