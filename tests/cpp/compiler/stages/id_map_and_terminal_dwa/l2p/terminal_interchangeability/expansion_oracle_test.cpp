// The transport steps after the representative build, against the L2P
// build over every terminal: random lexers whose member terminals are
// interchangeable by construction (their witnesses are known), random
// forbidden-follow rows that tell members of one class apart, with and
// without an ignore terminal.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/ti_integration.hpp"
#include "support/scoped_env.hpp"
#include "ti_fixtures.hpp"
#include "transport_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using ti_test::StateSpec;

// Families of member terminals; each member owns a copy of its family's
// template of states, entered from the start on a byte no token holds.
// Shared states: an upper part (the start among them) and a lower part
// that copies lead into, both with the other terminals as finals and
// futures and whole families as finals. Transposing the copies of two members of a family carries one
// onto the other.
struct FamilyLexer {
  automata::lexer::DFA lexer;
  // Terminals are numbered family by family and then the others. Sizes {3, 2} with one other give
  // families {0, 1, 2} and {3, 4} and the other terminal 5.
  std::uint32_t terminals = 0;
  std::vector<std::vector<std::uint32_t>> families;           // member terminals, representative first
  std::vector<std::vector<std::uint32_t>> copy_of_member;     // per family, per member: first state of its copy
  std::vector<std::uint32_t> copy_size;                       // per family
};

// Each family's template is drawn once and stamped out for every member, so the copies differ only
// in their member's terminal and their state numbers. The futures are completed and all lists
// sorted after the last copy exists.
FamilyLexer family_lexer(std::mt19937& rng, const std::vector<std::uint32_t>& sizes, std::uint32_t others) {
  const auto chance = [&](std::uint32_t n) { return rng() % n == 0; };
  FamilyLexer f;
  std::uint32_t next_terminal = 0;
  for (const std::uint32_t size : sizes) {
    f.families.emplace_back();
    for (std::uint32_t i = 0; i < size; ++i) f.families.back().push_back(next_terminal++);
  }
  std::vector<std::uint32_t> other_terminals;
  for (std::uint32_t i = 0; i < others; ++i) other_terminals.push_back(next_terminal++);
  f.terminals = next_terminal;
  // States 0 to upper - 1 are the upper part and the next lower states the lower part. Upper
  // states may move to any shared state and lower ones only within the lower part, so no path from
  // a copy or a lower state leads back to the start.
  const std::uint32_t upper = 1 + rng() % 2, lower = 1 + rng() % 2, shared = upper + lower;
  std::vector<StateSpec> states(shared);
  for (std::uint32_t s = 0; s < shared; ++s) {
    for (const std::uint8_t b : {'a', 'b'}) {
      if (chance(4)) continue;
      states[s].moves.push_back({b, s < upper ? std::uint32_t(rng() % shared) : std::uint32_t(upper + rng() % lower)});
    }
    // Other terminals may be drawn freely here, but members enter a shared state only as a whole
    // family. A transposition leaves shared states in place, so a state holding one member without
    // its siblings would tell them apart.
    for (const std::uint32_t o : other_terminals) {
      if (chance(3)) states[s].finals.push_back(o);
      if (chance(3)) states[s].futures.push_back(o);
    }
    // A whole family may end in a shared state.
    for (const auto& family : f.families)
      if (chance(4)) states[s].finals.insert(states[s].finals.end(), family.begin(), family.end());
  }
  // One byte is used per member, counting up from 'A'. They stay clear of the token bytes for up
  // to 32 members, after which the next byte would be 'a'; the test uses at most five.
  std::uint8_t entry_byte = 'A';
  for (const auto& family : f.families) {
    const std::uint32_t size = 1 + rng() % 3;
    f.copy_size.push_back(size);
    std::vector<StateSpec> copy(size);
    // Decided once per template state, so every member's own terminal sits at the same places of
    // its copy.
    std::vector<bool> final_member(size), future_member(size);
    for (std::uint32_t i = 0; i < size; ++i) {
      for (const std::uint8_t b : {'a', 'b'}) {
        if (chance(4)) continue;
        // Local targets are stored as shared + i and moved per copy below.
        copy[i].moves.push_back({b, static_cast<std::uint32_t>(chance(2) ? shared + rng() % size : upper + rng() % lower)});
      }
      final_member[i] = chance(2);
      future_member[i] = chance(3);
      for (const std::uint32_t o : other_terminals)
        if (chance(4)) copy[i].finals.push_back(o);
    }
    f.copy_of_member.emplace_back();
    for (const std::uint32_t member : family) {
      const auto first = static_cast<std::uint32_t>(states.size());
      f.copy_of_member.back().push_back(first);
      // Appended after the a and b moves although its byte is smaller, which is one reason why the
      // moves are sorted at the end.
      states[0].moves.push_back({entry_byte++, first});
      for (std::uint32_t i = 0; i < size; ++i) {
        StateSpec spec = copy[i];
        // Targets from shared upwards are local. With 3 shared states a target of 4 means local
        // state 1, which becomes 8 in the copy that starts at 7. Targets below shared are lower
        // states and stay the same for all copies.
        for (auto& move : spec.moves)
          if (move.target >= shared) move.target = first + (move.target - shared);
        if (final_member[i]) spec.finals.insert(spec.finals.begin(), member);
        if (future_member[i]) spec.futures.insert(spec.futures.begin(), member);
        states.push_back(std::move(spec));
      }
    }
  }
  // A state's futures hold whatever its moves may still complete, as in
  // every lexer the compiler builds (the equivalence prunes states without
  // active outputs).
  std::vector<std::set<std::uint32_t>> futures(states.size());
  for (std::size_t q = 0; q < states.size(); ++q) futures[q].insert(states[q].futures.begin(), states[q].futures.end());
  // Repeats until a full pass adds nothing. The sets only grow and hold at most all terminals, so
  // the loop ends even when the moves form cycles.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t q = 0; q < states.size(); ++q) {
      for (const auto& move : states[q].moves) {
        const std::size_t before = futures[q].size();
        // The finals of a target count as futures of the source. A state's own finals do not,
        // unless one of its moves leads to a state that has them too.
        futures[q].insert(states[move.target].finals.begin(), states[move.target].finals.end());
        futures[q].insert(futures[move.target].begin(), futures[move.target].end());
        grew = grew || futures[q].size() != before;
      }
    }
  }
  for (std::size_t q = 0; q < states.size(); ++q) {
    StateSpec& spec = states[q];
    std::sort(spec.moves.begin(), spec.moves.end(), [](const auto& a, const auto& b) { return a.byte < b.byte; });
    std::sort(spec.finals.begin(), spec.finals.end());
    spec.futures.assign(futures[q].begin(), futures[q].end());
  }
  f.lexer = ti_test::lexer_of(f.terminals, states);
  return f;
}

