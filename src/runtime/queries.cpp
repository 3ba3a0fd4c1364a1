#include "runtime/queries.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/gss_ops.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/commit/open_lexeme.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/mask/entry.hpp"
#include "runtime/mask/last_mask.hpp"

namespace quarvel::runtime {
namespace {

bool bit_set(std::span<const std::uint32_t> mask, std::uint32_t id) {
  return id / 32 < mask.size() && ((mask[id / 32] >> (id % 32)) & 1u);
}

// The next word at or after `from` with a set bit, or `end`. Most words of a
// mask are empty where something may be forced: they are skipped in a loop
// that holds nothing else.
const std::uint32_t* next_set_word(const std::uint32_t* from, const std::uint32_t* end) {
  while (from != end && *from == 0) ++from;
  return from;
}

// The first byte shared by every allowed token with bytes, read from a
// whole mask (where trial commits cannot tell: a record whose trie points
// outside its arrays); none when there is no such token or two of them
// differ. Special tokens have no bytes in the record: they never force a
// byte, and an allowed one (an end token where the text may end) is a choice
// beside the byte, so nothing is forced then. Only when no token with bytes
// is allowed does the single-token phase take them.
std::optional<unsigned char> forced_byte(const Constraint& record, std::span<const std::uint32_t> mask) {
  for (const SpecialTokenTerminal& s : record.special_token_terminals)
    if (bit_set(mask, s.token_id)) return std::nullopt;
  std::optional<unsigned char> byte;
  const std::uint32_t* const begin = mask.data();
  const std::uint32_t* const end = begin + mask.size();
  for (const std::uint32_t* w = next_set_word(begin, end); w != end; w = next_set_word(w + 1, end)) {
    for (std::uint32_t bits = *w; bits; bits &= bits - 1) {
      const auto id = static_cast<std::uint32_t>(static_cast<std::size_t>(w - begin) * 32 +
                                                 static_cast<std::size_t>(std::countr_zero(bits)));
      std::optional<std::string_view> bytes = commit::lookup_token_bytes(record, id);
      if (!bytes) return std::nullopt;
      if (bytes->empty()) continue;
      const auto first = static_cast<unsigned char>(bytes->front());
      if (byte && *byte != first) return std::nullopt;
      byte = first;
    }
  }
  return byte;
}

// What the allowed tokens of a state say about the next forced byte, read
// from trial commits instead of a mask: a token is allowed exactly when its
// bytes commit, and a text that dies at a byte dies at every longer text,
// so the bytes that begin allowed tokens are among those whose own commit
// keeps the parse alive, and one of those begins an allowed token as soon as
// some token below it in the trie commits (the one-byte token first).
struct NextByte {
  enum class Kind {
    Forced,       // every allowed token with bytes begins with `byte`, no special token is allowed
    Choice,       // two allowed tokens at least: nothing is forced, not even a single token
    Nothing,      // no token at all is allowed
    LoneSpecial,  // the special token `token` is the one allowed token
    Unsettled,    // nothing is forced by its bytes; whether one token alone is allowed is left to the mask
  };
  Kind kind = Kind::Unsettled;
  unsigned char byte = 0;
  std::uint32_t token = 0;
};

// Bytes whose one-byte commits live or die together, so that one trial
// commit answers for each group. A byte reaches the parse only through the
// lexer states it leads to, and of a lexer state only through the terminals
// it accepts and those it can still reach: bytes leading every live lexer
// state to states alike in both sets are one group (the letters, escapes and
// multi-byte leads of a string body, say). Groups come largest first: where
// nothing is forced, a large live group settles the choice by itself.
struct ByteGroups {
  std::size_t count = 0;
  std::array<unsigned char, 256> members;  // the bytes of each group in turn, ascending within a group
  std::array<std::uint16_t, 257> begin;    // per group, where its bytes start in `members`; then the end
  std::array<std::uint16_t, 256> order;    // group indices, largest first
  std::span<const unsigned char> bytes_of(std::uint16_t g) const {
    return std::span<const unsigned char>(members.data() + begin[g], begin[g + 1] - begin[g]);
  }
  std::span<const std::uint16_t> largest_first() const { return std::span<const std::uint16_t>(order.data(), count); }
};

// Beyond this many distinct targets the groups by target stand as they are:
// comparing their sets pairwise would cost more than the commits it saves.
inline constexpr std::size_t MERGED_TARGET_GROUPS_LIMIT = 64;

// The lexer states each byte leads the live lexer states to, one key per
// byte that some live state takes: with byte rows, one target per live
// state (NO_LEXER_STATE where it dies); with epsilon states, per live
// state the count of its target set, then the set.
struct ByteTargets {
  std::array<unsigned char, 256> taken;
  std::size_t taken_count = 0;
  std::array<std::uint32_t, 257> key_begin;  // per taken byte, where its key starts in `keys`
  std::vector<std::uint32_t> keys;
  bool one_target_per_state = true;  // keys hold targets only (the byte-row form)
  std::span<const std::uint32_t> key(std::size_t i) const {
    return std::span<const std::uint32_t>(keys.data() + key_begin[i], key_begin[i + 1] - key_begin[i]);
  }
};

ByteTargets byte_targets(const Constraint& record, const ParserStacks& stacks) {
  ByteTargets out;
  const std::vector<LexerByteRow>& rows = record.tokenizer_fast_transitions;
  if (!commit::record_has_epsilon_states(record) && !rows.empty()) {
    absl::InlinedVector<const LexerByteRow*, 4> live;
    for (const auto& entry : stacks)
      if (entry.first < rows.size()) live.push_back(&rows[entry.first]);  // an unknown state takes no byte
    // Gathered without a branch per byte: where something is forced the
    // bytes taken are few.
    for (unsigned byte = 0; byte < 256; ++byte) {
      std::uint32_t all = NO_LEXER_STATE;
      for (const LexerByteRow* row : live) all &= (*row)[byte];
      out.taken[out.taken_count] = static_cast<unsigned char>(byte);
      out.taken_count += all != NO_LEXER_STATE;
    }
    out.keys.reserve(out.taken_count * live.size());
    for (std::size_t i = 0; i < out.taken_count; ++i) {
      out.key_begin[i] = static_cast<std::uint32_t>(out.keys.size());
      for (const LexerByteRow* row : live) out.keys.push_back((*row)[out.taken[i]]);
    }
    out.key_begin[out.taken_count] = static_cast<std::uint32_t>(out.keys.size());
    return out;
  }
  out.one_target_per_state = false;
  // The targets before their closure: equal sets have equal closures, and
  // the closure of each state is read once, not once per byte.
  const automata::lexer::DFA& dfa = record.tokenizer->dfa();
  const automata::lexer::EpsilonClosureTable& closures = record_epsilon_closures(record);
  struct Step {
    std::uint8_t byte;
    std::uint32_t target;
    auto operator<=>(const Step&) const = default;
  };
  std::vector<std::vector<Step>> steps(stacks.size());
  std::size_t e = 0;
  for (const auto& entry : stacks) {
    if (entry.first < closures.state_count() && entry.first < dfa.states.size())
      for (std::uint32_t q : closures.closure(entry.first))
        if (q < dfa.states.size())
          for (const automata::lexer::DfaTransition& t : dfa.states[q].transitions) steps[e].push_back({t.byte, t.target});
    std::sort(steps[e].begin(), steps[e].end());
    steps[e].erase(std::unique(steps[e].begin(), steps[e].end()), steps[e].end());
    ++e;
  }
  std::vector<std::size_t> at(stacks.size(), 0);
  for (unsigned byte = 0; byte < 256; ++byte) {
    const auto begin = static_cast<std::uint32_t>(out.keys.size());
    bool any = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::size_t count_at = out.keys.size();
      out.keys.push_back(0);
      for (; at[i] < steps[i].size() && steps[i][at[i]].byte == byte; ++at[i]) out.keys.push_back(steps[i][at[i]].target);
      out.keys[count_at] = static_cast<std::uint32_t>(out.keys.size() - count_at - 1);
      any = any || out.keys.size() > count_at + 1;
    }
    if (!any) {
      out.keys.resize(begin);
      continue;
    }
    out.key_begin[out.taken_count] = begin;
    out.taken[out.taken_count++] = static_cast<unsigned char>(byte);
  }
  out.key_begin[out.taken_count] = static_cast<std::uint32_t>(out.keys.size());
  return out;
}

// None without a lexer.
std::optional<ByteGroups> group_bytes_by_lexer_targets(const Constraint& record, const ParserStacks& stacks) {
  if (!record.tokenizer) return std::nullopt;
  const std::vector<automata::lexer::DfaState>& states = record.tokenizer->dfa().states;
  const ByteTargets targets = byte_targets(record, stacks);
  auto alike = [&](std::uint32_t x, std::uint32_t y) {
    if (x == y) return true;
    if (x >= states.size() || y >= states.size()) return false;  // NO_LEXER_STATE among them
    return states[x].finalizers == states[y].finalizers && states[x].possible_future == states[y].possible_future;
  };
  auto same_sets = [&](std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!alike(a[i], b[i])) return false;
    return true;
  };
  auto same_targets = [](std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };

