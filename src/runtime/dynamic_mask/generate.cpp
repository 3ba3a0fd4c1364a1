#include "runtime/dynamic_mask/generate.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "automata/lexer/scans.hpp"
#include "compiler/glr/parser/advance_checks.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/annotation_rewrite.hpp"
#include "ds/gss/gss_ops.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/artifact/continuation_partition.hpp"
#include "runtime/artifact/lexer_subset_automaton.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "runtime/artifact/token_program_partition.hpp"
#include "runtime/commit/stack_helpers.hpp"
#include "runtime/dynamic_mask/dynamic_form.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {
namespace {

using ds::gss::LeveledGss;
using ds::gss::TerminalsDisallowed;

constexpr std::uint32_t DEAD_ROW = SUBSET_DEAD;
constexpr std::uint32_t KEY_MAX_DEPTH = 256;
constexpr std::uint64_t KEY_MAX_STACKS = 4096;

// Thrown inside one call and turned into its outcome at the top.
struct BudgetStop {
  const char* message;
};

struct Budget {
  std::optional<MaskClock::time_point> deadline;

  void deadline_check() const {
    if (deadline && MaskClock::now() >= *deadline) throw BudgetStop{MASK_TIMED_OUT};
  }
  // The ceiling exists exactly when a deadline does.
  void check(std::uint64_t used, std::uint64_t added) const {
    if (!deadline) return;
    deadline_check();
    if (ceiling_exceeded(used, added)) throw BudgetStop{MASK_WORK_CEILING};
  }
  static bool ceiling_exceeded(std::uint64_t used, std::uint64_t added) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(used, added, &sum) || sum > MASK_WORK_CEILING_VALUE;
  }
};

template <typename A>
std::uintptr_t identity(const ds::gss::LeveledGssOf<A>& g) {
  return reinterpret_cast<std::uintptr_t>(g.get());
}

struct BudgetLimit {
  const Budget* budget;
  void operator()(std::uint64_t used, std::uint64_t added) const { budget->check(used, added); }
};

bool bytes_within(const ds::ByteSet256& a, const ds::ByteSet256& b) {
  for (int i = 0; i < 4; ++i)
    if (a[i] & ~b[i]) return false;
  return true;
}

constexpr std::uint32_t CHAIN_NONE = UINT32_MAX;
constexpr std::uint32_t CHAIN_UNSET = UINT32_MAX - 1;

// steps(s) = 1 + steps(next) when next's bytes include s's, else 1; 0
// without a next; a cycle whose every link holds is unbounded. Settles the
// states on the path from `start`, without recursion (chains are as long as
// a bound). `next(s)` is asked of a state once the path reaches it;
// `within(a, b)`: a's bytes are among b's.
template <typename Next, typename Within>
void settle_chain_steps(std::uint32_t start, std::vector<std::uint32_t>& steps, std::vector<std::uint8_t>& on_path,
                        std::vector<std::uint32_t>& path, Next&& next, Within&& within) {
  auto link = [&](std::uint32_t s, std::uint32_t after) -> std::uint32_t {
    if (!within(s, next(s))) return 1;
    return after >= UINT32_MAX - 2 ? UINT32_MAX : after + 1;
  };
  path.clear();
  // A stop thrown on the way (a budget) leaves no state marked.
  struct Unmark {
    std::vector<std::uint32_t>& path;
    std::vector<std::uint8_t>& on_path;
    ~Unmark() {
      for (std::uint32_t q : path) on_path[q] = 0;
    }
  } unmark{path, on_path};
  std::uint32_t s = start;
  while (steps[s] == CHAIN_UNSET && next(s) != CHAIN_NONE && !on_path[s]) {
    on_path[s] = 1;
    path.push_back(s);
    s = next(s);
  }
  if (steps[s] == CHAIN_UNSET && next(s) == CHAIN_NONE) steps[s] = 0;
  std::size_t end = path.size();
  if (steps[s] == CHAIN_UNSET) {
    // s is on the path: the cycle is path[c..].
    std::size_t c = 0;
    while (path[c] != s) ++c;
    std::size_t broken = end;
    for (std::size_t i = c; i < end; ++i)
      if (!within(path[i], next(path[i]))) broken = i;
    if (broken == end) {
      for (std::size_t i = c; i < end; ++i) steps[path[i]] = UINT32_MAX;
    } else {
      steps[path[broken]] = 1;
      const std::size_t len = end - c;
      for (std::size_t k = 1; k < len; ++k) {
        const std::uint32_t q = path[c + (broken - c + len - k) % len];
        steps[q] = link(q, steps[next(q)]);
      }
    }
    end = c;
  }
  for (std::size_t i = end; i-- > 0;) steps[path[i]] = link(path[i], steps[next(path[i])]);
}

// Lexer state sets of one call. A deterministic lexer needs no sets: a row
// is the lexer state itself and a step is one load from the dense rows.
// With epsilon states, rows are those of a subset automaton that checks
// every set new to the call against the budget. The automaton depends on
// the lexer alone, so a thread keeps it for the next call on the same
// record (known by its live whole-mask cache and its lexer's address) up to
// a bound on its rows; computing its sets again on every call was most of
// a call's work inside long strings.
class LexerSets {
 public:
  void reset(const Constraint& record) {
    const automata::lexer::DFA& dfa = record.tokenizer->dfa();
    state_count_ = dfa.state_count();
    rows_ = &record.tokenizer_fast_transitions;
    epsilon_ = record.tokenizer->has_epsilon_states();
    if (epsilon_) {
      const automata::lexer::EpsilonClosureTable& closures = record_epsilon_closures(record);
      const bool same = owner_.lock() == record.caches.whole_mask_cache && automaton_.built_on(dfa, closures);
      if (!same || automaton_.row_count() > KEPT_ROWS) {
        automaton_.reset(dfa, closures);
        owner_ = record.caches.whole_mask_cache;
        loops_known_.assign(state_count_, 0);
        loops_.resize(state_count_);
        chain_next_.assign(state_count_, CHAIN_NONE);
        chain_bytes_.resize(state_count_);
        chain_steps_.assign(state_count_, CHAIN_UNSET);
        on_path_.assign(state_count_, 0);
      }
      automaton_.count_rows_from_here();
    }
    if (!epsilon_ && ids_.size() != state_count_) {
      ids_.resize(state_count_);
      for (std::uint32_t i = 0; i < ids_.size(); ++i) ids_[i] = i;
    }
  }

  std::uint32_t closure_row(std::uint32_t p, const Budget& budget) {
    if (p >= state_count_) internal_stop("dynamic mask: lexer state beyond the lexer DFA");
    return epsilon_ ? automaton_.closure_row(p, BudgetLimit{&budget}) : p;
  }

  std::uint32_t step(std::uint32_t row, std::uint8_t byte, const Budget& budget) {
    if (epsilon_) return automaton_.subset_step(row, byte, BudgetLimit{&budget});
    if (row >= rows_->size()) return DEAD_ROW;
    const std::uint32_t next = (*rows_)[row][byte];
    return next == NO_LEXER_STATE ? DEAD_ROW : next;
  }

  // The lexer's transitions out of a row when it is one lexer state (no
  // epsilon states), ascending by byte; null otherwise.
  const std::vector<automata::lexer::DfaTransition>* single_state_transitions(
      std::uint32_t row, const std::vector<automata::lexer::DfaState>& dfa_states) const {
    if (epsilon_ || row >= dfa_states.size()) return nullptr;
    return &dfa_states[row].transitions;
  }

  // Whether a single-state row steps on the byte (-1: a label without one).
  bool first_byte_live(std::uint32_t row, int byte) const {
    if (epsilon_ || byte < 0) return true;
    return row < rows_->size() && (*rows_)[row][static_cast<std::uint8_t>(byte)] != NO_LEXER_STATE;
  }

  std::span<const std::uint32_t> states(std::uint32_t row) const {
    if (!epsilon_) return {ids_.data() + row, 1};
    return automaton_.members(row);
  }

  // The terminals some state of the row finishes, each once.
  template <typename F>
  void for_each_terminal(std::uint32_t row, const std::vector<automata::lexer::DfaState>& dfa_states, F&& f) {
    if (!epsilon_) {
      if (!dfa_states[row].finalizers.is_empty()) dfa_states[row].finalizers.for_each(f);
      return;
    }
    for (std::uint32_t t : automaton_.row_terminals(row)) f(std::uint64_t{t});
  }

  // The bytes after which a lexeme open in q still has q among its states,
  // so that any string of them leaves it open there. Without epsilon states
  // these are q's own loops; with them, the steps of q's closure that come
  // back to a set holding q, found on the state's first question.
  const ds::ByteSet256& loops(std::uint32_t q, const LexerChains& chains, const Budget& budget) {
    if (q >= chains.loops.size() || q >= state_count_) internal_stop("dynamic mask: lexer state beyond the lexer DFA");
    if (!epsilon_) return chains.loops[q];
    scan_state(q, chains, budget);
    return loops_[q];
  }

  // The chain of q: its bytes and how many of them in a row keep a lexeme
  // open in a state of q's future class (0: no chain). Without epsilon
  // states the record's chains; with them, the same rule over the steps of
  // the states' closures, worked out along one chain on its first question.
  std::pair<const ds::ByteSet256*, std::uint32_t> chain(std::uint32_t q, const LexerChains& chains,
                                                        const std::vector<std::uint32_t>& classes, const Budget& budget) {
    if (!epsilon_) {
      if (q >= chains.steps.size() || q >= chains.bytes.size()) return {nullptr, 0};
      return {&chains.bytes[q], chains.steps[q]};
    }
    if (q >= state_count_) internal_stop("dynamic mask: lexer state beyond the lexer DFA");
    if (chain_steps_[q] == CHAIN_UNSET) settle_chain(q, chains, classes, budget);
    return {&chain_bytes_[q], chain_steps_[q]};
  }

 private:
  static constexpr std::size_t KEPT_ROWS = std::size_t{1} << 16;

