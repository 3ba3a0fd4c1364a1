// Fast lexer-state equivalence: which query states of a dense lexer table
// behave alike on a vocabulary. Two states are equivalent when every token,
// walked from either, gives the same observation (observation_fingerprints.hpp).
//
// A signature refinement over strata of tokens: all query entries start in
// one class; each stratum (an optional discovery sample of long tokens, then
// batches of the lexicographically sorted vocabulary) gives every entry
// still sharing its class a 128-bit weighted sum of its observation
// fingerprints, and classes split by that sum. Equal 128-bit sums are taken
// as equal observations.
//
// Guarantees: the result names, per query entry, the state of the first
// entry (in query order) of its class; it depends on neither the thread
// count nor scheduling (results are gathered in live-list order).
//
// Settings, read at each call: STATE_EQUIV_DISCOVERY_SAMPLE_SIZE (trimmed
// unsigned decimal with an optional "+", anything else 0; unset: 125 for at
// least 512 entries and 4096 tokens, else 0) and STATE_EQUIV_EARLY_STOP
// (exactly "1" or "true" in any ASCII case), when the options defer to it.
//
// Callers: the combined equivalence driver, the follow-row dispatch below
// and the first-byte factorization presets.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/flat_hash.hpp"

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// The rows of terminals that may not follow a terminal, in the caller's form.
struct FollowRows {
  enum class Form { Dense, Borrowed, ByTerminal };
  Form form = Form::Dense;
  std::span<const ds::BitSet> dense;
  std::span<const ds::BitSet* const> borrowed;
  const DisallowedFollows* by_terminal = nullptr;

  static FollowRows of_dense(std::span<const ds::BitSet> rows) { return {Form::Dense, rows, {}, nullptr}; }
  static FollowRows of_borrowed(std::span<const ds::BitSet* const> rows) { return {Form::Borrowed, {}, rows, nullptr}; }
  static FollowRows of_map(const DisallowedFollows& map) { return {Form::ByTerminal, {}, {}, &map}; }
};

// The byte classes and compact table of a vocabulary analysis DFA, as the
// walks reuse them. `dense` is the table it was built from (none over a
// quotient); the compact table (state * class_count + class) is built once,
// on first request, and then shared.
class AnalysisDfaColumns {
 public:
  AnalysisDfaColumns(std::uint64_t state_count, SharedTable dense, ByteClasses classes, SharedTable compact = {});
  std::uint64_t state_count() const { return state_count_; }
  const SharedTable& dense() const { return dense_; }
  const ByteClasses& byte_classes() const { return classes_; }
  // Builds from the dense table when it was not given.
  const SharedTable& compact_table() const;
  const SharedTable& built_compact_table() const { return compact_; }

 private:
  std::uint64_t state_count_;
  SharedTable dense_;
  ByteClasses classes_;
  mutable std::once_flag once_;
  mutable SharedTable compact_;
};

enum class EarlyStop { Off, On, FromEnvironment };

struct FastStateEquivOptions {
  std::optional<std::uint64_t> batch_limit;
  std::optional<std::uint64_t> batch_size;
  EarlyStop early_stop = EarlyStop::FromEnvironment;
  bool collapse_on_stable = false;
  const AnalysisDfaColumns* analysis_dfa = nullptr;
  bool raw_columns = false;
  bool count_own_finals = false;
};

std::vector<std::uint64_t> fast_state_equiv(const RawLexerTable& lexer_table, std::span<const std::string_view> tokens,
                                            std::span<const std::uint64_t> query_states, const FollowRows& follow_rows,
                                            const FastStateEquivOptions& options);

// The combined driver's preset with its terminal follow map: empty for an
// empty query list, else own finals counted over the raw columns.
std::vector<std::uint64_t> fast_state_equiv_by_terminal(const RawLexerTable& lexer_table,
                                                        std::span<const std::string_view> tokens,
                                                        std::span<const std::uint64_t> query_states,
                                                        const DisallowedFollows& follows);

// Representative -> members, for every position of `representatives`.
absl::btree_map<std::uint64_t, absl::btree_set<std::uint64_t>> representative_classes(
    std::span<const std::uint64_t> members, std::span<const std::uint64_t> representatives);

// Setting forms, over a given text (none = unset).
std::uint64_t discovery_sample_size(const std::optional<std::string>& value, std::uint64_t query_entries,
                                    std::uint64_t tokens);
bool early_stop_value(const std::optional<std::string>& value);

// Whether the table's columns may come from `dfa`.
bool analysis_dfa_matches(const AnalysisDfaColumns& dfa, const RawLexerTable& table);

// Large input: at least 2000 query entries and 200 tokens, which select
// early stop with collapse; otherwise the environment's early stop.
struct FollowRowDispatch {
  std::vector<std::uint64_t> representatives;
  bool large_input = false;
};
FollowRowDispatch run_fast_state_equiv_with_follow_rows(std::span<const std::uint64_t> query_states,
                                                        const RawLexerTable& table,
                                                        std::span<const std::string_view> tokens, bool use_map_form,
                                                        bool use_borrowed_rows,
                                                        std::optional<std::span<const ds::BitSet* const>> borrowed_rows,
                                                        const DisallowedFollowRows* dense_rows,
                                                        const DisallowedFollows& follows,
                                                        const AnalysisDfaColumns* analysis_dfa);
bool large_fast_state_input(std::uint64_t query_entries, std::uint64_t tokens);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
