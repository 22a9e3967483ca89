#pragma once
// A small-block cache in front of the heap for one HTTP/2 session. nghttp2
// allocates and frees the same few small sizes for every stream (its stream
// record, outbound items, copies of the reply's fields, decoded header
// buffers); a session's own cache hands them back without the general heap.
// Not thread-safe: a session is used by one thread at a time.
#include <array>
#include <cstddef>

namespace lumenwick {

class BlockCache {
 public:
  // Sizes up to CLASS_BYTES * CLASSES are rounded up to a multiple of
  // CLASS_BYTES and kept when freed; larger ones go straight to the heap.
  static constexpr std::size_t CLASS_BYTES = 64;
  static constexpr std::size_t CLASSES = 8;
  // What the cache keeps at most: a bound per connection, however many
  // streams came and went.
  static constexpr std::size_t MAX_KEPT_BYTES = 8 * 1024;

  BlockCache() = default;
  ~BlockCache() { release(); }
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // As malloc, calloc, realloc and free; null when the heap has no room.
  void* allocate(std::size_t size) noexcept;
  void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
  void* reallocate(void* block, std::size_t size) noexcept;
  void free(void* block) noexcept;

  // Gives every kept block back to the heap.
  void release() noexcept;
  std::size_t kept_bytes() const noexcept { return kept_bytes_; }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  std::array<FreeBlock*, CLASSES> free_{};
  std::size_t kept_bytes_ = 0;
};

}  // namespace lumenwick
