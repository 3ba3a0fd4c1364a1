#include "automata/lexer/tokenizer.hpp"

#include <algorithm>

namespace quarvel::automata::lexer {

Tokenizer::Tokenizer(DFA dfa, SharedExprList terminal_exprs, std::uint32_t terminal_count)
    : dfa_(std::move(dfa)),
      terminal_exprs_(std::move(terminal_exprs)),
      terminal_count_(terminal_count),
      epsilon_(dfa_.has_epsilon_targets()) {}

Tokenizer::Tokenizer(DFA dfa, std::uint32_t terminal_count)
    : dfa_(std::move(dfa)), terminal_count_(terminal_count), epsilon_(dfa_.has_epsilon_targets()) {}

EpsilonClosureTable build_epsilon_closure_table(const DFA& dfa) {
  EpsilonClosureTable table;
  const std::uint32_t n = dfa.state_count();
  // Most states of a lexer (all but the dispatch of a structured one) have
  // no epsilon targets: their closure is the state alone. The few others'
  // closures are found first, so that the table is sized once and written
  // in runs between them: the first mask after a load builds this table for
  // a lexer of tens of thousands of states, and one append per state and
  // table was most of that mask.
  std::vector<std::uint32_t> with_targets;
  std::vector<std::uint32_t> closure_begin{0};
  std::vector<std::uint32_t> closures;
  StateSet closure;
  StepScratch scratch;
  for (std::uint32_t q = 0; q < n; ++q) {
    if (dfa.states[q].epsilon_targets.empty()) continue;
    epsilon_closure_into(dfa, std::span<const std::uint32_t>(&q, 1), closure, scratch);
    with_targets.push_back(q);
    closures.insert(closures.end(), closure.begin(), closure.end());
    closure_begin.push_back(static_cast<std::uint32_t>(closures.size()));
  }
  table.offsets.resize(std::size_t{n} + 1);
  table.states.resize(std::size_t{n} - with_targets.size() + closures.size());
  std::uint32_t* offsets = table.offsets.data();
  std::uint32_t* states = table.states.data();
  std::uint32_t at = 0;
  std::uint32_t q = 0;
  // A run of states alone, [q, end): each its own entry.
  auto alone_up_to = [&](std::uint32_t end) {
    const std::uint32_t shift = at - q;
    for (; q < end; ++q) {
      offsets[q] = q + shift;
      states[q + shift] = q;
    }
    at = end + shift;
  };
  for (std::size_t i = 0; i < with_targets.size(); ++i) {
    alone_up_to(with_targets[i]);
    offsets[q] = at;
    for (std::uint32_t k = closure_begin[i]; k < closure_begin[i + 1]; ++k) states[at++] = closures[k];
    ++q;
  }
  alone_up_to(n);
  offsets[n] = at;
  return table;
}

const EpsilonClosureTable& Tokenizer::epsilon_closure_table() const {
  if (const EpsilonClosureTable* ready = lazy_->table_ready.load(std::memory_order_acquire)) return *ready;
  std::call_once(lazy_->once, [this] {
    lazy_->table = std::make_shared<const EpsilonClosureTable>(build_epsilon_closure_table(dfa_));
    lazy_->table_ready.store(lazy_->table.get(), std::memory_order_release);
  });
  return *lazy_->table;
}

bool Tokenizer::closure_table_ready() const { return lazy_->table_ready.load(std::memory_order_acquire) != nullptr; }

namespace {

// Whether `transitions` (ascending bytes) send every class of the partition
// to one target each, bytes without a transition counting as one more
// target: true when every class it reaches is reached on all of its bytes,
// and always on one target. Costs the transitions, not the 256 bytes. Bytes
// out of order answer false, which only means the full pass looks.
struct ClassSplitCheck {
  std::array<std::uint32_t, 256> size{};
  std::array<std::uint32_t, 256> hits{};
  std::array<std::uint32_t, 256> target{};
  std::array<std::uint32_t, 256> stamp{};  // the state + 1 that last reached the class