  // One pass over the bytes from q's closure: its loops, and the state of
  // its own future class that most bytes lead to (the lowest on a tie).
  void scan_state(std::uint32_t q, const LexerChains& chains, const Budget& budget,
                  const std::vector<std::uint32_t>* classes = nullptr) {
    if (loops_known_[q] == 2 || (loops_known_[q] == 1 && classes == nullptr)) return;
    ds::ByteSet256 set = chains.loops[q];
    const std::uint32_t from = automaton_.closure_row(q, BudgetLimit{&budget});
    counts_.clear();
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t row = automaton_.subset_step(from, static_cast<std::uint8_t>(b), BudgetLimit{&budget});
      if (row == DEAD_ROW) continue;
      const std::span<const std::uint32_t> members = automaton_.members(row);
      if (std::binary_search(members.begin(), members.end(), q)) ds::byte_set_insert(set, static_cast<std::uint8_t>(b));
      if (classes == nullptr) continue;
      for (std::uint32_t t : members)
        if (t < classes->size() && (*classes)[t] == (*classes)[q]) counts_.emplace_back(t, static_cast<std::uint8_t>(b));
    }
    loops_[q] = set;
    loops_known_[q] = 1;
    if (classes == nullptr) return;
    std::sort(counts_.begin(), counts_.end());
    std::uint32_t best = CHAIN_NONE, best_count = 0;
    for (std::size_t i = 0; i < counts_.size();) {
      std::size_t j = i;
      while (j < counts_.size() && counts_[j].first == counts_[i].first) ++j;
      if (j - i > best_count) {
        best = counts_[i].first;
        best_count = static_cast<std::uint32_t>(j - i);
      }
      i = j;
    }
    chain_next_[q] = best;
    chain_bytes_[q] = ds::ByteSet256{};
    for (const auto& [t, b] : counts_)
      if (t == best) ds::byte_set_insert(chain_bytes_[q], b);
    loops_known_[q] = 2;
  }

  // The chain rule over the closures' steps, each state scanned when the
  // path reaches it.
  void settle_chain(std::uint32_t start, const LexerChains& chains, const std::vector<std::uint32_t>& classes,
                    const Budget& budget) {
    auto next = [&](std::uint32_t q) {
      scan_state(q, chains, budget, &classes);
      return chain_next_[q];
    };
    auto within = [&](std::uint32_t a, std::uint32_t b) { return bytes_within(chain_bytes_[a], chain_bytes_[b]); };
    settle_chain_steps(start, chain_steps_, on_path_, path_, next, within);
  }

  std::vector<std::uint8_t> loops_known_;  // 1: loops; 2: loops and chain step
  std::vector<ds::ByteSet256> loops_;
  std::vector<std::uint32_t> chain_next_, chain_steps_, path_;
  std::vector<ds::ByteSet256> chain_bytes_;
  std::vector<std::uint8_t> on_path_;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> counts_;
  std::weak_ptr<DynamicMaskCache> owner_;
  std::size_t state_count_ = 0;
  const std::vector<LexerByteRow>* rows_ = nullptr;
  bool epsilon_ = false;
  LexerSubsetAutomaton automaton_;
  std::vector<std::uint32_t> ids_;
};

// What a seed's side map says about lexemes that begin in its tokenizer
// state: terminals such a lexeme must not end as. The walk follows that
// lexeme through the labels (resume states) until it is decided.
struct Exclusion {
  absl::InlinedVector<std::uint32_t, 1> resume;
  bool no_token_end = false;
  TerminalsDisallowed side_map;  // keeps `excluded` alive
  const ds::gss::TerminalSet* excluded = nullptr;
  std::shared_ptr<const std::vector<std::uint32_t>> tops;
};

// Graphs are named by address: each lives in the call's stable storage (a
// seed's shard or an advanced graph) until the call ends, so items and label
// entries copy no reference counts.
struct WorkItem {
  std::uint32_t node;
  std::uint32_t lexer_state;
  const DynamicGss* graph;
  bool skip_fully_set;
  std::shared_ptr<const Exclusion> exclusion;
  // With a partition: only the continuation groups of the mask are walked.
  const ContinuationPartition* group_partition = nullptr;
  std::array<std::uint64_t, 2> group_mask{};
};

// A lexeme open at some offset of a label: its lexer row and the graph
// from before it.
struct LabelConfig {
  std::uint32_t row;
  const DynamicGss* graph;
  bool operator==(const LabelConfig&) const = default;
};

struct Counters {
  std::uint64_t work_items = 0, trie_edges = 0, lexer_execs = 0, subtree_marks = 0, subtree_tokens = 0;
  std::uint64_t programs_evaluated = 0, programs_admitted = 0, program_result_hits = 0;
  std::uint64_t continuation_admitted = 0, continuation_traversed = 0;
};

using GraphKey = std::pair<std::uintptr_t, std::uint32_t>;

// Values whose addresses hold until `clear`, in chunks that outlive the
// call: a deque frees its blocks past the first on every clear, so a call
// that advanced more graphs than one block holds allocated again each time.
template <typename T>
class StableValues {
 public:
  T& push_back(T value) {
    if (size_ == chunks_.size() * CHUNK) chunks_.push_back(std::make_unique<T[]>(CHUNK));
    T& slot = chunks_[size_ / CHUNK][size_ % CHUNK];
    slot = std::move(value);
    ++size_;
    return slot;
  }
  std::size_t size() const { return size_; }
  // Releases the values, keeps the chunks.
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) chunks_[i / CHUNK][i % CHUNK] = T{};
    size_ = 0;
  }

 private:
  static constexpr std::size_t CHUNK = 256;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// An identity-keyed memo whose table outlives the call: `clear` releases
// the values (and the graphs they hold) but keeps the slots, so a steady
// decoding loop neither frees nor regrows it from call to call. Linear
// probing over a power-of-two table at most half full; a slot is in use
// when its stamp is the current one. A memo kept over several calls counts
// the keys each call asks of it (`touched`), which is the size the call's
// own memo would have had.
template <typename V>
class CallMemo {
 public:
  const V* find(const GraphKey& key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.stamp != stamp_) return nullptr;
      if (s.key == key) {
        touch(s);
        return &s.value;
      }
    }
  }
  void begin_call() {
    touched_ = 0;
    if (++call_ == 0) {
      for (Slot& s : slots_) s.call = 0;
      call_ = 1;
    }
  }
  std::size_t touched() const { return touched_; }
  // Keeps the entry already present for the key.
  void emplace(const GraphKey& key, V value) {
    if (2 * (used_.size() + 1) > slots_.size()) grow();
    place(key, std::move(value));
  }
  std::size_t size() const { return used_.size(); }
  void clear() {
    for (std::size_t i : used_) slots_[i].value = V{};
    used_.clear();
    touched_ = 0;
    if (++stamp_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct Slot {
    GraphKey key{};
    std::uint32_t stamp = 0;
    std::uint32_t call = 0;
    V value{};
  };
  void touch(Slot& s) {
    if (s.call == call_) return;
    s.call = call_;
    ++touched_;
  }
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(const GraphKey& key) const {
    std::uint64_t h = (key.first ^ (std::uint64_t{key.second} * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 29)) & mask();
  }
  void place(const GraphKey& key, V value) {
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.stamp != stamp_) {
        s.key = key;
        s.stamp = stamp_;
        s.call = 0;
        s.value = std::move(value);
        used_.push_back(i);
        touch(s);
        return;
      }
      if (s.key == key) return;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    std::vector<std::size_t> live;
    live.swap(used_);
    used_.reserve(slots_.size() / 2);
    stamp_ = 1;  // every fresh slot reads as free
    const std::size_t touched = touched_;
    for (std::size_t i : live) {
      place(old[i].key, std::move(old[i].value));
      find_slot(old[i].key).call = old[i].call;
    }
    touched_ = touched;
  }
  Slot& find_slot(const GraphKey& key) {
    for (std::size_t i = home(key);; i = (i + 1) & mask())
      if (slots_[i].key == key && slots_[i].stamp == stamp_) return slots_[i];
  }

  std::vector<Slot> slots_;
  std::vector<std::size_t> used_;
  std::uint32_t stamp_ = 1;
  std::uint32_t call_ = 1;
  std::size_t touched_ = 0;
};

