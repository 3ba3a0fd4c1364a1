// The token-program partition of a dynamic record: the lexer side of every
// vocabulary byte string reduced to small programs over terminals, shared
// between tokens and suffixes, plus, for chosen source lexer states, the
// programs a token has when it starts there (most as a patch over another
// source).
//
// A program admits a token for a parse when it accepts outright, when one of
// its end states can still produce a terminal the parse takes, or when the
// parse advances over a branch terminal and the branch's program admits the
// token for the advanced parse. Program 0 is always the accepting empty
// program.
//
// Invariants: branch program indices point into the top-level `programs`
// and never forward; top-level and full-source `token_programs` entries
// other than NO_PROGRAM are in their `root_programs`; a derived source's
// base exists with `source_states` == {base_source_state} and is itself
// full; `sources` are ordered by `source_states` and unique.
//
// Built once per record (or taken unchanged from a saved artifact);
// immutable and shared afterwards. Read by dynamic mask generation. A
// compile may leave the programs and tables of its sources to be built on
// their first use (`pending`): `sources` then hold their states alone, and
// readers reach a source's content through `built_source`, which builds it
// once for every thread. A partition taken from saved bytes may likewise
// leave its sources' tables unread (`unread`): `sources` then hold
// everything but the entries of their tables (a table of its size naming
// none), and `built_source` reads a source whole from its saved bytes the
// first time a thread asks for it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quarvel::runtime {

inline constexpr std::uint16_t NO_PROGRAM = 0xFFFF;
// In a derived source's `token_programs`: program (entry & ~BASE_PROGRAM_BIT)
// of the base partition's own programs.
inline constexpr std::uint16_t BASE_PROGRAM_BIT = 0x8000;

struct DynamicTokenProgram {
  bool accept = false;
  std::vector<std::uint32_t> end_states;                          // ascending, no repeats
  std::vector<std::pair<std::uint32_t, std::uint32_t>> branches;  // (terminal, program), ascending
  friend bool operator==(const DynamicTokenProgram&, const DynamicTokenProgram&) = default;
};

// A source's entry per token id. A derived source names a few thousand ids
// of a vocabulary's hundred thousand, and a compile makes dozens of them, so
// a build holds those as the named ids and their entries (every other entry
// NO_PROGRAM) instead of a dense table apiece; reads, comparisons and saves
// see the same dense table either way. A change through the mutable
// accessors makes the table dense first.
class SourceTokenTable {
 public:
  SourceTokenTable() = default;
  SourceTokenTable(std::vector<std::uint16_t> dense) : dense_(std::move(dense)) {}
  SourceTokenTable(std::initializer_list<std::uint16_t> dense) : dense_(dense) {}
  // `ids` strictly ascending and below `size`; `entries[i]` is the entry of `ids[i]`.
  static SourceTokenTable sparse(std::size_t size, std::vector<std::uint32_t> ids, std::vector<std::uint16_t> entries) {
    SourceTokenTable t;
    t.sparse_ = true;
    t.size_ = size;
    t.ids_ = std::move(ids);
    t.entries_ = std::move(entries);
    return t;
  }

  bool is_sparse() const { return sparse_; }
  std::size_t size() const { return sparse_ ? size_ : dense_.size(); }
  bool empty() const { return size() == 0; }
  std::uint16_t operator[](std::size_t t) const {
    if (!sparse_) return dense_[t];
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), t);
    return it != ids_.end() && *it == t ? entries_[static_cast<std::size_t>(it - ids_.begin())] : NO_PROGRAM;
  }
  // The named ids of a sparse table and their entries (empty when dense).
  std::span<const std::uint32_t> sparse_ids() const { return ids_; }
  std::span<const std::uint16_t> sparse_entries() const { return entries_; }
  // f(the dense table): the table itself, or one made for the call.
  template <typename F>
  decltype(auto) with_dense(F&& f) const {
    if (!sparse_) return f(static_cast<const std::vector<std::uint16_t>&>(dense_));
    return f(static_cast<const std::vector<std::uint16_t>&>(dense_copy()));
  }

  std::uint16_t& operator[](std::size_t t) { return make_dense()[t]; }
  void push_back(std::uint16_t e) { make_dense().push_back(e); }
  void pop_back() { make_dense().pop_back(); }
  void resize(std::size_t n, std::uint16_t e = NO_PROGRAM) { make_dense().resize(n, e); }

  friend bool operator==(const SourceTokenTable& x, const SourceTokenTable& y);

 private:
  std::vector<std::uint16_t> dense_copy() const {
    std::vector<std::uint16_t> out(size_, NO_PROGRAM);
    for (std::size_t i = 0; i < ids_.size(); ++i) out[ids_[i]] = entries_[i];
    return out;
  }
  std::vector<std::uint16_t>& make_dense() {
    if (sparse_) {
      dense_ = dense_copy();
      sparse_ = false;
      size_ = 0;
      ids_.clear();
      entries_.clear();
    }
    return dense_;
  }

  std::vector<std::uint16_t> dense_;
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint16_t> entries_;
  std::size_t size_ = 0;
  bool sparse_ = false;
};

