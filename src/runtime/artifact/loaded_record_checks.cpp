#include "runtime/artifact/loaded_record_checks.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>

#include "compiler/glr/table/table.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "platform/checksum.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/u16_blocks.hpp"
#include "runtime/codec/record_wire.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarvel::runtime::artifact {
namespace {

[[noreturn]] void refuse(const std::string& message) { throw ConstraintError::serialization(message); }

std::string str(std::uint64_t v) { return std::to_string(v); }

void check_below(std::uint64_t value, std::uint64_t bound, const std::string& what) {
  if (value >= bound) refuse(what + " " + str(value) + " is out of range (limit " + str(bound) + ")");
}

void check_bit_set_words(const ds::BitSet& set, const std::string& what) {
  if (set.words.size() != (set.len + 63) / 64) refuse(what + " bit set word count does not match its length");
}

void check_table(const compiler::glr::GLRTable& table) {
  // The structural validation of the table is an invariant check elsewhere;
  // here its finding is the artifact's fault.
  try {
    compiler::glr::table_validate(table, "loaded GLR table");
  } catch (const InternalStop& stop) {
    refuse(stop.what());
  }
  // A mask reads a state's advance row where a commit reads its action row:
  // a saved row that says otherwise would make the two disagree.
  for (std::size_t s = 0; s < table.advance_rows.size(); ++s) {
    check_bit_set_words(table.advance_rows[s], "advance row of state " + str(s));
    if (!(table.advance_rows[s] == compiler::glr::advance_row_of(table.action_rows[s], table.num_terminals)))
      refuse("advance row of state " + str(s) + " does not match its action row");
  }
}

void check_tokenizer(const automata::lexer::Tokenizer& tokenizer) {
  const automata::lexer::DFA& dfa = tokenizer.dfa();
  // Every scan starts in lexer state 0.
  if (dfa.states.empty()) refuse("lexer DFA has no start state");
  // The saved form reserves this target as its own marker, so a record that
  // holds it could not be saved again.
  for (std::size_t q = 0; q < dfa.states.size(); ++q) {
    for (const automata::lexer::DfaTransition& t : dfa.states[q].transitions) {
      if (t.target == automata::lexer::DEAD_TARGET)
        refuse("lexer DFA contains the reserved dead transition target (state " + str(q) + ")");
    }
  }
  if (tokenizer.terminal_count() != dfa.group_id_to_u8set.size()) {
    refuse("tokenizer terminal count " + str(tokenizer.terminal_count()) + " does not match the lexer group count " +
           str(dfa.group_id_to_u8set.size()));
  }
}

std::uint64_t largest_token_id(const SharedLoadedFields& f) {
  std::uint64_t largest = f.token_bytes.empty() ? 0 : f.token_bytes.rbegin()->first;
  for (const SpecialTokenTerminal& s : f.special_token_terminals) largest = std::max<std::uint64_t>(largest, s.token_id);
  return largest;
}

void check_dwa(const automata::Dwa& dwa) {
  const std::uint64_t n = dwa.states.size();
  if (n == 0) {
    if (dwa.start_state != 0) refuse("parser DWA without states has start state " + str(dwa.start_state));
    return;
  }
  check_below(dwa.start_state, n, "parser DWA start state");
  for (std::size_t s = 0; s < n; ++s) {
    for (const auto& [label, t] : dwa.states[s].transitions)
      check_below(t.target, n, "parser DWA state " + str(s) + " transition target");
  }
}

struct WeightBounds {
  std::uint64_t tsids;
  std::uint64_t internal_tokens;
};

// TSIDs and internal tokens of a weight below their counts (finalize walks
// every TSID of a weight's ranges); FULL stands for everything and names
// nothing.
void check_weight_tokens(const ds::Weight& weight, const WeightBounds& bounds, const std::string& what) {
  if (ds::weight_is_full(weight)) return;
  for (const ds::WeightEntry& e : weight->entries()) {
    check_below(e.end, bounds.tsids, what + " TSID");
    const auto ranges = e.tokens->ranges();
    if (!ranges.empty()) check_below(ranges.back().end, bounds.internal_tokens, what + " internal token");
  }
}

void check_weights(const Constraint& record, const WeightBounds& internal_tokens) {
  for (std::size_t s = 0; s < record.parser_dwa.states.size(); ++s) {
    const automata::DwaState& state = record.parser_dwa.states[s];
    const std::string where = "parser DWA state " + str(s);
    for (const auto& [label, t] : state.transitions) check_weight_tokens(t.weight, internal_tokens, where);
    if (state.final_weight) check_weight_tokens(*state.final_weight, internal_tokens, where + " final weight");
  }
  for (const auto& [label, w] : record.parser_top_accept) check_weight_tokens(w, internal_tokens, "top-accept weight");
  for (const auto& [terminal, w] : record.possible_matches)
    check_weight_tokens(w, internal_tokens, "possible-match weight of terminal " + str(terminal));
}

// The token table and the token bytes must describe one vocabulary: masks
// are as wide as the largest token id asks, and the two halves of the token
// id map are read in either direction (the buffer masks from one, the
// inverse lookups from the other), so they must be each other's inverse.
void check_token_table_agreement(const Constraint& record) {
  const std::vector<std::uint32_t>& to_internal = record.original_token_to_internal;
  if (to_internal.empty()) return;
  const std::uint64_t table_words = (to_internal.size() + 31) / 32;
  if (table_words != record_mask_word_count(record)) {
    refuse("token table of " + str(to_internal.size()) + " tokens (" + str(table_words) +
           " mask words) does not match the mask width " + str(record_mask_word_count(record)) +
           " of the largest token id");
  }
  std::uint64_t listed = 0;
  for (std::size_t j = 0; j < record.internal_token_to_tokens.size(); ++j) {
    for (std::uint32_t v : record.internal_token_to_tokens[j]) {
      if (v >= to_internal.size() || to_internal[v] != j)
        refuse("vocabulary token " + str(v) + " of internal token " + str(j) + " is not mapped back to it");
      ++listed;
    }
  }
  std::uint64_t mapped = 0;
  for (std::uint32_t j : to_internal) mapped += j != NO_INTERNAL_TOKEN;
  if (mapped != listed) {
    refuse("token-to-internal map names " + str(mapped) + " tokens but the internal tokens list " + str(listed));
  }
}

void check_id_maps(const Constraint& record) {
  const std::uint64_t lexer_states = record.tokenizer->dfa().states.size();
  const std::uint64_t tsids = record.internal_tsid_to_states.size();
  const std::uint64_t internal_tokens = record.internal_token_to_tokens.size();
  const std::uint64_t token_slots = record_mask_word_count(record) * 32;
  for (std::uint32_t tsid : record.state_to_internal_tsid) check_below(tsid, tsids, "TSID of a lexer state");
  for (const auto& states : record.internal_tsid_to_states)
    for (std::uint32_t q : states) check_below(q, lexer_states, "lexer state of a TSID");
  // Token v of the map lands in mask word v / 32.
  if (record.original_token_to_internal.size() > token_slots) {
    refuse("token-to-internal map of " + str(record.original_token_to_internal.size()) +
           " tokens exceeds the vocabulary's " + str(token_slots) + " token slots");
  }
  for (std::uint32_t j : record.original_token_to_internal) {
    if (j != NO_INTERNAL_TOKEN) check_below(j, internal_tokens, "internal token of a vocabulary token");
  }
  for (const auto& tokens : record.internal_token_to_tokens)
    for (std::uint32_t v : tokens) check_below(v, token_slots, "vocabulary token of an internal token");
  check_token_table_agreement(record);
}

// `name()` names the program in a refusal: a partition holds thousands of
// programs and a source table a hundred thousand entries, so a name is
// made only for the value refused.
template <typename Name>
void check_program(const DynamicTokenProgram& p, std::uint64_t branch_bound, std::uint64_t lexer_states,
                   std::uint64_t terminals, const Name& name) {
  for (std::uint32_t e : p.end_states)
    if (e >= lexer_states) check_below(e, lexer_states, name() + " end state");
  for (const auto& [terminal, program] : p.branches) {
    if (terminal >= terminals) check_below(terminal, terminals, name() + " branch terminal");
    if (program >= branch_bound) check_below(program, branch_bound, name() + " branch program");
  }
  // Mask evaluation merges these lists as sorted sets.
  if (std::adjacent_find(p.end_states.begin(), p.end_states.end(), std::greater_equal<>()) != p.end_states.end())
    refuse(name() + " end states are not strictly ascending");
  if (std::adjacent_find(p.branches.begin(), p.branches.end(), std::greater_equal<>()) != p.branches.end())
    refuse(name() + " branches are not strictly ascending");
}

// Root lists are sorted sets, and every token's program is one of its
// list's roots (the mask takes the roots as the programs a token starts in).
// Membership is read from a flag per program number: a table holds a
// hundred thousand entries.
void check_roots(const std::vector<std::uint16_t>& roots, const std::vector<std::uint16_t>& token_programs,
                 const std::string& what) {
  if (std::adjacent_find(roots.begin(), roots.end(), std::greater_equal<>()) != roots.end())
    refuse(what + " root programs are not strictly ascending");
  std::vector<std::uint8_t> is_root(roots.empty() ? 0 : std::size_t{roots.back()} + 1, 0);
  for (std::uint16_t r : roots) is_root[r] = 1;
  for (std::uint16_t v : token_programs) {
    if (v != NO_PROGRAM && (v >= is_root.size() || is_root[v] == 0))
      refuse(what + " token program " + str(v) + " is not among its root programs");
  }
}

// The per-token table is indexed by token id: no longer than the ids the
// token bytes name, a program only for a token the bytes name, and the
// token count the one the table holds (`check_token_count`, given what this
// returns: the tokens the table gives a program). The ids with a program
// ascend, so the token bytes are walked beside them instead of searched per
// id; with `by_id`, only the ids it lists without bytes (and those past it)
// are read.
std::uint64_t check_token_program_table(const DynamicTokenProgramPartition& partition, const TokenBytes& token_bytes,
                                        const TokenBytesIndex* by_id) {
  const std::vector<std::uint16_t>& table = partition.token_programs;
  std::uint64_t programs = 0;
  if (by_id != nullptr) {
    auto refuse_with_program = [&](std::size_t id) {
      if (table[id] != NO_PROGRAM) refuse("token " + str(id) + " without bytes has a token program");
    };
    for (std::uint32_t id : by_id->absent) {
      if (id >= table.size()) break;
      refuse_with_program(id);
    }
    for (std::size_t id = by_id->spans.size(); id < table.size(); ++id) refuse_with_program(id);
    // Counted 32 entries a block: the table is as long as the vocabulary.
    codec::for_each_named_block(reinterpret_cast<const std::uint8_t*>(table.data()), table.size(),
                                [&](std::size_t, std::uint32_t bits) { programs += std::popcount(bits); });
  } else {
    auto named = token_bytes.begin();
    for (std::size_t id = 0; id < table.size(); ++id) {
      if (table[id] == NO_PROGRAM) continue;
      ++programs;
      while (named != token_bytes.end() && named->first < id) ++named;
      if (named == token_bytes.end() || named->first != id) refuse("token " + str(id) + " without bytes has a token program");
    }
  }
  const std::uint64_t ids = token_bytes.empty() ? 1 : std::uint64_t{token_bytes.rbegin()->first} + 1;
  if (table.size() > ids)
    refuse("token-program table of " + str(table.size()) + " tokens exceeds the " + str(ids) + " token ids");
  return programs;
}

void check_token_count(const DynamicTokenProgramPartition& partition, std::uint64_t programs) {
  if (programs != partition.total_tokens) {
    refuse("token-program partition counts " + str(partition.total_tokens) + " tokens but its table holds " +
           str(programs));
  }
}

void check_program_entries(const std::vector<std::uint16_t>& entries, std::uint64_t programs, bool allow_none,
                           const std::string& what) {
  for (std::uint16_t v : entries) {
    if (allow_none && v == NO_PROGRAM) continue;
    check_below(v, programs, what);
  }
}

#if defined(__x86_64__)
bool has_wide_integer_lanes() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The bound below over 64 entries a step, sixteen a register, where the
// processor has 256-bit integer lanes: a load checks a dozen full tables of
// a hundred thousand entries. The lanes of `over` are nonzero past the
// bound; returns the entries read (the rest, fewer than 64, are the caller's).
__attribute__((target("avx2"))) std::size_t entries_over_bound_wide(const std::uint8_t* at, std::size_t n,
                                                                    std::uint16_t bound, bool& over_bound) {
  const __m256i one = _mm256_set1_epi16(1), limit = _mm256_set1_epi16(static_cast<short>(bound));
  __m256i over = _mm256_setzero_si256();
  std::size_t t = 0;
  for (; t + 64 <= n; t += 64) {
    const auto* block = reinterpret_cast<const __m256i*>(at + 2 * t);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
      over = _mm256_or_si256(over, _mm256_subs_epu16(_mm256_add_epi16(_mm256_loadu_si256(block + k), one), limit));
  }
  over_bound = _mm256_testz_si256(over, over) == 0;
  return t;
}
#endif

// Whether the roots are the programs 0 .. k - 1 (a full source's every
// program starts some token) and every entry is NO_PROGRAM or below k: then
// the table meets its checks, read as one bound over eight entries at a time.
// `table` holds `n` entries in the machine's byte order (a saved table on a
// little-endian host is read where it lies); with `maxima`, those of its
// saved entries, already taken as its bytes were checksummed, the bound is
// read from them instead.
bool all_below_roots_prefix(const void* table, std::size_t n, const std::vector<std::uint16_t>& roots,
                            const platform::U16Maxima* maxima = nullptr) {
  const auto* at = static_cast<const std::uint8_t*>(table);
  const std::size_t k = roots.size();
  if (k == 0 || roots.back() != k - 1 || roots.front() != 0 || k >= NO_PROGRAM) return false;
  if (std::adjacent_find(roots.begin(), roots.end(), std::greater_equal<>()) != roots.end()) return false;
  // Entries plus one: NO_PROGRAM wraps to 0, the others must be at most k.
  const auto bound = static_cast<std::uint16_t>(k);
  if (maxima != nullptr) return maxima->largest_plus_one <= bound;
  std::size_t t = 0;
#if defined(__x86_64__)
  if (has_wide_integer_lanes()) {
    bool over_bound = false;
    t = entries_over_bound_wide(at, n, bound, over_bound);
    if (over_bound) return false;
  }
#endif
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi16(1), limit = _mm_set1_epi16(static_cast<short>(bound));
  __m128i over = _mm_setzero_si128();
  for (; t + 8 <= n; t += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2 * t));
    over = _mm_or_si128(over, _mm_subs_epu16(_mm_add_epi16(v, one), limit));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
  for (; t < n; ++t) {
    std::uint16_t v;
    std::memcpy(&v, at + 2 * t, sizeof v);
    if (static_cast<std::uint16_t>(v + 1) > bound) return false;
  }
  return true;
}

