// `SchemaLowerer`: the lowering context of one JSON Schema import, the one
// mutable state every lowering step shares. Field names follow the import
// entry's table; the combinator files call some of them differently, and
// those names are given beside each field so that a grep for either finds it.
//
// Invariants:
// - `rules` only grows, in creation order; it may hold a name twice (named
//   factoring merges them later). `used_names` holds every name added by
//   `add_terminal`, `add_rule`, `add_internal_terminal` and the isolated
//   merge; `fresh_name` gives out none of those and never one name twice: its
//   names end in '_' and a counter value that every attempt advances, so two
//   of them always differ, and it need not record them (a hoisted regex
//   symbol's rule is added under its fresh name without entering the set).
// - `terminal_mode` is 0 outside the save-set-restore scopes of the callers;
//   `terminal_modes` keeps the largest mode a name was ever added under,
//   where an absent name reads as mode 0 (a hoisted regex symbol added under
//   mode 0 gets no entry).
// - Every ordered field is ordered by the bytes of its keys, so the grammar
//   that comes out depends on the schema text alone. `used_names` and
//   `terminal_modes` are hashed: they are only asked about one name at a time
//   (or merged by the largest mode), never walked in an order that shows.
//
// Isolation: an isolated payload lowering works in a context of its own made
// from this one. The fields fall in four groups for that: the options
// (copied: immutable once read), the data shared by reference count
// (`shared_key_cache`, whose count is atomic and whose map is behind its own
// mutex), the per-document tables each context copies (`ref_table`,
// `open_object_key_names`, `pattern_property_keys`), and everything else,
// which a new context starts empty.
//
// Used by every lowering step of src/import/json_schema; a context is used by
// one thread at a time.
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "automata/lexer/schema_regex.hpp"
#include "grammar/expr_nfa.hpp"
#include "grammar/grammar_expr.hpp"
#include "import/json_schema/options.hpp"

namespace quarvel::import::json_schema {

struct LoadedDocument;
struct Schema;

using grammar::GrammarExpr;
using grammar::NamedRule;

// Lexer class of a terminal.
inline constexpr std::uint8_t TERMINAL_MODE_OTHER = 0;
inline constexpr std::uint8_t TERMINAL_MODE_LITERAL = 1;
inline constexpr std::uint8_t TERMINAL_MODE_PATTERN = 2;

// The partition key of a pattern terminal: the four fields of the string
// schema that produced it. Ordered field by field; an absent optional orders
// before a present one, texts compare bytewise.
struct PatternPartitionKey {
  std::uint64_t min_length = 0;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> format;
  auto operator<=>(const PatternPartitionKey&) const = default;
};

struct FixedObjectShapeFigures {
  std::uint64_t calls = 0;
  double symbols_ms = 0;
  double graph_ms = 0;
  double detmin_ms = 0;
  double total_ms = 0;
};

// Also called `fixed_object_stats`.
struct FixedObjectProfile {
  std::uint64_t calls = 0;
  std::uint64_t total_items = 0;
  std::uint64_t template_hits = 0;
  std::uint64_t template_misses = 0;
  // (member count, required count) -> figures.
  std::map<std::pair<std::uint64_t, std::uint64_t>, FixedObjectShapeFigures> shapes;
};

// The compiled patternProperties patterns that isolated contexts share (also
// called `regex_cache`): pattern text as written -> the compiled pattern or
// the engine's refusal. Lock `mutex` for every use.
struct SharedKeyCache {
  std::mutex mutex;
  std::map<std::string, automata::lexer::SchemaRegexResult> entries;
};

// The caches of the additionalProperties and patternProperties key grammars.
struct KeyGrammarCaches {
  // Declared names in ascending order -> rule name.
  std::map<std::vector<std::string>, std::string> local_additional_key_names;
  std::map<std::string, std::string> pattern_key_colon_names;
  std::map<std::string, std::vector<std::string>> pattern_literal_matches;
  std::map<std::string, std::string> overlap_literal_names;
  std::map<std::pair<std::string, std::vector<std::string>>, std::string> pattern_key_appearance_names;
  // Pattern text -> its key regular expression: a pure translation that
  // every object naming a shared pattern asks for again, kept by readers of
  // a const lowerer too.
  mutable std::map<std::string, std::string, std::less<>> pattern_key_colon_regexes;
  // (prefix, name) -> the literal key's expression, a pure function of the
  // two and the options: every open object that adds the schema's names back
  // asks for all of them again. Keyed by the prefix's length, ':', the prefix
  // and the name.
  mutable platform::FlatHashMap<std::string, GrammarExpr> literal_keys;
};

// Length bound -> terminal name, one map per string-character terminal shape.
struct StringTerminalCaches {
  std::map<std::uint64_t, std::string> string_char_exact_terminals;
  std::map<std::uint64_t, std::string> string_char_upto_terminals;
  std::map<std::uint64_t, std::string> string_char_upto_close_terminals;
  // (count, opening quote inside, closing quote inside) -> name.
  std::map<std::tuple<std::uint64_t, bool, bool>, std::string> string_char_unbounded_terminals;
  std::map<std::uint64_t, std::string> string_char_exact_open_terminals;
  std::map<std::uint64_t, std::string> string_char_upto_wrapped_terminals;
};

// `FixedObjectShapeKey`: one required flag per member (text, bytes 0/1) and
// the local symbol ids, five per member.
struct FixedObjectTemplateKey {
  std::string text;
  std::vector<std::uint32_t> numbers;
  bool operator==(const FixedObjectTemplateKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const FixedObjectTemplateKey& key) {
    return H::combine(std::move(h), key.text, key.numbers);
  }
};

struct SchemaLowerer {
  // Copied into an isolated context.
  JsonSchemaOptions options;

