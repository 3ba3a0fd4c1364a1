/*
 * Turns a GLRTable into a flat byte payload and back. The payload carries no field names, so each
 * write step and its read step must handle the same fields in the same order; a change on one side
 * alone makes the reader misread what follows. Control runs from the whole-buffer functions at the
 * end into the table functions, then down through rows, actions and lists, with the writer or
 * reader handed along as the shared position. A choice between alternatives is saved as a number,
 * which ties the format to the order of the variant alternatives and enum values.
 */
#include "compiler/glr/table/table_codec.hpp"

#include <bit>
#include <cstring>
#include <span>

#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

using platform::PayloadReader;
using platform::PayloadWriter;
using platform::read_sequence;
using platform::write_sequence;

namespace {

// Saves the element count and then 4 bytes per value, so three values take 8 + 12 = 20 bytes and
// an empty list is just its count.
void write_u32_list(platform::PayloadWriter& w, const std::vector<std::uint32_t>& values) {
  platform::write_sequence(w, values, [](platform::PayloadWriter& w, std::uint32_t v) { w.u32(v); });
}
std::vector<std::uint32_t> read_u32_list(platform::PayloadReader& r) {
  return platform::read_sequence<std::uint32_t>(r, [](platform::PayloadReader& r) { return r.u32(); });
}

// Saves the index of the held alternative, then that alternative's fields. Accept has no branch
// because its index says everything; a new alternative with fields but no branch would still
// compile and lose them. A Shift takes 4 + 4 + 1 = 9 bytes: index, target and flag.
void write_action(platform::PayloadWriter& w, const Action& action) {
  w.variant_index(static_cast<std::uint32_t>(action.kind.index()));
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Shift>) {
          w.u32(a.target);
          w.boolean(a.replace);
        } else if constexpr (std::is_same_v<A, Action::StackShifts>) {
          platform::write_sequence(w, a.shifts, [](platform::PayloadWriter& w, const StackShift& s) {
            w.u32(s.pop);
            write_u32_list(w, s.pushes);
          });
        } else if constexpr (std::is_same_v<A, Action::GuardedStackShifts>) {
          platform::write_sequence(w, a.shifts, [](platform::PayloadWriter& w, const GuardedStackShift& s) {
            // The guards go first, then pop and pushes; read_action fills the three members in
            // this same order.
            platform::write_sequence(w, s.guards, [](platform::PayloadWriter& w, const StackShiftGuard& g) {
              w.u32(g.pop);
              write_u32_list(w, g.states);
            });
            w.u32(s.pop);
            write_u32_list(w, s.pushes);
          });
        } else if constexpr (std::is_same_v<A, Action::Reduce>) {
          w.u32(a.nonterminal);
          w.u32(a.pop);
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          // The tag is written even without a shift, so the reader knows whether a target and flag
          // follow. With no shift and two reduces, a Split takes 4 + 1 + 8 + 16 + 1 = 30 bytes.
          w.option_tag(a.shift.has_value());
          if (a.shift) {
            w.u32(a.shift->target);
            w.boolean(a.shift->replace);
          }
          platform::write_sequence(w, a.reduces, [](platform::PayloadWriter& w, const ReducePair& p) {
            w.u32(p.nonterminal);
            w.u32(p.pop);
          });
          w.boolean(a.accept);
        }
      },
      action.kind);
}

// The case numbers must equal the positions of the alternatives in the variant, because
// write_action saves kind.index(). The 6 counts them, five cases plus the default for Accept, so a
// new alternative needs its own case and a higher count.
Action read_action(platform::PayloadReader& r) {
  switch (r.variant_index(6)) {
    case 0: {
      // The target is read in its own statement, ahead of the flag, because each read consumes the
      // payload and must follow the saved order.
      const std::uint32_t target = r.u32();
      return Action{Action::Shift{target, r.boolean()}};
    }
    case 1:
      return Action{Action::StackShifts{platform::read_sequence<StackShift>(r, [](platform::PayloadReader& r) {
        const std::uint32_t pop = r.u32();
        return StackShift{pop, read_u32_list(r)};
      })}};
    case 2:
      return Action{Action::GuardedStackShifts{platform::read_sequence<GuardedStackShift>(r, [](platform::PayloadReader& r) {
        GuardedStackShift s;
        s.guards = platform::read_sequence<StackShiftGuard>(r, [](platform::PayloadReader& r) {
          const std::uint32_t pop = r.u32();
          return StackShiftGuard{pop, read_u32_list(r)};
        });
        s.pop = r.u32();
        s.pushes = read_u32_list(r);
        return s;
      })}};
    case 3: {
      const std::uint32_t nonterminal = r.u32();
      return Action{Action::Reduce{nonterminal, r.u32()}};
    }
    case 4: {
      Action::Split split;
      // With the tag unset, split.shift keeps its empty default and the reduces follow at once.
      if (r.option_tag()) {
        const std::uint32_t target = r.u32();
        split.shift = StateTarget{target, r.boolean()};
      }
      split.reduces = platform::read_sequence<ReducePair>(r, [](platform::PayloadReader& r) {
        const std::uint32_t nonterminal = r.u32();
        return ReducePair{nonterminal, r.u32()};
      });
      split.accept = r.boolean();
      return Action{std::move(split)};
    }
    default:
      return Action{Action::Accept{}};
  }
}

