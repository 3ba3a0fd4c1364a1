// The process-wide storage choices of stack-value vectors.
//
// `STACKVEC` ("arc_array" or "arc", exact and case-sensitive) makes the
// constructors build shared-array vectors; anything else, or unset, owned
// ones. `PUSH_MODE` ("eager" or "harder", exact) makes the virtual stack copy
// a shared run that cannot grow in place instead of freezing it into a
// Segment. Both are read once, on first use. Tests may switch them with
// `StackVecSettingsOverride`; vectors of both variants must then not meet.
#pragma once

#include <optional>
#include <string>

namespace quarvel::ds::stack_vecs {

bool stackvec_uses_shared_arrays();
bool push_mode_eager();

bool parse_stackvec_value(const std::optional<std::string>& value);
bool parse_push_mode_value(const std::optional<std::string>& value);

// Scoped test switch of both settings; restores the previous values.
class StackVecSettingsOverride {
 public:
  StackVecSettingsOverride(bool shared_arrays, bool eager_push);
  ~StackVecSettingsOverride();
  StackVecSettingsOverride(const StackVecSettingsOverride&) = delete;
  StackVecSettingsOverride& operator=(const StackVecSettingsOverride&) = delete;

 private:
  bool saved_shared_;
  bool saved_eager_;
};

}  // namespace quarvel::ds::stack_vecs