  // Groups by targets first (open addressing, 256 keys in 512 slots), then,
  // in the byte-row form, those alike in their sets merged.
  constexpr std::uint16_t EMPTY = 0xFFFF;
  std::array<std::uint16_t, 512> slot_group;
  slot_group.fill(EMPTY);
  std::array<std::uint16_t, 256> target_group;  // per taken byte
  std::array<std::uint16_t, 256> first;          // per target group, its first taken byte
  std::size_t target_groups = 0;
  for (std::size_t i = 0; i < targets.taken_count; ++i) {
    platform::MultiplicativeHasher h;
    for (std::uint32_t t : targets.key(i)) h.add_word(t);
    std::size_t slot = (h.finish() >> 55) & 511;
    while (slot_group[slot] != EMPTY && !same_targets(targets.key(first[slot_group[slot]]), targets.key(i)))
      slot = (slot + 1) & 511;
    if (slot_group[slot] == EMPTY) {
      slot_group[slot] = static_cast<std::uint16_t>(target_groups);
      first[target_groups++] = static_cast<std::uint16_t>(i);
    }
    target_group[i] = slot_group[slot];
  }
  const bool merge = targets.one_target_per_state && target_groups <= MERGED_TARGET_GROUPS_LIMIT;
  ByteGroups out;
  std::array<std::uint16_t, 256> group_of_target;
  std::array<std::uint16_t, 256> group_first;
  for (std::size_t t = 0; t < target_groups; ++t) {
    std::size_t g = 0;
    if (merge)
      while (g < out.count && !same_sets(targets.key(group_first[g]), targets.key(first[t]))) ++g;
    else
      g = out.count;
    if (g == out.count) group_first[out.count++] = first[t];
    group_of_target[t] = static_cast<std::uint16_t>(g);
  }
  std::array<std::uint16_t, 256> size{};
  for (std::size_t i = 0; i < targets.taken_count; ++i) ++size[group_of_target[target_group[i]]];
  out.begin[0] = 0;
  for (std::size_t g = 0; g < out.count; ++g) out.begin[g + 1] = static_cast<std::uint16_t>(out.begin[g] + size[g]);
  std::array<std::uint16_t, 256> filled;
  std::copy(out.begin.begin(), out.begin.begin() + static_cast<std::ptrdiff_t>(out.count), filled.begin());
  for (std::size_t i = 0; i < targets.taken_count; ++i)
    out.members[filled[group_of_target[target_group[i]]]++] = targets.taken[i];
  for (std::size_t g = 0; g < out.count; ++g) out.order[g] = static_cast<std::uint16_t>(g);
  std::stable_sort(out.order.begin(), out.order.begin() + static_cast<std::ptrdiff_t>(out.count),
                   [&](std::uint16_t a, std::uint16_t b) { return size[a] > size[b]; });
  return out;
}

