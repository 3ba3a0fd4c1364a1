#include "compiler/grammar/terminal_passes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"
#include <absl/hash/hash.h>

#include "automata/lexer/shared_expr_hashes.hpp"
#include "platform/errors.hpp"
#include "platform/regex/parser.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

using ::quarvel::grammar::Terminal;
namespace regex = platform::regex;

// Parser trees are at most a few times the nesting limit deep, so the
// recursion is bounded.
bool regex_tree_is_nullable(const regex::Node& node) {
  switch (node.kind) {
    case regex::NodeKind::Empty:
    case regex::NodeKind::Look:
      return true;
    case regex::NodeKind::Literal:
      return node.literal.empty();
    case regex::NodeKind::Class:
      return false;
    case regex::NodeKind::Repetition:
      return node.min == 0 || regex_tree_is_nullable(node.children.front());
    case regex::NodeKind::Capture:
      return regex_tree_is_nullable(node.children.front());
    case regex::NodeKind::Concatenation:
      for (const auto& child : node.children) {
        if (!regex_tree_is_nullable(child)) return false;
      }
      return true;
    case regex::NodeKind::Alternation:
      for (const auto& child : node.children) {
        if (regex_tree_is_nullable(child)) return true;
      }
      return false;
  }
  return false;
}

bool terminal_is_nullable(const Terminal& terminal) {
  if (const auto* literal = std::get_if<Terminal::Literal>(&terminal.kind)) return literal->bytes.empty();
  if (const auto* pattern = std::get_if<Terminal::Pattern>(&terminal.kind)) {
    regex::ParseOptions options;
    options.unicode = pattern->utf8;
    // A pattern that does not parse is refused by the lexer build; here it
    // simply does not count as nullable.
    const auto parsed = regex::parse_regex(pattern->pattern, options);
    return parsed.ok() && regex_tree_is_nullable(*parsed.tree);
  }
  if (const auto* expr = std::get_if<Terminal::Expr>(&terminal.kind)) return automata::lexer::expr_is_nullable(expr->expr);
  return false;
}

struct CompactionKey {
  const Terminal* terminal;
  bool is_ignore;
  const std::string* partition;  // null: none
};

bool same_partition(const std::string* a, const std::string* b) {
  return a == nullptr || b == nullptr ? a == b : *a == *b;
}

bool same_content(const Terminal& a, const Terminal& b) {
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&](const auto& left) -> bool {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(b.kind);
        if constexpr (std::is_same_v<T, Terminal::Literal>) return left.bytes == right.bytes;
        if constexpr (std::is_same_v<T, Terminal::Pattern>) return left.pattern == right.pattern && left.utf8 == right.utf8;
        if constexpr (std::is_same_v<T, Terminal::Expr>) return automata::lexer::lexer_expr_eq(left.expr, right.expr);
        if constexpr (std::is_same_v<T, Terminal::SpecialToken>) return left.token_id == right.token_id;
        return false;
      },
      a.kind);
}

bool keys_equal(const CompactionKey& a, const CompactionKey& b) {
  return a.is_ignore == b.is_ignore && same_partition(a.partition, b.partition) &&
         same_content(*a.terminal, *b.terminal);
}

// Agrees with `keys_equal`: equal keys hash alike (lexer expressions by
// a structural hash). The terminals of one grammar wrap the same key lists
// in their exclusions, so each wrapped list is hashed once for all of them.
std::size_t content_hash(const Terminal& t, automata::lexer::SharedExprHashes& shared) {
  return std::visit(
      [&](const auto& k) -> std::size_t {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Terminal::Literal>) return absl::HashOf(k.bytes);
        if constexpr (std::is_same_v<T, Terminal::Pattern>) return absl::HashOf(k.pattern, k.utf8);
        if constexpr (std::is_same_v<T, Terminal::Expr>) return static_cast<std::size_t>(shared.hash(k.expr));
        if constexpr (std::is_same_v<T, Terminal::SpecialToken>) return absl::HashOf(k.token_id);
        return 0;
      },
      t.kind);
}

struct CompactionKeyHash {
  automata::lexer::SharedExprHashes* shared;
  std::size_t operator()(const CompactionKey& k) const {
    const std::optional<std::string_view> partition =
        k.partition ? std::optional<std::string_view>(*k.partition) : std::nullopt;
    return absl::HashOf(k.terminal->kind.index(), content_hash(*k.terminal, *shared), k.is_ignore, partition);
  }
};
struct CompactionKeyEq {
  bool operator()(const CompactionKey& a, const CompactionKey& b) const { return keys_equal(a, b); }
};

}  // namespace

TerminalIdSet nullable_terminals_for_grammar(const std::vector<Terminal>& terminals) {
  TerminalIdSet nullable;
  for (const Terminal& terminal : terminals) {
    if (terminal_is_nullable(terminal)) nullable.insert(terminal.id());
  }
  return nullable;
}

void expand_nullable_terminals(GrammarDef& grammar, const TerminalIdSet& nullable_terminals) {
  if (nullable_terminals.empty()) return;
  std::uint32_t next = ::quarvel::grammar::nonterminal_count(grammar.rules);
  absl::btree_map<std::uint32_t, std::uint32_t> replacement;
  RuleList prepared;
  for (std::uint32_t t : nullable_terminals) {
    if (next == 0xFFFFFFFFu) internal_stop("nullable terminal expansion ran out of nonterminal ids");
    const std::uint32_t n = next++;
    replacement[t] = n;
    prepared.push_back(Rule{n, {}});
    prepared.push_back(Rule{n, {Symbol::terminal(t)}});
  }
  for (Rule& rule : grammar.rules) {
    for (Symbol& symbol : rule.rhs) {
      if (!symbol.is_terminal()) continue;
      if (auto it = replacement.find(symbol.id); it != replacement.end()) symbol = Symbol::nonterminal(it->second);
    }
  }
  grammar.rules.insert(grammar.rules.end(), prepared.begin(), prepared.end());
}

