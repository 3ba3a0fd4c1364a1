#include "runtime/artifact/token_program_build.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/flat_hash.hpp"
#include <absl/hash/hash.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {

namespace {

using automata::lexer::DFA;

struct ProgramHash {
  std::size_t operator()(const DynamicTokenProgram& p) const {
    return absl::HashOf(p.accept, p.end_states, p.branches);
  }
};
using ProgramIndex = platform::FlatHashMap<DynamicTokenProgram, std::uint32_t, ProgramHash>;

std::uint64_t popcount(const automata::lexer::GroupSet& s) { return s.popcount(); }

// One subset automaton per worker thread, kept across the whole build (the
// top level and every source): its rows are a cache, and building them
// again for every chunk of suffixes or every source cost more than the
// walks. A walk's result names lexer states and terminals, never rows, so
// it depends only on its input.
using StepsPerThread = tbb::enumerable_thread_specific<LexerRowSteps>;

// Runs f(steps, first, last) over chunks of [0, n) in parallel.
template <typename F>
void parallel_with_steps(StepsPerThread& steps, std::size_t n, F&& f) {
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64), [&](const tbb::blocked_range<std::size_t>& range) {
    f(steps.local(), range.begin(), range.end());
  });
}

// The bytes on which no lexer state of a row steps: every string that
// starts with one has the dead program, and most of a vocabulary does, so
// those strings skip the walk and the program lookup.
std::array<bool, 256> dead_first_bytes(LexerRowSteps& steps, std::uint32_t row) {
  std::array<bool, 256> dead{};
  for (int byte = 0; byte < 256; ++byte) dead[byte] = steps.step(row, static_cast<std::uint8_t>(byte)) == SUBSET_DEAD;
  return dead;
}

// Walk results deduplicated where they are made: each thread keeps its own
// table of the programs it found with the first position it met each at, so
// the numbering meets the shared index once per distinct program and thread
// instead of once per string, and the positions are then mapped to their
// numbers in parallel.
class ThreadLocalPrograms {
 public:
  static constexpr std::uint32_t UNSET = 0xFFFFFFFFu;
  struct Local {
    ProgramIndex index;
    std::vector<DynamicTokenProgram> programs;
    std::vector<std::uint32_t> numbers;  // the ordered numbering's number, or UNSET
    std::vector<std::uint32_t> first;    // while unnumbered, the smallest position met at
    std::vector<std::uint32_t> pending;  // the unnumbered programs
    std::uint32_t first_dead = UNSET;    // the smallest position of a dead string since the last numbering
  };
  // Left unset where nothing was walked (a dead string), and never read there.
  struct Slot {
    Local* local;
    std::uint32_t id;
  };

  // The calling thread's table, looked up once per chunk of walks rather
  // than once per walk.
  Local& local() { return locals_.local(); }
  // Copies the program only when this thread meets it first, so a caller
  // can walk into one reused scratch program.
  static Slot add(Local& local, const DynamicTokenProgram& p, std::uint32_t position) {
    if (auto it = local.index.find(p); it != local.index.end()) {
      const std::uint32_t id = it->second;
      if (local.numbers[id] == UNSET && position < local.first[id]) local.first[id] = position;
      return Slot{&local, id};
    }
    const auto id = static_cast<std::uint32_t>(local.programs.size());
    local.index.emplace(p, id);
    local.programs.push_back(p);
    local.numbers.push_back(UNSET);
    local.first.push_back(position);
    local.pending.push_back(id);
    return Slot{&local, id};
  }
  static void met_dead(Local& local, std::uint32_t position) { local.first_dead = std::min(local.first_dead, position); }
  // A program added before met at `position` too.
  static void met_again(Slot slot, std::uint32_t position) {
    Local& local = *slot.local;
    if (local.numbers[slot.id] == UNSET && position < local.first[slot.id]) local.first[slot.id] = position;
  }
  static std::uint32_t number_of(Slot slot) { return slot.local->numbers[slot.id]; }

  // Numbers the programs met since the last call, every thread's, in the
  // order of the positions they were first met at: the numbers an ordered
  // pass over the positions gives, whatever the threads did. `number`
  // gives a program its number (equal programs of two threads get one);
  // the dead program, when a dead string was met, is numbered at its first
  // position by `number_dead`, whose number is returned.
  template <typename Number, typename NumberDead>
  std::optional<std::uint32_t> number_in_order(Number&& number, NumberDead&& number_dead) {
    struct Met {
      std::uint32_t position;
      Local* local;  // null: the dead program
      std::uint32_t id;
    };
    std::vector<Met> met;
    for (Local& local : locals_) {
      for (std::uint32_t id : local.pending) met.push_back(Met{local.first[id], &local, id});
      local.pending.clear();
      if (local.first_dead != UNSET) met.push_back(Met{local.first_dead, nullptr, 0});
      local.first_dead = UNSET;
    }
    std::sort(met.begin(), met.end(), [](const Met& x, const Met& y) { return x.position < y.position; });
    std::optional<std::uint32_t> dead;
    for (const Met& m : met) {
      if (m.local == nullptr) {
        if (!dead) dead = number_dead();
      } else {
        m.local->numbers[m.id] = number(std::move(m.local->programs[m.id]));
      }
    }
    return dead;
  }

 private:
  tbb::enumerable_thread_specific<Local> locals_;
};

// The program of a non-empty string whose first byte is dead.
const DynamicTokenProgram& dead_program() {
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

// What the plan and source orders read of a lexer state. The saved
// partition lists its sources in the order these produce, so they are
// total orders (state ids break every tie) and must not change.
struct StateKeys {
  const DFA& dfa;
  const std::vector<std::uint64_t>& weight;
  const automata::lexer::DfaState& state(std::uint32_t s) const {
    if (s >= dfa.state_count() || s >= weight.size()) internal_stop("index out of bounds: source state beyond the lexer DFA");
    return dfa.states[s];
  }
  std::uint64_t finalizers(std::uint32_t s) const { return popcount(state(s).finalizers); }
  std::uint64_t futures(std::uint32_t s) const { return popcount(state(s).possible_future); }
  std::uint64_t transitions(std::uint32_t s) const { return state(s).transitions.size(); }
  std::uint64_t state_weight(std::uint32_t s) const { return (void)state(s), weight[s]; }
};

// Keys compared in turn; the first that differs decides.
template <typename T, typename... Rest>
bool keys_before(const std::pair<T, T>& key, const Rest&... rest) {
  if (key.first != key.second) return key.first < key.second;
  if constexpr (sizeof...(rest) == 0) {
    return false;
  } else {
    return keys_before(rest...);
  }
}
template <typename T>
std::pair<T, T> asc(T x, T y) { return {x, y}; }
template <typename T>
std::pair<T, T> desc(T x, T y) { return {y, x}; }

bool plan_richness_order(const StateKeys& k, const DerivedSourcePlan& x, const DerivedSourcePlan& y) {
  return keys_before(desc(k.finalizers(x.source_state), k.finalizers(y.source_state)),
                     desc(k.futures(x.source_state), k.futures(y.source_state)),
                     desc(k.state_weight(x.source_state), k.state_weight(y.source_state)), asc(x.cost, y.cost),
                     asc(x.source_state, y.source_state));
}

bool plan_cost_order(const StateKeys& k, const DerivedSourcePlan& x, const DerivedSourcePlan& y) {
  return keys_before(asc(x.cost, y.cost), desc(k.state_weight(x.source_state), k.state_weight(y.source_state)),
                     asc(x.source_state, y.source_state));
}

bool plan_grouping_order(const StateKeys& k, const DerivedSourcePlan& x, const DerivedSourcePlan& y) {
  return keys_before(asc(x.base_state, y.base_state), asc(k.finalizers(x.source_state), k.finalizers(y.source_state)),
                     asc(k.futures(x.source_state), k.futures(y.source_state)), asc(x.cost, y.cost),
                     asc(x.source_state, y.source_state));
}

bool plan_base_ranking_order(const StateKeys& k, const DerivedSourcePlan& x, const DerivedSourcePlan& y) {
  return keys_before(asc(x.base_state, y.base_state), desc(k.finalizers(x.source_state), k.finalizers(y.source_state)),
                     desc(k.futures(x.source_state), k.futures(y.source_state)), asc(x.cost, y.cost),
                     asc(x.source_state, y.source_state));
}

std::vector<DerivedSourcePlan> collect_ambiguous_plans(const std::vector<DerivedSourcePlan>& plans, const StateKeys& k) {
  std::vector<DerivedSourcePlan> out;
  for (const DerivedSourcePlan& p : plans)
    if (k.finalizers(p.source_state) > 1 && k.futures(p.source_state) > 1) out.push_back(p);
  return out;
}

// Of each run of plans with one base and equal counts only the first stays;
// after `plan_grouping_order` that is the cheapest of its group.
void dedup_plans_by_group(std::vector<DerivedSourcePlan>& plans, const StateKeys& k) {
  if (plans.size() < 2) return;
  auto same_group = [&](const DerivedSourcePlan& a, const DerivedSourcePlan& b) {
    return a.base_state == b.base_state && k.finalizers(a.source_state) == k.finalizers(b.source_state) &&
           k.futures(a.source_state) == k.futures(b.source_state);
  };
  std::size_t kept = 1;
  for (std::size_t i = 1; i < plans.size(); ++i)
    if (!same_group(plans[kept - 1], plans[i])) plans[kept++] = plans[i];
  plans.resize(kept);
}

struct SourceStateSummary {
  std::uint64_t state_weight = 0;
  std::uint64_t transition_count = 0;
  std::uint64_t finalizer_count = 0;
  std::uint32_t state = 0;
  std::uint64_t future_count = 0;
};

// The states of [first, last) other than `excluded` that some token's
// program ends in, ascending.
std::vector<SourceStateSummary> collect_source_summaries(const StateKeys& k, std::uint32_t first, std::uint32_t last,
                                                         std::uint32_t excluded) {
  std::vector<SourceStateSummary> out;
  out.reserve(4);
  for (std::uint32_t s = first; s < last; ++s) {
    if (s == excluded || k.state_weight(s) == 0) continue;
    out.push_back(SourceStateSummary{k.state_weight(s), k.transitions(s), k.finalizers(s), s, k.futures(s)});
  }
  return out;
}

bool source_summary_order(const SourceStateSummary& x, const SourceStateSummary& y) {
  return keys_before(desc(x.state_weight, y.state_weight), desc(x.transition_count, y.transition_count),
                     desc(x.finalizer_count, y.finalizer_count), desc(x.future_count, y.future_count),
                     asc(x.state, y.state));
}

bool source_state_order(const StateKeys& k, std::uint32_t x, std::uint32_t y) {
  return keys_before(desc(k.state_weight(x), k.state_weight(y)), desc(k.finalizers(x), k.finalizers(y)), asc(x, y));
}

bool source_partition_order(const DynamicSourceTokenProgramPartition& x, const DynamicSourceTokenProgramPartition& y) {
  return std::lexicographical_compare(x.source_states.begin(), x.source_states.end(), y.source_states.begin(),
                                      y.source_states.end());
}

using SingleStateSources = platform::FlatHashMap<std::uint32_t, const DynamicSourceTokenProgramPartition*>;

SingleStateSources single_state_source_map(const std::vector<DynamicSourceTokenProgramPartition>& sources) {
  SingleStateSources out;
  for (const auto& p : sources) {
    if (p.source_states.empty()) internal_stop("index out of bounds: a source partition without source states");
    if (p.source_states.size() == 1) out.insert_or_assign(p.source_states[0], &p);
  }
  return out;
}

// Per base state, the position of each of its programs: a derived source
// writes an equal program as 0x8000 | position, so positions stay below
// 0x7FFF.
void index_base_source_programs(const SingleStateSources& sources, platform::FlatHashMap<std::uint32_t, ProgramIndex>& table) {
  for (const auto& [state, source] : sources) {
    if (source->programs.size() >= 32767)
      throw TokenProgramLimit{"dynamic source base program count exceeded overlay encoding"};
    ProgramIndex index;
    index.reserve(source->programs.size());
    for (std::size_t i = 0; i < source->programs.size(); ++i)
      index.insert_or_assign(source->programs[i], static_cast<std::uint32_t>(i));
    table.insert_or_assign(state, std::move(index));
  }
}

struct Builder {
  const TokenProgramVocab& v;
  const DFA& dfa;
  StepsPerThread& steps;
  // The top-level program of each suffix node; unset ones are never read,
  // since a suffix's remainders are done before it.
  std::vector<std::uint32_t> node_programs;
  std::vector<DynamicTokenProgram> programs;
  std::vector<std::uint16_t> token_programs;

};

// Per row of one automaton, a value found once for the walks without
// branches that end there (index SUBSET_DEAD: death).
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

// A token table of `size` entries, every one NO_PROGRAM: both bytes of
// NO_PROGRAM are 0xFF, so it is one memset rather than a loop of stores.
std::vector<std::uint16_t> no_program_table(std::size_t size) {
  static_assert(NO_PROGRAM == 0xFFFF);
  std::vector<std::uint16_t> table(size);
  if (size != 0) std::memset(table.data(), 0xFF, size * sizeof(std::uint16_t));
  return table;
}

void set_at_ids(const Builder& b, std::vector<std::uint16_t>& table, std::size_t entry, std::uint16_t code) {
  for (std::uint32_t id : b.v.entry_ids.of(entry)) table[id] = code;
}

// The distinct programs of a run of strings walked in order, numbered in
// the order the run first meets them.
struct RunPrograms {
  std::vector<DynamicTokenProgram> programs;
  ProgramIndex index;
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
};

// The strings of one first byte walked from a row that steps on it to a
// given row. Every source that steps there on that byte gives each of those
// strings the same program (a program reads the rows after the first byte
// only), so such a walk is made once for all of them.
struct ByteWalk {
  std::uint8_t byte = 0;
  std::vector<std::uint32_t> source;  // the states of a source whose row steps there on the byte
  RunPrograms found;
  std::vector<std::uint16_t> codes;  // by string of the byte, its program in `found`
  std::vector<bool> used;            // by program of `found`: some token reads it
};

void walk_byte_strings(const Builder& b, const std::vector<std::uint32_t>& sources, ByteWalk& w) {
  LexerRowSteps& steps = b.steps.local();
  EntryWalker walker;
  walker.restart(steps.row_of_states(sources));
  const std::vector<std::uint32_t>& group = b.v.byte_entries[w.byte];
  w.codes.resize(group.size());
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::uint32_t j = group[k];
    const EntryWalker::Outcome outcome =
        walker.walk_sharing(steps, b.v.entries[j].second, k == 0 ? 0 : b.v.common_prefix[j]);
    auto add = [&] { return w.found.add(walker.program(b.v.registry, b.node_programs, steps, b.v.string_nodes[j])); };
    std::uint16_t code;
    if (!outcome.plain) {
      code = add();
    } else {
      std::optional<std::uint16_t>& known = w.found.plain.at(outcome.end_row);
      if (!known) known = add();
      code = *known;
    }
    if (code >= w.used.size()) w.used.resize(std::size_t{code} + 1, false);
    if (!b.v.entry_ids.of(j).empty()) w.used[code] = true;
    w.codes[k] = code;
  }
}