bool edge_in_bounds(const DynamicMaskVocab& trie, const ds::VocabPrefixTreeEdge& e) {
  return e.label_len > 0 && std::uint64_t{e.label_offset} + e.label_len <= trie.label_bytes.size() &&
         e.child < trie.nodes.size();
}

bool edges_in_bounds(const DynamicMaskVocab& trie, const ds::VocabPrefixTreeNode& n) {
  return std::uint64_t{n.first_edge} + n.edge_count <= trie.edges.size();
}

// The trie's edges out of the root, ordered by first byte; none when the
// trie points outside its own arrays.
std::optional<std::span<const ds::VocabPrefixTreeEdge>> root_edges(const DynamicMaskVocab& trie) {
  if (trie.nodes.empty() || !edges_in_bounds(trie, trie.nodes[0])) return std::nullopt;
  const std::span<const ds::VocabPrefixTreeEdge> edges(trie.edges.data() + trie.nodes[0].first_edge,
                                                       trie.nodes[0].edge_count);
  for (const ds::VocabPrefixTreeEdge& e : edges)
    if (!edge_in_bounds(trie, e)) return std::nullopt;
  return edges;
}

// The root edge whose label begins with `byte`, or null when no token does.
const ds::VocabPrefixTreeEdge* root_edge_of(const DynamicMaskVocab& trie, std::span<const ds::VocabPrefixTreeEdge> root,
                                            unsigned char byte) {
  auto first_byte = [&](const ds::VocabPrefixTreeEdge& e) { return trie.label_bytes[e.label_offset]; };
  const auto* e = std::lower_bound(root.data(), root.data() + root.size(), byte,
                                   [&](const ds::VocabPrefixTreeEdge& x, unsigned char b) { return first_byte(x) < b; });
  return e != root.data() + root.size() && first_byte(*e) == byte ? e : nullptr;
}

