/*
 * Lowers an object with a fixed list of members into a grammar rule. Each member is split into a
 * key and a value expression, and an automaton over these expressions and the item separator
 * accepts the members in list order, skipping optional ones. Without an extra entry, a key made of
 * interned symbol ids is looked up first, and a known shape reuses its minimized automaton with
 * the new object's symbols put in. A new shape goes through build_layered; an object with an extra
 * entry goes through build_with_extra_entry and bypasses the templates. The caller gets a
 * reference to the rule between literal braces.
 */
#include "import/json_schema/object/fixed_object.hpp"

#include <chrono>

#include "import/json_schema/object/automaton_helpers.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/member_exprs.hpp"
#include "platform/byte_escape.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using Clock = std::chrono::steady_clock;
using grammar::grammar_expr_clone;

// Ids have to fit a signed 32-bit label, so the largest one given out is 2^31 - 1 = 2147483647.
constexpr std::uint64_t MAX_SYMBOL_LABELS = std::uint64_t{1} << 31;
constexpr double SLOW_BUILD_MS = 0.5;

// Starts only when statistics are kept; reads 0 otherwise.
struct PhaseClock {
  std::optional<Clock::time_point> start;
  explicit PhaseClock(bool on) {
    if (on) start = Clock::now();
  }
  // Reading does not stop the clock, so the clock for the total can span phases that have clocks
  // of their own.
  double ms() const { return start ? std::chrono::duration<double, std::milli>(Clock::now() - *start).count() : 0.0; }
};

// A member cut in two, so that the automaton can have a state between key and value and let
// several paths share it.
struct MemberParts {
  GrammarExpr key;
  GrammarExpr value;
};

std::vector<MemberParts> member_parts(const std::vector<ObjectMember>& members) {
  std::vector<MemberParts> parts;
  parts.reserve(members.size());
  for (const auto& member : members) {
    auto [key, value] = split_first(member.first_form);
    parts.push_back({std::move(key), std::move(value)});
  }
  return parts;
}

// The ids record only where symbols repeat, not what they are. For two members with different keys
// and equal values, the first gets ids 0, 1, 2 and the second 3, 1, 2, so numbers becomes 0 1 2 0
// 1 3 1 2 3 1. Another object with the same pattern of repeats and the same flags gets an equal
// key.
FixedObjectTemplateKey shape_key(const std::vector<MemberParts>& parts, const std::vector<ObjectMember>& members,
                                 FixedObjectSymbolTable& table) {
  FixedObjectTemplateKey key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Ids follow first appearance, so key, value and separator must be interned in the same order
    // for every object, or equal shapes would be numbered differently.
    const std::uint32_t a = intern_fixed_object_symbol(table, grammar_expr_clone(parts[i].key));
    const std::uint32_t b = intern_fixed_object_symbol(table, grammar_expr_clone(parts[i].value));
    const std::uint32_t c = intern_fixed_object_symbol(table, item_separator_expr());
    // Five numbers per member: build_layered steps through them with a stride of 5 and reads the
    // first three, so a change of this layout has to be made there too.
    key.numbers.insert(key.numbers.end(), {a, b, c, a, b});
    // The flags belong to the key because they decide which members can be skipped, and so which
    // edges and final states exist.
    key.text.push_back(members[i].required ? '\1' : '\0');
  }
  return key;
}

void add_symbol_edge(ExprNFABuilder& builder, StateId from, const GrammarExpr& symbol, StateId to) {
  automata::nfa_add_transition(builder.nfa, from, grammar::intern_expr_nfa_symbol(builder, symbol), to);
}

// Reads key then value from `from` into `to` through one fresh state.
void add_member_step(ExprNFABuilder& builder, StateId from, const MemberParts& part, StateId to) {
  StateId middle = add_expr_nfa_state(builder);
  add_symbol_edge(builder, from, part.key, middle);
  add_symbol_edge(builder, middle, part.value, to);
}

