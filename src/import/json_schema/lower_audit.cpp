/*
 * Looks for grammar rules that repeat a terminal able to match a lone byte, and writes a
 * diagnostic line for each suspicious repetition. The entry point gathers the repetition sites
 * from the non-terminal rules, then judges each distinct terminal from its resolved lexer
 * expression. That judgement sorts the bytes into two classes, found either by trying strings or
 * by walking a DFA, depending on how long a match may get. The grammar and the resolved
 * expressions are read but not changed, so the diagnostics are the sole result.
 */
#include <array>
#include <map>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/nested_group_ops.hpp"
#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/length_bounds.hpp"
#include "import/json_schema/lower.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::import::json_schema {
namespace {

using automata::lexer::DEAD_TARGET;
using automata::lexer::Expr;
using ByteFlags = std::array<bool, 256>;

// Trying strings costs up to `max` match attempts for each of the 256 byte values, so this bound
// keeps it to at most 16 * 256 = 4096 attempts per terminal.
constexpr std::uint64_t MATCHING_ROUTE_MAX_LENGTH = 16;

// Bytes b that e matches alone and not as b repeated 2..max times; none when
// a match cannot be decided.
std::optional<ByteFlags> single_bytes_by_matching(const Expr& e, std::uint64_t max) {
  ByteFlags flags{};
  for (int b = 0; b < 256; ++b) {
    std::string bytes(1, static_cast<char>(b));
    auto ends = expr_match_ends(e, bytes, 0);
    // One undecided attempt discards the flags gathered so far, so the caller never sees a
    // half-filled table.
    if (!ends) return std::nullopt;
    bool single = std::find(ends->begin(), ends->end(), 1u) != ends->end();
    // Runs longer than `max` cannot match and need no test. For [ab]{1,2} the byte 'a' matches
    // alone, but "aa" ends at 2 and clears it; with `max` equal to 1 the loop does not run.
    for (std::uint64_t m = 2; single && m <= max; ++m) {
      bytes.assign(m, static_cast<char>(b));
      ends = expr_match_ends(e, bytes, 0);
      if (!ends) return std::nullopt;
      if (std::find(ends->begin(), ends->end(), m) != ends->end()) single = false;
    }
    flags[b] = single;
  }
  return flags;
}

// Walks b, b b, ... through the DFA of e: b is single-byte-like when the
// first step accepts and no later step does.
ByteFlags single_bytes_by_automaton(const Expr& e) {
  // `e` is the sole expression handed over, so finalizer 0 below stands for a match of `e`.
  automata::lexer::DFA dfa = automata::lexer::compile_plan(automata::lexer::lower_nested_group_ops({e}));
  ByteFlags flags{};
  // Guards the reads of state 0, the start state of each walk.
  if (dfa.states.empty()) return flags;
  // A state counts as visited when its mark equals the current generation, so the marks need no
  // clearing between bytes.
  std::vector<std::uint32_t> marks(dfa.states.size(), 0);
  std::uint32_t generation = 0;
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    std::uint32_t state = dfa.states[0].target_on(byte);
    // A byte that leads nowhere, or to a state that does not accept, is no match by itself and
    // keeps its false flag.
    if (state == DEAD_TARGET || !dfa.states[state].finalizers.contains(0)) continue;
    if (++generation == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      generation = 1;
    }
    for (;;) {
      marks[state] = generation;
      state = dfa.states[state].target_on(byte);
      if (state == DEAD_TARGET || marks[state] == generation) {
        flags[b] = true;
        break;
      }
      if (dfa.states[state].finalizers.contains(0)) break;
    }
  }
  return flags;
}

ByteFlags single_byte_like(const Expr& e) {
  // A minimum of 0 or of 2 and more gives an empty table at once, without any matching or DFA
  // construction.
  if (expr_min_length(e) != 1) return ByteFlags{};
  auto max = expr_max_length(e);
  if (max && *max <= MATCHING_ROUTE_MAX_LENGTH) {
    // Without a usable answer, control falls through to the automaton, as it does for an
    // expression with no upper length.
    if (auto flags = single_bytes_by_matching(e, *max)) return *flags;
  }
  return single_bytes_by_automaton(e);
}