  void count_sizes(const std::array<std::uint8_t, 256>& class_of) {
    size.fill(0);
    for (unsigned b = 0; b < 256; ++b) ++size[class_of[b]];
  }
  bool splits_nothing(const std::vector<DfaTransition>& transitions, const std::array<std::uint8_t, 256>& class_of,
                      std::uint32_t q) {
    int previous = -1;
    for (const DfaTransition& t : transitions) {
      if (int{t.byte} <= previous) return false;
      previous = t.byte;
      const std::uint8_t c = class_of[t.byte];
      if (stamp[c] != q + 1) {
        stamp[c] = q + 1;
        target[c] = t.target;
        hits[c] = 1;
      } else if (target[c] != t.target) {
        return false;
      } else {
        ++hits[c];
      }
    }
    for (const DfaTransition& t : transitions) {
      const std::uint8_t c = class_of[t.byte];
      if (hits[c] != size[c]) return false;
    }
    return true;
  }
};

// The bytes partitioned so that two bytes share a class exactly when every
// state sends both to the same target (or neither anywhere). The partition
// is refined state by state; a class keeps its id for the bytes that go
// where its first byte goes. A state that splits nothing changes nothing, so
// it is only checked against the classes; at most 255 states split one, and
// only those take the pass over the bytes.
std::uint32_t refine_byte_classes(const DFA& dfa, std::array<std::uint8_t, 256>& class_of) {
  class_of.fill(0);
  std::uint32_t count = 1;
  ClassSplitCheck check;
  check.count_sizes(class_of);
  std::array<std::uint32_t, 256> row;
  std::array<std::uint32_t, 256> first_target;
  std::array<std::uint32_t, 256> seen_in;  // the state + 1 that last met the class
  seen_in.fill(0);
  struct Split {
    std::uint8_t from;
    std::uint32_t target;
    std::uint8_t to;
  };
  std::vector<Split> splits;
  for (std::uint32_t q = 0; q < dfa.state_count(); ++q) {
    const std::vector<DfaTransition>& transitions = dfa.states[q].transitions;
    // One transition (most states of a key list) splits nothing exactly
    // when its byte is a class of its own.
    if (transitions.size() == 1 && check.size[class_of[transitions[0].byte]] == 1) continue;
    if (transitions.empty() || check.splits_nothing(transitions, class_of, q)) continue;
    row.fill(DEAD_TARGET);
    for (const DfaTransition& t : transitions) row[t.byte] = t.target;
    splits.clear();
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint8_t c = class_of[b];
      if (seen_in[c] != q + 1) {
        seen_in[c] = q + 1;
        first_target[c] = row[b];
        continue;
      }
      if (first_target[c] == row[b]) continue;
      auto it = std::find_if(splits.begin(), splits.end(),
                             [&](const Split& s) { return s.from == c && s.target == row[b]; });
      if (it == splits.end()) {
        // A partition of 256 bytes has at most 256 classes.
        splits.push_back(Split{c, row[b], static_cast<std::uint8_t>(count++)});
        it = splits.end() - 1;
      }
      class_of[b] = it->to;
    }
    if (!splits.empty()) check.count_sizes(class_of);
  }
  return count;
}

}  // namespace

std::optional<ByteClassSteps> build_byte_class_steps(const DFA& dfa) {
  ByteClassSteps steps;
  steps.class_count = refine_byte_classes(dfa, steps.class_of);
  const std::uint32_t n = dfa.state_count();
  if (std::uint64_t{n} * steps.class_count > BYTE_CLASS_STEPS_MAX_ENTRIES) return std::nullopt;
  steps.state_count = n;
  // Entries are targets plus one: none is 0 and reads back as DEAD_TARGET.
  static_assert(DEAD_TARGET + 1u == 0u);
  const std::size_t entries = std::size_t{n} * steps.class_count;
  if (entries != 0) steps.targets.fit(entries);
  std::uint32_t* const targets = steps.targets.data();
  steps.finalizer_begin.reserve(std::size_t{n} + 1);
  for (std::uint32_t q = 0; q < n; ++q) {
    const DfaState& state = dfa.states[q];
    for (const DfaTransition& t : state.transitions)
      targets[std::size_t{steps.class_of[t.byte]} * n + q] = t.target + 1u;
    steps.finalizer_begin.push_back(static_cast<std::uint32_t>(steps.finalizers.size()));
    // Most states accept nothing, and a set of a large universe is walked
    // word by word: the count says so first.
    if (state.finalizers.any())
      state.finalizers.for_each([&](std::uint64_t g) { steps.finalizers.push_back(static_cast<std::uint32_t>(g)); });
  }
  steps.finalizer_begin.push_back(static_cast<std::uint32_t>(steps.finalizers.size()));
  return steps;
}

const ByteClassSteps* Tokenizer::byte_class_steps() const {
  if (lazy_->steps_known.load(std::memory_order_acquire)) return lazy_->steps.get();
  std::call_once(lazy_->steps_once, [this] {
    if (std::optional<ByteClassSteps> built = build_byte_class_steps(dfa_))
      lazy_->steps = std::make_shared<const ByteClassSteps>(std::move(*built));
    lazy_->steps_known.store(true, std::memory_order_release);
  });
  return lazy_->steps.get();
}

std::vector<std::uint32_t> init_tokenizer(const Tokenizer& tokenizer) {
  const EpsilonClosureTable& table = tokenizer.epsilon_closure_table();
  // Only a lexer with epsilon states is stepped by state sets on the
  // per-token path; building its table here keeps the first commit's scan
  // from paying for it.
  if (tokenizer.has_epsilon_states()) tokenizer.byte_class_steps();
  std::vector<std::uint32_t> groups;
  if (table.state_count() == 0) return groups;
  for (std::uint32_t q : table.closure(0)) {
    const DfaState& s = tokenizer.dfa().states[q];
    const auto add = [&](std::uint64_t g) { groups.push_back(static_cast<std::uint32_t>(g)); };
    s.finalizers.for_each(add);
    s.possible_future.for_each(add);
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

}  // namespace quarvel::automata::lexer
