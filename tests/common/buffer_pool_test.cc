#include "common/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/byte_buffer.h"

namespace ruxo {
namespace {

TEST(BufferPoolTest, LargeBuffersAreRecycledOnlyAfterTheLastReference) {
  BufferPool& pool = BufferPool::Instance();
  std::shared_ptr<uint8_t[]> a = pool.Take(1 << 20);
  uint8_t* first = a.get();
  std::memset(first, 0xAB, 1 << 20);  // the whole size class is usable
  std::shared_ptr<uint8_t[]> keep = a;
  a.reset();
  std::shared_ptr<uint8_t[]> b = pool.Take(1 << 20);
  EXPECT_NE(b.get(), first);  // still referenced: not handed out again
  keep.reset();
  std::shared_ptr<uint8_t[]> c = pool.Take((1 << 20) - 100);  // same size class
  EXPECT_EQ(c.get(), first);
}

TEST(BufferPoolTest, ViewsKeepAPooledBufferAlive) {
  BytesView view;
  const uint8_t* data;
  {
    SharedBytes buf = SharedBytes::Allocate(256 << 10);
    std::memset(buf.data(), 7, buf.size());
    view = buf.View(4096, 4096);
    data = buf.data();
  }
  // A Take of the same class must not reuse the buffer the view still holds.
  std::shared_ptr<uint8_t[]> other = BufferPool::Instance().Take(256 << 10);
  EXPECT_NE(other.get(), data);
  EXPECT_EQ(view.data[0], 7);
  EXPECT_EQ(view.data[4095], 7);
}

}  // namespace
}  // namespace ruxo