// The walks of a build by (row, first byte), the rows those of the building
// thread's automaton, where equal rows are one row.
struct ByteWalks {
  platform::FlatHashMap<std::uint64_t, std::int32_t> known;
  std::vector<ByteWalk> walks;

  // The walk of the strings of `byte` from `row` (of `source`), -1 when
  // they die on it; new walks are made by `walk_new`.
  std::int32_t walk_of(LexerRowSteps& steps, std::uint32_t row, const std::vector<std::uint32_t>& source, int byte) {
    const std::uint32_t next = steps.step(row, static_cast<std::uint8_t>(byte));
    if (next == SUBSET_DEAD) return -1;
    const auto [it, fresh] = known.try_emplace((std::uint64_t{next} << 8) | static_cast<std::uint64_t>(byte),
                                               static_cast<std::int32_t>(walks.size()));
    if (fresh) {
      walks.emplace_back();
      walks.back().byte = static_cast<std::uint8_t>(byte);
      walks.back().source = source;
    }
    return it->second;
  }
  void walk_new(const Builder& b, std::size_t from) {
    platform::parallel_for(tbb::blocked_range<std::size_t>(from, walks.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t g = r.begin(); g != r.end(); ++g) walk_byte_strings(b, walks[g].source, walks[g]);
    });
  }
};

// A full source from the walks of its first bytes: its programs numbered
// where it first meets them (the empty string first, then the first bytes
// ascending, so entry order; the dead program at its first dead string), its
// tokens' programs, and its roots (the programs some token reads).
DynamicSourceTokenProgramPartition assemble_full_source(const Builder& b, const std::vector<std::uint32_t>& sources,
                                                        const std::array<std::int32_t, 256>& walk_of,
                                                        const std::vector<ByteWalk>& walks) {
  DynamicSourceTokenProgramPartition out;
  out.source_states = sources;
  out.token_programs = no_program_table(b.token_programs.size());
  ProgramIndex own;
  std::vector<bool> used;
  auto intern = [&](const DynamicTokenProgram& p) {
    if (auto it = own.find(p); it != own.end()) return static_cast<std::uint16_t>(it->second);
    if (out.programs.size() >= 65536) throw TokenProgramLimit{"dynamic source root token-program count exceeded u16"};
    const auto index = static_cast<std::uint32_t>(out.programs.size());
    own.emplace(p, index);
    out.programs.push_back(p);
    used.push_back(false);
    return static_cast<std::uint16_t>(index);
  };
  {
    LexerRowSteps& steps = b.steps.local();
    EntryWalker walker;
    walker.restart(steps.row_of_states(sources));
    for (std::uint32_t j : b.v.empty_entries) {
      walker.walk(steps, b.v.entries[j].second);
      const std::uint16_t code = intern(walker.program(b.v.registry, b.node_programs, steps, b.v.string_nodes[j]));
      set_at_ids(b, out.token_programs, j, code);
      if (!b.v.entry_ids.of(j).empty()) used[code] = true;
    }
  }
  std::optional<std::uint16_t> dead_code;
  std::vector<std::uint16_t> numbers;
  for (int byte = 0; byte < 256; ++byte) {
    const std::vector<std::uint32_t>& group = b.v.byte_entries[byte];
    if (group.empty()) continue;
    if (walk_of[byte] < 0) {
      if (!dead_code) dead_code = intern(dead_program());
      for (std::uint32_t id : b.v.byte_token_ids[byte]) out.token_programs[id] = *dead_code;
      if (b.v.first_byte_count[byte] > 0) used[*dead_code] = true;
      continue;
    }
    const ByteWalk& w = walks[static_cast<std::size_t>(walk_of[byte])];
    numbers.resize(w.found.programs.size());
    for (std::size_t l = 0; l < numbers.size(); ++l) {
      numbers[l] = intern(w.found.programs[l]);
      if (l < w.used.size() && w.used[l]) used[numbers[l]] = true;
    }
    for (std::size_t k = 0; k < group.size(); ++k) set_at_ids(b, out.token_programs, group[k], numbers[w.codes[k]]);
  }
  for (std::size_t i = 0; i < used.size(); ++i)
    if (used[i]) out.root_programs.push_back(static_cast<std::uint16_t>(i));
  return out;
}

// The full sources: first the rows their states step to on each first byte
// (in one automaton, where equal rows are one row), then one walk per
// distinct (byte, row) for all the sources that share it, in parallel, then
// each source from its walks.
std::vector<DynamicSourceTokenProgramPartition> build_full_sources(const Builder& b,
                                                                   const std::vector<std::vector<std::uint32_t>>& sets,
                                                                   ByteWalks& shared) {
  std::vector<std::array<std::int32_t, 256>> walk_of(sets.size());
  {
    LexerRowSteps& steps = b.steps.local();
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const std::uint32_t row = steps.row_of_states(sets[i]);
      for (int byte = 0; byte < 256; ++byte)
        walk_of[i][byte] = b.v.byte_entries[byte].empty() ? -1 : shared.walk_of(steps, row, sets[i], byte);
    }
  }
  shared.walk_new(b, 0);
  std::vector<DynamicSourceTokenProgramPartition> out(sets.size());
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, sets.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = assemble_full_source(b, sets[i], walk_of[i], shared.walks);
  });
  return out;
}

struct DerivedContext {
  const Builder& b;
  const ProgramIndex& base_index;
  const std::vector<std::vector<std::uint32_t>>& byte_entries;
  const std::vector<std::uint32_t>& empty_entries;
};