// Mode 0, then per class (representative ascending) and member ascending
// the transposition of the representative's copy with the member's.
std::vector<TransportMode> transposition_modes(const FamilyLexer& f) {
  // A copy's states are consecutive and in template order, so state j of one copy corresponds to
  // state j of another.
  const std::uint32_t raw = f.lexer.state_count();
  std::vector<TransportMode> modes{ordinary_transport_mode(raw)};
  // Families are numbered in ascending order, so walking them and their members in turn gives the
  // order of modes described above.
  for (std::size_t g = 0; g < f.families.size(); ++g) {
    for (std::size_t i = 1; i < f.families[g].size(); ++i) {
      std::vector<std::uint32_t> table(raw);
      for (std::uint32_t s = 0; s < raw; ++s) table[s] = s;
      for (std::uint32_t j = 0; j < f.copy_size[g]; ++j) {
        // Starting from the identity, only the two copies trade places. With copies of size 2 at 3
        // and 5 the table maps 3 to 5, 4 to 6 and back, and is its own inverse.
        std::swap(table[f.copy_of_member[g][0] + j], table[f.copy_of_member[g][i] + j]);
      }
      modes.push_back({ScannerCoordinateMap{DirectCoordinates{ti_test::table_of(std::move(table))}},
                       std::make_pair(f.families[g][0], f.families[g][i])});
    }
  }
  return modes;
}

// Built from the known families instead of a discovery round, in the same form: classes keyed by
// their first and smallest member, with every other terminal alone.
TerminalInterchangeabilityPartition family_partition_of(const FamilyLexer& f) {
  TerminalInterchangeabilityPartition p;
  for (std::uint32_t t = 0; t < f.terminals; ++t) p.classes[t] = {t};
  for (const auto& family : f.families) {
    for (std::size_t i = 1; i < family.size(); ++i) {
      p.classes.erase(family[i]);
      p.classes[family[0]].insert(family[i]);
    }
  }
  return p;
}

// Rows are drawn without regard to families, and about a third of the terminals get none. The
// ignore terminal has no row and appears in no other row.
DisallowedFollows random_follows(std::mt19937& rng, std::uint32_t n, std::optional<std::uint32_t> ignore) {
  DisallowedFollows rows;
  for (std::uint32_t t = 0; t < n; ++t) {
    if (rng() % 3 == 0 || (ignore && t == *ignore)) continue;
    ds::BitSet row = ds::bitset_new_zeroed(n);
    for (std::uint32_t u = 0; u < n; ++u)
      if (rng() % 3 == 0 && !(ignore && u == *ignore)) row.insert(u);
    rows.emplace(t, std::move(row));
  }
  return rows;
}

