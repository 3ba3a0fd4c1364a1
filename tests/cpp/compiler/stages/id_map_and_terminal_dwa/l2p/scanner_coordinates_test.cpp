/*
 * Checks that scanner coordinate maps evaluate, compose and project to classes as expected, and
 * that an unsigned setting is read from the environment with a fallback. The helpers wrap plain
 * vectors into shared immutable tables, and `image` reads a map back as a vector to compare with a
 * literal. Misuse of a map must stop with a message, while an unusable setting quietly gives the
 * default.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"

#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/internal_stop_text.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

CoordinateTable coordinate_table(std::vector<std::uint32_t> values) {
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(values));
}
ScannerCoordinateMapRef make(auto kind) {
  return std::make_shared<const ScannerCoordinateMap>(ScannerCoordinateMap{std::move(kind)});
}
// `n` must not exceed the map's domain, because evaluating a coordinate past it stops.
std::vector<std::uint32_t> image(const ScannerCoordinateMap& m, std::uint32_t n) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t x = 0; x < n; ++x) out.push_back(map_scanner_coordinate(m, x));
  return out;
}
using test_support::internal_stop_text;

TEST(ScannerCoordinates, EvaluationOverridesAndComposition) {
  const auto direct = make(DirectCoordinates{coordinate_table({2, 0, 1})});
  const auto overrides =
      std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}});
  const auto quotient = make(QuotientCoordinates{3, coordinate_table({0, 1, 1}), coordinate_table({7, 8}), overrides});
  EXPECT_EQ(image(*quotient, 3), (std::vector<std::uint32_t>{7, 7, 7}));  // class 1 read as class 0
  // Coordinate 0 has class 1, the third table sends 1 to 0, and the last table gives 4; coordinate
  // 1 goes 0, 1, 5.
  const auto chain = make(QuotientChainCoordinates{3, coordinate_table({1, 0, 1}), coordinate_table({}), coordinate_table({1, 0}), coordinate_table({4, 5}), nullptr});
  EXPECT_EQ(image(*chain, 3), (std::vector<std::uint32_t>{4, 5, 4}));

  // outer(inner(x)), the innermost map first, and the domain of the outer chain.
  const auto twice = compose_scanner_coordinates(direct, direct);
  EXPECT_EQ(image(*twice, 3), (std::vector<std::uint32_t>{1, 2, 0}));
  // The chain is applied last: 0 goes to 2, then 1, and the chain gives 5.
  const auto nested = compose_scanner_coordinates(compose_scanner_coordinates(chain, direct), direct);
  EXPECT_EQ(image(*nested, 3), (std::vector<std::uint32_t>{5, 4, 4}));
  EXPECT_EQ(scanner_coordinate_domain(*nested), 3u);

  EXPECT_NE(internal_stop_text([&] { compose_scanner_coordinates(direct, make(DirectCoordinates{coordinate_table({0, 1})})); })
                .find("TI scanner-coordinate composition requires equal state domains"),
            std::string::npos);
  EXPECT_NE(internal_stop_text([&] { map_scanner_coordinate(*direct, 3); }).find("index out of bounds"), std::string::npos);
  // State 1 has class 2, but the output table has two entries. Building the map succeeds; the stop
  // comes when that state is evaluated.
  const auto short_output = make(QuotientCoordinates{3, coordinate_table({0, 2, 1}), coordinate_table({7, 8}), nullptr});
  EXPECT_NE(internal_stop_text([&] { map_scanner_coordinate(*short_output, 1); }).find("index out of bounds"), std::string::npos);

  // One composition per merge round: evaluation walks the chain without
  // recursing. The permutation has order 3, so 3k copies are the identity.
  ScannerCoordinateMapRef deep = direct;
  for (int i = 1; i < 3000; ++i) deep = compose_scanner_coordinates(deep, direct);
  EXPECT_EQ(image(*deep, 3), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(ScannerCoordinates, ClassProjection) {
  const std::vector<std::uint32_t> lookup{9, 0xFFFFFFFFu};
  std::vector<ProjectedCoordinate> out;
  // For a direct map the coordinate itself is looked up, not its image 5. Coordinate 1 finds the
  // no-class value and 2 lies past the lookup, so both keep their own number with the flag set.
  project_coordinate_classes(*make(DirectCoordinates{coordinate_table({5, 5, 5})}), 0, 3, lookup, out);
  EXPECT_EQ(out, (std::vector<ProjectedCoordinate>{{9, false}, {1, true}, {2, true}}));
  out.clear();
  const auto quotient = make(QuotientCoordinates{3, coordinate_table({0, 0, 0}), coordinate_table({1, 0}), nullptr});
  const auto composed = compose_scanner_coordinates(make(DirectCoordinates{coordinate_table({0, 0, 0})}), quotient);
  // The range runs over the quotient's two output entries, not its three states: entry 0 holds 1,
  // which has no class, and entry 1 holds 0, which has class 9.
  project_coordinate_classes(*composed, 0, 2, lookup, out);  // the inner quotient is the base
  EXPECT_EQ(out, (std::vector<ProjectedCoordinate>{{1, true}, {9, false}}));
  // An empty range adds nothing, and the earlier results stay because the call does not clear
  // `out`.
  project_coordinate_classes(*composed, 1, 1, lookup, out);
  EXPECT_EQ(out.size(), 2u);
}

TEST(ScannerCoordinates, UnsignedSettingForms) {
  const char* const name = "QUARVEL_TEST_COORDINATE_CAP";
  // Blanks around the number and a leading plus are accepted. Zero gives the default like
  // malformed text does, and so does 2^64, one past the largest value that fits.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 7}, {" 12 ", 12}, {"+12", 12}, {"-12", 7}, {"1e3", 7}, {"0", 7},
      {"+", 7},          {"", 7},      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 7}};
  for (const auto& [value, want] : cases) {
    const test_support::ScopedEnv env(name, value);
    EXPECT_EQ(env_usize_or_default(name, 7), want) << (value ? *value : "(unset)");
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