// A derived source from the walks of its patched first bytes: a program
// its base has is named there, any other is a patch of its own, numbered
// where the source first meets it (every one met is a root).
DynamicSourceTokenProgramPartition build_derived_source(const DerivedContext& c, const DerivedSourcePlan& plan,
                                                        const std::array<std::int32_t, 256>& walk_of,
                                                        const std::vector<ByteWalk>& walks) {
  const Builder& b = c.b;
  DynamicSourceTokenProgramPartition out;
  out.source_states = {plan.source_state};
  out.base_source_state = plan.base_state;
  out.token_programs = no_program_table(b.token_programs.size());
  ProgramIndex patches;
  auto code_of = [&](const DynamicTokenProgram& p) {
    if (auto it = c.base_index.find(p); it != c.base_index.end()) return static_cast<std::uint16_t>(BASE_PROGRAM_BIT + it->second);
    if (auto own = patches.find(p); own != patches.end()) return static_cast<std::uint16_t>(own->second);
    const std::size_t n = out.programs.size();
    if (n >= 65536) throw TokenProgramLimit{"dynamic source patch program count exceeded u16"};
    if (n >= 32768) throw TokenProgramLimit{"dynamic source patch program count exceeded overlay encoding"};
    patches.emplace(p, static_cast<std::uint32_t>(n));
    out.programs.push_back(p);
    return static_cast<std::uint16_t>(n);
  };
  {
    LexerRowSteps& steps = b.steps.local();
    EntryWalker walker;
    walker.restart(steps.row_of_states(out.source_states));
    for (std::uint32_t j : c.empty_entries) {
      walker.walk(steps, b.v.entries[j].second);
      set_at_ids(b, out.token_programs, j, code_of(walker.program(b.v.registry, b.node_programs, steps, b.v.string_nodes[j])));
    }
  }
  std::vector<std::uint16_t> codes;
  for (int byte = 0; byte < 256; ++byte) {
    if (!((plan.patch_bytes[byte / 64] >> (byte % 64)) & 1)) continue;
    const std::vector<std::uint32_t>& group = c.byte_entries[byte];
    if (group.empty()) continue;
    if (walk_of[byte] < 0) {
      const std::uint16_t code = code_of(dead_program());
      for (std::uint32_t j : group) set_at_ids(b, out.token_programs, j, code);
      continue;
    }
    const ByteWalk& w = walks[static_cast<std::size_t>(walk_of[byte])];
    codes.resize(w.found.programs.size());
    for (std::size_t l = 0; l < codes.size(); ++l) codes[l] = code_of(w.found.programs[l]);
    for (std::size_t k = 0; k < group.size(); ++k) set_at_ids(b, out.token_programs, group[k], codes[w.codes[k]]);
  }
  out.root_programs.resize(out.programs.size());
  for (std::size_t i = 0; i < out.programs.size(); ++i) out.root_programs[i] = static_cast<std::uint16_t>(i);
  return out;
}

// The token ids a derived source's table holds, ascending: those of the
// empty string and of the strings of its patched first bytes.
std::vector<std::uint32_t> patched_token_ids(const TokenProgramVocab& v, const DerivedSourcePlan& plan) {
  std::vector<std::uint32_t> ids(v.empty_token_ids);
  for (int byte = 0; byte < 256; ++byte) {
    if (!((plan.patch_bytes[byte / 64] >> (byte % 64)) & 1)) continue;
    const std::vector<std::uint32_t>& more = v.byte_token_ids[byte];
    const std::size_t middle = ids.size();
    ids.insert(ids.end(), more.begin(), more.end());
    std::inplace_merge(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(middle), ids.end());
  }
  return ids;
}

std::string summary_text(const DFA& dfa, const std::vector<std::uint64_t>& weights, const std::vector<std::uint32_t>& states) {
  std::string out = "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto& st = dfa.states[states[i]];
    if (i) out += ", ";
    out += "(" + std::to_string(states[i]) + ", " + std::to_string(weights[states[i]]) + ", " +
           std::to_string(st.transitions.size()) + ", " + std::to_string(popcount(st.finalizers)) + ", " +
           std::to_string(popcount(st.possible_future)) + ")";
  }
  return out + "]";
}

struct SourcePhase {
  std::vector<DynamicSourceTokenProgramPartition> sources;
  PartitionBuildNotes notes;  // by source
  std::vector<std::uint32_t> ranked;  // states in rank order
  std::vector<std::uint32_t> full;
  std::vector<DerivedSourcePlan> derived;
  std::vector<std::uint64_t> state_weight;
  double full_ms = 0, derived_ms = 0;
};