// The byte commit of the forced-byte phase, on `stacks` with `scratch`'s
// containers; false when the parse dies.
bool commit_alive(const Constraint& record, ParserStacks& stacks, std::string_view bytes, RuntimeState& scratch) {
  clear_step_caches(scratch);
  if (!commit::commit_ok(commit::commit_bytes_core(record, stacks, bytes, scratch))) stacks.clear();
  return !stacks.empty();
}

// How many tokens of the trie below the root edge `first` commit on
// `stacks`, counted up to `wanted`: depth first, a label at a time, a dead
// prefix pruning its subtree. None when more than `budget` labels would be
// committed, or the trie points outside its own arrays.
std::optional<int> tokens_below_commit(const Constraint& record, const DynamicMaskVocab& trie, RuntimeState& scratch,
                                       const ParserStacks& stacks, const ds::VocabPrefixTreeEdge& first, int wanted,
                                       std::size_t budget) {
  struct Pending {
    std::uint32_t edge;
    ParserStacks before;  // the stacks before the edge's label
  };
  std::vector<Pending> pending{Pending{static_cast<std::uint32_t>(&first - trie.edges.data()), stacks}};
  int found = 0;
  while (!pending.empty() && found < wanted) {
    if (budget-- == 0) return std::nullopt;
    Pending p = std::move(pending.back());
    pending.pop_back();
    const ds::VocabPrefixTreeEdge& e = trie.edges[p.edge];
    if (!edge_in_bounds(trie, e)) return std::nullopt;
    const std::string_view label(reinterpret_cast<const char*>(trie.label_bytes.data()) + e.label_offset, e.label_len);
    if (!commit_alive(record, p.before, label, scratch)) continue;
    const ds::VocabPrefixTreeNode& n = trie.nodes[e.child];
    found += n.has_token != 0;
    if (!edges_in_bounds(trie, n)) return std::nullopt;
    for (std::uint32_t i = n.first_edge + n.edge_count; i-- > n.first_edge;) pending.push_back(Pending{i, p.before});
  }
  return found;
}

// How many special tokens the parse can take, counted up to two, and the
// first of them.
struct AllowedSpecials {
  int count = 0;
  std::uint32_t first = 0;
};

AllowedSpecials allowed_special_tokens(const Constraint& record, const ParserStacks& stacks) {
  AllowedSpecials allowed;
  std::optional<std::uint32_t> previous;
  for (const SpecialTokenTerminal& s : record.special_token_terminals) {
    if (previous && *previous == s.token_id) continue;
    previous = s.token_id;
    std::optional<ds::gss::LeveledGss> advanced = commit::advance_special_token_terminal(record, stacks, s.token_id);
    if (!advanced || ds::gss::gss_is_empty(*advanced)) continue;
    if (allowed.count++ == 0) allowed.first = s.token_id;
    if (allowed.count == 2) break;
  }
  return allowed;
}

