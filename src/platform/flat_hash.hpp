// The hash maps and sets of the code base: absl's flat tables, made safe
// against an allocation that fails while they grow.
//
// absl's table sets its new capacity before it allocates the larger backing
// block, and marks a slot full before it constructs the element in it. When
// either step throws (std::bad_alloc under an address-space limit), the table
// is left describing memory it does not own, and its destructor, run while the
// exception unwinds, reads and frees garbage. `FlatHashMap` and `FlatHashSet`
// run every member that can grow the table or construct an element in it
// under a guard that undoes exactly that half-done step when it throws: the
// capacity is restored when the backing block was never replaced, and a slot
// marked full whose element was never constructed is released. After the
// exception the table holds its old elements (a range insert keeps those it
// had placed), stays usable and destructible, and the exception goes on to the
// caller (std::bad_alloc becomes MemoryError at the module boundary).
//
// The guard costs two loads and no branch on the path that does not throw.
// Copies and range constructions insert element by element under the guard,
// since absl's own versions cannot be repaired once they have thrown.
// Lookups, erasure and iteration are absl's, unchanged.
#pragma once

#include <absl/base/config.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// The repair below knows the table bookkeeping of this Abseil release; a new
// release must be read again (resize, prepare_insert, emplace_at) first.
#if ABSL_LTS_RELEASE_VERSION != 20220623
#error "platform/flat_hash.hpp: check the repair against this Abseil release's raw_hash_set.h"
#endif

namespace quarvel::platform::flat_hash_detail {

// The slot whose element construction threw last on this thread, written only
// on that failure; the guard of the table that owns the slot consumes it.
inline thread_local const void* failed_construction = nullptr;

// Test hook: when non-zero, counts the table allocations down and makes the
// one that reaches zero throw std::bad_alloc.
inline thread_local std::size_t allocation_failure_countdown = 0;

inline void fail_if_injected() {
  if (allocation_failure_countdown != 0 && --allocation_failure_countdown == 0) throw std::bad_alloc();
}

}  // namespace quarvel::platform::flat_hash_detail

namespace absl {
ABSL_NAMESPACE_BEGIN
namespace container_internal {

// raw_hash_set befriends this name, and that is the only way to reach the
// bookkeeping the repair needs; nothing else in the program defines it.
struct RawHashSetTestOnlyAccess {
  struct Mark {
    std::size_t capacity;
    const ctrl_t* ctrl;
  };

  template <class P, class H, class E, class A>
  static Mark mark(const raw_hash_set<P, H, E, A>& table) {
    return {table.capacity_, table.ctrl_};
  }

  template <class P, class H, class E, class A>
  static void repair(raw_hash_set<P, H, E, A>& table, Mark before) {
    const void* failed = std::exchange(quarvel::platform::flat_hash_detail::failed_construction, nullptr);
    // A resize that threw while allocating has set the new capacity and kept
    // the old block; every other field still describes the old block.
    if (table.capacity_ != before.capacity && table.ctrl_ == before.ctrl) {
      table.capacity_ = before.capacity;
      return;
    }
    if (failed == nullptr || table.capacity_ == 0) return;
    using Slot = typename raw_hash_set<P, H, E, A>::slot_type;
    const auto first = reinterpret_cast<std::uintptr_t>(table.slots_);
    const auto at = reinterpret_cast<std::uintptr_t>(failed);
    if (at < first || at >= first + table.capacity_ * sizeof(Slot) || (at - first) % sizeof(Slot) != 0) return;
    const std::size_t index = (at - first) / sizeof(Slot);
    // The slot was counted and marked full before its element threw; unmark
    // it without destroying the element that does not exist.
    if (IsFull(table.ctrl_[index])) table.erase_meta_only(table.iterator_at(index));
  }
};

}  // namespace container_internal
ABSL_NAMESPACE_END
}  // namespace absl

namespace quarvel::platform {

namespace flat_hash_detail {

using Access = absl::container_internal::RawHashSetTestOnlyAccess;

template <class Table, class Step>
decltype(auto) guarded(Table& table, Step&& step) {
  const Access::Mark before = Access::mark(table);
  try {
    return step();
  } catch (...) {
    Access::repair(table, before);
    throw;
  }
}

// The tables' allocator: std::allocator's memory, plus the record of a failed
// element construction that the guard reads.
template <class T>
struct TableAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    fail_if_injected();
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* block, std::size_t n) noexcept { std::allocator<T>{}.deallocate(block, n); }

  template <class U, class... Args>
  void construct(U* slot, Args&&... args) {
    if constexpr (std::is_nothrow_constructible_v<U, Args&&...>) {
      ::new (static_cast<void*>(slot)) U(std::forward<Args>(args)...);
    } else {
      try {
        ::new (static_cast<void*>(slot)) U(std::forward<Args>(args)...);
      } catch (...) {
        failed_construction = slot;
        throw;
      }
    }
  }

  template <class U>
  friend bool operator==(const TableAllocator&, const TableAllocator<U>&) noexcept {
    return true;
  }
};

// The members shared by the map and the set, over the absl table `Base`.
template <class Base>
class GuardedTable : public Base {
 public:
  using typename Base::allocator_type;
  using typename Base::const_iterator;
  using typename Base::hasher;
  using typename Base::init_type;
  using typename Base::iterator;
  using typename Base::key_equal;
  using typename Base::size_type;
  using typename Base::value_type;

