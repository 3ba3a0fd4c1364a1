// Fuzz target of the two artifact loaders: any byte string is either
// refused with a ConstraintError or loads into a record whose saved bytes
// load again and save to the same bytes. An internal stop, any other
// exception or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "runtime/artifact/constraint_artifact.hpp"
#include "runtime/artifact/dynamic_artifact.hpp"

namespace {

using namespace quarvel::runtime::artifact;

template <typename Decode, typename Encode>
void load_and_resave(std::string_view bytes, Decode decode, Encode encode) {
  std::string saved;
  try {
    saved = encode(*decode(bytes));
  } catch (const quarvel::ConstraintError&) {
    return;
  }
  // What a load accepted, saving keeps loadable and stable.
  if (encode(*decode(saved)) != saved) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  load_and_resave(
      bytes, [](std::string_view b) { return decode_dynamic_constraint_artifact(b); },
      [](const quarvel::runtime::Constraint& r) { return encode_dynamic_constraint_artifact(r); });
  load_and_resave(
      bytes, [](std::string_view b) { return decode_constraint_artifact(b); },
      [](const quarvel::runtime::Constraint& r) { return encode_constraint_artifact(r); });
  return 0;
}
