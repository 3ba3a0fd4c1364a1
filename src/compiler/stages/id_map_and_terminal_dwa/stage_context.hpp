// The shared ground of one id map stage call: the context every partition
// build receives by reference, and the timing figures its artifacts carry.
//
// Everything in the context is immutable, reference-counted and immutable,
// a slot initialised at most once (concurrent first users wait), or the one
// mutex-guarded map; nothing else is shared between partition builds. It
// lives until the family merges and the ignore-edge finalization are done.
//
// The L2P builders define what their two per-call slots, the map and the
// L2P cache slot hold; the stage only creates them empty and shares them.
//
// Callers: the stage driver and the per-partition build.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/flat_hash.hpp"

#include "automata/lexer/tokenizer.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct TiOutputCache;

// Id-map, terminal-DWA and compaction milliseconds, then two figures the
// builders define.
using ArtifactTimings = std::array<double, 5>;

// A slot filled at most once; concurrent first users wait for that fill.
struct LazySlot {
  std::once_flag once;
  std::shared_ptr<const void> value;
};

struct L2pSharedMap {
  std::mutex mutex;
  platform::FlatHashMap<std::uint64_t, std::shared_ptr<const void>> entries;
};

using L2pCacheSlot = std::shared_ptr<LazySlot>;
using SharedClassificationCell = std::shared_ptr<ClassificationByteSetsCell>;

struct IdMapStageInputs {
  std::shared_ptr<const automata::lexer::Tokenizer> tokenizer;
  std::shared_ptr<const TerminalColoring> coloring;
  bool coloring_enabled = false;
  std::optional<std::uint32_t> ignore_terminal;
  std::shared_ptr<const glr::AnalyzedGrammar> grammar;
  std::shared_ptr<const DisallowedFollows> disallowed_follows;
  std::shared_ptr<const std::vector<std::uint32_t>> lexer_transitions;
  std::shared_ptr<const void> compile_record;
  L2pCacheSlot l2p_cache;                    // none: a fresh one
  SharedClassificationCell classification;  // none: a fresh one
  // The flat global state equivalence of the lexer DFA (none: every state
  // stands for itself); both L1 builds of every partition read it.
  std::shared_ptr<const StatePartition> global_partition;
};

struct IdMapStageContext {
  IdMapStageInputs inputs;
  TerminalFollowSets terminal_follows;
  std::shared_ptr<const DisallowedFollows> follows_without_ignore;
  std::shared_ptr<const std::vector<ds::BitSet>> disallowed_follow_table;
  std::shared_ptr<LazySlot> l2p_first_slot = std::make_shared<LazySlot>();
  std::shared_ptr<LazySlot> l2p_second_slot = std::make_shared<LazySlot>();
  std::shared_ptr<L2pSharedMap> l2p_shared_map = std::make_shared<L2pSharedMap>();
  L2pCacheSlot l2p_cache;
  std::shared_ptr<TiOutputCache> ti_output_cache;
  SharedClassificationCell classification;

  std::uint32_t num_terminals() const { return inputs.grammar ? inputs.grammar->num_terminals : 0; }
  std::size_t disallowed_follows_len() const { return follows_without_ignore->size(); }
};

IdMapStageContext make_id_map_stage_context(IdMapStageInputs inputs);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