// `n` saved (little-endian) entries as values.
std::vector<std::uint16_t> saved_entries(const std::uint8_t* saved, std::size_t n) {
  std::vector<std::uint16_t> out(n);
  for (std::size_t t = 0; t < n; ++t) out[t] = codec::saved_u16(saved, t);
  return out;
}

// The commonest of a few evenly spaced entries of `n` at `at`; which one
// is taken changes only the speed of the pass that skips it.
std::uint16_t sampled_common_entry(const std::uint8_t* at, std::size_t n) {
  constexpr std::size_t SAMPLES = 31;
  std::uint16_t sample[SAMPLES];
  const std::size_t taken = std::min(n, SAMPLES);
  for (std::size_t k = 0; k < taken; ++k) std::memcpy(&sample[k], at + 2 * (k * n / taken), sizeof sample[k]);
  std::uint16_t common = NO_PROGRAM;
  std::size_t best = 0;
  for (std::size_t k = 0; k < taken; ++k) {
    const auto seen = static_cast<std::size_t>(std::count(sample, sample + taken, sample[k]));
    if (seen > best) {
      best = seen;
      common = sample[k];
    }
  }
  return common;
}

// Whether every one of `n` entries at `at` has its flag in `allowed`. The
// top level's table names one program for nearly every token, so the
// entries equal to the commonest one are passed over 32 a block and only
// the others read a flag apiece.
bool entries_allowed(const std::uint8_t* at, std::size_t n, const std::vector<std::uint8_t>& allowed) {
  const std::uint16_t common = sampled_common_entry(at, n);
  std::uint8_t all_allowed = allowed[common];
  constexpr std::size_t BLOCK = 32;
  std::size_t t = 0;
  for (; t + BLOCK <= n; t += BLOCK) {
    for (std::uint32_t bits = platform::u16_differing_in_block(at + 2 * t, common); bits != 0; bits &= bits - 1) {
      std::uint16_t v;
      std::memcpy(&v, at + 2 * (t + static_cast<std::size_t>(std::countr_zero(bits))), sizeof v);
      all_allowed &= allowed[v];
    }
  }
  for (; t < n; ++t) {
    std::uint16_t v;
    std::memcpy(&v, at + 2 * t, sizeof v);
    all_allowed &= allowed[v];
  }
  return all_allowed != 0;
}

