// The source phase of the token-program build: which lexer states get a
// partition of their own, full or as a patch over a full one, and those
// partitions built from walks shared between sources.

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/flat_hash.hpp"
#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include "automata/internal/state_list_hash.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/u16_blocks.hpp"
#include "runtime/artifact/internal/token_program_stages.hpp"
#include "runtime/artifact/internal/unread_sources.hpp"
#include "runtime/codec/record_wire.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime::internal {

namespace {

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

struct RemainderCodes {
  std::vector<std::uint16_t> code;
  std::vector<std::uint32_t> run_of;
  std::uint32_t runs = 0;
};

// The codes of a walk whose row after its byte is the one lexer state 0
// steps to on it: the top level walked those very strings from that row, so
// each string's program is its top-level one, numbered here in string order
// as a walk would meet them.
void codes_from_top_level(const Builder& b, std::span<const DynamicTokenProgram> top, ByteWalk& w) {
  const std::vector<std::uint32_t>& group = b.v.byte_entries[w.byte];
  if (b.node_programs.size() < b.v.registry.node_count())
    internal_stop("index out of bounds: suffix node beyond the program table");
  constexpr std::uint32_t UNMET = 0xFFFFFFFFu;
  std::vector<std::uint32_t> code_of(top.size(), UNMET);
  w.codes = std::make_shared_for_overwrite<std::uint16_t[]>(group.size());
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::uint32_t p = b.node_programs[b.v.string_nodes[group[k]]];
    if (p >= code_of.size()) internal_stop("index out of bounds: top-level program beyond the program list");
    // The top level's programs are distinct (it numbers each once).
    if (code_of[p] == UNMET) {
      code_of[p] = w.found.add_distinct(top[p]);
      w.top_numbers.push_back(p);
    }
    w.codes[k] = static_cast<std::uint16_t>(code_of[p]);
  }
}

void walk_from_row(const Builder& b, std::size_t top_programs, LexerRowSteps& steps, std::uint32_t row, ByteWalk& w) {
  // The thread's walker, whose room for rows and branch points is kept from
  // walk to walk: a build makes thousands of walks, and a walker of its own
  // per walk grew its rows again string by string.
  EntryWalker& walker = thread_scratch<EntryWalker, struct SourceWalkerTag>();
  walker.restart(row);
  const std::vector<std::uint32_t>& group = b.v.byte_entries[w.byte];
  w.codes = std::make_shared_for_overwrite<std::uint16_t[]>(group.size());
  // Programs with branches by what fixes them: most strings of a byte
  // share a few, and finding a program by its content costs its making and
  // hashing it whole.
  // Keys are a few words: a word-wise hash beats hashing their bytes. Each
  // key is written into the walk's room and the table probed with it, so
  // only a key met for the first time becomes a list.
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint16_t, automata::internal::U32ListPairHash,
                        automata::internal::U32ListEq>
      branched;
  // Neighbours in byte order mostly share it (a blank before any word that
  // the lexer cannot read on), so the last one is compared first. Keys are
  // written into two rooms in turn, the last one kept in the other; the
  // rooms are the thread's, so that a walk grows them only past the longest
  // key of the walks before it (they hold nothing from walk to walk).
  std::array<std::vector<std::uint32_t>, 2>& rooms = thread_scratch<std::array<std::vector<std::uint32_t>, 2>, struct KeyRoomsTag>();
  std::size_t room = 0;
  std::span<const std::uint32_t> last_key;
  std::uint16_t last_code = 0;
  auto add = [&](std::uint32_t j) {
    return w.found.add(walker.program(b.v.registry, b.node_programs, steps, b.v.string_nodes[j]));
  };
  // The code of the string walked last, entry j, whose walk branched.
  auto branched_code = [&](std::uint32_t j) {
    std::size_t hash = 0;
    const std::span<const std::uint32_t> key =
        walker.program_key_in(b.v.registry, b.node_programs, b.v.suffixes_of(j), rooms[room], hash);
    if (std::equal(key.begin(), key.end(), last_key.begin(), last_key.end())) return last_code;
    std::uint16_t code;
    if (auto it = branched.find(key, hash); it != branched.end()) {
      code = it->second;
    } else {
      code = add(j);
      branched.emplace(std::vector<std::uint32_t>(key.begin(), key.end()), code);
    }
    last_key = key;
    room ^= 1;
    last_code = code;
    return code;
  };
  auto set_code = [&](std::size_t k, std::uint16_t code) { w.codes[k] = code; };
  // A group's entries are consecutive (the strings of one first byte are
  // one run of the entries' byte order), so a place is its entry less the
  // group's first.
  const bool consecutive = !group.empty() && group.back() - group.front() + 1 == group.size();
  // Places [from, to) of the group get one code, eight a store: the runs
  // of dead strings and of extensions that keep to their row hold most of
  // a walk's strings, and the library's fill stored them one at a time.
  auto set_codes = [&](std::size_t from, std::size_t to, std::uint16_t code) {
    platform::u16_fill(w.codes.get() + from, to - from, code);
  };
  // By top-level program of the remainder, the code of a dead run's strings
  // with one branch point (`run_of` tells which run set it). A compile walks
  // many first bytes from many rows, each walk on some thread: the tables
  // are the thread's, sized to the programs once, and a run's stamp tells
  // its entries from those of every run before it on that thread, so no
  // walk clears or allocates them.
  RemainderCodes& remainder_codes = thread_scratch<RemainderCodes, struct RemainderCodesTag>();
  std::vector<std::uint16_t>& code_by_remainder = remainder_codes.code;
  std::vector<std::uint32_t>& run_of = remainder_codes.run_of;
  if (run_of.size() < top_programs) {
    run_of.resize(top_programs, 0);
    code_by_remainder.resize(top_programs, 0);
  }
  std::uint32_t& runs = remainder_codes.runs;
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::uint32_t j = group[k];
    const EntryWalker::Outcome outcome =
        walker.walk_sharing(steps, b.v.entries[j].second, k == 0 ? 0 : b.v.common_prefix[j]);
    std::uint16_t code;
    if (!outcome.plain) {
      code = branched_code(j);
    } else {
      // A program without branches has none of the branched ones' content,
      // so its class alone tells whether the walk met it before.
      const std::uint32_t plain_class = steps.plain_class(outcome.end_row);
      std::optional<std::uint16_t>& known = w.found.plain.at(plain_class);
      if (!known) known = w.found.add_distinct(steps.plain_class_program(plain_class));
      code = *known;
    }
    set_code(k, code);
    // The strings after a dead one that share more than the bytes it read
    // die on the same byte (most strings die within a few bytes): without
    // branch points they have its program, with one the program is fixed by
    // the remainder after it; their walks are skipped.
    if (const std::optional<std::size_t> read = walker.read_before_death()) {
      if (outcome.plain) {
        std::size_t end = k + 1;
        while (end < group.size() && b.v.common_prefix[group[end]] > *read) ++end;
        set_codes(k + 1, end, code);
        k = end - 1;
      } else if (walker.branch_points() == 1) {
        if (++runs == 0) {  // a long-lived thread's stamps wrapped: old ones could match again
          std::fill(run_of.begin(), run_of.end(), 0);
          runs = 1;
        }
        // The run's strings share the walk up to its branch point, so one
        // depth serves them all; after the first byte, the remainder is
        // the entry's tail. A run can hold most strings of a first byte (a
        // blank that ends a terminal, then a byte the lexer cannot go on
        // with), so its loop reads plain arrays: each store of a code would
        // otherwise make the compiler read the vectors' bounds again.
        const std::uint32_t* const prefix = b.v.common_prefix.data();
        const std::uint32_t* const entries = group.data();
        const std::size_t strings = group.size(), shared = *read;
        std::uint16_t* const codes = w.codes.get();
        std::uint32_t* const stamps = run_of.data();
        std::uint16_t* const stamped_codes = code_by_remainder.data();
        const std::size_t stamp_count = run_of.size();
        const std::uint32_t stamp = runs;
        // The run's places ascend from the one after `k`; `entry_at` gives
        // a place's entry (one addition in a consecutive group, where a load
        // per string was a fifth of the loop) and `remainder` an entry's
        // remainder after the branch point, found once per string.
        auto follow_run = [&](auto&& entry_at, auto&& remainder) {
          auto remember = [&](std::uint32_t r, std::uint16_t c) {
            if (r >= stamp_count) return;
            stamps[r] = stamp;
            stamped_codes[r] = c;
          };
          remember(remainder(j), code);
          std::size_t at = k + 1;
          for (; at < strings; ++at) {
            const std::uint32_t next = entry_at(at);
            if (prefix[next] <= shared) break;
            const std::uint32_t r = remainder(next);
            if (r < stamp_count && stamps[r] == stamp) {
              codes[at] = stamped_codes[r];
              continue;
            }
            const std::uint16_t c = branched_code(next);
            codes[at] = c;
            remember(r, c);
          }
          k = at - 1;
        };
        const std::uint32_t front = group.front();
        auto consecutive_entry = [front](std::size_t at) { return front + static_cast<std::uint32_t>(at); };
        auto listed_entry = [entries](std::size_t at) { return entries[at]; };
        // Every suffix is below the registry's node count (checked when
        // they were listed), so one check of the table's size covers the
        // run: a check per string was a fifth of the loop.
        if (b.node_programs.size() < b.v.registry.node_count())
          internal_stop("index out of bounds: suffix node beyond the program table");
        const std::uint32_t* const programs = b.node_programs.data();
        // A run's strings share more bytes than the depth, so each has its
        // suffix after them.
        const std::uint32_t* const suffixes = b.v.string_suffixes.data() + (walker.only_branch_depth() - 1);
        const std::uint32_t* const starts = b.v.suffix_starts.data();
        auto remainder_program = [suffixes, starts, programs](std::uint32_t entry) {
          return programs[suffixes[starts[entry]]];
        };
        if (consecutive)
          follow_run(consecutive_entry, remainder_program);
        else
          follow_run(listed_entry, remainder_program);
      }
      continue;
    }
    // The entries that extend this one end where it ends when the row keeps
    // to itself on their bytes: the same plain program, no walk. They follow
    // it in the group (same first byte), and the next entry shares fewer
    // bytes with them than this one's length, so the walker's rows serve it.
    if (!outcome.plain || b.v.extension_end[j] <= j + 1 || !steps.keeps_to_itself(outcome.end_row, b.v.extension_bytes[j]))
      continue;
    std::size_t end = k + 1;
    if (consecutive)
      end = std::max(end, std::min<std::size_t>(group.size(), b.v.extension_end[j] - group.front()));
    else
      while (end < group.size() && group[end] < b.v.extension_end[j]) ++end;
    set_codes(k + 1, end, code);
    k = end - 1;
  }
}

