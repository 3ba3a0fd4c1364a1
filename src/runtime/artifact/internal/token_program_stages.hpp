// What the stages of the token-program build hand one another: the top
// level (token_program_build.cpp) walks the vocabulary from lexer state 0
// and fills the `Builder`; the source phase (token_program_sources.cpp)
// reads it and plans and builds the per-source partitions.
//
// Callers: those two files only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"
#include <absl/hash/hash.h>
#include <tbb/enumerable_thread_specific.h>

#include "runtime/artifact/token_program_build.hpp"

namespace quarvel::runtime::internal {

using automata::lexer::DFA;

struct ProgramHash {
  std::size_t operator()(const DynamicTokenProgram& p) const {
    return absl::HashOf(p.accept, p.end_states, p.branches);
  }
};
using ProgramIndex = platform::FlatHashMap<DynamicTokenProgram, std::uint32_t, ProgramHash>;

inline std::uint64_t popcount(const automata::lexer::GroupSet& s) { return s.popcount(); }

// One subset automaton per worker thread, kept across the whole build (the
// top level and every source): its rows are a cache, and building them
// again for every chunk of suffixes or every source cost more than the
// walks. A walk's result names lexer states and terminals, never rows, so
// it depends only on its input.
using StepsPerThread = tbb::enumerable_thread_specific<LexerRowSteps>;

// The program of a non-empty string whose first byte is dead.
inline const DynamicTokenProgram& dead_program() {
  static const DynamicTokenProgram program{false, {}, {}};
  return program;
}

// A source state built as a patch over a base source: the tokens whose first
// byte steps differently from the two states are rebuilt, the others reuse
// the base's programs.
struct DerivedSourcePlan {
  std::array<std::uint64_t, 4> patch_bytes{};
  std::uint32_t source_state = 0;
  std::uint32_t base_state = 0;
  std::uint64_t cost = 0;
};

// An allocator whose construction without a value leaves the element as the
// memory held it. The table of programs by suffix node is sized to every
// node of the vocabulary (hundreds of thousands) and then filled with one
// program: sized through the plain allocator it was written twice, and the
// library's fill stores one entry at a time (a fifth of the compile of a
// small grammar).
template <class T>
struct UnsetOnResize : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetOnResize<U>;
  };
  UnsetOnResize() = default;
  template <class U>
  UnsetOnResize(const UnsetOnResize<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using NodePrograms = std::vector<std::uint32_t, UnsetOnResize<std::uint32_t>>;

struct Builder {
  const TokenProgramVocab& v;
  const DFA& dfa;
  StepsPerThread& steps;
  // The top-level program of each suffix node; unset ones are never read,
  // since a suffix's remainders are done before it.
  NodePrograms node_programs;
  std::vector<DynamicTokenProgram> programs;
  std::vector<std::uint16_t> token_programs;
  // By program, how many token ids `token_programs` gives it: counted as
  // the table is written (an id has one string), where the plan read the
  // whole table again.
  std::vector<std::uint32_t> token_counts;
};

// Per row of one automaton (or per plain class of its rows), a value found
// once for the walks without branches that end there (index SUBSET_DEAD:
// death).
template <typename T>
class PlainOutcomes {
 public:
  std::optional<T>& at(std::uint32_t end_row) {
    if (end_row == SUBSET_DEAD) return dead_;
    if (end_row >= by_row_.size()) by_row_.resize(std::size_t{end_row} + 1);
    return by_row_[end_row];
  }

 private:
  std::vector<std::optional<T>> by_row_;
  std::optional<T> dead_;
};

// The distinct programs of a run of strings walked in order, numbered in
// the order the run first meets them.
struct RunPrograms {
  std::vector<DynamicTokenProgram> programs;
  ProgramIndex index;
  // By plain class (`LexerRowSteps::plain_class`) of the walk's thread, the
  // code of the programs without branches; those are never in `index`,
  // which no program with branches can find them in.
  PlainOutcomes<std::uint16_t> plain;

  std::uint16_t add(const DynamicTokenProgram& p) {
    if (auto it = index.find(p); it != index.end()) return static_cast<std::uint16_t>(it->second);
    // A source reading the run has at least as many programs (and a derived
    // one half as many patches) as the run, so it would pass its limit too.
    if (programs.size() >= 65536) throw TokenProgramLimit{"dynamic source root token-program count exceeded u16"};
    const auto id = static_cast<std::uint16_t>(programs.size());
    index.emplace(p, id);
    programs.push_back(p);
    return id;
  }
  // For a run whose programs are distinct by construction and all added
  // here (the top level's, each met once): no lookup, as none could find
  // one. A top-level program lists a branch per terminal it can end, and
  // hashing each one whole was a tenth of a grammar's source phase.
  std::uint16_t add_distinct(const DynamicTokenProgram& p) {
    if (programs.size() >= 65536) throw TokenProgramLimit{"dynamic source root token-program count exceeded u16"};
    const auto id = static_cast<std::uint16_t>(programs.size());
    programs.push_back(p);
    return id;
  }
};

// The strings of one first byte walked from a row that steps on it to a
// given row. Every source that steps there on that byte gives each of those
// strings the same program (a program reads the rows after the first byte
// only), so such a walk is made once for all of them.
struct ByteWalk {
  std::uint8_t byte = 0;
  std::vector<std::uint32_t> source;  // the states of a source whose row steps there on the byte
  RunPrograms found;
  // By string of the byte, its program in `found`. Every walk writes each
  // string's code, so the room is taken unwritten: zeroing it first was a
  // pass over the byte's strings per walk. Walks of one shape give every
  // string the same code, so a renamed walk holds the codes of the walk it
  // was renamed from: a copy apiece moved a hundred thousand codes per
  // source where copies of one object meet the same bytes.
  std::shared_ptr<std::uint16_t[]> codes;
  std::vector<std::uint8_t> used;    // by program of `found`: some token reads it
  // By program of `found`, its top-level number when the walk took the top
  // level's programs, else empty: equal numbers are equal programs, so a
  // source numbers each of them once for all the first bytes that meet it,
  // where it hashed the program whole on every byte.
  std::vector<std::uint32_t> top_numbers;
};

// A source's walks by first byte; null where its strings of the byte die.
using WalksByByte = std::array<const ByteWalk*, 256>;

// A token table of `size` entries, every one NO_PROGRAM, written once (a
// sized vector zeroed first and then filled wrote its 200 KB twice).
inline std::vector<std::uint16_t> no_program_table(std::size_t size) {
  static_assert(NO_PROGRAM == 0xFFFF);
  return std::vector<std::uint16_t>(size, NO_PROGRAM);
}
// The calling thread's `T`, its address found once by the caller: a
// thread_local of the module named inside a hot loop is found again through
// the dynamic TLS resolver wherever the compiler recomputes its address
// (1.5 million calls in a p50 schema's source walks). Out of line, so that
// the address stays a value the caller holds.
template <typename T, typename Tag>
[[gnu::noinline]] T& thread_scratch() {
  thread_local T value;
  return value;
}

// Writes `code` at the entry's token ids; returns how many it has.
inline std::uint32_t set_at_ids(const Builder& b, std::vector<std::uint16_t>& table, std::size_t entry, std::uint16_t code) {
  if (const std::uint32_t id = b.v.entry_single_ids[entry]; id != TokenProgramVocab::SEVERAL_ENTRY_IDS) {
    table[id] = code;
    return 1;
  }
  const std::span<const std::uint32_t> ids = b.v.entry_ids.of(entry);
  for (std::uint32_t id : ids) table[id] = code;
  return static_cast<std::uint32_t>(ids.size());
}

// Writes `numbers[codes[k]]` at the token ids of the k-th entry of a first
// byte's strings, for every k. Those entries are consecutive (the strings
// of one first byte are one run of the byte order), so their single ids are
// read by place through plain pointers: read through the group, and with
// the vectors' data loaded again after each store, a write cost twice its
// instructions (a table per source, a hundred thousand entries each).
inline void set_group_at_ids(const Builder& b, std::vector<std::uint16_t>& table, const std::vector<std::uint32_t>& group,
                             const std::uint16_t* codes, const std::uint16_t* numbers) {
  const std::size_t n = group.size();
  if (n == 0) return;
  const std::uint32_t front = group.front();
  if (group.back() - front + 1 != n) {
    for (std::size_t k = 0; k < n; ++k) set_at_ids(b, table, group[k], numbers[codes[k]]);
    return;
  }
  const std::uint32_t* const single_ids = b.v.entry_single_ids.data() + front;
  std::uint16_t* const out = table.data();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint16_t code = numbers[codes[k]];
    if (const std::uint32_t id = single_ids[k]; id != TokenProgramVocab::SEVERAL_ENTRY_IDS)
      out[id] = code;
    else
      set_at_ids(b, table, front + k, code);
  }
}