// The labels are the shape ids: member i reads key.numbers[5i] (its key),
// [5i + 1] (its value) and [5i + 2] (the separator). Every way into member q
// shares the one state between q's key and q's value: those states would
// all read the same value into the same state, so sharing them keeps the
// language and leaves a deterministic automaton of linear size whenever the
// keys differ.
void build_layered(automata::U32Nfa& nfa, const FixedObjectTemplateKey& key, const std::vector<ObjectMember>& members) {
  const std::size_t n = members.size();
  auto key_label = [&](std::size_t q) { return key.numbers[5 * q]; };
  auto value_label = [&](std::size_t q) { return key.numbers[5 * q + 1]; };
  // next_required[p] is the first required member at or after p, or n if there is none. For the
  // flags optional, required, optional the backward loop gives 1, 1, 3, 3.
  std::vector<std::size_t> next_required(n + 1, n);
  for (std::size_t p = n; p-- > 0;) next_required[p] = members[p].required ? p : next_required[p + 1];
  // Reading may jump over optional members but not past the next required one, which bounds the
  // key edges. With the flags above, last_reachable(0) is 1, so the start state offers keys 0 and
  // 1 but not key 2.
  auto last_reachable = [&](std::size_t p) { return next_required[p] == n ? n - 1 : next_required[p]; };
  std::vector<StateId> after(n + 1);  // after[p], p >= 1: member p-1 was the last one read
  const StateId start = nfa.starts.front();
  for (std::size_t p = 1; p <= n; ++p) after[p] = automata::nfa_add_state(nfa);
  // A state may end the object only when no required member is still to come. With no members,
  // next_required[0] is 0, which equals n, so the start state is final and the empty body is
  // accepted.
  if (next_required[0] == n) automata::nfa_set_final(nfa, start);
  for (std::size_t p = 1; p <= n; ++p) {
    if (next_required[p] == n) automata::nfa_set_final(nfa, after[p]);
  }
  // With n at 0, the n - 1 in last_reachable would wrap around to a huge bound, so the loops below
  // must not run.
  if (n == 0) return;
  std::vector<StateId> key_read(n);  // key_read[q]: member q's key was read, its value comes next
  for (std::size_t q = 0; q < n; ++q) {
    key_read[q] = automata::nfa_add_state(nfa);
    automata::nfa_add_transition(nfa, key_read[q], value_label(q), after[q + 1]);
  }
  for (std::size_t q = 0; q <= last_reachable(0); ++q) automata::nfa_add_transition(nfa, start, key_label(q), key_read[q]);
  // The loop stops before after[n], since no member can follow the last one. The separated states
  // are not final, so a body cannot end in a separator.
  for (std::size_t p = 1; p < n; ++p) {
    const StateId separated = automata::nfa_add_state(nfa);
    // This is member p's own separator id, but all separators come from one expression and
    // therefore share one id.
    automata::nfa_add_transition(nfa, after[p], key.numbers[5 * p + 2], separated);
    for (std::size_t q = p; q <= last_reachable(p); ++q) automata::nfa_add_transition(nfa, separated, key_label(q), key_read[q]);
  }
}

