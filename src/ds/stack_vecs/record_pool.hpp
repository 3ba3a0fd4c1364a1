// Per-thread recycling of the small records of the parser stacks: stack
// nodes, roots and the value buffers of their runs.
//
// A commit replaces the parse by a new stack graph, and the graph it
// replaces is dropped a step later; every step thus frees about as many
// records of each size as it makes. `RecordPool<Size>` keeps freed blocks of
// one size on a list of the freeing thread and hands them out again, so a
// steady stream of steps asks the heap for nothing. A block may be freed on
// another thread than the one that made it (graphs are shared between
// states); it then joins that thread's list.
//
// Bounds: at most `RECORD_POOL_BLOCKS` blocks per size and thread are kept,
// the rest go back to the heap; a thread's lists are emptied into the heap
// when it ends, and frees after that go straight to the heap. Under the
// address sanitizer every block comes from and goes to the heap, so that
// its use-after-free checks keep seeing stack records.
//
// Users: `NodeBody`, `RootBody`, the owned runs of `DynStackVec`, the
// map nodes of a parse's entries (`RecordAllocator`) and the side maps'
// records (`SideMapRecord`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace quarvel::ds::stack_vecs {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool RECORD_POOL_ON = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool RECORD_POOL_ON = false;
#else
inline constexpr bool RECORD_POOL_ON = true;
#endif
#else
inline constexpr bool RECORD_POOL_ON = true;
#endif

inline constexpr std::uint32_t RECORD_POOL_BLOCKS = 4096;

namespace detail {

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that it stays readable while and after the
// thread's destructors run. `drained` says that the list's drain at thread
// end is in place: the drain is set up at the first release, and a release
// thereafter reads this one thread-local record alone (each thread-local of
// a loaded module is a call to find).
struct FreeList {
  FreeBlock* head = nullptr;
  std::uint32_t count = 0;
  bool closed = false;
  bool drained = false;
};

// The list's address is a call to find (general-dynamic model, so that the
// module may be loaded late); the empty asm hands the address on as an
// opaque value, so that the compiler keeps it in a register for the rest of
// the caller instead of repeating the call at each use.
template <std::size_t Size>
FreeList& free_list() {
  thread_local FreeList list;
  FreeList* p = &list;
#if defined(__GNUC__)
  asm("" : "+r"(p));
#endif
  return *p;
}

// Empties the list into the heap at thread end and closes it.
template <std::size_t Size>
struct FreeListDrain {
  ~FreeListDrain() {
    FreeList& list = free_list<Size>();
    while (FreeBlock* b = list.head) {
      list.head = b->next;
      ::operator delete(static_cast<void*>(b));
    }
    list.count = 0;
    list.closed = true;
  }
};

// Constructed after the list, so it drains the list before the list itself
// goes at thread end.
template <std::size_t Size>
[[gnu::noinline, gnu::cold]] void drain_at_thread_end(FreeList& list) {
  thread_local FreeListDrain<Size> drain;
  (void)drain;
  list.drained = true;
}

}  // namespace detail

template <std::size_t Size>
class RecordPool {
  static_assert(Size >= sizeof(detail::FreeBlock));

 public:
  static void* allocate() {
    if constexpr (RECORD_POOL_ON) {
      detail::FreeList& list = detail::free_list<Size>();
      if (detail::FreeBlock* b = list.head) {
        list.head = b->next;
        --list.count;
        return b;
      }
    }
    return ::operator new(Size);
  }

  static void release(void* p) noexcept {
    if (p == nullptr) return;
    if constexpr (RECORD_POOL_ON) {
      detail::FreeList& list = detail::free_list<Size>();
      if (!list.closed && list.count < RECORD_POOL_BLOCKS) {
        if (!list.drained) [[unlikely]]
          detail::drain_at_thread_end<Size>(list);
        auto* b = static_cast<detail::FreeBlock*>(p);
        b->next = list.head;
        list.head = b;
        ++list.count;
        return;
      }
    }
    ::operator delete(p);
  }
};

// Size classes of the run buffers: 4 to 64 values in powers of two; longer
// runs use the heap. A Segment holds at most 64 values, so the classes cover
// every run a step builds.
inline constexpr std::size_t POOLED_VALUE_LIMIT = 64;

inline void* allocate_values(std::size_t n) {
  if (n <= 4) return RecordPool<4 * sizeof(std::uint32_t)>::allocate();
  if (n <= 8) return RecordPool<8 * sizeof(std::uint32_t)>::allocate();
  if (n <= 16) return RecordPool<16 * sizeof(std::uint32_t)>::allocate();
  if (n <= 32) return RecordPool<32 * sizeof(std::uint32_t)>::allocate();
  if (n <= 64) return RecordPool<64 * sizeof(std::uint32_t)>::allocate();
  return ::operator new(n * sizeof(std::uint32_t));
}

inline void release_values(void* p, std::size_t n) noexcept {
  if (n <= 4) return RecordPool<4 * sizeof(std::uint32_t)>::release(p);
  if (n <= 8) return RecordPool<8 * sizeof(std::uint32_t)>::release(p);
  if (n <= 16) return RecordPool<16 * sizeof(std::uint32_t)>::release(p);
  if (n <= 32) return RecordPool<32 * sizeof(std::uint32_t)>::release(p);
  if (n <= 64) return RecordPool<64 * sizeof(std::uint32_t)>::release(p);
  ::operator delete(p);
}

// The allocator of owned runs: capacities are requested and returned with
// the same count, so a buffer goes back to the class it came from.
template <typename T>
struct RunAllocator {
  static_assert(sizeof(T) == sizeof(std::uint32_t));
  using value_type = T;
  RunAllocator() noexcept = default;
  template <typename U>
  RunAllocator(const RunAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > POOLED_VALUE_LIMIT && n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_values(n));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_values(p, n); }
  friend bool operator==(const RunAllocator&, const RunAllocator&) noexcept { return true; }
};

// The allocator of node-based containers whose nodes come and go with the
// steps: one node at a time from the pool of its size, anything else from
// the heap.
template <typename T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() noexcept = default;
  template <typename U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(RecordPool<sizeof(T)>::allocate());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) return RecordPool<sizeof(T)>::release(p);
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const RecordAllocator&, const RecordAllocator&) noexcept { return true; }
};

}  // namespace quarvel::ds::stack_vecs