SourcePhase source_phase(Builder& b) {
  SourcePhase out;
  const DFA& dfa = b.dfa;
  const std::size_t n_states = dfa.state_count();
  const std::size_t n_programs = b.programs.size();

  // 1. Weights: how many token ids can lead to each program, then to each state.
  std::vector<std::uint32_t> token_count(n_programs, 0);
  for (std::uint16_t p : b.token_programs)
    if (p != NO_PROGRAM && token_count[p] != 0xFFFFFFFFu) ++token_count[p];
  // A program's weight counts each program that reaches it once, so it needs
  // the sets of reaching programs, not sums along branches. The sets are
  // built for one block of reaching programs at a time, each made when it
  // first gets a member and reused by the next block: memory stays linear in
  // the program count instead of one program-wide set per program.
  constexpr std::size_t REACH_BLOCK = 256;
  std::vector<std::uint64_t> program_weight(n_programs, 0);
  std::vector<ds::BitSet> reach(n_programs);
  std::vector<std::size_t> reach_block(n_programs, SIZE_MAX);
  std::vector<std::uint32_t> touched;
  for (std::size_t first = 0; first < n_programs; first += REACH_BLOCK) {
    const std::size_t end = std::min(n_programs, first + REACH_BLOCK);
    touched.clear();
    auto set_of = [&](std::size_t q) -> ds::BitSet& {
      if (reach_block[q] != first) {
        reach_block[q] = first;
        if (reach[q].len == REACH_BLOCK)
          std::fill(reach[q].words.begin(), reach[q].words.end(), 0);
        else
          reach[q] = ds::bitset_new_zeroed(REACH_BLOCK);
        touched.push_back(static_cast<std::uint32_t>(q));
      }
      return reach[q];
    };
    for (std::size_t p = first; p < end; ++p)
      if (token_count[p] > 0) set_of(p).insert(p - first);
    // Sets are passed on in descending program order; a program past the
    // block has no member of it yet when its turn comes.
    for (std::size_t p = end; p-- > 0;) {
      if (reach_block[p] != first || reach[p].is_empty()) continue;
      for (const auto& [t, q] : b.programs[p].branches)
        if (q != p && q < n_programs) set_of(q).union_with(reach[p]);
    }
    for (std::uint32_t q : touched)
      reach[q].for_each([&](std::uint64_t p) { program_weight[q] += token_count[first + p]; });
  }
  out.state_weight.assign(n_states, 0);
  for (std::size_t q = 0; q < n_programs; ++q) {
    if (program_weight[q] == 0) continue;
    for (std::uint32_t s : b.programs[q].end_states) {
      if (s >= n_states) internal_stop("index out of bounds: program end state beyond the lexer DFA");
      std::uint64_t& w = out.state_weight[s];
      w = w + program_weight[q] < w ? ~std::uint64_t{0} : w + program_weight[q];
    }
  }
  const auto& weight = out.state_weight;
  auto transitions = [&](std::uint32_t s) { return static_cast<std::uint64_t>(dfa.states[s].transitions.size()); };
  auto finalizers = [&](std::uint32_t s) { return popcount(dfa.states[s].finalizers); };
  auto futures = [&](std::uint32_t s) { return popcount(dfa.states[s].possible_future); };
  auto self_loops = [&](std::uint32_t s) {
    std::uint64_t n = 0;
    for (const auto& t : dfa.states[s].transitions) n += t.target == s;
    return n;
  };

  // 2-4. Ranked list, top set, candidates.
  const StateKeys keys{dfa, weight};
  std::vector<SourceStateSummary> summaries =
      collect_source_summaries(keys, 0, static_cast<std::uint32_t>(n_states), 0);
  std::sort(summaries.begin(), summaries.end(), source_summary_order);
  for (const SourceStateSummary& summary : summaries) out.ranked.push_back(summary.state);
  platform::FlatHashSet<std::uint32_t> top(out.ranked.begin(), out.ranked.begin() + std::min<std::size_t>(8, out.ranked.size()));
  std::vector<std::uint32_t> candidates;
  platform::FlatHashSet<std::uint32_t> candidate_set, extra;
  auto add_candidate = [&](std::uint32_t s) {
    if (candidate_set.insert(s).second) candidates.push_back(s);
  };
  for (std::size_t i = 0; i < out.ranked.size() && i < 32; ++i) add_candidate(out.ranked[i]);
  std::size_t with_finalizers = 0;
  for (std::size_t i = 0; i < out.ranked.size() && with_finalizers < 10; ++i)
    if (finalizers(out.ranked[i]) > 0) {
      add_candidate(out.ranked[i]);
      ++with_finalizers;
    }
  for (std::uint32_t s = 1; s < n_states && extra.size() < 8; ++s) {
    if (candidate_set.count(s)) continue;
    if (transitions(s) >= 128 && self_loops(s) <= 23 && finalizers(s) == 0 && futures(s) >= 2 && futures(s) <= 4) {
      extra.insert(s);
      add_candidate(s);
    }
  }

  // 5. Boundary state.
  std::optional<std::uint32_t> boundary;
  for (std::uint32_t s = 1; s < n_states; ++s)
    if (transitions(s) == 0 && futures(s) > 0) {
      boundary = s;
      break;
    }

  // 6. Byte rows and first-byte counts.
  LexerRowSteps& steps = b.steps.local();
  LexerSubsetAutomaton& automaton = steps.automaton();
  // Each row lives behind its own pointer: `choose_base` holds a source's
  // rows while it adds others. The row is filled before it joins the map, so
  // a failed allocation leaves no half-made entry behind.
  platform::FlatHashMap<std::uint32_t, std::unique_ptr<const std::array<std::uint32_t, 256>>> byte_rows;
  auto rows_of = [&](std::uint32_t s) -> const std::array<std::uint32_t, 256>& {
    if (auto it = byte_rows.find(s); it != byte_rows.end()) return *it->second;
    auto rows = std::make_unique<std::array<std::uint32_t, 256>>();
    const std::uint32_t r = automaton.closure_row(s);
    const std::span<const std::uint32_t> members = automaton.members(r);
    if (members.size() == 1 && members[0] < dfa.state_count()) {
      // A state alone steps on a byte to its target's closure row, the very
      // row the subset step interns, without forming the subset.
      rows->fill(SUBSET_DEAD);
      for (const automata::lexer::DfaTransition& t : dfa.states[members[0]].transitions)
        (*rows)[t.byte] = automaton.closure_row(t.target);
    } else {
      for (int byte = 0; byte < 256; ++byte) (*rows)[byte] = steps.step(r, static_cast<std::uint8_t>(byte));
    }
    return *byte_rows.emplace(s, std::move(rows)).first->second;
  };
  const std::array<std::uint64_t, 256>& first_byte_count = b.v.first_byte_count;
  const std::uint64_t empty_count = b.v.empty_count;
  auto choose_base = [&](std::uint32_t s) {
    const auto& rows = rows_of(s);
    DerivedSourcePlan best;
    bool have = false;
    for (std::uint32_t f : out.full) {
      const auto& other = rows_of(f);
      DerivedSourcePlan plan;
      plan.source_state = s;
      plan.base_state = f;
      plan.cost = empty_count;
      for (int byte = 0; byte < 256; ++byte)
        if (rows[byte] != other[byte]) {
          plan.patch_bytes[byte / 64] |= std::uint64_t{1} << (byte % 64);
          plan.cost += first_byte_count[byte];
        }
      if (!have || plan.cost < best.cost) {
        best = plan;
        have = true;
      }
    }
    return best;
  };

  // 7. Plan loop.
  std::vector<std::uint32_t> ordered = candidates;
  std::sort(ordered.begin(), ordered.end(), [&](std::uint32_t x, std::uint32_t y) { return source_state_order(keys, x, y); });
  std::vector<DerivedSourcePlan> d1;
  for (std::uint32_t s : ordered) {
    const std::uint64_t threshold = extra.count(s) ? 128256 : 65536;
    if (!out.full.empty() && !top.count(s)) {
      DerivedSourcePlan plan = choose_base(s);
      if (plan.cost <= threshold) {
        d1.push_back(plan);
        continue;
      }
    }
    out.full.push_back(s);
  }

  // 8-9. Extra derived sources and their selection.
  platform::FlatHashSet<std::uint32_t> planned(out.full.begin(), out.full.end());
  for (const DerivedSourcePlan& p : d1) planned.insert(p.source_state);
  std::vector<DerivedSourcePlan> d2;
  for (std::uint32_t j = 1; j < n_states; ++j) {
    if (planned.count(j)) continue;
    if (transitions(j) < 128 || self_loops(j) > 23 || !(finalizers(j) >= 1 || futures(j) >= 2)) continue;
    (void)rows_of(j);
    if (out.full.empty()) continue;
    DerivedSourcePlan plan = choose_base(j);
    const std::uint64_t threshold = futures(j) >= 7 && finalizers(j) >= 4 ? 128256 : 65536;
    if (plan.cost <= threshold) d2.push_back(plan);
  }
  std::vector<DerivedSourcePlan> a = d2, c = d2;
  std::sort(a.begin(), a.end(), [&](const auto& x, const auto& y) { return plan_cost_order(keys, x, y); });
  if (a.size() > 16) a.resize(16);
  std::vector<DerivedSourcePlan> bsel = collect_ambiguous_plans(d2, keys);
  std::sort(bsel.begin(), bsel.end(), [&](const auto& x, const auto& y) { return plan_grouping_order(keys, x, y); });
  dedup_plans_by_group(bsel, keys);
  std::sort(bsel.begin(), bsel.end(), [&](const auto& x, const auto& y) { return plan_base_ranking_order(keys, x, y); });
  {
    std::vector<DerivedSourcePlan> kept;
    platform::FlatHashMap<std::uint32_t, int> per_base;
    for (const DerivedSourcePlan& p : bsel)
      if (per_base[p.base_state]++ < 6) kept.push_back(p);
    bsel = std::move(kept);
  }
  std::sort(c.begin(), c.end(), [&](const auto& x, const auto& y) { return plan_richness_order(keys, x, y); });
  if (c.size() > 32) c.resize(32);
  auto by_source_unique = [](std::vector<DerivedSourcePlan> plans) {
    std::stable_sort(plans.begin(), plans.end(),
                     [](const DerivedSourcePlan& x, const DerivedSourcePlan& y) { return x.source_state < y.source_state; });
    std::vector<DerivedSourcePlan> kept;
    for (const DerivedSourcePlan& p : plans)
      if (kept.empty() || kept.back().source_state != p.source_state) kept.push_back(p);
    return kept;
  };
  std::vector<DerivedSourcePlan> selection = c;
  selection.insert(selection.end(), a.begin(), a.end());
  selection.insert(selection.end(), bsel.begin(), bsel.end());
  selection = by_source_unique(std::move(selection));

  // 10-11. Derived list and full source sets.
  std::vector<DerivedSourcePlan> d = d1;
  d.insert(d.end(), selection.begin(), selection.end());
  out.derived = by_source_unique(std::move(d));
  std::sort(out.full.begin(), out.full.end());
  std::vector<std::vector<std::uint32_t>> full_sets;
  for (std::uint32_t f : out.full) full_sets.push_back({f});
  if ((!out.full.empty() || !out.derived.empty()) && boundary) {
    std::optional<std::uint32_t> best;
    auto consider = [&](std::uint32_t m) {
      if (!best || weight[m] > weight[*best] || (weight[m] == weight[*best] && m > *best)) best = m;
    };
    for (std::uint32_t f : out.full) consider(f);
    for (const DerivedSourcePlan& p : out.derived) consider(p.source_state);
    full_sets.push_back({*boundary, *best});
  }
  std::sort(full_sets.begin(), full_sets.end());
  full_sets.erase(std::unique(full_sets.begin(), full_sets.end()), full_sets.end());

  // 12. Full partitions.
  Stopwatch full_watch;
  ByteWalks shared;
  std::vector<DynamicSourceTokenProgramPartition> full_parts = build_full_sources(b, full_sets, shared);
  out.full_ms = full_watch.elapsed_ms();

  // 13-15. Base index, byte entry lists, derived partitions.
  Stopwatch derived_watch;
  platform::FlatHashMap<std::uint32_t, ProgramIndex> base_index;
  index_base_source_programs(single_state_source_map(full_parts), base_index);
  // The derived sources' patched first bytes walked as the full sources'
  // were, sharing those walks and their own.
  std::vector<std::array<std::int32_t, 256>> derived_walks(out.derived.size());
  {
    const std::size_t from = shared.walks.size();
    LexerRowSteps& steps = b.steps.local();
    for (std::size_t i = 0; i < out.derived.size(); ++i) {
      const std::vector<std::uint32_t> states{out.derived[i].source_state};
      const std::uint32_t row = steps.row_of_states(states);
      derived_walks[i].fill(-1);
      for (int byte = 0; byte < 256; ++byte)
        if (((out.derived[i].patch_bytes[byte / 64] >> (byte % 64)) & 1) && !b.v.byte_entries[byte].empty())
          derived_walks[i][byte] = shared.walk_of(steps, row, states, byte);
    }
    shared.walk_new(b, from);
  }
  std::vector<DynamicSourceTokenProgramPartition> derived_parts(out.derived.size());
  std::vector<std::optional<std::vector<std::uint32_t>>> patched(full_parts.size() + out.derived.size());
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, out.derived.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      auto it = base_index.find(out.derived[i].base_state);
      if (it == base_index.end()) internal_stop("no entry found for key");
      derived_parts[i] = build_derived_source(DerivedContext{b, it->second, b.v.byte_entries, b.v.empty_entries},
                                              out.derived[i], derived_walks[i], shared.walks);
      patched[full_parts.size() + i] = patched_token_ids(b.v, out.derived[i]);
    }
  });
  out.derived_ms = derived_watch.elapsed_ms();

  // 16. Sources in `source_states` order (which is total: the source sets
  // are distinct), their notes beside them.
  std::vector<DynamicSourceTokenProgramPartition> all = std::move(full_parts);
  for (auto& p : derived_parts) all.push_back(std::move(p));
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return source_partition_order(all[x], all[y]); });
  for (std::size_t i : order) {
    out.sources.push_back(std::move(all[i]));
    out.notes.patched.push_back(std::move(patched[i]));
  }
  return out;
}

}  // namespace

