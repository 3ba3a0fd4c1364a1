// Kernel benchmark of the transport coordinate quotient on the shape that
// keyword-heavy grammars give it: many member modes over one source quotient
// of the raw lexer states, each moving a handful of source classes (the
// sparse path), against the same modes read on every source class (table
// forms, the generic path). Argument: the member count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_quotient.hpp"

namespace {

using namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p;

constexpr std::uint32_t RAW_STATES = 50000;
constexpr std::uint32_t SOURCE_CLASSES = 5000;
constexpr std::uint32_t ORDINARY_CLASSES = 500;

struct Fixture {
  std::vector<std::uint32_t> ordinary;
  std::vector<TransportMode> sparse_modes, table_modes;
};

// Source classes are runs of raw states inside one ordinary class; each
// member swaps a few source classes of its own.
Fixture fixture(std::uint32_t members) {
  std::mt19937 rng(7);
  Fixture f;
  std::vector<std::uint32_t> class_of(RAW_STATES), representatives(SOURCE_CLASSES);
  for (std::uint32_t s = 0; s < RAW_STATES; ++s) {
    class_of[s] = s * SOURCE_CLASSES / RAW_STATES;
    f.ordinary.push_back(class_of[s] * ORDINARY_CLASSES / SOURCE_CLASSES);
  }
  for (std::uint32_t x = 0; x < SOURCE_CLASSES; ++x) representatives[x] = x * RAW_STATES / SOURCE_CLASSES;
  const auto classes = std::make_shared<const std::vector<std::uint32_t>>(class_of);
  const auto reps = std::make_shared<const std::vector<std::uint32_t>>(representatives);
  f.sparse_modes.push_back(ordinary_transport_mode(RAW_STATES));
  f.table_modes.push_back(ordinary_transport_mode(RAW_STATES));
  for (std::uint32_t m = 0; m < members; ++m) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> swaps;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t a = rng() % SOURCE_CLASSES, b = rng() % SOURCE_CLASSES;
      if (a != b) swaps.insert(swaps.end(), {{a, b}, {b, a}});
    }
    std::sort(swaps.begin(), swaps.end());
    swaps.erase(std::unique(swaps.begin(), swaps.end(), [](auto l, auto r) { return l.first == r.first; }), swaps.end());
    const QuotientCoordinates map{RAW_STATES, classes, reps,
                                  std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(swaps)};
    std::vector<std::uint32_t> table(RAW_STATES);
    for (std::uint32_t s = 0; s < RAW_STATES; ++s) table[s] = map_scanner_coordinate({map}, s);
    f.sparse_modes.push_back({{map}, std::pair{0u, m + 1}});
    f.table_modes.push_back(
        {{DirectCoordinates{std::make_shared<const std::vector<std::uint32_t>>(std::move(table))}}, std::pair{0u, m + 1}});
  }
  return f;
}

void BM_TransportQuotientSparse(benchmark::State& state) {
  const Fixture f = fixture(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(build_transport_coordinate_quotient(f.ordinary, f.sparse_modes));
}
BENCHMARK(BM_TransportQuotientSparse)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);

void BM_TransportQuotientGeneric(benchmark::State& state) {
  const Fixture f = fixture(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(build_transport_coordinate_quotient(f.ordinary, f.table_modes));
}
BENCHMARK(BM_TransportQuotientGeneric)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
