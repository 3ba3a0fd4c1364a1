#include "compiler/possible_matches/terminal_display_name.hpp"

#include <variant>

namespace quarvel::compiler::possible_matches {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes
// there do not start one; the accepted ranges exclude overlong forms,
// surrogates and code points above U+10FFFF.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t& invalid_span) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  invalid_span = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A truncated or broken sequence is replaced as one unit up to the first
  // byte that cannot continue it (the maximal-subpart rule).
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      invalid_span = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      invalid_span = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid_span = 1;
    const std::size_t n = valid_sequence_length(bytes, i, invalid_span);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_span;
    }
  }
  return out;
}

namespace {

std::string definition_name(const grammar::Terminal& terminal) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, grammar::Terminal::Literal>) {
          return utf8_lossy(t.bytes);
        } else if constexpr (std::is_same_v<T, grammar::Terminal::Pattern>) {
          return t.pattern;
        } else if constexpr (std::is_same_v<T, grammar::Terminal::Expr>) {
          return automata::lexer::expr_display(t.expr);
        } else {
          return "@token(" + std::to_string(t.token_id) + ")";
        }
      },
      terminal.kind);
}

std::string name_of(const grammar::GrammarDef& grammar, std::uint32_t terminal_id, const grammar::Terminal* first) {
  if (auto it = grammar.terminal_names.find(terminal_id); it != grammar.terminal_names.end()) return it->second;
  if (first) return definition_name(*first);
  return "T" + std::to_string(terminal_id);
}

}  // namespace

std::string terminal_display_name(const grammar::GrammarDef& grammar, std::uint32_t terminal_id) {
  const grammar::Terminal* first = nullptr;
  for (const grammar::Terminal& terminal : grammar.terminals) {
    if (terminal.id() == terminal_id) {
      first = &terminal;
      break;
    }
  }
  return name_of(grammar, terminal_id, first);
}

// One pass over the definitions finds the first one of every id asked for.
std::vector<std::string> terminal_display_names(const grammar::GrammarDef& grammar, std::uint32_t first_id,
                                                std::size_t count) {
  std::vector<const grammar::Terminal*> first(count, nullptr);
  for (const grammar::Terminal& terminal : grammar.terminals) {
    if (terminal.id() < first_id) continue;
    const std::uint64_t slot = terminal.id() - first_id;
    if (slot < count && first[slot] == nullptr) first[slot] = &terminal;
  }
  // Expression names are rendered together so that the objects their
  // expressions share are rendered once.
  std::vector<const automata::lexer::Expr*> exprs(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    if (first[i] == nullptr || grammar.terminal_names.contains(first_id + static_cast<std::uint32_t>(i))) continue;
    if (const auto* e = std::get_if<grammar::Terminal::Expr>(&first[i]->kind)) exprs[i] = &e->expr;
  }
  std::vector<std::string> names = automata::lexer::expr_displays(exprs);
  for (std::size_t i = 0; i < count; ++i) {
    if (exprs[i] == nullptr) names[i] = name_of(grammar, first_id + static_cast<std::uint32_t>(i), first[i]);
  }
  return names;
}

}  // namespace quarvel::compiler::possible_matches
