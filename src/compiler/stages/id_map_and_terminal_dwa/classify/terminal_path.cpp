/*
 * Turns a partition's byte adjacency and the lexer's byte sets into one class code per terminal,
 * in narrowing steps. A byte-pair test picks the candidates, an exact strategy then finds which of
 * them really meet at a boundary inside a token, and a last pass over the terminals writes the
 * codes. The optional reference check and witness dump sit between the last two steps and only
 * read the result. The byte sets come from the caller's cell when one is given, else they are
 * computed for the call alone.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path.hpp"

#include <optional>

#include "compiler/stages/id_map_and_terminal_dwa/classify/candidate_dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/direct_boundary_references.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/finite_literals.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

bool byte_sets_meet(const ByteSet256& a, const ByteSet256& b) {
  return (a[0] & b[0]) | (a[1] & b[1]) | (a[2] & b[2]) | (a[3] & b[3]);
}

bool is_empty(const ByteSet256& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// Covers all three lists at once because later loops index them unchecked: the candidate search
// reads the first and last bytes, and the final code loop in classify_terminal_paths relies on
// this same check for `reach_bytes`. Lists longer than `n` are accepted.
void check_byte_set_lists(const ClassificationByteSets& sets, std::uint32_t n) {
  if (sets.reach_bytes.size() < n || sets.first_bytes.size() < n || sets.last_bytes.size() < n) {
    internal_stop("index out of bounds: terminal id beyond the classification byte sets");
  }
}

// The classification must hold every direct boundary that a reference
// finds; the reference never changes the result.
void strict_reference_check(const std::string& label, const automata::lexer::Tokenizer& tokenizer,
                            const ds::Vocab& vocab, const DisallowedFollows& disallowed,
                            const ds::BitSet& candidates, const ClassificationByteSets& sets,
                            const TerminalPathResult& result) {
  if (candidates.is_empty() || vocab.empty()) return;
  const std::vector<std::uint32_t> relevant = candidate_future_states(sets, candidates.words, 0, sets.state_count());
  if (relevant.empty()) return;
  // At 256 candidates and 4096 tokens the fused reference still runs; one more of either switches
  // to the exact one.
  const bool large = candidates.popcount() >= 257 || vocab.size() >= 4097;
  const TerminalPathResult reference =
      large ? terminal_path_exact(tokenizer, vocab, disallowed, candidates, relevant)
            : terminal_path_fused_nfa(tokenizer, vocab, disallowed, candidates, relevant);
  const std::size_t words = std::min(reference.two_plus.words.size(), result.two_plus.words.size());
  for (std::size_t w = 0; w < words; ++w) {
    // The test is one-sided, so bits that only the result holds pass. With reference 0110 and
    // result 0010 the remainder is 0100 and the compile stops; with the two swapped it is 0 and
    // the loop goes on.
    if ((reference.two_plus.words[w] & ~result.two_plus.words[w]) == 0) continue;
    internal_stop("candidate-DFA terminal-path classification missed a direct boundary from the generic exact "
                  "reference in partition " + label + ": exact=" + result.two_plus.debug_string() +
                  " reference=" + reference.two_plus.debug_string());
  }
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + *value + ")" : "None";
}

void dump_witnesses(const std::string& label, const automata::lexer::Tokenizer& tokenizer,
                    const ds::BitSet& candidates, const TerminalPathResult& result) {
  const char* variable = "QUARVEL_DUMP_TERMINAL_PATH_WITNESSES";
  const std::optional<std::string> value = platform::read_setting_fresh(variable);
  if (!value || !platform::is_valid_utf8(*value) || (*value != "1" && *value != label)) return;
  const automata::lexer::SharedExprList& exprs = tokenizer.terminal_exprs();
  candidates.for_each([&](std::uint64_t g) {
    // The result needs a witness slot for each candidate id, even for candidates that turned out
    // not to be two-plus; those print None.
    if (g >= result.witnesses.size()) internal_stop("index out of bounds: witness slot beyond the terminals");
    std::optional<std::string> expr;
    if (exprs && g < exprs->size()) expr = automata::lexer::expr_debug((*exprs)[g]);
    std::optional<std::string> witness;
    if (result.witnesses[g]) witness = witness_debug(*result.witnesses[g]);
    // `heuristic_two_plus` is a constant 1 because the loop visits candidates only; comparing it
    // with `exact_two_plus` shows where the exact strategy overruled the byte-pair test.
    platform::dump_line(variable, "terminal_path_witness",
                        "partition=" + label + " terminal=" + std::to_string(g) + " expr=" + optional_debug(expr) +
                            " heuristic_two_plus=1 exact_two_plus=" + (result.two_plus.contains(g) ? "1" : "0") +
                            " witness=" + optional_debug(witness));
  });
}

}  // namespace

ds::BitSet terminal_path_candidates(const VocabByteAdjacency& adjacency, const ClassificationByteSets& sets,
                                    const DisallowedFollows& disallowed, std::uint32_t n) {
  check_byte_set_lists(sets, n);
  ds::BitSet h = ds::bitset_new_zeroed(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Saves the 256-step scan below for terminals that cannot end on a byte in `present`.
    if (!byte_sets_meet(sets.last_bytes[i], adjacency.present)) continue;
    // Union of the adjacency rows of every byte the terminal can end on. If it ends on 'a' or 'b',
    // and the rows hold {x} for 'a' and {y} for 'b', `follows` becomes {x, y}.
    ByteSet256 follows{};
    for (int x = 0; x < 256; ++x) {
      if (!l1::byte_set_contains(sets.last_bytes[i], static_cast<std::uint8_t>(x))) continue;
      for (int w = 0; w < 4; ++w) follows[w] |= adjacency.follows[x][w];
    }
    if (is_empty(follows)) continue;
    for (std::uint32_t j = 0; j < n; ++j) {
      // The order of the pair matters: i ends and j begins, so row i of the map is asked about j.
      // If terminal 2 ends on 'a', 'b' follows 'a' in the adjacency and terminal 5 begins with
      // 'b', both 2 and 5 become candidates unless row 2 disallows 5. j may equal i, since a
      // terminal can follow itself.
      if (!byte_sets_meet(follows, sets.first_bytes[j]) || !follow_allowed(disallowed, i, j)) continue;
      h.insert(i);
      h.insert(j);
    }
  }
  return h;
}

TerminalPathResult classify_candidate_terminals(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                                const DisallowedFollows& disallowed, const ds::BitSet& candidates,
                                                const ClassificationByteSets& sets, std::uint32_t n) {
  const std::uint64_t c_count = candidates.popcount();
  // Zero candidates skip the literal attempt and go to the candidate DFA, as do more than 64.
  // Within the range there are two further ways to fall through: no literal sets could be
  // collected, or the scan itself gave no result.
  if (c_count >= 1 && c_count <= 64) {
    const std::vector<std::uint64_t> members = candidates.members();
    const std::vector<std::uint32_t> list(members.begin(), members.end());
    if (std::optional<std::vector<LiteralSet>> literals = collect_candidate_literal_sets(list, tokenizer)) {
      if (std::optional<TerminalPathResult> found = terminal_path_finite_literals(list, *literals, vocab, disallowed, n)) {
        return std::move(*found);
      }
    }
  }
  return terminal_path_candidate_dfa(tokenizer, vocab, disallowed, candidates, sets);
}

std::vector<std::uint8_t> classify_terminal_paths(const std::string& label, const automata::lexer::Tokenizer& tokenizer,
                                                  const ds::Vocab& vocab, const DisallowedFollows& disallowed,
                                                  std::uint32_t n, ClassificationByteSetsCell* cell) {
  const std::shared_ptr<const VocabByteAdjacency> adjacency = get_or_build_vocab_byte_adjacency(vocab);
  // Owns the byte sets when there is no cell. It is declared before the reference `sets` and lives
  // to the end of the function, so the reference stays valid through every later step.
  std::optional<ClassificationByteSets> own;
  const ClassificationByteSets& sets =
      cell ? cell->get_or_init(tokenizer.dfa(), n) : own.emplace(classify_bytesets(tokenizer.dfa(), n));
  const ds::BitSet candidates = terminal_path_candidates(*adjacency, sets, disallowed, n);
  const TerminalPathResult result = classify_candidate_terminals(tokenizer, vocab, disallowed, candidates, sets, n);
  // Runs before the dump, so a missed boundary stops the compile before any witness line is
  // written.
  if (platform::setting_present_fresh("QUARVEL_TERMINAL_PATH_STRICT_REFERENCE")) {
    strict_reference_check(label, tokenizer, vocab, disallowed, candidates, sets, result);
  }
  dump_witnesses(label, tokenizer, candidates, result);
  std::vector<std::uint8_t> codes(n, static_cast<std::uint8_t>(TerminalPathClass::Untouched));
  for (std::uint32_t t = 0; t < n; ++t) {
    // The reach test comes first, so a terminal sharing no byte with `present` stays Untouched
    // whatever `two_plus` says. If terminals 3 and 4 pass it, 5 does not, and `two_plus` holds
    // only 3, the codes are 2 for 3, 1 for 4 and 0 for 5.
    if (!byte_sets_meet(sets.reach_bytes[t], adjacency->present)) continue;
    codes[t] = static_cast<std::uint8_t>(result.two_plus.contains(t) ? TerminalPathClass::L2P : TerminalPathClass::L1);
  }
  return codes;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