// Which of a walk's programs some token reads, marked once every code is
// in: a mark per string in the loop was a byte store, after which the
// compiler read the group and the id lists again (a byte may alias them).
void mark_read_programs(const Builder& b, ByteWalk& w) {
  const std::vector<std::uint32_t>& group = b.v.byte_entries[w.byte];
  // Every program found is some string's code, so when every string has a
  // token every program is read.
  if (b.v.every_entry_named) {
    w.used.assign(w.found.programs.size(), 1);
    return;
  }
  w.used.assign(w.found.programs.size(), 0);
  const std::vector<std::uint32_t>& offsets = b.v.entry_ids.offsets;
  for (std::size_t k = 0; k < group.size(); ++k)
    if (offsets[group[k]] != offsets[std::size_t{group[k]} + 1]) w.used[w.codes[k]] = 1;
}

// `top` are the top level's programs: the builder's own, or, in a build of
// sources left for their first use (whose builder keeps the top level's
// program numbers but not the programs), the partition's.
void walk_byte_strings(const Builder& b, std::span<const DynamicTokenProgram> top, const std::vector<std::uint32_t>& sources,
                       ByteWalk& w) {
  LexerRowSteps& steps = b.steps.local();
  const std::uint32_t row = steps.row_of_states(sources);
  if (!top.empty() && steps.step(row, w.byte) == steps.step(steps.start_row(), w.byte))
    codes_from_top_level(b, top, w);
  else
    walk_from_row(b, top.size(), steps, row, w);
  mark_read_programs(b, w);
}

// What the walks of a first byte's strings depend on when the row after
// the byte is one lexer state alone: the states it can reach (at most
// `WALK_SHAPE_STATES`, each the only member of its row), numbered as a
// search in byte order meets them, with per state its steps, the terminals
// it finishes and how a string that ends there ends (whether between
// terminals, and whether the state is an end state), terminals numbered as
// met. Two states of one shape are one automaton up to the names of
// terminals and states: every string dies, branches and ends at the same
// points from both, so its programs differ only by those names, which one
// to one keeps equal programs equal and distinct ones distinct. Walks of
// one first byte from states of one shape therefore give their strings the
// same codes, and the programs of one are the other's renamed. Inside a
// string terminal, for one, the strings walk alike for every such terminal
// of a schema.
struct WalkShape {
  std::uint32_t key = 0;                 // equal keys: equal shapes
  std::vector<std::uint32_t> terminals;  // by number, the terminal
  std::vector<std::uint32_t> states;     // by number, the lexer state
};
// The states an object's member names or a key set reach run to a few
// hundred, and a schema that uses one object under many names has a copy
// of them per name, each walked from on the same first bytes: the search is
// one pass over the copy's steps where the walks it spares read thousands
// of strings. The bound keeps a search on a large lexer region below the
// walks it could spare.
inline constexpr std::size_t WALK_SHAPE_STATES = 1024;
// Shapes are first looked for up to this many states; a larger one is
// searched to its end only once a second state begins as it does, since
// most of those begun once are met once.
inline constexpr std::size_t WALK_SHAPE_FIRST_STATES = 32;
inline constexpr std::size_t WALK_SHAPE_TERMINALS = 64;
// A walk takes its shallow strings' codes from an earlier one to depths
// down to this; shallower, the shapes' searches cost about what the walk
// spares.
inline constexpr std::uint32_t SHALLOW_MIN_DEPTH = 3;
// ... and only where at most one string in this many runs past the depth:
// the deeper ones are walked each on its own, without the runs a whole walk
// skips.
inline constexpr std::size_t SHALLOW_SHARE = 4;
// The whole walks of a byte a later one of it is compared with.
inline constexpr std::size_t SHALLOW_LIKE_WALKS = 4;
// Walks of fewer strings are made without looking for a shape.
inline constexpr std::size_t WALK_SHAPE_MIN_STRINGS = 64;

// The shape of lexer state `state` (its row's only member) into `out` and
// its description into `key`, if it has one of at most `state_limit`
// states; past the limit, `key` describes the states numbered so far, the
// same for every state of one shape.
// Only the states fewer than `depth` steps from `state` have their steps
// described: a walk of strings of at most `depth` bytes after their first
// reads no other step, so two states whose shapes agree that far give
// those strings the same codes. A lexer that counts (a string of bounded
// length) has a chain of states each a step further along, which differ
// only where the count runs out, far past the vocabulary's longest
// string; described whole, every one of them was a shape of its own. The
// depth is the description's first word, so that shapes of different
// depths are never one.
// `numbers` holds, by lexer state, its number in `out.states` or
// 0xFFFFFFFF (all of them on entry; the caller clears those of `out.states`
// after). `room` is where the description is written before it is copied
// into `key`, kept by the caller from search to search.
enum class ShapeFound { Shape, None, PastLimit };
// The steps of each lexer state a shape search reads, as the starts of its
// runs of bytes to one target (SUBSET_DEAD for the bytes without a
// transition), in transition order: a search reads a state's runs, and a
// compile searches the same states again and again (from every state before
// them, and to several depths), where each read went through the state's
// transitions byte by byte (most of a search).
class StateRuns {
 public:
  struct Run {
    std::uint32_t byte, target;
  };
  // `state` is below the lexer's state count.
  std::span<const Run> of(const DFA& dfa, std::uint32_t state) {
    if (begin_.size() < dfa.state_count()) {
      begin_.resize(dfa.state_count(), UNLISTED);
      end_.resize(dfa.state_count(), 0);
    }
    if (begin_[state] == UNLISTED) list(dfa.states[state], state);
    return {runs_.data() + begin_[state], runs_.data() + end_[state]};
  }

