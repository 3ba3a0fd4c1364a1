#include "compiler/constraint_possible_matches/vocab_equiv_walks.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <numeric>
#include <string>

#include "platform/flat_hash.hpp"

#include "compiler/constraint_possible_matches/build_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

constexpr std::uint32_t DEAD = 0xFFFFFFFFu;

struct ClassBuilder {
  const PmOrderedVocab* vocab = nullptr;
  platform::FlatHashMap<std::vector<std::uint64_t>, std::uint32_t, WordListHash> index;
  PmEquivClasses out;

  void assign(std::uint64_t rank, std::vector<std::uint64_t>&& signature) {
    auto [it, fresh] = index.try_emplace(std::move(signature), static_cast<std::uint32_t>(out.members.size()));
    if (fresh) out.members.emplace_back();
    add_rank(rank, it->second);
  }
  // A class known as a whole: its ranks, the first of them the smallest.
  void add_class(std::span<const std::uint64_t> ranks) {
    const auto k = static_cast<std::uint32_t>(out.members.size());
    out.members.emplace_back();
    for (std::uint64_t rank : ranks) add_rank(rank, k);
  }
  void add_rank(std::uint64_t rank, std::uint32_t k) {
    if (rank >= vocab->token_ids->size()) internal_stop("index out of bounds: rank beyond the token ids");
    for (std::uint32_t id : (*vocab->token_ids)[rank]) {
      if (id < out.token_class.size()) out.token_class[id] = k;
      out.members[k].push_back(id);
    }
  }
};

// One entry per lexer state: what it completed (a word list) and where it is.
struct Entry {
  std::vector<std::uint64_t> groups;  // bit g of word g / 64; empty: nothing consumed yet (NFA) or nothing (DFA)
  std::uint32_t state = DEAD;         // a lexer state (DFA) or a state-set id (NFA)
};

struct Stepper {
  const automata::lexer::DFA* lexer = nullptr;
  bool nfa = false;
  std::size_t words = 0;  // finalizer words per set
  // NFA: interned state sets and the step memo.
  std::vector<std::vector<std::uint32_t>> sets;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t, LexerStateListHash> set_ids;
  platform::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, platform::MultiplicativeHash> memo;

  std::uint32_t intern(std::vector<std::uint32_t> states) {
    auto [it, fresh] = set_ids.try_emplace(states, static_cast<std::uint32_t>(sets.size()));
    if (fresh) sets.push_back(std::move(states));
    return it->second;
  }
  const automata::lexer::DfaState& state_of(std::uint32_t s) const {
    if (s >= lexer->states.size()) internal_stop("index out of bounds: lexer state beyond the lexer");
    return lexer->states[s];
  }
  void add_finalizers(std::uint32_t s, std::vector<std::uint64_t>& into) const {
    state_of(s).finalizers.for_each([&](std::uint64_t g) {
      // The naive mode keeps the first 128 groups only; the mode choice keeps it exact.
      if (g / 64 < words) into[g / 64] |= std::uint64_t{1} << (g % 64);
    });
  }
  // Steps the entry over one byte; false when it died.
  bool step(Entry& e, std::uint8_t b) {
    if (!nfa) {
      const std::uint32_t next = state_of(e.state).target_on(b);
      if (next == automata::lexer::DEAD_TARGET) return false;
      e.state = next;
      add_finalizers(next, e.groups);
      return true;
    }
    const auto key = std::pair{e.state, std::uint32_t{b}};
    auto it = memo.find(key);
    if (it == memo.end()) {
      const automata::lexer::StateSet next = automata::lexer::step_states(*lexer, sets[e.state], b);
      const std::uint32_t id = next.empty() ? DEAD : intern({next.begin(), next.end()});
      it = memo.emplace(key, id).first;
    }
    if (it->second == DEAD) return false;
    e.state = it->second;
    // Having consumed a byte is itself part of the signature, so the set is made (zeroed) here.
    if (e.groups.empty()) e.groups.assign(words, 0);
    for (std::uint32_t s : sets[e.state]) add_finalizers(s, e.groups);
    return true;
  }
};

