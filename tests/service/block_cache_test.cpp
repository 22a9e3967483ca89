/*
 * Checks that freed blocks are kept by size class and handed out again, using pointer equality to
 * prove reuse and kept_bytes() to count what is held. Each test has its own cache, so that count
 * starts from nothing.
 */
#include "service/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lumenwick {
namespace {

TEST(BlockCache, HandsAFreedBlockToTheNextRequestOfItsClass) {
  BlockCache cache;
  void* first = cache.allocate(100);
  std::memset(first, 0xab, 100);  // the whole size is usable (ASan checks)
  cache.free(first);
  // The count is in whole class blocks: the 100 bytes requested occupy 128.
  EXPECT_EQ(cache.kept_bytes(), 128u);
  // 65..128 bytes share a class: the kept block comes back.
  void* second = cache.allocate(128);
  EXPECT_EQ(second, first);
  EXPECT_EQ(cache.kept_bytes(), 0u);
  // Another class does not take it.
  cache.free(second);
  void* small = cache.allocate(10);
  EXPECT_NE(small, second);
  cache.free(small);
}

TEST(BlockCache, LargeBlocksPassStraightThrough) {
  BlockCache cache;
  // One byte past the largest class, so free() has no class to keep the block under.
  const std::size_t large = BlockCache::CLASS_BYTES * BlockCache::CLASSES + 1;
  void* block = cache.allocate(large);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, large);
  cache.free(block);
  EXPECT_EQ(cache.kept_bytes(), 0u);
}

TEST(BlockCache, ReallocateKeepsTheBytesAcrossClassesAndIntoTheHeap) {
  BlockCache cache;
  auto* block = static_cast<unsigned char*>(cache.reallocate(nullptr, 40));
  for (int i = 0; i < 40; ++i) block[i] = static_cast<unsigned char>(i);
  // Results are only compared here, so block stays valid only if neither call moves it.
  EXPECT_EQ(cache.reallocate(block, 64), block);  // still fits its class
  EXPECT_EQ(cache.reallocate(block, 8), block);   // shrinking keeps the block
  for (const std::size_t size : {std::size_t{300}, std::size_t{5000}}) {
    block = static_cast<unsigned char*>(cache.reallocate(block, size));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(block[i], i) << "at " << size;
    // Touches the rest of the new size, 260 bytes at 300, leaving the 40 checked bytes intact.
    std::memset(block + 40, 0xee, size - 40);
  }
  cache.free(block);
}

TEST(BlockCache, ZeroedBlocksAreZeroEvenWhenRecycled) {
  BlockCache cache;
  void* dirty = cache.allocate(200);
  std::memset(dirty, 0xff, 200);
  cache.free(dirty);
  auto* zeroed = static_cast<unsigned char*>(cache.allocate_zeroed(10, 20));
  // Without proof of reuse, fresh memory that happened to be zero could pass the loop below.
  ASSERT_EQ(static_cast<void*>(zeroed), dirty);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  cache.free(zeroed);
  EXPECT_EQ(cache.allocate_zeroed(SIZE_MAX / 2, 4), nullptr);  // count * size overflows
  // Adding more than 4 bytes for rounding or bookkeeping would wrap this to a tiny size.
  EXPECT_EQ(cache.allocate(SIZE_MAX - 4), nullptr);
}

TEST(BlockCache, KeepsNoMoreThanItsBoundAndReleasesAll) {
  BlockCache cache;
  std::vector<void*> blocks;
  // All 200 are live together, so none is recycled and 51200 bytes are offered to the cache.
  for (int i = 0; i < 200; ++i) blocks.push_back(cache.allocate(256));
  for (void* block : blocks) cache.free(block);
  EXPECT_EQ(cache.kept_bytes(), BlockCache::MAX_KEPT_BYTES);
  cache.release();
  EXPECT_EQ(cache.kept_bytes(), 0u);
  // Usable after a release; LeakSanitizer checks that nothing kept is lost.
  void* again = cache.allocate(256);
  cache.free(again);
}

}  // namespace
}  // namespace lumenwick