namespace {

// The (program, word) pairs of the tokens, gathered in one pass over the
// tokens, then counting-sorted by program. Tokens are visited in ascending
// id order and the sort is stable, so a program's words come out ascending.
// The pairs of one word are gathered apart (a word's tokens fall in a few
// programs) and written out when the next word starts.
// `for_each_token(visit)` calls visit(t) for ascending token ids t.
template <typename ForEachToken, typename Resolve>
ProgramTokenWords group_tokens_of(std::size_t programs, ForEachToken&& for_each_token, Resolve&& resolve) {
  struct Entry {
    std::uint32_t program;
    TokenWord word;
  };
  std::vector<Entry> entries;
  std::vector<std::uint32_t> counts(programs + 1, 0);
  std::vector<TokenWord> all;
  std::vector<Entry> word;  // the current word's pairs, in the order met
  auto close_word = [&] {
    if (word.empty()) return;
    std::uint32_t bits = 0;
    for (const Entry& e : word) {
      entries.push_back(e);
      ++counts[e.program + 1];
      bits |= e.word.bits;
    }
    all.push_back(TokenWord{word.front().word.index, bits});
    word.clear();
  };
  for_each_token([&](std::size_t t) {
    const auto p = resolve(t);
    if (!p) return;
    if (*p >= programs) internal_stop("index out of bounds: token program beyond its program list");
    const auto w = static_cast<std::uint32_t>(t / 32);
    const std::uint32_t bit = 1u << (t % 32);
    if (!word.empty() && word.front().word.index != w) close_word();
    const auto program = static_cast<std::uint32_t>(*p);
    for (Entry& e : word)
      if (e.program == program) {
        e.word.bits |= bit;
        return;
      }
    word.push_back(Entry{program, TokenWord{w, bit}});
  });
  close_word();
  ProgramTokenWords out;
  out.all = std::move(all);
  out.offsets = std::move(counts);
  for (std::size_t p = 0; p < programs; ++p) out.offsets[p + 1] += out.offsets[p];
  out.words.resize(out.offsets[programs]);
  std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (const Entry& e : entries) out.words[fill[e.program]++] = e.word;
  return out;
}

template <typename Resolve>
ProgramTokenWords group_tokens(std::size_t programs, std::size_t tokens, Resolve&& resolve) {
  return group_tokens_of(
      programs, [&](auto&& visit) { for (std::size_t t = 0; t < tokens; ++t) visit(t); }, resolve);
}

// The words of a table of program numbers (NO_PROGRAM: none), the same as
// grouping it token by token. Most tokens of a table read one program (the
// dead one, or a string body's), so the tokens of that program are found as
// the others' complement: four entries are compared at a time, and only the
// other tokens are grouped one by one.
ProgramTokenWords group_table_tokens(std::span<const std::uint16_t> table, std::size_t programs) {
  const std::size_t n = table.size();
  const std::size_t word_count = (n + 31) / 32;
  // The commonest entry of a sample; which one is chosen changes only the speed.
  std::uint16_t common = NO_PROGRAM;
  {
    std::vector<std::uint32_t> seen(programs + 1, 0);
    const std::size_t stride = std::max<std::size_t>(1, n / 128);
    std::uint32_t best = 0;
    for (std::size_t t = 0; t < n; t += stride) {
      const std::uint16_t e = table[t];
      const std::size_t slot = e == NO_PROGRAM || e >= programs ? programs : e;
      if (++seen[slot] > best) {
        best = seen[slot];
        common = slot == programs ? NO_PROGRAM : e;
      }
    }
  }
  struct Other {
    std::uint16_t program;
    std::uint32_t token;
  };
  std::vector<Other> others;
  std::vector<std::uint32_t> other_bits(word_count, 0), none_bits(word_count, 0);
  std::vector<std::uint32_t> starts(programs + 1, 0);
  auto note = [&](std::size_t t) {
    const std::uint16_t e = table[t];
    if (e == common) return;
    const std::uint32_t bit = 1u << (t % 32);
    if (e == NO_PROGRAM) {
      none_bits[t / 32] |= bit;
      return;
    }
    if (e >= programs) internal_stop("index out of bounds: token program beyond its program list");
    others.push_back(Other{e, static_cast<std::uint32_t>(t)});
    other_bits[t / 32] |= bit;
    ++starts[e + 1];
  };
  std::uint64_t four_common = common;
  four_common |= four_common << 16;
  four_common |= four_common << 32;
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    std::uint64_t four;
    std::memcpy(&four, table.data() + t, sizeof four);
    if (four == four_common) continue;
    for (std::size_t k = t; k < t + 4; ++k) note(k);
  }
  for (; t < n; ++t) note(t);
  auto valid_bits = [&](std::size_t w) { return w + 1 < word_count || n % 32 == 0 ? ~0u : (1u << (n % 32)) - 1; };
  // The other tokens by program, each program's ascending (a stable counting sort).
  for (std::size_t p = 0; p < programs; ++p) starts[p + 1] += starts[p];
  std::vector<std::uint32_t> sorted(others.size());
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (const Other& o : others) sorted[next[o.program]++] = o.token;
  }
  ProgramTokenWords out;
  out.offsets.reserve(programs + 1);
  out.offsets.push_back(0);
  for (std::size_t p = 0; p < programs; ++p) {
    if (common != NO_PROGRAM && p == common) {
      for (std::size_t w = 0; w < word_count; ++w)
        if (const std::uint32_t bits = valid_bits(w) & ~other_bits[w] & ~none_bits[w])
          out.words.push_back(TokenWord{static_cast<std::uint32_t>(w), bits});
    } else {
      for (std::uint32_t i = starts[p]; i < starts[p + 1]; ++i) {
        const std::uint32_t token = sorted[i];
        const std::uint32_t bit = 1u << (token % 32);
        if (out.words.size() > out.offsets.back() && out.words.back().index == token / 32) out.words.back().bits |= bit;
        else out.words.push_back(TokenWord{token / 32, bit});
      }
    }
    out.offsets.push_back(static_cast<std::uint32_t>(out.words.size()));
  }
  for (std::size_t w = 0; w < word_count; ++w) {
    const std::uint32_t bits = common == NO_PROGRAM ? other_bits[w] : valid_bits(w) & ~none_bits[w];
    if (bits != 0) out.all.push_back(TokenWord{static_cast<std::uint32_t>(w), bits});
  }
  return out;
}

// The base words of a derived source from its full base's own words: only
// the tokens the source patches move, out of the program the base gives
// them and into the base program the patch names (none for a patch of the
// source's own). The same words as grouping every token afresh, at the cost
// of the patches; `patched` ascends.
ProgramTokenWords patched_base_words(const ProgramTokenWords& base_words, const DynamicSourceTokenProgramPartition& base,
                                     const DynamicSourceTokenProgramPartition& q, std::span<const std::uint32_t> patched) {
  const std::size_t programs = base.programs.size();
  if (base_words.programs() != programs) internal_stop("index out of bounds: base words beyond their program list");
  struct Move {
    std::uint32_t program;
    std::uint32_t token;
    bool add;
  };
  std::vector<Move> moves;
  std::size_t added = 0;
  for (std::uint32_t t : patched) {
    const std::uint16_t e = q.token_programs[t];
    const std::uint16_t from = base.token_programs[t];
    std::optional<std::uint32_t> to;
    if (e & BASE_PROGRAM_BIT) {
      to = static_cast<std::uint32_t>(e & ~BASE_PROGRAM_BIT);
      if (*to >= programs) internal_stop("index out of bounds: token program beyond its program list");
    }
    if (to && from == *to) continue;
    if (from != NO_PROGRAM && from >= programs) internal_stop("index out of bounds: token program beyond its program list");
    if (from != NO_PROGRAM) moves.push_back(Move{from, t, false});
    if (to) {
      moves.push_back(Move{*to, t, true});
      ++added;
    }
  }
  // A token moves out of one program and into another, so (program, token)
  // are distinct; the moves were made in ascending token order, so a stable
  // counting sort by program orders them by (program, token).
  {
    std::vector<std::uint32_t> starts(programs + 1, 0);
    for (const Move& move : moves) ++starts[move.program + 1];
    for (std::size_t p = 0; p < programs; ++p) starts[p + 1] += starts[p];
    std::vector<Move> sorted(moves.size());
    for (const Move& move : moves) sorted[starts[move.program]++] = move;
    moves = std::move(sorted);
  }
  ProgramTokenWords out;
  out.offsets.reserve(programs + 1);
  out.offsets.push_back(0);
  out.words.reserve(base_words.words.size() + added);
  std::size_t m = 0;
  for (std::size_t p = 0; p < programs; ++p) {
    const std::span<const TokenWord> words = base_words.of(p);
    auto moves_here = [&] { return m < moves.size() && moves[m].program == p; };
    if (!moves_here()) {
      out.words.insert(out.words.end(), words.begin(), words.end());
    } else {
      std::size_t w = 0;
      while (w < words.size() || moves_here()) {
        std::uint32_t index, bits = 0;
        if (w < words.size() && (!moves_here() || words[w].index <= moves[m].token / 32)) {
          index = words[w].index;
          bits = words[w++].bits;
        } else {
          index = moves[m].token / 32;
        }
        for (; moves_here() && moves[m].token / 32 == index; ++m) {
          const std::uint32_t bit = 1u << (moves[m].token % 32);
          bits = moves[m].add ? bits | bit : bits & ~bit;
        }
        if (bits != 0) out.words.push_back(TokenWord{index, bits});
      }
    }
    out.offsets.push_back(static_cast<std::uint32_t>(out.words.size()));
  }
  // The union is the base's edited the same way: a patched token is in it
  // exactly when its patch names a base program.
  out.all.reserve(base_words.all.size());
  std::size_t i = 0, k = 0;
  while (i < base_words.all.size() || k < patched.size()) {
    const std::uint32_t index = std::min(i < base_words.all.size() ? base_words.all[i].index : ~0u,
                                         k < patched.size() ? patched[k] / 32 : ~0u);
    std::uint32_t bits = i < base_words.all.size() && base_words.all[i].index == index ? base_words.all[i++].bits : 0;
    for (; k < patched.size() && patched[k] / 32 == index; ++k) {
      const std::uint32_t bit = 1u << (patched[k] % 32);
      bits = (q.token_programs[patched[k]] & BASE_PROGRAM_BIT) ? bits | bit : bits & ~bit;
    }
    if (bits != 0) out.all.push_back(TokenWord{index, bits});
  }
  return out;
}

}  // namespace

PartitionTokenIndex index_partition_tokens(const DynamicTokenProgramPartition& partition,
                                           const PartitionBuildNotes* notes) {
  if (notes != nullptr && notes->patched.size() != partition.sources.size())
    internal_stop("token index: build notes do not match the partition's sources");
  PartitionTokenIndex out;
  auto group_top = [&] {
    out.top = group_table_tokens(partition.token_programs, partition.programs.size());
  };
  out.sources.resize(partition.sources.size());
  // The first single-state source of each lexer state: a derived source's base.
  platform::FlatHashMap<std::uint32_t, std::size_t> single_state_source;
  for (std::size_t i = 0; i < partition.sources.size(); ++i)
    if (partition.sources[i].source_states.size() == 1)
      single_state_source.try_emplace(partition.sources[i].source_states[0], i);
  // A derived source over a full base of its size takes its base words from
  // the base's own words, so those are grouped first.
  auto base_of = [&](std::size_t source) -> const DynamicSourceTokenProgramPartition* {
    const auto& q = partition.sources[source];
    if (!q.base_source_state) return nullptr;
    auto it = single_state_source.find(*q.base_source_state);
    return it == single_state_source.end() ? nullptr : &partition.sources[it->second];
  };
  auto patches_base = [&](std::size_t source) {
    const DynamicSourceTokenProgramPartition* base = base_of(source);
    return base != nullptr && !base->base_source_state &&
           base->token_programs.size() == partition.sources[source].token_programs.size();
  };
  auto group_source = [&](std::size_t source) {
    const auto& q = partition.sources[source];
    SourceProgramTokens& entry = out.sources[source];
    const DynamicSourceTokenProgramPartition* base = base_of(source);
    if (base != nullptr) entry.base_index = single_state_source.find(*q.base_source_state)->second;
    const std::size_t n = q.token_programs.size();
    auto own_program = [&](std::size_t t) -> std::optional<std::size_t> {
      const std::uint16_t e = q.token_programs[t];
      if (e == NO_PROGRAM || (q.base_source_state && (e & BASE_PROGRAM_BIT))) return std::nullopt;
      return e;
    };
    if (patches_base(source)) {
      std::vector<std::uint32_t> scanned;
      std::span<const std::uint32_t> patched;
      if (notes != nullptr && notes->patched[source]) {
        patched = *notes->patched[source];
        for (std::uint32_t t : patched)
          if (t >= n || q.token_programs[t] == NO_PROGRAM) internal_stop("token index: a noted patch is not in the table");
      } else {
        // Most of a derived source's table is NO_PROGRAM: runs of four are
        // skipped a 64-bit load at a time.
        std::size_t t = 0;
        for (; t + 4 <= n; t += 4) {
          std::uint64_t four;
          std::memcpy(&four, q.token_programs.data() + t, sizeof four);
          if (four == ~std::uint64_t{0}) continue;
          for (std::size_t k = t; k < t + 4; ++k)
            if (q.token_programs[k] != NO_PROGRAM) scanned.push_back(static_cast<std::uint32_t>(k));
        }
        for (; t < n; ++t)
          if (q.token_programs[t] != NO_PROGRAM) scanned.push_back(static_cast<std::uint32_t>(t));
        patched = scanned;
      }
      entry.own = group_tokens_of(
          q.programs.size(), [&](auto&& visit) { for (std::uint32_t t : patched) visit(t); }, own_program);
      entry.base = patched_base_words(out.sources[*entry.base_index].own, *base, q, patched);
      return;
    }
    // Own entries: a full partition's every entry; a derived one's patches.
    entry.own = q.base_source_state ? group_tokens(q.programs.size(), n, own_program)
                                    : group_table_tokens(q.token_programs, q.programs.size());
    if (base != nullptr) {
      entry.base = group_tokens(base->programs.size(), n, [&](std::size_t t) -> std::optional<std::size_t> {
        const std::uint16_t e = q.token_programs[t];
        if (e == NO_PROGRAM) {
          if (t >= base->token_programs.size() || base->token_programs[t] == NO_PROGRAM) return std::nullopt;
          return base->token_programs[t];
        }
        if (e & BASE_PROGRAM_BIT) return static_cast<std::size_t>(e & ~BASE_PROGRAM_BIT);
        return std::nullopt;
      });
    }
  };
  // The top level's words are grouped while the sources' are.
  auto group_sources = [&] {
    std::vector<std::size_t> first, then;
    for (std::size_t i = 0; i < partition.sources.size(); ++i) (patches_base(i) ? then : first).push_back(i);
    for (const std::vector<std::size_t>* round : {&first, &then})
      platform::parallel_for(tbb::blocked_range<std::size_t>(0, round->size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) group_source((*round)[i]);
      });
  };
  platform::parallel_invoke(group_top, group_sources);
  return out;
}

