// Writes the seed artifacts of the artifact-load fuzz target:
//   build/artifact_fuzz_seeds [directory]   (built with the C++ unit tests)
// The directory defaults to tests/fuzz/seeds/artifact_load_fuzz of the source
// tree. Every seed must load; the tool fails (exit 1) and writes nothing when
// one does not.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "automata/lexer/dfa_wire.hpp"
#include "compiler/glr/table/table_codec.hpp"
#include "runtime/artifact/artifact_header.hpp"
#include "runtime/artifact/constraint_artifact.hpp"
#include "runtime/artifact/dynamic_artifact.hpp"
#include "runtime/codec/record_wire.hpp"
#include "artifact_test_support.hpp"

namespace quarvel::runtime::artifact::testing {
namespace {

std::string legacy_v7(const Constraint& r, const DynamicTokenProgramPartition& partition) {
  return artifact_with_header({'Q', 'V', 'L', 'D', 'Y', 'N', '\0', '\0'}, 7, encode_payload([&](platform::PayloadWriter& w) {
    compiler::glr::write_glr_table(w, r.table);
    codec::write_string_vec(w, r.terminal_display_names);
    automata::lexer::write_tokenizer(w, *r.tokenizer);
    codec::write_optional_u32(w, r.ignore_terminal);
    codec::write_optional_u32(w, std::nullopt);
    codec::write_token_bytes_map(w, *r.token_bytes);
    codec::write_special_token_terminals(w, r.special_token_terminals);
    codec::write_optional_token_program_partition(w, &partition);
  }));
}

int write_seeds(const std::filesystem::path& dir) {
  std::shared_ptr<const Constraint> list = list_dynamic_record();
  // The record's own partition: the fuzz target checks masks against
  // commits, which a hand-made partition would not pass.
  const std::shared_ptr<const DynamicTokenProgramPartition>& partition = list->caches.initial_token_program_partition->value;
  if (!partition) {
    std::cerr << "the list record has no token-program partition\n";
    return 1;
  }
  // The seeds take the unchecked layouts (the saved payload without its
  // checksum): mutants of a checked artifact stop at the checksum, mutants
  // of these reach the field decoders and the consistency checks. One
  // checked seed keeps the checksum path itself covered.
  const std::vector<std::pair<std::string, std::string>> seeds{
      {"dynamic_list.bin", unchecked(encode_dynamic_constraint_artifact(*list), UNCHECKED_DYNAMIC_ARTIFACT_VERSION)},
      {"dynamic_list_checked.bin", encode_dynamic_constraint_artifact(*list)},
      {"dynamic_list_v7_partition.bin", legacy_v7(*list, *partition)},
      {"dynamic_json_like.bin",
       unchecked(encode_dynamic_constraint_artifact(*dynamic_record(
           R"(start v; nt v ::= "{" "}" | "[" vs "]" | "n" | "\"" "a"* "\""; nt vs ::= v | vs "," v;)",
           ds::Vocab::from_pairs({{0, "{"}, {1, "}"}, {2, "["}, {3, "]"}, {4, "n"}, {5, "\""}, {6, "a"}, {7, ","},
                                  {8, "\"a"}, {9, "aa"}, {10, "[n"}}),
           {11})), UNCHECKED_DYNAMIC_ARTIFACT_VERSION)},
      {"static_record.bin", unchecked(encode_constraint_artifact(*static_record()), UNCHECKED_CONSTRAINT_ARTIFACT_VERSION)},
  };
  for (const auto& [name, bytes] : seeds) {
    try {
      if (bytes.substr(0, 6) == "QVLDYN") {
        decode_dynamic_constraint_artifact(bytes);
      } else {
        decode_constraint_artifact(bytes);
      }
    } catch (const std::exception& e) {
      std::cerr << name << " does not load: " << e.what() << "\n";
      return 1;
    }
  }
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary);
    out << bytes;
    if (!out) {
      std::cerr << "cannot write " << (dir / name).string() << "\n";
      return 1;
    }
    std::cout << (dir / name).string() << "\n";
  }
  return 0;
}

}  // namespace
}  // namespace quarvel::runtime::artifact::testing

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::path(QUARVEL_SOURCE_DIR) / "tests" / "fuzz" / "seeds" / "artifact_load_fuzz";
  try {
    return quarvel::runtime::artifact::testing::write_seeds(dir);
  } catch (const std::exception& e) {
    std::cerr << "artifact_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
}
