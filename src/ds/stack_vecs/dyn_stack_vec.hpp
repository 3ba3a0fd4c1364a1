// Stack-value vectors: runs of u32 parser states, bottom first, top last.
//
// Two storage variants, chosen once per process by `STACKVEC` (see
// dispatch.hpp): an owned buffer, or a prefix of a shared, reference-counted
// array (`ArcArrayVec`). Every derived vector keeps the variant of its
// inputs; only the constructors read the setting, so one process holds one
// variant. In the shared variant removing the top value costs nothing (same
// array, shorter prefix) and the sole holder of an array may append to it in
// place; a vector placed in a GSS node is never changed again. Owned runs
// take their buffers from the per-thread record pool (record_pool.hpp).
//
// Users: `Segment` nodes of the graph-structured stack and the run of a
// `VirtualStack`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ds/stack_vecs/record_pool.hpp"
#include "platform/rc.hpp"

namespace quarvel::ds::stack_vecs {

// The shared array behind the shared variant; its current length is
// `values.size()`. Elements past a handle's prefix belong to other handles.
struct SharedStackArray : platform::RcCounted {
  std::vector<std::uint32_t> values;
};
using SharedStackArrayRc = platform::Rc<SharedStackArray>;

class DynStackVec {
 public:
  // An empty vector in the variant of `STACKVEC`.
  DynStackVec();

  static DynStackVec single(std::uint32_t value);                // stack_vec_single
  static DynStackVec from_vec(std::vector<std::uint32_t> values);  // stack_vec_from_vec
  static DynStackVec from_span(std::span<const std::uint32_t> values);  // stack_vec_from_span
  static DynStackVec empty_like(const DynStackVec& other);

  DynStackVec(const DynStackVec& other);  // shared: one more handle; owned: exact copy
  DynStackVec& operator=(const DynStackVec& other);  // keeps this vector's owned capacity
  DynStackVec(DynStackVec&&) noexcept = default;
  DynStackVec& operator=(DynStackVec&&) noexcept = default;

  bool is_shared() const { return shared_; }
  std::size_t size() const { return shared_ ? prefix_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  std::span<const std::uint32_t> view() const;
  std::uint32_t operator[](std::size_t i) const;
  std::optional<std::uint32_t> top() const;
  const SharedStackArray* array() const { return array_.get(); }

  // The same values without the top one (requires size >= 1).
  DynStackVec without_top() const;
  // The first n values (n <= size); the shared variant keeps the array.
  DynStackVec prefix(std::size_t n) const;
  // Drops the top n values of this vector in place (n <= size).
  void truncate(std::size_t n_kept);
  // Owned variant: appends in place. Shared variant: see try_push_in_place.
  void push_owned(std::uint32_t value);
  // Shared variant only: appends when this handle is the array's sole holder.
  bool try_push_in_place(std::uint32_t value);
  // Shared variant: the values then `value` in a fresh array of its own.
  void push_copying(std::uint32_t value);

  friend DynStackVec try_append(const DynStackVec& a, const DynStackVec& b);
  friend bool stack_vec_eq(const DynStackVec& a, const DynStackVec& b);

 private:
  DynStackVec(bool shared) : shared_(shared) {}
  void check_prefix() const;

  bool shared_ = false;
  std::size_t prefix_ = 0;
  std::vector<std::uint32_t, RunAllocator<std::uint32_t>> owned_;
  SharedStackArrayRc array_;
};

// a ++ b (b on top); both must have the same variant.
DynStackVec try_append(const DynStackVec& a, const DynStackVec& b);
bool stack_vec_eq(const DynStackVec& a, const DynStackVec& b);
DynStackVec stack_vec_single(std::uint32_t value);
DynStackVec stack_vec_from_vec(std::vector<std::uint32_t> values);
DynStackVec stack_vec_from_span(std::span<const std::uint32_t> values);
DynStackVec stack_vec_without_top(const DynStackVec& v);

}  // namespace quarvel::ds::stack_vecs