// Which lexer states get a source and how: the full sources' state sets
// (ascending) and the derived sources' plans.
struct SourcePlan {
  std::vector<std::uint32_t> ranked;  // states in rank order
  std::vector<std::uint32_t> full;
  std::vector<DerivedSourcePlan> derived;
  std::vector<std::uint64_t> state_weight;
  std::vector<std::vector<std::uint32_t>> full_sets;
};
SourcePlan plan_sources(const Builder& b);

struct SourcePhase {
  std::vector<DynamicSourceTokenProgramPartition> sources;
  SourcePlan plan;
  double full_ms = 0, derived_ms = 0;
};

// The per-source partitions of a build whose top level is done.
SourcePhase source_phase(Builder& b);

// A source of a plan at its place in the partition's order.
struct PlannedSource {
  std::vector<std::uint32_t> states;
  std::optional<DerivedSourcePlan> derived;
  std::size_t base = 0;  // a derived source's base, by place
  bool is_base = false;  // some derived source patches it
};
// The plan's sources in `source_states` order, the order of the whole build.
std::vector<PlannedSource> order_planned_sources(const SourcePlan& plan);

// One source left for its first use: built under `once`, then read only.
struct PendingSource {
  std::once_flag once;
  bool failed = false;  // its build passed an encoding limit
  DynamicSourceTokenProgramPartition part;
  SourceProgramTokens tokens;
  ProgramIndex programs_index;  // a base's programs by place, for its derived sources
};