// The per-call memo of top-level program results by (graph, program).
// Programs are numbered densely, so each has one slot of its own, stamped
// with the call, that holds the answer for the first graph it is asked of;
// only a second graph for the same program goes to the hashed table. A
// call asks most programs of one graph only, so most questions are one
// load where a hashed probe was.
class ProgramMemo {
 public:
  const bool* find(std::uintptr_t graph, std::uint32_t program) {
    if (program >= slots_.size() || slots_[program].stamp != stamp_) return nullptr;
    if (slots_[program].graph == graph) return &slots_[program].value;
    return overflow_.find(GraphKey{graph, program});
  }
  // Keeps the entry already present for the key.
  void emplace(std::uintptr_t graph, std::uint32_t program, bool value) {
    if (program >= slots_.size()) slots_.resize(std::max<std::size_t>(program + 1, 2 * slots_.size()));
    Slot& slot = slots_[program];
    if (slot.stamp != stamp_) {
      slot = Slot{stamp_, graph, value};
      ++own_slots_;
    } else if (slot.graph != graph) {
      overflow_.emplace(GraphKey{graph, program}, value);
    }
  }
  std::size_t size() const { return own_slots_ + overflow_.size(); }
  void clear() {
    overflow_.clear();
    own_slots_ = 0;
    if (++stamp_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct Slot {
    std::uint32_t stamp = 0;  // never the current stamp when fresh
    std::uintptr_t graph = 0;
    bool value = false;
  };
  std::vector<Slot> slots_;
  CallMemo<bool> overflow_;
  std::size_t own_slots_ = 0;
  std::uint32_t stamp_ = 1;
};

// The words that recent sets of admitted programs gave, kept by a thread
// for the next calls on the same record (known by its live whole-mask
// cache): the same few sets recur in every context of a long decode, and
// copying their words is cheaper than gathering them from the programs. A
// set is only noted when first seen, its words kept from its second time
// on, so that sets that never recur cost nothing more than before.
class AdmittedWordsCache {
 public:
  static constexpr std::size_t CAPACITY = 8;
  struct Entry {
    const ProgramTokenWords* grouped = nullptr;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint32_t> words;
    bool kept = false;  // `words` hold the set's words
  };

  void reset(const Constraint& record) {
    if (owner_.lock() == record.caches.whole_mask_cache) return;
    owner_ = record.caches.whole_mask_cache;
    for (Entry& e : entries_) e.grouped = nullptr;
  }
  // The entry of the programs' grouping and flags; null when they are new,
  // which are then noted in place of the oldest entry.
  Entry* find_or_note(const ProgramTokenWords& grouped, std::span<const std::uint8_t> flags) {
    for (Entry& e : entries_)
      if (e.grouped == &grouped && std::equal(e.flags.begin(), e.flags.end(), flags.begin(), flags.end())) return &e;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % CAPACITY;
    e.grouped = &grouped;
    e.flags.assign(flags.begin(), flags.end());
    e.kept = false;
    return nullptr;
  }

 private:
  std::weak_ptr<DynamicMaskCache> owner_;
  std::array<Entry, CAPACITY> entries_;
  std::size_t next_ = 0;
};

// Everything one call needs; reused by the calls of a thread so that a
// steady decoding loop allocates little. Released (graphs dropped) at the
// end of every call.
struct Context {
  const Constraint* record = nullptr;
  const DynamicMaskVocab* trie = nullptr;
  const LexerChains* chains = nullptr;
  // The record's lexer future classes, looked up once per call: asked per
  // trie edge, the once-guard alone was a visible share of a walk.
  const std::vector<std::uint32_t>* classes = nullptr;
  const TokenAliases* aliases = nullptr;
  const DfsTokenIds* dfs_ids = nullptr;
  std::span<std::uint32_t> words;
  std::uint64_t word_count = 0;
  // The largest id of the depth-first list, kept by a thread per list: when
  // the mask holds it, a subtree's ids are set without a test each.
  std::weak_ptr<const DfsTokenIds> largest_of;
  std::uint32_t largest_id = 0;
  bool ids_fit = false;
  Budget budget;
  LexerSets lexer;
  Counters counters;
  // The parse memos below (advances, boundary and relevant answers, and the
  // graphs they name) are kept by a thread from one call to the next on the
  // same record (known by its live whole-mask cache): inside a lexeme the
  // parse does not change between tokens, so the next call asks the same
  // questions of the same graphs. They are dropped when the record changes
  // or once they exceed a bound, so that a long decode keeps no more than a
  // few calls' worth of graphs alive.
  std::weak_ptr<DynamicMaskCache> memo_owner;
  // (graph, terminal) -> the advanced graph in `advanced`, or null when the
  // parse dies; the key graph is held so that its identity stays its own.
  CallMemo<std::pair<DynamicGss, const DynamicGss*>> child_cache;
  StableValues<DynamicGss> advanced;
  // The advanced graphs by the shape of their root, a few of each shape:
  // an advance that gives the content of a graph already known gives that
  // graph, so that the memos, keyed by address, meet it again. A lexeme
  // that ends at every byte of a long label otherwise left a new graph of
  // the same stacks at every offset, and the lexemes open over them never
  // merged.
  CallMemo<const DynamicGss*> advanced_by_shape;
  // The seeds' graphs: every graph a program memo names is one of these or
  // an advanced one, so the memo itself needs to hold none.
  CallMemo<std::pair<DynamicGss, bool>> boundary_cache;
  CallMemo<std::pair<DynamicGss, bool>> relevant_cache;
  // (graph, top-level program) -> admitted; holding the graph keeps its
  // identity valid for the call.
  StableValues<DynamicGss> held;
  // The seeds' graphs in the walk's form by their parser graph (held, so
  // that its identity stays its own): a parse that did not change since
  // the last call meets the same graphs again.
  CallMemo<std::pair<LeveledGss, const DynamicGss*>> seed_forms;
  GssConversionContext conversion;
  ProgramMemo program_cache;
  struct ProgramFrame {
    std::uint32_t program;
    const DynamicGss* graph;
    std::size_t next_branch;
  };
  std::vector<ProgramFrame> program_stack;
  std::vector<std::uint8_t> root_flags, source_flags, source_requests, program_flags;
  std::vector<std::uint32_t> scratch_words;  // set_admitted_program_tokens's, all 0 between its calls
  AdmittedWordsCache admitted_words;
  // (tokenizer state, shard) pairs answered by a partition over several
  // lexer states together with another tokenizer state.
  std::vector<std::pair<std::uint32_t, std::uintptr_t>> handled;
  std::vector<WorkItem> work;
  std::vector<LabelConfig> label_now, label_next;
  std::vector<std::uint32_t> live;
  std::vector<std::pair<std::uint32_t, std::uintptr_t>> pushed_children;
  std::vector<std::shared_ptr<const ContinuationPartition>> partitions;  // held for restricted items
  automata::lexer::MatchScan exclusion_scan;
  automata::lexer::ScanScratch exclusion_scratch;
  bool in_use = false;

  static constexpr std::size_t KEPT_GRAPHS = 256, KEPT_ANSWERS = 4096;

  void drop_parse_memos() {
    child_cache.clear();
    advanced.clear();
    advanced_by_shape.clear();
    held.clear();
    seed_forms.clear();
    conversion.side_maps.clear();
    boundary_cache.clear();
    relevant_cache.clear();
    memo_owner.reset();
  }
  // Keeps the memos of earlier calls when they are of this record and
  // within their bounds.
  void begin_call(const Constraint& r) {
    const bool same = !memo_owner.expired() && memo_owner.lock() == r.caches.whole_mask_cache;
    if (!same || !dynamic_mask_route_switches().parse_memos_across_calls || held.size() > KEPT_GRAPHS || advanced.size() > KEPT_GRAPHS || child_cache.size() > KEPT_ANSWERS ||
        conversion.side_maps.size() > KEPT_GRAPHS ||
        boundary_cache.size() > KEPT_ANSWERS || relevant_cache.size() > KEPT_ANSWERS) {
      drop_parse_memos();
      memo_owner = r.caches.whole_mask_cache;
    }
    child_cache.begin_call();
    seed_forms.begin_call();
    advanced_by_shape.begin_call();
    boundary_cache.begin_call();
    relevant_cache.begin_call();
  }

  void release() {
    record = nullptr;
    program_cache.clear();
    program_stack.clear();
    work.clear();
    label_now.clear();
    label_next.clear();
    pushed_children.clear();
    partitions.clear();
    handled.clear();
    counters = Counters{};
  }
};

const automata::lexer::DfaState& lexer_state_of(const Constraint& record, std::uint32_t q) {
  const auto& states = record.tokenizer->dfa().states;
  if (q >= states.size()) internal_stop("dynamic mask: lexer state beyond the lexer DFA");
  return states[q];
}

bool ignore_in(const Constraint& record, const automata::lexer::GroupSet& set) {
  return record.ignore_terminal && set.contains(*record.ignore_terminal);
}

// What equal graphs agree on at their root, read without a walk.
std::uintptr_t root_shape(const DynamicGss& g) {
  platform::MultiplicativeHasher h;
  h.add_word(ds::gss::gss_depth(g));
  if (g->is_interface()) {
    const ds::gss::GssNode& lower = g->interface().lower;
    h.add_word(1);
    if (lower->is_segment()) h.add_word((std::uint64_t{ds::gss::segment_top_value(lower)} << 32) ^ lower->segment().run_len);
    else h.add_word((lower->general().children.size() << 1) | std::uint64_t{lower->general().end});
  } else {
    h.add_word((g->branch().children.size() << 2) | (std::uint64_t{g->branch().end.has_value()} << 1));
  }
  return static_cast<std::uintptr_t>(h.finish());
}

// The parser's form of a walk graph, for the parser's tests and advance.
LeveledGss parser_form(Context& c, const DynamicGss& g) { return gss_from_dynamic_form(g, c.conversion); }

const DynamicGss& seed_form_of(Context& c, const LeveledGss& shard) {
  const GraphKey key{identity(shard), 0};
  if (const auto* known = c.seed_forms.find(key)) return *known->second;
  const DynamicGss& form = c.held.push_back(gss_to_dynamic_form(shard, c.conversion));
  c.seed_forms.emplace(key, std::make_pair(shard, &form));
  return form;
}

// An advanced graph at its stable address: a known graph of equal content
// when one of the few of its shape is, else the graph itself.
const DynamicGss* stored_advance(Context& c, DynamicGss advanced) {
  constexpr std::uint32_t PER_SHAPE = 4;
  const std::uintptr_t shape = root_shape(advanced);
  std::uint32_t k = 0;
  for (; k < PER_SHAPE; ++k) {
    const auto* known = c.advanced_by_shape.find(GraphKey{shape, k});
    if (!known) break;
    if (ds::gss::gss_eq(**known, advanced)) return *known;
  }
  const DynamicGss* stored = &c.advanced.push_back(std::move(advanced));
  if (k < PER_SHAPE) c.advanced_by_shape.emplace(GraphKey{shape, k}, stored);
  return stored;
}

// The graph after the terminal (null when the parse dies there); it stays
// at its address until the call ends.
const DynamicGss* cached_child_advance(Context& c, const DynamicGss& g, std::uint32_t terminal) {
  const Constraint& record = *c.record;
  if (record.ignore_terminal && *record.ignore_terminal == terminal) return &g;
  GraphKey key{identity(g), terminal};
  if (const auto* known = c.child_cache.find(key)) return known->second;
  LeveledGss advanced = compiler::glr::advance_gss_checked(record.table, parser_form(c, g), terminal);
  const DynamicGss* result = nullptr;
  if (!ds::gss::gss_is_empty(advanced)) result = stored_advance(c, gss_to_dynamic_form(advanced, c.conversion));
  c.child_cache.emplace(key, std::make_pair(g, result));
  return result;
}

const std::vector<std::uint32_t>& lexer_future_classes(const Constraint& record) {
  SetOnceCell<std::vector<std::uint32_t>>& cell = *record.caches.future_classes;
  std::call_once(cell.once, [&] {
    std::vector<std::uint32_t> classes;
    if (record.tokenizer) {
      const auto& states = record.tokenizer->dfa().states;
      classes.reserve(states.size());
      platform::FlatHashMap<automata::lexer::GroupSet, std::uint32_t, automata::lexer::GroupSetHash> seen;
      for (const auto& st : states)
        classes.push_back(seen.try_emplace(st.possible_future, static_cast<std::uint32_t>(seen.size())).first->second);
    }
    cell.value = std::make_shared<const std::vector<std::uint32_t>>(std::move(classes));
  });
  return *cell.value;
}

// The loops of every lexer; the chains of one without epsilon states only
// (the walk steps state sets there).
const LexerChains& lexer_chains(const Constraint& record) {
  SetOnceCell<LexerChains>& cell = *record.caches.lexer_chains;
  std::call_once(cell.once, [&] {
    LexerChains out;
    if (record.tokenizer) {
      const auto& states = record.tokenizer->dfa().states;
      out.loops.assign(states.size(), ds::ByteSet256{});
      for (std::uint32_t q = 0; q < states.size(); ++q)
        for (const auto& t : states[q].transitions)
          if (t.target == q) ds::byte_set_insert(out.loops[q], t.byte);
    }
    if (record.tokenizer && !record.tokenizer->has_epsilon_states()) {
      const auto& states = record.tokenizer->dfa().states;
      const std::vector<std::uint32_t>& classes = lexer_future_classes(record);
      const std::size_t n = states.size();
      constexpr std::uint32_t NONE = UINT32_MAX;
      std::vector<std::uint32_t> next(n, NONE);
      out.bytes.assign(n, ds::ByteSet256{});
      // The target of the state's class that most bytes lead to (the lowest
      // on a tie) and those bytes.
      platform::FlatHashMap<std::uint32_t, std::uint32_t> counts;
      for (std::uint32_t s = 0; s < n; ++s) {
        counts.clear();
        std::uint32_t best = NONE, best_count = 0;
        for (const auto& t : states[s].transitions) {
          if (t.target >= n || classes[t.target] != classes[s]) continue;
          const std::uint32_t k = ++counts[t.target];
          if (k > best_count || (k == best_count && t.target < best)) {
            best = t.target;
            best_count = k;
          }
        }
        if (best == NONE) continue;
        next[s] = best;
        for (const auto& t : states[s].transitions)
          if (t.target == best) ds::byte_set_insert(out.bytes[s], t.byte);
      }
      out.steps.assign(n, CHAIN_UNSET);
      auto next_of = [&](std::uint32_t q) { return next[q]; };
      auto within = [&](std::uint32_t a, std::uint32_t b) { return bytes_within(out.bytes[a], out.bytes[b]); };
      std::vector<std::uint32_t> path;
      std::vector<std::uint8_t> on_path(n, 0);
      for (std::uint32_t start = 0; start < n; ++start) settle_chain_steps(start, out.steps, on_path, path, next_of, within);
    }
    cell.value = std::make_shared<const LexerChains>(std::move(out));
  });
  return *cell.value;
}

// The same viability test as a commit's for a lexeme left open in q. It
// reads only q's possible futures, so the answer is kept per class of equal
// future sets: inside a bounded string every position shares one.
bool boundary_allowed(Context& c, std::uint32_t q, const DynamicGss& g) {
  const auto& st = lexer_state_of(*c.record, q);
  if (ignore_in(*c.record, st.possible_future)) return true;
  const std::vector<std::uint32_t>& classes = *c.classes;
  if (q >= classes.size()) internal_stop("dynamic mask: lexer state beyond its future classes");
  GraphKey key{identity(g), classes[q]};
  if (const auto* known = c.boundary_cache.find(key)) return known->second;
  bool allowed = compiler::glr::may_advance_on_terminal_set(c.record->table, parser_form(c, g), st.possible_future);
  c.boundary_cache.emplace(key, std::make_pair(g, allowed));
  return allowed;
}

// Whether walking on below a lexeme open in r can still reach a terminal
// the parse takes.
bool relevant(Context& c, std::uint32_t r, const DynamicGss& g) {
  if (r == 0) return true;
  const auto& st = lexer_state_of(*c.record, r);
  if (ignore_in(*c.record, st.possible_future) || ignore_in(*c.record, st.finalizers)) return true;
  GraphKey key{identity(g), r};
  if (const auto* known = c.relevant_cache.find(key)) return known->second;
  const LeveledGss parser = parser_form(c, g);
  bool result = compiler::glr::may_advance_on_terminal_set(c.record->table, parser, st.possible_future) ||
                compiler::glr::may_advance_on_terminal_set(c.record->table, parser, st.finalizers);
  c.relevant_cache.emplace(key, std::make_pair(g, result));
  return result;
}

const ds::ByteSet256& loop_bytes_of(Context& c, std::uint32_t q) { return c.lexer.loops(q, *c.chains, c.budget); }

// The ids of the depth-first token positions [first, last).
void set_dfs_range(Context& c, std::uint32_t first, std::uint32_t last) {
  if (last > c.trie->tokens_dfs.size() || first > last) internal_stop("dynamic mask: trie token range beyond the token list");
  const std::uint32_t* id = c.dfs_ids->ids.data() + c.dfs_ids->offsets[first];
  const std::uint32_t* end = c.dfs_ids->ids.data() + c.dfs_ids->offsets[last];
  std::uint32_t* words = c.words.data();
  if (c.ids_fit) {
    for (; id != end; ++id) words[*id / 32] |= 1u << (*id % 32);
    return;
  }
  const std::uint64_t word_count = c.word_count;
  for (; id != end; ++id)
    if (*id / 32 < word_count) words[*id / 32] |= 1u << (*id % 32);
}

void note_largest_dfs_id(Context& c, const std::shared_ptr<const DfsTokenIds>& ids) {
  if (c.largest_of.lock() != ids) {
    c.largest_of = ids;
    c.largest_id = ids->ids.empty() ? 0 : *std::max_element(ids->ids.begin(), ids->ids.end());
  }
  c.ids_fit = !ids->ids.empty() && c.largest_id / 32 < c.word_count;
}

bool token_bit(const Context& c, std::uint32_t id) {
  return id / 32 < c.word_count && ((c.words[id / 32] >> (id % 32)) & 1u);
}

// Whether some id of the depth-first position (a node's string and its
// aliases) still has its bit clear: read from the position's own ids, which
// lie next to the walk, rather than from the alias map.
bool position_has_unset_token(const Context& c, std::uint32_t position) {
  if (position >= c.trie->tokens_dfs.size()) internal_stop("dynamic mask: trie token range beyond the token list");
  const std::uint32_t* id = c.dfs_ids->ids.data() + c.dfs_ids->offsets[position];
  const std::uint32_t* end = c.dfs_ids->ids.data() + c.dfs_ids->offsets[position + 1];
  for (; id != end; ++id)
    if (!token_bit(c, *id)) return true;
  return false;
}

bool subtree_fully_set(const Context& c, const ds::VocabPrefixTreeNode& n) {
  if (n.token_end > c.trie->tokens_dfs.size() || n.token_start > n.token_end)
    internal_stop("dynamic mask: trie token range beyond the token list");
  const std::uint32_t* id = c.dfs_ids->ids.data() + c.dfs_ids->offsets[n.token_start];
  const std::uint32_t* end = c.dfs_ids->ids.data() + c.dfs_ids->offsets[n.token_end];
  for (; id != end; ++id)
    if (!token_bit(c, *id)) return false;
  return true;
}

// Follows the seed's lexeme through one edge label. Returns false when the
// edge is to be skipped; `out` is the child's exclusion (null: none).
bool exclusion_step(Context& c, const Exclusion& excl, std::string_view label, std::shared_ptr<const Exclusion>& out) {
  const Constraint& record = *c.record;
  out.reset();
  bool excluded_seen = excl.no_token_end;
  absl::InlinedVector<std::uint32_t, 1> resume;
  for (std::uint32_t r : excl.resume) {
    automata::lexer::scan_all_matches_into(*record.tokenizer, label, r, c.exclusion_scan, c.exclusion_scratch);
    for (const auto& m : c.exclusion_scan.matches) {
      if (record.ignore_terminal && *record.ignore_terminal == m.id) continue;
      if (!compiler::glr::states_have_action_on_terminal(record.table, *excl.tops, m.id)) continue;
      if (std::binary_search(excl.excluded->begin(), excl.excluded->end(), m.id)) {
        excluded_seen = true;
        continue;
      }
      return true;  // an allowed terminal decides: the lexeme leaves exclusion
    }
    for (std::uint32_t s : c.exclusion_scan.end_states)
      if (std::find(resume.begin(), resume.end(), s) == resume.end()) resume.push_back(s);
  }
  if (resume.empty()) return !excluded_seen;
  auto next = std::make_shared<Exclusion>();
  next->resume = std::move(resume);
  next->no_token_end = excluded_seen;
  next->side_map = excl.side_map;
  next->excluded = excl.excluded;
  next->tops = excl.tops;
  out = std::move(next);
  return true;
}

void push_child(Context& c, const WorkItem& parent, std::uint32_t child, std::uint32_t lexer_state,
                const DynamicGss* graph, const std::shared_ptr<const Exclusion>& exclusion) {
  std::pair<std::uint32_t, std::uintptr_t> key{lexer_state, identity(*graph)};
  if (std::find(c.pushed_children.begin(), c.pushed_children.end(), key) != c.pushed_children.end()) return;
  c.pushed_children.push_back(key);
  c.work.push_back(
      WorkItem{child, lexer_state, graph, parent.skip_fully_set, exclusion, parent.group_partition, parent.group_mask});
}

void add_label_config(Context& c, LabelConfig config) {
  if (std::find(c.label_next.begin(), c.label_next.end(), config) != c.label_next.end()) return;
  c.budget.check(c.label_next.size(), 1);
  c.label_next.push_back(config);
}

// Scans the label once, byte by byte, with every lexeme open at each
// offset: those that went on from the offset before and those that begin
// there after a terminal ended. Lexemes that meet in one row over one
// graph go on as one, so a long label costs its length times the few
// distinct rows and graphs alive at an offset; scanning on from every
// offset where a terminal may end cost the square of its length.
void scan_edge(Context& c, const WorkItem& item, const ds::VocabPrefixTreeEdge& edge,
               const std::shared_ptr<const Exclusion>& child_exclusion) {
  const Constraint& record = *c.record;
  const auto& dfa_states = record.tokenizer->dfa().states;
  if (std::uint64_t{edge.label_offset} + edge.label_len > c.trie->label_bytes.size())
    internal_stop("dynamic mask: trie edge label beyond the label pool");
  const std::uint8_t* label = c.trie->label_bytes.data() + edge.label_offset;
  const std::uint64_t len = edge.label_len;
  c.pushed_children.clear();
  c.label_now.clear();
  c.label_next.clear();
  ++c.counters.lexer_execs;
  c.label_now.push_back(LabelConfig{c.lexer.closure_row(item.lexer_state, c.budget), item.graph});
  std::uint32_t fresh_row = 0;
  bool fresh_known = false;
  for (std::uint64_t i = 0; i < len && !c.label_now.empty(); ++i) {
    if (i % 1024 == 0) c.budget.deadline_check();
    for (const LabelConfig config : c.label_now) {
      const std::uint32_t row = c.lexer.step(config.row, label[i], c.budget);
      if (row == DEAD_ROW) continue;
      add_label_config(c, LabelConfig{row, config.graph});
      c.lexer.for_each_terminal(row, dfa_states, [&](std::uint64_t t) {
        const DynamicGss* advanced = cached_child_advance(c, *config.graph, static_cast<std::uint32_t>(t));
        if (!advanced) return;
        if (i + 1 == len) {
          push_child(c, item, edge.child, 0, advanced, child_exclusion);
          return;
        }
        if (!fresh_known) {
          fresh_row = c.lexer.closure_row(0, c.budget);
          fresh_known = true;
        }
        ++c.counters.lexer_execs;
        add_label_config(c, LabelConfig{fresh_row, advanced});
      });
    }
    std::swap(c.label_now, c.label_next);
    c.label_next.clear();
  }
  c.budget.deadline_check();
  for (const LabelConfig config : c.label_now) {
    c.live.clear();
    for (std::uint32_t s : c.lexer.states(config.row))
      if (!dfa_states[s].possible_future.is_empty()) c.live.push_back(s);
    for (std::uint32_t r : c.live)
      if (relevant(c, r, *config.graph)) push_child(c, item, edge.child, r, config.graph, child_exclusion);
  }
}

bool groups_meet(const WorkItem& item, std::uint32_t node) {
  const auto& sets = item.group_partition->node_groups;
  if (node >= sets.size()) return false;
  return (sets[node][0] & item.group_mask[0]) || (sets[node][1] & item.group_mask[1]);
}

bool token_in_groups(const WorkItem& item, std::uint32_t representative) {
  const auto& groups = item.group_partition->token_group;
  if (representative >= groups.size() || groups[representative] == NO_CONTINUATION_GROUP) return false;
  const std::uint16_t g = groups[representative];
  return (item.group_mask[g / 64] >> (g % 64)) & 1;
}

// Every string below the item's node stays on its lexer state's chain: each
// ends open in a state of the state's future class, so each token there is
// allowed exactly when a lexeme open in the state is (the loop bytes are
// the chain of one state).
// What the walk asks of an item's lexer state on every edge, each looked up
// once per item and only when first needed (as the walk asked them before):
// its loops, its chain, and whether a lexeme left open in it is allowed.
class ItemLexeme {
 public:
  ItemLexeme(Context& c, const WorkItem& item) : c_(c), item_(item) {
    if (item.lexer_state != 0 && !item.exclusion) loops_ = &loop_bytes_of(c, item.lexer_state);
  }
  // Only items with an open lexeme and no exclusion have one here.
  bool open() const { return loops_ != nullptr; }
  const ds::ByteSet256& loops() const { return *loops_; }
  std::pair<const ds::ByteSet256*, std::uint32_t> chain() {
    if (!chain_known_) {
      const auto [bytes, steps] = c_.lexer.chain(item_.lexer_state, *c_.chains, *c_.classes, c_.budget);
      chain_ = bytes;
      steps_ = steps;
      chain_known_ = true;
    }
    return {chain_, steps_};
  }
  bool allowed() {
    if (boundary_ < 0) boundary_ = boundary_allowed(c_, item_.lexer_state, *item_.graph) ? 1 : 0;
    return boundary_ == 1;
  }

 private:
  Context& c_;
  const WorkItem& item_;
  const ds::ByteSet256* loops_ = nullptr;
  const ds::ByteSet256* chain_ = nullptr;
  std::uint32_t steps_ = 0;
  bool chain_known_ = false;
  std::int8_t boundary_ = -1;  // -1: not asked yet
};

bool within_chain(const Context& c, const WorkItem& item, ItemLexeme& lexeme) {
  if (c.chains == nullptr || item.node >= c.trie->subtree_depth.size()) return false;
  const auto [bytes, steps] = lexeme.chain();
  return bytes != nullptr && c.trie->subtree_depth[item.node] <= steps &&
         bytes_within(c.trie->nodes[item.node].subtree_bytes, *bytes);
}

// The same question for an edge's child, asked before the edge's label is
// scanned: the label's bytes are the first steps of the chain (or loop).
bool edge_within_chain(const Context& c, ItemLexeme& lexeme, const ds::VocabPrefixTreeEdge& edge) {
  const DynamicMaskVocab& trie = *c.trie;
  if (edge.child >= trie.nodes.size() || edge.child >= trie.subtree_depth.size()) return false;
  // The child's node is read last: on most edges the label already decides,
  // and the node is a cache miss of its own.
  const ds::ByteSet256& below = trie.nodes[edge.child].subtree_bytes;
  const std::uint8_t* label = trie.label_bytes.data() + edge.label_offset;
  auto label_within = [&](const ds::ByteSet256& set) {
    for (std::uint32_t i = 0; i < edge.label_len; ++i)
      if (!ds::byte_set_contains(set, label[i])) return false;
    return true;
  };
  const ds::ByteSet256& loops = lexeme.loops();
  if (label_within(loops) && bytes_within(below, loops)) return true;
  const auto [chain, steps] = lexeme.chain();
  if (chain == nullptr || edge.label_len > steps) return false;
  const std::uint64_t needed = std::uint64_t{edge.label_len} + trie.subtree_depth[edge.child];
  return needed <= steps && label_within(*chain) && bytes_within(below, *chain);
}

// The node's edges whose first byte the lexer state can step on, in byte
// order: an edge whose label dies at its first byte yields nothing, and in
// a literal's middle a state steps on one byte of the node's 256. Labels
// are never empty and a node's edges begin with distinct bytes, so each
// transition finds its edge by a binary search when that is the cheaper way.
template <typename F>
void for_each_live_edge(Context& c, std::uint32_t lexer_state, const ds::VocabPrefixTreeNode& n, F&& f) {
  const DynamicMaskVocab& trie = *c.trie;
  const auto* edges = trie.edges.data() + n.first_edge;
  const auto* edges_end = edges + n.edge_count;
  const std::uint8_t* labels = trie.label_bytes.data();
  auto first_byte = [&](const ds::VocabPrefixTreeEdge& e) -> int {
    if (e.label_len == 0 || e.label_offset >= trie.label_bytes.size()) return -1;
    return labels[e.label_offset];
  };
  const auto& dfa_states = c.record->tokenizer->dfa().states;
  const auto* transitions = c.lexer.single_state_transitions(lexer_state, dfa_states);
  if (transitions == nullptr || 4 * transitions->size() >= n.edge_count) {
    for (const auto* e = edges; e != edges_end; ++e)
      if (transitions == nullptr || c.lexer.first_byte_live(lexer_state, first_byte(*e))) f(*e);
    return;
  }
  // A label without a byte would sort first; it is scanned like any other.
  if (edges != edges_end && first_byte(*edges) < 0) f(*edges);
  for (const automata::lexer::DfaTransition& t : *transitions) {
    const auto* e = std::lower_bound(edges, edges_end, static_cast<int>(t.byte),
                                     [&](const ds::VocabPrefixTreeEdge& x, int b) { return first_byte(x) < b; });
    if (e != edges_end && first_byte(*e) == t.byte) f(*e);
  }
}

void walk(Context& c) {
  const DynamicMaskVocab& trie = *c.trie;
  while (!c.work.empty()) {
    WorkItem item = std::move(c.work.back());
    c.work.pop_back();
    c.budget.deadline_check();
    ++c.counters.work_items;
    if (item.node >= trie.nodes.size()) internal_stop("dynamic mask: trie node beyond the trie");
    const ds::VocabPrefixTreeNode& n = trie.nodes[item.node];
    if (item.skip_fully_set && subtree_fully_set(c, n)) continue;
    if (item.group_partition && !groups_meet(item, item.node)) continue;

    ItemLexeme lexeme(c, item);
    if (lexeme.open() && (bytes_within(n.subtree_bytes, lexeme.loops()) || within_chain(c, item, lexeme)) &&
        lexeme.allowed()) {
      set_dfs_range(c, n.token_start, n.token_end);
      ++c.counters.subtree_marks;
      c.counters.subtree_tokens += n.token_end - n.token_start;
      continue;
    }

    if (n.has_token && (!item.skip_fully_set || position_has_unset_token(c, n.token_start)) &&
        (!item.group_partition || token_in_groups(item, n.token)) &&
        !(item.exclusion && item.exclusion->no_token_end)) {
      // A node's own string is the first of its range.
      if (item.lexer_state == 0 ||
          (lexeme.open() ? lexeme.allowed() : boundary_allowed(c, item.lexer_state, *item.graph)))
        set_dfs_range(c, n.token_start, n.token_start + 1);
    }

    if (std::uint64_t{n.first_edge} + n.edge_count > trie.edges.size())
      internal_stop("dynamic mask: trie edges beyond the edge list");
    for_each_live_edge(c, item.lexer_state, n, [&](const ds::VocabPrefixTreeEdge& edge) {
      c.budget.deadline_check();
      if (item.group_partition && !groups_meet(item, edge.child)) return;
      if (std::uint64_t{edge.label_offset} + edge.label_len > trie.label_bytes.size())
        internal_stop("dynamic mask: trie edge label beyond the label pool");
      if (lexeme.open() && edge_within_chain(c, lexeme, edge) && lexeme.allowed()) {
        const ds::VocabPrefixTreeNode& child = trie.nodes[edge.child];
        set_dfs_range(c, child.token_start, child.token_end);
        ++c.counters.subtree_marks;
        c.counters.subtree_tokens += child.token_end - child.token_start;
        return;
      }
      ++c.counters.trie_edges;
      std::shared_ptr<const Exclusion> child_exclusion;
      if (item.exclusion) {
        std::string_view label(reinterpret_cast<const char*>(trie.label_bytes.data()) + edge.label_offset,
                               edge.label_len);
        if (!exclusion_step(c, *item.exclusion, label, child_exclusion)) return;
      }
      scan_edge(c, item, edge, child_exclusion);
    });
  }
}

// The buffers the whole-mask cache key is built in, kept by the thread so
// that a fill (a cache hit above all) allocates nothing once they have grown.
struct KeyScratch {
  struct Stack {
    std::uint32_t offset = 0, length = 0;  // in `values`
    TerminalsDisallowed side_map;
  };
  DynamicMaskKey key;
  ds::gss::PathBuffer path;
  std::vector<std::uint32_t> values;  // the stacks of one tokenizer state, bottom first, end to end
  std::vector<Stack> stacks;
  bool in_use = false;

  void release() {
    key.clear();
    stacks.clear();
  }
};

// The key of the parse into `s.key`; false when the parse is too deep or
// has too many stacks to be keyed.
bool mask_key(const ParserStacks& stacks, KeyScratch& s) {
  s.key.clear();
  std::uint64_t budget = KEY_MAX_STACKS;
  for (const auto& [tokenizer_state, g] : stacks) {
    if (ds::gss::gss_depth(g) > KEY_MAX_DEPTH) return false;
    s.values.clear();
    s.stacks.clear();
    s.path.clear();
    std::uint64_t listed = 0;
    auto emit = [&s, &listed, budget](const ds::gss::PathBuffer& path, const TerminalsDisallowed& side_map) {
      if (listed >= budget) return false;
      ++listed;
      s.stacks.push_back(KeyScratch::Stack{static_cast<std::uint32_t>(s.values.size()),
                                           static_cast<std::uint32_t>(path.size()), side_map});
      s.values.insert(s.values.end(), path.rbegin(), path.rend());
      return true;
    };
    if (!ds::gss::detail::root_paths_walk<TerminalsDisallowed>(g, s.path, emit)) return false;
    const std::vector<std::uint32_t>& values = s.values;
    auto span_of = [&values](const KeyScratch::Stack& x) {
      return std::span<const std::uint32_t>(values.data() + x.offset, x.length);
    };
    std::sort(s.stacks.begin(), s.stacks.end(), [&span_of](const KeyScratch::Stack& a, const KeyScratch::Stack& b) {
      const auto x = span_of(a), y = span_of(b);
      if (!std::equal(x.begin(), x.end(), y.begin(), y.end()))
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
      if (ds::gss::side_map_eq(a.side_map, b.side_map)) return false;
      return ds::gss::side_map_text(a.side_map) < ds::gss::side_map_text(b.side_map);
    });
    s.key.words.push_back(tokenizer_state);
    s.key.words.push_back(static_cast<std::uint32_t>(s.stacks.size()));
    for (const KeyScratch::Stack& stack : s.stacks) {
      const auto v = span_of(stack);
      s.key.words.push_back(stack.length);
      s.key.words.insert(s.key.words.end(), v.begin(), v.end());
      s.key.side_maps.push_back(stack.side_map);
    }
    budget -= s.stacks.size();
  }
  return true;
}

// The distinct side maps of a graph, equal contents once, first seen first
// (a depth-first walk, with an explicit stack: Branch levels can be as
// deep as the parse).
void collect_distinct_side_maps(const LeveledGss& g, std::vector<std::uintptr_t>& visited,
                                std::vector<TerminalsDisallowed>& out) {
  auto add = [&](const TerminalsDisallowed& m) {
    for (const auto& known : out)
      if (ds::gss::side_map_eq(known, m)) return;
    out.push_back(m);
  };
  std::vector<const LeveledGss*> stack{&g};
  while (!stack.empty()) {
    const LeveledGss& r = *stack.back();
    stack.pop_back();
    if (std::find(visited.begin(), visited.end(), identity(r)) != visited.end()) continue;
    visited.push_back(identity(r));
    if (r->is_interface()) {
      add(r->interface().annotation);
      continue;
    }
    const auto& branch = r->branch();
    if (branch.end) add(*branch.end);
    const std::size_t first_child = stack.size();
    branch.children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGss& rest) {
      stack.push_back(&rest);
      return true;
    });
    // Popped last-in first: reversed so that rests are visited in order.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first_child), stack.end());
  }
}

