// Run-time caches of a constraint record: what finalize derives beside the
// artifact fields and what mask generation remembers across states and
// steps. None is ever saved.
//
// The types held here are declared, not included, where only their users
// need them complete; the record holds them through shared pointers only.
//
// Every table member sits behind its own shared pointer so that a cache set
// can share the vocabulary trie with a vocabulary's prepared artifacts, and
// so that the set moves as a whole while finalize runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"

#include "platform/hash.hpp"
#include "runtime/dynamic_mask/mask_cache.hpp"
#include "runtime/dynamic_mask_vocab.hpp"

namespace quarvel::compiler::stages {
struct SplitCommitTemplate;
}

namespace quarvel::runtime {

namespace mask_generation {
class FutureClasses;
class LexerChains;
}
struct DynamicTokenProgramPartition;
class ChainRegionIndexes;
// A fresh, empty store of at most `limit` sets (defined beside the store).
std::shared_ptr<ChainRegionIndexes> new_chain_region_indexes(std::size_t limit);
// A vocabulary's store keeps the sets met first; a record's own, the rest
// of its schema's. An index is about a megabyte per hundred thousand tokens.
inline constexpr std::size_t VOCAB_CHAIN_REGION_SETS = 8;
inline constexpr std::size_t RECORD_CHAIN_REGION_SETS = 16;
struct PartitionTokenIndex;
struct TokenProgramVocab;
struct ContinuationPartition;
struct TokenBytesIndex;

using CommitTemplateList = std::vector<std::shared_ptr<const compiler::stages::SplitCommitTemplate>>;

template <typename V>
struct LockedU32Map {
  std::mutex mutex;
  platform::FlatHashMap<std::uint32_t, std::shared_ptr<const V>, platform::MultiplicativeHash> map;
};

template <typename V>
struct SetOnceCell {
  std::once_flag once;
  std::shared_ptr<const V> value;
  // `value` once it is set through `set_once`: a read on the per-token path
  // then skips std::call_once, which stores thread-locals and calls into the
  // library even when the value is long made.
  std::atomic<const V*> ready{nullptr};
};

// The cell's value, made by `make` (a shared_ptr<const V>) on first use.
template <typename V, typename Make>
const V* set_once(SetOnceCell<V>& cell, Make&& make) {
  if (const V* value = cell.ready.load(std::memory_order_acquire)) return value;
  std::call_once(cell.once, [&] {
    cell.value = make();
    cell.ready.store(cell.value.get(), std::memory_order_release);
  });
  return cell.value.get();
}

struct RuntimeCaches {
  // The trie's alias lists: the record's own, or shared with a vocabulary's
  // prepared artifacts.
  std::shared_ptr<const TokenAliases> alias_source = std::make_shared<const TokenAliases>();
  std::shared_ptr<const DynamicMaskVocab> dynamic_mask_vocab =
      std::make_shared<const DynamicMaskVocab>(empty_dynamic_mask_vocab());
  std::shared_ptr<SetOnceCell<DynamicTokenProgramPartition>> initial_token_program_partition =
      std::make_shared<SetOnceCell<DynamicTokenProgramPartition>>();
  // Built with the trie wherever a dynamic record gets one; null otherwise.
  std::shared_ptr<const DfsTokenIds> dfs_token_ids;
  // Filled by finalize when continuation partitions are switched on.
  std::shared_ptr<LockedU32Map<ContinuationPartition>> continuation_partitions =
      std::make_shared<LockedU32Map<ContinuationPartition>>();
  // Built by finalize whenever the token-program slot holds a partition.
  std::shared_ptr<const PartitionTokenIndex> token_program_index;
  // Names the record to the whole-mask and program-result caches that each
  // thread keeps, and to what a thread keeps of a record between masks.
  MaskCacheOwnerHandle mask_cache_owner = std::make_shared<const MaskCacheOwner>();
  // The mask of the record's states at their start, for every thread.
  std::shared_ptr<SharedInitialMask> initial_mask = std::make_shared<SharedInitialMask>();
  // Per lexer state, the number of its class of equal possible-future sets
  // (each numbered when a mask first asks): a lexeme left open in any state
  // of a class has the same viability, so masks ask the parser once per
  // class.
  std::shared_ptr<SetOnceCell<mask_generation::FutureClasses>> future_classes =
      std::make_shared<SetOnceCell<mask_generation::FutureClasses>>();
  // Per lexer state, the bytes that step it along a chain of states of its
  // future class and how many steps the chain holds (each state read when a
  // mask first asks).
  std::shared_ptr<SetOnceCell<mask_generation::LexerChains>> lexer_chains =
      std::make_shared<SetOnceCell<mask_generation::LexerChains>>();
  // The vocabulary's side of the token-program build, shared by every record
  // compiled against one `Vocab`; null where the trie is the record's own.
  std::shared_ptr<SetOnceCell<TokenProgramVocab>> token_program_vocab;
  // The commit's by-id table of token bytes: the vocabulary's where the
  // record shares its prepared artifacts, else the record's own, built on
  // the first commit.
  std::shared_ptr<SetOnceCell<TokenBytesIndex>> token_bytes_index =
      std::make_shared<SetOnceCell<TokenBytesIndex>>();
  // The trie's chain region indexes, built on first use: the vocabulary's
  // where the record shares its trie (else the record's own), and the
  // record's own for the sets that do not fit there.
  std::shared_ptr<ChainRegionIndexes> chain_region_indexes = new_chain_region_indexes(VOCAB_CHAIN_REGION_SETS);
  std::shared_ptr<ChainRegionIndexes> own_chain_region_indexes = new_chain_region_indexes(RECORD_CHAIN_REGION_SETS);
  bool dynamic_mask_vocab_ready = false;
};

inline RuntimeCaches new_runtime_caches() { return RuntimeCaches{}; }

// The trie's alias lists; null when the caches hold none.
inline const TokenAliases* token_aliases_of(const RuntimeCaches& caches) { return caches.alias_source.get(); }

}  // namespace quarvel::runtime
