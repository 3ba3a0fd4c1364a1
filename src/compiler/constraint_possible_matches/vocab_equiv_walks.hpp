// Vocabulary equivalence for the possible-match build: tokens whose bytes,
// from every lexer state, complete the same terminals along the way (and,
// with epsilon lexers, die at the same points) get one class, and the build
// then walks one representative per class.
//
// Both walks go depth first over the ranked prefix tree, one entry per lexer
// state; a token's signature is the entries' accumulated terminal sets.
// Classes are numbered in byte order of their first token; a class's
// representative is the smallest id of its first byte string. The empty
// token is always a class of its own: it completes what its start states
// finalize, which no walked entry records, so its signature would otherwise
// equal that of a token dying on its first byte from every state.
//
// Modes: "nfa_exact" for a lexer with epsilon edges; "naive" (asked for by
// QUARVEL_PM_VOCAB_EQUIV_NAIVE) keeps terminals in 128-bit masks, so it is
// used only when every terminal id is below 128 and "fast" is used instead
// otherwise: with a terminal of id 128 or more two tokens differing only in
// completing it would share a class and receive the same matches.
//
// "fast" runs the vocabulary-token equivalence over the lexer table from
// every lexer state (no disallowed follows, each state's futures closed
// over what it reaches, the empty token alone for the reason above). It
// tells apart more than the possible matches need: where a token's lexemes
// end and how its last one stands, not only which terminals it completes.
//
// Callers: the possible-matches task (eager form) and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/constraint_possible_matches/possible_match_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

namespace quarvel::compiler::constraint_possible_matches {

enum class PmVocabEquivMode { Fast, Naive, NfaExact };
std::string_view pm_vocab_equiv_mode_word(PmVocabEquivMode mode);

PmVocabEquivMode choose_pm_vocab_equiv_mode(const automata::lexer::DFA& lexer, bool naive_asked);

struct PmEquivClasses {
  std::vector<std::vector<std::uint32_t>> members;  // per class, ascending
  std::vector<std::uint32_t> token_class;           // per id below id_end, u32::MAX for none
};

// The "fast" mode's tables: writes the transitions of lexer states
// [from, to) into `dense` (256 entries per state; unwritten entries stay as
// they are) and returns per state its finalizer and possible-future terminal
// ids, ascending.
std::vector<stages::id_map_and_terminal_dwa::l2p::equivalence_analysis::StateOutputs> fast_equiv_state_tables(
    const automata::lexer::DFA& lexer, std::uint32_t from, std::uint32_t to, std::span<std::uint32_t> dense);

// The "fast" classes by the vocabulary-token equivalence: rank lists,
// ascending, ordered by their smallest rank.
std::vector<std::vector<std::uint64_t>> pm_fast_vocab_token_classes(const automata::lexer::DFA& lexer,
                                                                    const PmOrderedVocab& vocab);

PmEquivClasses pm_vocab_token_classes(const automata::lexer::DFA& lexer, const OrderedVocabArtifacts& artifacts,
                                      PmVocabEquivMode mode);

// The eager possible-match build of a vocabulary, with the equivalence when
// QUARVEL_PM_VOCAB_EQUIV asks for it. A `Vocab` uses its own record (sorted
// once per `Vocab`); a bare entry list goes through the process cache.
PmVocabResult pm_vocab_equiv(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                             std::optional<std::span<const std::uint8_t>> byte_classes);
PmVocabResult pm_vocab_equiv(const automata::lexer::Tokenizer& tokenizer, std::span<const ds::VocabEntry> entries,
                             std::optional<std::span<const std::uint8_t>> byte_classes);

// The default mode of the possible-matches task: no possible match is
// computed (the mask road collects them at run time), but the vocabulary's
// ordered artifacts are fetched, so a compile sorts a `Vocab` at most once
// and prints its cache line. Both partitions have 0 classes, every lexer
// state and every id below the id end in none; the run-time caches around
// the vocabulary come with the record build.
PmVocabResult pm_vocab_default_mode(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab);

}  // namespace quarvel::compiler::constraint_possible_matches