std::uint64_t side_map_list_total(const TerminalsDisallowed& m) {
  std::uint64_t total = 0;
  m.entries().for_each([&](std::uint32_t, const ds::gss::TerminalSet& set) { total += set.size(); });
  return total;
}

void print_seed_line(Context& c, const RuntimeState& state, std::uint32_t s, const LeveledGss& shard,
                     const DynamicGss& form, const TerminalsDisallowed& side_map) {
  ds::gss::CountMemo roots, nodes;
  const auto& st = lexer_state_of(*c.record, s);
  const ds::ByteSet256& loops = loop_bytes_of(c, s);
  std::uint64_t loop_count = 0;
  for (auto w : loops) loop_count += static_cast<std::uint64_t>(__builtin_popcountll(w));
  ProfileFields f;
  f.count("generation", state.commit_counter)
      .count("tokenizer_state", s)
      .flag("initial", s == 0)
      .count("stack_paths", ds::gss::gss_is_empty(shard) ? 0 : count_root_paths(shard, roots, nodes))
      .count("exclusions", side_map_list_total(side_map))
      .count("transitions", st.transitions.size())
      .count("matched", st.finalizers.popcount())
      .count("futures", st.possible_future.popcount())
      .count("loop_bytes", loop_count)
      .flag("boundary_allowed", boundary_allowed(c, s, form));
  platform::profile_line("dynamic_seed", f.text());
}

