// The instrument hooks of the advance cascade and of its deterministic
// stage. The stages are templates over a sink, instantiated for two sinks
// only: `NoAdvanceTrace`, whose hooks are empty inline functions, so the
// plain advance compiles to the code it would have without them; and
// `AdvanceTraceSink`, which fills an `AdvanceTrace`. A hook never changes
// what a stage computes, so both instantiations give the same stacks.
//
// Users: advance.cpp and deterministic_advance.cpp (the templates and their
// instantiations), traced_advance.cpp (the recording sink).
#pragma once

#include <chrono>
#include <cstdint>

#include "compiler/glr/parser/multi_top_strategies.hpp"
#include "compiler/glr/parser/traced_advance.hpp"
#include "ds/gss/virtual_stack.hpp"

namespace quarvel::compiler::glr::internal {

using ds::gss::VirtualStack;

struct NoAdvanceTrace {
  static constexpr bool traced = false;
  // The cascade.
  void single_top_begin() {}
  void single_top_action(const GLRTable&, std::uint32_t, const Action&, const LeveledGss&) {}
  void fast_path_chosen(bool) {}
  void stack_shift_applied() {}
  void single_top_reduced() {}
  void single_top_declined() {}
  void shift_all_tops_begin() {}
  void shift_all_tops_answered() {}
  // The deterministic stage.
  void det_begin() {}
  void det_entered(const VirtualStack&) {}
  void det_turn(const GLRTable&, std::uint32_t, const Action*, const VirtualStack&) {}
  void det_reduce_above_floor() {}
  void floor_cross_begin() {}
  void floor_cross_end(std::size_t) {}
  void det_exit(DetExitReason, std::uint32_t) {}
  // The general loop.
  void nondet_begin() {}
  void nondet_end() {}
  void wave_begin(const LeveledGss&) {}
  void strategy_answered(const GLRTable&, const LeveledGss&, std::uint32_t, MultiTopStrategy) {}
  void top_visited(const GLRTable&, const LeveledGss&, std::uint32_t, const Action*) {}
  void nondet_reduce_op() {}
  void merged() {}
  void split_det_begin() {}
  void split_det_end() {}
};

class AdvanceTraceSink {
 public:
  static constexpr bool traced = true;
  using Clock = std::chrono::steady_clock;

  explicit AdvanceTraceSink(AdvanceTrace& trace) : trace_(trace) {}

  void single_top_begin() { stage_start_ = Clock::now(); }
  void single_top_action(const GLRTable& table, std::uint32_t top, const Action& action, const LeveledGss& gss);
  void fast_path_chosen(bool pure_shift);
  void stack_shift_applied() { trace_.stack_shift_apply_ns += since(apply_start_); }
  void single_top_reduced();
  void single_top_declined() { trace_.fast_path_ns = since(stage_start_); }
  void shift_all_tops_begin() { apply_start_ = Clock::now(); }
  void shift_all_tops_answered();

  void det_begin() { det_start_ = Clock::now(); }
  void det_entered(const VirtualStack& vs);
  void det_turn(const GLRTable& table, std::uint32_t top, const Action* action, const VirtualStack& vs);
  void det_reduce_above_floor() {
    ++trace_.n_reduces_above_floor;
    ++trace_.n_det_goto_lookups;
  }
  void floor_cross_begin() { cross_start_ = Clock::now(); }
  void floor_cross_end(std::size_t exposed_tops);
  void det_exit(DetExitReason reason, std::uint32_t state);

  void nondet_begin();
  void nondet_end() { trace_.nondet_ns = since(nondet_start_); }
  void wave_begin(const LeveledGss& wave);
  void strategy_answered(const GLRTable& table, const LeveledGss& wave, std::uint32_t terminal, MultiTopStrategy which);
  void top_visited(const GLRTable& table, const LeveledGss& wave, std::uint32_t top, const Action* action);
  void nondet_reduce_op() { ++trace_.n_nondet_reduce_ops; }
  void merged() { ++trace_.n_nondet_merges; }
  void split_det_begin() { split_det_start_ = Clock::now(); }
  void split_det_end() { trace_.nondet_det_ns += since(split_det_start_); }

  static std::uint64_t since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }

 private:
  AdvanceTraceSteps* steps() { return trace_.trace ? &*trace_.trace : nullptr; }

  AdvanceTrace& trace_;
  Clock::time_point stage_start_, apply_start_, det_start_, cross_start_, nondet_start_, split_det_start_;
};

// The cascade of `advance_gss`; consumes its GSS reference.
template <typename Sink>
LeveledGss advance_gss_with(const GLRTable& table, LeveledGss gss, std::uint32_t terminal, Sink& sink);

// The run of `deterministic_advance_gss` (stage 3 of the cascade).
template <typename Sink>
bool deterministic_advance_gss_with(const GLRTable& table, LeveledGss& gss, std::uint32_t terminal, Sink& sink);

}  // namespace quarvel::compiler::glr::internal