// The next byte by trial commits on copies of `state`'s stacks, `state`
// lending its scratch containers; none where only the mask can tell (a
// record without a lexer, or a trie that points outside its arrays).
std::optional<NextByte> next_byte_by_commits(RuntimeState& state, const DynamicMaskVocab& trie,
                                             std::span<const ds::VocabPrefixTreeEdge> root, ParserStacks& after) {
  const Constraint& record = *state.constraint;
  after.clear();
  const std::optional<ByteGroups> groups = group_bytes_by_lexer_targets(record, state.stacks);
  if (!groups) return std::nullopt;

  // Bytes that commit and begin some token, those settled by a one-byte
  // token first: the search below the others costs more, as does the
  // advance of the special tokens, which only counts when the bytes leave
  // the answer open.
  std::array<const ds::VocabPrefixTreeEdge*, 256> deeper;
  std::size_t deeper_count = 0;
  int begun = 0;
  int specials = 0;
  unsigned char found = 0;
  auto settles = [&] { return begun + specials >= 2; };
  ParserStacks trial;
  for (std::uint16_t g : groups->largest_first()) {
    const std::span<const unsigned char> bytes = groups->bytes_of(g);
    trial = state.stacks;
    if (!commit_alive(record, trial, std::string_view(reinterpret_cast<const char*>(bytes.data()), 1), state)) continue;
    for (unsigned char b : bytes) {
      const ds::VocabPrefixTreeEdge* e = root_edge_of(trie, root, b);
      if (!e) continue;
      if (e->label_len != 1 || !trie.nodes[e->child].has_token) {
        deeper[deeper_count++] = e;
        continue;
      }
      ++begun;
      found = b;
      if (settles()) return NextByte{NextByte::Kind::Choice};
      // The commit of this very byte: should it be the forced one, the
      // phase goes on from these stacks.
      if (b == bytes.front()) std::swap(after, trial);
    }
  }
  const AllowedSpecials allowed_specials = allowed_special_tokens(record, state.stacks);
  specials = allowed_specials.count;
  if (settles()) return NextByte{NextByte::Kind::Choice};
  for (std::size_t i = 0; i < deeper_count; ++i) {
    // Only vocabularies without the byte as a token of its own come here.
    const std::optional<int> below =
        tokens_below_commit(record, trie, state, state.stacks, *deeper[i], 1, std::numeric_limits<std::size_t>::max());
    if (!below) return std::nullopt;
    if (*below == 0) continue;
    ++begun;
    found = trie.label_bytes[deeper[i]->label_offset];
    if (settles()) return NextByte{NextByte::Kind::Choice};
  }
  if (begun == 1) return NextByte{NextByte::Kind::Forced, found};  // and no special token
  // No text token is allowed; the mask would still hold the empty token
  // (the trie's root) where the vocabulary has one.
  if (trie.nodes[0].has_token) return NextByte{NextByte::Kind::Unsettled};
  if (specials == 0) return NextByte{NextByte::Kind::Nothing};
  return NextByte{NextByte::Kind::LoneSpecial, 0, allowed_specials.first};
}

// Longest vocabulary tokens, left to right, stopping before a position
// where a longer token could still be produced. One pass over the whole
// token map per position is the reference form; `tokenize_greedily` gives the
// same split from the record's trie.
std::vector<std::uint32_t> tokenize_by_scan(const Constraint& record, std::string_view forced) {
  std::vector<std::uint32_t> out;
  std::size_t p = 0;
  while (p < forced.size()) {
    const std::string_view rest = forced.substr(p);
    std::optional<std::uint32_t> best;
    std::size_t best_len = 0;
    for (const auto& [id, bytes] : *record.token_bytes) {
      if (bytes.empty()) continue;
      if (bytes.size() > rest.size()) {
        if (std::string_view(bytes).substr(0, rest.size()) == rest) return out;  // a longer token may follow
        continue;
      }
      if (rest.substr(0, bytes.size()) == bytes && bytes.size() > best_len) {
        best = id;
        best_len = bytes.size();
      }
    }
    if (!best) return out;
    out.push_back(*best);
    p += best_len;
  }
  return out;
}

// The split of one position read from the trie: the deepest token on the
// path of `rest`, or none; `open` when `rest` ends inside the trie with a
// longer token below.
struct TriePosition {
  std::uint32_t node = 0;
  std::size_t length = 0;
  bool open = false;
};

