// Intrusive reference counting for the shared, immutable records of the
// parser stacks (graph-structured-stack nodes and roots, shared value arrays,
// persistent-map nodes).
//
// A record derives from `RcCounted`; `Rc<T>` holds one counted reference.
// Counts are atomic, so finished records may be shared between threads. The
// in-place paths of the stack code rely on `unique()`: a record whose only
// holder is the caller's handle may be changed, because no other holder can
// appear except by copying that very handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace quarvel::platform {

class RcCounted {
 public:
  RcCounted() = default;
  RcCounted(const RcCounted&) : count_(0) {}
  RcCounted& operator=(const RcCounted&) { return *this; }

  void rc_acquire() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // True when this release dropped the last reference.
  bool rc_release() const noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::uint64_t rc_count() const noexcept { return count_.load(std::memory_order_acquire); }
  // Claims a record held once for writing (count 1 -> 0); `rc_restore` undoes it.
  bool rc_claim() const noexcept {
    std::uint64_t one = 1;
    return count_.compare_exchange_strong(one, 0, std::memory_order_acquire);
  }
  void rc_restore() const noexcept { count_.store(1, std::memory_order_release); }

 private:
  mutable std::atomic<std::uint64_t> count_{0};
};

template <typename T>
class Rc {
 public:
  Rc() noexcept = default;
  // Adopts a freshly allocated record (count 0) or adds a reference to a live one.
  explicit Rc(T* record) noexcept : p_(record) {
    if (p_) p_->rc_acquire();
  }
  Rc(const Rc& other) noexcept : p_(other.p_) {
    if (p_) p_->rc_acquire();
  }
  Rc(Rc&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Rc& operator=(const Rc& other) noexcept {
    Rc(other).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& other) noexcept {
    Rc(std::move(other)).swap(*this);
    return *this;
  }
  ~Rc() { reset(); }

  template <typename... Args>
  static Rc make(Args&&... args) {
    return Rc(new T(std::forward<Args>(args)...));
  }

  // The test and the count stay inline; the record's destruction, which
  // brings its own members' releases, does not: most handles that end are
  // empty (moved from) or not the last, and a call per handle would cost
  // more than the release it guards.
  void reset() noexcept {
    if (p_ && p_->rc_release()) destroy(p_);
    p_ = nullptr;
  }
  void swap(Rc& other) noexcept { std::swap(p_, other.p_); }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool unique() const noexcept { return p_ && p_->rc_count() == 1; }
  bool same(const Rc& other) const noexcept { return p_ == other.p_; }
  friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.p_ == b.p_; }

  // Gives up the reference without releasing it (paired with `adopt_raw`).
  T* release_raw() noexcept { return std::exchange(p_, nullptr); }
  static Rc adopt_raw(T* record) noexcept {
    Rc r;
    r.p_ = record;
    return r;
  }

 private:
  [[gnu::noinline]] static void destroy(T* record) noexcept { delete record; }

  T* p_ = nullptr;
};

}  // namespace quarvel::platform
