// The module's own C++ allocations (operator new and delete) go to mimalloc.
//
// The library is opened here with dlopen(RTLD_LOCAL) instead of being linked:
// its build also exports malloc, free and operator new, and as a dependency
// of this module those exports would serve the other shared libraries loaded
// beside it (and through them the host process). Opened locally, its symbols
// join no other library's lookup scope; only the pointers below call it. The
// replacement operators themselves are not exported (the module's version
// script keeps every symbol but the init function local), so they bind to
// this module's own calls only.
//
// A block the C allocator gave (before the library was opened, when it cannot
// be opened, or from a shared library's own code) may reach our delete; it is
// recognised by address and goes back to free().
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <mimalloc.h>

namespace {

struct Mimalloc {
  decltype(&mi_malloc) malloc = nullptr;
  decltype(&mi_malloc_aligned) malloc_aligned = nullptr;
  decltype(&mi_free) free = nullptr;
  decltype(&mi_is_in_heap_region) owns = nullptr;

  Mimalloc() {
    void* library = dlopen(QUARVEL_MIMALLOC_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    auto m = reinterpret_cast<decltype(malloc)>(dlsym(library, "mi_malloc"));
    auto ma = reinterpret_cast<decltype(malloc_aligned)>(dlsym(library, "mi_malloc_aligned"));
    auto f = reinterpret_cast<decltype(free)>(dlsym(library, "mi_free"));
    auto o = reinterpret_cast<decltype(owns)>(dlsym(library, "mi_is_in_heap_region"));
    // All or nothing: a block must be freed by the allocator that made it.
    if (m == nullptr || ma == nullptr || f == nullptr || o == nullptr) return;
    malloc = m;
    malloc_aligned = ma;
    free = f;
    owns = o;
    keep_freed_pages_committed(library);
  }

  // mimalloc hands the pages of freed spans back to the system 25 ms after
  // they empty. A compile frees most of what it made, and the next one, a
  // mask replay or a request later, faults the same megabytes in again
  // (a p50 schema's compile took 280-470 fresh pages each time, the most
  // with the compile pool's threads, each keeping its own pages); on a
  // virtual machine a fresh page costs ~1.45 ms per MB. A second keeps
  // back-to-back compiles on pages they already own and still returns the
  // memory of an idle process. A delay the process sets itself stands.
  static void keep_freed_pages_committed(void* library) {
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") != nullptr) return;
    auto set = reinterpret_cast<decltype(&mi_option_set)>(dlsym(library, "mi_option_set"));
    if (set != nullptr) set(mi_option_decommit_delay, FREED_PAGES_KEPT_MS);
  }
  static constexpr long FREED_PAGES_KEPT_MS = 1000;
};

// Opened on the first allocation and never closed: blocks outlive any point
// at which closing would be safe.
[[gnu::noinline]] const Mimalloc& open_mimalloc() {
  static const Mimalloc instance;
  return instance;
}

// The opened library, published once it is opened: an allocation reads one
// pointer, where the guard of the static (and the frame its first run needs)
// sat in every allocation and release of a compile's tens of thousands.
std::atomic<const Mimalloc*> opened{nullptr};

[[gnu::always_inline]] inline const Mimalloc& mimalloc() {
  if (const Mimalloc* m = opened.load(std::memory_order_acquire)) [[likely]]
    return *m;
  const Mimalloc& m = open_mimalloc();
  opened.store(&m, std::memory_order_release);
  return m;
}

// mimalloc does not recognise its own blocks of a gigabyte by address (they
// come straight from the OS, outside its heap regions), so such a block would
// go to free() and abort the process. Blocks this large gain nothing from it
// and come from the C allocator instead, which the address test sends back
// to free().
constexpr std::size_t C_ALLOCATOR_MIN_SIZE = std::size_t{64} << 20;

[[gnu::always_inline]] inline void* try_allocate(std::size_t size, std::size_t alignment) {
  const Mimalloc& m = mimalloc();
  if (size == 0) size = 1;
  if (size >= C_ALLOCATOR_MIN_SIZE) {
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
  }
  if (alignment <= alignof(std::max_align_t)) return m.malloc != nullptr ? m.malloc(size) : std::malloc(size);
  if (m.malloc_aligned != nullptr) return m.malloc_aligned(size, alignment);
  void* block = nullptr;
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

// The C++ rule for a failed allocation: call the new-handler and retry while
// one is installed, else fail (bad_alloc, or null for the nothrow forms).
// Apart from the first try, so that the try is all an allocation runs: with
// the retry loop and its handlers in one function every allocation paid for
// their frame (a compile makes tens of thousands).
[[gnu::noinline]] void* allocate_after_failure(std::size_t size, std::size_t alignment, bool nothrow) {
  for (;;) {
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (nothrow) {
      try {
        handler();
      } catch (...) {
        return nullptr;
      }
    } else {
      handler();
    }
    if (void* block = try_allocate(size, alignment)) return block;
  }
}

[[gnu::always_inline]] inline void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  if (void* block = try_allocate(size, alignment)) [[likely]]
    return block;
  return allocate_after_failure(size, alignment, nothrow);
}

[[gnu::always_inline]] inline void release(void* block) noexcept {
  if (block == nullptr) return;
  const Mimalloc& m = mimalloc();
  if (m.owns != nullptr && m.owns(block)) {
    m.free(block);
  } else {
    std::free(block);
  }
}

std::size_t alignment_of(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0, false); }
void* operator new[](std::size_t size) { return allocate(size, 0, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, true); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, alignment_of(a), false); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, alignment_of(a), false); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, alignment_of(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, alignment_of(a), true);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