 private:
  static constexpr std::uint32_t UNLISTED = 0xFFFFFFFFu;
  void list(const automata::lexer::DfaState& st, std::uint32_t state) {
    const auto begin = static_cast<std::uint32_t>(runs_.size());
    std::uint32_t next_byte = 0, previous_target = SUBSET_NOT_COMPUTED;
    for (const automata::lexer::DfaTransition& t : st.transitions) {
      // Most bytes go on a run to the target of the byte before.
      if (t.byte == next_byte && t.target == previous_target) {
        ++next_byte;
        continue;
      }
      if (t.byte != next_byte) runs_.push_back(Run{next_byte, SUBSET_DEAD});
      previous_target = t.target;
      runs_.push_back(Run{t.byte, t.target});
      next_byte = std::uint32_t{t.byte} + 1;
    }
    if (next_byte < 256) runs_.push_back(Run{next_byte, SUBSET_DEAD});
    begin_[state] = begin;
    end_[state] = static_cast<std::uint32_t>(runs_.size());
  }
  std::vector<std::uint32_t> begin_, end_;  // by lexer state, its runs in `runs_`
  std::vector<Run> runs_;
};
// Ends the description of a state whose steps no walk of the shape's depth
// reads (neither a byte nor the end of a state's runs).
inline constexpr std::uint32_t SHAPE_STEPS_UNREAD = 0xFFFFFF00u;
ShapeFound walk_shape(LexerSubsetAutomaton& automaton, std::uint32_t state, std::size_t state_limit, std::uint32_t depth,
                      WalkShape& out, std::vector<std::uint32_t>& key, std::vector<std::uint32_t>& numbers,
                      std::vector<std::uint32_t>& room, std::vector<std::uint32_t>& steps_away, StateRuns& state_runs) {
  const DFA& dfa = automaton.dfa();
  out.terminals.clear();
  out.states.assign(1, state);
  // By number, how many steps from `state` it is first met (the search
  // meets states in that order).
  steps_away.assign(1, 0);
  if (state >= numbers.size()) internal_stop("index out of bounds: lexer state beyond the lexer DFA");
  numbers[state] = 0;
  // Linear searches: a shape holds few states and terminals.
  auto number_in = [](std::vector<std::uint32_t>& names, std::uint32_t name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<std::uint32_t>(i);
    names.push_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
  };
  // The key is written through a pointer into room made for a state's
  // fields before they are written (at most its finalizers, four fields,
  // and two runs per transition and one more): a search reads thousands of
  // states, and a push per field was a call apiece, most of the search.
  // The room outlives the search, so that it grows (and is cleared) only
  // past the longest description so far; `at` is where the next field
  // goes, and the key is copied from the room up to it on the way out.
  if (room.empty()) room.resize(1);
  std::uint32_t* at = room.data();
  *at++ = depth;
  auto cut = [&](ShapeFound found) {
    key.assign(room.data(), at);
    return found;
  };
  for (std::size_t i = 0; i < out.states.size(); ++i) {
    const std::uint32_t q = out.states[i];
    if (q >= dfa.state_count()) internal_stop("index out of bounds: lexer state beyond the lexer DFA");
    const automata::lexer::DfaState& st = dfa.states[q];
    const std::span<const StateRuns::Run> runs = state_runs.of(dfa, q);
    const std::size_t used = static_cast<std::size_t>(at - room.data());
    const std::size_t fields = 4 + st.finalizers.popcount() + 2 * runs.size() + 1;
    if (room.size() < used + fields) room.resize(std::max(used + fields, 2 * room.size()));
    at = room.data() + used;
    // A row's terminals are its members' finalizers, ascending. Most
    // states finish none, and their set is read only when they do (a set
    // of a few thousand terminals is scanned word by word).
    std::uint32_t* const terminal_count = at++;
    if (st.finalizers.popcount() != 0)
      st.finalizers.for_each([&](std::uint64_t t) { *at++ = number_in(out.terminals, static_cast<std::uint32_t>(t)); });
    *terminal_count = static_cast<std::uint32_t>(at - terminal_count - 1);
    if (out.terminals.size() > WALK_SHAPE_TERMINALS) return cut(ShapeFound::None);
    *at++ = q == 0 ? 1 : 0;
    *at++ = st.possible_future.is_empty() ? 0 : 1;
    if (steps_away[i] >= depth) {
      *at++ = SHAPE_STEPS_UNREAD;
      continue;
    }
    // The steps as runs of bytes to one target, (first byte, target
    // number), DEAD for the bytes without a transition.
    std::uint32_t previous = SUBSET_NOT_COMPUTED;
    auto run = [&](std::uint32_t byte, std::uint32_t number) {
      if (number == previous) return;
      *at++ = byte;
      *at++ = number;
      previous = number;
    };
    for (const StateRuns::Run& r : runs) {
      if (r.target == SUBSET_DEAD) {
        run(r.byte, SUBSET_DEAD);
        continue;
      }
      // A state alone steps to its target's closure row, one state too or
      // no shape.
      if (!automaton.closure_alone(r.target)) return cut(ShapeFound::None);
      if (r.target >= numbers.size()) internal_stop("index out of bounds: lexer state beyond the lexer DFA");
      std::uint32_t& number = numbers[r.target];
      if (number == 0xFFFFFFFFu) {
        if (out.states.size() == state_limit) return cut(ShapeFound::PastLimit);
        number = static_cast<std::uint32_t>(out.states.size());
        out.states.push_back(r.target);
        steps_away.push_back(steps_away[i] + 1);
      }
      run(r.byte, number);
    }
    *at++ = SUBSET_NOT_COMPUTED;  // ends the state
  }
  return cut(ShapeFound::Shape);
}

// `from`'s programs with the terminals and states of `from_shape` named as
// `to_shape` names them; both shapes have one key.
// The names are looked up by id in the thread's tables, which hold the
// shapes' few names only while a renaming runs: a walk inside a string
// terminal has programs of a hundred branches and more, and the sources of
// one schema rename over a thousand walks, so a hash lookup per branch was
// most of the renaming.
struct ShapeRenaming {
  static constexpr std::uint32_t UNNAMED = 0xFFFFFFFFu;
  std::vector<std::uint32_t> terminal, state;
};
// A renaming from `from_shape`'s names to `to_shape`'s (of one key) in
// `names` (a thread's tables) while it lives.
class ShapeNames {
 public:
  ShapeNames(ShapeRenaming& names, const WalkShape& from_shape, const WalkShape& to_shape) : names_(names), from_(from_shape) {
    if (from_shape.terminals.size() != to_shape.terminals.size() || from_shape.states.size() != to_shape.states.size())
      internal_stop("token programs: walk shapes of one key with different name counts");
    // Every entry set here is unset again on the way out, also when a
    // lookup stops the build.
    enter(names_.terminal, from_shape.terminals, to_shape.terminals);
    enter(names_.state, from_shape.states, to_shape.states);
  }
  ~ShapeNames() {
    for (std::uint32_t t : from_.terminals) names_.terminal[t] = ShapeRenaming::UNNAMED;
    for (std::uint32_t q : from_.states) names_.state[q] = ShapeRenaming::UNNAMED;
  }
  ShapeNames(const ShapeNames&) = delete;
  ShapeNames& operator=(const ShapeNames&) = delete;

  DynamicTokenProgram renamed(const DynamicTokenProgram& p) const {
    DynamicTokenProgram q;
    if (!renamed_into(p, q)) internal_stop("token programs: a walk's program names what its shape never met");
    return q;
  }
  // False when `p` names what the shape never met.
  bool renamed_into(const DynamicTokenProgram& p, DynamicTokenProgram& q) const {
    q.accept = p.accept;
    q.branches.clear();
    q.end_states.clear();
    q.branches.reserve(p.branches.size());
    for (const auto& [t, r] : p.branches) {
      const std::uint32_t n = name(names_.terminal, t);
      if (n == ShapeRenaming::UNNAMED) return false;
      q.branches.emplace_back(n, r);
    }
    std::sort(q.branches.begin(), q.branches.end());
    q.end_states.reserve(p.end_states.size());
    for (std::uint32_t s : p.end_states) {
      const std::uint32_t n = name(names_.state, s);
      if (n == ShapeRenaming::UNNAMED) return false;
      q.end_states.push_back(n);
    }
    std::sort(q.end_states.begin(), q.end_states.end());
    return true;
  }

 private:
  // Grown once to the largest name: the states of a shape ascend in the
  // order a search meets them, and growing name by name was a resize for
  // every new largest one.
  static void enter(std::vector<std::uint32_t>& table, const std::vector<std::uint32_t>& keys,
                    const std::vector<std::uint32_t>& values) {
    if (keys.empty()) return;
    const std::uint32_t largest = *std::max_element(keys.begin(), keys.end());
    if (largest >= table.size()) table.resize(std::size_t{largest} + 1, ShapeRenaming::UNNAMED);
    for (std::size_t i = 0; i < keys.size(); ++i) table[keys[i]] = values[i];
  }
  static std::uint32_t name(const std::vector<std::uint32_t>& table, std::uint32_t name) {
    return name < table.size() ? table[name] : ShapeRenaming::UNNAMED;
  }

  ShapeRenaming& names_;
  const WalkShape& from_;
};
void rename_walk_programs(const ByteWalk& from, const WalkShape& from_shape, const WalkShape& to_shape, ByteWalk& to) {
  const ShapeNames names(thread_scratch<ShapeRenaming, struct ShapeRenamingTag>(), from_shape, to_shape);
  for (const DynamicTokenProgram& p : from.found.programs) to.found.add_distinct(names.renamed(p));
}

// A walk from a state whose shape agrees with that of an earlier walk's of
// its byte (`like`, its programs by content in `like_index`) only to
// `depth`: the strings of at most `depth` bytes after their first read no
// step past it, so each has the program of its string in `like`, renamed;
// the longer ones are walked. Programs are numbered as the walk of every
// string meets them. The shallow strings' programs are distinct by their
// codes in `like` (renaming is one to one); a deeper string's program is
// one of them when it names only the shape's names and, named back, is a
// program of `like`.
// A lexer that counts the bytes of a bounded string has a chain of states
// whose shapes differ only near the count's end, past where most strings of
// a first byte reach: a walk of each was tens of thousands of strings where
// a few hundred run that far.
void walk_past_depth(const Builder& b, const ByteWalk& like, const ProgramIndex& like_index, const WalkShape& like_shape,
                     const WalkShape& shape, std::size_t depth, ByteWalk& w) {
  LexerRowSteps& steps = b.steps.local();
  const std::vector<std::uint32_t>& group = b.v.byte_entries[w.byte];
  w.codes = std::make_shared_for_overwrite<std::uint16_t[]>(group.size());
  const ShapeNames names(thread_scratch<ShapeRenaming, struct ShapeRenamingTag>(), like_shape, shape);
  const ShapeNames back(thread_scratch<ShapeRenaming, struct ShapeRenamingBackTag>(), shape, like_shape);
  constexpr std::uint32_t UNMET = 0xFFFFFFFFu;
  std::vector<std::uint32_t> code_of(like.found.programs.size(), UNMET);
  EntryWalker& walker = thread_scratch<EntryWalker, struct SourceWalkerTag>();
  walker.restart(steps.row_of_states(w.source));
  // The deeper strings' programs: by plain class, by what fixes a branched
  // one, and by content.
  platform::FlatHashMap<std::uint32_t, std::uint16_t> plain_codes;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint16_t, automata::internal::U32ListPairHash,
                        automata::internal::U32ListEq>
      branched;
  ProgramIndex deeper;
  std::vector<std::uint32_t> room;
  DynamicTokenProgram named_back;
  auto deeper_code = [&](const DynamicTokenProgram& p) {
    if (const auto it = deeper.find(p); it != deeper.end()) return static_cast<std::uint16_t>(it->second);
    std::uint32_t* shallow = nullptr;
    if (back.renamed_into(p, named_back))
      if (const auto it = like_index.find(named_back); it != like_index.end()) shallow = &code_of[it->second];
    const std::uint16_t code = shallow != nullptr && *shallow != UNMET ? static_cast<std::uint16_t>(*shallow) : w.found.add_distinct(p);
    if (shallow != nullptr) *shallow = code;
    deeper.emplace(p, code);
    return code;
  };
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::uint32_t j = group[k];
    const std::string& bytes = b.v.entries[j].second;
    if (bytes.size() <= depth + 1) {
      const std::uint16_t c = like.codes[k];
      if (c >= code_of.size()) internal_stop("index out of bounds: a walk's code beyond its programs");
      if (code_of[c] == UNMET) code_of[c] = w.found.add_distinct(names.renamed(like.found.programs[c]));
      w.codes[k] = static_cast<std::uint16_t>(code_of[c]);
      continue;
    }
    const EntryWalker::Outcome outcome = walker.walk(steps, bytes);
    if (outcome.plain) {
      const std::uint32_t plain_class = steps.plain_class(outcome.end_row);
      const auto [it, fresh] = plain_codes.try_emplace(plain_class, 0);
      if (fresh) it->second = deeper_code(steps.plain_class_program(plain_class));
      w.codes[k] = it->second;
      continue;
    }
    std::size_t hash = 0;
    const std::span<const std::uint32_t> key = walker.program_key_in(b.v.registry, b.node_programs, b.v.suffixes_of(j), room, hash);
    if (auto it = branched.find(key, hash); it != branched.end()) {
      w.codes[k] = it->second;
      continue;
    }
    const std::uint16_t code = deeper_code(walker.program(b.v.registry, b.node_programs, steps, b.v.string_nodes[j]));
    branched.emplace(std::vector<std::uint32_t>(key.begin(), key.end()), code);
    w.codes[k] = code;
  }
  mark_read_programs(b, w);
}

