// The shared record behind every token set and weight: one allocation holding
// a strong count, a weak count and the immutable content.
//
// Invariants:
// - The content lives while the strong count is above zero and is destroyed
//   the moment it falls to zero.
// - The allocation lives until the weak count reaches zero. All strong
//   handles together hold one weak count, so an allocation is never freed
//   while a strong or weak reference exists. Identity-keyed caches hold weak
//   references to their keys, so a key address can never be reused by a new
//   record while the cache entry exists.
// - A weak reference upgrades only while the strong count is above zero (a
//   compare-and-swap loop that gives up on zero), so a dying record is never
//   revived.
// Identity is the address of the content; it orders records wherever
// operands are sorted. Used by the token-set and weight layer only.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace quarvel::ds {

template <typename T>
struct SharedRecord {
  std::atomic<std::uint64_t> strong{1};
  std::atomic<std::uint64_t> weak{1};  // one for all strong handles together
  alignas(T) unsigned char storage[sizeof(T)];

  T* content() { return std::launder(reinterpret_cast<T*>(storage)); }
  const T* content() const { return std::launder(reinterpret_cast<const T*>(storage)); }

  void add_strong() { strong.fetch_add(1, std::memory_order_relaxed); }
  void add_weak() { weak.fetch_add(1, std::memory_order_relaxed); }
  void release_strong() {
    if (strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      content()->~T();
      release_weak();
    }
  }
  void release_weak() {
    if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool try_add_strong() {
    std::uint64_t n = strong.load(std::memory_order_relaxed);
    while (n != 0) {
      if (strong.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  bool alive() const { return strong.load(std::memory_order_acquire) != 0; }
};

template <typename T>
class Weak;

// A strong handle. Null only when default-constructed or moved from.
template <typename T>
class Shared {
 public:
  Shared() = default;
  template <typename... Args>
  static Shared make(Args&&... args) {
    auto* record = new SharedRecord<T>;
    try {
      new (record->storage) T(std::forward<Args>(args)...);
    } catch (...) {
      delete record;
      throw;
    }
    return Shared(record);
  }
  Shared(const Shared& other) : record_(other.record_) {
    if (record_) record_->add_strong();
  }
  Shared(Shared&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  Shared& operator=(const Shared& other) {
    // Read the record before `reset`, which clears it on self-assignment.
    SharedRecord<T>* record = other.record_;
    if (record) record->add_strong();
    reset();
    record_ = record;
    return *this;
  }
  Shared& operator=(Shared&& other) noexcept {
    if (this != &other) {
      reset();
      record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
  }
  ~Shared() { reset(); }

  void reset() {
    if (record_) std::exchange(record_, nullptr)->release_strong();
  }
  explicit operator bool() const { return record_ != nullptr; }
  const T& operator*() const { return *record_->content(); }
  const T* operator->() const { return record_->content(); }
  const T* get() const { return record_ ? record_->content() : nullptr; }
  // The address of the content: the record's identity.
  std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(get()); }
  std::uint64_t strong_count() const { return record_ ? record_->strong.load(std::memory_order_relaxed) : 0; }

  friend bool operator==(const Shared& a, const Shared& b) { return a.record_ == b.record_; }

 private:
  friend class Weak<T>;
  explicit Shared(SharedRecord<T>* record) : record_(record) {}
  SharedRecord<T>* record_ = nullptr;
};

template <typename T>
bool same_record(const Shared<T>& a, const Shared<T>& b) {
  return a == b;
}

// A weak reference: pins the allocation (and so the identity), not the content.
template <typename T>
class Weak {
 public:
  Weak() = default;
  explicit Weak(const Shared<T>& strong) : record_(strong.record_) {
    if (record_) record_->add_weak();
  }
  Weak(const Weak& other) : record_(other.record_) {
    if (record_) record_->add_weak();
  }
  Weak(Weak&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  Weak& operator=(const Weak& other) {
    SharedRecord<T>* record = other.record_;
    if (record) record->add_weak();
    reset();
    record_ = record;
    return *this;
  }
  Weak& operator=(Weak&& other) noexcept {
    if (this != &other) {
      reset();
      record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
  }
  ~Weak() { reset(); }

  void reset() {
    if (record_) std::exchange(record_, nullptr)->release_weak();
  }
  // A new strong handle, or a null one when the record has died.
  Shared<T> upgrade() const {
    if (record_ && record_->try_add_strong()) return Shared<T>(record_);
    return Shared<T>();
  }
  bool alive() const { return record_ && record_->alive(); }
  std::uintptr_t identity() const {
    return record_ ? reinterpret_cast<std::uintptr_t>(record_->storage) : 0;
  }
  bool refers_to(const Shared<T>& strong) const { return record_ == strong.record_; }

 private:
  SharedRecord<T>* record_ = nullptr;
};

}  // namespace quarvel::ds