void walk(ClassBuilder& classes, Stepper& stepper, const ds::PrefixNode& root, std::vector<Entry> entries) {
  struct Frame {
    const ds::PrefixNode* node;
    std::vector<Entry> entries;
    std::size_t next_child = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const ds::PrefixNode& node, std::vector<Entry>&& es) {
    if (node.has_value) {
      std::vector<std::uint64_t> sig;
      for (const Entry& e : es) {
        sig.push_back(e.groups.size());  // keeps "no byte consumed" apart from "consumed, nothing completed"
        sig.insert(sig.end(), e.groups.begin(), e.groups.end());
      }
      // The empty token completes what its start states finalize, which no
      // walked entry shows: alone among the tokens, it would share the
      // all-empty signature of a token that dies on its first byte from
      // every state. It keeps a class of its own.
      if (node.depth() == 0) sig.push_back(~std::uint64_t{0});
      classes.assign(node.value, std::move(sig));
    }
    stack.push_back({&node, std::move(es), 0});
  };
  open(root, std::move(entries));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child == top.node->children.size()) {
      stack.pop_back();
      continue;
    }
    const ds::PrefixNode& child = top.node->children[top.next_child++];
    std::vector<Entry> next = top.entries;
    for (Entry& e : next) {
      if (e.state == DEAD) continue;
      for (char c : top.node->edge_to(child)) {
        if (!stepper.step(e, static_cast<std::uint8_t>(c))) {
          e.state = DEAD;
          break;
        }
      }
    }
    open(child, std::move(next));
  }
}

namespace equivalence = stages::id_map_and_terminal_dwa::l2p::equivalence_analysis;

// The equivalence stops a walk at a state with no future terminal, so the
// futures must hold every terminal reachable from a state: the possible-
// future sets, widened by the finalizers of every state reachable over the
// table (a lexer whose sets miss one would otherwise have two tokens with
// different matches share a class).
void close_futures_over_reach(std::vector<equivalence::StateOutputs>& outputs, std::span<const std::uint32_t> cells) {
  const auto n = static_cast<std::uint32_t>(outputs.size());
  std::vector<std::vector<std::uint32_t>> predecessors(n);
  for (std::uint32_t s = 0; s < n; ++s)
    for (int b = 0; b < 256; ++b)
      if (const std::uint32_t t = cells[std::size_t{s} * 256 + b]; t < n) predecessors[t].push_back(s);
  auto merge = [](std::vector<std::uint32_t>& into, const std::vector<std::uint32_t>& from) {
    std::vector<std::uint32_t> merged;
    std::set_union(into.begin(), into.end(), from.begin(), from.end(), std::back_inserter(merged));
    const bool grew = merged.size() != into.size();
    into = std::move(merged);
    return grew;
  };
  std::vector<std::uint32_t> worklist;
  for (std::uint32_t s = 0; s < n; ++s) {
    merge(outputs[s].futures, outputs[s].finals);
    worklist.push_back(s);
  }
  while (!worklist.empty()) {
    const std::uint32_t t = worklist.back();
    worklist.pop_back();
    for (std::uint32_t s : predecessors[t])
      if (merge(outputs[s].futures, outputs[t].futures)) worklist.push_back(s);
  }
}

}  // namespace

std::vector<equivalence::StateOutputs> fast_equiv_state_tables(const automata::lexer::DFA& lexer, std::uint32_t from,
                                                               std::uint32_t to, std::span<std::uint32_t> dense) {
  if (to > lexer.state_count() || dense.size() < std::size_t{to} * 256)
    internal_stop("index out of bounds: lexer state range beyond the dense table");
  auto ids = [](const automata::lexer::GroupSet& groups) {
    std::vector<std::uint32_t> out;
    groups.for_each([&](std::uint64_t g) { out.push_back(static_cast<std::uint32_t>(g)); });
    return out;
  };
  std::vector<equivalence::StateOutputs> out;
  for (std::uint32_t s = from; s < to; ++s) {
    const automata::lexer::DfaState& state = lexer.states[s];
    for (const automata::lexer::DfaTransition& t : state.transitions) dense[std::size_t{s} * 256 + t.byte] = t.target;
    out.push_back({ids(state.finalizers), ids(state.possible_future)});
  }
  return out;
}