// A full table (the top level's or a full source's) against its roots,
// whose bounds are already checked: every entry NO_PROGRAM or below the
// program count and among the roots, which ascend. The tables are a hundred
// thousand entries each, so one pass reads a flag per program number (a
// root, or NO_PROGRAM); a table it finds at fault is checked again, in the
// order that names the fault. `table` holds `n` entries in the machine's
// byte order (a saved table is read where it lies).
void check_full_table(const void* table, std::size_t n, const std::vector<std::uint16_t>& roots, std::uint64_t programs,
                      const std::string& entry_what, const std::string& roots_what,
                      const platform::U16Maxima* maxima = nullptr) {
  if (all_below_roots_prefix(table, n, roots, maxima)) return;
  std::vector<std::uint8_t> allowed(std::size_t{NO_PROGRAM} + 1, 0);
  allowed[NO_PROGRAM] = 1;
  for (std::uint16_t r : roots) allowed[r] = 1;
  if (entries_allowed(static_cast<const std::uint8_t*>(table), n, allowed)) {
    if (std::adjacent_find(roots.begin(), roots.end(), std::greater_equal<>()) != roots.end())
      refuse(roots_what + " root programs are not strictly ascending");
    return;
  }
  std::vector<std::uint16_t> values(n);
  if (n != 0) std::memcpy(values.data(), table, 2 * n);
  check_program_entries(values, programs, true, entry_what);
  check_roots(roots, values, roots_what);
}
void check_full_table(const std::vector<std::uint16_t>& table, const std::vector<std::uint16_t>& roots,
                      std::uint64_t programs, const std::string& entry_what, const std::string& roots_what,
                      const platform::U16Maxima* maxima = nullptr) {
  check_full_table(table.data(), table.size(), roots, programs, entry_what, roots_what, maxima);
}