TokenSuffixRegistry::TokenSuffixRegistry() : nodes_{{0, 0}}, lengths_{0}, first_longer_{0} {}

void TokenSuffixRegistry::complete_index() {
  index_.clear();
  for (std::uint32_t n = 1; n < nodes_.size(); ++n) {
    const auto [c, parent] = nodes_[n];
    if (first_longer_[parent] != n) index_.emplace((static_cast<std::uint64_t>(c) << 32) | parent, n);
  }
  index_complete_ = true;
}

std::vector<std::uint32_t> TokenSuffixRegistry::register_token_suffixes(
    std::span<const std::pair<std::uint32_t, std::string>> strings) {
  std::vector<std::uint32_t> out(strings.size(), 0);
  if (nodes_.size() != 1 || tbb::this_task_arena::max_concurrency() <= 1) {
    for (std::size_t j = 0; j < strings.size(); ++j) out[j] = register_token_suffix(strings[j].second);
    return out;
  }
  std::array<std::vector<std::uint32_t>, 256> by_last;
  for (std::size_t j = 0; j < strings.size(); ++j)
    if (!strings[j].second.empty())
      by_last[static_cast<std::uint8_t>(strings[j].second.back())].push_back(static_cast<std::uint32_t>(j));
  // Per last byte: a registry of its own, and per string the first node it
  // created there and how many.
  std::array<TokenSuffixRegistry, 256> parts;
  std::vector<std::uint32_t> first_created(strings.size(), 0), created(strings.size(), 0);
  platform::parallel_for(0, 256, [&](int b) {
    TokenSuffixRegistry& part = parts[b];
    for (std::uint32_t j : by_last[b]) {
      const auto before = static_cast<std::uint32_t>(part.node_count());
      out[j] = part.register_token_suffix(strings[j].second);
      first_created[j] = before;
      created[j] = static_cast<std::uint32_t>(part.node_count()) - before;
    }
  });
  // The one-at-a-time road numbers the nodes of string j after those of the
  // strings before it.
  std::vector<std::uint32_t> first_id(strings.size(), 0);
  std::uint64_t next = 1;
  for (std::size_t j = 0; j < strings.size(); ++j) {
    first_id[j] = static_cast<std::uint32_t>(next);
    next += created[j];
  }
  if (next > 0x100000000ull) throw TokenProgramLimit{"dynamic token suffix count exceeded u32"};
  nodes_.resize(next);
  lengths_.resize(next);
  first_longer_.resize(next);
  platform::parallel_for(0, 256, [&](int b) {
    const TokenSuffixRegistry& part = parts[b];
    std::vector<std::uint32_t> global(part.node_count(), 0);
    for (std::uint32_t j : by_last[b])
      for (std::uint32_t i = 0; i < created[j]; ++i) global[first_created[j] + i] = first_id[j] + i;
    for (std::uint32_t j : by_last[b]) out[j] = global[out[j]];
    for (std::uint32_t n = 1; n < part.node_count(); ++n) {
      const std::uint32_t g = global[n];
      nodes_[g] = {part.nodes_[n].first, global[part.nodes_[n].second]};
      lengths_[g] = part.lengths_[n];
      first_longer_[g] = global[part.first_longer_[n]];
    }
  });
  // The root's first longer suffix is the first node of all.
  first_longer_[0] = next > 1 ? 1 : 0;
  index_complete_ = false;
  return out;
}

std::uint32_t TokenSuffixRegistry::register_token_suffix(std::string_view bytes) {
  if (!index_complete_) complete_index();
  std::uint32_t current = 0;
  auto it = bytes.rbegin();
  for (; it != bytes.rend(); ++it) {
    const auto c = static_cast<std::uint8_t>(*it);
    const std::uint32_t first = first_longer_[current];
    if (first != 0 && nodes_[first].first == c) {
      current = first;
      continue;
    }
    if (first == 0) break;
    const auto found = index_.find((static_cast<std::uint64_t>(c) << 32) | current);
    if (found == index_.end()) break;
    current = found->second;
  }
  // From the first new suffix on, every longer one is new too.
  for (; it != bytes.rend(); ++it) {
    const auto c = static_cast<std::uint8_t>(*it);
    if (nodes_.size() > 0xFFFFFFFFull) throw TokenProgramLimit{"dynamic token suffix count exceeded u32"};
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    if (first_longer_[current] == 0) first_longer_[current] = id;
    else index_.emplace((static_cast<std::uint64_t>(c) << 32) | current, id);
    nodes_.emplace_back(c, current);
    lengths_.push_back(lengths_[current] + 1);
    first_longer_.push_back(0);
    current = id;
  }
  return current;
}

namespace {

// The end of a walk that did not die: the lexer states where the string
// leaves the lexer, and whether it leaves it between terminals.
void finish_walk(const DFA& dfa, const LexerSubsetAutomaton& automaton, std::uint32_t row, DynamicTokenProgram& p) {
  for (std::uint32_t q : automaton.members(row)) {
    if (q == 0) {
      p.accept = true;
      continue;
    }
    if (q >= dfa.state_count()) internal_stop("index out of bounds: lexer state beyond the lexer DFA");
    if (!dfa.states[q].possible_future.is_empty()) p.end_states.push_back(q);
  }
  std::sort(p.end_states.begin(), p.end_states.end());
  p.end_states.erase(std::unique(p.end_states.begin(), p.end_states.end()), p.end_states.end());
}

void clear_program(DynamicTokenProgram& p) {
  p.accept = false;
  p.end_states.clear();
  p.branches.clear();
}

void sort_branches(DynamicTokenProgram& p) {
  if (p.branches.size() < 2) return;
  std::sort(p.branches.begin(), p.branches.end());
  p.branches.erase(std::unique(p.branches.begin(), p.branches.end()), p.branches.end());
}

}  // namespace

void TokenWalkBudget::spend(std::uint64_t steps) {
  if (used_.fetch_add(steps, std::memory_order_relaxed) + steps > limit_)
    throw TokenProgramLimit{"dynamic token-program walks exceeded " + std::to_string(limit_) + " steps"};
}

namespace {

// The subset automaton read through the stepping interface of `LexerRowSteps`.
struct AutomatonSteps {
  LexerSubsetAutomaton& subsets;
  LexerSubsetAutomaton& automaton() { return subsets; }
  std::uint32_t step(std::uint32_t row, std::uint8_t byte) { return subsets.subset_step(row, byte); }
  std::span<const std::uint32_t> terminals(std::uint32_t row) { return subsets.row_terminals(row); }
};

template <typename Steps>
std::uint32_t walk_suffix_chain(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs, Steps& steps,
                       std::uint32_t start_row, std::uint32_t node, DynamicTokenProgram& p, TokenWalkMeter* meter) {
  // The suffix chain is followed only as far as the lexer lives: most walks
  // die within a few bytes, and collecting the whole chain first made every
  // suffix of a long token cost its full length.
  LexerSubsetAutomaton& automaton = steps.automaton();
  clear_program(p);
  auto members = automaton.members(start_row);
  if (node == 0) p.accept = std::find(members.begin(), members.end(), 0u) != members.end();
  std::uint32_t row = start_row;
  // Spent in pieces, so that one long walk stops near the limit too.
  std::uint64_t spent = 0;
  auto spend = [&] {
    if (meter) meter->spend(spent);
    spent = 0;
  };
  for (std::uint32_t n = node; n != 0;) {
    if (++spent >= 4096) spend();
    if (n >= registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
    const auto [byte, rest] = registry.node(n);
    n = rest;
    const std::uint32_t next = steps.step(row, byte);
    if (next == SUBSET_DEAD) {
      spend();
      sort_branches(p);
      return SUBSET_DEAD;
    }
    if (rest >= node_programs.size()) internal_stop("index out of bounds: suffix node beyond the program table");
    const std::span<const std::uint32_t> terminals = steps.terminals(next);
    if (!terminals.empty()) {
      const std::uint32_t program = node_programs[rest];
      spent += terminals.size();
      for (std::uint32_t t : terminals) p.branches.emplace_back(t, program);
    }
    row = next;
  }
  spend();
  sort_branches(p);
  finish_walk(automaton.dfa(), automaton, row, p);
  return row;
}

}  // namespace

void walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                             LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                             DynamicTokenProgram& p, TokenWalkMeter* meter) {
  AutomatonSteps steps{automaton};
  walk_suffix_chain(registry, node_programs, steps, start_row, node, p, meter);
}

std::uint32_t walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                      LexerRowSteps& steps, std::uint32_t start_row, std::uint32_t node,
                                      DynamicTokenProgram& p, TokenWalkMeter* meter) {
  return walk_suffix_chain(registry, node_programs, steps, start_row, node, p, meter);
}