// The walks of a build by (row, first byte), the rows those of the building
// thread's automaton, where equal rows are one row.
struct ByteWalks {
  platform::FlatHashMap<std::uint64_t, std::int32_t> known;
  std::vector<ByteWalk> walks;
  // By place (a lexer state and the depth its shape is read to, `place`),
  // its shape among `shapes` (NO_SHAPE: none); shapes by their
  // description; by shape key and first byte, the first walk of them.
  static constexpr std::uint32_t NO_SHAPE = 0xFFFFFFFFu;
  static std::uint64_t place(std::uint32_t state, std::uint32_t depth) { return std::uint64_t{state} << 32 | depth; }
  platform::FlatHashMap<std::uint64_t, std::uint32_t> shape_of_state;
  std::vector<WalkShape> shapes;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> shape_keys;
  platform::FlatHashMap<std::uint64_t, std::size_t> first_of_shape;
  std::array<bool, 256> first_of_shape_bytes{};  // the bytes of some key of `first_of_shape`
  // By lexer state, its number in the shape being made (NO_SHAPE: none).
  std::vector<std::uint32_t> state_numbers;
  std::vector<std::uint32_t> key_room;  // where `walk_shape` writes a description
  std::vector<std::uint32_t> steps_away;  // room for `walk_shape`
  StateRuns state_runs;                   // what `walk_shape` reads of the lexer states
  // By first byte, the most bytes its strings hold after it (UNKNOWN_DEPTH:
  // not asked yet).
  static constexpr std::uint32_t UNKNOWN_DEPTH = 0xFFFFFFFFu;
  std::array<std::uint32_t, 256> byte_depths = filled_depths();
  static std::array<std::uint32_t, 256> filled_depths() {
    std::array<std::uint32_t, 256> out;
    out.fill(UNKNOWN_DEPTH);
    return out;
  }
  // By walk, the shape of the state after its byte (or NO_SHAPE) and the
  // walk made for it (itself, or the first of its shape and byte).
  std::vector<std::uint32_t> walk_shapes;
  std::vector<std::size_t> walked_as;

  // The places whose shapes passed WALK_SHAPE_FIRST_STATES, each the
  // first to begin as it does (PENDING in `shape_of_state`), with their
  // walks; by that beginning, the first place met with it.
  static constexpr std::uint32_t PENDING = 0xFFFFFFFEu;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint64_t> large_beginnings;
  platform::FlatHashMap<std::uint64_t, std::vector<std::size_t>> pending_walks;

  // By walk, the state after its byte where it may share a walk (NO_SHAPE:
  // none); by first byte, the first few walks of it made whole from such a
  // state, which later walks of the byte may take their shallow strings'
  // codes from; by place, its shape to the whole search's limit.
  std::vector<std::uint32_t> states_after;
  std::array<std::vector<std::size_t>, 256> whole_walks;
  platform::FlatHashMap<std::uint64_t, std::uint32_t> shallow_shape_of;
  // The walks made from a whole one of their byte, with the depth to which
  // their shapes agree and those shapes.
  struct ShallowWalk {
    std::size_t walk, like;
    std::uint32_t depth, like_shape, shape;
  };
  std::vector<ShallowWalk> shallow;
  // By walk that shallow ones read, its programs by content.
  platform::FlatHashMap<std::size_t, std::unique_ptr<ProgramIndex>> like_indices;

  std::uint32_t shallow_shape(LexerSubsetAutomaton& automaton, std::uint64_t at) {
    if (const auto it = shallow_shape_of.find(at); it != shallow_shape_of.end()) return it->second;
    std::vector<std::uint32_t> key;
    const std::uint32_t shape = make_shape(automaton, at, WALK_SHAPE_STATES, key).second;
    shallow_shape_of.emplace(at, shape);
    return shape;
  }
  // Walk `g` (from `state`, its shape to `depth` met by no walk before) as
  // one made whole before whose shape agrees with its own to a shallower
  // depth, if one does: the depths tried are halved from `depth` (each one
  // less than a power of two).
  std::optional<ShallowWalk> shallow_like(const Builder& b, LexerSubsetAutomaton& automaton, std::size_t g,
                                          std::uint32_t state, std::uint32_t depth) {
    const std::uint8_t byte = walks[g].byte;
    if (whole_walks[byte].empty()) return std::nullopt;
    for (std::uint32_t d = depth / 2; d >= SHALLOW_MIN_DEPTH; d /= 2) {
      // Whether so few of the byte's strings run past the depth that a walk
      // of those alone pays; more of them run past a shallower one.
      const std::size_t deeper = b.v.strings_longer_than(byte, std::size_t{d} + 1);
      if (deeper * SHALLOW_SHARE > b.v.byte_entries[byte].size()) return std::nullopt;
      const std::uint32_t shape = shallow_shape(automaton, place(state, d));
      if (shape == NO_SHAPE) continue;
      for (const std::size_t like : whole_walks[byte]) {
        const std::uint32_t like_shape = shallow_shape(automaton, place(states_after[like], d));
        if (like_shape != NO_SHAPE && shapes[like_shape].key == shapes[shape].key)
          return ShallowWalk{g, like, d, like_shape, shape};
      }
    }
    return std::nullopt;
  }

  // The shape of the place up to `limit` states, kept with its number.
  std::pair<ShapeFound, std::uint32_t> make_shape(LexerSubsetAutomaton& automaton, std::uint64_t at, std::size_t limit,
                                                  std::vector<std::uint32_t>& key) {
    WalkShape shape;
    if (state_numbers.size() < automaton.dfa().state_count()) state_numbers.resize(automaton.dfa().state_count(), NO_SHAPE);
    const ShapeFound found = walk_shape(automaton, static_cast<std::uint32_t>(at >> 32), limit, static_cast<std::uint32_t>(at),
                                        shape, key, state_numbers, key_room, steps_away, state_runs);
    for (std::uint32_t q : shape.states) state_numbers[q] = NO_SHAPE;
    if (found != ShapeFound::Shape) return {found, NO_SHAPE};
    shape.key = shape_keys.try_emplace(std::move(key), static_cast<std::uint32_t>(shape_keys.size())).first->second;
    shapes.push_back(std::move(shape));
    return {found, static_cast<std::uint32_t>(shapes.size() - 1)};
  }

  // The walk `g` as the first of its shape and byte unless one is; the
  // first one.
  std::size_t offer_first_of_shape(std::size_t g) {
    first_of_shape_bytes[walks[g].byte] = true;
    return first_of_shape.try_emplace((std::uint64_t{shapes[walk_shapes[g]].key} << 8) | walks[g].byte, g).first->second;
  }