// The first single-state source of each lexer state, as the index finds a
// derived source's base; kept in a map since a hostile artifact may hold
// hundreds of thousands of (empty) sources.
class SingleStateSources {
 public:
  explicit SingleStateSources(const DynamicTokenProgramPartition& partition) : partition_(partition) {
    for (std::size_t i = 0; i < partition.sources.size(); ++i)
      if (partition.sources[i].source_states.size() == 1) first_.try_emplace(partition.sources[i].source_states[0], i);
  }
  const DynamicSourceTokenProgramPartition* find(std::uint32_t state) const {
    const auto it = first_.find(state);
    return it == first_.end() ? nullptr : &partition_.sources[it->second];
  }

 private:
  const DynamicTokenProgramPartition& partition_;
  platform::FlatHashMap<std::uint32_t, std::size_t> first_;
};

std::string source_what(std::size_t index) { return "token-program source " + str(index); }

// The checks of a source that read no other source: its states, programs
// and roots, its table's length and, for a full source, its table.
// `top_programs` and `tokens` are the partition's program count and table
// length; `unread_entries`, when given, are the saved entries of a table the
// source holds unread, checked where they lie (read into values only to
// name a fault); `unread_maxima`, when given, are those of these entries.
void check_source_alone(std::uint64_t top_programs, std::size_t tokens, const DynamicSourceTokenProgramPartition& source,
                        std::size_t index, std::uint64_t lexer_states, std::uint64_t terminals,
                        const std::uint8_t* unread_entries = nullptr,
                        const platform::U16Maxima* unread_maxima = nullptr) {
  const std::string what = source_what(index);
  for (std::uint32_t q : source.source_states) check_below(q, lexer_states, what + " source state");
  for (std::size_t i = 0; i < source.programs.size(); ++i)
    check_program(source.programs[i], top_programs, lexer_states, terminals, [&] { return what + " program " + str(i); });
  const std::uint64_t own = source.programs.size();
  check_program_entries(source.root_programs, own, false, what + " root program");
  if (source.token_programs.size() != tokens) refuse(what + " token-program count does not match the partition's");
  if (source.base_source_state) return;
  if (unread_entries != nullptr) {
    const std::size_t n = source.token_programs.size();
    if constexpr (std::endian::native == std::endian::little)
      check_full_table(unread_entries, n, source.root_programs, own, what + " token program", what, unread_maxima);
    else
      check_full_table(saved_entries(unread_entries, n), source.root_programs, own, what + " token program", what,
                       unread_maxima);
    return;
  }
  source.token_programs.with_dense([&](const std::vector<std::uint16_t>& table) {
    check_full_table(table, source.root_programs, own, what + " token program", what);
  });
}