// Whether a top-level program admits the token for the parse `g`: it
// accepts, one of its end states can still produce a terminal the parse
// takes, or the parse advances over a branch terminal and the branch's
// program admits for the advanced parse. Depth-first without recursion
// (branches nest as deep as a token has terminals), memoised per call.
bool evaluate_token_program(Context& c, const DynamicTokenProgramPartition& partition, std::uint32_t program,
                            const DynamicGss& g) {
  auto& stack = c.program_stack;
  const std::size_t floor = stack.size();
  auto program_of = [&](std::uint32_t p) -> const DynamicTokenProgram& {
    if (p >= partition.programs.size()) internal_stop("dynamic mask: token program beyond the partition");
    return partition.programs[p];
  };
  // Settles a program that needs no branch; none when branches must be tried.
  auto settle = [&](std::uint32_t p, const DynamicGss& graph) -> std::optional<bool> {
    const DynamicTokenProgram& prog = program_of(p);
    if (prog.accept) return true;
    if (const bool* known = c.program_cache.find(identity(graph), p)) return *known;
    for (std::uint32_t e : prog.end_states)
      if (boundary_allowed(c, e, graph)) {
        c.program_cache.emplace(identity(graph), p, true);
        return true;
      }
    if (prog.branches.empty()) {
      c.program_cache.emplace(identity(graph), p, false);
      return false;
    }
    return std::nullopt;
  };
  if (auto known = settle(program, g)) return *known;
  stack.push_back(Context::ProgramFrame{program, &g, 0});
  bool result = false;
  // A program's branches can fan out far on an ambiguous parse; the clock
  // is read every few steps so a bounded call still ends near its deadline.
  std::uint32_t steps = 0;
  while (stack.size() > floor) {
    if ((++steps & 31) == 0) c.budget.deadline_check();
    auto& frame = stack.back();
    const DynamicTokenProgram& prog = program_of(frame.program);
    if (result || frame.next_branch == prog.branches.size()) {
      // `result` carries a child's success up; exhausting the branches fails.
      c.program_cache.emplace(identity(*frame.graph), frame.program, result);
      stack.pop_back();
      continue;
    }
    const auto [terminal, next] = prog.branches[frame.next_branch++];
    const DynamicGss* advanced = cached_child_advance(c, *frame.graph, terminal);
    if (!advanced) continue;
    if (auto known = settle(next, *advanced)) {
      result = *known;
      continue;
    }
    stack.push_back(Context::ProgramFrame{next, advanced, 0});
  }
  return result;
}