  // Shared with isolated contexts.
  std::shared_ptr<SharedKeyCache> shared_key_cache = std::make_shared<SharedKeyCache>();

  // Per-document tables an isolated context copies.
  const LoadedDocument* document = nullptr;
  std::map<std::string, const Schema*> ref_table;  // also called `ref_targets`
  std::set<std::string> open_object_key_names;     // also called `shared_key_literals`
  std::vector<std::string> pattern_property_keys;  // also called `shared_key_patterns`

  // Started afresh in every context.
  std::optional<FixedObjectProfile> fixed_object_profile;
  std::vector<NamedRule> rules;
  std::optional<std::string> additional_key_colon_terminal;  // also `shared_additional_key_name`
  std::optional<std::string> excluded_key_colon_terminal;    // also `shared_excluded_key_name`
  platform::FlatHashMap<FixedObjectTemplateKey, grammar::ExprNFA> fixed_object_templates;
  StringTerminalCaches string_terminals;
  KeyGrammarCaches key_grammar_caches;
  platform::FlatHashMap<std::string, std::uint8_t> terminal_modes;
  std::map<std::string, PatternPartitionKey> pattern_families;  // also called `pattern_terminals`
  std::map<std::string, std::string> ref_rule_names;            // also called `ref_rules`
  std::set<std::string> expansion_guard;                         // also called `refs_in_progress`
  // The reference keys whose targets are being inlined, innermost last, the
  // schema nodes inlining has copied so far, and per reference key whether
  // its target reaches it again and whether its allOf may offer a choice
  // (all: ref_inlining.hpp).
  std::vector<std::string> refs_being_inlined;
  std::uint64_t inlined_schema_nodes = 0;
  std::map<std::string, bool> ref_reaches_itself;
  std::map<std::string, bool> ref_may_offer_choice;
  platform::FlatHashSet<std::string> used_names;
  std::uint64_t name_counter = 0;
  std::uint8_t terminal_mode = TERMINAL_MODE_OTHER;
};

// prefix + "_" + counter; the counter advances on every attempt, collisions
// included, and all prefixes share it.
std::string fresh_name(SchemaLowerer& lowerer, const std::string& prefix);
void add_terminal(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body);
// An ExprNFA body has its raw regexes hoisted into terminals first.
void add_rule(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body);
// A piece other terminals refer to, never a token by itself; no mode recorded.
void add_internal_terminal(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body);
// Adds a terminal under mode 2 and records its partition key.
void add_pattern_terminal(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body,
                          PatternPartitionKey key);
// Runs `add` with `terminal_mode` set to `mode`, restoring it afterwards.
template <typename Add>
void with_terminal_mode(SchemaLowerer& lowerer, std::uint8_t mode, Add&& add) {
  std::uint8_t saved = lowerer.terminal_mode;
  lowerer.terminal_mode = mode;
  try {
    add();
  } catch (...) {
    lowerer.terminal_mode = saved;
    throw;
  }
  lowerer.terminal_mode = saved;
}

GrammarExpr item_separator_expr();
bool expr_contains_regex(const GrammarExpr& expr);
GrammarExpr hoist_regex_symbols(SchemaLowerer& lowerer, GrammarExpr expr);

}  // namespace quarvel::import::json_schema
