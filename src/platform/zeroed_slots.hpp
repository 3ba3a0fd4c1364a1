// ZeroedSlots: a table of plain slots (integers, flags) that reads zero
// until written, made without writing it. A large table is mapped from the
// system, whose fresh pages read zero and are only made when first
// touched: a table over a lexer of tens of thousands of states then costs
// the pages its owner touches, where a filled vector wrote (and faulted in)
// every slot before the first question. calloc would clear a block it
// reuses with a memset of the whole block. A small one comes from calloc.
//
// Growing replaces the table and keeps nothing of it; fitting a size it
// already holds keeps every slot as it is, so an owner that reuses the table
// for another purpose clears what it wrote itself (a list of the slots it
// set costs less than a fill of all of them). Users: the mask generation's
// per-thread lexer tables, the lexer chains, the subset automaton's
// closure rows, the lexer's byte-class step table.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace quarvel::platform {

template <typename T>
class ZeroedSlots {
  static_assert(std::is_trivially_copyable_v<T>, "slots are made zero and read as plain bytes");

 public:
  ZeroedSlots() = default;
  explicit ZeroedSlots(std::size_t n) { fit(n); }
  ZeroedSlots(const ZeroedSlots&) = delete;
  ZeroedSlots& operator=(const ZeroedSlots&) = delete;
  ZeroedSlots(ZeroedSlots&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  ZeroedSlots& operator=(ZeroedSlots&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  ~ZeroedSlots() { release(); }

  // At least n slots; true when that took a new table, every slot zero.
  bool fit(std::size_t n) {
    if (n <= size_ && slots_ != nullptr) return false;
    // One slot at least, so that `data()` is never null.
    const std::size_t bytes = (n == 0 ? 1 : n) * sizeof(T);
    void* p = nullptr;
    bool mapped = false;
    if (bytes >= MAP_FROM) {
      p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      mapped = true;
    } else {
      p = std::calloc(bytes, 1);
      if (p == nullptr) throw std::bad_alloc();
    }
    release();
    slots_ = static_cast<T*>(p);
    size_ = n;
    mapped_ = mapped;
    return true;
  }

  std::size_t size() const { return size_; }
  T* data() { return slots_; }
  const T* data() const { return slots_; }
  T& operator[](std::size_t i) { return slots_[i]; }
  const T& operator[](std::size_t i) const { return slots_[i]; }

 private:
  // From here on a table is mapped: a few pages, past which a clearing
  // memset costs more than the mapping's calls.
  static constexpr std::size_t MAP_FROM = std::size_t{64} << 10;

  void release() {
    if (slots_ == nullptr) return;
    if (mapped_) ::munmap(slots_, (size_ == 0 ? 1 : size_) * sizeof(T));
    else std::free(slots_);
    slots_ = nullptr;
    size_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace quarvel::platform
