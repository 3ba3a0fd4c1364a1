// The run-time constraint record shared by both constraint kinds.
//
// Three groups, in record order: the run-time caches (never saved), the
// fifteen artifact fields (saved and loaded in exactly this order), and the
// derived tables (never saved; rebuilt by finalize after every compile and
// every load). A dynamic record is one whose parser DWA, top-accept weights,
// possible matches, id maps and internal-token tables are empty; there is
// no kind flag. After finalize the record is immutable and shared; only the
// lock-guarded members of the caches change afterwards.
//
// Built by the payload reader, the compile pipeline and the dynamic build;
// read by the commit path, the mask computation and the Python layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "automata/automaton_model.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "ds/gss/accumulator.hpp"
#include "compiler/glr/table/table.hpp"
#include "ds/token_set.hpp"
#include "ds/weight.hpp"
#include "platform/hash.hpp"
#include "runtime/dynamic_mask_vocab.hpp"
#include "runtime/mask_tables.hpp"
#include "runtime/runtime_caches.hpp"

namespace quarvel::runtime {

inline constexpr std::uint32_t DEFAULT_LABEL = 0x7FFFFFFEu;
inline constexpr std::uint32_t NO_INTERNAL_TOKEN = 0xFFFFFFFFu;
inline constexpr std::uint32_t NO_LEXER_STATE = 0xFFFFFFFFu;

struct SpecialTokenTerminal {
  std::uint32_t terminal_id;
  std::uint32_t token_id;
  friend bool operator==(const SpecialTokenTerminal&, const SpecialTokenTerminal&) = default;
};

using TokenBytes = absl::btree_map<std::uint32_t, std::string>;
using LabelWeights = absl::btree_map<std::uint32_t, ds::Weight>;

// Hashes and compares interned token sets by identity (one pointer).
struct TokenSetIdentityHash {
  std::size_t operator()(const ds::TokenSet& s) const {
    return platform::MultiplicativeHash{}(static_cast<std::uint64_t>(s.identity()));
  }
};
template <typename V>
using TokenSetMap = platform::FlatHashMap<ds::TokenSet, V, TokenSetIdentityHash>;
using TokenSetSet = platform::FlatHashSet<ds::TokenSet, TokenSetIdentityHash>;

using DenseInternalMask = std::vector<std::uint64_t>;
using SharedDenseInternalMask = std::shared_ptr<const DenseInternalMask>;

struct PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const {
    return platform::MultiplicativeHash{}((static_cast<std::uint64_t>(p.first) << 32) | p.second);
  }
};