  // The shape of the place after the byte of walk `g` (the state there and
  // the depth of the byte's strings), NO_SHAPE when none (yet: a pending
  // place's walks get its shape when a second place begins as it does).
  std::uint32_t shape_of(LexerSubsetAutomaton& automaton, std::uint64_t state, std::size_t g) {
    const auto [it, fresh] = shape_of_state.try_emplace(state, NO_SHAPE);
    if (!fresh) {
      if (it->second != PENDING) return it->second;
      pending_walks[state].push_back(g);
      return NO_SHAPE;
    }
    std::vector<std::uint32_t> key;
    auto [found, shape] = make_shape(automaton, state, WALK_SHAPE_FIRST_STATES, key);
    if (found == ShapeFound::PastLimit) {
      const auto [begun, first] = large_beginnings.try_emplace(std::move(key), state);
      if (first) {
        shape_of_state[state] = PENDING;
        pending_walks[state].push_back(g);
        return NO_SHAPE;
      }
      const std::uint64_t other = begun->second;
      if (shape_of_state[other] == PENDING) {
        std::vector<std::uint32_t> other_key;
        const std::uint32_t other_shape = make_shape(automaton, other, WALK_SHAPE_STATES, other_key).second;
        shape_of_state[other] = other_shape;
        // Its walks were made as they are; the first of them on each byte
        // now serves the states of its shape after it.
        if (other_shape != NO_SHAPE)
          for (std::size_t w : pending_walks[other]) {
            walk_shapes[w] = other_shape;
            offer_first_of_shape(w);
          }
        pending_walks.erase(other);
      }
      key.clear();
      shape = make_shape(automaton, state, WALK_SHAPE_STATES, key).second;
    }
    // The map may have moved since `it`.
    return shape_of_state[state] = shape;
  }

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
  // The walks of a source's first bytes (-1: none) by address.
  WalksByByte by_byte(const std::array<std::int32_t, 256>& walk_of) const {
    WalksByByte out{};
    for (int byte = 0; byte < 256; ++byte)
      out[byte] = walk_of[byte] < 0 ? nullptr : &walks[static_cast<std::size_t>(walk_of[byte])];
    return out;
  }
  // The walks from `from` on: the first of each shape and first byte
  // walked, the others given its codes and its programs renamed.
  void walk_new(const Builder& b, std::size_t from) {
    walk_shapes.resize(walks.size(), NO_SHAPE);
    walked_as.resize(walks.size());
    states_after.resize(walks.size(), NO_SHAPE);
    const std::size_t shallow_from = shallow.size();
    std::vector<std::size_t> walked, renamed;
    {
      LexerRowSteps& steps = b.steps.local();
      LexerSubsetAutomaton& automaton = steps.automaton();
      const std::uint32_t start_row = steps.start_row();
      // The state after the byte of each walk that may share its walk
      // (SUBSET_DEAD: none); a shape is looked for only where two walks of
      // one byte may (most bytes have one walk), to the depth its strings
      // reach after the byte.
      std::vector<std::uint32_t> state_after(walks.size() - from, SUBSET_DEAD);
      auto depth_after = [&](std::uint8_t byte) {
        if (byte_depths[byte] == UNKNOWN_DEPTH) {
          const std::size_t longest = std::max<std::size_t>(1, b.v.longest_of_byte(byte));
          // Rounded up to one less than a power of two: a deeper shape
          // serves the shallower walks too, and the few depths this leaves
          // are a search each per state where every byte's own depth was one.
          byte_depths[byte] = static_cast<std::uint32_t>(std::min<std::size_t>(std::bit_ceil(longest) - 1, UNKNOWN_DEPTH - 1));
        }
        return byte_depths[byte];
      };
      std::array<std::uint32_t, 256> candidates{};
      for (std::size_t g = from; g < walks.size(); ++g) {
        const ByteWalk& w = walks[g];
        const std::uint32_t row_after = steps.step(steps.row_of_states(w.source), w.byte);
        // Those the top level's programs serve are not walked anyway.
        if (b.v.byte_entries[w.byte].size() >= WALK_SHAPE_MIN_STRINGS && row_after != SUBSET_DEAD &&
            row_after != steps.step(start_row, w.byte) && automaton.members(row_after).size() == 1) {
          state_after[g - from] = automaton.members(row_after)[0];
          ++candidates[w.byte];
        }
      }
      for (std::size_t g = from; g < walks.size(); ++g) {
        ByteWalk& w = walks[g];
        walked_as[g] = g;
        walk_shapes[g] = NO_SHAPE;
        if (state_after[g - from] != SUBSET_DEAD && (candidates[w.byte] > 1 || first_of_shape_bytes[w.byte])) {
          const std::uint32_t state = state_after[g - from], depth = depth_after(w.byte);
          walk_shapes[g] = shape_of(automaton, place(state, depth), g);
          if (walk_shapes[g] != NO_SHAPE) {
            walked_as[g] = offer_first_of_shape(g);
          }
          if (walked_as[g] == g) {
            states_after[g] = state;
            if (std::optional<ShallowWalk> like = shallow_like(b, automaton, g, state, depth)) {
              shallow.push_back(*like);
              continue;
            }
            if (whole_walks[w.byte].size() < SHALLOW_LIKE_WALKS) whole_walks[w.byte].push_back(g);
          }
        }
        (walked_as[g] == g ? walked : renamed).push_back(g);
      }
    }
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, walked.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) walk_byte_strings(b, b.programs, walks[walked[i]].source, walks[walked[i]]);
    });
    // After the whole walks they read, before the renamed ones that may read them.
    std::vector<std::pair<std::size_t, ProgramIndex*>> indexed;
    for (std::size_t i = shallow_from; i < shallow.size(); ++i) {
      std::unique_ptr<ProgramIndex>& index = like_indices[shallow[i].like];
      if (index) continue;
      index = std::make_unique<ProgramIndex>();
      indexed.emplace_back(shallow[i].like, index.get());
    }
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, indexed.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const std::vector<DynamicTokenProgram>& programs = walks[indexed[i].first].found.programs;
        ProgramIndex& index = *indexed[i].second;
        index.reserve(programs.size());
        for (std::size_t p = 0; p < programs.size(); ++p) index.emplace(programs[p], static_cast<std::uint32_t>(p));
      }
    });
    platform::parallel_for(tbb::blocked_range<std::size_t>(shallow_from, shallow.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const ShallowWalk& s = shallow[i];
        walk_past_depth(b, walks[s.like], *like_indices.find(s.like)->second, shapes[s.like_shape], shapes[s.shape], s.depth, walks[s.walk]);
      }
    });
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, renamed.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const std::size_t g = renamed[i], first = walked_as[g];
        const ByteWalk& like = walks[first];
        ByteWalk& w = walks[g];
        rename_walk_programs(like, shapes[walk_shapes[first]], shapes[walk_shapes[g]], w);
        w.codes = like.codes;
        w.used = like.used;
      }
    });
  }
};

// The codes one source gives the programs of its walks, each found once per
// top-level program where a walk took the top level's programs (see
// `ByteWalk::top_numbers`) and once per walk program otherwise. `code`
// gives a program its code, the same for equal programs.
class WalkProgramCodes {
 public:
  template <typename Code>
  std::uint16_t of(const ByteWalk& w, std::size_t l, Code&& code) {
    if (w.top_numbers.empty()) return code(w.found.programs[l]);
    const std::uint32_t t = w.top_numbers[l];
    if (t >= by_top_.size()) by_top_.resize(std::size_t{t} + 1, UNMET);
    if (by_top_[t] == UNMET) by_top_[t] = code(w.found.programs[l]);
    return static_cast<std::uint16_t>(by_top_[t]);
  }

 private:
  static constexpr std::uint32_t UNMET = 0xFFFFFFFFu;
  std::vector<std::uint32_t> by_top_;
};

// A full source from the walks of its first bytes, all but its table: its
// programs numbered where it first meets them (the empty string first, then
// the first bytes ascending, so entry order; the dead program at its first
// dead string) and its roots (the programs some token reads), beside the
// codes its table takes.
struct FullSourceNumbering {
  DynamicSourceTokenProgramPartition part;
  std::vector<std::uint16_t> empty_codes;  // by empty entry
  std::optional<std::uint16_t> dead_code;
  // By first byte with a walk, where the source's numbers of the walk's
  // programs start in `numbers`.
  std::array<std::uint32_t, 256> numbers_at{};
  std::vector<std::uint16_t> numbers;
};

FullSourceNumbering number_full_source(const Builder& b, const std::vector<std::uint32_t>& sources, const WalksByByte& walk_of) {
  FullSourceNumbering out;
  out.part.source_states = sources;
  ProgramIndex own;
  std::vector<std::uint8_t> used;
  auto intern = [&](const DynamicTokenProgram& p) {
    if (auto it = own.find(p); it != own.end()) return static_cast<std::uint16_t>(it->second);
    if (out.part.programs.size() >= 65536) throw TokenProgramLimit{"dynamic source root token-program count exceeded u16"};
    const auto index = static_cast<std::uint32_t>(out.part.programs.size());
    own.emplace(p, index);
    out.part.programs.push_back(p);
    used.push_back(0);
    return static_cast<std::uint16_t>(index);
  };
  // Numbered first, in the order above; the table is written after, so
  // that it can start from the dead program where strings die on their
  // first byte (most of a vocabulary in most states) instead of writing
  // those tokens one by one.
  {
    LexerRowSteps& steps = b.steps.local();
    EntryWalker walker;
    walker.restart(steps.row_of_states(sources));
    for (std::uint32_t j : b.v.empty_entries) {
      walker.walk(steps, b.v.entries[j].second);
      const std::uint16_t code = intern(walker.program(b.v.registry, b.node_programs, steps, b.v.string_nodes[j]));
      out.empty_codes.push_back(code);
      if (!b.v.entry_ids.of(j).empty()) used[code] = 1;
    }
  }
  WalkProgramCodes walk_codes;
  for (int byte = 0; byte < 256; ++byte) {
    const std::vector<std::uint32_t>& group = b.v.byte_entries[byte];
    if (group.empty()) continue;
    if (walk_of[byte] == nullptr) {
      if (!out.dead_code) out.dead_code = intern(dead_program());
      if (b.v.first_byte_count[byte] > 0) used[*out.dead_code] = 1;
      continue;
    }
    const ByteWalk& w = *walk_of[byte];
    out.numbers_at[byte] = static_cast<std::uint32_t>(out.numbers.size());
    for (std::size_t l = 0; l < w.found.programs.size(); ++l) {
      out.numbers.push_back(walk_codes.of(w, l, intern));
      if (l < w.used.size() && w.used[l]) used[out.numbers.back()] = 1;
    }
  }
  for (std::size_t i = 0; i < used.size(); ++i)
    if (used[i]) out.part.root_programs.push_back(static_cast<std::uint16_t>(i));
  return out;
}