// Saves the number of entries and then each key with its value. The reader loops on that number
// alone, so for_each must visit exactly size() entries. The value layout comes from write_value,
// which lets action rows, exceptions and goto rows share this function.
template <typename V, typename WriteValue>
void write_row_map(platform::PayloadWriter& w, const SmallRowMap<V>& map, WriteValue&& write_value) {
  w.count(map.size());
  map.for_each([&](std::uint32_t key, const V& value) {
    w.u32(key);
    write_value(w, value);
  });
}

// Here read_value must consume exactly the bytes that the matching write_value produced, since the
// next key starts right after them.
template <typename V, typename ReadValue>
SmallRowMap<V> read_row_map(platform::PayloadReader& r, ReadValue&& read_value) {
  SmallRowMap<V> map;
  const std::uint64_t n = r.count();
  for (std::uint64_t i = 0; i < n; ++i) {
    // The key is read before the insert call because C++ leaves the evaluation order of arguments
    // open; with both reads inside the call, key and value could be swapped.
    const std::uint32_t key = r.u32();
    map.insert(key, read_value(r));
  }
  return map;
}

void write_action_row(platform::PayloadWriter& w, const ActionRow& row) {
  w.variant_index(static_cast<std::uint32_t>(row.kind.index()));
  if (const auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind)) {
    write_row_map(w, sparse->map, write_action);
    return;
  }
  // std::get throws if the row holds neither kind, so a third kind of row would fail here instead
  // of being saved in the wrong layout.
  const auto& def = std::get<ActionRow::Default>(row.kind);
  write_action(w, def.default_action);
  // An exception may hold an empty optional, which is not the same as having no entry for the
  // terminal. The tag keeps such a key in the map through a round trip.
  write_row_map(w, def.exceptions, [](platform::PayloadWriter& w, const std::optional<Action>& a) {
    w.option_tag(a.has_value());
    if (a) write_action(w, *a);
  });
  w.u32(def.num_terminals);
}

ActionRow read_action_row(platform::PayloadReader& r) {
  // Index 0 has to stay Sparse in the variant; the other accepted index is read as Default.
  if (r.variant_index(2) == 0) return ActionRow{ActionRow::Sparse{read_row_map<Action>(r, read_action)}};
  ActionRow::Default def;
  def.default_action = read_action(r);
  def.exceptions = read_row_map<std::optional<Action>>(r, [](platform::PayloadReader& r) -> std::optional<Action> {
    if (!r.option_tag()) return std::nullopt;
    return read_action(r);
  });
  def.num_terminals = r.u32();
  return ActionRow{std::move(def)};
}

// A rule with two symbols takes 4 + 8 + 2 * 8 = 28 bytes: left-hand side, count, then kind and id
// per symbol. An empty right-hand side is just a count of zero.
void write_rule(platform::PayloadWriter& w, const grammar::Rule& rule) {
  w.u32(rule.lhs);
  platform::write_sequence(w, rule.rhs, [](platform::PayloadWriter& w, const grammar::Symbol& s) {
    w.variant_index(static_cast<std::uint32_t>(s.kind));
    w.u32(s.id);
  });
}

grammar::Rule read_rule(platform::PayloadReader& r) {
  grammar::Rule rule;
  rule.lhs = r.u32();
  rule.rhs = platform::read_sequence<grammar::Symbol>(r, [](platform::PayloadReader& r) {
    // The saved number is cast straight back to the enum, so renumbering SymbolKind would change
    // the meaning of payloads already saved.
    const auto kind = static_cast<grammar::SymbolKind>(r.variant_index(2));
    return grammar::Symbol{kind, r.u32()};
  });
  return rule;
}

// Three words take 8 + 24 + 8 = 40 bytes, with len after the words; read_bit_set relies on the
// words lying next to each other.
void write_bit_set(platform::PayloadWriter& w, const BitSet& set) {
  platform::write_sequence(w, set.words, [](platform::PayloadWriter& w, std::uint64_t word) { w.u64(word); });
  w.u64(set.len);
}

