#include "runtime/dynamic_mask/generation_context.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

#include "automata/lexer/scans.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "platform/errors.hpp"
#include "platform/word_blocks.hpp"

namespace quarvel::runtime::mask_generation {

// A mark made while items are open belongs to the answer of each: a range
// goes on from the one before it when that one is not in a closed answer.
[[gnu::always_inline]] inline void note_open_mark(Context& c, const std::uint32_t* words, std::uint32_t first,
                                                   std::uint32_t last) {
  if (words == nullptr && c.item_marks.size() > c.mark_floor) {
    Context::ItemMark& before = c.item_marks.back();
    if (before.words == nullptr && before.last == first) {
      before.last = last;
      return;
    }
  }
  c.item_marks.push_back(Context::ItemMark{words, first, last});
}

// Most marks are made with no item open: that answer is kept inline.
[[gnu::always_inline]] inline void note_mark(Context& c, const std::uint32_t* words, std::uint32_t first,
                                              std::uint32_t last) {
  if (!c.open_items.empty()) note_open_mark(c, words, first, last);
}

[[noreturn, gnu::cold, gnu::noinline]] void stop_beyond_token_list() {
  internal_stop("dynamic mask: trie token range beyond the token list");
}

// The ids of the depth-first token positions [first, last). Most ranges
// are a node's own string or a small subtree, a few ids each: made inline,
// with the mark beside it, the call around them cost more than the bits.
[[gnu::always_inline]] inline void set_dfs_range(Context& c, std::uint32_t first, std::uint32_t last) {
  if (last > c.dfs_positions || first > last) stop_beyond_token_list();
  note_mark(c, nullptr, first, last);
  const std::uint32_t* offsets = c.dfs_ids->offsets.data();
  std::uint32_t* words = c.words.data();
  if (c.ids_fit && c.dfs_bits != nullptr) {
    const DfsTokenIds::Bit* bit = c.dfs_bits + offsets[first];
    const DfsTokenIds::Bit* bits_end = c.dfs_bits + offsets[last];
    // Four ids a round, read before any write: the loop's count and test
    // cost about as much as a bit's write, and a write through `words` could
    // alias the bits for the compiler, which then read each again.
    for (; bits_end - bit >= 4; bit += 4) {
      const DfsTokenIds::Bit a = bit[0], b = bit[1], x = bit[2], y = bit[3];
      words[a.word] |= a.bit;
      words[b.word] |= b.bit;
      words[x.word] |= x.bit;
      words[y.word] |= y.bit;
    }
    for (; bit != bits_end; ++bit) words[bit->word] |= bit->bit;
    return;
  }
  const std::uint32_t* id = c.dfs_ids->ids.data() + offsets[first];
  const std::uint32_t* end = c.dfs_ids->ids.data() + offsets[last];
  if (c.ids_fit) {
    for (; id != end; ++id) words[*id / 32] |= 1u << (*id % 32);
    return;
  }
  const std::uint64_t word_count = c.word_count;
  for (; id != end; ++id)
    if (*id / 32 < word_count) words[*id / 32] |= 1u << (*id % 32);
}

// Mask words of a region index, `count` of them (at most the mask's).
void or_mask_words(Context& c, const std::uint32_t* words, std::uint32_t count) {
  note_mark(c, words, 0, count);
  platform::or_words_into(c.words.data(), words, count);
  ++c.counters.subtree_marks;
}

void note_dfs_ids(Context& c, const std::shared_ptr<const DfsTokenIds>& ids) {
  c.ids_fit = !ids->ids.empty() && ids->largest_id / 32 < c.word_count;
  c.dfs_bits = ids->bits.size() == ids->ids.size() ? ids->bits.data() : nullptr;
  // Within its capacity from the second call on: no allocation.
  c.set_blocks.assign(ids->ids.size() / (64 * Context::SET_BLOCK_IDS) + 1, 0);
  c.set_from = c.set_to = 0;
}

bool token_bit(const Context& c, std::uint32_t id) {
  return id / 32 < c.word_count && ((c.words[id / 32] >> (id % 32)) & 1u);
}

// Whether the bit of the id list's `i`th id is clear.
[[gnu::always_inline]] inline bool id_clear_at(const Context& c, std::uint32_t i) {
  if (c.ids_fit && c.dfs_bits != nullptr) return (c.words[c.dfs_bits[i].word] & c.dfs_bits[i].bit) == 0;
  return !token_bit(c, c.dfs_ids->ids[i]);
}

// first_clear_id with the test of one index's bit (`clear`) made inline.
template <typename Clear>
[[gnu::always_inline]] inline std::uint32_t first_clear_in_blocks(Context& c, std::uint32_t from, std::uint32_t to,
                                                                  Clear clear) {
  constexpr std::uint32_t B = Context::SET_BLOCK_IDS;
  // The ids before the first whole block one by one, in a loop of their
  // own: most asks end at their first id, or hold fewer than a block.
  for (const std::uint32_t head = std::min(to, (from + B - 1) / B * B); from < head; ++from)
    if (clear(from)) return from;
  std::uint64_t* blocks = c.set_blocks.data();
  const std::size_t block_words = c.set_blocks.size();
  while (from < to && to - from >= B) {
    const std::uint32_t b = from / B;
    if (b / 64 >= block_words) internal_stop("dynamic mask: id block beyond the id list");
    // The blocks found set from here on within the word, as far as whole
    // blocks of the range go.
    const auto found = static_cast<std::uint32_t>(std::countr_one(blocks[b / 64] >> (b % 64)));
    if (found > 0) {
      from += std::min(found, (to - from) / B) * B;
      continue;
    }
    for (const std::uint32_t end = from + B; from != end; ++from)
      if (clear(from)) return from;
    blocks[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  for (; from < to; ++from)
    if (clear(from)) return from;
  return to;
}

// The first index of the id list in [from, to) whose bit is clear (`to`
// when none is). Whole blocks found set before are passed at one test,
// and a block found set now is noted.
std::uint32_t first_clear_id(Context& c, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t* words = c.words.data();
  if (c.ids_fit && c.dfs_bits != nullptr) {
    const DfsTokenIds::Bit* bits = c.dfs_bits;
    return first_clear_in_blocks(c, from, to,
                                 [words, bits](std::uint32_t i) { return (words[bits[i].word] & bits[i].bit) == 0; });
  }
  const std::uint32_t* ids = c.dfs_ids->ids.data();
  return first_clear_in_blocks(c, from, to, [&c, ids](std::uint32_t i) { return !token_bit(c, ids[i]); });
}

// Whether some id of the depth-first position (a node's string and its
// aliases) still has its bit clear: read from the position's own ids, which
// lie next to the walk, rather than from the alias map.
bool position_has_unset_token(Context& c, std::uint32_t position) {
  if (position >= c.dfs_positions) stop_beyond_token_list();
  const std::uint32_t end = c.dfs_ids->offsets[position + 1];
  return first_clear_id(c, c.dfs_ids->offsets[position], end) != end;
}

// subtree_fully_set past its first id: the scan, and the range it found set
// kept for the next ask. Out of line, so that the common answer at the
// first id costs no more than the ask did before the range was kept.
[[gnu::noinline]] bool fully_set_from(Context& c, bool in_run, std::uint32_t from, std::uint32_t last) {
  const std::uint32_t clear = first_clear_id(c, from, last);
  if (!in_run) c.set_from = from;
  c.set_to = clear;
  return clear == last;
}

bool subtree_fully_set(Context& c, const ds::VocabPrefixTreeNode& n) {
  if (n.token_end > c.dfs_positions || n.token_start > n.token_end) stop_beyond_token_list();
  const std::uint32_t first = c.dfs_ids->offsets[n.token_start];
  const std::uint32_t last = c.dfs_ids->offsets[n.token_end];
  const bool in_run = first >= c.set_from && first <= c.set_to;
  if (in_run && last <= c.set_to) return true;
  // A scan from inside the last range goes on from its end. Most subtrees
  // asked about have their first id clear: that is answered here, leaving
  // the range as it was.
  const std::uint32_t from = in_run ? c.set_to : first;
  if (from < last && id_clear_at(c, from)) return false;
  return fully_set_from(c, in_run, from, last);
}

// Follows the seed's lexeme through one edge label. Returns false when the
// edge is to be skipped; `out` is the child's exclusion (null: none).
bool exclusion_step(Context& c, const Exclusion& excl, std::string_view label, std::shared_ptr<const Exclusion>& out) {
  const Constraint& record = *c.record;
  out.reset();
  bool excluded_seen = excl.no_token_end;
  absl::InlinedVector<std::uint32_t, 1> resume;
  for (std::uint32_t r : excl.resume) {
    automata::lexer::scan_all_matches_into(*record.tokenizer, label, r, c.exclusion_scan, c.exclusion_scratch);
    for (const auto& m : c.exclusion_scan.matches) {
      if (record.ignore_terminal && *record.ignore_terminal == m.id) continue;
      if (!compiler::glr::states_have_action_on_terminal(record.table, *excl.tops, m.id)) continue;
      if (std::binary_search(excl.excluded->begin(), excl.excluded->end(), m.id)) {
        excluded_seen = true;
        continue;
      }
      return true;  // an allowed terminal decides: the lexeme leaves exclusion
    }
    for (std::uint32_t s : c.exclusion_scan.end_states)
      if (std::find(resume.begin(), resume.end(), s) == resume.end()) resume.push_back(s);
  }
  if (resume.empty()) return !excluded_seen;
  auto next = std::make_shared<Exclusion>();
  next->resume = std::move(resume);
  next->no_token_end = excluded_seen;
  next->side_map = excl.side_map;
  next->excluded = excl.excluded;
  next->tops = excl.tops;
  out = std::move(next);
  return true;
}

void visit_item(Context& c, const WorkItem& item);

// A leaf holding one string (outside continuation groups) settles with one
// question: below it there is nothing for a chain, a stride or a region to
// settle, so its string is allowed exactly when a lexeme open in its lexer
// state may end there (or the lexer is back at its start), as the whole
// visit would find. Returns false when the leaf needs the whole visit.
bool leaf_settled(Context& c, const WorkItem& item, const ds::VocabPrefixTreeNode& n) {
  if (item.group_partition || !n.has_token || n.token_end != n.token_start + 1) return false;
  if (item.skip_fully_set && !position_has_unset_token(c, n.token_start)) return true;
  if (item.exclusion && item.exclusion->no_token_end) return true;
  if (item.lexer_state == 0 || boundary_allowed(c, item.lexer_state, *item.graph))
    set_dfs_range(c, n.token_start, n.token_start + 1);
  return true;
}

// A child without edges (most of a vocabulary's nodes) is visited where it
// is found: its visit settles its own string and walks nothing, so it
// never nests, and queueing it cost more than the visit.
void push_child(Context& c, const WorkItem& parent, std::uint32_t child, std::uint32_t lexer_state,
                const DynamicGss* graph, const std::shared_ptr<const Exclusion>& exclusion) {
  // A plain loop: the list is a few pushes of one label's end long, where
  // std::find's unrolled search spent more on its set-up than on the
  // compares.
  const std::uintptr_t g = identity(*graph);
  for (const auto& [s, known] : c.pushed_children)
    if (s == lexer_state && known == g) return;
  c.pushed_children.emplace_back(lexer_state, g);
  if (child < c.trie->nodes.size() && c.trie->nodes[child].edge_count == 0) {
    ++c.counters.leaf_items;
    const WorkItem item{child, lexer_state, graph, parent.skip_fully_set, exclusion, parent.group_partition,
                        parent.group_mask};
    if (!leaf_settled(c, item, c.trie->nodes[child])) visit_item(c, item);
    return;
  }
  // Made in place: a copy then a move into the list cost about as much as
  // the rest of the push. Filled field by field: not every compiler builds
  // an aggregate from parentheses.
  WorkItem& item = c.work.emplace_back();
  item.node = child;
  item.lexer_state = lexer_state;
  item.graph = graph;
  item.skip_fully_set = parent.skip_fully_set;
  item.exclusion = exclusion;
  item.group_partition = parent.group_partition;
  item.group_mask = parent.group_mask;
}

// The graphs after every terminal the row finishes, where the parse takes
// it; the span holds until the memo's next new entry.
[[gnu::always_inline]] inline std::span<const DynamicGss* const> row_advances(Context& c, std::uint32_t row,
                                                                               const DynamicGss& g) {
  const auto& dfa_states = c.record->tokenizer->dfa().states;
  // Most rows of a label finish nothing, and that needs no memo.
  if (c.lexer.finishes_nothing(row, dfa_states)) return {};
  const GraphKey key{identity(g), row};
  const std::pair<std::uint32_t, std::uint32_t>* known = c.row_advances.find(key);
  if (known == nullptr) {
    const auto offset = static_cast<std::uint32_t>(c.row_advanced.size());
    c.lexer.for_each_terminal(row, dfa_states, [&](std::uint64_t t) {
      if (const DynamicGss* advanced = cached_child_advance(c, g, static_cast<std::uint32_t>(t)))
        c.row_advanced.push_back(advanced);
    });
    c.row_advances.emplace(key, {offset, static_cast<std::uint32_t>(c.row_advanced.size()) - offset});
    known = c.row_advances.find(key);
  }
  return {c.row_advanced.data() + known->first, known->second};
}

// `relevant`, for a state of a row: a state that finishes nothing is
// relevant exactly when a lexeme open in it may end, which its future
// class's memo answers, so it takes no entry of its own. A row of an epsilon
// lexer holds hundreds of such states (a literal's offset in every key), and
// one entry each, over every graph a label advanced to, filled the memo to
// its bound within a few calls, which then dropped every parse memo.
bool row_state_relevant(Context& c, std::uint32_t s, const DynamicGss& g) {
  const auto& st = lexer_state_of(*c.record, s);
  if (s == 0 || !st.finalizers.is_empty()) return relevant(c, s, g);
  return boundary_allowed(c, s, g);
}

// `relevant` from the graph's advancing columns: the sets' word tests that
// its memos' answers came from, with no memo between.
bool relevant_in_columns(Context& c, std::uint32_t s, std::span<const std::uint64_t> advancing) {
  if (s == 0) return true;
  const auto& st = lexer_state_of(*c.record, s);
  if (ignore_in(*c.record, st.possible_future) || ignore_in(*c.record, st.finalizers)) return true;
  return st.possible_future.meets_words(advancing) ||
         (!st.finalizers.is_empty() && st.finalizers.meets_words(advancing));
}

// The states of the row with a future over the graph that are relevant
// there, as [first, first + count) of the call's list. A row of as many
// states as make a graph worth its column walk reads every answer from the
// columns: over a graph new to the memos each state's questions went
// through two memos on the way to the same word test.
Context::RowGoingOn& row_going_on_entry(Context& c, std::uint32_t row, const DynamicGss& g) {
  const GraphKey key{identity(g), row};
  if (Context::RowGoingOn* known = c.row_going_on_spans.find(key)) return *known;
  const auto& dfa_states = c.record->tokenizer->dfa().states;
  const auto first = static_cast<std::uint32_t>(c.row_going_on.size());
  const std::span<const std::uint32_t> states = c.lexer.states(row);
  const std::uint64_t* advancing =
      states.size() >= Context::ADVANCING_WALK_AFTER_QUESTIONS ? advancing_words_now(c, g) : nullptr;
  if (advancing != nullptr) {
    const std::span<const std::uint64_t> columns{advancing, c.every_column.words.size()};
    for (std::uint32_t s : states)
      if (!dfa_states[s].possible_future.is_empty() && relevant_in_columns(c, s, columns)) c.row_going_on.push_back(s);
  } else {
    for (std::uint32_t s : states)
      if (!dfa_states[s].possible_future.is_empty() && row_state_relevant(c, s, g)) c.row_going_on.push_back(s);
  }
  c.row_going_on_spans.emplace(
      key, Context::RowGoingOn{first, static_cast<std::uint32_t>(c.row_going_on.size()) - first});
  return *c.row_going_on_spans.find(key);
}

std::pair<std::uint32_t, std::uint32_t> row_going_on(Context& c, std::uint32_t row, const DynamicGss& g) {
  const Context::RowGoingOn& e = row_going_on_entry(c, row, g);
  return {e.first, e.count};
}

// Whether a leaf of one string that settles with one question (see
// leaf_settled) is allowed when a label scan ends in it in the row over the
// graph: what the leaf's visit from each state of the row's span would say.
bool row_leaf_allowed(Context& c, std::uint32_t row, const DynamicGss& g) {
  const Context::RowGoingOn& e = row_going_on_entry(c, row, g);
  if (e.leaf >= 0) return e.leaf == 1;
  const std::uint32_t first = e.first, count = e.count;
  bool allowed = false;
  for (std::uint32_t k = first; k < first + count && !allowed; ++k) {
    const std::uint32_t s = c.row_going_on[k];
    allowed = s == 0 || boundary_allowed(c, s, g);
  }
  // The questions may have grown the memo: its entry is found again.
  c.row_going_on_spans.find(GraphKey{identity(g), row})->leaf = allowed ? 1 : 0;
  return allowed;
}

// The edge's child when it is a leaf of one string that settles with one
// question whatever the bits set already (see leaf_settled); null otherwise.
// Asked after every label's scan: inline, as the call cost more than its tests.
[[gnu::always_inline]] inline const ds::VocabPrefixTreeNode* settled_leaf(
    const Context& c, const WorkItem& item, const ds::VocabPrefixTreeEdge& edge,
    const std::shared_ptr<const Exclusion>& child_exclusion) {
  if (!c.settled_leaves_route || item.group_partition || item.skip_fully_set || child_exclusion ||
      edge.child >= c.trie->nodes.size())
    return nullptr;
  const ds::VocabPrefixTreeNode& n = c.trie->nodes[edge.child];
  return n.edge_count == 0 && n.has_token && n.token_end == n.token_start + 1 ? &n : nullptr;
}

// Made inline: a label's scan adds a config per byte per lexeme, and the
// call cost about as much as the few configs it looks through (std::find
// over them stayed a call of its own, hence the plain loop).
[[gnu::always_inline]] inline void add_label_config(Context& c, LabelConfig config) {
  for (const LabelConfig& known : c.label_next)
    if (known == config) return;
  c.budget.check(c.label_next.size(), 1);
  c.label_next.push_back(config);
}

// Scans the label once, byte by byte, with every lexeme open at each
// offset: those that went on from the offset before and those that begin
// there after a terminal ended. Lexemes that meet in one row over one
// graph go on as one, so a long label costs its length times the few
// distinct rows and graphs alive at an offset; scanning on from every
// offset where a terminal may end cost the square of its length.
// The scan from a lexer row (a chain's rows need not be one state's
// closure); `item` gives the node, the graph and what the children inherit.
void scan_edge_from_row(Context& c, const WorkItem& item, std::uint32_t start_row, const ds::VocabPrefixTreeEdge& edge,
                        const std::shared_ptr<const Exclusion>& child_exclusion) {
  const Constraint& record = *c.record;
  const auto& dfa_states = record.tokenizer->dfa().states;
  if (std::uint64_t{edge.label_offset} + edge.label_len > c.trie->label_bytes.size())
    internal_stop("dynamic mask: trie edge label beyond the label pool");
  const std::uint8_t* label = c.trie->label_bytes.data() + edge.label_offset;
  const std::uint64_t len = edge.label_len;
  c.pushed_children.clear();
  c.label_now.clear();
  c.label_next.clear();
  ++c.counters.lexer_execs;
  // Most labels keep the one lexeme open to their end, finishing nothing on
  // the way: that lexeme is stepped alone up to the first byte where its
  // row finishes a terminal, and the scan of every lexeme goes on from
  // there (it steps that byte again, which the rows remember).
  std::uint64_t i = 0;
  std::uint32_t single_row = start_row;
  for (; i < len; ++i) {
    if (i % 1024 == 0) c.budget.deadline_check();
    const std::uint32_t row = c.lexer.step(single_row, label[i], c.budget);
    if (row == DEAD_ROW) return;
    if (!c.lexer.finishes_nothing(row, dfa_states)) break;
    single_row = row;
  }
  c.label_now.push_back(LabelConfig{single_row, item.graph});
  std::uint32_t fresh_row = 0;
  bool fresh_known = false;
  for (; i < len && !c.label_now.empty(); ++i) {
    if (i % 1024 == 0) c.budget.deadline_check();
    // One lexeme open whose row gives the parse no terminal goes on in
    // place: many bytes of a label past its first finished terminal are
    // such, and the copy to the next offset's list and back cost more than
    // the step.
    const bool alone = c.single_lexeme_route && c.label_now.size() == 1;
    bool in_place = false;
    for (const LabelConfig config : c.label_now) {
      const std::uint32_t row = c.lexer.step(config.row, label[i], c.budget);
      if (row == DEAD_ROW) continue;
      const std::span<const DynamicGss* const> advances = row_advances(c, row, *config.graph);
      if (alone && advances.empty()) {
        c.budget.check(0, 1);
        c.label_now.front().row = row;
        in_place = true;
        break;
      }
      add_label_config(c, LabelConfig{row, config.graph});
      for (const DynamicGss* advanced : advances) {
        if (i + 1 == len) {
          push_child(c, item, edge.child, 0, advanced, child_exclusion);
          continue;
        }
        if (!fresh_known) {
          fresh_row = c.lexer.closure_row(0, c.budget);
          fresh_known = true;
        }
        ++c.counters.lexer_execs;
        add_label_config(c, LabelConfig{fresh_row, advanced});
      }
    }
    if (in_place) continue;
    std::swap(c.label_now, c.label_next);
    c.label_next.clear();
  }
  c.budget.deadline_check();
  // A leaf's bit is settled here, with no item: its visit from each state
  // would ask only whether that state may end there.
  const ds::VocabPrefixTreeNode* leaf = settled_leaf(c, item, edge, child_exclusion);
  for (const LabelConfig config : c.label_now) {
    if (c.lexer.epsilon()) {
      // Most rows a key's labels end in are one lexer state (see
      // Context::single_rows).
      const std::span<const std::uint32_t> states = c.lexer.states(config.row);
      if (c.single_rows_route && states.size() == 1) {
        const std::uint32_t s = states.front();
        const std::uintptr_t graph = identity(*config.graph);
        GraphAnswerSlots::Slot* known = c.single_rows.find(graph, config.row);
        if (known == nullptr) {
          const bool going_on = !dfa_states[s].possible_future.is_empty() && row_state_relevant(c, s, *config.graph);
          known = &c.single_rows.take(graph, config.row);
          known->first = going_on ? 1 : 0;
        }
        if (known->first == 0) continue;
        if (leaf == nullptr) {
          push_child(c, item, edge.child, s, config.graph, child_exclusion);
          continue;
        }
        if (known->second < 0) {
          const bool allowed = s == 0 || boundary_allowed(c, s, *config.graph);
          // Found again: the question may have taken the slot.
          known = c.single_rows.find(graph, config.row);
          if (known == nullptr) {
            known = &c.single_rows.take(graph, config.row);
            known->first = 1;
          }
          known->second = allowed ? 1 : 0;
        }
        if (known->second == 1) set_dfs_range(c, leaf->token_start, leaf->token_start + 1);
        continue;
      }
      if (leaf != nullptr) {
        if (row_leaf_allowed(c, config.row, *config.graph)) set_dfs_range(c, leaf->token_start, leaf->token_start + 1);
        continue;
      }
      // By index: the children's visits may add rows to the memo.
      const auto [first, count] = row_going_on(c, config.row, *config.graph);
      for (std::uint32_t k = first; k < first + count; ++k)
        push_child(c, item, edge.child, c.row_going_on[k], config.graph, child_exclusion);
      continue;
    }
    // Without epsilon states a row is its one lexer state.
    const std::uint32_t r = c.lexer.states(config.row).front();
    if (dfa_states[r].possible_future.is_empty() || !relevant(c, r, *config.graph)) continue;
    if (leaf == nullptr) {
      push_child(c, item, edge.child, r, config.graph, child_exclusion);
    } else if (r == 0 || boundary_allowed(c, r, *config.graph)) {
      set_dfs_range(c, leaf->token_start, leaf->token_start + 1);
    }
  }
}

void scan_edge(Context& c, const WorkItem& item, const ds::VocabPrefixTreeEdge& edge,
               const std::shared_ptr<const Exclusion>& child_exclusion) {
  scan_edge_from_row(c, item, c.lexer.closure_row(item.lexer_state, c.budget), edge, child_exclusion);
}

// A row's answers are its states' (one state without epsilon states): a
// lexeme open in it can still reach a terminal the parse takes, may end
// here, or is back at the start.
bool row_relevant(Context& c, std::uint32_t row, const DynamicGss& g) {
  for (std::uint32_t s : c.lexer.states(row))
    if (relevant(c, s, g)) return true;
  return false;
}
bool row_boundary_allowed(Context& c, std::uint32_t row, const DynamicGss& g) {
  for (std::uint32_t s : c.lexer.states(row))
    if (boundary_allowed(c, s, g)) return true;
  return false;
}
bool row_holds_start(Context& c, std::uint32_t row) {
  for (std::uint32_t s : c.lexer.states(row))
    if (s == 0) return true;
  return false;
}

bool groups_meet(const WorkItem& item, std::uint32_t node) {
  const auto& sets = item.group_partition->node_groups;
  if (node >= sets.size()) return false;
  return (sets[node][0] & item.group_mask[0]) || (sets[node][1] & item.group_mask[1]);
}

bool token_in_groups(const WorkItem& item, std::uint32_t representative) {
  const auto& groups = item.group_partition->token_group;
  if (representative >= groups.size() || groups[representative] == NO_CONTINUATION_GROUP) return false;
  const std::uint16_t g = groups[representative];
  return (item.group_mask[g / 64] >> (g % 64)) & 1;
}

const Context::Stride* stride_extended(Context& c, std::uint32_t q, const DynamicGss& g, std::uint32_t depth);
bool stride_answer(const Context::Stride& stride, std::uint32_t depth, const ds::ByteSet256& used);

// Every string below the item's node stays on its lexer state's chain: each
// ends open in a state of the state's future class, so each token there is
// allowed exactly when a lexeme open in the state is (the loop bytes are
// the chain of one state).
// What the walk asks of an item's lexer state on every edge, each looked up
// once per item and only when first needed (as the walk asked them before):
// its loops, its chain, whether a lexeme left open in it is allowed, and
// how far its stride goes (a copy of the call's stride as far as the item
// asked, so that its edges read it without a lookup each; the stride only
// grows, and an answer from an earlier extent is the one the walk gave when
// the stride had gone no further).
class ItemLexeme {
 public:
  ItemLexeme(Context& c, const WorkItem& item) : c_(c), item_(item) {
    if (item.lexer_state != 0 && !item.exclusion) loops_ = &loop_bytes_of(c, item.lexer_state);
  }
  // Only items with an open lexeme and no exclusion have one here.
  bool open() const { return loops_ != nullptr; }
  const ds::ByteSet256& loops() const { return *loops_; }
  // Asked on every edge of the item: the answer is read inline, the first
  // question's work is a call of its own.
  std::pair<const ds::ByteSet256*, std::uint32_t> chain() {
    if (!chain_known_) settle_chain();
    return {chain_, steps_};
  }
  std::uint32_t chain_byte_count() {
    if (chain_count_ == UNASKED) chain_count_ = chain().first == nullptr ? 0 : byte_count(*chain().first);
    return chain_count_;
  }
  bool stride_allows(std::uint32_t depth, const ds::ByteSet256& used) {
    if (!stride_known_ || (depth > stride_.steps && !stride_.ended)) {
      const Context::Stride* extended = stride_extended(c_, item_.lexer_state, *item_.graph, depth);
      if (extended == nullptr) return false;
      stride_ = *extended;
      stride_known_ = true;
    }
    return stride_answer(stride_, depth, used);
  }
  bool allowed() {
    if (boundary_ < 0) boundary_ = boundary_allowed(c_, item_.lexer_state, *item_.graph) ? 1 : 0;
    return boundary_ == 1;
  }
  // The stride bytes of the item's state; null where the stride routes do
  // not apply to the item. Every edge asks, and the lazy chain table's
  // lookup behind them cost more than the edge's own test.
  const ds::ByteSet256* stride_bytes() {
    if (!stride_bytes_known_) settle_stride_bytes();
    return stride_bytes_;
  }

 private:
  Context& c_;
  const WorkItem& item_;
  const ds::ByteSet256* loops_ = nullptr;
  const ds::ByteSet256* chain_ = nullptr;
  std::uint32_t steps_ = 0;
  bool chain_known_ = false;
  static constexpr std::uint32_t UNASKED = UINT32_MAX;
  std::uint32_t chain_count_ = UNASKED;
  Context::Stride stride_{};
  bool stride_known_ = false;
  std::int8_t boundary_ = -1;  // -1: not asked yet
  const ds::ByteSet256* stride_bytes_ = nullptr;
  bool stride_bytes_known_ = false;

  [[gnu::noinline]] void settle_chain() {
    const auto [bytes, steps] = c_.lexer.chain(item_.lexer_state, *c_.chains, *c_.classes, c_.budget);
    chain_ = bytes;
    steps_ = steps;
    chain_known_ = true;
  }
  [[gnu::noinline]] void settle_stride_bytes() {
    if (c_.strides_route && !item_.group_partition && c_.chains != nullptr && item_.lexer_state < c_.chains->size())
      stride_bytes_ = &c_.chains->stride_bytes(item_.lexer_state, *c_.lexer_states);
    stride_bytes_known_ = true;
  }
};

bool within_chain(const Context& c, const WorkItem& item, ItemLexeme& lexeme) {
  if (c.chains == nullptr || item.node >= c.trie->subtree_depth.size()) return false;
  const auto [bytes, steps] = lexeme.chain();
  return bytes != nullptr && c.trie->subtree_depth[item.node] <= steps &&
         bytes_within(c.trie->nodes[item.node].subtree_bytes, *bytes);
}

// The same question for an edge's child, asked before the edge's label is
// scanned: the label's bytes are the first steps of the chain (or loop).
[[gnu::always_inline]] inline bool edge_within_chain(const Context& c, ItemLexeme& lexeme,
                                                  const ds::VocabPrefixTreeEdge& edge) {
  const DynamicMaskVocab& trie = *c.trie;
  if (edge.child >= trie.nodes.size() || edge.child >= trie.subtree_depth.size()) return false;
  // The child's node is read last: on most edges the label already decides,
  // and the node is a cache miss of its own.
  const ds::ByteSet256& below = trie.nodes[edge.child].subtree_bytes;
  const std::uint8_t* label = trie.label_bytes.data() + edge.label_offset;
  auto label_within = [&](const ds::ByteSet256& set) {
    for (std::uint32_t i = 0; i < edge.label_len; ++i)
      if (!ds::byte_set_contains(set, label[i])) return false;
    return true;
  };
  const ds::ByteSet256& loops = lexeme.loops();
  if (label_within(loops) && bytes_within(below, loops)) return true;
  const auto [chain, steps] = lexeme.chain();
  if (chain == nullptr || edge.label_len > steps) return false;
  const std::uint64_t needed = std::uint64_t{edge.label_len} + trie.subtree_depth[edge.child];
  return needed <= steps && label_within(*chain) && bytes_within(below, *chain);
}

// Whether every string of at most `depth` bytes over `used` (among q's
// stride bytes) has a lexing from a lexeme open in q (over g) that is
// allowed at each of its bytes. Each state on the stride steps on every one
// of the stride's bytes to the next, so such a string reaches the state as
// many steps on as it has bytes; where a state steps on only some of them
// to its next, the stride goes on over those alone, and only strings over
// them reach further. Where the stride stops, a terminal that ends there
// and that the parse takes begins a fresh lexeme, which goes on along the
// stride of the start state over the graph after it: a bounded string's
// chunk ends and the next begins. A bounded string's position also changes
// its future class wherever one of the lexer's terminals of other lengths
// could end, which cuts its chain short; the stride goes on to where the
// parse stops allowing the lexeme. Followed as far as a question asks, per
// call.
const Context::Stride* stride_extended(Context& c, std::uint32_t q, const DynamicGss& g, std::uint32_t depth) {
  const LexerChains& chains = *c.chains;
  if (q >= chains.size()) return nullptr;
  const GraphKey key{identity(g), q};
  Context::Stride* known = c.strides.find(key);
  if (known == nullptr) {
    c.strides.emplace(key, Context::Stride{q, 0, &g, chains.stride_bytes(q, *c.lexer_states), Context::Stride::NEVER, false});
    known = c.strides.find(key);
  }
  const auto& dfa_states = c.record->tokenizer->dfa().states;
  // The answers below go to other memos, so `known` stays in place.
  // The graph after the first terminal the state finishes that the parse
  // takes; null when there is none.
  auto ended_here = [&](std::uint32_t state) -> const DynamicGss* {
    const DynamicGss* after = nullptr;
    if (state != 0 && state < dfa_states.size())
      c.lexer.for_each_terminal(state, dfa_states, [&](std::uint64_t t) {
        if (after == nullptr) after = cached_child_advance(c, *known->graph, static_cast<std::uint32_t>(t));
      });
    return after;
  };
  while (known->steps < depth && !known->ended) {
    const std::uint32_t s = known->state;
    const std::uint32_t next = chains.stride_next(s, *c.lexer_states);
    ds::ByteSet256 kept{};
    bool any = false;
    if (next < chains.size()) {
      const ds::ByteSet256& stride = chains.stride_bytes(s, *c.lexer_states);
      for (int w = 0; w < 4; ++w) any |= (kept[w] = known->bytes[w] & stride[w]) != 0;
    }
    if (any) {
      // A string ending on the next position is allowed with its lexeme
      // open there, or with a terminal ending there that the parse takes;
      // one going on goes on in that lexeme, or else in a fresh one.
      const DynamicGss* fresh = nullptr;
      if (boundary_allowed(c, next, *known->graph) || (fresh = ended_here(next)) != nullptr) {
        if (kept != known->bytes && known->narrowed_at == Context::Stride::NEVER) known->narrowed_at = known->steps;
        known->bytes = kept;
        known->state = fresh != nullptr ? 0 : next;
        if (fresh != nullptr) known->graph = fresh;
        ++known->steps;
        continue;
      }
    }
    const DynamicGss* after = ended_here(s);
    if (after == nullptr) {
      known->ended = true;
      break;
    }
    // The fresh lexeme has read nothing yet: the next round steps it.
    known->state = 0;
    known->graph = after;
  }
  return known;
}

// The stride's bytes are those of every step it took, beyond `depth` too:
// a string of more bytes than the first narrowing keeps to them.
bool stride_answer(const Context::Stride& stride, std::uint32_t depth, const ds::ByteSet256& used) {
  return stride.steps >= depth && (depth <= stride.narrowed_at || bytes_within(used, stride.bytes));
}

// The stride's answer for the item's subtree, and for an edge's child with
// the label's bytes as the first steps. Items restricted to continuation
// groups keep to their groups' tokens.
bool within_stride(Context& c, const WorkItem& item, ItemLexeme& lexeme, const ds::VocabPrefixTreeNode& n) {
  const ds::ByteSet256* bytes = lexeme.stride_bytes();
  if (bytes == nullptr || item.node >= c.trie->subtree_depth.size()) return false;
  const bool within = bytes_within(n.subtree_bytes, *bytes) &&
                      lexeme.stride_allows(c.trie->subtree_depth[item.node], n.subtree_bytes);
  c.counters.stride_marks += within;
  return within;
}

bool edge_within_stride(Context& c, ItemLexeme& lexeme, const ds::VocabPrefixTreeEdge& edge) {
  const DynamicMaskVocab& trie = *c.trie;
  const ds::ByteSet256* stride = lexeme.stride_bytes();
  if (stride == nullptr || edge.child >= trie.nodes.size() || edge.child >= trie.subtree_depth.size()) return false;
  const ds::ByteSet256& bytes = *stride;
  ds::ByteSet256 used = trie.nodes[edge.child].subtree_bytes;
  const std::uint8_t* label = trie.label_bytes.data() + edge.label_offset;
  for (std::uint32_t i = 0; i < edge.label_len; ++i) {
    if (!ds::byte_set_contains(bytes, label[i])) return false;
    ds::byte_set_insert(used, label[i]);
  }
  const bool within =
      bytes_within(used, bytes) &&
      lexeme.stride_allows(edge.label_len + trie.subtree_depth[edge.child], used);
  c.counters.stride_marks += within;
  return within;
}

bool ChainExitIndex::take_trie(const DynamicMaskVocab& t) {
  if (taken_ != TrieTaken::NOT_YET) return taken_ == TrieTaken::TAKEN;
  edges_.clear();
  edges_.reserve(t.edges.size());
  // Children first, with the checks in the order the builds made them.
  for (std::size_t i = t.nodes.size(); i-- > 0;) {
    const ds::VocabPrefixTreeNode& n = t.nodes[i];
    if (std::uint64_t{n.first_edge} + n.edge_count > t.edges.size())
      internal_stop("dynamic mask: trie edges beyond the edge list");
    for (std::uint32_t k = n.first_edge; k < n.first_edge + n.edge_count; ++k) {
      const ds::VocabPrefixTreeEdge& edge = t.edges[k];
      if (edge.child <= i || edge.child >= t.nodes.size()) {
        taken_ = TrieTaken::UNORDERED;
        edges_ = {};
        return false;
      }
      if (std::uint64_t{edge.label_offset} + edge.label_len > t.label_bytes.size())
        internal_stop("dynamic mask: trie edge label beyond the label pool");
      edges_.push_back({edge.label_offset, edge.label_len, edge.child, static_cast<std::uint32_t>(i)});
    }
  }
  taken_ = TrieTaken::TAKEN;
  return true;
}

bool ChainExitIndex::build(const DynamicMaskVocab& t, Entry& e) {
  if (!take_trie(t)) return false;
  const ChainByteFlags in_set(e.bytes);
  e.exits.assign(t.nodes.size(), NO_EXIT);
  std::uint16_t* exits = e.exits.data();
  const std::uint8_t* labels = t.label_bytes.data();
  // A child's edges come before its own, so its depth is settled when read.
  for (const ExitEdge& edge : edges_) {
    const std::uint8_t* label = labels + edge.label_offset;
    const std::uint32_t at = in_set.leading_within(label, edge.label_len);
    const std::uint64_t exit = at < edge.label_len ? at : std::uint64_t{edge.label_len} + exits[edge.child];
    if (exit < exits[edge.parent]) exits[edge.parent] = static_cast<std::uint16_t>(exit);
  }
  return true;
}

const std::vector<std::uint16_t>* ChainExitIndex::of(const std::shared_ptr<const DynamicMaskVocab>& trie,
                                                     const ds::ByteSet256& bytes) {
  if (trie_.lock() != trie) {
    trie_ = trie;
    taken_ = TrieTaken::NOT_YET;
    for (Entry& e : entries_) e.noted = e.built = false;
  }
  const Entry* within = nullptr;  // the largest indexed set inside `bytes`
  Entry* noted = nullptr;
  std::uint32_t within_count = 0;
  for (Entry& e : entries_) {
    if (e.built && bytes_within(e.bytes, bytes)) {
      if (same_bytes(e.bytes, bytes)) return &e.exits;
      const std::uint32_t n = byte_count(e.bytes);
      if (within == nullptr || n > within_count) {
        within = &e;
        within_count = n;
      }
    } else if (e.noted && !e.built && same_bytes(e.bytes, bytes)) {
      noted = &e;
    }
  }
  if (within != nullptr) return &within->exits;
  if (noted == nullptr) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % KEPT_SETS;
    e.bytes = bytes;
    e.noted = true;
    e.built = false;
    return nullptr;
  }
  if (built_in_call_) return nullptr;
  built_in_call_ = true;
  noted->built = build(*trie, *noted);
  if (!noted->built) noted->noted = false;
  return noted->built ? &noted->exits : nullptr;
}

// Whether a lexeme that begins after `g` dies on every byte of the set or
// at once leaves a state from which no terminal the parse takes can be
// finished (the terminals ahead of a state are its possible futures).
bool fresh_lexeme_closed_unknown(Context& c, const DynamicGss& g, const ds::ByteSet256& bytes) {
  const std::uint32_t fresh = c.lexer.closure_row(0, c.budget);
  for (int b = 0; b < 256; ++b) {
    if (!ds::byte_set_contains(bytes, static_cast<std::uint8_t>(b))) continue;
    const std::uint32_t after = c.lexer.step(fresh, static_cast<std::uint8_t>(b), c.budget);
    if (after != DEAD_ROW && row_relevant(c, after, g)) return false;
  }
  return true;
}

bool fresh_lexeme_closed(Context& c, const DynamicGss& g, const ds::ByteSet256& bytes) {
  for (std::size_t i = 0; i < c.fresh_closed_count; ++i) {
    const Context::FreshClosed& known = c.fresh_closed[i];
    if (known.graph == identity(g) && known.bytes == bytes) return known.closed;
  }
  const bool closed = fresh_lexeme_closed_unknown(c, g, bytes);
  c.fresh_closed[c.fresh_closed_next] = Context::FreshClosed{identity(g), bytes, closed};
  c.fresh_closed_next = (c.fresh_closed_next + 1) % Context::KEPT_FRESH_CLOSED;
  c.fresh_closed_count = std::max(c.fresh_closed_count, c.fresh_closed_next == 0 ? Context::KEPT_FRESH_CLOSED : c.fresh_closed_next);
  return closed;
}

constexpr std::uint32_t TAIL_OPEN = UINT32_MAX;

// The set's lowest byte; -1 for the empty set.
int lowest_byte(const ds::ByteSet256& bytes) {
  for (int w = 0; w < 4; ++w)
    if (bytes[w] != 0) return 64 * w + std::countr_zero(bytes[w]);
  return -1;
}

// For a lexeme open in q (a single lexer state) over the graph, with q's
// chain of `steps` steps over `bytes`: how many leading bytes of the chain a
// token may have and still be allowed, when every token with one byte of it
// more is refused whatever follows (TAIL_OPEN when that cannot be shown).
// Inside the chain a finished terminal must not advance the parse or must
// begin a lexeme no byte of the chain carries on. After the chain's last
// step each of its bytes must die or leave a state from which no terminal
// the parse takes is finished (the answer is `steps`), or all lead to one
// state with no terminal ahead that the parse takes, whose finished
// terminals begin only such closed lexemes (`steps` + 1 when one of them
// advances the parse, so that the token ending there is allowed).
std::uint32_t bounded_tail_reach(Context& c, std::uint32_t q, const DynamicGss& g, const ds::ByteSet256& bytes,
                                 std::uint32_t steps) {
  const GraphKey key{identity(g), q};
  if (const std::uint32_t* known = c.closed_tails.find(key)) return *known;
  const int first = lowest_byte(bytes);
  bool closed = first >= 0;
  bool advances = false;  // some terminal finished at the last state advances the parse
  // The row's advances are the label scans' memo (a bounded string's chain
  // rows are the rows its labels reach), and each graph's answer is kept.
  auto fresh_closed_after = [&](std::uint32_t row) {
    const std::span<const DynamicGss* const> after = row_advances(c, row, g);
    advances = !after.empty();
    for (std::size_t k = 0; closed && k < after.size(); ++k) closed = fresh_lexeme_closed(c, *after[k], bytes);
  };
  std::uint32_t row = c.lexer.closure_row(q, c.budget);
  for (std::uint32_t i = 0; closed && i < steps; ++i) {
    row = c.lexer.step(row, static_cast<std::uint8_t>(first), c.budget);
    if (row == DEAD_ROW) {
      closed = false;
      break;
    }
    fresh_closed_after(row);
  }
  std::uint32_t reach = TAIL_OPEN;
  if (closed) {
    bool shut = true;  // every byte dies or leaves no terminal the parse takes ahead
    std::uint32_t last = DEAD_ROW;
    bool one_last = true;
    for (int b = 0; b < 256; ++b) {
      if (!ds::byte_set_contains(bytes, static_cast<std::uint8_t>(b))) continue;
      const std::uint32_t after = c.lexer.step(row, static_cast<std::uint8_t>(b), c.budget);
      if (shut && after != DEAD_ROW && row_relevant(c, after, g)) shut = false;
      if (last == DEAD_ROW) last = after;
      else if (after != last) one_last = false;
    }
    if (shut) {
      reach = steps;
    } else if (one_last && last != DEAD_ROW && !row_holds_start(c, last) && !row_boundary_allowed(c, last, g)) {
      fresh_closed_after(last);
      if (closed) reach = advances ? steps + 1 : steps;
    }
  }
  c.closed_tails.emplace(key, reach);
  return reach;
}

// Sets the tokens below the node (its own string included) at most `room`
// bytes long: the marks the walk gives a subtree whose every token stays on
// an allowed chain for its first room + 1 bytes when nothing longer than the
// chain can be allowed.
void mark_tokens_within(Context& c, std::uint32_t node, std::uint32_t room) {
  const DynamicMaskVocab& trie = *c.trie;
  c.mark_stack.clear();
  c.mark_stack.push_back({node, room});
  while (!c.mark_stack.empty()) {
    const Context::MarkFrame f = c.mark_stack.back();
    c.mark_stack.pop_back();
    const ds::VocabPrefixTreeNode& n = trie.nodes[f.node];
    if (trie.subtree_depth[f.node] <= f.room) {
      set_dfs_range(c, n.token_start, n.token_end);
      ++c.counters.subtree_marks;
      c.counters.subtree_tokens += n.token_end - n.token_start;
      continue;
    }
    if (n.has_token) set_dfs_range(c, n.token_start, n.token_start + 1);
    for (std::uint32_t k = n.first_edge; k < n.first_edge + n.edge_count; ++k) {
      const ds::VocabPrefixTreeEdge& edge = trie.edges[k];
      if (edge.label_len <= f.room && edge.child < trie.nodes.size())
        c.mark_stack.push_back({edge.child, f.room - edge.label_len});
    }
  }
}

// A bounded chain: the item's lexeme is open in a single state whose chain
// is finite and allowed, and a token that leads with more than `reach` of
// the chain's bytes is never allowed. Below such an item, a subtree whose
// tokens all keep to the chain's bytes for one byte more than `reach` holds
// only tokens that fit (each allowed, as the walk would find) and tokens
// that run past the reach, so it needs no walk: a bounded string's walk
// otherwise visits every node on the way to every longer token.
struct BoundedChain {
  const std::vector<std::uint16_t>* exits = nullptr;
  const ds::ByteSet256* bytes = nullptr;
  std::uint32_t reach = 0;  // the most leading bytes of the chain an allowed token has
};

constexpr std::uint32_t BOUNDED_CHAIN_MOST_STEPS = 1024;
// A chain over a few bytes (a literal's) has few live edges to walk, and an
// index of its own would cost more than the walk it saves.
constexpr std::uint32_t BOUNDED_CHAIN_FEWEST_BYTES = 32;

// Marks the tokens of the subtree at `node`, `depth` bytes below the item,
// and returns true when the subtree needs no walk.
bool bounded_subtree_marked(Context& c, const BoundedChain& chain, std::uint32_t node, std::uint32_t depth) {
  if (chain.exits == nullptr || node >= chain.exits->size() || depth > chain.reach + 1) return false;
  if (std::uint64_t{depth} + (*chain.exits)[node] <= chain.reach) return false;
  if (depth <= chain.reach) mark_tokens_within(c, node, chain.reach - depth);
  return true;
}

const ChainRegionIndex* ChainRegionAsks::of(const RuntimeCaches& caches, const ds::ByteSet256& bytes,
                                            std::uint64_t tokens) {
  const DynamicMaskVocab* trie = caches.dynamic_mask_vocab.get();
  if (const ChainRegionIndex* known = caches.chain_region_indexes->find(trie, bytes)) return known;
  if (const ChainRegionIndex* known = caches.own_chain_region_indexes->find(trie, bytes)) return known;
  // Sets are noted under the record's own store, which the record alone holds.
  ChainRegionIndexes& store = *caches.own_chain_region_indexes;
  // The hash first: a walk asks for sets by the hundred thousand, and a set
  // meets every entry.
  const std::uint64_t hash = bytes_hash(bytes);
  Entry* noted = nullptr;
  for (Entry& e : entries_)
    if (e.hash == hash && e.noted && e.store == &store && same_bytes(e.bytes, bytes)) noted = &e;
  if (noted == nullptr) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % KEPT_SETS;
    e = Entry{&store, bytes, hash, call_, true, tokens};
    return nullptr;
  }
  noted->tokens += tokens;
  // A build reads the whole trie, and a walk about the tokens below the
  // node it starts from: the set is indexed once its walks have read the
  // vocabulary twice over, in more than one call.
  const std::uint64_t worth = BUILD_AFTER_VOCABULARY_READS * std::uint64_t{caches.dynamic_mask_vocab->tokens_dfs.size()};
  if (noted->call == call_ || noted->tokens < worth || built_in_call_ || caches.dfs_token_ids == nullptr) return nullptr;
  built_in_call_ = true;
  ChainRegionIndexes& shared = *caches.chain_region_indexes;
  if (shared.full()) return store.build(caches.dynamic_mask_vocab, *caches.dfs_token_ids, bytes, &shared);
  return shared.build(caches.dynamic_mask_vocab, *caches.dfs_token_ids, bytes);
}

// The region's tokens below the node: its runs that meet the node's range,
// clipped to it (a run may go on past the subtree into the region's next).
void set_region_runs(Context& c, const ChainRegionIndex& index, const ChainRegionIndex::Region& region,
                     const ds::VocabPrefixTreeNode& n) {
  const auto runs_end = index.runs.begin() + region.run_end;
  auto run = std::lower_bound(index.runs.begin() + region.first_run, runs_end, n.token_start,
                              [](const std::pair<std::uint32_t, std::uint32_t>& r, std::uint32_t p) { return r.second <= p; });
  for (; run != runs_end && run->first < n.token_end; ++run) {
    const std::uint32_t from = std::max(run->first, n.token_start), to = std::min(run->second, n.token_end);
    set_dfs_range(c, from, to);
    ++c.counters.subtree_marks;
    c.counters.subtree_tokens += to - from;
  }
}

// A long chain: below a node no token is longer than the chain, and no
// state along the chain finishes a terminal, so the chain's bytes keep the
// lexeme open on the chain, in one lexing, in a state of the item's future
// class. A token whose bytes below the node all lie in the chain's set is
// then allowed exactly when the item's open lexeme is; every other token
// leaves the set first on an exit edge of the node's region, where the
// walk goes on from the chain state that the bytes before the edge reach.
// The walk below such a node otherwise visits every node on the way to
// each exit (a long string's: every token with a quote, an escape or a
// control byte) and sets the region's tokens subtree by subtree.
constexpr std::uint32_t LONG_CHAIN_FEWEST_TOKENS = 64;

// The exits of a region that leave node n's subtree: a region's exits
// ascend by the token they lead to, so those of a subtree are one run.
std::span<const ChainRegionIndex::Exit> exits_below(const ChainRegionIndex& index, const ChainRegionIndex::Region& region,
                                                    const ds::VocabPrefixTreeNode& n) {
  auto by_child = [](const ChainRegionIndex::Exit& e, std::uint32_t p) { return e.child_start < p; };
  const auto last = index.exits.begin() + region.exit_end;
  const auto begin = std::lower_bound(index.exits.begin() + region.first_exit, last, n.token_start, by_child);
  return {begin, std::lower_bound(begin, last, n.token_end, by_child)};
}

// An exit edge of the region below the item's node (at depth `base` in the
// index), scanned where the lexing lives on past the edge's first byte
// outside the set: from `row_below`, the row the bytes before the edge reach,
// when `row_at_exit` (the row before that byte) steps on it.
void scan_region_exit(Context& c, const WorkItem& item, const ChainRegionIndex::Exit& exit, std::uint32_t row_below,
                      std::uint32_t row_at_exit) {
  c.budget.deadline_check();
  const DynamicMaskVocab& trie = *c.trie;
  if (exit.edge >= trie.edges.size()) internal_stop("dynamic mask: chain region exit beyond the trie");
  const ds::VocabPrefixTreeEdge& edge = trie.edges[exit.edge];
  const std::uint8_t byte = trie.label_bytes[edge.label_offset + exit.offset];
  if (c.lexer.step(row_at_exit, byte, c.budget) == DEAD_ROW) return;
  ++c.counters.trie_edges;
  const WorkItem from{exit.parent, item.lexer_state, item.graph, item.skip_fully_set, nullptr};
  scan_edge_from_row(c, from, row_below, edge, nullptr);
}

bool long_chain_walked(Context& c, const WorkItem& item, const ds::ByteSet256& bytes) {
  const DynamicMaskVocab& trie = *c.trie;
  const ChainRegionIndex* index =
      c.chain_regions.of(c.record->caches, bytes, trie.nodes[item.node].token_end - trie.nodes[item.node].token_start);
  if (index == nullptr || item.node >= index->region_of.size()) return false;
  const int first = lowest_byte(bytes);
  if (first < 0) return false;
  const ds::VocabPrefixTreeNode& n = trie.nodes[item.node];
  const ChainRegionIndex::Region& region = index->regions[index->region_of[item.node]];
  const std::span<const ChainRegionIndex::Exit> exits = exits_below(*index, region, n);
  // Only the bytes before an exit need states that finish nothing: a split
  // there is another lexing of the tokens through that exit, and the
  // region's own tokens are allowed whatever their states finish.
  std::uint32_t deepest = 0;
  for (const ChainRegionIndex::Exit& exit : exits) {
    if (exit.parent >= index->depth().size()) internal_stop("dynamic mask: chain region exit beyond the trie");
    deepest = std::max(deepest, index->depth()[exit.parent] - index->depth()[item.node] + exit.offset);
  }
  const auto& dfa_states = c.record->tokenizer->dfa().states;
  if (!c.lexer.chain_rows_uniform(item.lexer_state, deepest, *c.chains, *c.classes, c.budget)) return false;
  std::uint32_t row = c.lexer.closure_row(item.lexer_state, c.budget);
  c.chain_states.clear();
  c.chain_states.push_back(row);
  for (std::uint32_t i = 0; i < deepest; ++i) {
    const std::uint32_t next = c.lexer.step(row, static_cast<std::uint8_t>(first), c.budget);
    if (next == DEAD_ROW || !c.lexer.finishes_nothing(next, dfa_states)) return false;
    if (next == row) break;  // a loop: every later row is this one
    row = next;
    c.chain_states.push_back(row);
  }
  auto chain_state = [&](std::uint32_t at) { return c.chain_states[std::min<std::size_t>(at, c.chain_states.size() - 1)]; };
  if (region.anchor == item.node && region.words != ChainRegionIndex::NO_WORDS) {
    or_mask_words(c, index->words.data() + region.words,
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(index->word_count, c.word_count)));
  } else {
    set_region_runs(c, *index, region, n);
  }
  for (const ChainRegionIndex::Exit& exit : exits) {
    const std::uint32_t below = index->depth()[exit.parent] - index->depth()[item.node];
    scan_region_exit(c, item, exit, chain_state(below), chain_state(below + exit.offset));
  }
  dynamic_mask_route_tally().long_chains.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The region's tokens of at most `room` bytes below its anchor: the words
// of the longest cut within the room, then the tokens past the cut one by
// one (all of them at once when the room holds the longest).
void set_region_tokens_within(Context& c, const ChainRegionIndex& index, const ChainRegionIndex::Region& region,
                              std::uint32_t room) {
  const auto set_words = [&](std::uint32_t at) {
    or_mask_words(c, index.words.data() + at,
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(index.word_count, c.word_count)));
  };
  if (room >= region.longest && region.words != ChainRegionIndex::NO_WORDS) {
    set_words(region.words);
    return;
  }
  const std::uint32_t* starts = index.length_starts.data() + region.first_length;
  std::uint32_t from = starts[0];
  const auto cuts_begin = index.cuts.begin() + region.first_cut, cuts_end = index.cuts.begin() + region.cut_end;
  const auto past = std::upper_bound(cuts_begin, cuts_end, room,
                                     [](std::uint32_t r, const ChainRegionIndex::LengthCut& cut) { return r < cut.length; });
  if (past != cuts_begin) {
    set_words(std::prev(past)->words);
    from = starts[std::prev(past)->length + 1];
  }
  const std::uint32_t to = starts[std::min(room, region.longest) + 1];
  for (std::uint32_t i = from; i < to; ++i) set_dfs_range(c, index.by_length[i], index.by_length[i] + 1);
  c.counters.subtree_tokens += to - from;
}

