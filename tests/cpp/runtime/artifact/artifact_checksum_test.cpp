// A saved constraint of either kind with any one bit flipped, anywhere in
// header, payload or checksum, is refused by its load; none gives a record.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/artifact/constraint_artifact.hpp"
#include "runtime/artifact/dynamic_artifact.hpp"
#include "artifact_test_support.hpp"

namespace quarvel::runtime::artifact::testing {
namespace {

void expect_every_flip_refused(const std::string& saved, const std::function<void(const std::string&)>& load) {
  ASSERT_EQ(serialization_message([&] { load(saved); }), "");
  std::size_t accepted = 0;
  for (std::size_t bit = 0; bit < saved.size() * 8; ++bit) {
    std::string damaged = saved;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    const std::string message = serialization_message([&] { load(damaged); });
    if (message.empty()) {
      ++accepted;
      ADD_FAILURE() << "bit " << bit << " of " << saved.size() * 8 << " flipped and loaded";
    }
    if (accepted > 5) return;
  }
}

TEST(ArtifactChecksum, EveryFlippedBitOfAStaticArtifactIsRefused) {
  expect_every_flip_refused(encode_constraint_artifact(*static_record()),
                            [](const std::string& bytes) { decode_constraint_artifact(bytes); });
}

TEST(ArtifactChecksum, EveryFlippedBitOfADynamicArtifactIsRefused) {
  expect_every_flip_refused(encode_dynamic_constraint_artifact(*list_dynamic_record()),
                            [](const std::string& bytes) { decode_dynamic_constraint_artifact(bytes); });
}

}  // namespace
}  // namespace quarvel::runtime::artifact::testing