// A program of a source partition's own list: its branches continue in the
// top-level programs.
bool evaluate_source_program(Context& c, const DynamicTokenProgramPartition& partition,
                             const DynamicTokenProgram& prog, const DynamicGss& g) {
  if (prog.accept) return true;
  for (std::uint32_t e : prog.end_states)
    if (boundary_allowed(c, e, g)) return true;
  for (const auto& [terminal, next] : prog.branches) {
    const DynamicGss* advanced = cached_child_advance(c, g, terminal);
    if (advanced && evaluate_token_program(c, partition, next, *advanced)) return true;
  }
  return false;
}

void set_program_tokens(std::span<std::uint32_t> mask, std::span<const TokenWord> program) {
  if (program.empty()) return;
  std::uint32_t* words = mask.data();
  const std::uint64_t word_count = mask.size();
  // Indices ascend, so one test of the last clears the whole program: the
  // loop then runs without a test per word.
  if (program.back().index < word_count) {
    for (const TokenWord& w : program) words[w.index] |= w.bits;
    return;
  }
  for (const TokenWord& w : program)
    if (w.index < word_count) words[w.index] |= w.bits;
}

// The tokens of every program whose flag is set (flags by program; one
// beyond the list is clear). A token is in one program at most, so when the
// admitted programs hold more words than the union and twice the others'
// words, the union less the others' tokens is set instead (the others'
// words are gathered in the scratch words, then cleared from them again):
// a string context admits most of the vocabulary through a few thousand
// programs.
void gather_admitted_program_tokens(Context& c, std::span<std::uint32_t> mask, const ProgramTokenWords& grouped,
                                    std::span<const std::uint8_t> flags) {
  std::uint64_t admitted_words = 0, other_words = 0;
  for (std::size_t p = 0; p < grouped.programs(); ++p) {
    const std::uint64_t size = grouped.offsets[p + 1] - grouped.offsets[p];
    (p < flags.size() && flags[p] ? admitted_words : other_words) += size;
  }
  if (admitted_words <= 2 * other_words + grouped.all.size()) {
    for (std::size_t p = 0; p < grouped.programs() && p < flags.size(); ++p)
      if (flags[p]) set_program_tokens(mask, grouped.of(p));
    return;
  }
  std::vector<std::uint32_t>& others = c.scratch_words;
  if (others.size() < mask.size()) others.resize(mask.size());
  const std::uint64_t word_count = mask.size();
  auto for_each_other_word = [&](auto&& f) {
    for (std::size_t p = 0; p < grouped.programs(); ++p) {
      if (p < flags.size() && flags[p]) continue;
      for (const TokenWord& w : grouped.of(p))
        if (w.index < word_count) f(w);
    }
  };
  for_each_other_word([&](const TokenWord& w) { others[w.index] |= w.bits; });
  std::uint32_t* words = mask.data();
  for (const TokenWord& w : grouped.all)
    if (w.index < word_count) words[w.index] |= w.bits & ~others[w.index];
  for_each_other_word([&](const TokenWord& w) { others[w.index] = 0; });
}

// The same, from the thread's cache of recent admitted sets when it holds
// this one.
void set_admitted_program_tokens(Context& c, const ProgramTokenWords& grouped, std::span<const std::uint8_t> flags) {
  if (!dynamic_mask_route_switches().admitted_words_cache) {
    gather_admitted_program_tokens(c, c.words, grouped, flags);
    return;
  }
  AdmittedWordsCache::Entry* entry = c.admitted_words.find_or_note(grouped, flags);
  if (entry == nullptr) {
    gather_admitted_program_tokens(c, c.words, grouped, flags);
    return;
  }
  if (!entry->kept || entry->words.size() != c.word_count) {
    entry->words.assign(c.word_count, 0u);
    gather_admitted_program_tokens(c, entry->words, grouped, flags);
    entry->kept = true;
  }
  std::uint32_t* words = c.words.data();
  for (std::size_t w = 0; w < entry->words.size(); ++w) words[w] |= entry->words[w];
}

