// A persistent hash map with structural sharing (a compressed hash trie).
//
// Copying a map copies one root handle; an update copies only the trie nodes
// on the path to the changed key that another map version still holds (a node
// held by this version alone is changed in place). Nodes are reference
// counted with atomic counts, so finished versions may be read from several
// threads. Iteration order follows the hash bits and is not specified; the
// hash functor is stored in the map and copied with it, so all versions of
// one map agree on where a key lives.
//
// Users: the map form of the graph-structured stack's child containers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/rc.hpp"

namespace quarvel::platform {

template <typename K, typename V, typename Hash>
class PersistentHashMap {
  struct Node : RcCounted {
    std::uint32_t datamap = 0;  // slots holding an entry of this node
    std::uint32_t nodemap = 0;  // slots holding a child node
    bool collision = false;     // all keys share the full hash; entries unordered
    std::vector<std::pair<K, V>> entries;
    std::vector<Rc<Node>> children;
  };
  static constexpr unsigned kBits = 5;
  static constexpr unsigned kHashBits = 64;

 public:
  explicit PersistentHashMap(Hash hash = Hash{}) : hash_(std::move(hash)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The same version (or versions that never diverged): one root.
  bool same_root(const PersistentHashMap& other) const { return root_.same(other.root_); }
  const Hash& hasher() const { return hash_; }

  const V* find(const K& key) const {
    const Node* n = root_.get();
    std::uint64_t h = hash_(key);
    unsigned shift = 0;
    while (n) {
      if (n->collision) {
        for (const auto& e : n->entries)
          if (e.first == key) return &e.second;
        return nullptr;
      }
      std::uint32_t bit = slot_bit(h, shift);
      if (n->datamap & bit) {
        const auto& e = n->entries[index_of(n->datamap, bit)];
        return e.first == key ? &e.second : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = n->children[index_of(n->nodemap, bit)].get();
      shift += kBits;
    }
    return nullptr;
  }

  // Writable access: unshares the path from the root to the key.
  V* find_mut(const K& key) {
    if (!find(key)) return nullptr;
    Node* n = writable(root_);
    std::uint64_t h = hash_(key);
    unsigned shift = 0;
    for (;;) {
      if (n->collision) {
        for (auto& e : n->entries)
          if (e.first == key) return &e.second;
        return nullptr;
      }
      std::uint32_t bit = slot_bit(h, shift);
      if (n->datamap & bit) return &n->entries[index_of(n->datamap, bit)].second;
      n = writable(n->children[index_of(n->nodemap, bit)]);
      shift += kBits;
    }
  }

  // Inserts or replaces; gives the replaced value.
  std::optional<V> insert(K key, V value) {
    std::optional<V> old;
    std::uint64_t h = hash_(key);
    if (!root_) root_ = Rc<Node>::make();
    insert_into(writable(root_), std::move(key), std::move(value), h, 0, old);
    if (!old) ++size_;
    return old;
  }

  std::optional<V> erase(const K& key) {
    if (!find(key)) return std::nullopt;
    std::optional<V> old;
    erase_from(writable(root_), key, hash_(key), 0, old);
    --size_;
    if (size_ == 0) root_.reset();
    return old;
  }

  // Visits (key, value) pairs; a callback returning bool stops at false.
  // Gives false when stopped.
  template <typename F>
  bool for_each(F&& f) const {
    return root_ ? visit(root_.get(), f) : true;
  }

 private:
  static std::uint32_t slot_bit(std::uint64_t h, unsigned shift) {
    return std::uint32_t{1} << ((h >> shift) & 31u);
  }
  static std::size_t index_of(std::uint32_t map, std::uint32_t bit) {
    return static_cast<std::size_t>(std::popcount(map & (bit - 1)));
  }
  static Node* writable(Rc<Node>& slot) {
    if (!slot.unique()) slot = Rc<Node>::make(*slot);
    return slot.get();
  }

  template <typename F>
  static bool visit(const Node* n, F& f) {
    for (const auto& e : n->entries) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const K&, const V&>, bool>) {
        if (!f(e.first, e.second)) return false;
      } else {
        f(e.first, e.second);
      }
    }
    for (const auto& c : n->children)
      if (!visit(c.get(), f)) return false;
    return true;
  }