inline bool operator==(const SourceTokenTable& x, const SourceTokenTable& y) {
  if (x.size() != y.size()) return false;
  if (!x.sparse_ && !y.sparse_) return x.dense_ == y.dense_;
  if (x.sparse_ && y.sparse_) {
    // Over the ids either names (an entry may be named as NO_PROGRAM).
    std::size_t i = 0, k = 0;
    while (i < x.ids_.size() || k < y.ids_.size()) {
      const std::uint32_t t = std::min(i < x.ids_.size() ? x.ids_[i] : ~0u, k < y.ids_.size() ? y.ids_[k] : ~0u);
      const std::uint16_t a = i < x.ids_.size() && x.ids_[i] == t ? x.entries_[i++] : NO_PROGRAM;
      const std::uint16_t b = k < y.ids_.size() && y.ids_[k] == t ? y.entries_[k++] : NO_PROGRAM;
      if (a != b) return false;
    }
    return true;
  }
  const SourceTokenTable& named = x.sparse_ ? x : y;
  const std::vector<std::uint16_t>& dense = x.sparse_ ? y.dense_ : x.dense_;
  // The runs between named ids are NO_PROGRAM; folded without an early exit
  // so that the loop stays a straight pass.
  auto all_none = [&](std::size_t from, std::size_t to) {
    std::uint16_t folded = NO_PROGRAM;
    for (std::size_t t = from; t < to; ++t) folded &= dense[t];
    return folded == NO_PROGRAM;
  };
  std::size_t from = 0;
  for (std::size_t i = 0; i < named.ids_.size(); ++i) {
    const std::uint32_t t = named.ids_[i];
    if (!all_none(from, t) || dense[t] != named.entries_[i]) return false;
    from = std::size_t{t} + 1;
  }
  return all_none(from, dense.size());
}

struct DynamicSourceTokenProgramPartition {
  std::vector<std::uint32_t> source_states;
  std::optional<std::uint32_t> base_source_state;
  std::vector<DynamicTokenProgram> programs;
  std::vector<std::uint16_t> root_programs;
  SourceTokenTable token_programs;
  friend bool operator==(const DynamicSourceTokenProgramPartition&, const DynamicSourceTokenProgramPartition&) = default;
};

namespace internal {
struct PendingSources;
struct UnreadSources;
}

struct DynamicTokenProgramPartition {
  std::vector<DynamicTokenProgram> programs;
  std::vector<std::uint16_t> root_programs;
  std::vector<std::uint16_t> token_programs;
  std::vector<DynamicSourceTokenProgramPartition> sources;
  std::uint64_t total_tokens = 0;
  // The builds of sources left for their first use; null when `sources`
  // hold everything.
  std::shared_ptr<internal::PendingSources> pending;
  // The saved sources whose tables are read on first use; null when
  // `sources` hold their tables.
  std::shared_ptr<internal::UnreadSources> unread;
  // Equal as saved: every source compared by its built content.
  friend bool operator==(const DynamicTokenProgramPartition&, const DynamicTokenProgramPartition&);
};

// The content of source `i`, built now if it was left for its first use;
// null when its build passed an encoding limit (its states are then served
// as if they had no source). Safe from any thread; once built, a call reads
// one flag.
const DynamicSourceTokenProgramPartition* built_source(const DynamicTokenProgramPartition& partition, std::size_t i);
// Builds every source left for its first use; false when one passed an
// encoding limit, which the whole build would have met (the record then
// holds no partition as far as a save is concerned).
bool build_every_source(const DynamicTokenProgramPartition& partition);

}  // namespace quarvel::runtime