// Whether some token of the program still has its bit clear.
bool program_has_clear_token(const Context& c, std::span<const TokenWord> program) {
  const std::uint32_t* words = c.words.data();
  const std::uint64_t word_count = c.word_count;
  for (const TokenWord& w : program)
    if (w.index < word_count && (words[w.index] & w.bits) != w.bits) return true;
  return false;
}

// The admitted flag of every root program for the shard (one byte each, in
// `root_programs` order): from the record's program-result cache when the
// shard was evaluated before by any state, else evaluated and stored.
void root_program_flags(Context& c, const DynamicTokenProgramPartition& partition, const LeveledGss& shard,
                        const DynamicGss& form) {
  static constexpr std::uint32_t initial_source[] = {0};
  std::vector<std::uint8_t>& flags = c.root_flags;
  flags.assign(partition.root_programs.size(), 0);
  ProgramResultCache& cache = *c.record->caches.program_result_cache;
  const bool cached = dynamic_mask_route_switches().program_result_cache;
  if (cached && lookup_program_result(cache, initial_source, shard, flags)) {
    ++c.counters.program_result_hits;
    dynamic_mask_route_tally().program_result_hits.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (std::size_t i = 0; i < partition.root_programs.size(); ++i) {
    c.budget.deadline_check();
    ++c.counters.programs_evaluated;
    flags[i] = evaluate_token_program(c, partition, partition.root_programs[i], form) ? 1 : 0;
  }
  if (cached) store_program_result(cache, initial_source, shard, flags);
}

// Under an exclusion entry a token's first lexeme begins in the seed's
// tokenizer state, so it must not end as an excluded terminal: a program
// whose every first terminal that the parse could take is excluded is
// dropped; ignored and unusable terminals decide nothing.
bool excluded_by_entry(const Context& c, const DynamicTokenProgram& program, const Exclusion& exclusion) {
  const Constraint& record = *c.record;
  bool decided = false;
  std::optional<std::uint32_t> previous;
  for (const auto& [terminal, next] : program.branches) {
    if (previous == terminal) continue;
    previous = terminal;
    if (record.ignore_terminal && *record.ignore_terminal == terminal) continue;
    if (!compiler::glr::states_have_action_on_terminal(record.table, *exclusion.tops, terminal)) continue;
    if (!std::binary_search(exclusion.excluded->begin(), exclusion.excluded->end(), terminal)) return false;
    decided = true;
  }
  return decided;
}

// Tokenizer state 0: every whole-token program, then the tokens of the
// admitted ones.
void root_program_route(Context& c, const DynamicTokenProgramPartition& partition, const PartitionTokenIndex& index,
                        const LeveledGss& shard, const DynamicGss& form, const Exclusion* exclusion) {
  root_program_flags(c, partition, shard, form);
  if (exclusion) dynamic_mask_route_tally().root_programs_under_exclusion.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::uint8_t>& admitted = c.program_flags;
  admitted.assign(index.top.programs(), 0);
  for (std::size_t i = 0; i < partition.root_programs.size(); ++i) {
    if (c.root_flags[i] == 0) continue;
    const std::uint16_t p = partition.root_programs[i];
    if (p >= partition.programs.size()) internal_stop("dynamic mask: token program beyond the partition");
    if (exclusion && excluded_by_entry(c, partition.programs[p], *exclusion)) continue;
    ++c.counters.programs_admitted;
    if (p < admitted.size()) admitted[p] = 1;
  }
  set_admitted_program_tokens(c, index.top, admitted);
}

std::optional<std::size_t> find_source(const DynamicTokenProgramPartition& partition, std::uint32_t state) {
  for (std::size_t i = 0; i < partition.sources.size(); ++i) {
    const auto& states = partition.sources[i].source_states;
    if (states.size() == 1 && states[0] == state) return i;
  }
  return std::nullopt;
}

bool handled_by_multi_source(const Context& c, std::uint32_t s, const LeveledGss& shard) {
  return shard->is_interface() &&
         std::find(c.handled.begin(), c.handled.end(), std::make_pair(s, identity(shard))) != c.handled.end();
}

// The first partition over several lexer states that begins with s, when
// every other of its states holds this very shard (one side map over one
// node) with no exclusion entry: one evaluation from the union of the
// states then answers all of them.
std::optional<std::size_t> find_multi_source(const DynamicTokenProgramPartition& partition, const ParserStacks& stacks,
                                             std::uint32_t s, const LeveledGss& shard) {
  if (!shard->is_interface() || !dynamic_mask_route_switches().multi_state_sources) return std::nullopt;
  for (std::size_t i = 0; i < partition.sources.size(); ++i) {
    const auto& states = partition.sources[i].source_states;
    if (states.size() < 2 || states[0] != s) continue;
    for (std::size_t k = 1; k < states.size(); ++k) {
      auto it = stacks.find(states[k]);
      if (it == stacks.end() || identity(it->second) != identity(shard) ||
          shard->interface().annotation.find(states[k]) != nullptr)
        return std::nullopt;
    }
    return i;
  }
  return std::nullopt;
}

// Admitted flags of a source partition's programs (one byte per program)
// for the programs of the tokens whose bits are still 0: what an earlier
// route of the call admitted is not asked again. A few of them are
// evaluated directly; from three quarters of the root programs on, all root
// programs are evaluated once and shared through the record's
// program-result cache.
void source_program_flags(Context& c, const DynamicTokenProgramPartition& partition,
                          const DynamicSourceTokenProgramPartition& part, const ProgramTokenWords& grouped,
                          const LeveledGss& shard, const DynamicGss& form) {
  std::vector<std::uint8_t>& flags = c.source_flags;
  flags.assign(part.programs.size(), 0);
  auto evaluate = [&](std::size_t p) {
    c.budget.deadline_check();
    ++c.counters.programs_evaluated;
    if (p >= part.programs.size()) internal_stop("dynamic mask: token program beyond the partition");
    flags[p] = evaluate_source_program(c, partition, part.programs[p], form) ? 1 : 0;
  };
  auto has_tokens = [&](std::size_t p) { return p < grouped.programs() && grouped.offsets[p] != grouped.offsets[p + 1]; };
  std::vector<std::uint8_t>& requests = c.source_requests;
  requests.assign(part.programs.size(), 0);
  std::size_t request_count = 0;
  // A partition over several lexer states asks for all its root programs.
  const bool all_roots = part.source_states.size() > 1;
  if (all_roots)
    for (std::uint16_t p : part.root_programs)
      if (p < requests.size() && requests[p] == 0) {
        requests[p] = 1;
        ++request_count;
      }
  for (std::size_t p = 0; p < part.programs.size() && !all_roots; ++p) {
    if (!has_tokens(p) || !program_has_clear_token(c, grouped.of(p))) continue;
    requests[p] = 1;
    ++request_count;
  }
  if (request_count == 0) return;
  if (4 * request_count < 3 * part.root_programs.size()) {
    for (std::size_t p = 0; p < part.programs.size(); ++p)
      if (requests[p]) evaluate(p);
    return;
  }
  ProgramResultCache& cache = *c.record->caches.program_result_cache;
  const bool cached = dynamic_mask_route_switches().program_result_cache;
  if (cached && lookup_program_result(cache, part.source_states, shard, flags)) {
    ++c.counters.program_result_hits;
    dynamic_mask_route_tally().program_result_hits.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (std::uint16_t p : part.root_programs) evaluate(p);
  // Tokens' programs are root programs; any other is evaluated too, since a
  // later call with other bits set may ask for it from the stored flags.
  for (std::size_t p = 0; p < part.programs.size(); ++p)
    if (has_tokens(p) && !std::binary_search(part.root_programs.begin(), part.root_programs.end(), p)) evaluate(p);
  if (cached) store_program_result(cache, part.source_states, shard, flags);
}

// A tokenizer state with a source partition: each program that some token
// resolves to (its own, or its base's), evaluated once.
void source_route(Context& c, const DynamicTokenProgramPartition& partition, const PartitionTokenIndex& index,
                  std::size_t source, const LeveledGss& shard, const DynamicGss& form) {
  const SourceProgramTokens& tokens = index.sources[source];
  auto admit = [&](const DynamicSourceTokenProgramPartition& part, const ProgramTokenWords& grouped) {
    source_program_flags(c, partition, part, grouped, shard, form);
    for (std::size_t p = 0; p < c.source_flags.size() && p < grouped.programs(); ++p)
      if (c.source_flags[p] != 0 && grouped.offsets[p] != grouped.offsets[p + 1]) ++c.counters.programs_admitted;
    set_admitted_program_tokens(c, grouped, c.source_flags);
  };
  admit(partition.sources[source], tokens.own);
  if (tokens.base_index) admit(partition.sources[*tokens.base_index], tokens.base);
}

// A continuation partition of the tokenizer state: the groups whose end
// states or last-byte terminals the parse takes are allowed whole; the
// others are walked. False when nothing was admitted (the seed is walked).
bool continuation_route(Context& c, const RuntimeState& state, std::uint32_t s, const DynamicGss& shard,
                        bool profiling) {
  std::shared_ptr<const ContinuationPartition> partition = lookup_continuation_partition(state.constraint->caches, s);
  if (!partition) return false;
  std::vector<bool> admitted(partition->groups.size(), false);
  std::uint64_t admitted_tokens = 0;
  for (std::size_t g = 0; g < partition->groups.size(); ++g) {
    c.budget.deadline_check();
    const ContinuationGroup& group = partition->groups[g];
    bool ok = false;
    for (std::uint32_t e : group.end_states)
      if ((ok = boundary_allowed(c, e, shard))) break;
    for (std::size_t i = 0; !ok && i < group.accepted.size(); ++i) {
      const DynamicGss* advanced = cached_child_advance(c, shard, group.accepted[i]);
      ok = advanced && boundary_allowed(c, 0, *advanced);
    }
    if (ok) {
      admitted[g] = true;
      admitted_tokens += group.token_count;
    }
  }
  if (admitted_tokens == 0) return false;
  std::uint64_t rest = 0;
  std::array<std::uint64_t, 2> mask{};
  for (std::size_t g = 0; g < partition->groups.size(); ++g) {
    if (!admitted[g]) {
      ++rest;
      if (g < 128) mask[g / 64] |= std::uint64_t{1} << (g % 64);
      continue;
    }
    const auto& words = partition->groups[g].token_words;
    for (std::size_t w = 0; w < std::min<std::size_t>(words.size(), c.word_count); ++w) c.words[w] |= words[w];
    ++c.counters.continuation_admitted;
  }
  if (profiling)
    platform::profile_line("dynamic_continuation_use",
                           "source=" + std::to_string(s) + " admitted_tokens=" + std::to_string(admitted_tokens));
  if (rest > 0) {
    WorkItem item{0, s, &shard, false, nullptr};
    if (!partition->node_groups.empty()) {
      item.group_partition = partition.get();
      item.group_mask = mask;
      c.partitions.push_back(partition);
    } else {
      item.skip_fully_set = true;
    }
    c.work.push_back(std::move(item));
    c.counters.continuation_traversed += rest;
  }
  return true;
}

void seed(Context& c, const RuntimeState& state, bool profiling) {
  const RuntimeCaches& caches = state.constraint->caches;
  const PartitionTokenIndex* program_index = caches.token_program_index.get();
  const DynamicTokenProgramPartition* partition =
      program_index != nullptr ? caches.initial_token_program_partition->value.get() : nullptr;
  bool routed = false;
  std::vector<std::uintptr_t> visited;
  std::vector<TerminalsDisallowed> maps;
  for (const auto& [s, g] : state.stacks) {
    c.budget.deadline_check();
    visited.clear();
    maps.clear();
    collect_distinct_side_maps(g, visited, maps);
    for (const TerminalsDisallowed& m : maps) {
      c.budget.deadline_check();
      LeveledGss shard = maps.size() == 1 ? g : ds::gss::gss_for_side_map_replaced(g, m, m);
      std::shared_ptr<const Exclusion> exclusion;
      if (const ds::gss::TerminalSet* set = m.find(s)) {
        auto e = std::make_shared<Exclusion>();
        e->resume.push_back(s);
        e->side_map = m;
        e->excluded = e->side_map.find(s);
        ds::gss::TopValues tops = ds::gss::gss_top_values(shard);
        e->tops = std::make_shared<const std::vector<std::uint32_t>>(tops.begin(), tops.end());
        (void)set;
        exclusion = std::move(e);
      }
      if (handled_by_multi_source(c, s, shard)) continue;
      // The walk keeps the stacks alone: the side map has said its part in
      // the exclusion entry.
      const DynamicGss& form = seed_form_of(c, shard);
      if (profiling) print_seed_line(c, state, s, shard, form, m);
      if (ds::gss::gss_is_empty(shard)) continue;
      // Root programs answer state 0, under an exclusion entry too; source
      // programs and continuation groups only seeds without one.
      if (partition != nullptr && s == 0 && (!exclusion || dynamic_mask_route_switches().root_programs_under_exclusion)) {
        root_program_route(c, *partition, *program_index, shard, form, exclusion.get());
        routed = true;
        continue;
      }
      if (partition != nullptr && !exclusion) {
        if (std::optional<std::size_t> q = find_multi_source(*partition, state.stacks, s, shard)) {
          source_route(c, *partition, *program_index, *q, shard, form);
          const auto& states = partition->sources[*q].source_states;
          for (std::size_t k = 1; k < states.size(); ++k) c.handled.emplace_back(states[k], identity(shard));
          dynamic_mask_route_tally().multi_state_sources.fetch_add(1, std::memory_order_relaxed);
          routed = true;
          continue;
        }
        if (std::optional<std::size_t> q = find_source(*partition, s)) {
          source_route(c, *partition, *program_index, *q, shard, form);
          routed = true;
          continue;
        }
      }
      if (!exclusion && continuation_route(c, state, s, form, profiling)) {
        routed = true;
        continue;
      }
      c.work.push_back(WorkItem{0, s, &form, false, std::move(exclusion)});
    }
  }
  // What the programs and groups allowed need not be walked again.
  if (routed)
    for (WorkItem& item : c.work) item.skip_fully_set = true;
}

thread_local Context t_context;

thread_local KeyScratch t_key_scratch;

// The thread's own item, or a fresh one when a call on this thread already
// holds it.
template <typename T>
struct ThreadLease {
  T* item;
  std::unique_ptr<T> own;
  explicit ThreadLease(T& local) {
    if (local.in_use) {
      own = std::make_unique<T>();
      item = own.get();
    } else {
      item = &local;
    }
    item->in_use = true;
  }
  ~ThreadLease() {
    item->release();
    item->in_use = false;
  }
};

}  // namespace

DynamicMaskRouteSwitches& dynamic_mask_route_switches() {
  // The whole-mask cache can also be turned off for a process, so that the
  // benchmarks can time every mask as a computed one.
  static DynamicMaskRouteSwitches switches = [] {
    DynamicMaskRouteSwitches s;
    s.whole_mask_cache = !platform::presence_flag_setting("QUARVEL_DISABLE_DYNAMIC_WHOLE_MASK_CACHE");
    return s;
  }();
  return switches;
}

DynamicMaskRouteTally& dynamic_mask_route_tally() {
  static DynamicMaskRouteTally tally;
  return tally;
}

MaskOutcome check_generation_budget(std::optional<MaskClock::time_point> deadline, std::uint64_t used,
                                    std::uint64_t added) {
  try {
    Budget{deadline}.check(used, added);
  } catch (const BudgetStop& stop) {
    return std::string(stop.message);
  }
  return std::nullopt;
}

MaskClock::time_point mask_deadline_after(std::uint64_t timeout_ms) {
  const MaskClock::time_point now = MaskClock::now();
  using Ns = std::chrono::nanoseconds;
  const auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(MaskClock::time_point::max() - now).count());
  if (timeout_ms >= max_ms) return MaskClock::time_point::max();
  return now + std::chrono::duration_cast<MaskClock::duration>(Ns(static_cast<std::int64_t>(timeout_ms) * 1000000));
}

