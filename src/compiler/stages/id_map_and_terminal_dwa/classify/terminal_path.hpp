// Terminal-path classification of one vocabulary partition: one code per
// grammar terminal, Untouched (no token byte can occur inside a match), L1
// (tokens lie inside matches, but none holds a boundary with another
// terminal) or L2P (some token can hold, strictly inside its bytes, a
// boundary where this terminal ends and an allowed follower begins, or the
// reverse).
//
// No longest-match rule applies: a terminal ends wherever one of its matches
// can end, and every split strictly inside a token counts. The L2P set
// contains every terminal of a direct boundary and may contain more.
//
// A byte-pair heuristic over the partition's byte adjacency marks the
// candidates (the only terminals that can become L2P); the finite-literal
// scan decides them when there are 1 to 64 literal candidates, else the
// candidate-DFA strategy. Diagnostics, read at each call:
// QUARVEL_TERMINAL_PATH_STRICT_REFERENCE (present: recompute the direct
// boundaries by a reference and stop when the result misses one) and
// QUARVEL_DUMP_TERMINAL_PATH_WITNESSES ("1" or exactly the partition label:
// one dump line per candidate).
//
// Callers: the per-partition build, several at once on the compile pool;
// everything but the shared byte-set cell and the vocabulary's artifact
// cache is private to a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path_result.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct VocabByteAdjacency;

// The candidate set H of the byte-pair heuristic (T bits).
ds::BitSet terminal_path_candidates(const VocabByteAdjacency& adjacency, const ClassificationByteSets& sets,
                                    const DisallowedFollows& disallowed, std::uint32_t num_terminals);

// The exact strategies without the diagnostics and the codes.
TerminalPathResult classify_candidate_terminals(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                                const DisallowedFollows& disallowed, const ds::BitSet& candidates,
                                                const ClassificationByteSets& sets, std::uint32_t num_terminals);

// One `TerminalPathClass` byte per terminal.
std::vector<std::uint8_t> classify_terminal_paths(const std::string& label, const automata::lexer::Tokenizer& tokenizer,
                                                  const ds::Vocab& vocab, const DisallowedFollows& disallowed,
                                                  std::uint32_t num_terminals, ClassificationByteSetsCell* cell);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