void walk_token_program_into(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                             LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                             std::string_view bytes, DynamicTokenProgram& p) {
  // The bytes are read in place; the suffix chain, a random access per
  // byte, is followed only up to where a terminal ends and its remainder's
  // program is needed (inside a long string terminal that is at its end).
  const DFA& dfa = automaton.dfa();
  clear_program(p);
  auto members = automaton.members(start_row);
  if (bytes.empty()) p.accept = std::find(members.begin(), members.end(), 0u) != members.end();
  std::uint32_t row = start_row;
  std::uint32_t chain = node;  // the suffix node of bytes[chain_at..]
  std::size_t chain_at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint32_t next = automaton.subset_step(row, static_cast<std::uint8_t>(bytes[i]));
    if (next == SUBSET_DEAD) {
      sort_branches(p);
      return;
    }
    const std::span<const std::uint32_t> terminals = automaton.row_terminals(next);
    if (!terminals.empty()) {
      for (; chain_at <= i; ++chain_at) {
        if (chain == 0 || chain >= registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
        chain = registry.node(chain).second;
      }
      if (chain >= node_programs.size()) internal_stop("index out of bounds: suffix node beyond the program table");
      const std::uint32_t program = node_programs[chain];
      for (std::uint32_t t : terminals) p.branches.emplace_back(t, program);
    }
    row = next;
  }
  sort_branches(p);
  finish_walk(dfa, automaton, row, p);
}

DynamicTokenProgram walk_token_program(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                       LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node) {
  DynamicTokenProgram p;
  walk_token_program_into(registry, node_programs, automaton, start_row, node, p);
  return p;
}

DynamicTokenProgram walk_token_program(const TokenSuffixRegistry& registry, std::span<const std::uint32_t> node_programs,
                                       LexerSubsetAutomaton& automaton, std::uint32_t start_row, std::uint32_t node,
                                       std::string_view bytes) {
  DynamicTokenProgram p;
  walk_token_program_into(registry, node_programs, automaton, start_row, node, bytes, p);
  return p;
}

void EntryWalker::restart(std::uint32_t start_row) {
  rows_.assign(1, start_row);
  branch_depths_.clear();
  died_ = false;
  previous_ = {};
}

EntryWalker::Outcome EntryWalker::walk(LexerRowSteps& steps, std::string_view bytes) {
  std::size_t common = 0;
  const std::size_t shorter = std::min(previous_.size(), bytes.size());
  while (common < shorter && previous_[common] == bytes[common]) ++common;
  return walk_sharing(steps, bytes, common);
}

EntryWalker::Outcome EntryWalker::walk_sharing(LexerRowSteps& steps, std::string_view bytes, std::size_t common) {
  previous_ = bytes;
  std::size_t depth = rows_.size() - 1;
  // The previous string died on a byte this one shares: so does this one.
  if (died_ && common > depth) return outcome();
  died_ = false;
  depth = std::min(depth, common);
  rows_.resize(depth + 1);
  while (!branch_depths_.empty() && branch_depths_.back() > depth) branch_depths_.pop_back();
  for (; depth < bytes.size(); ++depth) {
    const std::uint32_t next = steps.step(rows_.back(), static_cast<std::uint8_t>(bytes[depth]));
    if (next == SUBSET_DEAD) {
      died_ = true;
      break;
    }
    if (steps.finishes(next)) branch_depths_.push_back(static_cast<std::uint32_t>(depth + 1));
    rows_.push_back(next);
  }
  return outcome();
}

const DynamicTokenProgram& EntryWalker::program(const TokenSuffixRegistry& registry,
                                                std::span<const std::uint32_t> node_programs,
                                                LexerRowSteps& steps, std::uint32_t node) {
  LexerSubsetAutomaton& automaton = steps.automaton();
  DynamicTokenProgram& p = scratch_;
  clear_program(p);
  // The remainder after each branch point is a suffix of the string,
  // reached by following the suffix chain as far as that point.
  std::uint32_t chain = node;
  std::uint32_t at = 0;
  for (const std::uint32_t depth : branch_depths_) {
    for (; at < depth; ++at) {
      if (chain == 0 || chain >= registry.node_count()) internal_stop("index out of bounds: suffix node beyond the registry");
      chain = registry.node(chain).second;
    }
    if (chain >= node_programs.size()) internal_stop("index out of bounds: suffix node beyond the program table");
    const std::uint32_t remainder = node_programs[chain];
    for (const std::uint32_t t : automaton.row_terminals(rows_[depth])) p.branches.emplace_back(t, remainder);
  }
  sort_branches(p);
  if (!died_) finish_walk(automaton.dfa(), automaton, rows_.back(), p);
  return p;
}

std::uint32_t LexerRowSteps::row_of_states(std::span<const std::uint32_t> states) {
  scratch_.clear();
  for (std::uint32_t s : states) {
    auto members = automaton_.members(automaton_.closure_row(s));
    scratch_.insert(scratch_.end(), members.begin(), members.end());
  }
  const std::uint32_t row = automaton_.intern_subset(scratch_);
  cover_rows(row);
  return row;
}

std::uint32_t LexerRowSteps::step_slowly(std::uint32_t row, std::uint8_t byte) {
  const std::uint32_t next = automaton_.subset_step(row, byte);
  cover_rows(next == SUBSET_DEAD ? row : std::max(row, next));
  next_[std::size_t{row} * 256 + byte] = next;
  return next;
}

void LexerRowSteps::cover_rows(std::uint32_t row) {
  const std::size_t rows = std::max<std::size_t>(automaton_.row_count(), std::size_t{row} + 1);
  if (rows > automaton_.row_count()) internal_stop("index out of bounds: lexer subset row beyond the automaton");
  if (next_.size() < rows * 256) next_.resize(rows * 256, SUBSET_NOT_COMPUTED);
  for (std::size_t r = finishes_.size(); r < rows; ++r)
    finishes_.push_back(automaton_.row_terminals(static_cast<std::uint32_t>(r)).empty() ? 0 : 1);
}

TrieOrderTokens list_vocab_trie_entries(const DynamicMaskVocab& vocab) {
  if (vocab.nodes.empty()) internal_stop("dynamic vocabulary trie has no nodes");
  TrieOrderTokens out;
  out.reserve(vocab.nodes[0].token_end - vocab.nodes[0].token_start);
  std::string prefix;
  // Explicit stack of (node, next edge, prefix length) for deep tries.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> stack{{0, 0, 0}};
  if (vocab.nodes[0].has_token) out.emplace_back(vocab.nodes[0].token, std::string());
  while (!stack.empty()) {
    auto& [node, next, length] = stack.back();
    const auto& n = vocab.nodes[node];
    if (next == n.edge_count) {
      stack.pop_back();
      continue;
    }
    if (std::uint64_t{n.first_edge} + next >= vocab.edges.size()) internal_stop("dynamic vocabulary trie edge out of range");
    const auto& e = vocab.edges[n.first_edge + next];
    ++next;
    if (std::uint64_t{e.label_offset} + e.label_len > vocab.label_bytes.size() || e.child >= vocab.nodes.size())
      internal_stop("dynamic vocabulary trie label out of range");
    prefix.resize(length);
    prefix.append(reinterpret_cast<const char*>(vocab.label_bytes.data()) + e.label_offset, e.label_len);
    const std::size_t child_length = prefix.size();
    if (vocab.nodes[e.child].has_token) out.emplace_back(vocab.nodes[e.child].token, prefix);
    stack.emplace_back(e.child, 0, child_length);
  }
  return out;
}

namespace {

// `ids_of(j)`: the alias group of entry j, or null.
template <typename IdsOf>
TokenProgramVocab prepare_token_program_vocab_with(TrieOrderTokens entries, IdsOf&& ids_of) {
  TokenProgramVocab v;
  v.entries = std::move(entries);
  v.byte_entries.resize(256);
  v.byte_token_ids.resize(256);
  std::uint64_t bytes = 0;
  for (const auto& entry : v.entries) bytes += entry.second.size();
  if (bytes > TOKEN_PROGRAM_VOCAB_BYTES_LIMIT) {
    v.limit = "dynamic token-program vocabulary exceeded " + std::to_string(TOKEN_PROGRAM_VOCAB_BYTES_LIMIT) + " bytes";
    return v;
  }
  // The suffix registry and the token ids of the entries read only the
  // entries, so they are built side by side.
  std::optional<std::string> registry_limit;
  auto register_suffixes = [&] {
    try {
      v.string_nodes = v.registry.register_token_suffixes(v.entries);
    } catch (const TokenProgramLimit& limit) {
      registry_limit = limit.message;
    }
  };
  std::uint64_t size = 0;
  auto list_entry_ids = [&] {
    // 64-bit: the id 2^32-1 has a table of 2^32 entries, which the u32 would
    // wrap to 0.
    v.entry_ids.offsets.reserve(v.entries.size() + 1);
    v.entry_ids.offsets.push_back(0);
    for (std::uint32_t j = 0; j < v.entries.size(); ++j) {
      const auto& [rep, bytes] = v.entries[j];
      std::uint64_t count = 0;
      if (const AliasGroup* ids = ids_of(j)) {
        for (std::uint32_t id : *ids) size = std::max<std::uint64_t>(size, std::uint64_t{id} + 1);
        v.entry_ids.ids.insert(v.entry_ids.ids.end(), ids->begin(), ids->end());
        count = ids->size();
      }
      v.entry_ids.offsets.push_back(static_cast<std::uint32_t>(v.entry_ids.ids.size()));
      v.total_tokens += count;
      if (bytes.empty()) {
        v.empty_entries.push_back(j);
        v.empty_count += count;
        if (const AliasGroup* ids = ids_of(j)) v.empty_token_ids.insert(v.empty_token_ids.end(), ids->begin(), ids->end());
      } else {
        const auto first = static_cast<std::uint8_t>(bytes[0]);
        v.byte_entries[first].push_back(j);
        v.first_byte_count[first] += count;
        if (const AliasGroup* ids = ids_of(j)) v.byte_token_ids[first].insert(v.byte_token_ids[first].end(), ids->begin(), ids->end());
      }
    }
  };
  auto sort_ids = [&] {
    std::sort(v.empty_token_ids.begin(), v.empty_token_ids.end());
    for (std::vector<std::uint32_t>& ids : v.byte_token_ids) std::sort(ids.begin(), ids.end());
  };
  auto share_prefixes = [&] {
    v.common_prefix.assign(v.entries.size(), 0);
    for (std::size_t j = 1; j < v.entries.size(); ++j) {
      const std::string& a = v.entries[j - 1].second;
      const std::string& b = v.entries[j].second;
      const std::size_t shorter = std::min(a.size(), b.size());
      std::size_t common = 0;
      while (common < shorter && a[common] == b[common]) ++common;
      v.common_prefix[j] = static_cast<std::uint32_t>(common);
    }
  };
  if (tbb::this_task_arena::max_concurrency() > 1) {
    platform::parallel_invoke(register_suffixes, [&] { list_entry_ids(); sort_ids(); }, share_prefixes);
  } else {
    register_suffixes();
    list_entry_ids();
    sort_ids();
    share_prefixes();
  }
  if (registry_limit) {
    v.limit = std::move(registry_limit);
    return v;
  }

  // A counting sort whose table is as long as the longest token, which the
  // suffix list already is; lengths are u32, so long tokens keep their road.
  const std::uint32_t nodes = static_cast<std::uint32_t>(v.registry.node_count());
  std::vector<std::uint32_t>& starts = v.length_starts;
  for (std::uint32_t n = 1; n < nodes; ++n) {
    const std::uint32_t len = v.registry.length(n);
    if (len + 1 >= starts.size()) starts.resize(std::size_t{len} + 2, 0);
    ++starts[len + 1];
  }
  for (std::size_t len = 1; len < starts.size(); ++len) starts[len] += starts[len - 1];
  v.by_length.resize(nodes > 0 ? nodes - 1 : 0);
  {
    std::vector<std::uint32_t> next(starts);
    for (std::uint32_t n = 1; n < nodes; ++n) v.by_length[next[v.registry.length(n)]++] = n;
  }

  v.table_size = std::max<std::uint64_t>(size, 1);
  if (size > TOKEN_PROGRAM_TABLE_LIMIT) v.limit = "dynamic token id exceeded the token-program table";
  return v;
}

}  // namespace

