#include "compiler/constraint_possible_matches/possible_match_vocab.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "compiler/constraint_possible_matches/build_helpers.hpp"
#include "ds/bit_set.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

using Clock = std::chrono::steady_clock;
using possible_matches::PM_NO_CLASS;
using possible_matches::PmCollection;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool off_word(std::string_view v) { return v == "0" || ascii_equals_ignoring_case(v, "false"); }

// None when unset or not valid text: the size rule decides then.
std::optional<bool> nfa_powerset_setting() {
  const auto v = platform::read_setting_fresh("QUARVEL_PM_NFA_POWERSET_COLLECT");
  if (!v || !platform::is_valid_utf8(*v)) return std::nullopt;
  return !off_word(platform::trim_unicode_space(*v));
}

bool sparse_root_setting() {
  const auto v = platform::read_setting_fresh("QUARVEL_PM_SPARSE_ROOT_COLLECT");
  return !v || !off_word(*v);
}

std::uint64_t sparse_root_max_states() {
  return platform::parse_unsigned(platform::read_setting_fresh("QUARVEL_PM_SPARSE_ROOT_MAX_STATES"), 128);
}
std::uint64_t sparse_root_max_terminals() {
  return platform::parse_unsigned(platform::read_setting_fresh("QUARVEL_PM_SPARSE_ROOT_MAX_TERMINALS"), 16);
}

PmCollection collect(const automata::lexer::Tokenizer& tokenizer, const ds::PrefixNode& root,
                     const PmRootStates& roots, PmStrategy strategy) {
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  if (strategy == PmStrategy::SparseRoot && compile_profile_lines_on()) {
    platform::profile_line("trie_build_sparse_root",
                           "states=" + std::to_string(roots.states.size()) + " terminals=" +
                               std::to_string(roots.terminals) + " max_states=" +
                               std::to_string(sparse_root_max_states()) + " max_terminals=" +
                               std::to_string(sparse_root_max_terminals()));
  }
  // SEAM(collect_pm_intervals): the interval and powerset collectors are not
  // built yet; the sparse-root walk gives the same classes over the same roots.
  return possible_matches::collect_sparse_root_possible_matches(lexer, root, roots.states);
}

void give_dispatch_state_its_row(const automata::lexer::DFA& lexer, const ds::PrefixNode& root, PmCollection& c) {
  const std::uint32_t zero = 0;
  const PmCollection own = possible_matches::collect_sparse_root_possible_matches(lexer, root, {&zero, 1});
  if (own.state_to_class.empty() || own.state_to_class[0] == PM_NO_CLASS) {
    internal_stop("structured lexer dispatch PM row must be collected");
  }
  const possible_matches::PmClassTable& table = *own.classes[own.state_to_class[0]];
  for (std::size_t i = 0; i < c.classes.size(); ++i) {
    if (*c.classes[i] == table) {
      c.state_to_class[0] = static_cast<std::uint32_t>(i);
      return;
    }
  }
  c.state_to_class[0] = static_cast<std::uint32_t>(c.classes.size());
  c.classes.push_back(std::make_shared<const possible_matches::PmClassTable>(table));
  c.class_count = static_cast<std::uint32_t>(c.classes.size());
}

}  // namespace

PmRootStates pm_root_states(const automata::lexer::Tokenizer& tokenizer) {
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  PmRootStates out;
  out.structured_dispatch = possible_matches::lexer_has_start_fan_out(lexer);
  const std::uint32_t terminals = tokenizer.terminal_count();
  std::vector<bool> seen(terminals, false);
  for (std::uint32_t s = 0; s < lexer.state_count(); ++s) {
    if (out.structured_dispatch && s == 0) continue;
    out.states.push_back(s);
    auto note = [&](std::uint64_t t) {
      if (t < terminals && !seen[t]) {
        seen[t] = true;
        ++out.terminals;
      }
    };
    lexer.states[s].finalizers.for_each(note);
    lexer.states[s].possible_future.for_each(note);
  }
  return out;
}

PmStrategy choose_pm_strategy(const automata::lexer::Tokenizer& tokenizer, const PmRootStates& roots) {
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  if (!possible_matches::lexer_allows_dfa_scan(lexer)) {
    const std::uint64_t n = lexer.state_count();
    const std::optional<bool> powerset = nfa_powerset_setting();
    const bool small = n < 12001 || (n < 32769 && roots.terminals < 257);
    return powerset.value_or(small) ? PmStrategy::NfaPowerset : PmStrategy::SparseRoot;
  }
  if (sparse_root_setting() && roots.states.size() <= sparse_root_max_states() &&
      roots.terminals <= sparse_root_max_terminals()) {
    return PmStrategy::SparseRoot;
  }
  return PmStrategy::Interval;
}

PmVocabResult build_possible_match_vocab(const automata::lexer::Tokenizer& tokenizer, std::uint64_t vocab_entries,
                                         const OrderedVocabLookup& lookup,
                                         const stages::StatePartition* equivalence,
                                         std::optional<std::span<const std::uint8_t>> byte_classes) {
  (void)byte_classes;  // only the powerset view groups bytes by class
  const Clock::time_point start = Clock::now();
  print_ordered_vocab_cache_profile(lookup.profile);
  const OrderedVocabArtifacts& artifacts = lookup.artifacts;
  flat_prefix_tree(artifacts);
  const automata::lexer::DFA& lexer = tokenizer.dfa();
  const PmRootStates roots = pm_root_states(tokenizer);
  PmVocabResult out;
  out.strategy = choose_pm_strategy(tokenizer, roots);
  const ds::PrefixNode& root = artifacts.prefix_tree->root;
  PmCollection c = collect(tokenizer, root, roots, out.strategy);
  if (roots.structured_dispatch) give_dispatch_state_its_row(lexer, root, c);
  out.collect_ms = ms_since(start);
  const Clock::time_point pmv_start = Clock::now();
  const PmOrderedVocab& ordered = *artifacts.ordered_vocab;
  if (ordered.id_end > 0xFFFFFFFFull) internal_stop("index out of bounds: token id end beyond u32");
  PossibleMatchVocab pmv = build_group_pmv(c, *ordered.token_ids, static_cast<std::uint32_t>(ordered.id_end));
  const auto internal_count = static_cast<std::uint32_t>(pmv.internal_to_originals.size());
  out.token_partition = stages::state_partition_from_classes(std::move(pmv.original_to_internal), internal_count);
  if (equivalence) {
    out.token_partition = stages::compose_state_partition(*equivalence, out.token_partition);
  }
  std::uint32_t state_classes = 0;
  for (std::uint32_t v : c.state_to_class) {
    if (v != PM_NO_CLASS) state_classes = std::max(state_classes, v + 1);
  }
  out.state_partition = stages::state_partition_from_classes(std::move(c.state_to_class), state_classes);
  out.possible_matches = std::move(pmv.possible_matches);
  if (compile_profile_lines_on()) {
    platform::profile_line("possible_match_vocab", "original_tokens=" + std::to_string(vocab_entries) +
                                                       " ordered_byte_tokens=" + std::to_string(ordered.tokens.size()) +
                                                       " possible_match_tokens=" +
                                                       std::to_string(out.token_partition.class_count()));
  }
  out.materialize_ms = ms_since(pmv_start);
  return out;
}

}  // namespace quarvel::compiler::constraint_possible_matches
