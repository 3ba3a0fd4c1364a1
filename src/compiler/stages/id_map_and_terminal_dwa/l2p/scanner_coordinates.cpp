/*
 * Evaluates, composes and projects coordinate maps whose leaves are table lookups and whose inner
 * nodes are compositions. One coordinate passes through a leaf's tables in apply_base, and
 * map_scanner_coordinate feeds each leaf's result into the next, innermost first. The domain query
 * follows the outer side of a composition while the class projection follows the inner side, so
 * the two walks end at opposite leaves. Domains are compared once, when a composition is built,
 * whereas table reads check their index each time. A separate helper parses a positive decimal
 * setting.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"

#include <algorithm>
#include <string>

#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// A null table counts as length 0, so reading it stops with the same message as an index past the
// end.
std::uint32_t read_at(const CoordinateTable& table, std::uint64_t index, const char* what) {
  const std::size_t length = table ? table->size() : 0;
  if (index >= length) {
    internal_stop("index out of bounds: the index is " + std::to_string(index) + " but the length of " + what +
                  " is " + std::to_string(length));
  }
  return (*table)[index];
}

std::uint32_t apply_override(const CoordinateOverrides& overrides, std::uint32_t value) {
  if (!overrides || overrides->empty()) return value;
  // The binary search relies on ascending keys; an unsorted list could miss an entry. With
  // {(3,7),(5,1)}, value 5 becomes 1, while 4 lands on key 5, fails the equality test and stays 4.
  // The replacement is not looked up again.
  const auto it = std::lower_bound(overrides->begin(), overrides->end(), value,
                                   [](const auto& entry, std::uint32_t key) { return entry.first < key; });
  return it != overrides->end() && it->first == value ? it->second : value;
}

std::uint32_t apply_base(const ScannerCoordinateMap& map, std::uint32_t x) {
  if (const auto* direct = std::get_if<DirectCoordinates>(&map.kind)) return read_at(direct->table, x, "table");
  if (const auto* q = std::get_if<QuotientCoordinates>(&map.kind)) {
    // The override replaces the class before the output is read: with class_of[4] = 2 and override
    // (2,6), coordinate 4 yields class_output[6].
    const std::uint32_t c = apply_override(q->overrides, read_at(q->class_of, x, "class_of"));
    return read_at(q->class_output, c, "class_output");
  }
  // A composition must not get here, since std::get would throw; map_scanner_coordinate unfolds
  // compositions first.
  const auto& chain = std::get<QuotientChainCoordinates>(map.kind);
  const std::uint32_t c = read_at(chain.class_of, x, "class_of");
  // Here override keys are values of class_step, not classes, so a list made for a plain quotient
  // does not carry over to a chain.
  const std::uint32_t d = apply_override(chain.overrides, read_at(chain.class_step, c, "class_step"));
  return read_at(chain.step_output, d, "step_output");
}

}  // namespace

std::uint64_t scanner_coordinate_domain(const ScannerCoordinateMap& map) {
  // One leaf is enough for a composition, because compose_scanner_coordinates refuses sides whose
  // domains differ.
  const ScannerCoordinateMap* m = &map;
  while (const auto* composed = std::get_if<ComposedCoordinates>(&m->kind)) m = composed->outer.get();
  if (const auto* direct = std::get_if<DirectCoordinates>(&m->kind)) return direct->table ? direct->table->size() : 0;
  if (const auto* q = std::get_if<QuotientCoordinates>(&m->kind)) return q->domain;
  return std::get<QuotientChainCoordinates>(m->kind).domain;
}

std::uint32_t map_scanner_coordinate(const ScannerCoordinateMap& map, std::uint32_t coordinate) {
  // Transport reads plain maps once per source class; they need no stack.
  if (!std::holds_alternative<ComposedCoordinates>(map.kind)) return apply_base(map, coordinate);
  // A composition is a binary tree whose leaves apply left to right from
  // its innermost leaf; an explicit stack replaces the recursion.
  std::vector<const ScannerCoordinateMap*> pending{&map};
  std::uint32_t x = coordinate;
  while (!pending.empty()) {
    const ScannerCoordinateMap* m = pending.back();
    pending.pop_back();
    if (const auto* composed = std::get_if<ComposedCoordinates>(&m->kind)) {
      // The outer map is pushed first so that the inner one is popped first. For compose(C,
      // compose(B, A)) the leaves are applied as A, B, C.
      pending.push_back(composed->outer.get());
      pending.push_back(composed->inner.get());
      continue;
    }
    x = apply_base(*m, x);
  }
  return x;
}

ScannerCoordinateMapRef compose_scanner_coordinates(ScannerCoordinateMapRef outer, ScannerCoordinateMapRef inner) {
  // Both references must be non-null, and the domains are read before the moves below empty the
  // two handles.
  const std::uint64_t a = scanner_coordinate_domain(*outer), b = scanner_coordinate_domain(*inner);
  if (a != b) {
    internal_stop("TI scanner-coordinate composition requires equal state domains: " + std::to_string(a) +
                  " != " + std::to_string(b));
  }
  return std::make_shared<const ScannerCoordinateMap>(
      ScannerCoordinateMap{ComposedCoordinates{std::move(outer), std::move(inner)}});
}

void project_coordinate_classes(const ScannerCoordinateMap& map, std::uint32_t first, std::uint32_t end,
                                const std::vector<std::uint32_t>& lookup, std::vector<ProjectedCoordinate>& out) {
  const ScannerCoordinateMap* base = &map;
  while (const auto* composed = std::get_if<ComposedCoordinates>(&base->kind)) base = composed->inner.get();
  // Stays null for a direct base, in which case each index serves as its own class.
  const CoordinateTable* classes = nullptr;
  if (const auto* q = std::get_if<QuotientCoordinates>(&base->kind)) classes = &q->class_output;
  if (const auto* chain = std::get_if<QuotientChainCoordinates>(&base->kind)) classes = &chain->class_output;
  for (std::uint64_t i = first; i < end; ++i) {
    const std::uint32_t c = classes ? read_at(*classes, i, "class_output") : static_cast<std::uint32_t>(i);
    if (c < lookup.size() && lookup[c] != 0xFFFFFFFFu) {
      out.push_back({lookup[c], false});
    } else {
      out.push_back({c, true});
    }
  }
}

std::uint64_t env_usize_or_default(std::string_view name, std::uint64_t fallback) {
  const std::optional<std::string> value = platform::read_unicode_setting_fresh(name);
  if (!value) return fallback;
  std::string_view text = platform::trim_unicode_space(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t parsed = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return fallback;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 parsed so far, a next digit
    // 5 gives exactly UINT64_MAX and passes, while a 6 falls back to the default.
    if (parsed > (UINT64_MAX - digit) / 10) return fallback;
    parsed = parsed * 10 + digit;
  }
  return parsed == 0 ? fallback : parsed;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
