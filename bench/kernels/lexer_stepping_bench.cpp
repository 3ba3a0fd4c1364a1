// Per-byte cost of the lexer's stepping kernels on a JSON-like lexer:
// the deterministic tokenizer DFA (single-state sets) and a structured
// dispatch over the same terminals (state 0 with one epsilon edge per
// terminal DFA, so sets hold several states).
#include <benchmark/benchmark.h>

#include <string>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/dfa.hpp"

namespace {

using namespace quarvel::automata::lexer;

// Measures stepping, epsilon closure and compilation for one small set of JSON terminals. The same
// expressions are compiled into two automata, a single plan and a hand-joined union, and both go
// through the same run_steps() and run_closures() loops, so differences come from the automaton's
// shape. Both automata and the input text are built once in function statics. The loops assume
// that state 0 is the start.
U8Set bytes_of(const std::string& s) {
  U8Set set;
  for (unsigned char c : s) set.insert(c);
  return set;
}

std::vector<Expr> json_terminals() {
  const U8Set hex = U8Set::range('0', '9') | U8Set::range('a', 'f') | U8Set::range('A', 'F');
  // Everything but control bytes, the quote and the backslash. Bytes from 0x80 up are included, so
  // multi-byte UTF-8 characters pass through one byte at a time.
  const U8Set plain = ~(U8Set::range(0, 0x1F) | bytes_of("\"\\"));
  const Expr escape = Expr::seq({Expr::u8_seq("\\"), Expr::choice({Expr::u8_class(bytes_of("\"\\/bfnrt")),
                                                                   Expr::seq({Expr::u8_seq("u"), Expr::repeat(Expr::u8_class(hex), 4, 4)})})});
  const Expr string = Expr::seq({Expr::u8_seq("\""), Expr::repeat(Expr::choice({Expr::u8_class(plain), escape}), 0, std::nullopt),
                                 Expr::u8_seq("\"")});
  const Expr digits = Expr::repeat(Expr::u8_class(U8Set::range('0', '9')), 1, std::nullopt);
  // On -12.5 the optional sign takes the minus, digits take 12 and the optional tail takes .5;
  // there is no exponent part.
  const Expr number = Expr::seq({Expr::repeat(Expr::u8_seq("-"), 0, 1), digits,
                                 Expr::repeat(Expr::seq({Expr::u8_seq("."), digits}), 0, 1)});
  std::vector<Expr> out = {string, number, Expr::repeat(Expr::u8_class(bytes_of(" \t\n\r")), 1, std::nullopt)};
  for (const char* p : {"{", "}", "[", "]", ":", ",", "true", "false", "null"}) out.push_back(Expr::u8_seq(p));
  return out;
}

const DFA& tokenizer_dfa() {
  static const DFA dfa = compile_plan({json_terminals(), std::nullopt, {}, {}, json_terminals().size()});
  return dfa;
}

// State 0 dispatches by epsilon edges to one DFA per terminal.
const DFA& dispatch_dfa() {
  static const DFA dfa = [] {
    const std::vector<Expr> terms = json_terminals();
    DFA out;
    // State 0 must be in place first, so that the first terminal's copy starts at base 1.
    out.states.resize(1);
    out.group_id_to_u8set.assign(terms.size(), U8Set{});
    for (std::size_t g = 0; g < terms.size(); ++g) {
      const DFA part = compile_expr_dfa(terms[g]);
      // Offset of this terminal's states in the union. If the first part had 5 states, the bases
      // would be 1 and then 6.
      const std::uint32_t base = out.state_count();
      // Relies on each part having its start at its own state 0.
      out.states[0].epsilon_targets.push_back(base);
      for (const DfaState& s : part.states) {
        DfaState copy;
        // Targets are local to the part and must be shifted: target 2 with base 6 becomes 8.
        for (const DfaTransition& t : s.transitions) copy.transitions.push_back({t.byte, t.target + base});
        copy.finalizers = bitset_new_zeroed(terms.size());
        copy.possible_future = bitset_new_zeroed(terms.size());
        // A part compiled alone has its own group numbering, so any set bit is mapped to this
        // terminal's index g.
        if (s.finalizers.any()) copy.finalizers.set_bit(g);
        if (s.possible_future.any()) copy.possible_future.set_bit(g);
        out.states.push_back(std::move(copy));
      }
    }
    out.states[0].finalizers = bitset_new_zeroed(terms.size());
    out.states[0].possible_future = bitset_new_zeroed(terms.size());
    return out;
  }();
  return dfa;
}

const std::string& json_text() {
  static const std::string text = [] {
    // Whole records are appended, so the text may run past 4096 bytes; the throughput uses its
    // real size.
    std::string s;
    while (s.size() < 4096) s += "{\"key\\n \\u00e9 value with text\": [-12.5, true, null]}, ";
    return s;
  }();
  return text;
}

void run_steps(benchmark::State& state, const DFA& dfa) {
  const std::string& text = json_text();
  // The sets and the scratch live outside the loops so that their storage can be reused between
  // steps.
  StateSet cur;
  StateSet next;
  StepScratch scratch;
  const std::uint32_t start = 0;
  for (auto _ : state) {
    epsilon_closure_into(dfa, std::span<const std::uint32_t>(&start, 1), cur, scratch);
    for (char c : text) {
      step_states_into(dfa, cur, static_cast<std::uint8_t>(c), next, scratch);
      // After an opening brace, the next quote has no transition, so the set is empty and the same
      // byte is stepped again from the start closure. That extra work is part of the measured
      // cost.
      if (next.empty()) {
        // The lexeme ended: the byte starts the next one.
        epsilon_closure_into(dfa, std::span<const std::uint32_t>(&start, 1), cur, scratch);
        step_states_into(dfa, cur, static_cast<std::uint8_t>(c), next, scratch);
      }
      // The new set becomes current, and the old one becomes the buffer that the next step
      // overwrites.
      cur.swap(next);
    }
    benchmark::DoNotOptimize(cur.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_StepStatesDeterministic(benchmark::State& state) { run_steps(state, tokenizer_dfa()); }
void BM_StepStatesDispatch(benchmark::State& state) { run_steps(state, dispatch_dfa()); }

void run_closures(benchmark::State& state, const DFA& dfa) {
  StateSet out;
  StepScratch scratch;
  const std::uint32_t n = dfa.state_count();
  for (auto _ : state) {
    for (std::uint32_t q = 0; q < n; ++q) {
      epsilon_closure_into(dfa, std::span<const std::uint32_t>(&q, 1), out, scratch);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Items are closures here, one per state, whereas run_steps() counts bytes.
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_EpsilonClosureDeterministic(benchmark::State& state) { run_closures(state, tokenizer_dfa()); }
void BM_EpsilonClosureDispatch(benchmark::State& state) { run_closures(state, dispatch_dfa()); }

void BM_CompileJsonLexer(benchmark::State& state) {
  for (auto _ : state) {
    // The terminal expressions are rebuilt in every iteration, so their construction is timed
    // along with the compilation.
    DFA d = compile_plan({json_terminals(), std::nullopt, {}, {}, json_terminals().size()});
    benchmark::DoNotOptimize(d.states.data());
  }
}

BENCHMARK(BM_StepStatesDeterministic);
BENCHMARK(BM_StepStatesDispatch);
BENCHMARK(BM_EpsilonClosureDeterministic);
BENCHMARK(BM_EpsilonClosureDispatch);
BENCHMARK(BM_CompileJsonLexer);

}  // namespace
