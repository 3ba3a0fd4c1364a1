/*
 * Gives the grammar rewrite passes their shared tools: value hashes for symbols lists and whole
 * rules, a table size that is at least 1, and profiling output. RuleHash hashes the right-hand
 * side through SymbolListHash and adds the left-hand side. StageTimer reads the clock only when it
 * was built enabled.
 */
#include "compiler/grammar/rule_list.hpp"

#include <algorithm>

#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::grammar_transforms {

std::uint32_t nonterminal_count_at_least_one(const RuleList& rules) {
  return std::max<std::uint32_t>(1, ::quarvel::grammar::nonterminal_count(rules));
}

std::size_t SymbolListHash::operator()(const SymbolList& symbols) const {
  platform::MultiplicativeHasher hasher;
  for (const Symbol& symbol : symbols) {
    // The kind fills the upper 32 bits and the id the lower 32, so two symbols with one id but
    // different kinds feed different words.
    hasher.add_word((std::uint64_t{static_cast<std::uint32_t>(symbol.kind)} << 32) | symbol.id);
  }
  hasher.add_word(symbols.size());
  return hasher.finish();
}

std::size_t RuleHash::operator()(const Rule& rule) const {
  platform::MultiplicativeHasher hasher;
  hasher.add_word(rule.lhs);
  hasher.add_word(SymbolListHash{}(rule.rhs));
  return hasher.finish();
}

bool rewrite_profiling_enabled() {
  return platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE").has_value() ||
         platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY").has_value();
}

void rewrite_profile_line(std::string_view pass, std::string_view stage, std::string_view body) {
  std::string line = "[quarvel-profile] ";
  line.append(pass);
  line.append(" stage=");
  line.append(stage);
  line.append(body);
  platform::write_diagnostic_line(line);
}

StageTimer::StageTimer(bool enabled) : enabled_(enabled) {
  if (enabled_) start_ = std::chrono::steady_clock::now();
}

double StageTimer::elapsed_ms() const {
  // A disabled timer never took a start time, so a difference from start_ would mean nothing.
  if (!enabled_) return 0.0;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void StageTimer::restart() {
  if (enabled_) start_ = std::chrono::steady_clock::now();
}

}  // namespace quarvel::compiler::grammar_transforms