// The entries of the strings of `byte` in a numbered source's table.
void write_byte_entries(const Builder& b, const FullSourceNumbering& n, const WalksByByte& walk_of, int byte,
                        std::vector<std::uint16_t>& table) {
  const std::vector<std::uint32_t>& group = b.v.byte_entries[byte];
  if (walk_of[byte] != nullptr) {
    set_group_at_ids(b, table, group, walk_of[byte]->codes.get(), n.numbers.data() + n.numbers_at[byte]);
    return;
  }
  if (group.empty()) return;
  if (!n.dead_code) internal_stop("token programs: strings that die on their first byte without the dead program");
  for (std::uint32_t entry : group) set_at_ids(b, table, entry, *n.dead_code);
}

// A numbered source's table, written whole.
std::vector<std::uint16_t> full_source_table(const Builder& b, const FullSourceNumbering& n, const WalksByByte& walk_of) {
  // Every token with a string is written below or dies on its first byte;
  // the ids without one stay NO_PROGRAM.
  // A sized table is zeroed already, and the dead program is most often
  // the first one met (strings of the lowest bytes die first): filled only
  // when that is not so, since a second pass over its 200 KB was most of
  // the cost of making it.
  std::vector<std::uint16_t> table(static_cast<std::size_t>(b.v.table_size));
  if (const std::uint16_t fill = n.dead_code.value_or(NO_PROGRAM); fill != 0) platform::u16_fill(table.data(), table.size(), fill);
  if (n.dead_code)
    for (std::uint32_t id : b.v.unnamed_ids) table[id] = NO_PROGRAM;
  for (std::size_t i = 0; i < n.empty_codes.size(); ++i) set_at_ids(b, table, b.v.empty_entries[i], n.empty_codes[i]);
  for (int byte = 0; byte < 256; ++byte)
    if (walk_of[byte] != nullptr) write_byte_entries(b, n, walk_of, byte, table);
  return table;
}

DynamicSourceTokenProgramPartition assemble_full_source(const Builder& b, const std::vector<std::uint32_t>& sources,
                                                        const WalksByByte& walk_of) {
  FullSourceNumbering n = number_full_source(b, sources, walk_of);
  n.part.token_programs = full_source_table(b, n, walk_of);
  return std::move(n.part);
}

// The full sources: first the rows their states step to on each first byte
// (in one automaton, where equal rows are one row), then one walk per
// distinct (byte, row) for all the sources that share it, in parallel, then
// each source from its walks.
//
// Sources of one schema often differ in a few first bytes only (the string
// terminals of its properties, whose walks are one walk renamed), and each
// table is a write per token. A byte's entries are the same in two tables
// when both sources' strings of it die (their dead programs one number), or
// when both read it from walks that give every string one code (the same
// walk, or one renamed from the other) and number those walks' programs
// alike. So a table whose source differs from an earlier one's in few
// bytes starts as a copy of it (when both give the dead program one
// number, which the copy's fill and the unnamed ids then agree on), and
// the empty string's entries and the differing bytes' are written again.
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
  std::vector<FullSourceNumbering> numbered(sets.size());
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, sets.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) numbered[i] = number_full_source(b, sets[i], shared.by_byte(walk_of[i]));
  });
  // By source, the earlier source whose table its own starts from (itself:
  // none), and the bytes whose entries it writes again.
  std::vector<std::size_t> like(sets.size());
  std::vector<std::array<bool, 256>> rewritten(sets.size());
  bool copies = false;
  // The walk whose codes a source's strings of a byte take (-1: they die).
  auto codes_walk = [&](std::size_t i, int byte) -> std::int64_t {
    const std::int32_t g = walk_of[i][byte];
    return g < 0 ? -1 : static_cast<std::int64_t>(shared.walked_as[static_cast<std::size_t>(g)]);
  };
  // The entries of the bytes where sources i and j differ, given up past `bound`.
  auto differing = [&](std::size_t i, std::size_t j, std::array<bool, 256>& bytes, std::size_t bound) {
    std::size_t entries = 0;
    for (int byte = 0; byte < 256; ++byte) {
      bytes[byte] = false;
      const std::size_t strings = b.v.byte_entries[byte].size();
      if (strings == 0) continue;
      bool same = codes_walk(i, byte) == codes_walk(j, byte);
      if (same && walk_of[i][byte] >= 0) {
        // Walks that take one walk's codes have its program count.
        const std::size_t programs = shared.walks[static_cast<std::size_t>(walk_of[i][byte])].found.programs.size();
        const std::uint16_t* x = numbered[i].numbers.data() + numbered[i].numbers_at[byte];
        const std::uint16_t* y = numbered[j].numbers.data() + numbered[j].numbers_at[byte];
        same = std::equal(x, x + programs, y);
      }
      if (!same) {
        bytes[byte] = true;
        entries += strings;
        if (entries > bound) return entries;
      }
    }
    return entries;
  };
  {
    // Only sources that write their tables whole are started from, and
    // only the last few of them are tried: no copy waits on another, and
    // the choice stays linear in the sources.
    constexpr std::size_t TRIED = 8;
    std::vector<std::size_t> whole;
    std::array<bool, 256> bytes;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      like[i] = i;
      // A whole table is a fill and a write per string of the bytes with a
      // walk; a copy writes the differing bytes' strings, dead ones too, so
      // it pays where those are a fraction of the first.
      std::size_t live = 0;
      for (int byte = 0; byte < 256; ++byte)
        if (walk_of[i][byte] >= 0) live += b.v.byte_entries[byte].size();
      std::size_t best = live / 4;
      // The copy moves the whole table: where a source's strings mostly
      // die on their first byte its own table is the cheaper.
      const std::size_t first_tried = live < b.v.entries.size() / 8 ? whole.size() : whole.size() > TRIED ? whole.size() - TRIED : 0;
      for (std::size_t t = first_tried; t < whole.size(); ++t) {
        const std::size_t j = whole[t];
        if (numbered[i].dead_code != numbered[j].dead_code) continue;
        const std::size_t entries = differing(i, j, bytes, best);
        if (entries < best) {
          best = entries;
          like[i] = j;
          rewritten[i] = bytes;
        }
      }
      if (like[i] == i)
        whole.push_back(i);
      else
        copies = true;
    }
  }
  std::vector<std::vector<std::uint16_t>> tables(sets.size());
  auto write_tables = [&](bool copied) {
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, sets.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        if ((like[i] != i) != copied) continue;
        const WalksByByte walks = shared.by_byte(walk_of[i]);
        if (!copied) {
          tables[i] = full_source_table(b, numbered[i], walks);
          continue;
        }
        std::vector<std::uint16_t> table = tables[like[i]];
        for (std::size_t e = 0; e < numbered[i].empty_codes.size(); ++e)
          set_at_ids(b, table, b.v.empty_entries[e], numbered[i].empty_codes[e]);
        for (int byte = 0; byte < 256; ++byte)
          if (rewritten[i][byte]) write_byte_entries(b, numbered[i], walks, byte, table);
        tables[i] = std::move(table);
      }
    });
  };
  write_tables(false);
  if (copies) write_tables(true);
  std::vector<DynamicSourceTokenProgramPartition> out(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    out[i] = std::move(numbered[i].part);
    out[i].token_programs = std::move(tables[i]);
  }
  return out;
}

struct DerivedContext {
  const Builder& b;
  const ProgramIndex& base_index;
  const std::vector<std::vector<std::uint32_t>>& byte_entries;
  const std::vector<std::uint32_t>& empty_entries;
};

// The token ids a derived source's table holds, ascending: those of the
// empty string and of the strings of its patched first bytes. Each list
// ascends and no id is in two (an id has one string), so several lists are
// merged through a bit per id, set and then read back in order: merging
// them one into the other cost a pass over the ids so far per byte.
std::vector<std::uint32_t> patched_token_ids(const TokenProgramVocab& v, const DerivedSourcePlan& plan) {
  std::vector<const std::vector<std::uint32_t>*> lists;
  std::size_t total = v.empty_token_ids.size();
  if (!v.empty_token_ids.empty()) lists.push_back(&v.empty_token_ids);
  for (int byte = 0; byte < 256; ++byte) {
    if (!((plan.patch_bytes[byte / 64] >> (byte % 64)) & 1) || v.byte_token_ids[byte].empty()) continue;
    lists.push_back(&v.byte_token_ids[byte]);
    total += v.byte_token_ids[byte].size();
  }
  if (lists.empty()) return {};
  if (lists.size() == 1) return *lists.front();
  // All clear between calls: every bit set is cleared as it is read, and
  // nothing below can fail between the two.
  for (const std::vector<std::uint32_t>* list : lists)
    if (list->back() >= v.table_size) internal_stop("index out of bounds: token id beyond the token table");
  std::vector<std::uint64_t>& marks = thread_scratch<std::vector<std::uint64_t>, struct PatchedIdMarksTag>();
  const auto words = static_cast<std::size_t>((v.table_size + 63) / 64);
  if (marks.size() < words) marks.resize(words, 0);
  std::vector<std::uint32_t> ids;
  ids.reserve(total);
  for (const std::vector<std::uint32_t>* list : lists)
    for (std::uint32_t id : *list) marks[id / 64] |= std::uint64_t{1} << (id % 64);
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
      ids.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
    marks[w] = 0;
  }
  return ids;
}