// The words in one copy, failing where reading them one by one fails (a
// count beyond the input fails before anything is allocated): a large
// table's advance rows are most of its saved words, and assembling each
// word byte by byte was a tenth of a load.
BitSet read_bit_set(platform::PayloadReader& r) {
  BitSet set;
  const std::uint64_t n = r.count();
  const std::span<const std::uint8_t> saved = r.values_raw(n, 8);
  set.words.resize(static_cast<std::size_t>(n));
  if constexpr (std::endian::native == std::endian::little) {
    // An empty set skips the copy because data() may then be null, and memcpy needs valid pointers
    // even for zero bytes.
    if (n != 0) std::memcpy(set.words.data(), saved.data(), saved.size());
  } else {
    for (std::size_t i = 0; i < set.words.size(); ++i) {
      std::uint64_t v = 0;
      // Byte b supplies the bits from 8 * b upward: bytes 1, 2 and six zeros give 1 + 2 * 256 =
      // 513. The cast must come before the shift, since shifting a 32-bit int by 32 or more is
      // undefined.
      for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(saved[8 * i + b]) << (8 * b);
      set.words[i] = v;
    }
  }
  set.len = r.u64();
  return set;
}

}  // namespace

void write_glr_table(platform::PayloadWriter& w, const GLRTable& t) {
  platform::write_sequence(w, t.action_rows, write_action_row);
  platform::write_sequence(w, t.goto_rows, [](platform::PayloadWriter& w, const GotoRow& row) {
    write_row_map(w, row, [](platform::PayloadWriter& w, const StateTarget& target) {
      w.u32(target.target);
      w.boolean(target.replace);
    });
  });
  // These counts are saved as fields of their own, not derived from the rows on reading;
  // table_validate later compares num_states with the row counts.
  w.u32(t.num_states);
  w.u32(t.num_terminals);
  w.u32(t.num_rules);
  platform::write_sequence(w, t.rules, write_rule);
  platform::write_sequence(w, t.nonterminal_names, [](platform::PayloadWriter& w, const std::string& name) { w.text(name); });
  w.variant_index(static_cast<std::uint32_t>(t.construction));
  w.variant_index(static_cast<std::uint32_t>(t.row_presence));
  platform::write_sequence(w, t.advance_rows, write_bit_set);
  platform::write_sequence(w, t.forwarded_shifts, [](platform::PayloadWriter& w, const std::pair<std::uint32_t, std::uint32_t>& pair) {
    w.u32(pair.first);
    w.u32(pair.second);
  });
}

// Checks the encoding only. Whether the state numbers fit num_states is a separate question, which
// table_validate answers.
GLRTable visit_glr_table(platform::PayloadReader& r) {
  GLRTable t;
  t.action_rows = platform::read_sequence<ActionRow>(r, read_action_row);
  t.goto_rows = platform::read_sequence<GotoRow>(r, [](platform::PayloadReader& r) {
    return read_row_map<StateTarget>(r, [](platform::PayloadReader& r) {
      const std::uint32_t target = r.u32();
      return StateTarget{target, r.boolean()};
    });
  });
  t.num_states = r.u32();
  t.num_terminals = r.u32();
  t.num_rules = r.u32();
  t.rules = platform::read_sequence<grammar::Rule>(r, read_rule);
  t.nonterminal_names = platform::read_sequence<std::string>(r, [](platform::PayloadReader& r) { return r.text(); });
  // The limits 3 and 2 must be raised along with the enums when either gains a value.
  t.construction = static_cast<TableConstruction>(r.variant_index(3));
  t.row_presence = static_cast<RowPresence>(r.variant_index(2));
  t.advance_rows = platform::read_sequence<BitSet>(r, read_bit_set);
  const std::uint64_t pairs = r.count();
  for (std::uint64_t i = 0; i < pairs; ++i) {
    // The state is read ahead of the emplace call for the same reason as a map key: two reads in
    // one argument list have no fixed order.
    const std::uint32_t state = r.u32();
    t.forwarded_shifts.emplace(state, r.u32());
  }
  return t;
}

std::vector<std::uint8_t> glr_table_to_bytes(const GLRTable& table) {
  // The first pass has no output vector and only measures, so the second can append without the
  // vector growing. Both passes run the same function on the same unchanged table, which makes the
  // sizes agree.
  platform::PayloadWriter sizing;
  write_glr_table(sizing, table);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(sizing.size()));
  platform::PayloadWriter writer(out);
  write_glr_table(writer, table);
  return out;
}

GLRTable glr_table_from_bytes(std::string_view bytes) {
  // Only CodecError is translated; another exception, such as a failed allocation, leaves
  // unchanged.
  try {
    platform::PayloadReader reader(bytes);
    GLRTable table = visit_glr_table(reader);
    if (reader.remaining() != 0) {
      throw ConstraintError::serialization("trailing bytes after the GLR table: " + std::to_string(reader.remaining()));
    }
    return table;
  } catch (const platform::CodecError& e) {
    throw ConstraintError::serialization(e.message());
  }
}

}  // namespace quarvel::compiler::glr