// What the builds of sources left for their first use read: the
// vocabulary's side, the top level's programs by suffix node and the
// tokenizer (a copy, so the partition stands alone), and one step table per
// thread that builds.
struct PendingSources {
  PendingSources(std::shared_ptr<const TokenProgramVocab> vocab, const automata::lexer::Tokenizer& lexer,
                 NodePrograms node_programs, std::vector<PlannedSource> planned)
      : vocab_side(std::move(vocab)),
        tokenizer(lexer),
        steps([this] { return LexerRowSteps(tokenizer.dfa(), tokenizer.epsilon_closure_table()); }),
        b{*vocab_side, tokenizer.dfa(), steps, std::move(node_programs), {}, {}, {}},
        planned(std::move(planned)),
        cells(std::make_unique<PendingSource[]>(this->planned.size())) {}

  std::shared_ptr<const TokenProgramVocab> vocab_side;
  automata::lexer::Tokenizer tokenizer;
  StepsPerThread steps;
  Builder b;
  std::vector<PlannedSource> planned;
  std::unique_ptr<PendingSource[]> cells;
  // The walks made so far, by first byte and the lexer states after it (as
  // the whole build shares them between sources): found under the mutex,
  // made once under their own flag.
  struct SharedWalk {
    std::once_flag once;
    ByteWalk walk;
  };
  std::mutex walks_mutex;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::unique_ptr<SharedWalk>> walks;
};

// Builds source `i` once (its base first); returns its cell. `top` are the
// programs of the partition that holds `pending` (the top level's, which
// the builder does not keep): the strings of a first byte that steps as
// lexer state 0 steps take their top-level programs instead of a walk, as
// in the whole build.
const PendingSource& build_pending_source(PendingSources& pending, std::span<const DynamicTokenProgram> top, std::size_t i);

// Groups the index entry of source `i` of a whole partition once (its base's
// first); `partition` is the one the index was made for.
const SourceProgramTokens& source_tokens_on_first_use(SourceTokensOnFirstUse& lazy,
                                                      const DynamicTokenProgramPartition& partition, std::size_t i);

}  // namespace quarvel::runtime::internal