// None when the trie points outside its own arrays.
std::optional<TriePosition> trie_position(const DynamicMaskVocab& trie, std::string_view rest) {
  TriePosition found;
  std::uint32_t node = 0;
  std::size_t consumed = 0;
  const std::uint8_t* labels = trie.label_bytes.data();
  const std::size_t label_count = trie.label_bytes.size();
  auto first_byte = [&](const ds::VocabPrefixTreeEdge& x) -> int {
    return x.label_len == 0 || x.label_offset >= label_count ? -1 : labels[x.label_offset];
  };
  while (true) {
    if (node >= trie.nodes.size()) return std::nullopt;
    const ds::VocabPrefixTreeNode& n = trie.nodes[node];
    if (consumed == rest.size()) {
      found.open = n.edge_count > 0;
      return found;
    }
    if (std::uint64_t{n.first_edge} + n.edge_count > trie.edges.size()) return std::nullopt;
    const auto* edges = trie.edges.data() + n.first_edge;
    const auto* edges_end = edges + n.edge_count;
    const int byte = static_cast<std::uint8_t>(rest[consumed]);
    const auto* e = std::lower_bound(edges, edges_end, byte,
                                     [&](const ds::VocabPrefixTreeEdge& x, int b) { return first_byte(x) < b; });
    if (e == edges_end || first_byte(*e) != byte) return found;
    if (std::uint64_t{e->label_offset} + e->label_len > label_count) return std::nullopt;
    const std::size_t compared = std::min<std::size_t>(e->label_len, rest.size() - consumed);
    if (!std::equal(labels + e->label_offset, labels + e->label_offset + compared,
                    reinterpret_cast<const std::uint8_t*>(rest.data()) + consumed))
      return found;
    if (compared < e->label_len) {
      found.open = true;
      return found;
    }
    consumed += e->label_len;
    node = e->child;
    if (node < trie.nodes.size() && trie.nodes[node].has_token) {
      found.node = node;
      found.length = consumed;
    }
  }
}

// The same split as `tokenize_by_scan` in time that follows the forced
// text, not the vocabulary: a position's winner is the trie's deepest token
// on the text's path (the smallest id of its string heads the string's ids),
// and a position is open when the text ends inside the trie above a token.
// Each winner is checked against the token map; where the two disagree the
// scan decides.
std::vector<std::uint32_t> tokenize_greedily(const Constraint& record, std::string_view forced) {
  if (forced.empty()) return {};
  const RuntimeCaches& caches = record.caches;
  if (!caches.dynamic_mask_vocab_ready || !caches.dynamic_mask_vocab || !caches.dfs_token_ids)
    return tokenize_by_scan(record, forced);
  const DynamicMaskVocab& trie = *caches.dynamic_mask_vocab;
  const DfsTokenIds& ids = *caches.dfs_token_ids;
  std::vector<std::uint32_t> out;
  std::size_t p = 0;
  while (p < forced.size()) {
    const std::string_view rest = forced.substr(p);
    const std::optional<TriePosition> at = trie_position(trie, rest);
    if (!at) return tokenize_by_scan(record, forced);
    if (at->open || at->length == 0) return out;
    const std::uint32_t position = trie.nodes[at->node].token_start;
    if (std::uint64_t{position} + 1 >= ids.offsets.size() || ids.offsets[position] >= ids.ids.size())
      return tokenize_by_scan(record, forced);
    const std::uint32_t id = ids.ids[ids.offsets[position]];
    const std::optional<std::string_view> bytes = commit::lookup_token_bytes(record, id);
    if (!bytes || *bytes != rest.substr(0, at->length)) return tokenize_by_scan(record, forced);
    out.push_back(id);
    p += at->length;
  }
  return out;
}

// The mask of the forced-byte phase into `mask`, or false once the phase has
// used up its time: on grammars where every step costs more than the last, a
// forced query must still return, with the bytes found so far. The phase
// fills one buffer byte after byte: a dynamic fill writes every word of it.
bool forced_phase_mask(const RuntimeState& state, bool dynamic, MaskClock::time_point deadline,
                       std::vector<std::uint32_t>& mask) {
  // Both roads stop at the deadline between bytes; only the dynamic mask can
  // also stop inside one computation.
  const MaskClock::time_point now = MaskClock::now();
  if (now >= deadline) return false;
  if (!dynamic) {
    mask = state_allowed_mask(state, dynamic);
    return true;
  }
  mask.resize(record_mask_word_count(*state.constraint));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return !dynamic_state_fill_mask_bounded(state, mask, static_cast<std::uint64_t>(left));
}

// Label commits that may go into telling two allowed tokens below the first
// forced byte before the mask is asked instead.
inline constexpr std::size_t OPEN_FIRST_BYTE_COMMITS = 64;

// Forced bytes, one committed at a time on a copy; the phase ends at an
// ambiguous or dead byte, at a complete text, at its byte bound or when its
// time is up. What the phase learnt of the state itself serves the
// single-token phase, which starts from the same state: its whole mask when
// the mask road computed it, or how many tokens it allows (none, one special
// token, two at least) when the trial commits settled that.
struct ForcedBytes {
  std::string bytes;
  std::optional<std::vector<std::uint32_t>> first_mask;
  NextByte at_start;
  // With trial commits, the trie and its root edge of the first forced byte.
  const DynamicMaskVocab* trie = nullptr;
  const ds::VocabPrefixTreeEdge* first_edge = nullptr;
};