// A derived source's saved entries, eight at a time, as `summarize_base_patch`
// notes them: the largest own entry (base bit clear) and the base programs
// the entries need (the largest base program named plus one, 0 for none),
// over the first `read` entries (the rest, fewer than eight, are left to the
// caller). A derived table names much of the vocabulary, and a note per
// named entry was the largest part of a load's checks.
struct SavedPatchNotes {
  std::int32_t largest_own = -1;  // -1 for none
  std::uint32_t base_needed = 0;
  std::size_t read = 0;
};
#if defined(__SSE2__)
constexpr bool SAVED_PATCH_LANES = std::endian::native == std::endian::little;

// As signed lanes, own entries are the non-negative ones. Plus one and with
// the top bit flipped, an entry that names base program b is b + 1,
// NO_PROGRAM the least value and an own entry at most 0: the largest lane of
// each is one signed maximum.
static_assert(NO_PROGRAM == 0xFFFF && BASE_PROGRAM_BIT == 0x8000);

#if defined(__x86_64__)
// Sixteen entries a register where the processor has 256-bit integer lanes,
// over the blocks of 64 entries; `own` and `needed` go on from the lanes'
// maxima. Here the base programs are read as unsigned lanes plus one:
// NO_PROGRAM is 0, an own entry at most 0x8000 and an entry that names
// base program b is 0x8001 + b, so one unsigned maximum, less 0x8000,
// gives the base programs needed (a step less a register than the signed
// form), and a block of NO_PROGRAM is told by one test of its lanes' and.
__attribute__((target("avx2"))) std::size_t saved_patch_notes_wide(const std::uint8_t* saved, std::size_t n,
                                                                   std::int16_t& own_largest,
                                                                   std::int16_t& needed_largest) {
  constexpr std::uint16_t BASE_FROM = 0x8000;
  const __m256i one = _mm256_set1_epi16(1), none = _mm256_set1_epi16(-1);
  __m256i own = _mm256_set1_epi16(own_largest);
  __m256i raised = _mm256_set1_epi16(
      static_cast<short>(needed_largest > 0 ? BASE_FROM + static_cast<std::uint16_t>(needed_largest) : 0));
  // (A lambda would not take the function's target, so the steps are written out.)
  std::size_t t = 0;
  for (; t + 64 <= n; t += 64) {
    const auto* at = reinterpret_cast<const __m256i*>(saved + 2 * t);
    const __m256i v[4] = {_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1), _mm256_loadu_si256(at + 2),
                          _mm256_loadu_si256(at + 3)};
    const __m256i all = _mm256_and_si256(_mm256_and_si256(v[0], v[1]), _mm256_and_si256(v[2], v[3]));
    if (_mm256_testc_si256(all, none)) continue;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      own = _mm256_max_epi16(own, v[k]);
      raised = _mm256_max_epu16(raised, _mm256_add_epi16(v[k], one));
    }
  }
  alignas(32) std::int16_t owns[16];
  alignas(32) std::uint16_t raiseds[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(owns), own);
  _mm256_store_si256(reinterpret_cast<__m256i*>(raiseds), raised);
  own_largest = *std::max_element(owns, owns + 16);
  const std::uint16_t largest_raised = *std::max_element(raiseds, raiseds + 16);
  needed_largest = static_cast<std::int16_t>(largest_raised > BASE_FROM ? largest_raised - BASE_FROM : 0);
  return t;
}

