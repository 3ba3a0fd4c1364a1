// A persistent ordered map with structural sharing (a path-copying AVL tree).
//
// Copying a map copies one root handle; an insert copies only the nodes on
// the path to the key (plus the few touched by rebalancing), so older
// versions stay valid and share everything else. Keys iterate in ascending
// order. Nodes are reference counted with atomic counts.
//
// Users: the ordered-map form of the graph-structured stack's level lists and
// the side maps of the parser stacks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "platform/rc.hpp"

namespace quarvel::platform {

template <typename K, typename V>
class PersistentOrderedMap {
  struct Node : RcCounted {
    K key;
    V value;
    Rc<Node> left;
    Rc<Node> right;
    int height = 1;
    Node(K k, V v, Rc<Node> l, Rc<Node> r) : key(std::move(k)), value(std::move(v)), left(std::move(l)), right(std::move(r)) {
      height = 1 + std::max(height_of(left), height_of(right));
    }
  };
  using NodeRc = Rc<Node>;

 public:
  PersistentOrderedMap() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool same_root(const PersistentOrderedMap& other) const { return root_.same(other.root_); }

  const V* find(const K& key) const {
    const Node* n = root_.get();
    while (n) {
      if (key < n->key) n = n->left.get();
      else if (n->key < key) n = n->right.get();
      else return &n->value;
    }
    return nullptr;
  }

  // Inserts or replaces; gives the replaced value.
  std::optional<V> insert(K key, V value) {
    std::optional<V> old;
    root_ = insert_at(root_, std::move(key), std::move(value), old);
    if (!old) ++size_;
    return old;
  }

  // Ascending visit; a callback returning bool stops at false (result false).
  template <typename F>
  bool for_each(F&& f) const {
    for (Iterator it(*this); !it.done(); it.advance()) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const K&, const V&>, bool>) {
        if (!f(it.key(), it.value())) return false;
      } else {
        f(it.key(), it.value());
      }
    }
    return true;
  }

  // In-order cursor; valid while the map version it reads lives.
  class Iterator {
   public:
    explicit Iterator(const PersistentOrderedMap& map) { descend(map.root_.get()); }
    bool done() const { return path_.empty(); }
    const K& key() const { return path_.back()->key; }
    const V& value() const { return path_.back()->value; }
    void advance() {
      const Node* n = path_.back();
      path_.pop_back();
      descend(n->right.get());
    }

   private:
    void descend(const Node* n) {
      for (; n; n = n->left.get()) path_.push_back(n);
    }
    absl::InlinedVector<const Node*, 24> path_;
  };

 private:
  static int height_of(const NodeRc& n) { return n ? n->height : 0; }

  static NodeRc make(const Node& like, NodeRc left, NodeRc right) {
    return NodeRc::make(like.key, like.value, std::move(left), std::move(right));
  }

  static NodeRc balance(K key, V value, NodeRc left, NodeRc right) {
    int hl = height_of(left), hr = height_of(right);
    if (hl > hr + 1) {
      const Node& l = *left;
      if (height_of(l.left) >= height_of(l.right)) {
        return make(l, l.left, NodeRc::make(std::move(key), std::move(value), l.right, std::move(right)));
      }
      const Node& lr = *l.right;
      return make(lr, make(l, l.left, lr.left), NodeRc::make(std::move(key), std::move(value), lr.right, std::move(right)));
    }
    if (hr > hl + 1) {
      const Node& r = *right;
      if (height_of(r.right) >= height_of(r.left)) {
        return make(r, NodeRc::make(std::move(key), std::move(value), std::move(left), r.left), r.right);
      }
      const Node& rl = *r.left;
      return make(rl, NodeRc::make(std::move(key), std::move(value), std::move(left), rl.left), make(r, rl.right, r.right));
    }
    return NodeRc::make(std::move(key), std::move(value), std::move(left), std::move(right));
  }

  static NodeRc insert_at(const NodeRc& n, K key, V value, std::optional<V>& old) {
    if (!n) return NodeRc::make(std::move(key), std::move(value), NodeRc(), NodeRc());
    if (key < n->key) {
      return balance(n->key, n->value, insert_at(n->left, std::move(key), std::move(value), old), n->right);
    }
    if (n->key < key) {
      return balance(n->key, n->value, n->left, insert_at(n->right, std::move(key), std::move(value), old));
    }
    old = n->value;
    return NodeRc::make(n->key, std::move(value), n->left, n->right);
  }

  NodeRc root_;
  std::size_t size_ = 0;
};

}  // namespace quarvel::platform