ForcedBytes forced_bytes(const RuntimeState& state, bool dynamic) {
  const Constraint& record = *state.constraint;
  const MaskClock::time_point deadline = mask_deadline_after(FORCED_BYTES_TIME_MS);
  ForcedBytes out;
  std::string& forced = out.bytes;
  auto copy = clone_state_for_query(state);
  std::vector<std::uint32_t> mask;
  const RuntimeCaches& caches = record.caches;
  const DynamicMaskVocab* trie =
      caches.dynamic_mask_vocab_ready && caches.dynamic_mask_vocab ? caches.dynamic_mask_vocab.get() : nullptr;
  const std::optional<std::span<const ds::VocabPrefixTreeEdge>> root = trie ? root_edges(*trie) : std::nullopt;
  ParserStacks after;  // the stacks after the next byte, when its trial commit left them
  while (forced.size() < FORCED_BYTES_LIMIT) {
    if (MaskClock::now() >= deadline) break;
    std::optional<NextByte> next = root ? next_byte_by_commits(*copy, *trie, *root, after) : std::nullopt;
    if (!next) {
      if (!forced_phase_mask(*copy, dynamic, deadline, mask)) break;
      const std::optional<unsigned char> byte = forced_byte(record, mask);
      if (forced.empty()) out.first_mask = std::move(mask);
      next = byte ? NextByte{NextByte::Kind::Forced, *byte} : NextByte{NextByte::Kind::Unsettled};
    }
    if (forced.empty()) {
      out.at_start = *next;
      if (root && next->kind == NextByte::Kind::Forced) {
        out.trie = trie;
        out.first_edge = root_edge_of(*trie, *root, next->byte);
      }
    }
    if (next->kind != NextByte::Kind::Forced) break;
    forced.push_back(static_cast<char>(next->byte));
    bool alive = true;
    if (!after.empty()) {
      std::swap(copy->stacks, after);
      after.clear();
      clear_step_caches(*copy);
    } else {
      alive = commit_alive(record, copy->stacks, forced.substr(forced.size() - 1), *copy);
    }
    copy->commit_counter += 1;
    if (!alive) {
      forced.pop_back();
      break;
    }
    if (state_is_complete(*copy)) break;
  }
  return out;
}

// A top whose cell accepts ends the text as it stands. A reduction on the
// end of input proves nothing by itself in merged tables (their rows carry
// the lookaheads of several stacks), so those tops are settled by carrying
// out the reductions on a copy until some stack accepts or none is left.
bool complete_now(const RuntimeState& state, const ds::gss::LeveledGss& graph) {
  const compiler::glr::GLRTable& table = state.constraint->table;
  bool reduces = false;
  for (std::uint32_t v : ds::gss::gss_top_values(graph)) {
    const compiler::glr::Action* action = compiler::glr::state_action(table, v, compiler::glr::END_OF_INPUT);
    if (!action) continue;
    if (std::holds_alternative<compiler::glr::Action::Accept>(action->kind)) return true;
    if (const auto* split = std::get_if<compiler::glr::Action::Split>(&action->kind); split && split->accept) return true;
    reduces = true;
  }
  return reduces && compiler::glr::may_advance_on_terminal_exact(table, graph, compiler::glr::END_OF_INPUT);
}

}  // namespace

// The answer depends on the key-0 graph alone, and stacks change only with
// the commit counter (or a rollback, which forgets the memo), so the pair
// names the step the memo was made at.
bool state_is_complete(const RuntimeState& state) {
  auto it = state.stacks.find(0);
  if (it == state.stacks.end() || ds::gss::gss_is_empty(it->second)) return false;
  const void* graph = it->second.get();
  if (state.completion_busy.test_and_set(std::memory_order_acquire)) return complete_now(state, it->second);
  struct Release {
    std::atomic_flag& busy;
    ~Release() { busy.clear(std::memory_order_release); }
  } release{state.completion_busy};
  if (state.completion_graph != graph || state.completion_counter != state.commit_counter) {
    state.completion_graph = nullptr;  // an internal stop below leaves no half-made memo
    state.completion_answer = complete_now(state, it->second);
    state.completion_graph = graph;
    state.completion_counter = state.commit_counter;
  }
  return state.completion_answer;
}

