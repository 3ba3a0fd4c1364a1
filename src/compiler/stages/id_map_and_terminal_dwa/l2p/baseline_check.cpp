/*
 * Turns a difference between two terminal artifacts into readable text.
 * check_against_exact_baseline asks for a witness and, when there is one, returns it as a single
 * line; on request it also writes a dump of both sides. The dump is assembled by appending to one
 * string: id maps first, then the DWAs, then the witness word replayed on each automaton. Each
 * side is read through its own id map, since the same original state or token may have different
 * internal numbers in the two artifacts.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/baseline_check.hpp"

#include <set>

#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

std::string word_list(const std::vector<automata::Label>& word) {
  std::string text = "[";
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Labels are shown as signed 32-bit numbers, so one with all bits set prints as -1.
    text += (i ? ", " : "") + std::to_string(static_cast<std::int32_t>(word[i]));
  }
  return text + "]";
}

std::string optional_text(std::optional<std::uint32_t> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

template <typename Ids>
std::string set_text(const Ids& ids) {
  std::string text = "{";
  bool first = true;
  for (std::uint32_t id : ids) {
    text += (first ? "" : ", ") + std::to_string(id);
    first = false;
  }
  return text + "}";
}

// The test for missing ids must come before the one for a full weight: a state or token the id map
// does not cover is refused even by a weight that admits everything.
bool weight_admits(const ds::Weight& weight, std::optional<std::uint32_t> tsid, std::optional<std::uint32_t> token) {
  if (!tsid || !token) return false;
  if (ds::weight_is_full(weight)) return true;
  const std::optional<ds::TokenSet> set = ds::weight_token_set_for_tsid(weight, *tsid);
  return set && (*set)->contains(*token);
}

// Turns the UNMAPPED marker into an empty optional, so that weight_admits can refuse it instead of
// looking it up as a real class number.
std::optional<std::uint32_t> class_of(const ClassMap& map, std::uint32_t original) {
  const std::uint32_t c = map.class_of(original);
  return c == UNMAPPED ? std::nullopt : std::optional<std::uint32_t>(c);
}

}  // namespace

std::string witness_text(const TerminalDwaWitness& w) {
  return "state=" + std::to_string(w.state) + " token=" + std::to_string(w.token) + " word=" + word_list(w.word) +
         " baseline_accepts=" + platform::format_bool(w.baseline_accepts) +
         " candidate_accepts=" + platform::format_bool(w.candidate_accepts);
}

// Writes each entry as its internal TSID range followed by the original ids behind it. An entry
// 2..=3 whose TSIDs stand for states 7 and 4, with an internal token standing for 9, reads
// "tsid[2..=3](states {4, 7}) -> tokens {9}". Entries are joined by "; ".
std::string weight_dump_text(const ds::Weight& weight, const IdMap& id_map) {
  if (ds::weight_is_full(weight)) return "ALL";
  if (ds::weight_is_empty(weight)) return "EMPTY";
  std::string text;
  for (const ds::WeightEntry& entry : ds::weight_entry_array(weight)) {
    // Ordered sets make the printed ids ascending and free of duplicates, whatever the order of
    // the classes in the id map.
    std::set<std::uint32_t> states, tokens;
    // Only the lookup is cut at the class count; the printed TSID range keeps the entry's own
    // bounds.
    for (std::uint64_t m = entry.start; m <= entry.end && m < id_map.states.class_count(); ++m) {
      states.insert(id_map.states.internal_to_originals[m].begin(), id_map.states.internal_to_originals[m].end());
    }
    for (const ds::TokenRange& r : entry.tokens->ranges()) {
      for (std::uint64_t t = r.start; t <= r.end && t < id_map.tokens.class_count(); ++t) {
        tokens.insert(id_map.tokens.internal_to_originals[t].begin(), id_map.tokens.internal_to_originals[t].end());
      }
    }
    if (!text.empty()) text += "; ";
    text += "tsid[" + std::to_string(entry.start) + "..=" + std::to_string(entry.end) + "](states " + set_text(states) +
            ") -> tokens " + set_text(tokens);
  }
  return text;
}

void write_id_map_dump(std::string& out, const IdMap& id_map) {
  for (const auto& [name, half] : {std::pair<const char*, const ClassMap*>{"tokenizer_states", &id_map.states},
                                   std::pair<const char*, const ClassMap*>{"vocab_tokens", &id_map.tokens}}) {
    out += "  " + std::string(name) + ": " + std::to_string(half->original_to_internal.size()) + " original -> " +
           std::to_string(half->internal_to_originals.size()) + " internal classes\n";
    for (std::size_t i = 0; i < half->internal_to_originals.size(); ++i) {
      // The members are copied into a label vector only so that word_list can print them.
      std::vector<automata::Label> members(half->internal_to_originals[i].begin(), half->internal_to_originals[i].end());
      out += "    internal " + std::to_string(i) + " <- originals " + word_list(members) + "\n";
    }
  }
  out += "\n";
}

void write_dwa_dump(std::string& out, const automata::Dwa& dwa, const IdMap& id_map) {
  out += "  start_state=" + std::to_string(dwa.start_state) + " num_states=" + std::to_string(dwa.states.size()) + "\n";
  for (std::size_t i = 0; i < dwa.states.size(); ++i) {
    const automata::DwaState& s = dwa.states[i];
    out += "  state " + std::to_string(i) + ": final=" +
           (s.final_weight ? weight_dump_text(*s.final_weight, id_map) : std::string("none")) + "\n";
    for (const auto& [label, move] : s.transitions) {
      out += "    --" + std::to_string(static_cast<std::int32_t>(label)) + "--> " + std::to_string(move.target) +
             "  weight=" + weight_dump_text(move.weight, id_map) + "\n";
    }
  }
  out += "\n";
}

// Replays the witness word on one automaton for a single original state and token, which are
// translated to internal ids once at the start. Each step follows the transition for the next
// label only if its weight admits the pair, and the word is accepted if the state reached has a
// final weight that admits it too.
void write_witness_trace(std::string& out, const std::string& side, const automata::Dwa& dwa, const IdMap& id_map,
                         const TerminalDwaWitness& w) {
  const std::optional<std::uint32_t> tsid = class_of(id_map.states, w.state);
  const std::optional<std::uint32_t> token = class_of(id_map.tokens, w.token);
  std::optional<std::uint32_t> current = dwa.start_state;
  out += "  [" + side + "] start state = " + optional_text(current) + "\n";
  for (std::size_t i = 0; i < w.word.size(); ++i) {
    // raw is the target the transition names, enabled the same target once the weight has admitted
    // the pair. A step with a raw target but no enabled one was stopped by its weight; with
    // neither, there was no transition for the label or the state was out of range.
    std::optional<std::uint32_t> raw, enabled;
    if (current && *current < dwa.states.size()) {
      const auto it = dwa.states[*current].transitions.find(w.word[i]);
      if (it != dwa.states[*current].transitions.end()) {
        raw = it->second.target;
        if (weight_admits(it->second.weight, tsid, token)) enabled = raw;
      }
    }
    out += "  [" + side + "] step " + std::to_string(i) + ": label=" +
           std::to_string(static_cast<std::int32_t>(w.word[i])) + " from " + optional_text(current) +
           " -> raw_target=" + optional_text(raw) + " enabled_target=" + optional_text(enabled) +
           " (restricted to state=" + std::to_string(w.state) + " token=" + std::to_string(w.token) + ")\n";
    // A blocked step is still printed before the loop ends, so the last step line shows where the
    // run died, and the final state then reads None.
    current = enabled;
    if (!current) break;
  }
  const bool inside = current && *current < dwa.states.size();
  // Two levels can be empty: the pointer is null when the run died or left the state table, and
  // the optional behind it is empty when the state has no final weight. Both print as "none" and
  // count as not accepting.
  const std::optional<ds::Weight>* final = inside ? &dwa.states[*current].final_weight : nullptr;
  const bool accepts = final && *final && weight_admits(**final, tsid, token);
  out += "  [" + side + "] final state=" + optional_text(current) +
         " final_weight=" + (final && *final ? weight_dump_text(**final, id_map) : std::string("none")) +
         " accepts=" + platform::format_bool(accepts) + "\n\n";
}

std::string witness_dump(const MappedArtifact& baseline, const MappedArtifact& candidate, const TerminalDwaWitness& w) {
  std::string out = "===== QUARVEL_TI_DUMP_WITNESS =====\n";
  out += "witness: " + witness_text(w) + "\n";
  out += "restriction: original_state=" + std::to_string(w.state) + " original_token=" + std::to_string(w.token) + "\n";
  out += "word (terminal labels): " + word_list(w.word) + "\n\n";
  out += "----- baseline id map (TI-off reference) -----\n";
  write_id_map_dump(out, baseline.id_map);
  out += "----- candidate id map (TI-on) -----\n";
  write_id_map_dump(out, candidate.id_map);
  out += "----- baseline DWA (TI-off reference) -----\n";
  write_dwa_dump(out, baseline.automaton.dwa, baseline.id_map);
  out += "----- candidate DWA (TI-on) -----\n";
  write_dwa_dump(out, candidate.automaton.dwa, candidate.id_map);
  out += "----- witness trace -----\n";
  write_witness_trace(out, "baseline", baseline.automaton.dwa, baseline.id_map, w);
  write_witness_trace(out, "candidate", candidate.automaton.dwa, candidate.id_map, w);
  out += "===== END QUARVEL_TI_DUMP_WITNESS =====\n";
  return out;
}

// Only the comparison decides the result. The dump is an extra output, and the same witness text
// is returned with or without it.
std::optional<std::string> check_against_exact_baseline(const MappedArtifact& baseline,
                                                        const MappedArtifact& candidate) {
  const std::optional<TerminalDwaWitness> witness = compare_terminal_dwas(baseline, candidate);
  if (!witness) return std::nullopt;
  const std::optional<std::string> dump = platform::read_setting_fresh("QUARVEL_TI_DUMP_WITNESS");
  if (dump && *dump == "1") platform::write_diagnostic_line(witness_dump(baseline, candidate, *witness) + "\n");
  return witness_text(*witness);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