void add_special_token_bits(const RuntimeState& state, std::span<std::uint32_t> words, std::uint64_t word_count) {
  const Constraint& record = *state.constraint;
  // The walk never sets a special token's bit: the record's token bytes,
  // and so the trie, hold text tokens only.
  std::optional<std::uint32_t> previous;
  for (const SpecialTokenTerminal& s : record.special_token_terminals) {
    if (previous && *previous == s.token_id) continue;
    previous = s.token_id;
    std::optional<LeveledGss> advanced = commit::advance_special_token_terminal(record, state.stacks, s.token_id);
    if (!advanced || ds::gss::gss_is_empty(*advanced)) continue;
    if (s.token_id / 32 < word_count) words[s.token_id / 32] |= 1u << (s.token_id % 32);
  }
}

MaskOutcome generate_dynamic_mask(const RuntimeState& state, std::span<std::uint32_t> words,
                                  std::optional<MaskClock::time_point> deadline) {
  if (state.constraint == nullptr) internal_stop("dynamic mask: the state has no constraint record");
  const Constraint& record = *state.constraint;
  const std::uint64_t word_count = record_mask_word_count(record);
  if (words.size() < word_count) internal_stop("mask buffer is smaller than constraint mask");
  std::fill(words.begin() + static_cast<std::ptrdiff_t>(word_count), words.end(), 0u);
  const std::span<std::uint32_t> used = words.first(word_count);

  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_DYNAMIC_MASK");
  Stopwatch generation, key_watch;
  ThreadLease<KeyScratch> key_lease(t_key_scratch);
  const DynamicMaskKey& key = key_lease.item->key;
  bool keyed = mask_key(state.stacks, *key_lease.item);
  const double key_ms = profiling ? key_watch.elapsed_ms() : 0;
  DynamicMaskCache& cache = *record.caches.whole_mask_cache;
  if (!dynamic_mask_route_switches().whole_mask_cache) keyed = false;
  if (keyed && lookup_dynamic_mask_cache(cache, key, used)) {
    if (profiling) {
      ProfileFields f;
      f.count("generation", state.commit_counter).flag("cache_hit", true).ms("key_ms", key_ms).ms("total_ms",
                                                                                                 generation.elapsed_ms());
      platform::profile_line("dynamic_mask", f.text());
    }
    return std::nullopt;
  }
  std::fill(used.begin(), used.end(), 0u);
  if (!record.tokenizer) internal_stop("dynamic mask: the constraint record has no tokenizer");
  const TokenAliases* aliases = token_aliases_of(record.caches);
  if (aliases == nullptr || !record.caches.dynamic_mask_vocab || !record.caches.dfs_token_ids)
    internal_stop("dynamic mask: the record's vocabulary trie is not prepared");

  ThreadLease<Context> lease(t_context);
  Context& c = *lease.item;
  c.record = &record;
  c.trie = record.caches.dynamic_mask_vocab.get();
  c.chains = &lexer_chains(record);
  c.classes = &lexer_future_classes(record);
  c.aliases = aliases;
  c.dfs_ids = record.caches.dfs_token_ids.get();
  c.words = used;
  c.word_count = word_count;
  note_largest_dfs_id(c, record.caches.dfs_token_ids);
  c.budget.deadline = deadline;
  c.lexer.reset(record);
  c.admitted_words.reset(record);
  c.begin_call(record);
  if (c.work.capacity() < 4096) c.work.reserve(4096);
  if (profiling) {
    ProfileFields f;
    f.count("tokenizer_states", record.tokenizer->dfa().state_count())
        .flag("epsilon", record.tokenizer->dfa().has_epsilon_targets())
        .count("fast_transition_rows", record.tokenizer_fast_transitions.size());
    platform::profile_line("dynamic_mask_config", f.text());
  }
  try {
    seed(c, state, profiling);
    walk(c);
  } catch (const BudgetStop& stop) {
    c.drop_parse_memos();
    return std::string(stop.message);
  }
  add_special_token_bits(state, used, word_count);
  if (keyed) store_dynamic_mask_cache(cache, key, used);
  if (profiling) {
    ProfileFields f;
    f.count("generation", state.commit_counter)
        .flag("cache_hit", false)
        .ms("key_ms", key_ms)
        .count("work_items", c.counters.work_items)
        .count("trie_edges", c.counters.trie_edges)
        .count("lexer_execs", c.counters.lexer_execs)
        .count("subtree_marks", c.counters.subtree_marks)
        .count("subtree_tokens", c.counters.subtree_tokens)
        .count("token_program_evaluated", c.counters.programs_evaluated)
        .count("token_program_admitted", c.counters.programs_admitted)
        .count("token_program_acceptance_cache_hits", c.counters.program_result_hits)
        .count("token_program_cache", c.program_cache.size())
        .count("continuation_admitted", c.counters.continuation_admitted)
        .count("continuation_traversed", c.counters.continuation_traversed)
        .count("boundary_cache", c.boundary_cache.touched())
        .count("relevant_cache", c.relevant_cache.touched())
        .count("child_cache", c.child_cache.touched())
        .ms("total_ms", generation.elapsed_ms());
    platform::profile_line("dynamic_mask", f.text());
  }
  return std::nullopt;
}

}  // namespace quarvel::runtime