// Tracks whether anything has been read yet, because the first item must have no separator in
// front and later ones need it. In none_read[p] and some_read[p] the members before p are settled;
// in separated[p] a separator has been consumed as well, so a key must follow.
void build_with_extra_entry(ExprNFABuilder& builder, const std::vector<MemberParts>& parts,
                            const std::vector<ObjectMember>& members, const GrammarExpr& entry) {
  const std::size_t n = parts.size();
  const GrammarExpr separator = item_separator_expr();
  // When some member is optional, several keys can come next, and a state after the separator lets
  // one separator edge serve them all. When all are required, the next key is known and a straight
  // path of three symbols is enough.
  const bool some_optional = std::any_of(members.begin(), members.end(), [](const ObjectMember& m) { return !m.required; });
  std::vector<StateId> none_read(n + 1);
  std::vector<StateId> some_read(n + 1);
  std::vector<StateId> separated;
  none_read[0] = builder.nfa.starts.front();
  for (std::size_t p = 0; p <= n; ++p) {
    if (p > 0) none_read[p] = add_expr_nfa_state(builder);
    some_read[p] = add_expr_nfa_state(builder);
    if (some_optional) separated.push_back(add_expr_nfa_state(builder));
  }
  auto path = [&](StateId from, std::vector<GrammarExpr> symbols, StateId to) {
    add_symbol_path(builder, from, std::move(symbols), to);
  };
  for (std::size_t p = 0; p < n; ++p) {
    const MemberParts& part = parts[p];
    if (!members[p].required) {
      // Skipping stays within the same row of states, so the knowledge of whether a separator is
      // due is kept. A required member gets no such edge and has to be read.
      automata::nfa_add_epsilon(builder.nfa, none_read[p], none_read[p + 1]);
      automata::nfa_add_epsilon(builder.nfa, some_read[p], some_read[p + 1]);
      if (some_optional) automata::nfa_add_epsilon(builder.nfa, separated[p], separated[p + 1]);
    }
    // The first member read has no separator before it and moves from the none_read row to the
    // some_read row, which has no way back.
    path(none_read[p], {grammar_expr_clone(part.key), grammar_expr_clone(part.value)}, some_read[p + 1]);
    if (some_optional) {
      add_symbol_edge(builder, some_read[p], separator, separated[p]);
      path(separated[p], {grammar_expr_clone(part.key), grammar_expr_clone(part.value)}, some_read[p + 1]);
    } else {
      path(some_read[p], {item_separator_expr(), grammar_expr_clone(part.key), grammar_expr_clone(part.value)},
           some_read[p + 1]);
    }
  }
  // separated[n] is deliberately not among the final states: a separator there still needs an
  // extra entry after it.
  automata::nfa_set_final(builder.nfa, none_read[n]);
  automata::nfa_set_final(builder.nfa, some_read[n]);
  // Named pairs, not structured bindings: the lambda below captures them.
  auto entry_parts = split_first(entry);
  const GrammarExpr& entry_key = entry_parts.first;
  const GrammarExpr& entry_value = entry_parts.second;
  auto entry_symbols = [&](bool separated_first) {
    std::vector<GrammarExpr> symbols;
    if (separated_first) symbols.push_back(item_separator_expr());
    symbols.push_back(grammar_expr_clone(entry_key));
    symbols.push_back(grammar_expr_clone(entry_value));
    return symbols;
  };
  // Reached after the first extra entry and re-entered after each further one, so the number of
  // entries is unbounded.
  const StateId tail = add_expr_nfa_state(builder);
  automata::nfa_set_final(builder.nfa, tail);
  path(none_read[n], entry_symbols(false), tail);
  if (!some_optional) {
    path(some_read[n], entry_symbols(true), tail);
    path(tail, entry_symbols(true), tail);
    return;
  }
  // separated[n] can also be reached by skipping optional members after a separator, so both ways
  // in share the entry path below.
  add_symbol_edge(builder, some_read[n], separator, separated[n]);
  path(separated[n], entry_symbols(false), tail);
  const StateId again = add_expr_nfa_state(builder);
  add_symbol_edge(builder, tail, separator, again);
  path(again, entry_symbols(false), tail);
}

std::string debug_names(const std::vector<ObjectMember>& members) {
  std::string out = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    platform::append_escaped_bytes(out, members[i].name, platform::HexCase::Lower);
    out += '"';
  }
  return out + "]";
}

// Prints only while statistics are kept: otherwise total_ms arrives as 0.0 and stays under the
// threshold. A template hit returns before this call, so the line describes real builds only.
void maybe_print_slow_detail(const std::vector<ObjectMember>& members, std::size_t required, double symbols_ms,
                             double graph_ms, double detmin_ms, double total_ms) {
  auto detail = platform::read_unicode_setting_fresh("QUARVEL_PROFILE_FIXED_OBJECT_DETAIL");
  if (!detail || *detail != "1" || total_ms < SLOW_BUILD_MS) return;
  platform::profile_line("fixed_object_slow",
                         "properties=" + std::to_string(members.size()) + " required=" + std::to_string(required) +
                             " keys=" + debug_names(members) + " symbols_ms=" + platform::format_ms(symbols_ms) +
                             " graph_ms=" + platform::format_ms(graph_ms) + " detmin_ms=" +
                             platform::format_ms(detmin_ms) + " total_ms=" + platform::format_ms(total_ms));
}

GrammarExpr braced_rule(const std::string& name) {
  return grammar::seq_expr({literal_expr("{"), ref_expr(name), literal_expr("}")});
}

}  // namespace

// The hash only selects candidates. The expressions are compared as well, so a collision puts a
// second id in the same bucket instead of merging two symbols. An id is also the index into
// table.symbols, so entries there must not be moved or removed.
std::uint32_t intern_fixed_object_symbol(FixedObjectSymbolTable& table, GrammarExpr expr) {
  const std::uint64_t hash = grammar::grammar_expr_hash(expr);
  auto& same_hash = table.labels[hash];
  for (std::uint32_t id : same_hash) {
    if (grammar::grammar_expr_eq(table.symbols[id], expr)) return id;
  }
  if (table.symbols.size() >= MAX_SYMBOL_LABELS) internal_stop("fixed-object expression symbol table exceeded i32 labels");
  const auto id = static_cast<std::uint32_t>(table.symbols.size());
  table.symbols.push_back(std::move(expr));
  same_hash.push_back(id);
  return id;
}

