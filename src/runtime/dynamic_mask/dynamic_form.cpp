/*
 * Converts stack graphs between the annotated and the annotation-free form through one routine,
 * convert_roots, which takes the two steps that differ as callables. It rewrites the roots
 * bottom-up and hands each Interface's lower node on as it is. The context carries the memos, the
 * interned side maps and the shared empty map, and both directions modify it, so one context
 * serves one conversion at a time.
 */
#include "runtime/dynamic_mask/dynamic_form.hpp"

#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::runtime {
namespace {

using ds::gss::LeveledGss;
using ds::gss::LeveledGssOf;
using ds::gss::TerminalsDisallowed;

// One root of the graph in the other annotation: an Interface by
// `interface(lower, annotation)`, a Branch rebuilt level by level from its
// converted rests with `end(annotation)` as its end. Branch levels can be as
// deep as the parse, so the rests are converted from an explicit stack,
// each shared rest once (`memo`).
template <typename From, typename To, typename Interface, typename End>
LeveledGssOf<To> convert_roots(const LeveledGssOf<From>& root, platform::FlatHashMap<std::uintptr_t, LeveledGssOf<To>>& memo,
                               Interface&& interface, End&& end) {
  if (root->is_interface()) return interface(root->interface().lower, root->interface().annotation);
  auto key = [](const LeveledGssOf<From>& r) { return reinterpret_cast<std::uintptr_t>(r.get()); };
  struct Frame {
    const LeveledGssOf<From>* root;
    bool expanded;
  };
  // Keys are node addresses, which a later graph may reuse, so entries must not outlive the
  // conversion whose root keeps these nodes alive.
  memo.clear();
  std::vector<Frame> stack{{&root, false}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const LeveledGssOf<From>& r = *frame.root;
    // A rest shared by several roots can be pushed again before its first conversion; the later
    // frame ends here.
    if (memo.contains(key(r))) {
      stack.pop_back();
      continue;
    }
    if (r->is_interface()) {
      memo.emplace(key(r), interface(r->interface().lower, r->interface().annotation));
      stack.pop_back();
      continue;
    }
    const ds::gss::BranchData<From>& b = r->branch();
    if (!frame.expanded) {
      frame.expanded = true;
      // `frame` is not used past here: pushing may move it.
      b.children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGssOf<From>& rest) {
        if (!memo.contains(key(rest))) stack.push_back(Frame{&rest, false});
        return true;
      });
      // The frame stays beneath its rests. With rests A and B the stack is root, A, B; once both
      // are in the memo, the root comes up again and is built.
      continue;
    }
    ds::gss::RootChildren<To> children;
    b.children.for_each([&](std::uint32_t top, const ds::gss::RootLevelList<From>& levels) {
      ds::gss::RootLevelList<To> out;
      levels.for_each([&](std::uint32_t, const LeveledGssOf<From>& rest) {
        const auto it = memo.find(key(rest));
        if (it == memo.end()) internal_stop("stack graph conversion: a rest was not converted before its root");
        // The depth is taken anew from the converted rest, since canonicalizing may have changed
        // its shape.
        out.insert(ds::gss::rest_depth<To>(it->second), it->second);
      });
      if (!out.empty()) children.insert(top, std::move(out));
    });
    std::optional<To> end_annotation;
    if (b.end) end_annotation = end(*b.end);
    memo.emplace(key(r), ds::gss::canonicalize_root<To>(
                             ds::gss::new_node_from_children<To>(std::move(children), std::move(end_annotation))));
    stack.pop_back();
  }
  // Copied out before the clear, which destroys the memo's own handle.
  LeveledGssOf<To> out = memo.find(key(root))->second;
  memo.clear();
  return out;
}

}  // namespace

std::size_t SideMapContentHash::operator()(const TerminalsDisallowed& m) const {
  platform::MultiplicativeHasher h;
  m.entries().for_each([&](std::uint32_t state, const ds::gss::TerminalSet& set) {
    h.add_word(state);
    // The size marks where an entry ends: state 1 with {2, 3} gives 1, 2, 2, 3, while state 1 with
    // {2} and then state 3 with none gives 1, 1, 2, 3, 0.
    h.add_word(set.size());
    for (std::uint32_t t : set) h.add_word(t);
  });
  h.add_word(m.size());
  return platform::fold_for_table(h.finish());
}

TerminalsDisallowed intern_side_map(GssConversionContext& context, const TerminalsDisallowed& m) {
  return *context.side_maps.insert(m).first;
}

const TerminalsDisallowed& shared_empty_side_map(GssConversionContext& context) {
  if (!context.empty_side_map) context.empty_side_map = TerminalsDisallowed::empty();
  return *context.empty_side_map;
}

DynamicGss gss_to_dynamic_form(const LeveledGss& g, GssConversionContext& context) {
  return convert_roots<TerminalsDisallowed, ds::gss::NoAnnotation>(
      g, context.to_dynamic,
      [&](const ds::gss::GssNode& lower, const TerminalsDisallowed& m) {
        // Called only to record the map in the context; the result is dropped.
        intern_side_map(context, m);
        return ds::gss::new_gss_root(lower, ds::gss::NoAnnotation{});
      },
      [&](const TerminalsDisallowed& m) {
        intern_side_map(context, m);
        return ds::gss::NoAnnotation{};
      });
}

// The interned maps are not consulted here, so a round trip does not bring back a stack's former
// exclusions.
LeveledGss gss_from_dynamic_form(const DynamicGss& g, GssConversionContext& context) {
  return convert_roots<ds::gss::NoAnnotation, TerminalsDisallowed>(
      g, context.from_dynamic,
      [&](const ds::gss::GssNode& lower, ds::gss::NoAnnotation) {
        return ds::gss::new_gss_root(lower, shared_empty_side_map(context));
      },
      [&](ds::gss::NoAnnotation) { return shared_empty_side_map(context); });
}

}  // namespace quarvel::runtime