#endif

SavedPatchNotes saved_patch_notes(const std::uint8_t* saved, std::size_t n) {
  std::int16_t own_largest = -1, needed_largest = 0;
  std::size_t t = 0;
#if defined(__x86_64__)
  if (has_wide_integer_lanes()) t = saved_patch_notes_wide(saved, n, own_largest, needed_largest);
#endif
  const __m128i one = _mm_set1_epi16(1), top = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i own = _mm_set1_epi16(own_largest), needed = _mm_set1_epi16(needed_largest);
  auto step = [&](__m128i v) {
    own = _mm_max_epi16(own, v);
    needed = _mm_max_epi16(needed, _mm_xor_si128(_mm_add_epi16(v, one), top));
  };
  auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(saved + 2 * at)); };
  // Many blocks of a patch name nothing: 32 entries of NO_PROGRAM are
  // passed over with one test.
  for (; t + 32 <= n; t += 32) {
    const __m128i a = load(t), b = load(t + 8), c = load(t + 16), d = load(t + 24);
    const __m128i all = _mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(all, _mm_set1_epi16(-1))) == 0xFFFF) continue;
    step(a);
    step(b);
    step(c);
    step(d);
  }
  for (; t + 8 <= n; t += 8) step(load(t));
  alignas(16) std::int16_t owns[8], neededs[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(owns), own);
  _mm_store_si128(reinterpret_cast<__m128i*>(neededs), needed);
  SavedPatchNotes out;
  out.largest_own = *std::max_element(owns, owns + 8);
  out.base_needed = static_cast<std::uint32_t>(*std::max_element(neededs, neededs + 8));
  out.read = t;
  return out;
}
#else
constexpr bool SAVED_PATCH_LANES = false;
SavedPatchNotes saved_patch_notes(const std::uint8_t*, std::size_t) { return {}; }
#endif

// What a derived source's patch entries ask of its base, gathered where the
// source is read (side by side with the others), so that the check against
// the base, once every source is read, is one comparison: the largest base
// program named, and whether every own program named is one of the source's.
BasePatchSummary summarize_base_patch(const DynamicSourceTokenProgramPartition& source,
                                      const std::uint8_t* unread_entries = nullptr,
                                      const platform::U16Maxima* unread_maxima = nullptr) {
  BasePatchSummary out;
  const std::uint64_t own = source.programs.size();
  bool own_named = true;
  std::uint32_t largest_base = 0;
  bool names_base = false;
  auto note = [&](std::uint16_t v) {
    if (v == NO_PROGRAM) return;
    if (v & BASE_PROGRAM_BIT) {
      names_base = true;
      largest_base = std::max<std::uint32_t>(largest_base, v & ~BASE_PROGRAM_BIT);
    } else if (v >= own) {
      own_named = false;
    }
  };
  const SourceTokenTable& table = source.token_programs;
  // The maxima read as the lanes' are: an own entry is a non-negative
  // signed value, and an entry that names base program b is 0x8001 + b
  // once raised by one.
  constexpr std::uint16_t BASE_FROM = 0x8000;
  if (unread_entries != nullptr && unread_maxima != nullptr) {
    own_named = unread_maxima->largest_signed < 0 || static_cast<std::uint64_t>(unread_maxima->largest_signed) < own;
    names_base = unread_maxima->largest_plus_one > BASE_FROM;
    largest_base = names_base ? unread_maxima->largest_plus_one - BASE_FROM - 1u : 0;
  } else if (unread_entries != nullptr && SAVED_PATCH_LANES) {
    const SavedPatchNotes lanes = saved_patch_notes(unread_entries, table.size());
    own_named = lanes.largest_own < 0 || static_cast<std::uint64_t>(lanes.largest_own) < own;
    names_base = lanes.base_needed != 0;
    largest_base = names_base ? lanes.base_needed - 1 : 0;
    for (std::size_t t = lanes.read; t < table.size(); ++t) note(codec::saved_u16(unread_entries, t));
  } else if (unread_entries != nullptr) {
    codec::for_each_named_block(unread_entries, table.size(), [&](std::size_t first, std::uint32_t bits) {
      for (; bits != 0; bits &= bits - 1)
        note(codec::saved_u16(unread_entries, first + static_cast<std::size_t>(std::countr_zero(bits))));
    });
  } else if (table.is_sparse()) {
    for (std::uint16_t v : table.sparse_entries()) note(v);
  } else {
    table.with_dense([&](const std::vector<std::uint16_t>& dense) {
      for (std::uint16_t v : dense) note(v);
    });
  }
  out.own_named = own_named;
  out.base_programs_needed = names_base ? std::uint64_t{largest_base} + 1 : 0;
  return out;
}