// Pairs of a wide first member (identities, byte ends) and a u32.
struct PairHashWide {
  template <typename A>
  std::size_t operator()(const std::pair<A, std::uint32_t>& p) const {
    return platform::MultiplicativeHash{}(static_cast<std::uint64_t>(p.first) * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};

struct DwaFastTarget {
  std::uint32_t target;
  ds::Weight weight;
};
using DwaFastTransitions = platform::FlatHashMap<std::uint32_t, DwaFastTarget, platform::MultiplicativeHash>;

// Dense byte row of one lexer state: next state per byte, NO_LEXER_STATE
// where the state has no transition.
using LexerByteRow = std::array<std::uint32_t, 256>;

// The terminals each lexer state accepts, ascending, packed one state after
// the other: a scan of a token asks this at every byte, and a state's own
// record (its transitions, its two sets) is several cache lines away, where
// this array is a few words per state.
struct LexerAcceptLists {
  std::vector<std::uint32_t> begin;  // one per state, then the end
  std::vector<std::uint32_t> terminals;
  // The accepted terminals of `state` in ascending order; the lexer's own
  // sets where the lists were not built for it.
  template <typename F>
  void for_each(const automata::lexer::DFA& dfa, std::uint32_t state, F&& f) const {
    if (state + 1 < begin.size()) {
      for (std::uint32_t i = begin[state], e = begin[state + 1]; i < e; ++i) f(terminals[i]);
      return;
    }
    dfa.states[state].finalizers.for_each([&](std::uint64_t t) { f(static_cast<std::uint32_t>(t)); });
  }
  bool any(const automata::lexer::DFA& dfa, std::uint32_t state) const {
    if (state + 1 < begin.size()) return begin[state] != begin[state + 1];
    return dfa.states[state].finalizers.any();
  }
};

// Each lexer state's possible future in brief, for the open-lexeme
// questions a commit asks in bulk over hundreds of end states: a lexeme open
// there lives anyway (state 0, or the ignore terminal ahead: `ALWAYS`), or
// its set has at most one nonzero word (`word_index`, `word`), or the set is
// to be read whole (`FULL_SET`: several words, or held as ids); with the
// word count and length of its word form. It holds for `ignore_terminal`
// alone; empty where not built, and the questions then read each set.
struct LexerFutureBrief {
  static constexpr std::uint32_t ALWAYS = 0xFFFFFFFFu;
  static constexpr std::uint32_t FULL_SET = 0xFFFFFFFEu;
  std::uint32_t word_index = ALWAYS;
  std::uint32_t word_count = 0;
  std::uint64_t word = 0;
  std::uint64_t len = 0;
};
struct LexerFutureBriefs {
  std::vector<LexerFutureBrief> states;
  std::optional<std::uint32_t> ignore_terminal;
};

struct Constraint {
  // ---- run-time caches
  RuntimeCaches caches;

  // ---- artifact fields, in payload order
  automata::Dwa parser_dwa;
  LabelWeights parser_top_accept;
  compiler::glr::GLRTable table;
  std::vector<std::string> terminal_display_names;
  std::optional<automata::lexer::Tokenizer> tokenizer;
  std::optional<std::uint32_t> ignore_terminal;
  std::vector<SpecialTokenTerminal> special_token_terminals;
  LabelWeights possible_matches;
  std::vector<std::uint32_t> state_to_internal_tsid;
  std::vector<std::vector<std::uint32_t>> internal_tsid_to_states;
  std::vector<std::uint32_t> original_token_to_internal;
  std::vector<std::vector<std::uint32_t>> internal_token_to_tokens;
  // The tokens that stand for text: never a special token, whatever bytes
  // its vocabulary gave it (compiles read the vocabulary without them, loads
  // refuse or drop such bytes), so the commit, the trie walk and `forced`
  // treat a special token as its terminal alone.
  std::shared_ptr<const TokenBytes> token_bytes = std::make_shared<const TokenBytes>();
  absl::btree_map<std::uint32_t, std::string> internal_token_bytes;
  std::uint64_t word_group_sparse_total_entries = 0;

  // ---- not saved, outside the derived tables: filled by a compile only
  CommitTemplateList commit_templates;

  // ---- derived tables
  std::vector<SparseMaskList> internal_token_buf_masks;
  InternalMaskTables mask_tables;
  TokenSetMap<DenseInternalMask> dense_token_masks;
  TokenSetSet direct_sparse_weight_sets;
  TokenSetMap<DenseRow> final_weight_sets;
  TokenSetMap<SparseMaskList> final_weight_sparse_sets;
  std::vector<DwaFastTransitions> dwa_fast_transitions;
  std::vector<LexerByteRow> tokenizer_fast_transitions;
  // Built beside the byte rows, for the scans that step them.
  LexerAcceptLists tokenizer_accepts;
  // Built beside them too, for the open-lexeme questions of the commit.
  LexerFutureBriefs tokenizer_future_briefs;
  std::shared_ptr<const DenseInternalMask> seed_dense = std::make_shared<const DenseInternalMask>();
  // The same words as the accumulators of the mask paths share them: a seed
  // list that removes nothing holds this array, not a copy.
  ds::gss::Words seed_words;
  // `dense_token_masks` in the form the accumulator kernels read.
  ds::gss::TokenSetWordCache token_set_dense_words;
  platform::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, SharedDenseInternalMask, PairHash> seed_weight_masks;
  std::uint64_t internal_mask_words = 0;
};

// The first special token that `token_bytes` gives bytes; none when there is
// none, as in every record (see `Constraint::token_bytes`).
std::optional<std::uint32_t> special_token_with_text(const std::vector<SpecialTokenTerminal>& specials,
                                                     const TokenBytes& token_bytes);
// Stops (internal error) when the record's token bytes hold a special token:
// its commit, its trie and `forced` would read the token as text.
void require_text_token_bytes(const Constraint& record);

// Largest token id: the last key of `token_bytes` or the largest special
// token id, whichever is larger; none without tokens.
std::optional<std::uint32_t> record_max_token_id(const Constraint& record);
// A dynamic record has no token-level tables: its masks come from the
// trie walk instead of the precompiled automaton.
bool record_is_dynamic(const Constraint& record);
// Largest token id / 32 + 1; 0 without tokens. The Python bitmask length.
std::uint64_t record_mask_word_count(const Constraint& record);

// The epsilon closures of the record's lexer states, built on first use and
// kept with the tokenizer (shared by every copy of it); empty without one.
const automata::lexer::EpsilonClosureTable& record_epsilon_closures(const Constraint& record);

LexerByteRow lexer_state_byte_row(const automata::lexer::DFA& dfa, std::uint32_t state);
// One row per lexer state; none for a lexer with epsilon states.
std::vector<LexerByteRow> build_lexer_byte_rows(const automata::lexer::DFA& dfa);
// Empty where the byte rows are (a lexer with epsilon states).
LexerAcceptLists build_lexer_accept_lists(const automata::lexer::DFA& dfa);
// The brief of one future whose word form is `bits`.
LexerFutureBrief lexer_future_brief(const automata::lexer::GroupSet& future, const ds::BitSet& bits);
LexerFutureBriefs build_lexer_future_briefs(const automata::lexer::DFA& dfa,
                                            std::optional<std::uint32_t> ignore_terminal);

}  // namespace quarvel::runtime
