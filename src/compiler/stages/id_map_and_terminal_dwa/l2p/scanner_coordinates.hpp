// Scanner coordinate maps: functions from a lexer-state coordinate of one
// scanner-state space to a coordinate of another, built over shared
// immutable tables so that terminal-interchangeability transport can move
// per-state records between the spaces of successive merge rounds and
// compose the moves without copying a table.
//
// A map is a shared immutable record of one of four kinds: a direct table,
// a quotient (class, then class output, with sorted overrides on the
// class), a quotient chain (class, class step, step output, overrides on the
// step), or the composition of two maps (inner applied first). Every map
// works on a state domain; composition requires equal domains. Evaluation
// and projection walk compositions iteratively, so a long chain of rounds
// costs no stack.
//
// Out-of-range reads stop with an index-out-of-bounds message naming the
// index and the length; nothing here fails otherwise.
//
// Callers: terminal-interchangeability transport (replay of the round
// witnesses and the coordinate quotient) and its context caps.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct ScannerCoordinateMap;
using ScannerCoordinateMapRef = std::shared_ptr<const ScannerCoordinateMap>;
using CoordinateTable = std::shared_ptr<const std::vector<std::uint32_t>>;
// (key, value) pairs ascending by key.
using CoordinateOverrides = std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

struct DirectCoordinates {
  CoordinateTable table;
};
struct QuotientCoordinates {
  std::uint64_t domain = 0;
  CoordinateTable class_of, class_output;
  CoordinateOverrides overrides;
};
struct QuotientChainCoordinates {
  std::uint64_t domain = 0;
  // `class_output` is read only by the class projection.
  CoordinateTable class_of, class_output, class_step, step_output;
  CoordinateOverrides overrides;
};
struct ComposedCoordinates {
  ScannerCoordinateMapRef outer, inner;
};

struct ScannerCoordinateMap {
  std::variant<DirectCoordinates, QuotientCoordinates, QuotientChainCoordinates, ComposedCoordinates> kind;
};

std::uint64_t scanner_coordinate_domain(const ScannerCoordinateMap& map);
std::uint32_t map_scanner_coordinate(const ScannerCoordinateMap& map, std::uint32_t coordinate);
// outer(inner(x)); the two must share their state domain.
ScannerCoordinateMapRef compose_scanner_coordinates(ScannerCoordinateMapRef outer, ScannerCoordinateMapRef inner);

struct ProjectedCoordinate {
  std::uint32_t coordinate;
  bool unresolved;
  bool operator==(const ProjectedCoordinate&) const = default;
};
// One pair per index of [first, end): the base map's class output of the
// index (the index itself for a direct base) read through `lookup`
// (0xFFFFFFFF = no entry); a class without an entry is kept, unresolved.
void project_coordinate_classes(const ScannerCoordinateMap& map, std::uint32_t first, std::uint32_t end,
                                const std::vector<std::uint32_t>& lookup, std::vector<ProjectedCoordinate>& out);

// An unsigned decimal setting, read at every call: unset, not UTF-8, empty
// after trimming, signed other than by one leading "+", not all digits, too
// large for 64 bits, or 0 all give the default.
std::uint64_t env_usize_or_default(std::string_view name, std::uint64_t fallback);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