// A derived source from the walks of its patched first bytes: a program
// its base has is named there, any other is a patch of its own, numbered
// where the source first meets it (every one met is a root).
// `patched` are its patched token ids (`patched_token_ids`), the ids its
// sparse table names.
DynamicSourceTokenProgramPartition build_derived_source(const DerivedContext& c, const DerivedSourcePlan& plan,
                                                        const WalksByByte& walk_of, std::vector<std::uint32_t> patched) {
  const Builder& b = c.b;
  DynamicSourceTokenProgramPartition out;
  out.source_states = {plan.source_state};
  out.base_source_state = plan.base_state;
  // The entries are written by id into the thread's table (all NO_PROGRAM
  // between builds), read off at the patched ids and cleared there again:
  // no table of the vocabulary's size per source. Every patched id is
  // written before it is read, so a build that ended early leaves nothing
  // a later one reads.
  std::vector<std::uint16_t>& by_id = thread_scratch<std::vector<std::uint16_t>, struct DerivedEntriesByIdTag>();
  const auto table_size = static_cast<std::size_t>(b.v.table_size);
  if (by_id.size() < table_size) by_id.resize(table_size, NO_PROGRAM);
  auto name = [&](std::uint32_t entry, std::uint16_t code) { set_at_ids(b, by_id, entry, code); };
  ProgramIndex patches;
  auto code_of = [&](const DynamicTokenProgram& p) {
    if (auto it = c.base_index.find(p); it != c.base_index.end()) return static_cast<std::uint16_t>(BASE_PROGRAM_BIT + it->second);
    // Found or entered in one probe: a program of a walk inside a string
    // terminal has a hundred branches and more, and a lookup before the
    // entry hashed each new one twice. A limit stops the whole build, so
    // what it entered last is never read.
    const std::size_t n = out.programs.size();
    const auto [own, fresh] = patches.try_emplace(p, static_cast<std::uint32_t>(n));
    if (!fresh) return static_cast<std::uint16_t>(own->second);
    if (n >= 65536) throw TokenProgramLimit{"dynamic source patch program count exceeded u16"};
    if (n >= 32768) throw TokenProgramLimit{"dynamic source patch program count exceeded overlay encoding"};
    out.programs.push_back(p);
    return static_cast<std::uint16_t>(n);
  };
  {
    LexerRowSteps& steps = b.steps.local();
    EntryWalker walker;
    walker.restart(steps.row_of_states(out.source_states));
    for (std::uint32_t j : c.empty_entries) {
      walker.walk(steps, b.v.entries[j].second);
      name(j, code_of(walker.program(b.v.registry, b.node_programs, steps, b.v.string_nodes[j])));
    }
  }
  std::vector<std::uint16_t> codes;
  WalkProgramCodes walk_codes;
  // The patched bytes ascending, read off their words: a source patches a
  // few of the 256.
  for (int word = 0; word < 4; ++word)
    for (std::uint64_t bits = plan.patch_bytes[word]; bits != 0; bits &= bits - 1) {
      const int byte = word * 64 + std::countr_zero(bits);
      const std::vector<std::uint32_t>& group = c.byte_entries[byte];
      if (group.empty()) continue;
      if (walk_of[byte] == nullptr) {
        const std::uint16_t code = code_of(dead_program());
        for (std::uint32_t j : group) name(j, code);
        continue;
      }
      const ByteWalk& w = *walk_of[byte];
      codes.resize(w.found.programs.size());
      for (std::size_t l = 0; l < codes.size(); ++l) codes[l] = walk_codes.of(w, l, code_of);
      set_group_at_ids(b, by_id, group, w.codes.get(), codes.data());
    }
  std::vector<std::uint16_t> entries(patched.size());
  for (std::size_t i = 0; i < patched.size(); ++i) {
    entries[i] = by_id[patched[i]];
    by_id[patched[i]] = NO_PROGRAM;
  }
  out.token_programs = SourceTokenTable::sparse(table_size, std::move(patched), std::move(entries));
  out.root_programs.resize(out.programs.size());
  for (std::size_t i = 0; i < out.programs.size(); ++i) out.root_programs[i] = static_cast<std::uint16_t>(i);
  return out;
}

}  // namespace

SourcePlan plan_sources(const Builder& b) {
  SourcePlan out;
  const DFA& dfa = b.dfa;
  const std::size_t n_states = dfa.state_count();
  const std::size_t n_programs = b.programs.size();

  // 1. Weights: how many token ids can lead to each program, then to each state.
  if (b.token_counts.size() != n_programs) internal_stop("token programs: token counts not made for every program");
  const std::vector<std::uint32_t>& token_count = b.token_counts;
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
  // The transition count is asked before the sets in both scans below: a
  // lexer of a few hundred thousand states has few with 128 transitions,
  // and a lookup per state was half of a large schema's plan.
  for (std::uint32_t s = 1; s < n_states && extra.size() < 8; ++s) {
    if (transitions(s) < 128 || candidate_set.count(s)) continue;
    if (self_loops(s) <= 23 && finalizers(s) == 0 && futures(s) >= 2 && futures(s) <= 4) {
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
  // The cheapest base of `s` (the first of equal ones) when it costs at
  // most `threshold`, else a plan over it: the callers take a plan within
  // it only, so a base is given up as soon as its cost passes the threshold
  // or the best so far (most states differ from most bases on most bytes).
  auto choose_base = [&](std::uint32_t s, std::uint64_t threshold) {
    const auto& rows = rows_of(s);
    DerivedSourcePlan best;
    best.source_state = s;
    best.cost = threshold + 1;
    for (std::uint32_t f : out.full) {
      const auto& other = rows_of(f);
      // Nothing is cheaper than a base that costs nothing.
      if (best.cost == 0) continue;
      const std::uint64_t limit = best.cost - 1;
      DerivedSourcePlan plan;
      plan.source_state = s;
      plan.base_state = f;
      plan.cost = empty_count;
      for (int byte = 0; byte < 256 && plan.cost <= limit; ++byte)
        if (rows[byte] != other[byte]) {
          plan.patch_bytes[byte / 64] |= std::uint64_t{1} << (byte % 64);
          plan.cost += first_byte_count[byte];
        }
      if (plan.cost <= limit) best = plan;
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
      DerivedSourcePlan plan = choose_base(s, threshold);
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
    if (transitions(j) < 128 || planned.count(j)) continue;
    if (self_loops(j) > 23 || !(finalizers(j) >= 1 || futures(j) >= 2)) continue;
    (void)rows_of(j);
    if (out.full.empty()) continue;
    const std::uint64_t threshold = futures(j) >= 7 && finalizers(j) >= 4 ? 128256 : 65536;
    DerivedSourcePlan plan = choose_base(j, threshold);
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
  out.full_sets = std::move(full_sets);
  return out;
}

SourcePhase source_phase(Builder& b) {
  SourcePhase out;
  out.plan = plan_sources(b);
  const std::vector<std::vector<std::uint32_t>>& full_sets = out.plan.full_sets;
  const std::vector<DerivedSourcePlan>& derived = out.plan.derived;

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
  std::vector<std::array<std::int32_t, 256>> derived_walks(derived.size());
  {
    const std::size_t from = shared.walks.size();
    LexerRowSteps& steps = b.steps.local();
    for (std::size_t i = 0; i < derived.size(); ++i) {
      const std::vector<std::uint32_t> states{derived[i].source_state};
      const std::uint32_t row = steps.row_of_states(states);
      derived_walks[i].fill(-1);
      for (int byte = 0; byte < 256; ++byte)
        if (((derived[i].patch_bytes[byte / 64] >> (byte % 64)) & 1) && !b.v.byte_entries[byte].empty())
          derived_walks[i][byte] = shared.walk_of(steps, row, states, byte);
    }
    shared.walk_new(b, from);
  }
  // Sources that patch the same first bytes patch the same ids (the copies
  // of one object under many names mostly do): those are merged once per
  // set of bytes, where a merge per source read a bit per token id.
  std::vector<std::size_t> ids_of(derived.size());
  std::vector<std::vector<std::uint32_t>> patched_ids;
  // By set of ids, how many sources read it: the one source of a set takes
  // its ids, which each other source copies (a source's table keeps them).
  std::vector<std::uint32_t> readers;
  {
    platform::FlatHashMap<std::array<std::uint64_t, 4>, std::size_t> by_bytes;
    for (std::size_t i = 0; i < derived.size(); ++i) {
      const auto [it, fresh] = by_bytes.try_emplace(derived[i].patch_bytes, patched_ids.size());
      if (fresh) {
        patched_ids.emplace_back();
        readers.push_back(0);
      }
      ids_of[i] = it->second;
      ++readers[it->second];
    }
    std::vector<const DerivedSourcePlan*> first(patched_ids.size(), nullptr);
    for (std::size_t i = derived.size(); i-- > 0;) first[ids_of[i]] = &derived[i];
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, patched_ids.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k != r.end(); ++k) patched_ids[k] = patched_token_ids(b.v, *first[k]);
    });
  }
  std::vector<DynamicSourceTokenProgramPartition> derived_parts(derived.size());
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, derived.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      auto it = base_index.find(derived[i].base_state);
      if (it == base_index.end()) internal_stop("no entry found for key");
      derived_parts[i] = build_derived_source(DerivedContext{b, it->second, b.v.byte_entries, b.v.empty_entries},
                                              derived[i], shared.by_byte(derived_walks[i]),
                                              readers[ids_of[i]] == 1 ? std::move(patched_ids[ids_of[i]])
                                                                      : std::vector<std::uint32_t>(patched_ids[ids_of[i]]));
    }
  });
  out.derived_ms = derived_watch.elapsed_ms();

  // 16. Sources in `source_states` order (which is total: the source sets
  // are distinct).
  std::vector<DynamicSourceTokenProgramPartition> all = std::move(full_parts);
  for (auto& p : derived_parts) all.push_back(std::move(p));
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return source_partition_order(all[x], all[y]); });
  for (std::size_t i : order) out.sources.push_back(std::move(all[i]));
  return out;
}

}  // namespace quarvel::runtime::internal