// The vocabulary-token equivalence over the lexer table from every lexer
// state, with no disallowed follows. It observes what a walk emits on
// entering states, never what its start state finalizes, which only the
// empty token's matches show: the empty token keeps a class of its own, as
// in the other walks.
std::vector<std::vector<std::uint64_t>> pm_fast_vocab_token_classes(const automata::lexer::DFA& lexer,
                                                                    const PmOrderedVocab& vocab) {
  const std::uint32_t n = lexer.state_count();
  std::vector<std::uint32_t> dense(std::size_t{n} * 256, DEAD);
  // Every lexer state is a view state of its own and starts there.
  equivalence::AnalysisView view;
  view.state_outputs = fast_equiv_state_tables(lexer, 0, n, dense);
  close_futures_over_reach(view.state_outputs, dense);
  view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(dense));
  view.raw_start_map.resize(n);
  std::iota(view.raw_start_map.begin(), view.raw_start_map.end(), 0);
  const bool empty_first = !vocab.tokens.empty() && vocab.tokens.front().empty();
  const std::size_t skip = empty_first ? 1 : 0;
  std::vector<std::string_view> tokens(vocab.tokens.begin() + static_cast<std::ptrdiff_t>(skip), vocab.tokens.end());
  std::vector<std::uint64_t> starts(n);
  std::iota(starts.begin(), starts.end(), 0);
  std::vector<std::vector<std::uint64_t>> classes;
  if (empty_first) classes.push_back({0});
  if (tokens.empty() || n == 0) {
    for (std::uint64_t r = skip; r < vocab.tokens.size(); ++r) classes.push_back({r});
    return classes;
  }
  const stages::id_map_and_terminal_dwa::DisallowedFollows no_follows;
  for (std::vector<std::uint64_t>& members :
       equivalence::vocab_equiv(view, tokens, starts, no_follows, nullptr, nullptr).classes) {
    for (std::uint64_t& rank : members) rank += skip;
    classes.push_back(std::move(members));
  }
  return classes;
}

std::string_view pm_vocab_equiv_mode_word(PmVocabEquivMode mode) {
  switch (mode) {
    case PmVocabEquivMode::Fast: return "fast";
    case PmVocabEquivMode::Naive: return "naive";
    case PmVocabEquivMode::NfaExact: return "nfa_exact";
  }
  return "fast";
}

PmVocabEquivMode choose_pm_vocab_equiv_mode(const automata::lexer::DFA& lexer, bool naive_asked) {
  if (lexer.has_epsilon_targets()) return PmVocabEquivMode::NfaExact;
  return naive_asked && lexer.group_count() <= 128 ? PmVocabEquivMode::Naive : PmVocabEquivMode::Fast;
}

PmEquivClasses pm_vocab_token_classes(const automata::lexer::DFA& lexer, const OrderedVocabArtifacts& artifacts,
                                      PmVocabEquivMode mode) {
  const PmOrderedVocab& vocab = *artifacts.ordered_vocab;
  ClassBuilder classes;
  classes.vocab = &vocab;
  classes.out.token_class.assign(vocab.id_end, DEAD);
  if (mode == PmVocabEquivMode::Fast) {
    for (const std::vector<std::uint64_t>& members : pm_fast_vocab_token_classes(lexer, vocab)) classes.add_class(members);
  } else {
    Stepper stepper;
    stepper.lexer = &lexer;
    stepper.nfa = mode == PmVocabEquivMode::NfaExact;
    stepper.words = stepper.nfa ? (lexer.group_count() + 63) / 64 : 2;
    std::vector<Entry> entries(lexer.state_count());
    for (std::uint32_t s = 0; s < lexer.state_count(); ++s) {
      if (stepper.nfa) {
        const automata::lexer::StateSet closure = automata::lexer::epsilon_closure(lexer, {&s, 1});
        entries[s].state = stepper.intern({closure.begin(), closure.end()});
      } else {
        entries[s] = {std::vector<std::uint64_t>(2, 0), s};
      }
    }
    walk(classes, stepper, artifacts.prefix_tree->root, std::move(entries));
  }
  for (auto& m : classes.out.members) std::sort(m.begin(), m.end());
  return std::move(classes.out);
}