void compact_unused_terminals(GrammarDef& grammar) {
  // Rules name terminals by their index in `terminals` (or the end of
  // input), so the used ones and their new ids are tables by old id; an id
  // past the list breaks that, and the smallest such id is the one reported.
  constexpr std::uint32_t NOT_KEPT = 0xFFFFFFFFu;
  const std::size_t count = grammar.terminals.size();
  std::vector<bool> used(count, false);
  std::size_t used_count = 0;
  std::uint32_t first_missing = ::quarvel::grammar::END_OF_INPUT_TERMINAL;
  auto mark = [&](std::uint32_t t) {
    if (t < count) {
      used_count += !used[t];
      used[t] = true;
    } else if (t != ::quarvel::grammar::END_OF_INPUT_TERMINAL) {
      first_missing = std::min(first_missing, t);
    }
  };
  for (const Rule& rule : grammar.rules) {
    for (const Symbol& symbol : rule.rhs) {
      if (symbol.is_terminal()) mark(symbol.id);
    }
  }
  if (grammar.ignore_terminal) mark(*grammar.ignore_terminal);
  if (first_missing != ::quarvel::grammar::END_OF_INPUT_TERMINAL) {
    internal_stop("terminal id " + std::to_string(first_missing) +
                  " referenced by a rule but missing from grammar.terminals");
  }

  // Sized up front and probed once per terminal: a key's hash walks its
  // whole lexer expression, which a rehash would walk again.
  automata::lexer::SharedExprHashes shared_hashes;
  platform::FlatHashMap<CompactionKey, std::uint32_t, CompactionKeyHash, CompactionKeyEq> survivors(
      0, CompactionKeyHash{&shared_hashes}, CompactionKeyEq{});
  survivors.reserve(used_count);
  std::vector<std::uint32_t> compacted(count, NOT_KEPT);
  auto compacted_id = [&](std::uint32_t t) { return t < count ? compacted[t] : NOT_KEPT; };
  // Old id of each survivor; the survivors are moved out once the keys,
  // which point at the old definitions, are no longer looked up (a lexer
  // expression can be large, so it is not copied).
  std::vector<std::uint32_t> survivor_sources;
  // The partitions are read in id order alongside the terminals.
  auto partition_at = grammar.lexer_partitions.begin();
  for (std::uint32_t t = 0; t < count; ++t) {
    if (!used[t]) continue;
    const Terminal& terminal = grammar.terminals[t];
    while (partition_at != grammar.lexer_partitions.end() && partition_at->first < t) ++partition_at;
    const std::string* partition =
        partition_at != grammar.lexer_partitions.end() && partition_at->first == t ? &partition_at->second : nullptr;
    CompactionKey key{&terminal, grammar.ignore_terminal == t, partition};
    const auto w = static_cast<std::uint32_t>(survivors.size());
    const auto [found, fresh] = survivors.try_emplace(key, w);
    compacted[t] = found->second;
    if (fresh) survivor_sources.push_back(t);
  }
  survivors.clear();
  std::vector<Terminal> terminals;
  terminals.reserve(survivor_sources.size());
  for (std::uint32_t t : survivor_sources) {
    terminals.push_back(std::move(grammar.terminals[t]));
    terminals.back().set_id(static_cast<std::uint32_t>(terminals.size() - 1));
  }
  for (Rule& rule : grammar.rules) {
    for (Symbol& symbol : rule.rhs) {
      if (!symbol.is_terminal() || symbol.id == ::quarvel::grammar::END_OF_INPUT_TERMINAL) continue;
      const std::uint32_t id = compacted_id(symbol.id);
      if (id == NOT_KEPT) internal_stop("used terminal must have been assigned a compacted id");
      symbol.id = id;
    }
  }
  grammar.terminals = std::move(terminals);
  if (grammar.ignore_terminal) {
    const std::uint32_t id = compacted_id(*grammar.ignore_terminal);
    grammar.ignore_terminal = id == NOT_KEPT ? std::nullopt : std::optional<std::uint32_t>(id);
  }
  // The old maps are replaced, so their names move over.
  std::map<std::uint32_t, std::string> names;
  for (auto& [old_id, name] : grammar.terminal_names) {
    if (const std::uint32_t id = compacted_id(old_id); id != NOT_KEPT) names.insert_or_assign(id, std::move(name));
  }
  grammar.terminal_names = std::move(names);
  std::map<std::uint32_t, std::string> partitions;
  for (auto& [old_id, name] : grammar.lexer_partitions) {
    const std::uint32_t id = compacted_id(old_id);
    if (id == NOT_KEPT) continue;
    // Moves the name only when the id is new, so a clash still reads it.
    auto [slot, inserted] = partitions.try_emplace(id, std::move(name));
    if (!inserted && slot->second != name) {
      internal_stop("terminal compaction merged terminals from distinct lexer partitions " + slot->second + " and " + name);
    }
  }
  grammar.lexer_partitions = std::move(partitions);
}

}  // namespace quarvel::compiler::grammar_transforms