  // Growing the table moves its elements; a move that throws half-way could
  // not be undone.
  static_assert(std::is_nothrow_move_constructible_v<init_type>, "table elements must move without throwing");

  GuardedTable() = default;
  explicit GuardedTable(size_type bucket_count, const hasher& hash = hasher(), const key_equal& eq = key_equal(),
                        const allocator_type& alloc = allocator_type())
      : Base(bucket_count, hash, eq, alloc) {}
  template <class InputIt>
  GuardedTable(InputIt first, InputIt last, size_type bucket_count = 0, const hasher& hash = hasher(),
               const key_equal& eq = key_equal(), const allocator_type& alloc = allocator_type())
      : Base(bucket_count, hash, eq, alloc) {
    insert(first, last);
  }
  GuardedTable(std::initializer_list<value_type> init, size_type bucket_count = 0, const hasher& hash = hasher(),
               const key_equal& eq = key_equal(), const allocator_type& alloc = allocator_type())
      : GuardedTable(init.begin(), init.end(), bucket_count, hash, eq, alloc) {}
  GuardedTable(const GuardedTable& other) : Base(0, other.hash_function(), other.key_eq(), other.get_allocator()) {
    reserve(other.size());
    insert(other.begin(), other.end());
  }
  GuardedTable(GuardedTable&&) = default;
  GuardedTable& operator=(const GuardedTable& other) {
    if (this != &other) {
      GuardedTable copy(other);
      this->swap(copy);
    }
    return *this;
  }
  GuardedTable& operator=(GuardedTable&&) = default;

  template <class... Args>
  decltype(auto) insert(Args&&... args) {
    return guarded(*this, [&]() -> decltype(auto) { return Base::insert(std::forward<Args>(args)...); });
  }
  std::pair<iterator, bool> insert(init_type&& value) {
    return guarded(*this, [&] { return Base::insert(std::move(value)); });
  }
  iterator insert(const_iterator hint, init_type&& value) {
    return guarded(*this, [&] { return Base::insert(hint, std::move(value)); });
  }
  // One guarded insert per element: the repair can undo only the last step.
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }
  void insert(std::initializer_list<init_type> values) { insert(values.begin(), values.end()); }

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return guarded(*this, [&] { return Base::emplace(std::forward<Args>(args)...); });
  }
  template <class... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    return guarded(*this, [&] { return Base::emplace_hint(hint, std::forward<Args>(args)...); });
  }

  // Reserving room first leaves absl's merge nothing to allocate.
  template <class Other>
  void merge(Other& source) {
    reserve(this->size() + source.size());
    Base::merge(source);
  }
  template <class Other>
  void merge(Other&& source) {
    merge(source);
  }

  void reserve(size_type n) {
    guarded(*this, [&] { Base::reserve(n); });
  }
  void rehash(size_type n) {
    guarded(*this, [&] { Base::rehash(n); });
  }
};

}  // namespace flat_hash_detail

template <class T, class Hash = absl::container_internal::hash_default_hash<T>,
          class Eq = absl::container_internal::hash_default_eq<T>>
class FlatHashSet
    : public flat_hash_detail::GuardedTable<absl::flat_hash_set<T, Hash, Eq, flat_hash_detail::TableAllocator<T>>> {
  using Guarded =
      flat_hash_detail::GuardedTable<absl::flat_hash_set<T, Hash, Eq, flat_hash_detail::TableAllocator<T>>>;

 public:
  using Guarded::Guarded;
};

template <class K, class V, class Hash = absl::container_internal::hash_default_hash<K>,
          class Eq = absl::container_internal::hash_default_eq<K>>
class FlatHashMap
    : public flat_hash_detail::GuardedTable<
          absl::flat_hash_map<K, V, Hash, Eq, flat_hash_detail::TableAllocator<std::pair<const K, V>>>> {
  using Table = absl::flat_hash_map<K, V, Hash, Eq, flat_hash_detail::TableAllocator<std::pair<const K, V>>>;
  using Guarded = flat_hash_detail::GuardedTable<Table>;

 public:
  using Guarded::Guarded;
  using typename Guarded::const_iterator;
  using typename Guarded::iterator;

  template <class... Args>
  decltype(auto) try_emplace(Args&&... args) {
    return flat_hash_detail::guarded(
        *this, [&]() -> decltype(auto) { return Table::try_emplace(std::forward<Args>(args)...); });
  }
  // The key-typed forms take a braced key.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    return flat_hash_detail::guarded(*this, [&] { return Table::try_emplace(key, std::forward<Args>(args)...); });
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    return flat_hash_detail::guarded(
        *this, [&] { return Table::try_emplace(std::move(key), std::forward<Args>(args)...); });
  }
  template <class... Args>
  decltype(auto) insert_or_assign(Args&&... args) {
    return flat_hash_detail::guarded(
        *this, [&]() -> decltype(auto) { return Table::insert_or_assign(std::forward<Args>(args)...); });
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    return flat_hash_detail::guarded(*this, [&] { return Table::insert_or_assign(key, std::forward<M>(value)); });
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
    return flat_hash_detail::guarded(
        *this, [&] { return Table::insert_or_assign(std::move(key), std::forward<M>(value)); });
  }
  V& operator[](const K& key) {
    return flat_hash_detail::guarded(*this, [&]() -> V& { return Table::operator[](key); });
  }
  V& operator[](K&& key) {
    return flat_hash_detail::guarded(*this, [&]() -> V& { return Table::operator[](std::move(key)); });
  }
};

}  // namespace quarvel::platform