namespace {

PmVocabResult pm_vocab_equiv_over(const automata::lexer::Tokenizer& tokenizer, std::uint64_t entry_count,
                                  const OrderedVocabLookup& full,
                                  std::optional<std::span<const std::uint8_t>> byte_classes) {
  const auto setting = platform::read_setting_fresh("QUARVEL_PM_VOCAB_EQUIV");
  const bool on = setting && platform::is_valid_utf8(*setting) && [&] {
    const std::string_view v = platform::trim_unicode_space(*setting);
    return !(v == "0" || ascii_equals_ignoring_case(v, "false"));
  }();
  if (!on) return build_possible_match_vocab(tokenizer, entry_count, full, nullptr, byte_classes);
  print_ordered_vocab_cache_profile(full.profile);
  const auto start = std::chrono::steady_clock::now();
  const auto naive = platform::read_setting_fresh("QUARVEL_PM_VOCAB_EQUIV_NAIVE");
  const bool naive_asked = naive && (*naive == "1" || ascii_equals_ignoring_case(*naive, "true"));
  const PmVocabEquivMode mode = choose_pm_vocab_equiv_mode(tokenizer.dfa(), naive_asked);
  PmEquivClasses classes = pm_vocab_token_classes(tokenizer.dfa(), full.artifacts, mode);
  const auto class_count = static_cast<std::uint32_t>(classes.members.size());
  auto ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  if (compile_profile_lines_on()) {
    platform::profile_line("pm_vocab_equiv", "original_tokens=" + std::to_string(entry_count) +
                                                 " pm_vocab_classes=" + std::to_string(class_count) + " mode=" +
                                                 std::string(pm_vocab_equiv_mode_word(mode)) + " ms=" +
                                                 platform::format_ms(ms()));
  }
  // Class k stands for its members under id k, with the bytes of its smallest member.
  const PmOrderedVocab& ordered = *full.artifacts.ordered_vocab;
  std::vector<std::string_view> bytes_of_id(ordered.id_end);
  for (std::size_t r = 0; r < ordered.tokens.size(); ++r) {
    for (std::uint32_t id : (*ordered.token_ids)[r]) bytes_of_id[id] = ordered.tokens[r];
  }
  std::vector<ds::VocabEntry> reduced;
  reduced.reserve(class_count);
  for (std::uint32_t k = 0; k < class_count; ++k) reduced.push_back({k, std::string(bytes_of_id[classes.members[k].front()])});
  const double equiv_ms = ms();
  const stages::StatePartition partition =
      stages::state_partition_from_classes(std::move(classes.token_class), class_count);
  PmVocabResult out = build_possible_match_vocab(tokenizer, entry_count, ordered_vocab_cache_lookup(reduced),
                                                 &partition, byte_classes);
  out.vocab_equiv_ms = equiv_ms;
  return out;
}

}  // namespace

PmVocabResult pm_vocab_equiv(const automata::lexer::Tokenizer& tokenizer, std::span<const ds::VocabEntry> entries,
                             std::optional<std::span<const std::uint8_t>> byte_classes) {
  return pm_vocab_equiv_over(tokenizer, entries.size(), ordered_vocab_cache_lookup(entries), byte_classes);
}

PmVocabResult pm_vocab_equiv(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                             std::optional<std::span<const std::uint8_t>> byte_classes) {
  return pm_vocab_equiv_over(tokenizer, vocab.size(), ordered_vocab_artifacts(vocab), byte_classes);
}

PmVocabResult pm_vocab_default_mode(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab) {
  const OrderedVocabLookup lookup = ordered_vocab_artifacts(vocab);
  print_ordered_vocab_cache_profile(lookup.profile);
  PmVocabResult out;
  out.state_partition = stages::state_partition_from_classes(
      std::vector<std::uint32_t>(tokenizer.dfa().state_count(), stages::NO_CLASS), 0);
  out.token_partition = stages::state_partition_from_classes(
      std::vector<std::uint32_t>(lookup.artifacts.ordered_vocab->id_end, stages::NO_CLASS), 0);
  return out;
}

}  // namespace quarvel::compiler::constraint_possible_matches