// Adds a new rule on every call, on a template hit too. The symbols are interned before the lookup
// because the table serves twice: its ids form the shape key, and its list becomes the symbol list
// of the automaton.
GrammarExpr lower_fixed_object_automaton(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                         const std::optional<GrammarExpr>& extra_entry) {
  const bool stats = lowerer.fixed_object_profile.has_value();
  PhaseClock total(stats);
  const std::size_t n = members.size();
  const std::size_t required =
      static_cast<std::size_t>(std::count_if(members.begin(), members.end(), [](const ObjectMember& m) { return m.required; }));
  PhaseClock symbols_clock(stats);
  std::vector<MemberParts> parts = member_parts(members);
  const double symbols_ms = symbols_clock.ms();

  std::optional<FixedObjectTemplateKey> kept_key;
  // Local to the call, so that ids restart at 0; a table kept across objects would give the same
  // shape different numbers each time.
  FixedObjectSymbolTable table;
  if (!extra_entry) {
    FixedObjectTemplateKey key = shape_key(parts, members, table);
    if (auto hit = lowerer.fixed_object_templates.find(key); hit != lowerer.fixed_object_templates.end()) {
      // Copied, since the template has to stay for later objects. Its labels are ids, and equal
      // shape keys mean that each id plays the same role in both objects, so replacing the symbol
      // list is enough.
      ExprNFA nfa = hit->second;
      nfa.symbols = std::move(table.symbols);
      std::string name = fresh_name(lowerer, "json_closed_object_body");
      add_rule(lowerer, name, grammar::expr_nfa_expr(std::move(nfa)));
      if (stats) {
        FixedObjectProfile& profile = *lowerer.fixed_object_profile;
        ++profile.calls;
        profile.total_items += n;
        ++profile.template_hits;
        FixedObjectShapeFigures& shape = profile.shapes[{n, required}];
        ++shape.calls;
        shape.symbols_ms += symbols_ms;
        shape.total_ms += total.ms();
      }
      return braced_rule(name);
    }
    // Set exactly when there is no extra entry; below, it supplies the labels and decides whether
    // a template is stored.
    kept_key = std::move(key);
  }

  PhaseClock graph_clock(stats);
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  if (extra_entry) {
    build_with_extra_entry(builder, parts, members, *extra_entry);
  } else {
    // The table interned the shape's symbols in the order the labels name them.
    build_layered(builder.nfa, *kept_key, members);
    builder.symbols = std::move(table.symbols);
  }
  const double graph_ms = graph_clock.ms();

  PhaseClock detmin_clock(stats);
  std::string name = fresh_name(lowerer, "json_closed_object_body");
  ExprNFA nfa = minimize_expr_nfa(grammar::finish_expr_nfa(std::move(builder)));
  // Has to come before the automaton is moved into the rule. The stored copy still carries this
  // object's symbols, which a later hit replaces.
  if (kept_key) lowerer.fixed_object_templates.insert_or_assign(*kept_key, nfa);
  add_rule(lowerer, name, grammar::expr_nfa_expr(std::move(nfa)));
  const double detmin_ms = detmin_clock.ms();
  const double total_ms = total.ms();
  maybe_print_slow_detail(members, required, symbols_ms, graph_ms, detmin_ms, total_ms);
  if (stats) {
    FixedObjectProfile& profile = *lowerer.fixed_object_profile;
    ++profile.calls;
    profile.total_items += n;
    // An object with an extra entry counts as a call but as neither hit nor miss, so hits and
    // misses need not add up to calls.
    if (kept_key) ++profile.template_misses;
    FixedObjectShapeFigures& shape = profile.shapes[{n, required}];
    ++shape.calls;
    shape.symbols_ms += symbols_ms;
    shape.graph_ms += graph_ms;
    shape.detmin_ms += detmin_ms;
    shape.total_ms += total_ms;
  }
  return braced_rule(name);
}

}  // namespace quarvel::import::json_schema