// A derived source against its base: the base is a full source, and every
// patch entry names one of its own programs or one of the base's. With the
// source's `summary`, entries are read again only to name a fault, from
// `table_of()` (the source's table with its entries).
template <typename TableOf>
void check_source_base(const SingleStateSources& single_state, const DynamicSourceTokenProgramPartition& source,
                       std::size_t index, const BasePatchSummary* summary, const TableOf& table_of) {
  if (!source.base_source_state) return;
  const std::uint64_t own = source.programs.size();
  const DynamicSourceTokenProgramPartition* base = single_state.find(*source.base_source_state);
  if (base == nullptr || base->base_source_state) refuse(source_what(index) + " names no full base partition");
  if (summary != nullptr && summary->own_named && summary->base_programs_needed <= base->programs.size()) return;
  auto check_patch = [&](std::uint16_t v) {
    if (v == NO_PROGRAM) return;
    if (v & BASE_PROGRAM_BIT) {
      if ((v & ~BASE_PROGRAM_BIT) >= base->programs.size())
        check_below(v & ~BASE_PROGRAM_BIT, base->programs.size(), source_what(index) + " base program");
    } else if (v >= own) {
      check_below(v, own, source_what(index) + " patch program");
    }
  };
  // A table held as its named ids is checked through them alone: every
  // other entry is NO_PROGRAM.
  const SourceTokenTable& table = table_of();
  if (table.is_sparse()) {
    for (std::uint16_t v : table.sparse_entries()) check_patch(v);
    return;
  }
  table.with_dense([&](const std::vector<std::uint16_t>& dense) {
    for (std::uint16_t v : dense) check_patch(v);
  });
}

struct PartitionBounds {
  std::uint64_t lexer_states;
  std::uint64_t terminals;
};

PartitionBounds partition_bounds(const automata::lexer::Tokenizer& tokenizer) {
  return {tokenizer.dfa().states.size(), tokenizer.dfa().group_id_to_u8set.size()};
}

// The partition's checks that read its programs and its per-token table
// alone (the fields saved before its sources), but the token count, saved
// after them: the tokens the table gives a program, for `check_token_count`.
std::uint64_t check_partition_top(const DynamicTokenProgramPartition& partition, PartitionBounds bounds,
                                  const TokenBytes& token_bytes, const TokenBytesIndex* by_id) {
  if (by_id != nullptr && (!by_id->dense() || by_id->source.get() != &token_bytes))
    internal_stop("loaded partition check: the by-id table is not that of the token bytes");
  const std::uint64_t top = partition.programs.size();
  if (top == 0) refuse("token-program partition has no program 0");
  if (!(partition.programs[0] == DynamicTokenProgram{true, {}, {}}))
    refuse("token program 0 is not the accepting empty program");
  // Branches point only to earlier programs, so evaluation always ends.
  for (std::size_t i = 0; i < top; ++i)
    check_program(partition.programs[i], i, bounds.lexer_states, bounds.terminals, [&] { return "token program " + str(i); });
  check_program_entries(partition.root_programs, top, false, "root token program");
  check_full_table(partition.token_programs, partition.root_programs, top, "token program of a vocabulary token",
                   "token-program partition");
  return check_token_program_table(partition, token_bytes, by_id);
}

// The checks of the sources but those of each source alone, which
// `source_alone` runs (or reports as already run, throwing what they found).
template <typename SourceAlone, typename SummaryOf>
void check_partition_sources(const DynamicTokenProgramPartition& partition, const SourceAlone& source_alone,
                             const SummaryOf& summary_of) {
  const SingleStateSources single_state(partition);
  for (std::size_t i = 0; i < partition.sources.size(); ++i) {
    source_alone(i);
    // A source whose table is unread is read whole to name a fault.
    check_source_base(single_state, partition.sources[i], i, summary_of(i),
                      [&]() -> const SourceTokenTable& { return built_source(partition, i)->token_programs; });
    if (i > 0 && !(partition.sources[i - 1].source_states < partition.sources[i].source_states))
      refuse("token-program source " + str(i) + " is not ordered after source " + str(i - 1));
  }
}

template <typename SourceAlone, typename SummaryOf>
void check_partition(const DynamicTokenProgramPartition& partition, PartitionBounds bounds, const TokenBytes& token_bytes,
                     const TokenBytesIndex* by_id, const SourceAlone& source_alone, const SummaryOf& summary_of) {
  check_token_count(partition, check_partition_top(partition, bounds, token_bytes, by_id));
  check_partition_sources(partition, source_alone, summary_of);
}

}  // namespace

void check_loaded_shared_fields(const SharedLoadedFields& f, std::uint32_t max_token_id) {
  check_table(f.table);
  check_tokenizer(f.tokenizer);
  const std::uint64_t terminals = f.tokenizer.dfa().group_id_to_u8set.size();
  if (f.ignore_terminal) check_below(*f.ignore_terminal, terminals, "ignore terminal");
  for (const SpecialTokenTerminal& s : f.special_token_terminals)
    check_below(s.terminal_id, std::max<std::uint64_t>(terminals, f.table.num_terminals), "special-token terminal");
  const std::uint64_t largest = largest_token_id(f);
  if (largest > max_token_id) refuse("token id " + str(largest) + " exceeds the largest loadable id " + str(max_token_id));
}