  Rc<Node> pair_node(K k1, V v1, std::uint64_t h1, K k2, V v2, std::uint64_t h2, unsigned shift) {
    auto n = Rc<Node>::make();
    if (shift >= kHashBits) {
      n->collision = true;
      n->entries.emplace_back(std::move(k1), std::move(v1));
      n->entries.emplace_back(std::move(k2), std::move(v2));
      return n;
    }
    std::uint32_t b1 = slot_bit(h1, shift), b2 = slot_bit(h2, shift);
    if (b1 == b2) {
      n->nodemap = b1;
      n->children.push_back(pair_node(std::move(k1), std::move(v1), h1, std::move(k2), std::move(v2), h2,
                                      shift + kBits));
      return n;
    }
    n->datamap = b1 | b2;
    if (b1 < b2) {
      n->entries.emplace_back(std::move(k1), std::move(v1));
      n->entries.emplace_back(std::move(k2), std::move(v2));
    } else {
      n->entries.emplace_back(std::move(k2), std::move(v2));
      n->entries.emplace_back(std::move(k1), std::move(v1));
    }
    return n;
  }

  void insert_into(Node* n, K key, V value, std::uint64_t h, unsigned shift, std::optional<V>& old) {
    if (n->collision) {
      for (auto& e : n->entries)
        if (e.first == key) {
          old = std::exchange(e.second, std::move(value));
          return;
        }
      n->entries.emplace_back(std::move(key), std::move(value));
      return;
    }
    std::uint32_t bit = slot_bit(h, shift);
    if (n->datamap & bit) {
      std::size_t i = index_of(n->datamap, bit);
      if (n->entries[i].first == key) {
        old = std::exchange(n->entries[i].second, std::move(value));
        return;
      }
      auto moved = std::move(n->entries[i]);
      n->entries.erase(n->entries.begin() + static_cast<std::ptrdiff_t>(i));
      n->datamap &= ~bit;
      std::uint64_t h2 = hash_(moved.first);
      auto child = pair_node(std::move(moved.first), std::move(moved.second), h2, std::move(key),
                             std::move(value), h, shift + kBits);
      n->nodemap |= bit;
      n->children.insert(n->children.begin() + static_cast<std::ptrdiff_t>(index_of(n->nodemap, bit)),
                         std::move(child));
      return;
    }
    if (n->nodemap & bit) {
      insert_into(writable(n->children[index_of(n->nodemap, bit)]), std::move(key), std::move(value), h,
                  shift + kBits, old);
      return;
    }
    n->datamap |= bit;
    n->entries.insert(n->entries.begin() + static_cast<std::ptrdiff_t>(index_of(n->datamap, bit)),
                      std::pair<K, V>(std::move(key), std::move(value)));
  }

  // After a removal below, a child left with one entry and no children moves
  // that entry up, so equal key sets keep a compact shape.
  void erase_from(Node* n, const K& key, std::uint64_t h, unsigned shift, std::optional<V>& old) {
    if (n->collision) {
      for (std::size_t i = 0; i < n->entries.size(); ++i)
        if (n->entries[i].first == key) {
          old = std::move(n->entries[i].second);
          n->entries.erase(n->entries.begin() + static_cast<std::ptrdiff_t>(i));
          return;
        }
      return;
    }
    std::uint32_t bit = slot_bit(h, shift);
    if (n->datamap & bit) {
      std::size_t i = index_of(n->datamap, bit);
      old = std::move(n->entries[i].second);
      n->entries.erase(n->entries.begin() + static_cast<std::ptrdiff_t>(i));
      n->datamap &= ~bit;
      return;
    }
    std::size_t ci = index_of(n->nodemap, bit);
    Node* child = writable(n->children[ci]);
    erase_from(child, key, h, shift + kBits, old);
    if (child->children.empty() && child->entries.size() <= 1) {
      auto lone = std::move(child->entries);
      n->children.erase(n->children.begin() + static_cast<std::ptrdiff_t>(ci));
      n->nodemap &= ~bit;
      if (!lone.empty()) {
        n->datamap |= bit;
        n->entries.insert(n->entries.begin() + static_cast<std::ptrdiff_t>(index_of(n->datamap, bit)),
                          std::move(lone.front()));
      }
    }
  }

  Rc<Node> root_;
  std::size_t size_ = 0;
  Hash hash_;
};

}  // namespace quarvel::platform
