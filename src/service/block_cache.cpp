/*
 * Serves small requests from lists of freed blocks, one list per size class, and falls back to
 * malloc. The capacity stored ahead of each block lets free and reallocate work without being told
 * a size. It survives while a block is kept, because the list link overwrites only the block's own
 * bytes.
 */
#include "service/block_cache.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lumenwick {
namespace {

// Each block is preceded by its capacity, in room that keeps the block aligned as malloc's are.
constexpr std::size_t HEADER = alignof(std::max_align_t) > sizeof(std::size_t) ? alignof(std::max_align_t)
                                                                                 : sizeof(std::size_t);
constexpr std::size_t LARGEST_KEPT = BlockCache::CLASS_BYTES * BlockCache::CLASSES;

std::size_t& capacity_of(void* block) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - HEADER);
}

void* heap_block(std::size_t capacity) {
  if (capacity > SIZE_MAX - HEADER) return nullptr;
  auto* raw = static_cast<char*>(std::malloc(HEADER + capacity));
  if (!raw) return nullptr;
  void* block = raw + HEADER;
  capacity_of(block) = capacity;
  return block;
}

void heap_free(void* block) { std::free(static_cast<char*>(block) - HEADER); }

}  // namespace

void* BlockCache::allocate(std::size_t size) noexcept {
  if (size > LARGEST_KEPT) return heap_block(size);
  // Size 1 to 64 gives class 0, 65 gives class 1 (a 128-byte block) and 512 gives class 7; zero is
  // set apart because size - 1 would wrap.
  const std::size_t cls = size == 0 ? 0 : (size - 1) / CLASS_BYTES;
  if (FreeBlock* kept = free_[cls]) {
    free_[cls] = kept->next;
    kept_bytes_ -= (cls + 1) * CLASS_BYTES;
    return kept;
  }
  return heap_block((cls + 1) * CLASS_BYTES);
}

void* BlockCache::allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  // Refuses a product that would wrap and yield a block too small for the count.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = allocate(count * size);
  if (block) std::memset(block, 0, count * size);
  return block;
}

void* BlockCache::reallocate(void* block, std::size_t size) noexcept {
  if (!block) return allocate(size);
  const std::size_t capacity = capacity_of(block);
  if (size <= capacity) return block;
  void* larger = allocate(size);
  if (!larger) return nullptr;  // the old block stays valid, as with realloc
  // The old capacity is copied since the size once asked for is not recorded; it fits, as the new
  // block holds at least `size`, which is larger.
  std::memcpy(larger, block, capacity);
  free(block);
  return larger;
}

void BlockCache::free(void* block) noexcept {
  if (!block) return;
  const std::size_t capacity = capacity_of(block);
  if (capacity > LARGEST_KEPT || kept_bytes_ + capacity > MAX_KEPT_BYTES) {
    heap_free(block);
    return;
  }
  // Capacities up to LARGEST_KEPT are whole multiples of CLASS_BYTES, so 128 maps back to class 1.
  const std::size_t cls = capacity / CLASS_BYTES - 1;
  auto* kept = static_cast<FreeBlock*>(block);
  kept->next = free_[cls];
  free_[cls] = kept;
  kept_bytes_ += capacity;
}

void BlockCache::release() noexcept {
  for (FreeBlock*& head : free_) {
    while (FreeBlock* block = head) {
      head = block->next;
      heap_free(block);
    }
  }
  kept_bytes_ = 0;
}

}  // namespace lumenwick
