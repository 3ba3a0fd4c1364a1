#include "runtime/dynamic_mask/generation_context.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "compiler/glr/parser/advance_checks.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"

namespace quarvel::runtime::mask_generation {

// What equal graphs agree on at their root, read without a walk.
std::uintptr_t root_shape(const DynamicGss& g) {
  platform::MultiplicativeHasher h;
  h.add_word(ds::gss::gss_depth(g));
  if (g->is_interface()) {
    const ds::gss::GssNode& lower = g->interface().lower;
    h.add_word(1);
    if (lower->is_segment()) h.add_word((std::uint64_t{ds::gss::segment_top_value(lower)} << 32) ^ lower->segment().run_len);
    else h.add_word((lower->general().children.size() << 1) | std::uint64_t{lower->general().end});
  } else {
    h.add_word((g->branch().children.size() << 2) | (std::uint64_t{g->branch().end.has_value()} << 1));
  }
  return static_cast<std::uintptr_t>(h.finish());
}

// The parser's form of a walk graph, for the parser's tests and advance.
LeveledGss parser_form(Context& c, const DynamicGss& g) {
  const GraphKey key{identity(g), 0};
  if (const auto* known = c.parser_forms.find(key)) return known->second;
  LeveledGss form = gss_from_dynamic_form(g, c.conversion);
  c.parser_forms.emplace(key, std::make_pair(g, form));
  return form;
}

// A graph at a stable address: a known graph of equal content when one of
// the few of its shape is, else the graph itself, kept in `room`.
const DynamicGss* stored_by_content(Context& c, StableValues<DynamicGss>& room, DynamicGss g) {
  constexpr std::uint32_t PER_SHAPE = 4;
  const std::uintptr_t shape = root_shape(g);
  std::uint32_t k = 0;
  for (; k < PER_SHAPE; ++k) {
    const auto* known = c.advanced_by_shape.find(GraphKey{shape, k});
    if (!known) break;
    if (ds::gss::gss_eq(**known, g)) return *known;
  }
  const DynamicGss* stored = &room.push_back(std::move(g));
  if (k < PER_SHAPE) c.advanced_by_shape.emplace(GraphKey{shape, k}, stored);
  return stored;
}

// A seed's graph takes the identity of a known graph of equal content: a
// commit that ends a lexeme leaves the parse that the last call's walk
// advanced to, and the memos that call filled about that graph answer
// this call's questions.
const DynamicGss& seed_form_of(Context& c, const LeveledGss& shard) {
  const GraphKey key{identity(shard), 0};
  if (const auto* known = c.seed_forms.find(key)) return *known->second;
  const DynamicGss* form = stored_by_content(c, c.held, gss_to_dynamic_form(shard, c.conversion));
  c.seed_forms.emplace(key, std::make_pair(shard, form));
  return *form;
}

namespace {

// Whether the graph may advance on the column, as far as its advancing
// columns tell (true where the walks leave them to the general walk). They
// are walked at the first question: one walk of every column costs less
// than one advance that ends empty.
bool column_may_advance(Context& c, const DynamicGss& g, std::uint32_t column);

}  // namespace

// Not in the call's front: the ignored terminal leaves the parse as it is
// (and never enters the front), the rest is asked of the memo kept across
// calls, then of the parser.
const DynamicGss* child_advance_unknown(Context& c, const DynamicGss& g, std::uint32_t terminal) {
  const Constraint& record = *c.record;
  if (record.ignore_terminal && *record.ignore_terminal == terminal) return &g;
  const std::size_t dense = record.table.num_terminals;
  // No stack advances on a column outside the graph's advancing ones: the
  // advance would end empty, and the front keeps that for the call (most
  // of a root program's first terminals are of other values than the
  // parse's next).
  if (const ds::BitSet* advancing = root_advancing_columns_of(c, g);
      advancing != nullptr && terminal < dense && !advancing->contains(terminal)) {
    c.child_front.note(identity(g), terminal, nullptr, dense);
    return nullptr;
  }
  GraphKey key{identity(g), terminal};
  if (const auto* known = c.child_cache.find(key)) {
    c.child_front.note(key.first, terminal, known->second, dense);
    return known->second;
  }
  // Nor on one outside the graph's own advancing columns: a branch
  // program's graph is asked about many terminals that its parse dies on,
  // most after reductions, and each advance that ended empty cost more than
  // the walk of every column.
  if (terminal < dense && !column_may_advance(c, g, terminal)) {
    c.child_front.note(key.first, terminal, nullptr, dense);
    return nullptr;
  }
  LeveledGss advanced = compiler::glr::advance_gss_checked(record.table, parser_form(c, g), terminal);
  const DynamicGss* result = nullptr;
  if (!ds::gss::gss_is_empty(advanced)) result = stored_by_content(c, c.advanced, gss_to_dynamic_form(advanced, c.conversion));
  c.child_cache.emplace(key, std::make_pair(g, result));
  c.child_front.note(key.first, terminal, result, dense);
  return result;
}

const FutureClasses& lexer_future_classes(const Constraint& record) {
  return *set_once(*record.caches.future_classes, [&] {
    return std::make_shared<const FutureClasses>(record.tokenizer ? record.tokenizer->dfa().states.size() : 0);
  });
}

// The loops and the chains of a lexer without epsilon states (the walk
// steps state sets in one with them, and reads a state's loops there).
const LexerChains& lexer_chains(const Constraint& record) {
  return *set_once(*record.caches.lexer_chains, [&] {
    if (!record.tokenizer || record.tokenizer->has_epsilon_states()) return std::make_shared<const LexerChains>();
    lexer_future_classes(record);  // the cell's value, held by the chains below
    return std::make_shared<const LexerChains>(record.tokenizer->dfa().states.size(), record.caches.future_classes->value);
  });
}

namespace {

// Every column of the record's table with an action (its terminals and the
// end of input): the set the walks that find a graph's advancing columns
// ask about.
const ds::BitSet& every_column(Context& c) {
  const std::uint64_t columns = std::uint64_t{c.record->table.num_terminals} + 1;
  if (c.every_column.len != columns) {
    c.every_column.words.assign((columns + 63) / 64, ~std::uint64_t{0});
    c.every_column.len = columns;
    c.every_column.mask_tail();
  }
  return c.every_column;
}

// The columns the graph may advance on, as words; null when the graph was
// asked too few questions yet, when a terminal's walk is left to the general
// walk, or when the table's rows answer alone. `parser` gives the graph's
// parser form, asked only for the walk.
// `walk_now`: the graph is walked at this question, however few it was
// asked before (a caller about to ask that many).
template <typename ParserOf>
const std::uint64_t* advancing_columns(Context& c, const DynamicGss& g, ParserOf&& parser, bool walk_now = false) {
  using Columns = Context::AdvancingColumns;
  const compiler::glr::GLRTable& table = c.record->table;
  if (!c.advancing_route || !compiler::glr::advance_needs_exact_check(table)) return nullptr;
  const GraphKey key{identity(g), 0};
  Columns* known = c.advancing_sets.find(key);
  if (known == nullptr) {
    c.advancing_sets.emplace(key, Columns{g, Columns::NOT_WALKED, 1});
    if (!walk_now) return nullptr;
    known = c.advancing_sets.find(key);
  }
  if (known->words == Columns::NOT_WALKED) {
    if (++known->asked < Context::ADVANCING_WALK_AFTER_QUESTIONS && !walk_now) return nullptr;
    known->words = Columns::NO_ADVANCING_WORDS;
    if (compiler::glr::linear_advance_terminal_set_into(table, parser(), every_column(c), c.advancing_scratch)) {
      known->words = static_cast<std::uint32_t>(c.advancing_words.size());
      c.advancing_words.insert(c.advancing_words.end(), c.advancing_scratch.words.begin(),
                               c.advancing_scratch.words.end());
    }
  }
  return known->words == Columns::NO_ADVANCING_WORDS ? nullptr : c.advancing_words.data() + known->words;
}

// Whether the parse may take a terminal of the set: a word test when the
// graph's advancing columns are known, else the set's own walk.
template <typename ParserOf>
bool may_take_some(Context& c, const DynamicGss& g, ParserOf&& parser, const automata::lexer::GroupSet& set) {
  if (const std::uint64_t* advancing = advancing_columns(c, g, parser))
    return set.meets_words({advancing, c.every_column.words.size()});
  return compiler::glr::may_advance_on_terminal_set(c.record->table, parser(), set);
}

bool column_may_advance(Context& c, const DynamicGss& g, std::uint32_t column) {
  const std::uint64_t* advancing = advancing_columns(c, g, [&] { return parser_form(c, g); }, true);
  return advancing == nullptr || ((advancing[column >> 6] >> (column & 63)) & 1) != 0;
}

}  // namespace

const std::uint64_t* advancing_words_now(Context& c, const DynamicGss& g) {
  return advancing_columns(c, g, [&] { return parser_form(c, g); }, true);
}

bool boundary_unknown(Context& c, std::uint32_t q, std::uint32_t future_class, const DynamicGss& g) {
  const auto& st = lexer_state_of(*c.record, q);
  const GraphKey key{identity(g), future_class};
  bool allowed = may_take_some(c, g, [&] { return parser_form(c, g); }, st.possible_future);
  c.boundary_cache.emplace(key, allowed);
  return allowed;
}

const ds::BitSet* root_advancing_columns_of(Context& c, const DynamicGss& g) {
  RootGraphAnswers& answers = c.root_answers;
  if (!answers.begun(identity(g)) || !dynamic_mask_route_switches().root_advancing_columns) return nullptr;
  if (const ds::BitSet* known = answers.advancing(identity(g))) return known;
  const ds::BitSet& columns = every_column(c);
  ds::BitSet& found = answers.advancing_room();
  const GraphKey key{identity(g), 0};
  if (const auto* kept = c.root_advancing.find(key)) {
    const std::uint64_t* words = c.root_advancing_words.data() + kept->second;
    found.words.assign(words, words + columns.words.size());
    found.len = columns.len;
  } else {
    compiler::glr::glr_advance_terminal_set_into(c.record->table, parser_form(c, g), columns, found);
    if (found.len == columns.len && found.words.size() == columns.words.size()) {
      c.root_advancing.emplace(key, std::make_pair(g, static_cast<std::uint32_t>(c.root_advancing_words.size())));
      c.root_advancing_words.insert(c.root_advancing_words.end(), found.words.begin(), found.words.end());
    }
  }
  answers.note_advancing();
  return &found;
}

bool root_boundary_allowed(Context& c, std::uint32_t q, const DynamicGss& g) {
  if (root_advancing_columns_of(c, g) == nullptr) return boundary_allowed(c, q, g);
  return root_future_meets(c, q);
}

bool root_future_meets(Context& c, std::uint32_t q) {
  const auto& st = lexer_state_of(*c.record, q);
  if (ignore_in(*c.record, st.possible_future)) return true;
  return c.root_answers.meets_advancing(st.possible_future);
}

bool relevant_unknown(Context& c, std::uint32_t r, const DynamicGss& g) {
  const auto& st = lexer_state_of(*c.record, r);
  const std::uint32_t future_class = c.classes->of(r, *c.lexer_states);
  std::optional<LeveledGss> parser;
  auto parser_of = [&]() -> const LeveledGss& {
    if (!parser) parser.emplace(parser_form(c, g));
    return *parser;
  };
  const GraphKey class_key{identity(g), future_class};
  bool result = false;
  if (const auto* known = c.boundary_cache.find(class_key)) {
    result = *known;
  } else {
    result = may_take_some(c, g, parser_of, st.possible_future);
    c.boundary_cache.emplace(class_key, result);
  }
  // Most states a label ends in finish nothing, and no parse takes a
  // terminal of the empty set.
  if (!result && !st.finalizers.is_empty()) result = may_take_some(c, g, parser_of, st.finalizers);
  c.relevant_cache.emplace(GraphKey{identity(g), r}, result);
  return result;
}

const ds::ByteSet256& loop_bytes_of(Context& c, std::uint32_t q) { return c.lexer.loops(q, *c.chains, c.budget); }

}  // namespace quarvel::runtime::mask_generation