TokenProgramVocab prepare_token_program_vocab(const DynamicMaskVocab& vocab, const TokenAliases& aliases) {
  TrieOrderTokens entries = list_vocab_trie_entries(vocab);
  std::vector<const AliasGroup*> groups;
  groups.reserve(entries.size());
  for (const auto& entry : entries) groups.push_back(aliases.group_of(entry.first));
  return prepare_token_program_vocab_with(std::move(entries), [&](std::size_t j) { return groups[j]; });
}

TokenProgramVocab prepare_token_program_vocab(TrieOrderTokens entries, std::span<const AliasGroup> groups) {
  if (groups.size() != entries.size()) internal_stop("token-program vocabulary: alias groups do not match the strings");
  return prepare_token_program_vocab_with(std::move(entries), [&](std::size_t j) { return &groups[j]; });
}

DynamicTokenProgramPartition build_token_program_partition(const DynamicMaskVocab& vocab, const TokenAliases& aliases,
                                                           const automata::lexer::Tokenizer& tokenizer) {
  return build_token_program_partition(prepare_token_program_vocab(vocab, aliases), tokenizer);
}

DynamicTokenProgramPartition build_token_program_partition(const TokenProgramVocab& v,
                                                           const automata::lexer::Tokenizer& tokenizer,
                                                           PartitionBuildNotes* notes) {
  if (v.limit) throw TokenProgramLimit{*v.limit};
  Stopwatch total, step;
  const automata::lexer::EpsilonClosureTable& closures = tokenizer.epsilon_closure_table();
  StepsPerThread steps_per_thread([&] { return LexerRowSteps(tokenizer.dfa(), closures); });
  Builder b{v, tokenizer.dfa(), steps_per_thread, {}, {}, {}};
  b.node_programs.assign(v.registry.node_count(), 0xFFFFFFFFu);
  b.node_programs[0] = 0;
  b.programs.push_back(DynamicTokenProgram{true, {}, {}});
  ProgramIndex index;
  index.emplace(b.programs[0], 0);
  const double register_ms = step.lap_ms();

  std::array<bool, 256> dead;
  {
    LexerRowSteps& steps = steps_per_thread.local();
    const std::uint32_t start = 0;
    dead = dead_first_bytes(steps, steps.row_of_states({&start, 1}));
  }
  auto starts_dead = [&](std::uint32_t node) { return dead[v.registry.node(node).first]; };
  std::optional<std::uint32_t> dead_index;
  auto intern = [&](DynamicTokenProgram&& program) {
    if (auto it = index.find(program); it != index.end()) return it->second;
    if (b.programs.size() >= TOKEN_PROGRAM_COUNT_LIMIT)
      throw TokenProgramLimit{"dynamic token-program count exceeded " + std::to_string(TOKEN_PROGRAM_COUNT_LIMIT)};
    const auto p = static_cast<std::uint32_t>(b.programs.size());
    index.emplace(program, p);
    b.programs.push_back(std::move(program));
    return p;
  };
  const std::vector<std::uint32_t>& starts = v.length_starts;
  TokenWalkBudget walk_budget(TOKEN_PROGRAM_WALK_LIMIT);
  ThreadLocalPrograms found;
  // Per thread, the program a walk without branches has by how it ended
  // (those rows are the thread's own).
  tbb::enumerable_thread_specific<PlainOutcomes<ThreadLocalPrograms::Slot>> plain_per_thread;
  std::vector<ThreadLocalPrograms::Slot> results;
  for (std::size_t len = 1; len + 1 < starts.size(); ++len) {
    const std::span<const std::uint32_t> bucket(v.by_length.data() + starts[len], starts[len + 1] - starts[len]);
    if (bucket.empty()) continue;
    results.resize(std::max(results.size(), bucket.size()));
    parallel_with_steps(steps_per_thread, bucket.size(), [&](LexerRowSteps& steps, std::size_t first, std::size_t last) {
      TokenWalkMeter meter(walk_budget);
      ThreadLocalPrograms::Local& programs = found.local();
      const std::uint32_t start = 0;
      const std::uint32_t start_row = steps.row_of_states({&start, 1});
      PlainOutcomes<ThreadLocalPrograms::Slot>& plain = plain_per_thread.local();
      // Walked into one scratch program per thread, which `add` copies when
      // the thread meets it first; the walks from lexer state 0 are
      // metered, since their work grows with the suffixes.
      thread_local DynamicTokenProgram scratch;
      for (std::size_t i = first; i != last; ++i) {
        const auto position = static_cast<std::uint32_t>(i);
        if (starts_dead(bucket[i])) {
          ThreadLocalPrograms::met_dead(programs, position);
          continue;
        }
        const std::uint32_t end = walk_token_program_into(v.registry, b.node_programs, steps, start_row, bucket[i], scratch, &meter);
        if (!scratch.branches.empty()) {
          results[i] = ThreadLocalPrograms::add(programs, scratch, position);
          continue;
        }
        std::optional<ThreadLocalPrograms::Slot>& known = plain.at(end);
        if (known) ThreadLocalPrograms::met_again(*known, position);
        else known = ThreadLocalPrograms::add(programs, scratch, position);
        results[i] = *known;
      }
      meter.flush();
    });
    // Numbered in bucket order, so that program numbers do not depend on threads.
    if (const std::optional<std::uint32_t> dead = found.number_in_order(intern, [&] { return intern(DynamicTokenProgram(dead_program())); }))
      dead_index = dead;
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, bucket.size(), 1024), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i)
        b.node_programs[bucket[i]] = starts_dead(bucket[i]) ? *dead_index : ThreadLocalPrograms::number_of(results[i]);
    });
  }
  const double programs_ms = step.lap_ms();

  b.token_programs = no_program_table(static_cast<std::size_t>(v.table_size));
  std::vector<bool> is_root;
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    const std::uint32_t p = b.node_programs[v.string_nodes[i]];
    if (p > 0xFFFF) throw TokenProgramLimit{"dynamic root token-program count exceeded u16"};
    if (p >= is_root.size()) is_root.resize(std::size_t{p} + 1, false);
    is_root[p] = true;
    set_at_ids(b, b.token_programs, i, static_cast<std::uint16_t>(p));
  }
  std::vector<std::uint16_t> roots;
  for (std::size_t p = 0; p < is_root.size(); ++p)
    if (is_root[p]) roots.push_back(static_cast<std::uint16_t>(p));
  const double mapping_ms = step.lap_ms();

  SourcePhase sources = source_phase(b);
  const double source_ms = step.lap_ms();

  DynamicTokenProgramPartition out;
  out.programs = std::move(b.programs);
  out.root_programs = std::move(roots);
  out.token_programs = std::move(b.token_programs);
  out.sources = std::move(sources.sources);
  out.total_tokens = v.total_tokens;
  if (notes != nullptr) *notes = std::move(sources.notes);

  if (platform::setting_present_fresh("QUARVEL_PROFILE_DYNAMIC_MASK") ||
      platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE")) {
    std::string full = "[";
    for (std::size_t i = 0; i < sources.full.size(); ++i) full += (i ? ", " : "") + std::to_string(sources.full[i]);
    full += "]";
    std::string derived = "[";
    for (std::size_t i = 0; i < sources.derived.size(); ++i) {
      const DerivedSourcePlan& p = sources.derived[i];
      std::uint64_t changed = 0;
      for (auto w : p.patch_bytes) changed += static_cast<std::uint64_t>(__builtin_popcountll(w));
      derived += (i ? ", (" : "(") + std::to_string(p.source_state) + ", " + std::to_string(p.base_state) + ", " +
                 std::to_string(changed) + ", " + std::to_string(p.cost) + ")";
    }
    derived += "]";
    platform::profile_line("dynamic_source_build_plans", "full=" + full + " derived=" + derived);
    std::uint64_t branches = 0;
    for (const auto& p : out.programs) branches += p.branches.size();
    std::vector<std::uint32_t> top(sources.ranked.begin(), sources.ranked.begin() + std::min<std::size_t>(32, sources.ranked.size()));
    std::vector<std::uint32_t> named;
    std::uint64_t source_roots = 0;
    for (const auto& s : out.sources) {
      named.insert(named.end(), s.source_states.begin(), s.source_states.end());
      source_roots += s.root_programs.size();
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    ProfileFields f;
    f.count("programs", out.programs.size())
        .count("roots", out.root_programs.size())
        .count("suffixes", v.registry.node_count())
        .count("branches", branches)
        .count("walk_steps", walk_budget.used())
        .count("tokens", out.total_tokens);
    std::string text = f.text() + " top_reachable_sources=" + summary_text(b.dfa, sources.state_weight, top) +
                       " sources=" + summary_text(b.dfa, sources.state_weight, named);
    ProfileFields g;
    g.count("source_roots", source_roots)
        .ms("register_ms", register_ms)
        .ms("programs_ms", programs_ms)
        .ms("mapping_ms", mapping_ms)
        .ms("source_full_ms", sources.full_ms)
        .ms("source_derived_ms", sources.derived_ms)
        .ms("source_ms", source_ms)
        .ms("build_ms", total.elapsed_ms());
    platform::profile_line("dynamic_token_program_partition", text + " " + g.text());
  }
  return out;
}

}  // namespace quarvel::runtime
