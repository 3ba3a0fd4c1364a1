/*
 * Keeps a run of u32 values in one of two storage forms behind a single interface. A flag set at
 * construction selects either an owned buffer or a prefix length into a reference-counted array.
 * Reads go through `view`, which checks the prefix against the array before handing out a span.
 * Shortening the shared form changes only the prefix, while appending needs either a claim on the
 * array or a fresh copy. Derived vectors take the flag from their source, and `try_append` stops
 * when the two flags differ.
 */
#include "ds/stack_vecs/dyn_stack_vec.hpp"

#include <algorithm>
#include <limits>

#include "ds/stack_vecs/dispatch.hpp"
#include "platform/errors.hpp"

namespace quarvel::ds::stack_vecs {

namespace {

SharedStackArrayRc new_array(std::vector<std::uint32_t> values) {
  auto array = SharedStackArrayRc::make();
  array->values = std::move(values);
  return array;
}

}  // namespace

DynStackVec::DynStackVec() : shared_(stackvec_uses_shared_arrays()) {}

DynStackVec DynStackVec::single(std::uint32_t value) {
  DynStackVec v(stackvec_uses_shared_arrays());
  if (v.shared_) {
    v.prefix_ = 1;
    v.array_ = new_array(std::vector<std::uint32_t>{value});
  } else {
    v.owned_.push_back(value);
  }
  return v;
}

DynStackVec DynStackVec::from_vec(std::vector<std::uint32_t> values) {
  DynStackVec v(stackvec_uses_shared_arrays());
  if (v.shared_) {
    // The length is taken before the move below, which leaves `values` empty.
    v.prefix_ = values.size();
    v.array_ = new_array(std::move(values));
  } else {
    v.owned_.assign(values.begin(), values.end());
  }
  return v;
}

DynStackVec DynStackVec::from_span(std::span<const std::uint32_t> values) {
  DynStackVec v(stackvec_uses_shared_arrays());
  if (v.shared_) {
    v.prefix_ = values.size();
    v.array_ = new_array(std::vector<std::uint32_t>(values.begin(), values.end()));
  } else {
    v.owned_.assign(values.begin(), values.end());
  }
  return v;
}

DynStackVec DynStackVec::empty_like(const DynStackVec& other) { return DynStackVec(other.shared_); }

DynStackVec::DynStackVec(const DynStackVec& other)
    : shared_(other.shared_), prefix_(other.prefix_), array_(other.array_) {
  if (!shared_) owned_.assign(other.owned_.begin(), other.owned_.end());
}

// Reuses this vector's own buffer, so that a scratch vector assigned over
// and over stops allocating once its capacity suffices.
DynStackVec& DynStackVec::operator=(const DynStackVec& other) {
  if (this != &other) {
    shared_ = other.shared_;
    prefix_ = other.prefix_;
    array_ = other.array_;
    if (shared_) owned_.clear();
    else owned_.assign(other.owned_.begin(), other.owned_.end());
  }
  return *this;
}

// A missing array counts as length 0, so an empty shared vector passes and any longer prefix
// without an array stops.
void DynStackVec::check_prefix() const {
  std::size_t available = array_ ? array_->values.size() : 0;
  if (prefix_ > available) internal_stop("DynStackVec: prefix exceeds its shared array");
}

std::span<const std::uint32_t> DynStackVec::view() const {
  if (!shared_) return {owned_.data(), owned_.size()};
  // An empty shared vector may have no array at all, so this case returns before `array_` is
  // dereferenced.
  if (prefix_ == 0) return {};
  check_prefix();
  return {array_->values.data(), prefix_};
}

std::uint32_t DynStackVec::operator[](std::size_t i) const {
  auto values = view();
  if (i >= values.size()) internal_stop("DynStackVec: index out of range");
  return values[i];
}

std::optional<std::uint32_t> DynStackVec::top() const {
  auto values = view();
  if (values.empty()) return std::nullopt;
  return values.back();
}

// For values 5, 7, 9 and n = 2, the shared form returns a handle on the same array with prefix 2,
// and 9 stays stored past it. The owned form copies 5 and 7 into a new buffer.
DynStackVec DynStackVec::prefix(std::size_t n) const {
  if (n > size()) internal_stop("DynStackVec: prefix longer than the vector");
  DynStackVec out(shared_);
  if (shared_) {
    out.array_ = array_;
    out.prefix_ = n;
  } else {
    out.owned_.assign(owned_.begin(), owned_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

DynStackVec DynStackVec::without_top() const {
  // Stops before `size() - 1` could wrap around on an empty vector.
  if (empty()) internal_stop("DynStackVec: without_top of an empty vector");
  return prefix(size() - 1);
}

// In the shared form the dropped values stay in the array, where other handles may still read
// them; a later in-place push by a sole holder cuts them off.
void DynStackVec::truncate(std::size_t n_kept) {
  if (n_kept > size()) internal_stop("DynStackVec: truncate beyond the vector");
  if (shared_) prefix_ = n_kept;
  else owned_.resize(n_kept);
}

void DynStackVec::push_owned(std::uint32_t value) {
  if (shared_) internal_stop("DynStackVec: owned push on a shared vector");
  owned_.push_back(value);
}

// On false nothing has changed, and `push_copying` can do the append instead. That includes a
// shared vector without an array, so its first push needs the copying path.
bool DynStackVec::try_push_in_place(std::uint32_t value) {
  if (!shared_ || !array_) return false;
  const SharedStackArray& record = *array_;
  if (!record.rc_claim()) return false;
  // Claimed: no other handle exists, and none can appear while the count
  // reads 0, since a clone needs a handle to clone from.
  auto& values = array_->values;
  // Values past the prefix are left over from truncation or from handles now gone, and must go
  // before the append. With 5, 7, 9 stored and prefix 2, pushing 4 gives 5, 7, 4 and prefix 3.
  if (prefix_ < values.size()) values.resize(prefix_);
  check_prefix();
  values.push_back(value);
  prefix_ = values.size();
  // Comes after the last write, because exclusive access lasts only as long as the claim.
  record.rc_restore();
  return true;
}

void DynStackVec::push_copying(std::uint32_t value) {
  if (!shared_) internal_stop("DynStackVec: copying push on an owned vector");
  std::vector<std::uint32_t> values;
  values.reserve(prefix_ + 1);
  // This span points into the old array, so `prefix_` and `array_` change only after the values
  // are copied. Other holders of the old array keep their view of it.
  auto current = view();
  values.assign(current.begin(), current.end());
  values.push_back(value);
  prefix_ = values.size();
  array_ = new_array(std::move(values));
}

DynStackVec try_append(const DynStackVec& a, const DynStackVec& b) {
  if (a.shared_ != b.shared_) internal_stop("DynStackVec: variant mismatch in try_append");
  std::size_t total = a.size() + b.size();
  // The first test catches a wrapped sum, the second limits the result to 4294967295 values.
  if (total < a.size() || total > std::numeric_limits<std::uint32_t>::max()) {
    internal_stop("DynStackVec: capacity overflow in try_append");
  }
  if (a.shared_) {
    // An empty operand in the shared form costs no copy: the result is another handle on the other
    // operand's array. The owned form goes on and builds a new buffer.
    if (b.empty()) return a;
    if (a.empty()) return b;
  }
  auto va = a.view(), vb = b.view();
  DynStackVec out(a.shared_);
  if (a.shared_) {
    std::vector<std::uint32_t> values;
    values.reserve(total);
    values.insert(values.end(), va.begin(), va.end());
    values.insert(values.end(), vb.begin(), vb.end());
    out.prefix_ = values.size();
    out.array_ = new_array(std::move(values));
  } else {
    out.owned_.reserve(total);
    out.owned_.insert(out.owned_.end(), va.begin(), va.end());
    out.owned_.insert(out.owned_.end(), vb.begin(), vb.end());
  }
  return out;
}

// Vectors of different variants compare unequal even when their values match. Handles with the
// same array and prefix are equal without reading a value; otherwise the contents decide.
bool stack_vec_eq(const DynStackVec& a, const DynStackVec& b) {
  if (a.shared_ != b.shared_) return false;
  if (a.shared_ && a.array_.same(b.array_) && a.prefix_ == b.prefix_) return true;
  // Equal sizes are also what keeps `std::equal` within `vb`, as it gets no end for the second
  // range.
  if (a.size() != b.size()) return false;
  auto va = a.view(), vb = b.view();
  return std::equal(va.begin(), va.end(), vb.begin());
}

DynStackVec stack_vec_single(std::uint32_t value) { return DynStackVec::single(value); }
DynStackVec stack_vec_from_vec(std::vector<std::uint32_t> values) { return DynStackVec::from_vec(std::move(values)); }
DynStackVec stack_vec_from_span(std::span<const std::uint32_t> values) { return DynStackVec::from_span(values); }
DynStackVec stack_vec_without_top(const DynStackVec& v) { return v.without_top(); }

}  // namespace quarvel::ds::stack_vecs
