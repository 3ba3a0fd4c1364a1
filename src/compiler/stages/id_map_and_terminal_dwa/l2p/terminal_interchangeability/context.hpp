// The TI context of one L2P build: the scanner topology, the output rows of
// every configuration with their per-terminal indexes and output pairs, one
// root signature per terminal, and seven cells that discovery fills.
//
// `ti_context_build` works on the raw lexer states, `ti_context_build_c` on
// the classes of a global scanner-state quotient. Both bound the relevant
// powerset of a lexer with epsilon moves by two caps and give the work
// counters instead of a context when a cap is passed; a lexer without
// epsilon moves never aborts.
//
// Guarantees: everything but the caches is immutable and shared by
// reference count; rows are the output index's own arrays whenever the
// configurations are raw states; `pair_by_config` holds one entry per
// configuration and a trailing 0 for the dead one. Each cache is a cell
// with its own borrow flag: a borrow that conflicts with a live exclusive
// one stops the compile.
//
// Settings, read at each call: QUARVEL_TI_NFA_POWERSET_MAX_CONFIGURATIONS,
// QUARVEL_TI_NFA_POWERSET_MAX_EDGES (unsigned decimals; unset, unparsable
// or 0 give the defaults), QUARVEL_PROFILE_L2P_TIMING (presence: the
// context, abort and skip lines).
//
// Callers: the L2P driver (through its TI plan) and discovery.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/output_index.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_quotient.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/topology.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// A value with a single-thread borrow flag: any number of shared borrows or
// one exclusive borrow at a time.
template <class T>
class BorrowCell {
 public:
  class Shared {
   public:
    explicit Shared(const BorrowCell& cell) : cell_(&cell) { ++cell.readers_; }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { --cell_->readers_; }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    const BorrowCell* cell_;
  };
  class Exclusive {
   public:
    explicit Exclusive(BorrowCell& cell) : cell_(&cell) { cell.writer_ = true; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    ~Exclusive() { cell_->writer_ = false; }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    BorrowCell* cell_;
  };

  BorrowCell() = default;
  BorrowCell(BorrowCell&& other) noexcept : value_(std::move(other.value_)) {}
  BorrowCell& operator=(BorrowCell&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
  }

  Shared borrow() const {
    if (writer_) internal_stop("already mutably borrowed");
    return Shared(*this);
  }
  Exclusive borrow_mut() {
    if (writer_ || readers_ != 0) internal_stop("already borrowed");
    return Exclusive(*this);
  }

 private:
  T value_{};
  mutable std::uint32_t readers_ = 0;
  bool writer_ = false;
};

using TerminalMask = SharedArray<std::uint8_t>;

struct CachedSupportQuotient {
  TerminalMask mask;
  SharedSupportQuotient quotient;
};

// Output pairs formed under a terminal mask, one pair id per configuration
// and one (0) for the dead configuration.
struct RestrictedOutputs {
  TerminalMask mask;
  SharedArray<OutputPair> pairs;
  SharedArray<std::uint32_t> pair_by_config;
};

using TerminalPair = std::pair<std::uint32_t, std::uint32_t>;  // smaller id first

struct RootSignature {
  std::vector<std::uint32_t> final_support;
  std::vector<std::uint32_t> future_support;
  bool operator==(const RootSignature&) const = default;
};

struct TiOutputView {
  SharedU32Lists final_rows;
  SharedU32Lists future_rows;
  SharedU32Lists final_index;
  SharedU32Lists future_index;
  SharedPredecessors predecessors;
  SharedArray<bool> has_predecessor;
  SharedArray<bool> pair_terminal_mask;
  SharedArray<OutputPair> output_pairs;
  SharedArray<std::uint32_t> pair_by_config;  // discovery_states + 1 entries
};

struct TiContext {
  std::vector<RootSignature> root_signatures;
  std::shared_ptr<const TiTopology> topology;
  std::shared_ptr<const TiOutputView> output_view;
  std::uint64_t root_observed_states = 0;
  BorrowCell<std::optional<CachedSupportQuotient>> support_quotient_cache;
  BorrowCell<std::optional<RestrictedOutputs>> restricted_outputs_cache;
  BorrowCell<absl::flat_hash_set<TerminalPair>> candidate_cache;
  BorrowCell<std::optional<std::vector<std::uint8_t>>> cached_active_mask;
  BorrowCell<absl::flat_hash_map<TerminalPair, std::uint8_t>> pair_result_cache;
  // Whether the last raw small-cone phase built its table of outside classes.
  BorrowCell<bool> raw_table_wanted;
};

using TiContextResult = std::variant<TiContext, RelevantPowersetWork>;
using SelectedBytes = std::array<bool, 256>;
using TiClock = std::chrono::steady_clock;

// The cap defaults over a state count and a selected-byte count.
std::uint64_t default_max_powerset_configurations(std::uint64_t states);
std::uint64_t default_max_powerset_edges(std::uint64_t selected_bytes, std::uint64_t states);

// Whether two of `candidates` (ascending active terminals, the ignore
// terminal left out) may share a root signature, the candidate filter's
// first split, asked before any context exists: the candidates are split
// by the outputs of the configurations the topology meets along a few
// byte strings, chosen on the raw lexer states where a candidate is final
// or a possible future while others are not. The configurations are the
// topology's own (raw states, quotient classes or powerset members, as the
// context would build them), so a split is never wrong; the answer is no
// only once every candidate stands alone, mostly for a fraction of what
// the topology would cost. No means discovery's first round merges
// nothing and leaves the context's caches empty, whatever the context
// would hold; under QUARVEL_PROFILE_L2P_TIMING it prints the "_skipped"
// form of the context line.
bool ti_root_candidates_possible(const automata::lexer::DFA& lexer, const SelectedBytes& selected,
                                 const StatePartition* quotient, std::span<const std::uint32_t> candidates);

TiContextResult ti_context_build(const automata::lexer::DFA& lexer, const SelectedBytes& selected,
                                 TiOutputCache* cache);
TiContextResult ti_context_build_c(const automata::lexer::DFA& lexer, const SelectedBytes& selected,
                                   const StatePartition& quotient, TiOutputCache* cache);

TiContext build_ti_output_rows(const automata::lexer::DFA& lexer, TiTopology topology, TiOutputCache* cache,
                               std::string_view label, TiClock::time_point started,
                               TiClock::time_point topology_done);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