std::vector<std::uint32_t> state_allowed_mask(const RuntimeState& state, bool dynamic) {
  if (!dynamic) return mask::state_compute_mask(state);
  std::vector<std::uint32_t> mask(record_mask_word_count(*state.constraint), 0u);
  dynamic_state_fill_mask(state, mask);
  return mask;
}

std::vector<std::uint32_t> forced_tokens(const RuntimeState& state, bool dynamic) {
  if (state_is_complete(state)) return {};
  ForcedBytes bytes = forced_bytes(state, dynamic);
  std::vector<std::uint32_t> tokens = tokenize_greedily(*state.constraint, bytes.bytes);
  if (!tokens.empty()) return tokens;
  const NextByte::Kind start = bytes.bytes.empty() ? bytes.at_start.kind : NextByte::Kind::Unsettled;
  if (start == NextByte::Kind::Choice || start == NextByte::Kind::Nothing) return {};

  auto copy = clone_state_for_query(state);
  // Forced bytes that split into no token (a longer token begins with them):
  // every allowed token begins with the first of them, so two tokens below
  // its trie edge that commit settle it without a mask (the empty token,
  // when the vocabulary has one, is allowed beside them).
  if (bytes.first_edge && !bytes.trie->nodes[0].has_token) {
    const std::optional<int> below = tokens_below_commit(*state.constraint, *bytes.trie, *copy, state.stacks,
                                                         *bytes.first_edge, 2, OPEN_FIRST_BYTE_COMMITS);
    if (below && *below == 2) return {};
  }
  std::vector<std::uint32_t> out;
  std::optional<std::vector<std::uint32_t>> known = std::move(bytes.first_mask);
  std::optional<std::uint32_t> lone;
  if (start == NextByte::Kind::LoneSpecial) lone = bytes.at_start.token;
  while (out.size() < FORCED_TOKENS_LIMIT) {
    std::optional<std::uint32_t> only = std::exchange(lone, std::nullopt);
    bool several = false;
    if (!only) {
      const std::vector<std::uint32_t> mask = known ? std::move(*known) : state_allowed_mask(*copy, dynamic);
      known.reset();
      const std::uint32_t* const end = mask.data() + mask.size();
      for (const std::uint32_t* w = next_set_word(mask.data(), end); w != end && !several;
           w = next_set_word(w + 1, end)) {
        if ((*w & (*w - 1)) || only) several = true;
        else only = static_cast<std::uint32_t>(static_cast<std::size_t>(w - mask.data()) * 32 +
                                               static_cast<std::size_t>(__builtin_ctz(*w)));
      }
    }
    if (several || !only) break;
    out.push_back(*only);
    commit::CommitResult r = dynamic ? dynamic_commit_token(*copy, *only) : commit::state_commit_token(*copy, *only);
    if (!commit::commit_ok(r)) internal_stop("forced token should be in vocabulary");
    if (copy->stacks.empty() || state_is_complete(*copy)) break;
  }
  return out;
}

std::optional<std::string> rollback_state(RuntimeState& state, std::uint64_t num_tokens) {
  if (num_tokens == 0) return std::nullopt;
  const std::uint64_t held = state.history.size();
  if (held < num_tokens)
    return "rollback requested " + std::to_string(num_tokens) + " tokens but only " + std::to_string(held) +
           " are available";
  HistorySnapshot snapshot = state.history[held - num_tokens];
  state.history.resize(held - num_tokens);
  state.stacks = std::move(snapshot.stacks);
  state.commit_counter = snapshot.commit_counter;
  state.completion_graph = nullptr;
  clear_step_caches(state);
  commit::forget_open_lexeme_answers(state.open_lexemes);
  mask::reset_last_mask_and_scratch(state);
  return std::nullopt;
}

ListedStacks list_parser_stacks(const ParserStacks& stacks) {
  ListedStacks out;
  for (const auto& [s, g] : stacks) {
    auto listed = ds::gss::enumerate_stacks(g, 4096);
    if (!listed) internal_stop("stack enumeration exceeded explicit limit");
    std::vector<std::vector<std::uint32_t>> values;
    for (auto& st : *listed) values.push_back(std::move(st.values));
    out.emplace_back(s, std::move(values));
  }
  return out;
}

}  // namespace quarvel::runtime
