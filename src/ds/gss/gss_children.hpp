// Child containers of the graph-structured stack, shared by lower nodes and
// Branch roots (the rest type R is `GssNode` or a root handle).
//
// `LevelList<R>`: the (level, rest) pairs under one top value, at most one
// rest per level; the level of a pair is the depth of its rest. Up to two
// pairs are kept inline in insertion order; a third distinct level moves them
// into a persistent ordered map (ascending by level).
//
// `GssChildren<R>`: one `GssChildEntry` per distinct top value. Up to four
// entries are kept inline in insertion order; a fifth moves them into a
// persistent hash map keyed by a keyed hash with fresh per-map keys, whose
// iteration order is therefore not fixed. Copies share the persistent forms
// and copy the inline forms; updates copy only the touched paths.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "platform/keyed_hash.hpp"
#include "platform/persistent_hash_map.hpp"
#include "platform/persistent_ordered_map.hpp"

namespace quarvel::ds::gss {

namespace detail {
template <typename F, typename... Args>
bool call_continue(F& f, Args&&... args) {
  if constexpr (std::is_same_v<std::invoke_result_t<F&, Args...>, bool>) {
    return f(std::forward<Args>(args)...);
  } else {
    f(std::forward<Args>(args)...);
    return true;
  }
}
}  // namespace detail

template <typename R>
class LevelList {
 public:
  using Pair = std::pair<std::uint32_t, R>;
  static constexpr std::size_t kInline = 2;

  LevelList() = default;
  static LevelList of(std::uint32_t level, R rest) {
    LevelList list;
    list.vec_.emplace_back(level, std::move(rest));
    return list;
  }

  std::size_t size() const { return is_map_ ? map_.size() : vec_.size(); }
  bool empty() const { return size() == 0; }
  bool is_map() const { return is_map_; }
  bool same_map(const LevelList& other) const { return is_map_ && other.is_map_ && map_.same_root(other.map_); }

  const R* find(std::uint32_t level) const {
    if (is_map_) return map_.find(level);
    for (const auto& p : vec_)
      if (p.first == level) return &p.second;
    return nullptr;
  }

  // Inserts or replaces the rest of a level; gives the replaced rest.
  std::optional<R> insert(std::uint32_t level, R rest) {
    if (is_map_) return map_.insert(level, std::move(rest));
    for (auto& p : vec_)
      if (p.first == level) return std::exchange(p.second, std::move(rest));
    if (vec_.size() < kInline) {
      vec_.emplace_back(level, std::move(rest));
      return std::nullopt;
    }
    for (auto& p : vec_) map_.insert(p.first, std::move(p.second));
    vec_.clear();
    is_map_ = true;
    map_.insert(level, std::move(rest));
    return std::nullopt;
  }

  // (level, rest) in stored order (inline) or ascending level (map form).
  template <typename F>
  bool for_each(F&& f) const {
    if (is_map_) return map_.for_each([&](const std::uint32_t& l, const R& r) { return detail::call_continue(f, l, r); });
    for (const auto& p : vec_)
      if (!detail::call_continue(f, p.first, p.second)) return false;
    return true;
  }

  // The first pair in iteration order (requires a non-empty list).
  std::pair<std::uint32_t, const R*> first() const {
    if (is_map_) {
      typename platform::PersistentOrderedMap<std::uint32_t, R>::Iterator it(map_);
      return {it.key(), &it.value()};
    }
    return {vec_.front().first, &vec_.front().second};
  }

  const absl::InlinedVector<Pair, kInline>& inline_pairs() const { return vec_; }
  const platform::PersistentOrderedMap<std::uint32_t, R>& map_pairs() const { return map_; }

 private:
  absl::InlinedVector<Pair, kInline> vec_;
  platform::PersistentOrderedMap<std::uint32_t, R> map_;
  bool is_map_ = false;
};

template <typename R>
struct GssChildEntry {
  std::uint32_t top = 0;
  LevelList<R> levels;
};

template <typename R>
class GssChildren {
 public:
  using Entry = GssChildEntry<R>;
  using Map = platform::PersistentHashMap<std::uint32_t, LevelList<R>, platform::KeyedU32Hash>;
  static constexpr std::size_t kInline = 4;

  std::size_t size() const { return map_ ? map_->size() : inline_.size(); }
  bool empty() const { return size() == 0; }
  bool is_map() const { return map_.has_value(); }
  bool same_map(const GssChildren& other) const {
    return map_ && other.map_ && map_->same_root(*other.map_);
  }

  const LevelList<R>* find(std::uint32_t top) const {
    if (map_) return map_->find(top);
    for (const auto& e : inline_)
      if (e.top == top) return &e.levels;
    return nullptr;
  }
  // Writable entry; unshares the map path to it.
  LevelList<R>* find_mut(std::uint32_t top) {
    if (map_) return map_->find_mut(top);
    for (auto& e : inline_)
      if (e.top == top) return &e.levels;
    return nullptr;
  }

  // node_children_insert: gives the replaced list.
  std::optional<LevelList<R>> insert(std::uint32_t top, LevelList<R> levels) {
    if (map_) return map_->insert(top, std::move(levels));
    for (auto& e : inline_)
      if (e.top == top) return std::exchange(e.levels, std::move(levels));
    if (inline_.size() < kInline) {
      inline_.push_back(Entry{top, std::move(levels)});
      return std::nullopt;
    }
    Map map(platform::KeyedU32Hash{platform::KeyedHashKeys::fresh()});
    for (auto& e : inline_) map.insert(e.top, std::move(e.levels));
    inline_.clear();
    map.insert(top, std::move(levels));
    map_.emplace(std::move(map));
    return std::nullopt;
  }

  // Removes an entry; in the inline form the last entry takes its place.
  std::optional<LevelList<R>> erase(std::uint32_t top) {
    if (map_) return map_->erase(top);
    for (std::size_t i = 0; i < inline_.size(); ++i) {
      if (inline_[i].top != top) continue;
      LevelList<R> out = std::move(inline_[i].levels);
      if (i + 1 != inline_.size()) inline_[i] = std::move(inline_.back());
      inline_.pop_back();
      return out;
    }
    return std::nullopt;
  }

  // (top, levels) in storage order.
  template <typename F>
  bool for_each(F&& f) const {
    if (map_) {
      return map_->for_each([&](const std::uint32_t& t, const LevelList<R>& l) { return detail::call_continue(f, t, l); });
    }
    for (const auto& e : inline_)
      if (!detail::call_continue(f, e.top, e.levels)) return false;
    return true;
  }
  // Every (top, level, rest) triple in storage order.
  template <typename F>
  bool for_each_pair(F&& f) const {
    return for_each([&](std::uint32_t t, const LevelList<R>& l) {
      return l.for_each([&](std::uint32_t level, const R& r) { return detail::call_continue(f, t, level, r); });
    });
  }

  // The first entry in storage order (requires a non-empty container).
  std::pair<std::uint32_t, const LevelList<R>*> first() const {
    std::pair<std::uint32_t, const LevelList<R>*> out{0, nullptr};
    for_each([&](std::uint32_t t, const LevelList<R>& l) {
      out = {t, &l};
      return false;
    });
    return out;
  }

  const absl::InlinedVector<Entry, kInline>& inline_entries() const { return inline_; }
  const Map& map_entries() const { return *map_; }

 private:
  absl::InlinedVector<Entry, kInline> inline_;
  std::optional<Map> map_;
};

}  // namespace quarvel::ds::gss