// A bounded chain at a region's anchor: the item's lexeme is open in a
// single state whose chain over the region's bytes is finite, and no token
// that leads with more than `reach` of the chain's bytes is allowed (see
// bounded_tail_reach). A token whose bytes all lie in the set is then
// allowed exactly when it has at most `reach` bytes, and every other token
// leaves the set on an exit edge of the region; only the exits within the
// reach need a walk, from the chain state the bytes before the edge reach.
// A lexeme that a chain state finishes can begin a new one only on a byte
// outside the set (the reach says so of every chain byte), so a split
// before the exit byte is the one other lexing to follow: inside the
// exit's label the label scan finds it, at the parent node the walk would
// have begun it as an item of its own. The node-by-node walk below such an
// item visits every node on the way to every exit within the reach.
bool bounded_region_walked(Context& c, const WorkItem& item, const ds::ByteSet256& bytes, std::uint32_t reach) {
  const DynamicMaskVocab& trie = *c.trie;
  const ChainRegionIndex* index =
      c.chain_regions.of(c.record->caches, bytes, trie.nodes[item.node].token_end - trie.nodes[item.node].token_start);
  if (index == nullptr || item.node >= index->region_of.size()) return false;
  const ChainRegionIndex::Region& region = index->regions[index->region_of[item.node]];
  if (region.anchor != item.node) return false;
  const int first = lowest_byte(bytes);
  if (first < 0) return false;
  const std::uint32_t base = index->depth()[item.node];
  const auto exits_begin = index->exits.begin() + region.first_exit, exits_end = index->exits.begin() + region.exit_end;
  auto exit_depth = [&](const ChainRegionIndex::Exit& e) {
    if (e.parent >= index->depth().size()) internal_stop("dynamic mask: chain region exit beyond the trie");
    return std::uint64_t{index->depth()[e.parent]} - base + e.offset;
  };
  std::uint32_t deepest = 0;
  for (auto exit = exits_begin; exit != exits_end; ++exit)
    if (const std::uint64_t d = exit_depth(*exit); d <= reach) deepest = std::max(deepest, static_cast<std::uint32_t>(d));
  const auto& dfa_states = c.record->tokenizer->dfa().states;
  c.chain_states.clear();
  c.chain_states.push_back(c.lexer.closure_row(item.lexer_state, c.budget));
  for (std::uint32_t i = 0; i < deepest; ++i) {
    const std::uint32_t next = c.lexer.step(c.chain_states.back(), static_cast<std::uint8_t>(first), c.budget);
    if (next == DEAD_ROW) return false;
    c.chain_states.push_back(next);
  }
  set_region_tokens_within(c, *index, region, reach);
  absl::InlinedVector<const DynamicGss*, 4> split;
  for (auto exit = exits_begin; exit != exits_end; ++exit) {
    const std::uint64_t d = exit_depth(*exit);
    if (d > reach) continue;
    c.budget.deadline_check();
    if (exit->edge >= trie.edges.size()) internal_stop("dynamic mask: chain region exit beyond the trie");
    const auto below = static_cast<std::uint32_t>(d - exit->offset);
    const std::uint32_t at_exit = c.chain_states[d];
    const ds::VocabPrefixTreeEdge& edge = trie.edges[exit->edge];
    const bool finishes = !c.lexer.finishes_nothing(at_exit, dfa_states);
    if (!finishes && c.lexer.step(at_exit, trie.label_bytes[edge.label_offset + exit->offset], c.budget) == DEAD_ROW)
      continue;
    ++c.counters.trie_edges;
    const WorkItem from{exit->parent, item.lexer_state, item.graph, item.skip_fully_set, nullptr};
    scan_edge_from_row(c, from, c.chain_states[below], edge, nullptr);
    if (!finishes || exit->offset > 0 || below == 0) continue;
    split.clear();
    c.lexer.for_each_terminal(at_exit, dfa_states, [&](std::uint64_t t) {
      if (const DynamicGss* advanced = cached_child_advance(c, *item.graph, static_cast<std::uint32_t>(t)))
        split.push_back(advanced);
    });
    for (const DynamicGss* advanced : split)
      scan_edge(c, WorkItem{exit->parent, 0, advanced, item.skip_fully_set, nullptr}, edge, nullptr);
  }
  dynamic_mask_route_tally().bounded_regions.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// A bounded string's position whose chain is cut short inside the item's
// subtree: wherever a shorter terminal of the string's bounds could end,
// the lexeme's future class changes, so the chain routes stop there even
// though the lexeme reads on over the same bytes. The walk below such an
// item visits every node on the way to every token that leaves the
// string's bytes.
//
// The lexing of the strings over a byte set, by length, as a lexeme open
// in q over g reads it, for a lexer without epsilon states (whose strides
// the record holds): the set is q's stride bytes, and while each state met
// steps on every byte of it to one state, or on none, every string of one
// length over the set has the same lexing. It is allowed to end where its
// state may still reach a terminal the parse takes, and goes on from
// there; where that fails no longer string is allowed. Followed `depth`
// bytes on. A state that steps on the set otherwise, that finishes a
// terminal the parse takes (a fresh lexeme would begin there, whose start
// steps on a space otherwise than on a letter: the ignored terminal may
// begin), or that is the start stops it: `depths` tells how far the
// lexing holds. Narrowing the set at such a start instead cost more than
// it saved: without the space most of the vocabulary leaves the set.
bool steps_on_none(Context& c, std::uint32_t state, const ds::ByteSet256& bytes) {
  for (int w = 0; w < 4; ++w)
    for (std::uint64_t rest = bytes[w]; rest != 0; rest &= rest - 1)
      if (c.lexer.step(state, static_cast<std::uint8_t>(64 * w + std::countr_zero(rest)), c.budget) != DEAD_ROW)
        return false;
  return true;
}

Context::Crossing crossing_of(Context& c, std::uint32_t q, const DynamicGss& g, std::uint32_t depth) {
  const GraphKey key{identity(g), q};
  if (const Context::Crossing* known = c.crossings.find(key); known != nullptr && (known->stopped || known->depths > depth))
    return *known;
  const LexerChains& chains = *c.chains;
  const auto& dfa_states = c.record->tokenizer->dfa().states;
  Context::Crossing x;
  x.bytes = chains.stride_bytes(q, *c.lexer_states);
  x.depth = static_cast<std::uint32_t>(c.crossing_states.size());
  auto settled = [&] {
    if (Context::Crossing* known = c.crossings.find(key)) *known = x;
    else c.crossings.emplace(key, x);
    return x;
  };
  // The lexing holds at depths up to `d`; deeper ones are not followed.
  auto stopped = [&](std::uint32_t d) {
    x.depths = d + 1;
    x.stopped = true;
    return settled();
  };
  c.crossing_states.push_back(q);
  if (byte_count(x.bytes) < BOUNDED_CHAIN_FEWEST_BYTES) return stopped(0);
  std::uint32_t s = q;
  for (std::uint32_t d = 0; d < depth; ++d) {
    if (s != DEAD_ROW) {
      const std::uint32_t next = chains.stride_next(s, *c.lexer_states);
      if (next < chains.size() && bytes_within(x.bytes, chains.stride_bytes(s, *c.lexer_states))) {
        if (next == 0 || !c.lexer.finishes_nothing(next, dfa_states)) {
          bool taken = false;
          c.lexer.for_each_terminal(next, dfa_states, [&](std::uint64_t t) {
            taken = taken || cached_child_advance(c, g, static_cast<std::uint32_t>(t)) != nullptr;
          });
          if (taken || next == 0) {
            x.at_terminal = true;
            return stopped(d);
          }
        }
        s = boundary_allowed(c, next, g) ? next : DEAD_ROW;
      } else if (steps_on_none(c, s, x.bytes)) {
        s = DEAD_ROW;
      } else {
        return stopped(d);
      }
      if (s != DEAD_ROW) x.allowed_through = d + 1;
    }
    c.crossing_states.push_back(s);
  }
  x.depths = depth + 1;
  return settled();
}

// The walk's nodes and edges for the item's node, the reach and the set,
// found (and kept) when not yet: its nodes in the order the walk reaches
// them, each with its edges over the set that hold a string deeper than
// the reach. A node is gone on to below an edge that ends within the
// reach; the label of one that runs past it is scanned.
const Context::ReachWalk& reach_walk(Context& c, std::uint32_t node, const ChainRegionIndex& index, std::uint32_t reach,
                                     const ds::ByteSet256& bytes) {
  const DynamicMaskVocab& trie = *c.trie;
  for (const Context::ReachWalk& w : c.reach_walks)
    if (w.trie == &trie && w.node == node && w.reach == reach && w.bytes == bytes) return w;
  if (c.reach_walks.size() >= Context::KEPT_REACH_WALKS || c.reach_edges.size() > Context::KEPT_REACH_EDGES)
    c.drop_reach_walks();
  std::vector<Context::ReachFrame>& stack = c.reach_stack;
  std::vector<Context::ReachWalkFrame>& frames = c.reach_frames;
  std::vector<Context::ReachEdge>& edges = c.reach_edges;
  const auto first_frame = static_cast<std::uint32_t>(frames.size());
  stack.clear();
  stack.push_back({node, 0, Context::NO_REACH_FRAME});
  // Depth first, the last edge gone on to first: the frames of a subtree
  // follow its node's.
  while (!stack.empty()) {
    const Context::ReachFrame f = stack.back();
    stack.pop_back();
    const auto at = static_cast<std::uint32_t>(frames.size());
    if (f.from_edge != Context::NO_REACH_FRAME) edges[f.from_edge].child_frame = at;
    const ds::VocabPrefixTreeNode& n = trie.nodes[f.node];
    if (std::uint64_t{n.first_edge} + n.edge_count > trie.edges.size())
      internal_stop("dynamic mask: trie edges beyond the edge list");
    const auto first_edge = static_cast<std::uint32_t>(edges.size());
    for (std::uint32_t k = n.first_edge; k < n.first_edge + n.edge_count; ++k) {
      const ds::VocabPrefixTreeEdge& edge = trie.edges[k];
      if (edge.child >= trie.nodes.size() || edge.child >= index.region_of.size())
        internal_stop("dynamic mask: trie edge child beyond the trie");
      const std::uint8_t* label = trie.label_bytes.data() + edge.label_offset;
      bool within = true;
      for (std::uint32_t i = 0; within && i < edge.label_len; ++i) within = ds::byte_set_contains(bytes, label[i]);
      if (!within) continue;
      const std::uint64_t below = std::uint64_t{f.below} + edge.label_len;
      const std::uint64_t deepest = below + trie.subtree_depth[edge.child];
      if (deepest <= reach) continue;
      const bool settles = deepest <= UINT32_MAX && bytes_within(trie.nodes[edge.child].subtree_bytes, bytes);
      if (below <= reach)
        stack.push_back({edge.child, static_cast<std::uint32_t>(below), static_cast<std::uint32_t>(edges.size())});
      // `deepest` is past the reach, never 0.
      edges.push_back({k, settles ? static_cast<std::uint32_t>(deepest) : 0, Context::NO_REACH_FRAME});
    }
    frames.push_back({f.node, f.below, first_edge, at + 1});
  }
  const auto frame_end = static_cast<std::uint32_t>(frames.size());
  const auto edge_end = static_cast<std::uint32_t>(edges.size());
  // A frame's subtree ends where its last child's does; children come later.
  for (std::uint32_t at = frame_end; at-- > first_frame;) {
    Context::ReachWalkFrame& f = frames[at];
    const std::uint32_t last = at + 1 < frame_end ? frames[at + 1].first_edge : edge_end;
    for (std::uint32_t e = f.first_edge; e < last; ++e)
      if (edges[e].child_frame != Context::NO_REACH_FRAME)
        f.subtree_end = std::max(f.subtree_end, frames[edges[e].child_frame].subtree_end);
  }
  c.reach_walks.push_back({&trie, node, reach, bytes, first_frame, frame_end, edge_end});
  return c.reach_walks.back();
}

// The region's edges that run past the lexing's reach (`reach` bytes below
// the item, where crossing_of stopped), each scanned from the row its
// parent's depth holds: a token going on past the reach meets what stopped
// the lexing there (a terminal the parse takes ends, or the set's bytes
// part ways), which the label scan follows in every lexing it gives. Only
// the nodes with a token deeper than the reach are visited, on edges within
// the set (an edge with another byte is an exit, scanned by the caller);
// the nodes the walk would visit on the way to every exit within the reach
// are not.
void scan_past_reach(Context& c, const WorkItem& item, ItemLexeme& lexeme, const ChainRegionIndex& index,
                     std::uint32_t first_state, std::uint32_t reach, const ds::ByteSet256& bytes) {
  const bool strides = lexeme.stride_bytes() != nullptr;
  const DynamicMaskVocab& trie = *c.trie;
  const Context::ReachWalk& walk = reach_walk(c, item.node, index, reach, bytes);
  const std::uint32_t first_frame = walk.first_frame, frame_end = walk.frame_end, edge_end = walk.edge_end;
  // A subtree settled whole is not walked: its frames are passed.
  c.reach_pruned.assign(frame_end - first_frame, 0);
  for (std::uint32_t at = first_frame; at < frame_end;) {
    const Context::ReachWalkFrame f = c.reach_frames[at];
    if (c.reach_pruned[at - first_frame] != 0) {
      at = f.subtree_end;
      continue;
    }
    ++at;
    const std::uint32_t last = at < frame_end ? c.reach_frames[at].first_edge : edge_end;
    for (std::uint32_t e = f.first_edge; e < last; ++e) {
      const Context::ReachEdge r = c.reach_edges[e];
      const ds::VocabPrefixTreeEdge& edge = trie.edges[r.edge];
      // A subtree over the set whose every string the stride allows, as
      // edge_within_stride settles the item's own edges (the set stands
      // for the bytes on the way, a bound on the narrowing's test).
      if (strides && r.deepest != 0 && lexeme.stride_allows(r.deepest, bytes)) {
        const ds::VocabPrefixTreeNode& child = trie.nodes[edge.child];
        set_dfs_range(c, child.token_start, child.token_end);
        ++c.counters.subtree_marks;
        c.counters.subtree_tokens += child.token_end - child.token_start;
        ++c.counters.stride_marks;
        if (r.child_frame != Context::NO_REACH_FRAME) c.reach_pruned[r.child_frame - first_frame] = 1;
        continue;
      }
      if (r.child_frame != Context::NO_REACH_FRAME) continue;
      const std::uint32_t row = c.crossing_states[first_state + f.below];
      if (row == DEAD_ROW) continue;
      c.budget.deadline_check();
      ++c.counters.trie_edges;
      const WorkItem from{f.node, item.lexer_state, item.graph, item.skip_fully_set, nullptr};
      scan_edge_from_row(c, from, row, edge, nullptr);
    }
  }
}

// The item's subtree as a region of the lexing's byte set: its tokens over
// the set are allowed up to the longest length the lexing allows, and every
// other token leaves the set on an exit edge, scanned from the state that
// the bytes before the edge reach (an exit whose byte that state dies on
// yields nothing), as long_chain_walked does along a chain. A lexing that
// stops short of the subtree's depth (a bounded string's chunk ends ahead,
// or another of its terminals does) settles the same way the tokens and
// exits within its reach at a region's anchor; what runs past the reach is
// scanned from the last rows it holds (see scan_past_reach). Near a chunk's
// end that is nearly every subtree, and below each the walk went node by
// node to every token holding a quote, an escape or a multi-byte character.
bool crossing_region_walked(Context& c, const WorkItem& item, ItemLexeme& lexeme, const ds::VocabPrefixTreeNode& n) {
  const DynamicMaskVocab& trie = *c.trie;
  const std::uint32_t depth = trie.subtree_depth[item.node];
  const Context::Crossing x = crossing_of(c, item.lexer_state, *item.graph, depth);
  const bool short_reach = x.depths <= depth;
  // Only a reach that ends where a terminal does: where the set's bytes
  // part ways the chains of the nodes below settle their subtrees whole.
  if (short_reach && (!x.at_terminal || x.depths < 2 || !c.crossing_reaches)) return false;
  const std::uint32_t reach = x.depths - 1;  // the deepest row the lexing holds
  if (short_reach && lexeme.chain().second >= reach) return false;
  // Only a set that the chain routes had indexed: a string's stride bytes
  // are its chain's, and asking for sets of their own took builds and
  // store room from those routes (whose walks then went node by node).
  const RuntimeCaches& caches = c.record->caches;
  const ChainRegionIndex* index = caches.chain_region_indexes->find(caches.dynamic_mask_vocab.get(), x.bytes);
  if (index == nullptr) index = caches.own_chain_region_indexes->find(caches.dynamic_mask_vocab.get(), x.bytes);
  if (index == nullptr || item.node >= index->region_of.size()) return false;
  const ChainRegionIndex::Region& region = index->regions[index->region_of[item.node]];
  const bool anchored = region.anchor == item.node;
  // Below another node than the anchor the region's lengths are not the
  // node's: only a subtree allowed at every length is settled there.
  if (!anchored && (short_reach || x.allowed_through < depth)) return false;
  if (anchored && (x.allowed_through < region.longest || region.words != ChainRegionIndex::NO_WORDS))
    set_region_tokens_within(c, *index, region, x.allowed_through);
  else
    set_region_runs(c, *index, region, n);
  const std::uint32_t base = index->depth()[item.node];
  for (const ChainRegionIndex::Exit& exit : exits_below(*index, region, n)) {
    if (exit.parent >= index->depth().size()) internal_stop("dynamic mask: chain region exit beyond the trie");
    const std::uint32_t below = index->depth()[exit.parent] - base;
    // Past the reach it lies below an edge that scan_past_reach scans.
    if (below > reach) continue;
    const std::uint64_t at = std::uint64_t{below} + exit.offset;
    if (at > reach) {
      // The label runs past the reach before its byte outside the set.
      c.budget.deadline_check();
      if (exit.edge >= trie.edges.size()) internal_stop("dynamic mask: chain region exit beyond the trie");
      const std::uint32_t row = c.crossing_states[x.depth + below];
      if (row == DEAD_ROW) continue;
      ++c.counters.trie_edges;
      const WorkItem from{exit.parent, item.lexer_state, item.graph, item.skip_fully_set, nullptr};
      scan_edge_from_row(c, from, row, trie.edges[exit.edge], nullptr);
      continue;
    }
    if (at > x.allowed_through) continue;  // no lexing reads that far
    scan_region_exit(c, item, exit, c.crossing_states[x.depth + below], c.crossing_states[x.depth + at]);
  }
  if (short_reach) {
    scan_past_reach(c, item, lexeme, *index, x.depth, reach, x.bytes);
    dynamic_mask_route_tally().crossing_reaches.fetch_add(1, std::memory_order_relaxed);
  }
  dynamic_mask_route_tally().crossing_regions.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The node's edges whose first byte the lexer state can step on, in byte
// order: an edge whose label dies at its first byte yields nothing, and in
// a literal's middle a state steps on one byte of the node's 256. Labels
// are never empty and a node's edges begin with distinct bytes, so each
// transition finds its edge by a binary search when that is the cheaper way.
template <typename F>
void for_each_live_edge(Context& c, std::uint32_t lexer_state, const ds::VocabPrefixTreeNode& n, F&& f) {
  const DynamicMaskVocab& trie = *c.trie;
  const auto* edges = trie.edges.data() + n.first_edge;
  const auto* edges_end = edges + n.edge_count;
  const std::uint8_t* labels = trie.label_bytes.data();
  auto first_byte = [&](const ds::VocabPrefixTreeEdge& e) -> int {
    if (e.label_len == 0 || e.label_offset >= trie.label_bytes.size()) return -1;
    return labels[e.label_offset];
  };
  // Visits the edge whose label begins with `b`, found by a binary search. A label
  // without a byte would sort first; it is scanned like any other.
  auto visit_edge_of = [&](int b) {
    const auto* e = std::lower_bound(edges, edges_end, b,
                                     [&](const ds::VocabPrefixTreeEdge& x, int y) { return first_byte(x) < y; });
    if (e != edges_end && first_byte(*e) == b) f(*e);
  };
  auto byteless_first = [&] {
    if (edges != edges_end && first_byte(*edges) < 0) f(*edges);
  };
  const auto& dfa_states = c.record->tokenizer->dfa().states;
  const auto* transitions = c.lexer.single_state_transitions(lexer_state, dfa_states);
  if (transitions == nullptr && c.lexer.epsilon()) {
    // An edge whose first byte the row does not step on is scanned to no
    // end, as on a single state.
    const std::uint32_t row = c.lexer.closure_row(lexer_state, c.budget);
    const ds::ByteSet256& live = c.lexer.row_bytes(row);
    if (4 * c.lexer.row_byte_count(row) >= n.edge_count) {
      for (const auto* e = edges; e != edges_end; ++e) {
        const int b = first_byte(*e);
        if (b < 0 || ds::byte_set_contains(live, static_cast<std::uint8_t>(b))) f(*e);
      }
      return;
    }
    byteless_first();
    for (int w = 0; w < 4; ++w)
      for (std::uint64_t rest = live[w]; rest != 0; rest &= rest - 1) visit_edge_of(64 * w + std::countr_zero(rest));
    return;
  }
  if (transitions == nullptr || 4 * transitions->size() >= n.edge_count) {
    for (const auto* e = edges; e != edges_end; ++e)
      if (transitions == nullptr || c.lexer.first_byte_live(lexer_state, first_byte(*e))) f(*e);
    return;
  }
  byteless_first();
  for (const automata::lexer::DfaTransition& t : *transitions) visit_edge_of(static_cast<int>(t.byte));
}

// Items below this many tokens answer faster by a walk than their answer's
// lookup and marks would.
constexpr std::uint32_t KEPT_ITEM_FEWEST_TOKENS = 16;

// Whether the item's answer is kept (or was): its walk must not read the
// bits already set, and every item it leads to inherits that.
bool item_answer_kept(const Context& c, const WorkItem& item, const ds::VocabPrefixTreeNode& n) {
  return c.item_results_route && !item.skip_fully_set && !item.exclusion && !item.group_partition &&
         n.edge_count > 0 && n.token_end - n.token_start >= KEPT_ITEM_FEWEST_TOKENS;
}

// Sets the marks of a kept answer (noted again in the answers open now).
bool item_answer_replayed(Context& c, const ItemKey& key) {
  const std::pair<std::uint32_t, std::uint32_t>* known = c.item_results.find(key);
  if (known == nullptr) return false;
  const auto [first, last] = *known;
  if (last > c.item_marks.size() || first > last) internal_stop("dynamic mask: item answer beyond its marks");
  for (std::uint32_t i = first; i < last; ++i) {
    const Context::ItemMark mark = c.item_marks[i];
    if (mark.words != nullptr) {
      or_mask_words(c, mark.words, mark.last);
    } else {
      set_dfs_range(c, mark.first, mark.last);
    }
  }
  ++c.counters.item_replays;
  return true;
}

void open_item_answer(Context& c, const ItemKey& key) {
  c.mark_floor = c.item_marks.size();
  c.open_items.push_back(Context::OpenItem{key, static_cast<std::uint32_t>(c.item_marks.size()), c.work.size()});
}

// Keeps none of the answers open now; their marks so far stay unread.
void drop_open_item_answers(Context& c) {
  c.open_items.clear();
  c.mark_floor = c.item_marks.size();
}

// Keeps the answers of the items whose walks are over.
void close_item_answers(Context& c) {
  while (!c.open_items.empty() && c.work.size() <= c.open_items.back().work_below) {
    const Context::OpenItem open = c.open_items.back();
    c.open_items.pop_back();
    c.item_results.emplace(open.key, {open.first_mark, static_cast<std::uint32_t>(c.item_marks.size())});
    c.mark_floor = c.item_marks.size();
  }
}

// One item: the tokens its node's subtree settles at once, its own string,
// then its edges, whose children go on as items of their own.
void visit_item(Context& c, const WorkItem& item) {
  const DynamicMaskVocab& trie = *c.trie;
  if (item.node >= trie.nodes.size()) internal_stop("dynamic mask: trie node beyond the trie");
  const ds::VocabPrefixTreeNode& n = trie.nodes[item.node];
  if (item.skip_fully_set && subtree_fully_set(c, n)) return;
  // The seeds of a parse open in several tokenizer states often allow much
  // the same tokens (the lexemes of one string in several states), and each
  // walked them all again. An item whose subtree is set already adds
  // nothing, but the answers open around it would miss its marks: they
  // are let go, and the items below them keep answers of their own.
  if (c.several_seeds && !item.skip_fully_set && subtree_fully_set(c, n)) {
    drop_open_item_answers(c);
    ++c.counters.subtrees_set_before;
    return;
  }
  if (item.group_partition && !groups_meet(item, item.node)) return;
  if (item_answer_kept(c, item, n)) {
    const ItemKey key{identity(*item.graph), item.node, item.lexer_state};
    if (item_answer_replayed(c, key)) return;
    open_item_answer(c, key);
  }

  ItemLexeme lexeme(c, item);
  // Whether the lexeme may end is asked first: it settles most items
  // whose lexeme must go on, and each of the walk's other questions asks it.
  const bool open_allowed = lexeme.open() && lexeme.allowed();
  // A lexeme that begins at the node (the lexer back at its start, a chunk
  // of a bounded string just ended) follows the stride of the start state
  // too: past a chunk's end every node the walk reaches begins one. The
  // stride is asked once for either reason.
  const bool fresh = item.lexer_state == 0 && !item.exclusion;
  if ((open_allowed && (bytes_within(n.subtree_bytes, lexeme.loops()) || within_chain(c, item, lexeme))) ||
      ((open_allowed || fresh) && within_stride(c, item, lexeme, n))) {
    set_dfs_range(c, n.token_start, n.token_end);
    ++c.counters.subtree_marks;
    c.counters.subtree_tokens += n.token_end - n.token_start;
    return;
  }

  if (c.long_chains && lexeme.open() && !item.group_partition && c.chains != nullptr &&
      item.node < trie.subtree_depth.size() && n.token_end - n.token_start >= LONG_CHAIN_FEWEST_TOKENS) {
    const auto [bytes, steps] = lexeme.chain();
    if (bytes != nullptr && trie.subtree_depth[item.node] <= steps && lexeme.chain_byte_count() >= BOUNDED_CHAIN_FEWEST_BYTES &&
        lexeme.allowed() && long_chain_walked(c, item, *bytes))
      return;
  }

  BoundedChain bounded;
  if (c.bounded_chains && lexeme.open() && !item.group_partition && c.chains != nullptr &&
      item.node < trie.subtree_depth.size()) {
    const auto [bytes, steps] = lexeme.chain();
    if (bytes != nullptr && steps > 0 && steps <= BOUNDED_CHAIN_MOST_STEPS &&
        trie.subtree_depth[item.node] > steps && lexeme.chain_byte_count() >= BOUNDED_CHAIN_FEWEST_BYTES &&
        lexeme.allowed() && c.lexer.chain_rows_uniform(item.lexer_state, steps, *c.chains, *c.classes, c.budget)) {
      const std::uint32_t reach = bounded_tail_reach(c, item.lexer_state, *item.graph, *bytes, steps);
      if (reach != TAIL_OPEN) {
        if (c.bounded_regions && bounded_region_walked(c, item, *bytes, reach)) return;
        bounded = BoundedChain{c.chain_exits.of(c.record->caches.dynamic_mask_vocab, *bytes), bytes, reach};
        if (bounded_subtree_marked(c, bounded, item.node, 0)) return;
      }
    }
  }

  if (c.crossing_regions && bounded.exits == nullptr && lexeme.open() && !item.group_partition && !c.lexer.epsilon() &&
      c.chains != nullptr && item.lexer_state < c.chains->size() && item.node < trie.subtree_depth.size() &&
      n.token_end - n.token_start >= LONG_CHAIN_FEWEST_TOKENS && lexeme.allowed() && crossing_region_walked(c, item, lexeme, n))
    return;

  if (n.has_token && (!item.skip_fully_set || position_has_unset_token(c, n.token_start)) &&
      (!item.group_partition || token_in_groups(item, n.token)) &&
      !(item.exclusion && item.exclusion->no_token_end)) {
    // A node's own string is the first of its range.
    if (item.lexer_state == 0 ||
        (lexeme.open() ? lexeme.allowed() : boundary_allowed(c, item.lexer_state, *item.graph)))
      set_dfs_range(c, n.token_start, n.token_start + 1);
  }

  if (std::uint64_t{n.first_edge} + n.edge_count > trie.edges.size())
    internal_stop("dynamic mask: trie edges beyond the edge list");
  for_each_live_edge(c, item.lexer_state, n, [&](const ds::VocabPrefixTreeEdge& edge) {
    c.budget.deadline_check();
    if (item.group_partition && !groups_meet(item, edge.child)) return;
    if (std::uint64_t{edge.label_offset} + edge.label_len > trie.label_bytes.size())
      internal_stop("dynamic mask: trie edge label beyond the label pool");
    if ((open_allowed && edge_within_chain(c, lexeme, edge)) ||
        ((open_allowed || fresh) && edge_within_stride(c, lexeme, edge))) {
      const ds::VocabPrefixTreeNode& child = trie.nodes[edge.child];
      set_dfs_range(c, child.token_start, child.token_end);
      ++c.counters.subtree_marks;
      c.counters.subtree_tokens += child.token_end - child.token_start;
      return;
    }
    if (bounded.exits != nullptr) {
      const std::uint8_t* label = trie.label_bytes.data() + edge.label_offset;
      std::uint32_t at = 0;
      while (at < edge.label_len && at <= bounded.reach && ds::byte_set_contains(*bounded.bytes, label[at])) ++at;
      if (at == edge.label_len && bounded_subtree_marked(c, bounded, edge.child, edge.label_len)) return;
      if (at > bounded.reach) return;  // runs past the chain on its bytes: never allowed
    }
    ++c.counters.trie_edges;
    std::shared_ptr<const Exclusion> child_exclusion;
    if (item.exclusion) {
      std::string_view label(reinterpret_cast<const char*>(trie.label_bytes.data()) + edge.label_offset,
                             edge.label_len);
      if (!exclusion_step(c, *item.exclusion, label, child_exclusion)) return;
    }
    scan_edge(c, item, edge, child_exclusion);
  });
}

void walk(Context& c) {
  for (;;) {
    close_item_answers(c);
    if (c.work.empty()) break;
    const WorkItem item = std::move(c.work.back());
    c.work.pop_back();
    c.budget.deadline_check();
    ++c.counters.work_items;
    visit_item(c, item);
  }
}

}  // namespace quarvel::runtime::mask_generation