namespace quarvel::runtime::internal {

std::vector<PlannedSource> order_planned_sources(const SourcePlan& plan) {
  std::vector<PlannedSource> out;
  out.reserve(plan.full_sets.size() + plan.derived.size());
  for (const std::vector<std::uint32_t>& set : plan.full_sets) out.push_back(PlannedSource{set, std::nullopt, 0, false});
  for (const DerivedSourcePlan& d : plan.derived) out.push_back(PlannedSource{{d.source_state}, d, 0, false});
  std::sort(out.begin(), out.end(), [](const PlannedSource& x, const PlannedSource& y) {
    return std::lexicographical_compare(x.states.begin(), x.states.end(), y.states.begin(), y.states.end());
  });
  platform::FlatHashMap<std::uint32_t, std::size_t> single_state_source;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].states.size() == 1) single_state_source.try_emplace(out[i].states[0], i);
  for (PlannedSource& p : out) {
    if (!p.derived) continue;
    auto it = single_state_source.find(p.derived->base_state);
    if (it == single_state_source.end() || out[it->second].derived) internal_stop("no entry found for key");
    p.base = it->second;
    out[it->second].is_base = true;
  }
  return out;
}

namespace {

// The walks of the first bytes of `states` (those of `bytes` alone, when
// given) from the partition's shared walks; the ones no build made yet are
// made here, in parallel.
WalksByByte shared_walks_of(PendingSources& pending, std::span<const DynamicTokenProgram> top,
                            const std::vector<std::uint32_t>& states, const std::array<std::uint64_t, 4>* bytes) {
  const Builder& b = pending.b;
  WalksByByte out{};
  std::vector<PendingSources::SharedWalk*> used;
  {
    LexerRowSteps& steps = b.steps.local();
    const std::uint32_t row = steps.row_of_states(states);
    std::array<std::uint32_t, 256> next;
    next.fill(SUBSET_DEAD);
    for (int byte = 0; byte < 256; ++byte) {
      if (bytes != nullptr && !(((*bytes)[byte / 64] >> (byte % 64)) & 1)) continue;
      if (!b.v.byte_entries[byte].empty()) next[byte] = steps.step(row, static_cast<std::uint8_t>(byte));
    }
    std::vector<std::uint32_t> key;
    const std::lock_guard<std::mutex> lock(pending.walks_mutex);
    for (int byte = 0; byte < 256; ++byte) {
      if (next[byte] == SUBSET_DEAD) continue;
      const std::span<const std::uint32_t> members = steps.automaton().members(next[byte]);
      key.assign(1, static_cast<std::uint32_t>(byte));
      key.insert(key.end(), members.begin(), members.end());
      std::unique_ptr<PendingSources::SharedWalk>& walk = pending.walks[key];
      if (!walk) {
        walk = std::make_unique<PendingSources::SharedWalk>();
        walk->walk.byte = static_cast<std::uint8_t>(byte);
        walk->walk.source = states;
      }
      out[byte] = &walk->walk;
      used.push_back(walk.get());
    }
  }
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, used.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t g = r.begin(); g != r.end(); ++g) {
      PendingSources::SharedWalk& shared = *used[g];
      std::call_once(shared.once, [&] {
        // A walk that passed a limit before is made again from nothing.
        ByteWalk& w = shared.walk;
        w.found = RunPrograms{};
        w.codes.reset();
        w.used.clear();
        w.top_numbers.clear();
        walk_byte_strings(b, top, w.source, w);
      });
    }
  });
  return out;
}

// A full source's partition and words, as the whole build makes them.
void build_full_cell(PendingSources& pending, std::span<const DynamicTokenProgram> top, const PlannedSource& plan,
                     PendingSource& cell) {
  const Builder& b = pending.b;
  cell.part = assemble_full_source(b, plan.states, shared_walks_of(pending, top, plan.states, nullptr));
  // The whole build indexes the programs of every single-state full source
  // as a possible base, and meets this limit there.
  if (plan.states.size() == 1 && cell.part.programs.size() >= 32767)
    throw TokenProgramLimit{"dynamic source base program count exceeded overlay encoding"};
  if (plan.is_base) {
    cell.programs_index.reserve(cell.part.programs.size());
    for (std::size_t i = 0; i < cell.part.programs.size(); ++i)
      cell.programs_index.insert_or_assign(cell.part.programs[i], static_cast<std::uint32_t>(i));
  }
  cell.tokens = index_source_tokens(cell.part, nullptr, std::nullopt, nullptr);
}

void build_derived_cell(PendingSources& pending, std::span<const DynamicTokenProgram> top, const PlannedSource& plan,
                        std::size_t base_place, const PendingSource& base, PendingSource& cell) {
  const Builder& b = pending.b;
  const DerivedSourcePlan& d = *plan.derived;
  const WalksByByte walks = shared_walks_of(pending, top, plan.states, &d.patch_bytes);
  cell.part = build_derived_source(DerivedContext{b, base.programs_index, b.v.byte_entries, b.v.empty_entries}, d, walks,
                                   patched_token_ids(b.v, d));
  cell.tokens = index_source_tokens(cell.part, &base.part, base_place, &base.tokens.own);
}

}  // namespace

const PendingSource& build_pending_source(PendingSources& pending, std::span<const DynamicTokenProgram> top, std::size_t i) {
  if (i >= pending.planned.size()) internal_stop("index out of bounds: a source beyond the partition");
  PendingSource& cell = pending.cells[i];
  std::call_once(cell.once, [&] {
    const PlannedSource& plan = pending.planned[i];
    const PendingSource* base = plan.derived ? &build_pending_source(pending, top, plan.base) : nullptr;
    if (base != nullptr && base->failed) {
      cell.failed = true;
      return;
    }
    // A thread that waits inside this build's parallel loops takes no task
    // from outside them, one of which could ask for this very source.
    tbb::this_task_arena::isolate([&] {
      try {
        if (base != nullptr)
          build_derived_cell(pending, top, plan, plan.base, *base, cell);
        else
          build_full_cell(pending, top, plan, cell);
      } catch (const TokenProgramLimit&) {
        cell.part = {};
        cell.tokens = {};
        cell.failed = true;
      }
    });
  });
  return cell;
}

// Its bytes passed every check of the load, so the reading cannot fail.
const DynamicSourceTokenProgramPartition& read_unread_source(UnreadSources& unread, std::size_t i) {
  if (i >= unread.saved.size()) internal_stop("index out of bounds: a source beyond the saved sources");
  UnreadSource& cell = unread.cells[i];
  if (cell.read.load(std::memory_order_acquire)) return cell.part;
  std::call_once(cell.once, [&] {
    platform::PayloadReader r(unread.saved[i].data(), unread.saved[i].size());
    try {
      cell.part = codec::read_source_token_program_partition(r);
    } catch (const platform::CodecError& e) {
      internal_stop("a loaded token-program source no longer reads: " + e.message());
    }
    cell.read.store(true, std::memory_order_release);
  });
  return cell.part;
}

}  // namespace quarvel::runtime::internal

namespace quarvel::runtime {

const DynamicSourceTokenProgramPartition* built_source(const DynamicTokenProgramPartition& partition, std::size_t i) {
  if (i >= partition.sources.size()) internal_stop("index out of bounds: a source beyond the partition");
  if (partition.unread) return &internal::read_unread_source(*partition.unread, i);
  if (!partition.pending) return &partition.sources[i];
  const internal::PendingSource& cell = internal::build_pending_source(*partition.pending, partition.programs, i);
  return cell.failed ? nullptr : &cell.part;
}

const SourceProgramTokens* built_source_tokens(const DynamicTokenProgramPartition& partition,
                                               const PartitionTokenIndex& index, std::size_t i) {
  if (i >= partition.sources.size()) internal_stop("index out of bounds: a source beyond the partition");
  if (!partition.pending) {
    if (index.on_first_use) return &internal::source_tokens_on_first_use(*index.on_first_use, partition, i);
    if (i >= index.sources.size()) internal_stop("index out of bounds: a source beyond the token index");
    return &index.sources[i];
  }
  const internal::PendingSource& cell = internal::build_pending_source(*partition.pending, partition.programs, i);
  return cell.failed ? nullptr : &cell.tokens;
}

bool build_every_source(const DynamicTokenProgramPartition& partition) {
  for (std::size_t i = 0; i < partition.sources.size(); ++i)
    if (built_source(partition, i) == nullptr) return false;
  return true;
}

bool operator==(const DynamicTokenProgramPartition& x, const DynamicTokenProgramPartition& y) {
  if (!(x.programs == y.programs && x.root_programs == y.root_programs && x.token_programs == y.token_programs &&
        x.total_tokens == y.total_tokens && x.sources.size() == y.sources.size()))
    return false;
  for (std::size_t i = 0; i < x.sources.size(); ++i) {
    const DynamicSourceTokenProgramPartition* a = built_source(x, i);
    const DynamicSourceTokenProgramPartition* c = built_source(y, i);
    if (a == nullptr || c == nullptr ? a != c : !(*a == *c)) return false;
  }
  return true;
}

}  // namespace quarvel::runtime
