// Building a dynamic constraint record and starting its states.
//
// A dynamic record carries what a mask by vocabulary-trie walk needs: the
// GLR table, the tokenizer, the terminal names, the ignore terminal, the
// special-token terminals and the token bytes; every token-level artifact
// of the static kind is present and empty (the parser DWA is one state).
// `build_dynamic_constraint` is the one place such a record is assembled;
// it ends with `finalize_dynamic_runtime`, after which the record is
// immutable except for its lock-guarded caches.
//
// The vocabulary side (the shared token-bytes map, the byte trie and the
// alias lists) is built once per `Vocab`, from the ordered vocabulary of the
// vocabulary's one artifact record (the possible-match road's sort, so a
// vocabulary is sorted once for both roads), and kept in that record; every
// compile against that vocabulary hands the same trie to its record through
// the caches, so finalize never rebuilds it. The caches around it are the
// collect context of a compile (`caches_around_vocab`): the dynamic road
// and the possible-match build share this one `RuntimeCaches` form.
// A record loaded from a saved artifact shares the trie of the `Vocab` it is
// loaded with when the artifact's token bytes are that vocabulary's, and
// gets fresh caches and its own trie otherwise.
//
// Callers: the Python constructors (through the dynamic compile), the
// artifact loader, tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/pipeline/dynamic_compile.hpp"
#include "ds/vocab.hpp"
#include "runtime/constraint.hpp"

namespace quarvel::runtime {

struct DynamicConstraintPayload {
  compiler::glr::GLRTable table;
  std::vector<std::string> terminal_display_names;
  std::optional<automata::lexer::Tokenizer> tokenizer;
  std::optional<std::uint32_t> ignore_terminal;
  std::shared_ptr<const TokenBytes> token_bytes = std::make_shared<const TokenBytes>();
  std::vector<SpecialTokenTerminal> special_token_terminals;
};

// The token bytes of a vocabulary as a saved constraint holds them, and the
// CRC-64 of those bytes alone: the bytes of an artifact found equal to them
// have that CRC, and a load's checksum takes it instead of a pass over them.
struct SavedTokenBytesForm {
  std::vector<std::uint8_t> bytes;
  std::uint64_t crc = 0;
};

// The vocabulary side of dynamic records, the dynamic part of the
// vocabulary's artifact record.
struct DynamicVocabArtifacts {
  std::shared_ptr<const TokenBytes> token_bytes;
  std::shared_ptr<const DynamicMaskVocab> trie;
  std::shared_ptr<const TokenAliases> aliases;
  std::shared_ptr<const DfsTokenIds> dfs_token_ids;
  // Prepared on the first compile that builds token programs.
  std::shared_ptr<SetOnceCell<TokenProgramVocab>> token_program_vocab = std::make_shared<SetOnceCell<TokenProgramVocab>>();
  // The by-id table of `token_bytes`, already built.
  std::shared_ptr<SetOnceCell<TokenBytesIndex>> token_bytes_index;
  // The trie's chain region indexes, shared by every record on this vocabulary.
  std::shared_ptr<ChainRegionIndexes> chain_region_indexes = new_chain_region_indexes(VOCAB_CHAIN_REGION_SETS);
  // The saved form of `token_bytes`, made on the first load given this
  // vocabulary: the token bytes of a saved constraint are compared with it
  // as one run of memory.
  std::shared_ptr<SetOnceCell<SavedTokenBytesForm>> token_bytes_saved_form =
      std::make_shared<SetOnceCell<SavedTokenBytesForm>>();
};

std::shared_ptr<const DynamicVocabArtifacts> dynamic_vocab_artifacts(const ds::Vocab& vocab);
const SavedTokenBytesForm& saved_token_bytes_form(const DynamicVocabArtifacts& artifacts);
// Fresh caches that already hold the vocabulary's trie.
RuntimeCaches caches_around_vocab(const DynamicVocabArtifacts& artifacts);

std::shared_ptr<const Constraint> build_dynamic_constraint(
    DynamicConstraintPayload payload, RuntimeCaches caches,
    std::shared_ptr<const DynamicTokenProgramPartition> initial_partition = nullptr);
// The record of a saved artifact. A saved partition stands for the lexing of
// every token's bytes, and one that disagrees with the tokenizer or the bytes
// would set mask bits that commits refuse: a record with a tokenizer builds
// its own partition as a compile does, and `partition_agrees` is false when
// the saved one differs (the caller refuses the artifact); without a
// tokenizer the saved one is kept as it is.
struct LoadedDynamicRecord {
  std::shared_ptr<const Constraint> record;
  bool partition_agrees = true;
};
LoadedDynamicRecord build_loaded_dynamic_constraint(DynamicConstraintPayload payload, RuntimeCaches caches,
                                                    std::shared_ptr<const DynamicTokenProgramPartition> saved);
// Whether a partition built for a loaded record is the saved one.
using SavedPartitionCheck = std::function<bool(const DynamicTokenProgramPartition&)>;
// The same for a record that has a tokenizer and a saved partition, which
// `agrees` compares with the record's own build (a loader that holds the
// saved bytes compares them without decoding).
LoadedDynamicRecord build_loaded_dynamic_constraint(DynamicConstraintPayload payload, RuntimeCaches caches,
                                                    const SavedPartitionCheck& agrees);
// Caches around the vocabulary's prepared side when `token_bytes` are the
// vocabulary's own (then pointed at the vocabulary's map), fresh ones
// otherwise or without a vocabulary.
RuntimeCaches caches_for_loaded_bytes(std::shared_ptr<const TokenBytes>& token_bytes, const ds::Vocab* vocab);

// The record of a dynamic compile.
std::shared_ptr<const Constraint> dynamic_constraint_from_compile(compiler::pipeline::DynamicCompileArtifacts artifacts);

// With `expected`, the record builds its partition whatever the prebuild
// switch says; false when `expected` refuses it (or no partition could be
// built: the record is then not to be used).
bool finalize_dynamic_runtime(Constraint& record, const SavedPartitionCheck* expected = nullptr);

// The prebuild switches: trimmed, ASCII lower-cased; "", "0", "no", "off"
// and "false" mean off; unset is `unset_value`.
bool prebuild_switch_on(const std::optional<std::string>& value, bool unset_value);

}  // namespace quarvel::runtime