bool is_alphanumeric(int b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
// Covers whitespace and printable ASCII punctuation. Other control bytes and those from 0x7F up
// belong to neither class, so the audit ignores them.
bool is_problematic(int b) {
  return b == ' ' || b == '\t' || b == '\r' || b == '\n' || (b >= 0x21 && b <= 0x7E && !is_alphanumeric(b));
}

// Expects `b` in 0..255, since both halves index the hex digits: 0x7F comes out as \x7f.
void render_byte(std::string& out, int b) {
  static const char* HEX = "0123456789abcdef";
  if (b == '\t') out += "\\t";
  else if (b == '\n') out += "\\n";
  else if (b == '\r') out += "\\r";
  else if (b < 0x20 || b > 0x7E) out += {'\\', 'x', HEX[b >> 4], HEX[b & 15]};
  else out.push_back(static_cast<char>(b));
}

std::string render_repeat(const grammar::RepeatQuantifier& q) {
  using Kind = grammar::RepeatQuantifier::Kind;
  switch (q.kind) {
    case Kind::Optional: return "?";
    case Kind::ZeroOrMore: return "*";
    case Kind::OneOrMore: return "+";
    case Kind::Counted:
      // An absent maximum leaves the place after the comma blank: a minimum of 2 gives {2,}, while
      // exactly three gives {3,3}.
      return "{" + std::to_string(q.min) + "," + (q.max ? std::to_string(*q.max) : std::string()) + "}";
  }
  return {};
}

// The default value means "not flagged", which the audit relies on for terminals it finds no
// expression for.
struct AuditedTerminal {
  std::string alphanumeric;
  std::string problematic;
  std::size_t alphanumeric_count = 0;
  bool flagged = false;
};

AuditedTerminal audit_terminal(const Expr& e) {
  ByteFlags flags = single_byte_like(e);
  AuditedTerminal out;
  for (int b = 0; b < 256; ++b) {
    if (!flags[b]) continue;
    if (is_alphanumeric(b)) {
      render_byte(out.alphanumeric, b);
      ++out.alphanumeric_count;
    } else if (is_problematic(b)) {
      render_byte(out.problematic, b);
    }
  }
  // Ten alphanumeric bytes are enough, so [0-9] is flagged and [1-9], with nine, is not. A single
  // problematic byte such as ',' suffices by itself.
  out.flagged = out.alphanumeric_count > 9 || !out.problematic.empty();
  return out;
}

}  // namespace

std::string repeated_single_byte_warning(const std::string& rule, const std::string& terminal,
                                         const grammar::RepeatQuantifier& repeat, const std::string& alphanumeric,
                                         const std::string& problematic, std::size_t alphanumeric_count) {
  return "[quarvel/warn][json_schema_repeated_single_byte_terminal] nonterminal=" + rule + " terminal=" + terminal +
         " repeat=" + render_repeat(repeat) + " alphanumeric_single_byte_count=" + std::to_string(alphanumeric_count) +
         " alphanumeric_bytes=" + alphanumeric + " problematic_bytes=" + problematic +
         " warning=\"repeating a single-byte-like terminal at grammar level can create pathological "
         "token-internal terminal paths; prefer a wider terminal or grammar-level chunking\"";
}

void audit_repeated_single_byte_terminals(const grammar::NamedGrammar& grammar, const ResolvedTerminalExprs& resolved) {
  TerminalNameSet emitting;
  emitting.reserve(grammar.rules.size());
  // The set has to be complete before any body is searched, because a rule may refer to a terminal
  // that stands later in `rules`.
  for (const auto& rule : grammar.rules) {
    if (rule.terminal && !rule.internal) emitting.insert(rule.name);
  }
  std::vector<RepeatedTerminalSite> sites;
  for (const auto& rule : grammar.rules) {
    if (!rule.terminal) collect_repeated_terminal_sites(rule.name, rule.body, emitting, sites);
  }
  // Leaves before any expression is matched or compiled when nothing is repeated.
  if (sites.empty()) return;
  std::map<std::string, AuditedTerminal> audited;
  // Keying by name means a terminal repeated in many places is analysed once.
  for (const auto& site : sites) audited.emplace(site.terminal, AuditedTerminal{});
  for (auto& [name, result] : audited) {
    auto it = resolved.find(name);
    // Special-token terminals emit but get no resolved expression, so a missing entry is normal
    // and keeps the unflagged default.
    if (it != resolved.end()) result = audit_terminal(it->second);
  }
  // Walking the sites, not the map, gives one line per repetition, in the order they were
  // collected.
  for (const auto& site : sites) {
    const AuditedTerminal& t = audited.at(site.terminal);
    if (!t.flagged) continue;
    platform::write_diagnostic_line(repeated_single_byte_warning(site.rule, site.terminal, site.repeat, t.alphanumeric,
                                                                 t.problematic, t.alphanumeric_count));
  }
}

}  // namespace quarvel::import::json_schema