L2pBuildInputs inputs_of(const FamilyLexer& f, const std::vector<std::string>& tokens,
                         std::shared_ptr<const DisallowedFollows> follows, std::optional<std::uint32_t> ignore,
                         std::vector<std::uint8_t> active) {
  ds::VocabPairs pairs;
  // Ids run 1, 4, 7 and so on, so an id is never equal to the token's position. Equal random
  // strings can occur under different ids.
  for (std::uint32_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(3 * i + 1, tokens[i]);
  L2pBuildInputs in;
  in.label = "p3";
  // Only a pointer is kept, so the FamilyLexer has to outlive the inputs and the build that reads
  // them.
  in.lexer = &f.lexer;
  in.tokens = ds::vocab_from_pairs(std::move(pairs));
  in.colouring.resize(f.lexer.group_count());
  in.ignore_terminal = ignore;
  in.grammar.terminal_count = f.terminals;
  in.active_terminals = std::move(active);
  in.raw_follows = std::move(follows);
  in.dense_table = std::make_shared<const std::vector<std::uint32_t>>(l1::build_dense_transition_table(f.lexer));
  return in;
}

TEST(TiExpansionOracle, ExpandedAndRestoredRepresentativeBuildIsTheBuildOverAllMembers) {
  // Turns interchangeability off inside build_l2p itself, so that the reference really handles
  // every terminal and the steps under test are applied only here.
  const quarvel::test_support::ScopedEnv off("QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY", "1");
  std::mt19937 rng(41);
  int several_groups = 0, restored_rows = 0, checked = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Every third round has a single family of three; the others have one of two or three members
    // and one of two, so modes of several classes occur.
    const std::vector<std::uint32_t> sizes = round % 3 == 0 ? std::vector<std::uint32_t>{3}
                                                            : std::vector<std::uint32_t>{static_cast<std::uint32_t>(2 + rng() % 2), 2};
    const FamilyLexer f = family_lexer(rng, sizes, 1 + rng() % 2);
    const std::uint32_t n = f.terminals;
    // At least one other terminal exists and these are numbered last, so the ignore terminal is
    // never a member of a family.
    const std::optional<std::uint32_t> ignore = round % 2 ? std::optional<std::uint32_t>(n - 1) : std::nullopt;
    std::vector<std::string> tokens;
    for (int i = 0; i < 16; ++i) {
      std::string t;
      // Tokens are one to four letters of a and b. The entry bytes occur in none of them, so no
      // token leads from the start into a copy.
      for (std::uint32_t len = 1 + rng() % 4; len > 0; --len) t.push_back(rng() % 2 ? 'a' : 'b');
      tokens.push_back(t);
    }
    const auto raw = std::make_shared<const DisallowedFollows>(random_follows(rng, n, ignore));
    const std::vector<std::uint8_t> all(n, 1);
    const std::optional<MappedArtifact> reference = build_l2p(inputs_of(f, tokens, raw, ignore, all));
    // Rounds without an artifact have nothing to compare; the floor on checked below keeps them
    // from becoming the rule.
    if (!reference) continue;

    const TerminalInterchangeabilityPartition partition = family_partition_of(f);
    // The representative build knows only one terminal per class, so it gets rows coalesced over
    // the classes; the raw rows are applied again after the expansion.
    const auto coalesced =
        std::make_shared<const DisallowedFollows>(coalesce_disallowed_follows(partition.classes, *raw, n));
    const std::optional<MappedArtifact> core =
        build_l2p(inputs_of(f, tokens, coalesced, ignore, ti_representative_mask(partition, n)));
    // The reference build gave an artifact, so the representative build must give one too;
    // everything below dereferences it.
    ASSERT_TRUE(core.has_value());
    const std::vector<TransportMode> modes = transposition_modes(f);
    const StatePartition quotient = ti_test::plain_transport_quotient(core->id_map.states.original_to_internal, modes);
    const automata::Dwa expanded = expand_representative_dwa(core->automaton.dwa, core->id_map, quotient, modes);
    // Counts rounds in which the expansion more than doubled the automaton, evidence that the
    // modes did not all fall together.
    several_groups += expanded.states.size() > 2 * core->automaton.dwa.states.size() + 1;
    // Has to follow the expansion, since the raw rows name single members and these appear in the
    // automaton only after it.
    RawFollowRestore restored = restore_raw_follows(expanded, *raw, n, ignore);
    // A changed number of states shows that the raw rows made a difference. It is read before the
    // automaton is moved out below.
    restored_rows += restored.dwa.states.size() != expanded.states.size();
    TiExpansionFigures figures;
    // The state side of the id map comes from the quotient of the modes, while the token side is
    // taken unchanged from the representative build.
    const MappedArtifact result = finish_expanded_artifact(
        std::move(restored.dwa), restored.used_row_quotient,
        IdMap{ClassMap{quotient.class_by_state, quotient.members, quotient.representatives}, core->id_map.tokens}, false,
        figures);
    const std::optional<std::string> report = compare_terminal_artifacts(*reference, result);
    // A report exists only when the artifacts differ. The streamed operand is evaluated only on
    // failure, so the empty optional is not dereferenced.
    EXPECT_FALSE(report.has_value()) << *report;
    ++checked;
  }
  // Of 200 rounds enough must reach the comparison, be changed by the raw rows and grow in the
  // expansion, or the agreement would say little.
  EXPECT_GT(checked, 150);
  EXPECT_GT(restored_rows, 100);
  EXPECT_GT(several_groups, 50);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