// A special token stands for its terminal alone. A compile reads the
// vocabulary without the special tokens' bytes (they never reach the token
// bytes, the id map, the possible matches or the parser weights), so a saved
// record that holds bytes for one was compiled by a build that lexed them:
// its tables treat the token as text as well, and its masks would allow it
// where the commit refuses it. The token bytes are the one mark of such a
// record; the tables cannot be mended after the fact, so it is refused.
void check_special_tokens_not_text(const Constraint& record) {
  if (std::optional<std::uint32_t> id = special_token_with_text(record.special_token_terminals, *record.token_bytes))
    refuse("special token " + str(*id) +
           " is held as text in token_bytes (saved by an older build that read its bytes); compile the "
           "constraint again");
}

void check_loaded_static_fields(const Constraint& record) {
  check_special_tokens_not_text(record);
  check_dwa(record.parser_dwa);
  check_id_maps(record);
  // Without a TSID map a TSID is the lexer state itself.
  const std::uint64_t tsids = record.internal_tsid_to_states.empty() ? record.tokenizer->dfa().states.size()
                                                                     : record.internal_tsid_to_states.size();
  check_weights(record, {tsids, record.internal_token_to_tokens.size()});
}

void check_loaded_token_program_partition(const DynamicTokenProgramPartition& partition,
                                          const automata::lexer::Tokenizer& tokenizer, const TokenBytes& token_bytes,
                                          const TokenBytesIndex* by_id) {
  const PartitionBounds bounds = partition_bounds(tokenizer);
  check_partition(partition, bounds, token_bytes, by_id, [&](std::size_t i) {
    check_source_alone(partition.programs.size(), partition.token_programs.size(), partition.sources[i], i,
                       bounds.lexer_states, bounds.terminals);
  }, [](std::size_t) -> const BasePatchSummary* { return nullptr; });
}

LoadedPartitionChecks::LoadedPartitionChecks(const automata::lexer::Tokenizer& tokenizer, const TokenBytes& token_bytes,
                                             const TokenBytesIndex* by_id)
    : tokenizer_(tokenizer), token_bytes_(token_bytes), by_id_(by_id) {}

void LoadedPartitionChecks::source_read(const DynamicTokenProgramPartition& read_so_far, std::size_t index,
                                        const DynamicSourceTokenProgramPartition& source,
                                        const std::uint8_t* unread_entries, const platform::U16Maxima* unread_maxima) {
  const PartitionBounds bounds = partition_bounds(tokenizer_);
  // The first source read also checks the partition's top (its fields are
  // read before any source), while the other threads read on.
  if (!top_taken_.exchange(true, std::memory_order_relaxed)) check_top(read_so_far);
  std::exception_ptr fault;
  try {
    check_source_alone(read_so_far.programs.size(), read_so_far.token_programs.size(), source, index, bounds.lexer_states,
                       bounds.terminals, unread_entries, unread_maxima);
  } catch (...) {
    fault = std::current_exception();
  }
  std::optional<BasePatchSummary> summary;
  if (!fault && source.base_source_state) summary = summarize_base_patch(source, unread_entries, unread_maxima);
  const std::lock_guard<std::mutex> lock(mutex_);
  checked_.push_back(index);
  if (fault) faults_.emplace(index, fault);
  if (summary) summaries_.emplace(index, *summary);
}

void LoadedPartitionChecks::check_top(const DynamicTokenProgramPartition& partition) {
  try {
    top_programs_ = check_partition_top(partition, partition_bounds(tokenizer_), token_bytes_, by_id_);
  } catch (...) {
    top_fault_ = std::current_exception();
  }
  top_checked_.store(true, std::memory_order_release);
}

void LoadedPartitionChecks::finish(const DynamicTokenProgramPartition& partition) {
  if (!top_taken_.exchange(true, std::memory_order_relaxed)) check_top(partition);
  if (!top_checked_.load(std::memory_order_acquire))
    internal_stop("loaded partition check: finished before the top-level checks");
  if (top_fault_) std::rethrow_exception(top_fault_);
  check_token_count(partition, top_programs_);
  std::vector<std::uint8_t> checked(partition.sources.size(), 0);
  for (std::size_t i : checked_)
    if (i < checked.size()) checked[i] = 1;
  const PartitionBounds bounds = partition_bounds(tokenizer_);
  check_partition_sources(partition, [&](std::size_t i) {
    if (checked[i] == 0) {
      check_source_alone(partition.programs.size(), partition.token_programs.size(), *built_source(partition, i), i,
                         bounds.lexer_states, bounds.terminals);
      return;
    }
    if (const auto it = faults_.find(i); it != faults_.end()) std::rethrow_exception(it->second);
  }, [&](std::size_t i) -> const BasePatchSummary* {
    const auto it = summaries_.find(i);
    return it == summaries_.end() ? nullptr : &it->second;
  });
}

}  // namespace quarvel::runtime::artifact
